/*
 * Draws images from a trained net by Hamiltonian Monte Carlo: a batch of samples is moved along
 * the gradient of the net's energy and each move is accepted or rejected. Construction builds the
 * net and shapes the blobs; Visualize then fixes the label, loads weights, checks the settings and
 * runs the iterations. An iteration draws momenta, takes leapfrog steps, applies the Metropolis
 * test and, when due, writes PNG files. The steps share sample_, momentum_ and their saved copies,
 * which hold the state to return to, while step_ and iter_ record the progress. Unusable input
 * ends the process through fatal log messages, but a failed snapshot is only logged and counted.
 */
#include "norix/visualizer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "norix/filler.hpp"
#include "norix/util/io.hpp"
#include "norix/util/math_functions.hpp"
#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The call is qualified because this template hides the function of the same name in the enclosing
// namespace: an unqualified call would find only the one-argument version and not compile.
template <typename Dtype>
std::string ShapeText(const Blob<Dtype>& blob) {
  return ::norix::ShapeText(blob.num(), blob.channels(), blob.height(), blob.width());
}

// The name under which the net holds blob.
template <typename Dtype>
std::string BlobName(const Net<Dtype>& net, const Blob<Dtype>* blob) {
  // Blobs are matched by address, not by content, so two blobs with equal values are never
  // confused.
  for (size_t i = 0; i < net.blobs().size(); ++i) {
    if (net.blobs()[i].get() == blob) return net.blob_names()[i];
  }
  return "";
}

// Tells the two types apart by size, so it is meaningful only for float and double.
template <typename Dtype>
const char* TypeName() {
  return sizeof(Dtype) == sizeof(float) ? "float" : "double";
}

}  // namespace

template <typename Dtype>
Visualizer<Dtype>::Visualizer(const SolverParameter& param) : param_(param), net_() {
  Build(nullptr);
}

// Keeps the parsed weights and their path after the net is built, so that a later Restore of the
// same path can take them over instead of reading the file twice.
template <typename Dtype>
Visualizer<Dtype>::Visualizer(const SolverParameter& param, const std::string& weights_path)
    : param_(param), net_() {
  trained_.reset(new NetParameter());
  trained_path_ = weights_path;
  ReadProtoFromBinaryFile(weights_path, trained_.get());
  Build(trained_.get());
}

// Both constructors end here. The order matters: paths are checked before the description is read,
// the net is built before its inputs and outputs can be examined, and sample_ and label_ get their
// shapes before the checks that count their values. MonteCarlo and CheckSettings rely on these
// checks when they divide by the number of samples and index the energies.
template <typename Dtype>
void Visualizer<Dtype>::Build(const NetParameter* trained) {
  // Without it the reader would report a file of no name.
  CHECK(!param_.train_net().empty())
      << "The sampler settings give no train_net: name the net description file (text format) "
         "in the settings, e.g. train_net: \"net.prototxt\".";
  // The system's file calls end a path at its first NUL character, so a setting that contains one
  // would name a different file than the text shows.
  CheckPathHasNoNul(param_.train_net(), "The sampler setting train_net");
  CheckPathHasNoNul(param_.snapshot_prefix(), "The sampler setting snapshot_prefix");
  NetParameter train_net_param;
  ReadProtoFromTextFile(param_.train_net(), &train_net_param);
  LOG(INFO) << "Creating net.";
  net_.reset(trained != nullptr ? new Net<Dtype>(train_net_param, *trained)
                                : new Net<Dtype>(train_net_param));
  LOG(INFO) << "Visualizer scaffolding done.";
  // The dimensions are read below as one flat list with four per input: 0 to 3 shape the sample, 4
  // to 7 the label. For example 10, 3, 32, 32, 10, 1, 1, 1 gives ten 3 x 32 x 32 samples with one
  // label value each.
  CHECK_EQ(train_net_param.input_size(), 2)
      << "Incorrect bottom blob specifications. It should be sample and label";
  sample_.Reshape(train_net_param.input_dim(0), train_net_param.input_dim(1),
                  train_net_param.input_dim(2), train_net_param.input_dim(3));
  // The saved copies and the momenta take the sample's shape because they are copied and updated
  // value by value with the sample's count.
  saved_sample_.Reshape(train_net_param.input_dim(0), train_net_param.input_dim(1),
                        train_net_param.input_dim(2), train_net_param.input_dim(3));
  momentum_.Reshape(train_net_param.input_dim(0), train_net_param.input_dim(1),
                    train_net_param.input_dim(2), train_net_param.input_dim(3));
  saved_momentum_.Reshape(train_net_param.input_dim(0), train_net_param.input_dim(1),
                          train_net_param.input_dim(2), train_net_param.input_dim(3));
  label_.Reshape(train_net_param.input_dim(4), train_net_param.input_dim(5),
                 train_net_param.input_dim(6), train_net_param.input_dim(7));

  // The sampler moves the first input and gives every value of the second its label: the
  // sample needs values, the label one value per sample.
  const std::string inputs =
      " The net's first input is the sample (input_dim: samples, channels, height, width, each "
      "at least 1), its second the label (input_dim: samples, 1, 1, 1).";
  // One dimension of 0 is enough to make the count 0, and the number of samples is used as a
  // divisor later.
  if (sample_.count() == 0) {
    LOG(FATAL) << "Check failed: data_ The first input " << train_net_param.input(0)
               << " of the net " << net_->name() << " is " << ShapeText(sample_)
               << " and holds no values: there is no sample to draw." << inputs;
  }
  CHECK_GE(label_.count(), sample_.num())
      << "The second input " << train_net_param.input(1) << " of the net " << net_->name() << " is "
      << ShapeText(label_) << ", " << label_.count() << " values for " << sample_.num()
      << " samples: the sampler needs at least one label value per sample (it sets every value "
         "to the label)."
      << inputs;
  CheckSampleIsNoLabel(train_net_param.input(0), inputs);
  // The Metropolis test reads the energy of sample i as value i of the first output.
  CHECK_GT(net_->num_outputs(), 0)
      << "The net " << net_->name()
      << " has no output: the sampler reads one energy per sample from the net's first output "
         "(end the net with an \"hmc_loss\" layer).";
  const Blob<Dtype>& energies = *net_->output_blobs()[0];
  // Equality is required rather than a minimum: with 10 samples, an output of 1 value would be
  // read past its end, and one of 20 would not be one energy per sample.
  CHECK_EQ(energies.count(), sample_.num())
      << "The first output " << BlobName(*net_, &energies) << " of the net " << net_->name()
      << " is " << ShapeText(energies) << ", " << energies.count() << " values for "
      << sample_.num()
      << " samples: the sampler reads exactly one energy per sample from it (end the net with "
         "an \"hmc_loss\" layer, whose top is samples x 1 x 1 x 1).";

  // Without a backward pass through the layers that read the sample, its gradient stays 0.
  const Blob<Dtype>* sample_input = net_->input_blobs()[0];
  // One layer that reads the input blob and runs backward is enough. The result only decides about
  // a warning, since a run on the prior alone is still well defined.
  bool gradient_reaches_sample = false;
  for (size_t i = 0; i < net_->layers().size(); ++i) {
    for (const Blob<Dtype>* bottom : net_->bottom_vecs()[i]) {
      if (bottom == sample_input && net_->layer_needs_backward()[i]) {
        gradient_reaches_sample = true;
      }
    }
  }
  if (!gradient_reaches_sample) {
    LOG(WARNING) << "No gradient reaches the sample input " << train_net_param.input(0)
                 << ": no layer that reads it runs a backward pass (set force_backward: true in "
                    "the net description). The momenta will move by the prior term alone.";
  }
}

// Guards against a net whose two inputs are declared in the wrong order. It walks the layers once,
// in net order, and collects the tops of split layers fed by the sample, so a label reader is
// caught even when it reads a copy, or a copy of a copy, made by an earlier layer.
template <typename Dtype>
void Visualizer<Dtype>::CheckSampleIsNoLabel(const std::string& sample_name,
                                             const std::string& inputs) const {
  // The layer types that read class labels, always from their bottom 1.
  static const std::set<std::string> label_readers = {"accuracy",
                                                      "generative_loss",
                                                      "hmc_data",
                                                      "hmc_loss",
                                                      "infogain_loss",
                                                      "multinomial_logistic_loss",
                                                      "semisup_generative_loss",
                                                      "softmax_loss"};
  // The sample input and the copies that split layers make of it.
  std::set<const Blob<Dtype>*> sample_blobs{net_->input_blobs()[0]};
  for (size_t i = 0; i < net_->layers().size(); ++i) {
    const LayerParameter& layer = net_->layers()[i]->layer_param();
    const std::vector<Blob<Dtype>*>& bottom = net_->bottom_vecs()[i];
    if (layer.type() == "split" && !bottom.empty() && sample_blobs.count(bottom[0]) > 0) {
      sample_blobs.insert(net_->top_vecs()[i].begin(), net_->top_vecs()[i].end());
    }
    // The size test comes before bottom[1] is read, because some of these layers may be given a
    // single bottom.
    if (label_readers.count(layer.type()) > 0 && bottom.size() > 1 &&
        sample_blobs.count(bottom[1]) > 0) {
      LOG(FATAL) << "The first input " << sample_name << " of the net " << net_->name()
                 << " is read as class labels by layer " << layer.name() << " (" << layer.type()
                 << ", bottom 1): the sampler moves its first input and sets every value of its "
                    "second to the label."
                 << inputs;
    }
  }
}

// Puts the chain at its starting point, an all-zero sample, and spreads the label over the whole
// label blob. A negative label selects the display setting instead: -1 with display 7 gives label
// 7. target_label_ also becomes part of the snapshot names.
template <typename Dtype>
void Visualizer<Dtype>::PreVisualize(int label) {
  FillerParameter filler_param;
  filler_param.set_value(0);
  ConstantFiller<Dtype> filler(filler_param);
  filler.Fill(&sample_);
  target_label_ = label >= 0 ? label : param_.display();
  // The label input holds Dtype values: a label that Dtype does not hold exactly would be read
  // as another class.
  const Dtype stored = ExactLabel<Dtype>(
      target_label_, [] { return std::string(); }, "the net's label input");
  Dtype* label_data = label_.mutable_cpu_data();
  for (int i = 0; i < label_.count(); ++i) {
    label_data[i] = stored;
  }
}

// Copies stored weights into the net by layer name and stops the run if no parameter layer would
// receive any. The finiteness checks come after the copy because they look at the net's own blobs,
// not at the file's.
template <typename Dtype>
void Visualizer<Dtype>::Restore(const char* path) {
  NetParameter trained;
  // Swapping moves the contents without a copy. The kept weights are dropped below in either case,
  // so a second Restore of the same path reads the file again.
  if (trained_ != nullptr && trained_path_ == path) {
    trained.Swap(trained_.get());
  } else {
    ReadProtoFromBinaryFile(path, &trained);
  }
  trained_.reset();
  std::set<std::string> stored_layers;
  for (int i = 0; i < trained.layers_size(); ++i) {
    stored_layers.insert(trained.layers(i).layer().name());
  }
  // Only the first layer of a name receives stored blobs.
  std::set<std::string> seen;
  std::vector<size_t> trained_layers;
  int parameter_layers = 0;
  std::string parameter_layer_names;
  for (size_t i = 0; i < net_->layers().size(); ++i) {
    const std::string& name = net_->layer_names()[i];
    // The name is recorded before layers without blobs are skipped, so such a layer still counts
    // as the first of its name and a later layer that shares it is not listed as trained.
    const bool first_of_name = seen.insert(name).second;
    if (net_->layers()[i]->blobs().empty()) continue;
    ++parameter_layers;
    parameter_layer_names += (parameter_layers > 1 ? ", " : "") + name;
    // A layer that repeats an earlier name found in the file falls through both branches: it gets
    // no warning and is not listed, so CheckDescriptionParameters looks at it if the description
    // stores blobs for it.
    if (stored_layers.count(name) == 0) {
      LOG(WARNING) << "Layer " << name << " has parameters but " << path
                   << " stores no layer of that name: it keeps its initial values.";
    } else if (first_of_name) {
      trained_layers.push_back(i);
    }
  }
  // Sampling a net with untrained weights draws images of nothing.
  if (parameter_layers > 0 && trained_layers.empty()) {
    LOG(FATAL) << "The weights file " << path << " trains none of the net's " << parameter_layers
               << " parameter layers (" << parameter_layer_names << "): it stores "
               << (trained.layers_size() == 0 ? std::string("no layers.")
                                              : std::to_string(trained.layers_size()) +
                                                    " layer(s), none named like one of these.");
  }
  net_->CopyTrainedLayersFrom(trained);
  for (const size_t i : trained_layers) {
    CheckFiniteParameters(i, "trained blob", std::string("from ") + path);
  }
  CheckDescriptionParameters(trained_layers);
}

// Stops the run at the first value that is infinite or not a number, naming layer, blob and index.
// FirstNonFinite reports a negative index when there is none. The blob and origin texts let the
// two callers say whether the value came from the weights file or the description.
template <typename Dtype>
void Visualizer<Dtype>::CheckFiniteParameters(const size_t layer, const std::string& blob,
                                              const std::string& origin) const {
  const std::vector<std::shared_ptr<Blob<Dtype>>>& blobs = net_->layers()[layer]->blobs();
  for (size_t j = 0; j < blobs.size(); ++j) {
    // An empty blob has no values to test, so its data is not asked for.
    if (blobs[j]->count() == 0) continue;
    const Dtype* values = blobs[j]->cpu_data();
    const int64_t k = FirstNonFinite(values, blobs[j]->count());
    if (k >= 0) {
      LOG(FATAL) << "Layer " << net_->layer_names()[layer] << ": " << blob << " " << j << " "
                 << origin << " holds " << values[k] << " at index " << k
                 << ": trained values must be finite.";
    }
  }
}

// Covers parameters that the net description itself carries. Layers listed in trained are passed
// over because Restore has already checked them after the copy; an empty list, as Visualize passes
// without a weights file, checks every layer with stored blobs.
template <typename Dtype>
void Visualizer<Dtype>::CheckDescriptionParameters(const std::vector<size_t>& trained) const {
  for (size_t i = 0; i < net_->layers().size(); ++i) {
    if (net_->layers()[i]->layer_param().blobs_size() == 0) continue;
    if (std::find(trained.begin(), trained.end(), i) != trained.end()) continue;
    CheckFiniteParameters(i, "stored blob", "of the net description " + param_.train_net());
  }
}

// Called once per iteration, so an unsupported policy is reported when the first iteration starts
// and not at all when max_iter is below 1.
template <typename Dtype>
Dtype Visualizer<Dtype>::GetLearningRate() {
  const std::string& lr_policy = param_.lr_policy();
  if (lr_policy != "fixed") {
    LOG(FATAL) << "Unknown learning rate policy: " << lr_policy;
  }
  return param_.base_lr();
}

// Turns the learning rate into the factors of the leapfrog updates. The momentum factors already
// carry the minus sign, so callers simply add. With rate 0.1, gamma 2, power 3 and sigma 4, move
// is 0.05, gradient -0.3, prior -0.025, half_gradient -0.15 and half_prior -0.0125.
template <typename Dtype>
typename Visualizer<Dtype>::LeapfrogRates Visualizer<Dtype>::Rates(const Dtype rate) const {
  const Dtype gamma = param_.gamma();
  const Dtype power = param_.power();
  const Dtype sigma = param_.sigma();
  LeapfrogRates rates;
  rates.move = rate / gamma;
  const Dtype rate_p = -rate;
  rates.gradient = power * rate_p;
  rates.prior = rate_p / sigma;
  const Dtype half_rate = Dtype(0.5) * rate_p;
  rates.half_gradient = power * half_rate;
  rates.half_prior = half_rate / sigma;
  return rates;
}

// Lists the settings that decide whether a trajectory stays finite, for use in several fatal
// messages.
template <typename Dtype>
std::string Visualizer<Dtype>::SettingsText() const {
  std::ostringstream text;
  text << "base_lr = " << param_.base_lr() << ", gamma = " << param_.gamma()
       << ", power = " << param_.power() << ", sigma = " << param_.sigma()
       << ", stepsize = " << param_.stepsize();
  return text.str();
}

// Runs before the first iteration and only when there is one. Each setting is tested alone first,
// so that the divisions in Rates have positive, finite divisors and a later failure can be blamed
// on the combination.
template <typename Dtype>
void Visualizer<Dtype>::CheckSettings() const {
  // Zero or negative values divide by zero or draw momenta of no real deviation, and a value
  // that is not finite turns every update into not-a-number: the run would only produce
  // not-a-number images.
  CHECK_GT(param_.gamma(), 0) << "The sampler setting gamma (variance of the momenta) must be "
                                 "greater than 0.";
  CHECK(std::isfinite(param_.gamma()))
      << "The sampler setting gamma (variance of the momenta) must be a finite number, not "
      << param_.gamma() << ".";
  CHECK_GT(param_.sigma(), 0) << "The sampler setting sigma (width of the prior on the "
                                 "samples) must be greater than 0.";
  CHECK(std::isfinite(param_.sigma()))
      << "The sampler setting sigma (width of the prior on the samples) must be a finite "
         "number, not "
      << param_.sigma() << ".";
  CHECK(std::isfinite(param_.base_lr()))
      << "The sampler setting base_lr (the leapfrog rate) must be a finite number, not "
      << param_.base_lr() << ".";
  CHECK(std::isfinite(param_.power()))
      << "The sampler setting power (weight of the net's energy) must be a finite number, not "
      << param_.power() << ".";
  // Finite settings can still overflow where they meet: a rate that is infinite in Dtype makes
  // the first update infinite and every later one not-a-number.
  const LeapfrogRates rates = Rates(param_.base_lr());
  // The half rates are not listed because they are no larger in size than the full ones. As an
  // example, base_lr 1e20 and power 1e20 are both finite in float, but their product 1e40 exceeds
  // its largest value of about 3.4e38.
  const struct {
    Dtype value;
    const char* settings;
    const char* meaning;
  } products[] = {
      {rates.move, "base_lr / gamma", "the rate of the sample moves"},
      {rates.gradient, "power * base_lr", "the rate of the energy gradient in the momenta"},
      {rates.prior, "base_lr / sigma", "the rate of the prior in the momenta"},
  };
  for (const auto& p : products) {
    if (!std::isfinite(p.value)) {
      LOG(FATAL) << "The sampler settings " << SettingsText() << " make " << p.meaning << ", "
                 << p.settings << ", " << p.value << " in " << TypeName<Dtype>()
                 << ": the samples would leave the finite numbers at the first update.";
    }
  }
  // The Metropolis test adds up the squares of a sample's momenta, which are drawn with
  // variance gamma, in Dtype: their sum is about gamma x values / 2.
  const int values = sample_.count() / sample_.num();
  // The count is halved before gamma is multiplied in, so an intermediate result does not overflow
  // when the final one fits. With gamma 3e38 and 2 values in float this gives 3e38 x 1, while 3e38
  // x 2 would already be infinite.
  const Dtype kinetic = Dtype(param_.gamma()) * (Dtype(values) * Dtype(0.5));
  if (!std::isfinite(kinetic)) {
    LOG(FATAL) << "The sampler setting gamma = " << param_.gamma()
               << " (variance of the momenta) makes the kinetic sum of a sample's " << values
               << " momenta, about gamma x " << values << " / 2, " << kinetic << " in "
               << TypeName<Dtype>() << ": the Metropolis test could not compare the states.";
  }
}

// Backward uses what the preceding Forward left in the net, so the two must stay together. The
// gradient for the sample ends up in the diff of the net's first input blob, not in sample_, and
// stays there for UpdateMomentum.
template <typename Dtype>
void Visualizer<Dtype>::ComputeGradient(Dtype* loss) {
  std::vector<Blob<Dtype>*> bottom{&sample_, &label_};
  net_->Forward(bottom);
  *loss = net_->Backward();
}

// Adds both forces to the momenta: the energy gradient of the last ComputeGradient and the pull of
// the prior, which is proportional to the sample itself. ComputeGradient must have run since the
// sample last moved, otherwise the gradient belongs to an old position.
template <typename Dtype>
void Visualizer<Dtype>::UpdateMomentum(const Dtype grad_rate, const Dtype prior_rate) {
  const int count = momentum_.count();
  norix_axpby<Dtype>(count, grad_rate, net_->input_blobs()[0]->cpu_diff(), Dtype(1),
                     momentum_.mutable_cpu_data());
  norix_axpby<Dtype>(count, prior_rate, sample_.cpu_data(), Dtype(1), momentum_.mutable_cpu_data());
}

// Runs a whole chain, starting again from the zero sample at every call. A null weights_path
// leaves the parameters as the net was built with them. With max_iter below 1 the label and the
// weights are still prepared and checked, but the sampler settings and the snapshot directory are
// not.
template <typename Dtype>
void Visualizer<Dtype>::Visualize(const char* weights_path, int label) {
  Norix::set_mode(static_cast<Norix::Mode>(param_.solver_mode()));
  if (param_.solver_mode() != 0 && param_.has_device_id()) {
    Norix::SetDevice(param_.device_id());
  }
  Norix::set_phase(Norix::TRAIN);
  LOG(INFO) << "Visualizing " << net_->name();
  PreVisualize(label);
  if (weights_path != nullptr) {
    LOG(INFO) << "Loading model from " << weights_path;
    Restore(weights_path);
  } else {
    CheckDescriptionParameters({});
  }
  step_ = 0;
  temperature_ = 1;
  iter_ = 1;
  if (param_.max_iter() >= 1) {
    CheckSettings();
    CheckSnapshotDirectory();
  }
  const int stepsize = param_.stepsize();
  Dtype loss = 0;
  while (iter_ <= param_.max_iter()) {
    LOG(INFO) << "Iter: " << iter_;
    LOG(INFO) << "Tempeature is " << temperature_;
    PreLeapFrog();
    const LeapfrogRates rates = Rates(GetLearningRate());

    ComputeGradient(&loss);
    UpdateMomentum(rates.gradient, rates.prior);

    step_ = 1;
    // Each pass moves the sample, recomputes the gradient there and then updates the momenta. With
    // stepsize 3, passes 1 and 2 use the full rates and pass 3 the half rates. The loop leaves
    // step_ at stepsize + 1, which is the value that appears in the snapshot names.
    while (step_ <= stepsize) {
      norix_axpby<Dtype>(sample_.count(), rates.move, momentum_.cpu_data(), Dtype(1),
                         sample_.mutable_cpu_data());
      ComputeGradient(&loss);
      if (step_ < stepsize) {
        UpdateMomentum(rates.gradient, rates.prior);
      } else {
        // The trajectory ends on a half step of the momenta.
        UpdateMomentum(rates.half_gradient, rates.half_prior);
      }
      ++step_;
    }
    LOG(INFO) << "loss: " << loss;
    // The test comes before the snapshot, so the images show the state that was kept, not a
    // proposal that was turned down.
    MonteCarlo();
    // The test for 0 turns snapshots off and also protects the remainder from a division by zero.
    // With snapshot 100 and max_iter 250, images are written at iterations 100 and 200.
    if (param_.snapshot() != 0 && iter_ % param_.snapshot() == 0) {
      Snapshot();
    }
    ++iter_;
  }
  LOG(INFO) << "Visualization Done.";
}

// Starts a trajectory: draws fresh momenta and saves them with the sample as the state a rejection
// returns to. It has to run before the first update of the iteration, or the saved state would
// already have moved.
template <typename Dtype>
void Visualizer<Dtype>::PreLeapFrog() {
  FillerParameter filler_param;
  filler_param.set_mean(0);
  // Gamma is a variance and the filler takes a standard deviation: gamma 4 gives 2.
  filler_param.set_std(std::sqrt(param_.gamma()));
  GaussianFiller<Dtype> filler(filler_param);
  filler.Fill(&momentum_);
  norix_copy<Dtype>(sample_.count(), sample_.cpu_data(), saved_sample_.mutable_cpu_data());
  norix_copy<Dtype>(momentum_.count(), momentum_.cpu_data(), saved_momentum_.mutable_cpu_data());
}

// Compares the energy of the state before the trajectory with that after it, separately for each
// sample, so one batch can mix accepted and rejected samples. When it returns, the current and
// saved blobs hold the same values for every sample, whichever way the test went.
template <typename Dtype>
void Visualizer<Dtype>::MonteCarlo() {
  const int num = sample_.num();
  const int dim = sample_.count() / num;

  // Both passes write the same output blob: each energy is copied out before the next pass.
  std::vector<Blob<Dtype>*> saved_bottom{&saved_sample_, &label_};
  const Blob<Dtype>& saved_out = *net_->Forward(saved_bottom)[0];
  Blob<Dtype> saved_energy(saved_out.num(), saved_out.channels(), saved_out.height(),
                           saved_out.width());
  saved_energy.CopyFrom(saved_out);
  std::vector<Blob<Dtype>*> bottom{&sample_, &label_};
  const Blob<Dtype>& out = *net_->Forward(bottom)[0];
  Blob<Dtype> energy(out.num(), out.channels(), out.height(), out.width());
  energy.CopyFrom(out);

  const Dtype power = param_.power();
  // These divisors are formed in double, so squaring sigma does not overflow the float range.
  const double two_sigma_sq = 2.0 * static_cast<double>(param_.sigma()) * param_.sigma();
  const double two_gamma = static_cast<double>(param_.gamma()) + param_.gamma();
  const Dtype* e0 = saved_energy.cpu_data();
  const Dtype* e1 = energy.cpu_data();
  Dtype* x = sample_.mutable_cpu_data();
  Dtype* p = momentum_.mutable_cpu_data();
  Dtype* x0 = saved_sample_.mutable_cpu_data();
  Dtype* p0 = saved_momentum_.mutable_cpu_data();

  // Potential w * E + sum x^2 / (2 sigma^2) and kinetic sum p^2 / 2 of one sample; each term
  // is added in double and the sum rounded to Dtype after every addition.
  auto hamiltonian_terms = [&](Dtype e, const Dtype* xs, const Dtype* ps, Dtype* potential,
                               Dtype* kinetic) {
    *potential = power * e;
    *kinetic = 0;
    for (int j = 0; j < dim; ++j) {
      // The squares are formed in Dtype and can overflow there: in float, a value above about
      // 1.8e19 squares to infinity. An infinite proposal term makes the exponent minus infinity,
      // or not a number if infinities cancel, and both lead to rejection.
      const Dtype p_sq = ps[j] * ps[j];
      const Dtype x_sq = xs[j] * xs[j];
      *kinetic = static_cast<Dtype>(*kinetic + static_cast<double>(p_sq) * 0.5);
      *potential = static_cast<Dtype>(*potential + static_cast<double>(x_sq) / two_sigma_sq);
    }
  };
  int accepted = 0;
  int not_a_number = 0;
  for (int i = 0; i < num; ++i) {
    Dtype* xi = x + i * dim;
    Dtype* pi = p + i * dim;
    Dtype* x0i = x0 + i * dim;
    Dtype* p0i = p0 + i * dim;
    // A proposal that left the finite numbers is rejected below; the state it would return to
    // must not have.
    const int64_t j = FirstNonFinite(x0i, dim);
    if (j >= 0) {
      LOG(FATAL) << "Iteration " << iter_ << ": the current sample " << i << " holds " << x0i[j]
                 << " at index " << j << ": the run has left the finite numbers (settings "
                 << SettingsText() << ").";
    }
    if (!std::isfinite(e0[i])) {
      LOG(FATAL) << "Iteration " << iter_ << ": the energy of the current sample " << i
                 << " (value " << i << " of the net's first output) is " << e0[i]
                 << ": the net gives the state the run would return to no finite energy "
                    "(settings "
                 << SettingsText() << ").";
    }
    Dtype potential0, kinetic0, potential1, kinetic1;
    hamiltonian_terms(e0[i], x0i, p0i, &potential0, &kinetic0);
    hamiltonian_terms(e1[i], xi, pi, &potential1, &kinetic1);
    // One number is drawn per sample whatever the outcome, so the sequence used for later samples
    // does not depend on earlier decisions.
    const int draw = rand();
    const Dtype k0 = static_cast<Dtype>(kinetic0 / two_gamma);
    const Dtype k1 = static_cast<Dtype>(kinetic1 / two_gamma);
    // This is the old total minus the new one, so a positive value means that the trajectory
    // lowered it. With potentials 10 and 9 and kinetic terms 2 and 2.5 it is 12 - 9 - 2.5 = 0.5.
    const Dtype a = ((potential0 + k0) - potential1) - k1;
    LOG(INFO) << "ACCEPT PROB is " << a;
    not_a_number += std::isnan(a) ? 1 : 0;
    // u runs from 0 to 1 with both ends included. An exponent of 0.5 gives about 1.65 and is
    // accepted for every u; -1 gives about 0.37 and is accepted only for a smaller u. The
    // comparison below is strict, so an exponent of 0 is still rejected when u is exactly 1.
    const Dtype u = static_cast<Dtype>(draw) / static_cast<Dtype>(RAND_MAX);
    // A not-a-number exponent compares false: the sample is rejected.
    if (std::exp(static_cast<double>(a / temperature_)) > u) {
      ++accepted;
      norix_copy<Dtype>(dim, xi, x0i);
      norix_copy<Dtype>(dim, pi, p0i);
    } else {
      norix_copy<Dtype>(dim, x0i, xi);
      norix_copy<Dtype>(dim, p0i, pi);
    }
  }
  LOG(INFO) << "Accept rate: " << static_cast<float>(accepted) / static_cast<float>(num);
  // Not one proposal could be tested: every trajectory overflowed, and the samples would stay
  // where they are to the end of the run.
  if (not_a_number == num) {
    LOG(FATAL) << "Iteration " << iter_ << ": the Metropolis value of every proposal (" << num
               << " of " << num
               << ") is not a number: the trajectories left the finite numbers, so no sample can "
                  "move. The settings "
               << SettingsText() << " make them overflow; a smaller base_lr, power or gamma "
               << "keeps them finite.";
  }
}

// Writes one PNG per sample, each stretched to its own smallest and largest value, so brightness
// cannot be compared between images. A file that cannot be written does not end the run.
template <typename Dtype>
void Visualizer<Dtype>::Snapshot() {
  const Dtype* data = sample_.cpu_data();
  const int num = sample_.num();
  const int channels = sample_.channels();
  const int height = sample_.height();
  const int width = sample_.width();
  // One image buffer serves all samples: every pixel is overwritten for each sample, and WritePng
  // has finished with it before the next one starts.
  cv::Mat image(height, width, CV_8UC3);
  if (channels != 3 && channels != 1) {
    LOG(FATAL) << "Visualizer currently only support data channel of 1 or 3";
  }
  const int sample_values = channels * height * width;
  for (int n = 0; n < num; ++n) {
    const Dtype* sample = data + n * sample_values;
    Dtype max_val = -FLT_MAX;
    Dtype min_val = FLT_MAX;
    for (int i = 0; i < sample_values; ++i) {
      if (sample[i] > max_val) max_val = sample[i];
      if (sample[i] < min_val) min_val = sample[i];
    }
    LOG(INFO) << "max_val: " << max_val << "min_val: " << min_val;
    // Maps the sample's range onto 0 to 255. With values from -1 to 3 the scale is 63.75, so the
    // value 1 becomes 2 x 63.75 = 127.5 before it is turned into a byte.
    const Dtype scale = Dtype(255) / (max_val - min_val);
    for (int h = 0; h < height; ++h) {
      for (int w = 0; w < width; ++w) {
        cv::Vec3b& pixel = image.at<cv::Vec3b>(h, w);
        for (int k = 0; k < 3; ++k) {
          // A single channel is repeated in all three bytes, which gives grey. With three
          // channels, channel 0 goes into the first byte, which OpenCV encodes as blue.
          const int c = channels == 3 ? k : 0;
          // Values are stored channel by channel, then row by row. In a 4 x 5 image, channel 1,
          // row 2, column 3 is value (1 x 4 + 2) x 5 + 3 = 33 of the sample.
          const Dtype value = sample[(c * height + h) * width + w];
          pixel[k] = SnapshotByte<Dtype>((value - min_val) * scale);
        }
      }
    }
    // The fixed text takes 32 characters and four ints at most 11 each, 76 in all, so the name
    // always fits.
    char name[100];
    snprintf(name, sizeof(name), "display_%d_iter_%d_step_%d_sample_%d.png", target_label_, iter_,
             step_, n);
    // The prefix is joined without a separator: "out/run_" with label 3, iteration 100, stepsize
    // 10 and sample 0 gives out/run_display_3_iter_100_step_11_sample_0.png.
    const std::string filename = param_.snapshot_prefix() + name;
    const std::string failure = WritePng(image, filename);
    if (!failure.empty()) {
      LOG(ERROR) << "Cannot write the snapshot " << filename << ": " << failure;
      ++snapshots_not_written_;
    }
  }
  LOG(INFO) << "Snapshot is taken.";
}

// Reports an unusable directory before any iteration is computed, and stays silent when no
// snapshot will be due, for example with snapshot 500 and max_iter 200.
template <typename Dtype>
void Visualizer<Dtype>::CheckSnapshotDirectory() const {
  // A snapshot is due when some iteration 1 ... max_iter is a multiple of snapshot.
  const int64_t every = std::abs(static_cast<int64_t>(param_.snapshot()));
  if (every == 0 || param_.max_iter() < every) return;
  const std::string& prefix = param_.snapshot_prefix();
  const size_t slash = prefix.rfind('/');
  // "out/run_" gives "out", "run_" gives the current directory and "/run_" gives the root, which
  // would otherwise come out as an empty name.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : prefix.substr(0, slash);
  struct stat dir_stat;
  if (stat(dir.c_str(), &dir_stat) != 0) {
    LOG(FATAL) << "The snapshot directory " << dir << " (from snapshot_prefix \"" << prefix
               << "\") cannot be used: " << strerror(errno) << ".";
  }
  if (!S_ISDIR(dir_stat.st_mode)) {
    LOG(FATAL) << "The snapshot directory " << dir << " (from snapshot_prefix \"" << prefix
               << "\") cannot be used: " << strerror(ENOTDIR) << ".";
  }
  // Creating and renaming files needs both write and search permission on the directory.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    LOG(FATAL) << "The snapshot directory " << dir << " (from snapshot_prefix \"" << prefix
               << "\") cannot be used: " << strerror(errno) << ".";
  }
}

// Returns an empty string on success and otherwise the reason as text, so the caller decides how
// serious the failure is.
template <typename Dtype>
std::string Visualizer<Dtype>::WritePng(const cv::Mat& image, const std::string& filename) {
  // Encoded here and written with the system's calls, so that a failure carries its reason.
  std::vector<uchar> png;
  try {
    if (!cv::imencode(".png", image, png)) return "the PNG encoder failed";
  } catch (const cv::Exception& e) {
    return std::string("the PNG encoder failed: ") + e.what();
  }
  // Written under a new name in the same directory, then renamed into place: a cut file never
  // stands under the snapshot's name, and whatever stands there (an older snapshot, a FIFO, a
  // link) is replaced, never opened, so it can neither block the run nor receive the bytes. The
  // name starts with a dot and is created exclusively, as a normal file of the user's umask.
  const size_t slash = filename.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : filename.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // For "out/a.png" in process 42 the first name is "out/.a.png.42-0". The suffix counts up to
    // 100 while names are already taken.
    temporary = dir + "." + base + "." + std::to_string(getpid()) + "-" + std::to_string(attempt);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Names of another run's leftovers are passed over; any other failure is the answer.
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return strerror(errno);
  }
  const uchar* bytes = png.data();
  size_t left = png.size();
  int write_errno = 0;
  // A write may take only part of the bytes, so the loop continues from where it stopped. A call
  // interrupted by a signal is repeated, and one that writes nothing counts as an I/O error, since
  // the loop would otherwise never end.
  while (left > 0) {
    const ssize_t written = write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      write_errno = written < 0 ? errno : EIO;
      break;
    }
    bytes += written;
    left -= static_cast<size_t>(written);
  }
  // Closing can report an error that the writes did not, so its result counts as well. The
  // descriptor is closed in every case, and an earlier write error is kept as the reason.
  if (close(fd) != 0 && write_errno == 0) write_errno = errno;
  if (write_errno != 0) {
    const std::string failure = strerror(write_errno);
    if (unlink(temporary.c_str()) != 0) {
      return failure + "; the partial file could not be removed either: " + strerror(errno);
    }
    return failure + "; the partial file was removed";
  }
  if (rename(temporary.c_str(), filename.c_str()) != 0) {
    // The reason is copied into a string before unlink, which may change errno itself.
    const std::string failure = strerror(errno);
    if (unlink(temporary.c_str()) != 0) {
      return failure + "; the written file " + temporary +
             " could not be removed: " + strerror(errno);
    }
    return failure;
  }
  return "";
}

template <typename Dtype>
void Visualizer<Dtype>::ComputeUpdateValue() {
  const Dtype gamma = param_.gamma();
  const Dtype power = param_.power();
  const int stepsize = param_.stepsize();
  const Dtype rate_x = step_ == 0 ? Dtype(0) : GetLearningRate() / gamma;
  Dtype rate_p = -GetLearningRate();
  if (step_ == 0 || step_ == stepsize - 1) rate_p = Dtype(0.5) * rate_p;
  if (step_ == stepsize - 2) rate_p = -Dtype(0);
  const int count = momentum_.count();
  norix_axpby<Dtype>(count, power * rate_p, net_->input_blobs()[0]->cpu_diff(), Dtype(1),
                     momentum_.mutable_cpu_data());
  norix_axpby<Dtype>(count, rate_p, sample_.cpu_data(), Dtype(1), momentum_.mutable_cpu_data());
  norix_axpby<Dtype>(sample_.count(), rate_x, momentum_.cpu_data(), Dtype(1),
                     sample_.mutable_cpu_data());
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here.
INSTANTIATE_CLASS(Visualizer);

}  // namespace norix
