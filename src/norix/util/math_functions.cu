// Device kernels of the math wrappers.
#include "norix/util/device.hpp"
#include "norix/util/math_functions.hpp"

namespace norix {

template <typename Dtype>
__global__ void mul_kernel(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  NORIX_KERNEL_LOOP(index, n) {
    y[index] = a[index] * b[index];
  }
}

template <typename Dtype>
void norix_gpu_mul(const int N, const Dtype* a, const Dtype* b, Dtype* y) {
  LaunchKernel(mul_kernel<Dtype>, N, N, a, b, y);
}

template void norix_gpu_mul<float>(const int N, const float* a, const float* b, float* y);
template void norix_gpu_mul<double>(const int N, const double* a, const double* b, double* y);

}  // namespace norix
