// Host path of the fully connected layer, and its set-up. The whole batch goes through a fixed
// number of BLAS calls; the bias enters as a rank-1 product with a vector of ones.
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

template <typename Dtype>
void InnerProductLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                     std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 1) << "IP Layer takes a single blob as input."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 1) << "IP Layer takes a single blob as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // The top is reshaped to (num, num_output): in place it would reshape its own bottom.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const std::string& name = this->layer_param_.name();
  N_ = SettingAsInt(this->layer_param_.num_output(), "num_output", name);
  CHECK_GT(N_, 0) << "Layer " << name << ": num_output must be at least 1.";
  biasterm_ = this->layer_param_.biasterm();
  // K_ is count / num: an empty batch would divide by zero.
  CHECK_GT(bottom[0]->num(), 0) << "Layer " << name
                                << ": the IP Layer's bottom must hold at least one item.";
  M_ = bottom[0]->num();
  K_ = bottom[0]->count() / M_;
  CHECK_GT(K_, 0) << "Layer " << name << ": the IP Layer's bottom items hold no values.";
  (*top)[0]->Reshape(M_, N_, 1, 1);

  if (!this->blobs_.empty()) {
    LOG(INFO) << "Skipping parameter initialization";
    // The products read N_ x K_ weights and N_ biases: stored blobs of any other geometry would
    // be read or written out of bounds.
    std::vector<StoredBlobShape> expected = {{"weights", "have", 1, 1, N_, K_}};
    if (biasterm_) expected.push_back({"bias", "has", 1, 1, 1, N_});
    CheckStoredBlobs(this->blobs_, expected, name, "IP Layer");
  } else {
    this->blobs_.resize(biasterm_ ? 2 : 1);
    this->blobs_[0].reset(new Blob<Dtype>(1, 1, N_, K_));
    FillParameter(this->layer_param_.weight_filler(), "weight_filler", name, this->blobs_[0].get());
    if (biasterm_) {
      this->blobs_[1].reset(new Blob<Dtype>(1, 1, 1, N_));
      FillParameter(this->layer_param_.bias_filler(), "bias_filler", name, this->blobs_[1].get());
    }
  }

  if (biasterm_) {
    bias_multiplier_.reset(new SyncedMemory(M_ * sizeof(Dtype)));
    Dtype* ones = static_cast<Dtype*>(bias_multiplier_->mutable_cpu_data());
    for (int i = 0; i < M_; ++i) {
      ones[i] = Dtype(1);
    }
  }
}

// bottom: (num, channels, height, width)
template <typename Dtype>
bool InnerProductLayer<Dtype>::ParameterShapes(const std::vector<Blob<Dtype>*>& bottom,
                                               std::vector<std::vector<int>>* shapes) const {
  // Whatever SetUp would refuse is left for SetUp to say.
  const uint32_t num_output = this->layer_param_.num_output();
  if (bottom.size() != 1 || num_output == 0 || num_output > static_cast<uint32_t>(INT_MAX) ||
      bottom[0]->num() <= 0 || bottom[0]->count() / bottom[0]->num() <= 0) {
    return false;
  }
  const int n = static_cast<int>(num_output);
  const int k = bottom[0]->count() / bottom[0]->num();
  shapes->assign({{1, 1, n, k}});
  if (this->layer_param_.biasterm()) shapes->push_back({1, 1, 1, n});
  return true;
}

template <typename Dtype>
void InnerProductLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                           std::vector<Blob<Dtype>*>* top) {
  const Dtype* bottom_data = bottom[0]->cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  const Dtype* weight = this->blobs_[0]->cpu_data();
  norix_cpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M_, N_, K_, Dtype(1), bottom_data, weight,
                        Dtype(0), top_data);
  if (biasterm_) {
    norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, N_, 1, Dtype(1),
                          static_cast<const Dtype*>(bias_multiplier_->cpu_data()),
                          this->blobs_[1]->cpu_data(), Dtype(1), top_data);
  }
}

template <typename Dtype>
Dtype InnerProductLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                             const bool compute_bottom_diff,
                                             std::vector<Blob<Dtype>*>* bottom) {
  const Dtype* top_diff = top[0]->cpu_diff();
  const Dtype* bottom_data = (*bottom)[0]->cpu_data();
  // The parameter gradients are overwritten (beta 0): each pass leaves its own gradient alone.
  norix_cpu_gemm<Dtype>(CblasTrans, CblasNoTrans, N_, K_, M_, Dtype(1), top_diff, bottom_data,
                        Dtype(0), this->blobs_[0]->mutable_cpu_diff());
  if (biasterm_) {
    norix_cpu_gemv<Dtype>(CblasTrans, M_, N_, Dtype(1), top_diff,
                          static_cast<const Dtype*>(bias_multiplier_->cpu_data()), Dtype(0),
                          this->blobs_[1]->mutable_cpu_diff());
  }
  if (compute_bottom_diff) {
    norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M_, K_, N_, Dtype(1), top_diff,
                          this->blobs_[0]->cpu_data(), Dtype(0), (*bottom)[0]->mutable_cpu_diff());
  }
  return Dtype(0);
}

INSTANTIATE_CLASS(InnerProductLayer);

}  // namespace norix
