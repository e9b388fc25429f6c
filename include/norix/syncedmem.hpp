// A byte buffer with a host copy and a device copy, each allocated on first use, copied between
// the sides only when a caller asks for the stale one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "norix/common.hpp"

namespace norix {

class SyncedMemory {
 public:
  // Which copy is current. The numbers are fixed.
  enum SyncedHead : int32_t { NONE = 0, HOST_NEWER = 1, DEVICE_NEWER = 2, IN_SYNC = 3 };

  explicit SyncedMemory(size_t size)
      : cpu_ptr_(nullptr), gpu_ptr_(nullptr), size_(size), head_(NONE) {}
  ~SyncedMemory();

  const void* cpu_data();
  const void* gpu_data();
  // The writable accessors leave their own side as the only current one.
  void* mutable_cpu_data();
  void* mutable_gpu_data();

  SyncedHead head() const { return head_; }
  size_t size() const { return size_; }

 private:
  void to_cpu();
  void to_gpu();

  void* cpu_ptr_;
  void* gpu_ptr_;
  size_t size_;
  SyncedHead head_;

  DISABLE_COPY_AND_ASSIGN(SyncedMemory);
};

}  // namespace norix
