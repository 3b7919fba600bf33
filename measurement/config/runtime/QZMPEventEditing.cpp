/*
 * Lets a loaded program edit each event and queue new ones. Loading runs the program's
 * instructions, then hands each activity's data, one map per statement, to the function named by
 * the activity; those functions register edit and create callbacks through an internal module. For
 * each event the input is copied into a shared context, and all callbacks run inside one run of
 * the runtime with a per-callback event handler object that reads and changes the output event. An
 * edit callback's changes are kept only when it returns a number other than the two that mark
 * failure. After the event, garbage is collected and a program over its memory budget is unloaded.
 */
#include "measurement/config/runtime/QZMPEventEditing.h"

#include <cstdint>

#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPRuntimeEntityConverter.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace {

// Results that drop an edit callback's changes: a failed call, and any
// result that is not a number.
constexpr std::uint32_t kCallbackFailed = 2;
// A callback whose numeric result converts to 2 or to this value is treated like a failed one: its
// edits are undone.
constexpr std::uint32_t kCallbackGaveNoNumber = 0xFFFFFFFFu;

// The new object is registered with the scope's object manager before it is handed back.
template <class T, class... Args>
QZMPRef<T> makeTracked(QZMPScope& scope, Args&&... args) {
  QZMPRef<T> object = QZMPMake<T>(std::forward<Args>(args)...);
  QZMPObjectManager::track(object.get(), scope);
  return object;
}

// Text handed to the host, charged as text the run writes out.
std::string utf8Of(const QZMPRuntimeValue& value, QZMPError& error) {
  // On error the result is the empty string, so every caller checks the error before using it.
  const QZMPRef<QZMPStringValue> text = QZMPTextOperand(value, error);
  return error ? std::string() : text->utf8();
}

// ---- The event handler's functions, on the output event ----

using EventRoutine = QZMPRuntimeValue (*)(QZMPEventContext& context, QZMPArguments values, QZMPScope& scope,
                                          QZMPError& error);

// Reads the output event, so a name set by an earlier callback is what a later one sees.
QZMPRuntimeValue getEventName(QZMPEventContext& context, QZMPArguments, QZMPScope&, QZMPError&) {
  return QZMPRuntimeValue::stringFromUTF8(context.outputEvent().name());
}

// The name argument goes through text conversion, so a number names the parameter spelled as that
// number; an absent parameter gives null, not undefined.
QZMPRuntimeValue getParamValue(QZMPEventContext& context, QZMPArguments values, QZMPScope& scope,
                               QZMPError& error) {
  const std::string name = utf8Of(values[0], error);
  if (error) return QZMPRuntimeValue();
  const foundation::Object* value = context.outputEvent().parameterForName(name);
  if (value == nullptr) return QZMPRuntimeValue::null();
  return QZMPRuntimeEntityConverter::runtimeValueFromNSObject(*value, scope, error);
}

// The whole parameter dictionary is converted into a new runtime value on each call.
QZMPRuntimeValue getParams(QZMPEventContext& context, QZMPArguments, QZMPScope& scope, QZMPError& error) {
  return QZMPRuntimeEntityConverter::runtimeValueFromNSObject(
      foundation::Object(context.outputEvent().parameters()), scope, error);
}

QZMPRuntimeValue getTimestamp(QZMPEventContext& context, QZMPArguments, QZMPScope&, QZMPError&) {
  return QZMPRuntimeValue::number(context.outputEvent().timestamp());
}

// Undefined and null are refused rather than converted to text; the name set is also the result.
QZMPRuntimeValue setEventName(QZMPEventContext& context, QZMPArguments values, QZMPScope&, QZMPError& error) {
  if (values[0].isUndefinedOrNull()) {
    error.set(QZMPGlintErrorArgumentKind);
    return QZMPRuntimeValue();
  }
  QZMPRef<QZMPStringValue> name = QZMPTextOperand(values[0], error);
  if (error) return QZMPRuntimeValue();
  context.setOutputName(name->utf8());
  return QZMPRuntimeValue(std::move(name));
}

// The result is the argument as given, not the value stored after type matching.
QZMPRuntimeValue setParamValue(QZMPEventContext& context, QZMPArguments values, QZMPScope&,
                               QZMPError& error) {
  const std::string name = utf8Of(values[0], error);
  if (error) return QZMPRuntimeValue();
  foundation::Object value = QZMPRuntimeEntityConverter::objectFromRuntimeValue(values[1], error);
  if (error) return QZMPRuntimeValue();
  context.setOutputParameter(std::move(value), name);
  return values[1];
}

struct EventFunction {
  std::u16string_view name;
  EventRoutine routine;
  std::size_t argumentCount;
};

// Searched in order by exact name; the count is the exact number of evaluated arguments each
// function takes.
constexpr EventFunction kEventFunctions[] = {
    {u"getEventName", &getEventName, 0}, {u"getParamValue", &getParamValue, 1},
    {u"getParams", &getParams, 0},       {u"getTimestamp", &getTimestamp, 0},
    {u"setEventName", &setEventName, 1}, {u"setParamValue", &setParamValue, 2},
};

// ---- The editing modules ----

class RegisterCallback final : public QZMPNativeFunction {
 public:
  // Takes three arguments; the first is not read, the second is the callback and the third the
  // options map.
  explicit RegisterCallback(QZMPRef<QZMPEditingCallbackHandler> handler)
      : QZMPNativeFunction("internal.registerCallback", Arguments::used, QZMPArity::exactly(3)),
        handler_(std::move(handler)) {}

  // After the collector clears this function, a later call still checks its arguments but
  // registers nothing.
  void clearForCollection() override {
    QZMPNativeFunction::clearForCollection();
    handler_ = nullptr;
  }

 protected:
  QZMPRuntimeValue call(QZMPArguments values, QZMPScope&, QZMPError& error) override {
    QZMPFunctionValue* callback = values[1].asFunction();
    const QZMPMapValue* options = values[2].asMap();
    if (callback == nullptr || options == nullptr) {
      error.set(QZMPGlintErrorArgumentKind);
      return QZMPRuntimeValue();
    }
    const QZMPRuntimeValue* type = options->propertyMap().find(u"type");
    if (type == nullptr) {
      error.set(QZMPEditingErrorNoRuleType);
      return QZMPRuntimeValue();
    }
    const std::string ruleType = utf8Of(*type, error);
    if (error) return QZMPRuntimeValue();
    std::int32_t priority = kQZMPDefaultCallbackPriority;
    if (const QZMPRuntimeValue* given = options->propertyMap().find(u"priority")) {
      // The number passes through a 32-bit unsigned conversion and is then read as signed, so
      // 3000000000 becomes -1294967296 and sorts before priority 0.
      const double number = given->doubleValueOrError(error);
      if (error) return QZMPRuntimeValue();
      // Priorities of 2^31 and above run before all others.
      priority = static_cast<std::int32_t>(QZMPToUint32(number));
    }
    // Registration failures arrive only through the error; the call gives undefined whether or not
    // it registered.
    if (handler_) handler_->registerWithPriority(priority, QZMPRef<QZMPFunctionValue>(callback), ruleType, error);
    return QZMPRuntimeValue();
  }

 private:
  QZMPRef<QZMPEditingCallbackHandler> handler_;
};

class EventLogger final : public QZMPNativeFunction {
 public:
  // Takes a name, a timestamp and a parameter map; the timestamp keeps only its integer part.
  explicit EventLogger(std::shared_ptr<QZMPEventContext> context)
      : QZMPNativeFunction("internal.eventLogger", Arguments::used, QZMPArity::exactly(3)),
        context_(std::move(context)) {}

 protected:
  QZMPRuntimeValue call(QZMPArguments values, QZMPScope&, QZMPError& error) override {
    std::string name = utf8Of(values[0], error);
    if (error) return QZMPRuntimeValue();
    const double timestamp = QZMPIntegerPart(values[1].doubleValueOrError(error));
    if (error) return QZMPRuntimeValue();
    const QZMPMapValue* parameters = values[2].asMap();
    if (parameters == nullptr) {
      error.set(QZMPGlintErrorArgumentKind);
      return QZMPRuntimeValue();
    }
    foundation::Dictionary converted = QZMPRuntimeEntityConverter::dictionaryFromMapValue(*parameters, error);
    if (error) return QZMPRuntimeValue();
    // A full queue is not an error for the program: the event is refused and the call still gives
    // undefined.
    if (context_) context_->logEventWithName(std::move(name), timestamp, std::move(converted));
    return QZMPRuntimeValue();
  }

 private:
  std::shared_ptr<QZMPEventContext> context_;
};

}  // namespace

QZMPRef<QZMPFunctionValue> QZMPRegisterCallbackNativeFunctionValue(QZMPRef<QZMPEditingCallbackHandler> handler) {
  return QZMPMake<RegisterCallback>(std::move(handler));
}

QZMPRef<QZMPFunctionValue> QZMPEventLogger(std::shared_ptr<QZMPEventContext> eventContext) {
  return QZMPMake<EventLogger>(std::move(eventContext));
}

// ---- Event handler object ----

QZMPRuntimeValue QZMPEventNativeFunctions::applyWithName(std::u16string_view name, QZMPArguments arguments,
                                                         QZMPScope& scope, QZMPError& error) {
  for (const EventFunction& function : kEventFunctions) {
    if (function.name != name) continue;
    // Holds a reference to this object for the whole call, since evaluating arguments runs program
    // code.
    const QZMPRef<QZMPEventNativeFunctions> self(this);
    QZMPValueList values;
    // Arguments are evaluated before their count is checked, so a call with the wrong count still
    // runs them.
    if (!QZMPEvaluator::evaluateArguments(arguments, scope, values, error)) return QZMPRuntimeValue();
    if (values.size() != function.argumentCount) {
      error.set(QZMPGlintErrorArgumentCount);
      return QZMPRuntimeValue();
    }
    // Emptied by the collector: nothing left to read or change.
    if (!eventContext_) return QZMPRuntimeValue();
    QZMPRuntimeValue result = function.routine(*eventContext_, values, scope, error);
    return error ? QZMPRuntimeValue() : result;
  }
  // Names outside the table are handled as on any other map.
  return QZMPMapValue::applyWithName(name, arguments, scope, error);
}

// Drops this object's share of the context, which routines then find empty.
void QZMPEventNativeFunctions::clearForCollection() {
  QZMPMapValue::clearForCollection();
  eventContext_ = nullptr;
}

// ---- Callback handler ----

bool QZMPEditingCallbackHandler::registerWithPriority(std::int32_t priority,
                                                      const QZMPRef<QZMPFunctionValue>& callback,
                                                      std::string_view ruleType, QZMPError& error) {
  // The cap is checked before the rule type, so past the cap even an unknown type reports too many
  // callbacks.
  if (callbackCount() >= kQZMPMaxCallbacks) {
    error.set(QZMPEditingErrorTooManyCallbacks);
    return false;
  }
  // Only the exact strings create and edit are accepted.
  if (ruleType == "create") {
    addCallback(callback, createCallbacks_, priority);
  } else if (ruleType == "edit") {
    addCallback(callback, editCallbacks_, priority);
  } else {
    error.set(QZMPEditingErrorUnknownRuleType);
    return false;
  }
  return true;
}

void QZMPEditingCallbackHandler::addCallback(const QZMPRef<QZMPFunctionValue>& callback, Callbacks& callbacks,
                                             std::int64_t priority) {
  // A taken priority moves past the largest one held: with keys 0 and 5, a second 0 is stored as
  // 6. Keys are 64-bit, so this step cannot overflow from 2^31 - 1.
  if (callbacks.contains(priority)) priority = callbacks.rbegin()->first + 1;
  callbacks.emplace(priority, QZMPRuntimeValue(callback));
}

// Priorities come out in the order the callbacks of that kind run.
std::vector<std::int64_t> QZMPEditingCallbackHandler::editPriorities() const {
  std::vector<std::int64_t> priorities;
  for (const auto& entry : editCallbacks_) priorities.push_back(entry.first);
  return priorities;
}

std::vector<std::int64_t> QZMPEditingCallbackHandler::createPriorities() const {
  std::vector<std::int64_t> priorities;
  for (const auto& entry : createCallbacks_) priorities.push_back(entry.first);
  return priorities;
}

// The callback gets the event handler as its only argument and runs under the runtime's budget
// when the scope has a runtime.
std::uint32_t QZMPEditingCallbackHandler::invokeCallbackWithScope(QZMPScope& scope, QZMPFunctionValue& function,
                                                                  const QZMPRuntimeValue& eventHandler,
                                                                  QZMPError& error) {
  const auto call = [&] { return function.invokeWithArguments({&eventHandler, 1}, scope, error); };
  QZMPRuntime* runtime = scope.runtime();
  const QZMPRuntimeValue result = runtime ? runtime->run(call, error) : call();
  if (error) return kCallbackFailed;
  // A non-number result maps to a code that drops the callback's edits.
  return result.isNumber() ? QZMPToUint32(result.asNumber()) : kCallbackGaveNoNumber;
}

bool QZMPEditingCallbackHandler::triggerCallbacksWithScope(QZMPScope& scope,
                                                           const std::shared_ptr<QZMPEventContext>& eventContext,
                                                           QZMPError& error) {
  const QZMPRef<QZMPEditingCallbackHandler> self(this);
  // One handler object is shared by all callbacks of this event.
  const QZMPRuntimeValue eventHandler(makeTracked<QZMPEventNativeFunctions>(scope, eventContext));
  // The walks go over copies taken now: a callback may register others.
  const auto copyOf = [](const Callbacks& callbacks) {
    std::vector<QZMPRuntimeValue> copy;
    copy.reserve(callbacks.size());
    for (const auto& entry : callbacks) copy.push_back(entry.second);
    return copy;
  };

  // Edit callbacks all run before any create callback, each group in ascending priority.
  for (const QZMPRuntimeValue& callback : copyOf(editCallbacks_)) {
    eventContext->beginEdits();
    const std::uint32_t code = invokeCallbackWithScope(scope, *callback.asFunction(), eventHandler, error);
    // A callback that sets an error has its edits undone first; the loop then stops, leaving
    // earlier callbacks' edits in place.
    if (error || code == kCallbackFailed || code == kCallbackGaveNoNumber) {
      eventContext->undoEdits();
    } else {
      eventContext->endEdits();
    }
    if (error) return false;
  }
  for (const QZMPRuntimeValue& callback : copyOf(createCallbacks_)) {
    // Create callbacks are not bracketed and their results are ignored; only an error stops the
    // walk.
    invokeCallbackWithScope(scope, *callback.asFunction(), eventHandler, error);
    if (error) return false;
  }
  return true;
}

// The members are emptied at once; the old callbacks are released when the locals go out of scope
// on return.
void QZMPEditingCallbackHandler::removeAllCallbacks() {
  Callbacks edit;
  Callbacks create;
  edit.swap(editCallbacks_);
  create.swap(createCallbacks_);
}

// Every callback is marked so the collector keeps it, and each is charged an allocation header
// plus an estimated tree node.
void QZMPEditingCallbackHandler::traceReferences(QZMPMarker& marker) {
  // A tree node per callback: its links, key and value.
  constexpr std::size_t kNodeBytes = 4 * sizeof(void*) + sizeof(Callbacks::value_type);
  marker.countObject(sizeof(QZMPEditingCallbackHandler));
  marker.countBytes(callbackCount() * (kQZMPAllocationBytes + kNodeBytes));
  for (const auto& entry : editCallbacks_) marker.mark(entry.second);
  for (const auto& entry : createCallbacks_) marker.mark(entry.second);
}

// ---- The editing instance ----

QZMPEventEditing::QZMPEventEditing() : QZMPEventEditing(QZMPRuntime::Options()) {}

// The handler is a collection root, so registered callbacks outlive every collection; both modules
// capture the same handler and context this instance uses.
QZMPEventEditing::QZMPEventEditing(QZMPRuntime::Options options)
    : runtime_(std::make_unique<QZMPRuntime>(options)),
      eventContext_(std::make_shared<QZMPEventContext>()),
      callbackHandler_(QZMPMake<QZMPEditingCallbackHandler>()),
      options_(options) {
  runtime_->addGarbageCollectionRoot(callbackHandler_);
  runtime_->setModuleCreator(
      [handler = callbackHandler_] { return QZMPRuntimeValue(QZMPRegisterCallbackNativeFunctionValue(handler)); },
      "internal.registerCallback");
  runtime_->setModuleCreator([context = eventContext_] { return QZMPRuntimeValue(QZMPEventLogger(context)); },
                             "internal.eventLogger");
}

// Instructions run first; if their last value is a control value the load fails. Activities follow
// in order, and a missing activity list or entry is no failure.
bool QZMPEventEditing::loadProgram(const QZMPBProgram& program, QZMPError& error) {
  const auto load = [&] {
    const auto statements = NANOGetArray<QZMPBRuntimeEntity>(&program, QZMPBProgram::kInstructions);
    if (statements) {
      const QZMPRuntimeValue last = runtime_->executeStatements(*statements, error);
      if (error) return false;
      if (last.isControl()) {
        error.set(QZMPEditingErrorEndsInControl);
        return false;
      }
    }
    const std::unique_ptr<QZMPBOgtActivities> activities =
        NANOGetMessage<QZMPBOgtActivities>(&program, QZMPBProgram::kActivities);
    if (!activities) return true;
    const auto list = NANOGetArray<QZMPBOgtActivity>(activities.get(), QZMPBOgtActivities::kActivities);
    if (!list) return true;
    for (const std::shared_ptr<QZMPBOgtActivity>& activity : *list) {
      if (activity && !loadActivityData(*activity, error)) return false;
    }
    return true;
  };
  // One run around the whole load, so that the memory each part adds is
  // held against the budget together.
  bool loaded = false;
  // The load runs inside the runtime's run, which may itself set an error; loaded then stays false
  // unless the load finished.
  runtime_->run([&] { loaded = load(); return QZMPRuntimeValue(); }, error);
  // Collecting first means only memory still reachable is held against the budget.
  runtime_->collectGarbage();
  return loaded && !error && withinMemoryBudget(error);
}

bool QZMPEventEditing::withinMemoryBudget(QZMPError& error) const {
  // Memory exactly at the limit is within the budget.
  if (runtime_->retainedBytes() <= runtime_->meter().memoryLimit()) return true;
  error.set(QZMPGlintErrorTooLarge);
  return false;
}

void QZMPEventEditing::unload() {
  // Once set, every later event is refused before any callback runs.
  unloaded_ = true;
  callbackHandler_->removeAllCallbacks();
  // A fresh runtime in its place; the old one's collector frees what the
  // program made, cycles included.
  runtime_ = std::make_unique<QZMPRuntime>(options_);
}

// An activity without a name looks up the empty name; one without data loads nothing and succeeds.
bool QZMPEventEditing::loadActivityData(const QZMPBOgtActivity& activity, QZMPError& error) {
  const std::u16string name = QZMPUTF16FromUTF8(NANOGetString(&activity, QZMPBOgtActivity::kName).value_or(""));
  const auto data = NANOGetArray<QZMPBRuntimeEntity>(&activity, QZMPBOgtActivity::kData);
  if (!data) return true;
  for (const std::shared_ptr<QZMPBRuntimeEntity>& statement : *data) {
    // Each data statement runs on its own and must yield a map, which is passed to the activity's
    // function.
    const QZMPRuntimeValue rule = runtime_->executeStatements({&statement, 1}, error);
    if (error) return false;
    if (!rule.isMap()) {
      error.set(QZMPEditingErrorActivityNotMap);
      return false;
    }
    if (!registerRuleWithName(name, rule, error)) return false;
  }
  return true;
}

bool QZMPEventEditing::registerRuleWithName(std::u16string_view name, const QZMPRuntimeValue& rule,
                                            QZMPError& error) {
  // The function is looked up in the run scope, where the program's instructions left their names.
  const QZMPRef<QZMPScope> scope = runtime_->getRunScope();
  const QZMPRuntimeValue function = scope->valueForName(name);
  if (!function.isFunction()) {
    error.set(QZMPEditingErrorRuleNotFunction);
    return false;
  }
  // The function's result is discarded; only an error counts.
  runtime_->run([&] { return function.asFunction()->invokeWithArguments({&rule, 1}, *scope, error); }, error);
  return !error;
}

bool QZMPEventEditing::handleEvent(const QZMEditEvent& event, QZMPError& error) {
  // The input is set and the charge zeroed even for an unloaded program, so the output then
  // matches the input and the queue is empty.
  eventContext_->setInputEvent(QZMPEvent(event));
  lastEventCharge_ = 0;
  if (unloaded_) return false;
  // The instruction budget is counted per event.
  runtime_->resetInstructionCount();
  // One run around all callbacks, so that what each adds is held against
  // the memory budget together.
  runtime_->run(
      [&] {
        const QZMPRef<QZMPScope> scope = runtime_->getRunScope();
        callbackHandler_->triggerCallbacksWithScope(*scope, eventContext_, error);
        return QZMPRuntimeValue();
      },
      error);
  runtime_->collectGarbage();
  // The charge is read after collection, so it covers the whole event.
  lastEventCharge_ = runtime_->meter().used();
  // A program that went past its memory budget during the event, or keeps
  // more than it after, would only do so again.
  const bool heldTooMuch = runtime_->meter().isOverMemory();
  // Going over the budget outranks any other error; the retained size is checked only when no
  // error was set.
  if (heldTooMuch || (!error && !withinMemoryBudget(error))) {
    error.replace(QZMPGlintErrorTooLarge);
    QZMMeasurementBase::monitor()->logWithLevel(
        1, 29028, "Event editing program keeps more memory than allowed and is unloaded. Bytes kept",
        static_cast<std::int64_t>(heldTooMuch ? runtime_->meter().peakHeldBytes() : runtime_->retainedBytes()));
    unload();
    // The input is set again after unloading, which throws away the output edits and queued events
    // of the failed event.
    eventContext_->setInputEvent(QZMPEvent(event));
  }
  if (error) return false;
  // Success is reported only when the event was changed or new events were queued.
  return hasEdits() || hasCreatedEvents();
}
