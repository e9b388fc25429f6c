// Device path of the ReLU layer: one thread per element.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/layers/neuron_launch.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
__global__ void ReLUForward(const int n, const Dtype* in, Dtype* out) {
  neuron::ForwardLoop(n, in, out, neuron::ReLUSelectOp<Dtype>());
}

template <typename Dtype>
__global__ void ReLUBackward(const int n, const Dtype* top_diff, const Dtype* in,
                             Dtype* bottom_diff) {
  neuron::BackwardLoop(n, top_diff, in, bottom_diff, neuron::ReLUSelectOp<Dtype>());
}

template <typename Dtype>
void ReLULayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  neuron::LaunchForward(*bottom[0], (*top)[0], ReLUForward<Dtype>);
}

// The bottom's data is the input, or in place the output, which selects the same elements.
template <typename Dtype>
Dtype ReLULayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  if (compute_bottom_diff) {
    neuron::LaunchBackward(*top[0], *(*bottom)[0], (*bottom)[0], ReLUBackward<Dtype>);
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(ReLULayer);

}  // namespace norix
