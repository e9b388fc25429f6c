// The convolution, padding and flatten layers inside nets built from descriptions.
#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "norix/net.hpp"
#include "support/layer_harness.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace testing {
namespace {

NetParameter ParseNet(const std::string& text) {
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

const char kInputs[] = R"(
  input: "data" input_dim: 2 input_dim: 3 input_dim: 5 input_dim: 5
  input: "label" input_dim: 2 input_dim: 1 input_dim: 1 input_dim: 1
  force_backward: true
)";
const char kHead[] = R"(
  layers { layer { name: "flat" type: "flatten" } bottom: "conv" top: "flat" }
  layers {
    layer { name: "ip" type: "innerproduct" num_output: 3
            weight_filler { type: "gaussian" } bias_filler { type: "gaussian" } }
    bottom: "flat" top: "ip"
  }
  layers { layer { name: "loss" type: "softmax_loss" } bottom: "ip" bottom: "label" }
)";

// A padding layer in front of an unpadded convolution and a convolution with the same pad are the
// same function: same loss and the same input gradient, bit for bit (the column matrices agree,
// and col2im gives each inner value the same additions in the same order).
template <typename TypeParam>
class ConvNetTest : public MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(ConvNetTest, TestDtypesAndDevices);

TYPED_TEST(ConvNetTest, PaddingLayerEqualsConvolutionPad) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string conv = R"(
    layer { name: "conv" type: "conv" num_output: 4 kernelsize: 3 group: 1
            weight_filler { type: "gaussian" } bias_filler { type: "gaussian" } )";
  Net<Dtype> padded(ParseNet(std::string(kInputs) + R"(
    layers { layer { name: "pad" type: "padding" pad: 1 } bottom: "data" top: "padded" })" +
                             "layers {" + conv + "} bottom: \"padded\" top: \"conv\" }" + kHead));
  Net<Dtype> padding_aware(ParseNet(std::string(kInputs) + "layers {" + conv +
                                    " pad: 1 } bottom: \"data\" top: \"conv\" }" + kHead));
  // The same seeded, small parameters in both: small, so that the softmax does not saturate to
  // a loss of exactly 0; copied blob to blob, as a stored proto would round doubles to float.
  ASSERT_EQ(padded.params().size(), 4u);
  ASSERT_EQ(padding_aware.params().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    Blob<Dtype>* param = padded.params()[i].get();
    const std::vector<double> w = BlobFill::Gaussian(21 + i, 0, 0.1).Generate(param->count());
    FillBlob(param, std::vector<Dtype>(w.begin(), w.end()));
    padding_aware.params()[i]->CopyFrom(*param);
  }

  Blob<Dtype> data(2, 3, 5, 5), label(2, 1, 1, 1);
  std::vector<double> values = BlobFill::Gaussian(9).Generate(data.count());
  FillBlob(&data, std::vector<Dtype>(values.begin(), values.end()));
  FillBlob(&label, std::vector<Dtype>{2, 0});
  const std::vector<Blob<Dtype>*> inputs{&data, &label};
  const Dtype loss_padded = padded.ForwardBackward(inputs);
  const Dtype loss_aware = padding_aware.ForwardBackward(inputs);
  EXPECT_EQ(loss_padded, loss_aware);
  EXPECT_GT(loss_padded, Dtype(0));
  EXPECT_EQ(BlobDiff(*padded.input_blobs()[0]), BlobDiff(*padding_aware.input_blobs()[0]));
  // Both convolutions give 2 x 4 x 5 x 5.
  for (const Net<Dtype>* net : {&padded, &padding_aware}) {
    const Blob<Dtype>& top = *net->top_vecs()[net->layers().size() - 4][0];
    EXPECT_EQ(ShapeName(Shape{top.num(), top.channels(), top.height(), top.width()}), "2x4x5x5");
  }
}

}  // namespace
}  // namespace testing
}  // namespace norix
