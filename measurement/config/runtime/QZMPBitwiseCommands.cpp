// The 32-bit operators. Operands go through the modular 32-bit conversions
// and shifts take their count modulo 32; the bit work is done unsigned so
// that no shift or overflow is undefined.
#include <cstdint>

#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPStandardCommands.h"

namespace {

using V = QZMPRuntimeValue;

// Both operands are converted to numbers before any bit work, and the second is not converted once
// the first has failed. The operation receives the modular 32-bit unsigned forms and returns a
// double, which becomes the result number.
template <class Operation>
V binary(QZMPArguments arguments, QZMPError& error, Operation operation) {
  const double x = QZMPNumberOperand(arguments[0], error);
  if (error) return V();
  const double y = QZMPNumberOperand(arguments[1], error);
  if (error) return V();
  return V::number(operation(QZMPToUint32(x), QZMPToUint32(y)));
}

// Reinterprets the 32 bits as two's complement, so 0xFFFFFFFF reads back as -1. And, or, xor,
// complement and the left shift all return their result through this.
double asSigned(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

V bitAnd(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](std::uint32_t x, std::uint32_t y) { return asSigned(x & y); });
}

V bitOr(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](std::uint32_t x, std::uint32_t y) { return asSigned(x | y); });
}

V bitXor(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](std::uint32_t x, std::uint32_t y) { return asSigned(x ^ y); });
}

V shiftLeft(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  // Shifting the unsigned form means a bit carried past bit 31 is simply dropped. For example, 1
  // shifted by 33 shifts by 1 and gives 2, and 1 shifted by 31 reads back as -2147483648.
  return binary(arguments, error, [](std::uint32_t x, std::uint32_t y) { return asSigned(x << (y & 31)); });
}

V shiftRight(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error, [](std::uint32_t x, std::uint32_t y) {
    // The signed form is shifted so the sign bit is copied in from the left: -8 shifted by 1 gives
    // -4.
    return static_cast<double>(static_cast<std::int32_t>(x) >> (y & 31));
  });
}

V shiftRightUnsigned(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  return binary(arguments, error,
                [](std::uint32_t x, std::uint32_t y) { return static_cast<double>(x >> (y & 31)); });
}

V bitNot(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const double x = QZMPNumberOperand(arguments[0], error);
  // The error is tested only after the conversion; on failure the result is undefined.
  return error ? V() : V::number(asSigned(~QZMPToUint32(x)));
}

}  // namespace

// Opcodes 56 to 62, each taking its arguments evaluated: one for the complement and two for every
// other operator.
QZMPCommandEvaluator QZMPBitwiseCommandEvaluator() {
  using D = QZMPDispatch;
  using A = QZMPArity;
  return QZMPCommandEvaluator("bitwise", {
      {56, &bitAnd, D::evaluated, A::exactly(2)},
      {57, &shiftLeft, D::evaluated, A::exactly(2)},
      {58, &bitNot, D::evaluated, A::exactly(1)},
      {59, &bitOr, D::evaluated, A::exactly(2)},
      {60, &shiftRight, D::evaluated, A::exactly(2)},
      {61, &shiftRightUnsigned, D::evaluated, A::exactly(2)},
      {62, &bitXor, D::evaluated, A::exactly(2)},
  });
}
