#include "testing/ChildProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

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

}  // namespace

}  // namespace child_process_test
