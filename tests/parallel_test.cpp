#include "norix/util/parallel.hpp"

#include <cblas.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norix/util/loop_pacer.hpp"
#include "norix/util/math_functions.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::Literal;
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

// A program may give OpenBLAS threads of its own; the library's products must give the bits of
// one thread all the same, on the team, on its caller alone and outside any loop. (On these
// sizes OpenBLAS's threads split the sums: a threaded dot product or product by a matrix gives
// other bits.)
TEST(ParallelTest, TheProgramsBlasThreadsChangeNoBitsOfTheLibrarysProducts) {
  constexpr int kRows = 100, kCols = 100000;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> a(int64_t{kRows} * kCols), x(kCols);
  for (double& v : a) v = normal(rng);
  for (double& v : x) v = normal(rng);
  auto products = [&] {
    std::vector<double> out(kRows + 1);
    norix_cpu_gemv<double>(CblasNoTrans, kRows, kCols, 1.0, a.data(), x.data(), 0.0, out.data());
    out[kRows] = norix_cpu_dot<double>(kCols, a.data(), x.data());
    return out;
  };
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(1);
  const std::vector<double> reference = products();
  for (const int threads : {1, 2, 0}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads (0: the default)");
    ScopedHostThreads fixed(threads);
    openblas_set_num_threads(8);
    EXPECT_EQ(products(), reference) << "outside a loop";
    EXPECT_EQ(openblas_get_num_threads(), 1);
    openblas_set_num_threads(8);
    std::vector<std::vector<double>> inside(4);
    ParallelChunks(4, kBigWork, [&](const int64_t chunk, int) { inside[chunk] = products(); });
    for (const auto& result : inside) EXPECT_EQ(result, reference) << "inside a loop";
  }
  openblas_set_num_threads(before);
}

TEST(ParallelDeathTest, RaisingTheBlasThreadsIsUndoneWithOneWarning) {
  EXPECT_EXIT(
      {
        openblas_set_num_threads(6);
        std::vector<float> x(1000, 1.0f);
        for (int i = 0; i < 3; ++i) norix_cpu_dot<float>(1000, x.data(), x.data());
        std::cerr << "threads " << openblas_get_num_threads() << "\n";
        openblas_set_num_threads(6);
        norix_cpu_dot<float>(1000, x.data(), x.data());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "OpenBLAS was set to 6 threads: the library sets it back to one[^\n]*\nthreads 1\n$");
}

// A body that throws ends its loop with the exception on the calling thread, and leaves the team
// to the next loop: neither the team nor the inside-a-loop mark stays held.
TEST(ParallelTest, ABodyThatThrowsLeavesTheTeamToTheNextLoop) {
  struct Case {
    const char* name;
    int threads;
    std::function<bool(int64_t chunk)> throws;
  };
  const std::vector<Case> cases = {
      {"one chunk of many, on the team", 4, [](int64_t c) { return c == 37; }},
      {"every chunk, on the team (also the caller's)", 4, [](int64_t) { return true; }},
      {"one chunk, on the caller alone", 1, [](int64_t c) { return c == 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHostThreads fixed(c.threads);
    std::atomic<int> ran{0};
    EXPECT_THROW(ParallelChunks(100, kBigWork,
                                [&](const int64_t chunk, int) {
                                  ran.fetch_add(1);
                                  if (c.throws(chunk)) throw std::runtime_error("body failed");
                                  std::this_thread::sleep_for(std::chrono::microseconds(50));
                                }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 100) << "chunks went on starting after the exception";
    EXPECT_FALSE(InsideParallelLoop());
  }
  ScopedHostThreads fixed(4);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> inside{0};
  ParallelChunks(400, kBigWork, [&](int64_t, int) {
    if (InsideParallelLoop()) inside.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(inside.load(), 400);
  EXPECT_GT(ids.size(), 1u) << "the loop after the exceptions ran on its caller alone";
}

// A helper that the system refuses to start (simulated) leaves the team with the helpers it has,
// after one WARNING line; every chunk still runs once, and TeamSize, by which callers size their
// per-thread scratch, counts only the threads that run. In a child process: the team's helpers
// are the process's.
TEST(ParallelDeathTest, AHelperThatCannotStartLeavesTheTeamWithTheOthers) {
  struct Case {
    int helpers;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0,
       "could not start helper thread 1 \\([^)]*\\): it goes on with 0 helpers and the calling "
       "thread\\.\n"},
      {2,
       "could not start helper thread 3 \\([^)]*\\): it goes on with 2 helpers and the calling "
       "thread\\.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helpers);
    EXPECT_EXIT(
        {
          LimitHelperStartsForTest(c.helpers);
          SetHostThreads(7);
          if (TeamSize(70, kBigWork) != c.helpers + 1) std::exit(5);
          for (int loop = 0; loop < 3; ++loop) {
            std::vector<std::atomic<int>> runs(70);
            std::mutex m;
            std::set<std::thread::id> ids;
            ParallelChunks(70, kBigWork, [&](const int64_t chunk, const int slot) {
              runs[chunk].fetch_add(1);
              if (slot > c.helpers) std::exit(2);
              std::this_thread::sleep_for(std::chrono::microseconds(300));
              std::lock_guard<std::mutex> lock(m);
              ids.insert(std::this_thread::get_id());
            });
            for (auto& r : runs) {
              if (r.load() != 1) std::exit(3);
            }
            if (static_cast<int>(ids.size()) > c.helpers + 1) std::exit(4);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.message);
  }
}

// Short loops whose helpers are held up (here: asleep in their chunks while the caller has none
// left) lose most of their time waiting; the team then gives such loops fewer threads. In a child
// process: the pacing is the process's. (How the threads come back is LoopPacerTest's: on a
// machine busy with other work they rightly do not.)
TEST(ParallelDeathTest, ShortLoopsHeldUpByTheirHelpersUseFewerThreads) {
  if (HostThreads() < 4) GTEST_SKIP() << "needs 4 cores or more";
  EXPECT_EXIT(
      {
        // 64 chunks of 2^14 elements: a short loop that every core may take.
        constexpr int64_t kChunks = 64;
        constexpr int64_t kWork = int64_t{1} << 14;
        auto slots_of_a_loop = [&](const std::chrono::microseconds helper_sleep,
                                   const std::chrono::microseconds sleep) {
          std::mutex m;
          std::set<int> slots;
          ParallelChunks(kChunks, kWork, [&](int64_t, const int slot) {
            std::this_thread::sleep_for(slot == 0 ? sleep : helper_sleep);
            std::lock_guard<std::mutex> lock(m);
            slots.insert(slot);
          });
          return static_cast<int>(slots.size());
        };
        const int full = TeamSize(kChunks, kWork);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(250)) {
          slots_of_a_loop(std::chrono::microseconds(3000), std::chrono::microseconds(0));
        }
        const int held_up =
            slots_of_a_loop(std::chrono::microseconds(200), std::chrono::microseconds(200));
        std::cerr << "full " << full << " held up " << held_up << "\n";
        std::exit(held_up <= full / 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "full [0-9]+ held up [0-9]+\n");
}

// The pacer's rules, on made-up times: loops of 8 threads, each 100 us of the caller's chunks.
class LoopPacerTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMs = 1'000'000;
  // A loop on `threads` threads at `now` whose caller then waited `wait_ns`.
  void Loop(const int threads, const int64_t wait_ns) {
    pacer_.Observe(threads, 4, 100'000, wait_ns, now_);
    now_ += 100'000 + wait_ns;
  }
  // Loops of 8 threads for `ns`, every `every`-th held up by a preempted helper for 3 ms.
  void Loops(const int64_t ns, const int every) {
    for (int64_t end = now_ + ns, i = 1; now_ < end; ++i) {
      Loop(pacer_.Allowed(8, now_), i % every == 0 ? 3 * kMs : 20'000);
    }
  }
  LoopPacer pacer_;
  int64_t now_ = 1'000 * kMs;
};

TEST_F(LoopPacerTest, ARarePreemptionCostsNoThreads) {
  Loops(500 * kMs, 500);  // one loop in 500 held up: 5% of the time lost
  EXPECT_EQ(pacer_.Allowed(8, now_), 8);
}

TEST_F(LoopPacerTest, FrequentPreemptionsCutTheThreadsAndAPauseHoldsThem) {
  // A quarter of the loops held up, most of the time lost: a quarter of the threads.
  for (int i = 1; pacer_.Allowed(8, now_) == 8; ++i) Loop(8, i % 4 == 0 ? 3 * kMs : 20'000);
  EXPECT_EQ(pacer_.Allowed(8, now_), 2);
  EXPECT_TRUE(pacer_.Pausing(now_));
  Loops(LoopPacer::kMinPauseNs - 10 * kMs, 1'000'000);  // quiet again, within the pause: still 2
  EXPECT_EQ(pacer_.Allowed(8, now_), 2);
}

TEST_F(LoopPacerTest, PreemptionsInARowCutTheThreadsAtOnce) {
  Loops(200 * kMs, 1'000'000);  // a quiet start
  const int64_t start = now_;
  while (pacer_.Allowed(8, now_) == 8 && now_ - start < 100 * kMs) Loop(8, 3 * kMs);
  EXPECT_EQ(pacer_.Allowed(8, now_), 2);
  EXPECT_LE(now_ - start, 20 * kMs) << "the threads were cut only after this long";
}

TEST_F(LoopPacerTest, AfterThePauseLoopsThatKeepUpGetTheThreadsBackOneAtATime) {
  for (int i = 1; pacer_.Allowed(8, now_) == 8; ++i) Loop(8, i % 4 == 0 ? 3 * kMs : 20'000);
  ASSERT_EQ(pacer_.Allowed(8, now_), 2);
  now_ += LoopPacer::kMaxPauseNs;  // no loop meanwhile: the losses are of another time
  EXPECT_FALSE(pacer_.Pausing(now_));
  std::vector<int> allowed;
  for (int i = 0; i < 8; ++i) {
    allowed.push_back(pacer_.Allowed(8, now_));
    Loop(allowed.back(), 20'000);
  }
  EXPECT_EQ(allowed, (std::vector<int>{3, 4, 5, 6, 7, 8, 8, 8}));
}

TEST_F(LoopPacerTest, LossesThatRecurLengthenThePauseAndEndOnOneThread) {
  const int64_t ever = 100 * LoopPacer::kMaxPauseNs;  // long after any pause
  std::vector<int64_t> pauses;
  int during_pause = 0;
  auto paused = [&] { return pacer_.Allowed(8, now_) < pacer_.Allowed(8, now_ + ever); };
  for (int round = 0; round < 8; ++round) {
    while (!paused()) Loop(pacer_.Allowed(8, now_), 3 * kMs);  // loops held up until a pause
    during_pause = pacer_.Allowed(8, now_);
    const int64_t down = now_;
    while (pacer_.Allowed(8, now_) < pacer_.Allowed(8, now_ + ever)) now_ += kMs;
    pauses.push_back(now_ - down);
  }
  EXPECT_EQ(during_pause, 1);
  for (size_t r = 1; r < pauses.size(); ++r) EXPECT_GE(pauses[r], pauses[r - 1]) << "round " << r;
  EXPECT_GT(pauses.back(), pauses.front());
  EXPECT_LE(pauses.back(), LoopPacer::kMaxPauseNs);
}

// The scratch a loop is sized for bounds its slots even when the team size changes between the
// sizing and the loop: another thread switches it all the while.
TEST(ParallelTest, ALoopStaysWithinTheThreadsItsScratchWasSizedFor) {
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop.load(); ++i) {
      SetHostThreads(i % 2 == 0 ? 2 : 7);
      std::this_thread::yield();
    }
  });
  std::atomic<bool> slots_ok{true};
  for (int loop = 0; loop < 2000; ++loop) {
    const int threads = TeamSize(20, kBigWork);
    ParallelChunks(
        20, kBigWork,
        [&](int64_t, const int slot) {
          if (slot >= threads) slots_ok = false;
        },
        threads);
  }
  stop = true;
  switcher.join();
  SetHostThreads(0);
  EXPECT_TRUE(slots_ok);
}

// The default comes from the environment once per process: each case runs in a child process
// started with that environment. A value that does not read as a positive whole number is named
// in one WARNING line with the count used instead.
TEST(ParallelDeathTest, OmpNumThreadsSetsTheDefaultUpToTheCores) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const int cores = CPU_COUNT(&set);
  const std::string ignored =
      "is not a positive whole number \\(or a list that starts with "
      "one\\): the host team uses " +
      std::to_string(cores) + " threads, one per core this process may run on\\.\n";
  struct Case {
    const char* value;
    int expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"1", 1, false},
      {"2", std::min(2, cores), false},
      {"3,1", std::min(3, cores), false},
      {" 2 ", std::min(2, cores), false},
      {"100000", cores, false},
      {"", cores, false},
      {"0", cores, true},
      {"many", cores, true},
      {"-4", cores, true},
      {"0x4", cores, true},
      {"1e3", cores, true},
      {"3abc", cores, true},
      {"2.5", cores, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("OMP_NUM_THREADS", c.value, 1);
    const std::string threads = "threads " + std::to_string(c.expected) + "\n$";
    EXPECT_EXIT(
        {
          const int count = HostThreads();
          std::cerr << "threads " << count << "\n";
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        c.warns ? "OMP_NUM_THREADS=\"" + Literal(c.value) + "\" " + ignored + threads
                : "^threads " + std::to_string(c.expected) + "\n$");
    unsetenv("OMP_NUM_THREADS");
  }
}

}  // namespace
}  // namespace norix
