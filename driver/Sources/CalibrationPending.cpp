// Calibration steps still to come in this tree. Each answers failure so that
// a caller never takes an unmeasured front end or shading as calibrated; each
// block goes when its step is written.
#include "Scan.h"
