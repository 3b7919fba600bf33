// What each kind of work the interpreter does beyond evaluating costs,
// against what it is charged. Every operation runs in a loop of a program,
// as a configuration would run it; the figure is the CPU time per charged
// instruction (evaluations and work) of the loop, as a multiple of a plain
// counting loop's, measured by difference (the same program with the loop
// run n times and not at all, so that making the inputs does not count).
// Every figure has the band [1/10, 20]: above it the operation is charged
// too little (a program could run long past its budget), below it too much
// (an ordinary program would end with code 18 before the evaluations it is
// allowed). The runtime runs without its limits here; the sides take turns
// at going first, and each figure is the median of its rounds.
//   name value x (range low-high; per iteration: N ns, C charged; band ...: met|MISSED)
// Before them, whole runs at the default limits and the worst CPU time of
// a run against the CPU net; searches whose engine hides its work, over
// 256 K to 3 M units, against the net and a margin; and programs of large
// values, with the most memory the process took for each against the
// runtime's memory budget (below).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPCpuNetProbes.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

namespace {

constexpr int kRounds = 5;
constexpr double kBandLow = 0.1;
constexpr double kBandHigh = 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "charges_bench: %s\n", what.c_str());
  std::exit(1);
}

std::u16string tiled(std::u16string_view tile, std::size_t units) {
  std::u16string text;
  while (text.size() < units) text += tile;
  text.resize(units);
  return text;
}

std::string get(const char* name) { return std::string("(get \"") + name + "\")"; }

// A text made by the program, inside its run: `name` is `tile` doubled to
// `units` units and cut there.
std::string made(const char* name, std::u16string_view tile, std::size_t units) {
  return std::string("(var \"") + name + "\") (assign \"" + name + "\" " +
         QZMPQuotedUnits(tile) + ") (while (< (prop " + get(name) + " \"length\") " + std::to_string(units) +
         ") 1 false (list (assign \"" + name + "\" (+ " + get(name) + " " + get(name) + "))))" + "(assign \"" + name +
         "\" (call " + get(name) + " \"slice\" (array 0 " + std::to_string(units) + ")))";
}

// What redactions of request logs look for.
constexpr std::u16string_view kCredentials = u"(?i)\\b(?:token|secret|password)=[^&\\s]+";
constexpr std::u16string_view kNumberedWords = u"\\b(?=[a-z]*\\d)[a-z0-9]+\\b";

std::string search(const std::string& text, const std::string& pattern) {
  return "(call " + text + " \"search\" (array " + pattern + "))";
}

// A new pattern each iteration: compiled each time.
std::string fresh(std::u16string_view pattern) { return "(+ " + QZMPQuotedUnits(pattern) + " (get \"i\"))"; }

// A case's name as one word of the printed figures, and whether a run asked
// for only some figures wants it.
std::string figureName(const std::string& prefix, std::string name) {
  std::replace(name.begin(), name.end(), ' ', '_');
  return prefix + name;
}
bool wanted(const std::string& label, const std::string& only) { return only.empty() || label.find(only) != std::string::npos; }

struct Operation {
  std::string name;
  std::string setup;  // statements before the loop
  std::string body;   // one iteration
  int iterations;
};

std::u16string tiledText(std::u16string_view tile, std::size_t units) {
  std::u16string text;
  while (text.size() < units) text += tile;
  text.resize(units);
  return text;
}

std::vector<Operation> operations() {
  const std::u16string email = u"^[\\w.+-]+@[\\w-]+\\.[\\w.]+$";
  std::u16string names = u"^(?:";
  for (int i = 0; i < 40; ++i) names += (i ? u"|event_" : u"event_") + QZMPUTF16FromUTF8(std::to_string(i));
  names += u")$";
  std::vector<Operation> table = {
      // Searches of short texts with patterns a configuration carries,
      // kept compiled.
      {"search_name_class", "", search("\"add_to_cart\"", "\"^[a-z_]+$\""), 20000},
      {"search_email", "", search("\"User.Name@Example.com\"", QZMPQuotedUnits(email)), 20000},
      {"search_email_case_folded", "", search("\"User.Name@Example.com\"", QZMPQuotedUnits(u"(?i)" + email)), 20000},
      {"search_word_class_case_folded", "", search("\"Add To Cart\"", "\"(?i)^[\\\\w ]+$\""), 20000},
      {"search_lookahead", "", search("\"user_42\"", "\"^(?=.*[0-9])[a-z0-9_]+$\""), 20000},
      {"search_40_name_alternation", "", search("\"event_39\"", QZMPQuotedUnits(names)), 20000},
      {"match_digits", "", "(call \"order=12345\" \"match\" (array \"[0-9]+\"))", 20000},
      // The two redactions of a request line: a case-folded alternation
      // with a class, and a lookahead with a class.
      {"search_credentials_case_folded", "",
       search("\"GET /items?id=10037&Secret=f15838ab&lang=en\"", QZMPQuotedUnits(kCredentials)), 20000},
      {"search_numbered_words", "", search("\"GET /items?id=10037&Secret=f15838ab&lang=en\"", QZMPQuotedUnits(kNumberedWords)),
       20000},
      {"search_no_match_in_1k_text", made("t", u"abcdefgh", 1024), search(get("t"), "\"[0-9]\""), 2000},
      {"search_case_folded_class_no_match_in_1k_text", made("t", u"abcdefgh", 1024),
       search(get("t"), "\"(?i)[^\\\\w]\""), 2000},
      {"search_grapheme_clusters_no_match_in_1k_text", made("t", u"abcdefgh", 1024), search(get("t"), "\"\\\\X{3}z\""),
       200},
      {"search_grapheme_cluster_loop_no_match_in_1k_text", made("t", u"abcdefgh", 1024), search(get("t"), "\"\\\\X+z\""),
       20},
      {"search_word_breaks_no_match_in_1k_text", made("t", u"abcd efgh", 1024), search(get("t"), "\"(?w)\\\\b9\""), 200},
      // Compiles: a new pattern each iteration.
      {"compile_name_class", "", search("\"x\"", fresh(u"^[a-z_]+$")), 2000},
      {"compile_email", "", search("\"x\"", fresh(email)), 500},
      {"compile_email_case_folded", "", search("\"x\"", fresh(u"(?i)" + email)), 20},
      {"compile_word_class_case_folded", "", search("\"x\"", fresh(u"(?i)^[\\w ]+$")), 20},
      {"compile_property_classes", "", search("\"x\"", fresh(u"[\\p{L}\\p{N}]+")), 200},
      {"compile_case_folded_literal_64", "", search("\"x\"", fresh(u"(?i)" + tiled(u"\u00DF", 64))), 200},
      {"compile_literal_4k", made("p", u"a", 4096), search("\"b\"", "(+ " + get("p") + " (get \"i\"))"), 100},
      {"compile_case_folded_word_classes_16", made("p", u"(?i)[\\w]", 16 * 8),
       search("\"b\"", "(+ " + get("p") + " (get \"i\"))"), 10},
      {"compile_case_folded_space_classes_16", made("p", u"(?i)[^&\\s]", 16 * 10),
       search("\"b\"", "(+ " + get("p") + " (get \"i\"))"), 100},
      {"compile_case_folded_full_classes", made("p", u"(?i)[\\x{0}-\\x{10FFFF}]", 22 * 16),
       search("\"b\"", "(+ " + get("p") + " (get \"i\"))"), 10},
      // Backtracking within one step of the engine, and across steps.
      {"backtracking_within_one_step", "", search("\"xxxxxxxxxx\"", "\"(x+x+)+y\""), 200},
      {"backtracking_over_steps", "", search("\"xxxxxxxxxxxxxx\"", "\"(x+x+)+y\""), 20},
      {"back_reference_over_1k_text", made("t", u"a", 1024), search(get("t"), "\"(a*)\\\\1z\""), 2},
      {"back_reference_over_2k_text_of_short_runs", made("t", u"aundefined", 2048),
       search(get("t"), "\"(a*)\\\\1z\""), 20},
      {"possessive_loop_over_1k_text", made("t", u"a", 1024), search(get("t"), "\"[a-z]*+z\""), 2},
      {"literal_4k_over_8k_text", made("t", u"a", 8192) + made("p", u"a", 4096) + "(assign \"p\" (+ (get \"p\") \"b\"))",
       search(get("t"), get("p")), 4},
  };
  // Case-insensitive literals and classes over the characters whose case
  // folding is not one to one: sharp s (to "ss"), long s, the Kelvin sign,
  // capital I with dot (to "i" and a combining dot) and Greek sigma (three
  // forms), each over a text of itself, where every position matches all
  // but the last unit.
  const struct {
    const char* name;
    std::u16string character;
  } folding[] = {
      {"sharp_s", u"\u00DF"}, {"long_s", u"\u017F"}, {"kelvin", u"\u212A"}, {"dotted_capital_i", u"\u0130"},
      {"sigma", u"\u03A3"},   {"ascii_s", u"s"},
  };
  for (const auto& f : folding) {
    const std::string name = f.name;
    table.push_back({"literal_case_folded_4k_over_8k_" + name, made("t", f.character, 8192) + made("p", f.character, 4096),
                     search(get("t"), "(+ (+ \"(?i)\" (get \"p\")) \"x\")"), 1});
    table.push_back({"literal_case_folded_64_over_1k_" + name, made("t", f.character, 1024) + made("p", f.character, 64),
                     search(get("t"), "(+ (+ \"(?i)\" (get \"p\")) \"x\")"), 20});
    table.push_back({"literal_64_over_1k_" + name, made("t", f.character, 1024) + made("p", f.character, 64),
                     search(get("t"), "(+ (get \"p\") \"x\")"), 20});
    table.push_back({"class_case_folded_over_1k_" + name, made("t", f.character, 1024),
                     search(get("t"), QZMPQuotedUnits(u"(?i)[" + f.character + u"]+x")), 2});
  }
  // Texts copied, compared and sorted.
  for (const std::size_t units : {std::size_t{64}, std::size_t{1} << 10, std::size_t{1} << 14, std::size_t{1} << 20}) {
    const std::string size = std::to_string(units);
    const int iterations = static_cast<int>(std::max<std::size_t>(4, (std::size_t{1} << 23) / units / 4));
    table.push_back({"copy_text_" + size, made("s", u"abcdefgh", units) + "(var \"t\")",
                     "(assign \"t\" (+ (get \"s\") \"x\"))", std::min(iterations, 20000)});
  }
  table.push_back({"compare_equal_texts_1m", made("s", u"abcdefgh", 1 << 20) + "(var \"t\") (assign \"t\" (+ (get \"s\") \"\"))",
                   "(=== (get \"s\") (get \"t\"))", 50});
  table.push_back({"array_of_text_equals_text_1m", made("s", u"abcdefgh", 1 << 20), "(== (array (get \"s\")) (get \"s\"))", 10});
  table.push_back({"sort_16_keys_of_64k", made("s", u"abcdefgh", 1 << 16) +
                                               "(var \"a\" \"j\") (assign \"a\" (array)) (assign \"j\" 0)"
                                               "(while (< (get \"j\") 16) (assign \"j\" (+ (get \"j\") 1)) false"
                                               "  (list (call (get \"a\") \"push\" (array (+ (get \"s\") (% (* (get \"j\") 7) 16))))))",
                   "(call (get \"a\") \"sort\" (array))", 50});
  table.push_back({"sort_1000_short_keys",
                   "(var \"a\" \"j\") (assign \"a\" (array)) (assign \"j\" 0)"
                   "(while (< (get \"j\") 1000) (assign \"j\" (+ (get \"j\") 1)) false"
                   "  (list (call (get \"a\") \"push\" (array (+ \"key_\" (% (* (get \"j\") 7919) 1000))))))",
                   "(call (get \"a\") \"sort\" (array))", 100});
  return table;
}

std::string loop(const std::string& body, int iterations) {
  return "(var \"i\") (assign \"i\" 0) (while (< (get \"i\") " + std::to_string(iterations) +
         ") (assign \"i\" (+ (get \"i\") 1)) false (list " + body + "))";
}

struct Sample {
  double nanoseconds = 0;
  double charged = 0;
};

Sample runOnce(const std::vector<std::shared_ptr<QZMPBRuntimeEntity>>& statements) {
  QZMPRuntime runtime({.instructionLimit = UINT64_MAX, .memoryLimit = std::size_t{1} << 30});
  QZMPError error;
  const std::uint64_t start = QZMPThreadCpuNanoseconds();
  runtime.executeStatements(statements, error);
  const std::uint64_t spent = QZMPThreadCpuNanoseconds() - start;
  if (error) fail("a program failed with code " + std::to_string(error.code()));
  return {static_cast<double>(spent), static_cast<double>(runtime.meter().charged())};
}

struct Programs {
  std::vector<std::shared_ptr<QZMPBRuntimeEntity>> with;
  std::vector<std::shared_ptr<QZMPBRuntimeEntity>> without;
  int iterations;
};

Programs assemble(const std::string& name, const std::string& setup, const std::string& body, int iterations) {
  auto with = QZMPAssembleStatements(setup + loop(body, iterations));
  auto without = QZMPAssembleStatements(setup + loop(body, 0));
  if (!with || !without) fail(name + " does not assemble");
  return {*with, *without, iterations};
}

// Time and charge of one iteration, by difference.
Sample perIteration(const Programs& programs) {
  const Sample a = runOnce(programs.with);
  const Sample b = runOnce(programs.without);
  return {(a.nanoseconds - b.nanoseconds) / programs.iterations, (a.charged - b.charged) / programs.iterations};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// A text of `units` units with `count` e-mail addresses among words.
std::u16string addresses(std::size_t count, std::size_t units) {
  const char* words[] = {"the ", "order ", "was ", "sent ", "to ", "customer ", "and ", "billing ", "notes, "};
  std::string text;
  std::size_t made = 0, word = 0;
  while (text.size() < units) {
    if (made < count && text.size() >= made * (units / count)) {
      text += "user." + std::to_string(made++) + "@example.org ";
    } else {
      text += words[word++ % 9];
    }
  }
  text.resize(units, ' ');
  return QZMPUTF16FromUTF8(text);
}

// Whole runs at the default limits, each in a fresh runtime, the text "t"
// given as an event's parameter would be: ordinary programs, which must
// end as their evaluations say, and programs aimed at work the charges
// may miss, which end by a budget or by the CPU net. Prints each run's CPU
// time and what stopped it, and the worst against the net.
//   run_NAME cpu N ms (count C, work W; stopped by S; value V)
//   runs_worst N ms (net M ms)
void runsAtTheDefaultLimits(const std::string& only) {
  const std::string email = "\"[\\\\w.+-]+@[\\\\w-]+\\\\.[\\\\w.]+\"";
  const std::string redactOnwards =
      "(var \"s\" \"m\" \"n\" \"i\" \"out\") (assign \"s\" (get \"t\")) (assign \"n\" 0) (assign \"out\" \"\")"
      "(while true 1 false (list (assign \"i\" (call (get \"s\") \"search\" (array " + email + ")))"
      " (if (< (get \"i\") 0) (list (break)))"
      " (assign \"m\" (prop (call (get \"s\") \"match\" (array " + email + ")) 0))"
      " (assign \"out\" (+ (+ (get \"out\") (call (get \"s\") \"substring\" (array 0 (get \"i\")))) \"[redacted]\"))"
      " (assign \"s\" (call (get \"s\") \"substring\" (array (+ (get \"i\") (prop (get \"m\") \"length\")))))"
      " (assign \"n\" (+ (get \"n\") 1)))) (get \"n\")";
  const std::string redactFromTheStart =
      "(var \"s\" \"m\" \"n\") (assign \"s\" (get \"t\")) (assign \"n\" 0)"
      "(while true 1 false (list (assign \"m\" (call (get \"s\") \"match\" (array " + email + ")))"
      " (if (=== (get \"m\") null) (list (break)))"
      " (assign \"s\" (call (get \"s\") \"replace\" (array (prop (get \"m\") 0) \"[redacted]\")))"
      " (assign \"n\" (+ (get \"n\") 1)))) (get \"n\")";
  const auto redactRequestLog = [](std::u16string_view pattern) {
    return "(var \"re\") (assign \"re\" " + QZMPQuotedUnits(pattern) + ")" + kQZMPRedactOnwards;
  };
  const auto forever = [](const std::string& body) { return "(while true 1 false (list " + body + "))"; };
  const struct {
    const char* name;
    std::string program;
    std::u16string text;
  } runs[] = {
      {"plain_loop", forever("0"), u""},
      {"redaction_onwards_64k_655", redactOnwards, addresses(655, 65536)},
      {"redaction_from_the_start_16k_164", redactFromTheStart, addresses(164, 16384)},
      {"redaction_from_the_start_64k_655", redactFromTheStart, addresses(655, 65536)},
      {"redaction_of_credentials_64k", redactRequestLog(kCredentials), QZMPRequestLogOf(64 << 10).text},
      {"redaction_of_credentials_128k", redactRequestLog(kCredentials), QZMPRequestLogOf(128 << 10).text},
      {"redaction_of_numbered_words_128k", redactRequestLog(kNumberedWords), QZMPRequestLogOf(128 << 10).text},
      {"grapheme_cluster_searches_over_1k", forever("(call (get \"t\") \"search\" (array \"\\\\X{3}z\"))"),
       std::u16string(1024, u'a')},
      {"lookahead_loop_over_64k", "(call (get \"t\") \"search\" (array \"[a-z](?=.*1)9\"))", std::u16string(65535, u'a') + u"1"},
      {"negative_lookahead_over_1m", "(call (get \"t\") \"search\" (array \"[a-z](?!.*1)9\"))", std::u16string((1 << 20) - 1, u'a') + u"1"},
      {"copy_64k_loop", forever("(var \"u\") (assign \"u\" (+ (get \"t\") \"x\"))"), std::u16string(65536, u'a')},
      {"append_past_128k", "(var \"u\" \"i\") (assign \"u\" (+ (get \"t\") \"\")) (assign \"i\" 0)" +
                               forever("(assign \"u\" (+ (get \"u\") \"abcdefgh\"))"), std::u16string(65536, u'a')},
      // Read as a number: a text that is none only as far as it tells so.
      {"number_of_64k_text_that_is_none", forever("(- (get \"t\") 0)"), tiledText(u"(a|b)*c", 65536)},
      {"number_of_64k_digits", forever("(- (get \"t\") 0)"), tiledText(u"0123456789", 65536)},
      {"array_of_text_equals_text_1m", forever("(== (array (get \"t\")) (get \"t\"))"), std::u16string(1 << 20, u'a')},
      {"sort_4000_keys_of_64k", "(var \"a\" \"j\") (assign \"a\" (array)) (assign \"j\" 0) (while (< (get \"j\") 4000) "
                                "(assign \"j\" (+ (get \"j\") 1)) false (list (call (get \"a\") \"push\" (array (get \"t\")))))" +
                                    forever("(call (get \"a\") \"sort\" (array))"), std::u16string(65536, u'a')},
      {"split_units_and_join_100k", forever("(call (call (get \"t\") \"split\" (array \"\")) \"join\" (array \"\"))"),
       std::u16string(100000, u'a')},
      {"property_class_compiles", "(var \"i\") (assign \"i\" 0)" +
                                      forever("(assign \"i\" (+ (get \"i\") 1)) (call \"x\" \"search\" (array (+ \"[\\\\p{L}\\\\p{Lu}\\\\p{Ll}\\\\p{N}\\\\p{Nd}\\\\p{P}\\\\p{S}\\\\p{Z}\\\\p{M}\\\\p{C}]\" (get \"i\"))))"),
       u""},
  };
  double worst = 0;
  std::uint64_t net = 0;
  for (const auto& run : runs) {
    if (!wanted("run_" + std::string(run.name), only)) continue;
    auto statements = QZMPAssembleStatements(run.program);
    if (!statements) fail(std::string(run.name) + " does not assemble");
    QZMPRuntime runtime;
    runtime.globalScope().addValue(QZMPRuntimeValue::string(run.text), u"t");
    runtime.resetInstructionCount();
    QZMPError error;
    const std::uint64_t start = QZMPThreadCpuNanoseconds();
    const QZMPRuntimeValue value = runtime.executeStatements(*statements, error);
    const double ms = static_cast<double>(QZMPThreadCpuNanoseconds() - start) / 1e6;
    worst = std::max(worst, ms);
    net = runtime.meter().cpuLimit();
    std::printf("run_%s cpu %.1f ms (count %llu, work %llu; stopped by %s; value %s)\n", run.name, ms,
                static_cast<unsigned long long>(runtime.meter().count()),
                static_cast<unsigned long long>(runtime.meter().work()), QZMPStopName(runtime.meter()).c_str(),
                error ? ("error " + std::to_string(error.code())).c_str() : QZMPDescribe(value).c_str());
    std::fflush(stdout);
  }
  if (net != 0) std::printf("runs_worst %.1f ms (net %.0f ms)\n", worst, static_cast<double>(net) / 1e6);
}

// Searches whose engine does work it does not report as steps, each in a
// fresh runtime at the default limits over texts of 256 K to 3 M units:
// each must end within the CPU net and a margin.
//   hidden_NAME_UNITS cpu N ms (work W; stopped by S; value V)
//   hidden_worst N ms (net M ms, margin 50 ms: met|MISSED)
void hiddenWorkSearches(const std::string& only) {
  constexpr double kMarginMs = 50;
  double worst = 0;
  std::uint64_t net = 0;
  for (const QZMPHiddenWorkSearch& search : QZMPHiddenWorkSearches()) {
    const std::string name = figureName("", search.name);
    for (const std::size_t units : {std::size_t{1} << 18, std::size_t{1} << 20, std::size_t{2} << 20, std::size_t{3} << 20}) {
      const std::string label = "hidden_" + name + "_" + std::to_string(units >> 10) + "k";
      if (!wanted(label, only)) continue;
      QZMPRuntime runtime;
      runtime.globalScope().addValue(QZMPRuntimeValue::string(QZMPHiddenWorkText(units)), u"t");
      runtime.globalScope().addValue(QZMPRuntimeValue::string(search.pattern), u"p");
      runtime.resetInstructionCount();
      auto statements = QZMPAssembleStatements("(call (get \"t\") \"search\" (array (get \"p\")))");
      if (!statements) fail(label + " does not assemble");
      QZMPError error;
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      const QZMPRuntimeValue value = runtime.executeStatements(*statements, error);
      const double ms = static_cast<double>(QZMPThreadCpuNanoseconds() - start) / 1e6;
      worst = std::max(worst, ms);
      net = runtime.meter().cpuLimit();
      std::printf("%s cpu %.1f ms (work %llu; stopped by %s; value %s)\n", label.c_str(), ms,
                  static_cast<unsigned long long>(runtime.meter().work()), QZMPStopName(runtime.meter()).c_str(),
                  error ? ("error " + std::to_string(error.code())).c_str() : QZMPDescribe(value).c_str());
      std::fflush(stdout);
    }
  }
  if (net != 0) {
    const double netMs = static_cast<double>(net) / 1e6;
    std::printf("hidden_worst %.1f ms (net %.0f ms, margin %.0f ms: %s)\n", worst, netMs, kMarginMs,
                worst <= netMs + kMarginMs ? "met" : "MISSED");
  }
}

// The probes of the CPU net at the default limits, each in a fresh runtime
// and again in the same runtime, and as an editing callback for two
// events: each run's CPU time against the net, and the worst.
//   probe_NAME_MODE cpu N ms (count C, work W; stopped by S; outcome O)
//   probes_worst N ms over the net (net M ms)
void probes(const std::string& only) {
  double worstOver = -1e9;
  std::uint64_t net = 0;
  const auto print = [&](const std::string& label, double ms, const QZMPMeter& meter, const std::string& outcome) {
    net = meter.cpuLimit();
    worstOver = std::max(worstOver, ms - static_cast<double>(net) / 1e6);
    std::printf("%s cpu %.1f ms (count %llu, work %llu; stopped by %s; outcome %s)\n", label.c_str(), ms,
                static_cast<unsigned long long>(meter.count()), static_cast<unsigned long long>(meter.work()),
                QZMPStopName(meter).c_str(), outcome.c_str());
    std::fflush(stdout);
  };
  for (const QZMPCpuNetProbe& probe : QZMPCpuNetProbes()) {
    const std::string name = figureName("probe_", probe.name);
    if (!wanted(name, only)) continue;
    auto statements = QZMPAssembleStatements(probe.body);
    if (!statements) fail(name + " does not assemble");
    QZMPRuntime runtime;
    for (const char* state : {"_run_fresh", "_run_used"}) {
      runtime.resetInstructionCount();
      QZMPError error;
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      const QZMPRuntimeValue value = runtime.executeStatements(*statements, error);
      const double ms = static_cast<double>(QZMPThreadCpuNanoseconds() - start) / 1e6;
      print(name + state, ms, runtime.meter(), error ? QZMPDescribe(error) : QZMPDescribe(value));
      runtime.collectGarbage();
    }
    QZMPEventEditing editing;
    auto program = QZMPAssembleProgram("(var \"r\") (assign \"r\" ($require \"internal.registerCallback\"))"
                                       "($r 0 (fn \"\" (array \"e\") " + probe.body + " (return 0)) (map \"type\" \"edit\"))");
    QZMPError loaded;
    if (!program || !editing.loadProgram(**program, loaded)) fail(name + " does not load");
    for (const char* state : {"_edit_fresh", "_edit_used"}) {
      QZMPError error;
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      editing.handleEvent(QZMEditEvent{"e", 1, {}}, error);
      const double ms = static_cast<double>(QZMPThreadCpuNanoseconds() - start) / 1e6;
      print(name + state, ms, editing.runtime().meter(), error ? QZMPDescribe(error) : "handled");
    }
  }
  if (net != 0) std::printf("probes_worst %+.1f ms over the net (net %.0f ms)\n", worstOver, static_cast<double>(net) / 1e6);
}

// A figure of this process from /proc/self/status, in KiB.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size() + 1, nullptr, 10);
  }
  return -1;
}

// Programs that make large values and let go of them, each in a fresh
// runtime at the default limits, three times over: the most memory the
// process held during each above what it held when the run began (its
// peak resident set, started anew before each), and the CPU time of each
// run (a run that begins with memory the process has just given back
// starts cold).
//   memory_NAME peak +N MiB (budget B MiB; cpu a, b, c ms; outcome O)
//   memory_worst +N MiB (budget B MiB)
void largeValues(const std::string& only) {
  double worst = 0;
  bool measured = false;
  const double budget = static_cast<double>(kQZMPMaxRetainedBytes) / (1 << 20);
  for (const QZMPLargeValuesCase& c : QZMPLargeValuesCases()) {
    const std::string name = figureName("memory_", c.name);
    if (!wanted(name, only)) continue;
    auto statements = QZMPAssembleStatements(c.program);
    if (!statements) fail(name + " does not assemble");
    double peak = 0;
    std::string times, outcome;
    for (int round = 0; round < 3; ++round) {
      QZMPRuntime runtime;
      // Resets the peak resident set to what is resident now.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = statusKiB("VmRSS:");
      QZMPError error;
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      const QZMPRuntimeValue value = runtime.executeStatements(*statements, error);
      const double ms = static_cast<double>(QZMPThreadCpuNanoseconds() - start) / 1e6;
      const long high = statusKiB("VmHWM:");
      if (before >= 0 && high >= 0) peak = std::max(peak, static_cast<double>(high - before) / 1024);
      char time[32];
      std::snprintf(time, sizeof time, "%s%.1f", round ? ", " : "", ms);
      times += time;
      outcome = error ? "error " + std::to_string(error.code()) : QZMPDescribe(value);
    }
    worst = std::max(worst, peak);
    measured = true;
    std::printf("%s peak +%.1f MiB (budget %.0f MiB; cpu %s ms; outcome %s)\n", name.c_str(), peak, budget,
                times.c_str(), outcome.c_str());
    std::fflush(stdout);
  }
  if (measured) std::printf("memory_worst +%.1f MiB (budget %.0f MiB)\n", worst, budget);
}

// With an argument, runs only the cases whose printed name contains it.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  largeValues(only);
  probes(only);
  runsAtTheDefaultLimits(only);
  hiddenWorkSearches(only);
  const Programs plain = assemble("plain_loop", "", "0", 200000);
  perIteration(plain);
  std::vector<std::string> missed;
  int measured = 0;
  for (const Operation& operation : operations()) {
    if (!wanted("charges_" + operation.name, only)) continue;
    const Programs programs = assemble(operation.name, operation.setup, operation.body, operation.iterations);
    perIteration(programs);
    std::vector<double> ratios, nanoseconds, charged;
    for (int round = 0; round < kRounds; ++round) {
      Sample subject, reference;
      if (round % 2 == 0) {
        subject = perIteration(programs);
        reference = perIteration(plain);
      } else {
        reference = perIteration(plain);
        subject = perIteration(programs);
      }
      ratios.push_back((subject.nanoseconds / subject.charged) / (reference.nanoseconds / reference.charged));
      nanoseconds.push_back(subject.nanoseconds);
      charged.push_back(subject.charged);
    }
    const double ratio = median(ratios);
    const bool met = ratio >= kBandLow && ratio <= kBandHigh;
    if (!met) missed.push_back(operation.name);
    ++measured;
    std::printf("charges_%s %.3f x (range %.3g-%.3g; per iteration: %.0f ns, %.0f charged; band %.1f-%.0f x: %s)\n",
                operation.name.c_str(), ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(nanoseconds), median(charged), kBandLow,
                kBandHigh, met ? "met" : "MISSED");
    std::fflush(stdout);
  }
  if (measured > 0) {
    std::printf("charges_band %d operations (band %.1f-%.0f x: %s)\n", measured, kBandLow, kBandHigh,
                missed.empty() ? "met by every operation" : ("MISSED by " + std::to_string(missed.size())).c_str());
  }
  return 0;
}
