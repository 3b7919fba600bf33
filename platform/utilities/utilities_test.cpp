/*
 * Tests the gzip helpers, the leveled logger, the locked dictionary, the OS-version lookup, the
 * layered endpoint table and the app-delegate interceptor registry. Each TEST sets up its own
 * inputs. Tests that change process-wide state undo it before returning: the logger level, the
 * system version override, the environment overrides and the endpoint cache. Later tests would
 * otherwise inherit that state. TemporaryHome gives the endpoint and swizzler tests a private
 * bundle and Info property list, which they rewrite and then relaunch to make the code reread
 * them.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "platform/foundation/Files.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Random.h"
#include "platform/utilities/DRKAppDelegateSwizzler.h"
#include "platform/utilities/DRKAppEnvironmentUtil.h"
#include "platform/utilities/DRKLogger.h"
#include "platform/utilities/DRKMutableDictionary.h"
#include "platform/utilities/Endpoints.h"
#include "platform/utilities/Gzip.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryHome.h"

namespace utilities_test {

namespace {

using foundation::Data;
using foundation::Object;

// Copies the string's bytes into a Data, so literal text can be fed to the byte-oriented gzip API
// and compared with its output.
Data text(const std::string& s) { return Data(s.begin(), s.end()); }

TEST(Gzip, RoundTripsAndInflatesWhatZlibWrote) {
  // One MiB of random bytes cannot be compressed, so this case checks the path where the gzip
  // stream comes out larger than its input.
  Data large = *foundation::secureRandomBytes(1 << 20);
  // The cases cover an empty input, one byte, a long run of a single character that compresses
  // well, and the incompressible random block.
  for (const Data& original : {Data{}, text("a"), text(std::string(100000, 'x')), large}) {
    auto packed = drk_dataByGzippingData(original);
    ASSERT_TRUE(packed.ok());
    // A gzip member has a 10-byte header and an 8-byte trailer, so even an empty input cannot pack
    // into fewer than 18 bytes.
    ASSERT_GE(packed->size(), 18u);
    // 0x1f 0x8b are the two magic bytes that open every gzip member under RFC 1952.
    EXPECT_EQ((*packed)[0], 0x1f);
    EXPECT_EQ((*packed)[1], 0x8b);
    auto unpacked = drk_dataByInflatingGzippedData(*packed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().description;
    EXPECT_EQ(*unpacked, original);
  }
  // Two members back to back inflate to both contents.
  Data two = *drk_dataByGzippingData(text("one "));
  Data second = *drk_dataByGzippingData(text("two"));
  // Appends the second member's bytes right after the first, so the inflater has to carry on past
  // the first trailer rather than stop there.
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(*drk_dataByInflatingGzippedData(two), text("one two"));
}

TEST(Gzip, DamagedOrOversizedInputIsAnError) {
  Data packed = *drk_dataByGzippingData(text(std::string(5000, 'q')));
  // Cutting at half the size loses the trailer and part of the deflate stream, so the inflater
  // runs out of input before it ends.
  Data truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  Data flipped = packed;
  // The trailer is the CRC-32 followed by the 4-byte length, so size-5 is the last byte of the
  // CRC.
  flipped[flipped.size() - 5] ^= 0xFF;  // the CRC no longer matches
  struct Case {
    const char* name;
    Data input;
    std::size_t limit;
    DRKGzipError code;
  } cases[] = {
      {"empty", {}, kDRKGzipDefaultInflateLimit, kDRKGzipCorrupt},
      {"not gzip", text("plain text"), kDRKGzipDefaultInflateLimit, kDRKGzipCorrupt},
      {"truncated", truncated, kDRKGzipDefaultInflateLimit, kDRKGzipCorrupt},
      {"bad checksum", flipped, kDRKGzipDefaultInflateLimit, kDRKGzipCorrupt},
      {"over the limit", packed, 4999, kDRKGzipTooLarge},
  };
  // Each case must fail with its own code; the case name is attached to every failure so it shows
  // which input went wrong.
  for (const auto& c : cases) {
    auto result = drk_dataByInflatingGzippedData(c.input, c.limit);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
  // The content is exactly 5000 bytes, so this passes while the limit of 4999 fails; an output
  // equal to the limit is allowed.
  EXPECT_TRUE(drk_dataByInflatingGzippedData(packed, 5000).ok());
}

// At level Notice a Debug message is dropped unless its force flag is true, and Warning passes.
// Captured lines have the form "level subsystem component[code] message".
TEST(DRKLogger, LevelsFilterAndForceShows) {
  testkit::LogCapture log;
  DRKSetLoggerLevel(DRKLoggerLevelNotice);
  DRKOSLogBasic(DRKLoggerLevelNotice, "com.dralix.zarnholt.analytics", "<Kestrometer>", false, "I-ACS041001",
                "shown");
  DRKOSLogBasic(DRKLoggerLevelDebug, "s", "<c>", false, "I-ACS000001", "hidden");
  DRKOSLogBasic(DRKLoggerLevelDebug, "s", "<c>", true, "I-ACS000002", "forced");
  DRKOSLogWarning("s", "<c>", "I-ACS041003", "warned");
  EXPECT_TRUE(DRKIsLoggableLevel(DRKLoggerLevelError));
  EXPECT_FALSE(DRKIsLoggableLevel(DRKLoggerLevelInfo));
  DRKSetLoggerLevel(DRKLoggerLevelDebug);
  EXPECT_TRUE(DRKIsLoggableLevel(DRKLoggerLevelDebug));
  // Puts the level back to Notice so that the Debug level set above does not leak into later
  // tests.
  DRKSetLoggerLevel(DRKLoggerLevelNotice);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "notice com.dralix.zarnholt.analytics <Kestrometer>[I-ACS041001] shown",
                             "debug s <c>[I-ACS000002] forced",
                             "warning s <c>[I-ACS041003] warned",
                         }));
}

// Four threads each write 200 distinct keys and take snapshots while they run. Without serialised
// access, writes could be lost and the count would fall short of 800.
TEST(DRKMutableDictionary, SerialisesAccessesAndHandsOutSnapshots) {
  DRKMutableDictionary d;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 200; ++i) {
        d.setObject(i, "k" + std::to_string(t) + "_" + std::to_string(i));
        (void)d.dictionary();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.count(), 800u);
  // Taken before the removals, this snapshot must keep all 800 entries, which shows that
  // dictionary() hands out a copy rather than a live view.
  auto snapshot = d.dictionary();
  d.removeObjectForKey("k0_0");
  d.setObject(Object(), "k0_1");
  // 800 minus the explicit removal of k0_0 gives 799; storing an empty Object under k0_1 takes the
  // count to 798, so setting an empty object removes the key.
  EXPECT_EQ(d.count(), 798u);
  EXPECT_EQ(snapshot.size(), 800u);
  EXPECT_EQ(*d.objectForKey("k3_199"), Object(199));
  d.removeAllObjects();
  EXPECT_EQ(d.count(), 0u);
}

TEST(DRKAppEnvironmentUtil, ReportsTheSettableOSVersion) {
  // Overrides the reported OS version; passing nullopt below clears the override so later tests
  // see the real value.
  foundation::Device::setSystemVersion("16.2");
  EXPECT_EQ(DRKAppEnvironmentUtil::systemVersion(), "16.2");
  foundation::Device::setSystemVersion(std::nullopt);
  EXPECT_FALSE(DRKAppEnvironmentUtil::deviceModel().empty());
  // Tests run on a host that is not a simulator, so the check expects false.
  EXPECT_FALSE(DRKAppEnvironmentUtil::isSimulator());
}

TEST(Endpoints, LayersFromDefaultsToTests) {
  testkit::TemporaryHome home;
  // Drops any cached endpoint table so the lookups below start again from the built-in defaults.
  utilities::Endpoints::reset();
  // 1. Defaults never resolve.
  EXPECT_EQ(utilities::Endpoints::baseURL(utilities::kEndpointMeasurement), "https://measurement.endpoints.invalid");
  EXPECT_EQ(utilities::Endpoints::caBundle(), utilities::kDefaultCABundle);

  // 2. The service property list.
  foundation::Dictionary service{
      {"DRALIX_APP_ID", "1:123:ios:abc"},
      {"TOLV_ENDPOINTS", foundation::Dictionary{{"measurement", "https://plist.example/"},
                                                {"experiments", "https://plist-exp.example"},
                                                {"CA_BUNDLE", "/plist/ca.pem"}}}};
  ASSERT_TRUE(foundation::writePropertyListFile(home.bundleDirectory() + "/DralixService-Info.plist", service).ok());
  // Relaunching makes the code read the newly written service property list, which it does not
  // pick up on its own.
  home.relaunch();
  EXPECT_EQ(utilities::Endpoints::baseURL("measurement"), "https://plist.example");
  EXPECT_EQ(utilities::Endpoints::caBundle(), "/plist/ca.pem");

  // 3. A file named by the environment wins over the list.
  std::string file = home.root() + "/endpoints.json";
  ASSERT_TRUE(foundation::writeFileAtomically(file, std::string_view(R"({"measurement": "https://file.example"})")).ok());
  // The environment variable names the JSON file. Reset must come next, or the table cached from
  // the list would still be used.
  foundation::ProcessInfo::setEnvironmentOverride(utilities::kEndpointsFileVariable, file);
  utilities::Endpoints::reset();
  EXPECT_EQ(utilities::Endpoints::baseURL("measurement"), "https://file.example");
  // The file only defines measurement, so experiments still falls through to the property-list
  // value; layering is decided key by key.
  EXPECT_EQ(utilities::Endpoints::baseURL("experiments"), "https://plist-exp.example");

  // 4. Tests win over everything.
  utilities::Endpoints::setOverride("measurement", "https://127.0.0.1:4443/");
  utilities::Endpoints::setCABundleOverride("/test/ca.pem");
  // The override's trailing slash is also stripped.
  EXPECT_EQ(utilities::Endpoints::baseURL("measurement"), "https://127.0.0.1:4443");
  EXPECT_EQ(utilities::Endpoints::caBundle(), "/test/ca.pem");

  // A corrupt file is logged and ignored.
  ASSERT_TRUE(foundation::writeFileAtomically(file, std::string_view("{broken")).ok());
  testkit::LogCapture log;
  // This reset also drops the test overrides from step 4. With the corrupt file skipped,
  // measurement falls back to the list value and not to 127.0.0.1.
  utilities::Endpoints::reset();
  EXPECT_EQ(utilities::Endpoints::baseURL("measurement"), "https://plist.example");
  EXPECT_TRUE(log.contains("Endpoints: ignoring $TOLV_ENDPOINTS_FILE"));

  // Clears the environment and the cache so later tests see the built-in defaults again.
  foundation::ProcessInfo::clearEnvironmentOverrides();
  utilities::Endpoints::reset();
}

// Interceptor that records every opened URL and returns false, meaning it does not handle the URL.
class LinkCatcher : public DRKAppDelegateInterceptor {
 public:
  bool applicationOpenURL(const std::string& url, const foundation::Dictionary&) override {
    urls.push_back(url);
    return false;
  }
  std::vector<std::string> urls;
};

// Registration returns a non-empty id. The open-URL result follows the catcher's false. The
// background-session completion runs exactly once. After unregistering, URLs no longer reach the
// catcher.
TEST(DRKAppDelegateSwizzler, EventsReachLiveInterceptorsUnlessTheProxyIsOff) {
  testkit::TemporaryHome home;
  auto catcher = std::make_shared<LinkCatcher>();
  std::string id = DRKAppDelegateSwizzler::registerAppDelegateInterceptor(catcher);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(DRKAppDelegateSwizzler::applicationOpenURL("tolv://open?x=1"));
  int completions = 0;
  DRKAppDelegateSwizzler::applicationHandleEventsForBackgroundURLSession("s", [&] { ++completions; });
  EXPECT_EQ(completions, 1);
  DRKAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id);
  DRKAppDelegateSwizzler::applicationOpenURL("tolv://after");
  EXPECT_EQ(catcher->urls, (std::vector<std::string>{"tolv://open?x=1"}));

  // With ZarnholtAppDelegateProxyEnabled set to false in the Info list, the proxy reports itself
  // off and registration returns an empty id in place of a real one.
  home.setInfoPlist({{"ZarnholtAppDelegateProxyEnabled", false}});
  EXPECT_FALSE(DRKAppDelegateSwizzler::isAppDelegateProxyEnabled());
  EXPECT_EQ(DRKAppDelegateSwizzler::registerAppDelegateInterceptor(catcher), "");
}

}  // namespace

}  // namespace utilities_test
