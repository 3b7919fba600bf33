/*
 * Manages user properties for the measurement engine, plus the choice of ad personalisation.
 * Public calls may come from any thread; they move the work onto the worker queue and hold only a
 * weak reference to the engine. Writes also carry an event-account ticket, so a change accepted
 * before the process exits stays counted even if it is never written. Reads query the database on
 * the worker and hand their answer to the global queue. Every write passes existence and limit
 * checks and then the account's write gate before it reaches the database. The ad personalisation
 * value is taken from the persisted switch, consent, the Info dictionary and default consent, in
 * that order.
 */
#include <memory>
#include <string>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Strings.h"

namespace {

// Beside the public limit, each origin may keep this many properties.
constexpr std::int64_t kMaxUserPropertiesPerOrigin = 25;

constexpr const char* kDefaultAllowAdPersonalizationKey = "DRALIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
constexpr const char* kRegistrationWithAdNetworkKey = "DRALIX_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";

}  // namespace

// ---- Any thread ----

// The facade's entry for the change travels with it; past the exit nothing
// is written, and the change stays counted.
void QZMMeasurement::setUserAttribute(const QZMUserAttribute& attribute) {
  // The ticket is taken on the calling thread and moved into the block, which adopts it as its
  // Handling entry. If the account has closed by the time the block runs, nothing is written. The
  // block also does nothing if the engine has been released.
  QZMEventAccount::HandOver accepted(QZMEventAccount::takeHandledUserProperty());
  scheduler()->scheduleOnWorkerQueueBlockID(
      "QZMMeasurement:2976", [weak = weak_from_this(), attribute, accepted = accepted.ticket()] {
        QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
        if (QZMEventAccount::isClosed()) return;
        if (auto self = weak.lock()) self->setUserAttributeOnWorkerQueue(attribute);
      });
  accepted.done();
}

// Works like setUserAttribute: the ticket travels with the block, and a closed account or a
// released engine skips the removal.
void QZMMeasurement::removeUserAttribute(const QZMUserAttribute& attribute) {
  QZMEventAccount::HandOver accepted(QZMEventAccount::takeHandledUserProperty());
  scheduler()->scheduleOnWorkerQueueBlockID(
      "QZMMeasurement:2931", [weak = weak_from_this(), attribute, accepted = accepted.ticket()] {
        QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
        if (QZMEventAccount::isClosed()) return;
        if (auto self = weak.lock()) self->removeUserAttributeOnWorkerQueue(attribute);
      });
  accepted.done();
}

void QZMMeasurement::userAttributeWithName(const std::string& name,
                                           std::function<void(const std::optional<QZMUserAttribute>&)> callback) {
  // A missing callback is logged at level 0 and nothing is scheduled, so the caller gets no answer
  // at all.
  if (!callback) {
    monitor()->logWithLevel(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  scheduler()->scheduleOnWorkerQueueBlockID("QZMMeasurement:3117", [weak = weak_from_this(), name, callback] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<QZMUserAttribute> attribute;
    if (auto db = self->database()) {
      auto stored = db->userAttributeWithName(name);
      // stored is a result holding an optional. A read failure is logged; a row that is absent is
      // not. Both cases reach the callback as nullopt.
      if (!stored) {
        monitor()->logWithLevel(1, 23089, "Unable to get user attribute by name. Name",
                                QZMUserPropertyNameForLogging(name));
      } else if (*stored) {
        attribute = QZMUserAttribute::fromStored(**stored);
      }
    }
    // The answer is delivered on the global queue, not on the worker.
    dispatch::Queue::global()->async([callback, attribute] { callback(attribute); });
  });
}

void QZMMeasurement::userPropertiesIncludingInternal(bool includeInternal,
                                                     std::function<void(const foundation::Dictionary&)> callback) {
  if (!callback) {
    monitor()->logWithLevel(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  scheduler()->scheduleOnWorkerQueueBlockID("QZMMeasurement:3172", [weak = weak_from_this(), includeInternal,
                                                                    callback] {
    auto self = weak.lock();
    if (!self) return;
    foundation::Dictionary properties;
    auto db = self->database();
    // With no database the list is empty, so the callback still runs, with an empty dictionary.
    auto attributes = db ? QZMUserAttributesIncludingInternal(*db, includeInternal)
                         : foundation::Result<std::vector<QZMUserAttribute>>(std::vector<QZMUserAttribute>());
    if (!attributes) {
      // Refusals from the store's gate are not logged; the callback gets whatever was collected,
      // which here is nothing.
      if (!QZMSqliteStore::isRefusedByGate(attributes.error())) {
        monitor()->logWithLevel(1, 23091, "Unable to retrieve user properties. Error", attributes.error());
      }
    } else {
      for (const QZMUserAttribute& attribute : *attributes) {
        const QZMValue& value = attribute.value();
        // Attributes with an empty name are logged and skipped. Values that are not a string,
        // double or int64 are dropped without a log.
        if (attribute.name().empty()) {
          monitor()->logWithLevel(3, 23092, "Cannot add invalid public user property name or value.");
        } else if (value.isString()) {
          // insert_or_assign keeps the later attribute when two share a name.
          properties.insert_or_assign(attribute.name(), foundation::Object(*value.stringValue()));
        } else if (value.isDouble()) {
          properties.insert_or_assign(attribute.name(), foundation::Object(value.doubleValue()));
        } else if (value.isInt64()) {
          properties.insert_or_assign(attribute.name(), foundation::Object(value.int64Value()));
        }
      }
    }
    dispatch::Queue::global()->async([callback, properties = std::move(properties)] { callback(properties); });
  });
}

void QZMMeasurement::maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback) {
  if (origin.empty()) {
    monitor()->logWithLevel(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    monitor()->logWithLevel(0, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  // The origin is only checked for emptiness; every origin gets the same constant.
  dispatch::Queue::global()->async([callback] { callback(maxUserPropertiesPerOrigin()); });
}

std::int32_t QZMMeasurement::maxUserPropertiesPerOrigin() { return kMaxUserPropertiesPerOrigin; }

// ---- Worker queue ----

void QZMMeasurement::setUserAttributeOnWorkerQueue(const QZMUserAttribute& attribute) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  if (!isEnabled()) {
    // Only when start failed is the property marked as kept unwritten, so the exit counts it. If
    // analytics is merely disabled, it is just logged.
    if (startFailed_) QZMEventAccount::takeHandledUserProperty().keepUnwritten();
    monitor()->logWithLevel(7, 23081, "Analytics is disabled. User property not set");
    return;
  }
  setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

void QZMMeasurement::removeUserAttributeOnWorkerQueue(const QZMUserAttribute& attribute) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  auto monitor = QZMMeasurement::monitor();
  if (!isEnabled()) {
    if (startFailed_) QZMEventAccount::takeHandledUserProperty().keepUnwritten();
    monitor->logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  const std::string& name = attribute.name();
  // The session stitching token is reset before the delete, so it is reset even when the delete
  // then fails or is refused.
  if (name == "_id") {
    if (auto currentIdentity = identity()) currentIdentity->resetSessionStitchingToken();
  }
  auto db = database();
  // If the account refuses the write because the exit has passed, the method returns before
  // deleting and without logging.
  const QZMEventAccount::Write account(QZMEventAccount::Row::kUserProperty);
  if (!account) return;
  foundation::Status deleted = db ? db->deleteUserAttributeWithName(name)
                                  : foundation::Status(foundation::Error("QZMMeasurement", 2, "Database not open"));
  if (!deleted) {
    // A gate refusal ends the call without a log line.
    if (QZMSqliteStore::isRefusedByGate(deleted.error())) return;
    monitor->logWithLevel(1, 23077, "Unable to remove user property. Name, error", QZMUserPropertyNameForLogging(name),
                          deleted.error());
    return;
  }
  monitor->logWithLevel(7, 23078, "User property removed. Name", QZMUserPropertyNameForLogging(name));
}

bool QZMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const QZMUserAttribute& attribute) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  auto monitor = QZMMeasurement::monitor();
  const std::string& name = attribute.name();
  const std::string displayName = QZMUserPropertyNameForLogging(name);
  auto db = database();
  if (!db) {
    monitor->logWithLevel(1, 23085, "Unable to set user property. Name, value, error", displayName,
                          attribute.value().description(), "Database not open");
    return false;
  }

  // Existence decides whether the limit applies: replacing a property that is already stored never
  // counts against it.
  auto exists = db->containsUserAttributeWithName(name);
  if (!exists) {
    if (QZMSqliteStore::isRefusedByGate(exists.error())) return false;
    monitor->logWithLevel(1, 23082, "Unable to query existence of user property. Name, error", displayName,
                          exists.error());
    return false;
  }
  // An "_id" whose stored value cannot be read, or whose description differs from the new one,
  // resets session stitching and deletes "_lair", so
  // setLastAdvertisingIDResetUserPropertyOnWorkerQueue can set it again. The result of that delete
  // is ignored.
  if (name == "_id" && *exists) {
    auto stored = db->userAttributeWithName(name);
    std::optional<QZMUserAttribute> previous =
        stored && *stored ? QZMUserAttribute::fromStored(**stored) : std::nullopt;
    if (!previous || previous->value().description() != attribute.value().description()) {
      if (auto currentIdentity = identity()) currentIdentity->resetSessionStitchingToken();
      (void)db->deleteUserAttributeWithName("_lair");
    }
  }
  // A "_npa" row moves no consent: its value was taken from consent or the
  // personalised-ads switch at an earlier call, and writing it back now
  // would undo a consent change the caller made since.

  if (!*exists) {
    // Public properties share one count; all others are counted per origin.
    auto count = attribute.isPublic() ? db->publicUserAttributeCount() : db->userAttributeCountForOrigin(attribute.origin());
    if (!count) {
      if (QZMSqliteStore::isRefusedByGate(count.error())) return false;
      monitor->logWithLevel(1, 23083, "Unable to query user property count. Origin, error", attribute.origin(),
                            count.error());
      return false;
    }
    // For example, an origin that already holds 25 properties cannot add a 26th name, because 25
    // >= 25. Updating one of its existing 25 still goes through.
    const std::int64_t limit =
        attribute.isPublic() ? std::int64_t{remoteConfig()->maxPublicUserProperties()} : kMaxUserPropertiesPerOrigin;
    if (*count >= limit) {
      monitor->logWithLevel(3, 23084,
                            "Unable to set user property. Reached limit on set user properties for origin. Origin, "
                            "name, value",
                            attribute.origin(), displayName, attribute.value().description());
      // Besides the log line, an error event is recorded.
      QZMLogErrorEvent(9);
      return false;
    }
  }

  // Once the process's exit has counted what it leaves unwritten, nothing
  // more may be written.
  const QZMEventAccount::Write account(QZMEventAccount::Row::kUserProperty);
  if (!account) return false;
  if (foundation::Status updated = db->updateUserAttribute(attribute.stored()); !updated) {
    // A change the process's end refused is no failure: the exit's line
    // counts the app's among the unwritten.
    if (QZMSqliteStore::isRefusedByGate(updated.error())) return false;
    monitor->logWithLevel(1, 23085, "Unable to set user property. Name, value, error", displayName,
                          attribute.value().description(), updated.error());
    return false;
  }
  monitor->logWithLevel(7, 23087, "User property set. Name, value", displayName, attribute.value().description());
  return true;
}

// Returns 1 to disable personalisation, 0 to allow it, and nullopt when no source decides. The
// first source that gives a value ends the search.
std::optional<std::int64_t> QZMMeasurement::shouldDisableAdPersonalization() {
  // A persisted value counts only if it is a number; non-zero means allowed, so the result is 0.
  if (auto allowed = persistedConfig()->allowPersonalizedAds(); allowed && allowed->isNumber()) {
    return allowed->boolValue() ? 0 : 1;
  }
  if (auto settings = QZMConsentSettingsUtil::consentSettings();
      settings && settings->contains(kQZMConsentTypeAdPersonalization)) {
    // Consent that lists the ad personalisation type but yields no value falls through to the next
    // source.
    if (auto personalization = QZMConsentSettingsUtil::adPersonalization()) return *personalization ? 0 : 1;
  }
  if (const foundation::Object* plist =
          foundation::Bundle::main()->objectForInfoDictionaryKey(kDefaultAllowAdPersonalizationKey)) {
    // An Info dictionary value that is not a number ends the search with 0, without setting the
    // flag.
    if (!plist->isNumber()) return 0;
    // updateAdPersonalizationConsentFromNPAValue reads this flag to tag the value with 3.
    foundAdPersonalizationPlistFlag_ = true;
    return plist->boolValue() ? 0 : 1;
  }
  if (auto defaults = QZMConsentSettingsUtil::defaultSettings()) {
    if (auto value = defaults->find(kQZMConsentTypeAdPersonalization);
        value != defaults->end() && value->second.isString()) {
      // The comparison ignores case. A string that is neither state falls through to nullopt.
      std::string state = foundation::lowercased(*value->second.string());
      if (state == kQZMConsentDenied) return 1;
      if (state == kQZMConsentGranted) return 0;
    }
  }
  return std::nullopt;
}

bool QZMMeasurement::shouldAllowAdNetworkRegistration() {
  const foundation::Object* value = foundation::Bundle::main()->objectForInfoDictionaryKey(kRegistrationWithAdNetworkKey);
  // When the key is absent, or its value is not a number, registration is allowed.
  return value && value->isNumber() ? value->boolValue() : true;
}

void QZMMeasurement::updateAdPersonalizationConsentFromNPAValue(std::int64_t npaValue) {
  // Tags the source of the value: 5 for the persisted switch, 3 for the Info dictionary flag, 1
  // for default consent, and none otherwise. The checks run in the same order as in
  // shouldDisableAdPersonalization, except that live consent is left out.
  std::optional<std::int64_t> digit;
  // This tests only that a persisted value exists, not that it is a number.
  if (persistedConfig()->allowPersonalizedAds()) {
    digit = 5;
  } else if (foundAdPersonalizationPlistFlag()) {
    digit = 3;
  } else if (auto defaults = QZMConsentSettingsUtil::defaultSettings();
             defaults && defaults->contains(kQZMConsentTypeAdPersonalization)) {
    digit = 1;
  }
  // Only where consent holds none: the worker runs this after calls that
  // changed consent at their own time, and never overrides them.
  QZMConsentSettingsUtil::fillAdPersonalization(npaValue == 0, digit);
}

// Writes "_lair" = 1 with origin "auto" only when "_id" exists and "_lair" does not. A failed read
// of either stops the method before anything is written.
void QZMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  auto db = database();
  if (!db) return;
  auto hasUserID = db->containsUserAttributeWithName("_id");
  if (!hasUserID || !*hasUserID) return;
  auto hasReset = db->containsUserAttributeWithName("_lair");
  if (!hasReset || *hasReset) return;
  // The write goes through setUserAttributeOnWorkerQueue, so the enabled check and the limits
  // still apply. Its result is not checked.
  if (auto reset = QZMUserAttribute::initWithOrigin("auto", "_lair", QZMValue::initWithInt64(1), foundation::now())) {
    setUserAttributeOnWorkerQueue(*reset);
  }
  // The identity flag is cleared even when the attribute could not be built or written.
  if (auto currentIdentity = identity()) currentIdentity->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

bool QZMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("hasUserPropertyUserIDOnWorkerQueue");
  auto db = database();
  if (!db) return false;
  // A failed read counts as no user ID.
  auto exists = db->containsUserAttributeWithName("_id");
  return exists && *exists;
}
