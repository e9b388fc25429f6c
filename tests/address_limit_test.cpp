// The host thread team under an address-space limit (RLIMIT_AS, `ulimit -v`, which cluster
// schedulers set): a run that fits on one thread finishes at the default thread count too, on
// fewer threads with one WARNING line; where even the calling thread's BLAS work buffer does not
// fit, the run stops with a fatal message. Never a hang: every limited process runs under an
// alarm, so that a regression fails instead.
//
// Skipped under the sanitizers, which reserve terabytes of address space for their shadow memory.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "norix/common.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"
#include "support/orvane_run.hpp"

namespace norix {
namespace testing {
namespace {

constexpr rlim_t kMB = rlim_t{1} << 20;
// A limited process that has not ended by then hangs.
constexpr unsigned kAlarmSeconds = 30;

const char kSanitizerSkip[] =
    "the sanitizers reserve more address space than any limit tested here";

// In a death test's child: an alarm for a hang, then an address-space limit of what is in use now
// and `room` more.
void LimitTo(const rlim_t room) {
  alarm(kAlarmSeconds);
  LimitAddressSpace(room);
}

// Each chunk makes one product (inside a loop: one BLAS call on its own thread), so every thread
// of the team maps an OpenBLAS buffer of its own at once.
void ProductsOnEveryThread(const int chunks) {
  constexpr int kSide = 64;
  std::vector<float> a(kSide * kSide, 1.0f), b(kSide * kSide, 2.0f);
  std::vector<std::vector<float>> c(chunks, std::vector<float>(kSide * kSide));
  ParallelChunks(chunks, kMinWorkPerThread * 64, [&](const int64_t chunk, int) {
    norix_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, kSide, kSide, kSide, 1.0f, a.data(), b.data(),
                          0.0f, c[chunk].data());
  });
  for (const auto& product : c) CHECK_EQ(product[0], 2.0f * kSide);
}

// Room for the calling thread's OpenBLAS buffer (128 MB) and two helpers of 200 MB each (stack,
// heap and buffer) with as much again left to the program, and 100 MB to spare, which is less than
// a third helper's share: the team of 7 starts two helpers, says so once, and its products finish.
TEST(AddressLimitDeathTest, TheTeamStartsTheHelpersThatFitWithOneWarning) {
  if (SanitizerReservesAddressSpace()) GTEST_SKIP() << kSanitizerSkip;
  EXPECT_EXIT(
      {
        SetHostThreads(7);
        LimitTo((128 + 2 * 2 * 200 + 100) * kMB);
        const int threads = TeamSize(64, kMinWorkPerThread * 64);
        for (int pass = 0; pass < 3; ++pass) ProductsOnEveryThread(64);
        std::cerr << "team " << threads << " then " << TeamSize(64, kMinWorkPerThread * 64) << "\n";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^W[^\n]*\\] The address-space limit of [0-9]+ MB \\(RLIMIT_AS [0-9]+ bytes\\) leaves room "
      "for 3 of the host team's 7 threads: each further thread needs 200 MB of address space: a "
      "stack of 8 MB, a heap of 64 MB and OpenBLAS's work buffer of 128 MB, for which its "
      "products would wait for ever where it does not fit; the team's helpers leave the program "
      "at least as much room as they take\\.\nteam 3 then 3\n$");
}

// Less room than one OpenBLAS buffer: the first product stops the run, on the calling thread alone
// and on a team (which then also says it has no room for helpers), instead of waiting in OpenBLAS
// for ever.
TEST(AddressLimitDeathTest, NoRoomForTheCallersBufferStopsAtItsFirstProduct) {
  if (SanitizerReservesAddressSpace()) GTEST_SKIP() << kSanitizerSkip;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    EXPECT_DEATH(
        {
          SetHostThreads(threads);
          LimitTo(64 * kMB);
          ProductsOnEveryThread(8);
        },
        (threads > 1 ? "leaves room for 1 of the host team's 4 threads[^\n]*\n[^\n]*" : "") +
            std::string("The address-space limit of [0-9]+ MB \\(RLIMIT_AS [0-9]+ bytes\\) "
                        "leaves no room for the calling thread's BLAS work buffer: OpenBLAS "
                        "maps 128 MB for it at the thread's first product and waits for ever "
                        "where that does not fit\\. Raise the limit \\(ulimit -v\\) by 128 MB "
                        "or more\\."));
  }
}

// orvane on the example's convolutional sampler net (8 samples through two convolutions, LRN and
// both poolings) with random weights, three iterations without snapshots, in a scratch directory.
class OrvaneUnderALimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SanitizerReservesAddressSpace()) GTEST_SKIP() << kSanitizerSkip;
    const std::string net_file =
        std::string(NORIX_SOURCE_DIR) + "/examples/shapes/conv_sample_net.prototxt";
    Norix::set_mode(Norix::CPU);
    Net<float> net(net_file);
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (const auto& param : net.params()) {
      float* data = param->mutable_cpu_data();
      for (int i = 0; i < param->count(); ++i) data[i] = normal(rng);
    }
    NetParameter weights;
    net.ToProto(&weights);
    weights_ = dir_.File("conv.weights");
    WriteProtoToBinaryFile(weights, weights_);
    for (const int mode : {0, 1}) {
      std::ofstream(Settings(mode)) << "train_net: \"" << net_file << "\"\n"
                                    << "display: 2\nmax_iter: 3\nlr_policy: \"fixed\"\n"
                                    << "base_lr: 0.05\ngamma: 1\npower: 50\nsigma: 1\n"
                                    << "stepsize: 10\nsnapshot: 0\n"
                                    << "snapshot_prefix: \"" << dir_.path() << "/\"\n"
                                    << "solver_mode: " << mode << "\n";
    }
  }

  std::string Settings(const int mode) const {
    return dir_.File(mode == 1 ? "gpu.prototxt" : "cpu.prototxt");
  }

  // orvane under an address-space limit of `limit` bytes, with the environment changed by
  // `environment` (the default thread count unless it says otherwise).
  RunResult Run(const int mode, const rlim_t limit, std::vector<std::string> environment) {
    RunOptions options;
    options.address_space_limit = limit;
    options.alarm_seconds = kAlarmSeconds;
    options.environment.insert(options.environment.end(),
                               {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"});
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return RunOrvane({Settings(mode), weights_, "7"}, dir_.File("orvane.log"), options);
  }

  TempDir dir_;
  std::string weights_;
};

const char* ModeName(const int mode) {
  return mode == 1 ? "GPU mode (emulated device)" : "CPU mode";
}

// 2 GB holds orvane (about 250 MB) and some five threads of the team, with as much room again left
// to the program; 4 GB about ten. A run
// that fits on one thread finishes at the default thread count, with one WARNING line where the
// machine has more cores than the limit leaves threads.
TEST_F(OrvaneUnderALimitTest, FinishesAtTheDefaultThreadCount) {
  for (const rlim_t gigabytes : {2, 4}) {
    for (const int mode : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << gigabytes << " GB, " << ModeName(mode));
      const RunResult result = Run(mode, gigabytes << 30, {});
      EXPECT_EQ(result.status, 0) << "signal " << result.signal << "\n" << result.log;
      EXPECT_EQ(CountLines(result.log, 'I', "Iter: 3"), 1) << result.log;
      EXPECT_EQ(CountLines(result.log, 'W', ""), CountLines(result.log, 'W', "address-space"))
          << result.log;
      const int warnings = CountLines(result.log, 'W', "address-space limit");
      EXPECT_LE(warnings, 1) << result.log;
      if (gigabytes == 2 && HostThreads() > 12) {
        EXPECT_EQ(warnings, 1) << result.log;
      }
      const size_t at = result.log.find("The address-space limit of ");
      if (at != std::string::npos) {
        unsigned long megabytes = 0, bytes = 0;
        int threads = 0, team = 0;
        ASSERT_EQ(std::sscanf(result.log.c_str() + at,
                              "The address-space limit of %lu MB (RLIMIT_AS %lu bytes) leaves "
                              "room for %d of the host team's %d threads",
                              &megabytes, &bytes, &threads, &team),
                  4)
            << result.log;
        EXPECT_EQ(megabytes, gigabytes * 1024) << result.log;
        EXPECT_GE(threads, 2) << result.log;
        EXPECT_LT(threads, team) << result.log;
      }
    }
  }
}

// 300 MB holds orvane but not the calling thread's OpenBLAS buffer beside it: the first product
// stops the run with a fatal message, at the default thread count and on one thread.
TEST_F(OrvaneUnderALimitTest, TooLowForOneThreadStopsWithAFatalMessage) {
  for (const char* threads : {"", "1"}) {
    for (const int mode : {0, 1}) {
      SCOPED_TRACE(::testing::Message()
                   << (threads[0] ? "OMP_NUM_THREADS=1, " : "default, ") << ModeName(mode));
      std::vector<std::string> environment;
      if (threads[0] != '\0') environment.push_back(std::string("OMP_NUM_THREADS=") + threads);
      const RunResult result = Run(mode, 300 * kMB, environment);
      EXPECT_EQ(result.signal, SIGABRT) << result.log;
      EXPECT_EQ(CountLines(result.log, 'F',
                           "The address-space limit of 300 MB (RLIMIT_AS 314572800 bytes) leaves "
                           "no room for the calling thread's BLAS work buffer"),
                1)
          << result.log;
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
