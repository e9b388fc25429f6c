// The one place where type strings meet layer classes.
#include <string>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// One pointer type for all creators, so rows for different layer classes fit in the same table.
template <typename Dtype>
using LayerCreator = Layer<Dtype>* (*)(const LayerParameter&);

// Takes the layer class as a template, so a table row names it without repeating the element type.
// The caller owns the returned object.
template <typename Dtype, template <typename> class LayerClass>
Layer<Dtype>* Create(const LayerParameter& param) {
  return new LayerClass<Dtype>(param);
}

// Pairs a type string with its creator; the strings are literals, so the bare pointer stays valid
// for the whole run.
template <typename Dtype>
struct LayerRow {
  const char* type;
  LayerCreator<Dtype> create;
};

}  // namespace

template <typename Dtype>
Layer<Dtype>* GetLayer(const LayerParameter& param) {
  // One row per layer type. Each comparison is exact, case-sensitive and of the whole string,
  // so at most one row matches; the order only decides how many comparisons are made.
  static const LayerRow<Dtype> kLayers[] = {
      {"accuracy", &Create<Dtype, AccuracyLayer>},
      {"bnll", &Create<Dtype, BNLLLayer>},
      {"concat", &Create<Dtype, ConcatLayer>},
      {"conv", &Create<Dtype, ConvolutionLayer>},
      {"data", &Create<Dtype, DataLayer>},
      {"dropout", &Create<Dtype, DropoutLayer>},
      {"euclidean_loss", &Create<Dtype, EuclideanLossLayer>},
      {"flatten", &Create<Dtype, FlattenLayer>},
      {"generative_loss", &Create<Dtype, GenerativeLossLayer>},
      {"hdf5_data", &Create<Dtype, HDF5DataLayer>},
      {"im2col", &Create<Dtype, Im2colLayer>},
      {"images", &Create<Dtype, ImagesLayer>},
      {"infogain_loss", &Create<Dtype, InfogainLossLayer>},
      {"innerproduct", &Create<Dtype, InnerProductLayer>},
      {"lrn", &Create<Dtype, LRNLayer>},
      {"multinomial_logistic_loss", &Create<Dtype, MultinomialLogisticLossLayer>},
      {"padding", &Create<Dtype, PaddingLayer>},
      {"pool", &Create<Dtype, PoolingLayer>},
      {"relu", &Create<Dtype, ReLULayer>},
      {"semisup_generative_loss", &Create<Dtype, SemisuperGenerativeLossLayer>},
      {"sigmoid", &Create<Dtype, SigmoidLayer>},
      {"softmax", &Create<Dtype, SoftmaxLayer>},
      {"softmax_loss", &Create<Dtype, SoftmaxWithLossLayer>},
      {"split", &Create<Dtype, SplitLayer>},
      {"tanh", &Create<Dtype, TanHLayer>},
      {"window_data", &Create<Dtype, WindowDataLayer>},
      {"hmc_loss", &Create<Dtype, HMCLossLayer>},
      {"hmc_data", &Create<Dtype, HMCDataLayer>},
  };
  const std::string& type = param.type();
  for (const LayerRow<Dtype>& row : kLayers) {
    if (type == row.type) {
      return row.create(param);
    }
  }
  // An absent type leaves nothing after the colon; the layer's name says which layer it is.
  LOG(FATAL) << "Unknown layer name: " << type
             << (type.empty() ? " (the layer named \"" + param.name() + "\" has no type)"
                              : std::string());
  return nullptr;
}

// The template body is visible only in this file, so these two lines provide the float and double
// versions that other files link against.
template Layer<float>* GetLayer<float>(const LayerParameter& param);
template Layer<double>* GetLayer<double>(const LayerParameter& param);

}  // namespace norix
