// Host path of the softmax layer: per item, y = exp(x - max x) / sum exp(x - max x). The
// maximum subtraction, the row sums and the backward correction are BLAS calls against a row of
// ones. Items are independent, so the host team takes them in ranges, and the element-wise calls
// are made per range (the whole batch on one thread): the subtraction and the correction are one
// product by 1 and one addition per element, the same in any grouping, and the backward dot
// products are one call per item. The forward row sums stay one call over the whole batch, on the
// calling thread: how the BLAS orders a row's additions depends on the rows beside it in the
// call, so row sums taken in ranges could change their last bits.
#include <cstring>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void SoftmaxLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Softmax Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Softmax Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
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
  // Per item: its copy, maximum, subtraction and exponentials, some four passes over its values.
  ParallelFor(num, 4 * dim, [&](const int64_t begin, const int64_t end) {
    const int items = static_cast<int>(end - begin);
    const int64_t first = begin * dim;
    // In place the values are already there.
    if (top_data != bottom_data) {
      std::memcpy(top_data + first, bottom_data + first, sizeof(Dtype) * items * dim);
    }
    // The maximum is taken from the bottom; a NaN never replaces it (element 0 excepted).
    for (int64_t i = begin; i < end; ++i) {
      const Dtype* x = bottom_data + i * dim;
      Dtype item_max = x[0];
      for (int j = 0; j < dim; ++j) {
        if (x[j] > item_max) {
          item_max = x[j];
        }
      }
      scratch[i] = item_max;
    }
    norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, items, dim, 1, Dtype(-1), scratch + begin,
                          ones_.cpu_data(), Dtype(1), top_data + first);
    norix_exp<Dtype>(items * dim, top_data + first, top_data + first);
  });
  // One call over the batch, on the calling thread.
  norix_cpu_gemv<Dtype>(CblasNoTrans, num, dim, Dtype(1), top_data, ones_.cpu_data(), Dtype(0),
                        scratch);
  ParallelFor(num, 2 * dim, [&](const int64_t begin, const int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      norix_scal<Dtype>(dim, Dtype(1) / scratch[i], top_data + i * dim);
    }
  });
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
  // Per item: its dot product, copy, correction and product, some six passes over its values.
  ParallelFor(num, 6 * dim, [&](const int64_t begin, const int64_t end) {
    const int items = static_cast<int>(end - begin);
    const int64_t first = begin * dim;
    // Taken before the range's gradient changes: in place the top's gradient is the bottom's.
    for (int64_t i = begin; i < end; ++i) {
      scratch[i] = norix_cpu_dot<Dtype>(dim, top_diff + i * dim, top_data + i * dim);
    }
    if (bottom_diff != top_diff) {
      std::memcpy(bottom_diff + first, top_diff + first, sizeof(Dtype) * items * dim);
    }
    norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, items, dim, 1, Dtype(-1), scratch + begin,
                          ones_.cpu_data(), Dtype(1), bottom_diff + first);
    norix_mul<Dtype>(items * dim, bottom_diff + first, top_data + first, bottom_diff + first);
  });
  return Dtype(0);
}

INSTANTIATE_CLASS(SoftmaxLayer);

}  // namespace norix
