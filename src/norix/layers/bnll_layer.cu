// Device path of the BNLL layer: one thread per element.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/layers/neuron_launch.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
__global__ void BNLLForward(const int n, const Dtype* in, Dtype* out) {
  neuron::ForwardLoop(n, in, out, neuron::BNLLOp<Dtype>());
}

template <typename Dtype>
__global__ void BNLLBackward(const int n, const Dtype* top_diff, const Dtype* in,
                             Dtype* bottom_diff) {
  neuron::BackwardLoop(n, top_diff, in, bottom_diff, neuron::BNLLOp<Dtype>());
}

template <typename Dtype>
void BNLLLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  this->ForwardDevice(bottom, top, BNLLForward<Dtype>);
}

template <typename Dtype>
Dtype BNLLLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  return this->BackwardDevice(top, compute_bottom_diff, bottom, BNLLBackward<Dtype>);
}

INSTANTIATE_LAYER_GPU_MEMBERS(BNLLLayer);

}  // namespace norix
