// The scan engine object as a test holds it: its members in reach, settings
// and shadow fields put in place the way a settings level leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "Scan.h"
#include "support/ShadowEdits.h"

class TestScan : public testsupport::ShadowEdits<CScan> {
 public:
  using CAsic::m_nShadingAddr;
  using CAsic::m_wBufferBlocks;
  using CRegister::m_reg;
  using CScan::m_bLinePhase;
  using CScan::m_bNoHwAverage;
  using CScan::m_nBulkSlots;
  using CScan::m_nBwThreshold;
  using CScan::m_nDiscardLines;
  using CScan::m_nGrayChannel;
  using CScan::m_nLineLength;
  using CScan::m_nLinePhase;
  using CScan::m_nPhaseModulus;
  using CScan::m_nPixelStep;
  using CScan::m_nRingLines;
  using CScan::m_nStagger;
  using CScan::m_nTotalLines;
  using CScan::m_pLine;
  using CScan::m_pLineBack;
  using CScan::m_pLineFront;
  using CScan::m_pMirrorBuf;
  using CScan::m_pRing;
  using CScan::m_pRingBack;
  using CScan::m_pRingBackEnd;
  using CScan::m_pRingEnd;
  using CScan::m_pRingFront;
  using CScan::m_pRingFrontEnd;
  using CScan::m_ShadingHeader;
  using CScan::m_Origin;
  using CScan::m_AreaPage;
  using CScan::m_AreaShading;
  using CScan::m_AdfOrigin;
  using CScan::m_nScanStatus;
  using CScan::m_nPollDelay;
  using CScan::m_nLastError;
  using CScan::m_hScanTask;
  using CScan::m_semFree;
  using CScan::m_bMultiTG;
  using CScan::m_nShadingFlashAddr;
  using CScan::m_nShadingFlashSize;
  using CScan::m_szShadingFile;
  using CScan::m_ShadingHeaderRear;

  // The hardware image of a scan.
  void Hw(int bits, int xdpi, int ydpi, int pixels, int lines, int style = 0) {
    m_imgHw = tagIMG{};
    m_imgHw.bits = bits;
    m_imgHw.xdpi = xdpi;
    m_imgHw.ydpi = ydpi;
    m_imgHw.pixelsPerLine = pixels;
    m_imgHw.bytesPerLine = (pixels * bits + 7) / 8;
    m_imgHw.lines = lines;
    m_imgHw.style = style;
  }
  long Offset(unsigned char* p, unsigned char* ring) const { return p - ring; }
  // A scan of the source and side asked for, pixels wide at dpi (the user's
  // image the same); the feeder flag set for the feeder (4).
  void Request(int source, int side, int bits, int dpi, int pixels, int lines) {
    m_nSource = source;
    m_nScanSource = source;
    m_nSide = side;
    m_bAdf = source == 4;
    m_imgReq = tagIMG{bits, dpi, dpi, 0, 0, (pixels * bits + 7) / 8, pixels, lines, 1, 0, 128};
    m_imgUser = m_imgReq;
  }
};

// The first device on the bus found and its settings registry opened.
inline void OpenFirstDevice(CScan& scan) {
  unsigned short vid = 0, pid = 0;
  int serial = 0;
  ASSERT_TRUE(scan.FindFirst(vid, pid, serial));
  ASSERT_TRUE(scan.OpenRegistry(vid, pid, serial, false));
}

// The same, its settings read at the root level and the registers and the
// front end's sent.
inline void OpenAtRoot(CScan& scan) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstDevice(scan));
  ASSERT_TRUE(scan.ReadSettings(-1, -1, -1, -1));
  scan.WriteAllReg();
  scan.WriteAllAfe();
}
