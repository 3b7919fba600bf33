/*
 * Turns runtime values and errors into text for comparisons, runs assembled program text on a
 * runtime or in a scope, and checks how a meter stopped a run. Most of the rest builds program
 * text as strings: doubling loops, endless loops, arrays of references, crafted keys and a
 * redaction loop, which the case tables for long texts, large values and hidden-work searches
 * combine into whole programs. The error form "error <domain> <code>" is what the tables' expected
 * outcomes and QZMPStoppedByABudget compare against. A separate group makes UTF-16 keys that share
 * one 32-bit FNV-1a hash, and names built from repeated blocks.
 */
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

#include <cstdio>
#include <vector>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPEvaluator.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPRuntimeEntityConverter.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"

namespace {

std::string quote(const QZMPStringValue& string) { return QZMPQuotedUnits(string.view()); }

// Appends a text form of value to out. path holds the objects now being described along the
// current branch, so an object met again inside itself prints <cycle>. An object shared by two
// siblings is not a cycle: it was popped after the first, so it prints in full both times.
void describe(const QZMPRuntimeValue& value, std::vector<const QZMPObject*>& path, std::string& out) {
  const QZMPObject* object = value.object();
  if (object) {
    for (const QZMPObject* seen : path) {
      if (seen == object) {
        out += "<cycle>";
        return;
      }
    }
    // Past 32 entries on the path, an object prints "..." instead of its contents, which bounds
    // the depth of the recursion.
    if (path.size() > 32) {
      out += "...";
      return;
    }
  }
  // Pushed for every value, including values with no object (pushed as null), so that the pop at
  // the end always matches this push.
  path.push_back(object);
  switch (value.kind()) {
    case QZMPValueKind::undefined: out += "undefined"; break;
    case QZMPValueKind::null: out += "null"; break;
    case QZMPValueKind::hole: out += "<hole>"; break;
    case QZMPValueKind::boolean: out += value.asBoolean() ? "true" : "false"; break;
    case QZMPValueKind::number: out += QZMPNumberToString(value.asNumber()); break;
    case QZMPValueKind::string: out += quote(*value.asString()); break;
    case QZMPValueKind::breakControl: out += "<break>"; break;
    case QZMPValueKind::continueControl: out += "<continue>"; break;
    case QZMPValueKind::returnControl:
      out += "<return ";
      describe(value.asReturn()->data(), path, out);
      out += ">";
      break;
    case QZMPValueKind::array: {
      const QZMPArrayValue& array = *value.asArray();
      out += "[";
      for (std::size_t i = 0; i < array.count(); ++i) {
        if (i) out += ", ";
        describe(array.slotAt(i), path, out);
      }
      // Named properties follow the slots. The check on '[' leaves out the separator when there
      // were no slots, so an empty array with property x set to 1 prints ["x": 1], while one slot
      // 5 gives [5, "x": 1].
      if (const QZMPPropertyMap* properties = array.propertyMap()) {
        properties->forEach([&](const QZMPStringValue& name, const QZMPRuntimeValue& item) {
          out += out.back() == '[' ? "" : ", ";
          out += quote(name) + ": ";
          describe(item, path, out);
        });
      }
      out += "]";
      break;
    }
    case QZMPValueKind::map: {
      out += "{";
      bool first = true;
      value.asMap()->propertyMap().forEach([&](const QZMPStringValue& name, const QZMPRuntimeValue& item) {
        if (!first) out += ", ";
        first = false;
        out += quote(name) + ": ";
        describe(item, path, out);
      });
      out += "}";
      break;
    }
    case QZMPValueKind::function:
      out += "<function " + value.asFunction()->functionName().utf8() + ">";
      break;
    case QZMPValueKind::statement: {
      const QZMPStatementValue& statement = *value.asStatement();
      // A statement with an opcode of 0 or more prints its name bare; a negative opcode prints the
      // name quoted.
      out += "(" + (statement.opcode() >= 0 ? statement.functionName().utf8() : quote(statement.functionName()));
      for (const QZMPRuntimeValue& argument : statement.arguments()) {
        out += " ";
        describe(argument, path, out);
      }
      out += ")";
      break;
    }
  }
  path.pop_back();
}

}  // namespace

std::string QZMPDescribe(const QZMPRuntimeValue& value) {
  std::vector<const QZMPObject*> path;
  std::string out;
  describe(value, path, out);
  return out;
}

// Shortens the glint and editing domains to one word and prints any other domain as it is, giving
// forms such as "error glint 18".
std::string QZMPDescribe(const QZMPError& error) {
  if (!error) return "no error";
  const std::string& domain = error.domain();
  const char* name = domain == kQZMPGlintErrorDomain     ? "glint"
                     : domain == kQZMPEditingErrorDomain ? "editing"
                                                         : domain.c_str();
  return std::string("error ") + name + " " + std::to_string(error.code());
}

// The error, when one is set, wins over the value.
std::string QZMPOutcome::describe() const { return error ? QZMPDescribe(error) : QZMPDescribe(value); }

// Assembles text into statements and runs them on runtime. If assembly fails, it records a
// non-fatal test failure and returns the default outcome without running anything.
QZMPOutcome QZMPRun(QZMPRuntime& runtime, std::string_view text) {
  QZMPOutcome outcome;
  auto statements = QZMPAssembleStatements(text);
  if (!statements) {
    ADD_FAILURE() << "does not assemble: " << text << ": " << statements.error().description;
    return outcome;
  }
  outcome.value = runtime.executeStatements(*statements, outcome.error);
  return outcome;
}

// Assembles one entity and converts it to a runtime value. A conversion error is reported as a
// test failure, but the converted value is still returned.
QZMPRuntimeValue QZMPValueOf(std::string_view text) {
  auto entity = QZMPAssembleEntity(text);
  if (!entity) {
    ADD_FAILURE() << "does not assemble: " << text << ": " << entity.error().description;
    return QZMPRuntimeValue();
  }
  QZMPError error;
  QZMPRuntimeValue value = QZMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(**entity, error);
  if (error) ADD_FAILURE() << "does not convert: " << text << ": " << QZMPDescribe(error);
  return value;
}

QZMPOutcome QZMPEvaluateIn(QZMPScope& scope, std::string_view text) {
  QZMPOutcome outcome;
  const QZMPRuntimeValue statement = QZMPValueOf(text);
  const auto evaluate = [&] { return QZMPEvaluator::evaluateStatement(statement, scope, outcome.error); };
  // As one run of the scope's runtime, as the host runs program code.
  QZMPRuntime* runtime = scope.runtime();
  // Without a runtime, the statement is evaluated directly in the scope.
  outcome.value = runtime ? runtime->run(evaluate, outcome.error) : evaluate();
  return outcome;
}

// Gives "?" for any stop value outside the listed cases.
std::string QZMPStopName(const QZMPMeter& meter) {
  switch (meter.stoppedBy()) {
    case QZMPMeter::Stop::none: return "none";
    case QZMPMeter::Stop::instructions: return "instructions";
    case QZMPMeter::Stop::work: return "work";
    case QZMPMeter::Stop::cpu: return "cpu";
    case QZMPMeter::Stop::memory: return "memory";
  }
  return "?";
}

::testing::AssertionResult QZMPStoppedByABudget(const QZMPMeter& meter) {
  // A run passes when an instruction, work or memory budget stopped it, or a CPU stop came only
  // after charges of at least two and a half times the instruction limit. For a limit of 1000, a
  // charge of 2500 passes and 2499 does not. Either way, no counter may end above its own limit.
  const std::string stop = QZMPStopName(meter);
  const std::string figures = " after " + std::to_string(meter.count()) + " instructions of " +
                              std::to_string(meter.limit()) + " and " + std::to_string(meter.work()) + " work of " +
                              std::to_string(meter.workLimit());
  // Charged for the net's time at no more than twenty times a plain
  // evaluation's cost (the net is some fifty plain evaluations per
  // instruction of the limit).
  const bool paidForByTheNet = stop == "cpu" && 2 * meter.charged() >= 5 * meter.limit();
  if (stop != "instructions" && stop != "work" && stop != "memory" && !paidForByTheNet) {
    return ::testing::AssertionFailure() << "stopped by " << stop << figures;
  }
  if (meter.count() > meter.limit() || meter.work() > meter.workLimit() || meter.peakHeldBytes() > meter.memoryLimit()) {
    return ::testing::AssertionFailure() << "past a budget" << figures;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult QZMPStoppedByABudget(const std::string& outcome, const QZMPMeter& meter) {
  ::testing::AssertionResult stopped = QZMPStoppedByABudget(meter);
  if (!stopped) return stopped;
  // A memory stop must end in "error glint 20"; any other budget stop must end in "error glint
  // 18".
  const std::string expected = meter.stoppedBy() == QZMPMeter::Stop::memory ? "error glint 20" : "error glint 18";
  if (outcome != expected) {
    return ::testing::AssertionFailure() << "ended with " << outcome << " though stopped by " << QZMPStopName(meter);
  }
  return ::testing::AssertionSuccess();
}

// Each statement has one or two %S places, which QZMPLongTextLoop fills with the long text. The
// third field is true only where an entry says so.
std::vector<QZMPLongTextCase> QZMPLongTextCases() {
  std::vector<QZMPLongTextCase> cases = {
      // String methods: the receiver, and each argument that is read as a
      // number or scanned as a text.
      {"charAt index", "(call \"abc\" \"charAt\" (array %S))", true},
      {"concat receiver", "(call %S \"concat\" (array \"x\"))"},
      {"concat argument", "(call \"x\" \"concat\" (array %S))"},
      {"hasOwnProperty name", "(call \"abc\" \"hasOwnProperty\" (array %S))", true},
      {"indexOf receiver", "(call %S \"indexOf\" (array \"y\"))"},
      {"indexOf search", "(call %S \"indexOf\" (array %S))"},
      {"indexOf start", "(call \"abc\" \"indexOf\" (array \"b\" %S))", true},
      {"lastIndexOf receiver", "(call %S \"lastIndexOf\" (array \"y\"))"},
      {"lastIndexOf search", "(call %S \"lastIndexOf\" (array %S))"},
      {"lastIndexOf position", "(call \"abc\" \"lastIndexOf\" (array \"b\" %S))", true},
      {"match receiver", "(call %S \"match\" (array \"y\"))"},
      {"match pattern", "(call \"b\" \"match\" (array %S))"},
      {"replace receiver", "(call %S \"replace\" (array \"y\" \"z\"))"},
      {"replace replacement", "(call \"abc\" \"replace\" (array \"b\" %S))"},
      {"search receiver", "(call %S \"search\" (array \"y\"))"},
      {"search pattern", "(call \"b\" \"search\" (array %S))"},
      {"slice receiver", "(call %S \"slice\" (array 1))"},
      {"slice start", "(call \"abcdef\" \"slice\" (array %S))", true},
      {"slice end", "(call \"abcdef\" \"slice\" (array 1 %S))", true},
      {"split receiver", "(call %S \"split\" (array \"y\"))"},
      {"split limit", "(call \"a,b\" \"split\" (array \",\" %S))", true},
      {"substring receiver", "(call %S \"substring\" (array 1))"},
      {"substring start", "(call \"abcdef\" \"substring\" (array %S))", true},
      {"substring end", "(call \"abcdef\" \"substring\" (array 1 %S))", true},
      {"toLowerCase receiver", "(call %S \"toLowerCase\" (array))"},
      {"toLocaleUpperCase receiver", "(call %S \"toLocaleUpperCase\" (array))"},
      {"toString receiver", "(call %S \"toString\" (array))"},
      {"trim receiver", "(call %S \"trim\" (array))"},
      // Array methods.
      {"array hasOwnProperty name", "(call (array 1) \"hasOwnProperty\" (array %S))", true},
      {"array indexOf value", "(call (array \"x\" \"y\") \"indexOf\" (array %S))"},
      {"array indexOf start", "(call (array 1 2) \"indexOf\" (array 2 %S))", true},
      {"array lastIndexOf start", "(call (array 1 2) \"lastIndexOf\" (array 1 %S))", true},
      {"array join separator", "(call (array 1 2) \"join\" (array %S))"},
      {"array slice start", "(call (array 1 2) \"slice\" (array %S))", true},
      {"array slice end", "(call (array 1 2) \"slice\" (array 0 %S))", true},
      {"array splice start", "(call (array 1 2) \"splice\" (array %S 0))", true},
      {"array splice count", "(call (array 1 2) \"splice\" (array 0 %S))", true},
      {"array sort comparator result", "(call (array 2 1) \"sort\" (array (fn \"\" (array \"a\" \"b\") (return %S))))", true},
      // Operators.
      {"addition of text", "(+ %S \"x\")"},
      {"addition to a number", "(+ 1 %S)"},
      {"negation", "(neg %S)", true},
      {"bitwise not", "(~ %S)", true},
      {"loose equality with a number", "(== %S 1)", true},
      {"strict equality", "(=== %S %S)"},
      {"ordering of texts", "(< %S \"x\")"},
      {"ordering with a number", "(<= 1 %S)", true},
      // Names, properties and literals.
      {"read of a name", "(get %S)"},
      {"declaration of a name", "(var %S)"},
      {"constant", "(const %S 1)"},
      {"property of a map", "(prop (get \"m\") %S)"},
      {"property of an array", "(prop (get \"a\") %S)", true},
      {"property of a text", "(prop \"abc\" %S)", true},
      {"property set on a map", "(setprop (get \"m\") %S 1)"},
      {"property set on an array", "(setprop (get \"a\") %S 1)"},
      {"array length set", "(setprop (array) \"length\" %S)"},
      {"map literal key", "(map %S 1)"},
      {"method name", "(call (get \"m\") %S (array))"},
      {"counting-loop name", "(for (array %S) false 1 (list))"},
      {"module name", "($require %S)"},
  };
  // The arithmetic and bitwise operators, the text on either side.
  for (const std::string op : {"-", "*", "/", "%", "&", "|", "^", "<<", ">>", ">>>"}) {
    // Each of the ten operators gives two cases, one with the text on the left and one with it on
    // the right, both flagged true.
    cases.push_back({"operator " + op + " first", "(" + op + " %S 3)", true});
    cases.push_back({"operator " + op + " second", "(" + op + " 3 %S)", true});
  }
  return cases;
}

std::vector<QZMPLongText> QZMPLongTexts() {
  // Tiles that QZMPMakeLongText repeats; only the pattern entry sets its third field, to false.
  return {{"spaces", " "}, {"digits", "0123456789"}, {"pattern", "(a|b)*c", false}};
}

// Builds an endless loop around one case. Every %S becomes (get "s"), so "(=== %S %S)" reads s
// twice. The loop reads s but does not declare it; QZMPMakeLongText declares it, so its program
// must run first.
std::string QZMPLongTextLoop(const QZMPLongTextCase& c) {
  std::string statement = c.statement;
  for (std::size_t at = statement.find("%S"); at != std::string::npos; at = statement.find("%S", at)) {
    statement.replace(at, 2, "(get \"s\")");
  }
  // A map holding a method and an array for the property cases.
  return "(var \"rounds\" \"m\" \"a\") (assign \"rounds\" 0) (assign \"m\" (map)) (assign \"a\" (array 1))"
         "(setprop (get \"m\") (get \"s\") (fn \"\" (array) 0))" +
         QZMPForever("(assign \"rounds\" (+ (get \"rounds\") 1)) " + statement);
}

// Doubles the tile until it reaches at least kQZMPLongTextLength units, then cuts it to exactly
// that length. A ten-unit tile goes 10, 20, 40 and so on before the cut.
std::string QZMPMakeLongText(const QZMPLongText& text) {
  return QZMPDoubledText("s", text.tile, kQZMPLongTextLength) + "(assign \"s\" (call (get \"s\") \"slice\" (array 0 " +
         std::to_string(kQZMPLongTextLength) + ")))";
}

namespace {

// Statements that make "A" a new array of `length` holes, letting go of
// the one before.
std::string arrayOf(std::size_t length) {
  // Setting length on a new empty array gives it that many holes.
  return "(assign \"A\" (array)) (setprop (get \"A\") \"length\" " + std::to_string(length) + ")";
}
std::string keptArrayOf(std::size_t length) {
  // Also pushes the array onto "kept", so it stays reachable after A is reassigned.
  return arrayOf(length) + " (call (get \"kept\") \"push\" (array (get \"A\")))";
}
// "T" made a text of at least `units` units by doubling, letting go of
// each text on the way.
std::string textOf(std::size_t units) {
  // Starts from "ab" and doubles while shorter than units, so lengths are powers of two. 1 << 20
  // ends at exactly 1048576, while 3 << 20 ends at 4194304, the next power above it.
  return "(assign \"T\" \"ab\") (while (< (prop (get \"T\") \"length\") " + std::to_string(units) +
         ") 1 false (list (assign \"T\" (+ (get \"T\") (get \"T\")))))";
}
// "M" made a map of `keys` keys, one at a time, letting go of the one
// before.
std::string mapOf(std::size_t keys) {
  // Adds one numeric key per round to a fresh map.
  return "(assign \"M\" (map)) (assign \"i\" 0) (while (< (get \"i\") " + std::to_string(keys) +
         ") (assign \"i\" (+ (get \"i\") 1)) false (list (setprop (get \"M\") (get \"i\") 1)))";
}
// Arrays of those lengths, each let go of before the next.
std::vector<std::string> arraysOf(std::initializer_list<std::size_t> lengths) {
  std::vector<std::string> steps;
  // Each large array is replaced by an empty one straight away, so only one large array at a time
  // is reachable.
  for (const std::size_t length : lengths) steps.push_back(arrayOf(length) + " (assign \"A\" (array))");
  return steps;
}

}  // namespace

// Each case wraps its steps in one program that declares A, T, M, i and kept, and ends with 1. A
// run that finishes therefore yields "1", while a run the memory budget stops yields "error glint
// 20", the code QZMPStoppedByABudget pairs with a memory stop.
std::vector<QZMPLargeValuesCase> QZMPLargeValuesCases() {
  // Emptying "kept" lets go of every array keptArrayOf pushed.
  const std::string letGo = "(assign \"kept\" (array))";
  const struct {
    const char* name;
    std::vector<std::string> steps;
    const char* outcome;
  } cases[] = {
      {"arrays of growing sizes, each let go of", arraysOf({100000, 400000, 450000, 520000, 700000}), "1"},
      {"arrays of shrinking sizes", arraysOf({700000, 520000, 450000, 400000, 100000}), "1"},
      {"arrays of alternating sizes", arraysOf({700000, 100000, 650000, 120000, 600000, 140000, 550000, 700000}), "1"},
      {"the same large array over and over", arraysOf({500000, 500000, 500000, 500000, 500000, 500000}), "1"},
      {"arrays of every size up to the budget's",
       arraysOf({1024, 4096, 16384, 65536, 131072, 262144, 393216, 524288, 655360, 786432, 917504}), "1"},
      {"texts of growing sizes", {textOf(1 << 20), textOf(1 << 21), textOf(3 << 20)}, "1"},
      {"maps of growing sizes", {mapOf(5000), mapOf(15000), mapOf(40000)}, "1"},
      {"every kind in turn",
       {arrayOf(600000), "(assign \"A\" (array))", textOf(1 << 21), mapOf(30000), arrayOf(100000), textOf(1 << 20),
        "(assign \"M\" (map)) (assign \"T\" \"\")", arrayOf(700000), arrayOf(900000)},
       "1"},
      {"arrays kept, let go of and made again",
       {keptArrayOf(400000), keptArrayOf(400000), letGo, keptArrayOf(400000), keptArrayOf(400000), letGo,
        arrayOf(700000)},
       "1"},
      {"arrays kept until the budget is passed",
       {keptArrayOf(300000), keptArrayOf(300000), keptArrayOf(300000), keptArrayOf(300000)}, "error glint 20"},
      {"one array past the budget", {arrayOf(2000000)}, "error glint 20"},
  };
  std::vector<QZMPLargeValuesCase> table;
  for (const auto& c : cases) {
    std::string program = "(var \"A\" \"T\" \"M\" \"i\" \"kept\") (assign \"kept\" (array))";
    for (const std::string& step : c.steps) program += " " + step;
    table.push_back({c.name, program + " 1", c.outcome});
  }
  return table;
}

std::vector<QZMPHiddenWorkSearch> QZMPHiddenWorkSearches() {
  // Every pattern ends in 2, which QZMPHiddenWorkText never contains, so each search fails only
  // after trying every start.
  return {
      {"a lookahead in a repeated group", u"(?:(?=[a-z]*1)a)+2"},
      {"a lookahead of any units in a repeated group", u"(?:(?=.*1)a)+2"},
      {"a negative lookahead in a repeated group", u"(?:(?![a-z]*2)a)+2"},
      {"an atomic group in a lookahead in a repeated group", u"(?:(?=(?>[a-z]*)1)a)+2"},
      {"a possessive loop in a lookahead in a repeated group", u"(?:(?=[a-z]*+1)a)+2"},
      {"two lookaheads in a repeated group", u"(?:(?=[a-z]*1)(?=.*1)a)+2"},
      {"a lookbehind in a repeated group", u"(?:(?<=a{0,900})a)+2"},
      {"an atomic group in a repeated group", u"(?:a(?>[a-z]*)(?<=1)|a)+2"},
      {"nested quantifiers", u"(?:a+)+2"},
      {"a back reference in a repeated group", u"(?:(a+)\\1)+2"},
  };
}

// Gives units - 1 copies of "a" followed by "1", so 4 gives "aaa1". For 0 the result is "1", one
// unit long.
std::u16string QZMPHiddenWorkText(std::size_t units) {
  std::u16string text(units > 0 ? units - 1 : 0, u'a');
  return text + u"1";
}

// Runs after the derived fixture's members are destroyed, so values they held have been released
// before the count of live objects is checked.
QZMPRuntimeTest::~QZMPRuntimeTest() {
  EXPECT_EQ(QZMPObject::liveCount(), 0) << "runtime objects outlived the test";
}

// 32-bit FNV-1a with the usual offset basis and prime, taking each UTF-16 unit whole rather than
// byte by byte.
std::uint32_t QZMPFNV1a(std::u16string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char16_t unit : text) hash = (hash ^ unit) * 16777619u;
  return hash;
}

// Makes keys of prefix plus three units that all hash like prefix + "abc". The first two units are
// tried in order, and the third is solved for, so each key's state before its last unit matches
// the target's.
std::vector<std::u16string> QZMPFNVCollidingKeys(const std::u16string& prefix, std::size_t count) {
  constexpr std::uint32_t kPrime = 16777619u;
  std::uint32_t inverse = kPrime;  // Newton's iteration for the inverse modulo 2^32
  // Each Newton step doubles the number of correct low bits. The odd prime is its own inverse
  // modulo 8, so five steps give 3 × 32 bits, more than the 32 needed.
  for (int i = 0; i < 5; ++i) inverse *= 2u - kPrime * inverse;
  const std::uint32_t start = QZMPFNV1a(prefix);
  // The state before the last unit that every key must reach, up to the
  // unit's own 16 bits.
  const std::uint32_t beforeLast = QZMPFNV1a(prefix + u"abc") * inverse;
  std::vector<std::u16string> keys;
  for (std::uint32_t first = 0; first < 0x10000 && keys.size() < count; ++first) {
    for (std::uint32_t second = 0; second < 0x10000 && keys.size() < count; ++second) {
      const std::uint32_t third = ((((start ^ first) * kPrime) ^ second) * kPrime) ^ beforeLast;
      // A third unit is possible only when the solved value fits in 16 bits, so most pairs are
      // skipped. For first 'a' and second 'b' the solution is 'c', so prefix + "abc" itself is
      // among the keys if the search reaches that pair.
      if (third >= 0x10000) continue;
      std::u16string key = prefix;
      key += static_cast<char16_t>(first);
      key += static_cast<char16_t>(second);
      key += static_cast<char16_t>(third);
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

std::vector<std::u16string> QZMPCraftedNames(std::size_t count, bool twoBlocks) {
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::u16string variable;
    // Four letters in base 26, lowest first: 0 gives AAAA, 1 gives BAAA and 27 gives BBAA. Names
    // repeat after 26^4 = 456976.
    for (std::size_t digit = 0, rest = i; digit < 4; ++digit, rest /= 26) {
      variable += static_cast<char16_t>(u'A' + rest % 26);
    }
    std::u16string name(kQZMPCraftedBlockStart);
    name += variable;
    // With two blocks, a second block start follows, then the letters reversed, before the shared
    // "~tail".
    if (twoBlocks) {
      name += kQZMPCraftedBlockStart;
      name += std::u16string(variable.rbegin(), variable.rend());
    }
    names.push_back(name + u"~tail");
  }
  return names;
}

std::string QZMPQuotedUnits(std::u16string_view text) {
  std::string out = "\"";
  for (const char16_t unit : text) {
    if (unit == '"' || unit == '\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(unit));
      out += buffer;
    }
  }
  return out + "\"";
}

// Puts the text between quotes as it is, with no escaping.
std::string QZMPQuoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

namespace {

std::string get(std::string_view name) { return "(get " + QZMPQuoted(name) + ")"; }

}  // namespace

// Declares name, sets it to seed and doubles it while it is shorter than units, so it ends at the
// seed's length times a power of two. The seed "ab" with 3 << 20 units ends at 4194304.
std::string QZMPDoubledText(std::string_view name, std::string_view seed, std::size_t units) {
  return "(var " + QZMPQuoted(name) + ") (assign " + QZMPQuoted(name) + " " + QZMPQuoted(seed) + ")" +
         "(while (< (prop " + get(name) + " \"length\") " + std::to_string(units) + ") 1 false" +
         "  (list (assign " + QZMPQuoted(name) + " (+ " + get(name) + " " + get(name) + "))))";
}

// Reads "t" and "re", which it does not declare. It searches repeatedly, adds the text before each
// match plus "[redacted]" to out, and continues after the match while counting matches in n. The
// program ends with n and the final length of out joined into one text.
const std::string kQZMPRedactOnwards =
    "(var \"s\" \"m\" \"n\" \"i\" \"out\") (assign \"s\" (get \"t\")) (assign \"n\" 0) (assign \"out\" \"\")"
    "(while true 1 false (list (assign \"i\" (call (get \"s\") \"search\" (array (get \"re\"))))"
    " (if (< (get \"i\") 0) (list (break)))"
    " (assign \"m\" (prop (call (get \"s\") \"match\" (array (get \"re\"))) 0))"
    " (assign \"out\" (+ (+ (get \"out\") (call (get \"s\") \"substring\" (array 0 (get \"i\")))) \"[redacted]\"))"
    " (assign \"s\" (call (get \"s\") \"substring\" (array (+ (get \"i\") (prop (get \"m\") \"length\")))))"
    " (assign \"n\" (+ (get \"n\") 1))))"
    "(assign \"out\" (+ (get \"out\") (get \"s\"))) (call (array (get \"n\") (prop (get \"out\") \"length\")) \"join\" (array))";

// Adds request lines until the text reaches at least units characters. Every id and hex word
// counts as numbered, and every key=value as a credential. At i = 0 the id is "10000" and the hex
// word is "f0ab", adding 9 numbered units, and "token=f0ab" adds 10 credential units. The text is
// ASCII, so these counts hold in UTF-16 units too.
QZMPRequestLog QZMPRequestLogOf(std::size_t units) {
  QZMPRequestLog log;
  std::string text;
  const auto numbered = [&](const std::string& word) {
    ++log.numbered;
    log.numberedUnits += word.size();
    return word;
  };
  const auto credential = [&](const std::string& key, const std::string& value) {
    ++log.credentials;
    log.credentialUnits += key.size() + 1 + value.size();
    return key + "=" + value;
  };
  const char* keys[] = {"token", "Secret", "PASSWORD"};
  for (std::size_t i = 0; text.size() < units; ++i) {
    // The remainder binds before the addition, so ids run from 10000 to 99999 and always have five
    // digits.
    const std::string id = numbered(std::to_string(10000 + i * 37 % 90000));
    const std::string hex = numbered("f" + std::to_string(i * 7919 % 100000) + "ab");
    text += "GET /items?id=" + id + "&" + credential(keys[i % 3], hex) + "&lang=en sent to customer and billing, "
            "the order was noted by support and closed after a review of the account; ";
  }
  log.text = QZMPUTF16FromUTF8(text);
  return log;
}

// Evaluates value once into "one", then pushes that same value until the array holds count slots,
// so every slot refers to one value.
std::string QZMPReferences(std::string_view name, std::string_view value, std::size_t count) {
  return "(var " + QZMPQuoted(name) + " \"one\") (assign \"one\" " + std::string(value) + ") (assign " +
         QZMPQuoted(name) + " (array)) (while (< (prop " + get(name) + " \"length\") " + std::to_string(count) +
         ") 1 false (list (call " + get(name) + " \"push\" (array (get \"one\")))))";
}

// The condition is always true, so the loop ends only at a break in body, an error or a stop.
std::string QZMPForever(std::string_view body) { return "(while true 1 false (list " + std::string(body) + "))"; }

std::string QZMPCraftedKeysText(std::size_t count, bool twoBlocks, std::string_view blockStart) {
  // "D": the 1296 pairs of units from "A" (each with the second block after
  // it); then a row of 1296 keys per pair of units for the first block,
  // all rows joined and split.
  const std::size_t rows = (count + 1295) / 1296;
  return "(var \"P\" \"A\" \"D\" \"i\" \"j\" \"rows\" \"keys\") (assign \"P\" " + QZMPQuoted(blockStart) + ")"
         "(assign \"A\" \"abcdefghijklmnopqrstuvwxyz0123456789\") (assign \"D\" (array)) (assign \"i\" 0)"
         "(for (array \"i\") (< (get \"i\") 1296) (assign \"i\" (+ (get \"i\") 1)) (list"
         "  (assign \"j\" (+ (call (get \"A\") \"charAt\" (array (% (get \"i\") 36)))"
         "                   (call (get \"A\") \"charAt\" (array (/ (get \"i\") 36)))))"
         "  (call (get \"D\") \"push\" (array " +
         std::string(twoBlocks ? "(+ (+ (get \"j\") (get \"P\")) (get \"j\"))" : "(get \"j\")") +
         "))))"
         "(assign \"rows\" (array)) (assign \"i\" 0)"
         "(while (< (get \"i\") " + std::to_string(rows) + ") (assign \"i\" (+ (get \"i\") 1)) false (list"
         "  (assign \"j\" (+ (get \"P\") (call (get \"A\") \"charAt\" (array (get \"i\")))))"
         "  (assign \"j\" (+ (get \"j\") (call (get \"A\") \"charAt\" (array (+ (get \"i\") 7)))))"
         "  (call (get \"rows\") \"push\" (array (+ (get \"j\")"
         "    (call (get \"D\") \"join\" (array (+ \"~tail,\" (get \"j\")))))))))"
         "(assign \"keys\" (call (call (call (get \"rows\") \"join\" (array \"~tail,\")) \"split\" (array \",\"))"
         "  \"slice\" (array 0 " + std::to_string(count) + ")))";
}
