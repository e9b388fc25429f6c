// The prefetch protocol and the record transform shared by the input layers (see
// norix/layers/prefetch.hpp).
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/prefetch.hpp"
#include "norix/util/fork_lock.hpp"
#include "norix/util/io.hpp"

namespace norix {

namespace {

// The workers in flight in this process, counted so that a fork can wait for them.
struct Workers {
  // Guards the fields below, and stays locked across the whole of a fork: FinishWorkersBeforeFork
  // takes it and one of the two resume functions gives it back.
  std::mutex mu;
  std::condition_variable changed;  // a worker finished, or a fork ended
  // Raised by Start and lowered by Run once the body has returned, not by Join: 0 means that no
  // body is still running, though a finished worker may yet be unjoined.
  int in_flight = 0;
  bool forking = false;  // a fork waits or is under way: no worker starts
};

// Declared ahead because TheWorkers registers these three and each of them calls TheWorkers in
// turn.
void FinishWorkersBeforeFork();
void ResumeWorkersInParent();
void ResumeWorkersInChild();

// The static's initializer runs once, even when several threads arrive together, so the fork
// handlers are registered a single time, at first use.
Workers& TheWorkers() {
  static Workers* workers = [] {
    Workers* created = new Workers;  // never destroyed: a fork may come at any time
    FinishBeforeFork({FinishWorkersBeforeFork, ResumeWorkersInParent, ResumeWorkersInChild});
    return created;
  }();
  return *workers;
}

// Returns once no worker is in flight, holding the lock until the fork is over.
void FinishWorkersBeforeFork() {
  Workers& w = TheWorkers();
  std::unique_lock<std::mutex> lock(w.mu);
  // Set before the wait, which gives up the mutex while it sleeps: finishing workers can then
  // lower the count, while Start holds back new ones that would raise it again.
  w.forking = true;
  w.changed.wait(lock, [&w] { return w.in_flight == 0; });
  // Detaches the lock object without unlocking, so the mutex is still held when this function
  // returns.
  lock.release();
}

// Entered with the mutex held. Starts waiting on the flag are woken here but go on only after the
// unlock at the end.
void ResumeWorkersInParent() {
  Workers& w = TheWorkers();
  w.forking = false;
  w.changed.notify_all();
  w.mu.unlock();
}

// The parent's threads that waited on the condition variable are not in the child, which makes
// it anew rather than wake them.
void ResumeWorkersInChild() {
  // The thread that forked is the one that lives on in the child, and it holds the mutex, so it
  // can unlock it here. The count needs no reset: the fork waited for it to reach 0.
  Workers& w = TheWorkers();
  w.forking = false;
  new (&w.changed) std::condition_variable();
  w.mu.unlock();
}

}  // namespace

// Thread entry. The body's return value is dropped, and the worker counts itself out only after
// the body is done, so a waiting fork sees the batch finished rather than half written.
void* PrefetchThread::Run(void* self) {
  PrefetchThread* thread = static_cast<PrefetchThread*>(self);
  thread->body_(thread->layer_);
  Workers& w = TheWorkers();
  std::lock_guard<std::mutex> lock(w.mu);
  --w.in_flight;
  w.changed.notify_all();
  return nullptr;
}

// The new thread gets `this` and reads body_ and layer_ from it, so both are set before the thread
// is created, and the object must stay at its address until the worker is joined.
void PrefetchThread::Start(void* (*body)(void*), void* layer, const char* body_name) {
  body_ = body;
  layer_ = layer;
  Workers& w = TheWorkers();
  std::unique_lock<std::mutex> lock(w.mu);
  // Sleeps through a fork that is waiting or under way. The mutex is then kept until the return,
  // so even a body that ends at once cannot lower the count before it has been raised below.
  w.changed.wait(lock, [&w] { return !w.forking; });
  if (pthread_create(&thread_, NULL, Run, this) != 0) {
    LOG(FATAL) << "Check failed: !pthread_create(&thread_, NULL, " << body_name
               << "<Dtype>, reinterpret_cast<void*>(this)) "
               << "Pthread execution failed.";
  }
  ++w.in_flight;
  // Join compares this with its own process id to tell a worker it can join from one that belonged
  // to the parent.
  started_in_ = getpid();
  running_ = true;
}

// Pairs with one Start. After it returns the caller may read what the worker wrote, until the next
// Start hands the buffers to a new worker.
void PrefetchThread::Join(const std::string& layer_name) {
  CHECK(running_) << "Layer " << layer_name
                  << " has no prefetch worker to join: Forward needs SetUp first.";
  // Cleared ahead of both ways out, so a second Join without a Start between fails the check. A
  // forked child inherits the flag as true and passes here once, with the batch the parent's
  // worker had completed.
  running_ = false;
  // A worker of the parent, finished before the fork made this process: no thread to join here.
  if (started_in_ != getpid()) return;
  if (pthread_join(thread_, NULL) != 0) {
    LOG(FATAL) << "Check failed: !pthread_join(thread_, NULL) "
               << "Pthread joining failed.";
  }
}

// Call between Join and the next Start, as the worker writes to these same buffers. The byte
// counts come from the prefetch blobs, so the tops must hold at least as many values;
// SetUpRecordBatch gives both the same shapes.
template <typename Dtype>
void CopyPrefetchToHost(const Blob<Dtype>& prefetch_data, const Blob<Dtype>& prefetch_label,
                        std::vector<Blob<Dtype>*>* top) {
  std::memcpy((*top)[0]->mutable_cpu_data(), prefetch_data.cpu_data(),
              sizeof(Dtype) * prefetch_data.count());
  std::memcpy((*top)[1]->mutable_cpu_data(), prefetch_label.cpu_data(),
              sizeof(Dtype) * prefetch_label.count());
}

namespace {

// SetUp's check texts name the layer's members, so the locals carry their names.
template <typename Dtype>
void LoadOrZeroMean(const LayerParameter& param, const RecordShape& shape,
                    Blob<Dtype>& data_mean_) {
  const int datum_channels_ = shape.channels;
  const int datum_height_ = shape.height;
  const int datum_width_ = shape.width;
  if (param.has_meanfile()) {
    CheckPathHasNoNul(param.meanfile(), "Layer " + param.name() + ": meanfile");
    const std::string held =
        LoadMeanFile(param.meanfile(),
                     "Layer " + param.name() + " needs 1 x " + std::to_string(datum_channels_) +
                         " x " + std::to_string(datum_height_) + " x " +
                         std::to_string(datum_width_) + ", the first record's shape",
                     &data_mean_);
    // The shape must match exactly because TransformRecord indexes the mean with the record's own
    // element index; a smaller mean would be read past its end.
    CHECK_EQ(data_mean_.num(), 1) << held;
    CHECK_EQ(data_mean_.channels(), datum_channels_) << held;
    CHECK_EQ(data_mean_.height(), datum_height_) << held;
    CHECK_EQ(data_mean_.width(), datum_width_) << held;
  } else {
    // With no mean file a mean of zeros stands in, so the transform can subtract without a special
    // case.
    data_mean_.Reshape(1, datum_channels_, datum_height_, datum_width_);
    Dtype* mean = data_mean_.mutable_cpu_data();
    for (int i = 0; i < data_mean_.count(); ++i) mean[i] = Dtype(0);
  }
}

}  // namespace

// Fixes everything the workers later rely on from the settings and the first record: blob shapes,
// record shape, transform and mean. The record is checked and measured here but not written into
// the batch.
template <typename Dtype>
void SetUpRecordBatch(const LayerParameter& param, const Datum& datum, const std::string& record,
                      std::vector<Blob<Dtype>*>* top, std::shared_ptr<Blob<Dtype>>* prefetch_data,
                      std::shared_ptr<Blob<Dtype>>* prefetch_label, RecordShape* shape,
                      RecordTransform<Dtype>* transform, Blob<Dtype>* data_mean) {
  const std::string& name = param.name();
  const int batchsize = SettingAsInt(param.batchsize(), "batchsize", name);
  const int cropsize = SettingAsInt(param.cropsize(), "cropsize", name);
  const float scale = FiniteSetting(param.scale(), "scale", name);
  // Refused here rather than in the first worker, where the stop would come from another thread
  // after SetUp had returned.
  if (param.mirror() && cropsize == 0) {
    LOG(FATAL) << "Current implementation requires mirror and cropsize to be "
               << "set at the same time. Layer " << name
               << " sets mirror: true with cropsize 0; mirroring flips a crop, so set cropsize "
               << "too, or mirror: false.";
  }
  const int channels = datum.channels();
  // The batch takes the crop's size while shape and mean keep the record's: 3 x 256 x 256 records
  // with cropsize 227 give items of 3 x 227 x 227 and a mean of 3 x 256 x 256.
  const int height = cropsize > 0 ? cropsize : datum.height();
  const int width = cropsize > 0 ? cropsize : datum.width();
  CHECK_GT(channels, 0) << "Layer " << name << ": the first record has " << channels
                        << " channels.";
  CHECK_GE(datum.height(), 0) << "Layer " << name << ": the first record has height "
                              << datum.height() << ".";
  CHECK_GE(datum.width(), 0) << "Layer " << name << ": the first record has width " << datum.width()
                             << ".";
  // Checked before the blobs are shaped, so that a product too large for an int stops here with
  // the layer's name.
  SizeAsInt(SizeProduct({batchsize, channels, height, width}), "the batch's count", name, 0);
  (*top)[0]->Reshape(batchsize, channels, height, width);
  prefetch_data->reset(new Blob<Dtype>(batchsize, channels, height, width));
  LOG(INFO) << "output data size: " << (*top)[0]->num() << "," << (*top)[0]->channels() << ","
            << (*top)[0]->height() << "," << (*top)[0]->width();
  (*top)[1]->Reshape(batchsize, 1, 1, 1);
  prefetch_label->reset(new Blob<Dtype>(batchsize, 1, 1, 1));

  const int datum_height_ = datum.height();
  const int datum_width_ = datum.width();
  shape->channels = channels;
  shape->height = datum_height_;
  shape->width = datum_width_;
  // Strict also without a crop (cropsize 0), so a record of height or width 0 is refused.
  const std::string first = "Layer " + name + ": " + record + ", the first record, is " +
                            std::to_string(channels) + " x " + std::to_string(datum_height_) +
                            " x " + std::to_string(datum_width_) + "; ";
  const std::string crop = "cropsize " + std::to_string(cropsize);
  // Equality is refused because training draws rand() % (height - cropsize): a record 227 high
  // with cropsize 227 would take a remainder by 0.
  CHECK_GT(datum_height_, cropsize)
      << first
      << (cropsize > 0 ? "its height must be greater than " + crop : "a record needs 1 row or more")
      << ".";
  CHECK_GT(datum_width_, cropsize) << first
                                   << (cropsize > 0 ? "its width must be greater than " + crop
                                                    : "a record needs 1 column or more")
                                   << ".";
  shape->size =
      SizeAsInt(SizeProduct({channels, datum_height_, datum_width_}), "the record's size", name);
  transform->cropsize = cropsize;
  transform->mirror = param.mirror();
  transform->scale = static_cast<Dtype>(scale);
  // The shape comparison holds trivially for this record; what counts is the check of its
  // contents, which stops a bad first record in SetUp instead of in the worker.
  CheckRecord(datum, *shape, cropsize > 0, name, record);
  LoadOrZeroMean(param, *shape, *data_mean);
}

// Must pass before TransformRecord, which reads the record by the shape's indices without any
// bounds check of its own.
void CheckRecord(const Datum& datum, const RecordShape& shape, const bool cropping,
                 const std::string& layer, const std::string& record) {
  CHECK(datum.channels() == shape.channels && datum.height() == shape.height &&
        datum.width() == shape.width)
      << "Layer " << layer << ": " << record << " is " << datum.channels() << " x "
      << datum.height() << " x " << datum.width() << ", but the first record is " << shape.channels
      << " x " << shape.height << " x " << shape.width
      << "; every record must have the first record's shape.";
  const std::string& data = datum.data();
  // The crop path reads bytes alone, so a record that carries just float_data is refused when
  // cropping.
  if (cropping) {
    CHECK(data.size()) << "Image cropping only support uint8 data (layer " << layer << ", "
                       << record << ")";
  }
  // Bytes take precedence: when data is present float_data is neither checked nor read. A 3 x 32 x
  // 32 record needs exactly 3072 values in whichever field is used.
  if (!datum.data().empty()) {
    CHECK_EQ(static_cast<int64_t>(datum.data().size()), static_cast<int64_t>(shape.size))
        << "Layer " << layer << ": " << record << " holds " << datum.data().size()
        << " data bytes for its " << shape.size << " elements.";
  } else {
    CHECK_EQ(static_cast<int64_t>(datum.float_data_size()), static_cast<int64_t>(shape.size))
        << "Layer " << layer << ": " << record << " holds " << datum.float_data_size()
        << " float_data values for its " << shape.size << " elements.";
    // As in a mean file: a value that is not finite would spread into every value computed from
    // the batch.
    const int64_t i = FirstNonFinite(datum.float_data().data(), datum.float_data_size());
    if (i >= 0) {
      LOG(FATAL) << "Layer " << layer << ": " << record << " holds " << datum.float_data(i)
                 << " at float_data index " << i << ": record values must be finite.";
    }
  }
}

// Writes (value - mean) * scale into the slice of the batch that belongs to `item`, leaving the
// other items alone.
template <typename Dtype>
void TransformRecord(const Datum& datum, const RecordShape& shape,
                     const RecordTransform<Dtype>& transform, const Dtype* mean, const int item,
                     Dtype* batch) {
  const int channels = shape.channels;
  const int height = shape.height;
  const int width = shape.width;
  const int size = shape.size;
  const int cropsize = transform.cropsize;
  const Dtype scale = transform.scale;
  const std::string& data = datum.data();
  if (cropsize > 0) {
    int h_off, w_off;
    // For height 256 and cropsize 227 training draws an offset from 0 to 28, and any other phase
    // takes the centre, 29 / 2 = 14.
    if (Norix::phase() == Norix::TRAIN) {
      // rand() is non-negative; the offset size - cropsize itself is never drawn.
      h_off = rand() % (height - cropsize);
      w_off = rand() % (width - cropsize);
    } else {
      h_off = (height - cropsize) / 2;
      w_off = (width - cropsize) / 2;
    }
    // rand() is called here only when mirror is set, so the setting also changes which random
    // numbers the following records get.
    const bool mirrored = transform.mirror && (rand() % 2);
    Dtype* out = batch + static_cast<int64_t>(item) * channels * cropsize * cropsize;
    for (int c = 0; c < channels; ++c) {
      for (int h = 0; h < cropsize; ++h) {
        for (int w = 0; w < cropsize; ++w) {
          // Index in the uncropped record, used for the mean too. With 256 x 256 planes and both
          // offsets 14, c = 1, h = 2, w = 3 gives (256 + 2 + 14) * 256 + 3 + 14 = 69649.
          const int source = (c * height + h + h_off) * width + w + w_off;
          // Mirroring moves the destination, not the source, so each pixel still meets its own
          // mean value: with cropsize 227, w = 0 lands in column 226.
          const int column = mirrored ? cropsize - 1 - w : w;
          // Through uint8_t because char may be signed: byte 0xff has to become 255, not -1.
          const Dtype x = static_cast<Dtype>(static_cast<uint8_t>(data[source]));
          out[(c * cropsize + h) * cropsize + column] = (x - mean[source]) * scale;
        }
      }
    }
  } else {
    Dtype* out = batch + static_cast<int64_t>(item) * size;
    // Same choice of field as in CheckRecord, so the one read here is the one whose length was
    // checked.
    if (!data.empty()) {
      for (int j = 0; j < size; ++j) {
        const Dtype x = static_cast<Dtype>(static_cast<uint8_t>(data[j]));
        out[j] = (x - mean[j]) * scale;
      }
    } else {
      for (int j = 0; j < size; ++j) {
        out[j] = (static_cast<Dtype>(datum.float_data(j)) - mean[j]) * scale;
      }
    }
  }
}

// Makes a binary key fit for a message: printable ASCII is kept and other bytes become hex
// escapes, a newline for instance \x0a.
std::string PrintableKey(const std::string& key) {
  std::string out;
  for (const char ch : key) {
    // Unsigned, so that a byte of 0x80 or more is not sign-extended and prints as two hex digits.
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f) {
      out += ch;
    } else {
      // Room for the backslash, the x, two digits and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

// The templates are defined in this source file, so other sources can link only to the types
// instantiated here. LoadOrZeroMean is local and gets instantiated through SetUpRecordBatch.
#define INSTANTIATE_RECORD_HELPERS(Dtype)                                                          \
  template void CopyPrefetchToHost<Dtype>(const Blob<Dtype>&, const Blob<Dtype>&,                  \
                                          std::vector<Blob<Dtype>*>*);                             \
  template void SetUpRecordBatch<Dtype>(const LayerParameter&, const Datum&, const std::string&,   \
                                        std::vector<Blob<Dtype>*>*, std::shared_ptr<Blob<Dtype>>*, \
                                        std::shared_ptr<Blob<Dtype>>*, RecordShape*,               \
                                        RecordTransform<Dtype>*, Blob<Dtype>*);                    \
  template void TransformRecord<Dtype>(const Datum&, const RecordShape&,                           \
                                       const RecordTransform<Dtype>&, const Dtype*, int, Dtype*)

INSTANTIATE_RECORD_HELPERS(float);
INSTANTIATE_RECORD_HELPERS(double);

}  // namespace norix
