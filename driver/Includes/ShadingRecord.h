// Shading records as bytes: the 24-byte header and the entries after it, the
// same in a record file and in a flash region. The checks here decide whether
// a file or a flash read holds a record that can be used.
#pragma once

#include <cstddef>
#include <vector>

#include "Scan.h"

class CIOUSB;

namespace shading {

inline constexpr unsigned kHeaderBytes = 24;
// The largest record file read: the header and three copies of the entries
// of the widest sensor line come to well under this.
inline constexpr size_t kMaxFileBytes = 8u << 20;
// The flash below this holds the device's counters; no record lives there.
inline constexpr unsigned kFirstRegion = 0x30000;
inline constexpr unsigned kEndOfRegions = 0xF0000;
inline constexpr unsigned kFlashSector = 0x10000;

tagSHADING_HEADER GetHeader(const unsigned char* bytes);
void PutHeader(unsigned char* bytes, const tagSHADING_HEADER& h);

// A record checked in place: its header and where its entries start.
struct Record {
  tagSHADING_HEADER header{};
  const unsigned char* entries = nullptr;  // byte 24 of the bytes checked
  size_t entryBytes = 0;  // header count x 4 (line-rate: at least three planes)
};

// The bytes of a record (n of them, of which at most `usable` may belong to
// the record) hold a record of resolution dpi: entries that fit, a plane
// length whose three planes fit. False leaves *out alone.
bool Check(const unsigned char* bytes, size_t n, size_t usable, unsigned dpi, Record* out);

// Reads a whole record file (at most kMaxFileBytes) and checks it.
bool ReadFile(const char* path, unsigned dpi, std::vector<unsigned char>& bytes, Record* out);

// Reads a flash region (at least 0x10000 bytes, as the loader reads it) and
// checks it, the record bounded by the region's size.
bool ReadFlash(CIOUSB& io, unsigned address, unsigned size, unsigned dpi, std::vector<unsigned char>& bytes,
               Record* out);

// The record a load of stored shading reads for a scan.
struct Choice {
  int dpi = 0;              // the record's resolution; 0 when no listed one fits
  int source = 0;           // settings source code of the record
  int bits = 24;            // its depth
  bool twoRecords = false;  // a front and a rear record (controllers from 0x600)
};
// list: the "ShadingFile" resolutions (4, ending at the first value <= 0);
// fromFlatbed: the two "ShadingFileFromFB" values.
Choice Choose(const int* list, int hwXdpi, int hwBits, int source, int side, bool fastGray, bool trueGray,
              int applyAdfScan, const int* fromFlatbed);

}  // namespace shading
