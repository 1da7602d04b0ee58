// The call log: each operation that start-up, the device watch or a command
// calls records its name here when it runs, so that tests can see what ran
// and in which order. Written and read on the main thread. The names are the
// operations' own ("setPreview:", "read_Button_Format"). With the logging
// category "lumafolio.calls" enabled (QT_LOGGING_RULES), each call is also
// printed.
#pragma once

#include <string>
#include <vector>

namespace calllog {

void Record(const std::string& name);
const std::vector<std::string>& Entries();
void Clear();
// How many times name was recorded.
int Count(const std::string& name);

}  // namespace calllog
