// "data": Datum records of a leveldb database, prepared one batch ahead by a prefetch worker.
#include <leveldb/db.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/util/io.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The record at the iterator, parsed; a value that is not a Datum stops the run naming its key.
void ParseRecord(const leveldb::Iterator& iter, const std::string& layer, Datum* datum) {
  CHECK(datum->ParseFromString(iter.value().ToString()))
      << "Layer " << layer << ": the record with key '" << PrintableKey(iter.key().ToString())
      << "' is not a Datum.";
}

std::string RecordName(const leveldb::Iterator& iter) {
  return "the record with key '" + PrintableKey(iter.key().ToString()) + "'";
}

// leveldb passes over a block it cannot read and reports it only through status(), also while
// the iterator stays valid on the records after it: every seek and step is checked, so that no
// record is lost without a word. where: "at its first record", "after <record name>", ...
void CheckReadable(const leveldb::Iterator& iter, const std::string& layer,
                   const std::string& source, const char* where, const std::string& record = "") {
  const leveldb::Status status = iter.status();
  if (!status.ok()) {
    LOG(FATAL) << "Layer " << layer << ": the leveldb " << source << " cannot be read " << where
               << record << ": " << status.ToString();
  }
}

}  // namespace

template <typename Dtype>
void* DataLayerPrefetch(void* layer_pointer) {
  CHECK(layer_pointer) << "The data layer prefetch worker needs its layer.";
  DataLayer<Dtype>* layer = reinterpret_cast<DataLayer<Dtype>*>(layer_pointer);
  const std::string& name = layer->layer_param_.name();
  Datum datum;
  CHECK(layer->prefetch_data_) << "Layer " << name << " has no batch to prepare.";
  Dtype* top_data = layer->prefetch_data_->mutable_cpu_data();
  Dtype* top_label = layer->prefetch_label_->mutable_cpu_data();
  const int batchsize = layer->prefetch_data_->num();
  const Dtype* mean = layer->data_mean_.cpu_data();
  const bool cropping = layer->transform_.cropsize > 0;
  const std::string& source = layer->layer_param_.source();
  for (int item = 0; item < batchsize; ++item) {
    CHECK(layer->iter_) << "Layer " << name << " has no open database.";
    CHECK(layer->iter_->Valid()) << "Layer " << name << ": the database iterator is not valid.";
    ParseRecord(*layer->iter_, name, &datum);
    const std::string record = RecordName(*layer->iter_);
    CheckRecord(datum, layer->shape_, cropping, name, record);
    TransformRecord(datum, layer->shape_, layer->transform_, mean, item, top_data);
    top_label[item] = ExactLabel<Dtype>(
        datum.label(), [&] { return "Layer " + name + ": " + record; }, "the label top");
    // Wrap silently to the first record after the last; a read that failed is no end.
    layer->iter_->Next();
    CheckReadable(*layer->iter_, name, source, "after ", record);
    if (!layer->iter_->Valid()) {
      layer->iter_->SeekToFirst();
      CheckReadable(*layer->iter_, name, source, "at its first record");
    }
  }
  return nullptr;
}

template <typename Dtype>
DataLayer<Dtype>::~DataLayer() {
  // The worker uses the iterator and the buffers: it finishes before they are released.
  thread_.JoinIfRunning(this->layer_param_.name());
}

template <typename Dtype>
void DataLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                             std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 0) << "Data Layer takes no input blobs."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 2) << "Data Layer takes two blobs as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const std::string& source = this->layer_param_.source();
  CheckPathHasNoNul(source, "Layer " + this->layer_param_.name() + ": source");
  leveldb::DB* db_temp;
  leveldb::Options options;
  options.create_if_missing = false;
  options.max_open_files = 100;
  LOG(INFO) << "Opening leveldb " << source;
  // leveldb makes the database's directory and lock file before it finds that there is no
  // database there: a source that names nothing is refused with the status leveldb would give,
  // so that a mistyped path leaves nothing behind.
  struct stat info;
  const bool missing = ::stat(source.c_str(), &info) != 0 && errno == ENOENT;
  leveldb::Status status = missing ? leveldb::Status::InvalidArgument(
                                         source, "does not exist (create_if_missing is false)")
                                   : leveldb::DB::Open(options, source, &db_temp);
  CHECK(status.ok()) << "Failed to open leveldb " << source << std::endl << status.ToString();
  db_.reset(db_temp);
  leveldb::ReadOptions read_options;
  read_options.verify_checksums = false;
  read_options.fill_cache = true;
  iter_.reset(db_->NewIterator(read_options));
  iter_->SeekToFirst();
  const std::string& name = this->layer_param_.name();
  CheckReadable(*iter_, name, source, "at its first record");
  CHECK(iter_->Valid()) << "Layer " << name << ": the leveldb " << source << " holds no records.";
  if (this->layer_param_.rand_skip()) {
    const unsigned int skip = static_cast<unsigned int>(rand()) % this->layer_param_.rand_skip();
    LOG(INFO) << "Skipping first " << skip << " data points.";
    // The walk wraps to the first record after the last; once a wrap has shown the number of
    // records, whole rounds are left out, which ends on the same record in time proportional to
    // the database rather than to the skip.
    uint64_t left = skip;
    uint64_t position = 0;  // records past the first
    while (left > 0) {
      iter_->Next();
      CheckReadable(*iter_, name, source, "while skipping records");
      --left;
      ++position;
      if (!iter_->Valid()) {
        iter_->SeekToFirst();
        CheckReadable(*iter_, name, source, "at its first record");
        left %= position;
        position = 0;
      }
    }
  }
  // Read, not consumed: the first item of the first batch reads this record again.
  Datum datum;
  ParseRecord(*iter_, this->layer_param_.name(), &datum);
  SetUpRecordBatch(this->layer_param_, datum, RecordName(*iter_), top, &prefetch_data_,
                   &prefetch_label_, &shape_, &transform_, &data_mean_);
  datum_channels_ = shape_.channels;
  datum_height_ = shape_.height;
  datum_width_ = shape_.width;
  datum_size_ = shape_.size;
  TouchPrefetchBuffers(this->layer_param_, prefetch_data_.get(), prefetch_label_.get(), data_mean_);
  thread_.Start(DataLayerPrefetch<Dtype>, reinterpret_cast<void*>(this), "DataLayerPrefetch");
}

// top: (batchsize, C, cropsize or H, cropsize or W) and (batchsize, 1, 1, 1).
template <typename Dtype>
void DataLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                   std::vector<Blob<Dtype>*>* top) {
  thread_.Join(this->layer_param_.name());
  CopyPrefetchToHost(*prefetch_data_, *prefetch_label_, top);
  thread_.Start(DataLayerPrefetch<Dtype>, reinterpret_cast<void*>(this), "DataLayerPrefetch");
}

template <typename Dtype>
Dtype DataLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                     const bool /*compute_bottom_diff*/,
                                     std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

INSTANTIATE_CLASS(DataLayer);
template void* DataLayerPrefetch<float>(void* layer_pointer);
template void* DataLayerPrefetch<double>(void* layer_pointer);

}  // namespace norix
