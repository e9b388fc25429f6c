// The device side of the element-wise layers' passes (norix/layers/neuron_ops.hpp holds the host
// side and the ops). Included only by .cu units: it launches kernels.
//
// A layer keeps its own named kernels, each one line over the shared loop:
//   template <typename Dtype>
//   __global__ void SigmoidForward(const int n, const Dtype* in, Dtype* out) {
//     neuron::ForwardLoop(n, in, out, neuron::SigmoidOp<Dtype>());
//   }
#pragma once

#include <vector>

#include "norix/blob.hpp"
#include "norix/layers/neuron_ops.hpp"
#include "norix/util/device.hpp"
#include "norix/vision_layers.hpp"

namespace norix {
namespace neuron {

// Kernel bodies: out = op.Forward(in), and bottom_diff = op.Backward(top_diff, in), over n
// elements.
template <typename Dtype, typename Op>
__device__ inline void ForwardLoop(const int n, const Dtype* in, Dtype* out, const Op op) {
  NORIX_KERNEL_LOOP(index, n) {
    out[index] = op.Forward(in[index]);
  }
}

template <typename Dtype, typename Op>
__device__ inline void BackwardLoop(const int n, const Dtype* top_diff, const Dtype* in,
                                    Dtype* bottom_diff, const Op op) {
  NORIX_KERNEL_LOOP(index, n) {
    bottom_diff[index] = op.Backward(top_diff[index], in[index]);
  }
}

// Device passes, one thread per element. An empty blob's buffers are not touched.

// kernel(count, bottom data, top data); top may be bottom.
template <typename Dtype, typename Kernel>
void LaunchForward(const Blob<Dtype>& bottom, Blob<Dtype>* top, Kernel kernel) {
  const int count = bottom.count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom.gpu_data();
  Dtype* top_data = top->mutable_gpu_data();
  LaunchKernel(kernel, count, count, bottom_data, top_data);
}

// kernel(count, top diff, input data, bottom diff).
template <typename Dtype, typename Kernel>
void LaunchBackward(const Blob<Dtype>& top, const Blob<Dtype>& input, Blob<Dtype>* bottom,
                    Kernel kernel) {
  const int count = bottom->count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = input.gpu_data();
  const Dtype* top_diff = top.gpu_diff();
  Dtype* bottom_diff = bottom->mutable_gpu_diff();
  LaunchKernel(kernel, count, count, top_diff, bottom_data, bottom_diff);
}

}  // namespace neuron

template <typename Dtype>
template <typename Kernel>
void InputKeepingNeuronLayer<Dtype>::ForwardDevice(const std::vector<Blob<Dtype>*>& bottom,
                                                   std::vector<Blob<Dtype>*>* top, Kernel kernel) {
  this->KeepInput(*bottom[0], *(*top)[0]);
  neuron::LaunchForward(*bottom[0], (*top)[0], kernel);
}

template <typename Dtype>
template <typename Kernel>
Dtype InputKeepingNeuronLayer<Dtype>::BackwardDevice(const std::vector<Blob<Dtype>*>& top,
                                                     const bool compute_bottom_diff,
                                                     std::vector<Blob<Dtype>*>* bottom,
                                                     Kernel kernel) {
  if (compute_bottom_diff && (*bottom)[0]->count() > 0) {
    neuron::LaunchBackward(*top[0], this->ForwardInput(*(*bottom)[0], *top[0]), (*bottom)[0],
                           kernel);
  }
  return Dtype(0);
}

}  // namespace norix
