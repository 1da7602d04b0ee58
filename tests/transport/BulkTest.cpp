// Bulk transfers, transactions and controller memory against the virtual
// scanner's bulk pipes.
#include <gtest/gtest.h>

#include <numeric>

#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vscan::RequestKind;

// The term i * 7 repeats after 256 bytes, so i >> 8 is added to tell one 256-byte block from the
// next: with seed 1, bytes 0, 256 and 512 are 1, 2 and 3. Data that lands a whole packet too early
// or too late therefore fails a comparison.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

class BulkTest : public OpenDeviceTest {};

TEST_F(BulkTest, WritesGoInWholePacketsWithAPaddedTail) {
  // At high speed 1000 bytes make one whole 512-byte packet and 488 bytes padded to 512. At full
  // speed the 15 whole packets of 64 go as one transfer of 960, and the last 40 bytes are padded
  // to 64. Both tails end in 24 zeros.
  struct Case {
    bool highSpeed;
    std::vector<uint16_t> packets;
  } cases[] = {{true, {512, 512}}, {false, {960, 64}}};
  for (const Case& c : cases) {
    // The bus still holds the scanner of the previous case. Detaching it leaves FindFirst only the
    // new one to open.
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602, c.highSpeed);
    usb.IsHispeed();
    Bytes data = Pattern(1000);
    unsigned len = 1000;
    // The set-up announces the true length of 1000, which is how the device knows where the data
    // ends and the padding starts.
    ASSERT_TRUE(usb.SetupBulkLength(0x2000, 1000, 1));
    scanner->ClearLog();
    ASSERT_TRUE(usb.BulkWrite(data.data(), len));
    // The reported length counts the caller's bytes and leaves the padding out.
    EXPECT_EQ(len, 1000u);
    auto out = Bulk(RequestKind::BulkOut);
    ASSERT_EQ(out.size(), c.packets.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].wLength, c.packets[i]);
    const Bytes& last = out.back().data;
    // This holds because the transfer has exactly two parts, so whatever the first did not carry
    // is in the last: 488 bytes at high speed, 40 at full speed.
    size_t dataInLast = 1000 - out[0].wLength;
    EXPECT_EQ(Bytes(last.begin(), last.begin() + long(dataInLast)), Bytes(data.begin() + out[0].wLength, data.end()));
    EXPECT_TRUE(std::all_of(last.begin() + long(dataInLast), last.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(scanner->Memory(0x2000, 1000), data);  // the device dropped the padding
    EXPECT_EQ(scanner->Memory(0x2000 + 1000, 1), Bytes{0});
  }
}

// A padded last packet that does not go through aborts the OUT pipe, so that
// no half-sent packet is left queued; a write that fails in its whole
// packets, or succeeds, aborts nothing.
TEST_F(BulkTest, AFailedPaddedPacketAbortsTheOutPipe) {
  // The write is 1100 bytes: 1024 in whole packets, then 76 padded to 512. A budget of 1024 lets
  // the whole packets through and stops the padded one, 512 stops inside the whole packets, and -1
  // sets no limit.
  struct Case {
    int64_t budget;  // bytes the pipes move before going silent
    bool ok;
    size_t aborts;
  } cases[] = {{1024, false, 1}, {512, false, 0}, {-1, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602);
    usb.IsHispeed();
    ASSERT_TRUE(usb.SetupBulkLength(0x2000, 1100, 1));
    scanner->ClearLog();
    scanner->StopBulkAfter(c.budget);
    Bytes data = Pattern(1100);  // two whole packets and a padded third
    unsigned len = 1100;
    EXPECT_EQ(usb.BulkWrite(data.data(), len), c.ok);
    auto aborts = Bulk(RequestKind::Abort);
    ASSERT_EQ(aborts.size(), c.aborts);
    if (c.aborts) {
      EXPECT_EQ(aborts[0].endpoint, 0x01);
      auto log = scanner->Requests();
      EXPECT_EQ(log.back().kind, RequestKind::Abort) << "after the failed packet";
      EXPECT_EQ(log[log.size() - 2].kind, RequestKind::BulkOut);
      EXPECT_EQ(log[log.size() - 2].wLength, 512);
    }
  }
}

// The word forms the scan engine uses: 16- and 32-bit host words go out low
// byte first, into controller memory and table memory, and come back so.
TEST_F(BulkTest, SixteenAndThirtyTwoBitWordsGoLowByteFirst) {
  OpenAt(0x602);
  uint16_t words[4] = {0x1234, 0xABCD, 0x00FF, 0x8001};
  unsigned len = sizeof words;
  ASSERT_TRUE(usb.WriteDataInt16Host(0x6000, words, len));
  EXPECT_EQ(scanner->Memory(0x6000, 8), (Bytes{0x34, 0x12, 0xCD, 0xAB, 0xFF, 0x00, 0x01, 0x80}));
  uint32_t longs[2] = {0x11223344, 0xA0B0C0D0};
  len = sizeof longs;
  ASSERT_TRUE(usb.WriteDataInt32Host(0x7000, longs, len));
  EXPECT_EQ(scanner->Memory(0x7000, 8), (Bytes{0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0}));

  uint16_t back[4] = {};
  unsigned n = sizeof back;
  // Raw reads need an open transaction: the start announces the length and address, the reads take
  // the bytes, and the end closes it before the scanner is detached below.
  ASSERT_TRUE(usb.StartReadTransaction(n, 0x6000));
  ASSERT_TRUE(usb.ReadRawDataInt16Host(back, n));
  EXPECT_EQ(n, sizeof back);
  ASSERT_TRUE(usb.EndReadTransaction(nullptr));
  EXPECT_EQ(std::vector<uint16_t>(back, back + 4), std::vector<uint16_t>(words, words + 4));

  vscan::VirtualBus::Instance().DetachAll();
  // Table memory is a store of its own on this model. At 0x602 the table calls reach ordinary
  // controller memory instead, so TableMemory would not show the write there.
  OpenAt(0x400, true, "gl843");
  len = sizeof words;
  ASSERT_TRUE(usb.WriteSramDataInt16Host(0x4000, words, len));
  EXPECT_EQ(scanner->TableMemory(0x4000, 8), (Bytes{0x34, 0x12, 0xCD, 0xAB, 0xFF, 0x00, 0x01, 0x80}));
}

TEST_F(BulkTest, ReadsCarryTheRestOfTheLastPacket) {
  OpenAt(0x602);
  Bytes data = Pattern(1000);
  scanner->SetMemory(0x4000, data);
  ASSERT_TRUE(usb.StartReadTransaction(1000, 0x4000));
  scanner->ClearLog();
  Bytes got(100);
  unsigned n = 100;
  ASSERT_TRUE(usb.ReadRawData(got.data(), n));
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 100));
  // The pipe delivers whole packets, so a read of 100 fetches 512 and the driver keeps the other
  // 412 for the next call.
  EXPECT_EQ(usb.m_nCarry, 412);
  ASSERT_EQ(Bulk(RequestKind::BulkIn).size(), 1u);
  scanner->ClearLog();
  Bytes more(50);
  n = 50;
  ASSERT_TRUE(usb.ReadRawData(more.data(), n));
  EXPECT_EQ(more, Bytes(data.begin() + 100, data.begin() + 150));
  EXPECT_TRUE(scanner->Requests().empty());  // served from the carried bytes
  // m_nPending falls by what the caller received, not by what crossed the pipe: 1000 - 100 - 50 =
  // 850, although 512 bytes have already come in.
  EXPECT_EQ(usb.m_nPending, 850u);
}

// How a read transaction of 1000 bytes ends after part of it was read.
TEST_F(BulkTest, EndOfAReadCancelsOnlyWhenTheDeviceStillHoldsData) {
  // What counts is whether packets remain in the device, not whether the caller read everything.
  // At high speed, 600 reaches into the short last packet, so nothing remains, while 100 fetches
  // 512 and leaves 488. At full speed, 980 reaches into the last packet after 960, while 600
  // fetches ten packets, 640 bytes, and leaves 360.
  struct Case {
    bool highSpeed;
    unsigned read;
    bool cancel;
  } cases[] = {
      {true, 1000, false}, {true, 600, false}, {true, 100, true},
      {false, 1000, false}, {false, 980, false}, {false, 600, true}, {false, 100, true},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602, c.highSpeed);
    Bytes data = Pattern(1000, 3);
    scanner->SetMemory(0x4000, data);
    ASSERT_TRUE(usb.StartReadTransaction(1000, 0x4000));
    Bytes got(c.read);
    unsigned n = c.read;
    ASSERT_TRUE(usb.ReadRawData(got.data(), n));
    scanner->ClearLog();
    // Starting at -1 shows that the call sets the flag in both outcomes, to 0 as well as to 1.
    int cancelled = -1;
    EXPECT_TRUE(usb.EndReadTransaction(&cancelled));
    EXPECT_EQ(cancelled, c.cancel ? 1 : 0) << c.highSpeed << " " << c.read;
    EXPECT_EQ(Sent(0x8D).size(), c.cancel ? 1u : 0u);
    EXPECT_FALSE(Sent(0x8E).empty());  // the busy poll
    EXPECT_EQ(usb.m_nCarry, 0);
    // Nothing of this transaction is left to lead the next one.
    Bytes next(64);
    unsigned len = 64;
    ASSERT_TRUE(usb.ReadData(0x4000 + 512, next.data(), len)) << c.read;
    EXPECT_EQ(next, Bytes(data.begin() + 512, data.begin() + 576)) << c.highSpeed << " " << c.read;
  }
}

// With nothing pending and no residue the patch has no packet to fetch. It returns false for that,
// which is no error.
TEST_F(BulkTest, PatchReadWithNothingMissingReadsNothing) {
  OpenAt(0x602);
  usb.m_nPending = 0;
  usb.m_nResidue = 0;
  scanner->ClearLog();
  EXPECT_FALSE(usb.PatchReadTransaction());
  EXPECT_TRUE(scanner->Requests().empty());
}

TEST_F(BulkTest, PatchReadDropsTheRestOfTheLastPacket) {
  OpenAt(0x602);
  scanner->SetMemory(0x4000, Pattern(1000));
  ASSERT_TRUE(usb.StartReadTransaction(1000, 0x4000));
  Bytes got(512);
  unsigned n = 512;
  ASSERT_TRUE(usb.ReadRawData(got.data(), n));
  // One whole packet has been read and 488 bytes are still in the device. Zero pending with a
  // residue of 488 makes the patch fetch that last packet and throw it away; the end request would
  // otherwise have to cancel it.
  usb.m_nPending = 0;  // the caller counts the rest as read
  usb.m_nResidue = 488;
  EXPECT_TRUE(usb.PatchReadTransaction());
  EXPECT_EQ(usb.m_nCarry, 0);
  scanner->ClearLog();
  EXPECT_TRUE(usb.EndReadTransaction(nullptr));
  EXPECT_TRUE(Sent(0x8D).empty());  // nothing was left to cancel
}

// A transaction read to its end came in a short last packet: the patch asks
// nothing more of the pipe, which would wait out its time-out.
TEST_F(BulkTest, PatchReadAfterTheWholeTransactionReadsNothing) {
  OpenAt(0x602);
  scanner->SetMemory(0x4000, Pattern(1000));
  ASSERT_TRUE(usb.StartReadTransaction(1000, 0x4000));
  Bytes got(1000);
  // The first read ends 88 bytes into the short last packet of 488, so the remaining 400 are
  // already carried and the second read empties the carry.
  unsigned n = 600;
  ASSERT_TRUE(usb.ReadRawData(got.data(), n));
  n = 400;
  ASSERT_TRUE(usb.ReadRawData(got.data() + 600, n));
  EXPECT_EQ(got, Pattern(1000));
  scanner->ClearLog();
  EXPECT_FALSE(usb.PatchReadTransaction());
  EXPECT_TRUE(Bulk(RequestKind::BulkIn).empty());
}

// Controller memory round trips of awkward sizes on every generation.
TEST_F(BulkTest, MemoryRoundTrips) {
  const uint16_t gens[] = {0x101, 0x200, 0x300, 0x400, 0x500, 0x602};
  // The sizes sit on both sides of the 64- and 512-byte packets and of the 0xFE00 chunk limit:
  // 0xFE00 (65024) still fits in one chunk below 0x600, 0xFE01 spills one byte into a second, and
  // 200000 needs four.
  const unsigned sizes[] = {0, 1, 63, 64, 511, 512, 513, 1000, 0xFE00, 0xFE01, 200000};
  for (uint16_t bcd : gens) {
    vscan::VirtualBus::Instance().DetachAll();
    const char* model = bcd < 0x200 ? "gl646" : bcd < 0x400 ? "gl841" : bcd < 0x500 ? "gl843" : bcd < 0x600 ? "gl843ex" : "default";
    OpenAt(bcd, bcd >= 0x200, model);
    usb.IsHispeed();
    // The same number means different places by generation: 0x100 in 32-byte units is byte 0x2000.
    // The driver takes the unit address, while the scanner's Memory takes bytes.
    const unsigned address = bcd >= 0x600 ? 0x10000000 : 0x100;  // 32-byte units below 0x600
    const unsigned byteAddress = bcd >= 0x600 ? address : address * 32;
    for (unsigned size : sizes) {
      // The seed follows the size because all sizes write to the same address. Neighbouring sizes
      // get different seeds, so data left by the previous round cannot pass for a good write.
      Bytes data = Pattern(size, uint8_t(size));
      unsigned len = size;
      ASSERT_TRUE(usb.WriteData(address, data.data(), len)) << std::hex << bcd << " " << std::dec << size;
      EXPECT_EQ(len, size);
      EXPECT_EQ(scanner->Memory(byteAddress, size), data) << std::hex << bcd << " " << std::dec << size;
      // One guard byte beyond the requested size shows a read that copies padding or a whole
      // packet into the caller's buffer.
      Bytes back(size + 1, 0xEE);
      len = size;
      ASSERT_TRUE(usb.ReadData(address, back.data(), len)) << std::hex << bcd << " " << std::dec << size;
      EXPECT_EQ(len, size);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + size), data) << std::hex << bcd << " " << std::dec << size;
      EXPECT_EQ(back[size], 0xEE) << "read past the end";
    }
  }
}

TEST_F(BulkTest, LongWritesAreChunkedBelowTheFourthGeneration) {
  // Below 0x600 a write is cut at 65024 bytes: 3 * 65024 = 195072, which leaves 4928. From 0x600
  // on a single set-up carries the whole length.
  struct Case {
    uint16_t bcd;
    const char* model;
    std::vector<uint32_t> chunks;
  } cases[] = {{0x400, "gl843", {65024, 65024, 65024, 4928}}, {0x602, "default", {200000}}};
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd, true, c.model);
    Bytes data = Pattern(200000);
    unsigned len = 200000;
    ASSERT_TRUE(usb.WriteData(0x40, data.data(), len));
    auto setups = Sent(0x82);
    ASSERT_EQ(setups.size(), c.chunks.size());
    for (size_t i = 0; i < setups.size(); ++i) {
      // Bytes 4 to 7 of the set-up hold the length, low byte first.
      const Bytes& h = setups[i].data;
      EXPECT_EQ(uint32_t(h[4] | h[5] << 8 | h[6] << 16 | h[7] << 24), c.chunks[i]);
    }
    EXPECT_EQ(Sent(0x8D).size(), c.chunks.size());  // every chunk ends with the end request
    // Comparing the whole range also checks the address step between chunks: below 0x600 it must
    // advance by 65024 / 32 = 2032 units, not by the byte count.
    EXPECT_EQ(scanner->Memory(c.bcd >= 0x600 ? 0x40 : 0x40 * 32, 200000), data);
  }
}

// WriteData splits a long length into several transactions, but a transaction started directly is
// not split. It is refused before any request goes out, so a caller must keep to the limit itself.
TEST_F(BulkTest, AWriteTransactionTooLongForThePortFormSendsNothing) {
  OpenAt(0x500, true, "gl843ex");
  scanner->ClearLog();
  EXPECT_FALSE(usb.StartWriteTransaction(70000, 0));
  EXPECT_TRUE(scanner->Requests().empty());
}

// The address 0x123456 goes out high byte first as register and value pairs. At 0x300 only 0x34
// and 0x56 are sent, to 0x2A and 0x2B; at 0x500 the upper byte 0x12 goes to 0x29 as well.
TEST_F(BulkTest, MemoryAddressRegistersByGeneration) {
  struct Case {
    uint16_t bcd;
    const char* model;
    Bytes pairs;
  } cases[] = {
      {0x300, "gl841", {0x2A, 0x34, 0x2B, 0x56}},
      {0x500, "gl843ex", {0x29, 0x12, 0x2A, 0x34, 0x2B, 0x56}},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd, true, c.model);
    Bytes buf(16);
    unsigned len = 16;
    ASSERT_TRUE(usb.ReadData(0x123456, buf.data(), len));
    auto regWrites = Sent(0x83);
    // The address pairs must be the first register write of the read, since the transfer starts
    // from what they hold.
    ASSERT_FALSE(regWrites.empty());
    EXPECT_EQ(regWrites[0].data, c.pairs) << std::hex << c.bcd;
  }
}

TEST_F(BulkTest, PortFormModeByteByGeneration) {
  // The first two settings are mode and delay at high speed, the last two at full speed. Below
  // 0x400 these cases ignore the setting. At 0x400 a read mode of 0 falls back to 0x82 with delay
  // 2, but a mode of 0x90 with delay 0 sends delay 0: the mode, not the delay, decides whether the
  // setting counts. Writes keep mode 0x00 there.
  struct Case {
    uint16_t bcd;
    bool highSpeed;
    int epp[4];
    uint8_t readMode, writeMode;
    int delayWrites;
    uint8_t delay;
  } cases[] = {
      {0x1FF, false, {0, 0, 0, 0}, 0x00, 0x00, 0, 0},
      {0x200, true, {0x90, 5, 0, 0}, 0x82, 0x82, 0, 0},
      {0x400, true, {0, 0, 0, 0}, 0x82, 0x00, 1, 2},
      {0x400, true, {0x90, 5, 0xA0, 7}, 0x90, 0x00, 1, 5},
      {0x400, false, {0x90, 5, 0xA0, 7}, 0xA0, 0x00, 1, 7},
      {0x400, true, {0x90, 0, 0, 0}, 0x90, 0x00, 1, 0},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd, c.highSpeed, c.bcd < 0x200 ? "gl646" : c.bcd < 0x400 ? "gl841" : "gl843");
    usb.SetEppMode(c.epp[0], c.epp[1], c.epp[2], c.epp[3]);
    ASSERT_TRUE(usb.SetRegAddr(0x45));
    scanner->ClearLog();
    ASSERT_TRUE(usb.SetBulkMode(0, 0, 16));
    auto setup = Sent(0x82);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].data[2], c.readMode) << std::hex << c.bcd;
    auto delays = Sent(0x8C);
    ASSERT_EQ(int(delays.size()), c.delayWrites) << std::hex << c.bcd;
    // The delay goes to bridge register 15, and only the 0x400 cases send it.
    if (c.delayWrites) {
      EXPECT_EQ(delays[0].wIndex, 15);
      EXPECT_EQ(delays[0].data[0], c.delay);
    }
    ASSERT_TRUE(usb.SetRegAddr(0x3C));
    // The log is cleared again so that index 0 below is the write set-up and not the read one
    // before it.
    scanner->ClearLog();
    ASSERT_TRUE(usb.SetBulkMode(1, 0, 16));
    EXPECT_EQ(Sent(0x82)[0].data[2], c.writeMode) << std::hex << c.bcd;
  }
}

// The setting changes between the two calls, which shows that the mode is looked up at each
// set-up: 0 gives the fallback 0x82, then 0x91 is used as it is. Byte 1 tells a register transfer
// (0x11) from a data transfer (0).
TEST_F(BulkTest, DataAndRegisterSetUpsTakeTheModeFromTheSetting) {
  OpenAt(0x400, true, "gl843");
  usb.SetEppMode(0, 0, 0, 0);
  scanner->ClearLog();
  ASSERT_TRUE(usb.SetRegAddr(0x45));
  ASSERT_TRUE(usb.SetDataBulk(64, false));
  usb.SetEppMode(0x91, 0, 0, 0);
  ASSERT_TRUE(usb.SetRegBulk(64, false));
  auto setups = Sent(0x82);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].data, (Bytes{0, 0, 0x82, 0, 64, 0, 0, 0}));
  EXPECT_EQ(setups[1].data, (Bytes{0, 0x11, 0x91, 0, 64, 0, 0, 0}));
  EXPECT_TRUE(Sent(0x8C).empty());  // no bulk delay and no speed request
}

TEST_F(BulkTest, RegisterPairsGoAsBulkDataBelowTheSecondGeneration) {
  OpenAt(0x1FF, false, "gl646");
  unsigned char d[3] = {0xA0, 0xA1, 0xA2};
  // Queuing the three registers first lets the last check see that the write also takes them off
  // the dirty list.
  usb.SetLinks(0x10, 3, false);
  ASSERT_TRUE(usb.WriteRegs(0x10, d, 3, true));
  auto setup = Sent(0x82);
  ASSERT_EQ(setup.size(), 1u);
  // Three registers make three pairs, so 6 bytes are announced. The bulk packet is still padded to
  // 64, and the device stops after the sixth byte.
  EXPECT_EQ(setup[0].data, (Bytes{1, 0x11, 0, 0, 6, 0, 0, 0}));
  auto out = Bulk(RequestKind::BulkOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].wLength, 64);
  EXPECT_EQ(Bytes(out[0].data.begin(), out[0].data.begin() + 6), (Bytes{0x10, 0xA0, 0x11, 0xA1, 0x12, 0xA2}));
  EXPECT_EQ(scanner->Register(0x12), 0xA2);
  EXPECT_FALSE(usb.IsLinked(0x11, false));
}

TEST_F(BulkTest, AFullBatchBelowTheSecondGenerationReachesEveryRegister) {
  OpenAt(0x101, false, "gl646");
  for (int r = 0; r < MAXREGS; ++r) {
    if (r == 0x46 || r == 0x47) continue;  // the front end's read-back
    // Each register gets a value derived from its own number, so a pair that lands in a
    // neighbouring register is noticed.
    usb.m_reg[r] = uint8_t(r ^ 0x5A);
    usb.SetLink(uint8_t(r), false);
  }
  ASSERT_TRUE(usb.WriteAllReg());
  // The whole batch travels in one announced stream, not one transfer per register.
  EXPECT_EQ(Sent(0x82).size(), 1u);
  for (int r = 0; r < MAXREGS; ++r)
    if (r != 0x46 && r != 0x47 && r != 0x3B) {
      // SCANRESET (0x0E), written after it, ends the scan: SCAN (0x01 bit 0) reads 0.
      const int want = r == 0x01 ? (r ^ 0x5A) & ~0x01 : r ^ 0x5A;
      // Register 0x01 is queued as 0x01 ^ 0x5A = 0x5B and reads back 0x5A once the scan bit is
      // cleared.
      EXPECT_EQ(scanner->Register(uint8_t(r)), want) << r;
    }
}

TEST_F(BulkTest, RegisterBulkReadLeavesAnImageReadInProgressIntact) {
  OpenAt(0x400, true, "gl843");
  for (uint8_t r = 0; r < 3; ++r) scanner->SetRegister(uint8_t(0x4B + r), uint8_t(0x10 + r));
  Bytes data = Pattern(1000);
  scanner->SetMemory(0x20 * 32, data);
  // The image address is set by hand, and the start below passes address 0 yet reads from here.
  // The value 0x20 is in 32-byte units, so the data lies at byte 0x400.
  ASSERT_TRUE(usb.WriteReg(0x29, 0x20u));
  ASSERT_TRUE(usb.StartReadTransaction(1000, 0));
  Bytes first(100);
  unsigned n = 100;
  ASSERT_TRUE(usb.ReadRawData(first.data(), n));
  // The three registers come back as one number with the lowest register on top: 0x10, 0x11, 0x12
  // give 0x101112.
  EXPECT_EQ(usb.AdfReadRegs(0x4B, 3), 0x101112u);
  // Reading the registers moved the selection away from the memory port, so 0x45 has to be
  // selected again before the image read goes on.
  ASSERT_TRUE(usb.SetRegAddr(0x45));
  Bytes second(100);
  n = 100;
  ASSERT_TRUE(usb.ReadRawData(second.data(), n));
  // The first read left 412 bytes carried. Bytes 100 to 199 can only appear here if the register
  // read neither dropped the carry nor took its own data from it.
  EXPECT_EQ(second, Bytes(data.begin() + 100, data.begin() + 200));
}

// At 0x200 the call succeeds without sending anything, so a true result does not prove that a
// table was stored. At 0x400 the table goes to its own memory and is closed by the end request; at
// 0x602 it goes to ordinary memory without one.
TEST_F(BulkTest, TableMemoryByGeneration) {
  struct Case {
    uint16_t bcd;
    const char* model;
    bool traffic;
    bool endRequest;
  } cases[] = {{0x200, "gl841", false, false}, {0x400, "gl843", true, true}, {0x602, "default", true, false}};
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd, true, c.model);
    Bytes table = Pattern(2048);
    unsigned len = 2048;
    ASSERT_TRUE(usb.WriteSramData(0x4000, table.data(), len));
    EXPECT_EQ(!scanner->Requests().empty(), c.traffic) << std::hex << c.bcd;
    EXPECT_EQ(!Sent(0x8D).empty(), c.endRequest) << std::hex << c.bcd;
    if (c.traffic && c.bcd < 0x600) {
      EXPECT_EQ(scanner->TableMemory(0x4000, 2048), table);
    }
    if (c.bcd >= 0x600) {
      EXPECT_EQ(scanner->Memory(0x4000, 2048), table);
    }
    if (c.bcd == 0x400) {
      Bytes back(2048);
      len = 2048;
      ASSERT_TRUE(usb.ReadSramData(0x4000, back.data(), len));
      EXPECT_EQ(back, table);
    }
  }
}

// Words in this address range are stored low byte first, so 0x78, 0x56 reads as 0x5678 at the
// second address. Reading costs one address request (0x8B) and one data request (0x8A) per 16-bit
// word, so 4 bytes take two of each and no bulk transfer.
TEST_F(BulkTest, BusWordsReadOneAddressAtATime) {
  OpenAt(0x602);
  Bytes words = {0x34, 0x12, 0x78, 0x56};
  unsigned len = 4;
  ASSERT_TRUE(usb.WriteBulkData(0x01000000, words.data(), len));
  EXPECT_EQ(scanner->BusWord(0x01000002), 0x5678);
  scanner->ClearLog();
  Bytes back(4);
  len = 4;
  ASSERT_TRUE(usb.ReadBulkData(0x01000000, back.data(), len));
  EXPECT_EQ(back, words);
  auto addresses = Sent(0x8B);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[1].data, (Bytes{0x02, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Sent(0x8A).size(), 2u);
  EXPECT_TRUE(Bulk(RequestKind::BulkIn).empty());
  // One byte is less than a word, and the word path refuses it.
  len = 1;
  EXPECT_FALSE(usb.ReadBulkData(0x01000000, back.data(), len));
  scanner->ClearLog();
  len = 4;
  usb.ReadBulkData(0x01000A80, back.data(), len);  // past the word space: the bulk pipe
  EXPECT_EQ(Bulk(RequestKind::BulkIn).size(), 1u);
}

// The address goes first, in a request with index 11, and the data follows in control requests of
// at most 64 bytes: 100 bytes are sent as 64 and 36.
TEST_F(BulkTest, SlaveMemoryInPiecesOf64) {
  OpenAt(0x602);
  Bytes data = Pattern(100);
  ASSERT_TRUE(usb.Slave_WriteBulkData(0x30000000, data.data(), 100));
  auto writes = Sent(0x8B);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].wIndex, 11);
  EXPECT_EQ(writes[1].wLength, 64);
  EXPECT_EQ(writes[2].wLength, 36);
  EXPECT_EQ(scanner->SlaveMemory(0x30000000, 100), data);
  Bytes back(100);
  ASSERT_TRUE(usb.Slave_ReadBulkData(0x30000000, back.data(), 100));
  EXPECT_EQ(back, data);
  scanner->ClearLog();
  // Six failures use up the attempts of the address request. Data sent after that would succeed
  // and show up as a seventh 0x8B request, written to whatever address was set before.
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  bool ok = usb.Slave_WriteBulkData(0x30000100, data.data(), 100);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Sent(0x8B).size(), 6u);  // the address request's attempts, and no data
}

TEST_F(BulkTest, AStalledPipeFailsAndTheNextTransactionIsClean) {
  OpenAt(0x602);
  Bytes data = Pattern(1000);
  scanner->SetMemory(0x8000, data);
  // 0x82 is the bulk IN pipe. The stall hits one transfer, and the second read must start at byte
  // 0 with nothing left over from the failed one.
  scanner->StallNextBulk(0x82);
  Bytes back(1000);
  unsigned len = 1000;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.ReadData(0x8000, back.data(), len));
  testing::internal::GetCapturedStderr();
  len = 1000;
  ASSERT_TRUE(usb.ReadData(0x8000, back.data(), len));
  EXPECT_EQ(back, data);
}

TEST_F(BulkTest, ATransferThatStopsFailsWithinItsTimeOut) {
  // The budgets stop the 1000-byte read inside its whole packet (300), exactly after it (512), 88
  // bytes into the last packet (600) and before any data (0). The 100-byte read has no whole
  // packet, so 60 stops it inside its only, short one.
  struct Case {
    int64_t budget;  // bytes the pipes move before going silent
    unsigned size;
  } cases[] = {{300, 1000}, {512, 1000}, {600, 1000}, {0, 1000}, {60, 100}};
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(0x602);
    Bytes data = Pattern(c.size);
    scanner->SetMemory(0x8000, data);
    scanner->StopBulkAfter(c.budget);
    Bytes back(c.size);
    unsigned len = c.size;
    uint32_t t0 = TickCount();
    // Only one stderr capture can be active at a time, so the captured text is fetched before the
    // loop starts the next one.
    testing::internal::CaptureStderr();
    bool ok = usb.ReadData(0x8000, back.data(), len);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.budget;
    // The limit is 210 ticks: 180 for the three-second time-out at 60 ticks a second, and 30 to
    // spare. A second time-out would take it to 360.
    EXPECT_LE(TickCount() - t0, 3u * 60 + 30) << "one time-out and the requests around it";
    EXPECT_EQ(usb.m_nCarry, 0);
    scanner->StopBulkAfter(-1);
    len = c.size;
    // A read that stops does not give the device up: once the pipes move again, the next read
    // works without a new FindFirst, unlike after a write that stops.
    ASSERT_TRUE(usb.ReadData(0x8000, back.data(), len)) << c.budget;
    EXPECT_EQ(back, data) << c.budget;
  }
}

// A read that stops inside its whole packets fails; the caller's buffer holds
// what came, zeros for the rest of those packets, and past them what it held.
TEST_F(BulkTest, AReadThatStopsLeavesWhatCameAndZeros) {
  OpenAt(0x602);
  const Bytes data = Pattern(1000);
  scanner->SetMemory(0x8000, data);
  scanner->StopBulkAfter(300);
  // The filler 0xAA tells untouched bytes from zeroed ones. Of the 512 bytes in the whole packet
  // 300 arrive and 212 become zeros; the last 488 keep the filler.
  Bytes back(1000, 0xAA);
  unsigned len = 1000;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.ReadData(0x8000, back.data(), len));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 300), Bytes(data.begin(), data.begin() + 300));
  EXPECT_EQ(Bytes(back.begin() + 300, back.begin() + 512), Bytes(212, 0));
  EXPECT_EQ(Bytes(back.begin() + 512, back.end()), Bytes(488, 0xAA));
}

TEST_F(BulkTest, AWriteThatStopsFailsWithinItsTimeOut) {
  OpenAt(0x602);
  // The pipe goes silent 88 bytes into the second packet, so the write stops among its whole
  // packets.
  scanner->StopBulkAfter(600);
  Bytes data = Pattern(2000);
  unsigned len = 2000;
  uint32_t t0 = TickCount();
  EXPECT_FALSE(usb.WriteData(0x8000, data.data(), len));
  EXPECT_LE(TickCount() - t0, 3u * 60 + 30);
  // The device is given up: the next write fails at once, sending nothing,
  // until it is opened afresh.
  scanner->StopBulkAfter(-1);
  scanner->ClearLog();
  EXPECT_TRUE(usb.DeviceHung());
  len = 2000;
  EXPECT_FALSE(usb.WriteData(0x8000, data.data(), len));
  EXPECT_TRUE(scanner->Requests().empty());
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  len = 2000;
  ASSERT_TRUE(usb.WriteData(0x8000, data.data(), len));
  EXPECT_EQ(scanner->Memory(0x8000, 2000), data);
}

// A request the device does not answer is tried once and gives the device
// up: nothing more is sent, every later request fails at once. Other
// failures are tried six times and give nothing up. A fresh open asks the
// device again.
TEST_F(BulkTest, ATimeOutGivesTheDeviceUpWhereAFailureIsTriedSixTimes) {
  OpenAt(0x602);
  const unsigned char value = 0x12;
  // Six failures are just enough to exhaust one WriteReg, so nothing is left to disturb the calls
  // that follow.
  scanner->FailNextRequests(6);
  EXPECT_FALSE(usb.WriteReg(0x10, value));
  EXPECT_EQ(Sent(0x83).size(), 6u);
  EXPECT_FALSE(usb.DeviceHung());
  EXPECT_FALSE(usb.DeviceGone());

  scanner->ClearLog();
  scanner->Hang(true);
  const uint64_t t0 = platform::NowMicros();
  // This call waits out the time-out and marks the device as given up. The ReadReg and WriteData
  // below then return false without sending, which is why the log holds one request and the clock
  // shows one time-out.
  EXPECT_FALSE(usb.WriteReg(0x10, value));
  unsigned char read = 0;
  EXPECT_FALSE(usb.ReadReg(0x10, &read));
  unsigned len = 64;
  Bytes data = Pattern(64);
  EXPECT_FALSE(usb.WriteData(0x8000, data.data(), len));
  const uint64_t spent = platform::NowMicros() - t0;
  EXPECT_EQ(scanner->Requests().size(), 1u) << "one request, not six";
  EXPECT_TRUE(usb.DeviceHung());
  EXPECT_TRUE(usb.DeviceGone());
  EXPECT_GE(spent, 3'000'000u) << "the request's time-out";
  EXPECT_LT(spent, 3'200'000u) << "one time-out, nothing after it";

  scanner->Hang(false);
  // The device would answer again here, but the mark is cleared by a new open and not by the
  // device's recovery.
  EXPECT_FALSE(usb.WriteReg(0x10, value)) << "given up until opened afresh";
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(usb.FindFirst(vid, pid, serial));
  EXPECT_FALSE(usb.DeviceHung());
  EXPECT_TRUE(usb.WriteReg(0x10, value));
  EXPECT_EQ(scanner->Register(0x10), 0x12);
}

TEST_F(BulkTest, ABusyControllerIsPolledAtMost256Times) {
  OpenAt(0x602);
  // The controller never reports idle, so the poll runs to its limit. The write still returns
  // true: its result does not say that the controller became idle.
  scanner->SetBusyPolls(-1);
  Bytes data = Pattern(64);
  unsigned len = 64;
  EXPECT_TRUE(usb.WriteData(0x8000, data.data(), len));
  EXPECT_EQ(Sent(0x8E).size(), 256u);
}

TEST_F(BulkTest, TheControllerIsBusyWhileAWriteCompletes) {
  OpenAt(0x602);
  Bytes data = Pattern(60000);
  unsigned len = 60000;
  ASSERT_TRUE(usb.WriteData(0x8000, data.data(), len));
  auto polls = Sent(0x8E);
  ASSERT_GE(polls.size(), 2u);
  // The bits 0x0C of the status byte are both set while the write completes. WriteData keeps
  // polling until both are clear, so the first poll sees them set and the last sees 0.
  EXPECT_EQ(polls.front().data[0] & 0x0C, 0x0C);
  EXPECT_EQ(polls.back().data[0] & 0x0C, 0);
}

TEST_F(BulkTest, WordOrderHelpers) {
  unsigned int words[2] = {0x11223344, 0xAABBCCDD};
  // The swap exchanges the two 16-bit halves and keeps the byte order inside them. Its count is in
  // 32-bit words, while the length of the write below is in bytes, 12 for three words.
  CIOUSB::SwapUInt16inUInt32(words, 2);
  EXPECT_EQ(words[0], 0x33441122u);
  EXPECT_EQ(words[1], 0xCCDDAABBu);
  OpenAt(0x602);
  unsigned int table[3] = {0x11223344, 0x55667788, 0x99AABBCC};
  unsigned len = 12;
  ASSERT_TRUE(usb.WriteDataInt16swap16BitIn32Host(0x9000, table, len));
  EXPECT_EQ(table[2], 0x99AABBCCu);  // the caller's buffer comes back as it was
  // 0x11223344 is swapped to 0x33441122 and sent low byte first, so memory holds the upper half
  // 0x1122 before the lower half 0x3344.
  EXPECT_EQ(scanner->Memory(0x9000, 4), (Bytes{0x22, 0x11, 0x44, 0x33}));
}

}  // namespace
