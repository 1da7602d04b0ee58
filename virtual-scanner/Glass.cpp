// The glass: black housing, the white calibration strip with the black
// origin marks, the document from the document origin on (a PNG page or the
// built-in chart), the lid around it; the transparency adapter's window;
// the feeder's sheets and their backs. PNG pages come through libpng.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Device.h"
#include "Image.h"

namespace vscan {

namespace {
// Bounds each side, so that width and height fit an int in LoadPng and in the page they end up in.
constexpr int kMaxSide = 30000;
constexpr uint64_t kMaxPixels = 36000000;  // a letter or A4 page at 600 dpi

// Everything a load has to release. LoadPng owns it outside the function that calls setjmp, so its
// fields still hold their values after a longjmp and one place cleans up on every path.
struct PngRead {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_byte> data;
  std::vector<png_bytep> rows;
  char message[256] = {0};
};

// libpng requires that an error handler does not return, so this keeps the text (cut to 255
// characters) and jumps back to the setjmp in ReadRgba. The jump runs no destructors, which is why
// ReadRgba keeps its vectors in PngRead and has only plain locals.
void PngError(png_structp png, png_const_charp text) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", text);
  longjmp(png_jmpbuf(png), 1);
}
// A warning does not stop the load; without this handler libpng would print it.
void PngWarning(png_structp, png_const_charp) {}

// Reads the file into r: rows of RGBA, 8 or 16 bits (*depth). False with
// r->message set when the file is not a PNG, is corrupt or too large.
bool ReadRgba(PngRead* r, const char* path, png_uint_32* w, png_uint_32* h, int* depth, double* dpiX, double* dpiY) {
  r->file = std::fopen(path, "rb");
  if (!r->file) {
    std::snprintf(r->message, sizeof r->message, "cannot open: %s", std::strerror(errno));
    return false;
  }
  png_byte sig[8];
  if (std::fread(sig, 1, 8, r->file) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
    std::snprintf(r->message, sizeof r->message, "not a PNG file");
    return false;
  }
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, PngError, PngWarning);
  if (!r->png) return false;
  r->info = png_create_info_struct(r->png);
  if (!r->info) return false;
  // Errors raised by the libpng calls below land here. It has to come before the first of them, as
  // PngError jumps to this point.
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_init_io(r->png, r->file);
  // The signature check has already consumed 8 bytes of the file; libpng has to know, or it would
  // look for the signature again.
  png_set_sig_bytes(r->png, 8);
  png_read_info(r->png, r->info);
  int bitDepth = 0, colourType = 0;
  png_get_IHDR(r->png, r->info, w, h, &bitDepth, &colourType, nullptr, nullptr, nullptr);
  // Checked before the pixel buffers are sized from the header. 5100 x 6600 is 33,660,000 pixels
  // and passes; 6000 x 6001 is 36,006,000 and does not. The product is taken in 64 bits.
  if (*w == 0 || *h == 0 || *w > png_uint_32(kMaxSide) || *h > png_uint_32(kMaxSide) ||
      uint64_t(*w) * *h > kMaxPixels) {
    std::snprintf(r->message, sizeof r->message, "too large: %u x %u pixels (at most %llu pixels)", unsigned(*w),
                  unsigned(*h), static_cast<unsigned long long>(kMaxPixels));
    return false;
  }
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  // Without a resolution in metres the caller's 300 dpi stays. 11811 pixels per metre x 0.0254 is
  // 299.9994, hence the rounding to 300.
  if (png_get_pHYs(r->png, r->info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER && rx > 0 && ry > 0) {
    *dpiX = std::round(rx * 0.0254);
    *dpiY = std::round(ry * 0.0254);
  }
  // From here on each kind of PNG is brought to four samples per pixel: palettes and greys become
  // RGB, and a transparency chunk becomes an alpha channel.
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if (png_get_valid(r->png, r->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r->png);
  if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r->png);
  *depth = bitDepth == 16 ? 16 : 8;
  // Adds an opaque alpha only to rows that still have none; libpng leaves rows with alpha as they
  // are.
  png_set_filler(r->png, *depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(r->png, r->info);
  const size_t rowBytes = png_get_rowbytes(r->png, r->info);
  // LoadPng steps through the data at 4 or 8 bytes a pixel, so any other layout would be misread.
  // 2550 pixels make 10200 bytes at 8 bits and 20400 at 16.
  if (rowBytes != size_t(*w) * 4 * (*depth / 8)) {
    std::snprintf(r->message, sizeof r->message, "unexpected row layout");
    return false;
  }
  r->data.resize(rowBytes * *h);
  r->rows.resize(*h);
  // The row pointers point into data, so data must not be resized after this.
  for (png_uint_32 y = 0; y < *h; ++y) r->rows[y] = r->data.data() + y * rowBytes;
  png_read_image(r->png, r->rows.data());
  // Reads the chunks after the pixels; an error there fails the load even though the image is
  // already in memory.
  png_read_end(r->png, nullptr);
  return true;
}
}  // namespace

// *page is written only once the whole file has been read, so a failed load leaves it as it was.
// error may be null.
bool LoadPng(const std::string& path, PageImage* page, std::string* error) {
  PngRead r;
  png_uint_32 w = 0, h = 0;
  int depth = 8;
  double dpiX = 300, dpiY = 300;
  const bool ok = ReadRgba(&r, path.c_str(), &w, &h, &depth, &dpiX, &dpiY);
  // Runs after success and failure alike, with whatever ReadRgba got as far as creating.
  if (r.png) png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr);
  if (r.file) std::fclose(r.file);
  if (!ok) {
    // The message is empty when libpng could not create its structures, hence the general text.
    if (error) *error = path + ": " + (r.message[0] ? r.message : "cannot read the PNG");
    return false;
  }
  page->width = int(w);
  page->height = int(h);
  page->dpi = dpiX;
  page->dpiY = dpiY;
  page->rgb.resize(size_t(w) * h * 3);
  // Alpha composed over paper white; full scale is paper white.
  const double top = depth == 16 ? 65535.0 : 255.0;
  // v and alpha run from 0 to 1. Black at 8-bit alpha 128 gives (1 - 128/255) x 65535 = 32639;
  // alpha 0 gives 65535 whatever the colour.
  auto composed = [](double v, double alpha) { return uint16_t(std::lround((v * alpha + 1 - alpha) * 65535)); };
  if (depth == 8) {
    // Each sample and alpha once: a table of what they compose to.
    std::vector<uint16_t> table(size_t(256) * 256);
    // One run of 256 values per alpha, so the pixel loop below picks the run by the pixel's alpha
    // and then looks up three samples.
    for (int a = 0; a < 256; ++a)
      for (int v = 0; v < 256; ++v) table[size_t(a) * 256 + size_t(v)] = composed(v / top, a / top);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint16_t* row = table.data() + size_t(r.data[4 * i + 3]) * 256;
      for (int c = 0; c < 3; ++c) page->rgb[3 * i + c] = row[r.data[4 * i + c]];
    }
    return true;
  }
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    double v[4];
    // PNG stores 16-bit samples high byte first, so a pixel is 8 bytes with its alpha in the last
    // two.
    for (int c = 0; c < 4; ++c) v[c] = double(r.data[8 * i + 2 * c] << 8 | r.data[8 * i + 2 * c + 1]) / top;
    for (int c = 0; c < 3; ++c) page->rgb[3 * i + c] = composed(v[c], v[3]);
  }
  return true;
}

// The edges are sorted because DocumentRowOf searches them by halving; an edge shared by two
// features may appear twice without harm.
Glass::Glass(const ModelConfig&) {
  for (const ChartFeature& f : ChartLayout()) {
    chartEdges_.push_back(f.y0);
    chartEdges_.push_back(f.y1);
  }
  std::sort(chartEdges_.begin(), chartEdges_.end());
  if (const char* env = std::getenv("DRAVEX_VIRTUAL_PAGE"); env && *env) SetPages(env, nullptr);
  if (const char* env = std::getenv("DRAVEX_VIRTUAL_FILM"); env && *env) {
    // An unknown value only prints a message; the film stays the positive it is by default.
    if (std::strcmp(env, "negative") == 0)
      film_ = Film::kNegative;
    else if (std::strcmp(env, "positive") != 0)
      std::fprintf(stderr, "virtual scanner: DRAVEX_VIRTUAL_FILM \"%s\" is neither positive nor negative; a positive\n",
                   env);
  }
}

// Replaces the whole stack. Empty entries are skipped, so "a.png::b.png" gives two pages, while a
// file that fails keeps its place so that later sheets keep their numbers. Returns false if any
// file failed, though the other pages are in use.
bool Glass::SetPages(const std::string& list, std::string* error) {
  pages_.clear();
  std::string failures;
  size_t from = 0;
  while (from <= list.size() && !list.empty()) {
    const size_t to = std::min(list.find(':', from), list.size());
    const std::string path = list.substr(from, to - from);
    from = to + 1;
    if (path.empty()) continue;
    PageImage page;
    std::string why;
    if (!LoadPng(path, &page, &why)) {
      std::fprintf(stderr, "virtual scanner: %s; the built-in chart takes its place\n", why.c_str());
      if (!failures.empty()) failures += "; ";
      failures += why;
      page = PageImage();  // an empty page: the chart
    }
    pages_.push_back(std::move(page));
    if (to == list.size()) break;
  }
  // Only charts: no pages at all.
  bool any = false;
  // With at least one real page the empty ones stay in the list, and PageOf turns them into the
  // chart.
  for (const PageImage& p : pages_) any = any || p.width > 0;
  if (!any) pages_.clear();
  // Kept rows are keyed by page number, not by content, so rows of the old pages would otherwise
  // be served for the new ones.
  Forget();
  if (error) *error = failures;
  return failures.empty();
}

// Finds the row among the kept ones or gives up the least recently used slot for it. When *fresh
// is set the planes may hold another row's values, and the caller must fill all 3 n of them.
float* Glass::Keep(const RowKey& key, bool* fresh) const {
  KeptRow* oldest = &kept_[0];
  for (KeptRow& k : kept_) {
    if (k.valid && k.key == key) {
      k.used = ++uses_;
      *fresh = false;
      return k.planes.data();
    }
    // An invalid slot goes before any valid one. uses_ only grows, so after Forget the slots
    // filled since then have higher counts than those still invalid, and the counts need no reset.
    if (!k.valid || k.used < oldest->used) oldest = &k;
  }
  oldest->key = key;
  oldest->valid = true;
  oldest->used = ++uses_;
  oldest->planes.resize(size_t(std::max(key.n, 0)) * 3);
  *fresh = true;
  return oldest->planes.data();
}

// Must follow every change to something a row depends on but its key does not hold: pages, film,
// marks. The column map goes too, since it depends on the page's width and resolution.
void Glass::Forget() const {
  for (KeptRow& k : kept_) k.valid = false;
  columnsKey_ = RowKey();
}

namespace {
// Null stands for the chart: a page number out of range, -1 included, or the empty page of a file
// that failed. The pointer holds until the pages change.
const PageImage* PageOf(const std::vector<PageImage>& pages, int page) {
  return page >= 0 && page < int(pages.size()) && pages[size_t(page)].width > 0 ? &pages[size_t(page)] : nullptr;
}
}  // namespace

// A pixel row of the page's image; a band between two chart edges, where
// the same features lie; -1 off the page.
int64_t Glass::DocumentRowOf(int page, double yd) const {
  const PageImage* p = PageOf(pages_, page);
  // In 1/1200 inch: 3300 pixels at 300 dpi are 13200 units long.
  const double length = p ? p->height * glass::kUnit / p->dpiY : glass::kDocumentLength;
  if (yd < 0 || yd >= length) return -1;
  // At 300 dpi, yd 100 falls in pixel row 25. The limit catches a product rounded up to the height
  // at the very end.
  if (p) return std::min(p->height - 1, int(yd * p->dpiY / glass::kUnit));
  // Counts the edges at or above this row, so a row exactly on an edge belongs to the band below
  // it, matching the half-open test in DocumentRow.
  return std::upper_bound(chartEdges_.begin(), chartEdges_.end(), yd) - chartEdges_.begin();
}

// Row yd of document page `page` (-1 or an empty page: the chart), in
// document coordinates; `outside` where the page does not reach.
void Glass::DocumentRow(int page, double yd, double x0, double dx, int n, bool mirror, float outside,
                        float* out) const {
  const PageImage* p = PageOf(pages_, page);
  const double width = p ? p->width * glass::kUnit / p->dpi : glass::kDocumentWidth;
  const float lid = outside;
  float* planes[3] = {out, out + n, out + 2 * n};
  const int64_t row = DocumentRowOf(page, yd);
  if (row < 0) {
    std::fill(out, out + 3 * n, lid);
    return;
  }
  // Mirrored, points count from the page's far edge: on the chart, 10200 wide, the point at 200
  // shows x = 10000.
  auto xAt = [&](int i) { return mirror ? width - (x0 + i * dx) : x0 + i * dx; };
  if (p) {
    // The page pixel under each point, once for the points of a scan.
    const RowKey columns{0, page, 0, mirror, 0, x0, dx, n};
    // The key leaves the row at 0, so one map serves successive rows of a page as long as the
    // points stay the same.
    if (!(columnsKey_ == columns)) {
      columnsKey_ = columns;
      columns_.resize(size_t(n));
      for (int i = 0; i < n; ++i) {
        const double x = xAt(i);
        // The sign is tested before the cast, which would round -0.5 to pixel 0. At 300 dpi, x =
        // 10 is pixel 2.
        columns_[size_t(i)] = x < 0 || x >= width ? -1 : std::min(p->width - 1, int(x * p->dpi / glass::kUnit));
      }
    }
    const uint16_t* line = p->rgb.data() + size_t(row) * p->width * 3;
    const float scale = float(glass::kWhite / 65535.0);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < n; ++i) {
        const int px = columns_[size_t(i)];
        planes[c][i] = px < 0 ? lid : float(line[3 * px + c]) * scale;
      }
    return;
  }
  // Paper first, then the features over it; where features overlap, the later one in the layout
  // wins.
  for (int i = 0; i < n; ++i) {
    const double x = xAt(i);
    const float v = x >= 0 && x < width ? float(glass::kWhite) : lid;
    planes[0][i] = planes[1][i] = planes[2][i] = v;
  }
  for (const ChartFeature& f : ChartLayout()) {
    if (yd < f.y0 || yd >= f.y1) continue;
    // The points that may lie in the feature, then the exact test.
    const double a = mirror ? width - x0 - f.x1 : f.x0 - x0, b = mirror ? width - x0 - f.x0 : f.x1 - x0;
    // Needs dx above 0. With x0 = 0 and dx = 4, a feature from 100 to 200 gives points 24 to 51,
    // of which the exact test keeps 25 to 49. The margin absorbs rounding and the mirrored case,
    // where the open end changes sides.
    const int lo = std::max(0, int(std::floor(a / dx)) - 1), hi = std::min(n, int(std::ceil(b / dx)) + 2);
    for (int i = lo; i < hi; ++i) {
      const double x = xAt(i);
      if (x < f.x0 || x >= f.x1) continue;
      for (int c = 0; c < 3; ++c) planes[c][i] = float(f.reflectance[c]);
    }
  }
}

namespace {
// Keeps equal row numbers of different origins apart, such as pixel row 1 and strip state 1.
enum RowSource { kFlatbedDocument = 1, kFlatbedStrip, kAdapter, kSheet };
}  // namespace

const float* Glass::FlatbedRow(double y, double x0, double dx, int n) const {
  if (y >= glass::kDocumentY) {
    const double yd = y - glass::kDocumentY;
    bool fresh = false;
    // Rows past the page's end all have row -1 and share one kept row of lid.
    float* out = Keep({kFlatbedDocument, 0, DocumentRowOf(0, yd), false, float(glass::kLid), x0, dx, n}, &fresh);
    if (fresh) DocumentRow(0, yd, x0, dx, n, false, float(glass::kLid), out);
    return out;
  }
  const float black = float(glass::kBlack), white = float(glass::kWhite);
  // The marks keep their shape wherever their corner lies.
  const double barEnd = markY_ + (glass::kMarkY1 - glass::kMarkY0);
  // The bar blackens the full width; the left mark starts 120 units earlier and reaches only to
  // markX_. By default the left mark runs from y 480 to 720 and the bar from 600 to 720.
  const bool bar = marksShown_ && y >= markY_ && y < barEnd;
  const bool left = marksShown_ && y >= markY_ - (glass::kMarkY0 - glass::kMarkLeftY0) && y < barEnd;
  const bool dark = y < glass::kHousingEnd || bar;
  bool fresh = false;
  // The strip has only four kinds of row, numbered 0 to 3 by these two flags. markX_ is not in the
  // key, so SetOriginMarks has to call Forget.
  float* out = Keep({kFlatbedStrip, 0, (dark ? 1 : 0) | (left ? 2 : 0), false, 0, x0, dx, n}, &fresh);
  if (!fresh) return out;
  for (int i = 0; i < n; ++i) {
    const double x = x0 + i * dx;
    const float v = dark || (left && x < markX_) ? black : white;
    out[i] = out[n + i] = out[2 * n + i] = v;
  }
  return out;
}

const float* Glass::AdapterRow(double y, double x0, double dx, int n) const {
  const bool inside = y >= glass::kTaY0 && y < glass::kTaY1;
  const bool document = inside && y >= glass::kDocumentY;
  // -2 is the open window before the document and -3 is outside the window; both differ from -1, a
  // row past the page's end.
  const int64_t row = document ? DocumentRowOf(0, y - glass::kDocumentY) : inside ? -2 : -3;
  bool fresh = false;
  float* out = Keep({kAdapter, 0, row, false, 0, x0, dx, n}, &fresh);
  if (!fresh) return out;
  if (document) DocumentRow(0, y - glass::kDocumentY, x0, dx, n, false, float(glass::kLid), out);
  // Works in place on the positive row, so it must run once per fresh row and before the window is
  // masked. The film is not in the key; SetFilm forgets the rows instead.
  if (document && film_ == Film::kNegative)
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < n; ++i) {
        float& v = out[c * n + i];
        // In red, paper white 0.90 gives 0.80 x 10^-1.8, about 0.013, and black 0.03 gives about
        // 0.70.
        v = float(glass::kFilmBase[c] * std::pow(10.0, -glass::kFilmRange * v / glass::kWhite));
      }
  // Masks the sides to 0 and fills the window before the document with open light; points on the
  // document keep their values.
  for (int i = 0; i < n; ++i) {
    const double x = x0 + i * dx;
    const bool in = inside && x >= glass::kTaX0 && x < glass::kTaX1;
    for (int c = 0; c < 3; ++c) {
      if (!in)
        out[c * n + i] = 0;
      else if (!document)
        out[c * n + i] = float(glass::kWhite);
    }
  }
  return out;
}

const float* Glass::SheetRow(int sheet, bool back, double row, double lengthUnits, double x0, double dx, int n,
                             bool mirrored) const {
  // Sheets beyond the list show the chart.
  const int page = pages_.empty() || sheet >= int(pages_.size()) ? -1 : sheet;
  // The back is the same image mirrored, so a back that is also asked for mirrored comes out the
  // right way round.
  const bool mirror = back != mirrored;
  // Off the sheet the key's row is -2, not -1: there the background shows, while a sheet longer
  // than its page is white at row -1.
  const bool on = row >= 0 && row < lengthUnits;
  bool fresh = false;
  // The sheet is paper where its page does not reach.
  float* out = Keep({kSheet, page, on ? DocumentRowOf(page, row) : -2, mirror, 0, x0, dx, n}, &fresh);
  if (!fresh) return out;
  if (!on)
    std::fill(out, out + 3 * n, float(glass::kLid));
  else
    DocumentRow(page, row, x0, dx, n, mirror, float(glass::kWhite), out);
  return out;
}

// A row of one point, so the three planes are the first three values. They are copied out, as the
// kept row can be replaced later.
Rgb Glass::FlatbedAt(double x, double y) const {
  const float* v = FlatbedRow(y, x, 1, 1);
  return {v[0], v[1], v[2]};
}

Rgb Glass::AdapterAt(double x, double y) const {
  const float* v = AdapterRow(y, x, 1, 1);
  return {v[0], v[1], v[2]};
}

Rgb Glass::SheetAt(int sheet, bool back, double x, double row, double lengthUnits) const {
  const float* v = SheetRow(sheet, back, row, lengthUnits, x, 1, 1);
  return {v[0], v[1], v[2]};
}

// ---- control and observation ----

bool VirtualScanner::SetPages(const std::string& pngList, std::string* error) {
  std::lock_guard g(lock_);
  return device_->glass.SetPages(pngList, error);
}

void VirtualScanner::SetOriginMarks(double x, double y) {
  std::lock_guard g(lock_);
  device_->glass.SetOriginMarks(true, x, y);
}

void VirtualScanner::RemoveOriginMarks() {
  std::lock_guard g(lock_);
  device_->glass.SetOriginMarks(false, 0, 0);
}

// Takes the lock although it is const: looking up a point changes the kept rows, which scans use
// as well.
Rgb VirtualScanner::PageTruth(double x, double y) const {
  std::lock_guard g(lock_);
  return device_->glass.FlatbedAt(x, y);
}

void VirtualScanner::LoadFilm(Film film) {
  std::lock_guard g(lock_);
  device_->glass.SetFilm(film);
}

Rgb VirtualScanner::FilmTruth(double x, double y) const {
  std::lock_guard g(lock_);
  return device_->glass.AdapterAt(x, y);
}

Rgb VirtualScanner::SheetTruth(int sheet, bool back, double x, double row) const {
  std::lock_guard g(lock_);
  // The huge length puts every row from 0 on the sheet, so past the page's end this reports white
  // paper, not the feeder's background.
  return device_->glass.SheetAt(sheet, back, x, row, 1e12);
}

std::vector<ChartFeature> VirtualScanner::ChartFeatures() const {
  // A copy, since ChartLayout returns a shared list. Only y moves, from document to glass
  // coordinates: 100 becomes 940.
  std::vector<ChartFeature> out = ChartLayout();
  for (ChartFeature& f : out) {
    f.y0 += int(glass::kDocumentY);
    f.y1 += int(glass::kDocumentY);
  }
  return out;
}

}  // namespace vscan
