// The sampler's input layer: prepares a sample the way the classifier's training input was
// prepared ((sample - mean) * scale, plus alpha without a crop) and passes the label on. It has
// no device code: in GPU mode it runs the host code on data brought over by the synced memory.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/io.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The label of sample i is the label blob's i-th value.
template <typename Dtype>
void CheckLabelCount(const Blob<Dtype>& samples, const Blob<Dtype>& labels) {
  CHECK_GE(labels.count(), samples.num())
      << "HMC Data Layer needs one label per sample: the label blob holds " << labels.count()
      << " values for " << samples.num() << " samples.";
}

// What the layer needs of a mean file: one image, num 1 and the sample's channels, of the
// sample's height and width without a crop, at least the crop size with one.
template <typename Dtype>
std::string MeanNeeds(const Blob<Dtype>& sample, const int cropsize) {
  std::ostringstream text;
  text << "HMC Data Layer needs 1 x " << sample.channels() << " x ";
  if (cropsize > 0) {
    text << "(" << cropsize << " or more) x (" << cropsize << " or more) for cropsize " << cropsize;
  } else {
    text << sample.height() << " x " << sample.width();
  }
  return text.str();
}

}  // namespace

template <typename Dtype>
void HMCDataLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 2) << "HMC Data Layer takes two input blobs."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 2) << "Data Layer takes two blobs as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  // In place the net's sample input would hold the prepared sample after a pass, and a pass
  // that does not refill the inputs would prepare it twice.
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const int cropsize =
      SettingAsInt(this->layer_param_.cropsize(), "cropsize", this->layer_param_.name());
  if (cropsize > 0 && !this->layer_param_.has_meanfile()) {
    LOG(FATAL) << "Current implementation requires meanfile and cropsize to be "
                  "set at the same time.";
  }
  // Read by every pass; alpha is added only without a crop.
  FiniteSetting(this->layer_param_.scale(), "scale", this->layer_param_.name());
  if (cropsize == 0) FiniteSetting(this->layer_param_.alpha(), "alpha", this->layer_param_.name());
  CHECK_GT(bottom[0]->count(), 0) << "HMC Data Layer needs a non-empty sample blob: bottom 0 is "
                                  << bottom[0]->num() << " x " << bottom[0]->channels() << " x "
                                  << bottom[0]->height() << " x " << bottom[0]->width() << ".";
  CheckLabelCount(*bottom[0], *bottom[1]);
  (*top)[0]->Reshape(bottom[0]->num(), bottom[0]->channels(), bottom[0]->height(),
                     bottom[0]->width());
  (*top)[1]->Reshape(bottom[1]->num(), bottom[1]->channels(), bottom[1]->height(),
                     bottom[1]->width());
  if (this->layer_param_.has_meanfile()) {
    CheckPathHasNoNul(this->layer_param_.meanfile(),
                      "Layer " + this->layer_param_.name() + ": meanfile");
    const std::string held =
        LoadMeanFile(this->layer_param_.meanfile(), MeanNeeds(*bottom[0], cropsize), &data_mean_);
    CHECK_EQ(data_mean_.num(), 1) << held;
    CHECK_EQ(data_mean_.channels(), bottom[0]->channels()) << held;
    if (cropsize > 0) {
      CHECK_EQ(this->layer_param_.cropsize(), bottom[0]->height())
          << "Crop size should be equal to sample data height.";
      CHECK_EQ(this->layer_param_.cropsize(), bottom[0]->width())
          << "Crop size should be equal to sample data width.";
      // The crop reads a centred cropsize x cropsize window of the mean image.
      CHECK_GE(data_mean_.height(), cropsize)
          << "The mean image (height " << data_mean_.height() << ") is smaller than the crop size "
          << cropsize << ".";
      CHECK_GE(data_mean_.width(), cropsize)
          << "The mean image (width " << data_mean_.width() << ") is smaller than the crop size "
          << cropsize << ".";
    } else {
      CHECK_EQ(data_mean_.height(), bottom[0]->height()) << held;
      CHECK_EQ(data_mean_.width(), bottom[0]->width()) << held;
    }
  } else {
    // Without a mean file the mean is zeros of the sample's shape.
    data_mean_.Reshape(1, bottom[0]->channels(), bottom[0]->height(), bottom[0]->width());
    Dtype* mean = data_mean_.mutable_cpu_data();
    for (int i = 0; i < data_mean_.count(); ++i) {
      mean[i] = Dtype(0);
    }
  }
}

template <typename Dtype>
void HMCDataLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  CheckLabelCount(*bottom[0], *bottom[1]);
  const int num = bottom[0]->num();
  const int channels = bottom[0]->channels();
  const int cropsize = static_cast<int>(this->layer_param_.cropsize());
  const Dtype scale = this->layer_param_.scale();
  const Dtype alpha = this->layer_param_.alpha();
  const Dtype* bottom_data = bottom[0]->cpu_data();
  const Dtype* mean = data_mean_.cpu_data();
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  if (cropsize == 0) {
    // Set-up made the mean the sample's shape: one value per element of an item.
    const int dim = data_mean_.count();
    for (int i = 0; i < num; ++i) {
      for (int j = 0; j < dim; ++j) {
        top_data[i * dim + j] = ((bottom_data[i * dim + j] - mean[j]) * scale) + alpha;
      }
    }
  } else {
    // The sample is channels x cropsize x cropsize; the mean is read at the centred window of
    // its own height and width.
    const int mean_height = data_mean_.height();
    const int mean_width = data_mean_.width();
    const int y0 = (mean_height - cropsize) / 2;
    const int x0 = (mean_width - cropsize) / 2;
    for (int i = 0; i < num; ++i) {
      for (int c = 0; c < channels; ++c) {
        for (int r = 0; r < cropsize; ++r) {
          for (int q = 0; q < cropsize; ++q) {
            const int index = ((i * channels + c) * cropsize + r) * cropsize + q;
            const int mean_index = (c * mean_height + y0 + r) * mean_width + x0 + q;
            top_data[index] = (bottom_data[index] - mean[mean_index]) * scale;
          }
        }
      }
    }
  }
  const Dtype* bottom_label = bottom[1]->cpu_data();
  Dtype* top_label = (*top)[1]->mutable_cpu_data();
  for (int i = 0; i < num; ++i) {
    top_label[i] = bottom_label[i];
  }
}

template <typename Dtype>
void HMCDataLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      std::vector<Blob<Dtype>*>* top) {
  Forward_cpu(bottom, top);
}

// The offset and the mean are constants: the sample's gradient is the top's times scale. The
// label gets none; compute_bottom_diff is ignored.
template <typename Dtype>
Dtype HMCDataLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool /*compute_bottom_diff*/,
                                        std::vector<Blob<Dtype>*>* bottom) {
  const int count = top[0]->count();
  const Dtype scale = this->layer_param_.scale();
  const Dtype* top_diff = top[0]->cpu_diff();
  Dtype* bottom_diff = (*bottom)[0]->mutable_cpu_diff();
  for (int i = 0; i < count; ++i) {
    bottom_diff[i] = top_diff[i] * scale;
  }
  return Dtype(0);
}

template <typename Dtype>
Dtype HMCDataLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                                        const bool compute_bottom_diff,
                                        std::vector<Blob<Dtype>*>* bottom) {
  return Backward_cpu(top, compute_bottom_diff, bottom);
}

INSTANTIATE_CLASS(HMCDataLayer);

}  // namespace norix
