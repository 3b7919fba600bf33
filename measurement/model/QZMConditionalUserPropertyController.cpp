/*
 * Sets, clears and lists conditional user properties. Callers on any thread validate a change and
 * hand it, numbered, to the engine's worker queue. The worker writes rows and user properties in
 * one database transaction each. Lists never wait for the worker: they start from the rows the
 * worker last published to a process-wide View and replay the numbered changes not yet published,
 * using the same activation rule as the worker. For each event, the worker deletes timed-out and
 * expired properties and activates those the event triggers. It records these writes so a caller's
 * transaction can make them again, then publishes the rows.
 */
#include "measurement/model/QZMConditionalUserPropertyController.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/foundation/Clock.h"

using foundation::Error;
using foundation::Result;
using foundation::Status;
using Events = QZMConditionalUserPropertyController::Events;

namespace {

// Bounds in seconds for the trigger timeout and the time to live: 180 days × 86400 s = 15552000.
constexpr double kMinimumSeconds = 0.001;
constexpr double kMaximumSeconds = 15552000;  // 180 days

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurementBase::monitor(); }

std::string displayName(std::string_view name) { return QZMUserPropertyNameForLogging(name); }

// The engine's database, or the error that stands for a missing one.
Result<std::shared_ptr<QZMDatabase>> databaseOf(const std::shared_ptr<QZMMeasurementBase>& engine) {
  // A null engine and an engine without a database give the same error, code 2.
  auto database = engine ? engine->database() : nullptr;
  if (!database) return qzm_errorWithCode(2, "Database not open");
  return database;
}

// Three outcomes: the query's error, an empty optional when no row has the name, or the row
// converted by fromStored.
Result<std::optional<QZMConditionalUserProperty>> storedProperty(QZMDatabase& database, std::string_view name) {
  auto stored = database.conditionalUserPropertyWithName(name);
  if (!stored) return stored.error();
  if (!*stored) return std::optional<QZMConditionalUserProperty>();
  return QZMConditionalUserProperty::fromStored(**stored);
}

// Rows that fromStored rejects are skipped instead of failing the whole list; only a query error
// fails it.
Result<std::vector<QZMConditionalUserProperty>> converted(
    const Result<std::vector<QZMStoredConditionalUserProperty>>& stored) {
  if (!stored) return stored.error();
  std::vector<QZMConditionalUserProperty> properties;
  for (const auto& row : *stored) {
    if (auto property = QZMConditionalUserProperty::fromStored(row)) properties.push_back(std::move(*property));
  }
  return properties;
}

// An internal event made from a property's event, with the property's origin.
std::unique_ptr<QZMEvent> internalEvent(std::string_view origin, const QZMEvent& event, double timestamp) {
  // The new event takes the property's event name and parameters, stamped with the given time.
  return QZMEvent::initWithOrigin(origin, false, event.name(), timestamp, 0, event.parameters());
}

// Nothing is appended when the property has no such event or the event cannot be made.
void appendInternalEvent(Events& events, std::string_view origin, const QZMConditionalUserProperty::EventPointer& event,
                         double timestamp) {
  if (!event) return;
  if (auto made = internalEvent(origin, *event, timestamp)) events.push_back(std::move(made));
}

// Applies the property's value as a user property set at the time.
Status writeUserAttribute(QZMDatabase& database, const QZMConditionalUserProperty& property, double setTimestamp) {
  // Both failures use code 1: no value, or a value the user property rules refuse.
  if (!property.value()) return qzm_errorWithCode(1, "Conditional user property has no value");
  auto attribute = QZMUserAttribute::initWithOrigin(property.origin(), property.name(), *property.value(), setTimestamp);
  if (!attribute) return qzm_errorWithCode(1, "User property rules refuse the conditional user property");
  return database.updateUserAttribute(attribute->stored());
}

// What a question asked off the worker is answered from: the stored
// properties as the worker last published them, and the changes handed to
// the worker since, in the order they were handed over. A change is handed
// over under the view's lock, so the worker applies changes in the order of
// their numbers.
struct Change {
  // Numbers start at 1, because `handed` is incremented before use; 0 is reserved for a
  // publication that applies no change.
  std::uint64_t number = 0;
  // The worker it was handed to; another engine's changes are not this one's.
  std::shared_ptr<QZMScheduler> worker;
  // A property with a value is stored; without one, or cleared, removed.
  QZMConditionalUserProperty property;
  // A reset: every stored property goes.
  bool wipesAll = false;
};
struct View {
  std::mutex mutex;
  std::shared_ptr<const std::vector<QZMConditionalUserProperty>> stored =
      std::make_shared<const std::vector<QZMConditionalUserProperty>>();
  // The worker that published `stored`.
  std::shared_ptr<QZMScheduler> storedBy;
  // Changes up to this number are in `stored`.
  std::uint64_t storedThrough = 0;
  // The last number given out; read and incremented only under the mutex.
  std::uint64_t handed = 0;
  // Changes handed over but not yet in `stored`, in number order, because they are appended under
  // the mutex as numbered.
  std::deque<Change> pending;
};
View& view() {
  // Lives for the process, like the controller.
  static auto* kept = new View;
  return *kept;
}

// A replacement of an active property keeps the stored activation and
// origin, and a property with no trigger event is active at once; says
// whether it became active now. One rule for the worker's rows and the list
// answered off the worker, so the two never disagree.
bool takeActivation(QZMConditionalUserProperty& updated, const QZMConditionalUserProperty* saved) {
  if (saved && saved->isActive()) {
    updated.setOrigin(saved->origin());
    updated.setCreationTimestamp(saved->creationTimestamp());
    updated.setTriggerEventName(saved->triggerEventName());
    updated.setTriggeredEvent(saved->triggeredEvent());
    updated.setTriggerTimeout(saved->triggerTimeout());
    updated.setActive(true);
    updated.setTriggeredTimestamp(saved->triggeredTimestamp());
    return false;
  }
  // A property waiting for a trigger event stays inactive until an event activates it.
  if (!updated.triggerEventName().empty()) return false;
  updated.setActive(true);
  // Activated immediately, with its creation time taken as its trigger time; for example, a
  // property created at t=100 without a trigger event reads as triggered at 100.
  updated.setTriggeredTimestamp(updated.creationTimestamp());
  return true;
}

// The worker's change, applied to a list as the worker applies it to its rows:
// a replacement of an active property keeps the stored activation and origin,
// and a property with no trigger event is active at once.
void applyChange(std::vector<QZMConditionalUserProperty>& properties, const Change& handed) {
  if (handed.wipesAll) {
    properties.clear();
    return;
  }
  const QZMConditionalUserProperty& change = handed.property;
  auto saved = std::find_if(properties.begin(), properties.end(),
                            [&](const QZMConditionalUserProperty& p) { return p.name() == change.name(); });
  // A change without a value is a removal; a name not in the list leaves it unchanged.
  if (!change.value()) {
    if (saved != properties.end()) properties.erase(saved);
    return;
  }
  QZMConditionalUserProperty updated = change;
  takeActivation(updated, saved != properties.end() ? &*saved : nullptr);
  // Stored by replacing the row: it moves to the end of the rows' order.
  if (saved != properties.end()) properties.erase(saved);
  properties.push_back(std::move(updated));
}

// The database's LIKE, which the worker's query uses: ASCII letters match
// either case.
bool likeEqual(std::string_view text, std::string_view pattern, bool prefixOnly) {
  // With prefixOnly, only the first pattern.size() characters are compared, so "VIP_level" matches
  // the pattern "vip"; otherwise the lengths must be equal, so "Score" matches "score" but
  // "Scores" does not.
  if (prefixOnly ? text.size() < pattern.size() : text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only A to Z are folded to lower case; every other byte is compared as is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(pattern[i])) return false;
  }
  return true;
}

// The road a change takes to the worker: at once, unless the facade gives
// its own, which every other change of the caller's takes too.
std::mutex gRoadMutex;
// Empty by default, so handOver calls the worker directly; setRoad replaces it.
QZMConditionalUserPropertyController::Road gRoad;

// Hands the change to the worker with the next number, along the road, in
// the order of the numbers.
void handOver(const std::shared_ptr<QZMScheduler>& scheduler, const char* blockID,
              QZMConditionalUserPropertyController* controller, QZMConditionalUserProperty change) {
  // The road is copied under its own mutex and that lock is released before the view's lock is
  // taken, so a road that hands over again cannot block on gRoadMutex.
  QZMConditionalUserPropertyController::Road road;
  {
    std::lock_guard lock(gRoadMutex);
    road = gRoad;
  }
  View& v = view();
  // The view lock is held until the road or the scheduling call returns, so a second caller cannot
  // take a number and hand its change over before this one.
  std::lock_guard lock(v.mutex);
  const std::uint64_t number = ++v.handed;
  // The pending list gets a copy of the change before the change is moved into the closure, so
  // readers can replay it until the worker publishes its number.
  v.pending.push_back({number, scheduler, change});
  std::function<void()> toTheWorker = [scheduler, blockID, controller, change = std::move(change), number] {
    scheduler->scheduleOnWorkerQueueBlockID(blockID, [controller, change, number] {
      // A valued change is stored; a valueless one is removed. Either way the worker then
      // publishes the rows with this change's number, so the change leaves the pending list.
      if (change.value()) {
        controller->setConditionalUserPropertyOnWorkerQueue(change);
      } else {
        controller->removeConditionalUserPropertyOnWorkerQueue(change);
      }
      controller->publishStoredOnWorkerQueue(number);
    });
  };
  if (road) {
    road(std::move(toTheWorker));
  } else {
    toTheWorker();
  }
}

bool isWithinLimits(double seconds) {
  // Written so that NaN fails too.
  return seconds >= kMinimumSeconds && seconds <= kMaximumSeconds;
}

// nullopt for nil; the object's text, or an error naming its class.
Result<std::optional<std::string>> optionalText(const QZMObject* object) {
  // A null pointer or a plain null object means no filter; a string gives its text; anything else
  // is an error whose description is the object's class name, which the caller logs.
  if (object == nullptr || (object->plain() && object->plain()->isNull())) return std::optional<std::string>();
  if (const std::string* text = object->validString()) return std::optional<std::string>(*text);
  return Error(kQZMErrorDomain, 1, object->className());
}

}  // namespace

bool QZMIsValidConditionalUserProperty(const QZMConditionalUserProperty& property) {
  // Checks run in a fixed order: origin and name, then value, then the timeout, then the time to
  // live. For example, a trigger timeout of 0 fails because it is below 0.001, and a time to live
  // of 15552001 fails because it is above the maximum.
  if (!QZMDataTypeValidator::isValidConditionalUserPropertyOrigin(property.origin()) ||
      !QZMDataTypeValidator::isValidConditionalUserPropertyName(property.name())) {
    return false;
  }
  if (const auto& value = property.value()) {
    if (!QZMDataTypeValidator::isValidConditionalUserPropertyValue(*value)) return false;
    // Stored as an integer, an array would silently become 0.
    if (value->isArray()) {
      monitor()->logWithLevel(2, 11022, "Invalid conditional user property value. Arrays are not supported",
                              property.name());
      return false;
    }
  }
  if (!isWithinLimits(property.triggerTimeout())) {
    monitor()->logWithLevel(2, 11000, "Invalid conditional user property trigger timeout", property.triggerTimeout());
    return false;
  }
  if (!isWithinLimits(property.timeToLive())) {
    monitor()->logWithLevel(2, 11001, "Invalid conditional user property time to live", property.timeToLive());
    return false;
  }
  return true;
}

std::shared_ptr<QZMConditionalUserPropertyController> QZMConditionalUserPropertyController::sharedInstance() {
  // Lives for the process: the worker may still use it while the program ends.
  static const auto* instance =
      new std::shared_ptr<QZMConditionalUserPropertyController>(std::make_shared<ZNHAConditionalUserPropertyController>());
  return *instance;
}

// ---- Any thread ----

void QZMConditionalUserPropertyController::setConditionalUserProperty(const QZMConditionalUserProperty* property,
                                                                      std::string_view name) {
  if (!property) {
    monitor()->logWithLevel(2, 11002, "Cannot set nil conditional user property");
    return;
  }
  // The name argument overrides the property's own name, and validation runs on the copy.
  QZMConditionalUserProperty copy = *property;
  copy.setName(std::string(name));
  if (!QZMIsValidConditionalUserProperty(copy)) return;
  // The creation time is stamped after validation; takeActivation later uses it as the trigger
  // time of a property with no trigger event.
  copy.setCreationTimestamp(foundation::now());
  auto engine = QZMMeasurementBase::sharedInstance();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  if (!scheduler) {
    monitor()->logWithLevel(3, 11007, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  handOver(scheduler, "QZMConditionalUserPropertyController:88", this, std::move(copy));
}

void QZMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    QZMConditionalUserProperty::EventPointer clearEvent, std::string_view name) {
  // An invalid name drops the request with no line.
  if (!QZMDataTypeValidator::isValidConditionalUserPropertyName(name)) return;
  QZMConditionalUserProperty property;
  property.setName(std::string(name));
  // The clear is handed over as a property without a value, which the worker treats as a removal,
  // and the worker writes the clear event when it removes the row.
  property.setExpiredEvent(std::move(clearEvent));
  auto engine = QZMMeasurementBase::sharedInstance();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  if (!scheduler) {
    monitor()->logWithLevel(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  handOver(scheduler, "QZMConditionalUserPropertyController:113", this, std::move(property));
}

std::optional<std::vector<QZMConditionalUserProperty>>
QZMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const QZMObject* namePrefix,
                                                                              const QZMObject* filterByOrigin) {
  auto prefix = optionalText(namePrefix);
  if (!prefix) {
    monitor()->logWithLevel(2, 11003,
                            "Cannot query for conditional user properties. Name prefix is not a string. Class",
                            prefix.error().description);
    return std::nullopt;
  }
  auto origin = optionalText(filterByOrigin);
  if (!origin) {
    monitor()->logWithLevel(2, 11004, "Cannot query for conditional user properties. Origin is not a string. Class",
                            origin.error().description);
    return std::nullopt;
  }
  auto engine = QZMMeasurementBase::sharedInstance();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  if (!scheduler) {
    monitor()->logWithLevel(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }

  if (!engine->isEnabled()) {
    monitor()->logWithLevel(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }
  // An absent filter becomes an empty string, which the final filter skips.
  const std::string wantedPrefix = prefix->value_or("");
  const std::string wantedOrigin = origin->value_or("");
  // The question never waits for the worker, which may be running host code
  // that waits for this caller: it is answered from the rows as the worker
  // last published them (on the worker, the rows themselves), with the
  // changes handed over since applied in order, so a caller sees its own
  // changes wherever it asks.
  const bool onWorker = scheduler->isOnWorkerQueue();
  std::vector<QZMConditionalUserProperty> properties;
  std::vector<Change> changes;
  {
    View& v = view();
    std::lock_guard lock(v.mutex);
    // Another worker's publication is ignored, and the list starts empty. On the worker, the
    // database is read directly instead, because the rows there are already current.
    if (!onWorker && v.storedBy == scheduler) properties = *v.stored;
    for (const Change& change : v.pending) {
      // Changes handed to another worker, or already included in the publication, are skipped.
      if (change.worker == scheduler && change.number > v.storedThrough) changes.push_back(change);
    }
  }
  if (onWorker) {
    // With nothing to apply the database filters the rows itself.
    auto database = databaseOf(engine);
    auto found = !database        ? Result<std::vector<QZMConditionalUserProperty>>(database.error())
                 : changes.empty() ? converted((*database)->conditionalUserPropertiesWithPrefix(wantedPrefix, wantedOrigin))
                                   : converted((*database)->conditionalUserPropertiesWithPrefix("", ""));
    if (!found) {
      monitor()->logWithLevel(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
                              wantedPrefix, wantedOrigin, found.error());
      return std::nullopt;
    }
    if (changes.empty()) return std::move(*found);
    properties = std::move(*found);
  }
  for (const auto& change : changes) applyChange(properties, change);
  // For example, the prefix "vip" with the origin "app" keeps a property named "VIP_level" whose
  // origin is "APP", and drops one named "level".
  std::erase_if(properties, [&](const QZMConditionalUserProperty& property) {
    return (!wantedOrigin.empty() && !likeEqual(property.origin(), wantedOrigin, false)) ||
           (!wantedPrefix.empty() && !likeEqual(property.name(), wantedPrefix, true));
  });
  return properties;
}

void QZMConditionalUserPropertyController::handOverWipe(const std::function<void()>& queueWipe) {
  auto engine = QZMMeasurementBase::sharedInstance();
  auto scheduler = engine ? engine->scheduler() : nullptr;
  // Without an engine no change is handed over, and none is answered.
  if (!scheduler) {
    // The wipe still runs, but no pending entry is made, because with no scheduler nothing can be
    // queried.
    queueWipe();
    return;
  }
  Road road;
  {
    std::lock_guard lock(gRoadMutex);
    road = gRoad;
  }
  View& v = view();
  std::lock_guard lock(v.mutex);
  const std::uint64_t number = ++v.handed;
  // An empty property with wipesAll set; applyChange clears the whole list when it replays this
  // entry.
  v.pending.push_back({number, scheduler, QZMConditionalUserProperty(), true});
  // In the road's order among the changes, as their numbers are: the wipe,
  // then the worker publishes the rows as the wipe left them (or, when it
  // failed, as they are).
  queueWipe();
  std::function<void()> published = [scheduler, controller = this, number] {
    scheduler->scheduleOnWorkerQueueBlockID("QZMConditionalUserPropertyController:wipe",
                                            [controller, number] { controller->publishStoredOnWorkerQueue(number); });
  };
  if (road) {
    road(std::move(published));
  } else {
    published();
  }
}

void QZMConditionalUserPropertyController::setRoad(Road road) {
  // Hand-overs that have already copied the previous road keep using it. An empty road restores
  // direct scheduling.
  std::lock_guard lock(gRoadMutex);
  gRoad = std::move(road);
}

void QZMConditionalUserPropertyController::publishStoredOnWorkerQueue(std::uint64_t appliedThrough) {
  auto engine = QZMMeasurementBase::sharedInstance();
  publishStoredOnWorkerQueue(engine ? engine->database() : nullptr, engine ? engine->scheduler() : nullptr,
                             appliedThrough);
}

void QZMConditionalUserPropertyController::publishStoredOnWorkerQueue(const std::shared_ptr<QZMDatabase>& database,
                                                                      std::shared_ptr<QZMScheduler> worker,
                                                                      std::uint64_t appliedThrough) {
  std::vector<QZMConditionalUserProperty> stored;
  // Without a database an empty list is published, which reads as no stored properties.
  if (database) {
    auto found = converted(database->conditionalUserPropertiesWithPrefix("", ""));
    // Unreadable rows answer as none until the next publication.
    if (found) stored = std::move(*found);
  }
  auto published = std::make_shared<const std::vector<QZMConditionalUserProperty>>(std::move(stored));
  View& v = view();
  std::lock_guard lock(v.mutex);
  v.stored = std::move(published);
  v.storedBy = std::move(worker);
  // A publication with 0 republishes the rows without marking any change as applied; a stale
  // number cannot move storedThrough back.
  if (appliedThrough) v.storedThrough = std::max(v.storedThrough, appliedThrough);
  // For example, with storedThrough 5 and pending numbers 4 and 6, only 6 stays; entries for
  // another worker are dropped as well.
  std::erase_if(v.pending, [&](const Change& change) {
    return change.number <= v.storedThrough || change.worker != v.storedBy;
  });
}

// ---- Worker queue ----

void QZMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const QZMConditionalUserProperty& property) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  auto engine = QZMMeasurementBase::sharedInstance();
  if (!engine || !engine->isEnabled()) {
    monitor()->logWithLevel(3, 11007, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  auto database = databaseOf(engine);
  QZMConditionalUserProperty updated = property;
  std::unique_ptr<QZMEvent> triggeredEvent;
  auto committed = [&]() -> Status {
    if (!database) return database.error();
    // The block starts by resetting the event and the property, so a repeated run of the block
    // keeps nothing from an earlier run.
    return (*database)->performTransaction([&] {
      triggeredEvent.reset();
      updated = property;
      auto existing = storedProperty(**database, updated.name());
      if (!existing) {
        monitor()->logWithLevel(1, 11009, "Cannot query conditional user property. Name, origin, error",
                                displayName(updated.name()), updated.origin(), existing.error());
        return false;
      }
      const auto& saved = *existing;
      // A different origin is logged and the update goes ahead.
      if (saved && saved->origin() != updated.origin()) {
        monitor()->logWithLevel(5, 11010,
                                "Updating a conditional user property with different origin. Name, origin, saved "
                                "origin",
                                displayName(updated.name()), updated.origin(), saved->origin());
      }
      const bool replacingActive = saved && saved->isActive();
      // A replacement's new value is applied at once.
      const bool activatedNow = takeActivation(updated, saved ? &*saved : nullptr);
      if (updated.isActive()) {
        // A replacement of an active property applies its new value at the current time. A
        // property activated now uses its trigger time, which is its creation time.
        const double setTimestamp = replacingActive ? foundation::now() : updated.triggeredTimestamp();
        // A failed user property write is logged, and the row is still stored.
        if (Status written = writeUserAttribute(**database, updated, setTimestamp); written) {
          monitor()->logWithLevel(7, 11012, "User property updated. Name, origin", displayName(updated.name()),
                                  updated.origin());
        } else {
          monitor()->logWithLevel(1, 11011,
                                  "Cannot update user property from conditional user property. Name, origin, error",
                                  displayName(updated.name()), updated.origin(), written.error());
        }
        // The triggered event is made only for a property that became active in this call, not for
        // one that replaces an active property.
        if (activatedNow && updated.triggeredEvent()) {
          triggeredEvent = internalEvent(updated.origin(), *updated.triggeredEvent(), updated.triggeredTimestamp());
        }
      }
      if (Status stored = (*database)->updateConditionalUserProperty(updated.stored()); !stored) {
        // Without the row the applied value would never expire.
        monitor()->logWithLevel(1, 11014,
                                "Cannot insert user property from conditional user property. Name, origin, error",
                                displayName(updated.name()), updated.origin(), stored.error());
        return false;
      }
      monitor()->logWithLevel(7, 11013, "Conditional user property added. Name, origin", displayName(updated.name()),
                              updated.origin());
      return true;
    });
  }();
  // The event is written only after the transaction commits, so a rolled-back change never emits
  // its event.
  if (committed && triggeredEvent) engine->writeEventOnWorkerQueue(*triggeredEvent);
}

void QZMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const QZMConditionalUserProperty& property) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
  auto engine = QZMMeasurementBase::sharedInstance();
  if (!engine || !engine->isEnabled()) {
    monitor()->logWithLevel(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  auto database = databaseOf(engine);
  std::unique_ptr<QZMEvent> expiredEvent;
  // As in setting, the block resets its event first, so a repeated run starts clean.
  auto committed = [&]() -> Status {
    if (!database) return database.error();
    return (*database)->performTransaction([&] {
      expiredEvent.reset();
      auto existing = storedProperty(**database, property.name());
      if (!existing) {
        monitor()->logWithLevel(1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
                                displayName(property.name()), property.origin(), existing.error());
        return false;
      }
      if (!*existing) {
        monitor()->logWithLevel(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
                                displayName(property.name()), property.origin());
        // A missing row is logged and the transaction commits, with no expired event.
        return true;
      }
      const QZMConditionalUserProperty& saved = **existing;
      // The row is deleted first. The user property is deleted only when the stored property was
      // active, because only then was its value applied.
      if (Status deleted = (*database)->deleteConditionalUserPropertyWithName(saved.name()); !deleted) {
        monitor()->logWithLevel(1, 11019, "Cannot delete conditional user property. Name, origin, error",
                                displayName(saved.name()), saved.origin(), deleted.error());
        return false;
      }
      if (saved.isActive()) {
        if (Status deleted = (*database)->deleteUserAttributeWithName(saved.name()); !deleted) {
          monitor()->logWithLevel(
              1, 11020,
              "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
              displayName(saved.name()), saved.origin(), deleted.error());
          return false;
        }
      }
      // The clear event carries the stored property's origin and the current time.
      if (property.expiredEvent()) expiredEvent = internalEvent(saved.origin(), *property.expiredEvent(), foundation::now());
      return true;
    });
  }();
  if (committed && expiredEvent) engine->writeEventOnWorkerQueue(*expiredEvent);
}

// Records what one event's step wrote: the names deleted as timed out, the names deleted with
// their user properties as expired, and each triggered property with its trigger time, as it was
// before activation. The `wrote` closure in processEventOnWorkerQueue keeps a copy, so a caller's
// transaction can have writeAgain repeat the writes without logging again or making events again.
struct QZMConditionalUserPropertyController::StepWrites {
  // Deleted.
  std::vector<std::string> timedOut;
  // Deleted with their user properties.
  std::vector<std::string> expired;
  // As they were before they were activated at the time.
  std::vector<std::pair<QZMConditionalUserProperty, double>> triggered;
};

namespace {

Status activate(QZMDatabase& database, QZMConditionalUserProperty property, double now);

// The step's writes made again, with no line and no event: both were had.
bool writeAgain(QZMDatabase& database, const QZMConditionalUserPropertyController::StepWrites& writes) {
  // The same order as the step: timed-out deletions, then expired ones, then activations. The
  // first failed delete or activation stops the rest and returns false.
  for (const std::string& name : writes.timedOut) {
    if (!database.deleteConditionalUserPropertyWithName(name)) return false;
  }
  for (const std::string& name : writes.expired) {
    if (!database.deleteUserAttributeWithName(name) || !database.deleteConditionalUserPropertyWithName(name)) {
      return false;
    }
  }
  for (const auto& [property, now] : writes.triggered) {
    (void)writeUserAttribute(database, property, now);
    if (!activate(database, property, now)) return false;
  }
  return true;
}

Status activate(QZMDatabase& database, QZMConditionalUserProperty property, double now) {
  // Works on a copy, so the caller's property stays as it was before activation.
  property.setActive(true);
  property.setTriggeredTimestamp(now);
  return database.updateConditionalUserProperty(property.stored());
}

}  // namespace

std::optional<Events> QZMConditionalUserPropertyController::processEventOnWorkerQueue(const QZMEvent* event,
                                                                                    const Transaction& transaction) {
  // A null event or a missing database gives nullopt, so the caller cannot tell it apart from a
  // failed transaction.
  QZMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    monitor()->logWithLevel(2, 10000, "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  auto engine = QZMMeasurementBase::sharedInstance();
  auto database = databaseOf(engine);
  if (!database) return std::nullopt;
  // Every event asks, and at most events nothing stored times out, expires
  // or waits for it: then the reads would find nothing and write nothing.
  {
    // The event's name, plus the name it maps to in the reserved-name map when it has one; both
    // are checked.
    std::string_view names[2] = {event->name()};
    std::size_t count = 1;
    const auto& allowed = QZMAllowedReservedEventNameMap();
    if (auto mapped = allowed.find(event->name()); mapped != allowed.end()) names[count++] = mapped->second;
    auto may = (*database)->conditionalUserPropertiesMayChange(std::span(names, count), foundation::now());
    // A failed check falls through to the full step; only a clear "no change" returns no events
    // without a transaction.
    if (may && !*may) return Events();
  }
  Events timedOut;
  Events expired;
  std::optional<Events> triggered;
  StepWrites writes;
  // Each run of the block resets every output, so a repeated run leaves nothing from an earlier
  // run. The steps run in order: timeouts, then expiries, then triggers.
  auto block = [&] {
    timedOut.clear();
    expired.clear();
    triggered.reset();
    writes = {};
    if (!removeTimedOutCUPWithTimedOutEvents(timedOut, writes)) return false;
    if (!removeExpiredCUPWithExpiredEvents(expired, writes)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name(), writes);
    return triggered.has_value();
  };
  // Most steps write nothing: they keep nothing to write again.
  auto wrote = [&]() -> Again {
    // nullptr tells the transaction that there is nothing to repeat.
    if (writes.timedOut.empty() && writes.expired.empty() && writes.triggered.empty()) return nullptr;
    return [kept = std::make_shared<const StepWrites>(std::move(writes))](QZMDatabase& db) {
      return writeAgain(db, *kept);
    };
  };
  // A caller-supplied transaction runs the block and receives the closure of writes; without one,
  // the database's own transaction runs the block.
  Status committed = transaction ? transaction(block, wrote) : (*database)->performTransaction(block);
  if (!committed) return std::nullopt;
  // The rows are republished with 0 when the step removed or triggered something, so off-worker
  // lists see the result.
  if (!timedOut.empty() || !expired.empty() || (triggered && !triggered->empty())) publishStoredOnWorkerQueue(0);
  // Timed-out and expired events are written here, after the commit. Triggered events go back to
  // the caller.
  for (const auto& written : timedOut) engine->writeFilteredEventOnWorkerQueue(*written);
  for (const auto& written : expired) engine->writeFilteredEventOnWorkerQueue(*written);
  return triggered;
}

bool QZMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Events& timedOutEvents,
                                                                              StepWrites& writes) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  auto database = databaseOf(QZMMeasurementBase::sharedInstance());
  auto properties = database ? converted((*database)->timedOutConditionalUserPropertiesWithError())
                             : Result<std::vector<QZMConditionalUserProperty>>(database.error());
  if (!properties) {
    monitor()->logWithLevel(1, 10001, "Cannot fetch timed out conditional user properties. Error",
                            properties.error());
    return false;
  }
  // Each row is deleted, recorded and given its timeout event in turn; the first failed delete
  // aborts the step.
  for (const auto& property : *properties) {
    monitor()->logWithLevel(7, 10002, "Conditional user property has timed out. Name", displayName(property.name()));
    if (Status deleted = (*database)->deleteConditionalUserPropertyWithName(property.name()); !deleted) {
      monitor()->logWithLevel(1, 10003, "Cannot delete timed out condition user property. Name, error",
                              displayName(property.name()), deleted.error());
      return false;
    }
    writes.timedOut.push_back(property.name());
    appendInternalEvent(timedOutEvents, property.origin(), property.timedOutEvent(), foundation::now());
  }
  return true;
}

bool QZMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Events& expiredEvents,
                                                                            StepWrites& writes) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  auto database = databaseOf(QZMMeasurementBase::sharedInstance());
  auto properties = database ? converted((*database)->expiredConditionalUserPropertiesWithError())
                             : Result<std::vector<QZMConditionalUserProperty>>(database.error());
  if (!properties) {
    monitor()->logWithLevel(1, 10004, "Cannot fetch expired conditional user properties. Error", properties.error());
    return false;
  }
  for (const auto& property : *properties) {
    monitor()->logWithLevel(7, 10005, "Conditional user property has expired. Name, expired event",
                            displayName(property.name()),
                            property.expiredEvent() ? property.expiredEvent()->name() : std::string("nil"));
    // The user property is deleted before the row. Either failure aborts the step and leaves both
    // to the rollback.
    if (Status deleted = (*database)->deleteUserAttributeWithName(property.name()); !deleted) {
      monitor()->logWithLevel(
          1, 10006, "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
          displayName(property.name()), property.origin(), deleted.error());
      return false;
    }
    if (Status deleted = (*database)->deleteConditionalUserPropertyWithName(property.name()); !deleted) {
      monitor()->logWithLevel(1, 10007, "Cannot delete expired condition user property. Name, error",
                              displayName(property.name()), deleted.error());
      return false;
    }
    writes.expired.push_back(property.name());
    appendInternalEvent(expiredEvents, property.origin(), property.expiredEvent(), foundation::now());
  }
  return true;
}

std::optional<Events> QZMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    std::string_view eventName, StepWrites& writes) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  auto database = databaseOf(QZMMeasurementBase::sharedInstance());
  auto query = [&](std::string_view name) {
    return database ? converted((*database)->triggeredConditionalUserPropertiesWithEventName(name))
                    : Result<std::vector<QZMConditionalUserProperty>>(database.error());
  };
  auto properties = query(eventName);
  if (properties && properties->empty()) {
    const auto& allowed = QZMAllowedReservedEventNameMap();
    // The mapped reserved name is queried only when the event's own name triggers nothing.
    if (auto mapped = allowed.find(eventName); mapped != allowed.end()) properties = query(mapped->second);
  }
  if (!properties) {
    monitor()->logWithLevel(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
                            QZMEventNameForLogging(eventName), properties.error());
    return std::nullopt;
  }
  Events triggered;
  for (auto& property : *properties) {
    // Each property gets its own time, used for its user property, its event and its trigger time.
    const double now = foundation::now();
    if (Status written = writeUserAttribute(**database, property, now); written) {
      monitor()->logWithLevel(7, 10010, "User property updated. Name, origin, value", displayName(property.name()),
                              property.origin(), property.value() ? property.value()->description() : "");
    } else {
      monitor()->logWithLevel(1, 10009,
                              "Cannot update user property from conditional user property. Name, origin, error",
                              displayName(property.name()), property.origin(), written.error());
    }
    appendInternalEvent(triggered, property.origin(), property.triggeredEvent(), now);
    // Recorded before activation, as the property was before it; activate sets its own copy active
    // again when the writes are repeated.
    writes.triggered.emplace_back(property, now);
    // A failed activation fails the whole step, so the block returns false and the transaction
    // does not commit.
    if (Status stored = activate(**database, property, now); !stored) {
      monitor()->logWithLevel(1, 10011, "Cannot update conditional user property. Name, origin, error",
                              displayName(property.name()), property.origin(), stored.error());
      return std::nullopt;
    }
  }
  return triggered;
}
