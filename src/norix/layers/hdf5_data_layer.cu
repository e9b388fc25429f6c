// "hdf5_data" in GPU mode: the same rows and roll-over as the host path, each row copied from
// the loaded host values into the tops' device memory.
#include <cstdint>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layers/gpu_instantiation.hpp"

namespace norix {

// top: (batchsize, data channels, height, width) and (batchsize, label channels, height, width).
template <typename Dtype>
void HDF5DataLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                       std::vector<Blob<Dtype>*>* top) {
  const int batchsize = (*top)[0]->num();
  if (batchsize == 0) return;
  const int data_count = (*top)[0]->count() / batchsize;
  const int label_data_count = (*top)[1]->count() / batchsize;
  for (int i = 0; i < batchsize; ++i, ++current_row_) {
    NextRow();
    // clang-format off
    CUDA_CHECK(cudaMemcpy( &(*top)[0]->mutable_gpu_data()[i * data_count], &data_blob_.cpu_data()[current_row_ * data_count], sizeof(Dtype) * data_count, cudaMemcpyHostToDevice));
    CUDA_CHECK(cudaMemcpy( &(*top)[1]->mutable_gpu_data()[i * label_data_count], &label_blob_.cpu_data()[current_row_ * label_data_count], sizeof(Dtype) * label_data_count, cudaMemcpyHostToDevice));
    // clang-format on
  }
}

template <typename Dtype>
Dtype HDF5DataLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                         const bool /*compute_bottom_diff*/,
                                         std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

INSTANTIATE_LAYER_GPU_MEMBERS(HDF5DataLayer);

}  // namespace norix
