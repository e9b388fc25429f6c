#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/concat_blocks.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void ConcatLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                               std::vector<Blob<Dtype>*>* top) {
  CHECK_GT(bottom.size(), 1) << "Concat Layer takes at least two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Concat Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // Reshaping the top would drop the buffers of the bottom it is.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  // The stored value is unsigned; one of 2^31 or more reads as negative and is refused below,
  // the detail giving it as written.
  concat_dim_ = static_cast<int>(this->layer_param_.concat_dim());
  const std::string dim_detail = " Layer " + this->layer_param_.name() + ": concat_dim = " +
                                 std::to_string(this->layer_param_.concat_dim()) +
                                 "; set 0 to join along num or 1 to join along channels.";
  CHECK_GE(concat_dim_, 0) << "concat_dim should be >= 0" << dim_detail;
  CHECK_LE(concat_dim_, 1) << "For now concat_dim <=1, it can only concat num and channels"
                           << dim_detail;

  NUM_ = bottom[0]->num();
  CHANNELS_ = bottom[0]->channels();
  HEIGHT_ = bottom[0]->height();
  WIDTH_ = bottom[0]->width();
  // Summed in 64 bits: a joined blob too large for a 32-bit index is refused, not wrapped.
  int64_t count = bottom[0]->count();
  int64_t joined = concat_dim_ == 0 ? NUM_ : CHANNELS_;
  for (size_t i = 1; i < bottom.size(); ++i) {
    // Every dimension but the joined one must be bottom 0's, or the copies would run past a
    // blob even when the total counts agree.
    if (concat_dim_ == 0) {
      CHECK_EQ(bottom[i]->channels(), CHANNELS_) << "Concat Layer joining along num: bottom " << i
                                                 << " must have the channels of bottom 0.";
    } else {
      CHECK_EQ(bottom[i]->num(), NUM_) << "Concat Layer joining along channels: bottom " << i
                                       << " must have the num of bottom 0.";
    }
    CHECK_EQ(bottom[i]->height(), HEIGHT_)
        << "Concat Layer: bottom " << i << " must have the height of bottom 0.";
    CHECK_EQ(bottom[i]->width(), WIDTH_)
        << "Concat Layer: bottom " << i << " must have the width of bottom 0.";
    count += bottom[i]->count();
    joined += concat_dim_ == 0 ? bottom[i]->num() : bottom[i]->channels();
  }
  CHECK_LE(joined, static_cast<int64_t>(INT_MAX))
      << "Concat Layer: the joined dimension does not fit in a 32-bit signed int.";
  CHECK_LE(count, static_cast<int64_t>(INT_MAX))
      << "Concat Layer: the joined blob holds more elements than a 32-bit index can address.";
  COUNT_ = static_cast<int>(count);
  if (concat_dim_ == 0) {
    NUM_ = static_cast<int>(joined);
  } else {
    CHANNELS_ = static_cast<int>(joined);
  }
  (*top)[0]->Reshape(NUM_, CHANNELS_, HEIGHT_, WIDTH_);
  CHECK_EQ(COUNT_, (*top)[0]->count());
}

template <typename Dtype>
void ConcatLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  Blob<Dtype>* top_blob = (*top)[0];
  if (COUNT_ == 0) {
    return;
  }
  Dtype* top_data = top_blob->mutable_cpu_data();
  ForEachConcatBlock(
      concat_dim_, bottom, *top_blob, [&](size_t i, int bottom_offset, int top_offset, int length) {
        norix_copy(length, bottom[i]->cpu_data() + bottom_offset, top_data + top_offset);
      });
}

template <typename Dtype>
Dtype ConcatLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* bottom) {
  // The bottoms' diffs are written whatever the flag says.
  const Blob<Dtype>* top_blob = top[0];
  if (COUNT_ == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top_blob->cpu_diff();
  ForEachConcatBlock(concat_dim_, *bottom, *top_blob,
                     [&](size_t i, int bottom_offset, int top_offset, int length) {
                       norix_copy(length, top_diff + top_offset,
                                  (*bottom)[i]->mutable_cpu_diff() + bottom_offset);
                     });
  return Dtype(0);
}

INSTANTIATE_CLASS(ConcatLayer);

}  // namespace norix
