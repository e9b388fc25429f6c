// Host path of the convolution layer, and its set-up. Per image: im2col into a column buffer,
// one GEMM per group, and the bias as a rank-1 GEMM with a vector of ones. The images are spread
// over the thread team, each thread working in a column buffer of its own. The weight gradient
// takes a large column matrix a few output rows at a time, while each block is in the core's
// cache.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/blocked_gemm.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The weight and bias gradients are summed by parts of consecutive images that the team's threads
// take one at a time: with a part per image up to this many, a team of up to a few dozen threads
// stays busy to the end of the pass (64 is also the largest team SetHostThreads allows).
constexpr int kMaxGradientParts = 64;
// ... and with fewer parts where the weights are large, so that the parts' buffers stay within
// this size. 32 MB still gives nine parts for a weight gradient of 384 x 2304 floats (AlexNet's
// third convolution), which with the images' bottom gradients beside them keep 15 threads busy.
constexpr int64_t kGradientPartBytes = int64_t{32} << 20;

// Parts for a batch of `num` images and a weight gradient of `weight_count` values: the same for
// every number of threads, so the gradients' bits do not depend on it.
int GradientParts(const int num, const int64_t weight_count, const size_t value_bytes) {
  const int64_t fit = kGradientPartBytes / (std::max<int64_t>(weight_count, 1) * value_bytes);
  return static_cast<int>(std::clamp<int64_t>(fit, 1, std::min(num, kMaxGradientParts)));
}

// The weight gradient's products take the column matrix in blocks of whole output rows of at most
// this size, so that the block im2col has just written is still in the core's second-level cache
// (512 KB on the machines measured) when the products read it; taken whole, a matrix of several
// megabytes per thread (32 channels of 32 x 32 with 5 x 5 kernels: 3.2 MB) is written out to the
// shared cache and memory and read back from there.
constexpr int64_t kWeightBlockBytes = int64_t{512} << 10;
// Each block's product reads and writes the group's whole weight gradient (M_ x K_ values) beside
// its block of the column matrix (K_ x columns): blocks narrower than this many times M_ columns
// would move more weight gradient than they save.
constexpr int kWeightBlockColumnsPerOutput = 4;

// Output rows per block of the weight gradient's products: height_out (the matrix whole) when it
// fits kWeightBlockBytes or when blocks would be too narrow. Fixed by the shapes alone, so the
// gradient's grouping of its sum over pixels is too.
int WeightBlockRows(const int col_rows, const int height_out, const int width_out,
                    const int outputs_per_group, const size_t value_bytes) {
  const int64_t row_bytes = int64_t{col_rows} * width_out * static_cast<int64_t>(value_bytes);
  const int64_t rows = kWeightBlockBytes / std::max<int64_t>(row_bytes, 1);
  if (rows >= height_out ||
      rows * width_out < int64_t{kWeightBlockColumnsPerOutput} * outputs_per_group) {
    return height_out;
  }
  return static_cast<int>(std::max<int64_t>(rows, 1));
}

// The elements one image's passes touch, its column matrix and its top: the work the team is sized
// by.
int64_t ImageWork(const int col_rows, const int num_output, const int pixels) {
  return (int64_t{col_rows} + num_output) * pixels;
}

}  // namespace

// bottom: (num, channels, height, width); top: (num, num_output, height_out, width_out)
template <typename Dtype>
void ConvolutionLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                    std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "Conv Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "Conv Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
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

  weight_block_rows_ = WeightBlockRows(col_rows, height_out, width_out, M_, sizeof(Dtype));

  // Host scratch, allocated on first use: the threads' column buffers and the parts' gradients.
  host_col_buffers_.clear();
  device_col_buffers_.clear();
  const int64_t weight_count = static_cast<int64_t>(NUM_OUTPUT_) * K_;
  gradient_parts_ = GradientParts(NUM_, weight_count, sizeof(Dtype));
  weight_diff_parts_.Reshape(gradient_parts_ - 1, 1, 1, static_cast<int>(weight_count));
  bias_diff_parts_.Reshape(gradient_parts_ - 1, 1, 1, biasterm_ ? NUM_OUTPUT_ : 0);
}

template <typename Dtype>
std::vector<Dtype*> ConvolutionLayer<Dtype>::HostColumnBuffers(const int threads, const bool diff) {
  while (static_cast<int>(host_col_buffers_.size()) < threads - 1) {
    host_col_buffers_.emplace_back(
        new Blob<Dtype>(1, col_buffer_.channels(), col_buffer_.height(), col_buffer_.width()));
  }
  std::vector<Dtype*> buffers{diff ? col_buffer_.mutable_cpu_diff()
                                   : col_buffer_.mutable_cpu_data()};
  for (int s = 1; s < threads; ++s) {
    Blob<Dtype>& b = *host_col_buffers_[s - 1];
    buffers.push_back(diff ? b.mutable_cpu_diff() : b.mutable_cpu_data());
  }
  return buffers;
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
  const Dtype* weight = this->blobs_[0]->cpu_data();
  const Dtype* bias = biasterm_ ? this->blobs_[1]->cpu_data() : nullptr;
  const Dtype* ones = biasterm_ ? static_cast<const Dtype*>(bias_multiplier_->cpu_data()) : nullptr;
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  const int64_t work = ImageWork(K_ * GROUP_, NUM_OUTPUT_, N_);
  // Every pointer is taken before the loop: the blobs' accessors are not for concurrent use.
  const int threads = TeamSize(NUM_, work);
  const std::vector<Dtype*> cols = HostColumnBuffers(threads, false);
  ParallelChunks(
      NUM_, work,
      [&](const int64_t n, const int slot) {
        Dtype* col_data = cols[slot];
        im2col_cpu(bottom_data + bottom[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
                   STRIDE_, col_data);
        Dtype* top_image = top_data + (*top)[0]->offset(n);
        for (int g = 0; g < GROUP_; ++g) {
          norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, K_, Dtype(1),
                                weight + weight_offset * g, col_data + col_offset * g, Dtype(0),
                                top_image + top_offset * g);
        }
        if (biasterm_) {
          norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, NUM_OUTPUT_, N_, 1, Dtype(1), bias,
                                ones, Dtype(1), top_image);
        }
      },
      threads);
}

// One team loop takes, first, the gradient parts (for each of the part's images its bias GEMV,
// then im2col and the weight GEMMs block of output rows by block, accumulating into the part's
// buffers) and then, when asked, the images' bottom gradients (column-gradient GEMMs and col2im,
// which need no column matrix of the image); the parts' sums are then added in part order.
template <typename Dtype>
Dtype ConvolutionLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                            const bool compute_bottom_diff,
                                            std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* weight = this->blobs_[0]->cpu_data();
  Dtype* weight_diff = this->blobs_[0]->mutable_cpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->cpu_data();
  const int weight_count = this->blobs_[0]->count();
  const int parts = gradient_parts_;
  Dtype* weight_parts = parts > 1 ? weight_diff_parts_.mutable_cpu_data() : nullptr;
  Dtype* bias_diff = nullptr;
  Dtype* bias_parts = nullptr;
  const Dtype* ones = nullptr;
  if (biasterm_) {
    bias_diff = this->blobs_[1]->mutable_cpu_diff();
    bias_parts = parts > 1 ? bias_diff_parts_.mutable_cpu_data() : nullptr;
    ones = static_cast<const Dtype*>(bias_multiplier_->cpu_data());
  }
  Dtype* bottom_diff = compute_bottom_diff ? (*bottom)[0]->mutable_cpu_diff() : nullptr;
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  const int height_out = col_buffer_.height();
  const int width_out = col_buffer_.width();
  const int64_t chunks = parts + (compute_bottom_diff ? NUM_ : 0);
  const int64_t work = ImageWork(K_ * GROUP_, NUM_OUTPUT_, N_);
  const int threads = TeamSize(chunks, work);
  const std::vector<Dtype*> cols = HostColumnBuffers(threads, false);
  const std::vector<Dtype*> col_diffs =
      compute_bottom_diff ? HostColumnBuffers(threads, true) : std::vector<Dtype*>();
  ParallelChunks(
      chunks, work,
      [&](const int64_t chunk, const int slot) {
        if (chunk < parts) {
          // The part's gradients are zeroed once and accumulated over its images in order.
          const int p = static_cast<int>(chunk);
          Dtype* part_weight_diff =
              p == 0 ? weight_diff : weight_parts + int64_t{p - 1} * weight_count;
          std::memset(part_weight_diff, 0, sizeof(Dtype) * weight_count);
          Dtype* part_bias_diff = nullptr;
          if (biasterm_) {
            part_bias_diff = p == 0 ? bias_diff : bias_parts + int64_t{p - 1} * NUM_OUTPUT_;
            std::memset(part_bias_diff, 0, sizeof(Dtype) * NUM_OUTPUT_);
          }
          Dtype* col_data = cols[slot];
          const int first = static_cast<int>(int64_t{p} * NUM_ / parts);
          const int last = static_cast<int>(int64_t{p + 1} * NUM_ / parts);
          for (int n = first; n < last; ++n) {
            const Dtype* top_image = top_diff + top[0]->offset(n);
            if (biasterm_) {
              norix_cpu_gemv<Dtype>(CblasNoTrans, NUM_OUTPUT_, N_, Dtype(1), top_image, ones,
                                    Dtype(1), part_bias_diff);
            }
            // The block's product is the image's weight GEMM over the block's pixels alone:
            // the sum over pixels is grouped by blocks, in block order.
            const Dtype* image = bottom_data + (*bottom)[0]->offset(n);
            for (int row = 0; row < height_out; row += weight_block_rows_) {
              const int row_end = std::min(height_out, row + weight_block_rows_);
              const int columns = (row_end - row) * width_out;
              im2col_rows_cpu(image, CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_, row,
                              row_end, col_data);
              for (int g = 0; g < GROUP_; ++g) {
                BlockedGemm<Dtype>(CblasRowMajor, CblasNoTrans, CblasTrans, M_, K_, columns,
                                   Dtype(1), top_image + top_offset * g + row * width_out, N_,
                                   col_data + int64_t{K_} * columns * g, columns, Dtype(1),
                                   part_weight_diff + weight_offset * g, K_);
              }
            }
          }
          return;
        }
        const int n = static_cast<int>(chunk - parts);
        const Dtype* top_image = top_diff + top[0]->offset(n);
        Dtype* col_diff = col_diffs[slot];
        for (int g = 0; g < GROUP_; ++g) {
          norix_cpu_gemm<Dtype>(CblasTrans, CblasNoTrans, K_, N_, M_, Dtype(1),
                                weight + weight_offset * g, top_image + top_offset * g, Dtype(0),
                                col_diff + col_offset * g);
        }
        col2im_cpu(col_diff, CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_,
                   bottom_diff + (*bottom)[0]->offset(n));
      },
      threads);
  if (parts > 1) {
    // Part 0 is already in place; each value then takes the other parts in part order.
    ParallelFor(weight_count, parts, [&](const int64_t begin, const int64_t end) {
      for (int p = 1; p < parts; ++p) {
        const Dtype* part = weight_parts + int64_t{p - 1} * weight_count;
        for (int64_t i = begin; i < end; ++i) weight_diff[i] += part[i];
      }
    });
    for (int p = 1; biasterm_ && p < parts; ++p) {
      const Dtype* part = bias_parts + int64_t{p - 1} * NUM_OUTPUT_;
      for (int i = 0; i < NUM_OUTPUT_; ++i) bias_diff[i] += part[i];
    }
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(ConvolutionLayer);

}  // namespace norix
