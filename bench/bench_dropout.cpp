// Dropout forward and backward in the train phase, host path and emulated-device path. Reports
// elements per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"

namespace norix {
namespace {

// (elements): a small feature map batch and a fully connected layer's batch.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 22);
  // Real time: the emulated device runs its kernels on worker threads.
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

struct DropoutBench {
  DropoutBench(const int count, const Norix::Mode mode) : bottom(count, 1, 1, 1) {
    Norix::set_mode(mode);
    Norix::set_phase(Norix::TRAIN);
    LayerParameter param;
    param.set_name("drop");
    param.set_type("dropout");
    param.set_dropout_ratio(0.5f);
    layer.reset(GetLayer<float>(param));
    bottoms = {&bottom};
    tops = {&top};
    layer->SetUp(bottoms, &tops);
    float* x = bottom.mutable_cpu_data();
    for (int i = 0; i < count; ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
    float* g = top.mutable_cpu_diff();
    for (int i = 0; i < count; ++i) g[i] = 1.0f;
    // One pass first, so that every buffer lives on the mode's side before timing.
    layer->Forward(bottoms, &tops);
    layer->Backward(tops, true, &bottoms);
  }
  ~DropoutBench() { Norix::set_mode(Norix::CPU); }

  Blob<float> bottom, top;
  std::vector<Blob<float>*> bottoms, tops;
  std::unique_ptr<Layer<float>> layer;
};

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Forward(benchmark::State& state, const Norix::Mode mode) {
  DropoutBench b(static_cast<int>(state.range(0)), mode);
  for (auto _ : state) {
    b.layer->Forward(b.bottoms, &b.tops);
    benchmark::ClobberMemory();
  }
  Report(state);
}

void Backward(benchmark::State& state, const Norix::Mode mode) {
  DropoutBench b(static_cast<int>(state.range(0)), mode);
  for (auto _ : state) {
    b.layer->Backward(b.tops, true, &b.bottoms);
  }
  Report(state);
}

void BM_HostDropoutForward(benchmark::State& state) {
  Forward(state, Norix::CPU);
}
void BM_HostDropoutBackward(benchmark::State& state) {
  Backward(state, Norix::CPU);
}
void BM_DeviceDropoutForward(benchmark::State& state) {
  Forward(state, Norix::GPU);
}
void BM_DeviceDropoutBackward(benchmark::State& state) {
  Backward(state, Norix::GPU);
}

BENCHMARK(BM_HostDropoutForward)->Apply(Sizes);
BENCHMARK(BM_HostDropoutBackward)->Apply(Sizes);
BENCHMARK(BM_DeviceDropoutForward)->Apply(Sizes);
BENCHMARK(BM_DeviceDropoutBackward)->Apply(Sizes);

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  return norix::bench::RunBenchmarks(argc, argv);
}
