// Host path of the pooling layer, and its set-up. Each pass walks every window once, plane by
// plane; a plane's output (forward) or gradient (backward) is complete before the next one starts.
// The planes are independent, so the host team takes them in ranges: each plane is computed by
// the same operations in the same order whatever the number of threads.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/pooling_window.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The output size along one dimension, with the ceiling taken in single precision (so that the
// last window may reach past the edge and be clipped). Refused unless it is at least 1, fits an
// int, and its last window starts inside the input.
int PooledSize(const int size, const int ksize, const int stride, const char* dimension,
               const std::string& layer) {
  const int64_t pooled =
      static_cast<int64_t>(ceilf(static_cast<float>(size - ksize) / static_cast<float>(stride))) +
      1;
  CHECK_GE(pooled, 1) << "Layer " << layer << ": pooled " << dimension << " = " << pooled
                      << " (input " << dimension << " " << size << ", kernelsize " << ksize
                      << ", stride " << stride << ") must be at least 1.";
  const int result = SizeAsInt(pooled, dimension, layer);
  const int64_t last_start = (pooled - 1) * static_cast<int64_t>(stride);
  CHECK_LT(last_start, size) << "Layer " << layer << ": the last window along the " << dimension
                             << " starts at " << last_start << ", outside the input " << dimension
                             << " " << size << " (kernelsize " << ksize << ", stride " << stride
                             << ").";
  return result;
}

// Stochastic pooling draws its choices on the device only.
constexpr char kNoHostStochastic[] =
    "has no host path for STOCHASTIC pooling: run the net in GPU mode (solver_mode: 1) or set "
    "pool: MAX or AVE.";

// The geometry of one channel's plane and its pooled plane.
struct PlaneGeometry {
  int height, width, pooled_height, pooled_width, ksize, stride;
};

// plane: (height, width); out: (pooled height, pooled width). MAX when max, else AVE.
template <typename Dtype>
void PoolPlane(const PlaneGeometry& g, const bool max, const Dtype* plane, Dtype* out) {
  for (int ph = 0; ph < g.pooled_height; ++ph) {
    const int hstart = ph * g.stride;
    const int hend = pooling::WindowEnd(hstart, g.ksize, g.height);
    const int window_rows = hend - hstart;
    Dtype* out_row = out + ph * g.pooled_width;
    int pw = 0;
    // Two neighbouring windows that both lie wholly inside the row advance side by side: each
    // running value still visits its own window in row order (the values are those of
    // WindowMax / WindowSum), but the two chains of comparisons or additions overlap.
    for (; pw + 1 < g.pooled_width &&
           static_cast<int64_t>(pw + 1) * g.stride + g.ksize <= static_cast<int64_t>(g.width);
         pw += 2) {
      const Dtype* first = plane + hstart * g.width + pw * g.stride;
      const Dtype* second = first + g.stride;
      if (max) {
        Dtype m0 = pooling::LowestValue<Dtype>(), m1 = m0;
        for (int h = 0; h < window_rows; ++h) {
          for (int w = 0; w < g.ksize; ++w) {
            const Dtype v0 = first[h * g.width + w], v1 = second[h * g.width + w];
            if (v0 > m0) m0 = v0;
            if (v1 > m1) m1 = v1;
          }
        }
        out_row[pw] = m0;
        out_row[pw + 1] = m1;
      } else {
        Dtype s0 = 0, s1 = 0;
        for (int h = 0; h < window_rows; ++h) {
          for (int w = 0; w < g.ksize; ++w) {
            s0 += first[h * g.width + w];
            s1 += second[h * g.width + w];
          }
        }
        const Dtype window_size = static_cast<Dtype>(window_rows * g.ksize);
        out_row[pw] = s0 / window_size;
        out_row[pw + 1] = s1 / window_size;
      }
    }
    for (; pw < g.pooled_width; ++pw) {
      const int wstart = pw * g.stride;
      const int wend = pooling::WindowEnd(wstart, g.ksize, g.width);
      if (max) {
        out_row[pw] = pooling::WindowMax(plane, g.width, hstart, hend, wstart, wend);
      } else {
        const int window_size = window_rows * (wend - wstart);
        out_row[pw] = pooling::WindowSum(plane, g.width, hstart, hend, wstart, wend) /
                      static_cast<Dtype>(window_size);
      }
    }
  }
}

// plane, plane_diff: (height, width); out, out_diff: (pooled height, pooled width). MAX when
// max, else AVE.
template <typename Dtype>
void PoolPlaneBackward(const PlaneGeometry& g, const bool max, const Dtype* plane, const Dtype* out,
                       const Dtype* out_diff, Dtype* plane_diff) {
  // Zeroed plane by plane, so that it is still in cache when the windows add to it.
  std::memset(plane_diff, 0, sizeof(Dtype) * g.height * g.width);
  for (int ph = 0; ph < g.pooled_height; ++ph) {
    const int hstart = ph * g.stride;
    const int hend = pooling::WindowEnd(hstart, g.ksize, g.height);
    for (int pw = 0; pw < g.pooled_width; ++pw) {
      const int wstart = pw * g.stride;
      const int wend = pooling::WindowEnd(wstart, g.ksize, g.width);
      const Dtype gradient = out_diff[ph * g.pooled_width + pw];
      if (max) {
        // The whole gradient to the first maximum; selecting (not multiplying by 0 or 1) keeps
        // a non-finite gradient out of the window's other elements.
        const int winner = pooling::FirstMatch(plane, g.width, hstart, hend, wstart, wend,
                                               out[ph * g.pooled_width + pw]);
        if (winner >= 0) plane_diff[winner] += gradient;
      } else {
        const int window_size = (hend - hstart) * (wend - wstart);
        const Dtype share = gradient / static_cast<Dtype>(window_size);
        for (int h = hstart; h < hend; ++h) {
          for (int w = wstart; w < wend; ++w) {
            plane_diff[h * g.width + w] += share;
          }
        }
      }
    }
  }
}

}  // namespace

// bottom: (num, channels, height, width); top: (num, channels, pooled height, pooled width).
template <typename Dtype>
void PoolingLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "PoolingLayer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "PoolingLayer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const std::string& name = this->layer_param_.name();
  KSIZE_ = SettingAsInt(this->layer_param_.kernelsize(), "kernelsize", name);
  STRIDE_ = SettingAsInt(this->layer_param_.stride(), "stride", name);
  CHECK(KSIZE_ >= 1 && STRIDE_ >= 1) << "Layer " << name << ": kernelsize = " << KSIZE_
                                     << " and stride = " << STRIDE_ << " must both be at least 1.";
  CHANNELS_ = bottom[0]->channels();
  HEIGHT_ = bottom[0]->height();
  WIDTH_ = bottom[0]->width();
  POOLED_HEIGHT_ = PooledSize(HEIGHT_, KSIZE_, STRIDE_, "height", name);
  POOLED_WIDTH_ = PooledSize(WIDTH_, KSIZE_, STRIDE_, "width", name);
  (*top)[0]->Reshape(bottom[0]->num(), CHANNELS_, POOLED_HEIGHT_, POOLED_WIDTH_);
  if (this->layer_param_.pool() == LayerParameter_PoolMethod_STOCHASTIC) {
    const size_t count = static_cast<size_t>((*top)[0]->count());
    rand_uniform_.reset(new SyncedMemory(count * sizeof(float)));
    rand_idx_.reset(new SyncedMemory(count * sizeof(int)));
    // No element is selected before the first TRAIN-phase pass: a backward pass then routes no
    // gradient rather than all of it to element 0.
    int* selected = static_cast<int*>(rand_idx_->mutable_cpu_data());
    for (size_t i = 0; i < count; ++i) selected[i] = -1;
  }
}

// An unknown method counts as reading them: the answer must never be a wrong false.
template <typename Dtype>
bool PoolingLayer<Dtype>::BackwardReadsTopData(int /*top_index*/, bool /*in_place*/) const {
  const int method = this->layer_param_.pool();
  return method != LayerParameter_PoolMethod_AVE && method != LayerParameter_PoolMethod_STOCHASTIC;
}

// bottom: (num, channels, height, width); top: (num, channels, pooled height, pooled width).
template <typename Dtype>
void PoolingLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const int method = this->layer_param_.pool();
  if (method != LayerParameter_PoolMethod_MAX && method != LayerParameter_PoolMethod_AVE) {
    if (method == LayerParameter_PoolMethod_STOCHASTIC) {
      LOG(FATAL) << "Not Implemented Yet"
                 << NotImplementedDetail(this->layer_param_, kNoHostStochastic);
    }
    LOG(FATAL) << "Unknown pooling method.";
  }
  if ((*top)[0]->count() == 0) {
    return;
  }
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  const bool max = method == LayerParameter_PoolMethod_MAX;
  const int planes = bottom[0]->num() * CHANNELS_;
  const int plane_size = HEIGHT_ * WIDTH_;
  const int pooled_size = POOLED_HEIGHT_ * POOLED_WIDTH_;
  const PlaneGeometry geometry{HEIGHT_, WIDTH_, POOLED_HEIGHT_, POOLED_WIDTH_, KSIZE_, STRIDE_};
  ParallelFor(planes, plane_size + pooled_size, [&](const int64_t begin, const int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      PoolPlane(geometry, max, bottom_data + p * plane_size, top_data + p * pooled_size);
    }
  });
}

// top: (num, channels, pooled height, pooled width); bottom: (num, channels, height, width).
template <typename Dtype>
Dtype PoolingLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  if (!compute_bottom_diff) {
    return Dtype(0);
  }
  const int method = this->layer_param_.pool();
  if (method != LayerParameter_PoolMethod_MAX && method != LayerParameter_PoolMethod_AVE) {
    if (method == LayerParameter_PoolMethod_STOCHASTIC) {
      LOG(FATAL) << "Not Implemented Yet"
                 << NotImplementedDetail(this->layer_param_, kNoHostStochastic);
    }
    LOG(FATAL) << "Unknown pooling method.";
  }
  if ((*bottom)[0]->count() == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* top_data = top[0]->cpu_data();
  const Dtype* bottom_data = (*bottom)[0]->cpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  const int planes = top[0]->num() * CHANNELS_;
  const int plane_size = HEIGHT_ * WIDTH_;
  const int pooled_size = POOLED_HEIGHT_ * POOLED_WIDTH_;
  const PlaneGeometry geometry{HEIGHT_, WIDTH_, POOLED_HEIGHT_, POOLED_WIDTH_, KSIZE_, STRIDE_};
  const bool max = method == LayerParameter_PoolMethod_MAX;
  ParallelFor(planes, 2 * (plane_size + pooled_size), [&](const int64_t begin, const int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const int64_t in = p * plane_size, pooled = p * pooled_size;
      PoolPlaneBackward(geometry, max, bottom_data + in, top_data + pooled, top_diff + pooled,
                        bottom_diff + in);
    }
  });
  return Dtype(0);
}

INSTANTIATE_CLASS(PoolingLayer);

}  // namespace norix
