// The process-wide context (compute mode, phase, BLAS and random handles) and the status checks
// that every call into the device platform and MKL goes through.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "norix/platform/gpu.hpp"
#include "norix/platform/mkl.hpp"

// Each check prints the call itself as its condition, e.g.
// "Check failed: (cudaMalloc(&gpu_ptr_, size_)) == cudaSuccess (2 vs. 0)".
#define CUDA_CHECK(condition) CHECK_EQ((condition), cudaSuccess)
#define CUBLAS_CHECK(condition) CHECK_EQ((condition), CUBLAS_STATUS_SUCCESS)
#define CURAND_CHECK(condition) CHECK_EQ((condition), CURAND_STATUS_SUCCESS)
#define VSL_CHECK(condition) CHECK_EQ((condition), VSL_STATUS_OK)

// Instantiates a class template for both element types.
#define INSTANTIATE_CLASS(classname) \
  template class classname<float>;   \
  template class classname<double>

// Forbids copying and assignment.
#define DISABLE_COPY_AND_ASSIGN(classname) \
  classname(const classname&) = delete;    \
  classname& operator=(const classname&) = delete

namespace norix {

// The one context of the process, created on first use by whichever thread asks first.
class Norix {
 public:
  // Fixed 32-bit enumerations: solver_mode stores the mode numbers, and any stored value stays
  // defined until a dispatch rejects it with "Unknown norix mode.".
  enum Mode : int32_t { CPU = 0, GPU = 1 };
  enum Phase : int32_t { TRAIN = 0, TEST = 1 };

  ~Norix();
  static Norix& Get();

  static cublasHandle_t cublas_handle() { return Get().cublas_handle_; }
  static curandGenerator_t curand_generator() { return Get().curand_generator_; }
  static VSLStreamStatePtr vsl_stream() { return Get().vsl_stream_; }

  // The lock of the two random sources, which nets on several threads share: every draw from the
  // VSL stream or the cuRAND generator holds it for its one call (fetching the handle under it),
  // and set_random_seed and SetDevice hold it while they replace them.
  static std::mutex& random_mutex();

  // Mode and phase may be read by a prefetch worker while the main thread writes them; a read
  // yields the old or the new value.
  static Mode mode() { return static_cast<Mode>(Get().mode_.load(std::memory_order_relaxed)); }
  static void set_mode(Mode mode) { Get().mode_.store(mode, std::memory_order_relaxed); }
  static Phase phase() { return static_cast<Phase>(Get().phase_.load(std::memory_order_relaxed)); }
  static void set_phase(Phase phase) { Get().phase_.store(phase, std::memory_order_relaxed); }

  // Re-seeds the cuRAND generator and the VSL stream, so that both sequences repeat.
  static void set_random_seed(unsigned int seed);
  // Makes device_id current and moves the cuBLAS handle and the cuRAND generator to it.
  static void SetDevice(int device_id);
  // Prints the current device's properties to standard output.
  static void DeviceQuery();

 protected:
  cublasHandle_t cublas_handle_;
  curandGenerator_t curand_generator_;
  VSLStreamStatePtr vsl_stream_;
  std::atomic<int32_t> mode_;
  std::atomic<int32_t> phase_;

  static std::shared_ptr<Norix> singleton_;

 private:
  Norix();
  DISABLE_COPY_AND_ASSIGN(Norix);
};

// A seed in [0, 104728] made from the time and the process id.
int64_t cluster_seedgen();
// The arithmetic of cluster_seedgen for a given time and process id (exposed for tests).
int64_t cluster_seed_from(int64_t time_seconds, int64_t pid);

}  // namespace norix
