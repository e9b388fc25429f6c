// Moving schema messages, images and HDF5 datasets between files and memory. Every failure the
// caller cannot go on from is fatal; only ReadImageToDatum reports failure by its result.
#pragma once

#include <google/protobuf/message.h>
#include <hdf5.h>

#include <string>

#include "norix/blob.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {

using google::protobuf::Message;

// Wire-format files are read with a total limit of kProtoReadLimit bytes; a WARNING is logged for
// a file of kProtoWarnBytes or more.
constexpr int64_t kProtoReadLimit = 1073741824;
constexpr int64_t kProtoWarnBytes = 805306368;

void ReadProtoFromTextFile(const char* filename, Message* proto);
inline void ReadProtoFromTextFile(const std::string& filename, Message* proto) {
  ReadProtoFromTextFile(filename.c_str(), proto);
}
void WriteProtoToTextFile(const Message& proto, const char* filename);
inline void WriteProtoToTextFile(const Message& proto, const std::string& filename) {
  WriteProtoToTextFile(proto, filename.c_str());
}
void ReadProtoFromBinaryFile(const char* filename, Message* proto);
inline void ReadProtoFromBinaryFile(const std::string& filename, Message* proto) {
  ReadProtoFromBinaryFile(filename.c_str(), proto);
}
void WriteProtoToBinaryFile(const Message& proto, const char* filename);
inline void WriteProtoToBinaryFile(const Message& proto, const std::string& filename) {
  WriteProtoToBinaryFile(proto, filename.c_str());
}

// Decodes a colour image (blue, green, red) into datum, channel-planar; resizes bilinearly when
// height and width are both positive. Returns false after an ERROR line when it cannot decode.
bool ReadImageToDatum(const std::string& filename, const int label, const int height,
                      const int width, Datum* datum);

// Checks the rank (min_dim..max_dim, at most 4) and floating-point class of a dataset and shapes
// the blob from its dimensions.
template <typename Dtype>
void hdf5_load_nd_dataset_helper(hid_t file_id, const char* dataset_name, int min_dim, int max_dim,
                                 Blob<Dtype>* blob);
// The helper, then reads the whole dataset into the blob's host values.
template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name, int min_dim, int max_dim,
                          Blob<Dtype>* blob);

}  // namespace norix
