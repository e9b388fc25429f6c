// The sampler's energy layer: energy of sample i = -score of its label. Backward gives the
// gradient of each sample's own energy (not divided by num) and returns the mean energy. It has
// no device code: in GPU mode it runs the host code on data brought over by the synced memory.
#include <cstring>
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void HMCLossLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "HMC Loss Layer takes two blobs as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "HMC Loss Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // The top is reshaped to (num, 1, 1, 1): in place it would reshape the scores or the labels.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  // Both passes divide the count by num; the label of sample i is the label blob's i-th value.
  CHECK_GT(bottom[0]->num(), 0) << "HMC Loss Layer needs at least one sample: bottom 0 has num 0.";
  CHECK_GT(bottom[0]->count(), 0) << "HMC Loss Layer needs at least one score per sample: bottom "
                                  << "0 has " << bottom[0]->channels() << " x "
                                  << bottom[0]->height() << " x " << bottom[0]->width()
                                  << " values per sample.";
  CHECK_GE(bottom[1]->count(), bottom[0]->num())
      << "HMC Loss Layer needs one label per sample: the label blob holds " << bottom[1]->count()
      << " values for " << bottom[0]->num() << " samples.";
  (*top)[0]->Reshape(bottom[0]->num(), 1, 1, 1);
}

template <typename Dtype>
void HMCLossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  const Dtype* score = bottom[0]->cpu_data();
  const Dtype* label = bottom[1]->cpu_data();
  Dtype* energy = (*top)[0]->mutable_cpu_data();
  const int num = bottom[0]->num();
  const int dim = bottom[0]->count() / num;
  for (int i = 0; i < num; ++i) {
    energy[i] =
        -score[i * dim + LabelIndex(label[i], dim, "HMC Loss Layer", this->layer_param_.name(), i)];
  }
}

template <typename Dtype>
void HMCLossLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  Forward_cpu(bottom, top);
}

// The top diff is not read: the gradient is that of every sample's energy. compute_bottom_diff
// is ignored and the labels get no gradient.
template <typename Dtype>
Dtype HMCLossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* label = (*bottom)[1]->cpu_data();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  const int num = (*bottom)[0]->num();
  const int dim = (*bottom)[0]->count() / num;
  std::memset(bottom_diff, 0, sizeof(Dtype) * (*bottom)[0]->count());
  for (int i = 0; i < num; ++i) {
    bottom_diff[i * dim +
                LabelIndex(label[i], dim, "HMC Loss Layer", this->layer_param_.name(), i)] -= 1;
  }
  const Dtype* energy = top[0]->cpu_data();
  Dtype sum = 0;
  for (int i = 0; i < num; ++i) {
    sum += energy[i];
  }
  return sum / static_cast<Dtype>(num);
}

template <typename Dtype>
Dtype HMCLossLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  return Backward_cpu(top, compute_bottom_diff, bottom);
}

INSTANTIATE_CLASS(HMCLossLayer);

}  // namespace norix
