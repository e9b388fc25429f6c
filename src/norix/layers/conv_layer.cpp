// Host path of the convolution layer, and its set-up. Per image: im2col into the column buffer,
// one GEMM per group, and the bias as a rank-1 GEMM with a vector of ones.
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

// bottom: (num, channels, height, width); top: (num, num_output, height_out, width_out)
template <typename Dtype>
void ConvolutionLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                    std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Conv Layer takes a single blob as input.";
  CHECK_EQ(top->size(), 1) << "Conv Layer takes a single blob as output.";
  // The forward pass overwrites the top image by image while later images are still to be read.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const LayerParameter& param = this->layer_param_;
  const std::string& name = param.name();
  NUM_ = bottom[0]->num();
  CHANNELS_ = bottom[0]->channels();
  HEIGHT_ = bottom[0]->height();
  WIDTH_ = bottom[0]->width();
  const PatchGeometry geometry = CheckedPatchGeometry(param, HEIGHT_, WIDTH_);
  KSIZE_ = geometry.ksize;
  STRIDE_ = geometry.stride;
  PAD_ = geometry.pad;
  // GROUP_ divides the channels and the outputs below.
  GROUP_ = SizeAsInt(param.group(), "group", name);
  // Taken as a signed value: 2^31 and above read as negative and fail the check, whose detail
  // gives the setting as written.
  NUM_OUTPUT_ = static_cast<int>(param.num_output());
  CHECK_GT(NUM_OUTPUT_, 0) << "Layer " << name << ": num_output = " << param.num_output()
                           << " must lie in [1, " << INT_MAX << "].";
  CHECK_EQ(CHANNELS_ % GROUP_, 0) << "Layer " << name << ": the bottom's " << CHANNELS_
                                  << " channels cannot be split into group = " << GROUP_
                                  << " groups; group must divide the channels.";
  CHECK_GT(NUM_, 0) << "Layer " << name << ": the Conv Layer's bottom must hold at least one item.";
  const int height_out = geometry.height_out;
  const int width_out = geometry.width_out;
  const int col_rows =
      SizeAsInt(static_cast<int64_t>(CHANNELS_) * KSIZE_ * KSIZE_, "column buffer channels", name);
  SizeAsInt(static_cast<int64_t>(col_rows) * height_out * width_out, "column buffer count", name);
  col_buffer_.Reshape(1, col_rows, height_out, width_out);
  CHECK_EQ(NUM_OUTPUT_ % GROUP_, 0)
      << "Number of output should be multiples of group. Layer " << name
      << ": num_output = " << NUM_OUTPUT_ << ", group = " << GROUP_ << ".";
  biasterm_ = param.biasterm();
  M_ = NUM_OUTPUT_ / GROUP_;
  K_ = col_rows / GROUP_;
  N_ = height_out * width_out;
  (*top)[0]->Reshape(bottom[0]->num(), NUM_OUTPUT_, height_out, width_out);

  if (!this->blobs_.empty()) {
    LOG(INFO) << "Skipping parameter initialization";
    std::vector<StoredBlobShape> expected = {
        {"weights", "have", NUM_OUTPUT_, CHANNELS_ / GROUP_, KSIZE_, KSIZE_}};
    if (biasterm_) expected.push_back({"bias", "has", 1, 1, 1, NUM_OUTPUT_});
    CheckStoredBlobs(this->blobs_, expected, name, "Conv Layer");
  } else {
    this->blobs_.resize(biasterm_ ? 2 : 1);
    this->blobs_[0].reset(new Blob<Dtype>(NUM_OUTPUT_, CHANNELS_ / GROUP_, KSIZE_, KSIZE_));
    FillParameter(param.weight_filler(), "weight_filler", name, this->blobs_[0].get());
    if (biasterm_) {
      this->blobs_[1].reset(new Blob<Dtype>(1, 1, 1, NUM_OUTPUT_));
      FillParameter(param.bias_filler(), "bias_filler", name, this->blobs_[1].get());
    }
  }

  if (biasterm_) {
    bias_multiplier_.reset(new SyncedMemory(N_ * sizeof(Dtype)));
    Dtype* ones = static_cast<Dtype*>(bias_multiplier_->mutable_cpu_data());
    for (int i = 0; i < N_; ++i) {
      ones[i] = Dtype(1);
    }
  }
}

// bottom: (num, channels, height, width)
template <typename Dtype>
bool ConvolutionLayer<Dtype>::ParameterShapes(const std::vector<Blob<Dtype>*>& bottom,
                                              std::vector<std::vector<int>>* shapes) const {
  // Whatever SetUp would refuse is left for SetUp to say; the geometry is SetUp's own.
  const LayerParameter& param = this->layer_param_;
  if (bottom.size() != 1 || bottom[0]->num() <= 0) return false;
  bool fits = false;
  const PatchGeometry g =
      CheckedPatchGeometry(param, bottom[0]->height(), bottom[0]->width(), &fits);
  const int64_t channels = bottom[0]->channels();
  const uint32_t group = param.group();
  const uint32_t num_output = param.num_output();
  if (!fits || group == 0 || group > static_cast<uint32_t>(INT_MAX) || num_output == 0 ||
      num_output > static_cast<uint32_t>(INT_MAX) || channels % group != 0 ||
      num_output % group != 0) {
    return false;
  }
  const int64_t col_rows = channels * g.ksize * g.ksize;
  if (col_rows < 1 || col_rows > INT_MAX || col_rows * g.height_out * g.width_out > INT_MAX)
    return false;
  const int n = static_cast<int>(num_output);
  shapes->assign({{n, static_cast<int>(channels / group), g.ksize, g.ksize}});
  if (param.biasterm()) shapes->push_back({1, 1, 1, n});
  return true;
}

template <typename Dtype>
void ConvolutionLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                          std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  Dtype* col_data = col_buffer_.mutable_cpu_data();
  const Dtype* weight = this->blobs_[0]->cpu_data();
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  for (int n = 0; n < NUM_; ++n) {
    im2col_cpu(bottom_data + bottom[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
               STRIDE_, col_data);
    Dtype* top_image = top_data + (*top)[0]->offset(n);
    for (int g = 0; g < GROUP_; ++g) {
      norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, K_, Dtype(1),
                            weight + weight_offset * g, col_data + col_offset * g, Dtype(0),
                            top_image + top_offset * g);
    }
    if (biasterm_) {
      norix_cpu_gemm<Dtype>(
          CblasNoTrans, CblasNoTrans, NUM_OUTPUT_, N_, 1, Dtype(1), this->blobs_[1]->cpu_data(),
          static_cast<const Dtype*>(bias_multiplier_->cpu_data()), Dtype(1), top_image);
    }
  }
}

template <typename Dtype>
Dtype ConvolutionLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                            const bool compute_bottom_diff,
                                            std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* weight = this->blobs_[0]->cpu_data();
  Dtype* weight_diff = this->blobs_[0]->mutable_cpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->cpu_data();
  Dtype* col_data = col_buffer_.mutable_cpu_data();
  Dtype* col_diff = col_buffer_.mutable_cpu_diff();
  // The parameter gradients are zeroed once and accumulated over the images: after the pass they
  // hold this pass's gradient alone.
  if (biasterm_) {
    Dtype* bias_diff = this->blobs_[1]->mutable_cpu_diff();
    std::memset(bias_diff, 0, sizeof(Dtype) * this->blobs_[1]->count());
    for (int n = 0; n < NUM_; ++n) {
      norix_cpu_gemv<Dtype>(CblasNoTrans, NUM_OUTPUT_, N_, Dtype(1), top_diff + top[0]->offset(n),
                            static_cast<const Dtype*>(bias_multiplier_->cpu_data()), Dtype(1),
                            bias_diff);
    }
  }
  std::memset(weight_diff, 0, sizeof(Dtype) * this->blobs_[0]->count());
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  Dtype* bottom_diff = compute_bottom_diff ? (*bottom)[0]->mutable_cpu_diff() : nullptr;
  for (int n = 0; n < NUM_; ++n) {
    // The column matrix of this image again, for the weight gradient.
    im2col_cpu(bottom_data + (*bottom)[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
               STRIDE_, col_data);
    const Dtype* top_image = top_diff + top[0]->offset(n);
    for (int g = 0; g < GROUP_; ++g) {
      norix_cpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M_, K_, N_, Dtype(1),
                            top_image + top_offset * g, col_data + col_offset * g, Dtype(1),
                            weight_diff + weight_offset * g);
    }
    if (compute_bottom_diff) {
      for (int g = 0; g < GROUP_; ++g) {
        norix_cpu_gemm<Dtype>(CblasTrans, CblasNoTrans, K_, N_, M_, Dtype(1),
                              weight + weight_offset * g, top_image + top_offset * g, Dtype(0),
                              col_diff + col_offset * g);
      }
      col2im_cpu(col_diff, CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_,
                 bottom_diff + (*bottom)[0]->offset(n));
    }
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(ConvolutionLayer);

}  // namespace norix
