// The process context: seeds, re-seeding, device switches, the device report, and start-up
// without a device. Tests that need a context created under particular conditions run in a
// child process (EXPECT_EXIT), since the context is created once per process.
#include "norix/common.hpp"

#include <cstdlib>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/util/math_functions.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using ::testing::ExitedWithCode;
using testing::Literal;

// Runs a child-process body (the lambda keeps its commas out of the macro's arguments).
template <typename F>
void InChild(F body) {
  // A body must end the process itself, as the ones below do with std::exit: EXPECT_EXIT counts a
  // statement that returns as a failure. The parent sees just the exit status and stderr, so a
  // body folds its checks into one bool instead of using EXPECT macros.
  body();
}

// The seed is the absolute value of a remainder, so it is never negative. The rows cover ordinary
// inputs, a wrapping product, a negative one (50 - 83 is below 0), the largest time and a zero
// factor.
TEST(ClusterSeedTest, FollowsTheWrappingArithmetic) {
  struct Case {
    int64_t time, pid, seed;
  };
  // Expected values computed independently with 64-bit wrapping products.
  const Case cases[] = {
      {1000, 100, 66237},
      {1766000000, 12345, 77588},
      {int64_t(1) << 40, int64_t(1) << 22, 93149},  // the product wraps
      {1000, 50, 85454},                            // negative product: |remainder|
      {INT64_MAX, 2147483647, 73587},
      {1766000000, 83, 0},  // (pid - 83) is 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cluster_seed_from(c.time, c.pid), c.seed) << c.time << " " << c.pid;
  }
  // This call takes no inputs a test could fix, so only its range can be checked: 0 to 104728, the
  // remainders of a division by 104729.
  const int64_t seed = cluster_seedgen();
  EXPECT_GE(seed, 0);
  EXPECT_LE(seed, 104728);
}

TEST(NorixContextTest, StartsInCpuModeAndTrainPhaseAndStoresAnyMode) {
  EXPECT_EXIT(InChild([] {
                // The cuBLAS handle is expected even though the mode is CPU: with a device
                // present, the context creates its device handles whatever the mode.
                bool ok = Norix::mode() == Norix::CPU && Norix::phase() == Norix::TRAIN &&
                          Norix::cublas_handle() != nullptr && Norix::vsl_stream() != nullptr;
                // 7 is no known mode. The setter stores it unchecked, and the error surfaces where
                // the mode is used, as when a blob is copied.
                Norix::set_mode(static_cast<Norix::Mode>(7));
                ok = ok && static_cast<int>(Norix::mode()) == 7;
                std::exit(ok ? 0 : 1);
              }),
              ExitedWithCode(0), "");
}

#if NORIX_EMULATED_DEVICE
TEST(NorixContextTest, WithoutADeviceLogsAndServesCpuMode) {
  EXPECT_EXIT(InChild([] {
                // Must come before anything that creates the context, since the device count
                // matters at creation and the context is created once.
                emu::SetDeviceCountForTest(0);
                std::vector<float> r(4);
                norix_vRngUniform<float>(4, r.data(), 0, 1);  // creates the context
                const bool ok = Norix::cublas_handle() == nullptr &&
                                Norix::curand_generator() == nullptr &&
                                Norix::mode() == Norix::CPU && Norix::vsl_stream() != nullptr;
                std::exit(ok ? 0 : 1);
              }),
              ExitedWithCode(0),
              Literal("Cannot create Cublas handle. Cublas won't be available.") + "(.|\n)*" +
                  Literal("Cannot create Curand generator. Curand won't be available."));
}

TEST(NorixContextTest, SetRandomSeedWithoutCurandStillSeedsTheHostStream) {
  EXPECT_EXIT(InChild([] {
                emu::SetDeviceCountForTest(0);
                std::vector<float> a(8), b(8);
                // Without a device generator the call logs and skips that part, then goes on to
                // seed the host stream instead of stopping.
                Norix::set_random_seed(1701);
                norix_vRngUniform<float>(8, a.data(), 0, 1);
                Norix::set_random_seed(1701);
                norix_vRngUniform<float>(8, b.data(), 0, 1);
                std::exit(a == b ? 0 : 1);
              }),
              ExitedWithCode(0),
              Literal("Curand not available. Skipping setting the curand seed."));
}
#endif  // NORIX_EMULATED_DEVICE

TEST(NorixContextTest, SetRandomSeedRepeatsBothSequences) {
  std::vector<double> a(16), b(16);
  Norix::set_random_seed(42);
  norix_vRngGaussian<double>(16, a.data(), 0, 1);
  // The first draw moved the stream on by 16 numbers, so equal results need this call to put it
  // back at its start. The comparison is exact, with no tolerance.
  Norix::set_random_seed(42);
  norix_vRngGaussian<double>(16, b.data(), 0, 1);
  EXPECT_EQ(a, b);

  // The device generator too.
  unsigned int* device = nullptr;
  CUDA_CHECK(cudaMalloc(&device, 16 * sizeof(unsigned int)));
  std::vector<unsigned int> x(16), y(16);
  Norix::set_random_seed(42);
  // The generator is fetched again after each seeding rather than kept in a variable, so the test
  // holds whether seeding resets it or replaces it.
  CURAND_CHECK(curandGenerate(Norix::curand_generator(), device, 16));
  // The numbers lie in device memory, which the host cannot compare directly; each sequence is
  // copied out before the next one overwrites the same buffer.
  CUDA_CHECK(cudaMemcpy(x.data(), device, 16 * sizeof(unsigned int), cudaMemcpyDeviceToHost));
  Norix::set_random_seed(42);
  CURAND_CHECK(curandGenerate(Norix::curand_generator(), device, 16));
  CUDA_CHECK(cudaMemcpy(y.data(), device, 16 * sizeof(unsigned int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(device));
  EXPECT_EQ(x, y);
}

TEST(NorixContextTest, SetDeviceToTheCurrentDeviceChangesNothing) {
  const cublasHandle_t handle = Norix::cublas_handle();
  const curandGenerator_t generator = Norix::curand_generator();
  // Takes device 0 to be the current one. Keeping the same handle and generator means pointers
  // fetched earlier stay valid and the random sequence is not restarted.
  Norix::SetDevice(0);
  EXPECT_EQ(Norix::cublas_handle(), handle);
  EXPECT_EQ(Norix::curand_generator(), generator);
}

#if NORIX_EMULATED_DEVICE
TEST(NorixContextTest, SetDeviceToAnotherDeviceReplacesTheDeviceHandlesOnly) {
  EXPECT_EXIT(InChild([] {
                emu::SetDeviceCountForTest(2);
                // Creates the context on the first device, so that SetDevice(1) below is a real
                // switch and the stream saved here predates it.
                Norix::Get();
                const VSLStreamStatePtr stream = Norix::vsl_stream();
                Norix::SetDevice(1);
                // Starts at a value that is no device id, so it cannot pass for device 1 unless
                // cudaGetDevice fills it in.
                int device = -1;
                CUDA_CHECK(cudaGetDevice(&device));
                // The host stream must be the very same pointer, which keeps the host's random
                // sequence running across a switch. The device handles are checked for presence
                // only, because a new one may happen to get the old one's address.
                const bool ok = device == 1 && Norix::vsl_stream() == stream &&
                                Norix::cublas_handle() != nullptr &&
                                Norix::curand_generator() != nullptr;
                std::exit(ok ? 0 : 1);
              }),
              ExitedWithCode(0), "");
}
#endif  // NORIX_EMULATED_DEVICE

// The check's own text, then the devices that are present.
TEST(NorixContextDeathTest, SetDeviceToAMissingDeviceIsFatal) {
  // 101 is the status cudaSetDevice returned, set against cudaSuccess, which is 0. The text
  // expects exactly one device; with n devices the allowed range ends at n - 1.
  EXPECT_FATAL(Norix::SetDevice(3),
               "Check failed: (cudaSetDevice(device_id)) == cudaSuccess (101 vs. 0) Cannot select "
               "CUDA device 3 (device_id): 1 CUDA device is present, so device_id must lie in [0, "
               "0].");
  EXPECT_FATAL(Norix::SetDevice(-1), "Cannot select CUDA device -1 (device_id): 1 CUDA device is");
#if NORIX_EMULATED_DEVICE
  EXPECT_FATAL(
      {
        emu::SetDeviceCountForTest(2);
        Norix::SetDevice(2);
      },
      "Cannot select CUDA device 2 (device_id): 2 CUDA devices are present, so device_id must "
      "lie in [0, 1].");
  // With no device the query for the current device fails first, so the message names
  // cudaGetDevice and its status 100, and gives advice in place of an id range.
  EXPECT_FATAL(
      {
        emu::SetDeviceCountForTest(0);
        Norix::SetDevice(0);
      },
      "Check failed: (cudaGetDevice(&current_device)) == cudaSuccess (100 vs. 0) Cannot select "
      "CUDA device 0 (device_id): no CUDA device is present; run in CPU mode (solver_mode: 0).");
#endif
}

#if NORIX_EMULATED_DEVICE
TEST(NorixContextTest, DeviceQueryWithoutADevicePrintsOneLine) {
  EXPECT_EXIT(InChild([] {
                emu::SetDeviceCountForTest(0);
                ::testing::internal::CaptureStdout();
                Norix::DeviceQuery();
                const std::string out = ::testing::internal::GetCapturedStdout();
                // The whole output is compared, so one extra line fails the test. Reaching this
                // exit also shows that a missing device is reported and not fatal.
                std::exit(out == "No cuda device present.\n" ? 0 : 1);
              }),
              ExitedWithCode(0), "");
}
#endif  // NORIX_EMULATED_DEVICE

TEST(NorixContextTest, DeviceQueryPrintsEighteenLines) {
  ::testing::internal::CaptureStdout();
  Norix::DeviceQuery();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Counts line ends, so the last line must be terminated too. A field added to the report changes
  // this number.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 18);
  EXPECT_THAT(out, ::testing::StartsWith("Device id:                     0\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("Maximum threads per block:     1024\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("Concurrent copy and execution: Yes\n"));
  // A real device's own: one that drives a display has a timeout.
  NORIX_IF_EMULATED_DEVICE(
      EXPECT_THAT(out, ::testing::EndsWith("Kernel execution timeout:      No\n")));
}

}  // namespace
}  // namespace norix
