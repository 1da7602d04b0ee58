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
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/JSON.hh>  // complete before the object headers (clang)
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace rxio {
namespace {

// Decimal point whatever the process locale (the application sets it from the environment).
std::string number(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  return std::string(buf, r.ptr);
}

// Paths of the source: one path, or paths each followed by "*".
std::vector<std::string> splitSource(const std::string& source) {
  std::vector<std::string> paths;
  if (source.find('*') == std::string::npos) {
    if (!source.empty()) paths.push_back(source);
    return paths;
  }
  size_t at = 0;
  while (at < source.size()) {
    const size_t star = source.find('*', at);
    const size_t end = star == std::string::npos ? source.size() : star;
    if (end > at) paths.push_back(source.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

// Keeps a stream's decoded bytes up to a count; the decoding stops there.
class Bounded : public Pipeline {
 public:
  explicit Bounded(size_t most) : Pipeline("image data", nullptr), most_(most) {
    bytes.reserve(std::min<size_t>(most, 1 << 20));
  }
  void write(unsigned char const* data, size_t length) override {
    const size_t take = std::min(length, most_ - bytes.size());
    bytes.insert(bytes.end(), data, data + take);
    full = bytes.size() == most_;
    if (take < length) throw std::length_error("image data longer than the page");
  }
  void finish() override {}

  Bytes bytes;
  bool full = false;

 private:
  size_t most_;
};

// The writer's bytes to a file descriptor in pieces. The first write that
// fails keeps the system's reason (a full disk says so) and the sink takes
// nothing after it; nothing is thrown, since the library flushes its last
// bytes from a destructor.
class DescriptorSink : public Pipeline {
 public:
  explicit DescriptorSink(int fd) : Pipeline("PDF file", nullptr), fd_(fd) { piece_.reserve(kPiece); }
  void write(unsigned char const* data, size_t length) override {
    if (!error_.empty()) return;
    // Bytes that would overfill the piece (an image stream comes in one
    // write) go to the file as they are, after what the piece holds.
    if (piece_.size() + length > kPiece) {
      flush();
      put(data, length);
      return;
    }
    piece_.insert(piece_.end(), data, data + length);
    if (piece_.size() >= kPiece) flush();
  }
  void finish() override { flush(); }
  // Empty while every write succeeded.
  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kPiece = 1 << 20;
  void flush() {
    put(piece_.data(), piece_.size());
    piece_.clear();
  }
  void put(const unsigned char* p, size_t left) {
    if (!error_.empty()) return;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::strerror(errno);
        break;
      }
      p += n;
      left -= size_t(n);
    }
  }
  int fd_;
  std::string error_;
  Bytes piece_;
};

// The page's image stream is kept in streams, which outlive the document's
// writing: the document refers to those bytes and copies none.
int addPage(QPDF& pdf, const tagRX_IMAGE_OBJECT& image, int quality, std::list<Bytes>& streams) {
  const uint32_t w = image.width(), h = image.height();
  Bytes& data = streams.emplace_back();
  std::string dict;
  if (image.type() == RX_TYPE_LINEART) {
    if (int st = encodeG4(image, data)) {
      streams.pop_back();
      return st;
    }
    dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
           " /ColorSpace /DeviceGray /BitsPerComponent 1 >>";
  } else {
    if (int st = encodeJpeg(image, quality, &data, nullptr, nullptr, 0)) {
      streams.pop_back();
      return st;
    }
    const bool colour = RX_Channels(image.type()) == 3;
    dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
           " /ColorSpace " + (colour ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent 8 >>";
  }
  QPDFObjectHandle xobject = pdf.newStream();
  xobject.replaceDict(QPDFObjectHandle::parse(dict));
  auto bytes = std::make_shared<Buffer>(data.data(), data.size());
  if (image.type() == RX_TYPE_LINEART) {
    xobject.replaceStreamData(bytes, QPDFObjectHandle::newName("/CCITTFaxDecode"),
                              QPDFObjectHandle::parse("<< /K -1 /Columns " + std::to_string(w) + " /Rows " +
                                                      std::to_string(h) + " /BlackIs1 false >>"));
  } else {
    xobject.replaceStreamData(bytes, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
  }
  const double pw = w * 72.0 / std::max<uint32_t>(1, image.block->xDpi);
  const double ph = h * 72.0 / std::max<uint32_t>(1, image.block->yDpi);
  QPDFObjectHandle contents = pdf.newStream("q " + number(pw) + " 0 0 " + number(ph) + " 0 0 cm /Im0 Do Q\n");
  QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + number(pw) + " " + number(ph) +
                                                  "] /Resources << /XObject << >> >> >>");
  page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", xobject);
  page.replaceKey("/Contents", contents);
  QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  return RX_OK;
}

}  // namespace

int pdfPages(const std::string& path, uint32_t& pages) {
  try {
    QPDF pdf;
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
    QPDFObjectHandle img = images.begin()->second;
    QPDFObjectHandle d = img.getDict();
    const long long w = d.getKey("/Width").getIntValueAsInt(), h = d.getKey("/Height").getIntValueAsInt();
    if (w <= 0 || h <= 0 || w > kRxMaxSide || h > kRxMaxSide) return RX_Fail(RX_ERR_FORMAT, "PDF image size is out of range");
    QPDFObjectHandle box = pages[index].getMediaBox();
    double bw = 0, bh = 0;
    if (box.isArray() && box.getArrayNItems() == 4) {
      bw = box.getArrayItem(2).getNumericValue() - box.getArrayItem(0).getNumericValue();
      bh = box.getArrayItem(3).getNumericValue() - box.getArrayItem(1).getNumericValue();
    }
    const uint32_t xDpi = bw > 0 ? uint32_t(std::lround(w * 72.0 / bw)) : 72;
    const uint32_t yDpi = bh > 0 ? uint32_t(std::lround(h * 72.0 / bh)) : 72;
    QPDFObjectHandle filter = d.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    const std::string name = filter.isName() ? filter.getName() : "";
    if (name == "/DCTDecode") {
      auto raw = img.getRawStreamData();
      if (int st = decodeJpeg(raw->getBuffer(), raw->getSize(), out)) return st;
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
    img.pipeStreamData(nullptr, &decodable, 0, qpdf_dl_generalized, true, false);
    if (!decodable) return RX_Fail(RX_ERR_FORMAT, "PDF image data of its filters is not read");
    Bounded data(size_t(bpl * uint64_t(h)));
    if (!img.pipeStreamData(&data, nullptr, 0, qpdf_dl_generalized, true, false) && !data.full)
      return RX_Fail(RX_ERR_FORMAT, "PDF image data is corrupt");
    if (!data.full) return RX_Fail(RX_ERR_FORMAT, "PDF image data is truncated");
    out = RX_Build(0, type, nullptr, uint32_t(w), uint32_t(bpl), uint32_t(h), xDpi, yDpi, 0, 0, 0, 0);
    if (!out) return RX_ERR_MEMORY;
    for (uint32_t y = 0; y < uint32_t(h); ++y) {
      const uint8_t* src = data.bytes.data() + bpl * y;
      uint8_t* dst = out->row(y);
      std::memcpy(dst, src, size_t(bpl));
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
  if (quality < 1 || quality > 100) quality = 75;
  // A page that cannot be read is left out and named; the others are written
  // in their order.
  std::vector<uint32_t> left;
  std::string leftOut;
  int status = RX_OK;
  try {
    std::list<Bytes> streams;
    QPDF pdf;
    pdf.emptyPDF();
    for (size_t k = 0; k < count; ++k) {
      RxImage held;
      const tagRX_IMAGE_OBJECT* page = nullptr;
      int st = pageAt(k, held, page);
      if (!st) st = addPage(pdf, *page, quality, streams);
      if (st) {
        left.push_back(uint32_t(k + 1));
        leftOut += std::string(leftOut.empty() ? "" : "; ") + "page " + std::to_string(k + 1) + ", " + nameOf(k) +
                   ": " + RX_LastError();
        if (!status) status = st;
      }
    }
    if (missing) *missing = left;
    if (left.size() < count) {
      status = writeFileAtomic(pdfPath, [&](std::FILE* file, std::string* why) {
        try {
          DescriptorSink sink(::fileno(file));
          {
            QPDFWriter writer(pdf);
            // The image streams come encoded and the page's content is one
            // line: a compression pass would only hold one more copy of
            // each stream while the document is written.
            writer.setCompressStreams(false);
            writer.setOutputPipeline(&sink);
            writer.write();
          }
          sink.finish();
          *why = sink.error();
          return why->empty();
        } catch (const std::exception& e) {
          *why = e.what();
          return false;
        }
      });
      if (status) return status;
    }
  } catch (const std::exception& e) {
    return RX_Fail(RX_ERR_IO, std::string("cannot write ") + pdfPath + ": " + e.what());
  }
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
