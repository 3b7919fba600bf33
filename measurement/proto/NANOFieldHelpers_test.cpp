/*
 * Tests the helpers that fill a record's value cells and turn records into bytes. Scalar writers
 * allocate a cell on the first write and reuse it afterwards. The string writer copies the bytes
 * plus a terminating zero into a NANOString that is also reused. Null destinations are refused
 * with a printed error, which CapturedOutput collects so each test can compare the exact text. The
 * encode-to-buffer and memory-stream helpers report their results through an out-parameter and
 * through the stream's own state.
 */
#include "measurement/proto/NANOFieldHelpers.h"

#include <gtest/gtest.h>
#include <pb_encode.h>

#include <cstdlib>
#include <functional>

#include "measurement/proto/NANOTestRecords.h"
#include "measurement/proto/generated/MeasurementMessages.h"

namespace NANOFieldHelpers_test {

namespace {

// One row per scalar type: write is called with a slot pointer, stored holds the bytes expected at
// the start of the cell, and size says how many of them memcmp compares.
struct CellWriter {
  const char* kind;
  std::function<bool(void**)> write;
  uint64_t stored;  // the cell's first 8 bytes (4 for a float) after the write
  size_t size;
};

TEST(NANOFieldHelpers, CellWritersAllocateOnceAndRefuseANullSlot) {
  const CellWriter writers[] = {
      {"bool", [](void** s) { return NANOSetBoolValue(s, true); }, 1, 8},
      {"uint32", [](void** s) { return NANOSetUInt32Value(s, 0xFFFFFFFFu); }, 0xFFFFFFFFu, 8},
      {"uint64", [](void** s) { return NANOSetUInt64Value(s, ~uint64_t{0}); }, ~uint64_t{0}, 8},
      {"float", [](void** s) { return NANOSetFloatValue(s, 1.0f); }, 0x3F800000u, 4},
      {"double", [](void** s) { return NANOSetDoubleValue(s, 1.0); }, 0x3FF0000000000000u, 8},
  };
  for (const CellWriter& writer : writers) {
    SCOPED_TRACE(writer.kind);
    {
      CapturedOutput output;
      // A null slot must fail, and the printed message names the type, so kind also serves as the
      // expected text.
      EXPECT_FALSE(writer.write(nullptr));
      EXPECT_EQ(output.text(), std::string("<ERROR> Unable to set ") + writer.kind + ". Destination pointer is NULL\n");
    }
    void* cell = nullptr;
    ASSERT_TRUE(writer.write(&cell));
    ASSERT_NE(cell, nullptr);
    // For the float row only 4 bytes are compared; 0x3F800000 is the IEEE-754 bit pattern of 1.0f.
    EXPECT_EQ(std::memcmp(cell, &writer.stored, writer.size), 0);
    void* first = cell;
    ASSERT_TRUE(writer.write(&cell));
    EXPECT_EQ(cell, first) << "a later write reuses the cell";
    // The test owns the cell and releases it with std::free, relying on the writers allocating
    // through malloc-compatible memory.
    std::free(cell);
  }

  // A 32-bit value leaves the high half of its 8-byte cell zero.
  void* cell = nullptr;
  // The cell first holds all 64 bits set, then 7 is written as 32 bits; if the upper half were
  // kept, the 64-bit read would give 0xFFFFFFFF00000007 instead of 7.
  NANOSetUInt64Value(&cell, ~uint64_t{0});
  NANOSetUInt32Value(&cell, 7);
  EXPECT_EQ(NANOCellUInt64(cell), 7u);
  std::free(cell);
}

TEST(NANOFieldHelpers, StringsAreCopiedWithATerminatingZero) {
  void* slot = nullptr;
  // The length is 3 but 4 bytes are compared, because the copy carries a zero after the three
  // characters.
  ASSERT_TRUE(NANOSetStringValue(&slot, "abc", 3));
  auto* string = static_cast<NANOString*>(slot);
  EXPECT_EQ(string->length, 3u);
  EXPECT_EQ(std::memcmp(string->data, "abc", 4), 0);

  // An empty value still has bytes, so it is told from an absent one and encodes.
  ASSERT_TRUE(NANOSetStringValue(&slot, "", 0));
  EXPECT_EQ(static_cast<NANOString*>(slot), string) << "the NANOString is reused";
  EXPECT_EQ(string->length, 0u);
  ASSERT_NE(string->data, nullptr);
  EXPECT_EQ(string->data[0], 0);

  // A null source with a nonzero length fails without touching the existing NANOString.
  EXPECT_FALSE(NANOSetStringValue(&slot, nullptr, 4));
  EXPECT_EQ(string->length, 0u) << "a refused write keeps the old value";

  // NANODeallocString frees only the character data and nulls the pointer; the NANOString itself
  // came from the setter and is freed separately with std::free.
  ASSERT_TRUE(NANODeallocString(string));
  EXPECT_EQ(string->data, nullptr);
  std::free(string);
}

TEST(NANOFieldHelpers, NullArgumentsAreRefusedWithTheirMessages) {
  CapturedOutput output;
  EXPECT_FALSE(NANOSetStringValue(nullptr, "a", 1));
  EXPECT_FALSE(NANOInitArray(nullptr));
  EXPECT_FALSE(NANODeallocString(nullptr));
  EXPECT_EQ(output.text(),
            "<ERROR> Unable to set string. Destination array is NULL\n"
            "<ERROR> Unable to initialize the array. Array pointer is NULL\n"
            "<ERROR> Unable to dealloc string field. String struct is NULL\n");
}

TEST(NANOFieldHelpers, EncodingAnEmptyStructGivesABufferOfNoBytes) {
  measurement_Flag codec{};
  // output starts as the non-null dummy value 1 so the test can see whether the call overwrote it;
  // it is never dereferenced.
  uint8_t* output = reinterpret_cast<uint8_t*>(1);
  // An all-default Flag encodes to zero bytes and returns 0, yet still hands back a non-null
  // buffer that the caller must free.
  EXPECT_EQ(NANOEncodeToBuffer(&measurement_Flag_msg, &codec, &output), 0);
  EXPECT_NE(output, nullptr);
  std::free(output);
}

TEST(NANOFieldHelpers, AFailedEncodingLeavesNoBuffer) {
  // A string callback without a value fails both passes.
  NANOString empty{};
  measurement_Flag codec{};
  // Installing NANOEncodeString on the name field with an empty NANOString, whose data is null,
  // makes the encoder reject the field.
  codec.name.funcs.encode = NANOEncodeString;
  codec.name.arg = &empty;
  uint8_t* output = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(NANOEncodeToBuffer(&measurement_Flag_msg, &codec, &output), -1);
  EXPECT_EQ(output, nullptr);
}

TEST(NANOFieldHelpers, ListsAreWrittenOneKeyPerItem) {
  // List(record, id) returns the repeated field's array. Two varints in list id 1 each get their
  // own key 0x10 (tag 2, wire type 0), and 300 encodes as ac 02, that is 44 + 2×128.
  Record entry = NewRecord(&SequenceFilterResultTimestamp_schema);
  AppendVarint(List(entry.get(), 1), 1);
  AppendVarint(List(entry.get(), 1), 300);
  EXPECT_EQ(Hex(Encoded(&SequenceFilterResultTimestamp_schema, entry.get())), "10 01 10 ac 02");

  Record filter = NewRecord(&StringFilter_schema);
  AppendString(List(filter.get(), 3), "a");
  AppendString(List(filter.get(), 3), "");
  // The key 0x22 is tag 4 with wire type 2. The empty item is still written, as 22 followed by
  // length 00.
  EXPECT_EQ(Hex(Encoded(&StringFilter_schema, filter.get())), "22 01 61 22 00");
}

TEST(NANOFieldHelpers, MemoryStreamsKnowTheirPosition) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  // A stream from NANOIStreamFromBuffer lets NANOIStreamPosition report its current read pointer,
  // and bytes_left counts down as NANOSkipBytes advances.
  pb_istream_t stream = NANOIStreamFromBuffer(bytes, sizeof bytes);
  EXPECT_EQ(NANOIStreamPosition(&stream), bytes);
  ASSERT_TRUE(NANOSkipBytes(&stream, 3));
  EXPECT_EQ(NANOIStreamPosition(&stream), bytes + 3);
  EXPECT_EQ(stream.bytes_left, 1u);
  // Skipping 2 bytes with only 1 left fails.
  EXPECT_FALSE(NANOSkipBytes(&stream, 2));

  // For a stream made by nanopb's own pb_istream_from_buffer the helper reports no position
  // (nullptr), but NANOSkipBytes still advances it.
  pb_istream_t foreign = pb_istream_from_buffer(bytes, sizeof bytes);
  EXPECT_EQ(NANOIStreamPosition(&foreign), nullptr);
  EXPECT_TRUE(NANOSkipBytes(&foreign, 4));
}

}  // namespace

}  // namespace NANOFieldHelpers_test
