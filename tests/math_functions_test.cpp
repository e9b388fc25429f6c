// Host and device math wrappers agree; products are checked against a naive reference on small
// integers, where float arithmetic is exact.
#include "norix/util/math_functions.hpp"

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/util/device.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

// A device copy of a host vector, freed with the object.
template <typename Dtype>
class DeviceArray {
 public:
  // An empty vector asks for one byte instead of zero, while the copy still moves bytes() = 0.
  // bytes() reads n_, which the initializer list has already set when the body runs.
  explicit DeviceArray(const std::vector<Dtype>& host) : n_(host.size()) {
    CUDA_CHECK(cudaMalloc(&ptr_, bytes() ? bytes() : 1));
    CUDA_CHECK(cudaMemcpy(ptr_, host.data(), bytes(), cudaMemcpyHostToDevice));
  }
  ~DeviceArray() { CUDA_CHECK(cudaFree(ptr_)); }
  Dtype* get() { return ptr_; }
  // Copies the present device contents into a new vector, so call it after the wrapper whose
  // output is wanted. The device memory is left as it was.
  std::vector<Dtype> host() const {
    std::vector<Dtype> out(n_);
    CUDA_CHECK(cudaMemcpy(out.data(), ptr_, bytes(), cudaMemcpyDeviceToHost));
    return out;
  }

 private:
  size_t bytes() const { return n_ * sizeof(Dtype); }
  size_t n_;
  Dtype* ptr_ = nullptr;
};

// Draws n integers from -4 to 4, both ends included. The same seed gives the same vector, and the
// tests use a different seed per operand so that inputs differ. Expected values are computed from
// these vectors, so no test depends on the exact numbers drawn.
template <typename Dtype>
std::vector<Dtype> SmallIntegers(int n, int seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-4, 4);
  std::vector<Dtype> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

template <typename Dtype>
class MathFunctionsTest : public ::testing::Test {};
TYPED_TEST_SUITE(MathFunctionsTest, testing::TestDtypes);

TYPED_TEST(MathFunctionsTest, GemmAllTransposesBothBetasAgainstReference) {
  typedef TypeParam Dtype;
  // Three different sizes make a mix-up of dimensions or leading dimensions change the result.
  const int M = 2, N = 3, K = 4;
  for (CBLAS_TRANSPOSE ta : {CblasNoTrans, CblasTrans}) {
    for (CBLAS_TRANSPOSE tb : {CblasNoTrans, CblasTrans}) {
      for (Dtype beta : {Dtype(0), Dtype(1)}) {
        SCOPED_TRACE(::testing::Message()
                     << "transA " << ta << " transB " << tb << " beta " << beta);
        const std::vector<Dtype> A = SmallIntegers<Dtype>(M * K, 1);
        const std::vector<Dtype> B = SmallIntegers<Dtype>(K * N, 2);
        const std::vector<Dtype> C0 = SmallIntegers<Dtype>(M * N, 3);
        // op(A)(i, k) and op(B)(k, j) in the row-major storage of A and B.
        std::vector<Dtype> expected(M * N);
        for (int i = 0; i < M; ++i) {
          for (int j = 0; j < N; ++j) {
            Dtype sum = 0;
            for (int k = 0; k < K; ++k) {
              // A transposed A is stored as K rows of M. For i = 1, k = 2 the plain case reads A[1
              // * 4 + 2] = A[6] and the transposed one A[2 * 2 + 1] = A[5].
              const Dtype a = ta == CblasNoTrans ? A[i * K + k] : A[k * M + i];
              const Dtype b = tb == CblasNoTrans ? B[k * N + j] : B[j * K + k];
              sum += a * b;
            }
            // The factor 2 is the alpha passed to both wrappers below. The largest possible
            // magnitude is 2 * 4 * 16 + 4 = 132, far inside the range where float holds integers
            // exactly.
            expected[i * N + j] = 2 * sum + beta * C0[i * N + j];
          }
        }
        // gemm writes its output in place, so host and device each start from their own copy of
        // C0.
        std::vector<Dtype> host = C0;
        norix_cpu_gemm<Dtype>(ta, tb, M, N, K, 2, A.data(), B.data(), beta, host.data());
        EXPECT_EQ(host, expected);

        DeviceArray<Dtype> dA(A), dB(B), dC(C0);
        norix_gpu_gemm<Dtype>(ta, tb, M, N, K, 2, dA.get(), dB.get(), beta, dC.get());
        EXPECT_EQ(dC.host(), expected);
      }
    }
  }
}

TYPED_TEST(MathFunctionsTest, GemmWithBetaZeroIgnoresUninitialisedDeviceOutput) {
  typedef TypeParam Dtype;
  const std::vector<Dtype> A = SmallIntegers<Dtype>(6, 4), B = SmallIntegers<Dtype>(6, 5);
  // A raw allocation is used because DeviceArray would fill the memory from a host vector. If the
  // old contents were multiplied by beta 0 instead of ignored, a NaN among them would remain NaN
  // in the result.
  Dtype* C = nullptr;
  CUDA_CHECK(cudaMalloc(&C, 4 * sizeof(Dtype)));  // poisoned, never written
  DeviceArray<Dtype> dA(A), dB(B);
  norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, 2, 2, 3, 1, dA.get(), dB.get(), 0, C);
  // expected starts at zero, so the host result does not depend on how the host wrapper treats old
  // output.
  std::vector<Dtype> out(4), expected(4, 0);
  norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, 2, 2, 3, 1, A.data(), B.data(), 0,
                        expected.data());
  CUDA_CHECK(cudaMemcpy(out.data(), C, 4 * sizeof(Dtype), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(C));
  EXPECT_EQ(out, expected);
}

TYPED_TEST(MathFunctionsTest, GemvBothWays) {
  typedef TypeParam Dtype;
  const int M = 3, N = 5;
  const std::vector<Dtype> A = SmallIntegers<Dtype>(M * N, 6);
  for (CBLAS_TRANSPOSE t : {CblasNoTrans, CblasTrans}) {
    // A has 3 rows of 5. Untransposed, x has 5 elements and y has 3; transposed, x has 3 and y has
    // 5. M and N are passed to the wrappers unchanged in both cases.
    const int xn = t == CblasNoTrans ? N : M;
    const int yn = t == CblasNoTrans ? M : N;
    const std::vector<Dtype> x = SmallIntegers<Dtype>(xn, 7);
    const std::vector<Dtype> y0 = SmallIntegers<Dtype>(yn, 8);
    std::vector<Dtype> expected(yn);
    for (int i = 0; i < yn; ++i) {
      Dtype sum = 0;
      // Row i of the transposed matrix is column i of A, so the last term, i = 4 and j = 2, reads
      // A[2 * 5 + 4] = A[14], the final element.
      for (int j = 0; j < xn; ++j) sum += (t == CblasNoTrans ? A[i * N + j] : A[j * N + i]) * x[j];
      expected[i] = 3 * sum + 1 * y0[i];
    }
    std::vector<Dtype> host = y0;
    norix_cpu_gemv<Dtype>(t, M, N, 3, A.data(), x.data(), 1, host.data());
    EXPECT_EQ(host, expected);
    DeviceArray<Dtype> dA(A), dx(x), dy(y0);
    norix_gpu_gemv<Dtype>(t, M, N, 3, dA.get(), dx.get(), 1, dy.get());
    EXPECT_EQ(dy.host(), expected);
  }
}

TYPED_TEST(MathFunctionsTest, VectorRoutinesAgreeOnBothSides) {
  typedef TypeParam Dtype;
  const int n = 37;
  const std::vector<Dtype> X = SmallIntegers<Dtype>(n, 9), Y0 = SmallIntegers<Dtype>(n, 10);
  std::vector<Dtype> expected(n);

  // axpy
  for (int i = 0; i < n; ++i) expected[i] = 3 * X[i] + Y0[i];
  // host and expected are reused through the whole test, so each section must refill both before
  // its call.
  std::vector<Dtype> host = Y0;
  norix_axpy<Dtype>(n, 3, X.data(), host.data());
  EXPECT_EQ(host, expected);
  {
    DeviceArray<Dtype> dx(X), dy(Y0);
    norix_gpu_axpy<Dtype>(n, 3, dx.get(), dy.get());
    EXPECT_EQ(dy.host(), expected);
  }
  // axpby, beta 0 and 1 and other
  for (Dtype beta : {Dtype(0), Dtype(1), Dtype(-2)}) {
    for (int i = 0; i < n; ++i) expected[i] = 3 * X[i] + beta * Y0[i];
    host = Y0;
    norix_axpby<Dtype>(n, 3, X.data(), beta, host.data());
    EXPECT_EQ(host, expected);
    DeviceArray<Dtype> dx(X), dy(Y0);
    norix_gpu_axpby<Dtype>(n, 3, dx.get(), beta, dy.get());
    EXPECT_EQ(dy.host(), expected);
  }
  // scal
  for (int i = 0; i < n; ++i) expected[i] = -2 * X[i];
  host = X;
  norix_scal<Dtype>(n, -2, host.data());
  EXPECT_EQ(host, expected);
  {
    DeviceArray<Dtype> dx(X);
    norix_gpu_scal<Dtype>(n, -2, dx.get());
    EXPECT_EQ(dx.host(), expected);
  }
  // copy
  host.assign(n, 0);
  norix_copy<Dtype>(n, X.data(), host.data());
  EXPECT_EQ(host, X);
  {
    DeviceArray<Dtype> dx(X), dy(Y0);
    // dy starts as Y0, drawn from another seed, so a copy that moved nothing would leave the wrong
    // values.
    norix_gpu_copy<Dtype>(n, dx.get(), dy.get());
    EXPECT_EQ(dy.host(), X);
  }
  // dot (host pointer mode: the result lands in host memory)
  Dtype dot = 0;
  // The sum is at most 37 * 16 = 592 in magnitude, so float holds it exactly in any order of
  // addition and equality is a fair test.
  for (int i = 0; i < n; ++i) dot += X[i] * Y0[i];
  EXPECT_EQ(norix_cpu_dot<Dtype>(n, X.data(), Y0.data()), dot);
  {
    DeviceArray<Dtype> dx(X), dy(Y0);
    Dtype out = -1;
    norix_gpu_dot<Dtype>(n, dx.get(), dy.get(), &out);
    EXPECT_EQ(out, dot);
  }
  // element-wise product
  for (int i = 0; i < n; ++i) expected[i] = X[i] * Y0[i];
  host.assign(n, 0);
  norix_mul<Dtype>(n, X.data(), Y0.data(), host.data());
  EXPECT_EQ(host, expected);
  {
    DeviceArray<Dtype> dx(X), dy(Y0), dz(std::vector<Dtype>(n, 0));
    norix_gpu_mul<Dtype>(n, dx.get(), dy.get(), dz.get());
    EXPECT_EQ(dz.host(), expected);
  }
}

TYPED_TEST(MathFunctionsTest, ElementWiseHostRoutines) {
  typedef TypeParam Dtype;
  // The fractions are powers of two, so the sums, quotients and squares below are exact in float
  // too and can be compared with EXPECT_EQ. For example, 0.5 / 0.25 gives 2 and 0.25 squared gives
  // 0.0625.
  const std::vector<Dtype> a = {1, -2, 3, 0.5}, b = {2, 4, -1, 0.25};
  std::vector<Dtype> y(4);
  norix_sqr<Dtype>(4, a.data(), y.data());
  EXPECT_EQ(y, std::vector<Dtype>({1, 4, 9, 0.25}));
  norix_add<Dtype>(4, a.data(), b.data(), y.data());
  EXPECT_EQ(y, std::vector<Dtype>({3, 2, 2, 0.75}));
  norix_sub<Dtype>(4, a.data(), b.data(), y.data());
  EXPECT_EQ(y, std::vector<Dtype>({-1, -6, 4, 0.25}));
  norix_div<Dtype>(4, a.data(), b.data(), y.data());
  EXPECT_EQ(y, std::vector<Dtype>({0.5, -0.5, -3, 2}));
  norix_powx<Dtype>(4, b.data(), Dtype(2), y.data());
  EXPECT_EQ(y, std::vector<Dtype>({4, 16, 1, 0.0625}));
  const std::vector<Dtype> zero = {0, 1};
  std::vector<Dtype> e(2);
  norix_exp<Dtype>(2, zero.data(), e.data());
  EXPECT_EQ(e[0], 1);
  // e has no exact binary form, so this one needs a tolerance, wide enough for float rounding.
  EXPECT_NEAR(e[1], 2.718281828459045, 1e-6);
}

TYPED_TEST(MathFunctionsTest, RandomWrappersStayInRangeAndFollowTheSeed) {
  typedef TypeParam Dtype;
  std::vector<Dtype> a(1000), b(1000);
  Norix::set_random_seed(7);
  norix_vRngUniform<Dtype>(1000, a.data(), -2, 3);
  for (Dtype v : a) {
    EXPECT_GE(v, -2);
    EXPECT_LE(v, 3);
  }
  // Seeding again with the same value restarts the stream. Without it the second draw would
  // continue after the first and differ from it.
  Norix::set_random_seed(7);
  norix_vRngUniform<Dtype>(1000, b.data(), -2, 3);
  EXPECT_EQ(a, b);
  norix_vRngGaussian<Dtype>(1000, b.data(), 5, 0.5);
  double mean = 0;
  for (Dtype v : b) mean += v / 1000.0;
  // The mean of 1000 draws with sigma 0.5 has a standard error of about 0.016, so 0.1 leaves
  // roughly six standard errors of room.
  EXPECT_NEAR(mean, 5, 0.1);
}

// A negative sigma and a lower bound above the upper one are invalid arguments. Using float for
// one draw and double for the other covers both the vs and the vd prefix in the message.
TEST(MathFunctionsDeathTest, RandomDrawsAreChecked) {
  std::vector<float> r(4);
  EXPECT_FATAL(norix_vRngGaussian<float>(4, r.data(), 0, -1),
               "Check failed: (vsRngGaussian(0, Norix::vsl_stream(), n, r, a, sigma)) == 0");
  std::vector<double> d(4);
  EXPECT_FATAL(norix_vRngUniform<double>(4, d.data(), 1, 0),
               "Check failed: (vdRngUniform(0, Norix::vsl_stream(), n, r, a, b)) == 0");
}

#if NORIX_EMULATED_DEVICE
// Every device wrapper names its cuBLAS call, arguments as written, when the call fails (here:
// host memory where the device expects device memory, which only the emulated device refuses at
// the call).
template <typename Dtype>
void ExpectEveryCublasCheckText(const std::string& p) {
  std::vector<Dtype> h(16, 1);
  Dtype* x = h.data();
  Dtype out = 0;
  const std::string ok = " == CUBLAS_STATUS_SUCCESS";
  // cuBLAS is column-major, so a row-major product is computed as its transpose: B comes before A
  // and N before M, each matrix with its own transpose flag.
  EXPECT_FATAL(norix_gpu_gemm<Dtype>(CblasNoTrans, CblasTrans, 2, 2, 2, 1, x, x, 0, x),
               "Check failed: (cublas" + p +
                   "gemm_v2(Norix::cublas_handle(), cuTransB, cuTransA, N, M, K, &alpha, B, ldb, "
                   "A, lda, &beta, C, N))" +
                   ok);
  EXPECT_FATAL(norix_gpu_gemv<Dtype>(CblasNoTrans, 2, 2, 1, x, x, 0, x),
               "Check failed: (cublas" + p +
                   "gemv_v2(Norix::cublas_handle(), cuTransA, N, M, &alpha, A, N, x, 1, &beta, y, "
                   "1))" +
                   ok);
  EXPECT_FATAL(
      norix_gpu_axpy<Dtype>(4, 1, x, x),
      "Check failed: (cublas" + p + "axpy_v2(Norix::cublas_handle(), N, &alpha, X, 1, Y, 1))" + ok);
  // The call that fails first is the scal, so axpby scales Y by beta before it adds alpha times X.
  // The message carries the same argument text as the scal check below.
  EXPECT_FATAL(
      norix_gpu_axpby<Dtype>(4, 1, x, 2, x),
      "Check failed: (cublas" + p + "scal_v2(Norix::cublas_handle(), N, &alpha, X, 1))" + ok);
  EXPECT_FATAL(
      norix_gpu_copy<Dtype>(4, x, x),
      "Check failed: (cublas" + p + "copy_v2(Norix::cublas_handle(), N, X, 1, Y, 1))" + ok);
  EXPECT_FATAL(
      norix_gpu_scal<Dtype>(4, 2, x),
      "Check failed: (cublas" + p + "scal_v2(Norix::cublas_handle(), N, &alpha, X, 1))" + ok);
  EXPECT_FATAL(
      norix_gpu_dot<Dtype>(4, x, x, &out),
      "Check failed: (cublas" + p + "dot_v2(Norix::cublas_handle(), n, x, 1, y, 1, out))" + ok);
}

TEST(MathFunctionsDeathTest, EveryCublasCheckNamesItsCall) {
  ExpectEveryCublasCheckText<float>("S");
  ExpectEveryCublasCheckText<double>("D");
}
#endif  // NORIX_EMULATED_DEVICE

// The launch convention: 512 threads per block, (n + 511) / 512 blocks, nothing for n = 0, and
// a grid capped at the device's limit still covering every index.
TEST(KernelLaunchTest, GeometryFollowsTheConvention) {
  struct Case {
    int n, grid;
  };
  // By the rule, 512 gives 1023 / 512 = 1 block, 513 gives 1024 / 512 = 2 and 5000 gives 5511 /
  // 512 = 10.
  for (const Case& c : {Case{1, 1}, Case{512, 1}, Case{513, 2}, Case{5000, 10}}) {
    std::vector<float> a(c.n, 2), b(c.n, 3);
    DeviceArray<float> da(a), db(b), dy(std::vector<float>(c.n, 0));
    norix_gpu_mul<float>(c.n, da.get(), db.get(), dy.get());
    NORIX_IF_EMULATED_DEVICE(EXPECT_EQ(emu::LastLaunch().grid, c.grid) << c.n);
    NORIX_IF_EMULATED_DEVICE(EXPECT_EQ(emu::LastLaunch().block, kThreadsPerBlock));
    EXPECT_EQ(dy.host(), std::vector<float>(c.n, 6));
  }
  // Adding 511 in int would overflow. In wider arithmetic, 2147484158 / 512 rounds down to
  // 4194304.
  EXPECT_EQ(GridBlocks(2147483647), 4194304);  // no overflow near INT_MAX
}

// The device loop's step near INT_MAX: a full grid for n = 2^31 - 1 has a stride of 2^31, and
// the next index must end the loop instead of wrapping to a negative one.
TEST(KernelLaunchTest, GridStrideStepNeverWrapsPastN) {
  struct Case {
    int index;
    long long stride;
    int n, next;
  };
  // Widening before the multiplication matters: 4194304 * 512 is 2^31, one more than an int can
  // hold.
  const long long full = int64_t(GridBlocks(INT_MAX)) * kThreadsPerBlock;
  for (const Case& c :
       {Case{0, 512, 1000, 512}, Case{600, 512, 1000, 1000}, Case{0, full, INT_MAX, INT_MAX},
        Case{INT_MAX - 1, 3 * 65535, INT_MAX, INT_MAX}, Case{1 << 30, 1 << 30, INT_MAX, INT_MAX}}) {
    // The step is index plus stride, held at n when it would go beyond: 600 + 512 = 1112 becomes
    // 1000, and 2^30 + 2^30 becomes INT_MAX. A result of n ends a loop that runs while the index
    // is below n.
    EXPECT_EQ(KernelLoopNext(c.index, c.stride, c.n), c.next) << c.index << " + " << c.stride;
  }
}

#if NORIX_EMULATED_DEVICE
TEST(KernelLaunchTest, ZeroWorkLaunchesNothing) {
  // Earlier tests may have launched kernels, so the count has to start from zero here.
  emu::ResetCounters();
  norix_gpu_mul<float>(0, nullptr, nullptr, nullptr);
  EXPECT_EQ(emu::GetCounters().launches, 0);
}

// 40000 elements would take 40511 / 512 = 79 blocks. With 3 blocks there are 1536 threads, so each
// must step through up to 27 indices. b is all ones, so the product equals a, and the -1 put in dy
// beforehand marks any index not reached.
TEST(KernelLaunchTest, CappedGridStillCoversEveryIndex) {
  const int n = 40000;
  std::vector<double> a(n), b(n, 1);
  for (int i = 0; i < n; ++i) a[i] = i;
  DeviceArray<double> da(a), db(b), dy(std::vector<double>(n, -1));
  emu::SetMaxGridSizeForTest(3);
  norix_gpu_mul<double>(n, da.get(), db.get(), dy.get());
  // Replaces the cap of 3 straight after the launch it was meant for, before the checks run.
  emu::SetMaxGridSizeForTest(0);
  EXPECT_EQ(emu::LastLaunch().grid, 3);
  EXPECT_EQ(dy.host(), a);
}

// n is 4 because a call with n = 0 launches nothing and so could not report a failed launch.
TEST(KernelLaunchDeathTest, AFailedLaunchIsReported) {
  EXPECT_FATAL(
      {
        emu::SetDeviceCountForTest(0);
        norix_gpu_mul<float>(4, nullptr, nullptr, nullptr);
      },
      "Cuda kernel failed. Error: no CUDA-capable device is detected");
}
#endif  // NORIX_EMULATED_DEVICE

}  // namespace
}  // namespace norix
