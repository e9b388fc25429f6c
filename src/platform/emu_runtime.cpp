// The emulated CUDA runtime: device memory as a registered host heap, the device table, the
// last-error slot, the counters and the kernel launches (run on the host thread team).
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
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/platform/emu_device.hpp"
#include "norix/util/fork_lock.hpp"
#include "norix/util/parallel.hpp"

namespace norix {
namespace emu {
namespace {

constexpr size_t kAlignment = 256;
constexpr size_t kTotalGlobalMem = size_t{8} << 30;  // 8 GiB
constexpr int kDefaultMaxGridSize = INT_MAX;
constexpr int kMaxThreadsPerBlock = 1024;

// The counters and the last launch's geometry are atomics, so that launches, copies and memsets,
// which may come from every thread of the host team at once, take the state's mutex shared.
struct AtomicCounters {
  std::atomic<int64_t> mallocs{0};
  std::atomic<int64_t> frees{0};
  std::atomic<int64_t> memsets{0};
  std::atomic<int64_t> copies[4] = {};
  std::atomic<int64_t> launches{0};
};

struct DeviceState {
  // Shared for the look-ups (pointer checks, launches, copies); exclusive for what changes the
  // table or the devices (allocation, free, the device count and the current device).
  std::shared_mutex mu;
  // Block start address -> requested size in bytes (0 for zero-byte allocations).
  std::map<uintptr_t, size_t> blocks;
  size_t live_bytes = 0;
  AtomicCounters counters;
  int device_count = 1;
  int current_device = 0;
  std::atomic<int> last_grid{0};
  std::atomic<int> last_block{0};
  std::atomic<int64_t> last_n{0};
};

using SharedLock = std::shared_lock<std::shared_mutex>;
using ExclusiveLock = std::lock_guard<std::shared_mutex>;

DeviceState& State() {
  static DeviceState* state = [] {
    DeviceState* created = new DeviceState;  // never destroyed, see above
    LockAroundFork(created->mu);  // a child forked during a device call finds the state free
    return created;
  }();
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

// ---- kernel launches ----------------------------------------------------------------------

thread_local bool in_kernel = false;
thread_local int chunk_begin = 0;
thread_local int chunk_end = 0;

// Marks the calling thread as running the kernel indices [begin, end) for the scope's life.
class KernelChunk {
 public:
  KernelChunk(const int64_t begin, const int64_t end) {
    in_kernel = true;
    chunk_begin = static_cast<int>(begin);
    chunk_end = static_cast<int>(end);
  }
  ~KernelChunk() { in_kernel = false; }
  KernelChunk(const KernelChunk&) = delete;
  KernelChunk& operator=(const KernelChunk&) = delete;
};

// A launch does not say what one index costs: a ReLU index touches two values, a max-pooling
// gradient index walks every window over its element, a few hundred instructions. So the first
// indices run on the calling thread and are timed, and the rest are handed to the host team
// weighed by that time, as the elements a host loop of that duration would touch (an element-wise
// host loop takes about half a nanosecond per element on the machines this was measured on).
// Launches of up to kTimedIndices indices run on the calling thread alone.
constexpr int64_t kTimedIndices = 256;
constexpr double kNsPerWorkElement = 0.5;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- controls ----------------------------------------------------------------------------

Counters GetCounters() {
  DeviceState& s = State();
  Counters c;
  c.mallocs = s.counters.mallocs.load();
  c.frees = s.counters.frees.load();
  c.memsets = s.counters.memsets.load();
  for (int k = 0; k < 4; ++k) c.copies[k] = s.counters.copies[k].load();
  c.launches = s.counters.launches.load();
  return c;
}

void ResetCounters() {
  DeviceState& s = State();
  ExclusiveLock lock(s.mu);
  s.counters.mallocs = 0;
  s.counters.frees = 0;
  s.counters.memsets = 0;
  for (auto& copies : s.counters.copies) copies = 0;
  s.counters.launches = 0;
}

void SetDeviceCountForTest(int count) {
  CHECK(count >= 0 && count <= 2) << "emulated device count must be 0, 1 or 2, got " << count;
  DeviceState& s = State();
  ExclusiveLock lock(s.mu);
  s.device_count = count;
  s.current_device = 0;
}

int DeviceCount() {
  DeviceState& s = State();
  SharedLock lock(s.mu);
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
  LaunchGeometry g;
  g.grid = s.last_grid.load();
  g.block = s.last_block.load();
  g.n = s.last_n.load();
  return g;
}

bool IsDevicePointer(const void* p) {
  DeviceState& s = State();
  SharedLock lock(s.mu);
  return FindBlock(s, p) != s.blocks.end();
}

bool AreDevicePointers(const void* first, const void* last) {
  DeviceState& s = State();
  SharedLock lock(s.mu);
  return FindBlock(s, first) != s.blocks.end() && FindBlock(s, last) != s.blocks.end();
}

size_t LiveDeviceBytes() {
  DeviceState& s = State();
  SharedLock lock(s.mu);
  return s.live_bytes;
}

void ParallelLaunch(int grid, int block, int64_t n, const std::function<void()>& body) {
  CHECK(!in_kernel) << "kernel launched from inside a kernel body";
  CHECK_GE(n, 0) << "kernel launch for a negative number of work items";
  CHECK_LE(n, INT_MAX) << "kernel launch for more work items than an int index reaches";
  {
    DeviceState& s = State();
    SharedLock lock(s.mu);
    s.last_grid = grid;
    s.last_block = block;
    s.last_n = n;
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
  // The host team runs the rest in ranges, on the threads and under the rules of the host loops.
  // Launches from several host threads may run at once: each kernel writes only its own outputs.
  const int64_t timed = std::min(n, std::max(kTimedIndices, n / 64));
  const int64_t start = NowNs();
  {
    KernelChunk chunk(0, timed);
    body();
  }
  if (timed == n) return;
  const double ns_per_index = static_cast<double>(NowNs() - start) / static_cast<double>(timed);
  const int64_t work_per_index =
      std::max<int64_t>(1, static_cast<int64_t>(ns_per_index / kNsPerWorkElement));
  ParallelFor(n - timed, work_per_index, [&](const int64_t begin, const int64_t end) {
    KernelChunk chunk(timed + begin, timed + end);
    body();
  });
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
using norix::emu::ExclusiveLock;
using norix::emu::Fail;
using norix::emu::SharedLock;
using norix::emu::State;

cudaError_t cudaMalloc(void** ptr, size_t size) {
  if (ptr == nullptr) return Fail(cudaErrorInvalidValue);
  DeviceState& s = State();
  {
    // Reserve the bytes first; allocating and poisoning a large block happen outside the lock.
    ExclusiveLock lock(s.mu);
    if (s.device_count == 0) return Fail(cudaErrorNoDevice);
    if (size > norix::emu::kTotalGlobalMem - s.live_bytes) return Fail(cudaErrorMemoryAllocation);
    s.live_bytes += size;
  }
  const size_t alignment = norix::emu::kAlignment;
  const size_t rounded = size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (block != nullptr) std::memset(block, 0xFF, size);
  ExclusiveLock lock(s.mu);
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
  ExclusiveLock lock(s.mu);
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
    SharedLock lock(s.mu);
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
    SharedLock lock(s.mu);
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
  SharedLock lock(s.mu);
  if (s.device_count == 0) return Fail(cudaErrorNoDevice);
  *device = s.current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  DeviceState& s = State();
  ExclusiveLock lock(s.mu);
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
