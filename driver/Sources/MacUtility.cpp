#include "MacUtility.h"

#include <cstring>
#include <string>

#include "CoreFoundation.h"

namespace {

// Without the preference the folder is the user's own data folder; the root
// folder is left only when there is no home folder at all.
std::string DefaultSupportFolder() {
  std::string data = cf::UserDataFolder();
  if (data.empty()) return "/";
  std::string folder = data + "/Dravex/";
  cf::MakeFolders(folder.substr(0, folder.size() - 1));
  return folder;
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
  if (text.empty() || text.back() != '/') text += '/';
  // A folder that does not fit is not cut to another folder's name.
  if (text.size() + 1 > std::size_t(size)) return buffer;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}
