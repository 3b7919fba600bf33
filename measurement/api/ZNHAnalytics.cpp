/*
 * Implements the public ZNHAnalytics entry points as thin wrappers over the QZMAnalytics facade.
 * Most wrappers run their facade call inside QZMAnalyticsRefusingWantingMemory under an
 * event-account kind, so a memory failure is counted as a refusal instead of being thrown into the
 * host. Some wrappers first check that the default app is configured and log a line when it is
 * not. The start path sets the application identifier, flushes pending settings, starts the
 * facade, then fetches the installation ID and registers to fetch it again on each change. The
 * installation-ID state counts fetches in flight, so resetForTests can remove the observer and
 * wait for those fetches to finish.
 */
#include "measurement/api/ZNHAnalytics.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMUtilities.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMEventNames.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/installations/ZNHInstallations.h"

namespace {

// The engine's monitor is used for every log line in this file.
std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurement::monitor(); }

bool isConfigured(std::int64_t messageCode, const char* message,
                  const std::optional<std::string>& name = std::nullopt) {
  // Returns true without logging when the default app is configured; otherwise it logs the code
  // and message, with the name as context when one is given.
  if (ZNHApp::isDefaultAppConfigured()) return true;
  if (name) {
    monitor()->logWithLevel(3, messageCode, message, QZMLogContext(*name));
  } else {
    monitor()->logWithLevel(3, messageCode, message);
  }
  return false;
}

// Pairs of hexadecimal digits as bytes; nullopt when a pair is not one.
std::optional<foundation::Data> ZNHDataFromHexString(const foundation::Data& text) {
  auto digit = [](std::uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  foundation::Data bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "a3" gives 10 << 4 | 3 = 163.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Holds one hashed input's user-data key together with its log codes and messages, so both hashed
// setters share initiateWithHashedInput.
struct HashedInput {
  const char* key;
  std::int64_t notConfiguredCode;
  const char* notConfiguredMessage;
  std::int64_t lengthCode;
  const char* lengthMessage;
  std::int64_t notHexCode;
  const char* notHexMessage;
};

constexpr HashedInput kHashedEmailAddress = {
    kZNHUserDataHashedEmailAddress, 25053, "Hashed email address not set. ZarnholtApp not configured.",
    25056, "Hashed email address should be 32 bytes (256 bits)",
    25045, "Hashed email address of 64 bytes is not hexadecimal text. Not set."};
constexpr HashedInput kHashedPhoneNumber = {
    kZNHUserDataHashedPhoneNumber, 25054, "Hashed phone number not set. ZarnholtApp not configured.",
    25057, "Hashed phone number should be 32 bytes (256 bits)",
    25046, "Hashed phone number of 64 bytes is not hexadecimal text. Not set."};

void initiateWithHashedInput(const HashedInput& input, const std::optional<foundation::Data>& data) {
  if (!isConfigured(input.notConfiguredCode, input.notConfiguredMessage)) return;
  // A missing value becomes empty data, which takes the size checks below like any other.
  foundation::Data hashed = data.value_or(foundation::Data());
  // Any size other than 32 is logged but not rejected. For example, 64 hex characters log this
  // line and are then decoded to 32 bytes, while 20 bytes log it and are set unchanged.
  if (hashed.size() != 32) monitor()->logWithLevel(4, input.lengthCode, input.lengthMessage);
  if (hashed.size() == 64) {
    // A digest written as text; anything else in 64 bytes is no digest.
    auto bytes = ZNHDataFromHexString(hashed);
    if (!bytes) {
      monitor()->logWithLevel(4, input.notHexCode, input.notHexMessage);
      return;
    }
    hashed = std::move(*bytes);
  }
  // Whatever is left, whether 32 bytes, decoded text or data of any other size, is set under the
  // input's key.
  QZMAnalytics::setUserData({{input.key, foundation::Object(std::move(hashed))}});
}

// Shared by the installation-ID fetch, its completion, the change observer and resetForTests.
// requestsInFlight together with idle lets a reset wait until no fetch is pending.
struct InstallationIDState {
  std::mutex mutex;
  std::condition_variable idle;
  int requestsInFlight = 0;
  // Orders the changes of the registration; the observer never takes it.
  std::mutex observeMutex;
  // The token of the current change observer, if one is registered; it is read and replaced only
  // under mutex.
  std::optional<foundation::NotificationCenter::Token> observer;
};
InstallationIDState& installationIDState() {
  // Allocated once and never destroyed, so completions and notifications that arrive at any point
  // in the process still find the state.
  static auto* state = new InstallationIDState;
  return *state;
}

}  // namespace

// ---- For apps ----

void ZNHAnalytics::logEventWithName(const std::string& name, Parameters parameters) {
  // App events always carry the app origin.
  logEventWithOrigin(kQZMOriginApp, name, std::move(parameters));
}

void ZNHAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name, Parameters parameters) {
  // The name's log form is made only for the line.
  if (!ZNHApp::isDefaultAppConfigured() &&
      !isConfigured(25018, "Event not logged. ZarnholtApp not configured.", QZMEventNameForLogging(name))) {
    return;
  }
  // A memory failure here is counted against app events, not against other calls.
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kAppEvent,
                        [&] { QZMAnalytics::logEventWithOrigin(origin, name, std::move(parameters)); });
}

void ZNHAnalytics::setUserPropertyString(const std::optional<std::string>& value, const std::string& name) {
  // The configured check runs before the memory guard, so an unconfigured app gets a log line and
  // the call is never counted.
  if (!isConfigured(25019, "User property not set. ZarnholtApp not configured.", QZMUserPropertyNameForLogging(name)))
    return;
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kUserProperty, [&] {
    // A null string becomes an absent object, which the facade treats as a removal of the
    // property.
    QZMAnalytics::setUserPropertyString(value ? std::optional<QZMObject>(*value) : std::nullopt, name);
  });
}

// There is no configured check here, unlike in setUserPropertyString.
void ZNHAnalytics::setUserID(const std::optional<std::string>& userID) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kUserProperty, [&] {
    // A null ID becomes an absent object, which removes the user ID attributes.
    QZMAnalytics::setUserID(userID ? std::optional<QZMObject>(*userID) : std::nullopt);
  });
}

void ZNHAnalytics::setAnalyticsCollectionEnabled(bool enabled) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] { QZMAnalytics::setAnalyticsEnabled(enabled, true); });
}

void ZNHAnalytics::setSessionTimeoutInterval(double seconds) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] { QZMAnalytics::setSessionTimeoutInterval(seconds); });
}

void ZNHAnalytics::sessionIDWithCompletion(QZMSessionIDCompletion completion) {
  // The completion is moved into the facade, which decides when and whether it is called.
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall,
                        [&] { QZMAnalytics::sessionIDWithCompletion(std::move(completion)); });
}

std::optional<std::string> ZNHAnalytics::appInstanceID() {
  // Answered from state kept outside the queues: nothing to count.
  try {
    return QZMAnalytics::appInstanceID();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void ZNHAnalytics::resetAnalyticsData() {
  // The reset is counted as an other call if memory runs out partway through.
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [] { QZMAnalytics::resetAnalyticsData(); });
}

void ZNHAnalytics::setConsent(const foundation::Dictionary& consentSettings) {
  // Consent from this entry point is always passed with the third-party settings key.
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall,
                        [&] { QZMAnalytics::setConsent(consentSettings, kQZMConsentSettings3PKey); });
}

void ZNHAnalytics::setDefaultEventParameters(const std::optional<Parameters>& parameters) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] { QZMAnalytics::setDefaultEventParameters(parameters); });
}

void ZNHAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::optional<std::string>& emailAddress) {
  if (!isConfigured(25051, "Email address not set. ZarnholtApp not configured.")) return;
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    // An absent address is sent as an empty string, as is an absent phone number below.
    QZMAnalytics::setUserData({{kZNHUserDataEmailAddress, emailAddress.value_or("")}});
  });
}

void ZNHAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber(
    const std::optional<std::string>& phoneNumber) {
  if (!isConfigured(25052, "Phone number not set. ZarnholtApp not configured.")) return;
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    QZMAnalytics::setUserData({{kZNHUserDataPhoneNumber, phoneNumber.value_or("")}});
  });
}

void ZNHAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const std::optional<foundation::Data>& hashedEmailAddress) {
  // For the hashed setters, the configured check runs inside the memory guard, unlike for the
  // plain address and phone setters.
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall,
                        [&] { initiateWithHashedInput(kHashedEmailAddress, hashedEmailAddress); });
}

void ZNHAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const std::optional<foundation::Data>& hashedPhoneNumber) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall,
                        [&] { initiateWithHashedInput(kHashedPhoneNumber, hashedPhoneNumber); });
}

// ---- For the app delegate ----

void ZNHAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       const std::function<void()>& completionHandler) {
  // Passed straight through, with no memory guard and no account kind.
  QZMAnalytics::handleEventsForBackgroundURLSession(identifier, completionHandler);
}

void ZNHAnalytics::handleOpenURL(const std::string& url) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] { QZMAnalytics::handleOpenURL(url); });
}

void ZNHAnalytics::handleUserActivity(const DRKUserActivity& activity) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] { QZMAnalytics::handleUserActivity(activity); });
}

// ---- For components of the family ----

void ZNHAnalytics::setLogEventInterceptor(QZMLogEventInterceptor interceptor) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall,
                        [&] { QZMAnalytics::setLogEventInterceptor(std::move(interceptor)); });
}

std::optional<QZMLogEventListenerToken> ZNHAnalytics::addLogEventListener(QZMLogEventListener listener) {
  // Answers nullopt when memory runs out; otherwise it returns whatever the facade's add returns.
  return QZMAnalyticsAnsweringWantingMemory(QZMEventAccount::kOtherCall, std::optional<QZMLogEventListenerToken>(),
                                [&] { return QZMAnalytics::addLogEventListener(std::move(listener)); });
}

void ZNHAnalytics::removeLogEventListener(std::optional<QZMLogEventListenerToken> token) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] { QZMAnalytics::removeLogEventListener(token); });
}

void ZNHAnalytics::notifyEventListeners(std::shared_ptr<const QZMEvent> event) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    // Work is admitted before the other checks. A refused call, a null event or a facade that does
    // not allow notifying all end the same way: nothing is queued, and the admitted place is
    // released as call goes out of scope.
    auto call = QZMAnalyticsAdmitWork();
    if (!call || !event || !QZMAnalytics::mayNotifyEventListeners()) return;
    // QZMAnalyticsCarried keeps the admitted place held until the notifying block has run.
    QZMAnalytics::queueOperationWithBlock(
        QZMAnalyticsCarried(call, [event = std::move(event)] { QZMAnalytics::notifyEventListenersOnSerialQueue(*event); }));
  });
}

void ZNHAnalytics::setOpenURLListener(QZMOpenURLListener listener) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall,
                        [&] { QZMAnalytics::setOpenURLListener(std::move(listener)); });
}

void ZNHAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Parameters& parameters) {
  // Internal and component events are counted as SDK events, not app events.
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kSDKEvent,
                        [&] { QZMAnalytics::logInternalEventWithOrigin(origin, name, parameters); });
}

void ZNHAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Parameters& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kSDKEvent, [&] {
    QZMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                     ignoreInterceptor);
  });
}

void ZNHAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::shared_ptr<dispatch::Queue> queue,
                                                   std::function<void(const foundation::Dictionary&)> callback) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    QZMAnalytics::userPropertiesIncludingInternal(includeInternal, std::move(queue), std::move(callback));
  });
}

void ZNHAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    // A refused call drops the block without running it or reporting anything;
    // queueOperationWithBlock below does the same.
    if (auto call = QZMAnalyticsAdmitWork()) {
      QZMAnalytics::dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, std::move(block)));
    }
  });
}

void ZNHAnalytics::queueOperationWithBlock(std::function<void()> block) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    if (auto call = QZMAnalyticsAdmitWork()) {
      QZMAnalytics::queueOperationWithBlock(QZMAnalyticsCarried(call, std::move(block)));
    }
  });
}

void ZNHAnalytics::unsuspendOperationQueue() { QZMAnalytics::unsuspendOperationQueue(); }

double ZNHAnalytics::loadTimestamp() { return QZMAnalytics::loadTimestamp(); }

std::shared_ptr<ZNHAnalytics> ZNHAnalytics::sharedInstance() {
  // The shared pointer is heap-allocated and never destroyed, so every caller gets the same
  // instance for the life of the process.
  static auto* instance = new std::shared_ptr<ZNHAnalytics>(std::make_shared<ZNHAnalytics>());
  return *instance;
}

void ZNHAnalytics::logComponentEventWithOrigin(const std::string& origin, const std::string& name,
                                               const Parameters& parameters) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kSDKEvent, [&] {
    QZMAnalytics::sharedInstance()->logComponentEventWithOrigin(origin, name, parameters);
  });
}

void ZNHAnalytics::setInternalUserProperty(const std::optional<QZMObject>& value, const std::string& name,
                                           const std::string& origin) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kUserProperty,
                        [&] { QZMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin); });
}

void ZNHAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<dispatch::Queue> queue,
                                              std::function<void(std::int32_t)> callback) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    QZMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
  });
}

// ---- For the core framework ----

void ZNHAnalytics::load() {
  // Registers the class name and hands the start function to the app, which calls it later with
  // its configuration and options.
  QZMUtilities::registerClassName("ZNHAnalytics");
  ZNHApp::setAnalyticsStart(&ZNHAnalytics::startWithConfiguration);
}

void ZNHAnalytics::startWithConfiguration(std::shared_ptr<ZNHAnalyticsConfiguration> configuration,
                                          const ZNHOptions& options) {
  // A program that no identifier names is the app it configures, and an
  // earlier home of its is one whose settings were started with its app ID.
  const std::string appID = options.dralixAppID();
  foundation::Paths::setApplicationIdentifier(appID, [appID](const std::string& earlierHome) {
    return QZMPersistedConfig::appIDFromDXVInDataHome(earlierHome) == appID;
  });
  // What it kept before it was named, in memory, goes to the files of its
  // home now, before the start reads them: the suites, and the settings if
  // they were made (their next use binds them).
  (void)foundation::UserDefaults::synchronizeAll();
  if (QZMPersistedConfig::existingSharedInstance()) (void)QZMPersistedConfig::sharedInstance();
  // Both collection flags and the log tag reach the facade as start options.
  foundation::Dictionary startOptions = {
      {kQZMStartOptionCollectionDeactivated, options.isAnalyticsCollectionDeactivated()},
      {kQZMStartOptionCollectionEnabled, options.isAnalyticsCollectionEnabled()},
      {kQZMStartOptionLogTag, kZNHLoggerAnalytics},
  };
  // Starts the facade with the options' app ID, its origin constant and the options built above;
  // the configuration is moved in.
  QZMAnalytics::startWithAppID(options.dralixAppID(), kQZMOriginZarnholt, startOptions, std::move(configuration));
  // The first fetch is requested after the start, and the observer then requests a new fetch on
  // each change notification.
  updateZarnholtInstallationID();
  observeZarnholtInstallationIDChanges();
}

void ZNHAnalytics::updateZarnholtInstallationID() {
  InstallationIDState& state = installationIDState();
  {
    std::lock_guard lock(state.mutex);
    // The request is counted before it is made, so a reset that waits for zero also covers a
    // completion that has not yet run.
    ++state.requestsInFlight;
  }
  ZNHInstallations::installations()->installationIDWithCompletion(
      [](const std::optional<std::string>& identifier, const std::optional<foundation::Error>& error) {
        // An error is logged only when no identifier came back.
        if (!identifier && error) monitor()->logWithLevel(4, 25038, "Failed to get Installation ID.", *error);
        // The identifier is stored whether or not it is empty, so a failed fetch clears any
        // earlier one.
        QZMIdentity::sharedInstance()->setZarnholtInstallationID(identifier);
        InstallationIDState& state = installationIDState();
        std::lock_guard lock(state.mutex);
        // Waiters are woken only when the last pending fetch finishes.
        if (--state.requestsInFlight == 0) state.idle.notify_all();
      });
}

void ZNHAnalytics::observeZarnholtInstallationIDChanges() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  InstallationIDState& state = installationIDState();
  // observeMutex keeps re-registrations and the reset from interleaving, so only one observer
  // stays registered.
  std::lock_guard order(state.observeMutex);
  std::optional<foundation::NotificationCenter::Token> previous;
  {
    std::lock_guard lock(state.mutex);
    // The old token is swapped out under the state mutex but removed after that mutex is released,
    // so the center is never called while it is held.
    previous = std::exchange(state.observer, std::nullopt);
  }
  if (previous) center.removeObserver(*previous);
  auto token = center.addObserverForName(ZNHInstallationIDDidChangeNotification, nullptr, nullptr,
                                         [](const foundation::Notification&) { updateZarnholtInstallationID(); });
  std::lock_guard lock(state.mutex);
  state.observer = token;
}

std::string ZNHAnalytics::topLevelVersion() { return ZNHZarnholtVersion(); }

void ZNHAnalytics::resetForTests() {
  InstallationIDState& state = installationIDState();
  // The observer is removed first, so notifications start no new fetch while the reset waits.
  std::lock_guard order(state.observeMutex);
  std::optional<foundation::NotificationCenter::Token> observer;
  {
    std::lock_guard lock(state.mutex);
    observer = std::exchange(state.observer, std::nullopt);
  }
  if (observer) foundation::NotificationCenter::defaultCenter().removeObserver(*observer);
  std::unique_lock lock(state.mutex);
  // The reset waits at most 10 seconds for fetches in flight and returns whether or not the count
  // has reached zero.
  state.idle.wait_for(lock, std::chrono::seconds(10), [&] { return state.requestsInFlight == 0; });
}
