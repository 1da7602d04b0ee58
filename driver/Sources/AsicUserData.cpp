// The device's user-data records (the host copy, its marker, the lamp record)
// and the words of the serial EEPROM.
#include <cstdint>
#include <cstring>

#include "Asic.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

namespace {

constexpr unsigned kRecordBytes = 32;
constexpr unsigned kMarkerOffset = 24;
constexpr unsigned char kMarker[8] = {'k', 'b', 'r', 'e', 'n', 'o', 'l', 0};

void PutInt32(unsigned char* p, int v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

}  // namespace

// Loads record n into the host copy. True when it carries the marker, or when
// the model keeps no user data (the copy is then all zeros).
bool CAsic::ReadUserData(int n) {
  std::memset(m_UserData, 0, sizeof m_UserData);
  if (DisableUserData() == 1) return true;
  unsigned char buf[512] = {};
  unsigned int count = Bcd() > 0x1FF ? 512 : 64;
  if (!ReadData(_UserAddr(n), buf, count)) return false;
  unsigned char* image = m_UserData + 2;
  std::memcpy(image, buf, kRecordBytes);
  return std::memcmp(image + kMarkerOffset, kMarker, sizeof kMarker) == 0;
}

// Record 1 goes from the host copy as its caller filled it; record 0 is the
// lamp record, its other fields zero.
bool CAsic::WriteUserData(int n) {
  if (DisableUserData() == 1) return true;
  unsigned char lamp[kRecordBytes] = {};
  unsigned char* image = m_UserData + 2;
  if (n == 0) {
    PutInt32(lamp, m_nLampStartTick);
    PutInt32(lamp + 4, m_nLampSelect);
    image = lamp;
  }
  std::memcpy(image + kMarkerOffset, kMarker, sizeof kMarker);
  unsigned int count = kRecordBytes;
  return WriteData(_UserAddr(n), image, count);
}

bool CAsic::CleanUserData(int n) {
  if (DisableUserData() == 1) return true;
  std::memset(m_UserData, 0, sizeof m_UserData);
  unsigned int count = kRecordBytes;
  return WriteData(_UserAddr(n), m_UserData + 2, count);
}

// Words of the serial EEPROM (64 words of 16 bits, Microwire commands through
// register 0x8B: 0x30 write enable, 0x80 + address read, 0x00 write disable;
// the word comes in 0x8F low, 0x8E high). Only the busy tests decide success.
bool CAsic::ReadFromNVRAM(unsigned char* data, unsigned short address, unsigned short count) {
  if (!data && count != 0) return false;
  _EPROMSEL(1, true);
  WriteReg(0x8B, static_cast<unsigned char>(0x30));
  if (!CheckBusy()) return false;
  unsigned char command = static_cast<unsigned char>(0x80 | (address & 0x3F));
  for (unsigned i = 0; i < count; ++i) {
    WriteReg(0x8B, command);
    unsigned char b = 0;
    ReadReg(0x8F, &b);
    uint16_t word = b;
    std::memcpy(data + 2 * i, &word, sizeof word);
    if (!CheckBusy()) return false;
    b = 0;
    ReadReg(0x8E, &b);
    word = static_cast<uint16_t>(word + b * 256);
    std::memcpy(data + 2 * i, &word, sizeof word);
    command = static_cast<unsigned char>((command & 0xC0) | ((command + 1) & 0x3F));
    if (!CheckBusy()) return false;
  }
  WriteReg(0x8B, static_cast<unsigned char>(0x00));
  if (!CheckBusy()) return false;
  _EPROMSEL(0, true);
  return true;
}
