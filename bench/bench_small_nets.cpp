// The work orvane does, on the nets it is meant for: a few samples of a small net. A pass is what
// one leapfrog step makes: the host moves the samples, the net runs forward and then backward to
// the samples, and the host reads their gradient. Each net is timed at one thread and at the
// default team, alternately in one run: quiet, with half the cores busy and with every core busy
// (busy processes started and stopped by the benchmark), then in GPU mode (the emulated device in
// the default build) at the default. Then single layers at batch 8, one thread against the
// default. Every figure is a median of wall times, and the ratios stand beside their targets.
//
//   bench_small_nets [repetitions [part]]   (repetitions default 15; part keeps one of quiet,
//                                            half, full, gpu, layers)
//
// The default team follows OMP_NUM_THREADS (else the cores).
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "busy_load.hpp"
#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/net.hpp"
#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"

namespace norix {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path& ExampleDir() {
  static const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "shapes";
  return dir;
}

// A small CNN of the size orvane samples: 8 grey 16 x 16 samples through two convolutions (the
// second grouped), normalisation and both kinds of pooling.
const char kSmallCnn[] = R"(
name: "small_cnn"
input: "sample" input_dim: 8 input_dim: 1 input_dim: 16 input_dim: 16
input: "label" input_dim: 8 input_dim: 1 input_dim: 1 input_dim: 1
force_backward: true
layers { layer { name: "data" type: "hmc_data" scale: 1 alpha: -0.5 }
         bottom: "sample" bottom: "label" top: "data" top: "data_label" }
layers { layer { name: "conv1" type: "conv" num_output: 16 kernelsize: 5 pad: 2 }
         bottom: "data" top: "conv1" }
layers { layer { name: "relu1" type: "relu" } bottom: "conv1" top: "conv1" }
layers { layer { name: "pool1" type: "pool" pool: MAX kernelsize: 2 stride: 2 }
         bottom: "conv1" top: "pool1" }
layers { layer { name: "norm1" type: "lrn" local_size: 5 alpha: 0.0001 beta: 0.75 }
         bottom: "pool1" top: "norm1" }
layers { layer { name: "conv2" type: "conv" num_output: 32 kernelsize: 3 pad: 1 group: 2 }
         bottom: "norm1" top: "conv2" }
layers { layer { name: "relu2" type: "relu" } bottom: "conv2" top: "conv2" }
layers { layer { name: "pool2" type: "pool" pool: AVE kernelsize: 2 stride: 2 }
         bottom: "conv2" top: "pool2" }
layers { layer { name: "ip" type: "innerproduct" num_output: 10 } bottom: "pool2" top: "ip" }
layers { layer { name: "energy" type: "hmc_loss" } bottom: "ip" bottom: "data_label" top: "energy" }
)";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(const Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `run` (which takes the team size, 0 for the default) for both sizes alternately,
// repetitions times, and returns the medians: {one thread, default}.
std::pair<double, double> Alternate(const int repetitions, const std::function<double(int)>& run) {
  run(1);  // brings the buffers in and the team up
  run(0);
  std::vector<double> one, team;
  for (int r = 0; r < repetitions; ++r) {
    one.push_back(run(1));
    team.push_back(run(0));
  }
  return {Median(one), Median(team)};
}

// One of orvane's nets with random weights, a sample and momenta, in the mode given to Passes.
class SamplerNet {
 public:
  explicit SamplerNet(const NetParameter& param) : net_(param), momentum_(), sample_(), label_() {
    std::mt19937 rng(1701);
    std::normal_distribution<float> weight(0, 0.1f);
    for (const auto& blob : net_.params()) {
      float* w = blob->mutable_cpu_data();
      for (int i = 0; i < blob->count(); ++i) w[i] = weight(rng);
    }
    const Blob<float>& input = *net_.input_blobs()[0];
    sample_.Reshape(input.num(), input.channels(), input.height(), input.width());
    momentum_.Reshape(input.num(), input.channels(), input.height(), input.width());
    label_.Reshape(input.num(), 1, 1, 1);
    std::uniform_real_distribution<float> pixel(0, 1);
    std::normal_distribution<float> normal;
    for (int i = 0; i < sample_.count(); ++i) {
      sample_.mutable_cpu_data()[i] = pixel(rng);
      momentum_.mutable_cpu_data()[i] = normal(rng);
    }
    for (int i = 0; i < label_.count(); ++i) label_.mutable_cpu_data()[i] = 7;
  }

  // Seconds for `passes` leapfrog passes at the given team size (0: the default) and mode.
  double Passes(const int passes, const int threads, const Norix::Mode mode) {
    Norix::set_mode(mode);
    SetHostThreads(threads);
    const std::vector<Blob<float>*> bottom{&sample_, &label_};
    const auto start = Clock::now();
    for (int p = 0; p < passes; ++p) {
      norix_axpby<float>(sample_.count(), 1e-3f, momentum_.cpu_data(), 1.0f,
                         sample_.mutable_cpu_data());
      net_.Forward(bottom);
      net_.Backward();
      norix_axpby<float>(momentum_.count(), -1e-3f, net_.input_blobs()[0]->cpu_diff(), 1.0f,
                         momentum_.mutable_cpu_data());
    }
    const double seconds = Seconds(start);
    SetHostThreads(0);
    Norix::set_mode(Norix::CPU);
    return seconds / passes;
  }

 private:
  Net<float> net_;
  Blob<float> momentum_, sample_, label_;
};

struct NetRow {
  const char* name;
  std::unique_ptr<SamplerNet> net;
  bool cnn;
};

NetParameter FromFile(const char* file) {
  NetParameter param;
  ReadProtoFromTextFile((ExampleDir() / file).string(), &param);
  return param;
}

NetParameter FromText(const char* text) {
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param));
  return param;
}

// A single layer at batch 8: forward then backward, as the nets above make them.
struct LayerRow {
  const char* name;
  std::function<void(LayerParameter*)> settings;
  int channels, height, width;
};

class LayerBench {
 public:
  explicit LayerBench(const LayerRow& row) : bottom_(8, row.channels, row.height, row.width) {
    LayerParameter param;
    param.set_name("bench");
    row.settings(&param);
    layer_.reset(GetLayer<float>(param));
    bottoms_ = {&bottom_};
    tops_ = {&top_};
    layer_->SetUp(bottoms_, &tops_);
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    for (const auto& blob : layer_->blobs()) {
      for (int i = 0; i < blob->count(); ++i) blob->mutable_cpu_data()[i] = 0.1f * normal(rng);
    }
    for (int i = 0; i < bottom_.count(); ++i) bottom_.mutable_cpu_data()[i] = normal(rng);
    for (int i = 0; i < top_.count(); ++i) top_.mutable_cpu_diff()[i] = normal(rng);
  }

  double Passes(const int passes, const int threads) {
    SetHostThreads(threads);
    const auto start = Clock::now();
    for (int p = 0; p < passes; ++p) {
      layer_->Forward(bottoms_, &tops_);
      layer_->Backward(tops_, true, &bottoms_);
    }
    const double seconds = Seconds(start);
    SetHostThreads(0);
    return seconds / passes;
  }

 private:
  std::unique_ptr<Layer<float>> layer_;
  Blob<float> bottom_, top_;
  std::vector<Blob<float>*> bottoms_, tops_;
};

std::function<void(LayerParameter*)> Settings(const char* text) {
  return
      [text](LayerParameter* p) { CHECK(google::protobuf::TextFormat::ParseFromString(text, p)); };
}

const LayerRow kLayerRows[] = {
    {"conv 1x16x16, 16 of 5x5 pad 2", Settings("type: 'conv' num_output: 16 kernelsize: 5 pad: 2"),
     1, 16, 16},
    {"conv 16x8x8, 32 of 3x3 pad 1 group 2",
     Settings("type: 'conv' num_output: 32 kernelsize: 3 pad: 1 group: 2"), 16, 8, 8},
    {"MAX pool 16x16x16, k2 s2", Settings("type: 'pool' pool: MAX kernelsize: 2 stride: 2"), 16, 16,
     16},
    {"AVE pool 32x8x8, k2 s2", Settings("type: 'pool' pool: AVE kernelsize: 2 stride: 2"), 32, 8,
     8},
    {"LRN 16x8x8, size 5", Settings("type: 'lrn' local_size: 5"), 16, 8, 8},
    {"ReLU 16x16x16", Settings("type: 'relu'"), 16, 16, 16},
    {"softmax 10", Settings("type: 'softmax'"), 10, 1, 1},
    {"softmax 1000", Settings("type: 'softmax'"), 1000, 1, 1},
    {"inner product 512 -> 10", Settings("type: 'innerproduct' num_output: 10"), 32, 4, 4},
    {"inner product 256 -> 64", Settings("type: 'innerproduct' num_output: 64"), 1, 16, 16},
};

// The leapfrog passes per measurement: a few milliseconds of work, as in one orvane iteration.
constexpr int kPasses = 11;
constexpr int kLayerPasses = 50;

const char* Verdict(const double value, const double target) {
  return value <= target ? "met" : "NOT MET";
}

int Main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string part = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* name) { return part.empty() || part == name; };
  FLAGS_minloglevel = google::GLOG_WARNING;  // the nets' construction is not the subject
  Norix::set_mode(Norix::CPU);
  Norix::set_phase(Norix::TRAIN);
  Norix::set_random_seed(1701);
  const int cores = HostThreads();
  std::printf("host team %d threads (default), median of %d, times in ms per pass\n\n", cores,
              repetitions);

  std::vector<NetRow> nets;
  nets.push_back({"example conv sampler net, 8 samples",
                  std::make_unique<SamplerNet>(FromFile("conv_sample_net.prototxt")), true});
  nets.push_back({"small CNN, 8 samples", std::make_unique<SamplerNet>(FromText(kSmallCnn)), true});
  nets.push_back({"example fully connected sampler net, 8 samples",
                  std::make_unique<SamplerNet>(FromFile("sample_net.prototxt")), false});

  struct Load {
    const char* part;
    const char* name;
    int busy;
    double target;  // default / one thread, for the CNNs
  };
  const Load loads[] = {{"quiet", "quiet", 0, 0.8},
                        {"half", "half the cores busy", cores / 2, 1.0},
                        {"full", "every core busy", cores, 1.1}};
  for (const Load& load : loads) {
    if (!runs(load.part)) continue;
    std::unique_ptr<bench::BusyLoad> busy;
    if (load.busy > 0) busy = std::make_unique<bench::BusyLoad>(load.busy);
    std::printf("%s (%d busy processes)\n\n", load.name, busy ? busy->started() : 0);
    std::printf(
        "| net | 1 thread | default | default / 1 thread | target (CNNs) |\n"
        "|---|---|---|---|---|\n");
    for (size_t i = 0; i < nets.size(); ++i) {
      SamplerNet& net = *nets[i].net;
      const auto t = Alternate(
          repetitions, [&](int threads) { return net.Passes(kPasses, threads, Norix::CPU); });
      const double ratio = t.second / t.first;
      char target[48] = "";
      if (nets[i].cnn) {
        std::snprintf(target, sizeof(target), "<= %.2f %s", load.target,
                      Verdict(ratio, load.target));
      }
      std::printf("| %s | %.3f | %.3f | %.2f | %s |\n", nets[i].name, 1e3 * t.first, 1e3 * t.second,
                  ratio, target);
      std::fflush(stdout);
    }
    std::printf("\n");
  }

  if (runs("gpu")) {
    std::printf(
        "GPU mode (emulated device), default team, quiet\n\n"
        "| net | GPU mode | CPU mode (default) | GPU / CPU | target (CNNs) "
        "|\n|---|---|---|---|---|\n");
    for (size_t i = 0; i < nets.size(); ++i) {
      SamplerNet& net = *nets[i].net;
      net.Passes(kPasses, 0, Norix::GPU);
      std::vector<double> gpu, cpu;
      for (int r = 0; r < repetitions; ++r) {
        gpu.push_back(net.Passes(kPasses, 0, Norix::GPU));
        cpu.push_back(net.Passes(kPasses, 0, Norix::CPU));
      }
      const double ratio = Median(gpu) / Median(cpu);
      char target[48] = "";
      if (nets[i].cnn) std::snprintf(target, sizeof(target), "<= 1.50 %s", Verdict(ratio, 1.5));
      std::printf("| %s | %.3f | %.3f | %.2f | %s |\n", nets[i].name, 1e3 * Median(gpu),
                  1e3 * Median(cpu), ratio, target);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  if (!runs("layers")) return 0;

  std::printf(
      "single layers at batch 8, forward + backward, quiet\n\n"
      "| layer | 1 thread | default | default / 1 thread | target |\n|---|---|---|---|---|\n");
  for (const LayerRow& row : kLayerRows) {
    LayerBench layer(row);
    const auto t =
        Alternate(repetitions, [&](int threads) { return layer.Passes(kLayerPasses, threads); });
    const double ratio = t.second / t.first;
    std::printf("| %s | %.4f | %.4f | %.2f | <= 1.05 %s |\n", row.name, 1e3 * t.first,
                1e3 * t.second, ratio, Verdict(ratio, 1.05));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  norix::bench::WarnWhenMachineIsBusy();
  return norix::Main(argc, argv);
}
