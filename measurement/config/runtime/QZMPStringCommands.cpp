// The methods a program can call on a string. Lengths, indexes and
// positions count UTF-16 code units, so a character outside the basic plane
// is two units and a method may cut it in half. Every result is a new value;
// the receiver never changes. Searches charge the run for the text they
// scan before they scan it, copies at the rate of text copied whole, and
// regular expressions are compiled, kept and charged by the runtime's
// pattern cache as their searches go.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPStandardCommands.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/foundation/Strings.h"

namespace {

std::u16string_view textOf(const QZMPRuntimeValue& receiver) { return receiver.asString()->view(); }

void chargeScan(std::size_t units) {
  QZMPMeter::work((units + kQZMPElementsPerInstruction - 1) / kQZMPElementsPerInstruction);
}

QZMPRuntimeValue newString(std::u16string_view text, QZMPError& error) {
  QZMPRef<QZMPStringValue> string = QZMPStringValue::withUTF16(text, error);
  return error ? QZMPRuntimeValue() : QZMPRuntimeValue(std::move(string));
}

// The argument's string value, or `absent` when there is no such argument.
bool stringArgument(QZMPArguments arguments, std::size_t index, std::u16string_view absent,
                    QZMPRef<QZMPStringValue>& out, QZMPError& error) {
  out = index < arguments.size() ? arguments[index].stringValueOrError(error) : QZMPStringValue::withUTF16(absent);
  return !error;
}

// The integer part of the argument's number value, or `absent`.
bool integerArgument(QZMPArguments arguments, std::size_t index, double absent, double& out, QZMPError& error) {
  if (index >= arguments.size()) {
    out = absent;
    return true;
  }
  const double number = arguments[index].doubleValueOrError(error);
  out = QZMPIntegerPart(number);
  return !error;
}

std::size_t clampToLength(double position, std::size_t length) {
  if (!(position > 0)) return 0;  // NaN too
  return position >= static_cast<double>(length) ? length : static_cast<std::size_t>(position);
}

// A position counted from the end when negative.
std::size_t relativePosition(double position, std::size_t length) {
  return position < 0 ? clampToLength(position + static_cast<double>(length), length) : clampToLength(position, length);
}

// First occurrence of a non-empty needle in the first `size` units of a
// text, at or after `from`, in time linear in the text whatever the needle
// (a failure table, not plain backtracking); `at` reads both, so that a
// search backwards reads them from their ends. Each unit looked at counts
// as a step of the run.
template <class TextAt, class NeedleAt>
std::size_t firstOccurrence(TextAt textAt, std::size_t size, NeedleAt needleAt, std::size_t needleSize,
                            std::size_t from) {
  if (needleSize > size - from) return std::u16string_view::npos;
  std::vector<std::size_t, QZMPMeteredAllocator<std::size_t>> border(needleSize, 0);
  for (std::size_t i = 1, k = 0; i < needleSize; ++i) {
    QZMPMeter::step();
    while (k > 0 && needleAt(i) != needleAt(k)) k = border[k - 1];
    if (needleAt(i) == needleAt(k)) ++k;
    border[i] = k;
  }
  for (std::size_t i = from, k = 0; i < size; ++i) {
    QZMPMeter::step();
    while (k > 0 && textAt(i) != needleAt(k)) k = border[k - 1];
    if (textAt(i) == needleAt(k)) ++k;
    if (k == needleSize) return i + 1 - needleSize;
  }
  return std::u16string_view::npos;
}

std::size_t findForward(std::u16string_view text, std::u16string_view needle, std::size_t from) {
  if (needle.size() > text.size() - from) return std::u16string_view::npos;
  if (needle.size() <= 16) {
    // A plain search backtracks up to the needle's length at each position:
    // cheap for a short needle, and done in stretches that overlap by it.
    for (std::size_t at = from;; at += kQZMPStretchItems) {
      const std::size_t end = std::min(text.size(), at + kQZMPStretchItems + needle.size() - 1);
      const std::size_t found = text.substr(0, end).find(needle, at);
      if (found != std::u16string_view::npos || end == text.size()) return found;
      QZMPMeter::step(kQZMPStepsPerLook);
    }
  }
  return firstOccurrence([&](std::size_t i) { return text[i]; }, text.size(),
                         [&](std::size_t i) { return needle[i]; }, needle.size(), from);
}

// Last occurrence lying wholly within the first `end` units: the first one
// of the needle read backwards in the text read backwards from there.
std::size_t findBackward(std::u16string_view text, std::u16string_view needle, std::size_t end) {
  if (needle.size() > end) return std::u16string_view::npos;
  const std::size_t found = firstOccurrence([&](std::size_t i) { return text[end - 1 - i]; }, end,
                                            [&](std::size_t i) { return needle[needle.size() - 1 - i]; },
                                            needle.size(), 0);
  return found == std::u16string_view::npos ? found : end - found - needle.size();
}

// The first match of the pattern anywhere in the text. A pattern that does
// not compile, or a search past the engine's limits, is the run's error.
std::optional<foundation::RegularExpression::Range> firstRegexMatch(const QZMPStringValue& pattern,
                                                                    std::u16string_view text, QZMPScope& scope,
                                                                    QZMPError& error) {
  if (QZMPRuntime* runtime = scope.runtime()) return runtime->patterns().firstMatch(pattern, text, error);
  QZMPPatternCache patterns;
  return patterns.firstMatch(pattern, text, error);
}

QZMPRuntimeValue charAt(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  double index = 0;
  if (!integerArgument(arguments, 0, 0, index, error)) return QZMPRuntimeValue();
  if (index < 0 || index >= static_cast<double>(text.size())) return QZMPRuntimeValue::string(u"");
  return QZMPRuntimeValue::string(text.substr(static_cast<std::size_t>(index), 1));
}

QZMPRuntimeValue concat(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&,
                        QZMPError& error) {
  QZMPMeter::workOnTextCopy(textOf(receiver).size());
  QZMPTextBuffer result;
  QZMPAppendText(result, textOf(receiver));
  for (const QZMPRuntimeValue& argument : arguments) {
    const QZMPRef<QZMPStringValue> part = argument.stringValueOrError(error);
    if (error) return QZMPRuntimeValue();
    if (result.size() + part->length() > kQZMPMaxStringLength) {
      error.set(QZMPGlintErrorTooLarge);
      return QZMPRuntimeValue();
    }
    QZMPMeter::workOnTextCopy(part->length());
    QZMPAppendText(result, part->view());
  }
  return newString(result, error);
}

QZMPRuntimeValue hasOwnProperty(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&,
                                QZMPError& error) {
  const QZMPRef<QZMPStringValue> name = arguments[0].stringValueOrError(error);
  if (error) return QZMPRuntimeValue();
  if (name->equals(u"length")) return QZMPRuntimeValue::boolean(true);
  const double index = arguments[0].doubleValueOrError(error);
  if (error) return QZMPRuntimeValue();
  return QZMPRuntimeValue::boolean(index >= 0 && std::trunc(index) == index &&
                                   index < static_cast<double>(textOf(receiver).size()));
}

QZMPRuntimeValue indexOf(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&,
                         QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  QZMPRef<QZMPStringValue> search;
  double start = 0;
  if (!stringArgument(arguments, 0, u"undefined", search, error) ||
      !integerArgument(arguments, 1, 0, start, error)) {
    return QZMPRuntimeValue();
  }
  const std::size_t from = clampToLength(start, text.size());
  if (search->length() == 0) return QZMPRuntimeValue::number(-1);
  chargeScan(text.size() - from);
  const std::size_t found = findForward(text, search->view(), from);
  return QZMPRuntimeValue::number(found == std::u16string_view::npos ? -1 : static_cast<double>(found));
}

QZMPRuntimeValue lastIndexOf(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&,
                             QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  QZMPRef<QZMPStringValue> search;
  if (!stringArgument(arguments, 0, u"undefined", search, error)) return QZMPRuntimeValue();
  double position = std::numeric_limits<double>::infinity();
  if (arguments.size() >= 2) {
    const double number = arguments[1].doubleValueOrError(error);
    if (error) return QZMPRuntimeValue();
    if (!std::isnan(number)) position = QZMPIntegerPart(number);
  }
  if (search->length() == 0) return QZMPRuntimeValue::number(-1);
  const std::size_t clamped = clampToLength(position, text.size());
  const std::size_t end = std::min(text.size(), clamped + search->length());
  chargeScan(end);
  const std::size_t found = findBackward(text, search->view(), end);
  return QZMPRuntimeValue::number(found == std::u16string_view::npos ? -1 : static_cast<double>(found));
}

QZMPRuntimeValue match(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope& scope,
                       QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  QZMPRef<QZMPStringValue> pattern;
  if (!stringArgument(arguments, 0, u"", pattern, error)) return QZMPRuntimeValue();
  if (pattern->length() == 0) {
    const QZMPRuntimeValue empty = QZMPRuntimeValue::string(u"");
    return QZMPRuntimeValue(QZMPObjectManager::arrayValueWithArray({&empty, 1}, scope));
  }
  const auto found = firstRegexMatch(*pattern, text, scope, error);
  if (error) return QZMPRuntimeValue();
  if (!found) return QZMPRuntimeValue::null();
  const QZMPRuntimeValue matched = QZMPRuntimeValue::string(text.substr(found->location, found->length));
  return QZMPRuntimeValue(QZMPObjectManager::arrayValueWithArray({&matched, 1}, scope));
}

QZMPRuntimeValue replace(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope& scope,
                         QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  QZMPRef<QZMPStringValue> pattern;
  if (!stringArgument(arguments, 0, u"undefined", pattern, error)) return QZMPRuntimeValue();
  chargeScan(text.size());
  const std::size_t at = pattern->length() == 0 ? 0 : findForward(text, pattern->view(), 0);
  if (at == std::u16string_view::npos) return receiver;

  QZMPRef<QZMPStringValue> replacement;
  if (arguments.size() < 2) {
    replacement = QZMPStringValue::withASCII("undefined");
  } else if (QZMPFunctionValue* function = arguments[1].asFunction()) {
    const QZMPRef<QZMPFunctionValue> held(function);
    const QZMPRuntimeValue callArguments[] = {QZMPRuntimeValue(pattern), QZMPRuntimeValue::number(double(at)),
                                              receiver};
    const QZMPRuntimeValue result = function->invokeWithArguments(callArguments, scope, error);
    if (error) return QZMPRuntimeValue();
    replacement = result.stringValueOrError(error);
  } else {
    replacement = arguments[1].stringValueOrError(error);
  }
  if (error) return QZMPRuntimeValue();

  if (text.size() - pattern->length() + replacement->length() > kQZMPMaxStringLength) {
    error.set(QZMPGlintErrorTooLarge);
    return QZMPRuntimeValue();
  }
  QZMPTextBuffer result;
  result.reserve(text.size() - pattern->length() + replacement->length());
  QZMPAppendText(result, text.substr(0, at));
  QZMPAppendText(result, replacement->view());
  QZMPAppendText(result, text.substr(at + pattern->length()));
  return newString(result, error);
}

QZMPRuntimeValue search(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope& scope,
                        QZMPError& error) {
  QZMPRef<QZMPStringValue> pattern;
  if (!stringArgument(arguments, 0, u"undefined", pattern, error)) return QZMPRuntimeValue();
  if (pattern->length() == 0) return QZMPRuntimeValue::number(0);
  const auto found = firstRegexMatch(*pattern, textOf(receiver), scope, error);
  if (error) return QZMPRuntimeValue();
  return QZMPRuntimeValue::number(found ? static_cast<double>(found->location) : -1);
}

QZMPRuntimeValue slice(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&,
                       QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  double start = 0;
  double end = 0;
  if (!integerArgument(arguments, 0, 0, start, error) ||
      !integerArgument(arguments, 1, static_cast<double>(text.size()), end, error)) {
    return QZMPRuntimeValue();
  }
  const std::size_t from = relativePosition(start, text.size());
  const std::size_t to = relativePosition(end, text.size());
  if (to <= from) return QZMPRuntimeValue::string(u"");
  QZMPMeter::workOnTextCopy(to - from);
  return QZMPRuntimeValue::string(text.substr(from, to - from));
}

QZMPRuntimeValue split(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope& scope,
                       QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  if (text.empty() || arguments.empty()) {
    return QZMPRuntimeValue(QZMPObjectManager::arrayValueWithArray({&receiver, 1}, scope));
  }
  const QZMPRef<QZMPStringValue> separator = arguments[0].stringValueOrError(error);
  if (error) return QZMPRuntimeValue();
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (arguments.size() >= 2) {
    const double number = arguments[1].doubleValueOrError(error);
    if (error) return QZMPRuntimeValue();
    limit = QZMPToUint32(number);
  }

  QZMPSlots pieces;
  const auto add = [&](std::u16string_view piece) {
    if (pieces.size() >= kQZMPMaxArrayLength) {
      error.set(QZMPGlintErrorTooLarge);
      return false;
    }
    QZMPMeter::step();
    QZMPPushSlot(pieces, QZMPRuntimeValue::string(piece));
    return true;
  };
  chargeScan(text.size());
  const std::u16string_view sep = separator->view();
  if (sep.empty()) {
    for (std::size_t i = 0; i < text.size() && pieces.size() < limit; ++i) {
      if (!add(text.substr(i, 1))) return QZMPRuntimeValue();
    }
  } else {
    std::size_t begin = 0;
    while (pieces.size() < limit) {
      const std::size_t found = findForward(text, sep, begin);
      if (!add(text.substr(begin, found == std::u16string_view::npos ? std::u16string_view::npos : found - begin))) {
        return QZMPRuntimeValue();
      }
      if (found == std::u16string_view::npos) break;
      begin = found + sep.size();
    }
  }
  return QZMPRuntimeValue(QZMPObjectManager::arrayValueWithSlots(std::move(pieces), scope));
}

QZMPRuntimeValue substring(const QZMPRuntimeValue& receiver, QZMPArguments arguments, QZMPScope&,
                           QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  double start = 0;
  double end = 0;
  if (!integerArgument(arguments, 0, 0, start, error) ||
      !integerArgument(arguments, 1, static_cast<double>(text.size()), end, error)) {
    return QZMPRuntimeValue();
  }
  const std::size_t a = clampToLength(start, text.size());
  const std::size_t b = clampToLength(end, text.size());
  const std::size_t from = std::min(a, b);
  QZMPMeter::workOnTextCopy(std::max(a, b) - from);
  return QZMPRuntimeValue::string(text.substr(from, std::max(a, b) - from));
}

// Whether the case of a text cut before `at` maps as the whole does. Every
// mapping that looks at a unit's neighbours (a final sigma, the dots of
// i and j in some languages) looks past units that are marks or ignored by
// casing to the first one that is not; two ASCII units that are neither
// end every such look on their own side. Uppercasing in no particular
// language looks at no neighbour: any place outside a surrogate pair will
// do.
bool isCaseCut(std::u16string_view text, std::size_t at, bool contextFree) {
  const auto plain = [](char16_t unit) {
    return unit < 0x80 && unit != u'\'' && unit != u'.' && unit != u':' && unit != u'^' && unit != u'`';
  };
  if (contextFree) return !((text[at - 1] & 0xFC00) == 0xD800 && (text[at] & 0xFC00) == 0xDC00);
  return plain(text[at - 1]) && plain(text[at]);
}

QZMPRuntimeValue mapCase(const QZMPRuntimeValue& receiver, bool upper, bool localised, QZMPError& error) {
  const std::u16string_view text = textOf(receiver);
  const std::string locale = localised ? foundation::currentLocaleIdentifier() : std::string();
  chargeScan(text.size());
  // The mapped text is made by the platform, outside the meter: held while
  // it lives at the most it can take (a unit can map to three).
  const std::size_t mappedBytes = 3 * text.size() * sizeof(char16_t);
  if (!QZMPMeter::mayAllocate(mappedBytes, error)) return QZMPRuntimeValue();
  const QZMPMeter::Held held(mappedBytes);
  // Mapped in stretches cut where no mapping looks across, the net looked
  // at between them. A text with no such place maps in one step.
  const bool contextFree = upper && !localised;
  std::u16string mapped;
  for (std::size_t from = 0; from < text.size();) {
    if (from != 0) QZMPMeter::goOn();
    std::size_t to = std::min(text.size(), from + kQZMPStretchItems);
    while (to < text.size() && !isCaseCut(text, to, contextFree)) {
      ++to;
      QZMPMeter::step();
    }
    const std::u16string_view piece = text.substr(from, to - from);
    mapped += upper ? foundation::uppercased(piece, locale.c_str()) : foundation::lowercased(piece, locale.c_str());
    from = to;
  }
  return newString(mapped, error);
}

QZMPRuntimeValue toLowerCase(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError& error) {
  return mapCase(receiver, false, false, error);
}
QZMPRuntimeValue toLocaleLowerCase(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError& error) {
  return mapCase(receiver, false, true, error);
}
QZMPRuntimeValue toUpperCase(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError& error) {
  return mapCase(receiver, true, false, error);
}
QZMPRuntimeValue toLocaleUpperCase(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError& error) {
  return mapCase(receiver, true, true, error);
}

QZMPRuntimeValue toString(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError&) {
  return QZMPRuntimeValue::string(textOf(receiver));
}

QZMPRuntimeValue trim(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError&) {
  const std::u16string_view text = textOf(receiver);
  chargeScan(text.size());
  return QZMPRuntimeValue::string(QZMPTrimWhiteSpace(text));
}

constexpr QZMPMethod kStringMethods[] = {
    {u"charAt", &charAt, QZMPArity::atMost(1)},
    {u"concat", &concat, QZMPArity::any()},
    {u"hasOwnProperty", &hasOwnProperty, QZMPArity::exactly(1)},
    {u"indexOf", &indexOf, QZMPArity::atMost(2)},
    {u"lastIndexOf", &lastIndexOf, QZMPArity::atMost(2)},
    {u"match", &match, QZMPArity::atMost(1)},
    {u"replace", &replace, QZMPArity::atMost(2)},
    {u"search", &search, QZMPArity::atMost(1)},
    {u"slice", &slice, QZMPArity::atMost(2)},
    {u"split", &split, QZMPArity::atMost(2)},
    {u"substring", &substring, QZMPArity::atMost(2)},
    {u"toLowerCase", &toLowerCase, QZMPArity::exactly(0)},
    {u"toLocaleLowerCase", &toLocaleLowerCase, QZMPArity::exactly(0)},
    {u"toUpperCase", &toUpperCase, QZMPArity::exactly(0)},
    {u"toLocaleUpperCase", &toLocaleUpperCase, QZMPArity::exactly(0)},
    {u"toString", &toString, QZMPArity::exactly(0)},
    {u"trim", &trim, QZMPArity::exactly(0)},
};

}  // namespace

std::span<const QZMPMethod> QZMPStringMethods() { return kStringMethods; }
