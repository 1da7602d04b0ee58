// The built-in models.
#include "Device.h"

namespace vscan {

namespace {
std::vector<ModelConfig> BuiltIn() {
  std::vector<ModelConfig> m;
  auto add = [&](const char* name, uint16_t bcd, bool hs, Chip chip, FrontEndKind afe, const char* product) {
    ModelConfig c;
    c.name = name;
    c.bcdDevice = bcd;
    c.highSpeed = hs;
    c.chip = chip;
    c.frontEnd = afe;
    c.productName = product;
    m.push_back(c);
  };
  // The product: a book scanner on the GL846 family with the serial-flash
  // controller, front-panel buttons, LEDs and a seven-segment display.
  add("default", 0x602, true, Chip::GL846, FrontEndKind::WM8199, "Lumafolio 9100");
  // Its panel: six target buttons and the counter's up and down.
  m.back().buttons = {{"PDF", 0x01, 0x01}, {"Copy", 0x02, 0x02}, {"EMail", 0x03, 0},  {"File", 0x04, 0},
                      {"Scan", 0x05, 0},   {"OCR", 0x06, 0},    {"Up", 0x07, 0},     {"Down", 0x08, 0}};
  add("gl646", 0x101, false, Chip::GL646, FrontEndKind::WM8199, "Virtual GL646 scanner");
  add("gl841", 0x302, true, Chip::GL841, FrontEndKind::ES8140, "Virtual GL841 scanner");
  add("gl841-early", 0x200, true, Chip::GL841, FrontEndKind::ES8140, "Virtual early GL841 scanner");
  add("gl843", 0x400, true, Chip::GL843, FrontEndKind::AD9826, "Virtual GL843 scanner");
  add("gl843ex", 0x500, true, Chip::GL843Ex, FrontEndKind::WM8199, "Virtual GL843 extended scanner");
  add("gl846", 0x600, true, Chip::GL846, FrontEndKind::HT82V36, "Virtual GL846 scanner");
  // Every other model has two buttons on the GPIO port and in the interrupt byte.
  for (auto& c : m)
    if (c.buttons.empty()) c.buttons = {{"Button 1", 0x01, 0x01}, {"Button 2", 0x02, 0x02}};
  return m;
}
}  // namespace

std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (auto& c : BuiltIn()) names.push_back(c.name);
  return names;
}

bool FindModel(const std::string& name, ModelConfig* out) {
  const std::string want = name.empty() ? "default" : name;
  for (auto& c : BuiltIn()) {
    if (c.name == want) {
      if (out) *out = c;
      return true;
    }
  }
  return false;
}

ModelConfig Model(const std::string& name) {
  ModelConfig c;
  if (!FindModel(name, &c)) FindModel("default", &c);
  return c;
}

}  // namespace vscan
