// The command-block entry: the one driver object, the dispatcher, the device
// opening and closing, the lock, buttons, the scan's prepare and end, the
// utility sub-commands, and the lamp timer and readiness test.
#include "Veltran.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "ConsoleDebugging.h"
#include "DeviceIds.h"

// Commands come in as a block through ScannerDriverEntry, which creates the single driver object
// on first use; api checks the block, runs one handler and returns its status, with some numbers
// handed back in block->Result. Open must succeed before device commands are of use: it sets
// m_bOpened and m_bReady, and Close clears both. A scan runs from PrepareScan, which sets
// m_bStartPending, through line reads to EndScan, which clears the scan state and frees the line
// buffer. USB notices reach TestUnitReady by the callback or by a command, and it updates m_bReady
// from them.
CVeltran* scanner = nullptr;
void* hInstance = nullptr;
// A flag that does not block: exchange returns the old value, so the caller that gets false owns
// it. api takes it for SCANDRV_LOCK, ButtonPoll takes it for the length of one poll.
std::atomic<bool> g_lock{false};
// Counts opens. The open that finds it below 1 does the motor, lamp and register setup; later ones
// skip that.
int g_RefCount = 0;

namespace {

constexpr int kSourcePositive = 1;
constexpr int kSourceNegative = 2;
constexpr int kSourceAdf = 4;
constexpr int kLampRegister = 3;  // raw writes switch the lamp off at the close
constexpr int kDataPortRegister = 69;
constexpr int kRefreshTime = 15;
constexpr int kMaxLampOffMinutes = 15;
// Added before the origin is stored and taken off when it is read, so -24 is stored as 0 and 5 as
// 29. A setting that cannot be read counts as 0 and is therefore reported as -24.
constexpr int kOriginAdjustBias = 24;
constexpr int kMaxButtons = 8;

// Bytes of the utility block each sub-command reads or writes; 0: unknown sub-command.
unsigned int UtilityExtent(unsigned short sub) {
  switch (sub) {
    case SCANDRV_UT_LAMP_ON:
    case SCANDRV_UT_GET_LAMP_OFF_TIME:
    case SCANDRV_UT_CARRIAGE:
    case SCANDRV_UT_GET_ADJUST_ORIGIN:
    case SCANDRV_UT_SET_ADJUST_ORIGIN:
      return offsetof(tagSCANDRV_UTILITY, Status) + 1;
    case SCANDRV_UT_SET_LAMP_OFF_TIME:
      return offsetof(tagSCANDRV_UTILITY, Value2) + sizeof(int);
    case SCANDRV_UT_DEVICE_INFO:
      return sizeof(tagSCANDRV_UTILITY);
    case SCANDRV_UT_STATIC_READ:
      return offsetof(tagSCANDRV_UTILITY, Buffer) + sizeof(void*);
    case SCANDRV_UT_MULTI_TG:
      return offsetof(tagSCANDRV_UTILITY, Value1) + 1;
    default:
      // Sub-commands not listed, such as lamp off and home, need only the sub-command word;
      // Utility itself refuses the ones it does not know.
      return sizeof(unsigned short);
  }
}

void NoticeCallback() {
  CVeltran::EventHandler();
}

}  // namespace

extern "C" short ScannerDriverEntry(_SCANDRV_CB* block) {
  // After a release the pointer is null again, so the next command starts with a new, unopened
  // object.
  if (!scanner) scanner = new CVeltran(hInstance);
  return scanner->api(block);
}

extern "C" void ScannerDriverRelease(void) {
  if (scanner) {
    // The destructor neither stops a scan nor closes the device, so Shutdown has to run before the
    // delete.
    scanner->Shutdown();
    delete scanner;
  }
  scanner = nullptr;
}

CVeltran::CVeltran(void* instance)
    : m_hInstance(instance),
      m_bStartPending(false),
      m_nLinesLeft(0),
      m_pLineBuf(nullptr),
      m_bReady(false),
      m_bOpened(false) {}

CVeltran::~CVeltran() {
  CloseInterruptDetect();
  FreeLineBuffer();
}

void CVeltran::Shutdown() {
  // Any of the three signs of a running scan is enough to stop it. This comes before the line
  // buffer is freed and the device closed, since a running scan may still use both.
  if (m_bStarted || Scanning() || m_hScanTask) StopScan();
  CloseInterruptDetect();
  m_bStarted = false;
  m_bStartPending = false;
  m_nLinesLeft = 0;
  FreeLineBuffer();
  CloseMirrorBuf();
  StopStaticScan();
  EndReturnAtClose();
  if (m_bOpened) Close();
}

// Can be called with no buffer held, as delete[] on null does nothing. Size and lead are reset
// with the pointer so that they never describe freed memory.
void CVeltran::FreeLineBuffer() {
  delete[] m_pLineBuf;
  m_pLineBuf = nullptr;
  m_nLineBufSize = 0;
  m_nLineLead = 0;
}

// DocSensor is true while no document covers the sensor; it reads the
// home-sensor input, so the input is switched to the feeder for the test and
// back as it stood.
bool CVeltran::FeederEmpty() {
  const bool wasFlatbed = SwitchHomeSensor(false);
  const bool empty = DocSensor() && _ADFSNR(true) == 1;
  if (wasFlatbed) SwitchHomeSensor(true);
  return empty;
}

// The motor's resolution along, doubled when below the sensor's.
int CVeltran::MotorResolution() {
  // Doubled once at most: with a 1200 sensor, a 600 motor gives 1200, but a 300 motor gives 600
  // and stays below the sensor.
  const int motor = MotorDpi()[0];
  return motor < SensorDpi() ? motor * 2 : motor;
}

short CVeltran::api(_SCANDRV_CB* block) {
  if (!block) return SCANDRV_ERR_PARAMETER;
  const unsigned short code = block->Code;
  if (code > SCANDRV_LAST_CODE || code == 41 || code == 42) return SCANDRV_ERR_PARAMETER;
  void* data = block->pData;
  const unsigned int param = block->Param;
  // A command with a data block needs one, as long as the size it states.
  auto needs = [&](unsigned int bytes, unsigned int stated) {
    // A stated size of 0 means the caller gave none, and then only the pointer is checked. A size
    // that is given but too small is refused before the block is touched.
    return data != nullptr && (stated == 0 || stated >= bytes);
  };
  // Codes without a case of their own keep this value, so they report failure, not success.
  short result = SCANDRV_ERR_FAILED;
  // The commands that open the device, start a scan or calibrate first wait
  // for the last scan's carriage return.
  const bool starts = code == SCANDRV_OPEN || code == SCANDRV_PREPARE_SCAN || code == SCANDRV_CALIBRATE ||
                      code == SCANDRV_CALIBRATE_ALL || (code == SCANDRV_READ_LINES && m_bStartPending);
  // A line read waits only while the start is pending, so later reads of the same scan are not
  // held up. On failure both flags are cleared, and the next read is no longer taken for the start
  // of a scan.
  if (starts && !WaitCarriageHome()) {
    RecoverCarriage();
    m_bStartPending = false;
    m_bStarted = false;
    return SCANDRV_ERR_FAILED;
  }
  switch (code) {
    case SCANDRV_OPEN:
      result = Open();
      break;
    case SCANDRV_CLOSE:
      result = Close();
      break;
    case SCANDRV_LOCK:
      result = g_lock.exchange(true) ? SCANDRV_ERR_LOCKED : SCANDRV_OK;
      break;
    case SCANDRV_UNLOCK:
      // With StaticLines() at -1 a static read leaves its scan running, so giving up the lock ends
      // it. It stops before the flag is cleared, so the next holder does not find it running.
      if (StaticLines() == -1) StopStaticScan();
      g_lock = false;
      result = SCANDRV_OK;
      break;
    case SCANDRV_CAPABILITY:
      if (!needs(kScanDrvCapsBytes, param)) return SCANDRV_ERR_PARAMETER;
      result = Capability(data);
      break;
    case SCANDRV_LENS_INFO:
    case SCANDRV_MODE_INFO: {
      const unsigned int bytes = code == SCANDRV_LENS_INFO ? sizeof(tagLENSINF) : sizeof(tagMODEINF);
      // Param carries two values here: the block size in the low 16 bits and the source in the
      // high 16. 0x00040020 means source 4 and 32 bytes.
      if (!needs(bytes, param & 0xFFFF)) return SCANDRV_ERR_PARAMETER;
      const int source = int(param >> 16);
      result = code == SCANDRV_LENS_INFO ? LensInfo(source, data) : ModeInfo(source, data);
      break;
    }
    case SCANDRV_MAP_INFO: {
      if (!needs(sizeof(tagMAPINF), param)) return SCANDRV_ERR_PARAMETER;
      std::memcpy(data, &MapInfo, sizeof MapInfo);
      result = SCANDRV_OK;
      break;
    }
    case SCANDRV_GAMMA_MAP: {
      if (!data) return SCANDRV_ERR_PARAMETER;
      unsigned char* curves = static_cast<unsigned char*>(data);
      // Param is a switch here, not a size, so only the pointer can be checked. Nonzero means
      // three curves, each 0x20000 bytes (65536 two-byte entries) after the last; zero uses the
      // first curve for all three channels. The caller must supply 0x60000 or 0x20000 bytes
      // accordingly.
      SetMap(curves, 16, 0);
      SetMap(param != 0 ? curves + 0x20000 : curves, 16, 1);
      SetMap(param != 0 ? curves + 0x40000 : curves, 16, 2);
      result = SCANDRV_OK;
      break;
    }
    case SCANDRV_IMAGE_GEOMETRY: {
      if (!needs(sizeof(tagSCANDRV_GEOMETRY), param)) return SCANDRV_ERR_PARAMETER;
      tagSCANDRV_GEOMETRY* g = static_cast<tagSCANDRV_GEOMETRY*>(data);
      tagIMGDEF def;
      // The definition is copied out first because the five results are then written from the
      // start of the same block.
      std::memcpy(&def, &g->Def, sizeof def);
      tagIMG image{};
      const int bytes = GetImgDef(&def, image);
      const int out[5] = {image.pixelsPerLine, bytes, image.lines, image.xorg, image.yorg};
      std::memcpy(g, out, sizeof out);
      result = SCANDRV_OK;
      break;
    }
    case SCANDRV_BUTTON_POLL:
      result = ButtonPoll();
      break;
    case 10:
    case 11:
    case 13:
    case 20:
      result = SCANDRV_OK;
      break;
    case SCANDRV_FEEDER_END:
      result = FeederEnd();
      break;
    case SCANDRV_SCAN_PARAM:
      if (!needs(sizeof(tagSCANDRV_SCAN_REQUEST), param)) return SCANDRV_ERR_PARAMETER;
      result = ScanParameters(static_cast<tagSCANDRV_SCAN_REQUEST*>(data));
      break;
    case SCANDRV_PREPARE_SCAN:
      result = PrepareScan();
      break;
    case SCANDRV_READ_LINES:
      if (!data) return SCANDRV_ERR_PARAMETER;
      result = ReadLines(block);
      break;
    case SCANDRV_END_SCAN:
      result = EndScan();
      break;
    case SCANDRV_HOME:
      result = Home();
      break;
    case SCANDRV_WARMUP_LEFT:
      block->Result = GetLampStatus();
      result = SCANDRV_OK;
      break;
    case SCANDRV_CALIBRATION_MESSAGE: {
      int message = 0;
      char key[] = "CalibrationMessage";
      if (!ReadAddOn(key, &message, 1)) message = 0;
      // Fails only when the setting is on and the calibration status is false; a missing setting
      // counts as off.
      result = message != 0 && !CalibrationStatus() ? SCANDRV_ERR_FAILED : SCANDRV_OK;
      break;
    }
    case SCANDRV_CALIBRATE:
      result = Calibration() ? SCANDRV_OK : SCANDRV_ERR_FAILED;
      break;
    case SCANDRV_BITS_PER_LINE:
      block->Result = static_cast<unsigned int>(m_imgUser.bytesPerLine) * 8u;
      result = SCANDRV_OK;
      break;
    case SCANDRV_READY:
      result = TestUnitReady() ? SCANDRV_OK : SCANDRV_NOT_READY;
      break;
    case SCANDRV_UTILITY: {
      if (!needs(sizeof(unsigned short), param)) return SCANDRV_ERR_PARAMETER;
      tagSCANDRV_UTILITY* u = static_cast<tagSCANDRV_UTILITY*>(data);
      unsigned short sub;
      std::memcpy(&sub, &u->Sub, sizeof sub);
      // Checked in two steps: first that the block can hold the sub-command word, then, once that
      // is known, that it reaches the last field this sub-command uses.
      if (!needs(UtilityExtent(sub), param)) return SCANDRV_ERR_PARAMETER;
      result = Utility(u, param);
      break;
    }
    case SCANDRV_CALIBRATE_ALL:
      result = CalibrateAll();
      break;
    default:  // 18, 19, 21, 23, 27, 31-33, 35-40: nothing
      break;
  }
  return result;
}

// ---- device ----

short CVeltran::Open() {
  SetInstHandle(m_hInstance);
  char root[] = "";
  SetVendorRootKey(root);
  unsigned short vid = kScannerVendorId, pid = kScannerProductId;
  int serial = 0;
  bool found = FindFirst(vid, pid, serial);
  // A device whose registry does not open is closed before the search goes on, so at most the
  // accepted one stays open.
  while (found && !OpenRegistry(vid, pid, serial, false)) {
    CloseUsb();
    found = FindNext(vid, pid, serial);
  }
  if (!found) return SCANDRV_ERR_FAILED;

  ReadSettings(-1, -1, -1, -1);
  // A positive BcdDevice from the settings replaces the Bcd value. It must be in place before the
  // setup below, which branches on Bcd().
  if (BcdDevice() > 0) Bcd(static_cast<unsigned short>(BcdDevice()));
  IsHispeed();
  _SCANRESET(0xFF, true);
  const bool first = g_RefCount < 1;
  ++g_RefCount;
  if (first) {
    if (Bcd() >= 0x400) {
      WriteAllReg();
      SetSystemClock();
      SetAHBClock();
      _ENBDRAM(0, true);
      // Set while _ENBDRAM is 0 and before it goes to 1; keep these three calls in this order.
      _RFHSET(kRefreshTime, true);
      _ENBDRAM(1, true);
    } else {
      SetSystemClock();
    }
    WaitMotorStop(20000);
    if (LampType() == 0) {
      LampOn(true, FilmOnly() != 0 ? 1 : -1);
      platform::SleepMs(100);
    }
    WriteAllReg();
    WriteAllAfe();
  }
  OpenNotify(m_hInstance, DeviceName());
  SetNotifyCallBack(NoticeCallback);
  m_bReady = true;
  m_bOpened = true;
  return SCANDRV_OK;
}

short CVeltran::Close() {
  // The callback goes first, so that no notice starts TestUnitReady while the registry and the USB
  // connection are being closed.
  SetNotifyCallBack(nullptr);
  CloseNotify(m_hInstance);
  CloseInterruptDetect();
  EndReturnAtClose();
  if (m_bOpened) {
    MyWriteReg(kLampRegister, 0x10);
    MyWriteReg(kLampRegister, 0x00);
  }
  // A close without an open leaves the count at 0, so the next open still does the full setup.
  if (--g_RefCount < 0) g_RefCount = 0;
  CloseRegistry();
  CloseUsb();
  m_bReady = false;
  m_bOpened = false;
  return SCANDRV_OK;
}

// ---- buttons and the feeder ----

short CVeltran::ButtonPoll() {
  // If the lock is held, the poll returns at once without touching the device, and the caller sees
  // the same result as for no button.
  if (g_lock.exchange(true)) return SCANDRV_OK;
  short result = SCANDRV_OK;
  int cancel = 0;
  char cancelKey[] = "ScanCancel";
  // A cancel request is cleared only once the carriage is home and the motor has stopped; until
  // then it stays set for a later poll.
  if (ReadAddOn(cancelKey, &cancel, 1) && cancel == 1 && IsHome() && _MOTMFLG(true) == 0) {
    WaitScanStop(100);
    char zero[] = "0";
    WriteAddOn(cancelKey, zero, 2);
  }
  unsigned char byte = 0;
  // The order matters: the interrupt byte is read only if the model has buttons and the device has
  // just tested ready.
  if (Buttons()[0] > 0 && TestUnitReady() && Interrupt(byte, 0)) {
    if (byte != 0) {
      if (Buttons()[1] != 0) byte = static_cast<unsigned char>(byte & Buttons()[1]);
      const int* ids = ButtonID();
      const int n = std::clamp(Buttons()[0], 0, kMaxButtons);
      for (int i = 0; i < n; ++i)
        if (ids[i] == byte) {
          // Buttons are reported from 1: with ids 1, 2, 4 a masked byte of 4 returns 3. A byte
          // that matches no id leaves SCANDRV_OK.
          result = static_cast<short>(i + 1);
          break;
        }
    } else {
      m_bReady = false;
    }
  }
  g_lock = false;
  return result;
}

short CVeltran::FeederEnd() {
  if (m_nAdfPageCount > 0 && FeederEmpty()) {
    // Resetting the count makes the emptied feeder reported once per batch; the next call returns
    // SCANDRV_OK until EndScan counts another page.
    m_nAdfPageCount = 0;
    return SCANDRV_FEEDER_EMPTIED;
  }
  return SCANDRV_OK;
}

// ---- the scan: prepare and end ----

short CVeltran::PrepareScan() {
  // Suspend stays disabled for the whole scan; EndScan enables it again.
  EnableSuspend(false);
  SetSysMap(m_nSource, m_imgReq.bits, 0);
  DumpAllRegistersToConsole();
  WriteAllReg();
  WaitMotorStop(10000);
  const bool film = m_nSource == kSourcePositive || m_nSource == kSourceNegative || FilmOnly() != 0;
  LampOn(true, film ? 1 : 0);
  m_bStartPending = true;
  short result = SCANDRV_OK;
  if (m_nSource == kSourceAdf) {
    // FeederEmpty puts the home-sensor input back as it found it, so switching here first leaves
    // it on the feeder for the scan. The calibration status is cleared for the first page only,
    // and later pages of the batch keep it.
    SwitchHomeSensor(false);
    if (FeederEmpty())
      result = SCANDRV_NO_PAPER;
    else if (m_nAdfPageCount == 0)
      CalibrationStatus(false);
  } else {
    CalibrationStatus(false);
  }
  return result;
}

short CVeltran::EndScan() {
  short result = SCANDRV_ERR_FAILED;
  // A failed stop only changes the returned status: the flags, buffers and suspend setting below
  // are put back either way.
  if (StopScan()) {
    if (LampType() == 1)
      LampOn(false, -1);
    else
      SetLampOffTime();
    result = SCANDRV_OK;
  }
  // This entry polls the buttons itself (command 9): no button task of the
  // engine reads the interrupt byte beside the client's commands.
  CloseInterruptDetect();
  m_bStarted = false;
  m_bStartPending = false;
  m_nLinesLeft = 0;
  FreeLineBuffer();
  if (HorizontalMirror() != 0) CloseMirrorBuf();
  if (StopTime() > 0) platform::SleepMs(uint64_t(StopTime()));
  EnableSuspend(true);
  if (m_nSource == kSourceAdf) {
    // With no sheet left to feed, the last page is moved out. The count rises after each feeder
    // scan, and FeederEnd, Home and PrepareScan all go by it.
    if (FeederEmpty()) MoveAdf(EjectPaper(), false);
    ++m_nAdfPageCount;
    m_bAdf = false;
  }
  m_bFastGray = false;
  return result;
}

short CVeltran::Home() {
  // During a feeder batch, or with the feeder as source, the carriage is left where it is and
  // success is reported.
  if (m_nAdfPageCount > 0 || m_nSource == kSourceAdf) return SCANDRV_OK;
  return HomeCarriage() ? SCANDRV_OK : SCANDRV_HOME_FAILED;
}

short CVeltran::CalibrateAll() {
  LogPrint("MessageBox(NULL, \"Reflection\", \"Calibration\", MB_OK\n");
  CisReflectionCalibration();
  LogPrint("(MessageBox(NULL, \"Transparency\", \"Calibration\", MB_OK\n");
  CisTpaCalibration();
  HomeCarriage();
  return SCANDRV_OK;
}

// ---- utility ----

short CVeltran::Utility(tagSCANDRV_UTILITY* u, unsigned int) {
  const unsigned short sub = [&] {
    unsigned short s;
    std::memcpy(&s, &u->Sub, sizeof s);
    return s;
  }();
  // Fields are read and written one by one: the block may be shorter than the record.
  auto getInt = [](const void* p) {
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto putInt = [](void* p, int v) { std::memcpy(p, &v, sizeof v); };
  auto base = reinterpret_cast<unsigned char*>(u);
  unsigned char* value1 = base + offsetof(tagSCANDRV_UTILITY, Value1);
  unsigned char* value2 = base + offsetof(tagSCANDRV_UTILITY, Value2);
  unsigned char* status = base + offsetof(tagSCANDRV_UTILITY, Status);

  switch (sub) {
    case SCANDRV_UT_LAMP_ON: {
      const int lamp = *status == 1 || FilmOnly() != 0 ? 0 : 1;
      return LampOn(true, lamp) ? SCANDRV_OK : SCANDRV_ERR_FAILED;
    }
    case SCANDRV_UT_LAMP_OFF:
      return LampOn(false, -1) ? SCANDRV_OK : SCANDRV_ERR_FAILED;
    case SCANDRV_UT_GET_LAMP_OFF_TIME: {
      int minutes = 5;
      char key[] = "LampOffTime";
      if (!ReadAddOn(key, &minutes, 1)) minutes = 5;
      putInt(value2, std::min(minutes, kMaxLampOffMinutes));
      *status = IsLampOn() ? 1 : 0;
      return SCANDRV_OK;
    }
    case SCANDRV_UT_SET_LAMP_OFF_TIME: {
      char text[16];
      // Only the upper end is limited: 60 is stored as 15, while 0 or less is stored as given,
      // which SetLampOffTime takes as timer off.
      std::snprintf(text, sizeof text, "%d", std::min(getInt(value2), kMaxLampOffMinutes));
      char key[] = "LampOffTime";
      WriteAddOn(key, text, int(sizeof text));
      return SetLampOffTime() ? SCANDRV_OK : SCANDRV_ERR_FAILED;
    }
    // Status 0 is home, 1 is away from home with the motor moving, 2 is away from home and
    // stopped.
    case SCANDRV_UT_CARRIAGE:
      *status = IsHome() ? 0 : _MOTMFLG(true) != 0 ? 1 : 2;
      SetRegAddr(kDataPortRegister);
      return SCANDRV_OK;
    case SCANDRV_UT_HOME:
      HomeCarriage();
      return SCANDRV_OK;
    case SCANDRV_UT_DEVICE_INFO: {
      // The first two bytes are kept, since they hold the sub-command; everything after them
      // starts from zero.
      std::memset(base + 2, 0, sizeof(tagSCANDRV_UTILITY) - 2);
      *status = 2;
      base[offsetof(tagSCANDRV_UTILITY, ButtonCount)] = static_cast<unsigned char>(Buttons()[0]);
      // Bits are added to a fixed base: with buttons and either of the two lowest source bits set,
      // 0x0201 becomes 0x8301.
      unsigned short info = 0x0201;
      if (Buttons()[0] > 0) info |= 0x8000;
      if (GetSupportSource() & 3) info |= 0x0100;
      std::memcpy(base + offsetof(tagSCANDRV_UTILITY, Info), &info, sizeof info);
      // The high byte of the Bcd value, so 0x602 gives 6.
      base[offsetof(tagSCANDRV_UTILITY, Release)] = static_cast<unsigned char>(Bcd() >> 8);
      return SCANDRV_OK;
    }
    case SCANDRV_UT_STATIC_START:
      // With StaticLines() at 0 each static read starts and stops its own scan, so there is
      // nothing to start here.
      if (StaticLines() == 0) return SCANDRV_OK;
      return StartStaticScan() ? SCANDRV_OK : SCANDRV_ERR_FAILED;
    case SCANDRV_UT_STATIC_READ: {
      unsigned char* buffer;
      std::memcpy(&buffer, value2, sizeof buffer);
      const int length = getInt(value1);
      if (!buffer || length <= 0) return SCANDRV_ERR_PARAMETER;
      if (StaticLines() != 0) return ReadStaticLine(buffer, length, StaticLines()) ? SCANDRV_OK : SCANDRV_ERR_FAILED;
      // The one-shot read: the stop runs even if the start or the read failed, so no static scan
      // is left behind.
      bool ok = StartStaticScan();
      ok = ok && ReadStaticLine(buffer, length, 0);
      StopStaticScan();
      return ok ? SCANDRV_OK : SCANDRV_ERR_FAILED;
    }
    case SCANDRV_UT_GET_ADJUST_ORIGIN: {
      if (*status != 0) return SCANDRV_ERR_FAILED;
      int xy[2] = {0, 0};
      char key[] = "AdjustOrigin";
      if (!ReadAddOn(key, xy, 2)) xy[0] = xy[1] = 0;
      putInt(value1, xy[0] - kOriginAdjustBias);
      putInt(value2, xy[1] - kOriginAdjustBias);
      return SCANDRV_OK;
    }
    case SCANDRV_UT_SET_ADJUST_ORIGIN: {
      if (*status != 0) return SCANDRV_ERR_FAILED;
      char text[32];
      // Widened to long before the bias is added, so an int near its maximum does not overflow
      // where long has 64 bits.
      std::snprintf(text, sizeof text, "%ld,%ld", long(getInt(value1)) + kOriginAdjustBias,
                    long(getInt(value2)) + kOriginAdjustBias);
      char key[] = "AdjustOrigin";
      WriteAddOn(key, text, int(sizeof text));
      return SCANDRV_OK;
    }
    case SCANDRV_UT_MULTI_TG:
      SetMultiTG(*value1 != 0);
      return SCANDRV_OK;
    default:
      return SCANDRV_ERR_FAILED;
  }
}

// ---- lamp and readiness ----

unsigned int CVeltran::GetLampStatus() {
  int seconds = 0;
  char key[] = "WarmUpTime";
  // The result is in milliseconds, while the setting is in seconds; without it 30 seconds are
  // assumed.
  const unsigned int warm = ReadAddOn(key, &seconds, 1) ? unsigned(seconds) * 1000u : 30000u;
  const int tick = LampTick();
  if (tick == 0) return warm;
  // Ticks are taken as 60 per second: 600 ticks are 10000 ms, which leaves 20000 of a 30000 ms
  // warm-up. A lamp tick later than now gives a negative time, and the full warm-up is returned.
  const long long elapsed = (static_cast<long long>(TickCount()) - tick) * 1000 / 60;
  if (elapsed < 0) return warm;
  return elapsed < static_cast<long long>(warm) ? warm - static_cast<unsigned int>(elapsed) : 0;
}

bool CVeltran::SetLampOffTime() {
  int minutes = 15;
  char key[] = "LampOffTime";
  if (!ReadAddOn(key, &minutes, 1)) minutes = 15;
  // Zero or less turns _LAMPDOG off while _LAMPTIM still gets a valid 15. Otherwise the minutes,
  // at most 15, are set before _LAMPDOG is turned on.
  if (minutes <= 0) {
    _LAMPTIM(kMaxLampOffMinutes, false);
    return _LAMPDOG(0, true);
  }
  _LAMPTIM(std::min(minutes, kMaxLampOffMinutes), false);
  return _LAMPDOG(1, true);
}

bool CVeltran::TestUnitReady() {
  static std::atomic<bool> inProcess{false};
  // The unsigned difference stays right when the tick counter wraps. The wait for another caller
  // ends after 2000 ticks, about 33 seconds at 60 per second.
  const uint32_t start = TickCount();
  while (inProcess.load() && TickCount() - start < 2000) platform::SleepMs(100);
  inProcess = true;
  // The pending bits are fetched and cleared, then handled in a fixed order: stop, reopen, lamp
  // off and stop. 0x23 therefore stops and reopens the device, while 0x06 reopens it and ends not
  // ready.
  const int notice = Notify();
  Notify(0);
  if (notice & 0x21) {
    StopUsb(0);
    m_bReady = false;
  }
  if (notice & 0x12) {
    m_bReady = OpenUsb(0, 0);
    IsHispeed();
    // When this register state is found after a reopen, the setup is repeated in the order Open
    // uses: settings, clock, registers, AFE.
    if (_PWRBIT(true) == 0 && _PWRBITRD(true) == 0 && _CISSET(false) == 1) {
      ReadSettings(-1, -1, -1, -1);
      SetSystemClock();
      WriteAllReg();
      WriteAllAfe();
    }
  }
  if ((notice & 0x04) && m_bReady) {
    LampOn(false, -1);
    StopUsb(0);
    m_bReady = false;
  }
  inProcess = false;
  return m_bReady;
}

bool CVeltran::EventHandler() {
  // A notice may come before the first command or after the release, when there is no driver
  // object; it then counts as not ready.
  return scanner ? scanner->TestUnitReady() : false;
}
