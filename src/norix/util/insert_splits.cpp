/*
 * Rewrites a net so that a blob read by more than one bottom goes through a "split" layer that
 * gives each reader its own top. insert_splits first resolves each bottom to the layer or net
 * input that produced it and counts the readers, then emits the layers again with split layers
 * added and bottoms renamed. The two name functions at the end serve both the split layers' tops
 * and the renamed bottoms, which is what keeps them connected.
 */
#include "norix/util/insert_splits.hpp"

#include <glog/logging.h>

#include <map>
#include <string>
#include <utility>

namespace norix {

namespace {

// A producer is (layer index, top index); net input i is (-1, i).
typedef std::pair<int, int> Producer;
const int kInputLayer = -1;

}  // namespace

void insert_splits(const NetParameter& param, NetParameter* param_split) {
  param_split->CopyFrom(param);
  // Keeps the net's other fields and empties only the layer list, which is rebuilt below.
  // param_split must not be param itself, or the layers would be lost here.
  param_split->clear_layers();

  std::map<std::string, Producer> last_producer;
  std::map<Producer, Producer> bottom_reads;  // (layer, bottom) -> producer
  std::map<Producer, int> consumer_count;
  std::map<Producer, int> next_split;
  std::map<int, std::string> layer_name;
  layer_name[kInputLayer] = "input";

  for (int i = 0; i < param.input_size(); ++i) {
    last_producer[param.input(i)] = Producer(kInputLayer, i);
  }
  // Every bottom is resolved before anything is emitted, so the first unknown one in layer and
  // bottom order is the one reported.
  for (int i = 0; i < param.layers_size(); ++i) {
    const LayerConnection& connection = param.layers(i);
    layer_name[i] = connection.layer().name();
    // Bottoms are resolved before this layer's own tops are recorded, so a layer that reads and
    // writes "x" in place counts as a reader of the earlier "x".
    for (int j = 0; j < connection.bottom_size(); ++j) {
      const std::string& blob_name = connection.bottom(j);
      const auto found = last_producer.find(blob_name);
      if (found == last_producer.end()) {
        LOG(FATAL) << "Unknown blob input " << blob_name << " to layer " << j << " (bottom " << j
                   << " of layer " << connection.layer().name() << ")";
      }
      bottom_reads[Producer(i, j)] = found->second;
      ++consumer_count[found->second];
    }
    // A later producer of a name hides the earlier one from every later consumer.
    for (int j = 0; j < connection.top_size(); ++j) {
      last_producer[connection.top(j)] = Producer(i, j);
    }
  }

  for (int i = 0; i < param.input_size(); ++i) {
    // A producer that nobody reads has no entry yet; operator[] gives it a count of 0, so it gets
    // no split.
    const int split_count = consumer_count[Producer(kInputLayer, i)];
    if (split_count > 1) {
      configure_split_layer(layer_name[kInputLayer], param.input(i), i, split_count,
                            param_split->add_layers());
    }
  }
  for (int i = 0; i < param.layers_size(); ++i) {
    LayerConnection* connection = param_split->add_layers();
    connection->CopyFrom(param.layers(i));
    for (int j = 0; j < connection->bottom_size(); ++j) {
      const Producer& producer = bottom_reads[Producer(i, j)];
      if (consumer_count[producer] > 1) {
        const std::string& producer_name = layer_name[producer.first];
        // Readers are met in layer and bottom order and take the indices 0 to count - 1, one for
        // each top of the split layer. connection is a fresh copy, so bottom(j) is still the
        // original name here.
        connection->set_bottom(j, get_split_blob_name(producer_name, connection->bottom(j),
                                                      producer.second, next_split[producer]++));
      }
    }
    // The split follows its producer directly, ahead of the layers that read its tops.
    for (int j = 0; j < connection->top_size(); ++j) {
      const int split_count = consumer_count[Producer(i, j)];
      if (split_count > 1) {
        configure_split_layer(layer_name[i], connection->top(j), j, split_count,
                              param_split->add_layers());
      }
    }
  }
}

void configure_split_layer(const std::string& layer_name, const std::string& blob_name,
                           const int blob_idx, const int split_count,
                           LayerConnection* split_layer_connection) {
  split_layer_connection->Clear();
  split_layer_connection->add_bottom(blob_name);
  LayerParameter* split_layer_param = split_layer_connection->mutable_layer();
  split_layer_param->set_name(get_split_layer_name(layer_name, blob_name, blob_idx));
  split_layer_param->set_type("split");
  for (int k = 0; k < split_count; ++k) {
    // For blob "x", top 0 of layer "a", with a split_count of 3, the tops are "x", "x_a_0_split_1"
    // and "x_a_0_split_2".
    split_layer_connection->add_top(get_split_blob_name(layer_name, blob_name, blob_idx, k));
  }
}

std::string get_split_layer_name(const std::string& layer_name, const std::string& blob_name,
                                 const int blob_idx) {
  // blob_idx keeps the names apart when one layer produces the same blob name at two tops.
  return blob_name + "_" + layer_name + "_" + std::to_string(blob_idx) + "_split";
}

std::string get_split_blob_name(const std::string& layer_name, const std::string& blob_name,
                                const int blob_idx, const int split_idx) {
  // The first consumer keeps the blob's own name, so the split layer's top 0 is in place.
  if (split_idx == 0) {
    return blob_name;
  }
  return get_split_layer_name(layer_name, blob_name, blob_idx) + "_" + std::to_string(split_idx);
}

}  // namespace norix
