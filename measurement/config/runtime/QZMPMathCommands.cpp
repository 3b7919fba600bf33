// Arithmetic: addition (text when either side is object-like), the other
// IEEE operations, negation and the pass-through commands. Nothing here
// fails on a value range: overflow gives infinity, invalid operations NaN.
#include <cmath>
#include <cstdint>

#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPStandardCommands.h"

namespace {

using V = QZMPRuntimeValue;

// When both operands are numbers, they are added directly. When neither is object-like, both are
// converted to numbers. When either is object-like, both are converted to text and joined.
V add(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const V& a = arguments[0];
  const V& b = arguments[1];
  if (a.isNumber() && b.isNumber()) return V::number(a.asNumber() + b.asNumber());
  if (!a.isObjectLike() && !b.isObjectLike()) {
    // Both conversions run before the single error check, so either failure yields undefined.
    const double x = a.doubleValueOrError(error);
    const double y = b.doubleValueOrError(error);
    return error ? V() : V::number(x + y);
  }
  // Once either side is object-like, a number on the other side is joined as text rather than
  // added.
  const QZMPRef<QZMPStringValue> x = QZMPTextOperand(a, error);
  if (error) return V();
  const QZMPRef<QZMPStringValue> y = QZMPTextOperand(b, error);
  if (error) return V();
  // Joining can fail on its own, and its error is returned as undefined.
  QZMPRef<QZMPStringValue> joined = QZMPStringValue::concatenate(x->view(), y->view(), error);
  if (error) return V();
  return V(std::move(joined));
}

// Both operands as numbers, the first failure kept.
template <class Operation>
V binary(QZMPArguments arguments, QZMPError& error, Operation operation) {
  // The second operand is converted only when the first succeeds, so a failure always names the
  // first bad operand.
  const double x = QZMPNumberOperand(arguments[0], error);
  if (error) return V();
  const double y = QZMPNumberOperand(arguments[1], error);
  if (error) return V();
  return V::number(operation(x, y));
}

V subtract(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](double x, double y) { return x - y; });
}

V multiply(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](double x, double y) { return x * y; });
}

V divide(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](double x, double y) { return x / y; });
}

V remainder(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  // Called rather than passed: a helper always inlined has no address an
  // optimising build can call through.
  return binary(arguments, error, [](double x, double y) { return QZMPRemainder(x, y); });
}

V negate(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  // Negation converts its one operand the same way as the binary operations and only flips the
  // sign, so the negation of NaN stays NaN.
  const double x = QZMPNumberOperand(arguments[0], error);
  return error ? V() : V::number(-x);
}

// Returns the first evaluated argument unchanged; for the two-argument commands, the second
// argument is evaluated and then discarded.
V first(QZMPArguments arguments, QZMPScope&, QZMPError&) { return arguments[0]; }

}  // namespace

QZMPCommandEvaluator QZMPMathCommandEvaluator() {
  using D = QZMPDispatch;
  using A = QZMPArity;
  // Every entry uses evaluated dispatch, and the fixed arity is what lets the handlers index
  // arguments[0] and arguments[1] without checks. Codes 32 to 35 all map to the same pass-through
  // handler, with two or one arguments.
  return QZMPCommandEvaluator("math", {
      {0, &add, D::evaluated, A::exactly(2)},
      {10, &divide, D::evaluated, A::exactly(2)},
      {25, &remainder, D::evaluated, A::exactly(2)},
      {26, &multiply, D::evaluated, A::exactly(2)},
      {27, &negate, D::evaluated, A::exactly(1)},
      {32, &first, D::evaluated, A::exactly(2)},
      {33, &first, D::evaluated, A::exactly(2)},
      {34, &first, D::evaluated, A::exactly(1)},
      {35, &first, D::evaluated, A::exactly(1)},
      {37, &subtract, D::evaluated, A::exactly(2)},
  });
}
