// Window geometry and per-window arithmetic of the pooling layer, shared by its host loops and its
// device kernels so that the two paths select the same elements in the same order.
//
// The window of output row ph covers the input rows [ph * stride, min(ph * stride + ksize,
// height)); columns likewise. SetUp guarantees that every window holds at least one row and one
// column, and that ph * stride stays below height (so nothing here can overflow an int).
#pragma once

#include <cfloat>

#include "norix/common.hpp"
#include "norix/util/int_divider.hpp"

namespace norix {
namespace pooling {

// The end (exclusive) of a window starting at start, clipped at size; start < size.
__host__ __device__ inline int WindowEnd(const int start, const int ksize, const int size) {
  return ksize < size - start ? start + ksize : size;
}

// The window of top element `index` of a (planes, pooled_height, pooled_width) top: its input
// plane and its clipped rows [hstart, hend) and columns [wstart, wend).
struct Window {
  int plane;
  int hstart, hend, wstart, wend;
};
__host__ __device__ inline Window WindowOf(const int index, const int height, const int width,
                                           const IntDivider& pooled_height,
                                           const IntDivider& pooled_width, const int ksize,
                                           const int stride) {
  const int row = pooled_width.Div(index);
  Window window;
  window.plane = pooled_height.Div(row);
  window.hstart = (row - window.plane * pooled_height.divisor()) * stride;
  window.hend = WindowEnd(window.hstart, ksize, height);
  window.wstart = (index - row * pooled_width.divisor()) * stride;
  window.wend = WindowEnd(window.wstart, ksize, width);
  return window;
}

// The output positions [*first, *last) whose windows contain input position i.
__host__ __device__ inline void CoveringWindows(const int i, const int ksize,
                                                const IntDivider& stride, const int pooled,
                                                int* first, int* last) {
  *first = i < ksize ? 0 : stride.Div(i - ksize) + 1;
  const int end = stride.Div(i) + 1;
  *last = end < pooled ? end : pooled;
}

// The input row (plane, h) that a backward kernel's span walks (row = plane * height + h): the
// offset of its plane's outputs, and the output rows [phstart, phend) whose windows contain it.
struct InputRow {
  int plane, h;
  long long pooled_offset;
  int phstart, phend;
};
__host__ __device__ inline InputRow InputRowOf(const int row, const IntDivider& height,
                                               const int ksize, const IntDivider& stride,
                                               const int pooled_height, const int pooled_width) {
  InputRow r;
  r.plane = height.Div(row);
  r.h = row - r.plane * height.divisor();
  r.pooled_offset = static_cast<long long>(r.plane) * pooled_height * pooled_width;
  CoveringWindows(r.h, ksize, stride, pooled_height, &r.phstart, &r.phend);
  return r;
}

// The element type's lowest finite value: the start of a running maximum, below every finite
// value of the type (the double layer also pools values below -FLT_MAX).
template <typename Dtype>
__host__ __device__ inline Dtype LowestValue();
template <>
__host__ __device__ inline float LowestValue<float>() {
  return -FLT_MAX;
}
template <>
__host__ __device__ inline double LowestValue<double>() {
  return -DBL_MAX;
}

// The maximum of the window over one channel's plane, in row order; the running value changes
// only on a strictly greater value, so a NaN never replaces it.
template <typename Dtype>
__host__ __device__ inline Dtype WindowMax(const Dtype* plane, const int width, const int hstart,
                                           const int hend, const int wstart, const int wend) {
  Dtype maximum = LowestValue<Dtype>();
  for (int h = hstart; h < hend; ++h) {
    for (int w = wstart; w < wend; ++w) {
      const Dtype value = plane[h * width + w];
      if (value > maximum) maximum = value;
    }
  }
  return maximum;
}

// The plane offset (h * width + w) of the window's first element in row order that equals value,
// or -1 when none does. The MAX gradient of a window goes to this one element: every element of a
// window of ties would otherwise receive the whole gradient.
template <typename Dtype>
__host__ __device__ inline int FirstMatch(const Dtype* plane, const int width, const int hstart,
                                          const int hend, const int wstart, const int wend,
                                          const Dtype value) {
  // Walked backwards without an early exit, keeping the latest match: the result is the first
  // match in row order, found without a data-dependent branch.
  int match = -1;
  for (int h = hend - 1; h >= hstart; --h) {
    const int row = h * width;
    for (int w = wend - 1; w >= wstart; --w) {
      match = plane[row + w] == value ? row + w : match;
    }
  }
  return match;
}

// Whether the element at (h, w), which equals value, is the window's first element in row order
// that equals value (the one FirstMatch names). Only the elements before it are read, and the walk
// stops at the first earlier match: on a window of ties (a plane of zeros after a ReLU) that is
// one comparison, where FirstMatch reads the whole window.
template <typename Dtype>
__host__ __device__ inline bool IsFirstMatch(const Dtype* plane, const int width, const int hstart,
                                             const int wstart, const int wend, const int h,
                                             const int w, const Dtype value) {
  for (int row = hstart; row <= h; ++row) {
    const Dtype* values = plane + row * width;
    const int end = row < h ? wend : w;
    for (int col = wstart; col < end; ++col) {
      if (values[col] == value) return false;
    }
  }
  return true;
}

// The sum of the window's values in row order, from 0.
template <typename Dtype>
__host__ __device__ inline Dtype WindowSum(const Dtype* plane, const int width, const int hstart,
                                           const int hend, const int wstart, const int wend) {
  Dtype sum = 0;
  for (int h = hstart; h < hend; ++h) {
    for (int w = wstart; w < wend; ++w) {
      sum += plane[h * width + w];
    }
  }
  return sum;
}

}  // namespace pooling
}  // namespace norix
