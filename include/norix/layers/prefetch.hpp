// What the input layers that prepare their batches in a background worker share:
//   - the prefetch protocol: one worker in flight from the end of SetUp; every Forward joins it,
//     copies the finished batch into the tops and starts the next; the destructor joins it;
//   - the record transform of one Datum into one item of a batch (crop, mirror, mean, scale) and
//     the set-up that goes with it (top shapes, crop and mean checks), used by "data" and
//     "images".
// Between a worker's start and its join only the worker touches the layer's read position and
// the host buffers of its prefetch blobs; the start and the join are the synchronisation, so the
// layer's thread reads none of them until it has joined.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {

// The one worker of an input layer. The owning layer joins it in its destructor before any
// member the worker uses is released.
//
// Fork: a fork waits until every worker in flight in the process has filled its batch, and no
// worker starts until the fork is over (norix/util/fork_lock.hpp), so that a child holds every
// batch filled. A worker started before the process was forked stayed behind in the parent: the
// child's Join has nothing to wait for. A worker body must not fork.
class PrefetchThread {
 public:
  PrefetchThread() = default;
  // Creates the worker body(layer); body_name names the body in the failure message.
  void Start(void* (*body)(void*), void* layer, const char* body_name);
  // Waits for the running worker. A layer whose SetUp has not started one cannot deliver a
  // batch: that is fatal, naming the layer.
  void Join(const std::string& layer_name);
  // The destructor's join: a layer that was never set up joins nothing.
  void JoinIfRunning(const std::string& layer_name) {
    if (running_) Join(layer_name);
  }

 private:
  // The thread's entry: runs the body, then counts the worker out of those in flight.
  static void* Run(void* self);

  pthread_t thread_{};
  void* (*body_)(void*) = nullptr;
  void* layer_ = nullptr;
  pid_t started_in_ = 0;  // the process that started the running worker
  bool running_ = false;
  DISABLE_COPY_AND_ASSIGN(PrefetchThread);
};

// Step 1 of the protocol: makes the host buffers of the prefetch blobs and of the mean exist and
// hold the newest values, so that the worker's accessor calls allocate and copy nothing. A batch
// of no items (batchsize 0) has no buffer: refused, naming the layer, after the blob accessor's
// own text.
template <typename Dtype>
void TouchPrefetchBuffers(const LayerParameter& param, Blob<Dtype>* prefetch_data,
                          Blob<Dtype>* prefetch_label, const Blob<Dtype>& data_mean) {
  LOG_IF(FATAL, prefetch_data->num() == 0)
      << "Check failed: data_ Layer " << param.name() << " (" << param.type()
      << "): batchsize is 0, so its batches hold no items; set batchsize to 1 or more.";
  prefetch_data->mutable_cpu_data();
  prefetch_label->mutable_cpu_data();
  data_mean.cpu_data();
}

// The joined batch into the tops' host buffers.
// top: (batchsize, C, H, W) and (batchsize, 1, 1, 1), shaped like the prefetch blobs.
template <typename Dtype>
void CopyPrefetchToHost(const Blob<Dtype>& prefetch_data, const Blob<Dtype>& prefetch_label,
                        std::vector<Blob<Dtype>*>* top);

// The joined batch into the tops' device buffers, one host-to-device copy per top.
// top: as for CopyPrefetchToHost.
template <typename Dtype>
void CopyPrefetchToDevice(const std::shared_ptr<Blob<Dtype>>& prefetch_data_,
                          const std::shared_ptr<Blob<Dtype>>& prefetch_label_,
                          std::vector<Blob<Dtype>*>* top) {
  CUDA_CHECK(cudaMemcpy((*top)[0]->mutable_gpu_data(), prefetch_data_->cpu_data(),
                        sizeof(Dtype) * prefetch_data_->count(), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy((*top)[1]->mutable_gpu_data(), prefetch_label_->cpu_data(),
                        sizeof(Dtype) * prefetch_label_->count(), cudaMemcpyHostToDevice));
}

// The shape every record of a "data" or "images" source must have: the first record's.
struct RecordShape {
  int channels = 0;
  int height = 0;
  int width = 0;
  int size = 0;  // channels * height * width
};

// The settings the record transform reads, fixed at SetUp.
template <typename Dtype>
struct RecordTransform {
  int cropsize = 0;  // 0: no crop
  bool mirror = false;
  Dtype scale = Dtype(1);
};

// SetUp of "data" and "images" from the first record: shapes top 0 and prefetch_data to
// (batchsize, C, cropsize or H, cropsize or W), top 1 and prefetch_label to (batchsize, 1, 1, 1),
// takes the record shape, refuses a crop that is not smaller than the record and mirror without
// a crop, checks the record itself (CheckRecord; record names it), and then loads the mean file
// (of the record's shape) or zeroes the mean, so that a record claiming a huge shape is refused
// before a mean of that shape is made. Sizes are formed in 64 bits and refused when they do not
// fit the 32-bit shape members.
template <typename Dtype>
void SetUpRecordBatch(const LayerParameter& param, const Datum& datum, const std::string& record,
                      std::vector<Blob<Dtype>*>* top, std::shared_ptr<Blob<Dtype>>* prefetch_data,
                      std::shared_ptr<Blob<Dtype>>* prefetch_label, RecordShape* shape,
                      RecordTransform<Dtype>* transform, Blob<Dtype>* data_mean);

// Refuses a record that does not match the first record's shape or does not hold the elements
// it claims (data bytes, or float_data values when data is empty; a crop needs bytes). record
// names it in the message (a key, a path); layer is the layer's name.
void CheckRecord(const Datum& datum, const RecordShape& shape, bool cropping,
                 const std::string& layer, const std::string& record);

// Writes the datum as item `item` of batch: v = (x - mean[i]) * scale with i the element's
// index in the record (the mean is taken at the source position). With a crop: in the TRAIN
// phase the row offset then the column offset are rand() mod (size - cropsize), in any other
// phase the crop is centred; with mirror one more rand() flips the item when odd. The record
// must have passed CheckRecord.
// batch: (batchsize, C, cropsize or H, cropsize or W); mean: (1, C, H, W).
template <typename Dtype>
void TransformRecord(const Datum& datum, const RecordShape& shape,
                     const RecordTransform<Dtype>& transform, const Dtype* mean, int item,
                     Dtype* batch);

// A leveldb key or other record name made printable: bytes outside printable ASCII as \xHH.
std::string PrintableKey(const std::string& key);

}  // namespace norix
