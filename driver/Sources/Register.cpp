// The register shadow: the dirty lists of controller registers and front-end
// words, the address-data batch they give, multi-byte register values and the
// byte-order helpers.
#include "Register.h"

#include <cstdio>
#include <cstring>

#include "ConsoleDebugging.h"

namespace {
// It marks an empty list and a missing neighbour. ClearAllLink fills the links bytewise with it,
// so it must stay a value whose bytes are all the same.
constexpr unsigned char kNone = 0xFF;

void ReportBadRegister(const char* function, unsigned r, bool afe) {
  LogPrint("Assertion failed: %s, file Register, function %s: register %u ignored\n",
              afe ? "a < MAXAFEREGS" : "r < MAXREGS", function, r);
}
}  // namespace

// Zeroed links would read as links to register 0, so both lists must be emptied before the first
// SetLink.
CRegister::CRegister() {
  std::memset(m_reg, 0, sizeof m_reg);
  std::memset(m_afe, 0, sizeof m_afe);
  ClearAllLink(false);
  ClearAllLink(true);
}

CRegister::~CRegister() = default;

// Picks the list for register r; false when r lies outside it. Register 255
// would collide with the list's "none" marker, a front-end register above 47
// with the end of the shadow: both are refused instead of corrupting memory.
bool CRegister::ListFor(unsigned char r, bool afe, unsigned char*& head, unsigned char*& tail, Link*& links) {
  if (afe) {
    if (r >= MAXAFEREGS) return false;
    head = &m_afeHead;
    tail = &m_afeTail;
    links = m_afeLinks;
  } else {
    if (r >= MAXREGS) return false;
    head = &m_regHead;
    tail = &m_regTail;
    links = m_regLinks;
  }
  return true;
}

// The last entry of a list has no next, just like a register that is not queued, so the tail is
// compared on its own.
bool CRegister::IsLinked(unsigned char r, bool afe) const {
  if (afe ? r >= MAXAFEREGS : r >= MAXREGS) return false;
  const Link* links = afe ? m_afeLinks : m_regLinks;
  unsigned char tail = afe ? m_afeTail : m_regTail;
  return tail == r || links[r].next != kNone;
}

// Appends r unless it is already queued. A register set again keeps its first place and gives one
// record: setting 5, 9, 5 leaves the order 5, 9.
void CRegister::SetLink(unsigned char r, bool afe) {
  unsigned char *head, *tail;
  Link* links;
  if (!ListFor(r, afe, head, tail, links)) {
    ReportBadRegister("SetLink", r, afe);
    return;
  }
  if (*tail == kNone) {
    *head = *tail = r;
    return;
  }
  // The tail's next is kNone, so the test below would take it for unqueued and link it to itself,
  // and GetAddrData would then repeat it until the buffer is full.
  if (*tail == r) return;
  if (links[r].next != kNone) return;
  links[r].prev = *tail;
  links[*tail].next = r;
  *tail = r;
}

void CRegister::SetLinks(unsigned char r, int n, bool afe) {
  for (int i = 0; i < n; ++i) SetLink(static_cast<unsigned char>(r + i), afe);
}

// For a register that is not queued both links are kNone and neither end matches, so nothing
// changes. Removing the sole entry sets head and tail to kNone, which is the empty list.
void CRegister::ClearLink(unsigned char r, bool afe) {
  unsigned char *head, *tail;
  Link* links;
  if (!ListFor(r, afe, head, tail, links)) return;
  if (*head == r) *head = links[r].next;
  if (*tail == r) *tail = links[r].prev;
  if (links[r].prev != kNone) links[links[r].prev].next = links[r].next;
  if (links[r].next != kNone) links[links[r].next].prev = links[r].prev;
  links[r].next = kNone;
  links[r].prev = kNone;
}

// Forgets what is queued; the register values themselves stay.
void CRegister::ClearAllLink(bool afe) {
  if (afe) {
    std::memset(m_afeLinks, kNone, sizeof m_afeLinks);
    m_afeHead = m_afeTail = kNone;
  } else {
    std::memset(m_regLinks, kNone, sizeof m_regLinks);
    m_regHead = m_regTail = kNone;
  }
}

// On entry len is the size of buf in bytes, on return the bytes written. Only whole records are
// given: a len of 7 holds three register pairs, 6 bytes. A null buf gives 0. The list is left as
// it is, so the caller clears what it has sent.
void CRegister::GetAddrData(unsigned char* buf, unsigned int& len, bool afe) {
  const unsigned recordSize = afe ? 6 : 2;
  const unsigned capacity = buf ? len / recordSize : 0;
  const Link* links = afe ? m_afeLinks : m_regLinks;
  unsigned count = 0;
  for (unsigned char r = afe ? m_afeHead : m_regHead; r != kNone && count < capacity; r = links[r].next) {
    unsigned char* p = buf + count * recordSize;
    // A front-end word goes out as three address and value pairs: its index, then the high byte,
    // then the low byte. Word 5 holding 0x1234 gives 51 05 3A 12 3B 34.
    if (afe) {
      p[0] = 0x51;
      p[1] = r;
      p[2] = 0x3A;
      p[3] = static_cast<unsigned char>(m_afe[r] >> 8);
      p[4] = 0x3B;
      p[5] = static_cast<unsigned char>(m_afe[r] & 0xFF);
    } else {
      p[0] = r;
      p[1] = m_reg[r];
    }
    ++count;
  }
  len = count * recordSize;
}

// Multi-byte values are big-endian in register order. Registers past 254 do not
// exist: they read as 0 and are not written.
unsigned int CRegister::GetRegs(unsigned char r, int n) {
  if (n <= 0) return 0;
  if (n > 4) n = 4;
  unsigned int v = 0;
  for (int i = 0; i < n; ++i) {
    // The sum is wider than a byte, so it cannot wrap round to register 0. Three bytes from
    // register 253, holding 0x12 and 0x34, give 0x123400.
    unsigned idx = unsigned(r) + unsigned(i);
    v = (v << 8) | (idx < MAXREGS ? m_reg[idx] : 0u);
  }
  return v;
}

void CRegister::SetRegs(unsigned char r, unsigned int value, int n) {
  if (n <= 0) return;
  if (n > 4) n = 4;
  for (int i = 0; i < n; ++i) {
    unsigned idx = unsigned(r) + unsigned(i);
    if (idx >= MAXREGS) {
      ReportBadRegister("SetRegs", idx, false);
      continue;
    }
    // The lowest register gets the highest of the n bytes, and bits above them are dropped:
    // 0x12345 written with n = 2 stores 0x23, then 0x45.
    m_reg[idx] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
    // A register is queued even when its value did not change.
    SetLink(static_cast<unsigned char>(idx), false);
  }
}

void CRegister::SetAfe(unsigned char a, unsigned short word) {
  if (a >= MAXAFEREGS) {
    ReportBadRegister("SetAfe", a, true);
    return;
  }
  m_afe[a] = word;
  SetLink(a, true);
}

unsigned int CRegister::Big2LittleEndian(unsigned char* bytes, int n) {
  unsigned int v = 0;
  // Shifting makes the result independent of the host's byte order; bytes after the fourth are not
  // read.
  for (int i = 0; i < n && i < 4; ++i) v = (v << 8) | bytes[i];
  return v;
}

void CRegister::Little2BigEndian(unsigned char* dest, unsigned int value, int n) {
  if (n > 4) n = 4;
  for (int i = 0; i < n; ++i) dest[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
}
