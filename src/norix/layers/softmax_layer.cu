// Device path of the softmax layer: the host pass's BLAS calls through cuBLAS, with kernels of the
// layer's own between them. Every launch goes through LaunchKernel, which checks it at
// once: a failed launch stops the pass with "Cuda kernel failed. Error: " and the CUDA error.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/device.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// One thread per item. The device maximum passes over a NaN operand and starts from -FLT_MAX.
template <typename Dtype>
__global__ void kernel_get_max(const int num, const int dim, const Dtype* data, Dtype* out) {
  NORIX_KERNEL_LOOP(index, num) {
    Dtype maxval = -FLT_MAX;
    for (int i = 0; i < dim; ++i) {
      maxval = ::fmax(data[index * dim + i], maxval);
    }
    out[index] = maxval;
  }
}

template <typename Dtype>
__global__ void kernel_exp(const int n, const Dtype* in, Dtype* out) {
  NORIX_KERNEL_LOOP(index, n) {
    out[index] = ::exp(in[index]);
  }
}

// One thread per value; value k belongs to item k / dim. A correctly rounded division, where the
// host pass multiplies by the reciprocal.
template <typename Dtype>
__global__ void kernel_softmax_div(const int num, const int dim, const Dtype* scale, Dtype* data) {
  NORIX_KERNEL_LOOP(index, num * dim) {
    data[index] /= scale[index / dim];
  }
}

// One thread per item: out[i] = sum over j of a[i][j] * b[i][j]. The products go to
// kItemDotLanes running sums by j mod kItemDotLanes, added in a fixed tree at the end: a grouping
// that depends on dim alone, whose independent sums the emulated device's host adds side by side
// (in vectors), where one running sum would wait on each addition.
constexpr int kItemDotLanes = 8;
static_assert(kItemDotLanes == 8, "the tree that adds the lanes up is written for eight");

template <typename Dtype>
__global__ void kernel_item_dot(const int num, const int dim, const Dtype* a, const Dtype* b,
                                Dtype* out) {
  NORIX_KERNEL_LOOP(index, num) {
    const Dtype* x = a + static_cast<int64_t>(index) * dim;
    const Dtype* y = b + static_cast<int64_t>(index) * dim;
    Dtype lane[kItemDotLanes] = {};
    int j = 0;
    for (; j + kItemDotLanes <= dim; j += kItemDotLanes) {
      NORIX_KERNEL_SIMD
      for (int l = 0; l < kItemDotLanes; ++l) {
        lane[l] += x[j + l] * y[j + l];
      }
    }
    for (int l = 0; j < dim; ++j, ++l) {
      lane[l] += x[j] * y[j];
    }
    out[index] =
        ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  }
}

template <typename Dtype>
void SoftmaxLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  Dtype* scratch = item_scratch_.mutable_gpu_data();
  const int num = bottom[0]->num();
  const int dim = bottom[0]->count() / num;
  // In place the values are already there.
  if (top_data != bottom_data) {
    CUDA_CHECK(cudaMemcpy(top_data, bottom_data, sizeof(Dtype) * bottom[0]->count(),
                          cudaMemcpyDeviceToDevice));
  }
  LaunchKernel(kernel_get_max<Dtype>, num, num, dim, bottom_data, scratch);
  norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, dim, 1, Dtype(-1), scratch,
                        ones_.gpu_data(), Dtype(1), top_data);
  LaunchKernel(kernel_exp<Dtype>, num * dim, num * dim, top_data, top_data);
  norix_gpu_gemv<Dtype>(CblasNoTrans, num, dim, Dtype(1), top_data, ones_.gpu_data(), Dtype(0),
                        scratch);
  LaunchKernel(kernel_softmax_div<Dtype>, num * dim, num, dim, scratch, top_data);
}

// The per-item dot products, by a kernel of the layer's own: one cuBLAS dot per item would have
// to write its result to device memory, which takes switching the context's one handle to device
// pointer mode, and a net on another thread that uses the handle meanwhile would have its host
// scalars refused.
template <typename Dtype>
Dtype SoftmaxLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* top_data = top[0]->gpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_gpu_diff();
  const int num = top[0]->num();
  const int dim = top[0]->count() / num;
  if (bottom_diff != top_diff) {
    CUDA_CHECK(cudaMemcpy(bottom_diff, top_diff, sizeof(Dtype) * top[0]->count(),
                          cudaMemcpyDeviceToDevice));
  }
  Dtype* scratch = item_scratch_.mutable_gpu_data();
  LaunchKernel(kernel_item_dot<Dtype>, num, num, dim, top_diff, top_data, scratch);
  norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, dim, 1, Dtype(-1), scratch,
                        ones_.gpu_data(), Dtype(1), bottom_diff);
  norix_gpu_mul<Dtype>(top[0]->count(), bottom_diff, top_data, bottom_diff);
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(SoftmaxLayer);

}  // namespace norix
