// The one array type: num x channels x height x width values (data) and gradients (diff), each in
// a SyncedMemory, row-major with width fastest.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "norix/common.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/syncedmem.hpp"

namespace norix {

// The product of sizes that are each at least 0, such as a shape's count: exact while it fits in
// 64 bits, and INT64_MAX beyond, so that the checks that refuse counts above INT_MAX see a value
// above it instead of a product that overflowed.
inline int64_t SizeProduct(const std::initializer_list<int64_t> sizes) {
  int64_t product = 1;
  bool saturated = false;
  for (const int64_t size : sizes) {
    if (size == 0) return 0;
    if (product > INT64_MAX / size) saturated = true;
    if (!saturated) product *= size;
  }
  return saturated ? INT64_MAX : product;
}

// A count from SizeProduct as text: its INT64_MAX stands for any larger value.
inline std::string CountText(const int64_t count) {
  return count == INT64_MAX ? "more than 2^63" : std::to_string(count);
}

template <typename Dtype>
class Blob {
 public:
  Blob() : num_(0), channels_(0), height_(0), width_(0), count_(0) {}
  Blob(int num, int channels, int height, int width);
  virtual ~Blob() {}

  // Gives the blob a new shape and fresh, lazily zero-filled buffers (also when the shape is
  // unchanged). A count of 0 keeps no buffers.
  void Reshape(int num, int channels, int height, int width);

  int num() const { return num_; }
  int channels() const { return channels_; }
  int height() const { return height_; }
  int width() const { return width_; }
  int count() const { return count_; }
  int offset(int n, int c = 0, int h = 0, int w = 0) const {
    return ((n * channels_ + c) * height_ + h) * width_ + w;
  }
  Dtype data_at(int n, int c, int h, int w) const { return *(cpu_data() + offset(n, c, h, w)); }
  Dtype diff_at(int n, int c, int h, int w) const { return *(cpu_diff() + offset(n, c, h, w)); }

  const Dtype* cpu_data() const;
  const Dtype* gpu_data() const;
  const Dtype* cpu_diff() const;
  const Dtype* gpu_diff() const;
  Dtype* mutable_cpu_data();
  Dtype* mutable_gpu_data();
  Dtype* mutable_cpu_diff();
  Dtype* mutable_gpu_diff();

  // data -= diff, on the side that holds the newest values (not the compute mode's side).
  void Update();
  void FromProto(const BlobProto& proto);
  void ToProto(BlobProto* proto, bool with_diff = false) const;
  // Copies the source's data (or diff) into this blob's, on the compute mode's side.
  void CopyFrom(const Blob<Dtype>& source, bool copy_diff = false, bool allow_reshape = false);

  const std::shared_ptr<SyncedMemory>& data() const { return data_; }
  const std::shared_ptr<SyncedMemory>& diff() const { return diff_; }

 protected:
  std::shared_ptr<SyncedMemory> data_;
  std::shared_ptr<SyncedMemory> diff_;
  int num_;
  int channels_;
  int height_;
  int width_;
  int count_;

  DISABLE_COPY_AND_ASSIGN(Blob);
};

// "num x channels x height x width", for messages.
std::string ShapeText(int num, int channels, int height, int width);

// A stored blob (trained weights, a layer's stored parameters, a matrix file) holds one value
// per element of its shape, and gradients either not at all or one per element: fewer values
// would leave the blob partly unset, more mean the blob was written for another shape. what
// names the blob in the message ("Layer ip: trained blob 0"). A shape with a negative dimension
// is left to the blob's own shape checks.
void CheckStoredValueCount(const BlobProto& proto, const std::string& what);

}  // namespace norix
