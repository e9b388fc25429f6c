// Fuzz target over the files that the input layers read themselves: the text of a window file,
// the text of an image list, and one Datum record of a leveldb database.
//
// Input: the layer's settings (a LayerParameter in text format), a NUL byte, then the file. The
// settings' type says what the file is:
//   "window_data": the window file's text;
//   "images":      the image list's text;
//   "data":        the bytes of one record, the only value of a fresh leveldb database.
// The target points `source` at that file, builds the float layer in CPU mode, sets it up, runs
// two forward passes and destroys the layer (which joins the worker the second pass started).
// Other types are not run, nor settings that only make a batch slow to prepare: batchsize above
// kMaxBatch, cropsize or a resize side above kMaxSide, a mean file other than a fixture. A glog
// fatal is the library's refusal of bad input, not a finding: the failure function below ends
// the process with status 0, also from a prefetch worker. Every signal and every sanitizer
// report is a finding.
//
// Fixtures: the target runs in the directory given by --fixtures, where it writes at start-up,
// before the fork server starts, the images that lists and window files name by relative path
// (a.png, b.png, c.jpg, small.png, grey.png, big.png; claims.png, whose header claims 100000 x
// 100000 pixels; text.png, which is no image) and mean files (mean_3x6x6, mean_3x12x16,
// mean_3x8x8, mean_nan, mean_empty). Each input's file is written there as input.txt or
// input.db, the same name every time: afl-fuzz runs one input at a time.
//
// Seeds: input_layers_fuzz --seeds <dir> writes inputs built like the input-layer tests' own:
// window files with background and foreground windows (at the image borders too), image lists,
// and byte and float records.
#include <glog/logging.h>
#include <google/protobuf/text_format.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/proto/norix.pb.h"
#include "support/data_fixtures.hpp"

namespace {

using norix::testing::ByteDatum;
using norix::testing::WriteImage;
using norix::testing::WriteMeanFile;
using norix::testing::WriteText;

// A batch of 16 items, three times (set-up, two passes), each item one image decode at most:
// a few milliseconds.
constexpr uint32_t kMaxBatch = 16;
// Items of at most 3 x 64 x 64 values; crops and resizes of fixture images stay small.
constexpr int kMaxSide = 64;

// A pattern that differs between channels, rows and columns, so crops, flips and means show.
int Pattern(int seed, int c, int h, int w) {
  return seed + 40 * c + 7 * h + 3 * w;
}

void WriteFixtures() {
  WriteImage("a.png", 12, 16, [](int c, int h, int w) { return Pattern(10, c, h, w); });
  WriteImage("b.png", 12, 16, [](int c, int h, int w) { return Pattern(90, c, h, w); });
  WriteImage("c.jpg", 12, 16, [](int, int, int) { return 128; });
  WriteImage("small.png", 5, 7, [](int c, int h, int w) { return Pattern(3, c, h, w); });
  WriteImage("big.png", 40, 48, [](int c, int h, int w) { return Pattern(0, c, h, w); });
  CHECK(cv::imwrite("grey.png", cv::Mat(12, 16, CV_8UC1, cv::Scalar(77))));
  norix::testing::WriteImageClaiming("claims.png", 100000, 100000);
  WriteText("text.png", "not an image");
  WriteMeanFile("mean_3x6x6", 1, 3, 6, 6, [](int i) { return 0.5f * i; });
  WriteMeanFile("mean_3x12x16", 1, 3, 12, 16, [](int i) { return 0.25f * i; });
  WriteMeanFile("mean_3x8x8", 1, 3, 8, 8, [](int i) { return 1.0f * i; });
  WriteMeanFile("mean_nan", 1, 3, 6, 6, [](int i) { return i == 5 ? NAN : 0.f; });
  WriteText("mean_empty", "");
}

// A fixture mean file: a plain name of a regular file here (a path elsewhere could be a FIFO or
// /dev/zero, which would block or read a gigabyte).
bool IsFixture(const std::string& name) {
  struct stat file_stat;
  return name.find('/') == std::string::npos && stat(name.c_str(), &file_stat) == 0 &&
         S_ISREG(file_stat.st_mode);
}

bool Runs(const norix::LayerParameter& param) {
  const std::string& type = param.type();
  if (type != "data" && type != "images" && type != "window_data") return false;
  if (param.batchsize() > kMaxBatch || param.cropsize() > static_cast<uint32_t>(kMaxSide)) {
    return false;
  }
  if (std::abs(static_cast<int64_t>(param.new_height())) > kMaxSide ||
      std::abs(static_cast<int64_t>(param.new_width())) > kMaxSide) {
    return false;
  }
  return !param.has_meanfile() || IsFixture(param.meanfile());
}

// The layer's own file from the input's bytes.
std::string WriteSource(const norix::LayerParameter& param, const std::string& file) {
  if (param.type() == "data") {
    leveldb::DestroyDB("input.db", leveldb::Options());
    norix::testing::WriteLevelDb("input.db", {{"00000000", file}});
    return "input.db";
  }
  WriteText("input.txt", file);
  return "input.txt";
}

void RunOne(const std::string& input) {
  const size_t split = input.find('\0');
  if (split == std::string::npos) return;
  norix::LayerParameter param;
  if (!google::protobuf::TextFormat::ParseFromString(input.substr(0, split), &param)) return;
  if (!Runs(param)) return;
  if (param.name().empty()) param.set_name("input");
  param.set_source(WriteSource(param, input.substr(split + 1)));

  norix::Norix::set_mode(norix::Norix::CPU);
  std::unique_ptr<norix::Layer<float>> layer(norix::GetLayer<float>(param));
  norix::Blob<float> data, label;
  std::vector<norix::Blob<float>*> tops = {&data, &label};
  layer->SetUp({}, &tops);
  layer->Forward({}, &tops);
  layer->Forward({}, &tops);
  layer.reset();
}

// ---- seeds ----

std::string Window(int label, float overlap, int x1, int y1, int x2, int y2) {
  char text[96];
  std::snprintf(text, sizeof(text), "%d %g %d %d %d %d\n", label, overlap, x1, y1, x2, y2);
  return text;
}

// One image record of a window file: "# index path 3 rows cols n" and its windows.
std::string ImageRecord(int index, const std::string& path, int rows, int cols,
                        const std::vector<std::string>& windows, int channels = 3) {
  std::string text = "# " + std::to_string(index) + "\n" + path + "\n" + std::to_string(channels) +
                     "\n" + std::to_string(rows) + "\n" + std::to_string(cols) + "\n" +
                     std::to_string(windows.size()) + "\n";
  for (const std::string& w : windows) text += w;
  return text;
}

int WriteSeeds(const std::string& dir) {
  norix::Datum floats;
  floats.set_channels(1);
  floats.set_height(2);
  floats.set_width(3);
  floats.set_label(4);
  for (float v : {1.5f, -2.0f, 7.25f, 0.f, 3.f, -1.f}) floats.add_float_data(v);
  const std::string bytes = ByteDatum(3, 6, 6, 2, [](int c, int h, int w) {
                              return Pattern(5, c, h, w);
                            }).SerializeAsString();
  const std::string windows =
      ImageRecord(0, "a.png", 12, 16,
                  {Window(3, 0.9f, 0, 0, 9, 9), Window(5, 0.5f, 2, 2, 11, 11),
                   Window(7, 0.1f, 4, 4, 13, 11)}) +
      ImageRecord(1, "big.png", 40, 48,
                  {Window(4, 0.49f, 0, 0, 47, 39), Window(6, 0.75f, -4, 10, 15, 29),
                   Window(2, 0.2f, 40, 30, 60, 45)}) +
      ImageRecord(2, "grey.png", 12, 16, {Window(8, 0.8f, 3, 3, 8, 8)}, 1) +
      ImageRecord(3, "claims.png", 100000, 100000, {Window(0, 0.1f, 0, 0, 5, 5)});
  const std::string list = "a.png 10\nb.png 11 c.jpg 12\n\tgrey.png -3\n";
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"window_plain", "type: 'window_data' batchsize: 10 cropsize: 4"},
      {"window_context",
       "type: 'window_data' batchsize: 8 cropsize: 8 det_context_pad: 1 mirror: true "
       "det_fg_fraction: 0.5 det_fg_threshold: 0.7 det_bg_threshold: 0.3"},
      {"window_square",
       "type: 'window_data' batchsize: 6 cropsize: 6 det_crop_mode: 'square' "
       "meanfile: 'mean_3x8x8' scale: 0.5"},
      {"images_plain", "type: 'images' batchsize: 5"},
      {"images_crop",
       "type: 'images' batchsize: 7 cropsize: 8 mirror: true shuffle_images: true "
       "rand_skip: 3"},
      {"images_resize",
       "type: 'images' batchsize: 4 new_height: 6 new_width: 6 "
       "meanfile: 'mean_3x6x6' scale: 0.00390625"},
      {"data_bytes", "type: 'data' batchsize: 4 cropsize: 4 mirror: true"},
      {"data_mean", "type: 'data' batchsize: 3 meanfile: 'mean_3x6x6' scale: 0.25 rand_skip: 5"},
      {"data_floats", "type: 'data' batchsize: 2"},
  };
  for (const auto& seed : seeds) {
    std::string file;
    const std::string& name = seed.first;
    if (name.compare(0, 6, "window") == 0) {
      file = windows;
    } else if (name.compare(0, 6, "images") == 0) {
      file = list + (name == "images_crop" ? "text.png 3 claims.png 4\n" : "");
    } else {
      file = name == "data_floats" ? floats.SerializeAsString() : bytes;
    }
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << seed.second << '\0' << file;
    if (!out.good()) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  if (argc == 3 && std::string(argv[1]) == "--seeds") return WriteSeeds(argv[2]);
  if (argc < 3 || std::string(argv[1]) != "--fixtures") {
    std::fprintf(stderr, "usage: %s --fixtures <dir> [input file]\n       %s --seeds <dir>\n",
                 argv[0], argv[0]);
    return 1;
  }
  // The input's path, from where the target was started.
  const std::string input = argc >= 4 ? std::filesystem::absolute(argv[3]).string() : "";
  CHECK_EQ(chdir(argv[2]), 0) << "cannot enter the fixture directory " << argv[2];
  WriteFixtures();
  fuzz::RefuseQuietly();

#ifdef __AFL_HAVE_MANUAL_CONTROL
  // The fork server starts here, after the start-up work that every input shares.
  __AFL_INIT();
#endif
  RunOne(fuzz::ReadInput(input.empty() ? nullptr : input.c_str()));
  fuzz::Finish();
}
