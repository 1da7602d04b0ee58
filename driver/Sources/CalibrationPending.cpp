// Calibration steps still to come in this tree. Each answers failure so that
// a caller never takes an unmeasured front end or shading as calibrated; each
// block goes when its step is written.
#include "Scan.h"

// ---- offset and gain ----
bool CScan::ZeroOffset() { return false; }
bool CScan::MaximizeGain() { return false; }
bool CScan::DuplexZeroOffset() { return false; }
bool CScan::DuplexMaximizeGain() { return false; }
bool CScan::ScanDark(unsigned char*, unsigned int, int*) { return false; }
bool CScan::ScanWhite(unsigned char*, unsigned int, int*, int) { return false; }

// ---- dark and white shading ----
bool CScan::DarkShading() { return false; }
bool CScan::WhiteShading() { return false; }

// ---- origin search ----
bool CScan::FindOrigin() { return false; }
bool CScan::AdfFindOrigin() { return false; }

// ---- shading upload ----
int CScan::NormalizeWriteBuf(unsigned short*, unsigned short*, int) { return 0; }
int CScan::AbstractShadingData(unsigned char*) { return 0; }

// ---- entry writers of the dark and white passes ----
// The two-sided passes use them; weak, so that the passes' own definitions
// take their place once they are written.
[[gnu::weak]] int CScan::SetDarkShading(unsigned int*, unsigned int*, int, int) { return 0; }
[[gnu::weak]] void CScan::SetWhiteShading(unsigned int*, unsigned int*, int, int, unsigned int) {}
