// Moving schema messages, images and HDF5 datasets between files and memory. Every failure the
// caller cannot go on from is fatal; only ReadImageToDatum reports failure by its result.
#pragma once

#include <google/protobuf/message.h>
#include <hdf5.h>

#include <climits>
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

void ReadProtoFromTextFile(const char* filename, Message* proto);
inline void ReadProtoFromTextFile(const std::string& filename, Message* proto) {
  ReadProtoFromTextFile(filename.c_str(), proto);
}
void WriteProtoToTextFile(const Message& proto, const char* filename);
inline void WriteProtoToTextFile(const Message& proto, const std::string& filename) {
  WriteProtoToTextFile(proto, filename.c_str());
}
void ReadProtoFromBinaryFile(const char* filename, Message* proto);
inline void ReadProtoFromBinaryFile(const std::string& filename, Message* proto) {
  ReadProtoFromBinaryFile(filename.c_str(), proto);
}
void WriteProtoToBinaryFile(const Message& proto, const char* filename);
inline void WriteProtoToBinaryFile(const Message& proto, const std::string& filename) {
  WriteProtoToBinaryFile(proto, filename.c_str());
}

// Decodes a colour image (blue, green, red) into datum, channel-planar; resizes bilinearly when
// height and width are both positive. Returns false after an ERROR line when it cannot decode.
bool ReadImageToDatum(const std::string& filename, const int label, const int height,
                      const int width, Datum* datum);

// Decodes filename as a three-channel 8-bit colour image. An image that OpenCV cannot or will not
// decode (a missing file, bytes of no image format, a header that claims more pixels than
// OpenCV allows) is unreadable: false, after the ERROR line "Could not open or find file " and the
// name (with OpenCV's reason when it gave one).
bool ReadColourImage(const std::string& filename, cv::Mat* image);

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
// /dev/zero), or a token of PATH_MAX bytes or more (longer than any path, so endless input
// without blanks ends there instead of filling memory).
class ListFileTokens {
 public:
  // in: the open file, read from its current position; name: the file as messages name it, e.g.
  // "Window file w.txt".
  ListFileTokens(std::istream* in, const std::string& name);
  // The next token, or false at the end of the file.
  bool Next(std::string* token);
  // The line of the last token (the first line is 1; 0 before any token).
  int64_t line() const { return token_line_; }
  // "<name> line <line>": how a message about the last token starts.
  std::string Where() const;
  // The text of the last token's line (its first PATH_MAX bytes), for messages; reads the rest of
  // that line, so the next token comes from a later line.
  std::string LineText();

 private:
  // Stops the run at a NUL byte, which no text list holds.
  void CheckText(int c) const;
  // Appends c to the text of the current line while it is short enough to print.
  void Keep(char c);

  static constexpr size_t kMaxToken = PATH_MAX;
  std::streambuf* in_;
  const std::string name_;
  int64_t line_ = 1;  // of the reading position
  int64_t token_line_ = 0;
  std::string line_text_;  // of the reading position's line, up to kMaxToken bytes
  bool line_cut_ = false;  // the line is longer than line_text_
  // The text of the last token's line once the reading position has left it.
  std::string token_text_;
  bool token_cut_ = false;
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
