/*
 * Reads and writes PDF documents whose pages each carry an image. For reading, qpdf finds the
 * first image of a page, which goes to the JPEG or G4 decoder as stored or is inflated into a
 * bounded buffer and copied row by row. Writing needs no PDF library: the public entry points wrap
 * their source in a page callback, writePdf calls it page by page inside an atomic file write, and
 * PdfFile appends the objects while counting the file position. Those positions become the
 * cross-reference table, so all output has to pass through PdfFile::put and finish has to come
 * last.
 */
#include "Imaging/Codecs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

// Has to stand before the first qpdf header, which reads it to decide how far PointerHolder gives
// way to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/JSON.hh>  // complete before the object headers (clang)
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace rxio {
namespace {

// Decimal point whatever the process locale (the application sets it from the environment).
std::string number(double v) {
  char buf[32];
  // Fixed notation because PDF numbers have no exponent form; 595.2 comes out as 595.2000.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  return std::string(buf, r.ptr);
}

// Paths of the source: one path, or paths each followed by "*".
std::vector<std::string> splitSource(const std::string& source) {
  // "a.bmp*b.bmp*" gives two paths, and so does "a.bmp*b.bmp", since the star after the last path
  // may be absent.
  std::vector<std::string> paths;
  if (source.find('*') == std::string::npos) {
    if (!source.empty()) paths.push_back(source);
    return paths;
  }
  size_t at = 0;
  while (at < source.size()) {
    const size_t star = source.find('*', at);
    const size_t end = star == std::string::npos ? source.size() : star;
    // Empty pieces are dropped, so two stars in a row do not make a page without a name.
    if (end > at) paths.push_back(source.substr(at, end - at));
    // Steps over the star; when none was left, this lands beyond the end of the source and ends
    // the loop.
    at = end + 1;
  }
  return paths;
}

// Keeps a stream's decoded bytes up to a count; the decoding stops there.
class Bounded : public Pipeline {
 public:
  explicit Bounded(size_t most) : Pipeline("image data", nullptr), most_(most) {
    // The count comes from sizes the file claims, so at most 1 MiB is set aside before real data
    // has arrived.
    bytes.reserve(std::min<size_t>(most, 1 << 20));
  }
  void write(unsigned char const* data, size_t length) override {
    // The subtraction cannot wrap, because bytes never grows past most_. With 90 of 100 bytes
    // held, a write of 30 keeps 10, sets full and throws.
    const size_t take = std::min(length, most_ - bytes.size());
    bytes.insert(bytes.end(), data, data + take);
    // Set before the throw, so that readPdfPage can tell a stream cut off here from one that is
    // corrupt.
    full = bytes.size() == most_;
    if (take < length) throw std::length_error("image data longer than the page");
  }
  void finish() override {}

  Bytes bytes;
  bool full = false;

 private:
  size_t most_;
};

// A PDF file written front to back: each image stream goes to the file as
// its encoder makes it, its length in an object of its own after it, so
// that no page's stream is ever held whole. The first write that fails
// keeps the system's reason (a full disk says so) and nothing is written
// after it.
class PdfFile {
 public:
  explicit PdfFile(std::FILE* file) : file_(file) {
    // Objects 1 and 2 are the catalog and the page tree, written last.
    offsets_.resize(2);
    // The bytes above 127 in the second line mark the file as binary. Counting starts at 0 here,
    // so the file has to be empty and at its start when it is handed over.
    put("%PDF-1.3\n%\xbf\xf7\xa2\xfe\n");
  }
  // Empty while every write succeeded.
  const std::string& error() const { return error_; }

  // The position moves on only after a whole write. Callers may ignore the result of single calls
  // and look at error() at the end, since later calls do nothing once one has failed.
  bool put(const void* data, size_t size) {
    if (!error_.empty()) return false;
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
      error_ = std::strerror(errno);
      return false;
    }
    at_ += size;
    return true;
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }

  // The page given, in the page's order; an encoding that fails leaves
  // nothing of the page in the file.
  int addPage(const tagRX_IMAGE_OBJECT& image, int quality) {
    // Where to return to: writePage may have reserved numbers and written half a stream by the
    // time it fails.
    const uint64_t mark = at_;
    const size_t objects = offsets_.size();
    const int st = writePage(image, quality);
    // With error_ set it is the file that failed, not the page, and there is no use in rolling
    // back.
    if (st == RX_OK || !error_.empty()) return st;
    // The numbers go back to the next page. kids_ needs no undoing, as writePage adds to it only
    // as its last step.
    offsets_.resize(objects);
    // The order matters: the flush brings buffered bytes into the file so that the cut removes
    // them too, and the seek is needed because cutting a file does not move its write position.
    if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), off_t(mark)) != 0 ||
        std::fseek(file_, long(mark), SEEK_SET) != 0)
      error_ = std::strerror(errno);
    at_ = mark;
    return st;
  }

  // The page tree, the catalog and the cross-reference table; false once a
  // write failed.
  bool finish() {
    std::string kids;
    // With two JPEG pages of four objects each this gives "6 0 R 10 0 R".
    for (uint32_t page : kids_) kids += (kids.empty() ? "" : " ") + std::to_string(page) + " 0 R";
    begin(2);
    put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kids_.size()) + " >>\nendobj\n");
    begin(1);
    put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    // Taken after the last object and before the table, because startxref has to point at the word
    // xref.
    const uint64_t xref = at_;
    // Entry 0 is the head of the free list and no object, hence the 1 added: six objects make a
    // table of seven entries.
    std::string table = "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    for (uint64_t offset : offsets_) {
      // An entry has to be exactly 20 bytes, the space and line feed at its end included, because
      // readers compute the place of an entry instead of searching for it.
      char entry[24];
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
      table += entry;
    }
    put(table + "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n");
    return error_.empty();
  }

 private:
  uint32_t reserve() {
    // The offset stays 0 until begin fills it in, so each number reserved for a page that is kept
    // must also be begun. Reserving first lets an object be referred to before it is written.
    offsets_.push_back(0);
    return uint32_t(offsets_.size());
  }
  void begin(uint32_t object) {
    // Recorded before the object's header goes out, since the table points at the object number
    // itself.
    offsets_[object - 1] = at_;
    put(std::to_string(object) + " 0 obj\n");
  }
  bool putStream(uint32_t object, const std::string& dict, const void* data, size_t size) {
    begin(object);
    // The length counts the data alone, without the line feed put before endstream.
    const std::string head = "<< " + dict + (dict.empty() ? "" : " ") + "/Length " + std::to_string(size) + " >>";
    return put(head + "\nstream\n") && put(data, size) && put("\nendstream\nendobj\n");
  }

  int writePage(const tagRX_IMAGE_OBJECT& image, int quality) {
    const uint32_t w = image.width(), h = image.height();
    const std::string size = "/Width " + std::to_string(w) + " /Height " + std::to_string(h);
    const uint32_t xobject = reserve();
    if (image.type() == RX_TYPE_LINEART) {
      Bytes data;
      // The whole page is encoded before any of it is written, so a failure here costs only the
      // reserved number, which addPage takes back.
      if (int st = encodeG4(image, data)) return st;
      // K -1 selects Group 4 coding, and BlackIs1 false means that a 0 bit is black, in line with
      // DeviceGray.
      putStream(xobject,
                "/Type /XObject /Subtype /Image " + size +
                    " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                    "/Columns " + std::to_string(w) + " /Rows " + std::to_string(h) + " /BlackIs1 false >>",
                data.data(), data.size());
    } else {
      const bool colour = RX_Channels(image.type()) == 3;
      // Reserved now because the stream's dictionary has to name it, though its value is known
      // only once the encoder is done.
      const uint32_t length = reserve();
      begin(xobject);
      put("<< /Type /XObject /Subtype /Image " + size + " /ColorSpace " + (colour ? "/DeviceRGB" : "/DeviceGray") +
          " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(length) + " 0 R >>\nstream\n");
      // Taken after the stream keyword, and the end before endstream, so that the difference is
      // the JPEG data alone.
      const uint64_t start = at_;
      // The encoder gets put's result for each piece. Afterwards error_ tells the two failures
      // apart: the encoder's own status leaves only this page out, a failed write ends the
      // document.
      if (int st = encodeJpeg(image, quality, [this](const uint8_t* data, size_t n) { return put(data, n); }))
        return error_.empty() ? st : RX_ERR_IO;
      const uint64_t bytes = at_ - start;
      put("\nendstream\nendobj\n");
      begin(length);
      put(std::to_string(bytes) + "\nendobj\n");
    }
    // Size in points, 72 to the inch: 2480 pixels at 300 dpi give 595.2. A resolution of 0 counts
    // as 1 to avoid dividing by zero.
    const double pw = w * 72.0 / std::max<uint32_t>(1, image.block->xDpi);
    const double ph = h * 72.0 / std::max<uint32_t>(1, image.block->yDpi);
    // PDF draws an image into a square of 1 by 1, so the matrix has to stretch it to the page
    // size.
    const std::string content = "q " + number(pw) + " 0 0 " + number(ph) + " 0 0 cm /Im0 Do Q\n";
    const uint32_t contents = reserve();
    putStream(contents, "", content.data(), content.size());
    const uint32_t page = reserve();
    begin(page);
    put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(pw) + " " + number(ph) +
        "] /Resources << /XObject << /Im0 " + std::to_string(xobject) + " 0 R >> >> /Contents " +
        std::to_string(contents) + " 0 R >>\nendobj\n");
    // Answers for all the unchecked writes above; the page joins the tree only when they
    // succeeded.
    if (!error_.empty()) return RX_ERR_IO;
    kids_.push_back(page);
    return RX_OK;
  }

  // Borrowed; it is not closed here.
  std::FILE* file_;
  std::string error_;
  // Bytes written so far, which is also the offset of the next one.
  uint64_t at_ = 0;
  std::vector<uint64_t> offsets_;  // of each object, 1 up
  std::vector<uint32_t> kids_;
};

}  // namespace

int pdfPages(const std::string& path, uint32_t& pages) {
  try {
    QPDF pdf;
    // Keeps qpdf from printing its warnings; real failures still arrive as exceptions.
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    pages = uint32_t(QPDFPageDocumentHelper(pdf).getAllPages().size());
    return RX_OK;
  } catch (const std::exception& e) {
    return RX_Fail(RX_ERR_FORMAT, path + " cannot be read as PDF: " + e.what());
  }
}

int readPdfPage(const std::string& path, uint32_t index, RxImage& out) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (index >= pages.size()) return RX_Fail(RX_ERR_PARAM, path + " has no page " + std::to_string(index));
    auto images = pages[index].getImages();
    if (images.empty()) return RX_Fail(RX_ERR_FORMAT, path + " page " + std::to_string(index) + " has no image");
    // The images are sorted by resource name, so this is the first by name, not by place on the
    // page. Others are ignored.
    QPDFObjectHandle img = images.begin()->second;
    QPDFObjectHandle d = img.getDict();
    const long long w = d.getKey("/Width").getIntValueAsInt(), h = d.getKey("/Height").getIntValueAsInt();
    // Checked before the casts and products below, which rely on positive sides within the limit.
    if (w <= 0 || h <= 0 || w > kRxMaxSide || h > kRxMaxSide) return RX_Fail(RX_ERR_FORMAT, "PDF image size is out of range");
    QPDFObjectHandle box = pages[index].getMediaBox();
    double bw = 0, bh = 0;
    if (box.isArray() && box.getArrayNItems() == 4) {
      bw = box.getArrayItem(2).getNumericValue() - box.getArrayItem(0).getNumericValue();
      bh = box.getArrayItem(3).getNumericValue() - box.getArrayItem(1).getNumericValue();
    }
    // Takes the image to fill the page, the reverse of writePage: 2480 pixels across 595.2 points
    // give 300 dpi. Without a usable box it is 72.
    const uint32_t xDpi = bw > 0 ? uint32_t(std::lround(w * 72.0 / bw)) : 72;
    const uint32_t yDpi = bh > 0 ? uint32_t(std::lround(h * 72.0 / bh)) : 72;
    QPDFObjectHandle filter = d.getKey("/Filter");
    // An array of one filter means the same as its name. Longer chains leave the name empty and
    // are left to qpdf.
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    const std::string name = filter.isName() ? filter.getName() : "";
    if (name == "/DCTDecode") {
      auto raw = img.getRawStreamData();
      if (int st = decodeJpeg(raw->getBuffer(), raw->getSize(), out)) return st;
      // The page's measure replaces whatever resolution the JPEG decoder set.
      out->block->xDpi = xDpi, out->block->yDpi = yDpi;
      return RX_OK;
    }
    if (name == "/CCITTFaxDecode") {
      auto raw = img.getRawStreamData();
      return decodeG4(raw->getBuffer(), raw->getSize(), uint32_t(w), uint32_t(h), xDpi, yDpi, out);
    }
    // Anything the PDF library can decode to plain samples.
    const int bits = d.getKey("/BitsPerComponent").isInteger() ? d.getKey("/BitsPerComponent").getIntValueAsInt() : 8;
    QPDFObjectHandle cs = d.getKey("/ColorSpace");
    const std::string space = cs.isName() ? cs.getName() : "";
    uint32_t type;
    if (space == "/DeviceGray" && bits == 1) type = RX_TYPE_LINEART;
    else if (space == "/DeviceGray" && bits == 8) type = RX_TYPE_GRAY8;
    else if (space == "/DeviceRGB" && bits == 8) type = RX_TYPE_COLOR24;
    else return RX_Fail(RX_ERR_FORMAT, "PDF image of colour space " + space + " is not read");
    const uint64_t bpl = RX_MinBytesPerLine(type, uint64_t(w));
    if (bpl * uint64_t(h) > kRxMaxBytes) return RX_Fail(RX_ERR_FORMAT, "PDF image is larger than the limit");
    // Decoded no further than the page needs: a small stream may inflate to
    // gigabytes.
    bool decodable = false;
    // Without a pipeline nothing is decoded; the call only tells whether qpdf can undo the
    // filters. Otherwise still encoded bytes could be taken for samples.
    img.pipeStreamData(nullptr, &decodable, 0, qpdf_dl_generalized, true, false);
    if (!decodable) return RX_Fail(RX_ERR_FORMAT, "PDF image data of its filters is not read");
    Bounded data(size_t(bpl * uint64_t(h)));
    // A false result with full set is no error: the stream held more than the page needs and
    // Bounded stopped it.
    if (!img.pipeStreamData(&data, nullptr, 0, qpdf_dl_generalized, true, false) && !data.full)
      return RX_Fail(RX_ERR_FORMAT, "PDF image data is corrupt");
    if (!data.full) return RX_Fail(RX_ERR_FORMAT, "PDF image data is truncated");
    out = RX_Build(0, type, nullptr, uint32_t(w), uint32_t(bpl), uint32_t(h), xDpi, yDpi, 0, 0, 0, 0);
    if (!out) return RX_ERR_MEMORY;
    for (uint32_t y = 0; y < uint32_t(h); ++y) {
      // PDF rows begin on a byte boundary with no other padding, so they follow each other at
      // exactly bpl.
      const uint8_t* src = data.bytes.data() + bpl * y;
      uint8_t* dst = out->row(y);
      std::memcpy(dst, src, size_t(bpl));
      // PDF stores red first, the image rows blue first.
      if (type == RX_TYPE_COLOR24)
        for (uint32_t x = 0; x < uint32_t(w); ++x) std::swap(dst[size_t(x) * 3], dst[size_t(x) * 3 + 2]);
    }
    return RX_OK;
  } catch (const std::exception& e) {
    out.reset();
    return RX_Fail(RX_ERR_FORMAT, path + " cannot be read as PDF: " + e.what());
  }
}

}  // namespace rxio

using namespace rxio;

int VT_RX_BMP2PDF(const char* source, uint16_t pages, const char* pdfPath, int quality, int,
                  std::vector<uint32_t>* missing) {
  if (missing) missing->clear();
  if (!source || !pdfPath) return RX_Fail(RX_ERR_PARAM, "no source or PDF path");
  const std::vector<std::string> paths = splitSource(source);
  // The count guards against a source that was cut or badly joined; two paths with a count of 3
  // are refused before anything is written.
  if (pages == 0 || paths.size() != pages)
    return RX_Fail(RX_ERR_PARAM, "page count " + std::to_string(pages) + " does not match the " +
                                     std::to_string(paths.size()) + " pages of the source");
  return RX_WritePdf(paths, pdfPath, quality, missing);
}

namespace {

// The PDF of count pages, page k (0 up) given by pageAt with its name for
// the message of a page left out (see RX_WritePdf).
int writePdf(size_t count, const std::function<int(size_t, RxImage&, const tagRX_IMAGE_OBJECT*&)>& pageAt,
             const std::function<std::string(size_t)>& nameOf, const char* pdfPath, int quality,
             std::vector<uint32_t>* missing) {
  if (missing) missing->clear();
  if (!pdfPath) return RX_Fail(RX_ERR_PARAM, "no PDF path");
  if (count == 0) return RX_Fail(RX_ERR_PARAM, "no pages for " + std::string(pdfPath));
  // A quality outside 1 to 100 is replaced, not refused.
  if (quality < 1 || quality > 100) quality = 75;
  // A page that cannot be read is left out and named; the others are written
  // in their order.
  std::vector<uint32_t> left;
  std::string leftOut;
  int status = RX_OK;
  bool writeFailed = false;
  const auto writePages = [&](std::FILE* file, std::string* why) {
    PdfFile pdf(file);
    for (size_t k = 0; k < count && pdf.error().empty(); ++k) {
      // Owns the page if pageAt had to make one, and frees it at the end of the turn, so pages
      // made here do not pile up in memory. page may point into it or at an image of the caller.
      RxImage held;
      const tagRX_IMAGE_OBJECT* page = nullptr;
      int st = pageAt(k, held, page);
      if (!st) st = pdf.addPage(*page, quality);
      // After a failed write the page is not to blame and is not listed as left out.
      if (st && pdf.error().empty()) {
        left.push_back(uint32_t(k + 1));
        leftOut += std::string(leftOut.empty() ? "" : "; ") + "page " + std::to_string(k + 1) + ", " + nameOf(k) +
                   ": " + RX_LastError();
        // The first failure decides the status returned when no page could be used.
        if (!status) status = st;
      }
    }
    // Without a page there is no document.
    if (left.size() == count) return false;
    writeFailed = !pdf.finish();
    *why = pdf.error();
    return !writeFailed;
  };
  const int written = writeFileAtomic(pdfPath, [&](std::FILE* file, std::string* why) {
    // An exception is turned into a failed write here, with its text as the reason.
    try {
      return writePages(file, why);
    } catch (const std::exception& e) {
      writeFailed = true;
      *why = e.what();
      return false;
    }
  });
  if (missing) *missing = left;
  // An error is passed on as it is unless the callback refused only because no page was usable;
  // that case gets the fuller message below. Of three pages with the second unreadable, missing
  // holds 2 and the result is RX_ERR_PARTIAL.
  if (written && (writeFailed || left.size() < count)) return written;
  if (left.empty()) return RX_OK;
  if (left.size() == count)
    return RX_Fail(status, std::string(pdfPath) + " is not written: none of its pages can be read (" + leftOut + ")");
  return RX_Fail(RX_ERR_PARTIAL, std::string(pdfPath) + " is written without " + std::to_string(left.size()) +
                                     " of its " + std::to_string(count) + " pages (" + leftOut + ")");
}

// Whether the page is written as its BMP would read back: an 8-bit or line
// art type and a resolution the BMP keeps (decodeBmp reads 0 as 72).
bool readsBackAsItIs(const tagRX_IMAGE_OBJECT& page) {
  const uint32_t type = page.type();
  return (type == RX_TYPE_LINEART || type == RX_TYPE_GRAY8 || type == RX_TYPE_COLOR24) && page.block->xDpi > 0 &&
         page.block->yDpi > 0;
}

}  // namespace

int RX_WritePdf(const std::vector<std::string>& paths, const char* pdfPath, int quality,
                std::vector<uint32_t>* missing) {
  return writePdf(
      paths.size(),
      [&](size_t k, RxImage& held, const tagRX_IMAGE_OBJECT*& page) {
        const int st = RX_ReadImage(&held, paths[k].c_str(), -1, 1, 0);
        // Null after a failed read, which is harmless because writePdf looks at the page only when
        // the status is 0.
        page = held.get();
        return st;
      },
      [&](size_t k) { return paths[k]; }, pdfPath, quality, missing);
}

int RX_WritePdf(const std::vector<const tagRX_IMAGE_OBJECT*>& pages, const char* pdfPath, int quality,
                std::vector<uint32_t>* missing) {
  return writePdf(
      pages.size(),
      [&](size_t k, RxImage& held, const tagRX_IMAGE_OBJECT*& page) {
        page = pages[k];
        // A null entry counts as one page left out and does not stop the others.
        if (!page || !page->block) return RX_Fail(RX_ERR_PARAM, "no image");
        if (readsBackAsItIs(*page)) return int(RX_OK);
        // Any other page as it comes back from its BMP.
        Bytes bmp;
        int st = encodeBmp(*page, bmp);
        if (!st) st = decodeBmp(bmp, held);
        page = held.get();
        return st;
      },
      [](size_t) { return std::string("in memory"); }, pdfPath, quality, missing);
}
