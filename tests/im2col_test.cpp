/*
 * Checks im2col and its adjoint col2im, on host and device, against hand-worked matrices and a
 * slow walk that follows the definition. A Geometry supplies the arguments and buffer sizes; the
 * host functions fill vectors, and two helpers send the same input through device memory and bring
 * the result back for comparison. Small integers serve where host and device must agree exactly,
 * normal draws where the order of additions must show. Some output buffers are filled with a
 * marker first, because the functions must write whole results and not add to old contents.
 */
#include "norix/util/im2col.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

// The fields follow the argument order of im2col_cpu, with pad before stride.
struct Geometry {
  int channels, height, width, ksize, pad, stride;
  // Integer division drops a partial step: {2, 9, 6, 4, 2, 3} gives (9 + 4 - 4) / 3 + 1 = 4 rows.
  // The im2col functions are passed no output size, so this formula must agree with theirs or the
  // buffers sized from it would not fit.
  int height_col() const { return (height + 2 * pad - ksize) / stride + 1; }
  int width_col() const { return (width + 2 * pad - ksize) / stride + 1; }
  int image_size() const { return channels * height * width; }
  // One matrix row per channel and kernel position, one column per output position. The product is
  // an int; the largest geometry used here, with 96 channels, needs 96 * 25 * 27 * 27 = 1749600.
  int col_size() const { return channels * ksize * ksize * height_col() * width_col(); }
  std::string Name() const {
    return std::to_string(channels) + "x" + std::to_string(height) + "x" + std::to_string(width) +
           " k" + std::to_string(ksize) + " p" + std::to_string(pad) + " s" +
           std::to_string(stride);
  }
};

// The upload takes its length from the vector but the kernel reads by g, so im must hold
// g.image_size() values.
template <typename Dtype>
std::vector<Dtype> Im2colOnDevice(const std::vector<Dtype>& im, const Geometry& g) {
  Dtype *d_im, *d_col;
  CUDA_CHECK(cudaMalloc(&d_im, im.size() * sizeof(Dtype)));
  CUDA_CHECK(cudaMalloc(&d_col, g.col_size() * sizeof(Dtype)));
  CUDA_CHECK(cudaMemcpy(d_im, im.data(), im.size() * sizeof(Dtype), cudaMemcpyHostToDevice));
  im2col_gpu(d_im, g.channels, g.height, g.width, g.ksize, g.pad, g.stride, d_col);
  std::vector<Dtype> col(g.col_size());
  CUDA_CHECK(cudaMemcpy(col.data(), d_col, col.size() * sizeof(Dtype), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(d_im));
  CUDA_CHECK(cudaFree(d_col));
  return col;
}

template <typename Dtype>
std::vector<Dtype> Col2imOnDevice(const std::vector<Dtype>& col, const Geometry& g) {
  Dtype *d_im, *d_col;
  CUDA_CHECK(cudaMalloc(&d_im, g.image_size() * sizeof(Dtype)));  // poisoned: must be overwritten
  CUDA_CHECK(cudaMalloc(&d_col, col.size() * sizeof(Dtype)));
  CUDA_CHECK(cudaMemcpy(d_col, col.data(), col.size() * sizeof(Dtype), cudaMemcpyHostToDevice));
  col2im_gpu(d_col, g.channels, g.height, g.width, g.ksize, g.pad, g.stride, d_im);
  std::vector<Dtype> im(g.image_size());
  CUDA_CHECK(cudaMemcpy(im.data(), d_im, im.size() * sizeof(Dtype), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(d_im));
  CUDA_CHECK(cudaFree(d_col));
  return im;
}

TEST(Im2colTest, WholeImagePatchIsTheImage) {
  // There is one output position and nine matrix rows. Row kh * 3 + kw holds pixel (kh, kw), so
  // the 9 x 1 matrix lies in memory just as the image does.
  const Geometry g{1, 3, 3, 3, 0, 1};
  const std::vector<float> im = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<float> col(g.col_size());
  ASSERT_EQ(col.size(), 9u);
  im2col_cpu(im.data(), 1, 3, 3, 3, 0, 1, col.data());
  EXPECT_EQ(col, im);
}

TEST(Im2colTest, PaddedCornerRowIsZeroInThePadding) {
  const Geometry g{1, 3, 3, 3, 1, 1};
  std::vector<float> im(9);
  for (int i = 0; i < 9; ++i) im[i] = i + 1;
  std::vector<float> col(g.col_size());
  ASSERT_EQ(col.size(), 81u);
  im2col_cpu(im.data(), 1, 3, 3, 3, 1, 1, col.data());
  // Row 0 is kernel position (0, 0): image value (h - 1, w - 1) at output (h, w).
  const std::vector<float> row0(col.begin(), col.begin() + 9);
  // Output (1, 1) reads pixel (0, 0) = 1 and output (2, 2) reads pixel (1, 1) = 5; output row 0
  // and column 0 fall in the padding.
  EXPECT_EQ(row0, std::vector<float>({0, 0, 0, 0, 1, 2, 0, 4, 5}));
}

TEST(Im2colTest, StrideTwoOutputSize) {
  const Geometry g{1, 5, 5, 3, 0, 2};
  EXPECT_EQ(g.height_col(), 2);
  EXPECT_EQ(g.width_col(), 2);
}

TEST(Im2colTest, Col2imCountsCoveringPatches) {
  const Geometry g{2, 3, 3, 3, 1, 1};
  const std::vector<double> ones(g.col_size(), 1);
  // -7 marks old contents: adding without clearing would give 4 - 7 = -3 in the corners.
  std::vector<double> im(g.image_size(), -7);
  col2im_cpu(ones.data(), 2, 3, 3, 3, 1, 1, im.data());
  const std::vector<double> plane = {4, 6, 4, 6, 9, 6, 4, 6, 4};
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(std::vector<double>(im.begin() + 9 * c, im.begin() + 9 * c + 9), plane);
  }
  EXPECT_EQ(Col2imOnDevice(ones, g), im);
}

TEST(Im2colTest, NonOverlappingPatchesRoundTrip) {
  // The 2 x 2 windows tile the 4 x 6 image, giving 8 rows of 6 entries, 48 in all like the image.
  // So col2im only rearranges values, and im2col must put them back.
  const Geometry g{2, 4, 6, 2, 0, 2};
  std::vector<float> col(g.col_size());
  for (size_t i = 0; i < col.size(); ++i) col[i] = i;
  std::vector<float> im(g.image_size()), back(g.col_size());
  col2im_cpu(col.data(), 2, 4, 6, 2, 0, 2, im.data());
  im2col_cpu(im.data(), 2, 4, 6, 2, 0, 2, back.data());
  EXPECT_EQ(back, col);
}

// Over a table of shapes: the device equals the host exactly (small integers), and col2im is
// the adjoint of im2col: <im2col(x), y> == <x, col2im(y)>. The larger shapes, spread over several
// team sizes, split the device's index range inside output and image rows.
TEST(Im2colTest, DeviceEqualsHostAndCol2imIsTheAdjoint) {
  const Geometry shapes[] = {
      {1, 1, 1, 1, 0, 1},   {1, 5, 5, 3, 0, 1},    {3, 7, 5, 3, 1, 1},   {2, 8, 8, 3, 1, 2},
      {2, 9, 6, 4, 2, 3},   {4, 6, 6, 5, 2, 1},    {1, 11, 13, 2, 0, 2}, {3, 4, 4, 4, 0, 1},
      {3, 40, 40, 3, 1, 1}, {2, 33, 31, 5, 2, 2},  {8, 17, 19, 4, 3, 2}, {3, 57, 57, 11, 0, 4},
      {2, 6, 5, 2, 4, 3},   {16, 13, 13, 3, 1, 1},
  };
  std::mt19937 gen(11);
  // Integers this small keep the sums and products exact, so the device may add in any order and
  // both inner products can still be compared with ==.
  std::uniform_int_distribution<int> dist(-3, 3);
  for (const int threads : {1, 3, 7})
    for (const Geometry& g : shapes) {
      testing::ScopedHostThreads fixed(threads);
      SCOPED_TRACE(::testing::Message() << g.Name() << ", " << threads << " threads");
      std::vector<double> x(g.image_size()), y(g.col_size());
      for (auto& v : x) v = dist(gen);
      for (auto& v : y) v = dist(gen);
      std::vector<double> col(g.col_size()), im(g.image_size());
      im2col_cpu(x.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, col.data());
      col2im_cpu(y.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, im.data());
      EXPECT_EQ(Im2colOnDevice(x, g), col);
      EXPECT_EQ(Col2imOnDevice(y, g), im);
      double lhs = 0, rhs = 0;
      for (size_t i = 0; i < col.size(); ++i) lhs += col[i] * y[i];
      for (size_t i = 0; i < im.size(); ++i) rhs += x[i] * im[i];
      EXPECT_EQ(lhs, rhs);
      // And in float, from the same integers.
      std::vector<float> xf(x.begin(), x.end()), colf(g.col_size());
      im2col_cpu(xf.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, colf.data());
      EXPECT_EQ(Im2colOnDevice(xf, g), colf);
    }
}

// The definition, one column entry at a time in row order (column row, output row, output
// column); col2im adds in that order.
template <typename Dtype>
void Im2colByEntry(const Dtype* im, const Geometry& g, Dtype* col, bool adjoint) {
  const int hc = g.height_col(), wc = g.width_col();
  for (int c = 0; c < g.channels * g.ksize * g.ksize; ++c) {
    // Splits c = (c_im * ksize + kh) * ksize + kw. With ksize 3, c = 14 gives kw = 2, kh = 4 % 3 =
    // 1 and c_im = 1.
    const int kw = c % g.ksize, kh = (c / g.ksize) % g.ksize, c_im = c / g.ksize / g.ksize;
    for (int h = 0; h < hc; ++h)
      for (int w = 0; w < wc; ++w) {
        const int hp = h * g.stride - g.pad + kh, wp = w * g.stride - g.pad + kw;
        // This must guard each use of ii. In channel 0 with width 3, hp = 1 and wp = -1 give index
        // 2, which is a pixel of the row above and not padding.
        const bool inside = hp >= 0 && hp < g.height && wp >= 0 && wp < g.width;
        const int ci = (c * hc + h) * wc + w, ii = (c_im * g.height + hp) * g.width + wp;
        if (!adjoint) {
          col[ci] = inside ? im[ii] : Dtype(0);
        } else if (inside) {
          // The cast is valid only while the caller's buffer is not itself const. The values are
          // added, so that buffer must start at zero.
          const_cast<Dtype*>(im)[ii] += col[ci];
        }
      }
  }
}

// The row walk (and its spread over the thread team, for the larger shapes) gives exactly the
// values of the entry-by-entry walk, also where rounding depends on the order of col2im's
// additions.
TEST(Im2colThreadCountTest, RowWalkIsBitIdenticalToTheEntryWalk) {
  // {1, 2, 3, 3, 0, 2} has a kernel taller than its image: (2 - 3) / 2 truncates to 0, leaving one
  // output row, and the window's last row lies outside and reads as 0.
  const Geometry shapes[] = {
      {1, 1, 1, 1, 0, 1},      {2, 5, 7, 3, 0, 1},    {3, 7, 5, 3, 1, 1},    {2, 8, 8, 3, 1, 2},
      {2, 9, 6, 4, 2, 3},      {1, 4, 4, 5, 3, 1},    {1, 2, 3, 3, 0, 2},    {2, 6, 5, 2, 4, 3},
      {3, 227, 227, 11, 0, 4}, {96, 27, 27, 5, 2, 1}, {64, 13, 13, 3, 1, 1}, {8, 17, 19, 4, 3, 2},
  };
  std::mt19937 gen(5);
  std::normal_distribution<double> dist;
  for (int threads : {1, 2, 3, 7})
    for (const Geometry& g : shapes) {
      testing::ScopedHostThreads fixed(threads);
      SCOPED_TRACE(::testing::Message() << g.Name() << ", " << threads << " threads");
      std::vector<float> x(g.image_size()), y(g.col_size());
      for (auto& v : x) v = static_cast<float>(dist(gen));
      for (auto& v : y) v = static_cast<float>(dist(gen));
      // The two markers differ, so an entry left unwritten on both sides would still fail the
      // comparison.
      std::vector<float> col(g.col_size(), -1), expected_col(g.col_size(), -2);
      im2col_cpu(x.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, col.data());
      Im2colByEntry(x.data(), g, expected_col.data(), false);
      EXPECT_EQ(col, expected_col);
      // im starts at -1 because col2im_cpu has to overwrite it; expected_im starts at 0 because
      // Im2colByEntry adds into it.
      std::vector<float> im(g.image_size(), -1), expected_im(g.image_size(), 0);
      col2im_cpu(y.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, im.data());
      Im2colByEntry(expected_im.data(), g, y.data(), true);
      EXPECT_EQ(im, expected_im) << threads << " threads";
    }
}

// Output rows [begin, end) alone: each column row holds exactly those rows' entries of the whole
// matrix, and nothing past the range's matrix is written. Ranges of one row, of several, and a
// last range cut short, with padding on every side, strides and "same" padding.
TEST(Im2colTest, RowRangesHoldTheirRowsOfTheWholeMatrix) {
  const Geometry shapes[] = {
      {2, 8, 8, 3, 1, 1}, {3, 9, 7, 5, 2, 1}, {2, 9, 6, 4, 2, 3},
      {2, 6, 5, 2, 4, 3}, {4, 5, 5, 3, 0, 1},
  };
  std::mt19937 gen(9);
  std::normal_distribution<double> dist;
  for (const Geometry& g : shapes) {
    std::vector<double> x(g.image_size()), whole(g.col_size());
    for (auto& v : x) v = dist(gen);
    im2col_cpu(x.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, whole.data());
    const int rows = g.channels * g.ksize * g.ksize, hc = g.height_col(), wc = g.width_col();
    for (const int step : {1, 2, 3}) {
      for (int begin = 0; begin < hc; begin += step) {
        const int end = std::min(hc, begin + step);
        SCOPED_TRACE(::testing::Message()
                     << g.Name() << ", output rows " << begin << " to " << end);
        const int entries = (end - begin) * wc;
        std::vector<double> block(rows * entries + 1, -5);
        im2col_rows_cpu(x.data(), g.channels, g.height, g.width, g.ksize, g.pad, g.stride, begin,
                        end, block.data());
        std::vector<double> expected;
        for (int c = 0; c < rows; ++c) {
          // Row c of the whole matrix starts at c * hc * wc, and the range lies begin * wc further
          // on. For {2, 8, 8, 3, 1, 1} with step 3 the last range is rows 6 to 8, so c = 1 takes
          // 16 entries from (8 + 6) * 8 = 112, while in the block they start at 16.
          const auto first = whole.begin() + (c * hc + begin) * wc;
          expected.insert(expected.end(), first, first + entries);
        }
        expected.push_back(-5);
        EXPECT_EQ(block, expected);
      }
    }
  }
}

#if NORIX_EMULATED_DEVICE
TEST(Im2colTest, LaunchesOneThreadPerWorkUnit) {
  const Geometry g{3, 40, 40, 3, 1, 1};  // 3 * 40 * 40 = 4800 units: 10 blocks
  std::vector<float> im(g.image_size(), 1);
  Im2colOnDevice(im, g);
  // The matrix has 9 * 4800 = 43200 entries, so a thread is not launched for each entry. Another
  // launch between the run and these checks would replace the numbers they read.
  EXPECT_EQ(emu::LastLaunch().n, 4800);
  EXPECT_EQ(emu::LastLaunch().grid, 10);
}
#endif  // NORIX_EMULATED_DEVICE

}  // namespace
}  // namespace norix
