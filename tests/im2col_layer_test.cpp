// The im2col layer.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// The field order is ksize, stride, pad, and Im2colParam follows it, while im2col_cpu and
// col2im_cpu take pad before stride. All are plain ints, so a swapped pair would compile.
struct PatchCase {
  Shape bottom;
  int ksize, stride, pad;
};
// gtest uses these names as parameter suffixes, for example 2x3x4x4_k2_s2_p0. They must be unique
// within the suite and cannot hold a minus sign, so a new case needs a distinct geometry without
// negative fields.
std::string CaseName(const PatchCase& p) {
  return ShapeName(p.bottom) + "_k" + std::to_string(p.ksize) + "_s" + std::to_string(p.stride) +
         "_p" + std::to_string(p.pad);
}

LayerParameter Im2colParam(int ksize, int stride, int pad) {
  LayerParameter param;
  param.set_name("im2col");
  param.set_type("im2col");
  param.set_kernelsize(ksize);
  param.set_stride(stride);
  param.set_pad(pad);
  return param;
}

// An output side is (size + 2 * pad - ksize) / stride + 1, rounded down. The fifth case gives a
// height of (6 + 4 - 2) / 3 + 1 = 3, and its first window lies wholly in the padding because pad
// equals ksize. In the sixth the kernel of 4 exceeds the 2 x 3 image but fits the padded 4 x 5,
// leaving one output position.
const PatchCase kCases[] = {
    {Shape{1, 1, 1, 1}, 1, 1, 0}, {Shape{2, 3, 4, 4}, 2, 2, 0}, {Shape{1, 2, 4, 4}, 3, 1, 1},
    {Shape{2, 2, 5, 7}, 3, 2, 1}, {Shape{3, 1, 6, 5}, 2, 3, 2}, {Shape{1, 2, 2, 3}, 4, 2, 1},
};

class Im2colHarnessTest : public ::testing::TestWithParam<int> {};

TEST_P(Im2colHarnessTest, PassesHarness) {
  const PatchCase& p = kCases[GetParam()];
  LayerCase c("im2col " + CaseName(p));
  c.param = Im2colParam(p.ksize, p.stride, p.pad);
  // The index also feeds the fill, so reordering kCases changes the data of the moved cases.
  c.bottoms = {BottomSpec(p.bottom, BlobFill::Gaussian(5 + GetParam()))};
  CheckLayer(c);
}

INSTANTIATE_TEST_SUITE_P(Im2col, Im2colHarnessTest,
                         ::testing::Range(0, static_cast<int>(std::size(kCases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return CaseName(kCases[info.param]);
                         });

template <typename TypeParam>
class Im2colLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(Im2colLayerTest, TestDtypesAndDevices);

// The layer over a bottom of distinct values.
template <typename Dtype>
struct Im2colRun {
  // The values run 1, 2, 3 and on in storage order, so none is 0 and a zero in the top can only
  // come from padding. SetUp must precede Forward, because it gives the default-constructed top
  // its shape. Once built, the object is ready for a Backward call.
  Im2colRun(const Shape& shape, int ksize, int stride, int pad)
      : layer(Im2colParam(ksize, stride, pad)),
        bottom(shape.num, shape.channels, shape.height, shape.width),
        bottoms{&bottom},
        tops{&top} {
    std::vector<Dtype> values(bottom.count());
    for (int i = 0; i < bottom.count(); ++i) values[i] = Dtype(i + 1);
    FillBlob(&bottom, values);
    layer.SetUp(bottoms, &tops);
    layer.Forward(bottoms, &tops);
  }
  Im2colLayer<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  // These point at the bottom and top of this same object, so a copied Im2colRun would still refer
  // to the blobs of the one it was copied from.
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

TYPED_TEST(Im2colLayerTest, TopHoldsEachImagesColumnMatrix) {
  typedef typename TypeParam::Dtype Dtype;
  Im2colRun<Dtype> run(Shape{2, 3, 4, 4}, 2, 2, 0);
  EXPECT_EQ(ShapeName(Shape{run.top.num(), run.top.channels(), run.top.height(), run.top.width()}),
            "2x12x2x2");
  for (int n = 0; n < 2; ++n) {
    // Top channel 5 is c = 1, kh = 0, kw = 1; output (1, 0) reads row 2, column 1.
    EXPECT_EQ(run.top.data_at(n, 5, 1, 0), run.bottom.data_at(n, 1, 2, 1)) << "image " << n;
    for (int ch = 0; ch < 12; ++ch) {
      // Inverts ch = (c * 2 + kh) * 2 + kw. For ch = 11 this gives c = 2, kh = 1, kw = 1, so
      // output (1, 0) reads row 3, column 1 of channel 2.
      const int c = ch / 4, kh = (ch / 2) % 2, kw = ch % 2;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          EXPECT_EQ(run.top.data_at(n, ch, y, x), run.bottom.data_at(n, c, 2 * y + kh, 2 * x + kw));
    }
  }
}

TYPED_TEST(Im2colLayerTest, PaddedPositionsAreZeroAndGetNoGradient) {
  typedef typename TypeParam::Dtype Dtype;
  Im2colRun<Dtype> run(Shape{1, 2, 4, 4}, 3, 1, 1);
  EXPECT_EQ(ShapeName(Shape{run.top.num(), run.top.channels(), run.top.height(), run.top.width()}),
            "1x18x4x4");
  for (int c = 0; c < 2; ++c) {
    // Kernel position (0, 0) reads (y - 1, x - 1): zero in the first row and column.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(run.top.data_at(0, c * 9, 0, i), Dtype(0));
      EXPECT_EQ(run.top.data_at(0, c * 9, i, 0), Dtype(0));
    }
    EXPECT_EQ(run.top.data_at(0, c * 9, 1, 1), run.bottom.data_at(0, c, 0, 0));
    // Kernel position (2, 2) reads (y + 1, x + 1): zero in the last row and column.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(run.top.data_at(0, c * 9 + 8, 3, i), Dtype(0));
      EXPECT_EQ(run.top.data_at(0, c * 9 + 8, i, 3), Dtype(0));
    }
  }
  // A top gradient of ones gives each value the number of patches covering it; padded positions
  // send nothing.
  Dtype* top_diff = run.top.mutable_cpu_diff();
  for (int i = 0; i < run.top.count(); ++i) top_diff[i] = Dtype(1);
  run.layer.Backward(run.tops, true, &run.bottoms);
  // Along one axis the windows start at -1, 0, 1 and 2, so positions 0 to 3 are covered 2, 3, 3
  // and 2 times. The plane is the product of both axes: 2 x 2 = 4 in a corner, 2 x 3 = 6 on an
  // edge, 3 x 3 = 9 inside.
  const std::vector<Dtype> plane = {4, 6, 6, 4, 6, 9, 9, 6, 6, 9, 9, 6, 4, 6, 6, 4};
  std::vector<Dtype> expected(plane);
  expected.insert(expected.end(), plane.begin(), plane.end());
  EXPECT_EQ(BlobDiff(run.bottom), expected);
}

TYPED_TEST(Im2colLayerTest, BackwardOfTheTopGivesBackTheBottom) {
  typedef typename TypeParam::Dtype Dtype;
  // Patches that tile the image exactly: every value comes back once.
  Im2colRun<Dtype> tiled(Shape{2, 3, 4, 6}, 2, 2, 0);
  Dtype* diff = tiled.top.mutable_cpu_diff();
  // With the top's own data as its gradient, Backward computes col2im of im2col of the bottom, so
  // the expected result follows directly from the input values.
  for (int i = 0; i < tiled.top.count(); ++i) diff[i] = tiled.top.cpu_data()[i];
  tiled.layer.Backward(tiled.tops, true, &tiled.bottoms);
  EXPECT_EQ(BlobDiff(tiled.bottom), BlobData(tiled.bottom));

  // Overlapping patches (3 x 3, stride 1, no padding, on 1 x 4 x 4): each value comes back
  // times the number of patches covering it; none is uncovered here.
  Im2colRun<Dtype> overlapping(Shape{1, 1, 4, 4}, 3, 1, 0);
  diff = overlapping.top.mutable_cpu_diff();
  for (int i = 0; i < overlapping.top.count(); ++i) diff[i] = overlapping.top.cpu_data()[i];
  overlapping.layer.Backward(overlapping.tops, true, &overlapping.bottoms);
  // Windows start at 0 and 1 on each axis, covering its positions 1, 2, 2 and 1 times. Value 5
  // holds 6 and is covered 2 x 2 times, so its gradient is 24.
  const int cover[16] = {1, 2, 2, 1, 2, 4, 4, 2, 2, 4, 4, 2, 1, 2, 2, 1};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(overlapping.bottom.cpu_diff()[i], Dtype(cover[i] * (i + 1))) << "value " << i;
  }

  // Stride beyond the kernel: the values no patch covers come back as 0.
  Im2colRun<Dtype> gapped(Shape{1, 1, 5, 5}, 2, 3, 0);
  diff = gapped.top.mutable_cpu_diff();
  for (int i = 0; i < gapped.top.count(); ++i) diff[i] = gapped.top.cpu_data()[i];
  gapped.layer.Backward(gapped.tops, true, &gapped.bottoms);
  for (int h = 0; h < 5; ++h)
    for (int w = 0; w < 5; ++w) {
      // Windows of 2 start at 0 and 3, so row 2 and column 2 fall between them. Position (3, 4) is
      // covered once and returns 3 * 5 + 4 + 1 = 20.
      const bool covered = h % 3 < 2 && w % 3 < 2;
      EXPECT_EQ(gapped.bottom.diff_at(0, 0, h, w), covered ? Dtype(h * 5 + w + 1) : Dtype(0));
    }
}

TYPED_TEST(Im2colLayerTest, BackwardOverwritesTheBottomDiffEvenWithoutTheFlag) {
  typedef typename TypeParam::Dtype Dtype;
  Im2colRun<Dtype> run(Shape{2, 1, 5, 5}, 2, 3, 0);
  Dtype* diff = run.bottom.mutable_cpu_diff();
  // -99 stands for an old gradient. Adding to it would leave -97 at covered positions, and writing
  // only the covered ones would leave -99 in row 2 and column 2, so the whole diff has to be
  // replaced.
  for (int i = 0; i < run.bottom.count(); ++i) diff[i] = Dtype(-99);
  Dtype* top_diff = run.top.mutable_cpu_diff();
  for (int i = 0; i < run.top.count(); ++i) top_diff[i] = Dtype(2);
  EXPECT_EQ(run.layer.Backward(run.tops, false, &run.bottoms), Dtype(0));
  for (int n = 0; n < 2; ++n)
    for (int h = 0; h < 5; ++h)
      for (int w = 0; w < 5; ++w) {
        const bool covered = h % 3 < 2 && w % 3 < 2;
        EXPECT_EQ(run.bottom.diff_at(n, 0, h, w), covered ? Dtype(2) : Dtype(0));
      }
}

// ---- thread counts ----

template <typename Dtype>
class Im2colThreadCountTest : public ::testing::Test {};
TYPED_TEST_SUITE(Im2colThreadCountTest, TestDtypes);

// Batches large enough for a team of 7; each image's top and bottom gradient are its own im2col
// and col2im, bit for bit, at every team size.
TYPED_TEST(Im2colThreadCountTest, PassesDoNotDependOnTheThreads) {
  typedef TypeParam Dtype;
  // The fixture is a plain gtest one that selects no device, so the mode is set here.
  Norix::set_mode(Norix::CPU);
  for (const PatchCase& p :
       {PatchCase{Shape{28, 8, 16, 16}, 3, 1, 1}, PatchCase{Shape{9, 3, 40, 37}, 5, 2, 2}}) {
    SCOPED_TRACE(CaseName(p));
    Im2colLayer<Dtype> layer(Im2colParam(p.ksize, p.stride, p.pad));
    Blob<Dtype> bottom(p.bottom.num, p.bottom.channels, p.bottom.height, p.bottom.width);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottoms{&bottom}, tops{&top};
    // SetUp comes before the draws because dy is sized from top.count().
    layer.SetUp(bottoms, &tops);
    const std::vector<double> x = BlobFill::Gaussian(3).Generate(bottom.count());
    const std::vector<double> dy = BlobFill::Gaussian(4).Generate(top.count());
    FillBlob(&bottom, std::vector<Dtype>(x.begin(), x.end()));
    std::vector<Dtype> expected_top(top.count()), expected_diff(bottom.count());
    {
      // The reference is made image by image on one thread, in a scope that ends before the loop
      // sets other team sizes.
      ScopedHostThreads one(1);
      const std::vector<Dtype> top_diff(dy.begin(), dy.end());
      const int image = bottom.count() / bottom.num(), col = top.count() / top.num();
      for (int n = 0; n < bottom.num(); ++n) {
        im2col_cpu(bottom.cpu_data() + n * image, p.bottom.channels, p.bottom.height,
                   p.bottom.width, p.ksize, p.pad, p.stride, expected_top.data() + n * col);
        col2im_cpu(top_diff.data() + n * col, p.bottom.channels, p.bottom.height, p.bottom.width,
                   p.ksize, p.pad, p.stride, expected_diff.data() + n * image);
      }
    }
    for (const int threads : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      ScopedHostThreads fixed(threads);
      // Without this check the comparison could hold merely because the work was never spread. 28
      // images split evenly among 7 threads; 9 images do not.
      ASSERT_GE(TeamSize(top.num(), top.count() / top.num()), threads)
          << "the batch is too small to spread";
      layer.Forward(bottoms, &tops);
      EXPECT_TRUE(SameBits(expected_top, BlobData(top)));
      // Narrowed from the same doubles as top_diff above, so both sides start from identical bits.
      std::copy(dy.begin(), dy.end(), top.mutable_cpu_diff());
      layer.Backward(tops, true, &bottoms);
      EXPECT_TRUE(SameBits(expected_diff, BlobDiff(bottom)));
    }
  }
}

// ---- refused set-ups ----

void SetUpIm2col(const LayerParameter& param, const Shape& shape, int num_bottoms = 1,
                 int num_tops = 1, bool in_place = false) {
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
  Blob<float> a(shape.num, shape.channels, shape.height, shape.width), b, t1, t2;
  std::vector<Blob<float>*> bottoms{&a, &b};
  std::vector<Blob<float>*> tops{in_place ? &a : &t1, &t2};
  // The vectors start with two pointers each, so a count above 2 would append null ones.
  bottoms.resize(num_bottoms);
  tops.resize(num_tops);
  layer->SetUp(bottoms, &tops);
}

TEST(Im2colLayerDeathTest, RefusesWrongBlobCountsAndInPlaceUse) {
  const Shape s{2, 3, 4, 4};
  EXPECT_FATAL(SetUpIm2col(Im2colParam(2, 2, 0), s, 2, 1),
               "bottom.size() == 1 (2 vs. 1) Im2col Layer takes a single blob as input.");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(2, 2, 0), s, 1, 2),
               "top->size() == 1 (2 vs. 1) Im2col Layer takes a single blob as output.");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(2, 2, 0), s, 1, 1, true),
               "Layer im2col (im2col) cannot work in place: its top 0 is its bottom 0.");
}

TEST(Im2colLayerDeathTest, RefusesGeometriesWithoutAWholeOutput) {
  const Shape s{2, 3, 4, 4};
  LayerParameter absent = Im2colParam(2, 1, 0);
  absent.clear_kernelsize();
  EXPECT_FATAL(SetUpIm2col(absent, s), "Layer im2col: kernelsize = 0 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(2, 0, 0), s),
               "Layer im2col: stride = 0 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(6, 1, 0), s),
               "Layer im2col: output height = -1 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(3, 1, 0), Shape{2, 3, 4, 2}),
               "Layer im2col: output width = 0 must lie in [1, 2147483647].");
  // One output position, whose patch would reach past the padded input.
  EXPECT_FATAL(SetUpIm2col(Im2colParam(5, 3, 0), Shape{2, 3, 3, 3}),
               "Layer im2col: kernelsize = 5 is larger than the padded height 3 (input height 3 + "
               "2 x pad 0): the window along the height would reach 2 rows past it. Every window "
               "must lie within the padded input.");
  // (2 - 3) / 2 truncates to 0, so the output width comes out as 1 and passes the range check; the
  // window check is what refuses this geometry.
  EXPECT_FATAL(SetUpIm2col(Im2colParam(3, 2, 0), Shape{2, 3, 4, 2}),
               "Layer im2col: kernelsize = 3 is larger than the padded width 2 (input width 2 + 2 "
               "x pad 0): the window along the width would reach 1 column past it.");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(2, 2, 0), Shape{0, 3, 4, 4}),
               "Layer im2col: the Im2col Layer's bottom must hold at least one item.");
  EXPECT_FATAL(SetUpIm2col(Im2colParam(2, 2, 0), Shape{2, 0, 4, 4}),
               "Layer im2col: top channels = 0 must lie in [1, 2147483647].");
  // The padded sides are 4 + 2 * 24998 = 50000, so one output position exists and only the channel
  // count fails. 3 * 50000 * 50000 does not fit an int, so it has to be formed in a wider type to
  // be reported like this.
  EXPECT_FATAL(SetUpIm2col(Im2colParam(50000, 1, 24998), s),
               "Layer im2col: top channels = 7500000000 must lie in [1, 2147483647].");
}

}  // namespace
}  // namespace testing
}  // namespace norix
