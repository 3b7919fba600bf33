/*
 * Calls named methods on maps and other property holders. A property holding a function is invoked
 * with the call's unevaluated arguments. Otherwise hasOwnProperty checks the property map, and any
 * other name falls to the base methods, where toString is the only one. Tracing counts the map
 * object and its properties, and clearing empties them.
 */
#include "measurement/config/runtime/QZMPMapValue.h"

#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"

// toString returns the receiver's string form; every other name fails with the no-such-method
// code.
QZMPRuntimeValue QZMPApplyBaseMethod(const QZMPRuntimeValue& receiver, std::u16string_view name, QZMPError& error) {
  if (name == u"toString") {
    QZMPRef<QZMPStringValue> text = receiver.stringValueOrError(error);
    return error ? QZMPRuntimeValue() : QZMPRuntimeValue(std::move(text));
  }
  error.set(QZMPGlintErrorNoSuchMethod);
  return QZMPRuntimeValue();
}

QZMPRuntimeValue QZMPApplyWithProperties(const QZMPRuntimeValue& receiver, const QZMPPropertyMap& properties,
                                         std::u16string_view name, QZMPArguments arguments, QZMPScope& scope,
                                         QZMPError& error) {
  if (const QZMPRuntimeValue* property = properties.find(name)) {
    // The copy keeps the function alive even if the call removes or replaces this property.
    const QZMPRuntimeValue function = *property;  // held while it runs
    // A non-function property with that name is an error; it does not fall through to
    // hasOwnProperty or toString.
    if (!function.isFunction()) {
      error.set(QZMPGlintErrorNoSuchMethod);
      return QZMPRuntimeValue();
    }
    return function.asFunction()->invokeWithArguments(arguments, scope, error);
  }
  if (name == u"hasOwnProperty") {
    QZMPValueList values;
    // The arguments arrive unevaluated, so they are evaluated here, and exactly one must remain.
    if (!QZMPEvaluator::evaluateArguments(arguments, scope, values, error)) return QZMPRuntimeValue();
    if (values.size() != 1) {
      error.set(QZMPGlintErrorArgumentCount);
      return QZMPRuntimeValue();
    }
    const QZMPRef<QZMPStringValue> key = QZMPTextOperand(values[0], error);
    if (error) return QZMPRuntimeValue();
    // Only the holder's own property map is consulted for the answer.
    return QZMPRuntimeValue::boolean(properties.hasName(*key));
  }
  return QZMPApplyBaseMethod(receiver, name, error);
}

QZMPRuntimeValue QZMPMapValue::applyWithName(std::u16string_view name, QZMPArguments arguments, QZMPScope& scope,
                                             QZMPError& error) {
  return QZMPApplyWithProperties(QZMPRuntimeValue(this), properties_, name, arguments, scope, error);
}

void QZMPMapValue::traceReferences(QZMPMarker& marker) {
  marker.countObject(sizeof(QZMPMapValue));
  properties_.traceReferences(marker);
}

// After clearing, tracing counts only the object itself.
void QZMPMapValue::clearForCollection() { properties_.clear(); }
