// The element-wise layers' passes written once: each layer names its per-element pair as an op
// type, and the host passes (and, through norix/layers/neuron_launch.hpp, the device kernels) apply
// whichever op they are given. The ops are resolved at compile time, so a pass costs what the
// hand-written loop did. The host team takes the elements in ranges; each element's value is the
// same whatever the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layers/neuron_math.hpp"
#include "norix/util/parallel.hpp"
#include "norix/util/simd.hpp"
#include "norix/vision_layers.hpp"

namespace norix {
namespace neuron {

// A forward function of x and its backward function of (top gradient d, x) as one function
// object, callable on the host and on the device. `Compute` is what computing one element costs
// beyond its reads and writes, in elements of a plain loop, the measure the host team sizes its
// loops by: a select costs nothing more, a call of exp or log (tanh, a division after exp) as
// much as some thirty (measured on 8 x 4096 blobs: ReLU 0.2 ns an element, sigmoid 6 ns).
template <typename Dtype, Dtype (*ForwardFn)(Dtype), Dtype (*BackwardFn)(Dtype, Dtype),
          int64_t Compute>
struct ElementOp {
  static constexpr int64_t kCompute = Compute;
  __host__ __device__ Dtype Forward(const Dtype x) const { return ForwardFn(x); }
  __host__ __device__ Dtype Backward(const Dtype d, const Dtype x) const {
    return BackwardFn(d, x);
  }
};

constexpr int64_t kSelect = 0;
constexpr int64_t kTranscendental = 32;

template <typename Dtype>
using ReLUHostOp = ElementOp<Dtype, ReLUHostForward<Dtype>, ReLUHostBackward<Dtype>, kSelect>;
template <typename Dtype>
using ReLUSelectOp = ElementOp<Dtype, ReLUSelectForward<Dtype>, ReLUSelectBackward<Dtype>, kSelect>;
template <typename Dtype>
using SigmoidOp = ElementOp<Dtype, Sigmoid<Dtype>, SigmoidBackward<Dtype>, kTranscendental>;
template <typename Dtype>
using TanHOp = ElementOp<Dtype, TanH<Dtype>, TanHBackward<Dtype>, kTranscendental>;
template <typename Dtype>
using BNLLOp = ElementOp<Dtype, BNLL<Dtype>, BNLLBackward<Dtype>, kTranscendental>;

// Host passes. An empty blob's buffers are not touched.

// The passes' loops vectorize (NORIX_SIMD): a vector of kLanes elements takes about the time one
// element of a plain loop takes, so the team weighs a pass by its vectors: their reads and writes,
// and kLanes times each element's computing.
constexpr int64_t kLanes = 8;

// Calls f(i) for i in [begin, end): as a vector loop for an op of selects, as a plain loop for one
// that calls exp or log, which the compiler cannot vectorize (and some compilers warn when asked).
template <typename Op, typename F>
inline void ElementLoop(const int64_t begin, const int64_t end, const F& f) {
  if constexpr (Op::kCompute == kSelect) {
    NORIX_SIMD
    for (int64_t i = begin; i < end; ++i) f(i);
  } else {
    for (int64_t i = begin; i < end; ++i) f(i);
  }
}

// Runs body(begin, end) over ranges of [0, count) that the team cuts at whole vectors.
template <typename Body>
void ForEachVectorRange(const int64_t count, const int64_t work_per_vector, const Body& body) {
  ParallelFor((count + kLanes - 1) / kLanes, work_per_vector,
              [&](const int64_t begin, const int64_t end) {
                body(begin * kLanes, std::min(count, end * kLanes));
              });
}

// top = op.Forward(bottom), element by element; top may be bottom.
template <typename Dtype, typename Op>
void ApplyForward(const Blob<Dtype>& bottom, Blob<Dtype>* top, const Op op) {
  const int count = bottom.count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom.cpu_data();
  Dtype* top_data = top->mutable_cpu_data();
  // Each element: one read, one write, and its computing.
  ForEachVectorRange(count, 2 + kLanes * Op::kCompute, [&](const int64_t begin, const int64_t end) {
    ElementLoop<Op>(begin, end, [&](const int64_t i) { top_data[i] = op.Forward(bottom_data[i]); });
  });
}

// bottom diff = op.Backward(top diff, x) with x from input, element by element.
template <typename Dtype, typename Op>
void ApplyBackward(const Blob<Dtype>& top, const Blob<Dtype>& input, Blob<Dtype>* bottom,
                   const Op op) {
  const int count = bottom->count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = input.cpu_data();
  const Dtype* top_diff = top.cpu_diff();
  Dtype* bottom_diff = bottom->mutable_cpu_diff();
  // Each element: two reads, one write, and its computing.
  ForEachVectorRange(count, 3 + kLanes * Op::kCompute, [&](const int64_t begin, const int64_t end) {
    ElementLoop<Op>(begin, end, [&](const int64_t i) {
      bottom_diff[i] = op.Backward(top_diff[i], bottom_data[i]);
    });
  });
}

}  // namespace neuron

template <typename Dtype>
template <typename Op>
void InputKeepingNeuronLayer<Dtype>::ForwardHost(const std::vector<Blob<Dtype>*>& bottom,
                                                 std::vector<Blob<Dtype>*>* top, Op op) {
  this->KeepInput(*bottom[0], *(*top)[0]);
  neuron::ApplyForward(*bottom[0], (*top)[0], op);
}

// The gradient is recomputed from the input: the bottom itself, or in place the kept copy.
template <typename Dtype>
template <typename Op>
Dtype InputKeepingNeuronLayer<Dtype>::BackwardHost(const std::vector<Blob<Dtype>*>& top,
                                                   const bool compute_bottom_diff,
                                                   std::vector<Blob<Dtype>*>* bottom, Op op) {
  if (compute_bottom_diff && (*bottom)[0]->count() > 0) {
    neuron::ApplyBackward(*top[0], this->ForwardInput(*(*bottom)[0], *top[0]), (*bottom)[0], op);
  }
  return Dtype(0);
}

}  // namespace norix
