/*
 * Cleans event parameters before an event is kept and records what was dropped inside those same
 * parameters, as "_err", "_ev" and "_el" entries, keeping only the first problem. The full
 * cleaning walks a dictionary of loose objects. It converts each one to a value, checks names and
 * values against the validator and the remote limits, recurses into arrays of item dictionaries,
 * and ends by capping the number of public names. Two fast paths take parameters that are already
 * plain or typed. They return nullopt as soon as anything would need changing, rather than
 * changing it. Errors can also go out as a separate "_err" event through one registered logger,
 * which is shared state guarded by a mutex.
 */
#include "measurement/model/QZMEventParameters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <mutex>
#include <set>
#include <vector>

#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "platform/foundation/Strings.h"

namespace {

using FailureCode = QZMValidationFailureCode;

// The three error parameters of an event. Name checks and value cleaning write them, and the first
// one written blocks later records.
constexpr const char* kErrorCode = "_err";
constexpr const char* kErrorValue = "_ev";
constexpr const char* kErrorLength = "_el";
// Name text copied into "_ev" for name and array errors is cut to this many characters, followed
// by "...".
constexpr std::int64_t kMaxErrorNameLength = 40;

// Holds the registered logger; every read and write of it goes through the mutex.
struct LoggerSlot {
  std::mutex mutex;
  QZMInternalEventLogger logger;
};

LoggerSlot& loggerSlot() {
  // Allocated once and never deleted, so no destructor of the slot ever runs.
  static auto* slot = new LoggerSlot;
  return *slot;
}

void logInternalEvent(const std::string& name, const QZMDictionary& parameters) {
  // The logger is copied under the lock and called after the lock is released. A logger that
  // itself calls QZMSetInternalEventLogger therefore does not deadlock on the non-recursive mutex,
  // and a replacement made during the call does not affect this call.
  QZMInternalEventLogger logger;
  {
    LoggerSlot& slot = loggerSlot();
    std::lock_guard lock(slot.mutex);
    logger = slot.logger;
  }
  // With no logger registered, the event is silently dropped.
  if (logger) logger("auto", name, parameters);
}

// Characters of text, typed or plain; 0 for anything else.
std::int64_t stringLength(const QZMObject* object) {
  if (object == nullptr) return 0;
  const std::string* text = object->validString();
  if (text == nullptr && object->value() != nullptr) text = object->value()->stringValue();
  // Invalid UTF-8 also counts as 0. Valid text is counted in code points, not bytes, so "é" (two
  // bytes) has length 1.
  if (text == nullptr || !foundation::isValidUTF8(*text)) return 0;
  return static_cast<std::int64_t>(foundation::codePointCount(*text));
}

// What "_el" records: a string's characters or an array's elements.
std::int64_t valueLength(const QZMObject& object) {
  if (const QZMArray* items = object.array()) return static_cast<std::int64_t>(items->size());
  if (const QZMValue* value = object.value(); value && value->arrayValue()) {
    return static_cast<std::int64_t>(value->arrayValue()->size());
  }
  return stringLength(&object);
}

// If any of the three is present, a problem has already been recorded and QZMRecordParameterError
// leaves the parameters alone.
bool hasErrorInformation(const QZMParameters& parameters) {
  return parameters.contains(kErrorCode) || parameters.contains(kErrorValue) || parameters.contains(kErrorLength);
}

// The last step of every cleaning: public names past the limit go, and the
// event says so.
void capParameterCount(QZMParameters& result, bool isItem) {
  // The limits come from the current remote config on every call.
  std::shared_ptr<QZMRemoteConfig> config = QZMRemoteConfig::current();
  if (isItem) {
    const std::int64_t limit = config->maxItemScopedCustomParameters();
    // For items, neither standard item parameters nor underscore names count toward the limit.
    if (QZMCountPublicParameters(result, true) > limit) {
      QZMTrimPublicParameters(result, limit, true);
      // A limit of zero means items may carry no custom parameters, recorded as 23; any other
      // limit records 28. A code set by an earlier problem is kept.
      QZMSetErrorCodeIfAbsent(result, limit == 0 ? 23 : 28);
      QZMMeasurementBase::monitor()->logWithLevel(0, 18016, "Item cannot contain custom parameters");
    }
  } else {
    const std::int64_t limit = config->maxPublicEventParams();
    if (QZMCountPublicParameters(result, false) > limit) {
      // For events, every name without a leading underscore counts. Example: with a limit of 25
      // and 27 public names, the two last in key order are erased, and 5 is recorded if no code
      // was set.
      QZMTrimPublicParameters(result, limit, false);
      QZMSetErrorCodeIfAbsent(result, 5);
      QZMMeasurementBase::monitor()->logWithLevel(
          1, 18017, "Event cannot contain more than " + std::to_string(limit) + " parameters");
    }
  }
}

}  // namespace

// ---- The internal error event ----

QZMInternalEventLogger QZMSetInternalEventLogger(QZMInternalEventLogger logger) {
  // Swaps in the new logger and returns the one it replaced; passing an empty logger unregisters.
  LoggerSlot& slot = loggerSlot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.logger, logger);
  return logger;
}

void QZMLogErrorEvent(std::int64_t code) {
  // Code 0 is "NoError" and sends nothing.
  if (code == 0) return;
  logInternalEvent(kErrorCode, QZMDictionary{{kErrorCode, code}});
}

void QZMLogErrorEventWithName(std::int64_t code, std::optional<std::string_view> name, std::int64_t maxLength,
                              const QZMObject* value) {
  if (code == 0) return;
  QZMParameters parameters{{kErrorCode, QZMValue::initWithInt64(code)}};
  // A length is attached when the value's text is longer than maxLength, and always for codes 4
  // and 7 (InvalidParameterValue and UserPropertyValueTooLong). Example: with maxLength 100, a
  // 150-character value under code 2 gets "_el" = 150; a 20-character value under code 2 gets no
  // "_el".
  const bool showLength = value != nullptr && (stringLength(value) > maxLength || code == 4 || code == 7);
  QZMAddErrorNameAndLength(parameters, name, maxLength, showLength ? value : nullptr);
  logInternalEvent(kErrorCode, QZMDictionaryFromParameters(parameters));
}

// ---- Error information ----

void QZMAddErrorNameAndLength(QZMParameters& parameters, std::optional<std::string_view> name,
                              std::int64_t maxLength, const QZMObject* value) {
  // An earlier "_ev" or "_el" wins; this never overwrites either.
  if (parameters.contains(kErrorValue) || parameters.contains(kErrorLength)) return;
  std::string text;
  // A missing name records "(nil)". Bytes that are not valid UTF-8 record the class name of an
  // object made from them instead of the bytes themselves.
  if (!name) {
    text = "(nil)";
  } else if (!foundation::isValidUTF8(*name)) {
    text = QZMObject(*name).className();
  } else {
    text = std::string(*name);
  }
  // Negative limits act as 0, so any non-empty text becomes just "...". Example: a limit of 40 and
  // a 45-character name keep the first 40 characters plus "...", 43 in all.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 0));
  if (foundation::codePointCount(text) > limit) text = foundation::truncatedToCodePoints(text, limit) + "...";
  parameters.insert_or_assign(kErrorValue, *QZMValue::initWithString(text));
  // "_el" is the value's length in characters or array elements, not the name's length. It is
  // written only when a value is given.
  if (value != nullptr) parameters.insert_or_assign(kErrorLength, QZMValue::initWithInt64(valueLength(*value)));
}

void QZMSetErrorCodeIfAbsent(QZMParameters& parameters, std::int64_t code) {
  // Never replaces an existing code.
  parameters.try_emplace(kErrorCode, QZMValue::initWithInt64(code));
}

void QZMRecordParameterError(QZMParameters& parameters, std::int64_t code, std::optional<std::string_view> name,
                             std::int64_t maxLength, const QZMObject* value) {
  // The first error wins: if any of the three entries exists, none is touched, so code, text and
  // length always describe the same problem.
  if (hasErrorInformation(parameters)) return;
  parameters.insert_or_assign(kErrorCode, QZMValue::initWithInt64(code));
  QZMAddErrorNameAndLength(parameters, name, maxLength, value);
}

void QZMRecordArrayParameterError(QZMParameters& parameters, QZMValidationFailureCode failureCode,
                                  std::string_view paramName, const std::optional<std::string>& eventName) {
  // Only these four array failures are recorded; any other failure leaves the parameters
  // unchanged.
  switch (failureCode) {
    // The event name is recorded here, not the parameter name; an absent event name becomes
    // "(nil)".
    case FailureCode::kArrayOnNonEcommerceEvent: {
      std::optional<std::string_view> name;
      if (eventName) name = *eventName;
      QZMRecordParameterError(parameters, 21, name, kMaxErrorNameLength, nullptr);
      break;
    }
    case FailureCode::kArrayNotNamedItems:
      QZMRecordParameterError(parameters, 20, paramName, kMaxErrorNameLength, nullptr);
      break;
    case FailureCode::kTooManyItems:
      QZMRecordParameterError(parameters, 17, paramName, kMaxErrorNameLength, nullptr);
      break;
    case FailureCode::kNestedArray:
      QZMRecordParameterError(parameters, 22, paramName, kMaxErrorNameLength, nullptr);
      break;
    default:
      break;
  }
}

// ---- Cleaning ----

bool QZMCheckEventParameterName(std::string_view name, bool isPublic, QZMParameters& errors) {
  // A public name must pass both rule sets. The && stops at the first failure, so failure holds
  // the reason from whichever check failed.
  FailureCode failure = FailureCode::kNone;
  const bool valid = (!isPublic || QZMDataTypeValidator::isValidPublicEventParameterName(name, &failure)) &&
                     QZMDataTypeValidator::isValidInternalEventParameterName(name, &failure);
  if (valid) return true;
  // A failure of kNone records nothing, and an existing "_err" blocks a second record.
  if (failure != FailureCode::kNone && !errors.contains(kErrorCode)) {
    // Reserved names get 14; every other failure gets 3.
    const std::int64_t code = failure == FailureCode::kReserved ? 14 : 3;
    const QZMObject nameObject(name);
    // "_el" carries the name's own length only when the name is longer than the 40 characters that
    // "_ev" keeps.
    const bool showLength = foundation::isValidUTF8(name) &&
                            static_cast<std::int64_t>(foundation::codePointCount(name)) > kMaxErrorNameLength;
    QZMRecordParameterError(errors, code, name, kMaxErrorNameLength, showLength ? &nameObject : nullptr);
  }
  return false;
}

std::optional<QZMValue> QZMSanitizedArrayParameter(const QZMArray& array, std::string_view paramName,
                                                   const std::optional<std::string>& eventName, QZMParameters& errors,
                                                   bool isNested, bool isPublic,
                                                   QZMValidationFailureCode* failureCode) {
  // failureCode reports the validator's reason even when the array is accepted.
  FailureCode failure = FailureCode::kNone;
  const bool valid = QZMDataTypeValidator::isValidArrayParamForEvent(
      eventName, paramName, static_cast<std::int64_t>(array.size()), isNested, &failure);
  if (failureCode) *failureCode = failure;
  // Too many items is not fatal. The array is kept, cut to its first kQZMMaxArrayItems elements,
  // and the caller records code 17.
  if (!valid && failure != FailureCode::kTooManyItems) return std::nullopt;
  const std::size_t count = std::min(array.size(), static_cast<std::size_t>(kQZMMaxArrayItems));
  QZMArray items;
  for (std::size_t index = 0; index < count; ++index) {
    const QZMObject& element = array[index];
    if (QZMDataTypeValidator::isValidArrayParamItem(element)) {
      // Each valid element is a dictionary cleaned as an item, with the item limit on custom
      // parameters. An element whose cleaning yields nothing, such as an empty dictionary, is left
      // out.
      std::optional<QZMParameters> item = QZMSanitizedEventParameters(*element.dictionary(), eventName, isPublic, true);
      if (item) items.emplace_back(QZMDictionaryFromParameters(*item));
    } else {
      // Invalid elements are dropped and recorded as code 4 under a name like "items[2]".
      const std::string name = std::string(paramName) + "[" + std::to_string(index) + "]";
      QZMRecordParameterError(errors, 4, name, kMaxErrorNameLength, nullptr);
    }
  }
  // The result may be an empty array when every element was dropped.
  return QZMValue::initWithArray(std::move(items));
}

std::optional<QZMParameters> QZMSanitizedEventParameters(const QZMDictionary& parameters,
                                                         const std::optional<std::string>& eventName, bool isPublic,
                                                         bool isItem) {
  // An empty dictionary gives nullopt here, while both fast paths give an empty result.
  if (parameters.empty()) return std::nullopt;
  // The value rules for internal events apply to the public names of internal events and to any
  // underscore name.
  const bool internalValueRules =
      eventName && (QZMIsPublicNameOfInternalEvent(*eventName) || eventName->starts_with("_"));
  const std::int64_t maxInternalLength = QZMRemoteConfig::current()->maxInternalEventParameterValueLength();

  // removals lists the input names to leave out. replacements collects both error entries and the
  // converted values of untyped inputs, and it overrides the inputs when the two are merged.
  std::set<std::string, std::less<>> removals;
  QZMParameters replacements;
  for (const auto& [name, input] : parameters) {
    // A bad name drops the parameter; its error lands in replacements.
    if (!QZMCheckEventParameterName(name, isPublic, replacements)) {
      removals.insert(name);
      continue;
    }
    // Inputs that cannot become a value are dropped and logged.
    std::optional<QZMValue> value = QZMValue::valueFromObject(&input, true);
    if (!value) {
      removals.insert(name);
      QZMMeasurementBase::monitor()->logWithLevel(
          3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type", input.className());
      continue;
    }
    // Typed inputs are later copied straight from the input; only untyped ones need their
    // converted value kept.
    const bool wasTyped = input.value() != nullptr;
    FailureCode failure = FailureCode::kNone;
    bool accepted = true;
    // Public value rules are checked first; "_ev" is exempt from the internal rules below.
    if (isPublic && !QZMDataTypeValidator::isValidPublicEventParameterValue(*value, &failure)) {
      accepted = false;
    } else if (name == kErrorValue) {
      // Error text from elsewhere is kept, cut to the internal limit unless
      // it was cut to that limit before.
      const std::string* text = value->stringValue();
      if (text && foundation::isValidUTF8(*text)) {
        const auto length = static_cast<std::int64_t>(foundation::codePointCount(*text));
        // Example: with a limit of 100, a 103-character text ending in "..." counts as already cut
        // and is left alone, while a 150-character text is cut and gets "_el" = 150.
        const bool alreadyCut = length == maxInternalLength + 3 && text->ends_with("...");
        if (length > maxInternalLength && !alreadyCut) {
          const QZMObject textObject(*text);
          // Writes the cut text under "_ev" in replacements, unless an earlier error already put
          // "_ev" or "_el" there.
          QZMAddErrorNameAndLength(replacements, *text, maxInternalLength, &textObject);
        }
      }
    } else if (internalValueRules &&
               !QZMDataTypeValidator::isValidInternalEventParameterValue(*value, &failure)) {
      accepted = false;
    } else if (value->isArray() && !wasTyped && value->arrayValue()) {
      // Passing isItem as isNested marks an array found among an item's parameters as nested.
      std::optional<QZMValue> cleaned = QZMSanitizedArrayParameter(*value->arrayValue(), name, eventName,
                                                                   replacements, isItem, isPublic, &failure);
      if (cleaned) {
        value = std::move(cleaned);
      } else {
        // nullopt means the validator refused the array for a reason other than too many items.
        accepted = false;
      }
    }
    if (!accepted) {
      removals.insert(name);
      // Among value failures, only an over-long value is recorded, as code 4 with the text's
      // length. Other refusals drop the parameter without a record unless they are array failures.
      if (failure == FailureCode::kTooLong && !replacements.contains(kErrorCode)) {
        const std::string* text = value->stringValue();
        const std::optional<QZMObject> textObject = text ? std::optional<QZMObject>(*text) : std::nullopt;
        QZMRecordParameterError(replacements, 4, name, kMaxErrorNameLength, textObject ? &*textObject : nullptr);
      }
    }
    // Array failures are recorded even for an accepted array, which is how a cut array gets code
    // 17.
    if (value->isArray() && failure != FailureCode::kNone) {
      QZMRecordArrayParameterError(replacements, failure, name, eventName);
    }
    // A problem already recorded under this name is never overwritten.
    if (accepted && !wasTyped) replacements.try_emplace(name, std::move(*value));
  }

  QZMParameters result;
  // When every input was removed, the result holds only the recorded errors.
  if (removals.size() == parameters.size()) {
    result = std::move(replacements);
  } else {
    // Otherwise the kept typed inputs are copied first and replacements are laid over them, so
    // converted values and error entries win over inputs with the same name.
    for (const auto& [name, input] : parameters) {
      if (removals.contains(name) || input.value() == nullptr) continue;
      result.emplace(name, *input.value());
    }
    for (auto& [name, value] : replacements) result.insert_or_assign(name, std::move(value));
  }

  // Trimming runs last, so the error entries and converted arrays are in place before public names
  // are counted; underscore names are never trimmed.
  capParameterCount(result, isItem);
  return result;
}

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The bytes a plain name may hold: letters, digits and underscores.
constexpr std::array<bool, 256> kPlainNameBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    bytes[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return bytes;
}();

// An ASCII name the name rules take without a word: one to 40 letters,
// digits and underscores, and for a public name a letter first and no
// reserved prefix. Any other name is left to the full checks.
bool isPlainlyValidParameterName(std::string_view name, bool isPublic) {
  // Failing here is not a rejection. The fast paths simply give up and return nullopt.
  if (name.empty() || static_cast<std::int64_t>(name.size()) > kQZMMaxEventParameterNameLength) return false;
  for (char c : name) {
    if (!kPlainNameBytes[static_cast<unsigned char>(c)]) return false;
  }
  // Internal names may start with an underscore or a digit. Public ones must start with a letter
  // and avoid the validator's reserved prefixes.
  return !isPublic || (isAsciiLetter(name.front()) && !QZMDataTypeValidator::hasReservedPrefixes(name));
}

// Whether every byte is below 0x80, eight at a time.
bool isAscii(std::string_view text) {
  const char* at = text.data();
  std::size_t left = text.size();
  std::uint64_t high = 0;
  // Bytes are ORed together eight at a time, and memcpy reads each block without alignment or
  // aliasing concerns. The high bit of any lane survives the OR, so the mask test works whatever
  // the byte order.
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    high |= word;
  }
  // The remaining 0 to 7 bytes are ORed in one at a time.
  for (; left > 0; ++at, --left) high |= static_cast<unsigned char>(*at);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

// All or nothing. Either every parameter passes unchanged and the converted map is returned, or
// nullopt comes back and nothing is logged or recorded.
std::optional<QZMParameters> QZMSanitizedPlainEventParameters(std::span<const QZMPlainParameter> parameters,
                                                              std::string_view eventName, bool isPublic) {
  QZMParameters result;
  // Empty input gives a valid, empty result.
  if (parameters.empty()) return result;
  const bool internalValueRules =
      QZMIsPublicNameOfInternalEvent(eventName) || eventName.starts_with("_");
  const std::shared_ptr<QZMRemoteConfig> config = QZMRemoteConfig::current();
  // Each limit is read only under the rules that use it.
  const std::int64_t maxPublicLength = isPublic ? config->maxPublicEventParameterValueLength() : 0;
  const std::int64_t maxInternalLength = internalValueRules ? config->maxInternalEventParameterValueLength() : 0;
  std::int64_t publicNames = 0;
  const QZMPlainParameter* previous = nullptr;
  for (const QZMPlainParameter& parameter : parameters) {
    const std::string_view name = parameter.name;
    // Names must be strictly ascending, so an unsorted list or a duplicate name gives nullopt.
    // This also keeps the end hint used below correct.
    if (previous && !(previous->name < name)) return std::nullopt;
    previous = &parameter;
    // "_ev" is error text from elsewhere, with rules of its own.
    if (!isPlainlyValidParameterName(name, isPublic) || name == kErrorValue) return std::nullopt;
    // Counts public names for the limit checked after the loop.
    if (name.front() != '_') ++publicNames;
    auto add = [&](QZMValue value) {
      result.emplace_hint(result.end(), std::piecewise_construct, std::forward_as_tuple(name),
                          std::forward_as_tuple(std::move(value)));
    };
    switch (parameter.kind) {
      // Booleans become the integers 1 and 0.
      case QZMPlainParameter::Kind::boolean: add(QZMValue::initWithInt64(parameter.boolean ? 1 : 0)); break;
      case QZMPlainParameter::Kind::integer: add(QZMValue::initWithInt64(parameter.integer)); break;
      case QZMPlainParameter::Kind::floating: add(QZMValue::initWithDouble(parameter.floating)); break;
      case QZMPlainParameter::Kind::text: {
        // ASCII, as texts nearly always are, is valid and a character a byte.
        const bool ascii = isAscii(parameter.text);
        // Non-ASCII text must be valid UTF-8 and is counted in code points.
        if (!ascii && !foundation::isValidUTF8(parameter.text)) return std::nullopt;
        const auto length = static_cast<std::int64_t>(ascii ? parameter.text.size()
                                                            : foundation::codePointCount(parameter.text));
        // Both limits apply when both rule sets do. Example: with a public limit of 100, a
        // 101-character text gives nullopt rather than a cut or an error record.
        if ((isPublic && length > maxPublicLength) || (internalValueRules && length > maxInternalLength)) {
          return std::nullopt;
        }
        add(QZMValue::initWithValueType(QZMValueType::kString, std::string(parameter.text)));
        break;
      }
    }
  }
  // Too many public names gives nullopt instead of trimming.
  if (publicNames > config->maxPublicEventParams()) return std::nullopt;
  return result;
}

std::optional<QZMParameters> QZMSanitizedTypedEventParameters(const QZMParameters& parameters,
                                                              std::string_view eventName, bool isPublic) {
  // Unlike the full cleaning, empty input gives an empty map.
  if (parameters.empty()) return QZMParameters{};
  const bool internalValueRules = QZMIsPublicNameOfInternalEvent(eventName) || eventName.starts_with("_");
  const std::shared_ptr<QZMRemoteConfig> config = QZMRemoteConfig::current();
  const std::int64_t maxPublicLength = isPublic ? config->maxPublicEventParameterValueLength() : 0;
  const std::int64_t maxInternalLength = internalValueRules ? config->maxInternalEventParameterValueLength() : 0;
  for (const auto& [name, value] : parameters) {
    // Uses the same name checks as the plain path, including refusing "_ev".
    if (!isPlainlyValidParameterName(name, isPublic) || name == kErrorValue) return std::nullopt;
    // Only texts have limits, and only under the public or internal rules.
    if (!value.isString() || (!isPublic && !internalValueRules)) continue;
    const std::string* text = value.stringValue();
    // A value typed as a string but holding no text gives nullopt.
    if (!text) return std::nullopt;
    const bool ascii = isAscii(*text);
    if (!ascii && !foundation::isValidUTF8(*text)) return std::nullopt;
    const auto length = static_cast<std::int64_t>(ascii ? text->size() : foundation::codePointCount(*text));
    if ((isPublic && length > maxPublicLength) || (internalValueRules && length > maxInternalLength)) {
      return std::nullopt;
    }
  }
  // The input is copied. Unlike the plain path, too many public names are trimmed and recorded as
  // code 5 rather than refused.
  QZMParameters result = parameters;
  capParameterCount(result, false);
  return result;
}

namespace {

// A name counts when it is a non-empty string that does not start with an underscore and, inside
// an item, is not a standard item parameter. An empty name logs and does not count.
bool isCounted(std::string_view name, bool isItem) {
  return QZMIsPublicName(name) && !(isItem && QZMIsStandardItemParameterName(name));
}

}  // namespace

std::int64_t QZMCountPublicParameters(const QZMParameters& parameters, bool isItem) {
  std::int64_t count = 0;
  for (const auto& entry : parameters) count += isCounted(entry.first, isItem) ? 1 : 0;
  return count;
}

// Walks backwards from the last key, erasing counted entries until the count is within the limit
// and stepping over uncounted ones. Example: with a limit of 2, counted "a", "b", "c" and
// uncounted "_x", "c" is erased and "_x" stays. A negative limit erases every counted entry.
void QZMTrimPublicParameters(QZMParameters& parameters, std::int64_t limit, bool isItem) {
  std::int64_t count = QZMCountPublicParameters(parameters, isItem);
  auto it = parameters.end();
  while (count > limit && it != parameters.begin()) {
    --it;
    if (isCounted(it->first, isItem)) {
      // erase returns the element after the erased one, and the next --it steps back from there,
      // so no entry is skipped.
      it = parameters.erase(it);
      --count;
    }
  }
}

// The event form of the trim, where every public name counts.
void QZMTrimEventParameters(QZMParameters& parameters, std::int64_t limit) {
  QZMTrimPublicParameters(parameters, limit, false);
}

bool QZMValidateValueAndCurrency(QZMParameters& parameters) {
  auto value = parameters.find("value");
  // Without a "value" there is nothing to check, and the parameters pass.
  if (value == parameters.end()) return true;
  const std::int64_t maxLength = QZMRemoteConfig::current()->maxInternalEventParameterValueLength();
  // A non-numeric value is removed and recorded as 18 under "value", unless an earlier problem is
  // already recorded.
  if (!QZMDataTypeValidator::isValidNumericValue(value->second)) {
    parameters.erase(value);
    QZMRecordParameterError(parameters, 18, "value", maxLength, nullptr);
    return false;
  }
  auto currency = parameters.find("currency");
  // A missing currency is checked as a null input, so the validator decides whether that passes.
  const bool validCurrency = currency != parameters.end()
                                 ? QZMDataTypeValidator::isValidCurrencyCode(currency->second)
                                 : QZMDataTypeValidator::isValidCurrencyCode(nullptr);
  if (!validCurrency) {
    QZMMeasurementBase::monitor()->logWithLevel(3, 18014,
                                                "Value parameter discarded. You must also supply a 3-letter ISO_4217 "
                                                "currency code in the currency parameter.");
    // The value is removed by key and 19 is recorded under "currency"; a failing currency itself
    // stays in place.
    parameters.erase("value");
    QZMRecordParameterError(parameters, 19, "currency", maxLength, nullptr);
    return false;
  }
  // True when value and currency both passed.
  return true;
}
