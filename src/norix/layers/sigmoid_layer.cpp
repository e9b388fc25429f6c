// Host path of the sigmoid layer.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/neuron_ops.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// Only the operation is chosen here; the host pass itself is ForwardHost, which receives the blobs
// unchanged.
template <typename Dtype>
void SigmoidLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  this->ForwardHost(bottom, top, neuron::SigmoidOp<Dtype>());
}

// Passes the same SigmoidOp as the forward pass, so value and gradient stay paired.
// compute_bottom_diff is not tested here but handed on to BackwardHost.
template <typename Dtype>
Dtype SigmoidLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  return this->BackwardHost(top, compute_bottom_diff, bottom, neuron::SigmoidOp<Dtype>());
}

INSTANTIATE_CLASS(SigmoidLayer);

}  // namespace norix
