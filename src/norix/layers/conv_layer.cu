// Device path of the convolution layer: the host path's calls with the device accessors, the
// device im2col and col2im, and cuBLAS, with the same shapes, order, transposes and scalars, and
// the same parts of the batch for the weight and bias gradients. The vector of ones reaches the
// device on first use.
//
// In the emulated build the images run at once, each on a thread of the host team with a column
// buffer of its own, as on the host; a real device takes one stream's launches in order, so there
// they go one after another. The results are the same bits for any number of threads.
#include <cstdint>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The threads that run the images of a batch of `chunks` image passes of `work` elements each.
int ImageThreads(const int64_t chunks, const int64_t work) {
#ifdef NORIX_CUDA
  (void)chunks;
  (void)work;
  return 1;
#else
  return TeamSize(chunks, work);
#endif
}

}  // namespace

template <typename Dtype>
std::vector<Dtype*> ConvolutionLayer<Dtype>::DeviceColumnBuffers(const int threads,
                                                                 const bool diff) {
  while (static_cast<int>(device_col_buffers_.size()) < threads - 1) {
    device_col_buffers_.emplace_back(
        new Blob<Dtype>(1, col_buffer_.channels(), col_buffer_.height(), col_buffer_.width()));
  }
  std::vector<Dtype*> buffers{diff ? col_buffer_.mutable_gpu_diff()
                                   : col_buffer_.mutable_gpu_data()};
  for (int s = 1; s < threads; ++s) {
    Blob<Dtype>& b = *device_col_buffers_[s - 1];
    buffers.push_back(diff ? b.mutable_gpu_diff() : b.mutable_gpu_data());
  }
  return buffers;
}

template <typename Dtype>
void ConvolutionLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                          std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = (*top)[0]->mutable_gpu_data();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  const Dtype* bias = biasterm_ ? this->blobs_[1]->gpu_data() : nullptr;
  const Dtype* ones = biasterm_ ? static_cast<const Dtype*>(bias_multiplier_->gpu_data()) : nullptr;
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  // As the host path counts an image's work: its column matrix and its top.
  const int64_t work = (int64_t{K_} * GROUP_ + NUM_OUTPUT_) * N_;
  const int threads = ImageThreads(NUM_, work);
  // Every pointer is taken before the loop: the blobs' accessors are not for concurrent use.
  const std::vector<Dtype*> cols = DeviceColumnBuffers(threads, false);
  ParallelChunks(
      NUM_, work,
      [&](const int64_t n, const int slot) {
        Dtype* col_data = cols[slot];
        im2col_gpu(bottom_data + bottom[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_,
                   STRIDE_, col_data);
        Dtype* top_image = top_data + (*top)[0]->offset(n);
        for (int g = 0; g < GROUP_; ++g) {
          norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, K_, Dtype(1),
                                weight + weight_offset * g, col_data + col_offset * g, Dtype(0),
                                top_image + top_offset * g);
        }
        if (biasterm_) {
          norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, NUM_OUTPUT_, N_, 1, Dtype(1), bias,
                                ones, Dtype(1), top_image);
        }
      },
      threads);
}

// As on the host: one loop over the gradient parts (im2col of each of the part's images, its bias
// GEMV and weight GEMMs, accumulating into the part's buffers) and the images' bottom gradients
// (column-gradient GEMMs and col2im); the parts' sums are then added in part order.
template <typename Dtype>
Dtype ConvolutionLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                            const bool compute_bottom_diff,
                                            std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->gpu_diff();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  Dtype* weight_diff = this->blobs_[0]->mutable_gpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->gpu_data();
  const int weight_count = this->blobs_[0]->count();
  const int parts = gradient_parts_;
  Dtype* weight_parts = parts > 1 ? weight_diff_parts_.mutable_gpu_data() : nullptr;
  Dtype* bias_diff = nullptr;
  Dtype* bias_parts = nullptr;
  const Dtype* ones = nullptr;
  if (biasterm_) {
    bias_diff = this->blobs_[1]->mutable_gpu_diff();
    bias_parts = parts > 1 ? bias_diff_parts_.mutable_gpu_data() : nullptr;
    ones = static_cast<const Dtype*>(bias_multiplier_->gpu_data());
  }
  Dtype* bottom_diff = compute_bottom_diff ? (*bottom)[0]->mutable_gpu_diff() : nullptr;
  const int weight_offset = M_ * K_;
  const int col_offset = K_ * N_;
  const int top_offset = M_ * N_;
  const int64_t chunks = parts + (compute_bottom_diff ? NUM_ : 0);
  const int64_t work = (int64_t{K_} * GROUP_ + NUM_OUTPUT_) * N_;
  const int threads = ImageThreads(chunks, work);
  const std::vector<Dtype*> cols = DeviceColumnBuffers(threads, false);
  const std::vector<Dtype*> col_diffs =
      compute_bottom_diff ? DeviceColumnBuffers(threads, true) : std::vector<Dtype*>();
  ParallelChunks(
      chunks, work,
      [&](const int64_t chunk, const int slot) {
        if (chunk < parts) {
          // The part's gradients are zeroed once and accumulated over its images in order.
          const int p = static_cast<int>(chunk);
          Dtype* part_weight_diff =
              p == 0 ? weight_diff : weight_parts + int64_t{p - 1} * weight_count;
          CUDA_CHECK(cudaMemset(part_weight_diff, 0, sizeof(Dtype) * weight_count));
          Dtype* part_bias_diff = nullptr;
          if (biasterm_) {
            part_bias_diff = p == 0 ? bias_diff : bias_parts + int64_t{p - 1} * NUM_OUTPUT_;
            CUDA_CHECK(cudaMemset(part_bias_diff, 0, sizeof(Dtype) * NUM_OUTPUT_));
          }
          Dtype* col_data = cols[slot];
          const int first = static_cast<int>(int64_t{p} * NUM_ / parts);
          const int last = static_cast<int>(int64_t{p + 1} * NUM_ / parts);
          for (int n = first; n < last; ++n) {
            const Dtype* top_image = top_diff + top[0]->offset(n);
            if (biasterm_) {
              norix_gpu_gemv<Dtype>(CblasNoTrans, NUM_OUTPUT_, N_, Dtype(1), top_image, ones,
                                    Dtype(1), part_bias_diff);
            }
            im2col_gpu(bottom_data + (*bottom)[0]->offset(n), CHANNELS_, HEIGHT_, WIDTH_, KSIZE_,
                       PAD_, STRIDE_, col_data);
            for (int g = 0; g < GROUP_; ++g) {
              norix_gpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M_, K_, N_, Dtype(1),
                                    top_image + top_offset * g, col_data + col_offset * g, Dtype(1),
                                    part_weight_diff + weight_offset * g);
            }
          }
          return;
        }
        const int n = static_cast<int>(chunk - parts);
        const Dtype* top_image = top_diff + top[0]->offset(n);
        Dtype* col_diff = col_diffs[slot];
        for (int g = 0; g < GROUP_; ++g) {
          norix_gpu_gemm<Dtype>(CblasTrans, CblasNoTrans, K_, N_, M_, Dtype(1),
                                weight + weight_offset * g, top_image + top_offset * g, Dtype(0),
                                col_diff + col_offset * g);
        }
        col2im_gpu(col_diff, CHANNELS_, HEIGHT_, WIDTH_, KSIZE_, PAD_, STRIDE_,
                   bottom_diff + (*bottom)[0]->offset(n));
      },
      threads);
  // Part 0 is already in place; each value then takes the other parts in part order.
  for (int p = 1; p < parts; ++p) {
    norix_gpu_axpy<Dtype>(weight_count, Dtype(1), weight_parts + int64_t{p - 1} * weight_count,
                          weight_diff);
    if (biasterm_) {
      norix_gpu_axpy<Dtype>(NUM_OUTPUT_, Dtype(1), bias_parts + int64_t{p - 1} * NUM_OUTPUT_,
                            bias_diff);
    }
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(ConvolutionLayer);

}  // namespace norix
