// The emulated cuBLAS: column-major BLAS on device memory, computed by OpenBLAS (CblasColMajor;
// large products spread over the host's thread team, norix/util/blocked_gemm.hpp) after the
// checks the real library makes, plus one it cannot make: every matrix and vector
// argument must lie in device memory (its first and last touched elements), and the scalars and
// the dot result on the side the handle's pointer mode names. A call that fails a check computes
// nothing.
//
// With beta == 0 the output is cleared before the product is accumulated, so that its old
// contents (NaN in a fresh device block) never reach the result, whatever the OpenBLAS version
// does with 0 * NaN.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/platform/emu_device.hpp"
#include "norix/platform/mkl.hpp"
#include "norix/util/blocked_gemm.hpp"
#include "norix/util/fork_lock.hpp"
#include "norix/util/parallel.hpp"

// Each BLAS entry point forwards to one template shared by float and double, which runs its
// checks, then hands raw pointers to a small overloaded wrapper that picks the single or double
// precision kernel. Handles are heap contexts tracked in a process-wide registry; a call looks its
// handle up there before reading anything from it. The pointer mode stored in the context decides
// where later calls on that handle expect their scalars. A handle therefore has to be created
// first, and its mode set before the calls that depend on it.
struct cublasContext {
  int device = 0;
  cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
};

namespace {

using norix::emu::IsDevicePointer;

// Live handles: a destroyed or made-up handle is refused instead of dereferenced. A destroyed
// context is never freed (a few bytes each), so that its address is not handed out again and a
// stale copy of the handle cannot pass for a newer one.
struct HandleRegistry {
  std::shared_mutex mu;  // shared for IsLive, which every call makes
  // Keyed by address, so a lookup compares pointer values and never reads through the handle being
  // tested.
  std::set<cublasHandle_t> live;
  std::vector<cublasHandle_t> retired;  // destroyed, kept reachable (never reused)
};

// The initializer runs once, on the first call, even when several threads arrive together. The
// fork handling is therefore registered exactly once, before any caller can take the mutex.
HandleRegistry& Handles() {
  static HandleRegistry* registry = [] {
    HandleRegistry* created = new HandleRegistry;  // outlives static destructors
    norix::LockAroundFork(created->mu);
    return created;
  }();
  return *registry;
}

// The lock is dropped on return, so another thread may destroy the handle straight afterwards.
// Reading the context is still valid memory access then, because destroying only moves the pointer
// to the retired list.
bool IsLive(cublasHandle_t handle) {
  if (handle == nullptr) return false;
  HandleRegistry& r = Handles();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  return r.live.count(handle) > 0;
}

// Whether the column-major rows x cols matrix at a (leading dimension ld) is device memory.
template <typename T>
bool DeviceMatrix(const T* a, int rows, int cols, int ld) {
  // An empty matrix touches no element, so its pointer is not examined and may be anything, null
  // included. Callers have already refused negative sizes.
  if (rows == 0 || cols == 0) return true;
  // Offset of the last element used, not of the end of the last column's padding: 3 x 4 with ld 5
  // gives 3 * 5 + 2 = 17. A block that stops right after that element is accepted. The widening
  // comes before the multiplication, since 49999 * 50000 no longer fits in a 32-bit int.
  const int64_t last = static_cast<int64_t>(cols - 1) * ld + (rows - 1);
  return norix::emu::AreDevicePointers(a, a + last);
}

// Whether the n-element vector at x with stride inc is device memory (any sign of inc: BLAS
// walks the same storage backwards).
template <typename T>
bool DeviceVector(const T* x, int n, int inc) {
  if (n == 0) return true;
  // Four elements with stride -2 give 3 * 2 = 6, the same span as stride +2, starting at x itself.
  // Widening before abs keeps even the most negative int representable.
  const int64_t last = static_cast<int64_t>(n - 1) * std::abs(static_cast<int64_t>(inc));
  return norix::emu::AreDevicePointers(x, x + last);
}

// Whether a scalar argument or result lies on the side the pointer mode names.
bool ScalarOnModeSide(cublasHandle_t handle, const void* p) {
  // The handle is dereferenced here, so callers must have passed IsLive first.
  if (handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE) return IsDevicePointer(p);
  // Host mode refuses null as well as device pointers, because the routines read or write the
  // scalar directly.
  return p != nullptr && !IsDevicePointer(p);
}

bool ValidOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

// Conjugate transpose becomes plain transpose: the element types here are real, where the two are
// the same. Callers validate op first, since any value other than N would end up as a transpose.
CBLAS_TRANSPOSE ToCblas(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;
}

// ---- typed dispatch to OpenBLAS ----
void Gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* a,
          int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  norix::BlockedGemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
// The float and double wrappers share one name, so the templates below can call Gemm, Gemv and the
// rest with T and let overload resolution choose the precision.
void Gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha,
          const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  norix::BlockedGemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void Gemv(CBLAS_TRANSPOSE t, int m, int n, float alpha, const float* a, int lda, const float* x,
          int incx, float beta, float* y, int incy) {
  norix::PrepareBlasProduct();
  cblas_sgemv(CblasColMajor, t, m, n, alpha, a, lda, x, incx, beta, y, incy);
}
void Gemv(CBLAS_TRANSPOSE t, int m, int n, double alpha, const double* a, int lda, const double* x,
          int incx, double beta, double* y, int incy) {
  norix::PrepareBlasProduct();
  cblas_dgemv(CblasColMajor, t, m, n, alpha, a, lda, x, incx, beta, y, incy);
}
void Axpy(int n, float alpha, const float* x, int incx, float* y, int incy) {
  norix::KeepBlasSingleThreaded();
  cblas_saxpy(n, alpha, x, incx, y, incy);
}
void Axpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
  norix::KeepBlasSingleThreaded();
  cblas_daxpy(n, alpha, x, incx, y, incy);
}
void Copy(int n, const float* x, int incx, float* y, int incy) {
  norix::KeepBlasSingleThreaded();
  cblas_scopy(n, x, incx, y, incy);
}
void Copy(int n, const double* x, int incx, double* y, int incy) {
  norix::KeepBlasSingleThreaded();
  cblas_dcopy(n, x, incx, y, incy);
}
void Scal(int n, float alpha, float* x, int incx) {
  norix::KeepBlasSingleThreaded();
  cblas_sscal(n, alpha, x, incx);
}
void Scal(int n, double alpha, double* x, int incx) {
  norix::KeepBlasSingleThreaded();
  cblas_dscal(n, alpha, x, incx);
}
float Dot(int n, const float* x, int incx, const float* y, int incy) {
  norix::KeepBlasSingleThreaded();
  return cblas_sdot(n, x, incx, y, incy);
}
double Dot(int n, const double* x, int incx, const double* y, int incy) {
  norix::KeepBlasSingleThreaded();
  return cblas_ddot(n, x, incx, y, incy);
}

// ---- the routines, once for both element types ----
template <typename T>
cublasStatus_t GemmImpl(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                        int m, int n, int k, const T* alpha, const T* A, int lda, const T* B,
                        int ldb, const T* beta, T* C, int ldc) {
  // This check comes first because the scalar checks further down read the handle's pointer mode.
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidOp(transa) || !ValidOp(transb)) return CUBLAS_STATUS_INVALID_VALUE;
  if (m < 0 || n < 0 || k < 0) return CUBLAS_STATUS_INVALID_VALUE;
  // Shapes of A and B as stored, before op is applied. With transa = T, m = 2 and k = 3, A is
  // stored 3 x 2, so lda must be at least 3 although op(A) is 2 x 3.
  const int a_rows = transa == CUBLAS_OP_N ? m : k;
  const int a_cols = transa == CUBLAS_OP_N ? k : m;
  const int b_rows = transb == CUBLAS_OP_N ? k : n;
  const int b_cols = transb == CUBLAS_OP_N ? n : k;
  // The lower bound of 1 applies to empty matrices too, so a leading dimension of 0 is refused
  // even when there are no rows.
  if (lda < std::max(1, a_rows) || ldb < std::max(1, b_rows) || ldc < std::max(1, m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // Scalars are checked before the empty-size return, so a call with nothing to compute still
  // fails if alpha or beta is on the wrong side.
  if (!ScalarOnModeSide(handle, alpha) || !ScalarOnModeSide(handle, beta)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (!DeviceMatrix(A, a_rows, a_cols, lda) || !DeviceMatrix(B, b_rows, b_cols, ldb) ||
      !DeviceMatrix(C, m, n, ldc)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // k == 0 does not return here: the product is then empty, but BLAS still defines the result as
  // beta * C.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  // Both scalars are copied before C is cleared. In device mode they could lie inside C's storage,
  // and clearing first would change them.
  const T a = *alpha;
  const T b = *beta;
  if (b == T(0)) {
    // Clears column by column so that the padding between columns keeps its contents. With m = 2
    // and ldc = 4, column 1 starts at offset 4; offsets 4 and 5 are cleared while 2 and 3 stay as
    // they were.
    for (int j = 0; j < n; ++j) {
      T* column = C + static_cast<int64_t>(j) * ldc;
      std::fill(column, column + m, T(0));
    }
  }
  Gemm(ToCblas(transa), ToCblas(transb), m, n, k, a, A, lda, B, ldb, b, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t GemvImpl(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                        const T* alpha, const T* A, int lda, const T* x, int incx, const T* beta,
                        T* y, int incy) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!ValidOp(trans)) return CUBLAS_STATUS_INVALID_VALUE;
  // lda is compared with m whatever trans says, because A is stored m x n in both cases. Zero
  // strides are refused here, so each vector element has its own storage.
  if (m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (!ScalarOnModeSide(handle, alpha) || !ScalarOnModeSide(handle, beta)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // op(A) * x consumes one x element per column of op(A) and yields one y element per row. For a 2
  // x 3 matrix, N needs 3 in x and 2 in y; T swaps them.
  const int x_len = trans == CUBLAS_OP_N ? n : m;
  const int y_len = trans == CUBLAS_OP_N ? m : n;
  if (!DeviceMatrix(A, m, n, lda) || !DeviceVector(x, x_len, incx) ||
      !DeviceVector(y, y_len, incy)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // If either dimension is zero, y is left untouched, not scaled by beta, even when it has
  // elements.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const T a = *alpha;
  const T b = *beta;
  if (b == T(0)) {
    // A negative stride covers the same slots from the other end, and order does not matter for
    // clearing. Length 3 with incy -2 clears offsets 0, 2 and 4; the elements in between are kept.
    const int64_t step = std::abs(static_cast<int64_t>(incy));
    for (int64_t i = 0; i < y_len; ++i) y[i * step] = T(0);
  }
  Gemv(ToCblas(trans), m, n, a, A, lda, x, incx, b, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t AxpyImpl(cublasHandle_t handle, int n, const T* alpha, const T* x, int incx, T* y,
                        int incy) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n < 0) return CUBLAS_STATUS_INVALID_VALUE;
  // alpha must be on the right side even when n is 0, although it is only read when there are
  // elements.
  if (!ScalarOnModeSide(handle, alpha)) return CUBLAS_STATUS_INVALID_VALUE;
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_INVALID_VALUE;
  if (n > 0) Axpy(n, *alpha, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

// No scalar takes part, so the handle's pointer mode has no effect on a copy.
template <typename T>
cublasStatus_t CopyImpl(cublasHandle_t handle, int n, const T* x, int incx, T* y, int incy) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_INVALID_VALUE;
  if (n > 0) Copy(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t ScalImpl(cublasHandle_t handle, int n, const T* alpha, T* x, int incx) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (!ScalarOnModeSide(handle, alpha)) return CUBLAS_STATUS_INVALID_VALUE;
  if (!DeviceVector(x, n, incx)) return CUBLAS_STATUS_INVALID_VALUE;
  // With n == 0 the wrapper is skipped and alpha is not dereferenced.
  if (n > 0) Scal(n, *alpha, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t DotImpl(cublasHandle_t handle, int n, const T* x, int incx, const T* y, int incy,
                       T* result) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (n < 0) return CUBLAS_STATUS_INVALID_VALUE;
  // The result is written even for n == 0, where it becomes 0, so its location has to be valid for
  // every length. In device mode the value goes straight into device memory.
  if (!ScalarOnModeSide(handle, result)) return CUBLAS_STATUS_INVALID_VALUE;
  if (!DeviceVector(x, n, incx) || !DeviceVector(y, n, incy)) return CUBLAS_STATUS_INVALID_VALUE;
  *result = n > 0 ? Dot(n, x, incx, y, incy) : T(0);
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  int device = 0;
  // The device count is tested first, so cudaGetDevice is not called when there are no devices.
  if (norix::emu::DeviceCount() == 0 || cudaGetDevice(&device) != cudaSuccess) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  cublasContext* context = new cublasContext;
  context->device = device;
  HandleRegistry& r = Handles();
  std::lock_guard<std::shared_mutex> lock(r.mu);
  // Registered before the address is handed to the caller, so the handle is already live when they
  // first use it. Every failure return above leaves the caller's variable unchanged.
  r.live.insert(context);
  *handle = context;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  HandleRegistry& r = Handles();
  std::lock_guard<std::shared_mutex> lock(r.mu);
  // Erasing compares the address only. Nothing is erased for a handle that was never created or
  // was already destroyed, so a second destroy is refused and the pointer is retired just once.
  if (r.live.erase(handle) == 0) return CUBLAS_STATUS_NOT_INITIALIZED;
  r.retired.push_back(handle);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Refusing other values keeps the stored mode to the two that ScalarOnModeSide distinguishes;
  // there, anything but device mode counts as host.
  if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // Applies to later calls on this handle only; other handles keep their own mode.
  handle->pointer_mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  if (!IsLive(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = handle->pointer_mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  // T is deduced as float from the pointer arguments; the double entry point reaches the same
  // template with T = double.
  return GemmImpl(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  return GemmImpl(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const float* alpha, const float* A, int lda, const float* x, int incx,
                              const float* beta, float* y, int incy) {
  return GemvImpl(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const double* alpha, const double* A, int lda, const double* x,
                              int incx, const double* beta, double* y, int incy) {
  return GemvImpl(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasSaxpy_v2(cublasHandle_t handle, int n, const float* alpha, const float* x,
                              int incx, float* y, int incy) {
  return AxpyImpl(handle, n, alpha, x, incx, y, incy);
}

cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x,
                              int incx, double* y, int incy) {
  return AxpyImpl(handle, n, alpha, x, incx, y, incy);
}

cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x, int incx, float* y,
                              int incy) {
  return CopyImpl(handle, n, x, incx, y, incy);
}

cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x, int incx, double* y,
                              int incy) {
  return CopyImpl(handle, n, x, incx, y, incy);
}

cublasStatus_t cublasSscal_v2(cublasHandle_t handle, int n, const float* alpha, float* x,
                              int incx) {
  return ScalImpl(handle, n, alpha, x, incx);
}

cublasStatus_t cublasDscal_v2(cublasHandle_t handle, int n, const double* alpha, double* x,
                              int incx) {
  return ScalImpl(handle, n, alpha, x, incx);
}

cublasStatus_t cublasSdot_v2(cublasHandle_t handle, int n, const float* x, int incx, const float* y,
                             int incy, float* result) {
  return DotImpl(handle, n, x, incx, y, incy, result);
}

cublasStatus_t cublasDdot_v2(cublasHandle_t handle, int n, const double* x, int incx,
                             const double* y, int incy, double* result) {
  return DotImpl(handle, n, x, incx, y, incy, result);
}
