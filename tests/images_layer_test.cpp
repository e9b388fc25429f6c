// "images": the images of a list file, walked in order (reshuffled at every wrap when asked),
// read into Datum records and put through the record transform one batch ahead.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
using ::norix::testing::WriteText;

// Image k: 4 x 4, byte (c, h, w) = 50 k + 10 c + 4 h + w; its label in the lists is 10 + k.
int Pixel(int k, int c, int h, int w) {
  // In a 4 x 4 image the values spread over 20 + 12 + 3 = 35, less than the step of 50, so a value
  // tells which image it came from. They fit a byte up to k = 4, whose largest is 235.
  return 50 * k + 10 * c + 4 * h + w;
}

// Images and list share one directory owned by this object. Tests declare it before the InputRun,
// so the run, which reads files ahead of use, is destroyed first. Several tests rewrite List()
// with their own text and keep only the images.
class ImageFiles {
 public:
  // n PNG images img0.png ... and a list naming them in order.
  explicit ImageFiles(int n, int rows = 4, int cols = 4) {
    std::string list;
    for (int k = 0; k < n; ++k) {
      const std::string path = Image(k);
      WriteImage(path, rows, cols, [k](int c, int h, int w) { return Pixel(k, c, h, w); });
      list += path + " " + std::to_string(10 + k) + "\n";
    }
    WriteText(List(), list);
  }
  std::string Image(int k) const { return dir_.File("img" + std::to_string(k) + ".png"); }
  std::string List() const { return dir_.File("list.txt"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The name is what refusal messages quote as "Layer pictures". A test that sets nothing further
// gets no resize, crop, shuffle or skip.
LayerParameter ImagesParam(const std::string& source, int batchsize) {
  LayerParameter param;
  param.set_name("pictures");
  param.set_type("images");
  param.set_source(source);
  param.set_batchsize(batchsize);
  return param;
}

// The expected entry order: the list order after the set-up shuffle (when shuffling) and skip,
// then one entry per item, reshuffled at every wrap; draws come from seq in the layer's order.
std::vector<int> SimulateOrder(int n, bool shuffle, const std::vector<int>& draws, int skip,
                               int items) {
  std::vector<int> lines(n);
  for (int i = 0; i < n; ++i) lines[i] = i;
  size_t next = 0;
  auto reshuffle = [&] {
    // Shuffles the current order in place with n - 1 draws, and next runs on across calls. With n
    // = 3 and draws 5 and 4, 5 % 2 = 1 leaves lines[1] alone, then 4 % 3 = 1 swaps lines[2] and
    // lines[1], turning 0 1 2 into 0 2 1. A later call starts from that order, not from the
    // list's.
    for (int i = 1; i < n; ++i) {
      std::swap(lines[i], lines[static_cast<uint64_t>(draws[next++]) % (i + 1)]);
    }
  };
  if (shuffle) reshuffle();
  std::vector<int> order;
  // The skip shortens only the first pass, since a wrap returns to 0: n = 3 with skip 2 and no
  // shuffling gives 2, 0, 1, 2, 0 and on.
  int id = skip;
  for (int item = 0; item < items; ++item) {
    order.push_back(lines[id]);
    if (++id >= n) {
      id = 0;
      // The reshuffle comes as soon as the last entry is taken, even if no further item is wanted,
      // so it uses up its draws at that moment.
      if (shuffle) reshuffle();
    }
  }
  return order;
}

template <typename TypeParam>
class ImagesLayerTest : public ::norix::testing::MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(ImagesLayerTest, ::norix::testing::TestDtypesAndDevices);

TYPED_TEST(ImagesLayerTest, BatchOrderWrapsAcrossBatchesWithThePixels) {
  typedef typename TypeParam::Dtype Dtype;
  ImageFiles files(3);
  InputRun<Dtype> run(ImagesParam(files.List(), 8));
  // The constructor has already run the set-up, so the shape is known before any Forward.
  ASSERT_EQ(run.data.num(), 8);
  ASSERT_EQ(run.data.channels(), 3);
  ASSERT_EQ(run.data.height(), 4);
  ASSERT_EQ(run.data.width(), 4);
  run.Forward();
  EXPECT_EQ(run.Labels(), (std::vector<int>{10, 11, 12, 10, 11, 12, 10, 11}));
  run.Forward();
  EXPECT_EQ(run.Labels(), (std::vector<int>{12, 10, 11, 12, 10, 11, 12, 10}));
  for (int item = 0; item < 8; ++item) {
    // The place in the list carries over between batches, so the second one begins at entry 8 % 3
    // = 2.
    const int k = (8 + item) % 3;
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < 4; ++h) {
        for (int w = 0; w < 4; ++w) {
          EXPECT_EQ(run.data.cpu_data()[((item * 3 + c) * 4 + h) * 4 + w],
                    Dtype(Pixel(k, c, h, w)));
        }
      }
    }
  }
}

TYPED_TEST(ImagesLayerTest, ShuffleAndSkipFollowTheSeededDraws) {
  typedef typename TypeParam::Dtype Dtype;
  ImageFiles files(3);
  struct Case {
    bool shuffle;
    int rand_skip;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 3}, Case{true, 3}}) {
    for (unsigned int seed : {7u, 8u, 9u}) {
      SCOPED_TRACE("shuffle " + std::to_string(c.shuffle) + " rand_skip " +
                   std::to_string(c.rand_skip) + " seed " + std::to_string(seed));
      // Set-up: 2 shuffle draws, then the skip draw; each of the 2 wraps in 8 items: 2 more.
      const std::vector<int> draws = RandSequence(seed, 16);
      std::vector<int> rest = draws;
      int skip = 0;
      if (c.shuffle) rest.erase(rest.begin(), rest.begin() + 2);
      // With rand_skip 0 no draw is taken, and a remainder by 0 must not be computed. With
      // rand_skip 3 the skip is 0 to 2, inside the list of three.
      if (c.rand_skip) {
        skip = rest[0] % c.rand_skip;
        rest.erase(rest.begin());
      }
      std::vector<int> shuffle_draws;
      // With shuffling on, the skip takes draw 2 if there is one, so the shuffles use draws 0 and
      // 1 and then go on from draw 3.
      if (c.shuffle) shuffle_draws = {draws[0], draws[1]};
      shuffle_draws.insert(shuffle_draws.end(), rest.begin(), rest.end());
      const std::vector<int> order = SimulateOrder(3, c.shuffle, shuffle_draws, skip, 8);
      // The seed is set just before the run is built, because set-up already draws; any other
      // rand() call in between would shift the expected order.
      srand(seed);
      LayerParameter param = ImagesParam(files.List(), 8);
      param.set_shuffle_images(c.shuffle);
      param.set_rand_skip(c.rand_skip);
      InputRun<Dtype> run(param);
      run.Forward();
      std::vector<int> expected;
      for (int k : order) expected.push_back(10 + k);
      EXPECT_EQ(run.Labels(), expected);
    }
  }
}

TYPED_TEST(ImagesLayerTest, ResizeAndCentredCrop) {
  typedef typename TypeParam::Dtype Dtype;
  ImageFiles files(2, 10, 12);
  LayerParameter param = ImagesParam(files.List(), 2);
  param.set_new_height(7);
  param.set_new_width(6);
  InputRun<Dtype> resized(param);
  EXPECT_EQ(resized.data.height(), 7);
  EXPECT_EQ(resized.data.width(), 6);
  resized.Forward();
  // In the TEST phase the crop of 4 from 7 x 6 is centred at (1, 1).
  Norix::set_phase(Norix::TEST);
  LayerParameter crop = ImagesParam(files.List(), 2);
  crop.set_cropsize(4);
  InputRun<Dtype> cropped(crop);
  cropped.Forward();
  // The phase is global, so TRAIN is restored before the ASSERT below, which could leave the test
  // early.
  Norix::set_phase(Norix::TRAIN);
  ASSERT_EQ(cropped.data.height(), 4);
  // 10 x 12 images, crop 4: offsets (3, 4).
  for (int c = 0; c < 3; ++c) {
    for (int h = 0; h < 4; ++h) {
      for (int w = 0; w < 4; ++w) {
        // The offsets are (10 - 4) / 2 = 3 and (12 - 4) / 2 = 4, so the first value is 4 * 3 + 4 =
        // 16. Only item 0 is compared, hence no 50 * k term.
        EXPECT_EQ(cropped.data.cpu_data()[(c * 4 + h) * 4 + w],
                  Dtype((10 * c + 4 * (h + 3) + w + 4) & 0xff));
      }
    }
  }
}

TEST(ImagesLayerListTest, PairsAreWhitespaceSeparated) {
  ImageFiles files(3);
  // Two pairs on one line, and a pair across a line break.
  WriteText(files.List(),
            files.Image(0) + " 10 " + files.Image(1) + " 11\n" + files.Image(2) + "\n 12\n");
  LogLines log;
  {
    InputRun<float> run(ImagesParam(files.List(), 4));
    run.Forward();
    // The fourth item wraps to the first entry, as it must when exactly three pairs were parsed.
    EXPECT_EQ(run.Labels(), (std::vector<int>{10, 11, 12, 10}));
  }
  EXPECT_TRUE(log.Has("I A total of 3 images."));
  EXPECT_TRUE(log.Has("I Opening file " + files.List()));
  EXPECT_TRUE(log.Has("I output data size: 4,3,4,4"));
}

// The list is read through as a stream: a FIFO that a writer fills works like a file.
TEST(ImagesLayerListTest, AListFromAFifo) {
  ImageFiles files(2);
  const std::string fifo = files.dir().File("list.fifo");
  // Checked before the thread exists, because an ASSERT that returned past a joinable std::thread
  // would terminate the process.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, and that reader is the set-up below
  // on the main thread, so the writer needs a thread of its own. The bytes arrive once and cannot
  // be reread, so set-up has to take the list in a single pass.
  std::thread writer([&] {
    std::ofstream out(fifo);
    out << files.Image(1) << " 11\n" << files.Image(0) << " 10\n";
  });
  InputRun<float> run(ImagesParam(fifo, 3));
  writer.join();
  run.Forward();
  EXPECT_EQ(run.Labels(), (std::vector<int>{11, 10, 11}));
}

TEST(ImagesLayerListTest, JpegImages) {
  TempDir dir;
  std::string list;
  for (int k = 0; k < 2; ++k) {
    const std::string path = dir.File("p" + std::to_string(k) + ".jpg");
    WriteImage(path, 8, 6, [k](int, int, int) { return 40 + 100 * k; });  // flat: no JPEG loss
    list += path + " " + std::to_string(k) + "\n";
  }
  WriteText(dir.File("list"), list);
  InputRun<float> run(ImagesParam(dir.File("list"), 2));
  run.Forward();
  EXPECT_EQ(run.data.height(), 8);
  EXPECT_EQ(run.data.width(), 6);
  EXPECT_EQ(run.Labels(), (std::vector<int>{0, 1}));
  EXPECT_NEAR(run.data.cpu_data()[0], 40, 2);
  // The index is item 1, channel 0, row 0, column 5, where the flat value is 40 + 100.
  EXPECT_NEAR(run.data.cpu_data()[3 * 8 * 6 + 5], 140, 2);
}

// A JPEG whose EXIF orientation would turn it (8 x 16 shown as 16 x 8) has its stored size, so it
// goes in a list with a plain image of that size, and its pixels are the stored ones: the left
// 8 x 8 block dark, the right one light (whole JPEG blocks of one grey keep their value).
TEST(ImagesLayerListTest, ImagesAreReadAsStoredWhateverTheirExifOrientation) {
  TempDir dir;
  const std::string oriented = dir.File("oriented.jpg");
  ::norix::testing::WriteJpegWithOrientation(
      oriented, 8, 16, [](int, int, int w) { return w < 8 ? 30 : 220; }, 6);
  WriteImage(dir.File("plain.png"), 8, 16, [](int, int, int) { return 100; });
  WriteText(dir.File("list"), oriented + " 1\n" + dir.File("plain.png") + " 2\n");
  InputRun<float> run(ImagesParam(dir.File("list"), 2));
  run.Forward();
  // The first record fixes the item size. Were the JPEG turned to 16 x 8, the plain image would no
  // longer match it and the batch would be refused.
  EXPECT_EQ(run.data.height(), 8);
  EXPECT_EQ(run.data.width(), 16);
  EXPECT_EQ(run.Labels(), (std::vector<int>{1, 2}));
  EXPECT_NEAR(run.data.cpu_data()[0], 30, 2);
  EXPECT_NEAR(run.data.cpu_data()[15], 220, 2);
  EXPECT_EQ(run.data.cpu_data()[3 * 8 * 16], 100);
}

// An entry that cannot be read during a batch is logged and passed over: the batch still holds
// batchsize fresh items and labels.
TEST(ImagesLayerListTest, UnreadableEntriesArePassedOver) {
  ImageFiles files(2);
  const std::string missing = files.dir().File("missing.png");
  WriteText(files.List(), files.Image(0) + " 10\n" + missing + " 99\n" + files.Image(1) + " 11\n");
  LogLines log;
  {
    InputRun<float> run(ImagesParam(files.List(), 5));
    run.Forward();
    // Five items walk image 0, missing, image 1, image 0, missing, image 1, image 0, so this batch
    // alone logs the missing file twice. The batch read ahead can log it again, hence the lower
    // bound below.
    EXPECT_EQ(run.Labels(), (std::vector<int>{10, 11, 10, 11, 10}));
    for (int c = 0; c < 3; ++c) {
      // Item 1 comes right after the passed-over entry and must hold image 1's pixels, not ones
      // left from another item.
      EXPECT_EQ(run.data.cpu_data()[(1 * 3 + c) * 16], Pixel(1, c, 0, 0));
    }
  }
  EXPECT_GE(log.Count("E Could not open or find file " + missing + " (No such file or directory)"),
            2);
}

TEST(ImagesLayerListTest, ImagesOpenCvRefusesArePassedOver) {
  ImageFiles files(2);
  // The header claims 100000 x 100000 = 10000000000 pixels, more than OpenCV agrees to decode. Its
  // refusal has to become a log line and not end the run.
  const std::string claims = files.dir().File("claims.png");
  ::norix::testing::WriteImageClaiming(claims, 100000, 100000);
  WriteText(files.List(), files.Image(0) + " 10\n" + claims + " 99\n" + files.Image(1) + " 11\n");
  LogLines log;
  {
    InputRun<float> run(ImagesParam(files.List(), 4));
    run.Forward();
    EXPECT_EQ(run.Labels(), (std::vector<int>{10, 11, 10, 11}));
  }
  EXPECT_GE(log.Count("E Could not open or find file " + claims +
                      " (OpenCV: pixels <= CV_IO_MAX_IMAGE_PIXELS)"),
            1);
}

// ---- refusals ----

class ImagesLayerDeathTest : public ::testing::Test {
 protected:
  // Some refusals come from set-up, others only when a batch reaches the bad entry. The two
  // Forward calls ask for batches past the first, so that both kinds end this one statement.
  static void SetUpLayer(const LayerParameter& param) {
    InputRun<float> run(param);
    run.Forward();
    run.Forward();
  }
};

TEST_F(ImagesLayerDeathTest, ListFiles) {
  TempDir dir;
  EXPECT_FATAL(SetUpLayer(ImagesParam(dir.File("none.txt"), 2)),
               "Layer pictures: cannot open the image list file ");
  // The temporary path stands between the two parts of the message, so each part is matched in a
  // run of its own.
  EXPECT_FATAL(SetUpLayer(ImagesParam(dir.File("none.txt"), 2)), "/none.txt");
  // Whitespace alone yields no tokens, so a file that opens but has no entries is refused too.
  WriteText(dir.File("empty.txt"), "  \n");
  EXPECT_FATAL(SetUpLayer(ImagesParam(dir.File("empty.txt"), 2)), "/empty.txt names no images.");
}

// Every pair must parse: a bad or missing label stops the run with the file, the line and its
// text, instead of training on the lines before it.
TEST_F(ImagesLayerDeathTest, EveryLineOfTheListMustParse) {
  ImageFiles files(1);
  const std::string good = files.Image(0) + " 10\n";
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::string list = files.List();
  const std::string where = "Layer pictures: the image list file " + list;
  // 2147483648 is one above the largest int, and '7b' shows that a label must be a number to its
  // last character. A wrong token on the path's own line is reported as a bad label; one on a
  // later line means the path has no label. The NUL case passes its length of 10, because a string
  // built from the bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {"label x", good + good + "c.png x\n" + good,
       where + " line 3 (\"c.png x\"): the label 'x' of the image c.png is not a whole number in "
               "the int range."},
      {"label beyond the int range", good + "c.png   2147483648 d.png 1\n",
       where + " line 2 (\"c.png   2147483648 d.png 1\"): the label '2147483648' of the image "
               "c.png is not a whole number in the int range."},
      {"label with more after it", good + "c.png 7b\n",
       where + " line 2 (\"c.png 7b\"): the label '7b' of the image c.png is not a whole number"},
      {"missing label at the end", good + good + "\tlast.png  \n\n",
       where + " line 3 (\"\tlast.png  \"): the image last.png has no label; every image path "
               "needs an integer label after it."},
      // The path's own line lacks the label, not the line of the token taken for it.
      {"a path in place of a label", good + "a.png\nb.png 1\n",
       where + " line 2 (\"a.png\"): the image a.png has no label; every image path needs an "
               "integer label after it (the next token, 'b.png' on line 3, is none)."},
      {"a path in place of a label, blank lines between", good + "  a.png \n\n\nb.png 1\n",
       where + " line 2 (\"  a.png \"): the image a.png has no label; every image path needs an "
               "integer label after it (the next token, 'b.png' on line 5, is none)."},
      {"a byte-order mark before the first path", "\xEF\xBB\xBF" + good,
       where + " line 1: the token '" + files.Image(0) +
           "' begins with a byte-order mark (the bytes EF BB BF, which editors do not show): no "
           "path or number starts with one; save the file without it."},
      {"a NUL byte", good + std::string("c.png \0 1\n", 10),
       where + " line 2 holds a NUL byte: it is not a text file."},
      {"a token longer than a path", good + std::string(5000, 'a') + " 1\n",
       where + " line 2 holds a token of 4096 bytes or more, longer than any path (PATH_MAX "
               "4096): it is not a text list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(list, c.text);
    // The expected text holds paths inside files.dir(), so the directory goes to the macro. Where
    // these tests use plain EXPECT_FATAL, the text leaves the temporary path out.
    EXPECT_FATAL_IN(files.dir(), SetUpLayer(ImagesParam(list, 2)), c.message);
  }
  // Endless binary input stops at its first byte instead of filling memory.
  EXPECT_FATAL(SetUpLayer(ImagesParam("/dev/zero", 2)),
               "Layer pictures: the image list file /dev/zero line 1 holds a NUL byte: it is not a "
               "text file.");
}

TEST_F(ImagesLayerDeathTest, Settings) {
  ImageFiles files(4);
  struct Case {
    std::string name;
    std::function<void(LayerParameter*)> edit;
    std::string message;
  };
  // The infinity sits at index 47, the last of 3 * 4 * 4 = 48 values, so the check has to reach
  // the end of the mean.
  const std::string mean = files.dir().File("mean");
  ::norix::testing::WriteMeanFile(mean, 1, 3, 4, 4, [](int i) { return i == 47 ? INFINITY : 1.f; });
  // The spelling "setat" is part of the text being matched and has to stay equal to the layer's
  // own message.
  const std::string resize =
      "Check failed: (new_height == 0 && new_width == 0) || (new_height > 0 && new_width > 0) "
      "Current implementation requires new_height and new_width to be setat the same time.";
  const std::string both = "; both must be 0 (no resize) or both greater than 0.";
  // The crop limit is strict: 4 from a height of 4 is refused. A resize to 100000 x 100000 needs
  // 30000000000 values, and 3 * 2147483647 * 2147483647, about 1.4e19, exceeds even a signed
  // 64-bit integer, so the size check cannot rest on a plain signed product.
  const std::vector<Case> cases = {
      {"height only", [](LayerParameter* p) { p->set_new_height(32); },
       resize + " Layer pictures sets new_height = 32 and new_width = 0" + both},
      {"negative width",
       [](LayerParameter* p) {
         p->set_new_height(32);
         p->set_new_width(-1);
       },
       resize + " Layer pictures sets new_height = 32 and new_width = -1: new_width is negative" +
           both},
      {"both negative",
       [](LayerParameter* p) {
         p->set_new_height(-5);
         p->set_new_width(-5);
       },
       resize + " Layer pictures sets new_height = -5 and new_width = -5: both sizes are negative" +
           both},
      {"negative height, width 0", [](LayerParameter* p) { p->set_new_height(-5); },
       resize + " Layer pictures sets new_height = -5 and new_width = 0: new_height is negative" +
           both},
      {"mirror without crop", [](LayerParameter* p) { p->set_mirror(true); },
       "Current implementation requires mirror and cropsize to be set at the same time. Layer "
       "pictures sets mirror: true with cropsize 0; mirroring flips a crop, so set cropsize too, "
       "or mirror: false."},
      {"crop = height", [](LayerParameter* p) { p->set_cropsize(4); },
       "Check failed: datum_height_ > cropsize (4 vs. 4) Layer pictures: the image " +
           files.Image(0) +
           ", the first record, is 3 x 4 x 4; its height must be greater than cropsize 4."},
      // Refused before any image is read or resized.
      {"resize beyond a blob",
       [](LayerParameter* p) {
         p->set_new_height(100000);
         p->set_new_width(100000);
       },
       "Layer pictures: new_height = 100000 and new_width = 100000 make items of 3 x 100000 x "
       "100000 values, more than a blob holds (2147483647); choose a smaller resize."},
      {"resize whose size overflows",
       [](LayerParameter* p) {
         p->set_new_height(2147483647);
         p->set_new_width(2147483647);
       },
       "Layer pictures: new_height = 2147483647 and new_width = 2147483647 make items of 3 x "
       "2147483647 x 2147483647 values, more than a blob holds"},
      {"scale nan", [](LayerParameter* p) { p->set_scale(std::nanf("")); },
       "Layer pictures: scale = nan must be a finite number."},
      {"scale -inf", [](LayerParameter* p) { p->set_scale(-INFINITY); },
       "Layer pictures: scale = -inf must be a finite number."},
      {"mean inf", [&](LayerParameter* p) { p->set_meanfile(mean); },
       "The mean file " + mean + " holds inf at index 47: mean values must be finite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one edit does not carry over into the next.
    LayerParameter param = ImagesParam(files.List(), 2);
    c.edit(&param);
    EXPECT_FATAL_IN(files.dir(), SetUpLayer(param), c.message);
  }
}

TEST_F(ImagesLayerDeathTest, SkipBeyondTheList) {
  ImageFiles files(4);
  // Searches for a seed whose first draw leaves 7 when divided by 10. Shuffling is off, so the
  // skip takes that first draw, and 7 lies beyond the 4 entries.
  unsigned int seed = 1;
  while (RandSequence(seed, 1)[0] % 10 != 7) ++seed;
  srand(seed);
  LayerParameter param = ImagesParam(files.List(), 2);
  param.set_rand_skip(10);
  // The child re-runs the test and seeds the same way.
  EXPECT_FATAL_IN(files.dir(), SetUpLayer(param),
                  "Check failed: lines_.size() > skip (4 vs. 7) Not enought points to skip (layer "
                  "pictures: rand_skip 10 drew a skip of 7, but the image list " +
                      files.List() + " holds 4 images).");
}

// A missing image, one that OpenCV refuses to decode (its header claims 100000 x 100000
// pixels), and a directory are unreadable: fatal as the first entry, saying why, and passed over
// in a batch.
TEST_F(ImagesLayerDeathTest, UnreadableFirstEntry) {
  ImageFiles files(1);
  const std::string claims = files.dir().File("claims.png");
  ::norix::testing::WriteImageClaiming(claims, 100000, 100000);
  // A readable entry follows the unreadable one, so the fatal also shows that set-up does not move
  // on to the next entry: the first record has to fix the item size.
  const std::pair<std::string, std::string> cases[] = {
      {files.dir().File("gone.png"), "No such file or directory"},
      {claims, "OpenCV: pixels <= CV_IO_MAX_IMAGE_PIXELS"},
      {files.dir().path(), "it is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    WriteText(files.List(), c.first + " 1\n" + files.Image(0) + " 2\n");
    EXPECT_FATAL_IN(files.dir(), SetUpLayer(ImagesParam(files.List(), 2)),
                    "Check failed: ReadImageToDatum(lines_[lines_id_].first, "
                    "lines_[lines_id_].second, new_height, new_width, &datum) Layer pictures: the "
                    "image " +
                        c.first + " of the image list file " + files.List() +
                        " cannot be read: " + c.second + ".");
  }
}

TEST_F(ImagesLayerDeathTest, AnImageOfAnotherSizeWithoutResize) {
  ImageFiles files(1);
  const std::string big = files.dir().File("big.png");
  WriteImage(big, 5, 5, [](int, int, int) { return 1; });
  // The first entry fits, so set-up succeeds and the refusal comes once a batch reaches the
  // second.
  WriteText(files.List(), files.Image(0) + " 1\n" + big + " 2\n");
  EXPECT_FATAL(SetUpLayer(ImagesParam(files.List(), 2)),
               "/big.png is 3 x 5 x 5, but the first record is 3 x 4 x 4");
}

TEST_F(ImagesLayerDeathTest, AWholePassWithoutAReadableImageStopsTheRun) {
  ImageFiles files(1);
  WriteText(files.List(), files.Image(0) + " 1\n" + files.dir().File("m1.png") + " 2\n");
  // Set-up needs the first image, so it is removed only after the run exists. A batch may have
  // been read ahead with it by then, which is why a second Forward follows. With both entries
  // unreadable a batch can never fill, so a full pass without success has to stop the run instead
  // of circling the list for ever.
  EXPECT_FATAL(
      {
        InputRun<float> run(ImagesParam(files.List(), 3));
        std::remove(files.Image(0).c_str());
        run.Forward();
        run.Forward();
      },
      "Layer pictures: none of the 2 images listed in ");
}

}  // namespace
}  // namespace norix
