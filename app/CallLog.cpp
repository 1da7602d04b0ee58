/*
 * Keeps the recorded names in call order, repeats included, in one unlocked list that every
 * function here shares.
 */
#include "CallLog.h"

#include <QLoggingCategory>
#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcCalls, "lumafolio.calls", QtWarningMsg)

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

}  // namespace

namespace calllog {

void Record(const std::string& name) {
  Log().push_back(name);
  qCDebug(lcCalls, "%s", name.c_str());
}

// This refers to the live list: a later Record or Clear changes it.
const std::vector<std::string>& Entries() { return Log(); }

void Clear() { Log().clear(); }

int Count(const std::string& name) { return int(std::count(Log().begin(), Log().end(), name)); }

}  // namespace calllog
