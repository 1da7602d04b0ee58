// The scanner event callbacks: a list, newest first, that the stop tells
// when it finds the device gone.
#include <vector>

#include "Api.h"

namespace {

struct EventCallbackNode {
  EventCallbackNode* next;
  SCANAPI_EVENT_CALLBACK callback;
  void* user;
};

EventCallbackNode* g_pEventInfo = nullptr;

}  // namespace

bool fSetCallBack = false;

void FreeEventCallbacks() {
  while (g_pEventInfo) {
    EventCallbackNode* next = g_pEventInfo->next;
    delete g_pEventInfo;
    g_pEventInfo = next;
  }
  fSetCallBack = false;
}

bool CScanApi::SetForegroundCallback(SCANAPI_EVENT_CALLBACK callback, void* user) {
  if (!g_pEventInfo)
    OpenInterruptDetect();
  else
    RemoveCallback(callback, user);
  g_pEventInfo = new EventCallbackNode{g_pEventInfo, callback, user};
  return true;
}

bool CScanApi::RemoveCallback(SCANAPI_EVENT_CALLBACK callback, void*) {
  for (EventCallbackNode** p = &g_pEventInfo; *p; p = &(*p)->next) {
    if ((*p)->callback == callback) {
      EventCallbackNode* gone = *p;
      *p = gone->next;
      delete gone;
      return true;
    }
  }
  return false;
}

void CScanApi::EventHandler() {
  if (!g_pEventInfo) {
    TestUnitReady();
    return;
  }
  // The walk works on a copy: a callback may remove callbacks or end the
  // registration, and then the walk stops.
  std::vector<EventCallbackNode> nodes;
  for (EventCallbackNode* n = g_pEventInfo; n; n = n->next) nodes.push_back(*n);
  for (const EventCallbackNode& n : nodes) {
    if (api != this || ClientCall::Ended()) return;
    const int ready = TestUnitReady() ? 1 : 0;
    if (n.callback(EVENT_DEVICE_STATE, ready, n.user) == EVENT_HANDLED) return;
  }
}

int apiScannerEventCallback(SCANAPI_EVENT_CALLBACK callback, void* user, bool set) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (set) {
    if (!callback) return SCANAPI_ERR_BAD_ARGUMENT;
    api->SetForegroundCallback(callback, user);
    fSetCallBack = true;
    return SCANAPI_OK;
  }
  if (!g_pEventInfo) return SCANAPI_ERR_NOT_REGISTERED;
  api->RemoveCallback(callback, user);
  fSetCallBack = false;
  return SCANAPI_OK;
}
