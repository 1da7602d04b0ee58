#include "ConsoleDebugging.h"

void LogToConsole(unsigned int, char*, ...) {}
