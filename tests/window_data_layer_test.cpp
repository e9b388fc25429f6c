// "window_data": labelled windows of the images of a window file, background items first, drawn
// with replacement, cut with context padding, warped, mirrored, mean-subtracted and scaled.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using ::norix::testing::InputRun;
using ::norix::testing::LogLines;
using ::norix::testing::RandSequence;
using ::norix::testing::TempDir;
using ::norix::testing::WriteImage;
using ::norix::testing::WriteMeanFile;
using ::norix::testing::WriteText;

// ---- the window geometry ----

struct GeometryCase {
  const char* name;
  int x1, y1, x2, y2, cols, rows, cropsize, pad;
  bool square, mirrored;
  WindowGeometry expected;
};

TEST(WindowGeometryTest, Table) {
  // One case per line.
  // clang-format off
  const GeometryCase cases[] = {
      // Plain warp: the window as it is, resized to cropsize; no margin.
      {"plain warp", 10, 20, 49, 39, 100, 100, 10, 0, false, false, {10, 20, 40, 20, 10, 10, 0, 0}},
      // Context padding p = 1, cs = 10: s = 1.25; centre (104, 104), region (99, 99) to (109, 109).
      {"context", 100, 100, 107, 107, 500, 500, 10, 1, false, false, {99, 99, 11, 11, 10, 10, 0, 0}},
      // At the left border: X1 = -3, so the region starts at 0, 24 x 26, written from column 1.
      {"left border", 0, 50, 19, 69, 500, 500, 10, 1, false, false, {0, 48, 24, 26, 9, 10, 1, 0}},
      // Mirrored, the left margin comes from the right cut (none).
      {"left border mirrored", 0, 50, 19, 69, 500, 500, 10, 1, false, true, {0, 48, 24, 26, 9, 10, 0, 0}},
      // Square, p = 0: both half sizes 10, centre (110, 105): (100, 95) to (120, 115).
      {"square", 100, 100, 119, 109, 500, 500, 21, 0, true, false, {100, 95, 21, 21, 21, 21, 0, 0}},
      // The bottom-right corner: X1 = round(477.5) = 478, X2 = 503, Y1 = round(488.75) = 489,
      // Y2 = 501; cut to 499, the 22 x 11 region scales by 10/26 and 10/13 to 8 x 8, and the
      // rows and columns the smaller output leaves are the margins of the right and bottom cuts.
      {"bottom right", 480, 490, 499, 499, 500, 500, 10, 1, false, false, {478, 489, 22, 11, 8, 8, 0, 0}},
      // Past the left border: X1 = round(6 - 12.5) = -7, so pad_x1 = 7; the region from (0, 48),
      // 20 x 26, scales by 10/27 to out_w = 7 and is written from column pad_w = round(70/27) =
      // 3: columns 0 to 2 stay zero. Clipping the window first would give one zero column.
      {"past the left border", -4, 50, 15, 69, 500, 500, 10, 1, false, false, {0, 48, 20, 26, 7, 10, 3, 0}},
      {"past the left border mirrored", -4, 50, 15, 69, 500, 500, 10, 1, false, true, {0, 48, 20, 26, 7, 10, 0, 0}},
      // Outside the 20 x 20 image, but its context (s = 2) reaches columns 18 and 19.
      {"context reaching in", 20, 0, 23, 9, 20, 20, 4, 1, false, false, {18, 0, 2, 16, 1, 3, 0, 1}},
      // Outside even with its context: no pixel (width 0), nothing to cut.
      {"context outside", 25, 0, 30, 9, 20, 20, 4, 1, false, false, {20, 0, 0, 16, 0, 0, 0, 0}},
      // Plain warp clips the window to the image, whatever its corners.
      {"plain warp clipped", -2147483647 - 1, -2147483647 - 1, 2147483520, 2147483520, 500, 400, 10, 0, false, false, {0, 0, 500, 400, 10, 10, 0, 0}},
  };
  // clang-format on
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int type = 0; type < 2; ++type) {
      const WindowGeometry g =
          type == 0 ? ComputeWindowGeometry<float>(c.x1, c.y1, c.x2, c.y2, c.cols, c.rows,
                                                   c.cropsize, c.pad, c.square, c.mirrored)
                    : ComputeWindowGeometry<double>(c.x1, c.y1, c.x2, c.y2, c.cols, c.rows,
                                                    c.cropsize, c.pad, c.square, c.mirrored);
      const std::vector<int> got = {g.x1,    g.y1,    g.width, g.height,
                                    g.out_w, g.out_h, g.pad_w, g.pad_h};
      const WindowGeometry& e = c.expected;
      EXPECT_EQ(got, (std::vector<int>{e.x1, e.y1, e.width, e.height, e.out_w, e.out_h, e.pad_w,
                                       e.pad_h}))
          << (type == 0 ? "float" : "double");
    }
  }
}

// ---- the layer ----

// Images of rows x cols with one flat value per image (value of image k: 40 + 50 k).
class WindowFiles {
 public:
  std::string Image(int k) const { return dir_.File("w" + std::to_string(k) + ".png"); }
  void MakeImage(int k, int rows, int cols) {
    WriteImage(Image(k), rows, cols, [k](int, int, int) { return 40 + 50 * k; });
  }
  // One image record: "# k path 3 rows cols n" and its windows "label overlap x1 y1 x2 y2".
  static std::string Record(int k, const std::string& path, int rows, int cols,
                            const std::vector<std::string>& windows, int channels = 3) {
    std::string text = "# " + std::to_string(k) + "\n" + path + "\n" + std::to_string(channels) +
                       "\n" + std::to_string(rows) + "\n" + std::to_string(cols) + "\n" +
                       std::to_string(windows.size()) + "\n";
    for (const std::string& w : windows) text += w + "\n";
    return text;
  }
  std::string Write(const std::string& text) {
    WriteText(File(), text);
    return File();
  }
  std::string File() const { return dir_.File("windows.txt"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

LayerParameter WindowParam(const std::string& source, int batchsize, int cropsize) {
  LayerParameter param;
  param.set_name("windows");
  param.set_type("window_data");
  param.set_source(source);
  param.set_batchsize(batchsize);
  param.set_cropsize(cropsize);
  return param;
}

template <typename TypeParam>
class WindowDataLayerTest : public ::norix::testing::MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(WindowDataLayerTest, ::norix::testing::TestDtypesAndDevices);

// batchsize 10, fraction 0.25: 8 background items (label 0), then 2 foreground items, each
// window drawn by one rand() (no mirror) modulo its list's length.
TYPED_TEST(WindowDataLayerTest, BackgroundItemsThenForegroundItemsFromSeededDraws) {
  typedef typename TypeParam::Dtype Dtype;
  WindowFiles files;
  files.MakeImage(0, 20, 24);
  files.MakeImage(1, 20, 24);
  const std::string source =
      files.Write(WindowFiles::Record(0, files.Image(0), 20, 24,
                                      {"3 0.9 0 0 9 9", "5 0.5 2 2 11 11", "7 0.1 4 4 13 13"}) +
                  WindowFiles::Record(1, files.Image(1), 20, 24,
                                      {"4 0.49 0 0 23 19", "6 0.75 1 1 5 5", "2 0.2 3 3 8 8"}));
  // Foreground: (0: label 3), (0: label 5), (1: label 6); background: (0), (1: two windows).
  const int fg_labels[] = {3, 5, 6};
  const unsigned int seed = 321;
  const std::vector<int> draws = RandSequence(seed, 10);
  srand(seed);
  LayerParameter param = WindowParam(source, 10, 4);
  LogLines log;
  {
    InputRun<Dtype> run(param);
    EXPECT_EQ(run.data.num(), 10);
    EXPECT_EQ(run.data.channels(), 3);
    EXPECT_EQ(run.data.height(), 4);
    run.Forward();
    std::vector<int> expected(8, 0);
    expected.push_back(fg_labels[draws[8] % 3]);
    expected.push_back(fg_labels[draws[9] % 3]);
    EXPECT_EQ(run.Labels(), expected);
    // Flat images and no mean: every value of an item is its image's value.
    const int bg_images[] = {0, 1, 1};
    for (int item = 0; item < 8; ++item) {
      const int k = bg_images[draws[item] % 3];
      for (int j = 0; j < 48; ++j) {
        ASSERT_EQ(run.data.cpu_data()[item * 48 + j], Dtype(40 + 50 * k)) << item << " " << j;
      }
    }
  }
  EXPECT_TRUE(log.Has("I num: 0 " + files.Image(0) + " 3 20 24 windows to process: 3"));
  EXPECT_FALSE(log.Has("I num: 1 " + files.Image(1) + " 3 20 24 windows to process: 3"));
  EXPECT_TRUE(log.Has("I Number of images: 2"));
  EXPECT_TRUE(log.Has("I class 0 has 3 samples"));
  EXPECT_TRUE(log.Has("I class 5 has 1 samples"));
  EXPECT_TRUE(log.Has("I Amount of context padding: 0"));
  EXPECT_TRUE(log.Has("I Crop mode: warp"));
  EXPECT_TRUE(log.Has("I output data size: 10,3,4,4"));
  EXPECT_TRUE(
      log.Has("I Window data layer:\n  foreground (object) overlap threshold: 0.5\n  background "
              "(non-object) overlap threshold: 0.5\n  foreground sampling fraction: 0.25"));
}

// With context padding the enlarged window is cut to its image and the cut becomes zero margins
// (the window itself is not clipped first), placed on the right when mirrored; the mean is taken
// at the item's output position. cs 10, pad 1: at the left border (0, 50, 19, 69) the output is
// 9 columns from column 1; past it, (-4, 50, 15, 69) gives X1 = -7, pad_w 3 and out_w 7, so
// columns 0 to 2 stay zero.
TYPED_TEST(WindowDataLayerTest, MarginsMirrorAndMeanAtTheOutputPosition) {
  typedef typename TypeParam::Dtype Dtype;
  struct Case {
    const char* name;
    int rows, cols;
    const char* window;
    int out_w, pad_w;  // pad_w unmirrored; mirrored it is 0 for both
  };
  const Case cases[] = {{"at the left border", 100, 60, "1 0.9 0 50 19 69", 9, 1},
                        {"past the left border", 500, 500, "1 0.9 -4 50 15 69", 7, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WindowFiles files;
    files.MakeImage(0, k.rows, k.cols);  // value 40
    const std::string source =
        files.Write(WindowFiles::Record(0, files.Image(0), k.rows, k.cols, {k.window}));
    const std::string mean = files.dir().File("mean");
    WriteMeanFile(mean, 1, 3, 12, 12, [](int i) { return 0.25f * i; });  // offset (12 - 10) / 2
    LayerParameter param = WindowParam(source, 1, 10);
    param.set_det_fg_fraction(1);
    param.set_det_context_pad(1);
    param.set_mirror(true);
    param.set_meanfile(mean);
    param.set_scale(0.5f);
    for (const bool mirrored : {false, true}) {
      SCOPED_TRACE(mirrored ? "mirrored" : "plain");
      // Per item: the window draw, then the flip draw.
      unsigned int seed = 1;
      while ((RandSequence(seed, 2)[1] % 2 == 1) != mirrored) ++seed;
      srand(seed);
      InputRun<Dtype> run(param);
      run.Forward();
      // out_h 10 from row 0 in both.
      const int pad_w = mirrored ? 0 : k.pad_w;
      for (int c = 0; c < 3; ++c) {
        for (int h = 0; h < 10; ++h) {
          for (int w = 0; w < 10; ++w) {
            const Dtype v = run.data.cpu_data()[(c * 10 + h) * 10 + w];
            if (w < pad_w || w >= pad_w + k.out_w) {
              EXPECT_EQ(v, Dtype(0)) << c << " " << h << " " << w;
            } else {
              const Dtype m = Dtype(0.25f * ((c * 12 + h + 1) * 12 + w + 1));
              EXPECT_EQ(v, (Dtype(40) - m) * Dtype(0.5f)) << c << " " << h << " " << w;
            }
          }
        }
      }
      EXPECT_EQ(run.Labels(), std::vector<int>{1});
    }
  }
}

// What set-up accepts: the channel count of the last record alone sets C (the worker decodes
// three channels from every image); the corner order of a dropped window, which is never cut;
// a label of 2^24, which a float holds exactly; corners anywhere in the range their floats give
// back as ints (plain warp clips them to the image; with context the item is all margin).
TEST(WindowDataLayerSetUpTest, WhatTheWindowFileMayHold) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);  // value 40
  files.MakeImage(1, 20, 20);  // value 90
  const std::string source = files.Write(
      WindowFiles::Record(0, files.Image(0), 20, 20, {"5 0.4 9 9 0 0"}, 1) +
      WindowFiles::Record(1, files.Image(1), 20, 20,
                          {"16777216 0.9 -2147483648 -2147483648 2147483520 2147483520"}));
  for (const int pad : {0, 1}) {
    SCOPED_TRACE("context pad " + std::to_string(pad));
    LayerParameter param = WindowParam(source, 2, 4);
    param.set_det_fg_fraction(1);
    param.set_det_fg_threshold(0.7f);
    param.set_det_bg_threshold(0.3f);
    param.set_det_context_pad(pad);
    InputRun<float> run(param);
    run.Forward();
    EXPECT_EQ(run.data.channels(), 3);
    EXPECT_EQ(run.label.cpu_data()[0], 16777216.f);
    for (int j = 0; j < run.data.count(); ++j) {
      ASSERT_EQ(run.data.cpu_data()[j], pad == 0 ? 90.f : 0.f) << j;
    }
  }
}

TEST(WindowDataLayerSetUpTest, ThresholdsSortTheWindows) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);
  const std::string source = files.Write(WindowFiles::Record(
      0, files.Image(0), 20, 20, {"1 0.5 0 0 9 9", "2 0.49 0 0 9 9", "3 0.25 0 0 9 9"}));
  struct Case {
    float fg, bg;
    float fraction;                   // of foreground items
    std::vector<std::string> lines;   // logged
    std::vector<std::string> absent;  // not logged
  };
  const std::string class1 = "I class 1 has 1 samples";
  const Case cases[] = {
      {0.5f, 0.5f, 0, {"I class 0 has 2 samples", class1}, {}},
      {0.7f, 0.3f, 0, {"I class 0 has 1 samples"}, {class1}},  // 0.5 and 0.49 are dropped
      // Infinite thresholds compare as they should: no overlap reaches inf, every overlap lies
      // above -inf.
      {INFINITY, 0.5f, 0, {"I class 0 has 2 samples"}, {class1}},
      {INFINITY, INFINITY, 0, {"I class 0 has 3 samples"}, {class1}},
      {-INFINITY,
       0.5f,
       1,
       {"I class 0 has 0 samples", class1, "I class 2 has 1 samples", "I class 3 has 1 samples"},
       {}},
      {0.3f,
       -INFINITY,
       1,
       {"I class 0 has 0 samples", class1, "I class 2 has 1 samples"},
       {"I class 3 has 1 samples"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fg " << c.fg << ", bg " << c.bg);
    LayerParameter param = WindowParam(source, 2, 4);
    param.set_det_fg_threshold(c.fg);
    param.set_det_bg_threshold(c.bg);
    param.set_det_fg_fraction(c.fraction);
    LogLines log;
    {
      InputRun<float> run(param);
      run.Forward();
      for (const int label : run.Labels()) {
        if (c.fraction == 0) {
          EXPECT_EQ(label, 0);
        } else {
          EXPECT_GT(label, 0);
        }
      }
    }
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(log.Has(line)) << line;
  }
}

// An image that cannot be read, missing or refused by OpenCV (its header claims 100000 x 100000
// pixels): one ERROR line, and another window is drawn in its place.
TEST(WindowDataLayerSetUpTest, UnreadableImagesAreReplacedByOtherWindows) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);
  const std::string claims = files.dir().File("claims.png");
  ::norix::testing::WriteImageClaiming(claims, 100000, 100000);
  const std::string missing = files.dir().File("missing.png");
  const std::pair<std::string, std::string> cases[] = {
      {missing, " (No such file or directory)"},
      {claims, " (OpenCV: pixels <= CV_IO_MAX_IMAGE_PIXELS)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string source =
        files.Write(WindowFiles::Record(0, files.Image(0), 20, 20, {"0 0.1 0 0 9 9"}) +
                    WindowFiles::Record(1, c.first, 20, 20, {"0 0.1 0 0 9 9"}));
    LayerParameter param = WindowParam(source, 16, 4);
    param.set_det_fg_fraction(0);
    LogLines log;
    {
      InputRun<float> run(param);
      run.Forward();
      for (int j = 0; j < run.data.count(); ++j) ASSERT_EQ(run.data.cpu_data()[j], 40.f) << j;
    }
    EXPECT_GE(log.Count("E Could not open or find file " + c.first + c.second), 1);
  }
}

// A window's corners refer to the image as stored, also in a JPEG whose EXIF orientation would
// turn it: of 8 rows by 16 columns (the left 8 x 8 block dark, the right one light), the window
// over columns 8 to 15 is the light block. Turned (16 x 8) that window would lie outside the
// image.
TEST(WindowDataLayerSetUpTest, CornersReferToTheStoredImageWhateverItsExifOrientation) {
  WindowFiles files;
  const std::string oriented = files.dir().File("oriented.jpg");
  ::norix::testing::WriteJpegWithOrientation(
      oriented, 8, 16, [](int, int, int w) { return w < 8 ? 30 : 220; }, 6);
  const std::string source =
      files.Write(WindowFiles::Record(0, oriented, 8, 16, {"0 0.1 8 0 15 7"}));
  LayerParameter param = WindowParam(source, 2, 4);
  param.set_det_fg_fraction(0);
  InputRun<float> run(param);
  run.Forward();
  for (int j = 0; j < run.data.count(); ++j) ASSERT_NEAR(run.data.cpu_data()[j], 220, 2) << j;
}

// Windows reaching past their image are cut to it (plain warp clips the window, context padding
// cuts the enlarged window and leaves margins), so nothing is read outside the image.
TEST(WindowDataLayerSetUpTest, WindowsAreClippedToTheirImage) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);  // value 40
  const std::string source = files.Write(
      WindowFiles::Record(0, files.Image(0), 20, 20, {"0 0.1 -5 -5 30 12", "0 0.1 10 10 99 99"}));
  for (const int pad : {0, 1}) {
    SCOPED_TRACE("context pad " + std::to_string(pad));
    LayerParameter param = WindowParam(source, 8, 6);
    param.set_det_fg_fraction(0);
    param.set_det_context_pad(pad);
    InputRun<float> run(param);
    run.Forward();
    for (int item = 0; item < 8; ++item) {
      // Without context the clipped window fills the item; with it, margins may stay 0.
      const float* v = run.data.cpu_data() + item * 3 * 36;
      int filled = 0;
      for (int j = 0; j < 3 * 36; ++j) {
        ASSERT_TRUE(v[j] == 40.f || (pad > 0 && v[j] == 0.f)) << item << " " << j << " " << v[j];
        filled += v[j] == 40.f;
      }
      EXPECT_GT(filled, 0);
      if (pad == 0) {
        EXPECT_EQ(filled, 3 * 36);
      }
    }
  }
}

// ---- refusals ----

TEST(WindowDataLayerDeathTest, WindowFiles) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);
  const std::string img = files.Image(0);
  const std::string good = WindowFiles::Record(0, img, 20, 20, {"1 0.9 0 0 9 9", "0 0.1 0 0 9 9"});
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", " holds no image record."},
      {"truncated", "# 0 " + img + " 3 20 20 2\n1 0.9 0 0 9 9\n0 0.1 0",
       " ends early after line 3 (token '0'): expected a window corner y1 (window 2 of the 2 that "
       "image record 0 at line 1 states)."},
      // A window count that does not match the windows: more windows than it says, then fewer
      // (before the next record, and at the end of the file).
      {"window count too small", "# 0\n" + img + "\n3\n20\n20\n1\n1 0.9 0 0 9 9\n0 0.1 0 0 9 9\n",
       "Check failed: hashtag == \"#\" (0 vs. #) Window file " + files.File() +
           " line 8 (\"0 0.1 0 0 9 9\"): an image record starts with \"#\"; if it is a window of "
           "image record 0 (line 1), that record's window count 1 is smaller than its windows."},
      {"window count too large",
       "# 0\n" + img + "\n3\n20\n20\n3\n1 0.9 0 0 9 9\n0 0.1 0 0 9 9\n" +
           WindowFiles::Record(1, img, 20, 20, {"1 0.9 0 0 9 9"}),
       "Window file " + files.File() +
           " line 9: '#' starts an image record where a window label was expected (window 3 of "
           "the 3 that image record 0 at line 1 states): the window count is larger than the "
           "windows that follow."},
      {"window count too large at the end",
       "# 0\n" + img + "\n3\n20\n20\n3\n1 0.9 0 0 9 9\n0 0.1 0 0 9 9\n",
       " ends early after line 8 (token '9'): expected a window label (window 3 of the 3 that "
       "image record 0 at line 1 states)."},
      {"byte-order mark", "\xEF\xBB\xBF" + good,
       "Window file " + files.File() +
           " line 1: the token '#' begins with a byte-order mark (the bytes EF BB BF, which "
           "editors do not show)"},
      {"bad token", "# 0 " + img + " 3 20 20 1\nx 0.9 0 0 9 9\n",
       " line 2: token 'x' is not a window label."},
      {"bad index", "# zero " + img, " line 1: token 'zero' is not an image index."},
      {"hashtag", good + "% 1 " + img + " 3 20 20 0\n",
       "Check failed: hashtag == \"#\" (% vs. #) Window file " + files.File() + " line 9 (\"% 1 " +
           img +
           " 3 20 20 0\"): an image record starts with \"#\"; if it is a window of image "
           "record 0 (line 1), that record's window count 2 is smaller than its windows."},
      {"no hashtag first", "0 " + img + " 3 20 20 0\n",
       "Check failed: hashtag == \"#\" (0 vs. #) Window file " + files.File() + " line 1 (\"0 " +
           img + " 3 20 20 0\"): an image record starts with \"#\"."},
      {"index beyond the table", WindowFiles::Record(3, img, 20, 20, {"1 0.9 0 0 9 9"}),
       " line 1: image record 3 where record 0 was expected; image indexes must run 0, 1, 2, ... "
       "in file order."},
      {"index repeated", good + WindowFiles::Record(0, img, 20, 20, {"1 0.9 0 0 9 9"}),
       " line 9: image record 0 where record 1 was expected;"},
      {"index skipped", good + WindowFiles::Record(2, img, 20, 20, {"1 0.9 0 0 9 9"}),
       " line 9: image record 2 where record 1 was expected;"},
      {"negative index", WindowFiles::Record(-1, img, 20, 20, {}),
       " line 1: image record -1 where record 0 was expected;"},
      {"grey last image", good + WindowFiles::Record(1, img, 20, 20, {"1 0.9 0 0 9 9"}, 1),
       "Check failed: channels == 3 (1 vs. 3) Window file " + files.File() +
           " line 11: the last "
           "image record (" +
           img +
           ") states 1 channels, which the batch takes; the layer reads "
           "three-channel images."},
      {"empty window", WindowFiles::Record(0, img, 20, 20, {"1 0.9 5 0 4 9"}),
       "the window (5, 0, 4, 9) is empty."},
      {"empty background window", WindowFiles::Record(0, img, 20, 20, {"0 0.1 0 9 9 8"}),
       " line 7: the window (0, 9, 9, 8) is empty."},
      {"corner beyond the int range",
       WindowFiles::Record(0, img, 20, 20, {"0 0.1 -2147483648 -2147483648 2147483647 2147483647"}),
       " line 7: the window corner x2 = 2147483647 becomes 2147483648 in the window record's "
       "floats, outside the int range."},
      {"corner rounding past the int range",
       WindowFiles::Record(0, img, 20, 20, {"1 0.9 0 2147483584 9 2147483600"}),
       " line 7: the window corner y1 = 2147483584 becomes 2147483648"},
      {"corner token beyond int", WindowFiles::Record(0, img, 20, 20, {"1 0.9 0 0 9 2147483648"}),
       " line 7: token '2147483648' is not a window corner y2."},
      {"label beyond 2^24", WindowFiles::Record(0, img, 20, 20, {"16777217 0.9 0 0 9 9"}),
       "Layer windows: Window file " + files.File() +
           " line 7: the label 16777217 has no exact float value: the window record's floats "
           "would hold 16777216, another class. Labels from -16777216 to 16777216 (2^24) are "
           "exact."},
      {"NUL byte", good + std::string("# 1 \0", 6),
       " line 9 holds a NUL byte: it is not a text file."},
      {"long token", good + "# 1 " + std::string(4096, 'p') + " 3 20 20 0",
       " line 9 holds a token of 4096 bytes or more, longer than any path"},
      {"foreground label 0", WindowFiles::Record(0, img, 20, 20, {"0 0.9 0 0 9 9"}),
       "Check failed: label > 0 (0 vs. 0) Window file " + files.File() +
           " line 7: the window with overlap 0.9 is a foreground window (overlap at or above "
           "det_fg_threshold 0.5), whose label must be 1 or more; label 0 is the background "
           "class."},
      {"no background", WindowFiles::Record(0, img, 20, 20, {"1 0.9 0 0 9 9"}),
       "Layer windows: a batch draws 3 background windows, but "},
      {"no foreground", WindowFiles::Record(0, img, 20, 20, {"0 0.1 0 0 9 9"}),
       "Layer windows: a batch draws 1 foreground windows, but "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = files.Write(c.text);
    EXPECT_FATAL_IN(
        files.dir(),
        {
          InputRun<float> run(WindowParam(source, 4, 4));
          run.Forward();
        },
        c.message);
  }
  EXPECT_FATAL(InputRun<float>(WindowParam(files.dir().File("none"), 4, 4)),
               "Check failed: infile.good() Failed to open window file ");
  // Endless binary input stops at its first byte instead of filling memory.
  EXPECT_FATAL(InputRun<float>(WindowParam("/dev/zero", 4, 4)),
               "Window file /dev/zero line 1 holds a NUL byte: it is not a text file.");
}

TEST(WindowDataLayerDeathTest, Settings) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);
  const std::string source = files.Write(
      WindowFiles::Record(0, files.Image(0), 20, 20, {"1 0.9 0 0 9 9", "0 0.1 0 0 9 9"}));
  WriteMeanFile(files.dir().File("small"), 1, 3, 8, 8, [](int) { return 0.f; });
  WriteMeanFile(files.dir().File("oblong"), 1, 3, 12, 10, [](int) { return 0.f; });
  WriteMeanFile(files.dir().File("grey"), 1, 1, 12, 12, [](int) { return 0.f; });
  WriteMeanFile(files.dir().File("nan"), 1, 3, 12, 12, [](int) { return NAN; });
  WriteText(files.dir().File("empty"), "");
  struct Case {
    std::string name;
    std::function<void(LayerParameter*)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cropsize 0", [](LayerParameter* p) { p->set_cropsize(0); },
       "Check failed: cropsize > 0 (0 vs. 0) Layer windows: cropsize, the side of every item, "
       "must be set to 1 or more."},
      {"cropsize left out", [](LayerParameter* p) { p->clear_cropsize(); },
       "Check failed: cropsize > 0 (0 vs. 0) Layer windows: cropsize, the side of every item, "
       "must be set to 1 or more."},
      {"fraction above 1", [](LayerParameter* p) { p->set_det_fg_fraction(1.5f); },
       "Layer windows: det_fg_fraction = 1.5 must lie in [0, 1]."},
      {"fraction below 0", [](LayerParameter* p) { p->set_det_fg_fraction(-0.25f); },
       "Layer windows: det_fg_fraction = -0.25 must lie in [0, 1]."},
      {"context pad", [](LayerParameter* p) { p->set_det_context_pad(5); },
       "Layer windows: det_context_pad = 5 leaves no crop of cropsize 10."},
      {"mean smaller than the crop",
       [&](LayerParameter* p) { p->set_meanfile(files.dir().File("small")); },
       "Layer windows: the mean image (8 x 8) is smaller than cropsize 10."},
      {"oblong mean", [&](LayerParameter* p) { p->set_meanfile(files.dir().File("oblong")); },
       "Check failed: data_mean_.width() == data_mean_.height() (10 vs. 12)"},
      {"grey mean", [&](LayerParameter* p) { p->set_meanfile(files.dir().File("grey")); },
       "Check failed: data_mean_.channels() == channels (1 vs. 3) The mean file " +
           files.dir().File("grey") +
           " holds a blob of shape 1 x 1 x 12 x 12 with 144 values; Layer windows needs 1 x 3 x S "
           "x S, S at least cropsize 10, with one value per element."},
      {"mean of no blob", [&](LayerParameter* p) { p->set_meanfile(files.dir().File("empty")); },
       "Check failed: data_ The mean file " + files.dir().File("empty") +
           " holds a blob of shape 0 x 0 x 0 x 0 with 0 values; Layer windows needs"},
      {"mean nan", [&](LayerParameter* p) { p->set_meanfile(files.dir().File("nan")); },
       "The mean file " + files.dir().File("nan") +
           " holds nan at index 0: mean values must be finite."},
      // Only NaN: the thresholds are compared, which infinities do well (see
      // InfiniteThresholds).
      {"foreground threshold nan", [](LayerParameter* p) { p->set_det_fg_threshold(NAN); },
       "Layer windows: det_fg_threshold = nan must be a number (inf and -inf are allowed)."},
      {"background threshold nan", [](LayerParameter* p) { p->set_det_bg_threshold(-NAN); },
       "Layer windows: det_bg_threshold = -nan must be a number (inf and -inf are allowed)."},
      {"fraction nan", [](LayerParameter* p) { p->set_det_fg_fraction(NAN); },
       "Layer windows: det_fg_fraction = nan must be a finite number."},
      {"scale -inf", [](LayerParameter* p) { p->set_scale(-INFINITY); },
       "Layer windows: scale = -inf must be a finite number."},
      {"batch count beyond 64 bits",
       [](LayerParameter* p) {
         p->set_batchsize(2147483647);
         p->set_cropsize(2147483647);
       },
       "Layer windows: the batch's count = more than 2^63 must lie in [0, 2147483647]."},
      {"batchsize 0", [](LayerParameter* p) { p->set_batchsize(0); },
       "Check failed: data_ Layer windows (window_data): batchsize is 0, so its batches hold no "
       "items; set batchsize to 1 or more."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParameter param = WindowParam(source, 4, 10);
    c.edit(&param);
    EXPECT_FATAL_IN(files.dir(), InputRun<float>{param}, c.message);
  }
}

// A window with no pixel in its image, in plain warp and even with its context, cannot be cut.
TEST(WindowDataLayerDeathTest, AWindowOutsideItsImage) {
  WindowFiles files;
  files.MakeImage(0, 20, 20);
  const std::string source =
      files.Write(WindowFiles::Record(0, files.Image(0), 20, 20, {"0 0.1 25 0 30 9"}));
  for (const int pad : {0, 1}) {
    SCOPED_TRACE("context pad " + std::to_string(pad));
    LayerParameter param = WindowParam(source, 2, 4);
    param.set_det_fg_fraction(0);
    param.set_det_context_pad(pad);
    EXPECT_FATAL_IN(
        files.dir(),
        {
          InputRun<float> run(param);
          run.Forward();
        },
        "Layer windows: the window (25, 0, 30, 9) of image " + files.Image(0) +
            " (20 x 20) has no pixel inside the image" + (pad ? ", even with its context." : "."));
  }
}

TEST(WindowDataLayerDeathTest, NoReadableImageForAList) {
  WindowFiles files;
  const std::string source =
      files.Write(WindowFiles::Record(0, files.dir().File("gone.png"), 20, 20, {"0 0.1 0 0 9 9"}));
  LayerParameter param = WindowParam(source, 2, 4);
  param.set_det_fg_fraction(0);
  EXPECT_FATAL(
      {
        InputRun<float> run(param);
        run.Forward();
      },
      "Layer windows: none of the images of the background windows could be read.");
}

}  // namespace
}  // namespace norix
