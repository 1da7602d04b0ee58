// The settings file: its keys and their types as an independent reader
// (plistutil) finds them, the user entry made from the factory entry, the
// savers, the fillers of the dialogs, the lenient readers, and what happens
// when the file cannot be written or read.
#include <signal.h>
#include <sys/resource.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "Settings.h"
#include "Widgets.h"
#include "app/AppFixture.h"

namespace fs = std::filesystem;

namespace {

// The keys whose values differ between two readings, and those only one has.
std::set<std::string> Changed(const FlatPlist& before, const FlatPlist& after) {
  // Two passes are needed: the first finds keys that are new or altered in the later reading, the
  // second those that vanished from it. Going through only one of the maps would miss either
  // additions or removals.
  std::set<std::string> out;
  for (auto& [k, v] : after)
    if (!before.count(k) || !(before.at(k) == v)) out.insert(k);
  for (auto& [k, v] : before)
    if (!after.count(k)) out.insert(k);
  return out;
}

// Each test works on a settings file reached through SettingsFile(). The usual pattern is to edit
// or save through the controller, then read the file again with Read() and compare, so the code
// under test does not vouch for its own output.
class SettingsTest : public AppPartsTest {
 protected:
  void SetUp() override {
    AppPartsTest::SetUp();
    // The tests depend on the resource path being found, and a fatal failure in SetUp keeps the
    // test body from running at all.
    ASSERT_TRUE(c().GetResourcePath());
  }

  // Every target's user entry, made from its factory entry.
  void MakeUserEntries() {
    // A branch keeps its factory values under "default" and the user's under "0". The form,
    // quality and mode savers write into "0" only, so tests that expect their keys in the file
    // call this first.
    EditSettings([&](cf::Dictionary& root) {
      for (const char* word : kTargetWords) c().createChildPrefsButtonFormat(settings::Child(&root, word), 0);
    });
  }
  // Each call reads the file afresh into a map from slash-joined paths such as "Scan/0/ADF/Pad" to
  // type and text. Two results are therefore independent snapshots that can be compared before and
  // after a save.
  FlatPlist Read() { return ReadPlistIndependently(SettingsFile()); }
};

// The expected list is built from the keys common to every target, then those of single targets,
// and is checked against the file as it stands before any edit.
TEST_F(SettingsTest, TheFactoryFileHoldsEveryKeyWithItsType) {
  const FlatPlist f = Read();
  // An empty map means the file could not be read as expected; stopping here gives one clear
  // failure instead of one about the first key.
  ASSERT_FALSE(f.empty());
  struct Key {
    std::string path;
    std::string type;
  };
  // These are the keys outside the target branches. Array entries and dictionary children look
  // alike in the flattened path, so "Language/Command/0" is simply the first command name.
  std::vector<Key> keys = {{"ScanUtility", "integer"},
                           {"PreviewMode", "integer"},
                           {"DefineGamma", "real"},
                           {"OCRProgram", "string"},
                           {"Language/UI Capture/0", "string"},
                           {"Language/Command/0", "string"},
                           {"Standby Mode/minutes", "integer"},
                           {"Standby Mode/StandbyMode", "integer"},
                           {"Standby Mode/default", "integer"},
                           {"Initial Scanning Position Alignment/up", "integer"},
                           {"Initial Scanning Position Alignment/life", "integer"}};
  // The target number serves twice: as the key under "Utility" and as the index into kTargetWords
  // that gives the branch name. The two orders have to stay in step.
  for (int t = 0; t < kTargets; ++t) {
    const std::string word = kTargetWords[t];
    keys.push_back({"Utility/" + std::to_string(t), "string"});
    const std::string adf = word + "/default/ADF/";
    for (const char* k : {"Description", "Folder", "FileName"}) keys.push_back({adf + k, "string"});
    for (const char* k : {"Rotation", "Pad"}) keys.push_back({adf + k, "integer"});
    // A property list has no boolean type with a separate value: the element is either true or
    // false. The type check here therefore also fixes the factory value, and both options start
    // switched off.
    for (const char* k : {"AutoCrop", "AutoDeskew"}) keys.push_back({adf + k, "false"});
    const std::string m = adf + "ModeSetting/";
    for (const char* k : {"ColorResoution", "ColorDescreen", "ColorSaturation", "ColorBrightness", "ColorConstrast"})
      keys.push_back({m + "Color/" + k, "integer"});
    keys.push_back({m + "Color/ColorGamma", "real"});
    for (const char* k : {"GrayResoution", "GrayDescreen", "GrayBrightness", "GrayConstrast"})
      keys.push_back({m + "Gray/" + k, "integer"});
    keys.push_back({m + "Gray/GrayGamma", "real"});
    for (const char* k : {"TextResoution", "TextBrightness"}) keys.push_back({m + "Text/" + k, "integer"});
  }
  for (const char* k : {"PDFApplication", "FileFormat", "FileOption", "PropertiesPDF"})
    keys.push_back({std::string("PDF/default/ADF/") + k, "integer"});
  for (const char* k : {"PrinterList", "NumberOfCopies"}) keys.push_back({std::string("Copy/default/ADF/") + k, "integer"});
  // The chosen printer by its name: empty, the printer at PrinterList.
  keys.push_back({"Copy/default/ADF/PrinterName", "string"});
  // As with AutoCrop, the type is the value: FitToPage and CenterOnPage start switched on.
  keys.push_back({"Copy/default/ADF/FitToPage", "true"});
  keys.push_back({"Copy/default/ADF/CenterOnPage", "true"});
  keys.push_back({"Copy/default/ADF/FitToPageSize", "real"});
  for (const char* word : {"EMail", "File", "Scan", "OCR"})
    for (const char* k : {"FileFormat", "FileOption", "PropertiesJPEG", "PropertiesTIFF"})
      keys.push_back({std::string(word) + "/default/ADF/" + k, "integer"});
  for (const char* word : {"Scan", "OCR"}) {
    keys.push_back({std::string(word) + "/default/ADF/ScanApplication", "integer"});
    keys.push_back({std::string(word) + "/default/ADF/Applications/0/Application", "string"});
    keys.push_back({std::string(word) + "/default/ADF/Applications/0/ApplicationName", "string"});
  }
  keys.push_back({"OCR/default/ADF/Language", "integer"});
  for (const Key& k : keys) {
    SCOPED_TRACE(k.path);
    // The presence check has to be fatal, because at() on the next line throws for a key that is
    // not there.
    ASSERT_TRUE(f.count(k.path));
    EXPECT_EQ(f.at(k.path).type, k.type);
  }
  // Only factory entries: the user entries are made on first load.
  for (const char* word : kTargetWords) EXPECT_FALSE(f.count(std::string(word) + "/0/ADF/Pad"));
  EXPECT_EQ(f.at("Utility/5").text, "OCR");
}

// A user entry is a copy of the factory entry; the other branches keep
// theirs only.
TEST_F(SettingsTest, TheUserEntryIsACopyOfTheFactoryEntry) {
  // Only the Scan branch gets a user entry, so the other five can show that the call leaves them
  // alone.
  EditSettings([&](cf::Dictionary& root) { c().createChildPrefsButtonFormat(settings::Child(&root, "Scan"), 0); });
  const FlatPlist f = Read();
  int copied = 0;
  for (auto& [key, value] : f) {
    // rfind with start position 0 can match only at the beginning of the string, which makes it a
    // test for the prefix.
    if (key.rfind("Scan/default/", 0) != 0) continue;
    // The prefix "Scan/default/" is 13 characters long, so "Scan/default/ADF/Pad" becomes
    // "Scan/0/ADF/Pad".
    const std::string user = "Scan/0/" + key.substr(13);
    SCOPED_TRACE(user);
    ASSERT_TRUE(f.count(user));
    EXPECT_EQ(f.at(user), value);
    ++copied;
  }
  // Without this bound the test would pass if no key matched the prefix and the loop compared
  // nothing.
  EXPECT_GT(copied, 20);
  // The search text includes "ADF" because "/0/" alone also occurs in factory lists such as
  // "Applications/0/Application", which are no user entries.
  for (auto& [key, value] : f) EXPECT_TRUE(key.find("/0/ADF") == std::string::npos || key.rfind("Scan/", 0) == 0);

  // The copy shares nothing with its source.
  cf::Ref tree = c().LoadSettings();
  auto* branch = settings::Child(cf::As<cf::Dictionary>(tree.get()), "Scan");
  // The file comparison above cannot tell a deep copy from shared nodes, since both are written
  // out alike. Changing Pad to 9 in the loaded tree can: with shared nodes the factory entry would
  // show 9 too, instead of its 4.
  settings::SetInt(settings::Child(settings::Child(branch, "0"), "ADF"), "Pad", 9);
  EXPECT_EQ(settings::Int(settings::Child(settings::Child(branch, "default"), "ADF"), "Pad"), 4);
}

// The locator picks the branch by the member iScanUtility, goes to its user entry "0" and returns
// the "ADF" dictionary in the caller's tree. It gives null when that entry is absent and does not
// fall back to the factory entry.
TEST_F(SettingsTest, TheLocatorFindsTheCurrentTargetsUserEntryOnly) {
  cf::Ref tree = c().LoadSettings();
  auto* root = cf::As<cf::Dictionary>(tree.get());
  c().iScanUtility = kTargetFile;
  EXPECT_EQ(c().getChildPrefsScannerType(0, root), nullptr);  // no user entry yet
  c().createChildPrefsButtonFormat(settings::Child(root, "File"), 0);
  cf::Dictionary* adf = c().getChildPrefsScannerType(7, root);  // the type is not used
  ASSERT_NE(adf, nullptr);
  EXPECT_EQ(settings::Text(adf, "Description"), "Scan to File");
  // 6 is no target, as OCR has the last number, 5. The File entry made above is still in the tree,
  // so a null here comes from the target number alone.
  c().iScanUtility = 6;
  EXPECT_EQ(c().getChildPrefsScannerType(0, root), nullptr);
}

// Each target's saver writes the common keys and its own, each with its
// type; the keys of other targets stay out.
TEST_F(SettingsTest, TheFormSaverWritesEachKeyWithItsType) {
  MakeUserEntries();
  // A second application, so that entry 1 can be the chosen one.
  EditSettings([&](cf::Dictionary& root) {
    for (const char* word : {"Scan", "OCR"}) {
      auto* applications = settings::Child(settings::Child(settings::Child(settings::Child(&root, word), "0"), "ADF"),
                                           "Applications");
      auto entry = std::make_shared<cf::Dictionary>();
      settings::SetText(entry.get(), "Application", "/usr/bin/a");
      settings::SetText(entry.get(), "ApplicationName", "A");
      // Applications are held in a dictionary keyed by their number as text. The factory entry has
      // "0", so "1" continues the sequence without a gap.
      applications->SetValue("1", entry);
    }
  });
  Controller& k = c();
  // The last two bytes are a u with diaeresis in UTF-8; they check that text outside ASCII reaches
  // the file unchanged.
  k.sDescription = "Pages of my book, \xC3\xBC";
  k.iRotation = 3;
  k.sFolder = "/srv/scans";
  k.sFileName = "Page";
  k.iPad = 5;
  k.bAutoCrop = true;
  k.bAutoDeskew = false;
  k.iPDFApplication = 1;
  k.iFileFormat = 5;
  k.iFileOption = 1;
  k.iPrinterList = 2;
  k.bFitToPage = false;
  k.fFitToPageSize = 0.75f;
  k.bCenterOnPage = true;
  k.iNumberOfCopies = 3;
  k.iScanApplication = 1;
  k.iPreviewMode = 1;
  // The keys each target stores beyond the seven common ones. Copy is the only one without a file
  // format and option, and only Scan and OCR store the chosen application.
  const std::map<int, std::vector<std::string>> own = {
      {kTargetPDF, {"PDFApplication", "FileFormat", "FileOption"}},
      {kTargetCopy, {"PrinterList", "PrinterName", "FitToPage", "FitToPageSize", "CenterOnPage", "NumberOfCopies"}},
      {kTargetEMail, {"FileFormat", "FileOption"}},
      {kTargetFile, {"FileFormat", "FileOption"}},
      {kTargetScan, {"FileFormat", "FileOption", "ScanApplication"}},
      {kTargetOCR, {"FileFormat", "FileOption", "ScanApplication"}}};
  // FitToPageSize is left out on purpose: it is a real number whose text may vary in its last
  // digits, so the loop compares it with a tolerance.
  const std::map<std::string, PlistValue> expected = {
      {"Description", {"string", "Pages of my book, \xC3\xBC"}},
      {"Rotation", {"integer", "3"}},
      {"Folder", {"string", "/srv/scans"}},
      {"FileName", {"string", "Page"}},
      {"Pad", {"integer", "5"}},
      {"AutoCrop", {"true", ""}},
      {"AutoDeskew", {"false", ""}},
      {"PDFApplication", {"integer", "1"}},
      {"FileFormat", {"integer", "5"}},
      {"FileOption", {"integer", "1"}},
      {"PrinterList", {"integer", "2"}},
      {"PrinterName", {"string", ""}},  // no printer list: no name
      {"FitToPage", {"false", ""}},
      {"CenterOnPage", {"true", ""}},
      {"NumberOfCopies", {"integer", "3"}},
      {"ScanApplication", {"integer", "1"}}};
  for (int t = 0; t < kTargets; ++t) {
    SCOPED_TRACE(kTargetWords[t]);
    // The snapshot is taken anew for each target. Otherwise the keys saved for earlier targets
    // would count as changes made by this one.
    const FlatPlist before = Read();
    k.iScanUtility = t;
    k.save_Button_Format();
    const FlatPlist after = Read();
    const std::string adf = std::string(kTargetWords[t]) + "/0/ADF/";
    std::vector<std::string> keys = {"Description", "Rotation", "Folder", "FileName", "Pad", "AutoCrop", "AutoDeskew"};
    keys.insert(keys.end(), own.at(t).begin(), own.at(t).end());
    // PreviewMode lies at the root of the file, not in the target's entry, and the saver writes it
    // along with the form.
    std::set<std::string> written = {"PreviewMode"};
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(after.count(adf + key));
      if (key == "FitToPageSize") {
        EXPECT_EQ(after.at(adf + key).type, "real");
        EXPECT_NEAR(std::stod(after.at(adf + key).text), 0.75, 1e-6);
      } else {
        EXPECT_EQ(after.at(adf + key), expected.at(key));
      }
      written.insert(adf + key);
    }
    // The check goes one way only: a changed key must be an expected one, but an expected key need
    // not have changed. PreviewMode, for example, already holds 1 after the first target's save.
    for (const std::string& key : Changed(before, after)) EXPECT_TRUE(written.count(key)) << key;
    EXPECT_EQ(after.at("PreviewMode"), (PlistValue{"integer", "1"}));
  }
}

// Savers look for the current target's user entry and do not create it. With only the factory
// entry in the file they must leave every branch untouched, yet still store PreviewMode at the
// root.
TEST_F(SettingsTest, WithoutAUserEntryTheSaversChangeOnlyThePreviewMode) {
  c().iScanUtility = kTargetEMail;
  c().iPreviewMode = 0;
  c().iFileFormat = 0;
  // All three savers are member functions of the same type, so a list of member pointers lets one
  // loop run the same check on each.
  for (auto saver : {&Controller::save_Button_Format, &Controller::save_Button_Format_Properties,
                     &Controller::save_Button_Format_ModeSetting}) {
    const FlatPlist before = Read();
    (c().*saver)();
    std::set<std::string> changed = Changed(before, Read());
    // This is the one key the savers may change here; whatever remains in the set is reported as a
    // failure.
    changed.erase("PreviewMode");
    for (const std::string& key : changed) ADD_FAILURE() << key << ": " << before.at(key).text;
  }
  EXPECT_EQ(Read().at("PreviewMode").text, "0");
}

// The quality saver stores the value of the dialog the target and format
// choose, and nothing else but the preview mode.
TEST_F(SettingsTest, TheQualitySaverStoresTheQualityOfTheFormat) {
  MakeUserEntries();
  // The three values differ, so the number found in the file tells which member it was taken from.
  c().iPropertiesPDF = 6;
  c().iPropertiesTIFF = 7;
  c().iPropertiesJPEG = 9;
  c().iPreviewMode = 2;
  struct Case {
    int target;
    int format;
    std::string key;  // empty: none
    std::string value;
  };
  // The PDF target stores its own quality whatever the format, here 3. For the other targets
  // format 0 selects TIFF and 2 selects JPEG, while 1, 3, 4 and 5 have no quality to store.
  for (const Case& k : {Case{kTargetPDF, 3, "PDF/0/ADF/PropertiesPDF", "6"},
                        Case{kTargetFile, 0, "File/0/ADF/PropertiesTIFF", "7"},
                        Case{kTargetEMail, 2, "EMail/0/ADF/PropertiesJPEG", "9"},
                        Case{kTargetScan, 1, "", ""}, Case{kTargetScan, 3, "", ""}, Case{kTargetScan, 4, "", ""},
                        Case{kTargetOCR, 5, "", ""}}) {
    SCOPED_TRACE(std::to_string(k.target) + " format " + std::to_string(k.format));
    const FlatPlist before = Read();
    c().iScanUtility = k.target;
    c().iFileFormat = k.format;
    c().save_Button_Format_Properties();
    const FlatPlist after = Read();
    std::set<std::string> changed = Changed(before, after);
    changed.erase("PreviewMode");
    if (k.key.empty()) {
      EXPECT_TRUE(changed.empty());
    } else {
      // The sets must be equal, so the key has to change as well as be stored. The values 6, 7 and
      // 9 must therefore differ from what the user entry copied from the factory.
      EXPECT_EQ(changed, std::set<std::string>{k.key});
      EXPECT_EQ(after.at(k.key), (PlistValue{"integer", k.value}));
    }
  }
}

TEST_F(SettingsTest, TheModeSaverWritesTheThirteenValues) {
  MakeUserEntries();
  Controller& k = c();
  // The saver writes to the entry of this target, and the read at the end of the test relies on it
  // still being set when it calls the locator.
  k.iScanUtility = kTargetOCR;
  k.iColorResoution = 600;
  k.iColorDescreen = 2;
  k.fColorGamma = 1.25f;
  k.iColorSaturation = -40;
  k.iColorBrightness = -100;
  k.iColorConstrast = 35;
  k.iGrayResoution = 150;
  k.iGrayDescreen = 3;
  k.fGrayGamma = 0.5f;
  k.iGrayBrightness = 12;
  k.iGrayConstrast = -7;
  k.iTextResoution = 75;
  k.iTextBrightness = -1;
  k.save_Button_Format_ModeSetting();
  const FlatPlist f = Read();
  const std::string m = "OCR/0/ADF/ModeSetting/";
  // Eleven of the thirteen values are integers and are compared exactly; the two gammas are reals
  // and are checked below with a tolerance.
  const std::map<std::string, PlistValue> ints = {
      {"Color/ColorResoution", {"integer", "600"}}, {"Color/ColorDescreen", {"integer", "2"}},
      {"Color/ColorSaturation", {"integer", "-40"}}, {"Color/ColorBrightness", {"integer", "-100"}},
      {"Color/ColorConstrast", {"integer", "35"}},  {"Gray/GrayResoution", {"integer", "150"}},
      {"Gray/GrayDescreen", {"integer", "3"}},      {"Gray/GrayBrightness", {"integer", "12"}},
      {"Gray/GrayConstrast", {"integer", "-7"}},    {"Text/TextResoution", {"integer", "75"}},
      {"Text/TextBrightness", {"integer", "-1"}}};
  for (auto& [key, value] : ints) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(f.count(m + key));
    EXPECT_EQ(f.at(m + key), value);
  }
  EXPECT_EQ(f.at(m + "Color/ColorGamma").type, "real");
  EXPECT_NEAR(std::stod(f.at(m + "Color/ColorGamma").text), 1.25, 1e-6);
  EXPECT_EQ(f.at(m + "Gray/GrayGamma").type, "real");
  EXPECT_NEAR(std::stod(f.at(m + "Gray/GrayGamma").text), 0.5, 1e-6);
  // Read back by the application's own reader: negative numbers stay negative.
  cf::Ref tree = c().LoadSettings();
  const cf::Dictionary* color = settings::Child(
      settings::Child(c().getChildPrefsScannerType(0, cf::As<cf::Dictionary>(tree.get())), "ModeSetting"), "Color");
  EXPECT_EQ(settings::Int(color, "ColorBrightness"), -100);
  EXPECT_FLOAT_EQ(settings::Float(color, "ColorGamma"), 1.25f);
}

// Readers take what the file holds.
TEST_F(SettingsTest, TheReadersAreLenient) {
  // Each row gives one stored value and what the four readers must make of it. No reader may fail,
  // whatever the stored type.
  struct Case {
    const char* what;
    cf::Ref value;
    int asInt;
    float asFloat;
    bool asBool;
    std::string asText;
  };
  using cf::Boolean;
  using cf::Number;
  using cf::String;
  // Reals are cut toward zero: 7.9 gives 7 and -0.5 gives 0, yet -0.5 is true because it is not
  // zero. Text is read up to the first character that does not fit, so " -12abc" gives -12. "YES"
  // is true although its number is 0, and a number too large for int stops at INT_MAX.
  const Case cases[] = {
      {"integer", std::make_shared<Number>(int64_t(7)), 7, 7.0f, true, "7"},
      {"negative integer", std::make_shared<Number>(int64_t(-3)), -3, -3.0f, true, "-3"},
      {"real", std::make_shared<Number>(7.9), 7, 7.9f, true, "7.9"},
      {"real below 0", std::make_shared<Number>(-0.5), 0, -0.5f, true, "-0.5"},
      {"zero", std::make_shared<Number>(int64_t(0)), 0, 0.0f, false, "0"},
      {"true", std::make_shared<Boolean>(true), 1, 1.0f, true, ""},
      {"false", std::make_shared<Boolean>(false), 0, 0.0f, false, ""},
      {"digits", std::make_shared<String>("12"), 12, 12.0f, true, "12"},
      {"digits and more", std::make_shared<String>(" -12abc"), -12, -12.0f, true, " -12abc"},
      {"decimal text", std::make_shared<String>("2.5"), 2, 2.5f, true, "2.5"},
      {"YES", std::make_shared<String>("YES"), 0, 0.0f, true, "YES"},
      {"no", std::make_shared<String>("no"), 0, 0.0f, false, "no"},
      {"zeros", std::make_shared<String>("000"), 0, 0.0f, false, "000"},
      {"huge", std::make_shared<String>("99999999999"), INT_MAX, 99999999999.0f, true, "99999999999"},
      {"dictionary", std::make_shared<cf::Dictionary>(), 0, 0.0f, false, ""},
      {"missing", nullptr, 0, 0.0f, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // For the "missing" row get() returns null, which the readers must take as 0, false or empty
    // text.
    EXPECT_EQ(settings::IntValue(k.value.get()), k.asInt);
    EXPECT_FLOAT_EQ(settings::FloatValue(k.value.get()), k.asFloat);
    EXPECT_EQ(settings::BoolValue(k.value.get()), k.asBool);
    EXPECT_EQ(settings::TextValue(k.value.get()), k.asText);
  }
}

// The stored standby time and alignment reach the members whatever their
// stored types.
TEST_F(SettingsTest, TheScannerUtilityValuesAreLoaded) {
  // The stored types are deliberately not the factory's integers: minutes become text, the mode a
  // boolean and "up" a real, while "life" is removed.
  EditSettings([](cf::Dictionary& root) {
    auto* standby = settings::Child(&root, "Standby Mode");
    settings::SetText(standby, "minutes", "12");
    settings::SetBool(standby, "StandbyMode", true);
    auto* alignment = settings::Child(&root, "Initial Scanning Position Alignment");
    settings::SetReal(alignment, "up", 3.7);
    alignment->RemoveValue("life");
  });
  // A value other than 0 is set first, so that the 0 expected below proves that a missing key
  // overwrites the member and does not just leave it alone.
  c().iButtonLife = 5;
  c().setScannerUtility_Format();
  EXPECT_EQ(c().iMinutes, 12);
  EXPECT_EQ(c().iStandbyMode, 1);
  // The stored 3.7 is cut to 3, not rounded to 4.
  EXPECT_EQ(c().iButtonUp, 3);
  EXPECT_EQ(c().iButtonLife, 0);
}

// The target and format choose one of three dialogs to fill, by the same choice as the quality
// saver. Format 2 means JPEG for Scan but still PDF for the PDF target, and File with format 1
// fills none.
TEST_F(SettingsTest, ThePropertiesDialogShowsTheQualityOfTheFormat) {
  c().iPropertiesPDF = 4;
  c().iPropertiesTIFF = 6;
  c().iPropertiesJPEG = 9;
  struct Case {
    int target;
    int format;
    const char* kind;  // null: none
    int value;
  };
  for (const Case& k : {Case{kTargetPDF, 2, "PDF", 4}, Case{kTargetEMail, 0, "TIFF", 6},
                        Case{kTargetScan, 2, "JPEG", 9}, Case{kTargetFile, 1, nullptr, 0}}) {
    SCOPED_TRACE(std::to_string(k.target) + " format " + std::to_string(k.format));
    // All three dialogs are reset to a slider at 1 and a text of "-", which no case expects as its
    // result. A dialog filled by mistake, or left over from the case before, then shows up.
    for (const char* kind : {"PDF", "TIFF", "JPEG"}) {
      app->Outlet<FloatSlider>(QString("PanelProperties_%1_Slider").arg(kind))->setFloatValue(1);
      app->Outlet<QLabel>(QString("PanelProperties_%1_Text").arg(kind))->setText("-");
    }
    c().iScanUtility = k.target;
    c().iFileFormat = k.format;
    c().read_Button_Format_Properties();
    for (const char* kind : {"PDF", "TIFF", "JPEG"}) {
      // The null test has to come first, since a std::string must not be compared with a null
      // pointer.
      const bool shown = k.kind && std::string(kind) == k.kind;
      EXPECT_EQ(app->Outlet<QLabel>(QString("PanelProperties_%1_Text").arg(kind))->text(),
                shown ? QString::number(k.value) : "-")
          << kind;
      EXPECT_EQ(app->Outlet<FloatSlider>(QString("PanelProperties_%1_Slider").arg(kind))->floatValue(),
                shown ? k.value : 1)
          << kind;
    }
  }
}

// iLanguage counts from 0, so 1 selects the second of the three languages, German, in the list and
// in the text field beside it.
TEST_F(SettingsTest, TheOCRDialogListsTheLanguages) {
  c().iLanguage = 1;
  c().read_Button_Format_OCRSetting();
  auto* list = app->Outlet<QComboBox>("PanelOCR_Setting_Language_ComboBox");
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->itemText(2), "French");
  EXPECT_EQ(list->currentText(), "German");
  EXPECT_EQ(app->Outlet<QLineEdit>("PanelOCR_Setting_Language_TextField")->text(), "German");
}

// Entries 0 and 2: the count is 2, entry 1 is missing, so entry 0 alone is listed.
TEST_F(SettingsTest, TheApplicationListStopsAtTheFirstGap) {
  MakeUserEntries();
  EditSettings([](cf::Dictionary& root) {
    auto* apps = settings::Child(settings::Child(settings::Child(settings::Child(&root, "Scan"), "0"), "ADF"),
                                 "Applications");
    auto entry = std::make_shared<cf::Dictionary>();
    settings::SetText(entry.get(), "Application", "/usr/bin/gimp");
    settings::SetText(entry.get(), "ApplicationName", "GIMP");
    // With "0" from the factory copy and "2" added here, the number 1 is left free.
    apps->SetValue("2", entry);
  });
  c().iScanUtility = kTargetScan;
  c().iScanApplication = 0;
  c().read_ApplicationSetting();
  auto* list = app->Outlet<QComboBox>("PanelApplication_ComboBox");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->itemText(0), "Default application");
  EXPECT_EQ(list->currentIndex(), 0);
  // The visible rows follow the number of stored entries, 2, and not the single row that was
  // listed.
  EXPECT_EQ(list->maxVisibleItems(), 2);
}

// The OCR form's first application entry opens the result with the
// desktop's default application and says so: in the factory settings, and
// in a file an older version wrote with another name for it.
TEST_F(SettingsTest, TheOcrFormsFirstApplicationIsNamedForWhatItDoes) {
  MakeUserEntries();
  c().iScanUtility = kTargetOCR;
  c().iScanApplication = 0;
  c().read_ApplicationSetting();
  EXPECT_EQ(app->Outlet<QComboBox>("PanelApplication_ComboBox")->itemText(0), "Default application");
  EditSettings([](cf::Dictionary& root) {
    auto* first = settings::Child(
        settings::Child(settings::Child(settings::Child(settings::Child(&root, "OCR"), "0"), "ADF"), "Applications"),
        "0");
    // A fatal assertion leaves only the lambda, not the whole test; here it keeps the lines below
    // from using a null entry.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(settings::Text(first, "ApplicationName"), "Default application");
    settings::SetText(first, "ApplicationName", "Tesseract OCR");
  });
  // The file now holds another name for entry 0, so the text expected next cannot come from the
  // stored name.
  c().read_ApplicationSetting();
  EXPECT_EQ(app->Outlet<QComboBox>("PanelApplication_ComboBox")->itemText(0), "Default application");
}

// The OCRProgram setting may be a bare name, found through PATH, or a full path. When the key is
// absent, the name falls back to "tesseract".
TEST_F(SettingsTest, TheOCRProgramIsASetting) {
  EXPECT_EQ(c().OCRProgram(), "tesseract");
  EXPECT_TRUE(c().OCRProgramInstalled());  // the stand-in on PATH
  EditSettings([](cf::Dictionary& root) { settings::SetText(&root, "OCRProgram", "no-such-ocr-program"); });
  EXPECT_FALSE(c().OCRProgramInstalled());
  EXPECT_TRUE(c().OCRMissingMessage().endsWith("Please install the OCR program \"no-such-ocr-program\"."));
  EditSettings([&](cf::Dictionary& root) { settings::SetText(&root, "OCRProgram", env->Path("bin/tesseract")); });
  EXPECT_TRUE(c().OCRProgramInstalled());
  EditSettings([](cf::Dictionary& root) { root.RemoveValue("OCRProgram"); });
  EXPECT_EQ(c().OCRProgram(), "tesseract");
}

// A write cut short by a full disk leaves the old file as it was, and
// nothing beside it.
TEST_F(SettingsTest, AFailedWriteLeavesTheOldFileWhole) {
  MakeUserEntries();
  const std::string before = ReadWhole(SettingsFile());
  // The file must be clearly larger than the 4096-byte limit set below; a file that fitted under
  // it would be written without an error.
  ASSERT_GT(before.size(), 8192u);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Growing a file past the limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write fails with an error instead, much as it does on a full disk.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process could not raise the hard limit again
  // afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  c().iScanUtility = kTargetFile;
  // The description differs from the stored one, so a write that did get through would show in the
  // comparison with the old content.
  c().sDescription = "changed";
  testing::internal::CaptureStderr();
  c().save_Button_Format();
  const std::string said = testing::internal::GetCapturedStderr();
  // Limit and signal handler are put back before the checks, so a failed expectation cannot leave
  // them in force for later tests or for the output of this one.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_NE(said.find("the file was not written"), std::string::npos) << said;
  EXPECT_EQ(ReadWhole(SettingsFile()), before);
  int files = 0;
  // The sum counts regular files only. A temporary file left behind by the failed write would make
  // it 2.
  for (auto& entry : fs::directory_iterator(SupportFolder() + "/Utility")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A file that is no property list: kept aside, the factory file in its
// place, an alert, and the change of this access is kept.
TEST_F(SettingsTest, AnUnreadableFileIsKeptAsideAndReplacedWithAnAlert) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the controller reads it.
  std::ofstream(SettingsFile(), std::ios::trunc) << "garbage, no property list";
  c().iPreviewMode = 0;
  // The saver has to load the file before changing it, and that load is what meets the garbage.
  // There is no user entry in the factory file that replaces it, so only PreviewMode is changed.
  c().save_Button_Format();
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_EQ(app->services().alerts[0].title, "FolioPageScanner");
  EXPECT_TRUE(app->services().alerts[0].message.contains(QString::fromStdString(SettingsFile() + ".unreadable")));
  EXPECT_EQ(ReadWhole(SettingsFile() + ".unreadable"), "garbage, no property list");
  const FlatPlist f = Read();
  EXPECT_EQ(f.at("PreviewMode").text, "0");
  // The 3 comes from the factory file, which shows that the replacement is a complete settings
  // file and not just the saved key.
  EXPECT_EQ(f.at("ScanUtility").text, "3");

  // A second bad file does not take the first one's place.
  std::ofstream(SettingsFile(), std::ios::trunc) << "more garbage";
  // This time a filler of a dialog opens the file, so the recovery is tied to loading the settings
  // and not to saving them.
  c().read_ApplicationSetting();
  EXPECT_EQ(ReadWhole(SettingsFile() + ".unreadable"), "garbage, no property list");
  // The first name is taken, so the next file kept aside gets a number, starting at 2.
  EXPECT_EQ(ReadWhole(SettingsFile() + ".unreadable-2"), "more garbage");
}

// A missing file is recovered like an unreadable one, but there is nothing to keep aside. The call
// that finds it missing goes on with the factory values, as the three languages in the list show.
TEST_F(SettingsTest, AMissingFileIsReplacedWithAnAlert) {
  fs::remove(SettingsFile());
  c().read_Button_Format_OCRSetting();
  ASSERT_EQ(app->services().alerts.size(), 1u);
  EXPECT_TRUE(app->services().alerts[0].message.contains("was missing"));
  EXPECT_EQ(app->Outlet<QComboBox>("PanelOCR_Setting_Language_ComboBox")->count(), 3);
  // This call only reads, so the restored file must still equal the factory file byte for byte.
  EXPECT_EQ(ReadWhole(SettingsFile()), ReadWhole(std::string(LUMAFOLIO_BUILD_RESOURCES) + "/Reg_Setting.plist"));
}

}  // namespace
