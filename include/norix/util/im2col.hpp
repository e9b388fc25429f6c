// Unrolls the square patches of one channels x height x width image into the columns of a
// (channels * ksize * ksize) x (height_col * width_col) matrix, and the accumulating inverse.
// height_col = (height + 2 * pad - ksize) / stride + 1, likewise width_col.
#pragma once

namespace norix {

template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col);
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
