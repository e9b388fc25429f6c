#include "norix/filler.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::BlobData;

template <typename Dtype>
class FillerTest : public ::testing::Test {};
TYPED_TEST_SUITE(FillerTest, testing::TestDtypes);

FillerParameter Param(const std::string& type) {
  FillerParameter p;
  p.set_type(type);
  return p;
}

TYPED_TEST(FillerTest, DefaultIsAZeroConstant) {
  Blob<TypeParam> blob(2, 3, 4, 5);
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
  EXPECT_EQ(BlobData(blob), std::vector<TypeParam>(4, 0.5));
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HOST_NEWER);
}

TYPED_TEST(FillerTest, FactoryKnowsEveryName) {
  const char* names[] = {"constant", "gaussian", "positive_unitball", "uniform", "xavier"};
  for (const char* name : names) {
    std::unique_ptr<Filler<TypeParam>> f(GetFiller<TypeParam>(Param(name)));
    EXPECT_NE(f, nullptr) << name;
  }
  EXPECT_FATAL(GetFiller<TypeParam>(Param("Gaussian")),
               "Check failed: false Unknown filler name: Gaussian");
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
  const double bound = std::sqrt(1.0 / 12);
  double max_abs = 0;
  for (TypeParam v : BlobData(blob)) max_abs = std::max(max_abs, std::fabs(double(v)));
  EXPECT_LE(max_abs, bound + 1e-7);
  EXPECT_GT(max_abs, 0.9 * bound);  // 360 draws reach close to the bound
  Blob<TypeParam> single(10, 1, 1, 1);
  XavierFiller<TypeParam>(Param("xavier")).Fill(&single);
  for (TypeParam v : BlobData(single)) EXPECT_LE(std::fabs(double(v)), std::sqrt(3.0) + 1e-6);
}

TYPED_TEST(FillerTest, PositiveUnitballRowsSumToOne) {
  Blob<TypeParam> blob(2, 3, 1, 1);
  PositiveUnitballFiller<TypeParam>(Param("positive_unitball")).Fill(&blob);
  const std::vector<TypeParam> v = BlobData(blob);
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
  Norix::set_random_seed(5);
  filler.Fill(&blob);
  const std::vector<TypeParam> first = BlobData(blob);
  filler.Fill(&blob);
  EXPECT_NE(BlobData(blob), first);  // the stream advances
  Norix::set_random_seed(5);
  filler.Fill(&blob);
  EXPECT_EQ(BlobData(blob), first);
  double mean = 0, sq = 0;
  for (TypeParam v : first) {
    mean += v / 1000.0;
    sq += double(v) * v / 1000.0;
  }
  EXPECT_NEAR(mean, 3, 0.25);
  EXPECT_NEAR(std::sqrt(sq - mean * mean), 2, 0.25);
}

TYPED_TEST(FillerTest, EmptyBlobsStopWithTheRightCheck) {
  Blob<TypeParam> empty;
  EXPECT_FATAL(ConstantFiller<TypeParam>(Param("constant")).Fill(&empty), "Check failed: data_ ");
  EXPECT_FATAL(GaussianFiller<TypeParam>(Param("gaussian")).Fill(&empty), "Check failed: data_ ");
  EXPECT_FATAL(UniformFiller<TypeParam>(Param("uniform")).Fill(&empty),
               "Check failed: blob->count() ");
  EXPECT_FATAL(XavierFiller<TypeParam>(Param("xavier")).Fill(&empty),
               "Check failed: blob->count() ");
}

}  // namespace
}  // namespace norix
