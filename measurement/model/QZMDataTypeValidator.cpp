/*
 * Checks the names, origins and values of events and user properties against rules for characters,
 * length and reserved names. Each refusal is reported through an optional failure-code slot and
 * logged to the shared monitor. Inputs arrive wrapped in QZMValidatorInput, which sorts them into
 * nil, text (valid UTF-8 or not), QZMValue or another object, so each rule asks one type question.
 * The rules stack: isValidString checks presence, type and code-point length. isValidInternalName
 * adds the letter, digit and underscore rule, isValidPublicName adds a leading letter, and the
 * public event, parameter and property rules add reserved names and prefixes. Value rules pass
 * through QZMIsValueObject and limit the length only of string values, with some limits read from
 * remote config at call time.
 */
#include "measurement/model/QZMDataTypeValidator.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMUserAttribute.h"
#include "platform/foundation/Strings.h"

namespace {

using FailureCode = QZMValidationFailureCode;

// Writes only when the caller passed a slot; every check here accepts a null pointer to mean no
// code is wanted.
void fail(FailureCode* out, FailureCode code) {
  if (out) *out = code;
}

// Resets the slot to kNone, so a slot reused across several checks never keeps an earlier failure
// after a later success.
bool pass(FailureCode* out) {
  fail(out, FailureCode::kNone);
  return true;
}

// Both overloads go through the shared monitor; the context variant carries the offending text or
// object into the log line.
void log(std::int64_t level, std::int64_t code, std::string_view message) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message);
}

void log(std::int64_t level, std::int64_t code, std::string_view message, const QZMLogContext& context) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message, context);
}

// Value types warn; everything else is an error.
std::int64_t levelFor(QZMValidationType type) {
  return type == QZMValidationType::kEventParameterValue || type == QZMValidationType::kUserPropertyValue ? 3 : 0;
}

// Letters exclude marks, so a name cannot start with a combining character.
bool isLetter(char32_t c) { return foundation::isLetterCharacter(c) && !foundation::isNonBaseCharacter(c); }

// Letters (without combining marks), decimal digits of any script, and the underscore: "名前_1"
// passes, "a-b" does not.
bool isNameCharacter(char32_t c) { return isLetter(c) || foundation::isDecimalDigitCharacter(c) || c == U'_'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names are ASCII nearly always, and every logged event's name is checked
// on the caller's thread: such a name is read as it is, without converting
// it. Answers nullopt for any other text.
std::optional<bool> hasAsciiNameCharactersOnly(std::string_view text) {
  bool valid = true;
  // The scan goes on past a bad ASCII character so that any later non-ASCII byte still gives
  // nullopt. "a-é" gives nullopt and "a-b" gives false.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    valid = valid && (isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_');
  }
  return valid;
}

// A name that passes every rule of a public name, read in one pass: a
// letter, then letters, digits and underscores, all ASCII, within the
// length. False says nothing: the rules are then checked one by one.
bool isPlainAsciiPublicName(std::string_view text, std::int64_t maxLength) {
  // Byte size equals code-point count only for ASCII, which the loop requires, so comparing bytes
  // with maxLength agrees with isValidString's rule. With a maximum of 40, "add_to_cart" passes
  // here, while "1st" fails on its first byte and falls to the slow path, which logs the reason.
  if (text.empty() || static_cast<std::int64_t>(text.size()) > maxLength || !isAsciiLetter(text.front())) return false;
  for (char c : text) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Read from the current remote config on every call, so a changed limit applies from the next
// check on.
std::int64_t maxPublicParameterValueLength() {
  return QZMRemoteConfig::current()->maxPublicEventParameterValueLength();
}

std::int64_t maxInternalParameterValueLength() {
  return QZMRemoteConfig::current()->maxInternalEventParameterValueLength();
}

}  // namespace

std::string QZMDataTypeDescription(QZMValidationType type, std::string_view suffix) {
  // Indexed by the enum's numeric value, so the order must follow QZMValidationType; an index
  // outside 0 to 9 becomes "Object". kEventName (index 0) with " must start with a letter" gives
  // "Event name must start with a letter".
  static constexpr std::array<const char*, 10> kSubjects = {
      "Event name",
      "Event origin",
      "Event parameter name",
      "Event parameter value",
      "User property name",
      "User property value",
      "Screen parameter value",
      "Conditional user property origin",
      "Conditional user property name",
      "Conditional user property value",
  };
  auto index = static_cast<std::int64_t>(type);
  std::string text = index >= 0 && index < static_cast<std::int64_t>(kSubjects.size()) ? kSubjects[index] : "Object";
  text += suffix;
  return text;
}

// ---- QZMValidatorInput ----

QZMValidatorInput::QZMValidatorInput(const char* text) {
  // A null C string is nil, not empty text, so the nil and empty cases report with different
  // messages.
  if (text == nullptr) {
    nil_ = true;
  } else {
    *this = QZMValidatorInput(std::string_view(text));
  }
}

// isText_ is set only for valid UTF-8 and invalidText_ otherwise, so invalid bytes are kept for
// their size in logs but never treated as text.
QZMValidatorInput::QZMValidatorInput(std::string_view text) : text_(text) {
  isText_ = foundation::isValidUTF8(text);
  invalidText_ = !isText_;
}

// An empty optional is nil; an optional holding "" is empty text.
QZMValidatorInput::QZMValidatorInput(const std::optional<std::string>& text) {
  if (text) {
    *this = QZMValidatorInput(std::string_view(*text));
  } else {
    nil_ = true;
  }
}

QZMValidatorInput::QZMValidatorInput(const QZMObject& object) : object_(&object) {
  // A QZMValue is checked first, so such an object is validated as a value even when it could also
  // give a string.
  if (const QZMValue* value = object.value()) {
    value_ = value;
  } else if (const std::string* text = object.string()) {
    *this = QZMValidatorInput(std::string_view(*text));
    // Assigning the text input above replaced every member, object_ included, so it is set again
    // for the class-name and context fallbacks.
    object_ = &object;
  }
}

QZMValidatorInput::QZMValidatorInput(const QZMObject* object) {
  if (object == nullptr) {
    nil_ = true;
  } else {
    *this = QZMValidatorInput(*object);
  }
}

// Order settles overlaps: nil, then value, then text, then invalid text; anything else reports the
// wrapped object's own class name, or a generic name when there is none.
std::string QZMValidatorInput::className() const {
  if (nil_) return "nil";
  if (value_) return "QZMValue";
  if (isText_) return "NSString";
  if (invalidText_) return "InvalidUTF8String";
  return object_ ? object_->className() : "NSObject";
}

// Unlike className, text is tried before value. Invalid UTF-8 is described only by its size, so
// five bad bytes give "<invalid UTF-8, 5 bytes>" and raw bytes never reach the log.
std::string QZMValidatorInput::description() const {
  if (nil_) return "(nil)";
  if (isText_) return std::string(text_);
  if (value_) return value_->description();
  if (invalidText_) return "<invalid UTF-8, " + std::to_string(text_.size()) + " bytes>";
  return object_ ? object_->description() : "";
}

// A value is wrapped in a temporary QZMObject only to reuse the object-based context builder; nil
// gives an empty context.
QZMLogContext QZMValidatorInput::logContext() const {
  if (nil_) return {};
  if (isText_) return std::string(text_);
  if (value_) {
    QZMObject object(*value_);
    return QZMLogContextForObject(&object);
  }
  if (invalidText_) return QZMLogContext::describing("<invalid UTF-8, " + std::to_string(text_.size()) + " bytes>");
  return QZMLogContextForObject(object_);
}

// ---- Base checks ----

bool QZMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  // The empty check guards front(), and switching on the first byte rejects most names with one
  // comparison. Matching is case-sensitive and by prefix only.
  if (name.empty()) return false;
  switch (name.front()) {
    case 'z': return name.starts_with("zarnholt_");
    case 'd': return name.starts_with("dralix_");
    case 'q': return name.starts_with("qvz_");
    default: return false;
  }
}

bool QZMDataTypeValidator::isValidString(const QZMValidatorInput& object, std::int64_t minLength,
                                         std::int64_t maxLength, QZMValidationType type, FailureCode* failureCode) {
  // Checks run in a fixed order and the first failure sets the code: nil, not text, empty, too
  // long, too short.
  const std::int64_t level = levelFor(type);
  if (object.isNil()) {
    fail(failureCode, FailureCode::kNilOrEmpty);
    log(level, 13001, QZMDataTypeDescription(type, " is required and can't be nil"));
    return false;
  }
  const std::string_view* text = object.text();
  if (text == nullptr) {
    fail(failureCode, FailureCode::kWrongType);
    log(level, 13000, QZMDataTypeDescription(type, " must be of type NSString"), object.logContext());
    return false;
  }
  if (text->empty() && minLength >= 1) {
    fail(failureCode, FailureCode::kNilOrEmpty);
    // Empty input at the warning level (value types) fails without a log line; names and other
    // error-level types are logged.
    if (level != 3) log(level, 13001, QZMDataTypeDescription(type, " is required and can't be empty"));
    return false;
  }
  // Length is counted in Unicode code points, not bytes: "héllo" is six bytes but five code
  // points, so it passes a maximum of 5.
  const auto length = static_cast<std::int64_t>(foundation::codePointCount(*text));
  if (length > maxLength) {
    fail(failureCode, FailureCode::kTooLong);
    log(level, 13000,
        QZMDataTypeDescription(type, " is too long. The maximum supported length is " + std::to_string(maxLength)),
        std::string(*text));
    return false;
  }
  // With a minimum of 0 or 1, the empty check above already covers every short input, so only a
  // larger minimum reaches this.
  if (length < minLength) {
    fail(failureCode, FailureCode::kTooShort);
    log(level, 13000,
        QZMDataTypeDescription(type, " is too short. The minimum supported length is " + std::to_string(minLength)),
        std::string(*text));
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidInternalName(const QZMValidatorInput& name, std::int64_t maxLength,
                                               QZMValidationType type, FailureCode* failureCode) {
  // A minimum of 1 means a name can never be empty past this point, and its text is known to be
  // present.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  // ASCII names skip the UTF-32 conversion, so only non-ASCII names pay for it; a failed
  // conversion counts as invalid characters. "café_1" converts and passes because é is a letter,
  // while "a b" fails on the space.
  std::optional<bool> valid = hasAsciiNameCharactersOnly(*name.text());
  if (!valid) {
    std::optional<std::u32string> characters = foundation::toUTF32(*name.text());
    valid = characters && std::all_of(characters->begin(), characters->end(), isNameCharacter);
  }
  if (!*valid) {
    fail(failureCode, FailureCode::kInvalidCharacter);
    // Character failures always log at the error level, whatever levelFor would give for this
    // type.
    log(0, 13002, QZMDataTypeDescription(type, " must contain only letters, numbers, or underscores"),
        std::string(*name.text()));
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidPublicName(const QZMValidatorInput& name, std::int64_t maxLength,
                                             QZMValidationType type, FailureCode* failureCode) {
  // Nearly every name is a short ASCII one, answered without the walk
  // through each rule's own check.
  if (const std::string_view* text = name.text(); text && isPlainAsciiPublicName(*text, maxLength)) {
    return pass(failureCode);
  }
  // After this the text is non-empty, valid UTF-8 and made only of name characters, so front()
  // below is defined and only the first-character rule is left.
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  const std::string_view text = *name.text();
  // An ASCII lead byte is judged directly; a non-ASCII one needs the string decoded to read its
  // first code point. "_x" and "9x" pass the internal rule but fail here.
  const bool startsWithLetter = static_cast<unsigned char>(text.front()) < 0x80 ? isAsciiLetter(text.front()) : [&] {
    std::optional<std::u32string> characters = foundation::toUTF32(text);
    return characters && !characters->empty() && isLetter(characters->front());
  }();
  if (!startsWithLetter) {
    fail(failureCode, FailureCode::kInvalidCharacter);
    log(0, 13003, QZMDataTypeDescription(type, " must start with a letter"), std::string(*name.text()));
    return false;
  }
  return pass(failureCode);
}

bool QZMIsValueObject(const QZMValidatorInput& object, QZMValidationType type, FailureCode* failureCode) {
  // Both failures log at the warning level; the wrong-type message carries the class name from
  // QZMValidatorInput::className.
  if (object.isNil()) {
    fail(failureCode, FailureCode::kNilOrEmpty);
    log(3, 13004, QZMDataTypeDescription(type, " cannot be nil"));
    return false;
  }
  if (object.value() == nullptr) {
    fail(failureCode, FailureCode::kWrongType);
    log(3, 13005, QZMDataTypeDescription(type, " must be a QZMValue instance. value"), object.className());
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidValue(const QZMValidatorInput& value, std::int64_t minLength,
                                        std::int64_t maxLength, QZMValidationType type, FailureCode* failureCode) {
  if (!QZMIsValueObject(value, type, failureCode)) return false;
  const QZMValue& typed = *value.value();
  // Numbers and other non-string values pass with no length check.
  if (!typed.isString()) return pass(failureCode);
  if (const std::string* text = typed.stringValue()) {
    // The string is wrapped again as text, so isValidString checks its UTF-8, emptiness and
    // code-point length. With a user property's minimum of 1, "" is refused.
    return isValidString(std::string_view(*text), minLength, maxLength, type, failureCode);
  }
  // A string value whose storage is no text fails as the wrong type.
  return isValidString(value, minLength, maxLength, type, failureCode);
}

// ---- Public rules ----

bool QZMDataTypeValidator::isValidPublicEventName(const QZMValidatorInput& name, FailureCode* failureCode) {
  if (!isValidPublicName(name, kQZMMaxEventNameLength, QZMValidationType::kEventName, failureCode)) return false;
  const std::string_view text = *name.text();
  // Returns before the reserved-name and prefix checks, so nothing below can refuse this name.
  if (text == "screen_view") return pass(failureCode);
  // The public form of an internal event's name is refused unless the allowed map lists it; the
  // prefix rule runs only after this.
  if (QZMIsPublicNameOfInternalEvent(text) && !QZMAllowedReservedEventNameMap().contains(text)) {
    fail(failureCode, FailureCode::kReserved);
    log(0, 13006, "Event name is reserved. Ignoring event", std::string(text));
    return false;
  }
  if (hasReservedPrefixes(text)) {
    fail(failureCode, FailureCode::kReserved);
    log(0, 13007, "Event name uses reserved prefix. Ignoring event", std::string(text));
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidPublicEventParameterName(const QZMValidatorInput& name, FailureCode* failureCode) {
  if (!isValidPublicName(name, kQZMMaxEventParameterNameLength, QZMValidationType::kEventParameterName,
                         failureCode)) {
    return false;
  }
  // Text is present here because isValidPublicName passed; only the prefix rule is added for
  // parameter names.
  if (hasReservedPrefixes(*name.text())) {
    fail(failureCode, FailureCode::kReserved);
    log(0, 13008, "Parameter name uses reserved prefix. Ignoring parameter", std::string(*name.text()));
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidPublicEventParameterValue(const QZMValidatorInput& value, FailureCode* failureCode) {
  // The minimum of 0 allows an empty string value; the maximum comes from remote config on each
  // call.
  return isValidValue(value, 0, maxPublicParameterValueLength(), QZMValidationType::kEventParameterValue,
                      failureCode);
}

bool QZMDataTypeValidator::isValidPublicUserAttributeName(const QZMValidatorInput& name, FailureCode* failureCode) {
  if (!isValidPublicName(name, kQZMMaxUserPropertyNameLength, QZMValidationType::kUserPropertyName, failureCode)) {
    return false;
  }
  const std::string_view text = *name.text();
  // Exact match against internal property names, checked before the prefix rule; both refusals log
  // at the error level.
  if (QZMInternalUserPropertyNameMap().contains(text)) {
    fail(failureCode, FailureCode::kReserved);
    log(0, 13009, "User property name is reserved. Ignoring user property", std::string(text));
    return false;
  }
  if (hasReservedPrefixes(text)) {
    fail(failureCode, FailureCode::kReserved);
    log(0, 13010, "User property name uses reserved prefix. Ignoring user property", std::string(text));
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidPublicUserAttributeValue(const QZMValidatorInput& value, FailureCode* failureCode) {
  // The minimum of 1 refuses an empty value, which as a value type fails without a log line.
  return isValidValue(value, 1, kQZMMaxUserPropertyValueLength, QZMValidationType::kUserPropertyValue, failureCode);
}

// ---- Internal rules ----

bool QZMDataTypeValidator::isValidInternalEventName(const QZMValidatorInput& name, FailureCode* failureCode) {
  // Internal rules skip the leading-letter and reserved checks, so names starting with an
  // underscore pass here.
  return isValidInternalName(name, kQZMMaxEventNameLength, QZMValidationType::kEventName, failureCode);
}

bool QZMDataTypeValidator::isValidInternalEventParameterName(const QZMValidatorInput& name,
                                                             FailureCode* failureCode) {
  return isValidInternalName(name, kQZMMaxEventParameterNameLength, QZMValidationType::kEventParameterName,
                             failureCode);
}

bool QZMDataTypeValidator::isValidInternalEventParameterValue(const QZMValidatorInput& value,
                                                              FailureCode* failureCode) {
  return isValidValue(value, 0, maxInternalParameterValueLength(), QZMValidationType::kEventParameterValue,
                      failureCode);
}

bool QZMDataTypeValidator::isValidInternalEventOrigin(const QZMValidatorInput& origin, FailureCode* failureCode) {
  return isValidInternalName(origin, kQZMMaxEventOriginLength, QZMValidationType::kEventOrigin, failureCode);
}

bool QZMDataTypeValidator::isValidForwardedEventOrigin(const QZMValidatorInput& origin, FailureCode* failureCode) {
  static constexpr std::string_view kSuffix = "+qrl";
  // Nil and empty origins fail with kNilOrEmpty and no log line, unlike the same inputs in
  // isValidString.
  if (origin.isNil() || (origin.text() && origin.text()->empty())) {
    fail(failureCode, FailureCode::kNilOrEmpty);
    return false;
  }
  if (origin.text() == nullptr) {
    // Not text at all: the string check says so and logs it.
    return isValidString(origin, 1, kQZMMaxEventOriginLength, QZMValidationType::kEventOrigin, failureCode);
  }
  const std::string_view text = *origin.text();
  // Only the part before "+qrl" is checked: "app+qrl" checks "app". "+qrl" alone leaves an empty
  // base, which fails as empty.
  if (text.ends_with(kSuffix)) {
    return isValidInternalName(text.substr(0, text.size() - kSuffix.size()), kQZMMaxEventOriginLength,
                               QZMValidationType::kEventOrigin, failureCode);
  }
  // No log: areValidNames reads this code and goes on to the plain origin rule.
  fail(failureCode, FailureCode::kNotForwardedOrigin);
  return false;
}

bool QZMDataTypeValidator::isValidInternalUserAttributeName(const QZMValidatorInput& name,
                                                            FailureCode* failureCode) {
  return isValidInternalName(name, kQZMMaxUserPropertyNameLength, QZMValidationType::kUserPropertyName, failureCode);
}

std::int64_t QZMDataTypeValidator::maxInternalUserAttributeValueLength(std::string_view name) {
  // These names get their own limits; every other name uses kQZMMaxUserPropertyValueLength.
  if (name == "_id" || name == "_gbraid") return 256;
  if (name == "_psmvalue" || name == "_psmvalue_gads") return 512;
  return kQZMMaxUserPropertyValueLength;
}

bool QZMDataTypeValidator::isValidInternalUserAttributeValue(const QZMValidatorInput& value, std::string_view name,
                                                             FailureCode* failureCode) {
  return isValidValue(value, 1, maxInternalUserAttributeValueLength(name), QZMValidationType::kUserPropertyValue,
                      failureCode);
}

bool QZMDataTypeValidator::isValidScreenParameterValue(const QZMValidatorInput& value, FailureCode* failureCode) {
  // Checked as a string, not as a value, with a minimum of 1 and the public parameter value
  // maximum from remote config.
  return isValidString(value, 1, maxPublicParameterValueLength(), QZMValidationType::kScreenParameterValue,
                       failureCode);
}

bool QZMDataTypeValidator::isValidConditionalUserPropertyOrigin(const QZMValidatorInput& origin,
                                                                FailureCode* failureCode) {
  // Conditional property origins share the event-origin length limit and the internal name
  // characters.
  return isValidInternalName(origin, kQZMMaxEventOriginLength, QZMValidationType::kConditionalUserPropertyOrigin,
                             failureCode);
}

bool QZMDataTypeValidator::isValidConditionalUserPropertyName(const QZMValidatorInput& name,
                                                              FailureCode* failureCode) {
  return isValidInternalName(name, kQZMMaxUserPropertyNameLength, QZMValidationType::kConditionalUserPropertyName,
                             failureCode);
}

bool QZMDataTypeValidator::isValidConditionalUserPropertyValue(const QZMValidatorInput& value,
                                                               FailureCode* failureCode) {
  return isValidValue(value, 1, kQZMMaxUserPropertyValueLength, QZMValidationType::kConditionalUserPropertyValue,
                      failureCode);
}

bool QZMDataTypeValidator::isValidNumericValue(const QZMValidatorInput& value, FailureCode* failureCode) {
  if (!QZMIsValueObject(value, QZMValidationType::kEventParameterValue, failureCode)) return false;
  const QZMValue& typed = *value.value();
  // Judged by QZMValue's int64 and double flags, so a string holding digits such as "12" fails.
  // Only a string value's text goes into the log context.
  if (typed.isInt64() || typed.isDouble()) return pass(failureCode);
  fail(failureCode, FailureCode::kNotNumeric);
  const std::string* text = typed.stringValue();
  log(3, 13011,
      QZMDataTypeDescription(QZMValidationType::kEventParameterValue,
                             " must be specified with a numeric type. value"),
      text ? QZMLogContext(*text) : QZMLogContext());
  return false;
}

bool QZMDataTypeValidator::isValidCurrencyCode(const QZMValidatorInput& value, FailureCode* failureCode) {
  if (!QZMIsValueObject(value, QZMValidationType::kEventParameterValue, failureCode)) return false;
  const QZMValue& typed = *value.value();
  bool valid = false;
  // Non-string values give no text, and invalid UTF-8 is refused before decoding; either leaves
  // valid false.
  if (const std::string* text = typed.stringValue(); text && foundation::isValidUTF8(*text)) {
    // Three UTF-16 units, each a letter: a character outside the basic plane
    // takes two units, neither of them a letter.
    std::optional<std::u32string> characters = foundation::toUTF32(*text);
    // "USD" has three units and three letters, so it passes, and "US" fails on length. "U"
    // followed by a letter outside the basic plane also counts three units, but it fails because
    // that character is above 0xFFFF.
    valid = foundation::utf16Length(*text) == static_cast<std::size_t>(kQZMCurrencyCodeLength);
    for (char32_t c : characters.value_or(U"")) valid = valid && c <= 0xFFFF && isLetter(c);
  }
  if (valid) return pass(failureCode);
  fail(failureCode, FailureCode::kInvalidCurrency);
  QZMObject wrapped(typed);
  log(3, 13012,
      QZMDataTypeDescription(QZMValidationType::kEventParameterValue,
                             " must contain a " + std::to_string(kQZMCurrencyCodeLength) +
                                 "-letter ISO_4217 currency code. value"),
      QZMLogContextForObject(&wrapped));
  return false;
}

bool QZMDataTypeValidator::isValidArrayParamForEvent(const std::optional<std::string>& eventName,
                                                     std::string_view paramName, std::int64_t arrayCount,
                                                     bool isNestedArrayParam, FailureCode* failureCode) {
  // Order decides which failure is reported: nesting, then the event, then the parameter name,
  // then the item count. All of them share log code 13013.
  if (isNestedArrayParam) {
    fail(failureCode, FailureCode::kNestedArray);
    log(0, 13013, "Nested array parameters are not allowed. Name", std::string(paramName));
    return false;
  }
  // A missing event name counts as non-ecommerce, and the log then carries an empty context.
  if (!eventName || !QZMIsEcommerceEventName(*eventName)) {
    fail(failureCode, FailureCode::kArrayOnNonEcommerceEvent);
    log(0, 13013, "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
        eventName ? QZMLogContext(*eventName) : QZMLogContext());
    return false;
  }
  if (paramName != "items") {
    fail(failureCode, FailureCode::kArrayNotNamedItems);
    log(0, 13013,
        QZMDataTypeDescription(QZMValidationType::kEventParameterName,
                               " is an invalid ecommerce items. The name of array parameters for ecommerce should be "
                               "\"items\". Invalid parameter name"),
        std::string(paramName));
    return false;
  }
  // Exactly kQZMMaxArrayItems items pass; one more fails.
  if (arrayCount > kQZMMaxArrayItems) {
    fail(failureCode, FailureCode::kTooManyItems);
    log(0, 13013,
        "Array parameter has too many items. The maximum number of supported items is " +
            std::to_string(kQZMMaxArrayItems) + ". Invalid array size",
        arrayCount);
    return false;
  }
  return pass(failureCode);
}

bool QZMDataTypeValidator::isValidArrayParamItem(const QZMObject& item, FailureCode* failureCode) {
  if (item.dictionary() != nullptr) return true;
  fail(failureCode, FailureCode::kItemNotDictionary);
  log(0, 13014, "Array param must be a dictionary. Parameters", QZMLogContextForObject(&item));
  return false;
}

bool QZMIsEcommerceEventName(std::string_view name) {
  // Exact, case-sensitive match against this fixed list by linear scan, so "Purchase" is not an
  // ecommerce name.
  static constexpr std::array<std::string_view, 20> kNames = {
      "add_payment_info", "add_shipping_info", "add_to_cart",       "add_to_wishlist",     "begin_checkout",
      "purchase",         "refund",            "remove_from_cart",  "select_item",         "select_promotion",
      "view_cart",        "view_item",         "view_item_list",    "view_promotion",      "ecommerce_purchase",
      "checkout_progress", "purchase_refund",  "select_content",    "set_checkout_option", "view_search_results",
  };
  for (std::string_view candidate : kNames) {
    if (candidate == name) return true;
  }
  return false;
}
