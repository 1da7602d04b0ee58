// The notice mix-in's shared state, and the port open and close, which here
// only keep the port flags.
#include "Notify.h"

std::atomic<int> CNotify::m_Notice{0};
std::atomic<CNotify::NotifyCallBack> CNotify::m_NotifyCallBack{nullptr};
std::atomic<bool> CNotify::m_EnableSuspend{true};

bool CNotify::OpenNotify(void*, char*) { return m_bPortOpen != 0; }

bool CNotify::CloseNotify(void*) {
  m_bPortOpen = 0;
  m_nPortState = 0;
  return true;
}
