// On-device conversion in the running engine: the membership lookup of an
// identifier the app gives (guards, the lookup over HTTPS, retries, what a
// match leaves behind) and the conversion service asked after configuration
// fetches. The lookup client is a stand-in class registered the way a linked
// library registers its own, so each test decides which initialisers exist
// and what an answer means; the server is a real one on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "conversion/ODCConversionService.h"
#include "conversion/QZMPrivateSetMembershipClient.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/config/QZMMeasurementSettings.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/EngineTestKit.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "platform/utilities/Endpoints.h"
#include "testing/MeasurementHost.h"
#include "testing/TlsServer.h"

namespace on_device_conversion_test {

namespace {

using foundation::Data;
using foundation::Dictionary;
using foundation::Object;

// The path every StandInClient puts in its lookup URL; lookups() keeps a recorded request only
// when its path equals this exactly, so the query string never affects the filter.
constexpr const char* kLookupPath = "/pagead/conversion/app/psm";
// Seconds in a day, used to age timestamps; for example, 61 * kDay is 5,270,400 s before now.
constexpr double kDay = 86400;

// What the engine asked of the client class.
struct Made {
  // The label of the factory that ran: "email", "phone", "hashed email" or "hashed phone", as
  // fixed in standInClass.
  std::string initializer;
  // The identifier as the factory received it, or as hex when the factory's type is 3 or higher,
  // so a digest compares as readable text.
  std::string identifier;
  std::string appID;
  // -1 marks a call through a two-argument initialiser, because plain passes -1; the other
  // initialisers record the length the engine handed over.
  std::int32_t prefixBitLength = -1;
  // The defaulted equality lets whole vectors of records be compared in one EXPECT_EQ.
  bool operator==(const Made&) const = default;
};

// A lookup whose request names its identifier and whose answer "match:V"
// is the value V; anything else is no match.
class StandInClient : public QZMPrivateSetMembershipClient {
 public:
  // The constructor keeps the type the factory chose (1 e-mail, 2 phone, 3 hashed e-mail, 4 hashed
  // phone), the shown identifier and the server's base URL.
  StandInClient(std::int64_t inputType, std::string identifier, std::string baseURL)
      : inputType_(inputType), identifier_(std::move(identifier)), baseURL_(std::move(baseURL)) {}

  std::int64_t inputType() const override { return inputType_; }
  // Reports 0 whatever length the initialiser got; the received length is checked only through
  // Made.
  std::int32_t prefixBitLength() const override { return 0; }
  std::optional<std::string> PSMRequestURLWithRetryCount(std::int32_t retryCount) override {
    return baseURL_ + kLookupPath + "?psm_request=" + identifier_ + "&retry_count=" + std::to_string(retryCount);
  }
  // A body shorter than six characters gives a shorter view, so "" and "no" both fail the
  // comparison and count as no match; "match:dmFsdWU" yields "dmFsdWU".
  std::optional<std::string> parsedPSMValueFromResponse(std::string_view body) override {
    if (body.substr(0, 6) != "match:") return std::nullopt;
    return std::string(body.substr(6));
  }
  std::optional<std::string> debugKey() const override { return "key-" + identifier_; }

 private:
  std::int64_t inputType_;
  std::string identifier_;
  std::string baseURL_;
};

std::string queryValue(const std::string& target, const std::string& key) {
  std::size_t at = target.find(key + "=");
  // Skips hits not preceded by '?' or '&', so key "count" does not match inside "psm_count=". A
  // hit at position 0 is accepted as it stands.
  while (at != std::string::npos && at > 0 && target[at - 1] != '?' && target[at - 1] != '&') {
    at = target.find(key + "=", at + 1);
  }
  if (at == std::string::npos) return "<none>";
  std::size_t start = at + key.size() + 1;
  // When no '&' follows, find gives npos, npos - start wraps, and substr clamps to the end. For
  // example, "/p?a=1&timestamp_first_open=1700000100" with that key gives "1700000100".
  return target.substr(start, target.find('&', start) - start);
}

// Builds a canned server answer; the body defaults to empty, as for a 204.
testkit::Answer reply(int status, std::string body = "") {
  testkit::Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// Runs a real engine against one local TLS server and records which client factories ran, under a
// lock shared with made().
class OnDeviceConversion : public testkit::MeasurementHost {
 protected:
  // The server must exist before the overrides, because they need its base URL. Every listed
  // endpoint points at it, so each request the engine sends is recorded and answered by the test.
  // The CA bundle lets the engine accept the local certificate.
  void SetUp() override {
    MeasurementHost::SetUp();
    server = std::make_unique<testkit::TlsServer>();
    for (const char* name : {utilities::kEndpointMeasurement, utilities::kEndpointExperiments,
                             utilities::kEndpointConversionValues, utilities::kEndpointSearchAds,
                             utilities::kEndpointAdServices, utilities::kEndpointOnDeviceConversion}) {
      utilities::Endpoints::setOverride(name, server->baseURL());
    }
    utilities::Endpoints::setCABundleOverride(server->caBundlePath());
  }

  // The host goes first, then the server and the endpoint overrides. The class object under
  // kQZMPSMClientClassName is cleared and the linked classes are registered again, so a class a
  // test registered does not reach the next test.
  void TearDown() override {
    MeasurementHost::TearDown();
    server.reset();
    utilities::Endpoints::reset();
    QZMUtilities::registerClassObject(kQZMPSMClientClassName, {});
    QZMRegisterLinkedOnDeviceConversionClasses();
  }

  // A client class whose instances answer every initialiser; tests remove
  // the ones a class should lack.
  QZMPSMClientClass standInClass() {
    // make returns a factory that records each request under mutex_ before answering, so made()
    // sees every call. The identifier "refused" gets nullptr, which lets a test watch the engine
    // pass a declined identifier to the next kind.
    auto make = [this](std::string initializer, std::int64_t type) {
      return [this, initializer, type](std::string_view identifier, std::string_view appID,
                                       std::int32_t bits) -> QZMPSMClientClass::Client {
        // Hashed kinds are types 3 and 4, so their bytes are shown as hex; the first test compares
        // that against digestHex.
        std::string shown = type >= 3 ? absl::BytesToHexString(std::string(identifier)) : std::string(identifier);
        {
          std::lock_guard lock(mutex_);
          made_.push_back({initializer, shown, std::string(appID), bits});
        }
        if (shown == "refused") return nullptr;
        return std::make_shared<StandInClient>(type, shown, server->baseURL());
      };
    };
    // Adapts make to the two-argument initialisers and records -1 as the prefix length, which is
    // how tests tell the two paths apart.
    auto plain = [make](std::string initializer, std::int64_t type) {
      auto withPrefix = make(initializer, type);
      return [withPrefix](std::string_view identifier, std::string_view appID) {
        return withPrefix(identifier, appID, -1);
      };
    };
    // E-mail and phone get both forms; the hashed kinds exist only with a prefix length. Tests
    // null out fields to model a class that lacks an initialiser.
    return QZMPSMClientClass{
        .initWithEmailAddress = plain("email", 1),
        .initWithEmailAddressPrefixBitLength = make("email", 1),
        .initWithPhoneNumber = plain("phone", 2),
        .initWithPhoneNumberPrefixBitLength = make("phone", 2),
        .initWithHashedEmailAddress = make("hashed email", 3),
        .initWithHashedPhoneNumber = make("hashed phone", 4),
    };
  }

  // Links the class under the current component's name and starts the app.
  void startWithClient(const QZMPSMClientClass& clientClass) {
    // The class must be added and registered before configure(), because start-up decides which
    // client class is linked; LinkedComponents shows that start-up reports it.
    utilities->addClass(kODCPSMClientClassName);
    QZMUtilities::registerClassObject(kODCPSMClientClassName, clientClass);
    ASSERT_TRUE(configure().ok());
  }

  // Returns a copy taken under the lock, so callers can slice it while factories keep appending.
  std::vector<Made> made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

  // Replaces the remote settings with exactly these pairs, so settings set by an earlier call are
  // not kept.
  void setSettings(std::vector<QZMMeasurementSettings::Text> texts) {
    engine()->remoteConfigInstance()->setSettings(QZMMeasurementSettings::settingsWithTexts(texts));
  }

  // Runs the block synchronously on the engine's worker queue, so engine state read inside it is
  // not changed by the worker at the same time.
  void onWorker(const std::function<void()>& block) {
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }

  // A default-constructed context comes back when the engine has none, as in a run without a
  // client class.
  QZMPSMContext context() {
    QZMPSMContext copy;
    onWorker([&] {
      if (engine()->ODM1Context()) copy = *engine()->ODM1Context();
    });
    return copy;
  }

  // As the facade hands it over.
  void initiate(const Dictionary& userData) {
    // Settling after setUserData means the engine's guards have run and logged before the caller
    // checks monitor lines.
    engine()->setUserData(userData);
    settleEngine();
  }

  // Waits, bounded in real time, until no lookup is out.
  void waitForLookups() {
    // This returns at once when no lookup started, so it is also safe after a refused initiation.
    // FAIL only ends this helper; the calling test goes on and reports the later mismatches.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      settleEngine();
      QZMPSMContext now = context();
      if (!now.isPSMRequestInProgress) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the lookup was not answered";
  }

  // Gives no failure on timeout; callers assert the count right afterwards.
  void waitForLookupCount(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lookups().size() < count && std::chrono::steady_clock::now() < deadline) {
      settleEngine();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Only requests whose path is the lookup path count; config fetches and uploads on the same
  // server are left out.
  std::vector<testkit::RecordedRequest> lookups() {
    std::vector<testkit::RecordedRequest> found;
    for (auto& request : server->requests()) {
      if (request.path == kLookupPath) found.push_back(request);
    }
    return found;
  }

  std::optional<Object> userProperty(const std::string& name) {
    // An error from the database and a missing row both give nullopt.
    auto stored = fromWorkerQueue([&] { return engine()->database()->userAttributeWithName(name); });
    if (!stored.ok() || !*stored) return std::nullopt;
    return (*stored)->value;
  }

  // Writes with origin "auto" and a chosen set time, which lets start-up tests age a property by
  // days.
  void setUserProperty(const std::string& name, Object value, double setTimestamp) {
    ASSERT_TRUE(fromWorkerQueue([&] {
      return engine()->database()->updateUserAttribute({"auto", name, std::move(value), setTimestamp}).ok();
    }));
  }

  std::optional<std::string> odmValue(const std::string& name) {
    // Gives the "value" column as text, or nullopt when the read fails or no row exists.
    auto row = fromWorkerQueue([&] { return engine()->database()->ODMValueWithName(name); });
    if (!row.ok() || row->empty()) return std::nullopt;
    return row->at("value").description();
  }

  // Returns once the engine has handled the server's answer.
  // Uploads the fetch sets off are answered and awaited too.
  void fetchConfiguration(const testkit::Answer& answer) {
    // Both routes are answered before the fetch is triggered, because the fetch may set off an
    // upload. The earlier traffic is drained first, so the count of lines with code 23127 taken
    // next is the baseline. The wait ends only when that count grows.
    server->answer("GET", std::string("/config/app/") + testkit::kTestAppID, answer);
    server->answer("POST", "/a", uploadAnswer);
    waitForNetwork();
    std::size_t fetched = linesWithCode(23127).size();
    onWorker([&] { engine()->fetchRemoteConfig(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (linesWithCode(23127).size() == fetched && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(linesWithCode(23127).size(), fetched) << "the fetch was not answered";
    // Settling and draining again lets any lookup or service call that the fetch set off finish
    // before the caller checks.
    settleEngine();
    waitForNetwork();
  }

  // Polls the engine's pending flag and settles between polls, so completions queued on the worker
  // get handled.
  void waitForNetwork() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine()->isNetworkRequestPending() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      settleEngine();
    }
    ASSERT_FALSE(engine()->isNetworkRequestPending()) << "a request of the engine was not answered";
  }

  // The "_fxs" source of each "_fx" event kept, raw or already bundled;
  // every one must be real-time.
  std::vector<std::string> conversionEventSources() {
    std::vector<std::string> sources;
    onWorker([&] {
      auto stored = engine()->database()->allRawEventsWithError<QZMRawEventData>(QZMRawEventDataFromDictionary);
      ASSERT_TRUE(stored.ok());
      for (const QZMRawEventData& row : *stored) {
        const auto& event = *row.rawEvent();
        if (event.name() != "_fx") continue;
        // A raw event must be flagged real-time and come from origin "auto".
        EXPECT_TRUE(event.isRealtime());
        EXPECT_EQ(event.origin(), "auto");
        auto source = event.parameters().find("_fxs");
        sources.push_back(source == event.parameters().end() ? "<none>" : source->second.description());
      }
      auto queued = engine()->database()->queryBundlesWithCountLimit(1000, 100'000'000);
      ASSERT_TRUE(queued.ok());
      for (const QZMQueuedBundle& bundle : *queued) {
        for (const auto& event : NANOGetArray<QZMPBEvent>(bundle.bundle.get(), QZMPBMeasurementBundle::kEvents)
                                     .value_or(std::vector<std::shared_ptr<QZMPBEvent>>())) {
          if (NANOGetString(event.get(), QZMPBEvent::kName) != "_fx") continue;
          // In a bundle, real-time shows as the "_r" parameter equal to 1.
          EXPECT_EQ(testkit::intParameter(*event, "_r"), 1);
          std::string source = "<none>";
          for (const auto& parameter : NANOGetArray<QZMPBEventParam>(event.get(), QZMPBEvent::kParams)
                                           .value_or(std::vector<std::shared_ptr<QZMPBEventParam>>())) {
            if (NANOGetString(parameter.get(), QZMPBEventParam::kName) == "_fxs") {
              source = NANOGetString(parameter.get(), QZMPBEventParam::kStringValue).value_or("");
            }
          }
          sources.push_back(source);
        }
      }
    });
    return sources;
  }

  // What uploads are answered with; a refused upload keeps its bundles.
  testkit::Answer uploadAnswer = reply(204);

  // Reset in TearDown after the host, so it outlives the engine's last request.
  std::unique_ptr<testkit::TlsServer> server;

 private:
  // Guards made_, which factories append to and made() copies.
  std::mutex mutex_;
  std::vector<Made> made_;
};

// 32 identical bytes used as a digest; tests compare its 64-character hex form.
const Data kDigest(32, 0xab);

// ---- Which identifier is looked up ----

TEST_F(OnDeviceConversion, TheFirstIdentifierItsGuardAcceptsGetsAClientMadeWithTheConfiguredPrefix) {
  // made lists the factory calls expected for one initiation, with the app ID filled in at run
  // time. refusals lists the level-1 codes from 23233 to 23265. initiated says whether exactly one
  // line with code 23225 appears.
  struct Case {
    const char* name;
    Dictionary userData;
    std::vector<Made> made;
    std::vector<std::int64_t> refusals;
    bool initiated;
  };
  const std::string digestHex = absl::BytesToHexString(std::string(kDigest.begin(), kDigest.end()));
  // The prefix lengths 14 for e-mail kinds and 11 for phone kinds are what the engine passes; this
  // test does not set them.
  const std::vector<Case> cases = {
      {"e-mail before phone", {{"email_address", "otter@example.com"}, {"phone_number", "+15550100"}},
       {{"email", "otter@example.com", "", 14}}, {}, true},
      {"empty e-mail falls to the phone", {{"email_address", ""}, {"phone_number", "+15550100"}},
       {{"phone", "+15550100", "", 11}}, {23234}, true},
      {"an e-mail the class refuses falls to the phone", {{"email_address", "refused"}, {"phone_number", "+15550100"}},
       {{"email", "refused", "", 14}, {"phone", "+15550100", "", 11}}, {}, true},
      {"empty phone", {{"phone_number", ""}}, {}, {23239}, false},
      {"hashed e-mail", {{"hashed_email_address", Object(kDigest)}}, {{"hashed email", digestHex, "", 14}}, {}, true},
      {"hashed phone", {{"hashed_phone_number", Object(kDigest)}}, {{"hashed phone", digestHex, "", 11}}, {}, true},
      {"empty digest", {{"hashed_email_address", Object(Data())}}, {}, {23264}, false},
      {"a value of the wrong kind is no identifier", {{"email_address", Object(kDigest)}}, {}, {}, false},
  };
  // The start limit is raised to 10 because eight cases run in one app run; the default allows
  // three, as a later test shows.
  startWithClient(standInClass());
  setSettings({{"measurement.psm_start_count", "10"}});
  // A 204 ends each lookup without a match, so no "_psmvalue" is stored to make the next case
  // refuse.
  server->answer("GET", kLookupPath, reply(204));
  std::string appID = engine()->identity()->appID();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // made_ grows across cases, so only the records from this case are compared.
    std::size_t before = made().size();
    clearMonitorLines();
    initiate(c.userData);
    waitForLookups();
    std::vector<Made> expected = c.made;
    for (Made& m : expected) m.appID = appID;
    std::vector<Made> all = made();
    EXPECT_EQ(std::vector<Made>(all.begin() + before, all.end()), expected);
    std::vector<std::int64_t> refusals;
    for (const auto& line : monitorLines()) {
      // Counts only level-1 lines in the guard code range, so other lines from the lookup do not
      // disturb the comparison.
      bool refusal = line.level == 1 && line.messageCode >= 23233 && line.messageCode <= 23265;
      if (refusal) refusals.push_back(line.messageCode);
    }
    EXPECT_EQ(refusals, c.refusals);
    EXPECT_EQ(linesWithCode(23225).size(), c.initiated ? 1u : 0u);
  }
}

// Keeps only the two-argument e-mail initialiser: phone must be refused with 23262 and a hashed
// e-mail with 23265, before any client is made. Then a plain e-mail goes through with prefix -1.
TEST_F(OnDeviceConversion, AClassLackingAnInitialiserGetsTheOneItHasOrRefusesTheKind) {
  QZMPSMClientClass older = standInClass();
  older.initWithEmailAddressPrefixBitLength = nullptr;
  older.initWithPhoneNumber = nullptr;
  older.initWithPhoneNumberPrefixBitLength = nullptr;
  older.initWithHashedEmailAddress = nullptr;
  older.initWithHashedPhoneNumber = nullptr;
  startWithClient(older);
  server->answer("GET", kLookupPath, reply(204));

  initiate({{"phone_number", "+15550100"}});
  EXPECT_EQ(linesWithCode(23262).size(), 1u);
  initiate({{"hashed_email_address", Object(kDigest)}});
  EXPECT_EQ(linesWithCode(23265).size(), 1u);
  EXPECT_TRUE(made().empty());

  initiate({{"email_address", "otter@example.com"}});
  waitForLookups();
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0].prefixBitLength, -1) << "the initialiser without a prefix length";
  EXPECT_EQ(lookups().size(), 1u);
}

// ---- Guards ----

TEST_F(OnDeviceConversion, GuardsRefuseOutsideTheFirstOpenWindowAndAfterAMatch) {
  // Shows the first-open window at work: 61 days ago is refused with 23261 until
  // "measurement.psm_signin_delay" is raised to 90. A stored "_psmvalue" then refuses with 23237
  // even one day after first open.
  startWithClient(standInClass());
  server->answer("GET", kLookupPath, reply(204));
  double now = foundation::now();
  // The engine stores the first open in milliseconds, so the result of now - days * kDay is scaled
  // by 1000.
  auto firstOpenDaysAgo = [&](double days) {
    engine()->persistedConfig()->setFirstOpenTimestampMilliseconds(
        static_cast<std::int64_t>((now - days * kDay) * 1000));
  };

  firstOpenDaysAgo(61);
  initiate({{"email_address", "otter@example.com"}});
  EXPECT_EQ(linesWithCode(23261).size(), 1u);
  EXPECT_TRUE(made().empty());

  setSettings({{"measurement.psm_signin_delay", "90"}});
  initiate({{"email_address", "otter@example.com"}});
  waitForLookups();
  // The same 61-day-old first open now passes, so the window follows the setting.
  EXPECT_EQ(made().size(), 1u);

  firstOpenDaysAgo(1);
  setUserProperty("_psmvalue", Object("earlier"), now);
  initiate({{"email_address", "otter@example.com"}});
  EXPECT_EQ(linesWithCode(23237).size(), 1u);
  EXPECT_EQ(made().size(), 1u);
}

// configure() runs without any client class, so no context exists and the initiation is refused
// with 23233, with nothing sent.
TEST_F(OnDeviceConversion, WithoutAClientClassThereIsNoContextAndTheGuardSaysSo) {
  ASSERT_TRUE(configure().ok());
  onWorker([&] { EXPECT_FALSE(engine()->ODM1Context()); });
  initiate({{"email_address", "otter@example.com"}});
  EXPECT_EQ(linesWithCode(23233).size(), 1u);
  EXPECT_TRUE(lookups().empty());
}

// "no" is not a match, so no "_psmvalue" is kept and only the start limit can refuse.
TEST_F(OnDeviceConversion, AnAppRunAllowsThreeInitiationsOrTenInDebugMode) {
  startWithClient(standInClass());
  server->answer("GET", kLookupPath, reply(200, "no"));
  auto initiateUntilRefused = [&](int expectedStarts) {
    // Starts from the current count, so the second call adds seven starts to the three already
    // made and reaches 10.
    for (int i = context().PSMStartCount; i < expectedStarts; ++i) {
      initiate({{"email_address", "otter" + std::to_string(i) + "@example.com"}});
      waitForLookups();
    }
    std::size_t refusals = linesWithCode(23236).size();
    initiate({{"email_address", "one-more@example.com"}});
    EXPECT_EQ(linesWithCode(23236).size(), refusals + 1);
    EXPECT_EQ(context().PSMStartCount, expectedStarts);
    // Every start sent exactly one lookup, so lookups equal starts and the refused extra start
    // sent none.
    EXPECT_EQ(lookups().size(), static_cast<std::size_t>(expectedStarts));
  };
  initiateUntilRefused(3);
  monitor->setDebugModeEnabled(true);
  initiateUntilRefused(10);
  // Ten answered lookups without a match give ten 23230 lines and a "_psmcount" of 10.
  EXPECT_EQ(linesWithCode(23230).size(), 10u);
  EXPECT_EQ(userProperty("_psmcount"), Object(std::int64_t{10}));
}

// ---- The lookup URL ----

TEST_F(OnDeviceConversion, TheLookupCarriesItsCountTheFirstOpenMinuteAndInDebugRunsTheKey) {
  // Each case sets the first open in milliseconds, debug mode and launch arguments, then reads one
  // lookup's query. countKey is psm_count for e-mail and psm_phone_count for phone.
  struct Case {
    const char* name;
    Dictionary userData;
    std::int64_t firstOpenMillis;
    bool debug;
    std::vector<std::string> launchArguments;
    std::string countKey, count, firstOpen, debugKey;
  };
  // 1700000040 s lies on a whole minute.
  const std::vector<Case> cases = {
      {"e-mail 40.5 s past a minute", {{"email_address", "otter@example.com"}}, 1'700'000'080'500, false, {},
       "psm_count", "0", "1700000100", "<none>"},
      {"phone on a whole minute", {{"phone_number", "+15550100"}}, 1'700'000'040'000, false, {},
       "psm_phone_count", "0", "1700000100", "<none>"},
      {"no first open recorded", {{"email_address", "otter@example.com"}}, 0, false, {}, "psm_count", "1", "<none>",
       "<none>"},
      {"debug run", {{"email_address", "otter@example.com"}}, 0, true, {"tolv", "-DebugOnDeviceConversionMeasurement"},
       "psm_count", "2", "<none>", "key-otter@example.com"},
      {"debug mode without the argument", {{"email_address", "otter@example.com"}}, 0, true, {"tolv"}, "psm_count",
       "3", "<none>", "<none>"},
  };
  // The limit of 10 lets all five cases start within one run.
  startWithClient(standInClass());
  setSettings({{"measurement.psm_start_count", "10"}});
  server->answer("GET", kLookupPath, reply(204));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero first open leaves out timestamp_first_open, as the third and later cases expect.
    engine()->persistedConfig()->setFirstOpenTimestampMilliseconds(c.firstOpenMillis);
    monitor->setDebugModeEnabled(c.debug);
    utilities->setLaunchArguments(c.launchArguments);
    std::size_t before = lookups().size();
    initiate(c.userData);
    waitForLookups();
    ASSERT_EQ(lookups().size(), before + 1);
    const std::string target = lookups().back().target;
    // The e-mail count rises over the cases from 0 to 1, 2 and 3, while the phone's count is
    // separate and starts at 0. The first open is rounded to the start of the next minute even
    // when it lies on one. For example, 1,700,000,080.5 s and 1,700,000,040 s both give
    // 1700000100.
    EXPECT_EQ(queryValue(target, c.countKey), c.count) << target;
    EXPECT_EQ(queryValue(target, "timestamp_first_open"), c.firstOpen) << target;
    // The key appears only when debug mode and the "-DebugOnDeviceConversionMeasurement" argument
    // come together.
    EXPECT_EQ(queryValue(target, "debug_psm_key"), c.debugKey) << target;
    EXPECT_EQ(queryValue(target, "retry_count"), "0");
  }
}

// ---- Answers ----

TEST_F(OnDeviceConversion, AMatchIsKeptAsTheRowAndTheUserPropertyAndEveryAnswerEndsTheAttempt) {
  // kept is the value a match should leave, or nullopt when nothing may be stored.
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"204 without a body", 204, "", std::nullopt},
      {"an answer the client cannot read", 200, "garbage", std::nullopt},
      // HTTP gives a 304 no body; it still ends the attempt as an answer.
      {"304 is an answer, not a failure", 304, "", std::nullopt},
      {"200 with a match", 200, "match:dmFsdWU", "dmFsdWU"},
  };
  startWithClient(standInClass());
  setSettings({{"measurement.psm_start_count", "10"}});
  std::int64_t lookupsSoFar = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier case's match is removed, so the after-a-match guard does not refuse this
    // initiation.
    ASSERT_TRUE(fromWorkerQueue([&] { return engine()->database()->deleteUserAttributeWithName("_psmvalue").ok(); }));
    clearMonitorLines();
    server->answer("GET", kLookupPath, reply(c.status, c.body));
    initiate({{"email_address", "otter@example.com"}});
    waitForLookups();
    ++lookupsSoFar;

    // A match gives 23229 and every other answer 23230; none gives 23228, which the retry test
    // sees once per failed lookup.
    EXPECT_EQ(linesWithCode(c.kept ? 23229 : 23230).size(), 1u);
    EXPECT_TRUE(linesWithCode(23228).empty());
    if (c.kept) {
      EXPECT_EQ(odmValue("odm1_value"), c.kept);
      EXPECT_EQ(userProperty("_psmvalue"), Object(*c.kept));
      // A match also records one "_fx" conversion event whose source is "psm".
      EXPECT_EQ(conversionEventSources(), std::vector<std::string>{"psm"});
    } else {
      EXPECT_EQ(userProperty("_psmvalue"), std::nullopt);
      EXPECT_TRUE(conversionEventSources().empty());
    }
    // The count rises with every answered lookup, match or not.
    EXPECT_EQ(userProperty("_psmcount"), Object(lookupsSoFar));
    QZMPSMContext after = context();
    EXPECT_FALSE(after.PSMClient) << "an answered lookup ends the attempt";
    EXPECT_FALSE(after.isPSMRequestInProgress);
  }
}

TEST_F(OnDeviceConversion, FailedLookupsAreRetriedWithADoublingIntervalUntilTheLimit) {
  startWithClient(standInClass());
  // The fetch gives the engine a fresh configuration first; the postponement test explains that an
  // expired one would be fetched before the lookup.
  fetchConfiguration(reply(404));
  server->answer("GET", kLookupPath, reply(503));
  initiate({{"phone_number", "+15550100"}});
  waitForLookups();

  // Each failure doubles the wait from 300 s; the first lookup and four retries make five lookups
  // in all.
  for (double interval : {300.0, 600.0, 1200.0, 2400.0}) {
    SCOPED_TRACE(interval);
    QZMPSMContext now = context();
    ASSERT_TRUE(now.PSMRetryAlarm && now.PSMRetryAlarm->hasActiveTimer());
    EXPECT_EQ(now.PSMRetryAlarm->name(), "On-device conversion measurement timer");
    EXPECT_NEAR(now.PSMRetryAlarm->scheduledTimestamp()->secondsSince1970 - foundation::now(), interval, 1);
    EXPECT_TRUE(now.PSMClient) << "the client is kept for the retry";
    std::size_t before = lookups().size();
    // One second early must send nothing, which pins the interval to within a second.
    clock->advance(interval - 1);
    settleEngine();
    EXPECT_EQ(lookups().size(), before);
    clock->advance(1);
    // An upload due at the same time may hold the lookup back until it ends.
    waitForLookupCount(before + 1);
    waitForLookups();
    ASSERT_EQ(lookups().size(), before + 1);
    // before counts the lookups already sent, so retry n carries retry_count=n; for example, the
    // first retry follows one lookup and carries 1.
    EXPECT_EQ(queryValue(lookups().back().target, "retry_count"), std::to_string(before));
  }
  EXPECT_EQ(linesWithCode(23228).size(), 5u);
  // After five failures, a line with 23231 appears once and no timer is left.
  EXPECT_EQ(linesWithCode(23231).size(), 1u);
  EXPECT_FALSE(context().PSMRetryAlarm->hasActiveTimer());
  // Phone lookups are counted in "_psmcountph", and failures count as well.
  EXPECT_EQ(userProperty("_psmcountph"), Object(std::int64_t{5})) << "failed lookups count too";
  for (const auto& request : lookups()) EXPECT_EQ(queryValue(request.target, "psm_request"), "+15550100");
}

// While an upload is pending, the initiation is postponed with 23232 and nothing is sent; the
// completion handler of the upload then sends the lookup.
TEST_F(OnDeviceConversion, ALookupWaitsWhileAnUploadIsPendingAndGoesWhenTheUploadEnds) {
  startWithClient(standInClass());
  // A fresh configuration: an expired one would be fetched first.
  fetchConfiguration(reply(404));
  server->answer("GET", kLookupPath, reply(204));
  server->answer("POST", "/a", reply(204));
  onWorker([&] {
    auto measurement = engine();
    ASSERT_TRUE(measurement);
    // Set on the worker, so the initiation sees the flag the engine itself reads.
    measurement->setNetworkRequestPending(true);
  });
  initiate({{"email_address", "otter@example.com"}});
  EXPECT_EQ(linesWithCode(23232).size(), 1u);
  EXPECT_TRUE(context().isPSMRequestPostponed);
  EXPECT_TRUE(lookups().empty());

  // The upload ends well; stored events, if any, go first, and the last
  // upload's end sends the lookup.
  DRKHTTPURLResponse ok;
  ok.statusCode = 204;
  onWorker([&] {
    auto measurement = engine();
    ASSERT_TRUE(measurement);
    measurement->setNetworkRequestPending(false);
    // Clearing the flag and then reporting a 204 mimics the end of an upload that went well.
    measurement->networkUploadCompletionHandlerWithResponse(ok, std::nullopt);
  });
  waitForLookupCount(1);
  waitForLookups();
  EXPECT_EQ(lookups().size(), 1u);
  EXPECT_FALSE(context().isPSMRequestPostponed);
}

// After one failed lookup arms a retry, a reset with a new instance ID must drop the client, zero
// both counts and stop the old alarm.
TEST_F(OnDeviceConversion, AWipeStartsTheLookupsAfreshAndTheOldRetryNeverFires) {
  startWithClient(standInClass());
  fetchConfiguration(reply(404));
  server->answer("GET", kLookupPath, reply(503));
  initiate({{"email_address", "otter@example.com"}});
  waitForLookups();
  ASSERT_TRUE(context().PSMRetryAlarm && context().PSMRetryAlarm->hasActiveTimer());
  std::shared_ptr<QZMAlarm> oldRetry = context().PSMRetryAlarm;

  ASSERT_TRUE(engine()->resetAnalyticsDataWithAppInstanceID("wiped-instance"));
  settleEngine();
  QZMPSMContext fresh = context();
  EXPECT_FALSE(fresh.PSMClient);
  EXPECT_EQ(fresh.PSMStartCount, 0);
  EXPECT_EQ(fresh.PSMRetryCount, 0);
  EXPECT_FALSE(oldRetry->hasActiveTimer());

  // 300 s is the first retry interval, so a surviving alarm would fire here; the count stays at
  // one and no 23227 line appears.
  clock->advance(300);
  waitForNetwork();
  EXPECT_EQ(lookups().size(), 1u);
  EXPECT_TRUE(linesWithCode(23227).empty()) << "no retry looked for a client in the new context";
}

// ---- Where the written behaviour is not followed ----

TEST_F(OnDeviceConversion, ARefusedInitiationNeverSendsTheClientKeptFromAFailedLookup) {
  startWithClient(standInClass());
  // A retry limit of 1 makes the first failure final while the client is still held.
  setSettings({{"measurement.psm_retry_count", "1"}});
  server->answer("GET", kLookupPath, reply(503));
  initiate({{"email_address", "otter@example.com"}});
  waitForLookups();
  ASSERT_EQ(linesWithCode(23231).size(), 1u) << "one failure reaches the limit of one";
  ASSERT_TRUE(context().PSMClient);

  // While that client is held, a new e-mail is refused with 23238 and no factory runs.
  initiate({{"email_address", "badger@example.com"}});
  EXPECT_EQ(linesWithCode(23238).size(), 1u);
  // A phone number is not even looked at while a client is held.
  initiate({{"phone_number", "+15550100"}});
  settleEngine();
  EXPECT_EQ(lookups().size(), 1u);
  // The phone initiation made no client either, since made() stays at the first e-mail's record.
  EXPECT_EQ(made().size(), 1u);
  EXPECT_EQ(context().PSMRetryCount, 1);
  EXPECT_EQ(context().PSMStartCount, 1);
}

// Both initiations run in one worker block, so the answer cannot be handled between them: the
// second is refused with 23235.
TEST_F(OnDeviceConversion, AnInitiationWhileALookupIsOutNeitherResetsNorResendsIt) {
  startWithClient(standInClass());
  server->answer("GET", kLookupPath, reply(204));
  // The answer cannot come back before the block ends.
  onWorker([&] {
    engine()->initiateODM1ProtocolWithUserData({{"email_address", "otter@example.com"}});
    engine()->initiateODM1ProtocolWithUserData({{"email_address", "badger@example.com"}});
  });
  EXPECT_EQ(linesWithCode(23235).size(), 1u);
  waitForLookups();
  EXPECT_EQ(lookups().size(), 1u);
  EXPECT_EQ(context().PSMStartCount, 1);
  EXPECT_EQ(made().size(), 1u);
}

TEST_F(OnDeviceConversion, ALookupTheNetworkRefusesAtOnceFreesTheNetworkAndIsRetried) {
  // The factory points the lookup at plain HTTP on port 1, so the request fails at once; it
  // records nothing in made_.
  QZMPSMClientClass plainHTTP = standInClass();
  plainHTTP.initWithEmailAddressPrefixBitLength = [](std::string_view address, std::string_view,
                                                     std::int32_t) -> QZMPSMClientClass::Client {
    return std::make_shared<StandInClient>(1, std::string(address), "http://127.0.0.1:1");
  };
  startWithClient(plainHTTP);
  initiate({{"email_address", "otter@example.com"}});
  // The failure was handled before initiate returned: nothing is in flight and the network flag is
  // clear.
  QZMPSMContext after = context();
  EXPECT_FALSE(after.isPSMRequestInProgress);
  EXPECT_FALSE(engine()->isNetworkRequestPending());
  std::vector<testkit::MonitorLine> refused = linesWithCode(23228);
  ASSERT_EQ(refused.size(), 1u);
  // The second context holds the endpoint; the loop below checks that no line carries the query or
  // the address.
  ASSERT_EQ(refused[0].contexts.size(), 2u);
  EXPECT_NE(refused[0].contexts[1].find("http://127.0.0.1:1/"), std::string::npos) << refused[0].contexts[1];
  // The endpoint only: the query carries the lookup.
  for (const testkit::MonitorLine& line : monitorLines()) {
    std::string text = line.message;
    for (const std::string& context : line.contexts) text += " " + context;
    EXPECT_EQ(text.find("psm_request"), std::string::npos) << text;
    EXPECT_EQ(text.find("otter@example.com"), std::string::npos) << text;
  }
  ASSERT_TRUE(after.PSMRetryAlarm);
  EXPECT_TRUE(after.PSMRetryAlarm->hasActiveTimer());
  // The immediate failure counts as the first retry and arms the alarm.
  EXPECT_EQ(after.PSMRetryCount, 1);
}

// ---- Start-up ----

TEST_F(OnDeviceConversion, StartUpForgetsAMatchAfterNinetyDaysAndRestoresAMissingRow) {
  struct Case {
    const char* name;
    // Ages are in days before now; a nullopt rowAgeDays starts the case with no row.
    std::optional<double> rowAgeDays;  // nullopt: no row
    double propertyAgeDays;
    std::optional<std::string> rowAfter;
    bool propertyAfter;
  };
  // 91 days is past the limit and 30 or 10 days within it. An old row goes but is not rebuilt from
  // the property; an old property goes together with its counts and leaves the row. A missing row
  // is rebuilt from the property, and young data stays as it is.
  const std::vector<Case> cases = {
      {"old row, younger property: the row goes and is not copied back", 91, 30, std::nullopt, true},
      {"an old property goes with its counts", 10, 91, "row", false},
      {"a property without its row gets it back", std::nullopt, 30, "kept", true},
      {"both young", 10, 30, "row", true},
  };
  startWithClient(standInClass());
  auto database = engine()->database();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double now = foundation::now();
    (void)fromWorkerQueue([&] { return database->deleteODMValueWithName("odm1_value"); });
    if (c.rowAgeDays) {
      ASSERT_TRUE(
          fromWorkerQueue([&] {
            return database->updateODMValue("row", "odm1_value", now - *c.rowAgeDays * kDay).ok();
          }));
    }
    // All three properties get the same age, so they must stay or go together.
    for (const char* name : {"_psmvalue", "_psmcount", "_psmcounthph"}) {
      setUserProperty(name, name == std::string("_psmvalue") ? Object("kept") : Object(std::int64_t{2}),
                      now - c.propertyAgeDays * kDay);
    }
    // Runs the start-up expiry step by itself, on the worker queue as its name requires.
    onWorker([&] { engine()->maybeDeleteExpiredPSMValueOnWorkerQueue(); });
    EXPECT_EQ(odmValue("odm1_value"), c.rowAfter);
    EXPECT_EQ(userProperty("_psmvalue").has_value(), c.propertyAfter);
    EXPECT_EQ(userProperty("_psmcount").has_value(), c.propertyAfter);
    EXPECT_EQ(userProperty("_psmcounthph").has_value(), c.propertyAfter);
  }
}

// ---- The conversion service ----

// Answers on a thread of its own, as the service does; tests wait for it.
class StandInService : public ODCConversionServiceProtocol {
 public:
  explicit StandInService(std::int64_t version = 20000) : version_(version) {}
  // Joining in the destructor means no answering thread outlives the stub.
  ~StandInService() override { join(); }

  void setFirstLaunchTime(const std::optional<foundation::Date>& date) override {
    std::lock_guard lock(mutex);
    firstLaunch = date;
  }
  // Never calls its completion; only measurement info is asked for in these tests.
  void fetchAggregateConversionInfoForInteraction(ODCInteractionType, ODCConversionInfoCompletion) override {}
  void fetchMeasurementInfoForInteraction(ODCInteractionType interaction,
                                          ODCConversionInfoCompletion completion) override {
    std::lock_guard lock(mutex);
    interactions.push_back(interaction);
    threads_.emplace_back([completion, value = answer, error = failure] { completion(value, error); });
  }
  // The string stays fixed; the engine's generation checks read versionNumber.
  std::string versionString() const override { return "2.0.0"; }
  std::int64_t versionNumber() const override { return version_; }

  // The threads are swapped out under the lock and joined without it, so the stub can take new
  // requests while they finish.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  // Public, so tests lock it before reading interactions and firstLaunch.
  std::mutex mutex;
  std::optional<foundation::Date> firstLaunch;
  std::vector<ODCInteractionType> interactions;
  std::optional<std::string> answer;
  std::optional<foundation::Error> failure;

 private:
  std::int64_t version_;
  std::vector<std::thread> threads_;
};

class ConversionService : public OnDeviceConversion {
 protected:
  void startWithService(std::shared_ptr<StandInService> service) {
    // service may be null; the class still registers, and sharedInstance then returns null, as in
    // the "no shared instance" case.
    service_ = service;
    utilities->addClass(kODCConversionServiceClassName);
    QZMUtilities::registerClassObject(
        kODCConversionServiceClassName,
        QZMConversionServiceClass{.sharedInstance = [service]() -> std::shared_ptr<ODCConversionServiceProtocol> {
          return service;
        }});
    ASSERT_TRUE(configure().ok());
  }

  // A configuration fetch from the server, whose configuration switches the
  // service on or off; returns once the service's answer is handled.
  void fetch(bool remotelyEnabled) {
    // Each call sends the next configuration version, starting at 1, with
    // "measurement.odm2_enabled" set as asked.
    testkit::Answer answer;
    answer.status = 200;
    std::optional<Data> bytes =
        testkit::configuration({{"measurement.odm2_enabled", remotelyEnabled ? "1" : "0"}}, {}, ++configVersion_)
            ->protoBuffer();
    answer.body.assign(bytes->begin(), bytes->end());
    fetchConfiguration(answer);
    // Joining waits for the stub's answer threads, and settling lets the engine handle what they
    // delivered.
    if (service_) service_->join();
    settleEngine();
  }

  // -1 when the property is missing or cannot be read.
  double setTimestamp(const std::string& name) {
    auto stored = fromWorkerQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() && *stored ? (*stored)->setTimestamp : -1;
  }

  std::shared_ptr<StandInService> service_;
  std::int64_t configVersion_ = 0;
};

TEST_F(ConversionService, TheServicesAnswerIsKeptChangedOrClearedAfterEachFetch) {
  auto service = std::make_shared<StandInService>();
  startWithService(service);
  // 1,699,000,000,250 ms must reach the service as a date of 1,699,000,000.25 s.
  engine()->persistedConfig()->setFirstOpenTimestampMilliseconds(1'699'000'000'250);

  // Refused uploads keep their bundles, so conversionEventSources can still find the "_fx" event
  // with source "psm_dxds".
  uploadAnswer = reply(503);
  service->answer = "first";
  fetch(true);
  EXPECT_EQ(odmValue("odm2_value"), "first");
  EXPECT_EQ(userProperty("_psmvalue_dxds"), Object("first"));
  EXPECT_EQ(conversionEventSources(), std::vector<std::string>{"psm_dxds"});
  {
    std::lock_guard lock(service->mutex);
    // One request per enabled fetch, for interaction 0.
    EXPECT_EQ(service->interactions, std::vector<ODCInteractionType>{0});
    EXPECT_EQ(service->firstLaunch, foundation::Date{1'699'000'000.25});
  }

  double firstSet = setTimestamp("_psmvalue_dxds");
  // A minute passes, yet the unchanged answer must log 23282 and keep the old set time.
  clock->advance(60);
  fetch(true);
  EXPECT_EQ(linesWithCode(23282).size(), 1u);
  EXPECT_EQ(setTimestamp("_psmvalue_dxds"), firstSet) << "the same value changes nothing";

  // A failing answer logs 23269 and leaves the stored value alone.
  service->failure = foundation::Error("ODC", 4001, "offline");
  fetch(true);
  EXPECT_EQ(linesWithCode(23269).size(), 1u);
  EXPECT_EQ(odmValue("odm2_value"), "first") << "an error keeps what was there";
  service->failure.reset();

  service->answer = "second";
  fetch(true);
  EXPECT_EQ(odmValue("odm2_value"), "second");
  EXPECT_EQ(userProperty("_psmvalue_dxds"), Object("second"));

  // An empty answer logs 23281 and clears both the row and the property.
  service->answer = "";
  fetch(true);
  EXPECT_EQ(linesWithCode(23281).size(), 1u);
  EXPECT_EQ(odmValue("odm2_value"), std::nullopt);
  EXPECT_EQ(userProperty("_psmvalue_dxds"), std::nullopt);
}

// Each case names how the service is stopped and the monitor code it should log.
struct ClearingCase {
  const char* name;
  bool remotelyEnabled;
  bool adStorageDenied;
  bool serviceAnswers;
  std::int64_t code;
};

class ConversionServiceClearing : public ConversionService, public ::testing::WithParamInterface<ClearingCase> {};

// A row and property are stored first, so each case shows them cleared without the service being
// asked.
TEST_P(ConversionServiceClearing, AServiceThatMayNotOrCannotAnswerClearsTheValue) {
  const ClearingCase& c = GetParam();
  auto service = c.serviceAnswers ? std::make_shared<StandInService>() : nullptr;
  startWithService(service);
  ASSERT_TRUE(fromWorkerQueue([&] {
    return engine()->database()->updateODMValue("earlier", "odm2_value", foundation::now()).ok();
  }));
  setUserProperty("_psmvalue_dxds", Object("earlier"), foundation::now());
  if (c.adStorageDenied) QZMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", "denied"}});
  fetch(c.remotelyEnabled);
  EXPECT_EQ(linesWithCode(c.code).size(), 1u);
  EXPECT_EQ(odmValue("odm2_value"), std::nullopt);
  EXPECT_EQ(userProperty("_psmvalue_dxds"), std::nullopt);
  if (service) {
    std::lock_guard lock(service->mutex);
    EXPECT_TRUE(service->interactions.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionServiceClearing,
                         ::testing::Values(ClearingCase{"switched off remotely", false, false, true, 23275},
                                           ClearingCase{"ad storage denied", true, true, true, 23276},
                                           ClearingCase{"no shared instance", true, false, false, 23268}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(ConversionService, TheServicesVersionTellsWhichGenerationIsLinked) {
  startWithService(std::make_shared<StandInService>());
  // 10000 counts as the alpha generation and 10001 as the current one.
  for (const auto& [version, alpha, current] :
       std::vector<std::tuple<std::int64_t, bool, bool>>{{10000, true, false}, {10001, false, true}}) {
    SCOPED_TRACE(version);
    onWorker([&, version = version, alpha = alpha, current = current] {
      // The service is swapped in on the worker queue, where the two checks read it.
      engine()->setConversionService(std::make_shared<StandInService>(version));
      EXPECT_EQ(engine()->isAlphaAppAdsOnDeviceConversionLinked(), alpha);
      EXPECT_EQ(engine()->isDralixAdsOnDeviceConversionLinked(), current);
    });
  }
}

// codes lists the expected start-up codes in the order they are logged.
struct LinkedCase {
  const char* name;
  std::vector<const char*> classes;
  std::vector<std::int64_t> codes;
};

class LinkedComponents : public ConversionService, public ::testing::WithParamInterface<LinkedCase> {};

TEST_P(LinkedComponents, StartUpSaysWhichComponentsAreLinked) {
  const LinkedCase& c = GetParam();
  // Only the names listed here are added; standInClass is registered under the older name in every
  // case, but only "older_client" adds that name.
  for (const char* name : c.classes) utilities->addClass(name);
  QZMUtilities::registerClassObject(kQZMPSMClientClassName, standInClass());
  startWithService(std::make_shared<StandInService>());
  std::vector<std::int64_t> codes;
  for (const auto& line : monitorLines()) {
    for (std::int64_t code : {23253, 23254, 23278, 23279, 23292, 23298}) {
      if (line.messageCode == code) codes.push_back(code);
    }
  }
  EXPECT_EQ(codes, c.codes);
  // Every case lists a code, so codes[0] exists; a context is expected just when start-up logged
  // 23253 first.
  onWorker([&] { EXPECT_EQ(engine()->ODM1Context() != nullptr, c.codes[0] == 23253); });
}

// startWithService links the service in every case; the client classes vary.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedComponents,
    ::testing::Values(LinkedCase{"service_alone", {}, {23278}},
                      LinkedCase{"current_client", {kODCPSMClientClassName}, {23253, 23278}},
                      LinkedCase{"older_client", {kQZMPSMClientClassName}, {23253, 23298, 23278}}),
    [](const auto& info) { return std::string(info.param.name); });

// A first run logs 23279 but not 23254; once a "_psmcountph" count from earlier lookups is stored,
// the dependency check logs 23254.
TEST_F(OnDeviceConversion, StartUpWithoutAClientWarnsOnlyWhenEarlierRunsCountedLookups) {
  ASSERT_TRUE(configure().ok());
  EXPECT_EQ(linesWithCode(23279).size(), 1u);
  EXPECT_TRUE(linesWithCode(23254).empty());
  setUserProperty("_psmcountph", Object(std::int64_t{1}), foundation::now());
  onWorker([&] { engine()->checkPSMDependencyOnWorkerQueue(); });
  EXPECT_EQ(linesWithCode(23254).size(), 1u);
}

}  // namespace

}  // namespace on_device_conversion_test
