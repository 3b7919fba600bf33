/*
 * Formats and filters log lines by severity level before passing them to foundation::logLine. One
 * process-wide level, set with DRKSetLoggerLevel, decides which levels pass unless a call forces
 * output. All the per-level entry points funnel into DRKOSLogBasic, which builds a line of the
 * form "level subsystem category[code] message".
 */
#include "platform/utilities/DRKLogger.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/foundation/Log.h"

namespace {

// Starts at notice and is atomic, so the level can be set and read from different threads.
std::atomic<int> gLevel{DRKLoggerLevelNotice};

// Any value that is not a known level prints as "debug".
const char* levelName(int level) {
  switch (level) {
    case DRKLoggerLevelError: return "error";
    case DRKLoggerLevelWarning: return "warning";
    case DRKLoggerLevelNotice: return "notice";
    case DRKLoggerLevelInfo: return "info";
    default: return "debug";
  }
}

}  // namespace

// Out-of-range values are clamped, so 99 becomes Debug. std::clamp requires Error to be no greater
// than Debug.
void DRKSetLoggerLevel(int level) { gLevel = std::clamp(level, int{DRKLoggerLevelError}, int{DRKLoggerLevelDebug}); }

// Lower numbers are more severe, so a level passes when it is at or below the current setting.
bool DRKIsLoggableLevel(int level) { return level <= gLevel.load(); }

void DRKOSLogBasic(int level, std::string_view subsystem, std::string_view category, bool force,
                   std::string_view code, std::string_view message) {
  // force bypasses the level check entirely.
  if (!force && !DRKIsLoggableLevel(level)) return;
  const std::string_view name = levelName(level);
  std::string line;
  // The extra 5 covers the two spaces, '[' and "] ". For example, "warning net http[E12] timed
  // out".
  line.reserve(name.size() + subsystem.size() + category.size() + code.size() + message.size() + 5);
  line += name;
  line += ' ';
  line += subsystem;
  line += ' ';
  line += category;
  line += '[';
  line += code;
  line += "] ";
  line += message;
  foundation::logLine(line);
}

// Each wrapper only fixes the level and passes everything else through.
void DRKOSLogError(std::string_view s, std::string_view c, bool force, std::string_view code, std::string_view m) {
  DRKOSLogBasic(DRKLoggerLevelError, s, c, force, code, m);
}
void DRKOSLogWarning(std::string_view s, std::string_view c, bool force, std::string_view code, std::string_view m) {
  DRKOSLogBasic(DRKLoggerLevelWarning, s, c, force, code, m);
}
void DRKOSLogNotice(std::string_view s, std::string_view c, bool force, std::string_view code, std::string_view m) {
  DRKOSLogBasic(DRKLoggerLevelNotice, s, c, force, code, m);
}
void DRKOSLogInfo(std::string_view s, std::string_view c, bool force, std::string_view code, std::string_view m) {
  DRKOSLogBasic(DRKLoggerLevelInfo, s, c, force, code, m);
}
void DRKOSLogDebug(std::string_view s, std::string_view c, bool force, std::string_view code, std::string_view m) {
  DRKOSLogBasic(DRKLoggerLevelDebug, s, c, force, code, m);
}
// These overloads log without force, so the current level still applies.
void DRKOSLogError(std::string_view s, std::string_view c, std::string_view code, std::string_view m) {
  DRKOSLogError(s, c, false, code, m);
}
void DRKOSLogWarning(std::string_view s, std::string_view c, std::string_view code, std::string_view m) {
  DRKOSLogWarning(s, c, false, code, m);
}
