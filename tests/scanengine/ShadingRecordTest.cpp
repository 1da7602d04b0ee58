// Shading records: file names, flash regions, records written to files and
// to the virtual scanner's flash and read back by the loader's checks, and
// record bytes that must be refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScanFixture.h"
#include "ShadingRecord.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/VirtualFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The shift term keeps the bytes from repeating every 256: i * 7 alone comes back to 0 at i = 256,
// while here b[256] is seed + 1. Data that lands a whole 256-byte block off therefore fails a
// comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// A file that can't be opened reads as an empty vector, so a missing record shows up as a mismatch
// in the comparison that follows. The stream buffer iterators take the bytes unformatted;
// formatted extraction would skip whitespace values.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters where one path is rewritten case after case: a short case must not keep the
// tail of a longer one. The folder has to exist already. The stream closes on return, so the bytes
// are in the file before the loader opens it.
void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Offsets and gains get a different value per colour, so swapped fields or channels are noticed;
// gain[2], for example, reads back as 0x2A2. The count is in entries of 4 bytes, three to a pixel,
// so 40 pixels have a count of 120 and take 480 bytes.
tagSHADING_HEADER Header(unsigned dpi, unsigned planeLength, unsigned count) {
  tagSHADING_HEADER h{};
  for (int c = 0; c < 3; ++c) {
    h.offset[c] = uint16_t(0x100 + c);
    h.gain[c] = uint16_t(0x2A0 + c);
  }
  h.dpi = dpi;
  h.planeLength = planeLength;
  h.count = count;
  return h;
}

// Builds the byte image a stored record should have. The header is not compared with the entries,
// which lets the bad-record cases pair a count or plane length with data that doesn't fit it.
Bytes Encode(const tagSHADING_HEADER& h, const Bytes& entries) {
  Bytes b(shading::kHeaderBytes);
  shading::PutHeader(b.data(), h);
  b.insert(b.end(), entries.begin(), entries.end());
  return b;
}

// Joins a virtual scanner, a temporary home and the scan object under test. Tests that store or
// load records call Open first; the tests of file names and flash regions skip it, as those are
// worked out from settings and arguments alone.
class ShadingRecordTest : public VirtualBusTest {
 protected:
  // Can be called again within a test to change the device version. The earlier device is detached
  // first, so that FindFirst can only meet the one just attached, and the same version goes to
  // both the model and the scan object. The resolution list ends at its first 0, leaving 300 and
  // 600.
  void Open(uint16_t bcd) {
    vscan::VirtualBus::Instance().DetachAll();
    vscan::ModelConfig m = vscan::Model("default");
    m.bcdDevice = bcd;
    scanner = Attach(m);
    unsigned short vid = 0, pid = 0;
    int serial = 0;
    ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
    scan.Bcd(bcd);
    scan.Setting(CRegistry::kProp_ShadingFile, {300, 600, 0, 0});
    scan.Setting(CRegistry::kProp_FlashRAM, {1});
    scan.Setting(CRegistry::kProp_SaveShadingToFlash, {1});
  }
  // Ends in a slash so that a record name can be appended directly.
  std::string Folder() const { return home.Path() + "/data/Dravex/"; }

  // Declared before scan, so the temporary home is in place when scan is constructed and is
  // destroyed after it.
  TempHome home;
  TestScan scan;
  std::shared_ptr<vscan::VirtualScanner> scanner;
};

// The name is put together from source, colour mode, side, bus power and resolution. Source 4 at
// 24 bits, side 6, rear pass and 300 dpi gives "ACBR300.SHD". The side letter appears only when
// the source is set up for two sides: side 2 gives "ACF..." with the duplex capability and plain
// "AC600.SHD" without it. The rear letter comes from side 4 or from the rear-pass flag with side
// 6.
TEST_F(ShadingRecordTest, FileNames) {
  struct Case {
    int source, bits, dpi, side;
    bool trueGray, busPower, rearPass;
    int adfCaps4, adfDuplex, sheetfedDuplex, slave;
    const char* name;
  } cases[] = {
      {0, 24, 600, 2, false, false, false, 0, 0, 0, 0, "RC600.SHD"},
      {0, 8, 300, 2, true, false, false, 0, 0, 0, 0, "RTG300.SHD"},
      {0, 8, 300, 2, false, false, false, 0, 0, 0, 0, "RG300.SHD"},
      {4, 24, 300, 6, false, false, true, 1, 0, 0, 0, "ACBR300.SHD"},
      {4, 24, 300, 6, false, false, false, 0, 1, 0, 1, "ACF300.SHD"},  // with a slave: no "B"
      {4, 24, 600, 2, false, true, false, 1, 0, 0, 0, "ACFBus600.SHD"},
      {4, 24, 600, 4, false, false, false, 0, 1, 0, 0, "ACR600.SHD"},
      {4, 24, 600, 2, false, false, false, 0, 0, 0, 0, "AC600.SHD"},  // one-sided feeder
      {8, 24, 300, 2, false, false, false, 0, 0, 0, 0, "SC300.SHD"},
      {8, 8, 300, 4, false, false, false, 0, 0, 1, 0, "SGR300.SHD"},
      {1, 48, 1200, 2, false, false, false, 0, 0, 0, 0, "PC1200.SHD"},
      {2, 16, 2400, 2, false, false, false, 0, 0, 0, 0, "NG2400.SHD"},
      {3, 24, 300, 2, false, false, false, 0, 0, 0, 0, "C300.SHD"},  // no source letter
  };
  // All rows share one scan object, so every input is set again in each round; a flag left over
  // from the row before would change the name.
  for (const Case& c : cases) {
    scan.m_nSide = c.side;
    scan.m_bTrueGray = c.trueGray;
    scan.m_bBusPower = c.busPower;
    scan.m_bRearPass = c.rearPass;
    // The slots are edited in place, so only slot 4 changes and the other capabilities keep their
    // values.
    int* caps = scan.PropSlots(CRegistry::kProp_AdfCaps);
    caps[4] = c.adfCaps4;
    scan.Setting(CRegistry::kProp_AdfDuplex, {c.adfDuplex});
    scan.Setting(CRegistry::kProp_SheetfedDuplex, {c.sheetfedDuplex});
    scan.Setting(CRegistry::kProp_Slave, {c.slave});
    ASSERT_TRUE(scan.GetShadingFileName(c.source, c.bits, c.dpi)) << c.name;
    EXPECT_EQ(std::string(scan.m_szShadingFile), Folder() + c.name);
  }
}

// Source 0 rounds the resolution up to a region: 300 uses 0x30000, 301 already uses 0x40000 and
// 601 uses 0x50000, whatever the side. Source 4 accepts exactly 300 or 600, so 400 has no region.
// Its 300 dpi regions are 0x8000 bytes, two to a 64 KB sector: 0x70000 and 0x78000 for the single
// sides, 0xA0000 and 0xA8000 for the two-sided pair.
TEST_F(ShadingRecordTest, FlashRegions) {
  struct Case {
    int source, dpi, side;
    bool rear, fastGray;
    unsigned address, size;  // 0: no region, the old values stay
  } cases[] = {
      {0, 150, 2, false, false, 0x30000, 0x10000}, {0, 300, 6, true, true, 0x30000, 0x10000},
      {0, 301, 2, false, false, 0x40000, 0x10000}, {0, 600, 2, false, false, 0x40000, 0x10000},
      {0, 601, 2, false, false, 0x50000, 0x20000}, {0, 2400, 4, false, false, 0x50000, 0x20000},
      {4, 300, 2, true, false, 0x70000, 0x8000},   {4, 300, 4, false, false, 0x78000, 0x8000},
      {4, 300, 6, false, false, 0xA0000, 0x8000},  {4, 300, 6, true, false, 0xA8000, 0x8000},
      {4, 300, 6, false, true, 0xD0000, 0x10000},  {4, 300, 6, true, true, 0xD0000, 0x10000},
      {4, 600, 2, false, false, 0x80000, 0x10000}, {4, 600, 4, false, false, 0x90000, 0x10000},
      {4, 600, 6, false, false, 0xB0000, 0x10000}, {4, 600, 6, true, false, 0xC0000, 0x10000},
      {4, 600, 6, true, true, 0xE0000, 0x10000},   {4, 400, 2, false, false, 0, 0},
      {4, 300, 3, false, false, 0, 0},             {1, 300, 2, false, false, 0, 0},
      {2, 600, 2, false, false, 0, 0},             {8, 300, 2, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The bit depth must not move the region, so both depths are held to the same expected values.
    for (int bits : {8, 24}) {
      // Neither value belongs to a region, so finding them unchanged afterwards proves that the
      // outputs were not written.
      unsigned a = 0x12345, s = 0x777;
      scan.GetShadingFlashAddrSize(&a, &s, c.source, bits, c.dpi, c.side, c.rear, c.fastGray);
      EXPECT_EQ(a, c.address ? c.address : 0x12345u) << c.source << " " << c.dpi << " " << c.side;
      EXPECT_EQ(s, c.address ? c.size : 0x777u) << c.source << " " << c.dpi << " " << c.side;
    }
  }
}

// A pixel-rate record and a line-rate one through a file, read back as the
// upload takes them: pixel-rate entries from byte 24, line-rate three planes.
TEST_F(ShadingRecordTest, FileRoundTrip) {
  Open(0x602);
  scan.m_nSide = 2;
  ASSERT_TRUE(scan.GetShadingFileName(0, 24, 600));
  const std::string path = scan.m_szShadingFile;
  EXPECT_EQ(scan.CreateOpenFile(scan.m_szShadingFile, 3), 0);  // nothing stored yet

  const Bytes block = Pattern(40 * 12, 3);
  // With a plane length of 1 the data size follows from the count: 120 entries of 4 bytes are the
  // 480 bytes of the block, and the whole file is 504 bytes.
  scan.m_ShadingHeader = Header(600, 1, 40 * 3);
  ASSERT_TRUE(scan.SaveShadingFile(const_cast<uint8_t*>(block.data()), unsigned(block.size()), 1));
  EXPECT_EQ(ReadAll(path), Encode(scan.m_ShadingHeader, block));
  EXPECT_EQ(scan.CreateOpenFile(scan.m_szShadingFile, 3), 1);
  std::vector<unsigned char> bytes;
  shading::Record r;
  ASSERT_TRUE(shading::ReadFile(path.c_str(), 600, bytes, &r));
  EXPECT_EQ(r.header.gain[2], 0x2A2);
  EXPECT_EQ(r.header.count, 120u);
  ASSERT_EQ(r.entryBytes, block.size());
  EXPECT_EQ(Bytes(r.entries, r.entries + r.entryBytes), block);
  // The resolution asked for has to equal the one in the header; a sound record for 600 is no use
  // for 300.
  EXPECT_FALSE(shading::ReadFile(path.c_str(), 300, bytes, &r));  // another resolution

  // Gray line-rate: one plane written three times, three planes read.
  const Bytes plane = Pattern(50 * 4, 9);
  // Count and plane length both describe a single plane of 50 entries, 200 bytes. Reading still
  // yields 600 bytes, because for a line-rate record the size comes from three planes of the plane
  // length, not from the count.
  scan.m_ShadingHeader = Header(600, 50, 50);
  ASSERT_TRUE(scan.SaveShadingFile(const_cast<uint8_t*>(plane.data()), unsigned(plane.size()), 3));
  Bytes three = plane;
  three.insert(three.end(), plane.begin(), plane.end());
  three.insert(three.end(), plane.begin(), plane.end());
  EXPECT_EQ(ReadAll(path), Encode(scan.m_ShadingHeader, three));
  ASSERT_TRUE(shading::ReadFile(path.c_str(), 600, bytes, &r));
  ASSERT_EQ(r.entryBytes, three.size());
  // The third plane covers bytes 400 to 599. Comparing the last one shows that the repeats are
  // real data and not only a matching size.
  EXPECT_EQ(Bytes(r.entries + 2 * plane.size(), r.entries + 3 * plane.size()), plane);

  // No count writes the header alone; a list starting with 0 writes nothing.
  ASSERT_TRUE(scan.SaveShadingFile(const_cast<uint8_t*>(plane.data()), unsigned(plane.size()), 0));
  // The file held 624 bytes before this save, so finding just the header proves that the old
  // record was replaced, not overwritten from the start with its tail left behind.
  EXPECT_EQ(ReadAll(path).size(), shading::kHeaderBytes);
  scan.Setting(CRegistry::kProp_ShadingFile, {0});
  // The old file has to go first, otherwise its presence would hide whether the next save wrote
  // anything. That save still returns true: having nothing to store is not a failure.
  std::filesystem::remove(path);
  EXPECT_TRUE(scan.SaveShadingFile(const_cast<uint8_t*>(plane.data()), unsigned(plane.size()), 1));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A record that cannot be written is reported, and the old one stays whole.
TEST_F(ShadingRecordTest, FailedSaveKeepsTheOldRecord) {
  Open(0x602);
  scan.m_nSide = 2;
  ASSERT_TRUE(scan.GetShadingFileName(0, 24, 300));
  const std::string path = scan.m_szShadingFile;
  // Together with the 24-byte header these make records of 60 and 72 bytes. The new one must be
  // the longer, as the size limit below is the length of the old one.
  const Bytes good = Pattern(36, 1), next = Pattern(48, 2);
  scan.m_ShadingHeader = Header(300, 1, 9);
  ASSERT_TRUE(scan.SaveShadingFile(const_cast<uint8_t*>(good.data()), unsigned(good.size()), 1));
  const Bytes stored = ReadAll(path);

  // Counts everything in the record folder, whatever its name, so a leftover temporary file is
  // found without knowing what it would be called.
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(Folder()), std::filesystem::directory_iterator());
  };

  // The disk is full: the new record cannot be written whole.
  scan.m_ShadingHeader = Header(300, 1, 12);
  // The size limit is applied in a child process so that it doesn't restrict the writes later in
  // this test. The exit code is 0 when the save reports failure, 1 when it claims success and 2
  // when the limit could not be set, which keeps a broken setup from passing as a failed save.
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::LimitFileSize(stored.size())) return 2;
    return scan.SaveShadingFile(const_cast<uint8_t*>(next.data()), unsigned(next.size()), 1) ? 1 : 0;
  });
  EXPECT_EQ(code, 0) << "1: reported success";
  EXPECT_EQ(ReadAll(path), stored);
  EXPECT_EQ(entries(), 1);  // no temporary file left

  // The record's name is taken by a folder: the rename fails, no file is left.
  std::filesystem::remove(path);
  // The inner folder makes the one at the record's path non-empty, so it can't simply be removed
  // to make way for the file.
  std::filesystem::create_directories(path + "/x");
  EXPECT_FALSE(scan.SaveShadingFile(const_cast<uint8_t*>(next.data()), unsigned(next.size()), 1));
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(scan.CreateOpenFile(scan.m_szShadingFile, 3), 0);  // a folder is no record

  // A support folder too long for the name buffer names no file.
  const std::string deep = home.Path() + "/" + std::string(200, 'd') + "/" + std::string(60, 'e');
  // The folder really exists, so the refusal comes from the length of the path and not from a
  // missing folder. The 260 characters are split over two levels because common file systems limit
  // a single name to 255 bytes.
  std::filesystem::create_directories(deep);
  setenv("XDG_DATA_HOME", deep.c_str(), 1);
  EXPECT_FALSE(scan.GetShadingFileName(0, 24, 300));
  // The name from the earlier successful call must be cleared. If it stayed, the save below would
  // go to the old path instead of failing.
  EXPECT_EQ(scan.m_szShadingFile[0], 0);
  EXPECT_FALSE(scan.SaveShadingFile(const_cast<uint8_t*>(next.data()), unsigned(next.size()), 1));
}

// Each case departs from a record that loads, and a refused read must leave the caller's buffer
// and record untouched, so that the last good shading stays usable.
TEST_F(ShadingRecordTest, BadRecordFiles) {
  Open(0x602);
  const std::string path = Folder() + "RC300.SHD";
  std::filesystem::create_directories(Folder());
  // These 360 bytes are 90 entries, so the sound record is 384 bytes long.
  const Bytes entries = Pattern(30 * 12, 5);
  // The limits are missed narrowly: 91 entries need 364 bytes and three planes of 31 need 372,
  // against 360 present. The huge values test for 32-bit wrap-around: 0xFFFFFFFF * 4 + 24 wraps to
  // 20, and 3 * 0x55555556 wraps to 2 entries, so either would seem to fit if the sizes were
  // computed in 32 bits.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", Bytes(23, 0x11)},
      {"header only", Encode(Header(300, 1, 90), {})},
      {"truncated entries", Encode(Header(300, 1, 90), Bytes(entries.begin(), entries.end() - 1))},
      {"count above the length", Encode(Header(300, 1, 91), entries)},
      {"count near 2^32", Encode(Header(300, 1, 0xFFFFFFFF), entries)},
      {"count 0", Encode(Header(300, 1, 0), entries)},
      {"planes beyond the length", Encode(Header(300, 31, 90), entries)},
      {"plane length near 2^32", Encode(Header(300, 0x55555556, 90), entries)},
      {"other resolution", Encode(Header(600, 1, 90), entries)},
      {"all 0xFF", Bytes(24 + entries.size(), 0xFF)},
      {"oversized", Encode(Header(300, 1, 90), Bytes(shading::kMaxFileBytes, 0))},
  };
  // The last good record stays where the loader put it.
  const Bytes good = Encode(Header(300, 1, 90), entries);
  shading::Record kept;
  std::vector<unsigned char> keptBytes(good.begin(), good.end());
  // Confirms that the unaltered record passes the check, so a refusal below is due to what the
  // case changed and not to the common base.
  ASSERT_TRUE(shading::Check(keptBytes.data(), keptBytes.size(), keptBytes.size(), 300, &kept));
  for (const Case& c : cases) {
    WriteAll(path, c.bytes);
    // The outputs start as the good record rather than empty, so a reader that clears or fills
    // them before it has finished checking is caught.
    std::vector<unsigned char> bytes = keptBytes;
    shading::Record r = kept;
    EXPECT_FALSE(shading::ReadFile(path.c_str(), 300, bytes, &r)) << c.what;
    EXPECT_EQ(bytes, keptBytes) << c.what;
    // This compares the pointers, not the data behind them: a refused read must not point the
    // record at other memory.
    EXPECT_EQ(r.entries, kept.entries) << c.what;
    EXPECT_EQ(r.header.count, 90u) << c.what;
  }
  EXPECT_FALSE(shading::ReadFile((Folder() + "missing.SHD").c_str(), 300, keptBytes, &kept));
  EXPECT_FALSE(shading::ReadFile(Folder().c_str(), 300, keptBytes, &kept));  // a folder
}

// Both transports: the region is erased and written, the half of its sector
// that belongs to the neighbouring region and the counter sectors stay.
TEST_F(ShadingRecordTest, FlashRoundTrip) {
  // The two device versions select the two transports, and Open attaches a fresh device for each
  // round.
  for (uint16_t bcd : {uint16_t(0x600), uint16_t(0x602)}) {
    Open(bcd);
    const Bytes counters = Pattern(0x30000, 0x21);
    const Bytes neighbour = Pattern(0x8000, 0x42);
    scanner->SetFlash(0x00000, counters);
    // Programming flash can only turn 1 bits into 0, and an erase sets them back to 1. With zeros
    // here, the write matches the expected bytes only if the region was really erased first.
    scanner->SetFlash(0x70000, Bytes(0x8000, 0x00));  // an old record's cells, all programmed
    scanner->SetFlash(0x78000, neighbour);
    scan.m_nSide = 2;
    // The address and size go into the members that WriteShadingDataToFlash works from, so this
    // call has to come before each write to a different region.
    scan.GetShadingFlashAddrSize(&scan.m_nShadingFlashAddr, &scan.m_nShadingFlashSize, 4, 24, 300, 2, false, false);
    ASSERT_EQ(scan.m_nShadingFlashAddr, 0x70000u);

    // The length is deliberately no multiple of 4. The count becomes 101 / 4 = 25 whole entries,
    // while the odd last byte is still written to the flash.
    const Bytes block = Pattern(101, 0x10);
    scan.m_ShadingHeader = Header(300, 1, 1);
    scan.WriteShadingDataToFlash(const_cast<uint8_t*>(block.data()), unsigned(block.size()));
    EXPECT_EQ(scan.m_ShadingHeader.count, 25u);  // raised to the data written
    Bytes region = Encode(scan.m_ShadingHeader, block);
    // After the 24 + 101 bytes of the record, the rest of the region must read as erased.
    region.resize(0x8000, 0xFF);
    EXPECT_EQ(scanner->Flash(0x70000, 0x8000), region) << std::hex << bcd;
    EXPECT_EQ(scanner->Flash(0x78000, 0x8000), neighbour) << std::hex << bcd;
    EXPECT_EQ(scanner->Flash(0x00000, 0x30000), counters) << std::hex << bcd;

    // The neighbour's own write keeps this record.
    scan.GetShadingFlashAddrSize(&scan.m_nShadingFlashAddr, &scan.m_nShadingFlashSize, 4, 24, 300, 4, false, false);
    // Side 4 selects 0x78000, the other half of the same 64 KB sector. Erasing for this write also
    // hits the record at 0x70000, which therefore has to be put back unchanged.
    const Bytes rear = Pattern(1200, 0x30);
    scan.m_ShadingHeader = Header(300, 1, 300);
    scan.WriteShadingDataToFlash(const_cast<uint8_t*>(rear.data()), unsigned(rear.size()));
    EXPECT_EQ(scanner->Flash(0x70000, 0x8000), region) << std::hex << bcd;

    std::vector<unsigned char> bytes;
    shading::Record r;
    ASSERT_TRUE(shading::ReadFlash(scan, 0x78000, 0x8000, 300, bytes, &r)) << std::hex << bcd;
    EXPECT_EQ(r.header.count, 300u);
    EXPECT_EQ(Bytes(r.entries, r.entries + r.entryBytes), rear);
    ASSERT_TRUE(shading::ReadFlash(scan, 0x70000, 0x8000, 300, bytes, &r));
    // Only the 25 counted entries are returned, 100 bytes, so the odd last byte of the block is
    // left out of the comparison.
    EXPECT_EQ(Bytes(r.entries, r.entries + 100), Bytes(block.begin(), block.end() - 1));
  }
}

// A write the flash does not take (its first programs fail): the sector goes
// back as it was, so the old record and the neighbouring region's half of the
// sector stay, and the write fails; on a sound flash the next one succeeds.
TEST_F(ShadingRecordTest, AFailedFlashWriteKeepsTheOldRecordAndItsNeighbour) {
  for (uint16_t bcd : {uint16_t(0x600), uint16_t(0x602)}) {
    SCOPED_TRACE(testing::Message() << std::hex << bcd);
    Open(bcd);
    // The old record has the same header and size as the new one but other entry bytes, so the
    // comparison can tell which of the two is in the flash.
    Bytes old = Encode(Header(300, 1, 300), Pattern(1200, 0x50));
    old.resize(0x8000, 0xFF);
    const Bytes neighbour = Pattern(0x8000, 0x42);
    scanner->SetFlash(0x70000, old);
    scanner->SetFlash(0x78000, neighbour);
    scan.GetShadingFlashAddrSize(&scan.m_nShadingFlashAddr, &scan.m_nShadingFlashSize, 4, 24, 300, 2, false, false);
    const Bytes block = Pattern(1200, 0x10);
    scan.m_ShadingHeader = Header(300, 1, 300);
    // A limited number of failures, rather than a dead flash, leaves later programs able to put
    // the sector back.
    scanner->FailFlashPrograms(6);
    // What the failing write prints is captured and dropped to keep it out of the test log. The
    // capture has to be ended before another one can start in the next round.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(scan.WriteShadingDataToFlash(const_cast<uint8_t*>(block.data()), unsigned(block.size())));
    testing::internal::GetCapturedStdout();
    // Clears any failures not yet used up, so the retry below runs on a flash that works.
    scanner->FailFlashPrograms(0);
    EXPECT_EQ(scanner->Flash(0x70000, 0x8000), old);
    EXPECT_EQ(scanner->Flash(0x78000, 0x8000), neighbour);
    EXPECT_TRUE(scan.WriteShadingDataToFlash(const_cast<uint8_t*>(block.data()), unsigned(block.size())));
    Bytes region = Encode(scan.m_ShadingHeader, block);
    region.resize(0x8000, 0xFF);
    EXPECT_EQ(scanner->Flash(0x70000, 0x8000), region);
    EXPECT_EQ(scanner->Flash(0x78000, 0x8000), neighbour);
  }
}

// The flash writer refuses (and fails) what does not belong in a shading
// region, and writes nothing when the list starts with 0.
TEST_F(ShadingRecordTest, FlashWritesOutsideARegionAreRefused) {
  Open(0x602);
  // Covers the last counter sector and the first shading sector, 0x20000 to 0x3FFFF, so one
  // comparison after the loop shows that neither was touched.
  const Bytes before = Pattern(0x20000, 0x55);
  scanner->SetFlash(0x20000, before);
  scanner->SetFlash(0x40000, Bytes(0x10000, 0xFF));
  const Bytes block = Pattern(0x100, 1);
  // The second region starts below 0x30000 and ends above it, so looking at its end alone would
  // let it through. In the last case the data alone fills the region, and the 24 header bytes push
  // it over.
  struct Case {
    const char* what;
    unsigned address, size, length;
  } cases[] = {
      {"counter sector", 0x20000, 0x10000, 0x100},
      {"straddles the counters", 0x2F000, 0x10000, 0x100},
      {"no region chosen", 0, 0, 0x100},
      {"record larger than its region", 0x30000, 0x10000, 0x10000},
  };
  for (const Case& c : cases) {
    scan.m_nShadingFlashAddr = c.address;
    scan.m_nShadingFlashSize = c.size;
    scan.m_ShadingHeader = Header(300, 1, 64);
    Bytes data = Pattern(c.length, 1);
    // Comparing contents would miss a sector that was erased and then written back with the same
    // bytes. The counts show that the refusal comes before any flash operation.
    const int erases = scanner->FlashEraseCount(), programs = scanner->FlashProgramCount();
    EXPECT_FALSE(scan.WriteShadingDataToFlash(data.data(), c.length)) << c.what;
    EXPECT_EQ(scanner->FlashEraseCount(), erases) << c.what;
    EXPECT_EQ(scanner->FlashProgramCount(), programs) << c.what;
  }
  EXPECT_EQ(scanner->Flash(0x20000, 0x20000), before);
  scan.Setting(CRegistry::kProp_ShadingFile, {0});
  // This region is valid and already erased, so the list starting with 0 is the only reason that
  // nothing is written. As with files, that counts as success.
  scan.m_nShadingFlashAddr = 0x40000;
  scan.m_nShadingFlashSize = 0x10000;
  EXPECT_TRUE(scan.WriteShadingDataToFlash(const_cast<uint8_t*>(block.data()), unsigned(block.size())));
  EXPECT_EQ(scanner->Flash(0x40000, 0x10000), Bytes(0x10000, 0xFF));
}

// The same checks as for files, with the region's size as the limit in place of the file's length.
// Refused bytes must leave both outputs as they were.
TEST_F(ShadingRecordTest, BadFlashRegions) {
  Open(0x602);
  const Bytes entries = Pattern(20 * 12, 7);
  // The region has room for (0x8000 - 24) / 4 = 8186 entries, so the case with 8187 is just one
  // too many. Three planes of 0x2000 entries need 98304 bytes, three times the region.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"erased", Bytes(0x8000, 0xFF)},
      {"garbage", Pattern(0x8000, 0x99)},
      {"other resolution", Encode(Header(600, 1, 60), entries)},
      {"count beyond the region", Encode(Header(300, 1, (0x8000 - 24) / 4 + 1), entries)},
      {"planes beyond the region", Encode(Header(300, 0x2000, 60), entries)},
  };
  for (const Case& c : cases) {
    // The encoded cases are only 264 bytes long, so the region is filled with 0xFF first;
    // otherwise the rest of the previous case would remain behind them.
    scanner->SetFlash(0x78000, Bytes(0x8000, 0xFF));
    scanner->SetFlash(0x78000, c.bytes);
    std::vector<unsigned char> bytes = {1, 2, 3};
    shading::Record r;
    // Marker values, here and in the buffer above, make any write to the outputs visible.
    r.header.count = 77;
    EXPECT_FALSE(shading::ReadFlash(scan, 0x78000, 0x8000, 300, bytes, &r)) << c.what;
    EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3})) << c.what;
    EXPECT_EQ(r.header.count, 77u) << c.what;
  }
  std::vector<unsigned char> bytes;
  EXPECT_FALSE(shading::ReadFlash(scan, 0x20000, 0x10000, 300, bytes, nullptr));  // counters
  // The start lies inside the shading areas, but the end at 0xF8000 is past their limit of
  // 0xF0000, so the end has to be checked as well.
  EXPECT_FALSE(shading::ReadFlash(scan, 0xE8000, 0x10000, 300, bytes, nullptr));  // past the areas
}

TEST_F(ShadingRecordTest, EraseCoversOneShadingArea) {
  Open(0x602);
  // Zeros up to the end of the first megabyte make erased bytes, which read 0xFF, stand out. The
  // single bytes tested at 0x2FFFF, 0x70000 and 0xF0000 sit right outside the erased ranges and
  // catch an erase that goes one sector too far.
  scanner->SetFlash(0x20000, Bytes(0xE0000, 0x00));
  scan.EraseShadingDataOnFlash(0);
  EXPECT_EQ(scanner->Flash(0x2FFFF, 1), Bytes{0x00});
  EXPECT_EQ(scanner->Flash(0x30000, 0x40000), Bytes(0x40000, 0xFF));
  EXPECT_EQ(scanner->Flash(0x70000, 1), Bytes{0x00});
  scan.EraseShadingDataOnFlash(4);
  EXPECT_EQ(scanner->Flash(0x70000, 0x80000), Bytes(0x80000, 0xFF));
  EXPECT_EQ(scanner->Flash(0xF0000, 1), Bytes{0x00});
  const int erases = scanner->FlashEraseCount();
  // Source 8 has no flash region, so the call must not erase anything.
  scan.EraseShadingDataOnFlash(8);
  EXPECT_EQ(scanner->FlashEraseCount(), erases);
}

// Which stored record a scan loads.
TEST(ShadingChoiceTest, RecordForAScan) {
  const int list[4] = {300, 600, 0, 1200};  // the list ends at the 0
  // Slot 0 applies to side 2 and slot 1 to side 4. When the slot of the scanned side is set,
  // source 4 uses the record of source 0.
  const int none[2] = {0, 0}, frontFb[2] = {1, 0}, rearFb[2] = {0, 1};
  struct Case {
    const char* what;
    int xdpi, bits, source, side;
    bool fastGray, trueGray;
    int applyAdf;
    const int* fromFb;
    int dpi, wantSource, wantBits;
    bool two;
  } cases[] = {
      {"400 takes the 600 record", 400, 24, 0, 2, false, false, 0, none, 600, 0, 24, false},
      {"300 exactly", 300, 24, 0, 2, false, false, 0, none, 300, 0, 24, false},
      {"1200: none (the list ended)", 1200, 24, 0, 2, false, false, 0, none, 0, 0, 24, false},
      {"two-sided 1200 looks for 600", 1200, 24, 4, 6, false, false, 0, none, 600, 4, 24, true},
      {"two-sided gray in colour: one record", 600, 24, 4, 6, true, false, 0, none, 600, 4, 24, false},
      {"gray takes the colour record", 300, 8, 0, 2, false, false, 0, none, 300, 0, 24, false},
      {"TrueGray keeps gray", 300, 8, 0, 2, false, true, 0, none, 300, 0, 8, false},
      {"FastGray keeps gray", 300, 8, 4, 6, true, false, 0, none, 300, 4, 8, false},
      {"front from the flatbed", 300, 24, 4, 2, false, false, 0, frontFb, 300, 0, 24, false},
      {"rear side ignores the front value", 300, 24, 4, 4, false, false, 0, frontFb, 300, 4, 24, false},
      {"rear from the flatbed", 300, 24, 4, 4, false, false, 0, rearFb, 300, 0, 24, false},
      {"sheetfed as ADF", 300, 24, 8, 2, false, false, 1, none, 300, 4, 24, false},
      {"sheetfed on its own", 300, 24, 8, 2, false, false, 0, none, 300, 8, 24, false},
  };
  // The first listed resolution that is not below the wanted one is taken: for 400, 300 is too low
  // and 600 fits. A two-sided scan looks for half its resolution, so 1200 finds 600, where a
  // one-sided scan at 1200 finds nothing. With fast gray a two-sided scan isn't halved and needs
  // one record only.
  for (const Case& c : cases) {
    shading::Choice k =
        shading::Choose(list, c.xdpi, c.bits, c.source, c.side, c.fastGray, c.trueGray, c.applyAdf, c.fromFb);
    EXPECT_EQ(k.dpi, c.dpi) << c.what;
    EXPECT_EQ(k.source, c.wantSource) << c.what;
    EXPECT_EQ(k.bits, c.wantBits) << c.what;
    EXPECT_EQ(k.twoRecords, c.two) << c.what;
  }
  // A negative first entry ends the list just as 0 does. Although 300 would serve a scan at 100,
  // no record is chosen and dpi is 0.
  const int empty[4] = {-1, 300, 600, 0};
  EXPECT_EQ(shading::Choose(empty, 100, 24, 0, 2, false, false, 0, none).dpi, 0);
}

}  // namespace
