#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Parker.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/TicketLock.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/foundation/Log.h"

namespace dispatch {

namespace dispatch_test {
namespace {

using foundation::Deadline;

// Installs a fake clock for the test and restores the system clock after.
class FakeTime : public ::testing::Test {
 protected:
  void SetUp() override { foundation::setClock(clock); }
  void TearDown() override { foundation::setClock(nullptr); }

  // Waits (bounded) until the timer thread has handed every block due now to
  // the queue and the queue has run them: a zero-delay marker timer is fired
  // in the same pass as any other due timer, and after it on the queue.
  void settle(const std::shared_ptr<Queue>& queue) {
    Semaphore marker;
    queue->asyncAfter(Deadline::afterSeconds(0), [&] { marker.signal(); });
    ASSERT_TRUE(waitReal(marker));
  }

  static bool waitReal(Semaphore& s) {
    // Under a fake clock a deadline never passes by itself: bound the wait in
    // real time, and release the waiting thread if it gave up.
    auto f = std::async(std::launch::async, [&] { return s.wait(); });
    if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return f.get();
    s.signal();
    f.get();
    return false;
  }

  std::shared_ptr<foundation::FakeClock> clock = std::make_shared<foundation::FakeClock>();
};

// Twice as many threads as the lock has sleeping slots, some yielding while
// they hold it so that others go to sleep: one holder at a time, and every
// turn asked for is had.
TEST(TicketLock, OneHolderAtATimeAndEveryAskerGetsItsTurnWhateverShareASlot) {
  constexpr int kThreads = 64;
  constexpr int kTurns = 2000;
  dispatch::TicketLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long long turns = 0;  // guarded by the lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        lock.lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++turns;
        if ((i + t) % 64 == 0) std::this_thread::yield();
        inside.fetch_sub(1);
        lock.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(turns, static_cast<long long>(kThreads) * kTurns);
}

TEST(SerialQueue, RunsBlocksOneAtATimeInOrder) {
  auto queue = Queue::create("com.tolv.test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 500; ++i) {
    queue->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
    if (i % 100 == 0) std::this_thread::yield();
  }
  // sync runs after every block queued before it.
  ASSERT_TRUE(queue->sync([] {}).ok());
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncFromTheQueueItselfIsRefusedNotDeadlocked) {
  auto a = Queue::create("a");
  auto b = Queue::create("b");
  bool innerRan = false;
  foundation::Status direct, throughOther;
  ASSERT_TRUE(a->sync([&] {
                 direct = a->sync([&] { innerRan = true; });
                 // a waits for b; b's block asking for a would wait for itself.
                 ASSERT_TRUE(b->sync([&] { throughOther = a->sync([&] { innerRan = true; }); }).ok());
               }).ok());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().code, kErrorSyncOnCurrentQueue);
  ASSERT_FALSE(throughOther.ok());
  EXPECT_EQ(throughOther.error().code, kErrorSyncOnCurrentQueue);
  EXPECT_FALSE(innerRan);
}

TEST(SerialQueue, CurrentLabelNamesTheInnermostQueue) {
  auto outer = Queue::create("outer");
  auto inner = Queue::create("inner");
  std::string seenOuter, seenInner, seenAfter;
  std::string offQueue = std::async(std::launch::async, [] { return currentQueueLabel(); }).get();
  ASSERT_TRUE(outer->sync([&] {
                 seenOuter = currentQueueLabel();
                 ASSERT_TRUE(inner->sync([&] { seenInner = currentQueueLabel(); }).ok());
                 seenAfter = currentQueueLabel();
               }).ok());
  EXPECT_EQ(seenOuter, "outer");
  EXPECT_EQ(seenInner, "inner");
  EXPECT_EQ(seenAfter, "outer");
  EXPECT_EQ(offQueue, "");
  EXPECT_EQ(currentQueueLabel(), kMainQueueLabel);  // gtest runs tests on the main thread
}

// A block run here takes the queue's turn: only when nothing waits or runs
// there, as the queue on the calling thread, and what the queue is given
// meanwhile runs after it, in order.
TEST(SerialQueue, RunHereIfIdleTakesTheQueuesTurnOnlyWhenNothingWaitsOrRuns) {
  auto queue = Queue::create("com.tolv.test.here");
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> order;
  bool onCaller = false;
  std::string label;
  ASSERT_TRUE(queue->runHereIfIdle([&] {
    onCaller = std::this_thread::get_id() == caller;
    label = currentQueueLabel();
    order.push_back("here");
    // Given while the turn is taken here: it waits for it, then runs on
    // the pool without another call.
    queue->async([&] { order.push_back("given meanwhile"); });
    EXPECT_FALSE(queue->runHereIfIdle([&] { order.push_back("nested"); })) << "from the queue itself";
  }));
  EXPECT_TRUE(onCaller);
  EXPECT_EQ(label, "com.tolv.test.here");
  ASSERT_TRUE(queue->sync([] {}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"here", "given meanwhile"}));

  // A block running on the queue refuses it, with or without another
  // waiting behind it.
  Semaphore started, release;
  queue->async([&] {
    started.signal();
    (void)release.wait(Deadline::afterSeconds(60));
  });
  ASSERT_TRUE(started.wait(Deadline::afterSeconds(60)));
  bool ran = false;
  EXPECT_FALSE(queue->runHereIfIdle([&] { ran = true; })) << "a block runs";
  queue->async([] {});
  EXPECT_FALSE(queue->runHereIfIdle([&] { ran = true; })) << "a block runs and another waits";
  release.signal();
  ASSERT_TRUE(queue->sync([] {}).ok());
  EXPECT_TRUE(queue->runHereIfIdle([] {})) << "idle again";

  for (const auto& other : {Queue::main(), Queue::global()}) {
    EXPECT_FALSE(other->runHereIfIdle([&] { ran = true; })) << other->label();
  }
  EXPECT_FALSE(ran);
}

TEST(SerialQueue, QueuesWakingAgainAndAgainShareABoundedSetOfThreads) {
  constexpr int kQueues = 64;
  constexpr int kRounds = 40;
  std::vector<std::shared_ptr<Queue>> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(Queue::create("com.tolv.test.pool." + std::to_string(i)));
  // A thread counts once, even if a later thread reuses its id.
  static std::atomic<int> threadsSeen{0};
  threadsSeen = 0;
  Semaphore ran;
  for (int round = 0; round < kRounds; ++round) {
    // Every queue is idle when the round starts, so each block wakes its queue.
    for (auto& queue : queues) {
      queue->async([&] {
        thread_local bool counted = false;
        if (!counted) {
          counted = true;
          ++threadsSeen;
        }
        ran.signal();
      });
    }
    for (int i = 0; i < kQueues; ++i) ASSERT_TRUE(ran.wait(Deadline::afterSeconds(30)));
    for (auto& queue : queues) ASSERT_TRUE(queue->sync([] {}).ok());
  }
  EXPECT_LE(threadsSeen.load(), kMaxPoolThreads);
}

TEST(SerialQueue, BlocksWaitingInSyncDoNotStarveTheQueueTheyWaitFor) {
  // More queues than cores all wait on one queue whose running block holds it
  // until every one of them has started.
  constexpr int kWaiters = 48;
  auto gate = Queue::create("com.tolv.test.gate");
  Semaphore allStarted, finished;
  std::atomic<int> started{0}, through{0};
  std::atomic<bool> gateGaveUp{false};
  gate->async([&] { gateGaveUp = !allStarted.wait(Deadline::afterSeconds(30)); });
  std::vector<std::shared_ptr<Queue>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(Queue::create("com.tolv.test.waiter." + std::to_string(i)));
    waiters.back()->async([&] {
      if (++started == kWaiters) allStarted.signal();
      if (gate->sync([&] { ++through; }).ok()) finished.signal();
    });
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(finished.wait(Deadline::afterSeconds(30)));
  EXPECT_FALSE(gateGaveUp);
  EXPECT_EQ(through, kWaiters);
}

// The scheduling policy of every thread of this process, by thread id.
std::vector<std::pair<int, int>> threadPolicies() {
  std::vector<std::pair<int, int>> policies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::stoi(entry.path().filename().string());
    // A thread that ended meanwhile answers nothing.
    if (int policy = sched_getscheduler(tid); policy >= 0) policies.emplace_back(tid, policy);
  }
  return policies;
}

TEST(Threads, EveryThreadKeepsTheProcesssSchedulingPolicy) {
  const int normal = sched_getscheduler(0);
  ASSERT_GE(normal, 0);
  auto queue = Queue::create("com.tolv.test.policy");
  std::atomic<int> inBlock{-1}, inThreadOfBlock{-1}, inDelayedBlock{-1}, inGlobal{-1};
  Semaphore done;
  queue->async([&] {
    inBlock = sched_getscheduler(0);
    // A host's thread, started from a callback.
    std::thread([&] { inThreadOfBlock = sched_getscheduler(0); }).join();
    done.signal();
  });
  queue->asyncAfter(0.0, [&] {
    inDelayedBlock = sched_getscheduler(0);
    done.signal();
  });
  Queue::global()->async([&] {
    inGlobal = sched_getscheduler(0);
    done.signal();
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(done.wait(Deadline::afterSeconds(30)));
  EXPECT_EQ(inBlock, normal);
  EXPECT_EQ(inThreadOfBlock, normal);
  EXPECT_EQ(inDelayedBlock, normal);
  EXPECT_EQ(inGlobal, normal);
  // The timer thread, the global queue's threads and every pool thread.
  for (const auto& [tid, policy] : threadPolicies()) EXPECT_EQ(policy, normal) << "thread " << tid;
}

// Makes the pool's threads while allowed, and counts the refusals.
struct ThreadTap {
  std::atomic<bool> allow{true};
  std::atomic<int> refused{0};

  static WorkerPool::ThreadStarter starter(const std::shared_ptr<ThreadTap>& tap) {
    return [tap](std::function<void()> body) {
      if (!tap->allow) {
        ++tap->refused;
        return false;
      }
      std::thread(std::move(body)).detach();
      return true;
    };
  }
};

// Whether the block returns within the bound; a stuck one is left behind.
bool returnsInTime(std::function<void()> block) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([block = std::move(block), done] {
    block();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(WorkerPool, AQueueWhoseWakeUpFoundNoThreadRunsWhenWorkArrivesOnIt) {
  struct Arrival {
    const char* name;
    std::function<bool(const std::shared_ptr<Queue>&, Semaphore&)> arrive;
  };
  const Arrival arrivals[] = {
      {"async",
       [](const std::shared_ptr<Queue>& queue, Semaphore& ran) {
         queue->async([&ran] { ran.signal(); });
         return ran.wait(Deadline::afterSeconds(30));
       }},
      {"sync",
       [](const std::shared_ptr<Queue>& queue, Semaphore&) {
         return returnsInTime([queue] { (void)queue->sync([] {}); });
       }},
  };
  for (const auto& arrival : arrivals) {
    SCOPED_TRACE(arrival.name);
    auto tap = std::make_shared<ThreadTap>();
    auto pool = WorkerPool::make({.maxThreads = 4, .startThread = ThreadTap::starter(tap)});
    auto queue = Queue::create("com.tolv.test.starved", pool);
    Semaphore ran;
    tap->allow = false;
    queue->async([&] { ran.signal(); });
    EXPECT_EQ(tap->refused, 1);
    EXPECT_EQ(pool->threadCount(), 0);

    tap->allow = true;
    ASSERT_TRUE(arrival.arrive(queue, ran));
    EXPECT_TRUE(ran.wait(Deadline::afterSeconds(30))) << "the block queued before the failure";
  }
}

TEST(WorkerPool, WorkArrivingWhileAStartFailsIsServedWithoutAnotherArrival) {
  struct Case {
    const char* name;
    bool onTheSameQueue;
  } cases[] = {{"same queue", true}, {"another queue", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first start fails once the test lets it; the later ones succeed.
    struct FailingFirst {
      Semaphore entered;
      Semaphore fail;
      std::atomic<int> calls{0};
    };
    auto starter = std::make_shared<FailingFirst>();
    auto pool = WorkerPool::make({.maxThreads = 4, .startThread = [starter](std::function<void()> body) {
                                    if (starter->calls++ == 0) {
                                      starter->entered.signal();
                                      starter->fail.wait(Deadline::afterSeconds(60));
                                      return false;
                                    }
                                    std::thread(std::move(body)).detach();
                                    return true;
                                  }});
    auto first = Queue::create("com.tolv.test.first", pool);
    auto second = c.onTheSameQueue ? first : Queue::create("com.tolv.test.second", pool);
    // Shared with the blocks, which a failing run leaves queued.
    auto ran = std::make_shared<Semaphore>();
    // The wake-up's start runs on the thread that wakes the queue.
    std::thread waking([first, ran] { first->async([ran] { ran->signal(); }); });
    ASSERT_TRUE(starter->entered.wait(Deadline::afterSeconds(30)));
    second->async([ran] { ran->signal(); });
    starter->fail.signal();
    waking.join();
    EXPECT_TRUE(ran->wait(Deadline::afterSeconds(30)));
    EXPECT_TRUE(ran->wait(Deadline::afterSeconds(30))) << "the block that arrived while the start was failing";
  }
}

// With no thread to be had, a sync caller takes the queue's turn itself: it
// runs the blocks queued before its own, in order and as the queue, then its
// own, and returns; no later work need come.
TEST(WorkerPool, SyncReturnsWhenNoThreadCanBeMade) {
  struct Fixture {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<Queue> other;
    std::mutex mutex;
    std::vector<std::string> order;
    Block record(std::string what) {
      return [this, what] {
        std::lock_guard lock(mutex);
        order.push_back(what + (queue->isCurrent() ? "" : " off the queue"));
      };
    }
    void sync(std::string what) { (void)queue->sync(record(std::move(what))); }
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> calls;
    std::vector<std::string> order;
  } cases[] = {
      {"behind blocks",
       [](Fixture& f) {
         f.queue->async(f.record("a"));
         f.queue->async(f.record("b"));
         f.sync("c");
       },
       {"a", "b", "c"}},
      {"two callers at once",
       [](Fixture& f) {
         f.queue->async(f.record("a"));
         std::thread other([&] { f.sync("x"); });
         f.sync("x");
         other.join();
       },
       {"a", "x", "x"}},
      {"from a block of another queue without a thread",
       [](Fixture& f) {
         f.other->async(f.record("on the other queue"));
         f.queue->async(f.record("a"));
         (void)f.other->sync([&] { f.sync("b"); });
       },
       {"on the other queue off the queue", "a", "b"}},
      {"after a block that queues more",
       [](Fixture& f) {
         f.queue->async([&] { f.queue->async(f.record("queued by a block")); });
         f.sync("a");
         f.sync("b");
       },
       {"a", "queued by a block", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tap = std::make_shared<ThreadTap>();
    tap->allow = false;
    auto pool = WorkerPool::make({.maxThreads = 4, .startThread = ThreadTap::starter(tap)});
    auto f = std::make_shared<Fixture>();
    f->queue = Queue::create("com.tolv.test.threadless", pool);
    f->other = Queue::create("com.tolv.test.threadless.other", pool);
    ASSERT_TRUE(returnsInTime([f, &c] { c.calls(*f); }));
    EXPECT_EQ(f->order, c.order);
    EXPECT_GT(tap->refused, 0);
    EXPECT_EQ(pool->threadCount(), 0);
  }
}

// A start that fails on another thread, while or before the sync caller
// joins the queue: the caller still takes the turn.
TEST(WorkerPool, SyncReturnsWhenAStartUnderWayElsewhereFails) {
  struct Stalled {
    Semaphore entered, fail;
    std::atomic<bool> first{true};
  };
  auto stalled = std::make_shared<Stalled>();
  auto pool = WorkerPool::make({.maxThreads = 4, .startThread = [stalled](std::function<void()>) {
                                  if (stalled->first.exchange(false)) {
                                    stalled->entered.signal();
                                    stalled->fail.wait(Deadline::afterSeconds(30));
                                  }
                                  return false;
                                }});
  auto queue = Queue::create("com.tolv.test.threadless", pool);
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::thread queuing([queue, ran] { queue->async([ran] { ++*ran; }); });
  ASSERT_TRUE(stalled->entered.wait(Deadline::afterSeconds(30)));
  std::thread caller([queue, ran] { (void)queue->sync([ran] { ++*ran; }); });
  stalled->fail.signal();
  queuing.join();
  EXPECT_TRUE(returnsInTime([&] { caller.join(); }));
  EXPECT_EQ(*ran, 2);
}

TEST(WorkerPool, QueuesKeptWaitingForAThreadGetOneWhenAThreadComesFree) {
  auto tap = std::make_shared<ThreadTap>();
  auto pool = WorkerPool::make({.maxThreads = 4, .startThread = ThreadTap::starter(tap)});
  auto busy = Queue::create("com.tolv.test.busy", pool);
  auto first = Queue::create("com.tolv.test.first", pool);
  auto second = Queue::create("com.tolv.test.second", pool);
  Semaphore busyStarted, releaseBusy, secondRan, firstDone;
  busy->async([&] {
    busyStarted.signal();
    releaseBusy.wait(Deadline::afterSeconds(30));
  });
  ASSERT_TRUE(busyStarted.wait(Deadline::afterSeconds(30)));

  tap->allow = false;
  std::atomic<bool> firstSawSecond{false};
  first->async([&] {
    firstSawSecond = secondRan.wait(Deadline::afterSeconds(30));
    firstDone.signal();
  });
  second->async([&] { secondRan.signal(); });
  EXPECT_EQ(tap->refused, 2);

  // The busy thread comes free and takes the first queue, whose block holds
  // it until the second queue has run: that one needs a thread of its own.
  tap->allow = true;
  releaseBusy.signal();
  ASSERT_TRUE(firstDone.wait(Deadline::afterSeconds(60)));
  EXPECT_TRUE(firstSawSecond);
}

TEST(WorkerPool, ReachingTheBoundIsLoggedOnce) {
  std::mutex mutex;
  std::vector<std::string> lines;
  foundation::LogSink previous = foundation::setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.starts_with("Dispatch:")) lines.emplace_back(line);
  });
  auto pool = WorkerPool::make({.maxThreads = 2});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Shared with the blocks, which may still be leaving a wait when the
    // round ends.
    struct Signals {
      Semaphore started, release, ran;
    };
    auto signals = std::make_shared<Signals>();
    std::vector<std::shared_ptr<Queue>> holders;
    for (int i = 0; i < 2; ++i) {
      holders.push_back(Queue::create("com.tolv.test.holder", pool));
      holders.back()->async([signals] {
        signals->started.signal();
        signals->release.wait(Deadline::afterSeconds(30));
      });
    }
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(signals->started.wait(Deadline::afterSeconds(30)));
    auto waiter = Queue::create("com.tolv.test.waiter", pool);
    waiter->async([signals] { signals->ran.signal(); });
    EXPECT_EQ(pool->threadCount(), 2);
    signals->release.signal();
    signals->release.signal();
    EXPECT_TRUE(signals->ran.wait(Deadline::afterSeconds(30))) << "served once a thread came free";
  }
  foundation::setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("2 threads"), std::string::npos) << lines[0];
}

TEST(MainQueue, BlocksRunOnlyWhenTheMainThreadDrainsIt) {
  ASSERT_TRUE(isMainThread());
  drainMainQueue();
  std::atomic<int> ran{0};
  std::atomic<bool> onMain{false};
  std::thread([&] {
    Queue::main()->async([&] {
      onMain = isMainThread() && Queue::main()->isCurrent();
      ++ran;
    });
  }).join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(drainMainQueue(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(onMain);

  // From the main thread a sync on the main queue would wait for itself.
  auto refused = Queue::main()->sync([&] { ++ran; });
  EXPECT_FALSE(refused.ok());

  // From another thread it waits until the main thread runs the block.
  auto other = std::async(std::launch::async, [&] { return Queue::main()->sync([&] { ++ran; }).ok(); });
  EXPECT_TRUE(runMainQueueUntil([&] { return ran == 2; }, Deadline::afterSeconds(10)));
  EXPECT_TRUE(other.get());
}

TEST(GlobalQueue, RunsBlocksConcurrently) {
  // Each block waits for the other: they only both finish when run side by side.
  Semaphore first, second, done;
  Queue::global()->async([&] {
    first.signal();
    second.wait(Deadline::afterSeconds(10));
    done.signal();
  });
  Queue::global()->async([&] {
    first.wait(Deadline::afterSeconds(10));
    second.signal();
    done.signal();
  });
  EXPECT_TRUE(done.wait(Deadline::afterSeconds(10)));
  EXPECT_TRUE(done.wait(Deadline::afterSeconds(10)));
}

TEST_F(FakeTime, DelayedBlockRunsWhenTheClockReachesItsTime) {
  auto queue = Queue::create("delayed");
  std::atomic<int> ran{0};
  auto timer = queue->asyncAfter(5.0, [&] { ++ran; });
  clock->advance(4.9);
  settle(queue);
  EXPECT_EQ(ran, 0);
  clock->advance(0.2);
  settle(queue);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(timer->hasFired());
  clock->advance(100);
  settle(queue);
  EXPECT_EQ(ran, 1);
}

TEST_F(FakeTime, CancelledDelayedBlockNeverRuns) {
  auto queue = Queue::create("cancelled");
  std::atomic<int> ran{0};
  auto cancelled = queue->asyncAfter(1.0, [&] { ++ran; });
  auto kept = queue->asyncAfter(2.0, [&] { ran += 10; });
  cancelled->cancel();
  clock->advance(3);
  settle(queue);
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(cancelled->isCancelled());
}

TEST_F(FakeTime, CalendarTimersFollowClockJumpsAndUptimeTimersDoNot) {
  auto queue = Queue::create("calendar");
  std::atomic<int> wall{0}, uptime{0};
  Timer::schedule(queue, Deadline::wallAfterSeconds(60), [&] { ++wall; });
  auto onUptime = Timer::schedule(queue, Deadline::afterSeconds(60), [&] { ++uptime; });
  clock->setNow(clock->now() + 61);
  settle(queue);
  EXPECT_EQ(wall, 1);
  EXPECT_EQ(uptime, 0);
  onUptime->cancel();
}

TEST_F(FakeTime, SemaphoreWaitTimesOutOnTheClock) {
  Semaphore semaphore;
  Deadline deadline = Deadline::afterSeconds(10);
  auto waiting = std::async(std::launch::async, [&] { return semaphore.wait(deadline); });
  clock->advance(11);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  semaphore.signal();
  EXPECT_TRUE(semaphore.wait(Deadline::afterSeconds(10)));
}

TEST(OperationQueue, SuspendedQueueHoldsOperationsUntilResumed) {
  OperationQueue queue("ops");
  queue.setSuspended(true);
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i) queue.addOperation([&, i] { order.push_back(i); });
  EXPECT_EQ(queue.operationCount(), 3u);
  EXPECT_FALSE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(0)));
  EXPECT_TRUE(order.empty());

  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, WaitingForAnOperationIsNotHeldUpByOperationsAddedAfterIt) {
  OperationQueue queue("ops");
  std::atomic<bool> firstRan{false};
  Semaphore release;
  OperationTicket first = queue.addOperation([&] { firstRan = true; });
  queue.addOperation([&] { release.wait(Deadline::afterSeconds(30)); });
  EXPECT_TRUE(queue.waitUntilOperationIsFinished(first, Deadline::afterSeconds(30)));
  EXPECT_TRUE(firstRan);
  EXPECT_FALSE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(0)));
  release.signal();

  // A dropped operation counts as finished; an empty block adds none.
  queue.setSuspended(true);
  OperationTicket dropped = queue.addOperation([] {});
  EXPECT_FALSE(queue.waitUntilOperationIsFinished(dropped, Deadline::afterSeconds(0)));
  queue.cancelAllOperations();
  EXPECT_TRUE(queue.waitUntilOperationIsFinished(dropped, Deadline::afterSeconds(0)));
  EXPECT_TRUE(queue.waitUntilOperationIsFinished(queue.addOperation(nullptr), Deadline::afterSeconds(0)));

  // One held by a suspended queue is waited for until the queue resumes.
  OperationTicket held = queue.addOperationRunningHere([] {});
  EXPECT_FALSE(queue.waitUntilOperationIsFinished(held, Deadline::afterSeconds(0)));
  queue.setSuspended(false);
  EXPECT_TRUE(queue.waitUntilOperationIsFinished(held, Deadline::afterSeconds(30)));
}

TEST_F(FakeTime, APausedOperationQueueResumesByItselfAtItsDeadline) {
  OperationQueue queue("ops");
  std::atomic<int> ran{0};
  queue.pauseUntil(Deadline::afterSeconds(0.5));
  EXPECT_TRUE(queue.isSuspended());
  OperationTicket onQueue = queue.addOperation([&] { ++ran; });
  queue.addOperationRunningHere([&] { ++ran; });
  // Another pause ends later: the later deadline holds.
  queue.pauseUntil(Deadline::afterSeconds(1));
  auto waiting = std::async(std::launch::async, [&] { return queue.waitUntilOperationIsFinished(onQueue); });
  clock->advance(0.5);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(ran, 0);

  // Nothing but the clock moves: no call, no other queue.
  clock->advance(0.5);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(30)));
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(queue.isSuspended());

  // Resuming ends a pause at once; a suspended queue outlasts any pause.
  queue.pauseUntil(Deadline::afterSeconds(60));
  queue.setSuspended(false);
  queue.addOperationRunningHere([&] { ++ran; });
  EXPECT_EQ(ran, 3);
  queue.setSuspended(true);
  clock->advance(120);
  queue.addOperationRunningHere([&] { ++ran; });
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(queue.isSuspended());
  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(30)));
  EXPECT_EQ(ran, 4);
}

TEST(OperationQueue, OperationsRunOnTheQueueNamedAfterIt) {
  OperationQueue queue("QZMAnalyticsOperationQueue");
  std::string label;
  queue.addOperation([&] { label = currentQueueLabel(); });
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  EXPECT_EQ(label, "QZMAnalyticsOperationQueue");
}

// What ran, in order, and on which thread.
struct RunRecord {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;

  std::function<void()> operator()(int n) {
    return [this, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<int> orderNow() {
    std::lock_guard lock(mutex);
    return order;
  }
};

TEST(OperationQueue, HandOverOperationsRunOnTheCallerWhenTheQueueIsFreeAndWaitTheirTurnOtherwise) {
  OperationQueue queue("ops");
  RunRecord record;
  auto& order = record.order;
  auto& threads = record.threads;
  const auto here = std::this_thread::get_id();

  queue.addOperationRunningHere(record(1));
  queue.enqueueOperation(record(2));
  queue.enqueueOperation(record(3));
  EXPECT_EQ(order, (std::vector<int>{1}));  // put in line, not started
  queue.startOperationsHere();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads, (std::vector<std::thread::id>(3, here)));

  // Held while suspended, then run by the queue itself.
  queue.setSuspended(true);
  queue.addOperationRunningHere(record(4));
  EXPECT_EQ(order.size(), 3u);
  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  EXPECT_EQ(order.back(), 4);
  EXPECT_NE(threads.back(), here);

  // Behind an operation running on the queue's thread, one added here waits
  // for it and runs there too.
  Semaphore started;
  Semaphore release;
  queue.addOperation([&] {
    started.signal();
    release.wait();
    record(5)();
  });
  ASSERT_TRUE(started.wait(Deadline::afterSeconds(10)));
  queue.addOperationRunningHere(record(6));
  EXPECT_EQ(order.back(), 4);
  release.signal();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_NE(threads.back(), here);
}

TEST(OperationQueue, AnOperationRunsHereAtOnceOnlyWhenTheQueueIsFreeAndWhatComesMeanwhileFollowsIt) {
  OperationQueue queue("ops");
  RunRecord record;
  auto& threads = record.threads;
  auto orderNow = [&] { return record.orderNow(); };
  const auto here = std::this_thread::get_id();
  int stamps = 0;
  auto stamp = [&] { ++stamps; };

  EXPECT_TRUE(queue.runHereIfIdle(record(1), stamp));
  EXPECT_EQ(orderNow(), (std::vector<int>{1}));
  EXPECT_EQ(stamps, 1);
  EXPECT_EQ(queue.operationCount(), 0u);

  // Refused while anything goes first: a held queue, one in line, one
  // running on the queue's thread.
  queue.setSuspended(true);
  EXPECT_FALSE(queue.runHereIfIdle(record(-1), stamp));
  queue.setSuspended(false);
  queue.enqueueOperation(record(2));
  EXPECT_FALSE(queue.runHereIfIdle(record(-1), stamp));
  queue.startOperationsHere();
  Semaphore started;
  Semaphore release;
  queue.addOperation([&] {
    started.signal();
    release.wait(Deadline::afterSeconds(30));
  });
  ASSERT_TRUE(started.wait(Deadline::afterSeconds(10)));
  EXPECT_FALSE(queue.runHereIfIdle(record(-1), stamp));
  release.signal();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  EXPECT_EQ(orderNow(), (std::vector<int>{1, 2}));

  // While it runs it is the queue's operation: counted, waited for, and
  // what another thread adds meanwhile runs after it, here, with no further
  // call and a later ticket.
  OperationTicket added = 0;
  EXPECT_TRUE(queue.runHereIfIdle(
      [&] {
        EXPECT_EQ(queue.operationCount(), 1u);
        EXPECT_FALSE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(0)));
        EXPECT_FALSE(queue.runHereIfIdle(record(-1), stamp));
        std::thread([&] { added = queue.addOperationRunningHere(record(4)); }).join();
        EXPECT_FALSE(queue.waitUntilOperationIsFinished(added, Deadline::afterSeconds(0)));
        record(3)();
      },
      stamp));
  EXPECT_EQ(orderNow(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(threads.back(), here);
  EXPECT_TRUE(queue.waitUntilOperationIsFinished(added, Deadline::afterSeconds(0)));

  // One that runs out of memory ends there, and the queue goes on.
  EXPECT_TRUE(queue.runHereIfIdle([] { throw std::bad_alloc(); }, stamp));
  EXPECT_TRUE(queue.runHereIfIdle(record(5), stamp));
  EXPECT_EQ(orderNow(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, OperationsPutInLineInsideACallersSectionRunInThatOrder) {
  OperationQueue queue("ops");
  std::mutex section;
  int next = 0;
  std::vector<int> order;
  std::vector<std::thread> callers;
  constexpr int kCallers = 8;
  constexpr int kEach = 200;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        {
          std::lock_guard lock(section);
          queue.enqueueOperation([&order, n = next++] { order.push_back(n); });
        }
        queue.startOperationsHere();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCallers * kEach));
  for (int i = 0; i < kCallers * kEach; ++i) ASSERT_EQ(order[i], i);
}

// Callers that add their operations without the lock stamp them as they
// join the line: whatever the callers' races, the operations run once each,
// in the order of their stamps, also when a caller's own operations go
// both ways, and also when they wait for a suspended queue.
TEST(OperationQueue, OperationsAddedWithoutTheLockRunOnceInTheOrderOfTheirStamps) {
  constexpr int kCallers = 8;
  constexpr int kEach = 300;
  for (bool suspendedFirst : {false, true}) {
    OperationQueue queue("ops");
    if (suspendedFirst) queue.setSuspended(true);
    std::atomic<std::int64_t> clock{0};
    std::mutex mutex;
    // Stamp of each operation in the order they ran, and each caller's own
    // sequence numbers in that order.
    std::vector<std::int64_t> stamps;
    std::vector<std::vector<int>> perCaller(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto run = [&, t, i](std::int64_t stamp) {
            std::lock_guard lock(mutex);
            if (stamp >= 0) stamps.push_back(stamp);
            perCaller[t].push_back(i);
          };
          if (i % 5 == 4) {
            // Now and then one under the lock, between the caller's others.
            queue.addOperationRunningHere([run] { run(-1); });
            continue;
          }
          if (i % 5 == 2) {
            // Or one run at once when the queue is free, put in line when not.
            std::int64_t stamped = -1;
            if (queue.runHereIfIdle([&] { run(stamped); }, [&] { stamped = clock++; })) continue;
          }
          auto stamp = std::make_shared<std::int64_t>(-1);
          queue.enqueueOperation([run, stamp] { run(*stamp); }, [&clock, stamp] { *stamp = clock++; });
          queue.startOperationsHere();
        }
      });
    }
    for (auto& caller : callers) caller.join();
    if (suspendedFirst) {
      EXPECT_TRUE(stamps.empty());
      queue.setSuspended(false);
    }
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(30)));
    std::lock_guard lock(mutex);
    ASSERT_EQ(stamps.size(), static_cast<std::size_t>(kCallers * kEach * 4 / 5));
    for (std::size_t i = 1; i < stamps.size(); ++i) ASSERT_LT(stamps[i - 1], stamps[i]) << "at " << i;
    for (int t = 0; t < kCallers; ++t) {
      ASSERT_EQ(perCaller[t].size(), static_cast<std::size_t>(kEach));
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(perCaller[t][i], i) << "caller " << t;
    }
  }
}

// A caller that runs operations here returns once it has run its share or
// found one running on the queue's thread, however fast other threads keep
// adding: the queue's thread looks at the rest when it finishes, and every
// operation still runs. Here the queue's thread is held by an operation that
// waits for the caller to return, while three threads add as fast as they
// can until then, or until they have added a million.
TEST(OperationQueue, ACallerReturnsWhileOthersKeepAddingBehindARunningOperation) {
  struct Way {
    const char* name;
    std::function<void(OperationQueue&, Block)> add;
  } ways[] = {
      {"added under the lock", [](OperationQueue& queue, Block op) { queue.addOperationRunningHere(std::move(op)); }},
      {"added without the lock",
       [](OperationQueue& queue, Block op) {
         queue.enqueueOperation(std::move(op), [] {});
         queue.startOperationsHere();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    OperationQueue queue("ops");
    constexpr std::int64_t kMostAdded = 1'000'000;
    std::atomic<std::int64_t> added{0}, ran{0};
    std::atomic<bool> callerReturned{false}, holding{false};
    queue.addOperation([&] {
      holding = true;
      while (!callerReturned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding.load()) std::this_thread::yield();
    auto op = [&] { ++ran; };
    std::vector<std::thread> adders;
    for (int t = 0; t < 3; ++t) {
      adders.emplace_back([&] {
        while (!callerReturned.load() && added.fetch_add(1) < kMostAdded) queue.enqueueOperation(op, [] {});
        // What is only put in line is started by a later call, as every
        // caller of enqueueOperation makes: the last one added may come after
        // the line ran empty.
        queue.startOperationsHere();
      });
    }
    while (added.load() < 1'000) std::this_thread::yield();
    way.add(queue, op);
    const bool returnedDuringTheFlood = added.load() < kMostAdded;
    callerReturned = true;
    for (auto& adder : adders) adder.join();
    // Counted past the most are not added; the caller's own is.
    const std::int64_t total = std::min(added.load(), kMostAdded) + 1;
    EXPECT_TRUE(returnedDuringTheFlood) << "the caller was kept until the others stopped adding";
    // Up to a million operations on a loaded machine: the queue is stuck only
    // when a wait sees none of them run.
    bool finished = false;
    for (std::int64_t before = -1; !finished && ran.load() != before;) {
      before = ran.load();
      finished = queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(30));
    }
    ASSERT_TRUE(finished) << "stuck after " << ran.load() << " of " << total;
    EXPECT_EQ(ran.load(), total);
  }
}

// The most operations the flood below adds.
constexpr std::int64_t kFloodBound = 64 * 100'000;

// Sixty-four threads add without pause, as callers logging events do, each
// operation handing a block on to a serial queue. Meanwhile one thread, as
// the worker does for each event it handles, asks whether the queue is held
// and how much it holds and adds an operation of its own, and another makes
// the calls a host's calls make: it adds an operation, pauses the queue,
// suspends and resumes it and asks as well. Every call returns and the
// asking thread takes its steps while the flood still runs: the flood stops
// once they are done, or at its bound, which it reaches only if they were
// kept waiting until it ended.
TEST(OperationQueue, NoCallerWaitsForSixtyFourThreadsAddingWithoutPause) {
  constexpr int kAdders = 64;
  constexpr int kCalls = 100;
  constexpr int kAskerSteps = 500;
  auto handedTo = Queue::create("com.tolv.test.handed");
  OperationQueue queue("com.tolv.test.flooded");
  struct Flood {
    std::atomic<bool> go{false}, stop{false};
    // Counted before each is added; past the most, none is.
    std::atomic<std::int64_t> counted{0}, handed{0};
    bool ranOut() const { return counted.load() >= kFloodBound; }
    std::int64_t added() const { return std::min(counted.load(), kFloodBound); }
  } flood;
  // Small enough to be kept in the operation itself.
  Block handOn = [handedTo = handedTo.get(), flood = &flood] { handedTo->async([flood] { ++flood->handed; }); };
  // The asking thread is under way before the flood begins, and goes on
  // until the calls are made too; each checks as it ends whether the flood
  // still ran.
  int askerSteps = 0;
  bool askerDuringTheFlood = false;
  std::atomic<bool> asking{false}, callsMade{false};
  std::thread asker([&] {
    for (; askerSteps < kAskerSteps || !callsMade.load(); ++askerSteps) {
      if (queue.isSuspended() || queue.operationCount() != 0) queue.addOperationRunningHere(handOn);
      asking = true;
    }
    askerDuringTheFlood = !flood.ranOut();
  });
  while (!asking.load()) std::this_thread::yield();
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&] {
      while (!flood.go.load()) std::this_thread::yield();
      while (!flood.stop.load() && flood.counted.fetch_add(1) < kFloodBound) {
        queue.enqueueOperation(handOn, [] {});
        queue.startOperationsHere();
      }
    });
  }
  flood.go = true;

  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    queue.addOperationRunningHere(handOn);
    if (i % 2 == 0) {
      queue.pauseUntil(Deadline::afterSeconds(0.001));
    } else {
      queue.setSuspended(true);
      queue.setSuspended(false);
    }
    (void)queue.isSuspended();
    (void)queue.operationCount();
    longest = std::max(longest, Clock::now() - start);
  }
  const bool callsDuringTheFlood = !flood.ranOut();
  callsMade = true;
  asker.join();
  flood.stop = true;
  for (auto& adder : adders) adder.join();

  EXPECT_TRUE(callsDuringTheFlood) << "a call returned only once the flood had ended";
  EXPECT_TRUE(askerDuringTheFlood) << "the asking thread's steps ended only once the flood had ended";
  // Every operation ran once, each handing on its block.
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(120)));
  ASSERT_TRUE(handedTo->sync([] {}).ok());
  EXPECT_GE(flood.handed.load(), flood.added() + kCalls);
  EXPECT_LE(flood.handed.load(), flood.added() + kCalls + askerSteps);
  std::printf("[ figures  ] %d threads adding: the longest call took %.2f ms; %lld operations added meanwhile\n",
              kAdders, std::chrono::duration<double, std::milli>(longest).count(),
              static_cast<long long>(flood.added()));
}

// An operation put in line without the lock holds back the tickets of those
// added after it, and is dropped with the others.
TEST(OperationQueue, OperationsAddedWithoutTheLockCountAmongTheOthers) {
  OperationQueue queue("ops");
  queue.setSuspended(true);
  EXPECT_EQ(queue.enqueueOperation([] {}, [] {}), 0u);
  EXPECT_EQ(queue.operationCount(), 1u);
  OperationTicket after = queue.addOperation([] {});
  EXPECT_EQ(after, 2u);
  EXPECT_FALSE(queue.waitUntilOperationIsFinished(after, Deadline::afterSeconds(0)));
  bool ran = false;
  queue.enqueueOperation([&] { ran = true; }, [] {});
  queue.cancelAllOperations();
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_TRUE(queue.waitUntilOperationIsFinished(after, Deadline::afterSeconds(0)));
  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(Deadline::afterSeconds(10)));
  EXPECT_FALSE(ran);
}

// A queue that lives as long as the process, ending with operations in the
// inbox that a thread since gone added after an earlier taking: a leak check at the end finds none
// of them, nor what they hold, lost. In a process of its own, so that the
// check sees nothing of other tests.
TEST(OperationQueue, OperationsLeftInLineAtTheEndAreNotTakenForLeaks) {
#ifndef TOLV_DISPATCH_LEAK_CHECKED
  GTEST_SKIP() << "no leak checker in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* queue = new OperationQueue("com.tolv.test.kept");
        // Taken from the inbox once: the inbox's head counts the takings.
        queue->addOperation([] {});
        if (!queue->waitUntilAllOperationsAreFinished(Deadline::afterSeconds(60))) std::_Exit(2);
        queue->setSuspended(true);
        std::thread([] {
          for (int i = 0; i < 3; ++i) {
            auto held = std::make_shared<std::string>(64, 'x');
            queue->enqueueOperation([held] {});
          }
        }).join();
        std::_Exit(__lsan_do_recoverable_leak_check() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// Thread starts refused at chosen sites through the test gate, with the
// lines logged meanwhile.
class ThreadStart : public ::testing::Test {
 protected:
  void SetUp() override {
    setThreadStartGate([this](std::string_view site) { return !refused(site); });
    foundation::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    setThreadStartGate(nullptr);
    foundation::setLogSink(nullptr);
  }

 public:
  void refuse(std::string site) {
    std::lock_guard lock(mutex_);
    refused_.push_back(std::move(site));
  }
  void allow(std::string_view site) {
    std::lock_guard lock(mutex_);
    std::erase(refused_, site);
  }
  bool refused(std::string_view site) {
    std::lock_guard lock(mutex_);
    return std::find(refused_.begin(), refused_.end(), site) != refused_.end();
  }
  int linesAbout(std::string_view site) {
    const std::string said = "Dispatch: no thread could be started for the " + std::string(site) + ": ";
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const std::string& line) { return line.rfind(said, 0) == 0; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> refused_;
  std::vector<std::string> lines_;
};

TEST_F(ThreadStart, ARefusedStartAnswersWhyRunsNothingAndIsLoggedOncePerRunOfFailures) {
  struct Way {
    const char* name;
    std::function<foundation::Status(std::string_view, std::function<void()>)> start;
  };
  const Way ways[] = {
      {"detached", startThread},
      {"joinable",
       [](std::string_view site, std::function<void()> body) -> foundation::Status {
         auto thread = startJoinableThread(site, std::move(body));
         if (!thread) return thread.error();
         thread->join();
         return {};
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string site = std::string("test ") + way.name;
    refuse(site);
    auto captured = std::make_shared<int>();
    std::weak_ptr<int> watch = captured;
    std::atomic<int> runs{0};
    auto refusedStart = way.start(site, [captured = std::move(captured), &runs] { ++runs; });
    ASSERT_FALSE(refusedStart.ok());
    EXPECT_EQ(refusedStart.error().domain, kDispatchErrorDomain);
    EXPECT_EQ(refusedStart.error().code, kErrorThreadNotStarted);
    EXPECT_EQ(refusedStart.error().description,
              "no thread could be started for the " + site + ": Resource temporarily unavailable");
    EXPECT_TRUE(watch.expired()) << "the body's captures are let go";
    EXPECT_FALSE(way.start(site, [&runs] { ++runs; }).ok());
    EXPECT_EQ(linesAbout(site), 1) << "a second failure in a row says nothing new";

    allow(site);
    Semaphore ran;
    ASSERT_TRUE(way.start(site, [&] {
                      ++runs;
                      ran.signal();
                    }).ok());
    ASSERT_TRUE(ran.wait(30.0));
    EXPECT_EQ(runs, 1) << "only the body that got a thread ran";
    refuse(site);
    EXPECT_FALSE(way.start(site, [] {}).ok());
    EXPECT_EQ(linesAbout(site), 2) << "a failure after a success is told again";
  }
}

// A body that must have a thread waits for the first one to be had, runs on
// it once, and never before.
TEST_F(ThreadStart, ABodyWaitingForAThreadRunsOnceOnTheFirstThreadToBeHad) {
  struct Way {
    const char* name;
    // A thread of ours, already running, that ends once the body waits.
    bool carrier;
    // Brings a thread once the body waits.
    std::function<void(ThreadStart&, const std::string& site)> bring;
  };
  const Way ways[] = {
      {"a later start elsewhere", false,
       [](ThreadStart& test, const std::string& site) {
         test.allow(site);
         EXPECT_TRUE(startThread("test elsewhere", [] {}).ok());
       }},
      {"a retry", false,
       [](ThreadStart& test, const std::string& site) {
         test.allow(site);
         retryWaitingThreads();
       }},
      // Its own site stays refused: only a thread that exists can run it.
      {"a thread of ours whose body ends", true, [](ThreadStart&, const std::string&) {}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string site = std::string("test waiting for ") + way.name;
    auto carrierMayEnd = std::make_shared<Semaphore>();
    auto carrierEnded = std::make_shared<Semaphore>();
    if (way.carrier) {
      ASSERT_TRUE(startThread("test carrier", [carrierMayEnd, carrierEnded] {
                    carrierMayEnd->wait(60.0);
                    carrierEnded->signal();
                  }).ok());
    }
    refuse(site);
    std::atomic<int> runs{0};
    std::atomic<bool> ranWhileRefused{false};
    Semaphore ran;
    startThreadWhenPossible(site, [&, site] {
      ranWhileRefused = refused(site);
      ++runs;
      ran.signal();
    });
    EXPECT_EQ(linesAbout(site), 1);
    retryWaitingThreads();

    way.bring(*this, site);
    carrierMayEnd->signal();
    ASSERT_TRUE(ran.wait(30.0));
    if (way.carrier) {
      EXPECT_TRUE(ranWhileRefused) << "it ran on the thread that was there";
      EXPECT_TRUE(carrierEnded->wait(30.0));
    }
    allow(site);
    // Anything that could run it again has had its chance once this returns.
    retryWaitingThreads();
    auto joined = startJoinableThread("test after", [] {});
    ASSERT_TRUE(joined.ok());
    joined->join();
    EXPECT_EQ(runs, 1);
  }
}

// Threads come back while a start of the waiting body is failing: a retry
// asked for then runs after that start, not never.
TEST_F(ThreadStart, ARetryAskedForWhileAStartFailsIsNotLost) {
  const std::string site = "test failing slowly";
  Semaphore entered;
  Semaphore fail;
  std::atomic<bool> comeBack{false};
  std::atomic<int> asked{0};
  setThreadStartGate([&](std::string_view asking) {
    if (asking != site) return true;
    if (asked++ > 0) return comeBack.load();
    entered.signal();
    fail.wait(60.0);
    return false;
  });
  std::atomic<int> runs{0};
  Semaphore ran;
  std::thread first([&] {
    startThreadWhenPossible(site, [&] {
      ++runs;
      ran.signal();
    });
  });
  ASSERT_TRUE(entered.wait(30.0));
  comeBack = true;
  Semaphore retrying;
  std::thread retry([&] {
    retrying.signal();
    retryWaitingThreads();
  });
  ASSERT_TRUE(retrying.wait(30.0));
  fail.signal();
  first.join();
  retry.join();
  EXPECT_TRUE(ran.wait(30.0));
  EXPECT_EQ(runs, 1);
}

// A wake-up given before the sleep is kept, one given during it ends it,
// and a sleep nobody ends runs out.
TEST(Parker, KeepsAnEarlyWakeUpAndEndsASleepOnTheNext) {
  Parker parker;
  parker.unpark();
  EXPECT_TRUE(parker.parkFor(std::chrono::hours(1))) << "woken before it slept";
  EXPECT_FALSE(parker.parkFor(std::chrono::milliseconds(5))) << "nobody woke it";

  std::atomic<bool> parked = false;
  std::thread sleeper([&] {
    parked = true;
    EXPECT_TRUE(parker.parkFor(std::chrono::hours(1)));
  });
  while (!parked) std::this_thread::yield();
  parker.unpark();
  sleeper.join();
  EXPECT_FALSE(parker.parkFor(std::chrono::milliseconds(1))) << "a wake-up counts once";
}

TEST(Once, RunsOnceAcrossThreads) {
  OnceToken token;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once(token, [&] { ++runs; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace

}  // namespace dispatch_test

}  // namespace dispatch
