// Shared test support: tolerances per element type, one test body run in CPU mode and in
// (emulated) GPU mode, and death-test helpers that match fatal texts literally.
#pragma once

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/parallel.hpp"

// The emulated device's own behaviour (its controls and counters in
// norix/platform/emu_control.hpp, its poisoning, its pointer checks, a child that forks with the
// device in use) exists in the emulated build alone. Tests of it sit inside
// `#if NORIX_EMULATED_DEVICE`, and a statement of another test that counts the device's calls or
// sets its device count inside NORIX_IF_EMULATED_DEVICE(...); the rest of the suite runs against
// the real device in the cuda build.
#ifdef NORIX_CUDA
#define NORIX_EMULATED_DEVICE 0
#define NORIX_IF_EMULATED_DEVICE(...)
#else
#define NORIX_EMULATED_DEVICE 1
#define NORIX_IF_EMULATED_DEVICE(...) __VA_ARGS__
#endif

namespace norix {
namespace testing {

// ---- tolerances: one table per element type ----
template <typename Dtype>
struct Tolerance;

template <>
struct Tolerance<float> {
  // Host and device results of one computation (different summation orders, device exp).
  static constexpr double kDeviceVsHost = 1e-5;
  // Central finite differences in double on a function evaluated in float would be noise;
  // gradient checks run in double (see layer_harness.hpp), this is for float layers checked
  // against hand-computed values.
  static constexpr double kExact = 1e-6;
  // One sum of a few hundred thousand products, added up in two different groupings.
  static constexpr double kRegrouped = 1e-5;
};

template <>
struct Tolerance<double> {
  static constexpr double kDeviceVsHost = 1e-12;
  static constexpr double kExact = 1e-12;
  static constexpr double kRegrouped = 1e-12;
  // Central finite differences (layer_harness.hpp): the step h and the tolerance on
  // numeric vs analytic gradient. With h = 1e-4 the truncation error is about h^2 / 6 times the
  // third derivative (1e-9 for the smooth layers) and the rounding error about 1e-16 times the
  // objective's size over 2h (1e-11 for objectives of a few hundred terms); 1e-6 leaves room for
  // both and still catches a wrong factor or a missing term.
  static constexpr double kGradientStep = 1e-4;
  static constexpr double kGradient = 1e-6;
};

// |a - b| <= tol * max(1, |a|, |b|): relative for large values, absolute near zero.
inline bool Near(double a, double b, double tol) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  const double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
  return std::fabs(a - b) <= tol * scale;
}

template <typename Dtype>
::testing::AssertionResult ArraysNear(const Dtype* expected, const Dtype* actual, int n,
                                      double tol) {
  for (int i = 0; i < n; ++i) {
    if (!Near(expected[i], actual[i], tol)) {
      return ::testing::AssertionFailure() << "element " << i << ": expected " << expected[i]
                                           << ", got " << actual[i] << " (tolerance " << tol << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Equal bit for bit (unlike ==, which takes -0 for 0).
template <typename Dtype>
::testing::AssertionResult SameBits(const std::vector<Dtype>& expected,
                                    const std::vector<Dtype>& actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << expected.size() << " values expected, " << actual.size() << " given";
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::memcmp(&expected[i], &actual[i], sizeof(Dtype)) != 0) {
      return ::testing::AssertionFailure()
             << "element " << i << ": expected " << expected[i] << ", got " << actual[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- one body, both devices ----
template <typename TypeParam>
struct CPUDevice {
  typedef TypeParam Dtype;
  static constexpr Norix::Mode device = Norix::CPU;
};
template <typename TypeParam>
struct GPUDevice {
  typedef TypeParam Dtype;
  static constexpr Norix::Mode device = Norix::GPU;
};

// A fixture whose tests run once per element type and compute mode: TYPED_TEST bodies use
// `typedef typename TypeParam::Dtype Dtype;` and see the mode already set.
template <typename TypeParam>
class MultiDeviceTest : public ::testing::Test {
 protected:
  MultiDeviceTest() { Norix::set_mode(TypeParam::device); }
  ~MultiDeviceTest() override { Norix::set_mode(Norix::CPU); }
};

typedef ::testing::Types<float, double> TestDtypes;
typedef ::testing::Types<CPUDevice<float>, CPUDevice<double>, GPUDevice<float>, GPUDevice<double>>
    TestDtypesAndDevices;

// ---- fatal texts ----
// Escapes text so that a death-test regex matches it literally.
inline std::string Literal(const std::string& text) {
  static const std::string special = ".^$|()[]{}*+?\\";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The statement must stop the process with a log line containing text (literally).
#define EXPECT_FATAL(statement, text) EXPECT_DEATH(statement, ::norix::testing::Literal(text))
#define ASSERT_FATAL(statement, text) ASSERT_DEATH(statement, ::norix::testing::Literal(text))

// ---- small helpers ----
template <typename Dtype>
void FillBlob(Blob<Dtype>* blob, const std::vector<Dtype>& values) {
  CHECK_EQ(static_cast<int>(values.size()), blob->count());
  Dtype* data = blob->mutable_cpu_data();
  for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
}

template <typename Dtype>
std::vector<Dtype> BlobData(const Blob<Dtype>& blob) {
  return std::vector<Dtype>(blob.cpu_data(), blob.cpu_data() + blob.count());
}
template <typename Dtype>
std::vector<Dtype> BlobDiff(const Blob<Dtype>& blob) {
  return std::vector<Dtype>(blob.cpu_diff(), blob.cpu_diff() + blob.count());
}

// Fixes the host thread team's size (norix/util/parallel.hpp) for one scope, then restores the
// default.
class ScopedHostThreads {
 public:
  explicit ScopedHostThreads(const int threads) { SetHostThreads(threads); }
  ~ScopedHostThreads() { SetHostThreads(0); }
  ScopedHostThreads(const ScopedHostThreads&) = delete;
  ScopedHostThreads& operator=(const ScopedHostThreads&) = delete;
};

// Every scratch directory of a test process lies under one root, $TMPDIR/norix-tests-XXXXXX,
// made by the process that runs the tests (the runner's main makes it first) and removed when that
// process ends, also when a test fails, aborts or is interrupted. The child of a death test, which
// gtest starts anew and which ends without destructors, makes its directories under its parent's
// root, so whatever it leaves goes with the parent's.
const std::string& ScratchRoot();

// A scratch directory under ScratchRoot(), removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A death test runs the test body again in a child, whose scratch directory has another name:
// the regex that matches text literally, except that dir's path in it matches any scratch path.
std::string ScratchLiteral(const std::string& text, const TempDir& dir);

// EXPECT_FATAL for a text that names files in dir.
#define EXPECT_FATAL_IN(dir, statement, text) \
  EXPECT_DEATH(statement, ::norix::testing::ScratchLiteral(text, dir))

// Appends a stored parameter blob of the given shape and values to param.
inline void AddStoredBlob(LayerParameter* param, int num, int channels, int height, int width,
                          const std::vector<double>& values) {
  BlobProto* blob = param->add_blobs();
  blob->set_num(num);
  blob->set_channels(channels);
  blob->set_height(height);
  blob->set_width(width);
  for (double v : values) blob->add_data(static_cast<float>(v));
}

// INFO lines are below the test runner's threshold; this lets them through to stderr.
class InfoLogCapture {
 public:
  InfoLogCapture() : saved_(FLAGS_minloglevel) {
    FLAGS_minloglevel = google::GLOG_INFO;
    ::testing::internal::CaptureStderr();
  }
  ~InfoLogCapture() { Stop(); }
  std::string Stop() {
    if (!stopped_) {
      text_ = ::testing::internal::GetCapturedStderr();
      FLAGS_minloglevel = saved_;
      stopped_ = true;
    }
    return text_;
  }

 private:
  int saved_;
  bool stopped_ = false;
  std::string text_;
};

}  // namespace testing
}  // namespace norix
