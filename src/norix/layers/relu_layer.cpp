// Host path of the ReLU layer.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/neuron_ops.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void ReLULayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  neuron::ApplyForward(*bottom[0], (*top)[0], neuron::ReLUHostOp<Dtype>());
}

// In place the bottom holds the output, which is positive exactly where the input is, so the
// mask and with it the gradient are the same as with a separate top.
template <typename Dtype>
Dtype ReLULayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  if (compute_bottom_diff) {
    neuron::ApplyBackward(*top[0], *(*bottom)[0], (*bottom)[0], neuron::ReLUHostOp<Dtype>());
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(ReLULayer);

}  // namespace norix
