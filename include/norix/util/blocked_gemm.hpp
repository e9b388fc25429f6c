// The host's matrix product, spread over the thread team: C = alpha * op(A) * op(B) + beta * C in
// either storage order, with the CBLAS arguments. norix_cpu_gemm makes its products through it,
// and so does the emulated device's cuBLAS.
#pragma once

#include <cstdint>

#include "norix/platform/mkl.hpp"

namespace norix {

// A product of at least this many multiply-adds (about a fifth of a millisecond on one core),
// made outside a parallel loop, is cut into blocks; a smaller one is not worth waking threads for.
constexpr int64_t kGemmSplitWork = int64_t{1} << 23;

// Products made inside a parallel loop (InsideParallelLoop), and products below kGemmSplitWork,
// are one single-threaded BLAS call. Any other is cut into blocks of whole rows or whole columns
// of C (along the longer side) that depend only on M, N and K, and the team computes the blocks,
// one single-threaded BLAS call each, on up to BlasThreads() threads. So the result is the same
// bits for any number of threads. (The bits of a blocked product can differ in the last place
// from one call over the whole of C: the BLAS's kernels round differently on the edges of a
// block.)
template <typename Dtype>
void BlockedGemm(CBLAS_ORDER order, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int M, int N,
                 int K, Dtype alpha, const Dtype* A, int lda, const Dtype* B, int ldb, Dtype beta,
                 Dtype* C, int ldc);

}  // namespace norix
