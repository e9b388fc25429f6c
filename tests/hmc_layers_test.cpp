// The sampler's layers: HMC data (mean, scale, offset; label passed on) and HMC loss (energies).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/io.hpp"
#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// The layer's name is the same as its type, which is why messages that name the layer read "Layer
// hmc_data: ...".
LayerParameter TypedParam(const std::string& type) {
  LayerParameter param;
  param.set_name(type);
  param.set_type(type);
  return param;
}

// A mean image file: a BlobProto of the given shape in wire format.
std::string WriteMean(const TempDir& dir, const std::string& name, const Shape& shape,
                      const std::vector<double>& values) {
  // Guards against a test writing a malformed mean by mistake. A test that wants a wrong number of
  // values has to build its BlobProto by hand.
  CHECK_EQ(static_cast<int>(values.size()), shape.count());
  BlobProto proto;
  proto.set_num(shape.num);
  proto.set_channels(shape.channels);
  proto.set_height(shape.height);
  proto.set_width(shape.width);
  // The file holds floats. The steps used for means here, such as 0.125 and 0.25, are exact in
  // float, so nothing is lost on the way for a double layer.
  for (const double v : values) proto.add_data(static_cast<float>(v));
  const std::string path = dir.File(name);
  WriteProtoToBinaryFile(proto, path);
  return path;
}

// value i = offset + step * i, for readable expectations.
std::vector<double> Ramp(int count, double offset, double step) {
  // Ramp(3, -1, 0.5) gives -1, -0.5, 0. Each value is computed from its index, so rounding does
  // not add up along the ramp.
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(offset + step * i);
  return values;
}

// ---- through the harness ----

TEST(HMCHarnessTest, DataPassesHarness) {
  TempDir dir;
  struct Setting {
    const char* name;
    Shape shape;
    Shape mean;  // count 0: no mean file
    unsigned cropsize;
    double scale;
    double alpha;
  };
  // The three settings cover the layer's paths: no mean, a mean of the sample's own size, and a
  // mean of 5 x 4 from which a 3 x 3 window is taken. Alpha is set to 7 in the last one although a
  // crop leaves it out.
  const Setting settings[] = {
      {"defaults", Shape{2, 3, 4, 5}, Shape{0, 0, 0, 0}, 0, 1, 1},
      {"mean, scale, alpha", Shape{3, 2, 3, 3}, Shape{1, 2, 3, 3}, 0, 0.5, -0.25},
      {"crop of a larger mean", Shape{2, 2, 3, 3}, Shape{1, 2, 5, 4}, 3, 2.5, 7},
  };
  for (const Setting& s : settings) {
    LayerCase c(std::string("hmc_data ") + s.name + " " + ShapeName(s.shape));
    c.param = TypedParam("hmc_data");
    // A shape of count 0 stands for "no mean file"; the parameter then stays unset.
    if (s.mean.count() > 0) {
      c.param.set_meanfile(WriteMean(dir, s.name, s.mean, Ramp(s.mean.count(), -1, 0.125)));
    }
    // The crop size must equal the sample's height and width, which is why it is 3 for the 3 x 3
    // samples. It crops the mean, not the sample.
    c.param.set_cropsize(s.cropsize);
    c.param.set_scale(s.scale);
    c.param.set_alpha(s.alpha);
    c.bottoms = {BottomSpec(s.shape, BlobFill::Gaussian(s.shape.count())),
                 BottomSpec::Labels(Shape{s.shape.num, 1, 1, 1}, 10, 5)};
    c.num_tops = 2;
    CheckLayer(c);
  }
}

TEST(HMCHarnessTest, LossPassesHarness) {
  for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{4, 10, 1, 1}, Shape{3, 2, 3, 2}}) {
    LayerCase c("hmc_loss " + ShapeName(shape));
    c.param = TypedParam("hmc_loss");
    // The labels are bounded by the number of scores per sample, which is the whole of channels x
    // height x width: 36 / 3 = 12 for the last shape. A label at or above it would be fatal in
    // Forward.
    c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(shape.count())),
                 BottomSpec::Labels(Shape{shape.num, 1, 1, 1}, shape.count() / shape.num, 3)};
    // Backward gives the gradient of the sum of the energies, whatever the top diff.
    c.objective = Objective::kSumTop;
    CheckLayer(c);
  }
}

// ---- HMC data ----

template <typename Dtype>
struct DataRun {
  // A negative num_labels, the default, means one label per sample; other values let a test give
  // too many or too few. Nothing is set up here, so a test can build a run with bad input and then
  // expect SetUp to fail.
  DataRun(const LayerParameter& param, const Shape& shape, int num_labels = -1)
      : layer(param),
        sample(shape.num, shape.channels, shape.height, shape.width),
        label(num_labels < 0 ? shape.num : num_labels, 1, 1, 1),
        bottoms{&sample, &label},
        tops{&top_sample, &top_label} {
    // An empty blob has no buffers to fill (SetUp refuses it).
    if (sample.count() > 0) FillBlob(&sample, Values(Ramp(sample.count(), 1, 0.5)));
    // The labels are 3, 4, 5, ...: distinct and not starting at 0, so a label that was dropped or
    // shifted shows up.
    if (label.count() > 0) FillBlob(&label, Values(Ramp(label.count(), 3, 1)));
  }
  // Expectations are written once in double and converted here for whichever Dtype the test runs
  // with.
  static std::vector<Dtype> Values(const std::vector<double>& v) {
    return std::vector<Dtype>(v.begin(), v.end());
  }
  void SetUp() { layer.SetUp(bottoms, &tops); }
  // Forward, then Backward with top diff 1, 2, 3, ...
  void Run() {
    // SetUp must have been called before, as it shapes the tops.
    layer.Forward(bottoms, &tops);
    Dtype* top_diff = top_sample.mutable_cpu_diff();
    // A different value for each element, so that a gradient written to the wrong place cannot
    // match.
    for (int i = 0; i < top_sample.count(); ++i) top_diff[i] = Dtype(i + 1);
    // The layer adds nothing to the loss, so its result is 0. The false argument says that no
    // bottom gradient is asked for; the tests check that it is written all the same.
    EXPECT_EQ(layer.Backward(tops, false, &bottoms), Dtype(0));
  }

  HMCDataLayer<Dtype> layer;
  Blob<Dtype> sample;
  Blob<Dtype> label;
  Blob<Dtype> top_sample;
  Blob<Dtype> top_label;
  // Both vectors hold the addresses of the blobs above, so a run must not be copied or moved: the
  // copy would work on the blobs of the old object.
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename TypeParam>
class HMCDataLayerTest : public MultiDeviceTest<TypeParam> {
 protected:
  TempDir dir_;
};
TYPED_TEST_SUITE(HMCDataLayerTest, TestDtypesAndDevices);

// top 0 = (x - mean) * scale (+ alpha without a crop); backward = top diff * scale, written even
// with compute_bottom_diff false; label i is passed on.
TYPED_TEST(HMCDataLayerTest, PreparesTheSample) {
  typedef typename TypeParam::Dtype Dtype;
  const Shape shape{2, 2, 2, 2};
  // Channels x height x width of one sample, 2 * 2 * 2, which is also the number of mean values.
  const int dim = 8;
  // Mean values 0.25 * (j - 3) over the sample's own shape.
  const std::vector<double> mean = Ramp(dim, -0.75, 0.25);
  struct Case {
    const char* name;
    bool with_mean;
    unsigned cropsize;
    double scale;
    double alpha;
    bool alpha_added;
  };
  // For the first element x is 1 and the mean -0.75. The third case gives (1 + 0.75) * 3 - 2 =
  // 3.25, and the crop case gives (1 + 0.75) * 0.5 = 0.875, without its alpha of 4.
  const Case cases[] = {
      {"defaults: x + 1", false, 0, 1, 1, true},
      {"scale 0.5, alpha 0", true, 0, 0.5, 0, true},
      {"mean, scale 3, alpha -2", true, 0, 3, -2, true},
      {"crop: no alpha", true, 2, 0.5, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParameter param = TypedParam("hmc_data");
    if (c.with_mean) {
      param.set_meanfile(WriteMean(this->dir_, "mean", Shape{1, 2, 2, 2}, mean));
    }
    // Values that equal the defaults are left unset here and below, so the first case shows that a
    // parameter without them acts as scale 1 and alpha 1.
    if (c.cropsize > 0) param.set_cropsize(c.cropsize);
    if (c.scale != 1) param.set_scale(c.scale);
    if (c.alpha != 1) param.set_alpha(c.alpha);
    DataRun<Dtype> run(param, shape);
    run.SetUp();
    EXPECT_EQ(run.top_sample.num(), 2);
    EXPECT_EQ(run.top_sample.channels(), 2);
    EXPECT_EQ(run.top_sample.height(), 2);
    EXPECT_EQ(run.top_sample.width(), 2);
    EXPECT_EQ(run.top_label.count(), 2);
    const std::vector<Dtype> x = BlobData(run.sample);
    run.layer.Forward(run.bottoms, &run.tops);
    const std::vector<Dtype> y = BlobData(run.top_sample);
    for (int i = 0; i < shape.count(); ++i) {
      // The same mean is subtracted from every sample: elements 0 and 8 both use mean[0].
      const double m = c.with_mean ? mean[i % dim] : 0;
      const double expected = (x[i] - m) * c.scale + (c.alpha_added ? c.alpha : 0);
      EXPECT_TRUE(Near(y[i], expected, Tolerance<Dtype>::kExact))
          << "element " << i << ": " << y[i] << " vs " << expected;
    }
    EXPECT_THAT(BlobData(run.top_label), ::testing::ElementsAre(3, 4));
    // Runs Forward a second time before Backward, so the gradient is checked on a layer that has
    // already been used.
    run.Run();
    const std::vector<Dtype> diff = BlobDiff(run.sample);
    for (int i = 0; i < shape.count(); ++i) {
      // Mean and alpha are constants and drop out of the derivative, leaving only the factor: with
      // scale 3 the gradient is 3, 6, 9, and so on.
      EXPECT_EQ(diff[i], Dtype(i + 1) * Dtype(c.scale)) << "element " << i;
    }
  }
}

// With a crop, the mean is read at the centred window of its own height and width.
TYPED_TEST(HMCDataLayerTest, CropReadsTheCentredWindowOfTheMean) {
  typedef typename TypeParam::Dtype Dtype;
  // Mean 2 x 5 x 4, value 100 c + 10 h + w; crop 2: rows 1..2, columns 1..2.
  std::vector<double> mean;
  // Values are pushed with the width running fastest, then height, then channel, the order in
  // which a blob stores them. Each value spells out its own position.
  for (int c = 0; c < 2; ++c) {
    for (int h = 0; h < 5; ++h) {
      for (int w = 0; w < 4; ++w) mean.push_back(100 * c + 10 * h + w);
    }
  }
  LayerParameter param = TypedParam("hmc_data");
  param.set_meanfile(WriteMean(this->dir_, "mean", Shape{1, 2, 5, 4}, mean));
  param.set_cropsize(2);
  // With a sample of zeros, (0 - mean) * -1 is the mean value itself, so the top shows directly
  // which elements were read.
  param.set_scale(-1);
  DataRun<Dtype> run(param, Shape{2, 2, 2, 2});
  // Replaces the ramp that the constructor put in the sample.
  FillBlob(&run.sample, std::vector<Dtype>(16, Dtype(0)));
  run.SetUp();
  run.layer.Forward(run.bottoms, &run.tops);
  // The window starts at row (5 - 2) / 2 = 1, rounded down, and column (4 - 2) / 2 = 1. Channel 0
  // gives 11, 12, 21, 22 and channel 1 the same plus 100.
  const std::vector<Dtype> window = {11, 12, 21, 22, 111, 112, 121, 122};
  std::vector<Dtype> expected = window;
  // Both samples use the same window, so the expected values simply repeat.
  expected.insert(expected.end(), window.begin(), window.end());
  EXPECT_EQ(BlobData(run.top_sample), expected);
}

// Only the first num label values are passed on; a larger label blob is allowed.
TYPED_TEST(HMCDataLayerTest, PassesTheFirstNumLabels) {
  typedef typename TypeParam::Dtype Dtype;
  // Four labels for two samples: more than needed is accepted, while fewer is refused in
  // SetUpRefusesBadInput.
  DataRun<Dtype> run(TypedParam("hmc_data"), Shape{2, 1, 1, 3}, 4);
  run.SetUp();
  // The label top takes its size from the label blob, 4, not from the number of samples.
  EXPECT_EQ(run.top_label.num(), 4);
  run.layer.Forward(run.bottoms, &run.tops);
  const std::vector<Dtype> labels = BlobData(run.top_label);
  // Only the first two values are compared, since just those are promised to be passed on.
  EXPECT_EQ(labels[0], Dtype(3));
  EXPECT_EQ(labels[1], Dtype(4));
}

TYPED_TEST(HMCDataLayerTest, SetUpRefusesBadInput) {
  typedef typename TypeParam::Dtype Dtype;
  const Shape sample{2, 2, 3, 3};
  // The means below each differ from this fitting one in a single dimension, so each case can fail
  // on one check only.
  const std::string same = WriteMean(this->dir_, "same", Shape{1, 2, 3, 3}, Ramp(18, 0, 1));
  const std::string taller = WriteMean(this->dir_, "taller", Shape{1, 2, 4, 3}, Ramp(24, 0, 1));
  const std::string wider = WriteMean(this->dir_, "wider", Shape{1, 2, 3, 4}, Ramp(24, 0, 1));
  const std::string two = WriteMean(this->dir_, "two", Shape{2, 2, 3, 3}, Ramp(36, 0, 1));
  const std::string three_channels =
      WriteMean(this->dir_, "three_channels", Shape{1, 3, 3, 3}, Ramp(27, 0, 1));
  const std::string small = WriteMean(this->dir_, "small", Shape{1, 2, 2, 3}, Ramp(12, 0, 1));
  const std::string narrow = WriteMean(this->dir_, "narrow", Shape{1, 2, 3, 2}, Ramp(12, 0, 1));
  std::vector<double> with_nan = Ramp(18, 0, 1);
  // The message has to name this position, index 11, and not merely say that the file is bad.
  with_nan[11] = std::nan("");
  const std::string nan_mean = WriteMean(this->dir_, "nan_mean", Shape{1, 2, 3, 3}, with_nan);
  // A blob of 1 x 2 x 3 x 3 holding 19 values, one more than its shape.
  BlobProto extra;
  extra.set_num(1);
  extra.set_channels(2);
  extra.set_height(3);
  extra.set_width(3);
  // WriteMean would refuse 19 values for a shape of 18, so this file is written directly.
  for (int i = 0; i < 19; ++i) extra.add_data(0.f);
  WriteProtoToBinaryFile(extra, this->dir_.File("extra"));
  struct Case {
    std::string meanfile;  // empty: none
    unsigned cropsize;
    Shape shape;
    std::string text;
  };
  // Despite the wording, it is only a crop without a mean file that is refused; a mean without a
  // crop is used in full, as PreparesTheSample shows.
  const char* const kTogether =
      "Current implementation requires meanfile and cropsize to be set at the same time.";
  // Without a crop the mean must have the sample's exact size. With one, the sample must be square
  // with sides equal to the crop, and the mean at least that large: a crop of 3 with a 3 x 4
  // sample passes the height check and fails on the width.
  const std::vector<Case> cases = {
      {"", 1, sample, kTogether},
      {"", 2, sample, kTogether},
      {"", 3, sample, kTogether},
      {two, 0, sample, "data_mean_.num() == 1"},
      {three_channels, 0, sample, "data_mean_.channels() == bottom[0]->channels()"},
      {taller, 0, sample, "data_mean_.height() == bottom[0]->height()"},
      {wider, 0, sample, "data_mean_.width() == bottom[0]->width()"},
      {same, 2, sample, "Crop size should be equal to sample data height."},
      {same, 3, Shape{2, 2, 3, 4}, "Crop size should be equal to sample data width."},
      {small, 3, sample, "The mean image (height 2) is smaller than the crop size 3."},
      {narrow, 3, sample, "The mean image (width 2) is smaller than the crop size 3."},
      {"", 0, Shape{0, 2, 3, 3},
       "HMC Data Layer needs a non-empty sample blob: bottom 0 is 0 x 2 "
       "x 3 x 3."},
      {nan_mean, 0, sample, "/nan_mean holds nan at index 11: mean values must be finite."},
      {this->dir_.File("extra"), 0, sample,
       "/extra holds a blob of shape 1 x 2 x 3 x 3 with 19 values; HMC Data Layer needs 1 x 2 x 3 "
       "x 3, with one value per element."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LayerParameter param = TypedParam("hmc_data");
    if (!c.meanfile.empty()) param.set_meanfile(c.meanfile);
    param.set_cropsize(c.cropsize);
    // Built outside the fatal check: construction has to succeed for each bad case, and only SetUp
    // may fail.
    DataRun<Dtype> run(param, c.shape);
    EXPECT_FATAL(run.SetUp(), c.text);
  }
  // The child of a death test has a scratch directory of its own: the path is a pattern.
  LayerParameter absent = TypedParam("hmc_data");
  absent.set_meanfile(this->dir_.File("absent"));
  absent.set_cropsize(3);
  DataRun<Dtype> missing(absent, sample);
  EXPECT_DEATH(missing.SetUp(), Literal("File not found: ") + "/[^ ]*norix-test-[^/ ]*/absent");
  // One label for two samples, where the default would have given two.
  DataRun<Dtype> few_labels(TypedParam("hmc_data"), sample, 1);
  EXPECT_FATAL(few_labels.SetUp(),
               "HMC Data Layer needs one label per sample: the label blob holds 1 values for 2 "
               "samples.");
  DataRun<Dtype> run(TypedParam("hmc_data"), sample);
  // The layer's SetUp is called directly below, because DataRun's own would pass the right number
  // of blobs.
  std::vector<Blob<Dtype>*> one{&run.sample}, three{&run.sample, &run.label, &run.top_label};
  std::vector<Blob<Dtype>*> one_top{&run.top_sample};
  EXPECT_FATAL(run.layer.SetUp(one, &run.tops), "HMC Data Layer takes two input blobs.");
  EXPECT_FATAL(run.layer.SetUp(three, &run.tops), "HMC Data Layer takes two input blobs.");
  // The inputs are valid here, so the check on the number of outputs is the one that fails.
  EXPECT_FATAL(run.layer.SetUp(run.bottoms, &one_top), "Data Layer takes two blobs as output.");
}

// scale enters every prepared value, alpha too without a crop: one that is not finite would make
// every energy and gradient not-a-number (black images), so set-up refuses it. With a crop alpha is
// not used, and it is not asked for.
TYPED_TEST(HMCDataLayerTest, SetUpRefusesSettingsThatAreNotFinite) {
  typedef typename TypeParam::Dtype Dtype;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float scale, alpha;
    const char* message;
  };
  // In each case the other setting is a plain 1, so the message must name the one that is at
  // fault. Both NaN and infinity are covered, the latter with either sign.
  const Case cases[] = {
      {nan, 1, "Layer hmc_data: scale = nan must be a finite number."},
      {-inf, 1, "Layer hmc_data: scale = -inf must be a finite number."},
      {1, nan, "Layer hmc_data: alpha = nan must be a finite number."},
      {1, inf, "Layer hmc_data: alpha = inf must be a finite number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LayerParameter param = TypedParam("hmc_data");
    param.set_scale(c.scale);
    param.set_alpha(c.alpha);
    DataRun<Dtype> run(param, Shape{2, 2, 3, 3});
    EXPECT_FATAL(run.SetUp(), c.message);
  }
  LayerParameter cropped = TypedParam("hmc_data");
  cropped.set_meanfile(WriteMean(this->dir_, "mean", Shape{1, 2, 3, 3}, Ramp(18, 0, 1)));
  cropped.set_cropsize(3);
  // The same NaN that is refused above. If it were added to the output in spite of the crop, each
  // value would become NaN and the loop at the end would fail.
  cropped.set_alpha(nan);
  DataRun<Dtype> run(cropped, Shape{2, 2, 3, 3});
  run.SetUp();
  run.layer.Forward(run.bottoms, &run.tops);
  for (const Dtype v : BlobData(run.top_sample)) EXPECT_TRUE(std::isfinite(v));
}

// The log line joins the text and the path with no blank between them. The death test's child
// re-runs the test with a scratch directory of its own, so the path is matched by its pattern.
TYPED_TEST(HMCDataLayerTest, LogsTheMeanFile) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter param = TypedParam("hmc_data");
  // A mean with num 2 is refused, and that gives the death test its exit. The line about loading
  // is printed before that check, so it is in the output by then.
  param.set_meanfile(WriteMean(this->dir_, "two", Shape{2, 1, 1, 1}, {0, 0}));
  DataRun<Dtype> run(param, Shape{1, 1, 1, 1});
  EXPECT_DEATH(
      {
        FLAGS_minloglevel = google::GLOG_INFO;
        run.SetUp();
      },
      Literal("Loading mean file from") + "/[^ ]*norix-test-[^/ ]*/two\n");
}

// ---- HMC loss ----

template <typename Dtype>
struct LossRun {
  LossRun(const Shape& shape, const std::vector<Dtype>& scores, const std::vector<Dtype>& labels)
      : layer(TypedParam("hmc_loss")),
        score(shape.num, shape.channels, shape.height, shape.width),
        label(static_cast<int>(labels.size()), 1, 1, 1),
        bottoms{&score, &label},
        tops{&energy} {
    FillBlob(&score, scores);
    FillBlob(&label, labels);
    // Set-up is part of construction here, unlike in DataRun, so bad label values must pass it:
    // they are only looked at in Forward and Backward.
    layer.SetUp(bottoms, &tops);
  }
  // Forward, then Backward over a top diff and a bottom diff holding garbage.
  Dtype Run() {
    layer.Forward(bottoms, &tops);
    Dtype* top_diff = energy.mutable_cpu_diff();
    // If the layer multiplied by the top diff, the gradients would come out 7 times too large.
    for (int i = 0; i < energy.count(); ++i) top_diff[i] = Dtype(7);
    Dtype* bottom_diff = score.mutable_cpu_diff();
    // The 9s must be overwritten, also at the elements whose gradient is 0; a layer that added to
    // the diff or wrote only the chosen element would leave them behind.
    for (int i = 0; i < score.count(); ++i) bottom_diff[i] = Dtype(9);
    // The result is the mean energy, and the gradient is expected although the false argument does
    // not ask for it.
    return layer.Backward(tops, false, &bottoms);
  }

  HMCLossLayer<Dtype> layer;
  Blob<Dtype> score;
  Blob<Dtype> label;
  Blob<Dtype> energy;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename TypeParam>
class HMCLossLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(HMCLossLayerTest, TestDtypesAndDevices);

// Energy i = -score of label i; the gradient of each energy is its own (not divided by num); the
// result is the mean energy. The top diff is not read.
TYPED_TEST(HMCLossLayerTest, EnergiesAndTheirGradient) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    Shape shape;
    std::vector<Dtype> scores;
    std::vector<Dtype> labels;
    std::vector<Dtype> energy;
    std::vector<Dtype> gradient;
  };
  // In the first case sample 0 has scores 1, 5 and label 1, giving energy -5; sample 1 has -2, 7
  // and label 0, giving 2. The gradient is -1 at those two scores, indices 1 and 2, and 0
  // elsewhere.
  const std::vector<Case> cases = {
      {"two samples", Shape{2, 2, 1, 1}, {1, 5, -2, 7}, {1, 0}, {-5, 2}, {0, -1, -1, 0}},
      // Truncation toward zero: 2.9 selects score 2, -0.5 score 0.
      {"truncated labels",
       Shape{2, 1, 3, 1},
       {1, 2, 3, 4, 5, 6},
       {2.9, -0.5},
       {-3, -4},
       {0, 0, -1, -1, 0, 0}},
      {"one class", Shape{3, 1, 1, 1}, {0.5, -1.5, 4}, {0, 0, 0}, {-0.5, 1.5, -4}, {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossRun<Dtype> run(c.shape, c.scores, c.labels);
    EXPECT_EQ(run.energy.num(), c.shape.num);
    EXPECT_EQ(run.energy.count(), c.shape.num);
    // Summed in Dtype and divided once at the end; the comparison is exact, which works because
    // these values are small and mostly halves or whole numbers.
    Dtype mean = 0;
    for (const Dtype e : c.energy) mean += e;
    mean /= c.shape.num;
    EXPECT_EQ(run.Run(), mean);
    EXPECT_EQ(BlobData(run.energy), c.energy);
    EXPECT_EQ(BlobDiff(run.score), c.gradient);
  }
  LossRun<Dtype> run(Shape{2, 2, 1, 1}, {1, 5, -2, 7}, {1, 0});
  // A fixed number next to the computed mean above: (-5 + 2) / 2 = -1.5.
  EXPECT_EQ(run.Run(), Dtype(-1.5));
}

TYPED_TEST(HMCLossLayerTest, RefusesBadInput) {
  typedef typename TypeParam::Dtype Dtype;
  const Shape shape{2, 2, 1, 1};
  const std::vector<Dtype> scores = {1, 5, -2, 7};
  struct Case {
    Dtype label;
    const char* text;
  };
  // With 2 classes, 2 is the first index too high and -1 the first whole number too low; -0.5 is
  // still accepted, since it truncates to 0. NaN has no index at all and needs to be caught as
  // well.
  const Case cases[] = {
      {2, "HMC Loss Layer: label 2 is not a class index in [0, 2) for 2 classes."},
      {-1, "HMC Loss Layer: label -1 is not a class index in [0, 2) for 2 classes."},
      {std::numeric_limits<Dtype>::quiet_NaN(),
       "HMC Loss Layer: label nan is not a class index in [0, 2) for 2 classes."},
  };
  for (const Case& c : cases) {
    // The bad label belongs to the second sample, after a valid 0, so the check has to go through
    // all the labels.
    LossRun<Dtype> run(shape, scores, {0, c.label});
    EXPECT_FATAL(run.layer.Forward(run.bottoms, &run.tops), c.text);
  }
  // The backward pass reads the labels again.
  LossRun<Dtype> late(shape, scores, {0, 1});
  late.layer.Forward(late.bottoms, &late.tops);
  // Changed after a Forward that passed. Had Backward relied on that earlier check, label 5 would
  // index past the two scores of its sample.
  FillBlob(&late.label, {Dtype(0), Dtype(5)});
  EXPECT_FATAL(late.layer.Backward(late.tops, true, &late.bottoms),
               "HMC Loss Layer: label 5 is not a class index in [0, 2) for 2 classes.");

  HMCLossLayer<Dtype> layer(TypedParam("hmc_loss"));
  Blob<Dtype> score(2, 2, 1, 1), label(2, 1, 1, 1), short_label(1, 1, 1, 1), top(1, 1, 1, 1);
  // Blobs with no samples and with no scores per sample: the first would leave nothing to average
  // over, the second no class for a label to select.
  Blob<Dtype> no_samples(0, 2, 1, 1), no_scores(2, 0, 1, 1);
  std::vector<Blob<Dtype>*> good{&score, &label}, one{&score}, tops{&top}, none;
  std::vector<Blob<Dtype>*> two_tops{&top, &label};
  // One layer object serves all these checks, as each failing SetUp ends in the death test's child
  // process and leaves this object as it was.
  EXPECT_FATAL(layer.SetUp(one, &tops), "HMC Loss Layer takes two blobs as input.");
  EXPECT_FATAL(layer.SetUp(good, &none), "HMC Loss Layer takes a single blob as output.");
  EXPECT_FATAL(layer.SetUp(good, &two_tops), "HMC Loss Layer takes a single blob as output.");
  std::vector<Blob<Dtype>*> empty{&no_samples, &label}, scoreless{&no_scores, &label};
  // A single label for two samples. Set-up compares the counts, so this fails before any label is
  // read.
  std::vector<Blob<Dtype>*> few{&score, &short_label};
  EXPECT_FATAL(layer.SetUp(empty, &tops),
               "HMC Loss Layer needs at least one sample: bottom 0 has num 0.");
  EXPECT_FATAL(layer.SetUp(scoreless, &tops),
               "HMC Loss Layer needs at least one score per sample: bottom 0 has 0 x 1 x 1 values "
               "per sample.");
  EXPECT_FATAL(layer.SetUp(few, &tops),
               "HMC Loss Layer needs one label per sample: the label blob holds 1 values for 2 "
               "samples.");
}

}  // namespace
}  // namespace testing
}  // namespace norix
