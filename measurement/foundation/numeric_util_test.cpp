/*
 * Tests the measurement SDK's error helpers, its exact decimal numbers and its random integer
 * helper. The error cases check domain, code, description and monitor context as built by
 * qzm_errorWithCode and the QZMCheck functions. The decimal cases check which texts
 * QZMIsDecimalNumberString accepts, and how QZMDecimalNumberFromString converts, normalises,
 * orders and refuses them. Tests on the FoundationTest fixture read the monitor lines it captures
 * and script its secure random source, so a success can be told to leave no line and a refusal
 * exactly one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMNumericUtil.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace numeric_util_test {

namespace {

using testkit::FoundationTest;

// An error built without context answers an empty monitor context, and so does an error from
// another domain even when it holds one.
TEST(SDKError, CarriesItsDomainCodeDescriptionAndMonitorContext) {
  foundation::Error plain = qzm_errorWithCode(3, "");
  EXPECT_EQ(plain.domain, "com.dralix.dxv.measurement.ErrorDomain");
  EXPECT_EQ(plain.code, 3);
  EXPECT_EQ(plain.description, "");
  EXPECT_FALSE(plain.monitorContext.has_value());
  EXPECT_EQ(QZMMonitorContextOfError(plain), "");

  foundation::Error withContext = qzm_errorWithCode(2, "Failed", "db");
  EXPECT_EQ(QZMMonitorContextOfError(withContext), "db");
  // Only the SDK's own errors lend their context to the monitor.
  foundation::Error foreign("other", 2, "Failed", foundation::Object("db"));
  EXPECT_EQ(QZMMonitorContextOfError(foreign), "");
}

// The statuses are all built before the loop. Every failed one must carry kQZMErrorDomain with the
// code and description it was given. An empty shared_ptr fails, while an optional holding 0
// passes, so the object check looks at presence and not at the value.
TEST(SDKError, ChecksAnswerTheErrorOnlyWhenTheyFail) {
  std::shared_ptr<int> none;
  std::optional<int> some = 0;
  int value = 0;
  struct Case {
    const char* name;
    foundation::Status status;
    bool ok;
  } cases[] = {
      {"condition true", QZMCheckCondition(true, 1, "c"), true},
      {"condition false", QZMCheckCondition(false, 1, "c"), false},
      {"non-zero 5", QZMCheckNonZero(5, 1, "c"), true},
      {"non-zero 0", QZMCheckNonZero(0, 1, "c"), false},
      {"pointer set", QZMCheckPointer(&value, 1, "c"), true},
      {"pointer null", QZMCheckPointer(nullptr, 1, "c"), false},
      {"empty object", QZMCheckObject(none, 1, "c"), false},
      {"present object", QZMCheckObject(some, 1, "c"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.ok(), c.ok) << c.name;
    if (!c.status.ok()) {
      EXPECT_EQ(c.status.error().domain, kQZMErrorDomain) << c.name;
      EXPECT_EQ(c.status.error().code, 1) << c.name;
      EXPECT_EQ(c.status.error().description, "c") << c.name;
    }
  }
}

// Accepted texts have an optional sign, digits and at most one point, with at least one digit in
// all. Exponents, commas, surrounding whitespace, a trailing newline, hex prefixes and non-ASCII
// digit characters are refused.
TEST(DecimalNumberString, AcceptsExactlySignedDecimalsWithoutExponent) {
  struct Case {
    const char* text;
    bool decimal;
  } cases[] = {
      {"12", true},    {"+12.", true}, {"-0.5", true}, {".5", true},  {"-.5", true}, {"007", true},
      {"", false},     {"1e5", false}, {"1,5", false}, {" 1", false}, {"1 ", false}, {".", false},
      {"+", false},    {"-.", false},  {"1.2.3", false}, {"12\n", false}, {"0x1A", false}, {"١٢", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QZMIsDecimalNumberString(c.text), c.decimal) << '"' << c.text << '"';
}

class DecimalNumberFromString : public FoundationTest {};

// stringValue answers a normal form: "+5" becomes "5", "1.50" becomes "1.5", "-0" and "0.000"
// become "0". The refusal codes group as the cases show: 26001 for text that is not decimal, 26003
// for a value that can't be held exactly (39 significant digits, or below the smallest step), and
// 26002 for a value above the largest.
TEST_F(DecimalNumberFromString, ConvertsExactlyOrRefusesWithACode) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // nullopt when refused
    std::int64_t code;                 // the refusal's code
  } cases[] = {
      {"+5", "5", 0},
      {"-.25", "-0.25", 0},
      {".5", "0.5", 0},
      {"1.50", "1.5", 0},
      {"007", "7", 0},
      {"12.", "12", 0},
      {"-0", "0", 0},
      {"0.000", "0", 0},
      {"1200", "1200", 0},
      {"0.001", "0.001", 0},
      // 38 significant digits are kept, whatever zeros surround them.
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678", 0},
      {"0.0012345678901234567890123456789012345678000", "0.0012345678901234567890123456789012345678", 0},
      {absl::StrCat("1", std::string(60, '0')), absl::StrCat("1", std::string(60, '0')), 0},
      {"abc", std::nullopt, 26001},
      {"1e5", std::nullopt, 26001},
      // One digit more than the type keeps would come back truncated.
      {"123456789012345678901234567890123456789", std::nullopt, 26003},
      {"1.00000000000000000000000000000000000000001", std::nullopt, 26003},
      // Below the smallest step of the type.
      {absl::StrCat("0.", std::string(140, '0'), "1"), std::nullopt, 26003},
      // Beyond the largest value of the type.
      {absl::StrCat("9", std::string(170, '0')), std::nullopt, 26002},
  };
  for (const auto& c : cases) {
    // Lines are cleared on each pass, so the count of one and the empty check apply to this
    // conversion alone.
    clearMonitorLines();
    auto number = QZMDecimalNumberFromString(c.text);
    if (c.value) {
      ASSERT_TRUE(number.has_value()) << c.text;
      EXPECT_EQ(number->stringValue(), *c.value) << c.text;
      EXPECT_TRUE(monitorLines().empty()) << c.text;
    } else {
      EXPECT_FALSE(number.has_value()) << c.text;
      auto lines = monitorLines();
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].messageCode, c.code) << c.text;
      EXPECT_EQ(lines[0].level, 2) << c.text;
    }
  }
  // The refused text is named as written, with ".5" spelt "0.5".
  clearMonitorLines();
  // This text has 40 significant digits, so it is refused with 26003.
  EXPECT_FALSE(QZMDecimalNumberFromString("-.1234567890123456789012345678901234567891"));
  ASSERT_EQ(linesWithCode(26003).size(), 1u);
  EXPECT_EQ(linesWithCode(26003)[0].contexts, std::vector<std::string>{"-0.1234567890123456789012345678901234567891"});
}

TEST_F(DecimalNumberFromString, ComparesExactly) {
  // The optional is dereferenced without a check, so d takes only texts known to convert.
  auto d = [](const char* text) { return *QZMDecimalNumberFromString(text); };
  // The two values differ only in the 38th significant digit, and the comparison still orders
  // them.
  EXPECT_LT(d("0.1"), d("0.10000000000000000000000000000000000001"));
  EXPECT_LT(d("-2"), d("-1.99"));
  EXPECT_LT(d("-0.001"), d("0"));
  EXPECT_LT(d("0"), d("0.001"));
  EXPECT_LT(d("0.15"), d("0.2"));
  EXPECT_LT(d("99"), d("100"));
  EXPECT_EQ(d("1.50"), d("+1.5"));
  EXPECT_EQ(d("-0"), d("0"));
  // The int64 constructor covers both ends of the range and agrees with the parsed text.
  EXPECT_EQ(d("9223372036854775807"), QZMDecimalNumber(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(d("-9223372036854775808"), QZMDecimalNumber(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(QZMDecimalNumber(-4700).stringValue(), "-4700");
  EXPECT_GT(QZMDecimalNumber(1), d("0.99999999999999999999999999999999999999"));
}

// With a scripted value, the bits come back unchanged once cast to unsigned, and no line is
// written.
TEST_F(DecimalNumberFromString, RandomInt64ComesFromTheSecureSourceOrIsZeroWithALine) {
  utilities->setSecureRandom(0xfedcba9876543210ULL);
  EXPECT_EQ(static_cast<std::uint64_t>(QZMNumericUtil::randomInt64()), 0xfedcba9876543210ULL);
  EXPECT_TRUE(monitorLines().empty());

  // Without a source, the answer is 0 and exactly one line with code 26004 is logged.
  utilities->setSecureRandom(std::nullopt);
  EXPECT_EQ(QZMNumericUtil::randomInt64(), 0);
  auto lines = linesWithCode(26004);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].message, "Unable to generate random integer");
}

}  // namespace

}  // namespace numeric_util_test
