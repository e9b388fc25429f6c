/*
 * Builds input files for tests and offers helpers to observe logs, cap memory and predict random
 * draws. Pixel, byte and mean values come from caller-supplied functions, so a test can compute
 * what it should read back. Records made by ByteDatum can go through WriteDatumDb, which
 * serializes them and hands the pairs to WriteLevelDb; ImageOf supplies the pixels for both
 * WriteImage and WriteJpegWithOrientation. Failed checks go through CHECK, which ends the process.
 * The log level, address-space limit and rand() state touched here are process-wide.
 */
#include "support/data_fixtures.hpp"

#include <glog/logging.h>
#include <leveldb/db.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "norix/util/io.hpp"

namespace norix {
namespace testing {

Datum ByteDatum(int channels, int height, int width, int label,
                const std::function<int(int c, int h, int w)>& value) {
  Datum datum;
  datum.set_channels(channels);
  datum.set_height(height);
  datum.set_width(width);
  datum.set_label(label);
  std::string bytes;
  for (int c = 0; c < channels; ++c) {
    for (int h = 0; h < height; ++h) {
      // Width varies fastest, then height, then channel: in a 3x4x5 record, (c=1, h=2, w=3) lands
      // at byte (1*4+2)*5+3 = 33. The mask keeps the low eight bits, so 256 is stored as 0 and -1
      // as 255.
      for (int w = 0; w < width; ++w) bytes += static_cast<char>(value(c, h, w) & 0xff);
    }
  }
  datum.set_data(bytes);
  return datum;
}

void WriteLevelDb(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& records) {
  leveldb::Options options;
  options.create_if_missing = true;
  // An existing database at path fails the Open, so records from an earlier run can't mix with
  // these.
  options.error_if_exists = true;
  leveldb::DB* raw = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options, path, &raw);
  CHECK(status.ok()) << status.ToString();
  // Owns the handle from here on; its destruction on return closes the database and releases
  // leveldb's lock, so the code under test can open it. A repeated key keeps the last value.
  std::unique_ptr<leveldb::DB> db(raw);
  for (const auto& record : records) {
    CHECK(db->Put(leveldb::WriteOptions(), record.first, record.second).ok());
  }
}

void WriteDatumDb(const std::string& path, const std::vector<Datum>& records) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < records.size(); ++i) {
    char key[32];
    // leveldb iterates in byte order of the keys, so the zero padding keeps record 2 ahead of
    // record 10. This holds up to index 99999999, the last with eight digits.
    std::snprintf(key, sizeof(key), "%08zu", i);
    pairs.emplace_back(key, records[i].SerializeAsString());
  }
  WriteLevelDb(path, pairs);
}

void WriteMeanFile(const std::string& path, int num, int channels, int height, int width,
                   const std::function<float(int i)>& value) {
  BlobProto proto;
  proto.set_num(num);
  proto.set_channels(channels);
  proto.set_height(height);
  proto.set_width(width);
  for (int i = 0; i < num * channels * height * width; ++i) proto.add_data(value(i));
  WriteProtoToBinaryFile(proto, path);
}

namespace {

cv::Mat ImageOf(int rows, int cols, const std::function<int(int c, int h, int w)>& value) {
  cv::Mat image(rows, cols, CV_8UC3);
  for (int h = 0; h < rows; ++h) {
    for (int w = 0; w < cols; ++w) {
      // Channels are interleaved per pixel here, unlike the channel-by-channel layout of
      // ByteDatum, yet value takes the same (c, h, w) arguments.
      for (int c = 0; c < 3; ++c) image.at<cv::Vec3b>(h, w)[c] = value(c, h, w) & 0xff;
    }
  }
  return image;
}

}  // namespace

void WriteImage(const std::string& path, int rows, int cols,
                const std::function<int(int c, int h, int w)>& value) {
  CHECK(cv::imwrite(path, ImageOf(rows, cols, value))) << path;
}

void WriteImageClaiming(const std::string& path, const uint32_t rows, const uint32_t cols) {
  std::vector<unsigned char> png;
  CHECK(cv::imencode(".png", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), png));
  // The signature (8 bytes), then the IHDR chunk: its length (4), "IHDR" (4), the width and the
  // height (4 each, big-endian) among 13 data bytes, and a CRC-32 of the type and the data.
  const auto put = [&](size_t at, uint32_t v) {
    // Most significant byte first: 300 (0x12C) is stored as 00 00 01 2C.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  put(16, cols);
  put(20, rows);
  uint32_t crc = 0xffffffffu;
  // Bytes 12 to 28 are the chunk type (4) and its 13 data bytes; the length before them isn't
  // covered. This must follow both put calls, since the sum includes the new width and height.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, crc ^ 0xffffffffu);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  CHECK(out.good()) << path;
}

void WriteJpegWithOrientation(const std::string& path, int rows, int cols,
                              const std::function<int(int c, int h, int w)>& value,
                              const uint16_t orientation) {
  std::vector<unsigned char> jpeg;
  CHECK(cv::imencode(".jpg", ImageOf(rows, cols, value), jpeg, {cv::IMWRITE_JPEG_QUALITY, 100}));
  CHECK(jpeg.size() > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8) << "no JPEG start-of-image marker";
  // APP1 (FF E1), its length (2 bytes, big-endian, counting itself), "Exif\0\0", then a TIFF
  // header (big-endian "MM", 42, the first directory at offset 8) and a directory of one entry:
  // tag 0x0112 (Orientation), type 3 (SHORT), count 1, the value in the first two of four bytes;
  // then no next directory.
  const unsigned char high = static_cast<unsigned char>(orientation >> 8);
  const unsigned char low = static_cast<unsigned char>(orientation & 0xff);
  // The array holds 36 bytes; the length field says 34 because it leaves out the two marker bytes.
  // Orientation 6 gives high = 0 and low = 6.
  const std::vector<unsigned char> app1 = {
      0xFF, 0xE1, 0x00, 34,   'E',  'x',  'i',  'f',  0, 0, 'M',  'M', 0x00, 0x2A, 0, 0, 0, 8,
      0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0, 1, high, low, 0,    0,    0, 0, 0, 0};
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  CHECK(out.good()) << path;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  CHECK(out.good()) << path;
}

LogLines::LogLines() : saved_minloglevel_(FLAGS_minloglevel) {
  // glog drops messages below this level before they reach sinks, so it is lowered to capture INFO
  // lines.
  FLAGS_minloglevel = google::GLOG_INFO;
  google::AddLogSink(this);
}

LogLines::~LogLines() {
  // Unregistering comes first, so the level stays lowered for as long as the sink receives lines.
  google::RemoveLogSink(this);
  FLAGS_minloglevel = saved_minloglevel_;
}

void LogLines::send(google::LogSeverity severity, const char* /*full_filename*/,
                    const char* /*base_filename*/, int /*line*/,
                    const google::LogMessageTime& /*time*/, const char* message,
                    size_t message_len) {
  static const char kLetters[] = "IWEF";
  // Threads may log while a test reads the lines, so every access to lines_ takes this mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::string(1, kLetters[severity]) + " " + std::string(message, message_len));
}

std::vector<std::string> LogLines::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogLines::Has(const std::string& text) {
  // Takes no lock itself: Count locks the mutex, which is not recursive.
  return Count(text) > 0;
}

int LogLines::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // The whole stored line must match, severity letter included: "W low" is counted only for text
  // "W low", not "low".
  for (const std::string& line : lines_) n += line == text;
  return n;
}

bool SanitizerReservesAddressSpace() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

void LimitAddressSpace(const uint64_t budget) {
  // The first field of statm is the size of every mapping, in pages: what RLIMIT_AS counts.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  CHECK(statm >> pages) << "cannot read /proc/self/statm";
  const uint64_t in_use = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct rlimit limit;
  CHECK_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  limit.rlim_cur = in_use + budget;
  CHECK_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

std::vector<int> RandSequence(unsigned int seed, int n) {
  srand(seed);
  std::vector<int> values(n);
  for (int& v : values) v = rand();
  return values;
}

}  // namespace testing
}  // namespace norix
