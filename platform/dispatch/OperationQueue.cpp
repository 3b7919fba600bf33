#include "platform/dispatch/OperationQueue.h"

namespace dispatch {

OperationQueue::OperationQueue(std::string name) : OperationQueue(Queue::create(std::move(name))) {}

OperationQueue::OperationQueue(std::shared_ptr<Queue> queue)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {}

OperationQueue::~OperationQueue() { cancelAllOperations(); }

void OperationQueue::StateLock::lock() {
  (void)TOLV_DISPATCH_STEP(lock);
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    if (mutex_.try_lock()) {
      owned_ = true;
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mutex_.lock();
  owned_ = true;
}

void OperationQueue::StateLock::unlock() {
  mutex_.unlock();
  owned_ = false;
  (void)TOLV_DISPATCH_STEP(unlock);
}

bool OperationQueue::isHeld(State& state) {
  if (state.suspended) return true;
  if (!state.paused) return false;
  if (!state.pausedUntil.passed()) return true;
  state.paused = false;
  return false;
}

// What cannot start now, whoever holds the queue up looks at again under the
// lock when it lets go: the one running an operation, or the one resuming.
Block OperationQueue::takeNext(State& state) {
  // The inbox is moved only by a look that may start what it finds: under a
  // flood, every other look would move it, holding the lock that the one
  // running waits for to finish.
  if (state.running || isHeld(state) || !state.pending.gather()) return nullptr;
  Block operation = state.pending.takeFront();
  state.running = true;
  state.runningTicket = ++state.started;
  return operation;
}

// Handing the operation to the serial queue may wake or start a thread: it
// is done outside the state's lock, which every caller of the queue takes.
void OperationQueue::startOnQueue(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue,
                                  Block operation) {
  std::weak_ptr<Queue> weakQueue = queue;
  queue->async([state, weakQueue, operation = std::move(operation)]() mutable {
    operation();
    operation = nullptr;
    auto q = weakQueue.lock();
    Block next;
    {
      StateLock lock(*state);
      state->running = false;
      state->changed.notify_all();
      if (q) next = takeNext(*state);
    }
    if (next) startOnQueue(state, q, std::move(next));
  });
}

void OperationQueue::pump(const std::shared_ptr<State>& state, const std::shared_ptr<Queue>& queue) {
  Block next;
  {
    StateLock lock(*state);
    next = takeNext(*state);
  }
  if (next) startOnQueue(state, queue, std::move(next));
}

OperationTicket OperationQueue::addOperation(Block operation) {
  if (!operation) return 0;
  OperationTicket ticket;
  Block next;
  {
    StateLock lock(*state_);
    ticket = state_->pending.push_back(std::move(operation));
    next = takeNext(*state_);
  }
  if (next) startOnQueue(state_, queue_, std::move(next));
  return ticket;
}

OperationTicket OperationQueue::enqueueOperation(Block operation) {
  if (!operation) return 0;
  StateLock lock(*state_);
  return state_->pending.push_back(std::move(operation));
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
  // Past this many, the rest go to the queue's thread: a caller is not kept
  // running everyone else's operations, however fast they come.
  constexpr int kOperationsRunHere = 16;
  int budget = kOperationsRunHere;
  for (;;) {
    (void)TOLV_DISPATCH_STEP(runningHereExchange);
    if (runningHere_.exchange(true)) return;
    if (!runOperationsHere(budget) || !state_->pending.hasUnlocked()) return;
    if (budget == 0) {
      pump(state_, queue_);
      return;
    }
  }
}

bool OperationQueue::runOperationsHere(int& budget) {
  StateLock lock(*state_);
  for (;;) {
    Block operation = takeNext(*state_);
    if (!operation || budget == 0) {
      // Nothing to start here: the line is empty or held, or its operation
      // runs on the queue's thread, which looks again when it finishes.
      const bool emptied = !operation && !state_->running && !isHeld(*state_);
      (void)TOLV_DISPATCH_STEP(runningHereStore);
      runningHere_.store(false);
      lock.unlock();
      if (operation) startOnQueue(state_, queue_, std::move(operation));
      return emptied;
    }
    --budget;
    lock.unlock();
    struct Finish {
      State& state;
      StateLock& lock;
      ~Finish() {
        lock.lock();
        state.running = false;
        state.changed.notify_all();
      }
    };
    {
      Finish finish{*state_, lock};
      operation();
      operation = nullptr;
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
    state_->suspended = suspended;
    if (!suspended) state_->paused = false;
  }
  pump(state_, queue_);
}

void OperationQueue::pauseUntil(foundation::Deadline deadline) {
  {
    StateLock lock(*state_);
    state_->paused = true;
    state_->pausedUntil = deadline;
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
  StateLock lock(*state_);
  return isHeld(*state_);
}

std::size_t OperationQueue::operationCount() const {
  StateLock lock(*state_);
  return state_->pending.size() + (state_->running ? 1 : 0);
}

void OperationQueue::cancelAllOperations() {
  std::deque<Block> dropped;
  StateLock lock(*state_);
  dropped = state_->pending.takeAll();
  state_->started = state_->pending.added();
  state_->changed.notify_all();
}

bool OperationQueue::waitUntilAllOperationsAreFinished(foundation::Deadline deadline) {
  std::unique_lock lock(state_->mutex);
  return foundation::waitUntil(state_->changed, lock, deadline,
                               [&] { return state_->pending.empty() && !state_->running; });
}

bool OperationQueue::waitUntilOperationIsFinished(OperationTicket ticket, foundation::Deadline deadline) {
  std::unique_lock lock(state_->mutex);
  return foundation::waitUntil(state_->changed, lock, deadline, [&] {
    return ticket <= state_->started && !(state_->running && state_->runningTicket == ticket);
  });
}

}  // namespace dispatch
