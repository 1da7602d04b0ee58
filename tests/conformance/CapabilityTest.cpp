#include "conformance/Client.h"
