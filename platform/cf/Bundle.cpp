// Bundles as resource folders, preferences as one property list per domain,
// and the per-user folders they live in.
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "CoreFoundation.h"

namespace cf {

namespace {

// Follows symbolic links, so a link to a folder counts as one. The empty path is no folder, which
// lets callers pass a lookup's empty result straight in.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A plain file name: no folder part, not "." or "..".
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A zero character would end the path early once it goes through c_str(), so the file opened
  // would not be the one named.
  for (char c : name)
    if (c == '/' || c == 0) return false;
  return true;
}

// A relative value counts as unset, so the callers go on to the home folder instead of depending
// on the working directory.
std::string EnvFolder(const char* var) {
  const char* v = std::getenv(var);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  // The strings in entry point into buf; the return below copies pw_dir into a string before buf
  // goes away.
  passwd entry{};
  passwd* pw = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &pw) == 0 && pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  return {};
}

std::string WithSlashTrimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string LibraryFolder() {
  // Looks up the loaded object that holds this very function, so the answer does not depend on the
  // working directory.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!::realpath(info.dli_fname, resolved)) return {};
  std::string path = resolved;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BuildTreePath(const char* relative) {
#ifdef DRAVEX_TREE_MARKER
  const std::string library = LibraryFolder();
  // The marker file beside the library is what tells a build tree from an installed copy.
  if (library.empty() || !IsFile(library + "/" DRAVEX_TREE_MARKER)) return {};
  char resolved[PATH_MAX];
  return ::realpath((library + "/" + relative).c_str(), resolved) ? std::string(resolved) : std::string();
#else
  (void)relative;
  return {};
#endif
}

std::shared_ptr<Bundle> Bundle::GetBundleWithIdentifier(const std::string& identifier) {
  if (identifier != kDriverBundleIdentifier) return nullptr;
  if (const char* env = std::getenv("DRAVEX_RESOURCES"); env && env[0])
    return std::make_shared<Bundle>(WithSlashTrimmed(env));
  // Run from the build tree, the resources are the build tree's; installed,
  // they are found from the library's own folder, wherever the tree was put,
  // else where the build configured them.
  const std::string library = LibraryFolder();
#ifdef DRAVEX_TREE_RESOURCES
  // BuildTreePath is empty outside a build tree; IsFolder then refuses it and the search goes on.
  if (std::string tree = BuildTreePath(DRAVEX_TREE_RESOURCES); IsFolder(tree)) return std::make_shared<Bundle>(tree);
#endif
#ifdef DRAVEX_RELATIVE_RESOURCES
  if (std::string installed = library + "/" + DRAVEX_RELATIVE_RESOURCES; !library.empty() && IsFolder(installed))
    return std::make_shared<Bundle>(installed);
#endif
#ifdef DRAVEX_INSTALL_RESOURCES
  // Not checked for existence: a bundle returned here may name a missing folder, and
  // CopyResourcePath then finds nothing in it.
  return std::make_shared<Bundle>(DRAVEX_INSTALL_RESOURCES);
#else
  return nullptr;
#endif
}

std::optional<std::string> Bundle::CopyResourcePath(const std::string& name, const std::string& type) const {
  std::string file = type.empty() ? name : name + "." + type;
  // Both are checked because joining can hide a bad name: an empty name with type "plist" gives
  // ".plist", which is plain by itself. A slash in the type shows only in the joined name.
  if (!IsPlainName(name) || !IsPlainName(file)) return std::nullopt;
  std::string path = folder_ + "/" + file;
  if (!IsFile(path)) return std::nullopt;
  return path;
}

std::string PreferencesFolder() {
  std::string dir = EnvFolder("XDG_CONFIG_HOME");
  if (!dir.empty()) return WithSlashTrimmed(dir);
  std::string home = HomeFolder();
  return home.empty() ? std::string() : WithSlashTrimmed(home) + "/.config";
}

std::string PreferencesPath(const std::string& domain) {
  std::string folder = PreferencesFolder();
  if (folder.empty() || !IsPlainName(domain)) return {};
  return folder + "/" + domain + ".plist";
}

Ref CopyPreferenceValue(const std::string& key, const std::string& domain) {
  std::string path = PreferencesPath(domain);
  if (path.empty() || !IsFile(path)) return nullptr;
  Ref root = CreatePropertyListFromFile(path);
  const Dictionary* dict = As<Dictionary>(root.get());
  if (!dict) return nullptr;
  // Walks the entries rather than calling GetValue, since the Ref found here keeps the value alive
  // after root is released on return.
  for (auto& [k, v] : dict->Entries())
    if (k == key) return v;
  return nullptr;
}

std::string UserDataFolder() {
  std::string dir = EnvFolder("XDG_DATA_HOME");
  if (!dir.empty()) return WithSlashTrimmed(dir);
  std::string home = HomeFolder();
  return home.empty() ? std::string() : WithSlashTrimmed(home) + "/.local/share";
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    // Stops at each slash and at the end: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4. Starting
    // at 1 skips the leading slash.
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for a plain file in the way, so the result is settled by
  // looking at the path itself.
  return IsFolder(path);
}

}  // namespace cf
