// The driver-wide state that the driver interface and the scan engine share:
// the driver's copy of the caller's start record, the previous scan's
// settings, the panel's count and latched button, the feeder page's lines.
#pragma once

#include <atomic>
#include <cstdint>

#include "ScanApi.h"

// The driver's copy of the caller's start record.
extern tagSCANAPI_STARTSCAN start_scan;
// The previous scan's settings; cleared so that the next scan applies every setting again.
extern unsigned char g_Prev_Setting[96];
// Lines the scanner delivers for the current feeder page, set by the scan task at paper end.
extern std::atomic<int> g_iScannerReadLines;
// The tick at which automatic-feeder scanning began (0: not on).
extern uint32_t g_dwAutoScanBeginTick;
// The number on the seven-segment display (0 = none), stepped by the up and down buttons.
extern std::atomic<unsigned char> g_Button_UpDown_Count;
// The latched button code, 0 = none: set by the button task, read and cleared by the driver interface.
extern std::atomic<int> g_ButtonID;
