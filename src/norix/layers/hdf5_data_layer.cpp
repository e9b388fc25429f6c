// "hdf5_data": rows of the "data" and "label" datasets of the HDF5 files named in a list file,
// batchsize rows per pass, rolling over to the next file and back to the first. The main thread
// reads; there is no worker.
#include <hdf5.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/util/io.hpp"

namespace norix {

template <typename Dtype>
void HDF5DataLayer<Dtype>::load_hdf5_file_data(const char* filename) {
  LOG(INFO) << "Loading HDF5 file" << filename;
  hid_t file_id = H5Fopen(filename, H5F_ACC_RDONLY, H5P_DEFAULT);
  // Going on with the rows of an earlier file would repeat them silently (or, at SetUp, leave no
  // rows at all): a file that cannot be opened stops the run.
  if (file_id < 0) {
    LOG(FATAL) << "Failed opening HDF5 file" << filename << " (layer " << this->layer_param_.name()
               << ")";
  }
  hdf5_load_nd_dataset(file_id, "data", 2, 4, &data_blob_);
  hdf5_load_nd_dataset(file_id, "label", 1, 2, &label_blob_);
  herr_t status = H5Fclose(file_id);
  CHECK_GE(status, 0) << "Failed to close HDF5 file " << filename;
  CHECK_EQ(data_blob_.num(), label_blob_.num())
      << "Layer " << this->layer_param_.name() << ": the HDF5 file " << filename << " holds "
      << data_blob_.num() << " rows of dataset data and " << label_blob_.num()
      << " of dataset label; every data row needs its label row.";
  // A file without rows would leave a pass nothing to copy.
  CHECK_GT(data_blob_.num(), 0) << "Layer " << this->layer_param_.name() << ": the HDF5 file "
                                << filename << " holds no rows.";
  // Every row is copied as the first file's number of values: a later file must hold as many per
  // row, in whatever dimensions.
  const std::string& name = this->layer_param_.name();
  const Blob<Dtype>* blobs[2] = {&data_blob_, &label_blob_};
  const char* const datasets[2] = {"data", "label"};
  int64_t values[2];
  for (int k = 0; k < 2; ++k) {
    const Blob<Dtype>& blob = *blobs[k];
    values[k] = static_cast<int64_t>(blob.count()) / blob.num();
    LOG_IF(FATAL, values[k] == 0) << "Layer " << name << ": the rows of dataset " << datasets[k]
                                  << " in the HDF5 file " << filename << " (" << blob.num() << " x "
                                  << blob.channels() << " x " << blob.height() << " x "
                                  << blob.width() << ") hold no values; each row needs at least "
                                  << "one.";
  }
  // As in a "data" record or a mean file: a value that is not finite would spread into every value
  // computed from the batch.
  for (int k = 0; k < 2; ++k) {
    const Dtype* stored = blobs[k]->cpu_data();
    const int64_t i = FirstNonFinite(stored, blobs[k]->count());
    if (i >= 0) {
      LOG(FATAL) << "Layer " << name << ": the HDF5 file " << filename << " holds " << stored[i]
                 << " in dataset " << datasets[k] << " at row " << i / values[k] << " (value "
                 << i % values[k] << " of the row): values must be finite.";
    }
  }
  if (row_values_[0] == 0) {
    row_values_[0] = values[0];
    row_values_[1] = values[1];
  } else {
    CHECK(values[0] == row_values_[0] && values[1] == row_values_[1])
        << "Layer " << name << ": the HDF5 file " << filename << " holds " << values[0]
        << " values per data row and " << values[1] << " per label row; every file must hold "
        << "the first file's " << row_values_[0] << " and " << row_values_[1] << ".";
  }
  LOG(INFO) << "Successully loaded " << data_blob_.num() << " rows";
}

template <typename Dtype>
void HDF5DataLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                 std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 0) << "HDF5DataLayer takes no input blobs."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 2) << "HDF5DataLayer takes two blobs as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const std::string& name = this->layer_param_.name();
  const std::string& source = this->layer_param_.source();
  const int batchsize = SettingAsInt(this->layer_param_.batchsize(), "batchsize", name);
  CheckPathHasNoNul(source, "Layer " + name + ": source");
  LOG(INFO) << "Loading filename from " << source;
  file_names_.clear();
  std::ifstream source_file(source.c_str());
  CHECK(source_file.is_open()) << "Layer " << name << ": cannot open the HDF5 file list " << source;
  ListFileTokens tokens(&source_file, "Layer " + name + ": the HDF5 file list " + source);
  std::string line;
  while (tokens.Next(&line)) file_names_.push_back(line);
  source_file.close();
  CHECK(!file_names_.empty()) << "Layer " << name << ": the HDF5 file list " << source
                              << " names no files.";
  CHECK_LE(file_names_.size(), static_cast<size_t>(UINT32_MAX));
  num_files_ = static_cast<uint32_t>(file_names_.size());
  current_file_ = 0;
  LOG(INFO) << "Number of files: " << num_files_;
  load_hdf5_file_data(file_names_[current_file_].c_str());
  current_row_ = 0;
  SizeAsInt(static_cast<int64_t>(batchsize) * data_blob_.channels() * data_blob_.height() *
                data_blob_.width(),
            "the data top's count", name, 0);
  SizeAsInt(static_cast<int64_t>(batchsize) * label_blob_.channels() * label_blob_.height() *
                label_blob_.width(),
            "the label top's count", name, 0);
  (*top)[0]->Reshape(batchsize, data_blob_.channels(), data_blob_.height(), data_blob_.width());
  (*top)[1]->Reshape(batchsize, label_blob_.channels(), label_blob_.height(), label_blob_.width());
  LOG(INFO) << "output data size: " << (*top)[0]->num() << "," << (*top)[0]->channels() << ","
            << (*top)[0]->height() << "," << (*top)[0]->width();
}

// Returns the index of the row to copy next, first moving to the next file if the loaded one is
// used up. The caller advances current_row_ after copying. With three files, current_file_ runs 0,
// 1, 2 and then back to 0.
template <typename Dtype>
uint64_t HDF5DataLayer<Dtype>::NextRow() {
  if (current_row_ == static_cast<uint64_t>(data_blob_.num())) {
    if (num_files_ > 1) {
      current_file_ += 1;
      if (current_file_ == num_files_) {
        current_file_ = 0;
        LOG(INFO) << "looping around to first file";
      }
      load_hdf5_file_data(file_names_[current_file_].c_str());
    }
    // A single file gets here without a reload: its rows are still in the blobs and are served
    // again from the top.
    current_row_ = 0;
  }
  return current_row_;
}

// top: (batchsize, data channels, height, width) and (batchsize, label channels, height, width).
template <typename Dtype>
void HDF5DataLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                       std::vector<Blob<Dtype>*>* top) {
  const int batchsize = (*top)[0]->num();
  // Returns before the divisions by batchsize below and leaves the reading position where it was.
  if (batchsize == 0) return;
  const int data_count = (*top)[0]->count() / batchsize;
  const int label_data_count = (*top)[1]->count() / batchsize;
  Dtype* top_data = (*top)[0]->mutable_cpu_data();
  Dtype* top_label = (*top)[1]->mutable_cpu_data();
  // A batch may run across the end of a file. With one file of 3 rows and batchsize 5, a first
  // pass copies rows 0, 1, 2, 0, 1 and the next one starts at row 2. The end is tested when a row
  // is needed, so a pass that stops on a file's last row leaves the next load to the following
  // pass.
  for (int i = 0; i < batchsize; ++i, ++current_row_) {
    const uint64_t row = NextRow();
    // The blob's pointer is fetched anew for each row because NextRow may just have loaded another
    // file into it. Both offsets are formed in 64 bits.
    std::memcpy(&top_data[static_cast<int64_t>(i) * data_count],
                &data_blob_.cpu_data()[row * data_count], sizeof(Dtype) * data_count);
    std::memcpy(&top_label[static_cast<int64_t>(i) * label_data_count],
                &label_blob_.cpu_data()[row * label_data_count], sizeof(Dtype) * label_data_count);
  }
}

// The layer has no bottoms, so there is no gradient to write, and it adds nothing to the loss.
template <typename Dtype>
Dtype HDF5DataLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                         const bool /*compute_bottom_diff*/,
                                         std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

INSTANTIATE_CLASS(HDF5DataLayer);

}  // namespace norix
