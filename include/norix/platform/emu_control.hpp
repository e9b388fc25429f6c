// Controls and counters of the emulated device. The library uses ParallelLaunch only; everything
// else exists for tests and benchmarks, which can ask for zero, one or two devices, count
// allocations and copies, and see the geometry of the last kernel launch. There is deliberately
// no environment variable for any of this.
#pragma once

#ifndef NORIX_CUDA

#include <cstddef>
#include <cstdint>
#include <functional>

namespace norix {
namespace emu {

struct Counters {
  int64_t mallocs = 0;
  int64_t frees = 0;
  int64_t memsets = 0;
  int64_t copies[4] = {0, 0, 0, 0};  // indexed by cudaMemcpyKind
  int64_t launches = 0;
};

// Snapshot of the counters since the last ResetCounters().
Counters GetCounters();
void ResetCounters();

// Number of emulated devices, 0, 1 (the default) or 2. Selects device 0 when there is one.
// Live allocations stay valid; tests use this around code that creates fresh handles.
void SetDeviceCountForTest(int count);
int DeviceCount();

// Largest grid the device accepts in x (its maxGridSize[0]); 0 restores the default.
void SetMaxGridSizeForTest(int blocks);
int MaxGridSize();

struct LaunchGeometry {
  int grid = 0;   // blocks
  int block = 0;  // threads per block
  int64_t n = 0;  // work items the launcher asked for
};
LaunchGeometry LastLaunch();

// Whether p lies inside a live device allocation, and the bytes currently allocated.
bool IsDevicePointer(const void* p);
// Both at once (one look at the device table): the first and last elements of a matrix or vector.
bool AreDevicePointers(const void* first, const void* last);
size_t LiveDeviceBytes();

// Runs a kernel body over the index range [0, n) on the host thread team (norix/util/parallel.hpp),
// in contiguous chunks, after recording the launch geometry. A launch that the device would refuse
// (no device, a grid or block beyond its limits) runs nothing and leaves the error for
// cudaPeekAtLastError.
void ParallelLaunch(int grid, int block, int64_t n, const std::function<void()>& body);

// The index chunk of the calling worker while it runs a kernel body.
int ChunkBegin();
int ChunkEnd(int n);

}  // namespace emu
}  // namespace norix

#endif  // NORIX_CUDA
