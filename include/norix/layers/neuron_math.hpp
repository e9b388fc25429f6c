// Per-element arithmetic of the neuron layers, shared by their host loops and their device
// kernels so that the two paths cannot drift apart. Each function maps one input value x (and,
// for gradients, the top gradient d at the same position) to one output value.
//
// Where a formula widens to double, it does so on purpose: the host path computes exp and log
// in double precision in both element types, and the device path follows it.
#pragma once

#include <cmath>

#include "norix/common.hpp"

namespace norix {
namespace neuron {

// ---- ReLU ----
// The host and the device pass deliberately differ at the edges. The host forward keeps -0 and
// NaN and its backward multiplies by the 0/1 mask (so a non-finite d gives NaN where x <= 0); the
// device kernels select, giving +0 for -0 and NaN inputs and dropping d wherever x <= 0.
template <typename Dtype>
__host__ __device__ inline Dtype ReLUHostForward(const Dtype x) {
  return x < Dtype(0) ? Dtype(0) : x;
}
template <typename Dtype>
__host__ __device__ inline Dtype ReLUHostBackward(const Dtype d, const Dtype x) {
  return d * Dtype(x > Dtype(0) ? 1 : 0);
}
template <typename Dtype>
__host__ __device__ inline Dtype ReLUSelectForward(const Dtype x) {
  return x > Dtype(0) ? x : Dtype(0);
}
template <typename Dtype>
__host__ __device__ inline Dtype ReLUSelectBackward(const Dtype d, const Dtype x) {
  return x > Dtype(0) ? d : Dtype(0);
}

// ---- sigmoid ----
// s = 1 / (exp(-x) + 1), entirely in double, rounded once.
template <typename Dtype>
__host__ __device__ inline Dtype Sigmoid(const Dtype x) {
  return static_cast<Dtype>(1.0 / (::exp(-static_cast<double>(x)) + 1.0));
}
// (d * s) * (1 - s): d * s rounded to Dtype, the second product in double.
template <typename Dtype>
__host__ __device__ inline Dtype SigmoidBackward(const Dtype d, const Dtype x) {
  const Dtype s = Sigmoid(x);
  const Dtype ds = d * s;
  return static_cast<Dtype>(static_cast<double>(ds) * (1.0 - static_cast<double>(s)));
}

// ---- tanh ----
// With e = exp(-2|x|) in (0, 1] nothing overflows: a large |x| saturates to +-1, where the form
// (exp(2x) - 1) / (exp(2x) + 1) would give inf / inf = NaN. e is rounded to Dtype and the quotient
// is taken in Dtype; the sign is x's (so -0 stays -0 and NaN stays NaN).
template <typename Dtype>
__host__ __device__ inline Dtype TanH(const Dtype x) {
  const Dtype e = static_cast<Dtype>(::exp(-2.0 * ::fabs(static_cast<double>(x))));
  const Dtype t = (Dtype(1) - e) / (Dtype(1) + e);
  return static_cast<Dtype>(::copysign(static_cast<double>(t), static_cast<double>(x)));
}
// (1 - t * t) * d in Dtype, t recomputed from x.
template <typename Dtype>
__host__ __device__ inline Dtype TanHBackward(const Dtype d, const Dtype x) {
  const Dtype t = TanH(x);
  return (Dtype(1) - t * t) * d;
}

// ---- BNLL, log(1 + exp(x)) ----
// The branch keeps the exponent non-positive, so the forward pass never overflows. In double,
// rounded once.
template <typename Dtype>
__host__ __device__ inline Dtype BNLL(const Dtype x) {
  const double v = static_cast<double>(x);
  return static_cast<Dtype>(v > 0.0 ? v + ::log(::exp(-v) + 1.0) : ::log(::exp(v) + 1.0));
}
// e = exp(min(x, 50)), then (d * e) / (e + 1). The cap keeps e finite (exp(50) fits in float), so
// a huge x gives about d instead of inf / inf; a NaN x is passed through unchanged. e and d * e
// are rounded to Dtype, the quotient is taken in double.
template <typename Dtype>
__host__ __device__ inline Dtype BNLLBackward(const Dtype d, const Dtype x) {
  const double capped = x > Dtype(50) ? 50.0 : static_cast<double>(x);
  const Dtype e = static_cast<Dtype>(::exp(capped));
  const Dtype de = d * e;
  return static_cast<Dtype>(static_cast<double>(de) / (static_cast<double>(e) + 1.0));
}

}  // namespace neuron
}  // namespace norix
