// Whole scans through the scan engine against the virtual scanner,
// uncalibrated: start, first read, lines, stop; the chart's edges against the
// device's truth; stops, failed starts, faults, slow readers, the feeder's
// page end and two-sided pairs. The scan task runs on the scaled clock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "EngineDevice.h"

namespace {

class ScanTest : public EngineDeviceTest {
 protected:
  TestClock TestClockMode() const override { return TestClock::Scaled; }
  void TearDown() override {
    scan.CloseInterruptDetect();
    EngineDeviceTest::TearDown();
  }
  void Request(int source, int side, int bits, int dpi, int xorg, int yorg, int pixels, int lines) {
    scan.m_nSource = source;
    scan.m_nScanSource = source;
    scan.m_nSide = side;
    scan.m_bAdf = source == 4;
    scan.m_imgReq = tagIMG{bits, dpi, dpi, xorg, yorg, (pixels * bits + 7) / 8, pixels, lines, 1, 0, 128};
    scan.m_imgUser = scan.m_imgReq;
  }
  // Set-up and start: layout, parameters, programming, the first read's start.
  bool Start() {
    if (!scan.GetLayout()) return false;
    if (!scan.SetScanParam()) {
      ADD_FAILURE() << "SetScanParam";
      return false;
    }
    for (const auto& [key, value] : settings_) scan.Setting(key, {value});
    for (const auto& [key, values] : settingPairs_) scan.Setting(key, {values.first, values.second});
    if (postFeed_ >= 0) scan._PSTFED(postFeed_, false);
    if (!scan.StartScan1()) {
      ADD_FAILURE() << "StartScan1";
      return false;
    }
    // The stream bit is set at once on the register as the device holds it;
    // the queued fields of that register follow.
    if (compressed_) scan.WriteRegBit(0x01, 3, 1, 1);  // COMPENB
    // Uncalibrated: no shading entries, so the shading stage stays off.
    scan._DVDSET(0, false);
    if (continuous_) {
      // The pre-fed page's start: its flags and rings written, then the
      // controller started without the first read's set-up.
      if (!scan.ContinuousStartScan1()) return false;
      g_dwAutoScanBeginTick = 1;
      return scan.ContinuousStartScan2();
    }
    return scan.StartScan2(1);
  }
  // Members the fixture's view of the object leaves out.
  struct Access : TestScan {
    using CScan::m_bCoverOpen;
    using CScan::m_bPaperEnd;
    using CScan::m_ScanQueue;
    using CScan::m_semReady;
  };
  Access& A() { return static_cast<Access&>(scan); }
  int postFeed_ = -1;  // PSTFED for the scan, -1: as the settings leave it
  // Settings put in place after the parameters' settings read.
  std::vector<std::pair<int, int>> settings_;
  std::vector<std::pair<int, std::pair<int, int>>> settingPairs_;  // two-value settings
  bool compressed_ = false;  // the controller's compressed stream
  bool continuous_ = false;  // started as a pre-fed page
  // Reads n lines of the hardware line's bytes; stops at the first failure.
  std::vector<std::vector<uint8_t>> Read(int n) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine) + 16);
    for (int i = 0; i < n; ++i) {
      if (!scan.GetLine(line.data())) break;
      out.push_back(line);
    }
    return out;
  }
  // Glass x (1/1200 in) of the left edge of output pixel i, from the
  // geometry the device decoded.
  double GlassX(double i) const {
    const vscan::ScanGeometry g = scanner->Scan();
    const vscan::ModelConfig& c = scanner->Config();
    const double unit = 1200.0 / c.sensorDpi * c.sensorSpeed;  // one period
    return (g.strPixel - c.opticalBlackPeriods - c.dummyPeriods) * unit + i * 1200.0 / g.xDpi;
  }
  const vscan::ChartFeature& Feature(const std::string& name) const {
    static std::vector<vscan::ChartFeature> all;
    all = scanner->ChartFeatures();
    for (const auto& f : all)
      if (f.name == name) return f;
    ADD_FAILURE() << name;
    return all.front();
  }
};

// Sample c of pixel i of an 8-bit line of spp samples per pixel.
int Sample(const std::vector<uint8_t>& line, int i, int spp, int c) { return line[size_t(i * spp + c)]; }

// Pixels where the line crosses the mid level between its white and black,
// on channel c: falling then rising.
std::vector<int> Edges(const std::vector<uint8_t>& line, int pixels, int spp, int c) {
  int lo = 255, hi = 0;
  for (int i = 0; i < pixels; ++i) {
    lo = std::min(lo, Sample(line, i, spp, c));
    hi = std::max(hi, Sample(line, i, spp, c));
  }
  const int mid = (lo + hi) / 2;
  std::vector<int> out;
  for (int i = 1; i < pixels; ++i) {
    const bool was = Sample(line, i - 1, spp, c) < mid, is = Sample(line, i, spp, c) < mid;
    if (was != is) out.push_back(i);
  }
  return out;
}

struct WholeCase {
  const char* name;
  const char* model;
  const char* fixture;
  int bits, dpi;
  double inchesWide, inchesLong;  // the window from the document origin
};

// One glass row or column through the two black blocks; within one pixel of
// the device's chart.
void CheckEdges(const WholeCase& c, const std::vector<std::vector<uint8_t>>& lines, int pixels,
                double glassX0, double glassY0, double pitch, double pitchY,
                const std::vector<vscan::ChartFeature>& features) {
  const int spp = c.bits == 24 ? 3 : 1;
  const int ch = spp == 3 ? 1 : 0;
  auto find = [&](const char* n) {
    for (const auto& f : features)
      if (f.name == n) return f;
    return vscan::ChartFeature{};
  };
  const vscan::ChartFeature left = find("block-left"), right = find("block-right");
  // Across: a row a quarter inch into the blocks (static lines: any row).
  const int row = pitchY > 0 ? int((left.y0 + 300 - glassY0) / pitchY) : int(lines.size() / 2);
  ASSERT_LT(size_t(row), lines.size());
  const std::vector<int> across = Edges(lines[size_t(row)], pixels, spp, ch);
  std::vector<double> want;
  for (int x : {left.x0, left.x1, right.x0, right.x1})
    if ((x - glassX0) / pitch < pixels - 1) want.push_back((x - glassX0) / pitch);
  ASSERT_EQ(across.size(), want.size()) << "row " << row;
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(across[k], want[k], 1.0) << "edge " << k;
  // Along: the column through the left block's middle.
  const int col = int(((left.x0 + left.x1) / 2.0 - glassX0) / pitch);
  if (col >= pixels || pitchY <= 0) return;
  // Down to a quarter inch past the block, before the gray patches.
  const size_t last = std::min(lines.size(), size_t((left.y1 + 300 - glassY0) / pitchY));
  std::vector<uint8_t> column;
  for (size_t k = 0; k < last; ++k) column.push_back(uint8_t(Sample(lines[k], col, spp, ch)));
  const std::vector<int> along = Edges(column, int(column.size()), 1, 0);
  std::vector<double> wantY;
  for (int y : {left.y0, left.y1})
    if ((y - glassY0) / pitchY < double(column.size()) - 1) wantY.push_back((y - glassY0) / pitchY);
  ASSERT_EQ(along.size(), wantY.size()) << "column " << col;
  for (size_t k = 0; k < wantY.size(); ++k) EXPECT_NEAR(along[k], wantY[k], 1.0) << "edge " << k;
}

class WholeScan : public ScanTest, public ::testing::WithParamInterface<WholeCase> {};

// Whole pages at 100 and 300 dpi, a window of about an inch above: every
// line comes, each of the hardware line's bytes, the chart where it lies.
TEST_P(WholeScan, LinesBytesAndEdges) {
  const WholeCase& c = GetParam();
  Open(c.model, c.fixture);
  const int pixels = int(std::lround(c.inchesWide * c.dpi));
  const int n = int(std::lround(c.inchesLong * c.dpi));
  Request(0, 2, c.bits, c.dpi, 0, 0, pixels, n);
  // A buffer of some lines: the device makes lines as the host reads them,
  // not a whole page in one request while the scaled clock runs on.
  scanner->SetImageBufferBytes(uint64_t(64) * 3 * 2550 * 4);
  ASSERT_TRUE(Start());
  const auto lines = Read(n);
  EXPECT_EQ(lines.size(), size_t(n));
  const vscan::ScanGeometry g = scanner->Scan();
  // Across, the device's resolution; the host scales the rest.
  const int hwPixels = int(std::lround(c.inchesWide * g.xDpi));
  EXPECT_EQ(scan.m_imgHw.bytesPerLine, hwPixels * c.bits / 8);
  EXPECT_EQ(g.pixels, hwPixels);
  const double glassX0 = GlassX(0);
  EXPECT_LT(std::fabs(glassX0), 1200.0 / g.xDpi) << "the window starts at the document's left edge";
  // Along: sensor lines per host line, three lamp colours on a contact sensor.
  const int perLine = scanner->Config().sensor == vscan::SensorKind::CIS && c.bits == 24 ? 3 : 1;
  const double pitchY = 1200.0 * perLine / g.yDpi;
  EXPECT_NEAR(g.yDpi / perLine, c.dpi, c.dpi * 0.001);
  // The first line lies at the document origin, within one line: on a CCD's
  // gray the green row's, which sees the glass a line distance behind the red.
  const vscan::ModelConfig& m = scanner->Config();
  const double row = c.bits == 8 ? double(m.lineDistance) * 1200 / m.sensorDpi : 0;
  EXPECT_NEAR(g.y0 - row, 840, pitchY);
  if (!lines.empty())
    CheckEdges(c, lines, hwPixels, glassX0, g.y0 - row, 1200.0 / g.xDpi, pitchY, scanner->ChartFeatures());
  EXPECT_TRUE(scan.StopScan());
  EXPECT_FALSE(scan.IsScanThreadActive());
  EXPECT_EQ(scan.m_pRing, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, WholeScan,
    ::testing::Values(WholeCase{"ProductColour100", "default", "", 24, 100, 8.5, 11.7},
                      WholeCase{"ProductGray300", "default", "", 8, 300, 8.5, 11.7},
                      WholeCase{"ProductColour600Inch", "default", "", 24, 600, 1.0, 1.0},
                      WholeCase{"ProductColour1200Inch", "default", "", 24, 1200, 1.0, 1.0},
                      WholeCase{"CcdColour100", "gl843", "models/gl843", 24, 100, 8.5, 11.7},
                      WholeCase{"CcdGray100", "gl843", "models/gl843", 8, 100, 8.5, 11.7},
                      WholeCase{"CcdColour300", "gl843", "models/gl843", 24, 300, 8.5, 11.7},
                      WholeCase{"CcdGray600Inch", "gl843", "models/gl843", 8, 600, 1.0, 1.0},
                      WholeCase{"LineRateColour100", "gl841", "models/gl841", 24, 100, 8.5, 11.7},
                      WholeCase{"LineRateColour300", "gl841", "models/gl841", 24, 300, 8.5, 11.7},
                      WholeCase{"LineRateGray600Inch", "gl841", "models/gl841", 8, 600, 1.0, 1.0}),
    [](const ::testing::TestParamInfo<WholeCase>& i) { return std::string(i.param.name); });

// ---- one inch at 300 dpi on the product: stops, failed starts, faults ----

class InchScan : public ScanTest {
 protected:
  static constexpr int kDpi = 300, kLines = 300, kPixels = 300;
  void SetUp() override {
    ScanTest::SetUp();
    Open("default");
    Request(0, 2, 24, kDpi, 0, 0, kPixels, kLines);
    scanner->SetImageBufferBytes(uint64_t(64) * kPixels * 3);
  }
  // The window's lines show the left block's top-left corner where the
  // device's chart has it.
  void CheckImage(const std::vector<std::vector<uint8_t>>& lines) {
    ASSERT_EQ(lines.size(), size_t(kLines));
    const vscan::ScanGeometry g = scanner->Scan();
    CheckEdges(WholeCase{"inch", "default", "", 24, kDpi, 1.0, 1.0}, lines, kPixels, GlassX(0), g.y0,
               1200.0 / g.xDpi, 1200.0 * 3 / g.yDpi, scanner->ChartFeatures());
  }
  // The scan task's termination notice is on its queue.
  bool TaskEnded() {
    return mp::MPWaitOnQueue(A().m_ScanQueue, nullptr, nullptr, nullptr, 0) == mp::noErr;
  }
  // Between scans the carriage goes home, as the driver interface's stop has it.
  void Park() {
    scan.CloseInterruptDetect();
    EXPECT_TRUE(scan.MoveToPos(0));
    EXPECT_EQ(scanner->CarriageUnits(), 0);
  }
  uint64_t RequestsNow() const { return scanner->Requests().empty() ? 0 : scanner->Requests().back().sequence; }
};

// A stop before any data, and one mid-page: the task is joined, so no request
// of it follows the stop; rings and semaphores are gone; the next scan is
// whole. (It used to be that a stop finding the task not yet active released
// everything at once, while the task could still open its transfer and stop
// the controller after the stop had returned.)
TEST_F(InchScan, StopBeforeDataAndMidPage) {
  for (int before : {0, 100}) {
    SCOPED_TRACE(before);
    ASSERT_TRUE(Start());
    EXPECT_EQ(Read(before).size(), size_t(before));
    EXPECT_TRUE(scan.StopScan());
    scan.CloseInterruptDetect();
    EXPECT_FALSE(scan.IsScanThreadActive());
    EXPECT_EQ(scan.m_semFree, nullptr);
    EXPECT_EQ(scan.m_pRing, nullptr);
    EXPECT_TRUE(TaskEnded()) << "the task has ended";
    EXPECT_EQ(scanner->Register(0x01) & 0x01, 0) << "SCAN cleared";
    const uint64_t mark = RequestsNow();
    platform::SleepMs(500);
    EXPECT_EQ(RequestsNow(), mark) << "nothing after the stop";
    Park();
  }
  ASSERT_TRUE(Start());
  CheckImage(Read(kLines));
  EXPECT_TRUE(scan.StopScan());
}

// A scan that never brings data (no lines to make): the stop ends the task in
// its wait for data and stops the controller, so that nothing runs on after
// the stop; the next scan is whole. (It used to be that a stop before the
// first data left SCAN set and the carriage moving, as a slow task, under the
// thread checker, showed for the stop before data above.)
TEST_F(InchScan, StopWithoutDataStopsTheController) {
  ASSERT_TRUE(scan.GetLayout());
  ASSERT_TRUE(scan.SetScanParam());
  ASSERT_TRUE(scan.StartScan1());
  scan._DVDSET(0, false);
  scan._LINCNT(0, false);
  ASSERT_TRUE(scan.StartScan2(1));
  EXPECT_EQ(scanner->Register(0x01) & 0x01, 1) << "SCAN set";
  platform::SleepMs(200);
  EXPECT_FALSE(scan.IsScanThreadActive()) << "no data has come";
  EXPECT_TRUE(scan.StopScan());
  EXPECT_TRUE(TaskEnded());
  EXPECT_EQ(scanner->Register(0x01) & 0x01, 0) << "SCAN cleared";
  // The carriage's return is left under way; it comes home within the bound.
  EXPECT_TRUE(scan.WaitCarriageHome());
  EXPECT_FALSE(scanner->Carriage().moving);
  Park();
  ASSERT_TRUE(Start());
  CheckImage(Read(kLines));
  EXPECT_TRUE(scan.StopScan());
}

// ---- the wait for the carriage's return ----

class ReturnWait : public InchScan {
 protected:
  // A page six inches down the glass, read to its end and stopped: the
  // carriage is seconds from home.
  vscan::CarriageView LeaveTheCarriageReturning() {
    Request(0, 2, 24, kDpi, 0, 6 * kDpi, kPixels, kLines);
    EXPECT_TRUE(Start());
    EXPECT_EQ(Read(kLines).size(), size_t(kLines));
    EXPECT_TRUE(scan.StopScan());
    scan.CloseInterruptDetect();
    const vscan::CarriageView v = scanner->Carriage();
    EXPECT_TRUE(v.moving);
    EXPECT_EQ(v.runDirection, -1);
    EXPECT_GT(v.runEndMicros, platform::NowMicros() + 1'000'000) << "a return of more than a second";
    return v;
  }
  // Control requests logged after mark.
  int ControlRequestsSince(uint64_t mark) const {
    int n = 0;
    for (const vscan::LoggedRequest& q : scanner->Requests())
      if (q.sequence > mark && q.kind == vscan::RequestKind::Control) ++n;
    return n;
  }
  // Parked, the inch at the glass's origin scans whole.
  void ExpectTheInchScans() {
    Park();
    Request(0, 2, 24, kDpi, 0, 0, kPixels, kLines);
    ASSERT_TRUE(Start());
    CheckImage(Read(kLines));
    EXPECT_TRUE(scan.StopScan());
  }
};

// The wait sleeps until the carriage's arrival, known from its return, and
// the motor then confirms it: a few status reads, not one every few
// milliseconds of the way; it ends within 50 ms of the clock after the
// carriage is home (what the thread waited, so that a loaded machine's late
// wake-ups do not count).
TEST_F(ReturnWait, TheWaitSleepsUntilTheCarriageIsHome) {
  const vscan::CarriageView v = LeaveTheCarriageReturning();
  const uint64_t mark = RequestsNow();
  const uint64_t t0 = platform::NowMicros(), waited0 = platform::ThreadWaitedMicros();
  EXPECT_TRUE(scan.WaitCarriageHome());
  const uint64_t waited = platform::ThreadWaitedMicros() - waited0;
  EXPECT_FALSE(scanner->Carriage().moving);
  EXPECT_TRUE(scanner->Carriage().atHome);
  EXPECT_LE(ControlRequestsSince(mark), 3) << "status reads during the wait";
  EXPECT_LE(t0 + waited, v.runEndMicros + 50'000) << "microseconds of the clock past the arrival";
  EXPECT_FALSE(scan.ReturnPending());
  ExpectTheInchScans();
}

// A stop asked from another thread ends the sleep at once: false, the
// carriage still on its way; the next wait sleeps on to the same arrival and
// the next page scans whole.
TEST_F(ReturnWait, AStopEndsTheSleepAndTheNextWaitFinishesIt) {
  const vscan::CarriageView v = LeaveTheCarriageReturning();
  std::atomic<bool> asked{false};
  scan.SetStopCheck([](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }, &asked);
  const uint64_t mark = RequestsNow();
  std::atomic<uint64_t> stopAt{0};
  std::thread stopper([&] {
    platform::SleepMs(300);
    stopAt = platform::NowMicros();
    asked = true;
    scan.WakeCarriageWait();
  });
  const uint64_t waited0 = platform::ThreadWaitedMicros();
  EXPECT_FALSE(scan.WaitCarriageHome());
  const uint64_t waited = platform::ThreadWaitedMicros() - waited0;
  const uint64_t ended = platform::NowMicros();
  stopper.join();
  EXPECT_LT(waited, v.runEndMicros - stopAt.load()) << "ended before the arrival";
  EXPECT_LT(ended - stopAt.load(), 500'000u) << "microseconds of the clock from the stop";
  EXPECT_TRUE(scanner->Carriage().moving) << "the return goes on";
  EXPECT_EQ(scanner->Carriage().runEndMicros, v.runEndMicros);
  EXPECT_EQ(ControlRequestsSince(mark), 0) << "nothing asked of the device";
  EXPECT_TRUE(scan.ReturnPending());
  asked = false;
  scan.SetStopCheck(nullptr, nullptr);
  const uint64_t mark2 = RequestsNow();
  EXPECT_TRUE(scan.WaitCarriageHome());
  EXPECT_TRUE(scanner->Carriage().atHome);
  EXPECT_LE(ControlRequestsSince(mark2), 3);
  ExpectTheInchScans();
}

// A start whose register write fails: false, and its task ends with it; a new
// scan then runs with exactly one task. (It used to be that the task waited
// for the scanning flag for ever and woke at the next scan's start, beside
// that scan's own task.)
TEST_F(InchScan, FailedStartLeavesNoTask) {
  ASSERT_TRUE(scan.GetLayout());
  ASSERT_TRUE(scan.SetScanParam());
  ASSERT_TRUE(scan.StartScan1());
  scan._DVDSET(0, false);
  scanner->FailNextRequests(1000);
  EXPECT_FALSE(scan.StartScan2(1));
  scanner->FailNextRequests(0);
  const mp::MPTaskID failed = scan.m_hScanTask;
  EXPECT_TRUE(TaskEnded()) << "the failed start's task has ended";
  EXPECT_FALSE(scan.Scanning());
  EXPECT_TRUE(scan.StopScan());
  Park();
  ASSERT_TRUE(Start());
  EXPECT_NE(scan.m_hScanTask, failed);
  CheckImage(Read(kLines));
  EXPECT_TRUE(scan.StopScan());
}

// A scan task that cannot be made (no thread starts: the default stack is
// set larger than the address space) fails the start: the controller is not
// started, nothing is scanning, the stop is clean and the next scan whole.
TEST_F(InchScan, NoTaskFailsTheStart) {
  ASSERT_TRUE(scan.GetLayout());
  ASSERT_TRUE(scan.SetScanParam());
  ASSERT_TRUE(scan.StartScan1());
  scan._DVDSET(0, false);
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 47), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  const bool started = scan.StartScan2(1);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_FALSE(started);
  EXPECT_EQ(scan.m_hScanTask, nullptr);
  EXPECT_FALSE(scan.Scanning());
  EXPECT_EQ(scanner->Register(0x01) & 0x01, 0) << "SCAN not set";
  EXPECT_TRUE(scan.StopScan());
  Park();
  ASSERT_TRUE(Start());
  CheckImage(Read(kLines));
  EXPECT_TRUE(scan.StopScan());
}

// The device stalls its image pipe, or is unplugged, mid-read: the read fails
// within its time-out, the lines before stay, the task ends and the stop is
// bounded. The lines the device held in its buffer are lost with it; the
// buffer is small, so that what comes does not hang on how far the device ran
// ahead of the reader. (It used to be a buffer of 64 lines against a bound
// of 50 lines, which a slow reader, as under the thread checker, missed.)
TEST_F(InchScan, DeviceFaultsMidRead) {
  constexpr int kBuffered = 16;
  for (vscan::ScanFault fault : {vscan::ScanFault::Stall, vscan::ScanFault::Unplug}) {
    SCOPED_TRACE(int(fault));
    if (fault == vscan::ScanFault::Unplug) {
      Open("default");
      Request(0, 2, 24, kDpi, 0, 0, kPixels, kLines);
    }
    scanner->SetImageBufferBytes(uint64_t(kBuffered) * kPixels * 3);
    scanner->FaultAtLine(fault, 100);
    ASSERT_TRUE(Start());
    const uint64_t t0 = platform::NowMicros();
    const auto lines = Read(kLines);
    // All but the buffered lines, the one in the transfer and the ring's priming line.
    EXPECT_GE(lines.size(), size_t(100 - kBuffered - 2));
    EXPECT_LT(lines.size(), size_t(kLines));
    // One reader time-out of 36 s, plus the transfer's own.
    EXPECT_LT(platform::NowMicros() - t0, 45'000'000u);
    EXPECT_FALSE(scan.Scanning()) << "the failed read ended the scan";
    const uint64_t t1 = platform::NowMicros();
    EXPECT_TRUE(scan.StopScan());
    // Bounded by the controller waits: 500 and 10000 ticks.
    EXPECT_LT(platform::NowMicros() - t1, 180'000'000u) << "the stop is bounded";
    EXPECT_FALSE(scan.IsScanThreadActive());
    EXPECT_EQ(scan.m_pRing, nullptr);
    scan.CloseInterruptDetect();
  }
}

// A whole-scan transfer is read in batches: a few reads for the page, not one
// a line. The page is byte for byte the one read a line at a time (a ring
// of one line besides the priming lines), and either way the stop finds the
// transfer read to its end: nothing is cancelled.
TEST_F(InchScan, AWholeScanTransferIsReadInBatches) {
  std::vector<std::vector<uint8_t>> pages[2];
  size_t reads[2] = {0, 0};
  for (int oneLine : {0, 1}) {
    SCOPED_TRACE(oneLine ? "a line a read" : "batches");
    Open("default");
    Request(0, 2, 24, kDpi, 0, 0, kPixels, kLines);
    scanner->SetImageBufferBytes(uint64_t(64) * kPixels * 3);
    if (oneLine) settings_ = {{CRegistry::kProp_ScanBufLines, 1}};
    ASSERT_TRUE(Start());
    pages[oneLine] = Read(kLines);
    CheckImage(pages[oneLine]);
    // The device's last line, past the window's, is read once a slot is
    // free again; the stop comes after it (its settle is time of the clock,
    // which a loaded machine outruns).
    auto allRead = [&] {
      const vscan::ScanCounts c = scanner->ScanLines();
      return c.linesRead == c.linesMade && c.bytesBuffered == 0;
    };
    for (const uint64_t until = platform::NowMicros() + 5'000'000; !allRead() && platform::NowMicros() < until;)
      platform::SleepMs(2);
    ASSERT_TRUE(allRead());
    EXPECT_TRUE(scan.StopScan());
    bool reading = false;
    int cancels = 0;
    for (const auto& r : scanner->Requests()) {
      if (r.kind == vscan::RequestKind::BulkIn && r.result == 0 && r.wLength > 0) {
        reading = true;
        ++reads[oneLine];
      }
      if (reading && r.text == "end of bulk transfer") ++cancels;
    }
    EXPECT_EQ(cancels, 0);
    Park();
  }
  EXPECT_TRUE(pages[0] == pages[1]) << "the same bytes";
  // 301 lines, 64 a batch: five reads, each its lines, the wait for them and
  // the last packet.
  EXPECT_LE(reads[0], 3u * 5);
  EXPECT_GE(reads[1], size_t(kLines));
}

// A slow reader against a small device buffer: the device pauses, and every
// line still comes once, in order.
TEST_F(InchScan, SlowReaderLosesNothing) {
  scanner->SetImageBufferBytes(20 * kPixels * 3);
  ASSERT_TRUE(Start());
  std::vector<std::vector<uint8_t>> lines;
  std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine));
  bool paused = false;
  for (int i = 0; i < kLines; ++i) {
    if (!scan.GetLine(line.data())) break;
    lines.push_back(line);
    platform::SleepMs(20);  // slower than the device's lines
    paused = paused || scanner->ScanLines().paused;
  }
  EXPECT_TRUE(paused);
  CheckImage(lines);
  EXPECT_EQ(scanner->ScanLines().linesMade, scanner->ScanLines().linesRead);
  EXPECT_TRUE(scan.StopScan());
}

// Lines added to the count: the transfer carries them, and past them no line
// is announced. (It used to be that the transfer stopped short of the added
// lines, the reads past its end succeeded with 0 bytes, and stale ring lines
// were announced as image.)
TEST_F(InchScan, NoLinesPastTheTransfer) {
  settings_ = {{CRegistry::kProp_LineAdd, 40}};
  ASSERT_TRUE(Start());
  EXPECT_EQ(scanner->Scan().lineCount, 3u * (kLines + 1 + 40)) << "LINCNT counts the added lines";
  CheckImage(Read(kLines));
  // The added lines continue the page below the window; then nothing comes.
  std::vector<std::vector<uint8_t>> extra = Read(60);
  EXPECT_EQ(extra.size(), 41u) << "the ring's priming line and the 40 added";
  EXPECT_EQ(scanner->ScanLines().linesRead, scanner->ScanLines().linesMade) << "each line read once";
  EXPECT_TRUE(scan.StopScan());
}

// Chunks larger than the ring: the batch is held to what the ring can hand
// out, so the scan runs without reader time-outs. (It used to be that a
// batch waited for more free slots than the ring has, until the reader's
// 36 s time-out.)
TEST_F(InchScan, ChunksLargerThanTheRing) {
  settings_ = {{CRegistry::kProp_LimitScan, 64 * kPixels * 3}};
  ASSERT_TRUE(Start());
  ASSERT_LT(scan.m_nRingLines, 64);
  const uint64_t t0 = platform::NowMicros();
  CheckImage(Read(kLines));
  EXPECT_LT(platform::NowMicros() - t0, 36'000'000u) << "no reader time-out";
  EXPECT_TRUE(scan.StopScan());
}

// The other read paths and the pre-fed page's start, each a whole inch
// against the device's chart: bulk units read straight into the ring (lines
// straddling the units and the ring's end), the controller's compressed
// stream, and the task and controller started by the pre-fed page's start.
TEST_F(InchScan, ReadPathsAndContinuousStart) {
  struct Case {
    const char* name;
    std::pair<int, int> scanBulk;  // unit bytes, least units; 0: none
    bool compressed, continuous;
  } cases[] = {
      {"bulk units", {4096, 8}, false, false},
      {"bulk units, a ring of the least units", {16384, 12}, false, false},
      {"pre-fed page's start", {0, 0}, false, true},
      {"compressed stream", {0, 0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settingPairs_ = {{CRegistry::kProp_ScanBulk, c.scanBulk}};
    compressed_ = c.compressed;
    continuous_ = c.continuous;
    ASSERT_TRUE(Start());
    if (c.scanBulk.first) {
      EXPECT_EQ(scan.GetScanBulk(0), c.scanBulk.first);
      EXPECT_GE(scan.m_nBulkSlots, c.scanBulk.second);
      EXPECT_NE(long(scan.m_pRingEnd - scan.m_pRing) % scan.m_imgHw.bytesPerLine, 0) << "lines straddle the ring's end";
    }
    if (c.continuous) {
      EXPECT_EQ(g_dwAutoScanBeginTick, 0u);
    }
    CheckImage(Read(kLines));
    EXPECT_EQ(scanner->Scan().compressed, c.compressed);
    EXPECT_EQ(scanner->ScanLines().linesDropped, 0u);
    EXPECT_TRUE(scan.StopScan());
    EXPECT_FALSE(scan.IsScanThreadActive());
    EXPECT_EQ(scan.m_pRing, nullptr);
    Park();
  }
}

// ---- the feeder ----



// Both sides of a fed sheet, front and back in turn, in one transfer or in
// chunks of 32 lines: each read gets its side; the back side's first lines,
// withheld for the sensors' distance, do not stall a reader that takes the
// sides in turn. (It used to be that each pair took two free slots while the
// reader, waiting for the back, gave back one, and that the ring held fewer
// lines than the delay: the scan stalled until the reader's 36 s time-out;
// and, in chunks, that a read took a whole chunk's free slots while the
// delay's front lines held all but a few of the ring's: the same stall after
// the first chunks.)
TEST_F(ScanTest, TwoSidedPairs) {
  for (int chunk : {0, 32}) {
    SCOPED_TRACE(testing::Message() << "chunks of " << chunk << " lines");
    Open("gl846", "models/gl846");
    scanner->LoadFeeder({11000});
    scanner->SetImageBufferBytes(uint64_t(64) * 2 * 2550 * 3);
    ASSERT_TRUE(scan.AdfLoadPaper(true));
    Request(4, 6, 24, 300, 0, 0, 2550, 600);
    settings_ = {{CRegistry::kProp_LimitScan, chunk * 2550 * 3}};
    ASSERT_TRUE(Start());
    // 0.5 in at 300 dpi, halved by the controller's pairs.
    EXPECT_GT(scan.m_nRingLines, 75);
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine));
    // A stall shows as a failed line: each waits at most the reader's
    // time-out for its side.
    int pairs = 0;
    for (; pairs < 300; ++pairs) {
      scan.m_bDuplexFront = true;
      if (!scan.GetLine(line.data())) break;
      scan.m_bDuplexFront = false;
      if (!scan.GetLine(line.data())) break;
    }
    EXPECT_EQ(pairs, 300);
    EXPECT_TRUE(scan.StopScan());
    scan.CloseInterruptDetect();
  }
}

// Both sides as gray from the controller's colour lines (a raw line a
// front and a back line), read in turn by a reader slower than the device:
// every pair comes, and the task never holds more raw lines than a side's
// ring has slots, so none is overwritten before it is read. (It used to be
// that a raw line took one free slot while its two lines gave back two, so
// the task ran ahead of the reader over unread lines; and that a read
// waited for 80 free slots on a ring of fewer, until the reader's time-out.)
TEST_F(ScanTest, TwoSidedColourToGray) {
  // The sensors' distance as the fixture has it (the rings hold its delay),
  // and none (rings of the lines that prime them and 7).
  for (bool delay : {true, false}) {
    SCOPED_TRACE(delay ? "the fixture's back delay" : "no back delay");
    Open("gl846", "models/gl846");
    scanner->LoadFeeder({11000});
    scanner->SetImageBufferBytes(uint64_t(64) * 2 * 2550 * 3);
    ASSERT_TRUE(scan.AdfLoadPaper(true));
    Request(4, 6, 8, 300, 0, 0, 2550, 600);
    scan.m_bFastGray = true;
    settings_.clear();
    if (!delay) settings_ = {{CRegistry::kProp_AdfManualSetParam, 1}, {CRegistry::kProp_AdfCisGap, 0}};
    ASSERT_TRUE(Start());
    if (!delay) {
      ASSERT_LT(scan.m_nRingLines, 80);
    }
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine));
    int pairs = 0;
    uint64_t most = 0;
    for (; pairs < 200; ++pairs) {
      scan.m_bDuplexFront = true;
      if (!scan.GetLine(line.data())) break;
      scan.m_bDuplexFront = false;
      if (!scan.GetLine(line.data())) break;
      platform::SleepMs(5);
      // Raw lines the task took from the device beyond the fronts read.
      most = std::max(most, scanner->ScanLines().linesRead - uint64_t(pairs + 1));
    }
    EXPECT_EQ(pairs, 200);
    EXPECT_LE(most, uint64_t(scan.m_nRingLines));
    EXPECT_TRUE(scan.StopScan());
    scan.CloseInterruptDetect();
  }
}

// A fed sheet shorter than the request, its page end seen between chunks
// (of 32 lines, or of 10, which the ring of 8 takes in reads of 8 and 2): the
// page the task reports is the device's (the sheet up to the feeder sensor and
// the post-feed after it, less six lines for a gray scan and the ring's
// priming line), whether the device runs ahead of the reader or waits for it
// with a buffer of some lines; the reader gets every line of it, each once.
// The sensor select gives one-sided scans the front sensor's lines alone. (It
// used to be that the device counted its post-feed lines in SCANCNT, so a page
// end seen late reported one post-feed too many, 648 lines for 618; that a
// one-sided scan got the two sensors' pairs line by line, 1057 lines for a
// page of 581; that a post-feed shorter than a chunk let the page end inside
// the chunk being read, whose read then failed with no page end reported; and
// that the last, shorter chunk of a page dropped the free slots taken for a
// larger read, so the task stalled a few lines before the page's end.)
TEST_F(ScanTest, FeederPageEndWithPostFeed) {
  struct Case {
    int bits, pstfed;  // PSTFED in sensor lines: three a colour line
    bool smallBuffer;
    int chunk = 32;  // lines per transfer chunk
  } cases[] = {{24, 96, false}, {24, 300, true}, {24, 600, false}, {8, 90, true}, {8, 300, false},
               // chunks the ring takes in two reads
               {24, 300, false, 10}, {8, 60, false, 10}, {8, 90, false, 10}, {8, 300, false, 10},
               // post-feeds shorter than a chunk
               {8, 20, false}, {8, 20, true}, {24, 30, false}, {24, 30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, PSTFED " << c.pstfed
                                    << (c.smallBuffer ? ", small buffer" : "") << ", chunks of " << c.chunk);
    Open("gl846", "models/gl846");
    scanner->LoadFeeder({2000});
    const int lineBytes = 2550 * c.bits / 8;
    if (c.smallBuffer) scanner->SetImageBufferBytes(uint64_t(20) * lineBytes);
    ASSERT_TRUE(scan.AdfLoadPaper(true));
    // The sheet's trailing edge before the feeder sensor, in lines.
    const vscan::FeederView fed = scanner->Feeder();
    ASSERT_EQ(fed.inPath.size(), 1u);
    const double toSensor = (scanner->Config().feederSensorMils - (fed.inPath[0].leadingEdgeMils - 2000)) * 0.3;
    Request(4, 2, c.bits, 300, 0, 0, 2550, 1500);
    settings_ = {{CRegistry::kProp_LimitScan, c.chunk * lineBytes}};
    postFeed_ = c.pstfed;
    g_iScannerReadLines = 0;
    ASSERT_TRUE(Start());
    std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine));
    int got = 0;
    while (got < 1500 && (g_iScannerReadLines == 0 || got < g_iScannerReadLines) && scan.GetLine(line.data())) ++got;
    const int perLine = c.bits == 24 ? 3 : 1;
    const int page = int(scanner->Scan().lines);
    EXPECT_FALSE(scanner->Scan().twoSided) << "the front sensor alone";
    // The sheet up to the feeder sensor, less the paper's travel before the
    // first line (the start's acceleration), and the post-feed.
    const double lead = double(scanner->Scan().leadSteps) * 300 / scanner->Config().feederFullStepsPerInch;
    EXPECT_LE(page, toSensor - lead + c.pstfed / perLine + 1) << toSensor << ", lead " << lead;
    EXPECT_GE(page, toSensor - lead + c.pstfed / perLine - 1) << toSensor << ", lead " << lead;
    EXPECT_EQ(scanner->ScanLines().sensorLines, uint64_t(page * perLine - c.pstfed))
        << "SCANCNT stops at the paper end";
    const int rounding = (c.bits == 24 ? 0 : 6) + scan.m_nDiscardLines - 1;
    EXPECT_EQ(g_iScannerReadLines, page - rounding);
    if (c.pstfed / perLine >= c.chunk + rounding) {
      EXPECT_EQ(got, g_iScannerReadLines) << "every line of the page came";
    } else {
      // A post-feed within a chunk and the rounding: the page's length may
      // come only with the read of its last lines.
      EXPECT_GE(got, g_iScannerReadLines) << "every line of the page came";
      EXPECT_LE(got, page);
    }
    EXPECT_LE(scanner->ScanLines().linesRead, uint64_t(page)) << "each of the device's lines read once";
    EXPECT_GE(scanner->ScanLines().linesRead, uint64_t(got));
    EXPECT_EQ(int(*scanner->Field("PSTFED")), c.pstfed);
    EXPECT_TRUE(scan.StopScan());
    // The task's flag, read once the task has ended (as the driver's stop does).
    EXPECT_TRUE(A().m_bPaperEnd);
    scan.CloseInterruptDetect();
  }
}

// The controller counts a line once it has stored it; the paper leaves the
// feeder sensor during the line before. Here the device's buffer fills right
// then: it stops with the sensor clear and the last line of the sheet not yet
// counted while the task looks at the sensor. The page the task reports is
// still the device's, and every line of it comes.
TEST_F(ScanTest, FeederPageEndBeforeItsLastLineIsCounted) {
  // Set before the task exists; the task's reads alone use it until the stop.
  struct Hold {
    vscan::VirtualScanner* device = nullptr;
    uint64_t lineBytes = 0, chunk = 0, last = 0;  // last: the sheet's last line (0 = the first)
    uint64_t at = 0;                               // the lines read when the buffer was filled
    bool done = false, losing = false, restored = false;
  };
  static Hold hold;
  Open("gl846", "models/gl846");
  scanner->LoadFeeder({2000});
  const int chunk = 20, lineBytes = 2550;
  scanner->SetImageBufferBytes(uint64_t(chunk) * lineBytes);
  ASSERT_TRUE(scan.AdfLoadPaper(true));
  Request(4, 2, 8, 300, 0, 0, 2550, 1500);
  settings_ = {{CRegistry::kProp_LimitScan, 32 * lineBytes}};
  postFeed_ = chunk;
  g_iScannerReadLines = 0;
  hold = Hold{scanner.get(), uint64_t(lineBytes), uint64_t(chunk)};
  // Before the read of the chunk that leaves between one and a chunk of the
  // sheet's lines after it: the device fills its buffer up to the sheet's
  // last line but one, and keeps it full while the task reads the chunk and
  // looks at the sensor. At the next chunk's read the buffer is as it was.
  CIOUSB::s_beforeImageRead = [] {
    if (hold.last == 0) hold.last = hold.device->Scan().lines - hold.chunk - 1;
    const uint64_t read = hold.device->ScanLines().linesRead;
    if (hold.done) {
      if (!hold.restored && read >= hold.at + hold.chunk) {
        hold.device->SetImageBufferBytes(hold.chunk * hold.lineBytes);
        hold.restored = true;
      }
      return;
    }
    if (hold.last < read + hold.chunk + 1 || hold.last > read + 2 * hold.chunk) return;
    hold.done = true;
    hold.at = read;
    hold.device->SetImageBufferBytes((hold.last - read) * hold.lineBytes);
    while (!hold.device->ScanLines().paused) platform::SleepMs(1);
    hold.device->SetImageBufferBytes((hold.last - read - hold.chunk) * hold.lineBytes);
    hold.losing = !hold.device->Feeder().sensorCovered && hold.device->ScanLines().sensorLines == hold.last;
  };
  ASSERT_TRUE(Start());
  std::vector<uint8_t> line(size_t(scan.m_imgHw.bytesPerLine));
  int got = 0;
  while (got < 1500 && (g_iScannerReadLines == 0 || got < g_iScannerReadLines) && scan.GetLine(line.data())) ++got;
  EXPECT_TRUE(scan.StopScan());
  CIOUSB::s_beforeImageRead = nullptr;
  EXPECT_TRUE(hold.losing) << "the sensor clear, the sheet's last line not counted";
  EXPECT_TRUE(hold.restored);
  const int page = int(scanner->Scan().lines);
  const int rounding = 6 + scan.m_nDiscardLines - 1;
  EXPECT_EQ(g_iScannerReadLines, page - rounding);
  EXPECT_GE(got, page - rounding) << "every line of the page came";
  EXPECT_EQ(scanner->ScanLines().sensorLines, uint64_t(page - chunk));
  EXPECT_TRUE(A().m_bPaperEnd);
  scan.CloseInterruptDetect();
}

// Delivery of interleaved colour lines whose channels lie in one ring line
// copies the line as it lies: the same bytes as the assembly routine, and the
// read positions one ring line on, across the ring's end.
TEST_F(ScanTest, InterleavedColourDeliveryMatchesAssembly) {
  Open("default");
  Request(0, 2, 24, 600, 0, 0, 1000, 50);
  scan.Hw(24, 600, 600, 1000, 50);
  ASSERT_TRUE(scan.SetScanBuf());
  ASSERT_EQ(scan.m_pLine[1], scan.m_pLine[0] + 1);
  ASSERT_EQ(scan.m_pLine[2], scan.m_pLine[0] + 2);
  const long ring = scan.m_pRingEnd - scan.m_pRing;
  for (long i = 0; i < ring; ++i) scan.m_pRing[i] = uint8_t(i * 13 + i / 3000);
  ASSERT_EQ(mp::MPCreateSemaphore(uint32_t(scan.m_nRingLines), 0, &scan.m_semFree), mp::noErr);
  ASSERT_EQ(mp::MPCreateSemaphore(uint32_t(scan.m_nRingLines), 0, &A().m_semReady), mp::noErr);
  unsigned char* want[6];
  std::copy(scan.m_pLine, scan.m_pLine + 6, want);
  std::vector<uint8_t> got(3000), expected(3000);
  for (int k = 0; k < 2 * scan.m_nRingLines + 1; ++k) {
    mp::MPSignalSemaphore(A().m_semReady);
    ASSERT_TRUE(scan.GetLine(got.data()));
    GetColorLine<unsigned char*>(expected.data(), want, scan.m_pRing, scan.m_pRingEnd, 1000, 3, 3000, nullptr, 0);
    ASSERT_EQ(got, expected) << k;
    ASSERT_TRUE(std::equal(want, want + 3, scan.m_pLine)) << k;
  }
  mp::MPDeleteSemaphore(scan.m_semFree);
  mp::MPDeleteSemaphore(A().m_semReady);
  scan.m_semFree = nullptr;
  A().m_semReady = nullptr;
}

// ---- the smaller starts, on the step clock (no task) ----

class StartFamily : public EngineDeviceTest {
 protected:
  // A colour scan of 100 lines on the line-rate contact sensor, whose
  // two-sided gap is 45 lines, set up as far as the start.
  void LineRateScan(int side) {
    Open("gl841", "engine-cis-linerate");
    scan.m_nSource = 0;
    scan.m_nSide = side;
    scan.m_imgReq = tagIMG{24, 300, 300, 0, 0, 3000, 1000, 100, 1, 0, 128};
    ASSERT_TRUE(scan.SetScanParam());
    ASSERT_EQ(scan.m_nDuplexGap, 45);
  }
};

// The line count by side: two sensor gaps for both sides in the scan start,
// three in a pre-fed page's start below 0x600, one for the back in both;
// three sensor lines per colour line of the line-rate sensor. The scan start
// queues it; the pre-fed page's start sets the flags and the rings, writes
// the count at once and does not move.
TEST_F(StartFamily, LineCountBySide) {
  struct Case {
    int side;
    unsigned start, continuous;
  } cases[] = {
      {6, 3 * (102 + 2 * 45), 3 * (102 + 3 * 45)},  // 100 lines + 1 priming, made even; gap 45
      {4, 3 * (101 + 45), 3 * (101 + 45)},
      {2, 3 * 101, 3 * 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    LineRateScan(c.side);
    if (HasFatalFailure()) return;
    const int64_t before = scanner->CarriageUnits();
    EXPECT_TRUE(scan.ContinuousStartScan1());
    EXPECT_EQ(*scanner->Field("LINCNT"), c.continuous);
    EXPECT_EQ(*scanner->Field("AGOHOME"), 1u);
    EXPECT_EQ(*scanner->Field("MTRPWR"), 1u);
    EXPECT_EQ(scanner->CarriageUnits(), before);
    if (c.side == 6) {
      EXPECT_NE(scan.m_pRingFront, nullptr);
      EXPECT_NE(scan.m_pRingBack, nullptr);
    } else {
      EXPECT_NE(scan.m_pRing, nullptr);
    }

    LineRateScan(c.side);
    if (HasFatalFailure()) return;
    scan.StartScan1();
    EXPECT_EQ(*scanner->Field("LINCNT"), 0u) << "queued, not written";
    scan.WriteAllReg();
    EXPECT_EQ(*scanner->Field("LINCNT"), c.start);
    EXPECT_EQ(*scanner->Field("AGOHOME"), 1u);
  }
}

// The exposure multiplier of a multiple-exposure scan stretches the line
// period; without the setting, or at 0, the period is the scan's own.
TEST_F(StartFamily, ExposureMultiplier) {
  struct Case {
    int multiExposure, multiplier, factor;
  } cases[] = {{1, 3, 3}, {0, 3, 1}, {1, 0, 1}};
  int plain = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.multiExposure << " " << c.multiplier);
    Open("default");
    scan.m_nSource = scan.m_nScanSource = 0;
    scan.m_imgReq = tagIMG{8, 300, 300, 0, 0, 300, 300, 30, 1, 0, 128};
    scan.m_imgUser = scan.m_imgReq;
    ASSERT_TRUE(scan.GetLayout());
    ASSERT_TRUE(scan.SetScanParam());
    scan.Setting(CRegistry::kProp_MultiExposure, {c.multiExposure});
    scan.m_byExposureMultiplier = static_cast<unsigned char>(c.multiplier);
    const int before = scan._LPERIOD(false);
    ASSERT_TRUE(scan.StartScan1());
    if (plain == 0) plain = before;
    ASSERT_EQ(before, plain);
    EXPECT_EQ(scan._LPERIOD(false), before * c.factor);
    EXPECT_EQ(DevField("LPERIOD"), before * c.factor);
  }
}

// The automatic feeder's ring set-up: one ring, or the two sides' rings.
TEST_F(StartFamily, AutoScanSetsUpTheRings) {
  for (int side : {2, 6}) {
    SCOPED_TRACE(side);
    Open("gl846", "models/gl846");
    scan.m_nSource = scan.m_nScanSource = 4;
    scan.m_bAdf = true;
    scan.m_nSide = side;
    scan.m_imgReq = tagIMG{8, 300, 300, 0, 0, 600, 600, 100, 1, 0, 128};
    ASSERT_TRUE(scan.SetScanParam());
    EXPECT_TRUE(scan.AutoScan());
    if (side == 6) {
      EXPECT_NE(scan.m_pRingFront, nullptr);
      EXPECT_NE(scan.m_pRingBack, nullptr);
    } else {
      ASSERT_NE(scan.m_pRing, nullptr);
      EXPECT_EQ(scan.m_pRingEnd - scan.m_pRing, long(scan.m_nRingLines) * scan.m_imgHw.bytesPerLine);
    }
    EXPECT_GT(scan.m_nRingLines, 0);
  }
}

// A move to a position goes home first, then forward by the units asked.
TEST_F(StartFamily, MoveToPosGoesHomeThenOut) {
  Open("default");
  scanner->PlaceCarriage(int64_t(3) * scanner->Config().motorFullStepsPerInch * 128);
  ASSERT_GT(scanner->CarriageUnits(), 0);
  const int units = scan.UnitDpi() / 2;
  EXPECT_TRUE(scan.MoveToPos(units));
  EXPECT_NEAR(double(scanner->CarriageUnits()), units, 1.0);
  EXPECT_TRUE(scan.MoveToPos(0));
  EXPECT_EQ(scanner->CarriageUnits(), 0);
}

// The pre-feed start: SCAN, ADFSEL and MOVE, each at once; the first failure
// ends it.
TEST_F(StartFamily, PrefetchScanStartsTheFeeder) {
  Open("gl846", "models/gl846");
  scanner->ClearLog();
  EXPECT_TRUE(scan.PrefetchScan(0));
  EXPECT_EQ(*scanner->Field("SCAN"), 1u);
  EXPECT_EQ(*scanner->Field("ADFSEL"), 1u);
  Open("gl846", "models/gl846");
  scanner->FailNextRequests(100);
  EXPECT_FALSE(scan.PrefetchScan(0));
}

}  // namespace
