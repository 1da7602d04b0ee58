// The driver's log: the console log compiled empty, and LogPrint to standard
// error.
#include "ConsoleDebugging.h"

#include <cstdarg>
#include <cstdio>

void LogToConsole(unsigned int, char*, ...) {}

void LogPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
