// Host path of the softmax-with-loss layer. Forward runs the inner softmax only; Backward
// computes the multinomial logistic loss and its gradient with respect to the scores straight
// from the probabilities of the last forward pass.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                        std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "SoftmaxLoss Layer takes two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 0) << "SoftmaxLoss Layer takes no blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // With no top nothing can be in place today; the check stays should the layer gain one.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  CHECK_GT(bottom[0]->num(), 0) << "SoftmaxLoss Layer needs at least one item: bottom 0 has "
                                << "num 0.";
  CheckLabelCount(*bottom[1], bottom[0]->num(), "SoftmaxLoss Layer");
  inner_bottom_.clear();
  inner_bottom_.push_back(bottom[0]);
  inner_top_.push_back(&probabilities_);
  inner_softmax_->SetUp(inner_bottom_, &inner_top_);
}

template <typename Dtype>
void SoftmaxWithLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                              std::vector<Blob<Dtype>*>* /*top*/) {
  inner_bottom_[0] = bottom[0];
  inner_softmax_->Forward(inner_bottom_, &inner_top_);
}

// gradient[i][j] = (p[i][j] - [j = label i]) / num; loss = -sum_i log(max(p[i][label i],
// FLT_MIN)) / num. The logarithm is taken in double for both element types; the running loss is
// held in Dtype. compute_bottom_diff is ignored and the labels get no gradient.
template <typename Dtype>
Dtype SoftmaxWithLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                                const bool /*compute_bottom_diff*/,
                                                std::vector<Blob<Dtype>*>* bottom) {
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  const Dtype* prob_data = probabilities_.cpu_data();
  const int num = probabilities_.num();
  const int dim = probabilities_.count() / num;
  CheckLabelCount(*(*bottom)[1], num, "SoftmaxLoss Layer");
  const Dtype* label = (*bottom)[1]->cpu_data();
  // Item after item on the calling thread: the labels are checked and the loss is summed in item
  // order.
  std::vector<int> item_label(num);
  Dtype loss = 0;
  for (int i = 0; i < num; ++i) {
    item_label[i] = LabelIndex(label[i], dim, "SoftmaxLoss Layer", this->layer_param_.name(), i);
    const int64_t k = static_cast<int64_t>(i) * dim + item_label[i];
    // The floor keeps the loss finite when the probability has underflowed; NaN passes.
    loss -= std::log(static_cast<double>(std::max(prob_data[k], Dtype(FLT_MIN))));
  }
  // The gradient, (p - [j = label]) * (1 / num), over ranges of items on the host team.
  const Dtype scale = Dtype(1) / num;
  ParallelFor(num, 2 * dim, [&](const int64_t begin, const int64_t end) {
    const int64_t first = begin * dim;
    const int values = static_cast<int>((end - begin) * dim);
    std::memcpy(bottom_diff + first, prob_data + first, sizeof(Dtype) * values);
    for (int64_t i = begin; i < end; ++i) bottom_diff[i * dim + item_label[i]] -= 1;
    norix_scal<Dtype>(values, scale, bottom_diff + first);
  });
  return loss / num;
}

INSTANTIATE_CLASS(SoftmaxWithLossLayer);

}  // namespace norix
