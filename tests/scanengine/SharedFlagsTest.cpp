// The scan engine's flags that the scan task sets and the caller's thread
// reads (paper end, cover open, paper jam) are atomics, like the scanning
// and task-active flags: the caller may read them while the task, which
// it does not wait for when no data flowed, still writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "Scan.h"

namespace {

struct FlagScan : CScan {
  using CScan::m_bCoverOpen;
  using CScan::m_bPaperEnd;
  using CScan::m_bPaperJam;
  using CScan::m_bScanning;
  using CScan::m_bScanThreadActive;
};

template <class T>
constexpr bool kAtomicBool = std::is_same_v<std::remove_cvref_t<T>, std::atomic<bool>>;

TEST(SharedFlags, TaskWrittenFlagsAreAtomic) {
  EXPECT_TRUE(kAtomicBool<decltype(FlagScan::m_bScanning)>);
  EXPECT_TRUE(kAtomicBool<decltype(FlagScan::m_bScanThreadActive)>);
  EXPECT_TRUE(kAtomicBool<decltype(FlagScan::m_bPaperEnd)>);
  EXPECT_TRUE(kAtomicBool<decltype(FlagScan::m_bCoverOpen)>);
  EXPECT_TRUE(kAtomicBool<decltype(FlagScan::m_bPaperJam)>);
}

// Written on one thread, read on another: the defaults, then the writes.
TEST(SharedFlags, SetOnATaskSeenByTheCaller) {
  FlagScan s;
  EXPECT_FALSE(s.m_bPaperEnd);
  EXPECT_FALSE(s.m_bCoverOpen);
  EXPECT_FALSE(s.m_bPaperJam);
  std::thread task([&] {
    s.m_bCoverOpen = true;
    s.m_bPaperJam = true;
    s.m_bPaperEnd = true;
  });
  task.join();
  EXPECT_TRUE(s.m_bCoverOpen);
  EXPECT_TRUE(s.m_bPaperJam);
  EXPECT_TRUE(s.m_bPaperEnd);
}

}  // namespace
