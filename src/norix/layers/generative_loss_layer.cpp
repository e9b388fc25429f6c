// The generative losses. They have no device code: in GPU mode the base's device operations run
// the host code on data brought over by the synced memory.
//
// For item i with label y, the column s(j) = x[j][y] over the batch is shifted by its maximum m,
// exponentiated and normalised: w(i, j) = (eps + exp(s(j) - m)) / S(i). Item i's loss term is
// log(S(i) / N) - t(i) with t(i) = s(i) - m, that is -log(N w(i, i)) up to eps, and its gradient
// with respect to x[j][y] is (w(i, j) - [i = j]) / N. eps, the smallest normal float (also in
// double), keeps every weight and the logarithm's argument positive. Logarithms are taken in the
// element type.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/util/math_functions.hpp"

namespace norix {

namespace {

// The label value that marks an unlabelled item of the semi-supervised layer.
constexpr int kUnlabelled = -1;
// An unlabelled item's gradient is this share (over dim) of a labelled one's, 0.1 in the element
// type.
template <typename Dtype>
Dtype UnlabelledWeight() {
  return static_cast<Dtype>(0.1);
}

template <typename Dtype>
Dtype WeightFloor() {
  return static_cast<Dtype>(FLT_MIN);
}

// Both layers: two bottoms, no top, scores with items and values, one label per item.
template <typename Dtype>
void CheckGenerativeBottoms(const std::vector<Blob<Dtype>*>& bottom,
                            const std::vector<Blob<Dtype>*>* top, const LayerParameter& param,
                            const char* layer) {
  CHECK_EQ(bottom.size(), 2) << layer << " takes a single blob as input."
                             << BlobCountDetail(param, "bottom", bottom.size());
  CHECK_EQ(top->size(), 0) << layer << " takes no blob as output."
                           << BlobCountDetail(param, "top", top->size());
  CheckHasItems(*bottom[0], layer);
  CheckLabelCount(*bottom[1], bottom[0]->num(), layer);
}

// The members are shaped for the batch size seen at SetUp; a pass over another size would index
// outside them.
template <typename Dtype>
int CheckBatch(const Blob<Dtype>& scores, const Blob<Dtype>& labels, const Blob<Dtype>& weights,
               const char* layer) {
  CHECK_EQ(scores.num(), weights.num()) << layer << ": bottom 0 holds " << scores.num()
                                        << " items, SetUp saw " << weights.num() << ".";
  CHECK_GT(scores.count(), 0) << layer << " needs at least one value per item.";
  CheckLabelCount(labels, scores.num(), layer);
  return scores.num();
}

// Steps of the forward pass for item i whose label is column y: scratch gets the column shifted
// by its maximum, then exponentiated; own_score[i], weight_sum[i] and row i of the weights are
// written. scores: (num, dim); scratch, own_score, weight_sum: num values; weights: num x num.
template <typename Dtype>
void WeighItem(const Dtype* scores, const int num, const int dim, const int i, const int y,
               Dtype* scratch, Dtype* own_score, Dtype* weight_sum, Dtype* weights) {
  Dtype m = -FLT_MAX;
  for (int j = 0; j < num; ++j) {
    scratch[j] = scores[j * dim + y];
    m = std::fmax(m, scratch[j]);  // a NaN is passed over
  }
  for (int j = 0; j < num; ++j) {
    scratch[j] -= m;
  }
  own_score[i] = scratch[i];
  norix_exp<Dtype>(num, scratch, scratch);
  const Dtype eps = WeightFloor<Dtype>();
  Dtype sum = 0;
  for (int j = 0; j < num; ++j) {
    sum += eps + scratch[j];
  }
  weight_sum[i] = sum;
  for (int j = 0; j < num; ++j) {
    weights[i * num + j] = (eps + scratch[j]) / sum;
  }
}

// Item i's loss term, log(max(S(i) / N, eps)) - t(i), formed in Dtype.
template <typename Dtype>
Dtype LossTerm(const Dtype weight_sum, const Dtype own_score, const int num) {
  return std::log(std::max(weight_sum / static_cast<Dtype>(num), WeightFloor<Dtype>())) - own_score;
}

// Item i's full gradient (before the division by N) on column y: -1 at its own score, w(i, j) at
// item j's.
template <typename Dtype>
void AddLabelledGradient(const Dtype* weights, const int num, const int dim, const int i,
                         const int y, Dtype* g) {
  g[i * dim + y] -= 1;
  for (int j = 0; j < num; ++j) {
    g[j * dim + y] += weights[i * num + j];
  }
}

// An unlabelled item's weak gradient: the labelled one times 0.1 / dim. The subtraction is made
// in double and rounded back; the additions are (w * 0.1) / dim in Dtype.
template <typename Dtype>
void AddUnlabelledGradient(const Dtype* weights, const int num, const int dim, const int i,
                           const int y, Dtype* g) {
  const int k = i * dim + y;
  g[k] = static_cast<Dtype>(static_cast<double>(g[k]) -
                            static_cast<double>(UnlabelledWeight<Dtype>()) / dim);
  for (int j = 0; j < num; ++j) {
    g[j * dim + y] += weights[i * num + j] * UnlabelledWeight<Dtype>() / dim;
  }
}

}  // namespace

// ---- generative loss ----

// bottom 0: (N, channels, height, width) scores; bottom 1: at least N labels.
template <typename Dtype>
void GenerativeLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                       std::vector<Blob<Dtype>*>* top) {
  CheckGenerativeBottoms(bottom, top, this->layer_param_, "GenerativeLoss Layer");
  const int num = bottom[0]->num();
  sampleweight_.Reshape(num, num, 1, 1);
  weight_sum_.Reshape(num, 1, 1, 1);
  score_buffer_.Reshape(num, 1, 1, 1);
  own_score_.Reshape(num, 1, 1, 1);
}

// bottom 0: (N, channels, height, width) scores; bottom 1: at least N labels.
template <typename Dtype>
void GenerativeLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                             std::vector<Blob<Dtype>*>* /*top*/) {
  const int num = CheckBatch(*bottom[0], *bottom[1], sampleweight_, "GenerativeLoss Layer");
  const int dim = bottom[0]->count() / num;
  const Dtype* scores = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  Dtype* weights = sampleweight_.mutable_cpu_data();
  Dtype* scratch = score_buffer_.mutable_cpu_data();
  Dtype* own_score = own_score_.mutable_cpu_data();
  Dtype* weight_sum = weight_sum_.mutable_cpu_data();
  // The traced position 23 exists only in a weight matrix of 5 x 5 or more.
  const bool trace = sampleweight_.count() > 23;
  for (int i = 0; i < num; ++i) {
    const int y = LabelIndex(label[i], dim, "GenerativeLoss Layer", this->layer_param_.name(), i);
    WeighItem(scores, num, dim, i, y, scratch, own_score, weight_sum, weights);
    if (trace) {
      LOG(INFO) << "sampleweight_data[23] = " << weights[23];
    }
  }
}

// Returns the mean of the items' loss terms; writes bottom 0's gradient whatever
// compute_bottom_diff says, never bottom 1's.
// bottom 0: (N, channels, height, width) scores; bottom 1: at least N labels.
template <typename Dtype>
Dtype GenerativeLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                               const bool /*compute_bottom_diff*/,
                                               std::vector<Blob<Dtype>*>* bottom) {
  const int num = CheckBatch(*(*bottom)[0], *(*bottom)[1], sampleweight_, "GenerativeLoss Layer");
  const int count = (*bottom)[0]->count();
  const int dim = count / num;
  const Dtype* label = (*bottom)[1]->cpu_data();
  const Dtype* weights = sampleweight_.cpu_data();
  const Dtype* own_score = own_score_.cpu_data();
  const Dtype* weight_sum = weight_sum_.cpu_data();
  Dtype* g = (*bottom)[0]->mutable_cpu_diff();
  std::memset(g, 0, sizeof(Dtype) * count);
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    const int y = LabelIndex(label[i], dim, "GenerativeLoss Layer", this->layer_param_.name(), i);
    AddLabelledGradient(weights, num, dim, i, y, g);
    const Dtype term = LossTerm(weight_sum[i], own_score[i], num);
    loss += term;
  }
  norix_scal<Dtype>(count, Dtype(1) / num, g);
  return loss / num;
}

// ---- semi-supervised generative loss ----

// bottom 0: (N, channels, height, width) scores; bottom 1: at least N labels, -1 for unlabelled.
template <typename Dtype>
void SemisuperGenerativeLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                                std::vector<Blob<Dtype>*>* top) {
  CheckGenerativeBottoms(bottom, top, this->layer_param_, "SemisuperGenerativeLoss Layer");
  const int num = bottom[0]->num();
  effective_label_.Reshape(num, 1, 1, 1);
  sampleweight_.Reshape(num, num, 1, 1);
  weight_sum_.Reshape(num, 1, 1, 1);
  score_buffer_.Reshape(num, 1, 1, 1);
  own_score_.Reshape(num, 1, 1, 1);
}

namespace {

// Whether a stored label marks an unlabelled item (it truncates to -1).
template <typename Dtype>
bool IsUnlabelled(const Dtype label) {
  return std::trunc(static_cast<double>(label)) == kUnlabelled;
}

// The first index whose score is above every earlier one, starting from the lowest float (ties
// keep the earlier index; a NaN is passed over); -1 when none is.
template <typename Dtype>
int OwnBestClass(const Dtype* item_scores, const int dim) {
  Dtype best = -FLT_MAX;
  int index = kUnlabelled;
  for (int k = 0; k < dim; ++k) {
    if (item_scores[k] > best) {
      best = item_scores[k];
      index = k;
    }
  }
  return index;
}

}  // namespace

// An unlabelled item takes its own best class as label. One with no score above the lowest
// float keeps -1: its row of weights, weight sum and own score are set to 0, and the backward
// pass leaves it out.
// bottom 0: (N, channels, height, width) scores; bottom 1: at least N labels, -1 for
// unlabelled.
template <typename Dtype>
void SemisuperGenerativeLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                                      std::vector<Blob<Dtype>*>* /*top*/) {
  const char* layer = "SemisuperGenerativeLoss Layer";
  const int num = CheckBatch(*bottom[0], *bottom[1], sampleweight_, layer);
  const int dim = bottom[0]->count() / num;
  const Dtype* scores = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  Dtype* effective = effective_label_.mutable_cpu_data();
  Dtype* weights = sampleweight_.mutable_cpu_data();
  Dtype* scratch = score_buffer_.mutable_cpu_data();
  Dtype* own_score = own_score_.mutable_cpu_data();
  Dtype* weight_sum = weight_sum_.mutable_cpu_data();
  for (int i = 0; i < num; ++i) {
    const int y = IsUnlabelled(label[i])
                      ? OwnBestClass(scores + i * dim, dim)
                      : LabelIndex(label[i], dim, layer, this->layer_param_.name(), i);
    effective[i] = static_cast<Dtype>(y);
    if (y == kUnlabelled) {
      std::memset(weights + i * num, 0, sizeof(Dtype) * num);
      weight_sum[i] = 0;
      own_score[i] = 0;
      continue;
    }
    WeighItem(scores, num, dim, i, y, scratch, own_score, weight_sum, weights);
  }
}

// Returns the sum (not the mean) of the labelled items' loss terms; writes bottom 0's gradient
// whatever compute_bottom_diff says, never bottom 1's.
// bottom 0: (N, channels, height, width) scores; bottom 1: at least N labels, -1 for
// unlabelled.
template <typename Dtype>
Dtype SemisuperGenerativeLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                                        const bool /*compute_bottom_diff*/,
                                                        std::vector<Blob<Dtype>*>* bottom) {
  const char* layer = "SemisuperGenerativeLoss Layer";
  const int num = CheckBatch(*(*bottom)[0], *(*bottom)[1], sampleweight_, layer);
  const int count = (*bottom)[0]->count();
  const int dim = count / num;
  const Dtype* label = (*bottom)[1]->cpu_data();
  const Dtype* effective = effective_label_.cpu_data();
  const Dtype* weights = sampleweight_.cpu_data();
  const Dtype* own_score = own_score_.cpu_data();
  const Dtype* weight_sum = weight_sum_.cpu_data();
  Dtype* g = (*bottom)[0]->mutable_cpu_diff();
  std::memset(g, 0, sizeof(Dtype) * count);
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    if (IsUnlabelled(label[i])) {
      if (effective[i] == kUnlabelled) {
        continue;  // no class to score: no loss, no gradient
      }
      AddUnlabelledGradient(weights, num, dim, i,
                            LabelIndex(effective[i], dim, layer, this->layer_param_.name(), i), g);
    } else {
      AddLabelledGradient(weights, num, dim, i,
                          LabelIndex(effective[i], dim, layer, this->layer_param_.name(), i), g);
      const Dtype term = LossTerm(weight_sum[i], own_score[i], num);
      loss += term;
    }
  }
  norix_scal<Dtype>(count, Dtype(1) / num, g);
  return loss;
}

INSTANTIATE_CLASS(GenerativeLossLayer);
INSTANTIATE_CLASS(SemisuperGenerativeLossLayer);

}  // namespace norix
