// Every place that starts a thread of ours, met in a process of its own while
// no thread can be had there: refused through dispatch's test gate, and for
// real under RLIMIT_NPROC as an unprivileged user. The process lives; what
// needed the thread fails its one request with a line, or waits and then
// runs once when a thread can be had, never early and never twice; what
// comes later works. The program checks the details and says "ok <place>".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace thread_start_test {

#ifndef TOLV_THREAD_START_HOST
#error "TOLV_THREAD_START_HOST names the host program"
#endif

namespace {

using HostRun = testkit::ChildRun;

HostRun runHost(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {TOLV_THREAD_START_HOST};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return testkit::runChild(command);
}

struct Place {
  const char* name;
  // The name its thread starts go by.
  const char* site;
  // Under a real limit the place is reached at all (a link's opener is a
  // process, refused there before any thread is asked for).
  bool underTheLimit;
};

constexpr Place kPlaces[] = {
    {"global", "global queue", true},  {"timer", "timer", true},   {"pool", "worker pool", true},
    {"network", "network transfer", true}, {"exit", "exit", true}, {"link", "link opener", false},
};

void expectItLived(const Place& place, const HostRun& run) {
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << run.output;
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find(std::string("ok ") + place.name), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::string("Dispatch: no thread could be started for the ") + place.site),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
}

TEST(ThreadStarts, EveryPlaceLivesThroughRefusedStartsAndWorksOnceThreadsComeBack) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    expectItLived(place, runHost({place.name, "refused"}));
  }
}

TEST(ThreadStarts, EveryPlaceLivesAtARealThreadLimit) {
  // A user no other process has: its process count is the host's threads.
  const int firstUser = 200000 + static_cast<int>(::getpid() % 50000) * 8;
  int user = firstUser;
  for (const Place& place : kPlaces) {
    if (!place.underTheLimit) continue;
    SCOPED_TRACE(place.name);
    HostRun run = runHost({place.name, "limit", std::to_string(user++)});
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) GTEST_SKIP() << run.output;
    expectItLived(place, run);
  }
}

}  // namespace

}  // namespace thread_start_test
