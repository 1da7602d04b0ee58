// The blocks of one virtual device. Internal to the virtual scanner.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "VirtualScanner.h"

namespace vscan {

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

// The analog front end: 48 registers of 16 bits.
class FrontEnd {
 public:
  explicit FrontEnd(FrontEndKind kind) : kind_(kind) { PowerOn(); }
  void PowerOn() { regs_.fill(0); }
  void Write(uint8_t a, uint16_t value) {
    if (a < regs_.size()) regs_[a] = value;
  }
  uint16_t Read(uint8_t a) const { return a < regs_.size() ? regs_[a] : 0; }
  FrontEndKind Kind() const { return kind_; }

 private:
  FrontEndKind kind_;
  std::array<uint16_t, 48> regs_{};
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
  void SetRaw(uint8_t r, uint8_t value) { regs_[r] = value; }
  std::vector<RegisterWrite> Writes() const { return writes_.Items(); }

 private:
  Device& device_;
  std::array<uint8_t, 256> regs_{};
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
  int In(uint16_t function, uint16_t index, uint8_t* data, uint16_t length, std::string* text);
  Generation Gen() const;

  Device& device_;
  std::array<uint8_t, 32> regs_{};
  uint8_t selected_ = 0;  // register chosen by a one-byte 0x83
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
};

struct Device {
  explicit Device(ModelConfig c)
      : config(std::move(c)), frontEnd(config.frontEnd), controller(*this), bridge(*this), log(2048) {}
  ModelConfig config;
  FrontEnd frontEnd;
  Controller controller;
  Bridge bridge;
  UsbState usb;
  Ring<LoggedRequest> log;
  uint64_t sequence = 0;

  Generation Gen() const { return GenerationOf(config.bcdDevice); }
  // A power loss: registers and memories cleared; flash would be kept.
  void PowerOn() {
    frontEnd.PowerOn();
    controller.PowerOn();
    bridge.PowerOn();
  }
};

std::string Hex(const uint8_t* data, size_t n, size_t limit = 16);

}  // namespace vscan
