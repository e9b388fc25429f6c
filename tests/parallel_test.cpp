#include "norix/util/parallel.hpp"

#include <cblas.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::ScopedHostThreads;

constexpr int64_t kBigWork = kMinWorkPerThread * 64;

TEST(ParallelTest, EveryChunkRunsOnceOnASlotBelowTheTeamSize) {
  struct Case {
    int threads;
    int64_t chunks;
    int64_t work;
  };
  const std::vector<Case> cases = {{1, 10, kBigWork}, {2, 1, kBigWork},  {2, 2, kBigWork},
                                   {3, 7, kBigWork},  {7, 3, kBigWork},  {7, 1000, kBigWork},
                                   {7, 64, 1},        {4, 65, kBigWork}, {3, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.chunks << " chunks");
    ScopedHostThreads fixed(c.threads);
    const int team = TeamSize(c.chunks, c.work);
    EXPECT_GE(team, 1);
    EXPECT_LE(team, c.threads);
    std::vector<std::atomic<int>> runs(c.chunks);
    std::vector<std::atomic<int>> busy(team);
    std::atomic<bool> slots_ok{true};
    ParallelChunks(c.chunks, c.work, [&](const int64_t chunk, const int slot) {
      if (slot < 0 || slot >= team || busy[slot].fetch_add(1) != 0) {
        slots_ok = false;
        return;
      }
      runs[chunk].fetch_add(1);
      busy[slot].fetch_sub(1);
    });
    EXPECT_TRUE(slots_ok) << "a slot outside the team, or two chunks on one slot at once";
    for (int64_t i = 0; i < c.chunks; ++i) EXPECT_EQ(runs[i].load(), 1) << "chunk " << i;
  }
}

TEST(ParallelTest, RangesCoverTheItemsExactlyOnce) {
  for (const int threads : {1, 2, 3, 7}) {
    for (const int64_t items : {int64_t{1}, int64_t{5}, int64_t{28}, int64_t{1001}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << items << " items");
      ScopedHostThreads fixed(threads);
      std::vector<std::atomic<int>> hits(items);
      std::atomic<bool> ranges_ok{true};
      ParallelFor(items, kBigWork, [&](const int64_t begin, const int64_t end) {
        if (begin < 0 || end > items || begin >= end) ranges_ok = false;
        for (int64_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
      EXPECT_TRUE(ranges_ok);
      for (int64_t i = 0; i < items; ++i) EXPECT_EQ(hits[i].load(), 1) << "item " << i;
    }
  }
}

TEST(ParallelTest, SmallWorkStaysOnTheCallingThread) {
  ScopedHostThreads fixed(7);
  EXPECT_EQ(TeamSize(1000, 1), 1);
  EXPECT_EQ(TeamSize(1, kBigWork), 1);
  EXPECT_EQ(TeamSize(0, kBigWork), 1);
  EXPECT_EQ(TeamSize(2, kMinWorkPerThread), 2);
  EXPECT_EQ(TeamSize(1000, kBigWork), 7);
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  ParallelFor(1000, 1, [&](int64_t, int64_t) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  EXPECT_FALSE(elsewhere);
}

TEST(ParallelTest, ALoopInsideALoopRunsOnItsCallersThread) {
  ScopedHostThreads fixed(4);
  std::atomic<int> inner_chunks{0};
  std::atomic<bool> inline_ok{true};
  ParallelChunks(8, kBigWork, [&](int64_t, const int slot) {
    const std::thread::id outer = std::this_thread::get_id();
    ParallelChunks(5, kBigWork, [&](int64_t, const int inner_slot) {
      if (std::this_thread::get_id() != outer || inner_slot != 0) inline_ok = false;
      inner_chunks.fetch_add(1);
    });
    (void)slot;
  });
  EXPECT_TRUE(inline_ok);
  EXPECT_EQ(inner_chunks.load(), 40);
}

// Whether work runs as part of a loop must not depend on the number of threads: a loop of two or
// more chunks or items counts also when it runs on its caller alone; a single chunk does not.
TEST(ParallelTest, InsideALoopDoesNotDependOnTheThreads) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    ScopedHostThreads fixed(threads);
    EXPECT_FALSE(InsideParallelLoop());
    for (const int64_t work : {int64_t{1}, kBigWork}) {
      std::atomic<int> outside{0};
      ParallelChunks(4, work, [&](int64_t, int) {
        if (!InsideParallelLoop()) outside.fetch_add(1);
      });
      ParallelFor(5, work, [&](int64_t, int64_t) {
        if (!InsideParallelLoop()) outside.fetch_add(1);
      });
      EXPECT_EQ(outside.load(), 0) << "work " << work;
    }
    bool single = true;
    ParallelChunks(1, kBigWork, [&](int64_t, int) { single = InsideParallelLoop(); });
    EXPECT_FALSE(single);
    ParallelFor(1, kBigWork, [&](int64_t, int64_t) { single = InsideParallelLoop(); });
    EXPECT_FALSE(single);
    EXPECT_FALSE(InsideParallelLoop());
  }
}

TEST(ParallelTest, LoopsFromTwoThreadsAtOnceBothComplete) {
  ScopedHostThreads fixed(3);
  constexpr int kLoops = 200;
  constexpr int64_t kItems = 97;
  auto run = [&](std::atomic<int64_t>* total) {
    for (int l = 0; l < kLoops; ++l) {
      ParallelFor(kItems, kBigWork,
                  [&](const int64_t begin, const int64_t end) { total->fetch_add(end - begin); });
    }
  };
  std::atomic<int64_t> a{0}, b{0};
  std::thread other(run, &b);
  run(&a);
  other.join();
  EXPECT_EQ(a.load(), kLoops * kItems);
  EXPECT_EQ(b.load(), kLoops * kItems);
}

TEST(ParallelTest, ManyShortLoopsInARowNeverLoseAWakeUp) {
  ScopedHostThreads fixed(7);
  int64_t total = 0;
  std::mutex m;
  for (int l = 0; l < 3000; ++l) {
    ParallelChunks(7, kBigWork, [&](int64_t, int) {
      std::lock_guard<std::mutex> lock(m);
      ++total;
    });
  }
  EXPECT_EQ(total, 3000 * 7);
}

TEST(ParallelTest, TheBlasIsSingleThreadedWhileTheTeamRunsAndRestoredAfter) {
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(4);
  {
    ScopedHostThreads fixed(3);
    std::atomic<int> most{0};
    ParallelChunks(30, kBigWork, [&](int64_t, int) {
      const int now = openblas_get_num_threads();
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
    });
    EXPECT_EQ(most.load(), 1);
  }
  EXPECT_EQ(openblas_get_num_threads(), 4);
  openblas_set_num_threads(before);
}

// The default comes from the environment once per process: each case runs in a child process
// started with that environment.
TEST(ParallelDeathTest, OmpNumThreadsSetsTheDefaultUpToTheCores) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const int cores = CPU_COUNT(&set);
  struct Case {
    const char* value;
    int expected;
  };
  const std::vector<Case> cases = {{"1", 1},
                                   {"2", std::min(2, cores)},
                                   {"3,1", std::min(3, cores)},
                                   {"100000", cores},
                                   {"0", cores},
                                   {"many", cores},
                                   {"-4", cores}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("OMP_NUM_THREADS", c.value, 1);
    EXPECT_EXIT(
        {
          std::cerr << "threads " << HostThreads() << "\n";
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "threads " + std::to_string(c.expected) + "\n");
    unsetenv("OMP_NUM_THREADS");
  }
}

}  // namespace
}  // namespace norix
