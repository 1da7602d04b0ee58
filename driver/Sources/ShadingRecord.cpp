// Shading records: their file names and flash regions, writing them to a
// file or into the serial flash, and checking the bytes of one read back.
#include "ShadingRecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "AtomicFile.h"
#include "MacUtility.h"
#include "Scan.h"

namespace shading {

namespace {
unsigned Le16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
uint32_t Le32(const unsigned char* p) { return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16; }
void Put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
}  // namespace

tagSHADING_HEADER GetHeader(const unsigned char* b) {
  tagSHADING_HEADER h{};
  for (int c = 0; c < 3; ++c) {
    h.offset[c] = static_cast<uint16_t>(Le16(b + 2 * c));
    h.gain[c] = static_cast<uint16_t>(Le16(b + 6 + 2 * c));
  }
  h.dpi = Le32(b + 12);
  h.planeLength = Le32(b + 16);
  h.count = Le32(b + 20);
  return h;
}

void PutHeader(unsigned char* b, const tagSHADING_HEADER& h) {
  for (int c = 0; c < 3; ++c) {
    Put16(b + 2 * c, h.offset[c]);
    Put16(b + 6 + 2 * c, h.gain[c]);
  }
  Put32(b + 12, h.dpi);
  Put32(b + 16, h.planeLength);
  Put32(b + 20, h.count);
}

bool Check(const unsigned char* bytes, size_t n, size_t usable, unsigned dpi, Record* out) {
  usable = std::min(usable, n);
  if (!bytes || usable < kHeaderBytes || dpi == 0) return false;
  const tagSHADING_HEADER h = GetHeader(bytes);
  const uint64_t room = (usable - kHeaderBytes) / 4;  // whole entries after the header
  if (h.dpi != dpi || h.count == 0 || h.count > room) return false;
  if (h.planeLength > 1) {
    // Line-rate: the upload takes three planes of plane-length entries.
    if (uint64_t(h.planeLength) * 3 > room) return false;
  } else if (h.count < 3) {
    return false;  // pixel-rate: not one whole pixel
  }
  if (out) {
    out->header = h;
    out->entries = bytes + kHeaderBytes;
    out->entryBytes = size_t(std::max<uint64_t>(h.count, h.planeLength > 1 ? 3 * uint64_t(h.planeLength) : 0)) * 4;
  }
  return true;
}

bool ReadFile(const char* path, unsigned dpi, std::vector<unsigned char>& bytes, Record* out) {
  if (!path || !*path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<unsigned char> data;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= long(kHeaderBytes) && size_t(size) <= kMaxFileBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    data.resize(size_t(size));
    ok = std::fread(data.data(), 1, data.size(), f) == data.size();
  }
  std::fclose(f);
  Record r;
  if (!ok || !Check(data.data(), data.size(), data.size(), dpi, &r)) return false;
  bytes.swap(data);
  if (out) *out = r;  // points into bytes: the vector's buffer moved with the swap
  return true;
}

bool ReadFlash(CIOUSB& io, unsigned address, unsigned size, unsigned dpi, std::vector<unsigned char>& bytes,
               Record* out) {
  if (size == 0 || address < kFirstRegion || uint64_t(address) + size > kEndOfRegions) return false;
  std::vector<unsigned char> data(std::max(0x10000u, size));
  Record r;
  if (!io.SFlash_Read(address, data.data(), unsigned(data.size())) || !Check(data.data(), data.size(), size, dpi, &r))
    return false;
  bytes.swap(data);
  if (out) *out = r;
  return true;
}

Choice Choose(const int* list, int hwXdpi, int hwBits, int source, int side, bool fastGray, bool trueGray,
              int applyAdfScan, const int* fromFlatbed) {
  Choice c;
  c.twoRecords = side == 6 && !fastGray;
  const int target = hwXdpi / (c.twoRecords ? 2 : 1);
  int best = 0xFFFF;
  for (int i = 0; list && i < 4 && list[i] > 0; ++i)
    if (list[i] >= target && list[i] < best) best = list[i];
  c.dpi = best == 0xFFFF ? 0 : best;
  c.source = source == 8 && applyAdfScan ? 4 : source;
  if (fromFlatbed && ((side == 2 && fromFlatbed[0] == 1) || (side == 4 && fromFlatbed[1] == 1))) c.source = 0;
  c.bits = hwBits < 24 && !trueGray && !fastGray ? 24 : hwBits;
  return c;
}

}  // namespace shading

using shading::kHeaderBytes;

bool CScan::GetShadingFileName(int source, int bits, int dpi) {
  char folder[256];
  getSupportPath(folder, sizeof folder);
  std::memset(m_szShadingFile, 0, sizeof m_szShadingFile);
  std::string name = folder;
  switch (source) {
    case 0: name += 'R'; break;
    case 1: name += 'P'; break;
    case 2: name += 'N'; break;
    case 4: name += 'A'; break;
    case 8: name += 'S'; break;
    default: break;
  }
  if (bits > 23) {
    name += 'C';
  } else {
    if (m_bTrueGray) name += 'T';
    name += 'G';
  }
  const bool twoSided = (source == 4 && (AdfCaps()[4] != 0 || AdfDuplex() != 0)) ||
                        (source == 8 && SheetfedDuplex() != 0);
  if (twoSided) {
    if (m_nSide == 2) {
      name += 'F';
    } else if (m_nSide == 4) {
      name += 'R';
    } else {
      if (Slave() == 0) name += 'B';
      name += m_bRearPass ? 'R' : 'F';
    }
  }
  if (m_bBusPower) name += "Bus";
  name += std::to_string(dpi) + ".SHD";
  // A name that does not fit, or an empty folder, names no file.
  if (!folder[0] || name.size() >= sizeof m_szShadingFile) return false;
  std::memcpy(m_szShadingFile, name.c_str(), name.size() + 1);
  return true;
}

void CScan::GetShadingFlashAddrSize(unsigned int* address, unsigned int* size, int source, int, int dpi, int side,
                                    bool rearPass, bool fastGray) {
  unsigned a = 0, s = 0;
  if (source == 0) {
    if (dpi <= 300) {
      a = 0x30000, s = 0x10000;
    } else if (dpi <= 600) {
      a = 0x40000, s = 0x10000;
    } else {
      a = 0x50000, s = 0x20000;
    }
  } else if (source == 4 && (dpi == 300 || dpi == 600)) {
    const bool low = dpi == 300;
    if (side == 2) {
      a = low ? 0x70000 : 0x80000;
    } else if (side == 4) {
      a = low ? 0x78000 : 0x90000;
    } else if (side == 6 && fastGray) {
      a = low ? 0xD0000 : 0xE0000;
    } else if (side == 6) {
      a = low ? (rearPass ? 0xA8000 : 0xA0000) : (rearPass ? 0xC0000 : 0xB0000);
    }
    if (a) s = (low && !(side == 6 && fastGray)) ? 0x8000 : 0x10000;
  }
  if (!a) return;
  if (address) *address = a;
  if (size) *size = s;
}

// The record replaces the old file only once it is wholly written.
bool CScan::SaveShadingFile(unsigned char* data, unsigned int length, int count) {
  if (ShadingFile()[0] == 0) return true;
  if (!m_szShadingFile[0] || (count > 0 && length && !data)) return false;
  unsigned char header[kHeaderBytes];
  shading::PutHeader(header, m_ShadingHeader);
  return cf::WriteFileAtomically(m_szShadingFile, [&](std::FILE* f, std::string*) {
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    for (int i = 0; ok && i < count; ++i) ok = std::fwrite(data, 1, length, f) == length;
    return ok;
  });
}

// The record goes into its region sector by sector: each sector is erased
// and programmed with its new contents (the bytes outside the region, such
// as a neighbouring region's half, as they were), then read back. A sector
// that does not read back as written is put back as it was, with every
// sector written before it, so that a failed write keeps the old record and
// its neighbour; the write then fails.
bool CScan::WriteShadingDataToFlash(unsigned char* data, unsigned int length) {
  if (ShadingFile()[0] == 0) return true;
  if (m_ShadingHeader.count < length / 4) m_ShadingHeader.count = length / 4;
  const uint64_t record = uint64_t(kHeaderBytes) + length;
  uint64_t writeLength = Bcd() == 0x602 ? record + (record & 1) : (uint64_t(length) + 87) & ~uint64_t(63);
  const unsigned address = m_nShadingFlashAddr, size = m_nShadingFlashSize;
  // Only a region of the shading areas, and only a record that fits it.
  if ((length && !data) || size == 0 || address < shading::kFirstRegion ||
      uint64_t(address) + size > shading::kEndOfRegions || record > size)
    return false;
  writeLength = std::min<uint64_t>(writeLength, size);

  const unsigned sector = shading::kFlashSector;
  const unsigned first = address & ~(sector - 1);
  const unsigned end = (address + size + sector - 1) & ~(sector - 1);
  std::vector<unsigned char> old(end - first);
  if (!SFlash_Read(first, old.data(), unsigned(old.size()))) return false;
  std::vector<unsigned char> wanted = old;
  unsigned char* region = wanted.data() + (address - first);
  std::fill(region, region + size, 0xFF);
  shading::PutHeader(region, m_ShadingHeader);
  if (length) std::memcpy(region + kHeaderBytes, data, length);

  // A sector erased, its spans of bytes programmed (runs of 0xFF as long as
  // a page or longer are left erased), then compared.
  constexpr unsigned kBlank = 64;
  std::vector<unsigned char> back(sector);
  auto put = [&](unsigned at, unsigned char* image) {
    if (!SFlash_SectorErase(at)) return false;
    unsigned from = 0;
    while (from < sector) {
      while (from < sector && image[from] == 0xFF) ++from;
      unsigned to = from, blank = 0;
      while (to < sector && blank < kBlank) blank = image[to++] == 0xFF ? blank + 1 : 0;
      const unsigned last = to - blank;
      if (last > from && !SFlash_Write(at + from, image + from, last - from)) return false;
      from = to;
    }
    return SFlash_Read(at, back.data(), sector) && std::equal(back.begin(), back.end(), image);
  };
  for (unsigned s = first; s < end; s += sector) {
    const size_t o = s - first;
    if (std::equal(wanted.begin() + long(o), wanted.begin() + long(o + sector), old.begin() + long(o))) continue;
    if (put(s, wanted.data() + o)) continue;
    for (unsigned r = first; r <= s; r += sector)
      if (!std::equal(wanted.begin() + long(r - first), wanted.begin() + long(r - first + sector),
                      old.begin() + long(r - first)))
        put(r, old.data() + (r - first));
    std::fprintf(stderr, "WriteShadingDataToFlash: the record at 0x%X was not written; the flash kept what it held\n",
                 address);
    return false;
  }
  return true;
}

void CScan::EraseShadingDataOnFlash(int source) {
  if (source == 0)
    SFlash_Erase(0x30000, 0x40000);
  else if (source == 4)
    SFlash_Erase(0x70000, 0x80000);
}

short CScan::CreateOpenFile(char* path, signed char) {
  if (!path || !*path) return 0;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}
