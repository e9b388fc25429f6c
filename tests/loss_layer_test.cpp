// The multinomial logistic, infogain and Euclidean losses and the accuracy layer.
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/util/io.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
// It also serves as an expected value in the accuracy cases, so Near has to accept a NaN against a
// NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// -log of the probability floor, 1e-20 in single precision.
const double kFloorLoss = 46.051701891615394;
// Rounded to float, 1e-20 lands slightly below itself, and its reciprocal is about
// 1.0000000317e20. The double tests expect the same number, so the floor is the float value for
// both element types.
const double kFloorValue = 9.999999682655225e-21;

// The name repeats the type, which is why expected messages read "Layer accuracy (accuracy)" or
// "Layer infogain_loss".
LayerParameter TypedParam(const std::string& type) {
  LayerParameter param;
  param.set_name(type);
  param.set_type(type);
  return param;
}

// Writes a (1, 1, rows, cols) matrix (or any shape) as a BlobProto file.
void WriteMatrix(const std::string& path, const Shape& shape, const std::vector<double>& values) {
  BlobProto proto;
  proto.set_num(shape.num);
  proto.set_channels(shape.channels);
  proto.set_height(shape.height);
  proto.set_width(shape.width);
  // The number of values is not compared with the shape, and the refusal tests use that to write
  // files with too few or too many. Values are stored as floats, so a matrix compared at double
  // precision should hold numbers that float represents exactly, such as 0.25.
  for (const double v : values) proto.add_data(static_cast<float>(v));
  WriteProtoToBinaryFile(proto, path);
}

// The matrix is stored row by row, so the diagonal element of row i sits at i * dim + i. For dim 2
// the result is 1, 0, 0, 1.
std::vector<double> Identity(const int dim) {
  std::vector<double> h(dim * dim, 0);
  for (int i = 0; i < dim; ++i) h[i * dim + i] = 1;
  return h;
}

// A layer of the given type over given bottoms, set up in the current mode.
template <typename Dtype>
struct LossRun {
  // SetUp runs inside the constructor, so a refused set-up already stops the process while the run
  // is being built. Tops start as blobs without a shape, which SetUp has to give them.
  LossRun(const LayerParameter& param, const std::vector<Shape>& shapes, int num_tops = 0)
      : layer(GetLayer<Dtype>(param)) {
    for (const Shape& s : shapes) {
      // The blobs live on the heap, so the raw pointers taken from them stay valid while owned
      // grows.
      owned.emplace_back(new Blob<Dtype>(s.num, s.channels, s.height, s.width));
      bottoms.push_back(owned.back().get());
    }
    for (int t = 0; t < num_tops; ++t) {
      owned.emplace_back(new Blob<Dtype>());
      tops.push_back(owned.back().get());
    }
    layer->SetUp(bottoms, &tops);
  }
  // Values are given in the order of the bottoms and converted to the element type. A list shorter
  // than the bottoms leaves the rest unwritten.
  void Write(const std::vector<std::vector<double>>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      FillBlob(bottoms[i], std::vector<Dtype>(values[i].begin(), values[i].end()));
      // Stale gradients: a pass must overwrite them.
      Dtype* diff = bottoms[i]->mutable_cpu_diff();
      // The number 77 occurs in no expected gradient, so an element the pass skipped is easy to
      // tell from one it wrote.
      for (int k = 0; k < bottoms[i]->count(); ++k) diff[k] = Dtype(77);
    }
  }
  // The forward pass has to come first, and its tops are handed to the backward pass. The loss is
  // what Backward returns, as the loss layers have no top to put it in.
  Dtype Pass(bool compute_bottom_diff = true) {
    layer->Forward(bottoms, &tops);
    return layer->Backward(tops, compute_bottom_diff, &bottoms);
  }

  std::unique_ptr<Layer<Dtype>> layer;
  // This owns bottoms and tops alike; the two lists below only point into it.
  std::vector<std::unique_ptr<Blob<Dtype>>> owned;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename Dtype>
void ExpectNear(const std::vector<Dtype>& actual, const std::vector<double>& expected,
                const double tol, const std::string& what) {
  // A wrong size leaves this helper before the loop can read past the end, but the calling test
  // carries on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(Near(actual[i], expected[i], tol))
        << what << " element " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

// The type parameter stands for an element type together with a device, so the tests take the
// element type from TypeParam::Dtype.
template <typename TypeParam>
class LossLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(LossLayerTest, TestDtypesAndDevices);

// ---- multinomial logistic loss: given values ----

struct ProbabilityCase {
  const char* name;
  Shape shape;
  // The values of one item follow each other, shape.count() / shape.num of them, and each item has
  // one label.
  std::vector<double> p;
  std::vector<double> labels;
  // The mean over the items, not the sum.
  double loss;
  std::vector<double> diff;
};

std::vector<ProbabilityCase> MultinomialCases() {
  // The gradient is -1 / (p * num) at the label and 0 elsewhere: p = 0.7 with 2 items gives -1 /
  // 1.4. In the last case the label 0.5 is truncated to the single class 0, and p = 0.5 with 3
  // items gives -2 / 3.
  return {
      {"(0.7, 0.2, 0.1) and (0.1, 0.1, 0.8), labels 0 and 2",
       Shape{2, 3, 1, 1},
       {0.7, 0.2, 0.1, 0.1, 0.1, 0.8},
       {0, 2},
       -(std::log(0.7) + std::log(0.8)) / 2,
       {-1 / 1.4, 0, 0, 0, 0, -1 / 1.6}},
      // A probability of 0 is floored: the term is -log(floor), the gradient -1 / floor / num.
      {"zero probability at the label",
       Shape{2, 2, 1, 1},
       {0, 1, 1, 0},
       {0, 0},
       kFloorLoss / 2,
       {-1.0000000317344784e20 / 2, 0, -0.5, 0}},
      // Negative values are floored too; labels are truncated toward zero (1.9 reads as 1).
      {"negative probability, label 1.9",
       Shape{1, 1, 1, 2},
       {0.5, -3},
       {1.9},
       kFloorLoss,
       {0, -1 / kFloorValue}},
      {"one class",
       Shape{3, 1, 1, 1},
       {1, 0.5, 0.25},
       {0, 0, 0.5},
       -(std::log(0.5) + std::log(0.25)) / 3,
       {-1.0 / 3, -2.0 / 3, -4.0 / 3}},
  };
}

TYPED_TEST(LossLayerTest, MultinomialMatchesGivenValues) {
  typedef typename TypeParam::Dtype Dtype;
  for (const ProbabilityCase& c : MultinomialCases()) {
    // The expected gradient is the same for both values: this loss writes bottom 0's diff even
    // when the flag is false.
    for (const bool compute_bottom_diff : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (compute_bottom_diff ? "" : ", compute_bottom_diff false"));
      LossRun<Dtype> run(TypedParam("multinomial_logistic_loss"),
                         {c.shape, Shape{c.shape.num, 1, 1, 1}});
      run.Write({c.p, c.labels});
      const Dtype loss = run.Pass(compute_bottom_diff);
      EXPECT_TRUE(Near(loss, c.loss, Tolerance<Dtype>::kExact)) << loss << " vs " << c.loss;
      // The zeros matter as well. Write left 77 in every element, so the pass has to clear the
      // classes that are not the label.
      ExpectNear(BlobDiff(*run.bottoms[0]), c.diff, Tolerance<Dtype>::kExact, "bottom 0 diff");
      // Labels get no gradient.
      EXPECT_EQ(BlobDiff(*run.bottoms[1]), std::vector<Dtype>(c.shape.num, Dtype(77)));
    }
  }
}

// A NaN probability passes the floor: the loss is NaN.
TYPED_TEST(LossLayerTest, MultinomialNaNProbabilityGivesNaN) {
  typedef typename TypeParam::Dtype Dtype;
  LossRun<Dtype> run(TypedParam("multinomial_logistic_loss"),
                     {Shape{1, 2, 1, 1}, Shape{1, 1, 1, 1}});
  // Label 0 selects the NaN; the 0.5 beside it belongs to a class the loss does not look at.
  run.Write({{kNaN, 0.5}, {0}});
  EXPECT_TRUE(std::isnan(run.Pass()));
}

// ---- infogain loss ----

template <typename TypeParam>
class InfogainLossTest : public LossLayerTest<TypeParam> {
 protected:
  // Each call writes the same file again, so a run has to be built, which reads the matrix, before
  // the next call replaces it.
  LayerParameter Param(const Shape& shape, const std::vector<double>& h) {
    LayerParameter param = TypedParam("infogain_loss");
    param.set_source(dir_.File("H.binaryproto"));
    WriteMatrix(param.source(), shape, h);
    return param;
  }
  TempDir dir_;
};
TYPED_TEST_SUITE(InfogainLossTest, TestDtypesAndDevices);

// With H the identity the loss and the gradient at the label are the multinomial ones, and every
// other gradient element is -0 (-0 / q).
TYPED_TEST(InfogainLossTest, IdentityMatrixGivesTheMultinomialLoss) {
  typedef typename TypeParam::Dtype Dtype;
  for (const ProbabilityCase& c : MultinomialCases()) {
    SCOPED_TRACE(c.name);
    // The number of classes is the number of values per item, however they are spread over
    // channels, height and width. The shape 1 x 1 x 1 x 2 has 2 classes.
    const int dim = c.shape.count() / c.shape.num;
    // The fixture is a base class that depends on the type parameter, so its members are found
    // only through this.
    LossRun<Dtype> run(this->Param(Shape{1, 1, dim, dim}, Identity(dim)),
                       {c.shape, Shape{c.shape.num, 1, 1, 1}});
    run.Write({c.p, c.labels});
    const Dtype loss = run.Pass();
    EXPECT_TRUE(Near(loss, c.loss, Tolerance<Dtype>::kExact)) << loss << " vs " << c.loss;
    const std::vector<Dtype> diff = BlobDiff(*run.bottoms[0]);
    ExpectNear(diff, c.diff, Tolerance<Dtype>::kExact, "bottom 0 diff");
    for (size_t i = 0; i < diff.size(); ++i) {
      // A negative zero compares equal to zero, so the check above cannot tell them apart and the
      // sign bit has to be read.
      if (c.diff[i] == 0) {
        EXPECT_TRUE(std::signbit(diff[i])) << "element " << i;
      }
    }
  }
}

TYPED_TEST(InfogainLossTest, WeighsEveryClassByTheLabelsRow) {
  typedef typename TypeParam::Dtype Dtype;
  // Row 0 weighs the classes by 1 and 0.5 for label 0, row 1 by 0.25 and 2 for label 1. The matrix
  // is not symmetric, so reading a column instead of a row would change the result.
  const std::vector<double> h = {1, 0.5, 0.25, 2};
  const std::vector<double> p = {0.6, 0.4, 0.3, 0.7, 0.9, 0.1};
  const std::vector<double> labels = {0, 1, 1};
  double loss = 0;
  std::vector<double> diff(6);
  // Every class contributes, not only the label's. Item 1 has label 1, so its first gradient
  // element is -0.25 / 0.3 / 3, about -0.278, and its second is -2 / 0.7 / 3, about -0.952.
  for (int i = 0; i < 3; ++i) {
    const int l = static_cast<int>(labels[i]);
    for (int j = 0; j < 2; ++j) {
      loss -= h[l * 2 + j] * std::log(p[i * 2 + j]);
      diff[i * 2 + j] = -h[l * 2 + j] / p[i * 2 + j] / 3;
    }
  }
  LossRun<Dtype> run(this->Param(Shape{1, 1, 2, 2}, h), {Shape{3, 2, 1, 1}, Shape{3, 1, 1, 1}});
  run.Write({p, labels});
  // The flag is false here, yet the gradient is still expected on the next line.
  EXPECT_TRUE(Near(run.Pass(false), loss / 3, Tolerance<Dtype>::kExact));
  ExpectNear(BlobDiff(*run.bottoms[0]), diff, Tolerance<Dtype>::kExact, "bottom 0 diff");
}

TEST(InfogainLossDeathTest, RefusesMatricesThatDoNotFit) {
  TempDir dir;
  const std::string path = dir.File("H.binaryproto");
  LayerParameter param = TypedParam("infogain_loss");
  param.set_source(path);
  struct Case {
    Shape shape;
    std::string text;
  };
  // Each check's own text, then what the file holds and what the layer needs (the file's name
  // between them differs in the death test's own run).
  const std::string needs =
      "values; the InfogainLoss Layer needs 1 x 1 x 4 x 4 for 4 classes: set "
      "source to a BlobProto file of that shape.";
  const Case cases[] = {
      {Shape{2, 1, 3, 3},
       "infogain_.num() == 1 (2 vs. 1) Layer infogain_loss: the infogain matrix file "},
      {Shape{2, 1, 3, 3}, " holds a blob of shape 2 x 1 x 3 x 3 with 18 " + needs},
      {Shape{1, 2, 3, 3},
       "infogain_.channels() == 1 (2 vs. 1) Layer infogain_loss: the infogain matrix "},
      {Shape{1, 1, 3, 4},
       "infogain_.height() == infogain_.width() (3 vs. 4) Layer infogain_loss: "},
      {Shape{1, 1, 3, 4}, " holds a blob of shape 1 x 1 x 3 x 4 with 12 " + needs},
      // dim 4 with a 3 x 3 matrix stops at set-up, before any pass.
      // (The file's name differs in the death test's own run.)
      {Shape{1, 1, 3, 3}, "is 3 x 3, the InfogainLoss Layer needs 4 x 4 for 4 classes."},
  };
  // All cases share one path, so each turn overwrites the matrix before the layer reads it. The
  // file gets exactly as many values as its shape asks for, which leaves the shape as the only
  // thing wrong with it.
  for (const Case& c : cases) {
    WriteMatrix(path, c.shape, std::vector<double>(c.shape.count(), 1));
    // Four channels make 4 classes, so the layer needs a 4 x 4 matrix. No pass is run: building
    // the LossRun has to be enough to stop the process.
    EXPECT_FATAL(LossRun<float>(param, {Shape{2, 4, 1, 1}, Shape{2, 1, 1, 1}}), c.text);
  }
  param.set_source(dir.File("missing"));
  EXPECT_FATAL(LossRun<float>(param, {Shape{2, 4, 1, 1}, Shape{2, 1, 1, 1}}), "File not found: ");
  // A file of no values, such as an empty one, parses as an empty blob; one holding more or
  // fewer values than its shape was written for another matrix.
  param.set_source("/dev/null");
  EXPECT_FATAL(
      LossRun<float>(param, {Shape{2, 4, 1, 1}, Shape{2, 1, 1, 1}}),
      "Check failed: data_ Layer infogain_loss: the infogain matrix file /dev/null holds a blob of "
      "shape 0 x 0 x 0 x 0 with 0 " +
          needs);
  param.set_source(path);
  // The shape is the right one here, so only the count of 17 values against 16 elements can give
  // the file away.
  WriteMatrix(path, Shape{1, 1, 4, 4}, std::vector<double>(17, 1));
  EXPECT_FATAL(LossRun<float>(param, {Shape{2, 4, 1, 1}, Shape{2, 1, 1, 1}}),
               " of shape 1 x 1 x 4 x 4 (16 elements) holds 17 values: a stored blob holds exactly "
               "one value per element.");
  WriteMatrix(path, Shape{1, 1, 4, 4}, std::vector<double>(15, 1));
  EXPECT_FATAL(LossRun<float>(param, {Shape{2, 4, 1, 1}, Shape{2, 1, 1, 1}}),
               " of shape 1 x 1 x 4 x 4 (16 elements) holds 15 values");
  // The two negative sizes multiply to a positive 16, so a test of the element count alone would
  // take this for a 4 x 4 matrix.
  WriteMatrix(path, Shape{1, 1, -4, -4}, {});
  EXPECT_FATAL(LossRun<float>(param, {Shape{2, 4, 1, 1}, Shape{2, 1, 1, 1}}),
               " holds a blob of shape 1 x 1 x -4 x -4 with 0 " + needs);
}

// A bottom that changes size after set-up meets the backward pass's own check.
TEST(InfogainLossDeathTest, BackwardChecksTheMatrixAgainstDim) {
  TempDir dir;
  LayerParameter param = TypedParam("infogain_loss");
  param.set_source(dir.File("H.binaryproto"));
  WriteMatrix(param.source(), Shape{1, 1, 3, 3}, Identity(3));
  // Set-up has to succeed here, with 3 classes and a 3 x 3 matrix, so that the failure below can
  // only come from a pass.
  LossRun<float> run(param, {Shape{2, 3, 1, 1}, Shape{2, 1, 1, 1}});
  // The item count stays 2 and the classes grow from 3 to 4, which the matrix read at set-up no
  // longer fits.
  run.bottoms[0]->Reshape(2, 4, 1, 1);
  FillBlob(run.bottoms[0], std::vector<float>(8, 0.25f));
  // Both labels are valid classes and all probabilities are positive, so the size of the matrix is
  // the only thing left to complain about.
  FillBlob(run.bottoms[1], std::vector<float>{0, 1});
  EXPECT_FATAL(run.Pass(), "Check failed: infogain_.height() == dim (3 vs. 4) ");
}

// ---- Euclidean loss ----

TYPED_TEST(LossLayerTest, EuclideanMatchesGivenValues) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    Shape shape;
    std::vector<double> a, b;
    // The sum of squared differences divided by twice the number of items.
    double loss;
    std::vector<double> diff;  // bottom 0's; bottom 1's is its negation
  };
  // In the first case four differences of 1 over 2 items give 4 / (2 * 2) = 1, and each gradient
  // element is (a - b) / num = 0.5. In the mixed case the squares add up to 18, so the loss is 18
  // / 4 = 4.5.
  const std::vector<Case> cases = {
      {"a - b = 1 everywhere, num 2",
       Shape{2, 2, 1, 1},
       {1, 2, 3, 4},
       {0, 1, 2, 3},
       1,
       {0.5, 0.5, 0.5, 0.5}},
      {"mixed",
       Shape{2, 1, 1, 3},
       {1, -2, 0.5, 0, 4, 4},
       {0, 0, 0.5, 2, 1, 4},
       (1 + 4 + 0 + 4 + 9 + 0) / 4.0,
       {0.5, -1, 0, -1, 1.5, 0}},
      {"equal bottoms", Shape{1, 3, 1, 1}, {1, 2, 3}, {1, 2, 3}, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Both bottoms get their gradient whether or not it was asked for, so the expectations do not
    // depend on the flag.
    for (const bool compute_bottom_diff : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (compute_bottom_diff ? "" : ", compute_bottom_diff false"));
      LossRun<Dtype> run(TypedParam("euclidean_loss"), {c.shape, c.shape});
      run.Write({c.a, c.b});
      EXPECT_TRUE(Near(run.Pass(compute_bottom_diff), c.loss, Tolerance<Dtype>::kExact));
      ExpectNear(BlobDiff(*run.bottoms[0]), c.diff, Tolerance<Dtype>::kExact, "bottom 0 diff");
      // The loss depends only on a - b, so moving b has the opposite effect of moving a.
      std::vector<double> negated;
      for (const double d : c.diff) negated.push_back(-d);
      ExpectNear(BlobDiff(*run.bottoms[1]), negated, Tolerance<Dtype>::kExact, "bottom 1 diff");
    }
  }
}

// ---- accuracy ----

TYPED_TEST(LossLayerTest, AccuracyMatchesGivenValues) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    Shape shape;
    std::vector<double> x;
    std::vector<double> labels;
    // Kept in the element type because it is compared exactly, while logprob goes through a
    // tolerance.
    Dtype accuracy;
    double logprob;
  };
  // A comparison with a NaN is false, so a NaN cannot replace the best value found so far. In the
  // last case the largest values sit at indices 0, 1 and 0 against labels 0, 1 and 1, so two items
  // of three are right.
  const std::vector<Case> cases = {
      // Index 0 wins the tie.
      {"tie, label 1", Shape{1, 3, 1, 1}, {0.4, 0.4, 0.2}, {1}, Dtype(0), -std::log(0.4)},
      {"tie, label 0", Shape{1, 3, 1, 1}, {0.4, 0.4, 0.2}, {0}, Dtype(1), -std::log(0.4)},
      // No value above the lowest float: index 0. The NaN passes the floor.
      {"all -inf", Shape{1, 3, 1, 1}, {-kInf, -kInf, -kInf}, {0}, Dtype(1), kFloorLoss},
      {"all NaN", Shape{1, 1, 3, 1}, {kNaN, kNaN, kNaN}, {0}, Dtype(1), kNaN},
      {"NaN never wins", Shape{1, 3, 1, 1}, {kNaN, 0.1, 0.2}, {2}, Dtype(1), -std::log(0.2)},
      // 2 / 3 in the element type: 0.6666667 in float.
      {"2 of 3 right",
       Shape{3, 2, 1, 1},
       {0.9, 0.1, 0.3, 0.7, 0.6, 0.4},
       {0, 1, 1},
       Dtype(2) / Dtype(3),
       -(std::log(0.9) + std::log(0.7) + std::log(0.4)) / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossRun<Dtype> run(TypedParam("accuracy"), {c.shape, Shape{c.shape.num, 1, 1, 1}}, 1);
    run.Write({c.x, c.labels});
    // Only the forward pass is run: the backward pass of this layer stops the process.
    run.layer->Forward(run.bottoms, &run.tops);
    const Blob<Dtype>& top = *run.tops[0];
    // The top always holds two values, the share of right items and then the mean of -log of the
    // label's value, whatever the shape of the bottoms. The reads below depend on that.
    ASSERT_EQ(ShapeName(Shape{top.num(), top.channels(), top.height(), top.width()}), "1x2x1x1");
    EXPECT_EQ(top.cpu_data()[0], c.accuracy);
    EXPECT_TRUE(Near(top.cpu_data()[1], c.logprob, Tolerance<Dtype>::kExact))
        << top.cpu_data()[1] << " vs " << c.logprob;
  }
}

TEST(AccuracyLayerTest, TwoOfThreeIsTheFloatQuotient) {
  LossRun<float> run(TypedParam("accuracy"), {Shape{3, 2, 1, 1}, Shape{3, 1, 1, 1}}, 1);
  run.Write({{0.9, 0.1, 0.3, 0.7, 0.6, 0.4}, {0, 1, 1}});
  run.layer->Forward(run.bottoms, &run.tops);
  // The literal rounds to the float nearest to 2 / 3, so exact comparison works. The last item is
  // the wrong one, with 0.6 at index 0 against label 1.
  EXPECT_EQ(run.tops[0]->cpu_data()[0], 0.6666667f);
}

// googletest runs suites whose names end in DeathTest before the others, so the ending of this
// name affects the order.
template <typename TypeParam>
class AccuracyLayerDeathTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(AccuracyLayerDeathTest, TestDtypesAndDevices);

// A net whose backward pass reaches the accuracy layer is misconfigured.
TYPED_TEST(AccuracyLayerDeathTest, BackwardStops) {
  typedef typename TypeParam::Dtype Dtype;
  // Set-up and the forward pass have to succeed for this message to appear, since it comes from
  // the backward pass at the end of Pass.
  EXPECT_FATAL(
      {
        LossRun<Dtype> run(TypedParam("accuracy"), {Shape{2, 2, 1, 1}, Shape{2, 1, 1, 1}}, 1);
        run.Write({{0.5, 0.5, 0.1, 0.9}, {0, 1}});
        run.Pass();
      },
      "Not Implemented Yet: layer accuracy (accuracy) has no backward pass");
}

// ---- refused set-ups and labels, all four layers ----

// SetUp of type over bottoms of the given shapes, num_tops tops; in_place makes top 0 bottom 0.
void SetUpLayer(const LayerParameter& param, const std::vector<Shape>& shapes, int num_tops,
                bool in_place = false) {
  // No pass is run and no values are written, so only set-up itself can stop the process.
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
  std::vector<std::unique_ptr<Blob<float>>> owned;
  std::vector<Blob<float>*> bottoms, tops;
  for (const Shape& s : shapes) {
    owned.emplace_back(new Blob<float>(s.num, s.channels, s.height, s.width));
    bottoms.push_back(owned.back().get());
  }
  for (int t = 0; t < num_tops; ++t) {
    owned.emplace_back(new Blob<float>());
    tops.push_back(owned.back().get());
  }
  // The blob made for top 0 stays owned but is no longer pointed to by tops. This needs at least
  // one top.
  if (in_place) tops[0] = bottoms[0];
  layer->SetUp(bottoms, &tops);
}

TEST(LossLayerDeathTest, RefusesBadSetUps) {
  TempDir dir;
  LayerParameter infogain = TypedParam("infogain_loss");
  infogain.set_source(dir.File("H.binaryproto"));
  // The matrix fits the 3 classes of scores, so the infogain rows fail for their own reason and
  // not because of the file.
  WriteMatrix(infogain.source(), Shape{1, 1, 3, 3}, Identity(3));
  const LayerParameter multinomial = TypedParam("multinomial_logistic_loss");
  const LayerParameter euclidean = TypedParam("euclidean_loss");
  const LayerParameter accuracy = TypedParam("accuracy");
  const Shape scores{2, 3, 1, 1}, labels{2, 1, 1, 1};
  struct Case {
    LayerParameter param;
    std::vector<Shape> shapes;
    int num_tops;
    std::string text;
    // Rows that leave this out get false; only the last one works in place.
    bool in_place = false;
  };
  // Each row breaks one condition and keeps the others, so the check named in its text is the one
  // that is reached. The texts are fragments of the messages.
  const std::vector<Case> cases = {
      {multinomial,
       {scores},
       0,
       "bottom.size() == 2 (1 vs. 2) Loss Layer takes two blobs as input."},
      {multinomial, {scores, labels}, 1, "top->size() == 0 (1 vs. 0) Loss Layer takes no output."},
      {infogain, {scores, labels}, 1, "top->size() == 0 (1 vs. 0) Loss Layer takes no output."},
      {euclidean, {scores, scores}, 1, "top->size() == 0 (1 vs. 0) Loss Layer takes no as output."},
      {accuracy,
       {scores},
       1,
       "bottom.size() == 2 (1 vs. 2) Accuracy Layer takes two blobs as input."},
      {accuracy, {scores, labels}, 0, "top->size() == 1 (0 vs. 1) Accuracy Layer takes 1 output."},
      {multinomial,
       {scores, Shape{3, 1, 1, 1}},
       0,
       "bottom[0]->num() == bottom[1]->num() (2 vs. 3) The data and label should have the same "
       "number."},
      {euclidean,
       {scores, Shape{3, 3, 1, 1}},
       0,
       "The data and label should have the same number."},
      {multinomial, {scores, Shape{2, 2, 1, 1}}, 0, "bottom[1]->channels() == 1 (2 vs. 1)"},
      {accuracy, {scores, Shape{2, 1, 2, 1}}, 1, "bottom[1]->height() == 1 (2 vs. 1)"},
      {infogain, {scores, Shape{2, 1, 1, 2}}, 0, "bottom[1]->width() == 1 (2 vs. 1)"},
      {euclidean,
       {scores, Shape{2, 2, 1, 1}},
       0,
       "bottom[0]->channels() == bottom[1]->channels() (3 vs. 2)"},
      {euclidean,
       {Shape{2, 1, 2, 1}, Shape{2, 1, 3, 1}},
       0,
       "bottom[0]->height() == bottom[1]->height() (2 vs. 3)"},
      {euclidean,
       {Shape{2, 1, 1, 2}, Shape{2, 1, 1, 1}},
       0,
       "bottom[0]->width() == bottom[1]->width() (2 vs. 1)"},
      // No items, or items without values: the passes divide by num and index item rows.
      {multinomial,
       {Shape{0, 3, 1, 1}, Shape{0, 1, 1, 1}},
       0,
       "MultinomialLogisticLoss Layer needs at least one item: bottom 0 has num 0."},
      {infogain,
       {Shape{0, 3, 1, 1}, Shape{0, 1, 1, 1}},
       0,
       "InfogainLoss Layer needs at least one item: bottom 0 has num 0."},
      {euclidean,
       {Shape{0, 3, 1, 1}, Shape{0, 3, 1, 1}},
       0,
       "EuclideanLoss Layer needs at least one item: bottom 0 has num 0."},
      {accuracy,
       {Shape{2, 0, 1, 1}, labels},
       1,
       "Accuracy Layer needs at least one value per item: bottom 0 has 0 x 1 x 1 values per "
       "item."},
      {accuracy,
       {scores, labels},
       1,
       "Layer accuracy (accuracy) cannot work in place: its top 0 is its bottom 0.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FATAL(SetUpLayer(c.param, c.shapes, c.num_tops, c.in_place), c.text);
  }
}

// Every label is checked where it indexes: finite and within 0 ... dim - 1 after truncation.
TEST(LossLayerDeathTest, RefusesLabelsOutsideTheClasses) {
  TempDir dir;
  LayerParameter infogain = TypedParam("infogain_loss");
  infogain.set_source(dir.File("H.binaryproto"));
  // A valid matrix for 3 classes lets set-up pass, so the label is what stops the run.
  WriteMatrix(infogain.source(), Shape{1, 1, 3, 3}, Identity(3));
  struct Case {
    LayerParameter param;
    const char* layer;
    int num_tops;
    // The value is kept as a double so that it can hold what no int can. For 1e10, infinity or NaN
    // a test made after conversion to int would come too late, as that conversion is undefined.
    double label;
    // The label as the message prints it: 1e10 appears as "1e+10".
    const char* shown;
  };
  // The helper's own cases are tested with the softmax layers; here each layer shows it calls it.
  const Case layers[] = {
      {TypedParam("multinomial_logistic_loss"), "MultinomialLogisticLoss Layer", 0, 3, "3"},
      {TypedParam("multinomial_logistic_loss"), "MultinomialLogisticLoss Layer", 0, kNaN, "nan"},
      {TypedParam("multinomial_logistic_loss"), "MultinomialLogisticLoss Layer", 0, 1e10, "1e+10"},
      {infogain, "InfogainLoss Layer", 0, -1, "-1"},
      {TypedParam("accuracy"), "Accuracy Layer", 1, kInf, "inf"},
  };
  for (const Case& c : layers) {
    const std::string text = std::string(c.layer) + ": label " + c.shown +
                             " is not a class index in [0, 3) for 3 classes.";
    SCOPED_TRACE(text);
    // The bad label belongs to the second item and the first has the valid label 0, so the check
    // has to go beyond the first item. For accuracy it has to stop the forward pass, or the
    // message about the missing backward pass would come instead.
    EXPECT_FATAL(
        {
          LossRun<float> run(c.param, {Shape{2, 3, 1, 1}, Shape{2, 1, 1, 1}}, c.num_tops);
          run.Write({{0.2, 0.3, 0.5, 0.1, 0.1, 0.8}, {0, c.label}});
          run.Pass();
        },
        text);
  }
}

// ---- through the harness: finite differences of the returned loss ----

TEST(LossHarnessTest, MultinomialPassesHarness) {
  // The shapes run from one item with one class to 3 items whose 2 x 2 x 2 values make 8 classes.
  for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{2, 3, 1, 1}, Shape{3, 2, 2, 2}}) {
    LayerCase c("multinomial_logistic_loss " + ShapeName(shape));
    c.param = TypedParam("multinomial_logistic_loss");
    // Probabilities well above the floor, where the loss is smooth.
    c.bottoms = {BottomSpec(shape, BlobFill::Uniform(3, 0.1, 1)),
                 BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, shape.count() / shape.num, 4)};
    c.num_tops = 0;
    c.objective = Objective::kLoss;
    CheckLayer(c);
  }
}

TEST(LossHarnessTest, InfogainPassesHarness) {
  TempDir dir;
  for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{2, 3, 1, 1}, Shape{3, 2, 2, 1}}) {
    const int dim = shape.count() / shape.num;
    LayerCase c("infogain_loss " + ShapeName(shape));
    c.param = TypedParam("infogain_loss");
    // The classes number 1, 3 and 4 for the three shapes, so each shape gets a file of its own.
    c.param.set_source(dir.File("H" + std::to_string(dim)));
    // The file has to exist before CheckLayer builds the layer that reads it. Random weights make
    // every class count, unlike an identity matrix.
    WriteMatrix(c.param.source(), Shape{1, 1, dim, dim},
                BlobFill::Uniform(5, 0, 2).Generate(dim * dim));
    c.bottoms = {BottomSpec(shape, BlobFill::Uniform(3, 0.1, 1)),
                 BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, dim, 4)};
    c.num_tops = 0;
    c.objective = Objective::kLoss;
    CheckLayer(c);
  }
}

// Both bottoms are gradient-checked: bottom 1 gets the negated gradient.
TEST(LossHarnessTest, EuclideanPassesHarness) {
  for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{2, 3, 1, 1}, Shape{2, 3, 4, 5}}) {
    LayerCase c("euclidean_loss " + ShapeName(shape));
    c.param = TypedParam("euclidean_loss");
    // The seeds differ so that the bottoms do too. Equal bottoms would have a gradient of 0
    // everywhere, and a layer that only wrote zeros would pass.
    c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(3)),
                 BottomSpec(shape, BlobFill::Gaussian(4))};
    c.num_tops = 0;
    c.objective = Objective::kLoss;
    CheckLayer(c);
  }
}

// Accuracy has no gradient: its forward pass is compared device against host.
TEST(LossHarnessTest, AccuracyDeviceMatchesHost) {
  for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{4, 3, 1, 1}, Shape{3, 2, 2, 2}}) {
    LayerCase c("accuracy " + ShapeName(shape));
    c.param = TypedParam("accuracy");
    c.bottoms = {BottomSpec(shape, BlobFill::Uniform(3, 0, 1), false),
                 BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, shape.count() / shape.num, 4)};
    // Nothing is left for a gradient check, and the harness treats that as a failure of the case.
    // The test therefore runs the two forward passes itself instead of calling CheckLayer.
    c.skip_gradient = [](const GradientPoint&) { return true; };
    // The mode is global, so each run is built and run forward before the mode changes for the
    // next one.
    Norix::set_mode(Norix::CPU);
    LayerRun<float> host(c);
    host.Forward();
    Norix::set_mode(Norix::GPU);
    LayerRun<float> device(c);
    device.Forward();
    // Restores the host mode before the results are read, so that the device mode does not carry
    // over into later tests.
    Norix::set_mode(Norix::CPU);
    // The comparison has no tolerance, so both values in the top have to agree to the last bit.
    EXPECT_EQ(DataOf(host.top(0)), DataOf(device.top(0))) << c.name;
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
