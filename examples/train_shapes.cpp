// train_shapes: trains an example classifier of ten simple shapes and stores its weights.
//
//   train_shapes solver_file weights_file [examples_dir]
//
// The data set is synthetic: every image is one shape drawn with OpenCV at a random position,
// size, stroke and brightness, on a dark background with Gaussian noise. The first time, the
// images are written as Datum records (grey bytes) into the leveldb databases that the "data"
// layers of the training and test nets name as their source, and a mean file of mid-grey is
// written where they name one; later runs read the same databases.
//
// The solver file (SolverParameter, text format) names the two nets and the schedule:
//   train_net, test_net   net descriptions whose first layer is "data"; the test net ends in an
//                         "accuracy" layer, whose first value is the held-out accuracy
//   base_lr, lr_policy    "fixed", or "step": the rate is multiplied by gamma every stepsize
//                         iterations
//   momentum, weight_decay plain SGD with momentum and L2 weight decay
//   max_iter, display     iterations, and a log line every display iterations
//   test_iter             test batches per evaluation (at the end, and every test_interval)
// Training runs on the host with the library's own passes; the weights of the training net are
// written to weights_file (wire format), ready for orvane. With examples_dir, one enlarged image
// per class is written there as well.
#include <glog/logging.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/util/logging.hpp"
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

// Records are 1 x kSide x kSide grey bytes; the nets' "data" layers subtract a mean of
// mid-grey
// and scale by 1/255, which gives the classifier pixel values minus kInputOffset.
constexpr int kSide = 16;

// The first layer of a net description, which must be a "data" layer over a database.
const norix::LayerParameter& DataLayerOf(const norix::NetParameter& net, const std::string& file) {
  CHECK_GT(net.layers_size(), 0) << file << " holds no layers.";
  const norix::LayerParameter& layer = net.layers(0).layer();
  CHECK_EQ(layer.type(), "data") << file << ": the first layer must be a \"data\" layer.";
  CHECK(layer.has_source()) << file << ": the data layer names no source.";
  return layer;
}

// Writes per_class images of every kind, interleaved, as Datum records with ordered keys.
// An existing database is kept as it is. Returns the number of records in the database.
int WriteDatabase(const std::string& path, int per_class, ShapePainter* painter) {
  leveldb::DB* raw = nullptr;
  leveldb::Options options;
  leveldb::Status status = leveldb::DB::Open(options, path, &raw);
  if (!status.ok()) {
    options.create_if_missing = true;
    status = leveldb::DB::Open(options, path, &raw);
    CHECK(status.ok()) << "Cannot create the database " << path << ": " << status.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    leveldb::WriteBatch batch;
    norix::Datum datum;
    datum.set_channels(1);
    datum.set_height(kSide);
    datum.set_width(kSide);
    std::string bytes(kSide * kSide, '\0');
    std::string value;
    int key = 0;
    for (int i = 0; i < per_class; ++i) {
      for (int kind = 0; kind < kNumShapes; ++kind, ++key) {
        const cv::Mat image = painter->Draw(kind);
        for (int h = 0; h < kSide; ++h) {
          for (int w = 0; w < kSide; ++w) {
            bytes[h * kSide + w] = static_cast<char>(std::lround(255.0f * image.at<float>(h, w)));
          }
        }
        datum.set_data(bytes);
        datum.set_label(kind);
        datum.SerializeToString(&value);
        char name[16];
        snprintf(name, sizeof(name), "%08d", key);
        batch.Put(name, value);
      }
    }
    status = db->Write(leveldb::WriteOptions(), &batch);
    CHECK(status.ok()) << "Cannot write the database " << path << ": " << status.ToString();
    LOG(INFO) << "Wrote " << key << " shapes to " << path;
    return key;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  int records = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    ++records;
  }
  LOG(INFO) << "Using the " << records << " shapes in " << path;
  return records;
}

// The mean image of the records: mid-grey everywhere (the records hold bytes 0 to 255).
void WriteMeanFile(const std::string& path) {
  norix::BlobProto mean;
  mean.set_num(1);
  mean.set_channels(1);
  mean.set_height(kSide);
  mean.set_width(kSide);
  for (int i = 0; i < kSide * kSide; ++i) {
    mean.add_data(255.0f * kInputOffset);
  }
  norix::WriteProtoToBinaryFile(mean, path);
}

// The database and the mean file that a net's data layer reads, written when missing.
int PrepareInput(const norix::LayerParameter& data, int per_class, ShapePainter* painter) {
  const int records = WriteDatabase(data.source(), per_class, painter);
  if (data.has_meanfile()) {
    WriteMeanFile(data.meanfile());
  }
  return records;
}

// The first value of the test net's last output, averaged over test_iter batches, and the
// second (the mean negative log-probability of the label).
std::pair<double, double> Evaluate(norix::Net<float>* train, norix::Net<float>* test,
                                   int test_iter) {
  norix::NetParameter weights;
  train->ToProto(&weights);
  test->CopyTrainedLayersFrom(weights);
  double accuracy = 0;
  double logprob = 0;
  for (int i = 0; i < test_iter; ++i) {
    const std::vector<norix::Blob<float>*>& out = test->ForwardPrefilled();
    CHECK(!out.empty() && out[0]->count() >= 2) << "The test net must end in an accuracy layer.";
    accuracy += out[0]->cpu_data()[0];
    logprob += out[0]->cpu_data()[1];
  }
  return {accuracy / test_iter, logprob / test_iter};
}

// The learning rate at an iteration.
float RateAt(const norix::SolverParameter& solver, int iter) {
  if (solver.lr_policy() == "step") {
    CHECK_GT(solver.stepsize(), 0) << "lr_policy \"step\" needs a positive stepsize.";
    return solver.base_lr() * std::pow(solver.gamma(), iter / solver.stepsize());
  }
  CHECK_EQ(solver.lr_policy(), "fixed") << "lr_policy must be \"fixed\" or \"step\".";
  return solver.base_lr();
}

void WriteClassExamples(const std::string& dir, ShapePainter* painter) {
  for (int kind = 0; kind < kNumShapes; ++kind) {
    cv::Mat image = painter->Draw(kind);
    cv::Mat bytes;
    image.convertTo(bytes, CV_8UC1, 255.0);
    cv::Mat big;
    cv::resize(bytes, big, cv::Size(kSide * 8, kSide * 8), 0, 0, cv::INTER_NEAREST);
    char name[64];
    snprintf(name, sizeof(name), "/class_%d.png", kind);
    const std::string path = dir + name;
    if (!cv::imwrite(path, big)) {
      LOG(ERROR) << "Cannot write " << path;
    }
  }
  LOG(INFO) << "One example per class written to " << dir;
}

}  // namespace

int main(int argc, char** argv) {
  norix::InitLogging(argv[0]);
  if (argc < 3 || argc > 4) {
    LOG(ERROR) << "Usage: train_shapes solver_file weights_file [examples_dir]";
    return 1;
  }
  norix::SolverParameter solver;
  norix::ReadProtoFromTextFile(argv[1], &solver);
  CHECK(solver.has_train_net() && solver.has_test_net())
      << argv[1] << " must name a train_net and a test_net.";
  CHECK_GT(solver.max_iter(), 0) << argv[1] << ": max_iter must be positive.";
  CHECK_GT(solver.test_iter(), 0) << argv[1] << ": test_iter must be positive.";
  norix::NetParameter train_param;
  norix::NetParameter test_param;
  norix::ReadProtoFromTextFile(solver.train_net(), &train_param);
  norix::ReadProtoFromTextFile(solver.test_net(), &test_param);

  // The same weights on every run: fixed seeds for the initial weights and for the data.
  norix::Norix::set_mode(norix::Norix::CPU);
  norix::Norix::set_random_seed(1701);
  ShapePainter painter(kSide, kSide, 20240601);
  const int train_size = PrepareInput(DataLayerOf(train_param, solver.train_net()), 1000, &painter);
  const int test_size = PrepareInput(DataLayerOf(test_param, solver.test_net()), 100, &painter);
  LOG(INFO) << "Data set: " << train_size << " training and " << test_size << " held-out images of "
            << kNumShapes << " shapes, 1 x " << kSide << " x " << kSide;

  norix::Net<float> net(train_param);
  norix::Net<float> test_net(test_param);
  const std::vector<std::shared_ptr<norix::Blob<float>>>& params = net.params();
  // One velocity per parameter blob: v = momentum * v + rate * (gradient + decay * w).
  std::vector<std::vector<float>> velocity(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    velocity[i].assign(params[i]->count(), 0.0f);
  }
  const float momentum = solver.momentum();
  const float decay = solver.weight_decay();
  const int display = std::max(1, solver.display());
  double loss_sum = 0;
  for (int iter = 0; iter < solver.max_iter(); ++iter) {
    net.ForwardPrefilled();
    loss_sum += net.Backward();
    const float rate = RateAt(solver, iter);
    for (size_t i = 0; i < params.size(); ++i) {
      const int n = params[i]->count();
      const float decay_i = decay * net.params_weight_decay()[i];
      const float rate_i = rate * net.params_lr()[i];
      const float* w = params[i]->cpu_data();
      float* diff = params[i]->mutable_cpu_diff();
      float* v = velocity[i].data();
      for (int k = 0; k < n; ++k) {
        v[k] = momentum * v[k] + rate_i * (diff[k] + decay_i * w[k]);
        diff[k] = v[k];
      }
    }
    // Net::Update subtracts the diffs, which now hold the steps.
    net.Update();
    if ((iter + 1) % display == 0) {
      LOG(INFO) << "Iteration " << iter + 1 << " of " << solver.max_iter() << ": rate " << rate
                << ", mean loss " << loss_sum / display;
      loss_sum = 0;
    }
    if (solver.test_interval() > 0 && (iter + 1) % solver.test_interval() == 0 &&
        iter + 1 < solver.max_iter()) {
      const std::pair<double, double> result = Evaluate(&net, &test_net, solver.test_iter());
      LOG(INFO) << "Iteration " << iter + 1 << ": held-out accuracy " << 100.0 * result.first
                << "%";
    }
  }
  const std::pair<double, double> result = Evaluate(&net, &test_net, solver.test_iter());
  LOG(INFO) << "Held-out accuracy: " << 100.0 * result.first << "% (mean -log p of the label "
            << result.second << ")";

  norix::NetParameter trained;
  net.ToProto(&trained);
  norix::WriteProtoToBinaryFile(trained, argv[2]);
  LOG(INFO) << "Weights written to " << argv[2];
  if (argc == 4) {
    WriteClassExamples(argv[3], &painter);
  }
  for (int kind = 0; kind < kNumShapes; ++kind) {
    LOG(INFO) << "Class " << kind << ": " << kShapeNames[kind];
  }
  return 0;
}
