// "window_data": labelled windows of the images listed in a window file. Each batch holds
// background windows then foreground windows, drawn at random with replacement, each cut from
// its image (with context padding, optionally square), warped to cropsize x cropsize, mirrored,
// mean-subtracted and scaled, one batch ahead in a prefetch worker. Its device path (a
// host-to-device copy of the finished batch) lives here too.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/util/io.hpp"

namespace norix {

namespace {

// The window file as whitespace-separated tokens, each with its line number, so that a fault
// names where it is.
class WindowFileTokens {
 public:
  WindowFileTokens(std::istream* in, const std::string& path) : in_(in), path_(path) {}

  // The next token, or false at the end of the file.
  bool Next(std::string* token) {
    while (words_.eof() || !(words_ >> *token)) {
      std::string text;
      if (!std::getline(*in_, text)) return false;
      ++line_;
      words_.clear();
      words_.str(text);
    }
    last_ = *token;
    return true;
  }
  // The next token, which the record needs; what names what was expected.
  std::string Need(const char* what) {
    std::string token;
    if (!Next(&token)) {
      LOG(FATAL) << "Window file " << path_ << " ends early after line " << line_ << " (token '"
                 << last_ << "'): expected " << what << ".";
    }
    return token;
  }
  int NeedInt(const char* what) {
    const std::string token = Need(what);
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(token.c_str(), &end, 10);
    if (end == token.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX) {
      Fault(token, what);
    }
    return static_cast<int>(value);
  }
  float NeedFloat(const char* what) {
    const std::string token = Need(what);
    char* end = nullptr;
    const float value = std::strtof(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') Fault(token, what);
    return value;
  }
  [[noreturn]] void Fault(const std::string& token, const std::string& what) {
    LOG(FATAL) << "Window file " << path_ << " line " << line_ << ": token '" << token
               << "' is not " << what << ".";
    abort();
  }
  int line() const { return line_; }

 private:
  std::istream* in_;
  const std::string path_;
  std::istringstream words_;
  int line_ = 0;
  std::string last_;
};

typedef WindowDataLayer<float> Fields;  // the field enumeration, the same in both instances

}  // namespace

template <typename Dtype>
WindowGeometry ComputeWindowGeometry(int x1, int y1, int x2, int y2, int cols, int rows,
                                     int cropsize, int context_pad, bool square, bool mirrored) {
  WindowGeometry g;
  if (context_pad == 0 && !square) {
    g.x1 = x1;
    g.y1 = y1;
    g.width = x2 - x1 + 1;
    g.height = y2 - y1 + 1;
    g.out_w = g.out_h = cropsize;
    g.pad_w = g.pad_h = 0;
    return g;
  }
  // Half away from zero in the element type (roundf for float, round for double).
  const auto round_int = [](Dtype v) { return static_cast<int>(std::round(v)); };
  const Dtype context_scale =
      static_cast<Dtype>(cropsize) / static_cast<Dtype>(cropsize - 2 * context_pad);
  Dtype half_height = static_cast<Dtype>(y2 - y1 + 1) * static_cast<Dtype>(0.5);
  Dtype half_width = static_cast<Dtype>(x2 - x1 + 1) * static_cast<Dtype>(0.5);
  const Dtype center_x = static_cast<Dtype>(x1) + half_width;
  const Dtype center_y = static_cast<Dtype>(y1) + half_height;
  if (square) {
    if (half_height > half_width) {
      half_width = half_height;
    } else {
      half_height = half_width;
    }
  }
  const int X1 = round_int(center_x - half_width * context_scale);
  const int X2 = round_int(center_x + half_width * context_scale);
  const int Y1 = round_int(center_y - half_height * context_scale);
  const int Y2 = round_int(center_y + half_height * context_scale);
  const int pad_x1 = std::max(0, -X1);
  const int pad_y1 = std::max(0, -Y1);
  const int pad_x2 = std::max(0, X2 - cols + 1);
  const int pad_y2 = std::max(0, Y2 - rows + 1);
  const int cx1 = X1 + pad_x1, cy1 = Y1 + pad_y1, cx2 = X2 - pad_x2, cy2 = Y2 - pad_y2;
  g.x1 = cx1;
  g.y1 = cy1;
  g.width = cx2 - cx1 + 1;
  g.height = cy2 - cy1 + 1;
  const Dtype scale_x = static_cast<Dtype>(cropsize) / static_cast<Dtype>(X2 - X1 + 1);
  const Dtype scale_y = static_cast<Dtype>(cropsize) / static_cast<Dtype>(Y2 - Y1 + 1);
  g.out_w = round_int(static_cast<Dtype>(g.width) * scale_x);
  g.out_h = round_int(static_cast<Dtype>(g.height) * scale_y);
  g.pad_h = round_int(static_cast<Dtype>(pad_y1) * scale_y);
  g.pad_w = round_int(static_cast<Dtype>(mirrored ? pad_x2 : pad_x1) * scale_x);
  if (g.pad_h + g.out_h > cropsize) g.out_h = cropsize - g.pad_h;
  if (g.pad_w + g.out_w > cropsize) g.out_w = cropsize - g.pad_w;
  return g;
}

template <typename Dtype>
void* WindowDataLayerPrefetch(void* layer_pointer) {
  WindowDataLayer<Dtype>* layer = reinterpret_cast<WindowDataLayer<Dtype>*>(layer_pointer);
  const LayerParameter& param = layer->layer_param_;
  const std::string& name = param.name();
  Dtype* top_data = layer->prefetch_data_->mutable_cpu_data();
  Dtype* top_label = layer->prefetch_label_->mutable_cpu_data();
  const Dtype* mean = layer->data_mean_.cpu_data();
  const Dtype scale = static_cast<Dtype>(param.scale());
  const int batchsize = layer->prefetch_data_->num();
  const int cropsize = static_cast<int>(param.cropsize());
  const bool mirror = param.mirror();
  const int context_pad = static_cast<int>(param.det_context_pad());
  const bool square = param.det_crop_mode() == "square";
  const int mean_width = layer->data_mean_.width();
  const int mean_height = layer->data_mean_.height();
  const int mean_off = (mean_width - cropsize) / 2;
  const int channels = 3;
  std::fill(top_data, top_data + layer->prefetch_data_->count(), Dtype(0));
  const int num_fg = static_cast<int>(static_cast<float>(batchsize) * param.det_fg_fraction());
  const int num_samples[2] = {batchsize - num_fg, num_fg};
  const std::vector<std::vector<float>>* lists[2] = {&layer->background_windows_,
                                                     &layer->foreground_windows_};
  int item_id = 0;
  for (int is_fg = 0; is_fg < 2; ++is_fg) {
    const std::vector<std::vector<float>>& windows = *lists[is_fg];
    // Images of this list found unreadable in this run; when every image the list refers to is
    // among them no window can be drawn, and the run stops.
    std::set<int> unreadable;
    for (int dummy = 0; dummy < num_samples[is_fg]; ++dummy) {
      std::vector<float> window;
      bool do_mirror = false;
      cv::Mat cv_img;
      while (true) {
        const uint64_t r = static_cast<uint64_t>(rand());
        window = windows[r % windows.size()];
        do_mirror = mirror && (rand() % 2);
        const int image_index = static_cast<int>(window[Fields::IMAGE_INDEX]);
        const std::string& path = layer->image_table_[image_index].first;
        cv_img = cv::imread(path, cv::IMREAD_COLOR);
        if (cv_img.data) break;
        // Another window is drawn in its place, so no item keeps stale values or labels.
        LOG(ERROR) << "Could not open or find file " << path;
        unreadable.insert(image_index);
        CHECK_LT(unreadable.size(), layer->list_images_[is_fg])
            << "Layer " << name << ": none of the images of the "
            << (is_fg ? "foreground" : "background") << " windows could be read.";
      }
      const int cols = cv_img.cols, rows = cv_img.rows;
      // Windows are clipped to their image; one with no pixel in it cannot be cut.
      const int wx1 = std::max(0, static_cast<int>(window[Fields::X1]));
      const int wy1 = std::max(0, static_cast<int>(window[Fields::Y1]));
      const int wx2 = std::min(cols - 1, static_cast<int>(window[Fields::X2]));
      const int wy2 = std::min(rows - 1, static_cast<int>(window[Fields::Y2]));
      CHECK(wx1 <= wx2 && wy1 <= wy2)
          << "Layer " << name << ": the window (" << window[Fields::X1] << ", "
          << window[Fields::Y1] << ", " << window[Fields::X2] << ", " << window[Fields::Y2]
          << ") of image "
          << layer->image_table_[static_cast<int>(window[Fields::IMAGE_INDEX])].first << " ("
          << cols << " x " << rows << ") has no pixel inside the image.";
      const WindowGeometry g = ComputeWindowGeometry<Dtype>(
          wx1, wy1, wx2, wy2, cols, rows, cropsize, context_pad, square, do_mirror);
      const int x1 = g.x1, y1 = g.y1, x2 = g.x1 + g.width - 1, y2 = g.y1 + g.height - 1;
      CHECK_GT(x1, -1);
      CHECK_GT(y1, -1);
      CHECK_LT(x2, cv_img.cols);
      CHECK_LT(y2, cv_img.rows);
      // A window whose scaled size rounds to nothing leaves only margins.
      if (g.out_w > 0 && g.out_h > 0) {
        cv::Mat cv_cropped_img = cv_img(cv::Rect(x1, y1, g.width, g.height));
        cv::resize(cv_cropped_img, cv_cropped_img, cv::Size(g.out_w, g.out_h), 0, 0,
                   cv::INTER_LINEAR);
        if (do_mirror) cv::flip(cv_cropped_img, cv_cropped_img, 1);
        for (int c = 0; c < channels; ++c) {
          for (int h = 0; h < cv_cropped_img.rows; ++h) {
            const cv::Vec3b* row = cv_cropped_img.ptr<cv::Vec3b>(h);
            for (int w = 0; w < cv_cropped_img.cols; ++w) {
              const Dtype pixel = static_cast<Dtype>(row[w][c]);
              const int64_t dest =
                  ((static_cast<int64_t>(item_id) * channels + c) * cropsize + h + g.pad_h) *
                      cropsize +
                  w + g.pad_w;
              const int mean_index =
                  (c * mean_height + h + g.pad_h + mean_off) * mean_width + w + g.pad_w + mean_off;
              top_data[dest] = (pixel - mean[mean_index]) * scale;
            }
          }
        }
      }
      top_label[item_id] = static_cast<Dtype>(window[Fields::LABEL]);
      item_id++;
    }
  }
  return nullptr;
}

template <typename Dtype>
WindowDataLayer<Dtype>::~WindowDataLayer() {
  thread_.JoinIfRunning(this->layer_param_.name());
}

template <typename Dtype>
void WindowDataLayer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                                   std::vector<Blob<Dtype>*>* top) {
  CHECK_EQ(bottom.size(), 0) << "Window data Layer takes no input blobs.";
  CHECK_EQ(top->size(), 2) << "Window data Layer prodcues two blobs as output.";
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const LayerParameter& param = this->layer_param_;
  const std::string& name = param.name();
  LOG(INFO) << "Window data layer:" << std::endl
            << "  foreground (object) overlap threshold: "
            << static_cast<double>(param.det_fg_threshold()) << std::endl
            << "  background (non-object) overlap threshold: "
            << static_cast<double>(param.det_bg_threshold()) << std::endl
            << "  foreground sampling fraction: " << static_cast<double>(param.det_fg_fraction());
  std::ifstream infile(param.source().c_str());
  CHECK(infile.good()) << "Failed to open window file " << param.source() << std::endl;
  WindowFileTokens tokens(&infile, param.source());
  std::map<int, int> label_hist;
  label_hist.insert(std::make_pair(0, 0));
  std::string hashtag;
  int image_index = -1;
  int channels = 0;
  // Each window's image index with the line it was read on, checked against the table below.
  std::vector<std::pair<int, int>> window_images;
  while (tokens.Next(&hashtag)) {
    CHECK_EQ(hashtag, "#");
    image_index = tokens.NeedInt("an image index");
    const int record_line = tokens.line();
    const std::string image_path = tokens.Need("an image path");
    channels = tokens.NeedInt("a channel count");
    const int height = tokens.NeedInt("an image height");
    const int width = tokens.NeedInt("an image width");
    // The worker decodes three channels and writes three-channel items.
    CHECK_EQ(channels, 3) << "Window file " << param.source() << " line " << tokens.line()
                          << ": image " << image_path << " states " << channels
                          << " channels; the layer reads three-channel images.";
    std::vector<int> image_size = {channels, height, width};
    image_table_.push_back(std::make_pair(image_path, image_size));
    const int num_windows = tokens.NeedInt("a window count");
    if (num_windows < 0) tokens.Fault(std::to_string(num_windows), "a window count");
    for (int i = 0; i < num_windows; ++i) {
      const int label = tokens.NeedInt("a window label");
      const float overlap = tokens.NeedFloat("a window overlap");
      const int x1 = tokens.NeedInt("a window corner x1");
      const int y1 = tokens.NeedInt("a window corner y1");
      const int x2 = tokens.NeedInt("a window corner x2");
      const int y2 = tokens.NeedInt("a window corner y2");
      CHECK(x1 <= x2 && y1 <= y2) << "Window file " << param.source() << " line " << tokens.line()
                                  << ": the window (" << x1 << ", " << y1 << ", " << x2 << ", "
                                  << y2 << ") is empty.";
      std::vector<float> window(NUM);
      window[IMAGE_INDEX] = image_index;
      window[LABEL] = label;
      window[OVERLAP] = overlap;
      window[X1] = x1;
      window[Y1] = y1;
      window[X2] = x2;
      window[Y2] = y2;
      if (overlap >= param.det_fg_threshold()) {
        CHECK_GT(label, 0);
        foreground_windows_.push_back(window);
        label_hist[label]++;
        window_images.push_back(std::make_pair(image_index, record_line));
      } else if (overlap < param.det_bg_threshold()) {
        window[LABEL] = 0;
        window[OVERLAP] = 0;
        background_windows_.push_back(window);
        label_hist[0]++;
        window_images.push_back(std::make_pair(image_index, record_line));
      }
    }
    if (image_index % 100 == 0) {
      LOG(INFO) << "num: " << image_index << " " << image_path << " " << image_size[0] << " "
                << image_size[1] << " " << image_size[2] << " "
                << "windows to process: " << num_windows;
    }
  }
  CHECK(!image_table_.empty()) << "Window file " << param.source() << " holds no image record.";
  for (const std::pair<int, int>& w : window_images) {
    CHECK(w.first >= 0 && w.first < static_cast<int>(image_table_.size()))
        << "Window file " << param.source() << " line " << w.second << ": image index " << w.first
        << " is not in the table of " << image_table_.size() << " images.";
  }
  LOG(INFO) << "Number of images: " << image_index + 1;
  for (std::map<int, int>::iterator it = label_hist.begin(); it != label_hist.end(); ++it) {
    LOG(INFO) << "class " << it->first << " has " << label_hist[it->first] << " samples";
  }
  LOG(INFO) << "Amount of context padding: " << param.det_context_pad();
  LOG(INFO) << "Crop mode: " << param.det_crop_mode();

  const int cropsize = static_cast<int>(SettingAsInt(param.cropsize(), "cropsize", name));
  CHECK_GT(cropsize, 0);
  const int batchsize = SettingAsInt(param.batchsize(), "batchsize", name);
  const float det_fg_fraction = param.det_fg_fraction();
  CHECK(det_fg_fraction >= 0 && det_fg_fraction <= 1)
      << "Layer " << name << ": det_fg_fraction = " << det_fg_fraction << " must lie in [0, 1].";
  // A context scale cs / (cs - 2 p) that is infinite or negative leaves no crop.
  CHECK_GT(static_cast<int64_t>(cropsize) - 2 * static_cast<int64_t>(param.det_context_pad()), 0)
      << "Layer " << name << ": det_context_pad = " << param.det_context_pad()
      << " leaves no crop of cropsize " << cropsize << ".";
  const int num_fg = static_cast<int>(static_cast<float>(batchsize) * det_fg_fraction);
  CHECK(num_fg == 0 || !foreground_windows_.empty())
      << "Layer " << name << ": a batch draws " << num_fg << " foreground windows, but "
      << param.source() << " has none.";
  CHECK(batchsize - num_fg == 0 || !background_windows_.empty())
      << "Layer " << name << ": a batch draws " << batchsize - num_fg << " background windows, but "
      << param.source() << " has none.";
  for (int is_fg = 0; is_fg < 2; ++is_fg) {
    std::set<int> images;
    for (const std::vector<float>& w : is_fg ? foreground_windows_ : background_windows_) {
      images.insert(static_cast<int>(w[IMAGE_INDEX]));
    }
    list_images_[is_fg] = images.size();
  }

  SizeAsInt(static_cast<int64_t>(batchsize) * channels * cropsize * cropsize, "the batch's count",
            name, 0);
  (*top)[0]->Reshape(batchsize, channels, cropsize, cropsize);
  prefetch_data_.reset(new Blob<Dtype>(batchsize, channels, cropsize, cropsize));
  LOG(INFO) << "output data size: " << (*top)[0]->num() << "," << (*top)[0]->channels() << ","
            << (*top)[0]->height() << "," << (*top)[0]->width();
  (*top)[1]->Reshape(batchsize, 1, 1, 1);
  prefetch_label_.reset(new Blob<Dtype>(batchsize, 1, 1, 1));
  if (param.has_meanfile()) {
    LOG(INFO) << "Loading mean file from" << param.meanfile();
    BlobProto blob_proto;
    ReadProtoFromBinaryFile(param.meanfile().c_str(), &blob_proto);
    data_mean_.FromProto(blob_proto);
    CHECK_EQ(data_mean_.num(), 1);
    CHECK_EQ(data_mean_.width(), data_mean_.height());
    CHECK_EQ(data_mean_.channels(), channels);
    // The worker reads the centred cropsize x cropsize part of the mean.
    CHECK_GE(data_mean_.width(), cropsize)
        << "Layer " << name << ": the mean image (" << data_mean_.width() << " x "
        << data_mean_.height() << ") is smaller than cropsize " << cropsize << ".";
  } else {
    data_mean_.Reshape(1, channels, cropsize, cropsize);
    Dtype* mean = data_mean_.mutable_cpu_data();
    for (int i = 0; i < data_mean_.count(); ++i) mean[i] = Dtype(0);
  }
  TouchPrefetchBuffers(prefetch_data_.get(), prefetch_label_.get(), data_mean_);
  thread_.Start(WindowDataLayerPrefetch<Dtype>, reinterpret_cast<void*>(this),
                "WindowDataLayerPrefetch");
}

// top: (batchsize, 3, cropsize, cropsize) and (batchsize, 1, 1, 1).
template <typename Dtype>
void WindowDataLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                         std::vector<Blob<Dtype>*>* top) {
  thread_.Join(this->layer_param_.name());
  CopyPrefetchToHost(*prefetch_data_, *prefetch_label_, top);
  thread_.Start(WindowDataLayerPrefetch<Dtype>, reinterpret_cast<void*>(this),
                "WindowDataLayerPrefetch");
}

template <typename Dtype>
void WindowDataLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& /*bottom*/,
                                         std::vector<Blob<Dtype>*>* top) {
  thread_.Join(this->layer_param_.name());
  CopyPrefetchToDevice(prefetch_data_, prefetch_label_, top);
  thread_.Start(WindowDataLayerPrefetch<Dtype>, reinterpret_cast<void*>(this),
                "WindowDataLayerPrefetch");
}

template <typename Dtype>
Dtype WindowDataLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                           const bool /*compute_bottom_diff*/,
                                           std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

template <typename Dtype>
Dtype WindowDataLayer<Dtype>::Backward_gpu(const std::vector<Blob<Dtype>*>& /*top*/,
                                           const bool /*compute_bottom_diff*/,
                                           std::vector<Blob<Dtype>*>* /*bottom*/) {
  return Dtype(0);
}

INSTANTIATE_CLASS(WindowDataLayer);
template void* WindowDataLayerPrefetch<float>(void* layer_pointer);
template void* WindowDataLayerPrefetch<double>(void* layer_pointer);
template WindowGeometry ComputeWindowGeometry<float>(int, int, int, int, int, int, int, int, bool,
                                                     bool);
template WindowGeometry ComputeWindowGeometry<double>(int, int, int, int, int, int, int, int, bool,
                                                      bool);

}  // namespace norix
