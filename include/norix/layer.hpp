// The base class of every layer. A net creates a layer from its LayerParameter (GetLayer), calls
// SetUp once with its bottom and top lists, then Forward in layer order and Backward in reverse
// order; both dispatch on the context's compute mode at every call.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {

template <typename Dtype>
class Layer {
 public:
  // Builds the parameter blobs from the parameter's stored blobs (none when it stores none).
  explicit Layer(const LayerParameter& param) : layer_param_(param) {
    if (layer_param_.blobs_size() > 0) {
      blobs_.resize(layer_param_.blobs_size());
      for (int i = 0; i < layer_param_.blobs_size(); ++i) {
        CheckStoredValueCount(layer_param_.blobs(i), "Layer " + layer_param_.name() +
                                                         ": stored blob " + std::to_string(i));
        blobs_[i].reset(new Blob<Dtype>());
        blobs_[i]->FromProto(layer_param_.blobs(i));
      }
    }
  }
  virtual ~Layer() {}

  // Checks the bottom and top counts, shapes the tops, creates the parameter blobs.
  virtual void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) = 0;
  // The layer's description with its current parameter blobs as the stored blobs.
  virtual void ToProto(LayerParameter* param, bool with_diff = false);
  // The shapes (num, channels, height, width) that SetUp would give the parameter blobs for these
  // bottoms, from the settings alone, before anything is allocated or filled; a net that knows
  // the trained weights compares them first (Net's constructor with trained weights). False when
  // the layer cannot tell: settings that SetUp refuses, or a layer that does not say (the default;
  // its stored blobs are then compared after SetUp only).
  virtual bool ParameterShapes(const std::vector<Blob<Dtype>*>& /*bottom*/,
                               std::vector<std::vector<int>>* /*shapes*/) const {
    return false;
  }

  // Whether Backward reads the values that Forward left in top top_index. in_place says that this
  // top is also the bottom of the same index; the question is then whether Backward reads that
  // blob's values at all, as top or as bottom. When a later layer runs in place on the blob and
  // overwrites those values, the net puts them back before this layer's Backward if the answer is
  // true (Net::Backward). True, the default, is always right; a layer says false only where
  // neither its host nor its device backward pass reads them, and is then spared the copy.
  virtual bool BackwardReadsTopData(const int /*top_index*/, const bool /*in_place*/) const {
    return true;
  }
  // A layer that keeps, when run in place, a copy of bottom bottom_index as it was before its
  // Forward returns that copy here; the net then puts the values back from it instead of keeping a
  // copy of its own. The copy is filled by every Forward in place and is empty before the first.
  // nullptr (the default): the layer keeps none.
  virtual const Blob<Dtype>* InPlaceInputCopy(const int /*bottom_index*/) const { return nullptr; }

  inline void Forward(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top);
  // Returns the layer's loss contribution (0 for a layer that computes no loss).
  inline Dtype Backward(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                        std::vector<Blob<Dtype>*>* bottom);

  std::vector<std::shared_ptr<Blob<Dtype>>>& blobs() { return blobs_; }
  const LayerParameter& layer_param() const { return layer_param_; }

 protected:
  // bottom: read-only inputs; top: outputs, shaped by SetUp.
  virtual void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                           std::vector<Blob<Dtype>*>* top) = 0;
  // Layers without device code run their host code in GPU mode.
  virtual void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                           std::vector<Blob<Dtype>*>* top) {
    Forward_cpu(bottom, top);
  }
  virtual Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                             std::vector<Blob<Dtype>*>* bottom) = 0;
  virtual Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                             std::vector<Blob<Dtype>*>* bottom) {
    return Backward_cpu(top, compute_bottom_diff, bottom);
  }

  LayerParameter layer_param_;
  std::vector<std::shared_ptr<Blob<Dtype>>> blobs_;

 private:
  DISABLE_COPY_AND_ASSIGN(Layer);
};

template <typename Dtype>
inline void Layer<Dtype>::Forward(const std::vector<Blob<Dtype>*>& bottom,
                                  std::vector<Blob<Dtype>*>* top) {
  switch (Norix::mode()) {
    case Norix::CPU:
      Forward_cpu(bottom, top);
      break;
    case Norix::GPU:
      Forward_gpu(bottom, top);
      break;
    default:
      LOG(FATAL) << "Unknown norix mode.";
  }
}

template <typename Dtype>
inline Dtype Layer<Dtype>::Backward(const std::vector<Blob<Dtype>*>& top,
                                    const bool compute_bottom_diff,
                                    std::vector<Blob<Dtype>*>* bottom) {
  switch (Norix::mode()) {
    case Norix::CPU:
      return Backward_cpu(top, compute_bottom_diff, bottom);
    case Norix::GPU:
      return Backward_gpu(top, compute_bottom_diff, bottom);
    default:
      LOG(FATAL) << "Unknown norix mode.";
  }
  return Dtype(0);
}

template <typename Dtype>
void Layer<Dtype>::ToProto(LayerParameter* param, bool with_diff) {
  param->Clear();
  param->CopyFrom(layer_param_);
  param->clear_blobs();
  for (size_t i = 0; i < blobs_.size(); ++i) {
    blobs_[i]->ToProto(param->add_blobs(), with_diff);
  }
}

// An unsigned setting that a layer holds as a 32-bit signed int; values of 2^31 or more are
// refused rather than wrapped to negative sizes.
inline int SettingAsInt(const uint32_t value, const char* setting, const std::string& layer) {
  CHECK_LE(value, static_cast<uint32_t>(INT_MAX))
      << "Layer " << layer << ": " << setting << " = " << value
      << " does not fit in a 32-bit signed int.";
  return static_cast<int>(value);
}

// A size formed from settings or file contents (an output dimension, a buffer's count), computed
// in 64 bits by the caller (a product through SizeProduct, whose INT64_MAX stands for any larger
// value): refused unless it lies in [minimum, INT_MAX], so that no shape member wraps and no later
// division meets zero.
inline int SizeAsInt(const int64_t value, const char* what, const std::string& layer,
                     const int64_t minimum = 1) {
  CHECK(value >= minimum && value <= INT_MAX)
      << "Layer " << layer << ": " << what << " = " << CountText(value) << " must lie in ["
      << minimum << ", " << INT_MAX << "].";
  return static_cast<int>(value);
}

// A floating-point setting that enters a layer's arithmetic (a scale, an exponent, a threshold, a
// filler's value): refused unless it is a finite number, so that NaN or infinity never spreads
// silently into every value the layer writes.
inline float FiniteSetting(const float value, const char* setting, const std::string& layer) {
  CHECK(std::isfinite(value)) << "Layer " << layer << ": " << setting << " = " << value
                              << " must be a finite number.";
  return value;
}

// A floating-point setting that is only compared (a threshold): refused when it is NaN, which
// compares false with everything; infinities compare as they should.
inline float NumberSetting(const float value, const char* setting, const std::string& layer) {
  CHECK(!std::isnan(value)) << "Layer " << layer << ": " << setting << " = " << value
                            << " must be a number (inf and -inf are allowed).";
  return value;
}

// For layers that cannot run in place (they write a top before they have read every bottom, or
// reshape a top that is a bottom): refuses, at SetUp, a top that is one of the bottoms. The blob is
// named by its positions; the net's construction log names it just before ("... (in-place)").
template <typename Dtype>
void CheckNotInPlace(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top,
                     const LayerParameter& param) {
  for (size_t j = 0; j < top.size(); ++j) {
    for (size_t i = 0; i < bottom.size(); ++i) {
      CHECK(top[j] != bottom[i]) << "Layer " << param.name() << " (" << param.type()
                                 << ") cannot work in place: its top " << j << " is its bottom "
                                 << i << ".";
    }
  }
}

// What follows a layer's bottom or top count check, whose own text names only the layer class:
// the layer by name and type and the number of blobs it was given (side: "bottom" or "top"),
// " Layer relu3 (relu) has 2 bottoms.".
std::string BlobCountDetail(const LayerParameter& param, const char* side, size_t count);

// What follows "Not Implemented Yet" when a layer lacks a pass: the layer, its type and what to
// do instead.
inline std::string NotImplementedDetail(const LayerParameter& param, const char* instead) {
  return ": layer " + param.name() + " (" + param.type() + ") " + instead;
}

// Creates the layer class that param.type() names; the caller owns the result.
template <typename Dtype>
Layer<Dtype>* GetLayer(const LayerParameter& param);

}  // namespace norix
