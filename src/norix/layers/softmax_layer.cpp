// Host path of the softmax layer: per item, y = exp(x - max x) / sum exp(x - max x). The
// maximum subtraction, the row sums and the backward correction are whole-batch BLAS calls
// against a row of ones.
#include <cstring>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void SoftmaxLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Softmax Layer takes a single blob as input.";
  CHECK_EQ(top->size(), 1) << "Softmax Layer takes a single blob as output.";
  // In place is allowed: forward takes the maxima from values already copied to the top, and
  // backward reads the forward output (the top values) and has taken every dot product before it
  // changes the gradient.
  // Both passes divide the count by num and read element 0 of every item.
  CHECK_GT(bottom[0]->num(), 0) << "Softmax Layer needs at least one item: bottom 0 has num 0.";
  CHECK_GT(bottom[0]->count(), 0) << "Softmax Layer needs at least one value per item: bottom 0 "
                                  << "has " << bottom[0]->channels() << " x " << bottom[0]->height()
                                  << " x " << bottom[0]->width() << " values per item.";
  (*top)[0]->Reshape(bottom[0]->num(), bottom[0]->channels(), bottom[0]->height(),
                     bottom[0]->width());
  ones_.Reshape(1, bottom[0]->channels(), bottom[0]->height(), bottom[0]->width());
  Dtype* ones = ones_.mutable_cpu_data();
  for (int i = 0; i < ones_.count(); ++i) {
    ones[i] = Dtype(1);
  }
  item_scratch_.Reshape(bottom[0]->num(), 1, 1, 1);
}

template <typename Dtype>
void SoftmaxLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  Dtype* scratch = item_scratch_.mutable_cpu_data();
  const int num = bottom[0]->num();
  const int dim = bottom[0]->count() / num;
  // In place the values are already there.
  if (top_data != bottom_data) {
    std::memcpy(top_data, bottom_data, sizeof(Dtype) * bottom[0]->count());
  }
  // The maximum is taken from the bottom; a NaN never replaces it (element 0 excepted).
  for (int i = 0; i < num; ++i) {
    Dtype item_max = bottom_data[i * dim];
    for (int j = 0; j < dim; ++j) {
      if (bottom_data[i * dim + j] > item_max) {
        item_max = bottom_data[i * dim + j];
      }
    }
    scratch[i] = item_max;
  }
  norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, dim, 1, Dtype(-1), scratch,
                        ones_.cpu_data(), Dtype(1), top_data);
  norix_exp<Dtype>(num * dim, top_data, top_data);
  norix_cpu_gemv<Dtype>(CblasNoTrans, num, dim, Dtype(1), top_data, ones_.cpu_data(), Dtype(0),
                        scratch);
  for (int i = 0; i < num; ++i) {
    norix_scal<Dtype>(dim, Dtype(1) / scratch[i], top_data + i * dim);
  }
}

// bottom_diff = y * (g - <g, y>) per item; relies on top 0 still holding the forward output.
// The gradient is always written: compute_bottom_diff is ignored.
template <typename Dtype>
Dtype SoftmaxLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* top_data = top[0]->cpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  Dtype* scratch = item_scratch_.mutable_cpu_data();
  const int num = top[0]->num();
  const int dim = top[0]->count() / num;
  if (bottom_diff != top_diff) {
    std::memcpy(bottom_diff, top_diff, sizeof(Dtype) * top[0]->count());
  }
  for (int i = 0; i < num; ++i) {
    scratch[i] = norix_cpu_dot<Dtype>(dim, top_diff + i * dim, top_data + i * dim);
  }
  norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num, dim, 1, Dtype(-1), scratch,
                        ones_.cpu_data(), Dtype(1), bottom_diff);
  norix_mul<Dtype>(top[0]->count(), bottom_diff, top_data, bottom_diff);
  return Dtype(0);
}

INSTANTIATE_CLASS(SoftmaxLayer);

}  // namespace norix
