// Device path of the flatten layer: one cuBLAS copy each way.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void FlattenLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  if (count_ == 0) return;
  norix_gpu_copy(count_, bottom[0]->gpu_data(), (*top)[0]->mutable_gpu_data());
}

template <typename Dtype>
Dtype FlattenLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  if (count_ == 0) return Dtype(0);
  norix_gpu_copy(count_, top[0]->gpu_diff(), (*bottom)[0]->mutable_gpu_diff());
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(FlattenLayer);

}  // namespace norix
