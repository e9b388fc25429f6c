// A process that forks while another of its threads computes: the child has only the forking
// thread, and must still find the library's locks free and get threads of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

// One pass: values in, y = a .* b and a product on the mode's side, the result read back; true
// when it is right. Big enough for the host team and for several launch chunks.
bool Pass(const Norix::Mode mode) {
  constexpr int kCount = 1 << 17;
  constexpr int kSide = 128;
  Blob<float> a(1, 1, 1, kCount), b(1, 1, 1, kCount), y(1, 1, 1, kCount);
  Blob<float> m(1, 1, kSide, kSide), p(1, 1, kSide, kSide);
  for (int i = 0; i < kCount; ++i) {
    a.mutable_cpu_data()[i] = static_cast<float>(i % 7);
    b.mutable_cpu_data()[i] = 2;
  }
  for (int i = 0; i < kSide * kSide; ++i) m.mutable_cpu_data()[i] = i % kSide == i / kSide;
  if (mode == Norix::GPU) {
    norix_gpu_mul<float>(kCount, a.gpu_data(), b.gpu_data(), y.mutable_gpu_data());
    norix_gpu_gemm<float>(CblasNoTrans, CblasNoTrans, kSide, kSide, kSide, 1.0f, m.gpu_data(),
                          m.gpu_data(), 0.0f, p.mutable_gpu_data());
  } else {
    const float* in = a.cpu_data();
    float* out = y.mutable_cpu_data();
    ParallelFor(kCount, 3, [&](const int64_t begin, const int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = in[i] * 2;
    });
    norix_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, kSide, kSide, kSide, 1.0f, m.cpu_data(),
                          m.cpu_data(), 0.0f, p.mutable_cpu_data());
  }
  for (int i = 0; i < kCount; ++i) {
    if (y.cpu_data()[i] != static_cast<float>(2 * (i % 7))) return false;
  }
  for (int i = 0; i < kSide * kSide; ++i) {
    if (p.cpu_data()[i] != static_cast<float>(i % kSide == i / kSide)) return false;
  }
  return true;
}

// Waits up to `seconds` for the child; kills it and returns false when it does not end by then.
bool EndsInTime(const pid_t child, const int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  return false;
}

TEST(ForkTest, AChildForkedWhileAnotherThreadComputesMakesItsOwnPass) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's AddressSanitizer takes no lock of its allocator around fork: a child forked
  // while another thread allocates can hang in its first malloc (seen here, in the sanitizer's
  // own code), which is no fault of the library's.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  // CUDA itself cannot run in a child forked after the parent used it: GPU mode on the emulated
  // device only.
  std::vector<Norix::Mode> modes{Norix::CPU};
  NORIX_IF_EMULATED_DEVICE(modes.push_back(Norix::GPU));
  for (const Norix::Mode mode : modes) {
    SCOPED_TRACE(mode == Norix::GPU ? "GPU mode (emulated device)" : "CPU mode");
    testing::ScopedHostThreads fixed(4);
    std::atomic<bool> stop{false};
    std::atomic<int> parent_passes{0};
    std::thread worker([&] {
      Norix::set_mode(mode);
      while (!stop.load()) {
        if (!Pass(mode)) ADD_FAILURE() << "a pass in the parent went wrong";
        parent_passes.fetch_add(1);
      }
    });
    while (parent_passes.load() == 0) std::this_thread::yield();
    int hung = 0, failed = 0;
    constexpr int kChildren = 60;
    for (int c = 0; c < kChildren; ++c) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        Norix::set_mode(mode);
        _exit(Pass(mode) ? 0 : 1);
      }
      int status = 0;
      if (!EndsInTime(child, 20, &status)) {
        ++hung;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * c % 1000));
    }
    stop = true;
    worker.join();
    Norix::set_mode(Norix::CPU);
    EXPECT_EQ(hung, 0) << "children that hung, of " << kChildren;
    EXPECT_EQ(failed, 0) << "children whose pass failed, of " << kChildren;
  }
}

}  // namespace
}  // namespace norix
