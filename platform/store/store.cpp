#include "platform/store/store.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/dispatch/Thread.h"

extern char** environ;

namespace store {
namespace {

constexpr const char* kOpener = "xdg-open";

// The opener along the PATH, found as exec finds a program; empty when there
// is none that may run.
std::string findOpener() {
  const char* path = std::getenv("PATH");
  // What exec uses when there is no PATH.
  std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    std::string candidate = (directory.empty() ? std::string(".") : std::string(directory)) + "/" + kOpener;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    directories.remove_prefix(colon + 1);
  }
}

Error notOpened(const std::string& link, int code, const std::string& why) {
  return Error(kStoreErrorDomain, code, "The link " + link + " could not be opened: " + why);
}

}  // namespace

void DesktopProductViewController::loadProduct(std::int64_t itemIdentifier, Completion completion) {
  if (completion) {
    completion(Error(kStoreErrorDomain, 1,
                     "There is no store on this computer to show product " + std::to_string(itemIdentifier)));
  }
}

LinkOpener::LinkOpener() : stop_(::eventfd(0, EFD_CLOEXEC)) {}

LinkOpener::~LinkOpener() {
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  std::list<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
    reapUnawaitedLocked();
  }
  for (Waiter& w : waiters) w.thread.join();
  if (stop_ >= 0) ::close(stop_);
}

void LinkOpener::open(const std::string& link, Completion completion) {
  // Waiters that have told their outcome are joined here, so they never pile up.
  std::list<Waiter> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), waiters_, it);
      it = next;
    }
    reapUnawaitedLocked();
  }
  for (Waiter& w : finished) w.thread.join();

  const std::string opener = findOpener();
  if (opener.empty()) {
    completion(notOpened(link, 3, std::string("there is no ") + kOpener + " on the PATH to open it with"));
    return;
  }
  char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(link.c_str()), nullptr};
  // xdg-open becomes the browser, which outlives the program: holding the
  // program's output, it would keep a pipe reading that output open until the
  // browser closes. What it has to say is its exit status.
  posix_spawn_file_actions_t actions;
  int failed = ::posix_spawn_file_actions_init(&actions);
  pid_t pid = 0;
  if (failed == 0) {
    for (int fd = STDIN_FILENO; failed == 0 && fd <= STDERR_FILENO; ++fd) {
      failed =
          ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    if (failed == 0) failed = ::posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  if (failed != 0) {
    completion(notOpened(link, 2, std::string(kOpener) + " could not be started: " + std::strerror(failed)));
    return;
  }
  // Debian 12's C library declares pidfd_open without C linkage; the call itself is plain.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 || stop_ < 0) {
    const int why = pidfd < 0 ? errno : EMFILE;
    if (pidfd >= 0) ::close(pidfd);
    completion(notOpened(link, 4, std::string(kOpener) + " was started, but its end cannot be awaited: " +
                                      std::strerror(why)));
    return;
  }
  // The completion stays here until a thread has started with it.
  auto handed = std::make_shared<Completion>(std::move(completion));
  std::unique_lock lock(mutex_);
  Waiter& waiter = waiters_.emplace_back();
  auto started = dispatch::startJoinableThread(kLinkOpenerThreadSite, [this, pid, pidfd, link, handed, &waiter] {
    await(pid, pidfd, link, std::move(*handed), &waiter);
  });
  if (started) {
    waiter.thread = std::move(*started);
    return;
  }
  waiters_.pop_back();
  // Reaped by a later call once it has ended.
  unawaited_.push_back(pid);
  lock.unlock();
  ::close(pidfd);
  (*handed)(notOpened(link, 4, std::string(kOpener) + " was started, but its end cannot be awaited: " +
                                   started.error().description));
}

void LinkOpener::reapUnawaitedLocked() {
  std::erase_if(unawaited_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

void LinkOpener::await(pid_t pid, int pidfd, std::string link, Completion completion, Waiter* self) {
  pollfd ready[2] = {{pidfd, POLLIN, 0}, {stop_, POLLIN, 0}};
  // Either the opener ends or the owner goes; nothing else wakes this.
  while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
  }
  const bool stopping = (ready[1].revents & POLLIN) != 0;
  int status = 0;
  // When the owner goes first the opener is left to itself (and reaped if it is done).
  const pid_t reaped = ::waitpid(pid, &status, stopping ? WNOHANG : 0);
  ::close(pidfd);
  if (!stopping) {
    foundation::Status opened;
    if (reaped != pid) {
      opened = notOpened(link, 5, std::string("waiting for ") + kOpener + " failed: " + std::strerror(errno));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      opened = notOpened(link, 5, std::string(kOpener) + " exited with status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      opened = notOpened(link, 5, std::string(kOpener) + " was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    completion(opened);
  }
  {
    std::lock_guard lock(mutex_);
    self->done = true;
  }
  changed_.notify_all();
}

void LinkOpener::waitForOpeners() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] {
    for (const Waiter& w : waiters_) {
      if (!w.done) return false;
    }
    return true;
  });
}

}  // namespace store
