// The facade's process-wide state, shared by its source files and by nothing
// else. One mutex guards it (the operation queue excepted); nothing calls out
// of the facade while holding it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/engine/QZMEventAccount.h"
#include "platform/dispatch/OperationQueue.h"

class QZMMonitor;

struct QZMAnalyticsState {
  std::mutex loadMutex;
  double loadTimestamp = 0;

  std::mutex mutex;
  // The once-only part of the start has run.
  bool started = false;
  bool collectionDeactivated = false;
  bool analyticsEnabled = false;
  QZMLogEventInterceptor interceptor;
  QZMOpenURLListener openURLListener;
  // Made by the first listener added.
  std::optional<std::map<QZMLogEventListenerToken, QZMLogEventListener>> listeners;
  // Whether `listeners` holds any, read without the mutex by the engine's
  // worker for every event it handles.
  std::atomic<bool> hasListeners{false};
  // Calls handed to the operation queue or the serial queue, other than an
  // event's own hand-over, from then until their block is done or dropped:
  // only these can add a listener before a notification made now would run.
  std::atomic<std::int64_t> workBesideEvents{0};
  QZMLogEventListenerToken nextListenerToken = 1;
  // Suspended until start; replaced only by resetForTests. Read by every
  // event without the mutex, which the serial queue takes for each event.
  std::atomic<std::shared_ptr<dispatch::OperationQueue>> operationQueue;
  std::optional<foundation::NotificationCenter::Token> configurationObserver;
};

QZMAnalyticsState& QZMAnalyticsSharedState();
std::shared_ptr<QZMMonitor> QZMAnalyticsMonitor();
// The running engine for a call that needs it; without one the call is
// dropped with a line naming it.
std::shared_ptr<QZMMeasurement> QZMAnalyticsEngineForCall(std::string_view call);
// The account's answers to a call (QZMEventAccount::accept, admitCall). A
// refusal returns at once.
QZMEventAccount::Entry QZMAnalyticsAccept(QZMEventAccount::Kind kind,
                                          std::int64_t charge = QZMEventAccount::kBaseCharge);
// What a call's name and values hold on their way through the queues, copies
// included, kept above the memory they take: its charge against the bound
// on what waits to be written.
std::int64_t QZMAnalyticsCharge(std::string_view name, const QZMObject* values);
std::int64_t QZMAnalyticsCharge(std::string_view name, const QZMDictionary& values);
// A call that changes settings at the call and hands nothing over: refused
// only once the process is ending.
bool QZMAnalyticsAdmitCall();

// A call that hands work to the SDK's queues (other than events and user
// properties): its place among what waits, or null when refused (too much
// waits, or the process is ending). The blocks that carry its work hold it;
// it is given back once the last of them has run.
using QZMAnalyticsCall = std::shared_ptr<const void>;
// What such a call holds on its way, besides its data's charge.
inline constexpr std::int64_t kQZMAnalyticsCallCharge = 1024;
QZMAnalyticsCall QZMAnalyticsAdmitWork(std::int64_t charge = kQZMAnalyticsCallCharge);
// The block, holding the call's place until it has run; while it runs, the
// blocks it hands to the engine's worker hold it too.
std::function<void()> QZMAnalyticsCarried(const QZMAnalyticsCall& call, std::function<void()> block);

// Memory used up on the way refuses a public call as a full backlog would:
// counted, never thrown into the host. A call already accepted (its entry
// counted itself as it was let go) or already refused is not counted again.
template <class Call>
void QZMAnalyticsRefusingWantingMemory(QZMEventAccount::Kind kind, Call&& call) {
  const std::int64_t decided = QZMEventAccount::decidedOnThisThread(kind);
  try {
    call();
  } catch (const std::bad_alloc&) {
    if (QZMEventAccount::decidedOnThisThread(kind) == decided) QZMEventAccount::refuseWantingMemory(kind);
  }
}

// The same for a call that answers: the fallback when memory ran out.
template <class Answer, class Call>
Answer QZMAnalyticsAnsweringWantingMemory(QZMEventAccount::Kind kind, Answer fallback, Call&& call) {
  Answer answer = std::move(fallback);
  QZMAnalyticsRefusingWantingMemory(kind, [&] { answer = call(); });
  return answer;
}
