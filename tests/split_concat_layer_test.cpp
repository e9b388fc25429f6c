/*
 * Runs the split and concat layers through SetUp, Forward and Backward on small blobs and compares
 * values, gradients and shapes exactly. SetUp gives the default-constructed tops their shape, so
 * their gradients can be filled only after it. Blobs get value ranges that tell their elements
 * apart, and a refused setup is matched against the text of its fatal check. The last two tests
 * only describe a case, by type, shapes and parameters, and leave building and checking the layer
 * to the shared harness.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::BlobData;
using testing::BlobDiff;
using testing::FillBlob;

// Distinct values per blob, so that a value copied from the wrong place shows.
template <typename Dtype>
void FillDistinct(Blob<Dtype>* blob, Dtype base, bool diff = false) {
  Dtype* values = diff ? blob->mutable_cpu_diff() : blob->mutable_cpu_data();
  // The blob must already have its shape, since count() bounds the loop. With base 1 the values
  // run 1, 1.25, 1.5 and so on; a quarter is exact in binary, so neighbours stay distinct at the
  // sizes used here.
  for (int i = 0; i < blob->count(); ++i) values[i] = base + Dtype(0.25) * i;
}

template <typename TypeParam>
class SplitLayerTest : public testing::MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(SplitLayerTest, testing::TestDtypesAndDevices);

TYPED_TEST(SplitLayerTest, SetUpChecksAndShapes) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(2, 3, 4, 5), other(1, 1, 1, 1), top0, top1;
  LayerParameter param;
  {
    SplitLayer<Dtype> layer(param);
    std::vector<Blob<Dtype>*> top = {&top0, &top1};
    layer.SetUp({&bottom}, &top);
    for (Blob<Dtype>* t : top) {
      EXPECT_EQ(t->num(), 2);
      EXPECT_EQ(t->channels(), 3);
      EXPECT_EQ(t->height(), 4);
      EXPECT_EQ(t->width(), 5);
    }
  }
  // This second layer only ever sees refused arguments. Each call breaks one rule and keeps the
  // others, so the message matched belongs to the rule under test.
  SplitLayer<Dtype> layer(param);
  std::vector<Blob<Dtype>*> none;
  std::vector<Blob<Dtype>*> one = {&top0};
  EXPECT_FATAL(layer.SetUp({&bottom, &other}, &one),
               "Check failed: bottom.size() == 1 (2 vs. 1) Split Layer takes a single blob as "
               "input.");
  EXPECT_FATAL(layer.SetUp({&bottom}, &none),
               "Check failed: top->size() >= 1 (0 vs. 1) Split Layer takes at least one blob as "
               "output.");
  // Aliasing the bottom is accepted at index 0 alone, and the in-place tests below depend on that.
  // Here the bottom sits at index 1, where it must be fatal.
  std::vector<Blob<Dtype>*> bottom_as_top1 = {&top0, &bottom};
  EXPECT_FATAL(layer.SetUp({&bottom}, &bottom_as_top1),
               "Check failed: (*top)[i] != bottom[0] Only 0th top blob may be in place.");
}

TYPED_TEST(SplitLayerTest, InPlaceSingleTopMovesNothing) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> blob(2, 1, 2, 2);
  FillDistinct<Dtype>(&blob, 1);
  FillDistinct<Dtype>(&blob, -3, true);
  // Both snapshots are taken before SetUp, so a reshape that disturbed the contents would show as
  // well as a write by Forward or Backward.
  const std::vector<Dtype> data = BlobData(blob), diff = BlobDiff(blob);
  SplitLayer<Dtype> layer{LayerParameter()};
  std::vector<Blob<Dtype>*> bottom = {&blob}, top = {&blob};
  layer.SetUp(bottom, &top);
  layer.Forward(bottom, &top);
  EXPECT_EQ(layer.Backward(top, true, &bottom), Dtype(0));
  // Neither reshaped nor written: the bottom's gradient is top 0's.
  EXPECT_EQ(BlobData(blob), data);
  EXPECT_EQ(BlobDiff(blob), diff);
}

TYPED_TEST(SplitLayerTest, CopiesForwardAndSumsBackwardInOrder) {
  typedef typename TypeParam::Dtype Dtype;
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "top 0 in place" : "top 0 a blob of its own");
    Blob<Dtype> bottom(2, 3, 2, 2), own0, top1, top2;
    FillDistinct<Dtype>(&bottom, 0.5);
    // In place, top 0 and the bottom are one object, sharing data and gradient. Otherwise own0
    // starts without a shape and gets it from SetUp.
    Blob<Dtype>* top0 = in_place ? &bottom : &own0;
    std::vector<Blob<Dtype>*> bottoms = {&bottom}, tops = {top0, &top1, &top2};
    SplitLayer<Dtype> layer{LayerParameter()};
    layer.SetUp(bottoms, &tops);
    // Saved before Forward, because in place the loop below also compares the bottom with itself
    // as top 0, and only an earlier copy can show that its values survived.
    const std::vector<Dtype> values = BlobData(bottom);
    layer.Forward(bottoms, &tops);
    for (Blob<Dtype>* t : tops) EXPECT_EQ(BlobData(*t), values);

    FillDistinct<Dtype>(&bottom, 100, true);  // stale contents, replaced unless in place
    // Must follow the fill of the bottom. In place this overwrites the same gradient, so element 0
    // goes from 100 to 0.1 and counts as top 0's share; otherwise the 100 stays in the bottom as
    // stale content that Backward has to replace.
    FillDistinct<Dtype>(top0, 0.1, true);
    FillDistinct<Dtype>(&top1, 1.7, true);
    FillDistinct<Dtype>(&top2, -2.3, true);
    // Worked out before Backward, which in place writes the sum over top 0's own gradient and so
    // destroys one of the inputs.
    std::vector<Dtype> expected(bottom.count());
    for (int i = 0; i < bottom.count(); ++i) {
      // The grouping matters: floating-point addition is not associative, 0.1, 1.7 and -2.3 are
      // not exact in binary, and the comparison below is exact. Element 0 is (0.1 + 1.7) - 2.3,
      // about -0.5. A layer that adds the tops in another order may differ in the last bit and
      // fail.
      expected[i] = (top0->cpu_diff()[i] + top1.cpu_diff()[i]) + top2.cpu_diff()[i];
    }
    EXPECT_EQ(layer.Backward(tops, true, &bottoms), Dtype(0));
    EXPECT_EQ(BlobDiff(bottom), expected);
  }
}

TYPED_TEST(SplitLayerTest, BackwardWithoutBottomDiffWritesNothing) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(1, 2, 3, 1), top0, top1;
  std::vector<Blob<Dtype>*> bottoms = {&bottom}, tops = {&top0, &top1};
  SplitLayer<Dtype> layer{LayerParameter()};
  layer.SetUp(bottoms, &tops);
  // The bottom's gradient starts from a base that the sum of the tops cannot imitate: element 0
  // holds 9, while a wrongly written sum would leave 1 + 2 = 3.
  FillDistinct<Dtype>(&bottom, 9, true);
  FillDistinct<Dtype>(&top0, 1, true);
  FillDistinct<Dtype>(&top1, 2, true);
  const std::vector<Dtype> before = BlobDiff(bottom);
  EXPECT_EQ(layer.Backward(tops, false, &bottoms), Dtype(0));
  EXPECT_EQ(BlobDiff(bottom), before);
}

template <typename TypeParam>
class ConcatLayerTest : public testing::MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(ConcatLayerTest, testing::TestDtypesAndDevices);

TYPED_TEST(ConcatLayerTest, JoinsAlongChannels) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> b0(2, 3, 4, 4), b1(2, 5, 4, 4), top;
  // The two ranges do not meet: b0 has 96 values from 1 to 24.75, b1 has 160 from -50 to -10.25. A
  // value taken from the wrong bottom therefore cannot match by chance.
  FillDistinct<Dtype>(&b0, 1);
  FillDistinct<Dtype>(&b1, -50);
  std::vector<Blob<Dtype>*> bottoms = {&b0, &b1}, tops = {&top};
  ConcatLayer<Dtype> layer{LayerParameter()};  // concat_dim defaults to 1
  layer.SetUp(bottoms, &tops);
  // The shape checks are ASSERTs because the loops below index top by these fixed bounds; with a
  // smaller top they would read outside it.
  ASSERT_EQ(top.num(), 2);
  ASSERT_EQ(top.channels(), 8);
  ASSERT_EQ(top.height(), 4);
  ASSERT_EQ(top.width(), 4);
  layer.Forward(bottoms, &tops);
  for (int n = 0; n < 2; ++n) {
    for (int c = 0; c < 8; ++c) {
      for (int h = 0; h < 4; ++h) {
        for (int w = 0; w < 4; ++w) {
          // Channels 0 to 2 of the top come from b0 and channels 3 to 7 from b1, shifted down by
          // b0's three channels: top channel 5 is b1's channel 2.
          const Dtype expected = c < 3 ? b0.data_at(n, c, h, w) : b1.data_at(n, c - 3, h, w);
          ASSERT_EQ(top.data_at(n, c, h, w), expected) << n << " " << c << " " << h << " " << w;
        }
      }
    }
  }
  // Backward moves the same blocks the other way, whatever compute_bottom_diff says.
  FillDistinct<Dtype>(&top, 7, true);
  EXPECT_EQ(layer.Backward(tops, false, &bottoms), Dtype(0));
  for (int n = 0; n < 2; ++n) {
    for (int c = 0; c < 8; ++c) {
      for (int h = 0; h < 4; ++h) {
        for (int w = 0; w < 4; ++w) {
          const Dtype got = c < 3 ? b0.diff_at(n, c, h, w) : b1.diff_at(n, c - 3, h, w);
          ASSERT_EQ(got, top.diff_at(n, c, h, w)) << n << " " << c << " " << h << " " << w;
        }
      }
    }
  }
}

TYPED_TEST(ConcatLayerTest, JoinsAlongNum) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> b0(2, 3, 4, 4), b1(1, 3, 4, 4), b2(2, 3, 4, 4), top;
  FillDistinct<Dtype>(&b0, 1);
  FillDistinct<Dtype>(&b1, -50);
  FillDistinct<Dtype>(&b2, 300);
  std::vector<Blob<Dtype>*> bottoms = {&b0, &b1, &b2}, tops = {&top};
  LayerParameter param;
  param.set_concat_dim(0);
  ConcatLayer<Dtype> layer(param);
  layer.SetUp(bottoms, &tops);
  ASSERT_EQ(top.num(), 5);
  ASSERT_EQ(top.channels(), 3);
  ASSERT_EQ(top.height(), 4);
  ASSERT_EQ(top.width(), 4);
  layer.Forward(bottoms, &tops);
  // Num is the outermost dimension in memory, so joining along it amounts to laying whole blobs
  // end to end: 96 + 48 + 96 = 240 values, which is 5 x 3 x 4 x 4.
  std::vector<Dtype> expected;
  for (Blob<Dtype>* b : bottoms) {
    const std::vector<Dtype> part = BlobData(*b);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(BlobData(top), expected);

  FillDistinct<Dtype>(&top, -7, true);
  EXPECT_EQ(layer.Backward(tops, true, &bottoms), Dtype(0));
  const std::vector<Dtype> top_diff = BlobDiff(top);
  // Offset of the current bottom's block in the top's gradient. It takes the values 0, 96 and 144,
  // so the first gradient of b1 must be -7 + 96 * 0.25 = 17.
  int start = 0;
  for (Blob<Dtype>* b : bottoms) {
    EXPECT_EQ(BlobDiff(*b),
              std::vector<Dtype>(top_diff.begin() + start, top_diff.begin() + start + b->count()));
    start += b->count();
  }
}

TYPED_TEST(ConcatLayerTest, SetUpChecks) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> b0(2, 3, 4, 4), b1(2, 5, 4, 4), top, top2;
  std::vector<Blob<Dtype>*> one_top = {&top}, two_tops = {&top, &top2};
  LayerParameter param;
  // The name and type are set because the fatal messages quote them, as in "Layer join (concat)".
  param.set_name("join");
  param.set_type("concat");
  {
    ConcatLayer<Dtype> layer(param);
    EXPECT_FATAL(layer.SetUp({&b0}, &one_top),
                 "Check failed: bottom.size() > 1 (1 vs. 1) Concat Layer takes at least two "
                 "blobs as input.");
    EXPECT_FATAL(layer.SetUp({&b0, &b1}, &two_tops),
                 "Check failed: top->size() == 1 (2 vs. 1) Concat Layer takes a single blob as "
                 "output.");
    // A top that is a bottom would lose its values to the reshape.
    std::vector<Blob<Dtype>*> bottom_as_top = {&b1};
    EXPECT_FATAL(layer.SetUp({&b0, &b1}, &bottom_as_top),
                 "Check failed: top[j] != bottom[i] Layer join (concat) cannot work in place: its "
                 "top 0 is its bottom 1.");
  }
  struct DimCase {
    uint32_t concat_dim;
    const char* text;
  };
  const DimCase dim_cases[] = {
      {2,
       "Check failed: concat_dim_ <= 1 (2 vs. 1) For now concat_dim <=1, it can only concat num "
       "and channels Layer join: concat_dim = 2; set 0 to join along num or 1 to join along "
       "channels."},
      // The signed reading fails the check; the detail gives the value as written.
      {2147483648u,
       "Check failed: concat_dim_ >= 0 (-2147483648 vs. 0) concat_dim should be >= 0 Layer join: "
       "concat_dim = 2147483648; set 0"},
      {4294967295u,
       "Check failed: concat_dim_ >= 0 (-1 vs. 0) concat_dim should be >= 0 Layer join: "
       "concat_dim = 4294967295; set 0"},
  };
  for (const DimCase& c : dim_cases) {
    SCOPED_TRACE(c.concat_dim);
    param.set_concat_dim(c.concat_dim);
    // The parameter goes in through the constructor, so each concat_dim needs a layer of its own.
    ConcatLayer<Dtype> layer(param);
    EXPECT_FATAL(layer.SetUp({&b0, &b1}, &one_top), c.text);
  }
}

TYPED_TEST(ConcatLayerTest, BottomsMustAgreeBesidesTheJoinedDimension) {
  typedef typename TypeParam::Dtype Dtype;
  // Bottom 1 differs from bottom 0 in a dimension that is not joined; the first three hold the
  // very count a fitting bottom would, so the count check alone would pass them.
  struct FitCase {
    uint32_t concat_dim;
    // In the order num, channels, height, width, as handed to bottom 1 below.
    int shape[4];
    const char* text;
  };
  // A fitting bottom 1 along channels, 2 x 5 x 4 x 4, holds 160 values, and so do 2 x 5 x 2 x 8, 2
  // x 10 x 4 x 2 and 4 x 5 x 2 x 4. Two rows also fix the order of the checks: the first is wrong
  // in height and width but must report height, and the third is wrong in num and height but must
  // report num.
  const FitCase cases[] = {
      {1,
       {2, 5, 2, 8},
       "Check failed: bottom[i]->height() == HEIGHT_ (2 vs. 4) Concat Layer: bottom 1 must "
       "have the height of bottom 0."},
      {1,
       {2, 10, 4, 2},
       "Check failed: bottom[i]->width() == WIDTH_ (2 vs. 4) Concat Layer: bottom 1 must have "
       "the width of bottom 0."},
      {1,
       {4, 5, 2, 4},
       "Check failed: bottom[i]->num() == NUM_ (4 vs. 2) Concat Layer joining along channels: "
       "bottom 1 must have the num of bottom 0."},
      {0,
       {1, 6, 4, 4},
       "Check failed: bottom[i]->channels() == CHANNELS_ (6 vs. 3) Concat Layer joining along "
       "num: bottom 1 must have the channels of bottom 0."},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.text);
    Blob<Dtype> b0(2, 3, 4, 4), b1(c.shape[0], c.shape[1], c.shape[2], c.shape[3]), top;
    std::vector<Blob<Dtype>*> tops = {&top};
    LayerParameter param;
    param.set_concat_dim(c.concat_dim);
    ConcatLayer<Dtype> layer(param);
    EXPECT_FATAL(layer.SetUp({&b0, &b1}, &tops), c.text);
  }
}

// Device against host and finite differences, through the factory.
TEST(SplitLayerHarnessTest, PassesHarness) {
  using testing::BlobFill;
  using testing::BottomSpec;
  using testing::Shape;
  // One shape is the smallest possible; the other has four different sizes, so mixed-up dimensions
  // cannot cancel out.
  for (const Shape& shape : {Shape{1, 1, 1, 1}, Shape{2, 3, 4, 5}}) {
    for (const bool in_place : {false, true}) {
      testing::LayerCase c("split " + testing::ShapeName(shape) + (in_place ? " in place" : ""));
      c.param.set_type("split");
      c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(1))};
      c.num_tops = 3;
      c.in_place = in_place;
      testing::CheckLayer(c);
    }
  }
}

TEST(ConcatLayerHarnessTest, PassesHarness) {
  using testing::BlobFill;
  using testing::BottomSpec;
  using testing::Shape;
  struct JoinCase {
    uint32_t concat_dim;
    std::vector<Shape> shapes;
  };
  // The joined sizes differ within each case, so a layer that assumed equal blocks would place
  // them wrongly: nums 2 + 1 + 3 make 6, channels 3 + 1 make 4, and 1 + 2 + 1 make 4 with one
  // value per channel.
  const JoinCase cases[] = {
      {0, {Shape{2, 3, 2, 2}, Shape{1, 3, 2, 2}, Shape{3, 3, 2, 2}}},
      {1, {Shape{2, 3, 2, 2}, Shape{2, 1, 2, 2}}},
      {1, {Shape{1, 1, 1, 1}, Shape{1, 2, 1, 1}, Shape{1, 1, 1, 1}}},
  };
  for (const JoinCase& join : cases) {
    std::string name = "concat dim " + std::to_string(join.concat_dim);
    testing::LayerCase c;
    c.param.set_type("concat");
    c.param.set_concat_dim(join.concat_dim);
    for (size_t i = 0; i < join.shapes.size(); ++i) {
      name += " " + testing::ShapeName(join.shapes[i]);
      // Each bottom gets its own argument, 10, 11 and so on, instead of sharing one fill.
      c.bottoms.push_back(
          BottomSpec(join.shapes[i], BlobFill::Gaussian(static_cast<uint32_t>(10 + i))));
    }
    // Set only now because the loop above appends every bottom's shape to the name.
    c.name = name;
    testing::CheckLayer(c);
  }
}

}  // namespace
}  // namespace norix
