// The application's folders and property lists: its bundle of resources, the
// support, settings and temporary folders under the XDG data folder, folder
// creation, and the strings table. No Qt here.
//
// The application's bundle is a folder of resources: LUMAFOLIO_RESOURCES when
// set, else the folder "Resources" beside the running program (the build
// tree), else the installed data folder (found from the program's folder
// first, then at the install prefix).
#pragma once

#include <optional>
#include <string>

#include "CoreFoundation.h"
#include "Localized.h"

// The bundle identifier of the application.
inline constexpr const char* kAppBundleIdentifier = "com.Veltran.Vurudadevaz";

// Folder names, as the last of GetTempSavePath and GetResourcePath set them.
extern std::string Product_Name;
extern std::string Vender_Name;
extern std::string User_Home;
// The "ScannerID" names of the bundle's properties: at most 23 bytes of UTF-8
// each, cut at a character boundary.
extern std::string VendorString;
extern std::string ProductString;
inline constexpr std::size_t kScannerIDBytes = 23;

// The bundle's resource folder; empty when none is found.
std::string AppResourceFolder();
// The path of the resource name.type in the bundle; nothing when it is missing.
std::optional<std::string> AppResourcePath(const std::string& name, const std::string& type);
// The property list in the bundle's resource name.type; null when the
// resource is missing or is not a property list.
cf::Ref XMLLoad(const std::string& name, const std::string& type);
// The property list in a file; null when it cannot be read or parsed.
cf::Ref LoadFromXMLFile(const std::string& path);
// A string of the bundle's Info dictionary ("Info.plist"); empty when missing.
std::string InfoValue(const std::string& key);
// LocalizedString (Localized.h) reads the bundle's strings tables: XML
// property lists "<table>.strings" of the English texts and their
// translations.

// The user's home folder: $HOME, else the user database's entry.
std::string HomeFolder();
// The Application Support folder: $XDG_DATA_HOME, else ~/.local/share.
std::string ApplicationSupportFolder();

// The path of name in the temporary folder (support folder / Vender_Name /
// Product_Name / "Temp", from the Info dictionary), made when missing; the
// folder itself, without a trailing "/", for an empty name. The number has
// no effect.
std::string GetTempSavePath(const std::string& name = {}, int length = 255);
// Makes the folder and every missing parent; stops at the first failure with
// "mkdir error" and the reason on standard error. Mode 0777 less the umask,
// or the mode given.
void CreateDirectory(const std::string& path, unsigned mode = 0777);

// The settings (kind 1 and 4: Utility), shading (2) and temporary (3) folder
// of the "ScannerID" names, each ending in "/"; kind 0 is the Utility folder
// after CheckDirExist on the product folder and its three subfolders. Another
// kind leaves buffer as it was. Returns buffer.
std::string& getSupportPath(std::string& buffer, int kind);
// Loads the bundle's properties once for the process and copies its
// "ScannerID" names into VendorString and ProductString.
void GetPrereference();
// True when a folder exists at path or was made there (mode 0700); false when
// something else stands there or the folder cannot be made.
bool CheckDirExist(const std::string& path);

// Makes a private folder (mode 0700) and its missing parents; true when a
// folder stands at path afterwards.
bool MakePrivateFolder(const std::string& path);
// Moves what stands at path aside, to path + ".unreadable" (or
// ".unreadable-2", ...); the new name, or empty when it could not be moved.
std::string KeepAside(const std::string& path);
// Copies the file source to dest unless dest is a readable regular file. A
// dest that exists but cannot be read is first kept aside (its new name in
// *keptAside), never overwritten. The copy is written whole or not at all
// (mode 0600). False, with the reason in *error, when it fails.
bool InstallDefaultFile(const std::string& source, const std::string& dest, std::string* keptAside,
                        std::string* error = nullptr);

// A line of the application's log (standard error), printf-style.
void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: forgets the properties GetPrereference loaded, and the names.
void ResetPrereference();
