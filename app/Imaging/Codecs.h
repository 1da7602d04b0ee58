// Encoders and decoders behind Files.h (internal to the imaging layer).
#pragma once

#include "Imaging/Files.h"

#include "AtomicFile.h"

#include <functional>
#include <string>
#include <vector>

namespace rxio {

using Bytes = std::vector<uint8_t>;

int readFile(const std::string& path, Bytes& data);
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

// out may be null: the bytes are only counted through the callback.
int encodeJpeg(const tagRX_IMAGE_OBJECT& image, int quality, Bytes* out, RX_STATUS_PROC status, void* context,
               unsigned long user);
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
