#include "testing/ChildProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace child_process_test {

namespace {

// A test's way of starting a long-lived child; the child's pid goes to `report`.
struct Way {
  const char* name;
  std::function<void(int report)> start;
};

char* const kSleep[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};

const Way kWays[] = {
    {"spawnTied",
     [](int report) {
       const pid_t child = testkit::spawnTied("sleep", kSleep, environ, {-1, -1, -1});
       if (::write(report, &child, sizeof child) != sizeof child) std::_Exit(3);
       ::pause();
     }},
    {"runChild",
     [](int report) {
       testkit::runChild({"/bin/sleep", "600"}, {}, [report] {
         const pid_t self = ::getpid();
         if (::write(report, &self, sizeof self) != sizeof self) std::_Exit(3);
       });
     }},
};

class TiedChild : public ::testing::TestWithParam<Way> {};

// A stand-in for a test program starts a child and is then killed, as ctest
// kills a test at its timeout: the child must end with it.
TEST_P(TiedChild, EndsWhenTheTestIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    GetParam().start(report[1]);
    std::_Exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  pollfd said{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&said, 1, 120000), 1) << "the stand-in never started its child";
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  const int ends = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(ends, 0) << "no pidfd: " << errno;

  ::kill(test, SIGKILL);
  ASSERT_EQ(::waitpid(test, nullptr, 0), test);
  // Bounded: a child left running would sleep for ten minutes.
  pollfd ended{ends, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 120000) == 1;
  ::close(ends);
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child " << child << " outlived the killed test";
}

INSTANTIATE_TEST_SUITE_P(Ways, TiedChild, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

// The variables of a child's environment, as env(1) prints them.
std::map<std::string, std::string> variablesOf(const std::string& printed) {
  std::map<std::string, std::string> variables;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return variables;
}

// Each way of starting a child gives it the test's environment with the
// changes made, and leaves the test's own as it was.
TEST(ChildEnvironment, TheChangesReachTheChildAlone) {
  ASSERT_EQ(::setenv("KIT_REPLACED", "before", 1), 0);
  ASSERT_EQ(::setenv("KIT_UNSET", "before", 1), 0);
  ASSERT_EQ(::setenv("KIT_UNSET_LONGER", "kept", 1), 0);
  ASSERT_EQ(::setenv("KIT_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("KIT_SET_THEN_UNSET", "before", 1), 0);
  ASSERT_EQ(::unsetenv("KIT_SET"), 0);
  const testkit::Environment changes = {
      {"KIT_SET", "new=value"},
      {"KIT_REPLACED", "after"},
      {"KIT_UNSET", std::nullopt},
      {"KIT_NEVER_SET", std::nullopt},
      {"KIT_UNSET_THEN_SET", std::nullopt},
      {"KIT_UNSET_THEN_SET", "last"},
      {"KIT_SET_THEN_UNSET", "first"},
      {"KIT_SET_THEN_UNSET", std::nullopt},
      {"KIT_EMPTY", ""},
  };
  // nullopt: absent.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"KIT_SET", "new=value"},   {"KIT_REPLACED", "after"},           {"KIT_UNSET", std::nullopt},
      {"KIT_UNSET_LONGER", "kept"}, {"KIT_KEPT", "kept"},              {"KIT_NEVER_SET", std::nullopt},
      {"KIT_UNSET_THEN_SET", "last"}, {"KIT_SET_THEN_UNSET", std::nullopt}, {"KIT_EMPTY", ""},
  };
  const std::vector<std::string> printEnvironment = {"/usr/bin/env"};
  struct Start {
    const char* name;
    std::function<std::vector<testkit::ChildRun>()> run;
  };
  const Start starts[] = {
      {"runChild", [&] { return std::vector{testkit::runChild(printEnvironment, changes)}; }},
      {"runTogether", [&] { return testkit::runTogether({printEnvironment, printEnvironment}, changes); }},
      {"Exec",
       [&] {
         testkit::ChildRun run;
         int out[2];
         if (::pipe(out) != 0) return std::vector{run};
         const testkit::Exec exec(printEnvironment, changes);
         const pid_t child = ::fork();
         if (child == 0) {
           ::dup2(out[1], STDOUT_FILENO);
           ::close(out[0]);
           ::close(out[1]);
           exec.replaceProcess();
         }
         ::close(out[1]);
         char buffer[4096];
         for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
           if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
           if (n < 0 && errno != EINTR) break;
         }
         ::close(out[0]);
         if (child > 0) ::waitpid(child, &run.status, 0);
         return std::vector{run};
       }},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    for (const testkit::ChildRun& run : start.run()) {
      ASSERT_TRUE(run.exitedWith(0)) << run.output;
      const auto variables = variablesOf(run.output);
      for (const auto& [name, value] : expected) {
        const auto found = variables.find(name);
        EXPECT_EQ(found == variables.end() ? std::nullopt : std::optional(found->second), value) << name;
      }
      EXPECT_EQ(variables.count("PATH"), 1u) << "the test's own variables are kept";
    }
  }
  EXPECT_STREQ(std::getenv("KIT_REPLACED"), "before");
  EXPECT_STREQ(std::getenv("KIT_UNSET"), "before");
  EXPECT_EQ(std::getenv("KIT_SET"), nullptr);
  for (const char* name : {"KIT_REPLACED", "KIT_UNSET", "KIT_UNSET_LONGER", "KIT_KEPT", "KIT_SET_THEN_UNSET"}) {
    ::unsetenv(name);
  }
}

// While other threads of the test allocate and set the environment at full
// speed, as the SDK's threads and the sanitizer's do, children are started
// one by one and together: each must reach its program and see its
// environment. A child that set a variable or allocated after the fork would
// wait for good, now and then, on a lock another thread held at the fork.
TEST(ChildEnvironment, ChildrenStartWhileOtherThreadsAllocateAndSetTheEnvironment) {
  // A name already set, so that setting it replaces its value in place
  // rather than growing the array the test reads.
  ASSERT_EQ(::setenv("KIT_NOISE", "0", 1), 0);
  std::atomic<bool> done{false};
  std::thread setting([&] {
    const char* values[] = {"0", "1", "2", "3", "4", "5", "6", "7"};
    for (unsigned round = 0; !done.load(std::memory_order_relaxed); ++round) {
      (void)::setenv("KIT_NOISE", values[round % 8], 1);
    }
  });
  std::thread allocating([&] {
    for (unsigned round = 0; !done.load(std::memory_order_relaxed); ++round) {
      auto block = std::make_unique_for_overwrite<char[]>(std::size_t{16} << (round % 13));
      block[0] = static_cast<char>(round);
    }
  });
  const std::vector<std::string> check = {"/bin/sh", "-c", "test \"$KIT_CHILD\" = yes"};
  const testkit::Environment environment = {{"KIT_CHILD", "yes"}};
  int failed = 0;
  std::string firstFailure;
  auto count = [&](const testkit::ChildRun& run) {
    if (!run.exitedWith(0) && failed++ == 0) firstFailure = run.output;
  };
  // 50 children: with the variable set in the child, one of the first few
  // would hang.
  for (int round = 0; round < 10; ++round) {
    count(testkit::runChild(check, environment));
    for (const testkit::ChildRun& run : testkit::runTogether({check, check, check, check}, environment)) count(run);
  }
  done = true;
  setting.join();
  allocating.join();
  ::unsetenv("KIT_NOISE");
  EXPECT_EQ(failed, 0) << "the first: " << firstFailure;
}

}  // namespace

}  // namespace child_process_test
