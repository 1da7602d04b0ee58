// The bridge's vendor request codes and the helpers the connection's source
// files share.
#pragma once

namespace ciousb {

constexpr unsigned short REQ_BULK_SETUP = 0x82;
constexpr unsigned short REQ_REG_ADDR = 0x83;
constexpr unsigned short REQ_REG_READ = 0x84;
constexpr unsigned short REQ_REG_WRITE = 0x85;
constexpr unsigned short REQ_BUS_READ = 0x8A;
constexpr unsigned short REQ_BUS_WRITE = 0x8B;
constexpr unsigned short REQ_USB_REG = 0x8C;
constexpr unsigned short REQ_END_TRANSFER = 0x8D;
constexpr unsigned short REQ_STATUS = 0x8E;

// The most data one control request carries.
constexpr unsigned kMaxControlChunk = 64;

inline void PutLE32(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace ciousb
