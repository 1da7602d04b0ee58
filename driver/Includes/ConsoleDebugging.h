// The driver's console log, compiled empty; and the log lines the driver
// writes, on standard error: a client may write image data to standard output.
#pragma once

void LogToConsole(unsigned int level, char* format, ...);
// printf's form, on standard error.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
