// The driver object's life: registration, the device opening with the chip
// bring-up by release number, the closing, the readiness test and the reset.
#include <cstdint>
#include <cstring>

#include "Api.h"
#include "Clock.h"
#include "DeviceIds.h"

int ShareCount = 0;
int Api_g_RefCount = 0;
bool gRegisterOK = false;
unsigned char* g_pbSerialNumber = nullptr;
unsigned char g_SerialNumberLength = 0;

namespace {

constexpr int kLockMs = 1000;
constexpr int kMotorWaitTicks = 100;
constexpr int kDefaultRefresh = 15;
constexpr int kLampRegister = 3;  // written directly to switch the lamp off at the last close
constexpr int kLedRegister = 0x7E;
constexpr int kProbeRegister = 0x01;

int RefreshTime(CScanApi& d) { return d.SDramRefreshTime() != 0 ? d.SDramRefreshTime() : kDefaultRefresh; }

}  // namespace

// The clocks and the image memory, by release number (without the 0x400
// generation's lamp bookkeeping): the queued registers flushed from 0x400,
// the system clock, the bus clock from 0x600, the memory refresh from 0x400
// and the motor phase table from 0x600 (when the settings name one).
// The controller reset flushes on every release, loads the phase table also
// when the settings name none, and brings up a slave controller's clocks.
void CScanApi::ClockAndMemoryBringUp(bool reset) {
  if (reset || Bcd() >= 0x400) WriteAllReg();
  SetSystemClock();
  if (Bcd() >= 0x600) SetAHBClock();
  if (Bcd() >= 0x400) {
    _ENBDRAM(0, true);
    _RFHSET(RefreshTime(*this), true);
    _ENBDRAM(1, true);
  }
  if (Bcd() < 0x600) return;
  if (reset || MotorReg()[3] != 0) WriteMotorPhaseTable(MotorReg()[3]);
  if (reset && Slave() > 0) {
    Slave_SPIinit();
    Slave_SetSystemClock();
    Slave_SetAHBClock();
  }
}

void CScanApi::DeviceReadyPulse() {
  const int* ready = DeviceReadyReg();
  if (ready[0] != 0) {
    const auto reg = static_cast<unsigned char>(ready[0]);
    unsigned char v = 0;
    ReadReg(reg, &v);
    WriteReg(reg, static_cast<unsigned char>(v & ~ready[1]));
    platform::SleepMs(500);
    ReadReg(reg, &v);
    WriteReg(reg, static_cast<unsigned char>(v | ready[1]));
  }
  AfeClockSel(false);
  CisPowerSel(false, -1, 2);
  MotorPowerSel(false, -1);
}

bool CScanApi::Register() {
  unsigned short vid = kScannerVendorId, pid = kScannerProductId;
  int index = 0;
  bool found = FindFirst(vid, pid, index);
  while (found && !OpenRegistry(vid, pid, index, false)) {
    CloseUsb();
    found = FindNext(vid, pid, index);
  }
  if (!found) {
    OpenNotify(m_hInstance, nullptr);
    SetNotifyCallBack(nullptr);
    gRegisterOK = false;
    return false;
  }
  ReadSettings(-1, -1, -1, -1);
  m_hMutex = nullptr;

  const bool first = Api_g_RefCount <= 0;
  ++Api_g_RefCount;
  if (first) {
    if (Bcd() >= 0x400 && Bcd() < 0x600) {
      bool on = false;
      if (LampType() == 1) {
        LampOn(false, -1);
      } else if (!IsCis()) {
        on = IsLampOn();
        const int* warm = LampWarm();
        unsigned char b = 0;
        if (!on && warm[0] > 0 && ReadReg(static_cast<unsigned char>(warm[0]), &b)) on = (b & warm[1]) != 0;
        if (warm[0] > 0) MyWriteReg(static_cast<unsigned char>(warm[0]), static_cast<unsigned char>(warm[1]));
      }
      const int now = static_cast<int>(TickCount());
      if (!on || LampTick() > now) {
        m_nLampStartTick = now;
        WriteUserData(0);
      }
    }
    ClockAndMemoryBringUp(false);
    WaitMotorStop(kMotorWaitTicks);
    if (LampType() == 1) {
      LampOn(false, -1);
    } else if (!IsCis()) {
      LampOn(true, 0);
      platform::SleepMs(10);
      SetLampOffTime();
      LampLowPowerSel(true);
    }
    WriteAllReg();
    WriteAllAfe();
    IsHispeed();
    GetSerialNumberString();
    if (SevenSegmentID()[0] != 0) {
      if (g_Button_UpDown_Count.load() == 0) g_Button_UpDown_Count = 1;
      SetSevenSegment(g_Button_UpDown_Count.load());
    }
    DeviceReadyPulse();
  }

  IsHispeed();
  OpenNotify(m_hInstance, const_cast<char*>(DeviceName()));
  CleanButtonStatus();
  if (Lock(true, kLockMs)) {
    if (SevenSegmentID()[0] != 0) SetSevenSegment(g_Button_UpDown_Count.load());
    if (LampType() == 1) {
      LampOn(false, -1);
    } else if (!IsCis()) {
      LampOn(true, -1);
      platform::SleepMs(100);
      SetLampOffTime();
    }
    Lock(false, kLockMs);
  }
  // The counters are loaded before anything counts.
  if (FlashRAM() != 0) GetAllCounterInfo();
  m_bDeviceOpen = true;
  gRegisterOK = true;
  m_wVendorId = vid;
  m_wProductId = pid;
  return true;
}

bool CScanApi::Unregister() {
  SetNotifyCallBack(nullptr);
  CloseNotify(m_hInstance);
  CloseInterruptDetect();
  // The last page's eject, when the button task has not made it, is made
  // before the device closes.
  AwaitEject();
  EndReturnAtClose();
  if (--Api_g_RefCount <= 0) {
    if (gRegisterOK && !IsCis()) {
      MyWriteReg(kLampRegister, 0x10);
      MyWriteReg(kLampRegister, 0x00);
      g_iLampStartTicks = 0;
      g_fTALampEnable = false;
    }
    Api_g_RefCount = 0;
    if (gRegisterOK && LedGreenID()[0] != 0 && LedRedID()[0] != 0) MyWriteReg(kLedRegister, 0);
  }
  CloseInterruptDetect();
  CloseRegistry();
  CloseUsb();
  CloseInterruptDetect();
  CloseMutex();
  m_bDeviceOpen = false;
  gRegisterOK = false;
  return true;
}

bool CScanApi::TestUnitReady() {
  static std::atomic<bool> InProcess{false};
  const uint32_t t0 = TickCount();
  while (InProcess.load() && TickCount() - t0 <= 119) platform::SleepMs(10);
  // Under the device lock, unless this call holds it already: a reopen
  // rewrites the device state that the button task reads. Not had in time:
  // the device is not asked, and answers as it was.
  bool locked = false;
  if (!HoldsLock()) {
    if (!Lock(true, kLockMs)) return m_bDeviceOpen && !DeviceGone();
    locked = true;
  }
  auto unlock = [&] {
    if (locked) Lock(false, kLockMs);
    locked = false;
  };
  InProcess = true;
  m_bDeviceOpen = true;
  int notice = Notify();
  // The bus is the source of notices here: a device that has left it counts
  // as powered off until one look finds it again; then it is back.
  if (gRegisterOK && DeviceGone()) notice |= FindAgain() ? kNoticeAttached : kNoticePoweredOff;
  // A device that comes or goes shows the display count anew.
  if (notice & (kNoticeAttached | kNoticePoweredOn | kNoticePoweredOff)) ForgetSevenSegment();
  if (notice & (kNoticeAttached | kNoticePoweredOn)) {
    if (!gRegisterOK) {
      // The registration anew takes the lock itself; the button task is
      // closed by the unregistration before the device is.
      unlock();
      Unregister();
      m_bDeviceOpen = Register();
    } else {
      // Bounded to 2 s in all (a failed reopen searches again by itself): a
      // device that does not come back is not ready.
      bool reopened = false;
      const unsigned tStart = TickCount();
      while (!(reopened = OpenUsb(0, 0)) && TickCount() - tStart < 120) platform::SleepMs(10);
      m_bDeviceOpen = reopened;
      if (reopened) {
        if (_PWRBIT(true) == 0 && _CISSET(false) == 1) {
          _PWRBIT(1, true);
          _GPO17(_GPO17(false), false);
          _GPO18(_GPO18(false), true);
        }
        ReadSettings(-1, -1, -1, -1);
        ClockAndMemoryBringUp(false);
        WaitMotorStop(20000);
        m_nLampTick = 0;
        if (!IsCis()) {
          if (LampType() == 1) {
            LampOn(false, -1);
          } else {
            LampOn(true, -1);
            platform::SleepMs(100);
            SetLampOffTime();
          }
        }
        WriteAllReg();
        WriteAllAfe();
        DeviceReadyPulse();
        platform::SleepMs(100);
        CleanButtonStatus();
      }
    }
    if (m_bDeviceOpen) {
      CleanUserData(0);
      CleanUserData(1);
      AfeClockSel(false);
      CisPowerSel(false, -1, 2);
      MotorPowerSel(false, -1);
      if (fSetCallBack) OpenInterruptDetect();
      // The next scan applies every setting again.
      std::memset(g_Prev_Setting, 0, sizeof g_Prev_Setting);
    }
    Notify(0);
  }
  if ((notice & kNoticePoweredOff) && m_bDeviceOpen) {
    LampOn(false, -1);
    StopUsb(0);
    m_bDeviceOpen = false;
  }
  // Written only when the display shows something else.
  ShowSevenSegment(g_Button_UpDown_Count.load());
  unlock();
  InProcess = false;
  if (!m_bDeviceOpen) {
    g_PreWarmUp = false;
    g_iLampStartTicks = 0;
    g_fTALampEnable = false;
  }
  return m_bDeviceOpen;
}

bool CScanApi::UnitReady() {
  // A scan holds the device: its own transfers tell when the device has gone.
  if (m_bStopPending || Scanning()) return !DeviceGone();
  // One request, so that a device gone from the bus shows as gone.
  unsigned char probe = 0;
  if (!DeviceGone()) ReadReg(kProbeRegister, &probe);
  return TestUnitReady();
}

bool CScanApi::SoftwareResetScanner() {
  _SCANRESET(0, true);
  ForgetSevenSegment();
  ReadSettings(-1, -1, -1, -1);
  ClockAndMemoryBringUp(true);
  _LAMPPWR(0, true);
  _LAMPPWR(1, true);
  platform::SleepMs(100);
  if (LampType() == 1) {
    LampOn(false, -1);
  } else if (!IsCis()) {
    SetLampOffTime();
    LampLowPowerSel(true);
  }
  _ADFSEL(0, false);
  _GPOADF(0, false);
  WriteAllReg();
  WriteAllAfe();
  return true;
}
