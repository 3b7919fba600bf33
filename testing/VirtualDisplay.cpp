/*
 * Starts a private Xvfb tied to the test and asks it, through -displayfd, to pick a display and
 * write its number to a pipe. The constructor reads that number, saves DISPLAY and
 * SDL_VIDEODRIVER, and points them at the new display. Failures leave a message in error_ and the
 * object still built. The destructor restores the two variables only when a display name was
 * obtained, then sends SIGTERM and reaps the server. endServer() does the same earlier with
 * SIGKILL.
 */
#include "testing/VirtualDisplay.h"

#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testkit {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

VirtualDisplay::VirtualDisplay(LastClientGone lastClientGone) {
  // Xvfb picks a free display and writes its number to this pipe once it
  // accepts clients.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  char* argv[] = {const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                  const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1280x800x24"),
                  const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr,
                  nullptr};
  // argv[8] is the first spare null slot; "-terminate" fills it and argv[9] still ends the list.
  if (lastClientGone == LastClientGone::ends) argv[8] = const_cast<char*>("-terminate");
  // Tied to the test: a test killed at its timeout leaves no server behind.
  const pid_t spawned = spawnTied("Xvfb", argv, environ, {-1, -1, -1, ready[1]});
  ::close(ready[1]);
  if (spawned < 0) {
    server_ = -1;
    ::close(ready[0]);
    // A negative result carries the error number negated, as strerror(-spawned) reads it.
    error_ = std::string("Xvfb could not be started: ") + std::strerror(-spawned);
    return;
  }
  server_ = spawned;
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  // Bounded: a server that neither speaks nor ends within a minute is given up.
  for (int turns = 0; turns < 64 && number.find('\n') == std::string::npos; ++turns) {
    if (::poll(&wait, 1, 60000) <= 0) break;
    char buffer[16];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    // End of file means Xvfb closed the pipe or exited before writing a full line.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not say which display it took";
    return;
  }
  // Xvfb writes "1\n" for display 1, which gives ":1".
  name_ = ":" + number.substr(0, number.find('\n'));
  savedDisplay_ = environment("DISPLAY");
  savedDriver_ = environment("SDL_VIDEODRIVER");
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
}

namespace {

bool endAndWait(pid_t& server, int signal) {
  if (server <= 0) return false;
  ::kill(server, signal);
  int status = 0;
  // Retries only when a signal interrupts the wait; reaping leaves no zombie behind.
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  // Clearing the pid makes a later call return false without signalling again, so the destructor
  // after endServer() does nothing more.
  server = -1;
  return true;
}

}  // namespace

bool VirtualDisplay::endServer() { return endAndWait(server_, SIGKILL); }

VirtualDisplay::~VirtualDisplay() {
  // An empty name means the environment was never changed, so nothing is restored.
  if (!name_.empty()) {
    restore("DISPLAY", savedDisplay_);
    restore("SDL_VIDEODRIVER", savedDriver_);
  }
  endAndWait(server_, SIGTERM);
}

}  // namespace testkit
