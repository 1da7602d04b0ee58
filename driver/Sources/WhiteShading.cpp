// The white pass: white lines over the shading window, dark-corrected by the
// dark pass's entries; the front end takes what it can of the post-gain, the
// gains complete the entries, which go to the record (when stored shading is
// being made) and to the controller.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Scan.h"

namespace {
constexpr int kSourceFlatbed = 0;
constexpr unsigned kImagePort = 0x10000000;
constexpr unsigned kSlaveImagePort = 0x30000000;
}  // namespace

// Works on one colour at a time: entries and sums are walked by step, so interleaved colours use
// step 3 from base c and a separate plane uses step 1. The gain is fixed point with unity at
// 0x2000, or 0x4000 when _GAIN4 is set. Target 50000 over a mean of 40000 at 0x2000 gives 10240
// (0x2800), a gain of 1.25. A mean of 0 takes the largest gain, 0xFFFF.
void CScan::SetWhiteShading(unsigned int* entries, unsigned int* sums, int count, int step, unsigned int target) {
  if (!entries || !sums || count <= 0 || step <= 0) return;
  const uint64_t unity = _GAIN4(false) ? 0x4000 : 0x2000;
  for (int k = 0; k < count; ++k) {
    const uint32_t m = sums[size_t(k) * step];
    // The product in 64 bits: a large target saturates instead of wrapping.
    const uint64_t q = m == 0 ? 0xFFFF : std::min<uint64_t>(uint64_t(target) * unity / m, 0xFFFF);
    unsigned int& e = entries[size_t(k) * step];
    // The low half holds the dark level and must survive; only the high half takes the gain.
    e = (e & 0xFFFF) | unsigned(q) << 16;
  }
}

// Returns true with nothing touched when _DVDSET is off. Once the pass fields are saved, each path
// runs through to the clean-up at the end, so a failure is carried in result, not returned early.
bool CScan::WhiteShading() {
  if (_DVDSET(false) == 0) return true;

  const int* filter = PixelGainFilter();
  const int n = filter[0], low = filter[1], high = filter[2];
  // Settings the pass divides by; refused before anything is written.
  if (low < 0 || high < 0 || n <= low + high || !ShadingWindowUsable()) return false;

  const PassFields saved = SavePassFields();
  const int vrscan = _VRSCAN(false);
  WaitMotorStop(10000);
  // A configured area wins; otherwise the carriage moves only from position 0 and stays put
  // anywhere else.
  if (CisTAShadingArea()[1] > 0)
    MoveCarriage(CisTAShadingArea()[1], false);
  else if (Position() == 0)
    MoveCarriage(m_AreaShading[1] + m_AreaShading[4] * m_Origin[1], false);
  platform::SleepMs(10);
  WaitMotorStop(10000);

  SetShadingWindow();
  _BITSET(1, false);
  _LINEART(0, false);
  // The dark pass's buffer serves only when it was made for this line.
  const int lineBytes = LineBytes();
  // Five lines besides the stores: entries take two (4 bytes for each 2-byte word), sums two, the
  // current line one. With low and high both 2 that is nine lines plus the margin.
  const size_t needed = size_t(std::max(lineBytes, 0)) * (size_t(low + high) + 5) + size_t(ShadingMargin());
  if (m_pRing && (m_pRing != m_pShadingWork || m_nShadingWorkLine != lineBytes || m_nShadingWorkSize < needed)) {
    delete[] m_pRing;
    m_pRing = nullptr;
  }
  const bool inherited = m_pRing != nullptr;
  // Without the dark pass's entries there are no levels to correct with, so the pass runs
  // uncorrected.
  if (!inherited) _DVDSET(0, false);
  _GMMENB(0, false);
  _ACDCDIS(0, false);
  _AGOHOME(0, false);
  _NOTHOME(0, false);

  const bool motorOff =
      ((IsCis() || m_bFastGray) && m_nSource != kSourceFlatbed && NoticeCalibrateSheet()[0] == 0) || XRay() != 0;
  _MTRPWR(motorOff ? 0 : 1, false);
  _FASTFED(0, false);
  _SCANFED(0, false);
  _FEEDL(1, false);
  _FWDSTEP(1, false);
  _BWDSTEP(1, false);

  const long long b = (_CISSET(false) == 0 || IsGray()) ? LineBytes() : LineBytes() / 3;
  const long long period = (static_cast<long long>(_LPERIOD(false)) << _TGTIME(false)) * PixelTime() / 1000;
  const long long rate = static_cast<long long>(UsbRate()) * period;
  // Grows with the bytes of a line against what USB carries in a line period: 15000 bytes at a
  // rate of 10000000 give 3. The field is capped at 15, and a rate of 0 gives 0. The travel
  // computed at the end depends on this value.
  long long linesel = rate > 0 ? b * 2000 / rate : 0;
  if (linesel > 15) linesel = 15;
  if (IsCis() || m_bFastGray) linesel = 0;
  _LINESEL(int(linesel), false);

  _FSHDEC(1, false);
  _CLRLNCNT(1, false);
  if (filter[4] != 0) _VRSCAN(filter[5], false);
  SetSTEPNO(filter[3], false);
  SetMAXWD(false);
  SetBUFSEL(false);
  // Where colours come as separate lines, n full lines need three counts each: n of 16 gives 48.
  // The read below still counts in full lines of lineBytes.
  int lincnt = IsColor() && (IsCis() || IsLineRate()) ? 3 * n : n;
  _LINCNT(lincnt, false);
  if (!motorOff) WriteScanTable();

  const bool slave = Slave() > 0 && m_nSide != 2;
  bool result;
  if (slave) {
    // Twice the lines, because the read first drains one share from the image port and then takes
    // the other from the slave port.
    lincnt *= 2;
    _LINCNT(lincnt, false);
    result = WriteAllReg() && WriteAllAfe();
    if (result) {
      _GPOE21(1, true);
      _GPOE22(1, true);
      _GPOE23(0, true);
      _GPOE24(1, true);
      _GPOE21(0, true);
      _GPOE22(0, true);
      _GPOE23(1, true);
      _GPOE24(0, true);
      _MASTER(1, true);
      _SLAVE(0, true);
      _MASTER(0, true);
      _SLAVE(1, true);
      _SCAN(1, true);
      WriteReg(static_cast<unsigned char>(0x0D), static_cast<unsigned char>(0x45));
      platform::SleepMs(200);
      result = _SCAN(1, true) && _MOVE(1, true);
    }
  } else {
    result = WriteAllReg() && WriteAllAfe() && _SCAN(1, true) && _MOVE(1, true);
  }

  bool readDone = false;
  if (result) {
    const uint32_t t0 = TickCount();
    const int words = lineBytes / 2;
    if (!inherited) {
      result = AllocShadingWork(lineBytes, low + high);
    } else {
      // Sums, line and stores; the results keep the dark levels.
      unsigned char* sums = m_pRing + ShadingMargin() + 2 * size_t(lineBytes);
      // Clearing starts behind the two lines of entries, as the sums have to begin at zero.
      std::memset(sums, 0, m_nShadingWorkSize - size_t(sums - m_pRing));
    }
    while (result && _BUFEMPTY(true) == 1) result = TickCount() - t0 <= 1000 && !DeviceGone();
    while (result && _VALIDWORD(true) <= 1) result = TickCount() - t0 <= 1000 && !DeviceGone();
    if (result) {
      const unsigned total = unsigned(lineBytes) * unsigned(n);
      bool started = true;
      if (slave) {
        std::vector<unsigned char> discard(total);
        unsigned len = total;
        // The first share is read only to be dropped; the shading lines are those of the slave
        // port.
        started = ReadTransaction(discard.data(), len, kImagePort) && StartReadTransaction(total, kSlaveImagePort);
      } else {
        StartReadTransaction(total, kImagePort);
      }
      result = started && ReadShadingLines(n, low, high, lineBytes);
      // Runs after a failed read too, so that the transaction is closed and the scan stopped
      // either way.
      EndReadTransaction(nullptr);
      platform::SleepMs(100);
      _SCAN(0, true);
      if (slave) _SCAN(0, true);
      readDone = result;
    }

    if (readDone) {
      int t[3] = {100, 100, 100};
      const int multi = MultiTG();
      // Picks a group of three post-gains: a multi of 4 starts at 3, 5 at 6, and 3 or 6 at 0.
      // Values 1 to 3 count only with m_bMultiTG. A post-gain of 0 or less leaves 100 percent.
      const int base = (multi >= 4 || (multi >= 1 && m_bMultiTG)) ? (multi % 3) * 3 : 0;
      for (int c = 0; c < 3; ++c)
        if (PostGain()[base + c] > 0) t[c] = PostGain()[base + c];
      AdjustGain(t, false);
      for (int c = 0; c < 3; ++c) m_ShadingHeader.gain[c] = static_cast<uint16_t>(ReadGain(c, false));
      unsigned target[3];
      for (int c = 0; c < 3; ++c)
        target[c] = unsigned(std::max<long long>(0, static_cast<long long>(PixelGain()[c]) * t[c] / 100));

      auto* entries = reinterpret_cast<unsigned int*>(m_pRing + ShadingMargin());
      auto* means = entries + words;
      auto* bytes = reinterpret_cast<unsigned char*>(entries);
      const bool toFlash = Bcd() >= 0x600 && FlashRAM() != 0 && SaveShadingToFlash() != 0;
      // The record's write counts: stored shading that was not stored is a failed run.
      bool recorded = true;
      if (IsColor()) {
        const int pixels = words / 3;
        if (!IsLineRate()) {
          for (int c = 0; c < 3; ++c) SetWhiteShading(entries + c, means + c, pixels, 3, target[c]);
          if (ShadingPositionTestLine() != 0) {
            const int first = (m_nSide == 2 || m_bFastGray) ? 200 : 800;
            // Zeroed entries, dark level and gain alike, mark ten pixels as a visible test line.
            for (int p = first; p < first + 10 && p < pixels; ++p)
              for (int c = 0; c < 3; ++c) entries[size_t(p) * 3 + c] = 0;
          }
          m_ShadingHeader.count = uint32_t(words);
          recorded = toFlash ? WriteShadingDataToFlash(bytes, unsigned(pixels) * 12)
                             : SaveShadingFile(bytes, unsigned(pixels) * 12, 1);
        } else {
          for (int c = 0; c < 3; ++c) SetWhiteShading(entries + c * pixels, means + c * pixels, pixels, 1, target[c]);
          recorded = SaveShadingFile(bytes, unsigned(pixels) * 12, 1);
        }
      } else {
        const int channel = std::clamp(_FILTER(false), 1, 3) - 1;
        SetWhiteShading(entries, means, words, 1, target[channel]);
        if (!IsLineRate()) {
          // The record gets each grey entry three times, in the layout of interleaved colour,
          // while the upload below still sends the single entries.
          std::vector<unsigned int> triple(size_t(words) * 3);
          for (int k = 0; k < words; ++k)
            for (int c = 0; c < 3; ++c) triple[size_t(k) * 3 + c] = entries[k];
          recorded = SaveShadingFile(reinterpret_cast<unsigned char*>(triple.data()), unsigned(words) * 12, 1);
        } else {
          recorded = SaveShadingFile(bytes, unsigned(words) * 4, 3);
        }
      }
      WaitScanStop(200);
      WaitMotorStop(200);
      // The upload comes first in the condition, so the controller gets its entries even when the
      // record failed; the pass then still reports failure.
      result = UploadShading(entries, words, false, slave) && recorded;

      // The carriage travelled with the white lines.
      const int stepno = GetSTEPNO(false);
      const int stepTime = StepTime(stepno, false);
      const long long travel =
          stepTime > 0 ? static_cast<long long>(_LPERIOD(false)) * (_LINESEL(false) + 1) * _LINCNT(false) / stepTime
                       : 0;
      // The run's end: FSHDEC steps, or below 0x200 (no FSHDEC on the
      // GL646) its whole acceleration backwards.
      const int decel = Bcd() < 0x200 ? stepno : _FSHDEC(false);
      const long long steps = stepno + _FEEDL(false) + decel + travel;
      // Done even when the upload or record failed, since the lines were read and the position
      // must follow the carriage.
      Position(Position() + Step2Unit(int(steps), false));
      WaitMotorStop(10000);
    }
  }

  delete[] m_pRing;
  m_pRing = nullptr;
  // Cleared with the buffer, so a later pass cannot take the freed one for the dark pass's.
  m_pShadingWork = nullptr;

  if (filter[4] != 0) _VRSCAN(vrscan, false);
  PutBackPassFields(saved);
  WaitScanStop(500);
  WaitMotorStop(500);
  return result;
}
