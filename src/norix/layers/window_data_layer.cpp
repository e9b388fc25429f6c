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
#include <iomanip>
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
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The tokens of a window file, read as the record needs them; a fault names the line.
class WindowFileTokens {
 public:
  WindowFileTokens(std::istream* in, const std::string& path, const std::string& layer)
      : tokens_(in, "Window file " + path, "Layer " + layer), path_(path) {}

  // The record whose windows are being read, for the messages of a window count that does not
  // match the windows that follow.
  void StartRecord(const int index, const int64_t line, const int windows) {
    record_ = index;
    record_line_ = line;
    record_windows_ = windows;
  }
  void StartWindow(const int window) { window_ = window; }
  void EndRecord() { window_ = -1; }
  // " (window i of the n that image record k at line l states)" while windows are read.
  std::string WindowContext() const {
    if (window_ < 0) return "";
    return " (window " + std::to_string(window_ + 1) + " of the " +
           std::to_string(record_windows_) + " that image record " + std::to_string(record_) +
           " at line " + std::to_string(record_line_) + " states)";
  }
  // Of the record before the one being started, for a record that does not start with "#".
  std::string RecordContext() const {
    if (record_ < 0) return "";
    return "; if it is a window of image record " + std::to_string(record_) + " (line " +
           std::to_string(record_line_) + "), that record's window count " +
           std::to_string(record_windows_) + " is smaller than its windows";
  }

  // The next token, or false at the end of the file.
  bool Next(std::string* token) {
    if (!tokens_.Next(token)) return false;
    last_ = *token;
    return true;
  }
  // The next token, which the record needs; what names what was expected.
  std::string Need(const char* what) {
    std::string token;
    if (!Next(&token)) {
      LOG(FATAL) << "Window file " << path_ << " ends early after line " << tokens_.line()
                 << " (token '" << last_ << "'): expected " << what << WindowContext() << ".";
    }
    return token;
  }
  int NeedInt(const char* what) {
    const std::string token = Need(what);
    int value = 0;
    if (!ParseInt(token, &value)) {
      // The next record began before the stated number of windows was read.
      if (token == "#" && window_ >= 0) {
        LOG(FATAL) << tokens_.Where() << ": '#' starts an image record where " << what
                   << " was expected" << WindowContext() << ": the window count is larger "
                   << "than the windows that follow.";
      }
      Fault(token, what);
    }
    return value;
  }
  float NeedFloat(const char* what) {
    const std::string token = Need(what);
    char* end = nullptr;
    const float value = std::strtof(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') Fault(token, what);
    return value;
  }
  [[noreturn]] void Fault(const std::string& token, const std::string& what) {
    LOG(FATAL) << tokens_.Where() << ": token '" << token << "' is not " << what << ".";
    abort();
  }
  // "Window file <path> line <n>", the line of the last token.
  std::string Where() const { return tokens_.Where(); }
  int64_t line() const { return tokens_.line(); }
  std::string LineText() { return tokens_.LineText(); }

 private:
  ListFileTokens tokens_;
  const std::string path_;
  std::string last_;
  int record_ = -1;  // no record read yet
  int64_t record_line_ = 0;
  int record_windows_ = 0;
  int window_ = -1;  // none being read
};

// What a kept window (foreground or background) must be for its record to hold it: corners in
// order, and values that its floats give back unchanged as ints. layer names the layer.
void CheckKeptWindow(const WindowFileTokens& tokens, const std::string& layer, const int label,
                     const bool foreground, const int (&corner)[4]) {
  CHECK(corner[0] <= corner[2] && corner[1] <= corner[3])
      << tokens.Where() << ": the window (" << corner[0] << ", " << corner[1] << ", " << corner[2]
      << ", " << corner[3] << ") is empty.";
  const char* const names[4] = {"x1", "y1", "x2", "y2"};
  for (int k = 0; k < 4; ++k) {
    // Ints from 2^31 - 64 up round to the float 2^31, which no int holds.
    const float stored = static_cast<float>(corner[k]);
    CHECK(stored < 2147483648.0f) << tokens.Where() << ": the window corner " << names[k] << " = "
                                  << corner[k] << " becomes " << std::fixed << std::setprecision(0)
                                  << stored
                                  << " in the window record's floats, outside the int range.";
  }
  // A background window's label becomes 0.
  if (foreground) {
    ExactLabel<float>(
        label, [&] { return "Layer " + layer + ": " + tokens.Where(); },
        "the window record's floats");
  }
}

typedef WindowDataLayer<float> Fields;  // the field enumeration, the same in both instances

}  // namespace

template <typename Dtype>
WindowGeometry ComputeWindowGeometry(int x1, int y1, int x2, int y2, int cols, int rows,
                                     int cropsize, int context_pad, bool square, bool mirrored) {
  WindowGeometry g;
  // The region cut from the image, from clipped corners; a region with no pixel in the image has
  // a width or height of 0 (and a corner kept in [0, size]).
  const auto region = [&](int64_t cx1, int64_t cy1, int64_t cx2, int64_t cy2) {
    g.x1 = static_cast<int>(std::min<int64_t>(cx1, cols));
    g.y1 = static_cast<int>(std::min<int64_t>(cy1, rows));
    g.width = static_cast<int>(std::max<int64_t>(0, cx2 - cx1 + 1));
    g.height = static_cast<int>(std::max<int64_t>(0, cy2 - cy1 + 1));
  };
  if (context_pad == 0 && !square) {
    // Plain warp takes the window as it is; the parts outside the image are left out so that
    // nothing is read beyond it.
    region(std::max(0, x1), std::max(0, y1), std::min(cols - 1, x2), std::min(rows - 1, y2));
    g.out_w = g.out_h = cropsize;
    g.pad_w = g.pad_h = 0;
    return g;
  }
  // The enlarged window is cut to the image below, and the cut becomes margins. Sizes and corners
  // are formed in 64 bits: a window may span the whole int range.
  // Half away from zero in the element type (roundf for float, round for double).
  const auto round_int = [](Dtype v) { return static_cast<int64_t>(std::round(v)); };
  const Dtype context_scale =
      static_cast<Dtype>(cropsize) / static_cast<Dtype>(cropsize - 2 * context_pad);
  Dtype half_height =
      static_cast<Dtype>(static_cast<int64_t>(y2) - y1 + 1) * static_cast<Dtype>(0.5);
  Dtype half_width =
      static_cast<Dtype>(static_cast<int64_t>(x2) - x1 + 1) * static_cast<Dtype>(0.5);
  const Dtype center_x = static_cast<Dtype>(x1) + half_width;
  const Dtype center_y = static_cast<Dtype>(y1) + half_height;
  if (square) {
    if (half_height > half_width) {
      half_width = half_height;
    } else {
      half_height = half_width;
    }
  }
  const int64_t X1 = round_int(center_x - half_width * context_scale);
  const int64_t X2 = round_int(center_x + half_width * context_scale);
  const int64_t Y1 = round_int(center_y - half_height * context_scale);
  const int64_t Y2 = round_int(center_y + half_height * context_scale);
  const int64_t pad_x1 = std::max<int64_t>(0, -X1);
  const int64_t pad_y1 = std::max<int64_t>(0, -Y1);
  const int64_t pad_x2 = std::max<int64_t>(0, X2 - cols + 1);
  const int64_t pad_y2 = std::max<int64_t>(0, Y2 - rows + 1);
  region(X1 + pad_x1, Y1 + pad_y1, X2 - pad_x2, Y2 - pad_y2);
  if (g.width == 0 || g.height == 0) {
    g.out_w = g.out_h = g.pad_w = g.pad_h = 0;  // nothing to cut: the caller refuses the window
    return g;
  }
  const Dtype scale_x = static_cast<Dtype>(cropsize) / static_cast<Dtype>(X2 - X1 + 1);
  const Dtype scale_y = static_cast<Dtype>(cropsize) / static_cast<Dtype>(Y2 - Y1 + 1);
  // Each of these is at most about cropsize: the cut parts lie within the enlarged window.
  g.out_w = static_cast<int>(round_int(static_cast<Dtype>(g.width) * scale_x));
  g.out_h = static_cast<int>(round_int(static_cast<Dtype>(g.height) * scale_y));
  g.pad_h = static_cast<int>(round_int(static_cast<Dtype>(pad_y1) * scale_y));
  g.pad_w = static_cast<int>(round_int(static_cast<Dtype>(mirrored ? pad_x2 : pad_x1) * scale_x));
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
        if (ReadColourImage(path, &cv_img)) break;
        // Another window is drawn in its place, so no item keeps stale values or labels.
        unreadable.insert(image_index);
        CHECK_LT(unreadable.size(), layer->list_images_[is_fg])
            << "Layer " << name << ": none of the images of the "
            << (is_fg ? "foreground" : "background") << " windows could be read.";
      }
      const int cols = cv_img.cols, rows = cv_img.rows;
      // SetUp kept only corners that their floats give back as ints.
      const int wx1 = static_cast<int>(window[Fields::X1]);
      const int wy1 = static_cast<int>(window[Fields::Y1]);
      const int wx2 = static_cast<int>(window[Fields::X2]);
      const int wy2 = static_cast<int>(window[Fields::Y2]);
      const WindowGeometry g = ComputeWindowGeometry<Dtype>(
          wx1, wy1, wx2, wy2, cols, rows, cropsize, context_pad, square, do_mirror);
      const std::string& path =
          layer->image_table_[static_cast<int>(window[Fields::IMAGE_INDEX])].first;
      CHECK(g.width > 0 && g.height > 0)
          << "Layer " << name << ": the window (" << wx1 << ", " << wy1 << ", " << wx2 << ", "
          << wy2 << ") of image " << path << " (" << cols << " x " << rows
          << ") has no pixel inside the image"
          << (context_pad > 0 || square ? ", even with its context" : "") << ".";
      const int x1 = g.x1, y1 = g.y1, x2 = g.x1 + g.width - 1, y2 = g.y1 + g.height - 1;
      CHECK_GT(x1, -1);
      CHECK_GT(y1, -1);
      CHECK_LT(x2, cv_img.cols);
      CHECK_LT(y2, cv_img.rows);
      // A window whose scaled size rounds to nothing leaves only margins.
      if (g.out_w > 0 && g.out_h > 0) {
        cv::Mat cv_cropped_img;
        try {
          cv::resize(cv_img(cv::Rect(x1, y1, g.width, g.height)), cv_cropped_img,
                     cv::Size(g.out_w, g.out_h), 0, 0, cv::INTER_LINEAR);
          if (do_mirror) cv::flip(cv_cropped_img, cv_cropped_img, 1);
        } catch (const cv::Exception& e) {
          LOG(FATAL) << "Layer " << name << ": OpenCV could not cut the window (" << x1 << ", "
                     << y1 << ", " << x2 << ", " << y2 << ") of image " << path << " to " << g.out_w
                     << " x " << g.out_h << ": " << e.err;
        }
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
  CHECK_EQ(bottom.size(), 0) << "Window data Layer takes no input blobs."
                             << BlobCountDetail(this->layer_param_, "bottom", bottom.size());
  CHECK_EQ(top->size(), 2) << "Window data Layer prodcues two blobs as output."
                           << BlobCountDetail(this->layer_param_, "top", top->size());
  CheckNotInPlace(bottom, *top, this->layer_param_);
  const LayerParameter& param = this->layer_param_;
  const std::string& name = param.name();
  LOG(INFO) << "Window data layer:" << std::endl
            << "  foreground (object) overlap threshold: "
            << static_cast<double>(param.det_fg_threshold()) << std::endl
            << "  background (non-object) overlap threshold: "
            << static_cast<double>(param.det_bg_threshold()) << std::endl
            << "  foreground sampling fraction: " << static_cast<double>(param.det_fg_fraction());
  // The thresholds are only compared with the overlaps, which infinities do well.
  NumberSetting(param.det_fg_threshold(), "det_fg_threshold", name);
  NumberSetting(param.det_bg_threshold(), "det_bg_threshold", name);
  FiniteSetting(param.det_fg_fraction(), "det_fg_fraction", name);
  FiniteSetting(param.scale(), "scale", name);
  const std::string& source = param.source();
  CheckPathHasNoNul(source, "Layer " + name + ": source");
  std::ifstream infile(source.c_str());
  CHECK(infile.good()) << "Failed to open window file " << source << std::endl;
  WindowFileTokens tokens(&infile, source, name);
  std::map<int, int> label_hist;
  label_hist.insert(std::make_pair(0, 0));
  std::string hashtag;
  int image_index = -1;
  int channels = 0;
  int64_t channels_line = 0;  // where the last record states its channels
  // The lists are allocated here, outside the blob allocator: a file of more windows than memory
  // holds stops the run naming it (the lists are released first, so that the message can be
  // formed).
  try {
    while (tokens.Next(&hashtag)) {
      CHECK_EQ(hashtag, "#") << tokens.Where() << " (\"" << tokens.LineText()
                             << "\"): an image record starts with \"#\"" << tokens.RecordContext()
                             << ".";
      const int64_t record_line = tokens.line();
      image_index = tokens.NeedInt("an image index");
      // A window names its image by its position in the table.
      LOG_IF(FATAL, static_cast<size_t>(image_index) != image_table_.size() || image_index < 0)
          << tokens.Where() << ": image record " << image_index << " where record "
          << image_table_.size() << " was expected; image indexes must run 0, 1, 2, ... in file "
          << "order.";
      const std::string image_path = tokens.Need("an image path");
      channels = tokens.NeedInt("a channel count");
      channels_line = tokens.line();
      const int height = tokens.NeedInt("an image height");
      const int width = tokens.NeedInt("an image width");
      std::vector<int> image_size = {channels, height, width};
      image_table_.push_back(std::make_pair(image_path, image_size));
      const int num_windows = tokens.NeedInt("a window count");
      if (num_windows < 0) tokens.Fault(std::to_string(num_windows), "a window count");
      tokens.StartRecord(image_index, record_line, num_windows);
      for (int i = 0; i < num_windows; ++i) {
        tokens.StartWindow(i);
        const int label = tokens.NeedInt("a window label");
        const float overlap = tokens.NeedFloat("a window overlap");
        int corner[4];
        corner[0] = tokens.NeedInt("a window corner x1");
        corner[1] = tokens.NeedInt("a window corner y1");
        corner[2] = tokens.NeedInt("a window corner x2");
        corner[3] = tokens.NeedInt("a window corner y2");
        std::vector<float> window(NUM);
        window[IMAGE_INDEX] = image_index;
        window[LABEL] = label;
        window[OVERLAP] = overlap;
        window[X1] = corner[0];
        window[Y1] = corner[1];
        window[X2] = corner[2];
        window[Y2] = corner[3];
        // A dropped window is never cut, so only kept ones are checked.
        if (overlap >= param.det_fg_threshold()) {
          CHECK_GT(label, 0) << tokens.Where() << ": the window with overlap " << overlap
                             << " is a foreground window (overlap at or above det_fg_threshold "
                             << param.det_fg_threshold()
                             << "), whose label must be 1 or more; label "
                             << "0 is the background class.";
          CheckKeptWindow(tokens, name, label, true, corner);
          foreground_windows_.push_back(window);
          label_hist[label]++;
        } else if (overlap < param.det_bg_threshold()) {
          CheckKeptWindow(tokens, name, label, false, corner);
          window[LABEL] = 0;
          window[OVERLAP] = 0;
          background_windows_.push_back(window);
          label_hist[0]++;
        }
      }
      tokens.EndRecord();
      if (image_index % 100 == 0) {
        LOG(INFO) << "num: " << image_index << " " << image_path << " " << image_size[0] << " "
                  << image_size[1] << " " << image_size[2] << " "
                  << "windows to process: " << num_windows;
      }
    }
  } catch (const std::bad_alloc&) {
    const size_t kept = foreground_windows_.size() + background_windows_.size();
    std::vector<std::vector<float>>().swap(foreground_windows_);
    std::vector<std::vector<float>>().swap(background_windows_);
    CannotAllocate("the windows of window file " + source + " (layer " + name + ", " +
                   std::to_string(kept) + " windows kept by line " + std::to_string(tokens.line()) +
                   ")");
  }
  CHECK(!image_table_.empty()) << "Window file " << source << " holds no image record.";
  // The items have the last record's channel count; the worker decodes three channels and writes
  // three-channel items.
  CHECK_EQ(channels, 3) << "Window file " << source << " line " << channels_line
                        << ": the last image record (" << image_table_.back().first << ") states "
                        << channels << " channels, which the batch takes; the "
                        << "layer reads three-channel images.";
  LOG(INFO) << "Number of images: " << image_index + 1;
  for (std::map<int, int>::iterator it = label_hist.begin(); it != label_hist.end(); ++it) {
    LOG(INFO) << "class " << it->first << " has " << label_hist[it->first] << " samples";
  }
  LOG(INFO) << "Amount of context padding: " << param.det_context_pad();
  LOG(INFO) << "Crop mode: " << param.det_crop_mode();

  const int cropsize = static_cast<int>(SettingAsInt(param.cropsize(), "cropsize", name));
  CHECK_GT(cropsize, 0) << "Layer " << name
                        << ": cropsize, the side of every item, must be set to 1 or more.";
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
      << "Layer " << name << ": a batch draws " << num_fg << " foreground windows, but " << source
      << " has none.";
  CHECK(batchsize - num_fg == 0 || !background_windows_.empty())
      << "Layer " << name << ": a batch draws " << batchsize - num_fg << " background windows, but "
      << source << " has none.";
  for (int is_fg = 0; is_fg < 2; ++is_fg) {
    std::set<int> images;
    for (const std::vector<float>& w : is_fg ? foreground_windows_ : background_windows_) {
      images.insert(static_cast<int>(w[IMAGE_INDEX]));
    }
    list_images_[is_fg] = images.size();
  }

  SizeAsInt(SizeProduct({batchsize, channels, cropsize, cropsize}), "the batch's count", name, 0);
  (*top)[0]->Reshape(batchsize, channels, cropsize, cropsize);
  prefetch_data_.reset(new Blob<Dtype>(batchsize, channels, cropsize, cropsize));
  LOG(INFO) << "output data size: " << (*top)[0]->num() << "," << (*top)[0]->channels() << ","
            << (*top)[0]->height() << "," << (*top)[0]->width();
  (*top)[1]->Reshape(batchsize, 1, 1, 1);
  prefetch_label_.reset(new Blob<Dtype>(batchsize, 1, 1, 1));
  if (param.has_meanfile()) {
    CheckPathHasNoNul(param.meanfile(), "Layer " + name + ": meanfile");
    const std::string held =
        LoadMeanFile(param.meanfile(),
                     "Layer " + name + " needs 1 x " + std::to_string(channels) +
                         " x S x S, S at least cropsize " + std::to_string(cropsize),
                     &data_mean_);
    CHECK_EQ(data_mean_.num(), 1) << held;
    CHECK_EQ(data_mean_.width(), data_mean_.height()) << held;
    CHECK_EQ(data_mean_.channels(), channels) << held;
    // The worker reads the centred cropsize x cropsize part of the mean.
    CHECK_GE(data_mean_.width(), cropsize)
        << "Layer " << name << ": the mean image (" << data_mean_.width() << " x "
        << data_mean_.height() << ") is smaller than cropsize " << cropsize << ".";
  } else {
    data_mean_.Reshape(1, channels, cropsize, cropsize);
    Dtype* mean = data_mean_.mutable_cpu_data();
    for (int i = 0; i < data_mean_.count(); ++i) mean[i] = Dtype(0);
  }
  TouchPrefetchBuffers(this->layer_param_, prefetch_data_.get(), prefetch_label_.get(), data_mean_);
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
