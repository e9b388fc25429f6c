// What every benchmark shares: the warning that a busy machine's figures do not compare, a
// scratch directory under the build directory (a benchmark writes nothing elsewhere), and the main
// of the Google Benchmark programs.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <glog/logging.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "norix/util/logging.hpp"

// The build directory of the benchmarks, fixed when the build is configured (bench/CMakeLists.txt).
#ifndef NORIX_BENCH_BINARY_DIR
#error "NORIX_BENCH_BINARY_DIR must name the benchmarks' build directory"
#endif

namespace norix {
namespace bench {

// The threads ready to run on the machine now, other than the caller: the mean of a few samples
// of /proc/loadavg's runnable count over a tenth of a second; -1 when it cannot be read.
inline double RunnableThreadsNow() {
  constexpr int kSamples = 10;
  double sum = 0;
  for (int i = 0; i < kSamples; ++i) {
    std::ifstream loadavg("/proc/loadavg");
    double minute, five, fifteen;
    int runnable = 0;
    char slash;
    if (!(loadavg >> minute >> five >> fifteen >> runnable >> slash)) return -1;
    sum += runnable - 1;
    usleep(10000);
  }
  return sum / kSamples;
}

// Prints one line when the machine's load average at start (over the last minute) is above a
// quarter of its cores and as many other threads are ready to run now: other work then takes
// cores from the benchmark, and its figures will not compare with those of a quiet machine. (The
// load average alone stays high for a minute or two after a load has ended, such as the busy
// processes that bench_conv and bench_pool_lrn start and stop themselves.) Call it first in every
// benchmark's main.
inline void WarnWhenMachineIsBusy() {
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (!(loadavg >> load) || cores <= 0 || load <= cores / 4.0) return;
  const double runnable = RunnableThreadsNow();
  if (runnable >= 0 && runnable <= cores / 4.0) return;
  char others[64] = "";
  if (runnable >= 0) {
    std::snprintf(others, sizeof(others), " and %.1f other threads are ready to run", runnable);
  }
  std::printf(
      "%s: the load average at start is %.2f%s, more than a quarter of this machine's %ld cores: "
      "other work is running, and these figures will not compare with those of a quiet "
      "machine.\n",
      program_invocation_short_name, load, others, cores);
  std::fflush(stdout);
}

// A directory of its own under the benchmarks' build directory, removed with the object.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = std::string(NORIX_BENCH_BINARY_DIR) + "/scratch-XXXXXX";
    CHECK(mkdtemp(pattern.data()) != nullptr)
        << "cannot create a scratch directory in " << NORIX_BENCH_BINARY_DIR;
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The main of a Google Benchmark program (in place of BENCHMARK_MAIN); the log goes to the
// terminal.
inline int RunBenchmarks(int argc, char** argv) {
  InitLogging(argv[0]);
  WarnWhenMachineIsBusy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace norix
