// "data" in GPU mode: the batch the worker prepared in host memory, copied to the device after
// the join.
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layers/gpu_instantiation.hpp"

namespace norix {

// top: (batchsize, C, cropsize or H, cropsize or W) and (batchsize, 1, 1, 1).
template <typename Dtype>
void DataLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                   std::vector<Blob<Dtype>*>* top) {
  thread_.Join(this->layer_param_.name());
  CopyPrefetchToDevice(prefetch_data_, prefetch_label_, top);
  thread_.Start(DataLayerPrefetch<Dtype>, reinterpret_cast<void*>(this), "DataLayerPrefetch");
}

template <typename Dtype>
Dtype DataLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                     const bool /*compute_bottom_diff*/,
                                     std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(DataLayer);

}  // namespace norix
