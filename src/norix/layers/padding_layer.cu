// Device path of the padding layer: the top is cleared, then one thread per bottom element moves
// it to its place inside the border (and its gradient back).
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/device.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// The top index of bottom element index of a (num, channels, height, width) bottom whose planes
// are padded by pad on each side.
__host__ __device__ inline int PaddedIndex(const int index, const int height, const int width,
                                           const int pad) {
  const int w = index % width;
  const int h = (index / width) % height;
  const int plane = index / width / height;  // n * channels + c
  const int height_out = height + 2 * pad;
  const int width_out = width + 2 * pad;
  return (plane * height_out + h + pad) * width_out + w + pad;
}

template <typename Dtype>
__global__ void PaddingForward(const int count, const Dtype* in, Dtype* out, const int /*num*/,
                               const int /*channel*/, const int height_in, const int width_in,
                               const int pad) {
  NORIX_KERNEL_LOOP(index, count) {
    out[PaddedIndex(index, height_in, width_in, pad)] = in[index];
  }
}

template <typename Dtype>
__global__ void PaddingBackward(const int count, const Dtype* in, Dtype* out, const int /*num*/,
                                const int /*channel*/, const int height_in, const int width_in,
                                const int pad) {
  NORIX_KERNEL_LOOP(index, count) {
    out[index] = in[PaddedIndex(index, height_in, width_in, pad)];
  }
}

template <typename Dtype>
void PaddingLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  if ((*top)[0]->count() == 0) return;  // an empty blob has no buffers
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  CUDA_CHECK(cudaMemset(top_data, 0, sizeof(Dtype) * (*top)[0]->count()));
  const int count = bottom[0]->count();
  if (count == 0) return;
  LaunchKernel(PaddingForward<Dtype>, count, count, bottom[0]->gpu_data(), top_data, NUM_, CHANNEL_,
               HEIGHT_IN_, WIDTH_IN_, PAD_);
}

// Leaves the bottom diff untouched when compute_bottom_diff is false.
template <typename Dtype>
Dtype PaddingLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  const int count = (*bottom)[0]->count();
  if (!compute_bottom_diff || count == 0) return Dtype(0);
  LaunchKernel(PaddingBackward<Dtype>, count, count, top[0]->gpu_diff(),
               (*bottom)[0]->mutable_gpu_diff(), NUM_, CHANNEL_, HEIGHT_IN_, WIDTH_IN_, PAD_);
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(PaddingLayer);

}  // namespace norix
