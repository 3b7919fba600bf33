// The event-editing interpreter beside Lua 5.4 on the same programs: a
// counting loop over 1..1e6 with a condition in its body, a function called
// 1e5 times, a closure called 1e5 times that counts in its enclosing
// function's variable, building a text by 1e4 appends, splitting a text of
// 1e5 pieces, filling an array of 1e5 numbers and summing it, and sorting
// 1e4 numbers with a comparison function. The interpreter runs without its
// instruction limit here.
//
// Then the worst cases known for the budget: programs that run until their
// budgets (1,000,000 instructions, the work beside them, or their memory)
// are spent, each run whole in a runtime made and ended with it, making
// their own inputs inside the budget, beside a plain counting loop spending
// the same budget; the figure is the ratio of their CPU times per
// instruction charged (evaluations and work), whose goal is at most 20.
// The same for event-editing callbacks, each event making what it works
// on; and for every command and argument position that reads a text or a
// number, handed a text of 2^20 units (spaces, digits, a pattern) over and
// over. Last, a program that keeps functions across events until it is
// unloaded, with the memory the runtime counted and the memory the process
// took.
//
// Every comparison runs its two sides in alternate rounds, each side first
// in every other round, so that the machine's load falls on both alike.
// Each figure is the median of its rounds, printed with their range, its
// reference and, where it has one, its goal and whether it was met:
//   name value unit (range low-high; reference ...; goal ...: met|MISSED)
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;
// The long texts' table is large: fewer rounds each.
constexpr int kLongTextRounds = 3;
constexpr int kSortLength = 10000;
// Time per charged instruction, as a multiple of a plain counting loop's.
constexpr double kBudgetGoal = 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "runtime_bench: %s\n", what.c_str());
  std::exit(1);
}

double milliseconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The rounds of one figure.
struct Spread {
  std::vector<double> values;

  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  std::string range(const char* format = "%.3g") const {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%s-%s", number(*low, format).c_str(), number(*high, format).c_str());
    return text;
  }
  static std::string number(double value, const char* format = "%.3g") {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
  }
};

void report(const std::string& name, double value, const char* unit, const std::string& detail = "") {
  std::printf("%s %.3f %s%s\n", name.c_str(), value, unit, detail.empty() ? "" : (" (" + detail + ")").c_str());
  std::fflush(stdout);
}

void report(const std::string& name, const Spread& spread, const char* unit) {
  report(name, spread.median(), unit, "range " + spread.range());
}

// Both sides and their ratio over the rounds.
struct Comparison {
  Spread subject;
  Spread reference;
  Spread ratio;
};

// Rounds of the two sides, each measuring itself; the subject goes first in
// even rounds, the reference in odd ones.
Comparison compareFigures(const std::function<double()>& subject, const std::function<double()>& reference,
                          int rounds = kRounds) {
  Comparison figures;
  for (int round = 0; round < rounds; ++round) {
    double a, b;
    if (round % 2 == 0) {
      a = subject();
      b = reference();
    } else {
      b = reference();
      a = subject();
    }
    figures.subject.values.push_back(a);
    figures.reference.values.push_back(b);
    figures.ratio.values.push_back(a / b);
  }
  return figures;
}

// The same timing whole runs, after one warm-up of each side.
Comparison compare(const std::function<void()>& subject, const std::function<void()>& reference) {
  subject();
  reference();
  return compareFigures([&] { return milliseconds(subject); }, [&] { return milliseconds(reference); });
}

// The ratio with its range and reference, and its goal (none when 0): met
// when the median is within it.
void reportRatio(const std::string& name, const Comparison& figures, const std::string& reference,
                 const char* referenceUnit, double goal, bool* missed = nullptr) {
  std::string detail = "range " + figures.ratio.range() + "; reference " + reference + " " +
                       Spread::number(figures.reference.median()) + " " + referenceUnit + ", range " +
                       figures.reference.range();
  if (goal > 0) {
    const bool met = figures.ratio.median() <= goal;
    detail += "; goal <= " + Spread::number(goal) + " x: " + (met ? "met" : "MISSED");
    if (!met && missed) *missed = true;
  }
  report(name, figures.ratio.median(), "x", detail);
}

// The numbers both interpreters sort: a fixed pseudo-random sequence.
std::vector<double> sortInput() {
  std::vector<double> numbers;
  std::uint32_t state = 12345;
  for (int i = 0; i < kSortLength; ++i) {
    state = state * 1664525u + 1013904223u;
    numbers.push_back(static_cast<double>(state >> 8));
  }
  return numbers;
}

struct Program {
  const char* name;
  const char* interpreter;  // the interpreter's text
  const char* lua;
  double expected;  // what both must yield
};

const Program kPrograms[] = {
    {"counting_loop_1e6",
     "(var \"sum\" \"i\") (assign \"sum\" 0) (assign \"i\" 1)"
     "(for (array \"i\") (<= (get \"i\") 1000000) (assign \"i\" (+ (get \"i\") 1))"
     "  (list (if (=== (% (get \"i\") 2) 0) (list (assign \"sum\" (+ (get \"sum\") (get \"i\")))))))"
     "(get \"sum\")",
     "local sum = 0\n"
     "for i = 1, 1000000 do\n"
     "  if i % 2 == 0 then sum = sum + i end\n"
     "end\n"
     "return sum\n",
     250000500000.0},
    {"function_calls_1e5",
     "(function \"f\" (array \"x\") (return (+ (get \"x\") 1)))"
     "(var \"acc\" \"i\") (assign \"acc\" 0) (assign \"i\" 0)"
     "(for (array \"i\") (< (get \"i\") 100000) (assign \"i\" (+ (get \"i\") 1))"
     "  (list (assign \"acc\" ($f (get \"acc\")))))"
     "(get \"acc\")",
     "local function f(x) return x + 1 end\n"
     "local acc = 0\n"
     "for i = 1, 100000 do acc = f(acc) end\n"
     "return acc\n",
     100000.0},
    {"closure_counter_1e5",
     "(function \"make\" (array) (var \"n\") (assign \"n\" 0)"
     "  (return (fn \"\" (array) (assign \"n\" (+ (get \"n\") 1)) (return (get \"n\")))))"
     "(var \"next\" \"last\" \"i\") (assign \"next\" ($make)) (assign \"i\" 0)"
     "(for (array \"i\") (< (get \"i\") 100000) (assign \"i\" (+ (get \"i\") 1))"
     "  (list (assign \"last\" ($next))))"
     "(get \"last\")",
     "local function make() local n = 0 return function() n = n + 1 return n end end\n"
     "local nxt = make()\n"
     "local last\n"
     "for i = 1, 100000 do last = nxt() end\n"
     "return last\n",
     100000.0},
    {"string_build_1e4",
     "(var \"s\" \"i\") (assign \"s\" \"\") (assign \"i\" 0)"
     "(for (array \"i\") (< (get \"i\") 10000) (assign \"i\" (+ (get \"i\") 1))"
     "  (list (assign \"s\" (+ (get \"s\") \"item,\"))))"
     "(prop (get \"s\") \"length\")",
     "local s = ''\n"
     "for i = 1, 10000 do s = s .. 'item,' end\n"
     "return #s\n",
     50000.0},
    {"string_split_1e5",
     "(prop (call (get \"text\") \"split\" (array \",\")) \"length\")",
     "local pieces = {}\n"
     "for piece in string.gmatch(text, '[^,]+') do pieces[#pieces + 1] = piece end\n"
     "return #pieces\n",
     100000.0},
    {"array_fill_sum_1e5",
     "(var \"a\" \"sum\" \"i\") (assign \"a\" (array)) (assign \"sum\" 0) (assign \"i\" 0)"
     "(for (array \"i\") (< (get \"i\") 100000) (assign \"i\" (+ (get \"i\") 1))"
     "  (list (call (get \"a\") \"push\" (array (get \"i\")))))"
     "(assign \"i\" 0)"
     "(for (array \"i\") (< (get \"i\") 100000) (assign \"i\" (+ (get \"i\") 1))"
     "  (list (assign \"sum\" (+ (get \"sum\") (prop (get \"a\") (get \"i\"))))))"
     "(get \"sum\")",
     "local a = {}\n"
     "for i = 0, 99999 do a[#a + 1] = i end\n"
     "local sum = 0\n"
     "for i = 1, 100000 do sum = sum + a[i] end\n"
     "return sum\n",
     4999950000.0},
    {"sort_1e4",
     "(var \"sorted\")"
     "(assign \"sorted\" (call (call (get \"data\") \"slice\" (array)) \"sort\""
     "  (array (fn \"\" (array \"a\" \"b\") (return (- (get \"a\") (get \"b\")))))))"
     "(- (prop (get \"sorted\") (- (prop (get \"sorted\") \"length\") 1)) (prop (get \"sorted\") 0))",
     "local t = table.move(data, 1, #data, 1, {})\n"
     "table.sort(t, function(a, b) return a < b end)\n"
     "return t[#t] - t[1]\n",
     0.0},  // set from the input below
};

// The text both sides split: 1e5 pieces separated by commas.
std::string splitInput() {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    text += i ? ",p" : "p";
    text += std::to_string(i % 10);
  }
  return text;
}

// Runs the program once in a fresh runtime; returns its value and counts
// its evaluations. The text is made once, as Lua's is: strings are shared
// between runtimes.
double runInterpreter(const std::vector<std::shared_ptr<QZMPBRuntimeEntity>>& statements,
                      const std::vector<double>& data, const QZMPRuntimeValue& text, std::uint64_t* evaluations) {
  QZMPRuntime runtime({.instructionLimit = UINT64_MAX});
  std::vector<QZMPRuntimeValue> values;
  for (double number : data) values.push_back(QZMPRuntimeValue::number(number));
  runtime.globalScope().addValue(QZMPRuntimeValue(QZMPObjectManager::arrayValueWithArray(values, runtime.globalScope())),
                                 u"data");
  runtime.globalScope().addValue(text, u"text");
  runtime.resetInstructionCount();
  QZMPError error;
  const QZMPRuntimeValue result = runtime.executeStatements(statements, error);
  if (error) fail("the interpreter failed with code " + std::to_string(error.code()));
  if (evaluations) *evaluations = runtime.getInstructionCount();
  return result.asNumber();
}

double runLua(lua_State* lua, const char* text) {
  if (luaL_loadstring(lua, text) != LUA_OK || lua_pcall(lua, 0, 1, 0) != LUA_OK) {
    fail(std::string("Lua failed: ") + lua_tostring(lua, -1));
  }
  const double result = lua_tonumber(lua, -1);
  lua_pop(lua, 1);
  return result;
}

// ---- The budget: programs that make their own inputs ----

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::string get(const std::string& name) { return "(get " + QZMPQuoted(name) + ")"; }

// A map "m" filled from "keys", then read key by key until the budget ends.
const std::string kReadEveryKey =
    "(var \"m\" \"k\") (assign \"m\" (map)) (forof \"k\" (get \"keys\") (list (setprop (get \"m\") (get \"k\") 1)))" +
    QZMPForever("(forof \"k\" (get \"keys\") (list (prop (get \"m\") (get \"k\"))))");

struct Hostile {
  const char* name;
  std::string text;
};

// "s": 2^17 units; "b" as long, differing in its last unit; "same": 1000
// times s; "copies": 20 copies of s, each its own string.
const std::string kLongTexts =
    QZMPDoubledText("s", "x", 131072) + "(var \"b\" \"same\" \"copies\")" +
    "(assign \"b\" (+ (call (get \"s\") \"slice\" (array 1)) \"y\"))" + QZMPReferences("same", get("s"), 1000) +
    "(assign \"copies\" (array))"
    "(while (< (prop (get \"copies\") \"length\") 20) 1 false"
    "  (list (call (get \"copies\") \"push\" (array (+ (get \"s\") \"\")))))";

// The literal of an array of n numbers 0.5, 1.5, ...
std::string fractionsLiteral(std::size_t n) {
  std::string text = "(array";
  for (std::size_t i = 0; i < n; ++i) {
    text += ' ';
    text += std::to_string(i);
    text += ".5";
  }
  return text + ")";
}

// n names "p0", "p1", ... joined by commas, as one literal.
std::string namesText(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += i ? ",p" : "p";
    text += std::to_string(i);
  }
  return QZMPQuoted(text);
}

// A search of a text of 8192 units of the character for 4096 of them and
// an "x", folding case: every place compares the whole literal.
std::string foldedLiteral(const std::string& character) {
  return QZMPDoubledText("t", character, 8192) + QZMPDoubledText("p", character, 4096) +
         QZMPForever("(call (get \"t\") \"search\" (array (+ (+ \"(?i)\" (get \"p\")) \"x\")))");
}

std::vector<Hostile> hostilePrograms() {
  const std::string longName = repeated("n", 1 << 17);
  // s: 2^20 units; "wrapped": [s].
  const std::string bigText = QZMPDoubledText("s", "x", 1 << 20);
  std::string bigMap = "(var \"big\" \"k\") (assign \"big\" (map";
  for (int i = 0; i < (1 << 17); ++i) {
    bigMap += " \"p";
    bigMap += std::to_string(i);
    bigMap += "\" 1";
  }
  bigMap += "))";
  return {
      {"plain_loop", QZMPForever("0")},
      // What issue 60 found.
      {"hash_flood_8000_keys", QZMPCraftedKeysText(8000, false) + kReadEveryKey},
      {"hash_flood_36000_keys_two_blocks", QZMPCraftedKeysText(36000, true) + kReadEveryKey},
      {"hash_ordinary_36000_keys", QZMPCraftedKeysText(36000, true, "abcd") + kReadEveryKey},
      {"sort_400_references_to_array_of_long_text",
       bigText + QZMPReferences("a", "(array (get \"s\"))", 400) + QZMPForever("(call (get \"a\") \"sort\" (array))")},
      {"sort_4000_references_to_array_of_128k_text",
       QZMPDoubledText("s", "x", 1 << 16) + QZMPReferences("a", "(array (get \"s\"))", 4000) +
           QZMPForever("(call (get \"a\") \"sort\" (array))")},
      {"parameter_names_from_arrays",
       bigText + QZMPReferences("ps", "(array (get \"s\"))", 50) + "(var \"f\")" +
           QZMPForever("(assign \"f\" (fn \"f\" (get \"ps\") (return 1)))")},
      {"parameter_names_from_arrays_kept",
       bigText + QZMPReferences("ps", "(array (get \"s\"))", 50) + "(var \"kept\") (assign \"kept\" (array))" +
           QZMPForever("(call (get \"kept\") \"push\" (array (fn \"f\" (get \"ps\") (return 1))))")},
      {"split_every_unit", bigText + QZMPForever("(call (get \"s\") \"split\" (array \"\"))")},
      {"split_every_unit_and_join",
       bigText + QZMPForever("(call (call (get \"s\") \"split\" (array \"\")) \"join\" (array \"\"))")},
      {"array_of_long_text_equals_text", bigText + QZMPForever("(== (array (get \"s\")) (get \"s\"))")},
      {"make_function_of_split_parameters",
       QZMPDoubledText("t", "ab", 1 << 16) + "(var \"ps\") (assign \"ps\" (call (get \"t\") \"split\" (array \"\")))" +
           QZMPForever("(fn \"\" (get \"ps\") 0)")},
      {"call_function_of_split_parameters",
       QZMPDoubledText("t", "ab", 1 << 16) + "(var \"ps\" \"f\") (assign \"ps\" (call (get \"t\") \"split\" (array \"\")))" +
           "(assign \"f\" (fn \"\" (get \"ps\") 0))" + QZMPForever("($f)")},
      // Their neighbours: other commands that turn an array of a long text
      // into text.
      {"number_of_array_of_long_text", bigText + QZMPForever("(- (array (get \"s\")) 0)")},
      {"order_of_arrays_of_long_text", bigText + QZMPForever("(< (array (get \"s\")) (array (get \"s\")))")},
      {"text_plus_array_of_long_text", bigText + QZMPForever("(+ \"\" (array (get \"s\")))")},
      {"key_from_array_of_long_text",
       bigText + "(var \"m\") (assign \"m\" (map))" + QZMPForever("(prop (get \"m\") (array (get \"s\")))")},
      {"loop_name_from_array_of_long_text",
       bigText + QZMPForever("(for (array (array (get \"s\"))) false 1 (list))")},
      {"string_methods_on_array_of_long_text",
       bigText + QZMPForever("(call \"x\" \"concat\" (array (array (get \"s\"))))"
                         "(call \"x\" \"indexOf\" (array (array (get \"s\"))))"
                         "(call \"x\" \"split\" (array (array (get \"s\"))))")},
      // Known before: long texts compared, searched and made.
      {"sort_same_text", kLongTexts + QZMPForever("(call (get \"same\") \"sort\" (array))")},
      {"sort_long_texts", kLongTexts + QZMPForever("(call (get \"copies\") \"sort\" (array))")},
      {"index_of_long_texts", kLongTexts + QZMPForever("(call (get \"copies\") \"indexOf\" (array (get \"b\")))")},
      {"switch_long_texts",
       kLongTexts + QZMPForever("(switch (get \"b\") (list (get \"s\") (get \"s\") (get \"s\")) (list))")},
      {"make_long_texts", kLongTexts + QZMPForever("(+ (get \"s\") (get \"b\"))")},
      {"search_long_needle",
       QZMPDoubledText("t", "a", 1 << 20) + "(var \"n\") (assign \"n\" (+ (call (get \"t\") \"slice\" (array 786432)) \"b\"))" +
           QZMPForever("(call (get \"t\") \"indexOf\" (array (get \"n\")))"
                   "(call (get \"t\") \"lastIndexOf\" (array (get \"n\"))) (call (get \"t\") \"split\" (array (get \"n\")))")},
      {"deep_closures",
       "(var \"f\" \"L\" \"i\") (assign \"L\" (list (return (fn \"\" (array) (run (get \"L\"))))))"
       "(assign \"f\" (fn \"\" (array) (run (get \"L\")))) (assign \"i\" 0)"
       "(while (< (get \"i\") 1500) (assign \"i\" (+ (get \"i\") 1)) false (list (assign \"f\" ($f))))" +
           QZMPForever("($f)")},
      // Keys of one FNV-1a hash, the hash names once had: 4096 short ones,
      // and 127 of 32 789 units, split from one literal.
      {"colliding_short_fnv_keys",
       "(var \"keys\") (assign \"keys\" (call \"" + [] {
         // Keys with no surrogate unit, which the program's text cannot
         // hold alone.
         std::string joined;
         std::size_t taken = 0;
         for (const std::u16string& key : QZMPFNVCollidingKeys(u"k", 8192)) {
           if (taken == 4096) break;
           if (std::any_of(key.begin(), key.end(), [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; })) {
             continue;
           }
           joined += taken++ == 0 ? "" : ",";
           for (char16_t unit : key) {
             char escape[8];
             std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
             joined += escape;
           }
         }
         return joined;
       }() + "\" \"split\" (array \",\")))" + kReadEveryKey},
      {"function_of_many_statements", QZMPForever("(fn \"\" (array)" + repeated(" 0", 10000) + ")")},
      {"make_function_of_many_parameters",
       "(var \"numbers\") (assign \"numbers\" " + fractionsLiteral(1 << 16) + ")" +
           QZMPForever("(fn \"\" (get \"numbers\") 0)")},
      {"call_function_of_many_parameters",
       "(var \"names\" \"f\") (assign \"names\" (call " + namesText(1 << 16) + " \"split\" (array \",\")))" +
           "(assign \"f\" (fn \"\" (get \"names\") 0))" + QZMPForever("($f)")},
      {"long_variable_name", "(var \"" + longName + "\")" + QZMPForever("(get \"" + longName + "\")")},
      {"long_method_name",
       QZMPDoubledText("long", "m", 1 << 22) + "(var \"m\" \"n\") (assign \"m\" (map))"
       "(setprop (get \"m\") (get \"long\") (fn \"\" (array) 0)) (assign \"n\" (+ (get \"long\") \"\"))" +
           QZMPForever("(call (get \"m\") (get \"n\") (array))")},
      {"long_property_key",
       QZMPDoubledText("long", "m", 1 << 22) + "(var \"m\" \"k\") (assign \"m\" (map)) (setprop (get \"m\") (get \"long\") 1)"
       "(assign \"k\" (+ (get \"long\") \"\"))" + QZMPForever("(prop (get \"m\") (get \"k\"))")},
      {"join_fractions",
       "(var \"numbers\") (assign \"numbers\" " + fractionsLiteral(1 << 16) + ")" +
           QZMPForever("(call (get \"numbers\") \"join\" (array \",\"))")},
      {"sort_fractions",
       "(var \"numbers\") (assign \"numbers\" " + fractionsLiteral(1 << 16) + ")" +
           QZMPForever("(call (get \"numbers\") \"sort\" (array))")},
      {"sort_few_fractions",
       "(var \"numbers\") (assign \"numbers\" " + fractionsLiteral(1 << 10) + ")" +
           QZMPForever("(call (get \"numbers\") \"sort\" (array))")},
      {"key_loop_over_large_map", bigMap + QZMPForever("(forin \"k\" (get \"big\") (list (break)))")},
      // What issue 69 found: regular expressions compiled at every call and
      // matched in engine steps that charged nothing.
      {"search_with_4k_pattern", QZMPDoubledText("p", "a", 4096) + QZMPForever("(call \"b\" \"search\" (array (get \"p\")))")},
      {"search_with_new_4k_pattern_each_time",
       QZMPDoubledText("p", "a", 4096) + "(var \"i\") (assign \"i\" 0)" +
           QZMPForever("(assign \"i\" (+ (get \"i\") 1)) (call \"b\" \"search\" (array (+ (get \"p\") (get \"i\"))))")},
      {"search_with_64k_pattern", QZMPDoubledText("p", "a", 65536) + QZMPForever("(call \"b\" \"match\" (array (get \"p\")))")},
      {"compile_case_folded_full_classes",
       QZMPDoubledText("p", "(?i)[\\\\x{0}-\\\\x{10FFFF}]", 256) + "(var \"i\") (assign \"i\" 0)" +
           QZMPForever("(assign \"i\" (+ (get \"i\") 1)) (call \"b\" \"search\" (array (+ (get \"p\") (get \"i\"))))")},
      {"compile_property_classes",
       QZMPDoubledText("p", "[\\\\p{L}\\\\p{N}]", 512) + "(var \"i\") (assign \"i\" 0)" +
           QZMPForever("(assign \"i\" (+ (get \"i\") 1)) (call \"b\" \"search\" (array (+ (get \"p\") (get \"i\"))))")},
      {"literal_of_4k_over_8k_text",
       QZMPDoubledText("t", "a", 8192) + QZMPDoubledText("p", "a", 4096) + "(assign \"p\" (+ (get \"p\") \"b\"))" +
           QZMPForever("(call (get \"t\") \"search\" (array (get \"p\")))")},
      {"backtracking_within_one_step", QZMPForever("(call \"xxxxxxxxxx\" \"search\" (array \"(x+x+)+y\"))")},
      {"back_reference_over_8k_text",
       QZMPDoubledText("t", "a", 8192) + QZMPForever("(call (get \"t\") \"search\" (array \"(a*)\\\\1z\"))")},
      {"atomic_group_over_32k_text",
       QZMPDoubledText("t", "a", 32768) + QZMPForever("(call (get \"t\") \"search\" (array \"(?>.*)z\"))")},
      {"possessive_loop_over_8k_text",
       QZMPDoubledText("t", "a", 8192) + QZMPForever("(call (get \"t\") \"search\" (array \"[a-z]*+z\"))")},
      // What issue 76 found: case-folded literals charged as plain ones, and
      // the same over the other characters whose folding is not one to one;
      // a case-folded class of them; and, beside them, ordinary checks run
      // until the evaluations end them.
      {"case_folded_literal_sharp_s", foldedLiteral("\\u00DF")},
      {"case_folded_literal_long_s", foldedLiteral("\\u017F")},
      {"case_folded_literal_kelvin_sign", foldedLiteral("\\u212A")},
      {"case_folded_literal_dotted_capital_i", foldedLiteral("\\u0130")},
      {"case_folded_literal_sigma", foldedLiteral("\\u03A3")},
      {"case_folded_class_of_folding_characters",
       QZMPDoubledText("t", "\\u00DF\\u017F\\u212A\\u0130\\u03A3", 2000) +
           QZMPForever("(call (get \"t\") \"search\" (array \"(?i)[\\u00DF\\u017F\\u212A\\u0130\\u03A3]+y\"))")},
      {"ordinary_case_folded_email_checks",
       QZMPForever("(call \"User.Name@Example.com\" \"search\" (array \"(?i)^[\\\\w.+-]+@[\\\\w-]+\\\\.[\\\\w.]+$\"))")},
      {"ordinary_copies_of_16k_text",
       QZMPDoubledText("s", "ab", 16384) + "(var \"t\")" + QZMPForever("(assign \"t\" (+ (get \"s\") \"x\"))")},
  };
}

// How one whole run ended.
struct Ending {
  // CPU time of the whole run, making and ending its runtime included, per
  // instruction charged (evaluations and work; all of the work ceiling when
  // the run ended with a charge it refused).
  double nanosecondsPerCharge = 0;
  std::string outcome;  // "code 18", "code 20" or "a value"
  std::uint64_t instructions = 0;
  std::uint64_t work = 0;
  std::size_t peakHeld = 0;
};

std::string describe(const Ending& ending) {
  return "ends with " + ending.outcome + " after " + std::to_string(ending.instructions) + " instructions and " +
         std::to_string(ending.work) + " of work, holding at most " +
         Spread::number(static_cast<double>(ending.peakHeld) / (1 << 20)) + " MB";
}

double perCharge(std::uint64_t nanoseconds, std::uint64_t charged) {
  return static_cast<double>(nanoseconds) / static_cast<double>(std::max<std::uint64_t>(charged, 1));
}

// Runs the program whole in a runtime made for it with the given budget.
Ending runWhole(const std::vector<std::shared_ptr<QZMPBRuntimeEntity>>& statements, std::uint64_t limit,
                bool anyError = false) {
  Ending ending;
  std::uint64_t charged = 0;
  const std::uint64_t start = QZMPThreadCpuNanoseconds();
  {
    QZMPRuntime runtime({.instructionLimit = limit});
    QZMPError error;
    runtime.executeStatements(statements, error);
    if (!anyError && error && !error.is(QZMPGlintErrorInstructionLimit) && !error.is(QZMPGlintErrorTooLarge)) {
      fail("a hostile program failed otherwise than by its budget: code " + std::to_string(error.code()));
    }
    ending.instructions = runtime.getInstructionCount();
    ending.work = runtime.meter().work();
    ending.outcome = error ? "code " + std::to_string(error.code()) : "a value";
    ending.peakHeld = runtime.meter().peakHeldBytes();
    charged = runtime.meter().used();
  }
  ending.nanosecondsPerCharge = perCharge(QZMPThreadCpuNanoseconds() - start, charged);
  return ending;
}

// ---- Event editing: callbacks that make what they hand to the host ----

struct EditingHostile {
  const char* name;
  std::string program;
};

constexpr const char* kEditingPrelude =
    "(const \"register\" ($require \"internal.registerCallback\") \"logEvent\" ($require \"internal.eventLogger\"))";
// Made by each event, inside its budget: an array of 2^18 slots.
constexpr const char* kMakeBig = "(var \"big\") (assign \"big\" (array)) (setprop (get \"big\") \"length\" 262144)";

std::vector<EditingHostile> editingHostilePrograms() {
  std::string dropped;
  for (int i = 1; i < 1000; ++i) dropped += "($register " + std::to_string(i) + " (get \"nothing\") (map \"type\" \"edit\"))";
  return {
      {"plain_loop",
       "(function \"cb\" (array \"e\") " + QZMPForever("0") + ")"
       "($register 0 (get \"cb\") (map \"type\" \"edit\"))"},
      {"set_large_parameter",
       "(function \"cb\" (array \"e\") " + std::string(kMakeBig) +
           QZMPForever("(call (get \"e\") \"setParamValue\" (array \"p\" (get \"big\")))") + ")"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))"},
      {"get_large_parameter",
       "(function \"cb\" (array \"e\") " + std::string(kMakeBig) +
           "(call (get \"e\") \"setParamValue\" (array \"p\" (get \"big\")))" +
           QZMPForever("(call (get \"e\") \"getParamValue\" (array \"p\"))") + ")"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))"},
      {"log_large_event",
       "(function \"cb\" (array \"e\") " + std::string(kMakeBig) +
           QZMPForever("($logEvent \"n\" 1 (map \"p\" (get \"big\")))") + ")"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))"},
      // One callback makes the event large; 999 more whose changes are
      // dropped follow it.
      {"many_callbacks_after_large_edit",
       "(function \"cb\" (array \"e\") " + std::string(kMakeBig) +
           "(call (get \"e\") \"setParamValue\" (array \"p\" (get \"big\"))) (return 0))"
           "(function \"nothing\" (array \"e\"))"
           "($register 0 (get \"cb\") (map \"type\" \"edit\"))" +
           dropped},
      // A text of 2^20 spaces and a pattern of 2^14 units kept as the program
      // loads; each event reads a number from the one, or searches with the
      // other, until its budget ends.
      {"number_of_text_kept_at_load",
       QZMPDoubledText("s", " ", 1 << 20) + "(function \"cb\" (array \"e\") " +
           QZMPForever("(call \"ab\" \"charAt\" (array (get \"s\")))") + ")($register 0 (get \"cb\") (map \"type\" \"edit\"))"},
      {"search_with_pattern_kept_at_load",
       QZMPDoubledText("p", "a", 1 << 14) + "(function \"cb\" (array \"e\") " +
           QZMPForever("(call \"b\" \"search\" (array (get \"p\")))") + ")($register 0 (get \"cb\") (map \"type\" \"edit\"))"},
      // Crafted keys made as the program loads; each event puts them in a
      // map and logs it, until its budget ends.
      {"log_events_of_crafted_keys",
       QZMPCraftedKeysText(36000, true) +
           "(function \"cb\" (array \"e\") (var \"m\" \"k\")" +
           QZMPForever("(assign \"m\" (map)) (forof \"k\" (get \"keys\") (list (setprop (get \"m\") (get \"k\") 1)))"
                   "($logEvent \"n\" 1 (get \"m\"))") +
           ")($register 0 (get \"cb\") (map \"type\" \"create\"))"},
  };
}

// Loads the program into an editing instance made for it and hands it one
// event; the time is the whole, per instruction charged to the load and the
// event.
Ending handleOneEvent(const QZMPBProgram& program, std::uint64_t limit) {
  Ending ending;
  std::uint64_t charged = 0;
  const std::uint64_t start = QZMPThreadCpuNanoseconds();
  {
    QZMPEventEditing editing({.instructionLimit = limit});
    QZMPError error;
    if (!editing.loadProgram(program, error)) fail("an editing program does not load: code " + std::to_string(error.code()));
    charged = editing.runtime().meter().used();
    const QZMEditEvent event{"purchase", 1000, {{"count", foundation::Object(3)}}};
    QZMPError handled;
    editing.handleEvent(event, handled);
    if (handled && !handled.is(QZMPGlintErrorInstructionLimit) && !handled.is(QZMPGlintErrorTooLarge)) {
      fail("an editing program failed with code " + std::to_string(handled.code()));
    }
    charged += editing.lastEventCharge();
    ending.instructions = editing.runtime().getInstructionCount();
    ending.work = editing.runtime().meter().work();
    ending.outcome = handled ? "code " + std::to_string(handled.code()) : "the event handled";
    if (editing.isUnloaded()) ending.outcome += ", the program unloaded";
    ending.peakHeld = editing.runtime().meter().peakHeldBytes();
  }
  ending.nanosecondsPerCharge = perCharge(QZMPThreadCpuNanoseconds() - start, charged);
  return ending;
}

// Resident memory of the process, from /proc.
double residentMegabytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (file == nullptr || std::fscanf(file, "%ld %ld", &size, &resident) != 2) fail("no /proc/self/statm");
  std::fclose(file);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A program that keeps 2000 more functions of 1000 statements each event:
// the events it handles before it is unloaded for keeping more than its
// budget, the most the runtime counted it keeping, and how far the
// process's resident memory grew meanwhile.
void keptFunctions() {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += " 0";
  auto program = QZMPAssembleProgram(
      "(const \"register\" ($require \"internal.registerCallback\"))"
      "(var \"kept\") (assign \"kept\" (array))"
      "(function \"hoard\" (array \"e\") (var \"i\") (assign \"i\" 0)"
      "  (while (< (get \"i\") 2000) (assign \"i\" (+ (get \"i\") 1)) false"
      "    (list (call (get \"kept\") \"push\" (array (fn \"\" (array)" + body + ")))))"
      "  (return 0))"
      "($register 0 (get \"hoard\") (map \"type\" \"edit\"))");
  if (!program) fail("the kept functions do not assemble: " + program.error().description);
  const double startResident = residentMegabytes();
  double mostResident = startResident;
  std::size_t mostCounted = 0;
  int events = 0;
  {
    QZMPEventEditing editing;
    QZMPError error;
    if (!editing.loadProgram(**program, error)) fail("the kept functions do not load");
    const QZMEditEvent event{"purchase", 1000, {}};
    while (events < 1000 && !editing.isUnloaded()) {
      ++events;
      QZMPError handled;
      editing.handleEvent(event, handled);
      if (!editing.isUnloaded()) mostCounted = std::max(mostCounted, editing.runtime().retainedBytes());
      mostResident = std::max(mostResident, residentMegabytes());
    }
  }
  report("runtime_memory_kept_functions_events_until_unloaded", events, "count");
  report("runtime_memory_kept_functions_most_counted", static_cast<double>(mostCounted) / (1 << 20), "MB");
  report("runtime_memory_kept_functions_resident_growth", mostResident - startResident, "MB");
}

}  // namespace

// With an argument, runs only the programs whose name contains it (for
// profiling one of them); a second one sets another budget for the
// budget's programs.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto chosen = [&](const std::string& name) { return only.empty() || name.find(only) != std::string::npos; };
  const std::vector<double> data = sortInput();
  const std::string text = splitInput();
  const QZMPRuntimeValue interpreterText = QZMPRuntimeValue::stringFromUTF8(text);
  const auto [low, high] = std::minmax_element(data.begin(), data.end());

  if (chosen("kept_functions")) keptFunctions();

  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  lua_createtable(lua, kSortLength, 0);
  for (int i = 0; i < kSortLength; ++i) {
    lua_pushnumber(lua, data[i]);
    lua_rawseti(lua, -2, i + 1);
  }
  lua_setglobal(lua, "data");
  lua_pushlstring(lua, text.data(), text.size());
  lua_setglobal(lua, "text");

  for (const Program& program : kPrograms) {
    if (!chosen(program.name)) continue;
    const double expected = program.expected != 0 ? program.expected : *high - *low;
    auto statements = QZMPAssembleStatements(program.interpreter);
    if (!statements) fail(std::string(program.name) + " does not assemble: " + statements.error().description);

    std::uint64_t evaluations = 0;
    if (runInterpreter(*statements, data, interpreterText, &evaluations) != expected) {
      fail(std::string(program.name) + ": wrong result");
    }
    if (runLua(lua, program.lua) != expected) fail(std::string(program.name) + ": wrong result from Lua");

    const Comparison figures = compare([&] { runInterpreter(*statements, data, interpreterText, nullptr); },
                                       [&] { runLua(lua, program.lua); });
    report(std::string("runtime_") + program.name, figures.subject, "ms");
    report(std::string("lua_") + program.name, figures.reference, "ms");
    reportRatio(std::string("runtime_") + program.name + "_ratio_to_lua", figures, "lua", "ms", 0);
    report(std::string("runtime_") + program.name + "_evaluations", static_cast<double>(evaluations), "count");
  }
  lua_close(lua);

  // The budget's programs beside the plain loop under the same budget.
  const std::uint64_t limit = argc > 2 ? std::stoull(argv[2]) : kQZMPInstructionLimit;
  std::vector<std::shared_ptr<QZMPBRuntimeEntity>> plain;
  std::vector<std::string> missed;
  double worst = 0;
  for (const Hostile& hostile : hostilePrograms()) {
    if (!plain.empty() && !chosen(hostile.name)) continue;
    auto statements = QZMPAssembleStatements(hostile.text);
    if (!statements) fail(std::string(hostile.name) + " does not assemble: " + statements.error().description);
    if (plain.empty()) {
      plain = *statements;
      continue;
    }
    Ending last;
    const Comparison figures = compareFigures(
        [&] {
          last = runWhole(*statements, limit);
          return last.nanosecondsPerCharge;
        },
        [&] { return runWhole(plain, limit).nanosecondsPerCharge; });
    const std::string name = std::string("runtime_budget_") + hostile.name;
    report(name, figures.subject.median(), "ns/charged instruction",
           "range " + figures.subject.range() + "; " + describe(last));
    bool miss = false;
    reportRatio(name + "_ratio_to_plain_loop", figures, "plain_loop", "ns/charged instruction", kBudgetGoal, &miss);
    if (miss) missed.push_back(hostile.name);
    worst = std::max(worst, figures.ratio.median());
  }

  std::shared_ptr<QZMPBProgram> plainEditing;
  for (const EditingHostile& hostile : editingHostilePrograms()) {
    if (!plainEditing && std::string(hostile.name) != "plain_loop") fail("the plain editing loop comes first");
    if (plainEditing && !chosen(hostile.name)) continue;
    auto program = QZMPAssembleProgram(std::string(kEditingPrelude) + hostile.program);
    if (!program) fail(std::string(hostile.name) + " does not assemble: " + program.error().description);
    if (!plainEditing) {
      plainEditing = *program;
      continue;
    }
    Ending last;
    const Comparison figures = compareFigures(
        [&] {
          last = handleOneEvent(**program, limit);
          return last.nanosecondsPerCharge;
        },
        [&] { return handleOneEvent(*plainEditing, limit).nanosecondsPerCharge; });
    const std::string name = std::string("runtime_editing_") + hostile.name;
    report(name, figures.subject.median(), "ns/charged instruction",
           "range " + figures.subject.range() + "; the event " + describe(last));
    bool miss = false;
    reportRatio(name + "_ratio_to_plain_loop", figures, "plain_loop", "ns/charged instruction", kBudgetGoal, &miss);
    if (miss) missed.push_back(std::string("editing ") + hostile.name);
    worst = std::max(worst, figures.ratio.median());
  }
  // Every command and position that reads a text or a number, fed texts of
  // 2^20 units that each program makes inside its budget.
  for (const QZMPLongText& text : QZMPLongTexts()) {
    for (const QZMPLongTextCase& c : QZMPLongTextCases()) {
      std::string name = std::string("runtime_long_text_") + text.name + "_" + c.name;
      for (char& character : name) {
        if (!std::isalnum(static_cast<unsigned char>(character))) character = '_';
      }
      if (!chosen(name)) continue;
      auto statements = QZMPAssembleStatements(QZMPMakeLongText(text) + QZMPLongTextLoop(c));
      if (!statements) fail(name + " does not assemble: " + statements.error().description);
      Ending last;
      const Comparison figures = compareFigures(
          [&] {
            last = runWhole(*statements, limit, true);
            return last.nanosecondsPerCharge;
          },
          [&] { return runWhole(plain, limit).nanosecondsPerCharge; }, kLongTextRounds);
      report(name, figures.subject.median(), "ns/charged instruction",
             "range " + figures.subject.range() + "; " + describe(last));
      bool miss = false;
      reportRatio(name + "_ratio_to_plain_loop", figures, "plain_loop", "ns/charged instruction", kBudgetGoal, &miss);
      if (miss) missed.push_back(name);
      worst = std::max(worst, figures.ratio.median());
    }
  }

  if (worst > 0) {
    std::string detail = "goal <= " + Spread::number(kBudgetGoal) + " x: ";
    if (missed.empty()) {
      detail += "met by every program";
    } else {
      detail += "MISSED by";
      for (const std::string& name : missed) detail += " " + name;
    }
    report("runtime_budget_worst_ratio_to_plain_loop", worst, "x", detail);
  }
  return 0;
}
