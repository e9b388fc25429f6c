/*
 * Checks parameter fillers for each element type in the typed suite: which class a type name
 * selects, what values a fill leaves in a blob, and which settings or blobs stop the run. Tests
 * build a FillerParameter, make the filler directly or through GetFiller, run Fill and compare the
 * blob's host copy. Random fillers are judged by bounds, row sums or sample moments; only the
 * gaussian test sets the seed, since it compares whole sequences of draws. The last test goes
 * through layer set-up instead, where unusable settings must be refused by layer and field name.
 */
#include "norix/filler.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "norix/layer.hpp"
#include "norix/vision_layers.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::BlobData;

template <typename Dtype>
class FillerTest : public ::testing::Test {};
TYPED_TEST_SUITE(FillerTest, testing::TestDtypes);

// Sets only the type, so the other fields keep their defaults; several expectations below rest on
// those defaults.
FillerParameter Param(const std::string& type) {
  FillerParameter p;
  p.set_type(type);
  return p;
}

TYPED_TEST(FillerTest, DefaultIsAZeroConstant) {
  Blob<TypeParam> blob(2, 3, 4, 5);
  // A nonzero value among the 120 makes the test fail if the filler leaves existing contents
  // alone.
  blob.mutable_cpu_data()[7] = 3;
  std::unique_ptr<Filler<TypeParam>> filler(GetFiller<TypeParam>(FillerParameter()));
  ASSERT_NE(dynamic_cast<ConstantFiller<TypeParam>*>(filler.get()), nullptr);
  filler->Fill(&blob);
  EXPECT_EQ(BlobData(blob), std::vector<TypeParam>(120, 0));
}

TYPED_TEST(FillerTest, ConstantWritesTheValueExactly) {
  Blob<TypeParam> blob(1, 1, 2, 2);
  FillerParameter p = Param("constant");
  p.set_value(0.5);
  ConstantFiller<TypeParam>(p).Fill(&blob);
  // 0.5 has an exact binary form in float and double, so exact equality is fair here.
  EXPECT_EQ(BlobData(blob), std::vector<TypeParam>(4, 0.5));
  // The fill writes through the host side, so a device copy would have to be refreshed from it
  // before use.
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HOST_NEWER);
}

TYPED_TEST(FillerTest, FactoryKnowsEveryName) {
  struct Row {
    const char* name;
    std::type_index expected;
  };
  const Row rows[] = {
      {"constant", typeid(ConstantFiller<TypeParam>)},
      {"gaussian", typeid(GaussianFiller<TypeParam>)},
      {"positive_unitball", typeid(PositiveUnitballFiller<TypeParam>)},
      {"uniform", typeid(UniformFiller<TypeParam>)},
      {"xavier", typeid(XavierFiller<TypeParam>)},
  };
  for (const Row& row : rows) {
    std::unique_ptr<Filler<TypeParam>> f(GetFiller<TypeParam>(Param(row.name)));
    ASSERT_NE(f, nullptr) << row.name;
    // typeid of the dereferenced pointer gives the dynamic type, so a filler of a class derived
    // from the expected one would fail too.
    EXPECT_EQ(std::type_index(typeid(*f)), row.expected) << row.name;
  }
  // The default type is "constant".
  std::unique_ptr<Filler<TypeParam>> f(GetFiller<TypeParam>(FillerParameter()));
  EXPECT_EQ(std::type_index(typeid(*f)), std::type_index(typeid(ConstantFiller<TypeParam>)));
  const std::string known =
      "the known names are \"constant\", \"gaussian\", \"positive_unitball\", \"uniform\", "
      "\"xavier\".";
  // Names are matched with case: a capital G is enough to make the name unknown.
  EXPECT_FATAL(GetFiller<TypeParam>(Param("Gaussian")),
               "Check failed: false Unknown filler name: Gaussian; " + known);
  // The optional second argument appears in parentheses after the name, telling which layer's
  // field held it.
  EXPECT_FATAL(
      GetFiller<TypeParam>(Param("Gaussian"), "weight_filler of layer conv1"),
      "Check failed: false Unknown filler name: Gaussian (weight_filler of layer conv1); " + known);
}

TYPED_TEST(FillerTest, UniformAndXavierStayInTheirBounds) {
  Blob<TypeParam> blob(10, 4, 3, 3);
  FillerParameter p = Param("uniform");
  p.set_min(-1.5);
  p.set_max(2);
  UniformFiller<TypeParam>(p).Fill(&blob);
  for (TypeParam v : BlobData(blob)) {
    EXPECT_GE(v, -1.5);
    EXPECT_LE(v, 2);
  }
  // fan_in 36: bounds sqrt(3 / 36) = sqrt(1 / 12).
  XavierFiller<TypeParam>(Param("xavier")).Fill(&blob);
  // The blob holds 360 values in 10 items, so fan_in is 360 / 10 = 36 and the bound is about
  // 0.2887.
  const double bound = std::sqrt(1.0 / 12);
  double max_abs = 0;
  for (TypeParam v : BlobData(blob)) max_abs = std::max(max_abs, std::fabs(double(v)));
  // The small slack covers rounding of the bound when it is held as a float.
  EXPECT_LE(max_abs, bound + 1e-7);
  // If draws are uniform, all 360 miss the outer tenth with probability 0.9^360, about 3e-17, so
  // no seed is needed.
  EXPECT_GT(max_abs, 0.9 * bound);  // 360 draws reach close to the bound
  // One value per item gives fan_in 1, hence the bound sqrt(3 / 1), about 1.732.
  Blob<TypeParam> single(10, 1, 1, 1);
  XavierFiller<TypeParam>(Param("xavier")).Fill(&single);
  for (TypeParam v : BlobData(single)) EXPECT_LE(std::fabs(double(v)), std::sqrt(3.0) + 1e-6);
}

TYPED_TEST(FillerTest, PositiveUnitballRowsSumToOne) {
  Blob<TypeParam> blob(2, 3, 1, 1);
  PositiveUnitballFiller<TypeParam>(Param("positive_unitball")).Fill(&blob);
  const std::vector<TypeParam> v = BlobData(blob);
  // Each of the 2 items is normalised on its own: its 3 values lie together at i * 3 to i * 3 + 2.
  for (int i = 0; i < 2; ++i) {
    double sum = 0;
    for (int j = 0; j < 3; ++j) {
      EXPECT_GT(v[i * 3 + j], 0);
      sum += v[i * 3 + j];
    }
    EXPECT_NEAR(sum, 1, 1e-6);
  }
}

TYPED_TEST(FillerTest, GaussianFollowsTheStreamAndTheSeed) {
  FillerParameter p = Param("gaussian");
  p.set_mean(3);
  p.set_std(2);
  Blob<TypeParam> blob(100, 10, 1, 1);
  GaussianFiller<TypeParam> filler(p);
  // The seed is set after the filler is built, so the repeat below holds only if draws are taken
  // from the shared stream during Fill, not at construction.
  Norix::set_random_seed(5);
  filler.Fill(&blob);
  const std::vector<TypeParam> first = BlobData(blob);
  filler.Fill(&blob);
  EXPECT_NE(BlobData(blob), first);  // the stream advances
  Norix::set_random_seed(5);
  filler.Fill(&blob);
  EXPECT_EQ(BlobData(blob), first);
  // Dividing each term by the 1000 values accumulates the mean and the mean square; the variance
  // is then sq - mean * mean.
  double mean = 0, sq = 0;
  for (TypeParam v : first) {
    mean += v / 1000.0;
    sq += double(v) * v / 1000.0;
  }
  // The standard error of the mean is 2 / sqrt(1000), about 0.063, so 0.25 allows roughly four of
  // them.
  EXPECT_NEAR(mean, 3, 0.25);
  EXPECT_NEAR(std::sqrt(sq - mean * mean), 2, 0.25);
}

TYPED_TEST(FillerTest, EmptyBlobsStopWithTheRightCheck) {
  // A default-constructed blob has no storage. The constant and gaussian fills are expected to
  // stop at a check on data_, the uniform and xavier fills at their check of the count.
  Blob<TypeParam> empty;
  EXPECT_FATAL(ConstantFiller<TypeParam>(Param("constant")).Fill(&empty), "Check failed: data_ ");
  EXPECT_FATAL(GaussianFiller<TypeParam>(Param("gaussian")).Fill(&empty), "Check failed: data_ ");
  EXPECT_FATAL(UniformFiller<TypeParam>(Param("uniform")).Fill(&empty),
               "Check failed: blob->count() ");
  EXPECT_FATAL(XavierFiller<TypeParam>(Param("xavier")).Fill(&empty),
               "Check failed: blob->count() ");
}

// The layers that fill parameters (convolution, inner product) refuse the filler settings a draw
// cannot use, naming the layer and the field, before any value is drawn; settings the named
// filler does not read are not asked for.
TYPED_TEST(FillerTest, LayersRefuseFillerSettingsTheDrawCannotUse) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One bad setting, the filler field that carries it and the refusal it must produce. A message
  // may be just the leading part of the full text.
  struct Case {
    bool bias;  // bias_filler, else weight_filler
    FillerParameter filler;
    std::string message;  // after "Layer <name>: "
  };
  FillerParameter constant = Param("constant");
  constant.set_value(nan);
  FillerParameter gauss_mean = Param("gaussian");
  gauss_mean.set_mean(-inf);
  FillerParameter gauss_std = Param("gaussian");
  gauss_std.set_std(nan);
  FillerParameter negative_std = Param("gaussian");
  negative_std.set_std(-1);
  FillerParameter zero_std = Param("gaussian");
  zero_std.set_std(0);
  FillerParameter uniform_max = Param("uniform");
  uniform_max.set_max(inf);
  // With both ends set, 2 above 1 leaves no interval to draw from.
  FillerParameter reversed = Param("uniform");
  reversed.set_min(2);
  reversed.set_max(1);
  // Only min is set; it meets the default max of 1, as the expected message shows. Equal ends are
  // refused because [1, 1) is empty.
  FillerParameter empty_range = Param("uniform");
  empty_range.set_min(1);
  const Case cases[] = {
      {false, constant, "weight_filler.value = nan must be a finite number."},
      {true, constant, "bias_filler.value = nan must be a finite number."},
      {false, gauss_mean, "weight_filler.mean = -inf must be a finite number."},
      {false, gauss_std, "weight_filler.std = nan must be a finite number."},
      {true, negative_std,
       "bias_filler.std = -1 must be greater than 0: the gaussian filler draws with that "
       "standard deviation."},
      {false, zero_std, "weight_filler.std = 0 must be greater than 0"},
      {false, uniform_max, "weight_filler.max = inf must be a finite number."},
      {false, reversed,
       "weight_filler.min = 2 must be below weight_filler.max = 1: the uniform filler draws from "
       "[min, max)."},
      {true, empty_range, "bias_filler.min = 1 must be below bias_filler.max = 1"},
  };
  // Both layer types must give the same wording, so one table serves them.
  for (const char* type : {"conv", "innerproduct"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.message);
      LayerParameter param;
      param.set_name("fc");
      param.set_type(type);
      param.set_num_output(3);
      param.set_kernelsize(2);
      *(c.bias ? param.mutable_bias_filler() : param.mutable_weight_filler()) = c.filler;
      // Construction stays outside the fatal check: the layer must be built without complaint, and
      // the refusal must come from SetUp.
      std::unique_ptr<Layer<TypeParam>> layer(GetLayer<TypeParam>(param));
      Blob<TypeParam> bottom(2, 1, 3, 3), top;
      std::vector<Blob<TypeParam>*> bottoms{&bottom}, tops{&top};
      EXPECT_FATAL(layer->SetUp(bottoms, &tops), "Layer fc: " + c.message);
    }
  }
  // A setting the filler does not read may hold anything.
  LayerParameter param;
  param.set_name("fc");
  param.set_type("innerproduct");
  param.set_num_output(3);
  *param.mutable_weight_filler() = Param("xavier");
  // xavier takes its range from fan_in and does not read std, so the NaN must not stop set-up.
  param.mutable_weight_filler()->set_std(nan);
  // The bias filler keeps its default constant type. A min of 5 above the default max would be
  // refused for a uniform filler but is not read here.
  param.mutable_bias_filler()->set_min(5);
  InnerProductLayer<TypeParam> layer(param);
  Blob<TypeParam> bottom(2, 1, 3, 3), top;
  std::vector<Blob<TypeParam>*> bottoms{&bottom}, tops{&top};
  layer.SetUp(bottoms, &tops);
  // Blob 1 holds the bias, one value per output; the default constant of 0 shows that the stray
  // min had no effect.
  EXPECT_EQ(BlobData(*layer.blobs()[1]), std::vector<TypeParam>(3, 0));
}

}  // namespace
}  // namespace norix
