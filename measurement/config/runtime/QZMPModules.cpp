/*
 * Builds the native modules a script can load, and the require function that loads them. Require
 * takes one text argument and returns its cached module if it has one. Otherwise it asks the
 * dynamic provider, whose creator for that name makes the module. The provider registers the
 * module and its nested natives with the scope's object manager. Every native checks its argument
 * count and evaluates its arguments before its subclass's call runs, and any error turns the
 * result into undefined. The factory functions assemble the platform, key-value store, app
 * metadata and logger modules, and a helper gives a setting's text form.
 */
#include "measurement/config/runtime/QZMPModules.h"

#include <cmath>

#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPRuntimeEntityConverter.h"

namespace {

// Modules nest natives at most this deep ("internal.logger" then "silent"
// then "log").
constexpr int kMaxModuleDepth = 4;

// Tracks the module and the natives it holds, so that the collector can
// break cycles a program closes through them.
void adopt(const QZMPRuntimeValue& value, QZMPObjectManager& manager, int depth) {
  QZMPPropertyMap* properties = nullptr;
  if (QZMPFunctionValue* function = value.asFunction()) {
    manager.addObject(function);
    properties = &function->propertyMap();
  } else if (QZMPMapValue* map = value.asMap()) {
    manager.addObject(map);
    properties = &map->propertyMap();
  }
  // Values that are neither functions nor maps have no members to walk. An object at depth 4 is
  // still added, but its members are not visited.
  if (properties == nullptr || depth >= kMaxModuleDepth) return;
  properties->forEach(
      [&](const QZMPStringValue&, const QZMPRuntimeValue& member) { adopt(member, manager, depth + 1); });
}

QZMPRef<QZMPStringValue> nameValue(std::string_view name) { return QZMPStringValue::withUTF8(name); }

}  // namespace

// ---- Provider and require ----

void QZMPDynamicProvider::setModuleCreator(QZMPModuleCreator creator, std::string name) {
  // A second creator registered under the same name replaces the first.
  creators_.insert_or_assign(std::move(name), std::move(creator));
}

QZMPRuntimeValue QZMPDynamicProvider::moduleForName(std::string_view name, QZMPScope& scope, QZMPError& error) const {
  const auto found = creators_.find(name);
  // An unknown name or an empty creator yields undefined with no error set. Only a creator that
  // returns undefined sets the no-module error.
  if (found == creators_.end() || !found->second) return QZMPRuntimeValue();
  QZMPRuntimeValue module = found->second();
  if (module.isUndefined()) {
    error.set(QZMPGlintErrorNoModule);
    return QZMPRuntimeValue();
  }
  // Without an object manager the module is returned without being registered.
  if (QZMPObjectManager* manager = scope.objectManager()) adopt(module, *manager, 0);
  return module;
}

QZMPNativeFunction::QZMPNativeFunction(std::string_view name, Arguments arguments, QZMPArity arity)
    : QZMPFunctionValue(nameValue(name)), arguments_(arguments), arity_(arity) {}

QZMPRuntimeValue QZMPNativeFunction::invokeWithArguments(QZMPArguments arguments, QZMPScope& scope,
                                                         QZMPError& error) {
  const QZMPRef<QZMPNativeFunction> self(this);  // host code may drop every other reference
  // With ignored arguments, neither the count nor the argument expressions are checked or
  // evaluated, and call receives an empty list.
  if (arguments_ == Arguments::ignored) return call({}, scope, error);
  if (!arity_.accepts(arguments.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  QZMPValueList values;
  // Arguments arrive here as expressions and are evaluated in the caller's scope. A failed
  // evaluation returns undefined with its error already set.
  if (!QZMPEvaluator::evaluateArguments(arguments, scope, values, error)) return QZMPRuntimeValue();
  QZMPRuntimeValue result = call(values, scope, error);
  // A call that sets an error yields undefined even if it also produced a value.
  return error ? QZMPRuntimeValue() : result;
}

QZMPRuntimeValue QZMPNativeFunction::invokeWithEvaluatedArguments(QZMPArguments arguments, QZMPError& error) {
  const QZMPRef<QZMPNativeFunction> self(this);
  // The arguments are already values here. A function that ignores its arguments skips the count
  // check and is passed an empty list.
  if (arguments_ == Arguments::used && !arity_.accepts(arguments.size())) {
    error.set(QZMPGlintErrorArgumentCount);
    return QZMPRuntimeValue();
  }
  // What the call makes belongs to this function's runtime.
  QZMPRuntime* runtime = owningRuntime();
  // Without an owning runtime, a parentless scope is made for this one call.
  QZMPRef<QZMPScope> scope =
      runtime ? QZMPRef<QZMPScope>(&runtime->globalScope()) : QZMPScope::initWithParentScope(nullptr);
  QZMPRuntimeValue result =
      call(arguments_ == Arguments::ignored ? QZMPArguments() : arguments, *scope, error);
  return error ? QZMPRuntimeValue() : result;
}

QZMPRuntime* QZMPNativeFunction::owningRuntime() const {
  // The runtime is reached through the object manager, so a function not yet added to a manager
  // has none.
  return objectManager() ? objectManager()->runtime() : nullptr;
}

void QZMPNativeFunction::addFunction(const QZMPRef<QZMPFunctionValue>& function) {
  // The member is keyed by the name the function was constructed with.
  setValue(QZMPRuntimeValue(function), function->functionName());
}

QZMPRequire::QZMPRequire(std::shared_ptr<const QZMPDynamicProvider> provider, QZMPRuntime* runtime)
    : QZMPNativeFunction("require", Arguments::used, QZMPArity::exactly(1)),
      provider_(std::move(provider)),
      runtime_(runtime) {}

QZMPRuntimeValue QZMPRequire::call(QZMPArguments values, QZMPScope& scope, QZMPError& error) {
  const QZMPRef<QZMPStringValue> name = QZMPTextOperand(values[0], error);
  if (error) return QZMPRuntimeValue();
  // The cache is keyed by the name's text, so a repeated require of the same name returns the same
  // module without asking the provider. Failed lookups are not stored, so they are tried again on
  // every call.
  if (const QZMPRuntimeValue* cached = modules_.find(*name)) return *cached;
  if (!provider_) return QZMPRuntimeValue();
  QZMPRuntimeValue module = provider_->moduleForName(name->utf8(), scope, error);
  if (error || module.isUndefined()) return QZMPRuntimeValue();
  modules_.setValue(module, *name);
  return module;
}

// Marking the cached modules lets a reachable require keep them alive.
void QZMPRequire::traceReferences(QZMPMarker& marker) {
  QZMPNativeFunction::traceReferences(marker);
  modules_.traceReferences(marker);
}

void QZMPRequire::clearForCollection() {
  QZMPNativeFunction::clearForCollection();
  // Emptying the cache breaks any cycle through a module that holds this require.
  modules_.clear();
}

// ---- Module objects ----

namespace {

// A module object: members only; invoking it ignores its arguments (or
// evaluates them, as "internal.remoteConfig" does) and yields undefined.
class ModuleObject final : public QZMPNativeFunction {
 public:
  ModuleObject(std::string_view name, Arguments arguments) : QZMPNativeFunction(name, arguments) {}

 protected:
  // Invoking the module itself does nothing. Its use lies in the members added to it.
  QZMPRuntimeValue call(QZMPArguments, QZMPScope&, QZMPError&) override { return QZMPRuntimeValue(); }
};

class FunctionGetVersion final : public QZMPNativeFunction {
 public:
  FunctionGetVersion() : QZMPNativeFunction("getVersion", Arguments::ignored) {}

 protected:
  QZMPRuntimeValue call(QZMPArguments, QZMPScope&, QZMPError&) override {
    return QZMPRuntimeValue::number(static_cast<double>(QZMPRuntime::runtimeVersion()));
  }
};

class KeyValueStoreGetValue final : public QZMPNativeFunction {
 public:
  explicit KeyValueStoreGetValue(QZMPGetValueBlock block)
      : QZMPNativeFunction("getValue", Arguments::used, QZMPArity::exactly(2)), block_(std::move(block)) {}

 protected:
  QZMPRuntimeValue call(QZMPArguments values, QZMPScope&, QZMPError& error) override {
    const QZMPRef<QZMPStringValue> key = QZMPTextOperand(values[0], error);
    if (error) return QZMPRuntimeValue();
    // A missing block behaves like a missing key.
    std::optional<std::string> text = block_ ? block_(key->utf8()) : std::nullopt;
    // The default comes back unchanged, so getValue("k", 5) with no stored text yields the number
    // 5, not a text.
    if (!text) return values[1];
    return QZMPRuntimeValue::stringFromUTF8(*text);
  }

 private:
  QZMPGetValueBlock block_;
};

class ObjectProvider final : public QZMPNativeFunction {
 public:
  explicit ObjectProvider(QZMPObjectProviderBlock block)
      : QZMPNativeFunction("internal.appMetadata", Arguments::ignored), block_(std::move(block)) {}

 protected:
  QZMPRuntimeValue call(QZMPArguments, QZMPScope& scope, QZMPError& error) override {
    // Without a block, an empty dictionary is converted instead.
    const foundation::Object object(block_ ? block_() : foundation::Dictionary());
    return QZMPRuntimeEntityConverter::runtimeValueFromNSObject(object, scope, error);
  }

 private:
  QZMPObjectProviderBlock block_;
};

// The level as an integer; one too large for any logger reads as 0, which
// the logger treats like every level it does not know.
std::int64_t clampedLevel(double number) {
  const double level = QZMPIntegerPart(number);
  // QZMPIntegerPart has already turned NaN into 0, so this test catches infinities and huge
  // values. For example, 1e300 gives 0, 3.9 gives 3 and -2.5 gives -2.
  if (!(level >= -1e18 && level <= 1e18)) return 0;
  return static_cast<std::int64_t>(level);
}

class FunctionLog final : public QZMPNativeFunction {
 public:
  FunctionLog(std::shared_ptr<QZMPLoggerDelegate> logger, bool silent, bool monitored)
      : QZMPNativeFunction("log", Arguments::used, QZMPArity::atLeast(1)),
        logger_(std::move(logger)),
        silent_(silent),
        monitored_(monitored) {}

 protected:
  QZMPRuntimeValue call(QZMPArguments values, QZMPScope&, QZMPError& error) override {
    // With one argument, that argument is the message at level 4. With two or more, the first is
    // the level. For example, log(2, "hi", "a", "b", "c", "d") logs "hi" at level 2 with context
    // a, b, c.
    std::int64_t level = 4;
    std::size_t messageAt = 0;
    if (values.size() >= 2) {
      const double number = values[0].doubleValueOrError(error);
      if (error) return QZMPRuntimeValue();
      level = clampedLevel(number);
      messageAt = 1;
    }
    const QZMPRef<QZMPStringValue> message = QZMPTextOperand(values[messageAt], error);
    if (error) return QZMPRuntimeValue();
    std::vector<std::string> context;
    // Only arguments at positions 2 to 4 become context. Later ones are neither converted nor
    // checked.
    for (std::size_t i = 2; i < values.size() && i < 5; ++i) {
      const QZMPRef<QZMPStringValue> text = QZMPTextOperand(values[i], error);
      if (error) return QZMPRuntimeValue();
      context.push_back(text->utf8());
    }
    // Without a logger, the arguments are still validated and the call yields undefined.
    if (logger_) logger_->logWithLevel(level, message->utf8(), context, silent_, monitored_);
    return QZMPRuntimeValue();
  }

 private:
  std::shared_ptr<QZMPLoggerDelegate> logger_;
  bool silent_;
  bool monitored_;
};

}  // namespace

QZMPRef<QZMPFunctionValue> QZMPRuntimePlatform() {
  QZMPRef<QZMPNativeFunction> module = QZMPMake<ModuleObject>("internal.platform", ModuleObject::Arguments::ignored);
  module->addFunction(QZMPMake<FunctionGetVersion>());
  return module;
}

QZMPRef<QZMPFunctionValue> QZMPKeyValueStore(QZMPGetValueBlock getValueBlock) {
  // Unlike the other modules, this one counts and evaluates its arguments when invoked, then
  // yields undefined.
  QZMPRef<QZMPNativeFunction> module = QZMPMake<ModuleObject>("internal.remoteConfig", ModuleObject::Arguments::used);
  module->addFunction(QZMPMake<KeyValueStoreGetValue>(std::move(getValueBlock)));
  return module;
}

QZMPRef<QZMPFunctionValue> QZMPObjectProvider(QZMPObjectProviderBlock objectProviderBlock) {
  return QZMPMake<ObjectProvider>(std::move(objectProviderBlock));
}

QZMPRef<QZMPFunctionValue> QZMPMessageLogger(std::shared_ptr<QZMPLoggerDelegate> logger) {
  QZMPRef<QZMPNativeFunction> module = QZMPMake<ModuleObject>("internal.logger", ModuleObject::Arguments::ignored);
  // The delegate is shared by three log functions: module.log (monitored, not silent),
  // module.silent.log (silent, monitored) and module.unmonitored.log (neither). That nesting
  // reaches depth 2, within the adopt cap.
  module->addFunction(QZMPMake<FunctionLog>(logger, false, true));
  QZMPRef<QZMPNativeFunction> silent = QZMPMake<ModuleObject>("silent", ModuleObject::Arguments::ignored);
  silent->addFunction(QZMPMake<FunctionLog>(logger, true, true));
  module->addFunction(silent);
  QZMPRef<QZMPNativeFunction> unmonitored = QZMPMake<ModuleObject>("unmonitored", ModuleObject::Arguments::ignored);
  unmonitored->addFunction(QZMPMake<FunctionLog>(logger, false, false));
  module->addFunction(unmonitored);
  return module;
}

std::optional<std::string> QZMPSettingText(const foundation::Object& setting) {
  if (const std::string* text = setting.string()) return *text;
  // Booleans and integers share the integer path.
  if (setting.isBool() || setting.isInteger()) return std::to_string(setting.int64Value());
  // Floating values use the script's number text. For example, 1.5 gives "1.5" and 1e21 gives
  // "1e+21". Any other kind gives no text.
  if (setting.isFloating()) return QZMPNumberToString(setting.doubleValue());
  return std::nullopt;
}
