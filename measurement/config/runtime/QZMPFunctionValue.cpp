/*
 * Builds function values and runs them. invokeWithArguments evaluates the argument expressions in
 * the caller's scope, then invokeWithEvaluatedArguments binds the values by position in a new
 * child of the defining scope and hands the body to that scope's registrar. Named method calls go
 * through the shared property lookup in QZMPApplyWithProperties. For the collector,
 * traceReferences counts the name, parameter names, body and properties and marks the defining
 * scope; clearForCollection empties all of these, after which an invocation returns undefined.
 */
#include "measurement/config/runtime/QZMPFunctionValue.h"

#include "measurement/config/runtime/QZMPCommandRegistrar.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/QZMPValueInternals.h"

// A body made from a plain list sits in a holder with no function name and starts at its first
// argument.
QZMPFunctionBody QZMPFunctionBody::of(std::vector<QZMPRuntimeValue> statements) {
  return {QZMPStatementValue::withFunctionName(nullptr, std::move(statements)), 0};
}

// A null name is replaced by the shared empty string, so functionName() can always dereference it.
QZMPFunctionValue::QZMPFunctionValue(QZMPRef<QZMPStringValue> functionName,
                                     QZMPNames parameterNames, QZMPFunctionBody body,
                                     QZMPRef<QZMPScope> definingScope)
    : functionName_(functionName ? std::move(functionName) : QZMPStringValue::empty()),
      parameterNames_(std::move(parameterNames)),
      body_(std::move(body)),
      definingScope_(std::move(definingScope)) {}

// With no parameters, an empty body and no defining scope, the base invocation returns undefined
// unless a native subclass overrides it.
QZMPFunctionValue::QZMPFunctionValue(QZMPRef<QZMPStringValue> functionName)
    : QZMPFunctionValue(std::move(functionName), {}, {}, nullptr) {}

QZMPRuntimeValue QZMPFunctionValue::invokeWithArguments(QZMPArguments arguments, QZMPScope& scope, QZMPError& error) {
  QZMPValueList values;
  // When any argument fails, nothing is invoked and the evaluation error stands.
  if (!QZMPEvaluator::evaluateArguments(arguments, scope, values, error)) return QZMPRuntimeValue();
  return invokeWithEvaluatedArguments(values, error);
}

QZMPRuntimeValue QZMPFunctionValue::invokeWithEvaluatedArguments(QZMPArguments arguments, QZMPError& error) {
  // Nothing to run for a native without a body or a function the collector
  // emptied.
  if (!definingScope_) return QZMPRuntimeValue();
  const QZMPRef<QZMPFunctionValue> self(this);  // the body may drop every other reference
  const QZMPRef<QZMPScope> scope = definingScope_->createChildScope();
  // The parameter count is charged against the budget before the scope grows, so an over-budget
  // call fails before any name is bound.
  if (!QZMPChargeParameters(parameterNames_.size(), error)) return QZMPRuntimeValue();
  scope->reserveNames(parameterNames_.size());
  for (std::size_t i = 0; i < parameterNames_.size(); ++i) {
    // Extra arguments are dropped and missing ones bind as undefined: parameters (a, b) called
    // with one argument leave b undefined, and called with three they ignore the third.
    scope->addValue(i < arguments.size() ? arguments[i] : QZMPRuntimeValue(), *parameterNames_[i]);
  }
  return QZMPRegistrarOf(*scope).runFunctionBody(body_.statements(), *scope, error);
}

QZMPRuntimeValue QZMPFunctionValue::applyWithName(std::u16string_view name, QZMPArguments arguments,
                                                  QZMPScope& scope, QZMPError& error) {
  // The receiver's own properties are looked up before the built-in method names.
  return QZMPApplyWithProperties(QZMPRuntimeValue(this), properties_, name, arguments, scope, error);
}

void QZMPFunctionValue::traceReferences(QZMPMarker& marker) {
  // The object, its strings and the parameter array's capacity are counted in bytes for the memory
  // budget.
  marker.countObject(sizeof(QZMPFunctionValue));
  marker.countString(*functionName_);
  marker.countBytes(parameterNames_.capacity() * sizeof(QZMPRef<QZMPStringValue>));
  for (const QZMPRef<QZMPStringValue>& name : parameterNames_) marker.countString(*name);
  // Statements hold no containers, only their own memory; the defining
  // scope brings its whole chain.
  marker.countStatement(body_.holder.get());
  properties_.traceReferences(marker);
  marker.mark(definingScope_.get());
}

void QZMPFunctionValue::clearForCollection() {
  // The members are moved into locals, so they are already empty when the old body and scope are
  // released at the end of this call.
  QZMPFunctionBody body = std::exchange(body_, {});
  QZMPRef<QZMPScope> scope = std::move(definingScope_);
  properties_.clear();
}
