// The input layers: batches of records from a leveldb database ("data"), of images named in a
// list file ("images"), of rows from HDF5 files ("hdf5_data") and of labelled windows cut from
// images ("window_data"). They have no bottoms, two tops (the batch and its labels), no
// parameter blobs, and a backward pass that does nothing. All but "hdf5_data" prepare the next
// batch in a prefetch worker (norix/layers/prefetch.hpp).
#pragma once

#include <hdf5.h>
#include <leveldb/db.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norix/blob.hpp"
#include "norix/layer.hpp"
#include "norix/layers/prefetch.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {

template <typename Dtype>
void* DataLayerPrefetch(void* layer_pointer);
template <typename Dtype>
void* ImagesLayerPrefetch(void* layer_pointer);
template <typename Dtype>
void* WindowDataLayerPrefetch(void* layer_pointer);

// Datum records of a leveldb database, in key order, wrapping after the last; each record
// through the record transform.
template <typename Dtype>
class DataLayer : public Layer<Dtype> {
 public:
  explicit DataLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~DataLayer() override;
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  friend void* DataLayerPrefetch<Dtype>(void* layer_pointer);

  std::shared_ptr<leveldb::DB> db_;
  std::shared_ptr<leveldb::Iterator> iter_;  // released before db_
  int datum_channels_ = 0;
  int datum_height_ = 0;
  int datum_width_ = 0;
  int datum_size_ = 0;
  PrefetchThread thread_;
  std::shared_ptr<Blob<Dtype>> prefetch_data_;
  std::shared_ptr<Blob<Dtype>> prefetch_label_;
  Blob<Dtype> data_mean_;
  RecordShape shape_;
  RecordTransform<Dtype> transform_;
};

// Images named with their labels in a list file, walked in order (reshuffled at every wrap when
// shuffling); each image read into a Datum and put through the record transform.
template <typename Dtype>
class ImagesLayer : public Layer<Dtype> {
 public:
  explicit ImagesLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~ImagesLayer() override;
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  friend void* ImagesLayerPrefetch<Dtype>(void* layer_pointer);

  std::vector<std::pair<std::string, int>> lines_;
  int lines_id_ = 0;
  int datum_channels_ = 0;
  int datum_height_ = 0;
  int datum_width_ = 0;
  int datum_size_ = 0;
  PrefetchThread thread_;
  std::shared_ptr<Blob<Dtype>> prefetch_data_;
  std::shared_ptr<Blob<Dtype>> prefetch_label_;
  Blob<Dtype> data_mean_;
  RecordShape shape_;
  RecordTransform<Dtype> transform_;
};

// Rows of the "data" and "label" datasets of the HDF5 files named in a list file, batchsize rows
// per pass, rolling over to the next file and back to the first. No worker: the main thread reads.
template <typename Dtype>
class HDF5DataLayer : public Layer<Dtype> {
 public:
  explicit HDF5DataLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~HDF5DataLayer() override {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  // Loads one file's datasets into data_blob_ and label_blob_.
  virtual void load_hdf5_file_data(const char* filename);
  // The row the next item copies, after any roll-over to the next file.
  uint64_t NextRow();

  std::vector<std::string> file_names_;
  uint32_t num_files_ = 0;
  uint32_t current_file_ = 0;
  uint64_t current_row_ = 0;
  Blob<Dtype> data_blob_;
  Blob<Dtype> label_blob_;
  // The values per row of the first file's data and label, which every later file must hold
  // (the tops keep the first file's shapes); 0 until the first file is loaded.
  int64_t row_values_[2] = {0, 0};
};

// Labelled windows of the images of a window file: each batch holds background windows, then
// foreground windows, drawn at random, cut with context padding, warped to cropsize, mirrored,
// mean-subtracted and scaled.
template <typename Dtype>
class WindowDataLayer : public Layer<Dtype> {
 public:
  explicit WindowDataLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~WindowDataLayer() override;
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override;

  // A window record: image index, label, overlap, x1, y1, x2, y2.
  enum WindowField { IMAGE_INDEX, LABEL, OVERLAP, X1, Y1, X2, Y2, NUM };

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override;
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;
  Dtype Backward_gpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override;

  friend void* WindowDataLayerPrefetch<Dtype>(void* layer_pointer);

  PrefetchThread thread_;
  std::shared_ptr<Blob<Dtype>> prefetch_data_;
  std::shared_ptr<Blob<Dtype>> prefetch_label_;
  Blob<Dtype> data_mean_;
  std::vector<std::pair<std::string, std::vector<int>>> image_table_;
  std::vector<std::vector<float>> foreground_windows_;
  std::vector<std::vector<float>> background_windows_;
  // The numbers of distinct images that the background (0) and foreground (1) windows refer to:
  // a batch stops once it has found all of a list's images unreadable.
  size_t list_images_[2] = {0, 0};
};

// The source region, output size and output offsets of one window (window_data), computed in
// Dtype as the layer does. Exposed for tests.
struct WindowGeometry {
  int x1, y1, width, height;  // the region cut from the image
  int out_w, out_h;           // its size after the resize
  int pad_w, pad_h;           // where it is written in the cropsize x cropsize item
};
template <typename Dtype>
WindowGeometry ComputeWindowGeometry(int x1, int y1, int x2, int y2, int cols, int rows,
                                     int cropsize, int context_pad, bool square, bool mirrored);

}  // namespace norix
