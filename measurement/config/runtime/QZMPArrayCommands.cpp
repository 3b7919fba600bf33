// The methods a program calls on arrays. Callbacks may change the receiver
// while a method walks it: walks take the count once and test each index
// for presence when its turn comes, and values handed to callbacks are
// copies, never the array's live slots.
#include <cmath>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPStandardCommands.h"

namespace {

using V = QZMPRuntimeValue;

// Assumes that the receiver holds an array, since the pointer from asArray is dereferenced without
// a check.
QZMPArrayValue& arrayOf(const V& receiver) { return *receiver.asArray(); }

// Sets the argument-kind error and returns null when the value is not a function. Every caller
// returns an empty value on null.
QZMPFunctionValue* callbackOf(const V& value, QZMPError& error) {
  QZMPFunctionValue* function = value.asFunction();
  if (function == nullptr) error.set(QZMPGlintErrorArgumentKind);
  return function;
}

V call(QZMPFunctionValue& callback, std::initializer_list<V> arguments, QZMPScope& scope, QZMPError& error) {
  // Holds a QZMPRef to the callback for the length of the call.
  const QZMPRef<QZMPFunctionValue> pinned(&callback);
  return pinned->invokeWithArguments(std::span<const V>(arguments.begin(), arguments.size()), scope, error);
}

// What a visit does with one callback result: false ends the visit.
enum class Visit { forEach, every, some, filter, map };

// Runs one walk for every, some, filter, map and forEach. Elements added during the walk are not
// reached, and elements removed before their turn are skipped. For example, filter over [1, hole,
// 3] with an always-true callback gives [1, 3].
template <Visit visit>
V visitElements(const V& receiver, QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPFunctionValue* callback = callbackOf(arguments[0], error);
  if (callback == nullptr) return V();
  const QZMPArrayValue& array = arrayOf(receiver);
  QZMPRef<QZMPArrayValue> made;
  // Only filter and map build a result array. The other visits never touch `made`.
  if constexpr (visit == Visit::filter || visit == Visit::map) made = QZMPObjectManager::arrayValueWithScope(scope);
  const std::size_t count = array.count();
  for (std::size_t i = 0; i < count; ++i) {
    if (!array.isPresent(i)) continue;
    const V element = array.elementAt(i);
    const V index = V::number(static_cast<double>(i));
    const V result = call(*callback, {element, index, receiver}, scope, error);
    if (error) return V();
    if constexpr (visit == Visit::map) {
      // map writes at the source index, so skipped positions become holes through growTo. map over
      // [1, hole, 3] gives a length of 3 with a hole at 1.
      made->setValue(result, index, error);
      if (error) return V();
    } else if constexpr (visit != Visit::forEach) {
      // Converting a result to a boolean can fail, and the failure ends the visit with the error
      // set.
      const bool truth = result.booleanValueOrError(error);
      if (error) return V();
      if constexpr (visit == Visit::every) {
        if (!truth) return V::boolean(false);
      } else if constexpr (visit == Visit::some) {
        if (truth) return V::boolean(true);
      } else {
        if (truth) {
          made->appendElements(std::span<const V>(&element, 1), error);
          if (error) return V();
        }
      }
    }
  }
  // Reaching here means every did not meet a false and some did not meet a true.
  if constexpr (visit == Visit::every) return V::boolean(true);
  if constexpr (visit == Visit::some) return V::boolean(false);
  if constexpr (visit == Visit::filter || visit == Visit::map) return V(std::move(made));
  return V();
}

// `fromTheRight` sets the direction and the starting index. A control value given as the initial
// value is rejected.
template <bool fromTheRight>
V reduce(const V& receiver, QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPFunctionValue* callback = callbackOf(arguments[0], error);
  if (callback == nullptr) return V();
  if (arguments.size() > 1 && arguments[1].isControl()) {
    error.set(QZMPGlintErrorArgumentKind);
    return V();
  }
  const QZMPArrayValue& array = arrayOf(receiver);
  // The count is signed so that the index can step to -1 when walking from the right.
  const auto count = static_cast<std::int64_t>(array.count());
  const std::int64_t step = fromTheRight ? -1 : 1;
  std::int64_t i = fromTheRight ? count - 1 : 0;
  auto inRange = [&](std::int64_t index) { return index >= 0 && index < count; };

  V accumulator;
  // Without an initial value, the first present element seeds the accumulator. For [hole, 5, 7],
  // the accumulator starts at 5 and the callback gets (5, 7, 2, receiver). An array of holes only
  // gives the reduce-of-empty error.
  if (arguments.size() > 1) {
    accumulator = arguments[1];
  } else {
    while (inRange(i) && !array.isPresent(static_cast<std::size_t>(i))) i += step;
    if (!inRange(i)) {
      error.set(QZMPGlintErrorReduceOfEmpty);
      return V();
    }
    accumulator = array.elementAt(static_cast<std::size_t>(i));
    i += step;
  }
  for (; inRange(i); i += step) {
    if (!array.isPresent(static_cast<std::size_t>(i))) continue;
    const V element = array.elementAt(static_cast<std::size_t>(i));
    accumulator = call(*callback, {accumulator, element, V::number(static_cast<double>(i)), receiver}, scope, error);
    if (error) return V();
  }
  return accumulator;
}

// Builds a new array holding the receiver's slots followed by each argument. Array arguments are
// spread, and any other argument becomes one element.
V concat(const V& receiver, QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPRef<QZMPArrayValue> made = QZMPObjectManager::arrayValueWithScope(scope);
  if (!made->concat(receiver, error)) return V();
  for (const V& argument : arguments) {
    if (!made->concat(argument, error)) return V();
  }
  return made;
}

// Keys that are not numbers are converted to text first, and "length" is always reported as
// present. Numbers go straight to hasProperty.
V hasOwnProperty(const V& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  if (!arguments[0].isNumber()) {
    const QZMPRef<QZMPStringValue> name = arguments[0].stringValueOrError(error);
    if (error) return V();
    if (name->equals(u"length")) return V::boolean(true);
  }
  const bool present = arrayOf(receiver).hasProperty(arguments[0], error);
  return error ? V() : V::boolean(present);
}

// The searched value, charging comparisons of long strings by their text.
const V& needleOf(QZMPArguments arguments, const QZMPArrayValue& array) {
  // Never destroyed: a program may still run while the process ends.
  static const V& undefined = *new V;
  // With no argument, the search looks for undefined.
  if (arguments.empty()) return undefined;
  if (const QZMPStringValue* text = arguments[0].asString()) {
    // Only strings of at least kQZMPCodeUnitsPerInstruction units are charged, by array count
    // times string length.
    if (text->length() >= kQZMPCodeUnitsPerInstruction) QZMPMeter::workOnTextCopy(array.count() * text->length());
  }
  return arguments[0];
}

// With five elements, a start of -2 becomes 3, -9 becomes 0, and 5 or more returns -1 without
// scanning.
V indexOf(const V& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const QZMPArrayValue& array = arrayOf(receiver);
  const auto count = static_cast<std::int64_t>(array.count());
  std::int64_t start = 0;
  if (arguments.size() > 1) {
    start = QZMPClampedInteger(QZMPNumberOperand(arguments[1], error));
    if (error) return V();
  }
  if (start >= count) return V::number(-1);
  if (start < 0) start = std::max<std::int64_t>(start + count, 0);
  const std::int64_t found = array.indexOfValue(needleOf(arguments, array), start, error);
  return error ? V() : V::number(static_cast<double>(found));
}

// A NaN fromIndex keeps the default of count - 1. With five elements, -2 becomes 3 and -9 becomes
// -4, which returns -1, while 10 is capped at 4.
V lastIndexOf(const V& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const QZMPArrayValue& array = arrayOf(receiver);
  const auto count = static_cast<std::int64_t>(array.count());
  std::int64_t start = count - 1;
  if (arguments.size() > 1) {
    const double number = QZMPNumberOperand(arguments[1], error);
    if (error) return V();
    if (!std::isnan(number)) {
      start = QZMPClampedInteger(number);
      if (start < 0) start += count;
    }
  }
  // An empty array also lands here, because its default start is -1.
  if (start < 0) return V::number(-1);
  start = std::min(start, count - 1);
  const std::int64_t found = array.lastIndexOfValue(needleOf(arguments, array), start, error);
  return error ? V() : V::number(static_cast<double>(found));
}

// Charges for the joined text's length after it has been built.
V joined(const QZMPArrayValue& array, std::u16string_view separator, QZMPError& error) {
  QZMPRef<QZMPStringValue> text = array.stringValueWithSeparator(separator, error);
  if (error) return V();
  QZMPMeter::workOnTextCopy(text->length());
  return V(std::move(text));
}

// Joins with "," when no argument is given and with an empty separator for undefined or null. Any
// other argument is converted to text.
V join(const V& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  if (arguments.empty()) return joined(arrayOf(receiver), u",", error);
  if (arguments[0].isUndefinedOrNull()) return joined(arrayOf(receiver), u"", error);
  const QZMPRef<QZMPStringValue> separator = QZMPTextOperand(arguments[0], error);
  if (error) return V();
  return joined(arrayOf(receiver), separator->view(), error);
}

V toString(const V& receiver, QZMPArguments, QZMPScope&, QZMPError& error) {
  return joined(arrayOf(receiver), u",", error);
}

// An argument's integer part as a position: negative counts from the end,
// then clamped to 0...count.
bool positionOf(const V& argument, std::int64_t count, QZMPError& error, std::int64_t* position) {
  // With five elements, -2 gives 3, 7 is clamped to 5, and -9 is clamped to 0.
  std::int64_t value = QZMPClampedInteger(QZMPNumberOperand(argument, error));
  if (error) return false;
  if (value < 0) value += count;
  *position = std::clamp<std::int64_t>(value, 0, count);
  return true;
}

// An end below the start gives an empty result, so slice(3, 1) on five elements yields [].
V slice(const V& receiver, QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  const QZMPArrayValue& array = arrayOf(receiver);
  const auto count = static_cast<std::int64_t>(array.count());
  std::int64_t start = 0;
  std::int64_t end = count;
  if (!arguments.empty() && !positionOf(arguments[0], count, error, &start)) return V();
  if (arguments.size() > 1 && !positionOf(arguments[1], count, error, &end)) return V();
  end = std::max(end, start);
  return QZMPObjectManager::subarrayWithArray(array, start, end - start, scope);
}

// With no arguments, returns a new empty array and leaves the receiver untouched. The delete count
// defaults to the rest of the array and is clamped, so splice(1, 10) on five elements removes 4.
V splice(const V& receiver, QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPArrayValue& array = arrayOf(receiver);
  if (arguments.empty()) return QZMPObjectManager::arrayValueWithScope(scope);
  const auto count = static_cast<std::int64_t>(array.count());
  std::int64_t start;
  if (!positionOf(arguments[0], count, error, &start)) return V();
  std::int64_t deleteCount = count - start;
  if (arguments.size() > 1) {
    const double number = QZMPNumberOperand(arguments[1], error);
    if (error) return V();
    deleteCount = std::clamp<std::int64_t>(QZMPClampedInteger(number), 0, count - start);
  }
  // Every argument after the first two is inserted at `start`.
  const QZMPArguments added = arguments.size() > 2 ? arguments.subspan(2) : QZMPArguments();
  const QZMPSlots removed = array.spliceFrom(start, deleteCount, added, error);
  if (error) return V();
  return QZMPObjectManager::arrayValueWithArray(removed, scope);
}

// Arrays with fewer than two elements return before the comparator is checked. Without a
// comparator, elements are ordered by their text.
V sort(const V& receiver, QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPArrayValue& array = arrayOf(receiver);
  if (array.count() < 2) return receiver;
  QZMPFunctionValue* comparator = nullptr;
  if (!arguments.empty()) {
    comparator = callbackOf(arguments[0], error);
    if (comparator == nullptr) return V();
  }
  array.sortUsingFunctionValue(comparator, scope, error);
  return error ? V() : receiver;
}

// Both pop and shift give undefined on an empty array.
V pop(const V& receiver, QZMPArguments, QZMPScope&, QZMPError&) { return arrayOf(receiver).removeLastElement(); }

V shift(const V& receiver, QZMPArguments, QZMPScope&, QZMPError&) { return arrayOf(receiver).removeFirstElement(); }

// Returns the new length. When the size limit is hit, nothing is appended and the error is set.
V push(const V& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const std::size_t count = arrayOf(receiver).appendElements(arguments, error);
  return error ? V() : V::number(static_cast<double>(count));
}

V unshift(const V& receiver, QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const std::size_t count = arrayOf(receiver).prependElements(arguments, error);
  return error ? V() : V::number(static_cast<double>(count));
}

V reverse(const V& receiver, QZMPArguments, QZMPScope&, QZMPError&) {
  arrayOf(receiver).reverse();
  return receiver;
}

using A = QZMPArity;

// Each entry pairs a name with a handler and an arity. The handlers that read arguments[0] without
// a check are exactly those declared exactly(1) or between(1, 2).
constexpr QZMPMethod kArrayMethods[] = {
    {u"concat", &concat, A::any()},
    {u"every", &visitElements<Visit::every>, A::exactly(1)},
    {u"filter", &visitElements<Visit::filter>, A::exactly(1)},
    {u"forEach", &visitElements<Visit::forEach>, A::exactly(1)},
    {u"hasOwnProperty", &hasOwnProperty, A::exactly(1)},
    {u"indexOf", &indexOf, A::atMost(2)},
    {u"join", &join, A::atMost(1)},
    {u"lastIndexOf", &lastIndexOf, A::atMost(2)},
    {u"map", &visitElements<Visit::map>, A::exactly(1)},
    {u"pop", &pop, A::exactly(0)},
    {u"push", &push, A::any()},
    {u"reduce", &reduce<false>, A::between(1, 2)},
    {u"reduceRight", &reduce<true>, A::between(1, 2)},
    {u"reverse", &reverse, A::exactly(0)},
    {u"shift", &shift, A::exactly(0)},
    {u"slice", &slice, A::atMost(2)},
    {u"some", &visitElements<Visit::some>, A::exactly(1)},
    {u"sort", &sort, A::atMost(1)},
    {u"splice", &splice, A::any()},
    {u"toString", &toString, A::exactly(0)},
    {u"unshift", &unshift, A::any()},
};

}  // namespace

// Hands out a span over the constant table.
std::span<const QZMPMethod> QZMPArrayMethods() { return kArrayMethods; }
