// Unrolls the square patches of one channels x height x width image into the columns of a
// (channels * ksize * ksize) x (height_col * width_col) matrix, and the accumulating inverse.
// height_col = (height + 2 * pad - ksize) / stride + 1, likewise width_col.
#pragma once

#include "norix/common.hpp"

namespace norix {

// Output size of one spatial dimension.
__host__ __device__ inline int Im2colOutputSize(const int size, const int ksize, const int pad,
                                                const int stride) {
  return (size + 2 * pad - ksize) / stride + 1;
}

// The image index that column entry (c_im, h_offset, w_offset; h_col, w_col) reads, or -1 where
// the patch lies in the zero padding. Shared by the host loops and the device kernels.
__host__ __device__ inline int Im2colSourceIndex(const int c_im, const int h_offset,
                                                 const int w_offset, const int h_col,
                                                 const int w_col, const int height, const int width,
                                                 const int pad, const int stride) {
  const int h_pad = h_col * stride - pad + h_offset;
  const int w_pad = w_col * stride - pad + w_offset;
  if (h_pad < 0 || h_pad >= height || w_pad < 0 || w_pad >= width) return -1;
  return (c_im * height + h_pad) * width + w_pad;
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
