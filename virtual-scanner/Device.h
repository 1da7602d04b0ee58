// The blocks of one virtual device. Internal to the virtual scanner.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "Blocks.h"
#include "Image.h"
#include "VirtualScanner.h"

namespace vscan {

struct FieldPlace;

// Protocol generation of a release number, as the bridge firmware tells them.
enum class Generation { First, Second, Third, Fourth };
Generation GenerationOf(uint16_t bcd);

// A bounded ring of entries, oldest dropped first.
template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : capacity_(capacity) {}
  void Push(T item) {
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(item));
  }
  std::vector<T> Items() const { return {items_.begin(), items_.end()}; }
  void Clear() { items_.clear(); }
  T* Last() { return items_.empty() ? nullptr : &items_.back(); }

 private:
  size_t capacity_;
  std::deque<T> items_;
};

struct Device;

// A byte memory that holds only the pages written; unwritten bytes read 0.
class SparseMemory {
 public:
  uint8_t Get(uint32_t address) const;
  void Set(uint32_t address, uint8_t value);
  void Read(uint32_t address, uint8_t* out, size_t n) const;
  void Write(uint32_t address, const uint8_t* in, size_t n);
  void Clear() { pages_.clear(); }

 private:
  static constexpr uint32_t kPage = 4096;
  std::map<uint32_t, std::array<uint8_t, kPage>> pages_;
};

// The controller's memories: DRAM (image buffer, tables, user data), the
// table memory (SRAM), the APB word space of the bus bridge, the slave
// controller's memory; and the address pointers the registers set.
class Memories {
 public:
  void PowerOn();
  SparseMemory dram;
  SparseMemory sram;
  SparseMemory slave;
  std::map<uint32_t, uint16_t> apb;  // word address -> word
  uint32_t dramPointer = 0;  // byte address of the next memory transfer
  uint16_t sramPointer = 0;
  uint32_t transferAddress = 0;  // bridge requests 0x8B/11 (flash and slave)
  uint32_t apbAddress = 0;
};

// The NOR serial flash: erase sets 64 KB sectors to 0xFF, programming only
// clears bits, inside one 256-byte page; a write-enable latch that each
// program and erase clears; commands are ignored while it is busy.
class SerialFlash {
 public:
  explicit SerialFlash(uint32_t size) : data_(size, 0xFF) {}
  bool Busy() const;
  uint8_t Status() const;  // bit 0 write in progress, bit 1 write enabled
  void WriteEnable(bool on);
  void PageProgram(uint32_t address, const uint8_t* bytes, size_t n);
  void SectorErase(uint32_t address);
  void ChipErase();
  void Read(uint32_t address, uint8_t* out, size_t n) const;
  // The bridge firmware waits for the flash; false when it stays busy.
  bool WaitIdle() const;
  uint32_t Size() const { return uint32_t(data_.size()); }
  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  int eraseCount = 0;
  int programCount = 0;
  int failPrograms = 0;
  bool stuckBusy = false;

 private:
  std::vector<uint8_t> data_;
  bool wel_ = false;
  uint64_t busyUntil_ = 0;
};

// The SPI controller of release number 0x602 at bus address 0x03000000.
class SpiController {
 public:
  explicit SpiController(Device& device) : device_(device) {}
  void PowerOn();
  void Write(uint32_t address, const uint8_t* bytes, size_t n);
  void Read(uint32_t address, uint8_t* out, size_t n);

 private:
  void WriteWord(uint32_t offset, uint16_t word);
  void Start(uint16_t how);
  Device& device_;
  uint16_t divider_ = 0, control_ = 0, status_ = 0, lengthMode_ = 0, commandLo_ = 0, commandHi_ = 0;
  std::deque<uint16_t> tx_, rx_;
};

// The bulk pipes against the transfer the last set-up announced.
class BulkEngine {
 public:
  explicit BulkEngine(Device& device) : device_(device) {}
  enum class Target { None, MemoryRead, MemoryWrite, SramRead, SramWrite, RegisterPairs, RegisterRead, BusRead, BusWrite, ImageRead };
  void PowerOn();
  // A port-form set-up on the selected port, or an address-form set-up.
  int PortSetup(uint8_t port, const uint8_t* header, std::string* text);
  int AddressSetup(uint16_t direction, const uint8_t* header, std::string* text);
  // End or cancel: unsent IN data is dropped; OUT data received is kept.
  void End();
  // A transfer on a bulk endpoint. *waitMs is set when the device stays
  // silent and the host's time-out runs out. Image reads: the caller sleeps
  // until *sleepUntil (when later than now) and, with *again, asks for the
  // rest; deadline is the host's time-out on the shared clock.
  int Transfer(bool in, uint8_t* data, uint32_t length, uint32_t* transferred, unsigned timeoutMs, unsigned* waitMs,
               uint64_t deadline, uint64_t* sleepUntil, bool* again);
  bool Busy() const;
  void StopAfter(int64_t bytes) { budget_ = bytes; }

 private:
  void Commit();
  void Fill(uint8_t* out, uint32_t n);
  int ImageTransfer(uint8_t* data, uint32_t length, uint32_t* transferred, uint64_t deadline, uint64_t* sleepUntil,
                    bool* again);
  Device& device_;
  Target target_ = Target::None;
  uint32_t remaining_ = 0;
  uint32_t busAddress_ = 0;
  std::vector<uint8_t> out_;        // OUT data of the current transfer not yet applied
  std::vector<uint8_t> regReply_;   // reply of a register bulk read
  size_t regReplyPos_ = 0;
  uint32_t announced_ = 0;
  uint64_t busyUntil_ = 0;
  int64_t budget_ = -1;
};

// The front panel: button levels on the GPIO port and the interrupt status byte.
class Panel {
 public:
  explicit Panel(Device& device) : device_(device) {}
  void PowerOn();
  void Press(size_t index);
  void Release(size_t index);
  uint8_t Level() const;
  uint8_t TakeInterrupt();  // read-to-clear
  uint8_t Interrupt() const { return interrupt_; }
  // Presses and releases button index once, a second after the first
  // interrupt read that follows the end of the scans-th scan of the
  // document from now; 0 scans: never. With intoMicros, that long into the
  // scan after it instead (or as that scan ends, if it is shorter).
  void PressAfterScans(size_t index, int scans, std::optional<uint64_t> intoMicros = std::nullopt);
  // A scan of the document started at `at`, runs at `now`, has ended.
  void ScanStarted(uint64_t at);
  void ScanRunning(uint64_t now);
  void ScanEnded();

 private:
  struct Planned {
    size_t index;
    uint64_t afterScans;                  // scans of the document ended before it
    std::optional<uint64_t> intoMicros;   // into the next scan; none: as the scan ends
  };
  void PressOnce(size_t index);
  Device& device_;
  std::vector<bool> pressed_;
  uint8_t interrupt_ = 0;
  std::vector<Planned> planned_;
  uint64_t scansEnded_ = 0;
  bool scanRuns_ = false;
  uint64_t scanStart_ = 0;
  // Presses whose scan is over: waiting for the first interrupt read, then
  // due a second later (platform clock).
  struct AfterRead {
    size_t index;
    bool read;        // the first read after the scan has come
    uint64_t dueAt;
  };
  static constexpr uint64_t kPressAfterReadMicros = 1'000'000;
  std::vector<AfterRead> afterRead_;
};

// The controller chip's register file. Writes go through WriteRegister so that
// registers with side effects act; reads through ReadRegister so that computed
// registers answer from the device's state.
class Controller {
 public:
  explicit Controller(Device& device) : device_(device), writes_(4096) { PowerOn(); }
  void PowerOn();
  void WriteRegister(uint8_t r, uint8_t value);
  uint8_t ReadRegister(uint8_t r) const;
  uint8_t Raw(uint8_t r) const { return regs_[r]; }
  // As the hardware would hold it: the computed bits stay as set (pinned)
  // until released or a power loss.
  void SetRaw(uint8_t r, uint8_t value);
  void Release(uint8_t r) { pinned_[r] = 0; }
  // The controller's own change of bits it holds (a timer clearing a switch).
  void ClearBits(uint8_t r, uint8_t mask) { regs_[r] = uint8_t(regs_[r] & ~mask); }
  // A test's planted value: every write of register r stores the bits of
  // mask from value instead (until released; a power loss keeps it).
  void Override(uint8_t r, uint8_t mask, uint8_t value);
  void ReleaseOverride(uint8_t r) { overridden_[r] = false; }
  std::vector<RegisterWrite> Writes() const { return writes_.Items(); }

 private:
  Device& device_;
  std::array<uint8_t, 256> regs_{};
  std::array<uint8_t, 256> pinned_{};
  std::array<bool, 256> overridden_{};
  std::array<uint8_t, 256> overrides_{}, overrideMasks_{};
  Ring<RegisterWrite> writes_;
};

// The USB bridge: vendor request 0xA0 by generation, bridge registers, status.
class Bridge {
 public:
  explicit Bridge(Device& device) : device_(device) { PowerOn(); }
  void PowerOn();
  // Handles one vendor request. data holds the OUT data, or receives IN data.
  int Control(const usbp::ControlSetup& setup, uint8_t* data, uint32_t* transferred, std::string* text);
  uint8_t Register(uint8_t r) const { return r < regs_.size() ? regs_[r] : 0; }
  void SetBusyPolls(int n) { busyPolls_ = n; }
  void WrongMarkerOnNextReads(int n) { wrongMarkers_ = n; }

 private:
  int Out(uint16_t function, uint16_t index, const uint8_t* data, uint16_t length, std::string* text);
  int BusOut(uint16_t index, const uint8_t* data, uint16_t length, std::string* text);
  int BusIn(uint16_t index, uint8_t* data, uint16_t length, std::string* text);
  int In(uint16_t function, uint16_t index, uint8_t* data, uint16_t length, std::string* text);
  Generation Gen() const;

  Device& device_;
  std::array<uint8_t, 32> regs_{};
  uint8_t selected_ = 0;  // register chosen by a one-byte 0x83
  bool gpioArmed_ = false;
  int busyPolls_ = 0;
  int wrongMarkers_ = 0;
};

struct UsbState {
  bool plugged = true;
  bool open = false;
  uint8_t configuration = 0;
  bool claimed = false;
  int openCount = 0;
  int resetCount = 0;
  int reEnumerateCount = 0;
  int failNext = 0;
  int failAfter = 0;  // requests that still go through before failNext applies
  // ---- unplug and replug controls (UsbFunction.cpp, Bus.cpp) ----
  int64_t unplugAfterRequests = -1;  // requests still answered before the device pulls itself off the bus
  int64_t unplugAfterBytes = -1;     // bulk bytes still moved before it does
  bool retired = false;              // replugged as another device object: gone for good
  uint64_t hostLatencyMicros = 0;    // real time the host takes after each answer (a loaded machine)
  // ---- no answer on any endpoint (UsbFunction.cpp) ----
  bool hung = false;
  std::string hangFile;  // hung while this file exists
  bool Hung() const;
  // ---- faults while a file exists (UsbFunction.cpp) ----
  std::string silentFile, unplugFile, holdFile;
  bool silentOn = false, unpluggedByFile = false, holdOn = false;
};

struct Device {
  explicit Device(ModelConfig c)
      : config(std::move(c)),
        frontEnd(config.frontEnd),
        controller(*this),
        bridge(*this),
        bulk(*this),
        flash(config.flashSize),
        spi(*this),
        panel(*this),
        log(2048),
        board(*this),
        lamps(*this),
        sensors(*this),
        mechanics(*this),
        feeder(*this),
        eeprom(*this),
        glass(config),
        sensor(config),
        scan(*this) {
    // The pages of DRAVEX_VIRTUAL_PAGE are the feeder's stack, one sheet each.
    if (config.hasFeeder && !glass.Pages().empty()) {
      std::vector<int> lengths;
      for (const PageImage& p : glass.Pages())
        lengths.push_back(p.width > 0 ? int(p.height * 1000 / p.dpiY) : int(glass::kDocumentLength * 1000 / glass::kUnit));
      feeder.Load(lengths);
    }
  }
  ModelConfig config;
  FrontEnd frontEnd;
  Controller controller;
  Bridge bridge;
  Memories memory;
  BulkEngine bulk;
  SerialFlash flash;
  SpiController spi;
  Panel panel;
  UsbState usb;
  uint8_t bulkStall = 0;  // endpoint that stalls until its halt is cleared
  Ring<LoggedRequest> log;
  uint64_t sequence = 0;
  Board board;
  Lamps lamps;
  Sensors sensors;
  Mechanics mechanics;
  Feeder feeder;
  Eeprom eeprom;
  std::string stateFile;  // saved to when the driver closes the device
  // ---- the image path ----
  Glass glass;
  SensorModel sensor;
  Acquisition scan;

  Generation Gen() const { return GenerationOf(config.bcdDevice); }
  bool HasInterruptStatus() const {
    return config.bcdDevice >= 0x400 || config.bcdDevice == 0x302 || config.bcdDevice == 0x306;
  }
  bool IsGL846() const { return config.chip == Chip::GL846; }
  // Bus bytes through the address form (fourth generation).
  void BusWrite(uint32_t address, const uint8_t* bytes, size_t n);
  void BusRead(uint32_t address, uint8_t* out, size_t n);
  // A power loss: registers and memories cleared; the flash and the EEPROM
  // keep their contents, the carriage and the paper stay where they are.
  void PowerOn() {
    mechanics.PowerOn();
    frontEnd.PowerOn();
    controller.PowerOn();
    bridge.PowerOn();
    memory.PowerOn();
    bulk.PowerOn();
    spi.PowerOn();
    panel.PowerOn();
    lamps.PowerOn();
    sensors.PowerOn();
    eeprom.PowerOn();
    scan.PowerOn();
  }
  // A register field of the chip as the controller holds it (status and input
  // bits as written), 0 when the chip has no such field.
  uint32_t Written(const char* field) const;
  bool Has(const char* field) const;
  // Where the field lies at the device's release (null: it has none).
  const FieldPlace* Place(const std::string& field) const;
  // The bits of register r the device drives from its state (*mask), and their
  // levels (Sensors.cpp); what a write of register r sets going (Board.cpp).
  uint8_t LiveBits(uint8_t r, uint8_t* mask) const;
  void RegisterWritten(uint8_t r, uint8_t old, uint8_t value);
};

// The gamma tables the driver loaded and their use (Gamma.cpp).
GammaView GammaOf(const Device& d);
uint8_t ApplyGamma(const GammaView& g, int channel, uint16_t sample);
// The persistent state to and from a file (State.cpp).
bool SaveState(const Device& d, const std::string& path, std::string* error);
bool LoadState(Device& d, const std::string& path, std::string* error);

std::string Hex(const uint8_t* data, size_t n, size_t limit = 16);

}  // namespace vscan
