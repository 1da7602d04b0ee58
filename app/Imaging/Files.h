// Image files: save, file information and page read, and the BMP to PDF and
// BMP to TIFF writers.
#pragma once

#include "Imaging/Image.h"

#include <cstdint>
#include <string>
#include <vector>

enum : int {
  RX_FORMAT_BMP = 0,
  RX_FORMAT_JPEG = 1,
  RX_FORMAT_TIFF = 2,
  RX_FORMAT_PNG = 3,
  RX_FORMAT_PDF = 4,
};

struct tagRX_SAVE_OPTIONS {
  uint32_t page;
  int32_t quality;  // JPEG quality 1 to 100; -1 or 0 for the default (75)
  // A scratch file: written whole under its name but not synced to the disk
  // (cf::SyncFile makes it durable should it be kept).
  bool unsynced = false;
};

// Told the bytes written so far in pieces; false stops the save.
using RX_STATUS_PROC = bool (*)(void* context, uint32_t bytes, unsigned long user);

struct tagRX_FILE_INFO {
  uint32_t lastPage;  // number of pages - 1: the next page is lastPage + 1
  uint32_t pages;
  int32_t format;
  uint32_t type, pixels, lines, xDpi, yDpi;  // of the first page
};

// Writes the image as BMP, JPEG or PNG; a null path writes nothing (the
// callback still counts the bytes). A file is replaced atomically.
int RX_Save(const char* path, int format, const tagRX_SAVE_OPTIONS& options, const tagRX_IMAGE_OBJECT& image,
            RX_STATUS_PROC status = nullptr, void* context = nullptr, unsigned long user = 0);
// 0 for an existing readable image file (request 2), with its pages and first page.
int RX_GetFileInfo(const char* path, uint32_t request, tagRX_FILE_INFO& info);
// The pages of an existing image file, counted from its structure without
// decoding any: 0 for a file we read, else a status with the reason.
int RX_CountPages(const char* path, uint32_t& pages);
// Page -1 or 0 is the first page.
int RX_ReadImage(RxImage* result, const char* path, int page, int reserved, uint32_t flags);

// The PDF writer: one page per BMP of the source, in order. The source is one
// path, or paths each followed by "*". Gray and colour pages are JPEG at the
// quality (1 to 100, else 75), embedded as encoded; line art is CCITT G4. A
// BMP that cannot be read is left out: the others are written in their order
// and the answer is RX_ERR_PARTIAL, with the places (1 up) of the pages left
// out in *missing and their paths and reasons in RX_LastError. When no page
// can be read, or the write fails, the PDF is left as it was.
int VT_RX_BMP2PDF(const char* source, uint16_t pages, const char* pdfPath, int quality, int reserved,
                  std::vector<uint32_t>* missing = nullptr);
// The same from a list of BMP paths (a path may hold any character).
int RX_WritePdf(const std::vector<std::string>& paths, const char* pdfPath, int quality,
                std::vector<uint32_t>* missing = nullptr);
// The same from pages in memory, each written as it would read back from a
// BMP of it (so the PDF is the one its BMP files give); none is copied.
int RX_WritePdf(const std::vector<const tagRX_IMAGE_OBJECT*>& pages, const char* pdfPath, int quality,
                std::vector<uint32_t>* missing = nullptr);

// The TIFF writer: page 1 creates the file, page k > 1 adds the page after
// the file's pages; when pages before it are missing (the file has fewer than
// k - 1, or there is none) it follows the ones written. A file of k pages or
// more is refused. Flag 0: no compression. Flag 1: JPEG at the value for a
// value of 1 to 100, else Deflate. Flag 2: LZW. Line art with a flag other
// than 0 is CCITT G4. A new file takes its name whole; a page added is
// written after the file's pages, which stay in place, and linked to them
// once it is synced, so that its cost does not grow with the pages before
// it. A failure leaves the file as it was. A BMP is read a few rows at a
// time as they are written.
int VT_RX_BMP2TIFF_EX(const char* bmpPath, const char* tiffPath, int compression, int page, int flag);
// The same from an image in memory.
int RX_WriteTiffPage(const tagRX_IMAGE_OBJECT& image, const char* tiffPath, int compression, int page, int flag);
