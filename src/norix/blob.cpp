/*
 * Implements a four-dimensional array that keeps two buffers of equal size, the values and their
 * gradients, each able to live on host or device. Reshape sets the dimensions and allocates both
 * buffers, and the accessors hand out typed pointers after checking that a buffer exists. Update,
 * CopyFrom and the proto conversions get at the values through those buffers. Update picks host or
 * device by where the newest values are, while CopyFrom picks by the global compute mode. An empty
 * blob has no buffers, so reading or writing its elements stops at a check.
 */
#include "norix/blob.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "norix/util/math_functions.hpp"

namespace norix {

// Delegates to the default constructor first, so the members are set up before Reshape assigns the
// shape and buffers.
template <typename Dtype>
Blob<Dtype>::Blob(const int num, const int channels, const int height, const int width) : Blob() {
  Reshape(num, channels, height, width);
}

// Allocates new buffers on every call, even when the shape is unchanged, so earlier values are not
// carried over and pointers taken from the accessors before the call must not be used afterwards.
template <typename Dtype>
void Blob<Dtype>::Reshape(const int num, const int channels, const int height, const int width) {
  CHECK_GE(num, 0);
  CHECK_GE(channels, 0);
  CHECK_GE(height, 0);
  CHECK_GE(width, 0);
  // Indices are 32-bit ints: a shape whose count does not fit is refused, not wrapped.
  const int64_t count = SizeProduct({num, channels, height, width});
  // For example, 65536 x 32768 x 1 x 1 gives 2147483648, one more than INT_MAX, and is refused.
  // The product is formed in 64 bits, so the test sees the true count.
  CHECK_LE(count, static_cast<int64_t>(INT_MAX))
      << "Blob shape " << num << " x " << channels << " x " << height << " x " << width
      << " holds more elements than a 32-bit index can address.";
  num_ = num;
  channels_ = channels;
  height_ = height;
  width_ = width;
  count_ = static_cast<int>(count);
  if (count_) {
    data_.reset(new SyncedMemory(count_ * sizeof(Dtype)));
    diff_.reset(new SyncedMemory(count_ * sizeof(Dtype)));
  } else {
    // With a zero dimension both buffers are dropped, which is what makes the accessors' checks
    // fail for an empty blob.
    data_.reset();
    diff_.reset();
  }
}

template <typename Dtype>
const Dtype* Blob<Dtype>::cpu_data() const {
  CHECK(data_);
  return static_cast<const Dtype*>(data_->cpu_data());
}

template <typename Dtype>
const Dtype* Blob<Dtype>::gpu_data() const {
  CHECK(data_);
  return static_cast<const Dtype*>(data_->gpu_data());
}

template <typename Dtype>
const Dtype* Blob<Dtype>::cpu_diff() const {
  CHECK(diff_);
  return static_cast<const Dtype*>(diff_->cpu_data());
}

template <typename Dtype>
const Dtype* Blob<Dtype>::gpu_diff() const {
  CHECK(diff_);
  return static_cast<const Dtype*>(diff_->gpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_cpu_data() {
  CHECK(data_);
  return static_cast<Dtype*>(data_->mutable_cpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_gpu_data() {
  CHECK(data_);
  return static_cast<Dtype*>(data_->mutable_gpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_cpu_diff() {
  CHECK(diff_);
  return static_cast<Dtype*>(diff_->mutable_cpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_gpu_diff() {
  CHECK(diff_);
  return static_cast<Dtype*>(diff_->mutable_gpu_data());
}

// Subtracts the gradient from the values in place, as an axpy with factor -1: a value of 5 with a
// diff of 2 becomes 3. Any scaling by a learning rate must already be in the diff.
template <typename Dtype>
void Blob<Dtype>::Update() {
  CHECK(data_);
  // The side follows where the newest values are, not the compute mode, so a net run on the
  // device updates its parameters without a round trip to the host.
  switch (data_->head()) {
    case SyncedMemory::HOST_NEWER: {
      Dtype* data = mutable_cpu_data();
      norix_axpy<Dtype>(count_, Dtype(-1), cpu_diff(), data);
      break;
    }
    // When both sides hold the same values, the update runs on the device.
    case SyncedMemory::DEVICE_NEWER:
    case SyncedMemory::IN_SYNC: {
      Dtype* data = mutable_gpu_data();
      norix_gpu_axpy<Dtype>(count_, Dtype(-1), gpu_diff(), data);
      break;
    }
    default:
      LOG(FATAL) << "Syncedmem not initialized.";
  }
}

// Copies either the values or the gradients, never both in one call. Shapes are compared dimension
// by dimension, so 2 x 3 x 1 x 1 and 3 x 2 x 1 x 1 count as different although both hold 6
// elements.
template <typename Dtype>
void Blob<Dtype>::CopyFrom(const Blob& source, bool copy_diff, bool reshape) {
  if (num_ != source.num() || channels_ != source.channels() || height_ != source.height() ||
      width_ != source.width()) {
    if (reshape) {
      // This replaces both buffers, so after a reshaping copy the one that was not asked for no
      // longer has its old contents.
      Reshape(source.num(), source.channels(), source.height(), source.width());
    } else {
      LOG(FATAL) << "Trying to copy blobs of different sizes.";
    }
  }
  switch (Norix::mode()) {
    case Norix::CPU:
      if (copy_diff) {
        std::memcpy(mutable_cpu_diff(), source.cpu_diff(), sizeof(Dtype) * count_);
      } else {
        std::memcpy(mutable_cpu_data(), source.cpu_data(), sizeof(Dtype) * count_);
      }
      break;
    case Norix::GPU:
      // The copy reaches this blob's buffer directly, past the accessor's existence check; an
      // empty blob must stop at the check, not at a null buffer, whichever argument the
      // compiler evaluates first.
      if (copy_diff) {
        CHECK(diff_);
        CUDA_CHECK(cudaMemcpy(diff_->mutable_gpu_data(), source.gpu_diff(), sizeof(Dtype) * count_,
                              cudaMemcpyDeviceToDevice));
      } else {
        CHECK(data_);
        CUDA_CHECK(cudaMemcpy(data_->mutable_gpu_data(), source.gpu_data(), sizeof(Dtype) * count_,
                              cudaMemcpyDeviceToDevice));
      }
      break;
    default:
      LOG(FATAL) << "Unknown norix mode.";
  }
}

// Takes shape and values from the message. Surplus values are ignored here, whereas
// CheckStoredValueCount refuses them.
template <typename Dtype>
void Blob<Dtype>::FromProto(const BlobProto& proto) {
  Reshape(proto.num(), proto.channels(), proto.height(), proto.width());
  // A stored blob that carries fewer values than its shape promises is malformed.
  CHECK_GE(proto.data_size(), count_)
      << "BlobProto of shape " << proto.num() << " x " << proto.channels() << " x "
      << proto.height() << " x " << proto.width() << " holds " << proto.data_size()
      << " data values, fewer than its count " << count_ << ".";
  Dtype* data_vec = mutable_cpu_data();
  for (int i = 0; i < count_; ++i) data_vec[i] = proto.data(i);
  // Gradients are optional in a stored blob; without them the diff buffer stays as Reshape
  // allocated it.
  if (proto.diff_size() > 0) {
    CHECK_GE(proto.diff_size(), count_) << "BlobProto holds " << proto.diff_size()
                                        << " diff values, fewer than its count " << count_ << ".";
    Dtype* diff_vec = mutable_cpu_diff();
    for (int i = 0; i < count_; ++i) diff_vec[i] = proto.diff(i);
  }
}

// Stored values are floats, so a double blob loses precision on a round trip through the message.
template <typename Dtype>
void Blob<Dtype>::ToProto(BlobProto* proto, bool with_diff) const {
  proto->set_num(num_);
  proto->set_channels(channels_);
  proto->set_height(height_);
  proto->set_width(width_);
  // The loops below append, so without clearing, a reused message would keep its old values in
  // front of the new ones.
  proto->clear_data();
  proto->clear_diff();
  const Dtype* data_vec = cpu_data();
  for (int i = 0; i < count_; ++i) proto->add_data(static_cast<float>(data_vec[i]));
  if (with_diff) {
    const Dtype* diff_vec = cpu_diff();
    for (int i = 0; i < count_; ++i) proto->add_diff(static_cast<float>(diff_vec[i]));
  }
}

std::string ShapeText(const int num, const int channels, const int height, const int width) {
  return std::to_string(num) + " x " + std::to_string(channels) + " x " + std::to_string(height) +
         " x " + std::to_string(width);
}

// Stricter than FromProto: a 2 x 3 x 4 x 5 blob must hold exactly 120 values, and both 119 and 121
// stop here. Negative dimensions pass without a message, since no count can be formed from them;
// Reshape refuses them when the blob is loaded.
void CheckStoredValueCount(const BlobProto& proto, const std::string& what) {
  if (proto.num() < 0 || proto.channels() < 0 || proto.height() < 0 || proto.width() < 0) return;
  const int64_t count = SizeProduct({proto.num(), proto.channels(), proto.height(), proto.width()});
  // A lambda, so the text is put together only where a failure message asks for it.
  const auto shape = [&proto, count] {
    return ShapeText(proto.num(), proto.channels(), proto.height(), proto.width()) + " (" +
           CountText(count) + " elements)";
  };
  CHECK(proto.data_size() == count)
      << what << " of shape " << shape() << " holds " << proto.data_size()
      << " values: a stored blob holds exactly one value per element.";
  CHECK(proto.diff_size() == 0 || proto.diff_size() == count)
      << what << " of shape " << shape() << " holds " << proto.diff_size()
      << " gradient values: a stored blob holds none or one per element.";
}

// The member definitions live in this source file, so other files can link only against the
// element types instantiated here.
INSTANTIATE_CLASS(Blob);

}  // namespace norix
