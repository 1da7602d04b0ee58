// Resolution conversion along and across lines against rows worked by hand:
// enlarging and reducing, 8- and 16-bit samples, ratios that do not divide
// evenly, the last output sample and line, one-sample lines, two-sided
// alternation, the set-up and release at scan start and stop, and refused
// calls. Every input line ends at a page that cannot be read, so a read past
// it faults.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Interpolate.h"

namespace {

using Row = std::vector<int>;

// Samples placed so that the last one ends where an unreadable page begins.
template <class T>
class GuardedLine {
 public:
  explicit GuardedLine(const Row& samples) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = samples.size() * sizeof(T);
    size_ = ((bytes + page - 1) / page + 1) * page;
    base_ =
        static_cast<unsigned char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + size_ - page, page, PROT_NONE), 0);
    data_ = reinterpret_cast<T*>(base_ + size_ - page - bytes);
    for (size_t i = 0; i < samples.size(); ++i) data_[i] = static_cast<T>(samples[i]);
  }
  ~GuardedLine() { munmap(base_, size_); }
  GuardedLine(const GuardedLine&) = delete;
  GuardedLine& operator=(const GuardedLine&) = delete;
  const T* get() const { return data_; }

 private:
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
  T* data_ = nullptr;
};

constexpr int kSentinel = 0x5A;

template <class T>
Row Samples(const std::vector<T>& v, size_t n) {
  return Row(v.begin(), v.begin() + static_cast<long>(n));
}

// ---------------------------------------------------------------- along x

struct XCase {
  const char* name;
  int bits;  // 8 or 16
  int in, out, spp;
  Row src;
  int dstBytes;
  Row want;  // every sample the call writes
};

// clang-format off
const XCase kXCases[] = {
    {"identity gray 8", 8, 300, 300, 1, {10, 20, 30, 40}, 4, {10, 20, 30, 40}},
    {"identity colour 16", 16, 600, 600, 3, {1000, 2000, 3000, 4000, 5000, 65535}, 12,
     {1000, 2000, 3000, 4000, 5000, 65535}},
    // pairs halved, truncated
    {"600 to 300 gray 8", 8, 600, 300, 1, {10, 21, 100, 201, 255, 254}, 3, {15, 150, 254}},
    // (400 a + 200 b) / 600 and (200 b + 400 c) / 600
    {"600 to 400 gray 8", 8, 600, 400, 1, {31, 50, 7, 12, 24, 36}, 4, {37, 21, 16, 32}},
    {"600 to 400 colour 16", 16, 600, 400, 3, {600, 0, 65535, 1200, 3, 65535, 1800, 9, 0}, 12,
     {800, 1, 65535, 1600, 7, 21845}},
    // three pixels to one
    {"900 to 300 gray 8", 8, 900, 300, 1, {10, 20, 31, 0, 0, 2}, 2, {20, 0}},
    // (3a + b) / 4, (b + c) / 2, (c + 3d) / 4: the last output ends with the last input
    {"400 to 300 gray 8", 8, 400, 300, 1, {100, 7, 50, 201}, 3, {76, 28, 163}},
    {"300 to 600 colour 16", 16, 300, 600, 3, {100, 200, 300, 65535, 0, 7}, 24,
     {100, 200, 300, 100, 200, 300, 65535, 0, 7, 65535, 0, 7}},
    // a, (a + 2b) / 3, (2b + c) / 3, c
    {"300 to 400 gray 8", 8, 300, 400, 1, {91, 30, 254}, 4, {91, 50, 104, 254}},
    {"300 to 400 colour 8", 8, 300, 400, 3, {91, 0, 3, 30, 255, 3, 254, 1, 3}, 12,
     {91, 0, 3, 50, 170, 3, 104, 170, 3, 254, 1, 3}},
    // a partial pixel of dst is not written
    {"rounded down to whole pixels", 8, 600, 300, 3, {10, 20, 30, 11, 21, 31}, 5, {10, 20, 30}},
    {"rounded down 16-bit", 16, 300, 300, 1, {7, 9}, 3, {7}},
    {"one sample down", 8, 600, 300, 1, {200, 101}, 1, {150}},
    {"one sample up", 8, 300, 600, 1, {77}, 2, {77, 77}},
    {"one sample same", 16, 1200, 1200, 1, {4321}, 2, {4321}},
    // whole copies of each pixel; the last output ends inside a pixel's copies
    {"600 to 1200 colour 8", 8, 600, 1200, 3, {1, 2, 3, 250, 251, 252}, 12, {1, 2, 3, 1, 2, 3, 250, 251, 252, 250, 251, 252}},
    {"300 to 900 gray 8", 8, 300, 900, 1, {9, 200}, 5, {9, 9, 9, 200, 200}},
    {"300 to 900 colour 8", 8, 300, 900, 3, {1, 2, 3, 4, 5, 6}, 15, {1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
    {"600 to 1200 colour 16", 16, 600, 1200, 3, {1, 2, 3, 40000, 5, 6, 7, 8, 65535}, 36,
     {1, 2, 3, 1, 2, 3, 40000, 5, 6, 40000, 5, 6, 7, 8, 65535, 7, 8, 65535}},
    // a, (a + b) / 2 from 200 units of each, b
    {"400 to 600 gray 16", 16, 400, 600, 1, {1000, 3001}, 6, {1000, 2000, 3001}},
    // the largest in for 16-bit samples: no sum beyond 32 bits
    {"16-bit sums at the limit", 16, 32768, 16384, 1, {65535, 65535, 65535, 65533}, 4, {65535, 65534}},
};
// clang-format on

template <class T>
void RunX(const XCase& c) {
  GuardedLine<T> src(c.src);
  std::vector<T> dst(c.want.size() + 4, static_cast<T>(kSentinel));
  ASSERT_TRUE(InterpolateX<T>(src.get(), dst.data(), c.in, c.out, c.spp, c.dstBytes));
  EXPECT_EQ(Samples(dst, c.want.size()), c.want);
  for (size_t i = c.want.size(); i < dst.size(); ++i) EXPECT_EQ(dst[i], kSentinel) << "written past at " << i;
}

TEST(InterpolateX, HandRows) {
  for (const XCase& c : kXCases) {
    SCOPED_TRACE(c.name);
    if (c.bits == 8)
      RunX<unsigned char>(c);
    else
      RunX<unsigned short>(c);
  }
}

// With the input's length: pixels past it are the last whole pixel.
TEST(InterpolateX, ShortInputRepeatsItsLastPixel) {
  {
    // 300 to 400 needs three pixels for four; two given: a, (a + 2b) / 3, b, b
    GuardedLine<unsigned char> src({91, 30});
    unsigned char dst[4] = {};
    ASSERT_TRUE(InterpolateX<unsigned char>(src.get(), dst, 300, 400, 1, 4, 2));
    EXPECT_EQ(Row(dst, dst + 4), (Row{91, 50, 30, 30}));
  }
  {
    // 600 to 300, colour 16: three pixels for two; two given and a partial byte
    GuardedLine<unsigned short> src({10, 20, 30, 12, 22, 33, 9});
    unsigned short dst[6] = {};
    ASSERT_TRUE(InterpolateX<unsigned short>(src.get(), dst, 600, 300, 3, 12, 14));
    EXPECT_EQ(Row(dst, dst + 6), (Row{11, 21, 31, 12, 22, 33}));
  }
  {
    // 600 to 1200, colour 8: two pixels for three; one given
    GuardedLine<unsigned char> src({5, 6, 7});
    unsigned char dst[9] = {};
    ASSERT_TRUE(InterpolateX<unsigned char>(src.get(), dst, 600, 1200, 3, 9, 3));
    EXPECT_EQ(Row(dst, dst + 9), (Row{5, 6, 7, 5, 6, 7, 5, 6, 7}));
  }
  {
    // a longer input changes nothing
    GuardedLine<unsigned char> src({100, 7, 50, 201, 9, 9});
    unsigned char dst[3] = {};
    ASSERT_TRUE(InterpolateX<unsigned char>(src.get(), dst, 400, 300, 1, 3, 6));
    EXPECT_EQ(Row(dst, dst + 3), (Row{76, 28, 163}));
  }
}

struct XRefusal {
  const char* name;
  int in, out, spp, dstBytes, srcBytes;  // srcBytes < 0: the form without it
  bool nullSrc, nullDst;
};

// clang-format off
const XRefusal kXRefusals[] = {
    {"in 0", 0, 300, 1, 4, -1, false, false},
    {"out 0", 600, 0, 1, 4, -1, false, false},
    {"in negative", -600, 300, 1, 4, -1, false, false},
    {"out negative", 600, -300, 1, 4, -1, false, false},
    {"samples 0", 600, 300, 0, 4, -1, false, false},
    {"samples 4", 600, 300, 4, 8, -1, false, false},
    {"dst 0 bytes", 600, 300, 1, 0, -1, false, false},
    {"dst negative", 600, 300, 1, -2, -1, false, false},
    {"dst below a pixel", 600, 300, 3, 2, -1, false, false},
    {"src null", 600, 300, 1, 4, -1, true, false},
    {"dst null", 600, 300, 1, 4, -1, false, true},
    {"src 0 bytes", 600, 300, 1, 4, 0, false, false},
    {"src below a pixel", 600, 300, 3, 6, 2, false, false},
    {"out 0 with length", 600, 0, 1, 4, 8, false, false},
    {"16-bit in past the limit", 32769, 300, 1, 4, -1, false, false},
};
// clang-format on

TEST(InterpolateX, RefusedCallsWriteNothing) {
  GuardedLine<unsigned char> src8(Row(16, 200));
  GuardedLine<unsigned short> src16(Row(16, 60000));
  for (const XRefusal& c : kXRefusals) {
    SCOPED_TRACE(c.name);
    unsigned char dst8[16];
    unsigned short dst16[16];
    std::memset(dst8, kSentinel, sizeof dst8);
    for (auto& s : dst16) s = kSentinel;
    const unsigned char* s8 = c.nullSrc ? nullptr : src8.get();
    const unsigned short* s16 = c.nullSrc ? nullptr : src16.get();
    unsigned char* d8 = c.nullDst ? nullptr : dst8;
    unsigned short* d16 = c.nullDst ? nullptr : dst16;
    bool ok16;
    if (c.srcBytes < 0) {
      ok16 = InterpolateX<unsigned short>(s16, d16, c.in, c.out, c.spp, c.dstBytes * 2);
      if (c.in <= kInterpolateMaxIn<unsigned short>) {  // the 8-bit twin accepts a larger in
        EXPECT_FALSE(InterpolateX<unsigned char>(s8, d8, c.in, c.out, c.spp, c.dstBytes));
      }
    } else {
      ok16 = InterpolateX<unsigned short>(s16, d16, c.in, c.out, c.spp, c.dstBytes * 2, c.srcBytes * 2);
      EXPECT_FALSE(InterpolateX<unsigned char>(s8, d8, c.in, c.out, c.spp, c.dstBytes, c.srcBytes));
    }
    EXPECT_FALSE(ok16);
    for (unsigned char b : dst8) EXPECT_EQ(b, kSentinel);
    for (unsigned short s : dst16) EXPECT_EQ(s, kSentinel);
  }
}

// ---------------------------------------------------------------- across lines

// Offers lines as the caller does: the next line after a result with bit 0,
// the same line again after 2; collects each output line.
template <class T>
void Drive(CInterpolate& y, const std::vector<Row>& lines, std::vector<int>& results, std::vector<Row>& outputs) {
  const size_t n = lines.front().size();
  size_t next = 0;
  int result = 1;
  std::vector<T> dst(n + 2, static_cast<T>(kSentinel));
  std::unique_ptr<GuardedLine<T>> line;
  while (true) {
    if (result & 1) {
      if (next == lines.size()) break;
      line = std::make_unique<GuardedLine<T>>(lines[next++]);
    }
    result = y.InterpolateY<T>(line->get(), dst.data(), 0, 0, 0, false);
    results.push_back(result);
    if (result < 0) return;
    if (result & 2) outputs.push_back(Samples(dst, n));
    EXPECT_EQ(dst[n], kSentinel);
    EXPECT_EQ(dst[n + 1], kSentinel);
  }
}

struct YCase {
  const char* name;
  int bits;
  int in, out;
  std::vector<Row> lines;
  std::vector<int> results;
  std::vector<Row> outputs;
};

// clang-format off
const YCase kYCases[] = {
    {"identity 8", 8, 300, 300, {{1, 2}, {3, 255}}, {3, 3}, {{1, 2}, {3, 255}}},
    {"identity 16", 16, 1200, 1200, {{65535, 0}, {3, 4}}, {3, 3}, {{65535, 0}, {3, 4}}},
    {"600 to 300", 8, 600, 300, {{10, 255}, {21, 254}, {0, 100}, {1, 101}}, {1, 3, 1, 3}, {{15, 254}, {0, 100}}},
    {"300 to 600", 8, 300, 600, {{5, 6}, {7, 8}}, {2, 3, 2, 3}, {{5, 6}, {5, 6}, {7, 8}, {7, 8}}},
    // (400 L1 + 200 L2) / 600, (200 L2 + 400 L3) / 600, L2 offered twice
    {"600 to 400", 8, 600, 400, {{31, 0}, {50, 255}, {7, 255}, {31, 0}, {50, 255}, {7, 255}},
     {1, 2, 1, 3, 1, 2, 1, 3}, {{37, 85}, {21, 255}, {37, 85}, {21, 255}}},
    // L1, (L1 + L2) / 2, L2
    {"400 to 600", 8, 400, 600, {{90, 3}, {31, 200}}, {2, 1, 2, 3}, {{90, 3}, {60, 101}, {31, 200}}},
    {"900 to 300", 8, 900, 300, {{10, 1}, {20, 1}, {31, 2}}, {1, 1, 3}, {{20, 1}}},
    // (3a + b) / 4, (b + c) / 2, (c + 3d) / 4: the last output comes with the last input
    {"400 to 300", 8, 400, 300, {{100}, {7}, {50}, {201}}, {1, 2, 1, 2, 1, 3}, {{76}, {28}, {163}}},
    {"600 to 300 16-bit", 16, 600, 300, {{65535, 1000}, {65534, 3001}}, {1, 3}, {{65534, 2000}}},
    {"300 to 600 16-bit", 16, 300, 600, {{40000, 7}}, {2, 3}, {{40000, 7}, {40000, 7}}},
    {"400 to 300 16-bit", 16, 400, 300, {{1000}, {3}, {65535}, {65535}}, {1, 2, 1, 2, 1, 3},
     {{750}, {32769}, {65535}}},
    {"one sample 8", 8, 600, 300, {{9}, {10}}, {1, 3}, {{9}}},
    {"16-bit sums at the limit", 16, 32768, 16384, {{65535}, {65533}}, {1, 3}, {{65534}}},
};
// clang-format on

template <class T>
void RunY(const YCase& c) {
  CInterpolate y;
  const int bytes = static_cast<int>(c.lines.front().size() * sizeof(T));
  ASSERT_EQ(y.InterpolateY<T>(nullptr, nullptr, c.in, c.out, bytes, false), 0);
  std::vector<int> results;
  std::vector<Row> outputs;
  Drive<T>(y, c.lines, results, outputs);
  EXPECT_EQ(results, c.results);
  EXPECT_EQ(outputs, c.outputs);
}

TEST(InterpolateY, HandRows) {
  for (const YCase& c : kYCases) {
    SCOPED_TRACE(c.name);
    if (c.bits == 8)
      RunY<unsigned char>(c);
    else
      RunY<unsigned short>(c);
  }
}

struct Call {
  Row line;
  int result;
  Row output;  // when result has bit 1
};

template <class T>
void Calls(CInterpolate& y, const std::vector<Call>& calls) {
  int i = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE("call " + std::to_string(i++));
    GuardedLine<T> src(c.line);
    std::vector<T> dst(c.line.size(), static_cast<T>(kSentinel));
    ASSERT_EQ(y.InterpolateY<T>(src.get(), dst.data(), 0, 0, 0, false), c.result);
    if (c.result & 2) {
      EXPECT_EQ(Samples(dst, dst.size()), c.output);
    }
  }
}

// Front and back alternate and are filtered apart; each result is the side's.
TEST(InterpolateY, TwoSidedAlternation) {
  CInterpolate y;
  ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 1, true), 0);
  Calls<unsigned char>(y, {{{10}, 1, {}}, {{200}, 1, {}}, {{20}, 3, {15}}, {{101}, 3, {150}}});

  // 600 to 400: each side asks for its own line again after 2
  ASSERT_EQ(y.InterpolateY<unsigned short>(nullptr, nullptr, 600, 400, 2, true), 0);
  Calls<unsigned short>(y, {{{31}, 1, {}},
                            {{0}, 1, {}},
                            {{50}, 2, {37}},
                            {{255}, 2, {85}},
                            {{50}, 1, {}},
                            {{255}, 1, {}},
                            {{7}, 3, {21}},
                            {{255}, 3, {255}}});

  // one-sided after a two-sided set-up: every call is the front's
  ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 1, false), 0);
  Calls<unsigned char>(y, {{{10}, 1, {}}, {{20}, 3, {15}}, {{30}, 1, {}}, {{41}, 3, {35}}});
}

// Set-up again mid-line: nothing of the old sums or side is carried over.
TEST(InterpolateY, SetUpAgainStartsAfresh) {
  CInterpolate y;
  ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 1, true), 0);
  Calls<unsigned char>(y, {{{250}, 1, {}}});  // front half summed, back next
  ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 1, false), 0);
  Calls<unsigned char>(y, {{{10}, 1, {}}, {{21}, 3, {15}}});
}

struct YRefusal {
  const char* name;
  int bits, in, out, bytes;
};

// clang-format off
const YRefusal kYRefusals[] = {
    {"in 0", 8, 0, 300, 4},
    {"out 0", 8, 600, 0, 4},
    {"in negative", 16, -600, 300, 4},
    {"out negative", 16, 600, -300, 4},
    {"bytes negative", 8, 600, 300, -4},
    {"16-bit line of one byte", 16, 600, 300, 1},
    {"16-bit in past the limit", 16, 32769, 300, 4},
};
// clang-format on

// A refused set-up leaves the width released: its steps fail and write nothing.
TEST(InterpolateY, RefusedSetUpLeavesNothingToStep) {
  for (const YRefusal& c : kYRefusals) {
    SCOPED_TRACE(c.name);
    CInterpolate y;
    if (c.bits == 8) {
      ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 4, false), 0);
      EXPECT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, c.in, c.out, c.bytes, false), kInterpolateFailed);
      unsigned char src[4] = {1, 2, 3, 4}, dst[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
      EXPECT_EQ(y.InterpolateY<unsigned char>(src, dst, 0, 0, 0, false), kInterpolateFailed);
      EXPECT_EQ(Row(dst, dst + 4), Row(4, kSentinel));
    } else {
      ASSERT_EQ(y.InterpolateY<unsigned short>(nullptr, nullptr, 600, 300, 4, false), 0);
      EXPECT_EQ(y.InterpolateY<unsigned short>(nullptr, nullptr, c.in, c.out, c.bytes, false), kInterpolateFailed);
      unsigned short src[2] = {1, 2}, dst[2] = {kSentinel, kSentinel};
      EXPECT_EQ(y.InterpolateY<unsigned short>(src, dst, 0, 0, 0, false), kInterpolateFailed);
      EXPECT_EQ(Row(dst, dst + 2), Row(2, kSentinel));
    }
  }
}

TEST(InterpolateY, StepWithoutSetUpOrAfterReleaseFails) {
  CInterpolate y;
  unsigned char src[2] = {1, 2}, dst[2] = {kSentinel, kSentinel};
  EXPECT_EQ(y.InterpolateY<unsigned char>(src, dst, 600, 300, 2, false), kInterpolateFailed);
  ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 300, 300, 2, false), 0);
  EXPECT_EQ(y.InterpolateY<unsigned char>(src, nullptr, 0, 0, 0, false), kInterpolateFailed);
  EXPECT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 0, 0, 0, false), 0);  // release
  EXPECT_EQ(y.InterpolateY<unsigned char>(src, dst, 0, 0, 0, false), kInterpolateFailed);
  EXPECT_EQ(Row(dst, dst + 2), Row(2, kSentinel));
}

// Two scans, each with its own state, and the two widths of one state, interleaved.
TEST(InterpolateY, ScansAndWidthsKeepTheirOwnState) {
  CInterpolate a, b;
  ASSERT_EQ(a.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 1, false), 0);
  ASSERT_EQ(b.InterpolateY<unsigned char>(nullptr, nullptr, 300, 600, 1, false), 0);
  ASSERT_EQ(a.InterpolateY<unsigned short>(nullptr, nullptr, 400, 600, 2, false), 0);
  Calls<unsigned char>(a, {{{10}, 1, {}}});
  Calls<unsigned char>(b, {{{99}, 2, {99}}});
  Calls<unsigned short>(a, {{{1000}, 2, {1000}}});
  Calls<unsigned char>(a, {{{21}, 3, {15}}});
  Calls<unsigned char>(b, {{{99}, 3, {99}}});
  Calls<unsigned short>(a, {{{1000}, 1, {}}, {{3001}, 2, {2000}}, {{3001}, 3, {3001}}});
}

// Threads each with a scan of their own: every output line is as worked out.
TEST(InterpolateY, ThreadsWithTheirOwnScans) {
  // the third sample of a and c per thread, and of both outputs (400 / 600 of it)
  const int seeds[4][2] = {{60, 40}, {120, 80}, {180, 120}, {240, 160}};
  auto scan = [](int seed, int want, std::atomic<int>& wrong) {
    CInterpolate y;
    if (y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 400, 3, false) != 0) ++wrong;
    // lines a, b, c give (400 a + 200 b) / 600 and (200 b + 400 c) / 600
    const unsigned char a[3] = {31, 0, static_cast<unsigned char>(seed)}, b[3] = {50, 255, 0},
                        c[3] = {7, 255, static_cast<unsigned char>(seed)};
    for (int round = 0; round < 2000; ++round) {
      unsigned char d[3];
      bool ok = y.InterpolateY<unsigned char>(a, d, 0, 0, 0, false) == 1;
      ok = ok && y.InterpolateY<unsigned char>(b, d, 0, 0, 0, false) == 2 && d[0] == 37 && d[1] == 85 && d[2] == want;
      ok = ok && y.InterpolateY<unsigned char>(b, d, 0, 0, 0, false) == 1;
      ok = ok && y.InterpolateY<unsigned char>(c, d, 0, 0, 0, false) == 3 && d[0] == 21 && d[1] == 255 && d[2] == want;
      if (!ok) ++wrong;
    }
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const auto& s : seeds) threads.emplace_back(scan, s[0], s[1], std::ref(wrong));
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One state used from two threads, set up and released under a step: each
// call sees a whole state, so a step gives a result or a failure.
TEST(InterpolateY, SetUpAndReleaseRacingAStep) {
  CInterpolate y;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) {
      y.InterpolateY<unsigned short>(nullptr, nullptr, 600, 300, 64, i % 2 == 1);
      y.InterpolateY<unsigned short>(nullptr, nullptr, 0, 0, 0, false);
    }
    stop = true;
  });
  std::vector<unsigned short> src(32, 1000), dst(32);
  int bad = 0;
  while (!stop) {
    const int r = y.InterpolateY<unsigned short>(src.data(), dst.data(), 0, 0, 0, false);
    if (r != kInterpolateFailed && (r < 1 || r > 3)) ++bad;
    if ((r == 2 || r == 3) && dst[0] != 1000) ++bad;
  }
  other.join();
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------- scan start and stop

struct StartCase {
  const char* name;
  int bits, hwYdpi, reqYdpi, bytes, sideMode;
  int result;
  int width;  // 8 or 16: the width set up; 0: none
  bool duplex;
};

// clang-format off
const StartCase kStartCases[] = {
    {"same y dpi", 24, 600, 600, 6, 2, 0, 0, false},
    {"gray 8", 8, 600, 300, 2, 2, 1, 8, false},
    {"line art", 1, 600, 300, 2, 2, 1, 8, false},
    {"colour 24", 24, 600, 300, 6, 4, 1, 8, false},
    {"gray 16", 16, 600, 300, 4, 2, 1, 16, false},
    {"colour 48 two-sided", 48, 600, 300, 12, 6, 1, 16, true},
    {"colour 24 two-sided", 24, 600, 300, 6, 6, 1, 8, true},
    {"hardware y dpi 0", 24, 0, 300, 6, 2, kInterpolateFailed, 0, false},
    {"requested y dpi 0", 24, 600, 0, 6, 2, kInterpolateFailed, 0, false},
    {"no bytes", 24, 600, 300, 0, 2, kInterpolateFailed, 0, false},
    {"16-bit line of one byte", 16, 600, 300, 1, 2, kInterpolateFailed, 0, false},
};
// clang-format on

// 600 to 300 on a line of two samples: one-sided 1, 3; two-sided 1, 1, 3.
template <class T>
bool Works(CInterpolate& y, bool duplex) {
  T l1[6] = {10, 10, 10, 10, 10, 10}, l2[6] = {21, 21, 21, 21, 21, 21}, d[6] = {};
  if (y.InterpolateY<T>(l1, d, 0, 0, 0, false) != 1) return false;
  if (duplex && y.InterpolateY<T>(l1, d, 0, 0, 0, false) != 1) return false;
  return y.InterpolateY<T>(l2, d, 0, 0, 0, false) == 3 && d[0] == 15;
}

TEST(InterpolateLines, StartSetsUpTheHardwareWidth) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    CInterpolate y;
    // a state left from the last scan, of each width
    ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 300, 300, 2, false), 0);
    ASSERT_EQ(y.InterpolateY<unsigned short>(nullptr, nullptr, 300, 300, 2, false), 0);
    EXPECT_EQ(y.StartLines(c.bits, c.hwYdpi, c.reqYdpi, c.bytes, c.sideMode), c.result);
    unsigned char s8[1] = {1}, d8[1];
    unsigned short s16[1] = {1}, d16[1];
    if (c.width == 8)
      EXPECT_TRUE(Works<unsigned char>(y, c.duplex));
    else
      EXPECT_EQ(y.InterpolateY<unsigned char>(s8, d8, 0, 0, 0, false), kInterpolateFailed);
    if (c.width == 16)
      EXPECT_TRUE(Works<unsigned short>(y, c.duplex));
    else
      EXPECT_EQ(y.InterpolateY<unsigned short>(s16, d16, 0, 0, 0, false), kInterpolateFailed);
  }
}

TEST(InterpolateLines, StopReleasesBothWidths) {
  CInterpolate y;
  ASSERT_EQ(y.StartLines(48, 1200, 600, 12, 2), 1);
  ASSERT_EQ(y.InterpolateY<unsigned char>(nullptr, nullptr, 600, 300, 2, false), 0);
  y.StopLines();
  unsigned char s8[2] = {1, 1}, d8[2];
  unsigned short s16[6] = {}, d16[6];
  EXPECT_EQ(y.InterpolateY<unsigned char>(s8, d8, 0, 0, 0, false), kInterpolateFailed);
  EXPECT_EQ(y.InterpolateY<unsigned short>(s16, d16, 0, 0, 0, false), kInterpolateFailed);
  // a pre-fed page sets up again
  ASSERT_EQ(y.StartLines(48, 600, 300, 12, 2), 1);
  EXPECT_TRUE(Works<unsigned short>(y, false));
}

}  // namespace
