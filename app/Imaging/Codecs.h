// Encoders and decoders behind Files.h (internal to the imaging layer).
#pragma once

#include "Imaging/Files.h"

#include "AtomicFile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rxio {

using Bytes = std::vector<uint8_t>;

int readFile(const std::string& path, Bytes& data);
// All n bytes from or to the descriptor at offset at; false (errno set, or
// the file ending first) when they cannot be.
bool readAt(int fd, void* buf, size_t n, uint64_t at);
bool writeAt(int fd, const void* buf, size_t n, uint64_t at);
// The file replaced whole or not at all (cf::WriteFileAtomically), with the
// bytes or with what the writer puts in; RX_ERR_IO with the reason.
// Unsynced, a scratch file: nothing is synced to the disk.
int writeFileAtomic(const std::string& path, const Bytes& data, bool unsynced = false);
int writeFileAtomic(const std::string& path, const cf::FileWriter& writer, bool unsynced = false);
int formatOf(const Bytes& head);

int encodeBmp(const tagRX_IMAGE_OBJECT& image, Bytes& out);
// The same in pieces (the header, then one row at a time), each with the
// file's whole size; a sink that answers false stops it.
using BmpSink = std::function<bool(const uint8_t* data, size_t size, uint64_t total)>;
int encodeBmp(const tagRX_IMAGE_OBJECT& image, const BmpSink& sink);
int decodeBmp(const Bytes& data, RxImage& out);

// A page for a writer: its form, and its rows top first, one at a time. A
// row is valid until the next is asked for; null, with the reason in
// RX_LastError, when it cannot be had.
struct PageRows {
  uint32_t type = 0, width = 0, height = 0, xDpi = 72, yDpi = 72;
  std::function<const uint8_t*(uint32_t y)> row;
};
PageRows pageRowsOf(const tagRX_IMAGE_OBJECT& image);

// A BMP file's rows as decodeBmp gives them, read from the file in pieces as
// they are asked for, top first: no copy of the whole file or page.
class BmpFileRows {
 public:
  BmpFileRows();
  ~BmpFileRows();
  BmpFileRows(const BmpFileRows&) = delete;
  BmpFileRows& operator=(const BmpFileRows&) = delete;
  // RX_OK once the headers and palette are read and checked.
  int open(const std::string& path);
  PageRows page();
  bool rowInto(uint32_t y, uint8_t* dst);

 private:
  const uint8_t* fileRow(uint32_t y);
  struct State;
  std::unique_ptr<State> s_;
};
// The page of a BMP file.
int readBmpFile(const std::string& path, RxImage& out);

// out may be null: the bytes are only counted through the callback.
int encodeJpeg(const tagRX_IMAGE_OBJECT& image, int quality, Bytes* out, RX_STATUS_PROC status, void* context,
               unsigned long user);
// The same handed to the sink in pieces as they are made; a sink that
// answers false stops it (RX_ERR_IO).
using ByteSink = std::function<bool(const uint8_t* data, size_t size)>;
int encodeJpeg(const tagRX_IMAGE_OBJECT& image, int quality, const ByteSink& sink);
int decodeJpeg(const uint8_t* data, size_t size, RxImage& out);
// libjpeg warnings that say nothing of the pixels, by code and by the text
// another library passes on.
bool jpegWarningIsHarmless(int code);
bool jpegMessageIsHarmless(const std::string& text);

int encodePng(const tagRX_IMAGE_OBJECT& image, Bytes& out);
int decodePng(const Bytes& data, RxImage& out);

int tiffPages(const std::string& path, uint32_t& pages);
int readTiffPage(const std::string& path, uint32_t page, RxImage& out);
// CCITT G4 data of a line-art image (white 0, as the fax code has it).
int encodeG4(const tagRX_IMAGE_OBJECT& image, Bytes& out);
int decodeG4(const uint8_t* data, size_t size, uint32_t pixels, uint32_t lines, uint32_t xDpi, uint32_t yDpi,
             RxImage& out);

int pdfPages(const std::string& path, uint32_t& pages);
int readPdfPage(const std::string& path, uint32_t page, RxImage& out);

uint32_t dpiFromPerMetre(uint32_t perMetre);
uint32_t perMetreFromDpi(uint32_t dpi);

}  // namespace rxio
