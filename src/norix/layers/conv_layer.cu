// Device path of the convolution layer: the host path's calls with the device accessors, the
// device im2col and col2im, and cuBLAS, with the same shapes, order, transposes and scalars. The
// vector of ones reaches the device on first use.
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void ConvolutionLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                          std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  Dtype* col_data = col_buffer_.mutable_gpu_data();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  for (int n = 0; n < NUM_; ++n) {
    im2col_gpu(bottom_data + bottom[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
               STRIDE_, col_data);
    Dtype* top_image = top_data + (*top)[0]->offset(n);
    for (int g = 0; g < GROUP_; ++g) {
      norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, K_, Dtype(1),
                            weight + weight_offset * g, col_data + col_offset * g, Dtype(0),
                            top_image + top_offset * g);
    }
    if (biasterm_) {
      norix_gpu_gemm<Dtype>(
          CblasNoTrans, CblasNoTrans, NUM_OUTPUT_, N_, 1, Dtype(1), this->blobs_[1]->gpu_data(),
          static_cast<const Dtype*>(bias_multiplier_->gpu_data()), Dtype(1), top_image);
    }
  }
}

template <typename Dtype>
Dtype ConvolutionLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                            const bool compute_bottom_diff,
                                            std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  Dtype* weight_diff = this->blobs_[0]->mutable_gpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->gpu_data();
  Dtype* col_data = col_buffer_.mutable_gpu_data();
  Dtype* col_diff = col_buffer_.mutable_gpu_diff();
  if (biasterm_) {
    Dtype* bias_diff = this->blobs_[1]->mutable_gpu_diff();
    CUDA_CHECK(cudaMemset(bias_diff, 0, sizeof(Dtype) * this->blobs_[1]->count()));
    for (int n = 0; n < NUM_; ++n) {
      norix_gpu_gemv<Dtype>(CblasNoTrans, NUM_OUTPUT_, N_, Dtype(1), top_diff + top[0]->offset(n),
                            static_cast<const Dtype*>(bias_multiplier_->gpu_data()), Dtype(1),
                            bias_diff);
    }
  }
  CUDA_CHECK(cudaMemset(weight_diff, 0, sizeof(Dtype) * this->blobs_[0]->count()));
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  Dtype* bottom_diff = compute_bottom_diff ? (*bottom)[0]->mutable_gpu_diff() : nullptr;
  for (int n = 0; n < NUM_; ++n) {
    im2col_gpu(bottom_data + (*bottom)[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
               STRIDE_, col_data);
    const Dtype* top_image = top_diff + top[0]->offset(n);
    for (int g = 0; g < GROUP_; ++g) {
      norix_gpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M_, K_, N_, Dtype(1),
                            top_image + top_offset * g, col_data + col_offset * g, Dtype(1),
                            weight_diff + weight_offset * g);
    }
    if (compute_bottom_diff) {
      for (int g = 0; g < GROUP_; ++g) {
        norix_gpu_gemm<Dtype>(CblasTrans, CblasNoTrans, K_, N_, M_, Dtype(1),
                              weight + weight_offset * g, top_image + top_offset * g, Dtype(0),
                              col_diff + col_offset * g);
      }
      col2im_gpu(col_diff, CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_,
                 bottom_diff + (*bottom)[0]->offset(n));
    }
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(ConvolutionLayer);

}  // namespace norix
