// Device path of the pooling layer: one thread per output element forward, one per input element
// backward. A backward thread gathers the gradient of its own element from every window that
// contains it, so no two threads write the same element and nothing needs zeroing first.
#include <cfloat>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/gpu_instantiation.hpp"
#include "norix/layers/pooling_window.hpp"
#include "norix/util/device.hpp"
#include "norix/util/int_divider.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
__global__ void MaxPoolForward(const int n, const Dtype* bottom_data, const int /*num*/,
                               const int /*channels*/, const int height, const int width,
                               const IntDivider pooled_height, const IntDivider pooled_width,
                               const int ksize, const int stride, Dtype* top_data) {
  NORIX_KERNEL_LOOP(index, n) {
    const pooling::Window win =
        pooling::WindowOf(index, height, width, pooled_height, pooled_width, ksize, stride);
    const int plane_index = win.plane;
    const int hstart = win.hstart, hend = win.hend, wstart = win.wstart, wend = win.wend;
    const Dtype* plane = bottom_data + static_cast<long long>(plane_index) * height * width;
    top_data[index] = pooling::WindowMax(plane, width, hstart, hend, wstart, wend);
  }
}

// The sum over the window, divided by its clipped height and then by its clipped width.
template <typename Dtype>
__global__ void AvePoolForward(const int n, const Dtype* bottom_data, const int /*num*/,
                               const int /*channels*/, const int height, const int width,
                               const IntDivider pooled_height, const IntDivider pooled_width,
                               const int ksize, const int stride, Dtype* top_data) {
  NORIX_KERNEL_LOOP(index, n) {
    const pooling::Window win =
        pooling::WindowOf(index, height, width, pooled_height, pooled_width, ksize, stride);
    const int plane_index = win.plane;
    const int hstart = win.hstart, hend = win.hend, wstart = win.wstart, wend = win.wend;
    const Dtype* plane = bottom_data + static_cast<long long>(plane_index) * height * width;
    const Dtype sum = pooling::WindowSum(plane, width, hstart, hend, wstart, wend);
    top_data[index] = sum / static_cast<Dtype>(hend - hstart) / static_cast<Dtype>(wend - wstart);
  }
}

// Selects, with probability in proportion to its value, one element of each window: the first,
// in row order, at which the running sum reaches uniform * (window sum). When none does (negative
// values), the window's last element is taken. The selected element's value goes to the top and
// its linear index in the bottom blob to rand_idx.
template <typename Dtype>
__global__ void StoPoolForwardTrain(const int n, const Dtype* bottom_data, const int /*num*/,
                                    const int /*channels*/, const int height, const int width,
                                    const IntDivider pooled_height, const IntDivider pooled_width,
                                    const int ksize, const int stride, const float* uniforms,
                                    int* rand_idx, Dtype* top_data) {
  NORIX_KERNEL_LOOP(index, n) {
    const pooling::Window win =
        pooling::WindowOf(index, height, width, pooled_height, pooled_width, ksize, stride);
    const int plane_index = win.plane;
    const int hstart = win.hstart, hend = win.hend, wstart = win.wstart, wend = win.wend;
    const int plane_offset = plane_index * height * width;
    const Dtype* plane = bottom_data + plane_offset;
    const Dtype sum = pooling::WindowSum(plane, width, hstart, hend, wstart, wend);
    const Dtype threshold = static_cast<Dtype>(uniforms[index]) * sum;
    int selected = (hend - 1) * width + (wend - 1);
    Dtype running = 0;
    bool found = false;
    for (int h = hstart; h < hend && !found; ++h) {
      for (int w = wstart; w < wend; ++w) {
        running += plane[h * width + w];
        // "Not below": a comparison with NaN selects the current element too.
        if (!(running < threshold)) {
          selected = h * width + w;
          found = true;
          break;
        }
      }
    }
    rand_idx[index] = plane_offset + selected;
    top_data[index] = plane[selected];
  }
}

// Outside training: the window's values weighted by themselves, sum of squares / sum. The sum
// starts from FLT_MIN so that a window of zeros gives 0 rather than 0 / 0.
template <typename Dtype>
__global__ void StoPoolForwardTest(const int n, const Dtype* bottom_data, const int /*num*/,
                                   const int /*channels*/, const int height, const int width,
                                   const IntDivider pooled_height, const IntDivider pooled_width,
                                   const int ksize, const int stride, Dtype* top_data) {
  NORIX_KERNEL_LOOP(index, n) {
    const pooling::Window win =
        pooling::WindowOf(index, height, width, pooled_height, pooled_width, ksize, stride);
    const int plane_index = win.plane;
    const int hstart = win.hstart, hend = win.hend, wstart = win.wstart, wend = win.wend;
    const Dtype* plane = bottom_data + static_cast<long long>(plane_index) * height * width;
    Dtype sum = FLT_MIN;
    Dtype squares = 0;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        const Dtype value = plane[h * width + w];
        sum += value;
        squares += value * value;
      }
    }
    top_data[index] = squares / sum;
  }
}

// The backward kernels walk the elements of one input row as a span (norix/util/device.hpp): the
// row's plane and its covering output rows are found once per span.

// The element receives the gradient of every window whose first maximum it is.
template <typename Dtype>
__global__ void MaxPoolBackward(const int n, const Dtype* bottom_data, const Dtype* top_data,
                                const Dtype* top_diff, const int /*num*/, const int /*channels*/,
                                const IntDivider height, const IntDivider width,
                                const int pooled_height, const int pooled_width, const int ksize,
                                const IntDivider stride, Dtype* bottom_diff) {
  const int plane_width = width.divisor();
  NORIX_KERNEL_ROW_LOOP(span, n, width) {
    const pooling::InputRow r =
        pooling::InputRowOf(span.row, height, ksize, stride, pooled_height, pooled_width);
    const int h = r.h, phstart = r.phstart, phend = r.phend;
    const Dtype* plane =
        bottom_data + static_cast<long long>(r.plane) * height.divisor() * plane_width;
    const Dtype* out = top_data + r.pooled_offset;
    const Dtype* out_diff = top_diff + r.pooled_offset;
    for (int w = span.first; w < span.last; ++w) {
      const Dtype value = plane[h * plane_width + w];
      int pwstart, pwend;
      pooling::CoveringWindows(w, ksize, stride, pooled_width, &pwstart, &pwend);
      Dtype gradient = 0;
      for (int ph = phstart; ph < phend; ++ph) {
        const int hstart = ph * stride.divisor();
        for (int pw = pwstart; pw < pwend; ++pw) {
          const Dtype maximum = out[ph * pooled_width + pw];
          if (!(value == maximum)) continue;
          const int wstart = pw * stride.divisor();
          const int wend = pooling::WindowEnd(wstart, ksize, plane_width);
          if (pooling::IsFirstMatch(plane, plane_width, hstart, wstart, wend, h, w, maximum)) {
            gradient += out_diff[ph * pooled_width + pw];
          }
        }
      }
      bottom_diff[static_cast<long long>(span.row) * plane_width + w] = gradient;
    }
  }
}

template <typename Dtype>
__global__ void AvePoolBackward(const int n, const Dtype* top_diff, const int /*num*/,
                                const int /*channels*/, const IntDivider height,
                                const IntDivider width, const int pooled_height,
                                const int pooled_width, const int ksize, const IntDivider stride,
                                Dtype* bottom_diff) {
  NORIX_KERNEL_ROW_LOOP(span, n, width) {
    const pooling::InputRow r =
        pooling::InputRowOf(span.row, height, ksize, stride, pooled_height, pooled_width);
    const int phstart = r.phstart, phend = r.phend;
    const Dtype* out_diff = top_diff + r.pooled_offset;
    for (int w = span.first; w < span.last; ++w) {
      int pwstart, pwend;
      pooling::CoveringWindows(w, ksize, stride, pooled_width, &pwstart, &pwend);
      Dtype gradient = 0;
      for (int ph = phstart; ph < phend; ++ph) {
        const int hstart = ph * stride.divisor();
        const int hend = pooling::WindowEnd(hstart, ksize, height.divisor());
        for (int pw = pwstart; pw < pwend; ++pw) {
          const int wstart = pw * stride.divisor();
          const int wend = pooling::WindowEnd(wstart, ksize, width.divisor());
          const int window_size = (hend - hstart) * (wend - wstart);
          gradient += out_diff[ph * pooled_width + pw] / static_cast<Dtype>(window_size);
        }
      }
      bottom_diff[static_cast<long long>(span.row) * width.divisor() + w] = gradient;
    }
  }
}

// The element receives the gradient of every window that selected it.
template <typename Dtype>
__global__ void StoPoolBackward(const int n, const int* rand_idx, const Dtype* top_diff,
                                const int /*num*/, const int /*channels*/, const IntDivider height,
                                const IntDivider width, const int pooled_height,
                                const int pooled_width, const int ksize, const IntDivider stride,
                                Dtype* bottom_diff) {
  NORIX_KERNEL_ROW_LOOP(span, n, width) {
    const pooling::InputRow r =
        pooling::InputRowOf(span.row, height, ksize, stride, pooled_height, pooled_width);
    const int phstart = r.phstart, phend = r.phend;
    const int* selected = rand_idx + r.pooled_offset;
    const Dtype* out_diff = top_diff + r.pooled_offset;
    for (int w = span.first; w < span.last; ++w) {
      const int index = span.row * width.divisor() + w;
      int pwstart, pwend;
      pooling::CoveringWindows(w, ksize, stride, pooled_width, &pwstart, &pwend);
      Dtype gradient = 0;
      for (int ph = phstart; ph < phend; ++ph) {
        for (int pw = pwstart; pw < pwend; ++pw) {
          if (selected[ph * pooled_width + pw] == index) {
            gradient += out_diff[ph * pooled_width + pw];
          }
        }
      }
      bottom_diff[index] = gradient;
    }
  }
}

template <typename Dtype>
void PoolingLayer<Dtype>::StochasticForwardTrain(const Blob<Dtype>& bottom, Blob<Dtype>* top) {
  const int count = top->count();
  if (count == 0) {
    return;
  }
  LaunchKernel(StoPoolForwardTrain<Dtype>, count, count, bottom.gpu_data(), bottom.num(), CHANNELS_,
               HEIGHT_, WIDTH_, IntDivider(POOLED_HEIGHT_), IntDivider(POOLED_WIDTH_), KSIZE_,
               STRIDE_, static_cast<const float*>(rand_uniform_->gpu_data()),
               static_cast<int*>(rand_idx_->mutable_gpu_data()), top->mutable_gpu_data());
}

// bottom: (num, channels, height, width); top: (num, channels, pooled height, pooled width).
template <typename Dtype>
void PoolingLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const int method = this->layer_param_.pool();
  if (method != LayerParameter_PoolMethod_MAX && method != LayerParameter_PoolMethod_AVE &&
      method != LayerParameter_PoolMethod_STOCHASTIC) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  const int count = (*top)[0]->count();
  if (count == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->gpu_data();
  const int num = bottom[0]->num();
  switch (method) {
    case LayerParameter_PoolMethod_MAX:
      LaunchKernel(MaxPoolForward<Dtype>, count, count, bottom_data, num, CHANNELS_, HEIGHT_,
                   WIDTH_, IntDivider(POOLED_HEIGHT_), IntDivider(POOLED_WIDTH_), KSIZE_, STRIDE_,
                   (*top)[0]->mutable_gpu_data());
      break;
    case LayerParameter_PoolMethod_AVE:
      LaunchKernel(AvePoolForward<Dtype>, count, count, bottom_data, num, CHANNELS_, HEIGHT_,
                   WIDTH_, IntDivider(POOLED_HEIGHT_), IntDivider(POOLED_WIDTH_), KSIZE_, STRIDE_,
                   (*top)[0]->mutable_gpu_data());
      break;
    default:  // STOCHASTIC
      if (Norix::phase() == Norix::TRAIN) {
        std::lock_guard<std::mutex> random(Norix::random_mutex());
        CURAND_CHECK(curandGenerateUniform(Norix::curand_generator(),
                                           static_cast<float*>(rand_uniform_->mutable_gpu_data()),
                                           count));
        StochasticForwardTrain(*bottom[0], (*top)[0]);
      } else {
        LaunchKernel(StoPoolForwardTest<Dtype>, count, count, bottom_data, num, CHANNELS_, HEIGHT_,
                     WIDTH_, IntDivider(POOLED_HEIGHT_), IntDivider(POOLED_WIDTH_), KSIZE_, STRIDE_,
                     (*top)[0]->mutable_gpu_data());
      }
      break;
  }
}

// top: (num, channels, pooled height, pooled width); bottom: (num, channels, height, width).
template <typename Dtype>
Dtype PoolingLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  if (!compute_bottom_diff) {
    return Dtype(0);
  }
  const int method = this->layer_param_.pool();
  if (method != LayerParameter_PoolMethod_MAX && method != LayerParameter_PoolMethod_AVE &&
      method != LayerParameter_PoolMethod_STOCHASTIC) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  const int count = (*bottom)[0]->count();
  if (count == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top[0]->gpu_diff();
  const int num = top[0]->num();
  switch (method) {
    case LayerParameter_PoolMethod_MAX:
      LaunchKernel(MaxPoolBackward<Dtype>, count, count, (*bottom)[0]->gpu_data(),
                   top[0]->gpu_data(), top_diff, num, CHANNELS_, IntDivider(HEIGHT_),
                   IntDivider(WIDTH_), POOLED_HEIGHT_, POOLED_WIDTH_, KSIZE_, IntDivider(STRIDE_),
                   (*bottom)[0]->mutable_gpu_diff());
      break;
    case LayerParameter_PoolMethod_AVE:
      LaunchKernel(AvePoolBackward<Dtype>, count, count, top_diff, num, CHANNELS_,
                   IntDivider(HEIGHT_), IntDivider(WIDTH_), POOLED_HEIGHT_, POOLED_WIDTH_, KSIZE_,
                   IntDivider(STRIDE_), (*bottom)[0]->mutable_gpu_diff());
      break;
    default:  // STOCHASTIC, whatever the phase: the indices of the last TRAIN-phase pass
      LaunchKernel(StoPoolBackward<Dtype>, count, count,
                   static_cast<const int*>(rand_idx_->gpu_data()), top_diff, num, CHANNELS_,
                   IntDivider(HEIGHT_), IntDivider(WIDTH_), POOLED_HEIGHT_, POOLED_WIDTH_, KSIZE_,
                   IntDivider(STRIDE_), (*bottom)[0]->mutable_gpu_diff());
      break;
  }
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(PoolingLayer);
template void PoolingLayer<float>::StochasticForwardTrain(const Blob<float>& bottom,
                                                          Blob<float>* top);
template void PoolingLayer<double>::StochasticForwardTrain(const Blob<double>& bottom,
                                                           Blob<double>* top);

}  // namespace norix
