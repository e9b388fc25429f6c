// The argument rows of the Google Benchmark programs: every shape once for the device, and twice
// for the host with the threads appended as the last argument (1: one thread, 0: the team's
// default). All figures are wall time: the work runs on the team's threads, and the main thread's
// CPU time would count only its own share.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace norix {
namespace bench {

inline void AddDeviceShapes(benchmark::internal::Benchmark* b,
                            const std::vector<std::vector<int64_t>>& shapes) {
  for (const auto& shape : shapes) b->Args(shape);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

inline void AddHostShapes(benchmark::internal::Benchmark* b,
                          const std::vector<std::vector<int64_t>>& shapes) {
  for (const int64_t threads : {int64_t{1}, int64_t{0}}) {
    for (auto shape : shapes) {
      shape.push_back(threads);
      b->Args(shape);
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace bench
}  // namespace norix
