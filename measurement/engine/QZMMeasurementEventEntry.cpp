/*
 * Carries events from the public facade onto the worker queue, checks their times, merges default
 * event parameters, and sends each event to the interceptor, to plain handling, or to handling
 * followed by the listeners. logEventWithOrigin queues a QZMQueuedEvent. On the worker,
 * logQueuedEventOnWorkerQueue builds the event from plain parameters when no defaults apply;
 * otherwise it defers to logEventOnWorkerQueueWithOrigin. Both paths end in
 * routeEventOnWorkerQueue and logEventOnWorkerQueue. QZMEventAccount tickets keep each scheduled
 * event counted until its block runs. Changes to the default parameters and new session IDs are
 * backfilled into stored raw events inside one database transaction. The previous first-open count
 * lives in the keychain, keyed by the app's bundle identifier.
 */
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/QZMQueuedEvent.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/identity/QZMKeychainWrapper.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"

namespace {

// The keychain identifier under which the previous first-open count is stored.
constexpr const char* kPreviousFirstOpenCountIdentifier = "_pfo";
// How long before its ID's time a session may have begun.
constexpr double kSessionBackfillWindow = 15.0;

// Events no listener or interceptor may see.
bool isHiddenFromListeners(const std::string& origin, const std::string& name) {
  // Such events skip both the interceptor and the listeners but are still handled.
  return origin == "am" || name == "_xa" || name == "_xu";
}

// The stored events oldest first, a page at a time: a backlog of days
// offline is never held whole.
foundation::Status visitRawEvents(QZMDatabase& database, const std::function<bool(const QZMRawEventData&)>& visitor) {
  // The visitor returns false to stop the walk early, as the callers below do once they find what
  // they seek.
  return database.visitAllRawEvents<QZMRawEventData>(QZMRawEventDataFromDictionary, visitor);
}

bool hasUserAttributeNamed(const QZMPBMeasurementBundle& metadata, std::string_view name) {
  auto attributes = NANOGetArray<QZMPBUserAttribute>(&metadata, QZMPBMeasurementBundle::kUserAttributes);
  if (!attributes) return false;
  for (const auto& attribute : *attributes) {
    // The first attribute with the name settles the answer.
    if (NANOGetString(attribute.get(), QZMPBUserAttribute::kName) == name) return true;
  }
  return false;
}

}  // namespace

bool QZMIsBundleableEventTime(double seconds) {
  // Written so that NaN fails too.
  return seconds >= 0.001 && seconds * 1000 < 9.2e18;
}

bool QZMIsAcceptableEventTime(double seconds, double now) {
  // Past times of any age pass; a future time passes only up to kQZMEventTimeFutureAllowance
  // beyond now.
  return QZMIsBundleableEventTime(seconds) && !(seconds - now > kQZMEventTimeFutureAllowance);
}

bool QZMMeasurement::acceptsEventTimeOnWorkerQueue(const QZMEvent& event) {
  // A rejected event is logged with its name and timestamp, and the caller drops it.
  if (QZMIsAcceptableEventTime(event.timestamp(), foundation::now())) return true;
  monitor()->logWithLevel(2, 23296, "Event time is not valid. Event dropped. Event name, timestamp",
                          QZMEventNameForLogging(event.name()), event.timestamp());
  return false;
}

// ---- Events from the facade ----

void QZMMeasurement::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                        const QZMDictionary& parameters, double timestamp, bool enabled,
                                        bool ignoreEnabled, bool ignoreInterceptor, QZMLogEventInterceptor interceptor,
                                        const QZMDictionary& addedScreenParameters) {
  // The event travels in the block, its bytes in one allocation of their
  // size beside it.
  QZMQueuedEvent queued(origin, isPublicEvent, name, parameters, timestamp, enabled, ignoreEnabled, ignoreInterceptor,
                        std::move(interceptor), addedScreenParameters);
  // The facade's entry for the event travels with it.
  QZMEventAccount::HandOver accepted(QZMEventAccount::takeHandled());
  // The engine's own scheduler, kept as long as the engine: no copy of it per event.
  scheduler_->scheduleJoiningOnWorkerQueueBlockID(
      "QZMMeasurement:2465",
      [self = shared_from_this(), queued = std::move(queued), accepted = accepted.ticket()] {
        // The adopted entry closes when the block ends, including on the early return.
        QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
        // Past the exit nothing is written: the event stays counted.
        if (QZMEventAccount::isClosed()) return;
        // shared_from_this keeps the engine alive until this block runs, whereas logEvent holds
        // only a weak reference.
        self->logQueuedEventOnWorkerQueue(queued);
      });
  // Called only after the block has been scheduled with the ticket.
  accepted.done();
}

void QZMMeasurement::logQueuedEventOnWorkerQueue(const QZMQueuedEvent& queued) {
  const std::string name = queued.name();
  // "_err" events and events that bypass the interceptor never receive defaults;
  // logEventOnWorkerQueueWithOrigin applies the same rule.
  const bool withDefaults = !queued.ignoreInterceptor() && name != "_err";
  // Room kept by the worker: the views are read only while the event is made.
  thread_local std::vector<QZMPlainParameter> plain;
  // The plain fast path needs both conditions: no defaults to merge, and plain parameters that can
  // be extracted.
  if ((withDefaults && hasDefaultEventParameters()) || !queued.plainParameters(plain)) {
    logEventOnWorkerQueueWithOrigin(queued.origin(), queued.isPublicEvent(), name, queued.parameters(),
                                    queued.timestamp(), queued.enabled(), queued.ignoreEnabled(),
                                    queued.ignoreInterceptor(), queued.interceptor(), queued.addedScreenParameters());
    return;
  }
  // No default goes beneath them: the parameters are the host's alone, and
  // are made into a dictionary only when something needs one.
  std::optional<QZMDictionary> parameters;
  // Built at most once and cached in parameters, then shared by event construction and routing,
  // which needs it for the nil-event log and the interceptor.
  auto dictionary = [&]() -> const QZMDictionary& {
    if (!parameters) parameters = queued.parameters();
    return *parameters;
  };
  const std::string origin = queued.origin();
  // The lambda hands the dictionary to construction only if it asks for one.
  auto event = QZMEvent::initWithOrigin(origin, queued.isPublicEvent(), name, queued.timestamp(), 0, plain,
                                        [&] { return dictionary(); });
  routeEventOnWorkerQueue(std::move(event), origin, queued.isPublicEvent(), name, queued.timestamp(),
                          queued.enabled(), queued.ignoreEnabled(), queued.ignoreInterceptor(), queued.interceptor(),
                          queued.addedScreenParameters(), dictionary);
}

void QZMMeasurement::logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                     const std::string& name, const QZMDictionary& parameters,
                                                     double timestamp, bool enabled, bool ignoreEnabled,
                                                     bool ignoreInterceptor, const QZMLogEventInterceptor& interceptor,
                                                     const QZMDictionary& addedScreenParameters) {
  // A copy either way; the merged version never overrides the event's own keys.
  const QZMDictionary withDefaults =
      ignoreInterceptor || name == "_err" ? parameters : parametersWithAddedDefaultEventParameters(parameters);
  auto event = QZMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, withDefaults);
  routeEventOnWorkerQueue(std::move(event), origin, isPublicEvent, name, timestamp, enabled, ignoreEnabled,
                          ignoreInterceptor, interceptor, addedScreenParameters,
                          [&]() -> const QZMDictionary& { return withDefaults; });
}

void QZMMeasurement::routeEventOnWorkerQueue(std::unique_ptr<QZMEvent> event, const std::string& origin,
                                             bool isPublicEvent, const std::string& name, double timestamp,
                                             bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                                             const QZMLogEventInterceptor& interceptor,
                                             const QZMDictionary& addedScreenParameters,
                                             const std::function<const QZMDictionary&()>& parameters) {
  if (!event) {
    // A failed construction is logged with its parameters and dropped.
    monitor()->logWithLevel(1, 23219, "Attempted to log nil event. Origin, name, parameters", origin,
                            QZMEventNameForLogging(name), QZMParametersForLogging(QZMObject(parameters())));
    return;
  }
  if (!acceptsEventTimeOnWorkerQueue(*event)) return;
  // Screen parameters are added only after the time check has passed.
  if (!addedScreenParameters.empty()) event->addScreenParameters(addedScreenParameters);

  // A disabled event is still handled, but no listener is told of it.
  if (!enabled && !ignoreEnabled) {
    // Handling applies the engine's own switch.
    logEventOnWorkerQueue(std::move(event), false);
  } else if (isHiddenFromListeners(origin, name)) {
    logEventOnWorkerQueue(std::move(event), false);
  } else if (interceptor && isPublicEvent && !ignoreInterceptor) {
    // An intercepted event is not handled here. The interceptor receives the parameters merged
    // with the screen parameters, and what it does next is up to the caller's callback.
    QZMDictionary intercepted = parameters();
    intercepted.insert(addedScreenParameters.begin(), addedScreenParameters.end());
    interceptor(origin, name, intercepted, timestamp);
  } else {
    logEventOnWorkerQueue(std::move(event), true);
  }
}

void QZMMeasurement::logEventOnWorkerQueue(std::unique_ptr<QZMEvent> event, bool notifyEventListeners) {
  if (!event) return;
  // Listeners hear the event as it was before handling, which takes a copy:
  // none is made when no listener could hear it.
  if (!notifyEventListeners || !QZMAnalytics::mayNotifyEventListeners()) {
    handleEventOnWorkerQueue(std::move(event));
    return;
  }
  // The copy is taken before handling, which may change the event. A null copy means the event is
  // handled without notifying anyone.
  std::shared_ptr<const QZMEvent> beforeHandling = event->copy();
  handleEventOnWorkerQueue(std::move(event));
  // Listeners are notified only after handling has finished.
  if (beforeHandling) notifyEventListenersInOrder(std::move(beforeHandling));
}

void QZMMeasurement::logEvent(std::unique_ptr<QZMEvent> event) {
  if (!event) {
    monitor()->logWithLevel(4, 23048, "Attempted to log nil event");
    return;
  }
  // Shared, so the scheduled block can hold it.
  std::shared_ptr<QZMEvent> held(std::move(event));
  // Refused once the process's exit has closed the account.
  QZMEventAccount::HandOver accepted(QZMEventAccount::accept());
  // A refused ticket drops the event without a log.
  if (!accepted) return;
  scheduler()->scheduleJoiningOnWorkerQueueBlockID(
      "QZMMeasurement:2571", [weak = weak_from_this(), held, accepted = accepted.ticket()] {
        QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
        if (auto self = weak.lock(); self && self->acceptsEventTimeOnWorkerQueue(*held)) {
          // Handles a copy; the caller's event object is left as it was.
          self->handleEventOnWorkerQueue(held->copy());
        }
      });
  accepted.done();
}

// ---- Default event parameters ----

void QZMMeasurement::setDefaultEventParameters(const std::optional<QZMDictionary>& parameters) {
  scheduler()->scheduleOnWorkerQueueBlockID("QZMMeasurement:2579", [weak = weak_from_this(), parameters] {
    auto self = weak.lock();
    if (!self) return;
    // Whether to backfill is decided on the worker queue when the block runs, not when the call
    // was made.
    self->handleSetDefaultEventParametersOnWorkerQueue(parameters, self->shouldBackfillEvents());
  });
}

void QZMMeasurement::handleSetDefaultEventParametersOnWorkerQueue(const std::optional<QZMDictionary>& parameters,
                                                                  bool backfillEvents) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("handleSetDefaultEventParametersOnWorkerQueue:");
  auto monitor = QZMMeasurement::monitor();
  foundation::Dictionary result;
  // nullopt starts from empty and so replaces every stored default with nothing. A dictionary
  // starts from the stored defaults and edits them.
  if (parameters) result = persistedConfig()->defaultEventParameters().value_or(foundation::Dictionary());

  for (const auto& [key, object] : parameters.value_or(QZMDictionary())) {
    const foundation::Object* plain = object.plain();
    const QZMValue* typed = object.value();
    bool isNull = plain && plain->isNull();
    // Accepted as scalars: plain numbers or strings, and typed values that are not arrays.
    bool isScalar = (plain && (plain->isNumber() || plain->isString())) || (typed && !typed->isArray());
    if (!isNull && !isScalar) {
      // Arrays also log error event 27 before being skipped.
      if (object.array() || (plain && plain->array()) || (typed && typed->isArray())) QZMLogErrorEvent(27);
      monitor->logWithLevel(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
      continue;
    }
    if (!QZMDataTypeValidator::isValidPublicEventParameterName(key)) {
      monitor->logWithLevel(4, 23214, "Invalid default event parameter name. Name", key);
      continue;
    }
    // A null value removes the key.
    if (isNull) {
      result.erase(key);
      continue;
    }
    // A refused value leaves whatever the key held before.
    std::optional<QZMValue> value = QZMValue::valueFromObject(&object);
    if (value && QZMDataTypeValidator::isValidPublicEventParameterValue(*value)) {
      result.insert_or_assign(key, object.plainObject());
    }
  }

  auto limit = static_cast<std::size_t>(remoteConfig()->maxPublicEventParams());
  // Only public names, those without '_', are dropped, but the trigger is the total size. Example:
  // limit 2 and {_a,b,c,d} gives a size of 4 and 3 public names; d goes and leaves {_a,b,c}. The
  // warning and error event 26 follow whenever the total exceeds the limit.
  if (result.size() > limit) {
    // Public names go from the end of the ascending order.
    std::size_t publicCount = 0;
    for (const auto& entry : result) publicCount += !entry.first.starts_with('_');
    for (auto it = result.end(); publicCount > limit && it != result.begin();) {
      --it;
      if (it->first.starts_with('_')) continue;
      // erase returns the element after the one removed, and the next --it steps back before it.
      it = result.erase(it);
      --publicCount;
    }
    QZMLogErrorEvent(26);
    monitor->logWithLevel(4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
  }

  QZMDictionary applied(result.begin(), result.end());
  if (backfillEvents) {
    // Only events stored at or after engine start receive the new defaults.
    const double since = initTimestamp();
    backfillEventsWithParameters(applied, true,
                                 [since](const QZMRawEventData& raw) { return raw.rawEvent()->timestamp() >= since; });
    monitor->logWithLevel(7, 23272, "Updating default event parameters with backfill. Parameters",
                          QZMParametersForLogging(QZMObject(applied)));
  } else {
    monitor->logWithLevel(7, 23216, "Updating default event parameters. Parameters",
                          QZMParametersForLogging(QZMObject(applied)));
  }
  // The new defaults are persisted after the backfill.
  persistedConfig()->setDefaultEventParameters(result);
}

bool QZMMeasurement::hasDefaultEventParameters() { return persistedConfig()->hasDefaultEventParameters(); }

QZMDictionary QZMMeasurement::parametersWithAddedDefaultEventParameters(const QZMDictionary& parameters) {
  std::optional<foundation::Dictionary> defaults = persistedConfig()->defaultEventParameters();
  // Without stored defaults the parameters come back unchanged.
  if (!defaults || defaults->empty()) return parameters;
  QZMDictionary merged = parameters;
  for (const auto& [key, value] : *defaults) merged.emplace(key, value);  // the event's own value wins
  return merged;
}

// ---- Backfill ----

bool QZMMeasurement::shouldBackfillEvents() {
  // A backfill needs a successful read, at least one stored event, and no "app"-origin event since
  // engine start. The walk stops at the first such event, so appEventSinceStart ends true only if
  // one was found.
  auto db = database();
  if (!db) return false;
  bool anyEvent = false;
  bool appEventSinceStart = false;
  const double since = initTimestamp();
  foundation::Status read = visitRawEvents(*db, [&](const QZMRawEventData& raw) {
    anyEvent = true;
    appEventSinceStart = raw.rawEvent()->timestamp() >= since && raw.rawEvent()->origin().starts_with("app");
    return !appEventSinceStart;
  });
  return read && anyEvent && !appEventSinceStart;
}

void QZMMeasurement::backfillEventsWithParameters(const QZMDictionary& parameters, bool isPublic,
                                                  const RawEventFilter& eventFilter) {
  // Empty parameters change nothing and open no transaction.
  if (parameters.empty()) return;
  auto db = database();
  if (!db) return;
  auto monitor = QZMMeasurement::monitor();
  std::int64_t failedCount = 0;
  std::optional<foundation::Error> lastError;
  foundation::Status read;
  // The read status is kept in read, and per-row write failures are counted. The lambda always
  // returns true, so transaction success depends only on performTransaction.
  auto pass = [&] {
    read = visitRawEvents(*db, [&](const QZMRawEventData& raw) {
      // Rows the filter rejects are skipped, and the walk continues.
      if (eventFilter && !eventFilter(raw)) return true;
      std::shared_ptr<QZMEvent> event = raw.rawEvent()->copy();
      if (!event) return true;
      event->applyParameters(parameters, isPublic);
      // The updated event keeps the row ID and metadata fingerprint it was read with.
      auto updated = QZMRawEventData::initWithRawEvent(event, raw.rowID(), raw.metadataFingerprint());
      foundation::Status written = updated ? QZMUpdateRawEvent(*db, *updated)
                                           : foundation::Status(foundation::Error("QZMMeasurement", 1, "no event"));
      if (!written) {
        ++failedCount;
        lastError = written.error();
      }
      return true;
    });
    return true;
  };
  // Each event goes back to the row ID it was read from: read and rewritten
  // in one transaction, or another connection's VACUUM could renumber the
  // rows in between and an event would overwrite another.
  if (const auto& store = db->sqliteStore(); store && store->isInTransaction()) {
    pass();
  } else if (foundation::Status transaction = db->performTransaction(pass); !transaction && read) {
    read = transaction;
  }
  // Gate refusals are not logged.
  if (!read && !QZMSqliteStore::isRefusedByGate(read.error())) {
    monitor->logWithLevel(1, 23270, "Unable to backfill events with default event parameters. Fetch failed. Error",
                          read.error());
  }
  // One summary log reports the count and the last error.
  if (failedCount > 0) {
    monitor->logWithLevel(1, 23271,
                          "Unable to backfill some events with default event parameters. Update failed. Count, last "
                          "error",
                          failedCount, *lastError);
  }
}

double QZMMeasurement::backfillStartTimestampForSessionID(const QZMValue& sessionID) {
  // Example: sessionID 1000 gives a fallback of 985.0.
  const double fallback = static_cast<double>(sessionID.int64Value()) - kSessionBackfillWindow;
  auto db = database();
  if (!db) return fallback;
  std::optional<double> firstOpen;
  (void)visitRawEvents(*db, [&](const QZMRawEventData& raw) {
    if (raw.rawEvent()->name() == "_f") firstOpen = raw.rawEvent()->timestamp();
    return !firstOpen;
  });
  return firstOpen.value_or(fallback);
}

bool QZMMeasurement::shouldBackfillSessionID(const QZMValue& sessionID, const QZMRawEventData& rawEvent) {
  // Events before the start are never backfilled.
  if (rawEvent.rawEvent()->timestamp() < backfillStartTimestampForSessionID(sessionID)) return false;
  auto db = database();
  if (!db) return false;
  // A failed query blocks the backfill. A missing metadata row, or one without "_sid", allows it.
  auto metadata = db->queryRawEventsMetadataWithFingerprint(rawEvent.metadataFingerprint());
  if (!metadata) {
    if (!QZMSqliteStore::isRefusedByGate(metadata.error())) {
      monitor()->logWithLevel(1, 23273, "Unable to backfill session ID. Fetch metadata failed. Error",
                              metadata.error());
    }
    return false;
  }
  // An event logged under a session already has its ID.
  return !(*metadata && hasUserAttributeNamed(**metadata, "_sid"));
}

void QZMMeasurement::backfillSessionID(const QZMValue& sessionID, const QZMValue& sessionNumber) {
  // Every matching event receives both "_sid" and "_sno".
  QZMDictionary parameters{{"_sid", sessionID}, {"_sno", sessionNumber}};
  // The start and each metadata row are read once for the whole pass.
  const double start = backfillStartTimestampForSessionID(sessionID);
  // Caches successful metadata lookups per fingerprint. Failed queries are not cached, so each
  // later event with that fingerprint queries again.
  std::map<std::int64_t, bool> hasSessionByFingerprint;
  auto db = database();
  // Passed as non-public parameters.
  backfillEventsWithParameters(parameters, false, [&](const QZMRawEventData& raw) {
    if (raw.rawEvent()->timestamp() < start || !db) return false;
    auto known = hasSessionByFingerprint.find(raw.metadataFingerprint());
    if (known == hasSessionByFingerprint.end()) {
      auto metadata = db->queryRawEventsMetadataWithFingerprint(raw.metadataFingerprint());
      if (!metadata) {
        if (!QZMSqliteStore::isRefusedByGate(metadata.error())) {
          monitor()->logWithLevel(1, 23273, "Unable to backfill session ID. Fetch metadata failed. Error",
                                  metadata.error());
        }
        return false;
      }
      bool hasSession = *metadata && hasUserAttributeNamed(**metadata, "_sid");
      known = hasSessionByFingerprint.emplace(raw.metadataFingerprint(), hasSession).first;
    }
    return !known->second;
  });
}

// ---- Previous first opens ----

foundation::Result<std::optional<std::string>> QZMMeasurement::previousFirstOpenCount() {
  // Keyed by the constant identifier and the main bundle's identifier.
  return QZMKeychainWrapper::keychainValueWithIdentifier(kPreviousFirstOpenCountIdentifier,
                                                         foundation::Bundle::main()->bundleIdentifier());
}

void QZMMeasurement::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  std::string appID = foundation::Bundle::main()->bundleIdentifier();
  // nullopt deletes the stored value; the result of the deletion is not checked.
  if (!count) {
    QZMKeychainWrapper::deleteKeychainValueWithIdentifier(kPreviousFirstOpenCountIdentifier, appID);
    return;
  }
  // A failed store is only logged; callers receive no error.
  if (foundation::Status stored =
          QZMKeychainWrapper::upsertKeychainValue(foundation::Object(*count), kPreviousFirstOpenCountIdentifier, appID);
      !stored) {
    monitor()->logWithLevel(4, 23293, "Unable to store the previous first-open count. Error", stored.error());
  }
}
