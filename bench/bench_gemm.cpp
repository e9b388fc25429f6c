// GEMM on convolution-sized shapes, host (norix_cpu_gemm: OpenBLAS, a large product cut into
// blocks over the library's thread team) at one thread and at the default team (OMP_NUM_THREADS or
// the cores), and emulated device (column-major cuBLAS emulation over the same blocked products,
// default team). Reports GFLOP/s of wall-clock time.
//   M x N x K = output channels x output pixels x (input channels * kernel area)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "benchmark_shapes.hpp"
#include "norix/common.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"

namespace norix {
namespace {

// (M, N, K) of typical layers: conv1 96 x 3025 x 363 (11x11x3 kernels on 55x55), conv2 256 x
// 729 x 1200 (5x5x48 kernels on 27x27), conv3 384 x 169 x 2304 (3x3x256 on 13x13), and a fully
// connected 64 x 1000 x 1000 batch.
const std::vector<std::vector<int64_t>> kShapes = {
    {96, 3025, 363}, {256, 729, 1200}, {384, 169, 2304}, {64, 1000, 1000}};

void DeviceShapes(benchmark::internal::Benchmark* b) {
  bench::AddDeviceShapes(b, kShapes);
}

void HostShapes(benchmark::internal::Benchmark* b) {
  bench::AddHostShapes(b, kShapes);
}

template <typename Dtype>
void BM_HostGemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  SetHostThreads(static_cast<int>(state.range(3)));
  std::vector<Dtype> A(M * K, 0.5), B(K * N, 0.25), C(M * N);
  for (auto _ : state) {
    norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M, N, K, 1, A.data(), B.data(), 0, C.data());
    benchmark::DoNotOptimize(C.data());
  }
  SetHostThreads(0);
  state.SetLabel(state.range(3) == 1 ? "one thread" : "default team");
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * M * N * K * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

template <typename Dtype>
void BM_DeviceGemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  Dtype *A, *B, *C;
  CUDA_CHECK(cudaMalloc(&A, sizeof(Dtype) * M * K));
  CUDA_CHECK(cudaMalloc(&B, sizeof(Dtype) * K * N));
  CUDA_CHECK(cudaMalloc(&C, sizeof(Dtype) * M * N));
  CUDA_CHECK(cudaMemset(A, 0, sizeof(Dtype) * M * K));
  CUDA_CHECK(cudaMemset(B, 0, sizeof(Dtype) * K * N));
  for (auto _ : state) {
    norix_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M, N, K, 1, A, B, 0, C);
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * M * N * K * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  CUDA_CHECK(cudaFree(A));
  CUDA_CHECK(cudaFree(B));
  CUDA_CHECK(cudaFree(C));
}

BENCHMARK_TEMPLATE(BM_HostGemm, float)->Apply(HostShapes);
BENCHMARK_TEMPLATE(BM_DeviceGemm, float)->Apply(DeviceShapes);
BENCHMARK_TEMPLATE(BM_HostGemm, double)->Apply(HostShapes);
BENCHMARK_TEMPLATE(BM_DeviceGemm, double)->Apply(DeviceShapes);

}  // namespace
}  // namespace norix

int main(int argc, char** argv) {
  return norix::bench::RunBenchmarks(argc, argv);
}
