// The scan task: the producer of a scan. It waits for image data, reads it in
// line batches, chunks, bulk units or as the compressed stream, drops the
// lines that prime the ring, writes each line into the ring and announces it.
// The caller's side starts the controller (StartScan2) and ends the scan
// (StopScan), which joins the task before it releases what the task uses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "ConsoleDebugging.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

constexpr int kSourceAdf = 4;
constexpr int kSourceSheetfed = 8;
constexpr int kSourceNegative = 2;
constexpr int kSideFront = 2;
constexpr int kSideBack = 4;
constexpr int kSideBoth = 6;
constexpr unsigned kWholeScan = 0x10000000;
constexpr unsigned kSlaveData = 0x30000000;
constexpr int kColourToGrayBatch = 80;
constexpr int kMotorStopTicks = 500;
constexpr int kMotorWaitTicks = 10000;

// Task-local state of one run.
struct ScanRun {
  int bpl = 0;
  bool twoSided = false, colourToGray = false, slave = false;
  int discard = 0;        // lines still to write without announcing them
  int linesLeft = 0;      // lines still expected from the controller
  int linesAtStart = 0;
  unsigned char* write = nullptr;  // one-sided slot
  unsigned char* front = nullptr;
  unsigned char* back = nullptr;
  int held = 0;           // free slots taken for the next read
  int step = 1;           // lines per placement round
  int batch = 1;          // colour-to-gray: raw lines per read
  int wholeBatch = 0;     // a whole-scan transfer's lines per read (0: the step)
  int counts = 1;         // free slots a placed line takes (colour-to-gray: one of each side)
  int backDelay = 0;      // back lines still to withhold
  bool backWithheld = false;  // this round's back line was withheld: its slot is written again
  std::vector<unsigned char> staging, staging2;
  int stagingBytes = 0;
  bool paperEnd = false, lengthDone = false, motorWaited = false;
  int paperEndCount = 0;  // SCANCNT (planes: a third) the page length was computed from
  int postFeedLines = 0;  // PSTFED as the page length counts it
  int carry = 0;          // bulk units: bytes of a line begun in the last unit
  bool wrapped = false;
  long long alignedTotal = 0;
  bool exhausted = false;  // a read came short: the transfer has ended
};

// Set by the prologue when the scan was stopped while it waited for data.
thread_local bool tStoppedBeforeData = false;

void Advance(unsigned char*& p, unsigned char* start, unsigned char* end, int bytes) {
  p += bytes;
  if (p >= end) p = start + (p - end);
}

}  // namespace

// The time automatic-feeder scanning began (0: not on).
uint32_t g_dwAutoScanBeginTick = 0;

// ---- the caller's side ----

// Semaphores, queue and the scan task of a starting scan; false when one of
// them could not be made.
bool CScan::CreateScanTask() {
  Scanning(false);
  for (int ring = 0; ring < 2; ++ring) {
    m_nLinesAnnounced[ring] = 0;
    m_nLinesTaken[ring] = 0;
  }
  m_bDeviceFailed = false;
  int n = m_nRingLines;
  if (GetScanBulk(0) > 0) {
    n = m_nBulkSlots;
    m_nBulkConsumed = 0;
  }
  bool made = mp::MPCreateSemaphore(static_cast<mp::MPSemaphoreCount>(std::max(n, 1)),
                                    static_cast<mp::MPSemaphoreCount>(std::max(n, 0)), &m_semFree) == mp::noErr;
  const auto ready = static_cast<mp::MPSemaphoreCount>(std::max(m_nRingLines, 1));
  if (m_nSide == kSideBoth) {
    made = mp::MPCreateSemaphore(ready, 0, &m_semReadyFront) == mp::noErr && made;
    made = mp::MPCreateSemaphore(ready, 0, &m_semReadyBack) == mp::noErr && made;
  } else {
    made = mp::MPCreateSemaphore(ready, 0, &m_semReady) == mp::noErr && made;
  }
  m_ScanQueue = nullptr;
  mp::MPCreateQueue(&m_ScanQueue);
  m_hScanTask = nullptr;
  if (made && mp::MPCreateTask(ScanThread, this, 0, m_ScanQueue, this, nullptr, 0, &m_hScanTask) != mp::noErr)
    m_hScanTask = nullptr;
  return made && m_hScanTask != nullptr;
}

bool CScan::ReadPathServesSides() {
  const bool compressed = _COMPENB(false) == 1 && !Is16Bits();
  return m_nSide != kSideBoth || (GetScanBulk(0) <= 0 && !compressed);
}

int CScan::TaskLines() {
  int n = ScanLineCount(0, m_bFastGray ? 0 : 1);
  if (m_nSide == kSideBoth && n % 2 != 0) ++n;
  return n;
}

bool CScan::StartScan2(int mode) {
  if (!ReadPathServesSides()) {
    std::fprintf(stderr, "StartScan2: no two-sided scan in bulk units or the compressed stream\n");
    return false;
  }
  m_nDeviceLines = 0;
  m_nDataEndMicros = 0;
  // Semaphores, queue, task. Without its task no line would come: the start
  // fails, and the controller is not started.
  if (!CreateScanTask()) {
    std::fprintf(stderr, "StartScan2: the scan task could not be made\n");
    return false;
  }

  // Lead time.
  platform::SleepMs(static_cast<uint64_t>(std::max(LeadTime(), 0)));

  // Gamma: a 16-bit scan applies it in software, others load the map.
  if (_GMMENB(false) == 1) {
    m_bSoftGamma16 = true;
    if ((m_imgHw.style & 0x10) != 0) {
      LogPrint("Set STYLE_INVERSE\n");
      if (!(Is16Bits() && Disable16BitGamma() != 0)) InverseMap(!(mode == 1 && m_nSource == kSourceNegative));
    }
    if (Is16Bits())
      _GMMENB(0, false);
    else
      WriteMap(false);
  } else {
    m_bSoftGamma16 = false;
  }

  const bool ok = WriteAllReg();

  // Test pattern.
  if (EnablePattern() != 0) {
    _GMMENB(0, true);
    if (Bcd() >= 0x600) {
      WriteRegBit(0xFE, 0, 4, 8);
      WriteReg(0xFF, static_cast<unsigned char>(0));
    }
    _OPTEST(2, true);
    _DVDSET(0, true);
  }

  // Start the controller, the feeder first from release 0x600 on; then the
  // move.
  const bool feeder = m_nSource == kSourceAdf || ApplyAdfScan() != 0;
  if (Bcd() < 0x600) {
    _SCAN(1, true);
    if (feeder) _ADFSEL(1, true);
  } else {
    if (feeder) {
      if (m_imgHw.yorg == 0 && _AUTOADF(false) == 1 && _FULLPAGE(false) == 1 &&
          (start_scan.Flags[2] & kStartFullPage) != 0) {
        _AGOHOME(1, true);
      } else {
        _AUTOADF(0, true);
        _FULLPAGE(0, true);
      }
      _ADFSEL(1, true);
    }
    _SCAN(1, true);
  }
  platform::SleepMs(100);
  _MOVE(1, true);

  // A start whose register write failed never lets the task go on: it is
  // ended here, so that no task waits for a later scan's start.
  if (ok) {
    Scanning(true);
  } else if (m_hScanTask) {
    mp::MPTerminateTask(m_hScanTask, mp::noErr);
  }
  return ok;
}

bool CScan::ContinuousStartScan2() {
  if (!ReadPathServesSides() || !CreateScanTask()) return false;
  if (!IsPrefetchScanning(0) && !IsAutoAdfScanning(0)) {
    if (Bcd() >= 0x600) {
      if (m_nSource == kSourceAdf) _ADFSEL(1, true);
      _SCAN(1, true);
    } else {
      _SCAN(1, true);
      if (m_nSource == kSourceAdf) _ADFSEL(1, true);
    }
    g_dwAutoScanBeginTick = 0;
    _MOVE(1, true);
  }
  Scanning(true);
  return true;
}

bool CScan::StopScan() {
  // Settle: the last lines reach the task.
  const bool returns = CarriageReturns();
  const bool twoSided = m_nSide == kSideBoth && !m_bFastGray;
  platform::SleepMs(twoSided && Bcd() >= 0x600 && m_imgHw.xdpi <= 600 ? 60 : 100);
  // The task ends its read path and its controller stop; it is joined,
  // so that nothing it uses is released under it, whether or not it had
  // reached its data.
  Scanning(false);
  if (m_hScanTask) {
    mp::MPTerminateTask(m_hScanTask, mp::noErr);
    while (IsScanThreadActive()) platform::SleepMs(10);
    // The motor's own pause; a carriage on its way home is not waited for.
    if (!returns) platform::SleepMs(100);
  }
  // A task stopped before it saw the start or the first data ends without
  // its controller stop: the controller would scan on, and the next move
  // would start a scan. It is stopped here.
  if (_SCAN(false) == 1 && m_nScanStatus == kStatusNormal)
    StopController();
  // Semaphores.
  for (mp::MPSemaphoreID* s : {&m_semFree, &m_semReady, &m_semReadyFront, &m_semReadyBack}) {
    if (*s) mp::MPDeleteSemaphore(*s);
    *s = nullptr;
  }
  // Rings.
  delete[] m_pRing;
  m_pRing = nullptr;
  delete[] m_pRingFront;
  m_pRingFront = nullptr;
  delete[] m_pRingBack;
  m_pRingBack = nullptr;
  // The button task resumes.
  OpenInterruptDetect();
  return true;
}

// ---- the task ----

mp::OSStatus CScan::ScanThread(void* self) {
  static_cast<CScan*>(self)->DoScanThread();
  return mp::noErr;
}

namespace {

// The transfer of the current chunk.
void ProgramChunk(CIOUSB& io, unsigned& pending, int lines, int lineBytes) {
  pending = static_cast<unsigned>(lines) * static_cast<unsigned>(lineBytes);
  if (io.Bcd() < 0x600) {
    io.SetBulkDelay(-1);
    io.SetRegAddr(0x45);
    io.SetDataBulk(pending, false);
  } else {
    io.SetupBulkLength(kWholeScan, pending, 0);
  }
}

}  // namespace

bool CScan::StartScanThread() {
  // Wait for the start; a stop of the task ends the wait.
  m_bScanThreadActive = false;
  while (!Scanning())
    if (mp::MPTaskSleep(1) != mp::noErr) return false;

  // Wait for data; a feeder scan ends on a jam or an open cover.
  const bool feeder = m_nSource == kSourceAdf || ApplyAdfScan() != 0;
  bool seen = false;
  for (;;) {
    if (!Scanning() || mp::MPTaskShouldStop()) {
      tStoppedBeforeData = true;
      return false;
    }
    // A scanner that has left the bus brings no data.
    if (DeviceGone()) {
      TransferFailed(true);
      return false;
    }
    if (feeder && m_nScanStatus == kStatusNormal) {
      if (DocumentJam()) {
        m_nScanStatus = kStatusPaperJam;
        m_bPaperJam = true;
        return false;
      }
      if (CoverSel()[0] != 0 && _COVERSNR(true) == 0) {
        m_nScanStatus = kStatusCoverOpen;
        m_bCoverOpen = true;
        return false;
      }
    }
    if (!seen) {
      if (_BUFEMPTY(true) == 0) seen = true;
    } else if (_VALIDWORD(true) > 3) {
      break;
    }
  }

  // The transfer: the whole scan, or its first chunk.
  m_nLinesPerBulk = m_nBulkLines = 0;
  const int bpl = m_imgHw.bytesPerLine;
  const bool c2g = m_bFastGray && m_nSide == kSideBoth;
  const int lineBytes = c2g ? 3 * bpl : bpl;
  if (GetLimitScan() == 0) {
    // The transfer carries every line the task expects (the added lines and
    // the two-sided gap among them, as the line count asks them of the
    // controller), so that no read goes past its end.
    const unsigned length = static_cast<unsigned>(TaskLines()) * static_cast<unsigned>(lineBytes);
    if (Bcd() < 0x600) {
      StartReadTransaction(length, kWholeScan);
    } else {
      m_nPending = length;
      SetupBulkLength(kWholeScan, length, 8);
    }
  } else {
    int lines = bpl > 0 ? GetLimitScan() / bpl : 0;
    if (c2g) lines = LimitScan() < 101 ? m_nTotalLines / GetLimitScan() : GetLimitScan() / (3 * bpl);
    if (lines % 2 != 0) --lines;
    if (lines > m_nTotalLines) lines = m_nTotalLines;
    // The paper end is watched between chunks, and the page ends the
    // post-feed after it: a longer chunk could outlast the page and its read
    // wait for lines that never come.
    if (m_bAdf && GetScanBulk(0) <= 0 && !(_COMPENB(false) == 1 && !Is16Bits())) {
      int postFeed = _PSTFED(false);
      if ((IsCis() || IsLineRate()) && IsColor()) postFeed /= 3;
      postFeed -= postFeed % 2;
      if (lines > postFeed) lines = postFeed;
    }
    if (lines < 1) lines = 2;
    m_nLinesPerBulk = m_nBulkLines = lines;
    ProgramChunk(*this, m_nPending, m_nBulkLines, lineBytes);
  }
  m_bScanThreadActive = true;
  // The compressed stream.
  if (_COMPENB(false) == 1 && !Is16Bits()) OpenUnpack();
  return m_bScanThreadActive;
}

void CScan::DoScanThread() {
  // Task-local state.
  ScanRun run;
  const tagIMG& h = m_imgHw;
  run.bpl = h.bytesPerLine;
  run.twoSided = m_nSide == kSideBoth;
  run.colourToGray = m_bFastGray && run.twoSided;
  run.slave = Slave() > 0 && run.twoSided;
  run.discard = m_nDiscardLines - 1;
  run.linesLeft = TaskLines();
  run.linesAtStart = run.linesLeft;
  run.write = m_pRing;
  run.front = m_pRingFront;
  run.back = m_pRingBack;
  run.step = run.twoSided && !run.slave && !run.colourToGray ? 2 : 1;
  if (run.twoSided)
    run.backDelay = AdfManualSetParam() != 0 ? AdfCisGap() * h.ydpi / 100 : AdfCaps()[2] * h.ydpi / 100;
  if (run.twoSided && !run.slave && !run.colourToGray && Bcd() >= 0x600) run.backDelay /= 2;
  run.alignedTotal = (static_cast<long long>(m_nTotalLines) * run.bpl + 511) / 512 * 512;
  const int bpl = run.bpl;

  tStoppedBeforeData = false;
  if (!StartScanThread()) {
    // A stop before any data came: the started controller is stopped too.
    if (tStoppedBeforeData) StopController();
    return;
  }

  // Staging buffers. A colour-to-gray raw line fills a slot of each
  // side, and each side's line gives its slot back: it takes two.
  if (run.colourToGray) {
    run.batch = m_nBulkLines > 0 ? m_nBulkLines : (GetLimitScan() == 0 ? kColourToGrayBatch : 1);
    run.counts = 2;
    if (Bcd() < 0x600) run.backDelay *= 2;
    run.stagingBytes = 3 * bpl * std::max(run.batch, m_nBulkLines);
  } else {
    run.wholeBatch = m_nBulkLines > 0 ? 0 : WholeScanBatch();
    run.stagingBytes = m_nBulkLines > 0 ? m_nBulkLines * bpl : bpl * std::max(run.wholeBatch, run.twoSided ? 2 : 1);
  }
  run.stagingBytes = std::max(run.stagingBytes, 1);
  // One-sided, a batch is read straight into the ring: no staging.
  if (run.twoSided) run.staging.assign(static_cast<size_t>(run.stagingBytes), 0);
  if (run.slave) run.staging2.assign(static_cast<size_t>(run.stagingBytes), 0);
  const int lineBytes = run.colourToGray ? 3 * bpl : bpl;
  const int backDelayAtStart = run.backDelay;

  // The batch of one read: the chunk's lines, a whole-scan transfer's batch
  // or the step (colour-to-gray: its batch), never more than the ring can
  // hand out (less the lines that prime it), so that the free slots a batch
  // waits for exist. Two-sided, the front lines of the back delay stay taken
  // while the reader waits for the back side: a batch gets only the ring's
  // lines besides the delay. A whole-scan batch gets half of that, so that
  // the ring holds the batch being read and the one before, and the last
  // asks for the lines left.
  auto batchLines = [&] {
    int n = m_nBulkLines > 0 ? m_nBulkLines : run.colourToGray ? run.batch : std::max(run.wholeBatch, run.step);
    int capacity = m_nRingLines - run.counts * std::max(m_nDiscardLines - 1, 0);
    if (run.twoSided) capacity -= backDelayAtStart;
    capacity /= run.counts;
    if (run.wholeBatch > 0 && m_nBulkLines <= 0) {
      capacity /= 2;
      if (run.linesLeft > 0) capacity = std::min(capacity, run.linesLeft + run.linesLeft % run.step);
    }
    capacity -= capacity % run.step;
    capacity = std::max(capacity, run.step);
    if (n > capacity) n = capacity;
    return n;
  };

  auto feederMotorWait = [&](bool sleep) {
    if (m_nSource != kSourceAdf || run.motorWaited || Bcd() >= 0x600) return;
    run.motorWaited = true;
    const uint32_t t0 = platform::TickCount();
    while (_MOTMFLG(true) != 0 && platform::TickCount() - t0 < static_cast<uint32_t>(kMotorStopTicks) &&
           !mp::MPTaskShouldStop()) {
    }
    _LINCNT(0, true);
    if (sleep) mp::MPTaskSleep(10);
    SetRegAddr(0x45);
  };

  // The controller counts a line once it has stored it: the line under way
  // as the paper left the sensor may come into the count after the sensor
  // was seen clear. A later look that finds the count grown lets the page
  // and the lines left grow with it.
  auto paperEndLength = [&] {
    int pstfed = _PSTFED(false);
    int count = Bcd() >= 0x600 ? _SCANCNT(true) : static_cast<int>(AdfReadRegs(0x4B, 3));
    const bool planes = (IsCis() || IsLineRate()) && IsColor();
    if (planes) {
      pstfed /= 3;
      count /= 3;
    }
    if (run.lengthDone && count <= run.paperEndCount) {
      if (Bcd() < 0x600) SetRegAddr(0x45);
      return;
    }
    int page;
    if (run.colourToGray)
      page = Bcd() >= 0x600 ? count * 2 + pstfed : count * 2 + pstfed * 3 / 2;
    else if (run.slave)
      page = (count + pstfed) * 2;
    else if (planes)
      page = count + pstfed;
    else
      page = count + pstfed - 6;
    if (h.ydpi != m_imgUser.ydpi && h.ydpi != 0) page = m_imgUser.ydpi * page / h.ydpi;
    if (m_nSide == kSideBoth) {
      page -= m_nDuplexGapLines;
      if (page % 2 != 0) ++page;
    }
    page -= m_nDiscardLines - 1;
    g_iScannerReadLines = page;
    if (run.lengthDone)
      run.linesLeft += count - run.paperEndCount;
    else
      run.linesLeft = count + pstfed - (run.linesAtStart - run.linesLeft);
    run.lengthDone = true;
    run.paperEndCount = count;
    run.postFeedLines = pstfed;
    if (Bcd() < 0x600) SetRegAddr(0x45);
  };

  // Chunk refill; false when the cover opened.
  auto chunkRefill = [&](bool feederChecks) {
    if (GetLimitScan() == 0 || m_nBulkLines >= 1) return true;
    if (feederChecks && m_bAdf) {
      if (CoverSel()[0] != 0 && _COVERSNR(true) == 0) {
        m_nScanStatus = kStatusCoverOpen;
        m_bCoverOpen = true;
        Scanning(false);
        return false;
      }
      if (!run.paperEnd) {
        const bool noPaper = AdfSensor();
        if (Bcd() < 0x600) SetRegAddr(0x45);
        run.paperEnd = noPaper;
      }
      if (run.paperEnd) {
        m_bPaperEnd = true;
        if (!run.lengthDone) paperEndLength();
      }
    }
    m_nBulkLines = m_nLinesPerBulk;
    if (run.linesLeft > 0) {
      if (run.linesLeft < m_nBulkLines) m_nBulkLines = run.linesLeft;
      ProgramChunk(*this, m_nPending, m_nBulkLines, lineBytes);
    }
    return true;
  };

  // A read that brought lines past the count: the count again, before they
  // are announced.
  auto recount = [&](int lines) {
    if (run.lengthDone && lines > run.linesLeft - run.postFeedLines) paperEndLength();
  };

  auto takeFree = [&] { return mp::MPWaitOnSemaphore(m_semFree, 1) == mp::noErr; };
  auto giveBack = [&](int n) {
    for (int i = 0; i < n; ++i) mp::MPSignalSemaphore(m_semFree);
  };

  // Reads want bytes into the ring's free slots from the write position: in
  // two reads when they run past the ring's end. got: the bytes that came,
  // also when the read failed.
  auto readIntoRing = [&](unsigned want, unsigned& got) {
    const unsigned first = std::min(want, static_cast<unsigned>(m_pRingEnd - run.write));
    got = first;
    const bool ok = ReadRawData(run.write, got);
    if (!ok || got < first || first == want) return ok;
    unsigned rest = want - first;
    const bool more = ReadRawData(m_pRing, rest);
    got += rest;
    return more;
  };

  // One placement round: counters and write positions.
  auto roundDone = [&] {
    run.linesLeft -= run.step;
    if (m_nBulkLines > 0) m_nBulkLines -= run.step;
    if (!run.twoSided) {
      Advance(run.write, m_pRing, m_pRingEnd, run.step * bpl);
    } else {
      Advance(run.front, m_pRingFront, m_pRingFrontEnd, bpl);
      if (run.backDelay == 0 && !run.backWithheld) Advance(run.back, m_pRingBack, m_pRingBackEnd, bpl);
      run.backWithheld = false;
    }
  };

  // The front line of a two-sided round is announced; the back one once the
  // delay has run out. A back slot that the next round writes again is not
  // held: its count goes back, so that the delay cannot drain the free slots.
  auto announcePair = [&] {
    AnnounceLine(0);
    if (run.backDelay == 0) {
      AnnounceLine(1);
    } else {
      // The last withheld line is not kept either.
      --run.backDelay;
      run.backWithheld = true;
      giveBack(1);
    }
  };

  const bool feeder = m_nSource == kSourceAdf || m_nSource == 8 || ApplyAdfScan() != 0;
  const bool manual = AdfManualSetParam() != 0;
  const int* doMirror = AdfDoMirrorImage();

  auto lineTurn = [&] {
    if (!chunkRefill(true)) return;
    if (!takeFree()) return;
    // The slots taken stay taken when a refill changes the batch: the read
    // waits until as many are held as the batch has lines.
    const int n = batchLines();
    if (++run.held < n * run.counts) return;
    run.held -= n * run.counts;
    if (run.exhausted) {
      // The transfer has ended: nothing more is announced.
      giveBack(n * run.counts);
      mp::MPTaskSleep(1);
      return;
    }
    if (run.linesLeft < 1) {
      // Past the controller's last line only a feeder scan announces slots
      // (the driver interface fills its page end with background); on other
      // scans they would be stale lines taken for image.
      if (!feeder) {
        run.exhausted = true;
        giveBack(n * run.counts);
        return;
      }
      feederMotorWait(!run.colourToGray);
      for (int i = 0; i < n; i += run.step) {
        if (run.discard > 0) {
          run.discard -= run.step;
        } else if (run.twoSided) {
          AnnounceLine(0);
          AnnounceLine(1);
        } else {
          AnnounceLine(0);
        }
        if (run.colourToGray) {
          --run.linesLeft;
          if (m_nBulkLines != 0) --m_nBulkLines;
          Advance(run.front, m_pRingFront, m_pRingFrontEnd, bpl);
          if (run.backDelay == 0) Advance(run.back, m_pRingBack, m_pRingBackEnd, bpl);
        } else {
          roundDone();
        }
      }
      return;
    }

    if (run.colourToGray) {
      const unsigned want = static_cast<unsigned>(lineBytes) * static_cast<unsigned>(n);
      unsigned got = want;
      // The whole lines that came are placed, also before a failure.
      const bool failed = !ReadRawData(run.staging.data(), got);
      const int lines = static_cast<int>(got / static_cast<unsigned>(lineBytes));
      if (got < want) run.exhausted = true;
      if (!failed) recount(lines);
      for (int i = 0; i < lines; ++i) {
        unsigned char* raw = run.staging.data() + static_cast<size_t>(i) * lineBytes;
        if (run.discard <= 0) {
          DuplexColorToGray(raw, run.front, run.back, h.bits);
          announcePair();
        } else {
          --run.discard;
          std::memcpy(run.front, raw, static_cast<size_t>(bpl));
          std::memcpy(run.back, raw + bpl, static_cast<size_t>(bpl));
        }
        --run.linesLeft;
        if (m_nBulkLines != 0) --m_nBulkLines;
        Advance(run.front, m_pRingFront, m_pRingFrontEnd, bpl);
        if (run.backDelay == 0 && !run.backWithheld) Advance(run.back, m_pRingBack, m_pRingBackEnd, bpl);
        run.backWithheld = false;
      }
      giveBack((n - lines) * run.counts);
      if (failed) TransferFailed(!ReadTimedOut());
      return;
    }

    // Read the batch (and the slave's share): one-sided into the ring's slots,
    // where the lines stay; two-sided into staging, split onto the two rings.
    const unsigned want = static_cast<unsigned>(n) * static_cast<unsigned>(bpl);
    unsigned got = want;
    unsigned char* stage = run.staging.data();
    bool failed = !(run.twoSided ? ReadRawData(stage, got) : readIntoRing(want, got));
    // Without the slave's share no line of a slave scan is whole.
    if (failed && run.slave && m_nSide != kSideFront) got = 0;
    if (!failed && run.slave && m_nSide != kSideFront) {
      m_nPending = static_cast<unsigned>(m_nBulkLines) * static_cast<unsigned>(bpl);
      SetupBulkLength(kSlaveData, m_nPending, 0);
      unsigned got2 = want;
      failed = !ReadRawData(m_nSide == kSideBack ? stage : run.staging2.data(), got2);
      got = std::min(got, got2);
    }
    // A read past the end of the transfer brings fewer bytes, and a failed
    // one the bytes before the fault: only the whole lines read are placed,
    // and nothing after them.
    int lines = static_cast<int>(got / static_cast<unsigned>(bpl));
    lines -= lines % run.step;
    if (got < want) run.exhausted = true;
    if (!failed) recount(lines);

    for (int i = 0; i < lines; i += run.step) {
      unsigned char* raw = run.twoSided ? stage + static_cast<size_t>(i) * bpl : run.write;
      const bool announce = run.discard <= 0;
      if (!announce) run.discard -= run.step;
      if (!run.twoSided) {
        if (announce) {
          const bool mirror = manual ? ((m_nSide == kSideFront && doMirror[0] != 0) ||
                                        (m_nSide == kSideBack && doMirror[1] != 0))
                                     : (m_nSource == kSourceAdf && IsCis() && m_nSide == kSideFront);
          if (mirror) SingleImageL2R(raw, h.bits, h.pixelsPerLine);
        }
        if (announce) AnnounceLine(0);
      } else {
        if (!run.slave) {
          DuplexImageProcess(raw, run.front, run.back, bpl, h.bits);
        } else {
          if (announce && (!manual || doMirror[0] != 0)) SingleImageL2R(raw, h.bits, h.pixelsPerLine);
          std::memcpy(run.front, raw, static_cast<size_t>(bpl));
          unsigned char* raw2 = run.staging2.data() + static_cast<size_t>(i) * bpl;
          if (announce && run.backDelay == 0 && manual && doMirror[1] != 0)
            SingleImageL2R(raw2, h.bits, h.pixelsPerLine);
          std::memcpy(run.back, raw2, static_cast<size_t>(bpl));
        }
        if (announce) announcePair();
      }
      roundDone();
    }
    // Counts taken for lines that never came go back.
    giveBack(n - lines);
    if (failed) TransferFailed(!ReadTimedOut());
  };

  auto bulkTurn = [&] {
    if (!chunkRefill(false)) return;
    if (!takeFree()) return;
    const int U = GetScanBulk(0);
    unsigned k = static_cast<unsigned>(std::min<long long>(U, run.alignedTotal));
    if (!ReadRawData(run.write, k)) {
      TransferFailed(!ReadTimedOut());
      return;
    }
    if (k == 0) {
      // The transfer has ended: the unit goes back, nothing is announced.
      giveBack(1);
      mp::MPTaskSleep(1);
      return;
    }
    if (run.wrapped && run.carry > 0 && run.carry + static_cast<int>(k) >= bpl) {
      std::memcpy(m_pRingEnd, m_pRing, static_cast<size_t>(bpl - run.carry));
      run.wrapped = false;
    }
    run.write += k;
    if (run.write >= m_pRingEnd) {
      run.write = m_pRing;
      run.wrapped = true;
    }
    const int total = static_cast<int>(k) + run.carry;
    run.carry = total % bpl;
    int complete = (total - run.carry) / bpl;
    run.linesLeft -= complete;
    m_nBulkLines -= complete;
    const int absorbed = std::min(std::max(run.discard, 0), complete);
    run.discard -= absorbed;
    complete -= absorbed;
    for (int i = 0; i < complete; ++i) AnnounceLine(0);
  };

  auto compressedTurn = [&] {
    if (!takeFree()) return;
    if (!UnpackLine(run.write)) {
      TransferFailed(!ReadTimedOut());
      return;
    }
    if (run.discard > 0)
      --run.discard;
    else
      AnnounceLine(0);
    --run.linesLeft;
    Advance(run.write, m_pRing, m_pRingEnd, bpl);
  };

  // The read path until the scan is stopped.
  const bool bulk = GetScanBulk(0) > 0;
  const bool compressed = unpack::IsOpen();
  while (Scanning() && !mp::MPTaskShouldStop()) {
    if (compressed)
      compressedTurn();
    else if (bulk)
      bulkTurn();
    else
      lineTurn();
    m_nDeviceLines = run.linesAtStart - std::max(run.linesLeft, 0);
    if (run.linesLeft < 1 && m_nDataEndMicros == 0) m_nDataEndMicros = platform::NowMicros();
  }

  // End: the staging buffers go, the caller's stop is awaited.
  if (bulk) mp::MPTaskSleep(10);
  mp::MPTaskSleep(10);
  run.staging = {};
  run.staging2 = {};
  while (Scanning())
    if (mp::MPTaskSleep(100) != mp::noErr) break;
  StopScanThread();
}

void CScan::AnnounceLine(int ring) {
  const mp::MPSemaphoreID ready = ring == 1 ? m_semReadyBack : m_nSide == kSideBoth ? m_semReadyFront : m_semReady;
  ++m_nLinesAnnounced[ring];
  if (mp::MPSignalSemaphore(ready) != mp::noErr) --m_nLinesAnnounced[ring];
}

// The wake is a count without a line: the reader, finding every announced
// line taken, knows it for one.
void CScan::TransferFailed(bool deviceError) {
  Scanning(false);
  if (!deviceError) return;
  m_bDeviceFailed = true;
  for (mp::MPSemaphoreID ready : {m_semReady, m_semReadyFront, m_semReadyBack})
    if (ready) mp::MPSignalSemaphore(ready);
}

void CScan::StopScanThread() {
  // The feeder's interrupt closes, the transfer ends (a chunked one is
  // cancelled first) and the controller stops; a cancelled transfer is noted
  // in the add-on settings.
  if (m_bAdf) CloseAdfInterrupt();
  if (PatchReadTransaction()) platform::SleepMs(10);
  int sent = 0;
  if (GetLimitScan() == 0) {
    EndReadTransaction(&sent);
  } else {
    CancelBulk();
    EndReadTransaction(&sent);
    sent = 1;
  }
  StopController();
  if (sent == 1) {
    char key[] = "ScanCancel";
    char one[] = "1";
    WriteAddOn(key, one, 1);
  }
  CloseUnpack();
  m_bScanThreadActive = false;
}

// A flatbed or film scan sets its carriage going home when it stops
// (AGOHOME); a feeder scan stops its motor.
bool CScan::CarriageReturns() {
  return m_nSource != kSourceAdf && m_nSource != kSourceSheetfed && ApplyAdfScan() == 0 && _AGOHOME(false) == 1;
}

void CScan::StopController() {
  const bool feeder = m_nSource == kSourceAdf || ApplyAdfScan() != 0;
  const bool returns = CarriageReturns();
  // The controller's return begins where the scan stops it, or where its
  // last line ended it: the first line's place and the lines since.
  const uint64_t halted = platform::NowMicros();
  const uint64_t ended = m_nDataEndMicros;
  const int ydpi = m_imgHw.ydpi;
  const long long from = static_cast<long long>(Position()) + Step2Unit(GetSTEPNO(false) + _FEEDL(false), false) +
                         (ydpi > 0 ? static_cast<long long>(m_nDeviceLines) * UnitDpi() / ydpi : 0);
  if (Bcd() > 0x600) {
    if (feeder) {
      _ADFSEL(0, true);
      _GPOADF(0, true);
      _FEEDL(1, true);
    }
    _SCAN(0, true);
  } else {
    if (feeder) {
      _ADFSEL(0, true);
      _GPOADF(0, true);
    }
    _SCAN(0, true);
  }
  // The scan has ended once its data has; the carriage's return is left under
  // way, and whatever next moves the motor waits for home.
  WaitScanStop(kMotorStopTicks);
  if (returns)
    ReturnUnderWay(ReturnArrival(from, ended != 0 ? ended : halted));
  else
    WaitMotorStop(kMotorWaitTicks);
}
