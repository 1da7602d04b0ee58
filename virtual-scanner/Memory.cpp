// The controller's memories and the bus address space of the fourth generation.
#include <algorithm>
#include <cstring>

#include "Device.h"

namespace vscan {

// Keeps the simulated controller's memories and answers accesses to them by address. SparseMemory
// stores only the pages that were written, so a large address space costs little, and reading
// never creates a page. Device::BusWrite and Device::BusRead test the address in the same order,
// first the SPI controller, then the APB words, and leave the rest to DRAM, so a value written
// through the bus is looked for in the same place when read.
uint8_t SparseMemory::Get(uint32_t address) const {
  auto it = pages_.find(address / kPage);
  return it == pages_.end() ? 0 : it->second[address % kPage];
}

void SparseMemory::Set(uint32_t address, uint8_t value) {
  // try_emplace finds or creates the page in one lookup; a new page is zeroed here because the
  // rest of it must go on reading 0.
  auto [it, inserted] = pages_.try_emplace(address / kPage);
  if (inserted) it->second.fill(0);
  it->second[address % kPage] = value;
}

// Page by page: unwritten pages read 0.
void SparseMemory::Read(uint32_t address, uint8_t* out, size_t n) const {
  while (n) {
    const uint32_t offset = address % kPage;
    // An access that crosses a page is split: with 10 bytes left in the page, 30 bytes begin with
    // a chunk of 10.
    const size_t chunk = std::min<size_t>(n, kPage - offset);
    auto it = pages_.find(address / kPage);
    if (it == pages_.end())
      std::memset(out, 0, chunk);
    else
      std::memcpy(out, it->second.data() + offset, chunk);
    out += chunk;
    address += uint32_t(chunk);
    n -= chunk;
  }
}

void SparseMemory::Write(uint32_t address, const uint8_t* in, size_t n) {
  while (n) {
    const uint32_t offset = address % kPage;
    const size_t chunk = std::min<size_t>(n, kPage - offset);
    auto [it, inserted] = pages_.try_emplace(address / kPage);
    if (inserted) it->second.fill(0);
    std::memcpy(it->second.data() + offset, in, chunk);
    in += chunk;
    address += uint32_t(chunk);
    n -= chunk;
  }
}

void Memories::PowerOn() {
  dram.Clear();
  sram.Clear();
  slave.Clear();
  apb.clear();
  dramPointer = 0;
  sramPointer = 0;
  transferAddress = 0;
  apbAddress = 0;
}

namespace {
constexpr uint32_t kApbFirst = 0x01000000, kApbEnd = 0x01000A80;
constexpr uint32_t kSpiFirst = 0x03000000, kSpiEnd = 0x03000010;
}  // namespace

// Writes through the address form: the APB words, the SPI controller, or
// memory. An access to the SPI controller is taken whole.
void Device::BusWrite(uint32_t address, const uint8_t* bytes, size_t n) {
  if (address >= kSpiFirst && address < kSpiEnd) {
    spi.Write(address, bytes, n);
    return;
  }
  if (address >= kApbFirst && address < kApbEnd) {
    // Bytes pair up low first under an even key: 0x34, 0x12 at 0x01000010 store 0x1234.
    for (size_t i = 0; i + 1 < n; i += 2) memory.apb[(address + i) & ~1u] = uint16_t(bytes[i] | bytes[i + 1] << 8);
    return;
  }
  memory.dram.Write(address, bytes, n);
}

void Device::BusRead(uint32_t address, uint8_t* out, size_t n) {
  if (address >= kSpiFirst && address < kSpiEnd) {
    spi.Read(address, out, n);
    return;
  }
  if (address >= kApbFirst && address < kApbEnd) {
    for (size_t i = 0; i < n; ++i) {
      auto it = memory.apb.find((address + i) & ~1u);
      uint16_t w = it == memory.apb.end() ? 0 : it->second;
      // An odd address takes the word's high byte, so byte reads undo the pairing in BusWrite.
      out[i] = uint8_t(((address + i) & 1) ? w >> 8 : w);
    }
    return;
  }
  memory.dram.Read(address, out, n);
}

}  // namespace vscan
