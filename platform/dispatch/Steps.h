// The points of an operation queue's hand-off at which a test can stop a
// thread: each load, store and exchange of the state callers share without
// the lock, and each taking and letting go of the lock. They exist only in
// the build that tests them (TOLV_DISPATCH_STEPS); in every other build a
// step is the constant false and costs nothing.
#pragma once

namespace dispatch::steps {

enum class Step {
  // The state's lock: reached before taking it, and after letting it go.
  lock,
  unlock,
  // The inbox of operations added without the lock.
  inboxLoad,
  inboxExchange,
  // Only the inbox's address check heeds the answer: true sends the
  // operation to the locked line, as an address the inbox cannot hold does.
  inboxRefuses,
  // The mark of the caller running operations in startOperationsHere.
  runningHereExchange,
  runningHereStore,
};

#if TOLV_DISPATCH_STEPS
// Called at every step on the thread that reaches it; may block it there.
using Hook = bool (*)(Step);
void setHook(Hook hook);
bool reach(Step step);
#define TOLV_DISPATCH_STEP(name) ::dispatch::steps::reach(::dispatch::steps::Step::name)
#else
#define TOLV_DISPATCH_STEP(name) false
#endif

}  // namespace dispatch::steps
