// The driver's link to the scanner over USB: finding and opening the device,
// vendor control requests, register and front-end transfer, bulk transfers,
// controller memory, serial flash, bridge clocks and buttons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "IOUSB.h"
#include "Registry.h"

class CIOUSB : public virtual CRegistry {
 public:
  CIOUSB();
  virtual ~CIOUSB();

  // Device search and connection.
  bool FindFirst(unsigned short& vid, unsigned short& pid, int& serial);
  bool FindNext(unsigned short& vid, unsigned short& pid, int& serial);
  bool FindDevice(unsigned short& vid, unsigned short& pid, int& serial, bool first);
  bool OpenUsb(unsigned short vid, unsigned short pid);
  int configureDevice(iokit::IOUSBDeviceInterface* dev);
  int getInterfaceNumber(int index, iokit::IOUSBDeviceInterface* dev);
  int findPipes();
  bool CloseUsb();
  void StopUsb(int) {}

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
  bool SetBulkMode(unsigned char direction, unsigned char value, unsigned int length);
  bool SetRegBulk(unsigned int length, bool write);
  bool BulkWrite(unsigned char* data, unsigned int length);
  bool BulkRead(unsigned char* data, unsigned int length);

 protected:
  char m_szSerial[8];
  void* m_notifyPort;  // no notification ports here; always null
  unsigned int m_nPending;
  unsigned int m_nResidue;
  int m_nDevIndex;
  std::optional<std::string> m_cfProductName;
  bool m_bHiSpeed;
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
  unsigned char m_byButtonState;
  unsigned char m_bButtonHeld;
  unsigned char m_byButtonSaved;
  unsigned short m_wSpiDiv;
  unsigned short m_wSpiCtrl;

 private:
  bool VendorRequest(bool in, unsigned short wValue, unsigned int length, unsigned char* data, unsigned int wIndex);
  std::string m_szProductName;  // backing store of DeviceName()
};
