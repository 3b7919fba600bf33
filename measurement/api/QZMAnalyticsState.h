// The facade's process-wide state, shared by its source files and by nothing
// else. One mutex guards it (the operation queue excepted); nothing calls out
// of the facade while holding it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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
// refusal, which comes once the process is ending, also gives way to the
// threads that may run: host threads calling on through the end leave the
// thread ending the process the processors it needs to end it.
QZMEventAccount::Entry QZMAnalyticsAccept(QZMEventAccount::Kind kind,
                                          std::int64_t charge = QZMEventAccount::kBaseCharge);
// What a call's name and values hold on their way through the queues, copies
// included, kept above the memory they take: its charge against the bound
// on what waits to be written.
std::int64_t QZMAnalyticsCharge(std::string_view name, const QZMObject* values);
std::int64_t QZMAnalyticsCharge(std::string_view name, const QZMDictionary& values);
bool QZMAnalyticsAdmitCall();
