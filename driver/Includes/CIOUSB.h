// The driver's link to the scanner over USB: finding and opening the device,
// vendor control requests, register and front-end transfer, bulk transfers,
// controller memory, serial flash, bridge clocks and buttons.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "IOUSB.h"
#include "Registry.h"

// Console dump of a table-memory write; compiled empty.
inline void DumpSramData(unsigned short, unsigned char*, unsigned int) {}

class CIOUSB : public virtual CRegistry {
 public:
  CIOUSB();
  virtual ~CIOUSB();

  // Device search and connection.
  bool FindFirst(unsigned short& vid, unsigned short& pid, int& serial);
  bool FindNext(unsigned short& vid, unsigned short& pid, int& serial);
  bool FindDevice(unsigned short& vid, unsigned short& pid, int& serial, bool first);
  bool OpenUsb(unsigned short vid, unsigned short pid);
  // One look for the device last opened, without waiting: the same device
  // plugged in again, or a replugged one by its ids and serial number; true
  // when it is open again. One that stopped answering is not opened again
  // where it is: only a device plugged in anew (elsewhere on the bus) is.
  bool FindAgain();
  int configureDevice(iokit::IOUSBDeviceInterface* dev);
  int getInterfaceNumber(int index, iokit::IOUSBDeviceInterface* dev);
  int findPipes();
  bool CloseUsb();
  void StopUsb(int) {}
  // True once the USB layer has reported the device gone (unplugged), or once
  // it stopped answering (DeviceHung); every request then fails at once,
  // without retries, until a reopen succeeds.
  bool DeviceGone() const { return m_bGone || m_bHung; }
  // True once a transfer timed out on any endpoint (an image read that waits
  // for lines excepted): the device is still on the bus but does not answer,
  // and is not asked again until it is opened afresh.
  bool DeviceHung() const { return m_bHung; }
  // Counts the openings of the device: a device opened anew since a moment
  // (a replug, a power loss) is not the one that was left working then.
  unsigned OpenCount() const { return m_nOpens; }
  // True when the last bulk read failed for want of data within its time-out,
  // or was cut short (CutImageReads): the device is slow or has stopped
  // sending, not known to be at fault.
  bool ReadTimedOut() const { return m_bReadTimedOut; }
  // From another thread, for a page given up: the image read under way ends
  // at once (its pipe read aborted), and image reads and the patch of the
  // read transaction fail at once, sending nothing, until ResumeImageReads.
  // True when an image read was under way.
  bool CutImageReads();
  // For tests: run by an image read between its look at the cut and its
  // pipe read.
  static void (*s_beforeImageRead)();
  void ResumeImageReads() { m_bImageReadsCut = false; }
  bool ImageReadsCut() const { return m_bImageReadsCut; }

  // Device facts.
  unsigned short Bcd() const { return m_wBcdDevice; }
  void Bcd(unsigned short bcd) { m_wBcdDevice = bcd; }
  bool IsHispeed();
  bool Hispeed() const { return m_bHiSpeed; }
  char* DeviceName();
  bool GetSerialNumberString();
  // Notification ports do not exist on this platform: nothing to remove.
  void IOKitNotificationHandler(unsigned int, unsigned int, void*) {}

  // Vendor requests.
  bool ControlWrite(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex);
  bool ControlRead(unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex);
  bool SetRegAddr(unsigned char r);
  bool WriteUsbReg(unsigned char reg, unsigned char& value);
  bool MyWriteReg(unsigned char r, unsigned char value);

  // Controller registers.
  bool WriteReg(unsigned char r, unsigned char value);
  bool WriteReg(unsigned char r, unsigned short value);
  bool WriteReg(unsigned char r, unsigned int value);
  bool WriteRegs(unsigned char r, unsigned char* data, unsigned int n, bool update);
  bool WriteAllReg();
  bool ReadReg(unsigned char r, unsigned char* value);
  bool ReadRegs(unsigned char r, unsigned char* buf, unsigned int n);
  bool ReadReg(unsigned char r, unsigned short* value);
  bool ReadReg(unsigned char r, unsigned int* value);
  int ReadRegBit(unsigned char r, unsigned char bit);
  bool WriteRegBit(unsigned char r, unsigned char shift, unsigned char width, unsigned char value);

  // Front-end registers.
  bool WriteAfe(unsigned char a, unsigned short word);
  bool WriteAllAfe();
  bool ReadAfe(unsigned char a, unsigned short* word);

  unsigned int AdfReadRegs(unsigned char r, int n);

  void DumpRegisterToConsole(unsigned char) {}
  void DumpAllRegistersToConsole() {}
  void DumpAfeRegisterToConsole(unsigned char) {}
  void DumpAllAfeRegistersToConsole() {
    for (unsigned char a = 0; a <= 6; ++a) DumpAfeRegisterToConsole(a);
  }

  // Bulk transfers.
  bool BulkWrite(void* buf, unsigned int& len);
  // A failed read leaves in len the bytes that arrived.
  bool BulkRead(void* buf, unsigned int& len);
  bool CancelBulkWrite();
  bool CancelBulk();
  bool SetupBulkLength(unsigned int address, unsigned int length, unsigned char direction);
  bool SetupBulkLength1(unsigned int address, unsigned int length, unsigned char direction);
  bool SetBulkMode(unsigned char direction, unsigned char value, unsigned int length);
  bool SetDataBulk(unsigned int length, bool write);
  bool SetRegBulk(unsigned int length, bool write);
  bool WriteBulkData(unsigned int address, unsigned char* data, unsigned int& length);
  bool ReadBulkData(unsigned int address, unsigned char* data, unsigned int& length);

  // Read and write transactions.
  bool StartReadTransaction(unsigned int length, unsigned int address);
  // At most the transaction's pending bytes; a failed read leaves in n the
  // bytes that arrived.
  bool ReadRawData(void* buf, unsigned int& n);
  bool ReadRawDataInt16Host(void* buf, unsigned int& n);
  bool EndReadTransaction(int* cancelled);
  bool PatchReadTransaction();
  bool ReadTransaction(void* buf, unsigned int& len, unsigned int address);
  bool StartWriteTransaction(unsigned int length, unsigned int address);
  bool StartWriteTransaction1(unsigned int length, unsigned int address);
  bool WriteRawData(void* buf, unsigned int& n);
  bool EndWriteTransaction();
  bool WriteTransaction(void* buf, unsigned int& len, unsigned int address);
  bool WriteTransaction1(void* buf, unsigned int& len, unsigned int address);

  // Controller memory, table memory, slave memory, bus bridge.
  bool ReadData(unsigned int address, void* buf, unsigned int& len);
  bool WriteData(unsigned int address, void* buf, unsigned int& len);
  bool WriteData1(unsigned int address, void* buf, unsigned int& len);
  bool WriteDataInt16Host(unsigned int address, void* buf, unsigned int& len);
  bool WriteDataInt32Host(unsigned int address, void* buf, unsigned int& len);
  bool WriteDataInt16swap16BitIn32Host(unsigned int address, void* buf, unsigned int& len);
  static void SwapUInt16inUInt32(unsigned int* words, unsigned int count);
  bool WriteSramData(unsigned short address, void* buf, unsigned int& len);
  bool WriteSramDataInt16Host(unsigned short address, void* buf, unsigned int& len);
  bool ReadSramData(unsigned short address, void* buf, unsigned int& len);
  bool Slave_WriteBulkData(unsigned int address, unsigned char* data, unsigned int length);
  bool Slave_ReadBulkData(unsigned int address, unsigned char* data, unsigned int length);
  bool APBWriteAddr(unsigned int address);
  bool APBWriteData(unsigned int value);
  bool APBReadData(unsigned int* value);
  bool AHBWriteAddr(unsigned int address);

  // Serial flash.
  bool SFlash_Read(unsigned int address, unsigned char* data, unsigned int length);
  bool SFlash_Write(unsigned int address, unsigned char* data, unsigned int length);
  bool SFlash_SectorErase(unsigned int address);
  bool SFlash_Erase(unsigned int address, unsigned int length);
  bool SFlash_ChipErase();
  bool SFlash_BlockErase(unsigned int address);
  bool SFlash_RDID();
  bool SFlash_WREN();
  bool SFlash_WRDI();
  bool SFlash_ChkWIP();
  bool SPI_init();
  bool SPI_WriteBusData(unsigned int address, unsigned short word);
  bool SPI_ReadBusData(unsigned int address, unsigned short* word);
  bool SPI_WriteTxData(unsigned char* data, unsigned int length);
  bool SPI_ReadRxData(unsigned char* data, unsigned int length);
  bool SPI_WaitRxDone();
  bool SPI_WaitRxDone_Clear();
  bool SPI_WaitTxDone_Clear();

  // Bridge clocks, buttons, interrupt status.
  bool SysClock(int mhz);
  int SysClock() const { return m_nSysClock; }
  bool AhbClock(int mhz, bool slave);
  bool SetBulkDelay(int delay);
  bool Interrupt(unsigned char& code, int ms);
  bool Interrupt();
  bool ReadButtonID(unsigned char& id, int tries);
  unsigned char GetPushButtonID(unsigned char value);
  bool OpenAdfInterrupt() { return false; }
  bool CloseAdfInterrupt() { return false; }
  bool AdfSensor(unsigned char*) { return false; }

 protected:
  char m_szSerial[8];
  void* m_notifyPort;  // no notification ports here; always null
  unsigned int m_nPending;
  unsigned int m_nResidue;
  int m_nDevIndex;
  std::optional<std::string> m_cfProductName;
  std::atomic<bool> m_bHiSpeed;
  int m_nSysClock;
  unsigned short m_wVendor;
  unsigned short m_wProduct;
  unsigned short m_wBcdDevice;
  int m_nSerial;
  unsigned short m_wSerialIndex;
  iokit::io_iterator_t m_iterator;
  iokit::io_service_t m_service;
  unsigned m_masterPort;
  std::unique_ptr<iokit::IOUSBDeviceInterface> m_pDev;
  std::unique_ptr<iokit::IOUSBInterfaceInterface> m_pIntf;
  unsigned char m_byInterrupt;
  unsigned char* m_pRegBuf;
  unsigned short* m_pAfeBuf;
  unsigned char m_nOutPipe;
  unsigned char m_nInPipe;
  int m_nInMaxPacket;
  unsigned char m_carry[512];
  unsigned short m_nCarry;
  bool m_bShortPacket = false;  // the current transfer ended in a short packet
  unsigned char m_byButtonState;
  unsigned char m_bButtonHeld;
  unsigned char m_byButtonSaved;
  unsigned short m_wSpiDiv;
  unsigned short m_wSpiCtrl;
  bool m_bGone;
  std::atomic<bool> m_bHung{false};
  bool m_bReadTimedOut = false;
  std::atomic<bool> m_bImageReadsCut{false};
  bool m_bImageRead = false;  // the read under way is an image read
  // The cut and the image read under way, under one lock.
  std::mutex m_cutMutex;
  bool m_bImageInFlight = false;

 private:
  bool OpenService();
  // Searches the bus for the device last opened for at most limit ticks;
  // elsewhere: not at the location last opened.
  bool Reconnect(uint32_t limit, bool elsewhere = false);
  // Marks the device gone or hung by a transfer's result; an image read's
  // time-out is no sign of a hung device.
  void Gone(iokit::IOReturn r, bool imageRead = false);
  bool VendorRequest(bool in, unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex);
  unsigned InPacket() const;
  bool PortSetup(unsigned char direction, unsigned char value, unsigned char mode, unsigned int length);
  bool BusyPoll();
  bool HasInterruptStatus() const;
  bool SpiWaitStatus(unsigned short bit, bool clear, bool pause);
  bool SpiProgram(unsigned int address, const unsigned char* data, unsigned int length);
  bool BridgeFlashData(bool write, unsigned int address, unsigned char* data, unsigned int length, unsigned int index);
  std::string m_szProductName;  // backing store of DeviceName()
  // The device last opened, looked for again when it comes back as a new one.
  bool m_bOpened = false;
  std::optional<std::string> m_openedSerial;
  std::optional<int64_t> m_openedLocation;
  unsigned m_nOpens = 0;
};
