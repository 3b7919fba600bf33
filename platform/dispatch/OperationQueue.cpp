#include "platform/dispatch/OperationQueue.h"

#include <new>

namespace dispatch {

namespace {

// Past this many, the rest go to the queue's thread: a caller is not kept
// running everyone else's operations, however fast they come.
constexpr int kOperationsRunHere = 16;

}  // namespace

struct OperationQueue::Finish {
  State& state;
  StateLock& lock;
  ~Finish() {
    lock.lock();
    finishRunning(state);
    announce(state);
  }
};

OperationQueue::OperationQueue(std::string name) : OperationQueue(Queue::create(std::move(name))) {}

OperationQueue::OperationQueue(std::shared_ptr<Queue> queue)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {}

OperationQueue::~OperationQueue() { cancelAllOperations(); }

void OperationQueue::StateLock::lock() {
  (void)TOLV_DISPATCH_STEP(lock);
  lock_.lock();
  owned_ = true;
}

void OperationQueue::StateLock::unlock() {
  lock_.unlock();
  owned_ = false;
  (void)TOLV_DISPATCH_STEP(unlock);
}

bool OperationQueue::isHeld(State& state) {
  if (state.suspended) return true;
  if (!state.paused) return false;
  if (!state.pausedUntil.passed()) return true;
  setHeld(state, false, false);
  return false;
}

void OperationQueue::setHeld(State& state, bool suspended, bool paused) {
  state.suspended = suspended;
  state.paused = paused;
  state.suspendedSeen.store(suspended);
  state.pausedSeen.store(paused);
}

void OperationQueue::finishRunning(State& state) {
  state.unfinished.fetch_sub(1);
  state.finishedThrough.store(state.started);
  state.runningSeen.store(0);
}

bool OperationQueue::holdsUpTheLine(const State& state) {
  return state.runningSeen.load() != 0 || state.suspendedSeen.load();
}

bool OperationQueue::isFinished(const State& state, OperationTicket ticket) {
  // A look between the two stores of a finish sees it still running: the
  // announcement after both looks again.
  if (ticket == 0) return true;
  return state.finishedThrough.load() >= ticket && state.runningSeen.load() != ticket;
}

void OperationQueue::announce(State& state) {
  // Each side stores what it changed before looking at the other's: a wait
  // that registers after this look finds the change itself.
  const bool passed = state.finishedThrough.load() >= state.wakeAt.load();
  const bool emptied = state.emptyWaiters.load() > 0 && state.unfinished.load() == 0;
  if (!passed && !emptied) return;
  std::lock_guard lock(state.waitMutex);
  state.changed.notify_all();
}

// What cannot start now, whoever holds the queue up looks at again under the
// lock when it lets go: the one running an operation, or the one resuming.
Block OperationQueue::takeNext(State& state, bool& more) {
  more = false;
  // The inbox is moved only by a look that may start what it finds: whoever
  // ends what holds the queue up moves it then.
  if (state.runningSeen.load() != 0 || isHeld(state) || !state.pending.gather()) return nullptr;
  Block operation;
  OperationTicket ticket = 0;
  int steps = kStepsPerTurn;
  switch (state.pending.takeFront(steps, operation, ticket)) {
    case OperationLine::Front::taken:
      break;
    case OperationLine::Front::unturned:
      more = true;
      return nullptr;
    case OperationLine::Front::turning:
    case OperationLine::Front::empty:
      return nullptr;
  }
  state.started = ticket;
  state.runningSeen.store(ticket);
  return operation;
}

Block OperationQueue::takeInTurns(State& state, StateLock& lock) {
  for (;;) {
    bool more = false;
    Block next = takeNext(state, more);
    if (!more) return next;
    // A long chain is turned round without the lock, which every caller
    // takes, however many operations came in it.
    OperationLine::Chain chain = state.pending.takeToTurn();
    lock.unlock();
    chain = OperationLine::turn(chain);
    lock.lock();
    OperationLine::Dropped dropped = state.pending.putTurned(chain);
    if (dropped.empty()) continue;
    lock.unlock();
    state.unfinished.fetch_sub(dropped.release());
    announce(state);
    lock.lock();
  }
}

// Handing the operation to the serial queue may wake or start a thread: it
// is done outside the state's lock, which every caller of the queue takes.
void OperationQueue::startOnQueue(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue,
                                  Block operation) {
  // Only one operation runs at a time: the place is free.
  state->handedOn = std::move(operation);
  std::weak_ptr<Queue> weakQueue = queue;
  try {
    queue->async([state, weakQueue] { runHandedOn(state, weakQueue); });
  } catch (const std::bad_alloc&) {
    runHandedOn(state, weakQueue);
  }
}

void OperationQueue::runStarted(Block& operation) {
  try {
    Block running = std::move(operation);
    running();
  } catch (const std::bad_alloc&) {
  }
}

void OperationQueue::runHandedOn(const std::shared_ptr<State>& state, const std::weak_ptr<Queue>& weakQueue) {
  for (;;) {
    Block next;
    std::shared_ptr<Queue> queue;
    {
      Block operation = std::move(state->handedOn);
      runStarted(operation);
      queue = weakQueue.lock();
      StateLock lock(*state);
      finishRunning(*state);
      announce(*state);
      if (queue) next = takeInTurns(*state, lock);
    }
    if (!next) return;
    state->handedOn = std::move(next);
    try {
      queue->async([state, weakQueue] { runHandedOn(state, weakQueue); });
      return;
    } catch (const std::bad_alloc&) {
      // It runs here instead.
    }
  }
}

void OperationQueue::pump(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue) {
  Block next;
  bool more = false;
  {
    StateLock lock(*state);
    next = takeNext(*state, more);
  }
  if (next) startOnQueue(state, queue, std::move(next));
  if (more) pumpOnQueue(state, queue);
}

void OperationQueue::pumpOnQueue(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue) {
  // One such block at a time: one due to start sees whatever changed before.
  if (state->pumpDue.exchange(true)) return;
  std::weak_ptr<Queue> weakQueue = queue;
  // Without memory for it, the line is put in order by the next look.
  try {
    queue->async([state, weakQueue] {
    state->pumpDue.store(false);
    auto q = weakQueue.lock();
    if (!q) return;
    Block next;
    {
      StateLock lock(*state);
      next = takeInTurns(*state, lock);
    }
      if (next) startOnQueue(state, q, std::move(next));
    });
  } catch (const std::bad_alloc&) {
    state->pumpDue.store(false);
  }
}

OperationTicket OperationQueue::addOperation(Block operation) {
  if (!operation) return 0;
  OperationTicket ticket;
  Block next;
  bool more = false;
  state_->unfinished.fetch_add(1);
  {
    StateLock lock(*state_);
    try {
      ticket = state_->pending.push_back(std::move(operation));
    } catch (...) {
      state_->unfinished.fetch_sub(1);
      throw;
    }
    // In line from here: a failure to start it leaves it to the next look.
    try {
      next = takeNext(*state_, more);
    } catch (const std::bad_alloc&) {
    }
  }
  if (next) startOnQueue(state_, queue_, std::move(next));
  if (more) pumpOnQueue(state_, queue_);
  return ticket;
}

void OperationQueue::startOperationsHere() {
  // One caller at a time runs operations here: another one leaves what it
  // added to that caller instead of waiting for the lock. That caller lets
  // go under the lock, in the look that found nothing to start, so what was
  // put in line under the lock before it is seen by that look, and whoever
  // puts something there after it finds the mark gone. What goes into the
  // inbox needs no lock and may come at any moment: when the look found the
  // line empty, it is looked for after letting go, and its caller's own
  // attempt follows it. A look that found an operation running, or the
  // queue held, leaves the inbox to whoever ends that, as the line.
  int budget = kOperationsRunHere;
  startOperationsHere(budget);
}

void OperationQueue::startOperationsHere(int& budget) {
  for (;;) {
    (void)TOLV_DISPATCH_STEP(runningHereExchange);
    if (runningHere_.exchange(true)) return;
    // What the caller added is in line whatever fails here for want of
    // memory: the caller's hand-over holds, and the next look starts it.
    // runOperationsHere fails only while it holds the mark.
    bool emptied = false;
    try {
      emptied = runOperationsHere(budget);
    } catch (const std::bad_alloc&) {
      runningHere_.store(false);
      return;
    }
    if (!looksAgain(emptied, budget)) return;
  }
}

bool OperationQueue::looksAgain(bool emptied, int& budget) {
  if (!emptied || !state_->pending.hasUnlocked()) return false;
  if (budget > 0) return true;
  try {
    pump(state_, queue_);
  } catch (const std::bad_alloc&) {
  }
  return false;
}

bool OperationQueue::runHereIfIdle(absl::FunctionRef<void()> operation, absl::FunctionRef<void()> stamp) {
  (void)TOLV_DISPATCH_STEP(runningHereExchange);
  if (runningHere_.exchange(true)) return false;
  // Whatever holds the queue up, or waits in line, goes first: the caller
  // puts the operation in line behind it and starts the line, which also
  // starts what others added while the mark was held here.
  if (holdsUpTheLine(*state_)) {
    (void)TOLV_DISPATCH_STEP(runningHereStore);
    runningHere_.store(false);
    return false;
  }
  StateLock lock(*state_);
  const OperationTicket ticket =
      state_->runningSeen.load() != 0 || isHeld(*state_) ? 0 : state_->pending.claimEmpty(stamp);
  if (ticket == 0) {
    (void)TOLV_DISPATCH_STEP(runningHereStore);
    runningHere_.store(false);
    return false;
  }
  state_->unfinished.fetch_add(1);
  state_->started = ticket;
  state_->runningSeen.store(ticket);
  lock.unlock();
  int budget = kOperationsRunHere - 1;
  bool emptied = false;
  try {
    {
      Finish finish{*state_, lock};
      // As runStarted: one that runs out of memory ends there.
      try {
        operation();
      } catch (const std::bad_alloc&) {
      }
    }
    emptied = runLineHere(lock, budget);
  } catch (const std::bad_alloc&) {
    runningHere_.store(false);
    return true;
  }
  if (looksAgain(emptied, budget)) startOperationsHere(budget);
  return true;
}

bool OperationQueue::runOperationsHere(int& budget) {
  // What is in line while an operation runs on the queue's thread, or the
  // queue is suspended, is looked at by whoever ends that: under a flood,
  // taking the lock only to find it would keep the lock from them. Still
  // so once the mark is let go, so is what a caller added meanwhile, which
  // found the mark held. Else this caller looks, unless another took the
  // mark since, which then does.
  if (holdsUpTheLine(*state_)) {
    (void)TOLV_DISPATCH_STEP(runningHereStore);
    runningHere_.store(false);
    if (holdsUpTheLine(*state_)) return false;
    (void)TOLV_DISPATCH_STEP(runningHereExchange);
    if (runningHere_.exchange(true)) return false;
  }
  StateLock lock(*state_);
  return runLineHere(lock, budget);
}

bool OperationQueue::runLineHere(StateLock& lock, int& budget) {
  for (;;) {
    bool more = false;
    Block operation = takeNext(*state_, more);
    if (!operation || budget == 0) {
      // Nothing to start here: the line is empty or held, its operation
      // runs on the queue's thread, which looks again when it finishes, or
      // it needs putting in order, which the queue's thread is left.
      const bool emptied =
          !operation && !more && state_->runningSeen.load() == 0 && !isHeld(*state_) && !state_->pending.isTurning();
      (void)TOLV_DISPATCH_STEP(runningHereStore);
      runningHere_.store(false);
      lock.unlock();
      if (operation) startOnQueue(state_, queue_, std::move(operation));
      if (more) pumpOnQueue(state_, queue_);
      return emptied;
    }
    --budget;
    lock.unlock();
    {
      Finish finish{*state_, lock};
      runStarted(operation);
    }
  }
}

OperationTicket OperationQueue::addOperationRunningHere(Block operation) {
  OperationTicket ticket = enqueueOperation(std::move(operation));
  startOperationsHere();
  return ticket;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    StateLock lock(*state_);
    // Resuming also ends a pause.
    setHeld(*state_, suspended, suspended && state_->paused);
  }
  pump(state_, queue_);
}

void OperationQueue::pauseUntil(foundation::Deadline deadline) {
  {
    StateLock lock(*state_);
    // A pause under way that ends later stays as it is: pauses overlap,
    // they never shorten one another.
    if (isHeld(*state_) && state_->paused && state_->pausedUntil.remainingNanos() >= deadline.remainingNanos()) return;
    state_->pausedUntil = deadline;
    setHeld(*state_, state_->suspended, true);
  }
  // The end is handed to the timer thread and this queue's own serial
  // queue, which runs nothing but this queue's operations; work arriving
  // after the deadline also ends the pause.
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<Queue> weakQueue = queue_;
  queue_->asyncAfter(deadline, [weakState, weakQueue] {
    auto state = weakState.lock();
    auto queue = weakQueue.lock();
    if (state && queue) pump(state, queue);
  });
}

bool OperationQueue::isSuspended() const {
  if (state_->suspendedSeen.load()) return true;
  if (!state_->pausedSeen.load()) return false;
  // Whether the pause is over is decided under the lock, once.
  StateLock lock(*state_);
  return isHeld(*state_);
}

std::size_t OperationQueue::operationCount() const { return state_->unfinished.load(); }

void OperationQueue::cancelAllOperations() {
  OperationLine::Dropped dropped;
  {
    StateLock lock(*state_);
    dropped = state_->pending.takeAll();
    // Dropped counts as finished, even while one added before still runs.
    state_->started = state_->pending.lastTicket();
    state_->finishedThrough.store(state_->started);
  }
  // Freed without the lock; counted off once gone.
  state_->unfinished.fetch_sub(dropped.release());
  announce(*state_);
}

bool OperationQueue::waitUntilAllOperationsAreFinished(foundation::Deadline deadline) {
  State& state = *state_;
  std::unique_lock lock(state.waitMutex);
  state.emptyWaiters.fetch_add(1);
  const bool emptied = foundation::waitUntil(state.changed, lock, deadline, [&] { return state.unfinished.load() == 0; });
  state.emptyWaiters.fetch_sub(1);
  return emptied;
}

bool OperationQueue::waitUntilOperationIsFinished(OperationTicket ticket, foundation::Deadline deadline) {
  State& state = *state_;
  if (isFinished(state, ticket)) return true;
  std::unique_lock lock(state.waitMutex);
  auto awaited = state.awaited.insert(ticket);
  state.wakeAt.store(*state.awaited.begin());
  const bool finished =
      foundation::waitUntil(state.changed, lock, deadline, [&] { return isFinished(state, ticket); });
  state.awaited.erase(awaited);
  state.wakeAt.store(state.awaited.empty() ? State::kNoTicket : *state.awaited.begin());
  return finished;
}

}  // namespace dispatch
