// The device capability record per model, patched from its settings on each
// call; the extended capability bits of the feeders.
#include "conformance/Client.h"

namespace {

// The values a test checks of one source record.
struct SourceView {
  int types, flags;
  unsigned minDpi, maxDpi, physDpi;
  double maxW, maxH, paper;
  unsigned grayChannel, grayOption;
};

struct CapCase {
  const char* name;
  const char* model;
  const char* fixture;
  unsigned present;  // bit per source with a record
  unsigned short fw0, fw1;
  int contact, latching;
  // Filled in for all five sources, also those the model lacks, since their records are checked as
  // well.
  SourceView src[kScanApiSources];
};

// Compares one record with its expected row. The index s serves the trace alone, so a failure
// names the source.
void ExpectSource(const SourceCapabilityRecord& r, const SourceView& v, int s) {
  SCOPED_TRACE(s);
  EXPECT_EQ(r.PixelTypes, v.types);
  EXPECT_EQ(r.Flags, v.flags);
  // Entries 0, 2 and 3 hold the lowest, highest and physical resolution. Entry 1 is not compared
  // with a number; the loop below just requires it to be equal in both directions.
  EXPECT_EQ(r.Mode.XResolution[0], v.minDpi);
  EXPECT_EQ(r.Mode.XResolution[2], v.maxDpi);
  EXPECT_EQ(r.Mode.XResolution[3], v.physDpi);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Mode.YResolution[i], r.Mode.XResolution[i]);
  EXPECT_DOUBLE_EQ(r.Mode.MaxWidth, v.maxW);
  EXPECT_DOUBLE_EQ(r.Mode.MaxHeight, v.maxH);
  EXPECT_DOUBLE_EQ(r.Mode.MaxPaperLength, v.paper);
  EXPECT_EQ(r.GrayChannel, v.grayChannel);
  EXPECT_EQ(r.GrayOption, v.grayOption);
}

// Sources in order: flatbed, positive, negative, feeder, sheet feeder.
const CapCase kCases[] = {
    {"the product", "default", "", 0x01, 6, 2, 1, 4,
     {{7, 0, 75, 1200, 1200, 8.5, 11.7, 11.7, 2, 1},
      {6, 0, 100, 1200, 1200, 8.5, 11.7, 11.7, 2, 1},
      {6, 0, 100, 1200, 1200, 8.5, 11.7, 11.7, 2, 1},
      {7, 1, 100, 0, 0, 8.5, 11.7, 14.0, 2, 1},
      {7, 1, 100, 1200, 1200, 2.3, 3.5, 3.5, 2, 1}}},
    {"CCD flatbed with film", "gl843", "api-ccd-film", 0x07, 4, 0, 0, 2,
     {{7, 0, 75, 4800, 4800, 8.5, 11.7, 11.7, 0, 2},
      {6, 0x20, 100, 4800, 4800, 2.0, 3.0, 3.0, 2, 1},
      {6, 0x20, 150, 4800, 4800, 2.5, 3.5, 11.7, 2, 1},
      {7, 1, 100, 1200, 300, 8.5, 11.7, 14.0, 0, 2},
      {7, 1, 100, 4800, 4800, 2.3, 3.5, 3.5, 2, 1}}},
    {"flatbed and feeder", "gl846", "api-feeder", 0x09, 6, 0, 1, 0,
     {{7, 0, 50, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {6, 0, 100, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {6, 0, 100, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {7, 0x40, 100, 600, 600, 8.5, 11.7, 15.0, 2, 1},
      {7, 1, 100, 600, 1200, 2.3, 3.5, 3.5, 2, 1}}},
    {"sheet feeder, gray only", "gl841", "api-sheetfed", 0x10, 3, 2, 1, 0,
     {{2, 0, 50, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {2, 0, 100, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {2, 0, 100, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {2, 1, 100, 600, 600, 8.5, 11.7, 14.0, 2, 1},
      {2, 0, 100, 600, 1200, 2.3, 3.5, 3.5, 2, 1}}},
    {"early release, fields missing", "gl841-early", "api-early", 0x01, 2, 0, 1, 0,
     {{7, 0, 50, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {6, 0, 100, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {6, 0, 100, 9600, 1200, 8.5, 11.7, 11.7, 2, 1},
      {7, 1, 100, 600, 600, 8.5, 11.7, 14.0, 2, 1},
      {7, 1, 100, 600, 1200, 2.3, 3.5, 3.5, 2, 1}}},
};

// One process, one model after another: each sees only its own settings.
TEST_F(ClientTest, TheCapabilityOfEachModel) {
  // The library's own record, fetched by its exported name. The call must hand out this very
  // object, so the pointer stays the same across models while the contents change.
  auto* device = Library::Get().Data<tagSCANAPI_DEVICE_CAPABILITY>("DeviceCap");
  // Must keep the order of the source numbers, because the same index picks the name, the bit in
  // present and the expected row.
  const char* names[kScanApiSources] = {"ReflectionCap", "PositiveCap", "NegativeCap", "AdfCap", "SheetfedCap"};
  for (const CapCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // Takes the previous model off the bus first, so that Open cannot find the wrong scanner.
    vscan::VirtualBus::Instance().DetachAll();
    Open(k.model, k.fixture);
    tagSCANAPI_DEVICE_CAPABILITY* cap = nullptr;
    ASSERT_EQ(api.Capability(&cap), 0);
    ASSERT_EQ(cap, device);
    EXPECT_EQ(cap->SourceCount, 5);
    EXPECT_EQ(cap->FirmwareVersion[0], k.fw0);
    EXPECT_EQ(cap->FirmwareVersion[1], k.fw1);
    EXPECT_EQ(cap->Constant, 1u);
    EXPECT_EQ(cap->VendorId, vscan::kVendorId);
    EXPECT_EQ(cap->ProductId, vscan::kProductId);
    EXPECT_EQ(cap->ContactSensor, k.contact);
    EXPECT_EQ(cap->LatchingButtons, k.latching);
    for (int s = 0; s < kScanApiSources; ++s) {
      auto* record = Library::Get().Data<SourceCapabilityRecord>(names[s]);
      // The shift binds before the mask. With present at 0x09, bits 0 and 3 are set: flatbed and
      // feeder point to their records, and the other three pointers must be null, even if an
      // earlier model had set them.
      EXPECT_EQ(cap->pSource[s], (k.present >> s & 1) ? record : nullptr) << names[s];
      // Checked through the exported record, not through pSource, because an absent source has a
      // null pointer but its record is still filled from the settings.
      ExpectSource(*record, k.src[s], s);
    }
    // A second call: the same record, the same values.
    tagSCANAPI_DEVICE_CAPABILITY* again = nullptr;
    ASSERT_EQ(api.Capability(&again), 0);
    EXPECT_EQ(again, cap);
    // Values patched in place could add up or be scaled twice on a repeated call; the full
    // comparison rules that out.
    for (int s = 0; s < kScanApiSources; ++s) ExpectSource(*Library::Get().Data<SourceCapabilityRecord>(names[s]), k.src[s], s);
    Close();
  }
}

// The counter flags are the counter reader's: a refill keeps them.
TEST_F(ClientTest, ARefillKeepsTheCounterFlags) {
  Open();
  auto* adf = Library::Get().Data<SourceCapabilityRecord>("AdfCap");
  adf->CounterFlags = 0x40;
  // Every bit is set beforehand, so the 1 expected below shows that Flags is written anew and not
  // merged with its old value.
  adf->Flags = 0xFF;
  tagSCANAPI_DEVICE_CAPABILITY* cap = nullptr;
  ASSERT_EQ(api.Capability(&cap), 0);
  EXPECT_EQ(adf->CounterFlags, 0x40);
  EXPECT_EQ(adf->Flags, 1);
  // The record belongs to the library and outlives this test, so the flag is taken back for the
  // tests that follow.
  adf->CounterFlags = 0;
}

struct ExtCase {
  const char* model;
  const char* fixture;
  int source;
  // The caller's byte before the call. It matters because the call changes some bits and keeps the
  // others.
  unsigned char before;
  int result;
  unsigned char after;
};

// In these cases the top three bits keep the caller's value: 0x80 becomes 0x9B, and 0xFF becomes
// 0xE0 with the low five cleared. A feeder that is not two-sided changes less: 0x0F becomes 0x0E,
// bit 0 alone. Flatbed and negative are refused with 10 and the byte stays 0x5A.
TEST_F(ClientTest, TheExtendedCapabilityOfTheFeeders) {
  const ExtCase cases[] = {
      {"gl846", "api-feeder", SCANAPI_SOURCE_ADF, 0x80, 0, 0x9B},
      {"gl846", "api-feeder", SCANAPI_SOURCE_SHEETFED, 0xFF, 0, 0xE0},
      {"gl846", "api-feeder", SCANAPI_SOURCE_FLATBED, 0x5A, 10, 0x5A},
      {"gl846", "api-feeder", SCANAPI_SOURCE_NEGATIVE, 0x5A, 10, 0x5A},
      {"gl841", "api-sheetfed", SCANAPI_SOURCE_SHEETFED, 0x00, 0, 0x1D},
      // Feeder not two-sided: style and capability bits stay as they were.
      {"gl841", "api-sheetfed", SCANAPI_SOURCE_ADF, 0x0F, 0, 0x0E},
  };
  for (const ExtCase& k : cases) {
    SCOPED_TRACE(std::string(k.fixture) + " source " + std::to_string(k.source));
    vscan::VirtualBus::Instance().DetachAll();
    Open(k.model, k.fixture);
    // Seeded anew for each case, so no bits carry over from the case before.
    _SCANAPI_EXT_CAP ext{k.before};
    EXPECT_EQ(api.NewExtCap(&ext, k.source), k.result);
    // Checked for refused sources too, where it proves the byte was left untouched.
    EXPECT_EQ(ext.Bits, k.after);
    Close();
  }
}

}  // namespace
