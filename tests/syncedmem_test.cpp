// The host/device state machine of SyncedMemory: every transition, with the allocations and
// copies it makes on the emulated device (which alone counts them).
#include <cstring>
#include <functional>
#include <string>

#include "norix/platform/emu_control.hpp"
#include "norix/syncedmem.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

constexpr size_t kSize = 64;
typedef SyncedMemory::SyncedHead Head;

// Puts a fresh buffer into the given state, with its current bytes all equal to `fill`.
void Prepare(SyncedMemory* mem, Head state, unsigned char fill) {
  switch (state) {
    case SyncedMemory::NONE:
      break;
    case SyncedMemory::HOST_NEWER:
      std::memset(mem->mutable_cpu_data(), fill, kSize);
      break;
    case SyncedMemory::DEVICE_NEWER: {
      // Writing through the device pointer alone leaves the host side without the fill, which is
      // what DEVICE_NEWER stands for.
      CUDA_CHECK(cudaMemset(mem->mutable_gpu_data(), fill, kSize));
      break;
    }
    case SyncedMemory::IN_SYNC:
      std::memset(mem->mutable_cpu_data(), fill, kSize);
      // The read after the host write copies the fill to the device, so both sides hold it and the
      // state becomes IN_SYNC.
      mem->gpu_data();
      break;
  }
  // A failed ASSERT here returns from Prepare only; the calling test goes on with its next
  // statement.
  ASSERT_EQ(mem->head(), state);
}

enum Accessor { kCpuData, kMutableCpuData, kGpuData, kMutableGpuData };

const char* AccessorName(Accessor a) {
  switch (a) {
    case kCpuData:
      return "cpu_data";
    case kMutableCpuData:
      return "mutable_cpu_data";
    case kGpuData:
      return "gpu_data";
    case kMutableGpuData:
      return "mutable_gpu_data";
  }
  return "?";
}

struct Transition {
  Accessor call;
  Head from;
  Head to;
  int64_t mallocs;    // device allocations made by the call
  int64_t memsets;    // device zero fills
  int64_t to_device;  // host-to-device copies
  int64_t to_host;    // device-to-host copies
};

// The whole table: 4 accessors x 4 states.
const Transition kTransitions[] = {
    {kCpuData, SyncedMemory::NONE, SyncedMemory::HOST_NEWER, 0, 0, 0, 0},
    {kCpuData, SyncedMemory::HOST_NEWER, SyncedMemory::HOST_NEWER, 0, 0, 0, 0},
    {kCpuData, SyncedMemory::DEVICE_NEWER, SyncedMemory::IN_SYNC, 0, 0, 0, 1},
    {kCpuData, SyncedMemory::IN_SYNC, SyncedMemory::IN_SYNC, 0, 0, 0, 0},
    {kMutableCpuData, SyncedMemory::NONE, SyncedMemory::HOST_NEWER, 0, 0, 0, 0},
    {kMutableCpuData, SyncedMemory::HOST_NEWER, SyncedMemory::HOST_NEWER, 0, 0, 0, 0},
    {kMutableCpuData, SyncedMemory::DEVICE_NEWER, SyncedMemory::HOST_NEWER, 0, 0, 0, 1},
    {kMutableCpuData, SyncedMemory::IN_SYNC, SyncedMemory::HOST_NEWER, 0, 0, 0, 0},
    {kGpuData, SyncedMemory::NONE, SyncedMemory::DEVICE_NEWER, 1, 1, 0, 0},
    {kGpuData, SyncedMemory::HOST_NEWER, SyncedMemory::IN_SYNC, 1, 0, 1, 0},
    {kGpuData, SyncedMemory::DEVICE_NEWER, SyncedMemory::DEVICE_NEWER, 0, 0, 0, 0},
    {kGpuData, SyncedMemory::IN_SYNC, SyncedMemory::IN_SYNC, 0, 0, 0, 0},
    {kMutableGpuData, SyncedMemory::NONE, SyncedMemory::DEVICE_NEWER, 1, 1, 0, 0},
    {kMutableGpuData, SyncedMemory::HOST_NEWER, SyncedMemory::DEVICE_NEWER, 1, 0, 1, 0},
    {kMutableGpuData, SyncedMemory::DEVICE_NEWER, SyncedMemory::DEVICE_NEWER, 0, 0, 0, 0},
    {kMutableGpuData, SyncedMemory::IN_SYNC, SyncedMemory::DEVICE_NEWER, 0, 0, 0, 0},
};

// Reads the buffer's current bytes through whichever side is current, without changing state.
std::string CurrentBytes(SyncedMemory* mem, Accessor used) {
  std::string bytes(kSize, '\0');
  // After a call the side it returned is current, so reading that side again makes no transition.
  // Taking the other side could copy: gpu_data() after mutable_cpu_data() would turn HOST_NEWER
  // into IN_SYNC.
  if (used == kCpuData || used == kMutableCpuData) {
    std::memcpy(&bytes[0], mem->cpu_data(), kSize);
  } else {
    CUDA_CHECK(cudaMemcpy(&bytes[0], mem->gpu_data(), kSize, cudaMemcpyDeviceToHost));
  }
  return bytes;
}

TEST(SyncedMemoryTest, EveryTransitionOfTheTable) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(std::string(AccessorName(t.call)) + " from state " + std::to_string(t.from));
    SyncedMemory mem(kSize);
    const unsigned char fill = 0x5A;
    Prepare(&mem, t.from, fill);
    NORIX_IF_EMULATED_DEVICE(emu::ResetCounters());
    switch (t.call) {
      case kCpuData:
        mem.cpu_data();
        break;
      case kMutableCpuData:
        mem.mutable_cpu_data();
        break;
      case kGpuData:
        mem.gpu_data();
        break;
      case kMutableGpuData:
        mem.mutable_gpu_data();
        break;
    }
    EXPECT_EQ(mem.head(), t.to);
#if NORIX_EMULATED_DEVICE
    const emu::Counters c = emu::GetCounters();
    EXPECT_EQ(c.mallocs, t.mallocs);
    EXPECT_EQ(c.memsets, t.memsets);
    EXPECT_EQ(c.copies[cudaMemcpyHostToDevice], t.to_device);
    EXPECT_EQ(c.copies[cudaMemcpyDeviceToHost], t.to_host);
    EXPECT_EQ(c.copies[cudaMemcpyDeviceToDevice], 0);
#endif
    // The side the call returned holds the buffer's bytes: zeros on first use, else the fill.
    const std::string expected(kSize, t.from == SyncedMemory::NONE ? '\0' : char(fill));
    EXPECT_EQ(CurrentBytes(&mem, t.call), expected);
  }
}

TEST(SyncedMemoryTest, HostWriteThenDeviceReadThenHostReadCopiesOnce) {
  SyncedMemory mem(kSize);
  std::memset(mem.mutable_cpu_data(), 7, kSize);
  NORIX_IF_EMULATED_DEVICE(emu::ResetCounters());
  const void* device = mem.gpu_data();
  EXPECT_EQ(mem.head(), SyncedMemory::IN_SYNC);
  mem.cpu_data();
  NORIX_IF_EMULATED_DEVICE(EXPECT_EQ(emu::GetCounters().copies[cudaMemcpyHostToDevice], 1));
  NORIX_IF_EMULATED_DEVICE(EXPECT_EQ(emu::GetCounters().copies[cudaMemcpyDeviceToHost], 0));
  // Each side is allocated once: the device pointer stays the same.
  mem.mutable_cpu_data();
  EXPECT_EQ(mem.gpu_data(), device);
}

#if NORIX_EMULATED_DEVICE
TEST(SyncedMemoryTest, UnusedBufferTouchesNothing) {
  emu::ResetCounters();
  { SyncedMemory mem(kSize); }
  const emu::Counters c = emu::GetCounters();
  EXPECT_EQ(c.mallocs + c.frees + c.memsets, 0);
  {
    SyncedMemory mem(kSize);
    mem.cpu_data();
  }
  EXPECT_EQ(emu::GetCounters().mallocs, 0);
  EXPECT_EQ(emu::GetCounters().frees, 0);
}

TEST(SyncedMemoryTest, DestructionFreesTheDeviceCopy) {
  // Measured against a starting value, not zero, so that device memory still held elsewhere in the
  // process does not disturb the test.
  const size_t live = emu::LiveDeviceBytes();
  {
    SyncedMemory mem(kSize);
    mem.gpu_data();
    EXPECT_EQ(emu::LiveDeviceBytes(), live + kSize);
  }
  EXPECT_EQ(emu::LiveDeviceBytes(), live);
}

// A device copy that cannot be allocated stops with the call's check, then the bytes and the
// device's reason, as the host path says it; on first use and when host bytes are to be copied.
TEST(SyncedMemoryDeathTest, FailedDeviceAllocationStopsWithAMessage) {
  struct Case {
    const char* what;
    size_t size;
    int devices;
    bool host_first;
    std::string message;
  };
  const std::string check = "Check failed: (cudaMalloc(&gpu_ptr_, size_)) == cudaSuccess ";
  const Case cases[] = {
      {"no device", kSize, 0, false,
       check + "(100 vs. 0) Cannot allocate 64 bytes of device memory: no CUDA-capable device is "
               "detected."},
      {"no device, host bytes to copy", kSize, 0, true,
       check + "(100 vs. 0) Cannot allocate 64 bytes of device memory: no CUDA-capable device is "
               "detected."},
      // More than the device's memory (8 GiB).
      {"too large", size_t(1) << 60, 1, false,
       check + "(2 vs. 0) Cannot allocate 1152921504606846976 bytes of device memory: out of "
               "memory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(
        {
          SyncedMemory mem(c.size);
          if (c.host_first) mem.mutable_cpu_data();
          emu::SetDeviceCountForTest(c.devices);
          mem.gpu_data();
        },
        c.message);
  }
}
#endif  // NORIX_EMULATED_DEVICE

}  // namespace
}  // namespace norix

namespace norix {
namespace {

// size_t(1) << 60 is the 1152921504606846976 of the message, far more than a process can get. The
// constructor runs outside the statement and does not stop; the first access allocates, and stops.
TEST(SyncedMemoryDeathTest, FailedHostAllocationStopsWithAMessage) {
  SyncedMemory mem(size_t(1) << 60);
  EXPECT_FATAL(mem.cpu_data(), "Cannot allocate 1152921504606846976 bytes of host memory.");
}

}  // namespace
}  // namespace norix
