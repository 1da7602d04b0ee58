// The notice mix-in of the driver objects: the notice word and the notify
// callback. Nothing on this system posts a notice, so the word stays 0 unless
// a caller stores one; there is no notification port to open.
#pragma once

#include <atomic>

class CNotify {
 public:
  typedef void (*NotifyCallBack)(void);

  // Notice bits.
  static constexpr int kNoticeAttached = 0x02;
  static constexpr int kNoticePoweredOff = 0x04;
  static constexpr int kNoticePoweredOn = 0x10;

  CNotify() = default;
  virtual ~CNotify() = default;

  // Whether the port-open flag is set; opens nothing.
  bool OpenNotify(void* instance, char* name);
  // Clears the port-open flag; true.
  bool CloseNotify(void* instance);
  static int Notify() { return m_Notice.load(); }
  static void Notify(int notice) { m_Notice = notice; }
  // Stores the callback and answers the previous one; nothing calls it.
  static NotifyCallBack SetNotifyCallBack(NotifyCallBack callback) { return m_NotifyCallBack.exchange(callback); }
  // Stores the allow-sleep flag; nothing reads it; true.
  static bool EnableSuspend(bool enable) {
    m_EnableSuspend = enable;
    return true;
  }
  static bool SuspendEnabled() { return m_EnableSuspend.load(); }

 protected:
  int m_bPortOpen = 0;
  int m_nPortState = 0;
  void* m_pPort = nullptr;  // no port object on this system

  static std::atomic<int> m_Notice;
  static std::atomic<NotifyCallBack> m_NotifyCallBack;
  static std::atomic<bool> m_EnableSuspend;
};
