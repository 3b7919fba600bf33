// An operation queue that runs one operation at a time, in order, and can be
// suspended: operations added while it is suspended wait until it resumes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/OperationLine.h"
#include "platform/dispatch/Queue.h"

namespace dispatch {

// Names an added operation, in the order of adding, for waiting on it; 0
// names no operation (an empty block adds none).
using OperationTicket = std::uint64_t;

class OperationQueue {
 public:
  explicit OperationQueue(std::string name);
  // Hands its operations to the given queue rather than to one of its own.
  explicit OperationQueue(std::shared_ptr<Queue> queue);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const { return queue_->label(); }
  OperationTicket addOperation(Block operation);
  // For a queue whose operations only hand work on to another queue, and so
  // may run on any thread. enqueueOperation adds an operation without
  // starting it, so that a caller may fix the order of its operations
  // inside a section of its own; the caller then calls startOperationsHere,
  // which runs on the calling thread whatever the queue is free to start
  // (not suspended, no operation running), sparing the queue's thread a
  // wake-up for each. Order is kept: operations still start one at a time,
  // first in first.
  OperationTicket enqueueOperation(Block operation);
  // As above, but taking no lock, so the caller never waits for another
  // thread: `stamp` runs right before the operation joins the line (again
  // should another caller get there first), so that what it records (a
  // time, say) follows the order of the operations. Answers no ticket: such
  // an operation is waited for with all the others.
  template <class Stamp>
  OperationTicket enqueueOperation(Block operation, Stamp&& stamp) {
    if (!operation) return 0;
    if (state_->pending.addUnlocked(operation, stamp)) return 0;
    StateLock lock(*state_);
    stamp();
    state_->pending.push_back(std::move(operation));
    return 0;
  }
  // Runs what the queue is free to start here; when another caller already
  // does, leaves what it added to that caller and returns at once. Whatever
  // the interleaving, an operation added before the call starts without any
  // further call: here, with that caller, or on the queue's thread.
  void startOperationsHere();
  OperationTicket addOperationRunningHere(Block operation);
  // A suspended queue finishes the operation it is running and starts no other.
  // Resuming also ends a pause.
  void setSuspended(bool suspended);
  // Suspends the queue until the deadline, when it resumes by itself: ending
  // a pause needs neither a call nor any queue but this one's own.
  void pauseUntil(foundation::Deadline deadline);
  // Suspended, or paused and the pause not yet over.
  bool isSuspended() const;
  // Operations not yet finished, the running one included.
  std::size_t operationCount() const;
  // Drops the operations that have not started.
  void cancelAllOperations();
  // Waits until no operation is left; a suspended queue with operations
  // would never get there, so the wait ends at the deadline.
  bool waitUntilAllOperationsAreFinished(foundation::Deadline deadline = foundation::Deadline::distantFuture());
  // Waits until the operation has finished (or was dropped), and so every
  // operation added before it; operations added after it do not hold the
  // wait up.
  bool waitUntilOperationIsFinished(OperationTicket ticket,
                                    foundation::Deadline deadline = foundation::Deadline::distantFuture());

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Counts the operations added, either way: their tickets.
    OperationLine pending;
    bool suspended = false;
    // A pause is over once its deadline has passed, whoever looks first.
    bool paused = false;
    foundation::Deadline pausedUntil;
    bool running = false;
    // Tickets up to `started` have started or were dropped; a running
    // operation is `runningTicket`.
    OperationTicket started = 0;
    OperationTicket runningTicket = 0;
  };
  // Takes the next operation when none runs and the queue is not suspended;
  // called with the state's lock held. The caller starts what it answers
  // once the lock is released.
  static Block takeNext(State& state);
  static bool isHeld(State& state);
  // Runs the operation on the serial queue; when it is done, the next one.
  static void startOnQueue(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue, Block operation);
  static void pump(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue);
  // startOperationsHere's work, by the one caller running operations here,
  // at most `budget` of them (what it runs is taken off); it lets go of
  // runningHere_ before it returns. Answers whether it stopped because the
  // line was empty, when nobody else is bound to look at it again.
  bool runOperationsHere(int& budget);
  // The state's lock, except in waits. Callers hold it only for a few
  // instructions: a contended one is waited for briefly before the thread
  // sleeps on it.
  class StateLock {
   public:
    explicit StateLock(const State& state) : mutex_(state.mutex) { lock(); }
    ~StateLock() {
      if (owned_) unlock();
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void lock();
    void unlock();

   private:
    std::mutex& mutex_;
    bool owned_ = false;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<Queue> queue_;
  // A caller runs operations in startOperationsHere; set without the lock,
  // cleared only under it.
  std::atomic<bool> runningHere_{false};
};

}  // namespace dispatch
