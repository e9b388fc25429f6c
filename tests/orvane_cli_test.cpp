// The orvane program as a user runs it: the built binary (NORIX_ORVANE_PATH) on a tiny linear
// net, one case per command line, checking the exit status, the log and the label that the
// PNG file names carry.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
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

// The tiny net's inputs, its "hmc_data" layer and its "ip" layer of 10 scores.
const char kNetHead[] =
    "name: \"tiny\"\n"
    "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 2 input_dim: 2\n"
    "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
    "force_backward: true\n"
    "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" "
    "bottom: \"label\" top: \"data\" top: \"data_label\" }\n";

// An "innerproduct" layer of 10 outputs, with stored blobs when blobs is not empty.
std::string IpLayer(const std::string& name, const std::string& bottom, const std::string& top,
                    const std::string& blobs = "") {
  return "layers { layer { name: \"" + name + "\" type: \"innerproduct\" num_output: 10 " + blobs +
         "} bottom: \"" + bottom + "\" top: \"" + top + "\" }\n";
}

std::string EnergyLayer(const std::string& scores) {
  return "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"" + scores +
         "\" bottom: \"data_label\" top: \"energy\" }\n";
}

// Stored blobs, in text format, of a layer of 10 outputs over 10 inputs: weights of value
// (value_at_3 at index 3) and zero biases.
std::string StoredBlobsText(const std::string& value, const std::string& value_at_3) {
  std::string text = "blobs { num: 1 channels: 1 height: 10 width: 10";
  for (int i = 0; i < 100; ++i) text += " data: " + (i == 3 ? value_at_3 : value);
  text += " } blobs { num: 1 channels: 1 height: 1 width: 10";
  for (int i = 0; i < 10; ++i) text += " data: 0";
  return text + " } ";
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The names of the entries of dir, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Settings, net description and weights of a tiny linear sampler (2 samples of 1 x 2 x 2,
// 10 classes), writing its snapshots into out/ of the directory.
class OrvaneCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_.File("out");
    std::filesystem::create_directory(out_);
    const std::string net_path = dir_.File("net.prototxt");
    std::ofstream(net_path) << kNetHead << IpLayer("ip", "data", "scores") << EnergyLayer("scores");
    base_settings_ = SamplerSettings(net_path, kDisplay, out_);
    settings_ = WriteSettings({});
    weights_ = WriteWeights(0);
  }

  // The settings with the fields of changes (field -> value as written) replaced or added.
  std::string WriteSettings(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> fields = base_settings_;
    for (const auto& change : changes) fields[change.first] = change.second;
    const std::string path = dir_.File("settings" + std::to_string(files_++) + ".prototxt");
    WriteSamplerSettings(fields, path);
    return path;
  }

  // The trained weights of layer "ip", each moved by offset.
  std::string WriteWeights(const float offset) {
    NetParameter weights;
    LayerParameter* layer = weights.add_layers()->mutable_layer();
    layer->set_name("ip");
    BlobProto* w = layer->add_blobs();
    w->set_num(1);
    w->set_channels(1);
    w->set_height(kClasses);
    w->set_width(4);
    for (int i = 0; i < kClasses * 4; ++i) w->add_data(0.01f * (i % 7) - 0.02f + offset);
    BlobProto* b = layer->add_blobs();
    b->set_num(1);
    b->set_channels(1);
    b->set_height(1);
    b->set_width(kClasses);
    for (int i = 0; i < kClasses; ++i) b->add_data(0.f);
    const std::string path = dir_.File("net" + std::to_string(files_++) + ".weights");
    WriteProtoToBinaryFile(weights, path);
    return path;
  }

  // Replaces the placeholders SETTINGS and WEIGHTS by the paths.
  std::vector<std::string> Args(const std::vector<std::string>& pattern) const {
    std::vector<std::string> args;
    for (const std::string& arg : pattern) {
      args.push_back(arg == "SETTINGS" ? settings_ : arg == "WEIGHTS" ? weights_ : arg);
    }
    return args;
  }

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = RunOptions()) {
    return RunOrvane(args, dir_.File("log" + std::to_string(files_++)), options);
  }

  TempDir dir_;
  std::string out_;
  std::string settings_;
  std::string weights_;
  std::map<std::string, std::string> base_settings_;
  int files_ = 0;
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
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " '" + arg + "'";
    SCOPED_TRACE("orvane" + shown);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    const RunResult run = Run(Args(c.args));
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

// -h or --help anywhere on the command line: the usage and where the settings are described,
// on the terminal, and nothing else is read or done.
TEST_F(OrvaneCliTest, HelpAnywhereOnTheCommandLine) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"-h"},
      {"--help"},
      {"-h", "x"},
      {"x", "--help"},
      {"SETTINGS", "WEIGHTS", "-h"},
      {"--help", "WEIGHTS", "7", "extra"},
      {"missing.prototxt", "-h", "7"},
  };
  for (const std::vector<std::string>& args : command_lines) {
    std::string shown;
    for (const std::string& arg : args) shown += " '" + arg + "'";
    SCOPED_TRACE("orvane" + shown);
    const RunResult run = Run(Args(args));
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Usage: orvane visualizer_proto_file net_file [label]\n"))
        << run.log;
    EXPECT_TRUE(Contains(run.log, "docs/sampler-settings.md")) << run.log;
    EXPECT_FALSE(Contains(run.log, "Starting visualization")) << run.log;
    EXPECT_FALSE(Contains(run.log, "File not found")) << run.log;
    EXPECT_TRUE(Entries(out_).empty());
  }
}

// The log goes to the terminal unless log files are asked for, and only then are files written
// (into GLOG_log_dir, else into $TMPDIR).
TEST_F(OrvaneCliTest, LogsToTheTerminalUnlessFilesAreAskedFor) {
  const std::string tmp = dir_.File("tmp");
  const std::string logs = dir_.File("logs");
  struct Case {
    std::vector<std::string> environment;
    bool on_terminal;
    // Where the INFO log file goes; empty for none.
    std::string log_dir;
  };
  const Case cases[] = {
      {{}, true, ""},
      {{"GLOG_logtostderr=1"}, true, ""},
      {{"GLOG_log_dir=" + logs}, false, logs},
      {{"GLOG_logtostderr=0"}, false, tmp},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& variable : c.environment) shown += " " + variable;
    SCOPED_TRACE("environment" + shown);
    for (const std::string& dir : {tmp, logs}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directory(dir);
    }
    RunOptions options;
    options.environment = c.environment;
    options.environment.push_back("TMPDIR=" + tmp);
    const RunResult run = Run({settings_, weights_}, options);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(CountLines(run.log, 'I', "Visualization Done."), c.on_terminal ? 2 : 0) << run.log;
    for (const std::string& dir : {tmp, logs}) {
      std::vector<std::string> info_logs;
      for (const std::string& name : Entries(dir)) {
        // The log file itself, not glog's link to it.
        const bool file =
            std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/" + name));
        if (file && Contains(name, "orvane") && Contains(name, "INFO")) info_logs.push_back(name);
      }
      EXPECT_EQ(Entries(dir).empty(), dir != c.log_dir) << dir;
      if (dir == c.log_dir) {
        EXPECT_FALSE(info_logs.empty()) << dir;
        std::string text;
        for (const std::string& name : info_logs) {
          std::ifstream in(dir + "/" + name);
          std::stringstream content;
          content << in.rdbuf();
          text += content.str();
        }
        EXPECT_EQ(CountLines(text, 'I', "Visualization Done."), 2) << text;
      }
    }
  }
}

// Whatever stands under a snapshot's name is replaced by the snapshot, never opened: a FIFO
// (which a write would wait on for ever; the alarm ends such a run), a link (whose target stays
// as it was) or an older file. No other file is left in the directory.
TEST_F(OrvaneCliTest, SnapshotNamesTakenByOtherFiles) {
  const std::string name = out_ + "/display_4_iter_1_step_3_sample_0.png";
  const std::string target = dir_.File("target.txt");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }},
      {"a link",
       [&] {
         std::ofstream(target) << "keep";
         std::filesystem::create_symlink(target, name);
       }},
      {"an older file", [&] { std::ofstream(name) << "older"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    c.make();
    RunOptions options;
    options.alarm_seconds = 120;
    const RunResult run = Run({settings_, weights_}, options);
    EXPECT_EQ(run.signal, 0) << run.log;
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_THAT(Entries(out_), ::testing::ElementsAre("display_4_iter_1_step_3_sample_0.png",
                                                      "display_4_iter_1_step_3_sample_1.png"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(name)));
    const cv::Mat image = cv::imread(name, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(image.rows, 2);
    EXPECT_EQ(image.cols, 2);
    struct stat file;
    ASSERT_EQ(stat(name.c_str(), &file), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(file.st_mode & 0777, 0666 & ~mask) << "a normal file of the user's umask";
  }
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

// Settings that are finite one by one but overflow where the sampler combines them (in float):
// refused before the first iteration when the rates or the momenta's scale overflow, else at the
// first iteration whose proposals all have a not-a-number Metropolis value, or whose current
// sample has no finite energy. Never exit 0 with not-a-number images.
TEST_F(OrvaneCliTest, SettingsThatOverflow) {
  struct Case {
    std::map<std::string, std::string> settings;
    float weight_offset;
    std::string message;
    bool before_the_first_iteration;
  };
  const std::string rate_end =
      " in float: the samples would leave the finite numbers at the "
      "first update.";
  const std::string every_proposal =
      "Iteration 1: the Metropolis value of every proposal (2 of 2) is not a number: the "
      "trajectories left the finite numbers, so no sample can move. The settings ";
  const Case cases[] = {
      {{{"gamma", "1e-42"}},
       0,
       "The sampler settings base_lr = 0.1, gamma = 1.00053e-42, power = 1, sigma = 1, stepsize "
       "= 2 make the rate of the sample moves, base_lr / gamma, inf" +
           rate_end,
       true},
      {{{"sigma", "1e-42"}},
       0,
       "The sampler settings base_lr = 0.1, gamma = 1, power = 1, sigma = 1.00053e-42, stepsize "
       "= 2 make the rate of the prior in the momenta, base_lr / sigma, -inf" +
           rate_end,
       true},
      {{{"base_lr", "3e38"}, {"power", "50"}},
       0,
       "The sampler settings base_lr = 3e+38, gamma = 1, power = 50, sigma = 1, stepsize = 2 make "
       "the rate of the energy gradient in the momenta, power * base_lr, -inf" +
           rate_end,
       true},
      {{{"gamma", "3e38"}},
       0,
       "The sampler setting gamma = 3e+38 (variance of the momenta) makes the kinetic sum of a "
       "sample's 4 momenta, about gamma x 4 / 2, inf in float: the Metropolis test could not "
       "compare the states.",
       true},
      {{{"base_lr", "3e38"}},
       0,
       every_proposal +
           "base_lr = 3e+38, gamma = 1, power = 1, sigma = 1, stepsize = 2 make them overflow; a "
           "smaller base_lr, power or gamma keeps them finite.",
       false},
      {{{"power", "3e38"}},
       0,
       every_proposal + "base_lr = 0.1, gamma = 1, power = 3e+38, sigma = 1, stepsize = 2",
       false},
      // Finite weights whose scores overflow at the first sample.
      {{},
       3e38f,
       "Iteration 1: the energy of the current sample 0 (value 0 of the net's first output) is "
       "-inf: the net gives the state the run would return to no finite energy (settings base_lr "
       "= 0.1, gamma = 1, power = 1, sigma = 1, stepsize = 2).",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string weights = c.weight_offset == 0 ? weights_ : WriteWeights(c.weight_offset);
    const RunResult run = Run({WriteSettings(c.settings), weights});
    EXPECT_EQ(run.signal, SIGABRT) << run.log;
    EXPECT_EQ(CountLines(run.log, 'F', c.message), 1) << run.log;
    EXPECT_EQ(Contains(run.log, "Iter: 1"), !c.before_the_first_iteration) << run.log;
    EXPECT_TRUE(Entries(out_).empty());
  }
}

// Blobs stored in the net description are checked as trained weights are, for the layers that
// the weights file leaves out; where the weights file replaces them, they do not matter.
TEST_F(OrvaneCliTest, NotFiniteBlobsInTheNetDescription) {
  struct Case {
    const char* name;
    std::string layers;
    // The fatal message; empty when the run goes through.
    std::string message;
  };
  const std::string net = dir_.File("stored.prototxt");
  const Case cases[] = {
      {"nan in a layer the weights leave out",
       IpLayer("ip", "data", "scores") +
           IpLayer("ip2", "scores", "scores2", StoredBlobsText("0.01", "nan")) +
           EnergyLayer("scores2"),
       "Layer ip2: stored blob 0 of the net description " + net +
           " holds nan at index 3: trained values must be finite."},
      {"-inf in a layer the weights leave out",
       IpLayer("ip", "data", "scores") +
           IpLayer("ip2", "scores", "scores2", StoredBlobsText("-inf", "0")) +
           EnergyLayer("scores2"),
       "Layer ip2: stored blob 0 of the net description " + net + " holds -inf at index 0"},
      {"finite stored blobs",
       IpLayer("ip", "data", "scores") +
           IpLayer("ip2", "scores", "scores2", StoredBlobsText("0.01", "0.02")) +
           EnergyLayer("scores2"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    std::ofstream(net) << kNetHead << c.layers;
    const RunResult run = Run({WriteSettings({{"train_net", Quoted(net)}}), weights_});
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0) << run.log;
      EXPECT_EQ(Entries(out_).size(), 2u);
    } else {
      EXPECT_EQ(run.signal, SIGABRT) << run.log;
      EXPECT_EQ(CountLines(run.log, 'F', c.message), 1) << run.log;
      EXPECT_TRUE(Entries(out_).empty());
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
