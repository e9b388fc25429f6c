#include "norix/util/im2col.hpp"

#include <cstring>

namespace norix {

namespace {

// Walks every column entry in row order (column row c, then output row h, then output column w)
// and calls visit(column index, image index), the image index being -1 in the padding.
template <typename Visit>
void ForEachColumnEntry(const int channels, const int height, const int width, const int ksize,
                        const int pad, const int stride, Visit visit) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int channels_col = channels * ksize * ksize;
  for (int c = 0; c < channels_col; ++c) {
    const int w_offset = c % ksize;
    const int h_offset = (c / ksize) % ksize;
    const int c_im = c / ksize / ksize;
    for (int h = 0; h < height_col; ++h) {
      for (int w = 0; w < width_col; ++w) {
        visit((c * height_col + h) * width_col + w,
              Im2colSourceIndex(c_im, h_offset, w_offset, h, w, height, width, pad, stride));
      }
    }
  }
}

}  // namespace

// data_im: (channels, height, width); data_col: (channels * ksize * ksize, height_col, width_col)
template <typename Dtype>
void im2col_cpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col) {
  ForEachColumnEntry(channels, height, width, ksize, pad, stride,
                     [&](int col, int im) { data_col[col] = im < 0 ? Dtype(0) : data_im[im]; });
}

// The adjoint of im2col_cpu; additions into one image value happen in walk order.
template <typename Dtype>
void col2im_cpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im) {
  std::memset(data_im, 0, sizeof(Dtype) * height * width * channels);
  ForEachColumnEntry(channels, height, width, ksize, pad, stride, [&](int col, int im) {
    if (im >= 0) data_im[im] += data_col[col];
  });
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
