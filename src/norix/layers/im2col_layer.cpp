// Host path of the im2col layer, and its set-up: one im2col per image forward, one col2im per
// image backward, straight into the top and the bottom. The images are spread over the thread
// team; each writes only its own image, so the results do not depend on the number of threads.
#include <cstdint>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// bottom: (num, channels, height, width); top: (num, channels * ksize * ksize, height_out,
// width_out)
template <typename Dtype>
void Im2colLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                               std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Im2col Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Im2col Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // Reshaping a top that is the bottom would discard the bottom's values.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const std::string& name = this->layer_param_.name();
  CHANNELS_ = bottom[0]->channels();
  HEIGHT_ = bottom[0]->height();
  WIDTH_ = bottom[0]->width();
  const PatchGeometry geometry = CheckedPatchGeometry(this->layer_param_, HEIGHT_, WIDTH_);
  KSIZE_ = geometry.ksize;
  STRIDE_ = geometry.stride;
  PAD_ = geometry.pad;
  CHECK_GT(bottom[0]->num(), 0) << "Layer " << name
                                << ": the Im2col Layer's bottom must hold at least one item.";
  const int top_channels =
      SizeAsInt(static_cast<int64_t>(CHANNELS_) * KSIZE_ * KSIZE_, "top channels", name);
  (*top)[0]->Reshape(bottom[0]->num(), top_channels, geometry.height_out, geometry.width_out);
}

template <typename Dtype>
void Im2colLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  const Blob<Dtype>& t = *(*top)[0];
  ParallelChunks(t.num(), int64_t{t.count()} / t.num(), [&](const int64_t n, int) {
    im2col_cpu(bottom_data + bottom[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
               STRIDE_, top_data + t.offset(n));
  });
}

// Overwrites the bottom diff whatever compute_bottom_diff says: col2im clears each image first.
template <typename Dtype>
Dtype Im2colLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  const Blob<Dtype>& t = *top[0];
  ParallelChunks(t.num(), int64_t{t.count()} / t.num(), [&](const int64_t n, int) {
    col2im_cpu(top_diff + t.offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_,
               bottom_diff + (*bottom)[0]->offset(n));
  });
  return Dtype(0);
}

INSTANTIATE_CLASS(Im2colLayer);

}  // namespace norix
