/*
 * Maps opcodes to the commands that run them and evaluates statements through that table.
 * Evaluators hand their command lists to registerEvaluator, which files each command in a fixed
 * array indexed by opcode together with a pointer to its owning evaluator. The flag setters below,
 * called after registration, mark slots whose commands evaluateCommand may run in place: reading
 * and assigning a name, operators on two numbers, method calls with a literal argument list,
 * branches into a statement list, and returns in function bodies. Each in-place path keeps the
 * instruction counts and evaluation depth that evaluateStatement would apply. Array and string
 * methods are looked up by name in separate tables.
 */
#include "measurement/config/runtime/QZMPCommandRegistrar.h"

#include <cassert>

#include <absl/base/attributes.h>
#include <absl/hash/hash.h>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPScope.h"
#include "measurement/config/runtime/QZMPStandardCommands.h"

namespace {

// Widens each char to one UTF-16 unit, which carries ASCII names over unchanged, then defers to
// the opcode lookup. Callers treat a negative result as no opcode.
int opcodeFromName(std::string_view name) {
  std::u16string units(name.begin(), name.end());
  return QZMPOpcodeFromName(units);
}

}  // namespace

QZMPCommandEvaluator::QZMPCommandEvaluator(std::string name, std::vector<QZMPCommand> commands)
    : name_(std::move(name)), commands_(std::move(commands)) {}

// Commands are reported by their opcode numbers as decimal text, in table order.
std::vector<std::string> QZMPCommandEvaluator::allSupportedCommands() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const QZMPCommand& command : commands_) names.push_back(std::to_string(command.opcode));
  return names;
}

// A linear search of this evaluator's own table, where the first entry with the opcode wins. An
// unknown command yields undefined without setting an error.
QZMPRuntimeValue QZMPCommandEvaluator::evaluateCommand(std::string_view command, QZMPArguments arguments,
                                                       QZMPScope& scope, QZMPError& error) const {
  const int opcode = opcodeFromName(command);
  for (const QZMPCommand& candidate : commands_) {
    if (candidate.opcode == opcode) return QZMPCommandRegistrar::dispatch(candidate, arguments, scope, error);
  }
  return QZMPRuntimeValue();
}

// The function-local static is initialized once, even under concurrent first calls. Because the
// registrar is never deleted, the returned reference stays valid for the whole process.
const QZMPCommandRegistrar& QZMPCommandRegistrar::sharedInstance() {
  // Made once and kept for the life of the process.
  static const QZMPCommandRegistrar* const shared = [] {
    auto* registrar = new QZMPCommandRegistrar();
    QZMPRegisterStandardCommands(*registrar);
    return registrar;
  }();
  return *shared;
}

// The evaluator is moved to the heap first, so the pointer stored in each Slot stays valid while
// evaluators_ grows. An entry with an opcode out of range, or without the handler its dispatch
// kind needs, trips the assertion in debug builds and is skipped otherwise. A later registration
// of an opcode overwrites the earlier slot.
void QZMPCommandRegistrar::registerEvaluator(QZMPCommandEvaluator evaluator) {
  auto owned = std::make_unique<QZMPCommandEvaluator>(std::move(evaluator));
  for (const QZMPCommand& command : owned->commands()) {
    const bool handled =
        command.dispatch == QZMPDispatch::statement ? command.statementHandler != nullptr : command.handler != nullptr;
    assert(command.opcode >= 0 && command.opcode < kQZMPOpcodeCapacity && handled);
    if (command.opcode < 0 || command.opcode >= kQZMPOpcodeCapacity || !handled) continue;
    commands_[command.opcode] = Slot{command, owned.get()};
  }
  evaluators_.push_back(std::move(owned));
}

void QZMPCommandRegistrar::computeNumbersDirectly(int opcode, QZMPNumberOperator numberOperator) {
  assert(commandForOpcode(opcode) != nullptr);
  // Only records the operator. evaluateCommand uses it only when, after evaluation, there are two
  // arguments and both are numbers. An opcode with no registered command is left alone.
  if (commandForOpcode(opcode) != nullptr) commands_[opcode].numberOperator = numberOperator;
}

void QZMPCommandRegistrar::readNamesDirectly(int opcode) {
  assert(commandForOpcode(opcode) != nullptr);
  // Only for a command that would take its one argument evaluated.
  const QZMPCommand* command = commandForOpcode(opcode);
  if (command != nullptr) {
    // The flag ends up false unless the command takes its arguments evaluated and accepts exactly
    // one, so calling this for any other command clears the flag rather than setting it.
    commands_[opcode].readsName = command->dispatch == QZMPDispatch::evaluated && command->arity.accepts(1);
  }
}

void QZMPCommandRegistrar::assignNamesDirectly(int opcode) {
  assert(commandForOpcode(opcode) != nullptr);
  const QZMPCommand* command = commandForOpcode(opcode);
  if (command != nullptr) {
    // Assignment in place needs evaluated dispatch and an arity that admits two arguments.
    // evaluateCommand separately checks that the name is a literal string before taking this path.
    commands_[opcode].assignsName = command->dispatch == QZMPDispatch::evaluated && command->arity.accepts(2);
  }
}

void QZMPCommandRegistrar::returnsDirectly(int opcode) {
  assert(commandForOpcode(opcode) != nullptr);
  const QZMPCommand* command = commandForOpcode(opcode);
  if (command != nullptr) {
    // runFunctionBody's return shortcut evaluates at most one argument, so the command must accept
    // both zero and one.
    commands_[opcode].returnsData =
        command->dispatch == QZMPDispatch::evaluated && command->arity.accepts(0) && command->arity.accepts(1);
  }
}

void QZMPCommandRegistrar::callsMethodsDirectly(int methodCallOpcode, int arrayLiteralOpcode) {
  assert(commandForOpcode(methodCallOpcode) != nullptr && commandForOpcode(arrayLiteralOpcode) != nullptr);
  const QZMPCommand* call = commandForOpcode(methodCallOpcode);
  const QZMPCommand* literal = commandForOpcode(arrayLiteralOpcode);
  // When either opcode has no command, neither flag is touched. evaluateMethodCall reads the third
  // argument as the literal's statement, so the two flags belong together.
  if (call == nullptr || literal == nullptr) return;
  commands_[methodCallOpcode].callsMethods = call->dispatch == QZMPDispatch::evaluated && call->arity.accepts(3);
  commands_[arrayLiteralOpcode].buildsArrays = literal->dispatch == QZMPDispatch::evaluated;
}

void QZMPCommandRegistrar::branchesDirectly(int branchOpcode, int statementListOpcode) {
  assert(commandForOpcode(branchOpcode) != nullptr && commandForOpcode(statementListOpcode) != nullptr);
  const QZMPCommand* branch = commandForOpcode(branchOpcode);
  const QZMPCommand* list = commandForOpcode(statementListOpcode);
  if (branch == nullptr || list == nullptr) return;
  // Both shortcuts require raw dispatch, because evaluateBranch receives the arguments unevaluated
  // and runs the chosen list's statements itself.
  commands_[branchOpcode].branches = branch->dispatch == QZMPDispatch::raw;
  commands_[statementListOpcode].listsStatements = list->dispatch == QZMPDispatch::raw;
}

void QZMPCommandRegistrar::registerArrayMethods(std::span<const QZMPMethod> methods) {
  // Keyed by name, so a later method with the same name replaces the earlier one.
  for (const QZMPMethod& method : methods) arrayMethods_[std::u16string(method.name)] = method;
}

void QZMPCommandRegistrar::registerStringMethods(std::span<const QZMPMethod> methods) {
  for (const QZMPMethod& method : methods) stringMethods_[std::u16string(method.name)] = method;
}

const QZMPCommandEvaluator* QZMPCommandRegistrar::evaluatorForCommand(std::string_view command) const {
  const int opcode = opcodeFromName(command);
  // An unknown name gives nullptr, as does a known opcode that no evaluator has registered.
  return opcode < 0 ? nullptr : commands_[opcode].evaluator;
}

// The tables hold fixed names only: a name a program looks up can cost at
// most a walk over those, so the quick unkeyed hash serves.
std::size_t QZMPCommandRegistrar::MethodKey::operator()(std::u16string_view name) const {
  return absl::Hash<std::u16string_view>{}(name);
}

// The instruction is counted before anything else, even for a literal. A value that is not a
// statement is its own result, with a hole read as undefined. A statement is evaluated inside one
// more evaluation level, which is left whether or not it succeeded, and any error turns the result
// into undefined.
QZMPRuntimeValue QZMPCommandRegistrar::evaluateStatement(const QZMPRuntimeValue& statement, QZMPScope& scope,
                                                         QZMPError& error) const {
  QZMPRuntime* runtime = scope.runtime();
  if (runtime == nullptr) {
    // A scope outside every runtime has no budget to run under.
    error.set(QZMPGlintErrorInstructionLimit);
    return QZMPRuntimeValue();
  }
  if (!runtime->countInstruction(error)) return QZMPRuntimeValue();
  const QZMPStatementValue* command = statement.asStatement();
  if (command == nullptr) return statement.isHole() ? QZMPRuntimeValue() : statement;
  if (!runtime->enterEvaluation(error)) return QZMPRuntimeValue();
  QZMPRuntimeValue result = evaluateCommand(*command, *runtime, scope, error);
  runtime->leaveEvaluation();
  if (error) result = QZMPRuntimeValue();
  return result;
}

namespace {

// Plain IEEE arithmetic, so dividing by zero gives an infinity or NaN rather than an error. none
// falls through to undefined; callers test numberOperator before calling.
QZMP_HOT_INLINE QZMPRuntimeValue numbersOperated(QZMPNumberOperator numberOperator, double x, double y) {
  switch (numberOperator) {
    case QZMPNumberOperator::add: return QZMPRuntimeValue::number(x + y);
    case QZMPNumberOperator::subtract: return QZMPRuntimeValue::number(x - y);
    case QZMPNumberOperator::multiply: return QZMPRuntimeValue::number(x * y);
    case QZMPNumberOperator::divide: return QZMPRuntimeValue::number(x / y);
    case QZMPNumberOperator::remainder: return QZMPRuntimeValue::number(QZMPRemainder(x, y));
    case QZMPNumberOperator::less: return QZMPRuntimeValue::boolean(x < y);
    case QZMPNumberOperator::lessOrEqual: return QZMPRuntimeValue::boolean(x <= y);
    case QZMPNumberOperator::greater: return QZMPRuntimeValue::boolean(x > y);
    case QZMPNumberOperator::greaterOrEqual: return QZMPRuntimeValue::boolean(x >= y);
    case QZMPNumberOperator::strictEquals: return QZMPRuntimeValue::boolean(x == y);
    case QZMPNumberOperator::strictNotEquals: return QZMPRuntimeValue::boolean(x != y);
    case QZMPNumberOperator::none: break;
  }
  return QZMPRuntimeValue();
}

// Evaluated commands with at most this many arguments keep them in place.
constexpr std::size_t kFewArguments = 3;

}  // namespace

// The statement must have a single string argument; every caller checks this first. One
// instruction is counted, and the name is read through the statement's cached name slot.
QZMP_HOT_INLINE bool QZMPCommandRegistrar::readName(const QZMPStatementValue& statement, QZMPRuntime& runtime,
                                                    QZMPScope& scope, QZMPRuntimeValue& value, QZMPError& error) {
  if (!runtime.countInstruction(error)) return false;
  value = scope.valueForName(*statement.arguments()[0].asString(), statement.nameSlot());
  return true;
}

namespace {

// The test that lets evaluateArgument and evaluateCommand read a variable without dispatching.
bool namesLiteral(const QZMPStatementValue& statement) {
  const QZMPArguments arguments = statement.arguments();
  return arguments.size() == 1 && arguments[0].isString();
}

}  // namespace

// Every argument costs one instruction, and that is all a literal costs. A nested statement runs
// one evaluation level deeper, and the level is left on both success and failure. A false return
// means the error is set and value should not be used.
QZMP_HOT_INLINE bool QZMPCommandRegistrar::evaluateArgument(const QZMPRuntimeValue& argument, QZMPRuntime& runtime,
                                                            QZMPScope& scope, QZMPRuntimeValue& value,
                                                            QZMPError& error) const {
  if (!runtime.countInstruction(error)) return false;
  const QZMPStatementValue* nested = argument.asStatement();
  if (nested == nullptr) {
    value = argument.isHole() ? QZMPRuntimeValue() : argument;
    return true;
  }
  if (!runtime.enterEvaluation(error)) return false;
  // Reading a variable, the commonest operand, is done here rather than in
  // a call of its own.
  const int opcode = nested->opcode();
  bool done;
  // The opcode check guards the table index; a negative opcode goes the general way.
  if (opcode >= 0 && commands_[opcode].readsName && namesLiteral(*nested)) {
    done = readName(*nested, runtime, scope, value, error);
  } else {
    value = evaluateCommand(*nested, runtime, scope, error);
    done = !error;
  }
  runtime.leaveEvaluation();
  return done;
}

// Both operands are evaluated before the arity is checked, matching the order of the general path.
// Two numbers skip the handler: 2 less than 3 gives true with no call. Operands of any other kind
// go to the handler as a two-value list.
QZMP_HOT_INLINE QZMPRuntimeValue QZMPCommandRegistrar::evaluateOperator(const Slot& slot, QZMPArguments arguments,
                                                                        QZMPRuntime& runtime, QZMPScope& scope,
                                                                        QZMPError& error) const {
  // A fixed local array keeps the two operands off the heap.
  QZMPRuntimeValue values[2];
  if (!evaluateArgument(arguments[0], runtime, scope, values[0], error) ||
      !evaluateArgument(arguments[1], runtime, scope, values[1], error)) {
    return QZMPRuntimeValue();
  }
  if (!slot.command.arity.accepts(2)) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  if (values[0].isNumber() && values[1].isNumber()) {
    return numbersOperated(slot.numberOperator, values[0].asNumber(), values[1].asNumber());
  }
  return slot.command.handler({values, 2}, scope, error);
}

// The single count stands for evaluating the literal name, as evaluateArgument would. The value is
// then evaluated and stored only into a name already declared; an undeclared name is an error, not
// a new variable. The assigned value is the result.
QZMPRuntimeValue QZMPCommandRegistrar::evaluateAssignment(const QZMPStatementValue& statement, QZMPRuntime& runtime,
                                                          QZMPScope& scope, QZMPError& error) const {
  const QZMPArguments arguments = statement.arguments();
  // The name is a literal: its evaluation is its count.
  if (!runtime.countInstruction(error)) return QZMPRuntimeValue();
  QZMPRuntimeValue value;
  if (!evaluateArgument(arguments[1], runtime, scope, value, error)) return QZMPRuntimeValue();
  if (!scope.assignDeclared(value, *arguments[0].asString(), statement.nameSlot())) {
    error.set(QZMPGlintErrorUndeclaredName);
    return QZMPRuntimeValue();
  }
  return value;
}

// Accepts only a statement whose command builds arrays, whose arity admits its element count, and
// whose count is within the array cap. Anything else sends the method call down the general path.
bool QZMPCommandRegistrar::isArrayLiteral(const QZMPRuntimeValue& argument) const {
  const QZMPStatementValue* list = argument.asStatement();
  const int opcode = list ? list->opcode() : -1;
  if (opcode < 0 || !commands_[opcode].buildsArrays) return false;
  const QZMPArity arity = commands_[opcode].command.arity;
  return arity.accepts(list->arguments().size()) && list->arguments().size() <= kQZMPMaxArrayLength;
}

// The receiver, the name and each element are counted as separate arguments would be, and the
// elements are evaluated in order.
QZMPRuntimeValue QZMPCommandRegistrar::evaluateMethodCall(QZMPArguments arguments, QZMPRuntime& runtime,
                                                          QZMPScope& scope, QZMPError& error) const {
  QZMPRuntimeValue receiver, name;
  if (!evaluateArgument(arguments[0], runtime, scope, receiver, error) ||
      !evaluateArgument(arguments[1], runtime, scope, name, error)) {
    return QZMPRuntimeValue();
  }
  // The literal's own count, depth and elements, and the charge for the
  // array it would have made.
  if (!runtime.countInstruction(error) || !runtime.enterEvaluation(error)) return QZMPRuntimeValue();
  const QZMPArguments elements = arguments[2].asStatement()->arguments();
  QZMPValueList values;
  values.reserve(elements.size());
  for (const QZMPRuntimeValue& element : elements) {
    if (!evaluateArgument(element, runtime, scope, values.emplace_back(), error)) {
      runtime.leaveEvaluation();
      return QZMPRuntimeValue();
    }
  }
  // One unit of work per kQZMPElementsPerInstruction elements, rounded up. With k elements per
  // unit, k + 1 elements cost 2 and zero elements cost nothing.
  QZMPMeter::work((values.size() + kQZMPElementsPerInstruction - 1) / kQZMPElementsPerInstruction);
  runtime.leaveEvaluation();

  // The name is checked only after every element is evaluated, so their side effects and counts
  // happen even when the name is not a string.
  const QZMPStringValue* method = name.asString();
  if (method == nullptr) {
    error.set(QZMPGlintErrorArgumentKind);
    return QZMPRuntimeValue();
  }
  // The charges for the elements and for copying the method name are made before the call, so they
  // apply even when the receiver has no such method.
  QZMPChargeElements(values.size());
  QZMPMeter::workOnTextCopy(method->length());
  return receiver.applyWithName(method->view(), values, scope, error);
}

// The arity is checked before the condition runs. A true condition picks argument 1 and a false
// one argument 2. A false condition with only two arguments gives undefined.
QZMPRuntimeValue QZMPCommandRegistrar::evaluateBranch(const Slot& slot, QZMPArguments arguments, QZMPRuntime& runtime,
                                                      QZMPScope& scope, QZMPError& error) const {
  if (!slot.command.arity.accepts(arguments.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  const bool condition = evaluateStatement(arguments[0], scope, error).booleanValueOrError(error);
  if (error) return QZMPRuntimeValue();
  const std::size_t chosen = condition ? 1 : 2;
  if (chosen >= arguments.size()) return QZMPRuntimeValue();
  const QZMPRuntimeValue& branch = arguments[chosen];
  // A list written in place: the count, depth and charges of making the
  // list value, then its statements run as the list would have run them.
  const QZMPStatementValue* list = branch.asStatement();
  if (list != nullptr && list->opcode() >= 0 && commands_[list->opcode()].listsStatements) {
    // Entering and leaving at once applies the depth limit that making the list would have hit,
    // without running its statements a level deeper.
    if (!runtime.countInstruction(error) || !runtime.enterEvaluation(error)) return QZMPRuntimeValue();
    runtime.leaveEvaluation();
    const std::size_t count = list->arguments().size();
    // The same cap that isArrayLiteral applies to literal arrays.
    if (count > kQZMPMaxArrayLength) {
      error.set(QZMPGlintErrorTooLarge);
      return QZMPRuntimeValue();
    }
    QZMPMeter::work((count + kQZMPElementsPerInstruction - 1) / kQZMPElementsPerInstruction);
    QZMPChargeElements(count);
    return QZMPEvaluator::executeStatements(list->arguments(), scope, error);
  }
  QZMPRuntimeValue value = evaluateStatement(branch, scope, error);
  if (error) return QZMPRuntimeValue();
  // A branch that evaluates to an array has its statements taken into a local list and run from
  // there.
  if (const QZMPArrayValue* statements = value.asArray()) {
    const QZMPValueList copy = QZMPStatementsOf(*statements);
    return QZMPEvaluator::executeStatements(copy, scope, error);
  }
  return value;
}

QZMPRuntimeValue QZMPCommandRegistrar::evaluateCommand(const QZMPStatementValue& statement, QZMPRuntime& runtime,
                                                       QZMPScope& scope, QZMPError& error) const {
  const int opcode = statement.opcode();
  // Opcodes with no registered evaluator, including negative ones, go to QZMPFunctionEvaluator.
  if (opcode < 0 || commands_[opcode].evaluator == nullptr) {
    return QZMPFunctionEvaluator::evaluateCommand(statement, scope, error);
  }
  const Slot& slot = commands_[opcode];
  const QZMPCommand* command = &slot.command;
  const QZMPArguments arguments = statement.arguments();
  // Raw commands get their arguments unevaluated; a branch goes to evaluateBranch, anything else
  // to the handler through dispatch.
  if (command->dispatch == QZMPDispatch::raw) {
    if (slot.branches) return evaluateBranch(slot, arguments, runtime, scope, error);
    return dispatch(*command, arguments, scope, error);
  }
  if (command->dispatch == QZMPDispatch::statement) {
    if (!command->arity.accepts(arguments.size())) {
      error.set(QZMPGlintErrorArgumentCount);
      return QZMPRuntimeValue();
    }
    return command->statementHandler(statement, scope, error);
  }
  // With checkFirst the count is rejected before any argument runs. Otherwise the check waits
  // until the arguments are evaluated, so their errors and side effects come first.
  if (command->arity.checkFirst && !command->arity.accepts(arguments.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }

  // Evaluated commands, the bulk of every program, take their arguments
  // here: each is counted, literals are their own value, and a nested
  // statement recurses straight into this function. The same steps as
  // evaluateStatement, without a call per argument; short argument lists
  // stay in place, and the operators on two numbers need no call at all.
  const std::size_t count = arguments.size();
  if (slot.readsName && count == 1 && arguments[0].isString()) {
    QZMPRuntimeValue value;
    // If the budget runs out, value stays undefined and the error is left set for the caller.
    readName(statement, runtime, scope, value, error);
    return value;
  }
  // The two-number operator is tried before assignment, so a command marked for both is treated as
  // an operator.
  if (count == 2) {
    if (slot.numberOperator != QZMPNumberOperator::none) {
      return evaluateOperator(slot, arguments, runtime, scope, error);
    }
    if (slot.assignsName && arguments[0].isString() && command->arity.accepts(2)) {
      return evaluateAssignment(statement, runtime, scope, error);
    }
  }
  if (count == 3 && slot.callsMethods && isArrayLiteral(arguments[2])) {
    return evaluateMethodCall(arguments, runtime, scope, error);
  }
  // Up to three evaluated values sit in a local array. Any argument's error is reported before a
  // count mismatch.
  if (count <= kFewArguments) {
    QZMPRuntimeValue values[kFewArguments];
    for (std::size_t i = 0; i < count; ++i) {
      if (!evaluateArgument(arguments[i], runtime, scope, values[i], error)) return QZMPRuntimeValue();
    }
    if (!command->arity.accepts(count)) {
      error.set(QZMPGlintErrorArgumentCount);
      return QZMPRuntimeValue();
    }
    // With fewer than two arguments, the unused entries stay undefined and fail the number test.
    if (slot.numberOperator != QZMPNumberOperator::none && values[0].isNumber() && values[1].isNumber()) {
      return numbersOperated(slot.numberOperator, values[0].asNumber(), values[1].asNumber());
    }
    return command->handler({values, count}, scope, error);
  }
  return evaluateLongCommand(*command, arguments, runtime, scope, error);
}

// Used for more than kFewArguments arguments; values are collected on the heap, then the count is
// checked.
QZMPRuntimeValue QZMPCommandRegistrar::evaluateLongCommand(const QZMPCommand& command, QZMPArguments arguments,
                                                           QZMPRuntime& runtime, QZMPScope& scope,
                                                           QZMPError& error) const {
  QZMPValueList values;
  values.reserve(arguments.size());
  for (const QZMPRuntimeValue& argument : arguments) {
    if (!evaluateArgument(argument, runtime, scope, values.emplace_back(), error)) return QZMPRuntimeValue();
  }
  if (!command.arity.accepts(values.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  return command.handler(values, scope, error);
}

bool QZMPCommandRegistrar::evaluateArguments(QZMPArguments arguments, QZMPRuntime& runtime, QZMPScope& scope,
                                             QZMPValueList& values, QZMPError& error) const {
  // Appends to what values already holds. On failure it keeps the entries evaluated so far plus
  // the one that failed.
  values.reserve(values.size() + arguments.size());
  for (const QZMPRuntimeValue& argument : arguments) {
    if (!evaluateArgument(argument, runtime, scope, values.emplace_back(), error)) return false;
  }
  return true;
}

// Runs the statements in order and yields the last one's value. A control value stops the run: a
// return gives its data, and any other control value is passed up unchanged. Without a runtime the
// shortcut is skipped, and evaluateStatement then reports the instruction limit.
QZMPRuntimeValue QZMPCommandRegistrar::runFunctionBody(QZMPArguments statements, QZMPScope& scope,
                                                       QZMPError& error) const {
  QZMPRuntime* runtime = scope.runtime();
  QZMPRuntimeValue last;
  for (const QZMPRuntimeValue& statement : statements) {
    // A return written in the body: the counts and the evaluation of
    // evaluateStatement, with the data kept as it is rather than wrapped in
    // a return value only to be unwrapped below.
    const QZMPStatementValue* command = statement.asStatement();
    const int opcode = command ? command->opcode() : -1;
    // A return with more than one argument takes the general path, where it comes back as a
    // control value.
    if (runtime != nullptr && opcode >= 0 && commands_[opcode].returnsData && command->arguments().size() <= 1) {
      if (!runtime->countInstruction(error) || !runtime->enterEvaluation(error)) return QZMPRuntimeValue();
      QZMPRuntimeValue data;
      // An empty return yields undefined without evaluating anything.
      const bool done =
          command->arguments().empty() || evaluateArgument(command->arguments()[0], *runtime, scope, data, error);
      runtime->leaveEvaluation();
      return done ? data : QZMPRuntimeValue();
    }
    QZMPRuntimeValue value = evaluateStatement(statement, scope, error);
    if (error) return QZMPRuntimeValue();
    if (value.isControl()) {
      if (const QZMPControlValue* control = value.asReturn()) return control->data();
      return value;
    }
    last = std::move(value);
  }
  return last;
}

QZMPRuntimeValue QZMPCommandRegistrar::dispatch(const QZMPCommand& command, QZMPArguments arguments, QZMPScope& scope,
                                                QZMPError& error) {
  // For commands reached without the in-place paths. Non-evaluated commands, and evaluated ones
  // marked checkFirst, have their count checked before anything runs.
  if (command.dispatch != QZMPDispatch::evaluated || command.arity.checkFirst) {
    if (!command.arity.accepts(arguments.size())) {
      error.set(QZMPGlintErrorArgumentCount);
      return QZMPRuntimeValue();
    }
    if (command.dispatch == QZMPDispatch::raw) return command.handler(arguments, scope, error);
    if (command.dispatch == QZMPDispatch::statement) {
      // The caller has only arguments, so a fresh statement is built, named by the opcode's
      // decimal text.
      const QZMPRef<QZMPStatementValue> statement = QZMPStatementValue::withFunctionName(
          QZMPStringValue::withASCII(std::to_string(command.opcode)),
          std::vector<QZMPRuntimeValue>(arguments.begin(), arguments.end()));
      return command.statementHandler(*statement, scope, error);
    }
  }
  QZMPValueList values;
  // Evaluated commands evaluate their arguments through QZMPEvaluator and are counted afterward.
  if (!QZMPEvaluator::evaluateArguments(arguments, scope, values, error)) return QZMPRuntimeValue();
  if (!command.arity.accepts(values.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  return command.handler(values, scope, error);
}

QZMPRuntimeValue QZMPCommandRegistrar::evaluateMethod(const MethodTable& table, std::u16string_view name,
                                                      const QZMPRuntimeValue& receiver, QZMPArguments arguments,
                                                      QZMPScope& scope, QZMPError& error) {
  // An unknown name sets the error before any argument is evaluated.
  const auto found = table.find(name);
  if (found == table.end()) {
    error.set(QZMPGlintErrorNoSuchMethod);
    return QZMPRuntimeValue();
  }
  const QZMPMethod method = found->second;
  QZMPValueList values;
  if (!QZMPEvaluator::evaluateArguments(arguments, scope, values, error)) return QZMPRuntimeValue();
  if (!method.arity.accepts(values.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  // A local copy keeps the receiver value held for the handler's whole run, whatever happens to
  // the storage the reference refers to.
  const QZMPRuntimeValue pinned = receiver;
  return method.handler(pinned, values, scope, error);
}

QZMPRuntimeValue QZMPCommandRegistrar::evaluateArrayMethod(std::u16string_view name, const QZMPRuntimeValue& array,
                                                           QZMPArguments arguments, QZMPScope& scope,
                                                           QZMPError& error) const {
  return evaluateMethod(arrayMethods_, name, array, arguments, scope, error);
}

QZMPRuntimeValue QZMPCommandRegistrar::evaluateStringMethod(std::u16string_view name, const QZMPRuntimeValue& string,
                                                            QZMPArguments arguments, QZMPScope& scope,
                                                            QZMPError& error) const {
  return evaluateMethod(stringMethods_, name, string, arguments, scope, error);
}
