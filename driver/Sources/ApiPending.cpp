// Driver-object services still to come in this tree; each answers failure.
#include "Api.h"

// ---- scan counters and self-tests ----
bool CScanApi::RecordScanningCountInfo(int) { return false; }
bool CScanApi::GetAllCounterInfo() { return false; }
bool CScanApi::FlashSelfTest(unsigned int, unsigned int) { return false; }
bool CScanApi::AsicSelfTest(unsigned int, bool, bool) { return false; }
