/*
 * Keeps one block of size_ bytes in host and device memory, allocating each side on first use and
 * copying only when the other side is newer. The accessors call to_cpu or to_gpu, which bring
 * their side up to date and move head_ on.
 */
#include "norix/syncedmem.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace norix {

namespace {

void* HostAlloc(size_t size) {
  // malloc(0) may return null, which the check below would take for a failure.
  void* ptr = std::malloc(size ? size : 1);
  CHECK(ptr != nullptr) << "Cannot allocate " << size << " bytes of host memory.";
  return ptr;
}

// What follows a failed cudaMalloc check: the bytes asked for and the device's reason, as the host
// path says it.
std::string DeviceAllocFailure(const size_t size) {
  return "Cannot allocate " + std::to_string(size) +
         " bytes of device memory: " + cudaGetErrorString(cudaGetLastError()) + ".";
}

}  // namespace

SyncedMemory::~SyncedMemory() {
  if (cpu_ptr_) std::free(cpu_ptr_);
  if (gpu_ptr_) CUDA_CHECK(cudaFree(gpu_ptr_));
}

void SyncedMemory::to_cpu() {
  switch (head_) {
    case NONE:
      cpu_ptr_ = HostAlloc(size_);
      std::memset(cpu_ptr_, 0, size_);
      head_ = HOST_NEWER;
      break;
    case DEVICE_NEWER:
      // Still null if the data has so far been used only on the device.
      if (cpu_ptr_ == nullptr) cpu_ptr_ = HostAlloc(size_);
      CUDA_CHECK(cudaMemcpy(cpu_ptr_, gpu_ptr_, size_, cudaMemcpyDeviceToHost));
      head_ = IN_SYNC;
      break;
    case HOST_NEWER:
    case IN_SYNC:
      break;
  }
}

void SyncedMemory::to_gpu() {
  switch (head_) {
    case NONE:
      CUDA_CHECK(cudaMalloc(&gpu_ptr_, size_)) << DeviceAllocFailure(size_);
      CUDA_CHECK(cudaMemset(gpu_ptr_, 0, size_));
      head_ = DEVICE_NEWER;
      break;
    case HOST_NEWER:
      if (gpu_ptr_ == nullptr) {
        CUDA_CHECK(cudaMalloc(&gpu_ptr_, size_)) << DeviceAllocFailure(size_);
      }
      CUDA_CHECK(cudaMemcpy(gpu_ptr_, cpu_ptr_, size_, cudaMemcpyHostToDevice));
      head_ = IN_SYNC;
      break;
    case DEVICE_NEWER:
    case IN_SYNC:
      break;
  }
}

const void* SyncedMemory::cpu_data() {
  to_cpu();
  return cpu_ptr_;
}

const void* SyncedMemory::gpu_data() {
  to_gpu();
  return gpu_ptr_;
}

// Call again before writing after a gpu_data call: that leaves IN_SYNC, so writes through an older
// pointer would never reach the device.
void* SyncedMemory::mutable_cpu_data() {
  to_cpu();
  head_ = HOST_NEWER;
  return cpu_ptr_;
}

void* SyncedMemory::mutable_gpu_data() {
  to_gpu();
  // Set after to_gpu, which would skip its allocation or copy if it already saw DEVICE_NEWER.
  head_ = DEVICE_NEWER;
  return gpu_ptr_;
}

}  // namespace norix
