/*
 * Builds and holds a measurement event (origin, name, two timestamps and a typed parameter map),
 * plus per-name counters in QZMEventAggregates. Each checked constructor passes through
 * withCheckedNames, then sanitizes the parameters, then calls finishParameters, which stores the
 * origin under "_o" and may drop the conversion flag; initWithParts skips all three. The
 * conversion, debug and realtime flags live as int64 parameters under reserved keys, not as
 * fields. Encoding to the event message uses a hand-written writer for scalar and item-array
 * parameters, and falls back to building the message object whenever a parameter doesn't suit the
 * writer. Aggregate counts stay non-negative and wrap to zero at the int32 limit.
 */
#include "measurement/model/QZMEvent.h"

#include <array>
#include <cfloat>
#include <cstring>
#include <limits>
#include <variant>

#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/model/QZMDataTypeValidator.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOFieldHelpers.h"
#include "platform/foundation/Strings.h"

namespace {

using FailureCode = QZMValidationFailureCode;

// Reserved parameter keys under which the origin and the conversion, realtime, debug and
// error-code entries are stored in the parameter map.
constexpr const char* kOrigin = "_o";
constexpr const char* kConversion = "_c";
constexpr const char* kRealtime = "_r";
constexpr const char* kDebug = "_dbg";
constexpr const char* kErrorCode = "_err";

void log(std::int64_t level, std::int64_t code, std::string_view message) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message);
}

void log(std::int64_t level, std::int64_t code, std::string_view message, const QZMLogContext& context) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message, context);
}

bool isInt64One(const QZMParameters& parameters, std::string_view name) {
  auto it = parameters.find(name);
  // True only for an int64 value of exactly 1; a double 1.0 or the string "1" does not count.
  return it != parameters.end() && it->second.isInt64() && it->second.int64Value() == 1;
}

// Text of a screen parameter: plain text or a string value.
const std::string* screenText(const QZMObject& object) {
  // Plain text must be valid UTF-8 through validString, and a string QZMValue is checked for UTF-8
  // here; any other object gives nullptr.
  if (const std::string* text = object.validString()) return text;
  if (const QZMValue* value = object.value()) {
    const std::string* text = value->stringValue();
    if (text && foundation::isValidUTF8(*text)) return text;
  }
  return nullptr;
}

// nullopt when the parameter is given but unusable.
std::optional<const std::string*> checkedScreenText(const QZMDictionary& parameters, std::string_view key,
                                                    std::int64_t code, std::string_view message) {
  // There are three outcomes. An absent key gives a null pointer, meaning the optional parameter
  // is left out. An unusable value gives nullopt, which refuses the whole call, and valid text
  // gives its pointer. Only text that fails the screen value check is logged, while a non-text
  // value is refused silently.
  auto it = parameters.find(key);
  if (it == parameters.end()) return static_cast<const std::string*>(nullptr);
  const std::string* text = screenText(it->second);
  if (text == nullptr) return std::nullopt;
  if (!QZMDataTypeValidator::isValidScreenParameterValue(*text)) {
    log(3, code, message, *text);
    return std::nullopt;
  }
  return text;
}

// The origin and name this thread last let through. Whether they pass
// depends on them alone, and a flood repeats the same few: the same pair
// passes again without its checks. Inline room only, so it keeps no memory;
// longer texts are checked every time.
class AcceptedNames {
 public:
  bool holds(std::string_view origin, bool isPublic, std::string_view name) const {
    // Passing the public rules includes passing the internal ones.
    return (isPublic ? publicToo_ : set_) && origin == std::string_view(origin_, originSize_) &&
           name == std::string_view(name_, nameSize_);
  }
  void keep(std::string_view origin, bool isPublic, std::string_view name) {
    // Cleared first, so an over-long pair drops the previous entry and holds then answers false
    // until a short pair is kept.
    set_ = false;
    if (origin.size() > kRoom || name.size() > kRoom) return;
    std::memcpy(origin_, origin.data(), origin.size());
    std::memcpy(name_, name.data(), name.size());
    originSize_ = static_cast<std::uint8_t>(origin.size());
    nameSize_ = static_cast<std::uint8_t>(name.size());
    publicToo_ = isPublic;
    set_ = true;
  }

 private:
  // 48 fits the uint8_t size fields, and the inline arrays mean keeping a pair never allocates.
  static constexpr std::size_t kRoom = 48;
  bool set_ = false;
  bool publicToo_ = false;
  std::uint8_t originSize_ = 0;
  std::uint8_t nameSize_ = 0;
  char origin_[kRoom];
  char name_[kRoom];
};

bool areValidNames(std::string_view origin, bool isPublic, std::string_view name) {
  // thread_local gives each thread its own entry, so no locking is needed and one thread's names
  // never skip another thread's checks.
  thread_local AcceptedNames accepted;
  if (accepted.holds(origin, isPublic, name)) return true;
  FailureCode failure = FailureCode::kNone;
  // Forwarded origins ("name+qrl") are checked first. Only kNotForwardedOrigin lets the plain
  // internal origin rule run, so an empty origin or a malformed forwarded one is refused here.
  if (!QZMDataTypeValidator::isValidForwardedEventOrigin(origin, &failure)) {
    if (failure != FailureCode::kNotForwardedOrigin) return false;
    if (!QZMDataTypeValidator::isValidInternalEventOrigin(origin)) return false;
  }
  // Public names must pass both rule sets; the internal rules run for every event.
  if (isPublic && !QZMDataTypeValidator::isValidPublicEventName(name)) return false;
  if (!QZMDataTypeValidator::isValidInternalEventName(name)) return false;
  // Kept only after every check passed, so the cache never holds a refused pair.
  accepted.keep(origin, isPublic, name);
  return true;
}

QZMDictionary dictionaryFromPlain(const foundation::Dictionary& parameters) {
  QZMDictionary out;
  for (const auto& [name, value] : parameters) out.emplace(name, QZMObject(value));
  return out;
}

}  // namespace

// ---- Making events ----

std::unique_ptr<QZMEvent> QZMEvent::withCheckedNames(std::string_view origin, bool isPublic, std::string_view name,
                                                     double timestamp, double previousTimestamp) {
  // A previous timestamp later than the current one is logged but does not stop the event.
  if (!areValidNames(origin, isPublic, name)) return nullptr;
  if (previousTimestamp > timestamp) {
    log(5, 16002, "Event created with previous timestamp after current timestamp");
  }

  std::unique_ptr<QZMEvent> event(new QZMEvent());
  event->origin_ = std::string(origin);
  event->name_ = std::string(name);
  event->timestamp_ = timestamp;
  event->previousTimestamp_ = previousTimestamp;
  return event;
}

void QZMEvent::finishParameters() {
  // Overwrites any "_o" among the supplied parameters, so the stored origin always matches
  // origin_. This must run after parameters_ is set, because shouldValidateParams reads the
  // conversion flag from it.
  parameters_.insert_or_assign(kOrigin, QZMValue::initWithValueType(QZMValueType::kString, origin_));
  // An event that needs value and currency validation and fails it keeps existing but loses its
  // conversion flag.
  if (shouldValidateParams() && !QZMValidateValueAndCurrency(parameters_)) parameters_.erase(kConversion);
}

std::unique_ptr<QZMEvent> QZMEvent::initWithOrigin(std::string_view origin, bool isPublic, std::string_view name,
                                                   double timestamp, double previousTimestamp,
                                                   const QZMDictionary& parameters) {
  std::unique_ptr<QZMEvent> event = withCheckedNames(origin, isPublic, name, timestamp, previousTimestamp);
  if (!event) return nullptr;
  // When the sanitizer gives nullopt, the event keeps only the origin entry that finishParameters
  // adds.
  event->parameters_ =
      QZMSanitizedEventParameters(parameters, event->name_, isPublic, false).value_or(QZMParameters{});
  event->finishParameters();
  return event;
}

std::unique_ptr<QZMEvent> QZMEvent::initWithOrigin(std::string_view origin, bool isPublic, std::string_view name,
                                                   double timestamp, double previousTimestamp,
                                                   std::span<const QZMPlainParameter> parameters,
                                                   const std::function<QZMDictionary()>& dictionary) {
  std::unique_ptr<QZMEvent> event = withCheckedNames(origin, isPublic, name, timestamp, previousTimestamp);
  if (!event) return nullptr;
  // Plain parameters are tried first, and dictionary is called only when that path can't take
  // them, so the dictionary is built only then.
  if (std::optional<QZMParameters> plain = QZMSanitizedPlainEventParameters(parameters, event->name_, isPublic)) {
    event->parameters_ = std::move(*plain);
  } else {
    event->parameters_ =
        QZMSanitizedEventParameters(dictionary(), event->name_, isPublic, false).value_or(QZMParameters{});
  }
  event->finishParameters();
  return event;
}

std::unique_ptr<QZMEvent> QZMEvent::initWithOrigin(std::string_view origin, bool isPublic, std::string_view name,
                                                   double timestamp, double previousTimestamp,
                                                   const QZMParameters& parameters) {
  std::unique_ptr<QZMEvent> event = withCheckedNames(origin, isPublic, name, timestamp, previousTimestamp);
  if (!event) return nullptr;
  // Copies of events come here: their parameters are nearly always kept as
  // they are, and a copy of the map is all that takes.
  if (std::optional<QZMParameters> typed = QZMSanitizedTypedEventParameters(parameters, event->name_, isPublic)) {
    event->parameters_ = std::move(*typed);
  } else {
    // The fallback converts the map to a dictionary and sanitizes it like the other overloads.
    event->parameters_ = QZMSanitizedEventParameters(QZMDictionaryFromParameters(parameters), event->name_, isPublic,
                                                     false)
                             .value_or(QZMParameters{});
  }
  event->finishParameters();
  return event;
}

// No name, origin or parameter checks and no "_o" entry: callers must pass parts that already
// follow those rules.
std::unique_ptr<QZMEvent> QZMEvent::initWithParts(std::string origin, std::string name, double timestamp,
                                                  double previousTimestamp, QZMParameters parameters) {
  std::unique_ptr<QZMEvent> event(new QZMEvent());
  event->origin_ = std::move(origin);
  event->name_ = std::move(name);
  event->timestamp_ = timestamp;
  event->previousTimestamp_ = previousTimestamp;
  event->parameters_ = std::move(parameters);
  return event;
}

std::unique_ptr<QZMEvent> QZMEvent::initWithEventProto(const QZMPBEvent* proto) {
  if (proto == nullptr) return nullptr;
  const std::optional<std::string> name = NANOGetString(proto, QZMPBEvent::kName);
  const std::string eventName = name.value_or("");
  // Stored milliseconds become seconds: 1500 gives 1.5.
  const double timestamp = static_cast<double>(NANOGetInt64(proto, QZMPBEvent::kTimestampMillis)) / 1000.0;
  const double previousTimestamp =
      static_cast<double>(NANOGetInt64(proto, QZMPBEvent::kPreviousTimestampMillis)) / 1000.0;

  std::optional<std::string> origin;
  QZMParameters parameters;
  auto messages = NANOGetArray<QZMPBEventParam>(proto, QZMPBEvent::kParams);
  for (const auto& message : messages.value_or(std::vector<std::shared_ptr<QZMPBEventParam>>{})) {
    const std::optional<std::string> paramName = NANOGetString(message.get(), QZMPBEventParam::kName);
    // A nameless parameter is logged and skipped; the rest of the event is still read.
    if (!paramName) {
      log(2, 15000, "Ignoring parameter. Parameter name is nil. Event name", eventName);
      continue;
    }
    const bool hasString = NANOHasField(message.get(), QZMPBEventParam::kStringValue);
    // The origin is taken out of the parameter list and written back by finishParameters; a
    // non-string origin refuses the whole event.
    if (*paramName == kOrigin) {
      if (!hasString) {
        log(2, 15001, "Cannot create an event from event proto. Origin parameter is not a string. Event name",
            eventName);
        return nullptr;
      }
      origin = NANOGetString(message.get(), QZMPBEventParam::kStringValue);
      continue;
    }
    // String is checked first, then int, then double; a parameter with none of them is logged by
    // name and skipped. A string that QZMValue rejects is dropped without a log line.
    if (hasString) {
      std::optional<std::string> text = NANOGetString(message.get(), QZMPBEventParam::kStringValue);
      if (std::optional<QZMValue> value = QZMValue::initWithString(text.value_or(""))) {
        parameters.insert_or_assign(*paramName, std::move(*value));
      }
    } else if (NANOHasField(message.get(), QZMPBEventParam::kIntValue)) {
      parameters.insert_or_assign(
          *paramName, QZMValue::initWithInt64(NANOGetInt64(message.get(), QZMPBEventParam::kIntValue)));
    } else if (NANOHasField(message.get(), QZMPBEventParam::kDoubleValue)) {
      parameters.insert_or_assign(
          *paramName, QZMValue::initWithDouble(NANOGetDouble(message.get(), QZMPBEventParam::kDoubleValue)));
    } else {
      log(5, 15002,
          "Unknown event parameter type from converting an event proto into QZMEvent instance. Event param name",
          QZMParameterNameForLogging(*paramName));
    }
  }
  // Without an origin or a name the initialiser would refuse the event.
  if (!origin) return nullptr;
  if (!name) {
    // Called only so the validator's nil path logs the missing name; its result is ignored.
    QZMDataTypeValidator::isValidInternalEventName(nullptr);
    return nullptr;
  }
  // Rebuilt through the internal-rule initialiser, so names and parameters go through the same
  // checks as a new event.
  return initWithOrigin(*origin, false, *name, timestamp, previousTimestamp, parameters);
}

std::unique_ptr<QZMEvent> QZMEvent::eventFromEditEvent(const QZMEditEvent& editEvent) {
  // Public names map back to internal ones and unknown names pass through unchanged. The origin is
  // "app" unless "_o" holds valid UTF-8 text, and the previous timestamp is 0, which protoEvent
  // leaves out.
  const QZMNameMap& internalNames = QZMPublicToInternalEventNameMap();
  auto mapped = internalNames.find(editEvent.name);
  const std::string& name = mapped != internalNames.end() ? mapped->second : editEvent.name;
  std::string origin = "app";
  if (auto it = editEvent.parameters.find(kOrigin); it != editEvent.parameters.end()) {
    if (const std::string* text = it->second.string(); text && foundation::isValidUTF8(*text)) origin = *text;
  }
  return initWithOrigin(origin, false, name, editEvent.timestamp, 0, dictionaryFromPlain(editEvent.parameters));
}

// ---- Flags ----

bool QZMEvent::shouldValidateParams() const {
  // Conversions and the two named events get value-and-currency validation in finishParameters.
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

bool QZMEvent::isConversion() const { return isInt64One(parameters_, kConversion); }

bool QZMEvent::isDebug() const { return isInt64One(parameters_, kDebug); }

bool QZMEvent::isRealtime() const {
  auto it = parameters_.find(kRealtime);
  if (it == parameters_.end()) return false;
  // A present value that is not int64 is logged and counts as not realtime.
  if (it->second.isInt64()) return it->second.int64Value() == 1;
  log(2, 16006, "Realtime parameter must be an int64. Event name", name_);
  return false;
}

void QZMEvent::setRealtime(bool realtime) {
  // Turning a flag off removes its key rather than storing 0, so the flag readers see it as
  // absent.
  if (realtime) {
    parameters_.insert_or_assign(kRealtime, QZMValue::initWithInt64(1));
  } else {
    parameters_.erase(kRealtime);
  }
}

void QZMEvent::setDebug(bool debug) {
  if (debug) {
    parameters_.insert_or_assign(kDebug, QZMValue::initWithInt64(1));
  } else {
    parameters_.erase(kDebug);
  }
}

void QZMEvent::setConversion(bool conversion) {
  if (conversion) {
    // Turning conversion on is refused silently unless value and currency pass. On success only an
    // error code equal to 10 is cleared, and other codes stay.
    if (!QZMValidateValueAndCurrency(parameters_)) return;
    parameters_.insert_or_assign(kConversion, QZMValue::initWithInt64(1));
    auto error = parameters_.find(kErrorCode);
    if (error != parameters_.end() && error->second.isInt64() && error->second.int64Value() == 10) {
      parameters_.erase(error);
    }
    return;
  }
  // Turning it off records error code 10 only when the flag was present and no error code is set
  // yet.
  if (!parameters_.contains(kConversion)) return;
  parameters_.erase(kConversion);
  QZMSetErrorCodeIfAbsent(parameters_, 10);
}

// ---- Parameters ----

void QZMEvent::applyParameters(const QZMDictionary& parameters, bool isPublic) {
  // Sanitized without an event name. Existing parameters win a clash: existing {a:1} with new
  // {a:2, b:3} gives {a:1, b:3}. parameters_ is replaced right after, so its moved-from values are
  // never read.
  if (parameters.empty()) return;
  std::optional<QZMParameters> cleaned = QZMSanitizedEventParameters(parameters, std::nullopt, isPublic, false);
  if (!cleaned || cleaned->empty()) return;
  for (auto& [name, value] : parameters_) cleaned->insert_or_assign(name, std::move(value));
  parameters_ = std::move(*cleaned);
}

bool QZMEvent::addScreenParameters(const QZMDictionary& parameters) {
  // Screen parameters are added at most once per event. "_si" is required, while "_sc" and "_sn"
  // are optional but must be valid when given. Nothing is written until every check passes, so a
  // refusal leaves the event unchanged.
  if (parameters.empty() || QZMHasScreenParameters(parameters_)) return false;
  auto screenID = parameters.find("_si");
  if (screenID == parameters.end()) return false;
  std::optional<const std::string*> screenClass =
      checkedScreenText(parameters, "_sc", 16003, "Received invalid screen class");
  if (!screenClass) return false;
  const QZMObject& idObject = screenID->second;
  const bool idIsInt64 = idObject.value() != nullptr && idObject.value()->isInt64();
  // An int64 QZMValue or any number object is accepted as the screen id.
  if (!idIsInt64 && !idObject.isNumber()) return false;
  std::optional<const std::string*> screenName =
      checkedScreenText(parameters, "_sn", 16004, "Received invalid screen name");
  if (!screenName) return false;
  std::optional<QZMValue> idValue = QZMValue::valueFromObject(&idObject);
  if (!idValue) return false;
  parameters_.insert_or_assign("_si", std::move(*idValue));
  // The outer optional is known to hold here; the inner pointer is null when the key was absent.
  if (*screenClass) parameters_.insert_or_assign("_sc", *QZMValue::initWithString(**screenClass));
  if (*screenName) parameters_.insert_or_assign("_sn", *QZMValue::initWithString(**screenName));
  return true;
}

// ---- Copies and conversions ----

std::unique_ptr<QZMEvent> QZMEvent::copy() const { return copyWithParameters(parameters_); }

std::unique_ptr<QZMEvent> QZMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  // Copies rebuild through the internal-rule initialiser, so names and parameters are checked
  // again and a copy can come back null.
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
}

std::unique_ptr<QZMEvent> QZMEvent::copyWithParameters(const QZMDictionary& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::unique_ptr<QZMEvent> QZMEvent::copyWithParameters(const QZMParameters& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::unique_ptr<QZMPBEvent> QZMEvent::protoEvent() const {
  std::unique_ptr<QZMPBEvent> message = QZMPBEvent::initWithMessageInfo(nullptr);
  if (!message) return nullptr;
  NANOObjectArray params;
  // The name is written here; encodedWithoutName clears it again on its fallback path.
  for (auto& param : QZMEventParamMessagesFromParameters(parameters_, name_, false)) params.emplace_back(param);
  NANOSetArray(message.get(), QZMPBEvent::kParams, &params);
  NANOSetString(message.get(), QZMPBEvent::kName, name_);
  NANOSetInt64(message.get(), QZMPBEvent::kTimestampMillis, QZMMillisecondsFromSeconds(timestamp_));
  // A previous timestamp of 0, or any value up to DBL_EPSILON, is left out of the message.
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOSetInt64(message.get(), QZMPBEvent::kPreviousTimestampMillis, QZMMillisecondsFromSeconds(previousTimestamp_));
  }
  return message;
}

namespace {

// The wire format as the message runtime writes it: fields in the order of
// their numbers, an int64 as the varint of its 64 bits, a double as 8 bytes
// little-endian.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void appendVarint(foundation::Data& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void appendKey(foundation::Data& out, std::uint32_t field, WireType type) {
  // The key is the field number shifted left three bits, ORed with the wire type: field 1
  // length-delimited gives 0x0A.
  appendVarint(out, (static_cast<std::uint64_t>(field) << 3) | type);
}

void appendBytes(foundation::Data& out, std::uint32_t field, const void* bytes, std::size_t size) {
  appendKey(out, field, kLengthDelimited);
  // A length-delimited field is its key, its byte count as a varint, then the bytes.
  appendVarint(out, size);
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), begin, begin + size);
}

// EventParam: name 1, string_value 2, int_value 3, double_value 5,
// param_value 6. Event: params 1, timestamp_millis 3,
// previous_timestamp_millis 4.
constexpr std::uint32_t kParamName = 1, kParamString = 2, kParamInt = 3, kParamDouble = 5, kParamNested = 6;
constexpr std::uint32_t kEventParams = 1, kEventTimestamp = 3, kEventPreviousTimestamp = 4;

// Texts the message holds: a longer one would not decode again, so the
// message refuses it.
bool fitsMessage(std::string_view text) { return text.size() <= NANOMaxStringLength; }

// Events without item arrays, nearly all of them, are sized first and then
// written into one buffer of that size.
std::size_t varintSize(std::uint64_t value) {
  // Counts the bytes putVarint writes: 127 takes 1, 128 takes 2, and any negative int64 takes 10.
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

std::uint8_t* putVarint(std::uint8_t* out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

constexpr std::uint8_t keyByte(std::uint32_t field, WireType type) {
  // One byte holds a key only for field numbers up to 15; every field used here is at most 6.
  // keyByte(5, kFixed64) is 0x29.
  return static_cast<std::uint8_t>((field << 3) | type);
}

// The caller must have room. This writes key, length and bytes and returns the position just after
// them.
std::uint8_t* putBytes(std::uint8_t* out, std::uint32_t field, const void* bytes, std::size_t size) {
  *out++ = keyByte(field, kLengthDelimited);
  out = putVarint(out, size);
  std::memcpy(out, bytes, size);
  return out + size;
}

// Whether a plain parameter is written here rather than left to the message path.
bool isWrittenScalar(std::string_view name, const QZMValue& value) {
  // Empty names are never written here, and the storage variant must hold the type the flags
  // claim; otherwise the parameter goes to the message path.
  if (name.empty() || !fitsMessage(name)) return false;
  if (value.isDouble()) return std::holds_alternative<double>(value.storage());
  if (value.isInt64()) return std::holds_alternative<std::int64_t>(value.storage());
  const std::string* text = value.stringValue();
  return text && fitsMessage(*text) && foundation::isValidUTF8(*text);
}

// The size of a written scalar parameter's message, without its own key
// and length.
std::size_t scalarParameterSize(std::string_view name, const QZMValue& value) {
  // For name "x" with int64 5: named = 1 + 1 + 1 = 3, then one key byte and one varint byte give
  // 5. A double always adds 1 + 8.
  const std::size_t named = 1 + varintSize(name.size()) + name.size();
  if (value.isDouble()) return named + 1 + 8;
  if (value.isInt64()) return named + 1 + varintSize(static_cast<std::uint64_t>(value.int64Value()));
  // Reached only for parameters isWrittenScalar accepted, so stringValue is non-null here.
  const std::size_t length = value.stringValue()->size();
  return named + 1 + varintSize(length) + length;
}

// A parameter that isWrittenScalar takes: its name, then its value.
std::uint8_t* putScalarParameter(std::uint8_t* out, std::string_view name, const QZMValue& value) {
  out = putBytes(out, kParamName, name.data(), name.size());
  if (value.isDouble()) {
    const double number = value.doubleValue();
    std::uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    *out++ = keyByte(kParamDouble, kFixed64);
    // Bytes are written least significant first by shifting, so the output is little-endian on any
    // host.
    for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
  }
  if (value.isInt64()) {
    *out++ = keyByte(kParamInt, kVarint);
    return putVarint(out, static_cast<std::uint64_t>(value.int64Value()));
  }
  const std::string& text = *value.stringValue();
  return putBytes(out, kParamString, text.data(), text.size());
}

// A parameter with a name and a plain value, written by the writer above;
// false for one the message path would leave out or write otherwise.
bool appendScalarParameter(foundation::Data& out, std::string_view name, const QZMValue& value) {
  if (!isWrittenScalar(name, value)) return false;
  const std::size_t start = out.size();
  // The buffer grows by the computed size and is written in place, so scalarParameterSize must
  // match putScalarParameter byte for byte.
  out.resize(start + scalarParameterSize(name, value));
  putScalarParameter(out.data() + start, name, value);
  return true;
}

// An item array: the name, then each item as a nameless parameter holding
// its entries.
bool appendArrayParameter(foundation::Data& out, std::string_view name, const QZMArray& items) {
  // On any false return, out already holds part of the parameter; encodedWithoutName then discards
  // it and uses the message path.
  if (name.empty() || !fitsMessage(name)) return false;
  appendBytes(out, kParamName, name.data(), name.size());
  foundation::Data item, entry;
  for (const QZMObject& element : items) {
    const QZMDictionary* entries = element.dictionary();
    if (!entries) return false;
    item.clear();
    for (const auto& [entryName, object] : *entries) {
      const QZMValue* value = object.value();
      // Entries must be non-array QZMValues that the scalar writer takes; anything else stops the
      // hand-written encoding.
      if (!value || value->isArray()) return false;
      entry.clear();
      if (!appendScalarParameter(entry, entryName, *value)) return false;
      // Each entry becomes a nested parameter (field 6) of its item, and each item a nested
      // parameter of the array.
      appendBytes(item, kParamNested, entry.data(), entry.size());
    }
    appendBytes(out, kParamNested, item.data(), item.size());
  }
  return true;
}

}  // namespace

// Both writers below emit parameters in map order, then the timestamp, then the previous timestamp
// when present, and never the name, so either path gives the same bytes for the same event.
std::optional<foundation::Data> QZMEvent::encodedWithoutName() const {
  const auto timestamp = static_cast<std::uint64_t>(QZMMillisecondsFromSeconds(timestamp_));
  const bool hasPrevious = previousTimestamp_ > DBL_EPSILON;
  const auto previous = hasPrevious ? static_cast<std::uint64_t>(QZMMillisecondsFromSeconds(previousTimestamp_)) : 0;
  // Starts with the timestamp's key byte and varint, plus the previous timestamp's when present;
  // each parameter then adds its key, its length varint and its body.
  std::size_t total = 1 + varintSize(timestamp) + (hasPrevious ? 1 + varintSize(previous) : 0);
  // Each parameter's size is found once: the sizing pass keeps them for the
  // writing pass, for as many parameters as an event may have.
  constexpr std::size_t kKeptSizes = 32;
  std::array<std::size_t, kKeptSizes> sizes;
  // More than 32 parameters, or any array or non-scalar value, switches to the slower path, and
  // the sizes already stored go unused.
  bool scalarsOnly = parameters_.size() <= kKeptSizes;
  std::size_t index = 0;
  for (auto it = parameters_.begin(); scalarsOnly && it != parameters_.end(); ++it, ++index) {
    if (it->second.isArray() || !isWrittenScalar(it->first, it->second)) {
      scalarsOnly = false;
      break;
    }
    sizes[index] = scalarParameterSize(it->first, it->second);
    total += 1 + varintSize(sizes[index]) + sizes[index];
  }
  if (scalarsOnly) {
    // The buffer is exactly total bytes, and the loop below fills it with no bounds checks.
    foundation::Data out(total);
    std::uint8_t* at = out.data();
    index = 0;
    // Same iteration order as the sizing loop, so sizes[index] lines up with each parameter.
    for (const auto& [name, value] : parameters_) {
      *at++ = keyByte(kEventParams, kLengthDelimited);
      at = putVarint(at, sizes[index++]);
      at = putScalarParameter(at, name, value);
    }
    *at++ = keyByte(kEventTimestamp, kVarint);
    at = putVarint(at, timestamp);
    if (hasPrevious) {
      *at++ = keyByte(kEventPreviousTimestamp, kVarint);
      at = putVarint(at, previous);
    }
    return out;
  }

  foundation::Data out, parameter;
  for (const auto& [name, value] : parameters_) {
    // Each parameter is built in a scratch buffer, and only a complete one is appended to out.
    parameter.clear();
    const QZMArray* items = value.isArray() ? value.arrayValue() : nullptr;
    const bool written = items ? appendArrayParameter(parameter, name, *items)
                               : !value.isArray() && appendScalarParameter(parameter, name, value);
    if (!written) {
      // The message path writes, and logs, what it leaves out.
      std::unique_ptr<QZMPBEvent> message = protoEvent();
      // Clearing the name makes the output match the paths above, which never write it; a failure
      // here gives nullopt.
      if (!message || !NANOClearField(message.get(), QZMPBEvent::kName)) return std::nullopt;
      return message->protoBuffer();
    }
    appendBytes(out, kEventParams, parameter.data(), parameter.size());
  }
  appendKey(out, kEventTimestamp, kVarint);
  appendVarint(out, timestamp);
  if (hasPrevious) {
    appendKey(out, kEventPreviousTimestamp, kVarint);
    appendVarint(out, previous);
  }
  return out;
}

QZMEditEvent QZMEvent::editEvent() const {
  const QZMNameMap& publicNames = QZMInternalToPublicEventNameMap();
  // Internal names map to their public names for editing, and unknown names are kept as they are.
  auto mapped = publicNames.find(name_);
  return QZMEditEvent{mapped != publicNames.end() ? mapped->second : name_, timestamp_,
                      QZMEventParametersForEditing(parameters_, false)};
}

// ---- Aggregates ----

std::optional<QZMEventAggregates> QZMEventAggregates::initWithName(std::string name, std::int32_t lifetimeCount,
                                                                   std::int32_t currentBundleCount,
                                                                   std::int32_t currentSessionCount,
                                                                   double lastFireTimestamp) {
  // The name must pass the internal event-name rules and every count must be non-negative;
  // otherwise the result is nullopt.
  if (!QZMDataTypeValidator::isValidInternalEventName(name)) return std::nullopt;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    log(5, 17000, "Failed to create event aggregates object. Received negative count.");
    return std::nullopt;
  }
  QZMEventAggregates aggregates;
  aggregates.name_ = std::move(name);
  aggregates.lifetimeCount_ = lifetimeCount;
  aggregates.currentBundleCount_ = currentBundleCount;
  aggregates.currentSessionCount_ = currentSessionCount;
  aggregates.lastFireTimestamp_ = lastFireTimestamp;
  return aggregates;
}

namespace {

void increment(std::int32_t& count, std::int64_t code, std::string_view message) {
  // At the int32 maximum the count restarts at 0 and logs, rather than overflowing: 2147483647
  // becomes 0.
  if (count == std::numeric_limits<std::int32_t>::max()) {
    count = 0;
    log(5, code, message);
  } else {
    ++count;
  }
}

}  // namespace

void QZMEventAggregates::incrementLifetimeCount() {
  increment(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void QZMEventAggregates::incrementCurrentBundleCount() {
  increment(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void QZMEventAggregates::incrementCurrentSessionCount() {
  increment(currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}
