/*
 * Exercises QZMPEventEditing, which loads a program whose registered callbacks edit an incoming
 * event or queue new ones, and then handles events through them. Each test puts a prelude binding
 * register and logEvent ahead of its program, loads it, handles an event and compares one text
 * that joins the result, the output event and every queued event. The fixture's destructor
 * requires that no runtime object outlives the test, so each editing instance must be destroyed
 * inside the test body. Cases cover stored number types, event equality, callback order and
 * bounds, rollback, the instruction, CPU and memory budgets, and allocation failure.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace event_editing_test {

namespace {

using foundation::Object;

// Objects with their storage: 2 is an integer, 2.0 a floating number.
std::string describe(const Object& object) {
  // Integers print as digits, and floating numbers always carry a "." or an exponent, so
  // expectations can tell 2 from 2.0. Dictionaries print in their iteration order, which the
  // expectations show sorted, with "_value" before "count".
  switch (object.kind()) {
    case Object::Kind::integer:
      return std::to_string(object.int64Value());
    case Object::Kind::floating: {
      std::string text = foundation::formatDouble(object.doubleValue());
      // 3.0 formats as "3" and becomes "3.0", while "1.5" and "1e+21" are kept as they are.
      return text.find_first_of(".e") == std::string::npos ? text + ".0" : text;
    }
    case Object::Kind::string:
      return "\"" + *object.string() + "\"";
    case Object::Kind::array: {
      std::string out = "[";
      for (const Object& item : *object.array()) out += (out.size() > 1 ? ", " : "") + describe(item);
      return out + "]";
    }
    case Object::Kind::dictionary: {
      std::string out = "{";
      for (const auto& [key, value] : *object.dictionary()) {
        out += (out.size() > 1 ? ", " : "") + key + ": " + describe(value);
      }
      return out + "}";
    }
    default:
      return object.description();
  }
}

std::string describe(const QZMPEvent& event) {
  // Reads like: purchase @1000 {_value: 1.5, count: 3, label: "x"}.
  return event.name() + " @" + foundation::formatDouble(event.timestamp()) + " " +
         describe(Object(event.parameters()));
}

// The event every program below handles.
QZMEditEvent purchase() {
  // Holds one parameter of each storage: count is an integer, _value a floating number and label a
  // string. Their types steer how later number edits of those names are stored.
  return QZMEditEvent{"purchase", 1000, {{"count", Object(3)}, {"_value", Object(1.5)}, {"label", Object("x")}}};
}

// Every program gets the two editing modules under short names.
constexpr std::string_view kPrelude =
    "(const \"register\" ($require \"internal.registerCallback\") \"logEvent\" ($require \"internal.eventLogger\"))";

class EventEditingTest : public testkit::FoundationTest {
 protected:
  // Runs after the test body, so every editing instance declared in the body is already gone when
  // the count is read.
  ~EventEditingTest() override { EXPECT_EQ(QZMPObject::liveCount(), 0) << "runtime objects outlived the test"; }

  // Loads the prelude and the program into the instance; the outcome as
  // "loaded" or the error.
  static std::string load(QZMPEventEditing& editing, std::string_view program) {
    // The prelude comes first so that register and logEvent are bound before the program uses
    // them.
    auto message = QZMPAssembleProgram(std::string(kPrelude) + " " + std::string(program));
    if (!message) return "does not assemble: " + message.error().description;
    QZMPError error;
    const bool loaded = editing.loadProgram(**message, error);
    // loadProgram's result and the error must agree: true never comes with an error, and false
    // never comes without one.
    EXPECT_EQ(loaded, !error.isSet());
    return loaded ? "loaded" : QZMPDescribe(error);
  }

  // Handles the event; the result, the output event and the queued events.
  static std::string handle(QZMPEventEditing& editing, const QZMEditEvent& event = purchase()) {
    // The output event is printed even after an error, so an expectation also shows whether the
    // event was put back as it came. Queued events follow, each after " | queued ".
    QZMPError error;
    const bool changed = editing.handleEvent(event, error);
    std::string out = error ? QZMPDescribe(error) : changed ? "changed" : "unchanged";
    out += " | " + describe(editing.eventContext().outputEvent());
    for (const QZMPEvent& queued : editing.eventContext().eventsToLog()) out += " | queued " + describe(queued);
    return out;
  }
};

// QZMPTypeMatchedValue stores a number the way the input parameter of that name holds it. Against
// an integer it is cut toward zero (2.5 to 2, -2.5 to -2), against a floating number it stays
// floating, and against a string it becomes text (1e21 gives "1e+21"). With no reference, or with
// an array, the number stays as given. "_err", "_syn" and "_el" are cut to integers whatever the
// reference, while "_count" keeps 2.5 against an integer. A value that is not a number is stored
// unchanged.
TEST_F(EventEditingTest, NumbersAreStoredAsTheValueTheyReplace) {
  const struct {
    const char* name;
    std::optional<Object> reference;
    Object value;
    const char* stored;
  } cases[] = {
      {"count", Object(3), Object(2.5), "2"},
      {"count", Object(3), Object(-2.5), "-2"},
      {"_count", Object(3), Object(2.5), "2.5"},
      {"price", Object(1.5), Object(3.0), "3.0"},
      {"label", Object("x"), Object(3.0), "\"3\""},
      {"label", Object("x"), Object(2.5), "\"2.5\""},
      {"label", Object("x"), Object(1e21), "\"1e+21\""},
      {"_err", std::nullopt, Object(2.7), "2"},
      {"_syn", Object("x"), Object(1.5), "1"},
      {"_el", Object(1.5), Object(-7.9), "-7"},
      {"fresh", std::nullopt, Object(3.5), "3.5"},
      {"items", Object(foundation::Array{}), Object(3.5), "3.5"},
      {"count", Object(3), Object("text"), "\"text\""},
      {"_err", std::nullopt, Object("text"), "\"text\""},
  };
  for (const auto& c : cases) {
    // An empty optional means the input event has no parameter of that name.
    const Object* reference = c.reference ? &*c.reference : nullptr;
    EXPECT_EQ(describe(QZMPTypeMatchedValue(c.name, c.value, reference)), c.stored)
        << c.name << " = " << describe(c.value);
  }
}

// 0.25 + 1e-16 still equals 0.25, but 0.25 + 1e-15 does not. Each pair is compared both ways, so a
// parameter present on only one side must count as a difference from either end.
TEST_F(EventEditingTest, EventsAreEqualOnlyWithTheSameNameTimeAndParameters) {
  // Times compare within 2^-52 whatever their size.
  const QZMPEvent base("e", 0.25, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1)})}});
  const struct {
    QZMPEvent other;
    bool equal;
  } cases[] = {
      {QZMPEvent("e", 0.25, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1)})}}), true},
      {QZMPEvent("e", 0.25 + 1e-16, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1)})}}), true},
      {QZMPEvent("e", 0.25 + 1e-15, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1)})}}), false},
      {QZMPEvent("f", 0.25, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1)})}}), false},
      // The storage of a parameter matters, that of a nested value not.
      {QZMPEvent("e", 0.25, {{"n", Object(1.0)}, {"items", Object(foundation::Array{Object(1)})}}), false},
      {QZMPEvent("e", 0.25, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1.0)})}}), true},
      {QZMPEvent("e", 0.25, {{"n", Object(2)}, {"items", Object(foundation::Array{Object(1)})}}), false},
      // A removed or an added parameter is a difference either way round.
      {QZMPEvent("e", 0.25, {{"n", Object(1)}}), false},
      {QZMPEvent("e", 0.25, {{"n", Object(1)}, {"items", Object(foundation::Array{Object(1)})}, {"m", Object(0)}}),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.isEqualToEvent(c.other), c.equal) << describe(c.other);
    EXPECT_EQ(c.other.isEqualToEvent(base), c.equal) << describe(c.other);
  }
  // setParameter takes the value first. A null Object removes the parameter, and removing an
  // absent one leaves the event as it was.
  QZMPEvent edited = base;
  edited.setParameter(Object(), "n");
  EXPECT_FALSE(edited.hasParameterName("n"));
  edited.setParameter(Object(), "absent");
  EXPECT_EQ(describe(edited), "e @0.25 {items: [1]}");
}

// Each case wraps its body in a function "edit", registered as an edit callback at priority 0 in a
// fresh instance. Returning 0 or 1 keeps the changes. Setting count to 2.5 stores 2, and setting
// it to 3 matches its old value, so nothing changed. A failing callback reports its own error, and
// the event comes out untouched.
TEST_F(EventEditingTest, EditCallbacksChangeTheEventUnlessTheyGiveNoNumberOrTwo) {
  const struct {
    const char* body;
    const char* outcome;
  } cases[] = {
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 2.5)) (return 0)",
       "changed | purchase @1000 {_value: 1.5, count: 2, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 2.5)) (return 1)",
       "changed | purchase @1000 {_value: 1.5, count: 2, label: \"x\"}"},
      // Nothing, 2, or a number whose 32-bit form is 2^32 - 1 drops them.
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 2.5))",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 2.5)) (return 2)",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 2.5)) (return -1)",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 2.5)) (return \"0\")",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      // Setting the value a parameter has is no change.
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 3)) (return 0)",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"_value\" 2)) (return 0)",
       "changed | purchase @1000 {_value: 2.0, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"label\" 7)) (return 0)",
       "changed | purchase @1000 {_value: 1.5, count: 3, label: \"7\"}"},
      // Null removes, and removing is an edit; undefined stores "".
      {"(call (get \"e\") \"setParamValue\" (array \"count\" null)) (return 0)",
       "changed | purchase @1000 {_value: 1.5, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"count\" (undefined))) (return 0)",
       "changed | purchase @1000 {_value: 1.5, count: \"\", label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"absent\" null)) (return 0)",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"list\" (array 1 null \"a\"))) (return 0)",
       "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\", list: [1.0, \"a\"]}"},
      {"(call (get \"e\") \"setEventName\" (array 5)) (return 0)",
       "changed | 5 @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      // What the getters give, written back into a parameter.
      {"(call (get \"e\") \"setParamValue\" (array \"seen\" (+ (call (get \"e\") \"getEventName\" (array)) "
       "(call (get \"e\") \"getTimestamp\" (array))))) (return 0)",
       "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\", seen: \"purchase1000\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"copy\" (call (get \"e\") \"getParamValue\" (array \"count\")))) "
       "(return 0)",
       "changed | purchase @1000 {_value: 1.5, copy: 3.0, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"copy\" (typeof (call (get \"e\") \"getParamValue\" "
       "(array \"absent\"))))) (return 0)",
       "changed | purchase @1000 {_value: 1.5, copy: \"object\", count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"copy\" (prop (call (get \"e\") \"getParams\" (array)) "
       "\"label\"))) (return 0)",
       "changed | purchase @1000 {_value: 1.5, copy: \"x\", count: 3, label: \"x\"}"},
      // A failing callback's changes are dropped and its error is the event's.
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 9)) (+ 1) (return 0)",
       "error glint 9 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setEventName\" (array null))",
       "error glint 10 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"getEventName\" (array 1))",
       "error glint 9 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"n\"))",
       "error glint 9 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      // Other methods are those of a map.
      {"(call (get \"e\") \"setParamValue\" (array \"text\" (call (get \"e\") \"toString\" (array)))) (return 0)",
       "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\", text: \"[object Object]\"}"},
      {"(call (get \"e\") \"rename\" (array))", "error glint 17 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      // Dropping changes puts back what each name and parameter held before
      // the callback, however often it changed them.
      {"(call (get \"e\") \"setParamValue\" (array \"count\" 9)) (call (get \"e\") \"setParamValue\" (array \"count\" null))"
       "(call (get \"e\") \"setParamValue\" (array \"count\" 7)) (call (get \"e\") \"setParamValue\" (array \"added\" 1))"
       "(call (get \"e\") \"setParamValue\" (array \"label\" null)) (call (get \"e\") \"setEventName\" (array \"a\"))"
       "(call (get \"e\") \"setEventName\" (array \"b\")) (return 2)",
       "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"(call (get \"e\") \"setParamValue\" (array \"added\" 1)) (call (get \"e\") \"setParamValue\" (array \"added\" 2))"
       "(call (get \"e\") \"setEventName\" (array \"b\")) (+ 1)",
       "error glint 9 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
  };
  // hasEdits must agree with the "changed" prefix. No program here registers a create callback, so
  // none may report created events.
  for (const auto& c : cases) {
    QZMPEventEditing editing;
    ASSERT_EQ(load(editing, std::string("(function \"edit\" (array \"e\") ") + c.body +
                                ") ($register 0 (get \"edit\") (map \"type\" \"edit\"))"),
              "loaded")
        << c.body;
    EXPECT_EQ(handle(editing), c.outcome) << c.body;
    EXPECT_EQ(editing.hasEdits(), std::string_view(c.outcome).starts_with("changed")) << c.body;
    EXPECT_FALSE(editing.hasCreatedEvents());
  }
}

// keep runs first, at priority 0, and returns 0. drop runs at priorities 1 and 2 and returns
// nothing, so both of its runs are dropped. The expected event keeps count 9, the name "kept" and
// the label that drop removed, so dropping returns to the state keep left, not to the input event.
TEST_F(EventEditingTest, DroppedChangesReturnToWhatTheEarlierCallbacksLeft) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (function "keep" (array "e") (call (get "e") "setParamValue" (array "count" 9))
        (call (get "e") "setEventName" (array "kept")) (return 0))
      (function "drop" (array "e") (call (get "e") "setParamValue" (array "count" 1))
        (call (get "e") "setParamValue" (array "label" null)) (call (get "e") "setEventName" (array "dropped")))
      ($register 0 (get "keep") (map "type" "edit")) ($register 1 (get "drop") (map "type" "edit"))
      ($register 2 (get "drop") (map "type" "edit")))"),
            "loaded");
  EXPECT_EQ(handle(editing), "changed | kept @1000 {_value: 1.5, count: 9, label: \"x\"}");
}

// count is the instruction count at which this event just fits. Each limit in the 60 below it must
// fail with code 18 and leave n out, although the callback set n before its last step; only the
// exact count succeeds.
TEST_F(EventEditingTest, ACallbackWhoseLastWorkTakesItPastTheLimitFailsAndItsChangesAreDropped) {
  // The callback ends in a search whose charge follows its last evaluation.
  constexpr std::string_view kProgram = R"(
      (var "big") (assign "big" (array)) (setprop (get "big") "length" 400) (setprop (get "big") 399 7)
      (function "cb" (array "e") (var "i") (assign "i" 0)
        (while (< (get "i") 100) (assign "i" (+ (get "i") 1)) false (list 0))
        (call (get "e") "setParamValue" (array "n" 1))
        (return (call (get "big") "indexOf" (array 7))))
      ($register 0 (get "cb") (map "type" "edit")))";
  QZMPEventEditing whole;
  ASSERT_EQ(load(whole, kProgram), "loaded");
  ASSERT_EQ(handle(whole), "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\", n: 1.0}");
  // Read after handling, this covers the event's run; a later test shows the count starting over
  // for each event.
  const std::uint64_t count = whole.runtime().getInstructionCount();
  for (std::uint64_t limit = count - 60; limit <= count; ++limit) {
    QZMPEventEditing editing({.instructionLimit = limit});
    ASSERT_EQ(load(editing, kProgram), "loaded") << limit;
    EXPECT_EQ(handle(editing), limit < count ? "error glint 18 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"
                                             : "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\", n: 1.0}")
        << "limit " << limit << " of " << count;
  }
}

// The create callback runs after the edit callback, since "from" reads the new name "renamed". In
// its queued event, timestamp 1234.9 becomes 1234. count 2.5 becomes 2 because the input count is
// an integer, and label 7 becomes "7" because the input label is a string. "_x" stays 1.5, having
// no input counterpart, and the null "dropped" is left out.
TEST_F(EventEditingTest, AProgramRenamesRemovesAndAddsParametersAndLogsANewEvent) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (function "edit" (array "e")
        (call (get "e") "setEventName" (array "renamed"))
        (call (get "e") "setParamValue" (array "label" null))
        (call (get "e") "setParamValue" (array "added" "yes"))
        (return 0))
      (function "create" (array "e")
        ($logEvent "follow_up" 1234.9
          (map "count" 2.5 "label" 7 "_x" 1.5 "dropped" null "from" (call (get "e") "getEventName" (array)))))
      ($register 0 (get "edit") (map "type" "edit"))
      ($register 0 (get "create") (map "type" "create")))"),
            "loaded");
  // Queued events see the edited event; their numbers match the types the
  // input event's parameters of those names have.
  EXPECT_EQ(handle(editing),
            "changed | renamed @1000 {_value: 1.5, added: \"yes\", count: 3} | queued follow_up @1234 "
            "{_x: 1.5, count: 2, from: \"renamed\", label: \"7\"}");
  EXPECT_TRUE(editing.hasEdits());
  EXPECT_TRUE(editing.hasCreatedEvents());
  // editEvent gives the host-side form of the output event, which carries the new name.
  EXPECT_EQ(editing.eventContext().outputEvent().editEvent().name, "renamed");

  // Each event starts afresh: the queue is emptied, the output copied anew;
  // without input parameters to match, numbers stay as the program gave them.
  EXPECT_EQ(handle(editing, QZMEditEvent{"other", 5, {}}),
            "changed | renamed @5 {added: \"yes\"} | queued follow_up @1234 "
            "{_x: 1.5, count: 2.5, from: \"renamed\", label: 7.0}");
}

// Callbacks run in ascending priority, and "edcafb" is that order. The registration without a
// priority appears as 1000. A priority given as the text "2147483648" is also read as a number.
// Each callback appends its letter to the "order" parameter, starting from the empty string the
// event brings.
TEST_F(EventEditingTest, CallbacksRunInPriorityOrderWithinTheirKind) {
  QZMPEventEditing editing;
  // Each callback appends its letter to "order".
  ASSERT_EQ(load(editing, R"(
      (function "tag" (array "letter")
        (return (fn "" (array "e")
          (call (get "e") "setParamValue" (array "order" (+ (call (get "e") "getParamValue" (array "order")) (get "letter"))))
          (return 0))))
      ($register 0 ($tag "a") (map "type" "edit" "priority" 5))
      ($register 0 ($tag "f") (map "type" "edit"))
      ($register 0 ($tag "b") (map "type" "edit" "priority" 5))
      ($register 0 ($tag "c") (map "type" "edit" "priority" 1))
      ($register 0 ($tag "d") (map "type" "edit" "priority" 4294967295))
      ($register 0 ($tag "e") (map "type" "edit" "priority" "2147483648")))"),
            "loaded");
  // 2^32 - 1 and 2^31 read as -1 and -2^31; the second 5 becomes 1001, one
  // past the largest edit priority.
  EXPECT_EQ(editing.callbackHandler().editPriorities(),
            (std::vector<std::int64_t>{std::numeric_limits<std::int32_t>::min(), -1, 1, 5, 1000, 1001}));
  EXPECT_EQ(handle(editing, QZMEditEvent{"e", 1, {{"order", Object("")}}}), "changed | e @1 {order: \"edcafb\"}");
}

TEST_F(EventEditingTest, CallbackRegistrationIsCheckedAndBounded) {
  const struct {
    const char* call;
    const char* outcome;
  } cases[] = {
      {"($register 0 (get \"noop\") (map \"type\" \"edit\"))", "loaded"},
      {"($register 0 (get \"noop\") (map \"type\" \"create\" \"priority\" 3.7))", "loaded"},
      {"($register 0 (get \"noop\") (map))", "error editing 2"},
      {"($register 0 (get \"noop\") (map \"priority\" 1))", "error editing 2"},
      {"($register 0 (get \"noop\") (map \"type\" \"delete\"))", "error editing 3"},
      {"($register 0 5 (map \"type\" \"edit\"))", "error glint 10"},
      {"($register 0 (get \"noop\") (array))", "error glint 10"},
      {"($register 0 (get \"noop\"))", "error glint 9"},
      {"($register 0 (get \"noop\") (map \"type\" \"edit\" \"priority\" (list (+ 1))))", "error glint 5"},
  };
  for (const auto& c : cases) {
    QZMPEventEditing editing;
    EXPECT_EQ(load(editing, std::string("(function \"noop\" (array \"e\")) ") + c.call), c.outcome) << c.call;
  }

  // Edit and create callbacks count together against the bound.
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (function "noop" (array "e"))
      (var "i") (assign "i" 0)
      (for (array "i") (< (get "i") 999) (assign "i" (+ (get "i") 1))
        (list ($register 0 (get "noop") (map "type" (?: (% (get "i") 2) "edit" "create") "priority" 7)))))"),
            "loaded");
  // i runs from 0 to 998, making 999 registrations that alternate between create and edit by the
  // parity of i.
  EXPECT_EQ(editing.callbackHandler().callbackCount(), 999u);
  // Loads pile up on one instance: this load's registration is the 1000th, and it still loads.
  EXPECT_EQ(load(editing, "(function \"noop\" (array \"e\")) ($register 0 (get \"noop\") (map \"type\" \"edit\"))"),
            "loaded");
  // The next load registers with no "noop" of its own and reaches it from the earlier load's
  // globals. It is refused with editing 4, and the count stays at 1000, so the refused
  // registration adds nothing.
  EXPECT_EQ(load(editing, "($register 0 (get \"noop\") (map \"type\" \"create\"))"), "error editing 4");
  EXPECT_EQ(editing.callbackHandler().callbackCount(), 1000u);
}

// first registers late at priority 2000 during the first event. late does not join that event's
// run, although its priority would put it after first. On the second event late runs and stores
// 1.0, having no input "late" to match, while "first" stays an integer because the input holds it
// as 0.
TEST_F(EventEditingTest, ACallbackRegisteredDuringARunWaitsForTheNextEvent) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (function "late" (array "e") (call (get "e") "setParamValue" (array "late" 1)) (return 0))
      (function "first" (array "e")
        ($register 0 (get "late") (map "type" "edit" "priority" 2000))
        (call (get "e") "setParamValue" (array "first" (+ 1 (call (get "e") "getParamValue" (array "first")))))
        (return 0))
      ($register 0 (get "first") (map "type" "edit" "priority" 1)))"),
            "loaded");
  EXPECT_EQ(handle(editing, QZMEditEvent{"e", 1, {{"first", Object(0)}}}), "changed | e @1 {first: 1}");
  EXPECT_EQ(handle(editing, QZMEditEvent{"e", 1, {{"first", Object(0)}}}), "changed | e @1 {first: 1, late: 1.0}");
}

// flood logs 150 events and returns 2, so no edit remains, yet handleEvent returns true because
// events were queued. The queue keeps the first kQZMPMaxEventsToLog of them, with timestamps 0 up
// to kQZMPMaxEventsToLog - 1, and refuses the rest. All the refusals of one event make one log
// line, so the second event adds exactly one more.
TEST_F(EventEditingTest, CreateCallbacksQueueEventsUpToABound) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (function "flood" (array "e")
        (var "i") (assign "i" 0)
        (for (array "i") (< (get "i") 150) (assign "i" (+ (get "i") 1))
          (list ($logEvent "flood" (get "i") (map))))
        (return 2))
      ($register 0 (get "flood") (map "type" "create")))"),
            "loaded");
  QZMPError error;
  EXPECT_TRUE(editing.handleEvent(purchase(), error));
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(editing.eventContext().eventsToLog().size(), kQZMPMaxEventsToLog);
  EXPECT_EQ(editing.eventContext().eventsToLog().back().timestamp(), double(kQZMPMaxEventsToLog - 1));
  EXPECT_FALSE(editing.hasEdits());
  // One line for the refusals of one event.
  EXPECT_EQ(linesWithCode(kQZMPEventsToLogRefusedMessageCode).size(), 1u);

  EXPECT_TRUE(editing.handleEvent(purchase(), error));
  EXPECT_EQ(linesWithCode(kQZMPEventsToLogRefusedMessageCode).size(), 2u);
}

// Options that are not a map give code 10, and missing options give 9; in both the event comes out
// untouched. A timestamp text that is not a number gives @0, a timestamp of -1.5 gives -1, a map
// used as the name prints as "[object Object]", and a function parameter is stored as its name.
TEST_F(EventEditingTest, AFailingCreateCallbackEndsTheEvent) {
  const struct {
    const char* call;
    const char* outcome;
  } cases[] = {
      {"($logEvent \"n\" 1 5)", "error glint 10 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"($logEvent \"n\" 1)", "error glint 9 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}"},
      {"($logEvent \"n\" \"soon\" (map))",
       "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\"} | queued n @0 {}"},
      {"($logEvent (map) -1.5 (map \"f\" (fn \"g\" (array))))",
       "changed | purchase @1000 {_value: 1.5, count: 3, label: \"x\"} | queued [object Object] @-1 {f: \"g\"}"},
  };
  for (const auto& c : cases) {
    QZMPEventEditing editing;
    ASSERT_EQ(load(editing, std::string("(function \"make\" (array \"e\") ") + c.call +
                                ") ($register 0 (get \"make\") (map \"type\" \"create\"))"),
              "loaded");
    EXPECT_EQ(handle(editing), c.outcome) << c.call;
  }
}

// spin loops forever only on its first run. The first event hits the limit with code 18, count
// stays 3, and evaluationDepth returns to 0. The global runs is not rolled back with the event: if
// it were, the second run would find runs below 2 and loop again, instead of finishing with count
// 99.
TEST_F(EventEditingTest, AProgramThatNeverEndsReachesTheLimitAndTheEventStaysAsItCame) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (var "runs") (assign "runs" 0)
      (function "spin" (array "e")
        (assign "runs" (+ (get "runs") 1))
        (call (get "e") "setParamValue" (array "count" 99))
        (if (< (get "runs") 2) (list (while true 0 false (list 0))))
        (return 0))
      ($register 0 (get "spin") (map "type" "edit")))"),
            "loaded");
  EXPECT_EQ(handle(editing), "error glint 18 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}");
  EXPECT_FALSE(editing.hasEdits());
  EXPECT_EQ(editing.runtime().evaluationDepth(), 0u);
  // The next event has a fresh budget.
  EXPECT_EQ(handle(editing), "changed | purchase @1000 {_value: 1.5, count: 99, label: \"x\"}");
  // A count under 1000 shows that the instruction count started over for this event rather than
  // adding to the first one's.
  EXPECT_LT(editing.runtime().getInstructionCount(), 1000u);
}

// (return 1) and a final (continue) give editing 5. A non-map datum gives editing 6, and a missing
// or non-function rule gives editing 7. Errors raised inside the rule or by a data expression
// surface as their own glint codes. The final part shows the rule called once per map, in order
// across both #activity statements.
TEST_F(EventEditingTest, LoadingRunsTheProgramThenEachActivityRule) {
  const struct {
    const char* program;
    const char* outcome;
  } cases[] = {
      {"(var \"x\")", "loaded"},
      {"(return 1)", "error editing 5"},
      {"(break) 1", "loaded"},  // only the last statement counts
      {"1 (continue)", "error editing 5"},
      {"(+ 1)", "error glint 9"},
      {"{type=9}", "error glint 12"},
      // Activities: each data statement must give a map, and the rule must
      // name a function, which is called with it.
      {"(function \"rule\" (array \"m\") (assign \"got\" (prop (get \"m\") \"k\"))) (var \"got\") "
       "(#activity \"rule\" (map \"k\" 1) (map \"k\" 2))",
       "loaded"},
      {"(function \"rule\" (array \"m\")) (#activity \"rule\" (array))", "error editing 6"},
      {"(#activity \"rule\" (map))", "error editing 7"},
      {"(var \"rule\") (assign \"rule\" 5) (#activity \"rule\" (map))", "error editing 7"},
      {"(function \"rule\" (array \"m\") (+ 1)) (#activity \"rule\" (map))", "error glint 9"},
      {"(function \"rule\" (array \"m\")) (#activity \"rule\" (+ 1))", "error glint 9"},
      {"(function \"rule\" (array \"m\")) (#activity \"rule\")", "loaded"},
  };
  for (const auto& c : cases) {
    QZMPEventEditing editing;
    EXPECT_EQ(load(editing, c.program), c.outcome) << c.program;
  }

  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (var "got") (assign "got" (array))
      (function "rule" (array "m") (call (get "got") "push" (array (prop (get "m") "k"))))
      (#activity "rule" (map "k" 1) (map "k" 2))
      (#activity "rule" (map "k" 3)))"),
            "loaded");
  EXPECT_EQ(QZMPRun(editing.runtime(), "(get \"got\")").describe(), "[1, 2, 3]");
}

// An empty program registers nothing, so the event passes through and is reported unchanged.
TEST_F(EventEditingTest, AnEventNothingChangesIsReportedUnchanged) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, ""), "loaded");
  EXPECT_EQ(handle(editing), "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}");
  EXPECT_FALSE(editing.hasEdits());
  EXPECT_FALSE(editing.hasCreatedEvents());
}

// seen is a global, so the stored value climbs 1.0 then 2.0 across events. It is floating because
// the input event has no "seen" to match.
TEST_F(EventEditingTest, ProgramStateLivesAcrossEventsAndCyclesAreCollected) {
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (var "seen") (assign "seen" 0)
      (var "kept")
      (function "count" (array "e")
        (assign "seen" (+ (get "seen") 1))
        (var "a" "b") (assign "a" (map)) (assign "b" (map "a" (get "a"))) (setprop (get "a") "b" (get "b"))
        (assign "kept" (get "e"))
        (call (get "e") "setParamValue" (array "seen" (get "seen")))
        (return 0))
      ($register 0 (get "count") (map "type" "edit")))"),
            "loaded");
  EXPECT_EQ(handle(editing, QZMEditEvent{"e", 1, {}}), "changed | e @1 {seen: 1.0}");
  const std::size_t tracked = editing.runtime().objectManager().trackedObjectCount();
  EXPECT_EQ(handle(editing, QZMEditEvent{"e", 1, {}}), "changed | e @1 {seen: 2.0}");
  // The two maps of each run went with it; what is kept stays the same size.
  EXPECT_EQ(editing.runtime().objectManager().trackedObjectCount(), tracked);
  // The handler object kept from the last event still reads its context.
  EXPECT_EQ(QZMPRun(editing.runtime(), "(call (get \"kept\") \"getEventName\" (array))").describe(), "\"e\"");
}

// The first three events store kept as 1.0, 2.0 and 3.0. After the event that fails with code 20,
// one level-1 line with code 29028 is logged. Later events pass unchanged without any error, and
// the callback count drops to zero. In the sharing program, s doubles from "x" until it holds 2^20
// characters, and that one text is pushed 100 times.
TEST_F(EventEditingTest, AProgramThatKeepsMoreMemoryThanItsBudgetIsUnloaded) {
  // Each event keeps another array of 2^18 slots (4 MiB) in a global list.
  constexpr std::string_view kHoarder = R"(
      (var "kept") (assign "kept" (array))
      (function "hoard" (array "e")
        (var "a") (assign "a" (array)) (setprop (get "a") "length" 262144)
        (call (get "kept") "push" (array (get "a")))
        (call (get "e") "setParamValue" (array "kept" (prop (get "kept") "length")))
        (return 0))
      ($register 0 (get "hoard") (map "type" "edit")))";
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, kHoarder), "loaded");
  std::vector<std::string> outcomes;
  for (int event = 0; event < 6; ++event) outcomes.push_back(handle(editing));
  const std::string unchanged = "purchase @1000 {_value: 1.5, count: 3, label: \"x\"}";
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "changed | purchase @1000 {_value: 1.5, count: 3, kept: 1.0, label: \"x\"}",
                          "changed | purchase @1000 {_value: 1.5, count: 3, kept: 2.0, label: \"x\"}",
                          "changed | purchase @1000 {_value: 1.5, count: 3, kept: 3.0, label: \"x\"}",
                          // The fourth array takes it past 16 MiB: that event stays as it came.
                          "error glint 20 | " + unchanged,
                          "unchanged | " + unchanged,
                          "unchanged | " + unchanged,
                      }));
  ASSERT_EQ(linesWithCode(29028).size(), 1u);
  EXPECT_EQ(linesWithCode(29028)[0].level, 1);
  EXPECT_TRUE(editing.isUnloaded());
  // What the program made is gone, not merely unused.
  EXPECT_EQ(editing.runtime().objectManager().trackedObjectCount(), 0u);
  EXPECT_EQ(editing.callbackHandler().callbackCount(), 0u);

  // A program that keeps too much from the start does not load.
  QZMPEventEditing greedy;
  EXPECT_EQ(load(greedy, R"(
      (var "big") (assign "big" (array)) (setprop (get "big") "length" 1048576))"),
            "error glint 20");
  // Long texts count once however often they are kept.
  QZMPEventEditing sharing;
  EXPECT_EQ(load(sharing, R"(
      (var "s" "many") (assign "s" "x") (assign "many" (array))
      (while (< (prop (get "s") "length") 1048576) 1 false (list (assign "s" (+ (get "s") (get "s")))))
      (while (< (prop (get "many") "length") 100) 1 false (list (call (get "many") "push" (array (get "s"))))))"),
            "loaded");
}

// hoard pushes 2000 new functions per event, all with the same 1000-statement body. The loop stops
// at unload or after 100 events, and outcome keeps the result of the last event handled, which
// must be the one that failed with code 20.
TEST_F(EventEditingTest, AProgramThatKeepsFunctionsIsUnloadedWhenTheyOutgrowTheBudget) {
  // Each event keeps 2000 more functions of 1000 statements in a global list.
  std::string body;
  // The body is 1000 literal 0 statements.
  for (int i = 0; i < 1000; ++i) body += " 0";
  QZMPEventEditing editing;
  ASSERT_EQ(load(editing, R"(
      (var "kept") (assign "kept" (array))
      (function "hoard" (array "e") (var "i") (assign "i" 0)
        (while (< (get "i") 2000) (assign "i" (+ (get "i") 1)) false
          (list (call (get "kept") "push" (array (fn "" (array))" +
                              body + R"()))))
        (return 0))
      ($register 0 (get "hoard") (map "type" "edit")))"),
            "loaded");
  int events = 0;
  std::string outcome;
  while (events < 100 && !editing.isUnloaded()) {
    ++events;
    outcome = handle(editing);
  }
  // Each function holds a few hundred bytes of its own and shares the body:
  // the budget runs out after some dozens of events, not thousands.
  EXPECT_EQ(outcome, "error glint 20 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}");
  EXPECT_GE(events, 10);
  EXPECT_LE(events, 60);
  EXPECT_EQ(linesWithCode(29028).size(), 1u);
  EXPECT_EQ(editing.runtime().objectManager().trackedObjectCount(), 0u);
  EXPECT_EQ(handle(editing), "unchanged | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}");
}

// Each stopped case repeats host-side work on the large array: setting it as a parameter, reading
// it back, or logging it in a queued event. A stopped case must return false. If the stop was
// QZMPGlintErrorTooLarge the program must be unloaded; otherwise QZMPStoppedByABudget must name
// one of the meter's budgets. In the last case, drop callbacks at priorities 1 to 999 follow cb
// for 1000 in all, the registration bound, and the event keeps all 262144 slots of p and count 3.
TEST_F(EventEditingTest, ProgramsAimedAtUnchargedWorkEndWithinTheEventsBudget) {
  // "big" is an array of 2^18 slots; the callbacks hand it to the host.
  const struct {
    const char* program;
    bool stopped;  // by a budget; else the event is handled
  } cases[] = {
      {"(function \"cb\" (array \"e\")"
       "  (while true 1 false (list (call (get \"e\") \"setParamValue\" (array \"p\" (get \"big\"))))))"
       "($register 0 (get \"cb\") (map \"type\" \"edit\"))",
       true},
      {"(function \"cb\" (array \"e\") (call (get \"e\") \"setParamValue\" (array \"p\" (get \"big\")))"
       "  (while true 1 false (list (call (get \"e\") \"getParamValue\" (array \"p\")))))"
       "($register 0 (get \"cb\") (map \"type\" \"edit\"))",
       true},
      {"(function \"cb\" (array \"e\") (while true 1 false (list ($logEvent \"n\" 1 (map \"p\" (get \"big\"))))))"
       "($register 0 (get \"cb\") (map \"type\" \"create\"))",
       true},
      // One callback makes the event large; 999 whose changes are dropped
      // follow it, each taking back only what it changed.
      {"(function \"cb\" (array \"e\") (call (get \"e\") \"setParamValue\" (array \"p\" (get \"big\"))) (return 0))"
       "(function \"drop\" (array \"e\") (call (get \"e\") \"setParamValue\" (array \"count\" 1)) (return))"
       "($register 0 (get \"cb\") (map \"type\" \"edit\"))"
       "(var \"i\") (assign \"i\" 0) (while (< (get \"i\") 999) (assign \"i\" (+ (get \"i\") 1)) false"
       "  (list ($register (get \"i\") (get \"drop\") (map \"type\" \"edit\"))))",
       false},
  };
  for (const auto& c : cases) {
    QZMPEventEditing editing;
    ASSERT_EQ(load(editing, std::string("(var \"big\") (assign \"big\" (array)) (setprop (get \"big\") \"length\" 262144)") +
                                c.program),
              "loaded")
        << c.program;
    QZMPError error;
    const bool changed = editing.handleEvent(purchase(), error);
    EXPECT_EQ(changed, !c.stopped) << c.program;
    if (c.stopped && error.is(QZMPGlintErrorTooLarge)) {
      // Past the memory budget: the program is unloaded for it.
      EXPECT_TRUE(editing.isUnloaded()) << c.program;
    } else if (c.stopped) {
      EXPECT_TRUE(QZMPStoppedByABudget(QZMPDescribe(error), editing.runtime().meter())) << c.program;
    } else {
      EXPECT_FALSE(error) << c.program << ": " << QZMPDescribe(error);
    }
    if (!c.stopped) {
      const foundation::Object* p = editing.eventContext().outputEvent().parameterForName("p");
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->array()->size(), 262144u);
      EXPECT_EQ(editing.eventContext().outputEvent().parameterForName("count")->int64Value(), 3);
    }
  }
}

// A CPU clock the test owns: the test thread's own CPU time, moved on by
// whatever the test adds between events.
clockid_t gTestThreadClock = CLOCK_THREAD_CPUTIME_ID;
// Added to every reading, so the test can move the clock on between events without spending CPU
// time.
std::atomic<std::uint64_t> gAddedNanoseconds{0};
// Reads gTestThreadClock and adds gAddedNanoseconds: seconds times 10^9, plus nanoseconds, plus
// the added time.
std::uint64_t ownedCpuClock() {
  timespec now{};
  clock_gettime(gTestThreadClock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec) +
         gAddedNanoseconds.load();
}

TEST_F(EventEditingTest, AnEventThatRunsPastItsCpuTimeEndsWithTheLimitsCodeAndALine) {
  // The net under work nothing charges, at limits the run never reaches:
  // a callback that loops on ends as a run past its limit would, its
  // changes dropped, with one line.
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &gTestThreadClock), 0);
  const std::string edit = "(function \"cb\" (array \"e\") (call (get \"e\") \"setParamValue\" (array \"label\" \"y\"))";
  const std::string registration = "($register 0 (get \"cb\") (map \"type\" \"edit\"))";
  QZMPEventEditing forever(
      {.instructionLimit = std::uint64_t{1} << 50, .cpuClock = &ownedCpuClock, .cpuLimit = 50'000'000});
  // edit leaves the function open. QZMPForever("0") and ")" close its body before the
  // registration, so the endless loop comes after the label was set.
  ASSERT_EQ(load(forever, edit + QZMPForever("0") + ")" + registration), "loaded");
  EXPECT_EQ(handle(forever), "error glint 18 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}");
  EXPECT_EQ(QZMPStopName(forever.runtime().meter()), "cpu");
  ASSERT_EQ(linesWithCode(29030).size(), 1u);
  EXPECT_EQ(linesWithCode(29030)[0].level, 1);
  EXPECT_FALSE(forever.isUnloaded());

  // Only each run's own time counts: a callback well within it finishes
  // however much time passes between events, each starting afresh.
  QZMPEventEditing bounded({.cpuClock = &ownedCpuClock, .cpuLimit = 2'000'000'000});
  ASSERT_EQ(load(bounded, edit + "(var \"i\") (assign \"i\" 0)"
                                 "(while (< (get \"i\") 5000) (assign \"i\" (+ (get \"i\") 1)) false (list)) (return 0))" +
                              registration),
            "loaded");
  for (int event = 0; event < 3; ++event) {
    gAddedNanoseconds += 3'600'000'000'000;
    EXPECT_EQ(handle(bounded), "changed | purchase @1000 {_value: 1.5, count: 3, label: \"y\"}") << event;
  }
  EXPECT_EQ(linesWithCode(29030).size(), 1u);
}

// One instance handles an event cleanly and records blocksAllocated from its meter. Each later
// pass loads a fresh instance and fails block number failing, for every number up to that count.
// failAllocation(0) is reset before the checks, so the following handle runs normally and must
// give the edited result again.
TEST_F(EventEditingTest, AnEventWhoseAllocationFailsAtAnyStepLeavesTheEventAndTheProgramAsTheyWere) {
  // An edit callback that changes the event and makes values on the way;
  // each block its event asks for fails in turn. The event fails with code
  // 20 and comes out as it came in; the program stays loaded and handles
  // the next event.
  constexpr std::string_view kEditor = R"(
      (var "seen") (assign "seen" (array))
      (function "edit" (array "e")
        (call (get "e") "setParamValue" (array "label" (+ "edited-" (call (get "e") "getEventName" (array)))))
        (call (get "seen") "push" (array (call (get "e") "getParams" (array))))
        (call (get "e") "setParamValue" (array "parts" (call "a,b,c" "split" (array ","))))
        (return 0))
      ($register 0 (get "edit") (map "type" "edit")))";
  const std::string edited =
      "changed | purchase @1000 {_value: 1.5, count: 3, label: \"edited-purchase\", parts: [\"a\", \"b\", \"c\"]}";
  std::uint64_t blocks = 0;
  {
    QZMPEventEditing editing;
    ASSERT_EQ(load(editing, kEditor), "loaded");
    ASSERT_EQ(handle(editing), edited);
    blocks = editing.runtime().meter().blocksAllocated();
  }
  // More than 5 blocks means the loop tries several different points of failure.
  ASSERT_GT(blocks, 5u);
  for (std::uint64_t failing = 1; failing <= blocks; ++failing) {
    QZMPEventEditing editing;
    ASSERT_EQ(load(editing, kEditor), "loaded");
    QZMPMeter::failAllocation(failing);
    const std::string outcome = handle(editing);
    QZMPMeter::failAllocation(0);
    EXPECT_EQ(outcome, "error glint 20 | purchase @1000 {_value: 1.5, count: 3, label: \"x\"}") << failing;
    EXPECT_FALSE(editing.isUnloaded());
    EXPECT_EQ(editing.runtime().evaluationDepth(), 0u);
    EXPECT_EQ(handle(editing), edited) << failing;
  }
}

}  // namespace

namespace {

// A list "name" of `count` texts, each `head`, its number and `tail`, made
// as the program loads.
std::string texts(std::string_view name, int count, std::string_view head, std::string_view tail) {
  // Builds a program fragment that declares name and "j" and pushes count texts. The expected
  // redaction label shows that the last entry of texts("notes", 200, "note ", tail) is "note 199"
  // followed by the tail, so the numbers run from 0 to count - 1.
  const std::string quoted = "\"" + std::string(name) + "\"";
  return "(var " + quoted + " \"j\") (assign " + quoted + " (array)) (assign \"j\" 0)"
         "(while (< (get \"j\") " + std::to_string(count) + ") (assign \"j\" (+ (get \"j\") 1)) false"
         "  (list (call (get " + quoted + ") \"push\" (array (+ (+ \"" + std::string(head) + "\" (get \"j\")) \"" +
         std::string(tail) + "\")))))";
}

// `body` run `count` times with "k" counting from 0.
std::string times(int count, std::string_view body) {
  // Declares "k" where the fragment is placed. k takes 0 to count - 1, the indexes of a list built
  // by texts with the same count.
  return "(var \"k\") (assign \"k\" 0) (while (< (get \"k\") " + std::to_string(count) +
         ") (assign \"k\" (+ (get \"k\") 1)) false (list " + std::string(body) + "))";
}

TEST_F(EventEditingTest, OrdinaryConfigurationsFinishFromTheFirstEventAfterALoad) {
  // Programs as configurations write them: e-mail and name checks, an
  // event-name alternation, redaction with case-folded patterns, each some
  // hundreds of searches an event. Their patterns are compiled by the
  // first event after the load, which must finish as the later ones do,
  // with the same count of evaluations and the same edits.
  std::string names;
  // names is "event_0|event_1|...|event_39". Searching the event name "purchase" against the
  // anchored alternation matches at 0, hence "known: 0.0".
  for (int i = 0; i < 40; ++i) names += (i ? "|event_" : "event_") + std::to_string(i);
  const std::string alternation = "\"^(?:purchase|" + names + ")$\"";
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> edits;  // parts of the handled event's description
  } cases[] = {
      {"e-mail and name checks",
       texts("emails", 300, "User.", "@Example.com") +
           "(function \"cb\" (array \"e\") (var \"n\") (assign \"n\" 0)" +
           times(300, "(if (=== (call (prop (get \"emails\") (get \"k\")) \"search\""
                      "  (array \"(?i)^[\\\\w.+-]+@[\\\\w-]+\\\\.[\\\\w.]+$\")) 0) (list (assign \"n\" (+ (get \"n\") 1))))"
                      "(call \"Jane O'Neil\" \"search\" (array \"^[A-Za-z][A-Za-z '\\\\-]{0,39}$\"))") +
           "  (call (get \"e\") \"setParamValue\" (array \"valid\" (get \"n\"))) (return 0))"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))",
       {"valid: 300.0"}},
      {"an event-name alternation",
       texts("events", 40, "event_", "") +
           "(function \"cb\" (array \"e\") (var \"hits\") (assign \"hits\" 0)" +
           times(400, "(if (=== (call (prop (get \"events\") (% (get \"k\") 40)) \"search\" (array " + alternation +
                          ")) 0) (list (assign \"hits\" (+ (get \"hits\") 1))))") +
           "  (call (get \"e\") \"setParamValue\" (array \"known\" (call (call (get \"e\") \"getEventName\" (array))"
           "    \"search\" (array " + alternation + "))))"
           "  (call (get \"e\") \"setParamValue\" (array \"hits\" (get \"hits\"))) (return 0))"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))",
       {"hits: 400.0", "known: 0.0"}},
      {"redaction with case-folded patterns",
       texts("notes", 200, "note ", ": write to Jane.Doe@Example.org, my PASSWORD is hunter2") +
           "(function \"cb\" (array \"e\") (var \"t\" \"m\" \"n\") (assign \"n\" 0)" +
           times(200, "(assign \"t\" (prop (get \"notes\") (get \"k\")))"
                      "(assign \"m\" (call (get \"t\") \"match\" (array \"(?i)[\\\\w.+-]+@[\\\\w-]+\\\\.\\\\w+\")))"
                      "(if (!== (get \"m\") null) (list (assign \"t\" (call (get \"t\") \"replace\""
                      "  (array (prop (get \"m\") 0) \"[redacted]\")))))"
                      "(if (>= (call (get \"t\") \"search\" (array \"(?i)(password|passwd|secret|token)\")) 0)"
                      "  (list (assign \"n\" (+ (get \"n\") 1))))") +
           "  (call (get \"e\") \"setParamValue\" (array \"label\" (get \"t\")))"
           "  (call (get \"e\") \"setParamValue\" (array \"flagged\" (get \"n\"))) (return 0))"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))",
       {"flagged: 200.0", "label: \"note 199: write to [redacted], my PASSWORD is hunter2\""}},
  };
  for (const auto& c : cases) {
    QZMPEventEditing editing;
    ASSERT_EQ(load(editing, c.program), "loaded") << c.name;
    ASSERT_EQ(editing.runtime().patterns().size(), 0u) << c.name;
    std::string first;
    std::uint64_t firstCount = 0;
    for (int event = 0; event < 3; ++event) {
      const std::string handled = handle(editing);
      // 10 is the length of "changed | ".
      EXPECT_EQ(handled.substr(0, 10), "changed | ") << c.name << " event " << event << ": " << handled;
      for (const std::string& edit : c.edits) {
        EXPECT_NE(handled.find(edit), std::string::npos) << c.name << " event " << event << ": " << handled;
      }
      // A stop name of "none" means that no budget ended the run.
      EXPECT_EQ(QZMPStopName(editing.runtime().meter()), "none") << c.name << " event " << event;
      // The first event sets the reference: its description and instruction count, which the
      // second and third events must repeat exactly.
      if (event == 0) {
        first = handled;
        firstCount = editing.runtime().getInstructionCount();
      } else {
        EXPECT_EQ(handled, first) << c.name << " event " << event;
        EXPECT_EQ(editing.runtime().getInstructionCount(), firstCount) << c.name << " event " << event;
      }
    }
  }
}

}  // namespace

}  // namespace event_editing_test
