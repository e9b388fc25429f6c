/*
 * Gives one set of matrix and vector operations in float and double, once for host memory and once
 * for device memory, plus element-wise maths and random draws on the host. Matrices are row-major
 * and densely packed on both sides, so callers pass sizes and no strides, and the leading
 * dimensions are worked out here. The host matrix-vector and vector calls first put OpenBLAS back
 * on one thread through the helpers of parallel.cpp. The random draws take turns on one mutex. The
 * device calls share the handle from Norix::cublas_handle() and pass their status to CUBLAS_CHECK.
 */
#include "norix/util/math_functions.hpp"

#include "norix/util/blocked_gemm.hpp"
#include "norix/util/parallel.hpp"

namespace norix {

// ---------------------------------------------------------------------------------------------
// Host: CBLAS in row-major order (products spread over the thread team: BlockedGemm), VML
// element-wise, VSL draws.

template <>
void norix_cpu_gemm<float>(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB, const int M,
                           const int N, const int K, const float alpha, const float* A,
                           const float* B, const float beta, float* C) {
  // In row-major order the leading dimension is the stored row length. op(A) is M x K, so A itself
  // is M x K when used as it stands and K x M when transposed: with M = 2 and K = 3, lda is 3 or
  // 2.
  const int lda = (TransA == CblasNoTrans) ? K : M;
  // op(B) is K x N, so B's stored rows hold N elements, or K where B is transposed.
  const int ldb = (TransB == CblasNoTrans) ? N : K;
  // C is M x N whatever the flags are, so its leading dimension is N.
  BlockedGemm(CblasRowMajor, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, N);
}

template <>
void norix_cpu_gemm<double>(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB, const int M,
                            const int N, const int K, const double alpha, const double* A,
                            const double* B, const double beta, double* C) {
  const int lda = (TransA == CblasNoTrans) ? K : M;
  const int ldb = (TransB == CblasNoTrans) ? N : K;
  BlockedGemm(CblasRowMajor, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, N);
}

// M and N are the sizes of A as stored, not of op(A), so the leading dimension is N for either
// flag. With M = 2 and N = 3, x has 3 elements and y has 2; with TransA set, x has 2 and y has 3.
template <>
void norix_cpu_gemv<float>(const CBLAS_TRANSPOSE TransA, const int M, const int N,
                           const float alpha, const float* A, const float* x, const float beta,
                           float* y) {
  // Must come before the product: at a thread's first product under an address-space limit it
  // looks for room for OpenBLAS's work buffer and ends the run with a message where there is none,
  // instead of letting the call below wait for ever.
  PrepareBlasProduct();
  cblas_sgemv(CblasRowMajor, TransA, M, N, alpha, A, N, x, 1, beta, y, 1);
}

template <>
void norix_cpu_gemv<double>(const CBLAS_TRANSPOSE TransA, const int M, const int N,
                            const double alpha, const double* A, const double* x, const double beta,
                            double* y) {
  PrepareBlasProduct();
  cblas_dgemv(CblasRowMajor, TransA, M, N, alpha, A, N, x, 1, beta, y, 1);
}

template <>
void norix_axpy<float>(const int N, const float alpha, const float* X, float* Y) {
  // Vector calls only need the thread count put back to one; the work-buffer step of
  // PrepareBlasProduct is for matrix products.
  KeepBlasSingleThreaded();
  cblas_saxpy(N, alpha, X, 1, Y, 1);
}

template <>
void norix_axpy<double>(const int N, const double alpha, const double* X, double* Y) {
  KeepBlasSingleThreaded();
  cblas_daxpy(N, alpha, X, 1, Y, 1);
}

// Computes Y = alpha * X + beta * Y in one pass. cblas_saxpby is an extension that OpenBLAS
// offers, not part of the reference CBLAS, so another BLAS may lack it.
template <>
void norix_axpby<float>(const int N, const float alpha, const float* X, const float beta,
                        float* Y) {
  KeepBlasSingleThreaded();
  cblas_saxpby(N, alpha, X, 1, beta, Y, 1);
}

template <>
void norix_axpby<double>(const int N, const double alpha, const double* X, const double beta,
                         double* Y) {
  KeepBlasSingleThreaded();
  cblas_daxpby(N, alpha, X, 1, beta, Y, 1);
}

template <>
void norix_copy<float>(const int N, const float* X, float* Y) {
  KeepBlasSingleThreaded();
  cblas_scopy(N, X, 1, Y, 1);
}

template <>
void norix_copy<double>(const int N, const double* X, double* Y) {
  KeepBlasSingleThreaded();
  cblas_dcopy(N, X, 1, Y, 1);
}

template <>
void norix_scal<float>(const int N, const float alpha, float* X) {
  KeepBlasSingleThreaded();
  cblas_sscal(N, alpha, X, 1);
}

template <>
void norix_scal<double>(const int N, const double alpha, double* X) {
  KeepBlasSingleThreaded();
  cblas_dscal(N, alpha, X, 1);
}

template <>
float norix_cpu_dot<float>(const int n, const float* x, const float* y) {
  KeepBlasSingleThreaded();
  return cblas_sdot(n, x, 1, y, 1);
}

template <>
double norix_cpu_dot<double>(const int n, const double* x, const double* y) {
  KeepBlasSingleThreaded();
  return cblas_ddot(n, x, 1, y, 1);
}

// The element-wise functions from here to norix_exp make no CBLAS call, so they skip the OpenBLAS
// thread check.
template <>
void norix_sqr<float>(const int n, const float* a, float* y) {
  vsSqr(n, a, y);
}

template <>
void norix_sqr<double>(const int n, const double* a, double* y) {
  vdSqr(n, a, y);
}

template <>
void norix_add<float>(const int n, const float* a, const float* b, float* y) {
  vsAdd(n, a, b, y);
}

template <>
void norix_add<double>(const int n, const double* a, const double* b, double* y) {
  vdAdd(n, a, b, y);
}

// Operand order matters: y[i] = a[i] - b[i].
template <>
void norix_sub<float>(const int n, const float* a, const float* b, float* y) {
  vsSub(n, a, b, y);
}

template <>
void norix_sub<double>(const int n, const double* a, const double* b, double* y) {
  vdSub(n, a, b, y);
}

template <>
void norix_mul<float>(const int n, const float* a, const float* b, float* y) {
  vsMul(n, a, b, y);
}

template <>
void norix_mul<double>(const int n, const double* a, const double* b, double* y) {
  vdMul(n, a, b, y);
}

// y[i] = a[i] / b[i], with b as the divisor.
template <>
void norix_div<float>(const int n, const float* a, const float* b, float* y) {
  vsDiv(n, a, b, y);
}

template <>
void norix_div<double>(const int n, const double* a, const double* b, double* y) {
  vdDiv(n, a, b, y);
}

// The exponent b is a single number for the whole array: a = {2, 3} with b = 2 gives {4, 9}.
template <>
void norix_powx<float>(const int n, const float* a, const float b, float* y) {
  vsPowx(n, a, b, y);
}

template <>
void norix_powx<double>(const int n, const double* a, const double b, double* y) {
  vdPowx(n, a, b, y);
}

template <>
void norix_exp<float>(const int n, const float* a, float* y) {
  vsExp(n, a, y);
}

template <>
void norix_exp<double>(const int n, const double* a, double* y) {
  vdExp(n, a, y);
}

template <>
void norix_vRngUniform<float>(const int n, float* r, const float a, const float b) {
  // Drawing advances the stream's state, so the lock is held until the function returns. The n
  // values then come as one unbroken run, not mixed with those of another draw that takes this
  // mutex.
  std::lock_guard<std::mutex> random(Norix::random_mutex());
  VSL_CHECK(vsRngUniform(VSL_RNG_METHOD_UNIFORM_STD, Norix::vsl_stream(), n, r, a, b));
}

template <>
void norix_vRngUniform<double>(const int n, double* r, const double a, const double b) {
  std::lock_guard<std::mutex> random(Norix::random_mutex());
  VSL_CHECK(vdRngUniform(VSL_RNG_METHOD_UNIFORM_STD, Norix::vsl_stream(), n, r, a, b));
}

// a is the mean and sigma the standard deviation, not the variance: sigma = 2 gives a variance of
// 4.
template <>
void norix_vRngGaussian<float>(const int n, float* r, const float a, const float sigma) {
  std::lock_guard<std::mutex> random(Norix::random_mutex());
  VSL_CHECK(vsRngGaussian(VSL_RNG_METHOD_GAUSSIAN_BOXMULLER, Norix::vsl_stream(), n, r, a, sigma));
}

template <>
void norix_vRngGaussian<double>(const int n, double* r, const double a, const double sigma) {
  std::lock_guard<std::mutex> random(Norix::random_mutex());
  VSL_CHECK(vdRngGaussian(VSL_RNG_METHOD_GAUSSIAN_BOXMULLER, Norix::vsl_stream(), n, r, a, sigma));
}

// ---------------------------------------------------------------------------------------------
// Device: cuBLAS is column-major, and a row-major M x N matrix is the column-major N x M
// matrix of its transpose. So C = op(A) op(B) is computed as C^T = op(B)^T op(A)^T.

template <>
void norix_gpu_gemm<float>(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB, const int M,
                           const int N, const int K, const float alpha, const float* A,
                           const float* B, const float beta, float* C) {
  // The same values as on the host: a row's length in row-major order is a column's height in
  // column-major order, which is what cuBLAS calls the leading dimension.
  const int lda = (TransA == CblasNoTrans) ? K : M;
  const int ldb = (TransB == CblasNoTrans) ? N : K;
  // The flags pass through unflipped, because reading the row-major data as column-major already
  // supplies the outer transpose. Only the operands and the sizes M and N change places.
  const cublasOperation_t cuTransA = (TransA == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  const cublasOperation_t cuTransB = (TransB == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  // With M = 2, N = 4, K = 3 and no transposes, cuBLAS multiplies a 4 x 3 matrix (B, ldb 4) by a 3
  // x 2 one (A, lda 3) into a 4 x 2 one, whose columns of 4 are the rows of C. alpha and beta are
  // passed by host address, which needs the handle in host pointer mode.
  CUBLAS_CHECK(cublasSgemm_v2(Norix::cublas_handle(), cuTransB, cuTransA, N, M, K, &alpha, B, ldb,
                              A, lda, &beta, C, N));
}

template <>
void norix_gpu_gemm<double>(const CBLAS_TRANSPOSE TransA, const CBLAS_TRANSPOSE TransB, const int M,
                            const int N, const int K, const double alpha, const double* A,
                            const double* B, const double beta, double* C) {
  const int lda = (TransA == CblasNoTrans) ? K : M;
  const int ldb = (TransB == CblasNoTrans) ? N : K;
  const cublasOperation_t cuTransA = (TransA == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  const cublasOperation_t cuTransB = (TransB == CblasNoTrans) ? CUBLAS_OP_N : CUBLAS_OP_T;
  CUBLAS_CHECK(cublasDgemm_v2(Norix::cublas_handle(), cuTransB, cuTransA, N, M, K, &alpha, B, ldb,
                              A, lda, &beta, C, N));
}

// The row-major M x N matrix A is the column-major N x M matrix A^T, so the transpose flag flips.
template <>
void norix_gpu_gemv<float>(const CBLAS_TRANSPOSE TransA, const int M, const int N,
                           const float alpha, const float* A, const float* x, const float beta,
                           float* y) {
  // Unlike gemm there is no second matrix to swap with, so the flag itself must flip. With M = 2
  // and N = 3, cuBLAS sees a 3 x 2 matrix, and CUBLAS_OP_T makes it take 3 elements of x and give
  // 2 of y.
  const cublasOperation_t cuTransA = (TransA == CblasNoTrans) ? CUBLAS_OP_T : CUBLAS_OP_N;
  CUBLAS_CHECK(
      cublasSgemv_v2(Norix::cublas_handle(), cuTransA, N, M, &alpha, A, N, x, 1, &beta, y, 1));
}

template <>
void norix_gpu_gemv<double>(const CBLAS_TRANSPOSE TransA, const int M, const int N,
                            const double alpha, const double* A, const double* x, const double beta,
                            double* y) {
  const cublasOperation_t cuTransA = (TransA == CblasNoTrans) ? CUBLAS_OP_T : CUBLAS_OP_N;
  CUBLAS_CHECK(
      cublasDgemv_v2(Norix::cublas_handle(), cuTransA, N, M, &alpha, A, N, x, 1, &beta, y, 1));
}

template <>
void norix_gpu_axpy<float>(const int N, const float alpha, const float* X, float* Y) {
  CUBLAS_CHECK(cublasSaxpy_v2(Norix::cublas_handle(), N, &alpha, X, 1, Y, 1));
}

template <>
void norix_gpu_axpy<double>(const int N, const double alpha, const double* X, double* Y) {
  CUBLAS_CHECK(cublasDaxpy_v2(Norix::cublas_handle(), N, &alpha, X, 1, Y, 1));
}

// Specialised below; declared before their first use so that no implicit instantiation comes
// first (which clang rejects).
template <>
void norix_gpu_scal<float>(const int N, const float alpha, float* X);
template <>
void norix_gpu_scal<double>(const int N, const double alpha, double* X);

// Built from two calls, and scaling must come first: with alpha = 2, X = 1, beta = 3 and Y = 5, Y
// becomes 15 and then 17, while the other order would give 21. X and Y must not overlap, since the
// first call would change X before the second reads it.
template <typename Dtype>
void norix_gpu_axpby(const int N, const Dtype alpha, const Dtype* X, const Dtype beta, Dtype* Y) {
  norix_gpu_scal<Dtype>(N, beta, Y);
  norix_gpu_axpy<Dtype>(N, alpha, X, Y);
}

// The template's body is in this source file, so other files can link only to the types
// instantiated here.
template void norix_gpu_axpby<float>(const int N, const float alpha, const float* X,
                                     const float beta, float* Y);
template void norix_gpu_axpby<double>(const int N, const double alpha, const double* X,
                                      const double beta, double* Y);

template <>
void norix_gpu_copy<float>(const int N, const float* X, float* Y) {
  CUBLAS_CHECK(cublasScopy_v2(Norix::cublas_handle(), N, X, 1, Y, 1));
}

template <>
void norix_gpu_copy<double>(const int N, const double* X, double* Y) {
  CUBLAS_CHECK(cublasDcopy_v2(Norix::cublas_handle(), N, X, 1, Y, 1));
}

// Scales X in place; norix_gpu_axpby relies on it for its beta step.
template <>
void norix_gpu_scal<float>(const int N, const float alpha, float* X) {
  CUBLAS_CHECK(cublasSscal_v2(Norix::cublas_handle(), N, &alpha, X, 1));
}

template <>
void norix_gpu_scal<double>(const int N, const double alpha, double* X) {
  CUBLAS_CHECK(cublasDscal_v2(Norix::cublas_handle(), N, &alpha, X, 1));
}

// The result goes through out instead of a return value. In host pointer mode, which the scalar
// arguments of the calls above need, out is a host address and cuBLAS returns once the value is
// there.
template <>
void norix_gpu_dot<float>(const int n, const float* x, const float* y, float* out) {
  CUBLAS_CHECK(cublasSdot_v2(Norix::cublas_handle(), n, x, 1, y, 1, out));
}

template <>
void norix_gpu_dot<double>(const int n, const double* x, const double* y, double* out) {
  CUBLAS_CHECK(cublasDdot_v2(Norix::cublas_handle(), n, x, 1, y, 1, out));
}

}  // namespace norix
