// im2col and col2im on convolution-sized images, host loops and emulated-device kernels.
// Reports the column matrix's bytes moved per second of wall-clock time; the host functions run
// single-threaded and on the library's thread team (OMP_NUM_THREADS or the cores).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "benchmark_shapes.hpp"
#include "norix/common.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/parallel.hpp"

namespace norix {
namespace {

// (channels, size, ksize, pad, stride): conv1 of a 227 input, conv2 and conv3 of the same net,
// then the two CIFAR-sized convolutions of bench_conv.
const std::vector<std::vector<int64_t>> kShapes = {
    {3, 227, 11, 0, 4}, {96, 27, 5, 2, 1}, {256, 13, 3, 1, 1}, {32, 32, 5, 2, 1}, {3, 32, 5, 2, 1}};

// Apply passes just the benchmark pointer, so this wrapper and HostShapes bind kShapes to the
// shared helpers.
void DeviceShapes(benchmark::internal::Benchmark* b) {
  bench::AddDeviceShapes(b, kShapes);
}

void HostShapes(benchmark::internal::Benchmark* b) {
  bench::AddHostShapes(b, kShapes);
}

// Arguments are read by position, so the order here must match the tuples in kShapes. Host
// benchmarks carry a sixth argument, index 5, which they read themselves.
struct Geometry {
  int channels, size, ksize, pad, stride;
  explicit Geometry(const benchmark::State& s)
      : channels(s.range(0)),
        size(s.range(1)),
        ksize(s.range(2)),
        pad(s.range(3)),
        stride(s.range(4)) {}
  // Integer division drops a last window that does not fit. For 227, ksize 11, pad 0, stride 4:
  // 216 / 4 + 1 = 55.
  int out() const { return (size + 2 * pad - ksize) / stride + 1; }
  size_t image() const { return size_t(channels) * size * size; }
  // One value per channel, kernel cell and window position: 3 * 11 * 11 * 55 * 55 = 1,098,075
  // floats for the first shape, against 154,587 in its image. The leading size_t cast keeps the
  // whole product out of int.
  size_t col() const { return size_t(channels) * ksize * ksize * out() * out(); }
};

// Takes the total over all iterations, because kIsRate divides by the run's time. Both directions
// count the column matrix, so their figures compare directly.
void Report(benchmark::State& state, const Geometry& g) {
  state.counters["GB/s"] = benchmark::Counter(
      double(g.col()) * sizeof(float) * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void BM_HostIm2col(benchmark::State& state) {
  const Geometry g(state);
  SetHostThreads(state.range(5));
  // Both buffers are written here, which keeps first-touch page faults out of the timed loop.
  std::vector<float> im(g.image(), 1), col(g.col());
  for (auto _ : state) {
    im2col_cpu(im.data(), g.channels, g.size, g.size, g.ksize, g.pad, g.stride, col.data());
    benchmark::DoNotOptimize(col.data());
  }
  SetHostThreads(0);
  Report(state, g);
}

void BM_HostCol2im(benchmark::State& state) {
  const Geometry g(state);
  SetHostThreads(state.range(5));
  std::vector<float> im(g.image()), col(g.col(), 1);
  for (auto _ : state) {
    col2im_cpu(col.data(), g.channels, g.size, g.size, g.ksize, g.pad, g.stride, im.data());
    benchmark::DoNotOptimize(im.data());
  }
  // Back to the default team, so this run's size does not carry over to the next benchmark.
  SetHostThreads(0);
  Report(state, g);
}

void BM_DeviceIm2col(benchmark::State& state) {
  const Geometry g(state);
  float *im, *col;
  CUDA_CHECK(cudaMalloc(&im, g.image() * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&col, g.col() * sizeof(float)));
  // cudaMalloc leaves memory uninitialised; the input is cleared so the kernel reads defined
  // values.
  CUDA_CHECK(cudaMemset(im, 0, g.image() * sizeof(float)));
  for (auto _ : state) {
    im2col_gpu(im, g.channels, g.size, g.size, g.ksize, g.pad, g.stride, col);
  }
  Report(state, g);
  CUDA_CHECK(cudaFree(im));
  CUDA_CHECK(cudaFree(col));
}

void BM_DeviceCol2im(benchmark::State& state) {
  const Geometry g(state);
  float *im, *col;
  CUDA_CHECK(cudaMalloc(&im, g.image() * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&col, g.col() * sizeof(float)));
  // Here the column matrix is the input, so it is the buffer to clear.
  CUDA_CHECK(cudaMemset(col, 0, g.col() * sizeof(float)));
  for (auto _ : state) {
    col2im_gpu(col, g.channels, g.size, g.size, g.ksize, g.pad, g.stride, im);
  }
  Report(state, g);
  CUDA_CHECK(cudaFree(im));
  CUDA_CHECK(cudaFree(col));
}

// The host functions need HostShapes: they read range(5), the team size.
BENCHMARK(BM_HostIm2col)->Apply(HostShapes);
BENCHMARK(BM_DeviceIm2col)->Apply(DeviceShapes);
BENCHMARK(BM_HostCol2im)->Apply(HostShapes);
BENCHMARK(BM_DeviceCol2im)->Apply(DeviceShapes);

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  return norix::bench::RunBenchmarks(argc, argv);
}
