// The input sampler behind orvane: Hamiltonian (hybrid) Monte Carlo over the input of a trained
// net. The net's first output gives one energy per sample, the gradient of the net's first input
// drives the leapfrog steps, a Gaussian prior keeps the samples bounded, and a Metropolis test
// keeps or reverts each sample after every trajectory. Samples are written as PNG images.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core/core.hpp>
#include <string>
#include <vector>

#include "norix/blob.hpp"
#include "norix/common.hpp"
#include "norix/net.hpp"
#include "norix/proto/norix.pb.h"

namespace norix {

// The byte a snapshot stores for a value already shifted by the sample's minimum and scaled by
// 255 / (max - min). Not-a-number gives 0; everything else is clamped to 0..255 and truncated
// toward zero. For the scaled values of an ordinary sample (0 to 255) this is plain truncation.
template <typename Dtype>
inline uint8_t SnapshotByte(const Dtype scaled) {
  if (std::isnan(scaled) || scaled <= Dtype(0)) return 0;
  if (scaled >= Dtype(255)) return 255;
  return static_cast<uint8_t>(static_cast<int>(scaled));
}

template <typename Dtype>
class Visualizer {
 public:
  // Builds the net that param.train_net() describes (exactly two inputs: sample, then label) and
  // shapes the working blobs after those inputs.
  explicit Visualizer(const SolverParameter& param);
  // The same, reading the trained weights at weights_path first: the net compares them with each
  // layer's parameter shapes before it creates and fills the parameters, so weights that do not
  // fit are refused before a large net is allocated. Restore of the same path then uses them
  // without reading the file again.
  Visualizer(const SolverParameter& param, const std::string& weights_path);
  ~Visualizer() {}

  // The whole sampling run: compute mode and phase, zero samples, the label, the trained weights
  // (none when weights_path is null), then max_iter Monte Carlo iterations.
  void Visualize(const char* weights_path, int label);
  void Visualize(const std::string weights_path, int label) {
    Visualize(weights_path.c_str(), label);
  }

  // Zero samples; the label blob filled with label, or with the settings' display when label is
  // negative.
  void PreVisualize(int label);
  // Loads the trained weights stored (wire format) at path into the layers of the same names.
  void Restore(const char* path);
  // base_lr under the "fixed" policy; any other policy is fatal.
  Dtype GetLearningRate();

  // Draws fresh momenta of variance gamma and saves samples and momenta.
  void PreLeapFrog();
  // The Metropolis test of every sample: keeps the moved state or reverts to the saved one.
  void MonteCarlo();
  // Writes every sample as an 8-bit, 3-channel PNG, stretched to the sample's own value range.
  void Snapshot();
  // A combined leapfrog update (momenta, then samples) at the current step; not used by the run.
  void ComputeUpdateValue();

  // Owned by the Visualizer.
  Net<Dtype>* net() { return net_.get(); }
  // Snapshot files that failed to write during the run (each reported by an ERROR line).
  int snapshots_not_written() const { return snapshots_not_written_; }

 protected:
  // The constructors' work; trained (may be null) is handed to the net's construction.
  void Build(const NetParameter* trained);
  // The sampler moves the first input and labels the second: a net that reads its first input
  // as class labels (the inputs given the other way round) is refused. inputs describes them.
  void CheckSampleIsNoLabel(const std::string& sample_name, const std::string& inputs) const;
  // The rates of one trajectory for the leapfrog rate r, in Dtype as the run applies them.
  struct LeapfrogRates {
    Dtype move;                       // sample moves: r / gamma
    Dtype gradient;                   // energy gradient in the momentum updates: power * -r
    Dtype prior;                      // prior in the momentum updates: -r / sigma
    Dtype half_gradient, half_prior;  // the same at half rate, after the last step
  };
  LeapfrogRates Rates(Dtype rate) const;
  // Refuses, before the first iteration, settings that the sampler cannot run with: gamma or
  // sigma not above 0, a value that is not finite, or rates and scales that are not finite as the
  // sampler computes them (in Dtype), such as base_lr / gamma for a tiny gamma.
  void CheckSettings() const;
  // The settings that drive a trajectory, for messages: "base_lr = ..., ..., stepsize = ...".
  std::string SettingsText() const;
  // A parameter value that is not finite would make every energy and gradient not-a-number:
  // stops the run naming layer i, its blob as "<blob> <j> <origin>" and the value.
  void CheckFiniteParameters(size_t layer, const std::string& blob,
                             const std::string& origin) const;
  // The blobs stored in the net description for the layers that trained (the weights file's
  // layers, by net layer index) leaves out: they are checked as trained weights are.
  void CheckDescriptionParameters(const std::vector<size_t>& trained) const;
  // The potential's gradient with respect to the samples, for the current samples.
  void ComputeGradient(Dtype* loss);
  // One momentum pass: p = grad_rate * g + p, then p = prior_rate * x + p, where g is the
  // gradient of the net's first input.
  void UpdateMomentum(Dtype grad_rate, Dtype prior_rate);
  // When a snapshot is due in the run: the directory of snapshot_prefix must exist and take new
  // files, or the run stops before its first iteration.
  void CheckSnapshotDirectory() const;
  // Writes image as a PNG file; returns why it failed, empty on success.
  static std::string WritePng(const cv::Mat& image, const std::string& filename);

  SolverParameter param_;
  int iter_;
  int step_;
  std::shared_ptr<Net<Dtype>> net_;
  Blob<Dtype> sample_;
  Blob<Dtype> label_;
  int target_label_;
  Blob<Dtype> saved_sample_;
  Blob<Dtype> saved_momentum_;
  Blob<Dtype> momentum_;
  Dtype temperature_;
  int snapshots_not_written_ = 0;
  // The weights read by the constructor, kept until Restore of the same path.
  std::unique_ptr<NetParameter> trained_;
  std::string trained_path_;

 private:
  DISABLE_COPY_AND_ASSIGN(Visualizer);
};

}  // namespace norix
