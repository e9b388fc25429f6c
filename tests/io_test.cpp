// File helpers: schema messages in text and wire form, images into Datum, HDF5 datasets into
// blobs.
#include "norix/util/io.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <hdf5_hl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/norix_test.hpp"

namespace norix {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using ::norix::testing::TempDir;

const char kParseTextCheck[] = "Check failed: google::protobuf::TextFormat::Parse(input, proto) ";
const char kParseWireCheck[] = "Check failed: proto->ParseFromCodedStream(coded_input) ";
const char kPrintCheck[] = "Check failed: google::protobuf::TextFormat::Print(proto, output) ";
const char kSerializeCheck[] = "Check failed: proto.SerializeToOstream(&output) ";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  CHECK(out.good()) << "cannot write test file " << path;
}

// A net description touching nested messages, repeated fields, enums and floats that have no
// short decimal form.
NetParameter SampleNet() {
  NetParameter net;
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
  EXPECT_EQ(ReadAll(dir.File("state.bin")), state.SerializeAsString());
  SolverState read;
  read.set_iter(1);
  ReadProtoFromBinaryFile(dir.File("state.bin"), &read);
  EXPECT_TRUE(MessageDifferencer::Equals(state, read)) << read.DebugString();
}

// A death test reruns its test in a fresh process, with a scratch directory of another name: the
// expected line matches any directory before the file name.
std::string InAnyDirectory(const std::string& before, const std::string& after) {
  return ::norix::testing::Literal(before) + "/[^ ]*/" + ::norix::testing::Literal(after);
}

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
  const Case cases[] = {
      {"unknown field name", "name: 'n' no_such_field: 3"},
      {"value of the wrong type", "force_backward: 'yes'"},
      {"unbalanced braces", "layers { layer { name: 'x' }"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(dir.File("bad.prototxt"), c.text);
    NetParameter net;
    EXPECT_FATAL(ReadProtoFromTextFile(dir.File("bad.prototxt"), &net), kParseTextCheck);
  }
}

// The parser goes on after an error, skipping what it cannot read: the reading stops at the first
// error instead, and the check names the file and where the error is. /dev/zero, which the
// tokenizer would skip as control characters for ever, ends at once.
TEST(IoProtoDeathTest, TextStopsAtTheFirstErrorNamingTheFile) {
  TempDir dir;
  const std::string garbage = dir.File("garbage.prototxt");
  // A good first line, then control characters and far more zeros than one read takes.
  WriteAll(garbage, "name: 'n'\n  \x01" + std::string(1 << 20, '\0'));
  const std::string twice = dir.File("twice.prototxt");
  WriteAll(twice, "name: 'n'\nno_such_field: 1\nnor_this: 2\n");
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
    EXPECT_DEATH(ReadProtoFromTextFile(c.path, &net), c.expected);
  }
}

// A FIFO is read like a file (process substitution hands one over): a writer that closes ends
// the text.
TEST(IoProtoTest, TextFromAFifoIsRead) {
  TempDir dir;
  const std::string fifo = dir.File("settings.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo] {
    std::ofstream out(fifo);
    out << "train_net: 'net.prototxt'\nmax_iter: 3\n";
  });
  SolverParameter settings;
  ReadProtoFromTextFile(fifo, &settings);
  writer.join();
  EXPECT_EQ(settings.train_net(), "net.prototxt");
  EXPECT_EQ(settings.max_iter(), 3);
}

TEST(IoProtoDeathTest, BadWireDataIsFatal) {
  BlobProto blob;
  blob.set_num(2);
  for (int i = 0; i < 8; ++i) blob.add_data(i);
  const std::string whole = blob.SerializeAsString();
  struct Case {
    const char* what;
    std::string bytes;
  };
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
  WriteAll(path, "");
  CHECK_EQ(truncate(path.c_str(), size), 0);
  return path;
}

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
  const std::string below = MakeSparseFile(dir, kProtoWarnBytes - 1);
  BlobProto read;
  EXPECT_DEATH(ReadProtoFromBinaryFile(below, &read),
               ::testing::Matcher<const std::string&>(
                   ::testing::AllOf(::testing::HasSubstr(kParseWireCheck),
                                    ::testing::Not(::testing::HasSubstr("dangerously large")))));
}

struct Writer {
  const char* name;
  std::function<void(const Message&, const std::string&)> write;
  std::function<std::string(const Message&)> expected_bytes;
};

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
    ASSERT_GT(ReadAll(file).size(), writer.expected_bytes(shorter).size());
    writer.write(shorter, file);
    EXPECT_EQ(ReadAll(file), writer.expected_bytes(shorter));
  }
}

TEST(IoProtoTest, WrittenFilesHaveMode0644) {
  TempDir dir;
  const NetParameter net = SampleNet();
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    ScopedUmask scoped(mask);
    for (const Writer& writer : Writers()) {
      SCOPED_TRACE(std::string(writer.name) + " writer, umask " + std::to_string(mask));
      const std::string file = dir.File("mode." + std::to_string(mask) + "." + writer.name);
      writer.write(net, file);
      struct stat file_stat;
      ASSERT_EQ(stat(file.c_str(), &file_stat), 0);
      EXPECT_EQ(file_stat.st_mode & 07777, 0644u);
    }
  }
}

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
  return std::string(values.begin(), values.end());
}

// A datum filled with values the reader must replace or clear.
Datum StaleDatum() {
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
  ASSERT_TRUE(ReadImageToDatum(dir.File("2x2.png"), 7, 0, 0, &datum));
  EXPECT_EQ(datum.channels(), 3);
  EXPECT_EQ(datum.height(), 2);
  EXPECT_EQ(datum.width(), 2);
  EXPECT_EQ(datum.label(), 7);
  EXPECT_EQ(datum.float_data_size(), 0);
  EXPECT_EQ(datum.data(), Bytes({10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}));
}

TEST(IoImageTest, GreyImagesAreReadAsColour) {
  TempDir dir;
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
    EXPECT_EQ(datum.data(),
              std::string(plane, '\x28') + std::string(plane, '\x32') + std::string(plane, '\x3c'));
    EXPECT_EQ(datum.float_data_size(), 0);
  }
}

TEST(IoImageTest, UndecodableFilesReturnFalseAndLeaveTheDatum) {
  TempDir dir;
  WriteAll(dir.File("text.png"), "not an image at all");
  for (const std::string& file : {dir.File("absent.png"), dir.File("text.png")}) {
    SCOPED_TRACE(file);
    Datum datum = StaleDatum();
    EXPECT_FALSE(ReadImageToDatum(file, 3, 4, 4, &datum));
    EXPECT_EQ(datum.SerializeAsString(), StaleDatum().SerializeAsString());
  }
}

// ---- HDF5 ----

template <typename Dtype>
class IoHdf5Test : public ::testing::Test {
 protected:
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
  void TearDown() override {
    if (file_ >= 0) H5Fclose(file_);
  }

  TempDir dir_;
  hid_t file_ = -1;
};

TYPED_TEST_SUITE(IoHdf5Test, ::norix::testing::TestDtypes);

TYPED_TEST(IoHdf5Test, LoadsShapeAndValuesFromEitherStoredType) {
  struct Case {
    const char* dataset;
    int min_dim, max_dim;
    int num, channels, height, width;
  };
  const Case cases[] = {
      {"float_2d", 2, 4, 10, 3, 1, 1}, {"double_2d", 2, 4, 10, 3, 1, 1},
      {"float_4d", 2, 4, 10, 3, 4, 5}, {"double_4d", 4, 4, 10, 3, 4, 5},
      {"float_1d", 1, 1, 5, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    Blob<TypeParam> blob(1, 1, 1, 1);
    hdf5_load_nd_dataset(this->file_, c.dataset, c.min_dim, c.max_dim, &blob);
    EXPECT_EQ(blob.num(), c.num);
    EXPECT_EQ(blob.channels(), c.channels);
    EXPECT_EQ(blob.height(), c.height);
    EXPECT_EQ(blob.width(), c.width);
    ASSERT_EQ(blob.count(), c.num * c.channels * c.height * c.width);
    for (int i = 0; i < blob.count(); ++i) {
      ASSERT_EQ(blob.cpu_data()[i], static_cast<TypeParam>(i / 8.0)) << "element " << i;
    }
  }
}

TYPED_TEST(IoHdf5Test, HelperShapesTheBlob) {
  Blob<TypeParam> blob;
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
  const Case cases[] = {
      {"int_2d", 2, 4, "Expected float or double data"},
      {"no_such_data", 1, 4, "Failed to find HDF5 dataset no_such_data"},
      {"float_5d", 1, 4, "Check failed: ndims <= max_dim (5 vs. 4)"},
      {"float_5d", 1, 5, "Blobs hold at most 4 dimensions; dataset float_5d"},
      {"float_1d", 2, 4, "Check failed: ndims >= min_dim (1 vs. 2)"},
      {"float_4d", 2, 3, "Check failed: ndims <= max_dim (4 vs. 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    Blob<TypeParam> blob;
    EXPECT_FATAL(hdf5_load_nd_dataset(this->file_, c.dataset, c.min_dim, c.max_dim, &blob),
                 c.message);
  }
}

}  // namespace
}  // namespace norix
