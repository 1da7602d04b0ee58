// The device's user-data records in controller memory: the origin record
// written and read back by a driver that opened the scanner anew, the marker
// that tells a record from other memory, clearing, the model switch that
// keeps the records off the scanner, and the lamp record, which leaves the
// host copy of the origin record alone.
#include <gtest/gtest.h>

#include <cstring>

#include "DriverFixture.h"

namespace {

// A record image: six little-endian ints and the marker.
std::vector<uint8_t> Record(std::initializer_list<int32_t> ints, const char* marker = "kbrenol") {
  std::vector<uint8_t> r(32, 0);
  size_t at = 0;
  for (int32_t v : ints) {
    // The cast to unsigned keeps the shifts free of sign bits, so 340 (0x154) is stored as 54 01
    // 00 00 and -1 as four FF bytes.
    for (int i = 0; i < 4; ++i) r[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    at += 4;
  }
  // Seven letters and their closing zero fill bytes 24 to 31 exactly. The limit of 8 keeps a
  // longer marker from running past the 32-byte image.
  std::memcpy(r.data() + 24, marker, std::min<size_t>(8, std::strlen(marker) + 1));
  return r;
}

// The record starts two bytes into the host buffer, so bytes 2 to 33 are compared and the two in
// front are left out.
std::vector<uint8_t> Image(const TestDriver& d) {
  return {d.m_UserData + 2, d.m_UserData + 34};
}
// Copies the six ints but not the marker, whatever the image holds there. A marker found after a
// write was therefore put there by WriteUserData.
void Fill(TestDriver& d, const std::vector<uint8_t>& image) {
  std::memcpy(d.m_UserData + 2, image.data(), 24);
}

// The byte address in the scanner's memory of an address the driver passes:
// 32-byte units below 0x600, bus addresses from there.
uint32_t ByteAddress(uint16_t bcd, uint32_t address) {
  // Below 0x600 an address of 10 means byte 320; from 0x600 on, 10 is byte 10 itself.
  return bcd >= 0x600 ? address : address * 32;
}

class UserData : public DriverTest {
 protected:
  // The scanner of a model, with the memory size and sensor resolution its
  // settings give it in the shadow.
  void OpenModel(const char* model, int dramsel = 3, int dpihw = 1) {
    Open(vscan::Model(model));
    drv.Put(0x0B, 0x07, unsigned(dramsel));
    drv.Put(0x05, 0xC0, unsigned(dpihw));
    // The records start switched on here; the test of the switch changes this setting itself after
    // a first write.
    drv.Setting(CRegistry::kProp_DisableUserData, {0});
  }
  // Looks into the simulated memory directly, so a check of what was written does not depend on
  // ReadUserData being right.
  std::vector<uint8_t> Stored(int n) { return scanner->Memory(ByteAddress(drv.Bcd(), drv._UserAddr(n)), 32); }
  // Bytes the bulk read set-ups announced since the log was cleared (the
  // direction in the header's first byte, or from 0x600 in wIndex).
  size_t BytesAnnounced() {
    // The length is little-endian in header bytes 4 to 7: 00 02 00 00 counts as 512. Several
    // set-ups add up, so a read split into parts gives the same total.
    size_t n = 0;
    for (auto& r : Sent(0x82))
      if ((drv.Bcd() >= 0x600 ? r.wIndex : r.data[0]) == 0)
        n += r.data[4] | r.data[5] << 8 | r.data[6] << 16 | size_t(r.data[7]) << 24;
    return n;
  }
  std::vector<vscan::LoggedRequest> Sent(uint16_t function) const { return scanner->VendorRequests(function); }
};

TEST_F(UserData, OriginRecordSurvivesReopeningTheDevice) {
  // The product's own memory set-up, from its settings file.
  Open(vscan::Model("default"));
  ASSERT_TRUE(drv.OpenRegistry(0x7A9B, 0x9100, 0, false));
  ASSERT_TRUE(drv.ReadSettings(-1, -1, -1, -1));
  const auto record = Record({120, 340, -1, 0, 0x7878, 0});
  Fill(drv, record);
  EXPECT_TRUE(drv.WriteUserData(1));
  // Fill left the marker out, so this equality also shows that the write completes the host copy,
  // not just the scanner's.
  EXPECT_EQ(Image(drv), record);
  EXPECT_EQ(Stored(1), record);
  drv.CloseRegistry();
  ASSERT_TRUE(drv.CloseUsb());

  // A second driver object shares no host copy with the first, which has closed the device by now.
  // What it reads has to come from the scanner's memory.
  TestDriver again;
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(again.FindFirst(vid, pid, serial));
  ASSERT_TRUE(again.OpenRegistry(0x7A9B, 0x9100, 0, false));
  ASSERT_TRUE(again.ReadSettings(-1, -1, -1, -1));
  // The two bytes ahead of the record get a value that is not zero, so the zeros expected below
  // must come from the read.
  again.m_UserData[0] = again.m_UserData[1] = 0xEE;
  EXPECT_TRUE(again.ReadUserData(1));
  EXPECT_EQ(Image(again), record);
  EXPECT_EQ(again.m_UserData[0], 0);
  EXPECT_EQ(again.m_UserData[1], 0);
}

TEST_F(UserData, RecordsOnEveryControllerReadBack) {
  struct Case {
    const char* model;
    uint16_t bcd;  // replaces the model's release number when not 0
    // Size of the whole bulk read, which is larger than the 32-byte record: 64 or 512 bytes,
    // depending on the controller.
    size_t readSize;
  };
  const Case cases[] = {
      {"gl646", 0, 64},  {"gl646", 0x1FF, 64}, {"gl841-early", 0, 512}, {"gl841", 0, 512},
      {"gl843", 0, 512}, {"gl843ex", 0, 512},  {"gl846", 0, 512},       {"default", 0, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << std::hex << c.bcd);
    vscan::ModelConfig m = vscan::Model(c.model);
    if (c.bcd) m.bcdDevice = c.bcd;
    Open(m);
    drv.Put(0x0B, 0x07, 3);
    drv.Put(0x05, 0xC0, 1);
    const auto record = Record({1, 2, 3, 4, 0x7878, 0x7878});
    Fill(drv, record);
    EXPECT_TRUE(drv.WriteUserData(1));
    EXPECT_EQ(Stored(1), record);
    // Wipes out what the write left in the host copy; otherwise a read that did nothing would
    // still compare equal.
    std::memset(drv.m_UserData, 0xAA, sizeof drv.m_UserData);
    scanner->ClearLog();
    EXPECT_TRUE(drv.ReadUserData(1));
    EXPECT_EQ(Image(drv), record);
    EXPECT_EQ(BytesAnnounced(), c.readSize);
  }
}

TEST_F(UserData, MemoryWithoutTheMarkerIsNoRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
  };
  auto trailing = Record({5, 6, 7, 8, 0x7878, 0});
  // Byte 31 is the marker's closing zero (24 + 7), so all seven letters still match and the
  // terminator alone decides.
  trailing[31] = '!';
  auto late = Record({5, 6, 7, 8, 0x7878, 0}, "");
  // The letters land in bytes 25 to 31 instead of 24 to 30: the marker counts at its exact place,
  // not anywhere in the record.
  std::memcpy(late.data() + 25, "kbrenol", 7);
  const Case cases[] = {
      {"memory never written", std::vector<uint8_t>(32, 0)},
      {"a changed letter", Record({5, 6, 7, 8, 0x7878, 0}, "kbrenoL")},
      {"no zero after the letters", trailing},
      {"the marker one byte late", late},
  };
  OpenModel("gl843");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scanner->SetMemory(ByteAddress(drv.Bcd(), drv._UserAddr(1)), c.stored);
    EXPECT_FALSE(drv.ReadUserData(1));
    EXPECT_EQ(Image(drv), c.stored) << "the copy keeps what was read";
  }
}

TEST_F(UserData, CleaningRemovesTheRecord) {
  OpenModel("gl843ex");
  Fill(drv, Record({9, 9, 9, 9, 0x7878, 0x7878}));
  ASSERT_TRUE(drv.WriteUserData(1));
  EXPECT_TRUE(drv.CleanUserData(1));
  EXPECT_EQ(Stored(1), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(Image(drv), std::vector<uint8_t>(32, 0));
  // Zeroed memory has no marker, so a cleaned record reads as no record, the same result as for
  // memory never written.
  EXPECT_FALSE(drv.ReadUserData(1));
  EXPECT_EQ(Image(drv), std::vector<uint8_t>(32, 0));
}

TEST_F(UserData, FailedTransfersAreReported) {
  OpenModel("gl843");
  const auto record = Record({1, 2, 3, 4, 0x7878, 0});
  Fill(drv, record);
  ASSERT_TRUE(drv.WriteUserData(1));
  // The count only has to outlast the three calls below; setting it to 0 afterwards ends the
  // failures early.
  scanner->FailNextRequests(1000);
  std::memset(drv.m_UserData, 0xAA, sizeof drv.m_UserData);
  EXPECT_FALSE(drv.ReadUserData(1));
  // A failed transfer zeroes the copy, so neither the 0xAA bytes nor an older record can pass for
  // data. This differs from a missing marker, where the copy keeps what was read.
  EXPECT_EQ(Image(drv), std::vector<uint8_t>(32, 0));
  Fill(drv, Record({7, 7, 7, 7, 0, 0}));
  EXPECT_FALSE(drv.WriteUserData(1));
  EXPECT_FALSE(drv.CleanUserData(1));
  scanner->FailNextRequests(0);
  EXPECT_TRUE(drv.ReadUserData(1));
  // The original ints come back, not the 7s or zeros, so the failed write and the failed clean
  // changed nothing in the scanner.
  EXPECT_EQ(Image(drv), record);
}

TEST_F(UserData, AModelCanKeepTheRecordsOffTheScanner) {
  OpenModel("gl846");
  const auto record = Record({1, 2, 3, 4, 0x7878, 0x7878});
  Fill(drv, record);
  // Written while the records are still on, to leave something in the scanner that the
  // switched-off calls could damage.
  ASSERT_TRUE(drv.WriteUserData(1));

  drv.Setting(CRegistry::kProp_DisableUserData, {1});
  scanner->ClearLog();
  Fill(drv, Record({5, 5, 5, 5, 0, 0}));
  EXPECT_TRUE(drv.WriteUserData(1));
  EXPECT_EQ(Image(drv), Record({5, 5, 5, 5, 0, 0})) << "the copy is left as it is";
  EXPECT_TRUE(drv.CleanUserData(1));
  EXPECT_EQ(Image(drv), Record({5, 5, 5, 5, 0, 0}));
  EXPECT_TRUE(drv.ReadUserData(1));
  // With the records off, a read succeeds but hands out zeros, while write and clean leave the
  // copy as it was. A caller must not take the true result as proof of a record.
  EXPECT_EQ(Image(drv), std::vector<uint8_t>(32, 0));
  EXPECT_TRUE(drv.WriteUserData(0));
  // Covers all four calls above, the write of record 0 included: none of them sent a request.
  // Stored goes round the driver and adds none.
  EXPECT_TRUE(scanner->Requests().empty());
  EXPECT_EQ(Stored(1), record);

  drv.Setting(CRegistry::kProp_DisableUserData, {2});  // only 1 switches the records off
  EXPECT_TRUE(drv.ReadUserData(1));
  EXPECT_EQ(Image(drv), record);
}

TEST_F(UserData, NewDriverWritesNoChanceBytes) {
  OpenModel("gl843");
  // A pattern that is neither zero nor marker shows up any byte of the 32 the write would leave
  // out.
  scanner->SetMemory(ByteAddress(drv.Bcd(), drv._UserAddr(1)), std::vector<uint8_t>(32, 0x5A));
  EXPECT_TRUE(drv.WriteUserData(1));
  EXPECT_EQ(Stored(1), Record({0, 0, 0, 0, 0, 0}));
}

TEST_F(UserData, LampRecordLeavesTheOriginRecordAlone) {
  OpenModel("gl843");
  const auto origins = Record({100, 200, 300, 400, 0x7878, 0x7878});
  Fill(drv, origins);
  ASSERT_TRUE(drv.WriteUserData(1));
  ASSERT_TRUE(drv.ReadUserData(1));

  // The driver interface's registration keeps the lamp's start tick.
  g_iLampStartTicks = 0;
  g_fTALampEnable = true;
  drv.LampTick();
  // Set after LampTick, so the record holds a known tick whatever that call left: 4321 is 0x10E1,
  // stored as E1 10 00 00.
  drv.m_nLampStartTick = 4321;
  EXPECT_TRUE(drv.WriteUserData(0));
  EXPECT_EQ(Stored(0), Record({4321, 1, 0, 0, 0, 0})) << "record 0 carries no origins";
  // Record 1 was read into the copy before the lamp write. If record 0 were built in that same
  // buffer, the origins would be lost here.
  EXPECT_EQ(Image(drv), origins);
  EXPECT_EQ(Stored(1), origins);
}

class Nvram : public UserData {
 protected:
  // The commands written to register 0x8B since the log was cleared.
  std::vector<int> Commands() const {
    std::vector<int> out;
    // Each write is a run of register and value pairs, and one transfer may hold several. The
    // bound i + 1 skips an odd byte at the end.
    for (auto& w : PairWrites())
      for (size_t i = 0; i + 1 < w.size(); i += 2)
        if (w[i] == 0x8B) out.push_back(w[i + 1]);
    return out;
  }
};

TEST_F(Nvram, WordsComeInOrderAndTheAddressWrapsAt64) {
  for (const char* model : {"gl843", "gl846", "default"}) {
    SCOPED_TRACE(model);
    OpenModel(model);
    scanner->SetEeprom(62, {0x1234, 0xBEEF, 0x0A0B});
    // The fourth word is a guard: three words are asked for, so it must keep 0x5555.
    uint16_t words[4] = {0, 0, 0, 0x5555};
    EXPECT_TRUE(drv.ReadFromNVRAM(reinterpret_cast<unsigned char*>(words), 62, 3));
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xBEEF);
    EXPECT_EQ(words[2], 0x0A0B);
    EXPECT_EQ(words[3], 0x5555);
    // One command opens the access, then comes one per word with 0x80 over a six-bit address: 62
    // gives 0xBE, 63 gives 0xBF, and 64 wraps to 0 and gives 0x80. The last, 0x00, closes it.
    EXPECT_EQ(Commands(), (std::vector<int>{0x30, 0x80 | 62, 0x80 | 63, 0x80, 0x00}));
    EXPECT_EQ(scanner->Register(0x0A) & 0x08, 0) << "deselected";
  }
}

TEST_F(Nvram, NoWordsStillEnablesAndDisables) {
  OpenModel("gl843");
  uint16_t word = 0x7777;
  EXPECT_TRUE(drv.ReadFromNVRAM(reinterpret_cast<unsigned char*>(&word), 5, 0));
  EXPECT_EQ(word, 0x7777);
  EXPECT_EQ(Commands(), (std::vector<int>{0x30, 0x00}));
  // Two reads of 0x4F for the two commands sent, with no word in between.
  EXPECT_EQ(RegistersRead(), (std::vector<int>{0x4F, 0x4F}));
  EXPECT_EQ(scanner->Register(0x0A) & 0x08, 0);
  EXPECT_FALSE(drv.ReadFromNVRAM(nullptr, 5, 1));
}

TEST_F(Nvram, AStuckControllerEndsTheReadWithinItsBound) {
  OpenModel("gl843");
  // Holds the status register at a value that keeps the driver waiting, so its time limit has to
  // end the read.
  scanner->SetRegister(0x4F, 0x10);
  uint16_t words[2] = {0, 0};
  const uint32_t start = TickCount();
  EXPECT_FALSE(drv.ReadFromNVRAM(reinterpret_cast<unsigned char*>(words), 0, 2));
  EXPECT_LE(TickCount() - start, 310u);
  // The read gives up after the first command: no word is asked for and the closing 0x00 is not
  // sent, which is why the select bit below is still set.
  EXPECT_EQ(Commands(), std::vector<int>{0x30});
  EXPECT_EQ(scanner->Register(0x0A) & 0x08, 0x08) << "the EEPROM stays selected";
}

}  // namespace
