// The application's page analysis: descreen, threshold, auto-crop and deskew.
#pragma once

#include "Imaging/Files.h"
#include "Imaging/Zekos.h"

class ZekoApi {
 public:
  ZekoApi() = default;

  // Level 1 to 3; another level is refused and the page comes back as it was.
  RxImage ZekosDescreen(RxImage&& image, int level);
  // The page cropped to 1 mm inside its edges, and straightened when asked.
  // A page whose analysis finds no usable rectangle comes back uncropped.
  RxImage ZekosAutoCrop(RxImage&& image, bool deskew);
  unsigned ZekosCalculateThreshold(const tagRX_IMAGE_OBJECT& image);
  void GetAutoCropInfo(tagZEKOS_BACKGROUND_COLOR* background);
  // Optional minus, then decimal digits; anything else (or a value beyond int) gives 0.
  int TransformStringToInt(const char* text);
  RxImage DoAutoDeskewFilter(const tagRX_IMAGE_OBJECT& image, long key, void* statusProc, unsigned long user);

  // The arithmetic of the auto-crop, on its own.
  static double RoundAngle(double angle);
  static bool Straightens(double roundedAngle);
  // The crop rectangle in page pixels from a result of the analysis image.
  static tagRECT PageRect(const tagZEKOS_AUTOCROP_RESULT& result, const tagRX_IMAGE_BLOCK& page,
                          const tagRX_IMAGE_BLOCK* analysis);
  // Whether a crop rectangle is usable: not empty, not inverted, not off the page.
  static bool UsableRect(const tagRECT& rect, uint32_t pixels, uint32_t lines);
  // Kernel of a descreen level (rows of 5; 3 x 3 in the top-left corner), null outside 1 to 3.
  static const tagRX_FILTER* DescreenFilter(int level);
};
