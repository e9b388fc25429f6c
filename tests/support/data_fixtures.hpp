// Small real inputs for the input-layer tests, written through the real libraries into a
// temporary directory: leveldb databases of Datum records, mean files, images (OpenCV), HDF5
// files, and text list files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include <mutex>

#include "norix/blob.hpp"
#include "norix/layer.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {
namespace testing {

// A record of channels x height x width bytes, byte(c, h, w) given by value.
Datum ByteDatum(int channels, int height, int width, int label,
                const std::function<int(int c, int h, int w)>& value);

// Writes the (key, serialized value) pairs into a new leveldb database at path.
void WriteLevelDb(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& records);
// Records keyed "00000000", "00000001", ... in the given order.
void WriteDatumDb(const std::string& path, const std::vector<Datum>& records);

// A mean file (BlobProto, wire format) of shape (num, channels, height, width); value(i) gives the
// i-th value in blob order.
void WriteMeanFile(const std::string& path, int num, int channels, int height, int width,
                   const std::function<float(int i)>& value);

// A three-channel 8-bit image of rows x cols, pixel (h, w) channel c (blue, green, red) given by
// value; the format follows the extension (.png, .jpg).
void WriteImage(const std::string& path, int rows, int cols,
                const std::function<int(int c, int h, int w)>& value);

// A PNG of one pixel as OpenCV writes it (about 70 bytes), whose header then claims rows x cols
// pixels (its checksum mended): an image that OpenCV refuses to decode, or cannot.
void WriteImageClaiming(const std::string& path, uint32_t rows, uint32_t cols);

// A JPEG (quality 100) of rows x cols as WriteImage writes it, with an EXIF segment whose
// Orientation tag holds orientation (6: to be shown turned a quarter clockwise, cols high and
// rows wide), written by hand after the start-of-image marker.
void WriteJpegWithOrientation(const std::string& path, int rows, int cols,
                              const std::function<int(int c, int h, int w)>& value,
                              uint16_t orientation);

void WriteText(const std::string& path, const std::string& text);

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which reserve terabytes of
// address space when the process starts: no address-space limit can then be set that leaves the
// process room to run.
bool SanitizerReservesAddressSpace();

// Limits the calling process's address space (RLIMIT_AS) to what it maps now plus budget bytes.
// Only for a child that ends with the test case (a death test's statement, a forked child).
void LimitAddressSpace(uint64_t budget);

// Collects every log line from construction to destruction as "I text", "W text" or "E text"
// (INFO lines included). Create and destroy it while no worker runs.
class LogLines : public google::LogSink {
 public:
  LogLines();
  ~LogLines() override;
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;
  std::vector<std::string> lines();
  // Whether some line equals text exactly.
  bool Has(const std::string& text);
  int Count(const std::string& text);

 private:
  const int saved_minloglevel_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The C library's next n rand() values after srand(seed), without disturbing anything else: the
// caller seeds again before the code under test draws.
std::vector<int> RandSequence(unsigned int seed, int n);

// An input layer built through the factory and set up over two fresh tops, data and label.
template <typename Dtype = float>
struct InputRun {
  explicit InputRun(const LayerParameter& param) : layer(GetLayer<Dtype>(param)) {
    tops = {&data, &label};
    layer->SetUp({}, &tops);
  }
  void Forward() { layer->Forward({}, &tops); }
  // The labels of the batch, as whole numbers.
  std::vector<int> Labels() const {
    std::vector<int> labels;
    for (int i = 0; i < label.count(); ++i) labels.push_back(static_cast<int>(label.cpu_data()[i]));
    return labels;
  }
  // The first value of each item of the data top.
  std::vector<int> FirstValues() const {
    std::vector<int> values;
    const int per_item = data.num() ? data.count() / data.num() : 0;
    for (int i = 0; i < data.num(); ++i) {
      values.push_back(static_cast<int>(data.cpu_data()[i * per_item]));
    }
    return values;
  }
  Blob<Dtype> data, label;
  std::vector<Blob<Dtype>*> tops;
  std::unique_ptr<Layer<Dtype>> layer;  // declared last, so destroyed first: joins its worker
};

}  // namespace testing
}  // namespace norix
