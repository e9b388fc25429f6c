// The flatten and padding layers.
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

// Covers a single element, a general shape, and shapes with some dimensions of 1, where swapped
// dimensions or strides would show.
const Shape kShapes[] = {Shape{1, 1, 1, 1}, Shape{2, 3, 4, 5}, Shape{1, 2, 1, 7},
                         Shape{3, 1, 5, 2}};

// The pad argument reaches the parameter only for the padding type; for flatten it is ignored.
LayerParameter Param(const std::string& type, int pad = 0) {
  LayerParameter param;
  param.set_name(type);
  param.set_type(type);
  if (type == "padding") param.set_pad(pad);
  return param;
}

TEST(FlattenLayerTest, PassesHarness) {
  for (const Shape& shape : kShapes) {
    LayerCase c("flatten " + ShapeName(shape));
    c.param = Param("flatten");
    c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(3))};
    CheckLayer(c);
  }
}

TEST(PaddingLayerTest, PassesHarness) {
  for (const Shape& shape : kShapes) {
    // Pad 0 is the edge case in which top and bottom have the same size.
    for (int pad : {0, 1, 2}) {
      LayerCase c("padding " + ShapeName(shape) + " pad " + std::to_string(pad));
      c.param = Param("padding", pad);
      c.bottoms = {BottomSpec(shape, BlobFill::Gaussian(4))};
      CheckLayer(c);
    }
  }
}

template <typename TypeParam>
class FlattenPaddingLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(FlattenPaddingLayerTest, TestDtypesAndDevices);

// A layer of the given type over one bottom of distinct values, set up and run forward, with
// distinct top gradients written.
template <typename Dtype>
struct Run {
  // The vectors hold addresses of this object's own blobs, so a Run must stay where it was built:
  // a copied or moved one would point into the old object.
  Run(const LayerParameter& param, const Shape& shape)
      : layer(GetLayer<Dtype>(param)),
        bottom(shape.num, shape.channels, shape.height, shape.width),
        bottoms{&bottom},
        tops{&top} {
    // SetUp has to come first, because it gives the empty top its shape, and the loop over
    // top.count() below depends on that.
    layer->SetUp(bottoms, &tops);
    std::vector<Dtype> values(bottom.count());
    // Values start at 1 so that no input element can be mistaken for a padding zero.
    for (int i = 0; i < bottom.count(); ++i) values[i] = Dtype(i + 1);
    FillBlob(&bottom, values);
    layer->Forward(bottoms, &tops);
    Dtype* diff = top.mutable_cpu_diff();
    // Negative gradients differ from the positive data and from the positive markers that tests
    // put in the bottom gradient.
    for (int i = 0; i < top.count(); ++i) diff[i] = Dtype(-(i + 1));
  }
  std::unique_ptr<Layer<Dtype>> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

TYPED_TEST(FlattenPaddingLayerTest, FlattenKeepsTheOrderBothWays) {
  typedef typename TypeParam::Dtype Dtype;
  Run<Dtype> run(Param("flatten"), Shape{2, 3, 4, 5});
  // Items stay separate while the rest folds into channels: 3 * 4 * 5 = 60.
  EXPECT_EQ(ShapeName(Shape{run.top.num(), run.top.channels(), run.top.height(), run.top.width()}),
            "2x60x1x1");
  EXPECT_EQ(BlobData(run.top), BlobData(run.bottom));
  for (bool compute_bottom_diff : {true, false}) {
    Dtype* diff = run.bottom.mutable_cpu_diff();
    // Refilled for each flag value; otherwise the second round would pass on gradients left over
    // from the first.
    for (int i = 0; i < run.bottom.count(); ++i) diff[i] = Dtype(7);
    // Neither flag value may produce a loss, since flatten only passes gradients through.
    EXPECT_EQ(run.layer->Backward(run.tops, compute_bottom_diff, &run.bottoms), Dtype(0));
    EXPECT_EQ(BlobDiff(run.bottom), BlobDiff(run.top)) << "flag " << compute_bottom_diff;
  }
}

TYPED_TEST(FlattenPaddingLayerTest, PaddingSurroundsEachPlaneWithZeros) {
  typedef typename TypeParam::Dtype Dtype;
  // Each side grows by twice the pad, 2 + 2 * 1 = 4, and the first input value lands at element 1
  // * 4 + 1 = 5.
  Run<Dtype> run(Param("padding", 1), Shape{1, 1, 2, 2});
  EXPECT_EQ(ShapeName(Shape{run.top.num(), run.top.channels(), run.top.height(), run.top.width()}),
            "1x1x4x4");
  EXPECT_EQ(BlobData(run.top),
            std::vector<Dtype>({0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0}));
  run.layer->Backward(run.tops, true, &run.bottoms);
  // Top gradients -1 ... -16: the centre is -6, -7, -10, -11.
  EXPECT_EQ(BlobDiff(run.bottom), std::vector<Dtype>({-6, -7, -10, -11}));
}

TYPED_TEST(FlattenPaddingLayerTest, PaddingKeepsItemsAndChannelsApart) {
  typedef typename TypeParam::Dtype Dtype;
  // The padded planes are 2 + 4 = 6 high and 3 + 4 = 7 wide. Unequal sides expose a mix-up of
  // height and width.
  Run<Dtype> run(Param("padding", 2), Shape{2, 3, 2, 3});
  for (int n = 0; n < 2; ++n)
    for (int c = 0; c < 3; ++c)
      for (int h = 0; h < 6; ++h)
        for (int w = 0; w < 7; ++w) {
          // Input rows 0 and 1 land in rows 2 and 3, and input columns 0 to 2 in columns 2 to 4.
          const bool inside = h >= 2 && h < 4 && w >= 2 && w < 5;
          // Values are distinct across the whole blob, so reading from the wrong item or channel
          // fails too: item 1, channel 0 starts at 19, not 1.
          EXPECT_EQ(run.top.data_at(n, c, h, w),
                    inside ? run.bottom.data_at(n, c, h - 2, w - 2) : Dtype(0));
        }
  run.layer->Backward(run.tops, true, &run.bottoms);
  // Backward is the crop that undoes the padding: each bottom gradient is the top gradient two
  // rows down and two columns right, and border gradients are dropped.
  for (int n = 0; n < 2; ++n)
    for (int c = 0; c < 3; ++c)
      for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 3; ++w)
          EXPECT_EQ(run.bottom.diff_at(n, c, h, w), run.top.diff_at(n, c, h + 2, w + 2));
}

TYPED_TEST(FlattenPaddingLayerTest, PaddingZeroIsACopy) {
  typedef typename TypeParam::Dtype Dtype;
  Run<Dtype> run(Param("padding", 0), Shape{2, 3, 4, 5});
  EXPECT_EQ(BlobData(run.top), BlobData(run.bottom));
  run.layer->Backward(run.tops, true, &run.bottoms);
  EXPECT_EQ(BlobDiff(run.bottom), BlobDiff(run.top));
}

// The host backward writes the bottom gradient whatever the flag says; the device backward
// leaves it untouched when the flag is false.
TYPED_TEST(FlattenPaddingLayerTest, PaddingBackwardFlagDiffersByPath) {
  typedef typename TypeParam::Dtype Dtype;
  Run<Dtype> run(Param("padding", 1), Shape{1, 1, 2, 2});
  Dtype* diff = run.bottom.mutable_cpu_diff();
  // The marker 5 cannot come from the top gradients, which are all negative, so it tells an
  // untouched gradient from a written one.
  for (int i = 0; i < 4; ++i) diff[i] = Dtype(5);
  run.layer->Backward(run.tops, false, &run.bottoms);
  if (TypeParam::device == Norix::CPU) {
    EXPECT_EQ(BlobDiff(run.bottom), std::vector<Dtype>({-6, -7, -10, -11}));
  } else {
    EXPECT_EQ(BlobDiff(run.bottom), std::vector<Dtype>(4, 5));
  }
}

// WARNING lines reach stderr under the test runner's threshold.
TEST(PaddingLayerTest, WarnsAtEverySetUpNamingItsReplacement) {
  // The second round uses a fresh layer in the same process, so a warning given only once per
  // process would fail here.
  for (int round = 0; round < 2; ++round) {
    PaddingLayer<float> layer(Param("padding", 1));
    Blob<float> bottom(1, 1, 2, 2), top;
    std::vector<Blob<float>*> bottoms{&bottom};
    std::vector<Blob<float>*> tops{&top};
    ::testing::internal::CaptureStderr();
    layer.SetUp(bottoms, &tops);
    // Fetching the text also ends the capture, so it has to happen before the next round starts
    // another.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "Padding layers are deprecated in favor of padding-aware convolutions "
                         "and WILL BE REMOVED. Please update your model prototxt to replace "
                         "padding layers with pad fields. See docs/padding-layer.md."));
  }
}

// ---- refused set-ups ----

void SetUpLayer(const LayerParameter& param, int num_bottoms, int num_tops, bool in_place = false) {
  // Builds two bottoms and two tops, then cuts the lists to the requested counts. Counts above 2
  // would add null pointers. With in_place, top 0 is the same blob as bottom 0.
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
  Blob<float> a(2, 3, 4, 5), b(2, 3, 4, 5), t1, t2;
  std::vector<Blob<float>*> bottoms{&a, &b};
  std::vector<Blob<float>*> tops{in_place ? &a : &t1, &t2};
  bottoms.resize(num_bottoms);
  tops.resize(num_tops);
  layer->SetUp(bottoms, &tops);
}

TEST(FlattenPaddingLayerDeathTest, RefusesWrongBlobCounts) {
  // In these messages the count given comes first and the required count second.
  EXPECT_FATAL(SetUpLayer(Param("flatten"), 2, 1),
               "bottom.size() == 1 (2 vs. 1) Flatten Layer takes a single blob as input.");
  EXPECT_FATAL(SetUpLayer(Param("flatten"), 1, 0),
               "top->size() == 1 (0 vs. 1) Flatten Layer takes a single blob as output.");
  EXPECT_FATAL(SetUpLayer(Param("padding", 1), 0, 1),
               "bottom.size() == 1 (0 vs. 1) Padding Layer takes a single blob as input.");
  EXPECT_FATAL(SetUpLayer(Param("padding", 1), 1, 2),
               "top->size() == 1 (2 vs. 1) Padding Layer takes a single blob as output.");
}

TEST(FlattenPaddingLayerDeathTest, PaddingRefusesInPlaceUseAndOversizedPads) {
  EXPECT_FATAL(SetUpLayer(Param("padding", 1), 1, 1, true),
               "Layer padding (padding) cannot work in place: its top 0 is its bottom 0.");
  LayerParameter huge = Param("padding");
  // Above 2147483647, so the pad is refused before any size is worked out from it.
  huge.set_pad(3000000000u);
  EXPECT_FATAL(SetUpLayer(huge, 1, 1),
               "Layer padding: pad = 3000000000 does not fit in a 32-bit signed int.");
  // This pad fits in an int but the padded height does not: 4 + 2 * 1100000000 = 2200000004. In 32
  // bits the sum would wrap to a negative number, so the size has to be computed in a wider type
  // before the check.
  huge.set_pad(1100000000u);
  EXPECT_FATAL(SetUpLayer(huge, 1, 1),
               "Layer padding: padded height = 2200000004 must lie in [0, 2147483647].");
}

}  // namespace
}  // namespace testing
}  // namespace norix
