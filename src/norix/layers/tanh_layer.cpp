// Host path of the TanH layer.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/neuron_ops.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// Supplies TanHOp and leaves the pass over the blobs to ForwardHost; nothing is computed or kept
// here.
template <typename Dtype>
void TanHLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  this->ForwardHost(bottom, top, neuron::TanHOp<Dtype>());
}

// Must name the same operation as Forward_cpu, or the gradient would belong to another function.
// BackwardHost receives compute_bottom_diff untested.
template <typename Dtype>
Dtype TanHLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                     const bool compute_bottom_diff,
                                     std::vector<Blob<Dtype>*>* bottom) {
  return this->BackwardHost(top, compute_bottom_diff, bottom, neuron::TanHOp<Dtype>());
}

INSTANTIATE_CLASS(TanHLayer);

}  // namespace norix
