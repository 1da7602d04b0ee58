// The tone map of a scan: three tables of 65536 16-bit entries (red, green,
// blue), each mapping a 16-bit sample to a 16-bit output. Built from the
// caller's curves, composed with a .map file of the support folder, inverted,
// loaded into the controller's gamma memory in the form of the chip in use,
// or applied in software to 16-bit lines.
#pragma once

#include "Asic.h"

class CMap : public virtual CAsic {
 public:
  CMap();
  virtual ~CMap();
  // One map per object: a copy would free it twice.
  CMap(const CMap&) = delete;
  CMap& operator=(const CMap&) = delete;

  static constexpr int kMapEntries = 65536;  // entries of one channel table
  static constexpr int kMapPathSize = 256;   // bytes of m_szMapPath
  static constexpr int kLevels = 256;        // entries of one uploaded table

  // The driver's instance handle: not needed here.
  void SetInstHandle(void*) {}

  // Builds the table of channel (0 red, 1 green, 2 blue) from a curve of
  // 2^bits entries (bytes up to 8 bits, host-order words above), or the
  // identity when curve is null; allocates the map on first use. A channel
  // outside 0-2 or bits outside 1-16 change nothing.
  void SetMap(void* curve, int bits, int channel);
  // Composes the map with the .map file for the settings source code, bits
  // per pixel and mode: new entry x = old entry at the file's entry x.
  void SetSysMap(int source, int bits, int mode);
  // true: complements every entry; false: reverses every table.
  void InverseMap(bool complement);
  // Loads the map into the controller; false on the GL646, without a map,
  // or when a table transfer fails.
  bool WriteMap(bool invert);
  // The 256-entry threshold table of one channel table, with its flags.
  void SetGamma(unsigned short* map, unsigned short* table, int& decflag, int& gmmz, int& gmmff, bool invert);
  // Maps count RGB pixels (three samples each), or count gray samples
  // through the red table, in place. Nothing happens without a map.
  void MapColor48(unsigned short* pixels, int count);
  void MapGray16(unsigned short* samples, int count);
  void DeleteMap();

 protected:
  char m_szMapPath[kMapPathSize];  // where SetSysMap builds the .map path
  char* m_pMapPathTail;            // where the file name follows the folder; null outside SetSysMap
  unsigned short* m_pMap;          // 3 x 65536 entries, red, green, blue; null while there is no map
  unsigned short* m_pMapR;
  unsigned short* m_pMapG;
  unsigned short* m_pMapB;

 private:
  bool FormMapPath(int source, int bits, int mode);
};
