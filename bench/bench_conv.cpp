// Convolution forward plus backward on the host and the emulated device, against the time of the
// layer's own BLAS calls alone (the same GEMMs and GEMVs, same shapes, transposes and scalars, on
// buffers of the same sizes), measured alternately in one run so that both see the same machine
// state. Prints, per shape and path: median fwd+bwd time, median BLAS time, their ratio, and
// GFLOP/s of the convolution's products.
//
//   bench_conv [repetitions [filter]]   (repetitions default 7, the median is reported; filter
//                                         keeps the shapes whose name contains it)
//
// Host BLAS threads follow OPENBLAS_NUM_THREADS, im2col/col2im threads OMP_NUM_THREADS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {
namespace {

struct ConvShape {
  const char* name;
  int num, channels, size, num_output, ksize, pad, stride, group;
  int out() const { return (size + 2 * pad - ksize) / stride + 1; }
  // Multiply-adds of the three per-group products (forward, weight gradient, column gradient)
  // over the batch, as floating-point operations.
  double Flops() const {
    const double M = num_output / group, N = double(out()) * out(),
                 K = double(channels) * ksize * ksize / group;
    return 3.0 * 2.0 * M * N * K * group * num;
  }
};

// The CIFAR-sized shapes (batch 64) and one AlexNet conv3-sized shape (batch 16).
const ConvShape kShapes[] = {
    {"cifar 64x32x32x32, 32 filters 5x5 pad 2", 64, 32, 32, 32, 5, 2, 1, 1},
    {"cifar 64x3x32x32, 32 filters 5x5 pad 2", 64, 3, 32, 32, 5, 2, 1, 1},
    {"alexnet 16x256x13x13, 384 filters 3x3 pad 1", 16, 256, 13, 384, 3, 1, 1, 1},
};

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The device's work is done when the host reads a result back.
void Wait(const Blob<float>& blob, bool device) {
  if (device) {
    float value;
    CUDA_CHECK(cudaMemcpy(&value, blob.gpu_data(), sizeof(float), cudaMemcpyDeviceToHost));
  }
}

void Fill(Blob<float>* blob, std::mt19937* rng, bool diff = false) {
  std::normal_distribution<float> dist;
  float* values = diff ? blob->mutable_cpu_diff() : blob->mutable_cpu_data();
  for (int i = 0; i < blob->count(); ++i) values[i] = dist(*rng);
}

// The layer's BLAS calls of one forward and one backward pass, in its order, on stand-in buffers.
struct BlasCalls {
  const ConvShape& s;
  int M, N, K;
  Blob<float> weight, bias, ones, col, top, weight_diff, bias_diff;
  explicit BlasCalls(const ConvShape& shape, std::mt19937* rng)
      : s(shape),
        M(shape.num_output / shape.group),
        N(shape.out() * shape.out()),
        K(shape.channels * shape.ksize * shape.ksize / shape.group),
        weight(1, 1, shape.num_output, K),
        bias(1, 1, 1, shape.num_output),
        ones(1, 1, 1, N),
        col(1, 1, K * shape.group, N),
        top(shape.num, shape.num_output, shape.out(), shape.out()),
        weight_diff(1, 1, shape.num_output, K),
        bias_diff(1, 1, 1, shape.num_output) {
    for (Blob<float>* b : {&weight, &bias, &col, &top}) Fill(b, rng);
    Fill(&top, rng, true);
    float* o = ones.mutable_cpu_data();
    for (int i = 0; i < N; ++i) o[i] = 1;
  }
  template <bool kDevice>
  void Run() {
    auto gemm = kDevice ? norix_gpu_gemm<float> : norix_cpu_gemm<float>;
    auto gemv = kDevice ? norix_gpu_gemv<float> : norix_cpu_gemv<float>;
    auto data = [](Blob<float>& b) {
      return kDevice ? b.mutable_gpu_data() : b.mutable_cpu_data();
    };
    auto diff = [](Blob<float>& b) {
      return kDevice ? b.mutable_gpu_diff() : b.mutable_cpu_diff();
    };
    const float* w = data(weight);
    const float* b = data(bias);
    const float* one = data(ones);
    float* x = data(col);
    float* dx = diff(col);
    float* y = data(top);
    float* dy = diff(top);
    float* dw = diff(weight_diff);
    float* db = diff(bias_diff);
    for (int n = 0; n < s.num; ++n) {  // forward
      for (int g = 0; g < s.group; ++g)
        gemm(CblasNoTrans, CblasNoTrans, M, N, K, 1, w + g * M * K, x + g * K * N, 0,
             y + top.offset(n) + g * M * N);
      gemm(CblasNoTrans, CblasNoTrans, s.num_output, N, 1, 1, b, one, 1, y + top.offset(n));
    }
    for (int n = 0; n < s.num; ++n)  // backward: bias
      gemv(CblasNoTrans, s.num_output, N, 1, dy + top.offset(n), one, 1, db);
    for (int n = 0; n < s.num; ++n) {  // weights and columns
      for (int g = 0; g < s.group; ++g)
        gemm(CblasNoTrans, CblasTrans, M, K, N, 1, dy + top.offset(n) + g * M * N, x + g * K * N, 1,
             dw + g * M * K);
      for (int g = 0; g < s.group; ++g)
        gemm(CblasTrans, CblasNoTrans, K, N, M, 1, w + g * M * K, dy + top.offset(n) + g * M * N, 0,
             dx + g * K * N);
    }
  }
};

void Measure(const ConvShape& s, bool device, int repetitions) {
  Norix::set_mode(device ? Norix::GPU : Norix::CPU);
  std::mt19937 rng(1);
  LayerParameter param;
  param.set_name("conv");
  param.set_type("conv");
  param.set_num_output(s.num_output);
  param.set_kernelsize(s.ksize);
  param.set_pad(s.pad);
  param.set_stride(s.stride);
  param.set_group(s.group);
  param.mutable_weight_filler()->set_type("gaussian");
  param.mutable_bias_filler()->set_type("gaussian");
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
  Blob<float> bottom(s.num, s.channels, s.size, s.size), top;
  std::vector<Blob<float>*> bottoms{&bottom}, tops{&top};
  layer->SetUp(bottoms, &tops);
  Fill(&bottom, &rng);
  Fill(&top, &rng, true);
  BlasCalls blas(s, &rng);

  std::vector<double> conv_times, blas_times, conv_cpu, blas_cpu;
  for (int r = 0; r <= repetitions; ++r) {  // the first round warms up and is not counted
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpu_start = std::clock();
    layer->Forward(bottoms, &tops);
    layer->Backward(tops, true, &bottoms);
    Wait(bottom, device);
    const double conv = Seconds(start);
    const double conv_c = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    start = std::chrono::steady_clock::now();
    cpu_start = std::clock();
    if (device) {
      blas.Run<true>();
    } else {
      blas.Run<false>();
    }
    Wait(blas.col, device);
    const double gemm = Seconds(start);
    const double gemm_c = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    if (r > 0) {
      conv_times.push_back(conv);
      blas_times.push_back(gemm);
      conv_cpu.push_back(conv_c);
      blas_cpu.push_back(gemm_c);
    }
  }
  const double conv = Median(conv_times), gemm = Median(blas_times);
  // Processor time of all the process's threads: with one BLAS thread and one im2col thread, a
  // measure that a busy machine's descheduling does not distort (with more, spinning BLAS threads
  // count in it).
  const double cpu_ratio = Median(conv_cpu) / Median(blas_cpu);
  std::printf(
      "%-46s %-7s fwd+bwd %8.2f ms  BLAS alone %8.2f ms  ratio %5.2f (cpu time %5.2f)  "
      "%6.1f GFLOP/s (BLAS %6.1f)\n",
      s.name, device ? "device" : "host", conv * 1e3, gemm * 1e3, conv / gemm, cpu_ratio,
      s.Flops() / conv / 1e9, s.Flops() / gemm / 1e9);
  std::fflush(stdout);
}

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* blas_threads = std::getenv("OPENBLAS_NUM_THREADS");
  const char* omp_threads = std::getenv("OMP_NUM_THREADS");
  std::printf("OPENBLAS_NUM_THREADS=%s OMP_NUM_THREADS=%s, median of %d\n",
              blas_threads ? blas_threads : "(unset)", omp_threads ? omp_threads : "(unset)",
              repetitions);
  const std::string filter = argc > 2 ? argv[2] : "";
  for (const norix::ConvShape& s : norix::kShapes) {
    if (std::string(s.name).find(filter) == std::string::npos) continue;
    norix::Measure(s, false, repetitions);
    norix::Measure(s, true, repetitions);
  }
  return 0;
}
