// The platform's console: one line per call, to standard error unless a sink
// is installed (tests install one to read what was logged); and standard
// output, for programs whose diagnostics are printf texts carrying their own
// line breaks.
#pragma once

#include <chrono>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

void logLine(std::string_view line);

// While in scope, the lines this thread logs wait for the console no longer
// than the given time: neither for a line another thread is writing nor for
// room in a pipe nobody reads. A line that cannot be written by then is left
// out; once one was, such lines wait for nothing until one gets through.
class LogLinesWithin {
 public:
  explicit LogLinesWithin(std::chrono::steady_clock::duration wait);
  ~LogLinesWithin();
  LogLinesWithin(const LogLinesWithin&) = delete;
  LogLinesWithin& operator=(const LogLinesWithin&) = delete;
  // The calling thread's deadline, if a scope gives it one.
  static std::optional<std::chrono::steady_clock::time_point> deadline();

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// Takes the lock, a writer's to a console, by the calling thread's
// deadline if a LogLinesWithin gives it one; answers whether it holds it.
bool lockForLogLines(std::unique_lock<std::mutex>& lock);

using LogSink = std::function<void(std::string_view)>;
// Installs a sink for every later line; an empty sink restores standard error.
// Answers the sink it replaced.
LogSink setLogSink(LogSink sink);

// The text as it is, to standard output (flushed) unless a sink is installed.
void printText(std::string_view text);
// Installs a sink for every later text; an empty sink restores standard output.
// Answers the sink it replaced.
LogSink setPrintSink(LogSink sink);

// printf formatting into a string.
std::string formatV(const char* format, va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace foundation
