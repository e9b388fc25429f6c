// Convolution forward plus backward, float, measured in one run against:
//   earlier      the host passes as they were before the thread team: image after image on the
//                calling thread, the products on the BLAS's own threads (all cores by default),
//                im2col and col2im on the calling thread;
//   one thread   the layer on one thread, the BLAS on one thread;
//   default      the layer with the library's default threads (OMP_NUM_THREADS or the cores);
//   GEMMs        the BLAS calls of the image-after-image passes alone (same shapes, transposes
//                and scalars, one call per image and group, on buffers of the same sizes),
//                images over the team: what the default could reach (the layer itself cuts the
//                weight gradient's product of a large column matrix into blocks of pixels);
//   device       the emulated device's path, and its BLAS calls alone.
// The variants alternate within each repetition so that they see the same machine state; the
// medians are reported, with GFLOP/s of the convolution's products. The default and the GEMMs are
// timed after passes that bring the team and its cores to speed (TimeDefault). Then, under a full
// load (one busy process per core, started and stopped here), the default against one thread, and
// the earlier passes once.
//
//   bench_conv [repetitions [filter [load]]]   (repetitions default 7; filter keeps the shapes
//                                                whose name contains it; load 0 skips the load)
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "norix/util/im2col.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"

namespace norix {
namespace {

struct ConvShape {
  const char* name;
  int num, channels, size, num_output, ksize, pad, stride, group;
  int out() const { return (size + 2 * pad - ksize) / stride + 1; }
  int M() const { return num_output / group; }
  int N() const { return out() * out(); }
  int K() const { return channels * ksize * ksize / group; }
  // Multiply-adds of the three per-group products (forward, weight gradient, column gradient)
  // over the batch, as floating-point operations.
  double Flops() const { return 3.0 * 2.0 * M() * double(N()) * K() * group * num; }
  // What the layer sizes its team by: one image's column matrix and top.
  int64_t ImageWork() const { return (int64_t{K()} * group + num_output) * N(); }
};

// The CIFAR-sized shapes (batch 64) and one AlexNet conv3-sized shape (batch 16).
const ConvShape kShapes[] = {
    {"64x32x32x32, 32 filters 5x5 pad 2", 64, 32, 32, 32, 5, 2, 1, 1},
    {"64x3x32x32, 32 filters 5x5 pad 2", 64, 3, 32, 32, 5, 2, 1, 1},
    {"16x256x13x13, 384 filters 3x3 pad 1", 16, 256, 13, 384, 3, 1, 1, 1},
};

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Fill(Blob<float>* blob, std::mt19937* rng, bool diff = false) {
  std::normal_distribution<float> dist;
  float* values = diff ? blob->mutable_cpu_diff() : blob->mutable_cpu_data();
  for (int i = 0; i < blob->count(); ++i) values[i] = dist(*rng);
}

// The products of the earlier passes: one row-major CBLAS call each, on OpenBLAS's own threads.
void EarlierGemm(const CBLAS_TRANSPOSE ta, const CBLAS_TRANSPOSE tb, const int M, const int N,
                 const int K, const float alpha, const float* A, const float* B, const float beta,
                 float* C) {
  cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, alpha, A, ta == CblasNoTrans ? K : M, B,
              tb == CblasNoTrans ? N : K, beta, C, N);
}

// The host passes before the thread team, kept here as they were.
struct EarlierConvolution {
  const ConvShape& s;
  Blob<float> col;
  std::vector<float> ones;
  explicit EarlierConvolution(const ConvShape& shape)
      : s(shape), col(1, shape.K() * shape.group, shape.out(), shape.out()), ones(shape.N(), 1) {}
  void ForwardBackward(Layer<float>* layer, Blob<float>* bottom, Blob<float>* top) {
    const int M = s.M(), N = s.N(), K = s.K();
    const float* w = layer->blobs()[0]->cpu_data();
    const float* b = layer->blobs()[1]->cpu_data();
    float* x = col.mutable_cpu_data();
    float* dx = col.mutable_cpu_diff();
    const float* in = bottom->cpu_data();
    float* y = top->mutable_cpu_data();
    for (int n = 0; n < s.num; ++n) {
      im2col_cpu(in + bottom->offset(n), s.channels, s.size, s.size, s.ksize, s.pad, s.stride, x);
      for (int g = 0; g < s.group; ++g)
        EarlierGemm(CblasNoTrans, CblasNoTrans, M, N, K, 1, w + g * M * K, x + g * K * N, 0,
                    y + top->offset(n) + g * M * N);
      EarlierGemm(CblasNoTrans, CblasNoTrans, s.num_output, N, 1, 1, b, ones.data(), 1,
                  y + top->offset(n));
    }
    const float* dy = top->cpu_diff();
    float* dw = layer->blobs()[0]->mutable_cpu_diff();
    float* db = layer->blobs()[1]->mutable_cpu_diff();
    float* din = bottom->mutable_cpu_diff();
    std::memset(db, 0, sizeof(float) * s.num_output);
    for (int n = 0; n < s.num; ++n)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, s.num_output, N, 1, dy + top->offset(n), N,
                  ones.data(), 1, 1, db, 1);
    std::memset(dw, 0, sizeof(float) * layer->blobs()[0]->count());
    for (int n = 0; n < s.num; ++n) {
      im2col_cpu(in + bottom->offset(n), s.channels, s.size, s.size, s.ksize, s.pad, s.stride, x);
      for (int g = 0; g < s.group; ++g)
        EarlierGemm(CblasNoTrans, CblasTrans, M, K, N, 1, dy + top->offset(n) + g * M * N,
                    x + g * K * N, 1, dw + g * M * K);
      for (int g = 0; g < s.group; ++g)
        EarlierGemm(CblasTrans, CblasNoTrans, K, N, M, 1, w + g * M * K,
                    dy + top->offset(n) + g * M * N, 0, dx + g * K * N);
      col2im_cpu(dx, s.channels, s.size, s.size, s.ksize, s.pad, s.stride, din + bottom->offset(n));
    }
  }
};

// The BLAS calls of one image-after-image forward and backward pass on stand-in buffers: on the
// device image after image, as the layer makes them; on the host images over the team, each slot
// with buffers of its own (so the weight and bias gradients are left in per-slot sums, unadded).
struct BlasCalls {
  const ConvShape& s;
  int M, N, K;
  Blob<float> weight, bias, ones, col, top, weight_diff, bias_diff;
  int slots;
  explicit BlasCalls(const ConvShape& shape, std::mt19937* rng)
      : s(shape),
        M(shape.M()),
        N(shape.N()),
        K(shape.K()),
        weight(1, 1, shape.num_output, K),
        bias(1, 1, 1, shape.num_output),
        ones(1, 1, 1, N),
        top(shape.num, shape.num_output, shape.out(), shape.out()),
        slots(HostThreads()) {
    col.Reshape(slots, 1, K * shape.group, N);
    weight_diff.Reshape(slots, 1, shape.num_output, K);
    bias_diff.Reshape(slots, 1, 1, shape.num_output);
    for (Blob<float>* b : {&weight, &bias, &col, &top}) Fill(b, rng);
    Fill(&top, rng, true);
    float* o = ones.mutable_cpu_data();
    for (int i = 0; i < N; ++i) o[i] = 1;
  }
  void Device() {
    const float* w = weight.gpu_data();
    const float* b = bias.gpu_data();
    const float* one = ones.gpu_data();
    float* x = col.mutable_gpu_data();
    float* dx = col.mutable_gpu_diff();
    float* y = top.mutable_gpu_data();
    const float* dy = top.gpu_diff();
    float* dw = weight_diff.mutable_gpu_diff();
    float* db = bias_diff.mutable_gpu_diff();
    for (int n = 0; n < s.num; ++n) {
      for (int g = 0; g < s.group; ++g)
        norix_gpu_gemm<float>(CblasNoTrans, CblasNoTrans, M, N, K, 1, w + g * M * K, x + g * K * N,
                              0, y + top.offset(n) + g * M * N);
      norix_gpu_gemm<float>(CblasNoTrans, CblasNoTrans, s.num_output, N, 1, 1, b, one, 1,
                            y + top.offset(n));
    }
    for (int n = 0; n < s.num; ++n)
      norix_gpu_gemv<float>(CblasNoTrans, s.num_output, N, 1, dy + top.offset(n), one, 1, db);
    for (int n = 0; n < s.num; ++n) {
      for (int g = 0; g < s.group; ++g)
        norix_gpu_gemm<float>(CblasNoTrans, CblasTrans, M, K, N, 1, dy + top.offset(n) + g * M * N,
                              x + g * K * N, 1, dw + g * M * K);
      for (int g = 0; g < s.group; ++g)
        norix_gpu_gemm<float>(CblasTrans, CblasNoTrans, K, N, M, 1, w + g * M * K,
                              dy + top.offset(n) + g * M * N, 0, dx + g * K * N);
    }
    float value;
    CUDA_CHECK(cudaMemcpy(&value, dx, sizeof(float), cudaMemcpyDeviceToHost));
  }
  void HostImagesParallel() {
    const float* w = weight.cpu_data();
    const float* b = bias.cpu_data();
    const float* one = ones.cpu_data();
    float* x = col.mutable_cpu_data();
    float* dx = col.mutable_cpu_diff();
    float* y = top.mutable_cpu_data();
    const float* dy = top.cpu_diff();
    float* dw = weight_diff.mutable_cpu_diff();
    float* db = bias_diff.mutable_cpu_diff();
    const int64_t work = s.ImageWork();
    ParallelChunks(s.num, work, [&](const int64_t n, const int slot) {
      const float* xs = x + col.offset(slot);
      for (int g = 0; g < s.group; ++g)
        norix_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, M, N, K, 1, w + g * M * K, xs + g * K * N,
                              0, y + top.offset(n) + g * M * N);
      norix_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, s.num_output, N, 1, 1, b, one, 1,
                            y + top.offset(n));
    });
    ParallelChunks(s.num, work, [&](const int64_t n, const int slot) {
      const float* xs = x + col.offset(slot);
      float* dxs = dx + col.offset(slot);
      float* dws = dw + weight_diff.offset(slot);
      const float* dyn = dy + top.offset(n);
      norix_cpu_gemv<float>(CblasNoTrans, s.num_output, N, 1, dyn, one, 1,
                            db + bias_diff.offset(slot));
      for (int g = 0; g < s.group; ++g)
        norix_cpu_gemm<float>(CblasNoTrans, CblasTrans, M, K, N, 1, dyn + g * M * N, xs + g * K * N,
                              1, dws + g * M * K);
      for (int g = 0; g < s.group; ++g)
        norix_cpu_gemm<float>(CblasTrans, CblasNoTrans, K, N, M, 1, w + g * M * K, dyn + g * M * N,
                              0, dxs + g * K * N);
    });
  }
};

struct Run {
  const ConvShape& s;
  std::unique_ptr<Layer<float>> layer;
  Blob<float> bottom, top;
  std::vector<Blob<float>*> bottoms{&bottom}, tops{&top};
  explicit Run(const ConvShape& shape, std::mt19937* rng)
      : s(shape), bottom(shape.num, shape.channels, shape.size, shape.size) {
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
    layer.reset(GetLayer<float>(param));
    layer->SetUp(bottoms, &tops);
    Fill(&bottom, rng);
    Fill(&top, rng, true);
  }
  void ForwardBackward() {
    layer->Forward(bottoms, &tops);
    layer->Backward(tops, true, &bottoms);
  }
};

// One thread for the team and for the BLAS while it lives.
class OneThread {
 public:
  OneThread() : blas_(openblas_get_num_threads()) {
    SetHostThreads(1);
    openblas_set_num_threads(1);
  }
  ~OneThread() {
    openblas_set_num_threads(blas_);
    SetHostThreads(0);
  }

 private:
  const int blas_;
};

// Longer than OpenBLAS's threads spin after their last product (2^28 cycles, about 0.1 s).
constexpr int kBlasSpinMs = 300;

// The earlier passes: the BLAS on its own threads, one per core (OpenBLAS's default), im2col and
// col2im on the calling thread.
double TimeEarlier(EarlierConvolution* earlier, Run* run) {
  SetHostThreads(1);
  openblas_set_num_threads(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  const double t =
      Seconds([&] { earlier->ForwardBackward(run->layer.get(), &run->bottom, &run->top); });
  openblas_set_num_threads(1);
  SetHostThreads(0);
  // OpenBLAS's threads keep spinning for a while after their last product; they would take the
  // cores from the variant measured next.
  std::this_thread::sleep_for(std::chrono::milliseconds(kBlasSpinMs));
  return t;
}
double TimeOneThread(Run* run) {
  OneThread one;
  return Seconds([&] { run->ForwardBackward(); });
}
// The default follows the one-thread variant, during which the team's helpers have gone to sleep
// and the cores they ran on have idled; on this machine (a VM) such cores take tens of
// milliseconds of work to come back to speed. Timed right after, the passes took far longer than
// back to back: 64x32x32x32 29 to 33 ms after 0.3 s idle against 24 ms, 64x3x32x32 5.6 to 8.8 ms
// after one untimed pass against 3.5 to 4.3 ms after 0.1 s of passes. A net's layers run their
// passes back to back, so the default (and the GEMMs right after it) is timed after untimed
// passes for at least kWarmMs.
constexpr double kWarmMs = 100;
double TimeDefault(Run* run) {
  const auto start = std::chrono::steady_clock::now();
  do {
    run->ForwardBackward();
  } while (
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() <
      kWarmMs);
  return Seconds([&] { run->ForwardBackward(); });
}

// The earlier passes and the layer make the same calls per image for the top and the bottom
// gradient: the benchmark says whether their bits agree, the earlier passes with one BLAS thread
// (a multithreaded BLAS may round differently).
bool SameBits(Run* run, EarlierConvolution* earlier) {
  run->ForwardBackward();
  const std::vector<float> top(run->top.cpu_data(), run->top.cpu_data() + run->top.count());
  const std::vector<float> diff(run->bottom.cpu_diff(),
                                run->bottom.cpu_diff() + run->bottom.count());
  {
    OneThread one;
    earlier->ForwardBackward(run->layer.get(), &run->bottom, &run->top);
  }
  return std::equal(top.begin(), top.end(), run->top.cpu_data()) &&
         std::equal(diff.begin(), diff.end(), run->bottom.cpu_diff());
}

void Measure(const ConvShape& s, const int repetitions, const bool load) {
  Norix::set_mode(Norix::CPU);
  std::mt19937 rng(1);
  Run run(s, &rng);
  EarlierConvolution earlier(s);
  BlasCalls blas(s, &rng);
  const bool same = SameBits(&run, &earlier);

  std::vector<double> t_earlier, t_one, t_default, t_gemm;
  for (int r = 0; r <= repetitions; ++r) {  // the first round warms up and is not counted
    const double e = TimeEarlier(&earlier, &run);
    const double o = TimeOneThread(&run);
    const double d = TimeDefault(&run);
    const double g = Seconds([&] { blas.HostImagesParallel(); });
    if (r == 0) continue;
    t_earlier.push_back(e);
    t_one.push_back(o);
    t_default.push_back(d);
    t_gemm.push_back(g);
  }
  const double e = Median(t_earlier), o = Median(t_one), d = Median(t_default), g = Median(t_gemm);
  auto gflops = [&](double t) { return s.Flops() / t / 1e9; };
  std::printf("%s (%d threads; top and bottom gradient %s the earlier passes' on one thread)\n",
              s.name, HostThreads(), same ? "equal" : "DIFFER FROM");
  std::printf("  earlier     %8.2f ms %6.1f GFLOP/s\n", e * 1e3, gflops(e));
  std::printf("  one thread  %8.2f ms %6.1f GFLOP/s\n", o * 1e3, gflops(o));
  std::printf("  default     %8.2f ms %6.1f GFLOP/s   speed-up over earlier %5.2fx\n", d * 1e3,
              gflops(d), e / d);
  std::printf("  GEMMs       %8.2f ms %6.1f GFLOP/s   default / GEMMs %5.2f\n", g * 1e3, gflops(g),
              d / g);
  std::fflush(stdout);

  {
    Norix::set_mode(Norix::GPU);
    std::vector<double> t_dev, t_dev_blas;
    for (int r = 0; r <= std::min(repetitions, 3); ++r) {
      const double dev = Seconds([&] {
        run.ForwardBackward();
        float value;
        CUDA_CHECK(
            cudaMemcpy(&value, run.bottom.gpu_diff(), sizeof(float), cudaMemcpyDeviceToHost));
      });
      const double dev_blas = Seconds([&] { blas.Device(); });
      if (r == 0) continue;
      t_dev.push_back(dev);
      t_dev_blas.push_back(dev_blas);
    }
    Norix::set_mode(Norix::CPU);
    const double dv = Median(t_dev), db = Median(t_dev_blas);
    std::printf("  device      %8.2f ms %6.1f GFLOP/s   BLAS alone %8.2f ms, ratio %5.2f\n",
                dv * 1e3, gflops(dv), db * 1e3, dv / db);
    std::fflush(stdout);
  }

  if (!load) return;
  const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  bench::BusyLoad busy(cores);
  std::vector<double> l_one, l_default;
  for (int r = 0; r <= repetitions; ++r) {
    const double ol = TimeOneThread(&run);
    const double dl = TimeDefault(&run);
    if (r == 0) continue;
    l_one.push_back(ol);
    l_default.push_back(dl);
  }
  const double el = TimeEarlier(&earlier, &run);  // once: it may take seconds
  const double ol = Median(l_one), dl = Median(l_default);
  std::printf(
      "  under load (%d busy processes): default %8.2f ms, one thread %8.2f ms, ratio %5.2f; "
      "earlier %8.2f ms (%5.1fx one thread)\n",
      busy.started(), dl * 1e3, ol * 1e3, dl / ol, el * 1e3, el / ol);
  std::fflush(stdout);
}

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  norix::bench::WarnWhenMachineIsBusy();
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string filter = argc > 2 ? argv[2] : "";
  const bool load = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  const char* blas_threads = std::getenv("OPENBLAS_NUM_THREADS");
  const char* omp_threads = std::getenv("OMP_NUM_THREADS");
  std::printf("OPENBLAS_NUM_THREADS=%s OMP_NUM_THREADS=%s, BLAS threads %d, median of %d\n",
              blas_threads ? blas_threads : "(unset)", omp_threads ? omp_threads : "(unset)",
              openblas_get_num_threads(), repetitions);
  for (const norix::ConvShape& s : norix::kShapes) {
    if (std::string(s.name).find(filter) == std::string::npos) continue;
    norix::Measure(s, repetitions, load);
  }
  return 0;
}
