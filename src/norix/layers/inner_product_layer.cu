// Device path of the fully connected layer: the host path's products through cuBLAS, with the
// same shapes, transposes and scalars. The vector of ones reaches the device on first use.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void InnerProductLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                           std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  norix_gpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M_, N_, K_, Dtype(1), bottom_data, weight,
                        Dtype(0), top_data);
  if (biasterm_) {
    norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, 1, Dtype(1),
                          static_cast<const Dtype*>(bias_multiplier_->gpu_data()),
                          this->blobs_[1]->gpu_data(), Dtype(1), top_data);
  }
}

template <typename Dtype>
Dtype InnerProductLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                             const bool compute_bottom_diff,
                                             std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->gpu_data();
  norix_gpu_gemm<Dtype>(CblasTrans, CblasNoTrans, N_, K_, M_, Dtype(1), top_diff, bottom_data,
                        Dtype(0), this->blobs_[0]->mutable_gpu_diff());
  if (biasterm_) {
    norix_gpu_gemv<Dtype>(CblasTrans, M_, N_, Dtype(1), top_diff,
                          static_cast<const Dtype*>(bias_multiplier_->gpu_data()), Dtype(0),
                          this->blobs_[1]->mutable_gpu_diff());
  }
  if (compute_bottom_diff) {
    norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, K_, N_, Dtype(1), top_diff,
                          this->blobs_[0]->gpu_data(), Dtype(0), (*bottom)[0]->mutable_gpu_diff());
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(InnerProductLayer);

}  // namespace norix
