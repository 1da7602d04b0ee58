// The driver module's entry points: the function table and the host hooks
// that attach and detach the module, and the lamp globals of the driver
// interface.
#pragma once

#include <atomic>

#define DRAVEX_EXPORT __attribute__((visibility("default")))

// One slot of the function table; each slot holds an entry of its own type.
typedef void (*SCANAPI_ENTRY)(void);

inline constexpr int kScanApiSlots = 35;

extern "C" {
// The one static table of 35 entries; every call returns the same address.
DRAVEX_EXPORT SCANAPI_ENTRY* SCANAPI_GetFunctionTable(void);
// The table, as a host that attaches the module sees it; null until then.
DRAVEX_EXPORT extern SCANAPI_ENTRY* lpfnScandrv;
DRAVEX_EXPORT bool DllMain_attach(void*, void*);
DRAVEX_EXPORT void DllMain_dettach(void);
}

// TickCount() when the lamp was switched on; 0 while it is off.
extern std::atomic<int> g_iLampStartTicks;
// The transparency-adapter lamp is the selected lamp.
extern std::atomic<bool> g_fTALampEnable;
