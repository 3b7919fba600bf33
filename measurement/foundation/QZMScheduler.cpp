/*
 * Hands blocks to one serial worker queue. Each block is checked for emptiness, wrapped by
 * contained() so that whatever it throws is caught and logged with its identifier, and then
 * queued. A thread-local chain of Carrying scopes lets that wrapping keep alive what the innermost
 * scope holds. The synchronous path waits for the block and logs a failed task when it did not
 * complete.
 */
#include "measurement/foundation/QZMScheduler.h"

#include <utility>

#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"

namespace {

// Only the first "%@" is replaced, so every format passed here must hold one: without it, find
// yields npos and replace throws std::out_of_range.
std::string withBlockID(std::string_view format, std::string_view blockID) {
  std::string text(format);
  text.replace(text.find("%@"), 2, blockID);
  return text;
}

// Runs the block; answers false, after logging, when it threw.
bool runContained(const QZMScheduler::Block& block, std::int64_t code, std::string_view format,
                  std::string_view blockID) {
  try {
    block();
    return true;
  } catch (...) {
    // The caller's code and format tell apart async failures (30000) from sync ones (30003).
    QZMMeasurementBase::monitor()->logWithLevel(1, code, withBlockID(format, blockID), QZMException::fromCurrentException());
    return false;
  }
}

// Top of this thread's stack of Carrying scopes: each constructor pushes itself and saves the old
// top in outer_, and each destructor pops it back.
thread_local QZMScheduler::Carrying* tlCarrying = nullptr;

bool refusedAsNil(const QZMScheduler::Block& block, std::string_view blockID) {
  if (block) return false;
  QZMMeasurementBase::monitor()->logWithLevel(
      1, 30005, withBlockID("Nil block dispatched asynchronously on worker queue. Block ID=%@.", blockID));
  return true;
}

}  // namespace

QZMScheduler::QZMScheduler(std::string label) : workerQueue_(dispatch::Queue::create(std::move(label))) {}

std::shared_ptr<QZMScheduler> QZMScheduler::initWithWorkerQueueLabel(std::string label) {
  return std::make_shared<QZMScheduler>(std::move(label));
}

QZMScheduler::Carrying::Carrying(std::shared_ptr<const void> held)
    : held_(std::move(held)), outer_(std::exchange(tlCarrying, this)) {}

QZMScheduler::Carrying::~Carrying() { tlCarrying = outer_; }

const std::shared_ptr<const void>* QZMScheduler::Carrying::current() {
  // Only the innermost scope is looked at: if it holds an empty pointer, the answer is nullptr
  // even when an outer scope holds something.
  return tlCarrying && tlCarrying->held_ ? &tlCarrying->held_ : nullptr;
}

void QZMScheduler::scheduleOnWorkerQueueBlockID(std::string_view blockID, Block block) {
  if (refusedAsNil(block, blockID)) return;
  workerQueue_->async(contained(std::string(blockID), std::move(block)));
}

void QZMScheduler::scheduleOnWorkerQueueBlockID(const char* blockID, Block block) {
  if (refusedAsNil(block, blockID)) return;
  workerQueue_->async(contained(blockID, std::move(block)));
}

void QZMScheduler::scheduleJoiningOnWorkerQueueBlockID(const char* blockID, Block block) {
  if (refusedAsNil(block, blockID)) return;
  workerQueue_->asyncJoining(contained(blockID, std::move(block)));
}

void QZMScheduler::runContainedBlock(std::string_view blockID, const Block& block) {
  runContained(block, 30000, "Exception on worker queue. Block ID=%@. Exception", blockID);
}

void QZMScheduler::dispatchSyncOnWorkerQueueBlockID(std::string_view blockID, const Block& block) {
  if (!block) {
    QZMMeasurementBase::monitor()->logWithLevel(
        1, 30002, withBlockID("Nil block dispatched synchronously on worker queue. Block ID=%@.", blockID));
    return;
  }
  // Stays false both when the block threw and when sync never ran the lambda (its result is
  // discarded), so either case reaches the level-4 log below.
  bool completed = false;
  (void)workerQueue_->sync([&] {
    completed = runContained(block, 30003, "Exception on worker queue when processing sync block. Block ID=%@. Exception",
                             blockID);
  });
  if (!completed) {
    QZMMeasurementBase::monitor()->logWithLevel(4, 30004, withBlockID("Synchronous task failed. Block ID=%@", blockID));
  }
}

bool QZMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!dispatch::isMainThread()) return true;
  // An empty name gets a placeholder, so the log line still names something in place of "%@".
  std::string name = methodName.empty() ? std::string("<empty method name>") : std::string(methodName);
  QZMMeasurementBase::monitor()->logWithLevel(1, 30001, withBlockID("Method %@ should execute on background thread", name),
                                          QZMLogContext());
  return false;
}
