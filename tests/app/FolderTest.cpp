// The application's folders: the support root and its default files, the
// temporary folder, the settings folder, folder creation, and the names the
// bundle's properties give them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/AppFixture.h"

namespace fs = std::filesystem;

namespace {

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FolderTest : public AppPartsTest {
 protected:
  std::string Utility() const { return SupportFolder() + "/Utility"; }
};

TEST_F(FolderTest, TheSupportRootHoldsTheFactorySettingsInPrivateFolders) {
  ASSERT_TRUE(app->c().GetResourcePath());
  for (const char* sub : {"", "/Utility", "/Shading", "/Temp"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(fs::is_directory(SupportFolder() + sub));
    EXPECT_EQ(Mode(SupportFolder() + sub), 0700u);
  }
  EXPECT_EQ(Mode(ApplicationSupportFolder() + "/Veltran"), 0700u);
  EXPECT_EQ(ReadWhole(Utility() + "/Reg_Setting.plist"), ReadWhole(std::string(LUMAFOLIO_BUILD_RESOURCES) +
                                                             "/Reg_Setting.plist"));
  EXPECT_EQ(Product_Name, "Lumafolio9100");
  // The settings are read where they were installed.
  EXPECT_EQ(SettingsFile(), Utility() + "/Reg_Setting.plist");
}

TEST_F(FolderTest, AReadableSettingsFileSurvivesAStartAndADeletedOneIsInstalledAgain) {
  ASSERT_TRUE(app->c().GetResourcePath());
  const std::string file = Utility() + "/Reg_Setting.plist";
  std::ofstream(file) << "<plist><dict><key>Mine</key><true/></dict></plist>";
  ASSERT_TRUE(app->c().GetResourcePath());
  EXPECT_EQ(ReadWhole(file), "<plist><dict><key>Mine</key><true/></dict></plist>");
  EXPECT_TRUE(app->c().sKeptAside.empty());

  fs::remove(file);
  ASSERT_TRUE(app->c().GetResourcePath());
  EXPECT_EQ(ReadWhole(file), ReadWhole(std::string(LUMAFOLIO_BUILD_RESOURCES) + "/Reg_Setting.plist"));
}

// Something that is no readable file stands where the settings go: it is
// moved aside, never overwritten, and the factory file takes its place.
TEST_F(FolderTest, WhatStandsInPlaceOfTheSettingsFileIsKeptAside) {
  const std::string file = Utility() + "/Reg_Setting.plist";
  fs::create_directories(file);
  std::ofstream(file + "/inside") << "kept";
  ASSERT_TRUE(app->c().GetResourcePath());
  ASSERT_EQ(app->c().sKeptAside.size(), 1u);
  EXPECT_EQ(app->c().sKeptAside[0], file + ".unreadable");
  EXPECT_EQ(ReadWhole(file + ".unreadable/inside"), "kept");
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A file where a support folder goes: start-up names it in an alert and
// ends with a failure, before it registers with the scanner.
TEST_F(FolderTest, AFileInPlaceOfAFolderEndsStartUpWithAnAlert) {
  for (const std::string& folder : {SupportFolder() + "/Temp", SupportFolder() + "/Utility"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(ApplicationSupportFolder());
    fs::create_directories(SupportFolder());
    std::ofstream(folder) << "not a folder";
    app = std::make_unique<AppUnderTest>();
    EXPECT_EQ(app->Start(), 1);
    ASSERT_EQ(app->services().alerts.size(), 1u);
    EXPECT_EQ(app->services().alerts[0].title, "FolioPageScanner");
    EXPECT_TRUE(app->services().alerts[0].message.contains(QString::fromStdString(folder)));
    EXPECT_FALSE(app->c().bRegistered);
    EXPECT_EQ(calllog::Count("set_Button_Format:"), 0);
  }
}

TEST_F(FolderTest, TheDefaultOutputFolderIsInDocuments) {
  fs::create_directories(env->Path("Documents"));
  const std::string documents = env->Path("Documents") + "/Lumafolio9100";
  std::ofstream(documents) << "not a folder";
  EXPECT_EQ(app->Start(), 1);
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_TRUE(app->services().alerts[0].message.contains(QString::fromStdString(documents)));
  EXPECT_EQ(defaultSaving, documents);
}

// The documents folder the desktop names (user-dirs.dirs), made when missing.
TEST_F(FolderTest, TheDefaultOutputFolderFollowsTheDesktopsDocumentsFolder) {
  std::ofstream(env->Path("config/user-dirs.dirs")) << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  app->Start();  // ends at the missing scanner, after the folder is made
  EXPECT_EQ(defaultSaving, env->Path("Papers/Lumafolio9100"));
  EXPECT_TRUE(fs::is_directory(defaultSaving));
}

TEST_F(FolderTest, TheTemporaryFolder) {
  const std::string temp = SupportFolder() + "/Temp";
  EXPECT_EQ(GetTempSavePath("tempPreview.bmp"), temp + "/tempPreview.bmp");
  EXPECT_EQ(GetTempSavePath(), temp);
  EXPECT_EQ(Mode(temp), 0700u);
  EXPECT_EQ(Vender_Name, "Veltran");
  EXPECT_EQ(User_Home, env->Root());
}

TEST_F(FolderTest, TheSupportPathOfEachKind) {
  const std::string product = SupportFolder() + "/";
  struct Kind {
    int kind;
    std::string path;
  };
  for (const Kind& k : {Kind{1, product + "Utility/"}, Kind{4, product + "Utility/"}, Kind{2, product + "Shading/"},
                        Kind{3, product + "Temp/"}, Kind{5, "as it was"}, Kind{-1, "as it was"}}) {
    SCOPED_TRACE(k.kind);
    std::string buffer = "as it was";
    EXPECT_EQ(getSupportPath(buffer, k.kind), k.path);
    EXPECT_FALSE(fs::exists(SupportFolder()));
  }
  // Kind 0 makes the product folder (in a vendor folder that exists) and
  // its three folders first.
  fs::create_directories(ApplicationSupportFolder() + "/Veltran");
  std::string buffer;
  testing::internal::CaptureStderr();
  EXPECT_EQ(getSupportPath(buffer, 0), product + "Utility/");
  EXPECT_TRUE(testing::internal::GetCapturedStderr().find("Using Default supportPath: " + product + "Utility/") !=
              std::string::npos);
  for (const char* sub : {"Utility", "Temp", "Shading"}) EXPECT_TRUE(fs::is_directory(product + sub));
}

TEST_F(FolderTest, CheckDirExist) {
  const std::string file = env->Path("a-file");
  std::ofstream(file) << "x";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckDirExist(file));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::string made = env->Path("made");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckDirExist(made));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Create Folder Succeed = 0\n");
  EXPECT_EQ(Mode(made), 0700u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckDirExist(made));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Directory is already exist\n");
}

TEST_F(FolderTest, CreateDirectoryStopsAtTheFirstFailure) {
  const std::string deep = env->Path("one/two/three");
  testing::internal::CaptureStderr();
  CreateDirectory(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  CreateDirectory(deep);  // all there: nothing made, nothing said
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::ofstream(env->Path("blocked")) << "x";
  testing::internal::CaptureStderr();
  CreateDirectory(env->Path("blocked/inner/deeper"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("mkdir error", 0), 0u) << said;
  EXPECT_NE(said.find("blocked/inner"), std::string::npos);
  EXPECT_EQ(said.find("deeper"), std::string::npos);
}

// The ScannerID names are kept to 23 bytes, cut before a character that
// would not fit whole.
TEST_F(FolderTest, TheScannerIDNamesAreCutAtACharacterBoundary) {
  const std::string resources = env->Path("resources");
  fs::copy(LUMAFOLIO_BUILD_RESOURCES, resources);
  std::string properties = ReadWhole(resources + "/properties.plist");
  const std::string from = "<key>ProductString</key>\n\t\t<string>Lumafolio9100</string>";
  ASSERT_NE(properties.find(from), std::string::npos);
  // 22 bytes, then a two-byte character that ends at byte 24.
  properties.replace(properties.find(from), from.size(),
                     "<key>ProductString</key><string>Lumafolio9100-abcdefgh\xC3\xA9</string>");
  std::ofstream(resources + "/properties.plist") << properties;
  ScopedEnv use;
  use.Set("LUMAFOLIO_RESOURCES", resources);
  ResetPrereference();
  testing::internal::CaptureStdout();
  GetPrereference();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " VENDORSTRING = Veltran\n VENDORSTRING = Lumafolio9100-abcdefgh\n");
  EXPECT_EQ(ProductString, "Lumafolio9100-abcdefgh");
  ResetPrereference();
}

}  // namespace
