// BLAS-style operations on contiguous row-major arrays, on the host (CBLAS, VML, VSL) and on the
// device (cuBLAS and kernels of our own). Every function is built for float and double.
#pragma once

#include "norix/common.hpp"

namespace norix {

// ---- host ----
// C = alpha * op(A) * op(B) + beta * C; C is M x N, op(A) M x K, op(B) K x N.
template <typename Dtype>
void norix_cpu_gemm(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB, const int M,
                    const int N, const int K, const Dtype alpha, const Dtype* A, const Dtype* B,
                    const Dtype beta, Dtype* C);
// y = alpha * op(A) * x + beta * y; A is M x N.
template <typename Dtype>
void norix_cpu_gemv(const CBLAS_TRANSPOSE TransA, const int M, const int N, const Dtype alpha,
                    const Dtype* A, const Dtype* x, const Dtype beta, Dtype* y);
template <typename Dtype>
void norix_axpy(const int N, const Dtype alpha, const Dtype* X, Dtype* Y);
template <typename Dtype>
void norix_axpby(const int N, const Dtype alpha, const Dtype* X, const Dtype beta, Dtype* Y);
template <typename Dtype>
void norix_copy(const int N, const Dtype* X, Dtype* Y);
template <typename Dtype>
void norix_scal(const int N, const Dtype alpha, Dtype* X);
template <typename Dtype>
Dtype norix_cpu_dot(const int n, const Dtype* x, const Dtype* y);
template <typename Dtype>
void norix_sqr(const int n, const Dtype* a, Dtype* y);
template <typename Dtype>
void norix_add(const int n, const Dtype* a, const Dtype* b, Dtype* y);
template <typename Dtype>
void norix_sub(const int n, const Dtype* a, const Dtype* b, Dtype* y);
template <typename Dtype>
void norix_mul(const int n, const Dtype* a, const Dtype* b, Dtype* y);
template <typename Dtype>
void norix_div(const int n, const Dtype* a, const Dtype* b, Dtype* y);
template <typename Dtype>
void norix_powx(const int n, const Dtype* a, const Dtype b, Dtype* y);
template <typename Dtype>
void norix_exp(const int n, const Dtype* a, Dtype* y);
// Draws from the context's VSL stream.
template <typename Dtype>
void norix_vRngUniform(const int n, Dtype* r, const Dtype a, const Dtype b);
template <typename Dtype>
void norix_vRngGaussian(const int n, Dtype* r, const Dtype a, const Dtype sigma);

// ---- device (all arrays are device pointers; scalars stay on the host) ----
template <typename Dtype>
void norix_gpu_gemm(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB, const int M,
                    const int N, const int K, const Dtype alpha, const Dtype* A, const Dtype* B,
                    const Dtype beta, Dtype* C);
template <typename Dtype>
void norix_gpu_gemv(const CBLAS_TRANSPOSE TransA, const int M, const int N, const Dtype alpha,
                    const Dtype* A, const Dtype* x, const Dtype beta, Dtype* y);
template <typename Dtype>
void norix_gpu_axpy(const int N, const Dtype alpha, const Dtype* X, Dtype* Y);
// Y = beta * Y, then Y += alpha * X: two cuBLAS calls.
template <typename Dtype>
void norix_gpu_axpby(const int N, const Dtype alpha, const Dtype* X, const Dtype beta, Dtype* Y);
template <typename Dtype>
void norix_gpu_copy(const int N, const Dtype* X, Dtype* Y);
template <typename Dtype>
void norix_gpu_scal(const int N, const Dtype alpha, Dtype* X);
// Writes the dot product to *out: host memory under the handle's default host pointer mode,
// device memory when the caller has switched the handle to device pointer mode.
template <typename Dtype>
void norix_gpu_dot(const int n, const Dtype* x, const Dtype* y, Dtype* out);
template <typename Dtype>
void norix_gpu_mul(const int N, const Dtype* a, const Dtype* b, Dtype* y);

}  // namespace norix
