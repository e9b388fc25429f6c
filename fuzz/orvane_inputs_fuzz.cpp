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
// Descriptions that ask for more than kMaxBlobElements values in one blob, kMaxNetElements in
// all blobs together, kMaxWork multiply-adds in matrix products or kMaxLoopWork steps of the
// windowed loops in a pass, are legitimate but slow to run: they are refused before the net is
// built (from the shapes the description implies, layer by layer), and again once it is built
// (every blob it shaped) before a pass runs. As a last guard the run script caps single
// allocations through the sanitizer, so that a huge one fails the library's allocation check
// instead of filling gigabytes.
//
// Outside what this target covers: the layers that read further files by the paths in their
// settings ("data", "images", "hdf5_data", "window_data" and their sources and listed images,
// "infogain_loss" and its source). Those files are not among the two inputs, and a FIFO or
// /dev/zero named there would block the run; descriptions holding such a layer are refused before
// building. hmc_data's mean file is read only when it is a regular file.
//
// Seeds: orvane_inputs_fuzz --seed <net.prototxt> <out file> writes the description, a NUL byte
// and the net's own parameters (as built from the description) in wire format.
#include <fcntl.h>
#include <glog/logging.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "norix/common.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/vision_layers.hpp"

namespace {

// About 10^6 values per blob keeps one pass of any accepted net well under a second.
constexpr int64_t kMaxBlobElements = 1000000;
// And some twenty such blobs in a whole net.
constexpr int64_t kMaxNetElements = 20 * kMaxBlobElements;
// Multiply-adds of one forward pass in matrix products (BLAS, not instrumented): about a tenth of
// a second.
constexpr int64_t kMaxWork = 100000000;
// Steps of the windowed loops that run instrumented under the sanitizer (pooling windows, im2col
// and col2im, the generative losses' pairs), forward and backward: a max pooling pass of 8 * 10^7
// window steps took 1.3 s, so 3 * 10^7 keeps such a net near half a second.
constexpr int64_t kMaxLoopWork = 30000000;

// The shape of a blob as far as the description tells.
struct Shape {
  int64_t num = 0;
  int64_t channels = 0;
  int64_t height = 0;
  int64_t width = 0;
  int64_t count() const { return num * channels * height * width; }
};

// The description's demand so far: values in blobs (activations, parameters, buffers) and
// multiply-adds of one forward pass (a backward pass costs about twice as much).
class Budget {
 public:
  // False once a single blob or the sum is above its cap.
  bool Blob(const int64_t count) {
    if (count > kMaxBlobElements) return false;
    values_ += count;
    return values_ <= kMaxNetElements;
  }
  bool Work(const int64_t operations) {
    if (operations > kMaxWork) return false;
    work_ += operations;
    return work_ <= kMaxWork;
  }
  bool Loops(const int64_t steps) {
    if (steps > kMaxLoopWork) return false;
    loops_ += steps;
    return loops_ <= kMaxLoopWork;
  }

 private:
  int64_t values_ = 0;
  int64_t work_ = 0;
  int64_t loops_ = 0;
};

// Every dimension, even of an empty blob, within the cap, and the count formed without overflow
// (at most 10^12): so the products of dimensions and settings below stay within 64 bits.
bool Bounded(const Shape& shape) {
  for (const int64_t dim : {shape.num, shape.channels, shape.height, shape.width}) {
    if (dim > kMaxBlobElements) return false;
  }
  return shape.num * shape.channels <= kMaxBlobElements &&
         shape.height * shape.width <= kMaxBlobElements;
}

// Layers that read further files by the paths in their settings: their sources (and the images
// a list names) are outside the two inputs, and a FIFO or /dev/zero among them would block.
bool ReadsFurtherFiles(const std::string& type) {
  return type == "data" || type == "images" || type == "hdf5_data" || type == "window_data" ||
         type == "infogain_loss";
}

// Refuses, before the net is built, a description whose blobs or work would exceed the caps,
// following the shapes from the inputs through the layers in order with each layer's own
// arithmetic: the tops, the parameter blobs and buffers the layer creates, and the work of its
// forward pass. Every layer of this library is taught here; a type not listed (a new one) is
// estimated as making tops like its bottoms with work in proportion, which is right for the
// element-wise layers only. Settings that the layer refuses are left to the net (true). Also
// refused: layers that read further files, and a mean file that is not a regular file.
bool SmallEnough(const norix::NetParameter& param) {
  std::map<std::string, Shape> shapes;
  Budget budget;
  for (int i = 0; i < param.input_size() && 4 * i + 3 < param.input_dim_size(); ++i) {
    const Shape shape{param.input_dim(4 * i), param.input_dim(4 * i + 1),
                      param.input_dim(4 * i + 2), param.input_dim(4 * i + 3)};
    if (shape.num < 0 || shape.channels < 0 || shape.height < 0 || shape.width < 0) {
      return true;  // refused by the net itself
    }
    if (!Bounded(shape) || !budget.Blob(shape.count())) return false;
    shapes[param.input(i)] = shape;
  }
  for (const norix::LayerConnection& connection : param.layers()) {
    const norix::LayerParameter& layer = connection.layer();
    const std::string& type = layer.type();
    if (ReadsFurtherFiles(type)) return false;
    if (layer.has_meanfile()) {
      struct stat file_stat;
      if (stat(layer.meanfile().c_str(), &file_stat) == 0 && !S_ISREG(file_stat.st_mode)) {
        return false;
      }
    }
    std::vector<Shape> bottoms;
    for (const std::string& name : connection.bottom()) {
      const auto found = shapes.find(name);
      if (found == shapes.end()) return true;  // refused by the net itself
      bottoms.push_back(found->second);
    }
    if (bottoms.empty()) return true;  // every layer type here needs a bottom
    const Shape& in = bottoms[0];
    // Bottom dimensions are Bounded, so the products below stay within 64 bits as long as every
    // setting factor is checked against a cap first.
    std::vector<Shape> tops(connection.top_size());
    bool fits = true;
    if (type == "innerproduct") {
      const int64_t outputs = layer.num_output();
      const int64_t per_item = in.num > 0 ? in.count() / in.num : 0;
      if (outputs > kMaxBlobElements || !budget.Blob(outputs * per_item)) return false;
      if (!budget.Work(in.num * outputs * per_item)) return false;
      for (Shape& top : tops) top = Shape{in.num, outputs, 1, 1};
    } else if (type == "conv" || type == "im2col") {
      if (in.height > INT_MAX || in.width > INT_MAX) return true;
      const norix::PatchGeometry g = norix::CheckedPatchGeometry(layer, static_cast<int>(in.height),
                                                                 static_cast<int>(in.width), &fits);
      if (!fits) return true;
      const int64_t out_pixels = static_cast<int64_t>(g.height_out) * g.width_out;
      const int64_t window = static_cast<int64_t>(g.ksize) * g.ksize;
      if (out_pixels > kMaxBlobElements || window > kMaxBlobElements) return false;
      const int64_t col_rows = in.channels * window;
      if (col_rows > kMaxBlobElements || !budget.Blob(col_rows * out_pixels)) return false;
      // im2col forward, col2im backward.
      if (!budget.Loops(2 * in.num * col_rows * out_pixels)) return false;
      if (type == "conv") {
        const int64_t outputs = layer.num_output();
        const int64_t group = layer.group() > 0 ? layer.group() : 1;
        if (outputs > kMaxBlobElements) return false;
        if (!budget.Blob(outputs * (col_rows / group))) return false;  // weights
        // The first product is at most half im2col's loop steps, just accepted.
        if (!budget.Work(in.num * (col_rows / group) * out_pixels * outputs)) return false;
        for (Shape& top : tops) top = Shape{in.num, outputs, g.height_out, g.width_out};
      } else {
        for (Shape& top : tops) top = Shape{in.num, col_rows, g.height_out, g.width_out};
      }
    } else if (type == "pool") {
      const int64_t ksize = layer.kernelsize();
      const int64_t stride = layer.stride();
      if (ksize < 1 || stride < 1) return true;
      // At least SetUp's pooled size (ceil((size - ksize) / stride) + 1), and every window
      // clipped to the input.
      const auto pooled = [&](const int64_t size) {
        return size > ksize ? (size - ksize + stride - 1) / stride + 1 : int64_t{1};
      };
      const Shape top{in.num, in.channels, pooled(in.height), pooled(in.width)};
      const int64_t window = std::min(ksize, in.height) * std::min(ksize, in.width);
      // Forward and backward visit every window.
      if (top.height * top.width > kMaxBlobElements || !budget.Loops(2 * top.count() * window)) {
        return false;
      }
      for (Shape& t : tops) t = top;
    } else if (type == "padding") {
      const int64_t pad = layer.pad();
      if (pad > kMaxBlobElements) return false;
      for (Shape& top : tops)
        top = Shape{in.num, in.channels, in.height + 2 * pad, in.width + 2 * pad};
    } else if (type == "flatten") {
      for (Shape& top : tops) top = Shape{in.num, in.channels * in.height * in.width, 1, 1};
    } else if (type == "concat") {
      Shape sum = in;
      for (size_t i = 1; i < bottoms.size(); ++i) {
        (layer.concat_dim() == 0 ? sum.num : sum.channels) +=
            layer.concat_dim() == 0 ? bottoms[i].num : bottoms[i].channels;
      }
      for (Shape& top : tops) top = sum;
    } else if (type == "hmc_loss") {
      for (Shape& top : tops) top = Shape{in.num, 1, 1, 1};
    } else if (type == "accuracy") {
      for (Shape& top : tops) top = Shape{1, 2, 1, 1};
    } else if (type == "generative_loss" || type == "semisup_generative_loss") {
      // Weights between every pair of items, and work over all of them per item.
      if (!budget.Blob(in.num * in.num) || !budget.Loops(2 * in.num * in.count())) return false;
    } else {
      // Element-wise layers, split, lrn (its window slides over the channels: the work is in
      // proportion to the count whatever local_size is, plus a scale buffer), dropout (a mask),
      // softmax, the losses, hmc_data (and its mean): tops like their bottoms, and buffers of
      // bottom 0's size.
      for (size_t j = 0; j < tops.size(); ++j) tops[j] = j < bottoms.size() ? bottoms[j] : in;
      if (!budget.Blob(in.count()) || !budget.Work(in.count())) return false;
    }
    for (int j = 0; j < connection.top_size(); ++j) {
      const Shape& top = tops[j];
      if (!Bounded(top) || !budget.Blob(top.count()) || !budget.Work(top.count())) return false;
      shapes[connection.top(j)] = top;
    }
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
  const std::string description = fuzz::ReadInput(net_path);
  norix::NetParameter param;
  norix::ReadProtoFromTextFile(net_path, &param);
  // A seed that the target refuses before building would only teach the fuzzer the refusal.
  if (!SmallEnough(param)) {
    std::fprintf(stderr, "%s: refused by the size estimate, not a useful seed\n", net_path);
    return 1;
  }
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
  fuzz::RefuseQuietly();

#ifdef __AFL_HAVE_MANUAL_CONTROL
  // The fork server starts here, after the start-up work that every input shares.
  __AFL_INIT();
#endif
  RunOne(fuzz::ReadInput(argc >= 2 ? argv[1] : nullptr));
  fuzz::Finish();
}
