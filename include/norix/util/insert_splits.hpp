// Rewrites a net description so that every blob feeds at most one bottom: after a producer whose
// top is read several times, a "split" layer hands out one copy per consumer.
#pragma once

#include <string>

#include "norix/proto/norix.pb.h"

namespace norix {

void insert_splits(const NetParameter& param, NetParameter* param_split);

void configure_split_layer(const std::string& layer_name, const std::string& blob_name,
                           const int blob_idx, const int split_count,
                           LayerConnection* split_layer_connection);

std::string get_split_layer_name(const std::string& layer_name, const std::string& blob_name,
                                 const int blob_idx);

std::string get_split_blob_name(const std::string& layer_name, const std::string& blob_name,
                                const int blob_idx, const int split_idx);

}  // namespace norix
