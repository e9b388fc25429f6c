// Moving schema messages, images and HDF5 datasets between files and memory. Every failure the
// caller cannot go on from is fatal; only ReadImageToDatum reports failure by its result.
#pragma once

#include <google/protobuf/message.h>
#include <hdf5.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <istream>
#include <string>

#include "norix/blob.hpp"
#include "norix/proto/norix.pb.h"

namespace cv {
class Mat;
}

namespace norix {

using google::protobuf::Message;

// Wire-format files are read with a total limit of kProtoReadLimit bytes; a WARNING is logged for
// a file of kProtoWarnBytes or more.
constexpr int64_t kProtoReadLimit = 1073741824;
constexpr int64_t kProtoWarnBytes = 805306368;

// Refuses a path that holds a NUL byte: the system calls take a path to end at its first NUL, so
// the file used would be another one (every snapshot written over one file, say). what names
// where the path comes from, e.g. "The sampler setting snapshot_prefix" or "Layer data: source";
// the message shows the path with the NUL as \000.
void CheckPathHasNoNul(const std::string& path, const std::string& what);

// Ends the run for an allocation outside the blob allocator that failed (a message being parsed,
// an image being resized, the windows of a window file), with the fatal line "Cannot allocate host
// memory for <what>." what names the file or layer and, where known, the size.
[[noreturn]] void CannotAllocate(const std::string& what);

// Keeps OpenCV's loops on the thread that calls it: OpenCV would otherwise start a thread pool of
// its own for a large resize, beside the library's team (oversubscribing the cores), whose threads
// cannot start under an address-space limit (an exception from inside OpenCV ends the process).
// Process-wide; called before the library's first OpenCV call (every decode goes through
// ReadColourImage, which calls it).
void KeepOpenCvOnTheCallingThread();

// The index of the first value that is not finite, or -1 when all count values are.
template <typename T>
int64_t FirstNonFinite(const T* values, const int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return i;
  }
  return -1;
}

// The readers and writers taking a std::string refuse a name that holds a NUL byte, as
// CheckPathHasNoNul does.
void ReadProtoFromTextFile(const char* filename, Message* proto);
inline void ReadProtoFromTextFile(const std::string& filename, Message* proto) {
  CheckPathHasNoNul(filename, "The file name");
  ReadProtoFromTextFile(filename.c_str(), proto);
}
void WriteProtoToTextFile(const Message& proto, const char* filename);
inline void WriteProtoToTextFile(const Message& proto, const std::string& filename) {
  CheckPathHasNoNul(filename, "The file name");
  WriteProtoToTextFile(proto, filename.c_str());
}
// A message that does not fit in memory stops the run with CannotAllocate, naming the file.
void ReadProtoFromBinaryFile(const char* filename, Message* proto);
inline void ReadProtoFromBinaryFile(const std::string& filename, Message* proto) {
  CheckPathHasNoNul(filename, "The file name");
  ReadProtoFromBinaryFile(filename.c_str(), proto);
}
void WriteProtoToBinaryFile(const Message& proto, const char* filename);
inline void WriteProtoToBinaryFile(const Message& proto, const std::string& filename) {
  CheckPathHasNoNul(filename, "The file name");
  WriteProtoToBinaryFile(proto, filename.c_str());
}

// Decodes a colour image (blue, green, red) into datum, channel-planar; resizes bilinearly when
// height and width are both positive. Returns false after an ERROR line when it cannot decode;
// reason, when given, then says why (as ReadColourImage does). A resize to a size that a blob can
// hold (3 x height x width values within the int range) whose memory cannot be allocated, and a
// datum whose bytes cannot be, stop the run with CannotAllocate.
bool ReadImageToDatum(const std::string& filename, const int label, const int height,
                      const int width, Datum* datum);
bool ReadImageToDatum(const std::string& filename, const int label, const int height,
                      const int width, Datum* datum, std::string* reason);

// Decodes filename as a three-channel 8-bit colour image as the file stores it: an EXIF
// orientation is not applied, so that every image of a list has its stored size and a window's
// corners refer to the stored pixels. A name holding a NUL byte is refused (CheckPathHasNoNul).
// Only a regular file is decoded: opening a FIFO or a device would block or read without end. An
// image that cannot be decoded (a missing or unreadable file, one that is no regular file, bytes of
// no image format, a header that claims more pixels than OpenCV allows) is unreadable: false, after
// the ERROR line "Could not open or find file " and the name followed by the reason in brackets;
// reason, when given, receives it.
bool ReadColourImage(const std::string& filename, cv::Mat* image, std::string* reason = nullptr);

// Reads the mean image of a layer from a mean file (a BlobProto in wire format) into mean, after
// the INFO line "Loading mean file from" and the path. Refused, naming the file: a file that holds
// no blob values (it is not a BlobProto), a blob with fewer or more values than its shape, and a
// value that is not finite. needs says what the layer needs, e.g. "Layer input needs 1 x 3 x 8 x
// 8"; the result, "The mean file F holds a blob of shape N x C x H x W with K values; <needs>,
// with one value per element.", completes the messages of the caller's shape checks.
template <typename Dtype>
std::string LoadMeanFile(const std::string& filename, const std::string& needs, Blob<Dtype>* mean);

// A whole token in decimal integer syntax (an optional sign and digits) within the int range.
bool ParseInt(const std::string& token, int* value);

// The whitespace-separated tokens of a text list (an image list, an HDF5 file list, a window
// file), each with its line for messages. The file is read as a stream, so pipes and FIFOs work.
// Input that is no text list stops the run naming the file and the line: a NUL byte (binary data,
// /dev/zero), a token of PATH_MAX bytes or more (longer than any path, so endless input without
// blanks ends there instead of filling memory), and a token that begins with a byte-order mark
// (which editors do not show, so the path or number it hides in could not be told from a good
// one). A read that fails (a directory, /proc/self/mem) stops the run with the system's reason.
class ListFileTokens {
 public:
  // in: the open file, read from its current position; name: the file as messages name it, e.g.
  // "Window file w.txt"; reader: who reads it when name does not say, e.g. "Layer windows", put
  // before the message of a read that fails.
  ListFileTokens(std::istream* in, const std::string& name, const std::string& reader = "");
  // The next token, or false at the end of the file.
  bool Next(std::string* token);
  // The line of the last token (the first line is 1; 0 before any token).
  int64_t line() const { return token_line_; }
  // "<name> line <line>": how a message about the last token starts.
  std::string Where() const { return Where(token_line_); }
  std::string Where(int64_t line) const;
  // The text of the last token's line (its first PATH_MAX bytes), for messages; reads the rest of
  // that line, so the next token comes from a later line.
  std::string LineText();
  // The same for an earlier token on another line: the text of the line of the token before the
  // last, given its line. Empty for any other line.
  std::string EarlierLineText(int64_t line) const;

 private:
  // Stops the run at a NUL byte, which no text list holds.
  void CheckText(int c) const;
  // Appends c to the text of the current line while it is short enough to print.
  void Keep(char c);
  // The reading itself; Next and LineText turn a failed read into a refusal.
  bool ReadToken(std::string* token);
  std::string ReadLineText();
  [[noreturn]] void ReadFailed(const std::string& reason) const;

  static constexpr size_t kMaxToken = PATH_MAX;
  std::streambuf* in_;
  const std::string name_;
  const std::string reader_;
  int64_t line_ = 1;  // of the reading position
  int64_t token_line_ = 0;
  std::string line_text_;  // of the reading position's line, up to kMaxToken bytes
  bool line_cut_ = false;  // the line is longer than line_text_
  // The text of the last line that held a token, once the reading position has left it.
  std::string token_text_;
  bool token_cut_ = false;
  int64_t token_text_line_ = 0;
};

// Checks the rank (min_dim..max_dim, at most 4) and floating-point class of a dataset and shapes
// the blob from its dimensions.
template <typename Dtype>
void hdf5_load_nd_dataset_helper(hid_t file_id, const char* dataset_name, int min_dim, int max_dim,
                                 Blob<Dtype>* blob);
// The helper, then reads the whole dataset into the blob's host values.
template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name, int min_dim, int max_dim,
                          Blob<Dtype>* blob);

}  // namespace norix
