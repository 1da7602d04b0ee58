// The controller's memory (data, SRAM, the second controller's memory, the
// APB and AHB buses) and the serial flash behind the bridge.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "CIOUSB.h"
#include "CIOUSBShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

using namespace iokit;
using namespace ciousb;

// From release 0x600 the address travels in the set-up header of each transaction. Below that
// StartReadTransaction ignores its address argument, so the address has to be in the controller's
// register before the transaction starts. On return len holds the bytes read, but it stays as
// passed when that register write fails.
bool CIOUSB::ReadData(unsigned int address, void* buf, unsigned int& len) {
  if (Bcd() >= 0x600) return ReadTransaction(buf, len, address);
  // Register 0x29 gets the full address, while 0x2A gets only its low 16 bits: 0x12345 would
  // arrive there as 0x2345.
  bool ok = Bcd() >= 0x400 ? WriteReg(0x29, static_cast<unsigned int>(address))
                           : WriteReg(0x2A, static_cast<unsigned short>(address));
  return ok && ReadTransaction(buf, len, address);
}

// Below 0x600 WriteTransaction splits the data into pieces of at most 0xFE00 bytes: 70000 bytes go
// as 65024 and 4976. The address register is written once, ahead of the first piece.
bool CIOUSB::WriteData(unsigned int address, void* buf, unsigned int& len) {
  if (Bcd() >= 0x600) return WriteTransaction(buf, len, address);
  bool ok = Bcd() >= 0x400 ? WriteReg(0x29, static_cast<unsigned int>(address))
                           : WriteReg(0x2A, static_cast<unsigned short>(address));
  return ok && WriteTransaction(buf, len, address);
}

bool CIOUSB::WriteData1(unsigned int address, void* buf, unsigned int& len) { return WriteData(address, buf, len); }

// Host order to little-endian and back: nothing to do on a little-endian host.
bool CIOUSB::WriteDataInt16Host(unsigned int address, void* buf, unsigned int& len) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return WriteData(address, buf, len);
}

bool CIOUSB::WriteDataInt32Host(unsigned int address, void* buf, unsigned int& len) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return WriteData(address, buf, len);
}

// Swaps in place, 0x11223344 becoming 0x33441122. A second pass restores the words, which is how
// WriteDataInt16swap16BitIn32Host gives the caller's buffer back.
void CIOUSB::SwapUInt16inUInt32(unsigned int* words, unsigned int count) {
  for (unsigned i = 0; i < count; ++i) words[i] = (words[i] << 16) | (words[i] >> 16);
}

namespace {
// The same on a buffer of any alignment.
void SwapHalves(void* buf, unsigned count) {
  auto* p = static_cast<unsigned char*>(buf);
  for (unsigned i = 0; i < count; ++i) {
    unsigned int w;
    // Going through a local word avoids reading the buffer through a misaligned int pointer.
    std::memcpy(&w, p + 4 * i, 4);
    CIOUSB::SwapUInt16inUInt32(&w, 1);
    std::memcpy(p + 4 * i, &w, 4);
  }
}
}  // namespace

// The halves are swapped back over the words that were swapped, whatever
// length the write handed back.
bool CIOUSB::WriteDataInt16swap16BitIn32Host(unsigned int address, void* buf, unsigned int& len) {
  // Only whole words are swapped: with len 10 the first 8 bytes are, and bytes 8 and 9 go out as
  // they stand. The caller's buffer is altered during the write, so it must be writable and not in
  // use elsewhere.
  const unsigned words = len / 4;
  SwapHalves(buf, words);
  bool ok = WriteDataInt16Host(address, buf, len);
  SwapHalves(buf, words);
  return ok;
}


bool CIOUSB::WriteSramData(unsigned short address, void* buf, unsigned int& len) {
  if (Bcd() >= 0x600) {
    // WriteRawData trims its count to m_nPending. Left at 0, it would turn len into 0 and report
    // success with nothing sent.
    m_nPending = len;
    return SetupBulkLength(address, len, 1) && WriteRawData(buf, len);
  }
  // Releases below 0x300 are sent nothing and the call still returns true, so success alone does
  // not prove a write.
  if (Bcd() < 0x300) return true;
  DumpSramData(address, static_cast<unsigned char*>(buf), len);
  m_nPending = len;
  bool ok = WriteReg(0x5B, address) && SetRegAddr(0x28) && SetBulkMode(1, 0, len) && WriteRawData(buf, len);
  // Runs after a failed step too, and its own result is not reported. WriteRawData does not lower
  // m_nPending, so for any len above 0 this sends the end-of-transfer request.
  EndWriteTransaction();
  return ok;
}

bool CIOUSB::WriteSramDataInt16Host(unsigned short address, void* buf, unsigned int& len) {
  static_assert(std::endian::native == std::endian::little, "a big-endian host needs the word swaps");
  return WriteSramData(address, buf, len);
}

bool CIOUSB::ReadSramData(unsigned short address, void* buf, unsigned int& len) {
  // Here true comes back with buf untouched, so the caller sees whatever the buffer held before.
  if (Bcd() < 0x300) return true;
  // A read transaction of its own: nothing of an earlier one is carried in.
  const unsigned packet = InPacket();
  m_nPending = len;
  // The residue is what is missing to a whole packet: len 1000 with 512-byte packets leaves 488 in
  // the last one and gives 24. The outer remainder turns a full packet into 0. EndReadTransaction
  // works from this value.
  m_nResidue = (packet - len % packet) % packet;
  m_nCarry = 0;
  if (Bcd() >= 0x600) return SetupBulkLength(address, len, 0) && ReadRawData(buf, len);
  return WriteReg(0x5B, address) && SetRegAddr(0x4E) && SetBulkMode(0, 0, len) && ReadRawData(buf, len) &&
         EndReadTransaction(nullptr);
}

// Slave memory through control requests: the transfer address, then the data
// in pieces of at most 64 bytes. Nothing is sent to a wrong address: a failed
// address request fails the transfer.
bool CIOUSB::Slave_WriteBulkData(unsigned int address, unsigned char* data, unsigned int length) {
  // The address goes out once, low byte first, with index 11. The data requests use index 12 and
  // carry no position, so the pieces must follow in order.
  unsigned char a[4];
  PutLE32(a, address);
  if (!ControlWrite(REQ_BUS_WRITE, 4, a, 11)) return false;
  unsigned off = 0;
  // The strict comparison leaves 1 to 64 bytes for the last request: 130 bytes go as 64, 64 and 2,
  // and 128 as 64 and 64 with no empty request after them. A length of 0 still sends one request
  // without data.
  while (length - off > kMaxControlChunk) {
    if (!ControlWrite(REQ_BUS_WRITE, kMaxControlChunk, data + off, 12)) return false;
    off += kMaxControlChunk;
  }
  return ControlWrite(REQ_BUS_WRITE, length - off, data + off, 12);
}

bool CIOUSB::Slave_ReadBulkData(unsigned int address, unsigned char* data, unsigned int length) {
  unsigned char a[4];
  PutLE32(a, address);
  // Even for a read the address is set by a write request. When a later piece fails, the earlier
  // ones are already in data.
  if (!ControlWrite(REQ_BUS_WRITE, 4, a, 11)) return false;
  unsigned off = 0;
  while (length - off > kMaxControlChunk) {
    if (!ControlRead(REQ_BUS_READ, kMaxControlChunk, data + off, 12)) return false;
    off += kMaxControlChunk;
  }
  return ControlRead(REQ_BUS_READ, length - off, data + off, 12);
}

// Sets the address for the data request that follows; ReadBulkData calls it before each
// APBReadData when it walks the APB range two bytes at a time.
bool CIOUSB::APBWriteAddr(unsigned int address) {
  unsigned char a[4];
  PutLE32(a, address);
  return ControlWrite(REQ_BUS_WRITE, 4, a, 6);
}

bool CIOUSB::APBWriteData(unsigned int value) {
  unsigned char v[4];
  PutLE32(v, value);
  return ControlWrite(REQ_BUS_WRITE, 4, v, 5);
}

bool CIOUSB::APBReadData(unsigned int* value) {
  unsigned char v[4] = {};
  // The bytes arrive low first: 78 56 34 12 gives 0x12345678. On failure *value is left alone.
  if (!ControlRead(REQ_BUS_READ, 4, v, 5)) return false;
  *value = unsigned(v[0]) | unsigned(v[1]) << 8 | unsigned(v[2]) << 16 | unsigned(v[3]) << 24;
  return true;
}

bool CIOUSB::AHBWriteAddr(unsigned int address) {
  unsigned char a[4];
  PutLE32(a, address);
  return ControlWrite(REQ_BUS_WRITE, 4, a, 3);
}

// ---------------------------------------------------------------------------
// Serial flash

namespace {
// The serial-flash controller's words on the bus (release number 0x602).
constexpr unsigned kSpiDivider = 0x03000000;
// These words lie two bytes apart, and their order matters: the bulk writes below start at one of
// them and send the values for it and its successors in a single transfer.
constexpr unsigned kSpiStart = 0x03000004;
constexpr unsigned kSpiStatus = 0x03000006;
constexpr unsigned kSpiLength = 0x03000008;
constexpr unsigned kSpiCommandLo = 0x0300000A;
constexpr unsigned kSpiCommandHi = 0x0300000C;
constexpr unsigned kSpiFifo = 0x0300000E;

// These are bit masks within the status word, not states; SpiWaitStatus tests one and writes the
// same bit back to clear it.
constexpr unsigned short kSpiRxDone = 1;
constexpr unsigned short kSpiTxDone = 2;

constexpr unsigned kSpiPiece = 32;       // data bytes per SPI command
constexpr unsigned kFlashPage = 256;     // a program never crosses a page
constexpr unsigned kFlashSector = 0x10000;

constexpr uint32_t kSpiWaitTicks = 9999;
constexpr uint32_t kWipWaitTicks = 60000;

// Little-endian words as bytes for the bus.
std::vector<unsigned char> Words(std::initializer_list<unsigned short> words) {
  // Shifting fixes the byte order whatever the host: 0x0810 becomes 10 08.
  std::vector<unsigned char> b;
  for (unsigned short w : words) {
    b.push_back(static_cast<unsigned char>(w));
    b.push_back(static_cast<unsigned char>(w >> 8));
  }
  return b;
}
}  // namespace

bool CIOUSB::SPI_WriteBusData(unsigned int address, unsigned short word) {
  std::vector<unsigned char> b = Words({word});
  // The set-up header announces 2 bytes, while BulkWrite pads the transfer itself with zeros to a
  // whole packet.
  unsigned len = 2;
  return WriteBulkData(address, b.data(), len);
}

bool CIOUSB::SPI_ReadBusData(unsigned int address, unsigned short* word) {
  unsigned char b[2] = {};
  unsigned len = 2;
  if (!ReadBulkData(address, b, len)) return false;
  *word = static_cast<unsigned short>(b[0] | b[1] << 8);
  return true;
}

// The length counts FIFO bytes, which for flash data is eight times the number of data bytes.
bool CIOUSB::SPI_WriteTxData(unsigned char* data, unsigned int length) {
  return WriteBulkData(kSpiFifo, data, length);
}

bool CIOUSB::SPI_ReadRxData(unsigned char* data, unsigned int length) { return ReadBulkData(kSpiFifo, data, length); }

// Polls the status word for a done bit, for at most 9999 ticks.
bool CIOUSB::SpiWaitStatus(unsigned short bit, bool clear, bool pause) {
  const uint32_t start = TickCount();
  for (;;) {
    unsigned short status = 0;
    if (!SPI_ReadBusData(kSpiStatus, &status)) return false;
    // Clearing the bit keeps the next wait from taking this completion for its own. If the
    // clearing write fails, the wait fails.
    if (status & bit) return clear ? SPI_WriteBusData(kSpiStatus, bit) : true;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
    // 0x20 ticks. The check follows the status read, so the status is polled at least once.
    if (TickCount() - start > kSpiWaitTicks) return false;
    if (pause) platform::usleep(100000);
  }
}

// Leaves the done bit set, so the caller has to clear it before the next receive; SFlash_Read does
// that itself.
bool CIOUSB::SPI_WaitRxDone() { return SpiWaitStatus(kSpiRxDone, false, false); }
bool CIOUSB::SPI_WaitRxDone_Clear() { return SpiWaitStatus(kSpiRxDone, true, false); }
bool CIOUSB::SPI_WaitTxDone_Clear() { return SpiWaitStatus(kSpiTxDone, true, true); }

// Sends the flash's write-enable opcode 0x06. The start word comes last, since it sets off what
// the length word and the FIFO then hold.
bool CIOUSB::SFlash_WREN() {
  return SPI_WriteBusData(kSpiLength, 0) && SPI_WriteBusData(kSpiFifo, 0x0606) && SPI_WriteBusData(kSpiStart, 0x20) &&
         SPI_WaitTxDone_Clear();
}

bool CIOUSB::SFlash_WRDI() {
  return SPI_WriteBusData(kSpiLength, 0) && SPI_WriteBusData(kSpiFifo, 0x0404) && SPI_WriteBusData(kSpiStart, 0x20) &&
         SPI_WaitTxDone_Clear();
}

bool CIOUSB::SFlash_ChkWIP() {
  const uint32_t start = TickCount();
  // These go to the length word and the two command words after it; 0x05 is the flash's
  // read-status opcode.
  std::vector<unsigned char> rdsr = Words({0x0800, 0x0505, 0x0505});
  for (;;) {
    // Set again on each pass because WriteBulkData takes the length by reference.
    unsigned len = unsigned(rdsr.size());
    unsigned short status = 0;
    bool ok = WriteBulkData(kSpiLength, rdsr.data(), len) && SPI_WriteBusData(kSpiStart, 0x10) &&
              SPI_WaitRxDone_Clear() && SPI_ReadBusData(kSpiFifo, &status);
    // Returns true once the flash is idle: bit 0 of its status is set while a program or erase
    // runs. A bus failure ends the loop at once, and only a busy flash is polled until the time
    // limit.
    if (ok && (status & 1) == 0) return true;
    if (!ok || TickCount() - start >= kWipWaitTicks) return false;
  }
}

bool CIOUSB::SPI_init() {
  if (Bcd() == 0x602) {
    // Both values are kept because SpiProgram sends them again with every start. The constructor
    // sets the same ones, so they are valid even before this call.
    m_wSpiDiv = 4;
    if (!SPI_WriteBusData(kSpiDivider, m_wSpiDiv)) return false;
    m_wSpiCtrl = 1;
    return SPI_WriteBusData(kSpiDivider + 2, m_wSpiCtrl);
  }
  unsigned char one = 1, zeros[4] = {};
  return ControlWrite(REQ_BUS_WRITE, 1, &one, 7) && ControlWrite(REQ_BUS_WRITE, 4, zeros, 9);
}

// The bridge firmware's flash data: the start address, then pieces of at most
// 64 bytes with wIndex 15.
bool CIOUSB::BridgeFlashData(bool write, unsigned int address, unsigned char* data, unsigned int length,
                             unsigned int index) {
  unsigned char a[4];
  PutLE32(a, address);
  if (!ControlWrite(REQ_BUS_WRITE, 4, a, 11)) return false;
  unsigned off = 0;
  // Captures off by reference, so each call works at the current position. Only the index of the
  // data requests tells flash data from the slave memory transfers, whose address request is the
  // same.
  auto piece = [&](unsigned n) {
    return write ? ControlWrite(REQ_BUS_WRITE, n, data + off, index) : ControlRead(REQ_BUS_READ, n, data + off, index);
  };
  while (length - off > kMaxControlChunk) {
    if (!piece(kMaxControlChunk)) return false;
    off += kMaxControlChunk;
  }
  return piece(length - off);
}

// Flash addresses have 24 bits; a range beyond them, or with no data, sends
// nothing.
static bool FlashRangeOk(unsigned int address, unsigned int length, const void* data) {
  // The sum is formed in 64 bits: in 32 bits 0xFFFFFF00 + 0x200 would wrap to 0x100 and pass. A
  // range ending exactly at 0x1000000 is allowed.
  return uint64_t(address) + length <= 0x1000000 && (length == 0 || data != nullptr);
}

bool CIOUSB::SFlash_Read(unsigned int address, unsigned char* data, unsigned int length) {
  if (!FlashRangeOk(address, length, data)) return false;
  if (length == 0) return true;
  if (Bcd() != 0x602) return BridgeFlashData(false, address, data, length, 15);
  // The controller moves whole words: an odd start or end reads one byte more.
  const unsigned first = address & ~1u;
  // Address 5 with length 4 gives first 4 and end 10: six bytes are read and the copy at the end
  // starts at offset 1.
  const unsigned end = (address + length + 1) & ~1u;
  std::vector<unsigned char> bytes(end - first);
  // Every two data bytes occupy 16 FIFO bytes, so a full piece of 32 needs 256.
  std::vector<unsigned char> fifo(kSpiPiece * 8);
  for (unsigned a = first; a < end;) {
    const unsigned c = std::min(end - a, kSpiPiece);
    // The leading 1 lands in the status word and clears the previous piece's receive-done bit;
    // otherwise SPI_WaitRxDone could return on the old one. The next word holds the count of
    // 16-bit words less one, 0x200F for 32 bytes. The address follows, its top byte beneath the
    // read opcode 0x03: 0x012344 gives 0x2344 and 0x0301.
    std::vector<unsigned char> cmd =
        Words({1, static_cast<unsigned short>(0x2000 + c / 2 - 1), static_cast<unsigned short>(a & 0xFFFF),
               static_cast<unsigned short>(0x0300 + ((a >> 16) & 0xFF))});
    unsigned len = unsigned(cmd.size());
    if (!WriteBulkData(kSpiStatus, cmd.data(), len) || !SPI_WriteBusData(kSpiStart, 0x0810) || !SPI_WaitRxDone() ||
        !SPI_ReadRxData(fifo.data(), c * 8))
      return false;
    // Only the first two bytes of each 16-byte group are data: k = 1 takes fifo[16] and fifo[17]
    // into bytes 2 and 3 of the piece.
    for (unsigned k = 0; k < c / 2; ++k) {
      bytes[a - first + 2 * k] = fifo[16 * k];
      bytes[a - first + 2 * k + 1] = fifo[16 * k + 1];
    }
    a += c;
  }
  // The caller's buffer is filled only after all pieces have arrived, so a failed piece leaves it
  // untouched.
  if (length) std::memcpy(data, bytes.data() + (address - first), length);
  // Clears the done bit of the last piece, which no further command block will do.
  return SPI_WriteBusData(kSpiStatus, kSpiRxDone);
}

// One page program of c bytes (even, at most 32, inside one page) at an even
// address: write enable, the data into the FIFO, the command, the start, and
// the wait until the flash has finished.
bool CIOUSB::SpiProgram(unsigned int address, const unsigned char* data, unsigned int c) {
  // Mirrors the layout SFlash_Read unpacks: two data bytes at the head of each 16-byte group,
  // zeros after them. c must be at least 2, as the count field below holds c / 2 - 1.
  std::vector<unsigned char> fifo(c * 8, 0);
  for (unsigned k = 0; k < c / 2; ++k) {
    fifo[16 * k] = data[2 * k];
    fifo[16 * k + 1] = data[2 * k + 1];
  }
  std::vector<unsigned char> cmd = Words({static_cast<unsigned short>(0x2000 + c / 2 - 1),
                                          static_cast<unsigned short>(address & 0xFFFF),
                                          static_cast<unsigned short>(0x0200 + ((address >> 16) & 0xFF))});
  // Written from the divider word on, so divider, control and start go out in one transfer with
  // the start last.
  std::vector<unsigned char> go = Words({m_wSpiDiv, m_wSpiCtrl, 0x0820});
  unsigned cmdLen = unsigned(cmd.size()), goLen = unsigned(go.size());
  // The order is fixed: SFlash_WREN uses the length word and the FIFO itself, so it must finish
  // before the data and the program command are loaded.
  return SFlash_WREN() && SPI_WriteTxData(fifo.data(), c * 8) && WriteBulkData(kSpiLength, cmd.data(), cmdLen) &&
         WriteBulkData(kSpiDivider, go.data(), goLen) && SPI_WaitTxDone_Clear() && SFlash_ChkWIP();
}

// Programs length bytes at address. The flash takes one page program at a
// time: each needs its own write enable, must not cross a 256-byte page and
// must finish before the next starts. Odd edges are padded with 0xFF, which
// programs nothing.
bool CIOUSB::SFlash_Write(unsigned int address, unsigned char* data, unsigned int length) {
  // Programming can only turn 1 bits into 0, so the range must have been erased beforehand;
  // nothing here erases it.
  if (!FlashRangeOk(address, length, data)) return false;
  if (length == 0) return true;
  if (Bcd() != 0x602) return BridgeFlashData(true, address, data, length, 15);
  const unsigned first = address & ~1u;
  const unsigned end = (address + length + 1) & ~1u;
  std::vector<unsigned char> bytes(end - first, 0xFF);
  if (length) std::memcpy(bytes.data() + (address - first), data, length);
  for (unsigned a = first; a < end;) {
    // Address 0x1FD with length 6 is widened to 0x1FC up to 0x204. The first piece stops at the
    // page end with 4 bytes, and the second takes 4 from 0x200. Since a, end and the page size are
    // even, so is c.
    const unsigned toPage = kFlashPage - a % kFlashPage;
    const unsigned c = std::min({end - a, kSpiPiece, toPage});
    if (!SpiProgram(a, bytes.data() + (a - first), c)) return false;
    a += c;
  }
  return SFlash_WRDI();
}

bool CIOUSB::SFlash_SectorErase(unsigned int address) {
  if (Bcd() != 0x602) return SFlash_BlockErase(address);
  std::vector<unsigned char> cmd = Words({0x0802, 0xD8D8, 0xD8D8});
  unsigned len = unsigned(cmd.size());
  // The address follows the erase opcode through the FIFO, highest byte first, one word per byte
  // with the byte in both halves: 0x123456 goes as 0x1212, 0x3434, 0x5656.
  return SFlash_WREN() && WriteBulkData(kSpiLength, cmd.data(), len) &&
         SPI_WriteBusData(kSpiFifo, static_cast<unsigned short>(((address >> 16) & 0xFF) * 0x0101)) &&
         SPI_WriteBusData(kSpiFifo, static_cast<unsigned short>(((address >> 8) & 0xFF) * 0x0101)) &&
         SPI_WriteBusData(kSpiFifo, static_cast<unsigned short>((address & 0xFF) * 0x0101)) &&
         SPI_WriteBusData(kSpiStart, 0x20) && SPI_WaitTxDone_Clear() && SFlash_ChkWIP() && SFlash_WRDI();
}

bool CIOUSB::SFlash_Erase(unsigned int address, unsigned int length) {
  // Passing &address only satisfies the null check, since an erase has no data buffer.
  if (!FlashRangeOk(address, length, &address)) return false;
  // Steps start at address as given, without aligning it, so pass the start of a sector. A partial
  // last step erases a whole sector: length 0x10001 erases two.
  for (uint64_t off = 0; off < length; off += kFlashSector)
    if (!SFlash_SectorErase(static_cast<unsigned int>(address + off))) return false;
  return true;
}

bool CIOUSB::SFlash_ChipErase() {
  // This path returns once the request is accepted and does not wait for the erase, unlike the
  // 0x602 path, which polls until the flash is idle.
  if (Bcd() != 0x602) return ControlWrite(REQ_BUS_WRITE, 0, nullptr, 16);
  return SFlash_WREN() && SPI_WriteBusData(kSpiLength, 0) && SPI_WriteBusData(kSpiFifo, 0xC7C7) &&
         SPI_WriteBusData(kSpiStart, 0x20) && SPI_WaitTxDone_Clear() && SFlash_ChkWIP() && SFlash_WRDI();
}

bool CIOUSB::SFlash_BlockErase(unsigned int address) {
  // Highest byte first, unlike the addresses sent through PutLE32: 0x123456 goes as 12 34 56.
  unsigned char a[3] = {static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 8),
                        static_cast<unsigned char>(address)};
  return ControlWrite(REQ_BUS_WRITE, 3, a, 17);
}

// The identification bytes are read and dropped: true means that the exchange worked, not that a
// particular flash was recognised.
bool CIOUSB::SFlash_RDID() {
  if (Bcd() != 0x602) {
    unsigned char id[3] = {};
    return ControlRead(REQ_BUS_READ, 3, id, 16);
  }
  if (!SPI_WriteBusData(kSpiLength, 0x0802) || !SPI_WriteBusData(kSpiCommandLo, 0x9F9F) ||
      !SPI_WriteBusData(kSpiCommandHi, 0x9F9F) || !SPI_WriteBusData(kSpiStart, 0x10) || !SPI_WaitRxDone_Clear())
    return false;
  // Takes the three answer words out of the FIFO one at a time; a failed read ends the call.
  for (int i = 0; i < 3; ++i) {
    unsigned short word = 0;
    if (!SPI_ReadBusData(kSpiFifo, &word)) return false;
  }
  return true;
}
