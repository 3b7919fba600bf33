// Helpers for the interpreter's tests: running assembled text, describing
// values in the assembler's notation, and a fixture that checks every test
// frees every runtime object it made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "measurement/config/runtime/QZMPError.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPRuntimeValue.h"
#include "measurement/config/runtime/QZMPScope.h"

struct QZMPOutcome {
  QZMPRuntimeValue value;
  QZMPError error;

  // The value in assembler notation, or the error as "error <domain
  // suffix> <code>" ("error glint 9", "error editing 4").
  std::string describe() const;
};

// Runs the text's top-level statements with the runtime's executeStatements.
// A text that does not assemble fails the test.
QZMPOutcome QZMPRun(QZMPRuntime& runtime, std::string_view text);
// Converts one form and evaluates it in the scope, as one run of the scope's
// runtime when it has one.
QZMPOutcome QZMPEvaluateIn(QZMPScope& scope, std::string_view text);
// One form as a value (nothing evaluated).
QZMPRuntimeValue QZMPValueOf(std::string_view text);

// What stopped the meter's run: "none", "instructions", "work", "cpu" or
// "memory".
std::string QZMPStopName(const QZMPMeter& meter);
// Whether a run ended by its budget ended as one should: stopped by its
// instruction limit, its work ceiling or its memory budget, and within
// them; or by the CPU net once it was charged at least what the net's time
// stands for at twenty times a plain evaluation's cost (so that nothing it
// did went uncharged: a machine slower than the charges' rates meets the
// net first, as it should). The net's own bound is the CPU probes' to
// check.
::testing::AssertionResult QZMPStoppedByABudget(const QZMPMeter& meter);
// The same, and the run's outcome is the code of the budget that stopped
// it: 18 for the instructions and the work, 20 for the memory.
::testing::AssertionResult QZMPStoppedByABudget(const std::string& outcome, const QZMPMeter& meter);

// Values in the assembler's notation: undefined, null, true, 1.5, "text",
// [1, <hole>, "name": 2], {"a": 1}, <function f>, <break>, <return 5>, (22 true 1).
std::string QZMPDescribe(const QZMPRuntimeValue& value);
std::string QZMPDescribe(const QZMPError& error);

// Keys that all share one 32-bit FNV-1a hash over their code units, the hash
// names once had, which a program could aim at: the prefix, then three units
// chosen so that the last multiplication lands on one value.
std::vector<std::u16string> QZMPFNVCollidingKeys(const std::u16string& prefix, std::size_t count);
std::uint32_t QZMPFNV1a(std::u16string_view text);

// Names of the shape that made abseil's hash no defence: the units U+7344
// U+0370 U+8A2E U+1319 (in memory the 8 bytes of one of its public
// constants) at the start of a 16-byte block, then 4 units of any value;
// with `twoBlocks` two such blocks; then a common tail. Under that hash all
// such names share one value in a process, whatever its seed.
inline constexpr std::u16string_view kQZMPCraftedBlockStart = u"\u7344\u0370\u8A2E\u1319";
std::vector<std::u16string> QZMPCraftedNames(std::size_t count, bool twoBlocks);

// Program text for programs that make their own inputs, inside their
// budget, as a program sent to the interpreter would.
std::string QZMPQuoted(std::string_view text);
// Code units as a quoted text: quotes and backslashes escaped, and every
// unit outside printable ASCII as an escape of its four hex digits.
std::string QZMPQuotedUnits(std::u16string_view text);
// Declares `name` and makes it `seed` doubled until it has at least `units`
// code units.
std::string QZMPDoubledText(std::string_view name, std::string_view seed, std::size_t units);
// Statements that cut every match of the pattern in "re" out of the text
// in "t" one search at a time, each going on from the last, and give
// "N,L": the matches cut and the length of the text left ("[redacted]" in
// place of each, in "out").
extern const std::string kQZMPRedactOnwards;
// A request log of at least `units` units: query strings that carry
// credentials (keys in any case) and numbers among ordinary words, with
// what the two redactions of it find, counted as the log is made: the
// matches of "(?i)\\b(?:token|secret|password)=[^&\\s]+" and of words of
// [a-z0-9] with a digit after their letters, and their units.
struct QZMPRequestLog {
  std::u16string text;
  std::size_t credentials = 0, credentialUnits = 0;
  std::size_t numbered = 0, numberedUnits = 0;
};
QZMPRequestLog QZMPRequestLogOf(std::size_t units);
// Declares `name` as an array of `count` references to the value of the
// form `value` (held in "one").
std::string QZMPReferences(std::string_view name, std::string_view value, std::size_t count);
// The statements run in a loop without end.
std::string QZMPForever(std::string_view body);
// Declares "keys": `count` crafted names as above (or, with another
// `blockStart`, ordinary names of the same build), made with joins and a
// split as a program would make them cheaply.
std::string QZMPCraftedKeysText(std::size_t count, bool twoBlocks,
                                std::string_view blockStart = "\\u7344\\u0370\\u8A2E\\u1319");

// A long text read whole by one command in one argument position, over
// and over: every command and position that reads a text or a number from
// its argument or its receiver. In `statement`, %S stands for the text.
// Some read it only as a number or an array index (its hash, read once,
// serves the rest): a text that is none is read as far as its first unit
// that cannot be part of one.
struct QZMPLongTextCase {
  std::string name;
  std::string statement;
  bool readAsNumber = false;
};
std::vector<QZMPLongTextCase> QZMPLongTextCases();
// The texts they are fed, each 2^20 units of its tile: spaces, digits and a
// regular expression.
inline constexpr std::size_t kQZMPLongTextLength = std::size_t{1} << 20;
struct QZMPLongText {
  const char* name;
  std::string tile;
  // Whether it reads as a number (white space reads as 0) to its end.
  bool number = true;
};
std::vector<QZMPLongText> QZMPLongTexts();
// The case's statement run forever with the text held in "s", after the
// declarations it needs, counting its rounds in "rounds".
std::string QZMPLongTextLoop(const QZMPLongTextCase& c);
// Declares "s" and makes it the text, as a program would, inside its
// budget.
std::string QZMPMakeLongText(const QZMPLongText& text);

// Programs that make large arrays, texts and maps of growing, shrinking
// and repeated sizes, and let go of them at once or keep them a while, in
// sequences that would fill and overflow any store of freed blocks: each
// gives its outcome at the default limits ("1", or "error glint 20" when
// what it holds at once passes the memory budget).
struct QZMPLargeValuesCase {
  std::string name;
  std::string program;
  std::string outcome;
};
std::vector<QZMPLargeValuesCase> QZMPLargeValuesCases();

// Searches whose engine does work between the states it saves that it
// does not report: lookarounds and atomic groups inside repeated groups,
// nested quantifiers, back references. Each is handed QZMPHiddenWorkText.
struct QZMPHiddenWorkSearch {
  std::string name;
  std::u16string pattern;
};
std::vector<QZMPHiddenWorkSearch> QZMPHiddenWorkSearches();
// "a" repeated, then "1": `units` units in all.
std::u16string QZMPHiddenWorkText(std::size_t units);

// Fails the test when runtime objects outlive it (checked once the derived
// fixture's members, runtimes included, are gone).
class QZMPRuntimeTest : public ::testing::Test {
 protected:
  ~QZMPRuntimeTest() override;
};
