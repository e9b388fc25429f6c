// The fully connected layer.
#include <cstdint>
#include <memory>
#include <random>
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

// ---- through the harness ----

struct IpGeometry {
  // Given as num, channels, height, width. The layer treats num as the number of items and
  // flattens the other three, so 3 x 5 x 1 x 7 is 3 items of 35 inputs.
  Shape bottom;
  int num_output;
};
// The flattened input sizes are 1, 6, 35, 60 and 48. The suite below picks entries by index, so
// its range has to grow with this table.
const IpGeometry kGeometries[] = {
    {Shape{1, 1, 1, 1}, 1}, {Shape{1, 2, 3, 1}, 4},  {Shape{3, 5, 1, 7}, 4},
    {Shape{2, 3, 4, 5}, 3}, {Shape{10, 3, 4, 4}, 5},
};

// The parameter is an index into kGeometries and whether the layer has a bias.
class InnerProductHarnessTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Builds one LayerCase from the indexed geometry and leaves the checking to CheckLayer. The case
// name carries both shapes and the bias setting, so that a failure can be told from its
// neighbours.
TEST_P(InnerProductHarnessTest, PassesHarness) {
  const IpGeometry& g = kGeometries[std::get<0>(GetParam())];
  const bool biasterm = std::get<1>(GetParam());
  LayerCase c("innerproduct " + ShapeName(g.bottom) + " -> " + std::to_string(g.num_output) +
              (biasterm ? "" : " without bias"));
  c.param.set_type("innerproduct");
  c.param.set_name("ip");
  c.param.set_num_output(g.num_output);
  c.param.set_biasterm(biasterm);
  c.param.mutable_weight_filler()->set_type("gaussian");
  c.param.mutable_bias_filler()->set_type("gaussian");
  // Seeded parameters: the check must not depend on the context's random stream.
  c.param_fill = BlobFill::Gaussian(31);
  // The seed moves with the index, from 7 to 11, so each geometry gets its own repeatable input.
  c.bottoms = {BottomSpec(g.bottom, BlobFill::Gaussian(7 + std::get<0>(GetParam())))};
  CheckLayer(c);
}

// Range leaves out its end, so 0 to 5 gives the indices 0 to 4, one for each entry of kGeometries;
// with both bias settings that makes ten cases. The generated names must be unique and hold only
// letters, digits and underscores, as in 1x2x3x1_to_4_without_bias.
INSTANTIATE_TEST_SUITE_P(
    InnerProduct, InnerProductHarnessTest,
    ::testing::Combine(::testing::Range(0, 5), ::testing::Bool()),
    [](const ::testing::TestParamInfo<InnerProductHarnessTest::ParamType>& info) {
      const IpGeometry& g = kGeometries[std::get<0>(info.param)];
      return ShapeName(g.bottom) + "_to_" + std::to_string(g.num_output) +
             (std::get<1>(info.param) ? "" : "_without_bias");
    });

// ---- targeted cases ----

// Exposes the layer's geometry and its vector of ones.
template <typename Dtype>
class InnerProductProbe : public InnerProductLayer<Dtype> {
 public:
  using InnerProductLayer<Dtype>::InnerProductLayer;
  // The base class depends on Dtype, so its members are found only through this->.
  int M() const { return this->M_; }
  int K() const { return this->K_; }
  int N() const { return this->N_; }
  // A layer without a bias is expected to leave this pointer null, so ask here before calling
  // bias_multiplier(), which dereferences it.
  bool has_bias_multiplier() const { return this->bias_multiplier_ != nullptr; }
  // Copies M_ values, one for each item of the batch, out of host memory.
  std::vector<Dtype> bias_multiplier() const {
    const Dtype* ones = static_cast<const Dtype*>(this->bias_multiplier_->cpu_data());
    return std::vector<Dtype>(ones, ones + this->M_);
  }
};

// Sets no fillers. A test that needs nonzero parameters has to write them after SetUp or store
// them in the parameter.
LayerParameter IpParam(int num_output, bool biasterm = true) {
  LayerParameter param;
  param.set_name("ip");
  param.set_type("innerproduct");
  param.set_num_output(num_output);
  param.set_biasterm(biasterm);
  return param;
}

// Small integers, whose products and sums are exact in float.
std::vector<double> SmallIntegers(int count, uint32_t seed) {
  // Values lie in -3..3, so one product is at most 9 in size. The longest sum used here has 48
  // products and a bias, at most 48 * 9 + 3 = 435, far below 2^24, up to which float holds every
  // integer.
  return BlobFill::Custom(
             [](int, std::mt19937& rng) {
               return static_cast<double>(std::uniform_int_distribution<int>(-3, 3)(rng));
             },
             seed)
      .Generate(count);
}

// Converts element by element. For the integer problems nothing is rounded, which is what lets the
// tests compare with plain equality.
template <typename Dtype>
std::vector<Dtype> AsDtype(const std::vector<double>& v) {
  return std::vector<Dtype>(v.begin(), v.end());
}

// The four products of the layer, written out as loops over row-major matrices.
struct NaiveInnerProduct {
  // M items, K inputs per item, N outputs per item.
  int M, K, N;
  std::vector<double> x, w, b, dy;  // M x K, N x K, N, M x N

  // Each output is the dot product of one item's row of x and one output's row of w. With K = 48
  // and N = 5, output 3 of item 2 lands in y[2 * 5 + 3] = y[13] and reads x from 96 and w from 144
  // on.
  std::vector<double> Top(bool biasterm) const {
    std::vector<double> y(M * N, 0);
    for (int m = 0; m < M; ++m)
      for (int n = 0; n < N; ++n) {
        for (int k = 0; k < K; ++k) y[m * N + n] += x[m * K + k] * w[n * K + k];
        if (biasterm) y[m * N + n] += b[n];
      }
    return y;
  }
  // Sums over the items without dividing by M, so the expected gradient is a batch total and not a
  // mean.
  std::vector<double> WeightDiff() const {
    std::vector<double> g(N * K, 0);
    for (int n = 0; n < N; ++n)
      for (int k = 0; k < K; ++k)
        for (int m = 0; m < M; ++m) g[n * K + k] += dy[m * N + n] * x[m * K + k];
    return g;
  }
  // The bias adds to each item's output with factor 1, so its gradient is the column sum of dy and
  // depends on neither x nor w.
  std::vector<double> BiasDiff() const {
    std::vector<double> g(N, 0);
    for (int n = 0; n < N; ++n)
      for (int m = 0; m < M; ++m) g[n] += dy[m * N + n];
    return g;
  }
  // Items stay separate here: row m of the result uses row m of dy alone, combined with all N rows
  // of w.
  std::vector<double> BottomDiff() const {
    std::vector<double> g(M * K, 0);
    for (int m = 0; m < M; ++m)
      for (int k = 0; k < K; ++k)
        for (int n = 0; n < N; ++n) g[m * K + k] += dy[m * N + n] * w[n * K + k];
    return g;
  }
};

// The initializers follow the member order M, K, N, x, w, b, dy. Each array has its own seed, and
// the same sizes give the same problem on each call.
NaiveInnerProduct IntegerProblem(int M, int K, int N) {
  return NaiveInnerProduct{M,
                           K,
                           N,
                           SmallIntegers(M * K, 1),
                           SmallIntegers(N * K, 2),
                           SmallIntegers(N, 3),
                           SmallIntegers(M * N, 4)};
}

// TypeParam pairs a Dtype with a device, so each test below runs once per pair.
template <typename TypeParam>
class InnerProductLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(InnerProductLayerTest, TestDtypesAndDevices);

// K is 3 * 4 * 4 = 48. Weights are stored with one row per output, 5 x 48, which is the layout
// NaiveInnerProduct indexes as w[n * K + k].
TYPED_TEST(InnerProductLayerTest, SetUpShapes) {
  typedef typename TypeParam::Dtype Dtype;
  InnerProductProbe<Dtype> layer(IpParam(5));
  Blob<Dtype> bottom(10, 3, 4, 4);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms{&bottom};
  std::vector<Blob<Dtype>*> tops{&top};
  layer.SetUp(bottoms, &tops);
  EXPECT_EQ(layer.M(), 10);
  EXPECT_EQ(layer.K(), 48);
  EXPECT_EQ(layer.N(), 5);
  EXPECT_EQ(ShapeName(Shape{top.num(), top.channels(), top.height(), top.width()}), "10x5x1x1");
  // ASSERT rather than EXPECT, because the next lines index both blobs and must not run if one is
  // absent.
  ASSERT_EQ(layer.blobs().size(), 2u);
  const Blob<Dtype>& w = *layer.blobs()[0];
  const Blob<Dtype>& b = *layer.blobs()[1];
  EXPECT_EQ(ShapeName(Shape{w.num(), w.channels(), w.height(), w.width()}), "1x1x5x48");
  EXPECT_EQ(ShapeName(Shape{b.num(), b.channels(), b.height(), b.width()}), "1x1x1x5");
  ASSERT_TRUE(layer.has_bias_multiplier());
  // Ten ones, for the ten items, not five for the outputs.
  EXPECT_EQ(layer.bias_multiplier(), std::vector<Dtype>(10, 1));
}

// Sets up an InnerProductProbe for problem p (its weights and bias replaced by p's), writes p's
// bottom and top gradient, and runs forward.
template <typename Dtype>
struct IntegerRun {
  // The order matters. SetUp shapes the top and creates the parameter blobs, so it precedes the
  // fills; Forward then needs the problem's values in place. The top gradient is written last,
  // which leaves the object ready for Backward.
  IntegerRun(const NaiveInnerProduct& p, bool biasterm)
      : layer(IpParam(p.N, biasterm)), bottom(p.M, 1, 1, p.K), bottoms{&bottom}, tops{&top} {
    layer.SetUp(bottoms, &tops);
    FillBlob(&bottom, AsDtype<Dtype>(p.x));
    FillBlob(layer.blobs()[0].get(), AsDtype<Dtype>(p.w));
    if (biasterm) FillBlob(layer.blobs()[1].get(), AsDtype<Dtype>(p.b));
    layer.Forward(bottoms, &tops);
    Dtype* dy = top.mutable_cpu_diff();
    for (size_t i = 0; i < p.dy.size(); ++i) dy[i] = static_cast<Dtype>(p.dy[i]);
  }
  InnerProductProbe<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  // These vectors point at the members above, so a run has to stay where it was constructed; a
  // copy's pointers would still lead to the old object's blobs.
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

// M, K and N are all different (7, 48, 5), so a swapped dimension or a transposed product changes
// the result. Comparison is exact, without a tolerance.
TYPED_TEST(InnerProductLayerTest, MatchesNaiveProductsOnSmallIntegers) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool biasterm : {true, false}) {
    const NaiveInnerProduct p = IntegerProblem(7, 48, 5);
    IntegerRun<Dtype> run(p, biasterm);
    EXPECT_EQ(BlobData(run.top), AsDtype<Dtype>(p.Top(biasterm))) << "biasterm " << biasterm;
    // The layer is no loss layer, so the loss returned by Backward is expected to be zero.
    EXPECT_EQ(run.layer.Backward(run.tops, true, &run.bottoms), Dtype(0));
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff()));
    EXPECT_EQ(BlobDiff(run.bottom), AsDtype<Dtype>(p.BottomDiff()));
    if (biasterm) {
      ASSERT_EQ(run.layer.blobs().size(), 2u);
      EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff()));
    } else {
      // Without a bias the layer is to hold the weights alone and no vector of ones.
      EXPECT_EQ(run.layer.blobs().size(), 1u);
      EXPECT_FALSE(run.layer.has_bias_multiplier());
    }
  }
}

TYPED_TEST(InnerProductLayerTest, WithoutBottomDiffStillWritesParameterGradients) {
  typedef typename TypeParam::Dtype Dtype;
  const NaiveInnerProduct p = IntegerProblem(3, 4, 2);
  IntegerRun<Dtype> run(p, true);
  // The bottom has 3 * 4 = 12 values. A real gradient here sums two products of at most 9, so it
  // stays within -18..18 and can't be mistaken for -99.
  const std::vector<Dtype> sentinel(12, Dtype(-99));
  Dtype* diff = run.bottom.mutable_cpu_diff();
  for (int i = 0; i < 12; ++i) diff[i] = sentinel[i];
  run.layer.Backward(run.tops, false, &run.bottoms);
  EXPECT_EQ(BlobDiff(run.bottom), sentinel);
  EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff()));
  EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff()));
}

// Runs Backward twice on the same top gradient, with no reset between. A layer that added to its
// gradients would give doubled values on pass 1.
TYPED_TEST(InnerProductLayerTest, BackwardPassesDoNotAccumulate) {
  typedef typename TypeParam::Dtype Dtype;
  const NaiveInnerProduct p = IntegerProblem(4, 6, 3);
  IntegerRun<Dtype> run(p, true);
  for (int pass = 0; pass < 2; ++pass) {
    run.layer.Backward(run.tops, true, &run.bottoms);
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff())) << "pass " << pass;
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff())) << "pass " << pass;
    EXPECT_EQ(BlobDiff(run.bottom), AsDtype<Dtype>(p.BottomDiff())) << "pass " << pass;
  }
}

TYPED_TEST(InnerProductLayerTest, WithoutFillersTheParametersAreZero) {
  typedef typename TypeParam::Dtype Dtype;
  InnerProductLayer<Dtype> layer(IpParam(4));
  Blob<Dtype> bottom(3, 2, 1, 5);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms{&bottom};
  std::vector<Blob<Dtype>*> tops{&top};
  // K is 2 * 1 * 5 = 10, hence 30 input values, 4 * 10 = 40 weights and 3 * 4 = 12 outputs. The
  // input is nonzero, so a top of zeros must come from the parameters.
  FillBlob(&bottom, AsDtype<Dtype>(BlobFill::Gaussian(3).Generate(30)));
  layer.SetUp(bottoms, &tops);
  EXPECT_EQ(BlobData(*layer.blobs()[0]), std::vector<Dtype>(40, 0));
  EXPECT_EQ(BlobData(*layer.blobs()[1]), std::vector<Dtype>(4, 0));
  layer.Forward(bottoms, &tops);
  EXPECT_EQ(BlobData(top), std::vector<Dtype>(12, 0));
}

TYPED_TEST(InnerProductLayerTest, StoredBlobsSkipInitialization) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool biasterm : {true, false}) {
    const NaiveInnerProduct p = IntegerProblem(2, 6, 3);
    LayerParameter param = IpParam(3, biasterm);
    // Fillers that would overwrite the stored values if they ran.
    param.mutable_weight_filler()->set_type("constant");
    // 100 lies outside the -3..3 of the stored values, so a filler that ran would show in the
    // comparison of the weights.
    param.mutable_weight_filler()->set_value(100);
    param.mutable_bias_filler()->set_type("constant");
    param.mutable_bias_filler()->set_value(100);
    // Shapes follow the layer's own layout: 1 x 1 x N x K for the weights and 1 x 1 x 1 x N for
    // the bias, which is stored only if the layer has one.
    AddStoredBlob(&param, 1, 1, 3, 6, p.w);
    if (biasterm) AddStoredBlob(&param, 1, 1, 1, 3, p.b);
    std::unique_ptr<Layer<Dtype>> layer(GetLayer<Dtype>(param));
    Blob<Dtype> bottom(2, 6, 1, 1);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottoms{&bottom};
    std::vector<Blob<Dtype>*> tops{&top};
    FillBlob(&bottom, AsDtype<Dtype>(p.x));
    // Capturing has to begin before SetUp, which is where the message is logged.
    InfoLogCapture capture;
    layer->SetUp(bottoms, &tops);
    EXPECT_THAT(capture.Stop(), ::testing::HasSubstr("Skipping parameter initialization"));
    EXPECT_EQ(BlobData(*layer->blobs()[0]), AsDtype<Dtype>(p.w));
    // Forward uses the stored values as they stand, the bias through the vector of ones.
    layer->Forward(bottoms, &tops);
    EXPECT_EQ(BlobData(top), AsDtype<Dtype>(p.Top(biasterm))) << "biasterm " << biasterm;
  }
}

// ---- refused set-ups ----

// Sets up an "ip" layer of num_output over bottom (num, channels, height, width).
void SetUpIp(const LayerParameter& param, int num, int channels, int height, int width,
             int num_bottoms = 1, int num_tops = 1) {
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
  Blob<float> a(num, channels, height, width), b(num, channels, height, width), t1, t2;
  std::vector<Blob<float>*> bottoms{&a, &b};
  std::vector<Blob<float>*> tops{&t1, &t2};
  // Cuts the lists to the wanted lengths; 0 gives an empty list. Counts above 2 would append null
  // pointers, so callers stay within 0..2.
  bottoms.resize(num_bottoms);
  tops.resize(num_tops);
  layer->SetUp(bottoms, &tops);
}

// Apart from the blob count each set-up is valid, so the count is what gets refused. The message
// gives the actual count first, then the wanted one.
TEST(InnerProductLayerDeathTest, RefusesWrongBlobCounts) {
  EXPECT_FATAL(SetUpIp(IpParam(3), 2, 5, 1, 1, 2, 1),
               "bottom.size() == 1 (2 vs. 1) IP Layer takes a single blob as input.");
  EXPECT_FATAL(SetUpIp(IpParam(3), 2, 5, 1, 1, 1, 2),
               "top->size() == 1 (2 vs. 1) IP Layer takes a single blob as output.");
  EXPECT_FATAL(SetUpIp(IpParam(3), 2, 5, 1, 1, 0, 1),
               "bottom.size() == 1 (0 vs. 1) IP Layer takes a single blob as input.");
}

TEST(InnerProductLayerDeathTest, RefusesSettingsAndBottomsThatDoNotFit) {
  LayerParameter huge = IpParam(3);
  // 2147483648 is 2^31, one more than a 32-bit signed int holds. It is set directly because
  // IpParam takes an int.
  huge.set_num_output(2147483648u);
  EXPECT_FATAL(SetUpIp(huge, 2, 5, 1, 1),
               "Layer ip: num_output = 2147483648 does not fit in a 32-bit signed int.");
  EXPECT_FATAL(SetUpIp(IpParam(0), 2, 5, 1, 1), "Layer ip: num_output must be at least 1.");
  EXPECT_FATAL(SetUpIp(IpParam(3), 0, 5, 1, 1),
               "Layer ip: the IP Layer's bottom must hold at least one item.");
  // Zero channels make K = 0 although the batch has two items; the case before it has an empty
  // batch instead.
  EXPECT_FATAL(SetUpIp(IpParam(3), 2, 0, 1, 1),
               "Layer ip: the IP Layer's bottom items hold no values.");
}

// Stored blobs are checked against the layer's geometry (N = 3, K = 5 here): the products
// would read and write outside blobs of any other shape.
TEST(InnerProductLayerDeathTest, RefusesStoredBlobsThatDoNotFit) {
  // The names give the lengths: 15 = 3 x 5 fits the weights and 3 fits the bias, while 20 = 4 x 5
  // and 4 belong to a layer with four outputs.
  const std::vector<double> w15(15, 1), w20(20, 1), b3(3, 1), b4(4, 1);
  LayerParameter missing_bias = IpParam(3);
  AddStoredBlob(&missing_bias, 1, 1, 3, 5, w15);
  EXPECT_FATAL(SetUpIp(missing_bias, 2, 5, 1, 1),
               "Layer ip: stored parameters hold 1 blobs, the IP Layer needs 2 (weights and "
               "bias).");

  // The reverse case: both blobs have fitting shapes, but the layer was configured without a bias,
  // so the second one is refused.
  LayerParameter extra_bias = IpParam(3, false);
  AddStoredBlob(&extra_bias, 1, 1, 3, 5, w15);
  AddStoredBlob(&extra_bias, 1, 1, 1, 3, b3);
  EXPECT_FATAL(SetUpIp(extra_bias, 2, 5, 1, 1),
               "Layer ip: stored parameters hold 2 blobs, the IP Layer needs 1 (weights).");

  // The bias fits here, which leaves the weights' row count, 4 instead of 3, as the one mismatch.
  LayerParameter wrong_weights = IpParam(3);
  AddStoredBlob(&wrong_weights, 1, 1, 4, 5, w20);
  AddStoredBlob(&wrong_weights, 1, 1, 1, 3, b3);
  EXPECT_FATAL(SetUpIp(wrong_weights, 2, 5, 1, 1),
               "Layer ip: stored weights have shape 1 x 1 x 4 x 5, the IP Layer needs 1 x 1 x "
               "3 x 5.");

  // The right count in the wrong layout is refused too.
  LayerParameter transposed = IpParam(3);
  AddStoredBlob(&transposed, 1, 1, 5, 3, w15);
  AddStoredBlob(&transposed, 1, 1, 1, 3, b3);
  EXPECT_FATAL(SetUpIp(transposed, 2, 5, 1, 1),
               "Layer ip: stored weights have shape 1 x 1 x 5 x 3, the IP Layer needs 1 x 1 x "
               "3 x 5.");

  // The weights fit, so the set-up gets past their check and reaches that of the bias.
  LayerParameter wrong_bias = IpParam(3);
  AddStoredBlob(&wrong_bias, 1, 1, 3, 5, w15);
  AddStoredBlob(&wrong_bias, 1, 1, 1, 4, b4);
  EXPECT_FATAL(SetUpIp(wrong_bias, 2, 5, 1, 1),
               "Layer ip: stored bias has shape 1 x 1 x 1 x 4, the IP Layer needs 1 x 1 x 1 x "
               "3.");
}

}  // namespace
}  // namespace testing
}  // namespace norix
