// Device path of the split layer: cuBLAS copies and axpys only.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void SplitLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                    std::vector<Blob<Dtype>*>* top) {
  if (count_ == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  for (size_t i = 0; i < top->size(); ++i) {
    if (i == 0 && (*top)[i] == bottom[0]) {
      continue;
    }
    norix_gpu_copy(count_, bottom_data, (*top)[i]->mutable_gpu_data());
  }
}

template <typename Dtype>
Dtype SplitLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                      const bool compute_bottom_diff,
                                      std::vector<Blob<Dtype>*>* bottom) {
  if (!compute_bottom_diff || count_ == 0) {
    return Dtype(0);
  }
  if (top[0] != (*bottom)[0]) {
    norix_gpu_copy(count_, top[0]->gpu_diff(), (*bottom)[0]->mutable_gpu_diff());
  }
  Dtype* bottom_diff = (*bottom)[0]->mutable_gpu_diff();
  for (size_t i = 1; i < top.size(); ++i) {
    norix_gpu_axpy(count_, Dtype(1), top[i]->gpu_diff(), bottom_diff);
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(SplitLayer);

}  // namespace norix
