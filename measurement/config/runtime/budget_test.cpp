// Programs aimed at work or memory the budget would not see: each ends
// within the normal budget, and what a program keeps is counted as held.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPRuntimeEntityConverter.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

namespace budget_test {

namespace {

using V = QZMPRuntimeValue;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

void addGlobal(QZMPRuntime& runtime, std::u16string_view name, const std::vector<V>& values) {
  runtime.globalScope().addValue(V(QZMPObjectManager::arrayValueWithArray(values, runtime.globalScope())), name);
}

std::vector<V> texts(const std::vector<std::u16string>& units) {
  std::vector<V> values;
  for (const std::u16string& text : units) values.push_back(V::string(text));
  return values;
}

std::vector<V> numbered(std::size_t n, bool asNames) {
  std::vector<V> values;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(asNames ? V::stringFromUTF8("p" + std::to_string(i)) : V::number(static_cast<double>(i) + 0.5));
  }
  return values;
}

class BudgetTest : public QZMPRuntimeTest {};

TEST_F(BudgetTest, ProgramsAimedAtUnchargedWorkSpendTheBudgetAndStop) {
  const std::vector<std::u16string> shortKeys = QZMPFNVCollidingKeys(u"k", 4096);
  const std::vector<std::u16string> longKeys = QZMPFNVCollidingKeys(std::u16string(32786, u'x'), 127);
  ASSERT_EQ(shortKeys.size(), 4096u);
  ASSERT_EQ(QZMPFNV1a(shortKeys.front()), QZMPFNV1a(shortKeys.back()));
  ASSERT_EQ(QZMPFNV1a(longKeys.front()), QZMPFNV1a(longKeys.back()));
  const std::string longName = repeated("n", 1 << 17);
  const V longText = V::string(std::u16string(1 << 22, u'm'));
  // Fills "m" with the keys, then reads the last through a copy of its text.
  const auto readCollidingKey = [](int count) {
    return "(var \"m\" \"i\" \"k\") (assign \"m\" (map)) (assign \"i\" 0)"
           "(while (< (get \"i\") " + std::to_string(count) + ") (assign \"i\" (+ (get \"i\") 1)) false"
           "  (list (setprop (get \"m\") (prop (get \"keys\") (get \"i\")) (get \"i\"))))"
           "(assign \"k\" (+ (prop (get \"keys\") " + std::to_string(count - 1) + ") \"\"))"
           "(while true 1 false (list (prop (get \"m\") (get \"k\"))))";
  };
  const struct {
    const char* name;
    std::string program;
    std::function<void(QZMPRuntime&)> setup;
  } cases[] = {
      {"keys of one FNV hash", readCollidingKey(4096),
       [&](QZMPRuntime& runtime) { addGlobal(runtime, u"keys", texts(shortKeys)); }},
      {"long keys of one FNV hash", readCollidingKey(127),
       [&](QZMPRuntime& runtime) { addGlobal(runtime, u"keys", texts(longKeys)); }},
      {"a function of 10 000 statements made in a loop",
       "(while true 1 false (list (fn \"\" (array)" + repeated(" 0", 10000) + ")))", nullptr},
      {"the same functions kept",
       "(var \"kept\") (assign \"kept\" (array))"
       "(while true 1 false (list (call (get \"kept\") \"push\" (array (fn \"\" (array)" +
           repeated(" 0", 10000) + ")))))",
       nullptr},
      {"a function of 2^20 parameters made", "(fn \"\" (get \"numbers\") 0)",
       [](QZMPRuntime& runtime) { addGlobal(runtime, u"numbers", numbered(1 << 20, false)); }},
      {"a function of 2^16 parameters made in a loop", "(while true 1 false (list (fn \"\" (get \"numbers\") 0)))",
       [](QZMPRuntime& runtime) { addGlobal(runtime, u"numbers", numbered(1 << 16, false)); }},
      {"a function of 2^16 parameters called in a loop",
       "(var \"f\") (assign \"f\" (fn \"\" (get \"names\") 0)) (while true 1 false (list ($f)))",
       [](QZMPRuntime& runtime) { addGlobal(runtime, u"names", numbered(1 << 16, true)); }},
      {"a variable of a long name",
       "(var \"" + longName + "\") (while true 1 false (list (get \"" + longName + "\")))", nullptr},
      {"a method of the longest name",
       "(var \"m\" \"n\") (assign \"m\" (map)) (setprop (get \"m\") (get \"long\") (fn \"\" (array) 0))"
       "(assign \"n\" (+ (get \"long\") \"\")) (while true 1 false (list (call (get \"m\") (get \"n\") (array))))",
       [&](QZMPRuntime& runtime) { runtime.globalScope().addValue(longText, u"long"); }},
      {"a property of the longest name",
       "(var \"m\" \"k\") (assign \"m\" (map)) (setprop (get \"m\") (get \"long\") 1)"
       "(assign \"k\" (+ (get \"long\") \"\")) (while true 1 false (list (prop (get \"m\") (get \"k\"))))",
       [&](QZMPRuntime& runtime) { runtime.globalScope().addValue(longText, u"long"); }},
      {"a key loop over a large map that stops at once",
       "(var \"k\") (while true 1 false (list (forin \"k\" (get \"big\") (list (break)))))",
       [](QZMPRuntime& runtime) {
         QZMPRef<QZMPMapValue> map = QZMPObjectManager::mapValueWithScope(runtime.globalScope());
         for (const V& name : numbered(1 << 17, true)) map->setValue(V::number(1), *name.asString());
         runtime.globalScope().addValue(V(std::move(map)), u"big");
       }},
      {"sorting numbers as text", "(while true 1 false (list (call (get \"numbers\") \"sort\" (array))))",
       [](QZMPRuntime& runtime) { addGlobal(runtime, u"numbers", numbered(1 << 16, false)); }},
  };
  for (const auto& c : cases) {
    // A small budget (the charges do not depend on it): a work ceiling of
    // 2 M instructions' worth.
    QZMPRuntime runtime({.instructionLimit = 2'000'000 / kQZMPWorkPerInstruction});
    if (c.setup) c.setup(runtime);
    runtime.resetInstructionCount();
    EXPECT_TRUE(QZMPStoppedByABudget(QZMPRun(runtime, c.program).describe(), runtime.meter())) << c.name;
    EXPECT_LE(runtime.meter().peakHeldBytes(), kQZMPMaxRetainedBytes) << c.name;
    EXPECT_EQ(runtime.evaluationDepth(), 0u) << c.name;
  }
}

TEST_F(BudgetTest, NamesAreHashedWithAKeyNoProgramCanAimAt) {
  // Names that share one hash under a fixed function (FNV-1a) or under a
  // seeded one that is no defence (abseil's, for the crafted shapes) spread
  // out under the keyed hash: two of 4096 random 32-bit hashes meet with
  // odds near 1/500; every one of the 64 bits of the maps' one-word filter
  // is reached; the 64-bit hash of their bytes (the tables of host-side
  // names) never repeats.
  const struct {
    const char* shape;
    std::vector<std::u16string> names;
  } cases[] = {
      {"FNV-1a collisions", QZMPFNVCollidingKeys(u"k", 4096)},
      {"one crafted block", QZMPCraftedNames(4096, false)},
      {"two crafted blocks", QZMPCraftedNames(4096, true)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.names.size(), 4096u) << c.shape;
    std::vector<std::uint32_t> hashes;
    std::vector<std::uint64_t> wide;
    std::uint64_t filterBits = 0;
    for (const std::u16string& name : c.names) {
      hashes.push_back(QZMPHashUTF16(name));
      filterBits |= std::uint64_t{1} << (hashes.back() >> 26);
      wide.push_back(QZMPHashBytes(QZMPUTF8FromUTF16(name)));
    }
    std::sort(hashes.begin(), hashes.end());
    EXPECT_GE(std::unique(hashes.begin(), hashes.end()) - hashes.begin(), 4090) << c.shape;
    EXPECT_EQ(filterBits, ~std::uint64_t{0}) << c.shape;
    std::sort(wide.begin(), wide.end());
    EXPECT_EQ(std::unique(wide.begin(), wide.end()) - wide.begin(), 4096) << c.shape;
    EXPECT_EQ(QZMPHashUTF16(c.names[7]), QZMPStringValue::withUTF16(c.names[7])->hash()) << c.shape;
  }
}

// The work a program is charged over the same program with every "NAME"
// written as a one-unit name; their counts are the same.
std::int64_t extraForLongName(std::string_view program) {
  std::uint64_t counts[2];
  int made = 0;
  const auto workOf = [&](const std::string& text) {
    QZMPRuntime runtime;
    const std::string outcome = QZMPRun(runtime, text).describe();
    EXPECT_EQ(outcome.find("error"), std::string::npos) << outcome;
    counts[made++] = runtime.getInstructionCount();
    return static_cast<std::int64_t>(runtime.meter().work());
  };
  const auto spelled = [&](std::string_view name) {
    std::string text(program);
    for (std::size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size())) {
      text.replace(at, 4, name);
    }
    return text;
  };
  const std::int64_t extra = workOf(spelled(repeated("n", 6400))) - workOf(spelled("n"));
  EXPECT_EQ(counts[0], counts[1]) << program;
  return extra;
}

TEST_F(BudgetTest, LongNamesAreChargedForTheTextEachLookupReads) {
  // A name of 6400 units (one string, shared by every place the program
  // writes it) is hashed once, reading it unit by unit, and each lookup
  // that finds it compares it whole.
  constexpr std::int64_t kHash = 6400 / kQZMPReadUnitsPerInstruction;
  constexpr std::int64_t kLookup = QZMPTextCopyWork(6400);
  const struct {
    const char* program;
    std::int64_t extra;
  } cases[] = {
      {"(var \"NAME\")", kHash + kLookup},
      {"(var \"NAME\") (assign \"NAME\" 1) (get \"NAME\")", kHash + 3 * kLookup},
      {"(const \"NAME\" 1) (get \"NAME\") (get \"NAME\")", kHash + 3 * kLookup},
      {"(function \"NAME\" (array) 1) ($NAME)", kHash + 2 * kLookup},
      {"(var \"m\") (assign \"m\" (map \"NAME\" 1)) (prop (get \"m\") \"NAME\")", kHash + 2 * kLookup},
      {"(var \"m\") (assign \"m\" (map)) (setprop (get \"m\") \"NAME\" 1)", kHash + kLookup},
      // An array reads a key as an index first: whether it is blank, and
      // its number, as far as tells that it is none (a name's first unit,
      // and as many as "-Infinity" has).
      {"(var \"a\") (assign \"a\" (array)) (setprop (get \"a\") \"NAME\" 1) (prop (get \"a\") \"NAME\")",
       kHash + 2 * (9 / static_cast<std::int64_t>(kQZMPReadUnitsPerInstruction) + kLookup)},
      // The map literal stores the method's name; the call reads it.
      {"(var \"m\") (assign \"m\" (map \"NAME\" (fn \"\" (array) 1))) (call (get \"m\") \"NAME\" (array))",
       kHash + 2 * kLookup},
      {"(var \"m\") (assign \"m\" (map)) (call (get \"m\") \"hasOwnProperty\" (array \"NAME\"))", kHash + kLookup},
      // A parameter is bound at each call.
      {"(function \"f\" (array \"NAME\") 1) ($f) ($f)", kHash + 2 * kLookup},
  };
  for (const auto& c : cases) EXPECT_EQ(extraForLongName(c.program), c.extra) << c.program;
}

TEST_F(BudgetTest, ParameterListsArePaidForByTheName) {
  const struct {
    const char* program;
    std::size_t names;
    bool asNames;
    std::string outcome;
    std::uint64_t extra;  // work beyond the same program with no parameters
  } cases[] = {
      // Up to eight names are free.
      {"(fn \"\" (get \"list\") 0) 1", 8, true, "1", 0},
      // Each name is read from its element, and made as text when the
      // element is no string (its block, past the run's free allowance,
      // paid for too).
      {"(fn \"\" (get \"list\") 0) 1", 100, true, "1", 100},
      {"(fn \"\" (get \"list\") 0) 1", 100, false, "1", 357},
      // Each call binds them all.
      {"(var \"f\") (assign \"f\" (fn \"\" (get \"list\") (return (get \"p99\")))) ($f 1 2) ($f)", 100, true,
       "undefined", 300},
  };
  for (const auto& c : cases) {
    const auto run = [&](std::size_t names, std::string* outcome) {
      QZMPRuntime runtime;
      addGlobal(runtime, u"list", numbered(names, c.asNames));
      runtime.resetInstructionCount();
      *outcome = QZMPRun(runtime, c.program).describe();
      return runtime.meter().work();
    };
    std::string outcome, bare;
    const std::uint64_t work = run(c.names, &outcome);
    EXPECT_EQ(outcome, c.outcome) << c.program;
    EXPECT_EQ(work - run(0, &bare), c.extra) << c.program << " with " << c.names;
  }

  // A list that costs more than the work ceiling stops the run before a
  // name is made.
  QZMPRuntime runtime({.instructionLimit = 10'000, .cpuLimit = 60'000'000'000});
  EXPECT_EQ(QZMPRun(runtime, "(var \"l\") (assign \"l\" (array)) (setprop (get \"l\") \"length\" " +
                                 std::to_string(10'000 * kQZMPWorkPerInstruction + 1) + ") (fn \"\" (get \"l\") 0)")
                .describe(),
            "error glint 18");
  EXPECT_EQ(QZMPStopName(runtime.meter()), "work");
}

TEST_F(BudgetTest, ValuesCrossingToTheHostArePaidForByTheEntryAndLargeOnesByTheirMemory) {
  // Work a conversion of n numbers charges, either way. A block of 128 KiB
  // or more is fresh memory, charged at 32 bytes an instruction; the array
  // made from the host's also pays an instruction per eight elements begun,
  // as every array made does, and its own memory past the run's allowance.
  const struct {
    std::size_t entries;
    std::uint64_t toHost;
    std::uint64_t fromHost;
  } cases[] = {
      {7, 0, 1},
      {100, 100, 100 + 13},
      {1 << 16, (1 << 16) + (1 << 16) * sizeof(foundation::Object) / 32,
       (1 << 16) + (1 << 13) + (1 << 16) * sizeof(V) / 32},
  };
  for (const auto& c : cases) {
    QZMPRuntime runtime;
    QZMPScope& scope = runtime.globalScope();
    const std::vector<V> numbers = numbered(c.entries, false);
    const V array(QZMPObjectManager::arrayValueWithArray(numbers, scope));
    foundation::Object object;
    QZMPError error;
    runtime.resetInstructionCount();
    runtime.run([&] { object = QZMPRuntimeEntityConverter::objectFromRuntimeValue(array, error); return V(); }, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(object.array()->size(), c.entries);
    EXPECT_EQ(runtime.meter().work(), c.toHost) << c.entries;
    EXPECT_EQ(runtime.getInstructionCount(), 0u);

    runtime.resetInstructionCount();
    const V back = runtime.run([&] { return QZMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, error); },
                               error);
    ASSERT_FALSE(error);
    EXPECT_EQ(back.asArray()->count(), c.entries);
    const std::uint64_t elementBytes = c.entries * sizeof(V);
    EXPECT_GE(runtime.meter().work(), c.fromHost) << c.entries;
    EXPECT_LE(runtime.meter().work(),
              c.fromHost + QZMPWeightedBlockBytes(elementBytes) / kQZMPBytesPerInstruction +
                  elementBytes / kQZMPNewBytesPerInstruction + 16)
        << c.entries;
  }

  // A conversion the budget cannot cover makes nothing.
  QZMPRuntime runtime({.instructionLimit = 1000});
  QZMPError error;
  const V array(QZMPObjectManager::arrayValueWithArray(numbered(1 << 16, false), runtime.globalScope()));
  foundation::Object object(1);
  runtime.run([&] { object = QZMPRuntimeEntityConverter::objectFromRuntimeValue(array, error); return V(); }, error);
  EXPECT_TRUE(object.isNull());
  EXPECT_EQ(QZMPDescribe(error), "error glint 18");
}

TEST_F(BudgetTest, FunctionsShareTheirDefinitionsBodyAndMemoryCountsIt) {
  // Functions of one definition kept in a global list, 100 and then 200 of
  // them; the body's 10 000 statements are held, and counted, once.
  const std::string keep =
      "(while (< (prop (get \"kept\") \"length\") LIMIT) 1 false"
      "  (list (call (get \"kept\") \"push\" (array ($make)))))";
  QZMPRuntime runtime;
  ASSERT_EQ(QZMPRun(runtime, "(var \"kept\") (assign \"kept\" (array))"
                             "(function \"make\" (array) (return (fn \"body\" (array \"x\")" +
                                 repeated(" (+ 1 2)", 10000) + ")))")
                .describe(),
            "<function make>");
  const auto keepUpTo = [&](int limit) {
    std::string text = keep;
    text.replace(text.find("LIMIT"), 5, std::to_string(limit));
    runtime.resetInstructionCount();
    EXPECT_EQ(QZMPRun(runtime, text).describe(), "undefined");
    runtime.collectGarbage();
    return runtime.retainedBytes();
  };
  const std::size_t hundred = keepUpTo(100);
  const std::size_t twoHundred = keepUpTo(200);
  // The body alone is more than 10 000 times two statement arguments.
  EXPECT_GT(hundred, 10000 * 2 * sizeof(V));
  const std::size_t perFunction = (twoHundred - hundred) / 100;
  EXPECT_GE(perFunction, sizeof(QZMPFunctionValue));
  EXPECT_LT(perFunction, 1024u);

  const QZMPRuntimeValue kept = runtime.globalScope().valueForName(u"kept");
  const QZMPFunctionValue& first = *kept.asArray()->elementAt(0).asFunction();
  const QZMPFunctionValue& last = *kept.asArray()->elementAt(199).asFunction();
  EXPECT_NE(&first, &last);
  EXPECT_EQ(first.statements().data(), last.statements().data());
  EXPECT_EQ(first.statements().size(), 10000u);
}

// "s": 2^20 units (2 MiB), made by the program itself.
const std::string kLongText = QZMPDoubledText("s", "x", 1 << 20);
constexpr const char* kWrapped = "(array (get \"s\"))";

std::string forever(std::string_view body) { return QZMPForever(body); }

TEST_F(BudgetTest, ProgramsThatMakeLargeValuesPayForWhatTheyMakeAndEndWithinTheirBudgets) {
  // The programs of the report and their neighbours: every command that
  // turns a value into text, joins, splits, sorts, copies or makes a name,
  // handed an array of a long text (which it writes out whole) or a large
  // array. Each makes its inputs, inside its budget, and runs whole at the
  // normal budget in a fresh runtime.
  const std::string keep = "(var \"kept\") (assign \"kept\" (array))";
  const std::string bigArray =
      "(var \"big\") (assign \"big\" (array 1 2 3 4 5 6 7 8))"
      "(while (< (prop (get \"big\") \"length\") 65536) 1 false"
      "  (list (assign \"big\" (call (get \"big\") \"concat\" (array (get \"big\"))))))";
  const struct {
    const char* name;
    std::string program;
    const char* outcome = nullptr;  // none: stopped by a budget
  } cases[] = {
      // The report's programs.
      {"crafted keys read in a loop", QZMPCraftedKeysText(8000, false) +
                                          "(var \"m\" \"k\") (assign \"m\" (map))"
                                          "(forof \"k\" (get \"keys\") (list (setprop (get \"m\") (get \"k\") 1)))" +
                                          forever("(forof \"k\" (get \"keys\") (list (prop (get \"m\") (get \"k\"))))")},
      {"sorting 400 references to [s]",
       kLongText + QZMPReferences("a", kWrapped, 400) + forever("(call (get \"a\") \"sort\" (array))")},
      {"parameter names from 50 references to [s]",
       kLongText + QZMPReferences("ps", kWrapped, 50) + forever("(fn \"f\" (get \"ps\") (return 1))")},
      {"the same functions kept",
       kLongText + QZMPReferences("ps", kWrapped, 50) + keep +
           forever("(call (get \"kept\") \"push\" (array (fn \"f\" (get \"ps\") (return 1))))")},
      {"splitting s into units", kLongText + forever("(call (get \"s\") \"split\" (array \"\"))")},
      {"splitting s into units and joining them",
       kLongText + forever("(call (call (get \"s\") \"split\" (array \"\")) \"join\" (array \"\"))")},
      {"[s] == s", kLongText + forever("(== (array (get \"s\")) (get \"s\"))")},
      {"a function of 2^16 parameters split from a text made and called",
       QZMPDoubledText("t", "ab", 1 << 16) + "(var \"f\") (assign \"f\" (fn \"\" (call (get \"t\") \"split\" (array \"\")) 0))" +
           forever("($f)")},
      // Conversions to text and number, orderings and equality.
      {"number of [s]", kLongText + forever("(- (array (get \"s\")) 0)")},
      {"[s] < [s]", kLongText + forever("(< (array (get \"s\")) (array (get \"s\")))")},
      {"text + [s]", kLongText + forever("(+ \"\" (array (get \"s\")))")},
      {"[s] != text", kLongText + forever("(!= (array (get \"s\")) \"x\")")},
      {"[s].toString()", kLongText + forever("(call (array (get \"s\")) \"toString\" (array))")},
      // Texts of 4 MiB, and what making them holds meanwhile, meet the
      // memory budget first.
      {"[[s], [s]] joined",
       kLongText + forever("(call (array " + std::string(kWrapped) + " " + kWrapped + ") \"join\" (array \"-\"))"),
       "error glint 20"},
      {"a join with [s] between", kLongText + forever("(call (array 1 2 3) \"join\" (array (array (get \"s\"))))"),
       "error glint 20"},
      // Names: keys, parameters, loop names, modules.
      {"key [s] read", kLongText + "(var \"m\") (assign \"m\" (map))" + forever("(prop (get \"m\") (array (get \"s\")))")},
      {"key [s] written", kLongText + "(var \"m\") (assign \"m\" (map))" +
                               forever("(setprop (get \"m\") (array (get \"s\")) 1)")},
      {"key [s] tested", kLongText + "(var \"m\") (assign \"m\" (map))" +
                              forever("(call (get \"m\") \"hasOwnProperty\" (array (array (get \"s\"))))")},
      {"key [s] of a map literal", kLongText + forever("(map (array (get \"s\")) 1)")},
      {"key [s] of an array", kLongText + "(var \"a\") (assign \"a\" (array))" +
                                  forever("(setprop (get \"a\") (array (get \"s\")) 1)")},
      {"counting-loop name [s]", kLongText + forever("(for (array (array (get \"s\"))) false 1 (list))")},
      {"key-loop name [s]", kLongText + "(var \"m\") (assign \"m\" (map \"a\" 1))" +
                                forever("(forin (array (get \"s\")) (get \"m\") (list))")},
      {"module name [s]", kLongText + forever("($require (array (get \"s\")))")},
      // String methods given [s].
      {"concat [s]", kLongText + forever("(call \"x\" \"concat\" (array (array (get \"s\"))))")},
      {"indexOf [s]", kLongText + forever("(call \"x\" \"indexOf\" (array (array (get \"s\"))))")},
      {"lastIndexOf [s]", kLongText + forever("(call \"x\" \"lastIndexOf\" (array (array (get \"s\"))))")},
      {"split by [s]", kLongText + forever("(call (get \"s\") \"split\" (array (array (get \"s\"))))")},
      {"replace [s] by [s]", kLongText + forever("(call (get \"s\") \"replace\" (array (array (get \"s\")) "
                                                  "(array (get \"s\"))))")},
      // Sorts, searches and copies of a large array.
      {"sorting numbers as text", bigArray + forever("(call (get \"big\") \"sort\" (array))")},
      {"sorting [s] and numbers", kLongText + bigArray + "(call (get \"big\") \"push\" (array " + kWrapped + "))" +
                                       forever("(call (get \"big\") \"sort\" (array))")},
      {"slice", bigArray + forever("(call (get \"big\") \"slice\" (array))")},
      {"concat", bigArray + forever("(call (get \"big\") \"concat\" (array (get \"big\")))")},
      {"splice", bigArray + forever("(call (get \"big\") \"splice\" (array 0 0 1))")},
      {"map", bigArray + forever("(call (get \"big\") \"map\" (array (fn \"\" (array \"v\") (return 1))))")},
      {"values loop", bigArray + forever("(forof \"v\" (get \"big\") (list (break)))")},
      {"keys loop", bigArray + forever("(forin \"k\" (get \"big\") (list (break)))")},
      {"big as arguments", bigArray + forever("(call (get \"big\") \"push\" (get \"big\"))")},
      {"big joined", bigArray + forever("(call (get \"big\") \"join\" (array \",\"))")},
      {"big kept", bigArray + keep + forever("(call (get \"kept\") \"push\" (array (call (get \"big\") \"slice\" (array))))")},
  };
  for (const auto& c : cases) {
    // A small budget (the charges do not depend on it): a work ceiling of
    // 2 M instructions' worth.
    QZMPRuntime runtime({.instructionLimit = 2'000'000 / kQZMPWorkPerInstruction});
    const std::string outcome = QZMPRun(runtime, c.program).describe();
    const QZMPMeter& meter = runtime.meter();
    if (c.outcome != nullptr) {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    } else {
      EXPECT_TRUE(QZMPStoppedByABudget(outcome, meter)) << c.name;
    }
    EXPECT_LE(meter.peakHeldBytes(), kQZMPMaxRetainedBytes) << c.name;
    // Every byte taken was paid for as work.
    EXPECT_LE(meter.bytesAllocated(), kQZMPFreeBytesPerRun + kQZMPBytesPerInstruction * meter.work()) << c.name;
    EXPECT_EQ(runtime.evaluationDepth(), 0u) << c.name;
  }
}

TEST_F(BudgetTest, MemoryIsHeldToTheBudgetAsItGrows) {
  // A runtime given 1 MiB: the run stops when it would hold more, long
  // before its instructions run out, and the next run starts afresh.
  QZMPRuntime runtime({.memoryLimit = std::size_t{1} << 20});
  const std::string grow =
      "(var \"kept\") (assign \"kept\" (array))" + QZMPForever("(call (get \"kept\") \"push\" (array (array 1 2)))");
  EXPECT_EQ(QZMPRun(runtime, grow).describe(), "error glint 20");
  EXPECT_TRUE(runtime.meter().isOverMemory());
  EXPECT_LT(runtime.getInstructionCount(), 100'000u);
  EXPECT_LE(runtime.meter().peakHeldBytes(), std::size_t{1} << 20);
  runtime.collectGarbage();
  runtime.resetInstructionCount();
  EXPECT_EQ(QZMPRun(runtime, "(assign \"kept\" 0) (+ 1 2)").describe(), "3");

  // One block larger than the budget is refused before it is taken.
  QZMPRuntime small({.memoryLimit = std::size_t{1} << 20});
  EXPECT_EQ(QZMPRun(small, "(var \"a\") (assign \"a\" (array)) (setprop (get \"a\") \"length\" 100000)").describe(),
            "error glint 20");
  EXPECT_LE(small.meter().peakHeldBytes(), std::size_t{1} << 20);
}

TEST_F(BudgetTest, ARunPastItsLimitFailsWithTheLimitsCodeHoweverItEnds) {
  // Programs that end with an error of their own, or with a value, just
  // after bulk work: at every limit that its evaluations or its work (held
  // to twice the limit) outgrow, the run fails with code 18 whatever it met
  // after; at the others it ends as the whole run did, within both.
  const struct {
    const char* program;
    std::string outcome;
  } cases[] = {
      {"(forof \"x\" 5 (list 1 2 3 4 5 6 7 8 9))", "error glint 16"},
      {"(call (array 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17) \"join\" (array 1 2))", "error glint 9"},
      {"(var \"a\") (assign \"a\" (array)) (setprop (get \"a\") \"length\" 200) (call (get \"a\") \"join\" (array))",
       "\"" + std::string(199, ',') + "\""},
      {"(call (call (array 1 2 3 4 5 6 7 8 9) \"slice\" (array)) \"nothing\" (array))", "error glint 17"},
  };
  for (const auto& c : cases) {
    QZMPRuntime whole;
    ASSERT_EQ(QZMPRun(whole, c.program).describe(), c.outcome) << c.program;
    const std::uint64_t count = whole.getInstructionCount();
    const std::uint64_t work = whole.meter().work();
    for (std::uint64_t limit = 0; limit <= count + work + 1; ++limit) {
      QZMPRuntime runtime({.instructionLimit = limit});
      const std::string outcome = QZMPRun(runtime, c.program).describe();
      const bool spent = limit < count || kQZMPWorkPerInstruction * limit < work;
      EXPECT_EQ(outcome, spent ? "error glint 18" : c.outcome) << c.program << " at limit " << limit;
      EXPECT_LE(runtime.getInstructionCount(), limit) << c.program;
      EXPECT_LE(runtime.meter().work(), runtime.meter().workLimit()) << c.program;
    }
  }
}

TEST_F(BudgetTest, AnAllocationThatFailsEndsTheRunWithACodeAtEveryStep) {
  // Each block the run asks for fails in turn: the run ends with code 20,
  // lets go of all it made, and the runtime runs the next program as if
  // nothing had happened.
  const char* programs[] = {
      "(var \"m\" \"a\" \"f\") (assign \"m\" (map \"k\" (array 1 2 3))) (assign \"a\" (array \"x\" \"y\"))"
      "(setprop (get \"m\") (+ \"key\" (get \"a\")) (get \"a\"))"
      "(assign \"f\" (fn \"f\" (array \"p\" \"q\") (return (+ (get \"p\") (get \"q\")))))"
      "(call (array 3 1 2) \"sort\" (array)) (call \"a,b,c\" \"split\" (array \",\"))"
      "(call (get \"a\") \"concat\" (array (array (get \"m\")))) ($f (get \"a\") (prop (get \"m\") \"k\"))",
      // A cycle through a conversion that is cut short: the array must not
      // stay marked as being written out.
      "(var \"c\") (assign \"c\" (array 1 2)) (call (get \"c\") \"push\" (array (array (get \"c\") \"tail\")))"
      "(call (get \"c\") \"join\" (array \"-\"))",
      "(var \"i\" \"s\") (assign \"s\" \"\") (for (array \"i\") (< (get \"i\") 20) (assign \"i\" (+ (get \"i\") 1))"
      "  (list (assign \"s\" (+ (get \"s\") (get \"i\"))))) (call (call (get \"s\") \"split\" (array \"1\")) \"join\" (array))",
  };
  for (const char* program : programs) {
    std::string expected;
    std::uint64_t blocks = 0;
    {
      QZMPRuntime whole;
      expected = QZMPRun(whole, program).describe();
      blocks = whole.meter().blocksAllocated();
    }
    ASSERT_GT(blocks, 5u) << program;
    for (std::uint64_t failing = 1; failing <= blocks + 1; ++failing) {
      QZMPRuntime runtime;
      QZMPMeter::failAllocation(failing);
      const std::string outcome = QZMPRun(runtime, program).describe();
      QZMPMeter::failAllocation(0);
      EXPECT_EQ(outcome, failing <= blocks ? "error glint 20" : expected) << program << " failing block " << failing;
      EXPECT_EQ(runtime.evaluationDepth(), 0u);
      runtime.resetInstructionCount();
      EXPECT_EQ(QZMPRun(runtime, "(var \"z\") (assign \"z\" (array 1 2)) (call (get \"z\") \"join\" (array))").describe(),
                "\"1,2\"");
    }
  }
}

}  // namespace

namespace {

TEST_F(BudgetTest, OrdinaryProgramsFinishAsTheirEvaluationsCountThem) {
  // Programs that take memory or convert much, well within the limit's
  // evaluations: each gives its value, its count is its evaluations, and
  // the work beside it stays within the ceiling. Their statements are made
  // for the run and held, but not charged to it.
  const struct {
    const char* name;
    std::string program;
    std::string value;
    std::uint64_t count;  // 0: not checked
    std::uint64_t work = kQZMPInstructionLimit * kQZMPWorkPerInstruction;  // at most
  } cases[] = {
      // 1 for the block, 2 for the branch not taken, 5 to declare and set
      // "i", 4 for the loop, its names and its body, 4 for the first
      // condition, then 10 an iteration: the update and the condition. The
      // only work is the array of the loop's names.
      {"a block of a skipped branch of 10 000 statements and a loop of 90 000",
       "(block (if false (list" + repeated(" (+ 1 2)", 10000) + "))"
       "  (var \"i\") (assign \"i\" 0)"
       "  (for (array \"i\") (< (get \"i\") 90000) (assign \"i\" (+ (get \"i\") 1)) (list)))",
       "undefined", 1 + 2 + 5 + 4 + 4 + 90000 * 10, 1},
      {"a text built by 8000 additions",
       "(var \"s\" \"i\") (assign \"s\" \"\") (assign \"i\" 0)"
       "(while (< (get \"i\") 8000) (assign \"i\" (+ (get \"i\") 1)) false (list (assign \"s\" (+ (get \"s\") \"x\"))))"
       "(prop (get \"s\") \"length\")",
       "8000", 128020},
      {"150 000 units split into units and joined",
       QZMPDoubledText("s", "ab", 150000) + "(assign \"s\" (call (get \"s\") \"slice\" (array 0 150000)))"
       "(prop (call (call (get \"s\") \"split\" (array \"\")) \"join\" (array \"\")) \"length\")",
       "150000", 0},
  };
  for (const auto& c : cases) {
    QZMPRuntime runtime;
    EXPECT_EQ(QZMPRun(runtime, c.program).describe(), c.value) << c.name;
    if (c.count != 0) {
      EXPECT_EQ(runtime.getInstructionCount(), c.count) << c.name;
    }
    EXPECT_LE(runtime.meter().work(), c.work) << c.name;
    EXPECT_EQ(QZMPStopName(runtime.meter()), "none") << c.name;
  }
}

}  // namespace

namespace {

TEST_F(BudgetTest, ALongTextIsPaidForAsFarAsItIsRead) {
  // Every command and position that reads a text or a number, handed a
  // text of 2^20 units over and over, at a small budget (the charges are
  // the same at any): the run ends by its budget, or by an error of the
  // command at once, after no more rounds than its work ceiling holds
  // reads of the whole text. Read only as a number, a text that is none
  // is read, and paid for, no further than its first unit: many more
  // rounds, each at the pace of its statements.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 18) / kQZMPWorkPerInstruction;
  constexpr std::uint64_t kMaxRounds =
      kLimit * kQZMPWorkPerInstruction / QZMPTextCopyWork(kQZMPLongTextLength) + 1;
  for (const QZMPLongText& text : QZMPLongTexts()) {
    std::u16string units;
    while (units.size() < kQZMPLongTextLength) units += QZMPUTF16FromUTF8(text.tile);
    units.resize(kQZMPLongTextLength);
    const V s = V::string(units);
    // Its hash is read once, here, so that each round pays for its own
    // reading only.
    s.asString()->hash();
    for (const QZMPLongTextCase& c : QZMPLongTextCases()) {
      QZMPRuntime runtime({.instructionLimit = kLimit});
      runtime.globalScope().addValue(s, u"s");
      runtime.resetInstructionCount();
      const std::string outcome = QZMPRun(runtime, QZMPLongTextLoop(c)).describe();
      const double rounds = runtime.globalScope().valueForName(u"rounds").asNumber();
      const std::string name = std::string(text.name) + ", " + c.name + ": " + outcome;
      if (outcome == "error glint 18" || outcome == "error glint 20") {
        EXPECT_TRUE(QZMPStoppedByABudget(outcome, runtime.meter())) << name;
      } else {
        EXPECT_EQ(rounds, 1) << name;
      }
      if (c.readAsNumber && !text.number) {
        EXPECT_GT(rounds, 16 * kMaxRounds) << name;
      } else {
        EXPECT_LE(rounds, kMaxRounds) << name;
      }
      EXPECT_GE(rounds, 1) << name;
    }
  }
}

}  // namespace

namespace {

// `body` run `times` times in a counting loop, then `result`.
std::string looped(std::size_t times, std::string_view body, std::string_view result = "(get \"i\")") {
  return "(var \"i\") (assign \"i\" 0) (while (< (get \"i\") " + std::to_string(times) +
         ") (assign \"i\" (+ (get \"i\") 1)) false (list " + std::string(body) + ")) " + std::string(result);
}

std::string search(std::string_view text, std::string_view pattern) {
  return "(call " + QZMPQuoted(text) + " \"search\" (array " + QZMPQuoted(pattern) + "))";
}

TEST_F(BudgetTest, ConfigurationsOfOrdinarySizesFinishAsTheirEvaluationsCountThem) {
  // What configurations do, with texts and patterns of the sizes they
  // carry, as often as the limit on evaluations lets them: each
  // gives its value in a fresh runtime (its patterns compiled in the run),
  // stopped by no budget. The work beside the evaluations stays within the
  // ceiling because it is charged at what it costs.
  std::string names = "^(?:";
  for (int i = 0; i < 40; ++i) names += (i ? "|event_" : "event_") + std::to_string(i);
  names += ")$";
  const std::string email = "(?i)^[\\\\w.+-]+@[\\\\w-]+\\\\.[\\\\w.]+$";
  const struct {
    const char* name;
    std::string program;
    std::string value;
  } cases[] = {
      {"an e-mail check and a name check",
       "(+ " + search("User.Name@Example.com", email) + " " + search("Add To Cart", "(?i)^[\\\\w ]+$") + ")", "0"},
      {"60 000 case-folded e-mail checks, near the limit of evaluations",
       looped(60000, search("User.Name@Example.com", email)), "60000"},
      {"20 000 name checks", looped(20000, search("add_to_cart", "^[a-z_]+$")), "20000"},
      {"20 000 e-mail checks", looped(20000, search("user.name@example.com", "^[\\\\w.+-]+@[\\\\w-]+\\\\.[\\\\w.]+$")),
       "20000"},
      {"20 000 checks with a lookahead", looped(20000, search("user_42", "^(?=.*[0-9])[a-z0-9_]+$")), "20000"},
      {"20 000 checks of a 40-name alternation", looped(20000, search("event_39", names)), "20000"},
      {"20 000 redaction searches over 100 units",
       looped(20000, search("note: call me at 555-0100 or write to jane.doe@example.org, my PASSWORD is hunter2 ok",
                            "(?i)(password|passwd|secret|token)")),
       "20000"},
      {"10 000 matches of an e-mail address in a sentence",
       looped(10000, "(call \"write to jane.doe@example.org today\" \"match\" (array \"[\\\\w.+-]+@[\\\\w-]+\\\\.\\\\w+\"))"),
       "10000"},
  };
  for (const auto& c : cases) {
    QZMPRuntime runtime;
    EXPECT_EQ(QZMPRun(runtime, c.program).describe(), c.value) << c.name;
    EXPECT_EQ(QZMPStopName(runtime.meter()), "none") << c.name;
  }

  // A new text each iteration, copied from one of 64 units to 16 K units:
  // at every size the loop finishes with the same count of evaluations.
  const auto loopCount = [](std::size_t units, std::string* value) {
    const std::string make = QZMPDoubledText("s", "ab", units) + "(var \"t\")";
    QZMPRuntime setup;
    EXPECT_EQ(QZMPRun(setup, make).describe(), "undefined");
    QZMPRuntime runtime;
    *value = QZMPRun(runtime, make + looped(50000, "(assign \"t\" (+ (get \"s\") \"x\"))", "(prop (get \"t\") \"length\")"))
                 .describe();
    EXPECT_EQ(QZMPStopName(runtime.meter()), "none") << units;
    return runtime.getInstructionCount() - setup.getInstructionCount();
  };
  std::string value;
  const std::uint64_t count = loopCount(64, &value);
  ASSERT_EQ(value, "65");
  EXPECT_GT(count, 50000u * 15);
  for (const std::size_t units : {std::size_t{1024}, std::size_t{4096}, std::size_t{16384}}) {
    EXPECT_EQ(loopCount(units, &value), count) << units;
    EXPECT_EQ(value, std::to_string(units + 1)) << units;
  }
}

}  // namespace

namespace {

// Page faults of this thread so far: the pages it touched fresh.
long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

TEST_F(BudgetTest, LargeTextsMadeOverAndOverLandInMemoryTheRunAlreadyTouched) {
  // Texts past the allocator's trim threshold, made and let go of in a
  // loop: an append that grows one, a copy, a join. The system gives such
  // a block's pages back when it is freed, so each new one would fault
  // every page in again; blocks are taken in a few sizes, whose memory the
  // system allocator reuses, and a run's page faults stay within a few
  // blocks' worth, however long it goes. (The sanitisers' allocator keeps
  // a freed block out of use for a long while, to catch late uses of it,
  // so that there every block is fresh memory: only the values count.)
  const std::string make = QZMPDoubledText("s", "abcdefgh", 1 << 16) + "(var \"u\" \"i\") (assign \"u\" (+ (get \"s\") \"\"))";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"an append", "(assign \"u\" (+ (get \"u\") \"abcdefgh\"))"},
      {"a copy", "(assign \"u\" (+ (get \"s\") \"x\"))"},
      {"a join", "(assign \"u\" (call (array (get \"s\") (get \"i\")) \"join\" (array)))"},
  };
  [[maybe_unused]] constexpr long kPagesOfABlock = (std::size_t{1} << 18) / 4096;
  for (const auto& c : cases) {
    QZMPRuntime runtime;
    const std::string program = make + "(assign \"i\" 0) (while (< (get \"i\") 2000) (assign \"i\" (+ (get \"i\") 1)) false (list " + c.body + ")) (get \"i\")";
    [[maybe_unused]] const long before = pageFaults();
    EXPECT_EQ(QZMPRun(runtime, program).describe(), "2000") << c.name;
#ifndef QZMP_SANITIZED_BUILD
    EXPECT_LT(pageFaults() - before, 16 * kPagesOfABlock) << c.name;
#endif
  }
}

}  // namespace

namespace {

// A text of `units` units holding `count` e-mail addresses spread evenly
// among ordinary words, and the addresses' total length.
std::u16string textWithAddresses(std::size_t units, std::size_t count, std::size_t* addressUnits) {
  const char* words[] = {"the ", "order ", "was ", "sent ", "to ", "customer ", "and ", "billing ", "notes, "};
  std::string text;
  *addressUnits = 0;
  std::size_t made = 0, word = 0;
  while (text.size() < units) {
    if (made < count && text.size() >= made * (units / count)) {
      const std::string address = "user." + std::to_string(made) + "@example.org";
      text += address + " ";
      *addressUnits += address.size();
      ++made;
    } else {
      text += words[word++ % 9];
    }
  }
  text.resize(units, ' ');
  return QZMPUTF16FromUTF8(text);
}

// The same by search and replace from the text's start each time (in "s").
const std::string kRedactFromTheStart =
    "(var \"s\" \"m\" \"n\") (assign \"s\" (get \"t\")) (assign \"n\" 0)"
    "(while true 1 false (list (assign \"m\" (call (get \"s\") \"match\" (array (get \"re\"))))"
    " (if (=== (get \"m\") null) (list (break)))"
    " (assign \"s\" (call (get \"s\") \"replace\" (array (prop (get \"m\") 0) \"[redacted]\")))"
    " (assign \"n\" (+ (get \"n\") 1))))"
    "(call (array (get \"n\") (prop (get \"s\") \"length\")) \"join\" (array))";

TEST_F(BudgetTest, OrdinaryEditingOfRealSizedTextsGivesItsValue) {
  // What an editing program does to a parameter's text, on texts of 1 to
  // 64 KiB with many matches: each finishes with its value at the default
  // limits, stopped by no budget. Searches stop at their first match and
  // pay for the text up to it.
  const std::string email = "[\\w.+-]+@[\\w-]+\\.[\\w.]+";
  // Splits "t" into lines and counts those a case-folded alternation finds.
  const std::string flaggedLines =
      "(var \"lines\" \"n\" \"l\") (assign \"lines\" (call (get \"t\") \"split\" (array \"o\"))) (assign \"n\" 0)"
      "(forof \"l\" (get \"lines\") (list (if (>= (call (get \"l\") \"search\" (array (get \"re\"))) 0)"
      " (list (assign \"n\" (+ (get \"n\") 1)))))) (get \"n\")";
  const struct {
    const char* name;
    std::size_t units;
    std::size_t addresses;
    std::string program;
    std::string pattern;
    bool redacts;  // the value is [addresses, length after]; else `value`
    std::string value;
  } cases[] = {
      {"1 KiB, 10 addresses, onwards", 1024, 10, kQZMPRedactOnwards, email, true, ""},
      {"16 KiB, 164 addresses, onwards", 16384, 164, kQZMPRedactOnwards, email, true, ""},
      {"64 KiB, 655 addresses, onwards", 65536, 655, kQZMPRedactOnwards, email, true, ""},
      {"16 KiB, 164 addresses, from the start", 16384, 164, kRedactFromTheStart, email, true, ""},
      {"64 KiB, 655 addresses, lines naming an address", 65536, 655, flaggedLines, "(?i)(@EXAMPLE|@test)", false, "655"},
  };
  for (const auto& c : cases) {
    std::size_t addressUnits = 0;
    const std::u16string text = textWithAddresses(c.units, c.addresses, &addressUnits);
    QZMPRuntime runtime;
    runtime.globalScope().addValue(V::string(text), u"t");
    runtime.globalScope().addValue(V::stringFromUTF8(c.pattern), u"re");
    runtime.resetInstructionCount();
    const std::string expected =
        c.redacts ? "\"" + std::to_string(c.addresses) + "," + std::to_string(c.units - addressUnits + 10 * c.addresses) + "\""
                  : c.value;
    EXPECT_EQ(QZMPRun(runtime, c.program).describe(), expected) << c.name;
    EXPECT_EQ(QZMPStopName(runtime.meter()), "none") << c.name << ": " << runtime.meter().count() << " evaluations, "
                                                     << runtime.meter().work() << " work";
  }
}

}  // namespace

namespace {

TEST_F(BudgetTest, RedactionsOfTextsOf64To128KiBGiveTheirValue) {
  // Credentials and numbered words cut out of request logs of 64 and 128
  // KiB one match at a time by an editing callback, at the default limits:
  // each stores the whole redacted text in the event (a run stopped by a
  // budget leaves the event as it came).
  const std::string credentials = "(?i)\\b(?:token|secret|password)=[^&\\s]+";
  const std::string numbers = "\\b(?=[a-z]*\\d)[a-z0-9]+\\b";
  for (const std::size_t kib : {64, 128}) {
    const QZMPRequestLog log = QZMPRequestLogOf(kib << 10);
    for (const bool ofCredentials : {true, false}) {
      const std::size_t n = ofCredentials ? log.credentials : log.numbered;
      const std::size_t cut = ofCredentials ? log.credentialUnits : log.numberedUnits;
      const std::string name = std::to_string(kib) + " KiB, " + (ofCredentials ? "credentials" : "numbered words");
      const std::string pattern = ofCredentials ? credentials : numbers;

      QZMPEventEditing editing;
      const auto program = QZMPAssembleProgram(
          "(var \"r\" \"re\") (assign \"re\" " + QZMPQuotedUnits(QZMPUTF16FromUTF8(pattern)) + ") (assign \"r\" ($require \"internal.registerCallback\"))"
          "($r 0 (fn \"\" (array \"e\") (var \"t\") (assign \"t\" (call (get \"e\") \"getParamValue\" (array \"q\"))) " +
          kQZMPRedactOnwards + " (call (get \"e\") \"setParamValue\" (array \"q\" (get \"out\"))) (return 0))"
          " (map \"type\" \"edit\"))");
      ASSERT_TRUE(program) << name;
      QZMPError error;
      ASSERT_TRUE(editing.loadProgram(**program, error)) << name << ": " << QZMPDescribe(error);
      EXPECT_TRUE(editing.handleEvent(QZMEditEvent{"e", 1, {{"q", foundation::Object(QZMPUTF8FromUTF16(log.text))}}}, error))
          << name << ": " << QZMPDescribe(error);
      const foundation::Object* redacted = editing.eventContext().outputEvent().parameterForName("q");
      ASSERT_NE(redacted, nullptr) << name;
      ASSERT_NE(redacted->string(), nullptr) << name;
      EXPECT_EQ(redacted->string()->size(), log.text.size() - cut + 10 * n) << name;
    }
  }
}

}  // namespace

namespace {

TEST_F(BudgetTest, LargeValuesDroppedGrownAndReusedInAnyOrderGiveTheirValueOrCode20) {
  // Each program of large values gives its outcome and holds no more than
  // the budget meanwhile: run on its own, and as the callback of an
  // editing program for two events, in a runtime that lives on.
  for (const QZMPLargeValuesCase& c : QZMPLargeValuesCases()) {
    {
      QZMPRuntime runtime;
      EXPECT_EQ(QZMPRun(runtime, c.program).describe(), c.outcome) << c.name;
      EXPECT_LE(runtime.meter().peakHeldBytes(), kQZMPMaxRetainedBytes) << c.name;
    }
    QZMPEventEditing editing;
    QZMPError loaded;
    const auto program = QZMPAssembleProgram(
        "(var \"r\") (assign \"r\" ($require \"internal.registerCallback\"))"
        "($r 0 (fn \"\" (array \"e\") " + c.program + " (return 0)) (map \"type\" \"edit\"))");
    ASSERT_TRUE(program) << c.name;
    ASSERT_TRUE(editing.loadProgram(**program, loaded)) << c.name << ": " << QZMPDescribe(loaded);
    for (int event = 0; event < 2; ++event) {
      // A program that held too much was unloaded: the next event runs
      // nothing.
      const bool runs = !editing.isUnloaded();
      QZMPError handled;
      editing.handleEvent(QZMEditEvent{"e", 1, {}}, handled);
      EXPECT_EQ(handled.isSet() ? QZMPDescribe(handled) : "1", runs ? c.outcome : "1") << c.name << ", event " << event;
      EXPECT_LE(editing.runtime().meter().peakHeldBytes(), kQZMPMaxRetainedBytes) << c.name;
    }
  }
}

}  // namespace

namespace {

TEST_F(BudgetTest, WhatARuntimeHoldsStaysWithinItsBudgetAfterEveryRunOfASequence) {
  // The programs of large values, and programs that keep a large value
  // from one run to the next or let go of it, one after another on one
  // runtime in three orders, collected after each as an editing instance
  // does: at no time does the runtime hold more than its budget, the
  // blocks it keeps for reuse included, and each program gives its value.
  std::vector<QZMPLargeValuesCase> steps = QZMPLargeValuesCases();
  steps.push_back({"an array of 600 000 kept",
                   "(var \"K\") (assign \"K\" (array)) (setprop (get \"K\") \"length\" 600000) 1", "1"});
  steps.push_back({"a text of 2 M units kept", QZMPDoubledText("K2", "ab", 1 << 21) + " 1", "1"});
  steps.push_back({"what was kept let go of", "(var \"K\" \"K2\") (assign \"K\" 0) (assign \"K2\" 0) 1", "1"});
  std::vector<std::size_t> order(steps.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < 3; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    // A fixed interleaving of the two: each kept value meets every other
    // program.
    if (round == 2) {
      for (std::size_t i = 0; i + 2 < order.size(); i += 3) std::swap(order[i], order[i + 2]);
    }
    QZMPRuntime runtime;
    for (const std::size_t i : order) {
      const QZMPLargeValuesCase& step = steps[i];
      runtime.resetInstructionCount();
      const std::string outcome = QZMPRun(runtime, step.program).describe();
      const std::string name = step.name + " (round " + std::to_string(round) + ")";
      // A kept value may leave the next program less than it needs.
      if (outcome != step.outcome) {
        EXPECT_EQ(outcome, "error glint 20") << name;
      }
      EXPECT_LE(runtime.meter().peakHeldBytes(), kQZMPMaxRetainedBytes) << name;
      EXPECT_LE(runtime.meter().heldBytes(), kQZMPMaxRetainedBytes) << name << ", after the run";
      runtime.collectGarbage();
      EXPECT_LE(runtime.meter().heldBytes(), kQZMPMaxRetainedBytes) << name << ", after the collection";
    }
  }
}

TEST_F(BudgetTest, LargeBlocksARuntimeKeepsAreHeldAgainstItsBudgetAndGiveWayToItsRuns) {
  // A run makes texts of up to 4 MiB and lets go of them all: the runtime
  // keeps some of their blocks for its next large ones, and holds them
  // against its budget. The next runs need nearly the whole budget and
  // get it; one that needs more ends with code 20 all the same.
  QZMPRuntime runtime;
  const std::string texts =
      "(var \"T\") (assign \"T\" \"ab\") (while (< (prop (get \"T\") \"length\") 2097152) 1 false"
      " (list (assign \"T\" (+ (get \"T\") (get \"T\"))))) (assign \"T\" \"\") 1";
  EXPECT_EQ(QZMPRun(runtime, texts).describe(), "1");
  EXPECT_GT(runtime.meter().spareBytes(), std::size_t{1} << 20);
  EXPECT_LE(runtime.meter().heldBytes(), kQZMPMaxRetainedBytes);
  const auto array = [](int length) {
    return "(var \"A\") (assign \"A\" (array)) (setprop (get \"A\") \"length\" " + std::to_string(length) +
           ") (assign \"A\" (array)) 1";
  };
  EXPECT_EQ(QZMPRun(runtime, array(900000)).describe(), "1");
  EXPECT_LE(runtime.meter().peakHeldBytes(), kQZMPMaxRetainedBytes);
  EXPECT_EQ(QZMPRun(runtime, texts).describe(), "1");
  EXPECT_EQ(QZMPRun(runtime, array(1100000)).describe(), "error glint 20");
  EXPECT_LE(runtime.meter().peakHeldBytes(), kQZMPMaxRetainedBytes);
}

}  // namespace

}  // namespace budget_test
