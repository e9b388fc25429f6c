// Forward plus backward of a fully connected net, 784-1000-1000-10 with ReLU, batch 64, on the
// host and on the emulated device. Reports passes per second and GFLOP/s (three GEMMs per layer
// and pass: one forward, two backward).
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include <memory>

#include "bench_support.hpp"
#include "norix/filler.hpp"
#include "norix/net.hpp"

namespace norix {
namespace {

const char* kNet = R"(
  name: "mlp"
  input: "data"
  input_dim: 64 input_dim: 784 input_dim: 1 input_dim: 1
  force_backward: true
  layers { layer { name: "ip1" type: "innerproduct" num_output: 1000
                   weight_filler { type: "xavier" } }
           bottom: "data" top: "ip1" }
  layers { layer { name: "relu1" type: "relu" } bottom: "ip1" top: "ip1" }
  layers { layer { name: "ip2" type: "innerproduct" num_output: 1000
                   weight_filler { type: "xavier" } }
           bottom: "ip1" top: "ip2" }
  layers { layer { name: "relu2" type: "relu" } bottom: "ip2" top: "ip2" }
  layers { layer { name: "ip3" type: "innerproduct" num_output: 10
                   weight_filler { type: "xavier" } }
           bottom: "ip2" top: "ip3" }
)";

template <typename Dtype>
void BM_InnerProductNet(benchmark::State& state) {
  Norix::set_mode(state.range(0) ? Norix::GPU : Norix::CPU);
  FLAGS_minloglevel = google::GLOG_ERROR;  // no construction log per run
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(kNet, &param));
  Net<Dtype> net(param);
  FillerParameter gaussian;
  gaussian.set_type("gaussian");
  GaussianFiller<Dtype>(gaussian).Fill(net.input_blobs()[0]);
  Blob<Dtype>* out = net.output_blobs()[0];
  for (auto _ : state) {
    net.ForwardPrefilled();
    // Stand-in for a loss gradient on the scores.
    if (Norix::mode() == Norix::GPU) {
      CUDA_CHECK(cudaMemset(out->mutable_gpu_diff(), 0, sizeof(Dtype) * out->count()));
    } else {
      out->mutable_cpu_diff()[0] = 1;
    }
    net.Backward();
  }
  const double flops = 3.0 * 2 * 64 * (784.0 * 1000 + 1000.0 * 1000 + 1000.0 * 10);
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) ? "emulated device" : "host");
  Norix::set_mode(Norix::CPU);
}

// Wall-clock time: the products run on the team's threads, the device's kernels on its workers.
BENCHMARK_TEMPLATE(BM_InnerProductNet, float)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_InnerProductNet, double)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  return norix::bench::RunBenchmarks(argc, argv);
}
