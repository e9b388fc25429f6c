// Bad input ends in a clear refusal. One table per kind of bad input, each case fed to the
// library or to the built orvane program as a hostile new user would, matching the message and
// the exit status.
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"
#include "support/orvane_run.hpp"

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
    settings_ = SamplerSettings(net_, kDisplay, out_);
    settings_["solver_mode"] = "0";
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
    WriteSamplerSettings(settings_, settings_path);
    return settings_path;
  }
  // The same with the settings file given as it stands.
  RunResult RunWith(const std::string& settings_path, const std::string& weights) {
    return RunOrvane({settings_path, weights}, dir_.File("log" + std::to_string(runs_++)));
  }

  // Runs orvane on this net description with the given weights (the good ones when empty): it
  // must stop with the message and write no snapshot.
  void ExpectRefused(const std::string& description, const std::string& message,
                     const std::string& weights = std::string()) {
    WriteText(net_, description);
    const RunResult result = Run(weights.empty() ? weights_ : weights);
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_NE(result.log.find(message), std::string::npos) << result.log;
    EXPECT_EQ(PngFiles(), 0);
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
    OrvaneRun().ExpectRefused(kInputs + c.layers, c.message);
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
    OrvaneRun().ExpectRefused(kInputs + c.layers + kLossLayer, c.message);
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

// A write that fails part way (here at a file-size limit of 32 bytes, below the size of every
// PNG) left an empty or cut PNG that passed for a snapshot: it is removed, and said so. orvane
// runs as under `ulimit -f`, with SIGXFSZ at its default action: the program itself turns the
// signal into a failed write.
TEST(BadInputSnapshotTest, FilesWhoseWriteFailedAreRemoved) {
  OrvaneRun run;
  RunOptions limited;
  limited.file_size_limit = 32;
  const RunResult result =
      RunOrvane({run.WriteSettings(), run.weights()}, run.dir().File("limited.log"), limited);
  EXPECT_EQ(result.signal, 0) << result.log;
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
    OrvaneRun().ExpectRefused(c.net, c.message, "/dev/null");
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

// ---- 8. messages that name their layer ----

// Every layer type's bottom and top count checks keep their text and then name the layer, by
// name and type, with the number of blobs it was given: in a net of many layers of one class
// ("Neuron Layer") the class alone does not say which.
TEST(BadInputNamingDeathTest, BlobCountChecksNameTheLayer) {
  struct Row {
    const char* type;
    int bottoms, tops;  // the counts the type takes
    const char* input;  // the texts of its two checks
    const char* output;
  };
  const char kNeuronIn[] = "Neuron Layer takes a single blob as input.";
  const char kNeuronOut[] = "Neuron Layer takes a single blob as output.";
  const Row rows[] = {
      {"accuracy", 2, 1, "Accuracy Layer takes two blobs as input.",
       "Accuracy Layer takes 1 output."},
      {"bnll", 1, 1, kNeuronIn, kNeuronOut},
      {"concat", 2, 1, "Concat Layer takes at least two blobs as input.",
       "Concat Layer takes a single blob as output."},
      {"conv", 1, 1, "Conv Layer takes a single blob as input.",
       "Conv Layer takes a single blob as output."},
      {"data", 0, 2, "Data Layer takes no input blobs.", "Data Layer takes two blobs as output."},
      {"dropout", 1, 1, kNeuronIn, kNeuronOut},
      {"euclidean_loss", 2, 0, "Loss Layer takes two blobs as input.",
       "Loss Layer takes no as output."},
      {"flatten", 1, 1, "Flatten Layer takes a single blob as input.",
       "Flatten Layer takes a single blob as output."},
      {"generative_loss", 2, 0, "GenerativeLoss Layer takes a single blob as input.",
       "GenerativeLoss Layer takes no blob as output."},
      {"hdf5_data", 0, 2, "HDF5DataLayer takes no input blobs.",
       "HDF5DataLayer takes two blobs as output."},
      {"hmc_data", 2, 2, "HMC Data Layer takes two input blobs.",
       "Data Layer takes two blobs as output."},
      {"hmc_loss", 2, 1, "HMC Loss Layer takes two blobs as input.",
       "HMC Loss Layer takes a single blob as output."},
      {"im2col", 1, 1, "Im2col Layer takes a single blob as input.",
       "Im2col Layer takes a single blob as output."},
      {"images", 0, 2, "Input Layer takes no input blobs.",
       "Input Layer takes two blobs as output."},
      {"infogain_loss", 2, 0, "Loss Layer takes two blobs as input.",
       "Loss Layer takes no output."},
      {"innerproduct", 1, 1, "IP Layer takes a single blob as input.",
       "IP Layer takes a single blob as output."},
      {"lrn", 1, 1, "Local Response Normalization Layer takes a single blob as input.",
       "Local Response Normalization Layer takes a single blob as output."},
      {"multinomial_logistic_loss", 2, 0, "Loss Layer takes two blobs as input.",
       "Loss Layer takes no output."},
      {"padding", 1, 1, "Padding Layer takes a single blob as input.",
       "Padding Layer takes a single blob as output."},
      {"pool", 1, 1, "PoolingLayer takes a single blob as input.",
       "PoolingLayer takes a single blob as output."},
      {"relu", 1, 1, kNeuronIn, kNeuronOut},
      {"semisup_generative_loss", 2, 0,
       "SemisuperGenerativeLoss Layer takes a single blob as input.",
       "SemisuperGenerativeLoss Layer takes no blob as output."},
      {"sigmoid", 1, 1, kNeuronIn, kNeuronOut},
      {"softmax", 1, 1, "Softmax Layer takes a single blob as input.",
       "Softmax Layer takes a single blob as output."},
      {"softmax_loss", 2, 0, "SoftmaxLoss Layer takes two blobs as input.",
       "SoftmaxLoss Layer takes no blob as output."},
      {"split", 1, 1, "Split Layer takes a single blob as input.",
       "Split Layer takes at least one blob as output."},
      {"tanh", 1, 1, kNeuronIn, kNeuronOut},
      {"window_data", 0, 2, "Window data Layer takes no input blobs.",
       "Window data Layer prodcues two blobs as output."},
  };
  const auto plural = [](const int n, const std::string& word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
  };
  std::vector<Blob<float>> blobs(8);
  for (Blob<float>& blob : blobs) blob.Reshape(2, 3, 2, 2);
  for (const Row& row : rows) {
    const std::string type = row.type;
    // One blob too many, or too few where more are allowed (concat's bottoms, split's tops).
    const int bad_bottoms = type == "concat" ? 1 : row.bottoms + 1;
    const int bad_tops = type == "split" ? 0 : row.tops + 1;
    const std::string bottom_check =
        type == "concat" ? "bottom.size() > 1" : "bottom.size() == " + std::to_string(row.bottoms);
    const std::string top_check =
        type == "split" ? "top->size() >= 1" : "top->size() == " + std::to_string(row.tops);
    const std::string layer = " Layer mylayer7 (" + type + ") has ";
    struct Side {
      int bottoms, tops;
      std::string message;
    };
    const Side sides[] = {
        {bad_bottoms, row.tops,
         "Check failed: " + bottom_check + " (" + std::to_string(bad_bottoms) + " vs. " +
             (type == "concat" ? "1" : std::to_string(row.bottoms)) + ") " + row.input + layer +
             plural(bad_bottoms, "bottom") + "."},
        {row.bottoms, bad_tops,
         "Check failed: " + top_check + " (" + std::to_string(bad_tops) + " vs. " +
             (type == "split" ? "1" : std::to_string(row.tops)) + ") " + row.output + layer +
             plural(bad_tops, "top") + "."},
    };
    for (const Side& side : sides) {
      SCOPED_TRACE(side.message);
      LayerParameter param;
      param.set_name("mylayer7");
      param.set_type(type);
      std::unique_ptr<Layer<float>> made(GetLayer<float>(param));
      std::vector<Blob<float>*> bottom, top;
      for (int i = 0; i < side.bottoms; ++i) bottom.push_back(&blobs[i]);
      for (int i = 0; i < side.tops; ++i) top.push_back(&blobs[4 + i]);
      EXPECT_FATAL(made->SetUp(bottom, &top), side.message);
    }
  }
}

// ---- 8. a NUL byte in a path ----

// The system calls end a path at its first NUL: snapshot_prefix "out/run1_\000x_" passed the
// directory check and every snapshot was written over the one file out/run1_, with exit status 0.
// Every path that is read refuses it, naming where it comes from and showing it.
std::string NulRefusal(const std::string& what, const std::string& before,
                       const std::string& after) {
  return what + " \"" + before + "\\000" + after +
         "\" holds a NUL byte (shown as \\000): a path ends at its first NUL, so it would name \"" +
         before + "\" instead.";
}

TEST(BadInputPathTest, SamplerPathsHoldingANulAreRefused) {
  struct Case {
    std::string field;
    std::function<std::string(const OrvaneRun&)> before;  // the path before the NUL
    std::string after;
  };
  const Case cases[] = {
      {"snapshot_prefix", [](const OrvaneRun& run) { return run.out() + "/run1_"; }, "x_"},
      {"train_net", [](const OrvaneRun& run) { return run.net(); }, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    OrvaneRun run;
    const std::string before = c.before(run);
    // In the text format \000 is the NUL byte.
    run.settings()[c.field] = OrvaneRun::Quoted(before + "\\000" + c.after);
    const RunResult result = run.Run(run.weights());
    EXPECT_EQ(result.status, kAborted) << result.log;
    EXPECT_TRUE(Contains(result.log, NulRefusal("The sampler setting " + c.field, before, c.after)))
        << result.log;
    EXPECT_EQ(run.OutFiles(), 0);
  }
}

TEST(BadInputPathDeathTest, LayerPathsHoldingANulAreRefusedNamingTheLayer) {
  TempDir dir;
  WriteDatumDb(dir.File("db"), {ByteDatum(3, 4, 4, 1, [](int, int, int) { return 7; })});
  WriteImage(dir.File("a.png"), 4, 4, [](int, int, int) { return 7; });
  WriteText(dir.File("images"), dir.File("a.png") + " 1\n");
  WriteText(dir.File("windows"), "# 0 " + dir.File("a.png") + " 3 4 4 1\n0 0.1 0 0 3 3\n");
  const std::string inputs =
      "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 2 input_dim: 2\n"
      "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n";
  const std::string tops = " top: \"d\" top: \"l\" }";
  const std::string bottoms = " bottom: \"sample\" bottom: \"label\"";
  struct Case {
    std::string layer;  // the layer's settings, PATH standing for the path with the NUL
    std::string connections;
    std::string field;   // the field that holds it
    std::string before;  // the path before the NUL
  };
  const std::string db = "\"" + dir.File("db") + "\"";
  const std::string images = "\"" + dir.File("images") + "\"";
  const std::string windows = "\"" + dir.File("windows") + "\"";
  const Case cases[] = {
      {"type: \"data\" batchsize: 1 source: PATH", tops, "source", dir.File("db")},
      {"type: \"data\" batchsize: 1 source: " + db + " meanfile: PATH", tops, "meanfile",
       dir.File("mean")},
      {"type: \"images\" batchsize: 1 source: PATH", tops, "source", dir.File("images")},
      {"type: \"images\" batchsize: 1 source: " + images + " meanfile: PATH", tops, "meanfile",
       dir.File("mean")},
      {"type: \"hdf5_data\" batchsize: 1 source: PATH", tops, "source", dir.File("list")},
      {"type: \"window_data\" batchsize: 1 cropsize: 2 det_fg_fraction: 0 source: PATH", tops,
       "source", dir.File("windows")},
      {"type: \"window_data\" batchsize: 1 cropsize: 2 det_fg_fraction: 0 source: " + windows +
           " meanfile: PATH",
       tops, "meanfile", dir.File("mean")},
      {"type: \"infogain_loss\" source: PATH", bottoms + " }", "source", dir.File("infogain")},
      {"type: \"hmc_data\" meanfile: PATH", bottoms + tops, "meanfile", dir.File("mean")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    std::string layer = c.layer;
    layer.replace(layer.find("PATH"), 4, "\"" + c.before + "\\000x\"");
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        inputs + "layers { layer { name: \"in\" " + layer + " }" + c.connections + "\n", &param));
    EXPECT_FATAL_IN(dir, Net<float>{param}, NulRefusal("Layer in: " + c.field, c.before, "x"));
  }
  // The file helpers that take a name as a string, and the image reader.
  const std::string nul_name = dir.File("file") + std::string("\0x", 2);
  const std::string refusal = NulRefusal("The file name", dir.File("file"), "x");
  NetParameter message;
  EXPECT_FATAL_IN(dir, ReadProtoFromTextFile(nul_name, &message), refusal);
  EXPECT_FATAL_IN(dir, ReadProtoFromBinaryFile(nul_name, &message), refusal);
  EXPECT_FATAL_IN(dir, WriteProtoToTextFile(message, nul_name), refusal);
  EXPECT_FATAL_IN(dir, WriteProtoToBinaryFile(message, nul_name), refusal);
  Datum datum;
  EXPECT_FATAL_IN(dir, ReadImageToDatum(nul_name, 0, 0, 0, &datum),
                  NulRefusal("The image path", dir.File("file"), "x"));
}

// ---- 9. labels a float does not hold ----

// A label top holds Dtype values, a window record floats: in a float net 16777217 became
// 16777216 and 2147483647 2147483648, another class (or none) without a word. Every layer that
// stores an integer label refuses one its storage does not hold exactly, naming the layer, the
// record or line and the label, and keeps every label it holds, also beyond 2^24.
TEST(BadInputLabelDeathTest, LabelsTheirStorageDoesNotHoldExactlyAreRefused) {
  TempDir dir;
  const std::string image = dir.File("a.png");
  WriteImage(image, 4, 4, [](int, int, int) { return 7; });
  // The layer of a kind whose only item has the label, and what its message starts with.
  struct Kind {
    std::string type;
    bool float_storage;  // the label is held as a float whatever the net's element type
    std::function<LayerParameter(int label)> layer;
    std::function<std::string(int label)> where;
    std::string holder;
  };
  const auto layer = [](const std::string& type, const std::string& source) {
    LayerParameter param;
    param.set_name("in");
    param.set_type(type);
    param.set_source(source);
    param.set_batchsize(1);
    return param;
  };
  const Kind kinds[] = {
      {"data", false,
       [&](int label) {
         const std::string db = dir.File("db" + std::to_string(label));
         if (!std::filesystem::exists(db)) {
           WriteDatumDb(db, {ByteDatum(3, 4, 4, label, [](int, int, int) { return 7; })});
         }
         return layer("data", db);
       },
       [](int) { return std::string("Layer in: the record with key '00000000'"); },
       "the label top"},
      {"images", false,
       [&](int label) {
         WriteText(dir.File("list"), image + " " + std::to_string(label) + "\n");
         return layer("images", dir.File("list"));
       },
       [&](int label) {
         return "Layer in: the image list file " + dir.File("list") + " line 1 (\"" + image + " " +
                std::to_string(label) + "\")";
       },
       "the label top"},
      {"window_data", true,
       [&](int label) {
         WriteText(dir.File("windows"),
                   "# 0 " + image + " 3 4 4 1\n" + std::to_string(label) + " 0.9 0 0 3 3\n");
         LayerParameter param = layer("window_data", dir.File("windows"));
         param.set_cropsize(2);
         param.set_det_fg_fraction(1);
         return param;
       },
       [&](int) { return "Layer in: Window file " + dir.File("windows") + " line 2"; },
       "the window record's floats"},
  };
  struct Label {
    int label;
    std::string in_float;  // what a float holds of it, "" when exact
  };
  const Label labels[] = {
      {16777216, ""},           {16777217, "16777216"}, {16777218, ""}, {2147483647, "2147483648"},
      {-16777217, "-16777216"},
  };
  for (const Kind& kind : kinds) {
    for (const Label& l : labels) {
      // A foreground window's label is positive.
      if (kind.type == "window_data" && l.label < 0) continue;
      SCOPED_TRACE(kind.type + " " + std::to_string(l.label));
      const std::string refusal = kind.where(l.label) + ": the label " + std::to_string(l.label) +
                                  " has no exact float value: " + kind.holder + " would hold " +
                                  l.in_float +
                                  ", another class. Labels from -16777216 to 16777216 (2^24) are "
                                  "exact.";
      const LayerParameter param = kind.layer(l.label);
      const auto run = [&](auto dtype) {
        InputRun<decltype(dtype)> input(param);
        input.Forward();
        CHECK_EQ(static_cast<double>(input.label.cpu_data()[0]), l.label);
      };
      if (l.in_float.empty()) {
        run(float());
      } else {
        EXPECT_FATAL_IN(dir, run(float()), refusal);
      }
      if (l.in_float.empty() || !kind.float_storage) {
        run(double());
      } else {
        EXPECT_FATAL_IN(dir, run(double()), refusal);
      }
    }
  }
}

// A convolution or im2col window larger than the padded input is refused at construction, as a
// pooling window outside the input is: the output size's division would truncate to one position
// whose window reaches past the input (here 2 x 2 samples, 3 x 3 windows at stride 2).
TEST(BadInputNamingDeathTest, WindowsLargerThanThePaddedInputStopTheNet) {
  struct Case {
    std::string layer;
    std::string message;
  };
  const std::string beyond =
      " is larger than the padded height 2 (input height 2 + 2 x pad 0): the window along the "
      "height would reach 1 row past it. Every window must lie within the padded input.";
  const Case cases[] = {
      {"layers { layer { name: \"conv1\" type: \"conv\" num_output: 10 kernelsize: 3 stride: 2 } "
       "bottom: \"data\" top: \"scores\" }\n",
       "Layer conv1: kernelsize = 3" + beyond},
      {"layers { layer { name: \"patches\" type: \"im2col\" kernelsize: 3 stride: 2 } "
       "bottom: \"data\" top: \"scores\" }\n",
       "Layer patches: kernelsize = 3" + beyond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string description = std::string(kInputs) + kDataLayer + c.layer + kLossLayer;
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(description, &param));
    EXPECT_FATAL(Net<float>{param}, c.message);
    OrvaneRun().ExpectRefused(description, c.message);
  }
}

// A weights file that stores a layer more than once: every copy is applied in turn (the last one
// stays), and the run says so once for the name.
TEST(BadInputNamingTest, ALayerStoredSeveralTimesIsWarnedAboutOnce) {
  OrvaneRun run;
  NetParameter weights = TinyWeights();
  for (const float value : {0.5f, 0.25f}) {
    LayerConnection* copy = weights.add_layers();
    copy->CopyFrom(weights.layers(0));
    for (int i = 0; i < kClasses * 4; ++i) {
      copy->mutable_layer()->mutable_blobs(0)->set_data(i, value);
    }
  }
  const std::string path = run.dir().File("thrice.weights");
  WriteProtoToBinaryFile(weights, path);
  const RunResult result = run.Run(path);
  EXPECT_EQ(result.status, 0) << result.log;
  const std::string warning =
      "The trained weights store layer ip 3 times: each copy is applied in turn to the net's "
      "layer ip, so the last one stays.";
  EXPECT_EQ(CountLines(result.log, 'W', warning), 1) << result.log;
  EXPECT_EQ(run.PngFiles(), 2);
}

// ---- 10. memory limits ----

// Allocations outside the blob allocator (protobuf's parse, OpenCV's resize, the windows of a
// window file) ended the process with "terminate called after throwing an instance of
// 'std::bad_alloc'" under an address-space limit, naming nothing. Each case runs in a child
// under RLIMIT_AS with a real file.
const char kSanitizerSkip[] =
    "AddressSanitizer and ThreadSanitizer reserve terabytes of address space when the process "
    "starts: no address-space limit leaves them room to run";

// Trained weights of one layer ip with one blob of values floats (1 x 1 x 1 x values), written
// without holding them: the headers by hand, then the packed values as a sparse run of zero bytes
// (zeros, costing no disk).
std::string WriteLargeWeights(const std::string& path, const uint64_t values) {
  const auto varint = [](uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  };
  const auto field = [&](int number, const std::string& bytes) {  // length-delimited
    return varint(static_cast<uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
  };
  const uint64_t data_bytes = 4 * values;
  // BlobProto: num 1, channels 1, height 1, width values (fields 1 to 4), data (field 5).
  const std::string blob_head = std::string("\x08\x01\x10\x01\x18\x01\x20", 7) + varint(values) +
                                varint(5 << 3 | 2) + varint(data_bytes);
  const uint64_t blob_size = blob_head.size() + data_bytes;
  // LayerParameter: name (1), blobs (50); LayerConnection: layer (1); NetParameter: layers (2).
  const std::string layer_head = field(1, "ip") + varint(50 << 3 | 2) + varint(blob_size);
  const uint64_t layer_size = layer_head.size() + blob_size;
  const std::string connection_head = varint(1 << 3 | 2) + varint(layer_size);
  const uint64_t connection_size = connection_head.size() + layer_size;
  const std::string head =
      varint(2 << 3 | 2) + varint(connection_size) + connection_head + layer_head + blob_head;
  WriteText(path, head);
  std::filesystem::resize_file(path, head.size() + data_bytes);
  return path;
}

TEST(BadInputMemoryLimitTest, OrvaneReadingWeightsBeyondTheLimitNamesTheFile) {
  if (SanitizerReservesAddressSpace()) GTEST_SKIP() << kSanitizerSkip;
  OrvaneRun run;
  // 400 MB of weights under a limit of 700 MB.
  const std::string weights = WriteLargeWeights(run.dir().File("large.weights"), 100000000);
  // OpenBLAS starts its idle threads when it loads, each with a buffer of its own: at one thread
  // the limit is left to the weights.
  RunOptions limited;
  limited.environment.push_back("OPENBLAS_NUM_THREADS=1");
  limited.address_space_limit = 700ull << 20;
  const RunResult result =
      RunOrvane({run.WriteSettings(), weights}, run.dir().File("limited.log"), limited);
  EXPECT_EQ(result.status, kAborted) << result.log;
  EXPECT_TRUE(Contains(result.log, "Cannot allocate host memory for the message in " + weights +
                                       " (a file of 400000040 bytes)."))
      << result.log;
  EXPECT_FALSE(Contains(result.log, "terminate called")) << result.log;
  // With room for it the file parses, and the net refuses its one blob.
  limited.address_space_limit = 3000ull << 20;
  const RunResult roomy =
      RunOrvane({run.WriteSettings(), weights}, run.dir().File("roomy.log"), limited);
  EXPECT_EQ(roomy.status, kAborted) << roomy.log;
  EXPECT_TRUE(Contains(roomy.log, "Incompatible number of blobs for layer ip")) << roomy.log;
}

// An image resized to 12000 x 12000 (432000000 bytes, a 1728000000-byte item) under limits at
// which each allocation in turn fails.
TEST(BadInputMemoryLimitDeathTest, AnImageResizedBeyondTheLimitNamesTheImage) {
  if (SanitizerReservesAddressSpace()) GTEST_SKIP() << kSanitizerSkip;
  TempDir dir;
  const std::string image = dir.File("small.png");
  WriteImage(image, 4, 4, [](int, int, int) { return 7; });
  WriteText(dir.File("list"), image + " 1\n");
  LayerParameter param;
  param.set_name("pictures");
  param.set_type("images");
  param.set_source(dir.File("list"));
  param.set_batchsize(1);
  param.set_new_height(12000);
  param.set_new_width(12000);
  const uint64_t kMB = 1 << 20;
  struct Case {
    uint64_t budget;  // beyond what the child maps when the layer is set up
    std::string message;
  };
  const Case cases[] = {
      // The resized image does not fit.
      {200 * kMB, "Cannot allocate host memory for the image " + image +
                      " resized to 12000 x 12000 (432000000 bytes)."},
      // It does, but the datum's copy of its bytes does not; OpenCV's own threads (a few MB of
      // stack each) would not have fitted either.
      {480 * kMB, "Cannot allocate host memory for the 432000000 bytes of the image " + image +
                      " resized to 12000 x 12000."},
      // Both do; the item-sized mean goes through the blob allocator.
      {1100 * kMB, "Cannot allocate 1728000000 bytes of host memory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget / kMB);
    EXPECT_FATAL_IN(
        dir,
        {
          LimitAddressSpace(c.budget);
          InputRun<float> run(param);
        },
        c.message);
  }
}

// A window file of 4000000 windows (their lists take about 300 MB) under 150 MB more than the
// child maps.
TEST(BadInputMemoryLimitDeathTest, AWindowFileOfMoreWindowsThanTheLimitHoldsNamesTheFile) {
  if (SanitizerReservesAddressSpace()) GTEST_SKIP() << kSanitizerSkip;
  TempDir dir;
  const std::string image = dir.File("a.png");
  WriteImage(image, 4, 4, [](int, int, int) { return 7; });
  const std::string windows = dir.File("windows");
  {
    std::ofstream out(windows);
    out << "# 0 " << image << " 3 4 4 4000000\n";
    for (int i = 0; i < 4000000; ++i) out << "0 0.1 0 0 3 3\n";
    CHECK(out.good()) << windows;
  }
  LayerParameter param;
  param.set_name("boxes");
  param.set_type("window_data");
  param.set_source(windows);
  param.set_batchsize(1);
  param.set_cropsize(2);
  param.set_det_fg_fraction(0);
  EXPECT_FATAL_IN(
      dir,
      {
        LimitAddressSpace(150 << 20);
        InputRun<float> run(param);
      },
      "Cannot allocate host memory for the windows of window file " + windows + " (layer boxes, ");
}

}  // namespace
}  // namespace testing
}  // namespace norix
