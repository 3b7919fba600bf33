// The operation queue's hand-off, with its steps compiled in: every load,
// store and exchange of the state callers share without the lock, and every
// taking and letting go of the lock, is a point where a test may stop the
// thread that reaches it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Steps.h"
#include "platform/dispatch/WorkerPool.h"

namespace dispatch {

namespace dispatch_steps_test {
namespace {

using foundation::Deadline;
using steps::Step;

// Records which operations ran, in the order they ran.
struct Ledger {
  struct Entry {
    int caller;
    int index;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> ran;

  Block operation(int caller, int index) {
    return [this, caller, index] {
      {
        std::lock_guard lock(mutex);
        ran.push_back({caller, index});
      }
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ran.size();
  }
  // Each operation once, and each caller's in the order it added them.
  ::testing::AssertionResult ranOnceInOrder(const std::vector<int>& addedByCaller) {
    std::lock_guard lock(mutex);
    std::vector<int> next(addedByCaller.size(), 0);
    for (const Entry& entry : ran) {
      if (entry.index != next[entry.caller]) {
        return ::testing::AssertionFailure()
               << "caller " << entry.caller << " ran " << entry.index << " where " << next[entry.caller] << " was due";
      }
      ++next[entry.caller];
    }
    for (std::size_t caller = 0; caller < next.size(); ++caller) {
      if (next[caller] != addedByCaller[caller]) {
        return ::testing::AssertionFailure() << "caller " << caller << " added " << addedByCaller[caller]
                                             << " operations and " << next[caller]
                                             << " ran, with no call left to come";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// Runs a set of threads one at a time: each runs until it reaches its next
// step, where the schedule decides which thread goes on. A thread stopped
// before taking the lock may go on only while nobody holds it. One more
// thread plays the queue's own: it drains the main queue, to which the
// operation queue hands its operations, and may go on only while that holds
// work. Given the same choices the threads take the same steps, so each
// schedule is reached again by replaying its choices. The thread at a step
// makes the choice itself, so that going on costs no switch of threads, and
// the threads serve one schedule after another.
class Conductor {
 public:
  // What a caller does, from its first step to its last.
  using Caller = std::function<void()>;
  struct Decision {
    // The threads that could go on, the one that went last first when it can.
    std::vector<int> candidates;
    std::size_t chosen;
    bool lastCanGoOn;
    std::string where;
  };

  explicit Conductor(int callers) : threads_(callers + 1) {
    current_ = this;
    for (int i = 0; i <= callers; ++i) {
      threads_[i].thread = std::thread([this, i, callers] {
        tlIndex_ = i;
        threads_[i].go.acquire();
        while (!quit_) {
          if (i == callers) {
            drainMainQueue();
            stop(i, State::idle, "idle");
          } else {
            callers_[i]();
            stop(i, State::done, "done");
          }
        }
      });
    }
  }
  ~Conductor() {
    quit_ = true;
    for (Thread& thread : threads_) {
      thread.go.release();
      if (stuck_) {
        thread.thread.detach();
      } else {
        thread.thread.join();
      }
    }
    current_ = nullptr;
  }

  static bool hook(Step step) {
    Conductor* conductor = current_.load();
    if (tlIndex_ < 0 || !conductor) return false;
    return conductor->arrive(tlIndex_, step);
  }

  // Runs one schedule: the choices given first, then the thread that went
  // last for as long as it can. Answers every choice made; the run ends
  // when no thread can go on.
  std::vector<Decision> run(std::vector<Caller> callers, std::vector<std::size_t> prefix) {
    std::unique_lock lock(mutex_);
    callers_ = std::move(callers);
    prefix_ = std::move(prefix);
    decisions_.clear();
    holder_ = -1;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      Thread& thread = threads_[i];
      thread.state = i < callers_.size() ? State::stopped : State::idle;
      thread.beforeLock = false;
      thread.where = i < callers_.size() ? "start" : "idle";
    }
    finished_ = false;
    goOn(-1);
    stuck_ = !changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_; });
    if (stuck_) ADD_FAILURE() << "a thread never reached a step after" << describe(decisions_);
    for (std::size_t i = 0; i < callers_.size(); ++i) {
      EXPECT_EQ(threads_[i].state, State::done) << "caller " << i << " never finished: a deadlock";
    }
    return decisions_;
  }

  bool stuck() const { return stuck_; }

  static std::string describe(const std::vector<Decision>& decisions) {
    std::string text;
    for (const auto& decision : decisions) text += " " + decision.where;
    return text;
  }

 private:
  enum class State { running, stopped, idle, done };
  struct Thread {
    std::thread thread;
    State state = State::idle;
    bool beforeLock = false;
    const char* where = "";
    std::binary_semaphore go{0};
  };

  bool arrive(int index, Step step) {
    if (step == Step::inboxRefuses) return false;
    static const char* const kNames[] = {"lock", "unlock", "inboxLoad", "inboxExchange", "inboxRefuses",
                                         "runningHereExchange", "runningHereStore"};
    stop(index, State::stopped, kNames[static_cast<int>(step)], step == Step::lock, step == Step::unlock);
    return false;
  }

  void stop(int index, State state, const char* where, bool beforeLock = false, bool unlocked = false) {
    Thread& thread = threads_[index];
    {
      std::lock_guard lock(mutex_);
      if (unlocked) holder_ = -1;
      thread.state = state;
      thread.beforeLock = beforeLock;
      thread.where = where;
      if (goOn(index) == index) return;
    }
    thread.go.acquire();
  }

  // Picks the thread to go on after `index` stopped and lets it go; answers
  // it, or -1 when none can and the run is over. Under the mutex.
  int goOn(int index) {
    const int count = static_cast<int>(threads_.size());
    std::vector<int> candidates;
    const bool lastCanGoOn = index >= 0 && canGoOn(index);
    if (lastCanGoOn) candidates.push_back(index);
    for (int i = 0; i < count; ++i) {
      if (i != index && canGoOn(i)) candidates.push_back(i);
    }
    if (candidates.empty()) {
      finished_ = true;
      changed_.notify_all();
      return -1;
    }
    std::size_t chosen = decisions_.size() < prefix_.size() ? prefix_[decisions_.size()] : 0;
    if (chosen >= candidates.size()) {
      ADD_FAILURE() << "a schedule replayed took other steps:" << describe(decisions_);
      chosen = 0;
    }
    const int next = candidates[chosen];
    Thread& thread = threads_[next];
    decisions_.push_back({candidates, chosen, lastCanGoOn, std::to_string(next) + ":" + thread.where});
    if (thread.beforeLock) holder_ = next;
    thread.state = State::running;
    if (next != index) thread.go.release();
    return next;
  }

  bool canGoOn(int index) const {
    const Thread& thread = threads_[index];
    switch (thread.state) {
      case State::idle:
        return !Queue::main()->isIdle();
      case State::stopped:
        return !thread.beforeLock || holder_ < 0;
      default:
        return false;
    }
  }

  static thread_local int tlIndex_;
  static std::atomic<Conductor*> current_;
  std::vector<Thread> threads_;
  std::vector<Caller> callers_;
  std::vector<std::size_t> prefix_;
  std::vector<Decision> decisions_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int holder_ = -1;
  bool finished_ = false;
  bool stuck_ = false;
  std::atomic<bool> quit_{false};
};

thread_local int Conductor::tlIndex_ = -1;
std::atomic<Conductor*> Conductor::current_{nullptr};

// One schedule's threads and what must hold once no thread can go on.
struct Run {
  std::vector<Conductor::Caller> callers;
  std::function<::testing::AssertionResult()> check;
};

// Runs every schedule in which the threads are switched, away from one that
// could have gone on, at most `bound` times: a thread stopped at any step
// while others run to their end, then stopped again at any later step.
// Answers how many schedules ran.
std::size_t runEverySchedule(int bound, const std::function<Run()>& make) {
  steps::setHook(&Conductor::hook);
  std::vector<std::size_t> prefix;
  std::size_t runs = 0;
  std::optional<Conductor> conductor;
  for (;;) {
    Run run = make();
    if (!conductor) conductor.emplace(static_cast<int>(run.callers.size()));
    auto decisions = conductor->run(run.callers, prefix);
    ++runs;
    auto held = run.check();
    if (conductor->stuck() || !held || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << held.message() << "\nschedule:" << Conductor::describe(decisions);
      break;
    }
    std::vector<int> switchesBefore(decisions.size());
    int switches = 0;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
      switchesBefore[i] = switches;
      if (decisions[i].lastCanGoOn && decisions[i].chosen != 0) ++switches;
    }
    bool more = false;
    for (std::size_t i = decisions.size(); i-- > 0 && !more;) {
      const auto& decision = decisions[i];
      const std::size_t next = decision.chosen + 1;
      if (next < decision.candidates.size() && switchesBefore[i] + (decision.lastCanGoOn ? 1 : 0) <= bound) {
        prefix.resize(i);
        for (std::size_t j = 0; j < i; ++j) prefix[j] = decisions[j].chosen;
        prefix.push_back(next);
        more = true;
      }
    }
    if (!more) break;
  }
  steps::setHook(nullptr);
  return runs;
}

// The ways a caller adds an operation.
enum class Way {
  // Under the lock, then started here if the queue is free.
  runningHere,
  // Through the inbox, then started here. (The inbox refusing, it takes
  // the steps of a caller running here.)
  withoutLock,
  // Under the lock, started on the queue's thread.
  onQueue,
  // From an operation running on the queue's thread, which adds another.
  fromQueueThread,
  // Resumes the suspended queue, adding nothing.
  resume,
};
constexpr Way kWays[] = {Way::runningHere, Way::withoutLock, Way::onQueue, Way::fromQueueThread, Way::resume};

const char* name(Way way) {
  switch (way) {
    case Way::runningHere:
      return "running here";
    case Way::withoutLock:
      return "without the lock";
    case Way::onQueue:
      return "on the queue";
    case Way::fromQueueThread:
      return "from the queue's thread";
    case Way::resume:
      return "resume";
  }
  return "";
}

// A fresh queue on the main queue, whose callers add in the given ways; with
// `runFirst`, that many operations wait in line before the callers come, so
// that a caller running here hands the last of its turn to the queue's
// thread.
Run makeRun(const std::vector<Way>& ways, int runFirst) {
  auto queue = std::make_shared<OperationQueue>(Queue::main());
  auto ledger = std::make_shared<Ledger>();
  auto added = std::make_shared<std::vector<int>>(ways.size() + 1, 0);
  const int early = static_cast<int>(ways.size());
  for (int i = 0; i < runFirst; ++i) queue->enqueueOperation(ledger->operation(early, i));
  (*added)[early] = runFirst;
  if (std::find(ways.begin(), ways.end(), Way::resume) != ways.end()) queue->setSuspended(true);
  Run run;
  for (int caller = 0; caller < static_cast<int>(ways.size()); ++caller) {
    const Way way = ways[caller];
    Conductor::Caller program;
    Block operation = ledger->operation(caller, 0);
    switch (way) {
      case Way::runningHere:
        program = [queue, operation] { queue->addOperationRunningHere(operation); };
        break;
      case Way::withoutLock:
        program = [queue, operation] {
          queue->enqueueOperation(operation, [] {});
          queue->startOperationsHere();
        };
        break;
      case Way::onQueue:
        program = [queue, operation] { queue->addOperation(operation); };
        break;
      case Way::fromQueueThread: {
        std::weak_ptr<OperationQueue> weak = queue;
        Block second = ledger->operation(caller, 1);
        program = [queue, operation, weak, second] {
          queue->addOperation([operation, weak, second] {
            operation();
            if (auto q = weak.lock()) q->addOperationRunningHere(second);
          });
        };
        (*added)[caller] = 1;
        break;
      }
      case Way::resume:
        program = [queue] { queue->setSuspended(false); };
        (*added)[caller] = -1;
        break;
    }
    ++(*added)[caller];
    run.callers.push_back(std::move(program));
  }
  run.check = [queue, ledger, added] {
    auto held = ledger->ranOnceInOrder(*added);
    if (held && queue->operationCount() != 0) held = ::testing::AssertionFailure() << "operations left in line";
    return held;
  };
  return run;
}

std::vector<std::vector<Way>> combinations(int callers) {
  std::vector<std::vector<Way>> all{{}};
  for (int i = 0; i < callers; ++i) {
    std::vector<std::vector<Way>> longer;
    for (const auto& ways : all) {
      for (Way way : kWays) {
        // Each set of ways once, in one order: the schedules give the others.
        if (!ways.empty() && way < ways.back()) continue;
        longer.push_back(ways);
        longer.back().push_back(way);
      }
    }
    all = std::move(longer);
  }
  return all;
}

std::string describe(const std::vector<Way>& ways, int runFirst) {
  std::string text;
  for (Way way : ways) text += std::string(text.empty() ? "" : ", ") + name(way);
  if (runFirst) text += "; " + std::to_string(runFirst) + " waiting first";
  return text;
}

// Whatever the interleaving of the callers with each other and with the
// queue's thread, every operation starts with no call after the last: here,
// with another caller, or on the queue's thread.
TEST(OperationQueueHandOff, EveryOperationStartsWithoutALaterCallAtEveryStepOfEachThread) {
  struct Case {
    int callers;
    int runFirst;
    int bound;
  } cases[] = {
      {2, 0, 2},
      // The caller running here hands the last operation of its turn over.
      {2, 16, 1},
      {3, 0, 1},
  };
  for (const Case& c : cases) {
    for (const auto& ways : combinations(c.callers)) {
      SCOPED_TRACE(describe(ways, c.runFirst));
      std::size_t runs = runEverySchedule(c.bound, [&] { return makeRun(ways, c.runFirst); });
      ASSERT_FALSE(HasFailure()) << "after " << runs << " schedules";
    }
  }
}

// The processors this process may run on.
std::vector<int> allowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> found;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return found;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
  }
  return found;
}

void runOn(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

// At each step a thread yields, or sleeps a moment, or goes on, at random,
// so that the threads switch at every step of the hand-off in turn; now and
// then the inbox is refused.
bool jitter(Step step) {
  thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  const unsigned roll = random() % 64;
  if (step == Step::inboxRefuses) return roll < 8;
  if (roll < 8) {
    std::this_thread::sleep_for(std::chrono::microseconds(1 + 25 * roll));
  } else if (roll < 32) {
    std::this_thread::yield();
  }
  return false;
}

// Callers on one and on two processors add in every way, with suspensions
// and pauses among them, round after round; once a round's last call has
// returned, every operation starts without another, each once and in its
// caller's order.
TEST(OperationQueueHandOff, WithThreadsSwitchedAtRandomStepsEveryOperationStartsAfterTheLastCall) {
  const std::vector<int> processors = allowedProcessors();
  for (std::size_t cores : {1u, 2u}) {
    if (processors.size() < cores) continue;
    SCOPED_TRACE(std::to_string(cores) + " processors");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < cores; ++i) CPU_SET(processors[i], &set);
    auto pool = WorkerPool::make({.startThread = [set](std::function<void()> body) {
      std::thread([set, body = std::move(body)] {
        runOn(set);
        body();
      }).detach();
      return true;
    }});
    auto queue = std::make_shared<OperationQueue>(Queue::create("com.tolv.test.handoff", pool));
    std::weak_ptr<OperationQueue> weak = queue;
    constexpr int kRounds = 3000;
    constexpr int kCallers = 3;
    constexpr int kEach = 1;
    // Those added by operations as they run count as one more caller.
    constexpr int kFromOperations = kCallers;
    std::shared_ptr<Ledger> ledger;
    std::shared_ptr<std::atomic<int>> fromOperations;
    int round = 0;
    // The callers and this thread meet before and after each round.
    std::barrier meet(kCallers + 1);
    std::atomic<bool> over{false};
    steps::setHook(&jitter);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
      callers.emplace_back([&, caller] {
        runOn(set);
        std::minstd_rand random(caller + 1);
        for (;;) {
          meet.arrive_and_wait();
          if (over) return;
          // One way for the round, so that some rounds have no pause or
          // queue's thread to start what a caller leaves behind.
          const unsigned way = random() % 6;
          for (int i = 0; i < kEach; ++i) {
            Block operation = ledger->operation(caller, i);
            switch (way) {
              case 0:
                queue->addOperationRunningHere(operation);
                break;
              case 1:
                queue->enqueueOperation(operation, [] {});
                queue->startOperationsHere();
                break;
              case 2:
                queue->addOperation(operation);
                break;
              case 3:
                queue->addOperation([operation, weak, ledger = ledger, fromOperations = fromOperations] {
                  // Operations start one at a time, so these are numbered in
                  // the order they are added; counted before this one is
                  // seen to have run.
                  const int added = (*fromOperations)++;
                  operation();
                  if (auto q = weak.lock()) q->addOperationRunningHere(ledger->operation(kFromOperations, added));
                });
                break;
              case 4:
                queue->setSuspended(true);
                queue->addOperationRunningHere(operation);
                queue->setSuspended(false);
                break;
              case 5:
                queue->pauseUntil(Deadline::afterSeconds(0.001));
                queue->addOperationRunningHere(operation);
                break;
            }
          }
          meet.arrive_and_wait();
        }
      });
    }
    for (; round < kRounds && !HasFailure(); ++round) {
      ledger = std::make_shared<Ledger>();
      fromOperations = std::make_shared<std::atomic<int>>(0);
      meet.arrive_and_wait();
      // The round's calls are made; the last has returned.
      meet.arrive_and_wait();
      bool allRan = false;
      {
        std::unique_lock lock(ledger->mutex);
        allRan = ledger->changed.wait_for(lock, std::chrono::seconds(30), [&] {
          return ledger->ran.size() == static_cast<std::size_t>(kCallers * kEach + fromOperations->load());
        });
      }
      EXPECT_TRUE(allRan) << "round " << round << ": " << ledger->count() << " of "
                          << kCallers * kEach + fromOperations->load() << " operations ran, with no call left to come";
      if (!allRan) break;
      std::vector<int> added(kCallers + 1, kEach);
      added[kFromOperations] = fromOperations->load();
      EXPECT_TRUE(ledger->ranOnceInOrder(added)) << "round " << round;
      EXPECT_TRUE(queue->waitUntilAllOperationsAreFinished(Deadline::afterSeconds(30)));
    }
    over = true;
    meet.arrive_and_wait();
    for (auto& caller : callers) caller.join();
    steps::setHook(nullptr);
  }
}

std::atomic<bool> gInboxRefused{false};
bool refuseInbox(Step step) { return step == Step::inboxRefuses && gInboxRefused.load(); }

// Every way into the line counts its operation: the ticket of the next one
// names that one, so a wait for it lasts until it has finished.
TEST(OperationQueueTickets, EveryWayOfAddingCountsItsOperation) {
  struct Road {
    const char* name;
    bool inboxRefused;
    std::function<void(OperationQueue&, Block)> add;
  } roads[] = {
      {"put in line", false, [](OperationQueue& q, Block op) { q.enqueueOperation(std::move(op)); }},
      {"running here", false, [](OperationQueue& q, Block op) { q.addOperationRunningHere(std::move(op)); }},
      {"on the queue", false, [](OperationQueue& q, Block op) { q.addOperation(std::move(op)); }},
      {"without the lock", false,
       [](OperationQueue& q, Block op) {
         q.enqueueOperation(std::move(op), [] {});
         q.startOperationsHere();
       }},
      {"inbox refused", true,
       [](OperationQueue& q, Block op) {
         q.enqueueOperation(std::move(op), [] {});
         q.startOperationsHere();
       }},
  };
  steps::setHook(&refuseInbox);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    OperationQueue queue("com.tolv.test.tickets");
    queue.setSuspended(true);
    gInboxRefused = road.inboxRefused;
    for (int i = 0; i < 3; ++i) road.add(queue, [] {});
    gInboxRefused = false;
    EXPECT_EQ(queue.operationCount(), 3u);
    Semaphore started;
    Semaphore release;
    std::atomic<bool> finished{false};
    const OperationTicket last = queue.addOperation([&] {
      started.signal();
      release.wait(Deadline::afterSeconds(30));
      finished = true;
    });
    EXPECT_EQ(last, 4u);
    queue.setSuspended(false);
    ASSERT_TRUE(started.wait(Deadline::afterSeconds(30)));
    EXPECT_FALSE(queue.waitUntilOperationIsFinished(last, Deadline::afterSeconds(0))) << "it is still running";
    release.signal();
    EXPECT_TRUE(queue.waitUntilOperationIsFinished(last, Deadline::afterSeconds(30)));
    EXPECT_TRUE(finished);
  }
  steps::setHook(nullptr);
}
}  // namespace

}  // namespace dispatch_steps_test

}  // namespace dispatch
