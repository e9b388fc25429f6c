// The generative losses: "generative_loss" and "semisup_generative_loss".
#include <cfloat>
#include <cmath>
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

const double kInf = std::numeric_limits<double>::infinity();

LayerParameter TypedParam(const std::string& type) {
  LayerParameter param;
  param.set_name(type);
  param.set_type(type);
  return param;
}

// Exposes the semi-supervised layer's effective labels.
template <typename Dtype>
class SemisuperProbe : public SemisuperGenerativeLossLayer<Dtype> {
 public:
  using SemisuperGenerativeLossLayer<Dtype>::SemisuperGenerativeLossLayer;
  std::vector<Dtype> effective_labels() const { return BlobData(this->effective_label_); }
};

// One forward and backward pass over given scores and labels; a semi-supervised run goes
// through the probe.
template <typename Dtype>
struct GenerativeRun {
  GenerativeRun(const std::string& type, const Shape& scores, const Shape& labels)
      : layer(type == "semisup_generative_loss"
                  ? static_cast<Layer<Dtype>*>(new SemisuperProbe<Dtype>(TypedParam(type)))
                  : GetLayer<Dtype>(TypedParam(type))),
        score_blob(scores.num, scores.channels, scores.height, scores.width),
        label_blob(labels.num, labels.channels, labels.height, labels.width),
        bottoms{&score_blob, &label_blob} {
    layer->SetUp(bottoms, &tops);
  }
  Dtype Pass(const std::vector<double>& x, const std::vector<double>& y,
             bool compute_bottom_diff = true) {
    FillBlob(&score_blob, std::vector<Dtype>(x.begin(), x.end()));
    FillBlob(&label_blob, std::vector<Dtype>(y.begin(), y.end()));
    Dtype* stale = score_blob.mutable_cpu_diff();
    for (int i = 0; i < score_blob.count(); ++i) stale[i] = Dtype(55);
    Dtype* label_stale = label_blob.mutable_cpu_diff();
    for (int i = 0; i < label_blob.count(); ++i) label_stale[i] = Dtype(66);
    layer->Forward(bottoms, &tops);
    return layer->Backward(tops, compute_bottom_diff, &bottoms);
  }
  std::vector<Dtype> effective_labels() {
    return static_cast<SemisuperProbe<Dtype>&>(*layer).effective_labels();
  }

  std::unique_ptr<Layer<Dtype>> layer;
  Blob<Dtype> score_blob;
  Blob<Dtype> label_blob;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

// The loss terms and gradient written out in double from their definition: for item i of label
// y, w(i, j) = softmax over j of x[j][y]; term(i) = -log(N w(i, i)); the gradient at x[j][y] is
// (w(i, j) - [i = j]) / N summed over the labelled items i, and an unlabelled item (its best
// class as label) adds 0.1 / dim of its own gradient and no term.
struct Expected {
  double sum = 0;  // of the labelled items' terms
  std::vector<double> diff;
};
Expected Reference(const Shape& shape, const std::vector<double>& x,
                   const std::vector<double>& labels) {
  const int n = shape.num;
  const int dim = shape.count() / n;
  Expected e;
  e.diff.assign(shape.count(), 0);
  for (int i = 0; i < n; ++i) {
    int y = static_cast<int>(std::trunc(labels[i]));
    const bool unlabelled = y == -1;
    if (unlabelled) {
      double best = -FLT_MAX;
      for (int k = 0; k < dim; ++k) {
        if (x[i * dim + k] > best) {
          best = x[i * dim + k];
          y = k;
        }
      }
      if (y == -1) continue;
    }
    double m = -kInf, s = 0;
    for (int j = 0; j < n; ++j) m = std::max(m, x[j * dim + y]);
    for (int j = 0; j < n; ++j) s += std::exp(x[j * dim + y] - m);
    const double factor = unlabelled ? 0.1 / dim : 1;
    for (int j = 0; j < n; ++j) {
      const double w = std::exp(x[j * dim + y] - m) / s;
      e.diff[j * dim + y] += factor * (w - (i == j ? 1 : 0)) / n;
    }
    if (!unlabelled) e.sum += std::log(s / n) - (x[i * dim + y] - m);
  }
  return e;
}

template <typename TypeParam>
class GenerativeLossTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(GenerativeLossTest, TestDtypesAndDevices);

struct BatchCase {
  const char* name;
  Shape shape;
  std::vector<double> x;
  std::vector<double> labels;
};

const std::vector<BatchCase>& LabelledCases() {
  static const std::vector<BatchCase> cases = {
      // Both items read the column (2, 0): weights (0.8808, 0.1192), terms -0.5662 and 1.4338.
      {"two items, scores ((2, 0), (0, 0)), labels (0, 0)",
       Shape{2, 2, 1, 1},
       {2, 0, 0, 0},
       {0, 0}},
      {"equal scores, one label", Shape{3, 2, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}},
      {"equal scores, two labels", Shape{4, 3, 1, 1}, std::vector<double>(12, -0.5), {0, 2, 2, 1}},
      {"three items over c, h, w; labels truncated",
       Shape{3, 2, 1, 2},
       {0.5, -1, 2, 0.25, 1, 1.5, -0.5, 0, -2, 0.75, 1, 3},
       {1.9, 3, 0}},
  };
  return cases;
}

TYPED_TEST(GenerativeLossTest, TwoItemCase) {
  typedef typename TypeParam::Dtype Dtype;
  const double tol = 1e-4;  // the values are given to four places
  for (const char* type : {"generative_loss", "semisup_generative_loss"}) {
    SCOPED_TRACE(type);
    GenerativeRun<Dtype> run(type, Shape{2, 2, 1, 1}, Shape{2, 1, 1, 1});
    const Dtype loss = run.Pass({2, 0, 0, 0}, {0, 0});
    EXPECT_NEAR(loss, std::string(type) == "generative_loss" ? 0.4338 : 0.8676, tol);
    const std::vector<Dtype> diff = BlobDiff(run.score_blob);
    const double expected[] = {0.3808, 0, -0.3808, 0};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(diff[i], expected[i], tol) << "element " << i;
    EXPECT_EQ(BlobDiff(run.label_blob), std::vector<Dtype>(2, Dtype(66)));
  }
}

// "generative_loss" returns the mean of the terms, "semisup_generative_loss" their sum, both
// with the same gradient, written whatever compute_bottom_diff says.
TYPED_TEST(GenerativeLossTest, LabelledBatchesMatchTheReference) {
  typedef typename TypeParam::Dtype Dtype;
  for (const BatchCase& c : LabelledCases()) {
    const Expected e = Reference(c.shape, c.x, c.labels);
    for (const bool compute_bottom_diff : {true, false}) {
      for (const char* type : {"generative_loss", "semisup_generative_loss"}) {
        SCOPED_TRACE(std::string(c.name) + ", " + type +
                     (compute_bottom_diff ? "" : ", compute_bottom_diff false"));
        GenerativeRun<Dtype> run(type, c.shape, Shape{c.shape.num, 1, 1, 1});
        const Dtype loss = run.Pass(c.x, c.labels, compute_bottom_diff);
        const double expected_loss =
            std::string(type) == "generative_loss" ? e.sum / c.shape.num : e.sum;
        EXPECT_TRUE(Near(loss, expected_loss, Tolerance<Dtype>::kExact))
            << loss << " vs " << expected_loss;
        const std::vector<Dtype> diff = BlobDiff(run.score_blob);
        for (size_t i = 0; i < diff.size(); ++i) {
          EXPECT_TRUE(Near(diff[i], e.diff[i], Tolerance<Dtype>::kExact))
              << "element " << i << ": " << diff[i] << " vs " << e.diff[i];
        }
      }
    }
  }
}

// Every weight 1/N and S(i) = N: the loss is 0 and with one shared label so is the gradient.
TYPED_TEST(GenerativeLossTest, EqualScoresGiveZeroLoss) {
  typedef typename TypeParam::Dtype Dtype;
  GenerativeRun<Dtype> run("generative_loss", Shape{3, 2, 1, 1}, Shape{3, 1, 1, 1});
  EXPECT_NEAR(run.Pass(std::vector<double>(6, 0.7), {1, 1, 1}), 0, Tolerance<Dtype>::kExact);
  for (const Dtype d : BlobDiff(run.score_blob)) EXPECT_NEAR(d, 0, Tolerance<Dtype>::kExact);
}

TYPED_TEST(GenerativeLossTest, UnlabelledItems) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    Shape shape;
    std::vector<double> x;
    std::vector<double> labels;
    std::vector<double> effective;
  };
  const std::vector<Case> cases = {
      // Ties keep the earlier index.
      {"scores (1, 3, 3)", Shape{1, 3, 1, 1}, {1, 3, 3}, {-1}, {1}},
      {"all unlabelled", Shape{3, 2, 1, 1}, {0.5, 1, 2, -1, 0, 0}, {-1, -1, -1}, {1, 0, 0}},
      {"mixed, -1.5 reads as -1",
       Shape{3, 3, 1, 1},
       {0.1, 0.2, 0.3, 1, -1, 0.5, 2, 2, 1},
       {0, -1.5, 2},
       {0, 0, 2}},
      // No score above the lowest float: the item keeps -1 and contributes nothing.
      {"unlabelled item of -inf scores",
       Shape{2, 2, 1, 1},
       {-kInf, -kInf, 1, 0.5},
       {-1, 1},
       {-1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerativeRun<Dtype> run("semisup_generative_loss", c.shape, Shape{c.shape.num, 1, 1, 1});
    const Dtype loss = run.Pass(c.x, c.labels);
    EXPECT_EQ(run.effective_labels(), std::vector<Dtype>(c.effective.begin(), c.effective.end()));
    const Expected e = Reference(c.shape, c.x, c.labels);
    EXPECT_TRUE(Near(loss, e.sum, Tolerance<Dtype>::kExact)) << loss << " vs " << e.sum;
    const std::vector<Dtype> diff = BlobDiff(run.score_blob);
    for (size_t i = 0; i < diff.size(); ++i) {
      EXPECT_TRUE(Near(diff[i], e.diff[i], Tolerance<Dtype>::kExact))
          << "element " << i << ": " << diff[i] << " vs " << e.diff[i];
    }
  }
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Position 23 of the N x N weights exists from N = 5 on: N lines per pass there, none below.
TEST(GenerativeLossTraceTest, WeightLineOnlyWhereThePositionExists) {
  for (const int n : {1, 4, 5, 6}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    GenerativeRun<float> run("generative_loss", Shape{n, 2, 1, 1}, Shape{n, 1, 1, 1});
    InfoLogCapture capture;
    run.Pass(BlobFill::Gaussian(3).Generate(2 * n), std::vector<double>(n, 0));
    EXPECT_EQ(Occurrences(capture.Stop(), "sampleweight_data[23] = "), n >= 5 ? n : 0);
  }
}

// ---- refused set-ups and labels ----

void SetUpGenerative(const std::string& type, const Shape& scores, const Shape& labels,
                     int num_bottoms = 2, int num_tops = 0) {
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(TypedParam(type)));
  Blob<float> a(scores.num, scores.channels, scores.height, scores.width);
  Blob<float> b(labels.num, labels.channels, labels.height, labels.width);
  Blob<float> t;
  std::vector<Blob<float>*> bottoms{&a, &b}, tops{&t};
  bottoms.resize(num_bottoms);
  tops.resize(num_tops);
  layer->SetUp(bottoms, &tops);
}

TEST(GenerativeLossDeathTest, RefusesBadSetUps) {
  const Shape scores{3, 2, 1, 1}, labels{3, 1, 1, 1};
  for (const std::string name : {"GenerativeLoss", "SemisuperGenerativeLoss"}) {
    const std::string type =
        name == "GenerativeLoss" ? "generative_loss" : "semisup_generative_loss";
    SCOPED_TRACE(type);
    EXPECT_FATAL(SetUpGenerative(type, scores, labels, 1),
                 "bottom.size() == 2 (1 vs. 2) " + name + " Layer takes a single blob as input.");
    EXPECT_FATAL(SetUpGenerative(type, scores, labels, 2, 1),
                 "top->size() == 0 (1 vs. 0) " + name + " Layer takes no blob as output.");
    EXPECT_FATAL(SetUpGenerative(type, Shape{0, 2, 1, 1}, Shape{0, 1, 1, 1}),
                 name + " Layer needs at least one item: bottom 0 has num 0.");
    EXPECT_FATAL(SetUpGenerative(type, Shape{3, 0, 2, 1}, labels),
                 name +
                     " Layer needs at least one value per item: bottom 0 has 0 x 2 x 1 values "
                     "per item.");
    // Labels may come in any shape, one value per item at least.
    EXPECT_FATAL(SetUpGenerative(type, scores, Shape{1, 2, 1, 1}),
                 name +
                     " Layer needs one label per item: the label blob holds 2 values for 3 "
                     "items.");
  }
}

TEST(GenerativeLossDeathTest, RefusesLabelsOutsideTheClasses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* type;
    const char* layer;
    double label;
    const char* shown;
  };
  const Case cases[] = {
      {"generative_loss", "GenerativeLoss Layer", 2, "2"},
      {"generative_loss", "GenerativeLoss Layer", -1, "-1"},
      {"generative_loss", "GenerativeLoss Layer", nan, "nan"},
      {"semisup_generative_loss", "SemisuperGenerativeLoss Layer", 2, "2"},
      {"semisup_generative_loss", "SemisuperGenerativeLoss Layer", -2, "-2"},
      {"semisup_generative_loss", "SemisuperGenerativeLoss Layer", kInf, "inf"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.layer) + ": label " + c.shown +
                             " is not a class index in [0, 2) for 2 classes.";
    SCOPED_TRACE(text);
    EXPECT_FATAL(
        {
          GenerativeRun<float> run(c.type, Shape{2, 2, 1, 1}, Shape{2, 1, 1, 1});
          run.Pass({1, 2, 3, 4}, {0, c.label});
        },
        text);
  }
}

// ---- through the harness, labels held fixed ----

const Shape kHarnessShapes[] = {Shape{1, 1, 1, 1}, Shape{2, 2, 1, 1}, Shape{3, 4, 1, 1},
                                Shape{6, 2, 2, 1}};

// The semi-supervised layer returns the sum of its terms while its gradient is that of their
// mean; this view divides the returned loss by N so that the finite differences of the mean can
// be compared with the layer's gradient.
template <typename Dtype>
class SemisuperMeanLoss : public SemisuperGenerativeLossLayer<Dtype> {
 public:
  using SemisuperGenerativeLossLayer<Dtype>::SemisuperGenerativeLossLayer;

 protected:
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override {
    return SemisuperGenerativeLossLayer<Dtype>::Backward_cpu(top, compute_bottom_diff, bottom) /
           (*bottom)[0]->num();
  }
};

TEST(GenerativeLossHarnessTest, BothLayersPassHarness) {
  for (const char* type : {"generative_loss", "semisup_generative_loss"}) {
    for (const Shape& shape : kHarnessShapes) {
      LayerCase c(std::string(type) + " " + ShapeName(shape));
      c.param = TypedParam(type);
      if (std::string(type) == "semisup_generative_loss") {
        c.make = MakerOf<SemisuperMeanLoss>();
      }
      const int dim = shape.count() / shape.num;
      c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(shape.count(), 0, 2)),
                   BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, dim, 12)};
      c.num_tops = 0;
      c.objective = Objective::kLoss;
      CheckLayer(c);
    }
  }
}

// Unlabelled items add a gradient that is not the returned loss's (they have no loss term), so
// their batches are compared device against host only.
TEST(GenerativeLossHarnessTest, SemisuperWithUnlabelledItemsDeviceMatchesHost) {
  LayerCase c("semisup_generative_loss with unlabelled items");
  c.param = TypedParam("semisup_generative_loss");
  c.bottoms = {BottomSpec(Shape{5, 3, 1, 1}, BlobFill::Gaussian(21)),
               BottomSpec(Shape{5, 1, 1, 1}, BlobFill::Values({-1, 2, -1, 0, -1}), false)};
  c.num_tops = 0;
  c.objective = Objective::kLoss;
  CheckDeviceMatchesHost(c);
}

}  // namespace
}  // namespace testing
}  // namespace norix
