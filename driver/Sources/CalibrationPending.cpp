// Calibration steps still to come in this tree. Each answers failure so that
// a caller never takes an unmeasured front end or shading as calibrated; each
// block goes when its step is written.
#include "Scan.h"


// ---- two-sided dark and white shading ----
bool CScan::DuplexDarkShading() { return false; }
bool CScan::DuplexWhiteShading(SHADING*) { return false; }

// ---- origin search ----
bool CScan::FindOrigin() { return false; }
bool CScan::AdfFindOrigin() { return false; }

// ---- stored-shading generation ----
int CScan::CisReflectionCalibration() { return -87; }
int CScan::CisPositiveCalibration() { return -87; }
int CScan::CisNegativeCalibration() { return -87; }
int CScan::CisTpaCalibration() { return -87; }
int CScan::CisAdfCalibration() { return -87; }
int CScan::CisSheetfedCalibration() { return -87; }
bool CScan::FlatbedShading(SHADING*) { return false; }
bool CScan::TaShading(SHADING*) { return false; }
bool CScan::AdfShading(SHADING*) { return false; }
bool CScan::AdfDuplexShading(SHADING*) { return false; }
