/*
 * Tests how the runtime hands out modules and how the built-in module objects behave. Each case
 * builds a QZMPRuntime, registers creators under names with setModuleCreator, and runs program
 * texts through the run helper. All programs in one run call share that runtime, so a const bound
 * by the first program is visible to the next. The logger tests check either what a recording
 * delegate receives or what reaches the monitor lines. The fixture's destructor checks that no
 * runtime objects outlive the test, so every runtime must be gone by the end of each test body.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/config/runtime/QZMGlintLogger.h"
#include "measurement/config/runtime/QZMPModules.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/testkit/QZMPRuntimeTestKit.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"

namespace modules_test {

namespace {

using foundation::Object;

class ModulesTest : public testkit::FoundationTest {
 protected:
  // This runs after every runtime declared in the test body has gone out of scope. A nonzero count
  // means objects survived their runtime, for example the map that points back at its own module,
  // built further down.
  ~ModulesTest() override { EXPECT_EQ(QZMPObject::liveCount(), 0) << "runtime objects outlived the test"; }

  // Runs the programs in order in the runtime; the last one's outcome.
  static std::string run(QZMPRuntime& runtime, std::initializer_list<std::string_view> programs) {
    // The outcome starts empty, so an empty program list yields "".
    std::string outcome;
    // Each program overwrites the outcome. An error in an earlier program is not reported; only
    // the last program's description is returned.
    for (std::string_view program : programs) outcome = QZMPRun(runtime, program).describe();
    return outcome;
  }
};

struct Case {
  const char* program;
  const char* outcome;
};

TEST_F(ModulesTest, RequireHandsOutEachModuleOnce) {
  const Case cases[] = {
      {"(call ($require \"internal.platform\") \"getVersion\" (array))", "0"},
      {"(call ($require \"internal.platform\") \"getVersion\" (array 1 2))", "0"},
      {"(typeof ($require \"internal.platform\"))", "\"function\""},
      {"(=== ($require \"internal.platform\") ($require \"internal.platform\"))", "true"},
      {"($require \"internal.nothing\")", "undefined"},
      {"($require)", "error glint 9"},
      {"($require \"internal.platform\" 1)", "error glint 9"},
      {"($require (list (+ 1)))", "error glint 5"},
      // Module objects ignore their arguments, unevaluated.
      {"(const \"p\" ($require \"internal.platform\")) ($p (+ 1))", "undefined"},
      {"(call ($require \"internal.platform\") \"toString\" (array))", "\"internal.platform\""},
      {"(call ($require \"internal.platform\") \"missing\" (array))", "error glint 17"},
  };
  // Each case gets a new runtime so that modules cached and names bound by one case cannot change
  // the next one.
  for (const Case& c : cases) {
    QZMPRuntime runtime;
    EXPECT_EQ(run(runtime, {c.program}), c.outcome) << c.program;
  }

  // A module is made on its first require; a creator that makes nothing is
  // an error each time, and nothing is cached for it.
  QZMPRuntime runtime;
  // Counts creator calls. This shows that the creator runs only when the module is first required,
  // not when it is registered, and only once for repeated requires.
  int made = 0;
  runtime.setModuleCreator(
      [&made] {
        ++made;
        return QZMPRuntimeValue(QZMPRuntimePlatform());
      },
      "counted");
  // This creator returns a default QZMPRuntimeValue. The two identical requires below show that
  // the failure repeats, so no result is cached for it.
  runtime.setModuleCreator([] { return QZMPRuntimeValue(); }, "empty");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(run(runtime, {"(=== ($require \"counted\") ($require \"counted\"))"}), "true");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(run(runtime, {"($require \"empty\")"}), "error glint 15");
  EXPECT_EQ(run(runtime, {"($require \"empty\")"}), "error glint 15");
  // A module already required stays as it was made.
  runtime.setModuleCreator([] { return QZMPRuntimeValue(QZMPStringValue::withASCII("new")); }, "counted");
  EXPECT_EQ(run(runtime, {"(typeof ($require \"counted\"))"}), "\"function\"");
  EXPECT_EQ(made, 1);

  // Modules survive collection while the runtime lives; what a program hangs
  // on them is collected with them when it goes.
  EXPECT_EQ(run(runtime, {"(setprop ($require \"counted\") \"loop\" (map \"back\" ($require \"counted\")))"}),
            "{\"back\": <function internal.platform>}");
  // The setprop above made a cycle: the module holds a map whose "back" entry is the module. After
  // collection the module must still answer getVersion, and the fixture's live-count check shows
  // the cycle goes away with the runtime.
  runtime.collectGarbage();
  EXPECT_EQ(run(runtime, {"(call ($require \"counted\") \"getVersion\" (array))"}), "0");
}

TEST_F(ModulesTest, GetValueGivesTheSettingsTextOrTheDefault) {
  // The values cover an integer, a fraction, a string, an array and an empty string, so each kind
  // of setting text is tried against the same default of 5.
  const foundation::Dictionary settings = {
      {"ten", Object(10)},          {"half", Object(2.5)}, {"text", Object("abc")},
      {"list", Object(foundation::Array{Object(1)})}, {"empty", Object("")},
  };
  const Case cases[] = {
      {"(call (get \"rc\") \"getValue\" (array \"missing\" 5))", "5"},
      {"(call (get \"rc\") \"getValue\" (array \"ten\" 5))", "\"10\""},
      {"(call (get \"rc\") \"getValue\" (array \"half\" 5))", "\"2.5\""},
      {"(call (get \"rc\") \"getValue\" (array \"text\" 5))", "\"abc\""},
      {"(call (get \"rc\") \"getValue\" (array \"empty\" 5))", "\"\""},
      {"(call (get \"rc\") \"getValue\" (array \"list\" (array 1)))", "[1]"},
      {"(call (get \"rc\") \"getValue\" (array \"ten\"))", "error glint 9"},
      // The object itself evaluates its arguments and gives undefined.
      {"($rc 1 2)", "undefined"},
      {"($rc (+ 1))", "error glint 9"},
  };
  for (const Case& c : cases) {
    QZMPRuntime runtime;
    // The creator captures settings by reference. This is valid because settings outlives every
    // runtime made in the loop.
    runtime.setModuleCreator(
        [&settings] {
          // A missing key yields nullopt, which the cases show turns into the caller's default,
          // for example "missing" gives 5. A present key yields QZMPSettingText of its Object, so
          // 10 comes back as the text "10" and 2.5 as "2.5".
          return QZMPRuntimeValue(QZMPKeyValueStore([&settings](std::string_view key) -> std::optional<std::string> {
            const auto found = settings.find(key);
            return found == settings.end() ? std::nullopt : QZMPSettingText(found->second);
          }));
        },
        "internal.remoteConfig");
    EXPECT_EQ(run(runtime, {"(const \"rc\" ($require \"internal.remoteConfig\"))", c.program}), c.outcome)
        << c.program;
  }
}

TEST_F(ModulesTest, AppMetadataIsANewMapOnEachCall) {
  QZMPRuntime runtime;
  runtime.setModuleCreator(
      [] {
        // The provider builds a new Dictionary on every call. That is why two calls compare
        // unequal under ===, while the first case shows that an argument which would fail, (+ 1),
        // is ignored.
        return QZMPRuntimeValue(QZMPObjectProvider([] {
          return foundation::Dictionary{{"platform", Object("linux")}, {"dxv_version", Object(111400)}};
        }));
      },
      "internal.appMetadata");
  EXPECT_EQ(run(runtime, {"(const \"am\" ($require \"internal.appMetadata\"))", "($am (+ 1))"}),
            "{\"dxv_version\": 111400, \"platform\": \"linux\"}");
  EXPECT_EQ(run(runtime, {"(=== ($am) ($am))"}), "false");
}

// Keeps what the log functions hand over.
class RecordingLogger final : public QZMPLoggerDelegate {
 public:
  // Flattens one call into a line: level, message, each context item in brackets, then " silent"
  // and " monitored" when set. Level 5, message "m" and context {"a","2","true"}, monitored but
  // not silent, gives "5 m [a] [2] [true] monitored".
  void logWithLevel(std::int64_t level, std::string_view message, const std::vector<std::string>& context,
                    bool silent, bool monitored) override {
    std::string line = std::to_string(level) + " " + std::string(message);
    for (const std::string& item : context) line += " [" + item + "]";
    lines.push_back(line + (silent ? " silent" : "") + (monitored ? " monitored" : ""));
  }
  std::vector<std::string> lines;
};

TEST_F(ModulesTest, LogFunctionsHandTheirCallsToTheLogger) {
  // From the cases: a lone argument is the message at level 4. A fractional level such as 5.9
  // becomes 5, and the text "NaN" as level becomes 0 with 7 printed as the message. The silent
  // variant adds silent, and the unmonitored variant drops monitored. Of the four extra arguments
  // only "a", 2 and true reach the delegate, as text.
  const struct {
    const char* program;
    const char* outcome;
    std::vector<std::string> lines;
  } cases[] = {
      {"(call (get \"log\") \"log\" (array \"hello\"))", "undefined", {"4 hello monitored"}},
      {"(call (get \"log\") \"log\" (array 6 \"m\"))", "undefined", {"6 m monitored"}},
      {"(call (prop (get \"log\") \"silent\") \"log\" (array 6 \"m\"))", "undefined", {"6 m silent monitored"}},
      {"(call (prop (get \"log\") \"unmonitored\") \"log\" (array 6 \"m\"))", "undefined", {"6 m"}},
      {"(call (get \"log\") \"log\" (array 5.9 \"m\" \"a\" 2 true \"d\"))", "undefined", {"5 m [a] [2] [true] monitored"}},
      {"(call (get \"log\") \"log\" (array \"NaN\" 7))", "undefined", {"0 7 monitored"}},
      {"(call (get \"log\") \"log\" (array))", "error glint 9", {}},
      {"(call (get \"log\") \"log\" (array (list (+ 1)) \"m\"))", "error glint 5", {}},
      {"(call (get \"log\") \"log\" (array 1 \"m\" (list (+ 1))))", "error glint 5", {}},
      {"($log (+ 1))", "undefined", {}},
  };
  for (const auto& c : cases) {
    // The creator lambda copies this shared_ptr, so the module and the test read the same
    // recorder.
    auto logger = std::make_shared<RecordingLogger>();
    QZMPRuntime runtime;
    runtime.setModuleCreator([logger] { return QZMPRuntimeValue(QZMPMessageLogger(logger)); }, "internal.logger");
    EXPECT_EQ(run(runtime, {"(const \"log\" ($require \"internal.logger\"))", c.program}), c.outcome) << c.program;
    EXPECT_EQ(logger->lines, c.lines) << c.program;
  }
}

// The monitor level depends on both the program's level and the variant used. Level 5 maps to 4
// plain, 5 silent and 3 unmonitored. Level 6 maps to 1, 2 and 0. No level, 1 and -2 all give 6.
TEST_F(ModulesTest, ProgramLinesReachTheMonitorAtTheirMappedLevel) {
  const struct {
    const char* call;
    std::int64_t level;
  } cases[] = {
      {"(call (get \"log\") \"log\" (array \"m\"))", 6},
      {"(call (get \"log\") \"log\" (array 2 \"m\"))", 8},
      {"(call (get \"log\") \"log\" (array 3 \"m\"))", 7},
      {"(call (get \"log\") \"log\" (array 5 \"m\"))", 4},
      {"(call (prop (get \"log\") \"silent\") \"log\" (array 5 \"m\"))", 5},
      {"(call (prop (get \"log\") \"unmonitored\") \"log\" (array 5 \"m\"))", 3},
      {"(call (get \"log\") \"log\" (array 6 \"m\"))", 1},
      {"(call (prop (get \"log\") \"silent\") \"log\" (array 6 \"m\"))", 2},
      {"(call (prop (get \"log\") \"unmonitored\") \"log\" (array 6 \"m\"))", 0},
      {"(call (get \"log\") \"log\" (array 1 \"m\"))", 6},
      {"(call (get \"log\") \"log\" (array -2 \"m\"))", 6},
  };
  for (const auto& c : cases) {
    // Clearing first means linesWithCode sees only this case's line. The ASSERT on size guards the
    // lines[0] reads that follow.
    clearMonitorLines();
    QZMPRuntime runtime;
    runtime.setModuleCreator(
        [] { return QZMPRuntimeValue(QZMPMessageLogger(std::make_shared<QZMGlintLogger>())); }, "internal.logger");
    EXPECT_EQ(run(runtime, {"(const \"log\" ($require \"internal.logger\"))", c.call}), "undefined") << c.call;
    const std::vector<testkit::MonitorLine> lines = linesWithCode(kQZMGlintLogMessageCode);
    ASSERT_EQ(lines.size(), 1u) << c.call;
    EXPECT_EQ(lines[0].level, c.level) << c.call;
    EXPECT_EQ(lines[0].message, "m") << c.call;
  }

  clearMonitorLines();
  QZMPRuntime runtime;
  runtime.setModuleCreator([] { return QZMPRuntimeValue(QZMPMessageLogger(std::make_shared<QZMGlintLogger>())); },
                           "internal.logger");
  // Four context items go in after the message.
  EXPECT_EQ(run(runtime, {"(call ($require \"internal.logger\") \"log\" (array 4 \"m\" \"a\" \"b\" \"c\" \"d\"))"}),
            "undefined");
  const std::vector<testkit::MonitorLine> lines = linesWithCode(kQZMGlintLogMessageCode);
  ASSERT_EQ(lines.size(), 1u);
  // Only the first three context items reach the monitor line.
  EXPECT_EQ(lines[0].contexts, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace

}  // namespace modules_test
