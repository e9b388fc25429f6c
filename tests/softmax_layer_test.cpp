// The softmax and softmax-with-loss layers, and the label conversion they share with the HMC loss.
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

LayerParameter TypedParam(const std::string& type) {
  LayerParameter param;
  param.set_name(type);
  param.set_type(type);
  return param;
}

// ---- through the harness ----

const Shape kShapes[] = {Shape{1, 1, 1, 1}, Shape{2, 3, 1, 1}, Shape{3, 5, 1, 7},
                         Shape{2, 3, 4, 5}};

TEST(SoftmaxHarnessTest, SoftmaxPassesHarness) {
  for (const Shape& shape : kShapes) {
    LayerCase c("softmax " + ShapeName(shape));
    c.param = TypedParam("softmax");
    // Spread wide enough that the probabilities are far from uniform.
    c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(shape.count(), 0, 3))};
    CheckLayer(c);
  }
}

TEST(SoftmaxHarnessTest, SoftmaxLossPassesHarness) {
  for (const Shape& shape : kShapes) {
    LayerCase c("softmax_loss " + ShapeName(shape));
    c.param = TypedParam("softmax_loss");
    const int dim = shape.count() / shape.num;
    c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(shape.count(), 0, 3)),
                 BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, dim, 11)};
    c.num_tops = 0;
    c.objective = Objective::kLoss;
    CheckLayer(c);
  }
}

// ---- softmax: given values ----

template <typename Dtype>
struct SoftmaxRun {
  explicit SoftmaxRun(const Shape& shape)
      : layer(TypedParam("softmax")),
        bottom(shape.num, shape.channels, shape.height, shape.width),
        bottoms{&bottom},
        tops{&top} {
    layer.SetUp(bottoms, &tops);
  }
  void Forward(const std::vector<Dtype>& x) {
    FillBlob(&bottom, x);
    layer.Forward(bottoms, &tops);
  }
  Dtype Backward(const std::vector<Dtype>& top_diff, bool compute_bottom_diff = true) {
    Dtype* diff = top.mutable_cpu_diff();
    for (size_t i = 0; i < top_diff.size(); ++i) diff[i] = top_diff[i];
    return layer.Backward(tops, compute_bottom_diff, &bottoms);
  }

  SoftmaxLayer<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename TypeParam>
class SoftmaxLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(SoftmaxLayerTest, TestDtypesAndDevices);

TYPED_TEST(SoftmaxLayerTest, SetUpShapesTheTopLikeTheBottom) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxRun<Dtype> run(Shape{2, 3, 4, 5});
  EXPECT_EQ(run.top.num(), 2);
  EXPECT_EQ(run.top.channels(), 3);
  EXPECT_EQ(run.top.height(), 4);
  EXPECT_EQ(run.top.width(), 5);
  EXPECT_TRUE(run.layer.blobs().empty());
}

// Each item's channels x height x width values, in blob order, form one distribution.
TYPED_TEST(SoftmaxLayerTest, ForwardMatchesGivenValues) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    Shape shape;
    std::vector<double> x;
    std::vector<double> y;
  };
  const double e = std::exp(1.0);
  const std::vector<Case> cases = {
      {"all equal", Shape{2, 4, 1, 1}, {3, 3, 3, 3, -7, -7, -7, -7}, std::vector<double>(8, 0.25)},
      // exp(-1000) is 0: the maximum is subtracted before the exponential, so nothing overflows.
      {"(1000, 0)", Shape{1, 2, 1, 1}, {1000, 0}, {1, 0}},
      {"(0, -1000)", Shape{1, 1, 1, 2}, {0, -1000}, {1, 0}},
      // The maximum is the last element: a maximum that missed it would overflow.
      {"(-1000, 0)", Shape{1, 1, 2, 1}, {-1000, 0}, {0, 1}},
      {"dim 1", Shape{3, 1, 1, 1}, {5, -2, 1e6}, {1, 1, 1}},
      // One item over channels, height and width; the second item is shifted by a constant.
      {"item across c, h, w",
       Shape{2, 2, 1, 2},
       {0, 1, 1, 0, 10, 11, 11, 10},
       {1 / (2 + 2 * e), e / (2 + 2 * e), e / (2 + 2 * e), 1 / (2 + 2 * e), 1 / (2 + 2 * e),
        e / (2 + 2 * e), e / (2 + 2 * e), 1 / (2 + 2 * e)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftmaxRun<Dtype> run(c.shape);
    run.Forward(std::vector<Dtype>(c.x.begin(), c.x.end()));
    const std::vector<Dtype> y = BlobData(run.top);
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_TRUE(Near(y[i], c.y[i], Tolerance<Dtype>::kExact))
          << "element " << i << ": " << y[i] << " vs " << c.y[i];
    }
  }
}

// bottom diff = y * (g - <g, y>) per item; compute_bottom_diff is ignored.
TYPED_TEST(SoftmaxLayerTest, BackwardMultipliesByTheJacobian) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<Dtype> x = {0.5, -1, 2, 0, 3, 1};
  const std::vector<Dtype> g = {1, -2, 0.5, 4, 0, -1};
  for (const bool compute_bottom_diff : {true, false}) {
    SCOPED_TRACE(compute_bottom_diff ? "compute_bottom_diff" : "compute_bottom_diff false");
    SoftmaxRun<Dtype> run(Shape{2, 3, 1, 1});
    run.Forward(x);
    FillBlob(&run.bottom, x);
    Dtype* stale = run.bottom.mutable_cpu_diff();
    for (int i = 0; i < run.bottom.count(); ++i) stale[i] = Dtype(99);
    EXPECT_EQ(run.Backward(g, compute_bottom_diff), Dtype(0));
    const std::vector<Dtype> diff = BlobDiff(run.bottom);
    for (int n = 0; n < 2; ++n) {
      double sum = 0, dot = 0;
      std::vector<double> y(3);
      for (int j = 0; j < 3; ++j) sum += std::exp(double(x[n * 3 + j]));
      for (int j = 0; j < 3; ++j) {
        y[j] = std::exp(double(x[n * 3 + j])) / sum;
        dot += g[n * 3 + j] * y[j];
      }
      for (int j = 0; j < 3; ++j) {
        const double expected = y[j] * (g[n * 3 + j] - dot);
        EXPECT_TRUE(Near(diff[n * 3 + j], expected, Tolerance<Dtype>::kExact))
            << "item " << n << ", element " << j << ": " << diff[n * 3 + j] << " vs " << expected;
      }
    }
  }
}

// The probabilities of an item sum to 1, so a top gradient that is constant over an item and a
// dim of 1 both give a zero gradient.
TYPED_TEST(SoftmaxLayerTest, ConstantTopGradientGivesZeroBottomGradient) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    Shape shape;
    std::vector<Dtype> x;
    std::vector<Dtype> g;
  };
  const std::vector<Case> cases = {
      {Shape{2, 2, 1, 2}, {0.3, -2, 1.5, 4, 7, 7.5, -1, 0}, {3, 3, 3, 3, -0.5, -0.5, -0.5, -0.5}},
      {Shape{3, 1, 1, 1}, {5, -2, 1e6}, {1, -4, 2.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ShapeName(c.shape));
    SoftmaxRun<Dtype> run(c.shape);
    run.Forward(c.x);
    run.Backward(c.g);
    for (const Dtype d : BlobDiff(run.bottom)) {
      EXPECT_NEAR(d, 0, 64 * std::numeric_limits<Dtype>::epsilon());
    }
  }
}

// The backward pass leaves the shared handle's configuration alone: it stays in host pointer mode,
// which a net on another thread relies on.
TYPED_TEST(SoftmaxLayerTest, BackwardLeavesTheHandleInHostPointerMode) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxRun<Dtype> run(Shape{3, 2, 1, 1});
  run.Forward({1, 2, 3, 4, 5, 6});
  run.Backward({1, 0, 0, 1, 2, 2});
  cublasPointerMode_t mode = CUBLAS_POINTER_MODE_DEVICE;
  ASSERT_EQ(cublasGetPointerMode_v2(Norix::cublas_handle(), &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_POINTER_MODE_HOST);
}

TYPED_TEST(SoftmaxLayerTest, SetUpRefusesBadBlobLists) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxLayer<Dtype> layer(TypedParam("softmax"));
  Blob<Dtype> a(2, 3, 1, 1), b(2, 3, 1, 1), empty_item(2, 0, 1, 1), no_item(0, 3, 1, 1);
  std::vector<Blob<Dtype>*> one{&a}, two{&a, &b}, none;
  std::vector<Blob<Dtype>*> tops_one{&b}, tops_two{&b, &a};
  EXPECT_FATAL(layer.SetUp(two, &tops_one), "Softmax Layer takes a single blob as input.");
  EXPECT_FATAL(layer.SetUp(none, &tops_one), "Softmax Layer takes a single blob as input.");
  EXPECT_FATAL(layer.SetUp(one, &tops_two), "Softmax Layer takes a single blob as output.");
  EXPECT_FATAL(layer.SetUp(one, &none), "Softmax Layer takes a single blob as output.");
  std::vector<Blob<Dtype>*> zero_num{&no_item}, zero_dim{&empty_item};
  EXPECT_FATAL(layer.SetUp(zero_num, &tops_one),
               "Softmax Layer needs at least one item: bottom 0 has num 0.");
  EXPECT_FATAL(layer.SetUp(zero_dim, &tops_one),
               "Softmax Layer needs at least one value per item: bottom 0 has 0 x 1 x 1 values "
               "per item.");
}

// ---- softmax with loss ----

// Exposes the probability blob.
template <typename Dtype>
class SoftmaxLossProbe : public SoftmaxWithLossLayer<Dtype> {
 public:
  using SoftmaxWithLossLayer<Dtype>::SoftmaxWithLossLayer;
  const Blob<Dtype>& probabilities() const { return this->probabilities_; }
};

template <typename Dtype>
struct SoftmaxLossRun {
  SoftmaxLossRun(const Shape& shape, const std::vector<Dtype>& scores,
                 const std::vector<Dtype>& labels)
      : layer(TypedParam("softmax_loss")),
        bottom(shape.num, shape.channels, shape.height, shape.width),
        label(static_cast<int>(labels.size()), 1, 1, 1),
        bottoms{&bottom, &label} {
    FillBlob(&bottom, scores);
    FillBlob(&label, labels);
    layer.SetUp(bottoms, &tops);
  }
  Dtype Run(bool compute_bottom_diff = true) {
    layer.Forward(bottoms, &tops);
    return layer.Backward(tops, compute_bottom_diff, &bottoms);
  }

  SoftmaxLossProbe<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> label;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

// Scores whose softmax is the given distribution.
template <typename Dtype>
std::vector<Dtype> LogsOf(const std::vector<double>& p) {
  std::vector<Dtype> scores;
  for (const double v : p) scores.push_back(static_cast<Dtype>(std::log(v)));
  return scores;
}

template <typename TypeParam>
class SoftmaxLossLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(SoftmaxLossLayerTest, TestDtypesAndDevices);

TYPED_TEST(SoftmaxLossLayerTest, LossAndGradientFromTheProbabilities) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<double> p = {0.7, 0.2, 0.1, 0.1, 0.1, 0.8};
  const std::vector<double> expected_diff = {-0.15, 0.1, 0.05, 0.05, 0.05, -0.1};
  for (const bool compute_bottom_diff : {true, false}) {
    SCOPED_TRACE(compute_bottom_diff ? "compute_bottom_diff" : "compute_bottom_diff false");
    SoftmaxLossRun<Dtype> run(Shape{2, 3, 1, 1}, LogsOf<Dtype>(p), {0, 2});
    const Dtype loss = run.Run(compute_bottom_diff);
    EXPECT_TRUE(Near(loss, -(std::log(0.7) + std::log(0.8)) / 2, Tolerance<Dtype>::kExact)) << loss;
    const std::vector<Dtype> prob = BlobData(run.layer.probabilities());
    const std::vector<Dtype> diff = BlobDiff(run.bottom);
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(Near(prob[i], p[i], Tolerance<Dtype>::kExact)) << i << ": " << prob[i];
      EXPECT_TRUE(Near(diff[i], expected_diff[i], Tolerance<Dtype>::kExact))
          << i << ": " << diff[i];
    }
  }
}

// Labels are truncated toward zero: the -1 / num of the gradient marks the class they select.
TYPED_TEST(SoftmaxLossLayerTest, LabelsAreTruncatedTowardZero) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    Dtype label;
    int selected;
  };
  const Case cases[] = {{1.9, 1}, {-0.5, 0}, {2, 2}, {0.999, 0}, {2.9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Uniform probabilities: the selected class alone has a gradient of 1/3 - 1.
    SoftmaxLossRun<Dtype> run(Shape{1, 3, 1, 1}, {0, 0, 0}, {c.label});
    EXPECT_TRUE(Near(run.Run(), std::log(3.0), Tolerance<Dtype>::kExact));
    const std::vector<Dtype> diff = BlobDiff(run.bottom);
    for (int j = 0; j < 3; ++j) {
      const double expected = 1.0 / 3 - (j == c.selected ? 1 : 0);
      EXPECT_TRUE(Near(diff[j], expected, Tolerance<Dtype>::kExact)) << j << ": " << diff[j];
    }
  }
}

// An underflowed probability of the label is floored at FLT_MIN: it adds -log(FLT_MIN) to the sum
// before the division by num.
TYPED_TEST(SoftmaxLossLayerTest, UnderflowedProbabilityIsFlooredAtFltMin) {
  typedef typename TypeParam::Dtype Dtype;
  const double floor_loss = -std::log(static_cast<double>(FLT_MIN));
  EXPECT_EQ(static_cast<float>(floor_loss), 87.3365478515625f);
  EXPECT_DOUBLE_EQ(floor_loss, 87.3365447505531);
  // Item 0's label has probability exp(-200) (below FLT_MIN in both types), item 1's exactly 1.
  SoftmaxLossRun<Dtype> run(Shape{2, 2, 1, 1}, {0, -200, 0, -200}, {1, 0});
  const Dtype loss = run.Run();
  EXPECT_EQ(loss, static_cast<Dtype>(floor_loss) / 2);
  const std::vector<Dtype> diff = BlobDiff(run.bottom);
  EXPECT_EQ(diff[0], Dtype(0.5));
  EXPECT_EQ(diff[1], Dtype(-0.5));
  EXPECT_EQ(diff[2], Dtype(0));
  // exp(-200) / 2 in double, 0 in float.
  EXPECT_TRUE(Near(diff[3], 0, Tolerance<Dtype>::kExact)) << diff[3];
}

// Forward only computes the probabilities: no gradient is touched until Backward, and the labels
// never get one.
TYPED_TEST(SoftmaxLossLayerTest, ForwardWritesOnlyTheProbabilities) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxLossRun<Dtype> run(Shape{2, 2, 1, 1}, {1, 2, 3, 5}, {1, 0});
  Dtype* score_diff = run.bottom.mutable_cpu_diff();
  Dtype* label_diff = run.label.mutable_cpu_diff();
  for (int i = 0; i < 4; ++i) score_diff[i] = Dtype(10 + i);
  for (int i = 0; i < 2; ++i) label_diff[i] = Dtype(20 + i);
  run.layer.Forward(run.bottoms, &run.tops);
  EXPECT_THAT(BlobDiff(run.bottom), ::testing::ElementsAre(10, 11, 12, 13));
  EXPECT_THAT(BlobDiff(run.label), ::testing::ElementsAre(20, 21));
  const std::vector<Dtype> prob = BlobData(run.layer.probabilities());
  const double e = std::exp(1.0), e2 = std::exp(2.0);
  EXPECT_TRUE(Near(prob[0], 1 / (1 + e), Tolerance<Dtype>::kExact));
  EXPECT_TRUE(Near(prob[3], e2 / (1 + e2), Tolerance<Dtype>::kExact));
  run.layer.Backward(run.tops, true, &run.bottoms);
  EXPECT_THAT(BlobDiff(run.label), ::testing::ElementsAre(20, 21));
}

// Every forward pass reads the bottom it is given, not the one SetUp saw.
TYPED_TEST(SoftmaxLossLayerTest, ForwardFollowsTheCurrentBottom) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxLossRun<Dtype> run(Shape{1, 2, 1, 1}, {0, 0}, {0});
  Blob<Dtype> other(1, 2, 1, 1);
  FillBlob(&other, {0, static_cast<Dtype>(std::log(3.0))});
  std::vector<Blob<Dtype>*> bottoms{&other, &run.label};
  run.layer.Forward(bottoms, &run.tops);
  const Dtype loss = run.layer.Backward(run.tops, true, &bottoms);
  EXPECT_TRUE(Near(loss, std::log(4.0), Tolerance<Dtype>::kExact)) << loss;
  EXPECT_TRUE(Near(BlobDiff(other)[0], 0.25 - 1, Tolerance<Dtype>::kExact));
}

TYPED_TEST(SoftmaxLossLayerTest, SetUpRefusesBadBottoms) {
  typedef typename TypeParam::Dtype Dtype;
  SoftmaxWithLossLayer<Dtype> layer(TypedParam("softmax_loss"));
  Blob<Dtype> scores(3, 4, 1, 1), labels(3, 1, 1, 1), few_labels(1, 2, 1, 1), extra(1, 1, 1, 1);
  Blob<Dtype> no_items(0, 4, 1, 1);
  std::vector<Blob<Dtype>*> good{&scores, &labels}, one{&scores};
  std::vector<Blob<Dtype>*> three{&scores, &labels, &extra};
  std::vector<Blob<Dtype>*> none, one_top{&extra};
  EXPECT_FATAL(layer.SetUp(one, &none), "SoftmaxLoss Layer takes two blobs as input.");
  EXPECT_FATAL(layer.SetUp(three, &none), "SoftmaxLoss Layer takes two blobs as input.");
  EXPECT_FATAL(layer.SetUp(good, &one_top), "SoftmaxLoss Layer takes no blob as output.");
  std::vector<Blob<Dtype>*> empty{&no_items, &labels};
  EXPECT_FATAL(layer.SetUp(empty, &none),
               "SoftmaxLoss Layer needs at least one item: bottom 0 has num 0.");
  std::vector<Blob<Dtype>*> short_labels{&scores, &few_labels};
  EXPECT_FATAL(layer.SetUp(short_labels, &none),
               "SoftmaxLoss Layer needs one label per item: the label blob holds 2 values for 3 "
               "items.");
  // Any label shape holding num values will do.
  Blob<Dtype> flat_labels(1, 1, 1, 3);
  std::vector<Blob<Dtype>*> flat{&scores, &flat_labels};
  layer.SetUp(flat, &none);
}

TYPED_TEST(SoftmaxLossLayerTest, BackwardRefusesLabelsItCannotIndexBy) {
  typedef typename TypeParam::Dtype Dtype;
  const Dtype inf = std::numeric_limits<Dtype>::infinity();
  struct Case {
    Dtype label;
    const char* text;
  };
  const Case cases[] = {
      {3, "SoftmaxLoss Layer: label 3 is not a class index in [0, 3) for 3 classes."},
      {3.5, "SoftmaxLoss Layer: label 3.5 is not a class index in [0, 3) for 3 classes."},
      {-1, "SoftmaxLoss Layer: label -1 is not a class index in [0, 3) for 3 classes."},
      {std::numeric_limits<Dtype>::quiet_NaN(),
       "SoftmaxLoss Layer: label nan is not a class index in [0, 3) for 3 classes."},
      {inf, "SoftmaxLoss Layer: label inf is not a class index in [0, 3) for 3 classes."},
      {-inf, "SoftmaxLoss Layer: label -inf is not a class index in [0, 3) for 3 classes."},
  };
  for (const Case& c : cases) {
    SoftmaxLossRun<Dtype> run(Shape{2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}, {0, c.label});
    EXPECT_FATAL(run.Run(), c.text);
  }
  // A label blob that has shrunk below num after SetUp.
  SoftmaxLossRun<Dtype> run(Shape{2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}, {0, 1});
  run.label.Reshape(1, 1, 1, 1);
  EXPECT_FATAL(run.Run(),
               "SoftmaxLoss Layer needs one label per item: the label blob holds 1 "
               "values for 2 items.");
}

// ---- the label conversion ----

TEST(SoftmaxLabelIndexTest, TruncatesTowardZeroWithinRange) {
  struct Case {
    double label;
    int classes;
    int index;
  };
  const Case cases[] = {{0, 1, 0},    {2.9, 3, 2},       {-0.5, 3, 0},
                        {-0.0, 2, 0}, {1.9, 2, 1},       {0.999, 5, 0},
                        {4, 5, 4},    {-0.999999, 1, 0}, {1e6, 1000001, 1000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(LabelIndex(c.label, c.classes, "Test", "t", 0), c.index) << c.label;
  }
}

TEST(SoftmaxLabelIndexTest, RefusesLabelsOutsideTheClasses) {
  EXPECT_FATAL(LabelIndex(3, 3, "L", "l", 0),
               "L: label 3 is not a class index in [0, 3) for 3 classes.");
  EXPECT_FATAL(LabelIndex(-1, 3, "L", "l", 0),
               "L: label -1 is not a class index in [0, 3) for 3 classes.");
  EXPECT_FATAL(LabelIndex(0, 0, "L", "l", 0),
               "L: label 0 is not a class index in [0, 0) for 0 classes.");
  // Far beyond int: refused before any conversion.
  EXPECT_FATAL(LabelIndex(1e300, 3, "L", "l", 0), "L: label 1e+300 is not a class index");
  EXPECT_FATAL(LabelIndex(-1e300, 3, "L", "l", 0), "L: label -1e+300 is not a class index");
  EXPECT_FATAL(LabelIndex(std::nan(""), 3, "L", "l", 0), "L: label nan is not a class index");
  EXPECT_FATAL(LabelIndex(HUGE_VAL, 3, "L", "l", 0), "L: label inf is not a class index");
  // The layer's name and the item follow the text.
  EXPECT_FATAL(LabelIndex(-1, 3, "SoftmaxLoss Layer", "loss", 2),
               "SoftmaxLoss Layer: label -1 is not a class index in [0, 3) for 3 classes. Layer "
               "loss reads it as the label of item 2.");
}

// The label as the blob holds it, not rounded to six digits (2.14748e+09 named no label anyone
// wrote); a float label in a float's shortest digits.
TEST(SoftmaxLabelIndexTest, NamesTheLabelInFull) {
  struct Case {
    double label;
    const char* text;
  };
  const Case cases[] = {
      {2147483647.0, "2147483647"},
      {static_cast<float>(2147483647), "2147483648"},
      {16777217.0, "16777217"},
      {-123456789.0, "-123456789"},
      {static_cast<float>(12.9), "12.9"},
      {12.9, "12.9"},
      {10.1, "10.1"},
      {-2.5, "-2.5"},
      {1e300, "1e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FATAL(
        LabelIndex(c.label, 10, "L", "l", 0),
        std::string("L: label ") + c.text + " is not a class index in [0, 10) for 10 classes.");
  }
}

// ---- thread counts ----

// The host team takes the items in ranges (the row sums stay one call over the batch): every
// probability, gradient and loss is the one-thread result, bit for bit. Items of more than 10000
// values, long enough that a BLAS allowed threads of its own would split their dot products.
TEST(SoftmaxThreadCountTest, SameBitsAtEveryThreadCount) {
  const Shape shape{16, 10, 30, 40};
  const int dim = shape.count() / shape.num;
  for (const bool in_place : {false, true}) {
    LayerCase c(std::string("softmax") + (in_place ? " in place " : " ") + ShapeName(shape));
    c.param = TypedParam("softmax");
    c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(12, 0, 3))};
    c.in_place = in_place;
    CheckSameAtThreadCounts(c, shape.num, 2 * dim);
  }
  LayerCase c("softmax_loss " + ShapeName(shape));
  c.param = TypedParam("softmax_loss");
  c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(13, 0, 3)),
               BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, dim, 14)};
  c.num_tops = 0;
  c.objective = Objective::kLoss;
  CheckSameAtThreadCounts(c, shape.num, 2 * dim);
}

}  // namespace
}  // namespace testing
}  // namespace norix
