#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/foundation/ProcessInfo.h"

extern char** environ;

namespace testkit {

bool ChildRun::exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

Exec::Exec(std::vector<std::string> command, const Environment& changes) : arguments_(std::move(command)) {
  for (char** variable = environ; *variable; ++variable) environment_.emplace_back(*variable);
  for (const EnvironmentChange& change : changes) {
    std::erase_if(environment_, [&](const std::string& variable) {
      return variable.size() > change.name.size() && variable.compare(0, change.name.size(), change.name) == 0 &&
             variable[change.name.size()] == '=';
    });
    if (change.value) environment_.push_back(change.name + "=" + *change.value);
  }
  for (std::string& argument : arguments_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
  for (std::string& variable : environment_) envp_.push_back(variable.data());
  envp_.push_back(nullptr);
}

void Exec::replaceProcess() const {
  if (argv_.size() > 1) ::execve(argv_[0], argv_.data(), envp_.data());
  ::_exit(127);
}

pid_t spawnTied(const std::string& program, char* const argv[], char* const envp[],
                std::initializer_list<int> descriptors) {
  // The search is done here: nothing that allocates may run after fork.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    const char* dirs = std::getenv("PATH");
    for (std::string_view rest = dirs ? dirs : "/usr/bin:/bin"; !rest.empty();) {
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      const std::string candidate = std::string(rest.substr(0, colon)) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
      rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
  }
  const std::vector<int> wanted(descriptors);
  const int count = static_cast<int>(wanted.size());
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child > 0 ? child : -errno;
  // Only async-signal-safe calls from here to exec: another thread of the
  // test may hold a lock the child would need. Each source is first moved
  // above every target, so that no dup2 overwrites a later source.
  int moved[16];
  if (count > 16) ::_exit(127);
  for (int fd = 0; fd < count; ++fd) {
    const int from = wanted[static_cast<std::size_t>(fd)] >= 0 ? ::fcntl(wanted[static_cast<std::size_t>(fd)], F_DUPFD_CLOEXEC, count)
                                                              : ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (from < count) ::_exit(127);
    moved[fd] = from;
  }
  for (int fd = 0; fd < count; ++fd) {
    if (::dup2(moved[fd], fd) < 0) ::_exit(127);
  }
  // The parent may have ended before the request took hold.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::execve(path.c_str(), argv, envp);
  ::_exit(127);
}

std::vector<ChildRun> runTogether(const std::vector<std::vector<std::string>>& commands,
                                  const Environment& environment, const std::function<void()>& inChild) {
  std::vector<Exec> execs;
  for (const auto& command : commands) execs.emplace_back(command, environment);
  std::vector<ChildRun> runs(commands.size());
  std::vector<pid_t> children;
  std::vector<pollfd> outputs;
  const pid_t parent = ::getpid();
  for (const Exec& exec : execs) {
    int pipeEnds[2];
    // Closed at exec: a child another thread forks meanwhile would keep
    // this one's output open past its end.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      runs[children.size()].output = "test kit: no pipe for the child\n";
      break;
    }
    pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      ::dup2(pipeEnds[1], STDOUT_FILENO);
      ::dup2(pipeEnds[1], STDERR_FILENO);
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
      // An earlier child's end kept open here would hide that child's end.
      for (const pollfd& earlier : outputs) ::close(earlier.fd);
      // Ends with the test, even one killed at its timeout.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(127);
      if (inChild) inChild();
      exec.replaceProcess();
    }
    ::close(pipeEnds[1]);
    if (child < 0) {
      ::close(pipeEnds[0]);
      runs[children.size()].output = "test kit: the child could not be forked\n";
      break;
    }
    children.push_back(child);
    outputs.push_back({pipeEnds[0], POLLIN, 0});
  }
  // Each child's output until it closes; the children end on their own.
  for (std::size_t open = outputs.size(); open > 0;) {
    if (::poll(outputs.data(), outputs.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // What is still open is read to its end one child at a time.
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].fd < 0) continue;
        char buffer[4096];
        for (ssize_t n; (n = ::read(outputs[i].fd, buffer, sizeof buffer)) != 0;) {
          if (n > 0) runs[i].output.append(buffer, static_cast<std::size_t>(n));
          if (n < 0 && errno != EINTR) break;
        }
        ::close(outputs[i].fd);
        outputs[i].fd = -1;
      }
      break;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].fd < 0 || outputs[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(outputs[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        runs[i].output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(outputs[i].fd);
        outputs[i].fd = -1;
        --open;
      }
    }
  }
  for (std::size_t i = 0; i < children.size(); ++i) ::waitpid(children[i], &runs[i].status, 0);
  return runs;
}

ChildRun runChild(const std::vector<std::string>& command, const Environment& environment,
                  const std::function<void()>& inChild) {
  return runTogether({command}, environment, inChild).front();
}

ChildRun runTestAlone(const std::string& test, const std::string& variable) {
  return runChild({foundation::ProcessInfo::executablePath(), "--gtest_filter=" + test}, {{variable, "1"}});
}

}  // namespace testkit
