// The layer-test harness: a layer case is described once (its LayerParameter, its bottoms and how
// they are filled, the objective) and every layer passes the same two checks:
//   - CheckDeviceMatchesHost: the device path (Norix::GPU) and the host path (Norix::CPU), run from
//     identical inputs and parameters, give the same tops, bottom gradients, parameter gradients
//     and returned loss, within Tolerance<Dtype>::kDeviceVsHost, for float and for double;
//   - CheckGradients: in double, in both modes, the bottom and parameter gradients of Backward
//     agree with central finite differences of the objective within Tolerance<double>::kGradient.
// CheckLayer runs both. Failures name the case, the element type, the mode, the blob ("top 0",
// "bottom 1 diff", "param 0 diff", "loss"), the element (index and n, c, h, w) and both values.
//
// Adding a layer:
//
//   TEST(FooLayerTest, PassesHarness) {
//     for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{2, 3, 4, 5}}) {
//       LayerCase c("foo " + ShapeName(shape));
//       c.param.set_type("foo");        // built through GetLayer<Dtype>(c.param)
//       c.param.set_num_output(3);      // ... and whatever settings the layer reads
//       c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(/*seed=*/1))};
//       c.num_tops = 1;                 // the layer's SetUp shapes the tops
//       CheckLayer(c);
//     }
//   }
//
// Variants, all fields of LayerCase:
//   - several bottoms: one BottomSpec each; a label bottom is BottomSpec::Labels(shape, k, seed)
//     (integers in [0, k), never gradient-checked); check_gradient = false for any other bottom
//     whose gradient the layer does not compute;
//   - in_place = true: top 0 is bottom 0 itself;
//   - objective: kWeightedTop (default; the top diffs are fixed seeded Gaussian weights w and the
//     objective is sum(w * top)), kSumTop (weights 1, for layers whose Backward ignores the top
//     diff) or kLoss (the value Backward returns; for loss layers, zero tops allowed);
//   - kinks = {0} (with kink_margin) or skip_gradient: keep points where the layer is not
//     differentiable (ReLU at 0) out of the gradient check;
//   - param_fill: overwrite the parameter blobs after SetUp with seeded values, so that the
//     gradient check does not depend on the context's random stream;
//   - make = MakerOf<FooLayer>(): build the class directly instead of through GetLayer.
//
// Before every Backward the diffs that the layer must overwrite (checked bottoms, parameters)
// hold stale seeded values, never zeros.
//
// Fills use their own seeded std::mt19937, never the context's random stream, so a case sees the
// same inputs in every run and on both paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/layer.hpp"
#include "norix/proto/norix.pb.h"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {

struct Shape {
  int num = 1;
  int channels = 1;
  int height = 1;
  int width = 1;
  int count() const { return num * channels * height * width; }
};
// "2x3x4x5": for case names.
std::string ShapeName(const Shape& shape);

// How a blob's values are made: count values from a seeded generator.
class BlobFill {
 public:
  // Independent normal draws.
  static BlobFill Gaussian(uint32_t seed, double mean = 0, double stddev = 1);
  // Independent uniform draws in [low, high).
  static BlobFill Uniform(uint32_t seed, double low, double high);
  // Integers in [0, num_labels), as class labels stored in a blob.
  static BlobFill Labels(uint32_t seed, int num_labels);
  // value(index, rng) for each index in blob order; rng is seeded with seed.
  static BlobFill Custom(std::function<double(int index, std::mt19937& rng)> value,
                         uint32_t seed = 0);
  // Exactly these values (their number must be the blob's count).
  static BlobFill Values(std::vector<double> values);

  // The values of a blob of count elements; seed_offset varies the seed (one fill describing
  // several blobs).
  std::vector<double> Generate(int count, uint32_t seed_offset = 0) const;

 private:
  std::function<double(int, std::mt19937&)> value_;
  uint32_t seed_ = 0;
  std::shared_ptr<const std::vector<double>> values_;
};

struct BottomSpec {
  BottomSpec(const Shape& shape, const BlobFill& fill, bool check_gradient = true)
      : shape(shape), fill(fill), check_gradient(check_gradient) {}
  // A bottom of integer labels in [0, num_labels): never gradient-checked.
  static BottomSpec Labels(const Shape& shape, int num_labels, uint32_t seed) {
    return BottomSpec(shape, BlobFill::Labels(seed, num_labels), false);
  }

  Shape shape;
  BlobFill fill;
  // Whether this bottom's gradient is compared (device vs host) and checked (finite
  // differences).
  bool check_gradient;
};

enum class Objective {
  kWeightedTop,  // sum over tops of w * top, w fixed seeded Gaussian weights written as top diff
  kSumTop,       // sum over tops of top, weights 1 written as top diff
  kLoss,         // the value Backward returns; the top diffs are zero
};

// One value under finite-difference test, offered to LayerCase::skip_gradient.
struct GradientPoint {
  bool is_param;  // a parameter blob's value, else a bottom's
  int blob;       // index among the bottoms or among the parameter blobs
  int index;      // element in blob order
  double value;   // the unperturbed value
};

// Builds the layer for either element type (the caller owns the result).
struct LayerMaker {
  std::function<Layer<float>*(const LayerParameter&)> make_float;
  std::function<Layer<double>*(const LayerParameter&)> make_double;
  bool empty() const { return !make_float || !make_double; }
};
template <template <typename> class LayerClass>
LayerMaker MakerOf() {
  LayerMaker maker;
  maker.make_float = [](const LayerParameter& p) { return new LayerClass<float>(p); };
  maker.make_double = [](const LayerParameter& p) { return new LayerClass<double>(p); };
  return maker;
}

struct LayerCase {
  LayerCase() = default;
  explicit LayerCase(std::string name) : name(std::move(name)) {}

  std::string name;  // shown in every failure
  LayerParameter param;
  std::vector<BottomSpec> bottoms;
  int num_tops = 1;
  bool in_place = false;  // top 0 is bottom 0
  Objective objective = Objective::kWeightedTop;
  uint32_t weight_seed = 2701;  // for the kWeightedTop weights (top t uses weight_seed + t)
  // Overwrites parameter blob i with param_fill's values for seed offset i after SetUp.
  std::optional<BlobFill> param_fill;
  bool check_params = true;  // compare and check the parameter gradients
  // Kink guard: a bottom value within kink_margin of a kink is not gradient-checked. The margin
  // must exceed the finite-difference step, or the two evaluations may straddle the kink.
  std::vector<double> kinks;
  double kink_margin = 1e-2;
  // Further points to keep out of the gradient check (bottoms and parameters alike).
  std::function<bool(const GradientPoint&)> skip_gradient;
  // Empty: GetLayer<Dtype>(param).
  LayerMaker make;
};

// The case's layer over fresh bottoms filled from the case's seeds, set up in the current mode.
// For targeted tests that need the layer's blobs after a pass; the checks below use it too.
template <typename Dtype>
class LayerRun {
 public:
  explicit LayerRun(const LayerCase& c);
  ~LayerRun();

  // Writes the case's input values into the bottoms (again: in place, Forward overwrites them).
  void WriteInputs();
  void Forward();
  // Writes stale values into the diffs of the checked bottoms and of the parameters (so that a
  // gradient that is accumulated, or left partly unwritten, is caught), then the objective's
  // weights into the top diffs, then runs Backward and returns its value.
  Dtype Backward(bool compute_bottom_diff = true);
  // WriteInputs, Forward and the objective's value (for kLoss, Backward's).
  double Evaluate();

  Layer<Dtype>& layer() { return *layer_; }
  Blob<Dtype>& bottom(int i) { return *bottom_[i]; }
  Blob<Dtype>& top(int i) { return *top_[i]; }
  std::vector<Blob<Dtype>*>& bottoms() { return bottom_; }
  std::vector<Blob<Dtype>*>& tops() { return top_; }
  // The values WriteInputs writes into bottom i; may be changed (finite differences).
  std::vector<double>& input(int i) { return inputs_[i]; }

 private:
  const LayerCase case_;  // a copy: the run may outlive the caller's case
  std::unique_ptr<Layer<Dtype>> layer_;
  std::vector<std::unique_ptr<Blob<Dtype>>> owned_;
  std::vector<Blob<Dtype>*> bottom_;
  std::vector<Blob<Dtype>*> top_;
  std::vector<std::vector<double>> inputs_;
  std::vector<std::vector<double>> weights_;  // per top: the objective's weights
};

void CheckDeviceMatchesHost(const LayerCase& c);
void CheckGradients(const LayerCase& c);
void CheckLayer(const LayerCase& c);

// Runs the case on the host with the team fixed at 1, 2, 3 and 7 threads, from the same inputs
// and the same seed of the context's stream, in float and in double, and expects every top, the
// loss and every checked gradient to be identical bit for bit to the one-thread run. chunks and
// work_per_chunk are the split the layer hands the team (the smallest of its passes): at each
// count the team must really use that many threads, or the case is too small to show anything.
// Without backward only Forward runs (a phase in which Backward is refused).
void CheckSameAtThreadCounts(const LayerCase& c, int64_t chunks, int64_t work_per_chunk,
                             bool backward = true);

// Blob contents as doubles, for comparisons.
template <typename Dtype>
std::vector<double> DataOf(const Blob<Dtype>& blob);
template <typename Dtype>
std::vector<double> DiffOf(const Blob<Dtype>& blob);

}  // namespace testing
}  // namespace norix
