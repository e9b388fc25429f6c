// Unrolls the square patches of one channels x height x width image into the columns of a
// (channels * ksize * ksize) x (height_col * width_col) matrix, and the accumulating inverse.
// height_col = (height + 2 * pad - ksize) / stride + 1, likewise width_col.
#pragma once

#include "norix/common.hpp"
#include "norix/util/int_divider.hpp"

namespace norix {

// Output size of one spatial dimension.
__host__ __device__ inline int Im2colOutputSize(const int size, const int ksize, const int pad,
                                                const int stride) {
  return (size + 2 * pad - ksize) / stride + 1;
}

// The output positions [*begin, *end) whose input index position * stride - pad + offset lies in
// [0, size); the positions before begin and from end on read the padding. Shared by the host
// loops and the device kernels (the stride as an IntDivider: no hardware divide).
__host__ __device__ inline void Im2colInsideRange(const int size, const int size_out,
                                                  const int offset, const int pad,
                                                  const IntDivider& stride, int* begin, int* end) {
  const int step = stride.divisor();
  const int first = pad - offset;  // the first in-image position satisfies pos * stride >= first
  const int last = size - 1 + pad - offset;  // ... and pos * stride <= last
  int b = first <= 0 ? 0 : stride.Div(first + step - 1);
  int e = last < 0 ? 0 : stride.Div(last) + 1;
  b = b < size_out ? b : size_out;
  e = e < size_out ? e : size_out;
  *begin = b;
  *end = e > b ? e : b;
}

// The host functions spread over the library's thread team (norix/util/parallel.hpp) when the
// matrix is large enough, and run on the calling thread inside a team loop. The results are the
// same for every number of threads.
template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col);
// The columns of output rows [row_begin, row_end) alone (0 <= row_begin < row_end <= height_col):
// data_col is (channels * ksize * ksize) x ((row_end - row_begin) * width_col), each row holding
// the entries that row of im2col_cpu's matrix has for those output rows.
template <typename Dtype>
void im2col_rows_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                     const int ksize, const int pad, const int stride, const int row_begin,
                     const int row_end, Dtype* data_col);
// Overwrites data_im with the sum of every column entry that came from each image value.
template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im);
template <typename Dtype>
void im2col_gpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col);
template <typename Dtype>
void col2im_gpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im);

}  // namespace norix
