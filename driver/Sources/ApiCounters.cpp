// Scan counters in the scanner's serial flash, and the flash and controller
// memory self-tests.
//
// A counter sector: base count (u32 LE), a second value carried through every
// rewrite, then tally bytes from offset 8; each count clears one more low bit
// of the current tally byte (FF, FE, FC ... 00). Only a full sector is folded
// into the base, erased and rewritten. Every changed byte reaches the flash
// when it changes; what the flash did not take stays due and goes with the
// next count or load.
#include <algorithm>
#include <cstring>

#include "Api.h"

int CounterInfo[24] = {
    1, 10000, 0,     0,      // flatbed
    0, 0,     0,     0,      // positive film
    0, 0,     0,     0,      // negative film
    7, 10000, 10000, 10000,  // feeder
    0, 0,     0,     0,      // sheet feeder
    0, 0,     0,     0,
};
int g_FlashCounterInfo[kScanApiSources][9] = {};
int g_FB_Index_Scan = 0;
int g_Adf_Index_Pad = 0;
int g_Adf_Index_Roller = 0;

namespace {

// {register, flag}: flag 1 marks a register of the second controller that
// may be read. No register is known to be readable there.
struct SlaveRegisters {
  unsigned char entry[256][2];
  constexpr SlaveRegisters() : entry{} {
    for (int r = 0; r < 256; ++r) entry[r][0] = static_cast<unsigned char>(r);
  }
};
constexpr SlaveRegisters Slave_RegTable;

constexpr unsigned kSector = 0x10000;
constexpr unsigned kFirstTally = 8;
constexpr unsigned kPiece = 32;  // loader's read piece on release 0x602
constexpr int kProgramTries = 3;
constexpr int kLockMs = 1000;

constexpr int kFlatbed = 0, kPad = 1, kRoller = 2;
constexpr unsigned kAddress[3] = {0x00000, 0x10000, 0x20000};
// The g_FlashCounterInfo record and slot of each counter.
constexpr int kRecord[3] = {SCANAPI_SOURCE_FLATBED, SCANAPI_SOURCE_ADF, SCANAPI_SOURCE_ADF};
constexpr int kSlot[3] = {0, 1, 2};

int& Index(int which) {
  return which == kFlatbed ? g_FB_Index_Scan : which == kPad ? g_Adf_Index_Pad : g_Adf_Index_Roller;
}
int& Count(int which) { return g_FlashCounterInfo[kRecord[which]][kSlot[which]]; }
int& Base(int which) { return g_FlashCounterInfo[kRecord[which]][3 + kSlot[which]]; }
int& Second(int which) { return g_FlashCounterInfo[kRecord[which]][6 + kSlot[which]]; }

unsigned LE32(const unsigned char* p) {
  return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}
void PutLE32(unsigned char* p, unsigned v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// A header word; the erased 0xFFFFFFFF reads as 0.
int HeaderValue(const unsigned char* p) {
  const unsigned v = LE32(p);
  return v == 0xFFFFFFFFu ? 0 : static_cast<int>(v);
}
// Counts held by one tally byte: its cleared low bits.
int Tallies(unsigned char b) {
  int n = 0;
  for (unsigned c = static_cast<unsigned char>(~b); c != 0; c >>= 1) ++n;
  return n;
}

// Resets the sector image to a fresh header; the erase and the header become due.
void Fold(CScanApi::CounterSector& s, int which, unsigned headerBytes) {
  Base(which) += Count(which);
  Count(which) = 0;
  std::fill(s.image.begin(), s.image.end(), 0xFF);
  PutLE32(s.image.data(), static_cast<unsigned>(Base(which)));
  PutLE32(s.image.data() + 4, static_cast<unsigned>(Second(which)));
  s.eraseDue = true;
  s.dirtyFrom = 0;
  s.dirtyTo = std::max(s.dirtyTo, headerBytes);
  Index(which) = kFirstTally;
}

void MarkDirty(CScanApi::CounterSector& s, unsigned from, unsigned to) {
  if (s.dirtyFrom >= s.dirtyTo) {
    s.dirtyFrom = from;
    s.dirtyTo = to;
  } else {
    s.dirtyFrom = std::min(s.dirtyFrom, from);
    s.dirtyTo = std::max(s.dirtyTo, to);
  }
}

}  // namespace

// A program the flash took: the bytes read back as written. NOR programming
// only clears bits, so a program repeated over bytes already taken is harmless.
bool CScanApi::ProgramVerified(unsigned int address, unsigned char* data, unsigned int length) {
  std::vector<unsigned char> back(length);
  for (int t = 0; t < kProgramTries; ++t) {
    if (SFlash_Write(address, data, length) && SFlash_Read(address, back.data(), length) &&
        std::memcmp(back.data(), data, length) == 0)
      return true;
  }
  return false;
}

// Brings the flash up to the image: the erase of a fold, then the bytes that
// changed since the flash last took them.
bool CScanApi::FlushCounter(int which) {
  CounterSector& s = m_Counters[which];
  if (s.eraseDue) {
    if (!SFlash_SectorErase(kAddress[which])) return false;
    s.eraseDue = false;
  }
  if (s.dirtyFrom >= s.dirtyTo) return true;
  const unsigned from = s.dirtyFrom & ~1u;
  const unsigned to = std::min((s.dirtyTo + 1) & ~1u, kSector);
  if (!ProgramVerified(kAddress[which] + from, s.image.data() + from, to - from)) return false;
  s.dirtyFrom = s.dirtyTo = 0;
  return true;
}

bool CScanApi::TallyCounter(int which) {
  CounterSector& s = m_Counters[which];
  if (!s.loaded) return false;
  int& i = Index(which);
  if (i < int(kFirstTally) || i >= int(kSector)) return false;
  unsigned char b = s.image[size_t(i)];
  if (b != 0) {
    b = static_cast<unsigned char>(b << 1);
  } else {
    if (++i >= int(kSector)) Fold(s, which, Bcd() == 0x602 ? 8 : 64);
    b = static_cast<unsigned char>(s.image[size_t(i)] << 1);
  }
  s.image[size_t(i)] = b;
  ++Count(which);
  const unsigned p = unsigned(i) & ~1u;
  MarkDirty(s, p, p + 2);
  return FlushCounter(which);
}

bool CScanApi::RecordScanningCountInfo(int source) {
  bool ok = true;
  auto roller = [&] {
    if (!m_Counters[kRoller].loaded) {
      ok = false;
      return;
    }
    ok = TallyCounter(kRoller) && ok;
    ++g_FlashCounterInfo[SCANAPI_SOURCE_SHEETFED][0];
    ++g_FlashCounterInfo[SCANAPI_SOURCE_SHEETFED][2];
  };
  switch (source) {
    case 0:
      if (CounterInfo[4 * SCANAPI_SOURCE_FLATBED] & 1) ok = TallyCounter(kFlatbed);
      break;
    case 4:
      if (CounterInfo[4 * SCANAPI_SOURCE_ADF] & 2) ok = TallyCounter(kPad);
      if (CounterInfo[4 * SCANAPI_SOURCE_ADF] & 4) roller();
      break;
    case 8:
      roller();
      break;
    default:
      break;
  }
  return ok;
}

// Reads one counter sector into its image and takes up its count and index;
// a sector without an erased tally byte is folded.
bool CScanApi::LoadCounter(int which) {
  CounterSector& s = m_Counters[which];
  // Counts the flash has not taken yet are not given up for its older contents.
  if (s.loaded && !FlushCounter(which)) return false;
  s.loaded = false;
  s.image.assign(kSector, 0xFF);
  s.eraseDue = false;
  s.dirtyFrom = s.dirtyTo = 0;
  const bool piecewise = Bcd() == 0x602;
  // Reads give erased bytes while the flash is busy.
  if (piecewise && !SFlash_ChkWIP()) return false;
  unsigned firstErased = kSector;
  if (piecewise) {
    for (unsigned a = 0; a < kSector && firstErased == kSector; a += kPiece) {
      if (!SFlash_Read(kAddress[which] + a, s.image.data() + a, kPiece)) return false;
      for (unsigned k = std::max(a, kFirstTally); k < a + kPiece; ++k)
        if (s.image[k] == 0xFF) {
          firstErased = k;
          break;
        }
    }
  } else {
    if (!SFlash_Read(kAddress[which], s.image.data(), kSector)) return false;
    for (unsigned k = kFirstTally; k < kSector; ++k)
      if (s.image[k] == 0xFF) {
        firstErased = k;
        break;
      }
  }
  Base(which) = HeaderValue(s.image.data());
  Second(which) = HeaderValue(s.image.data() + 4);
  int count = 0;
  for (unsigned k = kFirstTally; k < firstErased; ++k) count += Tallies(s.image[k]);
  Count(which) = count;
  s.loaded = true;
  if (firstErased == kSector) {
    Fold(s, which, piecewise ? kPiece : 64);
    return FlushCounter(which);
  }
  // On 0x602 the feeder counters go on in the partly used byte itself.
  if (piecewise && which != kFlatbed && firstErased > kFirstTally)
    Index(which) = int(firstErased - 1);
  else
    Index(which) = int(firstErased);
  return true;
}

bool CScanApi::GetAllCounterInfo() {
  if (FlashRAM() == 0) return true;
  int* flatbed = &CounterInfo[4 * SCANAPI_SOURCE_FLATBED];
  int* feeder = &CounterInfo[4 * SCANAPI_SOURCE_ADF];
  int* sheet = &CounterInfo[4 * SCANAPI_SOURCE_SHEETFED];
  constexpr unsigned char kCounterFlag = 0x40;
  if (RftCounterScan() != 0) {
    flatbed[0] |= 1;
    ReflectionCap.CounterFlags |= kCounterFlag;
    if (RftProposeScan() != 0) flatbed[1] = RftProposeScan();
  }
  if (AdfCounterPad() != 0) {
    feeder[0] |= 2;
    AdfCap.CounterFlags |= kCounterFlag;
    if (AdfProposePad() != 0) feeder[2] = feeder[1] = AdfProposePad();
  }
  if (AdfCounterRoller() != 0) {
    feeder[0] |= 4;
    AdfCap.CounterFlags |= kCounterFlag;
    if (AdfProposeRoller() != 0) feeder[3] = AdfProposeRoller();
  }
  if (ShtCounterScan() != 0) {
    sheet[0] |= 1;
    SheetfedCap.CounterFlags |= kCounterFlag;
    if (ShtProposeScan() != 0) sheet[1] = ShtProposeScan();
  }
  if (RftCounterScan() != 0 && (flatbed[0] & 1) && !LoadCounter(kFlatbed)) return false;
  if (AdfCounterPad() != 0 && (feeder[0] & 2) && !LoadCounter(kPad)) return false;
  if (AdfCounterRoller() != 0 && (feeder[0] & 4) && !LoadCounter(kRoller)) return false;
  if (ShtCounterScan() != 0 && (sheet[0] & 1))
    std::memcpy(g_FlashCounterInfo[SCANAPI_SOURCE_SHEETFED], g_FlashCounterInfo[SCANAPI_SOURCE_ADF],
                sizeof g_FlashCounterInfo[0]);
  return true;
}

bool CScanApi::FlashSelfTest(unsigned int, unsigned int) { return SFlash_RDID(); }

bool CScanApi::AsicSelfTest(unsigned int, bool registerPass, bool secondController) {
  constexpr unsigned kAddressTested = 0x10014000;
  constexpr unsigned kBytes = 2048;
  if (registerPass && !secondController) return false;
  if (!Lock(true, kLockMs)) return false;
  bool ok = true;
  if (registerPass) {
    // The second controller's registers have no read path here; a register
    // marked readable fails the pass rather than passing unread.
    for (int r = 1; r < 256 && ok; ++r)
      if (Slave_RegTable.entry[r][1] == 1) ok = false;
  }
  if (ok) {
    unsigned char pattern[kBytes], back[kBytes];
    for (unsigned k = 0; k < kBytes; ++k) pattern[k] = static_cast<unsigned char>(k);
    std::memset(back, 0, sizeof back);
    unsigned n = kBytes;
    if (secondController)
      ok = Slave_WriteBulkData(kAddressTested, pattern, kBytes) && Slave_ReadBulkData(kAddressTested, back, kBytes);
    else
      ok = WriteBulkData(kAddressTested, pattern, n) && (n = kBytes, ReadBulkData(kAddressTested, back, n));
    ok = ok && std::memcmp(pattern, back, kBytes) == 0;
  }
  Lock(false, kLockMs);
  return ok;
}
