// Host path of the ReLU layer.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/neuron_math.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void ReLULayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  const int count = bottom[0]->count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  for (int i = 0; i < count; ++i) {
    top_data[i] = neuron::ReLUHostForward(bottom_data[i]);
  }
}

// In place the bottom holds the output, which is positive exactly where the input is, so the
// mask and with it the gradient are the same as with a separate top.
template <typename Dtype>
Dtype ReLULayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  const int count = (*bottom)[0]->count();
  if (!compute_bottom_diff || count == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->cpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  for (int i = 0; i < count; ++i) {
    bottom_diff[i] = neuron::ReLUHostBackward(top_diff[i], bottom_data[i]);
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(ReLULayer);

}  // namespace norix
