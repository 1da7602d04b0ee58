/*
 * Saves images as BMP, JPEG or PNG and reads pages and page counts back from files. A file's
 * format is told from its first bytes, not its name: RX_ReadImage and countPages both pass those
 * bytes to formatOf and branch on the answer. Saving normally encodes into memory and then
 * replaces the file through writeFileAtomic, but a BMP saved without a callback is encoded
 * straight into the file being written. The positioned reads and resolution conversions here also
 * serve the BMP code.
 */
#include "Imaging/Codecs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace rxio {

int readFile(const std::string& path, Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return RX_Fail(RX_ERR_IO, "cannot open " + path + ": " + std::strerror(errno));
  data.clear();
  // Read in one piece of the file's size; a file that grows meanwhile is
  // read on to its end.
  struct stat st {};
  size_t size = 0;
  // The size is only a starting point: when it is unknown or zero, the loop below reads
  // everything.
  if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = size_t(st.st_size);
  Bytes bytes;
  bytes.resize(size);
  size_t got = size ? std::fread(bytes.data(), 1, size, f) : 0;
  bytes.resize(got);
  // A short first read means the end or an error was met, so only a full one is followed by a
  // search for more.
  if (got == size) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  }
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return RX_Fail(RX_ERR_IO, "cannot read " + path);
  // data was emptied once the file opened and is filled only here, so a failed read leaves it
  // empty.
  data = std::move(bytes);
  return RX_OK;
}

bool readAt(int fd, void* buf, size_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    // pread takes its own position and leaves the descriptor's offset alone. It may return fewer
    // bytes than asked, so the loop goes on from where it stopped.
    const ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r < 0 && errno == EINTR) continue;
    // Zero is the end of the file before n bytes were read; it fails like an error but sets no
    // errno.
    if (r <= 0) return false;
    p += r, n -= size_t(r), at += uint64_t(r);
  }
  return true;
}

bool writeAt(int fd, const void* buf, size_t n, uint64_t at) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, off_t(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= size_t(w), at += uint64_t(w);
  }
  return true;
}

int writeFileAtomic(const std::string& path, const Bytes& data, bool unsynced) {
  std::string error;
  if (!cf::WriteFileAtomically(path, data.data(), data.size(), &error, 0666, unsynced))
    return RX_Fail(RX_ERR_IO, "cannot write " + error);
  return RX_OK;
}

int writeFileAtomic(const std::string& path, const cf::FileWriter& writer, bool unsynced) {
  std::string error;
  if (!cf::WriteFileAtomically(path, writer, &error, 0666, unsynced))
    return RX_Fail(RX_ERR_IO, "cannot write " + error);
  return RX_OK;
}

// Each test checks the length before the bytes, so an empty or short head falls through to -1.
int formatOf(const Bytes& h) {
  if (h.size() >= 2 && h[0] == 'B' && h[1] == 'M') return RX_FORMAT_BMP;
  if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return RX_FORMAT_JPEG;
  if (h.size() >= 8 && std::memcmp(h.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return RX_FORMAT_PNG;
  // The two TIFF signatures are the little-endian and big-endian forms; memcmp is used because
  // both contain a zero byte.
  if (h.size() >= 4 && (std::memcmp(h.data(), "II*\0", 4) == 0 || std::memcmp(h.data(), "MM\0*", 4) == 0))
    return RX_FORMAT_TIFF;
  if (h.size() >= 5 && std::memcmp(h.data(), "%PDF-", 5) == 0) return RX_FORMAT_PDF;
  return -1;
}

// An inch is 0.0254 metres; adding half the divisor rounds to nearest. 11811 per metre gives
// (2999994 + 5000) / 10000 = 300, and 300 dpi converts back to 11811.
uint32_t dpiFromPerMetre(uint32_t perMetre) { return uint32_t((uint64_t(perMetre) * 254 + 5000) / 10000); }
uint32_t perMetreFromDpi(uint32_t dpi) { return uint32_t((uint64_t(dpi) * 10000 + 127) / 254); }

}  // namespace rxio

using namespace rxio;

namespace {

// The first bytes of the file, by which formatOf knows it; false (errno
// set) when it cannot be opened.
bool readHead(const char* path, Bytes& head) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  head.resize(16);
  // Cut to the bytes really read, so formatOf never sees filler from a short file; the longest
  // signature it compares is 8 bytes.
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  return true;
}

// The pages of a file we read, from its structure alone: no page is decoded.
int countPages(const char* path, uint32_t& pages, int& format) {
  pages = 0;
  format = -1;
  if (!path) return RX_Fail(RX_ERR_PARAM, "no path");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return RX_Fail(RX_ERR_IO, std::string(path) + " is not a file");
  Bytes head;
  if (!readHead(path, head)) return RX_Fail(RX_ERR_IO, std::string("cannot open ") + path);
  format = formatOf(head);
  if (format < 0) return RX_Fail(RX_ERR_FORMAT, std::string(path) + " is not an image file we read");
  // Formats other than TIFF and PDF count as one page without a further look at the file.
  uint32_t n = 1;
  if (format == RX_FORMAT_TIFF) {
    if (int st = tiffPages(path, n)) return st;
  } else if (format == RX_FORMAT_PDF) {
    if (int st = pdfPages(path, n)) return st;
  }
  if (n == 0) return RX_Fail(RX_ERR_FORMAT, std::string(path) + " has no pages");
  pages = n;
  return RX_OK;
}

}  // namespace

int RX_Save(const char* path, int format, const tagRX_SAVE_OPTIONS& options, const tagRX_IMAGE_OBJECT& image,
            RX_STATUS_PROC status, void* context, unsigned long user) {
  if (format == RX_FORMAT_BMP && path && !status) {
    // Straight into the file, in pieces of many rows (a write per row costs
    // more than its bytes): no second copy of the page.
    int st = RX_OK;
    // The writer can answer only true or false, so st carries the encoder's status out to the
    // return below.
    const cf::FileWriter writer = [&](std::FILE* file, std::string* why) {
      constexpr size_t kPiece = size_t(1) << 20;
      int error = 0;
      Bytes piece;
      piece.reserve(kPiece);
      auto flush = [&] {
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
          // errno is kept at once, since later calls may change it before the reason is put
          // together.
          error = errno;
          return false;
        }
        piece.clear();
        return true;
      };
      st = encodeBmp(image, [&](const uint8_t* data, size_t n, uint64_t) {
        // A piece is written once it reaches kPiece, so it can run over by part of a row: with
        // 3000-byte rows the first write comes after 350 rows.
        piece.insert(piece.end(), data, data + n);
        return piece.size() < kPiece || flush();
      });
      // The encoder ends with rows still waiting in piece; without this last flush they would be
      // missing from the file.
      if (st == RX_OK && !flush()) st = RX_Fail(RX_ERR_IO, "BMP not written");
      if (st) *why = error ? std::strerror(error) : RX_LastError();
      return st == RX_OK;
    };
    // An RX_ERR_IO in st is a failed write, already reported by writeFileAtomic; another encoder
    // status, such as RX_ERR_MEMORY, takes the place of the general write error.
    const int written = writeFileAtomic(path, writer, options.unsynced);
    // A page that could not be encoded keeps its own status.
    return written && st && st != RX_ERR_IO ? RX_Fail(st, RX_LastError()) : written;
  }
  Bytes out;
  int st;
  switch (format) {
    case RX_FORMAT_BMP: st = encodeBmp(image, out); break;
    case RX_FORMAT_JPEG: st = encodeJpeg(image, options.quality, path ? &out : nullptr, status, context, user); break;
    case RX_FORMAT_PNG: st = encodePng(image, out); break;
    default: return RX_Fail(RX_ERR_PARAM, "save format " + std::to_string(format) + " is not BMP, JPEG or PNG");
  }
  if (st) return st;
  // The JPEG encoder calls status itself. The other formats report once, with the whole size held
  // to 32 bits, before the file is touched, so a refusal leaves it as it was.
  if (format != RX_FORMAT_JPEG && status) {
    if (!status(context, uint32_t(std::min<size_t>(out.size(), UINT32_MAX)), user))
      return RX_Fail(RX_ERR_STOPPED, "save stopped by its callback");
  }
  if (!path) return RX_OK;
  return writeFileAtomic(path, out, options.unsynced);
}

int RX_GetFileInfo(const char* path, uint32_t request, tagRX_FILE_INFO& info) {
  // The fields are filled only after both the count and the read succeed, so a failure leaves them
  // zero.
  info = {};
  if (!path) return RX_Fail(RX_ERR_PARAM, "no path");
  if (request != 2) return RX_Fail(RX_ERR_PARAM, "file information request " + std::to_string(request));
  uint32_t pages = 0;
  int format = -1;
  if (int st = countPages(path, pages, format)) return st;
  RxImage first;
  if (int st = RX_ReadImage(&first, path, 0, 1, 0)) return st;
  info.pages = pages;
  // countPages refuses a file of no pages, so this cannot wrap below zero.
  info.lastPage = pages - 1;
  info.format = format;
  info.type = first->type();
  info.pixels = first->width();
  info.lines = first->height();
  info.xDpi = first->block->xDpi;
  info.yDpi = first->block->yDpi;
  return RX_OK;
}

int RX_CountPages(const char* path, uint32_t& pages) {
  int format;
  return countPages(path, pages, format);
}

int RX_ReadImage(RxImage* result, const char* path, int page, int, uint32_t flags) {
  if (!result || !path) return RX_Fail(RX_ERR_PARAM, "no path or result");
  if (page < -1) return RX_Fail(RX_ERR_PARAM, "page " + std::to_string(page) + " does not exist");
  // Page -1 and page 0 both become index 0; the single-page formats refuse a higher index below.
  const uint32_t index = page < 0 ? 0 : uint32_t(page);
  Bytes head;
  RxImage out;
  int st;
  if (!readHead(path, head))
    return RX_Fail(RX_ERR_IO, std::string("cannot open ") + path + ": " + std::strerror(errno));
  const int format = formatOf(head);
  if (format == RX_FORMAT_TIFF) {
    st = readTiffPage(path, index, out);
  } else if (format == RX_FORMAT_PDF) {
    st = readPdfPage(path, index, out);
  } else if (format < 0) {
    st = RX_Fail(RX_ERR_FORMAT, std::string(path) + " is not an image file we read");
  } else if (index > 0) {
    st = RX_Fail(RX_ERR_PARAM, std::string(path) + " has one page only");
  } else if (format == RX_FORMAT_BMP) {
    st = readBmpFile(path, out);
  } else {
    Bytes data;
    st = readFile(path, data);
    if (!st) {
      if (format == RX_FORMAT_JPEG)
        st = decodeJpeg(data.data(), data.size(), out);
      else
        st = decodePng(data, out);
    }
  }
  // *result is assigned only past this point, so a failed read leaves the caller's image as it
  // was.
  if (st) return st;
  out->flags = flags;
  *result = std::move(out);
  return RX_OK;
}
