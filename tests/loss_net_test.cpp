// Dropout and the losses inside a net: the gradients they hand to the layers that produced their
// bottoms, and a backward pass that reaches an accuracy layer.
#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "norix/layer.hpp"
#include "norix/net.hpp"
#include "norix/util/math_functions.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// Text that does not parse stops the test at the CHECK and prints itself, so a typo in a net
// description cannot pass as an empty net.
NetParameter ParseNet(const std::string& text) {
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// Writes four input_dim values per input: num, channels, 1 and 1. Repeated fields add up in the
// order they appear in the text, so two calls give 2 4 1 1 2 3 1 1, and the blobs passed to
// Forward must follow that same order.
std::string Input(const std::string& name, int num, int channels) {
  return "input: '" + name + "' input_dim: " + std::to_string(num) +
         " input_dim: " + std::to_string(channels) + " input_dim: 1 input_dim: 1 ";
}

// The order of bottoms is kept, and a loss depends on it: its first bottom gets the positive
// difference as gradient. An empty tops list writes no top at all, as the losses here do.
std::string LayerText(const std::string& name, const std::string& settings,
                      const std::vector<std::string>& bottoms,
                      const std::vector<std::string>& tops) {
  std::string text = "layers { layer { name: '" + name + "' " + settings + " } ";
  for (const std::string& b : bottoms) text += "bottom: '" + b + "' ";
  for (const std::string& t : tops) text += "top: '" + t + "' ";
  return text + "} ";
}

// Random weights and biases make two layers with this text produce different outputs from the same
// data, so the differences under test are not zero.
const char kIp[] =
    "type: 'innerproduct' num_output: 3 weight_filler { type: 'uniform' min: -1 max: 1 } "
    "bias_filler { type: 'uniform' min: -1 max: 1 }";

// Draws from the library's random generator, so a test that needs equal weights in two nets has to
// seed again after filling its blobs.
template <typename Dtype>
void FillUniform(Blob<Dtype>* blob) {
  norix_vRngUniform<Dtype>(blob->count(), blob->mutable_cpu_data(), Dtype(-1), Dtype(1));
}

// Searches by position, as names and blobs share an index. The reference points into the net, so
// keep it no longer than the net; the last return only satisfies the compiler after the fatal log.
template <typename Dtype>
const Blob<Dtype>& BlobNamed(const Net<Dtype>& net, const std::string& name) {
  for (size_t i = 0; i < net.blob_names().size(); ++i) {
    if (net.blob_names()[i] == name) return *net.blobs()[i];
  }
  LOG(FATAL) << "no blob " << name;
  return *net.blobs()[0];
}

template <typename Dtype>
Layer<Dtype>& LayerNamed(const Net<Dtype>& net, const std::string& name) {
  for (size_t i = 0; i < net.layer_names().size(); ++i) {
    if (net.layer_names()[i] == name) return *net.layers()[i];
  }
  LOG(FATAL) << "no layer " << name;
  return *net.layers()[0];
}

template <typename TypeParam>
class LossNetTest : public MultiDeviceTest<TypeParam> {
 protected:
  // The phase is set through a static call and outlasts the test, so it goes back to TRAIN even
  // when a test leaves early while in TEST.
  ~LossNetTest() override { Norix::set_phase(Norix::TRAIN); }
};
TYPED_TEST_SUITE(LossNetTest, TestDtypesAndDevices);

// The Euclidean loss between two computed blobs: each producer receives its own gradient, the
// second the negation of the first, and its weight gradient follows from it.
TYPED_TEST(LossNetTest, EuclideanLossFeedsBothProducers) {
  typedef typename TypeParam::Dtype Dtype;
  Net<Dtype> net(ParseNet(Input("data", 2, 4) + LayerText("ip_a", kIp, {"data"}, {"a"}) +
                          LayerText("ip_b", kIp, {"data"}, {"b"}) +
                          LayerText("loss", "type: 'euclidean_loss'", {"a", "b"}, {})));
  Blob<Dtype> input(2, 4, 1, 1);
  FillUniform(&input);
  net.Forward({&input});
  const Dtype loss = net.Backward();
  const Blob<Dtype>& a = BlobNamed(net, "a");
  const Blob<Dtype>& b = BlobNamed(net, "b");
  double expected_loss = 0;
  // Six elements are 2 items of 3 outputs. The loss is the sum of d * d over twice the item count,
  // hence / 4, and its gradient is d over the item count, hence d / 2: d = 1 adds 0.25 to the loss
  // and gives a gradient of 0.5.
  for (int i = 0; i < 6; ++i) {
    const double d = double(a.cpu_data()[i]) - double(b.cpu_data()[i]);
    expected_loss += d * d / 4;
    EXPECT_TRUE(Near(a.cpu_diff()[i], d / 2, Tolerance<Dtype>::kExact)) << "a diff " << i;
    // Negation is exact in floating point, so this needs no tolerance.
    EXPECT_EQ(b.cpu_diff()[i], -a.cpu_diff()[i]) << "b diff " << i;
  }
  EXPECT_TRUE(Near(loss, expected_loss, Tolerance<Dtype>::kExact));
  // ip_b's weight gradient: b diff (2 x 3) transposed times data (2 x 4).
  const Blob<Dtype>& w_b_diff = *LayerNamed(net, "ip_b").blobs()[0];
  for (int n = 0; n < 3; ++n) {
    for (int k = 0; k < 4; ++k) {
      double g = 0;
      // Sums over the items m. For output n = 1 and input k = 2 it adds b diff 1 times data 2 and
      // b diff 4 times data 6.
      for (int m = 0; m < 2; ++m)
        g += double(b.cpu_diff()[m * 3 + n]) * input.cpu_data()[m * 4 + k];
      EXPECT_TRUE(Near(w_b_diff.cpu_diff()[n * 4 + k], g, Tolerance<Dtype>::kExact));
    }
  }
}

// Dropout in place between two layers: in the test phase the net computes what it computes
// without it; in the train phase the dropped elements pass no gradient to the producer.
TYPED_TEST(LossNetTest, DropoutInPlaceInANet) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string with = Input("data", 2, 4) + LayerText("ip", kIp, {"data"}, {"h"}) +
                           LayerText("drop", "type: 'dropout' dropout_ratio: 0.5", {"h"}, {"h"}) +
                           LayerText("loss", "type: 'euclidean_loss'", {"h", "target"}, {}) +
                           Input("target", 2, 3);
  const std::string without = Input("data", 2, 4) + LayerText("ip", kIp, {"data"}, {"h"}) +
                              LayerText("loss", "type: 'euclidean_loss'", {"h", "target"}, {}) +
                              Input("target", 2, 3);
  Blob<Dtype> data(2, 4, 1, 1), target(2, 3, 1, 1);
  FillUniform(&data);
  FillUniform(&target);
  // The same seed before each construction gives both nets the same weights: ip is the first layer
  // in both, so its fillers draw the same numbers whatever follows.
  Norix::set_random_seed(5);
  Net<Dtype> net_with(ParseNet(with));
  Norix::set_random_seed(5);
  Net<Dtype> net_without(ParseNet(without));
  Norix::set_phase(Norix::TEST);
  net_with.Forward(std::vector<Blob<Dtype>*>{&data, &target});
  net_without.Forward(std::vector<Blob<Dtype>*>{&data, &target});
  // The dropout layer writes over h, so this reads its output in one net and the plain ip output
  // in the other.
  EXPECT_EQ(BlobData(BlobNamed(net_with, "h")), BlobData(BlobNamed(net_without, "h")));

  Norix::set_phase(Norix::TRAIN);
  net_with.Forward(std::vector<Blob<Dtype>*>{&data, &target});
  net_with.Backward();
  const Blob<Dtype>& h = BlobNamed(net_with, "h");
  for (int i = 0; i < h.count(); ++i) {
    // A zero marks a dropped element, since h holds the data after dropout. The loss alone would
    // hand such an element (0 - target) / 2, so a zero diff shows that the dropout layer masked
    // the gradient on its way to ip.
    if (h.cpu_data()[i] == 0) {
      EXPECT_EQ(h.cpu_diff()[i], Dtype(0)) << "element " << i;
    }
  }
}

// A backward pass that reaches an accuracy layer stops there.
template <typename Dtype>
void BackwardThroughAccuracy() {
  // The net has no weights that would ask for a gradient, so force_backward is what makes the
  // backward pass reach the accuracy layer.
  Net<Dtype> net(ParseNet("force_backward: true " + Input("data", 2, 3) + Input("label", 2, 1) +
                          LayerText("acc", "type: 'accuracy'", {"data", "label"}, {"acc"})));
  Blob<Dtype> data(2, 3, 1, 1), label(2, 1, 1, 1);
  // Two items of three scores, with labels 1 and 0 at the largest score of each row (0.7 and 0.5).
  // The forward pass is ordinary, which leaves Backward as the call that ends in the fatal
  // message.
  FillBlob(&data, std::vector<Dtype>{0.1, 0.7, 0.2, 0.5, 0.3, 0.2});
  FillBlob(&label, std::vector<Dtype>{1, 0});
  net.Forward(std::vector<Blob<Dtype>*>{&data, &label});
  net.Backward();
}

TYPED_TEST(LossNetTest, BackwardThroughAccuracyStops) {
  typedef typename TypeParam::Dtype Dtype;
  EXPECT_FATAL(BackwardThroughAccuracy<Dtype>(),
               "Not Implemented Yet: layer acc (accuracy) has no backward pass: use it in a net "
               "that runs forward only, where no backward pass reaches it (no force_backward, no "
               "bottom that needs a gradient).");
}

}  // namespace
}  // namespace testing
}  // namespace norix
