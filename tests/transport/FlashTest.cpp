// The serial flash through the bridge firmware and through the controller's
// SPI block, against the virtual scanner's NOR flash.
#include <gtest/gtest.h>

#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the driver's flash calls against the virtual scanner, looking both at the flash contents
// and at the requests that produced them. Releases 0x400 and 0x500 are seen to use vendor requests
// 0x8A and 0x8B, while 0x602 writes words to the SPI block, so tests of the traffic pick one
// release and tests of the contents loop over several. Test data comes from Pattern: the i * 13
// part alone would repeat every 256 bytes, and the i >> 5 part makes successive pages differ, so
// swapped pages are noticed.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 5));
  return b;
}

class FlashTest : public OpenDeviceTest {
 protected:
  void OpenGeneration(uint16_t bcd) {
    OpenAt(bcd, true, bcd >= 0x600 ? "default" : "gl843");
  }
  // Bus words the driver wrote to an address of the SPI block, in order.
  std::vector<uint16_t> WordsWrittenAt(uint32_t address) const {
    // A write to the block takes two log entries: vendor request 0x82 with index 1, whose eight
    // bytes give address and length, then the bulk OUT with the data. The loop therefore looks at
    // neighbours, and i + 1 < size() also holds for an empty log, where size() - 1 would wrap.
    std::vector<uint16_t> words;
    auto log = scanner->Requests();
    for (size_t i = 0; i + 1 < log.size(); ++i) {
      const auto& r = log[i];
      if (!r.IsVendor(0x82) || r.wIndex != 1 || r.data.size() != 8) continue;
      // Little-endian: the bytes 08 00 00 03 give 0x03000008.
      uint32_t a = uint32_t(r.data[0] | r.data[1] << 8 | r.data[2] << 16 | r.data[3] << 24);
      uint32_t n = uint32_t(r.data[4] | r.data[5] << 8);
      const auto& out = log[i + 1];
      if (out.kind != vscan::RequestKind::BulkOut) continue;
      // One transfer can fill several consecutive words, so the word at offset k belongs to
      // address a + k. A transfer starting at 0x03000000 yields the word for 0x03000002 at k = 2.
      for (uint32_t k = 0; k + 1 < n; k += 2)
        if (a + k == address || (a == address && address == 0x0300000E)) {
          words.push_back(uint16_t(out.data[k] | out.data[k + 1] << 8));
          // The FIFO is a single address that takes a whole transfer, so the address test matches
          // at every k. Only the first word of each transfer is kept.
          if (address == 0x0300000E) break;
        }
    }
    return words;
  }
};

// 0x400 is opened on the gl843 model, the other two on the default one.
const uint16_t kGenerations[] = {0x400, 0x600, 0x602};

TEST_F(FlashTest, IdentifyEraseProgramReadBack) {
  for (uint16_t bcd : kGenerations) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenGeneration(bcd);
    // Filled with zeros because programming cannot turn a 0 back into a 1: the writes below only
    // read back correctly if the erase really happened.
    scanner->SetFlash(0x20000, Bytes(0x30000, 0x00));  // three used sectors
    EXPECT_TRUE(usb.SFlash_RDID()) << std::hex << bcd;
    ASSERT_TRUE(usb.SFlash_Erase(0x20000, 0x20000)) << std::hex << bcd;
    EXPECT_EQ(scanner->Flash(0x20000, 0x20000), Bytes(0x20000, 0xFF));
    EXPECT_EQ(scanner->Flash(0x40000, 1), Bytes{0x00});  // the third sector was not asked for
    // The ranges must not overlap, since a second program over the same bytes would only clear
    // more bits. The third ends at 0x3002F, below the fourth at 0x30101.
    struct Write {
      uint32_t address;
      size_t length;
    } writes[] = {
        {0x20000, 2},       // one word
        {0x201F0, 300},     // across a 256-byte page
        {0x2FFF0, 0x40},    // across a 64 KB sector
        {0x30101, 33},      // odd start and odd length
    };
    for (const Write& w : writes) {
      Bytes data = Pattern(w.length, uint8_t(w.address));
      ASSERT_TRUE(usb.SFlash_Write(w.address, data.data(), unsigned(w.length))) << std::hex << bcd << " " << w.address;
      // The flash is inspected directly before the driver reads it, so that matching mistakes in
      // write and read cannot cancel out.
      EXPECT_EQ(scanner->Flash(w.address, w.length), data) << std::hex << bcd << " " << w.address;
      Bytes back(w.length);
      ASSERT_TRUE(usb.SFlash_Read(w.address, back.data(), unsigned(w.length)));
      EXPECT_EQ(back, data) << std::hex << bcd << " " << w.address;
    }
    EXPECT_EQ(scanner->Flash(0x201F0 - 1, 1), Bytes{0xFF});  // nothing written before a block
    EXPECT_EQ(scanner->Flash(0x201F0 + 300, 1), Bytes{0xFF});  // nor after it
  }
}

TEST_F(FlashTest, ProgrammingOnlyClearsBits) {
  for (uint16_t bcd : kGenerations) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenGeneration(bcd);
    Bytes first = {0xF0, 0x0F, 0xFF, 0xAA};
    Bytes second = {0x3C, 0xFF, 0x00, 0x55};
    ASSERT_TRUE(usb.SFlash_Write(0x100, first.data(), 4));
    // There is no erase in between, so each result byte is the AND of both writes: 0xF0 & 0x3C =
    // 0x30 and 0xAA & 0x55 = 0x00. SFlash_Write must not erase by itself.
    ASSERT_TRUE(usb.SFlash_Write(0x100, second.data(), 4));
    EXPECT_EQ(scanner->Flash(0x100, 4), (Bytes{0x30, 0x0F, 0x00, 0x00})) << std::hex << bcd;
  }
}

TEST_F(FlashTest, ReadCommandsOfTheSpiBlock) {
  OpenGeneration(0x602);
  Bytes buf(100);
  scanner->ClearLog();
  ASSERT_TRUE(usb.SFlash_Read(0x30000, buf.data(), 100));
  std::vector<std::vector<uint16_t>> commands;
  auto log = scanner->Requests();
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    const auto& r = log[i];
    // Picks the transfers of eight bytes that start at 0x03000006, which carry one read command as
    // four words.
    if (r.IsVendor(0x82) && r.wIndex == 1 && r.data[0] == 0x06 && r.data[4] == 8) {
      const auto& d = log[i + 1].data;
      commands.push_back({uint16_t(d[0] | d[1] << 8), uint16_t(d[2] | d[3] << 8), uint16_t(d[4] | d[5] << 8),
                          uint16_t(d[6] | d[7] << 8)});
    }
  }
  ASSERT_EQ(commands.size(), 4u);
  // The low digit of 0x200F is the word count less one: 16 words, or 32 bytes. The third word is
  // the low half of the address. The last has the read opcode 0x03 above address bits 16 to 23,
  // here also 0x03.
  EXPECT_EQ(commands[0], (std::vector<uint16_t>{1, 0x200F, 0x0000, 0x0303}));
  EXPECT_EQ(commands[1][2], 0x0020);
  EXPECT_EQ(commands[2][2], 0x0040);
  // 100 bytes are three reads of 32 and a rest of 4, which is two words and so 0x2001.
  EXPECT_EQ(commands[3], (std::vector<uint16_t>{1, 0x2001, 0x0060, 0x0303}));
}

TEST_F(FlashTest, ReadThroughTheBridgeFirmware) {
  OpenGeneration(0x400);
  Bytes buf(100);
  ASSERT_TRUE(usb.SFlash_Read(0x30000, buf.data(), 100));
  auto writes = Sent(0x8B);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].wIndex, 11);
  // The start address goes out once, low byte first: 0x00030000. The two reads of 64 and 36 bytes
  // follow without a new address.
  EXPECT_EQ(writes[0].data, (Bytes{0x00, 0x00, 0x03, 0x00}));
  auto reads = Sent(0x8A);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].wLength, 64);
  EXPECT_EQ(reads[1].wLength, 36);
  EXPECT_EQ(reads[1].wIndex, 15);
}

TEST_F(FlashTest, SectorEraseAddressBytes) {
  OpenGeneration(0x602);
  ASSERT_TRUE(usb.SFlash_SectorErase(0x123456));
  // Each byte is sent in both halves of a bus word, so 0x12 becomes 0x1212. Write enable (0x06)
  // comes first, then the address from its high byte down, and write disable (0x04) ends the
  // sequence.
  EXPECT_EQ(WordsWrittenAt(0x0300000E), (std::vector<uint16_t>{0x0606, 0x1212, 0x3434, 0x5656, 0x0404}));
  vscan::VirtualBus::Instance().DetachAll();
  OpenAt(0x500, true, "gl843ex");
  ASSERT_TRUE(usb.SFlash_SectorErase(0x123456));
  auto erase = Sent(0x8B);
  ASSERT_EQ(erase.size(), 1u);
  EXPECT_EQ(erase[0].wIndex, 17);
  // Three bytes, high byte first, unlike the low-byte-first address of a read.
  EXPECT_EQ(erase[0].data, (Bytes{0x12, 0x34, 0x56}));
}

TEST_F(FlashTest, EraseOfARangeStopsAtTheFirstFailure) {
  OpenGeneration(0x400);
  ASSERT_TRUE(usb.SFlash_Erase(0x10000, 0x20000));
  // 0x20000 bytes are two sectors of 64 KB, with one request for each.
  EXPECT_EQ(Sent(0x8B).size(), 2u);
  scanner->ClearLog();
  EXPECT_TRUE(usb.SFlash_Erase(0x10000, 0));
  EXPECT_TRUE(scanner->Requests().empty());
  // Six failures use up every attempt at the first of the three sectors. A seventh request would
  // mean the erase had gone on to the next.
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  bool ok = usb.SFlash_Erase(0x10000, 0x30000);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Sent(0x8B).size(), 6u);  // the first sector's attempts only
}

TEST_F(FlashTest, AFlashThatStaysBusyEndsTheEraseAfter60000Ticks) {
  OpenGeneration(0x602);
  scanner->SetFlashStuckBusy(true);
  uint32_t t0 = TickCount();
  EXPECT_FALSE(usb.SFlash_SectorErase(0x10000));
  uint32_t elapsed = TickCount() - t0;
  EXPECT_GE(elapsed, 60000u);
  // Allows up to 60 ticks beyond the limit.
  EXPECT_LE(elapsed, 60000u + 60);
  auto fifo = WordsWrittenAt(0x0300000E);
  // A completed erase ends with 0x0404; one that gives up must return before sending it.
  EXPECT_EQ(std::count(fifo.begin(), fifo.end(), 0x0404), 0);  // no write disable
}

TEST_F(FlashTest, ATwoByteProgramSendsOneFifoGroup) {
  OpenGeneration(0x602);
  Bytes data = {0xAB, 0xCD};
  scanner->ClearLog();
  ASSERT_TRUE(usb.SFlash_Write(0x200, data.data(), 2));
  auto log = scanner->Requests();
  bool found = false;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    const auto& r = log[i];
    if (r.IsVendor(0x82) && r.wIndex == 1 && r.data[0] == 0x0E && r.data[4] == 16) {
      const auto& d = log[i + 1].data;
      // Every data word occupies a group of 16 FIFO bytes, with the word in front and zeros
      // behind, so two bytes of data become a transfer of 16.
      EXPECT_EQ(Bytes(d.begin(), d.begin() + 16), (Bytes{0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(WordsWrittenAt(0x03000008).front(), 0x0000);  // the write enable's bare command
  std::vector<uint16_t> lengths = WordsWrittenAt(0x03000008);
  // 0x2000 is the length word for a single data word, as the count is stored less one.
  EXPECT_NE(std::find(lengths.begin(), lengths.end(), 0x2000), lengths.end());
}

// Every page program gets its own write enable and is awaited, so no piece of
// a long write is dropped by the flash.
TEST_F(FlashTest, EveryPieceOfALongWriteIsProgrammed) {
  OpenGeneration(0x602);
  ASSERT_TRUE(usb.SFlash_Erase(0, 0x10000));
  int programsBefore = scanner->FlashProgramCount();
  Bytes data = Pattern(1000);
  ASSERT_TRUE(usb.SFlash_Write(0x80, data.data(), 1000));
  EXPECT_EQ(scanner->Flash(0x80, 1000), data);
  // 1000 bytes from 0x80: pieces of 32 that never cross a page.
  EXPECT_EQ(scanner->FlashProgramCount() - programsBefore, 32);
}

TEST_F(FlashTest, AFailedProgramThroughTheBridgeIsRetriedThenReported) {
  OpenGeneration(0x400);
  Bytes data = Pattern(64);
  // A single failure is made good by the retry. The six set further down outlast all attempts, so
  // that write has to report failure and its range stays erased.
  scanner->FailFlashPrograms(1);
  testing::internal::CaptureStderr();
  bool once = usb.SFlash_Write(0x1000, data.data(), 64);
  scanner->FailFlashPrograms(6);
  bool always = usb.SFlash_Write(0x2000, data.data(), 64);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(once);
  EXPECT_EQ(scanner->Flash(0x1000, 64), data);
  EXPECT_FALSE(always);
  EXPECT_EQ(scanner->Flash(0x2000, 64), Bytes(64, 0xFF));
}

TEST_F(FlashTest, RangesBeyondTheAddressSpaceOrEmptySendNothing) {
  for (uint16_t bcd : kGenerations) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenGeneration(bcd);
    Bytes buf(64);
    scanner->ClearLog();
    EXPECT_TRUE(usb.SFlash_Read(0x101, buf.data(), 0));
    EXPECT_TRUE(usb.SFlash_Write(0x101, buf.data(), 0));
    // 0xFFFFF0 + 64 is 0x1000030, past the end of the 24-bit address space at 0x1000000.
    EXPECT_FALSE(usb.SFlash_Read(0xFFFFF0, buf.data(), 64));
    EXPECT_FALSE(usb.SFlash_Write(0xFFFFF0, buf.data(), 64));
    // In 32 bits this sum wraps to 0xFFFF and would look like a valid end, so the range check must
    // not depend on the wrapped value.
    EXPECT_FALSE(usb.SFlash_Erase(0x10000, 0xFFFFFFFF));
    EXPECT_TRUE(scanner->Requests().empty()) << std::hex << bcd;
  }
}

TEST_F(FlashTest, ChipErase) {
  for (uint16_t bcd : kGenerations) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenGeneration(bcd);
    // Zeros are put in first, since flash that was already 0xFF would pass without any erase.
    scanner->SetFlash(0x1234, {0, 0, 0});
    ASSERT_TRUE(usb.SFlash_ChipErase());
    EXPECT_EQ(scanner->Flash(0x1234, 3), Bytes(3, 0xFF)) << std::hex << bcd;
  }
}

TEST_F(FlashTest, SetUpOfTheSpiBlock) {
  OpenGeneration(0x602);
  ASSERT_TRUE(usb.SPI_init());
  // Comparing the whole list also shows that each word is written exactly once.
  EXPECT_EQ(WordsWrittenAt(0x03000000), (std::vector<uint16_t>{4}));
  EXPECT_EQ(WordsWrittenAt(0x03000002), (std::vector<uint16_t>{1}));
  vscan::VirtualBus::Instance().DetachAll();
  OpenGeneration(0x400);
  ASSERT_TRUE(usb.SPI_init());
  auto w = Sent(0x8B);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].wIndex, 7);
  EXPECT_EQ(w[1].wIndex, 9);
}

}  // namespace
