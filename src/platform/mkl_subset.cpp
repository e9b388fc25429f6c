// The MKL vector math (VML) and statistics (VSL) routines Norix calls, under MKL's names and
// status codes. VSL streams use the MT19937 basic generator (std::mt19937 seeded with the 32-bit
// seed, which is the reference initialisation); the way uniforms are turned into the
// distributions below is ours, so values match MKL's in distribution, not bit for bit.
#include <glog/logging.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "norix/platform/mkl.hpp"
#include "norix/util/fork_lock.hpp"

namespace {

// ---- VML: r[i] = f(a[i]) or f(a[i], b[i]); each element is read before it is written, so r may
// alias a or b exactly.

void CheckVml(const char* routine, MKL_INT n, const void* a, const void* b, const void* r) {
  CHECK_GE(n, 0) << routine << ": negative vector length";
  if (n == 0) return;
  CHECK(a != nullptr && b != nullptr && r != nullptr) << routine << ": null vector";
}

template <typename T, typename F>
void Unary(const char* routine, MKL_INT n, const T* a, T* r, F f) {
  CheckVml(routine, n, a, a, r);
  for (MKL_INT i = 0; i < n; ++i) r[i] = f(a[i]);
}

template <typename T, typename F>
void Binary(const char* routine, MKL_INT n, const T* a, const T* b, T* r, F f) {
  CheckVml(routine, n, a, b, r);
  for (MKL_INT i = 0; i < n; ++i) r[i] = f(a[i], b[i]);
}

// ---- VSL streams ----

// Deleting a stream releases its engine but keeps this shell allocated, so that its address is
// never reused and a stale copy of the pointer is refused instead of reaching a newer stream.
struct Stream {
  explicit Stream(MKL_UINT seed) : engine(std::make_unique<std::mt19937>(seed)) {}
  std::unique_ptr<std::mt19937> engine;
};

struct StreamRegistry {
  std::mutex mu;
  std::set<const void*> live;
  std::vector<const void*> retired;  // destroyed, kept reachable (never reused)
};

StreamRegistry& Streams() {
  static StreamRegistry* registry = [] {
    StreamRegistry* created = new StreamRegistry;  // outlives static destructors
    norix::LockAroundFork(created->mu);
    return created;
  }();
  return *registry;
}

bool IsLive(const void* stream) {
  StreamRegistry& s = Streams();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.live.count(stream) > 0;
}

constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow53 = 9007199254740992.0;

// 53 random bits from two 32-bit outputs, as an integer in [0, 2^53).
uint64_t Bits53(std::mt19937& engine) {
  const uint64_t high = engine() >> 5;  // 27 bits
  const uint64_t low = engine() >> 6;   // 26 bits
  return (high << 26) | low;
}

// The checks every generator makes, in MKL's order; VSL_STATUS_OK means "generate".
int CheckRng(MKL_INT method, VSLStreamStatePtr stream, MKL_INT n, const void* r) {
  if (method != 0) return VSL_RNG_ERROR_BAD_METHOD;
  if (stream == nullptr) return VSL_ERROR_NULL_PTR;
  if (!IsLive(stream)) return VSL_RNG_ERROR_BAD_STREAM;
  if (n < 0) return VSL_ERROR_BADARGS;
  if (n > 0 && r == nullptr) return VSL_ERROR_NULL_PTR;
  return VSL_STATUS_OK;
}

std::mt19937& Engine(VSLStreamStatePtr stream) {
  return *static_cast<Stream*>(stream)->engine;
}

// a + sigma * sqrt(-2 ln u1) * sin(2 pi u2), u1 in (0, 1], u2 in [0, 1).
double BoxMuller(double a, double sigma, double u1, double u2) {
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  return a + sigma * std::sqrt(-2.0 * std::log(u1)) * std::sin(kTwoPi * u2);
}

}  // namespace

extern "C" {

void vsSqr(const MKL_INT n, const float a[], float r[]) {
  Unary("vsSqr", n, a, r, [](float x) { return x * x; });
}
void vdSqr(const MKL_INT n, const double a[], double r[]) {
  Unary("vdSqr", n, a, r, [](double x) { return x * x; });
}
void vsAdd(const MKL_INT n, const float a[], const float b[], float r[]) {
  Binary("vsAdd", n, a, b, r, [](float x, float y) { return x + y; });
}
void vdAdd(const MKL_INT n, const double a[], const double b[], double r[]) {
  Binary("vdAdd", n, a, b, r, [](double x, double y) { return x + y; });
}
void vsSub(const MKL_INT n, const float a[], const float b[], float r[]) {
  Binary("vsSub", n, a, b, r, [](float x, float y) { return x - y; });
}
void vdSub(const MKL_INT n, const double a[], const double b[], double r[]) {
  Binary("vdSub", n, a, b, r, [](double x, double y) { return x - y; });
}
void vsMul(const MKL_INT n, const float a[], const float b[], float r[]) {
  Binary("vsMul", n, a, b, r, [](float x, float y) { return x * y; });
}
void vdMul(const MKL_INT n, const double a[], const double b[], double r[]) {
  Binary("vdMul", n, a, b, r, [](double x, double y) { return x * y; });
}
void vsDiv(const MKL_INT n, const float a[], const float b[], float r[]) {
  Binary("vsDiv", n, a, b, r, [](float x, float y) { return x / y; });
}
void vdDiv(const MKL_INT n, const double a[], const double b[], double r[]) {
  Binary("vdDiv", n, a, b, r, [](double x, double y) { return x / y; });
}
void vsPowx(const MKL_INT n, const float a[], const float b, float r[]) {
  Unary("vsPowx", n, a, r, [b](float x) { return std::pow(x, b); });
}
void vdPowx(const MKL_INT n, const double a[], const double b, double r[]) {
  Unary("vdPowx", n, a, r, [b](double x) { return std::pow(x, b); });
}
void vsExp(const MKL_INT n, const float a[], float r[]) {
  Unary("vsExp", n, a, r, [](float x) { return std::exp(x); });
}
void vdExp(const MKL_INT n, const double a[], double r[]) {
  Unary("vdExp", n, a, r, [](double x) { return std::exp(x); });
}

int vslNewStream(VSLStreamStatePtr* stream, const MKL_INT brng, const MKL_UINT seed) {
  if (stream == nullptr) return VSL_ERROR_NULL_PTR;
  if (brng != VSL_BRNG_MT19937) return VSL_RNG_ERROR_INVALID_BRNG_INDEX;
  Stream* created = new Stream(seed);
  StreamRegistry& s = Streams();
  std::lock_guard<std::mutex> lock(s.mu);
  s.live.insert(created);
  *stream = created;
  return VSL_STATUS_OK;
}

int vslDeleteStream(VSLStreamStatePtr* stream) {
  if (stream == nullptr || *stream == nullptr) return VSL_ERROR_NULL_PTR;
  StreamRegistry& s = Streams();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.live.erase(*stream) == 0) return VSL_RNG_ERROR_BAD_STREAM;
  s.retired.push_back(*stream);
  static_cast<Stream*>(*stream)->engine.reset();
  *stream = nullptr;
  return VSL_STATUS_OK;
}

// One 32-bit output per value, a + (b - a) * u with u = x * 2^-32, in double; a result that
// rounds up to b is moved to the float just below it, so every value lies in [a, b).
int vsRngUniform(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, float r[],
                 const float a, const float b) {
  const int status = CheckRng(method, stream, n, r);
  if (status != VSL_STATUS_OK) return status;
  if (!(a < b)) return VSL_ERROR_BADARGS;
  std::mt19937& engine = Engine(stream);
  const double width = static_cast<double>(b) - static_cast<double>(a);
  const float below_b = std::nextafter(b, a);
  for (MKL_INT i = 0; i < n; ++i) {
    const double u = static_cast<double>(engine()) / kTwoPow32;
    float value = static_cast<float>(a + width * u);
    if (value >= b) value = below_b;
    if (value < a) value = a;
    r[i] = value;
  }
  return VSL_STATUS_OK;
}

// Two 32-bit outputs per value (53 bits of u), otherwise as vsRngUniform.
int vdRngUniform(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, double r[],
                 const double a, const double b) {
  const int status = CheckRng(method, stream, n, r);
  if (status != VSL_STATUS_OK) return status;
  if (!(a < b)) return VSL_ERROR_BADARGS;
  std::mt19937& engine = Engine(stream);
  const double width = b - a;
  const double below_b = std::nextafter(b, a);
  for (MKL_INT i = 0; i < n; ++i) {
    const double u = static_cast<double>(Bits53(engine)) / kTwoPow53;
    double value = a + width * u;
    if (value >= b) value = below_b;
    if (value < a) value = a;
    r[i] = value;
  }
  return VSL_STATUS_OK;
}

// u1 = (x1 + 1) * 2^-32 and u2 = x2 * 2^-32 from two 32-bit outputs.
int vsRngGaussian(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, float r[],
                  const float a, const float sigma) {
  const int status = CheckRng(method, stream, n, r);
  if (status != VSL_STATUS_OK) return status;
  if (!(sigma > 0)) return VSL_ERROR_BADARGS;
  std::mt19937& engine = Engine(stream);
  for (MKL_INT i = 0; i < n; ++i) {
    const double u1 = (static_cast<double>(engine()) + 1.0) / kTwoPow32;
    const double u2 = static_cast<double>(engine()) / kTwoPow32;
    r[i] = static_cast<float>(BoxMuller(a, sigma, u1, u2));
  }
  return VSL_STATUS_OK;
}

// u1 = (k1 + 1) * 2^-53 and u2 = k2 * 2^-53 from 53-bit integers (four 32-bit outputs).
int vdRngGaussian(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, double r[],
                  const double a, const double sigma) {
  const int status = CheckRng(method, stream, n, r);
  if (status != VSL_STATUS_OK) return status;
  if (!(sigma > 0)) return VSL_ERROR_BADARGS;
  std::mt19937& engine = Engine(stream);
  for (MKL_INT i = 0; i < n; ++i) {
    const double u1 = (static_cast<double>(Bits53(engine)) + 1.0) / kTwoPow53;
    const double u2 = static_cast<double>(Bits53(engine)) / kTwoPow53;
    r[i] = BoxMuller(a, sigma, u1, u2);
  }
  return VSL_STATUS_OK;
}

// r[i] = 1 when u = x * 2^-32 < p: p = 0 never gives 1, p = 1 always does.
int viRngBernoulli(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, int r[],
                   const double p) {
  const int status = CheckRng(method, stream, n, r);
  if (status != VSL_STATUS_OK) return status;
  if (!(p >= 0.0 && p <= 1.0)) return VSL_ERROR_BADARGS;
  std::mt19937& engine = Engine(stream);
  for (MKL_INT i = 0; i < n; ++i) {
    const double u = static_cast<double>(engine()) / kTwoPow32;
    r[i] = u < p ? 1 : 0;
  }
  return VSL_STATUS_OK;
}

}  // extern "C"
