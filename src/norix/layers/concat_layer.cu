// Device path of the concat layer: cuBLAS copies only, one per bottom (num) or per bottom and
// item (channels).
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void ConcatLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  Blob<Dtype>* top_blob = (*top)[0];
  if (COUNT_ == 0) {
    return;
  }
  Dtype* top_data = top_blob->mutable_gpu_data();
  if (concat_dim_ == 0) {
    int offset_num = 0;
    for (size_t i = 0; i < bottom.size(); ++i) {
      if (bottom[i]->count() > 0) {
        norix_gpu_copy(bottom[i]->count(), bottom[i]->gpu_data(),
                       top_data + top_blob->offset(offset_num));
      }
      offset_num += bottom[i]->num();
    }
  } else if (concat_dim_ == 1) {
    int offset_channel = 0;
    for (size_t i = 0; i < bottom.size(); ++i) {
      const int block = bottom[i]->channels() * bottom[i]->height() * bottom[i]->width();
      if (bottom[i]->count() > 0) {
        const Dtype* bottom_data = bottom[i]->gpu_data();
        for (int n = 0; n < top_blob->num(); ++n) {
          norix_gpu_copy(block, bottom_data + bottom[i]->offset(n),
                         top_data + top_blob->offset(n, offset_channel));
        }
      }
      offset_channel += bottom[i]->channels();
    }
  } else {
    LOG(FATAL) << "concat_dim along dim" << concat_dim_ << " not implemented yet";
  }
}

template <typename Dtype>
Dtype ConcatLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* bottom) {
  const Blob<Dtype>* top_blob = top[0];
  if (COUNT_ == 0) {
    return Dtype(0);
  }
  const Dtype* top_diff = top_blob->gpu_diff();
  if (concat_dim_ == 0) {
    int offset_num = 0;
    for (size_t i = 0; i < bottom->size(); ++i) {
      Blob<Dtype>* blob = (*bottom)[i];
      if (blob->count() > 0) {
        norix_gpu_copy(blob->count(), top_diff + top_blob->offset(offset_num),
                       blob->mutable_gpu_diff());
      }
      offset_num += blob->num();
    }
  } else if (concat_dim_ == 1) {
    int offset_channel = 0;
    for (size_t i = 0; i < bottom->size(); ++i) {
      Blob<Dtype>* blob = (*bottom)[i];
      const int block = blob->channels() * blob->height() * blob->width();
      if (blob->count() > 0) {
        Dtype* bottom_diff = blob->mutable_gpu_diff();
        for (int n = 0; n < top_blob->num(); ++n) {
          norix_gpu_copy(block, top_diff + top_blob->offset(n, offset_channel),
                         bottom_diff + blob->offset(n));
        }
      }
      offset_channel += blob->channels();
    }
  } else {
    LOG(FATAL) << "concat_dim along dim" << concat_dim_ << " not implemented yet";
  }
  return Dtype(0);
}

template void ConcatLayer<float>::Forward_gpu(const std::vector<Blob<float>*>& bottom,
                                              std::vector<Blob<float>*>* top);
template void ConcatLayer<double>::Forward_gpu(const std::vector<Blob<double>*>& bottom,
                                               std::vector<Blob<double>*>* top);
template float ConcatLayer<float>::Backward_gpu(const std::vector<Blob<float>*>& top,
                                                const bool compute_bottom_diff,
                                                std::vector<Blob<float>*>* bottom);
template double ConcatLayer<double>::Backward_gpu(const std::vector<Blob<double>*>& top,
                                                  const bool compute_bottom_diff,
                                                  std::vector<Blob<double>*>* bottom);

}  // namespace norix
