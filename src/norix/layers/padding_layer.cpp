// The padding layer (deprecated): every channel plane inside a border of pad zeros.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// bottom: (num, channels, height, width); top: (num, channels, height + 2 * pad, width + 2 * pad)
template <typename Dtype>
void PaddingLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  LOG(WARNING) << "Padding layers are deprecated in favor of padding-aware convolutions and WILL "
                  "BE REMOVED. Please update your model prototxt to replace padding layers with "
                  "pad fields. See docs/padding-layer.md.";
  const std::string& name = this->layer_param_.name();
  // Both passes use this value as the row and column offset of the input inside the top, so they
  // must agree on it.
  PAD_ = SettingAsInt(this->layer_param_.pad(), "pad", name);
  CHECK_EQ(bottom.size(), 1) << "Padding Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Padding Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // The forward pass zeroes the top before it reads the bottom.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  // The loops of both passes run on the sizes stored here, not on the blobs' current shapes, so a
  // bottom of another shape needs a new set-up first.
  NUM_ = bottom[0]->num();
  CHANNEL_ = bottom[0]->channels();
  HEIGHT_IN_ = bottom[0]->height();
  WIDTH_IN_ = bottom[0]->width();
  // The sum is taken in 64 bits so that a large pad cannot overflow an int before SizeAsInt gets
  // the value. Height 5 with pad 2 gives 5 + 2 * 2 = 9.
  HEIGHT_OUT_ = SizeAsInt(static_cast<int64_t>(HEIGHT_IN_) + 2 * static_cast<int64_t>(PAD_),
                          "padded height", name, 0);
  WIDTH_OUT_ = SizeAsInt(static_cast<int64_t>(WIDTH_IN_) + 2 * static_cast<int64_t>(PAD_),
                         "padded width", name, 0);
  (*top)[0]->Reshape(NUM_, CHANNEL_, HEIGHT_OUT_, WIDTH_OUT_);
}

template <typename Dtype>
void PaddingLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  Blob<Dtype>* top_blob = (*top)[0];
  if (top_blob->count() == 0) return;  // an empty blob has no buffers
  Dtype* top_data = top_blob->mutable_cpu_data();
  // The row copies below fill only the interior, so without this the border would keep whatever
  // the buffer held before.
  std::memset(top_data, 0, sizeof(Dtype) * top_blob->count());
  // An input of height 0 with pad 1 still has a top of height 2, which stays all zeros.
  if (bottom[0]->count() == 0) return;
  const Dtype* bottom_data = bottom[0]->cpu_data();
  for (int n = 0; n < NUM_; ++n) {
    for (int c = 0; c < CHANNEL_; ++c) {
      for (int h = 0; h < HEIGHT_IN_; ++h) {
        // Width is the innermost dimension, so a row is one contiguous run. With pad 1 and width
        // 3, input row 0 lands in row 1 of the top, columns 1 to 3 of 5.
        std::memcpy(top_data + top_blob->offset(n, c, h + PAD_, PAD_),
                    bottom_data + bottom[0]->offset(n, c, h), sizeof(Dtype) * WIDTH_IN_);
      }
    }
  }
}

// Writes the bottom diff whatever compute_bottom_diff says; the border's gradients are dropped.
template <typename Dtype>
Dtype PaddingLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  Blob<Dtype>* bottom_blob = (*bottom)[0];
  if (bottom_blob->count() == 0) return Dtype(0);
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = bottom_blob->mutable_cpu_diff();
  for (int n = 0; n < NUM_; ++n) {
    for (int c = 0; c < CHANNEL_; ++c) {
      for (int h = 0; h < HEIGHT_IN_; ++h) {
        // The forward copy reversed. Each input value reaches exactly one top element, so its
        // gradient is assigned, not summed, and the rows together cover the whole bottom diff,
        // which needs no zeroing first.
        std::memcpy(bottom_diff + bottom_blob->offset(n, c, h),
                    top_diff + top[0]->offset(n, c, h + PAD_, PAD_), sizeof(Dtype) * WIDTH_IN_);
      }
    }
  }
  // The layer contributes no loss of its own.
  return Dtype(0);
}

INSTANTIATE_CLASS(PaddingLayer);

}  // namespace norix
