// Host path of the BNLL layer.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/neuron_math.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// Applies neuron::BNLL to each element in the forward pass and turns the top's diff into the
// bottom's in the backward pass. KeepInput and ForwardInput tie the two together, since the
// gradient needs the input values even where the top has overwritten them.
template <typename Dtype>
void BNLLLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  const int count = bottom[0]->count();
  if (count == 0) {
    return;
  }
  // Must come before the loop: run in place, the loop's writes destroy the input.
  this->KeepInput(*bottom[0], *(*top)[0]);
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  for (int i = 0; i < count; ++i) {
    top_data[i] = neuron::BNLL(bottom_data[i]);
  }
}

// The gradient is recomputed from the input: the bottom itself, or in place the kept copy.
template <typename Dtype>
Dtype BNLLLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  const int count = (*bottom)[0]->count();
  if (!compute_bottom_diff || count == 0) {
    return Dtype(0);
  }
  const Dtype* bottom_data = this->ForwardInput(*(*bottom)[0], *top[0]).cpu_data();
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  // Each top_diff[i] is read before bottom_diff[i] is written, so one shared array would do for
  // both.
  for (int i = 0; i < count; ++i) {
    bottom_diff[i] = neuron::BNLLBackward(top_diff[i], bottom_data[i]);
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(BNLLLayer);

}  // namespace norix
