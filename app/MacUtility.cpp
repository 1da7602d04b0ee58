// Folders and property lists of the application.
#include "MacUtility.h"

#include "AtomicFile.h"
#include "Utf8.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

std::string Product_Name;
std::string Vender_Name;
std::string User_Home;
std::string VendorString;
std::string ProductString;

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a name held by a dangling link counts as taken when KeepAside
// looks for a free one.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsReadableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder of the running program.
std::string ProgramFolder() {
  std::string buf(4096, '\0');
  // readlink adds no terminator; the resize below cuts the buffer to the bytes it returned.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  buf.resize(std::size_t(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

// The properties GetPrereference keeps for the process.
cf::Ref gPreferences;

// Makes one folder (and its parents) with the mode; true when it exists.
bool MakeFolder(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Starting at 1 skips a leading slash, and i == path.size() stands for the last part: for
  // "/a/b", i = 2 makes "/a" and i = 4 makes "/a/b". A part that exists is passed over even if it
  // is a file; the next mkdir or the closing IsFolder then fails.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return IsFolder(path);
}

// A step of GetTempSavePath: the folder, made with its parents when missing,
// with the messages of that step.
void TempFolderStep(const std::string& path, const char* missing, const char* failed) {
  if (IsFolder(path)) return;
  SystemLog("%s", missing);
  // A failure is only logged: GetTempSavePath goes on and returns the path, so its result does not
  // prove that the folder exists.
  if (!MakeFolder(path, 0700)) SystemLog("%s", failed);
}

}  // namespace

void SystemLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::string AppResourceFolder() {
  // The variable wins without a check that the folder exists; an empty value counts as unset.
  if (const char* env = std::getenv("LUMAFOLIO_RESOURCES"); env && env[0]) return WithoutTrailingSlash(env);
  const std::string program = ProgramFolder();
  if (std::string beside = program + "/Resources"; IsFolder(beside)) return beside;
#ifdef LUMAFOLIO_RELATIVE_RESOURCES
  // Without a known program folder the path would start at the root, hence the test for empty.
  if (std::string installed = program + "/" + LUMAFOLIO_RELATIVE_RESOURCES; !program.empty() && IsFolder(installed))
    return installed;
#endif
#ifdef LUMAFOLIO_INSTALL_RESOURCES
  if (IsFolder(LUMAFOLIO_INSTALL_RESOURCES)) return LUMAFOLIO_INSTALL_RESOURCES;
#endif
  return {};
}

std::optional<std::string> AppResourcePath(const std::string& name, const std::string& type) {
  std::string folder = AppResourceFolder();
  if (folder.empty()) return std::nullopt;
  return cf::Bundle(folder).CopyResourcePath(name, type);
}

cf::Ref LoadFromXMLFile(const std::string& path) { return cf::CreatePropertyListFromFile(path); }

cf::Ref XMLLoad(const std::string& name, const std::string& type) {
  auto path = AppResourcePath(name, type);
  if (!path) return nullptr;
  return LoadFromXMLFile(*path);
}

// Reads Info.plist anew at every call; nothing is cached here.
std::string InfoValue(const std::string& key) {
  cf::Ref info = XMLLoad("Info", "plist");
  const auto* dict = cf::As<cf::Dictionary>(info.get());
  const auto* s = dict ? cf::As<cf::String>(dict->GetValue(key)) : nullptr;
  return s ? s->Text() : std::string();
}

std::string LocalizedString(const char* key, const char* table) {
  // The table is read once: it does not change while the program runs.
  static std::mutex lock;
  static std::string loadedTable;
  static cf::Ref strings;
  std::lock_guard<std::mutex> hold(lock);
  // One table is held at a time, and another name replaces it. A table that failed to load leaves
  // strings null, so it is tried again at the next call.
  if (loadedTable != table || !strings) {
    strings = XMLLoad(table, "strings");
    loadedTable = table;
  }
  const auto* dict = cf::As<cf::Dictionary>(strings.get());
  const auto* s = dict ? cf::As<cf::String>(dict->GetValue(key)) : nullptr;
  // The text is copied into the result while the lock is held, as another call may replace the
  // dictionary s points into.
  return s ? s->Text() : std::string(key);
}

std::string HomeFolder() {
  // A relative HOME is passed over in favour of the user database.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return WithoutTrailingSlash(h);
  passwd entry{};
  passwd* pw = nullptr;
  char buf[4096];
  // Success with a null pw means there is no entry. pw_dir points into buf, so it must be copied
  // out before returning.
  if (::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &pw) == 0 && pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return WithoutTrailingSlash(pw->pw_dir);
  return {};
}

std::string ApplicationSupportFolder() { return cf::UserDataFolder(); }

std::string GetTempSavePath(const std::string& name, int) {
  // Each call reads the names again and overwrites the globals. With CFBundleName A and
  // CFBundleShortVersionString B the folder is B/A/Temp under the support folder, and each level
  // is made before the next.
  Product_Name = InfoValue("CFBundleName");
  SystemLog("Product_Name:%s", Product_Name.c_str());
  Vender_Name = InfoValue("CFBundleShortVersionString");
  SystemLog("Vender_Name:%s", Vender_Name.c_str());
  User_Home = HomeFolder();
  SystemLog("User_Home:%s", User_Home.c_str());

  const std::string vendor = ApplicationSupportFolder() + "/" + Vender_Name;
  SystemLog("CreateVenderString:%s", vendor.c_str());
  TempFolderStep(vendor, "Error:  CreateVender folder  is not exist !", "Error: Create CreateVender folder failed");
  const std::string product = vendor + "/" + Product_Name;
  SystemLog("CreateProductFolder: %s", product.c_str());
  TempFolderStep(product, "Error:  CreateProductFolder  is not exist !",
                 "Error: Create CreateProductFolder folder failed");
  const std::string temp = product + "/Temp";
  TempFolderStep(temp, "Error:  CreateTempFolder  is not exist !", "Error: Create CreateTempFolder folder failed");

  std::string result = name.empty() ? temp : temp + "/" + name;
  SystemLog("GetTempSavePath-TempFolderPath: %s", result.c_str());
  return result;
}

void CreateDirectory(const std::string& path, unsigned mode) {
  std::string copy = path;
  // The added slash lets the loop treat the last part like the others: "a/b" becomes "a/b/", and
  // the prefixes "a" and "a/b" are handled in turn.
  if (copy.empty() || copy.back() != '/') copy += '/';
  for (std::size_t i = 1; i < copy.size(); ++i) {
    if (copy[i] != '/') continue;
    const std::string prefix = copy.substr(0, i);
    if (::access(prefix.c_str(), F_OK) == 0) continue;
    if (::mkdir(prefix.c_str(), mode_t(mode)) != 0) {
      std::fprintf(stderr, "mkdir error: %s: %s\n", prefix.c_str(), std::strerror(errno));
      return;
    }
  }
}

void ResetPrereference() {
  gPreferences.reset();
  VendorString.clear();
  ProductString.clear();
}

void GetPrereference() {
  // A failed load leaves gPreferences null, so the next call tries again. Without a ScannerID
  // dictionary, or for a name missing from it, the strings keep their earlier values.
  if (!gPreferences) gPreferences = XMLLoad("properties", "plist");
  const auto* root = cf::As<cf::Dictionary>(gPreferences.get());
  const auto* id = root ? cf::As<cf::Dictionary>(root->GetValue("ScannerID")) : nullptr;
  if (!id) return;
  if (const auto* v = cf::As<cf::String>(id->GetValue("VendroString"))) {
    VendorString = std::string(CutUtf8(v->Text(), kScannerIDBytes));
    std::printf(" VENDORSTRING = %s\n", VendorString.c_str());
  }
  if (const auto* p = cf::As<cf::String>(id->GetValue("ProductString"))) {
    ProductString = std::string(CutUtf8(p->Text(), kScannerIDBytes));
    std::printf(" VENDORSTRING = %s\n", ProductString.c_str());
  }
}

bool CheckDirExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Makes a single level, so the parent must exist already.
    int r = ::mkdir(path.c_str(), 0700);
    if (r == 0) {
      std::fprintf(stderr, "Create Folder Succeed = %d\n", r);
      return true;
    }
    std::fprintf(stderr, "Create Folder Fail = %d\n", r);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  // Opening is only a probe for the message; a folder that cannot be opened still counts as
  // existing.
  if (DIR* d = ::opendir(path.c_str()))
    ::closedir(d);
  else
    std::fprintf(stderr, "Couldn't open directory\n");
  std::fprintf(stderr, "Directory is already exist\n");
  return true;
}

std::string& getSupportPath(std::string& buffer, int kind) {
  // The names are refreshed first, as the path is built from them.
  GetPrereference();
  const std::string product = ApplicationSupportFolder() + "/" + VendorString + "/" + ProductString + "/";
  switch (kind) {
    case 1:
    case 4:
      buffer = product + "Utility/";
      break;
    case 2:
      buffer = product + "Shading/";
      break;
    case 3:
      buffer = product + "Temp/";
      break;
    case 0:
      // CheckDirExist makes one level at a time, so the product folder must come before its
      // subfolders. The results are not looked at: buffer is set even when a folder could not be
      // made.
      CheckDirExist(product);
      CheckDirExist(product + "Utility/");
      CheckDirExist(product + "Temp/");
      CheckDirExist(product + "Shading/");
      buffer = product + "Utility/";
      std::fprintf(stderr, "Using Default supportPath: %s\n", buffer.c_str());
      break;
    default:
      break;
  }
  return buffer;
}

bool MakePrivateFolder(const std::string& path) { return MakeFolder(path, 0700); }

std::string KeepAside(const std::string& path) {
  for (int n = 1; n < 1000; ++n) {
    std::string aside = path + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
    // Names in use are skipped, so files kept earlier are not overwritten. A failed rename ends
    // the search at once and leaves errno for the caller's message.
    if (Exists(aside)) continue;
    return ::rename(path.c_str(), aside.c_str()) == 0 ? aside : std::string();
  }
  return {};
}

bool InstallDefaultFile(const std::string& source, const std::string& dest, std::string* keptAside,
                        std::string* error) {
  if (IsReadableFile(dest)) return true;
  if (Exists(dest)) {
    std::string aside = KeepAside(dest);
    if (aside.empty()) {
      if (error) *error = dest + ": cannot be read and cannot be moved aside: " + std::strerror(errno);
      return false;
    }
    // Set before the copy is tried: when source cannot be read the call fails, but the old file
    // has already moved and the caller still learns its new name.
    if (keptAside) *keptAside = aside;
  }
  std::vector<uint8_t> bytes;
  if (!cf::ReadFileBytes(source, bytes, cf::kMaxPropertyListFile, error)) return false;
  return cf::WriteFileAtomically(dest, bytes.data(), bytes.size(), error, 0600);
}
