// Pooling and LRN passes on network-sized blobs, on the host and on the emulated device, through
// the layer interface (float). GB/s counts the bytes each pass must read and write once:
//   pooling forward: bottom + top; MAX backward: bottom data and diff + top data and diff;
//   AVE backward: bottom diff + top diff;
//   LRN forward: bottom + scale + top; LRN backward: bottom data and diff, top data and diff,
//   scale.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"

namespace norix {
namespace {

enum Kind { kMax = 0, kAve = 1, kLrn = 2 };
enum Pass { kForward = 0, kBackward = 1 };

// (kind, num, channels, size, kernelsize or local_size, stride).
void PoolShapes(benchmark::internal::Benchmark* b) {
  for (int kind : {kMax, kAve}) {
    b->Args({kind, 64, 96, 55, 3, 2});  // after the first convolution of an AlexNet-like net
    b->Args({kind, 64, 32, 32, 3, 2});  // CIFAR-sized
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void LrnShapes(benchmark::internal::Benchmark* b) {
  b->Args({kLrn, 64, 96, 27, 5, 0});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

struct LayerBench {
  explicit LayerBench(const benchmark::State& state)
      : kind(static_cast<Kind>(state.range(0))),
        bottom(state.range(1), state.range(2), state.range(3), state.range(3)) {
    LayerParameter param;
    param.set_name("bench");
    if (kind == kLrn) {
      param.set_type("lrn");
      param.set_local_size(state.range(4));
    } else {
      param.set_type("pool");
      param.set_kernelsize(state.range(4));
      param.set_stride(state.range(5));
      param.set_pool(kind == kMax ? LayerParameter_PoolMethod_MAX : LayerParameter_PoolMethod_AVE);
    }
    layer.reset(GetLayer<float>(param));
    bottoms = {&bottom};
    tops = {&top};
    layer->SetUp(bottoms, &tops);
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    float* x = bottom.mutable_cpu_data();
    for (int i = 0; i < bottom.count(); ++i) x[i] = normal(rng);
    float* dy = top.mutable_cpu_diff();
    for (int i = 0; i < top.count(); ++i) dy[i] = normal(rng);
  }

  double Bytes(Pass pass) const {
    const double b = bottom.count(), t = top.count();
    double elements;
    if (kind == kLrn) {
      elements = pass == kForward ? 3 * b : 5 * b;
    } else if (pass == kForward) {
      elements = b + t;
    } else {
      elements = kind == kMax ? 2 * b + 2 * t : b + t;
    }
    return elements * sizeof(float);
  }

  Kind kind;
  std::unique_ptr<Layer<float>> layer;
  Blob<float> bottom, top;
  std::vector<Blob<float>*> bottoms, tops;
};

void Run(benchmark::State& state, Norix::Mode mode, Pass pass) {
  Norix::set_mode(mode);
  LayerBench b(state);
  b.layer->Forward(b.bottoms, &b.tops);  // moves the blobs to the side under test
  if (pass == kBackward) b.layer->Backward(b.tops, true, &b.bottoms);
  for (auto _ : state) {
    if (pass == kForward) {
      b.layer->Forward(b.bottoms, &b.tops);
    } else {
      b.layer->Backward(b.tops, true, &b.bottoms);
    }
  }
  state.counters["GB/s"] =
      benchmark::Counter(b.Bytes(pass) * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  Norix::set_mode(Norix::CPU);
}

void BM_HostForward(benchmark::State& state) {
  Run(state, Norix::CPU, kForward);
}
void BM_HostBackward(benchmark::State& state) {
  Run(state, Norix::CPU, kBackward);
}
void BM_DeviceForward(benchmark::State& state) {
  Run(state, Norix::GPU, kForward);
}
void BM_DeviceBackward(benchmark::State& state) {
  Run(state, Norix::GPU, kBackward);
}

BENCHMARK(BM_HostForward)->Apply(PoolShapes)->Apply(LrnShapes);
BENCHMARK(BM_HostBackward)->Apply(PoolShapes)->Apply(LrnShapes);
BENCHMARK(BM_DeviceForward)->Apply(PoolShapes)->Apply(LrnShapes);
BENCHMARK(BM_DeviceBackward)->Apply(PoolShapes)->Apply(LrnShapes);

}  // namespace
}  // namespace norix

BENCHMARK_MAIN();
