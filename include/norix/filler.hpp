// Blob initialisers named by a FillerParameter. Every random filler draws from the context's VSL
// stream and writes host values only.
#pragma once

#include <cmath>
#include <string>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/math_functions.hpp"

namespace norix {

template <typename Dtype>
class Filler {
 public:
  explicit Filler(const FillerParameter& param) : filler_param_(param) {}
  virtual ~Filler() {}
  virtual void Fill(Blob<Dtype>* blob) = 0;

 protected:
  FillerParameter filler_param_;
};

// Every value = value.
template <typename Dtype>
class ConstantFiller : public Filler<Dtype> {
 public:
  explicit ConstantFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override {
    Dtype* data = blob->mutable_cpu_data();
    const int count = blob->count();
    const Dtype value = this->filler_param_.value();
    for (int i = 0; i < count; ++i) data[i] = value;
  }
};

// Uniform in [min, max].
template <typename Dtype>
class UniformFiller : public Filler<Dtype> {
 public:
  explicit UniformFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override {
    CHECK(blob->count());
    norix_vRngUniform<Dtype>(blob->count(), blob->mutable_cpu_data(),
                             Dtype(this->filler_param_.min()), Dtype(this->filler_param_.max()));
  }
};

// Normal of mean and std.
template <typename Dtype>
class GaussianFiller : public Filler<Dtype> {
 public:
  explicit GaussianFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override {
    Dtype* data = blob->mutable_cpu_data();
    norix_vRngGaussian<Dtype>(blob->count(), data, Dtype(this->filler_param_.mean()),
                              Dtype(this->filler_param_.std()));
  }
};

// Each item's values are positive and sum to one.
template <typename Dtype>
class PositiveUnitballFiller : public Filler<Dtype> {
 public:
  explicit PositiveUnitballFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override {
    Dtype* data = blob->mutable_cpu_data();
    norix_vRngUniform<Dtype>(blob->count(), data, 0, 1);
    const int num = blob->num();
    const int dim = blob->count() / num;
    for (int i = 0; i < num; ++i) {
      Dtype sum = 0;
      for (int j = 0; j < dim; ++j) sum += data[i * dim + j];
      for (int j = 0; j < dim; ++j) data[i * dim + j] /= sum;
    }
  }
};

// Uniform in [-scale, scale] with scale = sqrt(3 / fan_in), fan_in = count / num: keeps the
// variance of a layer's output near that of its input.
template <typename Dtype>
class XavierFiller : public Filler<Dtype> {
 public:
  explicit XavierFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override {
    CHECK(blob->count());
    const int fan_in = blob->count() / blob->num();
    const Dtype scale = std::sqrt(Dtype(3) / Dtype(fan_in));
    norix_vRngUniform<Dtype>(blob->count(), blob->mutable_cpu_data(), -scale, scale);
  }
};

namespace filler_detail {
template <typename Dtype, template <typename> class Kind>
Filler<Dtype>* Create(const FillerParameter& param) {
  return new Kind<Dtype>(param);
}
}  // namespace filler_detail

// A new filler of the kind named by param.type(); the caller owns it. An unknown name stops the
// run with a message that lists the known names; `user` says there whose filler it is
// ("weight_filler of layer conv1").
template <typename Dtype>
Filler<Dtype>* GetFiller(const FillerParameter& param, const std::string& user = std::string()) {
  struct Kind {
    const char* type;
    Filler<Dtype>* (*create)(const FillerParameter&);
  };
  // Compared exactly, in this order.
  static const Kind kKinds[] = {
      {"constant", &filler_detail::Create<Dtype, ConstantFiller>},
      {"gaussian", &filler_detail::Create<Dtype, GaussianFiller>},
      {"positive_unitball", &filler_detail::Create<Dtype, PositiveUnitballFiller>},
      {"uniform", &filler_detail::Create<Dtype, UniformFiller>},
      {"xavier", &filler_detail::Create<Dtype, XavierFiller>},
  };
  const std::string& type = param.type();
  for (const Kind& kind : kKinds) {
    if (type == kind.type) return kind.create(param);
  }
  std::string known;
  for (const Kind& kind : kKinds) {
    known += std::string(known.empty() ? "" : ", ") + "\"" + kind.type + "\"";
  }
  CHECK(false) << "Unknown filler name: " << type
               << (user.empty() ? std::string() : " (" + user + ")") << "; the known names are "
               << known << ".";
  return nullptr;
}

}  // namespace norix
