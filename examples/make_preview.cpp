// make_preview: puts small images side by side, enlarged, into one PNG for viewing.
//
//   make_preview [--columns N] output.png factor image.png [image.png ...]
//
// Each image is enlarged factor times without smoothing (every pixel becomes a factor x factor
// block); the images are placed left to right, N to a row (all in one row by default), separated
// by grey gaps of factor pixels.
#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "norix/util/logging.hpp"

namespace {

// A whole number from lo to hi, or -1.
long ParseCount(const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < lo || value > hi) return -1;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  norix::InitLogging(argv[0]);
  const char* const usage = "Usage: make_preview [--columns N] output.png factor image.png ...";
  int first = 1;
  long columns = 0;
  if (argc > 2 && std::string(argv[1]) == "--columns") {
    columns = ParseCount(argv[2], 1, 100000);
    if (columns < 0) {
      LOG(ERROR) << "The column count \"" << argv[2] << "\" is not a whole number from 1. "
                 << usage;
      return 1;
    }
    first = 3;
  }
  if (argc - first < 3) {
    LOG(ERROR) << usage;
    return 1;
  }
  const char* output = argv[first];
  const long factor = ParseCount(argv[first + 1], 1, 64);
  if (factor < 0) {
    LOG(ERROR) << "The factor \"" << argv[first + 1] << "\" is not a whole number from 1 to 64.";
    return 1;
  }
  std::vector<cv::Mat> tiles;
  int tile_height = 0;
  int tile_width = 0;
  for (int i = first + 2; i < argc; ++i) {
    cv::Mat image = cv::imread(argv[i], cv::IMREAD_COLOR);
    if (image.empty()) {
      LOG(ERROR) << "Cannot read the image " << argv[i];
      return 1;
    }
    cv::Mat big;
    cv::resize(image, big, cv::Size(), factor, factor, cv::INTER_NEAREST);
    tile_height = std::max(tile_height, big.rows);
    tile_width = std::max(tile_width, big.cols);
    tiles.push_back(big);
  }
  const int count = static_cast<int>(tiles.size());
  const int per_row = columns > 0 ? static_cast<int>(std::min<long>(columns, count)) : count;
  const int rows = (count + per_row - 1) / per_row;
  const int gap = static_cast<int>(factor);
  cv::Mat sheet(rows * tile_height + (rows - 1) * gap, per_row * tile_width + (per_row - 1) * gap,
                CV_8UC3, cv::Scalar(128, 128, 128));
  for (int i = 0; i < count; ++i) {
    const int x = (i % per_row) * (tile_width + gap);
    const int y = (i / per_row) * (tile_height + gap);
    tiles[i].copyTo(sheet(cv::Rect(x, y, tiles[i].cols, tiles[i].rows)));
  }
  if (!cv::imwrite(output, sheet)) {
    LOG(ERROR) << "Cannot write " << output;
    return 1;
  }
  return 0;
}
