// A built network: layers in execution order, every activation blob, the wiring between them,
// and the parameter blobs with their learning-rate and weight-decay multipliers.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {

template <typename Dtype>
class Net {
 public:
  explicit Net(const NetParameter& param);
  // The same, for a net that is to receive these trained weights (CopyTrainedLayersFrom): the
  // stored blobs of each layer are compared with the shapes it will need before its SetUp
  // creates and fills its parameters, so that weights that do not fit are refused before a large
  // net is allocated. The weights are not copied; CopyTrainedLayersFrom still does that.
  Net(const NetParameter& param, const NetParameter& trained);
  // Reads a text-format NetParameter from the file.
  explicit Net(const std::string& param_file);
  virtual ~Net() {}

  void Init(const NetParameter& param);

  // Runs every layer forward on the current inputs.
  const std::vector<Blob<Dtype>*>& ForwardPrefilled();
  // Copies the values of bottom[i] into input i (same shape required), then runs forward.
  const std::vector<Blob<Dtype>*>& Forward(const std::vector<Blob<Dtype>*>& bottom);
  // The same with a serialized BlobProtoVector in and out.
  std::string Forward(const std::string& input_blob_protos);
  // Runs the layers that need backward, last to first; returns the summed loss. A layer that ran
  // in place may have overwritten values that an earlier layer's backward pass reads (a MAX
  // pooling's top, a softmax's output); after such a layer's backward pass the blob gets back the
  // values it held before that layer's Forward, so every gradient is the one the net would give
  // with a top of its own. After Backward such a blob may therefore hold an earlier layer's output:
  // read outputs after Forward, and run Forward again before another Backward.
  Dtype Backward();
  Dtype ForwardBackward(const std::vector<Blob<Dtype>*>& bottom) {
    Forward(bottom);
    return Backward();
  }

  // Every parameter blob: data -= diff. The multipliers play no part.
  void Update();

  // Takes stored parameter blobs for every layer whose name matches a stored layer.
  void CopyTrainedLayersFrom(const NetParameter& param);
  void CopyTrainedLayersFrom(const std::string trained_filename);
  // The net as built (with its split layers), each layer with its current parameters.
  void ToProto(NetParameter* param, bool with_diff = false);

  const std::string& name() const { return name_; }
  const std::vector<std::shared_ptr<Layer<Dtype>>>& layers() const { return layers_; }
  const std::vector<std::string>& layer_names() const { return layer_names_; }
  const std::vector<std::shared_ptr<Blob<Dtype>>>& blobs() const { return blobs_; }
  const std::vector<std::string>& blob_names() const { return blob_names_; }
  const std::vector<std::vector<Blob<Dtype>*>>& bottom_vecs() const { return bottom_vecs_; }
  const std::vector<std::vector<Blob<Dtype>*>>& top_vecs() const { return top_vecs_; }
  const std::vector<std::shared_ptr<Blob<Dtype>>>& params() const { return params_; }
  const std::vector<float>& params_lr() const { return params_lr_; }
  const std::vector<float>& params_weight_decay() const { return params_weight_decay_; }
  const std::vector<bool>& layer_needs_backward() const { return layer_needs_backward_; }
  const std::vector<Blob<Dtype>*>& input_blobs() const { return net_input_blobs_; }
  const std::vector<Blob<Dtype>*>& output_blobs() const { return net_output_blobs_; }
  int num_inputs() const { return static_cast<int>(net_input_blobs_.size()); }
  int num_outputs() const { return static_cast<int>(net_output_blobs_.size()); }

 protected:
  void GetLearningRateAndWeightDecay();
  // Layer layer_id, wired but not yet set up, against every stored layer of its name in trained.
  void CheckTrainedShapesBeforeSetUp(int layer_id, const NetParameter& trained);
  // After every layer is set up: which in-place tops must get their earlier values back after
  // their layer's backward pass (in_place_restores_).
  void RecordInPlaceRestores();

  std::vector<std::shared_ptr<Layer<Dtype>>> layers_;
  std::vector<std::string> layer_names_;
  std::vector<bool> layer_needs_backward_;
  std::vector<std::shared_ptr<Blob<Dtype>>> blobs_;
  std::vector<std::string> blob_names_;
  std::vector<bool> blob_needs_backward_;
  std::vector<std::vector<Blob<Dtype>*>> bottom_vecs_;
  std::vector<std::vector<int>> bottom_ids_;
  std::vector<std::vector<Blob<Dtype>*>> top_vecs_;
  std::vector<std::vector<int>> top_ids_;
  std::vector<int> net_input_indices_;
  std::vector<Blob<Dtype>*> net_input_blobs_;
  std::vector<Blob<Dtype>*> net_output_blobs_;
  std::string name_;
  std::vector<std::shared_ptr<Blob<Dtype>>> params_;
  std::vector<float> params_lr_;
  std::vector<float> params_weight_decay_;
  // A blob that layer `layer` overwrites in place, while the blob's previous writer (its
  // producer, or an earlier layer in place on it) needs a backward pass that reads the values it
  // left there. The values from before the layer's Forward are kept, by the layer itself
  // (Layer::InPlaceInputCopy) or else by the net in saved, and put back after its backward pass.
  struct InPlaceRestore {
    int layer;
    Blob<Dtype>* blob;
    const Blob<Dtype>* kept;
    std::shared_ptr<Blob<Dtype>> saved;  // the net's own copy; null when the layer keeps one
  };
  // In layer order. Most nets have none, and the passes then only compare a count with 0.
  std::vector<InPlaceRestore> in_place_restores_;
  // Set only while the constructor with trained weights runs Init.
  const NetParameter* trained_during_init_ = nullptr;

 private:
  DISABLE_COPY_AND_ASSIGN(Net);
};

}  // namespace norix
