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
