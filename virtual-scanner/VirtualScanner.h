// The virtual scanner: a scanner in software that answers the driver over the
// USB layer as the hardware does. This header is its control and observation
// interface for tests and the demonstration.
//
// A device is built from blocks, one file each: the USB function
// (UsbFunction.cpp), the bridge that decodes vendor requests (Bridge.cpp), the
// controller's registers (Controller.cpp), the analog front end
// (FrontEnd.cpp), and the board around them: lines and LEDs, lamps, sensors,
// motor and carriage, feeder, EEPROM (Blocks.h). Each block is a state record
// with handlers and a reset.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "UsbBackend.h"
#include "Wiring.h"

namespace vscan {

// The scanner's USB ids, as the device knows them.
inline constexpr uint16_t kVendorId = 0x7A9B;
inline constexpr uint16_t kProductId = 0x9100;

enum class Chip { GL646, GL841, GL843, GL843Ex, GL846 };
enum class FrontEndKind { WM8199, AD9826, ES8140, HT82V36 };
enum class SensorKind { CCD, CIS };

// A front-panel button: the code it raises in the interrupt status byte and
// the bit it pulls low in the GPIO level byte.
struct PanelButton {
  std::string name;
  uint8_t interruptCode = 0;
  uint8_t gpioBit = 0;
};

struct ModelConfig {
  std::string name;
  uint16_t vendorId = kVendorId;
  uint16_t productId = kProductId;
  uint16_t bcdDevice = 0x602;
  bool highSpeed = true;
  Chip chip = Chip::GL846;
  FrontEndKind frontEnd = FrontEndKind::WM8199;
  // Mechanics and optics.
  int motorFullStepsPerInch = 1200;  // full steps of the carriage motor per inch of travel
  SensorKind sensor = SensorKind::CIS;
  int sensorDpi = 1200;              // optical resolution across the line
  int sensorPixels = 10200;          // pixels of one sensor line at sensorDpi
  std::string productName = "Lumafolio 9100";
  std::string serialNumber = "0000001";
  bool hasProductName = true;
  bool hasSerialNumber = true;
  uint8_t serialIndex = 3;
  uint8_t configurationValue = 1;
  bool hasConfiguration = true;
  // Panel: the GPIO level byte while no button is pressed, and the buttons.
  uint8_t gpioIdle = 0x1B;
  std::vector<PanelButton> buttons;
  // Serial flash: size in bytes and identification.
  uint32_t flashSize = 2 * 1024 * 1024;
  uint8_t flashId[3] = {0x5A, 0x40, 0x15};
  // Endpoints of the one interface, in descriptor order. Empty: bulk OUT 0x01,
  // bulk IN 0x82 and interrupt IN 0x83 with packet sizes by speed.
  std::vector<usbp::EndpointDescriptor> endpoints;

  // ---- the board (Board.cpp) ----
  // General-purpose output lines of the seven segments a to g, and the LEDs.
  std::vector<int> sevenSegmentLines;
  std::vector<NamedLed> leds;
  BoardSwitch afeClockSwitch;    // front-end clock
  BoardSwitch sensorPowerSwitch; // image sensor power
  BoardSwitch motorPowerSwitch;  // flatbed motor power selector (value = mask)
  BoardSwitch homeSwitch;        // home-sensor input: value = home sensor, value ^ mask = document sensor
  BoardSwitch busPowerInput;     // reads value while the scanner runs on bus power, value ^ mask on mains
  MotorSelect motorSelect;
  bool coverOnGpio16 = false;    // the cover switch also drives general-purpose line 16 (1 = closed)
  // ---- lamps, mechanics and feeder (Lamp.cpp, Mechanics.cpp, Feeder.cpp) ----
  bool hasTransparencyLamp = false;
  BoardSwitch adapterInput;      // transparency adapter's connector: reads value while plugged, value ^ mask unplugged
  int lampWarmUpMs = 10000;   // a cold lamp's warm-up to full light
  int lampCoolDownMs = 30000; // a warm lamp's cooling to cold while it is off
  // A cold-cathode lamp's inverter: switched by LAMPPWR's edges, not its level.
  bool pulsedLamp = false;
  // The exposure (microseconds) at which the white strip gives the model's
  // white counts; the signal is in proportion to the exposure time.
  int whiteExposureMicros = 1350;
  int unitDpi = 600;               // the driver's carriage unit, 1/unitDpi inch
  bool hasFlatbed = true;
  int carriageTravelMils = 12000;  // home sensor to the far end stop
  int rearStopMils = 100;          // home sensor to the rear end stop
  bool hasFeeder = false;
  int feederFullStepsPerInch = 0;
  int documentSensorMils = 500;    // along the paper path from the pick roller
  int feederSensorMils = 2000;
  int feederExitMils = 4000;
  int sheetGapMils = 1000;         // between sheets picked one after the other
  // ---- the serial EEPROM behind EPROMSEL (GL843 family and GL846): 64 words ----
  bool hasEeprom = true;
  // ---- the image path (Sensor.cpp, Glass.cpp, Acquisition.cpp) ----
  int sensorSpeed = 1;            // photosites read in one pixel period
  int opticalBlackPeriods = 24;   // masked periods at the start of the line
  int dummyPeriods = 8;           // periods without a photosite after them
  int lineDistance = 0;           // CCD: sensor lines between colour rows
  int staggerLines = 0;           // CCD: odd photosites this many lines behind
  int frontScanMils = 2250;       // feeder: the front sensor's line along the paper path
  bool twoSidedFeeder = false;
  // Two-sided feeder: the sensor select. Its bits at value: the back sensor
  // alone; at value ^ mask: the front alone; otherwise both, in pairs.
  BoardSwitch sideSwitch;
  int backSensorGapMils = 500;    // two-sided feeder: the back sensor behind the front one
  uint64_t sensorSeed = 0x5EED;   // per-pixel dark level, response and noise
};

// The built-in models: "default" (the product's own), and one per controller
// generation and front end.
std::vector<std::string> ModelNames();
// The model of that name; an empty name means "default". False when unknown.
bool FindModel(const std::string& name, ModelConfig* out);
ModelConfig Model(const std::string& name);  // "default" when unknown

enum class RequestKind { Control, BulkOut, BulkIn, InterruptIn, Reset, ReEnumerate, Abort };

// One entry of the device's request log.
struct LoggedRequest {
  uint64_t sequence = 0;
  uint64_t timeMicros = 0;
  RequestKind kind = RequestKind::Control;
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;  // the function of a vendor request
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  uint8_t endpoint = 0;
  std::vector<uint8_t> data;  // OUT data as sent, IN data as answered (bulk: at most 512 bytes)
  int result = 0;             // usbp::UsbResult
  std::string text;           // decoded
  bool IsVendor(uint16_t function) const { return kind == RequestKind::Control && bRequest == 0xA0 && wValue == function; }
};

// One register write as the controller applied it.
struct RegisterWrite {
  uint8_t reg = 0;
  uint8_t value = 0;
};

// ---- the image path: what the scan sees and makes ----
// Reflectance (or transmittance) per colour, 0 to 1.
// The film in the transparency adapter's holder.
enum class Film { kPositive, kNegative };

struct Rgb {
  double r = 0, g = 0, b = 0;
  double operator[](int c) const { return c == 0 ? r : c == 1 ? g : b; }
};

// A feature of the built-in chart: a rectangle on the glass in 1/1200 inch
// (x across from the first photosite, y from the home position), [x0, x1) x [y0, y1).
struct ChartFeature {
  std::string name;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  Rgb reflectance;
};

enum class ScanArrangement { Gray, PixelRate, LineRate };

// The scan as the device decoded it from the registers when it started.
struct ScanGeometry {
  bool started = false;
  int strPixel = 0, endPixel = 0;  // pixel periods
  int dpiSet = 0, asicDpi = 0;
  double xDpi = 0;                 // output pixels per inch across
  int pixels = 0;                  // per line
  int depth = 8;                   // bits per sample: 1, 8, 16
  bool colour = false;
  ScanArrangement arrangement = ScanArrangement::Gray;
  int grayChannel = 1;             // 0 red, 1 green, 2 blue
  uint32_t lineCount = 0;          // LINCNT: sensor lines
  uint32_t lines = 0;              // lines delivered (a pair counts two)
  uint32_t lineBytes = 0;          // bytes of one delivered line (line-rate: one plane)
  double linePeriodMicros = 0;     // one sensor line
  double yDpi = 0;                 // sensor lines per inch of travel (0: static)
  bool motor = false, feeder = false, twoSided = false;
  // Both sides at once in one colour line (two-sided, FILTER 0, CCDLMT 0,
  // contact sensors): the front in sample 0, the back in sample 1.
  bool colourToGray = false;
  bool shading = false, gamma = false, averaging = false, compressed = false;
  double y0 = 0;                   // flatbed: glass y of the first line (1/1200 inch)
  // Feeder start: motor steps from the run's start to the first line (the
  // acceleration, the feed to the feeder sensor and PREFED); noSheet: no
  // paper reached the sensor within the acceleration and FEEDL steps.
  uint64_t leadSteps = 0;
  bool noSheet = false;
};

struct ScanCounts {
  uint64_t linesMade = 0;     // delivered lines put into the image buffer
  uint64_t linesRead = 0;     // taken whole by the host
  uint64_t linesDropped = 0;  // made but never read (the scan stopped)
  uint64_t bytesBuffered = 0;
  uint64_t bytesHeld = 0;     // bytes the device's buffer holds, read ones not yet dropped included
  uint64_t bufferCapacity = 0;
  uint64_t sensorLines = 0;   // SCANCNT
  bool acquiring = false;
  bool paused = false;        // the buffer is full: the motor waits
};

enum class ScanFault { Unplug, Stall, Jam, CoverOpen };

struct Device;  // the blocks of one device (Device.h)

class VirtualScanner final : public usbp::UsbDevice, public std::enable_shared_from_this<VirtualScanner> {
 public:
  explicit VirtualScanner(ModelConfig config);
  ~VirtualScanner() override;

  const ModelConfig& Config() const;

  // ---- control ----
  // The next n vendor requests fail without effect.
  void FailNextRequests(int n);
  // The same, after the next `after` vendor requests went through.
  void FailRequestsAfter(int after, int n);
  // The device is pulled off the bus: a power loss. Plug() brings it back.
  void Unplug();
  void Plug();
  bool Plugged() const;
  // A hold for a test: the control request after the next `after` ones
  // waits, unanswered and unlogged, until ReleaseControl; HoldingControl
  // tells that it waits.
  void HoldControlAfter(int after);
  bool HoldingControl() const;
  void ReleaseControl();
  // Status answers of the busy poll: busy for the next n polls; -1 for ever.
  void SetBusyPolls(int n);
  // The next n register reads through the status request answer a wrong
  // marker byte.
  void WrongMarkerOnNextReads(int n);

  // Bulk pipe faults: the next transfer on the endpoint stalls (until the
  // host clears the halt); the pipes move at most n more bytes, then go
  // silent (n < 0: no limit).
  void StallNextBulk(uint8_t endpoint);
  void StopBulkAfter(int64_t bytes);
  // The next n flash programs leave the flash as it was.
  void FailFlashPrograms(int n);
  // The flash reports write in progress for ever.
  void SetFlashStuckBusy(bool stuck);

  // The device stops answering on every endpoint, still on the bus, as a
  // hung firmware does: each control request and pipe transfer waits out the
  // host's time-out (an abort of its endpoint ends the wait) and fails.
  // Hang(false) lets it answer again; so does a replug.
  void Hang(bool hung);
  // Hung while the file exists (DRAVEX_VIRTUAL_HANG of the module); empty:
  // no file.
  void HangWhileFileExists(const std::string& path);
  // The other faults a person sets from the environment, each while its
  // file exists, looked at with every request: the bulk pipes silent as
  // StopBulkAfter(0) makes them (DRAVEX_VIRTUAL_SILENT), pulled off the bus
  // (DRAVEX_VIRTUAL_UNPLUG; back, powered on anew, once the file is gone),
  // the carriage held (DRAVEX_VIRTUAL_HOLD). Empty: no file.
  void SilentWhileFileExists(const std::string& path);
  void UnpluggedWhileFileExists(const std::string& path);
  void HeldWhileFileExists(const std::string& path);

  // ---- unplug in the middle of an operation ----
  // The next n requests (control requests and pipe transfers) are answered,
  // then the device is pulled off the bus as Unplug() does.
  void UnplugAfterRequests(int n);
  // The bulk pipes move n more bytes; the transfer that would move more moves
  // only those and fails with the device gone.
  void UnplugAfterBytes(int64_t n);

  // Front-panel buttons, by index into the model's buttons.
  void PressButton(size_t index);
  void ReleaseButton(size_t index);
  // The scanner presses (and releases) the button itself, once, a second
  // after it has ended that many scans of the document from now: flatbed runs whose first
  // line lies past the origin marks and feeder pages, not the calibration
  // passes. 0 scans: no press. With intoMicros, that long into the scan
  // after them instead (as that scan ends, if it ends sooner).
  void PressButtonAfterScans(size_t index, int scans, std::optional<uint64_t> intoMicros = std::nullopt);
  // The board's power input: on bus power or on mains.
  void SetBusPowered(bool bus);
  // The carriage placed by hand (microsteps of 1/128 full step from home); a
  // running motor stops.
  void PlaceCarriage(int64_t microsteps);
  // The carriage held where it is (a jam of the mechanics): the motor runs on
  // without it, and a backward run's home stop never comes; released, the
  // next run moves it again.
  void HoldCarriage(bool held);
  // Sheets laid in the feeder's tray, top sheet first, each its length in mils.
  void LoadFeeder(const std::vector<int>& sheetLengthsMils);
  void SetCoverOpen(bool open);
  void SetFeederJam(bool jammed);  // the paper stops; DOCJAM latches
  // The feeder's calibration sheet laid in the tray under the sheets there:
  // plain white (the strip's 90 %) on both sides, its length in mils.
  void LoadCalibrationSheet(int lengthMils);
  // The transparency adapter plugged in or not (plugged at power-on); an
  // unplugged adapter gives no light.
  void SetAdapterPlugged(bool plugged);
  void SetEeprom(uint8_t address, const std::vector<uint16_t>& words);
  // The persistent state (flash, EEPROM, the user-data areas of controller
  // memory) to and from a file. False with a message when the file cannot be
  // written, cannot be read, or does not hold this model's state; a failed
  // load changes nothing.
  bool SaveState(const std::string& path, std::string* error = nullptr);
  bool LoadState(const std::string& path, std::string* error = nullptr);
  // Loads the file now when it exists and saves to it whenever the driver
  // closes the device (the demonstration's DRAVEX_VIRTUAL_STATE).
  bool UseStateFile(const std::string& path, std::string* error = nullptr);

  // ---- observation ----
  std::vector<LoggedRequest> Requests() const;  // oldest first, bounded
  std::vector<LoggedRequest> VendorRequests(uint16_t function) const;
  void ClearLog();
  std::vector<RegisterWrite> RegisterWrites() const;  // bounded, oldest first
  uint8_t Register(uint8_t r) const;  // the controller's register file, as written
  uint8_t RegisterAsRead(uint8_t r) const;  // as a read answers: status and input bits from the device's state
  // The register as the hardware would hold it; the status and input bits the
  // device computes stay at the value set until ReleaseRegister or a power loss.
  void SetRegister(uint8_t r, uint8_t value);
  void ReleaseRegister(uint8_t r);
  // A wrong value planted for a test: the register's bits of mask take
  // value's now and at every write of the host, whatever it writes, until
  // ReleaseOverride.
  void OverrideRegister(uint8_t r, uint8_t value, uint8_t mask = 0xFF);
  void ReleaseOverride(uint8_t r);
  uint16_t FrontEndRegister(uint8_t a) const;
  void SetFrontEndRegister(uint8_t a, uint16_t value);
  // The front end's output for an input level (converter counts at gain 1)
  // on channel 0-2 under its current gain and offset codes.
  uint16_t FrontEndOutput(int channel, double input) const;
  uint8_t BridgeRegister(uint8_t r) const;
  // Controller memory: bytes at a byte address (older chips: 32 x the
  // address-register value; GL846: the bus address).
  std::vector<uint8_t> Memory(uint32_t address, size_t n) const;
  void SetMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> TableMemory(uint16_t address, size_t n) const;  // SRAM
  std::vector<uint8_t> SlaveMemory(uint32_t address, size_t n) const;
  uint16_t BusWord(uint32_t address) const;  // APB register space
  std::vector<uint8_t> Flash(uint32_t address, size_t n) const;
  void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  int FlashEraseCount() const;
  int FlashProgramCount() const;
  uint8_t InterruptStatus() const;  // without clearing it
  // A register field of the device's chip by name, decoded from its register
  // file (ChipFields.h); none when the device does not model it on this chip.
  std::optional<uint32_t> Field(const std::string& name) const;
  int OpenCount() const;  // times the device was opened
  // The board, lamps (0 reflective, 1 transparency), mechanics and tables.
  BoardView Board() const;
  std::vector<LedView> Leds() const;
  LedState Led(const std::string& name) const;
  uint8_t SevenSegments() const;    // bit s: segment a + s lit
  char SevenSegmentDigit() const;   // '0'-'9', 'A' 'b' 'C' 'd' 'E' 'F' 'H', ' ' dark, '?' no glyph
  LampView Lamp(int lamp) const;
  CarriageView Carriage() const;
  int64_t CarriageSteps(int stepSel) const;  // in motor steps of 2^stepSel per full step
  int64_t CarriageUnits() const;             // in 1/unitDpi inch of the model
  FeederView Feeder() const;
  std::vector<uint16_t> Eeprom() const;
  std::vector<uint8_t> UserRecord(int n) const;  // 32 bytes at the user address the registers give
  GammaView Gamma() const;
  // An 8-bit output level of a 16-bit sample through channel c's table.
  uint8_t ApplyGamma(int channel, uint16_t sample) const;
  std::vector<uint16_t> MotorPhaseTable() const;  // GL846: the 64 words the motor steps through now
  int MotorSpiStarts() const;                     // GL846: SPI_MOT pulses that started the SPI motor interface
  int ResetCount() const;
  int ReEnumerateCount() const;

  // ---- the image path: control and observation (Glass.cpp, Acquisition.cpp) ----
  // The page on the glass and the feeder's sheets: ':'-separated PNG files
  // (empty: the built-in chart). A file that does not load is reported here
  // and on standard error, and the chart takes its place.
  bool SetPages(const std::string& pngList, std::string* error = nullptr);
  // The origin marks moved so that their inner corner (the bar's top edge,
  // the left mark's right edge) lies at (x, y) on the glass, 1/1200 inch;
  // or taken away, leaving the white strip. A power loss keeps them.
  void SetOriginMarks(double x, double y);
  void RemoveOriginMarks();
  Rgb PageTruth(double x, double y) const;  // the flatbed glass, 1/1200 inch
  // The film laid in the transparency adapter's holder (a positive at
  // power-on; DRAVEX_VIRTUAL_FILM "negative" or "positive"): the page as a
  // positive transparency, or its negative on an orange film base. The
  // source the driver selects does not change it.
  void LoadFilm(Film film);
  // Transmittance through the adapter at (x, y) on the glass, 1/1200 inch
  // (0 outside its area).
  Rgb FilmTruth(double x, double y) const;
  // A feeder sheet (in pick order), front or back, at x and at `row` from
  // its leading edge (1/1200 inch).
  Rgb SheetTruth(int sheet, bool back, double x, double row) const;
  std::vector<ChartFeature> ChartFeatures() const;  // on the glass
  // The sensor: per photosite and channel its dark level (converter counts
  // at gain 1) and response (relative); the counts of a perfect photosite
  // at reflectance 1 under the warm lamp.
  double SensorDark(int photosite, int channel) const;
  double SensorResponse(int photosite, int channel) const;
  double SensorWhite(int channel) const;
  // The dark level of a pixel period without a photosite (optical black,
  // dummy, past the last photosite), converter counts at gain 1.
  double PeriodDark(int period) const;
  void SetSensorSeed(uint64_t seed);
  // The image buffer's size in bytes (0: the controller's image memory).
  void SetImageBufferBytes(uint64_t bytes);
  ScanGeometry Scan() const;
  // Every scan started (calibration passes too) since power-on or
  // ClearStartedScans, oldest first, the last 256.
  std::vector<ScanGeometry> StartedScans() const;
  void ClearStartedScans();
  ScanCounts ScanLines() const;
  // A fault when the scan makes delivered line `line` (0 = the first).
  void FaultAtLine(ScanFault fault, uint64_t line);
  // A machine slower than the device's timing: every production step (a
  // line, a pair) spends this much real time more (0: none).
  void SetLineDelay(uint64_t realMicros);
  // A loaded machine: after each answer the host takes this much real time
  // more, the clock running, before it goes on (0: none).
  void SetHostLatency(uint64_t realMicros);
  // While on, the device counts the CPU time it spends answering requests
  // and its control and observation calls (in nanoseconds), and the calls
  // (each reads the thread's CPU clock twice). Off at the start: the clock
  // reads cost more than a short request.
  void CountWork(bool on);
  uint64_t WorkNanos() const;
  uint64_t WorkCalls() const;

  // ---- usbp::UsbDevice ----
  usbp::DeviceFacts Facts() override;
  std::string Location() override;
  int Open() override;
  void Close() override;
  int SetConfiguration(uint8_t value) override;
  int ClaimInterface(uint8_t number) override;
  int ReleaseInterface(uint8_t number) override;
  int Control(const usbp::ControlSetup& setup, uint8_t* data, uint32_t* transferred, unsigned timeoutMs) override;
  int Transfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t* transferred, unsigned timeoutMs) override;
  int Abort(uint8_t endpoint) override;
  int AbortPending(uint8_t endpoint) override;
  void ClearAbort(uint8_t endpoint) override;
  int Reset() override;
  int ReEnumerate() override;

  Device& Blocks() { return *device_; }

 private:
  friend class VirtualBus;
  // A replugged device: the blocks of another object, powered on anew.
  explicit VirtualScanner(std::unique_ptr<Device> device);
  // Gives up the blocks to a replugged object; this one stays unplugged.
  std::unique_ptr<Device> Retire();

  // A control request under the lock; *latency: the host's extra real time
  // to spend after it.
  int ControlLocked(const usbp::ControlSetup& setup, uint8_t* data, uint32_t* transferred, unsigned timeoutMs,
                    uint64_t* latency);
  // One pass of a bulk transfer (the image port may ask for another).
  int TransferPart(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t* transferred, unsigned timeoutMs,
                   uint64_t deadline, uint64_t* sleepUntil, bool* again);
  // The aborts of an endpoint so far; a transfer's waits until the clock
  // reaches until, ended by an abort of its endpoint after the count
  // `aborts` (then false).
  uint64_t AbortsOf(uint8_t endpoint);
  bool WaitUnlessAborted(uint8_t endpoint, uint64_t aborts, uint64_t until);
  // The device's lock. While a caller holds it the device works: the clock
  // stands still (the device's own computing takes no virtual time, so a
  // slow machine makes a scan slower, never late) and the thread's CPU time
  // is counted.
  class WorkLock {
   public:
    void lock();
    void unlock();
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> cpu{0}, calls{0};

   private:
    std::mutex m_;
    std::optional<platform::ClockHold> hold_;
    bool counted_ = false;
    uint64_t cpuStart_ = 0;
  };
  mutable WorkLock lock_;
  std::unique_ptr<Device> device_;
  // Aborts by endpoint (number, and 16 more for IN), and the wake of the
  // transfers that wait meanwhile; apart from the device's lock, which a
  // waiting transfer does not hold.
  std::mutex abortLock_;
  std::condition_variable abortWake_;
  std::array<uint64_t, 32> aborts_{};
  std::array<bool, 32> abortStays_{};  // AbortPending until ClearAbort
  // The test's hold of a control request, apart from the device's lock.
  mutable std::mutex holdLock_;
  std::condition_variable holdWake_;
  int holdAfter_ = -1;
  bool holding_ = false;
};

// The virtual bus: every attached virtual device; a backend of the USB layer.
class VirtualBus final : public usbp::UsbBackend {
 public:
  static VirtualBus& Instance();
  const char* Name() const override { return "virtual"; }
  std::vector<std::shared_ptr<usbp::UsbDevice>> Devices(uint16_t vendorId, uint16_t productId) override;

  std::shared_ptr<VirtualScanner> Attach(const ModelConfig& config);
  void Detach(const std::shared_ptr<VirtualScanner>& device);
  void DetachAll();
  std::vector<std::shared_ptr<VirtualScanner>> Attached() const;
  // The device unplugged and plugged in again as the bus sees a real one: a
  // new device object (a new location) in the old one's place on the bus,
  // with its flash, EEPROM, mechanics and state file; the old object stays
  // unplugged for good. Null when the device is not attached.
  std::shared_ptr<VirtualScanner> Replug(const std::shared_ptr<VirtualScanner>& device);

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<VirtualScanner>> devices_;
};

// Makes the virtual bus the USB layer's virtual backend (for tests that link
// the virtual scanner directly).
void InstallBackend();

// The model's buttons pressed by the scanner itself (DRAVEX_VIRTUAL_PRESS of
// the module): a comma-separated list of BUTTON@N, the button (delete, color,
// gray or text) pressed once N scans of the document (1 up) have ended, or
// BUTTON@N+Ts, T seconds into the scan after the N-th (0 for N: into the
// first). False, with a message on standard error and nothing planned, for
// an unknown button, one the model lacks or a bad number.
bool PlanPresses(VirtualScanner& device, const std::string& presses);
// The Color button after that many scans (DRAVEX_VIRTUAL_COLOR_PRESS_AFTER):
// the short form of color@N.
bool PlanColourPress(VirtualScanner& device, const std::string& scans);

}  // namespace vscan

namespace vscan {
// The compressed image stream (COMPENB): each byte coded as its difference
// from the byte 3 before (colour) or 1 before (gray), MSB first.
std::vector<uint8_t> CompressStream(const std::vector<uint8_t>& bytes, bool colour);
std::vector<uint8_t> DecompressStream(const std::vector<uint8_t>& codes, size_t bytes, bool colour);
}  // namespace vscan

// The module's entry point: attaches one device of the named model (once) and
// returns the virtual bus.
extern "C" usbp::UsbBackend* dravex_virtual_scanner_backend(const char* model);
