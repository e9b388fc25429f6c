// Nets whose element-wise layers run in place: every gradient (the input's and every parameter's)
// must be the one the same net gives with a top of its own for each of those layers, also where
// the layer before reads its own output in its backward pass (MAX pooling, LRN, softmax), and the
// values after Forward must be the same too.
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "norix/net.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

// One layer of a chain: its name and the settings after `name`.
struct Stage {
  std::string name;
  std::string settings;
};

const char kFillers[] =
    "weight_filler { type: 'uniform' min: -1 max: 1 } "
    "bias_filler { type: 'uniform' min: -1 max: 1 }";

// The producers: each reads the input (2 x 4 x 5 x 5) and writes a top of its own.
const std::vector<Stage>& Producers() {
  static const std::vector<Stage> producers = {
      {"pool_max", "type: 'pool' pool: MAX kernelsize: 2 stride: 2"},
      {"pool_ave", "type: 'pool' pool: AVE kernelsize: 2 stride: 2"},
      {"pool_stochastic", "type: 'pool' pool: STOCHASTIC kernelsize: 2 stride: 2"},
      {"lrn", "type: 'lrn' local_size: 3 alpha: 0.5 beta: 0.75"},
      {"softmax", "type: 'softmax'"},
      {"sigmoid", "type: 'sigmoid'"},
      {"tanh", "type: 'tanh'"},
      {"conv", std::string("type: 'conv' num_output: 3 kernelsize: 2 ") + kFillers},
      {"ip_p", std::string("type: 'innerproduct' num_output: 6 ") + kFillers},
      {"im2col", "type: 'im2col' kernelsize: 2 stride: 2"},
      {"flatten", "type: 'flatten'"},
  };
  return producers;
}

// The layers that may run in place on the producer's top.
const std::vector<Stage>& Consumers() {
  static const std::vector<Stage> consumers = {
      {"relu", "type: 'relu'"},
      {"sigmoid_c", "type: 'sigmoid'"},
      {"tanh_c", "type: 'tanh'"},
      {"bnll", "type: 'bnll'"},
      {"dropout", "type: 'dropout' dropout_ratio: 0.5"},
  };
  return consumers;
}

// The producer stage[0] reads data; each later stage reads the blob before it, in place or into
// a top named like itself. heads inner products with a softmax loss each read the last blob.
NetParameter ChainNet(const std::vector<Stage>& stages, const bool in_place, const int heads = 1) {
  std::string text =
      "force_backward: true "
      "input: 'data' input_dim: 2 input_dim: 4 input_dim: 5 input_dim: 5 "
      "input: 'label' input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1 ";
  std::string blob = "data";
  for (size_t i = 0; i < stages.size(); ++i) {
    const std::string top = (i > 0 && in_place) ? blob : stages[i].name;
    text += "layers { layer { name: '" + stages[i].name + "' " + stages[i].settings +
            " } bottom: '" + blob + "' top: '" + top + "' } ";
    blob = top;
  }
  for (int h = 0; h < heads; ++h) {
    const std::string ip = "ip" + std::to_string(h);
    text += "layers { layer { name: '" + ip + "' type: 'innerproduct' num_output: 3 " + kFillers +
            " } bottom: '" + blob + "' top: '" + ip + "' } ";
    text += "layers { layer { name: 'loss" + std::to_string(h) +
            "' type: 'softmax_loss' } bottom: '" + ip + "' bottom: 'label' } ";
  }
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// What one Forward and Backward leave: the loss, the values of the chain's last blob after
// Forward, and every gradient (the input's, then each parameter's in the net's order).
template <typename Dtype>
struct Pass {
  Dtype loss;
  std::vector<Dtype> last_values;
  std::vector<std::vector<Dtype>> gradients;
};

// The context's random streams are seeded anew before the pass, so that dropout draws the same
// mask and stochastic pooling the same choices in every net.
template <typename Dtype>
Pass<Dtype> RunPass(Net<Dtype>* net, const Blob<Dtype>& last) {
  Blob<Dtype> data(2, 4, 5, 5), label(2, 1, 1, 1);
  const std::vector<double> values = BlobFill::Gaussian(17).Generate(data.count());
  FillBlob(&data, std::vector<Dtype>(values.begin(), values.end()));
  FillBlob<Dtype>(&label, {0, 2});
  Norix::set_random_seed(1701);
  const std::vector<Blob<Dtype>*> inputs = {&data, &label};
  net->Forward(inputs);
  Pass<Dtype> pass;
  pass.last_values = BlobData(last);
  pass.loss = net->Backward();
  pass.gradients.push_back(BlobDiff(*net->input_blobs()[0]));
  for (const auto& param : net->params()) pass.gradients.push_back(BlobDiff(*param));
  return pass;
}

// The last blob of the chain: the one the first head reads.
template <typename Dtype>
const Blob<Dtype>& LastBlob(const Net<Dtype>& net) {
  const std::vector<std::string>& names = net.layer_names();
  const size_t ip0 = std::find(names.begin(), names.end(), "ip0") - names.begin();
  CHECK_LT(ip0, names.size());
  return *net.bottom_vecs()[ip0][0];
}

// The chain built with separate tops and in place, both with the same parameters.
template <typename Dtype>
struct NetPair {
  NetPair(const std::vector<Stage>& stages, const int heads)
      : separate(ChainNet(stages, false, heads)), in_place(ChainNet(stages, true, heads)) {
    CHECK_EQ(separate.params().size(), in_place.params().size());
    for (size_t i = 0; i < separate.params().size(); ++i) {
      in_place.params()[i]->CopyFrom(*separate.params()[i]);
    }
  }
  Net<Dtype> separate;
  Net<Dtype> in_place;
};

// Runs one pass through each net of the pair and compares everything bit for bit: the
// arithmetic is the same.
template <typename Dtype>
void ExpectInPlaceMatchesSeparateTops(const std::vector<Stage>& stages, const int heads = 1) {
  NetPair<Dtype> nets(stages, heads);
  const Pass<Dtype> expected = RunPass(&nets.separate, LastBlob(nets.separate));
  const Pass<Dtype> actual = RunPass(&nets.in_place, LastBlob(nets.in_place));
  EXPECT_TRUE(SameBits(expected.last_values, actual.last_values)) << "values after Forward";
  EXPECT_TRUE(SameBits(std::vector<Dtype>{expected.loss}, std::vector<Dtype>{actual.loss}))
      << "loss";
  ASSERT_EQ(expected.gradients.size(), actual.gradients.size());
  for (size_t i = 0; i < expected.gradients.size(); ++i) {
    const std::string what =
        i == 0 ? "input gradient" : "gradient of param " + std::to_string(i - 1);
    EXPECT_TRUE(SameBits(expected.gradients[i], actual.gradients[i])) << what;
  }
}

template <typename TypeParam>
class InPlaceNetTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(InPlaceNetTest, TestDtypesAndDevices);

TYPED_TEST(InPlaceNetTest, EveryProducerWithEveryInPlaceLayer) {
  typedef typename TypeParam::Dtype Dtype;
  for (const Stage& producer : Producers()) {
    // Stochastic pooling has no host path.
    if (producer.name == "pool_stochastic" && TypeParam::device == Norix::CPU) continue;
    for (const Stage& consumer : Consumers()) {
      SCOPED_TRACE(producer.name + " -> " + consumer.name + " in place");
      ExpectInPlaceMatchesSeparateTops<Dtype>({producer, consumer});
    }
  }
}

// Several layers in place on one blob, each putting back what the layer before it left; and an
// in-place blob that feeds two layers (the net inserts a split whose top 0 is in place too).
TYPED_TEST(InPlaceNetTest, ChainsOfInPlaceLayers) {
  typedef typename TypeParam::Dtype Dtype;
  const Stage pool_max = Producers()[0];
  const Stage lrn = Producers()[3];
  const Stage softmax = Producers()[4];
  const Stage relu = Consumers()[0], sigmoid = Consumers()[1], tanh = Consumers()[2];
  const Stage bnll = Consumers()[3], dropout = Consumers()[4];
  const struct {
    const char* name;
    std::vector<Stage> stages;
    int heads;
  } cases[] = {
      {"pool MAX, dropout, tanh", {pool_max, dropout, tanh}, 1},
      {"pool MAX, relu, sigmoid", {pool_max, relu, sigmoid}, 1},
      {"pool MAX, tanh, relu, dropout", {pool_max, tanh, relu, dropout}, 1},
      {"lrn, relu, dropout, bnll", {lrn, relu, dropout, bnll}, 1},
      {"softmax, softmax, sigmoid", {softmax, {"softmax_c", "type: 'softmax'"}, sigmoid}, 1},
      {"pool MAX, relu, then two readers", {pool_max, relu}, 2},
      {"pool MAX, sigmoid, then two readers", {pool_max, sigmoid}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInPlaceMatchesSeparateTops<Dtype>(c.stages, c.heads);
  }
}

// A Backward before any Forward has nothing to put back; it runs as it does with separate tops.
TYPED_TEST(InPlaceNetTest, BackwardBeforeAnyForward) {
  typedef typename TypeParam::Dtype Dtype;
  NetPair<Dtype> nets({Producers()[0], Consumers()[4]}, 1);
  nets.separate.Backward();
  nets.in_place.Backward();
  EXPECT_TRUE(SameBits(BlobDiff(*nets.separate.input_blobs()[0]),
                       BlobDiff(*nets.in_place.input_blobs()[0])));
}

}  // namespace
}  // namespace testing
}  // namespace norix
