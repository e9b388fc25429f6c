// Seconds per Monte Carlo iteration of orvane's sampler on the bundled fully connected shapes
// example (8 samples of 1 x 16 x 16, ip 64 -> relu -> ip 10, the example's leapfrog steps), in
// CPU mode and in GPU mode (the emulated device in the default build). The weights are random,
// drawn by the Xavier filler: the cost of an iteration does not depend on what the net has
// learned, so the benchmark needs neither the example's databases nor its training.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "norix/common.hpp"
#include "norix/filler.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/visualizer.hpp"

namespace norix {
namespace {

constexpr int kIterationsPerRun = 10;

const std::filesystem::path& ExampleDir() {
  static const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "shapes";
  return dir;
}

// Random weights for the sampled net, written once per process into a scratch directory under
// the build directory that is removed at exit.
class ExampleWeights {
 public:
  ExampleWeights() {
    Norix::set_mode(Norix::CPU);
    Norix::set_random_seed(1701);
    Net<float> net((ExampleDir() / "sample_net.prototxt").string());
    FillerParameter xavier;
    xavier.set_type("xavier");
    for (const std::shared_ptr<Blob<float>>& param : net.params()) {
      XavierFiller<float>(xavier).Fill(param.get());
    }
    NetParameter weights;
    net.ToProto(&weights);
    file_ = dir_.File("shapes.weights");
    WriteProtoToBinaryFile(weights, file_);
  }
  const std::string& file() const { return file_; }

 private:
  bench::ScratchDirectory dir_;
  std::string file_;
};

const std::string& WeightsFile() {
  static const ExampleWeights weights;
  return weights.file();
}

void BM_HmcIteration(benchmark::State& state) {
  SolverParameter settings;
  ReadProtoFromTextFile((ExampleDir() / "sampler.prototxt").string(), &settings);
  settings.set_train_net((ExampleDir() / "sample_net.prototxt").string());
  settings.set_max_iter(kIterationsPerRun);
  settings.set_snapshot(0);
  settings.set_solver_mode(static_cast<int>(state.range(0)));
  const std::string& weights = WeightsFile();
  Visualizer<float> visualizer(settings);
  for (auto _ : state) {
    visualizer.Visualize(weights, 2);
  }
  state.SetLabel(state.range(0) == Norix::CPU ? "CPU" : "GPU");
  state.counters["s/iteration"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kIterationsPerRun,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Norix::set_mode(Norix::CPU);
}

// Wall-clock time: the products run on the team's threads, the device's kernels on its workers.
BENCHMARK(BM_HmcIteration)
    ->Arg(Norix::CPU)
    ->Arg(Norix::GPU)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  // The sampler logs several lines per iteration; only problems are shown here.
  FLAGS_minloglevel = google::GLOG_WARNING;
  return norix::bench::RunBenchmarks(argc, argv);
}
