/*
 * Tests the base library: log line format and threshold, abseil's raw log routed through the base
 * log, capture of the first fatal message, BASE_CHECK, Status helpers with source locations, the
 * early-return macros, down_cast and module initializers. Tests that lower or raise the global
 * minimum severity set it back to kInfo before ending, so later tests see the default threshold.
 * Death tests run the failing code in a child process and match its stderr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/base/internal/raw_logging.h>

#include <string>
#include <thread>
#include <vector>

#include "base/abseil_hooks.h"
#include "base/casts.h"
#include "base/check.h"
#include "base/log.h"
#include "base/module_initializer.h"
#include "base/status.h"
#include "testing/LogCapture.h"

namespace base {

namespace base_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A severity letter, four digits, a time with microseconds, then a space-padded number and a
// space.
constexpr char kPrefixPattern[] = "[IWEF][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ ";

TEST(Log, LinesCarryThePrefixAndRespectTheThreshold) {
  testkit::LogCapture capture;
  LogMessage(absl::LogSeverity::kWarning, "/some/where/widget.cc", 42, "hello");
  SetMinLogSeverity(absl::LogSeverity::kError);
  // Below the kError threshold, so it produces no line; the capture expects exactly two.
  LogMessage(absl::LogSeverity::kWarning, "widget.cc", 43, "dropped");
  LogMessage(absl::LogSeverity::kError, "C:\\src\\gadget.cc", 7, "kept");
  SetMinLogSeverity(absl::LogSeverity::kInfo);

  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the file's base name is kept; the gadget line shows backslash paths are cut the same way
  // as slash paths.
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kPrefixPattern) + "widget\\.cc:42\\] hello"));
  EXPECT_EQ(lines[0][0], 'W');
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kPrefixPattern) + "gadget\\.cc:7\\] kept"));
  EXPECT_EQ(lines[1][0], 'E');
}

TEST(Log, AbseilInternalMessagesGoThroughTheLogWithTheirSeverityClamped) {
  struct Case {
    int severity;
    char letter;
  } cases[] = {{-2, 'I'}, {0, 'I'}, {1, 'W'}, {2, 'E'}, {9, 'E'}};
  for (const Case& c : cases) {
    testkit::LogCapture capture;
    // Through abseil's hook, so this also shows it was installed at start.
    absl::raw_logging_internal::internal_log_function(static_cast<absl::LogSeverity>(c.severity), "lib/x.cc", 5,
                                                      "internal");
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.severity;
    EXPECT_EQ(lines[0][0], c.letter) << c.severity;
    EXPECT_THAT(lines[0], HasSubstr(" x.cc:5] internal"));
  }
}

TEST(Log, RawLogPrefixHookWritesThePrefixOrSuppresses) {
  char storage[128];
  char* cursor = storage;
  int left = sizeof(storage);
  // The hook writes the prefix at the cursor and advances it, shrinking `left` by the same count.
  ASSERT_TRUE(internal::RawLogPrefixHook(absl::LogSeverity::kInfo, "a/b/raw.cc", 9, &cursor, &left));
  const std::string prefix(storage, cursor);
  EXPECT_THAT(prefix, MatchesRegex(std::string(kPrefixPattern) + "raw\\.cc:9\\] "));
  EXPECT_EQ(left, static_cast<int>(sizeof(storage) - prefix.size()));

  SetMinLogSeverity(absl::LogSeverity::kWarning);
  cursor = storage;
  left = sizeof(storage);
  // Below the threshold the hook returns false and leaves the cursor where it was; a fatal
  // severity still passes.
  EXPECT_FALSE(internal::RawLogPrefixHook(absl::LogSeverity::kInfo, "raw.cc", 9, &cursor, &left));
  EXPECT_EQ(cursor, storage);
  EXPECT_TRUE(internal::RawLogPrefixHook(absl::LogSeverity::kFatal, "raw.cc", 9, &cursor, &left));
  SetMinLogSeverity(absl::LogSeverity::kInfo);
}

TEST(LogDeathTest, RawFatalMessagesUseTheBasePrefixAndStop) {
  // The raw log goes through the prefix hook, so the line has the base format, and FATAL ends the
  // process.
  EXPECT_DEATH(ABSL_RAW_LOG(FATAL, "raw trouble %d", 7), "F[0-9]{4} .*base_test\\.cpp:[0-9]+\\] raw trouble 7");
}

class FatalCapture : public ::testing::Test {
 protected:
  // The captured fatal message is process-wide and keeps only the first one, so it is cleared
  // before and after each test.
  void SetUp() override { internal::ResetFatalMessageForTesting(); }
  void TearDown() override { internal::ResetFatalMessageForTesting(); }
};

// 600 x's are cut to 511 plus a newline, a text already ending in one newline keeps it, and a
// second trailing newline is dropped.
TEST_F(FatalCapture, KeepsTheFirstMessageCutTo511BytesAndANewline) {
  struct Case {
    std::string text;
    std::string captured;
  } cases[] = {
      {"short", "short\n"},
      {"ends in newline\n", "ends in newline\n"},
      {"two newlines\n\n", "two newlines\n"},
      {"", "\n"},
      {std::string(600, 'x'), std::string(511, 'x') + "\n"},
      {std::string(511, 'y') + "\n", std::string(511, 'y') + "\n"},
  };
  for (const Case& c : cases) {
    internal::ResetFatalMessageForTesting();
    EXPECT_FALSE(FatalMessage().has_value());
    OnFatalLogMessage(c.text);
    ASSERT_TRUE(FatalMessage().has_value());
    EXPECT_EQ(*FatalMessage(), c.captured);
    EXPECT_TRUE(FatalMessageSeen());
  }
  // Once a message is held, later ones are ignored: the size stays 511 + 1 = 512 from the last
  // case.
  OnFatalLogMessage("a later message");
  EXPECT_EQ(FatalMessage()->size(), 512u);
}

TEST_F(FatalCapture, ConcurrentMessagesNeverMix) {
  std::vector<std::thread> threads;
  for (char letter = 'a'; letter < 'a' + 8; ++letter) {
    threads.emplace_back([letter] { OnFatalLogMessage(std::string(400, letter)); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(FatalMessage().has_value());
  const std::string captured(*FatalMessage());
  // Whichever thread wins, the result is one thread's 400 letters plus a newline, never letters
  // from two threads.
  ASSERT_EQ(captured.size(), 401u);
  EXPECT_EQ(captured, std::string(400, captured[0]) + "\n");
}

TEST(CheckDeathTest, FailedChecksStopWithTheConditionAndMessage) {
  EXPECT_DEATH(BASE_CHECK(1 + 1 == 3, "arithmetic is off"),
               "F[0-9]{4} .*base_test\\.cpp:[0-9]+\\] Check 1 \\+ 1 == 3 failed: arithmetic is off");
  const int n = -4;
  // With no message given, nothing follows "failed: " before the newline.
  EXPECT_DEATH(BASE_CHECK(n >= 0), "Check n >= 0 failed: \n");
}

TEST(Check, MessageIsBuiltOnlyOnFailure) {
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("never");
  };
  // The message argument is evaluated only when the check fails; here the condition holds, so
  // built stays 0.
  BASE_CHECK(built == 0, message());
  EXPECT_EQ(built, 0);
}

TEST(Status, ErrorsCarryTheirSourceLocationBesideTheMessage) {
  // The error is created on the next line, so the location it records must name exactly that line.
  const int line = __LINE__ + 1;
  const absl::Status internal = InternalError("Encryption failed.");
  EXPECT_EQ(internal.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(internal.message(), "Encryption failed.");
  EXPECT_EQ(SourceLocationOf(internal), "base/base_test.cpp:" + std::to_string(line));

  const absl::Status invalid = InvalidArgumentError("Key size is invalid.");
  EXPECT_EQ(invalid.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(SourceLocationOf(invalid).value_or(""), MatchesRegex("base/base_test\\.cpp:[0-9]+"));

  // An OK status stays OK and carries no location.
  EXPECT_TRUE(WithSourceLocation(absl::OkStatus()).ok());
  EXPECT_FALSE(SourceLocationOf(absl::OkStatus()).has_value());
}

absl::StatusOr<int> Half(int value) {
  if (value % 2 != 0) return InvalidArgumentError("odd");
  return value / 2;
}

// Quarter(12) halves to 6 and then 3. Quarter(6) fails on the second halving of 3, Quarter(10) on
// the first halving of 5, and Quarter(800) reaches 200, which is over 100.
absl::StatusOr<int> Quarter(int value) {
  BASE_ASSIGN_OR_RETURN(int half, Half(value));
  BASE_ASSIGN_OR_RETURN(half, Half(half));
  BASE_RETURN_IF_ERROR(half > 100 ? InternalError("too big") : absl::OkStatus());
  return half;
}

TEST(Status, EarlyReturnMacrosPassValuesAndErrors) {
  EXPECT_EQ(Quarter(12).value(), 3);
  EXPECT_EQ(Quarter(6).status().message(), "odd");
  EXPECT_EQ(Quarter(10).status().message(), "odd");
  EXPECT_EQ(Quarter(800).status().message(), "too big");
}

struct Shape {
  virtual ~Shape() = default;
};
struct Circle : Shape {};
struct Square : Shape {};

TEST(CastsDeathTest, DownCastChecksTheActualType) {
  Circle circle;
  Shape* shape = &circle;
  EXPECT_EQ(down_cast<Circle*>(shape), &circle);
  // A null pointer casts to null without dying.
  EXPECT_EQ(down_cast<const Circle*>(static_cast<const Shape*>(nullptr)), nullptr);
  EXPECT_EQ(&down_cast<Circle&>(*shape), &circle);
  // On a wrong target type, the failure message names the object's actual dynamic type.
  EXPECT_DEATH(down_cast<Square*>(shape),
               "casts:14\\] .*down_cast.*Square.*: down_cast failed \\(actual type = base::.*Circle\\)");
}

std::vector<std::string>& Ran() {
  // Never freed, so the list stays valid however late an initializer runs.
  static auto* ran = new std::vector<std::string>;
  return *ran;
}
void RunZeta() { Ran().push_back("zeta"); }
void RunAlpha() { Ran().push_back("alpha"); }
void RunMid() { Ran().push_back("mid"); }

// Registered during static initialization in this order; the test expects them to run in
// registration order, not sorted by name.
const ModuleInitializer zeta_initializer("test_order", "zeta", &RunZeta);
const ModuleInitializer alpha_initializer("test_order", "alpha", &RunAlpha);
const ModuleInitializer mid_initializer("test_order", "mid", &RunMid);

TEST(ModuleInitializer, RunInRegistrationOrderOnceAndLateOnesAreReported) {
  EXPECT_FALSE(zeta_initializer.done());
  RunModuleInitializers("test_order");
  EXPECT_THAT(Ran(), ::testing::ElementsAre("zeta", "alpha", "mid"));
  EXPECT_TRUE(zeta_initializer.done() && alpha_initializer.done() && mid_initializer.done());
  // A second run of the same group runs nothing again: the list still has three entries.
  RunModuleInitializers("test_order");
  EXPECT_EQ(Ran().size(), 3u);

  testkit::LogCapture capture;
  // Registered after its group has already run, so a warning is logged and it stays pending until
  // the next run of the group.
  static const ModuleInitializer late("test_order", "late", &RunMid);
  EXPECT_TRUE(capture.contains(
      "Registering initializer 'late' too late: some initializers of type 'test_order' have executed"));
  EXPECT_FALSE(late.done());
  RunModuleInitializers("test_order");
  EXPECT_TRUE(late.done());
}

TEST(ModuleInitializerDeathTest, ASecondInitializerUnderOneNameStops) {
  // A second initializer under the name "alpha" fails the uniqueness check.
  EXPECT_DEATH(
      { static const ModuleInitializer again("test_order", "alpha", &RunAlpha); },
      "Check idata->initializer_obj == init failed: There is more than one initializer with name 'alpha'");
}

TEST(ModuleInitializerDeathTest, FlagModulesRequireTheParsingMarks) {
  // The "module" group needs both parse marks: without the first it dies, with only the first it
  // dies on the second, and with both it runs and exits 0.
  EXPECT_DEATH(RunModuleInitializers("module"),
               "Check doing_command_line_flags_parsing failed: Can't call "
               "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsing\\): InitDralix does it for you\\.");
  EXPECT_DEATH(
      {
        SetDoingCommandLineFlagsParsing(true);
        RunModuleInitializers("module");
      },
      "Check after_command_line_flags_parsing failed: Can't call "
      "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitDralix does it for you\\.");
  EXPECT_EXIT(
      {
        SetDoingCommandLineFlagsParsing(true);
        SetAfterCommandLineFlagsParsing(true);
        RunModuleInitializers("module");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace base_test

}  // namespace base
