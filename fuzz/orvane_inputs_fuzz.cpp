// Fuzz target over the two inputs a user hands orvane: a net description (NetParameter, text
// format) and trained weights (NetParameter, wire format).
//
// Input: one file (the path as the only argument, or standard input). Everything before the first
// NUL byte is the net description; everything after it is the weights. Without a NUL byte the
// whole input is the description and no weights are copied. A text description cannot hold a NUL
// byte, so the split is never ambiguous.
//
// When the description parses, the target builds a float Net in CPU mode, copies the weights in
// (when they parse) and runs one forward and one backward pass. A glog fatal is the library's
// refusal of bad input, not a finding: the failure function below ends the process with status
// 0. Every signal and every sanitizer report is a finding.
//
// Descriptions that ask for more than kMaxBlobElements values in one blob, or kMaxNetElements in
// all blobs together, are legitimate but slow to run: they are refused before the net is built
// (from the sizes the description implies), and again once it is built (every blob it shaped)
// before a pass runs. As a last guard the run script caps single allocations through the
// sanitizer, so that a huge one fails the library's allocation check instead of filling
// gigabytes.
//
// Seeds: orvane_inputs_fuzz --seed <net.prototxt> <out file> writes the description, a NUL byte
// and the net's own parameters (as built from the description) in wire format.
#include <fcntl.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "norix/common.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"

namespace {

// About 10^6 values per blob keeps one pass of any accepted net well under a second.
constexpr int64_t kMaxBlobElements = 1000000;
// And some twenty such blobs in a whole net.
constexpr int64_t kMaxNetElements = 20 * kMaxBlobElements;

// A fatal check is the expected refusal of bad input. (glog wants the GNU attribute: it is part
// of its failure function's type.)
__attribute__((noreturn)) void ExitAsRefused() {
  std::fflush(stderr);
  _exit(0);
}

void Quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of a blob as far as the description tells: its num and its count.
struct Size {
  int64_t num = 0;
  int64_t count = 0;
};

// Refuses, before the net is built, a description that would shape a blob or create a parameter
// blob of more than kMaxBlobElements values, following the sizes from the inputs through the
// layers in order: innerproduct makes (num, num x num_output) and num_output x (count / num)
// weights, concat adds its bottoms, hmc_loss makes one value per item, and every other layer of
// this library makes tops no larger than its bottoms (top j like bottom j, else like bottom 0).
// A layer type that creates parameters of another shape has to be taught here. Also refused: a
// mean file that is not a regular file (a FIFO or a terminal would block the run).
bool SmallEnough(const norix::NetParameter& param) {
  std::map<std::string, Size> sizes;
  int64_t total = 0;
  for (int i = 0; i < param.input_size() && 4 * i + 3 < param.input_dim_size(); ++i) {
    Size size{param.input_dim(4 * i), 1};
    for (int k = 0; k < 4; ++k) {
      const int64_t dim = param.input_dim(4 * i + k);
      if (dim < 0) return true;  // refused by the net itself
      size.count *= dim;
      if (size.count > kMaxBlobElements) return false;
    }
    sizes[param.input(i)] = size;
  }
  for (const norix::LayerConnection& connection : param.layers()) {
    const norix::LayerParameter& layer = connection.layer();
    if (layer.has_meanfile()) {
      struct stat file_stat;
      if (stat(layer.meanfile().c_str(), &file_stat) == 0 && !S_ISREG(file_stat.st_mode)) {
        return false;
      }
    }
    std::vector<Size> bottoms;
    for (const std::string& name : connection.bottom()) {
      const auto found = sizes.find(name);
      if (found == sizes.end()) return true;  // refused by the net itself
      bottoms.push_back(found->second);
    }
    std::vector<Size> tops(connection.top_size());
    if (layer.type() == "innerproduct" && !bottoms.empty()) {
      const int64_t outputs = layer.num_output();
      if (outputs > kMaxBlobElements) return false;
      const int64_t per_item = bottoms[0].num > 0 ? bottoms[0].count / bottoms[0].num : 0;
      if (outputs * per_item > kMaxBlobElements) return false;
      total += outputs * per_item;
      for (Size& top : tops) top = Size{bottoms[0].num, bottoms[0].num * outputs};
    } else if (layer.type() == "concat") {
      Size sum{bottoms.empty() ? 0 : bottoms[0].num, 0};
      for (const Size& bottom : bottoms) {
        sum.count += bottom.count;
        if (layer.concat_dim() == 0) sum.num += bottom.num;
      }
      if (layer.concat_dim() == 0 && !bottoms.empty()) sum.num -= bottoms[0].num;
      for (Size& top : tops) top = sum;
    } else if (layer.type() == "hmc_loss" && !bottoms.empty()) {
      for (Size& top : tops) top = Size{bottoms[0].num, bottoms[0].num};
    } else {
      for (size_t j = 0; j < tops.size(); ++j) {
        tops[j] = j < bottoms.size() ? bottoms[j] : bottoms.empty() ? Size{} : bottoms[0];
      }
    }
    for (int j = 0; j < connection.top_size(); ++j) {
      if (tops[j].count > kMaxBlobElements) return false;
      total += tops[j].count;
      sizes[connection.top(j)] = tops[j];
    }
    if (total > kMaxNetElements) return false;
  }
  return true;
}

// After construction every blob has its shape (activations are not yet allocated).
bool BuiltSmallEnough(const norix::Net<float>& net) {
  int64_t total = 0;
  for (const auto* blobs : {&net.blobs(), &net.params()}) {
    for (const auto& blob : *blobs) {
      if (blob->count() > kMaxBlobElements) return false;
      total += blob->count();
    }
  }
  return total <= kMaxNetElements;
}

void RunOne(const std::string& input) {
  const size_t split = input.find('\0');
  const std::string description = input.substr(0, split);
  norix::NetParameter param;
  if (!google::protobuf::TextFormat::ParseFromString(description, &param)) return;
  if (!SmallEnough(param)) return;

  norix::Norix::set_mode(norix::Norix::CPU);
  norix::Norix::set_random_seed(1701);
  norix::Net<float> net(param);
  if (!BuiltSmallEnough(net)) return;

  if (split != std::string::npos) {
    norix::NetParameter weights;
    if (weights.ParseFromArray(input.data() + split + 1,
                               static_cast<int>(input.size() - split - 1))) {
      net.CopyTrainedLayersFrom(weights);
    }
  }
  // Small values, and class 0 in every other input: labels are within range for any net.
  for (size_t i = 0; i < net.input_blobs().size(); ++i) {
    norix::Blob<float>* blob = net.input_blobs()[i];
    if (blob->count() == 0) continue;
    float* data = blob->mutable_cpu_data();
    for (int k = 0; k < blob->count(); ++k) data[k] = i == 0 ? 0.1f * (k % 7) - 0.3f : 0.f;
  }
  net.ForwardPrefilled();
  net.Backward();
}

int WriteSeed(const char* net_path, const char* out_path) {
  std::ifstream in(net_path, std::ios::binary);
  const std::string description = ReadAll(in);
  norix::NetParameter param;
  norix::ReadProtoFromTextFile(net_path, &param);
  norix::Norix::set_mode(norix::Norix::CPU);
  norix::Norix::set_random_seed(1701);
  norix::Net<float> net(param);
  norix::NetParameter trained;
  net.ToProto(&trained);
  std::string weights;
  trained.SerializeToString(&weights);
  std::ofstream out(out_path, std::ios::binary);
  out << description << '\0' << weights;
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  if (argc == 4 && std::string(argv[1]) == "--seed") {
    return WriteSeed(argv[2], argv[3]);
  }
  // Only the fatal line is printed: it is what a refusal says.
  FLAGS_minloglevel = google::GLOG_FATAL;
  google::InstallFailureFunction(&ExitAsRefused);
  google::protobuf::SetLogHandler(&Quiet);

#ifdef __AFL_HAVE_MANUAL_CONTROL
  // The fork server starts here, after the start-up work that every input shares.
  __AFL_INIT();
#endif
  std::string input;
  if (argc >= 2) {
    std::ifstream in(argv[1], std::ios::binary);
    input = ReadAll(in);
  } else {
    input = ReadAll(std::cin);
  }
  RunOne(input);
  // As a refusal does: the static destructors of every library would cost more than the run.
  std::fflush(stderr);
  _exit(0);
}
