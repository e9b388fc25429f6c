// Device path of the dropout layer: one cuRAND call fills the mask with raw 32-bit words, and
// the kernels compare each word with the threshold fixed at set-up (no conversion pass).
#include <cstdint>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/loss_layers.hpp"
#include "norix/util/device.hpp"

namespace norix {

// A dropped element gives +0 (the host product gives -0 for a negative input).
template <typename Dtype>
__global__ void DropoutForward(const int n, const Dtype* in, const unsigned int* mask,
                               const unsigned int threshold, const float scale, Dtype* out) {
  NORIX_KERNEL_LOOP(index, n) {
    out[index] = (DropoutKeeps(mask[index], threshold) ? in[index] : Dtype(0)) * Dtype(scale);
  }
}

template <typename Dtype>
__global__ void DropoutBackward(const int n, const Dtype* in_diff, const unsigned int* mask,
                                const unsigned int threshold, const float scale, Dtype* out_diff) {
  NORIX_KERNEL_LOOP(index, n) {
    out_diff[index] =
        DropoutKeeps(mask[index], threshold) ? in_diff[index] * Dtype(scale) : Dtype(0);
  }
}

template <typename Dtype>
void DropoutLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const int count = bottom[0]->count();
  CheckMaskFits(count);
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  if (Norix::phase() != Norix::TRAIN) {
    if (top_data != bottom_data) {
      CUDA_CHECK(
          cudaMemcpy(top_data, bottom_data, count * sizeof(Dtype), cudaMemcpyDeviceToDevice));
    }
    return;
  }
  std::lock_guard<std::mutex> random(Norix::random_mutex());
  CURAND_CHECK(curandGenerate(Norix::curand_generator(),
                              (unsigned int*)(rand_vec_->mutable_gpu_data()), count));
  const unsigned int* mask = static_cast<const unsigned int*>(rand_vec_->gpu_data());
  LaunchKernel(DropoutForward<Dtype>, count, count, bottom_data, mask,
               static_cast<unsigned int>(word_threshold_), keep_scale_, top_data);
}

template <typename Dtype>
Dtype DropoutLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  LOG_IF(FATAL, Norix::phase() != Norix::TRAIN) << "Check failed: Norix::phase() == Norix::TRAIN ";
  const int count = (*bottom)[0]->count();
  CheckMaskFits(count);
  if (compute_bottom_diff && count > 0) {
    const Dtype* top_diff = top[0]->gpu_diff();
    Dtype* bottom_diff = (*bottom)[0]->mutable_gpu_diff();
    const unsigned int* mask = static_cast<const unsigned int*>(rand_vec_->gpu_data());
    LaunchKernel(DropoutBackward<Dtype>, count, count, top_diff, mask,
                 static_cast<unsigned int>(word_threshold_), keep_scale_, bottom_diff);
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(DropoutLayer);

}  // namespace norix
