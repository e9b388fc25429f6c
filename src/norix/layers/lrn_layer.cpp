// Host path of the LRN layer, and its set-up. Each item is walked channel by channel over whole
// planes: the scale of channel c is the scale of c - 1 with one plane of squares entering the
// window and one leaving it, so a pass costs the same whatever local_size is, and reads and writes
// each blob once. Channels outside the blob are zero terms, which the passes simply skip. The
// items are independent, so the host team takes them one at a time: each item is computed by the
// same operations in the same order whatever the number of threads.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/lrn_math.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// bottom: (num, channels, height, width); top and scale_: the same shape.
template <typename Dtype>
void LRNLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                            std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Local Response Normalization Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Local Response Normalization Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // The forward pass writes the top before it has read the whole bottom.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const std::string& name = this->layer_param_.name();
  num_ = bottom[0]->num();
  channels_ = bottom[0]->channels();
  height_ = bottom[0]->height();
  width_ = bottom[0]->width();
  size_ = SettingAsInt(this->layer_param_.local_size(), "local_size", name);
  CHECK_GE(size_, 1) << "Layer " << name << ": local_size = " << size_ << " must be at least 1.";
  // The channels of the zero-padded window range.
  SizeAsInt(static_cast<int64_t>(channels_) + size_ - 1, "channels + local_size - 1", name);
  pre_pad_ = (size_ - 1) / 2;
  alpha_ = FiniteSetting(this->layer_param_.alpha(), "alpha", name);
  beta_ = FiniteSetting(this->layer_param_.beta(), "beta", name);
  (*top)[0]->Reshape(num_, channels_, height_, width_);
  scale_.Reshape(num_, channels_, height_, width_);
}

// bottom: (num, channels, height, width); top: the same shape.
template <typename Dtype>
void LRNLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                  std::vector<Blob<Dtype>*>* top) {
  if (bottom[0]->count() == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  Dtype* scale_data = scale_.mutable_cpu_data();
  const Dtype alpha_over_size = alpha_ / static_cast<Dtype>(size_);
  const Dtype negative_beta = -beta_;
  const int plane = height_ * width_;
  const int64_t item_size = static_cast<int64_t>(channels_) * plane;
  // Reads the bottom, writes the scale and the top.
  ParallelChunks(num_, 3 * item_size, [&](const int64_t n, int) {
    const Dtype* x = bottom_data + n * item_size;
    Dtype* scale = scale_data + n * item_size;
    Dtype* out = top_data + n * item_size;
    // Channel 0: 1 plus the first window, input channels -pre_pad ... size - 1 - pre_pad, added
    // in order (those below 0 or past the last channel are zero terms).
    for (int i = 0; i < plane; ++i) scale[i] = Dtype(1);
    const int first_last = std::min(size_ - 1 - pre_pad_, channels_ - 1);
    for (int k = 0; k <= first_last; ++k) {
      const Dtype* xk = x + static_cast<int64_t>(k) * plane;
      for (int i = 0; i < plane; ++i) scale[i] += alpha_over_size * (xk[i] * xk[i]);
    }
    for (int c = 0; c < channels_; ++c) {
      Dtype* scale_c = scale + static_cast<int64_t>(c) * plane;
      if (c > 0) {
        const Dtype* scale_prev = scale_c - plane;
        const int k_in = c + size_ - 1 - pre_pad_;
        const int k_out = c - 1 - pre_pad_;
        const bool has_in = k_in < channels_;
        const bool has_out = k_out >= 0;
        const Dtype* x_in = x + static_cast<int64_t>(has_in ? k_in : 0) * plane;
        const Dtype* x_out = x + static_cast<int64_t>(has_out ? k_out : 0) * plane;
        if (has_in && has_out) {
          for (int i = 0; i < plane; ++i) {
            scale_c[i] = lrn::ScaleStep(scale_prev[i], x_in[i] * x_in[i], x_out[i] * x_out[i],
                                        alpha_over_size);
          }
        } else if (has_in) {
          for (int i = 0; i < plane; ++i) {
            scale_c[i] = scale_prev[i] + alpha_over_size * (x_in[i] * x_in[i]);
          }
        } else if (has_out) {
          for (int i = 0; i < plane; ++i) {
            scale_c[i] = scale_prev[i] + (-alpha_over_size) * (x_out[i] * x_out[i]);
          }
        } else {
          for (int i = 0; i < plane; ++i) scale_c[i] = scale_prev[i];
        }
      }
      const Dtype* x_c = x + static_cast<int64_t>(c) * plane;
      Dtype* out_c = out + static_cast<int64_t>(c) * plane;
      for (int i = 0; i < plane; ++i) out_c[i] = lrn::Output(x_c[i], scale_c[i], negative_beta);
    }
  });
}

// top: (num, channels, height, width); bottom: the same shape. The bottom's gradient is written
// whatever compute_bottom_diff says.
template <typename Dtype>
Dtype LRNLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                    const bool /*compute_bottom_diff*/,
                                    std::vector<Blob<Dtype>*>* bottom) {
  if ((*bottom)[0]->count() == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* top_data = top[0]->cpu_data();
  const Dtype* bottom_data = (*bottom)[0]->cpu_data();
  const Dtype* scale_data = scale_.cpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  const Dtype cache_ratio =
      static_cast<Dtype>(2.0 * static_cast<double>(alpha_) * static_cast<double>(beta_) / size_);
  const Dtype negative_beta = -beta_;
  // Channels k of the window of channel c in the backward direction: those whose forward windows
  // contain c, c - inverse_pre_pad ... c - inverse_pre_pad + size - 1.
  const int inverse_pre_pad = size_ - (size_ + 1) / 2;
  const int plane = height_ * width_;
  const int64_t item_size = static_cast<int64_t>(channels_) * plane;
  // Reads the top's values and diff, the scale and the bottom, writes the bottom's diff.
  const int64_t item_work = 5 * item_size;
  // Per thread, the running sum of top diff * top / scale over the window: one plane.
  const int threads = TeamSize(num_, item_work);
  std::vector<Dtype> ratio_sums(static_cast<size_t>(threads) * plane);
  ParallelChunks(
      num_, item_work,
      [&](const int64_t n, const int slot) {
        Dtype* ratio_sum = ratio_sums.data() + static_cast<int64_t>(slot) * plane;
        const Dtype* dy = top_diff + n * item_size;
        const Dtype* y = top_data + n * item_size;
        const Dtype* x = bottom_data + n * item_size;
        const Dtype* scale = scale_data + n * item_size;
        Dtype* dx = bottom_diff + n * item_size;
        // Adds sign * ratio of channel k to the running sum (nothing for a padding channel).
        auto add_channel = [&](const int k, const bool subtract) {
          if (k < 0 || k >= channels_) return;
          const int64_t offset = static_cast<int64_t>(k) * plane;
          const Dtype* dyk = dy + offset;
          const Dtype* yk = y + offset;
          const Dtype* sk = scale + offset;
          if (subtract) {
            for (int i = 0; i < plane; ++i) ratio_sum[i] -= lrn::Ratio(dyk[i], yk[i], sk[i]);
          } else {
            for (int i = 0; i < plane; ++i) ratio_sum[i] += lrn::Ratio(dyk[i], yk[i], sk[i]);
          }
        };
        for (int i = 0; i < plane; ++i) ratio_sum[i] = Dtype(0);
        const int first_last = std::min(size_ - 2 - inverse_pre_pad, channels_ - 1);
        for (int k = 0; k <= first_last; ++k) add_channel(k, false);
        for (int c = 0; c < channels_; ++c) {
          add_channel(c + size_ - 1 - inverse_pre_pad, false);
          const int64_t offset = static_cast<int64_t>(c) * plane;
          for (int i = 0; i < plane; ++i) {
            dx[offset + i] = lrn::BottomDiff(dy[offset + i], scale[offset + i], negative_beta,
                                             x[offset + i], ratio_sum[i], cache_ratio);
          }
          add_channel(c - inverse_pre_pad, true);
        }
      },
      threads);
  return Dtype(0);
}

INSTANTIATE_CLASS(LRNLayer);

}  // namespace norix
