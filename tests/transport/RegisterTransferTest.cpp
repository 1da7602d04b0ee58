// Vendor requests, their retries, and register and front-end transfer per
// protocol generation, read back from the virtual scanner's request log.
#include <gtest/gtest.h>

#include <numeric>

#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A vendor request as the log shows it: function, index and data.
struct Wire {
  // Taken from the wValue of the logged request; index comes from its wIndex.
  uint16_t function;
  uint16_t index;
  Bytes data;
  bool operator==(const Wire&) const = default;
};

// Lets a failed comparison print the requests. The hex setting stays on the stream, so the data
// bytes come out in hex too.
std::ostream& operator<<(std::ostream& os, const Wire& w) {
  os << "{0x" << std::hex << w.function << " idx 0x" << w.index << ":";
  for (auto b : w.data) os << " " << int(b);
  return os << "}";
}

class Transfer : public OpenDeviceTest {
 protected:
  // Turns the fixture's log into comparable values, in the order the requests were sent. Failed
  // attempts are in the log as well, so a test that needs a fresh start calls ClearLog first.
  std::vector<Wire> Wires() const {
    std::vector<Wire> out;
    for (auto& r : Sent()) out.push_back({r.wValue, r.wIndex, r.data});
    return out;
  }
};

// Below 0x200 the address and the value travel in two requests, 0x83 then 0x85; from 0x200 a
// single 0x83 carries both as a pair. In each case the write must also update the shadow and take
// the register off the dirty list.
TEST_F(Transfer, OneRegisterWritePerGeneration) {
  struct Case {
    uint16_t bcd;
    std::vector<Wire> wire;
  } cases[] = {
      {0x1FF, {{0x83, 0, {0x10}}, {0x85, 0, {0x5A}}}},
      {0x200, {{0x83, 0, {0x10, 0x5A}}}},
      {0x400, {{0x83, 0, {0x10, 0x5A}}}},
      {0x602, {{0x83, 0, {0x10, 0x5A}}}},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd);
    // Marked beforehand, since the IsLinked check below would otherwise pass without the write
    // doing anything.
    usb.SetLink(0x10, false);
    EXPECT_TRUE(usb.WriteReg(0x10, static_cast<unsigned char>(0x5A)));
    EXPECT_EQ(Wires(), c.wire) << std::hex << c.bcd;
    EXPECT_EQ(scanner->Register(0x10), 0x5A);
    EXPECT_EQ(usb.m_reg[0x10], 0x5A);
    EXPECT_FALSE(usb.IsLinked(0x10, false));
  }
}

// Below 0x600 a read first selects the register with 0x83 and then fetches it with 0x84. From
// 0x600 one 0x8E does both: the high byte of the index is the register (0x21 in 0x2122), and the
// answer is the value followed by the marker 0x55.
TEST_F(Transfer, OneRegisterReadPerGeneration) {
  struct Case {
    uint16_t bcd;
    std::vector<Wire> wire;
  } cases[] = {
      {0x1FF, {{0x83, 0, {0x21}}, {0x84, 0, {0x9C}}}},
      {0x400, {{0x83, 0, {0x21}}, {0x84, 0, {0x9C}}}},
      {0x5FF, {{0x83, 0, {0x21}}, {0x84, 0, {0x9C}}}},
      {0x600, {{0x8E, 0x2122, {0x9C, 0x55}}}},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd);
    scanner->SetRegister(0x21, 0x9C);
    unsigned char v = 0;
    EXPECT_TRUE(usb.ReadReg(0x21, &v));
    EXPECT_EQ(v, 0x9C);
    EXPECT_EQ(Wires(), c.wire) << std::hex << c.bcd;
  }
}

TEST_F(Transfer, ReadWithAWrongMarkerByteFailsWithoutRetry) {
  OpenAt(0x600);
  scanner->SetRegister(0x7F, 0x7F);
  scanner->WrongMarkerOnNextReads(1);
  unsigned char v = 0x11;
  EXPECT_FALSE(usb.ReadReg(0x7F, &v));
  // The caller's byte is written only after the marker has been checked, so it keeps its old
  // value.
  EXPECT_EQ(v, 0x11);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(usb.ReadReg(0x7F, &v));
  EXPECT_EQ(v, 0x7F);
}

TEST_F(Transfer, MultiByteReadsAndBits) {
  OpenAt(0x400);
  scanner->SetRegister(0x40, 0x12);
  scanner->SetRegister(0x41, 0x34);
  scanner->SetRegister(0x42, 0x56);
  unsigned short w = 0;
  EXPECT_TRUE(usb.ReadReg(0x40, &w));
  EXPECT_EQ(w, 0x1234);
  unsigned int d = 0;
  // The pointer type picks the width: an unsigned int takes three registers, 0x40 to 0x42, with
  // the first as the highest byte.
  EXPECT_TRUE(usb.ReadReg(0x40, &d));
  EXPECT_EQ(d, 0x123456u);
  // 0x12 is 0001 0010, so bit 1 is set and bit 0 is clear.
  EXPECT_EQ(usb.ReadRegBit(0x40, 1), 1);
  EXPECT_EQ(usb.ReadRegBit(0x40, 0), 0);
  // Six failures use up all the attempts of one request; with five the read would still succeed.
  scanner->FailNextRequests(6);
  w = 0xBEEF;
  EXPECT_FALSE(usb.ReadReg(0x40, &w));
  EXPECT_EQ(w, 0xBEEF);  // untouched after a failure
  scanner->FailNextRequests(6);
  // Bit 1 is set in the device, so a caller cannot tell this 0 from a clear bit.
  EXPECT_EQ(usb.ReadRegBit(0x40, 1), 0);  // a failed read yields 0
}

TEST_F(Transfer, ConsecutiveRegistersGoAsPairsInOneRequest) {
  OpenAt(0x400);
  unsigned char d[3] = {0xA0, 0xA1, 0xA2};
  usb.SetLinks(0x10, 3, false);
  EXPECT_TRUE(usb.WriteRegs(0x10, d, 3, true));
  EXPECT_EQ(Wires(), (std::vector<Wire>{{0x83, 0, {0x10, 0xA0, 0x11, 0xA1, 0x12, 0xA2}}}));
  EXPECT_EQ(usb.m_reg[0x12], 0xA2);
  EXPECT_FALSE(usb.IsLinked(0x11, false));
}

TEST_F(Transfer, LongWritesGoInChunksOf32Registers) {
  OpenAt(0x200);
  unsigned char d[40];
  std::iota(d, d + 40, 1);
  EXPECT_TRUE(usb.WriteRegs(0x60, d, 40, true));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Each register takes an address and a value: 32 of them fill 64 bytes, and the remaining 8 make
  // 16.
  EXPECT_EQ(sent[0].data.size(), 64u);
  EXPECT_EQ(sent[1].data.size(), 16u);
  EXPECT_EQ(scanner->Register(0x60 + 39), 40);
}

// After a failed write the shadow is ahead of the device and the marks are gone, for the chunk
// never sent as well. A later WriteAllReg therefore does not resend these registers; the caller
// has to act on the false result.
TEST_F(Transfer, AFailedChunkStopsTheWriteButTheShadowKeepsEverything) {
  OpenAt(0x200);
  unsigned char d[40];
  std::iota(d, d + 40, 1);
  usb.SetLinks(0x20, 40, false);
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.WriteRegs(0x20, d, 40, true));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Sent().size(), 6u);  // six attempts at the first chunk, none at the second
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(usb.m_reg[0x20 + i], i + 1);
    EXPECT_FALSE(usb.IsLinked(static_cast<unsigned char>(0x20 + i), false));
  }
  EXPECT_EQ(scanner->Register(0x20), 0);
}

TEST_F(Transfer, BatchFlushSendsTheListInOrderAndEmptiesIt) {
  OpenAt(0x602);
  // 33 registers are one more than a request holds. Falling addresses, 0x80 down to 0x60, tell
  // list order from address order: a sorted flush would begin with 0x60.
  for (int i = 0; i < 33; ++i) {
    unsigned char r = static_cast<unsigned char>(0x80 - i);  // marked in falling order
    usb.m_reg[r] = static_cast<unsigned char>(i);
    usb.SetLink(r, false);
  }
  EXPECT_TRUE(usb.WriteAllReg());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data.size(), 64u);
  EXPECT_EQ(sent[1].data, (Bytes{0x60, 32}));
  EXPECT_EQ(sent[0].data[0], 0x80);
  unsigned len = 100;
  unsigned char buf[100];
  usb.GetAddrData(buf, len, false);
  EXPECT_EQ(len, 0u);
  scanner->ClearLog();
  EXPECT_TRUE(usb.WriteAllReg());  // an empty list sends nothing
  EXPECT_TRUE(Sent().empty());
}

// The values are not kept for another try: after a failed flush a register must be marked again
// before WriteAllReg sends it.
TEST_F(Transfer, FailedBatchFlushStillEmptiesTheList) {
  OpenAt(0x602);
  usb.SetLink(0x10, false);
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.WriteAllReg());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(usb.IsLinked(0x10, false));
}

TEST_F(Transfer, SixteenAndTwentyFourBitWrites) {
  OpenAt(0x400);
  usb.SetLinks(0x29, 3, false);
  // An unsigned int argument writes three registers, high byte first, and the cast to unsigned
  // short below writes two. The argument's type decides how many registers change.
  EXPECT_TRUE(usb.WriteReg(0x29, 0x123456u));
  EXPECT_EQ(Wires(), (std::vector<Wire>{{0x83, 0, {0x29, 0x12, 0x2A, 0x34, 0x2B, 0x56}}}));
  for (unsigned char r : {0x29, 0x2A, 0x2B}) EXPECT_FALSE(usb.IsLinked(r, false));
  scanner->ClearLog();
  EXPECT_TRUE(usb.WriteReg(0x5B, static_cast<unsigned short>(0xBEEF)));
  EXPECT_EQ(Wires(), (std::vector<Wire>{{0x83, 0, {0x5B, 0xBE, 0x5C, 0xEF}}}));
  EXPECT_EQ(scanner->Register(0x5C), 0xEF);
}

// A request is tried at most six times: 5 ms before each attempt, 15 ms after
// each failure, and a line for each of the first five failures.
TEST_F(Transfer, RetryPolicy) {
  OpenAt(0x602);
  for (int failures = 0; failures <= 7; ++failures) {
    scanner->ClearLog();
    scanner->FailNextRequests(failures);
    unsigned char pair[2] = {0x10, 1};
    uint64_t t0 = platform::NowMicros();
    testing::internal::CaptureStderr();
    bool ok = usb.ControlWrite(0x83, 2, pair, 0);
    std::string out = testing::internal::GetCapturedStderr();
    // Two failures give 3 attempts and 2 lines, so 3 * 5 + 2 * 15 = 45 ms. From six failures on it
    // is 6 attempts and 5 lines, 105 ms: the sixth failure ends the call with neither a line nor
    // the 15 ms pause.
    int attempts = std::min(failures + 1, 6);
    int printed = std::min(failures, 5);
    EXPECT_EQ(ok, failures < 6) << failures;
    EXPECT_EQ(int(Sent().size()), attempts) << failures;
    std::string expected;
    for (int i = 0; i < printed; ++i) expected += "Control Write fail! = " + std::to_string(i) + "\n";
    EXPECT_EQ(out, expected) << failures;
    // An exact match needs a clock that moves only by the pauses themselves.
    EXPECT_EQ(platform::NowMicros() - t0, uint64_t(attempts * 5000 + printed * 15000)) << failures;
    // Seven failures outlast the six attempts, and the one left over would hit the next request.
    scanner->FailNextRequests(0);
  }
}

TEST_F(Transfer, ReadRetriesPrintTheirOwnLine) {
  OpenAt(0x602);
  scanner->FailNextRequests(2);
  unsigned char b = 0;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(usb.ControlRead(0x8E, 1, &b, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ControlRead fail = 0!\nControlRead fail = 1!\n");
}

// MyWriteReg sends address and value as one pair even at 0x1FF, where WriteReg needs two requests.
// The clock standing still shows that the 5 ms pause is skipped.
TEST_F(Transfer, RawRegisterWriteHasNoPauseAndNoRetry) {
  OpenAt(0x1FF);
  uint64_t t0 = platform::NowMicros();
  EXPECT_TRUE(usb.MyWriteReg(0x0E, 0x01));
  EXPECT_EQ(platform::NowMicros(), t0);
  EXPECT_EQ(Wires(), (std::vector<Wire>{{0x83, 0, {0x0E, 0x01}}}));
  EXPECT_EQ(usb.m_reg[0x0E], 0);  // the shadow is not touched
  scanner->FailNextRequests(1);
  EXPECT_FALSE(usb.MyWriteReg(0x0E, 0x02));
  // The first write and one failed attempt; the log was not cleared in between.
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(Transfer, BitWriteIsAReadModifyWriteOfTheDevice) {
  OpenAt(0x602);
  scanner->SetRegister(0x6C, 0b1010'0101);
  // Three bits from bit 2 are replaced: 1010'0101 with the mask 0001'1100 cleared is 1010'0001,
  // and 110 shifted by 2 adds 0001'1000. The register was set in the device alone, so a result
  // built from the shadow would lose the upper bits.
  EXPECT_TRUE(usb.WriteRegBit(0x6C, 2, 3, 0b110));
  EXPECT_EQ(scanner->Register(0x6C), 0b1011'1001);
}

TEST_F(Transfer, BitsOutsideTheByte) {
  OpenAt(0x602);
  scanner->SetRegister(0x6C, 0xFF);
  EXPECT_EQ(usb.ReadRegBit(0x6C, 8), 0);
  scanner->ClearLog();
  // A start bit past 7 or a width of 0 is refused before the read, so not even that reaches the
  // bus.
  EXPECT_FALSE(usb.WriteRegBit(0x6C, 8, 1, 0));
  EXPECT_FALSE(usb.WriteRegBit(0x6C, 0, 0, 0));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(usb.WriteRegBit(0x6C, 0, 8, 0x5A));  // the whole byte
  EXPECT_EQ(scanner->Register(0x6C), 0x5A);
}

TEST_F(Transfer, BitWriteAfterAFailedReadWritesNothing) {
  OpenAt(0x602);
  scanner->SetRegister(0x6C, 0xA5);
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.WriteRegBit(0x6C, 0, 1, 0));
  testing::internal::GetCapturedStderr();
  // A register write is a 0x83 with an address and a value; the failed read attempts are in the
  // log too and are allowed.
  for (auto& r : Sent()) EXPECT_FALSE(r.wValue == 0x83 && r.data.size() == 2);
  EXPECT_EQ(scanner->Register(0x6C), 0xA5);
}

// From 0x600 as below: the front end takes the whole word written, so that
// a negative offset code (sign bit 8 on the HT82V36) reaches it and moves the
// signal down; only the read-back is 8 bits wide.
TEST_F(Transfer, FrontEndWritesAreWholeWordsFromTheFourthGenerationToo) {
  Open("gl846");
  ASSERT_GE(usb.Bcd(), 0x600);
  ASSERT_TRUE(usb.WriteAfe(0x05, 0x0000));
  // The output at offset zero is the reference for both directions. Without its high byte 0x0140
  // would arrive as 0x40 and raise the signal instead of lowering it.
  const uint16_t level = scanner->FrontEndOutput(0, 20000);
  ASSERT_TRUE(usb.WriteAfe(0x05, 0x0140));  // red offset -0x40
  EXPECT_EQ(scanner->FrontEndRegister(0x05), 0x0140);
  EXPECT_LT(scanner->FrontEndOutput(0, 20000), level);
  ASSERT_TRUE(usb.WriteAfe(0x05, 0x0040));  // +0x40
  EXPECT_GT(scanner->FrontEndOutput(0, 20000), level);
}

TEST_F(Transfer, FrontEndWriteGoesThroughThreeControllerRegisters) {
  OpenAt(0x400);
  usb.m_reg[0x51] = 0x77;
  usb.SetLink(0x20, true);
  EXPECT_TRUE(usb.WriteAfe(0x20, 0x01A5));
  EXPECT_EQ(Wires(), (std::vector<Wire>{{0x83, 0, {0x51, 0x20, 0x3A, 0x01, 0x3B, 0xA5}}}));
  EXPECT_EQ(scanner->FrontEndRegister(0x20), 0x01A5);
  EXPECT_FALSE(usb.IsLinked(0x20, true));
  EXPECT_EQ(usb.m_reg[0x51], 0x77);  // the controller shadow keeps its values
}

// Controller registers are packed up to 32 to a request, but each front-end record of six bytes
// gets its own. 0x28 is marked first and so goes out before 0x20.
TEST_F(Transfer, FrontEndBatchGoesOneRecordPerRequestInListOrder) {
  OpenAt(0x602);
  usb.m_afe[0x28] = 0x0011;
  usb.m_afe[0x20] = 0x0022;
  usb.SetLink(0x28, true);
  usb.SetLink(0x20, true);
  EXPECT_TRUE(usb.WriteAllAfe());
  EXPECT_EQ(Wires(), (std::vector<Wire>{{0x83, 0, {0x51, 0x28, 0x3A, 0x00, 0x3B, 0x11}},
                                        {0x83, 0, {0x51, 0x20, 0x3A, 0x00, 0x3B, 0x22}}}));
  EXPECT_EQ(scanner->FrontEndRegister(0x28), 0x11);
  EXPECT_FALSE(usb.IsLinked(0x28, true));
}

TEST_F(Transfer, FrontEndBatchStopsAtTheFirstFailure) {
  OpenAt(0x602);
  usb.SetLink(1, true);
  usb.SetLink(2, true);
  scanner->FailNextRequests(6);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.WriteAllAfe());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Sent().size(), 6u);
  // The second record was never tried, yet its mark is gone: the list is emptied on failure here
  // as well.
  EXPECT_FALSE(usb.IsLinked(2, true));
}

// The address goes to 0x51, then the word is read from 0x46 (high) and 0x47 (low). From 0x600 bit
// 0 of 0x46 becomes bit 7 of the result: 0x03 and 0xF1 give 0x80 | 0x71 = 0xF1, while 0xFC and
// 0x0E give 0x0E.
TEST_F(Transfer, FrontEndReadBackPerGeneration) {
  struct Case {
    uint16_t bcd;
    uint16_t deviceWord;
    uint16_t expected;
    std::vector<Wire> wire;
  } cases[] = {
      {0x400, 0x03F1, 0x03F1, {{0x83, 0, {0x51, 0x05}}, {0x83, 0, {0x46}}, {0x84, 0, {0x03}}, {0x83, 0, {0x47}},
                               {0x84, 0, {0xF1}}}},
      // From 0x600 the port is 8 bits: bit 0 of 0x46 and bits 6-0 of 0x47; the
      // other bits the device sets there are masked off.
      {0x602, 0x01F1, 0x00F1, {{0x83, 0, {0x51, 0x05}}, {0x8E, 0x4622, {0x03, 0x55}}, {0x8E, 0x4722, {0xF1, 0x55}}}},
      {0x602, 0xFE0E, 0x000E, {{0x83, 0, {0x51, 0x05}}, {0x8E, 0x4622, {0xFC, 0x55}}, {0x8E, 0x4722, {0x0E, 0x55}}}},
  };
  for (const Case& c : cases) {
    vscan::VirtualBus::Instance().DetachAll();
    OpenAt(c.bcd);
    scanner->SetFrontEndRegister(0x05, c.deviceWord);
    unsigned short w = 0;
    EXPECT_TRUE(usb.ReadAfe(0x05, &w));
    EXPECT_EQ(w, c.expected) << std::hex << c.bcd;
    EXPECT_EQ(Wires(), c.wire) << std::hex << c.bcd;
    // Unlike WriteAfe, a read leaves the front-end address in the controller shadow.
    EXPECT_EQ(usb.m_reg[0x51], 0x05);
    EXPECT_EQ(usb.m_afe[0x05], 0);  // the front-end shadow is not touched
  }
}

TEST_F(Transfer, FailedFrontEndReadAtTheFourthGenerationGivesZero) {
  OpenAt(0x602);
  scanner->SetFrontEndRegister(0x05, 0x44);
  // A start value other than zero shows that the failure itself clears the word, where a failed
  // ReadReg leaves its target alone. One wrong marker is enough, as it is not retried.
  unsigned short w = 0xFFFF;
  scanner->WrongMarkerOnNextReads(1);
  EXPECT_FALSE(usb.ReadAfe(0x05, &w));
  EXPECT_EQ(w, 0);
}

// 0x8E replaces 0x84 from 0x600, and the pair in 0x83 replaces 0x85 from 0x200. Because the
// scanner refuses the old requests, a driver that chose the wrong generation's protocol fails in
// these tests.
TEST_F(Transfer, RequestsTheGenerationDoesNotKnowStall) {
  OpenAt(0x602);
  unsigned char b = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(usb.ControlRead(0x84, 1, &b, 0));  // no direct register read from 0x600 up
  EXPECT_FALSE(usb.ControlWrite(0x85, 1, &b, 0));  // no direct register write from 0x200 up
  testing::internal::GetCapturedStderr();
}

}  // namespace
