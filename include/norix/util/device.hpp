// The kernel launch convention, one mechanism for both device builds. A kernel is a __global__
// function whose body walks its indices with NORIX_KERNEL_LOOP; it is launched only through
// LaunchKernel, never with <<<...>>> at a call site. In the cuda build LaunchKernel is the real
// launch; in the emulated build it runs the body over [0, n) on host worker threads.
//
//   template <typename Dtype>
//   __global__ void ScaleKernel(const int n, const Dtype alpha, Dtype* y) {
//     NORIX_KERNEL_LOOP(index, n) { y[index] *= alpha; }
//   }
//   LaunchKernel(ScaleKernel<Dtype>, n, n, alpha, y);   // n work items, then the kernel's args
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "norix/common.hpp"
#ifndef NORIX_CUDA
#include "norix/platform/emu_control.hpp"
#endif

namespace norix {

constexpr int kThreadsPerBlock = 512;

// Blocks of kThreadsPerBlock threads for n work items, (n + 511) / 512 (formed in 64 bits so
// that n near INT_MAX does not overflow).
inline int GridBlocks(int n) {
  return static_cast<int>((static_cast<int64_t>(n) + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

// The current device's grid limit in x; launches are capped at it (the grid-stride loop still
// covers every index).
int MaxGridBlocks();

// Peeks at the last device error without clearing it and stops with
// "Cuda kernel failed. Error: " and its text when there is one.
void CheckKernelLaunch();

// The index after `index` in a grid-stride loop over [0, n): index + stride, or n once that
// reaches n. The sum is formed in 64 bits: with n above 2^30 the full grid's stride is above 2^30
// too, and a 32-bit index + stride would wrap negative and pass the loop's i < n test.
__host__ __device__ inline int KernelLoopNext(const int index, const long long stride,
                                              const int n) {
  const long long next = index + stride;
  return next < n ? static_cast<int>(next) : n;
}

#ifdef NORIX_CUDA
#define NORIX_KERNEL_LOOP(i, n)                                \
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < (n); \
       i = ::norix::KernelLoopNext(i, static_cast<long long>(blockDim.x) * gridDim.x, (n)))
#else
#define NORIX_KERNEL_LOOP(i, n)                                                       \
  for (int i = ::norix::emu::ChunkBegin(), norix_end_##i = ::norix::emu::ChunkEnd(n); \
       i < norix_end_##i; ++i)
#endif

#if !defined(NORIX_CUDA) || defined(__CUDACC__)
// Launches kernel for n work items (nothing for n <= 0) with the convention's geometry, then runs
// the launch check.
template <typename... Params, typename... Args>
void LaunchKernel(void (*kernel)(Params...), int n, Args&&... args) {
  if (n <= 0) return;
  const int grid = std::min(GridBlocks(n), MaxGridBlocks());
#ifdef NORIX_CUDA
  kernel<<<grid, kThreadsPerBlock>>>(std::forward<Args>(args)...);
#else
  emu::ParallelLaunch(grid, kThreadsPerBlock, n, [&]() { kernel(args...); });
#endif
  CheckKernelLaunch();
}
#endif

}  // namespace norix
