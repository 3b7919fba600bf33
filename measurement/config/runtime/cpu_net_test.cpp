// The CPU net holds whatever a program does: each probe (patterns long to
// read, searches whose every place is dear, single steps that fill or copy
// a large block) ends within the net and a small margin of its thread's
// CPU time, in a runtime of its own and as an editing callback, on a fresh
// runtime and on one that ran it before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPCpuNetProbes.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

namespace cpu_net_test {

namespace {

// A net smaller than the default, so that the probes take little time; the
// looks are the same at any net. The margin is the wall's time between two
// reads of the CPU clock and the longest step between two looks (a
// stretch of a fill), several times longer in a sanitized build.
constexpr std::uint64_t kNet = 100'000'000;
#ifdef QZMP_SANITIZED_BUILD
constexpr std::uint64_t kMargin = 75'000'000;
#else
constexpr std::uint64_t kMargin = 25'000'000;
#endif

bool isOneOf(const std::string& outcome, const std::vector<std::string>& outcomes) {
  return std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
}

class CpuNetTest : public QZMPRuntimeTest {};

TEST_F(CpuNetTest, EveryProbeEndsWithinTheNetInRunAndEditModeOnAFreshAndAUsedRuntime) {
  for (const QZMPCpuNetProbe& probe : QZMPCpuNetProbes()) {
    QZMPRuntime runtime({.cpuLimit = kNet});
    for (const char* state : {"fresh", "used"}) {
      runtime.resetInstructionCount();
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      const std::string outcome = QZMPRun(runtime, probe.body).describe();
      const std::uint64_t spent = QZMPThreadCpuNanoseconds() - start;
      const std::string name = probe.name + ", run, " + state + ": " + outcome + " after " +
                               std::to_string(spent / 1'000'000) + " ms";
      EXPECT_LE(spent, kNet + kMargin) << name;
      EXPECT_TRUE(isOneOf(outcome, probe.outcomes)) << name;
      runtime.collectGarbage();
    }

    QZMPEventEditing editing(QZMPRuntime::Options{.cpuLimit = kNet});
    const auto program = QZMPAssembleProgram(
        "(var \"r\") (assign \"r\" ($require \"internal.registerCallback\"))"
        "($r 0 (fn \"\" (array \"e\") " + probe.body + " (return 0)) (map \"type\" \"edit\"))");
    ASSERT_TRUE(program) << probe.name;
    QZMPError loaded;
    ASSERT_TRUE(editing.loadProgram(**program, loaded)) << probe.name << ": " << QZMPDescribe(loaded);
    for (const char* state : {"fresh", "used"}) {
      QZMPError handled;
      const std::uint64_t start = QZMPThreadCpuNanoseconds();
      editing.handleEvent(QZMEditEvent{"e", 1, {}}, handled);
      const std::uint64_t spent = QZMPThreadCpuNanoseconds() - start;
      const std::string name = probe.name + ", edit, " + state + ": " + QZMPDescribe(handled) + " after " +
                               std::to_string(spent / 1'000'000) + " ms";
      EXPECT_LE(spent, kNet + kMargin) << name;
      EXPECT_TRUE(!handled || isOneOf(QZMPDescribe(handled), probe.outcomes)) << name;
    }
  }
}

// Each step keeps the array in one of the states whole steps leave it in:
// a step cut short by the net is undone, never left half done. The
// array's values as numbers, from the host's side.
struct ArrayStep {
  const char* name;
  const char* step;
  // Whether the values are a state that whole steps over 0 ... n - 1 make.
  bool (*isWhole)(const std::vector<double>& values, double n);
};

// values[from...] is first, first + 1, ... up to n - 1.
bool countsUpFrom(const std::vector<double>& values, std::size_t from, double first, double n) {
  if (values.size() < from || static_cast<double>(values.size() - from) != n - first) return false;
  for (std::size_t i = from; i < values.size(); ++i) {
    if (values[i] != first + static_cast<double>(i - from)) return false;
  }
  return true;
}

std::size_t leading(const std::vector<double>& values, std::size_t from, double value) {
  std::size_t i = from;
  while (i < values.size() && values[i] == value) ++i;
  return i;
}

TEST_F(CpuNetTest, AnArrayStepCutShortByTheNetLeavesTheArrayAsWholeStepsLeftIt) {
  constexpr double kSlots = 1 << 18;
  const std::vector<ArrayStep> steps = {
      {"reverse", "(call (get \"A\") \"reverse\" (array))",
       [](const std::vector<double>& v, double n) {
         std::vector<double> back(v.rbegin(), v.rend());
         return countsUpFrom(v, 0, 0, n) || countsUpFrom(back, 0, 0, n);
       }},
      {"shift", "(call (get \"A\") \"shift\" (array))",
       [](const std::vector<double>& v, double n) {
         return !v.empty() && countsUpFrom(v, 0, v[0], n);
       }},
      {"unshift", "(call (get \"A\") \"unshift\" (array -1))",
       [](const std::vector<double>& v, double n) { return countsUpFrom(v, leading(v, 0, -1), 0, n); }},
      {"splice that removes more than it adds", "(call (get \"A\") \"splice\" (array 1 2 -1))",
       [](const std::vector<double>& v, double n) {
         return v.size() > 2 && v[0] == 0 && (countsUpFrom(v, 1, 1, n) || (v[1] == -1 && countsUpFrom(v, 2, v[2], n)));
       }},
      {"splice that adds more than it removes", "(call (get \"A\") \"splice\" (array 1 1 -1 -2))",
       [](const std::vector<double>& v, double n) {
         if (v.size() < 2 || v[0] != 0) return false;
         if (countsUpFrom(v, 1, 1, n)) return true;
         const std::size_t twos = leading(v, 2, -2);
         return v[1] == -1 && twos > 2 && countsUpFrom(v, twos, 2, n);
       }},
  };
  for (const ArrayStep& step : steps) {
    QZMPRuntime runtime({.cpuLimit = kNet});
    std::vector<QZMPRuntimeValue> numbers;
    for (double i = 0; i < kSlots; ++i) numbers.push_back(QZMPRuntimeValue::number(i));
    runtime.globalScope().addValue(QZMPObjectManager::arrayValueWithArray(numbers, runtime.globalScope()), u"A");
    numbers.clear();

    const std::string outcome = QZMPRun(runtime, QZMPForever(step.step)).describe();
    EXPECT_EQ(outcome, "error glint 18") << step.name;
    const QZMPArrayValue* array = runtime.globalScope().valueForName(u"A").asArray();
    ASSERT_NE(array, nullptr) << step.name;
    std::vector<double> values;
    for (std::size_t i = 0; i < array->count(); ++i) values.push_back(array->slotAt(i).asNumber());
    EXPECT_TRUE(step.isWhole(values, kSlots)) << step.name << ": " << values.size() << " slots";
  }
}

}  // namespace

}  // namespace cpu_net_test
