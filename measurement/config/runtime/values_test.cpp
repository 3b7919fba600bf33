/*
 * Tests of the interpreter's value layer, called straight from C++ rather than through program
 * text. They cover how each kind converts to text, number and boolean, and how arrays read and
 * write keys, lengths and holes, clamp slice and splice ranges, keep to their size cap, sort,
 * compare and dispatch method calls. Further tests check the property map against an ordered model
 * and string caps and UTF-8 crossing. ValuesTest cases build their arrays and maps in one
 * runtime's global scope and inherit QZMPRuntimeTest's check that nothing made outlives the test.
 * Failures come back through a QZMPError passed by reference, and most expectations compare
 * QZMPDescribe text, so errors read as "error glint N".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"
#include "test_commands.h"

namespace values_test {

namespace {

using V = QZMPRuntimeValue;

// Members are destroyed before the base destructor runs its check that every runtime object was
// freed, so anything a test leaves alive, such as an unbroken cycle, shows there.
class ValuesTest : public QZMPRuntimeTest {
 protected:
  QZMPRuntime runtime_{{.registrar = &QZMPTestRegistrar()}};
  // A reference into runtime_, so it must stay declared after runtime_: members are initialised in
  // declaration order.
  QZMPScope& scope_ = runtime_.globalScope();

  // Copies the listed values into a vector and makes an array belonging to scope_.
  QZMPRef<QZMPArrayValue> array(std::initializer_list<V> values) {
    return QZMPObjectManager::arrayValueWithArray(std::vector<V>(values), scope_);
  }
  QZMPRef<QZMPMapValue> map() { return QZMPObjectManager::mapValueWithScope(scope_); }
};

V str(const char16_t* text) { return V::string(text); }
V num(double value) { return V::number(value); }

// Each field holds either the converted result or the description of the error that conversion
// raised, so one comparison covers both outcomes.
struct Conversions {
  std::string text;  // or "error N"
  std::string number;
  std::string boolean;
  std::string_view typeName;
};

// Runs the three conversions independently; clearing the error between them keeps one conversion's
// failure from showing up as the next one's.
Conversions convert(const V& value) {
  Conversions out;
  QZMPError error;
  QZMPRef<QZMPStringValue> text = value.stringValueOrError(error);
  out.text = error ? QZMPDescribe(error) : text->utf8();
  error.clear();
  const double number = value.doubleValueOrError(error);
  // The number goes through QZMPDescribe, so -0 prints as "0" and NaN as "NaN".
  out.number = error ? QZMPDescribe(error) : QZMPDescribe(V::number(number));
  error.clear();
  const bool boolean = value.booleanValueOrError(error);
  out.boolean = error ? QZMPDescribe(error) : (boolean ? "true" : "false");
  out.typeName = value.typeName();
  return out;
}

// Control values and statement forms fail every conversion, each with its own code (5 for text, 4
// for number, 3 for boolean), yet report "object" as their type. Arrays convert through their
// joined text: [1, null, 2] joins to "1,,2", and [" 12 "] reads as the number 12.
TEST_F(ValuesTest, EveryKindConvertsAsItsTableSays) {
  QZMPRef<QZMPArrayValue> listOfThree = array({num(1), V::null(), num(2)});
  QZMPRef<QZMPArrayValue> numeric = array({str(u" 12 ")});
  // A function named "f" with no parameters and no body, closing over the global scope.
  QZMPRef<QZMPFunctionValue> function = QZMPObjectManager::functionValueWithFunctionName(
      QZMPStringValue::withASCII("f"), {}, {}, QZMPRef<QZMPScope>(&scope_));
  const struct {
    V value;
    Conversions expected;
  } cases[] = {
      {V::undefined(), {"undefined", "NaN", "false", "undefined"}},
      {V::null(), {"null", "0", "false", "object"}},
      {V::boolean(true), {"true", "1", "true", "boolean"}},
      {V::boolean(false), {"false", "0", "false", "boolean"}},
      {num(-0.0), {"0", "0", "false", "number"}},
      {num(NAN), {"NaN", "NaN", "false", "number"}},
      {num(2.5), {"2.5", "2.5", "true", "number"}},
      {str(u""), {"", "0", "false", "string"}},
      {str(u"12px"), {"12px", "NaN", "true", "string"}},
      {str(u"0"), {"0", "0", "true", "string"}},
      {V(array({})), {"", "0", "true", "object"}},
      {V(listOfThree), {"1,,2", "NaN", "true", "object"}},
      {V(numeric), {" 12 ", "12", "true", "object"}},
      {V(map()), {"[object Object]", "NaN", "true", "object"}},
      {V(function), {"f", "NaN", "true", "function"}},
      {QZMPControlValue::breakValue(), {"error glint 5", "error glint 4", "error glint 3", "object"}},
      {QZMPControlValue::returnValueWithData(num(1)), {"error glint 5", "error glint 4", "error glint 3", "object"}},
      {QZMPValueOf("(1 2)"), {"error glint 5", "error glint 4", "error glint 3", "object"}},
  };
  for (const auto& c : cases) {
    const Conversions got = convert(c.value);
    EXPECT_EQ(got.text, c.expected.text) << QZMPDescribe(c.value);
    EXPECT_EQ(got.number, c.expected.number) << QZMPDescribe(c.value);
    EXPECT_EQ(got.boolean, c.expected.boolean) << QZMPDescribe(c.value);
    EXPECT_EQ(got.typeName, c.expected.typeName) << QZMPDescribe(c.value);
  }
}

// The join reports its failure through the error and gives an empty text rather than a partial
// one.
TEST_F(ValuesTest, ArrayJoinStopsAtNestingItCannotWriteOut) {
  // An element that cannot convert empties the whole result.
  QZMPRef<QZMPArrayValue> withControl = array({num(1), QZMPControlValue::continueValue()});
  QZMPError error;
  EXPECT_EQ(withControl->stringValueOrError(error)->utf8(), "");
  EXPECT_TRUE(error.is(QZMPGlintErrorNoStringConversion));

  QZMPRef<QZMPArrayValue> cyclic = array({num(1)});
  QZMPError ignored;
  // Appending the array to itself makes a cycle; the join and the number conversion must both
  // notice it instead of recursing.
  cyclic->appendElements(std::vector<V>{V(cyclic)}, ignored);
  error.clear();
  EXPECT_EQ(cyclic->stringValueOrError(error)->utf8(), "");
  EXPECT_TRUE(error.is(QZMPGlintErrorTooDeep));
  error.clear();
  EXPECT_TRUE(std::isnan(V(cyclic).doubleValueOrError(error)));
  EXPECT_TRUE(error.is(QZMPGlintErrorTooDeep));
  // Empties the array, dropping its reference to itself, so the fixture's check does not find it
  // still alive.
  cyclic->clearForCollection();

  // Deep but acyclic nesting is bounded too.
  QZMPRef<QZMPArrayValue> deep = array({num(7)});
  // Wraps [7] two hundred times, giving 201 levels with no cycle; the depth limit still applies.
  for (int i = 0; i < 200; ++i) deep = array({V(deep)});
  error.clear();
  deep->stringValueOrError(error);
  EXPECT_TRUE(error.is(QZMPGlintErrorTooDeep));
  // The separator applies only at the outer level: [[1, 2], 3] joined with "-" gives "1,2-3",
  // because the inner array joins with ",".
  QZMPRef<QZMPArrayValue> shallow = array({V(array({num(1), num(2)})), num(3)});
  error.clear();
  EXPECT_EQ(shallow->stringValueWithSeparator(u"-", error)->utf8(), "1,2-3");
}

// Text keys that read as a whole number, with blanks around it, reach the element ("01" and " 1 "
// both read 2). Fractions, negatives, NaN, Infinity, huge numbers, blank texts and booleans are
// not indices. "length" reads the count but is not a property.
TEST_F(ValuesTest, ArrayPropertiesByKey) {
  const struct {
    const char* program;  // the key is the form; the array starts as [1, 2]
    std::string read;
    std::string hasProperty;
  } cases[] = {
      {"\"length\"", "2", "false"},
      {"0", "1", "true"},
      {"1", "2", "true"},
      {"\"01\"", "2", "true"},
      {"\" 1 \"", "2", "true"},
      {"2", "undefined", "false"},
      {"1.5", "undefined", "false"},
      {"-1", "undefined", "false"},
      {"NaN", "undefined", "false"},
      {"Infinity", "undefined", "false"},
      {"1e300", "undefined", "false"},
      {"\"\"", "undefined", "false"},
      {"\"  \"", "undefined", "false"},
      {"true", "undefined", "false"},
  };
  for (const auto& c : cases) {
    QZMPRef<QZMPArrayValue> list = array({num(1), num(2)});
    // The form is taken as a value without being evaluated, so a quoted form gives a string key.
    const V key = QZMPValueOf(c.program);
    QZMPError error;
    EXPECT_EQ(QZMPDescribe(list->valueForProperty(key, error)), c.read) << c.program;
    EXPECT_EQ(list->hasProperty(key, error) ? "true" : "false", c.hasProperty) << c.program;
    EXPECT_FALSE(error) << c.program;
  }
}

// " " and "" would convert to the number 0, but as keys they are stored as names after the
// elements and leave index 0 untouched.
TEST_F(ValuesTest, BlankKeysAreNamesNotIndexZero) {
  QZMPRef<QZMPArrayValue> list = array({num(1)});
  QZMPError error;
  // setValue takes the value first and the key second.
  list->setValue(str(u"blank"), str(u" "), error);
  list->setValue(str(u"empty"), str(u""), error);
  EXPECT_EQ(QZMPDescribe(V(list)), "[1, \" \": \"blank\", \"\": \"empty\"]");
  EXPECT_EQ(QZMPDescribe(list->valueForProperty(str(u""), error)), "\"empty\"");
  EXPECT_FALSE(error);
}

// A larger length pads with holes, and a smaller one, even as text, truncates. Lengths that are
// negative, fractional or not numeric fail with 11; lengths past the cap fail with 20. Writing
// index 4 of [1, 2] fills 2 and 3 with holes, and "-1" is kept as a name.
TEST_F(ValuesTest, ArrayLengthAndIndexWrites) {
  const struct {
    const char* key;
    const char* value;
    std::string array;  // after the write to [1, 2], or the error
  } cases[] = {
      {"\"length\"", "5", "[1, 2, <hole>, <hole>, <hole>]"},
      {"\"length\"", "\"1\"", "[1]"},
      {"\"length\"", "0", "[]"},
      {"\"length\"", "-1", "error glint 11"},
      {"\"length\"", "1.5", "error glint 11"},
      {"\"length\"", "\"abc\"", "error glint 11"},
      {"\"length\"", "\"\"", "error glint 11"},
      {"\"length\"", "4294967295", "error glint 20"},
      {"\"length\"", "1e300", "error glint 20"},
      {"4", "true", "[1, 2, <hole>, <hole>, true]"},
      {"\"0\"", "9", "[9, 2]"},
      {"1e300", "9", "error glint 20"},
      {"\"name\"", "9", "[1, 2, \"name\": 9]"},
      {"-1", "9", "[1, 2, \"-1\": 9]"},
  };
  for (const auto& c : cases) {
    QZMPRef<QZMPArrayValue> list = array({num(1), num(2)});
    QZMPError error;
    list->setValue(QZMPValueOf(c.value), QZMPValueOf(c.key), error);
    EXPECT_EQ(error ? QZMPDescribe(error) : QZMPDescribe(V(list)), c.array) << c.key << " = " << c.value;
  }
}

// Removing index 0 leaves a hole without changing the count, and removing past the end does
// nothing. The hole is absent from hasProperty and allPropertyNames, reads as undefined, joins as
// an empty field (",2"), and comes out of removeFirstElement as undefined, leaving [2].
TEST_F(ValuesTest, HolesReadAsUndefinedEverywhere) {
  QZMPRef<QZMPArrayValue> list = array({num(1), num(2)});
  QZMPError error;
  list->removeValueForProperty(num(0), error);
  list->removeValueForProperty(num(7), error);  // beyond the end: nothing
  EXPECT_EQ(list->count(), 2u);
  EXPECT_FALSE(list->hasProperty(num(0), error));
  EXPECT_EQ(QZMPDescribe(list->valueForProperty(num(0), error)), "undefined");
  EXPECT_EQ(QZMPDescribe(list->elementAt(0)), "undefined");
  std::string names;
  for (const V& name : list->allPropertyNames()) names += QZMPDescribe(name) + " ";
  EXPECT_EQ(names, "\"1\" ");
  EXPECT_EQ(QZMPDescribe(list->allElements()[0]), "undefined");
  EXPECT_EQ(list->stringValueOrError(error)->utf8(), ",2");
  EXPECT_EQ(QZMPDescribe(list->removeFirstElement()), "undefined");
  EXPECT_FALSE(error);

  // A hole stored through any door comes back as undefined.
  QZMPRef<QZMPMapValue> holder = map();
  // A hole stored as a value is never kept as a hole: the map reads it back as undefined, and
  // writing it at index 1 of [2] gives an undefined element, not a gap.
  holder->setValue(V::hole(), *QZMPStringValue::withASCII("h"));
  EXPECT_EQ(QZMPDescribe(holder->valueForProperty(*QZMPStringValue::withASCII("h"))), "undefined");
  list->setValue(V::hole(), num(1), error);
  EXPECT_EQ(QZMPDescribe(V(list)), "[2, undefined]");
}

TEST_F(ValuesTest, ListPrimitivesClampTheirRanges) {
  // Each call starts from a fresh [0, 1, 2, 3] so the cases do not affect one another.
  auto slots = [&](std::int64_t start, std::int64_t length) {
    QZMPRef<QZMPArrayValue> list = array({num(0), num(1), num(2), num(3)});
    return QZMPDescribe(V(QZMPObjectManager::subarrayWithArray(*list, start, length, scope_)));
  };
  EXPECT_EQ(slots(1, 2), "[1, 2]");
  // A start before the array is clamped to 0, a length past the end is cut at the end, and a start
  // past the end or a negative length gives an empty array.
  EXPECT_EQ(slots(-5, 2), "[0, 1]");
  EXPECT_EQ(slots(3, 100), "[3]");
  EXPECT_EQ(slots(9, 1), "[]");
  EXPECT_EQ(slots(1, -1), "[]");

  QZMPRef<QZMPArrayValue> list = array({num(0), num(1), num(2), num(3)});
  QZMPError error;
  const std::vector<V> added = {str(u"a"), str(u"b")};
  // Removes the two slots from index 1 and returns them, then inserts "a" and "b" in their place.
  QZMPSlots removed = list->spliceFrom(1, 2, added, error);
  EXPECT_EQ(QZMPDescribe(V(QZMPObjectManager::arrayValueWithArray(removed, scope_))), "[1, 2]");
  EXPECT_EQ(QZMPDescribe(V(list)), "[0, \"a\", \"b\", 3]");
  // A negative start is taken as 0 rather than counted from the end: all 4 slots of [0, "a", "b",
  // 3] are removed.
  removed = list->spliceFrom(-3, 99, {}, error);
  EXPECT_EQ(removed.size(), 4u);
  EXPECT_EQ(QZMPDescribe(V(list)), "[]");

  // Splicing an array's own elements into itself.
  list = array({num(1), num(2)});
  // The elements are copied out before the splice, so inserting them at 1 gives [1, 1, 2, 2] with
  // no feedback from the growing array.
  const QZMPValueList own = list->allElements();
  list->spliceFrom(1, 0, own, error);
  EXPECT_EQ(QZMPDescribe(V(list)), "[1, 1, 2, 2]");
  // Concatenating the array onto itself doubles 4 elements to 8. A control value is refused, with
  // false and ArgumentKind.
  EXPECT_TRUE(list->concat(V(list), error));
  EXPECT_EQ(list->count(), 8u);
  EXPECT_FALSE(list->concat(QZMPControlValue::breakValue(), error));
  EXPECT_TRUE(error.is(QZMPGlintErrorArgumentKind));

  // Searches compare strictly: 1 and "1" differ, and NaN is never found. A start of -9 clamps to
  // 0. lastIndexOfValue searches back from its start, clamps 99 to 3, and finds nothing from -1.
  list = array({num(1), str(u"1"), num(NAN), num(1)});
  error.clear();
  EXPECT_EQ(list->indexOfValue(num(1), 0, error), 0);
  EXPECT_EQ(list->indexOfValue(num(1), 1, error), 3);
  EXPECT_EQ(list->indexOfValue(str(u"1"), -9, error), 1);
  EXPECT_EQ(list->indexOfValue(num(NAN), 0, error), -1);
  EXPECT_EQ(list->lastIndexOfValue(num(1), 2, error), 0);
  EXPECT_EQ(list->lastIndexOfValue(num(1), 99, error), 3);
  EXPECT_EQ(list->lastIndexOfValue(num(1), -1, error), -1);
}

// At the cap, appending leaves the count as it was and returns it with TooLarge; prepending and
// concat are refused the same way.
TEST_F(ValuesTest, ArraysStayWithinTheirSizeCap) {
  QZMPRef<QZMPArrayValue> list = array({});
  QZMPError error;
  EXPECT_TRUE(list->setLength(kQZMPMaxArrayLength, error));
  EXPECT_EQ(list->appendElements(std::vector<V>{num(1)}, error), kQZMPMaxArrayLength);
  EXPECT_TRUE(error.is(QZMPGlintErrorTooLarge));
  EXPECT_EQ(list->count(), kQZMPMaxArrayLength);
  error.clear();
  list->prependElements(std::vector<V>{num(1)}, error);
  EXPECT_TRUE(error.is(QZMPGlintErrorTooLarge));
  error.clear();
  EXPECT_FALSE(list->concat(num(1), error));
  EXPECT_TRUE(error.is(QZMPGlintErrorTooLarge));
}

// A comparison function written in C++, to drive the sort directly.
class Comparator final : public QZMPFunctionValue {
 public:
  // Wraps any C++ callable so a test can make the sort call back into chosen behaviour.
  explicit Comparator(std::function<V(const V&, const V&, QZMPError&)> compare)
      : QZMPFunctionValue(QZMPStringValue::withASCII("compare")), compare_(std::move(compare)) {}
  V invokeWithEvaluatedArguments(QZMPArguments arguments, QZMPError& error) override {
    // The count lets a test check how many comparisons ran.
    ++calls;
    // The sort passes the two values being compared as the first two arguments.
    return compare_(arguments[0], arguments[1], error);
  }
  int calls = 0;

 private:
  std::function<V(const V&, const V&, QZMPError&)> compare_;
};

// With no comparator, numbers and strings are ordered as text (1, 10, 9, "a", "b"). Undefined
// follows them, and the two holes that setLength(8) added come last.
TEST_F(ValuesTest, SortPutsUndefinedThenHolesLast) {
  QZMPRef<QZMPArrayValue> list = array({num(10), V(), num(9), str(u"b"), num(1), str(u"a")});
  QZMPError error;
  list->setLength(8, error);
  list->sortUsingFunctionValue(nullptr, scope_, error);
  EXPECT_EQ(QZMPDescribe(V(list)), "[1, 10, 9, \"a\", \"b\", undefined, <hole>, <hole>]");

  QZMPRef<Comparator> numeric = QZMPMake<Comparator>([](const V& a, const V& b, QZMPError&) {
    return V::number(a.asNumber() - b.asNumber());
  });
  list = array({num(10), num(-1), V(), num(9), num(9)});
  list->sortUsingFunctionValue(numeric.get(), scope_, error);
  // With a numeric comparator the order is by value, and undefined still ends up after every
  // number.
  EXPECT_EQ(QZMPDescribe(V(list)), "[-1, 9, 9, 10, undefined]");
  EXPECT_FALSE(error);
}

TEST_F(ValuesTest, SortSurvivesComparisonsThatMisbehave) {
  std::vector<V> many;
  for (int i = 0; i < 200; ++i) many.push_back(num(i % 17));
  QZMPRef<QZMPArrayValue> list = QZMPObjectManager::arrayValueWithArray(many, scope_);

  // Inconsistent answers, and a comparison that rewrites the array.
  std::mt19937 random(3);
  QZMPArrayValue* raw = list.get();
  QZMPRef<Comparator> chaos = QZMPMake<Comparator>([&](const V&, const V&, QZMPError& error) {
    // The comparator shrinks and grows the array while the sort runs and answers -1, 0 or 1 at
    // random, so its answers are neither consistent nor transitive.
    if (random() % 7 == 0) raw->removeLastElement();
    if (random() % 5 == 0) raw->appendElements(std::vector<V>{str(u"x")}, error);
    return V::number(static_cast<double>(random() % 3) - 1);
  });
  QZMPError error;
  list->sortUsingFunctionValue(chaos.get(), scope_, error);
  EXPECT_FALSE(error);
  EXPECT_GE(list->count(), 200u);
  std::map<double, int> counts;
  // The first 200 slots must still hold all 17 distinct values 0 to 16, so the rewrites lost no
  // original element from that range.
  for (std::size_t i = 0; i < 200; ++i) counts[list->slotAt(i).asNumber()]++;
  EXPECT_EQ(counts.size(), 17u);  // every original element is still there

  // After the first error no comparison is made, and the error comes back.
  QZMPRef<Comparator> failing = QZMPMake<Comparator>([](const V&, const V&, QZMPError& failure) {
    failure.set(QZMPGlintErrorArgumentKind);
    return V();
  });
  // The first call sets an error. The sort must stop calling, leave calls at 1, and return that
  // error.
  list->sortUsingFunctionValue(failing.get(), scope_, error);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_TRUE(error.is(QZMPGlintErrorArgumentKind));
}

// NaN equals NaN, and 0 equals -0. A number never equals its text, and undefined never equals
// null. A hole differs from an undefined element. Maps compare by contents. Named functions with
// the same name are equal, while unnamed ones are equal only to themselves. Control values compare
// by kind and data, and statement forms by content.
TEST_F(ValuesTest, StructuralEquality) {
  QZMPRef<QZMPArrayValue> a = array({num(1), str(u"x")});
  QZMPRef<QZMPArrayValue> b = array({num(1), str(u"x")});
  QZMPRef<QZMPArrayValue> holey = array({num(1)});
  QZMPError error;
  holey->setLength(2, error);
  QZMPRef<QZMPArrayValue> undefinedSecond = array({num(1), V()});
  QZMPRef<QZMPMapValue> m1 = map(), m2 = map(), m3 = map();
  m1->setValue(num(1), *QZMPStringValue::withASCII("k"));
  m2->setValue(num(1), *QZMPStringValue::withASCII("k"));
  m3->setValue(num(1), *QZMPStringValue::withASCII("j"));
  auto fn = [&](const char* name) {
    return V(QZMPObjectManager::functionValueWithFunctionName(QZMPStringValue::withASCII(name), {}, {},
                                                              QZMPRef<QZMPScope>(&scope_)));
  };
  const V anonymous = fn("");
  const struct {
    V left, right;
    bool equal;
  } cases[] = {
      {num(NAN), num(NAN), true},
      {num(0), num(-0.0), true},
      {num(1), str(u"1"), false},
      {V(), V(), true},
      {V(), V::null(), false},
      {V(a), V(b), true},
      {V(holey), V(undefinedSecond), false},
      {V(m1), V(m2), true},
      {V(m1), V(m3), false},
      {fn("f"), fn("f"), true},
      {fn(""), fn(""), false},
      {anonymous, anonymous, true},
      {QZMPControlValue::returnValueWithData(V(a)), QZMPControlValue::returnValueWithData(V(b)), true},
      {QZMPControlValue::breakValue(), QZMPControlValue::continueValue(), false},
      {QZMPValueOf("(0 1 \"a\")"), QZMPValueOf("(0 1 \"a\")"), true},
      {QZMPValueOf("(0 1 \"a\")"), QZMPValueOf("(0 1 \"b\")"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.left.isEqualToRuntimeValue(c.right, error), c.equal)
        << QZMPDescribe(c.left) << " vs " << QZMPDescribe(c.right);
  }
  EXPECT_FALSE(error);

  // Two arrays that each contain themselves compare without end: refused.
  QZMPRef<QZMPArrayValue> x = array({}), y = array({});
  x->appendElements(std::vector<V>{V(x)}, error);
  y->appendElements(std::vector<V>{V(y)}, error);
  EXPECT_FALSE(V(x).isEqualToRuntimeValue(V(y), error));
  EXPECT_TRUE(error.is(QZMPGlintErrorTooDeep));
}

TEST_F(ValuesTest, MethodCallsDispatchByKind) {
  QZMPRef<QZMPMapValue> receiver = map();
  receiver->setValue(num(5), *QZMPStringValue::withASCII("notAFunction"));
  // A function stored under "echo" with one parameter "p"; calling "echo" by name runs it with the
  // given argument.
  receiver->setValue(QZMPObjectManager::functionValueWithFunctionName(
                         QZMPStringValue::withASCII("f"), {QZMPStringValue::withASCII("p")},
                         {QZMPValueOf("(103 \"p\")")}, QZMPRef<QZMPScope>(&scope_)),
                     *QZMPStringValue::withASCII("echo"));
  QZMPRef<QZMPArrayValue> list = array({num(4)});
  const struct {
    V receiver;
    std::u16string name;
    std::vector<V> arguments;
    std::string result;
  } cases[] = {
      {V::null(), u"toString", {}, "error glint 7"},
      {V(), u"anything", {}, "error glint 7"},
      {V::boolean(true), u"toString", {}, "\"true\""},
      {num(1.5), u"toString", {}, "\"1.5\""},
      {num(1.5), u"toFixed", {}, "error glint 17"},
      {QZMPControlValue::breakValue(), u"toString", {}, "error glint 5"},
      {V(receiver), u"echo", {QZMPValueOf("(108 1 2)")}, "3"},
      {V(receiver), u"notAFunction", {}, "error glint 17"},
      {V(receiver), u"hasOwnProperty", {str(u"echo")}, "true"},
      {V(receiver), u"hasOwnProperty", {str(u"nope")}, "false"},
      {V(receiver), u"hasOwnProperty", {}, "error glint 9"},
      {V(receiver), u"hasOwnProperty", {str(u"a"), str(u"b")}, "error glint 9"},
      {V(receiver), u"toString", {}, "\"[object Object]\""},
      {V(receiver), u"missing", {}, "error glint 17"},
      {V(list), u"first", {}, "4"},
      {V(list), u"first", {num(1)}, "error glint 9"},
      {V(list), u"missing", {}, "error glint 17"},
      {str(u"abc"), u"size", {}, "3"},
      {str(u"abc"), u"missing", {}, "error glint 17"},
  };
  for (const auto& c : cases) {
    QZMPOutcome outcome;
    outcome.value = c.receiver.applyWithName(c.name, c.arguments, scope_, outcome.error);
    EXPECT_EQ(outcome.describe(), c.result) << QZMPDescribe(c.receiver) << "." << QZMPUTF8FromUTF16(c.name);
  }

  // A named property of an array wins over the method table.
  QZMPError error;
  list->setValue(num(1), str(u"first"), error);
  QZMPOutcome outcome;
  outcome.value = V(list).applyWithName(u"first", {}, scope_, outcome.error);
  EXPECT_EQ(outcome.describe(), "error glint 17");
}

// Runs 20000 random steps over 300 names, about a third of them removals, against a vector that
// keeps first-set order. Setting a name again keeps its place, while removing it and setting it
// again moves it to the end. Count, order and values must all match the vector.
TEST(PropertyMap, AgreesWithAnOrderedModelUnderRandomChanges) {
  QZMPPropertyMap properties;
  std::vector<std::pair<std::string, int>> model;  // in first-set order
  std::mt19937 random(11);
  for (int step = 0; step < 20000; ++step) {
    const std::string name = "k" + std::to_string(random() % 300);
    const QZMPRef<QZMPStringValue> key = QZMPStringValue::withASCII(name);
    auto found = std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == name; });
    if (random() % 3 == 0) {
      properties.removeValueForName(*key);
      if (found != model.end()) model.erase(found);
    } else {
      const int value = static_cast<int>(random() % 1000);
      properties.setValue(V::number(value), *key);
      if (found != model.end()) {
        found->second = value;
      } else {
        model.emplace_back(name, value);
      }
    }
    ASSERT_EQ(properties.count(), model.size());
  }
  QZMPNames names = properties.allNames();
  ASSERT_EQ(names.size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(names[i]->utf8(), model[i].first);
    EXPECT_EQ(properties.valueForName(*names[i]).asNumber(), model[i].second);
  }
  EXPECT_FALSE(properties.hasName(u"absent"));
}

// Once a name is set immutable, later sets, a second immutable set and removal all leave it at 1.
// makeImmutable freezes the whole map: existing names keep their values, and new names are not
// added.
TEST(PropertyMap, ConstantsAndFreezingGuardEveryWrite) {
  QZMPPropertyMap properties;
  const QZMPRef<QZMPStringValue> c = QZMPStringValue::withASCII("c");
  const QZMPRef<QZMPStringValue> v = QZMPStringValue::withASCII("v");
  properties.setImmutableValue(V::number(1), *c);
  properties.setValue(V::number(2), *c);
  properties.setImmutableValue(V::number(3), *c);
  properties.removeValueForName(*c);
  EXPECT_EQ(properties.valueForName(*c).asNumber(), 1);
  properties.setValue(V::number(1), *v);
  properties.makeImmutable();
  properties.setValue(V::number(2), *v);
  properties.setValue(V::number(2), u"new");
  properties.removeValueForName(*v);
  EXPECT_EQ(properties.valueForName(*v).asNumber(), 1);
  EXPECT_FALSE(properties.hasName(u"new"));
}

}  // namespace

namespace {

// Two halves exactly reach the cap; one unit more gives an empty result and TooLarge. This assumes
// the cap is even.
TEST(Strings, ProgramTextStaysWithinItsCap) {
  QZMPError error;
  const std::u16string half(kQZMPMaxStringLength / 2, u'a');
  EXPECT_EQ(QZMPStringValue::concatenate(half, half, error)->length(), kQZMPMaxStringLength);
  EXPECT_FALSE(error);
  EXPECT_EQ(QZMPStringValue::concatenate(half, half + u"b", error)->length(), 0u);
  EXPECT_TRUE(error.is(QZMPGlintErrorTooLarge));
}

// Malformed UTF-8 decodes to U+FFFD and comes back out as its three-byte form. An overlong pair
// gives one replacement per byte, while an encoded surrogate and a sequence cut short each give
// one.
TEST(Strings, CrossTheHostBoundaryAsUTF8) {
  const struct {
    std::string utf8;
    std::u16string units;
    std::string back;
  } cases[] = {
      {"plain", u"plain", "plain"},
      {"h\xC3\xA9", u"h\u00E9", "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", u"a\uFFFDb", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},                // encoded surrogate
      {"\xE2\x82", u"\uFFFD", "\xEF\xBF\xBD"},                    // cut short
  };
  for (const auto& c : cases) {
    const QZMPRef<QZMPStringValue> string = QZMPStringValue::withUTF8(c.utf8);
    EXPECT_EQ(string->view(), c.units) << c.utf8;
    EXPECT_EQ(string->utf8(), c.back) << c.utf8;
  }
  // A lone surrogate a program cut out has no UTF-8 form of its own.
  EXPECT_EQ(QZMPUTF8FromUTF16(u"x\xD83D"), "x\xEF\xBF\xBD");
}

}  // namespace

}  // namespace values_test
