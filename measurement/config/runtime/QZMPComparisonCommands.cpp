// Equality and ordering. Loose equality compares across kinds by number or
// by text; strict equality never converts. The orderings compare two
// object-like operands as text (code-unit order, no locale) and anything
// else as numbers, NaN making every ordering false.
#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPStandardCommands.h"

namespace {

using V = QZMPRuntimeValue;

V looseEquals(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const bool equal = QZMPLooseEquals(arguments[0], arguments[1], error);
  // On a conversion error the result is an empty value rather than false, so callers must check
  // error first.
  return error ? V() : V::boolean(equal);
}

V looseNotEquals(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const bool equal = QZMPLooseEquals(arguments[0], arguments[1], error);
  // Only a successful comparison is negated; an error still yields the empty value.
  return error ? V() : V::boolean(!equal);
}

V strictEquals(QZMPArguments arguments, QZMPScope&, QZMPError&) {
  // The error argument is never touched: the charge for reading two strings is made first, and
  // then the values are compared.
  QZMPChargeStrictComparison(arguments[0], arguments[1]);
  return V::boolean(QZMPStrictEquals(arguments[0], arguments[1]));
}

V strictNotEquals(QZMPArguments arguments, QZMPScope&, QZMPError&) {
  QZMPChargeStrictComparison(arguments[0], arguments[1]);
  return V::boolean(!QZMPStrictEquals(arguments[0], arguments[1]));
}

// -1, 0 or 1 for x before, with or after y; 1 when unordered (NaN) or on
// a failed conversion.
int compare(const V& x, const V& y, QZMPError& error) {
  // Two numbers compare directly. A NaN fails both < and ==, so the result is 1 and every ordering
  // is false.
  if (x.isNumber() && y.isNumber()) {
    const double a = x.asNumber();
    const double b = y.asNumber();
    return a < b ? -1 : (a == b ? 0 : 1);
  }
  // Two object-like operands are compared as text. A conversion error on x returns before y is
  // read.
  if (x.isObjectLike() && y.isObjectLike()) {
    const QZMPRef<QZMPStringValue> a = QZMPTextOperand(x, error);
    if (error) return 1;
    const QZMPRef<QZMPStringValue> b = QZMPTextOperand(y, error);
    if (error) return 1;
    return QZMPCompareTexts(a->view(), b->view());
  }
  // Every other pair, such as a number against a string or a Boolean, is compared as numbers,
  // converting x first.
  const double a = QZMPNumberOperand(x, error);
  if (error) return 1;
  const double b = QZMPNumberOperand(y, error);
  if (error) return 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}

V less(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const int order = compare(arguments[0], arguments[1], error);
  return error ? V() : V::boolean(order < 0);
}

V lessOrEqual(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const int order = compare(arguments[0], arguments[1], error);
  return error ? V() : V::boolean(order <= 0);
}

V greater(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  // Greater swaps the operands and tests for less, so NaN's 1 still gives false. Testing order > 0
  // on the unswapped operands would have turned it true.
  const int order = compare(arguments[1], arguments[0], error);
  return error ? V() : V::boolean(order < 0);
}

V greaterOrEqual(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  // x >= y is evaluated as y <= x, so an unordered pair still gives 1 and therefore false.
  const int order = compare(arguments[1], arguments[0], error);
  return error ? V() : V::boolean(order <= 0);
}

}  // namespace

QZMPCommandEvaluator QZMPComparisonCommandEvaluator() {
  using D = QZMPDispatch;
  // A single two-operand arity serves all eight entries below, and every entry takes its operands
  // already evaluated.
  constexpr QZMPArity two = QZMPArity::exactly(2).checkedFirst();
  return QZMPCommandEvaluator("comparison", {
      {12, &looseEquals, D::evaluated, two},
      {18, &greater, D::evaluated, two},
      {19, &greaterOrEqual, D::evaluated, two},
      {20, &strictEquals, D::evaluated, two},
      {21, &strictNotEquals, D::evaluated, two},
      {23, &less, D::evaluated, two},
      {24, &lessOrEqual, D::evaluated, two},
      {29, &looseNotEquals, D::evaluated, two},
  });
}
