// Driver-object services still to come in this tree; each answers failure.
#include "Api.h"
