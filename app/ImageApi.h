// The application's image operations over the imaging layer. Consumed inputs
// are taken as RxImage&& and kept ones by const reference. A consumed input
// that cannot be worked on comes back unchanged, with RX_LastError() saying why.
// Gamma, hue and saturation, and brightness and contrast work on the consumed
// image itself, so that a page never stands twice in memory for them.
#pragma once

#include "Imaging/Files.h"
#include "Imaging/Ops.h"
#include "Imaging/Runs.h"

#include <array>
#include <functional>
#include <string>

using RxProc = void (*)();
struct tagRX_FUNCTION_TABLE {
  std::array<RxProc, 16> slot;  // slot 12: RX_Convert
};
const tagRX_FUNCTION_TABLE* RX_GetFunctionTable();
using RxConvertProc = RxImage (*)(const tagRX_IMAGE_OBJECT&, uint32_t, const tagRX_CONVERT_OPTIONS*, long, void*,
                                  unsigned long);

extern const tagRX_FUNCTION_TABLE* a_proc;

// Byte count of a blank-page test, local to one test.
struct RxBlankContext {
  uint32_t saved = 0;
};

class ImageApi {
 public:
  ImageApi();

  RxImage OnCopy(const tagRX_IMAGE_OBJECT& image, const tagRECT* crop);
  RxImage OnRotate(RxImage&& image, int degrees);
  RxImage OnFlip(const tagRX_IMAGE_OBJECT& image, int flipType);
  RxImage OnInver(const tagRX_IMAGE_OBJECT& image);
  RxImage OnEqualize(const tagRX_IMAGE_OBJECT& image);
  RxImage OnGamma(RxImage&& image, double gamma);
  // Hue, saturation and lightness all 0: the image as it is.
  RxImage OnHsl(RxImage&& image, int hue, int saturation, int lightness);
  RxImage OnBrightness(RxImage&& image, int brightness, int contrast);
  RxImage OnAutoDensity(RxImage&& image, int highlight, int shadow);
  // Kept input; when nothing changes the result is a copy.
  RxImage OnHistogram(const tagRX_IMAGE_OBJECT& image, int highlight, int shadow);
  RxImage OnConvertBwThreshold(RxImage&& image, unsigned threshold);
  RxImage OnConvertGray8(RxImage&& image);
  RxImage OnConvertColor24(const tagRX_IMAGE_OBJECT& image);
  // Width and height in 1/300 inch; mode 0 line art, 1 gray, 2 colour.
  RxImage BuildFormatScan(int unused, int mode, double width, double height, unsigned dpi);
  RxImage OnFillEdge(RxImage&& image, tagRX_EDGE edge, tagRX_COLOR color);
  // Format 0 BMP, 1 JPEG, 3 PNG; the file is replaced as a whole. Unsynced,
  // a scratch file not synced to the disk (cf::SyncFile should it be kept).
  int SaveImage(const tagRX_IMAGE_OBJECT& image, int format, const char* path, int quality, bool unsynced = false);
  // Reads the file that the chooser names (null when it names none or reading fails).
  RxImage LoadImage();
  RxImage OnReSizeByResolution(RxImage&& image, int dpi);
  void OnCloseImage(RxImage&& image);

  // Chunked runs and the blank-page test.
  RxImage OnFilter(const tagRX_IMAGE_OBJECT& image, const tagRX_FILTER* filter);
  RxImage OnReSize(const tagRX_IMAGE_OBJECT& image, int pixels, int lines);
  RxImage OnColorMatchin(const tagRX_IMAGE_OBJECT& image);
  // The image, or null for a blank page (then closed). A sensitivity outside
  // 1 to 15 is refused and the image comes back.
  RxImage OnRemoveBlankPage(RxImage&& image, int sensitivity);
  static bool Rastorix_Status_RBPageCallback(void* context, uint32_t bytes, unsigned long limit);
  // The limit in bytes below which a page is blank; 0 for a sensitivity outside 1 to 15.
  static uint64_t BlankPageLimit(uint32_t type, uint32_t bytesPerLine, uint32_t lines, int sensitivity);

  // Settings: the device profile of colour matching, and the file chooser of LoadImage.
  static void SetColorProfilePath(std::string path);
  static std::string ColorProfilePath();
  static void SetFileChooser(std::function<std::string()> chooser);

  // Test hook of the resize run: called after each process call with the
  // rows asked and done; may lower the rows done.
  static void SetResizeProbe(std::function<void(uint32_t asked, uint32_t& done)> probe);
};
