// The emulated device: the subset of the CUDA runtime, cuBLAS and cuRAND interfaces that Norix
// calls, implemented on the host (src/platform/). Names, enumerators and status values follow the
// toolkit's public API so that the library's code and its check texts read the same in both
// builds. "Device" memory is a separate, registered heap: every call that takes a device pointer
// verifies that it lies inside a live device block.
//
// Only the emulated build includes this header; the cuda build includes the real toolkit instead
// (norix/platform/gpu.hpp picks one).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Kernel qualifiers: device code is plain host code here.
#define __global__
#define __device__
#define __host__
// Unlike the three qualifiers above, this one expands to a keyword: a function defined in a header
// still needs inline, or every source file that includes it would emit its own definition and the
// link would fail.
#define __forceinline__ inline

// ---------------------------------------------------------------------------------------------
// CUDA runtime
enum cudaError_t : int {
  // Success is 0 here, in cublasStatus_t and in curandStatus_t, but the three are distinct enums,
  // so a status has to be compared with its own library's enumerator.
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorLaunchFailure = 719,
};
// A typedef, not an enum tag: plain cudaError compiles, while the elaborated form "enum cudaError"
// does not.
typedef cudaError_t cudaError;

// These values index emu::Counters::copies, which has four entries, so they must stay within 0 to
// 3; a host-to-device copy is counted in copies[1].
enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

enum cudaDeviceAttr : int {
  cudaDevAttrClockRate = 13,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrKernelExecTimeout = 17,
};

// Holds a selection of the toolkit's fields, so read it by member name and never rely on its size
// or layout matching the real struct.
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  int multiProcessorCount;
};

cudaError_t cudaMalloc(void** ptr, size_t size);
cudaError_t cudaFree(void* ptr);
// As with memset, count is in bytes and only the low byte of value is used: value 1 over a 4-byte
// int gives 0x01010101, not 1.
cudaError_t cudaMemset(void* ptr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize();
// Peeking leaves the pending error in place, whereas cudaGetLastError returns it and resets it to
// cudaSuccess. A refused kernel launch returns nothing itself and is seen only through these
// calls.
cudaError_t cudaPeekAtLastError();
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

// Lets callers pass a float** or double** without a cast. The cast inside yields a void**, for
// which overload resolution prefers the non-template function, so this does not call itself. The
// size stays in bytes: 100 floats need 400.
template <typename T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}

// ---------------------------------------------------------------------------------------------
// cuBLAS (handle-based interface; every matrix is column-major, as on the real device)
struct cublasContext;
typedef cublasContext* cublasHandle_t;

enum cublasStatus_t : int {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
};

enum cublasOperation_t : int { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1, CUBLAS_OP_C = 2 };
// Decides whether alpha, beta and a dot product's result are host or device addresses; the
// matrices and vectors are device memory in either mode.
enum cublasPointerMode_t : int { CUBLAS_POINTER_MODE_HOST = 0, CUBLAS_POINTER_MODE_DEVICE = 1 };

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode);
cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode);
// Row-major data fits by swapping the operands. For a 2 x 3 A times a 3 x 4 B, pass B first with
// lda 4, then A with ldb 3, and m = 4, n = 2, k = 3, ldc = 4; the result is A * B in row-major
// order.
cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc);
cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc);
// m and n describe A as stored, before trans applies. With m = 3 and n = 4, CUBLAS_OP_N reads 4
// values of x and updates 3 of y; CUBLAS_OP_T reads 3 and updates 4.
cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const float* alpha, const float* A, int lda, const float* x, int incx,
                              const float* beta, float* y, int incy);
cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const double* alpha, const double* A, int lda, const double* x,
                              int incx, const double* beta, double* y, int incy);
// n counts the elements used, not the buffer length: n = 3 with incx = 2 reads x[0], x[2] and
// x[4].
cublasStatus_t cublasSaxpy_v2(cublasHandle_t handle, int n, const float* alpha, const float* x,
                              int incx, float* y, int incy);
cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x,
                              int incx, double* y, int incy);
cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x, int incx, float* y,
                              int incy);
cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x, int incx, double* y,
                              int incy);
cublasStatus_t cublasSscal_v2(cublasHandle_t handle, int n, const float* alpha, float* x, int incx);
cublasStatus_t cublasDscal_v2(cublasHandle_t handle, int n, const double* alpha, double* x,
                              int incx);
cublasStatus_t cublasSdot_v2(cublasHandle_t handle, int n, const float* x, int incx, const float* y,
                             int incy, float* result);
cublasStatus_t cublasDdot_v2(cublasHandle_t handle, int n, const double* x, int incx,
                             const double* y, int incy, double* result);

// ---------------------------------------------------------------------------------------------
// cuRAND (host API)
struct curandGenerator_st;
typedef curandGenerator_st* curandGenerator_t;

enum curandStatus_t : int {
  CURAND_STATUS_SUCCESS = 0,
  CURAND_STATUS_NOT_INITIALIZED = 101,
  CURAND_STATUS_ALLOCATION_FAILED = 102,
  CURAND_STATUS_TYPE_ERROR = 103,
  CURAND_STATUS_OUT_OF_RANGE = 104,
  CURAND_STATUS_LENGTH_NOT_MULTIPLE = 105,
  CURAND_STATUS_LAUNCH_FAILURE = 201,
  CURAND_STATUS_INITIALIZATION_FAILED = 203,
  CURAND_STATUS_INTERNAL_ERROR = 999,
};

enum curandRngType_t : int {
  CURAND_RNG_PSEUDO_DEFAULT = 100,
};

curandStatus_t curandCreateGenerator(curandGenerator_t* generator, curandRngType_t rng_type);
curandStatus_t curandDestroyGenerator(curandGenerator_t generator);
curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator,
                                                  unsigned long long seed);
// Fills whole 32-bit words, the form DropoutKeeps compares with its threshold. num counts words,
// not bytes, so 10 words need a 40-byte buffer.
curandStatus_t curandGenerate(curandGenerator_t generator, unsigned int* output, size_t num);
curandStatus_t curandGenerateUniform(curandGenerator_t generator, float* output, size_t num);
curandStatus_t curandGenerateUniformDouble(curandGenerator_t generator, double* output, size_t num);
