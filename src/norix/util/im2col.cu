// Device im2col and col2im. col2im gathers per image value instead of scattering per column
// entry, so no two threads write one value and no atomics are needed.
#include "norix/util/device.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/int_divider.hpp"

namespace norix {

// One thread per (image channel, output row, output column): writes that position's
// ksize * ksize column entries, the image values at rows h_col * stride - pad + i and columns
// w_col * stride - pad + j, or 0 in the padding. The positions of one output row are walked as a
// span (norix/util/device.hpp), one kernel offset (i, j) after another: for each, the columns that
// fall in the padding on the left and right are found once and the ones between are copied.
template <typename Dtype>
__global__ void im2col_gpu_kernel(const int n, const Dtype* data_im, const int height,
                                  const int width, const int ksize, const int pad,
                                  const IntDivider stride, const IntDivider height_col,
                                  const IntDivider width_col, Dtype* data_col) {
  const int step = stride.divisor();
  const long long plane = static_cast<long long>(height_col.divisor()) * width_col.divisor();
  NORIX_KERNEL_ROW_LOOP(span, n, width_col) {
    const int c_im = height_col.Div(span.row);
    const int h_col = span.row - c_im * height_col.divisor();
    Dtype* col =
        data_col + (static_cast<long long>(c_im) * ksize * ksize * height_col.divisor() + h_col) *
                       width_col.divisor();
    for (int i = 0; i < ksize; ++i) {
      const int h = h_col * step - pad + i;
      const bool row_inside = h >= 0 && h < height;
      const Dtype* im_row =
          row_inside ? data_im + (static_cast<long long>(c_im) * height + h) * width : nullptr;
      for (int j = 0; j < ksize; ++j, col += plane) {
        // [inside, outside): the span's columns that read the image.
        int inside = span.first, outside = span.first;
        if (row_inside) {
          int low, high;  // the output row's columns that read the image
          Im2colInsideRange(width, width_col.divisor(), j, pad, stride, &low, &high);
          inside = low > span.first ? (low < span.last ? low : span.last) : span.first;
          outside = high < span.last ? (high > inside ? high : inside) : span.last;
          // Output column w_col reads image column w_col * step + offset.
          const int offset = j - pad;
          if (step == 1) {
            NORIX_KERNEL_SIMD
            for (int w_col = inside; w_col < outside; ++w_col) col[w_col] = im_row[w_col + offset];
          } else {
            NORIX_KERNEL_SIMD
            for (int w_col = inside; w_col < outside; ++w_col) {
              col[w_col] = im_row[w_col * step + offset];
            }
          }
        }
        for (int w_col = span.first; w_col < inside; ++w_col) col[w_col] = Dtype(0);
        for (int w_col = outside; w_col < span.last; ++w_col) col[w_col] = Dtype(0);
      }
    }
  }
}

// One thread per image value: sums every column entry that im2col took from it. The values of
// one image row are walked as a span, with the row's covering output rows found once.
template <typename Dtype>
__global__ void col2im_gpu_kernel(const int n, const Dtype* data_col, const IntDivider height,
                                  const IntDivider width, const int ksize, const int pad,
                                  const IntDivider stride, const int height_col,
                                  const int width_col, Dtype* data_im) {
  const int step = stride.divisor();
  NORIX_KERNEL_ROW_LOOP(span, n, width) {
    const int c = height.Div(span.row);
    const int h = span.row - c * height.divisor() + pad;
    // Output rows whose patch covers padded row h.
    const int h_col_start = (h < ksize) ? 0 : stride.Div(h - ksize) + 1;
    const int h_col_end = stride.Div(h) + 1 < height_col ? stride.Div(h) + 1 : height_col;
    Dtype* im = data_im + static_cast<long long>(span.row) * width.divisor();
    for (int x = span.first; x < span.last; ++x) {
      const int w = x + pad;
      const int w_col_start = (w < ksize) ? 0 : stride.Div(w - ksize) + 1;
      const int w_col_end = stride.Div(w) + 1 < width_col ? stride.Div(w) + 1 : width_col;
      Dtype val = 0;
      for (int h_col = h_col_start; h_col < h_col_end; ++h_col) {
        for (int w_col = w_col_start; w_col < w_col_end; ++w_col) {
          const int c_col = (c * ksize + (h - h_col * step)) * ksize + (w - w_col * step);
          val += data_col[(c_col * height_col + h_col) * width_col + w_col];
        }
      }
      im[x] = val;
    }
  }
}

template <typename Dtype>
void im2col_gpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int num_kernels = channels * height_col * width_col;
  LaunchKernel(im2col_gpu_kernel<Dtype>, num_kernels, num_kernels, data_im, height, width, ksize,
               pad, IntDivider(stride), IntDivider(height_col), IntDivider(width_col), data_col);
}

template <typename Dtype>
void col2im_gpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int num_kernels = channels * height * width;
  LaunchKernel(col2im_gpu_kernel<Dtype>, num_kernels, num_kernels, data_col, IntDivider(height),
               IntDivider(width), ksize, pad, IntDivider(stride), height_col, width_col, data_im);
}

template void im2col_gpu<float>(const float* data_im, const int channels, const int height,
                                const int width, const int ksize, const int pad, const int stride,
                                float* data_col);
template void im2col_gpu<double>(const double* data_im, const int channels, const int height,
                                 const int width, const int ksize, const int pad, const int stride,
                                 double* data_col);
template void col2im_gpu<float>(const float* data_col, const int channels, const int height,
                                const int width, const int ksize, const int pad, const int stride,
                                float* data_im);
template void col2im_gpu<double>(const double* data_col, const int channels, const int height,
                                 const int width, const int ksize, const int pad, const int stride,
                                 double* data_im);

}  // namespace norix
