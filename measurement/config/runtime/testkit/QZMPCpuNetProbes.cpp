#include "measurement/config/runtime/testkit/QZMPCpuNetProbes.h"

#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

namespace {

std::string get(const std::string& name) { return "(get " + QZMPQuoted(name) + ")"; }

std::string searchFor(const std::string& text, const std::string& pattern) {
  return "(call " + text + " \"search\" (array " + pattern + "))";
}

// A search of "t" (`units` of "a") for `piece` repeated `times` times and
// then `tail`.
QZMPCpuNetProbe repeatedPieceSearch(std::string name, const std::string& piece, std::size_t times,
                                    const std::string& tail, std::size_t units) {
  return {std::move(name),
          QZMPRepeatedText("t", "a", units) + QZMPRepeatedText("p", piece, times) +
              searchFor(get("t"), "(+ " + get("p") + " " + QZMPQuoted(tail) + ")"),
          {"-1", "error glint 18"}};
}

}  // namespace

std::string QZMPRepeatedText(const std::string& name, const std::string& piece, std::size_t times) {
  const std::size_t units = piece.size() * times;
  return QZMPDoubledText(name, piece, units) + "(assign " + QZMPQuoted(name) + " (call " + get(name) +
         " \"slice\" (array 0 " + std::to_string(units) + ")))";
}

namespace {

// "t" made at least `units` units of `piece` by doubling, then `step` run
// over and over: a single native step as long as the text, which only its
// own looks at the net can cut short.
QZMPCpuNetProbe longTextStep(std::string name, const std::string& piece, std::size_t units, const std::string& step) {
  return {std::move(name), QZMPDoubledText("t", piece, units) + QZMPForever(step), {"error glint 18", "error glint 20"}};
}

// The same over "A", an array of `slots` numbers made by doubling.
QZMPCpuNetProbe longArrayStep(std::string name, std::size_t slots, const std::string& step) {
  return {std::move(name),
          "(var \"A\" \"B\") (assign \"A\" (array 1))"
          "(while (< (prop (get \"A\") \"length\") " + std::to_string(slots) + ") 1 false"
          " (list (assign \"A\" (call (get \"A\") \"concat\" (array (get \"A\"))))))" + QZMPForever(step),
          {"error glint 18", "error glint 20"}};
}

}  // namespace

std::vector<QZMPCpuNetProbe> QZMPCpuNetProbes() {
  // A pattern made of open groups and loops, searched in a short text: its
  // text is read before anything is charged for it.
  const auto groupsAndLoops = [](std::size_t groups, std::size_t loops) {
    return QZMPRepeatedText("g", "(?:", groups) + QZMPRepeatedText("l", "a*", loops) +
           searchFor("\"aaaa\"", "(+ (+ " + get("g") + " " + get("l") + ") \"2\")");
  };
  const std::vector<std::string> patternOutcomes = {"error glint 18", "error glint 20", "error RegularExpression 1"};
  // Statements that make "A" a new array of 700 000 holes, five times.
  std::string arrays = "(var \"A\")";
  for (int i = 0; i < 5; ++i) arrays += " (assign \"A\" (array)) (setprop (get \"A\") \"length\" 700000)";
  return {
      {"a pattern of 100 000 open groups and 300 000 loops", groupsAndLoops(100000, 300000), patternOutcomes},
      {"a pattern of 60 000 open groups and 100 000 loops", groupsAndLoops(60000, 100000), patternOutcomes},
      repeatedPieceSearch("20 480 dots and x over 40 K units", ".", 20480, "x", 40960),
      repeatedPieceSearch("60 K dots and x over 128 K units", ".", 61440, "x", 131072),
      repeatedPieceSearch("20 K empty groups and x over 256 K units", "()", 20480, "x", 262144),
      repeatedPieceSearch("8 K groups of one unit and x over 40 K units", "(.)", 8192, "x", 40960),
      {"an array's length grown to 700 000 five times", arrays + " (prop (get \"A\") \"length\")",
       {"700000", "error glint 18"}},
      {"a text of 3 M units made by doubling", QZMPDoubledText("T", "ab", 3 << 20) + " (prop (get \"T\") \"length\")",
       {"4194304", "error glint 18"}},
      {"4000 references to a 64 K text sorted",
       QZMPRepeatedText("t", "a", 65536) + QZMPReferences("r", get("t"), 4000) +
           "(call (get \"r\") \"sort\" (array)) (prop (get \"r\") \"length\")",
       {"4000", "error glint 18"}},
      // Single steps as long as their operand, each cut into stretches:
      // searches, compares, trims, copies and conversions of a 4 M text;
      // growing, searching, joining and handing out arrays of 1 M slots.
      longTextStep("a needle of 24 units searched for in a 4 M text", "a", 4 << 20,
                   "(call (get \"t\") \"indexOf\" (array \"aaaaaaaaaaaaaaaaaaaaaaab\"))"),
      longTextStep("a needle of 16 units searched for in a 4 M text", "a", 4 << 20,
                   "(call (get \"t\") \"indexOf\" (array \"aaaaaaaaaaaaaaab\"))"),
      longTextStep("a needle of 24 units searched for backwards in a 4 M text", "a", 4 << 20,
                   "(call (get \"t\") \"lastIndexOf\" (array \"baaaaaaaaaaaaaaaaaaaaaaa\"))"),
      longTextStep("a 4 M text ordered against itself", "a", 4 << 20, "(< (get \"t\") (get \"t\"))"),
      longTextStep("a 4 M text of spaces trimmed", " ", 4 << 20, "(call (get \"t\") \"trim\" (array))"),
      longTextStep("a 2 M text made a number", " ", 2 << 20, "(- (get \"t\") 1)"),
      longTextStep("a 1 M text joined to itself with concat", "ab", 1 << 20,
                   "(call (get \"t\") \"concat\" (array (get \"t\")))"),
      longTextStep("a 128 K text split into its units", "ab", 1 << 17, "(call (get \"t\") \"split\" (array \"\"))"),
      longTextStep("a 4 M text compared with a slice of itself", "a", 4 << 20,
                   "(=== (get \"t\") (call (get \"t\") \"slice\" (array 0)))"),
      longArrayStep("an array of 512 K slots searched for what it lacks", 1 << 19,
                    "(call (get \"A\") \"indexOf\" (array 2))"),
      longArrayStep("an array of 512 K slots searched backwards for what it lacks", 1 << 19,
                    "(call (get \"A\") \"lastIndexOf\" (array 2))"),
      // Many small blocks, kept until the run is stopped (as an editing
      // callback's local, let go of as the run unwinds) or until the next
      // run lets go of them in one step (as a runtime's global).
      {"splits of a 1 K text into its units kept until the net",
       QZMPDoubledText("t", "ab", 1 << 10) + "(var \"K\") (assign \"K\" (array))" +
           QZMPForever("(call (get \"K\") \"push\" (array (call (get \"t\") \"split\" (array \"\"))))"),
       {"error glint 18", "error glint 20"}},
      longTextStep("a 4 M text uppercased", "ab", 4 << 20, "(call (get \"t\") \"toUpperCase\" (array))"),
      longTextStep("a 4 M text lowercased", "AB", 4 << 20, "(call (get \"t\") \"toLowerCase\" (array))"),
      longArrayStep("an array of 1 M slots reversed", 1 << 20, "(call (get \"A\") \"reverse\" (array))"),
      longArrayStep("the first of 1 M slots taken", 1 << 20, "(call (get \"A\") \"shift\" (array))"),
      longArrayStep("a slot put before 512 K slots", 1 << 19, "(call (get \"A\") \"unshift\" (array 0))"),
      longArrayStep("a slot of 1 M taken out with splice", 1 << 20, "(call (get \"A\") \"splice\" (array 0 1))"),
      longArrayStep("an array of 256 K slots joined", 1 << 18, "(call (get \"A\") \"join\" (array \"\"))"),
      longArrayStep("a copy of 128 K slots grown by one", 1 << 18,
                    "(assign \"B\" (call (get \"A\") \"slice\" (array 0 131072))) (call (get \"B\") \"push\" (array 1))"),
  };
}
