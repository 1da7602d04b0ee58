// The support folder: the preference's absolute folder, else Dravex in the
// user's data folder, made when missing.
#include "MacUtility.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CoreFoundation.h"

namespace {

// Without the preference the folder is the user's own data folder. With no
// home folder at all, or a folder that cannot be made, there is none: the
// result is empty and standard error says why.
std::string DefaultSupportFolder() {
  std::string data = cf::UserDataFolder();
  if (data.empty()) {
    std::fprintf(stderr, "dravex: no support folder: neither XDG_DATA_HOME nor a home folder is set\n");
    return {};
  }
  std::string folder = data + "/Dravex";
  if (!cf::MakeFolders(folder)) {
    std::fprintf(stderr, "dravex: the support folder %s cannot be created: %s\n", folder.c_str(), std::strerror(errno));
    return {};
  }
  return folder + "/";
}

}  // namespace

char* getSupportPath(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  buffer[0] = 0;
  std::string text;
  cf::Ref pref = cf::CopyPreferenceValue(kSupportPathKey, kSupportPathDomain);
  // A preference that names no absolute folder counts as missing: a relative
  // one would depend on the caller's working folder.
  const cf::String* s = cf::As<cf::String>(pref.get());
  if (s && !s->Text().empty() && s->Text()[0] == '/')
    text = s->Text();
  else
    text = DefaultSupportFolder();
  if (text.empty()) return buffer;
  if (text.back() != '/') text += '/';
  // A folder that does not fit is not cut to another folder's name.
  if (text.size() + 1 > std::size_t(size)) return buffer;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}
