// "images": the images named in a list file, read and resized into Datum records and put through
// the record transform, one batch ahead in a prefetch worker. Its device path (a host-to-device
// copy of the finished batch) lives here too.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/util/io.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// For i = 1 .. n - 1, exchanges entries i and rand() mod (i + 1): n - 1 draws.
void ShuffleLines(std::vector<std::pair<std::string, int>>* lines) {
  for (size_t i = 1; i < lines->size(); ++i) {
    const size_t j = static_cast<size_t>(static_cast<uint64_t>(rand()) % (i + 1));
    std::swap((*lines)[i], (*lines)[j]);
  }
}

// The (path, label) pairs of an image list, in file order: a path, then a label in decimal integer
// syntax within the int range that the label top (of Dtype) holds exactly. Every pair must parse;
// a bad or missing label stops the run with the file, the line and its text, rather than dropping
// the rest of the list.
template <typename Dtype>
void ReadImageList(std::istream* in, const std::string& name,
                   std::vector<std::pair<std::string, int>>* lines) {
  ListFileTokens tokens(in, name);
  std::string filename, label_token;
  const std::string needs = "; every image path needs an integer label after it";
  while (tokens.Next(&filename)) {
    const int64_t path_line = tokens.line();
    if (!tokens.Next(&label_token)) {
      LOG(FATAL) << tokens.Where() << " (\"" << tokens.LineText() << "\"): the image " << filename
                 << " has no label" << needs << ".";
    }
    int label = 0;
    const bool parsed = ParseInt(label_token, &label);
    // A label may stand on a later line; a token there that is no label (often the next path)
    // means that the path's own line lacks one.
    if (!parsed && tokens.line() != path_line) {
      LOG(FATAL) << tokens.Where(path_line) << " (\"" << tokens.EarlierLineText(path_line)
                 << "\"): the image " << filename << " has no label" << needs
                 << " (the next token, '" << label_token << "' on line " << tokens.line()
                 << ", is none).";
    }
    if (!parsed) {
      LOG(FATAL) << tokens.Where() << " (\"" << tokens.LineText() << "\"): the label '"
                 << label_token << "' of the image " << filename
                 << " is not a whole number in the int range.";
    }
    ExactLabel<Dtype>(
        label, [&] { return tokens.Where() + " (\"" + tokens.LineText() + "\")"; },
        "the label top");
    lines->push_back(std::make_pair(filename, label));
  }
}

}  // namespace

template <typename Dtype>
void* ImagesLayerPrefetch(void* layer_pointer) {
  CHECK(layer_pointer) << "The images layer prefetch worker needs its layer.";
  ImagesLayer<Dtype>* layer = reinterpret_cast<ImagesLayer<Dtype>*>(layer_pointer);
  const LayerParameter& param = layer->layer_param_;
  const std::string& name = param.name();
  Datum datum;
  CHECK(layer->prefetch_data_) << "Layer " << name << " has no batch to prepare.";
  Dtype* top_data = layer->prefetch_data_->mutable_cpu_data();
  Dtype* top_label = layer->prefetch_label_->mutable_cpu_data();
  const int batchsize = layer->prefetch_data_->num();
  const int new_height = param.new_height();
  const int new_width = param.new_width();
  const Dtype* mean = layer->data_mean_.cpu_data();
  const bool cropping = layer->transform_.cropsize > 0;
  const int lines_size = static_cast<int>(layer->lines_.size());
  // Moves to the next entry; at the wrap the list is reshuffled when asked (n - 1 draws, made
  // after the draws of the item just written).
  const auto advance = [&] {
    layer->lines_id_++;
    if (layer->lines_id_ >= lines_size) {
      layer->lines_id_ = 0;
      if (param.shuffle_images()) ShuffleLines(&layer->lines_);
    }
  };
  for (int item = 0; item < batchsize; ++item) {
    // An entry that cannot be read is passed over (after the reader's ERROR line), so the batch
    // still holds batchsize fresh items; a whole pass without one readable image stops the run.
    int failures = 0;
    while (true) {
      CHECK_GT(lines_size, layer->lines_id_);
      const std::pair<std::string, int>& line = layer->lines_[layer->lines_id_];
      if (ReadImageToDatum(line.first, line.second, new_height, new_width, &datum)) {
        CheckRecord(datum, layer->shape_, cropping, name, "the image " + line.first);
        break;
      }
      advance();
      ++failures;
      CHECK_LT(failures, lines_size)
          << "Layer " << name << ": none of the " << lines_size << " images listed in "
          << param.source() << " could be read in a whole pass over the list.";
    }
    TransformRecord(datum, layer->shape_, layer->transform_, mean, item, top_data);
    top_label[item] = static_cast<Dtype>(datum.label());
    advance();
  }
  return nullptr;
}

template <typename Dtype>
ImagesLayer<Dtype>::~ImagesLayer() {
  thread_.JoinIfRunning(this->layer_param_.name());
}

template <typename Dtype>
void ImagesLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                               std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 0) << "Input Layer takes no input blobs."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 2) << "Input Layer takes two blobs as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const int new_height = this->layer_param_.new_height();
  const int new_width = this->layer_param_.new_width();
  const std::string& name = this->layer_param_.name();
  CHECK((new_height == 0 && new_width == 0) || (new_height > 0 && new_width > 0))
      << "Current implementation requires new_height and new_width to be setat the same time. "
      << "Layer " << name << " sets new_height = " << new_height << " and new_width = " << new_width
      << (new_height < 0 && new_width < 0 ? ": both sizes are negative"
          : new_height < 0                ? ": new_height is negative"
          : new_width < 0                 ? ": new_width is negative"
                                          : "")
      << "; both must be 0 (no resize) or both greater than 0.";
  // Every item is resized before the batch's count is known, so an item that no blob could hold
  // is refused before any image is read.
  LOG_IF(FATAL, static_cast<int64_t>(new_height) * new_width > INT_MAX / 3)
      << "Layer " << name << ": new_height = " << new_height << " and new_width = " << new_width
      << " make items of 3 x " << new_height << " x " << new_width
      << " values, more than a blob holds (" << INT_MAX << "); choose a smaller resize.";
  const std::string& source = this->layer_param_.source();
  CheckPathHasNoNul(source, "Layer " + name + ": source");
  LOG(INFO) << "Opening file " << source;
  std::ifstream infile(source.c_str());
  CHECK(infile.is_open()) << "Layer " << name << ": cannot open the image list file " << source;
  ReadImageList<Dtype>(&infile, "Layer " + name + ": the image list file " + source, &lines_);
  CHECK(!lines_.empty()) << "Layer " << name << ": the image list file " << source
                         << " names no images.";
  if (this->layer_param_.shuffle_images()) {
    LOG(INFO) << "Shuffling data";
    ShuffleLines(&lines_);
  }
  LOG(INFO) << "A total of " << lines_.size() << " images.";
  lines_id_ = 0;
  if (this->layer_param_.rand_skip()) {
    const unsigned int skip = static_cast<unsigned int>(rand()) % this->layer_param_.rand_skip();
    LOG(INFO) << "Skipping first " << skip << " data points.";
    CHECK_GT(lines_.size(), skip) << "Not enought points to skip (layer " << name << ": rand_skip "
                                  << this->layer_param_.rand_skip() << " drew a skip of " << skip
                                  << ", but the image list " << source << " holds " << lines_.size()
                                  << " images).";
    lines_id_ = static_cast<int>(skip);
  }
  // Read, not consumed: the first item of the first batch reads this entry again.
  Datum datum;
  std::string reason;
  const bool read = ReadImageToDatum(lines_[lines_id_].first, lines_[lines_id_].second, new_height,
                                     new_width, &datum, &reason);
  LOG_IF(FATAL, !read) << "Check failed: ReadImageToDatum(lines_[lines_id_].first, "
                          "lines_[lines_id_].second, new_height, new_width, &datum) "
                       << "Layer " << name << ": the image " << lines_[lines_id_].first
                       << " of the image list file " << source << " cannot be read: " << reason
                       << ".";
  SetUpRecordBatch(this->layer_param_, datum, "the image " + lines_[lines_id_].first, top,
                   &prefetch_data_, &prefetch_label_, &shape_, &transform_, &data_mean_);
  datum_channels_ = shape_.channels;
  datum_height_ = shape_.height;
  datum_width_ = shape_.width;
  datum_size_ = shape_.size;
  TouchPrefetchBuffers(this->layer_param_, prefetch_data_.get(), prefetch_label_.get(), data_mean_);
  thread_.Start(ImagesLayerPrefetch<Dtype>, reinterpret_cast<void*>(this), "ImagesLayerPrefetch");
}

// top: (batchsize, 3, cropsize or H, cropsize or W) and (batchsize, 1, 1, 1).
template <typename Dtype>
void ImagesLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                     std::vector<Blob<Dtype>*>* top) {
  thread_.Join(this->layer_param_.name());
  CopyPrefetchToHost(*prefetch_data_, *prefetch_label_, top);
  thread_.Start(ImagesLayerPrefetch<Dtype>, reinterpret_cast<void*>(this), "ImagesLayerPrefetch");
}

template <typename Dtype>
void ImagesLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                     std::vector<Blob<Dtype>*>* top) {
  thread_.Join(this->layer_param_.name());
  CopyPrefetchToDevice(prefetch_data_, prefetch_label_, top);
  thread_.Start(ImagesLayerPrefetch<Dtype>, reinterpret_cast<void*>(this), "ImagesLayerPrefetch");
}

template <typename Dtype>
Dtype ImagesLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

template <typename Dtype>
Dtype ImagesLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                       const bool /*compute_bottom_diff*/,
                                       std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

INSTANTIATE_CLASS(ImagesLayer);
template void* ImagesLayerPrefetch<float>(void* layer_pointer);
template void* ImagesLayerPrefetch<double>(void* layer_pointer);

}  // namespace norix
