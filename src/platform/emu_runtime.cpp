// The emulated CUDA runtime: device memory as a registered host heap, the device table, the
// last-error slot, the counters and the kernel launch pool.
//
// Contracts worth knowing when reading a failure:
// - A fresh cudaMalloc block is filled with 0xFF bytes (NaN for float and double), so that code
//   reading device memory it never wrote sees garbage instead of a lucky zero.
// - cudaMalloc(&p, 0) succeeds with a unique non-null pointer that owns no bytes: cudaFree
//   accepts it, but no address counts as inside it (IsDevicePointer(p) is false).
// - Allocations are 256-byte aligned, like the real device's, and the live total is limited to
//   the advertised totalGlobalMem.
// - The last error is kept per host thread, as the toolkit keeps it.
// - The shared state is heap-allocated and never destroyed: destructors of static objects that
//   free device memory at process exit still find it.
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/platform/emu_device.hpp"

namespace norix {
namespace emu {
namespace {

constexpr size_t kAlignment = 256;
constexpr size_t kTotalGlobalMem = size_t{8} << 30;  // 8 GiB
constexpr int kDefaultMaxGridSize = INT_MAX;
constexpr int kMaxThreadsPerBlock = 1024;
// Launches with fewer work items run on the calling thread: waking the pool costs more.
constexpr int64_t kInlineLaunchItems = 16384;
// Smallest chunk handed to one worker.
constexpr int64_t kMinChunkItems = 4096;
// Chunks per participating thread, so that an unevenly loaded machine still balances.
constexpr int64_t kChunksPerThread = 4;

struct DeviceState {
  std::mutex mu;
  // Block start address -> requested size in bytes (0 for zero-byte allocations).
  std::map<uintptr_t, size_t> blocks;
  size_t live_bytes = 0;
  Counters counters;
  int device_count = 1;
  int current_device = 0;
  LaunchGeometry last_launch;
};

DeviceState& State() {
  static DeviceState* state = new DeviceState;  // never destroyed, see above
  return *state;
}

std::atomic<int> max_grid_size{kDefaultMaxGridSize};

thread_local cudaError_t last_error = cudaSuccess;

cudaError_t Fail(cudaError_t error) {
  last_error = error;
  return error;
}

// The live block that contains p, or blocks.end(). Callers hold the state mutex.
std::map<uintptr_t, size_t>::const_iterator FindBlock(const DeviceState& s, const void* p) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  auto it = s.blocks.upper_bound(address);
  if (it == s.blocks.begin()) return s.blocks.end();
  --it;
  if (address < it->first + it->second) return it;
  return s.blocks.end();
}

// Whether [p, p + count) lies inside one live block (count > 0).
bool InOneBlock(const DeviceState& s, const void* p, size_t count) {
  auto it = FindBlock(s, p);
  if (it == s.blocks.end()) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  return count <= it->first + it->second - address;
}

// Whether [p, p + count) is host memory: non-null and overlapping no live block (count > 0).
bool IsHostRange(const DeviceState& s, const void* p, size_t count) {
  if (p == nullptr) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = count > UINTPTR_MAX - begin ? UINTPTR_MAX : begin + count;
  if (FindBlock(s, p) != s.blocks.end()) return false;
  // A block starting inside the range would overlap it.
  auto it = s.blocks.upper_bound(begin);
  return it == s.blocks.end() || it->first >= end;
}

// ---- the launch pool ---------------------------------------------------------------------

thread_local bool in_kernel = false;
thread_local int chunk_begin = 0;
thread_local int chunk_end = 0;

struct Job {
  const std::function<void()>* body = nullptr;
  int64_t n = 0;
  int64_t chunk_items = 0;
  int64_t chunks = 0;
  std::atomic<int64_t> next{0};
  int busy = 0;  // workers inside RunChunks; guarded by Pool::mu
};

void RunChunks(Job* job) {
  in_kernel = true;
  for (;;) {
    const int64_t chunk = job->next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= job->chunks) break;
    const int64_t begin = chunk * job->chunk_items;
    chunk_begin = static_cast<int>(begin);
    chunk_end = static_cast<int>(std::min(begin + job->chunk_items, job->n));
    (*job->body)();
  }
  in_kernel = false;
}

// A fixed set of worker threads, created on the first launch large enough to use them and
// never joined: they sleep on a condition variable until the process exits.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool;  // leaked, like the workers
    return *pool;
  }

  int participants() const { return static_cast<int>(workers_) + 1; }

  // Runs the job on the workers and the calling thread; returns when every chunk is done.
  void Run(Job* job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = job;
      ++generation_;
    }
    work_cv_.notify_all();
    RunChunks(job);
    std::unique_lock<std::mutex> lock(mu_);
    // Every chunk has been taken; wait for the workers still running one. Clearing job_ under
    // the same lock keeps late wakers from joining a finished job.
    done_cv_.wait(lock, [job] { return job->busy == 0; });
    job_ = nullptr;
  }

 private:
  Pool() {
    const unsigned hardware = std::thread::hardware_concurrency();
    workers_ = hardware == 0 ? 1 : hardware;
    for (unsigned i = 0; i < workers_; ++i) std::thread([this] { WorkerLoop(); }).detach();
  }

  void WorkerLoop() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return job_ != nullptr && generation_ != seen; });
      seen = generation_;
      Job* job = job_;
      ++job->busy;
      lock.unlock();
      RunChunks(job);
      lock.lock();
      if (--job->busy == 0) done_cv_.notify_all();
    }
  }

  unsigned workers_ = 0;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
};

std::mutex& LaunchMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

// ---- controls ----------------------------------------------------------------------------

Counters GetCounters() {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.counters;
}

void ResetCounters() {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.counters = Counters();
}

void SetDeviceCountForTest(int count) {
  CHECK(count >= 0 && count <= 2) << "emulated device count must be 0, 1 or 2, got " << count;
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.device_count = count;
  s.current_device = 0;
}

int DeviceCount() {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.device_count;
}

void SetMaxGridSizeForTest(int blocks) {
  CHECK_GE(blocks, 0) << "maximum grid size must be positive (or 0 for the default)";
  max_grid_size.store(blocks == 0 ? kDefaultMaxGridSize : blocks);
}

int MaxGridSize() {
  return max_grid_size.load();
}

LaunchGeometry LastLaunch() {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.last_launch;
}

bool IsDevicePointer(const void* p) {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return FindBlock(s, p) != s.blocks.end();
}

size_t LiveDeviceBytes() {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.live_bytes;
}

void ParallelLaunch(int grid, int block, int64_t n, const std::function<void()>& body) {
  CHECK(!in_kernel) << "kernel launched from inside a kernel body";
  CHECK_GE(n, 0) << "kernel launch for a negative number of work items";
  CHECK_LE(n, INT_MAX) << "kernel launch for more work items than an int index reaches";
  {
    DeviceState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.last_launch.grid = grid;
    s.last_launch.block = block;
    s.last_launch.n = n;
    if (s.device_count == 0) {
      Fail(cudaErrorNoDevice);
      return;
    }
    if (grid < 1 || grid > MaxGridSize() || block < 1 || block > kMaxThreadsPerBlock) {
      Fail(cudaErrorInvalidConfiguration);
      return;
    }
    ++s.counters.launches;
  }
  if (n == 0) return;

  std::lock_guard<std::mutex> launch_lock(LaunchMutex());
  Job job;
  job.body = &body;
  job.n = n;
  if (n < kInlineLaunchItems) {
    job.chunk_items = n;
    job.chunks = 1;
    RunChunks(&job);
    return;
  }
  Pool& pool = Pool::Get();
  const int64_t wanted_chunks = pool.participants() * kChunksPerThread;
  job.chunk_items = std::max(kMinChunkItems, (n + wanted_chunks - 1) / wanted_chunks);
  job.chunks = (n + job.chunk_items - 1) / job.chunk_items;
  pool.Run(&job);
}

int ChunkBegin() {
  CHECK(in_kernel) << "kernel index loop run outside a kernel launch";
  return chunk_begin;
}

int ChunkEnd(int n) {
  CHECK(in_kernel) << "kernel index loop run outside a kernel launch";
  return std::min(chunk_end, n);
}

}  // namespace emu
}  // namespace norix

// ---- the runtime API -----------------------------------------------------------------------

using norix::emu::DeviceState;
using norix::emu::Fail;
using norix::emu::State;

cudaError_t cudaMalloc(void** ptr, size_t size) {
  if (ptr == nullptr) return Fail(cudaErrorInvalidValue);
  DeviceState& s = State();
  {
    // Reserve the bytes first; allocating and poisoning a large block happen outside the lock.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.device_count == 0) return Fail(cudaErrorNoDevice);
    if (size > norix::emu::kTotalGlobalMem - s.live_bytes) return Fail(cudaErrorMemoryAllocation);
    s.live_bytes += size;
  }
  const size_t alignment = norix::emu::kAlignment;
  const size_t rounded = size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block != nullptr) std::memset(block, 0xFF, size);
  std::lock_guard<std::mutex> lock(s.mu);
  if (block == nullptr) {
    s.live_bytes -= size;
    return Fail(cudaErrorMemoryAllocation);
  }
  s.blocks.emplace(reinterpret_cast<uintptr_t>(block), size);
  ++s.counters.mallocs;
  *ptr = block;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.blocks.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == s.blocks.end()) return Fail(cudaErrorInvalidValue);
  s.live_bytes -= it->second;
  s.blocks.erase(it);
  ++s.counters.frees;
  std::free(ptr);  // under the lock: the address must not be handed out before it is forgotten
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  DeviceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.device_count == 0) return Fail(cudaErrorNoDevice);
    if (count > 0 && !norix::emu::InOneBlock(s, ptr, count)) return Fail(cudaErrorInvalidValue);
    ++s.counters.memsets;
  }
  if (count > 0) std::memset(ptr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice) {
    return Fail(cudaErrorInvalidMemcpyDirection);
  }
  const bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  DeviceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if ((dst_device || src_device) && s.device_count == 0) return Fail(cudaErrorNoDevice);
    if (count > 0) {
      const bool dst_ok = dst_device ? norix::emu::InOneBlock(s, dst, count)
                                     : norix::emu::IsHostRange(s, dst, count);
      const bool src_ok = src_device ? norix::emu::InOneBlock(s, src, count)
                                     : norix::emu::IsHostRange(s, src, count);
      if (!dst_ok || !src_ok) return Fail(cudaErrorInvalidValue);
    }
    ++s.counters.copies[kind];
  }
  // memmove: a device-to-device copy within one block may overlap.
  if (count > 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return Fail(cudaErrorInvalidValue);
  *count = norix::emu::DeviceCount();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return Fail(cudaErrorInvalidValue);
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.device_count == 0) return Fail(cudaErrorNoDevice);
  *device = s.current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  DeviceState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.device_count == 0) return Fail(cudaErrorNoDevice);
  if (device < 0 || device >= s.device_count) return Fail(cudaErrorInvalidDevice);
  s.current_device = device;
  return cudaSuccess;
}

namespace {

// The error for a query about device: none, no device at all, or a bad ordinal.
cudaError_t CheckDeviceOrdinal(int device) {
  const int count = norix::emu::DeviceCount();
  if (count == 0) return cudaErrorNoDevice;
  if (device < 0 || device >= count) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return Fail(cudaErrorInvalidValue);
  const cudaError_t ordinal = CheckDeviceOrdinal(device);
  if (ordinal != cudaSuccess) return Fail(ordinal);
  *prop = cudaDeviceProp();
  std::strncpy(prop->name, "Norix emulated device", sizeof(prop->name) - 1);
  prop->totalGlobalMem = norix::emu::kTotalGlobalMem;
  prop->sharedMemPerBlock = 49152;
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = norix::emu::kMaxThreadsPerBlock;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = norix::emu::MaxGridSize();
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 65536;
  prop->major = 7;
  prop->minor = 5;
  prop->textureAlignment = 512;
  prop->multiProcessorCount = static_cast<int>(std::thread::hardware_concurrency());
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return Fail(cudaErrorInvalidValue);
  const cudaError_t ordinal = CheckDeviceOrdinal(device);
  if (ordinal != cudaSuccess) return Fail(ordinal);
  switch (attr) {
    case cudaDevAttrClockRate:
      *value = 1000000;  // kHz
      return cudaSuccess;
    case cudaDevAttrGpuOverlap:
      *value = 1;
      return cudaSuccess;
    case cudaDevAttrKernelExecTimeout:
      *value = 0;
      return cudaSuccess;
  }
  return Fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSynchronize() {
  // Launches and copies complete before they return: there is never outstanding work.
  if (norix::emu::DeviceCount() == 0) return Fail(cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaPeekAtLastError() {
  return norix::emu::last_error;
}

cudaError_t cudaGetLastError() {
  const cudaError_t error = norix::emu::last_error;
  norix::emu::last_error = cudaSuccess;
  return error;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
  }
  return "unrecognized error code";
}
