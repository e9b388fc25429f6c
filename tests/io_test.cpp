// File helpers: schema messages in text and wire form, images into Datum, HDF5 datasets into
// blobs.
#include "norix/util/io.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <hdf5_hl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using ::norix::testing::LogLines;
using ::norix::testing::TempDir;

// A failed check prints its condition as source text, so these strings repeat the expressions in
// the file helpers literally. Rewording a condition there, even without changing what it does,
// means changing it here.
const char kParseTextCheck[] = "Check failed: google::protobuf::TextFormat::Parse(input, proto) ";
const char kParseWireCheck[] = "Check failed: proto->ParseFromCodedStream(coded_input) ";
const char kPrintCheck[] = "Check failed: google::protobuf::TextFormat::Print(proto, output) ";
const char kSerializeCheck[] = "Check failed: proto.SerializeToOstream(&output) ";

// Reads in binary up to the end of the file. A file that cannot be opened yields an empty string
// and no error, so a comparison with expected bytes is what reveals it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The bytes come as a std::string with its own length, so NUL
// bytes inside are written too.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  CHECK(out.good()) << "cannot write test file " << path;
}

// A net description touching nested messages, repeated fields, enums and floats that have no
// short decimal form.
NetParameter SampleNet() {
  NetParameter net;
  // The literals join into one text, so the blank at the end of each piece is what separates its
  // last field from the next piece.
  CHECK(TextFormat::ParseFromString(
      "name: 'sample' input: 'data' input_dim: 2 input_dim: 3 input_dim: 5 input_dim: 7 "
      "force_backward: true "
      "layers { layer { name: 'conv' type: 'conv' num_output: 4 kernelsize: 3 "
      "  weight_filler { type: 'gaussian' std: 0.1 } blobs_lr: 1 blobs_lr: 2 "
      "  blobs { num: 1 channels: 1 height: 1 width: 2 data: 0.3 data: -1e-7 } } "
      "  bottom: 'data' top: 'conv' } "
      "layers { layer { name: 'pool' type: 'pool' pool: STOCHASTIC det_crop_mode: 'square' } "
      "  bottom: 'conv' top: 'pool' }",
      &net));
  return net;
}

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the old one, so this single call both switches and
  // remembers. The mask belongs to the process, so files created by other threads are affected
  // while the object lives.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

// ---- text and wire form ----

TEST(IoProtoTest, TextRoundTrip) {
  TempDir dir;
  const NetParameter net = SampleNet();
  WriteProtoToTextFile(net, dir.File("net.prototxt"));
  NetParameter read;
  read.set_name("stale");  // reading replaces, not merges
  ReadProtoFromTextFile(dir.File("net.prototxt"), &read);
  EXPECT_TRUE(MessageDifferencer::Equals(net, read)) << read.DebugString();
}

TEST(IoProtoTest, WireRoundTrip) {
  TempDir dir;
  SolverState state;
  state.set_iter(1234);
  state.set_learned_net("snapshots/iter_1234");
  BlobProto* history = state.add_history();
  history->set_num(1);
  history->set_width(3);
  for (float v : {0.1f, -2.5f, 3e-30f}) {
    history->add_data(v);
    history->add_diff(-v);
  }
  WriteProtoToBinaryFile(state, dir.File("state.bin"));
  // The file is the bare serialised message, with no header or length in front of it.
  EXPECT_EQ(ReadAll(dir.File("state.bin")), state.SerializeAsString());
  SolverState read;
  // A value already in the target has to give way to the 1234 from the file.
  read.set_iter(1);
  ReadProtoFromBinaryFile(dir.File("state.bin"), &read);
  EXPECT_TRUE(MessageDifferencer::Equals(state, read)) << read.DebugString();
}

// A death test reruns its test in a fresh process, with a scratch directory of another name: the
// expected line matches any directory before the file name.
std::string InAnyDirectory(const std::string& before, const std::string& after) {
  // The middle part takes the place of the scratch directory: it begins and ends with a slash and
  // holds no blank, so the match cannot run on into later words of the message. The text before it
  // has to end right where the path begins.
  return ::norix::testing::Literal(before) + "/[^ ]*/" + ::norix::testing::Literal(after);
}

// Text and binary readers stop at the same check, so one pattern serves both. Both values in the
// brackets are -1: the descriptor that came back and the constant it is compared with.
TEST(IoProtoDeathTest, MissingFilesAreFatal) {
  TempDir dir;
  const std::string missing = dir.File("absent.prototxt");
  const std::string expected =
      InAnyDirectory("Check failed: fd != -1 (-1 vs. -1) File not found: ", "absent.prototxt");
  NetParameter net;
  EXPECT_DEATH(ReadProtoFromTextFile(missing, &net), expected);
  EXPECT_DEATH(ReadProtoFromBinaryFile(missing, &net), expected);
}

TEST(IoProtoDeathTest, BadTextIsFatal) {
  struct Case {
    const char* what;
    const char* text;
  };
  // One failure for each stage: a name the schema does not have, a value its field cannot take,
  // and text that ends while a brace is still open (two opened, one closed).
  const Case cases[] = {
      {"unknown field name", "name: 'n' no_such_field: 3"},
      {"value of the wrong type", "force_backward: 'yes'"},
      {"unbalanced braces", "layers { layer { name: 'x' }"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(dir.File("bad.prototxt"), c.text);
    // A fresh message for each case, so nothing parsed before one error is carried into the next.
    NetParameter net;
    EXPECT_FATAL(ReadProtoFromTextFile(dir.File("bad.prototxt"), &net), kParseTextCheck);
  }
}

// The parser goes on after an error, skipping what it cannot read: the reading stops at the first
// error instead, and the check names the file and where the error is. /dev/zero, which the
// tokenizer would skip as control characters for ever, ends at once.
TEST(IoProtoDeathTest, TextStopsAtTheFirstErrorNamingTheFile) {
  TempDir dir;
  // The first line is valid. The control character follows two blanks on the second line, hence
  // the position 2:3 expected below.
  const std::string garbage = dir.File("garbage.prototxt");
  // A good first line, then control characters and far more zeros than one read takes.
  WriteAll(garbage, "name: 'n'\n  \x01" + std::string(1 << 20, '\0'));
  const std::string twice = dir.File("twice.prototxt");
  // The reported column is just past the field name: no_such_field has 13 characters, so the
  // position is 2:14. The third line holds another unknown field, which is there to tell stopping
  // at the first error from going on.
  WriteAll(twice, "name: 'n'\nno_such_field: 1\nnor_this: 2\n");
  // The file name follows the check text at once, as part of the same message.
  const std::string check = std::string(kParseTextCheck) + "(reading ";
  struct Case {
    std::string path;
    std::string expected;  // a regex
  };
  const Case cases[] = {
      {"/dev/zero",
       ::norix::testing::Literal(
           check + "/dev/zero: 1:1: Invalid control characters encountered in text.)")},
      {garbage, InAnyDirectory(check,
                               "garbage.prototxt: 2:3: Invalid control characters encountered in "
                               "text.)")},
      {twice, InAnyDirectory(check,
                             "twice.prototxt: 2:14: Message type \"norix.NetParameter\" has "
                             "no field named \"no_such_field\".)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NetParameter net;
    // The expected text is a pattern here and not a literal, because the child process works in a
    // scratch directory of its own.
    EXPECT_DEATH(ReadProtoFromTextFile(c.path, &net), c.expected);
  }
}

// A FIFO is read like a file (process substitution hands one over): a writer that closes ends
// the text.
TEST(IoProtoTest, TextFromAFifoIsRead) {
  TempDir dir;
  const std::string fifo = dir.File("settings.fifo");
  // Asserted before the thread starts: returning from the test with a thread not yet joined would
  // end the whole program.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until somebody opens it for reading, so the writer needs a
  // thread of its own. Its stream closes at the end of the lambda, and that is the end of file the
  // reader waits for.
  std::thread writer([&fifo] {
    std::ofstream out(fifo);
    out << "train_net: 'net.prototxt'\nmax_iter: 3\n";
  });
  SolverParameter settings;
  ReadProtoFromTextFile(fifo, &settings);
  // Joined before fifo, which the thread uses by reference, goes out of scope.
  writer.join();
  EXPECT_EQ(settings.train_net(), "net.prototxt");
  EXPECT_EQ(settings.max_iter(), 3);
}

TEST(IoProtoDeathTest, BadWireDataIsFatal) {
  BlobProto blob;
  blob.set_num(2);
  for (int i = 0; i < 8; ++i) blob.add_data(i);
  // Eight floats take 32 bytes at the end of the message. With the last 3 bytes cut off, the
  // length stored in front of them promises more than is left.
  const std::string whole = blob.SerializeAsString();
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Lengths are given explicitly because some of the byte strings hold NULs. Without its length
  // the "tag zero" case would be an empty string, and an empty file is a valid empty message. The
  // garbage case is a varint that never ends: eleven bytes with the continuation bit set, where
  // ten is the most a varint may have.
  const Case cases[] = {
      {"truncated inside the packed data", whole.substr(0, whole.size() - 3)},
      {"garbage", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
      {"tag zero", std::string("\x00\x01", 2)},
      // Field 5 claiming 2^31 - 1 bytes, more than the read limit allows.
      {"huge claimed length", std::string("\x2a\xff\xff\xff\xff\x07\x00\x00\x80\x3f", 10)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(dir.File("bad.bin"), c.bytes);
    BlobProto read;
    EXPECT_FATAL(ReadProtoFromBinaryFile(dir.File("bad.bin"), &read), kParseWireCheck);
  }
}

// A sparse file of the given size (reads as zeros, costs no disk); its first byte, a zero tag,
// makes the parse fail straight away.
std::string MakeSparseFile(const TempDir& dir, off_t size) {
  const std::string path = dir.File("large.bin");
  // truncate() needs an existing file, so an empty one is made first and then stretched.
  WriteAll(path, "");
  CHECK_EQ(truncate(path.c_str(), size), 0);
  return path;
}

// The warning starts at the threshold itself: a file of exactly kProtoWarnBytes, 805306368 bytes
// or 768 MiB, already gets it, against a limit of 1 GiB. The process then dies on the zero tag,
// and the pattern is looked for in everything the child printed up to then.
TEST(IoProtoDeathTest, LargeWireFileWarnsFromThreshold) {
  TempDir dir;
  const std::string at = MakeSparseFile(dir, kProtoWarnBytes);
  BlobProto read;
  EXPECT_DEATH(ReadProtoFromBinaryFile(at, &read),
               InAnyDirectory("Reading a dangerously large protocol message from ",
                              "large.bin: 805306368 bytes (limit 1073741824)"));
}

TEST(IoProtoDeathTest, WireFileBelowThresholdDoesNotWarn) {
  TempDir dir;
  // One byte less than the size that warns, so the two tests together fix the boundary.
  const std::string below = MakeSparseFile(dir, kProtoWarnBytes - 1);
  BlobProto read;
  // A regex cannot easily say that something is absent, hence the matcher. The parse check has to
  // be there as well: it shows that the child got as far as parsing, so the missing warning is not
  // due to an earlier death.
  EXPECT_DEATH(ReadProtoFromBinaryFile(below, &read),
               ::testing::Matcher<const std::string&>(
                   ::testing::AllOf(::testing::HasSubstr(kParseWireCheck),
                                    ::testing::Not(::testing::HasSubstr("dangerously large")))));
}

// Lets one test body cover both file forms. The name doubles as the end of the file name, so the
// two writers do not share a file within a test.
struct Writer {
  const char* name;
  std::function<void(const Message&, const std::string&)> write;
  std::function<std::string(const Message&)> expected_bytes;
};

// The expected bytes come from protobuf's own in-memory output, so the tests compare the file with
// that and not with text kept here.
std::vector<Writer> Writers() {
  return {
      {"text", [](const Message& m, const std::string& f) { WriteProtoToTextFile(m, f); },
       [](const Message& m) {
         std::string text;
         CHECK(TextFormat::PrintToString(m, &text));
         return text;
       }},
      {"wire", [](const Message& m, const std::string& f) { WriteProtoToBinaryFile(m, f); },
       [](const Message& m) { return m.SerializeAsString(); }},
  };
}

TEST(IoProtoTest, WritingOverALongerFileLeavesOnlyTheNewMessage) {
  TempDir dir;
  const NetParameter longer = SampleNet();
  NetParameter shorter;
  shorter.set_name("s");
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    const std::string file = dir.File(std::string("over.") + writer.name);
    writer.write(longer, file);
    // The test means something only if the first file is longer: otherwise a writer that failed to
    // cut off the old tail could go unnoticed.
    ASSERT_GT(ReadAll(file).size(), writer.expected_bytes(shorter).size());
    writer.write(shorter, file);
    EXPECT_EQ(ReadAll(file), writer.expected_bytes(shorter));
  }
}

TEST(IoProtoTest, WrittenFilesHaveMode0644) {
  TempDir dir;
  const NetParameter net = SampleNet();
  // A file created with 0666 would end up as 0644 under a mask of 022 and so look right. Under a
  // mask of 0 it would stay 0666, so the second round shows that the writer itself asks for 0644.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    ScopedUmask scoped(mask);
    for (const Writer& writer : Writers()) {
      SCOPED_TRACE(std::string(writer.name) + " writer, umask " + std::to_string(mask));
      // A creation mode applies only when a file is made, so each mask and writer gets a new name.
      // The mask is printed in decimal: 022 gives "mode.18.text".
      const std::string file = dir.File("mode." + std::to_string(mask) + "." + writer.name);
      writer.write(net, file);
      struct stat file_stat;
      ASSERT_EQ(stat(file.c_str(), &file_stat), 0);
      // The mask 07777 drops the file type bits that st_mode also carries and keeps the permission
      // bits.
      EXPECT_EQ(file_stat.st_mode & 07777, 0644u);
    }
  }
}

// The failed open is not reported by a check of its own: it shows up in the same check that covers
// printing or serialising. That is why an empty message is tried with both writers too.
TEST(IoProtoDeathTest, WritingIntoAMissingDirectoryIsFatal) {
  TempDir dir;
  const std::string file = dir.File("no_such_dir/out");
  const NetParameter net = SampleNet();
  // An empty message prints no text at all, so only the open result can fail its check.
  const NetParameter empty;
  EXPECT_FATAL(WriteProtoToTextFile(net, file), kPrintCheck);
  EXPECT_FATAL(WriteProtoToTextFile(empty, file), kPrintCheck);
  EXPECT_FATAL(WriteProtoToBinaryFile(net, file), kSerializeCheck);
  EXPECT_FATAL(WriteProtoToBinaryFile(empty, file), kSerializeCheck);
}

TEST(IoProtoDeathTest, FailedWritesAreFatal) {
  // /dev/full takes the open and refuses every write: only the final flush can notice.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const NetParameter net = SampleNet();
  EXPECT_FATAL(WriteProtoToTextFile(net, "/dev/full"), "Cannot write /dev/full");
  EXPECT_FATAL(WriteProtoToBinaryFile(net, "/dev/full"), "Cannot write /dev/full");
}

// ---- images ----

std::string Bytes(const std::vector<int>& values) {
  // Narrows each int to one byte, so expected pixel data can be written as plain numbers.
  return std::string(values.begin(), values.end());
}

// A datum filled with values the reader must replace or clear.
Datum StaleDatum() {
  // The size, label and data do not fit together, so any field left over stands out. The values
  // are fixed, so a second call gives the reference for tests in which the datum must stay
  // untouched.
  Datum datum;
  datum.set_channels(1);
  datum.set_height(9);
  datum.set_width(9);
  datum.set_label(-4);
  datum.set_data("stale");
  datum.add_float_data(1.5f);
  datum.add_float_data(2.5f);
  return datum;
}

TEST(IoImageTest, ColourPlanesInBlueGreenRedOrder) {
  TempDir dir;
  // Pixel (row, col) holds (blue, green, red) = (10, 20, 30) + 2 * row + col.
  cv::Mat image(2, 2, CV_8UC3);
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);
  image.at<cv::Vec3b>(0, 1) = cv::Vec3b(11, 21, 31);
  image.at<cv::Vec3b>(1, 0) = cv::Vec3b(12, 22, 32);
  image.at<cv::Vec3b>(1, 1) = cv::Vec3b(13, 23, 33);
  ASSERT_TRUE(cv::imwrite(dir.File("2x2.png"), image));
  Datum datum = StaleDatum();
  // Zero for both sizes keeps the stored 2 x 2, and PNG loses nothing, so the bytes can be
  // compared exactly.
  ASSERT_TRUE(ReadImageToDatum(dir.File("2x2.png"), 7, 0, 0, &datum));
  EXPECT_EQ(datum.channels(), 3);
  EXPECT_EQ(datum.height(), 2);
  EXPECT_EQ(datum.width(), 2);
  EXPECT_EQ(datum.label(), 7);
  EXPECT_EQ(datum.float_data_size(), 0);
  // OpenCV interleaves the channels pixel by pixel, while the datum holds whole planes, each in
  // row order. The value for channel c, row h and column w is at (c * height + h) * width + w:
  // green at row 1, column 0 is index 1 * 4 + 2 = 6, which holds 22.
  EXPECT_EQ(datum.data(), Bytes({10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}));
}

TEST(IoImageTest, GreyImagesAreReadAsColour) {
  TempDir dir;
  // Two grey pixels become three equal planes of two bytes each, hence the six values of 77 below.
  ASSERT_TRUE(cv::imwrite(dir.File("grey.png"), cv::Mat(1, 2, CV_8UC1, cv::Scalar(77))));
  Datum datum;
  ASSERT_TRUE(ReadImageToDatum(dir.File("grey.png"), 0, 0, 0, &datum));
  EXPECT_EQ(datum.channels(), 3);
  EXPECT_EQ(datum.data(), Bytes({77, 77, 77, 77, 77, 77}));
}

TEST(IoImageTest, ResizesOnlyWhenBothSizesArePositive) {
  TempDir dir;
  // 6 rows, 8 columns of one colour: every resize keeps the colour in each plane.
  ASSERT_TRUE(cv::imwrite(dir.File("6x8.png"), cv::Mat(6, 8, CV_8UC3, cv::Scalar(40, 50, 60))));
  struct Case {
    int height, width;
    int expected_height, expected_width;
  };
  // With a zero or negative number on either side the stored 6 x 8 is kept, even when the other
  // side is a usable size: 32 x 0 does not scale by height alone.
  const Case cases[] = {
      {0, 0, 6, 8}, {24, 32, 24, 32}, {3, 2, 3, 2}, {32, 0, 6, 8}, {0, 32, 6, 8}, {-1, 4, 6, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "requested " << c.height << " x " << c.width);
    Datum datum = StaleDatum();
    ASSERT_TRUE(ReadImageToDatum(dir.File("6x8.png"), 1, c.height, c.width, &datum));
    EXPECT_EQ(datum.channels(), 3);
    EXPECT_EQ(datum.height(), c.expected_height);
    EXPECT_EQ(datum.width(), c.expected_width);
    const size_t plane = static_cast<size_t>(c.expected_height) * c.expected_width;
    // The three bytes are 40, 50 and 60 in hexadecimal, one full plane of each.
    EXPECT_EQ(datum.data(),
              std::string(plane, '\x28') + std::string(plane, '\x32') + std::string(plane, '\x3c'));
    EXPECT_EQ(datum.float_data_size(), 0);
  }
}

// A missing file and one that exists but holds no image are treated alike by the caller's view:
// false, with the datum as it was.
TEST(IoImageTest, UndecodableFilesReturnFalseAndLeaveTheDatum) {
  TempDir dir;
  WriteAll(dir.File("text.png"), "not an image at all");
  for (const std::string& file : {dir.File("absent.png"), dir.File("text.png")}) {
    SCOPED_TRACE(file);
    Datum datum = StaleDatum();
    EXPECT_FALSE(ReadImageToDatum(file, 3, 4, 4, &datum));
    // Comparing serialised bytes covers each field at once, including the stale float data that a
    // successful read would clear.
    EXPECT_EQ(datum.SerializeAsString(), StaleDatum().SerializeAsString());
  }
}

// A JPEG whose EXIF segment says "turn a quarter clockwise" (OpenCV's colour read applies that by
// default) is read as stored: 8 rows of 16, its left 8 x 8 block dark and its right one light
// (whole JPEG blocks of one grey keep their value).
TEST(IoImageTest, AnExifOrientationIsNotApplied) {
  TempDir dir;
  const std::string oriented = dir.File("oriented.jpg");
  ::norix::testing::WriteJpegWithOrientation(
      oriented, 8, 16, [](int, int, int w) { return w < 8 ? 30 : 220; }, 6);
  // The tag is there: the default read turns the image.
  const cv::Mat turned = cv::imread(oriented, cv::IMREAD_COLOR);
  // Height and width have changed places, which proves that the file carries the orientation tag;
  // without that, the checks below would pass on a plain image too.
  ASSERT_EQ(turned.rows, 16);
  ASSERT_EQ(turned.cols, 8);
  cv::Mat image;
  ASSERT_TRUE(ReadColourImage(oriented, &image));
  EXPECT_EQ(image.rows, 8);
  EXPECT_EQ(image.cols, 16);
  Datum datum;
  ASSERT_TRUE(ReadImageToDatum(oriented, 1, 0, 0, &datum));
  EXPECT_EQ(datum.height(), 8);
  EXPECT_EQ(datum.width(), 16);
  // Looks at the first and last column in the top and bottom row of each plane. JPEG is lossy, so
  // a difference of 2 is allowed. The cast matters where char is signed: 220 would otherwise read
  // as -36.
  for (int c = 0; c < 3; ++c) {
    for (const int h : {0, 7}) {
      EXPECT_NEAR(static_cast<uint8_t>(datum.data()[(c * 8 + h) * 16 + 0]), 30, 2);
      EXPECT_NEAR(static_cast<uint8_t>(datum.data()[(c * 8 + h) * 16 + 15]), 220, 2);
    }
  }
}

// Whether some log line starts with text.
bool HasLineStarting(LogLines* log, const std::string& text) {
  // For messages whose tail is the library's own wording and not worth fixing here. A line shorter
  // than the text compares unequal, so it does not count as a match.
  for (const std::string& line : log->lines()) {
    if (line.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

// OpenCV throws for these instead of returning no image: a header claiming more pixels than it
// decodes, and a size whose allocation cannot be formed. Both are unreadable images.
TEST(IoImageTest, ImagesOpenCvThrowsOnAreUnreadable) {
  TempDir dir;
  // The header claims 10000000000 pixels, far above OpenCV's default ceiling of 2^30.
  const std::string claiming = dir.File("claims.png");
  ::norix::testing::WriteImageClaiming(claiming, 100000, 100000);
  ASSERT_TRUE(cv::imwrite(dir.File("small.png"), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))));
  struct Case {
    std::string file;
    int height, width;
    std::string error;
  };
  // The first file fails while being decoded. The second is a sound 2 x 2 image that fails only
  // afterwards, in the resize, which is why its message names the requested size.
  const Case cases[] = {
      {claiming, 0, 0,
       "E Could not open or find file " + claiming + " (OpenCV: pixels <= CV_IO_MAX_IMAGE_PIXELS)"},
      {dir.File("small.png"), INT_MAX, INT_MAX,
       "E Could not open or find file " + dir.File("small.png") +
           " (OpenCV cannot resize it to 2147483647 x 2147483647: Failed to allocate "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new capture for each case, so a line from the case before cannot satisfy this one.
    LogLines log;
    Datum datum = StaleDatum();
    EXPECT_FALSE(ReadImageToDatum(c.file, 3, c.height, c.width, &datum));
    // A failure in the resize comes after a successful decode, and even then nothing may have been
    // written to the datum.
    EXPECT_EQ(datum.SerializeAsString(), StaleDatum().SerializeAsString());
    EXPECT_TRUE(HasLineStarting(&log, c.error)) << ::testing::PrintToString(log.lines());
  }
  // The same refusal through the function that fills a cv::Mat, which has no resize to fail in.
  LogLines log;
  cv::Mat image;
  EXPECT_FALSE(ReadColourImage(claiming, &image));
  EXPECT_TRUE(HasLineStarting(&log, "E Could not open or find file " + claiming));
}

// Only regular files are decoded; everything else gives the ERROR line with its reason, and the
// caller gets the reason too. A FIFO would block the decoder's open until a writer came, so that
// case runs in a child under an alarm: a regression ends the child instead of the test run.
TEST(IoImageTest, UnreadableFilesSayWhy) {
  TempDir dir;
  WriteAll(dir.File("text.png"), "not an image at all");
  struct Case {
    std::string file;
    std::string reason;
  };
  // The first three are settled by what the path is, and the system or the file type gives the
  // reason. The last is a regular file, so its reason comes from the failed decode.
  std::vector<Case> cases = {
      {dir.File("absent.png"), "No such file or directory"},
      {dir.path(), "it is a directory, not a regular file"},
      {"/dev/null", "it is a character device, not a regular file"},
      {dir.File("text.png"), "OpenCV decodes no image from it"},
  };
  // Root may read a file whatever its permission bits say, so the locked file would be decoded;
  // the case is added for other users only.
  if (geteuid() != 0) {
    ASSERT_TRUE(cv::imwrite(dir.File("locked.png"), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))));
    // The permissions go after the image is written, so that nothing but the mode stands in the
    // way of reading it.
    chmod(dir.File("locked.png").c_str(), 0);
    cases.push_back({dir.File("locked.png"), "Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogLines log;
    Datum datum = StaleDatum();
    std::string reason;
    EXPECT_FALSE(ReadImageToDatum(c.file, 3, 0, 0, &datum, &reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(datum.SerializeAsString(), StaleDatum().SerializeAsString());
    // The logged line carries the same reason, in brackets, that the caller received, so the two
    // cannot drift apart.
    EXPECT_TRUE(log.Has("E Could not open or find file " + c.file + " (" + c.reason + ")"))
        << ::testing::PrintToString(log.lines());
    cv::Mat image;
    // ReadColourImage is held to the same reasons as ReadImageToDatum, on the same files.
    EXPECT_FALSE(ReadColourImage(c.file, &image, &reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// In the child: a FIFO with no writer, read as an image; exits 0 when it was refused.
void ReadAFifoAndExit() {
  // SIGALRM ends the process after 20 seconds if the open blocks; the parent then sees a signal
  // where it expects exit code 0. The block below closes before _exit, which runs no destructors,
  // so dir is still destroyed.
  alarm(20);
  {
    TempDir dir;
    const std::string fifo = dir.File("image.png");
    CHECK_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cv::Mat image;
    std::string reason;
    CHECK(!ReadColourImage(fifo, &image, &reason));
    CHECK_EQ(reason, "it is a FIFO, not a regular file");
  }
  _exit(0);
}

TEST(IoImageDeathTest, AFifoIsNotOpened) {
  // Two things are demanded of the child: the exit code 0, reached only if its own checks held,
  // and the ERROR line among its output.
  EXPECT_EXIT(
      ReadAFifoAndExit(), ::testing::ExitedWithCode(0),
      "Could not open or find file [^ ]*/image\\.png \\(it is a FIFO, not a regular file\\)");
}

// ---- text lists ----

// Each token with its line, and that line's text.
std::vector<std::string> TokensOf(const std::string& text) {
  // The tokeniser is given a pointer to the stream, so the stream is declared first and outlives
  // it.
  std::istringstream in(text);
  ListFileTokens tokens(&in, "List");
  std::vector<std::string> seen;
  std::string token;
  while (tokens.Next(&token)) seen.push_back(token + "@" + std::to_string(tokens.line()));
  return seen;
}

TEST(IoListFileTest, TokensAndTheirLines) {
  EXPECT_EQ(TokensOf(""), std::vector<std::string>{});
  EXPECT_EQ(TokensOf(" \n\t\r\n"), std::vector<std::string>{});
  EXPECT_EQ(TokensOf("a 1\n\n b\t2 c\r\n3"),
            (std::vector<std::string>{"a@1", "1@1", "b@3", "2@3", "c@3", "3@4"}));
  // A path as long as a path can be is a token.
  const std::string longest(PATH_MAX - 1, 'p');
  EXPECT_EQ(TokensOf(longest + " 7"), (std::vector<std::string>{longest + "@1", "7@1"}));
}

// Two situations for the same question: the last token's line is still being read, and the reader
// has already gone past it.
TEST(IoListFileTest, TheLineTextOfTheLastToken) {
  std::istringstream in("first line\n  second  line here \nthird");
  ListFileTokens tokens(&in, "List");
  std::string token;
  ASSERT_TRUE(tokens.Next(&token));
  ASSERT_TRUE(tokens.Next(&token));
  ASSERT_TRUE(tokens.Next(&token));
  EXPECT_EQ(token, "second");
  EXPECT_EQ(tokens.Where(), "List line 2");
  // The rest of the line is read for the text.
  EXPECT_EQ(tokens.LineText(), "  second  line here ");
  // A token whose line the reader has left (here at the end of the file) keeps its text.
  std::istringstream last("a\nb   \n\n");
  ListFileTokens end(&last, "List");
  ASSERT_TRUE(end.Next(&token));
  ASSERT_TRUE(end.Next(&token));
  EXPECT_FALSE(end.Next(&token));
  EXPECT_EQ(end.Where(), "List line 2");
  // Blanks at the end of the line are kept; the newline is not.
  EXPECT_EQ(end.LineText(), "b   ");
}

// A label may stand on a later line than its path: the text of the path's line stays at hand
// for a message about it.
TEST(IoListFileTest, TheLineTextOfTheTokenBefore) {
  std::istringstream in("a.png\n\n  b.png 1\n");
  ListFileTokens tokens(&in, "List");
  std::string token;
  ASSERT_TRUE(tokens.Next(&token));
  ASSERT_TRUE(tokens.Next(&token));
  EXPECT_EQ(token, "b.png");
  EXPECT_EQ(tokens.Where(1), "List line 1");
  // The argument is a line number. An empty string is the answer for a line whose text is not held
  // as the earlier one.
  EXPECT_EQ(tokens.EarlierLineText(1), "a.png");
  // Not the line of the token before, nor the last token's own line.
  EXPECT_EQ(tokens.EarlierLineText(2), "");
  EXPECT_EQ(tokens.EarlierLineText(3), "");
  EXPECT_EQ(tokens.LineText(), "  b.png 1");
}

TEST(IoListFileTest, AFifoIsReadLikeAFile) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // On a thread of its own because each side's open waits for the other: the writer blocks here
  // until the ifstream below opens the FIFO.
  std::thread writer([&] {
    std::ofstream out(fifo);
    out << "x 1\ny 2\n";
  });
  std::ifstream in(fifo);
  ListFileTokens tokens(&in, "List");
  std::vector<std::string> seen;
  std::string token;
  while (tokens.Next(&token)) seen.push_back(token);
  // The loop above ends when the writer closes its stream, so this join has nothing long to wait
  // for.
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "1", "y", "2"}));
}

TEST(IoListFileDeathTest, InputThatIsNoTextList) {
  // Reads to the end and returns normally if nothing is refused, in which case the expected death
  // does not happen and the test fails.
  const auto read_all = [](std::istream* in) {
    ListFileTokens tokens(in, "List L");
    std::string token;
    while (tokens.Next(&token)) {
    }
  };
  std::istringstream nul(std::string("a 1\nb\0 2\n", 10));
  EXPECT_FATAL(read_all(&nul), "List L line 2 holds a NUL byte: it is not a text file.");
  // Exactly PATH_MAX bytes is the shortest length refused; one byte less is accepted in the token
  // test above. The expected message spells the limit out as 4096, its value on Linux.
  std::istringstream long_token("a 1\n\n" + std::string(PATH_MAX, 'x') + " 2\n");
  EXPECT_FATAL(read_all(&long_token),
               "List L line 3 holds a token of 4096 bytes or more, longer than any path (PATH_MAX "
               "4096): it is not a text list.");
  // Endless binary input stops at its first byte.
  std::ifstream zero("/dev/zero");
  EXPECT_FATAL(read_all(&zero), "List L line 1 holds a NUL byte: it is not a text file.");
  // A byte-order mark cannot be seen in an editor, nor in a message that printed it.
  std::istringstream marked(
      "\xEF\xBB\xBF"
      "class_0.png 0\n");
  EXPECT_FATAL(read_all(&marked),
               "List L line 1: the token 'class_0.png' begins with a byte-order mark (the bytes EF "
               "BB BF, which editors do not show): no path or number starts with one; save the "
               "file without it.");
  // The mark is refused at the start of a later token too, not just at the start of the file. The
  // literal is split after the mark because a hex escape takes in every hex digit that follows,
  // and the 1 would become part of it.
  std::istringstream later(
      "a.png 0\nb.png \xEF\xBB\xBF"
      "1\n");
  EXPECT_FATAL(read_all(&later), "List L line 2: the token '1' begins with a byte-order mark");
}

// A file that opens but cannot be read (a directory; /proc/self/mem, whose first page is not
// mapped) stops the run with the system's reason instead of an exception from the stream.
TEST(IoListFileDeathTest, FilesThatCannotBeRead) {
  TempDir dir;
  // Takes the path and the reader's name, so one lambda covers messages with and without a reader
  // in front.
  const auto read_all = [](const std::string& path, const std::string& reader) {
    std::ifstream in(path);
    // The open has to succeed for these files; otherwise the death would say nothing about a
    // failing read.
    CHECK(in.is_open()) << path;
    ListFileTokens tokens(&in, "List " + path, reader);
    std::string token;
    while (tokens.Next(&token)) {
    }
  };
  EXPECT_FATAL_IN(dir, read_all(dir.path(), ""),
                  "List " + dir.path() + " cannot be read (reading line 1): Is a directory.");
  // With a reader given, its name and a colon come before the name of the list; with an empty one,
  // as above, the message starts at the list.
  EXPECT_FATAL(read_all("/proc/self/mem", "Layer x"),
               "Layer x: List /proc/self/mem cannot be read (reading line 1): Input/output error.");
}

TEST(IoListFileTest, ParseIntTakesWholeDecimalTokensInTheIntRange) {
  struct Case {
    const char* token;
    bool parses;
    int value;
  };
  // Both ends of the int range are accepted and the numbers just outside them refused, as is one
  // too long for 64 bits. A sign is allowed; a leading blank, a fraction, trailing letters or a
  // hex prefix is not.
  const Case cases[] = {
      {"0", true, 0},
      {"-7", true, -7},
      {"+12", true, 12},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"x", false, 0},
      {"12abc", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {"0x10", false, 0},
      {" 5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // A value that no case expects, so a parse that reports success without storing anything is
    // caught. After a refusal the value is not looked at.
    int value = -12345;
    EXPECT_EQ(ParseInt(c.token, &value), c.parses);
    if (c.parses) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// ---- mean files ----

template <typename Dtype>
class IoMeanFileTest : public ::testing::Test {
 protected:
  // Writes a mean file and returns its path. The shape needs four entries, in the order num,
  // channels, height, width. The number of values is not tied to the shape, because several tests
  // need the two to disagree.
  std::string Write(const std::string& name, const std::vector<int>& shape,
                    const std::vector<float>& values) {
    BlobProto proto;
    proto.set_num(shape[0]);
    proto.set_channels(shape[1]);
    proto.set_height(shape[2]);
    proto.set_width(shape[3]);
    for (float v : values) proto.add_data(v);
    WriteProtoToBinaryFile(proto, dir_.File(name));
    return dir_.File(name);
  }
  TempDir dir_;
};
// Each test below runs once for each element type in the list.
TYPED_TEST_SUITE(IoMeanFileTest, ::norix::testing::TestDtypes);

TYPED_TEST(IoMeanFileTest, LoadsTheBlobAndDescribesIt) {
  // The base class depends on the type parameter, so its members are found only through this->.
  const std::string file = this->Write("mean", {1, 1, 2, 2}, {0.5f, -1.f, 2.f, 255.f});
  Blob<TypeParam> mean;
  LogLines log;
  // The middle argument is the caller's own wording of what it needs. It is placed in the returned
  // sentence, which the caller can use in a later message about the shape.
  const std::string held = LoadMeanFile(file, "L needs 1 x 1 x 2 x 2", &mean);
  EXPECT_EQ(held, "The mean file " + file +
                      " holds a blob of shape 1 x 1 x 2 x 2 with 4 values; L needs 1 x 1 x 2 x 2, "
                      "with one value per element.");
  // The values are exact in binary, so they can be compared without a tolerance for float and
  // double alike.
  EXPECT_EQ(::norix::testing::BlobData(mean),
            (std::vector<TypeParam>{TypeParam(0.5), TypeParam(-1), TypeParam(2), TypeParam(255)}));
  EXPECT_TRUE(log.Has("I Loading mean file from" + file));
}

TYPED_TEST(IoMeanFileTest, RefusesWhatIsNoMeanImage) {
  TempDir& dir = this->dir_;
  WriteAll(dir.File("empty"), "");
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    std::string file;
    std::string message;
  };
  // The common end of the messages about shape and number of values.
  const std::string needs = "values; L needs 1 x 1 x 2 x 2, with one value per element.";
  // Three groups: no elements at all, where shape and count agree at 0 and the blob's own data_
  // check fails; a shape that does not fit the values; and values that are not finite. The
  // negative shape shows why the product is not enough: -1 * -1 * 2 * 2 is 4, which equals the
  // number of values, and the file is refused all the same.
  const Case cases[] = {
      {dir.File("empty"), "Check failed: data_ The mean file " + dir.File("empty") +
                              " holds a blob of shape 0 x 0 x 0 x 0 with 0 " + needs},
      {this->Write("zero", {1, 0, 2, 2}, {}),
       "Check failed: data_ The mean file " + dir.File("zero") +
           " holds a blob of shape 1 x 0 x 2 x 2 with 0 " + needs},
      {this->Write("more", {1, 1, 2, 2}, {1, 2, 3, 4, 5}),
       "The mean file " + dir.File("more") + " holds a blob of shape 1 x 1 x 2 x 2 with 5 " +
           needs},
      {this->Write("fewer", {1, 1, 2, 2}, {1, 2, 3}),
       "The mean file " + dir.File("fewer") + " holds a blob of shape 1 x 1 x 2 x 2 with 3 " +
           needs},
      {this->Write("negative", {-1, -1, 2, 2}, {1, 2, 3, 4}),
       "The mean file " + dir.File("negative") + " holds a blob of shape -1 x -1 x 2 x 2 with 4 " +
           needs},
      {this->Write("nan", {1, 1, 2, 2}, {1, 2, nan, 4}),
       "The mean file " + dir.File("nan") + " holds nan at index 2: mean values must be finite."},
      {this->Write("inf", {1, 1, 2, 2}, {inf, 2, 3, 4}),
       "The mean file " + dir.File("inf") + " holds inf at index 0: mean values must be finite."},
      {this->Write("-inf", {1, 1, 2, 2}, {1, 2, 3, -inf}),
       "The mean file " + dir.File("-inf") + " holds -inf at index 3: mean values must be finite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Blob<TypeParam> mean;
    EXPECT_FATAL_IN(dir, LoadMeanFile(c.file, "L needs 1 x 1 x 2 x 2", &mean), c.message);
  }
}

// ---- HDF5 ----

template <typename Dtype>
class IoHdf5Test : public ::testing::Test {
 protected:
  // Builds one file with the datasets of all the HDF5 tests, closes it and opens it again for
  // reading, so the tests see what was stored and not what the library still holds for writing.
  void SetUp() override {
    const std::string path = dir_.File("data.h5");
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // Element i holds i / 8: exact in float and double alike.
    std::vector<float> floats(600);
    std::vector<double> doubles(600);
    std::vector<int> ints(600);
    for (int i = 0; i < 600; ++i) {
      floats[i] = i / 8.0f;
      doubles[i] = i / 8.0;
      ints[i] = i;
    }
    // The datasets share the buffers and take as many elements as their dimensions ask for: 30 for
    // 10 x 3, 8 for the one with five dimensions, and all 600 for 10 x 3 x 4 x 5. A larger dataset
    // would need larger buffers.
    const hsize_t dims2[] = {10, 3};
    const hsize_t dims4[] = {10, 3, 4, 5};
    const hsize_t dims5[] = {2, 1, 2, 1, 2};
    const hsize_t dims1[] = {5};
    ASSERT_GE(H5LTmake_dataset_float(file, "float_2d", 2, dims2, floats.data()), 0);
    ASSERT_GE(H5LTmake_dataset_double(file, "double_2d", 2, dims2, doubles.data()), 0);
    ASSERT_GE(H5LTmake_dataset_float(file, "float_4d", 4, dims4, floats.data()), 0);
    ASSERT_GE(H5LTmake_dataset_double(file, "double_4d", 4, dims4, doubles.data()), 0);
    ASSERT_GE(H5LTmake_dataset_float(file, "float_5d", 5, dims5, floats.data()), 0);
    ASSERT_GE(H5LTmake_dataset_float(file, "float_1d", 1, dims1, floats.data()), 0);
    ASSERT_GE(H5LTmake_dataset_int(file, "int_2d", 2, dims2, ints.data()), 0);
    ASSERT_GE(H5Fclose(file), 0);
    file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file_, 0);
  }
  // Runs even when an assertion in SetUp has failed, so the handle may never have been opened. It
  // is closed here, before dir_ is destroyed.
  void TearDown() override {
    if (file_ >= 0) H5Fclose(file_);
  }

  TempDir dir_;
  // Negative stands for no open file, as in the HDF5 library's own failure results.
  hid_t file_ = -1;
};

TYPED_TEST_SUITE(IoHdf5Test, ::norix::testing::TestDtypes);

TYPED_TEST(IoHdf5Test, LoadsShapeAndValuesFromEitherStoredType) {
  struct Case {
    const char* dataset;
    int min_dim, max_dim;
    int num, channels, height, width;
  };
  // Dimensions fill the blob from num onwards and the missing ones at the end become 1: 10 x 3
  // gives 10 x 3 x 1 x 1, and a single 5 gives 5 x 1 x 1 x 1. Two cases sit exactly on their
  // limits, with equal minimum and maximum.
  const Case cases[] = {
      {"float_2d", 2, 4, 10, 3, 1, 1}, {"double_2d", 2, 4, 10, 3, 1, 1},
      {"float_4d", 2, 4, 10, 3, 4, 5}, {"double_4d", 4, 4, 10, 3, 4, 5},
      {"float_1d", 1, 1, 5, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    // Starts with a shape that none of the datasets has, so the load has to reshape it.
    Blob<TypeParam> blob(1, 1, 1, 1);
    hdf5_load_nd_dataset(this->file_, c.dataset, c.min_dim, c.max_dim, &blob);
    EXPECT_EQ(blob.num(), c.num);
    EXPECT_EQ(blob.channels(), c.channels);
    EXPECT_EQ(blob.height(), c.height);
    EXPECT_EQ(blob.width(), c.width);
    // Asserted, not merely expected, because the loop below takes its bound from the blob; a wrong
    // count would leave elements unchecked.
    ASSERT_EQ(blob.count(), c.num * c.channels * c.height * c.width);
    for (int i = 0; i < blob.count(); ++i) {
      // Elements arrive in stored order and eighths are exact in both types, so a conversion
      // between float and double changes nothing. The first mismatch ends the test instead of
      // printing hundreds.
      ASSERT_EQ(blob.cpu_data()[i], static_cast<TypeParam>(i / 8.0)) << "element " << i;
    }
  }
}

TYPED_TEST(IoHdf5Test, HelperShapesTheBlob) {
  Blob<TypeParam> blob;
  // Looks at the shape alone, so the test asks nothing about the values.
  hdf5_load_nd_dataset_helper(this->file_, "double_4d", 1, 4, &blob);
  EXPECT_EQ(blob.num(), 10);
  EXPECT_EQ(blob.channels(), 3);
  EXPECT_EQ(blob.height(), 4);
  EXPECT_EQ(blob.width(), 5);
}

TYPED_TEST(IoHdf5Test, RefusesWhatABlobCannotHold) {
  struct Case {
    const char* dataset;
    int min_dim, max_dim;
    const char* message;
  };
  // The dataset with five dimensions is refused twice for different reasons: first by the caller's
  // maximum of 4, then, with a maximum of 5, by the limit of the blob itself. The limits that a
  // message quotes are the ones passed in.
  const Case cases[] = {
      {"int_2d", 2, 4, "Expected float or double data in HDF5 dataset int_2d of FILE"},
      {"no_such_data", 1, 4, "Failed to find HDF5 dataset no_such_data in FILE"},
      {"float_5d", 1, 4,
       "Check failed: ndims <= max_dim (5 vs. 4) HDF5 dataset float_5d of FILE has 5 dimensions; "
       "it needs 1 to 4."},
      {"float_5d", 1, 5, "Blobs hold at most 4 dimensions; HDF5 dataset float_5d of FILE has 5"},
      {"float_1d", 2, 4,
       "Check failed: ndims >= min_dim (1 vs. 2) HDF5 dataset float_1d of FILE has 1 dimensions; "
       "it needs 2 to 4."},
      {"float_4d", 2, 3, "Check failed: ndims <= max_dim (4 vs. 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    Blob<TypeParam> blob;
    std::string message = c.message;
    // FILE stands for the path of the scratch file, which is known only at run time. The last case
    // quotes just the start of its message and has no FILE, hence the test for npos.
    const size_t file = message.find("FILE");
    if (file != std::string::npos) message.replace(file, 4, this->dir_.File("data.h5"));
    EXPECT_FATAL_IN(this->dir_,
                    hdf5_load_nd_dataset(this->file_, c.dataset, c.min_dim, c.max_dim, &blob),
                    message);
  }
}

}  // namespace
}  // namespace norix
