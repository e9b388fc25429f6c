// Device im2col and col2im. col2im gathers per image value instead of scattering per column
// entry, so no two threads write one value and no atomics are needed.
#include "norix/util/device.hpp"
#include "norix/util/im2col.hpp"

namespace norix {

// One thread per (image channel, output row, output column): writes that position's
// ksize * ksize column entries.
template <typename Dtype>
__global__ void im2col_gpu_kernel(const int n, const Dtype* data_im, const int height,
                                  const int width, const int ksize, const int pad, const int stride,
                                  const int height_col, const int width_col, Dtype* data_col) {
  NORIX_KERNEL_LOOP(index, n) {
    const int w_col = index % width_col;
    const int h_col = (index / width_col) % height_col;
    const int c_im = index / width_col / height_col;
    const int plane = height_col * width_col;
    Dtype* col = data_col + (c_im * ksize * ksize * height_col + h_col) * width_col + w_col;
    for (int i = 0; i < ksize; ++i) {
      for (int j = 0; j < ksize; ++j) {
        const int src = Im2colSourceIndex(c_im, i, j, h_col, w_col, height, width, pad, stride);
        *col = src < 0 ? Dtype(0) : data_im[src];
        col += plane;
      }
    }
  }
}

// One thread per image value: sums every column entry that im2col took from it.
template <typename Dtype>
__global__ void col2im_gpu_kernel(const int n, const Dtype* data_col, const int height,
                                  const int width, const int /*channels*/, const int ksize,
                                  const int pad, const int stride, const int height_col,
                                  const int width_col, Dtype* data_im) {
  NORIX_KERNEL_LOOP(index, n) {
    const int w = index % width + pad;
    const int h = (index / width) % height + pad;
    const int c = index / (width * height);
    // Output positions whose patch covers padded position (h, w).
    const int h_col_start = (h < ksize) ? 0 : (h - ksize) / stride + 1;
    const int h_col_end = h / stride + 1 < height_col ? h / stride + 1 : height_col;
    const int w_col_start = (w < ksize) ? 0 : (w - ksize) / stride + 1;
    const int w_col_end = w / stride + 1 < width_col ? w / stride + 1 : width_col;
    Dtype val = 0;
    for (int h_col = h_col_start; h_col < h_col_end; ++h_col) {
      for (int w_col = w_col_start; w_col < w_col_end; ++w_col) {
        const int c_col = (c * ksize + (h - h_col * stride)) * ksize + (w - w_col * stride);
        val += data_col[(c_col * height_col + h_col) * width_col + w_col];
      }
    }
    data_im[index] = val;
  }
}

template <typename Dtype>
void im2col_gpu(const Dtype* data_im, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_col) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int num_kernels = channels * height_col * width_col;
  LaunchKernel(im2col_gpu_kernel<Dtype>, num_kernels, num_kernels, data_im, height, width, ksize,
               pad, stride, height_col, width_col, data_col);
}

template <typename Dtype>
void col2im_gpu(const Dtype* data_col, const int channels, const int height, const int width,
                const int ksize, const int pad, const int stride, Dtype* data_im) {
  const int height_col = Im2colOutputSize(height, ksize, pad, stride);
  const int width_col = Im2colOutputSize(width, ksize, pad, stride);
  const int num_kernels = channels * height * width;
  LaunchKernel(col2im_gpu_kernel<Dtype>, num_kernels, num_kernels, data_col, height, width,
               channels, ksize, pad, stride, height_col, width_col, data_im);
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
