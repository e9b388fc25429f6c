#include "norix/net.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/insert_splits.hpp"
#include "norix/util/io.hpp"

namespace norix {

namespace {

// Where a blob of the net under construction comes from: top `top` of layer `layer`, or net input
// `top` when layer is -1.
struct BlobSource {
  int layer;
  int top;
};

std::string SourceText(const BlobSource& source, const NetParameter& param) {
  if (source.layer < 0) return "net input " + std::to_string(source.top);
  return "top " + std::to_string(source.top) + " of layer " +
         param.layers(source.layer).layer().name();
}

// What follows "Duplicate blobs produced by multiple sources." when top `top` of layer `layer`
// names a blob that exists: the blob and both of its sources. A layer that names its top like its
// bottom but is not the first reader of that blob reads a copy that split insertion made (a split
// layer's top), so it is not in place: the text says so, and which layers read the blob first.
// consumers: the layer that last read each blob, -1 for none.
std::string DuplicateTopText(const NetParameter& param, const int layer, const int top,
                             const BlobSource& existing, const std::vector<BlobSource>& sources,
                             const std::vector<int>& consumers,
                             const std::vector<std::vector<int>>& bottom_ids,
                             const std::vector<std::vector<int>>& top_ids) {
  const LayerConnection& connection = param.layers(layer);
  const std::string& name = connection.layer().name();
  const std::string& blob = connection.top(top);
  std::string text = " Blob " + blob + " is " + SourceText(existing, param) + " and again " +
                     SourceText(BlobSource{layer, top}, param);
  const int split = top < connection.bottom_size() ? sources[bottom_ids[layer][top]].layer : -1;
  const LayerConnection* split_connection = split >= 0 ? &param.layers(split) : nullptr;
  if (split_connection != nullptr && split_connection->layer().type() == "split" &&
      split_connection->bottom_size() == 1 && split_connection->bottom(0) == blob) {
    std::vector<std::string> readers;
    for (const int id : top_ids[split]) {
      const int reader = consumers[id];
      if (reader < 0 || reader == layer) continue;
      const std::string& reader_name = param.layers(reader).layer().name();
      if (std::find(readers.begin(), readers.end(), reader_name) == readers.end()) {
        readers.push_back(reader_name);
      }
    }
    if (!readers.empty()) {
      std::string earlier = readers[0];
      for (size_t k = 1; k < readers.size(); ++k) {
        earlier += (k + 1 == readers.size() ? " and " : ", ") + readers[k];
      }
      const std::string layers_word = readers.size() == 1 ? "layer " : "layers ";
      return text + ", which would work in place but reads a copy of " + blob + " (" +
             connection.bottom(top) + ", made by the split layer " +
             split_connection->layer().name() + ") because " + layers_word + earlier +
             (readers.size() == 1 ? " reads " : " read ") + blob +
             " before it. An in-place layer must be the first to read its bottom: move " + name +
             " before " + earlier + ", or give its top a name of its own.";
    }
  }
  return text +
         "; only a layer in place (its top j named like its bottom j) may name an existing "
         "blob as its top.";
}

// What follows a check on a layer's blobs_lr or weight_decay entries (field): how many it gives
// for how many parameter blobs.
std::string MultiplierCountText(const std::string& layer, const char* field, const size_t given,
                                const size_t blobs) {
  return "Layer " + layer + " gives " + std::to_string(given) + " " + field + " value" +
         (given == 1 ? "" : "s") + " for its " + std::to_string(blobs) + " parameter blob" +
         (blobs == 1 ? "" : "s") + "; give none (1 each) or one per blob.";
}

// What follows the check on one such entry: which entry of which layer.
std::string MultiplierValueText(const std::string& layer, const char* field, const int entry,
                                const int entries) {
  return "Layer " + layer + ": " + field + " value " + std::to_string(entry) + " (of " +
         std::to_string(entries) + ") must be 0 or more.";
}

}  // namespace

template <typename Dtype>
Net<Dtype>::Net(const NetParameter& param) {
  Init(param);
}

// Lets Init compare the stored shapes with the layers as they are built. It copies no weights:
// CopyTrainedLayersFrom still has to be called for that. The pointer to trained is held only while
// Init runs, so the message need not outlive the constructor.
template <typename Dtype>
Net<Dtype>::Net(const NetParameter& param, const NetParameter& trained) {
  trained_during_init_ = &trained;
  Init(param);
  trained_during_init_ = nullptr;
}

template <typename Dtype>
Net<Dtype>::Net(const std::string& param_file) {
  NetParameter param;
  ReadProtoFromTextFile(param_file, &param);
  Init(param);
}

template <typename Dtype>
void Net<Dtype>::Init(const NetParameter& in_param) {
  // Every blob feeds at most one bottom from here on; split layers hand out the copies.
  NetParameter param;
  insert_splits(in_param, &param);
  name_ = param.name();
  // Blob name -> index into blobs_; a later entry of a name replaces the earlier.
  std::map<std::string, int> blob_name_to_idx;
  // Names produced and not yet consumed, in byte-wise order: what is left are the outputs.
  std::set<std::string> available_blobs;
  CHECK_EQ(param.input_size() * 4, param.input_dim_size())
      << "Incorrect bottom blob dimension specifications.";
  // Per blob, in the order of blobs_: where it comes from, and the layer that last read it (-1:
  // none yet), for the messages that refuse a second source.
  std::vector<BlobSource> blob_sources;
  std::vector<int> blob_consumers;
  // Counted in elements; converted to bytes for the log line.
  uint64_t memory_used = 0;
  for (int i = 0; i < param.input_size(); ++i) {
    const std::string& blob_name = param.input(i);
    const auto named = blob_name_to_idx.find(blob_name);
    if (named != blob_name_to_idx.end()) {
      LOG(FATAL) << "Duplicate blobs produced by multiple sources. Blob " << blob_name << " is "
                 << SourceText(blob_sources[named->second], param) << " and again "
                 << SourceText(BlobSource{-1, i}, param)
                 << "; each net input needs a name of its own.";
    }
    // Blob::Reshape refuses a negative dimension with its bare check; its text comes first here,
    // followed by the input and the input_dim entry.
    static const char* const kDimensions[4] = {"num", "channels", "height", "width"};
    for (int d = 0; d < 4; ++d) {
      const int value = param.input_dim(i * 4 + d);
      LOG_IF(FATAL, value < 0) << "Check failed: " << kDimensions[d] << " >= 0 (" << value
                               << " vs. 0) Net " << name_ << ": input " << blob_name << " has "
                               << kDimensions[d] << " " << value << " (input_dim value "
                               << i * 4 + d + 1 << " of " << param.input_dim_size()
                               << "); each dimension must be 0 or more.";
    }
    std::shared_ptr<Blob<Dtype>> blob_pointer(
        new Blob<Dtype>(param.input_dim(i * 4), param.input_dim(i * 4 + 1),
                        param.input_dim(i * 4 + 2), param.input_dim(i * 4 + 3)));
    blobs_.push_back(blob_pointer);
    blob_names_.push_back(blob_name);
    blob_needs_backward_.push_back(param.force_backward());
    net_input_indices_.push_back(i);
    net_input_blobs_.push_back(blob_pointer.get());
    blob_sources.push_back(BlobSource{-1, i});
    blob_consumers.push_back(-1);
    blob_name_to_idx[blob_name] = i;
    available_blobs.insert(blob_name);
    memory_used += blob_pointer->count();
  }

  // The first layer of each name.
  std::map<std::string, int> layer_index_by_name;
  bottom_vecs_.resize(param.layers_size());
  top_vecs_.resize(param.layers_size());
  bottom_ids_.resize(param.layers_size());
  top_ids_.resize(param.layers_size());
  for (int i = 0; i < param.layers_size(); ++i) {
    const LayerConnection& layer_connection = param.layers(i);
    const LayerParameter& layer_param = layer_connection.layer();
    layers_.push_back(std::shared_ptr<Layer<Dtype>>(GetLayer<Dtype>(layer_param)));
    layer_names_.push_back(layer_param.name());
    LOG(INFO) << "Creating Layer " << layer_param.name();
    // Trained weights are matched by name, and only the first layer of a name receives them.
    const auto first_of_name = layer_index_by_name.emplace(layer_param.name(), i);
    if (!first_of_name.second) {
      LOG(WARNING) << "Layer " << i << " is named " << layer_param.name() << " like layer "
                   << first_of_name.first->second
                   << ": trained weights are given to the first layer of a name only.";
    }
    bool need_backward = param.force_backward();

    for (int j = 0; j < layer_connection.bottom_size(); ++j) {
      const std::string& blob_name = layer_connection.bottom(j);
      if (available_blobs.find(blob_name) == available_blobs.end()) {
        LOG(FATAL) << "Unknown blob input " << blob_name << " to layer" << j << " (bottom " << j
                   << " of layer " << layer_param.name() << ")";
      }
      const int blob_id = blob_name_to_idx[blob_name];
      LOG(INFO) << layer_param.name() << " <- " << blob_name;
      bottom_vecs_[i].push_back(blobs_[blob_id].get());
      bottom_ids_[i].push_back(blob_id);
      need_backward |= blob_needs_backward_[blob_id];
      blob_consumers[blob_id] = i;
      available_blobs.erase(blob_name);
    }

    bool in_place = false;
    for (int j = 0; j < layer_connection.top_size(); ++j) {
      const std::string& blob_name = layer_connection.top(j);
      if (layer_connection.bottom_size() > j && blob_name == layer_connection.bottom(j)) {
        LOG(INFO) << layer_param.name() << " -> " << blob_name << " (in-place)";
        in_place = true;
        available_blobs.insert(blob_name);
        const int blob_id = blob_name_to_idx[blob_name];
        top_vecs_[i].push_back(blobs_[blob_id].get());
        top_ids_[i].push_back(blob_id);
      } else if (blob_name_to_idx.count(blob_name)) {
        LOG(FATAL) << "Duplicate blobs produced by multiple sources."
                   << DuplicateTopText(param, i, j, blob_sources[blob_name_to_idx[blob_name]],
                                       blob_sources, blob_consumers, bottom_ids_, top_ids_);
      } else {
        LOG(INFO) << layer_param.name() << " -> " << blob_name;
        std::shared_ptr<Blob<Dtype>> blob_pointer(new Blob<Dtype>());
        const int blob_id = static_cast<int>(blobs_.size());
        blobs_.push_back(blob_pointer);
        blob_names_.push_back(blob_name);
        blob_needs_backward_.push_back(param.force_backward());
        blob_sources.push_back(BlobSource{i, j});
        blob_consumers.push_back(-1);
        blob_name_to_idx[blob_name] = blob_id;
        available_blobs.insert(blob_name);
        top_vecs_[i].push_back(blob_pointer.get());
        top_ids_[i].push_back(blob_id);
      }
    }

    // Only the first layer of a name receives trained weights.
    if (trained_during_init_ != nullptr && first_of_name.second) {
      CheckTrainedShapesBeforeSetUp(i, *trained_during_init_);
    }
    layers_[i]->SetUp(bottom_vecs_[i], &top_vecs_[i]);
    for (size_t j = 0; j < top_vecs_[i].size(); ++j) {
      const Blob<Dtype>& top = *top_vecs_[i][j];
      LOG(INFO) << "Top shape: " << top.num() << " " << top.channels() << " " << top.height() << " "
                << top.width() << " (" << top.count() << ")";
      // A layer with an in-place top reuses memory already counted.
      if (!in_place) {
        memory_used += top.count();
      }
    }

    const size_t blobs_lr_size = layer_param.blobs_lr_size();
    CHECK(blobs_lr_size == layers_[i]->blobs().size() || blobs_lr_size == 0)
        << "Incorrect blobs lr size: should be either 0 or the same as the number of the layer's "
           "parameter blobs. "
        << MultiplierCountText(layer_param.name(), "blobs_lr", blobs_lr_size,
                               layers_[i]->blobs().size());
    if (blobs_lr_size > 0) {
      // Only a positive rate makes the parameters learn; 0 and negative rates do not count.
      bool any_positive_lr = false;
      for (size_t k = 0; k < blobs_lr_size; ++k) {
        any_positive_lr |= layer_param.blobs_lr(k) > 0.f;
      }
      need_backward |= any_positive_lr;
    } else if (!layers_[i]->blobs().empty()) {
      need_backward = true;
    }

    layer_needs_backward_.push_back(need_backward);
    if (need_backward) {
      LOG(INFO) << layer_param.name() << " needs backward computation.";
      for (size_t j = 0; j < top_ids_[i].size(); ++j) {
        blob_needs_backward_[top_ids_[i][j]] = true;
      }
    } else {
      LOG(INFO) << layer_param.name() << " does not need backward computation.";
    }
  }

  for (const std::string& blob_name : available_blobs) {
    LOG(INFO) << "This network produces output " << blob_name;
    net_output_blobs_.push_back(blobs_[blob_name_to_idx[blob_name]].get());
  }
  RecordInPlaceRestores();
  GetLearningRateAndWeightDecay();
  LOG(INFO) << "Network initialization done.";
  LOG(INFO) << "Memory required for Data " << memory_used * sizeof(Dtype);
}

// The same verdicts as CopyTrainedLayersFrom, with its check lines, found before SetUp: each
// stored layer of the name is applied in turn there, so each must fit.
template <typename Dtype>
void Net<Dtype>::CheckTrainedShapesBeforeSetUp(const int layer_id, const NetParameter& trained) {
  const std::string& name = layer_names_[layer_id];
  std::vector<std::vector<int>> needed;
  bool asked = false;
  bool known = false;
  for (const LayerConnection& stored : trained.layers()) {
    const LayerParameter& source_layer = stored.layer();
    if (source_layer.name() != name) continue;
    // The shapes are requested once, and only when the message holds a layer of this name;
    // otherwise nothing is checked.
    if (!asked) {
      known = layers_[layer_id]->ParameterShapes(bottom_vecs_[layer_id], &needed);
      asked = true;
    }
    // A layer that cannot tell its shapes in advance is let through here. CopyTrainedLayersFrom
    // still compares the real blobs later.
    if (!known) return;
    const std::string when = " (found before the layer's parameters were created)";
    if (needed.size() != static_cast<size_t>(source_layer.blobs_size())) {
      LOG(FATAL) << "Check failed: target_blobs.size() == source_layer.blobs_size() ("
                 << needed.size() << " vs. " << source_layer.blobs_size()
                 << ") Incompatible number of blobs for layer " << name << when;
    }
    static const char* const kDims[4] = {"num", "channels", "height", "width"};
    for (size_t j = 0; j < needed.size(); ++j) {
      const BlobProto& blob = source_layer.blobs(j);
      const int stored_dims[4] = {blob.num(), blob.channels(), blob.height(), blob.width()};
      for (int k = 0; k < 4; ++k) {
        // Dimensions are compared one by one, not by total count: 10 x 1 x 1 x 4 does not fit 4 x
        // 1 x 1 x 10, though both hold 40 values.
        if (needed[j][k] == stored_dims[k]) continue;
        LOG(FATAL) << "Check failed: target_blobs[j]->" << kDims[k]
                   << "() == source_layer.blobs(j)." << kDims[k] << "() (" << needed[j][k]
                   << " vs. " << stored_dims[k] << ") Layer " << name << ": stored blob " << j
                   << " is "
                   << ShapeText(stored_dims[0], stored_dims[1], stored_dims[2], stored_dims[3])
                   << ", the layer's is "
                   << ShapeText(needed[j][0], needed[j][1], needed[j][2], needed[j][3]) << when;
      }
    }
  }
}

// Walks the writers of every blob in layer order: its producer (a net input has none), then each
// layer in place on it. Layer i in place overwrites what the blob's previous writer left there;
// only when that writer runs backward and its backward pass reads those values must they come
// back after layer i's backward pass, which runs just before. Chains come right one layer at a
// time: each in-place layer restores what its own previous writer left.
template <typename Dtype>
void Net<Dtype>::RecordInPlaceRestores() {
  struct Writer {
    int layer;
    int top;
    bool in_place;
  };
  std::vector<Writer> last_writer(blobs_.size(), Writer{-1, -1, false});
  in_place_restores_.clear();
  for (size_t i = 0; i < layers_.size(); ++i) {
    for (size_t j = 0; j < top_ids_[i].size(); ++j) {
      const int blob_id = top_ids_[i][j];
      const bool in_place = j < bottom_ids_[i].size() && bottom_ids_[i][j] == blob_id;
      const Writer previous = last_writer[blob_id];
      last_writer[blob_id] = Writer{static_cast<int>(i), static_cast<int>(j), in_place};
      if (!in_place || previous.layer < 0 || blobs_[blob_id]->count() == 0 ||
          !layer_needs_backward_[previous.layer] ||
          !layers_[previous.layer]->BackwardReadsTopData(previous.top, previous.in_place)) {
        continue;
      }
      InPlaceRestore restore;
      restore.layer = static_cast<int>(i);
      restore.blob = blobs_[blob_id].get();
      restore.kept = layers_[i]->InPlaceInputCopy(static_cast<int>(j));
      if (restore.kept == nullptr) {
        restore.saved.reset(new Blob<Dtype>());
        restore.kept = restore.saved.get();
      }
      in_place_restores_.push_back(restore);
    }
  }
}

template <typename Dtype>
void Net<Dtype>::GetLearningRateAndWeightDecay() {
  LOG(INFO) << "Collecting Learning Rate and Weight Decay.";
  for (size_t i = 0; i < layers_.size(); ++i) {
    std::vector<std::shared_ptr<Blob<Dtype>>>& layer_blobs = layers_[i]->blobs();
    const std::string& name = layer_names_[i];
    for (size_t j = 0; j < layer_blobs.size(); ++j) {
      params_.push_back(layer_blobs[j]);
    }
    if (layers_[i]->layer_param().blobs_lr_size()) {
      CHECK_EQ(layers_[i]->layer_param().blobs_lr_size(), layer_blobs.size())
          << MultiplierCountText(name, "blobs_lr", layers_[i]->layer_param().blobs_lr_size(),
                                 layer_blobs.size());
      for (int j = 0; j < layers_[i]->layer_param().blobs_lr_size(); ++j) {
        const float local_lr = layers_[i]->layer_param().blobs_lr(j);
        CHECK_GE(local_lr, 0.) << MultiplierValueText(name, "blobs_lr", j,
                                                      layers_[i]->layer_param().blobs_lr_size());
        params_lr_.push_back(local_lr);
      }
    } else {
      params_lr_.insert(params_lr_.end(), layer_blobs.size(), 1.f);
    }
    if (layers_[i]->layer_param().weight_decay_size()) {
      CHECK_EQ(layers_[i]->layer_param().weight_decay_size(), layer_blobs.size())
          << MultiplierCountText(name, "weight_decay",
                                 layers_[i]->layer_param().weight_decay_size(), layer_blobs.size());
      for (int j = 0; j < layers_[i]->layer_param().weight_decay_size(); ++j) {
        const float local_decay = layers_[i]->layer_param().weight_decay(j);
        CHECK_GE(local_decay, 0.) << MultiplierValueText(
            name, "weight_decay", j, layers_[i]->layer_param().weight_decay_size());
        params_weight_decay_.push_back(local_decay);
      }
    } else {
      params_weight_decay_.insert(params_weight_decay_.end(), layer_blobs.size(), 1.f);
    }
  }
}

template <typename Dtype>
const std::vector<Blob<Dtype>*>& Net<Dtype>::ForwardPrefilled() {
  const size_t restores = in_place_restores_.size();
  size_t next = 0;
  for (size_t i = 0; i < layers_.size(); ++i) {
    for (; next < restores && in_place_restores_[next].layer == static_cast<int>(i); ++next) {
      InPlaceRestore& restore = in_place_restores_[next];
      if (restore.saved) {
        restore.saved->CopyFrom(*restore.blob, false, true);
      }
    }
    layers_[i]->Forward(bottom_vecs_[i], &top_vecs_[i]);
  }
  return net_output_blobs_;
}

// Fewer blobs than inputs are allowed: they fill the first inputs in order, and the rest keep
// their contents. With two inputs and one blob given, input 1 is reused from before.
template <typename Dtype>
const std::vector<Blob<Dtype>*>& Net<Dtype>::Forward(const std::vector<Blob<Dtype>*>& bottom) {
  CHECK_LE(bottom.size(), net_input_blobs_.size())
      << "Net::Forward was given " << bottom.size() << " blobs for a net with "
      << net_input_blobs_.size() << " inputs.";
  for (size_t i = 0; i < bottom.size(); ++i) {
    // Values only, never a reshape: the inputs keep their buffers between passes.
    net_input_blobs_[i]->CopyFrom(*bottom[i]);
  }
  return ForwardPrefilled();
}

// Takes and returns serialized BlobProtoVector messages. Unlike the list form, it requires one
// blob for each input.
template <typename Dtype>
std::string Net<Dtype>::Forward(const std::string& input_blob_protos) {
  BlobProtoVector blob_proto_vec;
  // A net without inputs ignores the string altogether, so it may hold anything.
  if (!net_input_blobs_.empty()) {
    CHECK(blob_proto_vec.ParseFromString(input_blob_protos))
        << "Net::Forward: the input string is not a serialized BlobProtoVector.";
    CHECK_EQ(blob_proto_vec.blobs_size(), net_input_blobs_.size()) << "Incorrect input size.";
    for (int i = 0; i < blob_proto_vec.blobs_size(); ++i) {
      // The same rule as the list form: an input keeps its shape.
      const BlobProto& proto = blob_proto_vec.blobs(i);
      const Blob<Dtype>& input = *net_input_blobs_[i];
      if (proto.num() != input.num() || proto.channels() != input.channels() ||
          proto.height() != input.height() || proto.width() != input.width()) {
        LOG(FATAL) << "Trying to copy blobs of different sizes.";
      }
      CheckStoredValueCount(proto, "Net::Forward: input blob " + std::to_string(i));
      net_input_blobs_[i]->FromProto(proto);
    }
  }
  ForwardPrefilled();
  // The message still holds the inputs, and add_blobs appends, so without clearing the reply would
  // list the inputs before the outputs.
  blob_proto_vec.Clear();
  for (size_t i = 0; i < net_output_blobs_.size(); ++i) {
    net_output_blobs_[i]->ToProto(blob_proto_vec.add_blobs());
  }
  std::string output;
  blob_proto_vec.SerializeToString(&output);
  return output;
}

template <typename Dtype>
Dtype Net<Dtype>::Backward() {
  Dtype loss = 0;
  // The restores from the last. A layer that has some needs backward, as its bottom's writer does.
  size_t next = in_place_restores_.size();
  for (int i = static_cast<int>(layers_.size()) - 1; i >= 0; --i) {
    if (layer_needs_backward_[i]) {
      loss = layers_[i]->Backward(top_vecs_[i], true, &bottom_vecs_[i]) + loss;
    }
    for (; next > 0 && in_place_restores_[next - 1].layer == i; --next) {
      const InPlaceRestore& restore = in_place_restores_[next - 1];
      // Nothing is kept before the first Forward, and then there is nothing to put back.
      if (restore.kept->count() == restore.blob->count()) {
        restore.blob->CopyFrom(*restore.kept);
      }
    }
  }
  return loss;
}

// Covers every collected parameter, including those with rate 0. The lists params_lr_ and
// params_weight_decay_ are not read here, so they have no effect unless the caller applies them
// beforehand.
template <typename Dtype>
void Net<Dtype>::Update() {
  for (size_t i = 0; i < params_.size(); ++i) {
    params_[i]->Update();
  }
}

template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFrom(const NetParameter& param) {
  // Stored layers per name: every copy of a name is applied in turn, so the last one stays. That
  // is said once per name of the net that is stored more than once.
  std::map<std::string, int> copies;
  for (int i = 0; i < param.layers_size(); ++i) {
    ++copies[param.layers(i).layer().name()];
  }
  for (int i = 0; i < param.layers_size(); ++i) {
    const LayerParameter& source_layer = param.layers(i).layer();
    const std::string& source_layer_name = source_layer.name();
    size_t target_layer_id = 0;
    while (target_layer_id != layer_names_.size() &&
           layer_names_[target_layer_id] != source_layer_name) {
      ++target_layer_id;
    }
    if (target_layer_id == layer_names_.size()) {
      continue;
    }
    int& stored_copies = copies[source_layer_name];
    if (stored_copies > 1) {
      LOG(WARNING) << "The trained weights store layer " << source_layer_name << " "
                   << stored_copies << " times: each copy is applied in turn to the net's layer "
                   << source_layer_name << ", so the last one stays.";
      stored_copies = 0;  // warned
    }
    std::vector<std::shared_ptr<Blob<Dtype>>>& target_blobs = layers_[target_layer_id]->blobs();
    CHECK_EQ(target_blobs.size(), source_layer.blobs_size())
        << "Incompatible number of blobs for layer " << source_layer_name;
    for (size_t j = 0; j < target_blobs.size(); ++j) {
      CHECK_EQ(target_blobs[j]->num(), source_layer.blobs(j).num());
      CHECK_EQ(target_blobs[j]->channels(), source_layer.blobs(j).channels());
      CHECK_EQ(target_blobs[j]->height(), source_layer.blobs(j).height());
      CHECK_EQ(target_blobs[j]->width(), source_layer.blobs(j).width());
      CheckStoredValueCount(source_layer.blobs(j),
                            "Layer " + source_layer_name + ": trained blob " + std::to_string(j));
      target_blobs[j]->FromProto(source_layer.blobs(j));
    }
  }
}

// Expects the binary message format, while the constructor that takes a file name reads text.
template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFrom(const std::string trained_filename) {
  NetParameter param;
  ReadProtoFromBinaryFile(trained_filename, &param);
  CopyTrainedLayersFrom(param);
}

// Replaces whatever param held. The layers are written as they stand after Init, so the split
// layers it inserted are included. The with_diff flag is handed on to each layer.
template <typename Dtype>
void Net<Dtype>::ToProto(NetParameter* param, bool with_diff) {
  param->Clear();
  param->set_name(name_);
  for (size_t i = 0; i < net_input_indices_.size(); ++i) {
    param->add_input(blob_names_[net_input_indices_[i]]);
  }
  for (size_t i = 0; i < layers_.size(); ++i) {
    LayerConnection* layer_connection = param->add_layers();
    for (size_t j = 0; j < bottom_ids_[i].size(); ++j) {
      // Indices are turned back into names. An in-place layer holds the same index in both lists,
      // so its bottom and top come out with the same name, as Init expects.
      layer_connection->add_bottom(blob_names_[bottom_ids_[i][j]]);
    }
    for (size_t j = 0; j < top_ids_[i].size(); ++j) {
      layer_connection->add_top(blob_names_[top_ids_[i][j]]);
    }
    layers_[i]->ToProto(layer_connection->mutable_layer(), with_diff);
  }
}

// The member templates are defined in this source file, so the class has to be instantiated here
// for other sources to link against it.
INSTANTIATE_CLASS(Net);

}  // namespace norix
