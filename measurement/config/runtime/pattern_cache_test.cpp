// Regular expressions: compiled once per runtime, compiling paid for before
// it is done and a search as it goes, and what the engine makes for a
// pattern held within what the meter counts for it.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unicode/uclean.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPPatternCache.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"
#include "platform/foundation/RegularExpression.h"

namespace pattern_cache_test {

namespace {

using V = QZMPRuntimeValue;

// ICU's own allocations on this thread while counting is on: what it holds
// now and the most it held. The functions go to the C allocator and read
// each block's size from it, so that blocks ICU took before they were
// installed are given back as they should be.
thread_local bool tCounting = false;
thread_local std::int64_t tHeld = 0;
thread_local std::int64_t tPeak = 0;

void counted(void* block, std::int64_t sign) {
  if (!tCounting || block == nullptr) return;
  tHeld += sign * static_cast<std::int64_t>(malloc_usable_size(block));
  tPeak = std::max(tPeak, tHeld);
}
void* countedAllocate(const void*, std::size_t size) {
  void* block = std::malloc(size);
  counted(block, 1);
  return block;
}
void* countedReallocate(const void*, void* block, std::size_t size) {
  counted(block, -1);
  void* moved = std::realloc(block, size);
  counted(moved, 1);
  return moved;
}
void countedFree(const void*, void* block) {
  counted(block, -1);
  std::free(block);
}

[[maybe_unused]] const bool gCountsICU = [] {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, &countedAllocate, &countedReallocate, &countedFree, &status);
  return U_SUCCESS(status);
}();

// The most ICU held at once while the work ran, in bytes.
template <class Work>
std::int64_t peakOf(Work&& work) {
  tHeld = tPeak = 0;
  tCounting = true;
  work();
  tCounting = false;
  return tPeak;
}

std::u16string tiled(std::u16string_view tile, int times) {
  std::u16string text;
  for (int i = 0; i < times; ++i) text += tile;
  return text;
}

class PatternCacheTest : public QZMPRuntimeTest {
 protected:
  // The work a search of the text for the pattern is charged, as one run.
  std::uint64_t workOfSearch(QZMPRuntime& runtime, std::u16string_view text, std::u16string_view pattern,
                             std::string* outcome = nullptr) {
    runtime.resetInstructionCount();
    const V receiver = V::string(text);
    const V arguments[] = {V::string(pattern)};
    QZMPOutcome result;
    result.value = runtime.run(
        [&] { return receiver.applyWithName(u"search", arguments, runtime.globalScope(), result.error); }, result.error);
    if (outcome) {
      *outcome = result.describe();
    } else {
      EXPECT_FALSE(result.error.isSet()) << QZMPDescribe(result.error);
    }
    return runtime.meter().work();
  }
};

TEST_F(PatternCacheTest, APatternIsCompiledOnceChargedByItsTextAndHeldWhileKept) {
  QZMPRuntime runtime;
  const std::u16string digits = u"[0-9]+";
  const QZMPPatternCost cost = QZMPPatternCost::of(digits);
  const std::uint64_t first = workOfSearch(runtime, u"abc123", digits);
  const std::uint64_t again = workOfSearch(runtime, u"abc123", digits);
  EXPECT_EQ(first - again, cost.compileWork);
  EXPECT_EQ(runtime.patterns().size(), 1u);
  runtime.collectGarbage();
  EXPECT_GE(runtime.retainedBytes(), cost.compiledBytes);

  // Sixteen are kept, the least recently used going first.
  for (int i = 0; i < 16; ++i) workOfSearch(runtime, u"x", u"p" + QZMPUTF16FromUTF8(std::to_string(i)));
  EXPECT_EQ(runtime.patterns().size(), QZMPPatternCache::kEntries);
  EXPECT_EQ(workOfSearch(runtime, u"abc123", digits), first);
  runtime.collectGarbage();
  EXPECT_GE(runtime.retainedBytes(), cost.compiledBytes + 15 * QZMPPatternCost::of(u"p10").compiledBytes);
}

TEST_F(PatternCacheTest, AClassOfPropertiesIsChargedForEachOfThem) {
  // The engine builds each property of a class from Unicode data, one by
  // one: a class of 36 costs about 36 times one, folded or not.
  const char16_t* categories[] = {u"L",  u"Lu", u"Ll", u"Lt", u"Lm", u"Lo", u"M",  u"Mn", u"Mc", u"Me", u"N",  u"Nd",
                                  u"Nl", u"No", u"P",  u"Pc", u"Pd", u"Ps", u"Pe", u"Pi", u"Pf", u"Po", u"S",  u"Sm",
                                  u"Sc", u"Sk", u"So", u"Z",  u"Zs", u"Zl", u"Zp", u"C",  u"Cc", u"Cf", u"Co", u"Cn"};
  std::u16string many = u"[";
  for (const char16_t* category : categories) many += u"\\p{" + std::u16string(category) + u"}";
  many += u"]";
  for (const std::u16string_view flags : {u"", u"(?i)"}) {
    const std::uint64_t one = QZMPPatternCost::of(std::u16string(flags) + u"[\\p{Lu}]").compileWork;
    EXPECT_GE(QZMPPatternCost::of(std::u16string(flags) + many).compileWork, 30 * one) << QZMPUTF8FromUTF16(flags);
  }
}

TEST_F(PatternCacheTest, APatternTooDearToCompileIsNeverCompiledNorChargedAsCompiled) {
  // Refused by the work ceiling (case folding over every code point, a few
  // times over, under a net it cannot reach) or by the CPU net (sixteen
  // folded word classes, whose compile the net expects to take longer than
  // 10 ms, on a clock that stands still): the engine is never asked, and
  // the run is charged for reading the pattern, not for a compile that
  // never ran.
  const struct {
    const char* name;
    std::u16string pattern;
    QZMPRuntime::Options options;
    const char* stop;
  } cases[] = {
      {"past the work ceiling", tiled(u"(?i)[\\x{0}-\\x{10FFFF}]", 4),
       {.instructionLimit = 20'000, .cpuLimit = std::uint64_t{1} << 50}, "work"},
      {"past the CPU net", tiled(u"(?i)[\\w]", 16),
       {.instructionLimit = 100'000, .cpuClock = +[]() -> std::uint64_t { return 0; }, .cpuLimit = 10'000'000},
       "cpu"},
  };
  for (const auto& c : cases) {
    QZMPRuntime runtime(c.options);
    const QZMPPatternCost cost = QZMPPatternCost::of(c.pattern);
    ASSERT_GE(cost.compileWork, 16 * QZMPPatternCost::leastCompileWork(c.pattern.size())) << c.name;
    std::string outcome;
    std::uint64_t work = 0;
    const std::int64_t engine = peakOf([&] { work = workOfSearch(runtime, u"b", c.pattern, &outcome); });
    EXPECT_EQ(outcome, "error glint 18") << c.name;
    EXPECT_EQ(QZMPStopName(runtime.meter()), c.stop) << c.name;
    EXPECT_EQ(engine, 0) << c.name;
    EXPECT_EQ(runtime.patterns().size(), 0u) << c.name;
    EXPECT_LE(work, QZMPPatternCost::leastCompileWork(c.pattern.size()) + 64) << c.name;
  }
}

TEST_F(PatternCacheTest, APatternOfSetsThatCompilesFarWithinTheCpuNetIsNotRefusedByIt) {
  // Building sets costs the engine nanoseconds per unit of work charged,
  // reading a pattern's text far more: a pattern whose charge is mostly
  // its sets compiles in milliseconds, and a net of 200 ms lets it, as
  // it lets any step that fits.
  const struct {
    const char* name;
    std::u16string pattern;
    std::u16string text;
    double found;
  } cases[] = {
      {"eight case-folded word classes", u"(?i)" + tiled(u"[\\w]", 8), u"key=Value_42", 4},
      {"case-folded word escapes", u"(?i)" + tiled(u"\\w", 20) + u"x", tiled(u"k", 20) + u"=" + tiled(u"K", 20) + u"X", 21},
      {"a class of twenty properties",
       u"[\\p{Lu}\\p{Ll}\\p{Lt}\\p{Lm}\\p{Lo}\\p{Mn}\\p{Mc}\\p{Me}\\p{Nd}\\p{Nl}\\p{No}\\p{Pc}\\p{Pd}\\p{Ps}\\p{Pe}"
       u"\\p{Pi}\\p{Pf}\\p{Po}\\p{Sm}\\p{Sc}]{3}",
       u"  Ab1", 2},
      {"a case-folded class of all but word units", u"(?i)[\\W]+", u"ab, cd", 2},
  };
  for (const auto& c : cases) {
    QZMPRuntime runtime({.instructionLimit = 100'000, .cpuLimit = 200'000'000});
    runtime.globalScope().addValue(V::string(c.text), u"t");
    runtime.globalScope().addValue(V::string(c.pattern), u"p");
    const QZMPOutcome outcome = QZMPRun(runtime, "(call (get \"t\") \"search\" (array (get \"p\")))");
    EXPECT_EQ(outcome.describe(), QZMPDescribe(V::number(c.found))) << c.name;
    EXPECT_EQ(runtime.patterns().size(), 1u) << c.name;
  }
}

TEST_F(PatternCacheTest, WhatTheEngineMakesForAPatternIsWithinItsEstimate) {
  // Every kind of construct, one of it and many: the most the engine held
  // while compiling is within the bytes the meter holds the pattern to.
  // (What the engine makes once for the whole process, at its first
  // pattern, is no pattern's.)
  ASSERT_TRUE(foundation::RegularExpression::make(u"a", {}));
  const std::u16string_view shapes[] = {
      u"abcdefgh", u"[a]", u"[0-9]+", u"[^a]", u"(?i)[a-z]", u"(?i)[^a]", u"[a-z--[aeiou]]", u"\\p{L}", u"\\P{L}",
      u"\\p{Lu}", u"(?i)\\p{Lu}", u"\\p{Any}", u"\\p{Emoji}", u"[\\p{L}\\p{N}]", u"[[:alpha:]]", u"(?i)[[:alpha:]]",
      u"[\\w\\d]", u"(?i)[\\w]", u"[\\s]", u"(?i)[^&\\s]", u"(?i)[\\v\\s]", u"\\w", u"\\W", u"\\b", u"\\X",
      u"(?i)[\\x{0}-\\x{10FFFF}]",
      u"\\N{LATIN SMALL LETTER A}", u"\\p{name=LATIN SMALL LETTER A}", u"(a|b)", u"a*", u"a{2,5}", u"(a){99}",
      u"(?<=a{1,9})", u"(?=a)", u"(a)\\1", u".",
  };
  for (const std::u16string_view shape : shapes) {
    for (const int times : {1, 4, 32}) {
      const std::u16string pattern = tiled(shape, times);
      std::shared_ptr<foundation::RegularExpression> compiled;
      const std::int64_t held = peakOf([&] {
        auto made = foundation::RegularExpression::make(pattern, {});
        ASSERT_TRUE(made) << made.error().description;
        compiled = *made;
      });
      EXPECT_LE(held, static_cast<std::int64_t>(QZMPPatternCost::of(pattern).compiledBytes))
          << QZMPUTF8FromUTF16(shape) << " x" << times;
    }
  }
}

TEST_F(PatternCacheTest, EverySearchThatFindsNothingPaysForWhatItsPatternMayCostOverTheText) {
  // Searches aimed at work a search does between the engine's reports,
  // over and over at a small budget: each, finding nothing, pays as it
  // goes for the most its pattern may cost over the text (each whole step
  // as it comes), so the run ends by its budget after no more searches
  // than that allows. Case-folded literals over the characters
  // whose folding is not one to one pay for every unit they may compare
  // at the folded rate, whatever the text.
  const struct {
    const char* name;
    std::u16string text;
    std::u16string pattern;
  } cases[] = {
      {"backtracking within one step", u"xxxxxxxxxx", u"(x+x+)+y"},
      {"backtracking over steps", u"xxxxxxxxxxxxxx", u"(x+x+)+y"},
      {"quantifiers side by side", tiled(u"a", 40), u"a*a*a*b"},
      {"a literal of 1024 over a text of 2048", tiled(u"a", 2048), tiled(u"a", 1024) + u"b"},
      {"a back reference", tiled(u"a", 2048), u"(a*)\\1z"},
      {"an atomic group", tiled(u"a", 2048), u"(?>.*)z"},
      {"a possessive loop", tiled(u"a", 2048), u"[a-z]*+z"},
      {"a lookahead", tiled(u"a", 2048), u"(?=[a-z]*z)"},
      {"a loop in a lookahead after a class", tiled(u"a", 2047) + u"1", u"[a-z](?=.*1)9"},
      {"a loop in a negative lookahead", tiled(u"a", 2047) + u"1", u"[a-z](?!.*2)9"},
      {"a loop in a lookbehind's neighbour", tiled(u"a", 2048), u"(?<=a)(?=a*z)"},
      {"free spacing", u"xxxxxxxxxx", u"(?x) ( x + x + ) + y"},
      {"folded sharp s", tiled(u"\u00DF", 2048), u"(?i)" + tiled(u"\u00DF", 1024) + u"x"},
      {"folded sharp s over its folding", tiled(u"ss", 2048), u"(?i)" + tiled(u"\u00DF", 1024) + u"x"},
      {"folded long s", tiled(u"s", 2048), u"(?i)" + tiled(u"\u017F", 1024) + u"x"},
      {"folded Kelvin sign", tiled(u"k", 2048), u"(?i)" + tiled(u"\u212A", 1024) + u"x"},
      {"folded dotted capital I", tiled(u"\u0130", 2048), u"(?i)" + tiled(u"\u0130", 1024) + u"x"},
      {"folded sigma", tiled(u"\u03C2\u03C3", 1024), u"(?i)" + tiled(u"\u03A3", 1024) + u"x"},
      {"folded class of them", tiled(u"\u00DF\u017F\u212A\u0130\u03A3", 400), u"(?i)[\u00DF\u017F\u212A\u0130\u03A3]+y"},
      {"folded class of a range", tiled(u"\u03A3", 2000), u"(?i)[\u0391-\u03A9]*[\u03C2]z"},
      {"an ordinary search", u"abc123", u"[0-9]+"},
  };
  constexpr std::uint64_t kLimit = 100'000;
  for (const auto& c : cases) {
    QZMPRuntime runtime({.instructionLimit = kLimit});
    runtime.globalScope().addValue(V::string(c.text), u"t");
    runtime.globalScope().addValue(V::string(c.pattern), u"p");
    const std::string outcome =
        QZMPRun(runtime, "(var \"rounds\") (assign \"rounds\" 0)" +
                             QZMPForever("(assign \"rounds\" (+ (get \"rounds\") 1)) (call (get \"t\") \"search\" (array (get \"p\")))"))
            .describe();
    EXPECT_TRUE(QZMPStoppedByABudget(outcome, runtime.meter())) << c.name << ": " << outcome;
    const QZMPPatternCost cost = QZMPPatternCost::of(c.pattern);
    const std::uint64_t perSearch = cost.searchWork(c.text);
    const double rounds = runtime.globalScope().valueForName(u"rounds").asNumber();
    EXPECT_LE(rounds, (runtime.meter().workLimit() - cost.compileWork) / perSearch + 1) << c.name;
    // A step is ten thousand saved states, each half an instruction's worth
    // at least; a folded literal unit compared is a quarter.
    EXPECT_GE(cost.stepWork(c.text), foundation::RegularExpression::kOperationsPerStep / 2) << c.name;
    if (cost.foldsCase && cost.longestLiteral >= 1024) {
      EXPECT_GE(perSearch, c.text.size() * std::min<std::size_t>(cost.longestLiteral, c.text.size()) / 4) << c.name;
    }
  }
}

TEST_F(PatternCacheTest, ASearchIsChargedForTheTextItPassesNotTheTextBeyondItsMatch) {
  // A search that stops at its first match pays for the text up to it,
  // whatever follows; one that finds nothing pays for the whole text; and
  // the charge is the same however the engine reports its progress.
  const std::u16string filler = tiled(u"lorem ipsum dolor ", 3641);  // 65 538 units
  const std::u16string pattern = u"[\\w.+-]+@[\\w-]+\\.\\w+";
  const struct {
    const char* name;
    std::u16string text;
    std::size_t matchEnd;  // the text's length when nothing is found
  } cases[] = {
      {"an address first", u"jo@example.org " + filler, 14},
      {"an address after 1 KiB", filler.substr(0, 1024) + u"jo@example.org " + filler, 1024 + 14},
      {"no address", filler, filler.size()},
  };
  const QZMPPatternCost cost = QZMPPatternCost::of(pattern);
  QZMPRuntime runtime;
  // What a run of one search is charged besides the search.
  workOfSearch(runtime, u"x", pattern);  // compiled and kept
  const std::uint64_t besides = workOfSearch(runtime, u"x", pattern) - cost.searchWork(u"x");
  std::uint64_t works[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    works[i] = workOfSearch(runtime, c.text, pattern) - besides;
    if (c.matchEnd < c.text.size()) {
      EXPECT_NEAR(static_cast<double>(works[i]), static_cast<double>(cost.searchWork(c.text, c.matchEnd)), 4) << c.name;
    } else {
      // And each whole step of the engine as it ends.
      EXPECT_GE(works[i], cost.searchWork(c.text) + cost.stepWork(c.text)) << c.name;
    }
  }
  EXPECT_LT(works[1] * 16, works[2]);
  EXPECT_LT(works[0] * 16, works[1]);
}

TEST_F(PatternCacheTest, ASearchWhoseEngineHidesItsWorkIsChargedForItAndEndsWithinTheCpuNet) {
  // Searches whose engine scans between the states it saves, over texts
  // of 256 K and 3 M units. At the normal budgets, with a CPU clock that
  // stands still, each is charged for what it scans and ends by its work
  // ceiling, however fast the machine runs it. With budgets it cannot
  // reach and a net of 100 ms, the net ends it within a small margin of
  // its thread's CPU time. Either way the run ends with code 18, or with
  // the engine's own error when its backtracking stack is full.
  constexpr std::uint64_t kNet = 100'000'000, kMargin = 50'000'000;
  for (const QZMPHiddenWorkSearch& search : QZMPHiddenWorkSearches()) {
    for (const std::size_t units : {std::size_t{1} << 18, std::size_t{3} << 20}) {
      const V text = V::string(QZMPHiddenWorkText(units));
      for (const bool reachable : {true, false}) {
        const std::string name = search.name + " over " + std::to_string(units) +
                                 (reachable ? " units" : " units, budgets out of reach");
        QZMPRuntime runtime({.instructionLimit = reachable ? kQZMPInstructionLimit : std::uint64_t{1} << 50,
                             .cpuClock = reachable ? +[]() -> std::uint64_t { return 0; } : nullptr,
                             .cpuLimit = kNet});
        runtime.globalScope().addValue(text, u"t");
        runtime.globalScope().addValue(V::string(search.pattern), u"p");
        runtime.resetInstructionCount();
        const std::uint64_t start = QZMPThreadCpuNanoseconds();
        const std::string outcome = QZMPRun(runtime, "(call (get \"t\") \"search\" (array (get \"p\")))").describe();
        const std::uint64_t spent = QZMPThreadCpuNanoseconds() - start;
        if (!reachable) {
          EXPECT_LE(spent, kNet + kMargin) << name;
        }
        if (outcome == "error RegularExpression 4") continue;
        EXPECT_EQ(outcome, "error glint 18") << name;
        EXPECT_EQ(QZMPStopName(runtime.meter()), reachable ? "work" : "cpu") << name;
      }
    }
  }
}

TEST_F(PatternCacheTest, OrdinaryDenyAndAllowListsGiveWhatAnIndependentMatcherGives) {
  // 200 patterns a configuration would carry to deny or allow names (an
  // anchored name with an optional suffix, alternations of names, a
  // prefix and a class) and the names of events and their parameters:
  // the first pattern each name meets, found by a program at the default
  // limits, in a run and in an editing callback, is the one the standard
  // library's matcher finds, and no budget ends them.
  std::vector<std::string> patterns;
  const char* stems[] = {"view", "add", "remove", "select", "begin", "purchase", "refund", "login", "share", "search"};
  const char* objects[] = {"item", "cart", "promotion", "content", "checkout", "list", "page", "offer", "wishlist",
                           "screen", "video", "level", "tutorial", "group", "ad"};
  for (const char* stem : stems) {
    for (const char* object : objects) patterns.push_back(std::string("^") + stem + "_" + object + "(?:_[a-z]+)?$");
  }
  for (int i = 0; i < 30; ++i) {
    patterns.push_back("^(?:campaign_" + std::to_string(i) + "|source_" + std::to_string(i) + "|medium_" +
                       std::to_string(i) + "|term_" + std::to_string(i) + ")$");
  }
  for (int i = 0; i < 20; ++i) patterns.push_back("^(?:debug|test)_" + std::to_string(i) + "_[a-z_]+$");
  ASSERT_EQ(patterns.size(), 200u);
  const std::vector<std::string> names = {
      "view_item",          "view_item_list",    "add_to_cart",         "select_promotion_banner", "purchase_refund_x",
      "login_screen_dark",  "share_video",       "search_level_",       "refund_offer_summer",     "campaign_7",
      "term_29",            "campaign_30",       "debug_3_flag_set",    "test_19_",                "test_20_x",
      "screen_view",        "page_title",        "view_item_list_2025", "begin_tutorial",          "value",
  };
  // The independent evaluation: the index of the first pattern the name
  // meets, or -1.
  const auto firstPattern = [&](const std::string& name) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (std::regex_search(name, std::regex(patterns[i]))) return std::to_string(i);
    }
    return std::string("-1");
  };
  std::string expected;
  for (const std::string& name : names) expected += (expected.empty() ? "" : ",") + firstPattern(name);
  const auto list = [](const std::vector<std::string>& items) {
    std::string array = "(array";
    for (const std::string& item : items) array += " " + QZMPQuoted(item);
    return array + ")";
  };
  // The index of the first pattern "n" meets, or -1, pushed onto "found".
  const std::string check =
      "(var \"i\" \"at\") (assign \"at\" -1) (assign \"i\" 0)"
      "(while (< (get \"i\") (prop (get \"patterns\") \"length\")) (assign \"i\" (+ (get \"i\") 1)) false (list"
      "  (if (>= (call (get \"n\") \"search\" (array (prop (get \"patterns\") (get \"i\")))) 0)"
      "    (list (assign \"at\" (get \"i\")) (break)))))"
      "(call (get \"found\") \"push\" (array (get \"at\")))";
  const std::string lists = "(var \"patterns\" \"found\") (assign \"patterns\" " + list(patterns) + ")";

  QZMPRuntime runtime;
  const std::string program = lists + "(assign \"found\" (array)) (var \"n\") (forof \"n\" " + list(names) +
                              " (list " + check + ")) (call (get \"found\") \"join\" (array))";
  EXPECT_EQ(QZMPRun(runtime, program).describe(), "\"" + expected + "\"");
  EXPECT_EQ(QZMPStopName(runtime.meter()), "none");

  // An event's name and its parameters' names, checked as each event is
  // handled: the callback keeps what it found in the event's "found".
  for (std::size_t first = 0; first + 5 <= names.size(); first += 5) {
    QZMPEventEditing editing;
    const auto message = QZMPAssembleProgram(
        lists + "(var \"r\") (assign \"r\" ($require \"internal.registerCallback\"))"
        "($r 0 (fn \"\" (array \"e\") (assign \"found\" (array)) (var \"n\") (assign \"n\" (call (get \"e\") \"getEventName\" (array)))" +
        check + " (forin \"n\" (call (get \"e\") \"getParams\" (array)) (list " + check + "))"
        " (call (get \"e\") \"setParamValue\" (array \"found\" (call (get \"found\") \"join\" (array)))) (return 0))"
        " (map \"type\" \"edit\"))");
    ASSERT_TRUE(message);
    QZMPError error;
    ASSERT_TRUE(editing.loadProgram(**message, error)) << QZMPDescribe(error);
    foundation::Dictionary parameters;
    for (std::size_t i = first + 1; i < first + 5; ++i) parameters[names[i]] = foundation::Object(1);
    ASSERT_TRUE(editing.handleEvent(QZMEditEvent{names[first], 1, parameters}, error)) << QZMPDescribe(error);
    // The event's name, then its parameters' in the order the event keeps
    // them.
    std::string want = firstPattern(names[first]);
    for (const auto& [name, value] : parameters) want += "," + firstPattern(name);
    const foundation::Object* found = editing.eventContext().outputEvent().parameterForName("found");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->description(), want) << names[first];
    EXPECT_EQ(QZMPStopName(editing.runtime().meter()), "none") << names[first];
  }
}

TEST_F(PatternCacheTest, ANameCheckedWithAnOptionalSuffixIsChargedByTheNamesLength) {
  // A group of choices tried at most once saves what its choices do: an
  // anchored name with an optional suffix is charged, over a short name,
  // what the name alone is and a few instructions a unit of the name (a
  // state its loop may save at each), not a whole step of the engine.
  const struct {
    std::u16string_view pattern;
    std::u16string_view plain;  // the same name without its suffix
  } cases[] = {
      {u"^view_item(?:_[a-z]+)?$", u"^view_item$"},
      {u"^view_item(?:_[a-z]+){0,1}$", u"^view_item$"},
      {u"^(?:view|select)_item(?:_(?:list|[0-9]+))?$", u"^(?:view|select)_item$"},
  };
  for (const auto& c : cases) {
    for (const std::u16string_view name : {u"view_item", u"view_item_x", u"view_item_list_2025", u"view_it"}) {
      QZMPRuntime runtime;
      workOfSearch(runtime, name, c.pattern);  // compiled and kept
      workOfSearch(runtime, name, c.plain);
      EXPECT_LE(workOfSearch(runtime, name, c.pattern), workOfSearch(runtime, name, c.plain) + 8 * name.size())
          << QZMPUTF8FromUTF16(c.pattern) << " over " << QZMPUTF8FromUTF16(name);
    }
  }
}

TEST_F(PatternCacheTest, ABackReferenceIsChargedForTheMostItsGroupCanHoldInTheText) {
  // A reference compares what its group matched: runs of the units the
  // pattern's loops match, between no more single atoms than the pattern
  // has units. Where the group may hold more than that (a quantified group,
  // a reference inside a group, grapheme clusters), the whole text.
  const std::u16string shortRuns = tiled(u"xundefined", 205);  // no "a"
  const std::u16string words = tiled(u"token=abc&", 205);
  const struct {
    const char* name;
    std::u16string_view pattern;
    std::u16string text;
    std::uint64_t compared;
  } cases[] = {
      {"no reference", u"(a*)z", shortRuns, 0},
      {"a loop's group over a text without its members", u"(a*)\\1z", shortRuns, 8 * 4},
      {"the same over a text of its members", u"(a*)\\1z", tiled(u"a", 2050), 2050},
      {"a run of five letters at most, folded", u"(?i)([a-z]+)=\\1", words, 3 * 16 * (5 + 4)},
      {"two references", u"(a*)x\\1\\1", shortRuns, 2 * 10 * 4},
      {"a quantified group", u"(a)*\\1z", shortRuns, 2050},
      {"a reference inside a group", u"(a*)(\\1\\1)\\2z", shortRuns, 2050},
      {"a named reference inside a group", u"(?<g>a*)(?:\\k<g>)z", shortRuns, 2050},
      {"grapheme clusters", u"(\\X)\\1z", shortRuns, 2050},
  };
  for (const auto& c : cases) {
    const QZMPPatternCost cost = QZMPPatternCost::of(c.pattern);
    EXPECT_EQ(cost.comparedUnits(c.text), c.compared) << c.name;
    // Paid for by every save of the first step: bounded by the group, the
    // charge does not grow with the text.
    const std::u16string_view head = std::u16string_view(c.text).substr(0, 256);
    EXPECT_EQ(cost.startWork(c.text) == cost.startWork(head), c.compared < head.size()) << c.name;
  }
}

TEST_F(PatternCacheTest, APatternsShapeBoundsTheStatesASearchMaySaveBeforeTheEngineReports) {
  // The saves of a search's first step, bounded from the pattern: none
  // without a choice; a few per unit when quantifiers are kept apart by
  // literals they cannot match, or when the pattern is anchored; a power
  // of the text's length for quantifiers side by side; a whole step for a
  // quantified group that holds a choice, a back reference or free
  // spacing.
  constexpr std::uint64_t kStep = foundation::RegularExpression::kOperationsPerStep;
  const struct {
    std::u16string_view pattern;
    std::u16string text;
    std::uint64_t saves;
  } cases[] = {
      {u"abc", tiled(u"x", 100), 0},
      {u"[0-9]", tiled(u"x", 1000), 0},
      // Exact counts choose nothing.
      {u"\\d{3}-\\d{2}-\\d{4}", u"call 555-01-0100 now", 0},
      {u"^[a-z_]+$", u"add_to_cart", 12},
      // Each loop's saves reach as far as the longest run of units a loop
      // may match: "Example.com".
      {u"(?i)^[\\w.+-]+@[\\w-]+\\.[\\w.]+$", u"User.Name@Example.com", 3 * 12},
      {u"^(?:add|purchase|login)$", u"purchase", 3},
      // A lookahead's loops do not chain with what follows it.
      {u"^(?=.*[0-9])[a-z0-9_]+$", u"user_42", 2 * 8},
      // Tried only where a literal may begin: p, s and t, folded.
      {u"(?i)(password|passwd|secret|token)", u"my password is x", 4 * 4},
      // Tried only in runs of digits: the run of five, from each place.
      {u"[0-9]+", u"order 12345 ok", 15},
      // The rest tried only where a run ends before "@": "jane.doe".
      {u"[\\w.+-]+@[\\w-]+\\.\\w+", u"write to jane.doe@example.org today", 15 + 3 + 36 + 8 * 2 * 12 + 66 + 15},
      // '.' and a letter class may match what follows them.
      {u"^a.*b.*c$", u"a1b2c3d4e5", 2 * 11 * 11},
      {u"^\\w+\\w+$", u"abcdefghij", 2 * 11 * 11},
      {u"^[a-z]+[.][a-z]+$", u"abcde.fghi", 2 * 6 * 6},
      // A class that leaves out what ends its runs (here "&" and white
      // space) saves no more than its longest run, "token=abc", at each
      // place where a literal may begin ("t" and "=").
      {u"(?i)\\b(?:token|secret|password)=[^&\\s]+", u"id=1&token=abc&x=y z", 4 * 3 * 10},
      // A group of choices tried at most once saves what its choices do;
      // one tried over and over, a whole step.
      {u"^view_item(?:_[a-z]+)?$", u"view_item_list", 2 * 15},
      {u"^view_item(?:_[a-z]+){0,1}$", u"view_item_list", 2 * 15},
      {u"^view_item(?:_[a-z]+)*$", u"view_item_list", kStep},
      // A group of alternatives alone is no loop beside the next one.
      {u"^(?:view|select)_[a-z]+$", u"view_item", 2 * 5},
      {u"^view_item(?:_[a-z]+){1,2}$", u"view_item_list", kStep},
      {u"a*a*a*b", tiled(u"a", 40), kStep},
      {u"(x+x+)+y", u"xxxxxxxxxx", kStep},
      {u"(a|b)*c", u"abc", kStep},
      {u"(a)\\1", u"aaa", kStep},
      {u"(?x)a+ b+", u"aab", kStep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZMPPatternCost::of(c.pattern).firstStepSaves(c.text), c.saves) << QZMPUTF8FromUTF16(c.pattern);
  }
}

}  // namespace

}  // namespace pattern_cache_test
