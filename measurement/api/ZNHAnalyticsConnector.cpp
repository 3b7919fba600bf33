/*
 * Implements the interop connector through which other components reach analytics. Fixed name sets
 * feed the ZNHConnectorUtils checks, and each connector method applies them before handing work to
 * the ZNHAnalytics facade or the conditional user property controller. Loose dictionaries from
 * components are rebuilt entry by entry, and anything of unknown key or wrong type is logged
 * through the monitor. Listeners are kept per origin under mutex_. One facade log event listener
 * token is added on the first registration and removed when the last origin leaves or the
 * connector is destroyed. Each delivered event hops to the shared connector queue, where its
 * parameters are simplified, and then to the main queue, where the listeners are called.
 */
#include "measurement/api/ZNHAnalyticsConnector.h"

#include <condition_variable>
#include <set>
#include <utility>

#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RegularExpression.h"

namespace {

using foundation::Dictionary;

// Registered by load(); it only forwards the core's request to the static componentsToRegister.
class ConnectorLibrary final : public ZNHLibrary {
 public:
  std::vector<ZNHComponent> componentsToRegister() const override {
    return ZNHAnalyticsConnector::componentsToRegister();
  }
};

using Names = std::set<std::string, std::less<>>;

const Names& allowedListenerOrigins() {
  // Each set is allocated on first use and never freed, so the returned reference stays valid
  // through static destruction. std::less<> lets contains() look up a string_view without building
  // a std::string.
  static const auto* set = new Names{"ombe", "crash", "pbt"};
  return *set;
}
const Names& blocklistedOrigins() {
  static const auto* set = new Names{"auto", "app", "am"};
  return *set;
}
const Names& blocklistedEventNames() {
  static const auto* set = new Names{"_e", "_f", "_iap", "_s", "_au"};
  return *set;
}
const Names& blocklistedParameters() {
  static const auto* set = new Names{"_r", "_dbg"};
  return *set;
}
const Names& blocklistedUserProperties() {
  static const auto* set = new Names{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return *set;
}
const Names& hiddenEventNames() {
  static const auto* set =
      new Names{"_xa", "_xu",      "_aq",        "_aa",           "_ai",          "_ac",        "campaign_details",
                "_ug", "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return *set;
}
const std::vector<std::shared_ptr<foundation::RegularExpression>>& blocklistedUserPropertyPatterns() {
  // Compiled once; a pattern that fails to compile is left out of the vector, and
  // isUserPropertyAllowed then tests only those that compiled.
  static const auto* patterns = [] {
    auto* made = new std::vector<std::shared_ptr<foundation::RegularExpression>>;
    for (const char* pattern : {"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"}) {
      auto compiled = foundation::RegularExpression::make(pattern);
      if (compiled.ok()) made->push_back(*compiled);
    }
    return made;
  }();
  return *patterns;
}

bool contains(const Names& names, std::string_view name) { return names.find(name) != names.end(); }

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurement::monitor(); }

// Input another component sent that the connector cannot use.
void logDropped(std::string_view what, std::string_view key) {
  // Logged rather than failing the call, so one bad entry does not stop the remaining entries from
  // being applied.
  monitor()->logWithLevel(2, 25070, "Interop connector dropped an entry of unknown key or wrong type. What, key",
                          std::string(what), std::string(key));
}

// Integers, floating values and booleans all become double, so "active": true reads as 1.0. Text,
// dictionaries and objects without a plain value give nullopt.
std::optional<double> number(const QZMObject& object) {
  const foundation::Object* plain = object.plain();
  if (plain && (plain->isInteger() || plain->isFloating() || plain->isBool())) return plain->doubleValue();
  return std::nullopt;
}

}  // namespace

// ---- Rules ----

bool ZNHConnectorUtils::isOriginAllowed(std::string_view origin) { return !contains(blocklistedOrigins(), origin); }

// "app" and "app+web" match; "apple" does not, because the prefix must include the '+'.
bool ZNHConnectorUtils::isAppOrigin(std::string_view origin) { return origin == "app" || origin.starts_with("app+"); }

bool ZNHConnectorUtils::isListenerOriginAllowed(std::string_view origin) {
  return contains(allowedListenerOrigins(), origin);
}

bool ZNHConnectorUtils::isEventNameAllowedForListeners(std::string_view name) {
  return !contains(hiddenEventNames(), name);
}

// Only the pair of name "_vs" and origin "pbt" passes. deliverEvent passes "pbt" fixed, so there
// it tests the name alone.
bool ZNHConnectorUtils::isEventNameAllowedForListenerOrigin(std::string_view name, std::string_view origin) {
  return name == "_vs" && origin == "pbt";
}

bool ZNHConnectorUtils::shouldLogEventWithName(std::string_view name, const QZMDictionary& parameters) {
  // An empty or blocked name is refused, and so is any event carrying a blocked parameter key. For
  // example, "purchase" with a "_dbg" parameter is refused, while the same event without that key
  // passes.
  if (name.empty() || contains(blocklistedEventNames(), name)) return false;
  for (const auto& key : blocklistedParameters()) {
    if (parameters.contains(key)) return false;
  }
  return true;
}

bool ZNHConnectorUtils::isUserPropertyAllowed(std::string_view name, std::string_view origin) {
  if (name.empty()) return false;
  // This runs before the blocklist that also holds "_ln", so "_ln" passes only for origins "wqm"
  // and "ombe" and is refused for every other origin.
  if (name == "_ln") return origin == "wqm" || origin == "ombe";
  if (contains(blocklistedUserProperties(), name)) return false;
  // Any match refuses the name: "_ltv_EUR" and "_cc2" are refused, while "_ltv_eur" (lowercase)
  // and "_cc7" pass both patterns.
  for (const auto& pattern : blocklistedUserPropertyPatterns()) {
    auto found = pattern->isFound(name);
    // A search that cannot finish is no permission.
    if (!found.ok() || *found) return false;
  }
  return true;
}

bool ZNHConnectorUtils::isUserPropertyAllowedForQuery(std::string_view name) {
  // Filters the properties read back for components: "_fot" is the one underscore name let
  // through, and the empty name is hidden.
  return name == "_fot" || (!name.empty() && name.front() != '_');
}

// ---- Registration ----

void ZNHAnalyticsConnector::load() {
  ZNHApp::registerInternalLibrary(std::make_shared<ConnectorLibrary>(), kZNHAnalyticsLibraryName,
                                  kZNHAnalyticsLibraryVersion);
}

std::vector<ZNHComponent> ZNHAnalyticsConnector::componentsToRegister() {
  // The factory ignores the app and makes a fresh connector on each call, upcast to the interop
  // base before it is returned as shared_ptr<void>.
  return {ZNHComponent::componentWithProtocol(kZNHAnalyticsInteropProtocol, [](ZNHApp&) -> std::shared_ptr<void> {
    return std::shared_ptr<ZNHAnalyticsInterop>(std::make_shared<ZNHAnalyticsConnector>());
  })};
}

std::shared_ptr<dispatch::Queue> ZNHAnalyticsConnector::connectorQueue() {
  // Allocated once and never freed, so every connector shares one serial queue. maxUserProperties
  // compares the current queue's label against this queue's label.
  static auto* queue = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::create(kZNHAnalyticsConnectorQueueLabel));
  return *queue;
}

ZNHAnalyticsConnector::~ZNHAnalyticsConnector() {
  // The facade would otherwise keep calling a listener block for nobody.
  if (logEventListener_) ZNHAnalytics::removeLogEventListener(logEventListener_);
}

// The facade is held only weakly, so this returns null once the facade is gone.
std::shared_ptr<ZNHAnalytics> ZNHAnalyticsConnector::analytics() const {
  std::lock_guard lock(mutex_);
  return analytics_.lock();
}

void ZNHAnalyticsConnector::setAnalytics(std::weak_ptr<ZNHAnalytics> analytics) {
  std::lock_guard lock(mutex_);
  analytics_ = std::move(analytics);
}

bool ZNHAnalyticsConnector::hasLogEventListener() const {
  std::lock_guard lock(mutex_);
  return logEventListener_.has_value();
}

// ---- Events and user properties ----

void ZNHAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const QZMDictionary& parameters) {
  // Refusal is silent: a blocked origin such as "auto", or a blocked name or parameter, returns
  // before anything is copied or logged.
  if (!ZNHConnectorUtils::isOriginAllowed(origin) || !ZNHConnectorUtils::shouldLogEventWithName(name, parameters)) {
    return;
  }
  // Copied because the caller's map is const and the branches below may add a key.
  QZMDictionary params = parameters;
  if (name == "_cmp") {
    // For "_cmp" from one of these four origins, "_cis" is set to the origin plus "_integration",
    // so "ysk" gives "ysk_integration". Other origins send "_cmp" unchanged.
    if (origin == "wqm" || origin == "hwr" || origin == "ombe" || origin == "ysk")
      params["_cis"] = origin + "_integration";
  } else if (name == "_ae" && origin == "pbt") {
    // The check above refuses any caller-supplied "_r", so this path is the only way "_r" reaches
    // the facade through the connector.
    params["_r"] = std::int64_t{1};
  }
  ZNHAnalytics::logInternalEventWithOrigin(origin, name, params);
}

void ZNHAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const std::optional<QZMObject>& value) {
  // A nullopt value passes these checks like any other value and is forwarded as it stands.
  if (!ZNHConnectorUtils::isOriginAllowed(origin) || !ZNHConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  ZNHAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void ZNHAnalyticsConnector::getUserPropertiesWithCallback(std::function<void(const Dictionary&)> callback) {
  // Internal properties are requested too, with the callback run on the connector queue; the
  // filter below then hides underscore names other than "_fot".
  ZNHAnalytics::userPropertiesIncludingInternal(true, connectorQueue(),
                                                [callback = std::move(callback)](const Dictionary& properties) {
                                                  Dictionary allowed;
                                                  for (const auto& [name, value] : properties) {
                                                    if (ZNHConnectorUtils::isUserPropertyAllowedForQuery(name)) {
                                                      allowed.emplace(name, value);
                                                    }
                                                  }
                                                  // An empty callback is tolerated: the filtering
                                                  // still runs, but nothing is called.
                                                  if (callback) callback(allowed);
                                                });
}

std::optional<std::int64_t> ZNHAnalyticsConnector::maxUserProperties(const std::string& origin) {
  // With no engine yet, or with an empty origin, the answer has to come from the facade's queued
  // request below.
  if (QZMMeasurement::sharedInstance() && !origin.empty()) {
    // A running engine's answer is the same for every origin: it is given
    // here, from no queue at all. The caller may be a thread that host code
    // on the facade's or this connector's queue waits for, and the global
    // queue's few threads also run the host's completions, which may wait
    // too.
    return QZMMeasurement::maxUserPropertiesPerOrigin();
  }
  if (QZMAnalytics::isCurrentQueueSerialQueue() || dispatch::currentQueueLabel() == kZNHAnalyticsConnectorQueueLabel) {
    // The question waits for the start behind either queue: this one would
    // wait for itself until the time ran out.
    return std::nullopt;
  }
  // The wait predicate checks value rather than trusting the notification alone. This covers
  // spurious wake-ups and a callback that ran before the wait began.
  struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int64_t> value;
  };
  // Shared with the callback, which may come after the wait gave up.
  auto answer = std::make_shared<Answer>();
  // The callback runs on the connector queue and widens the int32 to int64; this is why callers
  // already on that queue returned nullopt above.
  ZNHAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, connectorQueue(), [answer](std::int32_t value) {
    {
      std::lock_guard lock(answer->mutex);
      answer->value = value;
    }
    answer->changed.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  // If the deadline passes first, value is still empty and nullopt is returned; a later answer is
  // written into the shared state but never read.
  foundation::waitUntil(answer->changed, lock, foundation::Deadline::afterSeconds(kZNHMaxUserPropertiesTimeout),
                        [&] { return answer->value.has_value(); });
  return answer->value;
}

// ---- Conditional user properties ----

std::unique_ptr<QZMEvent> ZNHAnalyticsConnector::eventFromDictionary(const QZMDictionary& dictionary) const {
  // Missing keys fall back to defaults: empty origin and name, the current time, and no
  // parameters. The event is built from whatever was accepted, even when entries were dropped.
  std::string origin;
  std::string name;
  double timestamp = foundation::now();
  QZMDictionary parameters;
  for (const auto& [key, value] : dictionary) {
    if (key == "origin" && value.string()) {
      origin = *value.string();
    } else if (key == "name" && value.string()) {
      name = *value.string();
    } else if (key == "timestamp" && number(value)) {
      timestamp = *number(value);
    } else if (key == "parameters" && value.dictionary()) {
      parameters = *value.dictionary();
    } else {
      logDropped("event", key);
    }
  }
  return QZMEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters);
}

std::unique_ptr<QZMEvent> ZNHAnalyticsConnector::eventWithOrigin(const std::string& origin,
                                                                 const std::string& eventName,
                                                                 const QZMDictionary& params) const {
  return QZMEvent::initWithOrigin(origin, false, eventName, foundation::now(), 0, params);
}

void ZNHAnalyticsConnector::setConditionalUserProperty(const QZMDictionary& property) {
  // An empty dictionary returns before any memory or work admission is requested.
  if (property.empty()) return;
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge + 2 * QZMAnalyticsCharge("", property));
    // When admission is refused, the block returns and the property is dropped without any signal
    // to the caller.
    if (!call) return;
    QZMScheduler::Carrying carrying(call);
    QZMConditionalUserProperty record;
    for (const auto& [key, value] : property) {
      const std::string* text = value.string();
      std::optional<double> seconds = number(value);
      // Each of the three event keys needs a nested dictionary, which eventFromDictionary turns
      // into a shared event; unknown keys inside that dictionary are logged separately.
      if (key == "expiredEvent" || key == "timedOutEvent" || key == "triggeredEvent") {
        if (!value.dictionary()) {
          logDropped("conditional user property", key);
          continue;
        }
        std::shared_ptr<const QZMEvent> event = eventFromDictionary(*value.dictionary());
        if (key == "expiredEvent") record.setExpiredEvent(event);
        if (key == "timedOutEvent") record.setTimedOutEvent(event);
        if (key == "triggeredEvent") record.setTriggeredEvent(event);
      } else if (key == "value" && (text || seconds)) {
        record.setValue(QZMValue::valueFromObject(&value));
      } else if (key == "name" && text) {
        record.setName(*text);
      } else if (key == "origin" && text) {
        record.setOrigin(*text);
      } else if (key == "triggerEventName" && text) {
        record.setTriggerEventName(*text);
      } else if (key == "creationTimestamp" && seconds) {
        record.setCreationTimestamp(*seconds);
      } else if (key == "triggeredTimestamp" && seconds) {
        record.setTriggeredTimestamp(*seconds);
      } else if (key == "triggerTimeout" && seconds) {
        record.setTriggerTimeout(*seconds);
      } else if (key == "timeToLive" && seconds) {
        record.setTimeToLive(*seconds);
      } else if (key == "active" && seconds) {
        record.setActive(*seconds != 0);
      } else {
        logDropped("conditional user property", key);
      }
    }
    // The record's own name is the key, so a dictionary without a "name" entry is handed over with
    // an empty name.
    ZNHAConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&record, record.name());
  });
}

void ZNHAnalyticsConnector::clearConditionalUserProperty(const std::string& userPropertyName, const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const QZMDictionary& clearEventParameters) {
  // An empty name returns before any admission charge.
  if (userPropertyName.empty()) return;
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge + 2 * QZMAnalyticsCharge(clearEventName, clearEventParameters));
    if (!call) return;
    QZMScheduler::Carrying carrying(call);
    // An empty clear event name builds no event, and the controller receives nullptr instead.
    std::shared_ptr<const QZMEvent> clearEvent =
        clearEventName.empty() ? nullptr : eventWithOrigin(origin, clearEventName, clearEventParameters);
    ZNHAConditionalUserPropertyController::sharedInstance()->clearConditionalUserPropertyWithClearEvent(
        clearEvent, userPropertyName);
  });
}

std::vector<Dictionary> ZNHAnalyticsConnector::conditionalUserProperties(
    const std::optional<std::string>& origin, const std::optional<std::string>& propertyNamePrefix) {
  std::optional<QZMObject> originObject, prefixObject;
  if (origin) originObject = QZMObject(*origin);
  if (propertyNamePrefix) prefixObject = QZMObject(*propertyNamePrefix);
  // An absent filter is passed as nullptr.
  auto records = ZNHAConditionalUserPropertyController::sharedInstance()->conditionalUserPropertiesWithNamePrefix(
      prefixObject ? &*prefixObject : nullptr, originObject ? &*originObject : nullptr);
  std::vector<Dictionary> found;
  // A null result from the controller gives an empty vector.
  if (!records) return found;
  for (const auto& record : *records) {
    const std::string* value = record.value() ? record.value()->stringValue() : nullptr;
    // Records with an empty name or a non-text value are skipped, so a property holding a number
    // never appears in the result.
    if (record.name().empty() || !value) continue;
    found.push_back({{"name", record.name()}, {"value", *value}});
  }
  return found;
}

// ---- Listeners ----

void ZNHAnalyticsConnector::registerAnalyticsListener(std::shared_ptr<ZNHAnalyticsInteropListener> listener,
                                                      const std::string& origin) {
  // A null listener, or an origin outside the three allowed, returns without any effect.
  if (!listener || !ZNHConnectorUtils::isListenerOriginAllowed(origin)) return;
  {
    std::lock_guard lock(mutex_);
    listeners_[origin] = std::move(listener);
    // Once the facade listener exists, replacing the map entry is enough. Otherwise the lock is
    // released before the facade call, which is what allows two registrations to race.
    if (logEventListener_) return;
  }
  // The block holds only a weak pointer, so the facade's listener never keeps the connector alive
  // and does nothing after the connector is destroyed.
  auto token = ZNHAnalytics::addLogEventListener([weak = weak_from_this()](const QZMEvent& event) {
    if (auto self = weak.lock()) self->deliverEvent(event);
  });
  // An empty listeners_ below means every origin was unregistered during the facade call, so the
  // new token is discarded too. Removal happens after unlocking, keeping facade calls outside
  // mutex_.
  std::optional<QZMLogEventListenerToken> dropped;
  {
    std::lock_guard lock(mutex_);
    // Two first registrations raced: the later token is not needed.
    if (logEventListener_ || listeners_.empty()) {
      dropped = token;
    } else {
      logEventListener_ = token;
    }
  }
  if (dropped) ZNHAnalytics::removeLogEventListener(dropped);
}

// Erasing an origin that is not registered is harmless. Only when the last listener leaves is the
// token taken out and removed, outside the lock.
void ZNHAnalyticsConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::optional<QZMLogEventListenerToken> token;
  {
    std::lock_guard lock(mutex_);
    listeners_.erase(origin);
    if (!listeners_.empty()) return;
    token = std::exchange(logEventListener_, std::nullopt);
  }
  if (token) ZNHAnalytics::removeLogEventListener(token);
}

void ZNHAnalyticsConnector::deliverEvent(const QZMEvent& event) {
  // Hidden event names are dropped before the lock is taken.
  if (!ZNHConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
  std::vector<std::shared_ptr<ZNHAnalyticsInteropListener>> targets;
  {
    std::lock_guard lock(mutex_);
    // Routing stops at the first match. A listener of the event's own origin receives the event
    // alone; an app origin goes to every listener; otherwise only "_vs" goes to "pbt". For
    // example, "_vs" from "crash" reaches the crash listener if one exists, and otherwise the pbt
    // listener.
    if (auto own = listeners_.find(event.origin()); own != listeners_.end()) {
      targets.push_back(own->second);
    } else if (ZNHConnectorUtils::isAppOrigin(event.origin())) {
      for (const auto& [origin, listener] : listeners_) targets.push_back(listener);
    } else if (ZNHConnectorUtils::isEventNameAllowedForListenerOrigin(event.name(), "pbt")) {
      if (auto pbt = listeners_.find("pbt"); pbt != listeners_.end()) targets.push_back(pbt->second);
    }
  }
  if (targets.empty()) return;
  // The name, parameters and targets are captured by value, so neither block refers to the event
  // or to mutex_-guarded state. Listeners are called on the main queue in the order they were
  // collected.
  connectorQueue()->async([name = event.name(), parameters = event.parameters(), targets = std::move(targets)] {
    Dictionary simplified = simplifiedParametersFromEventParameters(parameters);
    dispatch::Queue::main()->async([name, simplified, targets] {
      for (const auto& target : targets) target->messageTriggered(name, simplified);
    });
  });
}

// Values that are not double, int64 or string are left out. Types are kept, so {"level": 3,
// "tier": "gold"} yields an int64 and a string entry.
Dictionary ZNHAnalyticsConnector::simplifiedParametersFromEventParameters(const QZMParameters& parameters) {
  Dictionary simplified;
  for (const auto& [name, value] : parameters) {
    if (value.isDouble()) {
      simplified.emplace(name, value.doubleValue());
    } else if (value.isInt64()) {
      simplified.emplace(name, value.int64Value());
    } else if (value.isString()) {
      simplified.emplace(name, *value.stringValue());
    }
  }
  return simplified;
}
