// The origin searches: a calibrated 8-bit search scan of a window of the
// flatbed, a dark mark looked for in it, and the result kept in the
// scanner's origin record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "ConsoleDebugging.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

constexpr int32_t kOriginValid = 0x7878;
constexpr int kDark = 96;        // a pixel below this is dark
constexpr int kVoteRows = 10;    // rows of the feeder search's start vote
constexpr int kRightMargin = 8;  // the horizontal and feeder column: width - 8

// Fields of the origin record in the host copy of the user-data block.
enum OriginField { kFlatX, kFlatY, kAdfX, kAdfY, kFlatValid, kAdfValid };

void PutField(unsigned char* data, OriginField f, int32_t v) {
  unsigned char* p = data + 2 + 4 * f;
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// The search image: width bytes per row, rows rows, as the scan filled it.
struct SearchImage {
  std::vector<unsigned char> pixels;
  int width = 0;
  int rows = 0;
};

// A pixel of a search image of width bytes per row.
struct Pixels {
  const unsigned char* p;
  int width;
  int At(int row, int col) const { return p[size_t(row) * size_t(width) + size_t(col)]; }
};

}  // namespace

bool CScan::FindOrigin() {
  return OriginSearch(false);
}

bool CScan::AdfFindOrigin() {
  return OriginSearch(true);
}

bool CScan::OriginSearch(bool feeder) {
  int area[8] = {};
  std::memcpy(area, feeder ? AdfAreaFindOrigin() : AreaFindOrigin(), sizeof(int) * (feeder ? 8 : 7));
  const int unit = UnitDpi();
  if (unit <= 0) {
    LogPrint("Origin search: no positional unit\n");
    return false;
  }
  const int d = area[6] > 0 ? area[6] : (SensorDpi() == AsicDpi() ? 300 : 320);
  const int width = static_cast<int>(int64_t(area[2]) * d / unit);
  const int height = static_cast<int>(int64_t(area[3]) * d / unit);

  // The places the search reads must lie inside the window.
  const int column = AreaOrigin()[2] != 0 ? AreaOrigin()[2] : 100;
  bool fits = width > 0 && height > 0;
  if (feeder) {
    if (AdfOrigin()[1] == -1) fits = fits && width >= kRightMargin && height >= kVoteRows;
  } else {
    if (AreaOrigin()[1] == -1) fits = fits && column >= 0 && column < width;
    if (AreaOrigin()[0] == -1) fits = fits && width >= kRightMargin;
  }
  if (!fits) {
    LogPrint("Origin search: window %d x %d pixels too small\n", width, height);
    return false;
  }

  // What the search scan changes and puts back.
  const tagIMG savedReq = m_imgReq;
  const int savedSource = m_nSource;
  const int savedGray = m_nGrayChannel;
  const int savedGamma = _GMMENB(false);

  // The search image request: 8-bit gray of the window at d dpi, from the
  // flatbed, through the green channel (red above 300 dpi) on a true-gray model.
  m_nSource = 0;
  m_imgReq = tagIMG{8,
                    d,
                    d,
                    static_cast<int32_t>(int64_t(area[0]) * d / unit),
                    static_cast<int32_t>(int64_t(area[1]) * d / unit),
                    width,
                    width,
                    height,
                    1,
                    0,
                    128};
  if (TrueGray() > 0) m_nGrayChannel = d <= 300 ? 2 : 1;

  SearchImage image;
  image.pixels.assign(size_t(width) * size_t(height), 0);
  image.width = width;

  // Calibrated afresh, and not mirrored.
  CalibrationStatus(false);
  const bool mirror = (start_scan.Flags[1] & kStartMirror) != 0;
  start_scan.Flags[1] &= static_cast<unsigned char>(~kStartMirror);

  // Calibration and scan without the gamma map; the feeder search homes the
  // carriage first.
  bool ok = SetScanParam() && Calibration() && _GMMENB(0, true);
  if (feeder) {
    MoveCarriage(500, false);
    WaitMotorStop(10000);
    HomeCarriage();
    WaitMotorStop(10000);
  }
  ok = ok && StartScan1() && StartScan2(0);

  // Each line into the next row, as much of it as both records hold.
  const int hwBytes = std::max(m_imgHw.bytesPerLine, 0);
  const int copyBytes = std::min(hwBytes, width);
  std::vector<unsigned char> line(size_t(std::max(hwBytes, width)) + 64);
  int taken = 0;
  while (ok && taken < m_imgHw.lines) {
    ok = GetLine(line.data());
    if (ok && taken < height) std::memcpy(&image.pixels[size_t(taken) * size_t(width)], line.data(), size_t(copyBytes));
    ++taken;
  }
  image.rows = std::min(taken, height);
  // Past the hardware line the image holds nothing the scan saw.
  image.width = copyBytes;
  if (copyBytes < width) {
    std::vector<unsigned char> narrow(size_t(copyBytes) * size_t(image.rows));
    for (int r = 0; r < image.rows; ++r)
      std::memcpy(&narrow[size_t(r) * size_t(copyBytes)], &image.pixels[size_t(r) * size_t(width)], size_t(copyBytes));
    image.pixels.swap(narrow);
  }

  // The scan stopped (after a 10 ms pause on the flatbed), the mirror request put back.
  if (!feeder) platform::SleepMs(10);
  ok = StopScan() && ok;
  if (mirror) start_scan.Flags[1] |= kStartMirror;

  // The mark looked for in the image and stored in the origin record.
  if (ok)
    ok = feeder ? AdfOriginFromImage(image.pixels.data(), image.width, image.rows, d)
                : OriginFromImage(image.pixels.data(), image.width, image.rows, d);

  // Put back what the search scan changed; the next scan calibrates afresh and,
  // after a flatbed search, applies every setting again.
  CalibrationStatus(false);
  m_imgReq = savedReq;
  m_nSource = savedSource;
  m_nGrayChannel = savedGray;
  _GMMENB(savedGamma, false);
  if (!feeder) std::memset(g_Prev_Setting, 0, sizeof g_Prev_Setting);
  return ok;
}

// The first row of column k that is dark gives y; 12 rows above it, the
// first dark column from the right gives x. A coordinate whose mark is not
// in the image is not found, and nothing is stored.
bool CScan::OriginFromImage(const unsigned char* pixels, int width, int rows, int d) {
  const Pixels image{pixels, width};
  const int unit = UnitDpi();
  const int* area = AreaFindOrigin();
  const int k = AreaOrigin()[2] != 0 ? AreaOrigin()[2] : 100;
  if (!ReadUserData(1)) std::memset(m_UserData, 0, sizeof m_UserData);

  int32_t y = AreaOrigin()[1];
  int last = 0;
  if (AreaOrigin()[1] == -1) {
    if (k < 0 || k >= width) return false;
    int i = 0;
    while (i < rows && image.At(i, k) >= kDark) ++i;
    if (i == rows) {
      LogPrint("Origin search: no mark in column %d\n", k);
      return false;
    }
    y = std::max(area[5] + static_cast<int32_t>(int64_t(unit) * i / d), 0);
    last = i == 0 ? 0 : i - 1;
  }
  if (last <= 10) last = 11;
  const int r = last - 11;

  int32_t x = AreaOrigin()[0];
  if (AreaOrigin()[0] == -1) {
    if (width < kRightMargin || r >= rows) return false;
    int n = width - kRightMargin;
    while (image.At(r, n) >= kDark && n > 0) --n;
    if (image.At(r, n) >= kDark) {
      LogPrint("Origin search: no mark in row %d\n", r);
      return false;
    }
    x = std::max(area[4] + static_cast<int32_t>(int64_t(unit) * n / d), 0);
  }

  WaitHomeStop(30000);
  PutField(m_UserData, kFlatX, x);
  PutField(m_UserData, kFlatY, y);
  PutField(m_UserData, kFlatValid, kOriginValid);
  return WriteUserData(1);
}

// Column width - 8 from its start: the first row that differs from the
// start's brightness gives the feeder y.
bool CScan::AdfOriginFromImage(const unsigned char* pixels, int width, int rows, int d) {
  const Pixels image{pixels, width};
  const int unit = UnitDpi();
  const int* area = AdfAreaFindOrigin();
  int32_t y = AdfOrigin()[1];
  if (AdfOrigin()[1] == -1) {
    if (width < kRightMargin || rows < kVoteRows) return false;
    const int c = width - kRightMargin;
    int dark = 0;
    for (int i = 0; i < kVoteRows; ++i) dark += image.At(i, c) > kDark ? -1 : 1;
    const bool startDark = dark > 0;
    int i = 0;
    while (i < rows && (startDark ? image.At(i, c) <= kDark : image.At(i, c) >= kDark)) ++i;
    if (i == rows) {
      LogPrint("Origin search: no feeder mark in column %d\n", c);
      return false;
    }
    y = area[7] - (area[5] + static_cast<int32_t>(int64_t(unit) * i / d));
  }
  if (!ReadUserData(1)) std::memset(m_UserData, 0, sizeof m_UserData);
  const int32_t x = AdfOrigin()[0];
  PutField(m_UserData, kAdfX, x);
  PutField(m_UserData, kAdfY, y);
  PutField(m_UserData, kAdfValid, kOriginValid);
  const bool written = WriteUserData(1);
  char text[48];
  std::snprintf(text, sizeof text, "%d, %d", x, y);
  char key[] = "Output - AdfFindOrigin";
  WriteAddOn(key, text, 48);
  return written;
}
