#include "Scan.h"
