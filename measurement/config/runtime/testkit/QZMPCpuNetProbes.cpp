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
  };
}
