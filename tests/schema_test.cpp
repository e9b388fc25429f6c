// The schema as stored files see it: every field's number, label, type, default and packing, the
// wire bytes of packed and unpacked repeated floats, and what happens to numbers and enum values
// the schema does not define.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "norix/proto/norix.pb.h"
#include "support/norix_test.hpp"

namespace norix {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::TextFormat;
using google::protobuf::UnknownFieldSet;

// These are wire types, not C++ types: int32 and sint32 share a C++ type but encode differently,
// so a comparison with field->type() catches a change that would alter stored bytes.
constexpr FieldDescriptor::Label OPT = FieldDescriptor::LABEL_OPTIONAL;
constexpr FieldDescriptor::Label REP = FieldDescriptor::LABEL_REPEATED;
constexpr FieldDescriptor::Type I32 = FieldDescriptor::TYPE_INT32;
constexpr FieldDescriptor::Type U32 = FieldDescriptor::TYPE_UINT32;
constexpr FieldDescriptor::Type F32 = FieldDescriptor::TYPE_FLOAT;
constexpr FieldDescriptor::Type BOOL = FieldDescriptor::TYPE_BOOL;
constexpr FieldDescriptor::Type STR = FieldDescriptor::TYPE_STRING;
constexpr FieldDescriptor::Type BYTES = FieldDescriptor::TYPE_BYTES;
constexpr FieldDescriptor::Type MSG = FieldDescriptor::TYPE_MESSAGE;
constexpr FieldDescriptor::Type ENUM = FieldDescriptor::TYPE_ENUM;

// One row states what the schema must say about one field. EveryFieldMatchesTheTable looks each
// row up in the schema and then compares field counts per message, so a field added to a message
// in the schema needs a row here as well.
struct FieldRow {
  // The name without its package, because FindMessageTypeByName on a file looks up top-level
  // messages that way; type_name below carries the package because it is compared with
  // full_name().
  const char* message;
  const char* name;
  int number;
  FieldDescriptor::Label label;
  FieldDescriptor::Type type;
  // The explicit default as it would be written in the schema; nullptr when there is none.
  const char* default_value;
  // Compared with is_packed(), so it stays false for singular fields and for repeated ones the
  // schema leaves unpacked.
  bool packed;
  // The message or enum type of the field (full name), for message and enum fields.
  const char* type_name;
};

// The order of rows does not matter, but repeating one does: it raises the row count of its
// message above field_count(). BlobProto, for example, has 6 rows for 6 fields. A default of "0"
// is not the same as nullptr: both fields read as 0 when unset, but has_default_value() is true
// just for the first.
const FieldRow kFields[] = {
    {"BlobProto", "num", 1, OPT, I32, "0", false, nullptr},
    {"BlobProto", "channels", 2, OPT, I32, "0", false, nullptr},
    {"BlobProto", "height", 3, OPT, I32, "0", false, nullptr},
    {"BlobProto", "width", 4, OPT, I32, "0", false, nullptr},
    {"BlobProto", "data", 5, REP, F32, nullptr, true, nullptr},
    {"BlobProto", "diff", 6, REP, F32, nullptr, true, nullptr},

    {"BlobProtoVector", "blobs", 1, REP, MSG, nullptr, false, "norix.BlobProto"},

    {"Datum", "channels", 1, OPT, I32, nullptr, false, nullptr},
    {"Datum", "height", 2, OPT, I32, nullptr, false, nullptr},
    {"Datum", "width", 3, OPT, I32, nullptr, false, nullptr},
    {"Datum", "data", 4, OPT, BYTES, nullptr, false, nullptr},
    {"Datum", "label", 5, OPT, I32, nullptr, false, nullptr},
    {"Datum", "float_data", 6, REP, F32, nullptr, false, nullptr},

    {"FillerParameter", "type", 1, OPT, STR, "constant", false, nullptr},
    {"FillerParameter", "value", 2, OPT, F32, "0", false, nullptr},
    {"FillerParameter", "min", 3, OPT, F32, "0", false, nullptr},
    {"FillerParameter", "max", 4, OPT, F32, "1", false, nullptr},
    {"FillerParameter", "mean", 5, OPT, F32, "0", false, nullptr},
    {"FillerParameter", "std", 6, OPT, F32, "1", false, nullptr},

    {"LayerParameter", "name", 1, OPT, STR, nullptr, false, nullptr},
    {"LayerParameter", "type", 2, OPT, STR, nullptr, false, nullptr},
    {"LayerParameter", "num_output", 3, OPT, U32, nullptr, false, nullptr},
    {"LayerParameter", "biasterm", 4, OPT, BOOL, "true", false, nullptr},
    {"LayerParameter", "weight_filler", 5, OPT, MSG, nullptr, false, "norix.FillerParameter"},
    {"LayerParameter", "bias_filler", 6, OPT, MSG, nullptr, false, "norix.FillerParameter"},
    {"LayerParameter", "pad", 7, OPT, U32, "0", false, nullptr},
    {"LayerParameter", "kernelsize", 8, OPT, U32, nullptr, false, nullptr},
    {"LayerParameter", "group", 9, OPT, U32, "1", false, nullptr},
    {"LayerParameter", "stride", 10, OPT, U32, "1", false, nullptr},
    {"LayerParameter", "pool", 11, OPT, ENUM, "MAX", false, "norix.LayerParameter.PoolMethod"},
    {"LayerParameter", "dropout_ratio", 12, OPT, F32, "0.5", false, nullptr},
    {"LayerParameter", "local_size", 13, OPT, U32, "5", false, nullptr},
    {"LayerParameter", "alpha", 14, OPT, F32, "1", false, nullptr},
    {"LayerParameter", "beta", 15, OPT, F32, "0.75", false, nullptr},
    {"LayerParameter", "source", 16, OPT, STR, nullptr, false, nullptr},
    {"LayerParameter", "scale", 17, OPT, F32, "1", false, nullptr},
    {"LayerParameter", "meanfile", 18, OPT, STR, nullptr, false, nullptr},
    {"LayerParameter", "batchsize", 19, OPT, U32, nullptr, false, nullptr},
    {"LayerParameter", "cropsize", 20, OPT, U32, "0", false, nullptr},
    {"LayerParameter", "mirror", 21, OPT, BOOL, "false", false, nullptr},
    {"LayerParameter", "blobs", 50, REP, MSG, nullptr, false, "norix.BlobProto"},
    {"LayerParameter", "blobs_lr", 51, REP, F32, nullptr, false, nullptr},
    {"LayerParameter", "weight_decay", 52, REP, F32, nullptr, false, nullptr},
    {"LayerParameter", "rand_skip", 53, OPT, U32, "0", false, nullptr},
    {"LayerParameter", "det_fg_threshold", 54, OPT, F32, "0.5", false, nullptr},
    {"LayerParameter", "det_bg_threshold", 55, OPT, F32, "0.5", false, nullptr},
    {"LayerParameter", "det_fg_fraction", 56, OPT, F32, "0.25", false, nullptr},
    {"LayerParameter", "det_context_pad", 58, OPT, U32, "0", false, nullptr},
    {"LayerParameter", "det_crop_mode", 59, OPT, STR, "warp", false, nullptr},
    {"LayerParameter", "new_num", 60, OPT, I32, "0", false, nullptr},
    {"LayerParameter", "new_channels", 61, OPT, I32, "0", false, nullptr},
    {"LayerParameter", "new_height", 62, OPT, I32, "0", false, nullptr},
    {"LayerParameter", "new_width", 63, OPT, I32, "0", false, nullptr},
    {"LayerParameter", "shuffle_images", 64, OPT, BOOL, "false", false, nullptr},
    {"LayerParameter", "concat_dim", 65, OPT, U32, "1", false, nullptr},

    {"LayerConnection", "layer", 1, OPT, MSG, nullptr, false, "norix.LayerParameter"},
    {"LayerConnection", "bottom", 2, REP, STR, nullptr, false, nullptr},
    {"LayerConnection", "top", 3, REP, STR, nullptr, false, nullptr},

    {"NetParameter", "name", 1, OPT, STR, nullptr, false, nullptr},
    {"NetParameter", "layers", 2, REP, MSG, nullptr, false, "norix.LayerConnection"},
    {"NetParameter", "input", 3, REP, STR, nullptr, false, nullptr},
    {"NetParameter", "input_dim", 4, REP, I32, nullptr, false, nullptr},
    {"NetParameter", "force_backward", 5, OPT, BOOL, "false", false, nullptr},

    {"SolverParameter", "train_net", 1, OPT, STR, nullptr, false, nullptr},
    {"SolverParameter", "test_net", 2, OPT, STR, nullptr, false, nullptr},
    {"SolverParameter", "test_iter", 3, OPT, I32, "0", false, nullptr},
    {"SolverParameter", "test_interval", 4, OPT, I32, "0", false, nullptr},
    {"SolverParameter", "base_lr", 5, OPT, F32, nullptr, false, nullptr},
    {"SolverParameter", "display", 6, OPT, I32, nullptr, false, nullptr},
    {"SolverParameter", "max_iter", 7, OPT, I32, nullptr, false, nullptr},
    {"SolverParameter", "lr_policy", 8, OPT, STR, nullptr, false, nullptr},
    {"SolverParameter", "gamma", 9, OPT, F32, nullptr, false, nullptr},
    {"SolverParameter", "power", 10, OPT, F32, nullptr, false, nullptr},
    {"SolverParameter", "momentum", 11, OPT, F32, nullptr, false, nullptr},
    {"SolverParameter", "weight_decay", 12, OPT, F32, nullptr, false, nullptr},
    {"SolverParameter", "stepsize", 13, OPT, I32, nullptr, false, nullptr},
    {"SolverParameter", "snapshot", 14, OPT, I32, "0", false, nullptr},
    {"SolverParameter", "snapshot_prefix", 15, OPT, STR, nullptr, false, nullptr},
    {"SolverParameter", "snapshot_diff", 16, OPT, BOOL, "false", false, nullptr},
    {"SolverParameter", "solver_mode", 17, OPT, I32, "1", false, nullptr},
    {"SolverParameter", "device_id", 18, OPT, I32, "0", false, nullptr},
    {"SolverParameter", "sigma", 19, OPT, F32, "1", false, nullptr},

    {"SolverState", "iter", 1, OPT, I32, nullptr, false, nullptr},
    {"SolverState", "learned_net", 2, OPT, STR, nullptr, false, nullptr},
    {"SolverState", "history", 3, REP, MSG, nullptr, false, "norix.BlobProto"},
};

// The pool owns the returned descriptor, so callers must not delete it. The lookup goes by the
// exact path the schema was compiled under and gives nullptr when no such file is registered,
// which is why callers assert on it before use.
const FileDescriptor* SchemaFile() {
  return DescriptorPool::generated_pool()->FindFileByName("norix/proto/norix.proto");
}

// Compares the field's explicit default with the schema text of it.
::testing::AssertionResult DefaultIs(const FieldDescriptor* field, const char* text) {
  // Numbers are compared as numbers and return early on a match; bools, strings and enums just
  // fill this in and are settled by the text comparison at the end. Text would not do for floats:
  // std::to_string(0.5f) is "0.500000", not the table's "0.5".
  std::string actual;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      // The text has to be a plain decimal number, since atoi gives 0 for text that is not one.
      if (field->default_value_int32() == std::atoi(text)) return ::testing::AssertionSuccess();
      actual = std::to_string(field->default_value_int32());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      // The field's value is widened to unsigned long for the comparison, so the parsed text is
      // not narrowed first.
      if (field->default_value_uint32() == std::strtoul(text, nullptr, 10)) {
        return ::testing::AssertionSuccess();
      }
      actual = std::to_string(field->default_value_uint32());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Every default in the table is exact in binary.
      if (field->default_value_float() == std::strtof(text, nullptr)) {
        return ::testing::AssertionSuccess();
      }
      actual = std::to_string(field->default_value_float());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      actual = field->default_value_bool() ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      actual = field->default_value_string();
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The default is compared by the name of the enum value, so the row for pool says "MAX"
      // rather than 0.
      actual = field->default_value_enum()->name();
      break;
    // Reached by a row that gives a default to a field of a kind not handled above, such as a
    // message field, which cannot have one.
    default:
      return ::testing::AssertionFailure() << "no default expected for this type";
  }
  // Bools, strings and enums succeed here. A number arrives after its comparison has failed, with
  // its value printed for the message below.
  if (actual == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "default is " << actual << ", expected " << text;
}

TEST(SchemaFileTest, RegisteredNamePackageAndMessages) {
  const FileDescriptor* file = SchemaFile();
  // Has to stop the test: the checks that follow dereference the pointer.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "norix");
  // Later tests rest on proto2 rules: explicit defaults, has_ accessors on singular scalars, and
  // undefined enum values going to the unknown fields.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // Counts top-level messages; nested ones would not be included.
  ASSERT_EQ(file->message_type_count(), 9);
  // A set makes the comparison independent of the order in which the schema declares its messages.
  std::set<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.insert(file->message_type(i)->name());
  EXPECT_EQ(names, (std::set<std::string>{"BlobProto", "BlobProtoVector", "Datum",
                                          "FillerParameter", "LayerParameter", "LayerConnection",
                                          "NetParameter", "SolverParameter", "SolverState"}));
  // The generated classes are the ones registered under that file.
  EXPECT_EQ(BlobProto::descriptor()->file(), file);
  EXPECT_EQ(SolverState::descriptor()->file(), file);
  // Comparing addresses is enough, because a pool holds a single descriptor for each message.
  EXPECT_EQ(LayerParameter::descriptor(), file->FindMessageTypeByName("LayerParameter"));
}

// Works in two directions: the first loop finds a row the schema does not satisfy, and the second
// finds a schema field that has no row.
TEST(SchemaFileTest, EveryFieldMatchesTheTable) {
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  std::map<std::string, int> rows_per_message;
  for (const FieldRow& row : kFields) {
    // The assertions below do not name the field they failed on; this adds it, for example
    // "Datum.label", to each failure message.
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    ++rows_per_message[row.message];
    const Descriptor* message = file->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(row.name);
    ASSERT_NE(field, nullptr);
    // Looking up by number must lead to the same descriptor as looking up by name, so the two
    // lookups agree on one field.
    EXPECT_EQ(message->FindFieldByNumber(row.number), field);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(field->label(), row.label);
    EXPECT_EQ(field->type(), row.type);
    EXPECT_EQ(field->is_packed(), row.packed);
    // Checks that a default is written in the schema at all, which reading the value cannot show:
    // an unset int32 gives 0 either way.
    EXPECT_EQ(field->has_default_value(), row.default_value != nullptr);
    // DefaultIs parses the text, so a null pointer must not reach it.
    if (row.default_value != nullptr) {
      EXPECT_TRUE(DefaultIs(field, row.default_value));
    }
    if (row.type == MSG) {
      // Stops before the next line compares a std::string with a null pointer, which is undefined.
      ASSERT_NE(row.type_name, nullptr);
      EXPECT_EQ(field->message_type()->full_name(), row.type_name);
    } else if (row.type == ENUM) {
      ASSERT_NE(row.type_name, nullptr);
      EXPECT_EQ(field->enum_type()->full_name(), row.type_name);
    }
  }
  // No field beyond the table, and none required anywhere.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    SCOPED_TRACE(message->name());
    // Indexing the map yields 0 for a message that has no rows, so a message with fields but no
    // rows fails here instead of being skipped.
    EXPECT_EQ(message->field_count(), rows_per_message[message->name()]);
    for (int f = 0; f < message->field_count(); ++f) {
      // A required field would make parsing fail for any stored message that lacks it.
      EXPECT_NE(message->field(f)->label(), FieldDescriptor::LABEL_REQUIRED)
          << message->field(f)->name();
    }
  }
  // The table jumps from 56 to 58. UndefinedNumberIsKeptAsUnknownAndWrittenBack relies on this
  // gap, so defining field 57 would break that test too.
  EXPECT_EQ(LayerParameter::descriptor()->FindFieldByNumber(57), nullptr);
}

TEST(SchemaFileTest, PoolMethodValues) {
  const auto* pool = LayerParameter::PoolMethod_descriptor();
  // The exact count catches an added value, which the lookups by name below would not notice.
  ASSERT_EQ(pool->value_count(), 3);
  const std::pair<const char*, int> values[] = {{"MAX", 0}, {"AVE", 1}, {"STOCHASTIC", 2}};
  for (const auto& [name, number] : values) {
    ASSERT_NE(pool->FindValueByName(name), nullptr) << name;
    EXPECT_EQ(pool->FindValueByName(name)->number(), number) << name;
  }
  // The lookups above check the descriptor; these check the constants that C++ code compiles
  // against.
  EXPECT_EQ(LayerParameter::MAX, 0);
  EXPECT_EQ(LayerParameter::AVE, 1);
  EXPECT_EQ(LayerParameter::STOCHASTIC, 2);
}

// ---- wire bytes ----

// The little-endian encodings of 1.0f, 2.0f and 3.0f.
const std::string kOne("\x00\x00\x80\x3f", 4);
// The length is passed explicitly because the bytes contain zeros: without it the string would end
// at the first one, leaving kOne and kTwo empty. 2.0f is 0x40000000, stored lowest byte first.
const std::string kTwo("\x00\x00\x00\x40", 4);
const std::string kThree("\x00\x00\x40\x40", 4);

TEST(SchemaWireTest, BlobDataIsOnePackedField) {
  BlobProto blob;
  for (float v : {1.0f, 2.0f, 3.0f}) blob.add_data(v);
  // A tag is the field number shifted left by 3, plus the wire type: data is 5 and
  // length-delimited is 2, so 5 * 8 + 2 = 42 = 0x2a. The length 0x0c is 12 bytes, three floats of
  // 4.
  EXPECT_EQ(blob.SerializeAsString(), std::string("\x2a\x0c") + kOne + kTwo + kThree);
}

TEST(SchemaWireTest, UnpackedBlobDataReadsTheSame) {
  BlobProto unpacked;
  // Each value has its own tag here, 5 * 8 + 5 = 45 = 0x2d, where wire type 5 is fixed32. Protobuf
  // parsers accept both forms for a repeated number, whichever one the schema declares.
  ASSERT_TRUE(unpacked.ParseFromString("\x2d" + kOne + "\x2d" + kTwo + "\x2d" + kThree));
  ASSERT_EQ(unpacked.data_size(), 3);
  EXPECT_EQ(unpacked.data(0), 1.0f);
  EXPECT_EQ(unpacked.data(1), 2.0f);
  EXPECT_EQ(unpacked.data(2), 3.0f);
  EXPECT_EQ(unpacked.diff_size(), 0);
  // Writing uses the declared packing, not the form that was read: 15 bytes came in (three times 1
  // + 4) and 14 go out (1 + 1 + 12).
  EXPECT_EQ(unpacked.SerializeAsString(), std::string("\x2a\x0c") + kOne + kTwo + kThree);
}

TEST(SchemaWireTest, DatumFloatDataIsUnpacked) {
  Datum datum;
  datum.add_float_data(1.0f);
  datum.add_float_data(2.0f);
  // Field 6 with wire type 5 gives 6 * 8 + 5 = 53 = 0x35, repeated before each value. Declaring
  // float_data packed would change these bytes.
  EXPECT_EQ(datum.SerializeAsString(), "\x35" + kOne + "\x35" + kTwo);
}

TEST(SchemaWireTest, UndefinedNumberIsKeptAsUnknownAndWrittenBack) {
  // name: "ab", then field 57 in each wire type an old or foreign writer might have used.
  const std::string name("\x0a\x02\x61\x62", 4);
  struct Case {
    const char* what;
    std::string field57;
  };
  // Field 57 needs a two-byte tag, since 57 * 8 = 456 does not fit in 7 bits. As a varint, 456 is
  // 0xc8 0x03; adding wire type 5 gives 0xcd 0x03, and wire type 2 gives 0xca 0x03. In the last
  // case the following 0x03 is the length of "xyz".
  const Case cases[] = {
      {"varint", std::string("\xc8\x03\x05", 3)},
      {"fixed32", std::string("\xcd\x03", 2) + kTwo},
      {"length-delimited", std::string("\xca\x03\x03xyz", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unknown field has to come last: serializing puts unknown fields after the known ones, so
    // another order would not come back byte for byte.
    const std::string wire = name + c.field57;
    LayerParameter layer;
    ASSERT_TRUE(layer.ParseFromString(wire));
    EXPECT_EQ(layer.name(), "ab");
    const UnknownFieldSet& unknown = layer.GetReflection()->GetUnknownFields(layer);
    // Must hold before field(0) is read, as the index is not valid on an empty set.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 57);
    EXPECT_EQ(layer.SerializeAsString(), wire);
  }
}

TEST(SchemaWireTest, UndefinedPoolValueIsKeptAsUnknown) {
  // The tag is 11 * 8 + 0 = 88 = 0x58, and 7 lies outside the values 0 to 2 that PoolMethod
  // defines.
  const std::string wire("\x58\x07", 2);  // pool (11), varint 7
  LayerParameter layer;
  ASSERT_TRUE(layer.ParseFromString(wire));
  // The parse succeeds, yet the field counts as unset and the getter falls back to the default, so
  // a caller can notice the foreign value just through the unknown fields.
  EXPECT_FALSE(layer.has_pool());
  EXPECT_EQ(layer.pool(), LayerParameter::MAX);
  const UnknownFieldSet& unknown = layer.GetReflection()->GetUnknownFields(layer);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 11);
  // varint() may be read because an undefined enum value is stored as a varint entry under its own
  // field number.
  EXPECT_EQ(unknown.field(0).varint(), 7u);
  EXPECT_EQ(layer.SerializeAsString(), wire);
}

// ---- text form and defaults ----

TEST(SchemaTextTest, ValueRanges) {
  LayerParameter layer;
  // The field is uint32, and the text parser refuses a minus sign for it instead of wrapping the
  // value round.
  EXPECT_FALSE(TextFormat::ParseFromString("det_context_pad: -1", &layer));
  LayerParameter pooled;
  ASSERT_TRUE(TextFormat::ParseFromString("pool: AVE", &pooled));
  // Text names the value, while the getter returns its number, here 1 for AVE.
  EXPECT_EQ(pooled.pool(), 1);
  // solver_mode is a plain int32: values without a mode are stored, not refused.
  SolverParameter solver;
  ASSERT_TRUE(TextFormat::ParseFromString("solver_mode: 7", &solver));
  EXPECT_EQ(solver.solver_mode(), 7);
}

// The table test reads defaults from the descriptors; this one reads them through the generated
// getters, which is how other code sees them.
TEST(SchemaTextTest, DefaultsOfEmptyMessages) {
  const FillerParameter filler;
  EXPECT_EQ(filler.type(), "constant");
  EXPECT_EQ(filler.value(), 0.0f);
  EXPECT_EQ(filler.min(), 0.0f);
  EXPECT_EQ(filler.max(), 1.0f);
  EXPECT_EQ(filler.mean(), 0.0f);
  EXPECT_EQ(filler.std(), 1.0f);

  const SolverParameter solver;
  EXPECT_EQ(solver.solver_mode(), 1);
  EXPECT_EQ(solver.sigma(), 1.0f);
  EXPECT_EQ(solver.snapshot(), 0);
  EXPECT_EQ(solver.device_id(), 0);
  // Reading a default does not set the field, so has_device_id() tells an unset device from one
  // explicitly set to 0.
  EXPECT_FALSE(solver.has_device_id());
  EXPECT_EQ(solver.train_net(), "");

  const LayerParameter layer;
  EXPECT_EQ(layer.det_crop_mode(), "warp");
  // A non-empty default does not count as presence either, so an unset crop mode is not written
  // when the message is serialized.
  EXPECT_FALSE(layer.has_det_crop_mode());
  EXPECT_EQ(layer.pool(), LayerParameter::MAX);
}

}  // namespace
}  // namespace norix
