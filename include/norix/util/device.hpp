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
#include "norix/util/int_divider.hpp"
#include "norix/util/simd.hpp"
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
// The elements of a kernel over rows of `width` elements (flat index = row * width + column),
// walked as spans of one row each:
//
//   NORIX_KERNEL_ROW_LOOP(span, n, by_width) {   // by_width: IntDivider(width)
//     ... the row's coordinates from span.row ...
//     for (int column = span.first; column < span.last; ++column) { ... }
//   }
//
// On a device every thread takes one element, a span of one, in the grid-stride order of
// NORIX_KERNEL_LOOP. On the emulated device a worker takes its chunk row by row, so that a row's
// coordinates are found once and the columns run as one inner loop.
class KernelRowWalk {
 public:
  int row = 0, first = 0, last = 0;

#ifdef NORIX_CUDA
  __device__ KernelRowWalk(const int n, const IntDivider& width)
      : width_(width), n_(n), index_(blockIdx.x * blockDim.x + threadIdx.x) {
    Place();
  }
  __device__ bool Valid() const {
    return index_ < n_;
  }
  __device__ void Next() {
    index_ = KernelLoopNext(index_, static_cast<long long>(blockDim.x) * gridDim.x, n_);
    Place();
  }

 private:
  __device__ void Place() {
    row = width_.Div(index_);
    first = index_ - row * width_.divisor();
    last = first + 1;
  }
  IntDivider width_;
  int n_;
  int index_;
#else
  KernelRowWalk(const int n, const IntDivider& width)
      : width_(width.divisor()), end_(emu::ChunkEnd(n)) {
    const int begin = emu::ChunkBegin();
    if (begin >= end_) {
      row = 0, first = 0, last = 0;
      valid_ = false;
      return;
    }
    row = width.Div(begin);
    first = begin - row * width_;
    Clip();
  }
  bool Valid() const {
    return valid_;
  }
  void Next() {
    const long long next = (static_cast<long long>(row) + 1) * width_;
    if (next >= end_) {
      valid_ = false;
      return;
    }
    ++row;
    first = 0;
    Clip();
  }

 private:
  // The span ends at the row's end or the chunk's, whichever comes first.
  void Clip() {
    const long long row_start = static_cast<long long>(row) * width_;
    last = end_ - row_start < width_ ? static_cast<int>(end_ - row_start) : width_;
  }
  int width_;
  int end_;
  bool valid_ = true;
#endif
};

#define NORIX_KERNEL_ROW_LOOP(span, n, width) \
  for (::norix::KernelRowWalk span((n), (width)); span.Valid(); span.Next())
#endif

// Marks a kernel's inner loop over a span's columns for vectorization on the emulated device, under
// the rules of NORIX_SIMD (norix/util/simd.hpp); nothing on a device, where a span is one element.
#ifdef NORIX_CUDA
#define NORIX_KERNEL_SIMD
#else
#define NORIX_KERNEL_SIMD NORIX_SIMD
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
