// The scan engine object's construction and destruction; its members live in
// the engine's files by concern (parameters, start, task, lines, calibration,
// shading, origin).
#include "Scan.h"

#include <cstring>

// Starts the scan engine object idle with no buffers held, and at the end frees the three ring
// buffers it owns. The null pointers are needed by later code: OpenMirrorBuf deletes the old
// mirror buffer before it allocates a new one. Zero also has a meaning for some counters: with a
// gray channel of 0, SetScanParam leaves the filter setting alone, and with 0 total lines
// WholeScanBatch puts no such cap on its batch.
CScan::CScan()
    : m_nScanStatus(kStatusNormal),
      m_bPageEnd(false),
      m_bPaperEnd(false),
      m_bCoverOpen(false),
      m_bPaperJam(false),
      m_bFindingOrigin(false),
      m_nDuplexGapLines(0),
      m_nPollDelay(500),
      m_nGrayChannel(0),
      m_nAdfPageCount(0),
      m_bNoHwAverage(false),
      m_bScanning(false),
      m_bScanThreadActive(false),
      m_bCalibrated(false),
      m_nStagger(0),
      m_nPixelStep(0),
      m_nLineLength(0),
      m_nTotalLines(0),
      m_nRingLines(0),
      m_nDiscardLines(0),
      m_nBulkSlots(0),
      m_nBulkConsumed(0),
      m_nLinesPerBulk(0),
      m_nBulkLines(0),
      m_nPhaseModulus(0),
      m_bLinePhase(false),
      m_nBwThreshold(0),
      m_pRing(nullptr),
      m_pRingEnd(nullptr),
      m_pRingFront(nullptr),
      m_pRingFrontEnd(nullptr),
      m_pRingBack(nullptr),
      m_pRingBackEnd(nullptr),
      m_semFree(nullptr),
      m_semReady(nullptr),
      m_semReadyFront(nullptr),
      m_semReadyBack(nullptr),
      m_ScanQueue(nullptr),
      m_InterruptQueue(nullptr),
      m_hScanTask(nullptr),
      m_bSoftGamma16(false),
      m_pMirrorBuf(nullptr),
      m_pMirrorLine(nullptr),
      m_bMultiTG(false),
      m_hPollingThread(),
      m_ShadingHeader(),
      m_ShadingHeaderSaved(),
      m_ShadingHeaderRear(),
      m_nLastError(kErrorNone),
      m_hInterruptTask(nullptr),
      m_nShadingFlashAddr(0),
      m_nShadingFlashSize(0),
      m_bBox(false) {
  // The members that are set before use start at zero all the same.
  std::memset(m_Origin, 0, sizeof m_Origin);
  // SetShadingParam later copies the current settings into this array, the page area and both
  // origins.
  std::memset(m_AreaShading, 0, sizeof m_AreaShading);
  std::memset(m_AreaPage, 0, sizeof m_AreaPage);
  std::memset(m_AdfOrigin, 0, sizeof m_AdfOrigin);
  std::memset(m_nLinePhase, 0, sizeof m_nLinePhase);
  std::memset(m_pLine, 0, sizeof m_pLine);
  std::memset(m_pLineFront, 0, sizeof m_pLineFront);
  std::memset(m_pLineBack, 0, sizeof m_pLineBack);
  // Zero bytes throughout make this an empty string.
  std::memset(m_szShadingFile, 0, sizeof m_szShadingFile);
}

// Interrupt detection is closed while the rings still exist. A ring never allocated is still null,
// which delete[] ignores.
CScan::~CScan() {
  CloseInterruptDetect();
  delete[] m_pRing;
  delete[] m_pRingFront;
  delete[] m_pRingBack;
}
