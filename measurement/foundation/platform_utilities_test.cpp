/*
 * Tests the platform helpers the measurement code relies on: byte and string digests, bit flags
 * held in strings, UTF-32 conversion, URL query building and parsing, environment facts such as OS
 * version, language and time-zone offset, bundled property-list lookup, and the default shared
 * utilities with the monitor's launch-argument switches. The PlatformUtilities fixture lets tests
 * change process-wide state (device overrides, launch arguments, logger level, the TZ variable)
 * and puts each back in TearDown, so later tests see the defaults. Checks on monitor output go
 * through the test kit's linesWithCode.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPlatformUtilities.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/utilities/DRKLogger.h"
#include "testing/LogCapture.h"

namespace platform_utilities_test {

namespace {

using foundation::Data;
using foundation::Object;

// The 64 least significant bits are the last eight bytes, or fewer, read as a big-endian number;
// an empty input gives 0.
TEST(DataMD5, LeastSignificantBitsAndFingerprints) {
  EXPECT_EQ(qzm_64LeastSignificantBits(Data{}), 0u);
  // {0x01, 0x02} read big-endian is 0x0102 = 256 + 2 = 258.
  EXPECT_EQ(qzm_64LeastSignificantBits(Data{0x01, 0x02}), 258u);
  Data sixteen;
  for (std::uint8_t i = 0; i < 16; ++i) sixteen.push_back(i);
  // Of the sixteen bytes 0..15, only the last eight (8..15) make up the value.
  EXPECT_EQ(qzm_64LeastSignificantBits(sixteen), 0x08090A0B0C0D0E0FULL);

  // RFC 1321: MD5("abc") = 900150983cd24fb0 d6963f7d28e17f72.
  Data abc{'a', 'b', 'c'};
  auto digest = qzm_MD5Data(abc);
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  // The digest's last eight bytes, d6963f7d28e17f72, read as a signed 64-bit number; its top bit
  // is set, so the next check expects a negative result.
  EXPECT_EQ(qzm_64LSBMD5(abc), static_cast<std::int64_t>(0xd6963f7d28e17f72ULL));
  EXPECT_LT(qzm_64LSBMD5(abc), 0);
}

TEST(StringCategories, DigestsBitsAndLengths) {
  // Digests come back as 32 lowercase hex characters, and the empty string has a digest of its
  // own.
  EXPECT_EQ(qzm_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(qzm_MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  // A lone 0xFF byte is not valid UTF-8, so no digest is made.
  EXPECT_EQ(qzm_MD5String("\xff"), std::nullopt);

  // Bits are the string's characters read left to right from index 0, with '1' meaning enabled: in
  // "0101" indexes 1 and 3 are set. An index past the end or below zero reads as off, not as an
  // error.
  struct BitCase {
    std::int64_t index;
    bool enabled;
  } bits[] = {{0, false}, {1, true}, {3, true}, {4, false}, {-1, false}, {INT64_MIN, false}};
  for (const auto& c : bits) EXPECT_EQ(isBitEnabledAtIndex("0101", c.index), c.enabled) << c.index;

  // Length counts code points, not bytes: 'a', é (two UTF-8 bytes) and U+1F600 (four) make 3.
  EXPECT_EQ(qzm_UTF32Length("a\u00e9\U0001F600"), 3u);
  std::uint8_t buffer[12] = {};
  // Each character takes four little-endian bytes. A capacity of 9 holds 'a' and U+1F600 (00 F6 01
  // 00) but not 'b', which would need bytes 8 to 11. The call still succeeds and those bytes stay
  // zero.
  ASSERT_TRUE(qzm_getUTF32Bytes("a\U0001F600b", buffer, 9));  // room for two whole characters
  const std::uint8_t expected[12] = {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof buffer));
  // 0xC3 starts a two-byte sequence that never finishes, so the conversion fails.
  EXPECT_FALSE(qzm_getUTF32Bytes("\xc3", buffer, 12));
}

TEST(QueryCategories, QueryStringsAndArguments) {
  // Keys and values are percent-escaped (space as %20, ':' as %3A, '&' as %26, '=' as %3D, '+' as
  // %2B) and numbers are written as decimal text.
  EXPECT_EQ(qzm_queryString({}), "");
  // Separators inside keys and values cannot change the query's shape.
  EXPECT_EQ(qzm_queryString({{"app id", "1:2&x=y+z"}, {"dxv_version", 111400}, {"platform", "ios"}}),
            "app%20id=1%3A2%26x%3Dy%2Bz&dxv_version=111400&platform=ios");

  // The cases pin down these parsing rules: the first of duplicate keys wins, a key with no '='
  // maps to an empty value, and only the first '=' splits. '+' and %20 become spaces, empty pieces
  // between '&' are skipped, and a part that fails to unescape becomes an empty string while its
  // pair is kept.
  struct Case {
    std::string text;
    std::map<std::string, std::string> arguments;
  } cases[] = {
      {"a=1&b&a=2", {{"a", "1"}, {"b", ""}}},
      {"x=1=2", {{"x", "1=2"}}},
      {"%ZZ", {{"", ""}}},
      {"k=a+b%20c&&", {{"k", "a b c"}}},
      {"", {}},
      {"gclid=%E2%9C%93&utm=%ZZ", {{"gclid", "\u2713"}, {"utm", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(qzm_dictionaryWithHttpArgumentsString(c.text), c.arguments) << c.text;
  // '+' means a space, but an escaped %2B stays a plus. A truncated escape, or one that decodes to
  // invalid UTF-8, gives no result.
  EXPECT_EQ(qzm_stringByUnescapingFromURLArgument("a+b%2B"), "a b+");
  EXPECT_EQ(qzm_stringByUnescapingFromURLArgument("%4"), std::nullopt);
  EXPECT_EQ(qzm_stringByUnescapingFromURLArgument("%FF"), std::nullopt);
}

class PlatformUtilities : public testkit::FoundationTest {
 protected:
  // Undoes every override the tests below may set, so later tests see the real device, no launch
  // arguments and the default logger level.
  void TearDown() override {
    foundation::Device::setPreferredLanguages(std::nullopt);
    foundation::Device::setSystemVersion(std::nullopt);
    foundation::ProcessInfo::setArguments({});
    DRKSetLoggerLevel(DRKLoggerLevelNotice);
    // TZ goes back to the value captured at fixture construction, or is removed if it was unset;
    // tzset makes the C library read it again.
    if (savedTZ) {
      ::setenv("TZ", savedTZ->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    FoundationTest::TearDown();
  }
  // Captured when the fixture is built, before any test body changes TZ.
  std::optional<std::string> savedTZ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(PlatformUtilities, EnvironmentInfoReportsTheDevice) {
  QZMEnvironmentInfo info;
  // The model is read twice to show it stays stable between calls.
  EXPECT_EQ(info.deviceModel(), info.deviceModel());
  // One line with code 14000 is expected exactly when the model came back empty.
  EXPECT_EQ(linesWithCode(14000).size(), info.deviceModel().empty() ? 1u : 0u);

  // Version overrides are read at each call rather than cached, so the second value replaces the
  // first.
  foundation::Device::setSystemVersion("6.1.0");
  EXPECT_EQ(info.deviceOSVersion(), "6.1.0");
  foundation::Device::setSystemVersion("6.2.1");
  EXPECT_EQ(info.deviceOSVersion(), "6.2.1");

  foundation::Device::setPreferredLanguages(std::vector<std::string>{"de-AT", "en-US"});
  // Only the first preferred language is used, lowercased.
  EXPECT_EQ(info.userDefaultLanguage(), "de-at");
  foundation::Device::setPreferredLanguages(std::vector<std::string>{});
  // With no preferred languages the result is empty and one line with code 14001 is written.
  EXPECT_EQ(info.userDefaultLanguage(), std::nullopt);
  EXPECT_EQ(linesWithCode(14001).size(), 1u);

  struct Zone {
    const char* tz;
    std::int32_t minutes;
  } zones[] = {{"XST+9:30", -570}, {"XST-5:45", 345}, {"XST+3:30", -210}, {"UTC0", 0}};
  // POSIX TZ offsets count west as positive. "XST+9:30" is 9 h 30 min behind UTC: -(9·60 + 30) =
  // -570 minutes. "-5:45" gives +345.
  for (const auto& zone : zones) {
    ::setenv("TZ", zone.tz, 1);
    // The offset is read from the environment at each call, since TZ changes between iterations.
    EXPECT_EQ(info.timeZoneOffsetMinutes(), zone.minutes) << zone.tz;
  }
}

TEST_F(PlatformUtilities, StaticConfigurationLegacyClassAndServicePropertyList) {
  // With no configuration, the screen-reporting setting is unknown rather than false.
  EXPECT_EQ(QZMAppStaticConfig::sharedInstance()->screenReportingEnabled(), std::nullopt);
  EXPECT_FALSE(QZMBackwardCompatibilityUtil::disableDQRMeasurement());

  // With no service plist in the bundle directory, neither its path nor its contents are found.
  EXPECT_EQ(QZMDralixServiceFileUtil::dralixServiceInfoPlistPath(), std::nullopt);
  EXPECT_EQ(QZMDralixServiceFileUtil::dictionaryFromDralixServiceInfoPlist(), std::nullopt);
  const std::string path = home->bundleDirectory() + "/DralixService-Info.plist";
  // A plist whose root is an array is found by its path but is not returned as a dictionary.
  ASSERT_TRUE(foundation::writePropertyListFile(path, foundation::Array{1}).ok());
  EXPECT_EQ(QZMDralixServiceFileUtil::dralixServiceInfoPlistPath(), path);
  EXPECT_EQ(QZMDralixServiceFileUtil::dictionaryFromDralixServiceInfoPlist(), std::nullopt);
  // A dictionary root comes back whole.
  ASSERT_TRUE(foundation::writePropertyListFile(path, foundation::Dictionary{{"DRALIX_APP_ID", "1:2:ios:3"}}).ok());
  EXPECT_EQ(QZMDralixServiceFileUtil::dictionaryFromDralixServiceInfoPlist(),
            (foundation::Dictionary{{"DRALIX_APP_ID", "1:2:ios:3"}}));
}

// The default services, not the test kit's: launch arguments reach the
// monitor and its lines reach the utilities framework's console.
TEST_F(PlatformUtilities, DefaultServicesStandOnThePlatform) {
  // Clearing the shared instance makes the next shared() build the default services.
  QZMUtilities::setShared(nullptr);
  auto utilities = QZMUtilities::shared();
  foundation::ProcessInfo::setArguments(
      {"/usr/bin/tolv", "-QZMAnalyticsDebugEnabled", "-QZMAnalyticsVerboseLoggingEnabled"});
  // The argument list includes the program path, so it has three entries.
  EXPECT_EQ(utilities->launchArguments().size(), 3u);
  EXPECT_TRUE(utilities->classExists("ZNHApp"));
  EXPECT_FALSE(utilities->classExists("DQRMeasurement"));
  EXPECT_FALSE(utilities->classExists("ZNHTestOnlyClass"));
  // Registering a name makes classExists report it from then on.
  QZMUtilities::registerClassName("ZNHTestOnlyClass");
  EXPECT_TRUE(utilities->classExists("ZNHTestOnlyClass"));

  testkit::LogCapture console;
  auto launched = QZMMonitor::initWithLibraryVersion(111400);
  // Both monitor switches are read from the launch arguments set above.
  EXPECT_TRUE(launched->isDebugModeEnabled());
  EXPECT_TRUE(launched->isVerboseLoggingEnabled());
  EXPECT_TRUE(DRKIsLoggableLevel(DRKLoggerLevelDebug));
  // Levels 7 and 8 are written under the debug and verbose switches. In the console the code shows
  // as six digits: 23051 appears as 023051.
  launched->logWithLevel(7, 23051, "debug line");
  launched->logWithLevel(8, 24999, "verbose line");
  // Logging goes through the monitor's queue, so the test waits for the queue before reading the
  // console.
  testkit::settle(launched->monitorQueue());
  EXPECT_TRUE(console.contains("com.dralix.zarnholt.analytics <Kestrometer>[I-ACS023051] debug line"));
  EXPECT_TRUE(console.contains("[I-ACS024999] verbose line"));
  // Both switches are turned off again and the queue is settled, so the change has taken effect
  // before the test ends.
  launched->setDebugModeEnabled(false);
  launched->setVerboseLoggingEnabled(false);
  testkit::settle(launched->monitorQueue());

  // Secure random numbers below a bound cover it evenly enough to see every value.
  std::set<std::uint32_t> seen;
  // 400 draws below 5 average 80 per value, so all five values should appear.
  for (int i = 0; i < 400; ++i) {
    std::uint32_t value = utilities->uniformRandom(5);
    ASSERT_LT(value, 5u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 5u);
  // A bound of 0 gives 0 rather than failing.
  EXPECT_EQ(utilities->uniformRandom(0), 0u);
  // Two 64-bit draws are expected to differ.
  EXPECT_NE(*utilities->secureRandomUInt64(), *utilities->secureRandomUInt64());
}

}  // namespace

}  // namespace platform_utilities_test
