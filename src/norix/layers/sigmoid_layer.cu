// Device path of the sigmoid layer: one thread per element.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/layers/neuron_launch.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
__global__ void SigmoidForward(const int n, const Dtype* in, Dtype* out) {
  neuron::ForwardLoop(n, in, out, neuron::SigmoidOp<Dtype>());
}

template <typename Dtype>
__global__ void SigmoidBackward(const int n, const Dtype* top_diff, const Dtype* in,
                                Dtype* bottom_diff) {
  neuron::BackwardLoop(n, top_diff, in, bottom_diff, neuron::SigmoidOp<Dtype>());
}

template <typename Dtype>
void SigmoidLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  this->ForwardDevice(bottom, top, SigmoidForward<Dtype>);
}

template <typename Dtype>
Dtype SigmoidLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  return this->BackwardDevice(top, compute_bottom_diff, bottom, SigmoidBackward<Dtype>);
}

INSTANTIATE_LAYER_GPU_MEMBERS(SigmoidLayer);

}  // namespace norix
