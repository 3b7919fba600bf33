// Every place that starts a thread of ours, met in a process of its own while
// no thread can be had there: refused through dispatch's test gate, and for
// real under RLIMIT_NPROC as an unprivileged user. The process lives; what
// needed the thread fails its one request with a line, or waits and then
// runs once when a thread can be had, never early and never twice; what
// comes later works. The program checks the details and says "ok <place>".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#ifndef TOLV_THREAD_START_HOST
#error "TOLV_THREAD_START_HOST names the host program"
#endif

namespace {

struct HostRun {
  int status = -1;
  std::string output;
};

HostRun runHost(const std::vector<std::string>& arguments) {
  HostRun run;
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  std::vector<std::string> command = {TOLV_THREAD_START_HOST};
  command.insert(command.end(), arguments.begin(), arguments.end());
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(pipeEnds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(pipeEnds[0]);
  ::waitpid(child, &run.status, 0);
  return run;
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
