// The LRN layer: through the harness over a table of window sizes and channel counts, against a
// direct evaluation of its formula (which fixes the window of even sizes), host against device
// bit for bit, the hand-computed single-element case, and the set-up refusals.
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

// Alpha and beta pass through float. The defaults 1.5 and 0.75 are exact there, so a reference
// computed in double works with the same numbers; not-a-number and infinity also survive the cast.
LayerParameter LrnParam(int local_size, double alpha = 1.5, double beta = 0.75) {
  LayerParameter param;
  param.set_name("norm1");
  param.set_type("lrn");
  param.set_local_size(local_size);
  param.set_alpha(static_cast<float>(alpha));
  param.set_beta(static_cast<float>(beta));
  return param;
}

// The tables cover odd and even windows, a lone channel, windows wider than the blob (5 over 3
// channels) and, with 7 channels, windows that are not clipped at either end.
const int kSizes[] = {1, 2, 3, 4, 5};
const int kChannels[] = {1, 3, 7};

// ---- through the harness ----

class LrnHarnessTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(LrnHarnessTest, PassesHarness) {
  const int size = std::get<0>(GetParam());
  const int channels = std::get<1>(GetParam());
  const Shape shape{2, channels, 3, 2};
  LayerCase c("lrn local_size " + std::to_string(size) + " over " + ShapeName(shape));
  c.param = LrnParam(size);
  // The seed differs for each pair because channels stays below 10: size 4 with 3 channels gives
  // 143, size 5 with 7 channels gives 157.
  c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(100 + size * 10 + channels))};
  CheckLayer(c);
}

INSTANTIATE_TEST_SUITE_P(Lrn, LrnHarnessTest,
                         ::testing::Combine(::testing::ValuesIn(kSizes),
                                            ::testing::ValuesIn(kChannels)),
                         [](const ::testing::TestParamInfo<LrnHarnessTest::ParamType>& info) {
                           // Test names may hold only letters, digits and underscores, which gives
                           // names such as size5_channels7.
                           return "size" + std::to_string(std::get<0>(info.param)) + "_channels" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- the formula, evaluated directly ----

struct LrnReference {
  int num, channels, plane, size;
  double alpha, beta;
  std::vector<double> x, dy;

  // The window of channel c: pre = (size - 1) / 2 channels before it, size - 1 - pre after.
  bool InWindow(int k, int c) const {
    // Integer division puts the extra channel of an even window after c: size 4 gives 1 before and
    // 2 after, size 5 gives 2 and 2, size 1 gives none on either side.
    const int pre = (size - 1) / 2;
    // Taking pre away before adding size keeps the upper bound within int even for the huge window
    // tested below.
    return k >= c - pre && k <= c - pre + size - 1 && k >= 0 && k < channels;
  }
  int At(int n, int c, int i) const { return (n * channels + c) * plane + i; }
  // Loops over the channels and not over the window, so the cost does not grow with size. The
  // divisor is the full size even when the window is clipped: size 5 over values 1, 2, 3 with
  // alpha 5 gives 1 + 5 / 5 * 14 = 15.
  double Scale(int n, int c, int i) const {
    double sum = 0;
    for (int k = 0; k < channels; ++k) {
      if (InWindow(k, c)) sum += x[At(n, k, i)] * x[At(n, k, i)];
    }
    return 1 + alpha / size * sum;
  }
  std::vector<double> Top() const {
    std::vector<double> y(x.size());
    for (int n = 0; n < num; ++n)
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < plane; ++i)
          y[At(n, c, i)] = x[At(n, c, i)] * std::pow(Scale(n, c, i), -beta);
    return y;
  }
  // d/dx_c of sum_k dy_k * x_k * scale_k^-beta, over the channels k whose window holds c.
  std::vector<double> BottomDiff() const {
    std::vector<double> dx(x.size());
    for (int n = 0; n < num; ++n)
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < plane; ++i) {
          // The direct part of the gradient, from x_c as the factor in its own top value. The loop
          // then subtracts what x_c does through the scales, its own included.
          double g = dy[At(n, c, i)] * std::pow(Scale(n, c, i), -beta);
          for (int k = 0; k < channels; ++k) {
            // Asks whether c lies in the window of k, not the reverse. The two differ for even
            // sizes: with size 4 the window of channel 0 holds channel 2, but the window of
            // channel 2 starts at 1 and leaves out channel 0.
            if (!InWindow(c, k)) continue;
            const double s = Scale(n, k, i);
            // The chain rule: scale_k changes with x_c by 2 * alpha / size * x_c, and
            // scale_k^-beta changes with scale_k by -beta * scale_k^(-beta - 1).
            g -= 2 * alpha * beta / size * x[At(n, c, i)] * dy[At(n, k, i)] * x[At(n, k, i)] *
                 std::pow(s, -beta - 1);
          }
          dx[At(n, c, i)] = g;
        }
    return dx;
  }
};

// Exposes the scale.
template <typename Dtype>
class LrnProbe : public LRNLayer<Dtype> {
 public:
  using LRNLayer<Dtype>::LRNLayer;
  // Holds the values of the latest forward pass, so call Forward before reading it.
  std::vector<Dtype> scale() const { return BlobData(this->scale_); }
};

// Owns one layer with its blobs and runs it on given values. The vectors hold pointers to the
// object's own members, so a copy would still point at the blobs of the source; the tests build
// each run in place. Call Forward before Backward, whose gradient depends on the scales of that
// pass.
template <typename Dtype>
struct LrnRun {
  LrnRun(const LayerParameter& param, const Shape& shape, const std::vector<double>& values)
      : layer(param), bottom(shape.num, shape.channels, shape.height, shape.width) {
    // An empty blob has no values to fill, so its buffer is left alone; the same test on count
    // guards the reads and writes below.
    if (bottom.count() > 0) FillBlob(&bottom, std::vector<Dtype>(values.begin(), values.end()));
    bottoms = {&bottom};
    tops = {&top};
    // The top starts without a shape and gets it here, so its count means something only from this
    // point on.
    layer.SetUp(bottoms, &tops);
  }
  std::vector<Dtype> Forward() {
    layer.Forward(bottoms, &tops);
    return top.count() > 0 ? BlobData(top) : std::vector<Dtype>();
  }
  std::vector<Dtype> Backward(const std::vector<double>& top_diff, bool compute = true) {
    // The gradient given must have one value per top element, as the copy below writes as many
    // values as it is handed.
    CHECK_EQ(static_cast<int>(top_diff.size()), top.count());
    if (top.count() > 0) std::copy(top_diff.begin(), top_diff.end(), top.mutable_cpu_diff());
    layer.Backward(tops, compute, &bottoms);
    return bottom.count() > 0 ? BlobDiff(bottom) : std::vector<Dtype>();
  }

  LrnProbe<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename TypeParam>
class LrnLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(LrnLayerTest, TestDtypesAndDevices);

// Top and bottom gradient against the direct formula, over the table of sizes and channels: the
// harness's finite differences would accept a consistently wrong window, this does not.
TYPED_TEST(LrnLayerTest, MatchesTheFormulaForEverySizeAndChannelCount) {
  typedef typename TypeParam::Dtype Dtype;
  for (int size : kSizes) {
    for (int channels : kChannels) {
      const Shape shape{2, channels, 2, 3};
      // The fields in order: items, channels, 6 positions per plane (2 x 3), window size, alpha,
      // beta, then x and the top gradient.
      LrnReference ref{shape.num,
                       channels,
                       6,
                       size,
                       1.5,
                       0.75,
                       BlobFill::Gaussian(7 * size + channels).Generate(shape.count()),
                       BlobFill::Gaussian(99).Generate(shape.count())};
      LrnRun<Dtype> run(LrnParam(size, ref.alpha, ref.beta), shape, ref.x);
      const std::vector<double> top = ref.Top(), dx = ref.BottomDiff();
      const std::vector<Dtype> expected_top(top.begin(), top.end());
      const std::vector<Dtype> expected_dx(dx.begin(), dx.end());
      // The reference is rounded from double while the layer computes in Dtype, with sums and
      // powers that each round, so the bound is ten times the usual one.
      const double tol = 10 * Tolerance<Dtype>::kDeviceVsHost;
      EXPECT_TRUE(ArraysNear(expected_top.data(), run.Forward().data(), shape.count(), tol))
          << "top, local_size " << size << ", " << channels << " channels";
      EXPECT_TRUE(ArraysNear(expected_dx.data(), run.Backward(ref.dy).data(), shape.count(), tol))
          << "bottom diff, local_size " << size << ", " << channels << " channels";
    }
  }
}

// A window far wider than the blob covers every channel, without walking its empty part.
TYPED_TEST(LrnLayerTest, AHugeWindowCoversEveryChannel) {
  typedef typename TypeParam::Dtype Dtype;
  const int channels = 3;
  // The largest size that set-up accepts for 3 channels: size is 2147483645, and channels + size -
  // 1 comes to exactly 2147483647.
  const int size = std::numeric_limits<int>::max() - (channels - 1);
  const Shape shape{2, channels, 1, 2};
  // The large alpha keeps the window sum visible: 1e9 / size is about 0.47. With 1.5 the factor
  // would be near 7e-10, and in float the scale would round to 1 whatever the window covered.
  LrnReference ref{shape.num,
                   channels,
                   2,
                   size,
                   1e9,
                   0.75,
                   BlobFill::Gaussian(21).Generate(shape.count()),
                   BlobFill::Gaussian(22).Generate(shape.count())};
  LrnRun<Dtype> run(LrnParam(size, ref.alpha, ref.beta), shape, ref.x);
  const std::vector<double> top = ref.Top(), dx = ref.BottomDiff();
  const std::vector<Dtype> expected_top(top.begin(), top.end());
  const std::vector<Dtype> expected_dx(dx.begin(), dx.end());
  const double tol = 10 * Tolerance<Dtype>::kDeviceVsHost;
  EXPECT_TRUE(ArraysNear(expected_top.data(), run.Forward().data(), shape.count(), tol));
  EXPECT_TRUE(ArraysNear(expected_dx.data(), run.Backward(ref.dy).data(), shape.count(), tol));
}

// local_size 5 over 3 channels: every window is clipped and covers all three channels;
// local_size 4: channel c's window is c - 1 ... c + 2.
TYPED_TEST(LrnLayerTest, ScaleSumsTheClippedWindow) {
  typedef typename TypeParam::Dtype Dtype;
  {
    // Alpha equals local_size, so the factor alpha / size is 1 and the scale is 1 plus a sum of
    // squares, here 1 + 4 + 9. These whole numbers are exact in both types, which allows a
    // comparison without tolerance.
    LrnRun<Dtype> run(LrnParam(5, 5.0, 1.0), Shape{1, 3, 1, 1}, {1, 2, 3});
    run.Forward();
    EXPECT_EQ(run.layer.scale(), (std::vector<Dtype>{1 + 14, 1 + 14, 1 + 14}));
  }
  {
    // The factor is 1 again. Channel 2 gives 1 + 4 + 9 + 16 + 25 = 55; a window with its extra
    // channel in front would cover 0 to 3 and give 31.
    LrnRun<Dtype> run(LrnParam(4, 4.0, 1.0), Shape{1, 5, 1, 1}, {1, 2, 3, 4, 5});
    run.Forward();
    // Channel 0: 0..2 (1 + 4 + 9); 1: 0..3; 2: 1..4; 3: 2..4; 4: 3..4.
    EXPECT_EQ(run.layer.scale(), (std::vector<Dtype>{15, 31, 55, 51, 42}));
  }
}

// One item, one channel, local_size 1, alpha 1, beta 1, value 2: scale 5, top 0.4, and with top
// gradient 1 the bottom gradient 1/5 - 2 * 2 * 0.4 / 5 = -0.12.
TYPED_TEST(LrnLayerTest, SingleElement) {
  typedef typename TypeParam::Dtype Dtype;
  LrnRun<Dtype> run(LrnParam(1, 1.0, 1.0), Shape{1, 1, 1, 1}, {2});
  EXPECT_NEAR(run.Forward()[0], 0.4, Tolerance<Dtype>::kExact);
  // The scale is a whole number and compares exactly, while 0.4 and -0.12 have no exact binary
  // form and need a tolerance.
  EXPECT_EQ(run.layer.scale()[0], Dtype(5));
  EXPECT_NEAR(run.Backward({1})[0], -0.12, Tolerance<Dtype>::kExact);
}

// Any scale to the power 0 is 1, so the top is x itself, and the part of the gradient that runs
// through the scales carries the factor beta and vanishes. Alpha is 2, so the scales differ from 1
// and the equality rests on beta alone.
TYPED_TEST(LrnLayerTest, BetaZeroPassesValuesAndGradientsThrough) {
  typedef typename TypeParam::Dtype Dtype;
  const Shape shape{2, 4, 2, 2};
  const std::vector<double> x = BlobFill::Gaussian(3).Generate(shape.count());
  const std::vector<double> dy = BlobFill::Gaussian(4).Generate(shape.count());
  LrnRun<Dtype> run(LrnParam(3, 2.0, 0.0), shape, x);
  EXPECT_EQ(run.Forward(), std::vector<Dtype>(x.begin(), x.end()));
  EXPECT_EQ(run.Backward(dy), std::vector<Dtype>(dy.begin(), dy.end()));
}

TYPED_TEST(LrnLayerTest, WritesTheBottomDiffWhateverTheFlag) {
  typedef typename TypeParam::Dtype Dtype;
  const Shape shape{1, 3, 2, 2};
  const std::vector<double> x = BlobFill::Gaussian(5).Generate(shape.count());
  const std::vector<double> dy = BlobFill::Gaussian(6).Generate(shape.count());
  // Two separate runs on equal data, so a gradient left by one pass cannot stand in for one that
  // the other failed to write.
  LrnRun<Dtype> with(LrnParam(3), shape, x), without(LrnParam(3), shape, x);
  with.Forward();
  without.Forward();
  EXPECT_EQ(without.Backward(dy, /*compute=*/false), with.Backward(dy, true));
}

// An empty batch sets up, and its passes touch no buffer.
TYPED_TEST(LrnLayerTest, EmptyBatch) {
  typedef typename TypeParam::Dtype Dtype;
  // With no items each count is 0. LrnRun then returns empty vectors without reading a blob, while
  // SetUp, Forward and Backward of the layer still run.
  LrnRun<Dtype> run(LrnParam(3), Shape{0, 3, 2, 2}, {});
  EXPECT_TRUE(run.Forward().empty());
  EXPECT_TRUE(run.Backward({}).empty());
}

// The device walks channels per position with the host's running sums, term for term.
template <typename Dtype>
class LrnDeviceTest : public ::testing::Test {
 protected:
  // The mode is set through a static call and the loop ends in GPU mode, so later tests would run
  // on the device without this.
  ~LrnDeviceTest() override { Norix::set_mode(Norix::CPU); }
};
TYPED_TEST_SUITE(LrnDeviceTest, TestDtypes);

TYPED_TEST(LrnDeviceTest, DeviceEqualsHostExactly) {
  typedef TypeParam Dtype;
  const Shape shape{3, 7, 5, 4};
  const std::vector<double> x = BlobFill::Gaussian(8, 0, 2).Generate(shape.count());
  const std::vector<double> dy = BlobFill::Gaussian(9).Generate(shape.count());
  for (int size : kSizes) {
    std::vector<Dtype> top[2], diff[2], scale[2];
    for (int mode = 0; mode < 2; ++mode) {
      // The mode is chosen before the run is built, so set-up and both passes happen in it. Index
      // 0 holds the host results and index 1 those of the device.
      Norix::set_mode(mode == 0 ? Norix::CPU : Norix::GPU);
      LrnRun<Dtype> run(LrnParam(size), shape, x);
      top[mode] = run.Forward();
      scale[mode] = run.layer.scale();
      diff[mode] = run.Backward(dy);
    }
    // The scale is compared on its own because top and gradient derive from it: if it differs, the
    // window sums disagree; if only the others differ, the cause lies in the steps after them.
    EXPECT_EQ(scale[0], scale[1]) << "local_size " << size;
    EXPECT_EQ(top[0], top[1]) << "local_size " << size;
    EXPECT_EQ(diff[0], diff[1]) << "local_size " << size;
  }
}

// ---- set-up refusals ----

template <typename Dtype>
class LrnSetUpTest : public ::testing::Test {};
TYPED_TEST_SUITE(LrnSetUpTest, TestDtypes);

// Runs set-up alone, in a single call that fits inside EXPECT_FATAL. The bottom keeps no chosen
// values, as these refusals depend on its shape and the parameters.
template <typename Dtype>
void SetUpLrn(const LayerParameter& param, const Shape& shape) {
  Blob<Dtype> bottom(shape.num, shape.channels, shape.height, shape.width), top;
  std::vector<Blob<Dtype>*> bottoms = {&bottom}, tops = {&top};
  LRNLayer<Dtype> layer(param);
  layer.SetUp(bottoms, &tops);
}

TYPED_TEST(LrnSetUpTest, RefusesLocalSizesOutOfRange) {
  typedef TypeParam Dtype;
  EXPECT_FATAL(SetUpLrn<Dtype>(LrnParam(0), Shape{1, 3, 2, 2}),
               "Layer norm1: local_size = 0 must be at least 1.");
  // The sum 3 + 2147483647 - 1 exceeds a 32-bit int, and the message shows its true value, so the
  // check has to add in a wider type.
  EXPECT_FATAL(SetUpLrn<Dtype>(LrnParam(std::numeric_limits<int>::max()), Shape{1, 3, 2, 2}),
               "Layer norm1: channels + local_size - 1 = 2147483649 must lie in [1, 2147483647].");
  LayerParameter huge = LrnParam(1);
  // Set directly because 2147483648 does not fit the int argument of LrnParam. The field is
  // unsigned and can hold it; read as a signed int it would turn negative.
  huge.set_local_size(1u << 31);
  EXPECT_FATAL(SetUpLrn<Dtype>(huge, Shape{1, 3, 2, 2}),
               "Layer norm1: local_size = 2147483648 does not fit in a 32-bit signed int.");
  // The largest size that fits still sets up (the passes hold no padded copies).
  SetUpLrn<Dtype>(LrnParam(std::numeric_limits<int>::max()), Shape{1, 1, 2, 2});
}

// alpha and beta enter every value the layer writes: one that is not finite would turn the whole
// top into not-a-number, so set-up refuses it.
TYPED_TEST(LrnSetUpTest, RefusesAlphaAndBetaThatAreNotFinite) {
  typedef TypeParam Dtype;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double alpha, beta;
    const char* message;
  };
  // In each case the other value is finite, so the message can come only from the check on the
  // value it names.
  const Case cases[] = {
      {nan, 0.75, "Layer norm1: alpha = nan must be a finite number."},
      {inf, 0.75, "Layer norm1: alpha = inf must be a finite number."},
      {1, -inf, "Layer norm1: beta = -inf must be a finite number."},
      {1, nan, "Layer norm1: beta = nan must be a finite number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FATAL(SetUpLrn<Dtype>(LrnParam(3, c.alpha, c.beta), Shape{1, 3, 2, 2}), c.message);
  }
}

TYPED_TEST(LrnSetUpTest, RefusesWrongBlobCountsAndInPlace) {
  typedef TypeParam Dtype;
  Blob<Dtype> a(1, 3, 2, 2), b(1, 3, 2, 2), top;
  LRNLayer<Dtype> layer(LrnParam(3));
  // The same layer object goes through all three refusals, so a refused SetUp must not change what
  // the next call reports.
  std::vector<Blob<Dtype>*> two = {&a, &b}, one = {&a}, tops = {&top}, none;
  EXPECT_FATAL(layer.SetUp(two, &tops),
               "Local Response Normalization Layer takes a single blob as input.");
  EXPECT_FATAL(layer.SetUp(one, &none),
               "Local Response Normalization Layer takes a single blob as output.");
  // Top and bottom are the same blob here. The gradient formula reads x after the forward pass,
  // and a top written over it would have destroyed those values.
  std::vector<Blob<Dtype>*> same = {&a};
  EXPECT_FATAL(layer.SetUp(one, &same),
               "Layer norm1 (lrn) cannot work in place: its top 0 is its bottom 0.");
}

TYPED_TEST(LrnSetUpTest, FactoryMakesTheLrnLayer) {
  typedef TypeParam Dtype;
  std::unique_ptr<Layer<Dtype>> layer(GetLayer<Dtype>(LrnParam(5)));
  // The cast gives null for any other layer class, so this ties the type string "lrn" to LRNLayer.
  EXPECT_NE(dynamic_cast<LRNLayer<Dtype>*>(layer.get()), nullptr);
}

}  // namespace
}  // namespace testing
}  // namespace norix
