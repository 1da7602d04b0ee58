// The host-side copy of the scanner's registers: the controller's 255 one-byte
// registers and the front end's 48 words, each with a dirty list of registers
// changed but not yet sent, in the order of first marking.
#pragma once

#include <cstdint>

inline constexpr int MAXREGS = 255;
inline constexpr int MAXAFEREGS = 48;

class CRegister {
 public:
  CRegister();
  virtual ~CRegister();
  // One driver object holds one shadow, which every layer points into: the
  // tower is not copied.
  CRegister(const CRegister&) = delete;
  CRegister& operator=(const CRegister&) = delete;

  unsigned char* GetRegBuf() { return m_reg; }
  unsigned short* GetAfeBuf() { return m_afe; }

  void SetLink(unsigned char r, bool afe);
  void SetLinks(unsigned char r, int n, bool afe);
  void ClearLink(unsigned char r, bool afe);
  void ClearAllLink(bool afe);
  void GetAddrData(unsigned char* buf, unsigned int& len, bool afe);

  unsigned int GetRegs(unsigned char r, int n);
  void SetRegs(unsigned char r, unsigned int value, int n);
  void SetAfe(unsigned char a, unsigned short word);

  static unsigned int Big2LittleEndian(unsigned char* bytes, int n);
  static void Little2BigEndian(unsigned char* dest, unsigned int value, int n);

  void Dump_m_reg_ToConsole(unsigned char) {}
  void DumpAll_m_reg_ToConsole() {}

  // Whether register r stands on the chosen dirty list (for the batch writers
  // and tests).
  bool IsLinked(unsigned char r, bool afe) const;

 protected:
  struct Link {
    unsigned char prev;
    unsigned char next;
  };

  unsigned char m_reg[MAXREGS];
  unsigned char m_regHead;
  unsigned char m_regTail;
  Link m_regLinks[MAXREGS];
  unsigned short m_afe[MAXAFEREGS];
  unsigned char m_afeHead;
  unsigned char m_afeTail;
  Link m_afeLinks[MAXAFEREGS];

 private:
  bool ListFor(unsigned char r, bool afe, unsigned char*& head, unsigned char*& tail, Link*& links) ;
};
