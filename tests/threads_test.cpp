// Several nets on several threads, each net built and run by its own thread: in GPU mode they
// share the context's cuBLAS handle, and in both modes its random sources (the host stream the
// fillers and the host dropout draw from, the device generator of dropout and stochastic
// pooling). Also run under ThreadSanitizer in CI.
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "norix/net.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::SameBits;

NetParameter ParseNet(const std::string& text) {
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// Convolution, the layers `between` (from blob "conv" to blob "features"; none: the features are
// the convolution's), inner product and softmax, to a Euclidean loss against a target. The
// softmax's device backward pass takes one dot product per item, between cuBLAS products of the
// layers around it.
std::string NetText(const std::string& between = "") {
  return R"(
input: "data" input_dim: 16 input_dim: 3 input_dim: 8 input_dim: 8
input: "target" input_dim: 16 input_dim: 10 input_dim: 1 input_dim: 1
force_backward: true
layers { layer { name: "conv" type: "conv" num_output: 4 kernelsize: 3 pad: 1
                 weight_filler { type: "gaussian" std: 0.1 } }
         bottom: "data" top: "conv" })" +
         between + R"(
layers { layer { name: "ip" type: "innerproduct" num_output: 10
                 weight_filler { type: "gaussian" std: 0.1 } }
         bottom: ")" +
         (between.empty() ? "conv" : "features") + R"(" top: "ip" }
layers { layer { name: "prob" type: "softmax" } bottom: "ip" top: "prob" }
layers { layer { name: "loss" type: "euclidean_loss" } bottom: "prob" bottom: "target" }
)";
}

// With dropout, and in GPU mode stochastic pooling (which has no host path; max pooling in CPU
// mode), which draw in every train-phase pass: from the device generator in GPU mode, dropout
// from the host stream in CPU mode.
std::string DrawingNet(const Norix::Mode mode) {
  const std::string pool = mode == Norix::GPU ? "STOCHASTIC" : "MAX";
  return NetText(R"(
layers { layer { name: "relu" type: "relu" } bottom: "conv" top: "conv" }
layers { layer { name: "pool" type: "pool" pool: )" +
                 pool + R"( kernelsize: 2 stride: 2 } bottom: "conv" top: "features" }
layers { layer { name: "drop" type: "dropout" dropout_ratio: 0.5 }
         bottom: "features" top: "features" })");
}

// Runs body(t) on `threads` threads that start together, and waits for all of them.
void OnThreads(const int threads, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : running) thread.join();
}

// What one thread's passes gave: the loss and the input gradient of each pass, in order.
struct PassResults {
  std::vector<float> losses;
  std::vector<float> input_diffs;
};

// Builds the net on the calling thread, gives it fixed weights and inputs (its own seeded
// generator, not the context's stream), and runs `passes` forward and backward passes.
PassResults RunNet(const std::string& text, const int passes) {
  Net<float> net(ParseNet(text));
  std::mt19937 rng(1701);
  std::normal_distribution<float> normal(0, 0.3f);
  for (const auto& blob : net.params()) {
    for (int i = 0; i < blob->count(); ++i) blob->mutable_cpu_data()[i] = normal(rng);
  }
  Blob<float> data(16, 3, 8, 8), target(16, 10, 1, 1);
  for (int i = 0; i < target.count(); ++i) target.mutable_cpu_data()[i] = i % 10 == 3;
  const std::vector<Blob<float>*> inputs{&data, &target};
  PassResults results;
  for (int p = 0; p < passes; ++p) {
    for (int i = 0; i < data.count(); ++i) data.mutable_cpu_data()[i] = normal(rng);
    net.Forward(inputs);
    results.losses.push_back(net.Backward());
    const Blob<float>& input = *net.input_blobs()[0];
    results.input_diffs.insert(results.input_diffs.end(), input.cpu_diff(),
                               input.cpu_diff() + input.count());
  }
  return results;
}

class NetsOnThreadsTest : public ::testing::Test {
 protected:
  ~NetsOnThreadsTest() override { Norix::set_mode(Norix::CPU); }
};

// Each thread's net gives, pass for pass, the bits the same net gives when it runs alone.
TEST_F(NetsOnThreadsTest, GpuModeNetsOnTwoThreadsGiveWhatEachGivesAlone) {
  constexpr int kPasses = 60;
  Norix::set_mode(Norix::GPU);
  const PassResults alone = RunNet(NetText(), kPasses);
  std::vector<PassResults> results(2);
  OnThreads(2, [&](const int t) { results[t] = RunNet(NetText(), kPasses); });
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_TRUE(SameBits(alone.losses, results[t].losses));
    EXPECT_TRUE(SameBits(alone.input_diffs, results[t].input_diffs));
  }
}

TEST_F(NetsOnThreadsTest, NetsThatDrawInEveryPassRunOnTwoThreadsInBothModes) {
  for (const Norix::Mode mode : {Norix::CPU, Norix::GPU}) {
    SCOPED_TRACE(mode == Norix::GPU ? "GPU mode" : "CPU mode");
    Norix::set_mode(mode);
    std::vector<PassResults> results(2);
    OnThreads(2, [&](const int t) { results[t] = RunNet(DrawingNet(mode), 30); });
    for (const PassResults& r : results) {
      for (const float loss : r.losses) EXPECT_TRUE(std::isfinite(loss)) << loss;
    }
  }
}

// Every weight of the nets, as bit patterns in ascending order.
std::vector<uint32_t> SortedWeights(const std::vector<const Net<float>*>& nets) {
  std::vector<uint32_t> bits;
  for (const Net<float>* net : nets) {
    for (const auto& blob : net->params()) {
      for (int i = 0; i < blob->count(); ++i) {
        uint32_t b;
        std::memcpy(&b, blob->cpu_data() + i, sizeof(b));
        bits.push_back(b);
      }
    }
  }
  std::sort(bits.begin(), bits.end());
  return bits;
}

// The fillers of nets built at the same time share the context's host stream: each fill is one
// draw from it, so together they hold the values the same nets hold when built one after the
// other from the same seed, in some other order of the fills.
TEST_F(NetsOnThreadsTest, NetsBuiltAtOnceFillFromTheOneHostStream) {
  constexpr int kNets = 3;
  constexpr int kRounds = 4;
  Norix::set_mode(Norix::CPU);
  for (int round = 0; round < kRounds; ++round) {
    Norix::set_random_seed(round + 11);
    std::vector<std::unique_ptr<Net<float>>> one_by_one;
    for (int n = 0; n < kNets; ++n) {
      one_by_one.push_back(std::make_unique<Net<float>>(ParseNet(NetText())));
    }
    Norix::set_random_seed(round + 11);
    std::vector<std::unique_ptr<Net<float>>> at_once(kNets);
    OnThreads(kNets,
              [&](const int t) { at_once[t] = std::make_unique<Net<float>>(ParseNet(NetText())); });
    std::vector<const Net<float>*> a, b;
    for (int n = 0; n < kNets; ++n) {
      a.push_back(one_by_one[n].get());
      b.push_back(at_once[n].get());
    }
    EXPECT_EQ(SortedWeights(a), SortedWeights(b)) << "round " << round;
  }
}

}  // namespace
}  // namespace norix
