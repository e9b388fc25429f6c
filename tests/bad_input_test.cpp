// Bad input ends in a clear refusal. One table per kind of bad input, each case fed to the
// library or to the built orvane program as a hostile new user would, matching the message and
// the exit status.
#include <google/protobuf/text_format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/vision_layers.hpp"
#include "support/norix_test.hpp"
#include "support/orvane_run.hpp"

extern char** environ;

namespace norix {
namespace testing {
namespace {

constexpr int kClasses = 10;
constexpr int kDisplay = 4;

// The sample and label inputs of every net below: 2 samples of 1 x 2 x 2.
const char kInputs[] =
    "name: \"tiny\"\n"
    "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 2 input_dim: 2\n"
    "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
    "force_backward: true\n";
const char kDataLayer[] =
    "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" "
    "bottom: \"label\" top: \"data\" top: \"data_label\" }\n";
const char kIpLayer[] =
    "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 } "
    "bottom: \"data\" top: \"scores\" }\n";
const char kLossLayer[] =
    "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"scores\" "
    "bottom: \"data_label\" top: \"energy\" }\n";

std::string TinyNet() {
  return std::string(kInputs) + kDataLayer + kIpLayer + kLossLayer;
}

BlobProto Proto(int num, int channels, int height, int width, float value) {
  BlobProto proto;
  proto.set_num(num);
  proto.set_channels(channels);
  proto.set_height(height);
  proto.set_width(width);
  for (int i = 0; i < num * channels * height * width; ++i) proto.add_data(value);
  return proto;
}

// Trained weights of layer "ip" of TinyNet.
NetParameter TinyWeights(const std::string& layer_name = "ip") {
  NetParameter weights;
  LayerParameter* layer = weights.add_layers()->mutable_layer();
  layer->set_name(layer_name);
  *layer->add_blobs() = Proto(1, 1, kClasses, 4, 0.01f);
  *layer->add_blobs() = Proto(1, 1, 1, kClasses, 0.f);
  for (int i = 0; i < kClasses * 4; ++i) layer->mutable_blobs(0)->set_data(i, 0.01f * (i % 7));
  return weights;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  CHECK(out.good()) << path;
}

// Sampler settings as field -> value lines; a case edits them.
typedef std::map<std::string, std::string> Settings;

// A run of orvane in a scratch directory: TinyNet, its weights and settings that sample one
// iteration and write snapshots into out/.
class OrvaneRun {
 public:
  OrvaneRun() {
    out_ = dir_.File("out");
    std::filesystem::create_directory(out_);
    net_ = dir_.File("net.prototxt");
    WriteText(net_, TinyNet());
    weights_ = dir_.File("net.weights");
    WriteProtoToBinaryFile(TinyWeights(), weights_);
    settings_ = {{"train_net", Quoted(net_)},
                 {"display", std::to_string(kDisplay)},
                 {"max_iter", "1"},
                 {"lr_policy", "\"fixed\""},
                 {"base_lr", "0.1"},
                 {"gamma", "1"},
                 {"power", "1"},
                 {"sigma", "1"},
                 {"stepsize", "2"},
                 {"snapshot", "1"},
                 {"snapshot_prefix", Quoted(out_ + "/")},
                 {"solver_mode", "0"}};
  }

  static std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
  const TempDir& dir() const { return dir_; }
  const std::string& out() const { return out_; }
  const std::string& net() const { return net_; }
  const std::string& weights() const { return weights_; }
  Settings& settings() { return settings_; }

  // Writes the settings and runs orvane settings-file weights-file [label].
  RunResult Run(const std::string& weights, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{WriteSettings(), weights};
    args.insert(args.end(), more.begin(), more.end());
    return RunOrvane(args, dir_.File("log" + std::to_string(runs_++)));
  }
  // Writes the settings file and returns its path.
  std::string WriteSettings() const {
    const std::string settings_path = dir_.File("settings.prototxt");
    std::ostringstream text;
    for (const auto& field : settings_) text << field.first << ": " << field.second << "\n";
    WriteText(settings_path, text.str());
    return settings_path;
  }
  // The same with the settings file given as it stands.
  RunResult RunWith(const std::string& settings_path, const std::string& weights) {
    return RunOrvane({settings_path, weights}, dir_.File("log" + std::to_string(runs_++)));
  }

  // Files of any kind in out/.
  int OutFiles() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) n += !entry.is_directory();
    return n;
  }
  int PngFiles() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) {
      if (entry.path().extension() == ".png" && entry.is_regular_file()) ++n;
    }
    return n;
  }

 private:
  TempDir dir_;
  std::string out_;
  std::string net_;
  std::string weights_;
  Settings settings_;
  int runs_ = 0;
};

// WARNING lines logged while the object lives.
class WarningSink : public google::LogSink {
 public:
  WarningSink() { google::AddLogSink(this); }
  ~WarningSink() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, size_t message_len) override {
    if (severity != google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(message, message_len);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool Contains(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// ---- 1. in-place misuse ----

// Layers that cannot run in place refuse a top that is one of their bottoms at set-up, through
// the net as the user wires it and through orvane.
TEST(BadInputInPlaceDeathTest, LayersThatCannotRunInPlaceRefuseIt) {
  struct Case {
    std::string layers;
    std::string message;
  };
  const Case cases[] = {
      {std::string(kDataLayer) +
           "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 } "
           "bottom: \"data\" top: \"data\" }\n"
           "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"data\" "
           "bottom: \"data_label\" top: \"energy\" }\n",
       "Layer ip (innerproduct) cannot work in place: its top 0 is its bottom 0."},
      {"layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" "
       "bottom: \"label\" top: \"sample\" top: \"label\" }\n"
       "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 } "
       "bottom: \"sample\" top: \"scores\" }\n"
       "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"scores\" "
       "bottom: \"label\" top: \"energy\" }\n",
       "Layer data (hmc_data) cannot work in place: its top 0 is its bottom 0."},
      {std::string(kDataLayer) + kIpLayer +
           "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"scores\" "
           "bottom: \"data_label\" top: \"scores\" }\n",
       "Layer energy (hmc_loss) cannot work in place: its top 0 is its bottom 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kInputs + c.layers, &param));
    for (const Norix::Mode mode : {Norix::CPU, Norix::GPU}) {
      Norix::set_mode(mode);
      EXPECT_FATAL(Net<float>{param}, c.message);
      EXPECT_FATAL(Net<double>{param}, c.message);
    }
    Norix::set_mode(Norix::CPU);
    OrvaneRun run;
    WriteText(run.net(), kInputs + c.layers);
    const RunResult result = run.Run(run.weights());
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_EQ(run.PngFiles(), 0);
  }
}

// The bare check on blob lists, for every layer built so far that refuses in place, and the
// one position where a layer may be in place by accident: a top that is a later bottom.
TEST(BadInputInPlaceDeathTest, SharedCheckOnEachLayer) {
  Blob<float> a(2, 3, 1, 1), b(2, 1, 1, 1);
  struct Case {
    std::string type;
    std::vector<Blob<float>*> bottom;
    std::vector<Blob<float>*> top;
    std::string message;
  };
  const Case cases[] = {
      {"innerproduct",
       {&a},
       {&a},
       "Layer x (innerproduct) cannot work in place: its top 0 is its "
       "bottom 0."},
      {"hmc_data",
       {&a, &b},
       {&b, &a},
       "Layer x (hmc_data) cannot work in place: its top 0 is "
       "its bottom 1."},
      {"hmc_loss",
       {&a, &b},
       {&b},
       "Layer x (hmc_loss) cannot work in place: its top 0 is its "
       "bottom 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LayerParameter param;
    param.set_name("x");
    param.set_type(c.type);
    param.set_num_output(2);
    std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
    std::vector<Blob<float>*> top = c.top;
    EXPECT_FATAL(layer->SetUp(c.bottom, &top), c.message);
  }
}

// Softmax runs correctly in place (forward and backward, host and device), so it stays allowed.
template <typename TypeParam>
class BadInputSoftmaxInPlaceTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(BadInputSoftmaxInPlaceTest, TestDtypesAndDevices);

TYPED_TEST(BadInputSoftmaxInPlaceTest, InPlaceMatchesSeparateTop) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<Dtype> values{0.5, -1, 2, 0.25, 3, -0.5, 1, 1.5};
  const std::vector<Dtype> grads{1, -2, 0.5, 0.25, -1, 0.75, 2, -0.5};
  LayerParameter param;
  param.set_type("softmax");
  param.set_name("prob");
  Blob<Dtype> bottom(2, 4, 1, 1), top;
  FillBlob(&bottom, values);
  std::vector<Blob<Dtype>*> bottoms{&bottom}, tops{&top};
  SoftmaxLayer<Dtype> separate(param);
  separate.SetUp(bottoms, &tops);
  FillBlob(&bottom, values);
  separate.Forward(bottoms, &tops);
  Dtype* top_diff = top.mutable_cpu_diff();
  for (size_t i = 0; i < grads.size(); ++i) top_diff[i] = grads[i];
  separate.Backward(tops, true, &bottoms);

  Blob<Dtype> shared(2, 4, 1, 1);
  std::vector<Blob<Dtype>*> in_place{&shared};
  SoftmaxLayer<Dtype> layer(param);
  layer.SetUp(in_place, &in_place);
  FillBlob(&shared, values);
  layer.Forward(in_place, &in_place);
  EXPECT_TRUE(ArraysNear(top.cpu_data(), shared.cpu_data(), 8, Tolerance<Dtype>::kDeviceVsHost));
  Dtype* shared_diff = shared.mutable_cpu_diff();
  for (size_t i = 0; i < grads.size(); ++i) shared_diff[i] = grads[i];
  layer.Backward(in_place, true, &in_place);
  EXPECT_TRUE(ArraysNear(bottom.cpu_diff(), shared.cpu_diff(), 8, Tolerance<Dtype>::kDeviceVsHost));
}

// ---- 2. file reading ----

TEST(BadInputFilesDeathTest, ReadersNameTheFileAndTheReason) {
  TempDir dir;
  const std::string missing = dir.File("absent");
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {"", "File not found:  (no file name given)"},
      {missing, "File not found: " + missing + " (No such file or directory)"},
      {dir.path(), "Cannot read " + dir.path() + ": Is a directory"},
      // Reading the start of the process's memory fails with an I/O error.
      {"/proc/self/mem", "Cannot read /proc/self/mem: Input/output error"},
  };
  if (geteuid() != 0) {
    const std::string locked = dir.File("locked");
    WriteText(locked, "name: \"x\"\n");
    chmod(locked.c_str(), 0);
    cases.push_back({locked, "File not found: " + locked + " (Permission denied)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NetParameter param;
    EXPECT_DEATH(ReadProtoFromTextFile(c.path, &param), ScratchLiteral(c.message, dir));
    EXPECT_DEATH(ReadProtoFromBinaryFile(c.path, &param), ScratchLiteral(c.message, dir));
  }
}

const char kEndlessZeros[] =
    "Check failed: google::protobuf::TextFormat::Parse(input, proto) (reading /dev/zero: 1:1: "
    "Invalid control characters encountered in text.)";

TEST(BadInputFilesTest, OrvaneNamesTheFileAndTheReason) {
  OrvaneRun run;
  const std::string directory = run.dir().path();
  struct Case {
    std::string what;
    Settings edits;       // "" removes the field
    std::string weights;  // WEIGHTS: the good weights
    std::string message;
  };
  const Case cases[] = {
      {"weights file is a directory",
       {},
       directory,
       "Cannot read " + directory + ": Is a directory"},
      {"net is a directory",
       {{"train_net", OrvaneRun::Quoted(directory)}},
       "WEIGHTS",
       "Cannot read " + directory + ": Is a directory"},
      {"no train_net", {{"train_net", ""}}, "WEIGHTS", "The sampler settings give no train_net"},
      {"empty train_net",
       {{"train_net", "\"\""}},
       "WEIGHTS",
       "The sampler settings give no train_net"},
      {"empty weights path", {}, "", "File not found:  (no file name given)"},
      // Endless text that never parses stops at its first error.
      {"net is /dev/zero", {{"train_net", "\"/dev/zero\""}}, "WEIGHTS", kEndlessZeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrvaneRun fresh;
    for (const auto& edit : c.edits) {
      if (edit.second.empty()) {
        fresh.settings().erase(edit.first);
      } else {
        fresh.settings()[edit.first] = edit.second;
      }
    }
    const RunResult result = fresh.Run(c.weights == "WEIGHTS" ? fresh.weights() : c.weights);
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_EQ(fresh.PngFiles(), 0);
  }
  // An empty settings argument, and settings that are endless zeros.
  const RunResult result = run.RunWith("", run.weights());
  EXPECT_EQ(result.status, kAborted) << result.log;
  EXPECT_TRUE(Contains(result.log, "File not found:  (no file name given)")) << result.log;
  const RunResult zeros = run.RunWith("/dev/zero", run.weights());
  EXPECT_EQ(zeros.status, kAborted) << zeros.log;
  EXPECT_TRUE(Contains(zeros.log, kEndlessZeros)) << zeros.log;
}

// ---- 3. non-finite settings ----

TEST(BadInputSettingsTest, NonFiniteSettingsStopBeforeSampling) {
  struct Case {
    std::string field;
    std::string value;
    std::string message;
  };
  const std::string lr = "The sampler setting base_lr (the leapfrog rate) must be a finite number";
  const std::string power =
      "The sampler setting power (weight of the net's energy) must be a finite number";
  const std::string gamma =
      "The sampler setting gamma (variance of the momenta) must be a finite number";
  const std::string sigma =
      "The sampler setting sigma (width of the prior on the samples) must be a finite number";
  const Case cases[] = {
      {"base_lr", "nan", lr + ", not nan."},
      {"base_lr", "inf", lr + ", not inf."},
      {"base_lr", "-inf", lr + ", not -inf."},
      {"power", "nan", power + ", not nan."},
      {"power", "-inf", power + ", not -inf."},
      {"gamma", "inf", gamma + ", not inf."},
      // Not greater than 0: the existing check stops it first.
      {"gamma", "nan", "must be greater than 0."},
      {"sigma", "inf", sigma + ", not inf."},
      {"sigma", "nan", "must be greater than 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value);
    OrvaneRun run;
    run.settings()[c.field] = c.value;
    const RunResult result = run.Run(run.weights());
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_FALSE(Contains(result.log, "Iter: ")) << result.log;
    EXPECT_EQ(run.PngFiles(), 0);
  }
}

// Layer settings that enter the arithmetic: not finite, every energy and gradient would be
// not-a-number and every snapshot black, with exit status 0. Filler settings that the draw
// refuses would stop at a bare status.
TEST(BadInputSettingsTest, LayerSettingsThatTheArithmeticCannotUseStopTheRun) {
  const std::string norm_ip =
      "layers { layer { name: \"norm\" type: \"lrn\" local_size: 1 alpha: nan } "
      "bottom: \"data\" top: \"norm\" }\n"
      "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 } "
      "bottom: \"norm\" top: \"scores\" }\n";
  struct Case {
    std::string layers;
    std::string message;
  };
  const Case cases[] = {
      {"layers { layer { name: \"data\" type: \"hmc_data\" scale: nan } bottom: \"sample\" "
       "bottom: \"label\" top: \"data\" top: \"data_label\" }\n" +
           std::string(kIpLayer),
       "Layer data: scale = nan must be a finite number."},
      {kDataLayer + norm_ip, "Layer norm: alpha = nan must be a finite number."},
      {std::string(kDataLayer) +
           "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 "
           "weight_filler { type: \"gaussian\" std: -1 } } bottom: \"data\" top: \"scores\" }\n",
       "Layer ip: weight_filler.std = -1 must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    OrvaneRun run;
    WriteText(run.net(), kInputs + c.layers + kLossLayer);
    const RunResult result = run.Run(run.weights());
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_EQ(run.PngFiles(), 0);
  }
}

TEST(BadInputSettingsTest, DeviceIdBeyondTheDevicesNamesTheirNumber) {
  OrvaneRun run;
  run.settings()["solver_mode"] = "1";
  run.settings()["device_id"] = "4";
  const RunResult result = run.Run(run.weights());
  EXPECT_EQ(result.status, kAborted) << result.log;
  EXPECT_TRUE(Contains(result.log,
                       "Check failed: (cudaSetDevice(device_id)) == cudaSuccess (101 vs. 0) Cannot "
                       "select CUDA device 4 (device_id): 1 CUDA device is present, so device_id "
                       "must lie in [0, 0]."))
      << result.log;
}

// ---- 4. weights that fit nothing, or hold values that are not finite ----

TEST(BadInputWeightsTest, WeightsThatTrainNothingOrAreNotFinite) {
  OrvaneRun files;
  const std::string empty = files.dir().File("empty.weights");
  WriteText(empty, "");
  const std::string mean = files.dir().File("mean.binaryproto");
  WriteProtoToBinaryFile(Proto(1, 1, 2, 2, 0.5f), mean);
  const std::string other = files.dir().File("other.weights");
  WriteProtoToBinaryFile(TinyWeights("fc8"), other);
  NetParameter with_nan = TinyWeights();
  with_nan.mutable_layers(0)->mutable_layer()->mutable_blobs(0)->set_data(
      5, std::numeric_limits<float>::quiet_NaN());
  const std::string nan_weights = files.dir().File("nan.weights");
  WriteProtoToBinaryFile(with_nan, nan_weights);
  NetParameter with_inf = TinyWeights();
  with_inf.mutable_layers(0)->mutable_layer()->mutable_blobs(1)->set_data(
      2, -std::numeric_limits<float>::infinity());
  const std::string inf_weights = files.dir().File("inf.weights");
  WriteProtoToBinaryFile(with_inf, inf_weights);

  const std::string none = " trains none of the net's 1 parameter layers (ip)";
  struct Case {
    std::string weights;
    std::string message;
  };
  const Case cases[] = {
      {"/dev/null", "The weights file /dev/null" + none},
      {empty, "The weights file " + empty + none},
      // A mean file parses as a weights file holding no layers.
      {mean, "The weights file " + mean + none + ": it stores no layers."},
      {other, "The weights file " + other + none + ": it stores 1 layer(s), none named like one"},
      {nan_weights, "Layer ip: trained blob 0 from " + nan_weights + " holds nan at index 5"},
      {inf_weights, "Layer ip: trained blob 1 from " + inf_weights + " holds -inf at index 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weights);
    OrvaneRun run;
    const RunResult result = run.Run(c.weights);
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_EQ(run.PngFiles(), 0);
    if (c.weights != nan_weights && c.weights != inf_weights) {
      // The per-layer warning comes first and stays.
      EXPECT_EQ(
          CountLines(result.log, 'W',
                     "Layer ip has parameters but " + c.weights + " stores no layer of that name"),
          1)
          << result.log;
    }
  }

  // A net without parameter layers needs no weights: /dev/null is fine.
  OrvaneRun free_run;
  WriteText(free_run.net(), std::string(kInputs) + kDataLayer +
                                "layers { layer { name: \"energy\" type: \"hmc_loss\" } "
                                "bottom: \"data\" bottom: \"data_label\" top: \"energy\" }\n");
  const RunResult result = free_run.Run("/dev/null", {"1"});
  EXPECT_EQ(result.status, 0) << result.log;
  EXPECT_EQ(free_run.PngFiles(), 2);
}

// Weights written for a larger shape than the net's: the values beyond the shape were ignored.
TEST(BadInputWeightsTest, WeightsWithMoreValuesThanTheirShapeAreRefused) {
  OrvaneRun run;
  NetParameter longer = TinyWeights();
  longer.mutable_layers(0)->mutable_layer()->mutable_blobs(1)->add_data(0.5f);
  const std::string weights = run.dir().File("longer.weights");
  WriteProtoToBinaryFile(longer, weights);
  const RunResult result = run.Run(weights);
  EXPECT_EQ(result.status, kAborted) << result.log;
  EXPECT_TRUE(Contains(result.log,
                       "Layer ip: trained blob 1 of shape 1 x 1 x 1 x 10 (10 elements) holds 11 "
                       "values: a stored blob holds exactly one value per element."))
      << result.log;
  EXPECT_EQ(run.PngFiles(), 0);
}

// ---- 5. snapshots that cannot be written ----

TEST(BadInputSnapshotTest, UnusableSnapshotDirectoryStopsBeforeTheFirstIteration) {
  OrvaneRun files;
  const std::string missing = files.dir().File("missing");
  const std::string plain = files.dir().File("plain");
  WriteText(plain, "");
  struct Case {
    std::string prefix;
    std::string message;
  };
  std::vector<Case> cases = {
      {missing + "/run_", "The snapshot directory " + missing + " (from snapshot_prefix \"" +
                              missing + "/run_\") cannot be used: No such file or directory."},
      {plain + "/", "The snapshot directory " + plain + " (from snapshot_prefix \"" + plain +
                        "/\") cannot be used: Not a directory."},
  };
  if (geteuid() != 0) {
    const std::string locked = files.dir().File("locked");
    std::filesystem::create_directory(locked);
    chmod(locked.c_str(), 0555);
    cases.push_back({locked + "/", "The snapshot directory " + locked +
                                       " (from snapshot_prefix \"" + locked +
                                       "/\") cannot be used: Permission denied."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    OrvaneRun run;
    run.settings()["snapshot_prefix"] = OrvaneRun::Quoted(c.prefix);
    const RunResult result = run.Run(run.weights());
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_FALSE(Contains(result.log, "Iter: ")) << result.log;
  }

  // No snapshot is due within max_iter: the directory is never used, so it is not asked for.
  OrvaneRun later;
  later.settings()["snapshot_prefix"] = OrvaneRun::Quoted(missing + "/");
  later.settings()["snapshot"] = "5";
  const RunResult result = later.Run(later.weights());
  EXPECT_EQ(result.status, 0) << result.log;
}

TEST(BadInputSnapshotTest, FileThatStillFailsIsReportedAndTheRunEndsWithStatus1) {
  OrvaneRun run;
  run.settings()["max_iter"] = "2";
  // A directory where one file is to go: creating that file fails, whoever runs the test.
  const std::string blocked = run.out() + "/display_4_iter_1_step_3_sample_1.png";
  std::filesystem::create_directory(blocked);
  const RunResult result = run.Run(run.weights());
  EXPECT_EQ(result.status, 1) << result.log;
  EXPECT_EQ(
      CountLines(result.log, 'E', "Cannot write the snapshot " + blocked + ": Is a directory"), 1)
      << result.log;
  // The run went on to its end and wrote the other three files.
  EXPECT_TRUE(Contains(result.log, "Iter: 2")) << result.log;
  EXPECT_EQ(run.PngFiles(), 3);
  EXPECT_EQ(
      CountLines(result.log, 'E', "1 snapshot files were not written (see the ERROR lines above)."),
      1)
      << result.log;
}

// Runs orvane as RunOrvane does, but with every file it writes limited to file_size bytes: a
// write beyond the limit fails with "File too large" (SIGXFSZ ignored), as on a full disk.
RunResult RunOrvaneWithFileSizeLimit(const std::vector<std::string>& args, const rlim_t file_size) {
  RunLimits limits;
  limits.resources = {{RLIMIT_FSIZE, file_size}};
  limits.ignore_file_size_signal = true;
  return RunOrvaneLimited(args, limits);
}

// A write that fails part way (here at a file-size limit of 32 bytes, below the size of every
// PNG) left an empty or cut PNG that passed for a snapshot: it is removed, and said so.
TEST(BadInputSnapshotTest, FilesWhoseWriteFailedAreRemoved) {
  OrvaneRun run;
  const RunResult result = RunOrvaneWithFileSizeLimit({run.WriteSettings(), run.weights()}, 32);
  EXPECT_EQ(result.status, 1) << result.log;
  for (int sample = 0; sample < 2; ++sample) {
    const std::string file =
        run.out() + "/display_4_iter_1_step_3_sample_" + std::to_string(sample) + ".png";
    EXPECT_EQ(CountLines(result.log, 'E',
                         "Cannot write the snapshot " + file +
                             ": File too large; the partial file was removed"),
              1)
        << result.log;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_EQ(run.OutFiles(), 0);
  EXPECT_EQ(
      CountLines(result.log, 'E', "2 snapshot files were not written (see the ERROR lines above)."),
      1)
      << result.log;
  // Without the limit the same run writes both.
  const RunResult unlimited = run.Run(run.weights());
  EXPECT_EQ(unlimited.status, 0) << unlimited.log;
  EXPECT_EQ(run.PngFiles(), 2);
}

// The sampler sets every value of the label input to the label, so a label input of more than
// one value per sample (here 2 x 2 x 1 x 1) samples as one of one value does.
TEST(BadInputNetTest, ALabelInputOfMoreValuesPerSampleIsAccepted) {
  OrvaneRun run;
  std::string net = TinyNet();
  const std::string one = "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1";
  ASSERT_NE(net.find(one), std::string::npos);
  net.replace(net.find(one), one.size(),
              "input: \"label\" input_dim: 2 input_dim: 2 input_dim: 1 input_dim: 1");
  WriteText(run.net(), net);
  const RunResult result = run.Run(run.weights(), {"7"});
  EXPECT_EQ(result.status, 0) << result.log;
  EXPECT_EQ(run.PngFiles(), 2);
  EXPECT_TRUE(std::filesystem::exists(run.out() + "/display_7_iter_1_step_3_sample_1.png"));
}

// ---- 6. unclear stops ----

TEST(BadInputMeanFileDeathTest, MeanFilesNameTheirShapeAndTheShapeNeeded) {
  TempDir dir;
  const std::string text = dir.File("text.binaryproto");
  WriteText(text, "this is a text file");
  const std::string empty = dir.File("empty.binaryproto");
  WriteText(empty, "");
  const std::string shapeless = dir.File("shapeless.binaryproto");
  BlobProto no_values = Proto(1, 1, 2, 2, 0.f);
  no_values.clear_data();
  WriteProtoToBinaryFile(no_values, shapeless);
  const std::string wrong = dir.File("wrong.binaryproto");
  WriteProtoToBinaryFile(Proto(1, 1, 3, 2, 0.f), wrong);
  const std::string two = dir.File("two.binaryproto");
  WriteProtoToBinaryFile(Proto(2, 1, 2, 2, 0.f), two);
  struct Case {
    std::string file;
    int cropsize;
    std::string message;
  };
  const std::string needs =
      "values; HMC Data Layer needs 1 x 1 x 2 x 2, with one value per element.";
  const Case cases[] = {
      // Bytes that are no wire-format message: the parse check names the file.
      {text, 0, "Check failed: proto->ParseFromCodedStream(coded_input) (reading " + text + ")"},
      {empty, 0, "The mean file " + empty + " holds a blob of shape 0 x 0 x 0 x 0 with 0 " + needs},
      {shapeless, 0,
       "The mean file " + shapeless + " holds a blob of shape 1 x 1 x 2 x 2 with 0 " + needs},
      {shapeless, 2,
       "The mean file " + shapeless +
           " holds a blob of shape 1 x 1 x 2 x 2 with 0 values; HMC Data Layer "
           "needs 1 x 1 x (2 or more) x (2 or more) for cropsize 2"},
      {wrong, 0,
       "Check failed: data_mean_.height() == bottom[0]->height() (3 vs. 2) The mean file " + wrong +
           " holds a blob of shape 1 x 1 x 3 x 2 with 6 " + needs},
      {two, 0,
       "Check failed: data_mean_.num() == 1 (2 vs. 1) The mean file " + two +
           " holds a blob of shape 2 x 1 x 2 x 2 with 8 " + needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LayerParameter param;
    param.set_name("data");
    param.set_type("hmc_data");
    param.set_meanfile(c.file);
    param.set_cropsize(c.cropsize);
    HMCDataLayer<float> layer(param);
    Blob<float> sample(2, 1, 2, 2), label(2, 1, 1, 1), top0, top1;
    std::vector<Blob<float>*> bottom{&sample, &label}, top{&top0, &top1};
    EXPECT_DEATH(layer.SetUp(bottom, &top), ScratchLiteral(c.message, dir));
  }
}

// The sampler moves the first input, labels the second and reads one energy per sample from the
// first output: a net built otherwise ran with exit status 0 (a tanh top as energies) or stopped
// at "Check failed: data_ " naming nothing (no samples).
TEST(BadInputNetTest, NetsTheSamplerCannotUseSayWhatTheNetMustLookLike) {
  const std::string tanh_energy =
      "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" bottom: "
      "\"label\" top: \"data\" top: \"z_label\" }\n"
      "layers { layer { name: \"squash\" type: \"tanh\" } bottom: \"data\" top: \"energy\" }\n";
  struct Case {
    std::string net;
    std::string message;
  };
  const Case cases[] = {
      {"name: \"tiny\"\n"
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 4 input_dim: 4\n"
       "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n" +
           tanh_energy,
       "Check failed: energies.count() == sample_.num() (32 vs. 2) The first output energy of the "
       "net tiny is 2 x 1 x 4 x 4, 32 values for 2 samples: the sampler reads exactly one energy "
       "per sample from it (end the net with an \"hmc_loss\" layer, whose top is samples x 1 x 1 "
       "x 1)."},
      {"name: \"tiny\"\n"
       "input: \"sample\" input_dim: 0 input_dim: 1 input_dim: 4 input_dim: 4\n"
       "input: \"label\" input_dim: 0 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "layers { layer { name: \"squash\" type: \"tanh\" } bottom: \"sample\" top: \"energy\" "
       "}\n",
       "Check failed: data_ The first input sample of the net tiny is 0 x 1 x 4 x 4 and holds no "
       "values: there is no sample to draw."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    OrvaneRun run;
    WriteText(run.net(), c.net);
    const RunResult result = run.Run("/dev/null");
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_EQ(run.PngFiles(), 0);
  }
}

TEST(BadInputNetDeathTest, UnknownBottomsNameTheirLayer) {
  struct Case {
    std::string layers;
    std::string message;
  };
  const Case cases[] = {
      // Found by split insertion, which runs first.
      {std::string(kDataLayer) +
           "layers { layer { name: \"fc\" type: \"innerproduct\" num_output: 10 } "
           "bottom: \"ip3\" top: \"scores\" }\n",
       "Unknown blob input ip3 to layer 0 (bottom 0 of layer fc)"},
      {std::string(kDataLayer) +
           "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"data\" "
           "bottom: \"nothing\" top: \"energy\" }\n",
       "Unknown blob input nothing to layer 1 (bottom 1 of layer energy)"},
  };
  for (const Case& c : cases) {
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kInputs + c.layers, &param));
    EXPECT_FATAL(Net<float>{param}, c.message);
  }
}

TEST(BadInputNetTest, DuplicateLayerNamesAreWarnedAbout) {
  NetParameter param;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      std::string(kInputs) + kDataLayer + kIpLayer +
          "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 } "
          "bottom: \"scores\" top: \"scores2\" }\n",
      &param));
  // The net is built, with the warning, and the weights go to the first "ip".
  WarningSink warnings;
  Net<float> net(param);
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Layer 2 is named ip like layer 1: trained "
                                                       "weights are given to the first layer of a "
                                                       "name only."});
  NetParameter weights = TinyWeights();
  net.CopyTrainedLayersFrom(weights);
  EXPECT_FLOAT_EQ(net.layers()[1]->blobs()[0]->cpu_data()[1], 0.01f);
  EXPECT_EQ(net.layers()[2]->blobs()[0]->height(), kClasses);
}

// ---- 7. weights that do not fit, found before a large net is allocated ----

// Trained weights of a convolution layer "conv" with 10 outputs and 2 x 2 kernels over one
// channel: on the 2 x 2 samples of kInputs it gives the same scores shape as "ip".
NetParameter ConvWeights() {
  NetParameter weights;
  LayerParameter* layer = weights.add_layers()->mutable_layer();
  layer->set_name("conv");
  *layer->add_blobs() = Proto(kClasses, 1, 2, 2, 0.02f);
  *layer->add_blobs() = Proto(1, 1, 1, kClasses, 0.f);
  return weights;
}

std::string ScoresLayer(const std::string& type, const std::string& settings) {
  const std::string name = type == "conv" ? "conv" : "ip";
  return "layers { layer { name: \"" + name + "\" type: \"" + type + "\" " + settings +
         " } bottom: \"data\" top: \"scores\" }\n";
}

TEST(BadInputEarlyShapeDeathTest, TrainedShapesAreComparedBeforeTheParametersAreFilled) {
  const std::string when = " (found before the layer's parameters were created)";
  struct Case {
    std::string type;      // the scores layer's type: innerproduct or conv
    std::string settings;  // and its settings
    std::string message;
  };
  const Case cases[] = {
      // 8000000 x 4 weights would be allocated and filled before the later check.
      {"innerproduct", "num_output: 8000000 weight_filler { type: \"gaussian\" }",
       "Check failed: target_blobs[j]->height() == source_layer.blobs(j).height() (8000000 vs. "
       "10) Layer ip: stored blob 0 is 1 x 1 x 10 x 4, the layer's is 1 x 1 x 8000000 x 4" +
           when},
      {"innerproduct", "num_output: 10 biasterm: false",
       "Check failed: target_blobs.size() == source_layer.blobs_size() (1 vs. 2) Incompatible "
       "number of blobs for layer ip" +
           when},
      // So would 8000000 x 1 x 2 x 2 convolution weights.
      {"conv", "num_output: 8000000 kernelsize: 2 weight_filler { type: \"gaussian\" }",
       "Check failed: target_blobs[j]->num() == source_layer.blobs(j).num() (8000000 vs. 10) "
       "Layer conv: stored blob 0 is 10 x 1 x 2 x 2, the layer's is 8000000 x 1 x 2 x 2" +
           when},
      {"conv", "num_output: 10 kernelsize: 3 pad: 1",
       "Check failed: target_blobs[j]->height() == source_layer.blobs(j).height() (3 vs. 2) "
       "Layer conv: stored blob 0 is 10 x 1 x 2 x 2, the layer's is 10 x 1 x 3 x 3" +
           when},
      {"conv", "num_output: 10 kernelsize: 2 biasterm: false",
       "Check failed: target_blobs.size() == source_layer.blobs_size() (1 vs. 2) Incompatible "
       "number of blobs for layer conv" +
           when},
      // Settings that SetUp refuses are left for SetUp to name.
      {"conv", "num_output: 10 kernelsize: 0",
       "Layer conv: kernelsize = 0 must lie in [1, 2147483647]."},
      {"conv", "num_output: 10 kernelsize: 2 stride: 3000000000",
       "Layer conv: stride = 3000000000 must lie in [1, 2147483647]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.settings);
    const NetParameter trained = c.type == "conv" ? ConvWeights() : TinyWeights();
    const std::string description =
        std::string(kInputs) + kDataLayer + ScoresLayer(c.type, c.settings) + kLossLayer;
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(description, &param));
    EXPECT_FATAL((Net<float>{param, trained}), c.message);
    OrvaneRun run;
    WriteText(run.net(), description);
    const std::string weights = run.dir().File("trained.weights");
    WriteProtoToBinaryFile(trained, weights);
    const RunResult result = run.Run(weights);
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, c.message)) << result.log;
    EXPECT_FALSE(Contains(result.log, "Top shape: 2 8000000")) << result.log;
  }
}

TEST(BadInputEarlyShapeTest, FittingWeightsBuildTheNetAsBefore) {
  struct Case {
    std::string scores;  // the scores layer
    NetParameter trained;
  };
  const Case cases[] = {
      {kIpLayer, TinyWeights()},
      {ScoresLayer("conv", "num_output: 10 kernelsize: 2"), ConvWeights()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scores);
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        std::string(kInputs) + kDataLayer + c.scores + kLossLayer, &param));
    // A second stored layer of another name, and none for the layers without parameters.
    NetParameter trained = c.trained;
    trained.add_layers()->mutable_layer()->set_name("unrelated");
    Net<float> net(param, trained);
    Net<float> plain(param);
    ASSERT_EQ(net.params().size(), 2u);
    // The comparison copies nothing: the parameters are the filler's until the weights are
    // copied.
    EXPECT_EQ(BlobData(*net.params()[0]), BlobData(*plain.params()[0]));
    net.CopyTrainedLayersFrom(trained);
    EXPECT_FLOAT_EQ(net.params()[0]->cpu_data()[1], trained.layers(0).layer().blobs(0).data(1));
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
