// Globals of the button task's polling loop, which nothing in the driver
// starts (CScan::PollingRegister).
#pragma once

#include <atomic>

// The polling thread runs while set.
extern std::atomic<bool> bLoop;
// The polling thread waits while clear.
extern std::atomic<bool> g_bPollingFlag;
// The last non-zero interrupt byte the polling thread read.
extern std::atomic<unsigned char> g_InterruptValue;
