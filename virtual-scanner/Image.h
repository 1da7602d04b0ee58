// The image path of the virtual scanner: what lies on the glass and in the
// feeder (Glass.cpp, Chart.cpp), the image sensor (Sensor.cpp), and the
// acquisition that turns sensor lines into the controller's image stream
// (Acquisition.cpp, Compression.cpp). Internal to the virtual scanner.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Blocks.h"
#include "VirtualScanner.h"

namespace vscan {

struct Device;

// Places on the glass, in 1/1200 inch (README: model facts).
namespace glass {
inline constexpr double kUnit = 1200;          // positions per inch
inline constexpr double kHousingEnd = 96;      // black housing before the strip
inline constexpr double kStripEnd = 840;       // white strip up to the document origin
inline constexpr double kDocumentY = 840;      // document origin
inline constexpr double kDocumentWidth = 10200;
inline constexpr double kDocumentLength = 14040;
inline constexpr double kMarkLeftX1 = 240, kMarkLeftY0 = 480, kMarkY0 = 600, kMarkY1 = 720;
inline constexpr double kBlack = 0.03, kWhite = 0.90, kLid = 0.85;
inline constexpr double kTaX0 = 2400, kTaX1 = 7800, kTaY0 = 96, kTaY1 = 7296;
// A negative: the film base's transmittance per colour (an orange mask:
// densities 0.10, 0.26, 0.46) and the image's density above it, in
// proportion to the document's level, up to kFilmRange at paper white.
inline constexpr double kFilmBase[3] = {0.80, 0.55, 0.35};
inline constexpr double kFilmRange = 1.8;
}  // namespace glass

// A page image: RGB reflectances, 16 bits per sample (65535 = paper white).
struct PageImage {
  int width = 0, height = 0;
  double dpi = 300, dpiY = 300;  // across and along
  std::vector<uint16_t> rgb;
  double LengthUnits() const { return height * glass::kUnit / dpiY; }
};

// Loads a PNG as a page. False with a message when it cannot.
bool LoadPng(const std::string& path, PageImage* page, std::string* error);

// The built-in chart, in document coordinates (1/1200 inch from the origin).
const std::vector<ChartFeature>& ChartLayout();

// The glass and the sheets: the truth the sensor sees.
class Glass {
 public:
  explicit Glass(const ModelConfig& config);
  // ':'-separated PNG files: the first lies on the glass, each is a sheet of
  // the feeder's stack. A file that does not load: a message on standard
  // error, and the chart in its place. Empty: the chart.
  bool SetPages(const std::string& list, std::string* error);
  // Reflectances of n points of a row at y, x = x0 + i dx: a plane per
  // colour, point i of colour c at [c n + i]. The rows are kept while they
  // repeat (consecutive sensor lines often fall on one row of a page); the
  // pointer holds until three more rows are asked for or the glass changes.
  const float* FlatbedRow(double y, double x0, double dx, int n) const;
  // Light through the transparency adapter (transmittance), the same way.
  const float* AdapterRow(double y, double x0, double dx, int n) const;
  // Row `row` (from the leading edge) of sheet s, front or back (that side's
  // image mirrored across when `mirrored`); the feeder's background outside
  // the sheet.
  const float* SheetRow(int sheet, bool back, double row, double lengthUnits, double x0, double dx, int n,
                        bool mirrored = false) const;
  Rgb FlatbedAt(double x, double y) const;
  Rgb AdapterAt(double x, double y) const;
  // The film in the adapter's holder: the document as a positive
  // transparency, or as its negative.
  void SetFilm(Film film) {
    film_ = film;
    Forget();
  }
  Rgb SheetAt(int sheet, bool back, double x, double row, double lengthUnits) const;
  const std::vector<PageImage>& Pages() const { return pages_; }
  bool UsesChart() const { return pages_.empty(); }
  // The origin marks with their inner corner at (x, y); none when shown is false.
  void SetOriginMarks(bool shown, double x, double y) {
    marksShown_ = shown;
    markX_ = x;
    markY_ = y;
    Forget();
  }

 private:
  // What makes a row what it is besides its points: where it comes from and
  // which of its kind it is (a page's pixel row, a band of the chart, a
  // state of the strip).
  struct RowKey {
    int source = 0;
    int page = 0;
    int64_t row = 0;
    bool mirror = false;
    float outside = 0;
    double x0 = 0, dx = 0;
    int n = 0;
    bool operator==(const RowKey&) const = default;
  };
  struct KeptRow {
    RowKey key;
    uint64_t used = 0;
    bool valid = false;
    std::vector<float> planes;
  };
  // The kept row of that key; *fresh when it is to be made.
  float* Keep(const RowKey& key, bool* fresh) const;
  void Forget() const;
  // The row's place among the document's rows (-1: off the page).
  int64_t DocumentRowOf(int page, double y) const;
  void DocumentRow(int page, double y, double x0, double dx, int n, bool mirror, float outside, float* out) const;
  bool marksShown_ = true;
  Film film_ = Film::kPositive;
  double markX_ = glass::kMarkLeftX1, markY_ = glass::kMarkY0;
  std::vector<PageImage> pages_;
  // Rows kept: enough for a CCD's three colour rows and its staggered
  // photosites, each row taken again a few lines later.
  mutable std::array<KeptRow, 48> kept_;
  mutable uint64_t uses_ = 0;
  // The page pixel of each point of the last image row made (-1: off the page).
  mutable RowKey columnsKey_;
  mutable std::vector<int> columns_;
  std::vector<double> chartEdges_;  // every chart feature's top and bottom, in order
};

// The image sensor of a model: per photosite and colour a dark level
// (converter counts at gain 1) and a response (relative), fixed by the seed.
class SensorModel {
 public:
  explicit SensorModel(const ModelConfig& config) { Seed(config, config.sensorSeed); }
  void Seed(const ModelConfig& config, uint64_t seed);
  double Dark(int photosite, int c) const;
  double Response(int photosite, int c) const;
  double DarkOfPeriod(int period) const;  // optical black, dummy and past-the-end periods
  // The converter noise of n consecutive samples of a line and colour, in
  // counts: uniform, seeded, a place of its own per line and colour. The
  // pointer holds until the next call.
  const float* Noise(uint64_t line, int c, int n) const;
  uint64_t seed = 0;
  int photosites = 0;

 private:
  // Noise values, the first kNoiseSpan of them repeated after them, so that
  // up to kNoiseSpan samples lie in one run from any place.
  static constexpr size_t kNoiseSpan = size_t(1) << 16;
  std::vector<float> dark_, response_, noise_;
  mutable std::vector<float> longNoise_;
};

// Counts of a perfect photosite under the warm lamp at reflectance 1.
double WhiteCounts(const ModelConfig& config, int channel);

// The compressed image stream: byte differences coded MSB first.
class StreamEncoder {
 public:
  explicit StreamEncoder(bool colour) : colour_(colour) {}
  void Encode(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);
  void Flush(std::vector<uint8_t>* out);  // the last bits, padded with zeros

 private:
  void Put(uint32_t bits, int count, std::vector<uint8_t>* out);
  bool colour_;
  std::array<uint8_t, 3> last_{};
  size_t index_ = 0;
  uint32_t acc_ = 0;
  int fill_ = 0;
};

// The scan: geometry from the registers, lines made on the shared clock
// into a bounded image buffer, read out through the image port.
class Acquisition {
 public:
  explicit Acquisition(Device& device) : device_(device) {}
  void PowerOn();
  void Start();  // MOVE with SCAN set
  void RegisterWritten(uint8_t r, uint8_t old, uint8_t value);
  void Reset(uint64_t at);  // SCANRESET written
  void MotorStopped();      // the carriage stays from the lines made by now
  void Update(uint64_t now);  // makes the lines due by now
  bool Serving() const;        // a scan runs or lines wait to be read
  // The image port: up to n buffered bytes; the time the next bytes are due
  // (0: none will come).
  size_t Read(uint8_t* out, size_t n);
  uint64_t Available() const;  // bytes a read gets now
  uint64_t NextDue() const;
  // When the buffer holds `more` bytes beyond what it holds now: the time the
  // step bringing the last of them is due, held to the steps the buffer takes
  // before it fills and to the step before a planted fault (the fault's own
  // when it is next), so that the lines before a fault come before it. For
  // the compressed stream and a paused scan, the next step's time; 0: none
  // will come.
  uint64_t DueFor(uint64_t more) const;
  // The time the first planted fault strikes (0: none will).
  uint64_t FaultDue() const;
  uint8_t LiveBits(uint8_t r, uint8_t* mask) const;
  ScanGeometry Geometry() const { return geometry_; }
  // Every scan started since power-on or the last ClearStarted, the last kStartedKept.
  std::vector<ScanGeometry> Started() const { return started_; }
  void ClearStarted() { started_.clear(); }
  static constexpr size_t kStartedKept = 256;
  ScanCounts Counts() const;
  void FaultAt(ScanFault fault, uint64_t line) { faults_.push_back({fault, line}); }
  uint64_t bufferBytes = 0;  // 0: the controller's image memory
  uint64_t lineDelayMicros = 0;  // real time each production step spends more

 private:
  struct Fault {
    ScanFault fault;
    uint64_t line;
  };
  void Decode(uint64_t now);
  void Produce(uint64_t step, uint64_t at);
  void SensorLine(uint64_t j, int channel, bool back, uint64_t at, float* out);
  void PlanLine();
  void PlanShading(int half, int channel);
  uint8_t GammaLevel(int channel, uint16_t sample);
  void Finish(uint64_t at);
  void Stop(uint64_t at);
  bool OfTheDocument() const;
  uint64_t Capacity() const;
  uint64_t Due(uint64_t step) const;
  void ApplyFault(const Fault& f);

  Device& device_;
  ScanGeometry geometry_;
  std::vector<ScanGeometry> started_;
  bool running_ = false;       // acquiring
  uint64_t steps_ = 0;         // production steps of the scan
  uint64_t made_ = 0;          // steps made
  uint64_t start_ = 0;         // acquisition start (first line's exposure)
  uint64_t pausedTotal_ = 0, pauseStart_ = 0;
  bool paused_ = false;
  double stepMicros_ = 0;      // one production step
  double sensorLineMicros_ = 0;
  int sensorLinesPerStep_ = 1;
  int periodSpeed_ = 1;        // photosites a pixel period reads
  int linesPerStep_ = 1;       // delivered lines (pairs: 2)
  // The drive: where line j is taken.
  ScanDrive drive_;
  bool motorRuns_ = false;
  double unitsPerSensorLine_ = 0;  // glass travel per sensor line, 1/1200 inch
  double y0_ = 0;                  // flatbed: glass y at the first line's exposure start
  int64_t motionLines_ = -1;       // sensor lines after which the glass stopped moving (-1: never)
  int64_t feederTravel0_ = 0;      // feeder: roller travel at the first line
  double feederUnitsPerMicro_ = 0;
  // The buffer: the port's bytes, and where each delivered line ends in
  // the stream.
  std::vector<uint8_t> buffer_;
  size_t head_ = 0;
  std::deque<uint64_t> lineEnds_;
  uint64_t linesMade_ = 0, linesRead_ = 0, linesDropped_ = 0, bytesRead_ = 0, bytesMade_ = 0;
  uint64_t scanCount_ = 0;  // SCANCNT: sensor lines since CLRLNCNT
  // Feeder: the sensor lines of the scan until the paper end (the trailing
  // edge off the feeder sensor); SCANCNT counts no post-feed line.
  uint64_t paperEndLines_ = UINT64_MAX;
  // Feeder: the search for the sheet ended without one; the scan ends then.
  uint64_t noSheetEnd_ = 0;
  uint64_t FeederLead(uint64_t accel, uint64_t feedl, ScanGeometry* g);
  bool backAlone_ = false;  // two-sided feeder: the back sensor alone
  int lightColour_ = 0;     // colour to gray: the colour the LEDs burn (0 red, 1 green, 2 blue)
  bool pad_ = false;        // compressed stream ended: zeros follow
  bool updating_ = false;
  bool ended_ = true;  // the last scan started has ended (and was counted)
  uint64_t scans_ = 0, noiseBase_ = 0;
  std::vector<uint8_t> lineBytes_, coded_;
  // A sensor line's photosites and the output pixels' shares of them.
  struct LinePlan {
    int pLo = 0, count = 0;   // the first photosite (may lie before the sensor) and how many
    std::vector<int> period;  // each photosite's pixel period
    std::vector<int> from, to;  // the photosites [from, to) each output pixel averages
    int width = 0;              // photosites of every output pixel when all are alike and in a row, else 0
  };
  LinePlan plan_;
  std::vector<float> work_[3], values_;
  std::vector<uint16_t> samples_[3];
  std::vector<float> base_[2][3], slope_[2][3];  // per side and channel, over the window's photosites
  // Per area and channel: the shading entries as factors (PlanShading).
  std::vector<float> darkFactor_[2][3], gainFactor_[2][3];
  std::vector<float> row_;
  // The gamma stage's 8-bit level of each 16-bit sample per channel, made
  // when first asked for.
  static constexpr uint16_t kNoLevel = 0xFFFF;
  std::vector<uint16_t> gammaLevels_;
  std::unique_ptr<StreamEncoder> encoder_;
  std::vector<Fault> faults_;
  uint8_t bwLast_ = 1;
  // Decoded when the scan starts: shading entries per side and channel, gamma.
  std::vector<uint16_t> shadeDark_[2][3], shadeGain_[2][3];
  bool shadeWhole_ = false;
  bool testPattern_ = false;
  // The sensor's timing as the registers set it: each channel's exposure
  // against the longest (1: all alike); the window's periods the controller
  // blanks (before DUMMY) and how late the line comes when DUMMY does not
  // cover the transfer gate; STAGGER: odd pixels a line late.
  float exposure_[3] = {1, 1, 1};
  int blankBelow_ = 0, gateShift_ = 0;
  bool staggerBit_ = false;
  double shadeUnity_ = 0x2000;
  GammaView gamma_;
};

}  // namespace vscan
