// Host path of the dropout layer, and its set-up. The mask is one draw from the context's stream,
// in element order; the copies and the products with the mask are spread over the host team in
// ranges of elements, each element's value the same whatever the number of threads.
#include <cstdint>
#include <cstring>
#include <vector>

#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"

namespace norix {

namespace {

// out = (mask converted to Dtype * in) * scale, element by element and multiplied in that order;
// out may be in.
template <typename Dtype>
void ApplyMask(const int count, const int* mask, const Dtype* in, const Dtype scale, Dtype* out) {
  // Each element: two reads (mask and value), one write.
  ParallelFor(count, 3, [&](const int64_t begin, const int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      out[i] = static_cast<Dtype>(mask[i]) * in[i] * scale;
    }
  });
}

}  // namespace

template <typename Dtype>
void DropoutLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  NeuronLayer<Dtype>::SetUp(bottom, top);
  // At 1 the scale is infinite and the threshold wraps to 0; outside [0, 1] the draw's
  // probability is not one. NaN fails the test too.
  const float ratio = this->layer_param_.dropout_ratio();
  CHECK(ratio >= 0.0f && ratio < 1.0f) << "Layer " << this->layer_param_.name()
                                       << ": dropout_ratio = " << ratio << " must lie in [0, 1).";
  // One word per element whatever Dtype is (count x 4 bytes).
  rand_vec_.reset(new SyncedMemory(static_cast<size_t>(bottom[0]->count()) * sizeof(uint32_t)));
  drop_ratio_ = ratio;
  // floor(ratio * 2^32): the product is exact in float (a power of two) and below 2^32.
  word_threshold_ = static_cast<uint32_t>(static_cast<int64_t>(drop_ratio_ * 4294967296.0f));
  keep_scale_ = static_cast<float>(1.0 / (1.0 - static_cast<double>(drop_ratio_)));
}

template <typename Dtype>
void DropoutLayer<Dtype>::CheckMaskFits(const int count) const {
  CHECK_EQ(rand_vec_->size(), static_cast<size_t>(count) * sizeof(uint32_t))
      << "Layer " << this->layer_param_.name() << ": bottom 0 holds " << count
      << " values, the mask made at set-up holds " << rand_vec_->size() / sizeof(uint32_t) << ".";
}

// bottom, top: the same shape; top may be bottom.
template <typename Dtype>
void DropoutLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const int count = bottom[0]->count();
  CheckMaskFits(count);
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  int* mask = static_cast<int*>(rand_vec_->mutable_cpu_data());
  if (Norix::phase() != Norix::TRAIN) {
    if (top_data != bottom_data) {
      // Each element: one read, one write.
      ParallelFor(count, 2, [&](const int64_t begin, const int64_t end) {
        std::memcpy(top_data + begin, bottom_data + begin, sizeof(Dtype) * (end - begin));
      });
    }
    return;
  }
  std::lock_guard<std::mutex> random(Norix::random_mutex());
  // Each word becomes 1 (keep) with probability 1 - ratio, else 0.
  VSL_CHECK(viRngBernoulli(VSL_RNG_METHOD_BERNOULLI_ICDF, Norix::vsl_stream(), count, mask,
                           1.0 - static_cast<double>(drop_ratio_)));
  ApplyMask(count, mask, bottom_data, static_cast<Dtype>(keep_scale_), top_data);
}

// A backward pass belongs to a train-phase forward pass: outside the train phase there is no
// mask to apply.
// top, bottom: the same shape; top may be bottom.
template <typename Dtype>
Dtype DropoutLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  LOG_IF(FATAL, Norix::phase() != Norix::TRAIN) << "Check failed: Norix::phase() == Norix::TRAIN ";
  const int count = (*bottom)[0]->count();
  CheckMaskFits(count);
  if (compute_bottom_diff && count > 0) {
    const Dtype* top_diff = top[0]->cpu_diff();
    Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
    const int* mask = static_cast<const int*>(rand_vec_->cpu_data());
    ApplyMask(count, mask, top_diff, static_cast<Dtype>(keep_scale_), bottom_diff);
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(DropoutLayer);

}  // namespace norix
