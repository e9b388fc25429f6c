/*
 * Hands one blob to several readers: the forward pass copies the bottom's values into the tops,
 * and the backward pass sums the tops' diffs into the bottom's diff. SetUp must run first, as it
 * shapes the tops and stores count_, the length both passes use. Top 0 may share the bottom's
 * blob, and is then not copied.
 */
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void SplitLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                              std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Split Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_GE(top->size(), 1) << "Split Layer takes at least one blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  count_ = bottom[0]->count();
  for (size_t i = 0; i < top->size(); ++i) {
    // Top 0 may be the bottom itself: split insertion names it like the blob it splits.
    if (i == 0 && (*top)[i] == bottom[0]) {
      continue;
    }
    // Backward_cpu overwrites the bottom's diff with top 0's before adding the rest, so a later
    // top sharing that blob would lose its own diff: 3 and 5 would give 3 + 3 = 6, not 8.
    CHECK((*top)[i] != bottom[0]) << "Only 0th top blob may be in place.";
    (*top)[i]->Reshape(bottom[0]->num(), bottom[0]->channels(), bottom[0]->height(),
                       bottom[0]->width());
    CHECK_EQ(count_, (*top)[i]->count());
  }
}

template <typename Dtype>
void SplitLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                    std::vector<Blob<Dtype>*>* top) {
  // An empty bottom holds no buffers to copy.
  if (count_ == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->cpu_data();
  for (size_t i = 0; i < top->size(); ++i) {
    if (i == 0 && (*top)[i] == bottom[0]) {
      continue;
    }
    norix_copy(count_, bottom_data, (*top)[i]->mutable_cpu_data());
  }
}

template <typename Dtype>
Dtype SplitLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                      const bool compute_bottom_diff,
                                      std::vector<Blob<Dtype>*>* bottom) {
  if (!compute_bottom_diff || count_ == 0) {
    return Dtype(0);
  }
  // In place, the bottom's diff already is top 0's.
  if (top[0] != (*bottom)[0]) {
    // Overwriting, not adding, discards the previous pass's diff, so no zeroing is needed.
    norix_copy(count_, top[0]->cpu_diff(), (*bottom)[0]->mutable_cpu_diff());
  }
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  // Top 0 is already in the sum: diffs 2, 3 and 4 start at 2 and end at 9.
  for (size_t i = 1; i < top.size(); ++i) {
    norix_axpy(count_, Dtype(1), top[i]->cpu_diff(), bottom_diff);
  }
  // Net::Backward adds up these returns as the loss, to which a split contributes nothing.
  return Dtype(0);
}

INSTANTIATE_CLASS(SplitLayer);

}  // namespace norix
