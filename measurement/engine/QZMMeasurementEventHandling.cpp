/*
 * Takes an event on the worker queue through the checks and changes it needs before it is written.
 * handleInternalEventOnWorkerQueue adds the stored default parameters and keeps a copy for
 * listeners. handleEventOnWorkerQueue then does the following in order: drops events while
 * analytics is disabled, filters them by the allowlist, lets background events start or extend a
 * session, and drops duplicate subscription purchases and repeated rollout values. It also adds
 * rollouts to app exceptions, writes a rollout event after each session start, and runs the remote
 * config's editing program before writing the event and any events the program created. The
 * persisted rollout value is shared state: "_ssr" events set it, while "_s" and "_ae" events read
 * it.
 */
#include <algorithm>
#include <memory>
#include <string>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/engine/reporters/QZMSessionReporter.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/model/QZMEventNames.h"
#include "platform/foundation/Clock.h"

// Names compared as views: their sizes first, without measuring the literal.
using namespace std::string_view_literals;

namespace {

// Points into the event's own parameter map, so the result lives only as long as the event and its
// parameters stay unchanged; nullptr when the name is absent.
const QZMValue* parameter(const QZMEvent& event, std::string_view name) {
  auto it = event.parameters().find(name);
  return it == event.parameters().end() ? nullptr : &it->second;
}

// An event a program queued: non-public, its origin from "_o" when that is
// text.
std::unique_ptr<QZMEvent> eventFromEditingItem(const QZMPEvent& item) {
  // Used when "_o" is missing or is not text.
  std::string origin = "app";
  if (const foundation::Object* given = item.parameterForName("_o"); given && given->isString()) {
    origin = *given->string();
  }
  QZMDictionary parameters(item.parameters().begin(), item.parameters().end());
  return QZMEvent::initWithOrigin(origin, false, item.name(), item.timestamp(), 0, parameters);
}

}  // namespace

void QZMMeasurement::handleEventOnWorkerQueue(std::unique_ptr<QZMEvent> event) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!event) return;
  // Held across every step below, the writes included, until the method returns.
  const QZMDatabase::SharedLook look(database());
  if (!isEnabled()) {
    // A start that failed is no choice of the host's: the event is lost to
    // it, and told among the unwritten at the exit.
    if (startFailed_) QZMEventAccount::takeHandled().keepUnwritten();
    monitor()->logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // A null result means the allowlist dropped the event.
  event = eventAfterSafelistingEvent(std::move(event));
  if (!event) return;
  // Runs before the duplicate checks, so an event they drop can still start or extend a session.
  processSessionFromEvent(*event);
  // The subscription check returns true to keep the event and the rollout check returns true to
  // drop it, hence their opposite tests.
  if (!dedupeSubscriptionEvent(*event) || shouldDropDuplicatedSessionStartWithRolloutEvent(*event)) return;
  // Never null: the result is either the event itself or its copy with "_ffr".
  event = appExceptionEventWithZarnholtFeatureRollouts(std::move(event));
  // For "_s" this writes the "_ssr" event ahead of the session start itself.
  writeSessionStartEventOnWorkerQueue(*event);

  auto config = remoteConfigInstance();
  std::shared_ptr<QZMPEventEditing> editing = config ? config->eventEditing() : nullptr;
  // Without a config or an editing program, the event goes straight to its write.
  if (!editing) {
    writeEventOnWorkerQueue(std::move(event));
    updateScheduleAfterEventOnWorkerQueue();
    return;
  }
  QZMPError error;
  editing->handleEvent(event->editEvent(), error);
  // A failed program still costs nothing of the event: it is written unedited, but no created
  // events follow and the schedule is not updated.
  if (error) {
    const std::string name = event->name();
    writeEventOnWorkerQueue(std::move(event));
    monitor()->logWithLevel(1, 23223, "Event editing failed. Event name", QZMEventNameForLogging(name));
    return;
  }
  if (editing->hasEdits()) {
    auto edited = QZMEvent::eventFromEditEvent(editing->eventContext().outputEvent().editEvent());
    // The edit is taken only when it rebuilds into an event and its timestamp is acceptable
    // against the current time.
    if (edited && QZMIsAcceptableEventTime(edited->timestamp(), foundation::now())) {
      event = std::move(edited);
    } else {
      // A program that made the event invalid loses its edits, not the event.
      monitor()->logWithLevel(1, 23295, "Edited event is invalid. Unedited event logged. Event name",
                            QZMEventNameForLogging(event->name()));
    }
  }
  // Copied first: writing may run the program again.
  std::vector<QZMPEvent> created;
  if (editing->hasCreatedEvents()) created = editing->eventContext().eventsToLog();
  writeEventOnWorkerQueue(std::move(event));
  // Created events follow the one that triggered them, each only if its time is accepted.
  for (const QZMPEvent& item : created) {
    auto made = eventFromEditingItem(item);
    if (made && acceptsEventTimeOnWorkerQueue(*made)) writeEventOnWorkerQueue(std::move(made));
  }
  updateScheduleAfterEventOnWorkerQueue();
}

void QZMMeasurement::handleInternalEventOnWorkerQueue(std::unique_ptr<QZMEvent> event) {
  // An event whose time is refused gets neither defaults nor a listener notice.
  if (!event || !acceptsEventTimeOnWorkerQueue(*event)) return;
  // "_err" events never receive the default parameters.
  if (event->name() != "_err"sv) {
    if (auto defaults = persistedConfig()->defaultEventParameters(); defaults && !defaults->empty()) {
      QZMDictionary parameters(defaults->begin(), defaults->end());
      // For "_cmp", the DXD keys are removed from the defaults before they are applied.
      if (event->name() == "_cmp"sv) parameters = QZMParametersRemovingDxdKeys(parameters);
      event->applyParameters(parameters, true);
    }
  }
  // With no listeners to notify, no copy is made.
  if (!QZMAnalytics::mayNotifyEventListeners()) {
    handleEventOnWorkerQueue(std::move(event));
    return;
  }
  // Copied before handling takes ownership, so listeners hear of the event even when a later check
  // drops it.
  std::shared_ptr<const QZMEvent> handled = event->copy();
  handleEventOnWorkerQueue(std::move(event));
  if (handled) notifyEventListenersInOrder(std::move(handled));
}

std::unique_ptr<QZMEvent> QZMMeasurement::eventAfterSafelistingEvent(std::unique_ptr<QZMEvent> event) {
  const SafelistedEvents& allowlist = safelistedEvents();
  // A missing or empty allowlist lets every event through unchanged.
  if (!allowlist || allowlist->empty()) return event;
  if (std::find(allowlist->begin(), allowlist->end(), event->name()) != allowlist->end()) {
    // A listed event is replaced by a copy marked with "qvz_safelisted" set to 1.
    QZMParameters parameters = event->parameters();
    parameters.insert_or_assign("qvz_safelisted", QZMValue::initWithInt64(1));
    return event->copyWithParameters(parameters);
  }
  monitor()->logWithLevel(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin", event->name(),
                          event->origin());
  // nullptr tells the caller to stop handling.
  return nullptr;
}

void QZMMeasurement::processSessionFromEvent(const QZMEvent& event) {
  // While the app is active, sessions are left alone here and "extend_session" is ignored.
  if (QZMScreenViewReporter::sharedInstance()->isAppActive()) return;
  if (const QZMValue* extend = parameter(event, "extend_session")) {
    // Only the integer 1 counts. Any other value is only logged and stays in the event.
    if (extend->isInt64() && extend->int64Value() == 1) {
      // An expired session starts anew at the event's own timestamp, while a live one is extended.
      if (isSessionExpired()) {
        reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else {
        extendSession();
      }
    } else {
      monitor()->logWithLevel(3, 23179,
                            "extend_session is a reserved parameter. To extend or start a session in the background, "
                            "set an event parameter {@'extend_session': @1}");
    }
  }
  // Checked again, since the start above may have ended the expiry.
  if (!isSessionExpired()) return;
  auto db = database();
  if (!db) return;
  struct SessionProperty {
    const char* name;
    std::int64_t code;
    const char* message;
  };
  static constexpr SessionProperty kSessionProperties[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192, "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // Properties no longer stored need no transaction to go: every event of
  // an expired session after the first finds none.
  const bool anyStored = std::any_of(std::begin(kSessionProperties), std::end(kSessionProperties),
                                     [&](const SessionProperty& property) {
                                       auto stored = db->containsUserAttributeWithName(property.name);
                                       // A failed lookup counts as stored, so the delete is tried
                                       // rather than skipped.
                                       return !stored || *stored;
                                     });
  if (!anyStored) return;
  (void)db->performTransaction([&] {
    for (const SessionProperty& property : kSessionProperties) {
      // Stops at the first failed delete, logging that property's code and returning false; the
      // transaction's result is ignored.
      if (foundation::Status deleted = db->deleteUserAttributeWithName(property.name); !deleted) {
        monitor()->logWithLevel(2, property.code, property.message, deleted.error());
        return false;
      }
    }
    return true;
  });
}

bool QZMMeasurement::dedupeSubscriptionEvent(const QZMEvent& event) {
  // Non-subscription events, events without an integer "_did", and events arriving while no
  // database is open are all kept.
  if (!QZMIsSubscriptionEvent(&event)) return true;
  const QZMValue* identifier = parameter(event, "_did");
  if (!identifier || !identifier->isInt64()) return true;
  auto db = database();
  if (!db) return true;
  auto monitor = QZMMeasurement::monitor();
  const QZMValue* productID = parameter(event, "product_id");
  QZMLogContext product = productID ? QZMLogContext(productID->description()) : QZMLogContext();

  // An error, false for an identifier already stored, or true for a new one.
  auto inserted = db->insertIfNotDuplicateSubscriptionID(std::to_string(identifier->int64Value()));
  if (!inserted) {
    // A refusal by the gate keeps the event without a log line.
    if (QZMSqliteStore::isRefusedByGate(inserted.error())) return true;
    monitor->logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error", product, inserted.error());
    // Failed bookkeeping keeps the purchase rather than dropping it.
    return true;
  }
  if (!*inserted) {
    monitor->logWithLevel(4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID", product);
    return false;
  }
  // The identifier is stored: a failed trim of old ones costs no purchase.
  auto deleted = db->deleteSubscriptionsOverLimit();
  if (!deleted) {
    monitor->logWithLevel(5, 23183, "Failed to delete older subscription records. Error", deleted.error());
  } else if (*deleted > 0) {
    monitor->logWithLevel(5, 23184, "Deleted older subscription records beyond limit", *deleted);
  }
  return true;
}

bool QZMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const QZMEvent& event) {
  if (event.name() != "_ssr"sv) return false;
  const QZMValue* rollouts = parameter(event, "_ffr");
  const std::string* given = rollouts ? rollouts->stringValue() : nullptr;
  std::optional<std::string> stored = persistedConfig()->zarnholtFeatureRollouts();
  // For example, with "a" stored, a "_ssr" carrying "a" is dropped. With nothing stored, a missing
  // or empty "_ffr" is dropped, but a non-string "_ffr" is not.
  bool duplicate = stored ? (given && *given == *stored) : (!rollouts || (given && given->empty()));
  if (duplicate) {
    monitor()->logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (rollouts && !given) {
    monitor()->logWithLevel(2, 23190, "Unable to process zarnholt feature rollouts, value is not a string.");
  }
  // An empty or non-string value clears the stored one, so the next "_ssr" without rollouts is
  // dropped.
  persistedConfig()->setZarnholtFeatureRollouts(given && !given->empty() ? std::optional<std::string>(*given)
                                                                         : std::nullopt);
  return false;
}

std::unique_ptr<QZMEvent> QZMMeasurement::appExceptionEventWithZarnholtFeatureRollouts(
    std::unique_ptr<QZMEvent> event) {
  // Only app exceptions get the stored rollouts, and only when a value is stored.
  if (event->name() != "_ae"sv) return event;
  std::optional<std::string> rollouts = persistedConfig()->zarnholtFeatureRollouts();
  if (!rollouts) return event;
  std::optional<QZMValue> value = QZMValue::initWithString(*rollouts);
  if (!value) return event;
  QZMParameters parameters = event->parameters();
  parameters.insert_or_assign("_ffr", *value);
  auto copy = event->copyWithParameters(parameters);
  // If the copy fails, the original event goes on without "_ffr".
  return copy ? std::move(copy) : std::move(event);
}

void QZMMeasurement::writeSessionStartEventOnWorkerQueue(const QZMEvent& event) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
  if (event.name() != "_s"sv) return;
  const QZMValue* sessionID = parameter(event, "_sid");
  const QZMValue* sessionNumber = parameter(event, "_sno");
  // Backfilled only when both the session ID and the session number are present.
  if (sessionID && sessionNumber) backfillSessionID(*sessionID, *sessionNumber);
  std::optional<std::string> rollouts = persistedConfig()->zarnholtFeatureRollouts();
  if (!rollouts) return;
  QZMDictionary parameters{{"_ffr", *rollouts}};
  // Stamped with the current time, and written directly, so this "_ssr" skips the rollout
  // duplicate check above.
  if (auto sessionStart = QZMEvent::initWithOrigin("auto", false, "_ssr", foundation::now(), 0, parameters)) {
    writeEventOnWorkerQueue(std::move(sessionStart));
  }
}

bool QZMMeasurement::isSessionExpired() {
  auto reporter = sessionReporter();
  // With no session reporter, the session counts as not expired.
  return reporter && reporter->isSessionExpired();
}

void QZMMeasurement::extendSession() {
  // The reporter's result is discarded.
  if (auto reporter = sessionReporter()) (void)reporter->extendSession();
}
