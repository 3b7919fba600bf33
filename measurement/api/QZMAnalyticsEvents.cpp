#include <climits>
#include <mutex>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/reporters/QZMScreenViewReporter.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMNumericUtil.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMEventParameters.h"
#include "platform/foundation/Clock.h"

namespace {

constexpr const char* kScreenViewEventName = "screen_view";
constexpr const char* kAdComponentOrigin = "am";
constexpr const char* kAdEventIDParameter = "_aeid";

// The integer a decimal text begins with, clamped to the int64 range.
std::int64_t leadingInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// An event accepted by a call, or none once the process's exit has closed
// the account, which then counts the refusal.
QZMEventAccount::Entry acceptEvent(bool fromTheApp, std::string_view name, const QZMDictionary& parameters) {
  return QZMAnalyticsAccept(fromTheApp ? QZMEventAccount::kAppEvent : QZMEventAccount::kSDKEvent,
                            QZMAnalyticsCharge(name, parameters));
}

// Runs at once when already on the serial queue, so an engine callback there
// can change listeners without waiting behind itself; otherwise queued,
// when the call is given a place among what waits. Answers whether it ran
// or was queued.
bool onSerialQueueOrQueued(std::function<void()> block) {
  if (QZMAnalytics::isCurrentQueueSerialQueue()) {
    if (!QZMAnalyticsAdmitCall()) return false;
    block();
    return true;
  }
  auto call = QZMAnalyticsAdmitWork();
  if (!call) return false;
  QZMAnalytics::queueOperationWithBlock(QZMAnalyticsCarried(call, std::move(block)));
  return true;
}

// An event on its way from the call to the serial queue.
struct StampedEvent {
  std::string origin;
  std::string name;
  QZMDictionary parameters;
  QZMDictionary screenParameters;
  bool isPublicEvent = false;
  double timestamp = 0;
  // One holder at a time: std::function wants what it holds copyable, and
  // the queues only ever move their blocks, so a copy takes the entry along.
  mutable QZMEventAccount::Entry entry;

  StampedEvent() = default;
  StampedEvent(StampedEvent&&) = default;
  StampedEvent(const StampedEvent& other)
      : origin(other.origin),
        name(other.name),
        parameters(other.parameters),
        screenParameters(other.screenParameters),
        isPublicEvent(other.isPublicEvent),
        timestamp(other.timestamp),
        entry(std::move(other.entry)) {}
  StampedEvent& operator=(const StampedEvent&) = delete;
  // Let go before its block took the entry: a hand-over on the way failed
  // for want of memory, and the event is refused, not lost uncounted.
  ~StampedEvent() { entry.refuseWantingMemory(); }

  void logOnSerialQueue() {
    QZMEventAccount::Handling handling(std::move(entry));
    QZMAnalytics::logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, std::move(parameters), timestamp,
                                                  false, false, std::move(screenParameters));
  }
};

// The event's operation: it hands the event to the serial queue.
void handOverToSerialQueue(StampedEvent& event) {
  // An idle serial queue takes its part here: nothing it ran or is given
  // can come between, and no thread of its pool is woken for the event.
  // What the caller's own scope carries is not the event's.
  const auto& serial = QZMAnalytics::queue();
  if (serial->runHereIfIdle([&event] {
        QZMScheduler::Carrying none(nullptr);
        event.logOnSerialQueue();
      })) {
    return;
  }
  serial->async([event = std::move(event)]() mutable { event.logOnSerialQueue(); });
}

// The same, as an operation waiting in line.
struct HandOver {
  StampedEvent event;

  void operator()() { handOverToSerialQueue(event); }
};

}  // namespace

// ---- Event road ----

void QZMAnalytics::logEventWithName(const std::string& name, QZMDictionary parameters) {
  logEventWithOrigin(kQZMOriginApp, name, std::move(parameters));
}

void QZMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name, QZMDictionary parameters) {
  QZMValidationFailureCode failure = QZMValidationFailureCode::kNone;
  if (!QZMDataTypeValidator::isValidPublicEventName(name, &failure)) {
    auto code = failure == QZMValidationFailureCode::kReserved ? QZMEventErrorCode::kEventNameIsReserved
                                                               : QZMEventErrorCode::kInvalidEventName;
    QZMObject value(name);
    QZMLogErrorEventWithName(static_cast<std::int64_t>(code), name, kQZMMaxEventNameLength, &value);
    return;
  }
  // Counted from here until it is written; an event dropped on its way
  // leaves the count with its last holder.
  QZMEventAccount::Entry entry = acceptEvent(true, name, parameters);
  if (!entry) return;
  logEventWithOrigin(origin, true, name, std::move(parameters), std::move(entry));
}

void QZMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const QZMDictionary& parameters) {
  QZMEventAccount::Entry entry = acceptEvent(false, name, parameters);
  if (!entry) return;
  logEventWithOrigin(origin, false, name, parameters, std::move(entry));
}

void QZMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const QZMDictionary& parameters) {
  logInternalEventWithOrigin(origin, name, timestamp, parameters, QZMEventAccount::Entry());
}

void QZMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const QZMDictionary& parameters, QZMEventAccount::Entry entry) {
  QZMEventAccount::HandOver accepted(entry ? std::move(entry) : acceptEvent(false, name, parameters));
  if (!accepted) return;
  queueOperationWithBlock([origin, name, parameters, timestamp, accepted = accepted.ticket()] {
    QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
    logEventOnSerialQueueWithOrigin(origin, false, name, parameters, timestamp, false, false, {});
  });
  accepted.done();
}

void QZMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      QZMDictionary parameters, QZMEventAccount::Entry entry) {
  auto reporter = QZMScreenViewReporter::sharedInstance();
  if (name == kScreenViewEventName) {
    reporter->trackScreenWithParameters(parameters, foundation::now(), std::move(entry));
    return;
  }
  // Everything but the timestamp is made before the event is put in line;
  // it is stamped after.
  StampedEvent event;
  event.screenParameters = QZMHasScreenParameters(parameters) ? QZMDictionary() : reporter->screenParameters();
  event.origin = origin;
  event.name = name;
  event.parameters = std::move(parameters);
  event.isPublicEvent = isPublicEvent;
  event.entry = std::move(entry);
  // Stamped as it joins the operation queue's line, so events enter it in
  // the order of their timestamps. An idle queue runs the hand-over here at
  // once, with no block made for it.
  auto operations = operationQueue();
  auto stamp = [&event] { event.timestamp = foundation::now(); };
  if (operations->runHereIfIdle([&event] { handOverToSerialQueue(event); }, stamp)) return;
  // The event travels inside its hand-over: one allocation for both. A
  // callable this large lives apart from its block, which moves without
  // it, so the stamp's pointer stays good until the block joins the line.
  dispatch::Block block{HandOver{std::move(event)}};
  HandOver* queued = block.target<HandOver>();
  operations->enqueueOperation(std::move(block), [queued] { queued->event.timestamp = foundation::now(); });
  operations->startOperationsHere();
}

void QZMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const QZMDictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  QZMEventAccount::HandOver accepted(acceptEvent(false, name, parameters));
  if (!accepted) return;
  queueOperationWithBlock([=, accepted = accepted.ticket()] {
    QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
    logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                    ignoreInterceptor, {});
  });
  accepted.done();
}

void QZMAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, QZMDictionary parameters,
                                                   double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
                                                   QZMDictionary addedScreenParameters) {
  // A tag manager forwards the screen in the event's own parameters.
  if (ignoreInterceptor && addedScreenParameters.empty() &&
      QZMDataTypeValidator::isValidForwardedEventOrigin(origin)) {
    QZMDictionary screen = QZMScreenParametersFromParameters(parameters);
    if (!screen.empty()) {
      for (const auto& entry : screen) parameters.erase(entry.first);
      addedScreenParameters = std::move(screen);
    }
  }
  auto engine = QZMAnalyticsEngineForCall("logEvent");
  if (!engine) return;
  bool enabled;
  QZMLogEventInterceptor interceptor;
  {
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    enabled = state.analyticsEnabled;
    interceptor = state.interceptor;
  }
  engine->logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, enabled, ignoreEnabled,
                             ignoreInterceptor, std::move(interceptor), addedScreenParameters);
}

void QZMAnalytics::logComponentEventWithOrigin(const std::string& origin, const std::string& name,
                                               const QZMDictionary& parameters) {
  if (origin != kAdComponentOrigin) {
    logInternalEventWithOrigin(origin, name, parameters);
    return;
  }
  auto it = parameters.find(kAdEventIDParameter);
  const std::string* text = it == parameters.end() ? nullptr : it->second.string();
  if (!text) {
    logInternalEventWithOrigin(origin, name, parameters);
    return;
  }
  if (!QZMIsDecimalNumberString(*text)) {
    QZMAnalyticsMonitor()->logWithLevel(2, 25024, "AdEvent ID string is not a number");
    logInternalEventWithOrigin(origin, name, parameters);
    return;
  }
  QZMDictionary numbered = parameters;
  numbered[kAdEventIDParameter] = QZMValue::initWithInt64(leadingInteger(*text));
  logInternalEventWithOrigin(origin, name, numbered);
}

// ---- Listeners and the interceptor ----

void QZMAnalytics::setLogEventInterceptor(QZMLogEventInterceptor interceptor) {
  onSerialQueueOrQueued([interceptor = std::move(interceptor)] {
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    QZMLogEventInterceptor replaced;
    std::lock_guard lock(state.mutex);
    replaced = std::exchange(state.interceptor, interceptor);
  });
}

std::optional<QZMLogEventListenerToken> QZMAnalytics::addLogEventListener(QZMLogEventListener listener) {
  if (!listener) {
    // Taken, as every call is that is not refused.
    (void)QZMAnalyticsAdmitCall();
    QZMAnalyticsMonitor()->logWithLevel(2, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  QZMLogEventListenerToken token;
  {
    std::lock_guard lock(state.mutex);
    token = state.nextListenerToken++;
  }
  const bool added = onSerialQueueOrQueued([token, listener = std::move(listener)] {
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    if (!state.listeners) state.listeners.emplace();
    (*state.listeners)[token] = listener;
    state.hasListeners = true;
  });
  if (!added) return std::nullopt;
  return token;
}

void QZMAnalytics::removeLogEventListener(std::optional<QZMLogEventListenerToken> token) {
  auto call = QZMAnalyticsAdmitWork();
  if (!call) return;
  if (!token) {
    QZMAnalyticsMonitor()->logWithLevel(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  queueOperationWithBlock(QZMAnalyticsCarried(call, [token = *token] {
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    QZMLogEventListener removed;
    bool hadListeners;
    bool found = false;
    {
      std::lock_guard lock(state.mutex);
      hadListeners = state.listeners.has_value();
      if (hadListeners) {
        if (auto it = state.listeners->find(token); it != state.listeners->end()) {
          removed = std::move(it->second);
          state.listeners->erase(it);
          state.hasListeners = !state.listeners->empty();
          found = true;
        }
      }
    }
    if (!hadListeners) {
      QZMAnalyticsMonitor()->logWithLevel(2, 25014, "Attempted removal of nil log event listener.");
    } else if (!found) {
      QZMAnalyticsMonitor()->logWithLevel(2, 25015, "Attempted removal of log event listener with invalid token.");
    }
  }));
}

bool QZMAnalytics::mayNotifyEventListeners() {
  // None can when no call but events' hand-overs waits in either queue or
  // runs there (one adding a listener, say; an event's own adds none) and,
  // looked at last, none is stored: the notification would have run next,
  // with no listener to call.
  QZMAnalyticsState& state = QZMAnalyticsSharedState();
  return operationQueue()->isSuspended() || state.workBesideEvents.load() != 0 || state.hasListeners.load();
}

void QZMAnalytics::notifyEventListeners(std::shared_ptr<const QZMEvent> event) {
  if (!event) return;
  // A notification no listener can hear is not handed over, which spares
  // the serial queue a wake-up for every event of an app without listeners.
  if (!mayNotifyEventListeners()) return;
  queueOperationWithBlock([event = std::move(event)] { notifyEventListenersOnSerialQueue(*event); });
}

void QZMAnalytics::notifyEventListenersOnSerialQueue(const QZMEvent& event) {
  std::vector<QZMLogEventListener> listeners;
  {
    QZMAnalyticsState& state = QZMAnalyticsSharedState();
    std::lock_guard lock(state.mutex);
    if (state.listeners) {
      for (const auto& entry : *state.listeners) listeners.push_back(entry.second);
    }
  }
  for (const auto& listener : listeners) listener(event);
}
