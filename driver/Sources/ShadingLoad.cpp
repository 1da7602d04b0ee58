// Loading stored shading: the record or records that fit the scan are read
// from the flash or from their files, the front end is restored from the
// header and the entries go to the controller's shading memory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Scan.h"
#include "ShadingRecord.h"

namespace {
// Address k of the memory set-up, else the controller's own.
unsigned AddressOrDefault(CAsic& a, const int* recorded, int k) {
  return recorded[k] ? unsigned(recorded[k]) : a._ShadingAddr(k);
}
}  // namespace

bool CScan::SetShadingData() {
  const shading::Choice c = shading::Choose(ShadingFile(), m_imgHw.xdpi, m_imgHw.bits, m_nSource, m_nSide, m_bFastGray,
                                            m_bTrueGray, ApplyAdfScan(), ShadingFileFromFB());
  if (c.dpi <= 0) return false;
  const bool newer = Bcd() >= 0x600;
  const bool twoRecords = c.twoRecords && newer;
  const bool fromFlash = newer && FlashRAM() && SaveShadingToFlash();

  // The records are checked before anything is restored from them; a record
  // that fails its check leaves the last good header in place.
  std::vector<unsigned char> frontBytes, rearBytes;
  shading::Record front, rear;
  auto restoreAfe = [&](const tagSHADING_HEADER& h) {
    for (int ch = 0; ch < 3; ++ch) Offset(h.offset[ch], ch, false);
    for (int ch = 0; ch < 3; ++ch) Gain(h.gain[ch], ch, false);
    WriteAllAfe();
  };
  m_bRearPass = false;
  if (fromFlash) {
    // A source without a region has no flash record.
    unsigned address = 0, size = 0;
    GetShadingFlashAddrSize(&address, &size, c.source, c.bits, c.dpi, m_nSide, false, m_bFastGray);
    if (!shading::ReadFlash(*this, address, size, unsigned(c.dpi), frontBytes, &front)) return false;
    m_nShadingFlashAddr = address, m_nShadingFlashSize = size;
    m_ShadingHeader = front.header;
    restoreAfe(front.header);
    if (twoRecords) {
      m_bRearPass = true;
      address = size = 0;
      GetShadingFlashAddrSize(&address, &size, c.source, c.bits, c.dpi, m_nSide, true, m_bFastGray);
      const bool ok = shading::ReadFlash(*this, address, size, unsigned(c.dpi), rearBytes, &rear) &&
                      rear.header.count == front.header.count;
      m_bRearPass = false;
      if (!ok) return false;
      m_nShadingFlashAddr = address, m_nShadingFlashSize = size;
      m_ShadingHeaderRear = rear.header;
    }
  } else {
    auto readFile = [&](std::vector<unsigned char>& bytes, shading::Record& r) {
      if (!GetShadingFileName(c.source, c.bits, c.dpi)) return false;
      if (shading::ReadFile(m_szShadingFile, unsigned(c.dpi), bytes, &r)) return true;
      // A file being replaced may be missing for a moment: one more try.
      if (!newer || !CreateOpenFile(m_szShadingFile, 1)) return false;
      platform::SleepMs(5);
      return shading::ReadFile(m_szShadingFile, unsigned(c.dpi), bytes, &r);
    };
    if (!readFile(frontBytes, front)) return false;
    m_ShadingHeader = front.header;
    restoreAfe(front.header);
    if (twoRecords) {
      m_bRearPass = true;
      const bool ok = readFile(rearBytes, rear) && rear.header.count == front.header.count;
      m_bRearPass = false;
      if (!ok) return false;
      m_ShadingHeader = rear.header;
    }
    if (m_bSoftGamma) {
      // The entries of the record read last serve the software correction;
      // nothing is uploaded.
      const shading::Record& last = twoRecords ? rear : front;
      const size_t bytes = std::min(size_t(last.header.count) * 4, last.entryBytes);
      m_SoftShading.assign(last.entries, last.entries + bytes);
      _DVDSET(0, true);
      return true;
    }
  }

  if (front.header.planeLength > 1) {
    // Line-rate: the three planes of the scan window, the front record only.
    std::vector<unsigned char> planes(front.entries, front.entries + front.entryBytes);
    m_ShadingHeader = front.header;
    unsigned length = unsigned(std::max(0, AbstractShadingData(planes.data())));
    if (twoRecords && !fromFlash) m_ShadingHeader = rear.header;
    if (length == 0 || uint64_t(length) * 3 > planes.size()) return false;
    auto address = [&](int k) { return newer ? AddressOrDefault(*this, m_nShadingAddr, k) : _ShadingAddr(k); };
    unsigned n = length;
    const bool ok = WriteData(address(0), planes.data(), n);
    n = length;
    if (WriteData(address(1), planes.data() + length, n)) {
      n = length;
      WriteData(address(2), planes.data() + 2 * length, n);
    }
    return ok;
  }

  // Pixel-rate: 6 words per pixel, with the lead-in ahead of the record when
  // the shading area is the whole line.
  const int lead = _SHDAREA(false) == 1 ? 0 : std::max(0, WholeLineShading());
  auto pack = [&](const shading::Record& r, std::vector<unsigned short>& image) {
    const size_t pixels = size_t(r.header.count) * 4 / 12;
    const size_t words = (size_t(lead) + pixels) * 6;
    std::vector<unsigned short> src(words, 0);
    std::memcpy(src.data() + size_t(lead) * 6, r.entries, std::min(pixels * 12, r.entryBytes));
    image.assign(words + (words / 252 + 1) * 8, 0);
    const int bytes = NormalizeWriteBuf(image.data(), src.data(), int(words));
    return unsigned(std::clamp<int64_t>(bytes, 0, int64_t(image.size()) * 2));
  };
  std::vector<unsigned short> image;
  if (!newer) {
    unsigned address = _ShadingAddr(0);
    if (m_nSide == 6 && !m_bFastGray && !m_bRearPass) address += 0x420u << _DPIHW(true);
    unsigned n = pack(front, image);
    return WriteData(address, image.data(), n);
  }
  if (!twoRecords) {
    unsigned n = pack(front, image);
    const unsigned address = AddressOrDefault(*this, m_nShadingAddr, 0);
    if (Slave() > 0 && m_nSide != 2) return Slave_WriteBulkData(address, reinterpret_cast<unsigned char*>(image.data()), n);
    return WriteData(address, image.data(), n);
  }
  unsigned n = pack(front, image);
  if (Slave() > 0) {
    WriteData(unsigned(m_nShadingAddr[0]), image.data(), n);
    n = pack(rear, image);
    return Slave_WriteBulkData(unsigned(m_nShadingAddr[0]), reinterpret_cast<unsigned char*>(image.data()), n);
  }
  // Without a slave the front record goes to the second side's area, the rear
  // one to the first, from the flash as from files.
  WriteData(unsigned(m_nShadingAddr[3]), image.data(), n);
  n = pack(rear, image);
  return WriteData(unsigned(m_nShadingAddr[0]), image.data(), n);
}
