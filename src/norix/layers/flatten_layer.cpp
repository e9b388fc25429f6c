// The flatten layer: each item's values as one vector, copied in order both ways.
#include <cstdint>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// bottom: (num, channels, height, width); top: (num, channels * height * width, 1, 1)
template <typename Dtype>
void FlattenLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Flatten Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Flatten Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // Formed in 64 bits: with num 0 the bottom's count does not bound channels x height x width.
  const int channels_out = SizeAsInt(
      static_cast<int64_t>(bottom[0]->channels()) * bottom[0]->height() * bottom[0]->width(),
      "top channels", this->layer_param_.name(), 0);
  (*top)[0]->Reshape(bottom[0]->num(), channels_out, 1, 1);
  count_ = bottom[0]->num() * channels_out;
  CHECK_EQ(count_, bottom[0]->count());
  CHECK_EQ(count_, (*top)[0]->count());
}

template <typename Dtype>
void FlattenLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  if (count_ == 0) return;  // an empty blob has no buffers to copy
  norix_copy(count_, bottom[0]->cpu_data(), (*top)[0]->mutable_cpu_data());
}

// Writes the bottom diff whatever compute_bottom_diff says.
template <typename Dtype>
Dtype FlattenLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  if (count_ == 0) return Dtype(0);
  norix_copy(count_, top[0]->cpu_diff(), (*bottom)[0]->mutable_cpu_diff());
  return Dtype(0);
}

INSTANTIATE_CLASS(FlattenLayer);

}  // namespace norix
