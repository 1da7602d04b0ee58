// The persistent state: what the scanner keeps between runs of the
// demonstration. The serial flash and the EEPROM keep their contents through
// a power loss; the user-data records live in controller memory, which keeps
// them while the scanner is powered. All three go to and come from a state
// file on request.
//
// File: the line "DRAVEX-VSTATE", then version, chip and flash size (u32
// little-endian each), then sections of a 4-byte tag, an address and a length
// (u32 each) and the bytes: "FLSH" flash bytes (sectors not in the file are
// erased), "USER" controller memory of a user-data area, "EEPR" the EEPROM's
// 64 words.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "AtomicFile.h"
#include "Device.h"

namespace vscan {

namespace {
constexpr char kMagic[] = "DRAVEX-VSTATE\n";
constexpr uint32_t kVersion = 1;
constexpr uint32_t kChunk = 4096;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void Section(std::vector<uint8_t>& out, const char* tag, uint32_t address, const uint8_t* bytes, uint32_t n) {
  out.insert(out.end(), tag, tag + 4);
  Put32(out, address);
  Put32(out, n);
  out.insert(out.end(), bytes, bytes + n);
}

bool Fail(std::string* error, const std::string& path, const std::string& why) {
  if (error) *error = "state file " + path + ": " + why;
  return false;
}

struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool Take(size_t n) { return b.size() - at >= n; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
    at += 4;
    return v;
  }
};
}  // namespace

bool SaveState(const Device& d, const std::string& path, std::string* error) {
  std::vector<uint8_t> out(kMagic, kMagic + std::strlen(kMagic));
  Put32(out, kVersion);
  Put32(out, uint32_t(d.config.chip));
  Put32(out, d.flash.Size());
  const std::vector<uint8_t>& flash = d.flash.Data();
  for (uint32_t a = 0; a < flash.size(); a += kChunk) {
    const uint32_t n = std::min<uint32_t>(kChunk, uint32_t(flash.size()) - a);
    if (std::any_of(flash.begin() + a, flash.begin() + a + n, [](uint8_t v) { return v != 0xFF; }))
      Section(out, "FLSH", a, flash.data() + a, n);
  }
  std::vector<uint8_t> area(layout::kUserAreaBytes);
  for (uint32_t a : layout::UserAreas(d.config.chip)) {
    d.memory.dram.Read(a, area.data(), area.size());
    Section(out, "USER", a, area.data(), uint32_t(area.size()));
  }
  std::vector<uint8_t> words;
  for (uint16_t w : d.eeprom.words) {
    words.push_back(uint8_t(w));
    words.push_back(uint8_t(w >> 8));
  }
  Section(out, "EEPR", 0, words.data(), uint32_t(words.size()));

  // Written whole to a temporary file, then put in place.
  std::string why;
  if (!cf::WriteFileAtomically(path, out.data(), out.size(), &why)) {
    if (error) *error = "state file " + why;
    return false;
  }
  return true;
}

bool LoadState(Device& d, const std::string& path, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(error, path, "is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, path, "cannot be read");
  // Nothing valid is larger than the flash, the user areas and the EEPROM.
  const size_t limit = d.flash.Size() + (layout::UserAreas(d.config.chip).size() + 1) * 1024 + 65536;
  std::vector<uint8_t> b;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    b.insert(b.end(), buf, buf + in.gcount());
    if (b.size() > limit) return Fail(error, path, "too large for a state file");
  }
  const size_t magic = std::strlen(kMagic);
  if (b.size() < magic + 12 || std::memcmp(b.data(), kMagic, magic) != 0)
    return Fail(error, path, "not a virtual scanner state file");
  Reader r{b, magic};
  if (r.U32() != kVersion) return Fail(error, path, "unknown version");
  if (r.U32() != uint32_t(d.config.chip)) return Fail(error, path, "holds the state of another controller");
  if (r.U32() != d.flash.Size()) return Fail(error, path, "holds a flash of another size");

  // Everything is checked before anything is applied.
  std::vector<uint8_t> flash(d.flash.Size(), 0xFF);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> user;
  std::array<uint16_t, 64> words = d.eeprom.words;
  const std::vector<uint32_t> areas = layout::UserAreas(d.config.chip);
  while (r.at < b.size()) {
    if (!r.Take(12)) return Fail(error, path, "a section is cut short");
    const std::string tag(b.begin() + long(r.at), b.begin() + long(r.at) + 4);
    r.at += 4;
    const uint32_t address = r.U32(), n = r.U32();
    if (!r.Take(n)) return Fail(error, path, "a section is cut short");
    const uint8_t* bytes = b.data() + r.at;
    r.at += n;
    if (tag == "FLSH") {
      if (address > flash.size() || n > flash.size() - address) return Fail(error, path, "flash bytes out of range");
      std::copy(bytes, bytes + n, flash.begin() + address);
    } else if (tag == "USER") {
      if (n > layout::kUserAreaBytes || std::find(areas.begin(), areas.end(), address) == areas.end())
        return Fail(error, path, "memory outside the user-data areas");
      user.emplace_back(address, std::vector<uint8_t>(bytes, bytes + n));
    } else if (tag == "EEPR") {
      if (address != 0 || n != 128) return Fail(error, path, "EEPROM section of the wrong size");
      for (size_t i = 0; i < 64; ++i) words[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    } else {
      return Fail(error, path, "unknown section");
    }
  }
  d.flash.Data() = std::move(flash);
  for (auto& [address, bytes] : user) d.memory.dram.Write(address, bytes.data(), bytes.size());
  d.eeprom.words = words;
  return true;
}

// ---- control and observation ----

bool VirtualScanner::SaveState(const std::string& path, std::string* error) {
  std::lock_guard g(lock_);
  return vscan::SaveState(*device_, path, error);
}

bool VirtualScanner::LoadState(const std::string& path, std::string* error) {
  std::lock_guard g(lock_);
  return vscan::LoadState(*device_, path, error);
}

// The file is checked when it is named: a path that is no regular file (a
// folder, a FIFO that would block the read) or that cannot be written is
// refused then, not at the first save.
bool VirtualScanner::UseStateFile(const std::string& path, std::string* error) {
  std::lock_guard g(lock_);
  device_->stateFile.clear();
  if (path.empty()) return Fail(error, path, "no file named");
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return Fail(error, path, "is not a regular file");
  // Saving writes a temporary file beside it and renames it into place.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  if (::access(folder.c_str(), W_OK | X_OK) != 0 || (exists && ::access(path.c_str(), W_OK) != 0)) {
    std::string why = "cannot be written: ";
    why.append(std::strerror(errno));
    return Fail(error, path, why);
  }
  if (exists && !vscan::LoadState(*device_, path, error)) return false;  // a file that does not load is left as it is
  device_->stateFile = path;
  return true;
}

std::vector<uint8_t> VirtualScanner::UserRecord(int n) const {
  std::lock_guard g(lock_);
  std::vector<uint8_t> out(32);
  device_->memory.dram.Read(layout::UserRecord(*device_, n), out.data(), out.size());
  return out;
}

}  // namespace vscan
