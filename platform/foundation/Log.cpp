#include "platform/foundation/Log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace foundation {
namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: workers may still log while the program ends.
std::mutex& sinkMutex() {
  static auto* m = new std::mutex;
  return *m;
}
LogSink& sink() {
  static auto* s = new LogSink;
  return *s;
}
// Whether a sink is installed, for a look without the lock.
std::atomic<bool> gHasSink{false};
// A line waited for the console until its deadline and was left out.
std::atomic<bool> gStalled{false};

thread_local bool tlBounded = false;
thread_local Clock::time_point tlDeadline;

// Writes all of the text to the descriptor unless it cannot take it before
// the deadline; pieces no longer than a pipe takes whole, each written only
// once there is room for it.
bool writeWithin(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || !(ready.revents & POLLOUT)) return false;
    const ssize_t written = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A line with the thread's deadline.
void logLineWithin(std::string_view line, Clock::time_point deadline) {
  if (gStalled.load()) deadline = std::min(deadline, Clock::now());
  std::unique_lock lock(sinkMutex(), std::defer_lock);
  const bool locked = lockForLogLines(lock);
  // A test's sink is called under the lock only.
  if (gHasSink.load()) {
    if (locked && sink()) sink()(line);
    return;
  }
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  // Without the lock when another writer holds it past the deadline: that
  // one waits for the same console, and a line is written in one piece.
  gStalled = !writeWithin(STDERR_FILENO, text, deadline);
}
std::mutex& printMutex() {
  static auto* m = new std::mutex;
  return *m;
}
LogSink& printSink() {
  static auto* s = new LogSink;
  return *s;
}

}  // namespace

void logLine(std::string_view line) {
  if (tlBounded) return logLineWithin(line, tlDeadline);
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  // Straight to the descriptor: a writer held by a full pipe then holds no
  // lock of the C library's, which the program's end takes to flush.
  writeAll(STDERR_FILENO, text);
}

LogSink setLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  LogSink previous = std::move(sink());
  sink() = std::move(s);
  gHasSink = static_cast<bool>(sink());
  return previous;
}

LogLinesWithin::LogLinesWithin(std::chrono::steady_clock::duration wait) {
  if (tlBounded) outer_ = tlDeadline;
  const auto deadline = Clock::now() + wait;
  // A scope inside another keeps the nearer deadline.
  tlDeadline = tlBounded ? std::min(tlDeadline, deadline) : deadline;
  tlBounded = true;
}

LogLinesWithin::~LogLinesWithin() {
  tlBounded = outer_.has_value();
  if (outer_) tlDeadline = *outer_;
}

std::optional<std::chrono::steady_clock::time_point> LogLinesWithin::deadline() {
  if (!tlBounded) return std::nullopt;
  return gStalled.load() ? std::min(tlDeadline, Clock::now()) : tlDeadline;
}

bool lockForLogLines(std::unique_lock<std::mutex>& lock) {
  const auto deadline = LogLinesWithin::deadline();
  if (!deadline) {
    lock.lock();
    return true;
  }
  // Tried now and then rather than waited for on the steady clock, a wait
  // the thread sanitizer cannot follow; a line written at the end can spare
  // the fraction of a millisecond.
  for (;;) {
    if (lock.try_lock()) return true;
    if (Clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void printText(std::string_view text) {
  std::lock_guard lock(printMutex());
  if (printSink()) {
    printSink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

LogSink setPrintSink(LogSink s) {
  std::lock_guard lock(printMutex());
  LogSink previous = std::move(printSink());
  printSink() = std::move(s);
  return previous;
}

std::string formatV(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatV(format, args);
  va_end(args);
  return text;
}

}  // namespace foundation
