/*
 * Tests the base flags: their registered names and defaults, that their callbacks push values into
 * abseil's hashtablez and cordz sampling at start and on later changes, the deadlock-detection
 * default taken from the environment, and the length bound on the debugger command. Flag values
 * are process-wide, so tests that change them set the defaults back before ending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/container/internal/hashtablez_sampler.h>
#include <absl/flags/flag.h>
#include <absl/flags/reflection.h>
#include <absl/strings/internal/cordz_functions.h>
#include <absl/synchronization/mutex.h>

#include <cstdlib>
#include <string>

#include "base/flags.h"
#include "testing/LogCapture.h"

namespace base {

namespace flags_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(BaseFlags, RegisteredUnderDistinctNamesWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* default_value;
  } cases[] = {
      {"base_mutex_switch", "false"},
      {"base_cordz_mean_interval", "50000"},
      {"base_cordz_interval_word", "512"},
      {"base_switch_one", "false"},
      {"base_switch_two", "false"},
      {"base_hashtablez_enabled", "true"},
      {"base_hashtablez_sample_rate", "1024"},
      {"base_hashtablez_max_samples", "1048576"},
      {"base_legacy_hashtablez_enabled", "true"},
      {"base_legacy_hashtablez_sample_rate", "1024"},
      {"base_legacy_hashtablez_max_samples", "1048576"},
      {"base_debugger_command", ""},
  };
  for (const Case& c : cases) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->DefaultValue(), c.default_value) << c.name;
  }
  // Only its presence is checked here; its default comes from the environment and is tested below.
  ASSERT_NE(absl::FindCommandLineFlag("base_synch_deadlock_detection"), nullptr);
  // Retired names are still registered, so giving them on a command line is accepted, but they are
  // flagged as retired.
  for (const char* retired : {"cord_enable_btree", "cord_enable_ring_buffer"}) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(retired);
    ASSERT_NE(flag, nullptr) << retired;
    EXPECT_TRUE(flag->IsRetired()) << retired;
  }
}

TEST(BaseFlags, CallbacksAppliedTheDefaultsAtStart) {
  // abseil's own defaults differ for "enabled", so this shows the callback ran.
  EXPECT_TRUE(absl::container_internal::IsHashtablezEnabled());
  EXPECT_EQ(absl::container_internal::GetHashtablezSampleParameter(), 1024);
  EXPECT_EQ(absl::container_internal::GetHashtablezMaxSamples(), 1048576);
  EXPECT_EQ(absl::cord_internal::get_cordz_mean_interval(), 50000);
}

TEST(BaseFlags, LaterChangesApplyAndInvalidSamplingValuesAreRefused) {
  absl::SetFlag(&FLAGS_base_hashtablez_sample_rate, 77);
  EXPECT_EQ(absl::container_internal::GetHashtablezSampleParameter(), 77);
  absl::SetFlag(&FLAGS_base_cordz_mean_interval, 123);
  EXPECT_EQ(absl::cord_internal::get_cordz_mean_interval(), 123);
  absl::SetFlag(&FLAGS_base_hashtablez_enabled, false);
  EXPECT_FALSE(absl::container_internal::IsHashtablezEnabled());

  {
    testkit::LogCapture capture;
    // Zero is refused for both: the callbacks log the value and leave the earlier 77 and the
    // default maximum in force.
    absl::SetFlag(&FLAGS_base_hashtablez_sample_rate, 0);
    absl::SetFlag(&FLAGS_base_hashtablez_max_samples, 0);
    EXPECT_EQ(absl::container_internal::GetHashtablezSampleParameter(), 77);
    EXPECT_EQ(absl::container_internal::GetHashtablezMaxSamples(), 1048576);
    EXPECT_TRUE(capture.contains("Invalid hashtablez sample rate: 0"));
    EXPECT_TRUE(capture.contains("Invalid hashtablez max samples: 0"));
  }

  // Restores the start values so later tests in this process see the defaults.
  absl::SetFlag(&FLAGS_base_hashtablez_sample_rate, 1024);
  absl::SetFlag(&FLAGS_base_hashtablez_max_samples, 1048576);
  absl::SetFlag(&FLAGS_base_cordz_mean_interval, 50000);
  absl::SetFlag(&FLAGS_base_hashtablez_enabled, true);
}

TEST(BaseFlags, DeadlockDefaultComesFromTheEnvironment) {
  struct Case {
    const char* value;
    int expected;
    absl::OnDeadlockCycle mode;
  } cases[] = {
      {nullptr, 2, absl::OnDeadlockCycle::kAbort},  {"1", 1, absl::OnDeadlockCycle::kReport},
      {"0", 0, absl::OnDeadlockCycle::kIgnore},     {"-3", -3, absl::OnDeadlockCycle::kIgnore},
      {"7", 7, absl::OnDeadlockCycle::kAbort},      {"abc", 2, absl::OnDeadlockCycle::kAbort},
      {"1x", 2, absl::OnDeadlockCycle::kAbort},     {"", 2, absl::OnDeadlockCycle::kAbort},
  };
  for (const Case& c : cases) {
    // DeadlockDetectionDefault takes the whole text as an integer or else 2, so unset, empty,
    // "abc" and "1x" all give 2; DeadlockModeFor maps 1 to report, 0 or below to ignore and
    // anything else, such as 2 or 7, to abort.
    const int value = internal::DeadlockDetectionDefault(c.value);
    EXPECT_EQ(value, c.expected) << (c.value ? c.value : "unset");
    EXPECT_EQ(internal::DeadlockModeFor(value), c.mode) << (c.value ? c.value : "unset");
  }
}

// Takes two mutexes in both orders on one thread: a cycle in the lock order.
void InvertLockOrder() {
  absl::Mutex first, second;
  first.Lock();
  second.Lock();
  second.Unlock();
  first.Unlock();
  // Takes the two in the reverse of the earlier order, which closes the cycle even with one
  // thread.
  second.Lock();
  first.Lock();
  first.Unlock();
  second.Unlock();
}

// Each case starts a fresh copy of this program, whose start-up reads the
// variable as a real process would.
TEST(BaseFlagsDeathTest, DeadlockHandlingFollowsTheVariableAtStart) {
  // With this style each death test starts the binary again rather than forking the current state,
  // so start-up sees the variable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kVariable = "DRALIX_SYNCH_DEADLOCK_DETECTION";
  struct Case {
    const char* value;
    absl::OnDeadlockCycle mode;
  } cases[] = {
      {"1", absl::OnDeadlockCycle::kReport}, {"0", absl::OnDeadlockCycle::kIgnore},
      {"-3", absl::OnDeadlockCycle::kIgnore}, {"soon", absl::OnDeadlockCycle::kAbort},
      {nullptr, absl::OnDeadlockCycle::kAbort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value != nullptr) {
      // Overwrites any value left from the previous case.
      setenv(kVariable, c.value, 1);
    } else {
      unsetenv(kVariable);
    }
    switch (c.mode) {
      case absl::OnDeadlockCycle::kReport:
        // Report mode logs the cycle but lets the child carry on and exit 0.
        EXPECT_EXIT((InvertLockOrder(), std::exit(0)), ::testing::ExitedWithCode(0),
                    HasSubstr("Potential Mutex deadlock"));
        break;
      case absl::OnDeadlockCycle::kIgnore:
        EXPECT_EXIT((InvertLockOrder(), std::exit(0)), ::testing::ExitedWithCode(0),
                    Not(HasSubstr("Potential Mutex deadlock")));
        break;
      case absl::OnDeadlockCycle::kAbort:
        EXPECT_DEATH(InvertLockOrder(), "dying due to potential deadlock");
        break;
    }
  }
  // Unset so later tests do not inherit the last case's value.
  unsetenv(kVariable);
}

TEST(BaseFlagsDeathTest, DebuggerCommandIsCopiedUpTo1023Characters) {
  absl::SetFlag(&FLAGS_base_debugger_command, "gdb --pid");
  EXPECT_EQ(internal::DebuggerCommand(), "gdb --pid");
  // 1023 is the longest accepted: the check needs a size below the buffer, and 1024 fails it.
  absl::SetFlag(&FLAGS_base_debugger_command, std::string(1023, 'c'));
  EXPECT_EQ(internal::DebuggerCommand(), std::string(1023, 'c'));
  EXPECT_DEATH(absl::SetFlag(&FLAGS_base_debugger_command, std::string(1024, 'c')),
               "Check cmd.size\\(\\) < sizeof\\(debugger_command\\) failed");
  absl::SetFlag(&FLAGS_base_debugger_command, "");
  EXPECT_EQ(internal::DebuggerCommand(), "");
}

}  // namespace

}  // namespace flags_test

}  // namespace base
