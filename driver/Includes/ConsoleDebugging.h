// The driver's console log, compiled empty.
#pragma once

void LogToConsole(unsigned int level, char* format, ...);
