// Benchmark of the imaging layer against ImageMagick, libtiff-tools, cjpeg
// and img2pdf, and Leptonica, each measured in the same run; prints every
// figure as a ratio.
#include "ImageApi.h"
#include "Programs.h"
#include "TestPages.h"
#include "ZekoApi.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifdef IMAGING_BENCH_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace fs = std::filesystem;

namespace {

// Entry i is the turn given to page i of Setup::rotated, so the order ties the two together. An
// analysis reports the opposite turn: a page turned by 2.2 should give -2.2, and the sum of the
// two is the error.
const double kAngles[] = {-5.0, -3.3, -1.7, 0.6, 2.2, 3.9, 5.0};

// Inputs that the benchmarks share, made once in a temporary folder. The benchmarks write their
// results to the same folder through out(), and the destructor removes it with everything in it.
struct Setup {
  fs::path dir;
  std::vector<std::string> rotated;  // BMP pages, one per angle
  std::string letter;                // the upright page as BMP
  RxImage page;                      // the upright page in memory
  RxImage page150;                   // the page at 150 dpi
  RxImage gray;                      // the upright page in gray

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "imaging-bench-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so tmpl has to be a writable string and
    // names the folder only after this call.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    page = testpages::letterPage(RX_TYPE_COLOR24, 300, 150, 150, 150, 150);
    letter = (dir / "letter.bmp").string();
    ImageApi api;
    api.SaveImage(*page, 0, letter.c_str(), -1);
    const tagRX_COLOR_WORD black{0, 0, 0};
    for (double a : kAngles) {
      RxImage turned = RX_Rotate(*page, a, black);
      // The number is taken before push_back, so the files run from rotated0.bmp to rotated6.bmp
      // in the order of kAngles.
      const std::string p = (dir / ("rotated" + std::to_string(rotated.size()) + ".bmp")).string();
      api.SaveImage(*turned, 0, p.c_str(), -1);
      rotated.push_back(p);
    }
    // Kept at 150 dpi so that the in-memory analysis benchmarks can turn it directly, without a
    // resize of their own.
    page150 = RX_Resize_by_Resolution(*page, 150, 150);
    gray = RX_Convert(*page, RX_TYPE_GRAY8, nullptr);
  }
  ~Setup() { fs::remove_all(dir); }
  std::string out(const std::string& name) const { return (dir / name).string(); }
};

// The first call builds the Setup and later calls return the same one. It lives until the program
// exits, and the folder goes with it.
Setup& setup() {
  static Setup s;
  return s;
}

// Runs a program and drops its output. The status starts at -1, so a run that leaves it unset
// counts as failed.
bool run(const std::vector<std::string>& argv) {
  int st = -1;
  testprog::run(argv, &st);
  return st == 0;
}

// The angle that straightens a page, from our analysis at 150 dpi.
double ourAngle(const tagRX_IMAGE_OBJECT& page) {
  RxImage a = RX_Resize_by_Resolution(page, 150, 150);
  tagZEKOS_BACKGROUND_COLOR bg{};
  // One background entry is given, and GetAutoCropInfo fills it in. The parameter block holds only
  // a pointer to it, so bg has to outlive the ZEKOS_AutoCrop call.
  bg.count = 1;
  ZekoApi().GetAutoCropInfo(&bg);
  tagZEKOS_AUTOCROP_PARAM p{};
  p.background = &bg;
  std::unique_ptr<tagZEKOS_AUTOCROP_RESULT> r;
  uint32_t unused;
  ZEKOS_AutoCrop(*a, p, &unused, &r);
  // 99 stands for "no result". It lies far outside the tested turns, so the error becomes at least
  // 94 degrees and cannot pass for a poor but real angle.
  return r ? ZekoApi::RoundAngle(r->angle) : 99;
}

// One iteration takes all the turned pages from file to file, so the time is for the whole set and
// includes reading and saving. The angles are measured after the timed loop, in a separate
// analysis of each page.
void deskewOurs(benchmark::State& state) {
  Setup& s = setup();
  ZekoApi zeko;
  ImageApi api;
  for (auto _ : state) {
    for (const std::string& p : s.rotated) {
      RxImage img;
      RX_ReadImage(&img, p.c_str(), -1, 1, 0);
      // The image is moved in and the cropped one takes its place, so no second copy of the page
      // is held here.
      img = zeko.ZekosAutoCrop(std::move(img), true);
      api.SaveImage(*img, 0, s.out("ours.bmp").c_str(), -1);
    }
  }
  double worst = 0;
  for (size_t i = 0; i < s.rotated.size(); ++i) {
    RxImage img;
    RX_ReadImage(&img, s.rotated[i].c_str(), -1, 1, 0);
    // Found angle plus given turn: -2.1 found for a turn of 2.2 gives an error of 0.1. The largest
    // over the pages is reported.
    worst = std::max(worst, std::fabs(ourAngle(*img) + kAngles[i]));
  }
  state.counters["angle_error_deg"] = worst;
}

void deskewMagick(benchmark::State& state) {
  // SkipWithError marks the run as failed with this text, and the reporter then leaves it out of
  // the ratios.
  if (!testprog::available("convert")) return state.SkipWithError("ImageMagick is not installed");
  Setup& s = setup();
  for (auto _ : state)
    for (const std::string& p : s.rotated) run({"convert", p, "-deskew", "40%", "-trim", s.out("magick.bmp")});
  // Its angle, with the sign that fits best over all pages.
  double worst[2] = {0, 0};
  for (size_t i = 0; i < s.rotated.size(); ++i) {
    int st;
    // The angle comes from a separate run after the timing; "info:" makes convert print the format
    // text and write no image.
    const std::string a =
        testprog::run({"convert", s.rotated[i], "-deskew", "40%", "-format", "%[deskew:angle]", "info:"}, &st);
    const double v = std::atof(a.c_str());
    // Both sign conventions are followed over the whole set and the better one is chosen only at
    // the end, so a single convention has to fit every page. If 2.2 is reported as -2.2, the first
    // error is 4.4 and the second 0.
    worst[0] = std::max(worst[0], std::fabs(v - kAngles[i]));
    worst[1] = std::max(worst[1], std::fabs(v + kAngles[i]));
  }
  state.counters["angle_error_deg"] = std::min(worst[0], worst[1]);
}

// Goes from BMP file to BMP file, as the convert run does, so both sides carry the cost of reading
// and writing.
void resizeOurs(benchmark::State& state) {
  Setup& s = setup();
  ImageApi api;
  for (auto _ : state) {
    RxImage img;
    RX_ReadImage(&img, s.letter.c_str(), -1, 1, 0);
    img = api.OnReSizeByResolution(std::move(img), 150);
    api.SaveImage(*img, 0, s.out("ours.bmp").c_str(), -1);
  }
}

void resizeMagick(benchmark::State& state) {
  if (!testprog::available("convert")) return state.SkipWithError("ImageMagick is not installed");
  Setup& s = setup();
  for (auto _ : state) run({"convert", s.letter, "-resample", "150", s.out("magick.bmp")});
}

void rotateOurs(benchmark::State& state) {
  Setup& s = setup();
  ImageApi api;
  for (auto _ : state) {
    RxImage img;
    RX_ReadImage(&img, s.letter.c_str(), -1, 1, 0);
    img = api.OnRotate(std::move(img), 90);
    api.SaveImage(*img, 0, s.out("ours.bmp").c_str(), -1);
  }
}

void rotateMagick(benchmark::State& state) {
  if (!testprog::available("convert")) return state.SkipWithError("ImageMagick is not installed");
  Setup& s = setup();
  for (auto _ : state) run({"convert", s.letter, "-rotate", "90", s.out("magick.bmp")});
}

const int kQuality = 50;

// A JPEG page in a PDF: our writer from the seven colour pages' BMPs,
// against cjpeg making each page's JPEG from the same BMP and img2pdf
// putting the JPEGs into one PDF as they are.
void pdfOurs(benchmark::State& state) {
  Setup& s = setup();
  std::string list;
  // Each path is followed by a star, the last one too: two pages give "a*b*". The page count is
  // passed separately.
  for (const std::string& p : s.rotated) list += p + "*";
  const uint16_t pages = uint16_t(s.rotated.size());
  for (auto _ : state) VT_RX_BMP2PDF(list.c_str(), pages, s.out("ours.pdf").c_str(), kQuality, 0);
  // Taken after the loop, from the file the last iteration left.
  state.counters["bytes"] = double(fs::file_size(s.out("ours.pdf")));
  // The page's JPEG must appear in the PDF as it is.
  RxImage first;
  RX_ReadImage(&first, s.rotated[0].c_str(), 0, 1, 0);
  // Made with the same quality as the PDF's pages; with another quality the bytes would differ and
  // the search below would fail even for an untouched JPEG.
  ImageApi().SaveImage(*first, 1, s.out("colour.jpg").c_str(), kQuality);
  std::ifstream a(s.out("ours.pdf"), std::ios::binary), b(s.out("colour.jpg"), std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(a)), {}), jpg((std::istreambuf_iterator<char>(b)), {});
  // The whole JPEG file has to occur as one unbroken run of bytes in the PDF for this to be 1.
  state.counters["jpeg_unchanged"] = pdf.find(jpg) != std::string::npos ? 1 : 0;
}

void pdfImg2pdf(benchmark::State& state) {
  if (!testprog::available("cjpeg") || !testprog::available("img2pdf"))
    return state.SkipWithError("libjpeg-turbo-progs or img2pdf is not installed");
  Setup& s = setup();
  for (auto _ : state) {
    std::vector<std::string> args{"img2pdf", "-o", s.out("ref.pdf")};
    // The JPEGs are made inside the timed loop because our writer also encodes its pages in its
    // timed call. args.back() is the file just named, so cjpeg writes exactly what img2pdf later
    // reads, in page order.
    for (size_t k = 0; k < s.rotated.size(); ++k) {
      args.push_back(s.out("cjpeg" + std::to_string(k) + ".jpg"));
      if (!run({"cjpeg", "-quality", std::to_string(kQuality), "-outfile", args.back(), s.rotated[k]}))
        return state.SkipWithError("cjpeg failed");
    }
    if (!run(args)) return state.SkipWithError("img2pdf failed");
  }
  state.counters["bytes"] = double(fs::file_size(s.out("ref.pdf")));
}

// The PDF of a page in memory, and its read-back count, as the PDF target
// writes it, against the JPEG file of the same page.
void pdfPageOurs(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // The vector only borrows the shared page. The quality of 80 matches pdfPageJpegFile, so the
    // two times differ by the PDF wrapping and the page count, not by the encoding.
    RX_WritePdf(std::vector<const tagRX_IMAGE_OBJECT*>{s.page.get()}, s.out("page.pdf").c_str(), 80);
    uint32_t pages = 0;
    RX_CountPages(s.out("page.pdf").c_str(), pages);
  }
}
void pdfPageJpegFile(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) ImageApi().SaveImage(*s.page, 1, s.out("page.jpg").c_str(), 80);
}

// JPEG pages in a TIFF: our writer adding n pages one by one from the seven
// colour pages' BMPs (in turn), as the Transfer button adds them, against
// tiffcp making one TIFF of the same pages from uncompressed TIFFs.
void tiffOurs(benchmark::State& state, size_t n) {
  // Page numbers start at 1 while the source index wraps: the eighth page is number 8 and uses
  // rotated[0] again. Each iteration begins again at page 1 on the file the one before left.
  Setup& s = setup();
  for (auto _ : state)
    for (size_t k = 0; k < n; ++k)
      VT_RX_BMP2TIFF_EX(s.rotated[k % s.rotated.size()].c_str(), s.out("ours.tif").c_str(), kQuality, int(k + 1), 1);
  state.counters["bytes"] = double(fs::file_size(s.out("ours.tif")));
  uint32_t pages = 0;
  RX_CountPages(s.out("ours.tif").c_str(), pages);
  // Two iterations of 20 pages must leave 20 pages, not 40, so this also catches a page 1 that did
  // not start the file afresh.
  if (pages != n) state.SkipWithError("the TIFF does not have its pages");
}

void tiffTiffcp(benchmark::State& state, size_t n) {
  if (!testprog::available("tiffcp")) return state.SkipWithError("libtiff-tools are not installed");
  Setup& s = setup();
  // The options ask tiffcp for strips of 16 rows and JPEG compression at the quality our writer
  // uses.
  std::vector<std::string> args{"tiffcp", "-r", "16", "-c", "jpeg:" + std::to_string(kQuality)};
  for (size_t k = 0; k < n; ++k) {
    args.push_back(s.out("plain" + std::to_string(k % s.rotated.size()) + ".tif"));
    // Only the first use of each source page makes a file; later ones name it again. For n = 20
    // there are seven files and twenty arguments. This is done before the loop, so it is not
    // timed.
    if (k < s.rotated.size()) {
      // A run with another page count may have left this file, so it is removed to start with an
      // empty one.
      std::remove(args.back().c_str());
      VT_RX_BMP2TIFF_EX(s.rotated[k].c_str(), args.back().c_str(), -1, 1, 0);
    }
  }
  args.push_back(s.out("ref.tif"));
  for (auto _ : state) {
    std::remove(s.out("ref.tif").c_str());
    if (!run(args)) return state.SkipWithError("tiffcp failed");
  }
  state.counters["bytes"] = double(fs::file_size(s.out("ref.tif")));
}

// In memory, against Leptonica.
void rotateAngleOurs(benchmark::State& state) {
  const tagRX_COLOR_WORD black{0, 0, 0};
  // The result is a temporary, so building and freeing the turned image are both in the time.
  for (auto _ : state) benchmark::DoNotOptimize(RX_Rotate(*setup().page, 3.0, black));
}
void rotate90Ours(benchmark::State& state) {
  const tagRX_COLOR_WORD white{0xFFFF, 0xFFFF, 0xFFFF};
  for (auto _ : state) benchmark::DoNotOptimize(RX_Rotate(*setup().page, 90, white));
}
void scaleOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RX_Resize_by_Resolution(*setup().page, 150, 150));
}
void convolveOurs(benchmark::State& state) {
  // The same filter that convolveLept copies into its kernel, so both sides convolve with equal
  // weights.
  const tagRX_FILTER* f = ZekoApi::DescreenFilter(1);
  for (auto _ : state) benchmark::DoNotOptimize(RX_ApplyFilter(*setup().gray, *f));
}
void analysisOurs(benchmark::State& state) {
  tagZEKOS_BACKGROUND_COLOR bg{};
  bg.count = 1;
  ZekoApi().GetAutoCropInfo(&bg);
  tagZEKOS_AUTOCROP_PARAM p{};
  p.background = &bg;
  const tagRX_COLOR_WORD black{0, 0, 0};
  RxImage turned = RX_Rotate(*setup().page150, 2.2, black);
  // Declared outside the loop so that the last iteration's result is still there for the angle
  // error below.
  std::unique_ptr<tagZEKOS_AUTOCROP_RESULT> r;
  for (auto _ : state) {
    uint32_t unused;
    ZEKOS_AutoCrop(*turned, p, &unused, &r);
  }
  state.counters["angle_error_deg"] = r ? std::fabs(r->angle + 2.2) : 99;
}

#ifdef IMAGING_BENCH_LEPTONICA
// Copies an image into a new PIX, which the caller has to destroy. Colour becomes 32-bit pixels,
// and other types are read as one byte per pixel.
PIX* toPix(const tagRX_IMAGE_OBJECT& img) {
  const bool colour = img.type() == RX_TYPE_COLOR24;
  PIX* pix = pixCreate(int(img.width()), int(img.height()), colour ? 32 : 8);
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (uint32_t y = 0; y < img.height(); ++y) {
    // wpl counts 32-bit words, not bytes, so it is added to a word pointer.
    l_uint32* line = data + size_t(y) * size_t(wpl);
    const uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < img.width(); ++x) {
      // Our rows hold blue, green, red, while composeRGBPixel takes red first, hence the offsets
      // 2, 1, 0. SET_DATA_BYTE takes care of the byte order within Leptonica's words.
      if (colour)
        composeRGBPixel(row[3 * x + 2], row[3 * x + 1], row[3 * x], line + x);
      else
        SET_DATA_BYTE(line, x, row[x]);
    }
  }
  return pix;
}

// The reverse of toPix. It leaves the PIX to its caller, and the resolution has to be passed in
// because toPix does not store one.
RxImage fromPix(PIX* pix, uint32_t dpi) {
  const bool colour = pixGetDepth(pix) == 32;
  const uint32_t w = uint32_t(pixGetWidth(pix)), h = uint32_t(pixGetHeight(pix));
  RxImage img = RX_Build(0, colour ? RX_TYPE_COLOR24 : RX_TYPE_GRAY8, nullptr, w, colour ? 3 * w : w, h, dpi, dpi,
                         0, 0, 0, 0);
  const l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (uint32_t y = 0; y < h; ++y) {
    const l_uint32* line = data + size_t(y) * size_t(wpl);
    uint8_t* row = img->row(y);
    for (uint32_t x = 0; x < w; ++x) {
      if (colour) {
        l_int32 r, g, b;
        extractRGBValues(line[x], &r, &g, &b);
        row[3 * x] = uint8_t(b), row[3 * x + 1] = uint8_t(g), row[3 * x + 2] = uint8_t(r);
      } else {
        row[x] = uint8_t(GET_DATA_BYTE(line, x));
      }
    }
  }
  return img;
}

// Destroys its PIX at the end of the scope. Each PIX should have one holder, since a copy would
// release it a second time.
struct PixHolder {
  PIX* pix;
  ~PixHolder() { pixDestroy(&pix); }
};

void rotateAngleLept(benchmark::State& state) {
  // Converted before the loop, so only Leptonica's own rotation is timed here.
  PixHolder src{toPix(*setup().page)};
  for (auto _ : state) {
    // Leptonica takes radians: 3 degrees is about 0.0524. Black is brought in at the corners as in
    // rotateAngleOurs, and the two zeros keep the image from being enlarged to hold them.
    PIX* out = pixRotate(src.pix, float(3.0 * M_PI / 180), L_ROTATE_AREA_MAP, L_BRING_IN_BLACK, 0, 0);
    pixDestroy(&out);
  }
}
// The same with the conversions to and from Leptonica's pixels, as our layer would need them.
void rotateAngleLeptConverted(benchmark::State& state) {
  for (auto _ : state) {
    PixHolder src{toPix(*setup().page)};
    PIX* out = pixRotate(src.pix, float(3.0 * M_PI / 180), L_ROTATE_AREA_MAP, L_BRING_IN_BLACK, 0, 0);
    benchmark::DoNotOptimize(fromPix(out, 300));
    pixDestroy(&out);
  }
}
void scaleLeptConverted(benchmark::State& state) {
  for (auto _ : state) {
    PixHolder src{toPix(*setup().page)};
    // Half size takes the 300 dpi page to 150 dpi, which matches scaleOurs and is the resolution
    // given to fromPix.
    PIX* out = pixScale(src.pix, 0.5f, 0.5f);
    benchmark::DoNotOptimize(fromPix(out, 150));
    pixDestroy(&out);
  }
}
void rotate90LeptConverted(benchmark::State& state) {
  for (auto _ : state) {
    PixHolder src{toPix(*setup().page)};
    // 1 means clockwise.
    PIX* out = pixRotate90(src.pix, 1);
    benchmark::DoNotOptimize(fromPix(out, 300));
    pixDestroy(&out);
  }
}

void rotate90Lept(benchmark::State& state) {
  PixHolder src{toPix(*setup().page)};
  for (auto _ : state) {
    PIX* out = pixRotate90(src.pix, 1);
    pixDestroy(&out);
  }
}
void scaleLept(benchmark::State& state) {
  PixHolder src{toPix(*setup().page)};
  for (auto _ : state) {
    PIX* out = pixScale(src.pix, 0.5f, 0.5f);
    pixDestroy(&out);
  }
}
void convolveLept(benchmark::State& state) {
  PixHolder src{toPix(*setup().gray)};
  const tagRX_FILTER* f = ZekoApi::DescreenFilter(1);
  L_KERNEL* kel = kernelCreate(5, 5);
  // Row j and column i are in the same order in both kernels.
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) kernelSetElement(kel, j, i, float(f->kernel[j][i]));
  for (auto _ : state) {
    // Asks for 8-bit output and a kernel normalised to a sum of 1, so that the overall brightness
    // is kept.
    PIX* out = pixConvolve(src.pix, kel, 8, 1);
    pixDestroy(&out);
  }
  kernelDestroy(&kel);
}
// Mask of the page, its largest component and the skew search on it.
void analysisLept(benchmark::State& state) {
  const tagRX_COLOR_WORD black{0, 0, 0};
  RxImage turned = RX_Rotate(*setup().page150, 2.2, black);
  // Turning and gray conversion stay outside the loop; the time covers thresholding, the component
  // search and the skew search.
  RxImage grayTurned = RX_Convert(*turned, RX_TYPE_GRAY8, nullptr);
  PixHolder src{toPix(*grayTurned)};
  float angle = 99, conf = 0;
  for (auto _ : state) {
    PIX* dark = pixThresholdToBinary(src.pix, 31);  // 1 where the background is
    PIX* page = pixInvert(nullptr, dark);
    BOXA* boxes = pixConnComp(page, nullptr, 4);
    // Starting at -1 lets the first box win whatever its area. On a tie the earlier box stays.
    int best = 0, bestArea = -1;
    for (int i = 0; i < boxaGetCount(boxes); ++i) {
      l_int32 x, y, w, h;
      boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h);
      if (w * h > bestArea) bestArea = w * h, best = i;
    }
    // Nothing else uses best, so without this the compiler could drop the search.
    benchmark::DoNotOptimize(best);
    PIX* text = pixThresholdToBinary(src.pix, 128);
    pixFindSkew(text, &angle, &conf);
    pixDestroy(&text);
    boxaDestroy(&boxes);
    pixDestroy(&page);
    pixDestroy(&dark);
  }
  // Only the size of the angle is compared, as the sign depends on Leptonica's convention: -2.1
  // and 2.1 both give 0.1.
  state.counters["angle_error_deg"] = std::fabs(std::fabs(angle) - 2.2);
}
#endif

// Console output, then each figure against its reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The library calls this as results come in. Besides printing them, it keeps each figure for
  // Finalize, which can compare only once both sides have run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed or skipped runs and aggregates such as means are left out, so a missing program
      // gives no ratio instead of a false one.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // function_name is the name as registered, such as "resize_150dpi/ours", without the
      // iteration and real-time suffixes of the full name. A repeated run overwrites the earlier
      // one.
      Figure& f = figures_[r.run_name.function_name];
      // The adjusted time is per iteration in the benchmark's unit; 250 ms divided by 1000 gives
      // 0.25 s.
      f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [name, c] : r.counters) f.counters[name] = c.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (ours / reference, same run):\n");
    for (const auto& [name, ours] : figures_) {
      // The part after the last slash says who ran it, the part before it which figure it is. Only
      // "ours" entries start a comparison.
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos || name.substr(slash + 1) != "ours") continue;
      const std::string figure = name.substr(0, slash);
      for (const auto& [other, ref] : figures_) {
        // rfind with position 0 tests for a prefix. The slash is part of it, so a figure whose
        // name merely begins the same does not match.
        if (other == name || other.rfind(figure + "/", 0) != 0) continue;
        const std::string who = other.substr(figure.size() + 1);
        // Below 1 means ours is faster: 50 ms against 200 ms prints 0.250.
        std::printf("  %-17s time %7.3f x %-22s (%.1f vs %.1f ms)\n", figure.c_str(), ours.seconds / ref.seconds,
                    who.c_str(), ours.seconds * 1e3, ref.seconds * 1e3);
        if (ours.counters.count("bytes") && ref.counters.count("bytes"))
          std::printf("  %-17s size %7.3f x %-22s (%.0f vs %.0f bytes)\n", figure.c_str(),
                      ours.counters.at("bytes") / ref.counters.at("bytes"), who.c_str(), ours.counters.at("bytes"),
                      ref.counters.at("bytes"));
        for (const char* c : {"angle_error_deg"})
          if (ours.counters.count(c) && ref.counters.count(c))
            std::printf("  %-16s %s: ours %.3f, %s %.3f\n", figure.c_str(), c, ours.counters.at(c), who.c_str(),
                        ref.counters.at(c));
      }
      // Stands outside the inner loop, so it is printed once, even when no reference ran.
      if (ours.counters.count("jpeg_unchanged"))
        std::printf("  %-16s JPEG data embedded unchanged: %s\n", figure.c_str(),
                    ours.counters.at("jpeg_unchanged") ? "yes" : "NO");
    }
  }

 private:
  struct Figure {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  // Sorted by name, so the ratios come in alphabetical order, not in the order of the runs.
  std::map<std::string, Figure> figures_;
};

// Names have to follow "figure/who", with "ours" for our side, because the reporter pairs the
// results by name alone.
void registerAll() {
  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    // Real time is used because the reference programs run as child processes, whose work is not
    // in this process's CPU time. The fixed iteration count keeps the library from searching for
    // one with slow runs.
    benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  add("deskew_crop/ours", deskewOurs, 3);
  add("deskew_crop/imagemagick", deskewMagick, 2);
  add("resize_150dpi/ours", resizeOurs, 5);
  add("resize_150dpi/imagemagick", resizeMagick, 5);
  add("rotate_90/ours", rotateOurs, 5);
  add("rotate_90/imagemagick", rotateMagick, 5);
  add("pdf_jpeg_pages/ours", pdfOurs, 2);
  add("pdf_jpeg_pages/cjpeg+img2pdf", pdfImg2pdf, 2);
  add("pdf_page_in_memory/ours", pdfPageOurs, 5);
  add("pdf_page_in_memory/jpeg_file", pdfPageJpegFile, 5);
  for (const size_t pages : {1, 5, 20, 50}) {
    const std::string figure = "tiff_jpeg_pages " + std::to_string(pages) + " pages";
    const int iterations = pages < 20 ? 5 : 2;
    using Run = void (*)(benchmark::State&, size_t);
    // The page count is bound as an extra argument, so one function serves each size under names
    // such as "tiff_jpeg_pages 5 pages/ours".
    for (auto [who, fn] : {std::pair<const char*, Run>{"/ours", tiffOurs}, {"/tiffcp", tiffTiffcp}})
      benchmark::RegisterBenchmark((figure + who).c_str(), fn, pages)
          ->Iterations(iterations)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  }
  add("mem_rotate_3deg/ours", rotateAngleOurs, 5);
  add("mem_rotate_90/ours", rotate90Ours, 5);
  add("mem_scale_half/ours", scaleOurs, 5);
  add("mem_convolve_5x5/ours", convolveOurs, 5);
  add("mem_page_analysis/ours", analysisOurs, 5);
#ifdef IMAGING_BENCH_LEPTONICA
  // Turns off Leptonica's debug output, which could otherwise add file writes to the timings.
  setLeptDebugOK(0);
  add("mem_rotate_3deg/leptonica", rotateAngleLept, 5);
  add("mem_rotate_90/leptonica", rotate90Lept, 5);
  add("mem_rotate_3deg/leptonica+conversion", rotateAngleLeptConverted, 5);
  add("mem_rotate_90/leptonica+conversion", rotate90LeptConverted, 5);
  add("mem_scale_half/leptonica+conversion", scaleLeptConverted, 5);
  add("mem_scale_half/leptonica", scaleLept, 5);
  add("mem_convolve_5x5/leptonica", convolveLept, 5);
  add("mem_page_analysis/leptonica", analysisLept, 5);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv first, so that a filter given on the command line
  // applies to the benchmarks registered next.
  benchmark::Initialize(&argc, argv);
  registerAll();
  setup();  // pages made before any timing
  RatioReporter reporter;
  // Our reporter replaces the default console one; its Finalize prints the ratios after the last
  // benchmark.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
