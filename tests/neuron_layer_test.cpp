// The element-wise layers: ReLU, sigmoid, TanH and BNLL.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// These strings are handed to set_type and also end up in the generated test names, so each must
// be a type GetLayer can build and contain nothing but letters, digits and underscores.
// kReferences keeps its own list of the same four types; a type added here gets no check against a
// reference function until it is added there too.
const std::vector<std::string> kNeuronTypes = {"relu", "sigmoid", "tanh", "bnll"};

// ---- every layer through the harness ----

const Shape kShapes[] = {Shape{1, 1, 1, 1}, Shape{1, 2, 3, 4}, Shape{3, 5, 1, 7},
                         Shape{2, 3, 4, 5}};

// The parameter is the layer type, an index into kShapes and whether the layer runs in place. Four
// types, four shapes and two placements give 32 tests.
class NeuronHarnessTest : public ::testing::TestWithParam<std::tuple<std::string, int, bool>> {};

TEST_P(NeuronHarnessTest, PassesHarness) {
  const std::string type = std::get<0>(GetParam());
  // The index does two jobs: it picks the shape, and it shifts the first argument of the Gaussian
  // fill, which runs from 100 to 103, so the shapes do not share one fill.
  const int shape_index = std::get<1>(GetParam());
  const Shape& shape = kShapes[shape_index];
  LayerCase c(type + " " + ShapeName(shape) + (std::get<2>(GetParam()) ? " in place" : ""));
  c.param.set_type(type);
  c.param.set_name(type);
  // Spread wide enough to reach the saturating parts of sigmoid and TanH.
  c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(100 + shape_index, 0, 2))};
  c.in_place = std::get<2>(GetParam());
  // ReLU is the one type here whose slope jumps, from 0 to 1 at x = 0, where a finite difference
  // would straddle both values. The other three are smooth and declare no kinks.
  if (type == "relu") c.kinks = {0};
  CheckLayer(c);
}

// Range(0, 4) excludes 4, so it must track the length of kShapes by hand: a fifth shape stays
// untested until the bound is raised, and a bound above the length would index past the array.
INSTANTIATE_TEST_SUITE_P(Neurons, NeuronHarnessTest,
                         ::testing::Combine(::testing::ValuesIn(kNeuronTypes),
                                            ::testing::Range(0, 4), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<NeuronHarnessTest::ParamType>& info) {
                           // GoogleTest needs unique names within the suite. Type, shape and the
                           // in-place suffix together tell all the combinations apart.
                           const Shape& s = kShapes[std::get<1>(info.param)];
                           return std::get<0>(info.param) + "_" + ShapeName(s) +
                                  (std::get<2>(info.param) ? "_in_place" : "");
                         });

// ---- one pass over given values ----

template <typename Dtype>
struct Pass {
  // Copies of the values, so they outlive the blobs and the layer that RunNeuron destroys on
  // return.
  std::vector<Dtype> top;
  std::vector<Dtype> bottom_diff;
};

// The returned unique_ptr owns the layer. Name and type are set to the same string, so a failure
// message that quotes either one identifies the layer.
template <typename Dtype>
std::unique_ptr<Layer<Dtype>> MakeNeuron(const std::string& type) {
  LayerParameter param;
  param.set_type(type);
  param.set_name(type);
  return std::unique_ptr<Layer<Dtype>>(GetLayer<Dtype>(param));
}

// Forward over x, then Backward with top diff d, in the current mode.
template <typename Dtype>
Pass<Dtype> RunNeuron(const std::string& type, const std::vector<Dtype>& x,
                      const std::vector<Dtype>& d, bool in_place) {
  std::unique_ptr<Layer<Dtype>> layer = MakeNeuron<Dtype>(type);
  // All values lie along the width, giving a 1x1x1xN blob, because these layers treat each element
  // alone.
  Blob<Dtype> bottom(1, 1, 1, static_cast<int>(x.size()));
  Blob<Dtype> separate_top;
  std::vector<Blob<Dtype>*> bottoms{&bottom};
  // In place, top and bottom are the same blob, so Forward overwrites x and the top gradient
  // shares its buffer with the bottom gradient.
  std::vector<Blob<Dtype>*> tops{in_place ? &bottom : &separate_top};
  FillBlob(&bottom, x);
  layer->SetUp(bottoms, &tops);
  layer->Forward(bottoms, &tops);
  Pass<Dtype> pass;
  // The top is copied out before Backward runs, so the saved values are exactly what Forward left.
  pass.top = BlobData(*tops[0]);
  Dtype* top_diff = tops[0]->mutable_cpu_diff();
  // d must be no longer than x, or this writes past the end of the gradient. In place, it fills
  // the very buffer that Backward then replaces with the bottom gradient.
  for (size_t i = 0; i < d.size(); ++i) top_diff[i] = d[i];
  // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return void and cannot be used in
  // a function that returns a Pass.
  EXPECT_EQ(layer->Backward(tops, true, &bottoms), Dtype(0)) << type << " returns a loss";
  pass.bottom_diff = BlobDiff(bottom);
  return pass;
}

template <typename TypeParam>
class NeuronLayerTest : public MultiDeviceTest<TypeParam> {};
// TypeParam carries both a Dtype and a device, so each typed test below runs once for every
// pairing in the list.
TYPED_TEST_SUITE(NeuronLayerTest, TestDtypesAndDevices);

// Each layer's function and derivative, in double.
struct Reference {
  const char* type;
  // Plain function pointers are enough because the lambdas in kReferences capture nothing and so
  // convert to them.
  double (*f)(double);
  double (*df)(double);
};
// Serves twice in kReferences: as the sigmoid itself and as the derivative of BNLL, log(1 +
// exp(x)).
double Logistic(double x) {
  return 1 / (1 + std::exp(-x));
}
// The BNLL entry picks its branch by sign so that exp never gets a positive argument: at x = 30 it
// computes 30 + log1p(exp(-30)), and at x = -30 just log1p(exp(-30)), which keeps the tiny result
// that 1 + exp(x) would round away.
const Reference kReferences[] = {
    {"relu", [](double x) { return x > 0 ? x : 0.0; }, [](double x) { return x > 0 ? 1.0 : 0.0; }},
    {"sigmoid", Logistic, [](double x) { return Logistic(x) * (1 - Logistic(x)); }},
    {"tanh", [](double x) { return std::tanh(x); },
     [](double x) { return 1 - std::tanh(x) * std::tanh(x); }},
    {"bnll",
     [](double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); },
     Logistic},
};

TYPED_TEST(NeuronLayerTest, MatchesReferenceFunctions) {
  typedef typename TypeParam::Dtype Dtype;
  // Both signs, values close to 0 and far tails, but not 0 itself, where ReLU has no derivative;
  // BackwardAtZero covers that point.
  const std::vector<Dtype> x = {-30, -4, -1.5, -0.25, 0.003, 0.3, 1, 2.5, 6, 30};
  std::vector<Dtype> d;
  // Even positions start from 1.25 and odd ones from -0.5, plus i / 8: 1.25, -0.375, 1.5, -0.125
  // and so on up to 0.625. The values are distinct, nonzero and exact in float, so a gradient that
  // is dropped or lands on the wrong element shows.
  for (size_t i = 0; i < x.size(); ++i) d.push_back(Dtype(i % 2 ? -0.5 : 1.25) + Dtype(i) / 8);
  for (const Reference& ref : kReferences) {
    const Pass<Dtype> pass = RunNeuron(ref.type, x, d, false);
    for (size_t i = 0; i < x.size(); ++i) {
      // x[i] is already rounded to Dtype and widens to double without loss, so the reference sees
      // the same input as the layer, even for 0.003 in float.
      EXPECT_TRUE(Near(pass.top[i], ref.f(x[i]), Tolerance<Dtype>::kExact))
          << ref.type << " forward at " << x[i] << ": " << pass.top[i] << " vs " << ref.f(x[i]);
      const double expected = d[i] * ref.df(x[i]);
      EXPECT_TRUE(Near(pass.bottom_diff[i], expected, Tolerance<Dtype>::kExact))
          << ref.type << " backward at " << x[i] << ": " << pass.bottom_diff[i] << " vs "
          << expected;
    }
  }
}

TYPED_TEST(NeuronLayerTest, SetUpShapesTheTopLikeTheBottom) {
  typedef typename TypeParam::Dtype Dtype;
  for (const std::string& type : kNeuronTypes) {
    std::unique_ptr<Layer<Dtype>> layer = MakeNeuron<Dtype>(type);
    Blob<Dtype> bottom(2, 3, 4, 5);
    // The top starts with a different shape from the bottom, so the checks below pass only if
    // SetUp reshapes it.
    Blob<Dtype> top(1, 1, 1, 1);
    std::vector<Blob<Dtype>*> bottoms{&bottom};
    std::vector<Blob<Dtype>*> tops{&top};
    layer->SetUp(bottoms, &tops);
    EXPECT_EQ(top.num(), 2) << type;
    EXPECT_EQ(top.channels(), 3) << type;
    EXPECT_EQ(top.height(), 4) << type;
    EXPECT_EQ(top.width(), 5) << type;
    // These layers have no learned parameters.
    EXPECT_TRUE(layer->blobs().empty()) << type;
  }
}

// In place, SetUp keeps the bottom's buffers and values; forward and backward give what they
// give with a separate top, including the gradient of sigmoid, TanH and BNLL, which is a
// function of the input the forward pass overwrites.
TYPED_TEST(NeuronLayerTest, InPlaceGivesTheSameTopAndGradient) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<Dtype> x = {-7, -2.5, -0.5, 0.25, 0.75, 1.5, 3, 9};
  const std::vector<Dtype> d = {0.5, -1, 2, -0.25, 1, 3, -2, 0.75};
  for (const std::string& type : kNeuronTypes) {
    std::unique_ptr<Layer<Dtype>> layer = MakeNeuron<Dtype>(type);
    Blob<Dtype> blob(1, 2, 1, 4);
    FillBlob(&blob, x);
    // Holding the shared_ptr keeps the old memory alive, so a fresh allocation cannot reuse its
    // address and pass the comparison below.
    const std::shared_ptr<SyncedMemory> buffer = blob.data();
    std::vector<Blob<Dtype>*> blobs{&blob};
    layer->SetUp(blobs, &blobs);
    EXPECT_EQ(blob.data(), buffer) << type << " reshaped its in-place top";
    EXPECT_EQ(BlobData(blob), x) << type;

    const Pass<Dtype> separate = RunNeuron(type, x, d, false);
    const Pass<Dtype> in_place = RunNeuron(type, x, d, true);
    // Exact equality, not Near: running in place may not change even the last bit.
    EXPECT_EQ(in_place.top, separate.top) << type;
    EXPECT_EQ(in_place.bottom_diff, separate.bottom_diff) << type;
  }
}

TYPED_TEST(NeuronLayerTest, WithoutBottomDiffTheGradientIsLeft) {
  typedef typename TypeParam::Dtype Dtype;
  // Values that a real backward pass would disturb. With x = -1 first, ReLU would turn the leading
  // 7 into 0 in place, and a separate top gradient of 1 would give 0, 1, 1, 1.
  const std::vector<Dtype> sentinel = {7, -7, 0.5, 42};
  for (const std::string& type : kNeuronTypes) {
    for (bool in_place : {false, true}) {
      std::unique_ptr<Layer<Dtype>> layer = MakeNeuron<Dtype>(type);
      Blob<Dtype> bottom(1, 1, 2, 2);
      Blob<Dtype> separate_top;
      std::vector<Blob<Dtype>*> bottoms{&bottom};
      std::vector<Blob<Dtype>*> tops{in_place ? &bottom : &separate_top};
      FillBlob(&bottom, std::vector<Dtype>{-1, 0.5, 2, 3});
      layer->SetUp(bottoms, &tops);
      layer->Forward(bottoms, &tops);
      // Written after Forward and just before Backward. In place, this is also the top's gradient,
      // so the sentinel is then both the incoming gradient and the value that must survive.
      Dtype* diff = bottom.mutable_cpu_diff();
      for (size_t i = 0; i < sentinel.size(); ++i) diff[i] = sentinel[i];
      if (!in_place) {
        for (int i = 0; i < separate_top.count(); ++i) separate_top.mutable_cpu_diff()[i] = 1;
      }
      // The false argument says that the bottom needs no gradient; the call must still return a
      // zero loss.
      EXPECT_EQ(layer->Backward(tops, false, &bottoms), Dtype(0));
      EXPECT_EQ(BlobDiff(bottom), sentinel) << type << (in_place ? " in place" : "");
    }
  }
}

TEST(NeuronLayerDeathTest, RefusesTwoBottomsOrTwoTops) {
  for (const std::string& type : kNeuronTypes) {
    std::unique_ptr<Layer<float>> layer = MakeNeuron<float>(type);
    Blob<float> a(1, 1, 1, 2), b(1, 1, 1, 2), c;
    std::vector<Blob<float>*> two{&a, &b};
    std::vector<Blob<float>*> one_top{&c};
    std::vector<Blob<float>*> one_bottom{&a};
    // Each call breaks one rule and keeps the other, so the expected message can come from just
    // the check being tested.
    std::vector<Blob<float>*> two_tops{&b, &c};
    EXPECT_FATAL(layer->SetUp(two, &one_top),
                 "bottom.size() == 1 (2 vs. 1) Neuron Layer takes a single blob as input.")
        << type;
    EXPECT_FATAL(layer->SetUp(one_bottom, &two_tops),
                 "top->size() == 1 (2 vs. 1) Neuron Layer takes a single blob as output.")
        << type;
  }
}

TEST(NeuronLayerDeathTest, InPlaceBackwardNeedsAForwardPass) {
  // Sigmoid's gradient depends on its input, which an in-place forward pass overwrites. SetUp
  // alone has kept no copy, so Backward must stop rather than compute from the wrong values.
  std::unique_ptr<Layer<float>> layer = MakeNeuron<float>("sigmoid");
  Blob<float> blob(1, 1, 1, 3);
  std::vector<Blob<float>*> blobs{&blob};
  layer->SetUp(blobs, &blobs);
  EXPECT_FATAL(layer->Backward(blobs, true, &blobs),
               "Layer sigmoid runs in place: its backward pass needs the input kept by a "
               "forward pass");
}

// ---- ReLU ----

template <typename TypeParam>
class ReLULayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(ReLULayerTest, TestDtypesAndDevices);

// The host keeps -0 and NaN; the device kernel selects, giving +0 for both.
TYPED_TEST(ReLULayerTest, ForwardAtNegativeZeroAndNaN) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  const Dtype nan = std::numeric_limits<Dtype>::quiet_NaN();
  const std::vector<Dtype> x = {Dtype(-0.0), nan, -2, Dtype(-1e-30), 3, inf, -inf};
  const Pass<Dtype> pass = RunNeuron<Dtype>("relu", x, std::vector<Dtype>(x.size(), 1), false);
  const bool host = TypeParam::device == Norix::CPU;
  EXPECT_EQ(pass.top[0], 0);
  // -0 == 0 is true, so the comparison above cannot tell the two zeros apart; signbit can.
  EXPECT_EQ(std::signbit(pass.top[0]), host) << "ReLU of -0";
  EXPECT_EQ(std::isnan(pass.top[1]), host) << "ReLU of NaN: " << pass.top[1];
  if (!host) {
    EXPECT_EQ(pass.top[1], 0);
    EXPECT_FALSE(std::signbit(pass.top[1]));
  }
  EXPECT_EQ(pass.top[2], 0);
  EXPECT_FALSE(std::signbit(pass.top[2]));
  EXPECT_EQ(pass.top[3], 0);
  EXPECT_EQ(pass.top[4], 3);
  EXPECT_EQ(pass.top[5], inf);
  EXPECT_EQ(pass.top[6], 0);
}

// A finite top gradient gives 0 at x = 0; a non-finite one reaches the bottom where x <= 0 only
// on the host, as a product by 0 (NaN).
TYPED_TEST(ReLULayerTest, BackwardAtZero) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  const Dtype nan = std::numeric_limits<Dtype>::quiet_NaN();
  const std::vector<Dtype> x = {0, Dtype(-0.0), 0, 0, 1, -1};
  const std::vector<Dtype> d = {Dtype(0.5), -2, inf, nan, inf, inf};
  const Pass<Dtype> pass = RunNeuron<Dtype>("relu", x, d, false);
  EXPECT_EQ(pass.bottom_diff[0], 0);
  // On the host this is -2 * 0 = -0, which still compares equal to 0.
  EXPECT_EQ(pass.bottom_diff[1], 0);
  // At x = 1 the slope is 1, so an infinite gradient passes through on host and device alike.
  EXPECT_EQ(pass.bottom_diff[4], inf);
  if (TypeParam::device == Norix::CPU) {
    EXPECT_TRUE(std::isnan(pass.bottom_diff[2]));
    EXPECT_TRUE(std::isnan(pass.bottom_diff[3]));
    EXPECT_TRUE(std::isnan(pass.bottom_diff[5]));
  } else {
    EXPECT_EQ(pass.bottom_diff[2], 0);
    EXPECT_EQ(pass.bottom_diff[3], 0);
    EXPECT_EQ(pass.bottom_diff[5], 0);
  }
}

// ---- sigmoid, TanH, BNLL at extreme inputs ----

template <typename TypeParam>
class SigmoidLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(SigmoidLayerTest, TestDtypesAndDevices);

TYPED_TEST(SigmoidLayerTest, SaturatesWithoutNaN) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  const std::vector<Dtype> x = {-1000, 1000, -inf, inf};
  const Pass<Dtype> pass = RunNeuron<Dtype>("sigmoid", x, std::vector<Dtype>(4, 2), false);
  // Exact values are expected: exp(1000) overflows to inf and 1 / (1 + inf) is 0, while exp(-1000)
  // underflows to 0 and gives 1. The slope s * (1 - s) is then exactly 0 at both ends.
  EXPECT_EQ(pass.top, (std::vector<Dtype>{0, 1, 0, 1}));
  EXPECT_EQ(pass.bottom_diff, (std::vector<Dtype>{0, 0, 0, 0}));
}

template <typename TypeParam>
class TanHLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(TanHLayerTest, TestDtypesAndDevices);

// exp(2x) overflows from x of about 44 in float and 355 in double; the layer saturates to +-1
// there instead of giving inf / inf.
TYPED_TEST(TanHLayerTest, SaturatesToPlusOrMinusOne) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  // 20 is below both overflow points, yet tanh(20) differs from 1 by about 8.5e-18 and rounds to 1
  // even in double. 50 overflows exp(2x) in float alone, 400 in both types.
  const std::vector<Dtype> x = {20, -20, 50, -50, 400, -400, Dtype(1e30), inf, -inf};
  const Pass<Dtype> pass = RunNeuron<Dtype>("tanh", x, std::vector<Dtype>(x.size(), 3), false);
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(pass.top[i], x[i] > 0 ? 1 : -1) << "tanh(" << x[i] << ")";
    EXPECT_EQ(pass.bottom_diff[i], 0) << "tanh'(" << x[i] << ")";
  }
  // Near zero, saturation must not interfere: the sign of -0 survives and a small input still
  // gives a small, accurate result.
  const Pass<Dtype> small = RunNeuron<Dtype>("tanh", {Dtype(-0.0), Dtype(1e-3)}, {1, 1}, false);
  EXPECT_TRUE(std::signbit(small.top[0])) << "tanh(-0) is -0";
  EXPECT_TRUE(Near(small.top[1], std::tanh(1e-3), Tolerance<Dtype>::kExact));
}

template <typename TypeParam>
class BNLLLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(BNLLLayerTest, TestDtypesAndDevices);

// The backward exponent is capped at 50: x = 1000 gives d * exp(50) / (exp(50) + 1), as x = 50
// and x = 60 do, where exp(x) itself would give inf / inf. A NaN passes the cap unchanged.
TYPED_TEST(BNLLLayerTest, BackwardCapsTheExponentAtFifty) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype nan = std::numeric_limits<Dtype>::quiet_NaN();
  const std::vector<Dtype> x = {1000, 50, 60, -1000, nan};
  const Dtype d = 0.75;
  const Pass<Dtype> pass = RunNeuron<Dtype>("bnll", x, std::vector<Dtype>(x.size(), d), false);
  // exp(50) is about 5.2e21, far beyond where double can resolve adding 1, so the quotient rounds
  // to 1 and the expected gradient is 0.75.
  const double expected = d * std::exp(50.0) / (std::exp(50.0) + 1);
  EXPECT_TRUE(std::isfinite(pass.bottom_diff[0]));
  EXPECT_TRUE(Near(pass.bottom_diff[0], expected, Tolerance<Dtype>::kExact))
      << pass.bottom_diff[0] << " vs " << expected;
  // Inputs at or above the cap share one exponent, so their gradients must be identical, not
  // merely near.
  EXPECT_EQ(pass.bottom_diff[1], pass.bottom_diff[0]);
  EXPECT_EQ(pass.bottom_diff[2], pass.bottom_diff[0]);
  EXPECT_EQ(pass.bottom_diff[3], 0);
  // A cap that replaced NaN by 50 would give 0.75 here and hide the bad input.
  EXPECT_TRUE(std::isnan(pass.bottom_diff[4]));
  // The forward branch never overflows either.
  EXPECT_EQ(pass.top[0], 1000);
  // log(1 + exp(-1000)) is exactly 0 because exp(-1000) underflows to 0.
  EXPECT_EQ(pass.top[3], 0);
  EXPECT_TRUE(std::isnan(pass.top[4]));
}

// ---- thread counts ----

// The host team takes the elements in ranges: every output and gradient is the one-thread
// result, bit for bit, with a separate top, and in place for sigmoid (which, like TanH and BNLL,
// then keeps a copy of its input).
TEST(NeuronThreadCountTest, SameBitsAtEveryThreadCount) {
  // 4 * 8 * 64 * 64 = 131072 elements, far more than the other tests use, to give the threads
  // ranges to share.
  const Shape shape{4, 8, 64, 64};
  for (const std::string& type : kNeuronTypes) {
    for (const bool in_place : {false, true}) {
      // Leaves five cases: all four types with a separate top, plus sigmoid in place.
      if (in_place && type != "sigmoid") continue;
      LayerCase c(type + (in_place ? " in place " : " ") + ShapeName(shape));
      c.param.set_name(type);
      c.param.set_type(type);
      c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(4, 0, 3))};
      c.in_place = in_place;
      CheckSameAtThreadCounts(c, shape.count(), 2);
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
