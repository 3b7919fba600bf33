// The 48 measurement messages (and the small set of the other field kinds)
// against an independent protobuf implementation: protoc encodes the same
// content from the generated .proto, and decodes our bytes without any schema.
#include "measurement/proto/generated/MeasurementMessages.h"

#include <gtest/gtest.h>
#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "measurement/proto/NANOFieldHelpers.h"
#include "measurement/proto/NANOTestRecords.h"
#include "measurement/proto/testdata/generated/KindMessages.h"
#include "testing/TemporaryHome.h"

namespace MeasurementMessages_test {

namespace {

namespace fs = std::filesystem;

// A message and the generated .proto that declares it.
struct Message {
  // Schema of the message, with its codec tables and encode and decode functions.
  const NANOMessageSchema* schema;
  // Prefixes the message name for protoc and names the .proto file, e.g. "measurement.Event" in
  // "measurement.proto".
  const char* package;
  const char* folder;  // of the .proto, below this folder
};

// Runs protoc on a generated .proto in a folder of its own.
class Protoc {
 public:
  // The defaults point at the measurement messages; the kind messages pass their own package and
  // folder.
  explicit Protoc(const char* package = "measurement", const char* folder = "generated")
      : package_(package), folder_(folder) {}

  // protoc --encode of a text-format message.
  Bytes encode(const std::string& message, const std::string& text) {
    // protoc reads the text format from the input file and writes the binary message to the output
    // file.
    return run("--encode=" + package_ + "." + message + " " + package_ + ".proto", text);
  }
  std::string decodeRaw(const Bytes& bytes) {
    // Decoding without a schema prints each field as its number and value, nesting sub-messages in
    // braces.
    Bytes out = run("--decode_raw", std::string(bytes.begin(), bytes.end()));
    return std::string(out.begin(), out.end());
  }

 private:
  // Writes the input, runs protoc through the shell with redirections, and reads back what it
  // wrote. A nonzero status fails the test with the command and stderr, yet whatever output exists
  // is still returned. The paths are joined unquoted, so they must not contain blanks or shell
  // characters. Each call overwrites the same three files.
  Bytes run(const std::string& arguments, const std::string& input) {
    fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    std::ofstream(in, std::ios::binary) << input;
    // TOLV_PROTO_DIR is pasted as a literal next to the other literals, so it must expand to a
    // string literal.
    std::string command = std::string(TOLV_PROTOC) + " -I " TOLV_PROTO_DIR "/" + folder_ + " " + arguments +
                          " < " + in.string() + " > " + out.string() + " 2> " + err.string();
    int status = std::system(command.c_str());
    std::ifstream errors(err);
    std::stringstream message;
    message << errors.rdbuf();
    EXPECT_EQ(status, 0) << command << "\n" << message.str();
    std::ifstream result(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>());
  }

  std::string package_;
  std::string folder_;
  // Declared before dir_, so it is built first; dir_'s initializer reads its root.
  testkit::TemporaryHome home_;
  fs::path dir_ = home_.root();
};

// The 48 measurement messages first, then the kind messages from the testdata folder, as the
// parameters of EveryMessage.
std::vector<Message> everyMessage() {
  std::vector<Message> messages;
  for (const NANOMessageSchema* schema : MeasurementMessages) messages.push_back({schema, "measurement", "generated"});
  for (const NANOMessageSchema* schema : KindMessages) {
    messages.push_back({schema, "kinds", "testdata/generated"});
  }
  return messages;
}

// The field numbers of the top-level lines of protoc --decode_raw, in order.
std::vector<int> topLevelTags(const std::string& raw) {
  std::vector<int> tags;
  std::istringstream lines(raw);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '}') tags.push_back(std::stoi(line));
  }
  return tags;
}

// The catalogue as the message tables give it: name and field count.
const std::map<std::string, int> kCatalogue = {
    {"AdCampaignInfo", 10}, {"AppProperty", 7}, {"Audience", 5}, {"AudienceLeafFilterResult", 4},
    {"ClientProperty", 5}, {"ConsentConfig", 5}, {"ConsentDefaultEntry", 3}, {"ConsentDelegationEntry", 2},
    {"ConsentInfoExtra", 1}, {"CorePlatformServiceEntry", 2}, {"CustomProperty", 2}, {"DataControl", 3},
    {"DeepLinkDxdParamsEntry", 2}, {"DynamicFilterResultTimestamp", 2}, {"Event", 5}, {"EventConfig", 4},
    {"EventFilter", 8}, {"EventParam", 6}, {"Experiment", 2}, {"ExperimentRequest", 2},
    {"ExperimentResponse", 2}, {"Filter", 4}, {"Flag", 5}, {"LimitedDataEntry", 2},
    {"MarketReferrerDxdParamsEntry", 2}, {"MeasurementBatch", 4}, {"MeasurementBundle", 56},
    {"MeasurementConfig", 16}, {"NumberFilter", 5}, {"OgtActivities", 1}, {"OgtActivity", 2}, {"OnDeviceMeasurementInfo", 4},
    {"OnDeviceMeasurementValue", 2}, {"Program", 2}, {"PropertyFilter", 6}, {"PsmSetting", 3}, {"Region", 2},
    {"ResultData", 4}, {"RuntimeEntity", 6}, {"SdkResponse", 3}, {"SequenceFilterResultTimestamp", 2},
    {"Setting", 2}, {"KrpxSetting", 5}, {"SkAdNetworkConversionValueRequest", 6},
    {"SkAdNetworkConversionValueResponse", 8}, {"Snapshot", 2}, {"StringFilter", 4}, {"UserAttribute", 6},
};

// The nanopb type byte of each flag word.
const std::map<NANOFieldFlags, pb_type_t> kTypeBytes = {
    {0x22, 0x10}, {0x42, 0x12}, {0x82, 0x11}, {0x102, 0x12}, {0x202, 0x11}, {0x402, 0x12},
    {0x802, 0x14}, {0x1002, 0x15}, {0x2002, 0x57}, {0x8002, 0x56}, {0x4002, 0x18}, {0x108, 0x62},
    {0x208, 0x61}, {0x408, 0x62}, {0x2008, 0x67}, {0x8008, 0x66}, {0x4008, 0x68},
};

TEST(MeasurementMessages, CatalogueMatchesTheMessageTables) {
  // With 48 schemas, each found in the 48-entry catalogue with its own count, a renamed, added or
  // dropped message or field shows here.
  ASSERT_EQ(MeasurementMessagesCount, 48);
  int fields = 0;
  for (const NANOMessageSchema* schema : MeasurementMessages) {
    SCOPED_TRACE(schema->name);
    ASSERT_TRUE(kCatalogue.count(schema->name));
    EXPECT_EQ(schema->fieldCount, kCatalogue.at(schema->name));
    fields += schema->fieldCount;
  }
  EXPECT_EQ(fields, 246);
}

// Every field's codec member has the form its flag word calls for.
TEST(MeasurementMessages, CodecStructsAgreeWithTheFlagWords) {
  for (const Message& message : everyMessage()) {
    const NANOMessageSchema* schema = message.schema;
    SCOPED_TRACE(schema->name);
    EXPECT_EQ(schema->codecFields->field_count, schema->fieldCount);
    Bytes codec(schema->codecSize);
    pb_field_iter_t iter;
    ASSERT_TRUE(pb_field_iter_begin(&iter, schema->codecFields, codec.data()));
    for (int32_t i = 0; i < schema->fieldCount; ++i) {
      const NANOFieldSchema& field = schema->fields[i];
      SCOPED_TRACE(field.name);
      // The schema's flags array must repeat each field's flag word at the same index.
      EXPECT_EQ(schema->flags[i], field.flags);
      ASSERT_TRUE(pb_field_iter_find(&iter, field.tag));
      ASSERT_TRUE(kTypeBytes.count(field.flags));
      EXPECT_EQ(iter.type, kTypeBytes.at(field.flags));
      if (NANOFieldKind(field.flags) == NANOFieldMessage) {
        ASSERT_NE(field.message, nullptr);
        EXPECT_EQ(iter.submsg_desc, field.message->codecFields);
        if (NANOFieldIsRepeated(field.flags)) {
          EXPECT_NE(field.message->decodeRepeated, nullptr);
        }
      }
    }
  }
}

class EveryMessage : public ::testing::TestWithParam<Message> {};

// Filled, encoded, compared with protoc's bytes for the same content, decoded
// back and copied: every field survives, byte for byte.
TEST_P(EveryMessage, RoundTripMatchesProtoc) {
  const NANOMessageSchema* schema = GetParam().schema;
  Record record = FilledRecord(schema, 3);
  bool ok;
  Bytes ours = Encoded(schema, record.get(), &ok);
  ASSERT_TRUE(ok);

  Protoc protoc(GetParam().package, GetParam().folder);
  Bytes theirs = protoc.encode(schema->name, TextFormat(schema, record.get()));
  // Compared as hex text, so a mismatch prints both byte strings.
  EXPECT_EQ(Hex(ours), Hex(theirs));

  Record decoded = Decoded(schema, ours);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Differences(schema, record.get(), decoded.get()), "");

  // copyMessageInfo allocates the copy; owned frees it with the schema when the test ends.
  NANOMessageInfo* copy = nullptr;
  ASSERT_TRUE(schema->copyMessageInfo(&copy, decoded.get()));
  Record owned(copy, {schema});
  EXPECT_EQ(Differences(schema, record.get(), copy), "");
  // Re-encoding the copy must reproduce the first bytes exactly.
  EXPECT_EQ(Encoded(schema, copy), ours);
}

// The codec struct driven by nanopb's own pb_encode and pb_decode (through
// the set-encoders and set-decoders functions and the list callbacks) agrees
// with the runtime's encode and decode.
TEST_P(EveryMessage, NanopbOverTheCodecStructAgrees) {
  const NANOMessageSchema* schema = GetParam().schema;
  Record record = FilledRecord(schema, 3);
  Bytes ours = Encoded(schema, record.get());

  std::vector<uint8_t> codec(schema->codecSize);
  // Fills the zeroed codec struct with encoder callbacks that read from the record.
  ASSERT_TRUE(NANOSetEncoders(schema, record.get(), codec.data()));
  // 16 spare bytes let an encoder that writes more than the runtime still finish, so the size
  // difference shows in the comparison instead of as a stream error.
  Bytes theirs(ours.size() + 16);
  pb_ostream_t out = pb_ostream_from_buffer(theirs.data(), theirs.size());
  ASSERT_TRUE(pb_encode(&out, schema->codecFields, codec.data())) << PB_GET_ERROR(&out);
  theirs.resize(out.bytes_written);
  EXPECT_EQ(Hex(theirs), Hex(ours));

  Record decoded = NewRecord(schema);
  // Zeroed again, so no encoder state remains when the decoders are set.
  std::fill(codec.begin(), codec.end(), 0);
  ASSERT_TRUE(NANOSetDecoders(schema, decoded.get(), codec.data()));
  // The same bytes are decoded twice, with the record's arrays allocated only between the first
  // and the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_TRUE(NANOAllocateArrays(schema, decoded.get()));
    }
    pb_istream_t in = pb_istream_from_buffer(ours.data(), ours.size());
    ASSERT_TRUE(pb_decode(&in, schema->codecFields, codec.data())) << PB_GET_ERROR(&in);
  }
  // Moves what the decoders gathered from the codec struct into the record.
  ASSERT_TRUE(NANOCopyDecodedValues(schema, codec.data(), decoded.get()));
  EXPECT_EQ(Differences(schema, record.get(), decoded.get()), "");
}

TEST_P(EveryMessage, EmptyInputGivesAnEmptyRecordThatEncodesToNothing) {
  const NANOMessageSchema* schema = GetParam().schema;
  // Both a null buffer and a non-null empty one, each with length 0.
  for (const uint8_t* buffer : {static_cast<const uint8_t*>(nullptr), reinterpret_cast<const uint8_t*>("")}) {
    Record record = NewRecord(schema);
    ASSERT_TRUE(schema->decode(buffer, 0, record.get()));
    for (int32_t i = 0; i < schema->fieldCount; ++i) {
      if (NANOFieldIsRepeated(schema->flags[i])) {
        // Repeated fields still get a list after an empty decode, with count 0 and no items.
        ASSERT_NE(List(record.get(), i), nullptr);
        EXPECT_EQ(List(record.get(), i)->count, 0u);
        EXPECT_EQ(List(record.get(), i)->items, nullptr);
      } else {
        EXPECT_EQ(Slot(record.get(), i), nullptr) << schema->fields[i].name;
      }
    }
    uint8_t* output = nullptr;
    // Encoding the empty record returns 0 yet still hands back a buffer, which the caller frees
    // with std::free.
    EXPECT_EQ(schema->encode(record.get(), &output), 0);
    EXPECT_NE(output, nullptr);
    std::free(output);
  }
}

// Test names join package and message name, e.g. "measurement_Event". The underscore keeps them
// valid gtest names, and the package keeps them unique across both sets.
INSTANTIATE_TEST_SUITE_P(Catalogue, EveryMessage, ::testing::ValuesIn(everyMessage()), [](const auto& info) {
  return std::string(info.param.package) + "_" + info.param.schema->name;
});

// Writing follows the tags, not the field IDs; reading puts each value back
// at its ID.
TEST(MeasurementBundle, FieldsAreWrittenInTagOrderAndReadBackByID) {
  Record bundle = NewRecord(&MeasurementBundle_schema);
  // Field indexes and tags differ: index 20 carries tag 27.
  NANOSetStringValue(&bundle->fields[20], "v", 1);  // tag 27
  NANOSetUInt64Value(&bundle->fields[6], 2);        // tag 26
  NANOSetStringValue(&bundle->fields[26], "d", 1);  // tag 25
  NANOSetUInt64Value(&bundle->fields[7], 7);        // tag 7
  Bytes bytes = Encoded(&MeasurementBundle_schema, bundle.get());
  // Worked bytes in tag order. Tag 7 as a varint has key 7×8 = 56 (38) and then value 07. Tag 25
  // as length-delimited has key 25×8+2 = 202, written as the two-byte varint ca 01, then length 01
  // and "d" (64).
  EXPECT_EQ(Hex(bytes), "38 07 ca 01 01 64 d0 01 02 da 01 01 76");

  Protoc protoc;
  // protoc, reading with no schema, also sees the tags ascending.
  EXPECT_EQ(topLevelTags(protoc.decodeRaw(bytes)), (std::vector<int>{7, 25, 26, 27}));

  Record decoded = Decoded(&MeasurementBundle_schema, bytes);
  ASSERT_TRUE(decoded);
  // Decoding puts each value back at its own index, not at the position it had on the wire.
  EXPECT_EQ(NANOCellUInt64(Slot(decoded.get(), 6)), 2u);
  EXPECT_EQ(StringAt(decoded.get(), 20), "v");
  EXPECT_EQ(StringAt(decoded.get(), 26), "d");
}

// Checks that do not share our schema: what protoc reads from our bytes.
TEST(MeasurementMessages, RawDecodingSeesTheWireForms) {
  Protoc protoc;

  Record bundle = NewRecord(&MeasurementBundle_schema);
  // The int32 -1 is set through the UInt32 setter, yet it must go out as a ten-byte varint. Raw
  // decoding therefore shows 2^64 − 1.
  NANOSetUInt32Value(&bundle->fields[0], static_cast<uint32_t>(-1));  // int32 protocol_version
  // List index 37 holds tag 45, whose key 45×8 = 360 takes two varint bytes. 5 adds one byte and
  // 300 adds two, giving 3 and 4 bytes.
  for (uint64_t id : {5, 300}) AppendVarint(List(bundle.get(), 37), id);  // uint32 experiment_ids
  Bytes bytes = Encoded(&MeasurementBundle_schema, bundle.get());
  EXPECT_EQ(bytes.size(), 11u + 3 + 4);  // ten-byte -1; one two-byte key per list item
  EXPECT_EQ(protoc.decodeRaw(bytes), "1: 18446744073709551615\n45: 5\n45: 300\n");

  Record result = NewRecord(&ResultData_schema);
  auto* timestamp = NewRecord(&SequenceFilterResultTimestamp_schema).release();
  // -5 stored as an unsigned varint reads back raw as 2^64 − 5 = 18446744073709551611.
  AppendVarint(List(timestamp, 1), static_cast<uint64_t>(-5));
  AppendItem(List(result.get(), 3), timestamp);
  // An empty sub-message is a zero-length field. With no schema, protoc cannot tell it from an
  // empty string and prints 4: "".
  AppendItem(List(result.get(), 3), NewRecord(&SequenceFilterResultTimestamp_schema).release());
  EXPECT_EQ(protoc.decodeRaw(Encoded(&ResultData_schema, result.get())),
            "4 {\n  2: 18446744073709551611\n}\n4: \"\"\n");
}

}  // namespace

}  // namespace MeasurementMessages_test
