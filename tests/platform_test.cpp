// The emulated device (runtime, cuBLAS, cuRAND) and the MKL subset, through their public names.
// The cuda build keeps the MKL subset's and the integer divider's tests: it uses both.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/platform/gpu.hpp"
#include "norix/platform/mkl.hpp"
#include "norix/util/device.hpp"
#include "norix/util/int_divider.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

#if NORIX_EMULATED_DEVICE

// A device block that frees itself; fresh contents are the device's poison.
class DeviceBuffer {
 public:
  // A failed allocation is recorded as a test failure and construction goes on: gtest's ASSERT
  // macros leave the function with a plain return, which a constructor does not permit.
  explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
    EXPECT_EQ(cudaMalloc(&ptr_, bytes), cudaSuccess);
  }
  // The free is checked as well, so a test must not free the block itself: a second cudaFree of
  // the same pointer gives cudaErrorInvalidValue and would fail the test here, at the end of the
  // scope.
  ~DeviceBuffer() { EXPECT_EQ(cudaFree(ptr_), cudaSuccess); }
  // One object owns one block. A copy would hold the same pointer, and the second destructor to
  // run would free a block that is gone. Declaring these also removes the implicit moves, which is
  // why ToDevice hands its buffer back in a unique_ptr.
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  // With no type given this is the void* that cudaMalloc and cudaMemcpy deal in; with one it
  // allows pointer arithmetic in elements. The pointer is a device address, so tests read the
  // contents through ToHost and not by dereferencing it.
  template <typename T = void>
  T* get() const {
    return static_cast<T*>(ptr_);
  }
  size_t bytes() const { return bytes_; }

 private:
  // Starts null so that an allocation that fails without writing it leaves something the
  // destructor can still pass to cudaFree, which accepts null.
  void* ptr_ = nullptr;
  size_t bytes_;
};

// Allocates host.size() * sizeof(T) bytes and copies the vector over it, so eight ints make a
// block of 32 bytes with no poison left in it. The caller owns the block through the unique_ptr,
// and raw pointers taken from it end with that owner.
template <typename T>
std::unique_ptr<DeviceBuffer> ToDevice(const std::vector<T>& host) {
  auto buffer = std::make_unique<DeviceBuffer>(host.size() * sizeof(T));
  EXPECT_EQ(cudaMemcpy(buffer->get(), host.data(), buffer->bytes(), cudaMemcpyHostToDevice),
            cudaSuccess);
  return buffer;
}

// The element count comes from the block's size and the T asked for, not from the type it was
// filled with: a block of 100 floats reads back as 400 unsigned chars. The copy moves the block's
// whole byte count, so that count must be a multiple of sizeof(T).
template <typename T>
std::vector<T> ToHost(const DeviceBuffer& buffer) {
  std::vector<T> host(buffer.bytes() / sizeof(T));
  EXPECT_EQ(cudaMemcpy(host.data(), buffer.get(), buffer.bytes(), cudaMemcpyDeviceToHost),
            cudaSuccess);
  return host;
}

// Restores the default device setup whatever a test changed.
class EmuDeviceTest : public ::testing::Test {
 protected:
  // The last error outlives the call that set it, so one left by earlier code would show up in the
  // first cudaGetLastError of this test. Reading it here clears it.
  void SetUp() override { cudaGetLastError(); }
  // Puts back one device and, with 0, the default grid limit, then drops whatever error the test
  // left pending. Fixtures that hold a handle or a generator destroy it first and call this
  // afterwards.
  void TearDown() override {
    emu::SetDeviceCountForTest(1);
    emu::SetMaxGridSizeForTest(0);
    cudaGetLastError();
  }
};

// ---- memory ------------------------------------------------------------------------------

typedef EmuDeviceTest EmuMemoryTest;

// Four kinds times four pairs of sides make 16 copies, of which one per kind may succeed. The
// blocks after the loops then probe the byte range, null pointers and a kind outside the table.
TEST_F(EmuMemoryTest, MemcpyAcceptsOnlyPointersOnTheSidesItsKindNames) {
  DeviceBuffer device_a(64), device_b(64);
  std::vector<char> host_a(64, 1), host_b(64, 2);
  enum Side { kHost, kDevice };
  // The flag picks between two buffers on the same side: destinations are taken from the first and
  // sources from the second, so even a host-to-host or device-to-device copy runs between separate
  // buffers and overlap plays no part.
  auto pointer = [&](Side side, bool first) -> char* {
    if (side == kDevice) return (first ? device_a : device_b).get<char>();
    return (first ? host_a : host_b).data();
  };
  struct Kind {
    cudaMemcpyKind kind;
    Side dst, src;
  } kinds[] = {{cudaMemcpyHostToHost, kHost, kHost},
               {cudaMemcpyHostToDevice, kDevice, kHost},
               {cudaMemcpyDeviceToHost, kHost, kDevice},
               {cudaMemcpyDeviceToDevice, kDevice, kDevice}};
  for (const Kind& k : kinds) {
    for (Side dst : {kHost, kDevice}) {
      for (Side src : {kHost, kDevice}) {
        // The kind fixes both sides, so a copy with one side right and the other wrong counts as
        // invalid too.
        const bool valid = dst == k.dst && src == k.src;
        SCOPED_TRACE(::testing::Message()
                     << "kind " << k.kind << " dst " << (dst ? "device" : "host") << " src "
                     << (src ? "device" : "host"));
        EXPECT_EQ(cudaMemcpy(pointer(dst, true), pointer(src, false), 64, k.kind),
                  valid ? cudaSuccess : cudaErrorInvalidValue);
        // The same code must come back as the return value and as the last error. Reading it also
        // clears it, so the next round of the loop starts from cudaSuccess and sees its own
        // outcome.
        EXPECT_EQ(cudaGetLastError(), valid ? cudaSuccess : cudaErrorInvalidValue);
        // Nothing to copy is never wrong.
        EXPECT_EQ(cudaMemcpy(pointer(dst, true), pointer(src, false), 0, k.kind), cudaSuccess);
      }
    }
  }
  // The device side must hold all count bytes in one block, counting from the pointer given.
  EXPECT_EQ(cudaMemcpy(device_a.get(), host_a.data(), 65, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // The range is measured from the pointer given, not from the start of the block: 8 + 57 = 65
  // bytes runs one past the 64, while 8 + 56 = 64 just fits.
  EXPECT_EQ(cudaMemcpy(device_a.get<char>() + 8, host_a.data(), 57, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(device_a.get<char>() + 8, host_a.data(), 56, cudaMemcpyHostToDevice),
            cudaSuccess);
  // A null source is wrong as soon as there are bytes to copy. A kind that is none of the four has
  // an error code of its own, even though both pointers here are good host memory.
  EXPECT_EQ(cudaMemcpy(host_a.data(), nullptr, 8, cudaMemcpyHostToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(host_a.data(), host_b.data(), 8, static_cast<cudaMemcpyKind>(4)),
            cudaErrorInvalidMemcpyDirection);
}

TEST_F(EmuMemoryTest, CopiesMoveTheBytes) {
  std::vector<int> values = {1, -2, 3, -4, 5, -6, 7, -8};
  auto first = ToDevice(values);
  DeviceBuffer second(values.size() * sizeof(int));
  ASSERT_EQ(cudaMemcpy(second.get(), first->get(), second.bytes(), cudaMemcpyDeviceToDevice),
            cudaSuccess);
  EXPECT_EQ(ToHost<int>(second), values);
  // Overlapping device-to-device copy within one block.
  ASSERT_EQ(cudaMemcpy(second.get<int>() + 1, second.get<int>(), 7 * sizeof(int),
                       cudaMemcpyDeviceToDevice),
            cudaSuccess);
  // Elements 0 to 6 moved up to places 1 to 7, so the old last value, -8, is gone and the leading
  // 1 appears twice. The copy has to behave like memmove: going upwards one element at a time
  // would read values it had just written and fill the block with 1s.
  EXPECT_EQ(ToHost<int>(second), std::vector<int>({1, 1, -2, 3, -4, 5, -6, 7}));
}

// A byte of 0xFF repeated sets every exponent and mantissa bit, which is a NaN both as a float and
// as a double. Other tests rely on this: a result that was never written, or that was computed
// from uninitialised memory, cannot pass as a number.
TEST_F(EmuMemoryTest, FreshBlocksArePoisoned) {
  DeviceBuffer floats(100 * sizeof(float)), doubles(100 * sizeof(double));
  for (float value : ToHost<float>(floats)) EXPECT_TRUE(std::isnan(value));
  for (double value : ToHost<double>(doubles)) EXPECT_TRUE(std::isnan(value));
  for (unsigned char byte : ToHost<unsigned char>(floats)) EXPECT_EQ(byte, 0xFF);
  // Memset overwrites the poison over the range given, and only there.
  ASSERT_EQ(cudaMemset(floats.get<char>() + 4, 0, 8), cudaSuccess);
  // Eight bytes from offset 4 are the floats at index 1 and 2. Their neighbours at 0 and 3 must
  // still be NaN, which shows that the fill neither started early nor ran on.
  std::vector<float> after = ToHost<float>(floats);
  EXPECT_TRUE(std::isnan(after[0]));
  EXPECT_EQ(after[1], 0.0f);
  EXPECT_EQ(after[2], 0.0f);
  EXPECT_TRUE(std::isnan(after[3]));
}

// As with copies, the range counts from the pointer: 16 + 16 fills the 32-byte block to its end,
// 16 + 17 runs over it. Host memory is refused, and the final comparison shows that the refused
// call wrote nothing there.
TEST_F(EmuMemoryTest, MemsetRangeMustLieInOneBlock) {
  DeviceBuffer block(32);
  std::vector<char> host(32);
  EXPECT_EQ(cudaMemset(block.get(), 7, 32), cudaSuccess);
  EXPECT_EQ(cudaMemset(block.get<char>() + 16, 7, 16), cudaSuccess);
  EXPECT_EQ(cudaMemset(block.get<char>() + 16, 7, 17), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(host.data(), 7, 32), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(host, std::vector<char>(32, 0));
}

// A pointer into the middle of a block does not identify it. The refused attempt leaves the block
// alive, which is why the free from its true start still succeeds, and the second free of that
// same start then fails.
TEST_F(EmuMemoryTest, FreeAcceptsOnlyLiveBlockStartsAndNull) {
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 64), cudaSuccess);
  int host = 0;
  EXPECT_EQ(cudaFree(static_cast<char*>(block) + 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(block), cudaSuccess);
  EXPECT_EQ(cudaFree(block), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// A request for nothing still yields a distinct, non-null pointer that has to be freed, yet it
// covers no address and adds nothing to the live bytes. The total is compared with its value at
// the start and not with zero, so blocks held elsewhere do not matter.
TEST_F(EmuMemoryTest, ZeroByteBlocksAreUniqueAndOwnNothing) {
  const size_t live = emu::LiveDeviceBytes();
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(cudaMalloc(&first, 0), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&second, 0), cudaSuccess);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_FALSE(emu::IsDevicePointer(first));
  EXPECT_EQ(emu::LiveDeviceBytes(), live);
  EXPECT_EQ(cudaFree(first), cudaSuccess);
  EXPECT_EQ(cudaFree(second), cudaSuccess);
}

// A block covers the half-open range from its start up to start + size: for 100 bytes, offset 99
// belongs to it and offset 100 does not. Host addresses, here that of a local variable, and null
// are outside any block.
TEST_F(EmuMemoryTest, DevicePointersAndLiveBytes) {
  const size_t live = emu::LiveDeviceBytes();
  char* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 100), cudaSuccess);
  EXPECT_EQ(emu::LiveDeviceBytes(), live + 100);
  EXPECT_TRUE(emu::IsDevicePointer(block));
  EXPECT_TRUE(emu::IsDevicePointer(block + 99));
  EXPECT_FALSE(emu::IsDevicePointer(block + 100));
  EXPECT_FALSE(emu::IsDevicePointer(block - 1));
  EXPECT_FALSE(emu::IsDevicePointer(&live));
  EXPECT_FALSE(emu::IsDevicePointer(nullptr));
  ASSERT_EQ(cudaFree(block), cudaSuccess);
  EXPECT_EQ(emu::LiveDeviceBytes(), live);
}

// The limit is the 8 GiB that cudaGetDeviceProperties reports as totalGlobalMem; the request
// exceeds it by a single byte. A null place for the result is an argument error and not a lack of
// memory.
TEST_F(EmuMemoryTest, AllocationBeyondTheDeviceMemoryFails) {
  void* block = nullptr;
  EXPECT_EQ(cudaMalloc(&block, (size_t{8} << 30) + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue);
}

// Each operation gets successful and failing calls, and the totals must equal the successful ones.
// Of the three copies that name cudaMemcpyDeviceToHost, for instance, the last has its sides
// swapped and is refused, so that counter ends at 2.
TEST_F(EmuMemoryTest, CountersCountSuccessfulCallsOnly) {
  // The counters run on across tests, so they are zeroed before anything is counted. A
  // DeviceBuffer in this test would add its own malloc and free to the totals, hence the plain
  // vector and raw pointer.
  emu::ResetCounters();
  std::vector<char> host(16);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 16), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&block, size_t{1} << 40), cudaErrorMemoryAllocation);  // keeps block
  EXPECT_EQ(cudaMemset(block, 0, 16), cudaSuccess);
  EXPECT_EQ(cudaMemset(host.data(), 0, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(block, host.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host.data(), block, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host.data(), block, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(block, block, 16, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 8, 8, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(block, host.data(), 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  // A grid of one block is accepted and counts. The next launch asks for a grid of 0, which is an
  // invalid configuration, and so leaves the launch counter at 1.
  emu::ParallelLaunch(1, 32, 10, [] {});
  emu::ParallelLaunch(0, 32, 10, [] {});
  EXPECT_EQ(cudaFree(block), cudaSuccess);
  EXPECT_EQ(cudaFree(block), cudaErrorInvalidValue);

  const emu::Counters counters = emu::GetCounters();
  EXPECT_EQ(counters.mallocs, 1);
  EXPECT_EQ(counters.frees, 1);
  EXPECT_EQ(counters.memsets, 1);
  EXPECT_EQ(counters.copies[cudaMemcpyHostToHost], 1);
  EXPECT_EQ(counters.copies[cudaMemcpyHostToDevice], 1);
  EXPECT_EQ(counters.copies[cudaMemcpyDeviceToHost], 2);
  EXPECT_EQ(counters.copies[cudaMemcpyDeviceToDevice], 1);
  EXPECT_EQ(counters.launches, 1);
  emu::ResetCounters();
  EXPECT_EQ(emu::GetCounters().mallocs, 0);
  EXPECT_EQ(emu::GetCounters().copies[cudaMemcpyDeviceToHost], 0);
}

// ---- errors ------------------------------------------------------------------------------

typedef EmuDeviceTest EmuErrorTest;

TEST_F(EmuErrorTest, PeekKeepsTheLastErrorAndGetClearsIt) {
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  // The device count is one here, so ordinal 0 is the single valid choice and 5 fails, which
  // plants the error that the following calls look at.
  EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  // A later successful call leaves it in place; a later failure replaces it.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  int host = 0;
  EXPECT_EQ(cudaFree(&host), cudaErrorInvalidValue);
  // The failed free has replaced the invalid-device error. The first read returns the newer error
  // and clears it, so the second read and the peek both find cudaSuccess.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(EmuErrorTest, ErrorStrings) {
  // The code is held as an int so that the table can also carry 12345, which names no error; it is
  // cast to cudaError_t just for the call. Such a value must give the fallback text and not a null
  // pointer.
  const struct {
    int error;
    const char* text;
  } cases[] = {{cudaSuccess, "no error"},
               {cudaErrorInvalidValue, "invalid argument"},
               {cudaErrorMemoryAllocation, "out of memory"},
               {cudaErrorInvalidConfiguration, "invalid configuration argument"},
               {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
               {cudaErrorNoDevice, "no CUDA-capable device is detected"},
               {cudaErrorInvalidDevice, "invalid device ordinal"},
               {cudaErrorLaunchFailure, "unspecified launch failure"},
               {12345, "unrecognized error code"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(c.error)), c.text) << c.error;
  }
}

// ---- devices -----------------------------------------------------------------------------

TEST_F(EmuDeviceTest, NoDeviceRefusesEverythingThatNeedsOne) {
  // The block has to be allocated while there still is a device: once the count is 0, cudaMalloc
  // is refused like the rest, and the memset, the copies and the final free need a block that is
  // really live.
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 16), cudaSuccess);
  std::vector<char> host(16);
  emu::SetDeviceCountForTest(0);
  EXPECT_EQ(emu::DeviceCount(), 0);

  int count = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 0);
  void* other = nullptr;
  int device = -1;
  cudaDeviceProp prop;
  int value = 0;
  // The calls run while this table is being initialised, in the order written, and the loop below
  // only compares the stored results. They therefore have to follow the switch to zero devices.
  // cudaGetDeviceCount stays out of the table because it succeeds and reports 0.
  const struct {
    const char* call;
    cudaError_t result;
  } cases[] = {
      {"cudaMalloc", cudaMalloc(&other, 16)},
      {"cudaMemset", cudaMemset(block, 0, 16)},
      {"HostToDevice", cudaMemcpy(block, host.data(), 16, cudaMemcpyHostToDevice)},
      {"DeviceToHost", cudaMemcpy(host.data(), block, 16, cudaMemcpyDeviceToHost)},
      {"DeviceToDevice", cudaMemcpy(block, block, 16, cudaMemcpyDeviceToDevice)},
      {"cudaSetDevice", cudaSetDevice(0)},
      {"cudaGetDevice", cudaGetDevice(&device)},
      {"cudaGetDeviceProperties", cudaGetDeviceProperties(&prop, 0)},
      {"cudaDeviceGetAttribute", cudaDeviceGetAttribute(&value, cudaDevAttrClockRate, 0)},
      {"cudaDeviceSynchronize", cudaDeviceSynchronize()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, cudaErrorNoDevice) << c.call;
  // Reading the error here also clears it, so the one read after the launch below can come from
  // that launch alone. ParallelLaunch returns no status in these tests; the last error is how it
  // reports a refusal.
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);

  emu::ResetCounters();
  bool ran = false;
  emu::ParallelLaunch(1, 32, 10, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  EXPECT_EQ(emu::GetCounters().launches, 0);

  cublasHandle_t handle = nullptr;
  // The two libraries report a missing device through status codes of their own, and differently:
  // cuBLAS as not initialized, cuRAND as a failed initialization.
  EXPECT_EQ(cublasCreate_v2(&handle), CUBLAS_STATUS_NOT_INITIALIZED);
  curandGenerator_t generator = nullptr;
  EXPECT_EQ(curandCreateGenerator(&generator, CURAND_RNG_PSEUDO_DEFAULT),
            CURAND_STATUS_INITIALIZATION_FAILED);

  // Host copies still work, and blocks from before stay valid.
  EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 8, 8, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_TRUE(emu::IsDevicePointer(block));
  // The block is freed while the count is still 0, so freeing needs no device. The fixture's
  // TearDown brings the device back afterwards.
  EXPECT_EQ(cudaFree(block), cudaSuccess);
}

TEST_F(EmuDeviceTest, SetDeviceStaysWithinTheDeviceCount) {
  emu::SetDeviceCountForTest(2);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  // With two devices the valid ordinals are 0 and 1, so 2 and -1 are the nearest values on either
  // side. The refused cudaSetDevice calls must leave device 1 current, which the check after the
  // loop confirms.
  for (int bad : {2, -1}) {
    EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice) << bad;
    EXPECT_EQ(cudaGetDeviceProperties(&prop, bad), cudaErrorInvalidDevice) << bad;
  }
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);

  // Back to one device: device 0 is current again and 1 no longer exists.
  emu::SetDeviceCountForTest(1);
  // The current device was 1 and stopped existing when the count dropped, so the emulation falls
  // back to device 0 and does not keep an ordinal that other calls would refuse.
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(EmuDeviceTest, DeviceCountOutsideZeroToTwoIsFatal) {
  EXPECT_FATAL(emu::SetDeviceCountForTest(3), "emulated device count must be 0, 1 or 2, got 3");
  EXPECT_FATAL(emu::SetDeviceCountForTest(-1), "emulated device count must be 0, 1 or 2, got -1");
}

TEST_F(EmuDeviceTest, PropertiesAndAttributes) {
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_STREQ(prop.name, "Norix emulated device");
  EXPECT_EQ(prop.major, 7);
  EXPECT_EQ(prop.minor, 5);
  EXPECT_EQ(prop.totalGlobalMem, size_t{8} << 30);
  EXPECT_EQ(prop.sharedMemPerBlock, 49152u);
  EXPECT_EQ(prop.regsPerBlock, 65536);
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.memPitch, 2147483647u);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.maxThreadsDim[0], 1024);
  EXPECT_EQ(prop.maxThreadsDim[1], 1024);
  EXPECT_EQ(prop.maxThreadsDim[2], 64);
  EXPECT_EQ(prop.maxGridSize[0], 2147483647);
  EXPECT_EQ(prop.maxGridSize[1], 65535);
  EXPECT_EQ(prop.maxGridSize[2], 65535);
  EXPECT_EQ(prop.totalConstMem, 65536u);
  EXPECT_EQ(prop.textureAlignment, 512u);
  // This one depends on the machine that runs the test: the emulated device reports one
  // multiprocessor per hardware thread of the host, so the expected value is asked for here and
  // not written down.
  EXPECT_EQ(prop.multiProcessorCount, static_cast<int>(std::thread::hardware_concurrency()));

  // The limit set for tests shows up in the reported properties too, so code that sizes its grid
  // from maxGridSize[0] sees the same bound that launches are checked against. TearDown restores
  // the default.
  emu::SetMaxGridSizeForTest(100);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.maxGridSize[0], 100);

  const struct {
    cudaDeviceAttr attr;
    int value;
  } attributes[] = {{cudaDevAttrClockRate, 1000000},
                    {cudaDevAttrGpuOverlap, 1},
                    {cudaDevAttrKernelExecTimeout, 0}};
  for (const auto& a : attributes) {
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, a.attr, 0), cudaSuccess);
    EXPECT_EQ(value, a.value) << a.attr;
  }
  int value = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrClockRate, 1), cudaErrorInvalidDevice);
}

// ---- launches ----------------------------------------------------------------------------

typedef EmuDeviceTest EmuLaunchTest;

__global__ void CountIndices(const int n, std::atomic<int>* hits) {
  // The loop visits the part of 0 to n - 1 that falls to the chunk being run, so one launch calls
  // this body once per chunk. Chunks may run on several host threads at a time, hence the atomic
  // counters; relaxed order is enough, as the tests read them after the launch has returned.
  NORIX_KERNEL_LOOP(index, n) {
    hits[index].fetch_add(1, std::memory_order_relaxed);
  }
}

TEST_F(EmuLaunchTest, ChunksCoverEveryIndexExactlyOnce) {
  // The lengths go from a single index to over a million and include 16384 with its two
  // neighbours, where an error of one at a boundary would show.
  for (int n : {1, 100, 16383, 16384, 16385, 100003, (1 << 20) + 7}) {
    // The grid describes the launch but must not limit the indices covered. With one block of at
    // most 1024 threads, a launch over 100003 indices still has to visit each of them once.
    for (int grid : {GridBlocks(n), 1}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " grid " << grid);
      std::vector<std::atomic<int>> hits(n);
      for (auto& h : hits) h.store(0);
      emu::ResetCounters();
      emu::ParallelLaunch(grid, kThreadsPerBlock, n, [&] { CountIndices(n, hits.data()); });
      EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
      EXPECT_EQ(emu::GetCounters().launches, 1);
      const emu::LaunchGeometry last = emu::LastLaunch();
      EXPECT_EQ(last.grid, grid);
      EXPECT_EQ(last.block, kThreadsPerBlock);
      EXPECT_EQ(last.n, n);
      // Mismatches are summed and checked once per launch. An expectation per index would report a
      // failed launch of over a million indices as that many separate failures.
      int wrong = 0;
      for (int i = 0; i < n; ++i) wrong += hits[i].load() != 1;
      EXPECT_EQ(wrong, 0);
    }
  }
}

#endif  // NORIX_EMULATED_DEVICE

// The divider's quotient and remainder equal the hardware's, at the edges of every divisor's
// range (multiples and their neighbours, the largest int) and for random dividends.
TEST(IntDividerTest, EqualsIntegerDivision) {
  // The fixed seed makes the random dividends the same in each run, so a divisor that fails once
  // fails again.
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> any(0, INT_MAX);
  // The divisors mix 1, powers of two, small odd values and the top of the int range, including
  // 2^30 with its neighbours and INT_MAX itself.
  for (const int d : {1, 2, 3, 5, 7, 10, 16, 25, 27, 255, 1000, 46341, (1 << 30) - 1, 1 << 30,
                      (1 << 30) + 1, INT_MAX - 1, INT_MAX}) {
    const IntDivider by(d);
    // INT_MAX - d + 1 is evaluated from left to right, so it stays within int even for d = 1,
    // where it gives INT_MAX again.
    std::vector<int> dividends = {0, 1, d - 1, d, INT_MAX, INT_MAX - 1, INT_MAX - d + 1};
    // The products are formed in 64 bits because 1000 * d leaves the int range for large divisors;
    // the check below then drops what does not fit. The last factor finds the highest multiple an
    // int can hold: for d = 7 it is 306783378, giving 2147483646, whose upper neighbour is exactly
    // INT_MAX and is kept.
    for (const long long k : {2LL, 3LL, 1000LL, static_cast<long long>(INT_MAX / d)}) {
      for (const long long m : {k * d - 1, k * d, k * d + 1}) {
        if (m >= 0 && m <= INT_MAX) dividends.push_back(static_cast<int>(m));
      }
    }
    for (int r = 0; r < 2000; ++r) dividends.push_back(any(gen));
    int wrong = 0;
    // A dividend counts once whether its quotient, its remainder or both differ. The built-in
    // operators are the reference.
    for (const int n : dividends) wrong += by.Div(n) != n / d || by.Mod(n) != n % d;
    EXPECT_EQ(wrong, 0) << "divisor " << d;
    EXPECT_EQ(by.divisor(), d);
  }
}

TEST(IntDividerDeathTest, DivisorBelowOneIsFatal) {
  EXPECT_DEATH(IntDivider{0}, "IntDivider divides by a positive int");
}

#if NORIX_EMULATED_DEVICE

// Each visit checks that its span lies in one row and records the row it was given.
__global__ void CountRowSpans(const int n, const IntDivider width, std::atomic<int>* hits,
                              std::atomic<int>* wrong_rows) {
  // Each visit gives one row and a half-open range of columns inside it. For n = 100 and width 7,
  // row 14 starts at index 98, so the spans there may reach column 2 at most and not the row's
  // full width. An empty span counts as wrong too.
  NORIX_KERNEL_ROW_LOOP(span, n, width) {
    if (span.first < 0 || span.first >= span.last || span.last > width.divisor()) {
      wrong_rows->fetch_add(1, std::memory_order_relaxed);
    }
    for (int column = span.first; column < span.last; ++column) {
      // The flat index is computed in 64 bits, so that a span with a wildly wrong row shows up as
      // an index past n and not as an int overflow.
      const long long index = static_cast<long long>(span.row) * width.divisor() + column;
      // An index past the end is counted and skipped, because adding to it would write outside the
      // hits array, which has n entries.
      if (index >= n) {
        wrong_rows->fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      hits[index].fetch_add(1, std::memory_order_relaxed);
    }
  }
}

TEST_F(EmuLaunchTest, RowSpansCoverEveryIndexExactlyOnce) {
  // Rows of one element, rows longer than a chunk, and n that ends inside a row; over several
  // team sizes, so that chunks start and end inside rows.
  const struct {
    int n, width;
  } cases[] = {{1, 1}, {100, 7}, {16385, 1}, {16385, 128}, {100003, 13}, {100003, 40000}};
  for (const int threads : {1, 3, 7}) {
    for (const auto& c : cases) {
      // Plain variables, not a structured binding: C++17 lets no lambda capture one.
      const int n = c.n, width = c.width;
      SCOPED_TRACE(::testing::Message()
                   << "n " << n << " width " << width << ", " << threads << " threads");
      testing::ScopedHostThreads fixed(threads);
      std::vector<std::atomic<int>> hits(n);
      for (auto& h : hits) h.store(0);
      std::atomic<int> wrong_rows{0};
      const IntDivider by_width(width);
      emu::ParallelLaunch(GridBlocks(n), kThreadsPerBlock, n,
                          [&] { CountRowSpans(n, by_width, hits.data(), &wrong_rows); });
      EXPECT_EQ(wrong_rows.load(), 0);
      int wrong = 0;
      for (int i = 0; i < n; ++i) wrong += hits[i].load() != 1;
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST_F(EmuLaunchTest, KernelLoopStopsAtItsOwnBound) {
  // A body whose loop bound is below the launch's n touches only its own range.
  const int n = 50000;
  // The launch covers 50000 indices while the kernel loops to 25000, so chunks that begin beyond
  // the kernel's bound have to come out as empty loops.
  std::vector<std::atomic<int>> hits(n);
  for (auto& h : hits) h.store(0);
  emu::ParallelLaunch(GridBlocks(n), kThreadsPerBlock, n,
                      [&] { CountIndices(n / 2, hits.data()); });
  int first_half = 0, second_half = 0;
  // The conditional selects which counter is added to: indices 0 to 24999 go into first_half,
  // 25000 to 49999 into second_half.
  for (int i = 0; i < n; ++i) (i < n / 2 ? first_half : second_half) += hits[i].load();
  EXPECT_EQ(first_half, n / 2);
  EXPECT_EQ(second_half, 0);
}

TEST_F(EmuLaunchTest, RefusedLaunchesRunNothing) {
  // With the limit lowered to 4, a grid of 5 is one too many. The other cases are a grid of 0 or
  // below, a block of 0 threads and a block of 1025, one above the 1024 that the device allows.
  emu::SetMaxGridSizeForTest(4);
  EXPECT_EQ(emu::MaxGridSize(), 4);
  const struct { int grid, block; } cases[] = {{5, 512}, {0, 512}, {-1, 512}, {1, 0}, {1, 1025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grid " << c.grid << " block " << c.block);
    emu::ResetCounters();
    std::atomic<bool> ran{false};
    emu::ParallelLaunch(c.grid, c.block, 100000, [&] { ran = true; });
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(emu::GetCounters().launches, 0);
    // The geometry is recorded even for a launch that was refused, while the launch counter leaves
    // it out. A test that looks at LastLaunch alone therefore cannot tell whether the body ran.
    EXPECT_EQ(emu::LastLaunch().grid, c.grid);
  }
  std::atomic<bool> ran{false};
  // Both limits are met exactly, which is still allowed, and the 4 * 1024 threads asked for may
  // far exceed the 10 indices there are to visit.
  emu::ParallelLaunch(4, 1024, 10, [&] { ran = true; });
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  emu::SetMaxGridSizeForTest(0);
  EXPECT_EQ(emu::MaxGridSize(), 2147483647);
}

TEST_F(EmuLaunchTest, IndexLoopOutsideALaunchIsFatal) {
  EXPECT_FATAL(emu::ChunkBegin(), "kernel index loop run outside a kernel launch");
}

// ---- cuBLAS ------------------------------------------------------------------------------

template <typename T>
struct Blas;
// Maps the element type to the cuBLAS entry points of that precision, so that each typed test is
// written once. The primary template has no definition, so a dtype without a specialisation fails
// to compile.
template <>
struct Blas<float> {
  static constexpr auto gemm = cublasSgemm_v2;
  static constexpr auto gemv = cublasSgemv_v2;
  static constexpr auto axpy = cublasSaxpy_v2;
  static constexpr auto copy = cublasScopy_v2;
  static constexpr auto scal = cublasSscal_v2;
  static constexpr auto dot = cublasSdot_v2;
};
template <>
struct Blas<double> {
  static constexpr auto gemm = cublasDgemm_v2;
  static constexpr auto gemv = cublasDgemv_v2;
  static constexpr auto axpy = cublasDaxpy_v2;
  static constexpr auto copy = cublasDcopy_v2;
  static constexpr auto scal = cublasDscal_v2;
  static constexpr auto dot = cublasDdot_v2;
};

// Gives each test a cuBLAS handle of its own, so a pointer mode changed by one test does not carry
// over to the next.
template <typename T>
class EmuBlasTest : public EmuDeviceTest {
 protected:
  // The base runs first to clear any old error. A failed ASSERT in SetUp makes gtest skip the test
  // body, so the tests can use handle_ without checking it.
  void SetUp() override {
    EmuDeviceTest::SetUp();
    ASSERT_EQ(cublasCreate_v2(&handle_), CUBLAS_STATUS_SUCCESS);
  }
  // The handle goes first, while the device setup is still as the test left it; the base then
  // restores the defaults and clears the last error.
  void TearDown() override {
    EXPECT_EQ(cublasDestroy_v2(handle_), CUBLAS_STATUS_SUCCESS);
    EmuDeviceTest::TearDown();
  }

  // Small integers: every product below is exact in float.
  static std::vector<T> Sequence(int count, int offset) {
    // The values lie between -5 and 5 and do not repeat within 11 entries, so swapped or shifted
    // elements change the sums. Offset 1 begins -4, 3, -1. In the matrix test a sum has five
    // products of at most 25 in size, far below the 2^24 up to which float holds integers exactly,
    // so the tests may compare with EXPECT_EQ.
    std::vector<T> values(count);
    for (int i = 0; i < count; ++i) values[i] = static_cast<T>((i * 7 + offset) % 11 - 5);
    return values;
  }

  cublasHandle_t handle_ = nullptr;
};
TYPED_TEST_SUITE(EmuBlasTest, testing::TestDtypes);

// C = alpha * op(A) * op(B) + beta * C, all column-major, straight from the definition.
template <typename T>
void ReferenceGemm(bool ta, bool tb, int m, int n, int k, T alpha, const std::vector<T>& a, int lda,
                   const std::vector<T>& b, int ldb, T beta, std::vector<T>* c, int ldc) {
  // Element (i, j) is row i of op(A) times column j of op(B). Column-major storage puts (row,
  // column) at row + column * ld, so a transposed operand has the two swapped: a[l + i * lda] and
  // not a[i + l * lda].
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      T sum = 0;
      for (int l = 0; l < k; ++l) {
        const T a_il = ta ? a[l + i * lda] : a[i + l * lda];
        const T b_lj = tb ? b[j + l * ldb] : b[l + j * ldb];
        sum += a_il * b_lj;
      }
      T& out = (*c)[i + j * ldc];
      // With beta at 0 the old value of C must not enter at all. Multiplying would not do: 0 times
      // NaN is NaN, and in that case the device's C is still poisoned.
      out = alpha * sum + (beta == 0 ? T(0) : beta * out);
    }
  }
}

TYPED_TEST(EmuBlasTest, GemmIsColumnMajorForEveryOperation) {
  typedef TypeParam T;
  // Three different sizes, so that a mix-up of m, n and k changes either the shape or the result.
  const int m = 3, n = 4, k = 5;
  const T alpha = 2;
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      for (T beta : {T(0), T(1)}) {
        SCOPED_TRACE(::testing::Message()
                     << "transa " << ta << " transb " << tb << " beta " << beta);
        // Leading dimensions one larger than needed, so that a row-major mix-up shows.
        const int lda = (ta ? k : m) + 1, ldb = (tb ? n : k) + 1, ldc = m + 1;
        // The stored matrix has lda rows and as many columns as A has before the operation: 4 by 5
        // plain, 6 by 3 when it is to be transposed. The padding row holds ordinary values, so
        // using it by mistake alters the sums.
        const std::vector<T> a = this->Sequence(lda * (ta ? m : k), 1);
        const std::vector<T> b = this->Sequence(ldb * (tb ? k : n), 4);
        std::vector<T> expected = this->Sequence(ldc * n, 2);
        auto device_a = ToDevice(a), device_b = ToDevice(b);
        DeviceBuffer device_c(expected.size() * sizeof(T));  // poisoned: NaN
        // The starting values go to the device only when beta makes use of them. Otherwise C stays
        // NaN there, and a single read of the old contents would spoil the result.
        if (beta != 0) {
          ASSERT_EQ(
              cudaMemcpy(device_c.get(), expected.data(), device_c.bytes(), cudaMemcpyHostToDevice),
              cudaSuccess);
        }
        ReferenceGemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, &expected, ldc);
        ASSERT_EQ(Blas<T>::gemm(this->handle_, ta ? CUBLAS_OP_T : CUBLAS_OP_N,
                                tb ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, k, &alpha,
                                device_a->template get<T>(), lda, device_b->template get<T>(), ldb,
                                &beta, device_c.get<T>(), ldc),
                  CUBLAS_STATUS_SUCCESS);
        const std::vector<T> c = ToHost<T>(device_c);
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < m; ++i) {
            EXPECT_EQ(c[i + j * ldc], expected[i + j * ldc]) << "C(" << i << ", " << j << ")";
          }
          // The padding row below each column is not part of C.
          if (beta == 0) {
            // The padding element of column j sits at m + j * ldc, which is 3, 7, 11 and 15 here.
            // It must keep what it had before the call: the poison when nothing was uploaded, the
            // uploaded value otherwise.
            EXPECT_TRUE(std::isnan(c[m + j * ldc]));
          } else {
            EXPECT_EQ(c[m + j * ldc], expected[m + j * ldc]);
          }
        }
      }
    }
  }
}

TYPED_TEST(EmuBlasTest, GemvForBothOperations) {
  typedef TypeParam T;
  const int m = 3, n = 5, lda = 4;
  const T alpha = 3;
  const std::vector<T> a = this->Sequence(lda * n, 3);
  auto device_a = ToDevice(a);
  for (bool trans : {false, true}) {
    for (T beta : {T(0), T(1)}) {
      SCOPED_TRACE(::testing::Message() << "trans " << trans << " beta " << beta);
      // A is 3 by 5 whichever way it is used, and m and n are passed in that form. Plain, x has 5
      // entries and y has 3; transposed, the lengths change places.
      const int x_len = trans ? m : n, y_len = trans ? n : m;
      const std::vector<T> x = this->Sequence(x_len, 5);
      std::vector<T> expected = this->Sequence(y_len, 6);
      auto device_x = ToDevice(x);
      DeviceBuffer device_y(y_len * sizeof(T));
      if (beta != 0) {
        ASSERT_EQ(
            cudaMemcpy(device_y.get(), expected.data(), device_y.bytes(), cudaMemcpyHostToDevice),
            cudaSuccess);
      }
      // The reference is worked out in place from the definition: row r of A for the plain
      // product, column r for the transposed one. As before, a beta of 0 ignores the old y.
      for (int r = 0; r < y_len; ++r) {
        T sum = 0;
        for (int l = 0; l < x_len; ++l) sum += (trans ? a[l + r * lda] : a[r + l * lda]) * x[l];
        expected[r] = alpha * sum + (beta == 0 ? T(0) : beta * expected[r]);
      }
      ASSERT_EQ(Blas<T>::gemv(this->handle_, trans ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, &alpha,
                              device_a->template get<T>(), lda, device_x->template get<T>(), 1,
                              &beta, device_y.get<T>(), 1),
                CUBLAS_STATUS_SUCCESS);
      // Comparing whole vectors also shows that each entry was written: a NaN left over from the
      // fresh block equals nothing.
      EXPECT_EQ(ToHost<T>(device_y), expected);
    }
  }
}

TYPED_TEST(EmuBlasTest, VectorRoutines) {
  typedef TypeParam T;
  // The steps below build on each other: each call works on what the one before left in the two
  // vectors, so reordering them changes the expected numbers.
  const std::vector<T> x = {1, 2, 3, 4}, y = {5, -6, 7, -8};
  auto device_x = ToDevice(x), device_y = ToDevice(y);
  T* dx = device_x->template get<T>();
  T* dy = device_y->template get<T>();
  const T two = 2;
  ASSERT_EQ(Blas<T>::axpy(this->handle_, 4, &two, dx, 1, dy, 1), CUBLAS_STATUS_SUCCESS);
  // This is 2 * x + y: 2 + 5, 4 - 6, 6 + 7 and 8 - 8.
  EXPECT_EQ(ToHost<T>(*device_y), std::vector<T>({7, -2, 13, 0}));
  ASSERT_EQ(Blas<T>::scal(this->handle_, 2, &two, dx, 2), CUBLAS_STATUS_SUCCESS);
  // A count of 2 with a stride of 2 scales elements 0 and 2 and leaves 1 and 3 alone, so the count
  // is that of the elements touched and not the length of the vector.
  EXPECT_EQ(ToHost<T>(*device_x), std::vector<T>({2, 2, 6, 4}));
  T dot = 0;
  ASSERT_EQ(Blas<T>::dot(this->handle_, 4, dx, 1, dy, 1, &dot), CUBLAS_STATUS_SUCCESS);
  // The four products come from the vectors as changed above: 2 * 7, 2 * -2, 6 * 13 and 4 * 0,
  // together 88. The empty product after it must overwrite that with 0 and not leave it standing.
  EXPECT_EQ(dot, 14 - 4 + 78 + 0);
  ASSERT_EQ(Blas<T>::dot(this->handle_, 0, dx, 1, dy, 1, &dot), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(dot, 0);
  ASSERT_EQ(Blas<T>::copy(this->handle_, 4, dx, 1, dy, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(ToHost<T>(*device_y), std::vector<T>({2, 2, 6, 4}));
}

TYPED_TEST(EmuBlasTest, PointerModeNamesTheSideOfScalarsAndResults) {
  typedef TypeParam T;
  // Starts at the opposite of what is expected, so a query that wrote nothing would be noticed. A
  // new handle must be in host mode.
  cublasPointerMode_t mode = CUBLAS_POINTER_MODE_DEVICE;
  ASSERT_EQ(cublasGetPointerMode_v2(this->handle_, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_POINTER_MODE_HOST);

  const std::vector<T> x = {1, 2, 3};
  auto device_x = ToDevice(x);
  T* dx = device_x->template get<T>();
  auto device_scalar = ToDevice(std::vector<T>{T(3)});
  T* d_three = device_scalar->template get<T>();
  DeviceBuffer device_result(sizeof(T));
  // The -1 cannot be a sum of squares, so it shows below that the refused dot product wrote
  // nothing into host memory.
  T host_result = -1;
  const T host_three = 3;

  // Host mode: scalars and results in host memory only.
  EXPECT_EQ(Blas<T>::dot(this->handle_, 3, dx, 1, dx, 1, device_result.get<T>()),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Blas<T>::scal(this->handle_, 3, d_three, dx, 1), CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(Blas<T>::scal(this->handle_, 3, nullptr, dx, 1), CUBLAS_STATUS_INVALID_VALUE);
  // Neither refused scaling touched x, whether its scalar was on the wrong side or null.
  EXPECT_EQ(ToHost<T>(*device_x), x);

  ASSERT_EQ(cublasSetPointerMode_v2(this->handle_, CUBLAS_POINTER_MODE_DEVICE),
            CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetPointerMode_v2(this->handle_, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_POINTER_MODE_DEVICE);
  // Device mode: the dot lands in device memory, a host result or scalar is refused.
  ASSERT_EQ(Blas<T>::dot(this->handle_, 3, dx, 1, dx, 1, device_result.get<T>()),
            CUBLAS_STATUS_SUCCESS);
  // 1 + 4 + 9, read back from device memory because that is where device mode puts the result.
  EXPECT_EQ(ToHost<T>(device_result), std::vector<T>({14}));
  EXPECT_EQ(Blas<T>::dot(this->handle_, 3, dx, 1, dx, 1, &host_result),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(host_result, -1);
  EXPECT_EQ(Blas<T>::scal(this->handle_, 3, &host_three, dx, 1), CUBLAS_STATUS_INVALID_VALUE);
  ASSERT_EQ(Blas<T>::scal(this->handle_, 3, d_three, dx, 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(ToHost<T>(*device_x), std::vector<T>({3, 6, 9}));
  EXPECT_EQ(cublasSetPointerMode_v2(this->handle_, static_cast<cublasPointerMode_t>(7)),
            CUBLAS_STATUS_INVALID_VALUE);
}

TYPED_TEST(EmuBlasTest, RefusedArgumentsComputeNothing) {
  typedef TypeParam T;
  const T one = 1, zero = 0;
  const std::vector<T> a(4, T(1));
  auto device_a = ToDevice(a);
  T* da = device_a->template get<T>();
  std::vector<T> host(4, T(1));
  DeviceBuffer device_c(4 * sizeof(T));
  T* dc = device_c.get<T>();
  // Fixes everything about the product that stays the same, a 2 by 2 B and leading dimensions of 2
  // for B and C, so that each row of the table varies one argument from a call that would succeed.
  const auto gemm = [&](cublasHandle_t h, int m, int n, int k, const T* A, int lda, T* C) {
    return Blas<T>::gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, A, lda, da, 2, &zero, C, 2);
  };
  // The calls run while the table is filled, before the first comparison. One range case among
  // them: a 2 by 2 A with lda 2 needs four elements, but from da + 1 the block has three left.
  const struct {
    const char* what;
    cublasStatus_t status, expected;
  } cases[] = {
      {"null handle", gemm(nullptr, 2, 2, 2, da, 2, dc), CUBLAS_STATUS_NOT_INITIALIZED},
      {"negative m", gemm(this->handle_, -1, 2, 2, da, 2, dc), CUBLAS_STATUS_INVALID_VALUE},
      {"negative k", gemm(this->handle_, 2, 2, -1, da, 2, dc), CUBLAS_STATUS_INVALID_VALUE},
      {"lda below m", gemm(this->handle_, 2, 2, 2, da, 1, dc), CUBLAS_STATUS_INVALID_VALUE},
      {"host A", gemm(this->handle_, 2, 2, 2, host.data(), 2, dc), CUBLAS_STATUS_INVALID_VALUE},
      {"host C", gemm(this->handle_, 2, 2, 2, da, 2, host.data()), CUBLAS_STATUS_INVALID_VALUE},
      {"A past its block", gemm(this->handle_, 2, 2, 2, da + 1, 2, dc),
       CUBLAS_STATUS_INVALID_VALUE},
      {"gemv host x",
       Blas<T>::gemv(this->handle_, CUBLAS_OP_N, 2, 2, &one, da, 2, host.data(), 1, &zero, dc, 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"gemv null handle",
       Blas<T>::gemv(nullptr, CUBLAS_OP_N, 2, 2, &one, da, 2, da, 1, &zero, dc, 1),
       CUBLAS_STATUS_NOT_INITIALIZED},
      {"axpy negative n", Blas<T>::axpy(this->handle_, -1, &one, da, 1, dc, 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"axpy host y", Blas<T>::axpy(this->handle_, 4, &one, da, 1, host.data(), 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"copy null handle", Blas<T>::copy(nullptr, 4, da, 1, dc, 1), CUBLAS_STATUS_NOT_INITIALIZED},
      {"copy host x", Blas<T>::copy(this->handle_, 4, host.data(), 1, dc, 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"scal negative n", Blas<T>::scal(this->handle_, -2, &one, dc, 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"dot host y", Blas<T>::dot(this->handle_, 4, da, 1, host.data(), 1, host.data()),
       CUBLAS_STATUS_INVALID_VALUE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // C was never written: still the fresh block's NaN.
  for (T value : ToHost<T>(device_c)) EXPECT_TRUE(std::isnan(value));
}

TEST(EmuBlasHandleTest, CreateAndDestroy) {
  EXPECT_EQ(cublasDestroy_v2(nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate_v2(&handle), CUBLAS_STATUS_SUCCESS);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(cublasDestroy_v2(handle), CUBLAS_STATUS_SUCCESS);
  // A destroyed handle is refused, not used, also once a newer handle exists.
  cublasHandle_t newer = nullptr;
  ASSERT_EQ(cublasCreate_v2(&newer), CUBLAS_STATUS_SUCCESS);
  // The new handle must not take over the value of the destroyed one. If it did, the old copy
  // would pass as valid and act on someone else's handle.
  EXPECT_NE(newer, handle);
  cublasPointerMode_t mode;
  EXPECT_EQ(cublasGetPointerMode_v2(handle, &mode), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDestroy_v2(handle), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasDestroy_v2(newer), CUBLAS_STATUS_SUCCESS);
}

// ---- cuRAND ------------------------------------------------------------------------------

class EmuRandTest : public EmuDeviceTest {
 protected:
  // The generator is created after the base's setup, and a failure here skips the test body, so
  // Draw can use generator_ as it is.
  void SetUp() override {
    EmuDeviceTest::SetUp();
    ASSERT_EQ(curandCreateGenerator(&generator_, CURAND_RNG_PSEUDO_DEFAULT), CURAND_STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(curandDestroyGenerator(generator_), CURAND_STATUS_SUCCESS);
    EmuDeviceTest::TearDown();
  }

  // Setting the seed first restarts the sequence, so the result depends on the seed, the count and
  // the routine and not on earlier draws from the shared generator. The routine is passed in,
  // which lets one helper serve the integer, float and double forms. Checks are EXPECTs because
  // ASSERT needs a function that returns void.
  template <typename T, typename F>
  std::vector<T> Draw(unsigned long long seed, size_t count, F generate) {
    EXPECT_EQ(curandSetPseudoRandomGeneratorSeed(generator_, seed), CURAND_STATUS_SUCCESS);
    DeviceBuffer out(count * sizeof(T));
    EXPECT_EQ(generate(generator_, out.get<T>(), count), CURAND_STATUS_SUCCESS);
    return ToHost<T>(out);
  }

  curandGenerator_t generator_ = nullptr;
};

TEST_F(EmuRandTest, SeedsReproduceSequences) {
  const auto first = Draw<unsigned int>(42, 1000, curandGenerate);
  EXPECT_EQ(Draw<unsigned int>(42, 1000, curandGenerate), first);
  EXPECT_NE(Draw<unsigned int>(43, 1000, curandGenerate), first);
  // No value appears twice among the first 1000 for this seed. That holds for this fixed sequence;
  // random 32-bit numbers in general may repeat, so another seed or a larger count could fail
  // without anything being wrong.
  EXPECT_EQ(std::set<unsigned int>(first.begin(), first.end()).size(), first.size());
  EXPECT_EQ(Draw<float>(7, 100, curandGenerateUniform), Draw<float>(7, 100, curandGenerateUniform));
}

TEST_F(EmuRandTest, UniformsLieInZeroExclusiveToOneInclusive) {
  const size_t count = 100000;
  double float_sum = 0, double_sum = 0;
  for (float value : Draw<float>(1, count, curandGenerateUniform)) {
    // Zero is excluded and one is allowed, the reverse of the MKL uniforms tested further down.
    // The ASSERT stops at the first bad value, where an EXPECT could report thousands.
    ASSERT_GT(value, 0.0f);
    ASSERT_LE(value, 1.0f);
    float_sum += value;
  }
  for (double value : Draw<double>(2, count, curandGenerateUniformDouble)) {
    ASSERT_GT(value, 0.0);
    ASSERT_LE(value, 1.0);
    double_sum += value;
  }
  // The mean of 100000 uniform draws strays from 0.5 by about 0.0009 (0.289 over the square root
  // of the count), so a margin of 0.01 leaves ample room and still catches a skewed range.
  EXPECT_NEAR(float_sum / count, 0.5, 0.01);
  EXPECT_NEAR(double_sum / count, 0.5, 0.01);
}

TEST_F(EmuRandTest, StatusCodes) {
  std::vector<float> host(4);
  DeviceBuffer small(2 * sizeof(float));
  // Output in host memory and output that does not fit, four floats into room for two, give the
  // same status. With a count of 0 nothing is written, and even a host pointer is accepted.
  EXPECT_EQ(curandGenerateUniform(generator_, host.data(), 4), CURAND_STATUS_LAUNCH_FAILURE);
  EXPECT_EQ(curandGenerateUniform(generator_, small.get<float>(), 4), CURAND_STATUS_LAUNCH_FAILURE);
  EXPECT_EQ(curandGenerateUniform(generator_, host.data(), 0), CURAND_STATUS_SUCCESS);
  // The generator is checked even when there is nothing to generate: a count of 0 does not make a
  // null generator acceptable.
  EXPECT_EQ(curandGenerate(nullptr, nullptr, 0), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandDestroyGenerator(nullptr), CURAND_STATUS_NOT_INITIALIZED);
  curandGenerator_t other = nullptr;
  EXPECT_EQ(curandCreateGenerator(&other, static_cast<curandRngType_t>(141)),
            CURAND_STATUS_TYPE_ERROR);
  // A destroyed generator is refused, also once a newer one exists.
  ASSERT_EQ(curandCreateGenerator(&other, CURAND_RNG_PSEUDO_DEFAULT), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandDestroyGenerator(other), CURAND_STATUS_SUCCESS);
  curandGenerator_t newer = nullptr;
  ASSERT_EQ(curandCreateGenerator(&newer, CURAND_RNG_PSEUDO_DEFAULT), CURAND_STATUS_SUCCESS);
  EXPECT_NE(newer, other);
  EXPECT_EQ(curandSetPseudoRandomGeneratorSeed(other, 1), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandDestroyGenerator(other), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandDestroyGenerator(newer), CURAND_STATUS_SUCCESS);
}

#endif  // NORIX_EMULATED_DEVICE

// ---- MKL: VSL ----------------------------------------------------------------------------

class MklVslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vslNewStream(&stream_, VSL_BRNG_MT19937, 1701), VSL_STATUS_OK);
  }
  void TearDown() override {
    // Deletion takes the address of the stream pointer and sets it to null, which the next check
    // confirms. A test that deleted stream_ itself would therefore fail here.
    EXPECT_EQ(vslDeleteStream(&stream_), VSL_STATUS_OK);
    EXPECT_EQ(stream_, nullptr);
  }
  VSLStreamStatePtr stream_ = nullptr;
};

// Opens a stream of its own for each call, so equal arguments give equal values whatever was drawn
// before. The tests compare two calls on that basis.
template <typename T>
std::vector<T> Uniforms(unsigned seed, int n, T a, T b) {
  VSLStreamStatePtr stream = nullptr;
  EXPECT_EQ(vslNewStream(&stream, VSL_BRNG_MT19937, seed), VSL_STATUS_OK);
  std::vector<T> values(n);
  // The branch for the other type is discarded at compile time. With a plain if, both calls would
  // have to compile, and a vector of double has no float pointer to give to vsRngUniform.
  if constexpr (std::is_same<T, float>::value) {
    EXPECT_EQ(vsRngUniform(0, stream, n, values.data(), a, b), VSL_STATUS_OK);
  } else {
    EXPECT_EQ(vdRngUniform(0, stream, n, values.data(), a, b), VSL_STATUS_OK);
  }
  EXPECT_EQ(vslDeleteStream(&stream), VSL_STATUS_OK);
  return values;
}

TEST(MklVslStreamTest, SeedsReproduceSequences) {
  EXPECT_EQ(Uniforms<float>(5, 1000, 0, 1), Uniforms<float>(5, 1000, 0, 1));
  EXPECT_NE(Uniforms<float>(5, 1000, 0, 1), Uniforms<float>(6, 1000, 0, 1));
  EXPECT_EQ(Uniforms<double>(5, 1000, -1, 1), Uniforms<double>(5, 1000, -1, 1));
}

TEST(MklVslStreamTest, StreamLifetimeStatusCodes) {
  VSLStreamStatePtr stream = nullptr;
  EXPECT_EQ(vslNewStream(nullptr, VSL_BRNG_MT19937, 1), VSL_ERROR_NULL_PTR);
  // A generator type that is not supported leaves the pointer null, so the deletion that follows
  // gets the address of a null stream. That and a null address give the same error.
  EXPECT_EQ(vslNewStream(&stream, VSL_BRNG_MCG31, 1), VSL_RNG_ERROR_INVALID_BRNG_INDEX);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(vslDeleteStream(&stream), VSL_ERROR_NULL_PTR);
  EXPECT_EQ(vslDeleteStream(nullptr), VSL_ERROR_NULL_PTR);
  // A stale copy of a deleted stream is refused, also once a newer stream exists.
  ASSERT_EQ(vslNewStream(&stream, VSL_BRNG_MT19937, 1), VSL_STATUS_OK);
  // Deleting sets the variable passed in to null, so testing a stale stream takes a second copy of
  // the pointer made beforehand.
  VSLStreamStatePtr stale = stream;
  ASSERT_EQ(vslDeleteStream(&stream), VSL_STATUS_OK);
  VSLStreamStatePtr newer = nullptr;
  ASSERT_EQ(vslNewStream(&newer, VSL_BRNG_MT19937, 1), VSL_STATUS_OK);
  EXPECT_NE(newer, stale);
  float value;
  EXPECT_EQ(vsRngUniform(0, stale, 1, &value, 0, 1), VSL_RNG_ERROR_BAD_STREAM);
  EXPECT_EQ(vslDeleteStream(&stale), VSL_RNG_ERROR_BAD_STREAM);
  EXPECT_EQ(vslDeleteStream(&newer), VSL_STATUS_OK);
}

TEST_F(MklVslTest, UniformStaysInHalfOpenRange) {
  const int n = 100000;
  for (float value : Uniforms<float>(3, n, -2.5f, 4.0f)) {
    ASSERT_GE(value, -2.5f);
    ASSERT_LT(value, 4.0f);
  }
  for (double value : Uniforms<double>(3, n, 10.0, 10.5)) {
    ASSERT_GE(value, 10.0);
    ASSERT_LT(value, 10.5);
  }
  // A range one float wide holds only a, however the draws round.
  const float a = 1.0f, b = std::nextafter(1.0f, 2.0f);
  // Working out a + u * (b - a) in float rounds to b for any u above one half, because no float
  // lies between the two. The result must then still be a, since b is outside the range.
  for (float value : Uniforms<float>(4, 10000, a, b)) ASSERT_EQ(value, a);
  double sum = 0;
  for (float value : Uniforms<float>(9, n, 0.0f, 1.0f)) sum += value;
  EXPECT_NEAR(sum / n, 0.5, 0.01);
}

TEST_F(MklVslTest, GaussianMoments) {
  const int n = 100000;
  std::vector<float> floats(n);
  std::vector<double> doubles(n);
  ASSERT_EQ(vsRngGaussian(0, stream_, n, floats.data(), 3.0f, 2.0f), VSL_STATUS_OK);
  ASSERT_EQ(vdRngGaussian(0, stream_, n, doubles.data(), -1.0, 0.5), VSL_STATUS_OK);
  // The standard deviation comes from the mean of the squares less the square of the mean. The
  // sums are kept in double for the float values as well, so that adding 100000 of them loses
  // little.
  auto moments = [](const auto& values, double* mean, double* stddev) {
    double sum = 0, sum_sq = 0;
    for (double v : values) {
      sum += v;
      sum_sq += v * v;
    }
    *mean = sum / values.size();
    *stddev = std::sqrt(sum_sq / values.size() - *mean * *mean);
  };
  double mean, stddev;
  moments(floats, &mean, &stddev);
  // The margins are a fortieth of each sigma, 0.05 for 2.0 and 0.0125 for 0.5. The mean of 100000
  // draws strays by about sigma / 316, so they are nearly eight times that. The second check
  // follows the same scale.
  EXPECT_NEAR(mean, 3.0, 0.05);
  EXPECT_NEAR(stddev, 2.0, 0.05);
  moments(doubles, &mean, &stddev);
  EXPECT_NEAR(mean, -1.0, 0.0125);
  EXPECT_NEAR(stddev, 0.5, 0.0125);
}

TEST_F(MklVslTest, BernoulliFrequency) {
  const int n = 100000;
  // Prefilled with -1, which is no valid outcome, so an entry the generator skipped fails the
  // check in the loop.
  std::vector<int> values(n, -1);
  ASSERT_EQ(viRngBernoulli(0, stream_, n, values.data(), 0.3), VSL_STATUS_OK);
  int ones = 0;
  for (int v : values) {
    ASSERT_TRUE(v == 0 || v == 1) << v;
    ones += v;
  }
  EXPECT_NEAR(static_cast<double>(ones) / n, 0.3, 0.01);
  // At the ends of the range the outcome is certain: a probability of 0 gives zeros and 1 gives
  // ones, without a single exception.
  for (double p : {0.0, 1.0}) {
    ASSERT_EQ(viRngBernoulli(0, stream_, 1000, values.data(), p), VSL_STATUS_OK);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i], static_cast<int>(p));
  }
}

TEST_F(MklVslTest, BadArgumentStatusCodes) {
  float f[4];
  double d[4];
  int bits[4];
  // Each row spoils one argument, so the status shows which check answered: a method error, a null
  // pointer for the stream, or bad arguments for lengths and parameters. Equal bounds are refused
  // because the range from a up to but not including b would be empty. A length of 0 is valid and
  // succeeds.
  const struct {
    const char* what;
    int status, expected;
  } cases[] = {
      {"uniform method", vsRngUniform(1, stream_, 4, f, 0, 1), VSL_RNG_ERROR_BAD_METHOD},
      {"uniform stream", vsRngUniform(0, nullptr, 4, f, 0, 1), VSL_ERROR_NULL_PTR},
      {"uniform n", vsRngUniform(0, stream_, -1, f, 0, 1), VSL_ERROR_BADARGS},
      {"uniform a == b", vsRngUniform(0, stream_, 4, f, 1, 1), VSL_ERROR_BADARGS},
      {"uniform a > b", vdRngUniform(0, stream_, 4, d, 2, 1), VSL_ERROR_BADARGS},
      {"double uniform method", vdRngUniform(2, stream_, 4, d, 0, 1), VSL_RNG_ERROR_BAD_METHOD},
      {"gaussian sigma 0", vsRngGaussian(0, stream_, 4, f, 0, 0), VSL_ERROR_BADARGS},
      {"gaussian sigma < 0", vdRngGaussian(0, stream_, 4, d, 0, -1), VSL_ERROR_BADARGS},
      {"gaussian stream", vdRngGaussian(0, nullptr, 4, d, 0, 1), VSL_ERROR_NULL_PTR},
      {"gaussian method", vsRngGaussian(3, stream_, 4, f, 0, 1), VSL_RNG_ERROR_BAD_METHOD},
      {"gaussian n", vdRngGaussian(0, stream_, -4, d, 0, 1), VSL_ERROR_BADARGS},
      {"bernoulli p > 1", viRngBernoulli(0, stream_, 4, bits, 1.5), VSL_ERROR_BADARGS},
      {"bernoulli p < 0", viRngBernoulli(0, stream_, 4, bits, -0.1), VSL_ERROR_BADARGS},
      {"bernoulli method", viRngBernoulli(1, stream_, 4, bits, 0.5), VSL_RNG_ERROR_BAD_METHOD},
      {"bernoulli stream", viRngBernoulli(0, nullptr, 4, bits, 0.5), VSL_ERROR_NULL_PTR},
      {"bernoulli n 0", viRngBernoulli(0, stream_, 0, bits, 0.5), VSL_STATUS_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
}

// ---- MKL: VML ----------------------------------------------------------------------------

template <typename T>
class MklVmlTest : public ::testing::Test {};
TYPED_TEST_SUITE(MklVmlTest, testing::TestDtypes);

// Picks the single or double precision routines by element type. As no definition follows for the
// general case, another type fails to compile.
template <typename T>
struct Vml;
template <>
struct Vml<float> {
  // One auto declaration may deduce just one type, so the routines are grouped by signature: one
  // input array, two input arrays, and powx, which takes an array and a scalar exponent, by
  // itself.
  static constexpr auto sqr = vsSqr, exp = vsExp;
  static constexpr auto add = vsAdd, sub = vsSub, mul = vsMul, div = vsDiv;
  static constexpr auto powx = vsPowx;
};
template <>
struct Vml<double> {
  static constexpr auto sqr = vdSqr, exp = vdExp;
  static constexpr auto add = vdAdd, sub = vdSub, mul = vdMul, div = vdDiv;
  static constexpr auto powx = vdPowx;
};

TYPED_TEST(MklVmlTest, ElementWiseResultsAlsoInPlace) {
  typedef TypeParam T;
  typedef void (*BinaryFn)(const MKL_INT, const T*, const T*, T*);
  typedef void (*UnaryFn)(const MKL_INT, const T*, T*);
  // Each value, and each result of the four binary operations, is a short sum of powers of two, so
  // the expected numbers are exact in float and double and can be compared with EXPECT_EQ.
  const std::vector<T> a = {1, -2, 0.5, 4}, b = {2, 4, -0.25, 8};
  const struct {
    const char* name;
    BinaryFn f;
    std::vector<T> expected;
  } binary[] = {{"Add", Vml<T>::add, {3, 2, 0.25, 12}},
                {"Sub", Vml<T>::sub, {-1, -6, 0.75, -4}},
                {"Mul", Vml<T>::mul, {2, -8, -0.125, 32}},
                {"Div", Vml<T>::div, {0.5, -0.5, -2, 0.5}}};
  for (const auto& c : binary) {
    std::vector<T> r(4);
    c.f(4, a.data(), b.data(), r.data());
    EXPECT_EQ(r, c.expected) << c.name;
    // The output may be the first or the second input, and both are tried. A routine that read an
    // input again after writing that element would go wrong in one of them.
    std::vector<T> in_place = a;
    c.f(4, in_place.data(), b.data(), in_place.data());
    EXPECT_EQ(in_place, c.expected) << c.name << " into a";
    in_place = b;
    c.f(4, a.data(), in_place.data(), in_place.data());
    EXPECT_EQ(in_place, c.expected) << c.name << " into b";
  }
  const struct {
    const char* name;
    UnaryFn f;
    std::vector<T> expected;
  } unary[] = {
      {"Sqr", Vml<T>::sqr, {1, 4, 0.25, 16}},
      {"Exp", Vml<T>::exp, {std::exp(T(1)), std::exp(T(-2)), std::exp(T(0.5)), std::exp(T(4))}}};
  for (const auto& c : unary) {
    std::vector<T> in_place = a;
    c.f(4, in_place.data(), in_place.data());
    // The exponentials are not round numbers and may differ slightly between std::exp and the
    // library, so these results are compared through ArraysNear with a tolerance.
    EXPECT_TRUE(
        testing::ArraysNear(c.expected.data(), in_place.data(), 4, testing::Tolerance<T>::kExact))
        << c.name;
  }
  // The bases are positive because a power of 0.5 is a square root, which has no real value below
  // zero. The exponent 2 that follows is tried on the array with -2 in it, which must give 4.
  const std::vector<T> positive = {1, 4, 0.25, 9};
  std::vector<T> r(4);
  Vml<T>::powx(4, positive.data(), T(0.5), r.data());
  EXPECT_EQ(r, std::vector<T>({1, 2, 0.5, 3}));
  Vml<T>::powx(4, a.data(), T(2), r.data());
  EXPECT_EQ(r, std::vector<T>({1, 4, 0.25, 16}));
  Vml<T>::add(0, nullptr, nullptr, nullptr);  // nothing to do is fine
}

TEST(MklVmlChecksTest, NegativeLengthIsFatal) {
  float x = 0;
  // A negative length ends in a fatal error that names the routine, unlike the random number
  // routines above, which return a status, and unlike a length of 0, which is simply no work.
  EXPECT_FATAL(vsExp(-1, &x, &x), "vsExp: negative vector length");
}

}  // namespace
}  // namespace norix
