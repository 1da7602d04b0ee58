// The driver object behind the command-block entry: the scan engine, the
// static capture and the notices in one tower, with its own open count, lock
// and line delivery.
#pragma once

#include <atomic>

#include "AddOn.h"
#include "Notify.h"
#include "Scan.h"
#include "ScanDrv.h"

class CVeltran : public virtual CScan, public virtual CAddOn, public virtual CNotify {
 public:
  explicit CVeltran(void* instance);
  // Ends the button task and frees the line buffer; the device is closed by
  // Shutdown, which the release runs first.
  ~CVeltran() override;

  // The command dispatcher.
  short api(_SCANDRV_CB* block);
  // Stops a running scan or static capture, frees the buffers and closes an
  // open device; what the release runs before it deletes the object.
  void Shutdown();

  // ---- geometry and lines ----
  // The image record of a definition; bytes per line. The Sis form first
  // rounds the pixels up to the LineBound setting.
  int GetImgDef(tagIMGDEF* def, tagIMG& image);
  int GetSisImgDef(tagIMGDEF* def, tagIMG& image);
  // One line of the user image into line; false when the engine gave none.
  bool GetUserLine(unsigned char* line);

  // ---- lamp and readiness ----
  // Milliseconds of warm-up left.
  unsigned int GetLampStatus();
  // Arms the lamp timer from "LampOffTime" (15 when absent); the watchdog write's result.
  bool SetLampOffTime();
  // Runs the device notices; m_bReady.
  bool TestUnitReady();
  // The notice callback: TestUnitReady of the one object.
  static bool EventHandler();

  // Values the scan-parameter command keeps for the requested image.
  int m_nSensorDpi = 0;
  int m_nMotorDpi = 0;
  double m_dMaxWidth = 0;  // inches
  double m_dMaxLength = 0;

 protected:
  void* m_hInstance;
  bool m_bStartPending;
  unsigned int m_nLinesLeft;
  unsigned char* m_pLineBuf;
  bool m_bReady;
  bool m_bOpened;
  // Beyond the record: the bytes of the line buffer, and whether the scan
  // that command 16 started is running.
  unsigned int m_nLineBufSize = 0;
  unsigned int m_nLineLead = 0;  // with a depth change: where the hardware line lies
  bool m_bStarted = false;

 private:
  short Open();
  short Close();
  short ButtonPoll();
  short FeederEnd();
  short PrepareScan();
  short ReadLines(_SCANDRV_CB* block);
  short EndScan();
  short Home();
  short CalibrateAll();
  short Capability(void* data);
  short LensInfo(int source, void* data);
  short ModeInfo(int source, void* data);
  short ScanParameters(tagSCANDRV_SCAN_REQUEST* request);
  short Utility(tagSCANDRV_UTILITY* block, unsigned int size);
  // Starts the prepared scan: origin, calibration, the two starts, the line buffer.
  bool StartPrepared();
  void FreeLineBuffer();
  // Neither the document sensor nor the feeder sensor sees paper.
  bool FeederEmpty();
  int MotorResolution();
};

// The one command-block driver object; null before the first entry and after release.
extern CVeltran* scanner;
// The instance handle given to the object; nothing sets it.
extern void* hInstance;
// The command-block lock: taken by command 2, released by command 3; command 9 takes it around its poll.
extern std::atomic<bool> g_lock;
// Opens of the command-block entry not yet closed.
extern int g_RefCount;
