/*
 * Registers a "test" command set and two receiver methods in one shared registrar, for runtime
 * tests to run programs against. Each command gets its arguments, the current scope and the error,
 * and returns a runtime value. Commands registered as evaluated get values; raw ones such as
 * repeat, function and branch pass their arguments through QZMPEvaluator::evaluateStatement
 * themselves. Commands append to the shared QZMPTestLog, set errors, read and write names in the
 * scope, or build maps, arrays and functions tied to that scope.
 */
#include "test_commands.h"

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPScope.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

namespace {

// Describes each argument and joins the descriptions with single spaces into one log line, so
// arguments 1 and "a" give their two descriptions with one space between. Hands back the last
// argument, or undefined when called with none.
QZMPRuntimeValue log(QZMPArguments arguments, QZMPScope&, QZMPError&) {
  std::string line;
  for (const QZMPRuntimeValue& argument : arguments) line += (line.empty() ? "" : " ") + QZMPDescribe(argument);
  QZMPTestLog().push_back(line);
  return arguments.empty() ? QZMPRuntimeValue() : arguments.back();
}

// Sets the error to the glint code given as its one number argument and yields undefined.
QZMPRuntimeValue fail(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  error.set(static_cast<QZMPGlintErrorCode>(arguments[0].asNumber()));
  return QZMPRuntimeValue();
}

// Runs its one statement over and over in the caller's scope. The loop ends only once an error is
// set, either by the statement itself or by whatever stops the run.
QZMPRuntimeValue repeat(QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  while (!error) QZMPEvaluator::evaluateStatement(arguments[0], scope, error);
  return QZMPRuntimeValue();
}

QZMPRuntimeValue get(QZMPArguments arguments, QZMPScope& scope, QZMPError&) {
  return scope.valueForName(*arguments[0].asString());
}

// Assigns the second argument to the name held in the first, through setValue, and yields the
// value it assigned.
QZMPRuntimeValue set(QZMPArguments arguments, QZMPScope& scope, QZMPError&) {
  scope.setValue(arguments[1], *arguments[0].asString());
  return arguments[1];
}

// Like set, but through addValue, so the name is declared in this scope.
QZMPRuntimeValue declare(QZMPArguments arguments, QZMPScope& scope, QZMPError&) {
  scope.addValue(arguments[1], *arguments[0].asString());
  return arguments[1];
}

// Builds a function from raw arguments. The first two are evaluated into its name and a
// comma-separated parameter list; the rest become its body statements, and the function is tied to
// the caller's scope.
QZMPRuntimeValue function(QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  const QZMPRuntimeValue name = QZMPEvaluator::evaluateStatement(arguments[0], scope, error);
  const QZMPRuntimeValue parameters = QZMPEvaluator::evaluateStatement(arguments[1], scope, error);
  // Returns before either value is read as a string if evaluating them set an error.
  if (error) return QZMPRuntimeValue();
  QZMPNames names;
  std::u16string_view list = parameters.asString()->view();
  // Splits on commas: "a,b" gives a and b, and ",a" gives an empty name then a. A trailing comma
  // adds nothing, because the emptied list ends the loop.
  while (!list.empty()) {
    const std::size_t comma = list.find(u',');
    names.push_back(QZMPStringValue::withUTF16(list.substr(0, comma)));
    list = comma == std::u16string_view::npos ? std::u16string_view() : list.substr(comma + 1);
  }
  return QZMPObjectManager::functionValueWithFunctionName(
      QZMPRef<QZMPStringValue>(name.asString()), std::move(names),
      std::vector<QZMPRuntimeValue>(arguments.begin() + 2, arguments.end()), QZMPRef<QZMPScope>(&scope));
}

// Wraps its argument, or undefined when there is none, in a return control value, which
// QZMPDescribe shows as <return ...>.
QZMPRuntimeValue returnValue(QZMPArguments arguments, QZMPScope&, QZMPError&) {
  return QZMPControlValue::returnValueWithData(arguments.empty() ? QZMPRuntimeValue() : arguments[0]);
}

QZMPRuntimeValue add(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  // Both sides are converted before the error is checked, so a failure in either one yields
  // undefined instead of a sum.
  const double a = arguments[0].doubleValueOrError(error);
  const double b = arguments[1].doubleValueOrError(error);
  return error ? QZMPRuntimeValue() : QZMPRuntimeValue::number(a + b);
}

// Reads the arguments as key, value pairs into a new map made with the scope. A lone trailing
// argument has no partner and is skipped.
QZMPRuntimeValue map(QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPRef<QZMPMapValue> map = QZMPObjectManager::mapValueWithScope(scope);
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    map->setValue(arguments[i + 1], *arguments[i].stringValueOrError(error));
  }
  return map;
}

// Yields its first argument. It is registered under two opcodes, so under raw dispatch it hands
// back that argument as the dispatch passed it.
QZMPRuntimeValue first(QZMPArguments arguments, QZMPScope&, QZMPError&) { return arguments[0]; }

QZMPRuntimeValue array(QZMPArguments arguments, QZMPScope& scope, QZMPError&) {
  return QZMPObjectManager::arrayValueWithArray(arguments, scope);
}

QZMPRuntimeValue less(QZMPArguments arguments, QZMPScope&, QZMPError& error) {
  const double a = arguments[0].doubleValueOrError(error);
  const double b = arguments[1].doubleValueOrError(error);
  return QZMPRuntimeValue::boolean(a < b);
}

// Evaluates only the condition and the arm it picks. A failed condition runs neither arm, and a
// false condition with no third argument yields undefined.
QZMPRuntimeValue branch(QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  const bool condition = QZMPEvaluator::evaluateStatement(arguments[0], scope, error).booleanValueOrError(error);
  if (error) return QZMPRuntimeValue();
  if (condition) return QZMPEvaluator::evaluateStatement(arguments[1], scope, error);
  return arguments.size() > 2 ? QZMPEvaluator::evaluateStatement(arguments[2], scope, error) : QZMPRuntimeValue();
}

QZMPRuntimeValue arrayFirst(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError&) {
  return receiver.asArray()->elementAt(0);
}

// Yields the receiver's length in string units, as a number.
QZMPRuntimeValue stringSize(const QZMPRuntimeValue& receiver, QZMPArguments, QZMPScope&, QZMPError&) {
  return QZMPRuntimeValue::number(static_cast<double>(receiver.asString()->length()));
}

constexpr QZMPMethod kArrayMethods[] = {{u"first", &arrayFirst, QZMPArity::exactly(0)}};
constexpr QZMPMethod kStringMethods[] = {{u"size", &stringSize, QZMPArity::atMost(1)}};

}  // namespace

// One log shared by the whole process. Each log call appends a line, and the lines stay between
// tests unless a caller empties the vector.
std::vector<std::string>& QZMPTestLog() {
  static std::vector<std::string> lines;
  return lines;
}

const QZMPCommandRegistrar& QZMPTestRegistrar() {
  // Built once, on the first call, because a local static is initialised only once. It is kept for
  // the rest of the process, and every caller gets the same registrar.
  static const QZMPCommandRegistrar* const registrar = [] {
    auto* made = new QZMPCommandRegistrar();
    using D = QZMPDispatch;
    using A = QZMPArity;
    // Opcodes 100 to 114 under the name "test". Each entry pairs an opcode with its handler, how
    // its arguments reach it and how many it takes.
    made->registerEvaluator(QZMPCommandEvaluator("test", {
        {100, &log, D::evaluated, A::any()},
        {101, &fail, D::evaluated, A::exactly(1)},
        {102, &repeat, D::raw, A::exactly(1)},
        {103, &get, D::evaluated, A::exactly(1)},
        {104, &set, D::evaluated, A::exactly(2)},
        {105, &declare, D::evaluated, A::exactly(2)},
        {106, &function, D::raw, A::atLeast(2)},
        {107, &returnValue, D::evaluated, A::atMost(1)},
        {108, &add, D::evaluated, A::exactly(2)},
        {109, &map, D::evaluated, A::any()},
        {110, &first, D::evaluated, A::exactly(2).checkedFirst()},
        {111, &first, D::raw, A::atLeast(1)},
        {112, &array, D::evaluated, A::any()},
        {113, &less, D::evaluated, A::exactly(2)},
        {114, &branch, D::raw, A::between(2, 3)},
    }));
    made->registerArrayMethods(kArrayMethods);
    made->registerStringMethods(kStringMethods);
    return made;
  }();
  return *registrar;
}
