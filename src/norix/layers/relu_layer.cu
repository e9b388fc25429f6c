// Device path of the ReLU layer: one thread per element.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/layers/neuron_math.hpp"
#include "norix/util/device.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
__global__ void ReLUForward(const int n, const Dtype* in, Dtype* out) {
  NORIX_KERNEL_LOOP(index, n) {
    out[index] = neuron::ReLUSelectForward(in[index]);
  }
}

template <typename Dtype>
__global__ void ReLUBackward(const int n, const Dtype* top_diff, const Dtype* in,
                             Dtype* bottom_diff) {
  NORIX_KERNEL_LOOP(index, n) {
    bottom_diff[index] = neuron::ReLUSelectBackward(top_diff[index], in[index]);
  }
}

template <typename Dtype>
void ReLULayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  const int count = bottom[0]->count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  LaunchKernel(ReLUForward<Dtype>, count, count, bottom_data, top_data);
}

template <typename Dtype>
Dtype ReLULayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  const int count = (*bottom)[0]->count();
  if (!compute_bottom_diff || count == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->gpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_gpu_diff();
  LaunchKernel(ReLUBackward<Dtype>, count, count, top_diff, bottom_data, bottom_diff);
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(ReLULayer);

}  // namespace norix
