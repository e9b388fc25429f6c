// Device path of the softmax-with-loss layer: the inner softmax runs on the device; the loss and
// its gradient are computed on the host from probabilities brought over by the synced memory.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                              std::vector<Blob<Dtype>*>* /*top*/) {
  inner_bottom_[0] = bottom[0];
  inner_softmax_->Forward(inner_bottom_, &inner_top_);
}

template <typename Dtype>
Dtype SoftmaxWithLossLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                                const bool compute_bottom_diff,
                                                std::vector<Blob<Dtype>*>* bottom) {
  return Backward_cpu(top, compute_bottom_diff, bottom);
}

INSTANTIATE_LAYER_GPU_MEMBERS(SoftmaxWithLossLayer);

}  // namespace norix
