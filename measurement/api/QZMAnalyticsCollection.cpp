/*
 * Implements the facade's collection switch, session settings, app instance ID and reset, screen
 * name, default parameters, user data and incoming links. Each public call first asks to be
 * admitted, with a charge that estimates what it copies, and returns without effect when refused.
 * Admitted work is carried with its call either straight to the serial queue or through the
 * operation queue until start. The collection flag and the open-URL listener live in the shared
 * state behind its mutex. Reset bookkeeping is written on the caller's thread before the engine's
 * wipe is queued, so the next start can retry a wipe that fails.
 */
#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "platform/foundation/Clock.h"
#include "platform/utilities/DRKNetwork.h"

// ---- Collection ----

bool QZMAnalytics::analyticsEnabled() {
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  std::lock_guard lock(state.mutex);
  return state.analyticsEnabled;
}

void QZMAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void QZMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  auto call = QZMAnalyticsAdmitWork();
  if (!call) return;
  dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, [enabled, persistSetting] {
    // Persisted before the deactivation check, so the stored state (1 enabled, 2 disabled) changes
    // for later launches even when this run refuses to enable.
    if (persistSetting) QZMPersistedConfig::sharedInstance()->setMeasurementEnabledState(enabled ? 1 : 2);
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    {
      std::lock_guard lock(state.mutex);
      // Deactivation at start lasts for the whole process: an enable leaves both the flag and the
      // engine untouched, while a disable still goes through.
      if (state.collectionDeactivated && enabled) return;
      state.analyticsEnabled = enabled;
    }
    if (auto engine = QZMMeasurement::sharedInstance()) engine->setEnabled(enabled);
  }));
}

// ---- Sessions ----

void QZMAnalytics::setSessionTimeoutInterval(double seconds) {
  auto call = QZMAnalyticsAdmitWork();
  if (!call) return;
  dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, [seconds] {
    auto monitor = QZMAnalyticsMonitor();
    // NaN counts as negative: stored, no session would ever expire.
    if (!(seconds >= 0)) {
      monitor->logWithLevel(4, 25060, "Session timeout interval cannot be set to a negative value");
      return;
    }
    auto engine = QZMMeasurement::sharedInstance();
    // Before the engine's components run, the value is kept in the persisted config for later;
    // after that the engine takes it directly.
    if (engine && engine->didInitializeComponents()) {
      engine->setSessionTimeoutInterval(seconds);
    } else {
      QZMPersistedConfig::sharedInstance()->setSessionTimeoutValue(foundation::Object(seconds));
    }
    monitor->logWithLevel(7, 25059, "Session timeout interval set. (s)", QZMLogContext(seconds));
  }));
}

void QZMAnalytics::sessionIDWithCompletion(QZMSessionIDCompletion completion) {
  // An empty completion cannot be answered, so the call is only logged.
  if (!completion) {
    // Taken, as every call is that is not refused.
    (void)QZMAnalyticsAdmitCall();
    QZMAnalyticsMonitor()->logWithLevel(1, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  auto call = QZMAnalyticsAdmitWork();
  if (!call) {
    // Answered at once: handed to a queue, the answers of refused calls
    // would pile up there without bound.
    completion(0, qzm_errorWithCode(13, "Analytics busy: too many calls wait"));
    return;
  }
  // Always answered later, on the global queue, whoever answers; the call
  // keeps its place until its answer has been given.
  QZMSessionIDCompletion answer = [completion, call](std::int64_t sessionID,
                                                     const std::optional<foundation::Error>& error) {
    dispatch::Queue::global()->async([completion, call, sessionID, error] { completion(sessionID, error); });
  };
  dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, [answer] {
    auto engine = QZMMeasurement::sharedInstance();
    if (engine && engine->didInitializeComponents()) {
      engine->sessionIDWithCompletion(answer);
    } else {
      // Error 13 covers both a refused call and an engine not yet initialized; only the message
      // tells them apart.
      answer(0, qzm_errorWithCode(13, "Analytics uninitialized"));
    }
  }));
}

// ---- Identity and reset ----

std::optional<std::string> QZMAnalytics::appInstanceID() {
  // Denied analytics storage hides every ID, even one stored after a reset. Otherwise a non-empty
  // post-reset ID wins over the identity's current one.
  if (QZMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  if (auto afterReset = appInstanceIDAfterReset(); afterReset && !afterReset->empty()) return afterReset;
  return QZMIdentity::sharedInstance()->appInstanceID();
}

void QZMAnalytics::resetAnalyticsData() {
  auto call = QZMAnalyticsAdmitWork();
  if (!call) return;
  // This bookkeeping is written before the new ID exists. A call that then fails to generate one
  // still leaves the retry count raised and first_open requested.
  setLoadTimestamp(foundation::now());
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  std::optional<std::string> appInstanceID = QZMIdentity::randomAppInstanceID();
  if (!appInstanceID || appInstanceID->empty()) {
    QZMAnalyticsMonitor()->logWithLevel(1, 25039, "Cannot generate a new app instance ID");
    return;
  }
  // With storage denied, the new ID is neither stored nor handed to the engine, which then resets
  // with nullopt.
  if (QZMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    appInstanceID.reset();
  } else {
    setAppInstanceIDAfterReset(appInstanceID);
  }
  // Consent is changed at the call, so the reset's part in it is too.
  QZMMeasurement::wipeAdPersonalizationConsent();
  // Among the conditional user properties handed over, so that the caller
  // no longer sees the ones its reset wipes.
  QZMConditionalUserPropertyController::sharedInstance()->handOverWipe([appInstanceID, call] {
    queueOperationWithBlock(QZMAnalyticsCarried(call, [appInstanceID] {
      // Told by the reset itself, which runs later when this queue stopped
      // waiting for it.
      auto finish = [appInstanceID](bool wiped) {
        if (!wiped) {
          QZMAnalyticsMonitor()->logWithLevel(1, 25037, "Failed to reset Analytics data");
          return;
        }
        setResetRetryCount(0);
        // Cleared only while it still holds this reset's ID, because a later reset may have stored
        // a newer one that must survive this finish.
        if (appInstanceID && appInstanceIDAfterReset() == appInstanceID) setAppInstanceIDAfterReset(std::nullopt);
      };
      auto engine = QZMAnalyticsEngineForCall("resetAnalyticsData");
      // Without an engine the wipe counts as failed, so the raised retry count stays for the next
      // start.
      if (!engine) return finish(false);
      engine->resetAnalyticsDataWithAppInstanceID(appInstanceID, finish);
    }));
  });
}

// ---- Screens, default parameters and user data ----

void QZMAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  if (!dispatch::isMainThread()) {
    QZMAnalyticsMonitor()->logWithLevel(3, 25025,
                                        "setScreenName:screenClass: must be called from the main thread to ensure "
                                        "that events are associated with the intended screen.");
    return;
  }
  QZMScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass);
}

void QZMAnalytics::setDefaultEventParameters(const std::optional<QZMDictionary>& parameters) {
  // Copies wait on the operation queue, the serial queue and the worker's.
  auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge +
                                    (parameters ? 2 * QZMAnalyticsCharge("", *parameters) : 0));
  if (!call) return;
  queueOperationWithBlock(QZMAnalyticsCarried(call, [parameters] {
    if (auto engine = QZMAnalyticsEngineForCall("setDefaultEventParameters")) {
      engine->setDefaultEventParameters(parameters);
    }
  }));
}

void QZMAnalytics::setUserData(const Dictionary& userData) {
  // Copies wait on the operation queue, the serial queue and the worker's.
  std::int64_t bytes = 0;
  for (const auto& [key, value] : userData) {
    bytes += 96 + static_cast<std::int64_t>(key.size());
    if (const std::string* text = value.string()) bytes += static_cast<std::int64_t>(text->size());
    if (const foundation::Data* data = value.data()) bytes += static_cast<std::int64_t>(data->size());
  }
  auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge + 3 * bytes);
  if (!call) return;
  // The pause gives the engine time to take the user data before later queued calls run.
  queueOperationWithBlockThenPause(QZMAnalyticsCarried(call, [userData] { setUserDataOnSerialQueue(userData); }));
}

void QZMAnalytics::setUserDataOnSerialQueue(const Dictionary& userData) {
  // Collection is checked when the block runs, not at the call, so a disable that reached the
  // serial queue first drops the data.
  if (!analyticsEnabled()) {
    QZMAnalyticsMonitor()->logWithLevel(4, 25044, "Analytics is disabled. User data not set.");
    return;
  }
  if (auto engine = QZMAnalyticsEngineForCall("setUserData")) engine->setUserData(userData);
}

// ---- Links ----

void QZMAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       const std::function<void()>& completionHandler) {
  DRKNetwork::handleEventsForBackgroundURLSessionID(identifier, completionHandler);
}

void QZMAnalytics::handleOpenURL(const std::string& url) {
  // The URL waits on the serial queue and the worker's.
  auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge + 3 * static_cast<std::int64_t>(url.size()));
  if (!call) return;
  // Stamped at the call, so the link's time is when it arrived, not when the serial queue reaches
  // it.
  double timestamp = foundation::now();
  // Debug mode is applied on the caller's thread, whether or not an engine exists yet.
  QZMMeasurement::handleKRPXDebugModeWithURL(url);
  dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, [url, timestamp] {
    if (auto engine = QZMMeasurement::sharedInstance()) engine->handleNonFirstOpenEventURL(url, timestamp);
    QZMOpenURLListener listener;
    {
      QZMAnalyticsState& state = QZMAnalyticsSharedState();
      std::lock_guard lock(state.mutex);
      // Copied under the lock and called after the lock is released, so the listener runs without
      // holding the state's mutex.
      listener = state.openURLListener;
    }
    if (listener) listener(url);
  }));
}

void QZMAnalytics::handleUserActivity(const DRKUserActivity& activity) {
  auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge + 3 * static_cast<std::int64_t>(activity.activityType.size() +
                                                                                    activity.webpageURL.size()));
  if (!call) return;
  double timestamp = foundation::now();
  dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, [activity, timestamp] {
    // Unlike handleOpenURL, a user activity reaches only the engine; the open-URL listener does
    // not hear it.
    auto link = QZMMeasurement::deepLinkFromUserActivity(activity);
    if (!link || link->empty()) return;
    if (auto engine = QZMMeasurement::sharedInstance()) engine->handleNonFirstOpenEventURL(*link, timestamp);
  }));
}

void QZMAnalytics::setOpenURLListener(QZMOpenURLListener listener) {
  auto call = QZMAnalyticsAdmitWork();
  if (!call) return;
  dispatchAsyncOnSerialQueue(QZMAnalyticsCarried(call, [listener = std::move(listener)] {
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    // Declared before the lock guard, so the replaced listener is destroyed after the mutex is
    // released.
    QZMOpenURLListener replaced;
    std::lock_guard lock(state.mutex);
    replaced = std::exchange(state.openURLListener, listener);
  }));
}
