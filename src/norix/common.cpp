#include "norix/common.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "norix/util/device.hpp"
#include "norix/util/fork_lock.hpp"

namespace norix {

// Empty until the first Get; the destructor then runs when the last shared owner lets go.
std::shared_ptr<Norix> Norix::singleton_;

namespace {

// For a device selection that failed: device_id against the devices this machine has.
std::string DevicesPresent(const int device_id) {
  // A failed query counts as no device. With two devices the text ends in "2 CUDA devices are
  // present, so device_id must lie in [0, 1]."
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
  std::string text = "Cannot select CUDA device " + std::to_string(device_id) + " (device_id): ";
  if (count == 0) return text + "no CUDA device is present; run in CPU mode (solver_mode: 0).";
  return text + std::to_string(count) + " CUDA device" + (count == 1 ? " is" : "s are") +
         " present, so device_id must lie in [0, " + std::to_string(count - 1) + "].";
}

}  // namespace

Norix& Norix::Get() {
  // Simultaneous first calls (a prefetch worker and the main thread) construct one context.
  static std::once_flag once;
  std::call_once(once, [] { singleton_.reset(new Norix()); });
  return *singleton_;
}

std::mutex& Norix::random_mutex() {
  static std::mutex* mu = [] {
    std::mutex* created = new std::mutex;  // never destroyed: a draw may come at any time
    // Held across a draw, which looks up the platform's registries (locks of their own): a
    // child forked meanwhile finds it free and the sources whole.
    LockAroundForkFirst(*created);
    return created;
  }();
  return *mu;
}

// Mixes time and process id into a seed from 0 to 104728. With time 1 and pid 100: 181 * (35900 -
// 29797) = 1104643, and the remainder is 57353. With pid 1 the product is -5328278, the remainder
// -91828 and the seed 91828.
int64_t cluster_seed_from(int64_t time_seconds, int64_t pid) {
  // The products wrap as two's complement; forming them unsigned keeps that defined.
  const uint64_t t = static_cast<uint64_t>(time_seconds);
  const uint64_t p = static_cast<uint64_t>(pid);
  const int64_t a = static_cast<int64_t>((t * 181u) * (p * 359u - 29797u));
  // 104729 is the 10000th prime; % truncates toward zero, so |r| < 104729.
  const int64_t r = a % 104729;
  return r < 0 ? -r : r;
}

// The clock counts whole seconds, so calls within the same second of one process return the same
// seed.
int64_t cluster_seedgen() {
  return cluster_seed_from(static_cast<int64_t>(time(nullptr)), static_cast<int64_t>(getpid()));
}

// Starts in CPU mode and the TRAIN phase, whatever devices are present.
Norix::Norix()
    : cublas_handle_(nullptr),
      curand_generator_(nullptr),
      vsl_stream_(nullptr),
      mode_(Norix::CPU),
      phase_(Norix::TRAIN) {
  // A machine without a usable device still serves CPU mode: failures here are only logged.
  if (cublasCreate_v2(&cublas_handle_) != CUBLAS_STATUS_SUCCESS) {
    LOG(ERROR) << "Cannot create Cublas handle. Cublas won't be available.";
    // The destructor and SetDevice destroy whatever is not null, so a failed creation must leave
    // null behind.
    cublas_handle_ = nullptr;
  }
  // A generator that was created but cannot be seeded stays in place.
  if (curandCreateGenerator(&curand_generator_, CURAND_RNG_PSEUDO_DEFAULT) !=
      CURAND_STATUS_SUCCESS) {
    curand_generator_ = nullptr;
    LOG(ERROR) << "Cannot create Curand generator. Curand won't be available.";
  } else if (curandSetPseudoRandomGeneratorSeed(curand_generator_, cluster_seedgen()) !=
             CURAND_STATUS_SUCCESS) {
    LOG(ERROR) << "Cannot create Curand generator. Curand won't be available.";
  }
  if (vslNewStream(&vsl_stream_, VSL_BRNG_MT19937, static_cast<MKL_UINT>(cluster_seedgen())) !=
      VSL_STATUS_OK) {
    LOG(ERROR) << "Cannot create vsl stream. VSL random number generator "
               << "won't be available.";
    vsl_stream_ = nullptr;
  }
}

Norix::~Norix() {
  if (cublas_handle_) CUBLAS_CHECK(cublasDestroy_v2(cublas_handle_));
  if (curand_generator_) CURAND_CHECK(curandDestroyGenerator(curand_generator_));
  if (vsl_stream_) VSL_CHECK(vslDeleteStream(&vsl_stream_));
}

void Norix::set_random_seed(unsigned int seed) {
  std::lock_guard<std::mutex> lock(random_mutex());
  if (Get().curand_generator_) {
    CURAND_CHECK(curandDestroyGenerator(curand_generator()));
    CURAND_CHECK(curandCreateGenerator(&Get().curand_generator_, CURAND_RNG_PSEUDO_DEFAULT));
    CURAND_CHECK(curandSetPseudoRandomGeneratorSeed(curand_generator(), seed));
  } else {
    LOG(ERROR) << "Curand not available. Skipping setting the curand seed.";
  }
  // A stream that was never created has nothing to delete.
  if (Get().vsl_stream_) VSL_CHECK(vslDeleteStream(&(Get().vsl_stream_)));
  VSL_CHECK(vslNewStream(&(Get().vsl_stream_), VSL_BRNG_MT19937, seed));
}

void Norix::SetDevice(const int device_id) {
  int current_device;
  CUDA_CHECK(cudaGetDevice(&current_device)) << DevicesPresent(device_id);
  if (current_device == device_id) return;
  if (Get().cublas_handle_) CUBLAS_CHECK(cublasDestroy_v2(Get().cublas_handle_));
  std::lock_guard<std::mutex> lock(random_mutex());
  if (Get().curand_generator_) CURAND_CHECK(curandDestroyGenerator(Get().curand_generator_));
  CUDA_CHECK(cudaSetDevice(device_id)) << DevicesPresent(device_id);
  CUBLAS_CHECK(cublasCreate_v2(&Get().cublas_handle_));
  CURAND_CHECK(curandCreateGenerator(&Get().curand_generator_, CURAND_RNG_PSEUDO_DEFAULT));
  CURAND_CHECK(curandSetPseudoRandomGeneratorSeed(Get().curand_generator_, cluster_seedgen()));
}

// Prints the properties of the current device only, and returns after one line when there is none.
void Norix::DeviceQuery() {
  cudaDeviceProp prop;
  int device;
  if (cudaSuccess != cudaGetDevice(&device)) {
    printf("No cuda device present.\n");
    return;
  }
  CUDA_CHECK(cudaGetDeviceProperties(&prop, device));
  // Attributes that newer toolkits no longer keep in cudaDeviceProp.
  int clock_rate = 0, overlap = 0, timeout = 0;
  CUDA_CHECK(cudaDeviceGetAttribute(&clock_rate, cudaDevAttrClockRate, device));
  CUDA_CHECK(cudaDeviceGetAttribute(&overlap, cudaDevAttrGpuOverlap, device));
  CUDA_CHECK(cudaDeviceGetAttribute(&timeout, cudaDevAttrKernelExecTimeout, device));
  printf("Device id:                     %d\n", device);
  printf("Major revision number:         %d\n", prop.major);
  printf("Minor revision number:         %d\n", prop.minor);
  printf("Name:                          %s\n", prop.name);
  printf("Total global memory:           %lu\n", static_cast<unsigned long>(prop.totalGlobalMem));
  printf("Total shared memory per block: %lu\n",
         static_cast<unsigned long>(prop.sharedMemPerBlock));
  printf("Total registers per block:     %d\n", prop.regsPerBlock);
  printf("Warp size:                     %d\n", prop.warpSize);
  printf("Maximum memory pitch:          %lu\n", static_cast<unsigned long>(prop.memPitch));
  printf("Maximum threads per block:     %d\n", prop.maxThreadsPerBlock);
  printf("Maximum dimension of block:    %d, %d, %d\n", prop.maxThreadsDim[0],
         prop.maxThreadsDim[1], prop.maxThreadsDim[2]);
  printf("Maximum dimension of grid:     %d, %d, %d\n", prop.maxGridSize[0], prop.maxGridSize[1],
         prop.maxGridSize[2]);
  printf("Clock rate:                    %d\n", clock_rate);
  printf("Total constant memory:         %lu\n", static_cast<unsigned long>(prop.totalConstMem));
  printf("Texture alignment:             %lu\n", static_cast<unsigned long>(prop.textureAlignment));
  printf("Concurrent copy and execution: %s\n", (overlap ? "Yes" : "No"));
  printf("Number of multiprocessors:     %d\n", prop.multiProcessorCount);
  printf("Kernel execution timeout:      %s\n", (timeout ? "Yes" : "No"));
}

// Gives the largest number of blocks a launch may have along x on the current device.
int MaxGridBlocks() {
#ifdef NORIX_CUDA
  // Asked once per device; launches come from the thread that owns the net.
  static std::atomic<int> cached[64];
  int device = 0, blocks = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return 65535;  // the smallest limit any device had
  const bool cacheable = device >= 0 && device < 64;
  // Zero marks a device not asked yet, as static atomics start at zero. The range test comes
  // first, so an id of 64 or more never indexes the array and is simply queried on each call.
  if (cacheable && (blocks = cached[device].load()) > 0) return blocks;
  if (cudaDeviceGetAttribute(&blocks, cudaDevAttrMaxGridDimX, device) != cudaSuccess) {
    // The fallback is not cached, so the next call asks the device again.
    return 65535;
  }
  if (cacheable) cached[device].store(blocks);
  return blocks;
#else
  return emu::MaxGridSize();
#endif
}

// A kernel launch returns no status of its own, so the error is read afterwards. Peeking leaves
// the error in place for later calls. Launches are asynchronous, so a fault during execution may
// only show up at a later check.
void CheckKernelLaunch() {
  const cudaError_t error = cudaPeekAtLastError();
  if (error != cudaSuccess) {
    LOG(FATAL) << "Cuda kernel failed. Error: " << cudaGetErrorString(error);
  }
}

}  // namespace norix
