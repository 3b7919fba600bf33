/*
 * Table-driven gtest checks of the QZMDataTypeValidator rules for event names, parameter names and
 * values, user property names and values, origins, numbers, currencies and array parameters. The
 * Validator fixture clears the monitor lines and runs one check with a sentinel failure code. It
 * then collects the code the check wrote and the message codes logged during that call.
 * expectTable repeats this for each row and labels any failure with the rule and the row. Limits
 * are probed on both sides of their edge, often with four-byte letters, to show that lengths count
 * characters rather than bytes or UTF-16 units.
 */
#include <gtest/gtest.h>

#include <functional>

#include "measurement/model/ModelTestKit.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventNames.h"

namespace validator_test {

namespace {

using namespace modeltest;
using FC = QZMValidationFailureCode;
using Check = std::function<bool(const QZMValidatorInput&, FC*)>;

// 𝐀 (U+1D400), a letter outside the basic plane: one character, two UTF-16 units.
const std::string kWideLetter = "\xF0\x9D\x90\x80";
// Used for the rows where a validator must refuse bytes that are not UTF-8; those rows expect
// kWrongType with code 13000.
const std::string kNotUTF8 = "ab\xC3\x28";

// Fixture on ModelTest, whose clearMonitorLines, codes and monitorLines give the log lines the
// validators wrote.
class Validator : public ModelTest {
 protected:
  // What one call produced: the failure code written through the out parameter, and the codes of
  // the lines logged during the call.
  struct Outcome {
    FC code;
    std::vector<std::int64_t> codes;  // logged message codes
  };

  // Runs the check and collects what it answered and logged; the failure
  // code starts as a sentinel so that an unwritten code shows.
  Outcome run(const Check& check, const QZMValidatorInput& input) {
    // Clearing first makes codes() report only the lines from this call, not lines left by an
    // earlier row.
    clearMonitorLines();
    FC code = static_cast<FC>(-1);
    const bool passed = check(input, &code);
    // Holds every check to one rule: true exactly when the code is kNone. Because the sentinel is
    // not kNone, a check that passes without writing its code also fails here.
    EXPECT_EQ(passed, code == FC::kNone) << "answer and failure code disagree";
    return {code, codes()};
  }

  // One table row: a label for messages, the input, the expected failure code and the expected
  // logged codes in order.
  struct Case {
    std::string label;
    std::optional<QZMObject> input;  // nullopt is nil
    FC code;
    std::vector<std::int64_t> codes;
  };

  // Runs the rows in order, each isolated by run's clearing. The rule text only names the table in
  // failure output.
  void expectTable(const char* rule, const Check& check, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // A row without an input runs the check with nullptr, which is how the tables express nil.
      Outcome outcome = c.input ? run(check, *c.input) : run(check, nullptr);
      EXPECT_EQ(outcome.code, c.code) << rule << ": " << c.label;
      EXPECT_EQ(outcome.codes, c.codes) << rule << ": " << c.label;
    }
  }
};

// Wraps a static validator in a Check lambda, so overloads and defaulted arguments are resolved
// against exactly (input, failure code). It is undefined again after the namespace closes.
#define CHECK_OF(method) [](const QZMValidatorInput& in, FC* fc) { return QZMDataTypeValidator::method(in, fc); }

// Worked limits: 40 letters pass and 41 fail with 13000. 40 four-byte letters also pass, although
// they are 80 UTF-16 units, so the limit counts characters. A leading digit or underscore logs
// 13003, while a leading combining mark or a bad character elsewhere logs 13002. Reserved whole
// names log 13006 and reserved prefixes log 13007.
TEST_F(Validator, PublicEventNames) {
  expectTable("public event name", CHECK_OF(isValidPublicEventName),
              {
                  {"custom", QZMObject("level_up"), FC::kNone, {}},
                  {"40 letters", QZMObject(std::string(40, 'a')), FC::kNone, {}},
                  {"41 letters", QZMObject(std::string(41, 'a')), FC::kTooLong, {13000}},
                  {"40 wide letters, 80 UTF-16 units", QZMObject(repeated(kWideLetter, 40)), FC::kNone, {}},
                  {"41 wide letters", QZMObject(repeated(kWideLetter, 41)), FC::kTooLong, {13000}},
                  {"starts with a digit", QZMObject("1abc"), FC::kInvalidCharacter, {13003}},
                  {"starts with _", QZMObject("_abc"), FC::kInvalidCharacter, {13003}},
                  {"starts with a combining mark", QZMObject("\xCC\x81" "abc"), FC::kInvalidCharacter, {13002}},
                  {"blank inside", QZMObject("a b"), FC::kInvalidCharacter, {13002}},
                  {"letters, digits, underscores", QZMObject("Level_2_up"), FC::kNone, {}},
                  {"hyphen at the end", QZMObject("level-"), FC::kInvalidCharacter, {13002}},
                  {"precomposed é after ASCII letters", QZMObject("caf\xC3\xA9"), FC::kNone, {}},
                  {"empty", QZMObject(""), FC::kNilOrEmpty, {13001}},
                  {"nil", std::nullopt, FC::kNilOrEmpty, {13001}},
                  {"a number", QZMObject(5), FC::kWrongType, {13000}},
                  {"not UTF-8", QZMObject(kNotUTF8), FC::kWrongType, {13000}},
                  {"reserved name", QZMObject("session_start"), FC::kReserved, {13006}},
                  {"reserved campaign name", QZMObject("qvz_campaign"), FC::kReserved, {13006}},
                  {"allowed reserved name", QZMObject("ad_impression"), FC::kNone, {}},
                  {"screen_view", QZMObject("screen_view"), FC::kNone, {}},
                  {"reserved prefix", QZMObject("zarnholt_thing"), FC::kReserved, {13007}},
                  {"other reserved prefix", QZMObject("dralix_thing"), FC::kReserved, {13007}},
              });
}

// The quick look for names of internal events answers as the map does, for
// its names and for every name one step from one of them: cut, grown, one
// byte changed, the same length with the same first byte.
TEST_F(Validator, ReservedEventNamesAreFoundAsTheMapFindsThem) {
  // Probes independent of the map: empty, single bytes, a two-byte character, and runs of 63, 64
  // and 200 bytes.
  std::vector<std::string> names = {"", "a", "_", "\xC3\xA9", std::string(63, 'a'), std::string(64, 'a'),
                                    std::string(200, 's')};
  for (const auto& [name, internal] : QZMPublicToInternalEventNameMap()) {
    names.push_back(name);
    // Every map key must be non-empty. On an empty key, substr(1) below would throw
    // std::out_of_range.
    names.push_back(name.substr(0, name.size() - 1));
    names.push_back(name + "x");
    names.push_back(name.substr(1));
    names.push_back("x" + name);
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string changed = name;
      // Writes 'z', or 'y' where the byte already is 'z', so each variant differs from the name at
      // exactly that position. For example, "ab" gives "zb" and "az".
      changed[i] = changed[i] == 'z' ? 'y' : 'z';
      names.push_back(changed);
    }
    // The real name followed by 70 underscores is a long input that still starts with a reserved
    // name.
    names.push_back(name + std::string(70, '_'));
  }
  for (const std::string& name : names) {
    // The map itself is the oracle. A variant that happens to be another key must be found too,
    // and every other variant must not be.
    EXPECT_EQ(QZMIsPublicNameOfInternalEvent(name), QZMPublicToInternalEventNameMap().contains(name)) << name;
  }
}

// The internal rule drops the first-character, reserved-name and reserved-prefix checks but keeps
// the 40-character limit and the character check. Decomposed é is refused with 13002 while
// precomposed é passes, so the combining mark is judged on its own.
TEST_F(Validator, InternalEventNamesAllowWhatOnlyPublicRulesRefuse) {
  expectTable("internal event name", CHECK_OF(isValidInternalEventName),
              {
                  {"starts with a digit", QZMObject("1abc"), FC::kNone, {}},
                  {"internal", QZMObject("_vs"), FC::kNone, {}},
                  {"reserved", QZMObject("session_start"), FC::kNone, {}},
                  {"reserved prefix", QZMObject("zarnholt_thing"), FC::kNone, {}},
                  {"41 letters", QZMObject(std::string(41, 'a')), FC::kTooLong, {13000}},
                  {"hyphen", QZMObject("a-b"), FC::kInvalidCharacter, {13002}},
                  {"decomposed é", QZMObject("cafe\xCC\x81"), FC::kInvalidCharacter, {13002}},
                  {"precomposed é and Arabic digits", QZMObject("caf\xC3\xA9\xD9\xA3"), FC::kNone, {}},
              });
}

// The validators are called here without a failure code; only the four lines they log are read,
// and in that order.
TEST_F(Validator, LogTextsNameTheSubjectAndTheLimit) {
  QZMDataTypeValidator::isValidPublicEventName(std::string(41, 'a'));
  QZMDataTypeValidator::isValidPublicEventParameterValue(nullptr);
  QZMDataTypeValidator::isValidPublicEventParameterValue(str(std::string(501, 'v')));
  QZMDataTypeValidator::isValidInternalEventOrigin(QZMObject(3));
  const auto lines = monitorLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Event name is too long. The maximum supported length is 40");
  EXPECT_EQ(lines[0].level, 0);
  // The contexts carry the offending input as text. A number is given as its decimal form, as the
  // "3" below shows.
  EXPECT_EQ(lines[0].contexts, std::vector<std::string>{std::string(41, 'a')});
  EXPECT_EQ(lines[1].message, "Event parameter value cannot be nil");
  EXPECT_EQ(lines[1].level, 3);
  EXPECT_EQ(lines[2].message, "Event parameter value is too long. The maximum supported length is 500");
  EXPECT_EQ(lines[2].level, 3);
  EXPECT_EQ(lines[3].message, "Event origin must be of type NSString");
  EXPECT_EQ(lines[3].contexts, std::vector<std::string>{"3"});
  // An unknown type falls back to "Object". The suffix is appended as given, with no separator
  // added, so " x" gives "Object x" and an empty suffix adds nothing.
  EXPECT_EQ(QZMDataTypeDescription(static_cast<QZMValidationType>(42), " x"), "Object x");
  EXPECT_EQ(QZMDataTypeDescription(QZMValidationType::kScreenParameterValue, ""), "Screen parameter value");
}

// Public parameter names share the 40-character limit and the leading-underscore refusal (13003).
// A reserved prefix here logs 13008, not the 13007 of event names. The internal rule lets both
// through and keeps only the limit.
TEST_F(Validator, ParameterNames) {
  expectTable("public parameter name", CHECK_OF(isValidPublicEventParameterName),
              {
                  {"plain", QZMObject("item_name"), FC::kNone, {}},
                  {"40", QZMObject(std::string(40, 'p')), FC::kNone, {}},
                  {"41", QZMObject(std::string(41, 'p')), FC::kTooLong, {13000}},
                  {"reserved prefix", QZMObject("qvz_thing"), FC::kReserved, {13008}},
                  {"internal", QZMObject("_o"), FC::kInvalidCharacter, {13003}},
              });
  expectTable("internal parameter name", CHECK_OF(isValidInternalEventParameterName),
              {
                  {"internal", QZMObject("_o"), FC::kNone, {}},
                  {"reserved prefix", QZMObject("qvz_thing"), FC::kNone, {}},
                  {"41", QZMObject(std::string(41, 'p')), FC::kTooLong, {13000}},
              });
}

// User property names are limited to 24 characters. "qvz_session_id" has the reserved prefix but
// logs 13009 as a collected property rather than 13010, so the collected-name check decides before
// the prefix check.
TEST_F(Validator, UserPropertyNames) {
  expectTable("public user property name", CHECK_OF(isValidPublicUserAttributeName),
              {
                  {"custom", QZMObject("favourite_food"), FC::kNone, {}},
                  {"24", QZMObject(std::string(24, 'u')), FC::kNone, {}},
                  {"25", QZMObject(std::string(25, 'u')), FC::kTooLong, {13000}},
                  {"collected property", QZMObject("first_open_time"), FC::kReserved, {13009}},
                  {"collected property with a reserved prefix", QZMObject("qvz_session_id"), FC::kReserved, {13009}},
                  {"reserved prefix", QZMObject("qvz_other"), FC::kReserved, {13010}},
                  {"internal", QZMObject("_fot"), FC::kInvalidCharacter, {13003}},
              });
  expectTable("internal user property name", CHECK_OF(isValidInternalUserAttributeName),
              {
                  {"internal", QZMObject("_fot"), FC::kNone, {}},
                  {"25", QZMObject(std::string(25, 'u')), FC::kTooLong, {13000}},
              });
}

// Public parameter values must already be typed QZMValues. A plain string object is refused with
// 13005, and a value typed as a string over a number is refused with 13000. The 500-character
// limit counts characters: 500 four-byte letters, 2000 bytes, still pass.
TEST_F(Validator, Values) {
  expectTable("public parameter value", CHECK_OF(isValidPublicEventParameterValue),
              {
                  {"empty string", QZMObject(str("")), FC::kNone, {}},
                  {"500 characters", QZMObject(str(std::string(500, 'v'))), FC::kNone, {}},
                  {"501 characters", QZMObject(str(std::string(501, 'v'))), FC::kTooLong, {13000}},
                  {"500 wide characters", QZMObject(str(repeated(kWideLetter, 500))), FC::kNone, {}},
                  {"number", QZMObject(i64(1) ), FC::kNone, {}},
                  {"array", QZMObject(QZMValue::initWithArray(QZMArray{})), FC::kNone, {}},
                  {"plain string", QZMObject("x"), FC::kWrongType, {13005}},
                  {"nil", std::nullopt, FC::kNilOrEmpty, {13004}},
                  {"string value over a number", QZMObject(QZMValue::initWithValueType(QZMValueType::kString, 1.5)),
                   FC::kWrongType, {13000}},
              });
  // User property values stop at 36 characters. An empty value is refused here without a log line,
  // while the conditional rule below logs 13001 for the same input.
  expectTable("public user property value", CHECK_OF(isValidPublicUserAttributeValue),
              {
                  {"36", QZMObject(str(std::string(36, 'v'))), FC::kNone, {}},
                  {"37", QZMObject(str(std::string(37, 'v'))), FC::kTooLong, {13000}},
                  {"empty: no log line", QZMObject(str("")), FC::kNilOrEmpty, {}},
              });
  expectTable("conditional user property value", CHECK_OF(isValidConditionalUserPropertyValue),
              {
                  {"36", QZMObject(str(std::string(36, 'v'))), FC::kNone, {}},
                  {"37", QZMObject(str(std::string(37, 'v'))), FC::kTooLong, {13000}},
                  {"empty", QZMObject(str("")), FC::kNilOrEmpty, {13001}},
              });
  // The internal user value limit depends on the property name, so the name is bound into the
  // Check. Here "_id" allows 256 characters and "_psmvalue_gads" allows 512.
  auto internalUserValue = [](const char* name) -> Check {
    return [name](const QZMValidatorInput& in, FC* fc) {
      return QZMDataTypeValidator::isValidInternalUserAttributeValue(in, name, fc);
    };
  };
  expectTable("_id value", internalUserValue("_id"),
              {
                  {"256", QZMObject(str(std::string(256, 'v'))), FC::kNone, {}},
                  {"257", QZMObject(str(std::string(257, 'v'))), FC::kTooLong, {13000}},
              });
  expectTable("_psmvalue_gads value", internalUserValue("_psmvalue_gads"),
              {
                  {"512", QZMObject(str(std::string(512, 'v'))), FC::kNone, {}},
                  {"513", QZMObject(str(std::string(513, 'v'))), FC::kTooLong, {13000}},
              });
}

TEST_F(Validator, ParameterValueLimitsFollowTheRemoteConfiguration) {
  // Sets the remote limit for the rest of this test. Public and screen values follow it down to
  // 100, while internal values still allow 256.
  configure({{"measurement.upload.max_event_parameter_value_length", "100"}});
  expectTable("public value, limit 100", CHECK_OF(isValidPublicEventParameterValue),
              {
                  {"100", QZMObject(str(std::string(100, 'v'))), FC::kNone, {}},
                  {"101", QZMObject(str(std::string(101, 'v'))), FC::kTooLong, {13000}},
              });
  expectTable("internal value, never below 256", CHECK_OF(isValidInternalEventParameterValue),
              {
                  {"256", QZMObject(str(std::string(256, 'v'))), FC::kNone, {}},
                  {"257", QZMObject(str(std::string(257, 'v'))), FC::kTooLong, {13000}},
              });
  expectTable("screen value", CHECK_OF(isValidScreenParameterValue),
              {
                  {"100", QZMObject(std::string(100, 's')), FC::kNone, {}},
                  {"101", QZMObject(std::string(101, 's')), FC::kTooLong, {13000}},
              });
}

// Screen values take only plain strings. A typed str() value, which parameter values require, is
// refused with kWrongType.
TEST_F(Validator, ScreenValuesArePlainText) {
  expectTable("screen value", CHECK_OF(isValidScreenParameterValue),
              {
                  {"text", QZMObject("Home"), FC::kNone, {}},
                  {"empty", QZMObject(""), FC::kNilOrEmpty, {13001}},
                  {"a typed value", QZMObject(str("Home")), FC::kWrongType, {13000}},
              });
}

// A forwarded origin is a base followed by "+qrl". The 32-character limit applies to the base
// only, and a bare suffix is an empty base (13001). Origins that are not forwarded, empty or nil
// return a code but log nothing.
TEST_F(Validator, Origins) {
  expectTable("forwarded origin", CHECK_OF(isValidForwardedEventOrigin),
              {
                  {"forwarded", QZMObject("partner+qrl"), FC::kNone, {}},
                  {"32 before the suffix", QZMObject(std::string(32, 'o') + "+qrl"), FC::kNone, {}},
                  {"33 before the suffix", QZMObject(std::string(33, 'o') + "+qrl"), FC::kTooLong, {13000}},
                  {"suffix alone", QZMObject("+qrl"), FC::kNilOrEmpty, {13001}},
                  {"bad base", QZMObject("a b+qrl"), FC::kInvalidCharacter, {13002}},
                  {"not forwarded: no log", QZMObject("app"), FC::kNotForwardedOrigin, {}},
                  {"empty: no log", QZMObject(""), FC::kNilOrEmpty, {}},
                  {"nil: no log", std::nullopt, FC::kNilOrEmpty, {}},
                  {"not UTF-8", QZMObject(kNotUTF8 + "+qrl"), FC::kWrongType, {13000}},
              });
  // The internal origin allows 32 characters, and the forwarded form is refused as an invalid
  // character.
  expectTable("internal origin", CHECK_OF(isValidInternalEventOrigin),
              {
                  {"app", QZMObject("app"), FC::kNone, {}},
                  {"32", QZMObject(std::string(32, 'o')), FC::kNone, {}},
                  {"33", QZMObject(std::string(33, 'o')), FC::kTooLong, {13000}},
                  {"forwarded form", QZMObject("partner+qrl"), FC::kInvalidCharacter, {13002}},
              });
  expectTable("conditional user property origin", CHECK_OF(isValidConditionalUserPropertyOrigin),
              {
                  {"app", QZMObject("app"), FC::kNone, {}},
                  {"33", QZMObject(std::string(33, 'o')), FC::kTooLong, {13000}},
              });
  expectTable("conditional user property name", CHECK_OF(isValidConditionalUserPropertyName),
              {
                  {"24", QZMObject(std::string(24, 'n')), FC::kNone, {}},
                  {"25", QZMObject(std::string(25, 'n')), FC::kTooLong, {13000}},
              });
}

// Numeric values must be typed integers or doubles. A typed string gives kNotNumeric (13011), and
// a plain number object gives kWrongType (13005).
TEST_F(Validator, NumbersAndCurrencies) {
  expectTable("numeric value", CHECK_OF(isValidNumericValue),
              {
                  {"int64", QZMObject(i64(3)), FC::kNone, {}},
                  {"double", QZMObject(dbl(2.5)), FC::kNone, {}},
                  {"string value", QZMObject(str("5")), FC::kNotNumeric, {13011}},
                  {"plain number", QZMObject(5), FC::kWrongType, {13005}},
                  {"nil", std::nullopt, FC::kNilOrEmpty, {13004}},
              });
  // A currency needs exactly three letters of any case, non-ASCII letters included. "U" followed
  // by a four-byte letter is three UTF-16 units but two characters, so it is refused. A typed
  // number is a currency error, not a type error.
  expectTable("currency", CHECK_OF(isValidCurrencyCode),
              {
                  {"upper case", QZMObject(str("USD")), FC::kNone, {}},
                  {"lower case", QZMObject(str("usd")), FC::kNone, {}},
                  {"letters beyond ASCII", QZMObject(str("\xC3\x89UR")), FC::kNone, {}},
                  {"a digit", QZMObject(str("US1")), FC::kInvalidCurrency, {13012}},
                  {"four letters", QZMObject(str("USDX")), FC::kInvalidCurrency, {13012}},
                  {"two letters", QZMObject(str("US")), FC::kInvalidCurrency, {13012}},
                  {"three UTF-16 units, two characters", QZMObject(str("U" + kWideLetter)), FC::kInvalidCurrency,
                   {13012}},
                  {"a number", QZMObject(i64(840)), FC::kInvalidCurrency, {13012}},
                  {"nil", std::nullopt, FC::kNilOrEmpty, {13004}},
              });
  clearMonitorLines();
  QZMDataTypeValidator::isValidCurrencyCode(str("US1"));
  EXPECT_EQ(monitorLines().at(0).message,
            "Event parameter value must contain a 3-letter ISO_4217 currency code. value");
}

// The rows show the order of the checks. "level_up" with 201 items fails as a non-ecommerce event,
// and "products" with 201 fails on its name, so both are judged before the count. Up to 200 items
// pass.
TEST_F(Validator, ArrayParameters) {
  struct Case {
    std::optional<std::string> event;
    std::string param;
    std::int64_t count;
    bool nested;
    FC code;
  } cases[] = {
      {"purchase", "items", 200, false, FC::kNone},
      {"view_search_results", "items", 1, false, FC::kNone},
      {"purchase", "items", 201, false, FC::kTooManyItems},
      {"purchase", "items", 1, true, FC::kNestedArray},
      {"level_up", "items", 201, false, FC::kArrayOnNonEcommerceEvent},  // before the count
      {std::nullopt, "items", 1, false, FC::kArrayOnNonEcommerceEvent},
      {"purchase", "products", 201, false, FC::kArrayNotNamedItems},
  };
  for (const auto& c : cases) {
    clearMonitorLines();
    // Sentinel, so a call that writes no code shows as a mismatch.
    FC code = static_cast<FC>(-1);
    QZMDataTypeValidator::isValidArrayParamForEvent(c.event, c.param, c.count, c.nested, &code);
    EXPECT_EQ(code, c.code) << c.event.value_or("(nil)") << " " << c.param << " " << c.count;
    // Every refusal logs 13013 exactly once, and a pass logs nothing.
    EXPECT_EQ(codes(), c.code == FC::kNone ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{13013});
  }
  clearMonitorLines();
  QZMDataTypeValidator::isValidArrayParamForEvent("purchase", "products", 1, false);
  EXPECT_EQ(monitorLines().at(0).message,
            "Event parameter name is an invalid ecommerce items. The name of array parameters for ecommerce should "
            "be \"items\". Invalid parameter name");

  FC code = FC::kTooLong;  // left alone when the item is a dictionary
  EXPECT_TRUE(QZMDataTypeValidator::isValidArrayParamItem(QZMObject(QZMDictionary{}), &code));
  EXPECT_EQ(code, FC::kTooLong);
  EXPECT_FALSE(QZMDataTypeValidator::isValidArrayParamItem(QZMObject("x"), &code));
  EXPECT_EQ(code, FC::kItemNotDictionary);
  // The monitor still holds the line logged by the "products" call, so the lines are filtered by
  // code rather than counted.
  EXPECT_EQ(linesWithCode(13014).size(), 1u);
}

}  // namespace

}  // namespace validator_test

#undef CHECK_OF
