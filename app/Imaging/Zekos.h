// Page analysis: descreen, line-art threshold, and the page's rectangle and
// skew angle on the scanner's dark background.
#pragma once

#include "Imaging/Ops.h"

struct tagZEKOS_DESCREEN {
  tagRX_FILTER* filter;
  uint32_t pixels;
  uint32_t lines;
  uint32_t xResolution;
  uint32_t xResolution2;
  uint8_t reserved;
};

struct tagRX_COLOR_RANGE {
  tagRX_COLOR low;
  tagRX_COLOR high;
};

struct tagZEKOS_BACKGROUND_COLOR {
  uint32_t count;  // ranges in use
  tagRX_COLOR_RANGE ranges[5];
};

struct tagZEKOS_AUTOCROP_PARAM {
  uint8_t reserved0;
  int32_t margins[8];  // 30, 10, 30, 10, 30, 30, 0, 0
  tagZEKOS_BACKGROUND_COLOR* background;
  int32_t minimum[2];  // 20, 20
  uint8_t reserved1;
  uint8_t deskew;
  int32_t search[3];   // 1, 10, 10
  double ratios[3];    // 0.02, 0.02, 0.02
};

// Left, top, right, bottom (right and bottom exclusive) in pixels of the
// analysed image; the angle in degrees by which RX_Rotate straightens the page.
struct tagZEKOS_AUTOCROP_RESULT {
  int32_t left, top, right, bottom;
  double angle;
};

RxImage ZEKOS_Descreen(const tagRX_IMAGE_OBJECT& image, const tagZEKOS_DESCREEN& record, long key = 0,
                       void* status = nullptr, unsigned long user = 0);
// The threshold goes in as a start value and comes out as the estimate.
int ZEKOS_CalculateThreshold(uint32_t* threshold, const tagRX_IMAGE_OBJECT& image, int reserved, int method,
                             const double* ratios);
// The page: the largest connected area outside the background colours, its
// bounding box and the skew of its edges. Null result when nothing is found.
int ZEKOS_AutoCrop(const tagRX_IMAGE_OBJECT& image, const tagZEKOS_AUTOCROP_PARAM& param, uint32_t* reserved,
                   std::unique_ptr<tagZEKOS_AUTOCROP_RESULT>* result);
