#include "norix/util/blocked_gemm.hpp"

#include <cblas.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::SameBits;
using testing::ScopedHostThreads;

struct Product {
  CBLAS_ORDER order;
  CBLAS_TRANSPOSE ta, tb;
  int M, N, K;
  // Leading dimensions wider than the matrices, as the emulated device's callers may pass.
  int extra_ld;
  std::string Name() const {
    return std::string(order == CblasRowMajor ? "row" : "col") + (ta == CblasTrans ? " A^T" : "") +
           (tb == CblasTrans ? " B^T" : "") + " " + std::to_string(M) + "x" + std::to_string(N) +
           "x" + std::to_string(K);
  }
  // Rows and columns as stored.
  int ARows() const { return (order == CblasRowMajor) == (ta == CblasNoTrans) ? M : K; }
  int ACols() const { return (order == CblasRowMajor) == (ta == CblasNoTrans) ? K : M; }
  int BRows() const { return (order == CblasRowMajor) == (tb == CblasNoTrans) ? K : N; }
  int BCols() const { return (order == CblasRowMajor) == (tb == CblasNoTrans) ? N : K; }
  int CRows() const { return order == CblasRowMajor ? M : N; }
  int CCols() const { return order == CblasRowMajor ? N : M; }
  int lda() const { return ACols() + extra_ld; }
  int ldb() const { return BCols() + extra_ld; }
  int ldc() const { return CCols() + extra_ld; }
};

template <typename Dtype>
struct Operands {
  std::vector<Dtype> a, b, c;
  explicit Operands(const Product& p) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    a.resize(size_t(p.ARows()) * p.lda());
    b.resize(size_t(p.BRows()) * p.ldb());
    c.resize(size_t(p.CRows()) * p.ldc());
    for (Dtype& v : a) v = Dtype(u(rng));
    for (Dtype& v : b) v = Dtype(u(rng));
    for (Dtype& v : c) v = Dtype(u(rng));
  }
};

template <typename Dtype>
std::vector<Dtype> Blocked(const Product& p, const Operands<Dtype>& in) {
  std::vector<Dtype> c = in.c;
  BlockedGemm<Dtype>(p.order, p.ta, p.tb, p.M, p.N, p.K, Dtype(0.75), in.a.data(), p.lda(),
                     in.b.data(), p.ldb(), Dtype(-0.5), c.data(), p.ldc());
  return c;
}

// op(X)[i][j] of a stored matrix.
template <typename Dtype>
double At(const std::vector<Dtype>& x, const bool row_major, const bool trans, const int ld,
          const int i, const int j) {
  const int r = trans ? j : i, s = trans ? i : j;
  return row_major ? x[size_t(r) * ld + s] : x[size_t(s) * ld + r];
}

template <typename Dtype>
class BlockedGemmThreadCountTest : public ::testing::Test {};
TYPED_TEST_SUITE(BlockedGemmThreadCountTest, testing::TestDtypes);

// Products large enough to be cut into blocks (along rows when M >= N, else along columns), in
// both storage orders, with and without transposes, and one too small to be cut.
const std::vector<Product> kProducts = {
    {CblasRowMajor, CblasNoTrans, CblasNoTrans, 64, 1000, 160, 0},
    {CblasRowMajor, CblasTrans, CblasNoTrans, 900, 70, 150, 3},
    {CblasRowMajor, CblasNoTrans, CblasTrans, 130, 1030, 64, 0},
    {CblasColMajor, CblasNoTrans, CblasNoTrans, 1000, 64, 160, 0},
    {CblasColMajor, CblasTrans, CblasTrans, 70, 900, 150, 5},
    {CblasColMajor, CblasNoTrans, CblasTrans, 777, 200, 100, 0},
    {CblasRowMajor, CblasNoTrans, CblasNoTrans, 20, 30, 40, 0},
};

// The same bits at every team size, within rounding of the product and the same rows and
// columns written as the BLAS writes them (the padding of a wider leading dimension untouched).
TYPED_TEST(BlockedGemmThreadCountTest, SameBitsAtEveryTeamSizeAndTheProduct) {
  typedef TypeParam Dtype;
  for (const Product& p : kProducts) {
    SCOPED_TRACE(p.Name());
    const Operands<Dtype> in(p);
    std::vector<Dtype> one;
    {
      ScopedHostThreads fixed(1);
      one = Blocked(p, in);
    }
    for (const int threads : {2, 3, 7}) {
      ScopedHostThreads fixed(threads);
      EXPECT_TRUE(SameBits(one, Blocked(p, in))) << threads << " threads";
    }
    const bool row_major = p.order == CblasRowMajor;
    double worst = 0;
    for (int i = 0; i < p.M; ++i) {
      for (int j = 0; j < p.N; ++j) {
        double sum = 0;
        for (int k = 0; k < p.K; ++k) {
          sum += At(in.a, row_major, p.ta == CblasTrans, p.lda(), i, k) *
                 At(in.b, row_major, p.tb == CblasTrans, p.ldb(), k, j);
        }
        const size_t at = row_major ? size_t(i) * p.ldc() + j : size_t(j) * p.ldc() + i;
        const double expected = 0.75 * sum - 0.5 * in.c[at];
        worst = std::max(worst, std::abs(expected - one[at]));
      }
    }
    EXPECT_LT(worst, p.K * (sizeof(Dtype) == 4 ? 1e-6 : 1e-14)) << "largest error";
    for (int r = 0; r < p.CRows(); ++r) {
      for (int s = p.CCols(); s < p.ldc(); ++s) {
        ASSERT_EQ(one[size_t(r) * p.ldc() + s], in.c[size_t(r) * p.ldc() + s]) << "padding";
      }
    }
  }
}

// Inside a loop's body (here a loop of two chunks on the caller alone) a product is one BLAS
// call, whatever its size: the team is busy with the loop.
TYPED_TEST(BlockedGemmThreadCountTest, InsideALoopAProductIsOneCall) {
  typedef TypeParam Dtype;
  const Product& p = kProducts[0];
  const Operands<Dtype> in(p);
  std::vector<Dtype> whole = in.c;
  if constexpr (sizeof(Dtype) == 4) {
    cblas_sgemm(p.order, p.ta, p.tb, p.M, p.N, p.K, 0.75f, in.a.data(), p.lda(), in.b.data(),
                p.ldb(), -0.5f, whole.data(), p.ldc());
  } else {
    cblas_dgemm(p.order, p.ta, p.tb, p.M, p.N, p.K, 0.75, in.a.data(), p.lda(), in.b.data(),
                p.ldb(), -0.5, whole.data(), p.ldc());
  }
  for (const int threads : {1, 4}) {
    ScopedHostThreads fixed(threads);
    std::vector<Dtype> inside;
    ParallelChunks(2, 1, [&](const int64_t chunk, int) {
      EXPECT_TRUE(InsideParallelLoop());
      if (chunk == 0) inside = Blocked(p, in);
    });
    EXPECT_FALSE(InsideParallelLoop());
    EXPECT_TRUE(SameBits(whole, inside)) << threads << " threads";
  }
}

TEST(BlockedGemmTest, TheBlasRunsOnOneThread) {
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

// OPENBLAS_NUM_THREADS caps the threads of a product, never above the team's; read once per
// process, so each case runs in a child started with that environment.
TEST(BlockedGemmDeathTest, OpenblasNumThreadsCapsTheProductsThreads) {
  struct Case {
    const char* omp;
    const char* blas;
    int expected;
    bool warns;  // a value that is not a count is named, with what is used instead
  };
  const int cores = HostThreads();
  const std::vector<Case> cases = {{"3", "2", std::min(2, cores), false},
                                   {"3", "100", std::min(3, cores), false},
                                   {"2", nullptr, std::min(2, cores), false},
                                   {"2", "junk", std::min(2, cores), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.omp) + " / " + (c.blas ? c.blas : "(unset)"));
    setenv("OMP_NUM_THREADS", c.omp, 1);
    if (c.blas) setenv("OPENBLAS_NUM_THREADS", c.blas, 1);
    EXPECT_EXIT(
        {
          const int threads = BlasThreads();
          std::cerr << "blas threads " << threads << "\n";
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        (c.warns ? "OPENBLAS_NUM_THREADS=\"junk\" is not a positive whole number: the products "
                   "outside loops use up to " +
                       std::to_string(c.expected) + " threads, the host team's\\.\n"
                 : std::string("^")) +
            "blas threads " + std::to_string(c.expected) + "\n$");
    unsetenv("OMP_NUM_THREADS");
    unsetenv("OPENBLAS_NUM_THREADS");
  }
}

}  // namespace
}  // namespace norix
