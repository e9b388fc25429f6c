// The convolution layer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "norix/layer.hpp"
#include "norix/util/im2col.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/util/parallel.hpp"
#include "norix/vision_layers.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

struct ConvGeometry {
  Shape bottom;
  int num_output, ksize, stride, pad, group;
};
std::string GeometryName(const ConvGeometry& g) {
  return ShapeName(g.bottom) + "_to_" + std::to_string(g.num_output) + "_k" +
         std::to_string(g.ksize) + "_s" + std::to_string(g.stride) + "_p" + std::to_string(g.pad) +
         "_g" + std::to_string(g.group);
}

LayerParameter ConvParam(const ConvGeometry& g, bool biasterm = true) {
  LayerParameter param;
  param.set_name("conv");
  param.set_type("conv");
  param.set_num_output(g.num_output);
  param.set_kernelsize(g.ksize);
  param.set_stride(g.stride);
  param.set_pad(g.pad);
  param.set_group(g.group);
  param.set_biasterm(biasterm);
  return param;
}

// ---- through the harness ----

const ConvGeometry kGeometries[] = {
    {Shape{1, 1, 1, 1}, 1, 1, 1, 0, 1},  // a single value
    {Shape{2, 2, 3, 3}, 3, 1, 1, 0, 1},  // 1 x 1 kernel: a per-pixel matrix product
    {Shape{2, 3, 6, 5}, 4, 3, 1, 0, 1},  // odd sizes, no padding
    {Shape{2, 4, 5, 5}, 6, 3, 2, 1, 2},  // stride, padding and groups
    {Shape{1, 2, 7, 4}, 3, 2, 3, 2, 1},  // stride beyond the kernel, padding wider than a row
    {Shape{3, 6, 4, 4}, 3, 4, 1, 1, 3},  // three groups of one output each
    {Shape{1, 3, 2, 2}, 2, 4, 2, 1, 1},  // kernel as wide as the padded input: one output position
    {Shape{1, 2, 4, 3}, 2, 3, 2, 0, 2},  // the last input row takes part in no output
};

class ConvolutionHarnessTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(ConvolutionHarnessTest, PassesHarness) {
  const ConvGeometry& g = kGeometries[std::get<0>(GetParam())];
  const bool biasterm = std::get<1>(GetParam());
  LayerCase c("conv " + GeometryName(g) + (biasterm ? "" : " without bias"));
  c.param = ConvParam(g, biasterm);
  c.param_fill = BlobFill::Gaussian(41);
  c.bottoms = {BottomSpec(g.bottom, BlobFill::Gaussian(11 + std::get<0>(GetParam())))};
  CheckLayer(c);
}

INSTANTIATE_TEST_SUITE_P(
    Convolution, ConvolutionHarnessTest,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kGeometries))),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<ConvolutionHarnessTest::ParamType>& info) {
      return GeometryName(kGeometries[std::get<0>(info.param)]) +
             (std::get<1>(info.param) ? "" : "_without_bias");
    });

// ---- against a direct convolution ----

// Small integers, whose products and sums are exact in float.
std::vector<double> SmallIntegers(int count, uint32_t seed) {
  return BlobFill::Custom(
             [](int, std::mt19937& rng) {
               return static_cast<double>(std::uniform_int_distribution<int>(-3, 3)(rng));
             },
             seed)
      .Generate(count);
}

template <typename Dtype>
std::vector<Dtype> AsDtype(const std::vector<double>& v) {
  return std::vector<Dtype>(v.begin(), v.end());
}

// Convolution written as the sum over each output's window, and its three gradients as the
// adjoint sums, straight from the definition (no unrolling).
struct DirectConvolution {
  ConvGeometry g;
  int height_out, width_out;
  std::vector<double> x, w, b, dy;

  explicit DirectConvolution(const ConvGeometry& geometry) : g(geometry) {
    height_out = (g.bottom.height + 2 * g.pad - g.ksize) / g.stride + 1;
    width_out = (g.bottom.width + 2 * g.pad - g.ksize) / g.stride + 1;
    x = SmallIntegers(g.bottom.count(), 1);
    w = SmallIntegers(g.num_output * g.bottom.channels / g.group * g.ksize * g.ksize, 2);
    b = SmallIntegers(g.num_output, 3);
    dy = SmallIntegers(g.bottom.num * g.num_output * height_out * width_out, 4);
  }
  int XIndex(int n, int c, int h, int v) const {
    return ((n * g.bottom.channels + c) * g.bottom.height + h) * g.bottom.width + v;
  }
  int YIndex(int n, int o, int y, int v) const {
    return ((n * g.num_output + o) * height_out + y) * width_out + v;
  }
  int WIndex(int o, int c, int kh, int kw) const {
    return ((o * (g.bottom.channels / g.group) + c) * g.ksize + kh) * g.ksize + kw;
  }
  // visit(x index, w index, y index) for every product of the convolution.
  template <typename Visit>
  void ForEachProduct(Visit visit) const {
    const int in_group = g.bottom.channels / g.group;
    const int out_group = g.num_output / g.group;
    for (int n = 0; n < g.bottom.num; ++n)
      for (int o = 0; o < g.num_output; ++o)
        for (int y = 0; y < height_out; ++y)
          for (int v = 0; v < width_out; ++v)
            for (int c = 0; c < in_group; ++c)
              for (int kh = 0; kh < g.ksize; ++kh)
                for (int kw = 0; kw < g.ksize; ++kw) {
                  const int h = y * g.stride - g.pad + kh;
                  const int u = v * g.stride - g.pad + kw;
                  if (h < 0 || h >= g.bottom.height || u < 0 || u >= g.bottom.width) continue;
                  visit(XIndex(n, (o / out_group) * in_group + c, h, u), WIndex(o, c, kh, kw),
                        YIndex(n, o, y, v));
                }
  }
  std::vector<double> Top(bool biasterm) const {
    std::vector<double> y(dy.size(), 0);
    ForEachProduct([&](int xi, int wi, int yi) { y[yi] += x[xi] * w[wi]; });
    if (biasterm) {
      for (size_t i = 0; i < y.size(); ++i)
        y[i] += b[(i / (height_out * width_out)) % g.num_output];
    }
    return y;
  }
  std::vector<double> WeightDiff() const {
    std::vector<double> gw(w.size(), 0);
    ForEachProduct([&](int xi, int wi, int yi) { gw[wi] += dy[yi] * x[xi]; });
    return gw;
  }
  std::vector<double> BiasDiff() const {
    std::vector<double> gb(b.size(), 0);
    for (size_t i = 0; i < dy.size(); ++i)
      gb[(i / (height_out * width_out)) % g.num_output] += dy[i];
    return gb;
  }
  std::vector<double> BottomDiff() const {
    std::vector<double> gx(x.size(), 0);
    ForEachProduct([&](int xi, int wi, int yi) { gx[xi] += dy[yi] * w[wi]; });
    return gx;
  }
};

// Exposes the layer's geometry and its buffers.
template <typename Dtype>
class ConvolutionProbe : public ConvolutionLayer<Dtype> {
 public:
  using ConvolutionLayer<Dtype>::ConvolutionLayer;
  int M() const { return this->M_; }
  int K() const { return this->K_; }
  int N() const { return this->N_; }
  const Blob<Dtype>& col_buffer() const { return this->col_buffer_; }
  int weight_block_rows() const { return this->weight_block_rows_; }
  bool has_bias_multiplier() const { return this->bias_multiplier_ != nullptr; }
  std::vector<Dtype> bias_multiplier() const {
    const Dtype* ones = static_cast<const Dtype*>(this->bias_multiplier_->cpu_data());
    return std::vector<Dtype>(ones, ones + this->N_);
  }
};

// A ConvolutionProbe over problem p (its parameters replaced by p's), with p's bottom and top
// gradient written and the forward pass run.
template <typename Dtype>
struct DirectRun {
  DirectRun(const DirectConvolution& p, bool biasterm)
      : layer(ConvParam(p.g, biasterm)),
        bottom(p.g.bottom.num, p.g.bottom.channels, p.g.bottom.height, p.g.bottom.width),
        bottoms{&bottom},
        tops{&top} {
    layer.SetUp(bottoms, &tops);
    FillBlob(&bottom, AsDtype<Dtype>(p.x));
    FillBlob(layer.blobs()[0].get(), AsDtype<Dtype>(p.w));
    if (biasterm) FillBlob(layer.blobs()[1].get(), AsDtype<Dtype>(p.b));
    layer.Forward(bottoms, &tops);
    Dtype* dy = top.mutable_cpu_diff();
    for (size_t i = 0; i < p.dy.size(); ++i) dy[i] = static_cast<Dtype>(p.dy[i]);
  }
  ConvolutionProbe<Dtype> layer;
  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms;
  std::vector<Blob<Dtype>*> tops;
};

template <typename TypeParam>
class ConvolutionLayerTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(ConvolutionLayerTest, TestDtypesAndDevices);

TYPED_TEST(ConvolutionLayerTest, MatchesDirectConvolutionOnSmallIntegers) {
  typedef typename TypeParam::Dtype Dtype;
  for (const ConvGeometry& g : kGeometries) {
    for (bool biasterm : {true, false}) {
      SCOPED_TRACE(GeometryName(g) + (biasterm ? "" : " without bias"));
      const DirectConvolution p(g);
      DirectRun<Dtype> run(p, biasterm);
      EXPECT_EQ(BlobData(run.top), AsDtype<Dtype>(p.Top(biasterm)));
      EXPECT_EQ(run.layer.Backward(run.tops, true, &run.bottoms), Dtype(0));
      EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff()));
      EXPECT_EQ(BlobDiff(run.bottom), AsDtype<Dtype>(p.BottomDiff()));
      if (biasterm) {
        ASSERT_EQ(run.layer.blobs().size(), 2u);
        EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff()));
      } else {
        EXPECT_EQ(run.layer.blobs().size(), 1u);
        EXPECT_FALSE(run.layer.has_bias_multiplier());
      }
    }
  }
}

// A larger case with every feature at once: batch, groups, stride, padding, odd sizes.
TYPED_TEST(ConvolutionLayerTest, MatchesDirectConvolutionOnALargerProblem) {
  typedef typename TypeParam::Dtype Dtype;
  const DirectConvolution p(ConvGeometry{Shape{3, 6, 9, 7}, 8, 3, 2, 2, 2});
  DirectRun<Dtype> run(p, true);
  EXPECT_EQ(BlobData(run.top), AsDtype<Dtype>(p.Top(true)));
  run.layer.Backward(run.tops, true, &run.bottoms);
  EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff()));
  EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff()));
  EXPECT_EQ(BlobDiff(run.bottom), AsDtype<Dtype>(p.BottomDiff()));
}

// Column matrices of several hundred kilobytes, whose weight gradient the host takes a few output
// rows at a time (the last block shorter): still the direct convolution's values exactly.
TYPED_TEST(ConvolutionLayerTest, MatchesDirectConvolutionWithTheWeightGradientInBlocks) {
  typedef typename TypeParam::Dtype Dtype;
  const ConvGeometry geometries[] = {
      {Shape{2, 8, 32, 32}, 8, 5, 1, 2, 1},   // "same" padding
      {Shape{2, 24, 64, 64}, 6, 3, 2, 1, 3},  // stride and groups
  };
  for (const ConvGeometry& g : geometries) {
    SCOPED_TRACE(GeometryName(g));
    const DirectConvolution p(g);
    DirectRun<Dtype> run(p, true);
    ASSERT_LT(run.layer.weight_block_rows(), p.height_out) << "the column matrix is taken whole";
    ASSERT_NE(p.height_out % run.layer.weight_block_rows(), 0) << "no shorter last block";
    EXPECT_EQ(BlobData(run.top), AsDtype<Dtype>(p.Top(true)));
    run.layer.Backward(run.tops, true, &run.bottoms);
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff()));
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff()));
    EXPECT_EQ(BlobDiff(run.bottom), AsDtype<Dtype>(p.BottomDiff()));
  }
}

TYPED_TEST(ConvolutionLayerTest, SetUpShapes) {
  typedef typename TypeParam::Dtype Dtype;
  ConvolutionProbe<Dtype> layer(ConvParam(ConvGeometry{Shape{2, 4, 5, 5}, 6, 3, 2, 1, 2}));
  Blob<Dtype> bottom(2, 4, 5, 5);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms{&bottom};
  std::vector<Blob<Dtype>*> tops{&top};
  layer.SetUp(bottoms, &tops);
  EXPECT_EQ(layer.M(), 3);
  EXPECT_EQ(layer.K(), 18);
  EXPECT_EQ(layer.N(), 9);
  const Blob<Dtype>& col = layer.col_buffer();
  EXPECT_EQ(ShapeName(Shape{col.num(), col.channels(), col.height(), col.width()}), "1x36x3x3");
  EXPECT_EQ(ShapeName(Shape{top.num(), top.channels(), top.height(), top.width()}), "2x6x3x3");
  ASSERT_EQ(layer.blobs().size(), 2u);
  const Blob<Dtype>& w = *layer.blobs()[0];
  const Blob<Dtype>& b = *layer.blobs()[1];
  EXPECT_EQ(ShapeName(Shape{w.num(), w.channels(), w.height(), w.width()}), "6x2x3x3");
  EXPECT_EQ(ShapeName(Shape{b.num(), b.channels(), b.height(), b.width()}), "1x1x1x6");
  ASSERT_TRUE(layer.has_bias_multiplier());
  EXPECT_EQ(layer.bias_multiplier(), std::vector<Dtype>(9, 1));
}

TYPED_TEST(ConvolutionLayerTest, GroupsSeeOnlyTheirOwnChannels) {
  typedef typename TypeParam::Dtype Dtype;
  // Input channels 0-1 feed outputs 0-2 and channels 2-3 feed outputs 3-5: a bottom that is zero
  // in channels 2-3 leaves outputs 3-5 at their bias.
  const ConvGeometry g{Shape{1, 4, 5, 5}, 6, 3, 2, 1, 2};
  DirectConvolution p(g);
  for (int i = 2 * 25; i < 4 * 25; ++i) p.x[i] = 0;
  DirectRun<Dtype> run(p, true);
  for (int o = 3; o < 6; ++o) {
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(run.top.cpu_data()[o * 9 + i], static_cast<Dtype>(p.b[o])) << "output " << o;
    }
  }
  EXPECT_EQ(BlobData(run.top), AsDtype<Dtype>(p.Top(true)));
}

TYPED_TEST(ConvolutionLayerTest, WithoutBottomDiffStillWritesParameterGradients) {
  typedef typename TypeParam::Dtype Dtype;
  const DirectConvolution p(ConvGeometry{Shape{2, 4, 5, 5}, 6, 3, 2, 1, 2});
  DirectRun<Dtype> run(p, true);
  const std::vector<Dtype> sentinel(run.bottom.count(), Dtype(-99));
  Dtype* diff = run.bottom.mutable_cpu_diff();
  for (int i = 0; i < run.bottom.count(); ++i) diff[i] = sentinel[i];
  run.layer.Backward(run.tops, false, &run.bottoms);
  EXPECT_EQ(BlobDiff(run.bottom), sentinel);
  EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff()));
  EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff()));
}

TYPED_TEST(ConvolutionLayerTest, BackwardPassesDoNotAccumulate) {
  typedef typename TypeParam::Dtype Dtype;
  const DirectConvolution p(ConvGeometry{Shape{2, 2, 4, 4}, 2, 3, 1, 1, 1});
  DirectRun<Dtype> run(p, true);
  for (int pass = 0; pass < 2; ++pass) {
    run.layer.Backward(run.tops, true, &run.bottoms);
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[0]), AsDtype<Dtype>(p.WeightDiff())) << "pass " << pass;
    EXPECT_EQ(BlobDiff(*run.layer.blobs()[1]), AsDtype<Dtype>(p.BiasDiff())) << "pass " << pass;
    EXPECT_EQ(BlobDiff(run.bottom), AsDtype<Dtype>(p.BottomDiff())) << "pass " << pass;
  }
}

TYPED_TEST(ConvolutionLayerTest, WithoutFillersTheParametersAreZero) {
  typedef typename TypeParam::Dtype Dtype;
  ConvolutionLayer<Dtype> layer(ConvParam(ConvGeometry{Shape{}, 4, 3, 1, 1, 1}));
  Blob<Dtype> bottom(2, 2, 3, 3);
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottoms{&bottom};
  std::vector<Blob<Dtype>*> tops{&top};
  FillBlob(&bottom, AsDtype<Dtype>(BlobFill::Gaussian(3).Generate(36)));
  layer.SetUp(bottoms, &tops);
  EXPECT_EQ(BlobData(*layer.blobs()[0]), std::vector<Dtype>(72, 0));
  EXPECT_EQ(BlobData(*layer.blobs()[1]), std::vector<Dtype>(4, 0));
  layer.Forward(bottoms, &tops);
  EXPECT_EQ(BlobData(top), std::vector<Dtype>(72, 0));
}

TYPED_TEST(ConvolutionLayerTest, StoredBlobsSkipInitialization) {
  typedef typename TypeParam::Dtype Dtype;
  const ConvGeometry g{Shape{2, 4, 5, 5}, 6, 3, 2, 1, 2};
  for (bool biasterm : {true, false}) {
    const DirectConvolution p(g);
    LayerParameter param = ConvParam(g, biasterm);
    // Fillers that would overwrite the stored values if they ran.
    param.mutable_weight_filler()->set_type("constant");
    param.mutable_weight_filler()->set_value(100);
    param.mutable_bias_filler()->set_type("constant");
    param.mutable_bias_filler()->set_value(100);
    AddStoredBlob(&param, 6, 2, 3, 3, p.w);
    if (biasterm) AddStoredBlob(&param, 1, 1, 1, 6, p.b);
    std::unique_ptr<Layer<Dtype>> layer(GetLayer<Dtype>(param));
    Blob<Dtype> bottom(2, 4, 5, 5);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottoms{&bottom};
    std::vector<Blob<Dtype>*> tops{&top};
    FillBlob(&bottom, AsDtype<Dtype>(p.x));
    InfoLogCapture capture;
    layer->SetUp(bottoms, &tops);
    EXPECT_THAT(capture.Stop(), ::testing::HasSubstr("Skipping parameter initialization"));
    EXPECT_EQ(BlobData(*layer->blobs()[0]), AsDtype<Dtype>(p.w));
    layer->Forward(bottoms, &tops);
    EXPECT_EQ(BlobData(top), AsDtype<Dtype>(p.Top(biasterm))) << "biasterm " << biasterm;
  }
}

// ---- thread counts ----

// The host passes image after image in the layer's own calls, on one thread with one BLAS thread:
// the one-thread result that the team's passes are held to.
template <typename Dtype>
struct ImageAfterImage {
  std::vector<Dtype> top, bottom_diff, weight_diff, bias_diff;
  ImageAfterImage(const ConvGeometry& g, const Blob<Dtype>& bottom, const Blob<Dtype>& weight,
                  const Blob<Dtype>* bias, const std::vector<Dtype>& top_diff) {
    ScopedHostThreads one(1);
    const int blas_threads = openblas_get_num_threads();
    openblas_set_num_threads(1);
    const int channels = g.bottom.channels, height = g.bottom.height, width = g.bottom.width;
    const int height_out = (height + 2 * g.pad - g.ksize) / g.stride + 1;
    const int width_out = (width + 2 * g.pad - g.ksize) / g.stride + 1;
    const int M = g.num_output / g.group, N = height_out * width_out;
    const int K = channels * g.ksize * g.ksize / g.group;
    const int image = channels * height * width, top_image = g.num_output * N;
    std::vector<Dtype> col(K * g.group * N), col_diff(col.size()), ones(N, Dtype(1));
    top.assign(g.bottom.num * top_image, Dtype(0));
    bottom_diff.assign(bottom.count(), Dtype(0));
    weight_diff.assign(weight.count(), Dtype(0));
    bias_diff.assign(bias ? g.num_output : 0, Dtype(0));
    const Dtype* w = weight.cpu_data();
    for (int n = 0; n < g.bottom.num; ++n) {
      const Dtype* x = bottom.cpu_data() + n * image;
      const Dtype* dy = top_diff.data() + n * top_image;
      im2col_cpu(x, channels, height, width, g.ksize, g.pad, g.stride, col.data());
      for (int k = 0; k < g.group; ++k) {
        norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, M, N, K, 1, w + k * M * K,
                              col.data() + k * K * N, 0, top.data() + n * top_image + k * M * N);
        norix_cpu_gemm<Dtype>(CblasNoTrans, CblasTrans, M, K, N, 1, dy + k * M * N,
                              col.data() + k * K * N, 1, weight_diff.data() + k * M * K);
        norix_cpu_gemm<Dtype>(CblasTrans, CblasNoTrans, K, N, M, 1, w + k * M * K, dy + k * M * N,
                              0, col_diff.data() + k * K * N);
      }
      if (bias) {
        norix_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, g.num_output, N, 1, 1, bias->cpu_data(),
                              ones.data(), 1, top.data() + n * top_image);
        norix_cpu_gemv<Dtype>(CblasNoTrans, g.num_output, N, 1, dy, ones.data(), 1,
                              bias_diff.data());
      }
      col2im_cpu(col_diff.data(), channels, height, width, g.ksize, g.pad, g.stride,
                 bottom_diff.data() + n * image);
    }
    openblas_set_num_threads(blas_threads);
  }
};

// Each value within tol times the largest of the expected values (at least 1). The rounding of a
// long sum follows the size of its partial sums, not of its result: two groupings of a sum of
// 20000 products of unit size can differ by 1e-4 in float also where the sum nearly cancels, while
// a wrong or missing term shows at the scale of the whole gradient.
template <typename Dtype>
::testing::AssertionResult NearInScale(const std::vector<Dtype>& expected,
                                       const std::vector<Dtype>& actual, const double tol) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << expected.size() << " values expected, " << actual.size() << " given";
  }
  double scale = 1;
  for (const Dtype v : expected) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!(std::fabs(static_cast<double>(expected[i]) - actual[i]) <= tol * scale)) {
      return ::testing::AssertionFailure()
             << "element " << i << ": expected " << expected[i] << ", got " << actual[i]
             << " (tolerance " << tol << " of " << scale << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Batches large enough for a team of 7: groups with padding; stride with an odd batch and no bias;
// more images (70) than gradient parts, so that parts hold two; and two column matrices large
// enough for the weight gradient to take them in blocks of output rows ("same" padding; stride
// and groups).
struct ThreadCase {
  ConvGeometry g;
  bool biasterm;
  bool weight_blocks;
};
const ThreadCase kThreadCases[] = {
    {ConvGeometry{Shape{30, 8, 16, 16}, 8, 3, 1, 1, 2}, true, false},
    {ConvGeometry{Shape{13, 3, 33, 30}, 5, 5, 2, 2, 1}, false, false},
    {ConvGeometry{Shape{70, 4, 16, 16}, 4, 3, 1, 1, 1}, true, false},
    {ConvGeometry{Shape{20, 8, 32, 32}, 8, 5, 1, 2, 1}, true, true},
    {ConvGeometry{Shape{14, 24, 64, 64}, 6, 3, 2, 1, 3}, true, true},
};

// A case's layer (gaussian weights and bias), set up on its bottom of gaussian values, and the top
// diff its backward passes take.
template <typename Dtype>
struct ThreadCaseLayer {
  explicit ThreadCaseLayer(const ThreadCase& c)
      : layer(Param(c)),
        bottom(c.g.bottom.num, c.g.bottom.channels, c.g.bottom.height, c.g.bottom.width) {
    layer.SetUp(bottoms, &tops);
    FillBlob(&bottom, AsDtype<Dtype>(BlobFill::Gaussian(7).Generate(bottom.count())));
    top_diff = AsDtype<Dtype>(BlobFill::Gaussian(8).Generate(top.count()));
  }
  ThreadCaseLayer(const ThreadCaseLayer&) = delete;
  ThreadCaseLayer& operator=(const ThreadCaseLayer&) = delete;

  static LayerParameter Param(const ThreadCase& c) {
    LayerParameter param = ConvParam(c.g, c.biasterm);
    param.mutable_weight_filler()->set_type("gaussian");
    param.mutable_bias_filler()->set_type("gaussian");
    return param;
  }

  ConvolutionProbe<Dtype> layer;
  Blob<Dtype> bottom, top;
  std::vector<Blob<Dtype>*> bottoms{&bottom}, tops{&top};
  std::vector<Dtype> top_diff;
};

template <typename Dtype>
class ConvolutionThreadCountTest : public ::testing::Test {};
TYPED_TEST_SUITE(ConvolutionThreadCountTest, TestDtypes);

// The top and the bottom gradient are the one-thread bits at every team size; the weight and bias
// gradients are the same bits at every team size (their grouping, by parts of the batch and by
// blocks of output rows, does not depend on it) and within rounding of the image-after-image sum.
TYPED_TEST(ConvolutionThreadCountTest, PassesDoNotDependOnTheThreads) {
  typedef TypeParam Dtype;
  Norix::set_mode(Norix::CPU);
  for (const ThreadCase& c : kThreadCases) {
    const ConvGeometry& g = c.g;
    const bool biasterm = c.biasterm;
    SCOPED_TRACE(GeometryName(g) + (biasterm ? "" : " without bias"));
    ThreadCaseLayer<Dtype> run(c);
    auto& [layer, bottom, top, bottoms, tops, top_diff] = run;
    EXPECT_EQ(layer.weight_block_rows() < top.height(), c.weight_blocks);
    const ImageAfterImage<Dtype> expected(g, bottom, *layer.blobs()[0],
                                          biasterm ? layer.blobs()[1].get() : nullptr, top_diff);
    std::vector<Dtype> weight_diff, bias_diff;
    for (const int threads : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      ScopedHostThreads fixed(threads);
      const int col_entries =
          top.count() / top.num() / g.num_output * g.bottom.channels * g.ksize * g.ksize;
      ASSERT_GE(TeamSize(g.bottom.num, col_entries), threads) << "the batch is too small to spread";
      layer.Forward(bottoms, &tops);
      EXPECT_TRUE(SameBits(expected.top, BlobData(top)));
      std::copy(top_diff.begin(), top_diff.end(), top.mutable_cpu_diff());
      layer.Backward(tops, true, &bottoms);
      EXPECT_TRUE(SameBits(expected.bottom_diff, BlobDiff(bottom)));
      const std::vector<Dtype> w = BlobDiff(*layer.blobs()[0]);
      EXPECT_TRUE(NearInScale(expected.weight_diff, w, Tolerance<Dtype>::kRegrouped));
      if (threads == 1) weight_diff = w;
      EXPECT_TRUE(SameBits(weight_diff, w));
      if (biasterm) {
        const std::vector<Dtype> b = BlobDiff(*layer.blobs()[1]);
        EXPECT_TRUE(NearInScale(expected.bias_diff, b, Tolerance<Dtype>::kRegrouped));
        if (threads == 1) bias_diff = b;
        EXPECT_TRUE(SameBits(bias_diff, b));
      }
      // Without the bottom gradient: the same parameter gradients, the bottom diff left alone.
      const std::vector<Dtype> sentinel(bottom.count(), Dtype(-99));
      std::copy(sentinel.begin(), sentinel.end(), bottom.mutable_cpu_diff());
      layer.Backward(tops, false, &bottoms);
      EXPECT_TRUE(SameBits(sentinel, BlobDiff(bottom)));
      EXPECT_TRUE(SameBits(weight_diff, BlobDiff(*layer.blobs()[0])));
      if (biasterm) {
        EXPECT_TRUE(SameBits(bias_diff, BlobDiff(*layer.blobs()[1])));
      }
    }
  }
}

// The device path spreads the images over the host team in the emulated build: its top, bottom
// gradient and parameter gradients are the same bits at every team size.
TYPED_TEST(ConvolutionThreadCountTest, DevicePassesDoNotDependOnTheThreads) {
  typedef TypeParam Dtype;
  for (const ThreadCase& c : kThreadCases) {  // the device path has no weight blocks
    const bool biasterm = c.biasterm;
    SCOPED_TRACE(GeometryName(c.g) + (biasterm ? "" : " without bias"));
    ThreadCaseLayer<Dtype> run(c);
    auto& [layer, bottom, top, bottoms, tops, top_diff] = run;
    std::vector<std::vector<Dtype>> first;
    Norix::set_mode(Norix::GPU);
    for (const int threads : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      ScopedHostThreads fixed(threads);
      layer.Forward(bottoms, &tops);
      std::copy(top_diff.begin(), top_diff.end(), top.mutable_cpu_diff());
      layer.Backward(tops, true, &bottoms);
      std::vector<std::vector<Dtype>> results{BlobData(top), BlobDiff(bottom),
                                              BlobDiff(*layer.blobs()[0])};
      if (biasterm) results.push_back(BlobDiff(*layer.blobs()[1]));
      if (threads == 1) first = results;
      for (size_t r = 0; r < results.size(); ++r) {
        EXPECT_TRUE(SameBits(first[r], results[r])) << "result " << r;
      }
    }
    Norix::set_mode(Norix::CPU);
  }
}

// ---- refused set-ups ----

void SetUpConv(const LayerParameter& param, const Shape& shape, int num_bottoms = 1,
               int num_tops = 1, bool in_place = false) {
  std::unique_ptr<Layer<float>> layer(GetLayer<float>(param));
  Blob<float> a(shape.num, shape.channels, shape.height, shape.width), b, t1, t2;
  std::vector<Blob<float>*> bottoms{&a, &b};
  std::vector<Blob<float>*> tops{in_place ? &a : &t1, &t2};
  bottoms.resize(num_bottoms);
  tops.resize(num_tops);
  layer->SetUp(bottoms, &tops);
}

const Shape kBottom{2, 4, 5, 5};
LayerParameter Conv(int num_output, int ksize, int stride = 1, int pad = 0, int group = 1) {
  return ConvParam(ConvGeometry{kBottom, num_output, ksize, stride, pad, group});
}

TEST(ConvolutionLayerDeathTest, RefusesWrongBlobCountsAndInPlaceUse) {
  EXPECT_FATAL(SetUpConv(Conv(2, 3), kBottom, 2, 1),
               "bottom.size() == 1 (2 vs. 1) Conv Layer takes a single blob as input.");
  EXPECT_FATAL(SetUpConv(Conv(2, 3), kBottom, 1, 2),
               "top->size() == 1 (2 vs. 1) Conv Layer takes a single blob as output.");
  EXPECT_FATAL(SetUpConv(Conv(2, 3), kBottom, 1, 1, true),
               "Layer conv (conv) cannot work in place: its top 0 is its bottom 0.");
}

// Each check keeps its own text and names the layer; num_output is given as written, also when
// its signed reading is negative.
TEST(ConvolutionLayerDeathTest, RefusesOutputsAndGroupsThatDoNotDivide) {
  EXPECT_FATAL(SetUpConv(Conv(3, 3, 1, 0, 3), kBottom),
               "Check failed: CHANNELS_ % GROUP_ == 0 (1 vs. 0) Layer conv: the bottom's 4 "
               "channels cannot be split into group = 3 groups; group must divide the channels.");
  EXPECT_FATAL(SetUpConv(Conv(5, 3, 1, 0, 2), kBottom),
               "NUM_OUTPUT_ % GROUP_ == 0 (1 vs. 0) Number of output should be multiples of "
               "group. Layer conv: num_output = 5, group = 2.");
  EXPECT_FATAL(SetUpConv(Conv(0, 3), kBottom),
               "Check failed: NUM_OUTPUT_ > 0 (0 vs. 0) Layer conv: num_output = 0 must lie in [1, "
               "2147483647].");
  LayerParameter absent = Conv(1, 3);
  absent.clear_num_output();
  EXPECT_FATAL(SetUpConv(absent, kBottom),
               "NUM_OUTPUT_ > 0 (0 vs. 0) Layer conv: num_output = 0 must lie in");
  LayerParameter huge = Conv(1, 3);
  huge.set_num_output(2147483648u);
  EXPECT_FATAL(SetUpConv(huge, kBottom),
               "NUM_OUTPUT_ > 0 (-2147483648 vs. 0) Layer conv: num_output = 2147483648 must lie "
               "in [1, 2147483647].");
  huge.set_num_output(4294967295u);
  EXPECT_FATAL(SetUpConv(huge, kBottom),
               "NUM_OUTPUT_ > 0 (-1 vs. 0) Layer conv: num_output = 4294967295 must lie in [1, "
               "2147483647].");
}

// Zero settings would divide by zero; an empty output would stop the first pass in a pointer
// accessor; sizes beyond 32 bits would wrap. Each is refused at SetUp, naming layer and value.
TEST(ConvolutionLayerDeathTest, RefusesGeometriesWithoutAWholeOutput) {
  EXPECT_FATAL(SetUpConv(Conv(2, 0), kBottom),
               "Layer conv: kernelsize = 0 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpConv(Conv(2, 3, 0), kBottom),
               "Layer conv: stride = 0 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpConv(Conv(2, 3, 1, 0, 0), kBottom),
               "Layer conv: group = 0 must lie in [1, 2147483647].");
  LayerParameter huge_kernel = Conv(2, 3);
  huge_kernel.set_kernelsize(4000000000u);
  EXPECT_FATAL(SetUpConv(huge_kernel, kBottom),
               "Layer conv: kernelsize = 4000000000 must lie in [1, 2147483647].");
  // 5 + 2 * 1 - 9 = -2: below one stride short, the output would be -1 (stride 1) ...
  EXPECT_FATAL(SetUpConv(Conv(2, 9, 1, 1), kBottom),
               "Layer conv: output height = -1 must lie in [1, 2147483647].");
  // ... and 0 (stride 2: -2 / 2 + 1).
  EXPECT_FATAL(SetUpConv(Conv(2, 9, 2, 1), kBottom),
               "Layer conv: output height = 0 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpConv(Conv(2, 3), Shape{2, 4, 5, 2}),
               "Layer conv: output width = 0 must lie in [1, 2147483647].");
  // Less than one stride short, the division would truncate to one output position whose window
  // reaches past the padded input.
  EXPECT_FATAL(SetUpConv(Conv(2, 5, 3), Shape{2, 4, 3, 3}),
               "Layer conv: kernelsize = 5 is larger than the padded height 3 (input height 3 + 2 "
               "x pad 0): the window along the height would reach 2 rows past it. Every window "
               "must lie within the padded input.");
  EXPECT_FATAL(SetUpConv(Conv(2, 5, 2, 1), Shape{2, 4, 5, 2}),
               "Layer conv: kernelsize = 5 is larger than the padded width 4 (input width 2 + 2 x "
               "pad 1): the window along the width would reach 1 column past it.");
  EXPECT_FATAL(SetUpConv(Conv(2, 3, 1, 1100000000), kBottom),
               "Layer conv: padded height = 2200000005 must lie in [1, 2147483647].");
  // 4 x 10000 x 10000 column rows of 6 x 6 outputs.
  EXPECT_FATAL(SetUpConv(Conv(2, 10000, 1, 5000), kBottom),
               "Layer conv: column buffer count = 14400000000 must lie in [1, 2147483647].");
  EXPECT_FATAL(SetUpConv(Conv(2, 3), Shape{0, 4, 5, 5}),
               "Layer conv: the Conv Layer's bottom must hold at least one item.");
  EXPECT_FATAL(SetUpConv(Conv(2, 3), Shape{2, 0, 5, 5}),
               "Layer conv: column buffer channels = 0 must lie in [1, 2147483647].");
}

// Stored blobs are checked against the layer's geometry (weights 6 x 2 x 3 x 3, bias 6 here).
TEST(ConvolutionLayerDeathTest, RefusesStoredBlobsThatDoNotFit) {
  const ConvGeometry g{kBottom, 6, 3, 2, 1, 2};
  const std::vector<double> w108(108, 1), w216(216, 1), b6(6, 1), b3(3, 1);
  LayerParameter missing_bias = ConvParam(g);
  AddStoredBlob(&missing_bias, 6, 2, 3, 3, w108);
  EXPECT_FATAL(SetUpConv(missing_bias, kBottom),
               "Layer conv: stored parameters hold 1 blobs, the Conv Layer needs 2 (weights and "
               "bias).");
  LayerParameter extra_bias = ConvParam(g, false);
  AddStoredBlob(&extra_bias, 6, 2, 3, 3, w108);
  AddStoredBlob(&extra_bias, 1, 1, 1, 6, b6);
  EXPECT_FATAL(SetUpConv(extra_bias, kBottom),
               "Layer conv: stored parameters hold 2 blobs, the Conv Layer needs 1 (weights).");
  // Weights for group 1 (all four channels) in a layer of two groups.
  LayerParameter ungrouped = ConvParam(g);
  AddStoredBlob(&ungrouped, 6, 4, 3, 3, w216);
  AddStoredBlob(&ungrouped, 1, 1, 1, 6, b6);
  EXPECT_FATAL(SetUpConv(ungrouped, kBottom),
               "Layer conv: stored weights have shape 6 x 4 x 3 x 3, the Conv Layer needs 6 x 2 x "
               "3 x 3.");
  // The right count in another layout is refused too.
  LayerParameter flat = ConvParam(g);
  AddStoredBlob(&flat, 1, 1, 6, 18, w108);
  AddStoredBlob(&flat, 1, 1, 1, 6, b6);
  EXPECT_FATAL(SetUpConv(flat, kBottom),
               "Layer conv: stored weights have shape 1 x 1 x 6 x 18, the Conv Layer needs 6 x 2 "
               "x 3 x 3.");
  LayerParameter short_bias = ConvParam(g);
  AddStoredBlob(&short_bias, 6, 2, 3, 3, w108);
  AddStoredBlob(&short_bias, 1, 1, 1, 3, b3);
  EXPECT_FATAL(SetUpConv(short_bias, kBottom),
               "Layer conv: stored bias has shape 1 x 1 x 1 x 3, the Conv Layer needs 1 x 1 x 1 "
               "x 6.");
}

}  // namespace
}  // namespace testing
}  // namespace norix
