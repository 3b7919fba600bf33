// The SDK's serial worker queue. Blocks run on it one at a time, in order,
// each named by a block identifier made of the calling class, a colon and a
// source line ("QZMMeasurement:619"). An exception thrown by a block is
// caught and logged with that identifier, and the queue goes on with the next
// block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/dispatch/Queue.h"

class QZMScheduler {
 public:
  using Block = std::function<void()>;

  // The engine's worker queue is labelled "com.dralix.znha.worker".
  static std::shared_ptr<QZMScheduler> initWithWorkerQueueLabel(std::string label);

  // Runs the block later on the worker queue; an empty block is refused.
  void scheduleOnWorkerQueueBlockID(std::string_view blockID, Block block);
  // A literal's ID is kept as it is, so the queued block carries no copy.
  void scheduleOnWorkerQueueBlockID(const char* blockID, Block block);
  // As above, for a block that goes on with the work of the blocks before
  // it (the queue's boundaries are told so): the event road's.
  void scheduleJoiningOnWorkerQueueBlockID(const char* blockID, Block block);
  // The same for a callable made for the call: it is wrapped once on its way
  // to the queue, not once more in a block of its own.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Block>)
  void scheduleJoiningOnWorkerQueueBlockID(const char* blockID, F&& block) {
    workerQueue_->asyncJoining(contained(blockID, std::forward<F>(block)));
  }
  // Runs the block on the worker queue and waits for it. A block that throws,
  // or a call made from the worker queue itself (which would wait for
  // itself), is logged as a failed task; results leave through captures.
  void dispatchSyncOnWorkerQueueBlockID(std::string_view blockID, const Block& block);

  // While in scope on a thread, every block that thread hands to a worker
  // queue keeps `held` until the block has run (or is dropped): a call's
  // place among what waits lasts until the work it handed over is done.
  // Scopes nest; a block run on the worker sets none.
  class Carrying {
   public:
    explicit Carrying(std::shared_ptr<const void> held);
    ~Carrying();
    Carrying(const Carrying&) = delete;
    Carrying& operator=(const Carrying&) = delete;
    // What the innermost scope on this thread holds, or nullptr.
    static const std::shared_ptr<const void>* current();

   private:
    std::shared_ptr<const void> held_;
    Carrying* const outer_;
  };

  const std::shared_ptr<dispatch::Queue>& workerQueue() const { return workerQueue_; }
  bool isOnWorkerQueue() const { return workerQueue_->isCurrent(); }

  // False, with a log line, on the main thread; true elsewhere.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName);

  explicit QZMScheduler(std::string label);

 private:
  // Runs a block handed to the worker queue: what it throws is logged with
  // its identifier, and the queue goes on.
  static void runContainedBlock(std::string_view blockID, const Block& block);

  // The block as handed to the queue: it keeps what the caller's scope
  // carries until it has run. A callable made for the call is wrapped once,
  // not once more in a block of its own.
  template <class ID, class F>
  static dispatch::Block contained(ID blockID, F&& block) {
    auto run = [blockID, block = std::forward<F>(block)]() mutable {
      if constexpr (std::is_same_v<std::decay_t<F>, Block>) {
        runContainedBlock(blockID, block);
      } else {
        runContainedBlock(blockID, [&block] { block(); });
      }
    };
    if (const auto* held = Carrying::current()) {
      return [run = std::move(run), held = *held]() mutable { run(); };
    }
    return run;
  }

  const std::shared_ptr<dispatch::Queue> workerQueue_;
};
