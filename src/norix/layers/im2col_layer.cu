// Device path of the im2col layer: the host path with the device accessors and the device
// im2col and col2im, one launch (and its launch check) per image.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/im2col.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void Im2colLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  for (int n = 0; n < bottom[0]->num(); ++n) {
    im2col_gpu(bottom_data + bottom[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
               STRIDE_, top_data + (*top)[0]->offset(n));
  }
}

// Overwrites the bottom diff whatever compute_bottom_diff says: col2im clears each image first.
template <typename Dtype>
Dtype Im2colLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->gpu_diff();
  Dtype* bottom_diff = (*bottom)[0]->mutable_gpu_diff();
  for (int n = 0; n < top[0]->num(); ++n) {
    col2im_gpu(top_diff + top[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_,
               bottom_diff + (*bottom)[0]->offset(n));
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(Im2colLayer);

}  // namespace norix
