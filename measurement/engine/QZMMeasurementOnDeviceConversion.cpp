/*
 * Runs two on-device conversion flows on the worker queue. In the first, user data passes a chain
 * of guards, a client is built from a class found by name, and a request URL carrying the stored
 * count and the first-open minute is sent. The answer is then stored as an ODM row, a user
 * property and a realtime event; a failure instead schedules a retry whose delay doubles each
 * time. That flow shares ODM1Context_ (client, counters, in-progress and postponed flags, retry
 * alarm) and isNetworkRequestPending_ across calls. In the second, a conversion service found by
 * reflection is gated by remote config and ad-storage consent, and its value is stored or cleared
 * the same way. Expired values and their counts are removed after a fixed lifetime.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "conversion/ODCConversionService.h"
#include "conversion/QZMPrivateSetMembershipClient.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"

namespace {

using foundation::Data;
using foundation::Dictionary;

constexpr const char* kOrigin = "auto";
constexpr const char* kPSMValueProperty = "_psmvalue";
constexpr const char* kODM2ValueProperty = "_psmvalue_dxds";
constexpr const char* kODM1ValueRow = "odm1_value";
constexpr const char* kODM1SessionValueRow = "odm1_session_value";
constexpr const char* kODM2ValueRow = "odm2_value";
constexpr const char* kDebugLaunchArgument = "-DebugOnDeviceConversionMeasurement";
constexpr const char* kRetryAlarmName = "On-device conversion measurement timer";
constexpr double kPSMValueLifetime = 7776000;  // 90 days
// Service versions up to this one are the early generation.
constexpr std::int64_t kAlphaServiceVersionLimit = 10000;

// The same four count names that namesForInputType hands out; all four are removed together with
// the value once it expires.
const char* const kPSMCountProperties[] = {"_psmcount", "_psmcountph", "_psmcounth", "_psmcounthph"};

struct InputTypeNames {
  const char* countProperty;
  const char* queryKey;
};

// Maps the client's input type to its count property and query key. Any type other than 2, 3 or 4
// falls to the default pair. Example: type 4 gives "_psmcounthph" and "psm_phone_count", so types
// 2 and 4 send the same key but keep separate stored counts.
InputTypeNames namesForInputType(std::int64_t inputType) {
  switch (inputType) {
    case 2: return {"_psmcountph", "psm_phone_count"};
    case 3: return {"_psmcounth", "psm_count"};
    case 4: return {"_psmcounthph", "psm_phone_count"};
    default: return {"_psmcount", "psm_count"};
  }
}

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurement::monitor(); }

// Views the bytes without copying them, so the view is only valid while `data` lives; callers pass
// it straight into a call.
std::string_view bytes(const Data& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A missing key gives null, which the initiation guards treat as "skip this kind of input".
const std::string* stringFor(const Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.string();
}

const Data* dataFor(const Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.data();
}

// Gives nullopt only when the process lacks the class. A class that exists but is not a
// QZMPSMClientClass yields a default struct, so PSMClientClass() still counts as linked while the
// PSMClientWith... builders find no initialiser.
std::optional<QZMPSMClientClass> clientClassNamed(const char* name) {
  if (!QZMUtilities::shared()->classExists(name)) return std::nullopt;
  std::any object = QZMUtilities::classObject(name);
  if (auto* found = std::any_cast<QZMPSMClientClass>(&object)) return *found;
  // A class the process has but whose initialisers nobody told us about.
  return QZMPSMClientClass{};
}

}  // namespace

// ---- The membership lookup ----

void QZMMeasurement::setUserData(const Dictionary& userData) {
  // The dictionary is captured by value so the caller's copy may go. The weak pointer drops the
  // call if the engine is gone before the block runs.
  scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:3331", [weak = weak_from_this(), userData] {
    if (auto self = weak.lock()) self->setUserDataOnWorkerQueue(userData);
  });
}

void QZMMeasurement::setUserDataOnWorkerQueue(const Dictionary& userData) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("setUserDataOnWorkerQueue");
  initiateODM1ProtocolWithUserData(userData);
}

void QZMMeasurement::initiateODM1ProtocolWithUserData(const Dictionary& userData) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("initiateODM1ProtocolWithUserData");
  // ODM1Context_ stays null until checkPSMDependencyOnWorkerQueue finds a client class. The local
  // copy keeps one context for the whole initiation.
  const std::shared_ptr<QZMPSMContext> context = ODM1Context_;
  // Without a context the guards still say why nothing happens.
  bool accepted = false;
  // Marks the initiation accepted even when the builder returned null. In that case the held
  // client is cleared and the check after the guards stops the lookup.
  auto take = [&](std::shared_ptr<QZMPrivateSetMembershipClient> client) {
    accepted = true;
    if (context) context->PSMClient = std::move(client);
  };
  // Also true for a client left by an earlier failed lookup, which keeps the later inputs from
  // replacing it.
  auto held = [&] { return context && context->PSMClient; };

  // Inputs are tried in order: email, phone, hashed email, hashed phone. Only email runs
  // regardless of a held client. The others check held() first, so their guards are not even
  // evaluated and log nothing. Example: email and phone both pass, so the email client is kept and
  // the phone number is never checked.
  if (const std::string* address = stringFor(userData, "email_address");
      address && shouldRetrievePSMResponseWithEmailAddress(*address)) {
    take(PSMClientWithEmailAddress(*address));
  }
  if (const std::string* number = stringFor(userData, "phone_number");
      !held() && number && shouldRetrievePSMResponseWithPhoneNumber(*number)) {
    take(PSMClientWithPhoneNumber(*number));
  }
  if (const Data* digest = dataFor(userData, "hashed_email_address");
      !held() && digest && shouldRetrievePSMResponseWithHashedIdentifier(*digest)) {
    take(PSMClientWithHashedEmailAddress(*digest));
  }
  if (const Data* digest = dataFor(userData, "hashed_phone_number");
      !held() && digest && shouldRetrievePSMResponseWithHashedIdentifier(*digest)) {
    take(PSMClientWithHashedPhoneNumber(*digest));
  }
  // A client kept from a failed lookup goes again only when this
  // initiation passed the guards: a refusal never sends anything.
  if (!accepted || !held()) return;
  // The retry count restarts for the new lookup. The start count is checked against
  // maxPSMStartCount by shouldRetrievePSMResponse. The session flag set to false means a match
  // lands in the odm1_value row.
  context->PSMRetryCount = 0;
  context->PSMStartCount += 1;
  context->isPSMSession = false;
  retrievePSMResponse();
  monitor()->logWithLevel(7, 23225, "Initiated on-device conversion measurement");
}

std::optional<QZMPSMClientClass> QZMMeasurement::PSMClientClass() {
  // The class named kQZMPSMClientClassName wins; the other name is looked up only when that class
  // is absent.
  if (auto older = clientClassNamed(kQZMPSMClientClassName)) return older;
  return clientClassNamed(kODCPSMClientClassName);
}

bool QZMMeasurement::isQZMPrivateSetMembershipClientLinked() {
  // Checks only the first class name, so it stays false when just kODCPSMClientClassName's class
  // is present.
  return QZMUtilities::shared()->classExists(kQZMPSMClientClassName);
}

void QZMMeasurement::checkPSMDependencyOnWorkerQueue() {
  if (PSMClientClass()) {
    // The only place the context is created; without a client class every guard sees zero starts
    // and zero retries.
    ODM1Context_ = std::make_shared<QZMPSMContext>();
    monitor()->logWithLevel(7, 23253,
                            "DralixKestrometerOnDeviceConversion dependency is linked. On-device conversion "
                            "measurement is ready to initiate.");
    return;
  }
  auto database = this->database();
  if (!database) return;
  // A failed database read counts as "not present".
  auto hasProperty = [&](const char* name) {
    auto found = database->containsUserAttributeWithName(name);
    return found.ok() && *found;
  };
  // Warns only when count properties from earlier lookups exist, meaning lookups once ran with the
  // dependency linked.
  if (hasProperty("_psmcount") || hasProperty("_psmcountph")) {
    monitor()->logWithLevel(4, 23254,
                            "DralixKestrometerOnDeviceConversion dependency is not currently linked. On-device "
                            "conversion measurement will fail to initiate.");
  }
}

// Checks run in order and the first failing one logs its reason and refuses. Example window:
// maxSignInDelayInDays 7 allows 604800 seconds, so a first open 10 days ago is refused with 23261.
// fabs also refuses a first-open time lying that far in the future.
bool QZMMeasurement::shouldRetrievePSMResponse() {
  auto refuse = [](std::int64_t code, const char* why) {
    monitor()->logWithLevel(1, code, std::string("Failed to initiate on-device conversion measurement. ") + why);
    return false;
  };
  if (!PSMClientClass()) return refuse(23233, "DralixKestrometerOnDeviceConversion dependency not linked in.");
  auto config = remoteConfigInstance();
  if (!config) config = QZMRemoteConfig::defaultInstance();

  double firstOpen = static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000;
  // A zero value means no first open was recorded, so the engine's init time stands in.
  if (firstOpen == 0) firstOpen = initTimestamp_;
  if (std::fabs(foundation::now() - firstOpen) > config->maxSignInDelayInDays() * 86400.0) {
    return refuse(23261, "Attempted to initiate outside the first open window.");
  }
  const auto& context = ODM1Context_;
  if (context && context->isPSMRequestInProgress) {
    return refuse(23235, "Request to query data set for on-device conversion measurement already in progress.");
  }
  if ((context ? context->PSMStartCount : 0) >= config->maxPSMStartCount()) {
    return refuse(23236, "Exceeded limit per app run.");
  }
  if (auto database = this->database()) {
    // A stored "_psmvalue" means a match was already found; a failed read does not refuse.
    if (auto found = database->containsUserAttributeWithName(kPSMValueProperty); found.ok() && *found) {
      return refuse(23237, "Found existing match.");
    }
  }
  if ((context ? context->PSMRetryCount : 0) >= config->maxPSMRetryCount()) {
    return refuse(23238, "Exceeded retry limit.");
  }
  return true;
}

bool QZMMeasurement::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
  // Checked before the general guards so an empty input gets its own reason.
  if (emailAddress.empty()) {
    monitor()->logWithLevel(1, 23234,
                            "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool QZMMeasurement::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) {
    monitor()->logWithLevel(1, 23239, "Failed to initiate on-device conversion measurement. Phone number was empty.");
    return false;
  }
  // When no class is found this check is skipped and shouldRetrievePSMResponse refuses with the
  // dependency reason instead.
  if (auto clientClass = PSMClientClass(); clientClass && !clientClass->initWithPhoneNumber) {
    monitor()->logWithLevel(1, 23262,
                            "Failed to initiate on-device conversion measurement. Linked "
                            "DralixKestrometerOnDeviceConversion dependency does not support phone numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool QZMMeasurement::shouldRetrievePSMResponseWithHashedIdentifier(const Data& hashedIdentifier) {
  if (hashedIdentifier.empty()) {
    monitor()->logWithLevel(1, 23264,
                            "Failed to initiate on-device conversion measurement. Hashed identifier was empty.");
    return false;
  }
  // Passes if either hashed initialiser exists, so a hashed email can pass here and still get a
  // null client when only the phone initialiser is present.
  if (auto clientClass = PSMClientClass();
      clientClass && !clientClass->initWithHashedEmailAddress && !clientClass->initWithHashedPhoneNumber) {
    monitor()->logWithLevel(1, 23265,
                            "Failed to initiate on-device conversion measurement. Linked "
                            "DralixKestrometerOnDeviceConversion dependency does not support hashed identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

namespace {

std::string appIDForLookup(const std::shared_ptr<QZMIdentity>& identity) {
  // Falls back to the main bundle identifier when there is no identity.
  return identity ? identity->appID() : foundation::Bundle::main()->bundleIdentifier();
}

std::int32_t prefixBitLength(const std::shared_ptr<QZMRemoteConfig>& config, bool email) {
  // Email and phone lookups use separate prefix lengths from remote config, or from the defaults
  // when there is none.
  auto settings = config ? config : QZMRemoteConfig::defaultInstance();
  return email ? settings->hashPrefixBitLengthEmail() : settings->hashPrefixBitLengthPhone();
}

}  // namespace

std::shared_ptr<QZMPrivateSetMembershipClient> QZMMeasurement::PSMClientWithEmailAddress(
    const std::string& emailAddress) {
  // Prefers the initialiser taking a prefix bit length, then the plain one. It returns null when
  // neither exists or no class is linked.
  auto clientClass = PSMClientClass();
  if (!clientClass) return nullptr;
  std::string appID = appIDForLookup(identity());
  if (clientClass->initWithEmailAddressPrefixBitLength) {
    return clientClass->initWithEmailAddressPrefixBitLength(emailAddress, appID,
                                                            prefixBitLength(remoteConfigInstance(), true));
  }
  return clientClass->initWithEmailAddress ? clientClass->initWithEmailAddress(emailAddress, appID) : nullptr;
}

std::shared_ptr<QZMPrivateSetMembershipClient> QZMMeasurement::PSMClientWithPhoneNumber(
    const std::string& phoneNumber) {
  auto clientClass = PSMClientClass();
  if (!clientClass) return nullptr;
  std::string appID = appIDForLookup(identity());
  if (clientClass->initWithPhoneNumberPrefixBitLength) {
    return clientClass->initWithPhoneNumberPrefixBitLength(phoneNumber, appID,
                                                           prefixBitLength(remoteConfigInstance(), false));
  }
  return clientClass->initWithPhoneNumber ? clientClass->initWithPhoneNumber(phoneNumber, appID) : nullptr;
}

std::shared_ptr<QZMPrivateSetMembershipClient> QZMMeasurement::PSMClientWithHashedEmailAddress(const Data& digest) {
  auto clientClass = PSMClientClass();
  // Hashed inputs have only the prefix-length form; the digest's bytes are passed as a view, not
  // copied.
  if (!clientClass || !clientClass->initWithHashedEmailAddress) return nullptr;
  return clientClass->initWithHashedEmailAddress(bytes(digest), appIDForLookup(identity()),
                                                 prefixBitLength(remoteConfigInstance(), true));
}

std::shared_ptr<QZMPrivateSetMembershipClient> QZMMeasurement::PSMClientWithHashedPhoneNumber(const Data& digest) {
  auto clientClass = PSMClientClass();
  if (!clientClass || !clientClass->initWithHashedPhoneNumber) return nullptr;
  return clientClass->initWithHashedPhoneNumber(bytes(digest), appIDForLookup(identity()),
                                                prefixBitLength(remoteConfigInstance(), false));
}

std::optional<std::string> QZMMeasurement::PSMRequestURL() {
  const auto& context = ODM1Context_;
  if (!context || !context->PSMClient) return std::nullopt;
  const auto& client = context->PSMClient;
  // The client builds the base URL for the current retry count; a missing or empty URL ends the
  // whole request.
  std::optional<std::string> url = client->PSMRequestURLWithRetryCount(context->PSMRetryCount);
  if (!url || url->empty()) return std::nullopt;

  InputTypeNames names = namesForInputType(client->inputType());
  std::int64_t count = 0;
  if (auto database = this->database()) {
    // The count sent is the stored count property for this input type, or 0 when it is absent or
    // unreadable.
    if (auto stored = database->userAttributeWithName(names.countProperty); stored.ok() && *stored) {
      count = (*stored)->value.int64Value();
    }
  }
  *url += std::string("&") + names.queryKey + "=" + std::to_string(count);

  // Integer division truncates the milliseconds; a zero or negative first-open time adds nothing.
  // Example: 125 s gives 125/60*60+60 = 180, and 120 s also gives 180, since a time exactly on a
  // minute still moves to the next one.
  std::int64_t firstOpenSeconds = persistedConfig_->firstOpenTimestampMilliseconds() / 1000;
  if (firstOpenSeconds > 0) {
    // The start of the next whole minute: the server sees no finer time.
    *url += "&timestamp_first_open=" + std::to_string(firstOpenSeconds / 60 * 60 + 60);
  }

  auto monitor = ::monitor();
  // The debug key is added only with debug or verbose logging on, a non-empty key, and
  // kDebugLaunchArgument among the launch arguments.
  if (monitor->isDebugModeEnabled() || monitor->isVerboseLoggingEnabled()) {
    auto arguments = QZMUtilities::shared()->launchArguments();
    std::optional<std::string> debugKey = client->debugKey();
    if (debugKey && !debugKey->empty() &&
        std::find(arguments.begin(), arguments.end(), kDebugLaunchArgument) != arguments.end()) {
      *url += "&debug_psm_key=" + *debugKey;
    }
  }
  return url;
}

void QZMMeasurement::retrievePSMResponse() {
  auto monitor = ::monitor();
  const std::shared_ptr<QZMPSMContext> context = ODM1Context_;
  std::optional<std::string> url = PSMRequestURL();
  // Covers a missing context, a missing client and an empty URL alike.
  if (!context || !url) {
    monitor->logWithLevel(1, 23227, "URL to query data set for on-device conversion measurement is invalid");
    return;
  }
  // One lookup at a time: its answer ends it.
  if (context->isPSMRequestInProgress) return;
  if (!isNetworkReadyForRequest()) {
    monitor->logWithLevel(7, 23232,
                          "Network operation is pending. Request to query data set for on-device conversion "
                          "measurement postponed.");
    // Nothing is sent; the flag records the postponement and is cleared on the next real send.
    context->isPSMRequestPostponed = true;
    return;
  }
  std::shared_ptr<QZMPrivateSetMembershipClient> client = context->PSMClient;
  std::string countName = namesForInputType(client->inputType()).countProperty;
  // A pending retry timer is cancelled because this attempt takes its place.
  if (context->PSMRetryAlarm) context->PSMRetryAlarm->cancel();
  context->isPSMRequestPostponed = false;
  context->isPSMRequestInProgress = true;
  // Engine-wide flag, cleared by the response handler or by the send failure below.
  isNetworkRequestPending_ = true;
  // Captured at send time, so the answer is stored in the row chosen when it was asked for.
  bool isSessionValue = context->isPSMSession;
  auto config = remoteConfigInstance();
  if (!config) config = QZMRemoteConfig::defaultInstance();

  std::string sent;
  if (network_) {
    network_->setTimeoutInterval(config->networkTimeout());
    // The answer arrives on the worker queue. The captured context and client let the handler tell
    // whether they were replaced meanwhile.
    sent = network_->getURL(
        *url, {}, scheduler_->workerQueue(), shouldUseBackgroundSession(),
        [weak = weak_from_this(), context, client, countName, isSessionValue](
            const DRKHTTPURLResponse& response, const Data& body, const std::optional<foundation::Error>& error) {
          if (auto self = weak.lock()) {
            self->handlePSMResponse(context, client, countName, isSessionValue, response, body, error);
          }
        });
  }
  // An empty identifier, including the case with no network object, counts as not sent.
  if (sent.empty()) {
    // Refused before it left: nothing is pending, and it is tried again
    // like any failed lookup.
    isNetworkRequestPending_ = false;
    context->isPSMRequestInProgress = false;
    monitor->logWithLevel(1, 23228,
                          "Failed to query data set for on-device conversion measurement. Will retry later. Code, "
                          "error",
                          std::int64_t{0},
                          // The query carries the lookup itself and, in debug runs, the debug key.
                          foundation::Error(kDRKNetworkErrorDomain, 0,
                                            "The request was not sent: " + url->substr(0, url->find('?'))));
    // The failure counts as a retry exactly like a failed answer, and updateSchedule then runs
    // with the pending flag already cleared.
    maybeSchedulePSMRetry();
    updateSchedule();
  }
}

void QZMMeasurement::handlePSMResponse(const std::shared_ptr<QZMPSMContext>& context,
                                       const std::shared_ptr<QZMPrivateSetMembershipClient>& client,
                                       const std::string& countName, bool isSessionValue,
                                       const DRKHTTPURLResponse& response, const Data& body,
                                       const std::optional<foundation::Error>& error) {
  auto monitor = ::monitor();
  isNetworkRequestPending_ = false;
  // Compares pointers: a wipe installs a new context, so the old one no longer matches.
  if (context != ODM1Context_) {
    // Analytics data was wiped while the lookup was out: its answer
    // belongs to the data that is gone.
    updateSchedule();
    return;
  }
  // Every answer from the current context bumps the count, success or failure, under the name
  // chosen at send time.
  incrementPSMCountOnWorkerQueueWithName(countName);
  std::int64_t status = response.statusCode;
  // Only 200, 304 and 204 with no error count as success; any other status goes to the retry path.
  bool succeeded = !error && (status == kDRKNetworkHTTPStatusOK || status == kDRKNetworkHTTPStatusCodeNotModified ||
                              status == kDRKNetworkHTTPStatusNoContent);
  context->isPSMRequestInProgress = false;
  if (succeeded) {
    std::optional<std::string> value = client->parsedPSMValueFromResponse(bytes(body));
    if (value && !value->empty()) {
      monitor->logWithLevel(7, 23229, "On-device conversion measurement found a match");
      handlePSMValueOnWorkerQueue(*value, isSessionValue);
    } else {
      monitor->logWithLevel(7, 23230,
                            "On-device conversion measurement did not find a match. Will try again given new user "
                            "data.");
    }
    // Clears the client only if it is still the one sent, so a newer client from fresh user data
    // survives. A failed lookup keeps its client for the retry.
    if (context->PSMClient == client) context->PSMClient = nullptr;
    updateSchedule();
    return;
  }
  // The status always goes in the log and the error only when there is one.
  std::vector<QZMLogContext> contexts = {status};
  if (error) contexts.emplace_back(*error);
  monitor->logWithLevel(1, 23228,
                        "Failed to query data set for on-device conversion measurement. Will retry later. Code, error",
                        contexts);
  maybeSchedulePSMRetry();
  updateSchedule();
}

void QZMMeasurement::maybeSchedulePSMRetry() {
  const std::shared_ptr<QZMPSMContext> context = ODM1Context_;
  if (!context) return;
  auto config = remoteConfigInstance();
  if (!config) config = QZMRemoteConfig::defaultInstance();
  // The count before the increment sets the exponent. Example with interval 60 and max 4: delays
  // of 60, 120 and 240 seconds, then the fourth failure reaches 4 and only logs the limit.
  std::int32_t failed = context->PSMRetryCount;
  context->PSMRetryCount = failed + 1;
  if (context->PSMRetryCount >= config->maxPSMRetryCount()) {
    monitor()->logWithLevel(4, 23231, "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  if (!context->PSMRetryAlarm) {
    // Made once per context and bound to the worker queue, so the retry runs where every other
    // step runs.
    context->PSMRetryAlarm = QZMAlarm::initWithDispatchQueue(scheduler_->workerQueue(), kRetryAlarmName);
  }
  // std::max keeps a negative stored count from shrinking the delay below the base interval.
  double delay = std::ldexp(config->PSMRetryInterval(), std::max(failed, 0));
  context->PSMRetryAlarm->runAfterDelay(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->retrievePSMResponse();
  });
}

void QZMMeasurement::handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue) {
  if (value.empty()) return;
  double now = foundation::now();
  if (auto database = this->database()) {
    // Session values and ordinary values go to separate rows. Refusals by the store's gate are
    // expected and left unlogged.
    if (auto written = database->updateODMValue(value, isSessionValue ? kODM1SessionValueRow : kODM1ValueRow, now);
        !written.ok() && !QZMSqliteStore::isRefusedByGate(written.error())) {
      monitor()->logWithLevel(1, 23286, "Failed to update ODM value. Error", written.error());
    }
  }
  if (auto text = QZMValue::initWithString(value)) {
    if (auto attribute = QZMUserAttribute::initWithOrigin(kOrigin, kPSMValueProperty, *text, now)) {
      setUserAttributeOnWorkerQueue(*attribute);
    }
  }
  // Marked realtime so it goes out with the next upload rather than waiting like ordinary events.
  if (auto event = QZMEvent::initWithOrigin(kOrigin, false, "_fx", now, 0, QZMDictionary{{"_fxs", "psm"}})) {
    event->setRealtime(true);
    writeEventOnWorkerQueue(*event);
  }
}

void QZMMeasurement::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  // Starts at 1 when nothing is stored or the read fails, otherwise the stored count plus one.
  std::int64_t count = 1;
  if (auto database = this->database()) {
    if (auto stored = database->userAttributeWithName(name); stored.ok() && *stored) {
      count = (*stored)->value.int64Value() + 1;
    }
  }
  if (auto attribute = QZMUserAttribute::initWithOrigin(kOrigin, name, QZMValue::initWithInt64(count),
                                                        foundation::now())) {
    setUserAttributeOnWorkerQueue(*attribute);
  }
}

void QZMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  auto database = this->database();
  if (!database) return;
  double now = foundation::now();

  bool rowExisted = false;
  if (auto row = database->ODMValueWithName(kODM1ValueRow); row.ok() && !row->empty()) {
    rowExisted = true;
    auto setAt = row->find("set_timestamp");
    // fabs treats a clock moved back by the lifetime as expired too. Example: set 100 days ago
    // gives 8640000 >= 7776000, so the row is deleted.
    if (setAt != row->end() && std::fabs(now - setAt->second.doubleValue()) >= kPSMValueLifetime) {
      if (auto deleted = database->deleteODMValueWithName(kODM1ValueRow); !deleted.ok()) {
        monitor()->logWithLevel(4, 23289, "Failed to delete ODM value. Error", deleted.error());
      }
    }
  }

  auto stored = database->userAttributeWithName(kPSMValueProperty);
  // Without the property there is nothing to expire or to copy into the row.
  if (!stored.ok() || !*stored) return;
  const QZMStoredUserAttribute& property = **stored;
  if (std::fabs(now - property.setTimestamp) >= kPSMValueLifetime) {
    auto remove = [&](const QZMStoredUserAttribute& row) {
      if (auto attribute = QZMUserAttribute::fromStored(row)) removeUserAttributeOnWorkerQueue(*attribute);
    };
    remove(property);
    // The counts go with the value, so a later initiation is not refused as "Found existing match"
    // and starts counting from 1.
    for (const char* name : kPSMCountProperties) {
      if (auto count = database->userAttributeWithName(name); count.ok() && *count) remove(**count);
    }
    return;
  }
  // rowExisted stays true even when the row was just deleted as expired, so that row is not
  // recreated in the same pass.
  if (!rowExisted) {
    // The row keeps up with the property it belongs to.
    (void)database->updateODMValue(property.value.description(), kODM1ValueRow, property.setTimestamp);
  }
}

// ---- The conversion service ----

bool QZMMeasurement::isAdsOnDeviceConversionLinked() {
  return QZMUtilities::shared()->classExists(kODCConversionServiceClassName);
}

// Null when the class is absent, its object has another type, or it lacks sharedInstance.
std::shared_ptr<ODCConversionServiceProtocol> QZMMeasurement::conversionServiceFromReflection() {
  if (!isAdsOnDeviceConversionLinked()) return nullptr;
  std::any object = QZMUtilities::classObject(kODCConversionServiceClassName);
  auto* serviceClass = std::any_cast<QZMConversionServiceClass>(&object);
  if (!serviceClass || !serviceClass->sharedInstance) return nullptr;
  return serviceClass->sharedInstance();
}

bool QZMMeasurement::isAlphaAppAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  // Prefers the cached service; a reflected one is used for the check only and not stored.
  auto service = conversionService_ ? conversionService_ : conversionServiceFromReflection();
  // Versions up to 10000 count as early and 10001 upward as the other kind, so exactly one of the
  // two checks holds for a linked service.
  return service && service->versionNumber() <= kAlphaServiceVersionLimit;
}

bool QZMMeasurement::isDralixAdsOnDeviceConversionLinked() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  auto service = conversionService_ ? conversionService_ : conversionServiceFromReflection();
  return service && service->versionNumber() > kAlphaServiceVersionLimit;
}

bool QZMMeasurement::isAdsOnDeviceConversionEnabled() {
  if (!isAdsOnDeviceConversionLinked()) return false;
  auto monitor = ::monitor();
  auto config = remoteConfigInstance();
  if (!config) config = QZMRemoteConfig::defaultInstance();
  // Each disabled reason is logged at level 7, so a disabled service stays quiet outside verbose
  // logging.
  if (!config->adsOnDeviceConversionFeatureEnabled()) {
    monitor->logWithLevel(7, 23275,
                          "Conversion service disabled. Remote config disabled. Check ads account linked to Dralix "
                          "Analytics.");
    return false;
  }
  if (QZMConsentSettingsUtil::isAdStorageDenied()) {
    monitor->logWithLevel(7, 23276, "Conversion service disabled. Ad storage consent is denied.");
    return false;
  }
  monitor->logWithLevel(7, 23277, "Conversion service enabled");
  return true;
}

std::optional<foundation::Date> QZMMeasurement::firstLaunchDate() {
  std::int64_t milliseconds = persistedConfig_->firstOpenTimestampMilliseconds();
  // Zero means no first open was recorded, so the service gets no launch time.
  if (milliseconds == 0) return std::nullopt;
  return foundation::Date{static_cast<double>(milliseconds) / 1000};
}

void QZMMeasurement::checkODM2DependencyOnWorkerQueue() {
  auto monitor = ::monitor();
  // Only logs; nothing here changes which component the lookups use.
  if (isAdsOnDeviceConversionLinked()) {
    if (isDralixAdsOnDeviceConversionLinked() && isQZMPrivateSetMembershipClientLinked()) {
      // Said loudly, but the app keeps running: the lookups work with either
      // component.
      monitor->logWithLevel(1, 23298,
                            "MeasurementDeprecatedOnDeviceConversionException: DralixKestrometerOnDeviceConversion "
                            "(deprecated) framework and DralixAdsOnDeviceConversion framework are both linked into "
                            "the app. Remove the DralixKestrometerOnDeviceConversion (deprecated) framework, which "
                            "is no longer recommended for new development.");
    }
    monitor->logWithLevel(7, 23278, "Conversion service DralixAdsOnDeviceConversion framework is linked");
  } else {
    monitor->logWithLevel(7, 23279,
                          "Conversion service disabled. DralixAdsOnDeviceConversion framework is not linked.");
    if (isQZMPrivateSetMembershipClientLinked()) {
      monitor->logWithLevel(4, 23292,
                            "DralixKestrometerOnDeviceConversion (deprecated) framework is linked. Use the "
                            "DralixAdsOnDeviceConversion framework instead.");
    }
  }
  // Only a log line; this check decides nothing else.
  if (auto config = remoteConfigInstance(); config && !config->isExpired()) {
    monitor->logWithLevel(7, 23280, "Conversion service will not attempt a fetch");
  }
}

void QZMMeasurement::updateAdsOnDeviceConversionMeasurement() {
  if (!isAdsOnDeviceConversionEnabled()) {
    // A disabled service clears any value stored earlier through the empty-value path.
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  // The service is cached after the first successful lookup and reused on later updates.
  if (!conversionService_) conversionService_ = conversionServiceFromReflection();
  if (!conversionService_) {
    monitor()->logWithLevel(1, 23268, "Failed to get the compatible conversion service.");
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  conversionService_->setFirstLaunchTime(firstLaunchDate());
  conversionService_->fetchMeasurementInfoForInteraction(
      ODCInteractionTypeInstallation,
      [weakScheduler = std::weak_ptr<QZMScheduler>(scheduler_), weak = weak_from_this()](
          const std::optional<std::string>& value, const std::optional<foundation::Error>& error) {
        // The service may call back on any thread, so the value hops onto the worker queue. A gone
        // scheduler or engine drops it.
        auto scheduler = weakScheduler.lock();
        if (!scheduler) return;
        scheduler->scheduleOnWorkerQueueBlockID("QZMMeasurement:186", [weak, value, error] {
          if (auto self = weak.lock()) self->handleAdsOnDeviceConversionValue(value, error);
        });
      });
}

void QZMMeasurement::handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                      const std::optional<foundation::Error>& error) {
  auto monitor = ::monitor();
  // On an error the stored value and row are kept as they were.
  if (error) {
    monitor->logWithLevel(1, 23269, "Conversion service failed to fetch measurement info.", *error);
    return;
  }
  auto database = this->database();
  std::optional<QZMStoredUserAttribute> current;
  if (database) {
    // A failed read leaves `current` empty, so an empty value only deletes the row and a non-empty
    // one is written again.
    if (auto stored = database->userAttributeWithName(kODM2ValueProperty); stored.ok()) current = *stored;
  }
  // An empty or missing value removes the property and the row, so a withdrawn conversion is not
  // kept.
  if (!value || value->empty()) {
    if (current) {
      if (auto attribute = QZMUserAttribute::fromStored(*current)) removeUserAttributeOnWorkerQueue(*attribute);
    }
    if (database) (void)database->deleteODMValueWithName(kODM2ValueRow);
    monitor->logWithLevel(7, 23281, "Conversion service returned empty value");
    return;
  }
  // The same value is not rewritten, which avoids another property write and another realtime
  // event.
  if (current && current->value.string() && *current->value.string() == *value) {
    monitor->logWithLevel(7, 23282, "Conversion service returned the same value", std::string(kODM2ValueProperty),
                          *value);
    return;
  }
  double now = foundation::now();
  if (database) {
    // Same gate rule as the first flow: store refusals are expected and go unlogged.
    if (auto written = database->updateODMValue(*value, kODM2ValueRow, now);
        !written.ok() && !QZMSqliteStore::isRefusedByGate(written.error())) {
      monitor->logWithLevel(1, 23290, "Failed to update ODM value. Error", written.error());
    }
  }
  if (auto text = QZMValue::initWithString(*value)) {
    if (auto attribute = QZMUserAttribute::initWithOrigin(kOrigin, kODM2ValueProperty, *text, now)) {
      setUserAttributeOnWorkerQueue(*attribute);
    }
  }
  if (auto event = QZMEvent::initWithOrigin(kOrigin, false, "_fx", now, 0, QZMDictionary{{"_fxs", "psm_dxds"}})) {
    event->setRealtime(true);
    writeEventOnWorkerQueue(*event);
  }
}
