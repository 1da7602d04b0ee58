// Line delivery to the caller: whole lines in the requested pixel type,
// window and resolution, top-down or bottom-up, the feeder's page end filled
// with background; and the one-line capture with the carriage standing still.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "Api.h"
#include "Clock.h"

int g_iApReadLines = 0;
bool fFillBackGround = false;

namespace {

constexpr int kSourceFlatbed = 0;
constexpr int kSideFront = 2;
constexpr int kSideBack = 4;
constexpr int kSideBoth = 6;
constexpr unsigned char kPageEndStops = 0x01;  // start record flag byte 2
constexpr unsigned char kOwnFill = 0x10;       // start record flag byte 2

}  // namespace

// The work size W of a page's work buffer: room for a line resampled up to
// the requested pixels, else two hardware lines.
static int WorkSize(const tagIMG& R, const tagIMG& H) {
  return R.pixelsPerLine > H.pixelsPerLine
             ? H.bytesPerLine * ((R.pixelsPerLine + H.pixelsPerLine - 1) / std::max(H.pixelsPerLine, 1) + 1)
             : 2 * H.bytesPerLine;
}

// The page-end counts of a new page, then the scan task.
static bool StartPage(CScanApi& d) {
  g_iScannerReadLines = 0;
  g_iApReadLines = 0;
  fFillBackGround = false;
  return d.StartScan2(1);
}

// The feeder page end: the caller has read every line the scanner delivered,
// and the lines from here on are background. True when the start record
// asks the read to stop there.
static bool PageEndStops(bool& pageEnd) {
  if (pageEnd || g_iApReadLines <= 0 || g_iScannerReadLines <= 0 || g_iApReadLines < g_iScannerReadLines) return false;
  pageEnd = true;
  fFillBackGround = true;
  return (start_scan.Flags[2] & kPageEndStops) != 0;
}

// The next user line into line; a failed fetch (a refused line, or a 36 s
// wait for one) uses one unit of the budget, so that the first read of a
// window far down waits out the feed to it. A stop asked from another thread
// ends the call at once.
static bool FetchLine(CScanApi& d, unsigned char* line, int budget) {
  for (int k = 0; k < budget; ++k) {
    if (d.GetUserLine(line)) return true;
    if (d.StopRequested()) break;
  }
  return false;
}

// The output crop of a page: the caller's whole line, or on a two-sided scan
// whose window was widened the caller's window cut from the widened line.
void CScanApi::SetOutputCrop(bool duplex) {
  const tagIMG& H = m_imgHw;
  m_Crop.pixels = m_imgUser.pixelsPerLine;
  m_Crop.bytes = m_imgUser.bytesPerLine;
  m_Crop.offset = 0;
  m_Crop.active = duplex && CRegistry::m_nSide == kSideBoth &&
                  (scan_property.Left != user_property.Left || scan_property.Width != user_property.Width);
  if (!m_Crop.active) return;
  tagSCANAPI_IMAGE_INFO layout{};
  GetImageLayout(&user_property, &layout);
  m_Crop.pixels = static_cast<int>(layout.PixelsPerLine);
  m_Crop.bytes = static_cast<int>(layout.BytesPerLine);
  if (int(user_property.XResolution) * 2 != H.xdpi) {
    user_property.XResolution = static_cast<unsigned int>(H.xdpi / 2);
    GetImageLayout(&user_property, &layout);
  }
  int offset = static_cast<int>(layout.XOffset);
  user_property.Left = scan_property.Left;
  GetImageLayout(&user_property, &layout);
  offset -= static_cast<int>(layout.XOffset);
  if (H.bits == 24) offset *= 3;
  if (H.bits == 48) offset *= 6;
  if (H.bits == 16) offset *= 2;
  m_Crop.offset = std::max(offset, 0);
}

bool CScanApi::Read(unsigned char* buffer, unsigned int bytes, unsigned int* lines) {
  return ReadSides(buffer, nullptr, bytes, lines, false);
}

bool CScanApi::ReadDuplex(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines) {
  return ReadSides(front, back, bytes, lines, true);
}

bool CScanApi::ReadSides(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines,
                         bool duplex) {
  m_bReading = true;
  const tagIMG& R = m_imgReq;
  const tagIMG& H = m_imgHw;
  // The fetch budget doubles above 300 dpi across, two-sided above 600.
  const int budgetDpi = duplex ? 600 : 300;
  bool ok = true;
  int budget = _LINESEL(false) + 1;
  if (H.xdpi > budgetDpi) budget *= 2;
  if (m_bFirstRead) {
    SetOutputCrop(duplex);
    m_bPageEnd = false;
    ok = StartPage(*this);
    m_nLinesToDeliver = static_cast<unsigned int>(std::max(R.lines, 0));
    m_bFirstRead = false;
    // The work line, and behind it the raw lines of the vertical resampling:
    // one-sided one slot at the work line's end, two-sided one per side.
    const int W = WorkSize(R, H);
    delete[] m_pLineBuf;
    if (duplex) {
      m_nLineBufSize = std::max(W + 2 * H.bytesPerLine, 1);
      m_pLineBuf = new unsigned char[size_t(m_nLineBufSize)]();
      m_pRawLine[0] = m_pLineBuf + W;
      m_pRawLine[1] = m_pLineBuf + W + H.bytesPerLine;
    } else {
      m_nLineBufSize = std::max(W, 1);
      m_pLineBuf = new unsigned char[size_t(m_nLineBufSize)]();
      m_pRawLine[0] = m_pRawLine[1] = m_pLineBuf + std::max(W - H.bytesPerLine, 0);
    }
    m_nResizeSide = 0;
    // A one-sided flatbed page drops the settings' lines at its top.
    m_nDropLines =
        !duplex && m_nSource == kSourceFlatbed && DiscardLine() != 0 ? DiscardLine() * R.ydpi / 100 : 0;
    // The first read's larger budget, doubled again for an origin far down.
    budget = _LINESEL(false) + (duplex ? 6 : 3);
    if (H.xdpi > budgetDpi) budget *= 2;
    if (H.yorg > 1000) budget *= 2;
  }
  if (!Hispeed()) budget *= 2;

  // One-sided lines are the caller's lines; two-sided lines the crop's,
  // alternately front and back.
  const unsigned int sides = duplex ? 2 : 1;
  unsigned char* const buffers[2] = {front, back};
  const unsigned int bpl = static_cast<unsigned int>(std::max(duplex ? m_Crop.bytes : m_imgUser.bytesPerLine, 0));
  unsigned int n = bpl > 0 && front && (back || !duplex) ? sides * (bytes / bpl) : 0;
  n = std::min(n, m_nLinesToDeliver);
  // Rows per buffer: an odd number of lines left gives the front one more.
  const unsigned int perSide = (n + sides - 1) / sides;
  const bool bottomUp = (R.style & 4) != 0;
  const bool fillOnEntry = fFillBackGround;
  // The background of the page end: the start record's own fill of the side, else the model's.
  const bool ownFill = (start_scan.Flags[2] & kOwnFill) != 0;
  const bool frontFirst = duplex || CRegistry::m_nSide == kSideFront;
  const unsigned char model = static_cast<unsigned char>(BackGround());
  const unsigned char fill[2] = {ownFill ? (frontFirst ? start_scan.FrontFill : start_scan.BackFill) : model,
                                 ownFill ? start_scan.BackFill : model};
  const size_t fillBytes = size_t(std::max(m_Crop.bytes, 0));
  unsigned int count = 0;
  while (ok && count < n) {
    const unsigned int side = count % sides;
    const unsigned int row = bottomUp ? perSide - 1 - count / sides : count / sides;
    unsigned char* line = buffers[side] + size_t(row) * bpl;
    if (duplex) m_bDuplexFront = side == 0;
    if (PageEndStops(m_bPageEnd)) {
      m_nScanStatus = kStatusPageEnded;
      // Later two-sided calls fill the page's remaining lines.
      if (!duplex) m_nLinesToDeliver = 0;
      break;
    }
    if (!fillOnEntry && !FetchLine(*this, line, budget)) {
      ok = false;
      break;
    }
    if (fFillBackGround) std::memset(line, fill[side], fillBytes);
    // A dropped line is fetched again into the same row.
    if (--m_nDropLines < 0) {
      ++count;
      ++g_iApReadLines;
    }
  }
  // A one-sided page's lines alternate between the buffers: an odd last line
  // lies in the front buffer alone. Its row counts; the back's row holds the
  // background, so that no line of the page goes uncounted.
  unsigned int rows = count / sides;
  if (ok && duplex && CRegistry::m_nSide != kSideBoth && count % 2 == 1 && count == n) {
    const unsigned int row = bottomUp ? perSide - 1 - count / 2 : count / 2;
    std::memset(back + size_t(row) * bpl, fill[1], bpl);
    ++rows;
  }
  // Bottom-up lines of a call that ended early move up to where the count says.
  if (bottomUp && rows < perSide && rows > 0)
    for (unsigned int s = 0; s < sides; ++s)
      std::memmove(buffers[s], buffers[s] + size_t(perSide - rows) * bpl, size_t(rows) * bpl);
  *lines = rows;
  m_nLinesToDeliver -= std::min(count, m_nLinesToDeliver);
  // A read a stop ended did not fail: the page read so far stays a read page.
  if (!ok && !m_bStopRequested) m_bReading = false;
  return ok;
}

bool CScanApi::GetUserLine(unsigned char* out) {
  const tagIMG& R = m_imgReq;
  const tagIMG& H = m_imgHw;
  unsigned char* work = m_pLineBuf;
  const bool lineArt = R.bits == 1 && H.bits == 8;
  const bool sameX = R.xdpi == H.xdpi;
  // src: a hardware line (in the work buffer or a raw slot).
  auto finish = [&](unsigned char* src) { FinishLine(src, out, work, m_Crop.pixels, m_Crop.bytes, m_Crop.offset); };

  if (!m_bResizeY) {
    if (lineArt) {
      unsigned char* dst = sameX ? work : m_pRawLine[0];
      if (!GetLine(dst)) return false;
      finish(dst);
      return true;
    }
    if (sameX && R.bytesPerLine == m_imgUser.bytesPerLine && H.bytesPerLine == R.bytesPerLine && !m_Crop.active)
      return GetLine(out);
    if (!GetLine(work)) return false;
    finish(work);
    return true;
  }

  // Vertical resampling: raw lines of the side into the work line until a line is made.
  const bool both = CRegistry::m_nSide == kSideBoth;
  const bool wide = CInterpolate::IsWide(H.bits);
  for (;;) {
    const int side = m_nResizeSide != 0 ? 1 : 0;
    unsigned char* raw = m_pRawLine[side];
    if ((m_nResizeState[side] & 1) != 0 && !GetLine(raw)) return false;
    int state;
    if (wide)
      state = m_Resize.InterpolateY<unsigned short>(reinterpret_cast<unsigned short*>(raw),
                                                    reinterpret_cast<unsigned short*>(work), 0, 0, 0, false);
    else
      state = m_Resize.InterpolateY<unsigned char>(raw, work, 0, 0, 0, false);
    if (state < 0) return false;
    m_nResizeState[side] = state;
    if ((state & 2) != 0) break;
    if (both) m_nResizeSide = m_nResizeSide != 0 ? 0 : 1;
  }
  if (lineArt && !sameX) {
    std::memcpy(m_pRawLine[m_nResizeSide != 0 ? 1 : 0], work, size_t(H.bytesPerLine));
    finish(m_pRawLine[m_nResizeSide != 0 ? 1 : 0]);
  } else {
    finish(work);
  }
  if (both) m_nResizeSide = m_nResizeSide != 0 ? 0 : 1;
  return true;
}

// The line of a one-line capture across the source's whole width: pixels and
// bytes; false when they do not fit an int.
static bool OneLineSize(const tagSCANAPI_READ_ONE_IMAGE_LINE& record, int& pixels, int& bytes) {
  static SourceCapabilityRecord* const records[kScanApiSources] = {&ReflectionCap, &PositiveCap, &NegativeCap,
                                                                     &AdfCap, &SheetfedCap};
  const double width = records[record.Source]->Mode.MaxWidth;
  const double p = std::floor(width * record.Resolution + 0.5);
  const double b = (record.PixelType == SCANAPI_MODE_COLOR ? 3 : 1) * p + 3;
  if (!(p >= 0 && b <= double(INT_MAX))) return false;
  pixels = static_cast<int>(p);
  bytes = record.PixelType == SCANAPI_MODE_COLOR ? pixels * 3 : pixels;
  if ((record.Flags & 4) != 0) bytes = (bytes + 3) / 4 * 4;
  return true;
}

bool CScanApi::ReadOneImageLine(tagSCANAPI_READ_ONE_IMAGE_LINE* record) {
  const int source = record->Source;
  const bool colour = record->PixelType == SCANAPI_MODE_COLOR;
  const int sideBits = record->Flags & 3;
  if (!record->pLine) {
    int pixels = 0, bytes = 0;
    if (!OneLineSize(*record, pixels, bytes)) return false;
    record->PixelsPerLine = pixels;
    record->BytesPerLine = bytes;
    for (int c = 0; c < 3; ++c) {
      m_nCaptureGain[c] = record->Gain[c];
      m_nCaptureOffset[c] = record->Offset[c];
    }
    return true;
  }
  static const int codes[kScanApiSources] = {0, 1, 2, 4, 8};
  m_nSource = codes[source];
  tagIMG img{};
  img.bits = colour ? 24 : 8;
  img.xdpi = img.ydpi = static_cast<int32_t>(record->Resolution);
  img.bytesPerLine = record->BytesPerLine;
  img.pixelsPerLine = record->PixelsPerLine;
  img.lines = 1;
  img.alignment = 1;
  img.brightness = 128;
  CRegistry::m_nSide = sideBits == 2 ? kSideBack : kSideFront;
  if (sideBits != 2) {
    m_bFastGray = false;
    if (colour && sideBits == 3 && ColorToDuplexGray()[0] == 1) {
      CRegistry::m_nSide = kSideBoth;
      img.bits = 8;
      m_bFastGray = true;
    }
  }
  m_imgReq = m_imgUser = img;
  // The caller's gains and offsets are the capture's alone: the front end
  // gets back what it had, for the scans after it (a model whose settings
  // skip the front end's calibration takes them as they stand).
  unsigned short afe[MAXAFEREGS];
  std::memcpy(afe, m_afe, sizeof afe);
  if (!StartStaticScan()) return false;
  for (int c = 0; c < 3; ++c) {
    Offset(m_nCaptureOffset[c], c, true);
    Gain(m_nCaptureGain[c], c, true);
  }
  const bool ok = ReadStaticLine(record->pLine, record->BytesPerLine, 1);
  // The capture ends also when its line did not come.
  StopStaticScan();
  for (int a = 0; a < MAXAFEREGS; ++a)
    if (m_afe[a] != afe[a]) WriteAfe(static_cast<unsigned char>(a), afe[a]);
  std::memcpy(m_afe, afe, sizeof afe);
  return ok;
}

int CScanApi::ReadResult(bool ok, bool duplex) {
  if (m_bStopRequested) return SCANAPI_CANCELLED;
  if (!ok) {
    const int status = m_nScanStatus.load();
    return status == kStatusPaperJam || status == kStatusCoverOpen ? status : SCANAPI_ERR_FAILED;
  }
  if ((start_scan.Flags[2] & kPageEndStops) != 0 && m_nScanStatus.load() == kStatusPageEnded) {
    if (duplex) m_nScanStatus = kStatusNormal;
    return SCANAPI_PAGE_ENDED;
  }
  return SCANAPI_OK;
}

// A read begun while a stop runs on another thread answers as one the stop
// ended.
int apiRead(unsigned char* buffer, unsigned int bytes, unsigned int* lines) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  const CScanApi::ScanCall call(*api, CScanApi::ScanState::kReading);
  if (!call) return SCANAPI_CANCELLED;
  if (!api->m_bScanStarted) return SCANAPI_ERR_NOT_REGISTERED;
  if (!buffer || !lines) return SCANAPI_ERR_BAD_ARGUMENT;
  return api->ReadResult(api->Read(buffer, bytes, lines), false);
}

int apiReadDuplex(unsigned char* front, unsigned char* back, unsigned int bytes, unsigned int* lines) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  const CScanApi::ScanCall call(*api, CScanApi::ScanState::kReading);
  if (!call) return SCANAPI_CANCELLED;
  if (!api->m_bScanStarted) return SCANAPI_ERR_NOT_REGISTERED;
  if (!front || !back || !lines) return SCANAPI_ERR_BAD_ARGUMENT;
  return api->ReadResult(api->ReadDuplex(front, back, bytes, lines), true);
}

int apiReadOneImageLine(tagSCANAPI_READ_ONE_IMAGE_LINE* line) {
  if (!api) return SCANAPI_ERR_NOT_REGISTERED;
  if (!line) return SCANAPI_ERR_BAD_ARGUMENT;
  if (line->Source < SCANAPI_SOURCE_FLATBED || line->Source > SCANAPI_SOURCE_SHEETFED) return SCANAPI_ERR_BAD_ARGUMENT;
  int pixels = 0, bytes = 0;
  if (!line->pLine && !OneLineSize(*line, pixels, bytes)) return SCANAPI_ERR_BAD_ARGUMENT;
  // Not while a scan holds the scanner.
  if (api->m_bStopPending || api->Scanning()) return SCANAPI_ERR_BUSY;
  if (line->pLine && api->AwaitCarriage() != SCANAPI_OK) return SCANAPI_ERR_FAILED;
  return api->ReadOneImageLine(line) ? SCANAPI_OK : SCANAPI_ERR_FAILED;
}
