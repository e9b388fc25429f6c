#include "norix/util/io.hpp"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <hdf5_hl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc/imgproc.hpp>
#include <string>
#include <vector>

// CHECK(call) with conditions around the call that belong to the same verdict: `before` must hold
// for the call to be made at all, `after` is asked once the call has succeeded. Every failure reads
// exactly like a failed CHECK(call), so that all the ways one step can fail give the same line.
#define NORIX_CHECK_CALL(before, call, after) \
  LOG_IF(FATAL, !((before) && (call) && (after))) << "Check failed: " #call " "

namespace norix {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::FileInputStream;
using google::protobuf::io::FileOutputStream;

void CheckPathHasNoNul(const std::string& path, const std::string& what) {
  const size_t nul = path.find('\0');
  if (nul == std::string::npos) return;
  std::string shown;
  for (const char c : path) {
    if (c == '\0') {
      shown += "\\000";
    } else {
      shown += c;
    }
  }
  LOG(FATAL) << what << " \"" << shown << "\" holds a NUL byte (shown as \\000): a path ends at "
             << "its first NUL, so it would name \"" << path.substr(0, nul) << "\" instead.";
}

void CannotAllocate(const std::string& what) {
  LOG(FATAL) << "Cannot allocate host memory for " << what << ".";
  abort();
}

void KeepOpenCvOnTheCallingThread() {
  // Set once, by whichever thread decodes first; a static's initialisation is thread-safe.
  static const bool single_threaded = (cv::setNumThreads(0), true);
  (void)single_threaded;
}

namespace {

// Why open() failed, for the message after "File not found: " and the name.
std::string OpenFailure(const char* filename, const int open_errno) {
  if (filename[0] == '\0') return " (no file name given)";
  return std::string(" (") + strerror(open_errno) + ")";
}

// Opens filename for reading. A missing or unreadable file, or a directory (which opens, then
// fails every read and would parse as an empty message), is fatal with the system's reason.
int OpenForReading(const char* filename) {
  const int fd = open(filename, O_RDONLY);
  const int open_errno = errno;
  CHECK_NE(fd, -1) << "File not found: " << filename << OpenFailure(filename, open_errno);
  struct stat file_stat;
  if (fstat(fd, &file_stat) == 0 && S_ISDIR(file_stat.st_mode)) {
    close(fd);
    LOG(FATAL) << "Cannot read " << filename << ": " << strerror(EISDIR);
  }
  return fd;
}

// A stream that met a read error has delivered less than the file: whatever was parsed from it
// is not the file's message.
void CheckNoReadError(const FileInputStream& input, const char* filename) {
  if (input.GetErrno() != 0) {
    LOG(FATAL) << "Cannot read " << filename << ": " << strerror(input.GetErrno());
  }
}

// The text parser's errors, logged as the parser logs them, with the file's name. The tokenizer
// goes on after an error, skipping what it cannot read: over endless unreadable input (/dev/zero
// is a run of control characters) it would read forever, so the input ends at the first error
// (UntilFirstError) and later errors, which only echo the cut, are not reported.
class FirstTextError : public google::protobuf::io::ErrorCollector {
 public:
  FirstTextError(const Message& proto, const char* filename)
      : type_(proto.GetDescriptor()->full_name()), filename_(filename) {}
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (!first_.empty()) return;
    first_ = ": " + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
    LOG(ERROR) << "Error parsing text-format " << type_ << " in " << filename_ << first_;
  }
  void AddWarning(int line, google::protobuf::io::ColumnNumber column,
                  const std::string& message) override {
    LOG(WARNING) << "Warning parsing text-format " << type_ << " in " << filename_ << ": "
                 << line + 1 << ":" << column + 1 << ": " << message;
  }
  bool failed() const { return !first_.empty(); }
  // ": line:column: message" of the first error, empty while there is none.
  const std::string& first() const { return first_; }

 private:
  std::string type_;
  const char* filename_;
  std::string first_;
};

// The bytes of input until the parser has reported an error, then the end of the input.
class UntilFirstError : public google::protobuf::io::ZeroCopyInputStream {
 public:
  UntilFirstError(ZeroCopyInputStream* input, const FirstTextError& errors)
      : input_(input), errors_(errors) {}
  bool Next(const void** data, int* size) override {
    return !errors_.failed() && input_->Next(data, size);
  }
  void BackUp(int count) override { input_->BackUp(count); }
  bool Skip(int count) override { return !errors_.failed() && input_->Skip(count); }
  int64_t ByteCount() const override { return input_->ByteCount(); }

 private:
  ZeroCopyInputStream* input_;
  const FirstTextError& errors_;
};

}  // namespace

void ReadProtoFromTextFile(const char* filename, Message* proto) {
  const int fd = OpenForReading(filename);
  FileInputStream* file = new FileInputStream(fd);
  FirstTextError errors(*proto, filename);
  UntilFirstError input(file, errors);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  const bool parsed = parser.Parse(&input, proto);
  CheckNoReadError(*file, filename);
  LOG_IF(FATAL, !parsed) << "Check failed: google::protobuf::TextFormat::Parse(input, proto) "
                         << "(reading " << filename << errors.first() << ")";
  delete file;
  close(fd);
}

void WriteProtoToTextFile(const Message& proto, const char* filename) {
  const int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int open_errno = errno;
  // Printing an empty message writes nothing, so a stream on a bad descriptor would not make
  // Print fail by itself: the open result is part of the check.
  std::unique_ptr<FileOutputStream> stream(fd != -1 ? new FileOutputStream(fd) : nullptr);
  FileOutputStream* output = stream.get();
  NORIX_CHECK_CALL(fd != -1, google::protobuf::TextFormat::Print(proto, output), true)
      << "(writing " << filename << (fd == -1 ? std::string(": ") + strerror(open_errno) : "")
      << ")";
  // Close flushes the buffered text; a failed write or close leaves a file that cannot be
  // trusted.
  CHECK(output->Close()) << "Cannot write " << filename << ": " << strerror(output->GetErrno());
}

void ReadProtoFromBinaryFile(const char* filename, Message* proto) {
  const int fd = OpenForReading(filename);
  struct stat file_stat;
  // -1 for a file of no size (a pipe or FIFO).
  const int64_t size =
      fstat(fd, &file_stat) == 0 && S_ISREG(file_stat.st_mode) ? file_stat.st_size : -1;
  if (size >= kProtoWarnBytes) {
    LOG(WARNING) << "Reading a dangerously large protocol message from " << filename << ": " << size
                 << " bytes (limit " << kProtoReadLimit << ")";
  }
  FileInputStream* raw_input = new FileInputStream(fd);
  CodedInputStream* coded_input = new CodedInputStream(raw_input);
  coded_input->SetTotalBytesLimit(static_cast<int>(kProtoReadLimit));
  // A zero tag ends a parse without error; only a parse that reached the end of the file read all
  // of it. The parse allocates the message's fields itself, outside the blob allocator.
  bool parsed = false;
  try {
    parsed = proto->ParseFromCodedStream(coded_input) && coded_input->ConsumedEntireMessage();
  } catch (const std::bad_alloc&) {
    // What was parsed so far is released first (Clear keeps the memory), so that the message
    // can be formed.
    std::unique_ptr<Message> parsed_part(proto->New());
    proto->GetReflection()->Swap(proto, parsed_part.get());
    parsed_part.reset();
    CannotAllocate("the message in " + std::string(filename) +
                   (size >= 0 ? " (a file of " + std::to_string(size) + " bytes)" : ""));
  }
  CheckNoReadError(*raw_input, filename);
  LOG_IF(FATAL, !parsed) << "Check failed: proto->ParseFromCodedStream(coded_input) "
                         << "(reading " << filename << ")";
  delete coded_input;
  delete raw_input;
  close(fd);
}

void WriteProtoToBinaryFile(const Message& proto, const char* filename) {
  // std::ofstream would create the file with 0666 & ~umask; creating it here first gives the
  // same 0644 as the text writer. The stream below then finds it and truncates it again.
  const int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int open_errno = errno;
  if (fd != -1) close(fd);
  std::ofstream output(filename, std::ios::out | std::ios::trunc | std::ios::binary);
  CHECK(proto.SerializeToOstream(&output))
      << "(writing " << filename << (fd == -1 ? std::string(": ") + strerror(open_errno) : "")
      << ")";
  output.close();
  CHECK(!output.fail()) << "Cannot write " << filename;
}

namespace {

// The system's text for an error number; the prefetch workers read images too, and strerror
// may share one buffer between threads.
std::string ErrorText(const int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));
}

// Why filename cannot be decoded as it stands, or "" for a regular file that opens. OpenCV's
// decoder gives no reason for a file it cannot open, and would block in the open of a FIFO.
std::string UndecodableFile(const std::string& filename) {
  struct stat file_stat;
  if (stat(filename.c_str(), &file_stat) != 0) return ErrorText(errno);
  if (!S_ISREG(file_stat.st_mode)) {
    const char* kind = S_ISDIR(file_stat.st_mode)    ? "a directory"
                       : S_ISFIFO(file_stat.st_mode) ? "a FIFO"
                       : S_ISCHR(file_stat.st_mode)  ? "a character device"
                       : S_ISBLK(file_stat.st_mode)  ? "a block device"
                       : S_ISSOCK(file_stat.st_mode) ? "a socket"
                                                     : "a special file";
    return std::string("it is ") + kind + ", not a regular file";
  }
  const int fd = open(filename.c_str(), O_RDONLY);
  if (fd == -1) return ErrorText(errno);
  close(fd);
  return "";
}

// The ERROR line of an unreadable image, and its reason for the caller.
bool Unreadable(const std::string& filename, const std::string& why, std::string* reason) {
  LOG(ERROR) << "Could not open or find file " << filename << " (" << why << ")";
  if (reason != nullptr) *reason = why;
  return false;
}

}  // namespace

bool ReadColourImage(const std::string& filename, cv::Mat* image, std::string* reason) {
  CheckPathHasNoNul(filename, "The image path");
  KeepOpenCvOnTheCallingThread();
  const std::string undecodable = UndecodableFile(filename);
  if (!undecodable.empty()) return Unreadable(filename, undecodable, reason);
  // OpenCV throws for some images it refuses, such as a header that claims more pixels than it
  // allows; that image is as unreadable as a missing one.
  try {
    *image = cv::imread(filename, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception& e) {
    return Unreadable(filename, "OpenCV: " + e.err, reason);
  }
  if (image->empty()) {
    return Unreadable(filename, "OpenCV decodes no image from it", reason);
  }
  return true;
}

bool ReadImageToDatum(const std::string& filename, const int label, const int height,
                      const int width, Datum* datum) {
  return ReadImageToDatum(filename, label, height, width, datum, nullptr);
}

bool ReadImageToDatum(const std::string& filename, const int label, const int height,
                      const int width, Datum* datum, std::string* reason) {
  cv::Mat image;
  if (!ReadColourImage(filename, &image, reason)) return false;
  const std::string resized_to =
      " resized to " + std::to_string(height) + " x " + std::to_string(width);
  if (height > 0 && width > 0) {
    cv::Mat resized;
    // A size OpenCV cannot allocate or form throws. The callers refuse resizes whose items would
    // not fit a blob before they read: for a size a blob holds the process is out of memory,
    // which no other image would mend; a larger size makes this image unreadable.
    try {
      cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    } catch (const cv::Exception& e) {
      const int64_t pixels = static_cast<int64_t>(height) * width;
      if (e.code == cv::Error::StsNoMem && pixels <= INT_MAX / 3) {
        CannotAllocate("the image " + filename + resized_to + " (" + std::to_string(3 * pixels) +
                       " bytes)");
      }
      return Unreadable(filename,
                        "OpenCV cannot resize it to " + std::to_string(height) + " x " +
                            std::to_string(width) + ": " + e.err,
                        reason);
    }
    image = resized;
  }
  CHECK_EQ(image.type(), CV_8UC3) << "Decoded " << filename << " is not 8-bit three-channel";
  const int channels = 3;
  const size_t bytes = static_cast<size_t>(channels) * image.rows * image.cols;
  std::string buffer;
  try {
    buffer.assign(bytes, '\0');
  } catch (const std::bad_alloc&) {
    image.release();
    CannotAllocate("the " + std::to_string(bytes) + " bytes of the image " + filename +
                   (height > 0 && width > 0 ? resized_to : std::string()));
  }
  size_t index = 0;
  for (int c = 0; c < channels; ++c) {
    for (int h = 0; h < image.rows; ++h) {
      const cv::Vec3b* row = image.ptr<cv::Vec3b>(h);
      for (int w = 0; w < image.cols; ++w) {
        buffer[index++] = static_cast<char>(row[w][c]);
      }
    }
  }
  datum->set_channels(channels);
  datum->set_height(image.rows);
  datum->set_width(image.cols);
  datum->set_label(label);
  datum->clear_data();
  datum->clear_float_data();
  datum->set_data(std::move(buffer));
  return true;
}

template <typename Dtype>
std::string LoadMeanFile(const std::string& filename, const std::string& needs, Blob<Dtype>* mean) {
  LOG(INFO) << "Loading mean file from" << filename;
  BlobProto proto;
  ReadProtoFromBinaryFile(filename, &proto);
  const std::string held = "The mean file " + filename + " holds a blob of shape " +
                           ShapeText(proto.num(), proto.channels(), proto.height(), proto.width()) +
                           " with " + std::to_string(proto.data_size()) + " values; " + needs +
                           ", with one value per element.";
  // -1 for a shape with a negative dimension, which no count of values fits.
  const bool negative =
      proto.num() < 0 || proto.channels() < 0 || proto.height() < 0 || proto.width() < 0;
  const int64_t count =
      negative ? -1 : SizeProduct({proto.num(), proto.channels(), proto.height(), proto.width()});
  // Any file of no blob (an empty one, another message) parses as a blob of no values, which
  // Blob's accessors refuse with "Check failed: data_ ": that text comes first.
  LOG_IF(FATAL, count == 0) << "Check failed: data_ " << held;
  LOG_IF(FATAL, count != proto.data_size()) << held;
  const int64_t i = FirstNonFinite(proto.data().data(), proto.data_size());
  if (i >= 0) {
    LOG(FATAL) << "The mean file " << filename << " holds " << proto.data(i) << " at index " << i
               << ": mean values must be finite.";
  }
  mean->FromProto(proto);
  return held;
}

template std::string LoadMeanFile<float>(const std::string&, const std::string&, Blob<float>*);
template std::string LoadMeanFile<double>(const std::string&, const std::string&, Blob<double>*);

bool ParseInt(const std::string& token, int* value) {
  if (token.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(token.c_str(), &end, 10);
  // strtol also skips leading blanks, which a token has none of.
  if (*end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX ||
      std::isspace(static_cast<unsigned char>(token[0]))) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

ListFileTokens::ListFileTokens(std::istream* in, const std::string& name, const std::string& reader)
    : in_(in->rdbuf()), name_(name), reader_(reader) {}

void ListFileTokens::CheckText(const int c) const {
  if (c == '\0') {
    LOG(FATAL) << name_ << " line " << line_ << " holds a NUL byte: it is not a text file.";
  }
}

void ListFileTokens::Keep(const char c) {
  if (line_text_.size() < kMaxToken) {
    line_text_.push_back(c);
  } else {
    line_cut_ = true;
  }
}

void ListFileTokens::ReadFailed(const std::string& reason) const {
  LOG(FATAL) << (reader_.empty() ? "" : reader_ + ": ") << name_ << " cannot be read (reading line "
             << line_ << "): " << reason << ".";
  abort();
}

namespace {

// A file stream's read error (a directory, an I/O error) is thrown from its buffer, with errno.
std::string ReadFailure(const std::ios_base::failure& e) {
  return e.code().value() != 0 ? e.code().message() : std::string(e.what());
}

// The UTF-8 byte-order mark that some editors put at the start of a text file.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

bool ListFileTokens::Next(std::string* token) {
  bool read = false;
  try {
    read = ReadToken(token);
  } catch (const std::ios_base::failure& e) {
    ReadFailed(ReadFailure(e));
  }
  if (read && token->compare(0, 3, kByteOrderMark) == 0) {
    LOG(FATAL) << Where() << ": the token '" << token->substr(3)
               << "' begins with a byte-order mark (the bytes EF BB BF, which editors do not "
                  "show): no path or number starts with one; save the file without it.";
  }
  return read;
}

bool ListFileTokens::ReadToken(std::string* token) {
  typedef std::char_traits<char> traits;
  int c = traits::eof();
  // The whitespace before the token. A token ends before the blank that follows it, so the
  // reading position stays on the token's line until the next call.
  while ((c = in_->sgetc()) != traits::eof() && std::isspace(c)) {
    in_->sbumpc();
    if (c == '\n') {
      if (line_ == token_line_) {
        token_text_.swap(line_text_);
        token_cut_ = line_cut_;
        token_text_line_ = token_line_;
      }
      ++line_;
      line_text_.clear();
      line_cut_ = false;
    } else {
      Keep(static_cast<char>(c));
    }
  }
  if (c == traits::eof()) return false;
  token->clear();
  token_line_ = line_;
  while ((c = in_->sgetc()) != traits::eof() && !std::isspace(c)) {
    CheckText(c);
    if (token->size() + 1 >= kMaxToken) {
      LOG(FATAL) << name_ << " line " << line_ << " holds a token of " << kMaxToken
                 << " bytes or more, longer than any path (PATH_MAX " << PATH_MAX
                 << "): it is not a text list.";
    }
    token->push_back(static_cast<char>(c));
    Keep(static_cast<char>(c));
    in_->sbumpc();
  }
  return true;
}

std::string ListFileTokens::Where(const int64_t line) const {
  return name_ + " line " + std::to_string(line);
}

std::string ListFileTokens::LineText() {
  try {
    return ReadLineText();
  } catch (const std::ios_base::failure& e) {
    ReadFailed(ReadFailure(e));
  }
}

std::string ListFileTokens::ReadLineText() {
  if (line_ != token_line_) return token_text_ + (token_cut_ ? "..." : "");
  typedef std::char_traits<char> traits;
  int c;
  while (!line_cut_ && (c = in_->sbumpc()) != traits::eof() && c != '\n') {
    CheckText(c);
    Keep(static_cast<char>(c));
  }
  return line_text_ + (line_cut_ ? "..." : "");
}

std::string ListFileTokens::EarlierLineText(const int64_t line) const {
  if (line != token_text_line_ || line == token_line_) return "";
  return token_text_ + (token_cut_ ? "..." : "");
}

namespace {

// The file's name as HDF5 opened it, for messages.
std::string Hdf5FileName(const hid_t file_id) {
  const ssize_t length = H5Fget_name(file_id, nullptr, 0);
  if (length <= 0) return "(an HDF5 file without a name)";
  std::string name(static_cast<size_t>(length) + 1, '\0');
  H5Fget_name(file_id, &name[0], name.size());
  name.resize(static_cast<size_t>(length));
  return name;
}

}  // namespace

template <typename Dtype>
void hdf5_load_nd_dataset_helper(hid_t file_id, const char* dataset_name, int min_dim, int max_dim,
                                 Blob<Dtype>* blob) {
  const std::string where =
      std::string("HDF5 dataset ") + dataset_name + " of " + Hdf5FileName(file_id);
  // H5LTfind_dataset sees only the direct children of the group; a path is looked up as a link.
  const bool found = H5LTfind_dataset(file_id, dataset_name) > 0 ||
                     H5Lexists(file_id, dataset_name, H5P_DEFAULT) > 0;
  CHECK(found) << "Failed to find HDF5 dataset " << dataset_name << " in " << Hdf5FileName(file_id);
  int ndims = 0;
  herr_t status = H5LTget_dataset_ndims(file_id, dataset_name, &ndims);
  CHECK_GE(status, 0) << "Failed to get dataset ndims for " << where;
  CHECK_GE(ndims, min_dim) << where << " has " << ndims << " dimensions; it needs " << min_dim
                           << " to " << max_dim << ".";
  CHECK_LE(ndims, max_dim) << where << " has " << ndims << " dimensions; it needs " << min_dim
                           << " to " << max_dim << ".";
  CHECK_LE(ndims, 4) << "Blobs hold at most 4 dimensions; " << where << " has " << ndims;
  std::vector<hsize_t> dims(ndims > 0 ? ndims : 1, 1);
  H5T_class_t class_;
  status = H5LTget_dataset_info(file_id, dataset_name, dims.data(), &class_, nullptr);
  CHECK_GE(status, 0) << "Failed to get dataset info for " << where;
  CHECK_EQ(class_, H5T_FLOAT) << "Expected float or double data in " << where;
  int shape[4] = {1, 1, 1, 1};
  for (int i = 0; i < ndims; ++i) {
    CHECK_LE(dims[i], static_cast<hsize_t>(INT_MAX))
        << "Dimension " << i << " of " << where << " is " << dims[i]
        << ", more than a blob dimension can hold";
    shape[i] = static_cast<int>(dims[i]);
  }
  blob->Reshape(shape[0], shape[1], shape[2], shape[3]);
}

namespace {

// The number of elements the dataset holds, as stored (not as shaped into the blob).
int64_t DatasetElementCount(hid_t file_id, const char* dataset_name) {
  int ndims = 0;
  CHECK_GE(H5LTget_dataset_ndims(file_id, dataset_name, &ndims), 0)
      << "Failed to get dataset ndims for " << dataset_name;
  std::vector<hsize_t> dims(ndims > 0 ? ndims : 1, 1);
  H5T_class_t class_;
  CHECK_GE(H5LTget_dataset_info(file_id, dataset_name, dims.data(), &class_, nullptr), 0)
      << "Failed to get dataset info for " << dataset_name;
  int64_t count = 1;
  for (int i = 0; i < ndims; ++i) count *= static_cast<int64_t>(dims[i]);
  return count;
}

herr_t ReadDataset(hid_t file_id, const char* dataset_name, float* data) {
  return H5LTread_dataset_float(file_id, dataset_name, data);
}
herr_t ReadDataset(hid_t file_id, const char* dataset_name, double* data) {
  return H5LTread_dataset_double(file_id, dataset_name, data);
}
const char* ReadFailure(float*) {
  return "Failed to read float dataset ";
}
const char* ReadFailure(double*) {
  return "Failed to read double dataset ";
}

}  // namespace

template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name, int min_dim, int max_dim,
                          Blob<Dtype>* blob) {
  hdf5_load_nd_dataset_helper(file_id, dataset_name, min_dim, max_dim, blob);
  CHECK_EQ(DatasetElementCount(file_id, dataset_name), static_cast<int64_t>(blob->count()))
      << "HDF5 dataset " << dataset_name << " of " << Hdf5FileName(file_id)
      << " does not fill the blob shaped from it";
  // An empty blob keeps no buffer, and there is nothing to read.
  if (blob->count() == 0) return;
  Dtype* data = blob->mutable_cpu_data();
  const herr_t status = ReadDataset(file_id, dataset_name, data);
  CHECK_GE(status, 0) << ReadFailure(data) << dataset_name << " of " << Hdf5FileName(file_id);
}

template void hdf5_load_nd_dataset_helper<float>(hid_t file_id, const char* dataset_name,
                                                 int min_dim, int max_dim, Blob<float>* blob);
template void hdf5_load_nd_dataset_helper<double>(hid_t file_id, const char* dataset_name,
                                                  int min_dim, int max_dim, Blob<double>* blob);
template void hdf5_load_nd_dataset<float>(hid_t file_id, const char* dataset_name, int min_dim,
                                          int max_dim, Blob<float>* blob);
template void hdf5_load_nd_dataset<double>(hid_t file_id, const char* dataset_name, int min_dim,
                                           int max_dim, Blob<double>* blob);

}  // namespace norix
