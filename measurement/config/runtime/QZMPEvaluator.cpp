/*
 * Evaluates statements and arguments through the command registrar of the scope's runtime, or
 * through the shared registrar when the scope belongs to no runtime. Statement lists run in order
 * and stop at the first error or at the first control value, which is handed back unchanged so the
 * enclosing construct can act on it. A function command looks up its callee by name and slot and
 * invokes it on the statement's unevaluated arguments.
 */
#include "measurement/config/runtime/QZMPEvaluator.h"

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPScope.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/QZMPValueInternals.h"

QZMPRuntimeValue QZMPEvaluator::evaluateStatement(const QZMPRuntimeValue& statement, QZMPScope& scope,
                                                  QZMPError& error) {
  const QZMPRuntime* runtime = scope.runtime();
  const QZMPCommandRegistrar& registrar = runtime ? runtime->registrar() : QZMPCommandRegistrar::sharedInstance();
  return registrar.evaluateStatement(statement, scope, error);
}

// An empty list gives an empty value; on error the result is empty whatever ran before.
QZMPRuntimeValue QZMPEvaluator::executeStatements(QZMPArguments statements, QZMPScope& scope, QZMPError& error) {
  const QZMPCommandRegistrar& registrar = QZMPRegistrarOf(scope);
  QZMPRuntimeValue last;
  for (const QZMPRuntimeValue& statement : statements) {
    QZMPRuntimeValue value = registrar.evaluateStatement(statement, scope, error);
    if (error) return QZMPRuntimeValue();
    if (value.isControl()) return value;
    last = std::move(value);
  }
  return last;
}

QZMPRuntimeValue QZMPEvaluator::executeStatements(const QZMPArrayValue& statements, QZMPScope& scope,
                                                  QZMPError& error) {
  // The walk goes over a copy of the statements taken now, not over the array itself.
  const QZMPValueList copy = QZMPStatementsOf(statements);
  return executeStatements(copy, scope, error);
}

bool QZMPEvaluator::evaluateArguments(QZMPArguments arguments, QZMPScope& scope, QZMPValueList& values,
                                      QZMPError& error) {
  QZMPRuntime* runtime = scope.runtime();
  if (runtime != nullptr) return runtime->registrar().evaluateArguments(arguments, *runtime, scope, values, error);
  // Outside a runtime every evaluation fails for want of a budget.
  const QZMPCommandRegistrar& registrar = QZMPCommandRegistrar::sharedInstance();
  // Values are appended to whatever the list already holds; on error it keeps those evaluated
  // before the failing one.
  for (const QZMPRuntimeValue& argument : arguments) {
    QZMPRuntimeValue value = registrar.evaluateStatement(argument, scope, error);
    if (error) return false;
    values.push_back(std::move(value));
  }
  return true;
}

QZMPRuntimeValue QZMPFunctionEvaluator::evaluateCommand(const QZMPStatementValue& statement, QZMPScope& scope,
                                                        QZMPError& error) {
  const QZMPRuntimeValue callee = scope.valueForName(statement.functionName(), statement.nameSlot());
  if (QZMPFunctionValue* function = callee.asFunction()) {
    return function->invokeWithArguments(statement.arguments(), scope, error);
  }
  // A name that is not bound to a function gives an empty value and sets no error.
  return QZMPRuntimeValue();
}
