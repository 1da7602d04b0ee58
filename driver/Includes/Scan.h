// The scan engine: one object between the driver interface and the chip
// layers. It turns a requested image into the hardware image and register
// set-up, lays out controller memory and the line rings, runs the scan task
// that fills the rings, assembles the lines the caller reads, calibrates, and
// between scans runs the button task.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Afe.h"
#include "Asic.h"
#include "Map.h"
#include "Multiprocessing.h"

// Header of a shading record, as stored in files and flash (little-endian).
struct tagSHADING_HEADER {
  uint16_t offset[3];    // front-end offset codes, channels 0-2
  uint16_t gain[3];      // front-end gain codes, channels 0-2
  uint32_t dpi;          // resolution of the record
  uint32_t planeLength;  // entries per plane on a line-rate sensor, else 1
  uint32_t count;        // 4-byte shading entries that follow
};
static_assert(sizeof(tagSHADING_HEADER) == 24);

class CScan : public virtual CAsic, public virtual CAfe, public virtual CMap {
 public:
  // A stored-shading request.
  struct SHADING {
    int source;  // settings source code
    int bits;    // 24 colour, 8 gray
    int dpi;
    unsigned char trueGray;  // set by the feeder's TrueGray generation; not read
  };

  // Scan status values.
  static constexpr int kStatusNormal = 0;
  static constexpr int kStatusPaperJam = -81;
  static constexpr int kStatusCoverOpen = -82;
  static constexpr int kStatusPageEnded = 6;
  // Last errors of Calibration.
  static constexpr int kErrorNone = 0;
  static constexpr int kErrorShadingNotLoaded = -1;
  static constexpr int kErrorTaNotReady = -2;
  // Results of the stored-shading generation services.
  static constexpr int kGenCoverOpen = -82;
  static constexpr int kGenTaNotReady = -87;
  static constexpr int kGenFeederFailed = -91;
  static constexpr int kGenSheetMisplaced = -97;

  CScan();
  virtual ~CScan();

  // ---- object (life cycle, flags, inert operations) ----
  void Scanning(bool on) { m_bScanning = on; }
  bool Scanning() { return m_bScanning; }
  bool IsScanThreadActive() { return m_bScanThreadActive; }
  bool CalibrationStatus() { return m_bCalibrated; }
  void CalibrationStatus(bool done) { m_bCalibrated = done; }
  void SetMultiTG(bool on) { m_bMultiTG = on; }
  int GetMyLastError() { return m_nLastError; }
  void PrefetchScanning(bool) {}
  void AutoAdfScanning(bool) {}
  bool IsPrefetchScanning(unsigned int) { return false; }
  bool IsAutoAdfScanning(unsigned int) { return false; }
  bool InterruptOccupy(unsigned int) { return false; }
  bool InterruptRelease() { return false; }
  void CloseInterruptMutex() {}
  void Xchg(unsigned char*& a, unsigned char*& b) {
    unsigned char* t = a;
    a = b;
    b = t;
  }
  int abs(int v) { return v >= 0 ? v : -v; }

  // ---- scan parameters ----
  bool SetScanParam();
  bool SetShadingParam(SHADING* s);
  // mode: 0 line art, 1 gray, 2 colour; channel: 0 automatic, 1 red, 2 green, 3 blue.
  void SetGrayOutputFilter(int mode, int channel);
  bool CisLampControl(int channel, bool on);
  bool CisTaLamp(bool on);
  bool OpenMirrorBuf();
  bool CloseMirrorBuf();
  unsigned char* SetMirrorBuf(unsigned char* line);
  void MirrorImage();

  // ---- controller memory (GL846) ----
  bool SDRAMPreSetting(tagIMG& image, int channel);

  // ---- line rings ----
  bool SetScanBuf();
  bool SetDuplexScanBuf();
  void FreeDuplexScanBuf();
  int GetScanBulk(int index);
  int GetLimitScan();
  // The lines of one read of a whole-scan transfer on the line path; 0 for a
  // scan read otherwise (in chunks, bulk units, the compressed stream, from a
  // slave controller, or colour-to-gray with its own batch).
  int WholeScanBatch();

  // ---- scan start and motor programming ----
  bool StartScan1();
  bool StartMove();
  bool ContinuousStartScan1();
  bool ContinuousStartScan2();
  bool AutoScan();
  // The window's lines and the added lines, with the two-sided gap's lines
  // backGaps times on a back-side scan and bothGaps times on a two-sided one.
  int ScanLineCount(int backGaps, int bothGaps);
  bool PrefetchScan(int);
  bool MoveToPos(int units);
  bool IsADFPaperReady();

  // ---- scan task ----
  bool StartScan2(int mode);
  // Semaphores, queue and scan task for StartScan2 and ContinuousStartScan2.
  bool CreateScanTask();
  // Whether the scan task has a read path for the scan's sides: bulk units
  // and the compressed stream fill the one-sided ring only.
  bool ReadPathServesSides();
  // The lines the scan task expects of the transfer: two-sided, the gap's
  // lines once (none for colour-to-gray), and an even count.
  int TaskLines();
  static mp::OSStatus ScanThread(void* self);
  void DoScanThread();
  bool StartScanThread();
  void StopScanThread();
  void StopController();  // the controller's stop at the end of a scan
  bool CarriageReturns();  // the scan's stop sets the carriage going home
  bool StopScan();

  // ---- line assembly ----
  void GrayToBw(unsigned char* gray, unsigned char* bw, int pixels, int bytes);
  void AveragePixel(void* line);
  void AveragePixelThreshold(void* line, int threshold);
  void CheckEndianess(void* line);
  // The compressed-stream decoder of one scan: set up at the scan's start,
  // one ring line per call (false when a refill read failed), released at
  // its end.
  void OpenUnpack();
  bool UnpackLine(unsigned char* line);
  void CloseUnpack();

  // ---- line delivery ----
  bool GetLine(unsigned char* line);
  // Turns the hardware line src into the output line out: gray to line art,
  // x resampling to the requested dpi, and the output window of bytes bytes
  // (pixels pixels of line art) from byte offset of the hardware line. work
  // takes the resampled gray line of line art and must not overlap src.
  void FinishLine(unsigned char* src, unsigned char* out, unsigned char* work, int pixels, int bytes, int offset);

  // ---- two-sided and multi-sample lines ----
  void DuplexImageProcess(unsigned char* raw, unsigned char* front, unsigned char* back, int half, int bits);
  void DuplexColorToGray(unsigned char* raw, unsigned char* front, unsigned char* back, int bits);
  void DuplexShadingProcess(unsigned char* raw, unsigned char* front, unsigned char* back, int half, int bits,
                            int pixels);
  void SingleImageL2R(unsigned char* line, int bits, int pixels);
  void AverageMultiSamplingImageProcess(unsigned char* samples, unsigned char* dest, int stride, int bits,
                                        int pixels);

  // ---- calibration ----
  bool Calibration();
  bool ZeroOffset();
  bool MaximizeGain();
  bool DuplexZeroOffset();
  bool DuplexMaximizeGain();
  bool ScanDark(unsigned char* buffer, unsigned int length, int* dark);
  bool ScanWhite(unsigned char* buffer, unsigned int length, int* white, int group);
  bool AfePreset();
  bool DarkShading();
  int SetDarkShading(unsigned int* entries, unsigned int* sums, int count, int step);
  void SmoothDarkShading(unsigned short* dark, unsigned short* scratch, int count, int stride, int window);
  unsigned short AveWord(unsigned short* words, int count, int step);
  unsigned short MaxWord(unsigned short* words, int count, int step, int group);
  unsigned short MinWord(unsigned short* words, int count, int step, int group);
  void SortWord(unsigned short* words, int row, int columns);
  void AverageWord(int* results, int count, unsigned short* line);
  bool WhiteShading();
  void SetWhiteShading(unsigned int* entries, unsigned int* sums, int count, int step, unsigned int target);
  int NormalizeWriteBuf(unsigned short* dst, unsigned short* src, int words);
  int AbstractShadingData(unsigned char* data);
  bool GetShadingFileName(int source, int bits, int dpi);
  void GetShadingFlashAddrSize(unsigned int* address, unsigned int* size, int source, int bits, int dpi, int side,
                               bool rearPass, bool fastGray);
  bool SaveShadingFile(unsigned char* data, unsigned int length, int count);
  bool WriteShadingDataToFlash(unsigned char* data, unsigned int length);
  void EraseShadingDataOnFlash(int source);
  bool IsShadingDataExist();
  // 1 when the file at path exists and opens for reading (it is closed again), else 0.
  short CreateOpenFile(char* path, signed char permission);
  bool GetShadingPath(char* path, int& length);
  bool SetShadingData();
  bool DuplexDarkShading();
  bool DuplexWhiteShading(SHADING* s);
  // Programs the pixel window of a shading pass (queued); the two-sided
  // passes take it for the whole line.
  void SetShadingWindow();

  // ---- scan origin and layout ----
  bool GetLayout();
  bool IsOriginFound();
  bool FindOrigin();
  bool AdfFindOrigin();

  // ---- stored-shading generation ----
  int CisReflectionCalibration();
  int CisPositiveCalibration();
  int CisNegativeCalibration();
  int CisTpaCalibration();
  int CisAdfCalibration();
  int CisSheetfedCalibration();
  bool FlatbedShading(SHADING* s);
  bool TaShading(SHADING* s);
  bool AdfShading(SHADING* s);
  bool AdfDuplexShading(SHADING* s);

  // ---- button and panel task ----
  // The feeder page's eject a stop left to be made after it returned: the
  // button task's next round makes it, or first the next call that needs the
  // feeder. Under the device lock; nothing when none is due.
  virtual void FinishEject() {}
  bool EjectPending() const {
    return m_bEjectPending.load();
  }
  bool OpenInterruptDetect();
  void CloseInterruptDetect();
  static mp::OSStatus InterruptEventDetectThread(void* self);
  void WaitInterruptEvent();
  bool PollingRegister();
  bool PollingUnregister();
  static void* PollingThread(void* self);
  void Polling();

  // ---- device lock and panel outputs ----
  // The device lock shared by the table entries and the button task. Take:
  // waits at most ms / 100 ticks of 1/60 s for the holder to release it and
  // is false when it did not get it. Release by the holding thread: frees it,
  // or hands it to the longest waiting taker; true. A release by another
  // thread frees nothing and is false. Waiters are served in the order they came.
  static bool Lock(bool take, int ms);
  // The same lock held by a scan rather than a thread: a start takes it, the
  // scan's stop releases it on whichever thread the stop runs.
  static bool ScanLock(bool take, int ms);
  // The same lock taken by the button task for one round. A taker waits the
  // round out before its own bound runs, for kRoundWaitTicks at most: the
  // carriage's bound on a move or a return, and the pauses around it.
  static bool RoundLock(bool take, int ms);
  static constexpr int kRoundWaitTicks = 12000;
  // The calling thread holds the device lock, or a scan does (whose calls
  // run on the thread that makes them).
  static bool HoldsLock();
  // A stop was asked from another thread while a start or a read ran.
  bool StopRequested() const {
    return m_bStopRequested.load();
  }
  // From the stop's thread once it asked: the reader's wait for a line ends.
  void WakeReader();

  // Panel output line 1-27 on or off; off first stops its blinking. The
  // enable is written at once, the level at once when now, else queued.
  // Other lines: nothing, true.
  bool LedOn(int line, bool on, bool now);
  // Hardware blinking of a line that has it; true for the others.
  bool LedFlash(int line, bool on);
  // Shows glyph 1-17 of SevenSegmentMap on the SevenSegmentID lines and
  // flushes the registers; false without a display, for glyph 0 and for a
  // glyph outside the table.
  bool SetSevenSegment(int glyph);
  // SetSevenSegment unless the display already shows that glyph: then
  // nothing is sent. What the display shows is forgotten when one of its
  // lines is set on its own, and by ForgetSevenSegment (the device reset, or
  // gone and back).
  bool ShowSevenSegment(int glyph);
  void ForgetSevenSegment() { m_nShownGlyph = -1; }

  // Vertical resampling of the driver object's reads, which line delivery
  // follows: it is on, and the side index of resampled two-sided reads
  // (non-zero: front).
  bool m_bResizeY = false;
  int m_nResizeSide = 0;

 protected:
  // Pixels of the line that line delivery assembles: the requested pixels at
  // the hardware x dpi, else the hardware pixels.
  int AssembledPixels();

  std::atomic<int> m_nScanStatus;  // 0, -81, -82 or 6
  std::atomic<int> m_nShownGlyph{-1};  // the display's glyph as last written; -1 unknown
  bool m_bPageEnd;
  std::atomic<bool> m_bPaperEnd;  // set by the scan task, read by the caller
  std::atomic<bool> m_bCoverOpen;
  std::atomic<bool> m_bPaperJam;
  bool m_bFindingOrigin;
  int m_nDuplexGapLines;  // front-to-back sensor distance, scan lines
  int m_nPollDelay;       // ms before the polling loop's sheet-feeder move
  int m_Origin[2];
  int m_AreaShading[5];
  int m_AreaPage[5];
  int m_AdfOrigin[2];
  int m_nGrayChannel;  // 0 none, 1 red, 2 green, 3 blue
  int m_nAdfPageCount;
  std::atomic<bool> m_bEjectPending{false};  // set and cleared under the device lock
  bool m_bNoHwAverage;
  std::atomic<bool> m_bScanning;
  std::atomic<bool> m_bScanThreadActive;
  bool m_bCalibrated;
  int m_nStagger;       // odd-pixel row offset, sensor lines, signed
  int m_nPixelStep;     // samples from one pixel of a channel to the next
  int m_nLineLength;    // samples of one ring line
  int m_nTotalLines;    // lines the controller delivers
  int m_nRingLines;     // capacity of each ring, lines
  int m_nDiscardLines;  // leading lines that only prime the ring
  int m_nBulkSlots;     // capacity in bulk units
  int m_nBulkConsumed;  // bytes of the current bulk unit read
  int m_nLinesPerBulk;
  int m_nBulkLines;
  int m_nLinePhase[6];
  int m_nPhaseModulus;
  bool m_bLinePhase;
  int m_nBwThreshold;  // line-art threshold; the low byte is used
  unsigned char* m_pRing;
  unsigned char* m_pRingEnd;
  unsigned char* m_pRingFront;
  unsigned char* m_pRingFrontEnd;
  unsigned char* m_pRingBack;
  unsigned char* m_pRingBackEnd;
  // The scan task's announced lines of the one-sided or front ring [0] and of
  // the back ring [1], and the lines line delivery took of them; after a
  // read that failed on a device error (not a time-out) nothing more is
  // announced, and the reader is woken.
  std::atomic<int> m_nLinesAnnounced[2] = {};
  int m_nLinesTaken[2] = {};
  std::atomic<bool> m_bDeviceFailed = false;
  // The lines the controller sent, and when its last came (0: not all did),
  // written by the scan task for the controller's stop.
  std::atomic<int> m_nDeviceLines = 0;
  std::atomic<uint64_t> m_nDataEndMicros = 0;
  // A stop asked from another thread: the read waiting for a line gives up
  // at once (WakeReader), the start at its next step.
  std::atomic<bool> m_bStopRequested = false;
  // The ring semaphore the reader waits on, for the stop's wake.
  std::mutex m_waitMutex;
  mp::MPSemaphoreID m_waitingOn = nullptr;
  mp::MPSemaphoreID m_semFree;
  mp::MPSemaphoreID m_semReady;
  mp::MPSemaphoreID m_semReadyFront;
  mp::MPSemaphoreID m_semReadyBack;
  mp::MPQueueID m_ScanQueue;
  mp::MPQueueID m_InterruptQueue;
  mp::MPTaskID m_hScanTask;
  bool m_bSoftGamma16;
  unsigned char* m_pMirrorBuf;
  unsigned char* m_pMirrorLine;
  bool m_bMultiTG;
  pthread_t m_hPollingThread;
  unsigned char* m_pLine[6];
  unsigned char* m_pLineFront[6];
  unsigned char* m_pLineBack[6];
  tagSHADING_HEADER m_ShadingHeader;
  tagSHADING_HEADER m_ShadingHeaderSaved;
  tagSHADING_HEADER m_ShadingHeaderRear;
  char m_szShadingFile[256];
  int m_nLastError;
  mp::MPTaskID m_hInterruptTask;
  unsigned int m_nShadingFlashAddr;
  unsigned int m_nShadingFlashSize;
  // Dark levels of the last two-sided dark pass, one per sample word: front,
  // back. The two-sided white pass takes each side's own.
  std::vector<unsigned short> m_DuplexDark[2];
  // The transport's box flag, which selects BoxScanBulk and BoxLimitScan;
  // nothing sets it.
  bool m_bBox;

 private:
  // The one-sided and two-sided ring set-ups share everything but the rings.
  bool SetRing(bool duplex);
  // The task's announcement of a line of ring 0 (one-sided or front) or 1 (back).
  void AnnounceLine(int ring);
  // The task's read failed: the scan ends; on a device error the reader is
  // woken, to fail once it has taken the lines announced before.
  void TransferFailed(bool deviceError);
  // Line delivery's wait for an announced line of the ring.
  bool WaitForLine(mp::MPSemaphoreID ready, int ring);

  // The origin searches: the search scan, then the search of its image
  // (width bytes per row, rows rows at d dpi) that stores the record.
  bool OriginSearch(bool feeder);
  bool OriginFromImage(const unsigned char* pixels, int width, int rows, int d);
  bool AdfOriginFromImage(const unsigned char* pixels, int width, int rows, int d);
  // ---- the dark and white passes' common steps ----
  // The divisors of the pixel window are usable (the settings and the
  // hardware image give none that is 0).
  bool ShadingWindowUsable();
  // The work buffer of a pass: margin, results, sums, line, high and low
  // stores for lineBytes and rows store rows; zero-filled. Replaces m_pRing.
  bool AllocShadingWork(int lineBytes, int rows);
  // Reads the lines of a pass into the work buffer and leaves the trimmed
  // mean of every sample word in the sums block.
  bool ReadShadingLines(int lines, int low, int high, int lineBytes);
  // Sends the entries of a line (words sample words from entries) to the
  // shading memory by layout; dark: the dark pass's transfers; slave: to the
  // second controller.
  bool UploadShading(unsigned int* entries, int words, bool dark, bool slave);
  // Bytes ahead of the results block in the work buffer.
  int ShadingMargin();
  // ---- the steps the one- and two-sided passes share ----
  // The fields a pass borrows: saved before it, put back after it with
  // DVDSET 1 (queued).
  struct PassFields {
    int lineart, gmmenb, feedl, fwdstep, bwdstep;
  };
  PassFields SavePassFields();
  void PutBackPassFields(const PassFields& saved);
  // The IR flag's light by its "IRMask" register, written at once; false,
  // and nothing written, without the IR flag or the register.
  bool IrLight(bool on);
  // The carriage back after the dark lines, which began forward units on.
  void DarkCarriageBack(int forward);
  // The scan fields of the dark lines up to BWDSTEP, queued.
  void DarkLineFields();
  unsigned char* m_pShadingWork = nullptr;  // the work buffer the dark pass left in m_pRing
  int m_nShadingWorkLine = 0;               // its line bytes
  size_t m_nShadingWorkSize = 0;            // its size in bytes
};

// ---- line assembly of ring lines (P: unsigned char* or unsigned short*) ----
template <class P>
void GetColorLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int lineLength, int* phases,
                  int modulus);
template <class P>
void GetStaggeredColorLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int* phases, int modulus,
                           int skip);
template <class P>
void GetGrayLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int skip);
template <class P>
void GetStaggeredGrayLine(P out, P* src, P ringStart, P ringEnd, int pixels, int step, int* phases, int modulus,
                          int skip);
// Reverses the pixel order of a line; T only selects the sample width.
template <class P, class T>
void gMirrorImage(P line, T, int samplesPerPixel, int pixels);
// Decodes one code of the compressed stream.
void Unpack(unsigned char& predictor, unsigned char& sample, unsigned char& bit, unsigned char*& in);

namespace unpack {
// Reads up to length bytes of the stream into buffer; length holds what came.
using ReadFn = bool (*)(void* context, void* buffer, unsigned int& length);
// The decoder state (the window, its positions, the predictors) is shared by
// the one scan that runs at a time: Open sets it up, Line decodes one ring
// line of bytes samples (bits 8 gray, 24 colour) refilling the window through
// read, Close releases it. Line is false when a refill failed.
void Open();
bool Line(unsigned char* line, int bytes, int bits, ReadFn read, void* context);
void Close();
bool IsOpen();
}  // namespace unpack
