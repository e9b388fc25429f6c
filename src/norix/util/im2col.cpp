#include "norix/util/im2col.hpp"

#include <cstring>

namespace norix {

// data_im: (channels, height, width); data_col: (channels * ksize * ksize, height_col, width_col)
template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int channels_col = channels * ksize * ksize;
  for (int c = 0; c < channels_col; ++c) {
    const int w_offset = c % ksize;
    const int h_offset = (c / ksize) % ksize;
    const int c_im = c / ksize / ksize;
    for (int h = 0; h < height_col; ++h) {
      for (int w = 0; w < width_col; ++w) {
        const int src =
            Im2colSourceIndex(c_im, h_offset, w_offset, h, w, height, width, pad, stride);
        data_col[(c * height_col + h) * width_col + w] = src < 0 ? Dtype(0) : data_im[src];
      }
    }
  }
}

// The adjoint of im2col_cpu; additions into one image value happen in loop order.
template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im) {
  std::memset(data_im, 0, sizeof(Dtype) * height * width * channels);
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int channels_col = channels * ksize * ksize;
  for (int c = 0; c < channels_col; ++c) {
    const int w_offset = c % ksize;
    const int h_offset = (c / ksize) % ksize;
    const int c_im = c / ksize / ksize;
    for (int h = 0; h < height_col; ++h) {
      for (int w = 0; w < width_col; ++w) {
        const int dst =
            Im2colSourceIndex(c_im, h_offset, w_offset, h, w, height, width, pad, stride);
        if (dst >= 0) data_im[dst] += data_col[(c * height_col + h) * width_col + w];
      }
    }
  }
}

template void im2col_cpu<float>(const float* data_im, const int channels, const int height,
                                const int width, const int ksize, const int pad, const int stride,
                                float* data_col);
template void im2col_cpu<double>(const double* data_im, const int channels, const int height,
                                 const int width, const int ksize, const int pad, const int stride,
                                 double* data_col);
template void col2im_cpu<float>(const float* data_col, const int channels, const int height,
                                const int width, const int ksize, const int pad, const int stride,
                                float* data_im);
template void col2im_cpu<double>(const double* data_col, const int channels, const int height,
                                 const int width, const int ksize, const int pad, const int stride,
                                 double* data_im);

}  // namespace norix
