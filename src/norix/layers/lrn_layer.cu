// Device path of the LRN layer. A thread stands for one (item, row, column) position and walks its
// channels with the host pass's running sums, term for term, so both paths round alike.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/layers/lrn_math.hpp"
#include "norix/util/device.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// n = num * height * width positions; writes the scale of every channel at each.
template <typename Dtype>
__global__ void LRNFillScale(const int n, const Dtype* bottom_data, const int /*num*/,
                             const int channels, const int height, const int width, const int size,
                             const Dtype alpha_over_size, Dtype* scale_data) {
  NORIX_KERNEL_LOOP(index, n) {
    const int plane = height * width;
    const int position = index % plane;
    const long long item = static_cast<long long>(index / plane) * channels * plane;
    const Dtype* x = bottom_data + item + position;
    Dtype* scale = scale_data + item + position;
    const int pre_pad = (size - 1) / 2;
    Dtype accumulated = 1;
    const int first_last = size - 1 - pre_pad < channels - 1 ? size - 1 - pre_pad : channels - 1;
    for (int k = 0; k <= first_last; ++k) {
      const Dtype xk = x[static_cast<long long>(k) * plane];
      accumulated += alpha_over_size * (xk * xk);
    }
    scale[0] = accumulated;
    for (int c = 1; c < channels; ++c) {
      const int k_in = c + size - 1 - pre_pad;
      const int k_out = c - 1 - pre_pad;
      const bool has_in = k_in < channels;
      const bool has_out = k_out >= 0;
      const Dtype x_in = has_in ? x[static_cast<long long>(k_in) * plane] : Dtype(0);
      const Dtype x_out = has_out ? x[static_cast<long long>(k_out) * plane] : Dtype(0);
      if (has_in && has_out) {
        accumulated = lrn::ScaleStep(accumulated, x_in * x_in, x_out * x_out, alpha_over_size);
      } else if (has_in) {
        accumulated = accumulated + alpha_over_size * (x_in * x_in);
      } else if (has_out) {
        accumulated = accumulated + (-alpha_over_size) * (x_out * x_out);
      }
      scale[static_cast<long long>(c) * plane] = accumulated;
    }
  }
}

// n = count; top = x * scale ^ (-beta).
template <typename Dtype>
__global__ void LRNComputeOutput(const int n, const Dtype* bottom_data, const Dtype* scale_data,
                                 const Dtype negative_beta, Dtype* top_data) {
  NORIX_KERNEL_LOOP(index, n) {
    top_data[index] = lrn::Output(bottom_data[index], scale_data[index], negative_beta);
  }
}

// n = num * height * width positions; writes the bottom gradient of every channel at each.
template <typename Dtype>
__global__ void LRNComputeDiff(const int n, const Dtype* bottom_data, const Dtype* top_data,
                               const Dtype* scale_data, const Dtype* top_diff, const int /*num*/,
                               const int channels, const int height, const int width,
                               const int size, const Dtype negative_beta, const Dtype cache_ratio,
                               Dtype* bottom_diff) {
  NORIX_KERNEL_LOOP(index, n) {
    const int plane = height * width;
    const int position = index % plane;
    const long long offset = static_cast<long long>(index / plane) * channels * plane + position;
    const Dtype* x = bottom_data + offset;
    const Dtype* y = top_data + offset;
    const Dtype* scale = scale_data + offset;
    const Dtype* dy = top_diff + offset;
    Dtype* dx = bottom_diff + offset;
    const int inverse_pre_pad = size - (size + 1) / 2;
    Dtype ratio_sum = 0;
    const int first_last =
        size - 2 - inverse_pre_pad < channels - 1 ? size - 2 - inverse_pre_pad : channels - 1;
    for (int k = 0; k <= first_last; ++k) {
      const long long at = static_cast<long long>(k) * plane;
      ratio_sum += lrn::Ratio(dy[at], y[at], scale[at]);
    }
    for (int c = 0; c < channels; ++c) {
      const int k_in = c + size - 1 - inverse_pre_pad;
      if (k_in < channels) {
        const long long at = static_cast<long long>(k_in) * plane;
        ratio_sum += lrn::Ratio(dy[at], y[at], scale[at]);
      }
      const long long at = static_cast<long long>(c) * plane;
      dx[at] = lrn::BottomDiff(dy[at], scale[at], negative_beta, x[at], ratio_sum, cache_ratio);
      const int k_out = c - inverse_pre_pad;
      if (k_out >= 0) {
        const long long out_at = static_cast<long long>(k_out) * plane;
        ratio_sum -= lrn::Ratio(dy[out_at], y[out_at], scale[out_at]);
      }
    }
  }
}

// bottom: (num, channels, height, width); top: the same shape.
template <typename Dtype>
void LRNLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                  std::vector<Blob<Dtype>*>* top) {
  const int count = bottom[0]->count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* scale_data = scale_.mutable_gpu_data();
  const Dtype alpha_over_size = alpha_ / static_cast<Dtype>(size_);
  const int positions = num_ * height_ * width_;
  LaunchKernel(LRNFillScale<Dtype>, positions, positions, bottom_data, num_, channels_, height_,
               width_, size_, alpha_over_size, scale_data);
  LaunchKernel(LRNComputeOutput<Dtype>, count, count, bottom_data,
               static_cast<const Dtype*>(scale_data), -beta_, (*top)[0]->mutable_gpu_data());
}

// top: (num, channels, height, width); bottom: the same shape. The bottom's gradient is written
// whatever compute_bottom_diff says.
template <typename Dtype>
Dtype LRNLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                    const bool /*compute_bottom_diff*/,
                                    std::vector<Blob<Dtype>*>* bottom) {
  if ((*bottom)[0]->count() == 0) {
    return Dtype(0);
  }
  const Dtype cache_ratio =
      static_cast<Dtype>(2.0 * static_cast<double>(alpha_) * static_cast<double>(beta_) / size_);
  const int positions = num_ * height_ * width_;
  LaunchKernel(LRNComputeDiff<Dtype>, positions, positions, (*bottom)[0]->gpu_data(),
               top[0]->gpu_data(), scale_.gpu_data(), top[0]->gpu_diff(), num_, channels_, height_,
               width_, size_, -beta_, cache_ratio, (*bottom)[0]->mutable_gpu_diff());
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(LRNLayer);

}  // namespace norix
