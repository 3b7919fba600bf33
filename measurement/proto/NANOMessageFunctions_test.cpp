// The per-message functions on real messages of the catalogue: decode rules,
// encode rules, copies, frees and their failure texts.
#include "measurement/proto/NANOMessageFunctions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

#include "measurement/proto/NANOFieldHelpers.h"
#include "measurement/proto/NANOTestRecords.h"
#include "measurement/proto/generated/MeasurementMessages.h"

namespace NANOMessageFunctions_test {

namespace {

// Reads pairs of hex digits separated by spaces, so "ac 02" gives {0xAC, 0x02}.
Bytes hexBytes(const char* hex) {
  Bytes bytes;
  for (const char* p = hex; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// Writes a base-128 varint: 7 bits per byte, lowest group first, with the top bit set on every
// byte but the last. 300 gives 0xAC (44 | 0x80), then 2. Because of the do-while, zero still emits
// one byte.
void appendVarint(Bytes& bytes, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    bytes.push_back(value != 0 ? (byte | 0x80) : byte);
  } while (value != 0);
}

// A length-delimited field: key, length, content.
Bytes delimited(uint32_t tag, const Bytes& content) {
  Bytes bytes;
  // The key is the tag shifted left by 3, ORed with wire type 2; tag 7 gives 0x3A.
  appendVarint(bytes, (tag << 3) | 2);
  appendVarint(bytes, content.size());
  bytes.insert(bytes.end(), content.begin(), content.end());
  return bytes;
}

// RuntimeEntity nested `levels` deep through its `value` list (tag 2), built
// back to front so that deep inputs take linear time.
Bytes nestedEntities(int levels) {
  // Each level is key 0x12 followed by the length of everything inside it, and the innermost
  // entity is empty, so one level gives no bytes. Headers are appended reversed and the whole
  // buffer is flipped at the end, which places each header in front of the levels it encloses
  // without inserting at the front.
  Bytes reversed;
  for (int i = 1; i < levels; ++i) {
    Bytes header{0x12};
    appendVarint(header, reversed.size());
    reversed.insert(reversed.end(), header.rbegin(), header.rend());
  }
  return Bytes(reversed.rbegin(), reversed.rend());
}

// A repeated field counts as set only when its list has items, and a singular field only when its
// slot is non-null; a list header alone means absent.
bool allFieldsAbsent(const NANOMessageSchema* schema, const NANOMessageInfo* record) {
  for (int32_t i = 0; i < schema->fieldCount; ++i) {
    if (NANOFieldIsRepeated(schema->flags[i]) ? List(record, i)->count != 0 : Slot(record, i) != nullptr) return false;
  }
  return true;
}

// present holds the field ids whose sub-message must exist and be empty; absent holds the ids
// whose slot must stay null.
struct SubMessageCase {
  const NANOMessageSchema* schema;
  const char* bytes;
  std::initializer_list<int> present;
  std::initializer_list<int> absent;
};

// A sub-message exists exactly when the input carried it, empty or not.
TEST(NANODecode, SubMessagesArePresentExactlyWhenSent) {
  // Some keys take two bytes: a2 05 is (0x22 + 5×128) = 674, which is tag 84 with wire type 2, and
  // 92 01 is 146, which is tag 18; each is followed by length 00.
  const SubMessageCase cases[] = {
      {&MeasurementBundle_schema, "08 01", {}, {52, 53, 54}},
      {&MeasurementBundle_schema, "a2 05 00", {53}, {52, 54}},
      {&OnDeviceMeasurementInfo_schema, "12 00", {1}, {0, 2, 3}},
      {&AudienceLeafFilterResult_schema, "12 00", {1}, {2}},
      {&Filter_schema, "0a 00 12 00", {0, 1}, {}},
      {&MeasurementConfig_schema, "92 01 00", {15}, {12, 13, 14}},
  };
  for (const SubMessageCase& c : cases) {
    SCOPED_TRACE(std::string(c.schema->name) + " " + c.bytes);
    Record record = Decoded(c.schema, hexBytes(c.bytes));
    ASSERT_TRUE(record);
    for (int id : c.present) {
      auto* nested = Slot<NANOMessageInfo>(record.get(), id);
      ASSERT_NE(nested, nullptr) << id;
      // The sub-message exists but none of its own fields is set, because the input gave it zero
      // bytes.
      EXPECT_TRUE(allFieldsAbsent(c.schema->fields[id].message, nested)) << id;
    }
    for (int id : c.absent) EXPECT_EQ(Slot(record.get(), id), nullptr) << id;
  }
}

TEST(NANODecode, FirstStringWinsAndLastScalarWins) {
  // Flag: name "a", name "b", int_value 1, int_value 2.
  Record flag = Decoded(&Flag_schema, hexBytes("0a 01 61 10 01 0a 01 62 10 02"));
  ASSERT_TRUE(flag);
  EXPECT_EQ(StringAt(flag.get(), 0), "a");
  // Each occurrence of the scalar overwrites its cell, while a second name leaves the first string
  // in place.
  EXPECT_EQ(NANOCellUInt64(Slot(flag.get(), 1)), 2u);

  // A list keeps every occurrence, in order.
  Record filter = Decoded(&StringFilter_schema, hexBytes("22 01 61 22 00 22 01 62"));
  ASSERT_TRUE(filter);
  ASSERT_EQ(List(filter.get(), 3)->count, 3u);
  // Re-encoding the list gives back the original bytes, including the empty middle item.
  EXPECT_EQ(Hex(Encoded(&StringFilter_schema, filter.get())), "22 01 61 22 00 22 01 62");
}

TEST(NANODecode, UnknownTagsAreSkippedAndNotWrittenAgain) {
  // version 5, tag 12 varint, tag 13 string, app_id "x", tag 99 fixed32, tag 100 fixed64.
  Record config = Decoded(&MeasurementConfig_schema,
                          hexBytes("08 05 60 07 6a 02 68 69 12 01 78 9d 06 01 02 03 04 a1 06 01 02 03 04 05 06 07 08"));
  ASSERT_TRUE(config);
  EXPECT_EQ(NANOCellUInt64(Slot(config.get(), 0)), 5u);
  EXPECT_EQ(StringAt(config.get(), 1), "x");
  // Only version and app_id are written again: the unknown varint, string, fixed32 and fixed64
  // bodies were stepped over by wire type and not stored.
  EXPECT_EQ(Hex(Encoded(&MeasurementConfig_schema, config.get())), "08 05 12 01 78");
}

TEST(NANODecode, PackedListsAreAcceptedAndWrittenUnpacked) {
  struct Case {
    const char* bytes;
    std::vector<uint64_t> status, results;
  } cases[] = {
      // status packed {1, 300, max}; results one unpacked then a packed pair.
      {"0a 0d 01 ac 02 ff ff ff ff ff ff ff ff ff 01 10 07 12 02 08 09", {1, 300, ~uint64_t{0}}, {7, 8, 9}},
      // an empty packed block is an empty list
      {"0a 00 10 05", {}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Record record = Decoded(&ResultData_schema, hexBytes(c.bytes));
    ASSERT_TRUE(record);
    // Ids 0 and 1 are the status and results lists, each compared item by item with its expected
    // values.
    for (auto [id, expected] : {std::pair{0, &c.status}, std::pair{1, &c.results}}) {
      NANOArray* list = List(record.get(), id);
      ASSERT_EQ(list->count, expected->size());
      for (uint32_t i = 0; i < list->count; ++i) EXPECT_EQ(NANOCellUInt64(list->items[i]), (*expected)[i]);
    }
  }
  Record record = Decoded(&ResultData_schema, hexBytes(cases[0].bytes));
  // The packed input is written back with one key per item: 08 before each status value and 10
  // before each result.
  EXPECT_EQ(Hex(Encoded(&ResultData_schema, record.get())),
            "08 01 08 ac 02 08 ff ff ff ff ff ff ff ff ff 01 10 07 10 08 10 09");
}

TEST(NANODecode, StringsUpToOneMebibyteAreAccepted) {
  Bytes name(NANOMaxStringLength, 'n');
  Record param = Decoded(&EventParam_schema, delimited(1, name));
  ASSERT_TRUE(param);
  EXPECT_EQ(Slot<NANOString>(param.get(), 0)->length, NANOMaxStringLength);

  name.push_back('n');
  Record record = NewRecord(&EventParam_schema);
  CapturedOutput output;
  Bytes bytes = delimited(1, name);
  // The string exceeds the limit by one byte. The decode fails and leaves the fresh record with no
  // field set.
  EXPECT_FALSE(EventParam_decode(bytes.data(), bytes.size(), record.get()));
  EXPECT_EQ(output.text(),
            "Unable to process proto stream. Buffer is too big. 1048577 > 1048576"
            "<ERROR> EventParam decoder failed: callback failed\n");
  EXPECT_TRUE(allFieldsAbsent(&EventParam_schema, record.get()));
}

TEST(NANODecode, TheLimitHoldsForListItemsToo) {
  // An EventParam whose name is one byte over the limit is wrapped as an item of Event's list
  // under tag 1. The inner decoder reports first, then the repeated field.
  Bytes item = delimited(1, Bytes(NANOMaxStringLength + 1, 'n'));
  Record event = NewRecord(&Event_schema);
  CapturedOutput output;
  Bytes bytes = delimited(1, item);
  EXPECT_FALSE(Event_decode(bytes.data(), bytes.size(), event.get()));
  EXPECT_NE(output.text().find("Buffer is too big. 1048577 > 1048576"), std::string::npos);
  EXPECT_NE(output.text().find("<ERROR> EventParam decoder failed: Unable to decode repeated EventParam\n"),
            std::string::npos);
  EXPECT_TRUE(allFieldsAbsent(&Event_schema, event.get()));
}

TEST(NANODecode, NestingIsBoundedAtTheLimit) {
  // Exactly NANOMaxNestingDepth levels decode. The loop follows the single item of list id 1
  // downward until a level has no items, counting the top level as well.
  Record entity = Decoded(&RuntimeEntity_schema, nestedEntities(NANOMaxNestingDepth));
  ASSERT_TRUE(entity);
  int levels = 1;
  for (const NANOMessageInfo* level = entity.get(); List(level, 1)->count == 1; ++levels) {
    level = static_cast<const NANOMessageInfo*>(List(level, 1)->items[0]);
  }
  EXPECT_EQ(levels, NANOMaxNestingDepth);

  // One level more, or a self-nesting input of any size, fails cleanly.
  for (int depth : {NANOMaxNestingDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    CapturedOutput output;
    Bytes bytes = nestedEntities(depth);
    Record record = NewRecord(&RuntimeEntity_schema);
    EXPECT_FALSE(RuntimeEntity_decode(bytes.data(), bytes.size(), record.get()));
    EXPECT_NE(output.text().find("<ERROR> RuntimeEntity decoder failed: nesting too deep\n"), std::string::npos);
    EXPECT_TRUE(allFieldsAbsent(&RuntimeEntity_schema, record.get()));
  }
}

// printed is the whole expected output, compared exactly, so a nested failure must show every
// decoder's line, innermost first.
struct FailureCase {
  const char* what;
  const NANOMessageSchema* schema;
  const char* bytes;
  const char* printed;
};

TEST(NANODecode, BadInputFailsWithItsMessageAndLeavesTheRecordEmpty) {
  // In the enum case the varint 80 80 80 80 10 is 0x10 << 28 = 2^32, one past the 32-bit range. In
  // the last case key 0d is tag 1 with wire type 5 (fixed32).
  const FailureCase cases[] = {
      {"string longer than the input", &Flag_schema, "0a 01 61 10 01 0a 05 61", "<ERROR> Flag decoder failed: parent stream too short\n"},
      {"varint cut short", &Flag_schema, "0a 01 61 10 ff", "<ERROR> Flag decoder failed: end-of-stream\n"},
      {"scalar with a string's wire type", &Flag_schema, "0a 01 61 12 00", "<ERROR> Flag decoder failed: wrong wire type\n"},
      {"enum out of range", &SdkResponse_schema, "10 80 80 80 80 10", "<ERROR> SdkResponse decoder failed: integer too large\n"},
      {"bad list item", &Experiment_schema, "08 01 12 02 10 ff",
       "<ERROR> Flag decoder failed: end-of-stream\n"
       "<ERROR> Flag decoder failed: Unable to decode repeated Flag\n"
       "<ERROR> Experiment decoder failed: callback failed\n"},
      {"list item with a varint's wire type", &Event_schema, "08 05", "<ERROR> Event decoder failed: wrong wire type\n"},
      {"string with a fixed32's wire type", &Flag_schema, "0d 61 62 63 64",
       "<ERROR> Flag decoder failed: wrong wire type\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Record record = NewRecord(c.schema);
    Bytes bytes = hexBytes(c.bytes);
    CapturedOutput output;
    // Each schema is decoded through its decode pointer, and every failure must leave all fields
    // of the record absent.
    EXPECT_FALSE(c.schema->decode(bytes.data(), bytes.size(), record.get()));
    EXPECT_EQ(output.text(), c.printed);
    EXPECT_TRUE(allFieldsAbsent(c.schema, record.get()));
  }

  CapturedOutput output;
  // A null record prints the message_info error. With a valid record, a null buffer of length 3
  // prints the buffer error instead.
  EXPECT_FALSE(Flag_decode(nullptr, 0, nullptr));
  Record record = NewRecord(&Flag_schema);
  EXPECT_FALSE(Flag_decode(nullptr, 3, record.get()));
  EXPECT_EQ(output.text(),
            "<ERROR> Flag decoder failed: message_info is NULL\n"
            "<ERROR> Flag decoder failed: buffer is NULL\n");
}

// A batch of nothing but empty bundles: two input bytes per bundle, each a
// whole record of 56 fields once decoded.
Bytes emptyBundles(size_t count) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x0a, 0x00});
  return bytes;
}

TEST(NANODecode, MemoryIsBoundedByTheInputSize) {
  // 40 000 empty bundles (80 000 bytes) would take about 40 MB.
  Bytes bytes = emptyBundles(40000);
  Record batch = NewRecord(&MeasurementBatch_schema);
  // A string set before the decode shows that a failed decode also clears values the record
  // already held, not only those the decode wrote.
  NANOSetStringValue(&batch->fields[1], "kept?", 5);
  {
    CapturedOutput output;
    EXPECT_FALSE(MeasurementBatch_decode(bytes.data(), bytes.size(), batch.get()));
    EXPECT_NE(output.text().find("<ERROR> MeasurementBatch decoder failed: 80000 bytes of input would take more than "
                                 "their memory budget of 5185536 bytes\n"),
              std::string::npos)
        << output.text();
  }
  EXPECT_TRUE(allFieldsAbsent(&MeasurementBatch_schema, batch.get()));

  // The budget ends with its decode: a modest batch of the same kind decodes
  // next, on the same thread.
  bytes = emptyBundles(20);
  // The record emptied by the failure is reused directly for the smaller batch.
  ASSERT_TRUE(MeasurementBatch_decode(bytes.data(), bytes.size(), batch.get()));
  EXPECT_EQ(List(batch.get(), 0)->count, 20u);
}

TEST(NANODecode, TheBudgetGrowsWithTheInputUpToACap) {
  struct Case {
    size_t input;
    size_t limit;
  } cases[] = {
      {0, NANODecodeMemoryBase},
      {1000, NANODecodeMemoryBase + 1000 * NANODecodeMemoryPerInputByte},
      {NANODecodeMemoryCap, NANODecodeMemoryCap},
      {SIZE_MAX, NANODecodeMemoryCap},
  };
  // The limit is the base plus input × per-byte amount, capped at NANODecodeMemoryCap. SIZE_MAX
  // must still give the cap, so a huge input cannot wrap around to a small budget.
  for (const Case& c : cases) EXPECT_EQ(NANODecodeMemoryLimit(c.input), c.limit) << c.input;
}

// Bytes a message's own encoding leaves out earn no memory: a message refused
// from its encoding is refused from a longer input too, so that whatever
// decodes also decodes from its encoding.
TEST(NANODecode, TheBudgetFollowsTheMessageNotTheBytesAroundIt) {
  // Decodes into a fresh batch with output silenced and reports only whether it succeeded.
  auto decodes = [](const Bytes& bytes) {
    Record batch = NewRecord(&MeasurementBatch_schema);
    CapturedOutput quiet;
    return MeasurementBatch_decode(bytes.data(), bytes.size(), batch.get());
  };
  // The fewest empty bundles whose own encoding is over budget.
  size_t low = 1, high = 2;
  while (decodes(emptyBundles(high))) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    size_t middle = (low + high) / 2;
    (decodes(emptyBundles(middle)) ? low : high) = middle;
  }
  // The padding adds input bytes but no stored data: an unknown tag 15 with 600 bytes; tag 7 given
  // first as 1 byte and then as 600 bytes; and 100 copies of key 48 (tag 9, varint) carrying 1
  // spelled in five bytes, 81 80 80 80 00.
  const Bytes filler(600, 0x61);
  Bytes twice = delimited(7, {0x61});
  Bytes second = delimited(7, filler);
  twice.insert(twice.end(), second.begin(), second.end());
  Bytes longNumbers;
  for (int i = 0; i < 100; ++i) longNumbers.insert(longNumbers.end(), {0x48, 0x81, 0x80, 0x80, 0x80, 0x00});
  const struct Case {
    const char* what;
    Bytes padding;
  } cases[] = {
      {"an unknown field", delimited(15, filler)},
      {"a string given twice (the first counts)", twice},
      {"a number given again and again, each time in five bytes", longNumbers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // low bundles plus the padding must still decode, so the padding uses none of the budget. high
    // bundles plus the same padding must still fail, so the padding earns no budget either.
    Bytes admitted = emptyBundles(low);
    admitted.insert(admitted.end(), c.padding.begin(), c.padding.end());
    EXPECT_TRUE(decodes(admitted));
    Bytes refused = emptyBundles(high);
    refused.insert(refused.begin(), c.padding.begin(), c.padding.end());
    CapturedOutput output;
    Record batch = NewRecord(&MeasurementBatch_schema);
    EXPECT_FALSE(MeasurementBatch_decode(refused.data(), refused.size(), batch.get()));
    EXPECT_NE(output.text().find("would take more than their memory budget"), std::string::npos) << output.text();
    EXPECT_TRUE(allFieldsAbsent(&MeasurementBatch_schema, batch.get()));
  }
}

TEST(NANODecode, ValuesInTheRecordsOwnBlockCanBeReplacedAndCleared) {
  // EventParam: name "nm", string value "sv", int value 5, double 0.5.
  Bytes bytes = hexBytes("0a 02 6e 6d 12 02 73 76 18 05 29 00 00 00 00 00 00 e0 3f");
  Record param = Decoded(&EventParam_schema, bytes);
  ASSERT_TRUE(param);

  // The record decoded from bytes has its name replaced by a longer one and its int set to 300,
  // then fields 1 and 4 are freed. Only the name and 18 ac 02 remain in the encoding.
  ASSERT_TRUE(NANOSetStringValue(&param->fields[0], "a longer name", 13));
  ASSERT_TRUE(NANOSetUInt64Value(&param->fields[2], 300));
  ASSERT_TRUE(EventParam_deallocMessageField(param.get(), 1));
  ASSERT_TRUE(EventParam_deallocMessageField(param.get(), 4));
  EXPECT_EQ(Hex(Encoded(&EventParam_schema, param.get())), "0a 0d 61 20 6c 6f 6e 67 65 72 20 6e 61 6d 65 18 ac 02");

  ASSERT_TRUE(NANOSetStringValue(&param->fields[1], "again", 5));
  ASSERT_TRUE(NANOSetDoubleValue(&param->fields[4], 0.5));
  NANOMessageInfo* copy = nullptr;
  ASSERT_TRUE(EventParam_copyMessageInfo(&copy, param.get()));
  // Record takes ownership of the copy together with its schema, so the copy is freed when the
  // scope ends.
  Record owned(copy, {&EventParam_schema});
  EXPECT_EQ(Differences(&EventParam_schema, param.get(), copy), "");
  // Decoding the original bytes over the copy replaces every field, and re-encoding gives the
  // input back exactly.
  ASSERT_TRUE(EventParam_decode(bytes.data(), bytes.size(), copy));
  EXPECT_EQ(Encoded(&EventParam_schema, copy), bytes);
}

TEST(NANODecode, ASecondDecodeReplacesEverythingTheFirstLeft) {
  Record first = FilledRecord(&Event_schema, 2);
  Bytes firstBytes = Encoded(&Event_schema, first.get());
  Bytes secondBytes = hexBytes("12 06 73 65 63 6f 6e 64");  // name "second"

  Record record = NewRecord(&Event_schema);
  // The first decode fills many fields and the second sets only the name. Afterwards the record
  // must match a fresh decode of the second bytes alone, with nothing left over from the first.
  ASSERT_TRUE(Event_decode(firstBytes.data(), firstBytes.size(), record.get()));
  ASSERT_TRUE(Event_decode(secondBytes.data(), secondBytes.size(), record.get()));
  EXPECT_EQ(Differences(&Event_schema, record.get(), Decoded(&Event_schema, secondBytes).get()), "");
}

TEST(NANOEncode, PresenceDecidesWhatIsWritten) {
  Record event = NewRecord(&Event_schema);
  NANOSetUInt64Value(&event->fields[2], 0);  // timestamp_millis 0 is written
  EXPECT_EQ(Hex(Encoded(&Event_schema, event.get())), "18 00") << "an empty list is not written";

  Record bundle = NewRecord(&MeasurementBundle_schema);
  // Storing -1 in the int32 field writes a ten-byte varint, the 64-bit two's complement of -1,
  // which reads back as -1.
  NANOSetUInt32Value(&bundle->fields[0], static_cast<uint32_t>(-1));
  Bytes bytes = Encoded(&MeasurementBundle_schema, bundle.get());
  EXPECT_EQ(Hex(bytes), "08 ff ff ff ff ff ff ff ff ff 01");
  Record decoded = Decoded(&MeasurementBundle_schema, bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(static_cast<int32_t>(NANOCellUInt32(Slot(decoded.get(), 0))), -1);
}

// Each sub-message's length goes in front of it once it is written: lengths
// one byte longer or shorter than the item before, on both sides of the
// varint steps, and a sub-message inside a list item.
TEST(NANOEncode, EachSubMessageIsPrefixedWithItsOwnLength) {
  // Lengths 125 and 126 give EventParam bodies of 127 and 128 bytes (key, one-byte length, name),
  // on either side of the point where a length varint grows from one byte to two.
  const size_t nameLengths[] = {200, 5, 300, 20000, 3, 125, 126, 16381, 16382, 0};
  Record event = NewRecord(&Event_schema);
  Bytes expected;
  for (size_t length : nameLengths) {
    Record param = NewRecord(&EventParam_schema);
    std::string name(length, 'n');
    ASSERT_TRUE(NANOSetStringValue(&param->fields[0], name.data(), name.size()));
    Bytes field = delimited(1, Encoded(&EventParam_schema, param.get()));
    expected.insert(expected.end(), field.begin(), field.end());
    AppendItem(List(event.get(), 0), param.release());
  }
  // expected is assembled from each EventParam's own encoding under its key and length, so a
  // length prefix off by even one byte shows as a mismatch.
  EXPECT_EQ(Encoded(&Event_schema, event.get()), expected);

  // The same list one level down, in a bundle, twice over.
  Record bundle = NewRecord(&MeasurementBundle_schema);
  Bytes eventBytes = Encoded(&Event_schema, event.get());
  Bytes bundleExpected;
  for (int i = 0; i < 2; ++i) {
    NANOMessageInfo* copy = nullptr;
    // Copying into a null destination allocates a new record. Appending two copies gives the
    // bundle's list two independent items.
    ASSERT_TRUE(Event_copyMessageInfo(&copy, event.get()));
    AppendItem(List(bundle.get(), 1), copy);
    Bytes field = delimited(2, eventBytes);
    bundleExpected.insert(bundleExpected.end(), field.begin(), field.end());
  }
  EXPECT_EQ(Encoded(&MeasurementBundle_schema, bundle.get()), bundleExpected);
  Record decoded = Decoded(&MeasurementBundle_schema, bundleExpected);
  ASSERT_TRUE(decoded);
  // The two-level encoding must also decode back to a record equal to the one built.
  EXPECT_EQ(Differences(&MeasurementBundle_schema, bundle.get(), decoded.get()), "");
}

TEST(NANOEncode, AMissingValueFailsTheWholeEncoding) {
  struct Case {
    const char* what;
    const NANOMessageSchema* schema;
    int id;
    bool list;
  } cases[] = {
      {"NULL message item", &Event_schema, 0, true},
      {"NULL string item", &StringFilter_schema, 3, true},
      {"NULL varint item", &ResultData_schema, 1, true},
      {"NULL item in a nested message's list", &AudienceLeafFilterResult_schema, 1, false},
      {"string without bytes", &Flag_schema, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record = NewRecord(c.schema);
    if (c.list) {
      // A null pointer as the list's only item.
      AppendItem(List(record.get(), c.id), nullptr);
    } else if (NANOFieldKind(c.schema->flags[c.id]) == NANOFieldMessage) {
      Record nested = NewRecord(c.schema->fields[c.id].message);
      AppendItem(List(nested.get(), 0), nullptr);
      record->fields[c.id] = nested.release();
    } else {
      // A zeroed NANOString is present but has null data, unlike the empty string made by
      // NANOSetStringValue.
      record->fields[c.id] = NANOAllocZeroed(sizeof(NANOString));
    }
    uint8_t* output = reinterpret_cast<uint8_t*>(1);
    // Encode must return -1 and reset output, which starts as the dummy 1, to nullptr, even when
    // the fault is nested.
    EXPECT_EQ(c.schema->encode(record.get(), &output), -1);
    EXPECT_EQ(output, nullptr);
  }
}

TEST(NANOMessageFunctions, AMissingListHeaderIsReported) {
  Record event = NewRecord(&Event_schema);
  event->fields[0] = nullptr;  // the header lives on in the slot array's block
  CapturedOutput output;
  uint8_t* buffer = nullptr;
  EXPECT_EQ(Event_encode(event.get(), &buffer), -1);
  EXPECT_FALSE(Event_allocateArrays(event.get()));
  Bytes bytes = hexBytes("12 01 61");
  // Decode prints the same allocation error as the direct call and then its own, so it runs the
  // array allocation before reading any field.
  EXPECT_FALSE(Event_decode(bytes.data(), bytes.size(), event.get()));
  EXPECT_EQ(output.text(),
            "<ERROR> Event Encoder: 'params' should have been allocated\n"
            "<ERROR> Cannot allocate Event arrays. Missing params field (params)\n"
            "<ERROR> Cannot allocate Event arrays. Missing params field (params)\n"
            "<ERROR> Event decoder failed: Unable to allocate arrays\n");
}

TEST(NANOMessageFunctions, CopiesAreDeepAndKeepTheItemCount) {
  Record source = NewRecord(&ResultData_schema);
  // Three filled items, each built with a different last argument, go into list id 2.
  for (int i = 0; i < 3; ++i) AppendItem(List(source.get(), 2), FilledRecord(&DynamicFilterResultTimestamp_schema, 1, i).release());
  // The cursor is set to a nonzero value to show that the copy resets it to 0 while keeping the
  // item count.
  List(source.get(), 2)->cursor = 3;

  NANOMessageInfo* copy = FilledRecord(&ResultData_schema, 2).release();  // an older record is freed
  ASSERT_TRUE(ResultData_copyMessageInfo(&copy, source.get()));
  Record owned(copy, {&ResultData_schema});
  NANOArray* list = List(copy, 2);
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(list->cursor, 0u);
  // The first items differ as pointers, so each sub-record was duplicated rather than shared.
  EXPECT_NE(list->items[0], List(source.get(), 2)->items[0]);
  EXPECT_EQ(Differences(&ResultData_schema, source.get(), copy), "");

  EXPECT_TRUE(ResultData_copyMessageInfo(&copy, copy)) << "a record copied onto itself stays";
  EXPECT_EQ(Differences(&ResultData_schema, source.get(), copy), "");
}

TEST(NANOMessageFunctions, ACopyRefusesARecordOfAnotherMessage) {
  Record batch = FilledRecord(&MeasurementBatch_schema, 1);
  NANOMessageInfo* copy = nullptr;
  // A mismatched source is refused before anything is allocated, and a null destination pointer or
  // a null source also fails.
  EXPECT_FALSE(MeasurementBundle_copyMessageInfo(&copy, batch.get()));
  EXPECT_EQ(copy, nullptr);
  EXPECT_FALSE(MeasurementBundle_copyMessageInfo(nullptr, batch.get()));
  EXPECT_FALSE(MeasurementBundle_copyMessageInfo(&copy, nullptr));
}

TEST(NANOMessageFunctions, FreeingOneFieldLeavesAListHeaderAndRefusesUnknownIDs) {
  Record event = FilledRecord(&Event_schema, 1);
  // Freeing a list field empties it but keeps the header, so List still returns it. Freeing a
  // singular field nulls its slot.
  ASSERT_TRUE(Event_deallocMessageField(event.get(), 0));
  ASSERT_NE(List(event.get(), 0), nullptr);
  EXPECT_EQ(List(event.get(), 0)->count, 0u);
  ASSERT_TRUE(Event_deallocMessageField(event.get(), 1));
  EXPECT_EQ(Slot(event.get(), 1), nullptr);

  CapturedOutput output;
  // Ids 5 and -1 fall outside Event's fields and print an error; a null record fails without
  // printing.
  EXPECT_FALSE(Event_deallocMessageField(event.get(), 5));
  EXPECT_FALSE(Event_deallocMessageField(event.get(), -1));
  EXPECT_FALSE(Event_deallocMessageField(nullptr, 0));
  EXPECT_EQ(output.text(),
            "<ERROR> Event: Cannot deallocate field 5: Unknown field\n"
            "<ERROR> Event: Cannot deallocate field -1: Unknown field\n");
  EXPECT_NE(Slot(event.get(), 2), nullptr) << "other fields are untouched";
}

TEST(NANOMessageFunctions, InitFillsNameFlagsAndListHeaders) {
  EXPECT_FALSE(AdCampaignInfo_initMessageInfo(nullptr));
  Record record = NewRecord(&AdCampaignInfo_schema);
  EXPECT_STREQ(record->name, "AdCampaignInfo");
  EXPECT_EQ(record->flags, AdCampaignInfo_schema.flags);
  // Only ids 8 and 9 get a list header at init; every other slot starts null.
  for (int id = 0; id < 10; ++id) EXPECT_EQ(Slot(record.get(), id) != nullptr, id >= 8) << id;
}

}  // namespace

}  // namespace NANOMessageFunctions_test
