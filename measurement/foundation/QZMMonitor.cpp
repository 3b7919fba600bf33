/*
 * Collects log lines from the whole library, hands each to an optional observer and filters them
 * by level. Loggable lines are formatted for the console, and monitorable lines become sampling
 * keys with an encoded context that hides strings and shows only a number's decade. Both kinds
 * wait in pending_ under pendingMutex_ until one drain on the serial monitor queue writes the
 * console lines through logger_. The same drain merges the samples into monitoringSampledData_,
 * which is saved to its own user-defaults suite after a delay. start needs a shared owner for
 * weak_from_this, which initWithLogLevel gives it, and reads of the health record drain first on
 * the monitor queue.
 */
#include "absl/strings/str_cat.h"
#include "measurement/foundation/QZMMonitor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

#include "measurement/foundation/QZMUtilities.h"
#include "platform/foundation/Log.h"

namespace {

constexpr const char* kMonitorQueueLabel = "QZMMonitorQueue";

// The do-while makes zero come out as "0" instead of an empty string.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// A number's decade: 4711 is "1000...9999", -4711 is "-9999...-1000".
std::string encodedNumber(std::int64_t value) {
  if (value > -100 && value < 100) return std::to_string(value);
  // Writing the magnitude as -(value + 1) + 1 avoids negating INT64_MIN. The 128-bit type lets low
  // * 10 reach 10^19 without overflow when the magnitude is near 9.2 * 10^18.
  unsigned __int128 magnitude = value < 0 ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                          : static_cast<unsigned __int128>(value);
  unsigned __int128 low = 1;
  while (low * 10 <= magnitude) low *= 10;
  unsigned __int128 high = low * 10 - 1;
  if (value > 0) return absl::StrCat(decimal(low), "...", decimal(high));
  return absl::StrCat("-", decimal(high), "...-", decimal(low));
}

bool containsQZM(const std::string& text) {
  std::string lower(text);
  // Lower-cases byte by byte, so the test ignores case, as in Qzm or QZM.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("qzm") != std::string::npos;
}

}  // namespace

std::string QZMMonitor::descriptionOfContextObject(const QZMLogContext& context) {
  // Checked in this order: nil, then object, error and exception. Only when none of these is
  // present is the other description read.
  if (context.isNil()) return "(nil)";
  if (const foundation::Object* object = context.object()) return object->description();
  if (const foundation::Error* error = context.error()) return error->text();
  if (const QZMException* exception = context.exception()) {
    auto symbol = QZMMonitor::lastQZMSymbolFromException(exception);
    return symbol ? *symbol + ": " + exception->reason() : exception->reason();
  }
  return *context.otherDescription();
}

namespace {

// A launch argument counts only when it matches exactly.
bool hasArgument(const std::vector<std::string>& arguments, std::string_view argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

}  // namespace

QZMMonitor::QZMMonitor(Token, std::int64_t logLevel, std::shared_ptr<QZMLogging> logger, std::int64_t libraryVersion)
    : logLevel_(logLevel),
      logger_(std::move(logger)),
      monitorQueue_(dispatch::Queue::create(kMonitorQueueLabel)),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(QZMUserDefaults::initWithSuiteName(kQZMMonitorSuiteName)) {}

std::shared_ptr<QZMMonitor> QZMMonitor::initWithLibraryVersion(std::int64_t libraryVersion) {
  // Starts at level 6 (NOTICE) and writes through QZMASLLogger.
  return initWithLogLevel(6, std::make_shared<QZMASLLogger>(), libraryVersion);
}

std::shared_ptr<QZMMonitor> QZMMonitor::initWithLogLevel(std::int64_t logLevel, std::shared_ptr<QZMLogging> logger,
                                                         std::int64_t libraryVersion) {
  auto monitor = std::make_shared<QZMMonitor>(Token{}, logLevel, std::move(logger), libraryVersion);
  monitor->start();
  return monitor;
}

void QZMMonitor::start() {
  std::weak_ptr<QZMMonitor> weak = weak_from_this();
  monitorQueue_->async([weak] {
    if (auto self = weak.lock()) {
      self->migrateMonitorDataOnMonitorQueue();
      self->loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    }
  });

  auto utilities = QZMUtilities::shared();
  const std::vector<std::string> arguments = utilities->launchArguments();
  auto shared = QZMUserDefaults::sharedUserDefaults();

  deferToZNHLogger_ = (hasArgument(arguments, "-ZNHDebugDisabled") || hasArgument(arguments, "-ZNHDebugEnabled")) &&
                      utilities->classExists("ZNHConfiguration");

  // A disabling argument wins over the stored flag and over an enabling one.
  if (hasArgument(arguments, "-noQZMAnalyticsDebugEnabled") || hasArgument(arguments, "-noZNHAnalyticsDebugEnabled") ||
      hasArgument(arguments, "-ZNHDebugDisabled")) {
    setDebugModeEnabled(false);
  } else if (shared->boolForKey(kQZMDebugModeKey) || hasArgument(arguments, "-QZMAnalyticsDebugEnabled") ||
             hasArgument(arguments, "-ZNHAnalyticsDebugEnabled") || hasArgument(arguments, "-ZNHDebugEnabled")) {
    setDebugModeEnabled(true);
  }

  if (hasArgument(arguments, "-QZMAnalyticsVerboseLoggingDisabled") ||
      hasArgument(arguments, "-ZNHAnalyticsVerboseLoggingDisabled")) {
    setVerboseLoggingEnabled(false);
  } else if (shared->boolForKey(kQZMVerboseLoggingKey) || hasArgument(arguments, "-QZMAnalyticsVerboseLoggingEnabled") ||
             hasArgument(arguments, "-ZNHAnalyticsVerboseLoggingEnabled")) {
    setVerboseLoggingEnabled(true);
  }
}

// ---- levels ----

std::optional<std::string> QZMMonitor::logLevelDescriptionFromLogLevel(std::int64_t logLevel) {
  // Level 8 and anything outside 0 to 7 have no description.
  switch (logLevel) {
    case 0:
    case 1:
    case 2: return "ERROR";
    case 3:
    case 4:
    case 5: return "WARNING";
    case 6: return "NOTICE";
    case 7: return "DEBUG";
    default: return std::nullopt;
  }
}

bool QZMMonitor::isSilentLevel(std::int64_t logLevel) {
  // The unsigned cast turns negative levels into huge values, so they count as above 8 and are
  // silent like 2 and 5.
  return logLevel == 2 || logLevel == 5 || static_cast<std::uint64_t>(logLevel) > 8;
}

bool QZMMonitor::isMonitorableLevel(std::int64_t logLevel) {
  // Levels 1, 2, 4 and 5, and every level above 8 or below 0, are sampled into the health record.
  // Silent levels 2 and 5 are therefore sampled without being printed.
  return logLevel == 1 || logLevel == 2 || logLevel == 4 || logLevel == 5 || static_cast<std::uint64_t>(logLevel) > 8;
}

bool QZMMonitor::isLoggableLevel(std::int64_t logLevel) const {
  // A line reaches the console only when the utilities logger accepts its mapped level and the
  // level is not silent.
  return QZMUtilities::shared()->isLoggableLevel(QZMASLLogger::DRKLoggerLevelFromLogLevel(logLevel)) &&
         !isSilentLevel(logLevel);
}

// ---- text ----

std::string QZMMonitor::encodedStringWithContextObject(const QZMLogContext& context) {
  if (const foundation::Object* object = context.object()) {
    // String contents never leave the device: a string becomes "-", a number only its decade
    // through encodedNumber, and any other object "?". A null object gives an empty entry.
    if (object->isNull()) return "";
    if (object->isString()) return "-";
    if (object->isNumber()) return encodedNumber(object->int64Value());
    return "?";
  }
  // An error shows only its domain, or "-" when the domain is empty.
  if (const foundation::Error* error = context.error()) return error->domain.empty() ? "-" : error->domain;
  if (const QZMException* exception = context.exception()) return lastQZMSymbolFromException(exception).value_or("-");
  return "?";
}

std::string QZMMonitor::encodedStringWithContextArray(const std::vector<QZMLogContext>& contexts, bool insertSpaces) {
  std::string text;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) text += insertSpaces ? ", " : ",";
    text += encodedStringWithContextObject(contexts[i]);
  }
  return text;
}

std::string QZMMonitor::stringWithLogMessage(std::string_view message, std::int64_t, const std::vector<QZMLogContext>& contexts,
                                             bool encodeContexts) {
  // An empty message still yields a visible line.
  const std::string_view shown = message.empty() ? std::string_view("(Message was empty)") : message;
  if (contexts.empty()) return std::string(shown);
  // Room for the usual short contexts, so the text is allocated once.
  std::string text;
  // The 24 bytes per context is an estimate; longer contexts only make the string grow again.
  text.reserve(shown.size() + 2 + 24 * contexts.size());
  text += shown;
  text += ": ";
  // The encoded contexts hide strings; otherwise the full descriptions below are printed.
  if (encodeContexts) return text + encodedStringWithContextArray(contexts, true);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) text += ", ";
    text += descriptionOfContextObject(contexts[i]);
  }
  return text;
}

std::optional<std::string> QZMMonitor::lastQZMSymbolFromException(const QZMException* exception) {
  if (!exception) return std::nullopt;
  const auto& frames = exception->callStackSymbols();
  // The first two frames are never searched. With fewer than two frames, or with no frame whose
  // symbol mentions qzm, the exception's name is answered.
  if (frames.size() < 2) return exception->name();
  for (std::size_t i = 2; i < frames.size(); ++i) {
    std::istringstream words(frames[i]);
    std::vector<std::string> parts;
    for (std::string part; words >> part;) parts.push_back(part);
    if (parts.size() < 5) continue;
    // Words are split on whitespace. In "3 Lib 0x10 QZMFoo + 12", word 4 is "+", so the symbol is
    // QZMFoo; otherwise words 3 and 4 are joined with a space.
    std::string symbol = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    if (containsQZM(symbol)) return symbol;
  }
  return exception->name();
}

std::string QZMMonitor::monitoringDataKeyWithMessage(std::string_view message, std::int64_t logLevel,
                                                     std::int64_t libraryVersion) {
  // Levels 0 to 2 give E, 3 to 5 give W, and anything else gives ?.
  char letter = '?';
  if (logLevel >= 0 && logLevel <= 2) letter = 'E';
  else if (logLevel >= 3 && logLevel <= 5) letter = 'W';
  // One per sampled line: built in one allocation.
  char version[24];
  const auto end = std::to_chars(version, version + sizeof version, libraryVersion).ptr;
  const std::string_view versionText(version, static_cast<std::size_t>(end - version));
  std::string key;
  // The 4 bytes are the '1', the letter, '_' and ':'. Level 4, version 111400 and message "Bad"
  // give "1W_111400:Bad".
  key.reserve(4 + versionText.size() + message.size());
  key += '1';
  key += letter;
  key += '_';
  key += versionText;
  key += ':';
  key += message;
  return key;
}

// ---- logging ----

void QZMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message) {
  // The overloads with zero to three contexts wrap them in a vector and end in log with now false,
  // so the line waits for the monitor queue.
  logWithLevel(level, messageCode, message, std::vector<QZMLogContext>{});
}

void QZMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              const QZMLogContext& context) {
  logWithLevel(level, messageCode, message, std::vector<QZMLogContext>{context});
}

void QZMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              const QZMLogContext& context1, const QZMLogContext& context2) {
  logWithLevel(level, messageCode, message, std::vector<QZMLogContext>{context1, context2});
}

void QZMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              const QZMLogContext& context1, const QZMLogContext& context2,
                              const QZMLogContext& context3) {
  logWithLevel(level, messageCode, message, std::vector<QZMLogContext>{context1, context2, context3});
}

void QZMMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              const std::vector<QZMLogContext>& contexts) {
  log(level, messageCode, message, contexts, false);
}

void QZMMonitor::logNowWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                                 const std::vector<QZMLogContext>& contexts) {
  // Binds the write to kQZMMonitorNowWait, which writeConsoleLines uses when it waits for the
  // console lock.
  foundation::LogLinesWithin within(kQZMMonitorNowWait);
  log(level, messageCode, message, contexts, true);
}

void QZMMonitor::log(std::int64_t level, std::int64_t messageCode, std::string_view message,
                     const std::vector<QZMLogContext>& contexts, bool now) {
  {
    std::lock_guard lock(observerMutex_);
    // The observer sees every call, before any filter and whatever the level, under
    // observerMutex_.
    if (observer_) observer_(level, messageCode, message, contexts);
  }
  const bool loggable = isLoggableLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  // Level 8 and above needs verbose logging even when it would otherwise pass.
  if (level >= 8 && !verboseLoggingEnabled_) return;
  if (loggable) {
    std::string text = stringWithLogMessage(message, level, contexts, encodeContexts_);
    if (now) {
      const ConsoleLine line{std::move(text), messageCode, level};
      // Writing now first flushes the lines already waiting, then this one, so console order is
      // kept.
      writeConsoleLines(&line);
    } else {
      logToConsole(std::move(text), messageCode, level);
    }
  }
  if (!monitorable) return;
  // Once the line is written, a copy that finds no memory is let go: a
  // failure now would tell the caller its line was not written.
  try {
    // Error contexts that carry monitor context, as answered by QZMMonitorContextOfError, are
    // appended after the encoded list with commas. For example, "-,1000...9999" followed by the
    // attached text.
    std::string encoded = encodedStringWithContextArray(contexts, false);
    std::string monitorContexts;
    for (const auto& context : contexts) {
      const foundation::Error* error = context.error();
      if (!error) continue;
      std::string attached = QZMMonitorContextOfError(*error);
      if (attached.empty()) continue;
      if (!monitorContexts.empty()) monitorContexts += ",";
      monitorContexts += attached;
    }
    if (!monitorContexts.empty()) encoded += "," + monitorContexts;
    insertOrUpdateMonitoringDataWithMessage(message, std::move(encoded), level);
  } catch (const std::bad_alloc&) {
  }
}

void QZMMonitor::logToConsole(std::string text, std::int64_t messageCode, std::int64_t logLevel) {
  std::lock_guard lock(pendingMutex_);
  // The queue is capped at kQZMMonitorMaxPendingLines. Extra lines are only counted, and the next
  // write reports the count as code 24008 at level 3.
  if (pending_.console.size() >= kQZMMonitorMaxPendingLines) {
    ++pending_.droppedConsoleLines;
    return;
  }
  pending_.console.push_back({std::move(text), messageCode, logLevel});
  scheduleDrainLocked();
}

void QZMMonitor::insertOrUpdateMonitoringDataWithMessage(std::string_view message, std::string encodedContext,
                                                         std::int64_t logLevel) {
  // The key is built before the lock is taken, to keep the time under pendingMutex_ short.
  std::string key = monitoringDataKeyWithMessage(message, logLevel, libraryVersion_);
  std::lock_guard lock(pendingMutex_);
  if (pending_.samples.size() < kQZMMonitorMaxPendingLines) {
    pending_.samples.push_back({std::move(key), std::move(encodedContext)});
  } else {
    // A reservoir of one over the lines that did not fit.
    ++pending_.overflowCount;
    // The n-th overflowing line replaces the kept sample when uniformRandom(n) answers 0. The
    // count is clamped to the uint32 range before the call.
    if (QZMUtilities::shared()->uniformRandom(static_cast<std::uint32_t>(
            std::min<std::int64_t>(pending_.overflowCount, std::numeric_limits<std::uint32_t>::max()))) == 0) {
      pending_.overflowSample = {std::move(key), std::move(encodedContext)};
    }
  }
  scheduleDrainLocked();
}

// Callers hold pendingMutex_. drainScheduled lets many lines share one queued drain, and the drain
// clears the flag when it takes the lines.
void QZMMonitor::scheduleDrainLocked() {
  if (pending_.drainScheduled) return;
  pending_.drainScheduled = true;
  std::weak_ptr<QZMMonitor> weak = weak_from_this();
  monitorQueue_->async([weak] {
    // The weak pointer lets a monitor that is released before the block runs skip the drain.
    if (auto self = weak.lock()) self->drainPendingLinesOnMonitorQueue();
  });
}

namespace {

// Empties a list taken from the waiting lines for its next use; one that a
// flood made large is let go.
template <typename Line>
void emptyForReuse(std::vector<Line>& lines) {
  constexpr std::size_t kMostLinesKept = 64;
  // Lists up to 64 lines keep their storage for the next swap; larger ones are freed so one burst
  // does not hold memory.
  if (lines.capacity() > kMostLinesKept) {
    std::vector<Line>().swap(lines);
  } else {
    lines.clear();
  }
}

}  // namespace

void QZMMonitor::writeConsoleLines(const ConsoleLine* line) {
  // A writer bound to a deadline goes on without the lock once it passes:
  // the one holding it waits for the same console.
  std::unique_lock sink(sinkMutex_, std::defer_lock);
  (void)foundation::lockForLogLines(sink);
  std::vector<ConsoleLine> spare;
  std::string spareTag;
  // consoleTaken_ and sinkTag_ are reused only while sinkMutex_ is held. A writer that went on
  // without the lock uses local buffers, so two writers never share them.
  std::vector<ConsoleLine>& console = sink.owns_lock() ? consoleTaken_ : spare;
  std::string& tagKept = sink.owns_lock() ? sinkTag_ : spareTag;
  std::size_t dropped;
  {
    std::lock_guard lock(pendingMutex_);
    // The swap hands pending_ the emptied list from the previous write, so the two vectors trade
    // storage and new lines rarely allocate.
    std::swap(console, pending_.console);
    dropped = std::exchange(pending_.droppedConsoleLines, 0);
  }
  // Without a logger, the taken lines and the dropped count are discarded.
  if (logger_) {
    {
      // Copied into a string kept for it: no allocation per line.
      std::lock_guard lock(logTagMutex_);
      tagKept = logTag_;
    }
    const std::string& tag = tagKept;
    for (const ConsoleLine& waiting : console) {
      logger_->logMessage(waiting.text, tag, waiting.messageCode, waiting.logLevel);
    }
    if (dropped > 0) {
      logger_->logMessage(absl::StrCat("Too many log lines at once. Lines dropped: ", dropped), tag, 24008, 3);
    }
    // The immediate line is written last, after the waiting lines and the drop notice.
    if (line) logger_->logMessage(line->text, tag, line->messageCode, line->logLevel);
  }
  emptyForReuse(console);
}

void QZMMonitor::writeWaitingLinesNow() {
  foundation::LogLinesWithin within(kQZMMonitorNowWait);
  writeConsoleLines(nullptr);
}

void QZMMonitor::drainPendingLinesOnMonitorQueue() {
  PendingLines lines;
  // samplesTaken_ is touched only on the monitor queue. Its storage goes to pending_ through the
  // swap below, as the console lists do.
  lines.samples.swap(samplesTaken_);
  {
    // A line that comes from here on schedules a drain of its own.
    std::lock_guard lock(pendingMutex_);
    // The flag is cleared in the same locked step that takes the lines, so a line added afterwards
    // schedules a fresh drain instead of being stranded.
    pending_.drainScheduled = false;
    std::swap(lines.samples, pending_.samples);
    lines.overflowCount = std::exchange(pending_.overflowCount, 0);
    lines.overflowSample = std::exchange(pending_.overflowSample, {});
  }
  // Console lines are written on every drain, even when no samples are waiting.
  writeConsoleLines(nullptr);
  const bool sampled = !lines.samples.empty() || lines.overflowCount != 0;
  for (const SampledLine& line : lines.samples) {
    monitoringSampledData_.insertOrUpdateSampledDataWithKey(line.key, line.encodedContext);
  }
  lines.samples.swap(samplesTaken_);
  emptyForReuse(samplesTaken_);
  // With nothing sampled there is nothing to merge or save. Otherwise the overflow sample is
  // merged with its count, which credits every line dropped from the queue.
  if (!sampled) return;
  monitoringSampledData_.mergeSampledDataWithKey(lines.overflowSample.key, lines.overflowSample.encodedContext,
                                                 lines.overflowCount);
  scheduleSaveOnMonitorQueue();
}

void QZMMonitor::scheduleSaveOnMonitorQueue() {
  // saveScheduled_ is read and written only on the monitor queue, so it needs no lock. Saves
  // within kQZMMonitorSaveDelay of each other collapse into one.
  if (saveScheduled_) return;
  saveScheduled_ = true;
  std::weak_ptr<QZMMonitor> weak = weak_from_this();
  monitorQueue_->asyncAfter(kQZMMonitorSaveDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->saveScheduled_ = false;
    self->saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

void QZMMonitor::setObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = std::move(observer);
  // A copy of whether an observer is set, so wantsLineWithLevel can check without observerMutex_.
  hasObserver_ = static_cast<bool>(observer_);
}

bool QZMMonitor::wantsLineWithLevel(std::int64_t level) const {
  // Lets callers skip building a line that neither the observer, the console nor the health record
  // would take.
  if (hasObserver_) return true;
  // As logWithLevel decides.
  if (level >= 8 && !verboseLoggingEnabled_) return false;
  return isMonitorableLevel(level) || isLoggableLevel(level);
}

std::string QZMMonitor::logTag() const {
  std::lock_guard lock(logTagMutex_);
  return logTag_;
}

void QZMMonitor::setLogTag(std::string logTag) {
  std::lock_guard lock(logTagMutex_);
  logTag_ = std::move(logTag);
}

// ---- switches ----

void QZMMonitor::setUtilitiesLoggerLevel(int level) {
  // The core framework's own debug switch governs the logger's level then.
  if (!deferToZNHLogger_) QZMUtilities::shared()->setLoggerLevel(level);
}

void QZMMonitor::switchDebugMode(bool enabled, std::int64_t messageCode, std::string_view message) {
  // logLevel_ becomes 7 when debug mode is on and 6 when it is off. The notice is logged at level
  // 7 before debugModeEnabled_ is updated.
  logLevel_ = enabled ? 7 : 6;
  setUtilitiesLoggerLevel(enabled ? QZMUtilities::kLevelDebug : QZMUtilities::kLevelNotice);
  logWithLevel(7, messageCode, message);
  debugModeEnabled_ = enabled;
}

void QZMMonitor::setDebugModeEnabled(bool enabled) {
  auto shared = QZMUserDefaults::sharedUserDefaults();
  if (enabled) {
    shared->setBool(true, kQZMDebugModeKey);
  } else {
    shared->removeObjectForKey(kQZMDebugModeKey);
  }
  // Unlike the KRPX switch below, this one also stores or removes the flag in shared user
  // defaults, so it carries over to the next launch.
  switchDebugMode(enabled, enabled ? 24000 : 24001, enabled ? "Debug mode is on" : "Debug mode is off");
}

void QZMMonitor::setKRPXDebugModeEnabled(bool enabled) {
  switchDebugMode(enabled, enabled ? 24006 : 24007, enabled ? "KRPX debug mode is on" : "KRPX debug mode is off");
}

void QZMMonitor::setVerboseLoggingEnabled(bool enabled) {
  auto shared = QZMUserDefaults::sharedUserDefaults();
  if (enabled) {
    logLevel_ = 8;
    setUtilitiesLoggerLevel(QZMUtilities::kLevelDebug);
    shared->setBool(true, kQZMVerboseLoggingKey);
    // Verbose lines pass only once the switch is on.
    verboseLoggingEnabled_ = true;
    logWithLevel(8, 24003, "Verbose logging is on");
  } else {
    // Falls back to the debug level when debug mode is on, and to notice otherwise.
    std::int64_t level = debugModeEnabled_ ? 7 : 6;
    logLevel_ = level;
    setUtilitiesLoggerLevel(QZMASLLogger::DRKLoggerLevelFromLogLevel(level));
    shared->removeObjectForKey(kQZMVerboseLoggingKey);
    // Logged while the flag is still on, so this level 8 notice is written too.
    logWithLevel(8, 24004, "Verbose logging is off");
    verboseLoggingEnabled_ = false;
  }
}

// ---- the health record ----

void QZMMonitor::syncOnMonitorQueue(const std::function<void()>& block) {
  // Runs inline when already on the monitor queue, so the block never waits for the queue it is
  // running on.
  if (monitorQueue_->isCurrent()) {
    block();
    return;
  }
  (void)monitorQueue_->sync(block);
}

std::optional<std::string> QZMMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                               double lastSampledTimestamp) {
  std::optional<std::string> text;
  syncOnMonitorQueue([&] {
    // Draining first puts the waiting samples into the record before it is read. The record is
    // saved only when there is text to dispatch.
    drainPendingLinesOnMonitorQueue();
    text = monitoringSampledData_.monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp);
    if (text) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return text;
}

void QZMMonitor::clearMonitoringData() {
  syncOnMonitorQueue([&] {
    drainPendingLinesOnMonitorQueue();
    auto shared = QZMUserDefaults::sharedUserDefaults();
    // Only the stored debug flag is removed; the running debug mode stays as it is.
    shared->removeObjectForKey(kQZMDebugModeKey);
    shared->removeObjectForKey(kQZMHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(kQZMHealthMonitorKey);
    // Reloads from the just-emptied suite, which resets the in-memory record too.
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
}

void QZMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  monitoringSampledData_ = QZMMonitoringSampledData(monitorUserDefaults_->arrayForKey(kQZMHealthMonitorKey));
}

void QZMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  auto data = monitoringSampledData_.sampledData();
  // Absent data is stored as an empty Object, which replaces whatever was there.
  monitorUserDefaults_->setObject(data ? foundation::Object(std::move(*data)) : foundation::Object(),
                                  kQZMHealthMonitorKey);
  synchronizeToDiskOnMonitorQueue();
}

void QZMMonitor::synchronizeToDiskOnMonitorQueue() { monitorUserDefaults_->synchronize(); }

void QZMMonitor::migrateMonitorDataOnMonitorQueue() {
  auto shared = QZMUserDefaults::sharedUserDefaults();
  std::int64_t state = monitorUserDefaults_->integerForKey(kQZMMonitorMigrationStateKey);
  // State 0 copies the old record from shared defaults unless the suite already has one, then
  // persists state 1. State 1 removes the old key and persists state 2. Each step is saved before
  // the next, so an interrupted run resumes at the step it missed.
  if (state == 0) {
    auto old = shared->arrayForKey(kQZMHealthMonitorKey);
    if (old && !monitorUserDefaults_->objectForKey(kQZMHealthMonitorKey)) {
      monitorUserDefaults_->setObject(foundation::Object(std::move(*old)), kQZMHealthMonitorKey);
    }
    monitorUserDefaults_->setInteger(1, kQZMMonitorMigrationStateKey);
    synchronizeToDiskOnMonitorQueue();
    state = 1;
  }
  if (state == 1) {
    shared->removeObjectForKey(kQZMHealthMonitorKey);
    shared->synchronize();
    monitorUserDefaults_->setInteger(2, kQZMMonitorMigrationStateKey);
    synchronizeToDiskOnMonitorQueue();
  }
}
