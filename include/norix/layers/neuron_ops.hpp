// The element-wise layers' passes written once: each layer names its per-element pair as an op
// type, and the host passes (and, through norix/layers/neuron_launch.hpp, the device kernels) apply
// whichever op they are given. The ops are resolved at compile time, so a pass costs what the
// hand-written loop did. The host team takes the elements in ranges; each element's value is the
// same whatever the number of threads.
#pragma once

#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layers/neuron_math.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {
namespace neuron {

// A forward function of x and its backward function of (top gradient d, x) as one function
// object, callable on the host and on the device.
template <typename Dtype, Dtype (*ForwardFn)(Dtype), Dtype (*BackwardFn)(Dtype, Dtype)>
struct ElementOp {
  __host__ __device__ Dtype Forward(const Dtype x) const { return ForwardFn(x); }
  __host__ __device__ Dtype Backward(const Dtype d, const Dtype x) const {
    return BackwardFn(d, x);
  }
};

template <typename Dtype>
using ReLUHostOp = ElementOp<Dtype, ReLUHostForward<Dtype>, ReLUHostBackward<Dtype>>;
template <typename Dtype>
using ReLUSelectOp = ElementOp<Dtype, ReLUSelectForward<Dtype>, ReLUSelectBackward<Dtype>>;
template <typename Dtype>
using SigmoidOp = ElementOp<Dtype, Sigmoid<Dtype>, SigmoidBackward<Dtype>>;
template <typename Dtype>
using TanHOp = ElementOp<Dtype, TanH<Dtype>, TanHBackward<Dtype>>;
template <typename Dtype>
using BNLLOp = ElementOp<Dtype, BNLL<Dtype>, BNLLBackward<Dtype>>;

// Host passes. An empty blob's buffers are not touched.

// top = op.Forward(bottom), element by element; top may be bottom.
template <typename Dtype, typename Op>
void ApplyForward(const Blob<Dtype>& bottom, Blob<Dtype>* top, const Op op) {
  const int count = bottom.count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom.cpu_data();
  Dtype* top_data = top->mutable_cpu_data();
  // Each element: one read, one write.
  ParallelFor(count, 2, [&](const int64_t begin, const int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      top_data[i] = op.Forward(bottom_data[i]);
    }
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
  // Each element: two reads, one write.
  ParallelFor(count, 3, [&](const int64_t begin, const int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      bottom_diff[i] = op.Backward(top_diff[i], bottom_data[i]);
    }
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
