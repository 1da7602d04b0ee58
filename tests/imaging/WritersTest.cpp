// The file writers on a full disk (a file-size limit in a child process), with
// pages missing from a PDF or TIFF list, and what they sync.
#include "ImageApi.h"
#include "PDFApi.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TiffApi.h"
#include "support/ChildProcess.h"
#include "support/SyncLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>

// Every fsync and pwrite of the program, shown first to the test's hooks
// while they are set; the syncs noted.
namespace {
// A hook that answers false fails the sync (EIO) without syncing.
std::function<bool(int fd)> gOnFsync;
std::function<void(int fd, size_t n, off_t at)> gOnPwrite;
}  // namespace
extern "C" int fsync(int fd) {
  if (gOnFsync && !gOnFsync(fd)) {
    errno = EIO;
    return -1;
  }
  return testsupport::SyncLog::Synced(fd);
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (gOnPwrite) gOnPwrite(fd, n, at);
  return ssize_t(syscall(SYS_pwrite64, fd, buf, n, at));
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

namespace {

using testfiles::pattern;
using testfiles::slurp;
using testfiles::smooth;
using testfiles::spit;

// Pixels that compress poorly, so that every format gives a large file.
RxImage noise(uint32_t w, uint32_t h) {
  RxImage img = smooth(RX_TYPE_COLOR24, w, h, 100, 0);
  uint32_t v = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < img->bpl(); ++i) img->row(y)[i] = uint8_t((v = v * 1103515245u + 12345u) >> 24);
  return img;
}

class Writers : public testfiles::Folder {
 protected:
  // Widths of the pages of a PDF or TIFF, in order, by our reader.
  std::vector<uint32_t> pageWidths(const std::string& p) {
    std::vector<uint32_t> widths;
    tagRX_FILE_INFO info;
    if (RX_GetFileInfo(p.c_str(), 2, info) != RX_OK) return widths;
    for (uint32_t k = 0; k < info.pages; ++k) {
      RxImage page;
      if (RX_ReadImage(&page, p.c_str(), int(k), 1, 0) != RX_OK) return {};
      widths.push_back(page->width());
    }
    return widths;
  }
  std::string bmp(const std::string& name, uint32_t type, uint32_t w, uint32_t h) {
    const std::string p = path(name);
    EXPECT_EQ(ImageApi().SaveImage(*smooth(type, w, h, 100, w), 0, p.c_str(), -1), RX_OK);
    return p;
  }
};

// Every writer fails on a full disk, at its own writes or only when what a
// library buffered is flushed, and leaves the old file as it was; all but
// the TIFF writer give the system's reason.
TEST_F(Writers, AFullDiskFailsTheWriteAndLeavesTheOldFile) {
  const std::string small = bmp("small.bmp", RX_TYPE_GRAY8, 16, 16);
  const std::string big = path("big.bmp");
  RxImage image = noise(400, 300);
  ASSERT_EQ(ImageApi().SaveImage(*image, 0, big.c_str(), -1), RX_OK);
  const std::string pdf = path("doc.pdf"), tif = path("doc.tif");
  const std::string png = path("page.png"), jpg = path("page.jpg"), out = path("page.bmp");
  ASSERT_EQ(VT_RX_BMP2PDF(small.c_str(), 1, pdf.c_str(), 50, 0), RX_OK) << RX_LastError();
  ASSERT_EQ(VT_RX_BMP2TIFF_EX(small.c_str(), tif.c_str(), -1, 1, 0), RX_OK) << RX_LastError();
  for (const std::string& p : {png, jpg, out}) spit(p, {'o', 'l', 'd'});
  const tagRX_SAVE_OPTIONS scratch{0, -1, true};
  // The small pages give files below stdio's buffer, so that nothing fails
  // before the last flush; each limit lies below the new file (the TIFF's
  // between its one page and two).
  struct Case {
    const char* what;
    std::string file;
    rlim_t limit;
    std::function<int()> write;
    bool systemsReason = true;  // the reason is the system's (a full disk is told as one)
  } cases[] = {
      {"small PDF", pdf, 500,
       [&] { return VT_RX_BMP2PDF((small + "*" + small + "*").c_str(), 2, pdf.c_str(), 50, 0); }},
      {"large PDF", pdf, 20000, [&] { return VT_RX_BMP2PDF(big.c_str(), 1, pdf.c_str(), 95, 0); }},
      {"new TIFF", tif, 100, [&] { return VT_RX_BMP2TIFF_EX(small.c_str(), tif.c_str(), -1, 1, 0); }, false},
      {"TIFF page added", tif, 600, [&] { return VT_RX_BMP2TIFF_EX(small.c_str(), tif.c_str(), -1, 2, 0); },
       false},
      {"PNG", png, 20000,
       [&] {
         return RX_Save(png.c_str(), RX_FORMAT_PNG, {0, -1}, *image);
       }},
      {"JPEG", jpg, 20000,
       [&] {
         return RX_Save(jpg.c_str(), RX_FORMAT_JPEG, {0, 90}, *image);
       }},
      {"BMP", out, 20000,
       [&] {
         return RX_Save(out.c_str(), RX_FORMAT_BMP, {0, -1}, *image);
       }},
      // A scratch file is not synced, and fails as one that is; a page of
      // several pieces fails at a piece before the last.
      {"BMP unsynced", out, 20000, [&] { return RX_Save(out.c_str(), RX_FORMAT_BMP, scratch, *image); }},
      {"BMP of pieces", out, 1500000, [&] { return RX_Save(out.c_str(), RX_FORMAT_BMP, scratch, *noise(999, 999)); }},
      {"PDF of a page in memory", pdf, 20000, [&] { return PDFApi().ConvertBMP2PDF(*image, pdf.c_str(), 95); }},
      // An image stream larger than stdio's buffer fails in its middle.
      {"PDF of a large image stream", pdf, 1100000,
       [&] { return PDFApi().ConvertBMP2PDF(*noise(1500, 1500), pdf.c_str(), 95); }},
  };
  for (Case& c : cases) {
    const auto before = slurp(c.file);
    const size_t files = entries();
    const int code = testsupport::RunInChild([&] {
      if (!testsupport::LimitFileSize(c.limit)) return 3;
      const int st = c.write();
      if (st == RX_OK) return 1;
      if (RX_LastError().empty()) return 2;
      // The system's reason, as a full disk gives one.
      return c.systemsReason && RX_LastError().find(std::strerror(EFBIG)) == std::string::npos ? 4 : 0;
    });
    EXPECT_EQ(code, 0) << c.what << " (1: reported success, 2: no reason, 4: not the system's reason)";
    EXPECT_EQ(slurp(c.file), before) << c.what;
    EXPECT_EQ(entries(), files) << c.what << ": a temporary file is left";
  }
  // Without the limit the same writes succeed.
  EXPECT_EQ(VT_RX_BMP2PDF(big.c_str(), 1, pdf.c_str(), 95, 0), RX_OK) << RX_LastError();
  EXPECT_EQ(VT_RX_BMP2TIFF_EX(small.c_str(), tif.c_str(), -1, 2, 0), RX_OK) << RX_LastError();
  EXPECT_EQ(pageWidths(tif), (std::vector<uint32_t>{16, 16}));
}

// A file that is kept is on the disk when its writer returns: a new file is
// synced before it takes its name and then its folder is; a page added to a
// TIFF is synced in its file. A scratch page is not synced at all.
TEST_F(Writers, KeptFilesAreSyncedAndScratchPagesAreNot) {
  RxImage image = smooth(RX_TYPE_COLOR24, 40, 30, 100, 0);
  const std::string source = bmp("source.bmp", RX_TYPE_GRAY8, 16, 16);
  const std::string folder = dir.string();
  const tagRX_SAVE_OPTIONS kept{0, -1}, scratch{0, -1, true};
  auto counted = [](void*, uint32_t, unsigned long) { return true; };
  struct Case {
    const char* what;
    std::string file;
    bool synced, fresh;
    std::function<int()> write;
  } cases[] = {
      {"BMP", path("page.bmp"), true, true, [&] { return RX_Save(path("page.bmp").c_str(), 0, kept, *image); }},
      {"BMP through a callback", path("counted.bmp"), true, true,
       [&] { return RX_Save(path("counted.bmp").c_str(), 0, kept, *image, counted); }},
      {"JPEG", path("page.jpg"), true, true, [&] { return RX_Save(path("page.jpg").c_str(), 1, kept, *image); }},
      {"PNG", path("page.png"), true, true, [&] { return RX_Save(path("page.png").c_str(), 3, kept, *image); }},
      {"BMP scratch", path("scratch.bmp"), false, true,
       [&] { return RX_Save(path("scratch.bmp").c_str(), 0, scratch, *image); }},
      {"JPEG scratch", path("scratch.jpg"), false, true,
       [&] { return RX_Save(path("scratch.jpg").c_str(), 1, scratch, *image); }},
      {"PDF", path("doc.pdf"), true, true,
       [&] { return VT_RX_BMP2PDF(source.c_str(), 1, path("doc.pdf").c_str(), 50, 0); }},
      {"PDF of a page in memory", path("memory.pdf"), true, true,
       [&] { return PDFApi().ConvertBMP2PDF(*image, path("memory.pdf").c_str(), 50); }},
      {"new TIFF", path("doc.tif"), true, true,
       [&] { return VT_RX_BMP2TIFF_EX(source.c_str(), path("doc.tif").c_str(), 50, 1, 1); }},
      {"TIFF page added", path("doc.tif"), true, false,
       [&] { return VT_RX_BMP2TIFF_EX(source.c_str(), path("doc.tif").c_str(), 50, 2, 1); }},
  };
  for (const Case& c : cases) {
    const testsupport::SyncLog log;
    ASSERT_EQ(c.write(), RX_OK) << c.what << ": " << RX_LastError();
    if (!c.synced) {
      EXPECT_EQ(log.Count(), 0u) << c.what;
      continue;
    }
    const int file = log.LastAt(c.file);
    EXPECT_GE(file, 0) << c.what << ": the file is not synced";
    if (c.fresh) {
      EXPECT_GT(log.LastAt(folder), file) << c.what << ": its folder is not synced after it";
    }
  }
  EXPECT_EQ(pageWidths(path("doc.tif")), (std::vector<uint32_t>{16, 16}));
}

// A page added to a TIFF is written after the file's pages, which stay where
// they are (the file is not copied): of the old bytes only the last
// directory's link to the next changes. The new page is synced before that
// link is written, and the link then; tiffinfo reads every page.
TEST_F(Writers, APageAddedToATiffLeavesItsPagesInPlaceAndIsSyncedBeforeItsLink) {
  const std::string t = path("doc.tif");
  for (int k = 1; k <= 3; ++k)
    ASSERT_EQ(RX_WriteTiffPage(*smooth(RX_TYPE_COLOR24, 60 + k, 40, 150, k), t.c_str(), 50, k, 1), RX_OK);
  const std::vector<uint8_t> before = slurp(t);
  struct stat was {};
  ASSERT_EQ(::stat(t.c_str(), &was), 0);
  // The writes and syncs of the file, in order.
  struct Event {
    bool sync;
    uint64_t at;
  };
  std::vector<Event> events;
  {
    gOnPwrite = [&](int, size_t, off_t at) { events.push_back({false, uint64_t(at)}); };
    gOnFsync = [&](int) {
      events.push_back({true, 0});
      return true;
    };
    RxImage page = smooth(RX_TYPE_COLOR24, 64, 40, 150, 4);
    const int st = RX_WriteTiffPage(*page, t.c_str(), 50, 4, 1);
    gOnPwrite = nullptr;
    gOnFsync = nullptr;
    ASSERT_EQ(st, RX_OK) << RX_LastError();
  }
  struct stat is {};
  ASSERT_EQ(::stat(t.c_str(), &is), 0);
  EXPECT_EQ(is.st_ino, was.st_ino) << "the file was replaced, not added to";
  const std::vector<uint8_t> after = slurp(t);
  ASSERT_GT(after.size(), before.size());
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
  EXPECT_GE(changed, 1u);
  EXPECT_LE(changed, 4u) << "old bytes other than the link changed";
  // The new page's writes, all past the old end; a sync; the link, within
  // the old pages; a sync.
  ASSERT_GE(events.size(), 4u);
  const size_t n = events.size();
  for (size_t i = 0; i + 3 < n; ++i)
    EXPECT_TRUE(!events[i].sync && events[i].at >= before.size()) << "event " << i << " of " << n;
  EXPECT_TRUE(events[n - 3].sync) << "the new page is not synced before its link";
  EXPECT_TRUE(!events[n - 2].sync && events[n - 2].at < before.size()) << "the link is not written last";
  EXPECT_TRUE(events[n - 1].sync) << "the link is not synced";
  int status = -1;
  const std::string info = testprog::run({"tiffinfo", t}, &status);
  ASSERT_EQ(status, 0) << info;
  const std::regex directory("TIFF Directory at");
  EXPECT_EQ(std::distance(std::sregex_iterator(info.begin(), info.end(), directory), std::sregex_iterator()), 4);
  EXPECT_EQ(pageWidths(t), (std::vector<uint32_t>{61, 62, 63, 64}));
}

// A page whose sync fails, before its link is written or after, is taken
// back: the file is as it was, and the next page follows its pages.
TEST_F(Writers, APageThatCannotBeSyncedIsTakenBack) {
  const std::string t = path("doc.tif");
  for (const int failing : {1, 2}) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    std::remove(t.c_str());
    for (int k = 1; k <= 2; ++k)
      ASSERT_EQ(RX_WriteTiffPage(*smooth(RX_TYPE_GRAY8, 50 + k, 30, 150, k), t.c_str(), 50, k, 1), RX_OK);
    const std::vector<uint8_t> before = slurp(t);
    int syncs = 0;
    gOnFsync = [&](int) { return ++syncs != failing; };
    const int st = RX_WriteTiffPage(*smooth(RX_TYPE_GRAY8, 53, 30, 150, 3), t.c_str(), 50, 3, 1);
    gOnFsync = nullptr;
    EXPECT_EQ(st, RX_ERR_IO);
    EXPECT_NE(RX_LastError().find("cannot be synced"), std::string::npos) << RX_LastError();
    EXPECT_EQ(slurp(t), before);
    ASSERT_EQ(RX_WriteTiffPage(*smooth(RX_TYPE_GRAY8, 54, 30, 150, 4), t.c_str(), 50, 3, 1), RX_OK) << RX_LastError();
    EXPECT_EQ(pageWidths(t), (std::vector<uint32_t>{51, 52, 54}));
  }
}

// A page write that ends before the link to it is written (the process
// killed) leaves the file with its pages: the bytes after them name no page,
// and the next page added follows them.
TEST_F(Writers, APageWriteKilledBeforeItsLinkLeavesTheFileWithItsPages) {
  const std::string t = path("doc.tif");
  for (int k = 1; k <= 2; ++k)
    ASSERT_EQ(RX_WriteTiffPage(*smooth(RX_TYPE_GRAY8, 50 + k, 30, 150, k), t.c_str(), 50, k, 1), RX_OK);
  const uint64_t size = slurp(t).size();
  const int code = testsupport::RunInChild([&] {
    gOnPwrite = [&](int, size_t, off_t at) {
      if (uint64_t(at) < size) _exit(7);
    };
    RX_WriteTiffPage(*smooth(RX_TYPE_GRAY8, 53, 30, 150, 3), t.c_str(), 50, 3, 1);
    return 0;
  });
  ASSERT_EQ(code, 7) << "the child did not reach the link";
  EXPECT_GT(slurp(t).size(), size);
  EXPECT_EQ(pageWidths(t), (std::vector<uint32_t>{51, 52}));
  ASSERT_EQ(RX_WriteTiffPage(*smooth(RX_TYPE_GRAY8, 54, 30, 150, 4), t.c_str(), 50, 3, 1), RX_OK) << RX_LastError();
  EXPECT_EQ(pageWidths(t), (std::vector<uint32_t>{51, 52, 54}));
  int status = -1;
  testprog::run({"tiffinfo", t}, &status);
  EXPECT_EQ(status, 0);
}

TEST_F(Writers, APdfListWithMissingPagesKeepsTheOthersInOrderAndNamesTheMissingOnes) {
  const std::string p1 = bmp("T0.bmp", RX_TYPE_GRAY8, 31, 10), p3 = bmp("T2.bmp", RX_TYPE_COLOR24, 33, 10);
  const std::string p5 = bmp("T4.bmp", RX_TYPE_LINEART, 35, 10);
  const std::string p2 = path("T1.bmp"), p4 = path("T3.bmp");  // T1 missing, T3 not a BMP
  spit(p4, {'B', 'M', 1, 2, 3});
  const std::string out = path("doc.pdf");
  std::vector<uint32_t> missing{99};
  const int st = VT_RX_BMP2PDF((p1 + "*" + p2 + "*" + p3 + "*" + p4 + "*" + p5 + "*").c_str(), 5, out.c_str(), 70, 0,
                               &missing);
  EXPECT_EQ(st, RX_ERR_PARTIAL);
  EXPECT_EQ(missing, (std::vector<uint32_t>{2, 4}));
  EXPECT_NE(RX_LastError().find(p2), std::string::npos) << RX_LastError();
  EXPECT_NE(RX_LastError().find(p4), std::string::npos) << RX_LastError();
  EXPECT_EQ(pageWidths(out), (std::vector<uint32_t>{31, 33, 35}));
  if (testprog::available("pdfinfo")) {
    int status = -1;
    const std::string info = testprog::run({"pdfinfo", out}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
  }
  // A list with no page left writes nothing and keeps the old document.
  const auto before = slurp(out);
  EXPECT_NE(VT_RX_BMP2PDF((p2 + "*" + p4 + "*").c_str(), 2, out.c_str(), 70, 0, &missing), RX_OK);
  EXPECT_EQ(missing, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(slurp(out), before);
  // A complete list reports none missing.
  EXPECT_EQ(PDFApi().ConvertBMP2PDF(1, out.c_str(), p1.c_str(), 70, &missing), RX_OK);
  EXPECT_TRUE(missing.empty());
}

// A page the encoder refuses after the document has begun (wider than JPEG
// takes) is left out whole: nothing of it stays in the file.
TEST_F(Writers, APdfPageTheEncoderRefusesLeavesNothingOfItselfInTheDocument) {
  RxImage first = smooth(RX_TYPE_GRAY8, 31, 10, 100, 0), wide = smooth(RX_TYPE_GRAY8, 65501, 2, 100, 0);
  RxImage last = smooth(RX_TYPE_COLOR24, 33, 10, 100, 0);
  const std::string out = path("doc.pdf");
  std::vector<uint32_t> missing;
  EXPECT_EQ(RX_WritePdf(std::vector<const tagRX_IMAGE_OBJECT*>{first.get(), wide.get(), last.get()}, out.c_str(), 70,
                        &missing),
            RX_ERR_PARTIAL);
  EXPECT_EQ(missing, (std::vector<uint32_t>{2}));
  EXPECT_EQ(pageWidths(out), (std::vector<uint32_t>{31, 33}));
  const auto bytes = slurp(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("/Width 65501"), std::string::npos);
  if (testprog::available("qpdf")) {
    int status = -1;
    const std::string report = testprog::run({"qpdf", "--check", out}, &status);
    EXPECT_EQ(status, 0) << report;
  }
}

// The PDF's /ID is made from the time of the write; everything else is the
// same for the same pages.
std::vector<uint8_t> withoutId(std::vector<uint8_t> pdf) {
  std::string text(pdf.begin(), pdf.end());
  text = std::regex_replace(text, std::regex("/ID \\[<[0-9a-f]+><[0-9a-f]+>\\]"), "/ID []");
  return {text.begin(), text.end()};
}

// A page in memory gives the PDF that its BMP file gives, for every type the
// BMP keeps as it is and for those it changes (16-bit samples, no
// resolution), and for rows longer than the pixels and line art with stray
// bits after its last pixel.
TEST_F(Writers, APdfOfAPageInMemoryIsThePdfOfItsBmp) {
  struct Case {
    const char* what;
    RxImage page;
  };
  std::vector<Case> cases;
  cases.push_back({"colour", testfiles::pattern(RX_TYPE_COLOR24, 61, 23, 300, 1)});
  cases.push_back({"gray", testfiles::pattern(RX_TYPE_GRAY8, 59, 21, 150, 2)});
  cases.push_back({"line art", testfiles::pattern(RX_TYPE_LINEART, 53, 19, 600, 3)});
  cases.push_back({"16-bit gray", testfiles::pattern(RX_TYPE_GRAY16, 41, 17, 200, 4)});
  cases.push_back({"48-bit colour", testfiles::pattern(RX_TYPE_COLOR48, 37, 15, 75, 5)});
  RxImage undated = testfiles::pattern(RX_TYPE_COLOR24, 30, 12, 100, 6);
  undated->block->xDpi = undated->block->yDpi = 0;
  cases.push_back({"no resolution", std::move(undated)});
  RxImage wide = RX_Build(0, RX_TYPE_COLOR24, nullptr, 29, 29 * 3 + 13, 11, 300, 300, 0, 0, 0, 0);
  ASSERT_TRUE(wide);
  for (uint32_t y = 0; y < 11; ++y)
    for (uint32_t i = 0; i < wide->bpl(); ++i) wide->row(y)[i] = uint8_t(i * 7 + y * 31);
  cases.push_back({"rows longer than the pixels", std::move(wide)});
  RxImage stray = testfiles::pattern(RX_TYPE_LINEART, 45, 13, 300, 7);
  for (uint32_t y = 0; y < 13; ++y) stray->row(y)[5] |= 0x07;  // the 3 bits after pixel 44
  cases.push_back({"line art with stray bits", std::move(stray)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = path("page.bmp"), fromFile = path("file.pdf"), fromMemory = path("memory.pdf");
    ASSERT_EQ(RX_Save(page.c_str(), RX_FORMAT_BMP, {0, -1}, *c.page), RX_OK) << RX_LastError();
    ASSERT_EQ(PDFApi().ConvertBMP2PDF(std::vector<std::string>{page}, fromFile.c_str(), 70), RX_OK) << RX_LastError();
    ASSERT_EQ(PDFApi().ConvertBMP2PDF(*c.page, fromMemory.c_str(), 70), RX_OK) << RX_LastError();
    const std::vector<uint8_t> a = slurp(fromFile), b = slurp(fromMemory);
    ASSERT_GT(a.size(), 100u);
    EXPECT_TRUE(withoutId(a) == withoutId(b)) << a.size() << " against " << b.size() << " bytes";
    uint32_t pages = 0;
    EXPECT_EQ(RX_CountPages(fromMemory.c_str(), pages), RX_OK) << RX_LastError();
    EXPECT_EQ(pages, 1u);
  }
  // No image is no page, and no file is made.
  const std::string none = path("none.pdf");
  EXPECT_NE(RX_WritePdf(std::vector<const tagRX_IMAGE_OBJECT*>{nullptr}, none.c_str(), 70), RX_OK);
  EXPECT_FALSE(testfiles::fs::exists(none));
}

// A page saved as BMP is written straight into its file: the same bytes as
// the BMP encoded in memory first (as a save with a status callback does),
// for a page of one piece and of several whose rows straddle the pieces,
// synced or not.
TEST_F(Writers, ABmpWrittenRowByRowIsTheBmpEncodedWhole) {
  for (uint32_t type : {RX_TYPE_COLOR24, RX_TYPE_GRAY8, RX_TYPE_LINEART, RX_TYPE_GRAY16})
    for (const bool large : {false, true}) {
      SCOPED_TRACE(type);
      SCOPED_TRACE(large);
      RxImage image = testfiles::pattern(type, large ? 1501 : 37, large ? 1203 : 9, 200, type);
      const std::string streamed = path("streamed.bmp"), whole = path("whole.bmp");
      ASSERT_EQ(RX_Save(streamed.c_str(), RX_FORMAT_BMP, {0, -1, large}, *image), RX_OK) << RX_LastError();
      uint32_t told = 0;
      auto count = [](void* context, uint32_t bytes, unsigned long) {
        *static_cast<uint32_t*>(context) = bytes;
        return true;
      };
      ASSERT_EQ(RX_Save(whole.c_str(), RX_FORMAT_BMP, {0, -1}, *image, count, &told), RX_OK) << RX_LastError();
      const std::vector<uint8_t> a = slurp(streamed);
      EXPECT_EQ(a, slurp(whole));
      EXPECT_EQ(told, a.size());
    }
}

// Pages are counted from a file's structure: a PDF whose image data no
// longer decodes still counts its pages, where reading its first page fails.
TEST_F(Writers, PagesAreCountedWithoutDecodingThem) {
  RxImage image = testfiles::pattern(RX_TYPE_COLOR24, 40, 20, 100, 9);
  const std::string page = path("p.bmp");
  ASSERT_EQ(RX_Save(page.c_str(), RX_FORMAT_BMP, {0, -1}, *image), RX_OK);
  const std::string pdf = path("three.pdf"), tif = path("two.tif");
  ASSERT_EQ(VT_RX_BMP2PDF((page + "*" + page + "*" + page + "*").c_str(), 3, pdf.c_str(), 60, 0), RX_OK);
  ASSERT_EQ(VT_RX_BMP2TIFF_EX(page.c_str(), tif.c_str(), -1, 1, 0), RX_OK);
  ASSERT_EQ(VT_RX_BMP2TIFF_EX(page.c_str(), tif.c_str(), -1, 2, 0), RX_OK);
  struct Case {
    std::string file;
    uint32_t pages;
  } cases[] = {{pdf, 3}, {tif, 2}, {page, 1}};
  for (const Case& c : cases) {
    uint32_t n = 0;
    EXPECT_EQ(RX_CountPages(c.file.c_str(), n), RX_OK) << c.file << ": " << RX_LastError();
    EXPECT_EQ(n, c.pages) << c.file;
  }
  // Every JPEG's start marker overwritten: the structure stands, no page decodes.
  std::vector<uint8_t> bytes = slurp(pdf);
  int spoiled = 0;
  for (size_t i = 0; i + 3 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) bytes[i] = bytes[i + 1] = 0, ++spoiled;
  ASSERT_EQ(spoiled, 3);
  spit(pdf, bytes);
  uint32_t n = 0;
  EXPECT_EQ(RX_CountPages(pdf.c_str(), n), RX_OK) << RX_LastError();
  EXPECT_EQ(n, 3u);
  tagRX_FILE_INFO info{};
  EXPECT_NE(RX_GetFileInfo(pdf.c_str(), 2, info), RX_OK);
  // What is no image file, or no file, is not counted.
  const std::string text = path("notes.txt");
  spit(text, {'n', 'o', 't', 'e', 's'});
  for (const std::string& p : {text, path("absent.pdf"), path("")}) {
    EXPECT_NE(RX_CountPages(p.c_str(), n), RX_OK) << p;
    EXPECT_EQ(n, 0u) << p;
    EXPECT_FALSE(RX_LastError().empty());
  }
}

// A TIFF is written page by page; a page whose BMP is missing fails on its
// own and the later pages follow the ones written.
TEST_F(Writers, ATiffListGoesOnPastAMissingPage) {
  TiffApi tiff;
  const std::string t = path("doc.tif");
  const std::string pages[] = {bmp("T0.bmp", RX_TYPE_GRAY8, 21, 8), path("T1.bmp"),
                               bmp("T2.bmp", RX_TYPE_COLOR24, 23, 8), bmp("T3.bmp", RX_TYPE_LINEART, 24, 8)};
  for (int k = 0; k < 4; ++k) {
    const int st = tiff.ConvertBMP2TIFF(t.c_str(), pages[k].c_str(), k + 1, 50, 1);
    if (k == 1) {
      EXPECT_NE(st, RX_OK);
      EXPECT_NE(RX_LastError().find(pages[1]), std::string::npos) << RX_LastError();
    } else {
      EXPECT_EQ(st, RX_OK) << "page " << k + 1 << ": " << RX_LastError();
    }
  }
  EXPECT_EQ(pageWidths(t), (std::vector<uint32_t>{21, 23, 24}));
  // The first page missing: the second starts the file.
  const std::string u = path("other.tif");
  EXPECT_NE(tiff.ConvertBMP2TIFF(u.c_str(), pages[1].c_str(), 1, -1, 0), RX_OK);
  EXPECT_EQ(tiff.ConvertBMP2TIFF(u.c_str(), pages[2].c_str(), 2, -1, 0), RX_OK) << RX_LastError();
  EXPECT_EQ(pageWidths(u), (std::vector<uint32_t>{23}));
  // A page number the file has passed already is refused and changes nothing.
  const auto before = slurp(t);
  EXPECT_NE(tiff.ConvertBMP2TIFF(t.c_str(), pages[0].c_str(), 3, 50, 1), RX_OK);
  EXPECT_EQ(slurp(t), before);
}

}  // namespace
