// The dropout layer: its constants, the drop rate of both paths, the backward pass against the
// mask, the test phase, in-place use and the refused ratios.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

LayerParameter DropoutParam(const double ratio) {
  LayerParameter param;
  param.set_name("drop");
  param.set_type("dropout");
  param.set_dropout_ratio(static_cast<float>(ratio));
  return param;
}

// Exposes the constants and the mask.
template <typename Dtype>
class DropoutProbe : public DropoutLayer<Dtype> {
 public:
  using DropoutLayer<Dtype>::DropoutLayer;
  float drop_ratio() const { return this->drop_ratio_; }
  float keep_scale() const { return this->keep_scale_; }
  uint32_t word_threshold() const { return this->word_threshold_; }
  SyncedMemory& mask() { return *this->rand_vec_; }
};

// The layer over one bottom of the given shape, with a separate top or in place.
template <typename Dtype>
struct DropoutRun {
  DropoutRun(const LayerParameter& param, const Shape& shape, bool in_place = false)
      : layer(param), bottom(shape.num, shape.channels, shape.height, shape.width) {
    bottoms = {&bottom};
    tops = {in_place ? &bottom : &separate_top};
    layer.SetUp(bottoms, &tops);
  }
  Blob<Dtype>& top() { return *tops[0]; }
  void Forward(const std::vector<double>& x) {
    FillBlob(&bottom, std::vector<Dtype>(x.begin(), x.end()));
    layer.Forward(bottoms, &tops);
  }
  Dtype Backward(const std::vector<double>& top_diff, bool compute_bottom_diff = true) {
    Dtype* diff = top().mutable_cpu_diff();
    for (size_t i = 0; i < top_diff.size(); ++i) diff[i] = static_cast<Dtype>(top_diff[i]);
    return layer.Backward(tops, compute_bottom_diff, &bottoms);
  }

  DropoutProbe<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> separate_top;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

// Every test leaves the context in the train phase, whatever it set.
template <typename TypeParam>
class DropoutLayerTest : public MultiDeviceTest<TypeParam> {
 protected:
  ~DropoutLayerTest() override { Norix::set_phase(Norix::TRAIN); }
};
TYPED_TEST_SUITE(DropoutLayerTest, TestDtypesAndDevices);

TYPED_TEST(DropoutLayerTest, SetUpDerivesThresholdAndScale) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    bool set;
    float ratio;
    uint32_t threshold;
    float scale;
  };
  const Case cases[] = {
      {"0.5", true, 0.5f, 2147483648u, 2.0f},
      {"absent: the default 0.5", false, 0, 2147483648u, 2.0f},
      {"0", true, 0.0f, 0u, 1.0f},
      // 0.1f is 13421773 / 2^27, so ratio * 2^32 = 13421773 * 32 exactly.
      {"0.1", true, 0.1f, 429496736u, 1.1111111640930176f},
      // The largest float below 1: the threshold stays below 2^32.
      {"just below 1", true, 0.99999994f, 4294967040u, 16777216.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParameter param;
    param.set_type("dropout");
    if (c.set) param.set_dropout_ratio(c.ratio);
    DropoutRun<Dtype> run(param, Shape{2, 3, 1, 2});
    EXPECT_EQ(run.layer.word_threshold(), c.threshold);
    EXPECT_EQ(run.layer.keep_scale(), c.scale);
    EXPECT_EQ(run.layer.mask().size(), 12u * 4u);
    EXPECT_EQ(run.top().count(), 12);
  }
}

// Over a large blob the share of dropped elements lies within 5 sigma of the ratio, and every
// output is 0 or the input times the scale, exactly.
TYPED_TEST(DropoutLayerTest, DropRateMatchesTheRatio) {
  typedef typename TypeParam::Dtype Dtype;
  const int count = 200000;
  // Seeded, so that the run is the same every time (the bound holds for any seed but one in
  // about a million).
  Norix::set_random_seed(4242);
  for (const double ratio : {0.5, 0.1, 0.75}) {
    SCOPED_TRACE("ratio " + std::to_string(ratio));
    DropoutRun<Dtype> run(DropoutParam(ratio), Shape{count, 1, 1, 1});
    // Inputs away from zero, so that a zero output means a dropped element.
    std::vector<double> x = BlobFill::Uniform(5, 0.5, 2).Generate(count);
    run.Forward(x);
    const Dtype scale = static_cast<Dtype>(run.layer.keep_scale());
    const std::vector<Dtype> y = BlobData(run.top());
    int dropped = 0;
    for (int i = 0; i < count; ++i) {
      const Dtype xi = static_cast<Dtype>(x[i]);
      if (y[i] == 0) {
        ++dropped;
      } else {
        ASSERT_EQ(y[i], xi * scale) << "element " << i;
      }
    }
    const double p = static_cast<float>(ratio);
    const double sigma = std::sqrt(count * p * (1 - p));
    EXPECT_LE(std::fabs(dropped - count * p), 5 * sigma)
        << dropped << " of " << count << " dropped";
  }
}

// The backward pass applies the forward pass's mask: zero where dropped, top gradient times the
// scale elsewhere, exactly; it returns 0.
TYPED_TEST(DropoutLayerTest, BackwardAppliesTheForwardMask) {
  typedef typename TypeParam::Dtype Dtype;
  const int count = 5000;
  DropoutRun<Dtype> run(DropoutParam(0.3), Shape{10, 5, 10, 10});
  run.Forward(BlobFill::Uniform(6, 0.5, 2).Generate(count));
  const std::vector<Dtype> y = BlobData(run.top());
  const std::vector<double> g = BlobFill::Gaussian(7).Generate(count);
  EXPECT_EQ(run.Backward(g), Dtype(0));
  const Dtype scale = static_cast<Dtype>(run.layer.keep_scale());
  const std::vector<Dtype> diff = BlobDiff(run.bottom);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const Dtype expected = y[i] == 0 ? Dtype(0) : static_cast<Dtype>(g[i]) * scale;
    ASSERT_EQ(diff[i], expected) << "element " << i;
    kept += y[i] != 0;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, count);
}

TYPED_TEST(DropoutLayerTest, WithoutBottomDiffTheGradientIsLeft) {
  typedef typename TypeParam::Dtype Dtype;
  DropoutRun<Dtype> run(DropoutParam(0.5), Shape{2, 3, 1, 1});
  run.Forward({1, 2, 3, 4, 5, 6});
  Dtype* stale = run.bottom.mutable_cpu_diff();
  for (int i = 0; i < 6; ++i) stale[i] = Dtype(-9);
  EXPECT_EQ(run.Backward({1, 1, 1, 1, 1, 1}, false), Dtype(0));
  EXPECT_EQ(BlobDiff(run.bottom), std::vector<Dtype>(6, Dtype(-9)));
}

TYPED_TEST(DropoutLayerTest, RatioZeroPassesEverything) {
  typedef typename TypeParam::Dtype Dtype;
  DropoutRun<Dtype> run(DropoutParam(0), Shape{3, 4, 5, 6});
  const std::vector<double> x = BlobFill::Gaussian(8).Generate(360);
  run.Forward(x);
  EXPECT_EQ(BlobData(run.top()), std::vector<Dtype>(x.begin(), x.end()));
}

// Outside the train phase the values pass through unchanged (in place too), and a backward pass
// stops the run, even one that would write no gradient.
TYPED_TEST(DropoutLayerTest, TestPhasePassesValuesThrough) {
  typedef typename TypeParam::Dtype Dtype;
  Norix::set_phase(Norix::TEST);
  const std::vector<double> x = BlobFill::Gaussian(9).Generate(24);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "separate top");
    DropoutRun<Dtype> run(DropoutParam(0.5), Shape{2, 3, 2, 2}, in_place);
    run.Forward(x);
    EXPECT_EQ(BlobData(run.top()), std::vector<Dtype>(x.begin(), x.end()));
  }
}

// In either mode and whatever compute_bottom_diff says.
TYPED_TEST(DropoutLayerTest, BackwardOutsideTheTrainPhaseStops) {
  typedef typename TypeParam::Dtype Dtype;
  for (const bool compute_bottom_diff : {true, false}) {
    EXPECT_FATAL(
        {
          DropoutRun<Dtype> run(DropoutParam(0.5), Shape{2, 3, 1, 1});
          run.Forward({1, 2, 3, 4, 5, 6});
          Norix::set_phase(Norix::TEST);
          run.Backward({1, 1, 1, 1, 1, 1}, compute_bottom_diff);
        },
        // The line ends after the check's text: no compared values follow.
        "Check failed: Norix::phase() == Norix::TRAIN \n");
  }
}

// In place and with a separate top, the same seed gives the same mask, hence the same values and
// gradients.
TYPED_TEST(DropoutLayerTest, InPlaceMatchesSeparateTop) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<double> x = BlobFill::Uniform(10, -2, 2).Generate(60);
  const std::vector<double> g = BlobFill::Gaussian(11).Generate(60);
  std::vector<Dtype> values[2], diffs[2];
  for (const bool in_place : {false, true}) {
    Norix::set_random_seed(1701);
    DropoutRun<Dtype> run(DropoutParam(0.4), Shape{3, 4, 5, 1}, in_place);
    run.Forward(x);
    values[in_place] = BlobData(run.top());
    run.Backward(g);
    diffs[in_place] = BlobDiff(run.bottom);
  }
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(diffs[0], diffs[1]);
  int dropped = 0;
  for (const Dtype v : values[0]) dropped += v == 0;
  EXPECT_GT(dropped, 0);
}

TEST(DropoutDeviceRuleTest, AWordEqualToTheThresholdDrops) {
  EXPECT_FALSE(DropoutKeeps(2147483648u, 2147483648u));
  EXPECT_TRUE(DropoutKeeps(2147483649u, 2147483648u));
  EXPECT_FALSE(DropoutKeeps(0u, 0u));
  EXPECT_TRUE(DropoutKeeps(1u, 0u));
  EXPECT_TRUE(DropoutKeeps(4294967295u, 4294967040u));
}

// The device backward kernel reads raw words: with the threshold 2^31, the word 2^31 drops its
// element and 2^31 + 1 keeps it.
TEST(DropoutDeviceRuleTest, BackwardKernelComparesRawWords) {
  Norix::set_mode(Norix::GPU);
  DropoutRun<float> run(DropoutParam(0.5), Shape{4, 1, 1, 1});
  run.Forward({1, 2, 3, 4});
  const uint32_t words[] = {2147483648u, 2147483649u, 0u, 4294967295u};
  uint32_t* mask = static_cast<uint32_t*>(run.layer.mask().mutable_cpu_data());
  for (int i = 0; i < 4; ++i) mask[i] = words[i];
  run.Backward({1, 2, 3, 4});
  EXPECT_EQ(BlobDiff(run.bottom), (std::vector<float>{0, 4, 0, 8}));
  Norix::set_mode(Norix::CPU);
}

TEST(DropoutLayerDeathTest, RefusesRatiosOutsideZeroToOne) {
  struct Case {
    float ratio;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "Layer drop: dropout_ratio = 1 must lie in [0, 1)."},
      {1.5f, "Layer drop: dropout_ratio = 1.5 must lie in [0, 1)."},
      {-0.25f, "Layer drop: dropout_ratio = -0.25 must lie in [0, 1)."},
      {std::numeric_limits<float>::quiet_NaN(),
       "Layer drop: dropout_ratio = nan must lie in [0, 1)."},
  };
  for (const Case& c : cases) {
    EXPECT_FATAL(DropoutRun<float>(DropoutParam(c.ratio), Shape{2, 1, 1, 1}), c.text);
  }
}

TEST(DropoutLayerDeathTest, RefusesWrongBlobCounts) {
  DropoutLayer<float> layer(DropoutParam(0.5));
  Blob<float> a(2, 1, 1, 1), b(2, 1, 1, 1);
  std::vector<Blob<float>*> two{&a, &b}, one{&a}, none;
  EXPECT_FATAL(layer.SetUp(two, &one), "Neuron Layer takes a single blob as input.");
  EXPECT_FATAL(layer.SetUp(one, &two), "Neuron Layer takes a single blob as output.");
  EXPECT_FATAL(layer.SetUp(one, &none), "Neuron Layer takes a single blob as output.");
}

// The mask is made for the bottom seen at set-up; a pass over a larger bottom would run past it.
TEST(DropoutLayerDeathTest, RefusesABottomThatOutgrewTheMask) {
  for (const Norix::Mode mode : {Norix::CPU, Norix::GPU}) {
    EXPECT_FATAL(
        {
          Norix::set_mode(mode);
          DropoutRun<float> run(DropoutParam(0.5), Shape{2, 3, 1, 1});
          run.bottom.Reshape(2, 4, 1, 1);
          run.Forward(std::vector<double>(8, 1));
        },
        "Layer drop: bottom 0 holds 8 values, the mask made at set-up holds 6.");
  }
}

// At ratio 0 the layer is the identity on both paths (a device word of 0 would drop, with
// probability 2^-32), so the harness's device-vs-host and gradient checks apply.
TEST(DropoutHarnessTest, RatioZeroPassesHarness) {
  for (const bool in_place : {false, true}) {
    for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{2, 3, 4, 5}}) {
      LayerCase c("dropout 0 " + ShapeName(shape) + (in_place ? " in place" : ""));
      c.param = DropoutParam(0);
      c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(3))};
      c.in_place = in_place;
      CheckLayer(c);
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
