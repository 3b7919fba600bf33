/*
 * Charges operand work to the run's meter: parameter names beyond a free allowance, text operands
 * by length, and statement-list copies by element count. The remainder helper takes an exact
 * 64-bit integer path when both operands are whole and below 2^53, and uses fmod otherwise. Loose
 * equality ranks its two operands by kind so that each pair of kinds is handled once, converting
 * the higher-ranked operand to the lower one's kind.
 */
#include "measurement/config/runtime/QZMPCommandSupport.h"

#include <algorithm>
#include <cmath>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPScope.h"

bool QZMPChargeParameters(std::size_t count, QZMPError& error) {
  // Each name is a table entry (made from its element, or bound in the
  // call's scope), which takes a few memory accesses: one instruction.
  constexpr std::size_t kFreeParameters = 8;
  // Up to eight names cost nothing. From nine on, the whole count, not just the excess over eight,
  // goes to mayWork, whose answer is returned.
  return count <= kFreeParameters || QZMPMeter::mayWork(count, error);
}

QZMPRef<QZMPStringValue> QZMPTextOperand(const QZMPRuntimeValue& value, QZMPError& error) {
  QZMPRef<QZMPStringValue> text = value.stringValueOrError(error);
  // The length is charged only after a successful conversion. On failure, whatever
  // stringValueOrError gave is passed back without being read.
  if (!error) QZMPMeter::workOnTextCopy(text->length());
  return text;
}

QZMPValueList QZMPStatementsOf(const QZMPArrayValue& list) {
  // Long lists pay for the copy even when their first statement ends the run.
  QZMPChargeElements(list.count());
  return list.allElements();
}

double QZMPWideRemainder(double x, double y) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Below 2^53 every whole double is an exact int64, so the round-trip check below passes only for
  // whole operands. The y != 0 test keeps the integer % from dividing by zero and leaves x % 0 to
  // fmod.
  if (std::fabs(x) < kExact && std::fabs(y) < kExact && y != 0) {
    const auto a = static_cast<std::int64_t>(x);
    const auto b = static_cast<std::int64_t>(y);
    if (static_cast<double>(a) == x && static_cast<double>(b) == y) {
      const std::int64_t r = a % b;
      // A zero remainder keeps the dividend's sign as fmod does: -6 % 3 gives -0.0 and 6 % -3
      // gives +0.0. Other remainders already take the dividend's sign from C++ truncating
      // division, so -7 % 3 gives -1.
      return r == 0 && std::signbit(x) ? -0.0 : static_cast<double>(r);
    }
  }
  return std::fmod(x, y);
}

std::int64_t QZMPClampedInteger(double value) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  // A magnitude such as 1e300 becomes 2^53 before the cast, so large values stay inside the int64
  // range.
  return static_cast<std::int64_t>(std::clamp(QZMPIntegerPart(value), -kLimit, kLimit));
}

namespace {

// Undefined and null; numbers and Booleans; strings; everything else.
int equalityKind(const QZMPRuntimeValue& value) {
  // A hole ranks with undefined and null, so it is loosely equal to both.
  switch (value.kind()) {
    case QZMPValueKind::undefined:
    case QZMPValueKind::null:
    case QZMPValueKind::hole:
      return 0;
    case QZMPValueKind::boolean:
    case QZMPValueKind::number:
      return 1;
    case QZMPValueKind::string:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

bool QZMPLooseEquals(const QZMPRuntimeValue& first, const QZMPRuntimeValue& second, QZMPError& error) {
  // Putting the lower rank first means only a's kind needs a case. A number against a string reads
  // the string as a number, and a string against an object reads the object as text.
  const bool swapped = equalityKind(second) < equalityKind(first);
  const QZMPRuntimeValue& a = swapped ? second : first;
  const QZMPRuntimeValue& b = swapped ? first : second;
  switch (equalityKind(a)) {
    case 0:
      return equalityKind(b) == 0;
    case 1: {
      // A Boolean counts as 1 or 0, so true == 1 and false == 0 both hold.
      const double x = a.isBoolean() ? (a.asBoolean() ? 1 : 0) : a.asNumber();
      const double y = QZMPNumberOperand(b, error);
      // NaN on either side makes x == y false. A failed conversion also gives false, with error
      // set.
      return !error && x == y;
    }
    case 2: {
      const QZMPRef<QZMPStringValue> y = QZMPTextOperand(b, error);
      return !error && a.asString()->equals(*y);
    }
    default:
      // Equal only when the kind and the object pointer both match, so two distinct arrays with
      // the same contents are unequal.
      return a.kind() == b.kind() && a.object() == b.object();
  }
}
