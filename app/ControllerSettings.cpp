// The settings file "Reg_Setting.plist": every access loads the whole file,
// changes it in place and writes the whole tree back; nothing is cached.
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <locale>
#include <optional>
#include <regex>
#include <sstream>

#include "CallLog.h"
#include "Controller.h"
#include "MacUtility.h"
#include "Scanner.h"
#include "Settings.h"
#include "Widgets.h"

using settings::Child;

namespace {

constexpr const char* kDefaultOCRProgram = "tesseract";

cf::Dictionary* RootOf(const cf::Ref& root) { return cf::As<cf::Dictionary>(root.get()); }

// The settings of a target: the dictionary its word under "Utility" names;
// null when it names none.
cf::Dictionary* BranchOf(cf::Dictionary* root, int target) {
  const std::string word = settings::Text(Child(root, "Utility"), std::to_string(target));
  return word.empty() ? nullptr : Child(root, word);
}

// ---- repairs on load ----

using Repairs = std::vector<std::string>;

std::string Shown(const cf::Value* v) {
  if (!v) return "missing";
  if (cf::As<cf::Dictionary>(v)) return "a group";
  if (const auto* b = cf::As<cf::Boolean>(v)) return b->Get() ? "true" : "false";
  if (cf::As<cf::String>(v)) return "\"" + settings::TextValue(v) + "\"";
  return settings::TextValue(v);
}

// The whole number the text holds, blanks around it allowed; none for text
// that holds anything else.
std::optional<long long> WholeNumber(const std::string& text) {
  static const std::regex whole("\\s*[+-]?[0-9]{1,18}\\s*");
  if (!std::regex_match(text, whole)) return std::nullopt;
  return std::stoll(text);
}

// The real number the text holds, blanks around it allowed (C locale); none
// for text that holds anything else.
std::optional<double> RealNumber(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double v = 0;
  if (!(in >> v)) return std::nullopt;
  in >> std::ws;
  if (!in.eof()) return std::nullopt;
  return v;
}

// The truth a text or number says plainly; none when it says none.
std::optional<bool> PlainTruth(const cf::Value& v) {
  if (const auto* n = cf::As<cf::Number>(&v)) {
    if (!n->IsReal() && (n->IntValue() == 0 || n->IntValue() == 1)) return n->IntValue() == 1;
    return std::nullopt;
  }
  const auto* s = cf::As<cf::String>(&v);
  if (!s) return std::nullopt;
  std::string t;
  for (unsigned char ch : s->Text())
    if (!std::isspace(ch)) t += char(std::tolower(ch));
  if (t == "true" || t == "yes" || t == "1") return true;
  if (t == "false" || t == "no" || t == "0") return false;
  return std::nullopt;
}

// A value of the kind the factory value has, from one of another kind that
// says the same without loss (a number or a truth in text, a number as text);
// null when it says nothing the key can take.
cf::Ref SameInKind(const cf::Value& have, const cf::Value& factory) {
  if (const auto* n = cf::As<cf::Number>(&factory)) {
    const auto* s = cf::As<cf::String>(&have);
    if (!s) return nullptr;
    if (!n->IsReal()) {
      const std::optional<long long> v = WholeNumber(s->Text());
      return v ? std::make_shared<cf::Number>(int64_t(*v)) : nullptr;
    }
    const std::optional<double> v = RealNumber(s->Text());
    return v ? std::make_shared<cf::Number>(*v) : nullptr;
  }
  if (cf::As<cf::Boolean>(&factory)) {
    const std::optional<bool> v = PlainTruth(have);
    return v ? std::make_shared<cf::Boolean>(*v) : nullptr;
  }
  if (cf::As<cf::String>(&factory) && cf::As<cf::Number>(&have))
    return std::make_shared<cf::String>(settings::TextValue(&have));
  return nullptr;
}

void FillMissing(cf::Dictionary* to, const cf::Dictionary* from, const std::string& path, Repairs& repairs);

// The value under key checked against the factory's: filled in when
// missing, made of the factory's kind when it is of another (converted when
// it says the same, else the factory value), groups compared within. An
// application list is compared only as a whole: its entries are the user's.
void Mend(cf::Dictionary* to, const std::string& key, const cf::Value& factory, const std::string& path,
          Repairs& repairs) {
  const cf::Value* have = to->GetValue(key);
  const bool group = cf::As<cf::Dictionary>(&factory) != nullptr;
  if (!have) {
    to->SetValue(key, settings::DeepCopy(factory));
    // A key that files of earlier versions lack is no repair to tell.
    if (key != "PrinterName") repairs.push_back(path + key + ": missing -> filled in from the factory settings");
    return;
  }
  if (have->Type() != factory.Type()) {
    const std::string was = Shown(have);
    cf::Ref now = group ? nullptr : SameInKind(*have, factory);
    if (!now) now = settings::DeepCopy(factory);
    repairs.push_back(path + key + ": " + was + " -> " +
                      (group ? std::string("filled in from the factory settings") : Shown(now.get())));
    to->SetValue(key, std::move(now));
    return;
  }
  if (group && key != "Applications")
    FillMissing(Child(to, key), cf::As<cf::Dictionary>(&factory), path + key + "/", repairs);
}

// What from lacks in to, and what to holds of another kind than from, mended
// from from.
void FillMissing(cf::Dictionary* to, const cf::Dictionary* from, const std::string& path, Repairs& repairs) {
  if (!to || !from) return;
  for (const auto& [key, value] : from->Entries())
    if (value) Mend(to, key, *value, path, repairs);
}

// The value under key stays when it is a number that ok accepts; a whole
// number in text that ok accepts is stored as that number; anything else is
// replaced by repair(the number the readers take from it).
void Hold(cf::Dictionary* d, const std::string& key, const std::string& path, const std::function<bool(int)>& ok,
          const std::function<int(int)>& repair, Repairs& repairs) {
  const cf::Value* v = settings::Get(d, key);
  if (!v) return;
  const int value = settings::IntValue(v);
  if (cf::As<cf::Number>(v) && ok(value)) return;
  std::optional<long long> text;
  if (const auto* s = cf::As<cf::String>(v)) text = WholeNumber(s->Text());
  const int now = text && *text >= INT_MIN && *text <= INT_MAX && ok(int(*text)) ? int(*text) : repair(value);
  const std::string was = Shown(v);
  settings::SetInt(d, key, now);
  repairs.push_back(path + key + ": " + was + " -> " + std::to_string(now));
}

// A key of a list: a value outside it takes the factory value (the first of
// the list without one).
void HoldInList(cf::Dictionary* d, const cf::Dictionary* fallback, const std::string& key, const std::string& path,
                int first, int last, Repairs& repairs) {
  const cf::Value* f = settings::Get(fallback, key);
  const int factory = f && settings::IntValue(f) >= first && settings::IntValue(f) <= last ? settings::IntValue(f)
                                                                                            : first;
  Hold(d, key, path, [=](int v) { return v >= first && v <= last; }, [=](int) { return factory; }, repairs);
}

// A key of a range: a value outside it takes the nearer end.
void HoldInRange(cf::Dictionary* d, const std::string& key, const std::string& path, int low, int high,
                 Repairs& repairs) {
  Hold(d, key, path, [=](int v) { return v >= low && v <= high; }, [=](int v) { return std::clamp(v, low, high); },
       repairs);
}

// The resolutions the mode lists offer, and what the custom field takes.
bool Resolution(int dpi) { return dpi >= 1 && dpi <= 999; }

void HoldResolution(cf::Dictionary* d, const cf::Dictionary* fallback, const std::string& key,
                    const std::string& path, Repairs& repairs) {
  const cf::Value* f = settings::Get(fallback, key);
  const int factory = f && Resolution(settings::IntValue(f)) ? settings::IntValue(f) : 300;
  Hold(d, key, path, Resolution, [=](int) { return factory; }, repairs);
}

// The values of one entry (factory or user) of a target brought into their
// lists and ranges; fallback is the entry whose values replace those out of
// a list.
void HoldEntry(cf::Dictionary* entry, const cf::Dictionary* fallback, int languages, const std::string& path,
               Repairs& repairs) {
  cf::Dictionary* adf = Child(entry, "ADF");
  const cf::Dictionary* back = Child(fallback, "ADF");
  if (!adf) return;
  const std::string at = path + "ADF/";
  HoldInList(adf, back, "Rotation", at, 0, 4, repairs);
  HoldInRange(adf, "Pad", at, 1, 9, repairs);
  HoldInList(adf, back, "FileFormat", at, 0, 5, repairs);
  HoldInList(adf, back, "FileOption", at, 0, 1, repairs);
  HoldInList(adf, back, "PDFApplication", at, 0, 1, repairs);
  for (const char* quality : {"PropertiesPDF", "PropertiesJPEG", "PropertiesTIFF"})
    HoldInRange(adf, quality, at, 1, 10, repairs);
  const cf::Dictionary* applications = Child(static_cast<const cf::Dictionary*>(adf), "Applications");
  if (applications && applications->Count() > 0)
    HoldInList(adf, back, "ScanApplication", at, 0, int(applications->Count()) - 1, repairs);
  if (languages > 0) HoldInList(adf, back, "Language", at, 0, languages - 1, repairs);
  cf::Dictionary* modes = Child(adf, "ModeSetting");
  const cf::Dictionary* backModes = Child(back, "ModeSetting");
  const std::pair<const char*, const char*> resolutions[] = {
      {"Color", "ColorResoution"}, {"Gray", "GrayResoution"}, {"Text", "TextResoution"}};
  for (const auto& [mode, key] : resolutions)
    HoldResolution(Child(modes, mode), Child(backModes, mode), key, at + "ModeSetting/" + mode + "/", repairs);
  HoldInList(Child(modes, "Color"), Child(backModes, "Color"), "ColorDescreen", at + "ModeSetting/Color/", 0, 3,
             repairs);
  HoldInList(Child(modes, "Gray"), Child(backModes, "Gray"), "GrayDescreen", at + "ModeSetting/Gray/", 0, 3,
             repairs);
}

// The system's reason of a failure "<path>: <reason>", without the path.
std::string ReasonOf(const std::string& error) {
  const std::size_t at = error.rfind(": ");
  return at == std::string::npos ? error : error.substr(at + 2);
}

}  // namespace

std::vector<std::string> Controller::RepairSettings(cf::Dictionary& root, const cf::Dictionary* factory) {
  Repairs repairs;
  // The branches: under the names the file's Utility gives (the factory's
  // where it gives none).
  const cf::Dictionary* factoryUtility = Child(factory, "Utility");
  std::vector<std::string> factoryBranches;
  for (int t = 0; t < kTargets; ++t) factoryBranches.push_back(settings::Text(factoryUtility, std::to_string(t)));
  static const std::vector<std::pair<std::string, cf::Ref>> kNone;
  for (const auto& [key, value] : factory ? factory->Entries() : kNone) {
    if (!value || std::find(factoryBranches.begin(), factoryBranches.end(), key) != factoryBranches.end()) continue;
    Mend(&root, key, *value, "", repairs);
  }
  const cf::Dictionary* command = Child(Child(static_cast<const cf::Dictionary*>(&root), "Language"), "Command");
  const int languages = command ? int(command->Count()) : 0;
  for (int t = 0; t < kTargets; ++t) {
    const std::string name = settings::Text(Child(&root, "Utility"), std::to_string(t));
    if (name.empty()) continue;
    const cf::Dictionary* factoryBranch = Child(factory, factoryBranches[t]);
    if (!Child(&root, name)) {
      if (!factoryBranch) continue;
      const std::string was = Shown(root.GetValue(name));
      root.SetValue(name, settings::DeepCopy(*factoryBranch));
      repairs.push_back(name + ": " + was + " -> filled in from the factory settings");
    }
    cf::Dictionary* branch = Child(&root, name);
    // The factory entry is the application's own: mended without a word.
    const cf::Dictionary* factoryDefault = Child(factoryBranch, "default");
    if (!Child(branch, "default") && factoryDefault) branch->SetValue("default", settings::DeepCopy(*factoryDefault));
    Repairs untold;
    FillMissing(Child(branch, "default"), factoryDefault, name + "/default/", untold);
    HoldEntry(Child(branch, "default"), factoryDefault, languages, name + "/default/", untold);
    // The user entry, from the target's own factory entry.
    FillMissing(Child(branch, "0"), Child(static_cast<const cf::Dictionary*>(branch), "default"), name + "/0/",
                repairs);
    HoldEntry(Child(branch, "0"), Child(static_cast<const cf::Dictionary*>(branch), "default"), languages,
              name + "/0/", repairs);
  }
  HoldInList(&root, factory, "ScanUtility", "", 0, kTargets - 1, repairs);
  HoldInList(&root, factory, "PreviewMode", "", 0, 2, repairs);
  const cf::Dictionary* factoryStandby = Child(factory, "Standby Mode");
  HoldInList(Child(&root, "Standby Mode"), factoryStandby, "StandbyMode", "Standby Mode/", 0, 1, repairs);
  for (const char* key : {"up", "life"})
    HoldInRange(Child(&root, "Initial Scanning Position Alignment"), key, "Initial Scanning Position Alignment/", 0,
                20, repairs);
  return repairs;
}

cf::Ref Controller::LoadSettings() {
  std::string folder;
  getSupportPath(folder, 1);
  settingFile = folder + "Reg_Setting.plist";
  // Changes the file could not take are newer than the file: the program
  // goes on with them.
  if (unsavedSettings) return settings::DeepCopy(*unsavedSettings);
  std::string why;
  cf::Ref root = cf::CreatePropertyListFromFile(settingFile, &why);
  if (auto* tree = cf::As<cf::Dictionary>(root.get())) {
    RepairLoaded(*tree);
    return root;
  }

  // Missing, unreadable or no property list: the file is kept aside and the
  // factory file put in its place, so that the changes of this run are kept.
  SystemLog("settings: %s", why.c_str());
  std::string aside;
  if (::access(settingFile.c_str(), F_OK) == 0) aside = KeepAside(settingFile);
  std::string error;
  const auto factory = AppResourcePath("Reg_Setting", "plist");
  bool installed = false;
  if (!factory) {
    error = "the application's factory settings are missing";
  } else if (::access(settingFile.c_str(), F_OK) == 0) {
    error = settingFile + " cannot be moved aside";
  } else {
    installed = MakePrivateFolder(folder) && InstallDefaultFile(*factory, settingFile, nullptr, &error);
    if (!installed && error.empty()) error = folder + ": the folder cannot be made";
  }
  if (!installed) {
    // The program goes on with the factory settings in memory.
    cf::Ref fallback = factory ? cf::CreatePropertyListFromFile(*factory) : nullptr;
    const bool inMemory = cf::As<cf::Dictionary>(fallback.get()) != nullptr;
    alert("FolioPageScanner", LocalizedText("The settings file could not be read, and the factory settings could not "
                                            "be installed in its place:\n%1")
                                      .arg(QString::fromStdString(error)) +
                                  (inMemory ? "\n" + LocalizedText("The program goes on with the factory settings; "
                                                                   "changes are not kept after it ends.")
                                            : QString()));
    if (!inMemory) return nullptr;
    unsavedSettings = fallback;
    sSettingsWriteError = ReasonOf(error);
    bSettingsWriteFailed = true;  // told
    return settings::DeepCopy(*fallback);
  }
  if (aside.empty())
    alert("FolioPageScanner",
          LocalizedText("The settings file \"%1\" was missing and was replaced by the factory settings.")
              .arg(QString::fromStdString(settingFile)));
  else
    alert("FolioPageScanner", LocalizedText("The settings file could not be read and was replaced by the factory "
                                            "settings.\nThe old file was kept as \"%1\".")
                                  .arg(QString::fromStdString(aside)));
  root = cf::CreatePropertyListFromFile(settingFile, &why);
  auto* tree = cf::As<cf::Dictionary>(root.get());
  if (!tree) return nullptr;
  RepairLoaded(*tree);
  return root;
}

void Controller::RepairLoaded(cf::Dictionary& root) {
  cf::Ref factory;
  if (const auto path = AppResourcePath("Reg_Setting", "plist")) factory = cf::CreatePropertyListFromFile(*path);
  const std::vector<std::string> repairs = RepairSettings(root, cf::As<cf::Dictionary>(factory.get()));
  // Each repair is told once a run: until a save writes it, every load
  // repairs it anew.
  QStringList news;
  for (const std::string& line : repairs) {
    if (std::find(sRepairsTold.begin(), sRepairsTold.end(), line) != sRepairsTold.end()) continue;
    sRepairsTold.push_back(line);
    news << QString::fromStdString(line);
  }
  if (news.isEmpty()) return;
  SystemLog("settings: repaired %d values", int(news.size()));
  alert("FolioPageScanner",
        LocalizedText("The settings file held values that could not be used. They were repaired, and are "
                      "saved so with the next change:\n%1")
            .arg(news.join("\n")));
}

bool Controller::WriteSettings(const cf::Value& root) {
  std::string error;
  if (cf::WritePropertyListFile(root, settingFile, &error)) {
    bSettingsWriteFailed = false;
    bUnsavedChanges = false;
    unsavedSettings.reset();
    return true;
  }
  SystemLog("settings: the file was not written: %s", error.c_str());
  // The program goes on with the tree in memory, as if it were saved. The
  // system's reason alone is kept: the path is the messages' own.
  sSettingsWriteError = ReasonOf(error);
  if (!bUnsavedChanges) {
    const cf::Ref stored = cf::CreatePropertyListFromFile(settingFile);
    bUnsavedChanges = !stored || cf::CreateXMLData(*stored) != cf::CreateXMLData(root);
  }
  unsavedSettings = settings::DeepCopy(root);
  // Told once: the writes that follow fail the same way until one succeeds.
  if (!bSettingsWriteFailed) {
    bSettingsWriteFailed = true;
    alert("FolioPageScanner", LocalizedText("The settings were not saved: the file \"%1\" could not be written (%2).")
                                      .arg(QString::fromStdString(settingFile),
                                           QString::fromStdString(sSettingsWriteError)) +
                                  "\n" + LocalizedText("The program goes on with the changes, but they are not kept "
                                                       "after it ends."));
  }
  if (bUnsavedChanges && Scan_Message_TextField)
    Scan_Message_TextField->setText(
        LocalizedText("Changes to the settings are not kept: the settings file can't be written (%1).")
            .arg(QString::fromStdString(sSettingsWriteError)));
  return false;
}

bool Controller::ConfirmUnsavedSettings() {
  if (!bUnsavedChanges) return true;
  return ask("FolioPageScanner",
             LocalizedText("The settings could not be saved: the file \"%1\" can't be written (%2).\nThe changes "
                           "made in this run are lost when the program ends.")
                 .arg(QString::fromStdString(settingFile), QString::fromStdString(sSettingsWriteError)),
             {LocalizedText("Quit"), LocalizedText("Go Back")}) == 0;
}

std::string Controller::OCRProgram() {
  const cf::Ref root = LoadSettings();
  std::string program = settings::Text(RootOf(root), "OCRProgram");
  return program.empty() ? kDefaultOCRProgram : program;
}

bool Controller::OCRProgramInstalled() {
  const std::string program = OCRProgram();
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
}

QString Controller::OCRMissingMessage() {
  return LocalizedText(
             "The OCR/BCR software is not installed \nor has been removed from your system.\nPlease install the OCR "
             "program \"%1\".")
      .arg(QString::fromStdString(OCRProgram()));
}

cf::Dictionary* Controller::getChildPrefsScannerType(int, cf::Dictionary* settingPrefs) {
  return Child(Child(BranchOf(settingPrefs, iScanUtility), "0"), "ADF");
}

cf::Dictionary* Controller::TargetEntry(cf::Dictionary* root, bool isDefault) {
  cf::Dictionary* branch = BranchOf(root, iScanUtility);
  if (isDefault) return Child(branch, "default");
  if (!Child(branch, "0") && Child(branch, "default")) {
    createChildPrefsButtonFormat(branch, 0);
    WriteSettings(*root);
  }
  return Child(branch, "0");
}

void Controller::createChildPrefsButtonFormat(cf::Dictionary* branch, int ScanButtonFormat) {
  const cf::Dictionary* factory = Child(static_cast<const cf::Dictionary*>(branch), "default");
  if (!factory) return;
  branch->SetValue(std::to_string(ScanButtonFormat), settings::DeepCopy(*factory));
}

void Controller::StoreForm(cf::Dictionary* root) {
  settings::SetInt(root, "PreviewMode", iPreviewMode);
  cf::Dictionary* adf = getChildPrefsScannerType(0, root);
  if (!adf) return;
  settings::SetText(adf, "Description", sDescription);
  settings::SetInt(adf, "Rotation", iRotation);
  settings::SetText(adf, "Folder", sFolder);
  settings::SetText(adf, "FileName", sFileName);
  settings::SetInt(adf, "Pad", iPad);
  settings::SetBool(adf, "AutoCrop", bAutoCrop);
  settings::SetBool(adf, "AutoDeskew", bAutoDeskew);
  switch (iScanUtility) {
    case kTargetPDF:
      settings::SetInt(adf, "PDFApplication", iPDFApplication);
      settings::SetInt(adf, "FileFormat", iFileFormat);
      settings::SetInt(adf, "FileOption", iFileOption);
      break;
    case kTargetCopy:
      settings::SetInt(adf, "PrinterList", iPrinterList);
      // The name of the printer at the index; a stored name whose printer
      // has gone stays.
      if (Copy_PrinterList && iPrinterList >= 0 && iPrinterList < Copy_PrinterList->count() &&
          (sPrinterName.empty() || Copy_PrinterList->findText(QString::fromStdString(sPrinterName)) >= 0))
        sPrinterName = Copy_PrinterList->itemText(iPrinterList).toStdString();
      settings::SetText(adf, "PrinterName", sPrinterName);
      settings::SetBool(adf, "FitToPage", bFitToPage);
      settings::SetReal(adf, "FitToPageSize", fFitToPageSize);
      settings::SetBool(adf, "CenterOnPage", bCenterOnPage);
      settings::SetInt(adf, "NumberOfCopies", iNumberOfCopies);
      break;
    case kTargetEMail:
    case kTargetFile:
      settings::SetInt(adf, "FileFormat", iFileFormat);
      settings::SetInt(adf, "FileOption", iFileOption);
      break;
    case kTargetScan:
    case kTargetOCR:
      settings::SetInt(adf, "FileFormat", iFileFormat);
      settings::SetInt(adf, "FileOption", iFileOption);
      settings::SetInt(adf, "ScanApplication", iScanApplication);
      break;
    default:
      break;
  }
}

void Controller::StoreProperties(cf::Dictionary* root) {
  settings::SetInt(root, "PreviewMode", iPreviewMode);
  cf::Dictionary* adf = getChildPrefsScannerType(0, root);
  if (iScanUtility == kTargetPDF)
    settings::SetInt(adf, "PropertiesPDF", iPropertiesPDF);
  else if (iFileFormat == 0)
    settings::SetInt(adf, "PropertiesTIFF", iPropertiesTIFF);
  else if (iFileFormat == 2)
    settings::SetInt(adf, "PropertiesJPEG", iPropertiesJPEG);
}

void Controller::StoreModes(cf::Dictionary* root) {
  cf::Dictionary* modes = Child(getChildPrefsScannerType(0, root), "ModeSetting");
  cf::Dictionary* color = Child(modes, "Color");
  settings::SetInt(color, "ColorResoution", iColorResoution);
  settings::SetInt(color, "ColorDescreen", iColorDescreen);
  settings::SetReal(color, "ColorGamma", fColorGamma);
  settings::SetInt(color, "ColorSaturation", iColorSaturation);
  settings::SetInt(color, "ColorBrightness", iColorBrightness);
  settings::SetInt(color, "ColorConstrast", iColorConstrast);
  cf::Dictionary* gray = Child(modes, "Gray");
  settings::SetInt(gray, "GrayResoution", iGrayResoution);
  settings::SetInt(gray, "GrayDescreen", iGrayDescreen);
  settings::SetReal(gray, "GrayGamma", fGrayGamma);
  settings::SetInt(gray, "GrayBrightness", iGrayBrightness);
  settings::SetInt(gray, "GrayConstrast", iGrayConstrast);
  cf::Dictionary* text = Child(modes, "Text");
  settings::SetInt(text, "TextResoution", iTextResoution);
  settings::SetInt(text, "TextBrightness", iTextBrightness);
}

namespace {

// The discipline of every writer: the file loaded whole, changed, written
// back whole.
template <class Change>
void LoadChangeWrite(Controller& c, Change change) {
  const cf::Ref tree = c.LoadSettings();
  cf::Dictionary* root = RootOf(tree);
  if (!root) return;
  change(root);
  c.WriteSettings(*root);
}

}  // namespace

void Controller::save_Button_Format() {
  calllog::Record("save_Button_Format");
  LoadChangeWrite(*this, [this](cf::Dictionary* root) { StoreForm(root); });
}

void Controller::save_Button_Format_Properties() {
  calllog::Record("save_Button_Format_Properties");
  LoadChangeWrite(*this, [this](cf::Dictionary* root) { StoreProperties(root); });
}

void Controller::save_Button_Format_ModeSetting() {
  calllog::Record("save_Button_Format_ModeSetting");
  LoadChangeWrite(*this, [this](cf::Dictionary* root) { StoreModes(root); });
}

void Controller::saveUserState() {
  calllog::Record("saveUserState");
  // Before the settings are loaded the members hold nothing of the user's.
  if (!bStateLoaded) return;
  CommitEditing();
  LoadChangeWrite(*this, [this](cf::Dictionary* root) {
    StoreForm(root);
    StoreProperties(root);
    StoreModes(root);
  });
}

void Controller::read_Button_Format_Properties() {
  calllog::Record("read_Button_Format_Properties");
  auto show = [](FloatSlider* slider, QLabel* text, int value) {
    slider->setFloatValue(value);
    text->setText(QString::number(value));
  };
  if (iScanUtility == kTargetPDF)
    show(PanelProperties_PDF_Slider, PanelProperties_PDF_Text, iPropertiesPDF);
  else if (iFileFormat == 0)
    show(PanelProperties_TIFF_Slider, PanelProperties_TIFF_Text, iPropertiesTIFF);
  else if (iFileFormat == 2)
    show(PanelProperties_JPEG_Slider, PanelProperties_JPEG_Text, iPropertiesJPEG);
}

void Controller::read_Button_Format_OCRSetting() {
  calllog::Record("read_Button_Format_OCRSetting");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* languages = Child(Child(static_cast<const cf::Dictionary*>(RootOf(tree)), "Language"),
                                          "UI Capture");
  PanelOCR_Setting_Language_ComboBox->clear();
  const std::size_t count = languages ? languages->Count() : 0;
  for (std::size_t i = 0; i < count; ++i)
    if (const cf::Value* name = settings::Get(languages, std::to_string(i)))
      PanelOCR_Setting_Language_ComboBox->addItem(QString::fromStdString(settings::TextValue(name)));
  const QString chosen = QString::fromStdString(settings::Text(languages, std::to_string(iLanguage)));
  PanelOCR_Setting_Language_ComboBox->setCurrentIndex(PanelOCR_Setting_Language_ComboBox->findText(chosen));
  PanelOCR_Setting_Language_TextField->setText(chosen);
}

void Controller::read_ApplicationSetting() {
  calllog::Record("read_ApplicationSetting");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* adf = getChildPrefsScannerType(0, RootOf(tree));
  FillApplicationList(PanelApplication_ComboBox, Child(adf, "Applications"), iScanApplication);
}

void Controller::FillApplicationList(QComboBox* list, const cf::Dictionary* applications, int chosen) {
  list->clear();
  const int count = applications ? int(applications->Count()) : 0;
  list->setMaxVisibleItems(count > 0 ? count : 1);
  // Entry 0 is fixed: the desktop's default application for the file opens
  // it, whatever name an older settings file gives it.
  for (int i = 0; i < count; ++i)
    if (const cf::Dictionary* entry = Child(applications, std::to_string(i)))
      list->addItem(i == 0 ? LocalizedText("Default application")
                           : QString::fromStdString(settings::Text(entry, "ApplicationName")));
  SelectItem(list, chosen);
}

void Controller::setScannerUtility_Format() {
  calllog::Record("setScannerUtility_Format");
  const cf::Ref tree = LoadSettings();
  const cf::Dictionary* root = RootOf(tree);
  const cf::Dictionary* standby = Child(root, "Standby Mode");
  iMinutes = settings::Int(standby, "minutes");
  iStandbyMode = settings::Int(standby, "StandbyMode");
  unsigned long minutes = iStandbyMode != 0 && iMinutes > 0 ? static_cast<unsigned long>(iMinutes) : 0;
  Scanner.LampOffTime(&minutes);
  const cf::Dictionary* alignment = Child(root, "Initial Scanning Position Alignment");
  iButtonUp = settings::Int(alignment, "up");
  iButtonLife = settings::Int(alignment, "life");
}
