// The tone map: set from the caller's curve and composed with a .map file of
// the support folder, inverted on request, written to the controller's gamma
// tables or applied in software to 16-bit samples.
#include "Map.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ConsoleDebugging.h"
#include "MacUtility.h"

namespace {

constexpr int kEntries = CMap::kMapEntries;
constexpr unsigned kTableBytes = 2 * kEntries;  // one table of a .map file

unsigned short LoadLE16(const unsigned char* p) {
  return static_cast<unsigned short>(p[0] | p[1] << 8);
}

void StoreLE16(unsigned char* p, unsigned short v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// The parts of a .map name.
const char* SourcePart(int source) {
  switch (source) {
    case 0:
      return "Rft";
    case 1:
      return "Pos";
    case 2:
      return "Neg";
    case 4:
      return "Adf";
    case 8:
      return "sfd";
    default:
      return "Src";
  }
}

const char* DepthPart(int bits) {
  switch (bits) {
    case 1:
    case 8:
    case 16:
      return "-G";
    case 24:
    case 48:
      return "-C";
    default:
      return "";
  }
}

const char* ModePart(int mode) {
  switch (mode) {
    case 0:
      return "-N";
    case 1:
      return "-D";
    case 2:
      return "-Q";
    default:
      return "";
  }
}

// A folder to read .map files from: absolute and not the root folder itself.
// The root is what the support folder comes to when nothing names one, and a
// relative folder would depend on the working folder of the caller.
bool UsableFolder(const char* folder) {
  return folder[0] == '/' && folder[std::strspn(folder, "/")] != 0;
}

// Reads one table of a .map file; false when it is not all there.
bool ReadTable(std::FILE* f, std::vector<unsigned short>& table) {
  std::vector<unsigned char> bytes(kTableBytes);
  if (std::fread(bytes.data(), 1, kTableBytes, f) != kTableBytes) return false;
  table.resize(kEntries);
  for (int x = 0; x < kEntries; ++x) table[x] = LoadLE16(&bytes[2 * x]);
  return true;
}

// t[x] := t[f[x]] for every x.
void Compose(unsigned short* t, const std::vector<unsigned short>& f) {
  std::vector<unsigned short> old(t, t + kEntries);
  for (int x = 0; x < kEntries; ++x) t[x] = old[f[x]];
}

// The cases of the threshold walk: a rising or falling map, inverted or not.
struct GammaWalk {
  int decflag;
  int start;            // level k0
  unsigned short fill;  // levels passed before the first entry
  bool down;            // walk from entry 65534 down to 0, else from 1 up
  bool below;           // level k is reached at map[j] <= 256 (255 - k), else map[j] >= 256 k
  unsigned short endFill;
};

GammaWalk WalkOf(const unsigned short* map, bool invert) {
  const bool rising = map[0] <= map[kEntries - 1];
  if (rising && !invert) return {0, map[0] >> 8, 0, false, false, 0xFFFF};
  if (rising) return {1, 255 - (map[kEntries - 1] >> 8), 0xFFFF, true, true, 0};
  if (!invert) return {1, map[kEntries - 1] >> 8, 0xFFFF, true, false, 0};
  return {0, 255 - (map[0] >> 8), 0, false, true, 0xFFFF};
}

}  // namespace

CMap::CMap() : m_pMapPathTail(nullptr), m_pMap(nullptr), m_pMapR(nullptr), m_pMapG(nullptr), m_pMapB(nullptr) {
  m_szMapPath[0] = 0;
}

CMap::~CMap() {
  DeleteMap();
}

void CMap::DeleteMap() {
  delete[] m_pMap;
  m_pMap = nullptr;
  m_pMapR = m_pMapG = m_pMapB = nullptr;
}

void CMap::SetMap(void* curve, int bits, int channel) {
  if (channel < 0 || channel > 2 || bits < 1 || bits > 16) {
    LogPrint("SetMap: channel %d, bits %d refused\n", channel, bits);
    return;
  }
  if (!m_pMap) {
    m_pMap = new (std::nothrow) unsigned short[3 * kEntries];
    if (!m_pMap) {
      LogPrint("SetMap: no memory for the map\n");
      return;
    }
    m_pMapR = m_pMap;
    m_pMapG = m_pMap + kEntries;
    m_pMapB = m_pMap + 2 * kEntries;
    // Channels that no curve has built yet map through unchanged rather
    // than through whatever the heap held.
    for (int c = 0; c < 3; ++c)
      for (int x = 0; x < kEntries; ++x) m_pMap[c * kEntries + x] = static_cast<unsigned short>(x);
  }
  unsigned short* t = m_pMap + channel * kEntries;

  if (!curve) {
    for (int x = 0; x < kEntries; ++x) t[x] = static_cast<unsigned short>(x);
    return;
  }

  const int n = 1 << bits;
  const int s = 1 << (16 - bits);
  const unsigned char* bytes = static_cast<const unsigned char*>(curve);
  auto entry = [&](int k) -> int {
    if (bits <= 8) return bytes[k];
    unsigned short w;
    std::memcpy(&w, bytes + 2 * k, sizeof w);
    return w;
  };

  const int c0 = entry(0);
  for (int j = 0; j < s; ++j) t[j] = static_cast<unsigned short>(c0 * s);
  int prev = c0;
  for (int k = 1; k < n; ++k) {
    const int ck = entry(k);
    for (int j = 1; j <= s; ++j) t[k * s + j - 1] = static_cast<unsigned short>(prev * s + j * (ck - prev));
    prev = ck;
  }

  // Monotone in the direction that entry 0 and entry 0xFF00 show.
  if (t[0] < t[0xFF00]) {
    for (int x = 1; x < kEntries; ++x)
      if (t[x] < t[x - 1]) t[x] = t[x - 1];
  } else {
    for (int x = 1; x < kEntries; ++x)
      if (t[x] > t[x - 1]) t[x] = t[x - 1];
  }
}

// Fills m_szMapPath with the support folder and the name for the source, bits
// and mode; false, with a message, when the folder is not one to read from or
// the name does not fit behind it.
bool CMap::FormMapPath(int source, int bits, int mode) {
  getSupportPath(m_szMapPath, kMapPathSize);
  if (!UsableFolder(m_szMapPath)) {
    LogPrint("SetSysMap: support folder \"%s\" not used\n", m_szMapPath);
    return false;
  }
  const std::size_t folder = std::strlen(m_szMapPath);
  m_pMapPathTail = m_szMapPath + folder;
  const std::size_t room = kMapPathSize - folder;
  const int n = std::snprintf(m_pMapPathTail, room, "%s%s%s.map", SourcePart(source), DepthPart(bits), ModePart(mode));
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    *m_pMapPathTail = 0;
    LogPrint("SetSysMap: no room for the file name behind \"%s\"\n", m_szMapPath);
    return false;
  }
  return true;
}

void CMap::SetSysMap(int source, int bits, int mode) {
  if (!m_pMap) {
    LogPrint("SetSysMap: no map to compose\n");
    return;
  }
  const bool formed = FormMapPath(source, bits, mode);
  m_pMapPathTail = nullptr;
  if (!formed) return;

  // Without a depth part the file's layout is unknown: nothing is read.
  const char* depth = DepthPart(bits);
  if (!*depth) return;

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(m_szMapPath, "rb"), &std::fclose);
  if (!f) return;

  std::vector<unsigned short> table;
  if (depth[1] == 'C') {
    for (int c = 0; c < 3; ++c)
      if (ReadTable(f.get(), table)) Compose(m_pMap + c * kEntries, table);
    return;
  }
  if (!ReadTable(f.get(), table)) return;
  Compose(m_pMapR, table);
  std::memcpy(m_pMapG, m_pMapR, kTableBytes);
  std::memcpy(m_pMapB, m_pMapR, kTableBytes);
}

void CMap::InverseMap(bool complement) {
  if (!m_pMap) return;
  if (complement) {
    for (int i = 0; i < 3 * kEntries; ++i) m_pMap[i] = static_cast<unsigned short>(~m_pMap[i]);
    return;
  }
  for (int c = 0; c < 3; ++c) {
    unsigned short* t = m_pMap + c * kEntries;
    for (int x = 0; x < kEntries / 2; ++x) std::swap(t[x], t[kEntries - 1 - x]);
  }
}

void CMap::SetGamma(unsigned short* map, unsigned short* table, int& decflag, int& gmmz, int& gmmff, bool invert) {
  const GammaWalk w = WalkOf(map, invert);
  decflag = w.decflag;
  gmmz = w.start > 0 ? 1 : 0;
  if (w.start > 0) {
    table[0] = static_cast<unsigned short>(w.start);
    for (int k = 1; k <= w.start; ++k) table[k] = w.fill;
  } else {
    table[0] = w.fill;
  }

  int k = w.start + 1;
  const int first = w.down ? kEntries - 2 : 1;
  const int step = w.down ? -1 : 1;
  for (int j = first; k <= 255 && j >= 0 && j < kEntries; j += step) {
    const bool reached = w.below ? map[j] <= 256 * (255 - k) : map[j] >= 256 * k;
    if (reached) table[k++] = static_cast<unsigned short>(j);
  }

  if (k <= 255) {
    gmmff = 1;
    table[255] = static_cast<unsigned short>(k - 1);
    for (int i = k; i <= 254; ++i) table[i] = w.endFill;
  } else {
    gmmff = 0;
  }
}

bool CMap::WriteMap(bool invert) {
  if (!m_pMap) {
    LogPrint("WriteMap: no map to load\n");
    return false;
  }
  const unsigned short bcd = Bcd();
  if (bcd < 0x300) return false;

  std::vector<unsigned char> buf(3 * kLevels * 2);
  unsigned short* const maps[3] = {m_pMapR, m_pMapG, m_pMapB};

  if (bcd >= 0x600) {
    // Entry i is the map at (i + 1) * 256. Entry 255 would be the map at
    // 65536, past the last entry: it takes the last entry.
    for (int c = 0; c < 3; ++c) {
      unsigned char* out = &buf[c * kLevels * 2];
      for (int i = 0; i < kLevels - 1; ++i) StoreLE16(out + 2 * i, maps[c][(i + 1) * 256]);
      StoreLE16(out + 2 * (kLevels - 1), maps[c][kEntries - 1]);
    }
    _RGMM_Z(m_pMapR[0] * 256, false);
    _GGMM_Z(m_pMapG[0] * 256, false);
    _BGMM_Z(m_pMapB[0] * 256, false);
    _RGMM_N(0, false);
    _GGMM_N(0, false);
    _BGMM_N(0, false);
    _RGMM_F(1, false);
    _GGMM_F(1, false);
    _BGMM_F(1, false);
    WriteAllReg();

    for (int c = 0; c < 3; ++c) {
      unsigned int len = kLevels * 2;
      if (!WriteData(_GammaAddr(c), &buf[c * kLevels * 2], len)) return false;
    }
    if (Slave() > 0 && m_nSide != 2) {
      for (int c = 0; c < 3; ++c)
        if (!Slave_WriteBulkData(_GammaAddr(c), &buf[c * kLevels * 2], kLevels * 2)) return false;
    }
    return true;
  }

  // GL841, GL843, GL843Ex: threshold tables in table memory at 0.
  unsigned short table[kLevels];
  int decflag = 0, gmmz = 0, gmmff = 0, unused = 0;
  for (int c = 0; c < 3; ++c) {
    SetGamma(maps[c], table, c == 0 ? decflag : unused, gmmz, gmmff, invert);
    for (int i = 0; i < kLevels; ++i) StoreLE16(&buf[(c * kLevels + i) * 2], table[i]);
    if (c == 0) {
      _DECFLAG(decflag, false);
      _GMMZR(gmmz, false);
      _GMMFFR(gmmff, false);
    } else if (c == 1) {
      _GMMZG(gmmz, false);
      _GMMFFG(gmmff, false);
    } else {
      _GMMZB(gmmz, false);
      _GMMFFB(gmmff, false);
    }
  }
  unsigned int len = static_cast<unsigned int>(buf.size());
  return WriteSramData(0, buf.data(), len);
}

void CMap::MapColor48(unsigned short* pixels, int count) {
  if (!m_pMap || !pixels) return;
  for (int i = 0; i < count; ++i, pixels += 3) {
    pixels[0] = m_pMapR[pixels[0]];
    pixels[1] = m_pMapG[pixels[1]];
    pixels[2] = m_pMapB[pixels[2]];
  }
}

void CMap::MapGray16(unsigned short* samples, int count) {
  if (!m_pMap || !samples) return;
  for (int i = 0; i < count; ++i) samples[i] = m_pMap[samples[i]];
}
