// The orvane program as a user runs it: the built binary (NORIX_ORVANE_PATH) on a tiny linear
// net, one case per command line, checking the exit status, the log and the label that the
// PNG file names carry.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "support/norix_test.hpp"
#include "support/orvane_run.hpp"

namespace norix {
namespace testing {
namespace {

constexpr int kDisplay = 4;
constexpr int kClasses = 10;

// The label part of every PNG file in dir, e.g. "7" for display_7_iter_1_step_3_sample_0.png.
std::vector<std::string> LabelsOfPngFiles(const std::string& dir) {
  std::vector<std::string> labels;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".png") continue;
    const std::string head = "display_";
    const size_t end = name.find("_iter_1_step_3_sample_");
    if (name.rfind(head, 0) != 0 || end == std::string::npos) {
      labels.push_back("unexpected name " + name);
    } else {
      labels.push_back(name.substr(head.size(), end - head.size()));
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// Settings, net description and weights of a tiny linear sampler (2 samples of 1 x 2 x 2,
// 10 classes), writing its snapshots into out/ of the directory.
class OrvaneCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_.File("out");
    std::filesystem::create_directory(out_);
    const std::string net_path = dir_.File("net.prototxt");
    std::ofstream(net_path)
        << "name: \"tiny\"\n"
           "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 2 input_dim: 2\n"
           "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
           "force_backward: true\n"
           "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" "
           "bottom: \"label\" top: \"data\" top: \"data_label\" }\n"
           "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 10 } "
           "bottom: \"data\" top: \"scores\" }\n"
           "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"scores\" "
           "bottom: \"data_label\" top: \"energy\" }\n";
    settings_ = dir_.File("settings.prototxt");
    std::ofstream(settings_) << "train_net: \"" << net_path << "\"\n"
                             << "display: " << kDisplay << "\n"
                             << "max_iter: 1\nlr_policy: \"fixed\"\nbase_lr: 0.1\n"
                             << "gamma: 1\npower: 1\nsigma: 1\nstepsize: 2\nsnapshot: 1\n"
                             << "snapshot_prefix: \"" << out_ << "/\"\n";
    NetParameter weights;
    LayerParameter* layer = weights.add_layers()->mutable_layer();
    layer->set_name("ip");
    BlobProto* w = layer->add_blobs();
    w->set_num(1);
    w->set_channels(1);
    w->set_height(kClasses);
    w->set_width(4);
    for (int i = 0; i < kClasses * 4; ++i) w->add_data(0.01f * (i % 7) - 0.02f);
    BlobProto* b = layer->add_blobs();
    b->set_num(1);
    b->set_channels(1);
    b->set_height(1);
    b->set_width(kClasses);
    for (int i = 0; i < kClasses; ++i) b->add_data(0.f);
    weights_ = dir_.File("net.weights");
    WriteProtoToBinaryFile(weights, weights_);
  }

  // Replaces the placeholders SETTINGS and WEIGHTS by the paths.
  std::vector<std::string> Args(const std::vector<std::string>& pattern) const {
    std::vector<std::string> args;
    for (const std::string& arg : pattern) {
      args.push_back(arg == "SETTINGS" ? settings_ : arg == "WEIGHTS" ? weights_ : arg);
    }
    return args;
  }

  TempDir dir_;
  std::string out_;
  std::string settings_;
  std::string weights_;
};

TEST_F(OrvaneCliTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // The label in the file names; empty when no file may be written.
    std::string label;
    // An ERROR line (or, for an aborted run, any line) that must appear.
    std::string message;
  };
  const std::string usage = "Usage: orvane visualizer_proto_file net_file";
  const std::string not_a_label = "is not a whole decimal number from -2147483648 to 2147483647";
  const std::string display = std::to_string(kDisplay);
  const Case cases[] = {
      {{}, 1, "", usage},
      {{"SETTINGS"}, 1, "", usage},
      {{"SETTINGS", "WEIGHTS"}, 0, display, ""},
      {{"SETTINGS", "WEIGHTS", "7"}, 0, "7", ""},
      {{"SETTINGS", "WEIGHTS", "0"}, 0, "0", ""},
      {{"SETTINGS", "WEIGHTS", "+5"}, 0, "5", ""},
      {{"SETTINGS", "WEIGHTS", "09"}, 0, "9", ""},
      {{"SETTINGS", "WEIGHTS", "-3"}, 0, display, ""},
      {{"SETTINGS", "WEIGHTS", "-2147483648"}, 0, display, ""},
      {{"SETTINGS", "WEIGHTS", "7", "extra"}, 1, "", "at most three arguments"},
      {{"SETTINGS", "WEIGHTS", "abc"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", "12abc"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", ""}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", "-"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", " 7"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", "1.5"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", "2147483648"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", "-2147483649"}, 1, "", not_a_label},
      {{"SETTINGS", "WEIGHTS", "4294967297"}, 1, "", not_a_label},
      // A well-formed label the net has no class for: refused by the loss layer, which names
      // the label as it was typed.
      {{"SETTINGS", "WEIGHTS", "10"}, kAborted, "", "label 10 is not a class index"},
      {{"SETTINGS", "WEIGHTS", "16777216"},
       kAborted,
       "",
       "HMC Loss Layer: label 16777216 is not a class index in [0, 10) for 10 classes."},
      // A label that the float label input cannot hold would name another class.
      {{"SETTINGS", "WEIGHTS", "2147483647"},
       kAborted,
       "",
       "The label 2147483647 has no exact float value: the net's label input would hold "
       "2147483648, another class. Labels from -16777216 to 16777216 (2^24) are exact."},
      {{"SETTINGS", "WEIGHTS", "16777217"},
       kAborted,
       "",
       "The label 16777217 has no exact float value: the net's label input would hold 16777216"},
      {{"missing.prototxt", "WEIGHTS"}, kAborted, "", "File not found: missing.prototxt"},
      {{"SETTINGS", "missing.weights"}, kAborted, "", "File not found: missing.weights"},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " '" + arg + "'";
    SCOPED_TRACE("orvane" + shown);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    const RunResult run = RunOrvane(Args(c.args), dir_.File("log" + std::to_string(index++)));
    EXPECT_EQ(run.status, c.status) << run.log;
    if (c.label.empty()) {
      EXPECT_TRUE(LabelsOfPngFiles(out_).empty());
    } else {
      EXPECT_THAT(LabelsOfPngFiles(out_), ::testing::ElementsAre(c.label));
      EXPECT_EQ(CountLines(run.log, 'I', "Visualizing " + weights_), 1) << run.log;
      // Once at the end of the run, once by the program.
      EXPECT_EQ(CountLines(run.log, 'I', "Visualization Done."), 2) << run.log;
    }
    if (c.status == kAborted) {
      EXPECT_NE(run.log.find(c.message), std::string::npos) << run.log;
    } else if (!c.message.empty()) {
      EXPECT_EQ(CountLines(run.log, 'E', c.message), 1) << run.log;
      // Bad command lines stop before anything is read.
      EXPECT_EQ(run.log.find("Starting visualization"), std::string::npos) << run.log;
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
