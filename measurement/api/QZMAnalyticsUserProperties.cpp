/*
 * Validates public and internal user property calls and queues the resulting attribute writes and
 * removals to the engine. Each change first takes an entry from the event account
 * (acceptUserPropertyChange) and wraps it in a HandOver. Only its ticket goes into a block on the
 * operation queue, where the block adopts it into a Handling before it reaches the engine; the
 * caller calls done() only after queueing. The public setters check names and values, then pass
 * into setInternalUserProperty or removeUserAttribute, while the personalised-ads name takes its
 * own path. The two queries admit work with QZMAnalyticsAdmitWork, answer on the caller's queue,
 * and answer at once with an empty result or 0 when refused.
 */
#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Strings.h"

namespace {

constexpr const char* kUserIDPropertyName = "_id";
constexpr const char* kLastAdvertisingIDResetPropertyName = "_lair";
constexpr const char* kNonPersonalizedAdsPropertyName = "_npa";

// Every error event from this file is logged against the user property name length limit,
// whichever error code it carries.
void logErrorEvent(QZMEventErrorCode code, const std::string& name, const QZMObject* value) {
  QZMLogErrorEventWithName(static_cast<std::int64_t>(code), name, kQZMMaxUserPropertyNameLength, value);
}

// Whether the public rules accept the name; a refusal becomes an error event.
bool checkPublicUserPropertyName(const std::string& name) {
  // Only kReserved selects the reserved-name code; any other failure, kNone included, is reported
  // as an invalid name.
  QZMValidationFailureCode failure = QZMValidationFailureCode::kNone;
  if (QZMDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) return true;
  QZMObject value(name);
  logErrorEvent(failure == QZMValidationFailureCode::kReserved ? QZMEventErrorCode::kUserPropertyNameIsReserved
                                                               : QZMEventErrorCode::kInvalidUserPropertyName,
                name, &value);
  return false;
}

bool analyticsEnabled() { return QZMAnalytics::analyticsEnabled(); }

// A user property change accepted by a call, carried to the engine's write
// of its row; none once the process's exit has closed the account, which
// then counts the refusal.
QZMEventAccount::Entry acceptUserPropertyChange() { return QZMAnalyticsAccept(QZMEventAccount::kUserProperty); }

// The facade's own property: it switches personalised ads and sets "_npa".
void setAllowPersonalizedAds(const std::optional<QZMObject>& value) {
  // When the account refuses the change, the function returns before the switch moves, so nothing
  // is changed or queued.
  QZMEventAccount::HandOver accepted(acceptUserPropertyChange());
  if (!accepted) return;
  std::optional<bool> allow;
  if (value) {
    const std::string* text = value->string();
    // Text is read as a boolean from its words and other objects by their plain bool value; a
    // missing value leaves allow empty.
    allow = text ? foundation::textBoolValue(*text) : value->plainObject().boolValue();
  }
  // The switch and the consent it moves are changed at the call, as every
  // consent change is: a reset's wipe, which runs later, keeps what a call
  // after the reset set.
  QZMAnalytics::followPersonalizedAdsSwitch(allow);
  // The block captures only the ticket and adopts it back into an entry, so the account follows
  // the change onto the queue.
  QZMAnalytics::queueOperationWithBlock([accepted = accepted.ticket()] {
    QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
    if (!analyticsEnabled()) {
      QZMAnalyticsMonitor()->logWithLevel(7, 25033, "Personalized Ads property changed while Analytics is disabled");
      return;
    }
    auto engine = QZMAnalyticsEngineForCall("setUserProperty");
    if (!engine) return;
    // The attribute is built from the engine's current answer, not from the value passed in: with
    // an answer it is written, and with none the "_npa" attribute is removed.
    std::optional<std::int64_t> npa = engine->shouldDisableAdPersonalization();
    auto attribute = QZMUserAttribute::initWithOrigin(kQZMOriginAuto, kNonPersonalizedAdsPropertyName,
                                                      QZMValue::initWithInt64(npa.value_or(0)), foundation::now());
    if (!attribute) return;
    if (npa) {
      engine->setUserAttribute(*attribute);
    } else {
      engine->removeUserAttribute(*attribute);
    }
  });
  accepted.done();
}

}  // namespace

// This name is diverted before any validation, so it never meets the public name rules, and a
// missing value does not mean a removal here.
void QZMAnalytics::setUserPropertyString(const std::optional<QZMObject>& value, const std::string& name) {
  if (name == kQZMAllowPersonalizedAdsPropertyName) {
    setAllowPersonalizedAds(value);
    return;
  }
  if (!value) {
    removeUserAttributeForName(name);
    return;
  }
  if (!checkPublicUserPropertyName(name)) return;
  // Only valid strings are accepted; any other object is logged and dropped without an error
  // event.
  const std::string* text = value->validString();
  if (!text) {
    QZMAnalyticsMonitor()->logWithLevel(0, 25003, "User property must be NSString. Value",
                                        QZMLogContextForObject(&*value));
    return;
  }
  auto typed = QZMValue::initWithString(*text);
  if (!typed) return;
  QZMValidationFailureCode failure = QZMValidationFailureCode::kNone;
  // An invalid value that is not too long is dropped silently. A valid one goes through the
  // internal path with the app origin, which validates it again under the internal rules.
  if (QZMDataTypeValidator::isValidPublicUserAttributeValue(*typed, &failure)) {
    sharedInstance()->setInternalUserProperty(QZMObject(*typed), name, kQZMOriginApp);
  } else if (failure == QZMValidationFailureCode::kTooLong) {
    logErrorEvent(QZMEventErrorCode::kUserPropertyValueTooLong, name, &*value);
  }
}

// A null ID removes both attributes under one account entry; the second removal carries an empty
// entry, so the pair counts as one change.
void QZMAnalytics::setUserID(const std::optional<QZMObject>& userID) {
  if (!userID) {
    QZMEventAccount::Entry accepted = acceptUserPropertyChange();
    if (!accepted) return;
    removeUserAttribute(kUserIDPropertyName, std::move(accepted));
    // Goes with the ID: one change.
    removeUserAttribute(kLastAdvertisingIDResetPropertyName, QZMEventAccount::Entry());
    return;
  }
  // The public name check is skipped because the name is internal; the value is still checked in
  // setInternalUserProperty.
  if (!userID->validString()) {
    QZMAnalyticsMonitor()->logWithLevel(0, 25004, "User ID must be NSString. User ID",
                                        QZMLogContextForObject(&*userID));
    return;
  }
  sharedInstance()->setInternalUserProperty(userID, kUserIDPropertyName, kQZMOriginApp);
}

// An invalid public name is ignored without an error event, unlike in the setters.
void QZMAnalytics::removeUserAttributeForName(const std::string& name) {
  if (QZMDataTypeValidator::isValidPublicUserAttributeName(name)) removeInternalUserAttributeForName(name);
}

// A floating number becomes a double and any other plain number becomes an int64; a number with no
// plain form keeps its own typed value. It is set with the auto origin, whereas the string setter
// uses the app origin.
void QZMAnalytics::setUserAttributeNumber(const QZMObject& number, const std::string& name) {
  if (!checkPublicUserPropertyName(name)) return;
  if (!number.isNumber()) return;
  const foundation::Object* plain = number.plain();
  QZMValue value = plain && plain->isFloating() ? QZMValue::initWithDouble(plain->doubleValue())
                   : plain                      ? QZMValue::initWithInt64(plain->int64Value())
                                                : *number.value();
  sharedInstance()->setInternalUserProperty(QZMObject(value), name, kQZMOriginAuto);
}

void QZMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  QZMEventAccount::Entry accepted = acceptUserPropertyChange();
  if (!accepted) return;
  removeUserAttribute(name, std::move(accepted));
}

void QZMAnalytics::removeUserAttribute(const std::string& name, QZMEventAccount::Entry entry) {
  // Removal goes by name; the empty origin and zero value only fill the attribute. A failed build
  // returns before any hand-over, and the entry is simply released.
  auto attribute = QZMUserAttribute::initWithOrigin("", name, QZMValue::initWithDouble(0.0), foundation::now());
  if (!attribute) return;
  // The entry may be empty, as with setUserID's second removal; the hand-over and the queueing
  // happen either way.
  QZMEventAccount::HandOver accepted(std::move(entry));
  queueOperationWithBlock([attribute = *attribute, accepted = accepted.ticket()] {
    QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
    if (auto engine = QZMAnalyticsEngineForCall("removeUserProperty")) engine->removeUserAttribute(attribute);
  });
  accepted.done();
}

void QZMAnalytics::setInternalUserProperty(const std::optional<QZMObject>& value, const std::string& name,
                                           const std::string& origin) {
  QZMObject nameObject(name);
  if (!QZMDataTypeValidator::isValidInternalUserAttributeName(name)) {
    logErrorEvent(QZMEventErrorCode::kInvalidUserPropertyName, name, &nameObject);
    return;
  }
  // The origin is measured in code points, and invalid UTF-8 counts as 0. For example, an empty or
  // malformed origin gives 0 and fails the lower bound.
  std::size_t originLength = foundation::isValidUTF8(origin) ? foundation::codePointCount(origin) : 0;
  if (originLength < 1 || originLength > static_cast<std::size_t>(kQZMMaxEventOriginLength)) {
    QZMAnalyticsMonitor()->logWithLevel(2, 25005, "Unable to set user property. Origin is invalid. Origin, name",
                                        QZMLogContext(origin), QZMLogContext(name));
    return;
  }
  // Name and origin are checked before the removal branch, so a removal with a bad name or origin
  // is logged and dropped.
  if (!value) {
    removeInternalUserAttributeForName(name);
    return;
  }
  auto typed = QZMValue::valueFromObject(&*value);
  if (!typed) return;
  QZMValidationFailureCode failure = QZMValidationFailureCode::kNone;
  if (QZMDataTypeValidator::isValidInternalUserAttributeValue(*typed, name, &failure)) {
    // The attribute is built before the account is asked, so a failed build takes no entry.
    auto attribute = QZMUserAttribute::initWithOrigin(origin, name, *typed, foundation::now());
    if (!attribute) return;
    QZMEventAccount::HandOver accepted(acceptUserPropertyChange());
    if (!accepted) return;
    queueOperationWithBlock([attribute = *attribute, accepted = accepted.ticket()] {
      QZMEventAccount::Handling handling(QZMEventAccount::Entry::adopt(accepted));
      if (auto engine = QZMAnalyticsEngineForCall("setUserProperty")) engine->setUserAttribute(attribute);
    });
    accepted.done();
  } else if (failure == QZMValidationFailureCode::kTooLong) {
    // The error event shows a string value as it is and a number by its description; any other
    // type is logged with no value.
    std::optional<QZMObject> shown;
    if (const std::string* text = typed->stringValue()) {
      shown = QZMObject(*text);
    } else if (value->isNumber()) {
      shown = QZMObject(typed->description());
    }
    logErrorEvent(QZMEventErrorCode::kUserPropertyValueTooLong, name, shown ? &*shown : nullptr);
  }
}

void QZMAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::shared_ptr<dispatch::Queue> queue,
                                                   std::function<void(const Dictionary&)> callback) {
  // The call is admitted before the checks in the block, so even a call with no callback or queue
  // holds its place until the block has run.
  auto call = QZMAnalyticsAdmitWork();
  if (!call) {
    // Answered at once: handed to a queue, the answers of refused calls
    // would pile up there without bound.
    if (callback) callback({});
    return;
  }
  queueOperationWithBlock([includeInternal, queue, callback, call] {
    auto monitor = QZMAnalyticsMonitor();
    if (!callback) {
      monitor->logWithLevel(2, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      monitor->logWithLevel(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
      // With no queue, the empty answer is delivered on the main queue instead.
      dispatch::Queue::main()->async([callback] { callback({}); });
      return;
    }
    if (!analyticsEnabled()) {
      monitor->logWithLevel(5, 25008, "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback({}); });
      return;
    }
    auto engine = QZMAnalyticsEngineForCall("userProperties");
    if (!engine) {
      queue->async([callback] { callback({}); });
      return;
    }
    // The call keeps its place until its answer has been given.
    engine->userPropertiesIncludingInternal(includeInternal, [queue, callback, call](const Dictionary& properties) {
      queue->async([callback, properties, call] { callback(properties); });
    });
  });
}

void QZMAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<dispatch::Queue> queue,
                                              std::function<void(std::int32_t)> callback) {
  // A refused call answers 0 at once when it has a callback; the argument checks below only log
  // and return.
  auto call = QZMAnalyticsAdmitWork();
  if (!call) {
    if (callback) callback(0);
    return;
  }
  auto monitor = QZMAnalyticsMonitor();
  if (origin.empty()) {
    monitor->logWithLevel(2, 25009,
                          "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    monitor->logWithLevel(2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
                          QZMLogContext(origin));
    return;
  }
  if (!callback) {
    monitor->logWithLevel(
        2, 25011, "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin",
        QZMLogContext(origin));
    return;
  }
  queueOperationWithBlock([queue, callback, call] {
    // The engine's answer, the same for every origin, goes straight to the
    // caller's queue: not through the global queue, whose few threads also
    // run the host's completions, which may wait for this answer.
    const std::int32_t count =
        QZMAnalyticsEngineForCall("maxUserProperties") ? QZMMeasurement::maxUserPropertiesPerOrigin() : 0;
    queue->async([callback, count, call] { callback(count); });
  });
}
