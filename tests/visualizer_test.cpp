// The sampler on a tiny linear net (hmc_data -> innerproduct with stored weights -> hmc_loss),
// whose energy gradient is known in closed form: one Monte Carlo iteration is recomputed here
// step by step from the same momenta and the same draw of rand().
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/proto/norix.pb.h"
#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/visualizer.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// Exposes the sampler's state.
template <typename Dtype>
class VisualizerProbe : public Visualizer<Dtype> {
 public:
  explicit VisualizerProbe(const SolverParameter& param) : Visualizer<Dtype>(param) {}
  Blob<Dtype>& sample() { return this->sample_; }
  Blob<Dtype>& momentum() { return this->momentum_; }
  Blob<Dtype>& saved_sample() { return this->saved_sample_; }
  Blob<Dtype>& saved_momentum() { return this->saved_momentum_; }
  Blob<Dtype>& label() { return this->label_; }
  int target_label() const { return this->target_label_; }
  // Puts the sampler at a chosen label, iteration and step without a run, so that MonteCarlo() and
  // Snapshot() can be called directly. The values show up in their results: SetPosition(3, 4, 5)
  // gives the file name part display_3_iter_4_step_5, and iteration 1 appears in the fatal
  // messages of the Metropolis test.
  void SetPosition(int label, int iter, int step) {
    this->target_label_ = label;
    this->iter_ = iter;
    this->step_ = step;
  }
};

// WARNING and ERROR lines logged while the object lives.
class WarningCapture : public google::LogSink {
 public:
  // glog keeps the bare pointer it is given, so the destructor has to take the sink out again
  // before the object goes away. Declare the capture before the code whose lines it should see.
  WarningCapture() { google::AddLogSink(this); }
  ~WarningCapture() override { google::RemoveLogSink(this); }
  // glog calls this on the thread that logs the line, so two calls can overlap with each other and
  // with a reader; lines_ is touched only under the mutex.
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, size_t message_len) override {
    // Lower severities are dropped before the lock is taken, so ordinary INFO output costs nothing
    // here.
    if (severity < google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The two-character level mark is what Count() matches first. Everything above WARNING gets "E
    // ".
    lines_.push_back(std::string(severity == google::GLOG_WARNING ? "W " : "E ") +
                     std::string(message, message_len));
  }
  // Returns a copy made under the lock. Count() can then walk it unlocked while send() goes on
  // appending; a reference could be invalidated by the next push_back.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The first two characters of the argument are the level mark and the rest is text to find
  // anywhere in the line: "W No gradient" matches lines that start with "W " and contain "No
  // gradient". It counts lines, not occurrences. The argument needs at least two characters, or
  // substr(2) throws.
  int Count(const std::string& level_and_text) {
    int n = 0;
    for (const std::string& line : lines()) {
      if (line.rfind(level_and_text.substr(0, 2), 0) == 0 &&
          line.find(level_and_text.substr(2)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper: the
// caller goes on, with the failure recorded. A path that cannot be opened leaves the stream in a
// failed state, so the check after the write catches it too.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The shape of the tiny net and its fixed parameters.
struct TinyNet {
  // The defaults give two samples of 1 x 2 x 2, so dim() is 4 and a whole batch holds 8 values.
  // The Metropolis tests write their states as lists of 8 and depend on these numbers.
  int num = 2;
  int channels = 1;
  int height = 2;
  int width = 2;
  int classes = 3;
  int label_values = 1;  // per sample
  // Asks the net to carry gradients back to its inputs. Without it no gradient reaches the sample,
  // and the sampler warns when it is built.
  bool force_backward = true;
  int dim() const { return channels * height * width; }
  // Weights (classes x dim) and biases.
  double Weight(int k, int j) const { return 0.25 * (k + 1) - 0.15 * j + 0.05 * k * j; }
  // With the default width, class 1 has the weights 0.5, 0.4, 0.3, 0.2 and the bias -0.1. The rows
  // differ from class to class and from index to index, so a mixed-up row, column or label changes
  // the result.
  double Bias(int k) const { return 0.1 * k - 0.2; }

  // The order matters in two places. The sampler moves the first input and sets the second to the
  // label, so "sample" comes before "label". Layer "ip" is the second layer, which
  // StoredBlobsWithoutWeightsFile relies on when it edits layer 1.
  std::string Description() const {
    std::ostringstream text;
    text << "name: \"tiny\"\n"
         << "input: \"sample\"\n"
         << "input_dim: " << num << " input_dim: " << channels << " input_dim: " << height
         << " input_dim: " << width << "\n"
         << "input: \"label\"\n"
         << "input_dim: " << num << " input_dim: " << label_values << " input_dim: 1 input_dim: 1\n"
         << "force_backward: " << (force_backward ? "true" : "false") << "\n"
         << "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" "
            "bottom: \"label\" top: \"data\" top: \"data_label\" }\n"
         << "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: " << classes
         << " } bottom: \"data\" top: \"scores\" }\n"
         << "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"scores\" "
            "bottom: \"data_label\" top: \"energy\" }\n";
    return text.str();
  }

  // The trained weights of layer "ip" (and, optionally, only of a layer of another name).
  NetParameter Weights(const std::string& layer_name = "ip") const {
    // Builds a net of one layer that carries only values. They are matched to the described net by
    // layer name, so the default "ip" has to stay equal to the name in Description(); any other
    // name leaves "ip" untrained.
    NetParameter param;
    LayerParameter* layer = param.add_layers()->mutable_layer();
    layer->set_name(layer_name);
    layer->set_type("innerproduct");
    // Blob 0 holds the weights and blob 1 the biases. The values are added row by row, so the
    // weight of class k for input j lands at index k * dim() + j.
    BlobProto* weights = layer->add_blobs();
    weights->set_num(1);
    weights->set_channels(1);
    weights->set_height(classes);
    weights->set_width(dim());
    for (int k = 0; k < classes; ++k) {
      // Stored in single precision. The double runs see these rounded values as well, which is why
      // the expected values are also passed through float.
      for (int j = 0; j < dim(); ++j) weights->add_data(static_cast<float>(Weight(k, j)));
    }
    BlobProto* bias = layer->add_blobs();
    bias->set_num(1);
    bias->set_channels(1);
    bias->set_height(1);
    bias->set_width(classes);
    for (int k = 0; k < classes; ++k) bias->add_data(static_cast<float>(Bias(k)));
    return param;
  }
};

// Brings the path of the weights file back from MakeSettings. The settings name only the net
// description; the weights go to Visualize() as an argument.
struct SamplerFiles {
  std::string settings_path;
  std::string weights_path;
};

// Writes the net description, the weights and returns settings that name them.
SolverParameter MakeSettings(const TempDir& dir, const TinyNet& net, SamplerFiles* files) {
  // Both files are written into the caller's directory under fixed names, so a second call with
  // the same directory overwrites the first net. Tests use this to replace the description or the
  // weights before the sampler reads them.
  const std::string net_path = dir.File("tiny_net.prototxt");
  WriteText(net_path, net.Description());
  files->weights_path = dir.File("tiny.weights");
  WriteProtoToBinaryFile(net.Weights(), files->weights_path);
  SolverParameter param;
  param.set_train_net(net_path);
  param.set_lr_policy("fixed");
  // The fatal messages expected from the Metropolis test quote these values (base_lr = 0.1, gamma
  // = 1, power = 1, sigma = 1, stepsize = 2). Changing one here means changing those texts.
  param.set_base_lr(0.1f);
  param.set_gamma(1.f);
  param.set_power(1.f);
  param.set_sigma(1.f);
  param.set_stepsize(2);
  param.set_max_iter(1);
  // Used as the label only when Visualize() gets a negative one; the tests that pass a label of 0
  // or more do not depend on it.
  param.set_display(2);
  param.set_solver_mode(0);
  return param;
}

// ---- one Monte Carlo iteration, recomputed ----

struct IterationCase {
  const char* name;
  int num, channels, height, width;
  // Number of position moves. Zero is allowed: the opening momentum update still runs, and the
  // samples stay where they were.
  int stepsize;
  // base_lr is the step size; gamma is the variance of the drawn momenta and divides the rate of
  // the position moves; power weighs the net's energy and its gradient; sigma is the width of the
  // prior on the samples.
  float base_lr, gamma, power, sigma;
  int label;
  int label_values = 1;  // per sample
};

// Rows without a last value get one label value per sample. The label has to be below the 3
// classes of the tiny net. The seed goes up by one per row, so inserting or moving a row changes
// the random draws of the rows after it, and with them which samples are accepted.
const IterationCase kIterationCases[] = {
    {"two leapfrog steps", 2, 1, 2, 2, 2, 0.1f, 1.f, 1.f, 1.f, 1},
    {"no step: one momentum update", 2, 1, 2, 2, 0, 0.2f, 1.f, 2.f, 1.f, 0},
    {"one step: half update only", 1, 1, 1, 3, 1, 0.3f, 2.f, 1.f, 0.5f, 2},
    {"three steps, three channels", 3, 3, 1, 2, 3, 0.05f, 0.5f, 3.f, 2.f, 2},
    {"large moves", 2, 1, 2, 2, 2, 0.8f, 0.25f, 4.f, 0.3f, 1},
    // A label input of 2 x 2 x 1 x 1: every value is the label, and the run is the same.
    {"two label values per sample", 2, 1, 2, 2, 2, 0.1f, 1.f, 1.f, 1.f, 2, 2},
};

// TypeParam names both the number type and the device, so each row runs for each listed pair of
// the two.
template <typename TypeParam>
class VisualizerIterationTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(VisualizerIterationTest, TestDtypesAndDevices);

TYPED_TEST(VisualizerIterationTest, OneIterationMatchesTheHandComputation) {
  typedef typename TypeParam::Dtype Dtype;
  // The expected values take the same float-rounded weights as the net, so the double runs can be
  // held to a much tighter bound than the float runs.
  const double tol = std::is_same<Dtype, float>::value ? 2e-5 : 1e-11;
  unsigned seed = 1234;
  // Counted over all the cases, not per case: a single case may well accept or reject all its
  // samples.
  int accepted_samples = 0;
  int rejected_samples = 0;
  for (const IterationCase& c : kIterationCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TinyNet tiny;
    tiny.num = c.num;
    tiny.channels = c.channels;
    tiny.height = c.height;
    tiny.width = c.width;
    tiny.label_values = c.label_values;
    SamplerFiles files;
    SolverParameter param = MakeSettings(dir, tiny, &files);
    param.set_stepsize(c.stepsize);
    param.set_base_lr(c.base_lr);
    param.set_gamma(c.gamma);
    param.set_power(c.power);
    param.set_sigma(c.sigma);
    param.set_solver_mode(TypeParam::device);
    // Built before the seeds are set, so that whatever random numbers the construction draws
    // cannot shift the ones the run will use.
    VisualizerProbe<Dtype> visualizer(param);

    const int num = c.num;
    const int dim = tiny.dim();
    const int count = num * dim;
    // The momenta the run will draw, and its draws of rand().
    ++seed;
    // The seed is set twice: once to draw the expected momenta here, and again below to rewind the
    // stream so that the run draws the same ones.
    Norix::set_random_seed(seed);
    std::vector<Dtype> p(count);
    // The last argument is a standard deviation while gamma is a variance, hence the square root:
    // gamma 0.25 gives momenta with a deviation of 0.5. The whole batch is drawn in one call,
    // because the order of the draws decides which value gets which number.
    norix_vRngGaussian<Dtype>(count, p.data(), Dtype(0), Dtype(std::sqrt(c.gamma)));
    Norix::set_random_seed(seed);
    srand(seed);
    std::vector<int> draws(num);
    // One draw per sample, in sample order: draws[i] decides sample i. rand() has one state for
    // the whole process, so the srand() after the loop rewinds it, and any other call in between
    // would shift the decisions.
    for (int i = 0; i < num; ++i) draws[i] = rand();
    srand(seed);

    visualizer.Visualize(files.weights_path, c.label);
    // The run takes its mode from solver_mode and leaves it set, which shows that the case really
    // ran on the device under test.
    EXPECT_EQ(Norix::mode(), TypeParam::device);
    EXPECT_EQ(BlobData(visualizer.label()), std::vector<Dtype>(num * c.label_values, c.label));

    // The settings as the run reads them.
    const Dtype r = Dtype(c.base_lr);
    const Dtype gamma = Dtype(c.gamma);
    const Dtype w = Dtype(c.power);
    const Dtype sigma = Dtype(c.sigma);
    // The rates are worked out in Dtype, not in double, to follow the rounding of the run. For
    // base_lr 0.3 and gamma 2 a move adds 0.15 times the momentum.
    const Dtype rate_x = r / gamma;
    const Dtype rate_p = -r;
    // The negative sign makes the momentum run down the energy. With power 2 and base_lr 0.2 the
    // rate is -0.4.
    const Dtype grad_rate = w * rate_p;
    const Dtype prior_rate = rate_p / sigma;
    // Energy of one sample: minus the label's score of the linear net on x + 1; its gradient is
    // minus the label's weight row, whatever x.
    // The stored weights are single precision.
    auto weight = [&](int j) { return Dtype(float(tiny.Weight(c.label, j))); };
    // For label 0 and x = 0 the score is the bias -0.2 plus the weights 0.25, 0.1, -0.05 and -0.2,
    // which makes -0.1, so the energy is 0.1. The sum is kept in double and narrowed once at the
    // end.
    auto energy = [&](const Dtype* x) {
      double score = Dtype(float(tiny.Bias(c.label)));
      for (int j = 0; j < dim; ++j) score += weight(j) * (double(x[j]) + 1);
      return Dtype(-score);
    };
    // The net is linear, so the gradient does not depend on x: it is computed once and reused at
    // every step, with the same row for each sample.
    std::vector<Dtype> g(count);
    for (int i = 0; i < num; ++i) {
      for (int j = 0; j < dim; ++j) g[i * dim + j] = -weight(j);
    }
    // A run starts from zero samples. The copies are needed because x and p are changed in place
    // from here on, while a rejected sample has to be compared with its starting state.
    std::vector<Dtype> x(count, Dtype(0));
    const std::vector<Dtype> x0 = x;
    const std::vector<Dtype> p0 = p;
    // Two passes over the batch, first the gradient and then the pull of the prior, each rounding
    // on its own. On the first call x is all zero, so only the gradient changes p.
    auto momentum_update = [&](Dtype a_g, Dtype a_x) {
      for (int k = 0; k < count; ++k) p[k] = a_g * g[k] + p[k];
      for (int k = 0; k < count; ++k) p[k] = a_x * x[k] + p[k];
    };
    momentum_update(grad_rate, prior_rate);
    // With a stepsize of 2 the order is: full momentum update (above), move, full update, move,
    // half update. The moves use the momentum just updated, so swapping the two changes the
    // result. With a stepsize of 0 the loop does not run.
    for (int step = 1; step <= c.stepsize; ++step) {
      for (int k = 0; k < count; ++k) x[k] = rate_x * p[k] + x[k];
      if (step < c.stepsize) {
        momentum_update(grad_rate, prior_rate);
      } else {
        // The last update takes half of both rates: a base_lr of 0.1 gives -0.05 in place of -0.1.
        const Dtype half = Dtype(0.5) * rate_p;
        momentum_update(w * half, half / sigma);
      }
    }

    const double two_sigma_sq = 2.0 * double(c.sigma) * double(c.sigma);
    const double two_gamma = double(c.gamma) + double(c.gamma);
    for (int i = 0; i < num; ++i) {
      SCOPED_TRACE(::testing::Message() << "sample " << i);
      // Both totals begin with the net's energy times power, for the starting state and for the
      // proposal; the prior terms are added in the loop.
      Dtype u0 = w * energy(&x0[i * dim]);
      Dtype u1 = w * energy(&x[i * dim]);
      Dtype k0 = 0, k1 = 0;
      for (int j = 0; j < dim; ++j) {
        const int k = i * dim + j;
        // Squared in Dtype, scaled in double and narrowed back to Dtype at every addition. A sum
        // held in double throughout would round differently for float.
        k0 = Dtype(k0 + double(Dtype(p0[k] * p0[k])) * 0.5);
        u0 = Dtype(u0 + double(Dtype(x0[k] * x0[k])) / two_sigma_sq);
        k1 = Dtype(k1 + double(Dtype(p[k] * p[k])) * 0.5);
        u1 = Dtype(u1 + double(Dtype(x[k] * x[k])) / two_sigma_sq);
      }
      // The old total minus the new one. A positive value means the total went down, and exp(a) is
      // then above 1, which no u can reach. With a = -1 the proposal is kept only when u is below
      // about 0.368.
      const Dtype a = ((u0 + Dtype(k0 / two_gamma)) - u1) - Dtype(k1 / two_gamma);
      const Dtype u = Dtype(draws[i]) / Dtype(RAND_MAX);
      // The outcome must not hinge on rounding: keep the cases away from the boundary.
      ASSERT_GT(std::fabs(std::exp(double(a)) - double(u)), 1e-3) << "a = " << a << ", u = " << u;
      // The comparison is strict, so a tie is rejected.
      const bool accepted = std::exp(double(a)) > double(u);
      ++(accepted ? accepted_samples : rejected_samples);
      // Each sample is decided on its own, so one batch may mix both outcomes. After a rejection
      // the momentum also goes back, to the values drawn at the start and not to the updated ones.
      const std::vector<Dtype>& want_x = accepted ? x : x0;
      const std::vector<Dtype>& want_p = accepted ? p : p0;
      EXPECT_TRUE(ArraysNear(&want_x[i * dim], visualizer.sample().cpu_data() + i * dim, dim, tol))
          << (accepted ? "accepted" : "rejected");
      EXPECT_TRUE(
          ArraysNear(&want_p[i * dim], visualizer.momentum().cpu_data() + i * dim, dim, tol))
          << (accepted ? "accepted" : "rejected");
    }
    // After the test the saved state is the kept state.
    EXPECT_EQ(BlobData(visualizer.sample()), BlobData(visualizer.saved_sample()));
    EXPECT_EQ(BlobData(visualizer.momentum()), BlobData(visualizer.saved_momentum()));
  }
  // The cases cover both outcomes of the test.
  EXPECT_GT(accepted_samples, 0);
  // If a change to the cases or the seeds leaves one outcome uncovered, the comparisons above
  // would still pass; these two checks notice it.
  EXPECT_GT(rejected_samples, 0);
}

// The Metropolis test of prepared states: samples x moved from x0 with zero momenta, on the tiny
// net with label 0 (iteration 1).
struct MetropolisCase {
  const char* name;
  std::vector<float> x0, x;  // 2 samples of 4 values each
};

// Lets a test call MonteCarlo() on a state of its choice. A run without iterations loads the
// weights and sets the label, and then the saved and the proposed states are written straight into
// the sampler's blobs.
class MetropolisTestRun {
 public:
  explicit MetropolisTestRun(const MetropolisCase& c)
      : param_(NoIterations(MakeSettings(dir_, TinyNet(), &files_))), visualizer_(param_) {
    // Has to come before the fills, because Visualize() sets the samples to zero.
    visualizer_.Visualize(files_.weights_path, 0);  // no iteration: weights and label only
    // Step 3 is one past the stepsize of 2, the value a finished run of leapfrog steps leaves
    // behind.
    visualizer_.SetPosition(0, 1, 3);
    FillBlob(&visualizer_.saved_sample(), c.x0);
    FillBlob(&visualizer_.sample(), c.x);
    // With zero momenta on both sides only the energy and the prior decide. The 8 values are 2
    // samples of 4.
    FillBlob(&visualizer_.momentum(), std::vector<float>(8, 0.f));
    FillBlob(&visualizer_.saved_momentum(), std::vector<float>(8, 0.f));
  }
  VisualizerProbe<float>& visualizer() { return visualizer_; }

 private:
  static SolverParameter NoIterations(SolverParameter param) {
    param.set_max_iter(0);
    return param;
  }

  // The order of these members matters: they are initialised as declared, the settings are built
  // from the directory and the file record, and the sampler is built from the settings.
  TempDir dir_;
  SamplerFiles files_;
  SolverParameter param_;
  VisualizerProbe<float> visualizer_;
};

// A proposal whose Metropolis value is not a number is rejected and its sample returns to its
// saved state, while the other sample's proposal is tested as usual: sample 0 moves 0.1 along
// the signs of label 0's weights (0.25, 0.1, -0.05, -0.2), which lowers its energy by 0.06 for a
// prior cost of 0.02, and is kept whatever rand() draws.
TEST(VisualizerTest, NotANumberProposalIsRejected) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Infinity needs the right sign to end as not a number. At index 0 label 0 has the positive
  // weight 0.25, so the energy becomes minus infinity while the prior term becomes plus infinity,
  // and their sum is not a number. Under a negative weight both would be plus infinity, an
  // ordinary rejection.
  const float inf = std::numeric_limits<float>::infinity();
  const MetropolisCase cases[] = {
      {"nan", std::vector<float>(8, 0.f), {0.1f, 0.1f, -0.1f, -0.1f, 0.f, nan, 0.f, 0.f}},
      {"inf", std::vector<float>(8, 0.f), {0.1f, 0.1f, -0.1f, -0.1f, inf, 0.f, 0.f, 0.f}},
  };
  for (const MetropolisCase& c : cases) {
    SCOPED_TRACE(c.name);
    MetropolisTestRun run(c);
    run.visualizer().MonteCarlo();
    EXPECT_THAT(BlobData(run.visualizer().sample()),
                ::testing::ElementsAre(0.1f, 0.1f, -0.1f, -0.1f, 0.f, 0.f, 0.f, 0.f));
    // The saved state has to take over the kept move of sample 0 as well, since it is the state a
    // later rejection returns to.
    EXPECT_EQ(BlobData(run.visualizer().sample()), BlobData(run.visualizer().saved_sample()));
    EXPECT_EQ(BlobData(run.visualizer().momentum()), std::vector<float>(8, 0.f));
  }
}

// A run stops when no proposal of an iteration can be tested, or when the state it would return
// to is not finite (which the test never accepts, so only a broken state gets there).
TEST(VisualizerDeathTest, MetropolisTestWithNothingFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values 0 to 3 belong to sample 0 and 4 to 7 to sample 1, so the inf at position 6 is reported
  // as sample 1, index 2. In the first case the -inf meets the negative weight -0.05, which again
  // gives minus infinity plus infinity.
  const struct {
    MetropolisCase states;
    const char* message;
  } cases[] = {
      {{"every proposal not a number",
        std::vector<float>(8, 0.f),
        {nan, 0.f, 0.f, 0.f, 0.f, 0.f, -inf, 0.f}},
       "Iteration 1: the Metropolis value of every proposal (2 of 2) is not a number: the "
       "trajectories left the finite numbers, so no sample can move. The settings base_lr = 0.1, "
       "gamma = 1, power = 1, sigma = 1, stepsize = 2 make them overflow"},
      {{"current sample not finite",
        {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, inf, 0.f},
        std::vector<float>(8, 0.f)},
       "Iteration 1: the current sample 1 holds inf at index 2: the run has left the finite "
       "numbers (settings base_lr = 0.1, gamma = 1, power = 1, sigma = 1, stepsize = 2)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states.name);
    MetropolisTestRun run(c.states);
    EXPECT_FATAL(run.visualizer().MonteCarlo(), c.message);
  }
}

// Without a weights file the blobs stored in the net description are still checked.
TEST(VisualizerDeathTest, StoredBlobsWithoutWeightsFile) {
  TempDir dir;
  TinyNet tiny;
  SamplerFiles files;
  SolverParameter param = MakeSettings(dir, tiny, &files);
  NetParameter description;
  ReadProtoFromTextFile(param.train_net(), &description);
  // Index 1 is "ip"; index 0 is the data layer, which has no parameters.
  LayerParameter* ip = description.mutable_layers(1)->mutable_layer();
  *ip->mutable_blobs() = tiny.Weights().layers(0).layer().blobs();
  // Blob 1 is the bias, so this spoils the bias of class 2 and leaves the weights finite.
  ip->mutable_blobs(1)->set_data(2, std::numeric_limits<float>::infinity());
  // Replaces the description written by MakeSettings, and has to happen before the sampler is
  // built, which reads that file.
  WriteProtoToTextFile(description, param.train_net());
  VisualizerProbe<float> visualizer(param);
  EXPECT_FATAL_IN(dir, visualizer.Visualize(nullptr, 0),
                  "Layer ip: stored blob 1 of the net description " + param.train_net() +
                      " holds inf at index 2: trained values "
                      "must be finite.");
}

// ---- set-up ----

TEST(VisualizerTest, PreVisualizeZeroesSamplesAndFillsTheLabel) {
  struct Case {
    int label;
    bool has_display;
    int display;
    float expected;
  };
  // A label of 0 or more wins over display, and 0 counts as a real label. A negative one falls
  // back to display: -3 with display 4 gives 4. With neither, the label is 0.
  const Case cases[] = {
      {7, true, 4, 7.f}, {0, true, 4, 0.f}, {-3, true, 4, 4.f}, {-1, false, 0, 0.f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "label " << c.label << ", display " << c.display);
    TempDir dir;
    TinyNet tiny;
    SamplerFiles files;
    SolverParameter param = MakeSettings(dir, tiny, &files);
    if (c.has_display) {
      param.set_display(c.display);
    } else {
      param.clear_display();
    }
    VisualizerProbe<double> visualizer(param);
    // Filled with something other than zero, so that the zeroing can be seen.
    FillBlob(&visualizer.sample(), std::vector<double>(tiny.num * tiny.dim(), 3.0));
    visualizer.PreVisualize(c.label);
    EXPECT_EQ(visualizer.target_label(), static_cast<int>(c.expected));
    EXPECT_EQ(visualizer.label().count(), tiny.num);
    for (double v : BlobData(visualizer.label())) EXPECT_EQ(v, c.expected);
    for (double v : BlobData(visualizer.sample())) EXPECT_EQ(v, 0.0);
  }
}

// The policy, gamma and sigma set here are all refused in SettingsRefusedOnceSamplingStarts. With
// max_iter 0 they pass, because they are checked only when an iteration is about to run.
TEST(VisualizerTest, NoIterationsAsksForNoRateAndWritesNothing) {
  TempDir dir;
  TinyNet tiny;
  SamplerFiles files;
  SolverParameter param = MakeSettings(dir, tiny, &files);
  param.set_max_iter(0);
  param.set_lr_policy("Fixed");
  param.set_gamma(0.f);
  param.set_sigma(-1.f);
  // Asks for a snapshot at every iteration, so a file would appear if even one iteration ran.
  param.set_snapshot(1);
  param.set_snapshot_prefix(dir.path() + "/");
  VisualizerProbe<float> visualizer(param);
  visualizer.Visualize(files.weights_path, 1);
  for (float v : BlobData(visualizer.sample())) EXPECT_EQ(v, 0.f);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".png") << entry.path();
  }
}

TEST(VisualizerDeathTest, SettingsRefusedOnceSamplingStarts) {
  struct Case {
    const char* lr_policy;
    float gamma, sigma;
    const char* message;
    int solver_mode = 0;
  };
  // The policy name has to match exactly, including case and a trailing space. The not-a-number
  // gamma row holds only while the check asks for gamma > 0: a check that refuses gamma <= 0 would
  // let it through, since both comparisons are false.
  const Case cases[] = {
      {"fixed", 1.f, 1.f, "Unknown norix mode.", 2},
      {"Fixed", 1.f, 1.f, "Unknown learning rate policy: Fixed"},
      {"fixed ", 1.f, 1.f, "Unknown learning rate policy: fixed "},
      {"step", 1.f, 1.f, "Unknown learning rate policy: step"},
      {"fixed", 0.f, 1.f, "gamma (variance of the momenta) must be greater than 0"},
      {"fixed", -2.f, 1.f, "gamma (variance of the momenta) must be greater than 0"},
      {"fixed", std::numeric_limits<float>::quiet_NaN(), 1.f,
       "gamma (variance of the momenta) must be greater than 0"},
      {"fixed", 1.f, 0.f, "sigma (width of the prior on the samples) must be greater than 0"},
      {"fixed", 1.f, -0.5f, "sigma (width of the prior on the samples) must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    TinyNet tiny;
    SamplerFiles files;
    SolverParameter param = MakeSettings(dir, tiny, &files);
    param.set_lr_policy(c.lr_policy);
    param.set_gamma(c.gamma);
    param.set_sigma(c.sigma);
    param.set_solver_mode(c.solver_mode);
    // Building and running are both inside the statement, so the test does not fix which of the
    // two stops.
    EXPECT_FATAL(
        {
          Visualizer<float> visualizer(param);
          visualizer.Visualize(files.weights_path, 1);
        },
        c.message);
  }
}

TEST(VisualizerDeathTest, NetsTheSamplerCannotUse) {
  const std::string two_inputs_head =
      "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 2\n"
      "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n";
  struct Case {
    const char* name;
    std::string description;
    const char* message;
  };
  // In the row with 32 values the expected text calls energy the first output, although the unused
  // top z_label comes from an earlier layer: the order of the outputs is not the order of the
  // layers. Renaming a top in these nets can therefore change which check stops the run.
  const Case cases[] = {
      {"one input",
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 2 } bottom: \"sample\" "
       "top: \"scores\" }\n",
       "Incorrect bottom blob specifications. It should be sample and label"},
      {"three inputs",
       two_inputs_head +
           "input: \"extra\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
           "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 2 } bottom: "
           "\"sample\" top: \"scores\" }\n",
       "Check failed: train_net_param.input_size() == 2 (3 vs. 2)"},
      {"no output",
       two_inputs_head +
           "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 2 } bottom: "
           "\"sample\" top: \"scores\" }\n"
           "layers { layer { name: \"loss\" type: \"softmax_loss\" } bottom: \"scores\" bottom: "
           "\"label\" }\n",
       "has no output: the sampler reads one energy per sample"},
      {"first output too small",
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "input: \"label\" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" bottom: "
       "\"label\" top: \"d\" top: \"a_label\" }\n",
       "holds 1 values for 2 samples"},
      {"first output smaller than the samples",
       "input: \"sample\" input_dim: 3 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "input: \"label\" input_dim: 3 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "layers { layer { name: \"acc\" type: \"accuracy\" } bottom: \"sample\" bottom: "
       "\"label\" top: \"acc\" }\n",
       "Check failed: energies.count() == sample_.num() (2 vs. 3) The first output acc of the net  "
       "is 1 x 2 x 1 x 1, 2 values for 3 samples: the sampler reads exactly one energy per sample "
       "from it (end the net with an \"hmc_loss\" layer, whose top is samples x 1 x 1 x 1)."},
      {"first output larger than the samples",
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 4 input_dim: 4\n"
       "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" bottom: "
       "\"label\" top: \"d\" top: \"z_label\" }\n"
       "layers { layer { name: \"t\" type: \"tanh\" } bottom: \"d\" top: \"energy\" }\n",
       "(32 vs. 2) The first output energy of the net  is 2 x 1 x 4 x 4, 32 values for 2 samples"},
      {"no samples",
       "input: \"sample\" input_dim: 0 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "input: \"label\" input_dim: 0 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "layers { layer { name: \"t\" type: \"tanh\" } bottom: \"sample\" top: \"t\" }\n",
       "Check failed: data_ The first input sample of the net  is 0 x 1 x 1 x 2 and holds no "
       "values: there is no sample to draw. The net's first input is the sample (input_dim: "
       "samples, channels, height, width, each at least 1), its second the label (input_dim: "
       "samples, 1, 1, 1)."},
      // More label values than samples are fine (see "two label values per sample" above);
      // fewer are not.
      {"fewer label values than samples",
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "input: \"label\" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "layers { layer { name: \"t\" type: \"tanh\" } bottom: \"sample\" top: \"t\" }\n",
       "Check failed: label_.count() >= sample_.num() (1 vs. 2) The second input label of the net  "
       "is 1 x 1 x 1 x 1, 1 values for 2 samples: the sampler needs at least one label value per "
       "sample (it sets every value to the label). The net's first input is the sample"},
      // The label given first: the sampler would move the labels.
      {"label first",
       "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "layers { layer { name: \"data\" type: \"hmc_data\" } bottom: \"sample\" bottom: "
       "\"label\" top: \"d\" top: \"a_label\" }\n"
       "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"d\" bottom: "
       "\"a_label\" top: \"energy\" }\n",
       "The first input label of the net  is read as class labels by layer data (hmc_data, bottom "
       "1): the sampler moves its first input and sets every value of its second to the label. "
       "The net's first input is the sample"},
      // The same through a split: the first input feeds two layers, one of them as labels.
      {"label first, split",
       "input: \"label\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1\n"
       "input: \"sample\" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 2\n"
       "layers { layer { name: \"t\" type: \"tanh\" } bottom: \"label\" top: \"t\" }\n"
       "layers { layer { name: \"ip\" type: \"innerproduct\" num_output: 2 } bottom: "
       "\"sample\" top: \"scores\" }\n"
       "layers { layer { name: \"energy\" type: \"hmc_loss\" } bottom: \"scores\" bottom: "
       "\"label\" top: \"energy\" }\n",
       "The first input label of the net  is read as class labels by layer energy (hmc_loss, "
       "bottom 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir.File("net.prototxt"), c.description);
    // Only train_net is set, because each of these nets has to be refused while the sampler is
    // being built, before weights or sampling settings matter.
    SolverParameter param;
    param.set_train_net(dir.File("net.prototxt"));
    EXPECT_FATAL(Visualizer<float> visualizer(param), c.message);
  }
}

TEST(VisualizerTest, WarnsWhenNoGradientReachesTheSample) {
  for (bool force_backward : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "force_backward " << force_backward);
    TempDir dir;
    TinyNet tiny;
    tiny.force_backward = force_backward;
    SamplerFiles files;
    SolverParameter param = MakeSettings(dir, tiny, &files);
    // Starts before the sampler is built, as the warning is logged during construction.
    WarningCapture capture;
    Visualizer<float> visualizer(param);
    EXPECT_EQ(capture.Count("W No gradient reaches the sample input sample"),
              force_backward ? 0 : 1);
  }
}

TEST(VisualizerTest, WarnsForParameterLayersWithoutTrainedWeights) {
  for (const char* stored_name : {"ip", "other"}) {
    SCOPED_TRACE(stored_name);
    TempDir dir;
    TinyNet tiny;
    SamplerFiles files;
    SolverParameter param = MakeSettings(dir, tiny, &files);
    // Overwrites the weights from MakeSettings. Stored under "other", the values match no layer of
    // the net.
    WriteProtoToBinaryFile(tiny.Weights(stored_name), files.weights_path);
    param.set_max_iter(0);
    Visualizer<float> visualizer(param);
    const bool missing = std::string(stored_name) != "ip";
    if (missing) {
      // Its only parameter layer untrained: the warning, then the stop (see bad_input_test).
      EXPECT_DEATH(visualizer.Visualize(files.weights_path, 1),
                   "trains none of the net's 1 parameter layers \\(ip\\)");
      // EXPECT_DEATH ran the call in a child process, so there are no log lines here to count.
      continue;
    }
    WarningCapture capture;
    visualizer.Visualize(files.weights_path, 1);
    EXPECT_EQ(capture.Count("W Layer ip has parameters but " + files.weights_path), 0);
    // Layers without parameters never need weights.
    EXPECT_EQ(capture.Count("W Layer data "), 0);
    EXPECT_EQ(capture.Count("W Layer energy "), 0);
  }
}

// ---- snapshots ----

TEST(VisualizerSnapshotTest, ByteRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Fractions are cut off, not rounded: 254.99 gives 254. Values outside 0 to 255 are held at the
  // ends and not-a-number gives 0. Those cases have to be settled before the conversion, because
  // converting a float that does not fit the integer type is undefined in C++.
  const struct {
    float scaled;
    int byte;
  } cases[] = {{nan, 0},      {-inf, 0},    {-5.f, 0},     {-0.5f, 0},     {0.f, 0},
               {0.99f, 0},    {1.f, 1},     {127.5f, 127}, {254.99f, 254}, {255.f, 255},
               {255.5f, 255}, {300.f, 255}, {1e30f, 255},  {inf, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(SnapshotByte<float>(c.scaled), c.byte) << c.scaled;
    EXPECT_EQ(SnapshotByte<double>(c.scaled), c.byte) << c.scaled;
  }
}

// Stored bytes 0, 1, 2 of each pixel, as OpenCV reads them back (blue, green, red).
std::vector<int> PngBytes(const std::string& path) {
  // Reads the file without converting it, so the type check below sees what was stored: three
  // 8-bit channels, also for a sample of one channel. An unreadable file gives an empty image, a
  // recorded failure and an empty list.
  const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  EXPECT_FALSE(image.empty()) << path;
  EXPECT_EQ(image.type(), CV_8UC3) << path;
  std::vector<int> bytes;
  for (int h = 0; h < image.rows; ++h) {
    for (int w = 0; w < image.cols; ++w) {
      for (int k = 0; k < 3; ++k) bytes.push_back(image.at<cv::Vec3b>(h, w)[k]);
    }
  }
  return bytes;
}

template <typename Dtype>
class VisualizerSnapshotTypedTest : public ::testing::Test {};
TYPED_TEST_SUITE(VisualizerSnapshotTypedTest, TestDtypes);

TYPED_TEST(VisualizerSnapshotTypedTest, PixelBytesAndFileNames) {
  typedef TypeParam Dtype;
  const Dtype nan = std::numeric_limits<Dtype>::quiet_NaN();
  struct Case {
    const char* name;
    int channels, height, width;
    std::vector<Dtype> values;  // one sample
    std::vector<int> bytes;     // per pixel: stored bytes 0, 1, 2
  };
  // Values are listed channel by channel, bytes pixel by pixel. In the first case pixel 0 takes 0,
  // 1 and 3 from the three channels, which times 51 is 0, 51, 153; pixel 1 takes 5, 2 and 4. In
  // the not-a-number case the range is 2 to 7, so 7 becomes (7 - 2) * 51 = 255. A range of zero
  // writes zeros.
  const std::vector<Case> cases = {
      // Channel 0 goes to byte 0 (blue); min 0, max 5, scale 51.
      {"three channels", 3, 1, 2, {0, 5, 1, 2, 3, 4}, {0, 51, 153, 255, 102, 204}},
      {"one channel",
       1,
       2,
       3,
       {0, 1, 2, 3, 4, 5},
       {0, 0, 0, 51, 51, 51, 102, 102, 102, 153, 153, 153, 204, 204, 204, 255, 255, 255}},
      // Not-a-number values change neither extreme and are written as 0.
      {"not a number", 1, 1, 4, {nan, 2, 7, nan}, {0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
      {"all equal", 1, 1, 3, {3, 3, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"all not a number", 1, 1, 2, {nan, nan}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TinyNet tiny;
    tiny.num = 1;
    tiny.channels = c.channels;
    tiny.height = c.height;
    tiny.width = c.width;
    SamplerFiles files;
    SolverParameter param = MakeSettings(dir, tiny, &files);
    param.set_snapshot_prefix(dir.path() + "/s_");
    VisualizerProbe<Dtype> visualizer(param);
    // The sample is set by hand and Snapshot() called directly, so no weights are loaded and no
    // iteration moves the values.
    FillBlob(&visualizer.sample(), c.values);
    visualizer.SetPosition(3, 4, 5);
    visualizer.Snapshot();
    EXPECT_EQ(PngBytes(dir.path() + "/s_display_3_iter_4_step_5_sample_0.png"), c.bytes);
  }
}

// The file names of a whole run: 2 samples, label 7, prefix out/, snapshots every 5 iterations,
// 10 leapfrog steps (the names carry step 11).
TEST(VisualizerSnapshotTest, RunWritesOneFilePerSampleAtEverySnapshot) {
  TempDir dir;
  TinyNet tiny;
  tiny.channels = 3;
  tiny.height = 2;
  tiny.width = 2;
  // Label 7 needs a score of its own, which the default of 3 classes does not have.
  tiny.classes = 10;
  SamplerFiles files;
  SolverParameter param = MakeSettings(dir, tiny, &files);
  // Iterations count from 1, so 5 of them with a snapshot every 5 write once, after the last.
  param.set_max_iter(5);
  param.set_snapshot(5);
  param.set_stepsize(10);
  param.set_snapshot_prefix("out/");
  std::filesystem::create_directory(dir.File("out"));
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The prefix is relative, so the run has to happen inside the temporary directory. The working
  // directory belongs to the whole process and is put back right after the run, before other tests
  // can depend on it.
  std::filesystem::current_path(dir.path());
  {
    Visualizer<float> visualizer(param);
    visualizer.Visualize(files.weights_path, 7);
  }
  std::filesystem::current_path(cwd);
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("out"))) {
    written.push_back("out/" + entry.path().filename().string());
  }
  // A directory is listed in no particular order.
  std::sort(written.begin(), written.end());
  EXPECT_THAT(written, ::testing::ElementsAre("out/display_7_iter_5_step_11_sample_0.png",
                                              "out/display_7_iter_5_step_11_sample_1.png"));
}

TEST(VisualizerSnapshotTest, UnwritableFileIsReportedAndTheRunGoesOn) {
  TempDir dir;
  TinyNet tiny;
  SamplerFiles files;
  SolverParameter param = MakeSettings(dir, tiny, &files);
  param.set_snapshot(1);
  param.set_max_iter(2);
  param.set_snapshot_prefix(dir.File("out_"));
  // A directory in the place of every file: each write fails, whoever runs the test.
  std::vector<std::string> names;
  for (int iter = 1; iter <= 2; ++iter) {
    for (int n = 0; n < tiny.num; ++n) {
      std::ostringstream name;
      // These names have to match the ones the run builds: label 1, and step 3 because the
      // stepsize is 2. If they drift apart the writes succeed and the counts below fail.
      name << dir.File("out_") << "display_1_iter_" << iter << "_step_3_sample_" << n << ".png";
      names.push_back(name.str());
      std::filesystem::create_directory(name.str());
    }
  }
  VisualizerProbe<float> visualizer(param);
  WarningCapture capture;
  visualizer.Visualize(files.weights_path, 1);
  for (const std::string& name : names) {
    EXPECT_EQ(capture.Count("E Cannot write the snapshot " + name + ": Is a directory"), 1) << name;
  }
  // Two iterations of two samples each. Reaching 4 also shows that the first failure did not end
  // the run.
  EXPECT_EQ(visualizer.snapshots_not_written(), 4);
  // The images written under other names for the move into place went with the failed moves.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

// Two channels are accepted when the sampler is built; only writing an image needs 1 or 3. A run
// without snapshots is therefore not stopped by this check.
TEST(VisualizerSnapshotDeathTest, OnlyOneOrThreeChannels) {
  TempDir dir;
  TinyNet tiny;
  tiny.channels = 2;
  SamplerFiles files;
  SolverParameter param = MakeSettings(dir, tiny, &files);
  param.set_snapshot_prefix(dir.path() + "/");
  VisualizerProbe<float> visualizer(param);
  EXPECT_FATAL(visualizer.Snapshot(), "Visualizer currently only support data channel of 1 or 3");
}

}  // namespace
}  // namespace testing
}  // namespace norix
