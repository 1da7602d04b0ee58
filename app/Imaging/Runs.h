// Chunked runs over the rows of a page: kernel filter, resize and colour
// matching, each as begin, process and end.
#pragma once

#include "Imaging/Ops.h"

struct RxRunState;
struct RxRunStateDeleter {
  void operator()(RxRunState* state) const;
};

struct tagRX_RUN_CONTEXT {
  uint32_t type, pixels, bytesPerLine, lines, xDpi, yDpi, flags;
  uint32_t targetPixels, targetLines, targetBytesPerLine;  // resize only
  std::unique_ptr<RxRunState, RxRunStateDeleter> state;
};

// The context's first seven fields from an image (the rest zeroed).
void RX_RunContextFrom(const tagRX_IMAGE_OBJECT& image, tagRX_RUN_CONTEXT& context);

int Filter_Begin(tagRX_RUN_CONTEXT& context, const tagRX_FILTER* filter);
// The lines rows at row are new source rows, until every source row came in;
// after that the call only asks for output rows. Filtered rows are written
// from row on; count goes in as the rows asked for and comes out as the rows done.
int Filter_Process(tagRX_RUN_CONTEXT& context, uint8_t* row, uint32_t lines, uint32_t* count);
int Filter_End(tagRX_RUN_CONTEXT& context);

int Resize_Begin(tagRX_RUN_CONTEXT& context);
// Takes sourceLines source rows (staged in the context, so a target smaller
// than the source never overflows) and writes up to *count rows from target
// on, spaced by the target's bytes per line; *count comes out as the rows done.
int Resize_Process(tagRX_RUN_CONTEXT& context, uint8_t* target, const uint8_t* source, uint32_t sourceLines,
                   uint32_t* count);
int Resize_End(tagRX_RUN_CONTEXT& context);

// Colour matching from the device profile to sRGB (gray: to gray 2.2), in place.
int ICM_Begin(tagRX_RUN_CONTEXT& context, const char* profilePath);
int ICM_Process(tagRX_RUN_CONTEXT& context, uint8_t* row, uint32_t lines);
int ICM_End(tagRX_RUN_CONTEXT& context);
