/*
 * Exercises the string methods that a runtime string value answers by name. Most tests list Case
 * rows and hand them to check, which turns each argument form into a value with QZMPValueOf, calls
 * applyWithName on a fresh string receiver inside runtime_.run, and compares the described value
 * or error with the expected text. Other tests call the same path directly to cover UTF-16 code
 * units, case mapping under the device's preferred languages, a native function given to replace,
 * the run's work budget, the string length cap and long needles. Each test that changes the
 * preferred languages sets them back to nullopt at its end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPModules.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/foundation/Strings.h"

namespace string_commands_test {

namespace {

// One row of a check table: the receiver is UTF-8 text, each argument is an assembler form, and
// expected is what describe() gives for the resulting value or error.
struct Case {
  const char* receiver;
  std::u16string_view method;
  std::vector<std::string> arguments;
  const char* expected;
};

class StringCommandsTest : public QZMPRuntimeTest {
 protected:
  // Calls the method on the receiver with the arguments given as assembler
  // forms.
  QZMPOutcome call(std::u16string_view receiver, std::u16string_view method,
                   const std::vector<std::string>& arguments) {
    // Arguments become values before the call, so a row's form such as "1.7" or "\"x\"" reaches
    // the method as a number or string value.
    std::vector<QZMPRuntimeValue> values;
    for (const std::string& argument : arguments) values.push_back(QZMPValueOf(argument));
    QZMPOutcome outcome;
    const QZMPRuntimeValue string = QZMPRuntimeValue::string(receiver);
    // The method runs under runtime_.run, so an error set by the method or raised by the run lands
    // in the same outcome.error and describe() reports it instead of the value.
    outcome.value = runtime_.run(
        [&] { return string.applyWithName(method, values, runtime_.globalScope(), outcome.error); }, outcome.error);
    return outcome;
  }
  // The converted UTF-16 temporary lives until the end of this full expression, which covers the
  // whole call.
  QZMPOutcome call(std::string_view receiver, std::u16string_view method, const std::vector<std::string>& arguments) {
    return call(std::u16string_view(QZMPUTF16FromUTF8(receiver)), method, arguments);
  }

  // Failures name the call as receiver.method( args ), so a row that breaks can be found in its
  // table.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string arguments;
      // Each argument gets a leading space, so arguments "1" and "2" print as "( 1 2 )".
      for (const std::string& argument : c.arguments) arguments += " " + argument;
      EXPECT_EQ(call(std::string_view(c.receiver), c.method, c.arguments).describe(), c.expected)
          << '"' << c.receiver << "\"." << QZMPUTF8FromUTF16(c.method) << "(" << arguments << " )";
    }
  }

  // A default runtime: these tests use whatever registrar it gets by default, not the test
  // registrar.
  QZMPRuntime runtime_;
};

// charAt truncates 1.7 to 1 and gives an empty text outside 0 to length minus 1; indexOf with no
// argument searches for "undefined", so "xundefined" gives 1; an empty needle gives -1; an
// argument past the method's count is refused with an error.
TEST_F(StringCommandsTest, IndexesAndSearches) {
  check({
               {"abc", u"charAt", {"1"}, "\"b\""},
               {"abc", u"charAt", {"1.7"}, "\"b\""},
               {"abc", u"charAt", {}, "\"a\""},
               {"abc", u"charAt", {"\"x\""}, "\"a\""},  // NaN reads as 0
               {"abc", u"charAt", {"3"}, "\"\""},
               {"abc", u"charAt", {"-1"}, "\"\""},
               {"abc", u"charAt", {"Infinity"}, "\"\""},
               {"abc", u"charAt", {"1", "2"}, "error glint 9"},
               {"", u"charAt", {"0"}, "\"\""},

               {"abc", u"hasOwnProperty", {"\"length\""}, "true"},
               {"abc", u"hasOwnProperty", {"2"}, "true"},
               {"abc", u"hasOwnProperty", {"\"2\""}, "true"},
               {"abc", u"hasOwnProperty", {"3"}, "false"},
               {"abc", u"hasOwnProperty", {"1.5"}, "false"},
               {"abc", u"hasOwnProperty", {"\"x\""}, "false"},
               {"abc", u"hasOwnProperty", {"-0"}, "true"},
               {"abc", u"hasOwnProperty", {}, "error glint 9"},

               {"abcabc", u"indexOf", {"\"c\""}, "2"},
               {"abcabc", u"indexOf", {"\"c\"", "3"}, "5"},
               {"abcabc", u"indexOf", {"\"c\"", "-4"}, "2"},
               {"abcabc", u"indexOf", {"\"c\"", "99"}, "-1"},
               {"abcabc", u"indexOf", {"\"z\""}, "-1"},
               {"abcabc", u"indexOf", {"\"\""}, "-1"},
               {"xundefined", u"indexOf", {}, "1"},
               {"abcabc", u"indexOf", {"\"bc\"", "2.9"}, "4"},
               {"abc", u"indexOf", {"\"a\"", "0", "0"}, "error glint 9"},

               {"abcabc", u"lastIndexOf", {"\"c\""}, "5"},
               {"abcabc", u"lastIndexOf", {"\"c\"", "4"}, "2"},
               {"abcabc", u"lastIndexOf", {"\"a\"", "0"}, "0"},
               {"abcabc", u"lastIndexOf", {"\"c\"", "-5"}, "-1"},
               {"abcabc", u"lastIndexOf", {"\"c\"", "NaN"}, "5"},
               {"abcabc", u"lastIndexOf", {"\"abc\"", "3"}, "3"},
               {"abcabc", u"lastIndexOf", {"\"\""}, "-1"},
               {"undefinedx", u"lastIndexOf", {}, "0"},
  });
}

// Negative slice bounds count from the end: in "abcdef" (length 6), -2 becomes 4 and gives "ef".
// substring clamps negatives and NaN to 0 and swaps reversed bounds, so (4, 1) reads 1 to 4 as
// "bcd" and (2, NaN) reads 0 to 2 as "ab". An empty separator splits into single code units;
// reverse is no string method and fails.
TEST_F(StringCommandsTest, PiecesOfTheReceiver) {
  check({
               {"abcdef", u"slice", {"-2"}, "\"ef\""},
               {"abcdef", u"slice", {"1", "-1"}, "\"bcde\""},
               {"abcdef", u"slice", {"4", "2"}, "\"\""},
               {"abcdef", u"slice", {}, "\"abcdef\""},
               {"abcdef", u"slice", {"-100", "100"}, "\"abcdef\""},
               {"abcdef", u"slice", {"2", "-Infinity"}, "\"\""},

               {"abcdef", u"substring", {"4", "1"}, "\"bcd\""},
               {"abcdef", u"substring", {"-3"}, "\"abcdef\""},
               {"abcdef", u"substring", {"2", "NaN"}, "\"ab\""},
               {"abcdef", u"substring", {"Infinity"}, "\"\""},

               {"a,b,c", u"split", {"\",\""}, "[\"a\", \"b\", \"c\"]"},
               {"a,b,c", u"split", {"\",\"", "2"}, "[\"a\", \"b\"]"},
               {"a,b,c", u"split", {"\",\"", "0"}, "[]"},
               {"a,b,c", u"split", {"\",\"", "-1"}, "[\"a\", \"b\", \"c\"]"},  // 2^32 - 1
               {"a,b,c", u"split", {"\"\""}, "[\"a\", \",\", \"b\", \",\", \"c\"]"},
               {"a,b,c", u"split", {"\"\"", "2"}, "[\"a\", \",\"]"},
               {"a,b,", u"split", {"\",\""}, "[\"a\", \"b\", \"\"]"},
               {"a::b", u"split", {"\"::\""}, "[\"a\", \"b\"]"},
               {"a,b", u"split", {"\";\""}, "[\"a,b\"]"},
               {"", u"split", {"\",\""}, "[\"\"]"},
               {"", u"split", {"\",\"", "0"}, "[\"\"]"},
               {"a,b", u"split", {}, "[\"a,b\"]"},

               {"ab", u"concat", {"\"c\"", "1", "true"}, "\"abc1true\""},
               {"ab", u"concat", {}, "\"ab\""},
               {"abc", u"toString", {}, "\"abc\""},
               {"abc", u"toString", {"1"}, "error glint 9"},
               {"\u00A0 a b \u2028\n\t", u"trim", {}, "\"a b\""},
               {" \u3000 ", u"trim", {}, "\"\""},
               {"", u"trim", {}, "\"\""},
               {"abc", u"reverse", {}, "error glint 17"},
  });
}

// A string pattern replaces only its first match, an empty pattern matches at 0, and a missing
// replacement inserts "undefined". match and search read their argument as a regular expression,
// so an unbalanced one gives an error from that facility.
TEST_F(StringCommandsTest, ReplaceAndPatterns) {
  check({
               {"aXbX", u"replace", {"\"X\"", "\"-\""}, "\"a-bX\""},
               {"aXbX", u"replace", {"\"\"", "\"-\""}, "\"-aXbX\""},
               {"aXbX", u"replace", {"\"Z\"", "\"-\""}, "\"aXbX\""},
               {"aXbX", u"replace", {"\"X\""}, "\"aundefinedbX\""},
               {"a.b", u"replace", {"\".\"", "\"$&$1\""}, "\"a$&$1b\""},  // plain text both ways
               {"xundefined", u"replace", {}, "\"xundefined\""},
               {"a1", u"replace", {"1", "2"}, "\"a2\""},

               {"ab12cd", u"match", {"\"[0-9]+\""}, "[\"12\"]"},
               {"ab12cd", u"match", {"\"(\\\\d)(\\\\d)\""}, "[\"12\"]"},  // no capture groups
               {"ab12cd", u"match", {"\"x\""}, "null"},
               {"ab12cd", u"match", {}, "[\"\"]"},
               {"ab12cd", u"match", {"\"\""}, "[\"\"]"},
               {"ab12cd", u"match", {"\"(\""}, "error RegularExpression 1"},

               {"ab12", u"search", {"\"[0-9]\""}, "2"},
               {"ab12", u"search", {"\"\""}, "0"},
               {"ab12", u"search", {"\"z\""}, "-1"},
               {"ab12", u"search", {"\"[\""}, "error RegularExpression 1"},
               {"ABC", u"search", {"\"b\""}, "-1"},  // no options: case matters
  });
}

TEST_F(StringCommandsTest, CodeUnitsOutsideTheBasicPlane) {
  // U+1F600 is two code units; U+10428 (Deseret) has an upper case.
  check({
               {"a\U0001F600b", u"charAt", {"1"}, "\"\\uD83D\""},
               {"a\U0001F600b", u"charAt", {"3"}, "\"b\""},
               {"a\U0001F600b", u"hasOwnProperty", {"3"}, "true"},
               {"a\U0001F600b", u"indexOf", {"\"b\""}, "3"},
               {"a\U0001F600b", u"slice", {"1", "3"}, "\"\\uD83D\\uDE00\""},
               {"a\U0001F600b", u"substring", {"2"}, "\"\\uDE00b\""},
               {"\U0001F600", u"split", {"\"\""}, "[\"\\uD83D\", \"\\uDE00\"]"},
               {"a\U0001F600b", u"search", {"\"b\""}, "3"},
               {"a\U0001F600b", u"match", {"\"[^a]\""}, "[\"\\uD83D\\uDE00\"]"},
               {"\U00010428x", u"toUpperCase", {}, "\"\\uD801\\uDC00X\""},
               {"\U00010400X", u"toLowerCase", {}, "\"\\uD801\\uDC28x\""},
               {"Stra\u00DFe", u"toUpperCase", {}, "\"STRASSE\""},
               {"\u0130", u"toLowerCase", {}, "\"i\\u0307\""},
               {"\u03A3\u0391", u"toLowerCase", {}, "\"\\u03C3\\u03B1\""},
               {"", u"toUpperCase", {}, "\"\""},
               {"abc", u"toUpperCase", {"1"}, "error glint 9"},
               {"abc", u"toLowerCase", {"1"}, "error glint 9"},
  });

  // A lone surrogate stays as it is through searching and case mapping.
  const std::u16string lone = u"a\xD800" u"b";
  // The lone high surrogate at index 1 is left as it is while the letters around it are mapped.
  EXPECT_EQ(call(std::u16string_view(lone), u"toUpperCase", {}).describe(), "\"A\\uD800B\"");
  EXPECT_EQ(call(std::u16string_view(lone), u"search", {"\"b\""}).describe(), "2");
}

TEST_F(StringCommandsTest, LocaleCaseMappingFollowsThePreferredLanguage) {
  foundation::Device::setPreferredLanguages(std::vector<std::string>{"tr-TR"});
  EXPECT_EQ(call("iI", u"toLocaleUpperCase", {}).describe(), "\"\\u0130I\"");
  EXPECT_EQ(call("iI", u"toLocaleLowerCase", {}).describe(), "\"i\\u0131\"");
  EXPECT_EQ(call("iI", u"toUpperCase", {}).describe(), "\"II\"");
  EXPECT_EQ(call("iI", u"toLowerCase", {}).describe(), "\"ii\"");
  foundation::Device::setPreferredLanguages(std::vector<std::string>{});
  EXPECT_EQ(call("iI", u"toLocaleUpperCase", {}).describe(), "\"II\"");
  foundation::Device::setPreferredLanguages(std::nullopt);
}

// Every result must equal the foundation mapping of the whole receiver at once, with an empty
// locale for the plain methods and the current locale identifier for the locale ones.
TEST_F(StringCommandsTest, LongTextsMapTheirCaseAsAWholeWhereverTheirPiecesMeet) {
  // Long texts are mapped piece by piece: the pieces must meet where no
  // mapping looks across (a final sigma, the dots of i and j, Greek
  // accents, pairs of surrogates), in every language.
  const std::u16string tile = u"\u0391\u03a3 ab'\u03a3.x \u03a3\u0307 \u0130i I\u0307j\u0301 \u0390\u038c\U00010400z\u03a3";
  // The tile is repeated until the text passes 3 * 65536 + 100 units, so it is longer than three
  // pieces of 65536 and the tiles' sigmas, dots and surrogates fall at many offsets.
  std::u16string text;
  while (text.size() < 3 * 65536 + 100) text += tile;
  // An all-ASCII text of the same length checks the piecewise path where nothing depends on
  // neighbouring units.
  const std::u16string ascii(3 * 65536 + 100, u'A');
  for (const char* language : {"en-US", "tr-TR", "lt-LT", "el-GR"}) {
    foundation::Device::setPreferredLanguages(std::vector<std::string>{language});
    // The identifier is read back after the language is set, so the expected mapping uses the same
    // locale the runtime sees.
    const std::string locale = foundation::currentLocaleIdentifier();
    // std::as_const makes both pointers const std::u16string*, so the braced list deduces a single
    // element type.
    for (const std::u16string* receiver : {&std::as_const(text), &ascii}) {
      const std::vector<std::pair<std::u16string_view, std::u16string>> mappings = {
          {u"toLowerCase", foundation::lowercased(*receiver, "")},
          {u"toUpperCase", foundation::uppercased(*receiver, "")},
          {u"toLocaleLowerCase", foundation::lowercased(*receiver, locale.c_str())},
          {u"toLocaleUpperCase", foundation::uppercased(*receiver, locale.c_str())},
      };
      // All four methods are checked on both receivers under every language.
      for (const auto& [method, whole] : mappings) {
        const QZMPOutcome outcome = call(std::u16string_view(*receiver), method, {});
        // Stops the test at the first error, since comparing the value of a failed call would only
        // add noise.
        ASSERT_FALSE(outcome.error) << language << " " << QZMPUTF8FromUTF16(method) << ": " << outcome.describe();
        EXPECT_TRUE(outcome.value.asString() != nullptr && outcome.value.asString()->view() == whole)
            << language << " " << QZMPUTF8FromUTF16(method);
      }
    }
  }
  foundation::Device::setPreferredLanguages(std::nullopt);
}

// Calls record their arguments and give back a fixed text, or fail.
class Recorder final : public QZMPNativeFunction {
 public:
  // fails_ chooses whether every call also sets an argument-kind error.
  explicit Recorder(bool fails) : QZMPNativeFunction("recorder", Arguments::used), fails_(fails) {}
  // One line per call, each holding the described arguments separated by spaces.
  std::vector<std::string> calls;

 protected:
  // The call still returns "<>" when it fails; the test below checks that replace then gives
  // undefined, not that text.
  QZMPRuntimeValue call(QZMPArguments values, QZMPScope&, QZMPError& error) override {
    std::string line;
    for (const QZMPRuntimeValue& value : values) line += (line.empty() ? "" : " ") + QZMPDescribe(value);
    calls.push_back(line);
    if (fails_) error.set(QZMPGlintErrorArgumentKind);
    return QZMPRuntimeValue::string(u"<>");
  }

 private:
  bool fails_;
};

// The function gets the match, its index and the whole receiver: for "aXbX" that is "X", 1 and
// "aXbX", and only that first match is replaced.
TEST_F(StringCommandsTest, ReplaceCallsAFunctionWithTheMatchItsIndexAndTheReceiver) {
  const QZMPRef<Recorder> recorder = QZMPMake<Recorder>(false);
  const QZMPRuntimeValue arguments[] = {QZMPRuntimeValue::string(u"X"), QZMPRuntimeValue(recorder)};
  QZMPError error;
  const QZMPRuntimeValue result =
      QZMPRuntimeValue::string(u"aXbX").applyWithName(u"replace", arguments, runtime_.globalScope(), error);
  EXPECT_EQ(QZMPDescribe(error), "no error");
  EXPECT_EQ(QZMPDescribe(result), "\"a<>bX\"");
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"\"X\" 1 \"aXbX\""});

  // No match: the function is never called.
  recorder->calls.clear();
  const QZMPRuntimeValue missing[] = {QZMPRuntimeValue::string(u"Z"), QZMPRuntimeValue(recorder)};
  EXPECT_EQ(QZMPDescribe(QZMPRuntimeValue::string(u"aXbX").applyWithName(u"replace", missing,
                                                                          runtime_.globalScope(), error)),
            "\"aXbX\"");
  EXPECT_TRUE(recorder->calls.empty());

  // Its failure is the method's.
  const QZMPRef<Recorder> failing = QZMPMake<Recorder>(true);
  const QZMPRuntimeValue failingArguments[] = {QZMPRuntimeValue::string(u"X"), QZMPRuntimeValue(failing)};
  const QZMPRuntimeValue failed =
      QZMPRuntimeValue::string(u"aXbX").applyWithName(u"replace", failingArguments, runtime_.globalScope(), error);
  // The recorder's argument-kind error comes back as the method's own error, and the value is
  // dropped.
  EXPECT_EQ(QZMPDescribe(error), "error glint 10");
  EXPECT_TRUE(failed.isUndefined());
}

// The first runtime's instruction limit leaves too little work for the search, so the budget stops
// it with the run's stop error and the meter reports work as the reason.
TEST_F(StringCommandsTest, ARunawayPatternIsStoppedByTheRunsBudgetStepByStep) {
  // Nested quantifiers over a text that almost matches take exponential
  // time; each step of the engine is charged before it is taken, and the
  // search stops when the next one would take the run past its budget.
  // (A net the run never meets: the charges end it.)
  const std::string text = std::string(40, 'a') + "!";
  QZMPRuntime charged({.instructionLimit = 100'000, .cpuLimit = 60'000'000'000});
  QZMPOutcome outcome;
  const QZMPRuntimeValue runaway = QZMPRuntimeValue::string(QZMPUTF16FromUTF8(text));
  const QZMPRuntimeValue runawayPattern[] = {QZMPRuntimeValue::string(u"(a+)+$")};
  charged.run([&] { return runaway.applyWithName(u"search", runawayPattern, charged.globalScope(), outcome.error); },
              outcome.error);
  EXPECT_EQ(outcome.describe(), "error glint 18");
  EXPECT_TRUE(QZMPStoppedByABudget(outcome.describe(), charged.meter()));
  EXPECT_EQ(QZMPStopName(charged.meter()), "work");
  // The engine's own limit is the facility's error, for a budget larger
  // than its steps.
  QZMPRuntime roomy({.instructionLimit = 100'000'000});
  QZMPError error;
  const QZMPRuntimeValue receiver = QZMPRuntimeValue::string(QZMPUTF16FromUTF8(text));
  const QZMPRuntimeValue pattern[] = {QZMPRuntimeValue::string(u"(a+)+$")};
  roomy.run([&] { return receiver.applyWithName(u"search", pattern, roomy.globalScope(), error); }, error);
  ASSERT_TRUE(error.isSet());
  EXPECT_EQ(error.domain(), foundation::kRegularExpressionErrorDomain);
  // Either of the engine's two stop codes is accepted.
  EXPECT_TRUE(error.code() == foundation::kRegularExpressionTimedOut ||
              error.code() == foundation::kRegularExpressionTooComplex)
      << error.code();
}

// 80,000 units scanned for a missing "b" must be charged at least 10,000 units of work, so the
// charge follows the text's length rather than the single call.
TEST_F(StringCommandsTest, SearchesAreChargedForTheTextTheyScan) {
  const std::u16string text(80'000, u'a');
  runtime_.resetInstructionCount();
  EXPECT_EQ(call(std::u16string_view(text), u"indexOf", {"\"b\""}).describe(), "-1");
  EXPECT_GE(runtime_.meter().work(), 10'000u);
}

// Each case asks for a result just past kQZMPMaxStringLength and expects a too-large error with an
// undefined value.
TEST_F(StringCommandsTest, ResultsThatWouldOutgrowTheCapAreRefused) {
  const auto outcome = [&](std::u16string_view method, const std::u16string& receiver,
                           std::vector<QZMPRuntimeValue> arguments) {
    QZMPOutcome result;
    result.value = QZMPRuntimeValue::string(receiver).applyWithName(method, arguments, runtime_.globalScope(),
                                                                    result.error);
    return result;
  };
  // Twice half + 1 units is at least the cap plus 1 whether the cap is even or odd.
  const std::u16string half(kQZMPMaxStringLength / 2 + 1, u'a');
  QZMPOutcome concatenated = outcome(u"concat", half, {QZMPRuntimeValue::string(half)});
  EXPECT_TRUE(concatenated.error.is(QZMPGlintErrorTooLarge));
  EXPECT_TRUE(concatenated.value.isUndefined());
  // Sharp s doubles under upper-casing.
  QZMPOutcome upper = outcome(u"toUpperCase", std::u16string(kQZMPMaxStringLength / 2 + 1, u'\u00DF'), {});
  EXPECT_TRUE(upper.error.is(QZMPGlintErrorTooLarge));
  // Replacing one "a" by half gives (half + 1) - 1 + (half + 1) units, again past the cap.
  QZMPOutcome replaced = outcome(u"replace", half, {QZMPRuntimeValue::string(u"a"), QZMPRuntimeValue::string(half)});
  EXPECT_TRUE(replaced.error.is(QZMPGlintErrorTooLarge));
}

TEST_F(StringCommandsTest, LongNeedlesAreFoundInLinearTime) {
  // A needle of many a's followed by b against a text of a's defeats naive
  // searching; these results come from the failure-table search.
  std::u16string text(200'000, u'a');
  // The needle of 5,000 a's and a b is written at 150,000, so the text has exactly one match.
  const std::u16string needle = std::u16string(5'000, u'a') + u"b";
  text.replace(150'000, needle.size(), needle);
  const std::string quoted = "\"" + std::string(5'000, 'a') + "b\"";
  EXPECT_EQ(call(std::u16string_view(text), u"indexOf", {quoted}).describe(), "150000");
  EXPECT_EQ(call(std::u16string_view(text), u"lastIndexOf", {quoted}).describe(), "150000");
  // Starting past 150,000 misses it forwards, and starting before it misses it backwards.
  EXPECT_EQ(call(std::u16string_view(text), u"indexOf", {quoted, "150001"}).describe(), "-1");
  EXPECT_EQ(call(std::u16string_view(text), u"lastIndexOf", {quoted, "149999"}).describe(), "-1");
  // Removing the 5,001-unit match leaves 194,999 units, and describe adds two quotation marks.
  EXPECT_EQ(call(std::u16string_view(text), u"replace", {quoted, "\"\""}).describe().size(), 200'000u - 5'001 + 2);

  // The same needle in a text under four times its length, where a plain
  // search backtracks the whole needle at every position.
  const std::u16string shortText(4 * 4'096, u'a');
  const std::string longNeedle = "\"" + std::string(4'096, 'a') + "b\"";
  for (std::u16string_view method : {u"indexOf", u"lastIndexOf"}) {
    EXPECT_EQ(call(std::u16string_view(shortText), method, {longNeedle}).describe(), "-1");
  }
  EXPECT_EQ(call(std::u16string_view(shortText), u"replace", {longNeedle, "\"\""}).describe().size(),
            shortText.size() + 2);
  const QZMPOutcome pieces = call(std::u16string_view(shortText), u"split", {longNeedle});
  ASSERT_TRUE(pieces.value.isArray());
  EXPECT_EQ(pieces.value.asArray()->count(), 1u);
}

}  // namespace

}  // namespace string_commands_test
