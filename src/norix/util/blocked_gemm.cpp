#include "norix/util/blocked_gemm.hpp"

#include <algorithm>

#include "norix/util/parallel.hpp"

namespace norix {

namespace {

// Blocks of about this many multiply-adds, a few times what one block needs to hide the BLAS's
// packing of its operands ...
constexpr int64_t kBlockWork = int64_t{1} << 22;
// ... each at least this many rows or columns wide (narrower blocks cost the BLAS more than a
// tenth over one call: measured on 32 x 1024 x 800 and 64 x 1000 x 784 products), and at most
// this many, enough for a team of a few dozen threads to even out.
constexpr int kMinBlockWidth = 64;
constexpr int kMaxBlocks = 64;

void Gemm(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k,
          float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
          int ldc) {
  PrepareBlasProduct();
  cblas_sgemm(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void Gemm(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k,
          double alpha, const double* a, int lda, const double* b, int ldb, double beta, double* c,
          int ldc) {
  PrepareBlasProduct();
  cblas_dgemm(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace

template <typename Dtype>
void BlockedGemm(const CBLAS_ORDER order, const CBLAS_TRANSPOSE trans_a,
                 const CBLAS_TRANSPOSE trans_b, const int M, const int N, const int K,
                 const Dtype alpha, const Dtype* A, const int lda, const Dtype* B, const int ldb,
                 const Dtype beta, Dtype* C, const int ldc) {
  const int64_t work = int64_t{M} * N * K;
  const bool along_rows = M >= N;
  const int side = along_rows ? M : N;
  const int64_t wanted = std::min<int64_t>({work / kBlockWork, side / kMinBlockWidth, kMaxBlocks});
  if (InsideParallelLoop() || work < kGemmSplitWork || wanted < 2) {
    Gemm(order, trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  // Whole rows of C take the same rows of op(A) and all of op(B); whole columns the same columns
  // of op(B) and all of op(A). Where a row or column starts depends on the storage order.
  const bool row_major = order == CblasRowMajor;
  const int64_t a_row_step = row_major == (trans_a == CblasNoTrans) ? lda : 1;
  const int64_t b_column_step = row_major == (trans_b == CblasNoTrans) ? 1 : ldb;
  const int64_t c_row_step = row_major ? ldc : 1;
  const int64_t c_column_step = row_major ? 1 : ldc;
  const int width = static_cast<int>((side + wanted - 1) / wanted);
  const int blocks = (side + width - 1) / width;
  ParallelChunks(
      blocks, work / blocks,
      [&](const int64_t block, int) {
        const int first = static_cast<int>(block) * width;
        const int size = std::min(width, side - first);
        if (along_rows) {
          Gemm(order, trans_a, trans_b, size, N, K, alpha, A + a_row_step * first, lda, B, ldb,
               beta, C + c_row_step * first, ldc);
        } else {
          Gemm(order, trans_a, trans_b, M, size, K, alpha, A, lda, B + b_column_step * first, ldb,
               beta, C + c_column_step * first, ldc);
        }
      },
      BlasThreads());
}

template void BlockedGemm<float>(CBLAS_ORDER, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int, int, int,
                                 float, const float*, int, const float*, int, float, float*, int);
template void BlockedGemm<double>(CBLAS_ORDER, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int, int, int,
                                  double, const double*, int, const double*, int, double, double*,
                                  int);

}  // namespace norix
