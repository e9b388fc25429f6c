// Declarations of dropout, the loss and accuracy layers and the generative losses. Each layer has
// a host unit under src/norix/layers/; dropout also has a GPU unit of the same name. The loss,
// accuracy and generative layers have no device code: in GPU mode the base's device operations
// run their host code on data brought over by the synced memory.
#pragma once

#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/syncedmem.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// ---- dropout ----

// In the train phase each element is dropped (set to 0) with probability dropout_ratio and every
// survivor is scaled by 1 / (1 - dropout_ratio), which keeps each element's expected value; the
// backward pass lets the gradient through the same elements with the same factor. In the test
// phase the values pass through unchanged. The mask is drawn afresh by every forward pass and is
// read by the following backward pass, which must run in the same compute mode: the host mask
// holds 0 and 1, the device mask raw 32-bit words compared with word_threshold_.
template <typename Dtype>
class DropoutLayer : public NeuronLayer<Dtype> {
 public:
  explicit DropoutLayer(const LayerParameter& param) : NeuronLayer<Dtype>(param) {}
  // Its backward passes read the mask, never the values.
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

  // Refuses a pass over a bottom whose count differs from the one the mask was made for.
  void CheckMaskFits(int count) const;

  // One 32-bit word per element of bottom 0.
  std::shared_ptr<SyncedMemory> rand_vec_;
  float drop_ratio_;
  float keep_scale_;
  // floor(drop_ratio_ * 2^32): a device word above it keeps its element.
  uint32_t word_threshold_;
};

// The device rule, shared by both dropout kernels: a uniform 32-bit word keeps its element when
// it is strictly above the threshold, with probability (2^32 - 1 - threshold) / 2^32.
__host__ __device__ inline bool DropoutKeeps(const unsigned int word,
                                             const unsigned int threshold) {
  return word > threshold;
}

// ---- checks shared by the layers that read one label per item ----

// Refuses, at SetUp, a bottom 0 with no items or with no values per item: the passes divide its
// count by num and index item rows. layer names the layer in the messages.
template <typename Dtype>
void CheckHasItems(const Blob<Dtype>& bottom, const char* layer) {
  CHECK_GT(bottom.num(), 0) << layer << " needs at least one item: bottom 0 has num 0.";
  CHECK_GT(bottom.count(), 0) << layer << " needs at least one value per item: bottom 0 has "
                              << bottom.channels() << " x " << bottom.height() << " x "
                              << bottom.width() << " values per item.";
}

// Refuses a label blob with fewer values than items: item i's label is the blob's i-th value.
template <typename Dtype>
void CheckLabelCount(const Blob<Dtype>& labels, const int num, const char* layer) {
  CHECK_GE(labels.count(), num) << layer << " needs one label per item: the label blob holds "
                                << labels.count() << " values for " << num << " items.";
}

// ---- losses on probabilities and distances ----

// Probabilities are floored at the single-precision constant 1e-20 before their logarithm, in
// both element types (the double twin uses the same float value widened, 9.999999682655225e-21),
// so that no logarithm of 0 or of a negative value is taken. A NaN probability passes.
constexpr float kProbabilityFloor = 1e-20f;

// The three losses below have no top and do nothing in their forward pass: their backward pass
// computes the loss and bottom 0's gradient from the bottoms as they are then, writes the
// gradient whatever compute_bottom_diff says and returns the loss.

// -sum_i log(p[i][label i]) / num, with bottom 0 holding probabilities and bottom 1 one label
// per item (shape (num, 1, 1, 1)).
template <typename Dtype>
class MultinomialLogisticLossLayer : public Layer<Dtype> {
 public:
  explicit MultinomialLogisticLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// -sum_i sum_j H[label i][j] log(p[i][j]) / num, with the dim x dim matrix H read at SetUp from
// the BlobProto file named by source.
template <typename Dtype>
class InfogainLossLayer : public Layer<Dtype> {
 public:
  explicit InfogainLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  // (1, 1, dim, dim): H[l][j] weighs class j for an item of label l.
  Blob<Dtype> infogain_;
};

// sum (a - b)^2 / (2 num) over two bottoms of equal shape. Both bottoms get their gradient,
// (a - b) / num and (b - a) / num.
template <typename Dtype>
class EuclideanLossLayer : public Layer<Dtype> {
 public:
  explicit EuclideanLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  // bottom 0 - bottom 1 after each backward pass.
  Blob<Dtype> difference_;
};

// Top 0 (1, 2, 1, 1): the share of items whose highest-scoring class is the label, and the mean
// of -log(p[i][label i]). It has no backward pass: a net whose backward pass reaches it is
// misconfigured.
template <typename Dtype>
class AccuracyLayer : public Layer<Dtype> {
 public:
  explicit AccuracyLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
};

// ---- generative losses ----

// For each item i of a batch of N, the scores that all items give to item i's label y(i) form a
// softmax over the batch, w(i, j); the loss asks item i to stand out among them:
// loss = sum_i (log(S(i) / N) - t(i)) / N, with t(i) item i's own score less the column's
// maximum and S(i) the sum of the shifted exponentials. Bottom 0 holds N items of dim scores,
// bottom 1 at least one label per item. No top; Forward computes the members, Backward writes
// bottom 0's gradient and returns the loss.
template <typename Dtype>
class GenerativeLossLayer : public Layer<Dtype> {
 public:
  explicit GenerativeLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  Blob<Dtype> sampleweight_;  // (N, N, 1, 1): row i holds w(i, j)
  Blob<Dtype> weight_sum_;    // (N, 1, 1, 1): S(i)
  Blob<Dtype> score_buffer_;  // (N, 1, 1, 1): scratch
  Blob<Dtype> own_score_;     // (N, 1, 1, 1): t(i)
};

// As GenerativeLossLayer, and items labelled -1 are unlabelled: they take their own
// highest-scoring class as label and contribute a weak gradient (0.1 / dim of a labelled one)
// and no loss. Returns the sum of the labelled items' terms, not their mean.
template <typename Dtype>
class SemisuperGenerativeLossLayer : public Layer<Dtype> {
 public:
  explicit SemisuperGenerativeLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  Blob<Dtype> effective_label_;  // (N, 1, 1, 1): the label used for each item, -1 for none
  Blob<Dtype> sampleweight_;
  Blob<Dtype> weight_sum_;
  Blob<Dtype> score_buffer_;
  Blob<Dtype> own_score_;
};

}  // namespace norix
