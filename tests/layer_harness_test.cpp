// The harness must pass correct layers and catch wrong ones: small layers defined here, each
// with one known fault, go through its checks and the failures it reports are inspected.
#include <gtest/gtest-spi.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// The messages of the failures that check reports (they are intercepted, not counted).
std::vector<std::string> FailuresOf(const std::function<void()>& check) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The reporter is in force only inside this block, and its destructor puts the previous one
    // back, so later failures count again. The check has to report on this thread: a failure
    // raised on another thread would not be intercepted.
    check();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    messages.push_back(results.GetTestPartResult(i).message());
  }
  return messages;
}

::testing::AssertionResult AnyMentions(const std::vector<std::string>& failures,
                                       const std::string& text) {
  // One match is enough. An empty list ends in the failure below, so a check that reported nothing
  // cannot pass for one that reported the text.
  for (const std::string& f : failures) {
    if (f.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  // The intercepted failures are not printed anywhere else, so the whole list goes into this
  // message.
  result << "no failure mentions \"" << text << "\"; failures:";
  for (const std::string& f : failures) result << "\n" << f;
  return result;
}

// No failures give the empty string, so comparing with "" asserts that a check passed and prints
// the failures if it did not. The newline after each one makes even a failure without text
// visible.
std::string Joined(const std::vector<std::string>& failures) {
  std::string all;
  for (const std::string& f : failures) all += f + "\n";
  return all;
}

// top = scale * x, one top shaped like the one bottom.
template <typename Dtype>
class ElementwiseLayer : public Layer<Dtype> {
 public:
  explicit ElementwiseLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  // Every top is shaped, so the layer with two tops can inherit this. A top that is bottom 0
  // itself, the in-place case, already has the right shape and is left alone.
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override {
    for (Blob<Dtype>* t : *top) {
      if (t != bottom[0]) {
        t->Reshape(bottom[0]->num(), bottom[0]->channels(), bottom[0]->height(),
                   bottom[0]->width());
      }
    }
  }

 protected:
  // F is the forward value of one element and G its share of the chain rule, the top diff d times
  // the slope at x. Most faulty layers below override just these two and inherit the blob
  // handling.
  virtual Dtype F(Dtype x) const { return 2 * x; }
  // The x passed in is read during the backward pass. In place, the forward pass has overwritten
  // it by then, so an in-place case needs a G that ignores x, as this one does.
  virtual Dtype G(Dtype d, Dtype /*x*/) const { return 2 * d; }
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override {
    const Dtype* in = bottom[0]->cpu_data();
    Dtype* out = (*top)[0]->mutable_cpu_data();
    // In place, in and out are the same array. Each element is read before its own slot is written
    // and no other slot is touched, so the result is still right.
    for (int i = 0; i < bottom[0]->count(); ++i) out[i] = F(in[i]);
  }
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool compute_bottom_diff,
                     std::vector<Blob<Dtype>*>* bottom) override {
    // The return value is the layer's loss, which is 0 here and in the other layers that have
    // tops. Without a request for the gradient the bottom's diff keeps its old contents.
    if (!compute_bottom_diff) return 0;
    const Dtype* in = (*bottom)[0]->cpu_data();
    const Dtype* d = top[0]->cpu_diff();
    Dtype* out = (*bottom)[0]->mutable_cpu_diff();
    // Plain assignment makes the result independent of what the diff held before.
    for (int i = 0; i < (*bottom)[0]->count(); ++i) out[i] = G(d[i], in[i]);
    return 0;
  }
};

// Backward gives 3 * d for a forward of 2 * x.
template <typename Dtype>
class MisScaledLayer : public ElementwiseLayer<Dtype> {
 public:
  using ElementwiseLayer<Dtype>::ElementwiseLayer;

 protected:
  // For d = 1 the layer reports 3 where the forward slope is 2, and since x plays no part, every
  // element with a nonzero d is wrong.
  Dtype G(Dtype d, Dtype) const override { return 3 * d; }
};

// The device pass adds 1e-3 to every output.
template <typename Dtype>
class DeviceOffsetLayer : public ElementwiseLayer<Dtype> {
 public:
  using ElementwiseLayer<Dtype>::ElementwiseLayer;

 protected:
  void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override {
    // Running the host pass first makes the constant offset the only difference between the two
    // sides.
    this->Forward_cpu(bottom, top);
    Dtype* out = (*top)[0]->mutable_cpu_data();
    for (int i = 0; i < (*top)[0]->count(); ++i) out[i] += Dtype(1e-3);
  }
};

// |x| with the derivative -1 at 0: right everywhere except at the kink.
template <typename Dtype>
class AbsLayer : public ElementwiseLayer<Dtype> {
 public:
  using ElementwiseLayer<Dtype>::ElementwiseLayer;

 protected:
  Dtype F(Dtype x) const override { return std::fabs(x); }
  // The comparison is false at 0, so that point takes the -d branch together with the negative
  // values.
  Dtype G(Dtype d, Dtype x) const override { return x > 0 ? d : -d; }
};

// top = x * x, but Backward writes 2x whatever the top diff says.
template <typename Dtype>
class IgnoresTopDiffLayer : public ElementwiseLayer<Dtype> {
 public:
  using ElementwiseLayer<Dtype>::ElementwiseLayer;

 protected:
  Dtype F(Dtype x) const override { return x * x; }
  // This is right only where the top diff is 1, which is what differentiating the plain sum of the
  // top gives. Any other weighting of the outputs exposes it.
  Dtype G(Dtype, Dtype x) const override { return 2 * x; }
};

// The right gradient, added to whatever the bottom's diff held instead of replacing it.
template <typename Dtype>
class AccumulatingLayer : public ElementwiseLayer<Dtype> {
 public:
  using ElementwiseLayer<Dtype>::ElementwiseLayer;

 protected:
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool,
                     std::vector<Blob<Dtype>*>* bottom) override {
    const Dtype* d = top[0]->cpu_diff();
    Dtype* out = (*bottom)[0]->mutable_cpu_diff();
    // With a diff of zeros beforehand this equals the correct gradient, so the fault shows only if
    // the diff holds something else before the pass.
    for (int i = 0; i < (*bottom)[0]->count(); ++i) out[i] += 2 * d[i];
    return 0;
  }
};

// top 0 = x, top 1 = x * x.
template <typename Dtype>
class TwoTopsLayer : public ElementwiseLayer<Dtype> {
 public:
  using ElementwiseLayer<Dtype>::ElementwiseLayer;

 protected:
  // Both tops are indexed without a check, so a case for this layer has to ask for two.
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override {
    const Dtype* in = bottom[0]->cpu_data();
    for (int i = 0; i < bottom[0]->count(); ++i) {
      (*top)[0]->mutable_cpu_data()[i] = in[i];
      (*top)[1]->mutable_cpu_data()[i] = in[i] * in[i];
    }
  }
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool,
                     std::vector<Blob<Dtype>*>* bottom) override {
    const Dtype* in = (*bottom)[0]->cpu_data();
    // The gradients through both tops add up. With x = 3 and top diffs 1 and 0.5 the bottom gets 1
    // + 2 * 3 * 0.5 = 4, so dropping either top would give a wrong sum.
    for (int i = 0; i < (*bottom)[0]->count(); ++i) {
      (*bottom)[0]->mutable_cpu_diff()[i] =
          top[0]->cpu_diff()[i] + 2 * in[i] * top[1]->cpu_diff()[i];
    }
    return 0;
  }
};

// top = p * x with one parameter per element; param_scale multiplies the parameter gradient.
template <typename Dtype>
class ParamScaleLayer : public ElementwiseLayer<Dtype> {
 public:
  explicit ParamScaleLayer(const LayerParameter& param) : ElementwiseLayer<Dtype>(param) {}
  // The base class shapes the top first. The parameter blob then gets one value per element of
  // bottom 0, counting all items, so that p and x share one index.
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override {
    ElementwiseLayer<Dtype>::SetUp(bottom, top);
    this->blobs_.resize(1);
    // The blob is sized but not filled here; the test supplies its values through param_fill.
    this->blobs_[0].reset(new Blob<Dtype>(1, 1, 1, bottom[0]->count()));
  }

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   std::vector<Blob<Dtype>*>* top) override {
    const Dtype* p = this->blobs_[0]->cpu_data();
    for (int i = 0; i < bottom[0]->count(); ++i) {
      (*top)[0]->mutable_cpu_data()[i] = p[i] * bottom[0]->cpu_data()[i];
    }
  }
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>& top, const bool,
                     std::vector<Blob<Dtype>*>* bottom) override {
    const Dtype* p = this->blobs_[0]->cpu_data();
    // Only the parameter gradient uses the scale. The forward pass and the bottom gradient do not,
    // so a scale other than 1 makes exactly one of the two gradients wrong.
    const Dtype scale = this->layer_param_.scale();
    for (int i = 0; i < (*bottom)[0]->count(); ++i) {
      const Dtype d = top[0]->cpu_diff()[i];
      (*bottom)[0]->mutable_cpu_diff()[i] = p[i] * d;
      // The derivative of p * x with respect to p is x. For x = 2 and d = 1 a scale of 1 gives the
      // right 2, while a scale of 1.5 gives 3.
      this->blobs_[0]->mutable_cpu_diff()[i] = scale * (*bottom)[0]->cpu_data()[i] * d;
    }
    return 0;
  }
};

// Zero tops; bottom 0 scores, bottom 1 labels; Backward returns sum((x - label)^2) / 2.
template <typename Dtype>
class SquaredErrorLossLayer : public Layer<Dtype> {
 public:
  explicit SquaredErrorLossLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void SetUp(const std::vector<Blob<Dtype>*>& bottom, std::vector<Blob<Dtype>*>* top) override {
    CHECK_EQ(bottom.size(), 2);
    // The loss leaves the layer only through Backward's return value, so a top would never be
    // written.
    CHECK_EQ(top->size(), 0);
  }

 protected:
  // With no top to fill there is nothing to compute here; the backward pass works from the bottoms
  // directly.
  void Forward_cpu(const std::vector<Blob<Dtype>*>&, std::vector<Blob<Dtype>*>*) override {}
  Dtype Backward_cpu(const std::vector<Blob<Dtype>*>&, const bool,
                     std::vector<Blob<Dtype>*>* bottom) override {
    const Dtype* x = (*bottom)[0]->cpu_data();
    const Dtype* label = (*bottom)[1]->cpu_data();
    Dtype loss = 0;
    for (int i = 0; i < (*bottom)[0]->count(); ++i) {
      // The derivative of r * r / 2 is r itself. For x = 3 and label 1, r is 2, which adds 2 to
      // the loss and gives a diff of 2. The label's own diff is not written.
      const Dtype r = x[i] - label[i];
      loss += r * r / 2;
      (*bottom)[0]->mutable_cpu_diff()[i] = r;
    }
    return loss;
  }
};

LayerCase ElementwiseCase(const std::string& name, const LayerMaker& make) {
  LayerCase c(name);
  // The shape has 2 * 3 * 1 * 2 = 12 elements, and the "12 of 12" in the expected messages below
  // depends on it.
  c.bottoms = {BottomSpec(Shape{2, 3, 1, 2}, BlobFill::Gaussian(5))};
  c.make = make;
  return c;
}

TEST(HarnessTest, PassesACorrectLayer) {
  const LayerCase c = ElementwiseCase("scale", MakerOf<ElementwiseLayer>());
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");
}

TEST(HarnessTest, CatchesAWrongBottomGradient) {
  const LayerCase c = ElementwiseCase("mis-scaled", MakerOf<MisScaledLayer>());
  // The layer defines no device pass of its own, so the wrong gradient is equally wrong on both
  // sides and comparing them finds nothing. Only finite differences can reveal it.
  EXPECT_EQ(Joined(FailuresOf([&] { CheckDeviceMatchesHost(c); })), "");
  const std::vector<std::string> failures = FailuresOf([&] { CheckGradients(c); });
  // Once per mode, naming the case, the blob, an element and both values.
  EXPECT_EQ(failures.size(), 2u) << Joined(failures);
  EXPECT_TRUE(AnyMentions(failures,
                          "mis-scaled [double, host, finite differences]: 12 of 12 "
                          "elements of bottom 0 diff differ"));
  EXPECT_TRUE(AnyMentions(failures, "bottom 0 diff element 0 (n 0, c 0, h 0, w 0): numeric"));
  EXPECT_TRUE(AnyMentions(failures, "[double, device, finite differences]"));
}

TEST(HarnessTest, CatchesAGradientAddedToStaleContents) {
  const LayerCase c = ElementwiseCase("accumulating", MakerOf<AccumulatingLayer>());
  const std::vector<std::string> failures = FailuresOf([&] { CheckGradients(c); });
  EXPECT_EQ(failures.size(), 2u) << Joined(failures);  // once per mode
  EXPECT_TRUE(AnyMentions(failures, "12 of 12 elements of bottom 0 diff differ"));
}

TEST(HarnessTest, CatchesADeviceMismatch) {
  const LayerCase c = ElementwiseCase("offset", MakerOf<DeviceOffsetLayer>());
  const std::vector<std::string> failures = FailuresOf([&] { CheckDeviceMatchesHost(c); });
  EXPECT_EQ(failures.size(), 2u) << Joined(failures);  // float and double
  EXPECT_TRUE(AnyMentions(failures, "offset [float, device vs host]: 12 of 12 elements of top 0"));
  EXPECT_TRUE(AnyMentions(failures, "offset [double, device vs host]"));
  // The host's gradient check is unaffected; the device's sees its own forward pass only.
  const std::vector<std::string> gradient_failures = FailuresOf([&] { CheckGradients(c); });
  // The device adds the same 1e-3 to every forward value, and a constant cancels when two of them
  // are subtracted, so the numeric slope stays 2.
  EXPECT_EQ(Joined(gradient_failures), "");
}

TEST(HarnessTest, CatchesAWrongParameterGradient) {
  LayerCase c = ElementwiseCase("param", MakerOf<ParamScaleLayer>());
  // The parameters need a fill because SetUp leaves them without values. The case is first shown
  // to pass with scale 1, so the failures further down can be put down to the scale.
  c.param_fill = BlobFill::Uniform(9, 0.5, 1.5);
  c.param.set_scale(1);
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");
  c.param.set_scale(1.5);
  const std::vector<std::string> failures = FailuresOf([&] { CheckGradients(c); });
  EXPECT_EQ(failures.size(), 2u) << Joined(failures);
  EXPECT_TRUE(AnyMentions(failures, "elements of param 0 diff differ"));
  // The scale is still 1.5 here. The case passes because the bottom gradient never uses it and the
  // parameter is no longer checked.
  c.check_params = false;
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");
}

TEST(HarnessTest, KinkGuardKeepsKinksOutOfTheGradientCheck) {
  LayerCase c("abs");
  c.make = MakerOf<AbsLayer>();
  c.bottoms = {BottomSpec(Shape{1, 1, 1, 4}, BlobFill::Values({-1.5, 0.0, 0.005, 2.0}))};
  // At 0 the numeric derivative is 0 and the layer says -d; 0.005 is within the default margin
  // but away from the kink by more than the step, so it passes either way.
  std::vector<std::string> failures = FailuresOf([&] { CheckGradients(c); });
  // Only the element at 0 fails. The forward values just left and right of it are equal, so their
  // difference is 0, while the layer reports -d.
  EXPECT_TRUE(AnyMentions(failures, "1 of 4 elements of bottom 0 diff differ"));
  EXPECT_TRUE(AnyMentions(failures, "element 1 (n 0, c 0, h 0, w 1)"));
  // The margin around this kink takes out both 0 and 0.005, which leaves -1.5 and 2.0 to be
  // checked.
  c.kinks = {0};
  EXPECT_EQ(Joined(FailuresOf([&] { CheckGradients(c); })), "");
  // A predicate does the same.
  c.kinks.clear();
  // The list of kinks is emptied first so that the predicate works alone. It matches exactly 0, so
  // unlike the margin it leaves 0.005 in the check.
  c.skip_gradient = [](const GradientPoint& p) { return !p.is_param && p.value == 0; };
  EXPECT_EQ(Joined(FailuresOf([&] { CheckGradients(c); })), "");
  // A guard that keeps everything out checks nothing, which is a failure of the case.
  c.skip_gradient = [](const GradientPoint&) { return true; };
  failures = FailuresOf([&] { CheckGradients(c); });
  EXPECT_TRUE(AnyMentions(failures, "the kink guard kept all 4 values out"));
}

TEST(HarnessTest, SumTopObjectiveForLayersThatIgnoreTheTopDiff) {
  LayerCase c = ElementwiseCase("ignores top diff", MakerOf<IgnoresTopDiffLayer>());
  // The default objective does not give every top element a diff of 1, so a layer that assumes so
  // has to fail before the objective is changed.
  EXPECT_FALSE(FailuresOf([&] { CheckGradients(c); }).empty());
  c.objective = Objective::kSumTop;
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");
}

TEST(HarnessTest, SeveralTops) {
  LayerCase c = ElementwiseCase("two tops", MakerOf<TwoTopsLayer>());
  c.num_tops = 2;
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");
}

TEST(HarnessTest, LossObjectiveWithLabelsAndNoTops) {
  LayerCase c("squared error");
  c.make = MakerOf<SquaredErrorLossLayer>();
  const Shape shape{4, 3, 1, 1};
  c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(3, 1, 2)), BottomSpec::Labels(shape, 3, 4)};
  c.num_tops = 0;
  // The layer has no top to build an objective from, so the value returned by Backward is what
  // gets differentiated.
  c.objective = Objective::kLoss;
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");

  // The mode is global, so it is set before the run is built rather than left to whatever ran
  // earlier.
  Norix::set_mode(Norix::CPU);
  LayerRun<double> run(c);
  const std::vector<double> labels = DataOf(run.bottom(1));
  for (double label : labels) {
    EXPECT_TRUE(label == 0 || label == 1 || label == 2) << label;
  }
  run.Forward();
  double expected = 0;
  for (int i = 0; i < shape.count(); ++i) {
    // The loss is recomputed from the inputs and labels without the layer, so an error in how the
    // run feeds the layer would show up too.
    expected += std::pow(run.input(0)[i] - labels[i], 2) / 2;
  }
  EXPECT_NEAR(run.Evaluate(), expected, 1e-12);
}

TEST(HarnessTest, InPlaceCaseSharesTheBlob) {
  LayerCase c = ElementwiseCase("in place", MakerOf<ElementwiseLayer>());
  c.in_place = true;
  Norix::set_mode(Norix::CPU);
  LayerRun<float> run(c);
  EXPECT_EQ(&run.top(0), &run.bottom(0));
  // Evaluate re-writes the inputs first, so repeated evaluations agree although each forward
  // pass overwrites them.
  const double first = run.Evaluate();
  // Without the rewrite the second pass would start from the doubled values and give 4 * x instead
  // of 2 * x. Exact equality is fair because both evaluations do the same arithmetic on the same
  // inputs.
  EXPECT_EQ(run.Evaluate(), first);
  EXPECT_EQ(Joined(FailuresOf([&] { CheckLayer(c); })), "");
}

TEST(HarnessTest, FillsAreSeededAndReproducible) {
  const std::vector<double> a = BlobFill::Gaussian(7).Generate(50);
  EXPECT_EQ(BlobFill::Gaussian(7).Generate(50), a);
  EXPECT_NE(BlobFill::Gaussian(8).Generate(50), a);
  // The second argument of Generate has to change the values as well, even when the seed stays the
  // same.
  EXPECT_NE(BlobFill::Gaussian(7).Generate(50, 1), a);

  const std::vector<double> u = BlobFill::Uniform(1, -2, -1).Generate(100);
  for (double v : u) {
    EXPECT_GE(v, -2);
    EXPECT_LT(v, -1);
  }
  const std::vector<double> labels = BlobFill::Labels(2, 4).Generate(200);
  std::vector<int> seen(4, 0);
  for (double v : labels) {
    // These checks stop the test because the value is used as an index into seen just below.
    ASSERT_EQ(v, std::floor(v));
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 4);
    ++seen[static_cast<int>(v)];
  }
  // The seed is fixed, so whether 200 draws reach all 4 labels does not vary from run to run.
  for (int k = 0; k < 4; ++k) EXPECT_GT(seen[k], 0) << "label " << k << " never drawn";

  const std::vector<double> by_index =
      BlobFill::Custom([](int i, std::mt19937&) { return 10.0 * i; }).Generate(3);
  EXPECT_EQ(by_index, (std::vector<double>{0, 10, 20}));
  EXPECT_EQ(BlobFill::Values({1, -2}).Generate(2), (std::vector<double>{1, -2}));
  // A list that is too short must stop the process, not be repeated or padded.
  EXPECT_FATAL(BlobFill::Values({1, -2}).Generate(3),
               "a Values fill must give exactly one value per element");
}

}  // namespace
}  // namespace testing
}  // namespace norix
