// The acquisition: MOVE with SCAN set starts a scan. The device decodes the
// window, resolution, depth, colour arrangement, line count and line timing
// from the registers as they stand, runs the motor (or not: static lines),
// and makes one production step (a delivered line, a pair, or the three
// sensor lines of a CIS colour line) per step time on the shared clock into
// a bounded image buffer. A full buffer stops the motor and the lines until
// the host has read enough. Lines are made when they are due, at the first
// look at the device after that moment, so nothing runs in the background.
//
// The signal chain of one sample: lamp brightness x reflectance x the
// photosite's response + its dark level -> the front end's offset and gain
// and the converter (with noise) -> whole-line shading (SHDAREA 0) ->
// averaging across the output pixel (AVEENB) -> window shading (SHDAREA 1)
// -> gamma (GMMENB) -> 16 bits, 8 bits (the high byte) or line art.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ChipFields.h"
#include "Clock.h"
#include "Device.h"
#include "Image.h"

namespace vscan {

namespace {
constexpr uint32_t kShadingBase846 = 0x10000000;
constexpr uint8_t kShadingBlock846 = 0xD0;  // the first 8 KB block of each channel's area (0xD3: a pair's second line)
// GL646 and GL841: shading areas 0 to 2 by DPIHW, in 32-byte units.
constexpr uint16_t kShade646[4][3] = {{0x0000, 0x02A0, 0x0540}, {0x0000, 0x0550, 0x0AA0}, {0x0000, 0x0A80, 0x1500}, {0, 0, 0}};
// Image buffer start by DPIHW (32-byte units): GL646, GL841.
constexpr uint16_t kImage646[4] = {0x0C00, 0x1400, 0x2300, 0};
constexpr uint16_t kImage841[4] = {0x0900, 0x1100, 0x2100, 0};

int PixelClocks(const Device& d) {
  if (d.config.chip == Chip::GL646) {
    const uint32_t base = d.Written("BASESEL");
    return d.Written("FASTMOD") ? int(3 * base + 9) : int(24 / (base + 1));
  }
  switch (d.Written("SCANMOD")) {
    case 0:
    case 1:
      return 12;
    case 4:
      return 6;
    case 5:
      return 15;
    case 6:
      return 18;
    case 7:
      return 16;
    default:
      return 0;
  }
}

uint16_t Word(const SparseMemory& m, uint32_t a) { return uint16_t(m.Get(a) | m.Get(a + 1) << 8); }

// Held to the converter's range, in a form the compiler makes branch-free.
inline float Clamp16(float v) { return std::min(std::max(v, 0.0f), 65535.0f); }

// The means of n runs of W values one after the other.
template <int W>
void Average(const float* v, int n, float* out) {
  for (int k = 0; k < n; ++k) {
    float sum = 0;
    for (int t = 0; t < W; ++t) sum += v[W * k + t];
    out[k] = sum * (1.0f / W);
  }
}
}  // namespace

void Acquisition::PowerOn() {
  running_ = false;
  paused_ = false;
  pad_ = false;
  buffer_.clear();
  head_ = 0;
  lineEnds_.clear();
  scanCount_ = 0;
  encoder_.reset();
  geometry_ = ScanGeometry();
  started_.clear();
}

uint64_t Acquisition::Capacity() const {
  if (bufferBytes) return bufferBytes;
  const Device& d = device_;
  const uint32_t dpihw = d.Written("DPIHW") & 3;
  switch (d.config.chip) {
    case Chip::GL646:
      return 0x80000 - 32u * kImage646[dpihw];
    case Chip::GL841:
      return 0x80000 - 32u * kImage841[dpihw];
    default:
      break;
  }
  uint64_t memory;
  switch (d.Written("DRAMSEL")) {
    case 2:
      memory = 0x800000;
      break;
    case 3:
      memory = 0x1000000;
      break;
    case 4:
      memory = 0x2000000;
      break;
    case 5:
      memory = 0x4000000;
      break;
    default:
      memory = 0x200000;
  }
  return memory - (uint64_t(0x10800) << dpihw);
}

void Acquisition::Decode(uint64_t now) {
  Device& d = device_;
  const ModelConfig& c = d.config;
  ScanGeometry g;
  g.started = true;
  g.strPixel = int(d.Written("STRPIXEL"));
  g.endPixel = int(d.Written("ENDPIXEL"));
  g.dpiSet = int(d.Written("DPISET"));
  g.asicDpi = 600 << (d.Written("DPIHW") & 3);
  g.pixels = g.dpiSet > 0 ? std::max(0, int(int64_t(g.endPixel - g.strPixel) * g.dpiSet / g.asicDpi)) : 0;
  g.xDpi = double(c.sensorDpi) / c.sensorSpeed * g.dpiSet / g.asicDpi;
  g.depth = d.Written("LINEART") ? 1 : d.Written("BITSET") ? 16 : 8;
  const uint32_t filter = d.Written("FILTER");
  g.colour = filter == 0;
  g.grayChannel = filter ? int(filter) - 1 : 1;
  bool lineRate = false;
  if (c.chip == Chip::GL841) lineRate = d.Written("CISSET") || d.Written("SCANMOD") == 4;
  if (c.chip == Chip::GL646) lineRate = d.Written("CISSET") || d.Written("FASTMOD");
  g.arrangement = !g.colour ? ScanArrangement::Gray : lineRate ? ScanArrangement::LineRate : ScanArrangement::PixelRate;
  g.lineCount = d.Written("LINCNT");
  const BoardView board = d.board.View();
  g.feeder = c.hasFeeder &&
             (!c.hasFlatbed || d.Written("ADFSEL") || (board.feederMotorSelected && !board.flatbedMotorSelected));
  g.twoSided = g.feeder && c.twoSidedFeeder;
  backAlone_ = false;
  if (g.twoSided && c.sideSwitch.reg) {
    const uint8_t m = c.sideSwitch.mask, bits = uint8_t(d.controller.Raw(c.sideSwitch.reg) & m);
    backAlone_ = bits == (c.sideSwitch.value & m);
    if (backAlone_ || bits == ((c.sideSwitch.value ^ m) & m)) g.twoSided = false;
  }
  g.shading = d.Written("DVDSET") != 0;
  g.gamma = d.Written("GMMENB") != 0 && g.depth != 16;
  g.averaging = d.Written("AVEENB") != 0;
  g.compressed = d.Written("COMPENB") != 0 && g.depth != 16 && d.Gen() != Generation::Second;
  testPattern_ = d.Written("OPTEST") != 0;
  sensorLinesPerStep_ = g.colour && c.sensor == SensorKind::CIS && !lineRate ? 3 : 1;
  linesPerStep_ = g.twoSided ? 2 : 1;
  // Two-sided pairs: a cycle of CCDLMT + 1 sensor lines makes a pair, the
  // sensors taking turns line by line (the back first), in colour under the
  // lamp colours red, green, blue in turn. The two-sided cycles (CCDLMT odd)
  // read the sensors at half their resolution, a period reading twice the
  // photosites, on the flatbed as well.
  const uint32_t ccdlmt = c.twoSidedFeeder ? d.Written("CCDLMT") : 0;
  periodSpeed_ = (ccdlmt & 1) ? 2 * c.sensorSpeed : c.sensorSpeed;
  g.xDpi = double(c.sensorDpi) / periodSpeed_ * g.dpiSet / g.asicDpi;
  if (g.twoSided) sensorLinesPerStep_ = int(ccdlmt) + 1;
  // Colour to gray: a cycle of three sensor lines (CCDLMT 2) makes one
  // colour line, the front's line its first sample, the back's its second,
  // under one colour of the LEDs, which the controller does not cycle then:
  // blue on GPO28, green with XPASEL set, else red.
  g.colourToGray = g.twoSided && g.arrangement == ScanArrangement::PixelRate && c.sensor == SensorKind::CIS &&
                   ccdlmt == 2;
  if (g.colourToGray) {
    linesPerStep_ = 1;
    lightColour_ = d.Written("GPO28") ? 2 : d.Written("XPASEL") ? 1 : 0;
  }
  if (g.arrangement == ScanArrangement::PixelRate)
    g.lineBytes = g.depth == 1 ? uint32_t(g.pixels * 3 + 7) / 8 : uint32_t(g.pixels) * 3 * uint32_t(g.depth / 8);
  else
    g.lineBytes = uint32_t(g.pixels * g.depth + 7) / 8;
  // Line timing: a line period of LPERIOD times 2^TGTIME pixel clocks, never
  // shorter than the ENDPIXEL pixels it shifts out (counted in pixel clocks,
  // whatever TGTIME); the controller takes one line of every
  // (LINESEL << MULDMYLN) + 1 periods. Each channel integrates for its
  // exposure (counted as LPERIOD is), at most for the line period (all three
  // 0: the whole period), and gets light in proportion to that time against
  // the model's white exposure. TGMODE not 0: an exposure field holds the
  // line period less that channel's exposure.
  const uint32_t lperiod = d.Written("LPERIOD");
  uint32_t exposures[3] = {d.Written("EXPR"), d.Written("EXPG"), d.Written("EXPB")};
  const bool fromPeriod = d.Written("TGMODE") != 0;
  if (fromPeriod)
    for (uint32_t& e : exposures) e = lperiod > e ? lperiod - e : 0;
  const bool whole = !fromPeriod && std::max({exposures[0], exposures[1], exposures[2]}) == 0;
  const int clocks = PixelClocks(d);
  const uint32_t tgtime = d.Written("TGTIME");
  const uint64_t period = std::max<uint64_t>(uint64_t(lperiod) << tgtime, uint64_t(std::max(g.endPixel, 1)));
  const double clockMicros = double(clocks) / d.board.SystemClockMHz();
  const double periodMicros = double(period) * clockMicros;
  for (int ch = 0; ch < 3; ++ch) {
    const uint64_t integrates = whole ? period : std::min<uint64_t>(uint64_t(exposures[ch]) << tgtime, period);
    exposure_[ch] = float(double(integrates) * clockMicros / std::max(c.whiteExposureMicros, 1));
  }
  const uint32_t every = (d.Written("LINESEL") << d.Written("MULDMYLN")) + 1;
  sensorLineMicros_ = std::max(periodMicros * every, 1.0);
  stepMicros_ = sensorLineMicros_ * sensorLinesPerStep_;
  g.linePeriodMicros = sensorLineMicros_;
  steps_ = clocks ? g.lineCount / uint32_t(sensorLinesPerStep_) : 0;

  // The drive.
  const uint64_t feedl = d.Written("FEEDL");
  motorRuns_ = d.mechanics.StartScanRun(feedl, d.Written("AGOHOME") != 0, &drive_);
  const double microPerInch = double(d.mechanics.MicrostepsPerInch());
  feederTravel0_ = d.mechanics.FeederTravel();
  feederUnitsPerMicro_ = c.feederFullStepsPerInch ? glass::kUnit / (double(c.feederFullStepsPerInch) * 128) : 0;
  y0_ = double(d.mechanics.Position()) * glass::kUnit / microPerInch;
  unitsPerSensorLine_ = 0;
  start_ = now;
  noSheetEnd_ = 0;
  uint64_t leadCruise = feedl;  // steps at scan speed before the first line
  if (motorRuns_) {
    // Flatbed: lines start once the acceleration, FEEDL and SCANFED steps
    // are done. Feeder: see FeederLead.
    const uint64_t accel = d.mechanics.ScanAccelSteps();
    if (g.feeder && drive_.feeder)
      leadCruise = FeederLead(accel, feedl, &g);
    else
      leadCruise += d.Written("SCANFED");
    start_ = now + uint64_t(std::llround(drive_.leadMicros + double(leadCruise) * drive_.stepMicros));
    const double microPerLine = sensorLineMicros_ / drive_.stepMicros * double(drive_.microPerStep);
    const double lead = double(drive_.direction) * double(accel + leadCruise) * double(drive_.microPerStep);
    if (g.feeder && drive_.feeder) {
      unitsPerSensorLine_ = microPerLine * feederUnitsPerMicro_;
      feederTravel0_ = drive_.feederFrom + int64_t(lead);
    } else if (!g.feeder && drive_.carriage) {
      unitsPerSensorLine_ = double(drive_.direction) * microPerLine * glass::kUnit / microPerInch;
      y0_ = (double(drive_.from) + lead) * glass::kUnit / microPerInch;
    }
  }
  // A feeder page ends PSTFED sensor lines after its trailing edge has left
  // the feeder sensor.
  paperEndLines_ = UINT64_MAX;
  if (g.noSheet) {
    steps_ = 0;
    paperEndLines_ = 0;
  } else if (g.feeder && unitsPerSensorLine_ > 0) {
    const int64_t clears = d.feeder.SensorClearsAt(feederTravel0_);
    const double linesToClear =
        std::ceil(double(clears - feederTravel0_) * feederUnitsPerMicro_ / unitsPerSensorLine_);
    paperEndLines_ = uint64_t(std::max(0.0, linesToClear));
    const uint64_t pageLines = paperEndLines_ + d.Written("PSTFED");
    steps_ = std::min<uint64_t>(steps_, pageLines / uint64_t(sensorLinesPerStep_));
  }
  if (motorRuns_) {
    const double cruise = double(steps_ * uint64_t(sensorLinesPerStep_)) * sensorLineMicros_ / drive_.stepMicros;
    d.mechanics.SetScanCruise(leadCruise + uint64_t(std::ceil(cruise)));
  }
  g.motor = motorRuns_;
  g.yDpi = unitsPerSensorLine_ != 0 ? glass::kUnit / std::fabs(unitsPerSensorLine_) : 0;
  g.y0 = y0_;
  g.lines = uint32_t(steps_ * uint64_t(linesPerStep_));
  geometry_ = g;
  // The line's start: the transfer gate takes TGW + 2 TGSHLD periods, the
  // controller's dummy pixels DUMMY periods; it delivers nothing (0) for the
  // dummy pixels, and a gate longer than them makes the sensor's line late
  // by the difference. STAGGER: the controller reads odd pixels a line late.
  const int gate = int(d.Written("TGW") + 2 * d.Written("TGSHLD"));
  blankBelow_ = int(d.Written("DUMMY"));
  gateShift_ = std::max(0, gate - blankBelow_);
  staggerBit_ = d.Has("STAGGER") && d.Written("STAGGER") != 0;
  PlanLine();

  // Shading entries and gamma tables as they stand now.
  gamma_ = GammaOf(d);
  shadeUnity_ = d.Written("GAIN4") ? 0x4000 : 0x2000;
  shadeWhole_ = d.Written("SHDAREA") == 0;
  const int first = c.opticalBlackPeriods + c.dummyPeriods;
  const size_t entries = shadeWhole_ ? size_t(first) + size_t(c.sensorPixels / c.sensorSpeed) + 64 : size_t(g.pixels);
  const uint32_t dpihw = d.Written("DPIHW") & 3;
  for (int side = 0; side < 2; ++side)
    for (int ch = 0; ch < 3; ++ch) {
      std::vector<uint16_t>& dark = shadeDark_[side][ch];
      std::vector<uint16_t>& gain = shadeGain_[side][ch];
      dark.assign(entries, 0);
      gain.assign(entries, uint16_t(shadeUnity_));
      if (!g.shading || (side == 1 && ((!g.twoSided && !backAlone_) || g.colourToGray))) continue;
      uint32_t base = 0, pageBytes = 0, perPage = 0, stride = 12, offset = uint32_t(ch) * 4;
      switch (c.chip) {
        case Chip::GL846: {
          // A gray pair: the back's line in the gray channel's area, the
          // front's in the first area of another channel (0xD0 for green,
          // else 0xD1), as the driver's area registers give them.
          const int area = g.twoSided && !g.colour ? (side == 0 ? ch : ch == 1 ? 0 : 1) : 3 * side + ch;
          base = kShadingBase846 + 0x2000u * d.controller.Raw(uint8_t(kShadingBlock846 + area));
          pageBytes = 512;
          perPage = 42;
          break;
        }
        case Chip::GL843:
        case Chip::GL843Ex:
          pageBytes = 512;
          perPage = 42;
          break;
        case Chip::GL841:
          base = 32u * kShade646[dpihw][lineRate ? ch : 0];
          pageBytes = 1024;
          perPage = 85;
          break;
        case Chip::GL646:
          base = 32u * kShade646[dpihw][lineRate ? ch : 0];
          break;
      }
      if (lineRate) {
        stride = 4;
        offset = 0;
        perPage = 0;
      }
      for (size_t k = 0; k < entries; ++k) {
        const uint32_t a = perPage ? base + uint32_t(k / perPage) * pageBytes + uint32_t(k % perPage) * stride + offset
                                   : base + uint32_t(k) * stride + offset;
        dark[k] = Word(d.memory.dram, a);
        gain[k] = Word(d.memory.dram, a + 2);
      }
    }
}

// The feeder's start: the rollers run through the acceleration and up to
// FEEDL steps at scan speed until paper lies at the feeder sensor (ADFSNR 0;
// at once when it lies there already), then PREFED steps more before the
// first line, in the same motor steps. No paper within those steps: no
// line; the scan ends when the search does, and the motor decelerates.
// Answers the steps at scan speed before the first line.
uint64_t Acquisition::FeederLead(uint64_t accel, uint64_t feedl, ScanGeometry* g) {
  Device& d = device_;
  const int64_t micro = std::max<int64_t>(drive_.microPerStep, 1);
  const bool moves = !d.sensors.jammed && !d.sensors.coverOpen;
  int64_t at = d.feeder.PaperAtSensorFrom(drive_.feederFrom);
  if (at != drive_.feederFrom && (!moves || drive_.direction < 0)) at = -1;
  const uint64_t search = accel + feedl;
  const uint64_t found = at < 0 ? UINT64_MAX : uint64_t((at - drive_.feederFrom + micro - 1) / micro);
  if (found > search) {
    g->noSheet = true;
    g->leadSteps = search;
    noSheetEnd_ = start_ + uint64_t(std::llround(drive_.leadMicros + double(feedl) * drive_.stepMicros));
    return feedl;
  }
  const uint64_t first = std::max<uint64_t>(found + d.Written("PREFED"), accel);
  g->leadSteps = first;
  return first - accel;
}

void Acquisition::Start() {
  const uint64_t now = platform::NowMicros();
  Update(now);
  if (running_ || head_ < buffer_.size()) Stop(now);
  Decode(now);
  if (started_.size() == kStartedKept) started_.erase(started_.begin());
  started_.push_back(geometry_);
  made_ = 0;
  pausedTotal_ = 0;
  paused_ = false;
  pad_ = false;
  motionLines_ = -1;
  running_ = true;
  ended_ = false;
  encoder_.reset();
  if (geometry_.compressed) encoder_ = std::make_unique<StreamEncoder>(geometry_.colour);
  bwLast_ = 1;
  noiseBase_ = ++scans_ << 32;
  for (auto* figures : {&base_, &slope_, &darkFactor_, &gainFactor_})
    for (auto& sides : *figures)
      for (auto& v : sides) v.clear();
  gammaLevels_.clear();
  if (geometry_.gamma) gammaLevels_.assign(size_t(3) << 16, kNoLevel);
  if (OfTheDocument()) device_.panel.ScanStarted(now);
  if (steps_ == 0 && now >= noSheetEnd_) Finish(now);
}

uint64_t Acquisition::Due(uint64_t step) const {
  return start_ + pausedTotal_ + uint64_t(std::llround(double(step + 1) * stepMicros_));
}

void Acquisition::Update(uint64_t now) {
  if (updating_) return;
  updating_ = true;
  while (running_ && !paused_ && made_ < steps_) {
    const uint64_t due = Due(made_);
    if (due > now) break;
    const uint64_t bytes = uint64_t(geometry_.lineBytes) * uint64_t(linesPerStep_);
    const uint64_t capacity = std::max(Capacity(), bytes);
    if ((buffer_.size() - head_) + bytes > capacity) {
      paused_ = true;
      pauseStart_ = due;
      if (motorRuns_) device_.mechanics.PauseScan(due);
      break;
    }
    bool gone = false;
    for (size_t i = 0; i < faults_.size();) {
      const uint64_t line = faults_[i].line;
      if (line < (made_ + 1) * uint64_t(linesPerStep_)) {
        const Fault f = faults_[i];
        faults_.erase(faults_.begin() + long(i));
        ApplyFault(f);
        gone = gone || f.fault == ScanFault::Unplug;
      } else {
        ++i;
      }
    }
    if (gone) break;
    Produce(made_, due);
    if (lineDelayMicros) platform::SpendRealMicros(lineDelayMicros);
    ++made_;
    if (made_ * uint64_t(sensorLinesPerStep_) <= paperEndLines_) scanCount_ += uint64_t(sensorLinesPerStep_);
    if (made_ == steps_) Finish(due);
  }
  if (running_ && steps_ == 0 && now >= noSheetEnd_) Finish(noSheetEnd_);
  if (!ended_) device_.panel.ScanRunning(now);
  updating_ = false;
}

void Acquisition::Finish(uint64_t) {
  running_ = false;
  if (encoder_) {
    std::vector<uint8_t> tail;
    encoder_->Flush(&tail);
    buffer_.insert(buffer_.end(), tail.begin(), tail.end());
    if (!lineEnds_.empty()) lineEnds_.back() = bytesMade_ + tail.size();
    bytesMade_ += tail.size();
    pad_ = true;
  }
}

// A scan of the document: a feeder page, or a flatbed run whose first line
// lies past the origin marks (no calibration pass).
bool Acquisition::OfTheDocument() const {
  return geometry_.feeder || (geometry_.motor && geometry_.y0 >= glass::kMarkY1);
}

void Acquisition::Stop(uint64_t at) {
  Update(at);
  if (running_ && motorRuns_) device_.mechanics.StopScan(at);
  if (!ended_) {
    ended_ = true;
    if (OfTheDocument()) device_.panel.ScanEnded();
  }
  running_ = false;
  paused_ = false;
  pad_ = false;
  linesDropped_ += lineEnds_.size();
  lineEnds_.clear();
  bytesRead_ = bytesMade_;
  buffer_.clear();
  head_ = 0;
}

// The controller's reset: the motor stops where it is (no return home), the
// scan ends as SCAN cleared, the line counter and the image buffer are
// cleared; the other registers keep their values.
void Acquisition::Reset(uint64_t at) {
  Device& d = device_;
  Update(at);
  d.mechanics.Halt(at);
  motorRuns_ = false;
  Stop(at);
  scanCount_ = 0;
  if (const FieldPlace* f = d.Place("SCAN"); f && f->count == 1)
    d.controller.ClearBits(f->reg, f->mask);
}

void Acquisition::ApplyFault(const Fault& f) {
  Device& d = device_;
  switch (f.fault) {
    case ScanFault::Unplug:
      d.usb.plugged = false;
      d.usb.open = false;
      d.usb.claimed = false;
      d.usb.configuration = 0;
      d.PowerOn();
      break;
    case ScanFault::Stall:
      d.bulkStall = 0x82;
      for (auto& e : d.config.endpoints)
        if (e.type == usbp::EndpointType::Bulk && e.IsIn()) d.bulkStall = e.address;
      break;
    case ScanFault::Jam:
    case ScanFault::CoverOpen:
      motionLines_ = int64_t(made_) * sensorLinesPerStep_;
      d.mechanics.Settle();
      if (f.fault == ScanFault::Jam) {
        d.sensors.jammed = true;
        d.sensors.jamLatch = true;
      } else {
        d.sensors.coverOpen = true;
      }
      d.mechanics.PaperConditionChanged();
      break;
  }
}

// One production step: its sensor lines through the chain, packed into the
// delivered line (or pair) and put into the buffer.
void Acquisition::Produce(uint64_t step, uint64_t at) {
  const ScanGeometry& g = geometry_;
  const int n = g.pixels;
  for (int part = 0; part < linesPerStep_; ++part) {
    // Pairs: the first line of a pair carries the back's samples 0 and 2 and
    // the front's sample 1, the second line the others.
    const bool firstOfPair = g.twoSided && part == 0;
    int channels[3] = {0, 1, 2};
    int count = 1;
    if (g.arrangement == ScanArrangement::PixelRate) {
      count = 3;
    } else if (g.arrangement == ScanArrangement::LineRate) {
      channels[0] = int(step % 3);
    } else {
      channels[0] = g.grayChannel;
    }
    for (int i = 0; i < count; ++i) {
      const int ch = channels[i];
      uint64_t j = step * uint64_t(sensorLinesPerStep_) + (sensorLinesPerStep_ == 3 ? uint64_t(ch) : 0);
      bool back = backAlone_;
      if (g.colourToGray) {
        // The cycle's lines: the front's, the back's, and one with no sensor.
        work_[i].resize(size_t(n));
        SensorLine(step * 3 + uint64_t(ch), ch, ch == 1, at, work_[i].data());
        continue;
      }
      if (g.twoSided) {
        back = g.colour ? (ch == 1 ? !firstOfPair : firstOfPair) : firstOfPair;
        // The sensor line of the cycle this sample is taken in.
        const int turn = g.arrangement == ScanArrangement::PixelRate ? 3 * part + ch : part;
        j = step * uint64_t(sensorLinesPerStep_) + uint64_t(turn % sensorLinesPerStep_);
      }
      work_[i].resize(size_t(n));
      SensorLine(j, ch, back, at, work_[i].data());
    }
    // Pack.
    lineBytes_.assign(g.lineBytes, 0);
    uint8_t* out = lineBytes_.data();
    const uint32_t bwHi = device_.Written("BWHI"), bwLow = device_.Written("BWLOW");
    size_t bit = 0;
    // The samples rounded to 16 bits, a loop each the compiler vectorises.
    for (int i = 0; i < count; ++i) {
      float* w = work_[i].data();
      samples_[i].resize(size_t(n));
      uint16_t* s = samples_[i].data();
      for (int k = 0; k < n; ++k) w[k] = Clamp16(w[k]) + 0.5f;
      for (int k = 0; k < n; ++k) s[k] = uint16_t(int32_t(w[k]));
    }
    if (g.depth == 16) {
      for (int k = 0; k < n; ++k)
        for (int i = 0; i < count; ++i) {
          const uint16_t s = samples_[i][size_t(k)];
          *out++ = uint8_t(s);
          *out++ = uint8_t(s >> 8);
        }
    } else if (g.depth == 8 && !g.gamma) {
      for (int k = 0; k < n; ++k)
        for (int i = 0; i < count; ++i) *out++ = uint8_t(samples_[i][size_t(k)] >> 8);
    } else {
      for (int k = 0; k < n; ++k) {
        for (int i = 0; i < count; ++i) {
          const uint16_t s = samples_[i][size_t(k)];
          const int ch = channels[i];
          const uint8_t level = g.gamma ? GammaLevel(ch, s) : uint8_t(s >> 8);
          if (g.depth == 8) {
            *out++ = level;
            continue;
          }
          // Line art: white at or above BWHI, black below BWLOW, between them
          // as the pixel before; MSB first, 1 white.
          if (level >= bwHi)
            bwLast_ = 1;
          else if (level < bwLow)
            bwLast_ = 0;
          if (bwLast_) lineBytes_[bit / 8] = uint8_t(lineBytes_[bit / 8] | (0x80 >> (bit % 8)));
          ++bit;
        }
      }
    }
    if (g.depth == 1)
      for (size_t b = bit; b < size_t(g.lineBytes) * 8; ++b)
        lineBytes_[b / 8] = uint8_t(lineBytes_[b / 8] | (0x80 >> (b % 8)));
    if (encoder_) {
      coded_.clear();
      encoder_->Encode(lineBytes_.data(), lineBytes_.size(), &coded_);
      buffer_.insert(buffer_.end(), coded_.begin(), coded_.end());
      bytesMade_ += coded_.size();
    } else {
      buffer_.insert(buffer_.end(), lineBytes_.begin(), lineBytes_.end());
      bytesMade_ += lineBytes_.size();
    }
    lineEnds_.push_back(bytesMade_);
    ++linesMade_;
  }
}

// The photosites a sensor line reads (from the window's first period, two
// past its last) and the ones each output pixel averages.
void Acquisition::PlanLine() {
  const ModelConfig& c = device_.config;
  const ScanGeometry& g = geometry_;
  const int n = g.pixels, speed = periodSpeed_;
  const int first = c.opticalBlackPeriods + c.dummyPeriods;
  plan_ = LinePlan();
  if (n <= 0 || g.dpiSet <= 0) return;
  const double span = double(g.asicDpi) / g.dpiSet * speed;  // photosites per output pixel
  const double ph0 = double(g.strPixel - gateShift_ - first) * speed;
  plan_.pLo = int(std::floor(ph0));
  plan_.count = int(std::floor(ph0 + n * span)) + 2 - plan_.pLo;
  const int count = plan_.count;
  plan_.from.resize(size_t(n));
  plan_.to.resize(size_t(n));
  for (int k = 0; k < n; ++k) {
    const double a = ph0 + k * span;
    int i0 = int(std::floor(a)) - plan_.pLo;
    int i1 = std::max(i0 + 1, int(std::floor(a + span)) - plan_.pLo);
    if (!g.averaging && span > speed) i1 = std::min(i1, i0 + speed);
    i0 = std::clamp(i0, 0, count - 1);
    plan_.from[size_t(k)] = i0;
    plan_.to[size_t(k)] = std::clamp(i1, i0 + 1, count);
  }
  // Every output pixel averaging as many photosites, one after the other?
  plan_.width = plan_.to[0] - plan_.from[0];
  for (int k = 1; k < n && plan_.width; ++k)
    if (plan_.from[size_t(k)] != plan_.to[size_t(k) - 1] || plan_.to[size_t(k)] - plan_.from[size_t(k)] != plan_.width)
      plan_.width = 0;
  plan_.period.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    const int p = plan_.pLo + i;
    plan_.period[size_t(i)] = (p >= 0 ? first + p / speed : first - ((-p + speed - 1) / speed)) + gateShift_;
  }
}

// The shading entries of a side's area and a channel as factors, for the
// photosites (whole-line shading: by their period) or the output pixels:
// v -> (v - dark) x gain. Places without an entry keep their value.
void Acquisition::PlanShading(int half, int ch) {
  std::vector<float>& dark = darkFactor_[half][ch];
  std::vector<float>& gain = gainFactor_[half][ch];
  const std::vector<uint16_t>& entriesDark = shadeDark_[half][ch];
  const std::vector<uint16_t>& entriesGain = shadeGain_[half][ch];
  const size_t places = shadeWhole_ ? size_t(plan_.count) : size_t(std::max(geometry_.pixels, 0));
  dark.assign(places, 0);
  gain.assign(places, 1);
  for (size_t i = 0; i < places; ++i) {
    const int64_t index = shadeWhole_ ? plan_.period[i] : int64_t(i);
    if (index < 0 || size_t(index) >= entriesDark.size()) continue;
    dark[i] = entriesDark[size_t(index)];
    gain[i] = float(entriesGain[size_t(index)] / shadeUnity_);
  }
}

uint8_t Acquisition::GammaLevel(int ch, uint16_t s) {
  uint16_t& level = gammaLevels_[(size_t(ch) << 16) | s];
  if (level == kNoLevel) level = ApplyGamma(gamma_, ch, s);
  return uint8_t(level);
}

// Sensor line j (within the scan) through the chain up to window shading:
// one value per output pixel, 16-bit scale.
void Acquisition::SensorLine(uint64_t j, int ch, bool back, uint64_t at, float* out) {
  Device& d = device_;
  const ModelConfig& c = d.config;
  const ScanGeometry& g = geometry_;
  const int n = g.pixels;
  const int count = plan_.count, pLo = plan_.pLo;
  if (n <= 0 || count <= 0) return;
  // The front end's input sampled in this channel's slot: its signal, its codes.
  const int in = d.frontEnd.Input(ch);
  // Where the line is taken: the glass row, or the sheet's row.
  const double lineAt = double(motionLines_ >= 0 ? std::min<int64_t>(int64_t(j), motionLines_) : int64_t(j)) + 0.5;
  const double dxUnits = glass::kUnit / c.sensorDpi;
  const double x0 = (pLo + 0.5) * dxUnits;
  const bool ta = d.Written("XPASEL") != 0 && c.hasTransparencyLamp;
  const bool adapterLit = !d.sensors.adapterUnplugged;
  const float* refl = nullptr;  // the row's plane of this colour
  // The photosites' colour: the light's in colour to gray, else the input's.
  const int colour = g.colourToGray ? lightColour_ : in;
  auto filled = [&](float v) {
    row_.assign(size_t(count), v);
    return row_.data();
  };
  if (g.feeder) {
    const double travel = double(feederTravel0_) + lineAt * unitsPerSensorLine_ / std::max(feederUnitsPerMicro_, 1e-12);
    const double pos = (c.frontScanMils + (back ? c.backSensorGapMils : 0)) * glass::kUnit / 1000;
    int sheet = 0;
    double row = 0, length = 0;
    if (d.feeder.SheetUnder(int64_t(travel), pos / std::max(feederUnitsPerMicro_, 1e-12), &sheet, &row, &length)) {
      if (d.feeder.IsBlank(sheet))
        refl = filled(float(glass::kWhite));
      else  // both sensors see their side mirrored across: the front its page, the back the page's mirror image
        refl = d.glass.SheetRow(sheet, back, row * feederUnitsPerMicro_, length * feederUnitsPerMicro_, x0, dxUnits,
                                count, !back) +
               size_t(colour) * size_t(count);
    } else {
      refl = filled(float(glass::kLid));
    }
  } else {
    double y = y0_ + lineAt * unitsPerSensorLine_;
    if (c.sensor == SensorKind::CCD) y -= in * c.lineDistance * dxUnits;
    auto plane = [&](double yy) {
      const float* rgb = ta ? d.glass.AdapterRow(yy, x0, dxUnits, count) : d.glass.FlatbedRow(yy, x0, dxUnits, count);
      return rgb + size_t(in) * size_t(count);
    };
    refl = plane(y);
    if (c.staggerLines || staggerBit_) {
      // Odd photosites lie behind the even ones; with STAGGER the controller
      // takes them a line later still.
      const float* even = refl;
      const float* odd = plane(y - c.staggerLines * dxUnits - (staggerBit_ ? unitsPerSensorLine_ : 0));
      row_.resize(size_t(count));
      for (int i = 0; i < count; ++i) row_[size_t(i)] = ((pLo + i) & 1) ? odd[i] : even[i];
      refl = row_.data();
    }
  }
  // Photosites through the front end, whole-line shading per period. The
  // front end's codes and the photosites' figures are taken once a scan:
  // counts x gain = base + slope x brightness x reflectance.
  const int side = back ? 1 : 0;
  std::vector<float>& base = base_[side][ch];
  std::vector<float>& slope = slope_[side][ch];
  if (base.size() != size_t(count)) {
    const double gain = d.frontEnd.Gain(in), shift = d.frontEnd.OffsetShift(in), scale = d.frontEnd.InputScale();
    base.assign(size_t(count), 0);
    slope.assign(size_t(count), 0);
    for (int i = 0; i < count; ++i) {
      const int p = pLo + i;
      if (p < 0 || p >= c.sensorPixels) {
        base[size_t(i)] = float(gain * (d.sensor.DarkOfPeriod(plan_.period[size_t(i)]) * scale + shift));
        continue;
      }
      const int q = back ? c.sensorPixels - 1 - p : p;
      base[size_t(i)] = float(gain * (d.sensor.Dark(q, colour) * scale + shift));
      slope[size_t(i)] = float(gain * scale * d.sensor.Response(q, colour) * WhiteCounts(c, colour));
    }
  }
  // Colour to gray: LAMPPWR powers the red and green LEDs (XPASEL choosing
  // green, no lamp), GPO28 the blue ones on its own; LEDs are at full
  // brightness at once.
  double lamp = d.lamps.BrightnessAt(ta ? 1 : 0, at);
  if (g.colourToGray) lamp = lightColour_ == 2 || d.Written("LAMPPWR") ? 1.0 : 0.0;
  const float brightness = ta && !adapterLit ? 0 : float(lamp) * exposure_[in];
  // Two-sided pairs take their entries by the line of the pair they travel
  // in (0 the first, 1 the second): the area in register 0xD0 + 3 x line + c.
  const int half = !g.twoSided || g.colourToGray ? 0 : back != (g.colour && ch == 1) ? 0 : 1;
  const float* noise = d.sensor.Noise(noiseBase_ + j * 2 + (back ? 1 : 0), ch, count);
  values_.resize(size_t(count));
  float* v = values_.data();
  const float* b = base.data();
  const float* sl = slope.data();
  // The board's supplies: an unpowered sensor gives no signal (the front end
  // converts its own offset, as its channel with no sensor in colour to
  // gray does), an unclocked front end converts nothing (the controller
  // reads 0).
  const BoardView board = d.board.View();
  if (!board.sensorPowerOn || (g.colourToGray && ch == 2)) {
    const float idle = float(d.frontEnd.Gain(in) * d.frontEnd.OffsetShift(in));
    for (int i = 0; i < count; ++i) v[i] = Clamp16(idle + noise[i]);
  } else {
    // Two loops, each of which the compiler vectorises.
    for (int i = 0; i < count; ++i) v[i] = Clamp16(b[i] + sl[i] * brightness * refl[i] + noise[i]);
  }
  for (int i = 0; i < count; ++i) v[i] = float(int32_t(v[i] + 0.5f));  // the converter rounds
  if (!board.afeClockOn || !d.frontEnd.Converts()) std::fill(v, v + count, 0.0f);
  if (const uint16_t mask = d.frontEnd.OutputMask(); mask != 0xFFFF)
    for (int i = 0; i < count; ++i) v[i] = float(uint16_t(v[i]) & mask);
  for (int i = 0; i < count && plan_.period[size_t(i)] < blankBelow_; ++i) v[i] = 0;  // dummy pixels
  if (g.shading && darkFactor_[half][ch].empty()) PlanShading(half, ch);
  if (g.shading && shadeWhole_) {
    const float* dk = darkFactor_[half][ch].data();
    const float* gn = gainFactor_[half][ch].data();
    for (int i = 0; i < count; ++i) v[i] = Clamp16((v[i] - dk[i]) * gn[i]);
  }
  // Averaging across the output pixel, then window shading.
  switch (plan_.width) {
    case 1:
      Average<1>(v + plan_.from[0], n, out);
      break;
    case 2:
      Average<2>(v + plan_.from[0], n, out);
      break;
    case 4:
      Average<4>(v + plan_.from[0], n, out);
      break;
    case 8:
      Average<8>(v + plan_.from[0], n, out);
      break;
    default:
      for (int k = 0; k < n; ++k) {
        float sum = 0;
        for (int i = plan_.from[size_t(k)]; i < plan_.to[size_t(k)]; ++i) sum += v[i];
        out[k] = sum / float(plan_.to[size_t(k)] - plan_.from[size_t(k)]);
      }
  }
  // The test pattern: a ramp across the line, 256 a pixel, a third of full
  // scale apart from channel to channel, in place of the sensor.
  if (testPattern_)
    for (int k = 0; k < n; ++k) out[k] = float((uint32_t(k) * 256 + uint32_t(ch) * 0x5500) & 0xFFFF);
  if (g.shading && !shadeWhole_) {
    const float* dk = darkFactor_[half][ch].data();
    const float* gn = gainFactor_[half][ch].data();
    for (int k = 0; k < n; ++k) out[k] = Clamp16((out[k] - dk[k]) * gn[k]);
  }
}

bool Acquisition::Serving() const { return running_ || head_ < buffer_.size() || pad_; }

size_t Acquisition::Read(uint8_t* out, size_t n) {
  const size_t have = buffer_.size() - head_;
  size_t got = std::min(have, n);
  if (got) std::copy(buffer_.begin() + long(head_), buffer_.begin() + long(head_ + got), out);
  head_ += got;
  bytesRead_ += got;
  while (!lineEnds_.empty() && lineEnds_.front() <= bytesRead_) {
    lineEnds_.pop_front();
    ++linesRead_;
  }
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > (1u << 20) && head_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(head_));
    head_ = 0;
  }
  // The compressed stream ended: zeros (repeat codes) fill the transfer.
  if (got < n && pad_ && !running_) {
    std::fill(out + got, out + n, 0);
    got = n;
  }
  const uint64_t now = platform::NowMicros();
  if (paused_) {
    const uint64_t bytes = uint64_t(geometry_.lineBytes) * uint64_t(linesPerStep_);
    if ((buffer_.size() - head_) + bytes <= std::max(Capacity(), bytes)) {
      paused_ = false;
      pausedTotal_ += now > pauseStart_ ? now - pauseStart_ : 0;
      if (motorRuns_) device_.mechanics.ResumeScan(now);
    }
  }
  return got;
}

uint64_t Acquisition::Available() const {
  if (pad_ && !running_) return std::numeric_limits<uint64_t>::max();
  return buffer_.size() - head_;
}

uint64_t Acquisition::NextDue() const {
  if (running_ && steps_ == 0) return noSheetEnd_;
  if (!running_ || made_ >= steps_) return 0;
  return Due(made_);
}

uint64_t Acquisition::DueFor(uint64_t more) const {
  const uint64_t next = NextDue();
  const uint64_t stepBytes = uint64_t(geometry_.lineBytes) * uint64_t(linesPerStep_);
  if (!next || steps_ == 0 || paused_ || encoder_ || stepBytes == 0) return next;
  const uint64_t buffered = buffer_.size() - head_;
  const uint64_t capacity = std::max(Capacity(), stepBytes);
  const uint64_t room = capacity > buffered ? (capacity - buffered) / stepBytes : 0;
  const uint64_t steps = std::min(std::max<uint64_t>((more + stepBytes - 1) / stepBytes, 1), std::max<uint64_t>(room, 1));
  uint64_t last = std::min(made_ + steps - 1, steps_ - 1);
  for (const Fault& f : faults_) {
    const uint64_t s = f.line / uint64_t(linesPerStep_);
    if (s >= made_) last = std::min(last, s > made_ ? s - 1 : s);
  }
  return Due(last);
}

uint64_t Acquisition::FaultDue() const {
  if (!running_ || faults_.empty()) return 0;
  uint64_t first = UINT64_MAX;
  for (const Fault& f : faults_) first = std::min(first, f.line / uint64_t(linesPerStep_));
  return first < steps_ ? Due(std::max(first, made_)) : 0;
}

void Acquisition::RegisterWritten(uint8_t r, uint8_t old, uint8_t value) {
  Device& d = device_;
  auto bit = [&](const char* name) {
    const FieldPlace* f = d.Place(name);
    return f && f->count == 1 && f->reg == r ? f->mask : uint8_t(0);
  };
  const uint64_t now = platform::NowMicros();
  if (const FieldPlace* f = d.Place("SCANRESET"); f && f->reg == r) {
    Reset(now);
    return;
  }
  if (const uint8_t m = bit("SCAN"); m && (old & m) && !(value & m)) Stop(now);
  if (const uint8_t m = bit("CLRLNCNT"); m && (value & m)) {
    Update(now);
    scanCount_ = 0;
  }
  if (const uint8_t m = bit("MTRPWR"); m && (old & m) && !(value & m) && running_ && motorRuns_) {
    Update(now);
    MotorStopped();
  }
}

void Acquisition::MotorStopped() {
  if (!running_ || !motorRuns_) return;
  const int64_t lines = int64_t(made_) * sensorLinesPerStep_;
  motionLines_ = motionLines_ >= 0 ? std::min(motionLines_, lines) : lines;
}

uint8_t Acquisition::LiveBits(uint8_t r, uint8_t* mask) const {
  const_cast<Acquisition*>(this)->Update(platform::NowMicros());
  const Device& d = device_;
  uint8_t bits = 0;
  *mask = 0;
  const uint64_t buffered = buffer_.size() - head_;
  auto one = [&](const char* name, bool level) {
    const FieldPlace* f = d.Place(name);
    if (!f || f->count != 1 || f->reg != r) return;
    *mask = uint8_t(*mask | f->mask);
    if (level) bits = uint8_t(bits | f->mask);
  };
  auto wide = [&](const char* name, uint64_t value) {
    const FieldPlace* f = d.Place(name);
    if (!f || f->count < 2 || r < f->reg || r >= f->reg + f->count) return;
    const int shift = 8 * (f->reg + f->count - 1 - r);
    *mask = 0xFF;
    const uint64_t top = f->count >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * f->count)) - 1;
    bits = uint8_t(std::min(value, top) >> shift);
  };
  one("BUFEMPTY", buffered == 0);
  one("DATAENB", running_);
  wide("VALIDWORD", buffered / 2);
  wide("SCANCNT", scanCount_);
  return bits;
}

ScanCounts Acquisition::Counts() const {
  ScanCounts c;
  c.linesMade = linesMade_;
  c.linesRead = linesRead_;
  c.linesDropped = linesDropped_;
  c.bytesBuffered = buffer_.size() - head_;
  c.bytesHeld = buffer_.size();
  c.bufferCapacity = Capacity();
  c.sensorLines = scanCount_;
  c.acquiring = running_;
  c.paused = paused_;
  return c;
}

// ---- control and observation ----

void VirtualScanner::SetImageBufferBytes(uint64_t bytes) {
  std::lock_guard g(lock_);
  device_->scan.bufferBytes = bytes;
}

ScanGeometry VirtualScanner::Scan() const {
  std::lock_guard g(lock_);
  return device_->scan.Geometry();
}

std::vector<ScanGeometry> VirtualScanner::StartedScans() const {
  std::lock_guard g(lock_);
  return device_->scan.Started();
}

void VirtualScanner::ClearStartedScans() {
  std::lock_guard g(lock_);
  device_->scan.ClearStarted();
}

ScanCounts VirtualScanner::ScanLines() const {
  std::lock_guard g(lock_);
  device_->scan.Update(platform::NowMicros());
  return device_->scan.Counts();
}

void VirtualScanner::FaultAtLine(ScanFault fault, uint64_t line) {
  std::lock_guard g(lock_);
  device_->scan.FaultAt(fault, line);
}

void VirtualScanner::SetLineDelay(uint64_t realMicros) {
  std::lock_guard g(lock_);
  device_->scan.lineDelayMicros = realMicros;
}

}  // namespace vscan
