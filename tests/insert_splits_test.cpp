/*
 * Checks the rewrite that lets one blob feed several bottoms by putting a split layer right after
 * whatever produces the blob. A table pairs net descriptions in protobuf text form with the
 * descriptions expected back; one test runs the table through insert_splits and compares whole
 * messages. The remaining tests pin down the fatal message for a bottom that nothing earlier
 * produces, the naming scheme for split layers and their blobs, and the filling of a single split
 * connection. Generated names are written out literally in the table as well as in the naming
 * test, so a change to the scheme has to be made in both.
 */
#include "norix/util/insert_splits.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "support/norix_test.hpp"

namespace norix {
namespace {

// Both sides of a table row pass through here, so the comparison is between messages and the
// layout of the text does not matter. Text that does not parse aborts the test program and prints
// itself, so a typo in a row is not mistaken for a wrong rewrite.
NetParameter ParseNet(const std::string& text) {
  NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param)) << text;
  return param;
}

// One row of the table: the rule being shown, which also becomes the trace text on a failure, then
// the description before and after the rewrite.
struct SplitCase {
  const char* what;
  const char* in;
  const char* out;  // nullptr: the description comes out unchanged
};

// The rows share one scheme: a blob read n times, n above 1, gets a split with n tops, the first
// of which keeps the blob's own name. In the row about split indices, "blob" is read once by r1,
// twice by r2 and once by r3, which makes four tops: r1 keeps "blob", r2 gets _1 and _2, and r3
// gets _3. "other" is read once and stays as it is. An in-place layer counts as one reader of the
// old blob and as the producer of a new one under the same name, so reads are counted afresh after
// it.
const SplitCase kSplitCases[] = {
    {"a chain in which every blob feeds one bottom, an in-place first reader and an unread top "
     "come out unchanged, net settings included",
     R"(name: "chain" input: "data" input_dim: 1 input_dim: 3 input_dim: 4 input_dim: 4
        force_backward: true
        layers { layer { name: "ip1" type: "innerproduct" num_output: 5 blobs_lr: 1 }
                 bottom: "data" top: "ip1" top: "aux" }
        layers { layer { name: "relu1" type: "relu" } bottom: "ip1" top: "ip1" }
        layers { layer { name: "ip2" type: "innerproduct" } bottom: "ip1" top: "ip2" })",
     nullptr},
    {"an empty description stays empty", "", nullptr},
    {"a layer reading one blob twice gets two different blobs",
     R"(layers { layer { name: "src" type: "data" } top: "data" }
        layers { layer { name: "both" type: "concat" } bottom: "data" bottom: "data" top: "both" })",
     R"(layers { layer { name: "src" type: "data" } top: "data" }
        layers { layer { name: "data_src_0_split" type: "split" }
                 bottom: "data" top: "data" top: "data_src_0_split_1" }
        layers { layer { name: "both" type: "concat" }
                 bottom: "data" bottom: "data_src_0_split_1" top: "both" })"},
    {"net inputs read several times are split first, in input order, named after their position",
     R"(input: "a" input: "b" input: "c"
        input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
        input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
        input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
        layers { layer { name: "l1" } bottom: "c" bottom: "b" top: "o1" }
        layers { layer { name: "l2" } bottom: "a" bottom: "b" bottom: "c" top: "o2" })",
     R"(input: "a" input: "b" input: "c"
        input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
        input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
        input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
        layers { layer { name: "b_input_1_split" type: "split" }
                 bottom: "b" top: "b" top: "b_input_1_split_1" }
        layers { layer { name: "c_input_2_split" type: "split" }
                 bottom: "c" top: "c" top: "c_input_2_split_1" }
        layers { layer { name: "l1" } bottom: "c" bottom: "b" top: "o1" }
        layers { layer { name: "l2" }
                 bottom: "a" bottom: "b_input_1_split_1" bottom: "c_input_2_split_1" top: "o2" })"},
    {"split indices follow layer order, then bottom order; the top index names the producer top",
     R"(layers { layer { name: "src" } top: "other" top: "blob" }
        layers { layer { name: "r1" } bottom: "blob" top: "o1" }
        layers { layer { name: "r2" } bottom: "blob" bottom: "blob" top: "o2" }
        layers { layer { name: "r3" } bottom: "other" bottom: "blob" top: "o3" })",
     R"(layers { layer { name: "src" } top: "other" top: "blob" }
        layers { layer { name: "blob_src_1_split" type: "split" } bottom: "blob"
                 top: "blob" top: "blob_src_1_split_1" top: "blob_src_1_split_2"
                 top: "blob_src_1_split_3" }
        layers { layer { name: "r1" } bottom: "blob" top: "o1" }
        layers { layer { name: "r2" }
                 bottom: "blob_src_1_split_1" bottom: "blob_src_1_split_2" top: "o2" }
        layers { layer { name: "r3" } bottom: "other" bottom: "blob_src_1_split_3" top: "o3" })"},
    {"the split layers of several tops follow their layer at once, in top order",
     R"(layers { layer { name: "src" } top: "a" top: "b" }
        layers { layer { name: "r1" } bottom: "b" bottom: "a" top: "o1" }
        layers { layer { name: "r2" } bottom: "a" bottom: "b" top: "o2" })",
     R"(layers { layer { name: "src" } top: "a" top: "b" }
        layers { layer { name: "a_src_0_split" type: "split" }
                 bottom: "a" top: "a" top: "a_src_0_split_1" }
        layers { layer { name: "b_src_1_split" type: "split" }
                 bottom: "b" top: "b" top: "b_src_1_split_1" }
        layers { layer { name: "r1" } bottom: "b" bottom: "a" top: "o1" }
        layers { layer { name: "r2" } bottom: "a_src_0_split_1" bottom: "b_src_1_split_1"
                 top: "o2" })"},
    {"an in-place first reader needs no split; later readers read its output",
     R"(layers { layer { name: "src" } top: "x" }
        layers { layer { name: "relu" } bottom: "x" top: "x" }
        layers { layer { name: "r1" } bottom: "x" top: "o1" }
        layers { layer { name: "r2" } bottom: "x" top: "o2" })",
     R"(layers { layer { name: "src" } top: "x" }
        layers { layer { name: "relu" } bottom: "x" top: "x" }
        layers { layer { name: "x_relu_0_split" type: "split" }
                 bottom: "x" top: "x" top: "x_relu_0_split_1" }
        layers { layer { name: "r1" } bottom: "x" top: "o1" }
        layers { layer { name: "r2" } bottom: "x_relu_0_split_1" top: "o2" })"},
    {"an in-place layer that is not the first reader gets a new bottom but keeps its top",
     R"(layers { layer { name: "src" } top: "x" }
        layers { layer { name: "r1" } bottom: "x" top: "o1" }
        layers { layer { name: "relu" } bottom: "x" top: "x" }
        layers { layer { name: "r2" } bottom: "x" top: "o2" })",
     R"(layers { layer { name: "src" } top: "x" }
        layers { layer { name: "x_src_0_split" type: "split" }
                 bottom: "x" top: "x" top: "x_src_0_split_1" }
        layers { layer { name: "r1" } bottom: "x" top: "o1" }
        layers { layer { name: "relu" } bottom: "x_src_0_split_1" top: "x" }
        layers { layer { name: "r2" } bottom: "x" top: "o2" })"},
    {"a later producer of a name hides the earlier one from later readers",
     R"(layers { layer { name: "p1" } top: "x" }
        layers { layer { name: "r1" } bottom: "x" top: "o1" }
        layers { layer { name: "p2" } top: "x" }
        layers { layer { name: "r2" } bottom: "x" top: "o2" }
        layers { layer { name: "r3" } bottom: "x" top: "o3" })",
     R"(layers { layer { name: "p1" } top: "x" }
        layers { layer { name: "r1" } bottom: "x" top: "o1" }
        layers { layer { name: "p2" } top: "x" }
        layers { layer { name: "x_p2_0_split" type: "split" }
                 bottom: "x" top: "x" top: "x_p2_0_split_1" }
        layers { layer { name: "r2" } bottom: "x" top: "o2" }
        layers { layer { name: "r3" } bottom: "x_p2_0_split_1" top: "o3" })"},
};

// Repeated fields are compared element by element in order, so a split layer in the wrong place or
// two swapped bottoms fail a row just as a wrong name does.
TEST(InsertSplitsTest, RewritesDescriptions) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.what);
    const NetParameter in = ParseNet(c.in);
    // For a row without an output the input text is parsed a second time and serves as the
    // expectation.
    const NetParameter expected = ParseNet(c.out ? c.out : c.in);
    NetParameter out;
    out.set_name("left over");  // the result is replaced, not merged into
    insert_splits(in, &out);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(expected, out))
        << "expected:\n"
        << expected.DebugString() << "got:\n"
        << out.DebugString();
  }
}

// Layers are resolved from first to last, so a blob that a later layer produces is as unknown as
// one that nobody produces.
TEST(InsertSplitsTest, UnknownBottomIsFatalAndNamesItsPosition) {
  // The first unknown bottom in layer and bottom order is reported; the bottom's position comes
  // right after a blank, followed by the layer's name.
  const NetParameter later_top = ParseNet(
      R"(input: "data" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1
         layers { layer { name: "a" } bottom: "data" bottom: "late" top: "x" }
         layers { layer { name: "b" } bottom: "missing" top: "late" })");
  // Shared by both death tests: the fatal call runs in a child process, so this message stays
  // untouched in the parent.
  NetParameter out;
  // "late" is a top of layer b, but a comes before b. The bad bottom of b, "missing", must not be
  // the one reported, because a is looked at first. The newline at the end pins down that the
  // message stops there.
  EXPECT_DEATH(insert_splits(later_top, &out),
               testing::Literal("Unknown blob input late to layer 1 (bottom 1 of layer a)") + "\n");
  // Here the two countings differ: b is the layer at index 1, while y is its bottom at index 2
  // after x and x. The 2 after "to layer" is therefore the position of the bottom, counted from
  // zero.
  const NetParameter second = ParseNet(
      R"(layers { layer { name: "a" } top: "x" }
         layers { layer { name: "b" } bottom: "x" bottom: "x" bottom: "y" top: "z" })");
  EXPECT_DEATH(insert_splits(second, &out),
               testing::Literal("Unknown blob input y to layer 2 (bottom 2 of layer b)") + "\n");
}

// Arguments are the producing layer, the blob, the index of the top within that layer and, for
// blob names, the index of the split's own top.
TEST(InsertSplitsTest, Names) {
  EXPECT_EQ(get_split_layer_name("conv1", "conv1", 0), "conv1_conv1_0_split");
  // Split top 0 keeps the plain blob name, which is why the first reader's bottom never has to be
  // rewritten.
  EXPECT_EQ(get_split_blob_name("conv1", "conv1", 0, 0), "conv1");
  EXPECT_EQ(get_split_blob_name("conv1", "conv1", 0, 1), "conv1_conv1_0_split_1");
  EXPECT_EQ(get_split_blob_name("conv1", "conv1", 0, 2), "conv1_conv1_0_split_2");
  // The producer's layer name comes first, although the names begin with the blob name.
  EXPECT_EQ(get_split_layer_name("input", "data", 0), "data_input_0_split");
  // Indices of two digits, and different from each other, show which one goes before "split" and
  // which after it.
  EXPECT_EQ(get_split_blob_name("layer", "blob", 12, 10), "blob_layer_12_split_10");
}

// The connection starts out with a bottom, a top and a nested layer setting that do not belong to
// a split; each of them has to be gone afterwards.
TEST(InsertSplitsTest, ConfigureSplitLayerReplacesTheConnection) {
  LayerConnection connection;
  connection.add_bottom("stale");
  connection.add_top("stale");
  connection.mutable_layer()->set_num_output(3);
  // Top 1 of layer "ip", with three readers: the tops come out as "out", then the names ending in
  // _1 and _2.
  configure_split_layer("ip", "out", 1, 3, &connection);
  LayerConnection expected;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      R"(layer { name: "out_ip_1_split" type: "split" } bottom: "out"
         top: "out" top: "out_ip_1_split_1" top: "out_ip_1_split_2")",
      &expected));
  // The expected message has no num_output, so the 3 set above fails the comparison if the nested
  // layer is merged into instead of replaced.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(expected, connection))
      << connection.DebugString();
}

}  // namespace
}  // namespace norix
