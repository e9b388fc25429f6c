// Division of non-negative ints by a divisor fixed before a launch, as a multiply and a shift.
//
// A kernel that finds its coordinates from a flat index divides several times per element, and a
// hardware divide costs tens of cycles on a CPU (the emulated device runs kernels there) and is a
// long instruction sequence on a GPU. The divisor's magic number is found once on the host
// (the round-up method of Granlund and Montgomery, "Division by invariant integers using
// multiplication", 1994) and the kernel takes the divider by value:
//
//   const IntDivider by_width(width);                       // host, before the launch
//   const int h = by_width.Div(index), w = index - h * by_width.divisor();   // kernel
//
// The quotient is exact for every dividend in [0, 2^31) and every divisor in [1, 2^31).
#pragma once

#include <cstdint>

#include "norix/common.hpp"

namespace norix {

class IntDivider {
 public:
  IntDivider() = default;
  // divisor >= 1.
  explicit IntDivider(const int divisor) : divisor_(divisor) {
    CHECK_GE(divisor, 1) << "IntDivider divides by a positive int";
    // shift_: the least s with 2^s >= divisor. magic_: floor(2^32 * (2^s - divisor) / divisor) + 1,
    // below 2^32 because 2^s - divisor < divisor.
    while ((uint64_t{1} << shift_) < static_cast<uint64_t>(divisor)) ++shift_;
    const uint64_t d = static_cast<uint64_t>(divisor);
    magic_ = static_cast<uint32_t>(((uint64_t{1} << 32) * ((uint64_t{1} << shift_) - d)) / d + 1);
  }

  __host__ __device__ int divisor() const { return divisor_; }

  // n / divisor for n >= 0.
  __host__ __device__ int Div(const int n) const {
    const uint32_t u = static_cast<uint32_t>(n);
#ifdef __CUDA_ARCH__
    const uint32_t high = __umulhi(u, magic_);
#else
    const uint32_t high = static_cast<uint32_t>((uint64_t{u} * magic_) >> 32);
#endif
    // high + u can pass 2^32 (u < 2^31, high < 2^31): the sum is formed in 64 bits.
    return static_cast<int>((uint64_t{high} + u) >> shift_);
  }

  // n % divisor for n >= 0.
  __host__ __device__ int Mod(const int n) const {
    return n - Div(n) * divisor_;
  }

 private:
  int divisor_ = 1;
  uint32_t magic_ = 1;
  uint32_t shift_ = 0;
};

}  // namespace norix
