// Test support for the facade: an engine that records what the facade hands
// it, a screen-view reporter with a screen of the test's choosing, and a host
// fixture that installs both before the app is configured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/dispatch/Queue.h"
#include "testing/MeasurementHost.h"

namespace testkit {

// One record per logEventWithOrigin call, with the arguments copied in the order they arrive. Only
// the interceptor is moved into the record.
struct HandedEvent {
  std::string origin;
  bool isPublic = false;
  std::string name;
  QZMDictionary parameters;
  double timestamp = 0;
  bool enabled = false;
  bool ignoreEnabled = false;
  bool ignoreInterceptor = false;
  QZMLogEventInterceptor interceptor;
  QZMDictionary screenParameters;
};

// set is true when the record comes from setUserAttribute and false when it comes from
// removeUserAttribute. The other fields are copied from the attribute at call time.
struct HandedAttribute {
  bool set;  // else removed
  std::string origin;
  std::string name;
  QZMValue value;
};

// An engine whose facade-facing overrides append their arguments to lists guarded by one mutex, or
// give fixed answers. A reset still runs the base class path and reaches the wipe below. Tests
// read copies of the lists through the getters.
class RecordingEngine : public QZMMeasurement {
 public:
  // The constructor is private, so make_shared cannot reach it and the pointer is built with new.
  // finishInitialization runs before returning, so every caller gets a finished engine.
  static std::shared_ptr<RecordingEngine> make(bool enabled = true) {
    auto scheduler = QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel);
    auto engine = std::shared_ptr<RecordingEngine>(new RecordingEngine(scheduler, enabled));
    engine->finishInitialization();
    return engine;
  }

  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const QZMDictionary& parameters, double timestamp, bool enabled, bool ignoreEnabled,
                          bool ignoreInterceptor, QZMLogEventInterceptor interceptor,
                          const QZMDictionary& addedScreenParameters) override {
    {
      // The lock is released before listeners are notified. std::mutex is not recursive, so a
      // listener that called events() while it was held would deadlock.
      std::lock_guard lock(mutex_);
      events_.push_back({origin, isPublicEvent, name, parameters, timestamp, enabled, ignoreEnabled,
                         ignoreInterceptor, std::move(interceptor), addedScreenParameters});
    }
    // As the engine does once an event is written.
    if (notifiesListeners) {
      // Listeners hear of events only while notifiesListeners is set. It starts false, so by
      // default events are recorded silently.
      QZMAnalytics::notifyEventListeners(QZMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, parameters));
    }
  }
  // Every call is appended, including an empty optional. Tests can therefore check both the order
  // and the count of clears and sets.
  void setDefaultEventParameters(const std::optional<QZMDictionary>& parameters) override {
    std::lock_guard lock(mutex_);
    defaultParameters_.push_back(parameters);
  }
  void setUserAttribute(const QZMUserAttribute& attribute) override { recordAttribute(true, attribute); }
  void removeUserAttribute(const QZMUserAttribute& attribute) override { recordAttribute(false, attribute); }
  // Returns whatever the test stored in npa. It is nullopt until set.
  std::optional<std::int64_t> shouldDisableAdPersonalization() override { return npa; }
  void userPropertiesIncludingInternal(bool includeInternal,
                                       std::function<void(const foundation::Dictionary&)> callback) override {
    // The callback runs synchronously, on the calling thread. The fixed answer echoes
    // includeInternal, so a test can see which flag reached the engine.
    if (userPropertiesAnswer) {
      callback(*userPropertiesAnswer);
      return;
    }
    callback({{"plan", "pro"}, {"internal", includeInternal}});
  }
  void setSessionTimeoutInterval(double seconds) override {
    std::lock_guard lock(mutex_);
    sessionTimeouts_.push_back(seconds);
  }
  // Completes synchronously with session ID 1234 and no error.
  void sessionIDWithCompletion(QZMSessionIDCompletion completion) override { completion(1234, std::nullopt); }
  // A reset takes the engine's own road to the worker queue; only the wipe
  // there is the test's, and of the data it wipes the conditional user
  // properties alone, which the connector answers.
  void resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                          std::function<void(bool)> done) override {
    {
      // The reset is recorded before the base path runs, so it appears in resets() even if done is
      // never called.
      std::lock_guard lock(mutex_);
      resets_.push_back(appInstanceID);
    }
    QZMMeasurement::resetAnalyticsDataWithAppInstanceID(appInstanceID, std::move(done));
  }
  foundation::Status wipeoutAnalyticsDataAndResetComponents() override {
    // With resetSucceeds false, error code 3 is returned before the database is touched.
    if (!resetSucceeds) return qzm_errorWithCode(3, "The test's wipe fails");
    if (auto db = database()) {
      // A failed listing returns its error. When there is no database, the wipe succeeds with
      // nothing deleted.
      auto stored = db->conditionalUserPropertiesWithPrefix("", "");
      if (!stored.ok()) return stored.error();
      // Each delete's result is discarded, so one failed deletion does not fail the wipe.
      for (const auto& property : *stored) (void)db->deleteConditionalUserPropertyWithName(property.name);
    }
    return {};
  }
  void handleNonFirstOpenEventURL(const std::string& url, double timestamp) override {
    std::lock_guard lock(mutex_);
    openedURLs_.emplace_back(url, timestamp);
  }
  void setUserData(const foundation::Dictionary& userData) override {
    std::lock_guard lock(mutex_);
    userData_.push_back(userData);
  }

  // Returns a copy taken under the lock, so a test can iterate while engine threads keep
  // appending.
  std::vector<HandedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Builds the names from one copy made by events(), so the lock is taken only once.
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : events()) names.push_back(event.name);
    return names;
  }
  std::vector<HandedAttribute> attributes() const {
    std::lock_guard lock(mutex_);
    return attributes_;
  }
  std::vector<std::optional<QZMDictionary>> defaultParameters() const {
    std::lock_guard lock(mutex_);
    return defaultParameters_;
  }
  std::vector<double> sessionTimeouts() const {
    std::lock_guard lock(mutex_);
    return sessionTimeouts_;
  }
  std::vector<std::optional<std::string>> resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::vector<std::pair<std::string, double>> openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
  }
  std::vector<foundation::Dictionary> userData() const {
    std::lock_guard lock(mutex_);
    return userData_;
  }

  // Read directly by shouldDisableAdPersonalization, without the mutex.
  std::optional<std::int64_t> npa;
  // Atomic because the wipe reads it off the test's thread.
  std::atomic<bool> resetSucceeds{true};
  // Whether the event listeners hear of each event handed over.
  std::atomic<bool> notifiesListeners{false};
  // Replaces the fixed answer to user-property queries.
  std::optional<foundation::Dictionary> userPropertiesAnswer;

 private:
  // The alarm runs on the same scheduler's worker queue as the engine. The persisted config is the
  // process-wide shared instance, and enabled is passed through from make.
  RecordingEngine(std::shared_ptr<QZMScheduler> scheduler, bool enabled)
      : QZMMeasurement(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance(), nullptr, scheduler,
                       QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName),
                       kTestAppID, enabled, false, std::nullopt, nullptr) {}

  // Origin, name and value are copied at call time, so later changes to the attribute do not alter
  // the record.
  void recordAttribute(bool set, const QZMUserAttribute& attribute) {
    std::lock_guard lock(mutex_);
    attributes_.push_back({set, attribute.origin(), attribute.name(), attribute.value()});
  }

  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<HandedEvent> events_;
  std::vector<HandedAttribute> attributes_;
  std::vector<std::optional<QZMDictionary>> defaultParameters_;
  std::vector<double> sessionTimeouts_;
  std::vector<std::optional<std::string>> resets_;
  std::vector<std::pair<std::string, double>> openedURLs_;
  std::vector<foundation::Dictionary> userData_;
};

// A screen the test chooses, and the screen views the app logs itself.
class ScreenOfTheTest : public QZMScreenViewReporter {
 public:
  // Records the parameters and timestamp of each screen view the app logs. The account entry is
  // taken and dropped, so it is released when this returns.
  void trackScreenWithParameters(const QZMDictionary& parameters, double timestamp,
                                 QZMEventAccount::Entry) override {
    std::lock_guard lock(mutex_);
    tracked_.emplace_back(parameters, timestamp);
  }
  // Returns a copy of the current screen, which stays empty until setScreen or setScreenName is
  // called.
  QZMDictionary screenParameters() override {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  void setScreenName(const std::optional<std::string>& screenName,
                     const std::optional<std::string>& /*screenClass*/) override {
    std::lock_guard lock(mutex_);
    // Only the "_sn" key is written; other keys the test set are kept. The screen class is
    // ignored, and an absent name is stored as an empty string rather than removing the key.
    screen_["_sn"] = screenName.value_or("");
  }
  // Replaces the whole screen dictionary, including any "_sn" set earlier.
  void setScreen(QZMDictionary screen) {
    std::lock_guard lock(mutex_);
    screen_ = std::move(screen);
  }
  std::vector<std::pair<QZMDictionary, double>> tracked() const {
    std::lock_guard lock(mutex_);
    return tracked_;
  }

 private:
  mutable std::mutex mutex_;
  QZMDictionary screen_;
  std::vector<std::pair<QZMDictionary, double>> tracked_;
};

// A host whose engine records; configureWithRecordingEngine() starts it.
class FacadeTest : public MeasurementHost {
 protected:
  // The reporter is shared after the host's own setup, so every test has it, even one that never
  // configures.
  void SetUp() override {
    MeasurementHost::SetUp();
    screen = std::make_shared<ScreenOfTheTest>();
    QZMScreenViewReporter::setSharedInstance(screen);
  }

  // Installs the recording engine, then configures the app.
  void configureWithRecordingEngine(bool enabled = true) {
    // ASSERT_TRUE in a void helper only returns from this helper. A caller continues after a
    // failed configure unless it checks HasFatalFailure.
    recorder = RecordingEngine::make(enabled);
    QZMMeasurementBase::setSharedInstance(recorder);
    ASSERT_TRUE(configure().ok());
  }

  // The error events the facade logged, as (code, name) pairs.
  std::vector<std::pair<std::int64_t, std::string>> errorEvents() const {
    // Must run after configureWithRecordingEngine, because recorder is null until then. An error
    // event without "_err" gives code -1, and one without "_ev" gives an empty name.
    std::vector<std::pair<std::int64_t, std::string>> errors;
    for (const auto& event : recorder->events()) {
      if (event.name != "_err") continue;
      auto code = event.parameters.find("_err");
      auto name = event.parameters.find("_ev");
      errors.emplace_back(code == event.parameters.end() ? -1 : code->second.plainObject().int64Value(),
                          name == event.parameters.end() ? "" : name->second.plainObject().description());
    }
    return errors;
  }

  std::shared_ptr<RecordingEngine> recorder;
  std::shared_ptr<ScreenOfTheTest> screen;
};

}  // namespace testkit
