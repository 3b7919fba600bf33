/*
 * Turns numeric message codes into console tags and sends log lines to the platform logger through
 * QZMUtilities. It maps the monitor's levels 0 to 8 onto the utilities' levels, and it logs store
 * warnings and errors under the default tag.
 */
#include "measurement/foundation/QZMLogging.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "measurement/foundation/QZMUtilities.h"

// Codes are zero-padded to six digits after I-ACS, so 42 becomes I-ACS000042 and a code of seven
// or more digits is kept whole. A negative code goes through snprintf, where the sign takes one of
// the six places: -42 becomes I-ACS-00042.
std::string QZMMessageCodeString(std::int64_t messageCode) {
  char text[32];
  if (messageCode < 0) {
    std::snprintf(text, sizeof text, "I-ACS%06" PRId64, messageCode);
    return text;
  }
  // Every console line carries one: digits without a trip through printf.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, messageCode).ptr;
  const std::size_t count = static_cast<std::size_t>(end - digits);
  std::string code = "I-ACS";
  if (count < 6) code.append(6 - count, '0');
  code.append(digits, count);
  return code;
}

// Levels 0 to 2 map to error, 3 to 5 to warning, 6 to notice and 7 to 8 to debug; anything else,
// negative levels included, falls back to warning.
int QZMASLLogger::DRKLoggerLevelFromLogLevel(std::int64_t logLevel) {
  if (logLevel >= 0 && logLevel <= 2) return QZMUtilities::kLevelError;
  if (logLevel >= 3 && logLevel <= 5) return QZMUtilities::kLevelWarning;
  if (logLevel == 6) return QZMUtilities::kLevelNotice;
  if (logLevel == 7 || logLevel == 8) return QZMUtilities::kLevelDebug;
  return QZMUtilities::kLevelWarning;
}

void QZMASLLogger::logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                              std::int64_t logLevel) {
  QZMUtilities::shared()->osLogBasic(DRKLoggerLevelFromLogLevel(logLevel), kQZMLogSubsystem, logTag, logLevel == 7,
                                     QZMMessageCodeString(messageCode), message);
}

void QZMLogStoreWarning(std::int64_t messageCode, std::string_view text) {
  QZMUtilities::shared()->osLogWarning(kQZMLogSubsystem, kQZMDefaultLogTag, QZMMessageCodeString(messageCode), text);
}

void QZMLogStoreError(std::int64_t messageCode, std::string_view text) {
  QZMUtilities::shared()->osLogError(kQZMLogSubsystem, kQZMDefaultLogTag, QZMMessageCodeString(messageCode), text);
}
