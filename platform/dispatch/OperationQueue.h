// An operation queue that runs one operation at a time, in order, and can be
// suspended: operations added while it is suspended wait until it resumes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "absl/functional/function_ref.h"
#include "platform/dispatch/OperationLine.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TicketLock.h"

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
  // first in first. Neither takes the lock while the queue's thread runs an
  // operation, so a caller waits for no other thread.
  OperationTicket enqueueOperation(Block operation) {
    auto none = [] {};
    return putInLine(std::move(operation), none);
  }
  // As above; `stamp` runs right before the operation joins the line (again
  // should another caller get there first), so that what it records (a
  // time, say) follows the order of the operations. Answers no ticket: such
  // an operation is waited for with all the others.
  template <class Stamp>
  OperationTicket enqueueOperation(Block operation, Stamp&& stamp) {
    (void)putInLine(std::move(operation), stamp);
    return 0;
  }
  // Runs what the queue is free to start here; when another caller already
  // does, leaves what it added to that caller and returns at once. Whatever
  // the interleaving, an operation added before the call starts without any
  // further call: here, with that caller, or on the queue's thread.
  void startOperationsHere();
  // Runs `operation` on the calling thread at once, as the queue's next
  // operation, when the queue is free to start it: not held, none running,
  // none in line, and no other caller running operations here. `stamp`
  // runs first, as it would right before joining the line. What callers
  // add meanwhile starts after it, as startOperationsHere would start it.
  // Answers false, having run neither (the stamp perhaps), otherwise: the
  // caller then puts the operation in line and calls startOperationsHere.
  // No block is made for an operation run so.
  bool runHereIfIdle(absl::FunctionRef<void()> operation, absl::FunctionRef<void()> stamp);
  OperationTicket addOperationRunningHere(Block operation);
  // A suspended queue finishes the operation it is running and starts no other.
  // Resuming also ends a pause.
  void setSuspended(bool suspended);
  // Suspends the queue until the deadline, when it resumes by itself: ending
  // a pause needs neither a call nor any queue but this one's own. A pause
  // under way that ends later is kept.
  void pauseUntil(foundation::Deadline deadline);
  // Suspended, or paused and the pause not yet over. Neither this nor
  // operationCount waits for the lock while the queue is neither suspended
  // nor paused, so callers that ask for every event of theirs never queue
  // up behind those adding.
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
  // Through the inbox, or under the lock when the inbox refuses it.
  template <class Stamp>
  OperationTicket putInLine(Block operation, Stamp& stamp) {
    if (!operation) return 0;
    // Counted before it can run, and so be counted off.
    state_->unfinished.fetch_add(1);
    try {
      if (OperationTicket ticket = state_->pending.addUnlocked(operation, stamp)) return ticket;
      StateLock lock(*state_);
      return state_->pending.push_back(std::move(operation), stamp);
    } catch (...) {
      // No memory for its place in line: it was never added.
      state_->unfinished.fetch_sub(1);
      throw;
    }
  }
  class StateLock;
  struct State {
    // Taken in turn: however fast some callers add, the queue's thread and
    // every other caller each get it after the turns already asked for.
    mutable TicketLock lock;
    // Counts the operations added, either way: their tickets.
    OperationLine pending;
    bool suspended = false;
    // A pause is over once its deadline has passed, whoever looks first.
    bool paused = false;
    foundation::Deadline pausedUntil;
    // What the two say, for a look without the lock.
    std::atomic<bool> suspendedSeen{false};
    std::atomic<bool> pausedSeen{false};
    // A block on the queue's thread is due to start what it finds.
    std::atomic<bool> pumpDue{false};
    // Tickets up to `started` have started or were dropped.
    OperationTicket started = 0;

    // Read without the lock. Operations added and not yet finished or
    // dropped; every ticket up to `finishedThrough` has finished or was
    // dropped, except the one running, `runningSeen` (0 when none).
    std::atomic<std::size_t> unfinished{0};
    std::atomic<OperationTicket> finishedThrough{0};
    std::atomic<OperationTicket> runningSeen{0};
    // The operation handed to the queue's thread to run (one at most).
    Block handedOn;

    // Waits sleep apart from the lock, and are woken only when what they
    // wait for may have come: the lowest ticket waited for is passed, or
    // the queue has emptied.
    static constexpr OperationTicket kNoTicket = std::numeric_limits<OperationTicket>::max();
    std::mutex waitMutex;
    std::condition_variable changed;
    std::multiset<OperationTicket> awaited;
    std::atomic<OperationTicket> wakeAt{kNoTicket};
    std::atomic<int> emptyWaiters{0};
  };
  // Takes the next operation when none runs and the queue is not suspended;
  // called with the state's lock held. The caller starts what it answers
  // once the lock is released. Putting the line in order takes at most
  // kStepsPerTurn steps; `more` says the line still needs some before its
  // front can be taken, which the queue's thread is left.
  static constexpr int kStepsPerTurn = 256;
  static Block takeNext(State& state, bool& more);
  // The same on the queue's own thread, which puts the line in order
  // without the lock until it has the next operation or none is left.
  static Block takeInTurns(State& state, StateLock& lock);
  static bool isHeld(State& state);
  static void setHeld(State& state, bool suspended, bool paused);
  // The running operation has finished: counted off, under the lock.
  static void finishRunning(State& state);
  // Wakes the waits that what just changed may have ended.
  static void announce(State& state);
  static bool isFinished(const State& state, OperationTicket ticket);
  // Seen without the lock: an operation runs on the queue's thread, or the
  // queue is suspended; whoever ends that looks at the line afterwards.
  static bool holdsUpTheLine(const State& state);
  // Runs the operation on the serial queue; when it is done, the next one.
  // Where no memory can be had to hand it over, it runs on this thread.
  static void startOnQueue(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue, Block operation);
  // Runs the operation startOnQueue handed on, then starts the next.
  static void runHandedOn(const std::shared_ptr<State>& state, const std::weak_ptr<Queue>& weakQueue);
  // Runs an operation that was started. One that runs out of memory ends
  // there: what it holds is let go while the failure unwinds, so that its
  // owners can tell it from work done, and the queue goes on.
  static void runStarted(Block& operation);
  static void pump(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue);
  // Leaves the putting in order to the queue's thread, which then starts
  // what it finds.
  static void pumpOnQueue(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue);
  // Ends the running operation as it goes out of scope, under the lock,
  // which it leaves held.
  struct Finish;
  void startOperationsHere(int& budget);
  // The end of startOperationsHere's turn, after runOperationsHere (or the
  // same loop) answered `emptied`: answers whether to look again.
  bool looksAgain(bool emptied, int& budget);
  // runOperationsHere's loop, with the state's lock held and the mark set;
  // it lets go of both.
  bool runLineHere(StateLock& lock, int& budget);
  // startOperationsHere's work, by the one caller running operations here,
  // at most `budget` of them (what it runs is taken off); it lets go of
  // runningHere_ before it returns. Answers whether it stopped because the
  // line was empty, when nobody else is bound to look at it again.
  bool runOperationsHere(int& budget);
  // The state's lock, taken in turn; waits do not take it.
  class StateLock {
   public:
    explicit StateLock(const State& state) : lock_(state.lock) { lock(); }
    ~StateLock() {
      if (owned_) unlock();
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void lock();
    void unlock();

   private:
    TicketLock& lock_;
    bool owned_ = false;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<Queue> queue_;
  // A caller runs operations in startOperationsHere; set without the lock,
  // cleared only under it.
  std::atomic<bool> runningHere_{false};
};

}  // namespace dispatch
