// The CPU net holds whatever a program does: each probe (patterns long to
// read, searches whose every place is dear, single steps that fill or copy
// a large block) ends within the net and a small margin of its thread's
// CPU time, in a runtime of its own and as an editing callback, on a fresh
// runtime and on one that ran it before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "measurement/config/runtime/QZMPEventEditing.h"
#include "measurement/config/runtime/QZMPMeter.h"
#include "measurement/config/runtime/testkit/QZMPAssembler.h"
#include "measurement/config/runtime/testkit/QZMPCpuNetProbes.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"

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

}  // namespace
