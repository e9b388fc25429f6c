// The pooling layer: MAX and AVE through the harness on both paths, the output geometry and its
// refusals, ties and non-finite gradients under MAX, and the device-only STOCHASTIC method with
// controlled uniform numbers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "norix/layer.hpp"
#include "norix/layers/pooling_window.hpp"
#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

LayerParameter PoolParam(int kernelsize, int stride, LayerParameter_PoolMethod method) {
  LayerParameter param;
  param.set_name("pool1");
  param.set_type("pool");
  param.set_kernelsize(kernelsize);
  param.set_stride(stride);
  param.set_pool(method);
  return param;
}

// Distinct values 0.05 apart in a seeded order: no two elements of a window tie, and no finite
// difference step (1e-4) moves one past another, so MAX is differentiable at every point.
BlobFill DistinctValues(int count, uint32_t seed) {
  std::vector<double> values(count);
  for (int i = 0; i < count; ++i) values[i] = 0.05 * (i - count / 2);
  std::mt19937 rng(seed);
  std::shuffle(values.begin(), values.end(), rng);
  return BlobFill::Values(values);
}

// ---- through the harness ----

struct PoolGeometry {
  Shape bottom;
  int kernelsize;
  int stride;
};
const PoolGeometry kGeometries[] = {
    {Shape{1, 1, 1, 1}, 1, 1},  // a single element
    {Shape{1, 1, 5, 5}, 2, 2},  // clipped last row and column
    {Shape{2, 3, 6, 6}, 3, 3},  // no clipping
    {Shape{1, 2, 7, 7}, 3, 3},  // last window of one row and column
    {Shape{2, 2, 7, 5}, 3, 2},  // overlapping, odd sizes, not square
    {Shape{3, 2, 4, 5}, 2, 1},  // stride 1: every inner element in four windows
    {Shape{2, 1, 3, 3}, 4, 2},  // one window, clipped on both sides
    {Shape{1, 3, 8, 4}, 2, 3},  // stride above the kernel: elements in no window
};

class PoolingHarnessTest
    : public ::testing::TestWithParam<std::tuple<int, LayerParameter_PoolMethod>> {};

TEST_P(PoolingHarnessTest, PassesHarness) {
  const int index = std::get<0>(GetParam());
  const PoolGeometry& g = kGeometries[index];
  const LayerParameter_PoolMethod method = std::get<1>(GetParam());
  LayerCase c(std::string(method == LayerParameter_PoolMethod_MAX ? "max" : "ave") + " pool " +
              ShapeName(g.bottom) + " k" + std::to_string(g.kernelsize) + " s" +
              std::to_string(g.stride));
  c.param = PoolParam(g.kernelsize, g.stride, method);
  const uint32_t seed = 11 + static_cast<uint32_t>(index);
  c.bottoms = {BottomSpec(g.bottom, method == LayerParameter_PoolMethod_MAX
                                        ? DistinctValues(g.bottom.count(), seed)
                                        : BlobFill::Gaussian(seed))};
  CheckLayer(c);
}

INSTANTIATE_TEST_SUITE_P(
    Pooling, PoolingHarnessTest,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kGeometries))),
                       ::testing::Values(LayerParameter_PoolMethod_MAX,
                                         LayerParameter_PoolMethod_AVE)),
    [](const ::testing::TestParamInfo<PoolingHarnessTest::ParamType>& info) {
      const PoolGeometry& g = kGeometries[std::get<0>(info.param)];
      return std::string(std::get<1>(info.param) == LayerParameter_PoolMethod_MAX ? "Max" : "Ave") +
             "_" + ShapeName(g.bottom) + "_k" + std::to_string(g.kernelsize) + "_s" +
             std::to_string(g.stride);
    });

// ---- targeted cases, on both paths ----

// Exposes the geometry and the stochastic buffers.
template <typename Dtype>
class PoolingProbe : public PoolingLayer<Dtype> {
 public:
  using PoolingLayer<Dtype>::PoolingLayer;
  int pooled_height() const { return this->POOLED_HEIGHT_; }
  int pooled_width() const { return this->POOLED_WIDTH_; }
  bool has_stochastic_buffers() const {
    return this->rand_uniform_ != nullptr && this->rand_idx_ != nullptr;
  }
  size_t stochastic_entries() const { return this->rand_idx_->size() / sizeof(int); }
  // The TRAIN-phase stochastic pass with these uniform numbers instead of drawn ones.
  void ForwardTrainWith(const std::vector<float>& uniforms, const Blob<Dtype>& bottom,
                        Blob<Dtype>* top) {
    CHECK_EQ(uniforms.size() * sizeof(float), this->rand_uniform_->size());
    float* u = static_cast<float*>(this->rand_uniform_->mutable_cpu_data());
    std::copy(uniforms.begin(), uniforms.end(), u);
    this->StochasticForwardTrain(bottom, top);
  }
  std::vector<int> selected() {
    const int* idx = static_cast<const int*>(this->rand_idx_->cpu_data());
    return std::vector<int>(idx, idx + stochastic_entries());
  }
};

// One pooling layer over one bottom, in the fixture's mode.
template <typename Dtype>
struct PoolRun {
  PoolRun(const LayerParameter& param, const Shape& shape, const std::vector<Dtype>& values)
      : layer(param), bottom(shape.num, shape.channels, shape.height, shape.width) {
    if (bottom.count() > 0) FillBlob(&bottom, values);
    bottoms = {&bottom};
    tops = {&top};
    layer.SetUp(bottoms, &tops);
  }
  std::vector<Dtype> Forward() {
    layer.Forward(bottoms, &tops);
    return top.count() > 0 ? BlobData(top) : std::vector<Dtype>();
  }
  std::vector<Dtype> Backward(const std::vector<Dtype>& top_diff, bool compute = true) {
    CHECK_EQ(static_cast<int>(top_diff.size()), top.count());
    if (top.count() > 0) std::copy(top_diff.begin(), top_diff.end(), top.mutable_cpu_diff());
    layer.Backward(tops, compute, &bottoms);
    return bottom.count() > 0 ? BlobDiff(bottom) : std::vector<Dtype>();
  }

  PoolingProbe<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename TypeParam>
class PoolingLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(PoolingLayerTest, TestDtypesAndDevices);

// (height, kernelsize, stride) -> pooled height; the width is the same.
TYPED_TEST(PoolingLayerTest, PooledSizeTable) {
  typedef typename TypeParam::Dtype Dtype;
  struct Row {
    int size, kernelsize, stride, pooled;
  };
  const Row rows[] = {
      {5, 2, 2, 3},  // ceil(3 / 2) + 1, last window one row
      {3, 4, 2, 1},  // one window, clipped
      {6, 3, 3, 2},  // no clipping
      {7, 3, 3, 3},  // last window one row
      {1, 1, 1, 1}, {4, 4, 1, 1}, {9, 3, 2, 4},
  };
  for (const Row& r : rows) {
    Blob<Dtype> bottom(2, 3, r.size, r.size + 1), top;
    std::vector<Blob<Dtype>*> bottoms = {&bottom}, tops = {&top};
    PoolingProbe<Dtype> layer(PoolParam(r.kernelsize, r.stride, LayerParameter_PoolMethod_MAX));
    layer.SetUp(bottoms, &tops);
    const int expected_width =
        static_cast<int>(std::ceil(double(r.size + 1 - r.kernelsize) / r.stride)) + 1;
    EXPECT_EQ(layer.pooled_height(), r.pooled) << r.size << " k" << r.kernelsize;
    EXPECT_EQ(top.num(), 2);
    EXPECT_EQ(top.channels(), 3);
    EXPECT_EQ(top.height(), r.pooled);
    EXPECT_EQ(top.width(), expected_width);
  }
}

TYPED_TEST(PoolingLayerTest, AveDividesEdgeWindowsByTheirClippedSize) {
  typedef typename TypeParam::Dtype Dtype;
  std::vector<Dtype> values(25);
  std::iota(values.begin(), values.end(), Dtype(0));  // row r, column c holds 5r + c
  PoolRun<Dtype> run(PoolParam(2, 2, LayerParameter_PoolMethod_AVE), Shape{1, 1, 5, 5}, values);
  const std::vector<Dtype> top = run.Forward();
  // Inner windows: (5r + c + 5r + c + 1 + 5r + c + 5 + 5r + c + 6) / 4; right column: two values
  // of one column; bottom row: two of one row; corner: 24 alone.
  const std::vector<Dtype> expected = {3, 5, 6.5, 13, 15, 16.5, 20.5, 22.5, 24};
  EXPECT_TRUE(ArraysNear(expected.data(), top.data(), 9, Tolerance<Dtype>::kExact));
  const std::vector<Dtype> diff = run.Backward(std::vector<Dtype>(9, Dtype(1)));
  // Each element gets 1 / (its window's size).
  for (int h = 0; h < 5; ++h) {
    for (int w = 0; w < 5; ++w) {
      const double expected_diff = 1.0 / ((h == 4 ? 1 : 2) * (w == 4 ? 1 : 2));
      EXPECT_NEAR(diff[h * 5 + w], expected_diff, Tolerance<Dtype>::kExact) << h << "," << w;
    }
  }
}

// A window of equal values: MAX writes the value and gives the whole gradient to the first
// element only (the sampler starts from a constant input, where every window ties).
TYPED_TEST(PoolingLayerTest, MaxTieGivesTheGradientToTheFirstMaximum) {
  typedef typename TypeParam::Dtype Dtype;
  PoolRun<Dtype> run(PoolParam(2, 2, LayerParameter_PoolMethod_MAX), Shape{1, 1, 4, 4},
                     std::vector<Dtype>(16, Dtype(0.5)));
  EXPECT_EQ(run.Forward(), std::vector<Dtype>(4, Dtype(0.5)));
  const std::vector<Dtype> diff = run.Backward({1, 2, 3, 4});
  const std::vector<Dtype> expected = {1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(diff, expected);

  // A tie later in the window: the first maximum in row order is (0, 1), not (1, 0).
  PoolRun<Dtype> later(PoolParam(2, 2, LayerParameter_PoolMethod_MAX), Shape{1, 1, 2, 2},
                       {1, 7, 7, 7});
  EXPECT_EQ(later.Forward(), std::vector<Dtype>{7});
  EXPECT_EQ(later.Backward({5}), (std::vector<Dtype>{0, 5, 0, 0}));
}

// Stride 1, kernel 2: the centre is the maximum of all four windows and gets all four gradients.
TYPED_TEST(PoolingLayerTest, MaxSumsTheGradientsOfOverlappingWindows) {
  typedef typename TypeParam::Dtype Dtype;
  PoolRun<Dtype> run(PoolParam(2, 1, LayerParameter_PoolMethod_MAX), Shape{1, 1, 3, 3},
                     {0, 1, 0, 2, 9, 3, 0, 4, 0});
  EXPECT_EQ(run.Forward(), std::vector<Dtype>(4, Dtype(9)));
  const std::vector<Dtype> diff = run.Backward({1, 2, 4, 8});
  EXPECT_EQ(diff, (std::vector<Dtype>{0, 0, 0, 0, 15, 0, 0, 0, 0}));
}

// A non-finite gradient stays with the window's maximum; the other elements get exact zeros.
TYPED_TEST(PoolingLayerTest, MaxKeepsANonFiniteGradientAtTheMaximum) {
  typedef typename TypeParam::Dtype Dtype;
  PoolRun<Dtype> run(PoolParam(2, 2, LayerParameter_PoolMethod_MAX), Shape{1, 1, 2, 4},
                     {1, 2, 8, 5, 3, 4, 6, 7});
  EXPECT_EQ(run.Forward(), (std::vector<Dtype>{4, 8}));
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  const std::vector<Dtype> diff = run.Backward({std::numeric_limits<Dtype>::quiet_NaN(), inf});
  EXPECT_TRUE(std::isnan(diff[5]));
  EXPECT_EQ(diff[2], inf);
  for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_EQ(diff[i], Dtype(0)) << i;
}

// The running maximum starts below every value of the element type: in double, a window whose
// values all lie below -FLT_MAX yields its own maximum.
TYPED_TEST(PoolingLayerTest, MaxOfVeryNegativeValues) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype low = std::numeric_limits<Dtype>::lowest();
  const std::vector<Dtype> values = {low, low / 2, low / 4, low};
  PoolRun<Dtype> run(PoolParam(2, 2, LayerParameter_PoolMethod_MAX), Shape{1, 1, 2, 2}, values);
  EXPECT_EQ(run.Forward(), std::vector<Dtype>{low / 4});
  EXPECT_EQ(run.Backward({1}), (std::vector<Dtype>{0, 0, 1, 0}));
  if (sizeof(Dtype) == sizeof(double)) {
    EXPECT_LT(low / 4, -FLT_MAX);
  }
}

TYPED_TEST(PoolingLayerTest, NoBottomDiffLeavesTheBottomDiffUntouched) {
  typedef typename TypeParam::Dtype Dtype;
  for (LayerParameter_PoolMethod method :
       {LayerParameter_PoolMethod_MAX, LayerParameter_PoolMethod_AVE}) {
    PoolRun<Dtype> run(PoolParam(2, 2, method), Shape{1, 1, 2, 2}, {1, 2, 3, 4});
    run.Forward();
    std::fill(run.bottom.mutable_cpu_diff(), run.bottom.mutable_cpu_diff() + 4, Dtype(-3));
    EXPECT_EQ(run.Backward({1}, /*compute=*/false), std::vector<Dtype>(4, Dtype(-3)));
  }
}

// An empty batch sets up, and its passes touch no buffer.
TYPED_TEST(PoolingLayerTest, EmptyBatch) {
  typedef typename TypeParam::Dtype Dtype;
  for (LayerParameter_PoolMethod method :
       {LayerParameter_PoolMethod_MAX, LayerParameter_PoolMethod_AVE}) {
    PoolRun<Dtype> run(PoolParam(2, 2, method), Shape{0, 2, 4, 4}, {});
    EXPECT_EQ(run.top.count(), 0);
    EXPECT_EQ(run.top.height(), 2);
    EXPECT_TRUE(run.Forward().empty());
    EXPECT_TRUE(run.Backward({}).empty());
  }
}

template <typename Dtype>
class PoolingSetUpTest : public ::testing::Test {};
TYPED_TEST_SUITE(PoolingSetUpTest, TestDtypes);

// The host forward pass advances neighbouring windows side by side; each output must still be
// exactly its own window's maximum, or sum / size, taken in row order.
TYPED_TEST(PoolingSetUpTest, HostForwardEqualsWindowByWindowExactly) {
  typedef TypeParam Dtype;
  struct Case {
    Shape shape;
    int kernelsize, stride;
  };
  const Case cases[] = {{Shape{2, 3, 9, 11}, 3, 2},
                        {Shape{1, 2, 6, 13}, 2, 1},
                        {Shape{1, 1, 5, 10}, 4, 3},
                        {Shape{1, 1, 7, 8}, 7, 1}};
  for (const Case& c : cases) {
    const std::vector<double> x = BlobFill::Gaussian(77).Generate(c.shape.count());
    for (LayerParameter_PoolMethod method :
         {LayerParameter_PoolMethod_MAX, LayerParameter_PoolMethod_AVE}) {
      PoolRun<Dtype> run(PoolParam(c.kernelsize, c.stride, method), c.shape,
                         std::vector<Dtype>(x.begin(), x.end()));
      const std::vector<Dtype> top = run.Forward();
      const Dtype* bottom = run.bottom.cpu_data();
      const int H = c.shape.height, W = c.shape.width;
      const int PH = run.top.height(), PW = run.top.width();
      for (int p = 0; p < c.shape.num * c.shape.channels; ++p) {
        for (int ph = 0; ph < PH; ++ph) {
          for (int pw = 0; pw < PW; ++pw) {
            const int hs = ph * c.stride, he = std::min(hs + c.kernelsize, H);
            const int ws = pw * c.stride, we = std::min(ws + c.kernelsize, W);
            const Dtype* plane = bottom + p * H * W;
            const Dtype expected = method == LayerParameter_PoolMethod_MAX
                                       ? pooling::WindowMax(plane, W, hs, he, ws, we)
                                       : pooling::WindowSum(plane, W, hs, he, ws, we) /
                                             static_cast<Dtype>((he - hs) * (we - ws));
            EXPECT_EQ(top[(p * PH + ph) * PW + pw], expected)
                << ShapeName(c.shape) << " k" << c.kernelsize << " s" << c.stride << " method "
                << method << " at " << p << "," << ph << "," << pw;
          }
        }
      }
    }
  }
}

// ---- set-up refusals (the same in both modes) ----

template <typename Dtype>
void SetUpPool(const LayerParameter& param, const Shape& shape) {
  Blob<Dtype> bottom(shape.num, shape.channels, shape.height, shape.width), top;
  std::vector<Blob<Dtype>*> bottoms = {&bottom}, tops = {&top};
  PoolingLayer<Dtype> layer(param);
  layer.SetUp(bottoms, &tops);
}

TYPED_TEST(PoolingSetUpTest, RefusesGeometriesWithoutEveryWindowInside) {
  typedef TypeParam Dtype;
  const LayerParameter_PoolMethod max = LayerParameter_PoolMethod_MAX;
  // Pooled size 0: the kernel is larger than the input plus one stride.
  EXPECT_FATAL(SetUpPool<Dtype>(PoolParam(6, 2, max), Shape{1, 1, 3, 3}),
               "Layer pool1: pooled height = 0 (input height 3, kernelsize 6, stride 2) must be "
               "at least 1.");
  EXPECT_FATAL(SetUpPool<Dtype>(PoolParam(3, 1, max), Shape{1, 1, 4, 2}),
               "Layer pool1: pooled width = 0 (input width 2, kernelsize 3, stride 1) must be at "
               "least 1.");
  // The last window of rows would start at row 6 of 5: it holds no element.
  EXPECT_FATAL(SetUpPool<Dtype>(PoolParam(1, 3, max), Shape{1, 1, 5, 4}),
               "Layer pool1: the last window along the height starts at 6, outside the input "
               "height 5 (kernelsize 1, stride 3).");
  // An empty input dimension gives no window at all.
  EXPECT_FATAL(SetUpPool<Dtype>(PoolParam(1, 1, max), Shape{1, 1, 0, 4}),
               "Layer pool1: pooled height = 0");
}

TYPED_TEST(PoolingSetUpTest, RefusesKernelAndStrideBelowOne) {
  typedef TypeParam Dtype;
  const LayerParameter_PoolMethod max = LayerParameter_PoolMethod_MAX;
  EXPECT_FATAL(SetUpPool<Dtype>(PoolParam(2, 0, max), Shape{1, 1, 4, 4}),
               "Layer pool1: kernelsize = 2 and stride = 0 must both be at least 1.");
  EXPECT_FATAL(SetUpPool<Dtype>(PoolParam(0, 1, max), Shape{1, 1, 4, 4}),
               "Layer pool1: kernelsize = 0 and stride = 1 must both be at least 1.");
  LayerParameter absent = PoolParam(1, 1, max);
  absent.clear_kernelsize();
  EXPECT_FATAL(SetUpPool<Dtype>(absent, Shape{1, 1, 4, 4}),
               "Layer pool1: kernelsize = 0 and stride = 1 must both be at least 1.");
  LayerParameter huge = PoolParam(1, 1, max);
  huge.set_stride(3000000000u);
  EXPECT_FATAL(SetUpPool<Dtype>(huge, Shape{1, 1, 4, 4}),
               "Layer pool1: stride = 3000000000 does not fit in a 32-bit signed int.");
}

TYPED_TEST(PoolingSetUpTest, RefusesWrongBlobCountsAndInPlace) {
  typedef TypeParam Dtype;
  Blob<Dtype> a(1, 1, 4, 4), b(1, 1, 4, 4), top;
  PoolingLayer<Dtype> layer(PoolParam(2, 2, LayerParameter_PoolMethod_MAX));
  std::vector<Blob<Dtype>*> two = {&a, &b}, one = {&a}, tops = {&top}, none;
  EXPECT_FATAL(layer.SetUp(two, &tops), "PoolingLayer takes a single blob as input.");
  EXPECT_FATAL(layer.SetUp(one, &none), "PoolingLayer takes a single blob as output.");
  std::vector<Blob<Dtype>*> same = {&a};
  EXPECT_FATAL(layer.SetUp(one, &same),
               "Layer pool1 (pool) cannot work in place: its top 0 is its bottom 0.");
}

TYPED_TEST(PoolingSetUpTest, FactoryMakesThePoolingLayer) {
  typedef TypeParam Dtype;
  std::unique_ptr<Layer<Dtype>> layer(
      GetLayer<Dtype>(PoolParam(2, 2, LayerParameter_PoolMethod_AVE)));
  EXPECT_NE(dynamic_cast<PoolingLayer<Dtype>*>(layer.get()), nullptr);
}

// ---- STOCHASTIC ----

template <typename Dtype>
class StochasticPoolingTest : public ::testing::Test {
 protected:
  StochasticPoolingTest() { Norix::set_mode(Norix::GPU); }
  ~StochasticPoolingTest() override {
    Norix::set_mode(Norix::CPU);
    Norix::set_phase(Norix::TRAIN);
  }
};
TYPED_TEST_SUITE(StochasticPoolingTest, TestDtypes);

const LayerParameter_PoolMethod kStochastic = LayerParameter_PoolMethod_STOCHASTIC;

TYPED_TEST(StochasticPoolingTest, HostPathStops) {
  typedef TypeParam Dtype;
  Norix::set_mode(Norix::CPU);
  PoolRun<Dtype> run(PoolParam(2, 2, kStochastic), Shape{1, 1, 2, 2}, {1, 2, 3, 4});
  const char* const stops =
      "Not Implemented Yet: layer pool1 (pool) has no host path for STOCHASTIC pooling: run the "
      "net in GPU mode (solver_mode: 1) or set pool: MAX or AVE.";
  EXPECT_FATAL(run.Forward(), stops);
  EXPECT_FATAL(run.Backward({1}), stops);
}

TYPED_TEST(StochasticPoolingTest, BuffersHaveTheTopsShapeForStochasticOnly) {
  typedef TypeParam Dtype;
  PoolRun<Dtype> run(PoolParam(2, 2, kStochastic), Shape{2, 3, 5, 4}, std::vector<Dtype>(120, 1));
  ASSERT_TRUE(run.layer.has_stochastic_buffers());
  EXPECT_EQ(run.layer.stochastic_entries(), static_cast<size_t>(run.top.count()));
  PoolRun<Dtype> max(PoolParam(2, 2, LayerParameter_PoolMethod_MAX), Shape{1, 1, 2, 2},
                     {1, 2, 3, 4});
  EXPECT_FALSE(max.layer.has_stochastic_buffers());
}

// Outside training: sum of squares / (FLT_MIN + sum); the window 1, 3 gives 10 / 4.
TYPED_TEST(StochasticPoolingTest, TestPhaseWeightsTheWindowByItsValues) {
  typedef TypeParam Dtype;
  Norix::set_phase(Norix::TEST);
  PoolRun<Dtype> run(PoolParam(2, 2, kStochastic), Shape{1, 1, 1, 6}, {1, 3, 0, 0, 2, 2});
  const std::vector<Dtype> top = run.Forward();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_NEAR(top[0], 2.5, Tolerance<Dtype>::kExact);
  EXPECT_EQ(top[1], Dtype(0));  // 0 / FLT_MIN
  EXPECT_NEAR(top[2], 2.0, Tolerance<Dtype>::kExact);
}

// Uniform 0.2 over the window 1, 3 gives the threshold 0.8 and selects 1; 0.3 (threshold 1.2)
// selects 3; a window of zeros selects its first element; a window whose running sum never
// reaches the threshold (-2, 1: sum -1, threshold -0.5) takes its last element.
TYPED_TEST(StochasticPoolingTest, TrainPhaseRoutesByTheUniformNumbers) {
  typedef TypeParam Dtype;
  PoolRun<Dtype> run(PoolParam(2, 2, kStochastic), Shape{1, 1, 1, 8}, {1, 3, 1, 3, 0, 0, -2, 1});
  run.layer.ForwardTrainWith({0.2f, 0.3f, 0.7f, 0.5f}, run.bottom, &run.top);
  EXPECT_EQ(BlobData(run.top), (std::vector<Dtype>{1, 3, 0, 1}));
  EXPECT_EQ(run.layer.selected(), (std::vector<int>{0, 3, 4, 7}));
  // Only the selected element of each window gets that window's gradient; the phase does not
  // matter to the backward pass.
  Norix::set_phase(Norix::TEST);
  EXPECT_EQ(run.Backward({10, 20, 30, 40}), (std::vector<Dtype>{10, 0, 0, 20, 30, 0, 0, 40}));
}

// Overlapping windows: an element selected by two windows sums both gradients; the indices are
// linear in the whole blob (second item, second channel).
TYPED_TEST(StochasticPoolingTest, TrainPhaseIndicesSpanTheWholeBlob) {
  typedef TypeParam Dtype;
  // Planes of 2 x 3 ones; two windows per plane, columns 0-1 and 1-2. In a window of four ones
  // the uniform u selects the element at which the running sum reaches 4u.
  PoolRun<Dtype> run(PoolParam(2, 1, kStochastic), Shape{2, 2, 2, 3},
                     std::vector<Dtype>(24, Dtype(1)));
  run.layer.ForwardTrainWith({0.5f, 0.25f, 1.0f, 1.0f, 0.25f, 0.5f, 0.75f, 1.0f}, run.bottom,
                             &run.top);
  EXPECT_EQ(run.layer.selected(), (std::vector<int>{1, 1, 10, 11, 12, 14, 21, 23}));
  const std::vector<Dtype> diff = run.Backward({1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<Dtype> expected(24, Dtype(0));
  expected[1] = 3;  // both windows of the first plane
  expected[10] = 3;
  expected[11] = 4;
  expected[12] = 5;
  expected[14] = 6;
  expected[21] = 7;
  expected[23] = 8;
  EXPECT_EQ(diff, expected);
}

// Through Forward in the TRAIN phase, from the context's generator: every top value is the
// selected element's value, which lies in its window, and the gradient goes there.
TYPED_TEST(StochasticPoolingTest, TrainPhaseForwardDrawsAndSelectsInsideEachWindow) {
  typedef TypeParam Dtype;
  Norix::set_random_seed(1701);
  const Shape shape{2, 2, 5, 5};
  std::vector<Dtype> values(shape.count());
  std::mt19937 rng(5);
  for (Dtype& v : values) v = std::uniform_real_distribution<double>(0.1, 1.0)(rng);
  PoolRun<Dtype> run(PoolParam(3, 2, kStochastic), shape, values);
  const std::vector<Dtype> top = run.Forward();
  const std::vector<int> selected = run.layer.selected();
  ASSERT_EQ(selected.size(), top.size());
  for (size_t i = 0; i < top.size(); ++i) {
    const int pw = i % 2, ph = (i / 2) % 2, plane = static_cast<int>(i / 4);
    const int j = selected[i];
    ASSERT_GE(j, plane * 25);
    ASSERT_LT(j, (plane + 1) * 25);
    const int h = (j % 25) / 5, w = j % 5;
    EXPECT_TRUE(h >= ph * 2 && h < ph * 2 + 3 && w >= pw * 2 && w < pw * 2 + 3) << i;
    EXPECT_EQ(top[i], values[j]) << i;
  }
  const std::vector<Dtype> diff = run.Backward(std::vector<Dtype>(top.size(), Dtype(1)));
  std::vector<Dtype> expected(values.size(), Dtype(0));
  for (int j : selected) expected[j] += 1;
  EXPECT_EQ(diff, expected);
}

// Before any TRAIN-phase pass no element is selected, so the backward pass routes nothing.
TYPED_TEST(StochasticPoolingTest, BackwardBeforeAnyTrainPassRoutesNothing) {
  typedef TypeParam Dtype;
  Norix::set_phase(Norix::TEST);
  PoolRun<Dtype> run(PoolParam(2, 2, kStochastic), Shape{1, 1, 2, 2}, {1, 2, 3, 4});
  run.Forward();
  EXPECT_EQ(run.Backward({5}), std::vector<Dtype>(4, Dtype(0)));
}

}  // namespace
}  // namespace testing
}  // namespace norix
