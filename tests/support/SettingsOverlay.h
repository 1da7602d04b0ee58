// Settings files made from another: a settings file's text with some values
// replaced, added or removed, and the fixtures kept that way, as overlays of
// the fixture they differ from by a few keys, written out on first use.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace settings_test {

// Values by key. A plain key names the key at every level that has it, and
// is added to the model's root when none has it; "Level/Key" or
// "Level/Sub/Key" names it at that level below the root only, and "/Key" at
// the root only, added there when the level lacks it. A value stands for a
// string's or data's contents; no value removes the key. Plain keys are
// applied before keys at a level.
using Overrides = std::map<std::string, std::optional<std::string>>;

namespace overlay_detail {

inline std::string Escaped(const std::string& key) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(key, special, R"(\$&)");
}

// Just past the "<dict>" of the model's root; npos without one.
inline size_t ModelRoot(const std::string& text) {
  const size_t key = text.find("<key>VID_7A9B&amp;PID_9100</key>");
  if (key == std::string::npos) return key;
  const size_t at = text.find("<dict>", key);
  return at == std::string::npos ? at : at + 6;
}

// The direct children of the level whose "<dict>" ends at from, in order:
// where each key element starts and its name.
struct Child {
  size_t at;
  size_t valueAt;  // just past the key element
  std::string key;
};
inline std::vector<Child> Children(const std::string& text, size_t from) {
  static const std::regex token(R"(<dict>|</dict>|<key>([^<]*)</key>)");
  std::vector<Child> out;
  int depth = 0;
  for (auto it = std::sregex_iterator(text.begin() + long(from), text.end(), token); it != std::sregex_iterator();
       ++it) {
    const std::string t = it->str();
    if (t == "<dict>") {
      ++depth;
    } else if (t == "</dict>") {
      if (depth-- == 0) break;
    } else if (depth == 0) {
      const size_t at = from + size_t(it->position());
      out.push_back({at, at + t.size(), (*it)[1].str()});
    }
  }
  return out;
}

// Just past the "<dict>" of the level at path below the model's root; npos
// when there is no such level.
inline size_t Level(const std::string& text, const std::vector<std::string>& path) {
  size_t at = ModelRoot(text);
  for (const std::string& name : path) {
    if (at == std::string::npos) return at;
    size_t next = std::string::npos;
    for (const Child& c : Children(text, at)) {
      const size_t open = text.find_first_not_of(" \t\r\n", c.valueAt);
      if (c.key == name && open != std::string::npos && text.compare(open, 6, "<dict>") == 0) {
        next = open + 6;
        break;
      }
    }
    at = next;
  }
  return at;
}

inline void Apply(std::string& text, const std::string& key, const std::optional<std::string>& value) {
  const std::string element = "<key>" + Escaped(key) + R"(</key>\s*<(string|data)>([^<]*)</\1>)";
  std::string out;
  size_t done = 0;
  const std::regex named(value ? element : R"(\s*)" + element);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
    const size_t at = size_t(value ? it->position(2) : it->position());
    out += text.substr(done, at - done) + (value ? *value : "");
    done = at + size_t(value ? it->length(2) : it->length());
  }
  if (done > 0) {
    text = out + text.substr(done);
  } else if (value) {
    const size_t at = ModelRoot(text);
    if (at != std::string::npos) text.insert(at, "<key>" + key + "</key><string>" + *value + "</string>");
  }
}

inline void ApplyAt(std::string& text, const std::vector<std::string>& path, const std::string& key,
                    const std::optional<std::string>& value) {
  const size_t level = Level(text, path);
  if (level == std::string::npos) return;
  static const std::regex valueElement(R"(\s*<(string|data)>([^<]*)</\1>)");
  for (const Child& c : Children(text, level)) {
    if (c.key != key) continue;
    std::smatch m;
    if (!std::regex_search(text.cbegin() + long(c.valueAt), text.cend(), m, valueElement,
                           std::regex_constants::match_continuous))
      return;
    if (value) {
      text.replace(c.valueAt + size_t(m.position(2)), size_t(m.length(2)), *value);
    } else {
      const size_t start = text.find_last_not_of(" \t\r\n", c.at - 1) + 1;
      text.erase(start, c.valueAt + size_t(m.length()) - start);
    }
    return;
  }
  if (value) text.insert(level, "<key>" + key + "</key><string>" + *value + "</string>");
}

}  // namespace overlay_detail

// A settings file's text with the overrides applied.
inline std::string WithSettings(std::string text, const Overrides& values) {
  for (const auto& [key, value] : values)
    if (key.find('/') == std::string::npos) overlay_detail::Apply(text, key, value);
  for (const auto& [key, value] : values) {
    if (key.find('/') == std::string::npos) continue;
    std::vector<std::string> path;
    std::stringstream parts(key);
    for (std::string part; std::getline(parts, part, '/');)
      if (!part.empty()) path.push_back(part);
    if (path.empty()) continue;
    const std::string name = path.back();
    path.pop_back();
    overlay_detail::ApplyAt(text, path, name, value);
  }
  return text;
}

// A fixture made from another: its folder name, the fixture it is made from
// ("" for the product's settings file) and what differs.
struct Overlay {
  std::string name;
  std::string base;
  Overrides values;
};

// The fixtures kept as overlays.
inline const std::vector<Overlay>& Overlays() {
  static const std::vector<Overlay> all = {
      // The product without the front-end and shading measurements; the
      // line-art threshold at 32 (BWHI 0x24, BWLOW 0x1C) for the uncalibrated
      // white; the gamma tables on (GMMENB).
      {"api-scan",
       "",
       {{"SkipAutoAfe", "1, 1, 1"},
        {"WholeLineShading", "0"},
        {"/0", "AYAEAAVIC2ydBA=="},
        {"Reflection/Bw/0", "BAguJC8c"}}},
      // The product with its flatbed scan counter in the flash.
      {"api-counters",
       "",
       {{"FlashRAM", "1"}, {"RftCounterScan", "1"}, {"RftProposeScan", "5000"}, {"WholeLineShading", "0"}}},
      // The product with stored shading: one record resolution per flash band
      // (up to 300, 301-600, above 600 dpi), kept in the serial flash; line
      // art thresholded by the controller (LINEART).
      {"engine-stored-shading",
       "",
       {{"ShadingFile", "300, 600, 1200, 0"},
        {"FlashRAM", "1"},
        {"SaveShadingToFlash", "1"},
        {"WholeLineShading", "0"},
        {"Reflection/Bw/0", "BIguiC94"}}},
      // The engine's two-sided feeder without the sensor select (its HT82V36
      // named in register 0x04, bits 1-0 = 2, as the engine fixture has it).
      {"afe-feeder", "engine-feeder", {{"AdfSideSwitch", std::nullopt}}},
      // The engine's two-sided feeder on a motor of 600 full steps an inch.
      {"engine-feeder-steps600", "engine-feeder", {{"MotorDpi", "1200, 600"}}},
      // Stored shading on the engine's two-sided feeder: records at 300 dpi in
      // files, made on the calibration sheet, fed 60 steps past the feeder
      // sensor and ejected out of the exit (2600 steps, 2.2 in, past the
      // sensor); the cover checked before each resolution.
      {"generation-feeder",
       "engine-feeder",
       {{"AdfSideSwitch", std::nullopt},
        {"ShadingFile", "300, 0, 0, 0"},
        {"NoticeCalibrateSheet", "1, 0"},
        {"CoverSel", "1, 0"},
        {"EjectPaper", "2100"},
        {"AdfCaps", "0, 0, 0, 60, 1"}}},
      // Without a calibration sheet: the whole-line shading lead-in reaches
      // back to period 0 (the window starting at the first photosite, period 32).
      {"generation-feeder-plain", "generation-feeder", {{"NoticeCalibrateSheet", "0, 0"}, {"WholeLineShading", "32"}}},
      // generation-feeder-plain whose dark pass is refused: 2 lines read, the
      // lowest and the highest dropped, none left to average.
      {"generation-feeder-baddark",
       "generation-feeder",
       {{"NoticeCalibrateSheet", "0, 0"}, {"PixelDarkFilter", "2, 1, 1, 0, 0, 0"}}},
      // Without a calibration sheet or cover check: the rear side loads the
      // flatbed's record and a second controller would make the pair, so a
      // resolution makes only the front record.
      {"generation-feeder-fromfb",
       "generation-feeder",
       {{"NoticeCalibrateSheet", "0, 0"}, {"CoverSel", "0, 0"}, {"ShadingFileFromFB", "0, 1"}, {"Slave", "1"}}},
      // The TrueGray 8-bit records of the front, the rear and the pair beside
      // the colour ones.
      {"generation-feeder-truegray", "generation-feeder", {{"TrueGray", "1"}}},
      // The same feeder one-sided: the colour record and the TrueGray one.
      {"generation-feeder-truegray-onesided",
       "generation-feeder",
       {{"TrueGray", "1"}, {"AdfDuplex", "0"}, {"AdfCaps", "0, 0, 0, 60, 0"}}},
      // The engine's two-sided feeder with the product's motor tables, without
      // the front-end and shading measurements; feeder steps of 1/4, chunks of
      // 32 gray lines, the cover switch watched, the next page fed ahead,
      // background 200.
      {"api-scan-feeder",
       "engine-feeder",
       {{"AdfStepSel", "2"},
        {"CoverSel", "1, 0"},
        {"AdfPrefetch", "1"},
        {"BackGround", "200"},
        {"LimitScan", "81600"},
        {"SkipAutoAfe", "1, 1, 1"},
        {"Motor/Slope",
         "kAGXAaQBtQHJAeAB+QEVAjICUgJzApYCuwLhAgkDMgNcA4gDtQPkAxMERAR2BKoE3gQTBUoFggW6BfQFLgZqBqcG5AYjB2IHowfk"
         "ByYIaQitCPIINwl9CcUJDQpWCp8K6go1C4ELzgsbDGkMuAwIDVgNqg38DU4OoQ71DkoPoA8="},
        {"Motor/CURVE", "20, 4000, 150"}}},
      // The GL843 model's settings with positions in 1/600 inch, a unit
      // coarser than its 2400 dpi sensor's lines.
      {"models-gl843-unit600",
       "models/gl843",
       {{"UnitDpi", "600"},
        {"/AreaPage", "7, 420, 5100, 7020, 1"},
        {"/AreaShading", "0, 120, 5100, 0, 0"},
        {"/PageSize", "5100, 7020, 2400, 3000, 2400, 3000"}}},
      // The whole scan in one transfer.
      {"api-scan-feeder-whole", "api-scan-feeder", {{"LimitScan", "0"}}},
      // For comparing feeder scans with their sheets, set as the model is
      // wired and reads: the feeder's front mirrored at the ADF level only,
      // the product's feed length (AdfCaps all 0), the front end and the
      // shading measured at every start, over the whole line from its first
      // period.
      {"api-scan-feeder-page",
       "api-scan-feeder-whole",
       {{"AdfCaps", "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0"},
        {"SkipAutoAfe", "0, 0, 0"},
        {"WholeLineShading", "32"},
        {"AdfDoMirrorImage", "0, 0"},
        {"ADF/AdfDoMirrorImage", "1, 0"}}},
  };
  return all;
}

inline const Overlay* FindOverlay(const std::string& name) {
  for (const Overlay& o : Overlays())
    if (o.name == name) return &o;
  return nullptr;
}

// The settings file of a fixture folder under tests/fixtures, of an overlay,
// or ("") the product's; empty when there is none.
inline std::string FixtureText(const std::string& name) {
  if (const Overlay* o = FindOverlay(name)) {
    const std::string base = FixtureText(o->base);
    return base.empty() ? base : WithSettings(base, o->values);
  }
  std::ifstream in(name.empty() ? std::string(DRAVEX_PRODUCT_SETTINGS)
                                : std::string(DRAVEX_TEST_FIXTURES) + "/" + name + "/ScanInfoVID_7a9b_PID_9100.plist",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder that holds a fixture's settings: its folder under
// tests/fixtures, or for an overlay one written in a temporary folder on
// first use and removed when the process that made it ends.
inline std::string FixtureFolder(const std::string& name) {
  if (!FindOverlay(name)) return std::string(DRAVEX_TEST_FIXTURES) + "/" + name;
  struct Made {
    std::string root;
    pid_t owner = getpid();
    std::map<std::string, std::string> folders;
    Made() {
      char tmpl[] = "/tmp/dravex-overlays-XXXXXX";
      if (mkdtemp(tmpl)) root = tmpl;
    }
    ~Made() {
      std::error_code ec;
      if (!root.empty() && getpid() == owner) std::filesystem::remove_all(root, ec);
    }
  };
  static Made made;
  auto it = made.folders.find(name);
  if (it != made.folders.end()) return it->second;
  const std::string folder = made.root + "/" + name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/ScanInfoVID_7a9b_PID_9100.plist", std::ios::binary | std::ios::trunc) << FixtureText(name);
  return made.folders[name] = folder;
}

}  // namespace settings_test
