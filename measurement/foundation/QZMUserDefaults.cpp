/*
 * Forwards every read and write of this config store to the platform's user-defaults suite named
 * by appName_, looked up anew on each call. An invalid key or value drops the call with a coded
 * warning, and a write the platform reports as failed logs a coded error. The shared instance is
 * built once and never freed. Its only state of its own is the backup-exclusion flag, guarded by
 * mutex_, which synchronize sets after its first successful exclusion so that later calls skip
 * that step.
 */
#include "measurement/foundation/QZMUserDefaults.h"

#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMLogging.h"
#include "platform/foundation/Files.h"

// appName_ is declared after suiteName_, so value_or reads the name already moved in; nullopt
// gives "".
QZMUserDefaults::QZMUserDefaults(std::optional<std::string> suiteName)
    : suiteName_(std::move(suiteName)), appName_(suiteName_.value_or("")) {}

std::shared_ptr<QZMUserDefaults> QZMUserDefaults::sharedUserDefaults() {
  // Never destroyed: the worker queue may still use it while the program ends.
  static const auto* shared = new std::shared_ptr<QZMUserDefaults>([] {
    auto made = initWithSuiteName(std::nullopt);
    // With the flag already true, synchronize returns before excluding, so the shared domain's
    // file is never marked.
    made->setPreferenceFileExcluded(true);
    return made;
  }());
  return *shared;
}

std::shared_ptr<QZMUserDefaults> QZMUserDefaults::initWithSuiteName(std::optional<std::string> suiteName) {
  return std::make_shared<QZMUserDefaults>(std::move(suiteName));
}

// Looked up at each use, so that a store follows the domain of the current
// home rather than one it saw once.
std::shared_ptr<foundation::UserDefaults> QZMUserDefaults::domain() const {
  return foundation::UserDefaults::suite(appName_);
}

std::optional<foundation::Object> QZMUserDefaults::objectForKey(std::string_view key) const {
  if (!isValidKey(key)) {
    QZMLogStoreWarning(41001, "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  return domain()->objectForKey(key);
}

void QZMUserDefaults::setObject(const foundation::Object& value, std::string_view key) {
  if (!isValidKey(key)) {
    QZMLogStoreWarning(41002, "Cannot set object for invalid user default key.");
    return;
  }
  // A null value skips the validity check and goes to the platform as is.
  if (!value.isNull() && !isValidValue(value)) {
    QZMLogStoreWarning(41003, "Cannot set invalid object to user defaults. Must be a string or number or an array. "
                              "Value " + value.description());
    return;
  }
  // A value the platform could not write out stays in its memory and goes
  // to disk with the next change or synchronisation.
  if (!domain()->setObject(value, key)) QZMLogStoreError(41004, "Cannot synchronize user defaults to disk");
}

void QZMUserDefaults::updateObject(
    std::string_view key, const std::function<foundation::Object(const std::optional<foundation::Object>&)>& change) {
  if (!isValidKey(key)) {
    QZMLogStoreWarning(41002, "Cannot set object for invalid user default key.");
    return;
  }
  // The change runs inside the platform's update, which is why it must not use this suite.
  if (!domain()->updateObject(key, change)) QZMLogStoreError(41004, "Cannot synchronize user defaults to disk");
}

void QZMUserDefaults::clearAllData() {
  if (!domain()->removeAllObjects()) QZMLogStoreError(41004, "Cannot synchronize user defaults to disk");
}

void QZMUserDefaults::synchronize() {
  auto suite = domain();
  if (!suite->synchronize()) QZMLogStoreError(41004, "Cannot synchronize user defaults to disk");
  std::lock_guard lock(mutex_);
  // The lock covers the check and the exclusion, so concurrent calls try it once; a missing file
  // or failed exclusion leaves the flag false, and the next call tries again.
  if (preferenceFileExcluded_ || !foundation::fileExists(suite->filePath())) return;
  if (auto excluded = QZMExcludeFileFromBackup(suite->filePath()); excluded) {
    preferenceFileExcluded_ = true;
  } else {
    QZMLogStoreWarning(41000, "Failed to exclude preferences file from backup. Error code " + excluded.error().text());
  }
}

bool QZMUserDefaults::isPreferenceFileExcluded() const {
  std::lock_guard lock(mutex_);
  return preferenceFileExcluded_;
}

void QZMUserDefaults::setPreferenceFileExcluded(bool excluded) {
  std::lock_guard lock(mutex_);
  preferenceFileExcluded_ = excluded;
}
