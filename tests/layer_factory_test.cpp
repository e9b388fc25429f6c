/*
 * Checks how a layer's type string is turned into an object by GetLayer, once per element type in
 * TestDtypes. One test walks a table of strings and compares the dynamic class of the result,
 * another passes unknown or absent types and matches the fatal message, and the last inspects a
 * new layer's parameters and blobs before any setup call. GetLayer hands back a raw pointer, and a
 * unique_ptr takes ownership wherever a layer is expected.
 */
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "norix/data_layers.hpp"
#include "norix/layer.hpp"
#include "norix/loss_layers.hpp"
#include "norix/vision_layers.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

template <typename Dtype>
class LayerFactoryTest : public ::testing::Test {};
TYPED_TEST_SUITE(LayerFactoryTest, testing::TestDtypes);

// Sets nothing but the type, so the name and the blobs keep their defaults. Taking a std::string
// lets a type with an embedded zero byte through intact.
template <typename Dtype>
std::unique_ptr<Layer<Dtype>> Make(const std::string& type) {
  LayerParameter param;
  param.set_type(type);
  return std::unique_ptr<Layer<Dtype>>(GetLayer<Dtype>(param));
}

TYPED_TEST(LayerFactoryTest, TypeStringsNameTheirClasses) {
  typedef TypeParam Dtype;
  // std::type_info cannot be copied, so the row keeps a std::type_index, which can be stored and
  // compared.
  struct Row {
    const char* type;
    std::type_index expected;
  };
  const Row rows[] = {
      {"bnll", typeid(BNLLLayer<Dtype>)},
      {"concat", typeid(ConcatLayer<Dtype>)},
      {"conv", typeid(ConvolutionLayer<Dtype>)},
      {"flatten", typeid(FlattenLayer<Dtype>)},
      {"im2col", typeid(Im2colLayer<Dtype>)},
      {"innerproduct", typeid(InnerProductLayer<Dtype>)},
      {"lrn", typeid(LRNLayer<Dtype>)},
      {"padding", typeid(PaddingLayer<Dtype>)},
      {"pool", typeid(PoolingLayer<Dtype>)},
      {"relu", typeid(ReLULayer<Dtype>)},
      {"sigmoid", typeid(SigmoidLayer<Dtype>)},
      {"softmax", typeid(SoftmaxLayer<Dtype>)},
      {"softmax_loss", typeid(SoftmaxWithLossLayer<Dtype>)},
      {"split", typeid(SplitLayer<Dtype>)},
      {"tanh", typeid(TanHLayer<Dtype>)},
      {"hmc_loss", typeid(HMCLossLayer<Dtype>)},
      {"hmc_data", typeid(HMCDataLayer<Dtype>)},
      {"dropout", typeid(DropoutLayer<Dtype>)},
      {"multinomial_logistic_loss", typeid(MultinomialLogisticLossLayer<Dtype>)},
      {"infogain_loss", typeid(InfogainLossLayer<Dtype>)},
      {"euclidean_loss", typeid(EuclideanLossLayer<Dtype>)},
      {"accuracy", typeid(AccuracyLayer<Dtype>)},
      {"generative_loss", typeid(GenerativeLossLayer<Dtype>)},
      {"semisup_generative_loss", typeid(SemisuperGenerativeLossLayer<Dtype>)},
      {"data", typeid(DataLayer<Dtype>)},
      {"images", typeid(ImagesLayer<Dtype>)},
      {"hdf5_data", typeid(HDF5DataLayer<Dtype>)},
      {"window_data", typeid(WindowDataLayer<Dtype>)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    std::unique_ptr<Layer<Dtype>> layer = Make<Dtype>(row.type);
    // Must stop here on null, because typeid of a dereferenced null pointer throws
    // std::bad_typeid.
    ASSERT_TRUE(layer != nullptr);
    // The exact class, not merely a class derived from it.
    EXPECT_EQ(std::type_index(typeid(*layer)), row.expected);
  }
}

TYPED_TEST(LayerFactoryTest, UnknownTypesAreFatal) {
  typedef TypeParam Dtype;
  // Exact, case-sensitive comparison of the whole string.
  EXPECT_FATAL(Make<Dtype>("Relu"), "Unknown layer name: Relu");
  // The blank before the newline shows that the type is neither trimmed nor matched to "relu".
  EXPECT_DEATH(Make<Dtype>("relu "), testing::Literal("Unknown layer name: relu \n"));
  // The length 6 keeps the zero byte and the x. Built from the bare literal, the string would end
  // at "relu", which is a known type.
  EXPECT_DEATH(Make<Dtype>(std::string("relu\0x", 6)), "Unknown layer name: relu");
  // An absent type: nothing follows the colon and blank but the layer that has none.
  LayerParameter no_type;
  no_type.set_name("nameless");
  EXPECT_DEATH(
      GetLayer<Dtype>(no_type),
      testing::Literal("Unknown layer name:  (the layer named \"nameless\" has no type)\n"));
  EXPECT_DEATH(GetLayer<Dtype>(LayerParameter()),
               testing::Literal("Unknown layer name:  (the layer named \"\" has no type)\n"));
}

TYPED_TEST(LayerFactoryTest, ReturnsALayerNotYetSetUp) {
  typedef TypeParam Dtype;
  LayerParameter param;
  param.set_name("ip");
  param.set_type("innerproduct");
  param.set_num_output(7);
  std::unique_ptr<Layer<Dtype>> bare(GetLayer<Dtype>(param));
  EXPECT_TRUE(bare->blobs().empty());
  // Compared while param still has no blobs, so both sides serialize the same three fields.
  EXPECT_EQ(bare->layer_param().SerializeAsString(), param.SerializeAsString());

  // Stored blobs become the parameter blobs, in the stored order, with their shapes and values.
  const int shapes[3][4] = {{1, 1, 2, 3}, {1, 1, 1, 2}, {2, 1, 1, 1}};
  for (int b = 0; b < 3; ++b) {
    BlobProto* blob = param.add_blobs();
    blob->set_num(shapes[b][0]);
    blob->set_channels(shapes[b][1]);
    blob->set_height(shapes[b][2]);
    blob->set_width(shapes[b][3]);
    const int count = shapes[b][0] * shapes[b][1] * shapes[b][2] * shapes[b][3];
    // Blob 0 holds 0 to 5, blob 1 holds 10 and 11, blob 2 holds 20 and 21. No value occurs twice,
    // so blobs stored in the wrong order cannot pass.
    for (int i = 0; i < count; ++i) blob->add_data(10 * b + i);
  }
  std::unique_ptr<Layer<Dtype>> stored(GetLayer<Dtype>(param));
  ASSERT_EQ(stored->blobs().size(), 3u);
  for (int b = 0; b < 3; ++b) {
    const Blob<Dtype>& blob = *stored->blobs()[b];
    EXPECT_EQ(blob.num(), shapes[b][0]);
    EXPECT_EQ(blob.channels(), shapes[b][1]);
    EXPECT_EQ(blob.height(), shapes[b][2]);
    EXPECT_EQ(blob.width(), shapes[b][3]);
    for (int i = 0; i < blob.count(); ++i) EXPECT_EQ(blob.cpu_data()[i], 10 * b + i);
  }
}

}  // namespace
}  // namespace norix
