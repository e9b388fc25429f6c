// GEMM on convolution-sized shapes, host (OpenBLAS) and emulated device (column-major cuBLAS
// emulation over OpenBLAS). Reports GFLOP/s.
//   M x N x K = output channels x output pixels x (input channels * kernel area)
#include <benchmark/benchmark.h>

#include <vector>

#include "norix/common.hpp"
#include "norix/util/math_functions.hpp"

namespace norix {
namespace {

// (M, N, K) of typical layers: conv1 96 x 3025 x 363 (11x11x3 kernels on 55x55), conv2 256 x
// 729 x 1200 (5x5x48 kernels on 27x27), conv3 384 x 169 x 2304 (3x3x256 on 13x13), and a fully
// connected 64 x 1000 x 1000 batch.
void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({96, 3025, 363})->Args({256, 729, 1200})->Args({384, 169, 2304})->Args({64, 1000, 1000});
  b->Unit(benchmark::kMillisecond);
}

template <typename Dtype>
void BM_HostGemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  std::vector<Dtype> A(M * K, 0.5), B(K * N, 0.25), C(M * N);
  for (auto _ : state) {
    norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M, N, K, 1, A.data(), B.data(), 0, C.data());
    benchmark::DoNotOptimize(C.data());
  }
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

BENCHMARK_TEMPLATE(BM_HostGemm, float)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_DeviceGemm, float)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_HostGemm, double)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_DeviceGemm, double)->Apply(Shapes);

}  // namespace
}  // namespace norix

BENCHMARK_MAIN();
