// Declarations of the layer classes. Each layer has a host unit and, with device code, a GPU unit
// of the same name under src/norix/layers/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/syncedmem.hpp"

namespace norix {

// ---- element-wise layers ----

// One bottom, one top of the same shape; the top may be the bottom itself (in place).
template <typename Dtype>
class NeuronLayer : public Layer<Dtype> {
 public:
  explicit NeuronLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;
};

// Element-wise layers whose gradient is computed from the input cannot recompute it once an
// in-place forward pass has overwritten the input. In place, Forward keeps a copy of the input
// (input_copy_) so that Backward gives the true derivative at the input.
template <typename Dtype>
class InputKeepingNeuronLayer : public NeuronLayer<Dtype> {
 public:
  explicit InputKeepingNeuronLayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}
  // Backward reads the bottom's values, or in place its own copy of them, never the top's.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  const Blob<Dtype>* InPlaceInputCopy(int) const override { return &input_copy_; }

 protected:
  // The values the backward pass differentiates at: the bottom itself, or its copy in place.
  const Blob<Dtype>& ForwardInput(const Blob<Dtype>& bottom, const Blob<Dtype>& top);
  // Called first by Forward_cpu/Forward_gpu: saves the input when top is bottom.
  void KeepInput(const Blob<Dtype>& bottom, const Blob<Dtype>& top);

  // The whole passes of the layers below, given a layer's per-element pair op
  // (norix/layers/neuron_ops.hpp, which defines these): the forward pass keeps the input and maps
  // op.Forward over it; the backward pass, when the gradient is wanted, writes op.Backward of the
  // top's diff at the forward input.
  template <typename Op>
  void ForwardHost(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top, Op op);
  template <typename Op>
  Dtype BackwardHost(const std::vector<Blob<Dtype>*>& top, bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom, Op op);
  // The same passes on the device, running the layer's own kernels
  // (norix/layers/neuron_launch.hpp, which defines these, for the .cu units).
  template <typename Kernel>
  void ForwardDevice(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top,
                     Kernel kernel);
  template <typename Kernel>
  Dtype BackwardDevice(const std::vector<Blob<Dtype>*>& top, bool compute_bottom_diff,
                       std::vector<Blob<Dtype>*>* bottom, Kernel kernel);

  Blob<Dtype> input_copy_;
};

// max(x, 0).
template <typename Dtype>
class ReLULayer : public NeuronLayer<Dtype> {
 public:
  explicit ReLULayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}
  // Backward reads the bottom's values: in place they are the top's, and the ones it needs (its
  // output is positive exactly where its input is).
  bool BackwardReadsTopData(int, const bool in_place) const override { return in_place; }

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// 1 / (1 + exp(-x)).
template <typename Dtype>
class SigmoidLayer : public InputKeepingNeuronLayer<Dtype> {
 public:
  explicit SigmoidLayer(const LayerParameter& param) : InputKeepingNeuronLayer<Dtype>(param) {}

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// tanh(x).
template <typename Dtype>
class TanHLayer : public InputKeepingNeuronLayer<Dtype> {
 public:
  explicit TanHLayer(const LayerParameter& param) : InputKeepingNeuronLayer<Dtype>(param) {}

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// log(1 + exp(x)), computed without overflow.
template <typename Dtype>
class BNLLLayer : public InputKeepingNeuronLayer<Dtype> {
 public:
  explicit BNLLLayer(const LayerParameter& param) : InputKeepingNeuronLayer<Dtype>(param) {}

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// ---- fully connected ----

// top (M, N, 1, 1) = bottom (M, K) x W^T (W is N x K) + bias.
template <typename Dtype>
class InnerProductLayer : public Layer<Dtype> {
 public:
  explicit InnerProductLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;
  // Weights (1, 1, num_output, K) and, with biasterm, bias (1, 1, 1, num_output).
  bool ParameterShapes(const std::vector<Blob<Dtype>*>& bottom,
                       std::vector<std::vector<int>>* shapes) const override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  int M_;
  int K_;
  int N_;
  bool biasterm_;
  std::shared_ptr<SyncedMemory> bias_multiplier_;
};

// ---- convolution and im2col ----

// The sliding-window geometry of the convolution and im2col layers: a square kernel of side
// ksize moved by stride over an input with pad zeros on each side.
struct PatchGeometry {
  int ksize;
  int stride;
  int pad;
  int height_out;
  int width_out;
};
// Reads kernelsize, stride and pad from param and checks them at SetUp against an input of
// height x width: kernelsize and stride at least 1, the padded input and both output dimensions
// (formed in 64 bits) at least 1 and within the 32-bit data model, and the padded input at least
// one kernel wide, so that every window lies within it. So no division meets zero, no size wraps,
// no pass meets an empty top and no window reads past the padding. Messages name the layer and the
// value. With fits given nothing is refused: *fits tells whether SetUp would accept, and the
// result holds only then.
PatchGeometry CheckedPatchGeometry(const LayerParameter& param, int height, int width,
                                   bool* fits = nullptr);

// Two-dimensional convolution with square kernels, zero padding and channel groups. Each image is
// unrolled by im2col into a column buffer; per group, the group's weights times its rows of the
// column matrix give its output channels; the bias enters as a rank-1 product with ones.
// top (num, num_output, height_out, width_out); weights (num_output, channels / group, ksize,
// ksize); bias (1, 1, 1, num_output).
//
// The host passes spread the batch's images over the thread team (norix/util/parallel.hpp), each
// thread with a column buffer of its own, and make per image the same calls in the same order as
// one thread: the top and the bottom gradient are bit-identical for any number of threads. The
// weight and bias gradients are summed by parts of consecutive images, each part image after image
// into a buffer of its own, and the parts then added in part order; the parts depend on the batch
// and the weight count only, so the gradients are the same bits for any number of threads.
template <typename Dtype>
class ConvolutionLayer : public Layer<Dtype> {
 public:
  explicit ConvolutionLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;
  bool ParameterShapes(const std::vector<Blob<Dtype>*>& bottom,
                       std::vector<std::vector<int>>* shapes) const override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  int KSIZE_;
  int STRIDE_;
  int NUM_;
  int CHANNELS_;
  int PAD_;
  int HEIGHT_;
  int WIDTH_;
  int NUM_OUTPUT_;
  int GROUP_;
  // (1, channels * ksize * ksize, height_out, width_out): one image's column matrix (data) and
  // its gradient (diff); on the host, the buffer of the team's slot 0.
  Blob<Dtype> col_buffer_;
  // N_ ones, only with a bias.
  std::shared_ptr<SyncedMemory> bias_multiplier_;
  bool biasterm_;
  int M_;  // output channels per group
  int K_;  // column-matrix rows per group
  int N_;  // output pixels per channel

  // The host column buffers of slots 0 .. threads - 1 (data or diff), made when a team of that
  // size first runs: col_buffer_ for slot 0, host_col_buffers_[s - 1] for slot s.
  std::vector<Dtype*> HostColumnBuffers(int threads, bool diff);
  std::vector<std::unique_ptr<Blob<Dtype>>> host_col_buffers_;
  // The same on the device: col_buffer_ for slot 0, device_col_buffers_[s - 1] for slot s.
  std::vector<Dtype*> DeviceColumnBuffers(int threads, bool diff);
  std::vector<std::unique_ptr<Blob<Dtype>>> device_col_buffers_;
  // Parts of consecutive images whose weight and bias gradients are summed apart (at most
  // kMaxGradientParts, and their buffers within kGradientPartBytes); part 0 sums into the
  // parameter blobs' diffs, part p > 0 into row p - 1 of weight_diff_parts_ (parts - 1, 1, 1,
  // num_output * K_) and bias_diff_parts_ (parts - 1, 1, 1, num_output).
  int gradient_parts_;
  // Output rows per block of the weight gradient's im2col and products (height_out: the column
  // matrix whole).
  int weight_block_rows_;
  Blob<Dtype> weight_diff_parts_;
  Blob<Dtype> bias_diff_parts_;
};

// Exposes the convolution's unrolling as a layer: image n of the top is image n's column matrix,
// (num, channels * ksize * ksize, height_out, width_out).
template <typename Dtype>
class Im2colLayer : public Layer<Dtype> {
 public:
  explicit Im2colLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  int KSIZE_;
  int STRIDE_;
  int CHANNELS_;
  int HEIGHT_;
  int WIDTH_;
  int PAD_;
};

// ---- moving values between blobs ----

// Copies one bottom into every top; backward sums the tops' gradients.
template <typename Dtype>
class SplitLayer : public Layer<Dtype> {
 public:
  explicit SplitLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  int count_;
};

// Joins two or more bottoms along num (concat_dim 0) or channels (concat_dim 1).
template <typename Dtype>
class ConcatLayer : public Layer<Dtype> {
 public:
  explicit ConcatLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  int COUNT_;
  int NUM_;
  int CHANNELS_;
  int HEIGHT_;
  int WIDTH_;
  int concat_dim_;
};

// ---- reshaping ----

// Each item's channels x height x width values as one vector: top (num, channels * height *
// width, 1, 1), the values in the same order.
template <typename Dtype>
class FlattenLayer : public Layer<Dtype> {
 public:
  explicit FlattenLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  int count_;
};

// Surrounds every channel plane with pad zeros on each side: top (num, channels, height + 2 *
// pad, width + 2 * pad). Deprecated: a convolution's own pad does the same without a copy.
template <typename Dtype>
class PaddingLayer : public Layer<Dtype> {
 public:
  explicit PaddingLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  int PAD_;
  int NUM_;
  int CHANNEL_;
  int HEIGHT_IN_;
  int WIDTH_IN_;
  int HEIGHT_OUT_;
  int WIDTH_OUT_;
};

// ---- pooling and normalization ----

// Reduces each channel over square windows of side kernelsize placed every stride values from the
// top-left corner, clipped at the bottom and right edges (no padding): MAX, AVE (mean of the
// clipped window) or STOCHASTIC (device only: a value drawn in proportion to its size while
// training, the values' self-weighted mean otherwise).
template <typename Dtype>
class PoolingLayer : public Layer<Dtype> {
 public:
  explicit PoolingLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // MAX compares the bottom with the top on both paths; AVE and STOCHASTIC (the indices it
  // selected) read no top values.
  bool BackwardReadsTopData(int top_index, bool in_place) const override;
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  // The TRAIN-phase stochastic forward pass from the uniform numbers already in rand_uniform_
  // (one per top element, in (0, 1]); Forward_gpu draws them from the context's generator first.
  void StochasticForwardTrain(const Blob<Dtype>& bottom, Blob<Dtype>* top);

  int KSIZE_;
  int STRIDE_;
  int CHANNELS_;
  int HEIGHT_;
  int WIDTH_;
  int POOLED_HEIGHT_;
  int POOLED_WIDTH_;
  // STOCHASTIC only, one entry per top element (otherwise empty): the uniform numbers of the last
  // TRAIN-phase forward pass, and the linear bottom index each of them selected, which the
  // backward pass routes the gradient to. The index is an int, exact for any blob size.
  std::shared_ptr<SyncedMemory> rand_uniform_;
  std::shared_ptr<SyncedMemory> rand_idx_;
};

// Normalises each value x at channel c by the energy of the local_size channels around it at the
// same position: x * (1 + alpha / local_size * sum of their squares)^(-beta). Channels outside
// the blob count as zero; an even local_size reaches one channel further after c than before.
template <typename Dtype>
class LRNLayer : public Layer<Dtype> {
 public:
  explicit LRNLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  // The bracketed factor 1 + alpha / size * (window sum of squares) of every element, written by
  // each forward pass and read by the next backward pass.
  Blob<Dtype> scale_;
  int size_;
  int pre_pad_;  // channels of the window before c: (size_ - 1) / 2
  Dtype alpha_;
  Dtype beta_;
  int num_;
  int channels_;
  int height_;
  int width_;
};

// ---- softmax ----

// Each item's channels x height x width values become a probability distribution.
template <typename Dtype>
class SoftmaxLayer : public Layer<Dtype> {
 public:
  explicit SoftmaxLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  // (1, channels, height, width) ones: broadcasts one scalar per item (GEMM, K = 1) and sums an
  // item (GEMV).
  Blob<Dtype> ones_;
  // (num, 1, 1, 1): per-item maximum, then sum; in backward, per-item dot products.
  Blob<Dtype> item_scratch_;
};

// Softmax followed by the multinomial logistic loss against one label per item. Forward only
// computes the probabilities; Backward writes the score gradient and returns the loss.
template <typename Dtype>
class SoftmaxWithLossLayer : public Layer<Dtype> {
 public:
  explicit SoftmaxWithLossLayer(const LayerParameter& param)
      : Layer<Dtype>(param), inner_softmax_(new SoftmaxLayer<Dtype>(param)) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  std::shared_ptr<SoftmaxLayer<Dtype>> inner_softmax_;
  Blob<Dtype> probabilities_;
  std::vector<Blob<Dtype>*> inner_bottom_;
  std::vector<Blob<Dtype>*> inner_top_;
};

// ---- the sampler's layers ----

// First layer of a sampling net: (sample - mean) * scale (+ alpha without a crop); passes the
// label on.
template <typename Dtype>
class HMCDataLayer : public Layer<Dtype> {
 public:
  explicit HMCDataLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Its backward passes read no values of the top.
  bool BackwardReadsTopData(int, bool) const override { return false; }
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  Blob<Dtype> data_mean_;
};

// Last layer of a sampling net: one energy per sample, the negated score of its label.
template <typename Dtype>
class HMCLossLayer : public Layer<Dtype> {
 public:
  explicit HMCLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// One parameter blob a layer expects when its LayerParameter carries stored blobs.
struct StoredBlobShape {
  const char* role;  // "weights", "bias"
  const char* verb;  // "have", "has": the role's verb in the message
  int num;
  int channels;
  int height;
  int width;
};
// Refuses stored parameter blobs that do not fit the layer's geometry: their number, then each
// blob's shape, must be the expected ones (the products would read or write outside blobs of any
// other geometry). kind names the layer class in the message ("Conv Layer").
template <typename Dtype>
void CheckStoredBlobs(const std::vector<std::shared_ptr<Blob<Dtype>>>& blobs,
                      const std::vector<StoredBlobShape>& expected, const std::string& layer,
                      const char* kind);
// Fills a new parameter blob by the filler that filler names. field ("weight_filler",
// "bias_filler") and layer name the setting in the messages: settings the filler cannot draw from
// are refused first, since the random draw would stop with a bare status or fill not-a-number: a
// value the filler uses that is not finite, a Gaussian std not above 0, a uniform min not below
// max.
template <typename Dtype>
void FillParameter(const FillerParameter& filler, const char* field, const std::string& layer,
                   Blob<Dtype>* blob);

// A class label stored as a Dtype value: truncated toward zero, and refused unless it is finite
// and within [0, num_classes). kind names the layer class ("SoftmaxLoss Layer"), layer the layer
// and item the item whose label it is, for the message.
int LabelIndex(double label, int num_classes, const char* kind, const std::string& layer, int item);

// ExactLabel's refusal.
[[noreturn]] void InexactLabel(int label, double stored, const char* type, const std::string& where,
                               const char* holder);

// An integer class label as the Dtype value that will hold it (a label top, the sampler's label
// input, a window record's float): refused when Dtype does not hold it exactly, since it would be
// read as another class (in float, 16777217 as 16777216). where() says what gives the label, e.g.
// "Layer data: the record with key '7'" (called only for the message; empty for the sampler's
// label); holder names what would hold the changed value, e.g. "the label top".
template <typename Dtype, typename Where>
Dtype ExactLabel(const int label, const Where& where, const char* holder) {
  const Dtype stored = static_cast<Dtype>(label);
  if (static_cast<double>(stored) != static_cast<double>(label)) {
    InexactLabel(label, static_cast<double>(stored), sizeof(Dtype) == 4 ? "float" : "double",
                 where(), holder);
  }
  return stored;
}

}  // namespace norix
