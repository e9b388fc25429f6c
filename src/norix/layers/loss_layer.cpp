// The losses on probabilities and distances, and the accuracy layer. All run host code only; in
// GPU mode the base's device operations run it, except that the losses' forward passes are empty
// in both modes.
//
// Logarithms are the C library's double-precision log in both element types, rounded to Dtype
// where the sums are held.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"

namespace norix {

namespace {

// The checks that the multinomial, infogain and accuracy layers share once the blob counts are
// right: one label per item, in a (num, 1, 1, 1) blob, and items that hold values.
template <typename Dtype>
void CheckProbabilitiesAndLabels(const std::vector<Blob<Dtype>*>& bottom, const char* layer) {
  CHECK_EQ(bottom[0]->num(), bottom[1]->num()) << "The data and label should have the same number.";
  CHECK_EQ(bottom[1]->channels(), 1);
  CHECK_EQ(bottom[1]->height(), 1);
  CHECK_EQ(bottom[1]->width(), 1);
  CheckHasItems(*bottom[0], layer);
  CheckLabelCount(*bottom[1], bottom[0]->num(), layer);
}

template <typename Dtype>
Dtype Floored(const Dtype p) {
  return std::max(p, static_cast<Dtype>(kProbabilityFloor));
}

}  // namespace

// ---- multinomial logistic loss ----

// bottom 0: (num, channels, height, width) probabilities; bottom 1: (num, 1, 1, 1) labels.
template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "Loss Layer takes two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 0) << "Loss Layer takes no output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckProbabilitiesAndLabels(bottom, "MultinomialLogisticLoss Layer");
}

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                                      std::vector<Blob<Dtype>*>* /*top*/) {}

template <typename Dtype>
void MultinomialLogisticLossLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                                      std::vector<Blob<Dtype>*>* /*top*/) {}

// loss = -sum_i log(max(p[i][l], floor)) / num; gradient -1 / q / num at each item's label, 0
// elsewhere. The running loss is rounded to Dtype after every item.
// bottom 0: (num, channels, height, width) probabilities; bottom 1: (num, 1, 1, 1) labels.
template <typename Dtype>
Dtype MultinomialLogisticLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                                        const bool /*compute_bottom_diff*/,
                                                        std::vector<Blob<Dtype>*>* bottom) {
  const Blob<Dtype>& probabilities = *(*bottom)[0];
  const Dtype* p = probabilities.cpu_data();
  const Dtype* label = (*bottom)[1]->cpu_data();
  Dtype* diff = (*bottom)[0]->mutable_cpu_diff();
  const int num = probabilities.num();
  const int dim = probabilities.count() / num;
  CheckLabelCount(*(*bottom)[1], num, "MultinomialLogisticLoss Layer");
  std::memset(diff, 0, sizeof(Dtype) * probabilities.count());
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    const int k = i * dim + LabelIndex(label[i], dim, "MultinomialLogisticLoss Layer",
                                       this->layer_param_.name(), i);
    const double q = Floored(p[k]);
    loss = static_cast<Dtype>(static_cast<double>(loss) - std::log(q));
    diff[k] = static_cast<Dtype>(-1.0 / q / num);
  }
  return loss / num;
}

// ---- infogain loss ----

// bottom 0: (num, channels, height, width) probabilities; bottom 1: (num, 1, 1, 1) labels.
template <typename Dtype>
void InfogainLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "Loss Layer takes two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 0) << "Loss Layer takes no output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckProbabilitiesAndLabels(bottom, "InfogainLoss Layer");
  const std::string& source = this->layer_param_.source();
  CheckPathHasNoNul(source, "Layer " + this->layer_param_.name() + ": source");
  BlobProto blob_proto;
  ReadProtoFromBinaryFile(source, &blob_proto);
  const int dim = bottom[0]->count() / bottom[0]->num();
  // What the file holds and what the layer needs, after each check's own text.
  std::ostringstream shapes;
  shapes << "Layer " << this->layer_param_.name() << ": the infogain matrix file " << source
         << " holds a blob of shape "
         << ShapeText(blob_proto.num(), blob_proto.channels(), blob_proto.height(),
                      blob_proto.width())
         << " with " << blob_proto.data_size() << " values; the InfogainLoss Layer needs 1 x 1 x "
         << dim << " x " << dim << " for " << dim
         << " classes: set source to a BlobProto file of that shape.";
  // A shape of no elements (an empty file parses as one) would stop in the empty blob's buffer
  // accessor, naming nothing; a negative dimension in the blob's shape check.
  const int dims[4] = {blob_proto.num(), blob_proto.channels(), blob_proto.height(),
                       blob_proto.width()};
  if (*std::min_element(dims, dims + 4) < 0) LOG(FATAL) << shapes.str();
  if (*std::min_element(dims, dims + 4) == 0) LOG(FATAL) << "Check failed: data_ " << shapes.str();
  CheckStoredValueCount(
      blob_proto, "Layer " + this->layer_param_.name() + ": the infogain matrix in " + source);
  infogain_.FromProto(blob_proto);
  CHECK_EQ(infogain_.num(), 1) << shapes.str();
  CHECK_EQ(infogain_.channels(), 1) << shapes.str();
  CHECK_EQ(infogain_.height(), infogain_.width()) << shapes.str();
  // A matrix of the wrong size stops here rather than at the first backward pass.
  CHECK_EQ(infogain_.height(), dim)
      << "Layer " << this->layer_param_.name() << ": the infogain matrix in "
      << this->layer_param_.source() << " is " << infogain_.height() << " x " << infogain_.width()
      << ", the InfogainLoss Layer needs " << dim << " x " << dim << " for " << dim << " classes.";
}

template <typename Dtype>
void InfogainLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                           std::vector<Blob<Dtype>*>* /*top*/) {}

template <typename Dtype>
void InfogainLossLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                           std::vector<Blob<Dtype>*>* /*top*/) {}

// loss = -sum_i sum_j H[l][j] log(max(p[i][j], floor)) / num; gradient -H[l][j] / q / num at
// every element (so nothing is zeroed first). The running loss is rounded to Dtype after every
// term; the gradient is formed in Dtype.
// bottom 0: (num, channels, height, width) probabilities; bottom 1: (num, 1, 1, 1) labels;
// infogain_: (1, 1, dim, dim).
template <typename Dtype>
Dtype InfogainLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                             const bool /*compute_bottom_diff*/,
                                             std::vector<Blob<Dtype>*>* bottom) {
  const Blob<Dtype>& probabilities = *(*bottom)[0];
  const Dtype* p = probabilities.cpu_data();
  const Dtype* label = (*bottom)[1]->cpu_data();
  const Dtype* H = infogain_.cpu_data();
  Dtype* diff = (*bottom)[0]->mutable_cpu_diff();
  const int num = probabilities.num();
  const int dim = probabilities.count() / num;
  CHECK_EQ(infogain_.height(), dim);
  CheckLabelCount(*(*bottom)[1], num, "InfogainLoss Layer");
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    const int l = LabelIndex(label[i], dim, "InfogainLoss Layer", this->layer_param_.name(), i);
    for (int j = 0; j < dim; ++j) {
      const Dtype q = Floored(p[i * dim + j]);
      const Dtype h = H[l * dim + j];
      loss = static_cast<Dtype>(static_cast<double>(loss) -
                                static_cast<double>(h) * std::log(static_cast<double>(q)));
      diff[i * dim + j] = -h / q / num;
    }
  }
  return loss / num;
}

// ---- Euclidean loss ----

// bottom 0, bottom 1: (num, channels, height, width), the same shape.
template <typename Dtype>
void EuclideanLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "Loss Layer takes two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 0) << "Loss Layer takes no as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CHECK_EQ(bottom[0]->num(), bottom[1]->num()) << "The data and label should have the same number.";
  CHECK_EQ(bottom[0]->channels(), bottom[1]->channels());
  CHECK_EQ(bottom[0]->height(), bottom[1]->height());
  CHECK_EQ(bottom[0]->width(), bottom[1]->width());
  CheckHasItems(*bottom[0], "EuclideanLoss Layer");
  difference_.Reshape(bottom[0]->num(), bottom[0]->channels(), bottom[0]->height(),
                      bottom[0]->width());
}

template <typename Dtype>
void EuclideanLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                            std::vector<Blob<Dtype>*>* /*top*/) {}

template <typename Dtype>
void EuclideanLossLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                            std::vector<Blob<Dtype>*>* /*top*/) {}

// loss = sum (a - b)^2 / num / 2. Bottom 0's gradient is (a - b) / num and bottom 1's the
// negation, (b - a) / num: when bottom 1 is computed by the net, a gradient left as it was
// would flow stale values into its producer.
// bottom 0, bottom 1: (num, channels, height, width).
template <typename Dtype>
Dtype EuclideanLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                              const bool /*compute_bottom_diff*/,
                                              std::vector<Blob<Dtype>*>* bottom) {
  const int count = (*bottom)[0]->count();
  const int num = (*bottom)[0]->num();
  CHECK_EQ(difference_.count(), count) << "EuclideanLoss Layer: bottom 0 changed shape after "
                                          "SetUp.";
  norix_sub<Dtype>(count, (*bottom)[0]->cpu_data(), (*bottom)[1]->cpu_data(),
                   difference_.mutable_cpu_data());
  const Dtype dot = norix_cpu_dot<Dtype>(count, difference_.cpu_data(), difference_.cpu_data());
  const Dtype inv_num = Dtype(1) / num;
  norix_axpby<Dtype>(count, inv_num, difference_.cpu_data(), Dtype(0),
                     (*bottom)[0]->mutable_cpu_diff());
  norix_axpby<Dtype>(count, -inv_num, difference_.cpu_data(), Dtype(0),
                     (*bottom)[1]->mutable_cpu_diff());
  return dot / num * Dtype(0.5);
}

// ---- accuracy ----

// bottom 0: (num, channels, height, width) scores; bottom 1: (num, 1, 1, 1) labels;
// top 0: (1, 2, 1, 1).
template <typename Dtype>
void AccuracyLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "Accuracy Layer takes two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Accuracy Layer takes 1 output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // Reshaping a top that is a bottom would lose the scores.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  CheckProbabilitiesAndLabels(bottom, "Accuracy Layer");
  (*top)[0]->Reshape(1, 2, 1, 1);
}

// The arg-max keeps the first of equal maxima; a NaN never wins, and an item with no value above
// the lowest float counts as class 0.
// bottom 0: (num, channels, height, width) scores; bottom 1: (num, 1, 1, 1) labels;
// top 0: (1, 2, 1, 1).
template <typename Dtype>
void AccuracyLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                       std::vector<Blob<Dtype>*>* top) {
  const Dtype* x = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  const int num = bottom[0]->num();
  const int dim = bottom[0]->count() / num;
  CheckLabelCount(*bottom[1], num, "Accuracy Layer");
  Dtype accuracy = 0;
  Dtype logprob = 0;
  for (int i = 0; i < num; ++i) {
    Dtype best = -FLT_MAX;
    int index = 0;
    for (int j = 0; j < dim; ++j) {
      if (x[i * dim + j] > best) {
        best = x[i * dim + j];
        index = j;
      }
    }
    const int l = LabelIndex(label[i], dim, "Accuracy Layer", this->layer_param_.name(), i);
    if (index == l) {
      accuracy += 1;
    }
    const double q = Floored(x[i * dim + l]);
    logprob = static_cast<Dtype>(static_cast<double>(logprob) - std::log(q));
  }
  Dtype* out = (*top)[0]->mutable_cpu_data();
  out[0] = accuracy / num;
  out[1] = logprob / num;
}

template <typename Dtype>
Dtype AccuracyLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                         const bool /*compute_bottom_diff*/,
                                         std::vector<Blob<Dtype>*>* /*bottom*/) {
  LOG(FATAL) << "Not Implemented Yet"
             << NotImplementedDetail(this->layer_param_,
                                     "has no backward pass: use it in a net that runs forward "
                                     "only, where no backward pass reaches it (no force_backward, "
                                     "no bottom that needs a gradient).");
  return Dtype(0);
}

INSTANTIATE_CLASS(MultinomialLogisticLossLayer);
INSTANTIATE_CLASS(InfogainLossLayer);
INSTANTIATE_CLASS(EuclideanLossLayer);
INSTANTIATE_CLASS(AccuracyLayer);

}  // namespace norix
