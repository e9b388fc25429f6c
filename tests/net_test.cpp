/*
 * Builds small nets from text descriptions and compares their log lines, wiring, passes, exports
 * and failure messages with values worked out by hand. Input and Ip produce pieces of description
 * that are joined as strings, ParseNet turns the result into a NetParameter, and Net<Dtype> is
 * built from that. For the passes, BackThroughIp recomputes gradients in double from the net's own
 * weights and ExpectNear compares them with what the net wrote. Output blobs without a loss layer
 * have no source of gradient, so those tests fill the outputs' diffs between the forward and the
 * backward pass. The computing mode is shared state outside the nets, which the fixture sets to
 * CPU before each test.
 */
#include "norix/net.hpp"

#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"
#include "support/data_fixtures.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::BlobData;
using testing::BlobDiff;
using testing::FillBlob;
using testing::Tolerance;

// A description that does not parse ends the process with the text in the message. That is a
// mistake in the test itself, so it is kept apart from failures of the net under test.
NetParameter ParseNet(const std::string& text) {
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// Records the message texts of the INFO lines logged while it lives; INFO logging is switched on
// for its lifetime (the test runner keeps only warnings and above).
class LogCapture : public google::LogSink {
 public:
  // The old level is saved in the initializer list, before the body overwrites the flag. The level
  // has to drop as well as the sink being added, because glog discards messages below minloglevel
  // before they reach any sink.
  LogCapture() : saved_minloglevel_(FLAGS_minloglevel) {
    FLAGS_minloglevel = google::GLOG_INFO;
    google::AddLogSink(this);
  }
  // glog keeps a plain pointer to the sink, so it must be unregistered before the members are
  // destroyed. Restoring the level makes the runner's filter apply again to the tests that follow.
  ~LogCapture() override {
    google::RemoveLogSink(this);
    FLAGS_minloglevel = saved_minloglevel_;
  }
  // glog calls this for a logged message on the thread that logs it, hence the lock around the
  // list.
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, size_t message_len) override {
    // Warnings and errors are dropped, so lines() can be compared with a list that holds nothing
    // but INFO texts.
    if (severity != google::GLOG_INFO) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is built from pointer and length, without relying on a terminating zero after the
    // message.
    lines_.emplace_back(message, message_len);
  }
  // Returns a copy made under the lock, so the caller can walk through it while further messages
  // arrive.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Holds the level found at construction, not a fixed default, so a capture inside another
  // capture would put back the outer one's level.
  const int saved_minloglevel_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Random weights and biases, so that a wrong wiring or a lost copy shows in the numbers.
const char kFillers[] =
    "weight_filler { type: 'uniform' min: -1 max: 1 } "
    "bias_filler { type: 'uniform' min: -1 max: 1 }";

// Describes one inner product layer. The layer name and the top name are separate arguments, since
// some tests need them to differ. The extra text lands inside the inner layer block, which is
// where blobs_lr, weight_decay and biasterm belong; for example extra "blobs_lr: 0 blobs_lr: 0.5"
// gives the weights rate 0 and the bias rate 0.5. The trailing space allows pieces to be joined
// directly.
std::string Ip(const std::string& name, const std::string& bottom, const std::string& top,
               int num_output, const std::string& extra = "") {
  return "layers { layer { name: '" + name +
         "' type: 'innerproduct' num_output: " + std::to_string(num_output) + " " + kFillers + " " +
         extra + " } bottom: '" + bottom + "' top: '" + top + "' } ";
}

// Writes one input name and its four sizes in the order num, channels, height, width. The sizes of
// all inputs form one flat list in the parsed message, so input i owns values 4i to 4i+3, and the
// height of the second input is the seventh value.
std::string Input(const std::string& name, int num, int channels, int height, int width) {
  return "input: '" + name + "' input_dim: " + std::to_string(num) +
         " input_dim: " + std::to_string(channels) + " input_dim: " + std::to_string(height) +
         " input_dim: " + std::to_string(width) + " ";
}

// Draws values from -1 to 1 into the blob's data or, with diff set, into its gradients; the other
// half of the blob is left alone.
template <typename Dtype>
void FillUniform(Blob<Dtype>* blob, bool diff = false) {
  Dtype* values = diff ? blob->mutable_cpu_diff() : blob->mutable_cpu_data();
  norix_vRngUniform<Dtype>(blob->count(), values, Dtype(-1), Dtype(1));
}

// bottom diff (M x K) = top diff (M x N) x W (N x K), as the inner product's backward pass.
template <typename Dtype>
std::vector<double> BackThroughIp(const std::vector<double>& top_diff, const Blob<Dtype>& weights,
                                  int M) {
  // The weights have one row per output and one column per input, so the height gives N and the
  // width gives K. M is the batch size, and top_diff must hold M x N values.
  const int N = weights.height(), K = weights.width();
  std::vector<double> bottom_diff(M * K, 0.0);
  for (int m = 0; m < M; ++m) {
    for (int k = 0; k < K; ++k) {
      for (int n = 0; n < N; ++n) {
        // Sums over the outputs n, because each input k influences every output. With M = 1, N =
        // 1, K = 2, a top diff of {0.5} and weights {1, 2}, the result is {0.5, 1}.
        bottom_diff[m * K + k] += top_diff[m * N + n] * weights.cpu_data()[n * K + k];
      }
    }
  }
  return bottom_diff;
}

// Compares a reference held in double with a blob's data or gradients, within the tolerance for
// Dtype.
template <typename Dtype>
void ExpectNear(const std::vector<double>& expected, const Blob<Dtype>& blob, bool diff) {
  // A failed ASSERT leaves this function alone, not the calling test. It keeps the loop from
  // reading past the end of expected when the sizes differ.
  ASSERT_EQ(static_cast<int>(expected.size()), blob.count());
  const Dtype* actual = diff ? blob.cpu_diff() : blob.cpu_data();
  for (int i = 0; i < blob.count(); ++i) {
    // EXPECT lets the loop go on, so one run lists the index and both values of each element that
    // is off.
    EXPECT_TRUE(testing::Near(expected[i], actual[i], Tolerance<Dtype>::kDeviceVsHost))
        << "element " << i << ": expected " << expected[i] << ", got " << actual[i];
  }
}

// GoogleTest creates a new fixture object for each test, so CPU mode is set again even if an
// earlier test stopped at a failed ASSERT while in GPU mode.
template <typename Dtype>
class NetTest : public ::testing::Test {
 protected:
  NetTest() { Norix::set_mode(Norix::CPU); }
};
// Runs each test below once per type in TestDtypes. Expected figures that depend on the element
// size are therefore derived from sizeof(Dtype), and values that went through a proto are compared
// after a cast to float.
TYPED_TEST_SUITE(NetTest, testing::TestDtypes);

// ---- construction ----

TYPED_TEST(NetTest, ConstructionLog) {
  // Compares the complete construction log, then the accessors, for a net with an in-place layer
  // and an inserted split. The layer indices used below count the split: relu0 0, ip1 1, relu1 2,
  // split 3, ip3 4, ip2 5.
  typedef TypeParam Dtype;
  // relu0 needs no backward (no parameters, inputs without force_backward); relu1 is in place
  // and its output feeds two layers, so a split with an in-place top 0 follows it.
  const NetParameter param =
      ParseNet("name: 'golden' " + Input("data", 2, 3, 1, 1) +
               "layers { layer { name: 'relu0' type: 'relu' } bottom: 'data' top: 'r0' } " +
               Ip("ip1", "r0", "ip1", 4) +
               "layers { layer { name: 'relu1' type: 'relu' } bottom: 'ip1' top: 'ip1' } " +
               Ip("ip3", "ip1", "ip3", 3) + Ip("ip2", "ip1", "ip2", 2));
  // Must exist before the net, whose constructor writes the lines to be compared.
  LogCapture capture;
  Net<Dtype> net(param);
  // Values: 6 (data) + 6 (r0) + 8 (ip1) + 6 (ip3) + 4 (ip2); relu1 and the split hold an
  // in-place top and add nothing.
  const std::string memory = std::to_string(30 * sizeof(Dtype));
  // A layer's block lists its name, bottoms, tops, one shape line per top and its backward need.
  // The split's name joins the blob (ip1), the layer that last wrote it (relu1) and the top index
  // (0). Readers are served in layer order: ip3 comes first and keeps the name ip1, while ip2 is
  // rewired to ip1_relu1_0_split_1. The two output lines follow name order, so ip2 precedes ip3
  // although its layer is later.
  const std::vector<std::string> expected = {
      "Creating Layer relu0",
      "relu0 <- data",
      "relu0 -> r0",
      "Top shape: 2 3 1 1 (6)",
      "relu0 does not need backward computation.",
      "Creating Layer ip1",
      "ip1 <- r0",
      "ip1 -> ip1",
      "Top shape: 2 4 1 1 (8)",
      "ip1 needs backward computation.",
      "Creating Layer relu1",
      "relu1 <- ip1",
      "relu1 -> ip1 (in-place)",
      "Top shape: 2 4 1 1 (8)",
      "relu1 needs backward computation.",
      "Creating Layer ip1_relu1_0_split",
      "ip1_relu1_0_split <- ip1",
      "ip1_relu1_0_split -> ip1 (in-place)",
      "ip1_relu1_0_split -> ip1_relu1_0_split_1",
      "Top shape: 2 4 1 1 (8)",
      "Top shape: 2 4 1 1 (8)",
      "ip1_relu1_0_split needs backward computation.",
      "Creating Layer ip3",
      "ip3 <- ip1",
      "ip3 -> ip3",
      "Top shape: 2 3 1 1 (6)",
      "ip3 needs backward computation.",
      "Creating Layer ip2",
      "ip2 <- ip1_relu1_0_split_1",
      "ip2 -> ip2",
      "Top shape: 2 2 1 1 (4)",
      "ip2 needs backward computation.",
      "This network produces output ip2",
      "This network produces output ip3",
      "Collecting Learning Rate and Weight Decay.",
      "Network initialization done.",
      "Memory required for Data " + memory,
  };
  const std::vector<std::string> lines = capture.lines();
  // Runs to the longer of the two lists, so both a missing line and a surplus line fail with their
  // index instead of being cut off.
  for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    EXPECT_EQ(i < lines.size() ? lines[i] : "<missing>",
              i < expected.size() ? expected[i] : "<none>")
        << "line " << i;
  }

  // One blob per name: in-place tops share their bottom's entry.
  EXPECT_EQ(net.name(), "golden");
  // This order fixes the indices into blobs() used below: data 0, r0 1, ip1 2, the split's copy 3,
  // ip3 4, ip2 5.
  EXPECT_EQ(net.blob_names(),
            std::vector<std::string>({"data", "r0", "ip1", "ip1_relu1_0_split_1", "ip3", "ip2"}));
  EXPECT_EQ(net.layer_names(),
            std::vector<std::string>({"relu0", "ip1", "relu1", "ip1_relu1_0_split", "ip3", "ip2"}));
  EXPECT_EQ(net.layer_needs_backward(), std::vector<bool>({false, true, true, true, true, true}));
  // For the in-place relu1 the top and bottom vectors hold the same pointer, not merely equal
  // values.
  EXPECT_EQ(net.top_vecs()[2], net.bottom_vecs()[2]);
  // The split's first top is ip1 itself; no second buffer is made for it.
  EXPECT_EQ(net.top_vecs()[3][0], net.blobs()[2].get());
  // ip2 really reads the split's copy, as the rewired name in the log says.
  EXPECT_EQ(net.bottom_vecs()[5][0], net.blobs()[3].get());
  ASSERT_EQ(net.num_inputs(), 1);
  EXPECT_EQ(net.input_blobs()[0], net.blobs()[0].get());
  ASSERT_EQ(net.num_outputs(), 2);
  // Outputs come by name, ip2 before ip3, which reverses their order in blobs().
  EXPECT_EQ(net.output_blobs()[0], net.blobs()[5].get());
  EXPECT_EQ(net.output_blobs()[1], net.blobs()[4].get());
  // ip1, ip3, ip2: weights then bias each, in layer order, shared with the layers.
  ASSERT_EQ(net.params().size(), 6u);
  // Compares pointers: a change made through params() must reach the layer that uses the blob.
  // Index 5 is the bias of the third inner product, ip2, which is layer 5.
  EXPECT_EQ(net.params()[0], net.layers()[1]->blobs()[0]);
  EXPECT_EQ(net.params()[5], net.layers()[5]->blobs()[1]);
  // The description gives neither blobs_lr nor weight_decay, so each of the six parameter blobs
  // gets the multiplier 1.
  EXPECT_EQ(net.params_lr(), std::vector<float>(6, 1.f));
  EXPECT_EQ(net.params_weight_decay(), std::vector<float>(6, 1.f));
}

// The input has 3 x 32 x 32 = 3072 values and the output 10. Weights and biases are not part of
// the figure.
TYPED_TEST(NetTest, MemoryFigure) {
  typedef TypeParam Dtype;
  LogCapture capture;
  Net<Dtype> net(ParseNet(Input("data", 1, 3, 32, 32) + Ip("ip", "data", "ip", 10)));
  // (3072 + 10) values of 4 or 8 bytes.
  const std::string expected = sizeof(Dtype) == 4 ? "12328" : "24656";
  // Relies on the memory line being the last one that construction logs.
  EXPECT_EQ(capture.lines().back(), "Memory required for Data " + expected);
}

TYPED_TEST(NetTest, OutputsInByteOrderOfTheirNames) {
  typedef TypeParam Dtype;
  {
    // An unread input is an output too.
    Net<Dtype> net(ParseNet(Input("data", 1, 3, 32, 32) + Input("label", 1, 1, 1, 1) +
                            Ip("ip", "data", "ip", 10)));
    // The blobs are data 0, label 1 and ip 2. data is read by the layer and so is no output, while
    // label is read by nobody. "ip" sorts before "label", although its blob is the later one.
    ASSERT_EQ(net.num_outputs(), 2);
    EXPECT_EQ(net.output_blobs()[0], net.blobs()[2].get());  // ip
    EXPECT_EQ(net.output_blobs()[1], net.input_blobs()[1]);  // label
  }
  {
    // prob (earlier layer) and loss (later layer): by name, not by layer.
    Net<Dtype> net(ParseNet(Input("data", 1, 2, 1, 1) + Ip("p", "data", "prob", 2) +
                            Ip("l", "data", "loss", 1)));
    // data has two readers, so a split becomes layer 0 and p moves to index 1. loss is the top of
    // the last layer and still comes first, since 'l' sorts before 'p'.
    ASSERT_EQ(net.num_outputs(), 2);
    EXPECT_EQ(net.output_blobs()[0], net.top_vecs().back()[0]);
    EXPECT_EQ(net.output_blobs()[1], net.top_vecs()[1][0]);
  }
  {
    // Unsigned bytes: capitals before small letters, a prefix first, non-ASCII last.
    const std::vector<std::string> names = {"z", "\xc3\xa9", "a_b", "B", "a"};
    std::string text;
    // The net consists of inputs without any layer. Nothing reads them, so all five are outputs.
    for (const std::string& name : names) text += Input(name, 1, 1, 1, 1);
    Net<Dtype> net(ParseNet(text));
    // The first bytes are 0x42, 0x61, 0x61, 0x7a and 0xc3. Compared as signed chars, 0xc3 would be
    // negative and move to the front.
    const std::vector<std::string> order = {"B", "a", "a_b", "z", "\xc3\xa9"};
    ASSERT_EQ(net.num_outputs(), 5);
    for (int i = 0; i < 5; ++i) {
      // Looks the blob up by name, because blobs() follows the order of declaration. The search
      // ends since each expected name is among the inputs.
      int index = 0;
      while (net.blob_names()[index] != order[i]) ++index;
      EXPECT_EQ(net.output_blobs()[i], net.blobs()[index].get()) << order[i];
    }
  }
}

// Each description breaks one rule, and the constructor must stop with a message that names the
// blob, layer or value at fault.
TYPED_TEST(NetTest, ConstructionFailures) {
  typedef TypeParam Dtype;
  const std::string data = Input("data", 1, 2, 1, 1);
  // what labels the case in a failure, net is the description and text is the expected message.
  // The text may be just a part of the message: several cases start after the "Check failed"
  // prefix or end in mid-sentence.
  struct FailureCase {
    std::string what;
    std::string net;
    std::string text;
  };
  // Positions in the messages are worked out from the flat input_dim list: channels of the first
  // input is value 2 of 4, height of the second is 4 + 3 = value 7 of 8. Learning rate and decay
  // values are counted from 0 instead, so "value 1 (of 2)" is the bias. In the case with two
  // earlier readers, r1 keeps data, r2 gets the copy numbered 1 and relu the copy numbered 2, so
  // relu's bottom and top names no longer match.
  const FailureCase cases[] = {
      {"input_dim count", data + "input: 'label' input_dim: 1 input_dim: 1 input_dim: 1",
       "Check failed: param.input_size() * 4 == param.input_dim_size() (8 vs. 7) Incorrect "
       "bottom blob dimension specifications."},
      {"negative input dimension",
       "input: 'data' input_dim: 1 input_dim: -2 input_dim: 1 "
       "input_dim: 1",
       "Check failed: channels >= 0 (-2 vs. 0) Net : input data has channels -2 (input_dim value "
       "2 of 4); each dimension must be 0 or more."},
      {"negative height of the second input",
       "name: 'tiny' " + data +
           "input: 'sample' input_dim: 2 input_dim: 1 input_dim: -16 "
           "input_dim: 16",
       "Check failed: height >= 0 (-16 vs. 0) Net tiny: input sample has height -16 (input_dim "
       "value 7 of 8); each dimension must be 0 or more."},
      {"two inputs of one name", data + data,
       "Duplicate blobs produced by multiple sources. Blob data is net input 0 and again net "
       "input 1; each net input needs a name of its own."},
      {"unknown bottom", data + Ip("ip", "nothing", "ip", 1),
       "Unknown blob input nothing to layer 0"},
      {"unknown type", data + "layers { layer { name: 'x' type: 'Relu' } bottom: 'data' top: 'x' }",
       "Unknown layer name: Relu"},
      {"no type", data + "layers { layer { name: 'x' } bottom: 'data' top: 'x' }",
       "Unknown layer name:  (the layer named \"x\" has no type)"},
      {"top 1 repeats bottom 0",
       data + "layers { layer { name: 's' type: 'split' } bottom: 'data' top: 'x' top: 'data' }",
       "Duplicate blobs produced by multiple sources. Blob data is net input 0 and again top 1 of "
       "layer s; only a layer in place (its top j named like its bottom j) may name an existing "
       "blob as its top."},
      {"top repeats an earlier, consumed top",
       data + Ip("a", "data", "x", 2) + Ip("b", "x", "y", 2) + Ip("c", "y", "x", 2),
       "Duplicate blobs produced by multiple sources. Blob x is top 0 of layer a and again top 0 "
       "of layer c; only a layer in place"},
      // Split insertion gives the in-place layer a copy of x to read: its top is no longer in
      // place, and the names it reads are not the ones written in the description.
      {"in-place layer that is not the first reader",
       data + Ip("src", "data", "x", 2) + Ip("r1", "x", "o1", 2) +
           "layers { layer { name: 'relu' type: 'relu' } bottom: 'x' top: 'x' }",
       "Duplicate blobs produced by multiple sources. Blob x is top 0 of layer src and again top 0 "
       "of layer relu, which would work in place but reads a copy of x (x_src_0_split_1, made by "
       "the split layer x_src_0_split) because layer r1 reads x before it. An in-place layer must "
       "be the first to read its bottom: move relu before r1, or give its top a name of its own."},
      {"in-place layer after two readers of a net input",
       data + Ip("r1", "data", "o1", 2) + Ip("r2", "data", "o2", 2) +
           "layers { layer { name: 'relu' type: 'relu' } bottom: 'data' top: 'data' }",
       "Duplicate blobs produced by multiple sources. Blob data is net input 0 and again top 0 of "
       "layer relu, which would work in place but reads a copy of data (data_input_0_split_2, "
       "made by the split layer data_input_0_split) because layers r1 and r2 read data before it. "
       "An in-place layer must be the first to read its bottom: move relu before r1 and r2, or "
       "give its top a name of its own."},
      {"a layer's own set-up check",
       data + "layers { layer { name: 'c' type: 'concat' } bottom: 'data' top: 'c' }",
       "Check failed: bottom.size() > 1 (1 vs. 1) Concat Layer takes at least two blobs as input. "
       "Layer c (concat) has 1 bottom."},
      {"unknown filler",
       data + "layers { layer { name: 'ip' type: 'innerproduct' num_output: 2 "
              "bias_filler { type: 'Gaussian' } } bottom: 'data' top: 'ip' }",
       "Check failed: false Unknown filler name: Gaussian (bias_filler of layer ip); the known "
       "names are \"constant\", \"gaussian\", \"positive_unitball\", \"uniform\", "
       "\"xavier\"."},
      {"one blobs_lr for two parameter blobs", data + Ip("ip", "data", "ip", 2, "blobs_lr: 1"),
       "Check failed: blobs_lr_size == layers_[i]->blobs().size() || blobs_lr_size == 0 "
       "Incorrect blobs lr size: should be either 0 or the same as the number of the layer's "
       "parameter blobs. Layer ip gives 1 blobs_lr value for its 2 parameter blobs; give none (1 "
       "each) or one per blob."},
      {"two blobs_lr for one parameter blob",
       data + Ip("ip", "data", "ip", 2, "biasterm: false blobs_lr: 1 blobs_lr: 1"),
       "Incorrect blobs lr size: should be either 0 or the same as the number of the layer's "
       "parameter blobs. Layer ip gives 2 blobs_lr values for its 1 parameter blob; give none"},
      {"negative learning rate", data + Ip("ip", "data", "ip", 2, "blobs_lr: 0 blobs_lr: -1"),
       "Check failed: local_lr >= 0. (-1 vs. 0) Layer ip: blobs_lr value 1 (of 2) must be 0 or "
       "more."},
      {"weight_decay count", data + Ip("ip", "data", "ip", 2, "weight_decay: 1"),
       "Check failed: layers_[i]->layer_param().weight_decay_size() == layer_blobs.size() (1 vs. "
       "2) Layer ip gives 1 weight_decay value for its 2 parameter blobs; give none (1 each) or "
       "one per blob."},
      {"negative weight decay",
       data + Ip("ip", "data", "ip", 2, "weight_decay: 1 weight_decay: -0.5"),
       "Check failed: local_decay >= 0. (-0.5 vs. 0) Layer ip: weight_decay value 1 (of 2) must "
       "be 0 or more."},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed outside EXPECT_FATAL, so a typing error in the description cannot pass for the
    // failure that the case expects.
    const NetParameter param = ParseNet(c.net);
    EXPECT_FATAL(Net<Dtype> net(param), c.text);
  }
}

// Checks which layers take part in the backward pass, and the multipliers collected for each
// parameter blob.
TYPED_TEST(NetTest, BackwardNeeds) {
  typedef TypeParam Dtype;
  const std::string data = Input("data", 1, 2, 1, 1);
  const std::string relu =
      "layers { layer { name: 'relu' type: 'relu' } bottom: 'data' "
      "top: 'r' } ";
  // needs has one entry per layer, lr one per parameter blob. Their lengths differ: two inner
  // products give 2 and 4 entries.
  struct NeedCase {
    std::string what;
    std::string net;
    std::vector<bool> needs;
    std::vector<float> lr;
  };
  // A layer needs backward if one of its own rates is positive, if a layer it reads from needs it,
  // or if force_backward is set. In the zero-rate case after a learning layer, b has rates {0, 0}
  // but must still run, since a gets its gradient through it.
  const NeedCase cases[] = {
      {"rates all zero",
       data + Ip("ip", "data", "ip", 2, "blobs_lr: 0 blobs_lr: 0"),
       {false},
       {0.f, 0.f}},
      {"one positive rate",
       data + Ip("ip", "data", "ip", 2, "blobs_lr: 0 blobs_lr: 0.5"),
       {true},
       {0.f, 0.5f}},
      {"no rates: parameters learn", data + Ip("ip", "data", "ip", 2), {true}, {1.f, 1.f}},
      {"a layer without parameters before the first with",
       data + relu + Ip("ip", "r", "ip", 2),
       {false, true},
       {1.f, 1.f}},
      {"the need passes down to a layer without parameters",
       data + Ip("ip", "data", "ip", 2) +
           "layers { layer { name: 'relu' type: 'relu' } bottom: 'ip' top: 'r' }",
       {true, true},
       {1.f, 1.f}},
      {"a zero-rate layer after one that learns",
       data + Ip("a", "data", "a", 2) + Ip("b", "a", "b", 2, "blobs_lr: 0 blobs_lr: 0"),
       {true, true},
       {1.f, 1.f, 0.f, 0.f}},
      {"force_backward",
       "force_backward: true " + data + relu + Ip("ip", "r", "ip", 2, "blobs_lr: 0 blobs_lr: 0"),
       {true, true},
       {0.f, 0.f}},
  };
  for (const NeedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Net<Dtype> net(ParseNet(c.net));
    EXPECT_EQ(net.layer_needs_backward(), c.needs);
    EXPECT_EQ(net.params_lr(), c.lr);
    // The decay multipliers default to 1 on their own account; a learning rate of 0 does not
    // change them.
    EXPECT_EQ(net.params_weight_decay(), std::vector<float>(c.lr.size(), 1.f));
  }
  LogCapture capture;
  // Rebuilds the first case under the log capture, so the entry with all rates zero has to stay at
  // index 0 of the table.
  Net<Dtype> net(ParseNet(cases[0].net));
  const std::vector<std::string> lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ip does not need backward computation."),
            lines.end());
  // Different values for weights and bias show that each one reaches its own blob, in the order
  // written.
  Net<Dtype> decay(ParseNet(data + Ip("ip", "data", "ip", 2, "weight_decay: 0.5 weight_decay: 0")));
  EXPECT_EQ(decay.params_weight_decay(), std::vector<float>({0.5f, 0.f}));
}

// Covers the constructor that takes a path instead of a parsed message. The three channels of the
// output confirm that the layer settings were read as well as the names.
TYPED_TEST(NetTest, ReadsItsDescriptionFromATextFile) {
  typedef TypeParam Dtype;
  testing::TempDir dir;
  const std::string path = dir.File("net.prototxt");
  WriteProtoToTextFile(
      ParseNet("name: 'from_file' " + Input("data", 1, 2, 1, 1) + Ip("ip", "data", "ip", 3)), path);
  Net<Dtype> net(path);
  EXPECT_EQ(net.name(), "from_file");
  EXPECT_EQ(net.layer_names(), std::vector<std::string>({"ip"}));
  EXPECT_EQ(net.output_blobs()[0]->channels(), 3);
}

// ---- passes ----

TYPED_TEST(NetTest, GradientsFlowBackThroughTheLayersAndSplits) {
  typedef TypeParam Dtype;
  // data feeds ip_a and (through the inserted split) ip_b; ip_a feeds ip_c.
  Net<Dtype> net(ParseNet("force_backward: true " + Input("data", 2, 3, 1, 1) +
                          Ip("ip_a", "data", "a", 4) + Ip("ip_b", "data", "b", 2) +
                          Ip("ip_c", "a", "c", 2)));
  // Guards the layer indices used below: with the split at 0, ip_a is 1, ip_b 2 and ip_c 3.
  ASSERT_EQ(net.layer_names()[0], "data_input_0_split");
  Blob<Dtype> input(2, 3, 1, 1);
  FillUniform(&input);
  const std::vector<Blob<Dtype>*>& outputs = net.Forward({&input});
  ASSERT_EQ(outputs.size(), 2u);  // b, c
  Blob<Dtype>* b = outputs[0];
  Blob<Dtype>* c = outputs[1];
  // There is no loss layer, so the gradients at both outputs are set by hand and Backward starts
  // from them. Random values in both make a swap of b and c visible.
  FillUniform(b, true);
  FillUniform(c, true);
  EXPECT_EQ(net.Backward(), Dtype(0));  // no loss layer

  const Blob<Dtype>& w_a = *net.layers()[1]->blobs()[0];
  const Blob<Dtype>& w_b = *net.layers()[2]->blobs()[0];
  const Blob<Dtype>& w_c = *net.layers()[3]->blobs()[0];
  // Copies the gradients into double vectors, so the reference sums carry less rounding than the
  // float version of the net.
  const std::vector<double> c_diff(c->cpu_diff(), c->cpu_diff() + c->count());
  const std::vector<double> b_diff(b->cpu_diff(), b->cpu_diff() + b->count());
  // Walks the chain in reverse by hand: c's gradient through w_c gives a's, which then goes
  // through w_a. The last argument is the batch size, 2.
  const std::vector<double> a_diff = BackThroughIp(c_diff, w_c, 2);
  ExpectNear(a_diff, *net.blobs()[2], true);  // the blob a, written by ip_c
  std::vector<double> data_diff = BackThroughIp(a_diff, w_a, 2);
  const std::vector<double> via_b = BackThroughIp(b_diff, w_b, 2);
  // data reaches the outputs by two routes, so its gradient is the sum of what ip_a and ip_b send
  // back. A split that passed on one copy's gradient would fail here.
  for (size_t i = 0; i < data_diff.size(); ++i) data_diff[i] += via_b[i];
  ExpectNear(data_diff, *net.input_blobs()[0], true);
  // ip_c's weight gradient: c diff^T x a.
  const Blob<Dtype>& a = *net.blobs()[2];
  // One row for each of ip_c's 2 outputs and one column for each of its 4 inputs. Every entry sums
  // over the 2 items of the batch, without dividing by the batch size.
  std::vector<double> w_c_diff(2 * 4, 0.0);
  for (int n = 0; n < 2; ++n) {
    for (int k = 0; k < 4; ++k) {
      for (int m = 0; m < 2; ++m)
        w_c_diff[n * 4 + k] += c_diff[m * 2 + n] * a.cpu_data()[m * 4 + k];
    }
  }
  ExpectNear(w_c_diff, w_c, true);
}

TYPED_TEST(NetTest, BackwardReturnsTheSumOfTheLosses) {
  typedef TypeParam Dtype;
  // Inner products without fillers give zero scores, so each softmax loss is log(classes); the
  // inner products and the label's split contribute 0.
  const auto scores = [](const std::string& name, int classes) {
    // Leaves out the fillers that Ip would add, because random scores would make the expected loss
    // depend on the draw. The layer name doubles as the top name.
    return "layers { layer { name: '" + name +
           "' type: 'innerproduct' num_output: " + std::to_string(classes) +
           " } bottom: 'data' top: '" + name + "' } ";
  };
  // The loss layer names no top. Its result leaves the net through the return value of Backward.
  const auto loss = [](const std::string& name, const std::string& scores) {
    return "layers { layer { name: '" + name + "' type: 'softmax_loss' } bottom: '" + scores +
           "' bottom: 'label' } ";
  };
  const std::string inputs = Input("data", 2, 3, 1, 1) + Input("label", 2, 1, 1, 1);
  Net<Dtype> one(ParseNet(inputs + scores("s4", 4) + loss("loss4", "s4")));
  Net<Dtype> two(ParseNet(inputs + scores("s4", 4) + scores("s2", 2) + loss("loss4", "s4") +
                          loss("loss2", "s2")));
  // Both data and label have two readers in this net, so two splits come first, in input order.
  // This confirms that the label's split, whose contribution should be 0, is present.
  ASSERT_EQ(two.layer_names()[1], "label_input_1_split");
  Blob<Dtype> data(2, 3, 1, 1), label(2, 1, 1, 1);
  FillUniform(&data);
  // The labels are class indices shared by both losses, so they must fit the smaller one: 0 or 1
  // for two classes.
  FillBlob<Dtype>(&label, {1, 0});
  const std::vector<Blob<Dtype>*> batch = {&data, &label};
  one.Forward(batch);
  // With four equal scores each class has probability 1/4, and the loss is log 4, about 1.386. A
  // batch of two gives the same number, since the loss is a mean over the items.
  EXPECT_TRUE(testing::Near(one.Backward(), std::log(4.0), Tolerance<Dtype>::kDeviceVsHost));
  // Adds the two losses, about 1.386 + 0.693 = 2.079. ForwardBackward covers both passes in one
  // call.
  EXPECT_TRUE(testing::Near(two.ForwardBackward(batch), std::log(4.0) + std::log(2.0),
                            Tolerance<Dtype>::kDeviceVsHost));
}

TYPED_TEST(NetTest, BackwardSkipsLayersThatNeedNoBackward) {
  typedef TypeParam Dtype;
  Net<Dtype> net(ParseNet(Input("data", 1, 2, 1, 1) +
                          "layers { layer { name: 'relu' type: 'relu' } bottom: 'data' "
                          "top: 'r' } " +
                          Ip("ip", "r", "ip", 2)));
  // The rest of the test means something just while relu is skipped and ip is not, so this is
  // asserted first.
  ASSERT_EQ(net.layer_needs_backward(), std::vector<bool>({false, true}));
  Blob<Dtype>* data = net.input_blobs()[0];
  FillBlob<Dtype>(data, {1, -1});
  Dtype* data_diff = data->mutable_cpu_diff();
  // The 7s are a marker. If relu's backward pass ran, it would overwrite them with gradients
  // derived from r.
  data_diff[0] = 7;
  data_diff[1] = 7;
  // Runs on the values already written into the net's own input blob; no batch is passed in.
  net.ForwardPrefilled();
  FillUniform(net.output_blobs()[0], true);
  EXPECT_EQ(net.Backward(), Dtype(0));
  EXPECT_EQ(BlobDiff(*data), std::vector<Dtype>({7, 7}));
  // The layer that ran wrote its bottom's gradient.
  ExpectNear(BackThroughIp(std::vector<double>(net.output_blobs()[0]->cpu_diff(),
                                               net.output_blobs()[0]->cpu_diff() + 2),
                           *net.params()[0], 1),
             *net.blobs()[1], true);
}

// Runs the same net with the same weights and batch in both modes, so the mode is the one thing
// that differs between the results.
TYPED_TEST(NetTest, DeviceAndHostPassesAgree) {
  typedef TypeParam Dtype;
  Net<Dtype> net(ParseNet("force_backward: true " + Input("data", 2, 3, 2, 1) +
                          Ip("ip_a", "data", "a", 4) + Ip("ip_b", "data", "b", 2) +
                          "layers { layer { name: 'cat' type: 'concat' } bottom: 'a' "
                          "bottom: 'b' top: 'cat' } " +
                          "layers { layer { name: 'relu' type: 'relu' } bottom: 'cat' "
                          "top: 'cat' } " +
                          Ip("ip_c", "cat", "c", 3)));
  Blob<Dtype> input(2, 3, 2, 1);
  FillUniform(&input);
  // Indexed by the mode itself, which requires that Norix::CPU and Norix::GPU are 0 and 1 in some
  // order.
  std::vector<Dtype> outputs[2], input_diffs[2];
  for (const Norix::Mode mode : {Norix::CPU, Norix::GPU}) {
    Norix::set_mode(mode);
    net.Forward({&input});
    outputs[mode] = BlobData(*net.output_blobs()[0]);
    // A fixed gradient for the 2 x 3 output, written again in each round so that both backward
    // passes start from the same numbers.
    const Dtype c_diff[6] = {0.5, -1, 2, 1, 0.25, -0.75};
    std::copy(c_diff, c_diff + 6, net.output_blobs()[0]->mutable_cpu_diff());
    net.Backward();
    input_diffs[mode] = BlobDiff(*net.input_blobs()[0]);
    // Two results that are all zero would agree with each other, so a backward pass that did
    // nothing has to be caught here. The 12 values are 2 x 3 x 2 x 1.
    ASSERT_NE(input_diffs[mode], std::vector<Dtype>(12, 0));
  }
  // Back to the fixture's mode before the comparison.
  Norix::set_mode(Norix::CPU);
  EXPECT_TRUE(testing::ArraysNear(outputs[0].data(), outputs[1].data(), 6,
                                  Tolerance<Dtype>::kDeviceVsHost));
  EXPECT_TRUE(testing::ArraysNear(input_diffs[0].data(), input_diffs[1].data(), 12,
                                  Tolerance<Dtype>::kDeviceVsHost));
}

TYPED_TEST(NetTest, ForwardWithBlobs) {
  typedef TypeParam Dtype;
  Net<Dtype> net(
      ParseNet(Input("data", 1, 3, 4, 4) + Input("label", 1, 1, 1, 1) + Ip("ip", "data", "ip", 2)));
  // label is filled directly and must survive the Forward call below, which brings a batch for
  // data alone.
  FillBlob<Dtype>(net.input_blobs()[1], {5});
  Blob<Dtype> data(1, 3, 4, 4);
  FillUniform(&data);
  // Gives the source blob gradients other than 0, so copying them along with the values would show
  // up in the diff check.
  FillUniform(&data, true);
  // Taken before Forward, to compare the address afterwards: the values have to be copied into the
  // existing buffer.
  const Dtype* input_buffer = net.input_blobs()[0]->cpu_data();
  // One blob for a net with two inputs is accepted. Blobs fill the inputs from the front, and the
  // remaining inputs keep their values.
  const std::vector<Blob<Dtype>*>& outputs = net.Forward({&data});
  // Compares addresses: Forward returns the net's own output vector, so the contents change with
  // the next pass.
  EXPECT_EQ(&outputs, &net.output_blobs());
  // Values only, into input 0 only, without new buffers.
  EXPECT_EQ(BlobData(*net.input_blobs()[0]), BlobData(data));
  EXPECT_EQ(BlobDiff(*net.input_blobs()[0]), std::vector<Dtype>(48, 0));
  EXPECT_EQ(net.input_blobs()[0]->cpu_data(), input_buffer);
  EXPECT_EQ(BlobData(*net.input_blobs()[1]), std::vector<Dtype>({5}));

  // too_many differs from the input in num alone, 2 instead of 1. Shapes must match exactly, so no
  // part of the batch is taken.
  Blob<Dtype> too_many(2, 3, 4, 4), label(1, 1, 1, 1);
  EXPECT_FATAL(net.Forward({&too_many}), "Trying to copy blobs of different sizes.");
  EXPECT_FATAL(net.Forward({&data, &label, &label}),
               "Check failed: bottom.size() <= net_input_blobs_.size() (3 vs. 2) Net::Forward was "
               "given 3 blobs for a net with 2 inputs.");
}

TYPED_TEST(NetTest, ForwardWithSerializedBlobs) {
  typedef TypeParam Dtype;
  Net<Dtype> net(
      ParseNet(Input("data", 1, 3, 2, 2) + Input("label", 1, 1, 1, 1) + Ip("ip", "data", "ip", 2)));
  Blob<Dtype> data(1, 3, 2, 2), label(1, 1, 1, 1);
  FillUniform(&data);
  FillBlob<Dtype>(&label, {3});
  BlobProtoVector in;
  // Blobs are added in input order, data then label, because the message carries no names to match
  // them by.
  data.ToProto(in.add_blobs());
  label.ToProto(in.add_blobs());
  BlobProtoVector out;
  ASSERT_TRUE(out.ParseFromString(net.Forward(in.SerializeAsString())));
  // The inputs took the stored values (the float values of the protos).
  EXPECT_EQ(BlobData(*net.input_blobs()[1]), std::vector<Dtype>({3}));
  for (int i = 0; i < 12; ++i) {
    // The message stores float. For a double net the input therefore holds the rounded value, and
    // the expected side needs the same cast.
    EXPECT_EQ(net.input_blobs()[0]->cpu_data()[i], static_cast<float>(data.cpu_data()[i]));
  }
  // One proto per output, in output order (ip, label), without gradients.
  ASSERT_EQ(out.blobs_size(), 2);
  const Blob<Dtype>& ip = *net.output_blobs()[0];
  EXPECT_EQ(out.blobs(0).channels(), 2);
  EXPECT_EQ(out.blobs(0).diff_size(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(out.blobs(0).data(i), static_cast<float>(ip.cpu_data()[i]));
  EXPECT_EQ(out.blobs(1).data(0), 3.f);

  // Unlike the overload that takes blobs, this one wants exactly one per input: a message with one
  // blob for two inputs is refused.
  BlobProtoVector one;
  data.ToProto(one.add_blobs());
  EXPECT_FATAL(net.Forward(one.SerializeAsString()),
               "Check failed: blob_proto_vec.blobs_size() == net_input_blobs_.size() (1 vs. 2) "
               "Incorrect input size.");
  // Each byte 0xff announces that another byte of the number follows, so the message ends in the
  // middle of its first tag and cannot be parsed. The length is given explicitly.
  EXPECT_FATAL(net.Forward(std::string("\xff\xff\xff", 3)),
               "Net::Forward: the input string is not a serialized BlobProtoVector.");
  BlobProtoVector reshaped = in;
  // Only the declared shape changes; the number of stored values stays the same. The shape
  // mismatch is what gets reported.
  reshaped.mutable_blobs(0)->set_num(2);
  EXPECT_FATAL(net.Forward(reshaped.SerializeAsString()),
               "Trying to copy blobs of different sizes.");
  // A blob written for another shape is refused, not cut to the input's count.
  BlobProtoVector extra = in;
  // label has one element, and the added value makes two.
  extra.mutable_blobs(1)->add_data(4);
  EXPECT_FATAL(net.Forward(extra.SerializeAsString()),
               "Net::Forward: input blob 1 of shape 1 x 1 x 1 x 1 (1 elements) holds 2 values: a "
               "stored blob holds exactly one value per element.");

  // Without inputs the argument is not looked at.
  Net<Dtype> empty(ParseNet("name: 'empty'"));
  BlobProtoVector none;
  // The bytes refused above pass here, since a net without inputs does not parse its argument. The
  // reply is a valid message with no blobs.
  ASSERT_TRUE(none.ParseFromString(empty.Forward(std::string("\xff\xff\xff", 3))));
  EXPECT_EQ(none.blobs_size(), 0);
}

// Update subtracts the gradient as it stands. All multipliers are 0 here, so applying them would
// leave the weights at {1, 2}.
TYPED_TEST(NetTest, UpdateIgnoresTheMultipliers) {
  typedef TypeParam Dtype;
  Net<Dtype> net(ParseNet(Input("data", 1, 2, 1, 1) + Ip("ip", "data", "ip", 1,
                                                         "blobs_lr: 0 blobs_lr: 0 weight_decay: 0 "
                                                         "weight_decay: 0")));
  for (const bool on_device : {false, true}) {
    SCOPED_TRACE(on_device ? "newest values on the device" : "newest values on the host");
    Blob<Dtype>* weights = net.params()[0].get();
    // Starts each round from the same values, because the previous round's update changed them.
    FillBlob<Dtype>(weights, {1, 2});
    weights->mutable_cpu_diff()[0] = 0.5;
    weights->mutable_cpu_diff()[1] = 0.5;
    // Asking for writable device data makes the device copy the newest one, while the gradient was
    // last written on the host. Update has to bring the two together.
    if (on_device) weights->mutable_gpu_data();
    net.Update();
    // 1 - 0.5 = 0.5 and 2 - 0.5 = 1.5. These are exact in binary, so no tolerance is needed.
    EXPECT_EQ(BlobData(*weights), std::vector<Dtype>({0.5, 1.5}));
  }
}

// ---- export and trained weights ----

NetParameter RoundTripNet() {
  // data feeds both ip1 and ip2, so the built net has a split in front and four layers. The
  // fillers draw new weights for each net built from this description, which lets two nets be told
  // apart before a load.
  return ParseNet("name: 'trained' force_backward: true " + Input("data", 2, 3, 1, 1) +
                  Ip("ip1", "data", "ip1", 5) + Ip("ip2", "data", "ip2", 4) +
                  Ip("ip3", "ip2", "ip3", 2));
}

TYPED_TEST(NetTest, ToProtoDescribesTheNetAsBuilt) {
  typedef TypeParam Dtype;
  Net<Dtype> net(RoundTripNet());
  NetParameter out;
  // Left over on purpose: ToProto must replace the message's contents, and appending would leave
  // two inputs.
  out.add_input("stale");
  net.ToProto(&out);
  EXPECT_EQ(out.name(), "trained");
  ASSERT_EQ(out.input_size(), 1);
  EXPECT_EQ(out.input(0), "data");
  // The exported message names the input but carries neither its sizes nor force_backward.
  EXPECT_EQ(out.input_dim_size(), 0);
  EXPECT_FALSE(out.has_force_backward());
  ASSERT_EQ(out.layers_size(), 4);
  // The inserted split is exported like any other layer, which moves ip1 to index 1, ip2 to 2 and
  // ip3 to 3. The bottoms show the rewired names.
  const LayerConnection& split = out.layers(0);
  EXPECT_EQ(split.layer().name(), "data_input_0_split");
  EXPECT_EQ(split.layer().type(), "split");
  EXPECT_EQ(split.layer().blobs_size(), 0);
  ASSERT_EQ(split.top_size(), 2);
  EXPECT_EQ(split.top(1), "data_input_0_split_1");
  EXPECT_EQ(out.layers(1).bottom(0), "data");
  EXPECT_EQ(out.layers(2).bottom(0), "data_input_0_split_1");
  EXPECT_EQ(out.layers(3).top(0), "ip3");
  const LayerParameter& ip1 = out.layers(1).layer();
  EXPECT_EQ(ip1.num_output(), 5u);
  ASSERT_EQ(ip1.blobs_size(), 2);
  EXPECT_EQ(ip1.blobs(0).height(), 5);
  EXPECT_EQ(ip1.blobs(0).width(), 3);
  // Gradients are left out unless the second argument asks for them.
  EXPECT_EQ(ip1.blobs(0).diff_size(), 0);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(ip1.blobs(0).data(i), static_cast<float>(net.params()[0]->cpu_data()[i]));
  }
  // Writes into the same message again. The earlier layers must be replaced, or layer 1 would
  // still be the copy without gradients. The 15 gradients match the 5 x 3 weights.
  net.ToProto(&out, true);
  EXPECT_EQ(out.layers(1).layer().blobs(0).diff_size(), 15);
}

TYPED_TEST(NetTest, TrainedWeightsRoundTripThroughAFile) {
  typedef TypeParam Dtype;
  Net<Dtype> trained(RoundTripNet());
  // Gives the parameters gradients other than 0, so that a stored gradient can be told from the
  // zeros of a new net.
  for (const auto& param : trained.params()) FillUniform(param.get(), true);
  for (const bool with_diff : {false, true}) {
    SCOPED_TRACE(with_diff ? "with gradients" : "values only");
    NetParameter stored;
    trained.ToProto(&stored, with_diff);
    testing::TempDir dir;
    WriteProtoToBinaryFile(stored, dir.File("weights"));
    Net<Dtype> fresh(RoundTripNet());
    ASSERT_EQ(fresh.params().size(), trained.params().size());
    // Shows that the two nets differ before the load. Otherwise the comparison below would pass
    // even if nothing were copied.
    EXPECT_NE(BlobData(*fresh.params()[0]), BlobData(*trained.params()[0]));
    // Kept to check that loading fills the existing blob, since the layers and params() share it.
    const Blob<Dtype>* weights = fresh.params()[0].get();
    fresh.CopyTrainedLayersFrom(dir.File("weights"));
    EXPECT_EQ(fresh.params()[0].get(), weights);  // the same blob objects, new values
    for (size_t p = 0; p < fresh.params().size(); ++p) {
      const Blob<Dtype>& got = *fresh.params()[p];
      const Blob<Dtype>& want = *trained.params()[p];
      ASSERT_EQ(got.count(), want.count());
      for (int i = 0; i < got.count(); ++i) {
        // The file stores float, so the loaded value equals the rounded one exactly, for float and
        // double nets alike.
        EXPECT_EQ(got.cpu_data()[i], static_cast<float>(want.cpu_data()[i])) << p << " " << i;
        // When the file has no gradients, those of the new net must stay 0.
        const Dtype diff = with_diff ? static_cast<float>(want.cpu_diff()[i]) : Dtype(0);
        EXPECT_EQ(got.cpu_diff()[i], diff) << p << " " << i;
      }
    }
  }
}

TYPED_TEST(NetTest, CopyTrainedLayersMatchesByName) {
  typedef TypeParam Dtype;
  // Two net layers named ip: only the first receives stored blobs.
  const NetParameter param =
      ParseNet(Input("data", 1, 2, 1, 1) + Ip("ip", "data", "a", 2) + Ip("ip", "a", "b", 2));
  Net<Dtype> net(param);
  const std::vector<Dtype> first = BlobData(*net.params()[0]);
  // Parameters 0 and 1 belong to the first layer named ip, 2 and 3 to the second, so this is the
  // second layer's weights.
  const std::vector<Dtype> second = BlobData(*net.params()[2]);
  NetParameter stored;
  net.ToProto(&stored);
  // Leaves one stored layer named ip for two net layers of that name.
  stored.mutable_layers()->RemoveLast();
  LayerParameter* ip = stored.mutable_layers(0)->mutable_layer();
  // Sets the four weights (2 x 2) to 1, a constant that shows which stored copy ended up in the
  // net.
  for (int i = 0; i < 4; ++i) ip->mutable_blobs(0)->set_data(i, 1);
  // A layer nobody is named like changes nothing and logs nothing, also when stored twice.
  NetParameter stranger = stored;
  stranger.mutable_layers(0)->mutable_layer()->set_name("nobody");
  stranger.add_layers()->CopyFrom(stranger.layers(0));
  {
    testing::LogLines log;
    net.CopyTrainedLayersFrom(stranger);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(BlobData(*net.params()[0]), first);
  // Several stored layers of one name: applied in turn, the last wins, with one WARNING for the
  // name however many copies there are.
  for (const Dtype value : {2, 3}) {
    LayerConnection* later = stored.add_layers();
    // Copies the first stored layer with its shapes and bias, then overwrites the weights. The
    // stored copies now carry 1, 2 and 3 in this order.
    later->CopyFrom(stored.layers(0));
    for (int i = 0; i < 4; ++i) later->mutable_layer()->mutable_blobs(0)->set_data(i, value);
  }
  {
    testing::LogLines log;
    net.CopyTrainedLayersFrom(stored);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"W The trained weights store layer ip 3 "
                                                    "times: each copy is applied in turn to the "
                                                    "net's layer ip, so the last one stays."});
  }
  // 3 is the value of the last copy. The second net layer named ip, compared next, keeps its
  // random weights.
  EXPECT_EQ(BlobData(*net.params()[0]), std::vector<Dtype>(4, 3));
  EXPECT_EQ(BlobData(*net.params()[2]), second);
}

TYPED_TEST(NetTest, CopyTrainedLayersRefusesMismatches) {
  typedef TypeParam Dtype;
  // ip1: weights 1 x 1 x 5 x 3, bias 1 x 1 x 1 x 5.
  Net<Dtype> net(ParseNet(Input("data", 1, 3, 1, 1) + Ip("ip1", "data", "ip1", 5)));
  NetParameter stored;
  net.ToProto(&stored);
  {
    NetParameter fewer = stored;
    // Drops the bias, leaving one stored blob for a layer that has two.
    fewer.mutable_layers(0)->mutable_layer()->mutable_blobs()->RemoveLast();
    EXPECT_FATAL(net.CopyTrainedLayersFrom(fewer),
                 "Check failed: target_blobs.size() == source_layer.blobs_size() (2 vs. 1) "
                 "Incompatible number of blobs for layer ip1");
  }
  // shape holds num, channels, height and width in the order in which they are set below.
  struct ShapeCase {
    int blob;
    int shape[4];
    const char* text;
  };
  // The expected numbers read net first, stored second. The stored values are left as they were,
  // so most of these shapes do not fit the value count either; the shape mismatch is still the one
  // reported, which means shapes are compared before values are counted.
  const ShapeCase cases[] = {
      {0,
       {2, 1, 5, 3},
       "Check failed: target_blobs[j]->num() == source_layer.blobs(j).num() (1 vs. 2)"},
      {0,
       {1, 3, 5, 3},
       "Check failed: target_blobs[j]->channels() == source_layer.blobs(j).channels() (1 vs. 3)"},
      {0,
       {1, 1, 11, 3},
       "Check failed: target_blobs[j]->height() == source_layer.blobs(j).height() (5 vs. 11)"},
      {0,
       {1, 1, 5, 4},
       "Check failed: target_blobs[j]->width() == source_layer.blobs(j).width() (3 vs. 4)"},
      {1,
       {1, 1, 1, 6},
       "Check failed: target_blobs[j]->width() == source_layer.blobs(j).width() (5 vs. 6)"},
      // The first failing dimension is reported.
      {0,
       {1, 2, 11, 3},
       "Check failed: target_blobs[j]->channels() == source_layer.blobs(j).channels() (1 vs. 2)"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case changes a new copy, so one wrong shape does not carry over into the next case.
    NetParameter reshaped = stored;
    BlobProto* blob = reshaped.mutable_layers(0)->mutable_layer()->mutable_blobs(c.blob);
    blob->set_num(c.shape[0]);
    blob->set_channels(c.shape[1]);
    blob->set_height(c.shape[2]);
    blob->set_width(c.shape[3]);
    EXPECT_FATAL(net.CopyTrainedLayersFrom(reshaped), c.text);
  }
}

// A stored blob of the right shape must hold one value per element, and gradients not at all or
// one per element: more values mean weights written for another shape, and were ignored.
TYPED_TEST(NetTest, CopyTrainedLayersRefusesValueCountsOtherThanTheShapes) {
  typedef TypeParam Dtype;
  Net<Dtype> net(ParseNet(Input("data", 1, 3, 1, 1) + Ip("ip1", "data", "ip1", 5)));
  NetParameter stored;
  net.ToProto(&stored);
  struct Case {
    int blob;
    int extra_data;  // values added (or, negative, removed)
    int diff;        // gradient values written
    const char* text;
  };
  // The bias has 5 values and 2 more make 7; the weights have 15 and one less makes 14. The last
  // case keeps the values right and adds 16 gradients where 0 or 15 are allowed.
  const Case cases[] = {
      {1, 2, 0,
       "Layer ip1: trained blob 1 of shape 1 x 1 x 1 x 5 (5 elements) holds 7 values: a stored "
       "blob holds exactly one value per element."},
      {0, -1, 0, "Layer ip1: trained blob 0 of shape 1 x 1 x 5 x 3 (15 elements) holds 14 values"},
      {0, 0, 16,
       "Layer ip1: trained blob 0 of shape 1 x 1 x 5 x 3 (15 elements) holds 16 gradient values: "
       "a stored blob holds none or one per element."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NetParameter changed = stored;
    BlobProto* blob = changed.mutable_layers(0)->mutable_layer()->mutable_blobs(c.blob);
    // The sign of extra_data selects the loop that runs: 2 appends two values here, -1 removes one
    // in the next loop, and 0 passes through both.
    for (int i = 0; i < c.extra_data; ++i) blob->add_data(1);
    for (int i = 0; i > c.extra_data; --i) blob->mutable_data()->RemoveLast();
    for (int i = 0; i < c.diff; ++i) blob->add_diff(1);
    EXPECT_FATAL(net.CopyTrainedLayersFrom(changed), c.text);
    // Stored blobs carried by a description are refused alike.
    NetParameter description = ParseNet(Input("data", 1, 3, 1, 1) + Ip("ip1", "data", "ip1", 5));
    *description.mutable_layers(0)->mutable_layer() = changed.layers(0).layer();
    // The constructor's message differs from the loader's in one word. Seven characters are
    // replaced, the length of "trained", and the rest of the text has to match as it stands.
    std::string as_stored = c.text;
    as_stored.replace(as_stored.find("trained"), 7, "stored");
    EXPECT_FATAL(Net<Dtype>{description}, as_stored);
  }
}

}  // namespace
}  // namespace norix
