// Per-element arithmetic of the LRN layer, shared by its host loops (which walk whole planes) and
// its device kernels (which walk the channels of one position), so that both paths round alike.
#pragma once

#include <cmath>

#include "norix/common.hpp"

namespace norix {
namespace lrn {

// base ^ exponent, as the host's element-wise power computes it.
__host__ __device__ inline float Pow(const float base, const float exponent) {
  return powf(base, exponent);
}
__host__ __device__ inline double Pow(const double base, const double exponent) {
  return pow(base, exponent);
}

// One step of the running window sum of the scale: the previous channel's value plus the square
// entering the window, then minus the square leaving it (each scaled by alpha / size).
template <typename Dtype>
__host__ __device__ inline Dtype ScaleStep(const Dtype previous, const Dtype square_in,
                                           const Dtype square_out, const Dtype alpha_over_size) {
  const Dtype with_in = previous + alpha_over_size * square_in;
  return with_in + (-alpha_over_size) * square_out;
}

// top = scale ^ (-beta) * x.
template <typename Dtype>
__host__ __device__ inline Dtype Output(const Dtype x, const Dtype scale,
                                        const Dtype negative_beta) {
  return Pow(scale, negative_beta) * x;
}

// The gradient term that flows back through an element's own scale: top diff * top / scale.
template <typename Dtype>
__host__ __device__ inline Dtype Ratio(const Dtype top_diff, const Dtype top, const Dtype scale) {
  return (top_diff * top) / scale;
}

// bottom diff = top diff * scale ^ (-beta) - cache_ratio * x * (window sum of ratios).
template <typename Dtype>
__host__ __device__ inline Dtype BottomDiff(const Dtype top_diff, const Dtype scale,
                                            const Dtype negative_beta, const Dtype x,
                                            const Dtype ratio_sum, const Dtype cache_ratio) {
  const Dtype direct = top_diff * Pow(scale, negative_beta);
  return direct + (-cache_ratio) * (x * ratio_sum);
}

}  // namespace lrn
}  // namespace norix
