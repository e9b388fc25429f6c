// train_shapes: trains the example classifier of ten simple shapes and stores its weights.
//
//   train_shapes train_net_file weights_file [examples_dir]
//
// The data set is synthetic: every image is one shape drawn with OpenCV at a random position,
// size, stroke and brightness, on a dark background with Gaussian noise. The net (a text-format
// NetParameter with inputs data and label, ending in "softmax_loss") is trained by plain SGD on
// the host, its accuracy on held-out images is logged, and its layers with their parameters are
// written to weights_file (wire format), ready for orvane. With examples_dir, one enlarged image
// per class is written there as well.
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"

namespace {

const char* const kShapeNames[] = {"horizontal bar", "vertical bar", "cross", "disc", "square",
                                   "triangle",       "diagonal",     "X",     "dot",  "ring"};
constexpr int kNumShapes = 10;

// Shapes are drawn at kSupersample times the image size and shrunk with area averaging, which
// gives soft, sub-pixel edges.
constexpr int kSupersample = 4;

// The classifier sees pixel values (0 black, 1 white) minus this offset; the sampling net's
// "hmc_data" layer applies the same offset as its alpha.
constexpr float kInputOffset = 0.5f;

// Largest shift of a shape's centre from the image centre, as a fraction of the image side. The
// classifier then keeps one clear template per class, which is what the sampler brings out.
constexpr double kJitter = 0.06;

class ShapePainter {
 public:
  ShapePainter(int height, int width, unsigned seed) : height_(height), width_(width), rng_(seed) {}

  // One image of the given kind: height x width values in [0, 1].
  cv::Mat Draw(int kind) {
    const double side = std::min(height_, width_);
    const double cx = width_ / 2.0 + Uniform(-kJitter, kJitter) * side;
    const double cy = height_ / 2.0 + Uniform(-kJitter, kJitter) * side;
    const double r = Uniform(0.25, 0.38) * side;
    const double stroke = Uniform(0.09, 0.14) * side;
    const double brightness = Uniform(0.7, 1.0);
    cv::Mat big = cv::Mat::zeros(height_ * kSupersample, width_ * kSupersample, CV_32FC1);
    const cv::Scalar ink(brightness);
    const int thickness = std::max(1, static_cast<int>(std::lround(stroke * kSupersample)));
    switch (kind) {
      case 0:  // horizontal bar
        cv::line(big, P(cx - r, cy), P(cx + r, cy), ink, thickness, cv::LINE_AA);
        break;
      case 1:  // vertical bar
        cv::line(big, P(cx, cy - r), P(cx, cy + r), ink, thickness, cv::LINE_AA);
        break;
      case 2:  // cross
        cv::line(big, P(cx - r, cy), P(cx + r, cy), ink, thickness, cv::LINE_AA);
        cv::line(big, P(cx, cy - r), P(cx, cy + r), ink, thickness, cv::LINE_AA);
        break;
      case 3:  // disc
        cv::circle(big, P(cx, cy), S(r * 0.8), ink, cv::FILLED, cv::LINE_AA);
        break;
      case 4:  // square
        cv::rectangle(big, P(cx - r * 0.85, cy - r * 0.85), P(cx + r * 0.85, cy + r * 0.85), ink,
                      thickness, cv::LINE_AA);
        break;
      case 5: {  // triangle
        std::vector<cv::Point> corners{P(cx, cy - r), P(cx - r, cy + r * 0.8),
                                       P(cx + r, cy + r * 0.8)};
        cv::fillConvexPoly(big, corners, ink, cv::LINE_AA);
        break;
      }
      case 6:  // diagonal
        cv::line(big, P(cx - r, cy + r), P(cx + r, cy - r), ink, thickness, cv::LINE_AA);
        break;
      case 7:  // X
        cv::line(big, P(cx - r, cy + r), P(cx + r, cy - r), ink, thickness, cv::LINE_AA);
        cv::line(big, P(cx - r, cy - r), P(cx + r, cy + r), ink, thickness, cv::LINE_AA);
        break;
      case 8:  // dot
        cv::circle(big, P(cx, cy), S(Uniform(0.08, 0.13) * side), ink, cv::FILLED, cv::LINE_AA);
        break;
      case 9:  // ring
        cv::circle(big, P(cx, cy), S(r), ink, thickness, cv::LINE_AA);
        break;
      default:
        LOG(FATAL) << "No shape of kind " << kind;
    }
    cv::Mat image;
    cv::resize(big, image, cv::Size(width_, height_), 0, 0, cv::INTER_AREA);
    cv::Mat noise(image.size(), CV_32FC1);
    cv::randn(noise, 0.0, 0.08 * Uniform(0.5, 1.5));
    image += noise;
    cv::min(cv::max(image, 0.0), 1.0, image);
    return image;
  }

 private:
  double Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  cv::Point P(double x, double y) const {
    return cv::Point(static_cast<int>(std::lround(x * kSupersample)),
                     static_cast<int>(std::lround(y * kSupersample)));
  }
  int S(double length) const {
    return std::max(1, static_cast<int>(std::lround(length * kSupersample)));
  }

  int height_;
  int width_;
  std::mt19937 rng_;
};

struct DataSet {
  int channels, height, width;
  std::vector<float> images;  // count x channels x height x width, training input values
  std::vector<int> labels;
  int size() const { return static_cast<int>(labels.size()); }
  int dim() const { return channels * height * width; }
};

// per_class images of every kind, interleaved, in the classifier's input units.
DataSet MakeDataSet(int per_class, int channels, int height, int width, ShapePainter* painter) {
  DataSet set{channels, height, width, {}, {}};
  set.images.reserve(static_cast<size_t>(per_class) * kNumShapes * set.dim());
  for (int i = 0; i < per_class; ++i) {
    for (int kind = 0; kind < kNumShapes; ++kind) {
      const cv::Mat image = painter->Draw(kind);
      // Every channel gets the same grey image.
      for (int c = 0; c < channels; ++c) {
        for (int h = 0; h < height; ++h) {
          for (int w = 0; w < width; ++w) {
            set.images.push_back(image.at<float>(h, w) - kInputOffset);
          }
        }
      }
      set.labels.push_back(kind);
    }
  }
  return set;
}

// Copies items order[first .. first + batch) of the set into the net's two inputs.
void LoadBatch(const DataSet& set, const std::vector<int>& order, int first,
               norix::Net<float>* net) {
  norix::Blob<float>* data = net->input_blobs()[0];
  norix::Blob<float>* label = net->input_blobs()[1];
  const int batch = data->num();
  const int dim = set.dim();
  float* data_values = data->mutable_cpu_data();
  float* label_values = label->mutable_cpu_data();
  for (int i = 0; i < batch; ++i) {
    const int item = order[first + i];
    std::copy(set.images.begin() + static_cast<size_t>(item) * dim,
              set.images.begin() + static_cast<size_t>(item + 1) * dim,
              data_values + static_cast<size_t>(i) * dim);
    label_values[i] = static_cast<float>(set.labels[item]);
  }
}

// Index of the largest of n scores.
int ArgMax(const float* scores, int n) {
  return static_cast<int>(std::max_element(scores, scores + n) - scores);
}

// Fraction of the set classified correctly; the scores are the first bottom of the last layer.
double Accuracy(const DataSet& set, norix::Net<float>* net) {
  const int batch = net->input_blobs()[0]->num();
  std::vector<int> order(set.size());
  std::iota(order.begin(), order.end(), 0);
  const norix::Blob<float>& scores = *net->bottom_vecs().back()[0];
  int correct = 0;
  int seen = 0;
  for (int first = 0; first + batch <= set.size(); first += batch) {
    LoadBatch(set, order, first, net);
    net->ForwardPrefilled();
    const int classes = scores.count() / scores.num();
    for (int i = 0; i < batch; ++i) {
      correct += ArgMax(scores.cpu_data() + i * classes, classes) == set.labels[first + i];
    }
    seen += batch;
  }
  return seen == 0 ? 0.0 : static_cast<double>(correct) / seen;
}

void WriteClassExamples(const std::string& dir, int channels, int height, int width,
                        ShapePainter* painter) {
  for (int kind = 0; kind < kNumShapes; ++kind) {
    cv::Mat image = painter->Draw(kind);
    cv::Mat bytes;
    image.convertTo(bytes, CV_8UC1, 255.0);
    cv::Mat big;
    cv::resize(bytes, big, cv::Size(width * 8, height * 8), 0, 0, cv::INTER_NEAREST);
    char name[64];
    snprintf(name, sizeof(name), "/class_%d.png", kind);
    const std::string path = dir + name;
    if (!cv::imwrite(path, big)) {
      LOG(ERROR) << "Cannot write " << path;
    }
  }
  LOG(INFO) << "One example per class (" << channels << " channel(s)) written to " << dir;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  if (argc < 3 || argc > 4) {
    LOG(ERROR) << "Usage: train_shapes train_net_file weights_file [examples_dir]";
    return 1;
  }
  norix::NetParameter net_param;
  norix::ReadProtoFromTextFile(argv[1], &net_param);
  CHECK_EQ(net_param.input_size(), 2) << "The training net needs two inputs: data and label.";
  CHECK_EQ(net_param.input_dim_size(), 8) << "Each input needs four input_dim values.";
  const int channels = net_param.input_dim(1);
  const int height = net_param.input_dim(2);
  const int width = net_param.input_dim(3);
  CHECK_GT(height, 0);
  CHECK_GT(width, 0);
  CHECK(channels == 1 || channels == 3)
      << "The shapes are grey: 1 or 3 channels, not " << channels << ".";

  // The batches are small: OpenBLAS's worker threads would cost far more than they save.
  openblas_set_num_threads(1);
  // The same weights on every run: fixed seeds for the initial weights and for the data.
  norix::Norix::set_mode(norix::Norix::CPU);
  norix::Norix::set_random_seed(1701);
  ShapePainter painter(height, width, 20240601);
  const DataSet train = MakeDataSet(1000, channels, height, width, &painter);
  const DataSet held_out = MakeDataSet(100, channels, height, width, &painter);
  LOG(INFO) << "Data set: " << train.size() << " training and " << held_out.size()
            << " held-out images of " << kNumShapes << " shapes, " << channels << " x " << height
            << " x " << width;

  norix::Net<float> net(net_param);
  const int batch = net.input_blobs()[0]->num();
  CHECK_LE(batch, train.size()) << "The batch is larger than the training set.";
  const std::vector<std::shared_ptr<norix::Blob<float>>>& params = net.params();

  const int epochs = 20;
  std::mt19937 shuffler(7);
  std::vector<int> order(train.size());
  std::iota(order.begin(), order.end(), 0);
  for (int epoch = 0; epoch < epochs; ++epoch) {
    // Step decay: 0.1 for the first half, then 0.03 and 0.01.
    const float lr = epoch < epochs / 2 ? 0.1f : (epoch < epochs * 5 / 6 ? 0.03f : 0.01f);
    std::shuffle(order.begin(), order.end(), shuffler);
    double loss_sum = 0;
    int batches = 0;
    for (int first = 0; first + batch <= train.size(); first += batch) {
      LoadBatch(train, order, first, &net);
      net.ForwardPrefilled();
      loss_sum += net.Backward();
      // Net::Update subtracts the diffs: scale them to lr times the gradient first.
      for (const auto& param : params) {
        norix::norix_scal<float>(param->count(), lr, param->mutable_cpu_diff());
      }
      net.Update();
      ++batches;
    }
    LOG(INFO) << "Epoch " << epoch + 1 << " of " << epochs << ": rate " << lr << ", mean loss "
              << loss_sum / std::max(1, batches);
  }
  const double train_accuracy = Accuracy(train, &net);
  const double held_out_accuracy = Accuracy(held_out, &net);
  LOG(INFO) << "Training accuracy: " << 100.0 * train_accuracy << "%";
  LOG(INFO) << "Held-out accuracy: " << 100.0 * held_out_accuracy << "%";

  norix::NetParameter trained;
  net.ToProto(&trained);
  norix::WriteProtoToBinaryFile(trained, argv[2]);
  LOG(INFO) << "Weights written to " << argv[2];
  if (argc == 4) {
    WriteClassExamples(argv[3], channels, height, width, &painter);
  }
  for (int kind = 0; kind < kNumShapes; ++kind) {
    LOG(INFO) << "Class " << kind << ": " << kShapeNames[kind];
  }
  return 0;
}
