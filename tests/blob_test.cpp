/*
 * Pins down how a blob keeps two arrays of one shape, values and gradients, through reshaping,
 * saving, copying and updating. A typical body fills the blob through its mutable host pointers,
 * performs one operation and reads the arrays back with BlobData and BlobDiff. BlobTest cases vary
 * the number type, BlobModeTest cases the device as well. Refusals are matched by message text, so
 * rewording a check in the library means changing the string here.
 */
#include "norix/blob.hpp"

#include <climits>
#include <cmath>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using testing::BlobData;
using testing::BlobDiff;
using testing::FillBlob;

template <typename Dtype>
class BlobTest : public ::testing::Test {};
TYPED_TEST_SUITE(BlobTest, testing::TestDtypes);

TYPED_TEST(BlobTest, ShapeCountAndOffset) {
  Blob<TypeParam> blob(2, 3, 4, 5);
  EXPECT_EQ(blob.num(), 2);
  EXPECT_EQ(blob.channels(), 3);
  EXPECT_EQ(blob.height(), 4);
  EXPECT_EQ(blob.width(), 5);
  EXPECT_EQ(blob.count(), 120);
  // Row-major with width fastest: ((1 * 3 + 2) * 4 + 3) * 5 + 4 = 119, the last of the 120
  // elements.
  EXPECT_EQ(blob.offset(1, 2, 3, 4), 119);
  // Indices left out count as 0, so this is the start of the second item: 1 * 3 * 4 * 5 = 60.
  EXPECT_EQ(blob.offset(1), 60);
  blob.mutable_cpu_data()[blob.offset(1, 2, 3, 4)] = 7;
  EXPECT_EQ(blob.data_at(1, 2, 3, 4), 7);
}

TYPED_TEST(BlobTest, ReshapeAlwaysDiscardsValues) {
  Blob<TypeParam> blob(1, 2, 1, 1);
  FillBlob<TypeParam>(&blob, {3, 4});
  blob.mutable_cpu_diff()[0] = 5;
  // The shape is the one the blob already has, and both arrays are still zeroed; a caller that
  // needs the old contents must copy them out first.
  blob.Reshape(1, 2, 1, 1);
  EXPECT_EQ(BlobData(blob), std::vector<TypeParam>({0, 0}));
  EXPECT_EQ(BlobDiff(blob), std::vector<TypeParam>({0, 0}));
}

TYPED_TEST(BlobTest, EmptyShapeHoldsNoBuffers) {
  Blob<TypeParam> blob;
  // One zero dimension makes the whole count 0, whatever the others are. Zero is a legal size; the
  // failure comes later, when a buffer is asked for.
  blob.Reshape(0, 3, 4, 5);
  EXPECT_EQ(blob.count(), 0);
  EXPECT_FALSE(blob.data());
  EXPECT_FALSE(blob.diff());
  EXPECT_FATAL(blob.cpu_data(), "Check failed: data_ ");
  EXPECT_FATAL(blob.mutable_gpu_diff(), "Check failed: diff_ ");
}

TYPED_TEST(BlobTest, ReshapeRefusesNegativeAndOversizedShapes) {
  Blob<TypeParam> blob;
  EXPECT_FATAL(blob.Reshape(-1, 1, 1, 1), "Check failed: num >= 0 (-1 vs. 0)");
  EXPECT_FATAL(blob.Reshape(1, 1, 1, -2), "Check failed: width >= 0 (-2 vs. 0)");
  // 2^16 * 2^16 elements would wrap a 32-bit count to 0.
  EXPECT_FATAL(blob.Reshape(65536, 65536, 1, 1), "holds more elements than a 32-bit index");
  // A count beyond 64 bits is refused the same way, not wrapped.
  EXPECT_FATAL(blob.Reshape(INT_MAX, INT_MAX, INT_MAX, INT_MAX),
               "holds more elements than a 32-bit index");
  // 2^16 four times over is 2^64, which would wrap a 64-bit product to exactly 0 and pass for an
  // empty shape.
  EXPECT_FATAL(blob.Reshape(1 << 16, 1 << 16, 1 << 16, 1 << 16),
               "holds more elements than a 32-bit index");
  // The stored-count check counts such a shape without overflow too.
  BlobProto huge;
  huge.set_num(1 << 20);
  huge.set_channels(1 << 20);
  huge.set_height(1 << 20);
  huge.set_width(1 << 20);
  huge.add_data(1);
  EXPECT_FATAL(CheckStoredValueCount(huge, "B"),
               "B of shape 1048576 x 1048576 x 1048576 x 1048576 (more than 2^63 elements) holds 1 "
               "values");
  // Nothing below may touch this blob's arrays: with float elements a single one would take about
  // 8 GB.
  blob.Reshape(INT_MAX, 1, 1, 1);  // the largest count is accepted (buffers are lazy)
  EXPECT_EQ(blob.count(), INT_MAX);
}

TYPED_TEST(BlobTest, ProtoRoundTrip) {
  Blob<TypeParam> blob(1, 2, 1, 2);
  FillBlob<TypeParam>(&blob, {1, 2, 3, 4});
  TypeParam* diff = blob.mutable_cpu_diff();
  // Gradients 0, -1, -2, -3 differ from the values 1 to 4, so exchanged arrays would show. Small
  // whole numbers survive the trip through float exactly, for double blobs too.
  for (int i = 0; i < 4; ++i) diff[i] = -i;
  BlobProto proto;
  blob.ToProto(&proto);
  EXPECT_EQ(proto.data_size(), 4);
  EXPECT_EQ(proto.diff_size(), 0);
  // Gradients are written on request only; the call above, without the second argument, left them
  // out.
  blob.ToProto(&proto, true);
  EXPECT_EQ(proto.diff_size(), 4);

  Blob<TypeParam> copy;
  copy.FromProto(proto);
  EXPECT_EQ(copy.num(), 1);
  EXPECT_EQ(copy.channels(), 2);
  EXPECT_EQ(copy.width(), 2);
  EXPECT_EQ(BlobData(copy), BlobData(blob));
  EXPECT_EQ(BlobDiff(copy), BlobDiff(blob));
}

TEST(BlobProtoTest, DoubleNarrowsToNearestFloat) {
  Blob<double> blob(1, 1, 1, 1);
  blob.mutable_cpu_data()[0] = 0.1;
  BlobProto proto;
  blob.ToProto(&proto);
  // As a double, 0.1 does not equal 0.1f, so this holds only because the stored value was rounded
  // to float. Saving a double blob therefore loses precision.
  EXPECT_EQ(proto.data(0), 0.1f);
}

TEST(BlobProtoTest, FromProtoWithoutDiffLeavesZerosAndIgnoresExtraValues) {
  BlobProto proto;
  proto.set_num(1);
  proto.set_channels(1);
  proto.set_height(1);
  proto.set_width(2);
  for (float v : {5.f, 6.f, 7.f}) proto.add_data(v);
  Blob<float> blob;
  // The shape asks for 2 values and the list has 3: the first two are taken and 7 is dropped. A
  // list that is too short is fatal instead.
  blob.FromProto(proto);
  EXPECT_EQ(BlobData(blob), std::vector<float>({5, 6}));
  EXPECT_EQ(BlobDiff(blob), std::vector<float>({0, 0}));
}

TEST(BlobProtoDeathTest, ShortListsAreRefused) {
  BlobProto proto;
  proto.set_num(1);
  proto.set_channels(1);
  proto.set_height(1);
  proto.set_width(3);
  proto.add_data(1);
  Blob<float> blob;
  EXPECT_FATAL(blob.FromProto(proto), "holds 1 data values, fewer than its count 3");
  // Completes the data list to 3 values so that the next call gets past the data check and reaches
  // the one for gradients. No gradients at all is accepted, but 1 of 3 is not.
  for (float v : {2.f, 3.f}) proto.add_data(v);
  proto.add_diff(1);
  EXPECT_FATAL(blob.FromProto(proto), "holds 1 diff values, fewer than its count 3");
  // A shape with no elements has no buffer to fill.
  BlobProto empty;
  EXPECT_FATAL(blob.FromProto(empty), "Check failed: data_ ");
}

// TypeParam is not the number type itself here but carries it, hence the Dtype typedef in the
// bodies.
template <typename TypeParam>
class BlobModeTest : public testing::MultiDeviceTest<TypeParam> {};
TYPED_TEST_SUITE(BlobModeTest, testing::TestDtypesAndDevices);

TYPED_TEST(BlobModeTest, CopyFromCopiesOneArrayAndChecksShape) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> source(1, 2, 3, 4);
  Blob<Dtype> target(2, 1, 3, 4);
  Dtype* data = source.mutable_cpu_data();
  Dtype* diff = source.mutable_cpu_diff();
  for (int i = 0; i < source.count(); ++i) {
    data[i] = i;
    diff[i] = -i;
  }
  // Both shapes hold 24 elements, yet the copy is refused: dimensions are compared one by one, not
  // by count.
  EXPECT_FATAL(target.CopyFrom(source), "Trying to copy blobs of different sizes.");
  // The second argument selects gradients instead of values; the third lets the target take the
  // source's shape.
  target.CopyFrom(source, false, true);
  EXPECT_EQ(target.num(), 1);
  EXPECT_EQ(target.channels(), 2);
  EXPECT_EQ(BlobData(target), BlobData(source));
  EXPECT_EQ(BlobDiff(target), std::vector<Dtype>(24, 0));  // only the values were copied
  target.CopyFrom(source, true);
  EXPECT_EQ(BlobDiff(target), BlobDiff(source));
}

TYPED_TEST(BlobModeTest, CopyFromAnEmptyBlobStopsAtTheBufferCheck) {
  typedef typename TypeParam::Dtype Dtype;
  // Equal shapes get past the size check, so the missing buffer is what stops the copy.
  Blob<Dtype> source(0, 2, 3, 4), target(0, 2, 3, 4);
  EXPECT_FATAL(target.CopyFrom(source), "Check failed: data_ ");
  EXPECT_FATAL(target.CopyFrom(source, true), "Check failed: diff_ ");
}

TYPED_TEST(BlobTest, UpdateFollowsTheNewestSideNotTheMode) {
  Norix::set_mode(Norix::CPU);
  Blob<TypeParam> blob(1, 1, 1, 2);
  FillBlob<TypeParam>(&blob, {1, 2});
  TypeParam* diff = blob.mutable_cpu_diff();
  diff[0] = diff[1] = 0.5;
  NORIX_IF_EMULATED_DEVICE(emu::ResetCounters());
  blob.Update();  // values last written on the host: computed there
  NORIX_IF_EMULATED_DEVICE(EXPECT_EQ(emu::GetCounters().copies[cudaMemcpyHostToDevice], 0));
  // Update subtracts the gradients from the values: 1 - 0.5 and 2 - 0.5. Halves are exact in
  // binary, so exact comparison works.
  EXPECT_EQ(BlobData(blob), std::vector<TypeParam>({0.5, 1.5}));

  blob.gpu_data();  // now IN_SYNC: the update runs on the device
  NORIX_IF_EMULATED_DEVICE(emu::ResetCounters());
  blob.Update();
  // The mode is still CPU, yet the result lies on the device. The head is checked before BlobData
  // reads the values back, as a host read would sync the two sides.
  EXPECT_EQ(blob.data()->head(), SyncedMemory::DEVICE_NEWER);
  NORIX_IF_EMULATED_DEVICE(
      EXPECT_EQ(emu::GetCounters().copies[cudaMemcpyHostToDevice], 1));  // the gradients
  EXPECT_EQ(BlobData(blob), std::vector<TypeParam>({0, 1}));
}

TEST(BlobDeathTest, UpdateBeforeAnyValueIsAFatalError) {
  // The buffers exist, unlike those of an empty blob, but neither side has been written, so Update
  // has no newest side to follow.
  Blob<float> blob(1, 1, 1, 1);
  EXPECT_FATAL(blob.Update(), "Syncedmem not initialized.");
}

TEST(BlobDeathTest, CopyFromInAnUnknownModeIsAFatalError) {
  Blob<float> a(1, 1, 1, 1), b(1, 1, 1, 1);
  EXPECT_FATAL(
      {
        Norix::set_mode(static_cast<Norix::Mode>(7));
        a.CopyFrom(b);
      },
      "Unknown norix mode.");
}

}  // namespace
}  // namespace norix
