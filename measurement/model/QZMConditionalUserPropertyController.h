// Accepts conditional user properties from the interop entry points, keeps
// them in the measurement database, and is asked by the engine, for every
// event it writes, which stored properties that event triggers and which
// have timed out or expired since. Time-outs and expiries are noticed only
// when the next event is processed.
//
// Each change runs in one database transaction on the worker queue; the
// events a change produces are written only once it has committed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "measurement/foundation/QZMError.h"
#include "measurement/model/QZMConditionalUserProperty.h"
#include "measurement/model/QZMEvent.h"

class QZMDatabase;
class QZMScheduler;

// Whether the origin, the name and the value (when there is one) pass their
// checks, the value is no array, and the trigger timeout and time to live are
// numbers from 0.001 s to 180 days.
bool QZMIsValidConditionalUserProperty(const QZMConditionalUserProperty& property);

class QZMConditionalUserPropertyController {
 public:
  using Events = std::vector<std::unique_ptr<QZMEvent>>;

  static std::shared_ptr<QZMConditionalUserPropertyController> sharedInstance();
  virtual ~QZMConditionalUserPropertyController() = default;

  // Takes a block that puts a change in the worker's line; it must keep
  // the order in which it is given blocks.
  using Road = std::function<void(std::function<void()>)>;
  // The road changes take to the worker, so that they keep their place
  // among the caller's other changes (a reset among them); none: straight
  // to the worker.
  static void setRoad(Road road);

  // ---- Any thread ----

  // Validates a copy named name and, on the worker queue, stores it (with a
  // value) or removes the stored one (without).
  void setConditionalUserProperty(const QZMConditionalUserProperty* property, std::string_view name);
  // A reset's wipe of every stored property, in the line of changes:
  // `queueWipe` puts the reset on the road (called once, in the road's order
  // among the changes handed over). From then on a question asked off the
  // worker sees only the properties handed over after it.
  void handOverWipe(const std::function<void()>& queueWipe);
  // Removes the stored property of the name, logging the clear event.
  void clearConditionalUserPropertyWithClearEvent(QZMConditionalUserProperty::EventPointer clearEvent,
                                                  std::string_view name);
  // The stored properties whose name begins with the prefix and whose origin
  // is the origin (each ignored when nil); both must be text. Never waits
  // for the worker queue: off it, the answer is what the worker last
  // published with every change handed over since applied, so a caller sees
  // its own changes; on it, the rows themselves. nullopt on failure.
  std::optional<std::vector<QZMConditionalUserProperty>> conditionalUserPropertiesWithNamePrefix(
      const QZMObject* namePrefix, const QZMObject* filterByOrigin);

  // ---- Worker queue ----

  // Publishes the stored properties for questions asked off the worker,
  // with the handed-over changes through that number applied (0: the rows
  // changed otherwise: an event, a new or wiped database).
  void publishStoredOnWorkerQueue(std::uint64_t appliedThrough);
  // The same for the rows of a database the worker has just opened or wiped.
  void publishStoredOnWorkerQueue(const std::shared_ptr<QZMDatabase>& database, std::shared_ptr<QZMScheduler> worker,
                                  std::uint64_t appliedThrough = 0);

  void setConditionalUserPropertyOnWorkerQueue(const QZMConditionalUserProperty& property);
  // Removes the stored property of the name; the given property's expired
  // event, if any, is logged with the stored property's origin.
  void removeConditionalUserPropertyOnWorkerQueue(const QZMConditionalUserProperty& property);
  // The rows one event's step changed, to be changed again as they were.
  struct StepWrites;
  // Runs a step's block in one transaction (the caller's batch of events,
  // say) and answers how it ended. Called in that transaction once the
  // block has succeeded, `wrote` gives what makes the block's writes again
  // as the block made them, or nothing when it wrote nothing: for when that
  // transaction is undone after it ended, as the step's events are written
  // by then, and deciding anew at a later time could write them twice or
  // miss some.
  using Again = std::function<bool(QZMDatabase&)>;
  using Transaction =
      std::function<foundation::Status(const std::function<bool()>& block, const std::function<Again()>& wrote)>;
  // Removes timed-out and expired properties (writing their events as they
  // are) and activates those the event triggers; the triggered events for
  // the engine to write, or nullopt when nothing changed. Without a
  // transaction, the step runs in one of its own.
  std::optional<Events> processEventOnWorkerQueue(const QZMEvent* event, const Transaction& transaction = nullptr);
  // Each appends the events to write and the rows it changed, and answers
  // false on a database failure.
  bool removeTimedOutCUPWithTimedOutEvents(Events& timedOutEvents, StepWrites& writes);
  bool removeExpiredCUPWithExpiredEvents(Events& expiredEvents, StepWrites& writes);
  // Activates the properties waiting for the event name; their events.
  std::optional<Events> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(std::string_view eventName,
                                                                                 StepWrites& writes);
};

// The same controller under the public API's name.
class ZNHAConditionalUserPropertyController final : public QZMConditionalUserPropertyController {};
