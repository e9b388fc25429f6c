// Device path of the concat layer: cuBLAS copies only, one per bottom (num) or per bottom and
// item (channels).
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/concat_blocks.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void ConcatLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  Blob<Dtype>* top_blob = (*top)[0];
  if (COUNT_ == 0) {
    return;
  }
  Dtype* top_data = top_blob->mutable_gpu_data();
  ForEachConcatBlock(
      concat_dim_, bottom, *top_blob, [&](size_t i, int bottom_offset, int top_offset, int length) {
        norix_gpu_copy(length, bottom[i]->gpu_data() + bottom_offset, top_data + top_offset);
      });
}

template <typename Dtype>
Dtype ConcatLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* bottom) {
  const Blob<Dtype>* top_blob = top[0];
  if (COUNT_ == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top_blob->gpu_diff();
  ForEachConcatBlock(concat_dim_, *bottom, *top_blob,
                     [&](size_t i, int bottom_offset, int top_offset, int length) {
                       norix_gpu_copy(length, top_diff + top_offset,
                                      (*bottom)[i]->mutable_gpu_diff() + bottom_offset);
                     });
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(ConcatLayer);

}  // namespace norix
