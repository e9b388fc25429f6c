// Host pooling, LRN, element-wise, dropout and softmax passes on network-sized blobs, float,
// forward plus backward, on the host team against one thread. One thread is today's path: the
// same loops, run by the calling thread alone, and the same calls in the same order. The two are
// measured alternately in one run, so that both see the same machine state, and their results
// are compared bit for bit (the run fails if they differ). Then both again under a full load (one
// busy process per core, started and stopped by the benchmark): the default team against one
// thread of the same run. Last, for reference, the emulated device's passes.
//
//   bench_pool_lrn [repetitions [filter]]   (repetitions default 7, medians are reported;
//                                             filter keeps the rows whose name contains it)
//
// The default team follows OMP_NUM_THREADS (else the cores).
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "busy_load.hpp"
#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/util/parallel.hpp"

namespace norix {
namespace {

struct Row {
  const char* name;
  std::function<void(LayerParameter*)> settings;
  int num, channels, height, width;
  // The speed-up the issue asks for on a quiet machine with 15 cores; 0: none, the gain is shown.
  double target;
};

std::function<void(LayerParameter*)> Pool(LayerParameter_PoolMethod method, int ksize, int stride) {
  return [=](LayerParameter* p) {
    p->set_type("pool");
    p->set_pool(method);
    p->set_kernelsize(ksize);
    p->set_stride(stride);
  };
}
std::function<void(LayerParameter*)> Lrn(int size) {
  return [=](LayerParameter* p) {
    p->set_type("lrn");
    p->set_local_size(size);
  };
}
std::function<void(LayerParameter*)> Type(const char* type) {
  return [=](LayerParameter* p) { p->set_type(type); };
}
std::function<void(LayerParameter*)> Dropout(float ratio) {
  return [=](LayerParameter* p) {
    p->set_type("dropout");
    p->set_dropout_ratio(ratio);
  };
}

const auto kMax = LayerParameter_PoolMethod_MAX;
const auto kAve = LayerParameter_PoolMethod_AVE;

// The first AlexNet-like pooling and normalisation shapes, CIFAR-sized pooling, and element-wise
// and softmax layers on blobs of the same sizes and on a classifier's scores.
const Row kRows[] = {
    {"MAX pool 64x96x55x55, k3 s2", Pool(kMax, 3, 2), 64, 96, 55, 55, 4},
    {"MAX pool 64x32x32x32, k3 s2", Pool(kMax, 3, 2), 64, 32, 32, 32, 0},
    {"AVE pool 64x96x55x55, k3 s2", Pool(kAve, 3, 2), 64, 96, 55, 55, 0},
    {"AVE pool 64x32x32x32, k3 s2", Pool(kAve, 3, 2), 64, 32, 32, 32, 4},
    {"LRN 64x96x27x27, size 5", Lrn(5), 64, 96, 27, 27, 4},
    {"ReLU 64x96x55x55", Type("relu"), 64, 96, 55, 55, 0},
    {"sigmoid 64x96x27x27", Type("sigmoid"), 64, 96, 27, 27, 0},
    {"TanH 64x96x27x27", Type("tanh"), 64, 96, 27, 27, 0},
    {"BNLL 64x96x27x27", Type("bnll"), 64, 96, 27, 27, 0},
    {"dropout 0.5 64x96x27x27", Dropout(0.5f), 64, 96, 27, 27, 0},
    {"dropout 0.5 256x4096", Dropout(0.5f), 256, 4096, 1, 1, 0},
    {"softmax 64x10x32x32", Type("softmax"), 64, 10, 32, 32, 0},
    {"softmax 256x1000", Type("softmax"), 256, 1000, 1, 1, 0},
    {"softmax_loss 256x1000", Type("softmax_loss"), 256, 1000, 1, 1, 0},
};

// Every figure is one-thread and default team, side by side.
struct Pair {
  double one = 0, team = 0;
};
struct Times {
  Pair forward, backward, both;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A device copy waits for the kernels launched before it.
void WaitForDevice(const float* device_data) {
  float value;
  CUDA_CHECK(cudaMemcpy(&value, device_data, sizeof(float), cudaMemcpyDeviceToHost));
}

class LayerBench {
 public:
  explicit LayerBench(const Row& row) : bottom_(row.num, row.channels, row.height, row.width) {
    LayerParameter param;
    param.set_name("bench");
    row.settings(&param);
    layer_.reset(GetLayer<float>(param));
    bottoms_ = {&bottom_};
    if (param.type() == "softmax_loss") {
      labels_.Reshape(row.num, 1, 1, 1);
      const int dim = bottom_.count() / row.num;
      for (int i = 0; i < row.num; ++i) labels_.mutable_cpu_data()[i] = static_cast<float>(i % dim);
      bottoms_.push_back(&labels_);
    } else {
      tops_ = {&top_};
    }
    layer_->SetUp(bottoms_, &tops_);
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    float* x = bottom_.mutable_cpu_data();
    for (int i = 0; i < bottom_.count(); ++i) x[i] = normal(rng);
    if (!tops_.empty()) {
      float* dy = top_.mutable_cpu_diff();
      for (int i = 0; i < top_.count(); ++i) dy[i] = normal(rng);
    }
  }

  // One forward and one backward pass on the host at the given team size (0: the default), or
  // on the device; returns their times in seconds. The context's stream is reseeded first, so
  // dropout draws the same mask.
  std::pair<double, double> Run(const int threads, const Norix::Mode mode = Norix::CPU) {
    Norix::set_mode(mode);
    SetHostThreads(threads);
    Norix::set_random_seed(17);
    const auto start = std::chrono::steady_clock::now();
    layer_->Forward(bottoms_, &tops_);
    if (mode == Norix::GPU && !tops_.empty()) WaitForDevice(top_.gpu_data());
    const auto middle = std::chrono::steady_clock::now();
    loss_ = layer_->Backward(tops_, true, &bottoms_);
    if (mode == Norix::GPU) WaitForDevice(bottom_.gpu_diff());
    const auto end = std::chrono::steady_clock::now();
    SetHostThreads(0);
    Norix::set_mode(Norix::CPU);
    return {std::chrono::duration<double>(middle - start).count(),
            std::chrono::duration<double>(end - middle).count()};
  }

  // The bits of what the passes wrote: the top, the bottom's gradient and the loss.
  std::vector<unsigned char> Result() const {
    std::vector<unsigned char> bytes;
    auto append = [&](const float* values, int count) {
      const auto* b = reinterpret_cast<const unsigned char*>(values);
      bytes.insert(bytes.end(), b, b + sizeof(float) * count);
    };
    if (!tops_.empty()) append(top_.cpu_data(), top_.count());
    append(bottom_.cpu_diff(), bottom_.count());
    append(&loss_, 1);
    return bytes;
  }

  // Forward and backward on the device, repetitions times; medians.
  std::pair<double, double> MeasureDevice(const int repetitions) {
    Run(0, Norix::GPU);  // brings the buffers to the device
    std::vector<double> forward, backward;
    for (int r = 0; r < repetitions; ++r) {
      const auto t = Run(0, Norix::GPU);
      forward.push_back(t.first);
      backward.push_back(t.second);
    }
    return {Median(forward), Median(backward)};
  }

  // Alternates one thread and the default team, repetitions times each; medians.
  Times Measure(const int repetitions) {
    Run(1);  // brings the buffers in and the team up
    Run(0);
    std::vector<double> f1, b1, s1, ft, bt, st;
    for (int r = 0; r < repetitions; ++r) {
      const auto one = Run(1);
      const auto team = Run(0);
      f1.push_back(one.first);
      b1.push_back(one.second);
      s1.push_back(one.first + one.second);
      ft.push_back(team.first);
      bt.push_back(team.second);
      st.push_back(team.first + team.second);
    }
    return {{Median(f1), Median(ft)}, {Median(b1), Median(bt)}, {Median(s1), Median(st)}};
  }

 private:
  std::unique_ptr<Layer<float>> layer_;
  Blob<float> bottom_, top_, labels_;
  std::vector<Blob<float>*> bottoms_, tops_;
  float loss_ = 0;
};

int Main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string filter = argc > 2 ? argv[2] : "";
  std::vector<const Row*> rows;
  for (const Row& row : kRows) {
    if (std::string(row.name).find(filter) != std::string::npos) rows.push_back(&row);
  }
  Norix::set_mode(Norix::CPU);
  Norix::set_phase(Norix::TRAIN);
  const int team = HostThreads();
  std::printf("host team %d threads (default), BLAS %d threads, median of %d, times in ms\n\n",
              team, openblas_get_num_threads(), repetitions);

  bool identical = true;
  std::vector<std::unique_ptr<LayerBench>> benches;
  std::printf(
      "| shape | fwd 1 thread | fwd team | bwd 1 thread | bwd team | fwd+bwd 1 thread | "
      "fwd+bwd team | speed-up | target | bits |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row* row : rows) {
    benches.emplace_back(new LayerBench(*row));
    LayerBench& b = *benches.back();
    b.Run(1);
    const std::vector<unsigned char> reference = b.Result();
    b.Run(0);
    const bool same = b.Result() == reference;
    identical = identical && same;
    const Times t = b.Measure(repetitions);
    char target[32] = "";
    if (row->target > 0) std::snprintf(target, sizeof(target), ">= %.0fx", row->target);
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1fx | %s | %s |\n", row->name,
                1e3 * t.forward.one, 1e3 * t.forward.team, 1e3 * t.backward.one,
                1e3 * t.backward.team, 1e3 * t.both.one, 1e3 * t.both.team,
                t.both.one / t.both.team, target, same ? "identical" : "DIFFERENT");
    std::fflush(stdout);
  }

  {
    bench::BusyLoad load(team);
    std::printf("\nunder load: %d busy processes\n\n", load.started());
    std::printf(
        "| shape | fwd+bwd 1 thread | fwd+bwd team | team / 1 thread (target <= 1.3) |\n"
        "|---|---|---|---|\n");
    for (size_t i = 0; i < rows.size(); ++i) {
      const Times t = benches[i]->Measure(repetitions);
      std::printf("| %s | %.2f | %.2f | %.2f |\n", rows[i]->name, 1e3 * t.both.one,
                  1e3 * t.both.team, t.both.team / t.both.one);
      std::fflush(stdout);
    }
  }
  std::printf("\nemulated device, for reference\n\n| shape | fwd | bwd |\n|---|---|---|\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto t = benches[i]->MeasureDevice(repetitions);
    std::printf("| %s | %.2f | %.2f |\n", rows[i]->name, 1e3 * t.first, 1e3 * t.second);
    std::fflush(stdout);
  }

  if (!identical) {
    std::printf("\nFAILED: the team's results differ from one thread's\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  norix::bench::WarnWhenMachineIsBusy();
  return norix::Main(argc, argv);
}
