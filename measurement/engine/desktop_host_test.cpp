// A host program run the way a user runs it on a desktop: a process of its
// own whose command line carries the SDK's launch arguments, with no
// life-cycle code, ending by returning from main, exit, exit on another
// thread or in a static destructor. What it logged is in the database
// afterwards, it had a session however short it lived, its settings reached
// disk for the next run, and ending from inside the SDK or with the worker
// queue blocked still ends it. Every call it made is in exactly one place,
// by its own count: stored, counted in the exit's one line of what it left
// unwritten, or refused and counted in a line of refusals; nothing is
// written after the exit's account closes, and no such line is lost however
// the monitor's queue stands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measurement/engine/EngineTestKit.h"
#include "measurement/engine/testing/PowerCutLog.h"
#include "measurement/engine/testing/SqliteFile.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryHome.h"

namespace desktop_host_test {

#if !defined(TOLV_DESKTOP_HOST) || !defined(TOLV_DESKTOP_HOST_RECORDED)
#error "TOLV_DESKTOP_HOST and TOLV_DESKTOP_HOST_RECORDED name the host programs"
#endif

namespace {

using HostRun = testkit::ChildRun;

// Runs host programs at the same time on one home, each with its own
// arguments, and gathers what each said (standard output and error together:
// the SDK's log lines).
std::vector<HostRun> runHostsTogether(const testkit::TemporaryHome& home,
                                      const std::vector<std::vector<std::string>>& argumentLists) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& arguments : argumentLists) {
    commands.push_back({TOLV_DESKTOP_HOST});
    commands.back().insert(commands.back().end(), arguments.begin(), arguments.end());
  }
  return testkit::runTogether(commands, home.environment());
}

HostRun runHost(const testkit::TemporaryHome& home, const std::vector<std::string>& arguments) {
  return runHostsTogether(home, {arguments}).front();
}

// The same with standard error a pipe that nobody reads until the host has
// ended: `endedUnread` says whether it ended so, within a minute.
struct UnreadLogRun {
  HostRun run;
  bool endedUnread = false;
};

UnreadLogRun runHostWithItsLogUnread(const testkit::TemporaryHome& home, const std::vector<std::string>& arguments) {
  UnreadLogRun result;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  // As small as a pipe gets, a page: what debug mode logs before the exit
  // fills it.
  (void)::fcntl(err[1], F_SETPIPE_SZ, 4096);
  std::vector<std::string> command = {TOLV_DESKTOP_HOST};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const testkit::Exec exec(command, home.environment());
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    exec.replaceProcess();
  }
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  };
  // Standard output holds the host's one line, which its pipe takes whole.
  for (int i = 0; i < 6000; ++i) {
    if (::waitpid(child, &result.run.status, WNOHANG) == child) {
      result.endedUnread = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain(err[0], result.run.output);
  drain(out[0], result.run.output);
  ::close(out[0]);
  ::close(err[0]);
  if (!result.endedUnread) ::waitpid(child, &result.run.status, 0);
  return result;
}

// How long the SDK's exit took by the host's word, or -1.
long long exitMilliseconds(const std::string& output) {
  std::smatch took;
  if (!std::regex_search(output, took, std::regex("host: the SDK's exit took ([0-9]+) ms"))) return -1;
  return std::stoll(took[1].str());
}

// The stored raw events: name, the "seq" parameter if any, the app ID of
// the metadata they were stored with, and their session: the "_sid" and
// "_sno" parameters ("_s", or filled in afterwards) or else the session user
// properties of their metadata.
struct StoredEvent {
  std::string name;
  std::optional<std::int64_t> sequence;
  std::string appID;
  std::optional<std::int64_t> sessionID;
  std::optional<std::int64_t> sessionNumber;
};

struct StoredMetadata {
  std::string appID;
  std::map<std::string, std::int64_t> intUserAttributes;
};

std::vector<StoredEvent> storedEvents() {
  testkit::SqliteFile db(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
  EXPECT_NE(db.handle, nullptr);
  std::vector<StoredEvent> events;
  if (!db.handle) return events;
  std::map<std::string, StoredMetadata> metadata;
  for (auto& row : db.rows("SELECT metadata_fingerprint, metadata FROM raw_events_metadata")) {
    auto bundle = QZMPBMeasurementBundle::initWithBuffer(
        std::span(reinterpret_cast<const std::uint8_t*>(row[1].data()), row[1].size()));
    if (!bundle) continue;
    StoredMetadata& entry = metadata[row[0]];
    entry.appID = NANOGetString(bundle.get(), QZMPBMeasurementBundle::kAppId).value_or("");
    for (const auto& attribute : NANOGetArray<QZMPBUserAttribute>(bundle.get(), QZMPBMeasurementBundle::kUserAttributes)
                                     .value_or(std::vector<std::shared_ptr<QZMPBUserAttribute>>())) {
      auto name = NANOGetString(attribute.get(), QZMPBUserAttribute::kName);
      if (name && NANOHasField(attribute.get(), QZMPBUserAttribute::kIntValue)) {
        entry.intUserAttributes[*name] = NANOGetInt64(attribute.get(), QZMPBUserAttribute::kIntValue);
      }
    }
  }
  for (auto& row : db.rows("SELECT name, data, metadata_fingerprint FROM raw_events ORDER BY rowid")) {
    auto event = QZMPBEvent::initWithBuffer(std::span(reinterpret_cast<const std::uint8_t*>(row[1].data()), row[1].size()));
    EXPECT_NE(event, nullptr) << row[0];
    const StoredMetadata& context = metadata[row[2]];
    auto fromMetadata = [&](const char* name) -> std::optional<std::int64_t> {
      auto it = context.intUserAttributes.find(name);
      if (it == context.intUserAttributes.end()) return std::nullopt;
      return it->second;
    };
    StoredEvent stored{row[0], std::nullopt, context.appID, fromMetadata("_sid"), fromMetadata("_sno")};
    if (event) {
      stored.sequence = testkit::intParameter(*event, "seq");
      if (auto sessionID = testkit::intParameter(*event, "_sid")) stored.sessionID = sessionID;
      if (auto sessionNumber = testkit::intParameter(*event, "_sno")) stored.sessionNumber = sessionNumber;
    }
    events.push_back(std::move(stored));
  }
  // Nothing went to the upload queue: nothing is uploaded at exit.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM queue"), (std::vector<std::vector<std::string>>{{"0"}}));
  return events;
}

std::size_t countNamed(const std::vector<StoredEvent>& events, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const StoredEvent& event) { return event.name == name; }));
}

// What a run left in its database: raw events of the app's names and of the
// SDK's own (names beginning "_"), and the host's user properties.
struct Stored {
  std::int64_t appEvents = 0;
  std::int64_t sdkEvents = 0;
  std::int64_t userProperties = 0;
};

// Only the rows written after the one of the given row ID, when given: rows
// get IDs above every earlier one.
Stored storedRows(std::int64_t afterRowID = 0) {
  const std::string path = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  // A run whose engine never started made no database.
  if (!std::filesystem::exists(path)) return {};
  testkit::SqliteFile db(path);
  EXPECT_NE(db.handle, nullptr);
  if (!db.handle) return {-1, -1, -1};
  Stored stored;
  const std::string query = "SELECT name FROM raw_events WHERE rowid > " + std::to_string(afterRowID);
  for (auto& row : db.rows(query.c_str())) ++(row[0].starts_with('_') ? stored.sdkEvents : stored.appEvents);
  stored.userProperties =
      static_cast<std::int64_t>(db.rows("SELECT name FROM user_attributes WHERE name IN ('plan', 'tier')").size());
  return stored;
}

using Tally = std::array<std::int64_t, 4>;
enum { kApp, kUserProperty, kOther, kSDK };

// What a run said as it ended: the exit's count of what it left unwritten,
// the sum of its lines of refused calls, and the host's own count of its
// calls beside the SDK's count of its own events.
struct Report {
  Tally counted{};
  Tally refused{};
  std::int64_t countedLines = 0;
  std::int64_t refusalLines = 0;
  Tally hostCalls{-1, -1, -1, -1};
  std::int64_t sdkAccepted = -1;
  // Other calls the SDK took on (their work handed over, or done at once).
  std::int64_t otherTaken = -1;
};

const std::regex kCountedLine(
    "I-ACS023297\\] Data loss\\. Not written before the process ended\\. App events, user properties, SDK events: "
    "([0-9]+), ([0-9]+), ([0-9]+)");
const std::regex kRefusalLine(
    "I-ACS025022\\] Analytics has stopped: the process is ending\\. Calls refused\\. App events, user properties, "
    "other calls, SDK events: ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)");

// Refused while too many calls waited to be written: a line per spell.
const std::regex kRefusedWhileFullLine(
    "I-ACS025023\\] Data loss\\. Refused while too many calls waited to be written\\. App events, user properties, "
    "other calls, SDK events: ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)");

Report reportOf(const HostRun& run) {
  Report report;
  auto number = [](const std::ssub_match& match) { return std::stoll(match.str()); };
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), kRefusedWhileFullLine);
       it != std::sregex_iterator(); ++it) {
    for (int kind = 0; kind < 4; ++kind) report.refused[kind] += number((*it)[kind + 1]);
  }
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), kCountedLine); it != std::sregex_iterator();
       ++it) {
    report.counted = {number((*it)[1]), number((*it)[2]), 0, number((*it)[3])};
    ++report.countedLines;
  }
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), kRefusalLine); it != std::sregex_iterator();
       ++it) {
    for (int kind = 0; kind < 4; ++kind) report.refused[kind] += number((*it)[kind + 1]);
    ++report.refusalLines;
  }
  std::smatch match;
  if (std::regex_search(run.output, match,
                        std::regex("host: app events ([0-9]+), user properties ([0-9]+), other calls ([0-9]+); sdk "
                                   "events accepted ([0-9]+), other calls taken ([0-9]+)"))) {
    report.hostCalls = {number(match[1]), number(match[2]), number(match[3]), 0};
    report.sdkAccepted = number(match[4]);
    report.otherTaken = number(match[5]);
  }
  return report;
}

// Every call the host made is stored, counted as unwritten or refused, and
// each of the SDK's own events is stored or counted. The host's calls after
// the exit (one of each kind) are among the refused. Reads the home as the
// next run would.
Report expectEveryCallInOnePlace(testkit::TemporaryHome& home, const Stored& before, const HostRun& run,
                                 std::int64_t afterRowID = 0) {
  Report report = reportOf(run);
  home.relaunch();
  Stored stored = storedRows(afterRowID);
  stored.appEvents -= before.appEvents;
  stored.sdkEvents -= before.sdkEvents;
  EXPECT_GE(report.hostCalls[kApp], 0) << run.output;
  EXPECT_LE(report.countedLines, 1) << "one line at most";
  EXPECT_EQ(stored.appEvents + report.counted[kApp] + report.refused[kApp], report.hostCalls[kApp])
      << "stored " << stored.appEvents << ", counted " << report.counted[kApp] << ", refused "
      << report.refused[kApp] << "\n"
      << run.output;
  EXPECT_EQ(stored.userProperties + report.counted[kUserProperty] + report.refused[kUserProperty],
            report.hostCalls[kUserProperty])
      << run.output;
  EXPECT_EQ(report.otherTaken + report.refused[kOther], report.hostCalls[kOther]) << run.output;
  EXPECT_EQ(stored.sdkEvents + report.counted[kSDK], report.sdkAccepted) << run.output;
  EXPECT_GE(report.refused[kApp], 1) << "the call made after the exit";
  EXPECT_GE(report.refused[kUserProperty], 1) << "the call made after the exit";
  return report;
}

TEST(DesktopHost, LaunchArgumentsOnTheCommandLineSwitchDebugLogging) {
  struct Case {
    std::vector<std::string> launchArguments;
    const char* hint;
  } cases[] = {
      {{}, "To enable debug logging set the following application argument: -ZNHAnalyticsDebugEnabled"},
      {{"-ZNHAnalyticsDebugEnabled"},
       "To disable debug logging set the following application argument: -noZNHAnalyticsDebugEnabled"},
      // Switching off wins.
      {{"-ZNHAnalyticsDebugEnabled", "-noZNHAnalyticsDebugEnabled"},
       "To enable debug logging set the following application argument: -ZNHAnalyticsDebugEnabled"},
  };
  for (const Case& c : cases) {
    testkit::TemporaryHome home;
    std::vector<std::string> arguments = {"burst", "0"};
    arguments.insert(arguments.end(), c.launchArguments.begin(), c.launchArguments.end());
    HostRun run = runHost(home, arguments);
    SCOPED_TRACE(testing::PrintToString(c.launchArguments));
    EXPECT_TRUE(run.exitedWith(0)) << run.output;
    EXPECT_NE(run.output.find(c.hint), std::string::npos) << run.output;
  }
}

TEST(DesktopHost, ReturningFromMainDuringABurstWritesEveryAcceptedEvent) {
  testkit::TemporaryHome home;
  const std::int64_t count = 150;
  HostRun run = runHost(home, {"burst", std::to_string(count)});
  ASSERT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_EQ(run.output.find("Data loss"), std::string::npos) << run.output;
  EXPECT_EQ(expectEveryCallInOnePlace(home, {}, run).counted, Tally{});

  std::vector<std::int64_t> sequences;
  for (const StoredEvent& event : storedEvents()) {
    if (event.name == "burst") sequences.push_back(event.sequence.value_or(-1));
  }
  ASSERT_EQ(sequences.size(), static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) EXPECT_EQ(sequences[static_cast<std::size_t>(i)], i);
}

TEST(DesktopHost, AHostThatReturnsRightAfterLoggingGetsASessionAndItsEngagementUnderItsOwnIdentifier) {
  // It ends long before its start-up could have finished on its own.
  testkit::TemporaryHome home;
  HostRun run = runHost(home, {"session"});
  ASSERT_TRUE(run.exitedWith(0)) << run.output;
  expectEveryCallInOnePlace(home, {}, run);

  auto events = storedEvents();
  ASSERT_EQ(countNamed(events, "_s"), 1u);
  auto start = std::find_if(events.begin(), events.end(), [](const StoredEvent& event) { return event.name == "_s"; });
  ASSERT_TRUE(start->sessionID && start->sessionNumber);
  EXPECT_EQ(*start->sessionNumber, 1);
  auto ping = std::find_if(events.begin(), events.end(), [](const StoredEvent& event) { return event.name == "ping"; });
  ASSERT_NE(ping, events.end());
  EXPECT_EQ(ping->sessionID, start->sessionID);
  EXPECT_EQ(ping->sessionNumber, start->sessionNumber);
  // The engagement reported when the platform ends the app at the normal exit.
  EXPECT_TRUE(std::any_of(ping, events.end(), [](const StoredEvent& event) { return event.name == "_e"; }));
  for (const StoredEvent& event : events) {
    EXPECT_EQ(event.appID, "com.tolv.host.measurement-desktop-host") << event.name;
  }
}

TEST(DesktopHost, ShortRunsOnOneDataHomeContinueTheSessionOfTheFirst) {
  // Each run's clock stands still, so its settings reach disk only as it
  // exits, however long it lives.
  testkit::TemporaryHome home;
  const int runs = 4;
  for (int i = 0; i < runs; ++i) {
    home.relaunch();
    const Stored before = storedRows();
    HostRun run = runHost(home, {"session-still-clock"});
    ASSERT_TRUE(run.exitedWith(0)) << "run " << i << "\n" << run.output;
    SCOPED_TRACE(i);
    expectEveryCallInOnePlace(home, before, run);
  }

  home.relaunch();
  auto events = storedEvents();
  // Well within the session timeout: one session, begun by the first run.
  ASSERT_EQ(countNamed(events, "_s"), 1u);
  EXPECT_EQ(countNamed(events, "_f"), 1u);
  auto start = std::find_if(events.begin(), events.end(), [](const StoredEvent& event) { return event.name == "_s"; });
  ASSERT_TRUE(start->sessionID);
  EXPECT_EQ(start->sessionNumber, 1);
  ASSERT_EQ(countNamed(events, "ping"), static_cast<std::size_t>(runs));
  for (const StoredEvent& event : events) {
    if (event.name != "ping") continue;
    EXPECT_EQ(event.sessionID, start->sessionID);
    EXPECT_EQ(event.sessionNumber, 1);
  }

  // What the next run reads: the session's number, and no load time left by
  // the first run's start-up.
  auto settings = foundation::readPropertyListDictionary(QZMApplicationSupportPlistPath("com.dralix.dxv.measurement"));
  ASSERT_TRUE(settings.ok()) << settings.error().description;
  auto number = settings->find("/dralix/measurement/session_number");
  ASSERT_NE(number, settings->end());
  EXPECT_EQ(number->second.int64Value(), 1);
  EXPECT_EQ(settings->count("/dralix/measurement/load_timestamp"), 0u);
}

TEST(DesktopHost, EndingTheProcessFromInsideTheSDKDoesNotWaitForItself) {
  // The listener runs on the facade's queue, the interceptor on the worker
  // queue; the exit handling must wait for neither, however long it may.
  for (const char* mode : {"exit-in-listener", "exit-in-interceptor"}) {
    SCOPED_TRACE(mode);
    testkit::TemporaryHome home;
    HostRun run = runHost(home, {mode});
    EXPECT_TRUE(run.exitedWith(0)) << run.output;
    expectEveryCallInOnePlace(home, {}, run);
  }
}

TEST(DesktopHost, AHostWhoseSDKMadeARequestEndsWithNoThreadLeftBehind) {
  // The request's thread has ended by then; one left unjoined is a thread
  // leak that ThreadSanitizer reports at the end, failing the run. The
  // experiments' endpoint is named, on a port where nothing listens, so the
  // request gets a thread and a connection of its own.
  testkit::TemporaryHome home;
  const std::string endpoints = home.root() + "/endpoints.json";
  ASSERT_TRUE(foundation::writeFileAtomically(endpoints, std::string("{\"experiments\": \"https://127.0.0.1:1\"}")).ok());
  testkit::Environment environment = home.environment();
  environment.push_back({"TOLV_ENDPOINTS_FILE", endpoints});
  HostRun run = testkit::runChild({TOLV_DESKTOP_HOST, "experiments-fetch"}, environment);
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_NE(run.output.find("Network fetch failed. Will retry later"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("127.0.0.1 port 1"), std::string::npos) << run.output;
}

// With no endpoint named, the roads that reach the network (the
// configuration fetch at the start, the experiments fetch) fail before any
// lookup: the process makes no network call at all, DNS included, as
// strace sees it.
TEST(DesktopHost, AHostWithNoEndpointsNamedMakesNoNetworkCallAtAll) {
  const char* strace = "/usr/bin/strace";
  ASSERT_EQ(::access(strace, X_OK), 0) << "strace is missing: scripts/setup installs it";
  testkit::TemporaryHome home;
  const std::string calls = home.root() + "/network-calls";
  testkit::Environment environment = home.environment();
  // The leak check cannot run under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"});
  HostRun run = testkit::runChild({strace, "-f", "-qq", "-e", "trace=network", "-o", calls, TOLV_DESKTOP_HOST,
                                   "experiments-fetch", "-ZNHAnalyticsDebugEnabled"},
                                  environment);
  ASSERT_TRUE(run.exitedWith(0)) << run.output;
  for (const char* endpoint : {"measurement", "experiments"}) {
    EXPECT_NE(run.output.find(std::string("no endpoint is configured for this request (its host ") + endpoint +
                              ".endpoints.invalid"),
              std::string::npos)
        << "no request of the " << endpoint << " endpoint was made\n" << run.output;
  }
  auto traced = foundation::readFile(calls);
  ASSERT_TRUE(traced.ok()) << "strace wrote nothing\n" << run.output;
  EXPECT_EQ(std::string(traced->begin(), traced->end()), "") << "network calls were made";
}

TEST(DesktopHost, ABlockedWorkerHoldsTheExitOnlyForItsBound) {
  testkit::TemporaryHome home;
  HostRun run = runHost(home, {"stuck"});
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  // The intercepted event, held by the blocked worker, is among them.
  EXPECT_GE(expectEveryCallInOnePlace(home, {}, run).counted[kApp], 1);
}

TEST(DesktopHost, CallsWaitingInAnyQueueAtTheExitAreCountedAndNeverWrittenAfterIt) {
  // Each host keeps calls waiting where the exit finds them, with the SDK's
  // own time bound; whatever the machine's speed, each is written or
  // counted. A held worker goes on once the exit is over, and what it then
  // handles writes nothing.
  struct Case {
    std::vector<std::string> arguments;
    // What the exit cannot have written: the closing engagement event waits
    // behind the same holder.
    Tally leastCounted;
  } cases[] = {
      // Behind the worker queue, held by a block of the host's.
      {{"worker-held", "40"}, {40, 0, 0, 1}},
      // The same, with a user property set behind the events.
      {{"property-held", "40"}, {40, 1, 0, 1}},
      // Behind a listener that never returns, on the facade's queue.
      {{"listener-asleep", "100"}, {100, 0, 0, 1}},
      // Before the start-up, which waits on the facade's queue: no engine
      // ever takes them.
      {{"before-startup", "100"}, {100, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    testkit::TemporaryHome home;
    HostRun run = runHost(home, c.arguments);
    ASSERT_TRUE(run.exitedWith(0)) << run.output;
    Report report = expectEveryCallInOnePlace(home, {}, run);
    for (int kind : {kApp, kUserProperty, kSDK}) EXPECT_GE(report.counted[kind], c.leastCounted[kind]) << kind;
    if (storedRows().appEvents > 0) {
      EXPECT_EQ(countNamed(storedEvents(), "burst"), 0u) << "every burst waits";
    }
    EXPECT_EQ(storedRows().userProperties, 0);
    if (c.arguments[0] == "before-startup") {
      EXPECT_EQ(report.sdkAccepted, 0) << "no engine, so no event of its own";
    }
  }
}

// Threads log as fast as they can from the start-up on, through the exit,
// however the process ends. The lines of what was left unwritten and
// refused are written past the monitor's queue, also when that queue is
// held and full of other lines, which still reach the output.
TEST(DesktopHost, ThreadsLoggingThroughEveryEndingLoseNoCallWithoutAWord) {
  struct Case {
    std::string ending;
    int threads;
    bool monitorHeld;
  };
  std::vector<Case> cases;
  for (const char* ending : {"return", "exit", "exit-thread", "static"}) {
    for (int threads : {1, 2, 8, 32, 64}) cases.push_back({ending, threads, threads == 8});
  }
  std::string figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending + " " + std::to_string(c.threads) + (c.monitorHeld ? " monitor-held" : ""));
    testkit::TemporaryHome home;
    std::vector<std::string> arguments = {"flood", c.ending, std::to_string(c.threads)};
    if (c.monitorHeld) arguments.push_back("monitor-held");
    HostRun run = runHost(home, arguments);
    ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
    Report report = expectEveryCallInOnePlace(home, {}, run);
    // Refused after the exit's line too: the host's own calls after it, and
    // a static destructor's; one line at the exit and one at the very end.
    EXPECT_GE(report.refusalLines, 1);
    EXPECT_LE(report.refusalLines, 2);
    if (c.ending == "static") {
      EXPECT_GE(report.refused[kApp], 6);
    }
    if (c.monitorHeld) {
      std::smatch dropped;
      ASSERT_TRUE(std::regex_search(run.output, dropped,
                                    std::regex("I-ACS024008\\] Too many log lines at once\\. Lines dropped: ([0-9]+)")))
          << run.output.substr(0, 20000);
      EXPECT_GE(std::stoll(dropped[1].str()), 500);
      EXPECT_NE(run.output.find("I-ACS099001] A line of the host's: 0"), std::string::npos);
    }
    figures += (figures.empty() ? "" : ", ") + c.ending + " " + std::to_string(c.threads) + ": " +
               std::to_string(exitMilliseconds(run.output)) + " ms";
  }
  std::printf("[ figures  ] the SDK's exit under threads logging through it: %s\n", figures.c_str());
}

// Threads flood the SDK for seconds, beyond what any disk takes: what waits
// to be written stays within the SDK's bound (the host's heap grows no
// further than the bound and a margin; outside a sanitizer build the host
// also runs in 512 MiB or 1 GiB of address space, where allocations of any
// thread fail), the calls past it are refused at
// once and counted, and the host ends normally with every call stored,
// counted or refused, also when a listener calls exit in the middle of the
// flood.
TEST(DesktopHost, AFloodKeepsWhatWaitsWithinItsBoundAndEveryCallInOnePlace) {
  struct Case {
    int threads;
    bool exitInListener;
    // The address-space limit, outside a sanitizer build.
    const char* mebibytes;
  };
  for (const Case& c : {Case{1, false, "512"}, Case{8, false, "512"}, Case{64, false, "512"}, Case{8, true, "512"},
                        Case{8, false, "1024"}, Case{64, false, "1024"}}) {
    SCOPED_TRACE(std::to_string(c.threads) + (c.exitInListener ? " threads, exit in a listener, " : " threads, ") +
                 c.mebibytes + " MiB");
    testkit::TemporaryHome home;
    // An exit that never came would hold the test: the host is killed then.
    std::vector<std::string> command = {"/usr/bin/timeout", "-s", "KILL", "300", TOLV_DESKTOP_HOST, "flood-for", "3",
                                        std::to_string(c.threads), c.mebibytes};
    if (c.exitInListener) command.push_back("exit-in-listener");
    HostRun run = testkit::runChild(command, home.environment());
    ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
    Report report = expectEveryCallInOnePlace(home, {}, run);
    std::smatch grew;
    ASSERT_TRUE(std::regex_search(run.output, grew, std::regex("host: the heap grew at most (-?[0-9]+) bytes")))
        << run.output.substr(0, 20000);
    EXPECT_LE(std::stoll(grew[1].str()), QZMEventAccount::kMaxWaitingBytes + (std::int64_t{16} << 20));
    EXPECT_GT(report.hostCalls[kApp], 0);
    std::printf(
        "[ figures  ] %d threads%s, %s MiB: %lld calls, %lld refused, %lld counted at the exit, heap grew %s bytes\n",
                c.threads, c.exitInListener ? " (exit in a listener)" : "", c.mebibytes,
                static_cast<long long>(report.hostCalls[kApp]), static_cast<long long>(report.refused[kApp]),
                static_cast<long long>(report.counted[kApp]), grew[1].str().c_str());
  }
}

// A host whose log nobody reads while it ends, under 64 threads logging:
// its standard error is a pipe that fills, with the lines the exit writes
// itself (a thousand waiting for a held monitor queue, then the account's),
// or earlier with the lines of debug mode, which leave the worker or the
// monitor's queue waiting in it. The exit waits for the log only for its
// bound, and the host ends before anyone reads. How long the SDK's exit
// took is printed.
TEST(DesktopHost, AnExitWhoseLogNobodyReadsStillEnds) {
  const std::vector<std::string> cases[] = {
      {"flood", "exit", "64", "monitor-held"},
      {"flood", "exit", "64", "-ZNHAnalyticsDebugEnabled"},
      {"flood", "exit-thread", "64", "-ZNHAnalyticsDebugEnabled"},
  };
  std::string figures;
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[1] + " " + arguments.back());
    testkit::TemporaryHome home;
    UnreadLogRun ended = runHostWithItsLogUnread(home, arguments);
    EXPECT_TRUE(ended.endedUnread) << "the host ended only once its log was read";
    EXPECT_TRUE(ended.run.exitedWith(0)) << ended.run.output.substr(0, 2000);
    EXPECT_NE(ended.run.output.find("host: app events"), std::string::npos);
    figures += (figures.empty() ? "" : ", ") + arguments[1] + " " + arguments.back() + ": " +
               std::to_string(exitMilliseconds(ended.run.output)) + " ms";
  }
  std::printf("[ figures  ] the SDK's exit under 64 threads logging, its log unread: %s\n", figures.c_str());
}

// Threads that go on calling until the process has ended: what is refused
// after the exit is added up in the exit's line and in one more at the very
// end, never written call by call. (Calls refused after that last line are
// in none.)
TEST(DesktopHost, CallsRefusedUntilTheProcessHasEndedAreNeverLoggedOneByOne) {
  for (int threads : {8, 32}) {
    SCOPED_TRACE(threads);
    testkit::TemporaryHome home;
    HostRun run = runHost(home, {"flood", "exit", std::to_string(threads), "endless"});
    ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
    Report report = reportOf(run);
    EXPECT_GE(report.refusalLines, 1);
    EXPECT_LE(report.refusalLines, 2) << run.output.substr(0, 20000);
    // The host's own calls after the exit are among them.
    EXPECT_GE(report.refused[kApp], 1);
    EXPECT_GE(report.refused[kUserProperty], 1);
    EXPECT_GE(report.refused[kOther], 1);
  }
}

// The worker is inside the commit of an event's row when the exit closes the
// account, and writes it slowly: the close waits for it, so the row is on
// disk when the process ends. Counted as stored before it was, the row would
// be rolled back at the next open and be in no place.
TEST(DesktopHost, AnEventWhoseCommitIsUnderWayAtTheExitIsOnDiskWhenTheProcessEnds) {
  testkit::TemporaryHome home;
  HostRun run = runHost(home, {"commit-at-exit"});
  ASSERT_TRUE(run.exitedWith(0)) << run.output;
  expectEveryCallInOnePlace(home, {}, run);
  EXPECT_EQ(countNamed(storedEvents(), "held"), 1u);
}

// Threads log through the exit while the database holds as many events as it
// may: each event's commit also deletes the oldest row. The file is filled
// before the run with more rows than the run can write, so the run's own
// rows all stay, and they are counted once the process has ended and any
// journal it left has been rolled back. Every other run writes as on a slow
// disk, so that the exit mostly finds the worker inside a commit. The full
// home is made once; each run starts from a copy of it.
TEST(DesktopHost, ThreadsLoggingThroughTheExitAtTheStoredEventLimitLoseNoCall) {
  // The default stored-event limit.
  constexpr std::int64_t kLimit = 100000;
  const std::string file = "dralix-kestro-meter.sql";
  testkit::TemporaryHome full;
  ASSERT_TRUE(runHost(full, {"burst", "0"}).exitedWith(0));
  full.relaunch();
  std::int64_t lastBefore = 0;
  {
    testkit::SqliteFile db(QZMApplicationSupportFilePath(file));
    ASSERT_NE(db.handle, nullptr);
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kLimit) +
        " - (SELECT count(*) FROM raw_events)) "
        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
        "SELECT '_filler', e.timestamp, e.metadata_fingerprint, e.data, 0 FROM n, "
        "(SELECT * FROM raw_events ORDER BY rowid LIMIT 1) e";
    (void)db.rows(fill.c_str());
    ASSERT_EQ(db.rows("SELECT count(*) FROM raw_events"),
              (std::vector<std::vector<std::string>>{{std::to_string(kLimit)}}));
    lastBefore = std::stoll(db.rows("SELECT max(rowid) FROM raw_events")[0][0]);
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    testkit::TemporaryHome home;
    std::error_code failed;
    std::filesystem::copy(full.root(), home.root(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          failed);
    ASSERT_FALSE(failed) << failed.message();
    home.relaunch();
    const std::string path = QZMApplicationSupportFilePath(file);
    {
      testkit::SqliteFile db(path);
      ASSERT_NE(db.handle, nullptr);
      ASSERT_EQ(db.rows("SELECT count(*), max(rowid) FROM raw_events"),
                (std::vector<std::vector<std::string>>{{std::to_string(kLimit), std::to_string(lastBefore)}}));
    }
    std::vector<std::string> arguments = {"flood", "exit", "8"};
    if (i % 2 == 1) arguments.push_back("slow-commits");
    HostRun run = runHost(home, arguments);
    ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
    expectEveryCallInOnePlace(home, {}, run, lastBefore);
    testkit::SqliteFile db(path);
    ASSERT_NE(db.handle, nullptr);
    // Rows from before the run are left: none of the run's was deleted.
    const std::string older = "SELECT count(*) > 0 FROM raw_events WHERE rowid <= " + std::to_string(lastBefore);
    EXPECT_EQ(db.rows(older.c_str()), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(db.rows("SELECT count(*) <= 100000 FROM raw_events"), (std::vector<std::vector<std::string>>{{"1"}}));
  }
}

// The text parameter of an event, or nullopt.
std::optional<std::string> textParameter(const QZMPBEvent& event, std::string_view name) {
  using Parameters = std::vector<std::shared_ptr<QZMPBEventParam>>;
  for (const auto& parameter : NANOGetArray<QZMPBEventParam>(&event, QZMPBEvent::kParams).value_or(Parameters())) {
    if (NANOGetString(parameter.get(), QZMPBEventParam::kName) == name) {
      return NANOGetString(parameter.get(), QZMPBEventParam::kStringValue);
    }
  }
  return std::nullopt;
}

// The events named "shared" in the home's database: by tag, then by
// (thread, sequence), with how many rows each has.
using StoredByTag = std::map<std::string, std::map<std::pair<std::int64_t, std::int64_t>, int>>;
StoredByTag storedSharedEvents() {
  StoredByTag stored;
  testkit::SqliteFile db(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
  if (db.handle == nullptr) {
    ADD_FAILURE() << "the database cannot be opened";
    return stored;
  }
  for (auto& row : db.rows("SELECT data FROM raw_events WHERE name = 'shared'")) {
    auto event =
        QZMPBEvent::initWithBuffer(std::span(reinterpret_cast<const std::uint8_t*>(row[0].data()), row[0].size()));
    if (!event) {
      ADD_FAILURE() << "a stored event does not decode";
      continue;
    }
    ++stored[textParameter(*event, "tag").value_or("?")][{testkit::intParameter(*event, "thread").value_or(-1),
                                                          testkit::intParameter(*event, "seq").value_or(-1)}];
  }
  return stored;
}

// Two instances of a host on one data home, from their first call on, both
// at a first run: each waits for the other at the database, neither is
// switched off, and every event each of them logged is stored once.
// A host forks a child that does not exec and lives on, then is killed in
// the middle of writing: nothing the child inherited holds the file, and
// the next process on the home stores every event it logs, while the child
// still sleeps.
// Whether the process holds a lock on the file, as the kernel lists it.
bool holdsALockOn(const std::string& path, pid_t process) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(file.st_ino);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
    std::istringstream fields(line);
    std::string index, kind, advisory, mode, owner, device;
    fields >> index >> kind >> advisory >> mode >> owner >> device;
    if (device.size() > inode.size() && device.ends_with(inode) && owner == std::to_string(process)) return true;
  }
  return false;
}

TEST(DesktopHost, AForkedChildOfAKilledHostHoldsNothingOfTheFile) {
  testkit::TemporaryHome home;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const testkit::Exec exec({TOLV_DESKTOP_HOST, "forks-then-floods"}, home.environment());
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    exec.replaceProcess();
  }
  ::close(quiet);
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  ASSERT_NE(lines, nullptr);
  char line[256];
  int child = -1;
  while (child < 0 && std::fgets(line, sizeof line, lines)) (void)std::sscanf(line, "host: child %d", &child);
  ASSERT_GT(child, 0) << "the host forked no child";
  // Killed while it holds the file, as it does for each of its writes from
  // now on.
  const std::string database = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  bool held = false;
  for (int poll = 0; poll < 60000 && !held; ++poll) {
    held = holdsALockOn(database, host);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  std::fclose(lines);
  ASSERT_EQ(::kill(child, 0), 0) << "the child still lives";
  ASSERT_TRUE(held) << "the host never held the file";

  HostRun next = runHost(home, {"burst", "300"});
  ::kill(child, SIGKILL);
  ASSERT_TRUE(next.exitedWith(0)) << next.output;
  EXPECT_EQ(next.output.find("I-ACS023299"), std::string::npos) << "the start waited for the file";
  EXPECT_EQ(next.output.find("I-ACS023297"), std::string::npos) << "events were left unwritten";
  home.relaunch();
  testkit::SqliteFile db(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
  ASSERT_NE(db.handle, nullptr);
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM raw_events WHERE name = 'burst'"),
            (std::vector<std::vector<std::string>>{{"300"}}));
}

// A home whose database cannot be opened: the start fails and says so, and
// every call the host made is counted in the exit's line, as nothing could
// be written.
TEST(DesktopHost, AHomeWhoseDatabaseCannotBeOpenedCountsEveryCallAtTheExit) {
  testkit::TemporaryHome home;
  // A folder where the file should be: SQLite cannot open it, as root or not.
  std::filesystem::create_directories(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
  HostRun run = runHost(home, {"burst", "200"});
  ASSERT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_NE(run.output.find("I-ACS023011"), std::string::npos) << run.output;
  Report report = reportOf(run);
  EXPECT_EQ(report.hostCalls[kApp], 201) << run.output;
  EXPECT_EQ(report.counted[kApp] + report.refused[kApp], report.hostCalls[kApp]) << run.output;
  EXPECT_EQ(report.counted[kUserProperty] + report.refused[kUserProperty], report.hostCalls[kUserProperty]);
}

TEST(DesktopHost, TwoProcessesOnOneDataHomeStoreEveryEventOfBoth) {
  constexpr int kThreads = 2;
  constexpr int kEvents = 100;
  for (int pair = 0; pair < 2; ++pair) {
    SCOPED_TRACE(pair);
    testkit::TemporaryHome home;
    const std::vector<std::string> tags = {"a", "b"};
    std::vector<std::vector<std::string>> arguments;
    for (const std::string& tag : tags) {
      arguments.push_back({"shared", tag, std::to_string(kThreads), std::to_string(kEvents)});
    }
    std::vector<HostRun> runs = runHostsTogether(home, arguments);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(tags[i]);
      ASSERT_TRUE(runs[i].exitedWith(0)) << runs[i].output;
      EXPECT_EQ(runs[i].output.find("I-ACS023011"), std::string::npos) << runs[i].output;
      EXPECT_EQ(runs[i].output.find("Data loss"), std::string::npos) << runs[i].output;
      EXPECT_EQ(reportOf(runs[i]).hostCalls[kApp], kThreads * kEvents + 1) << runs[i].output;
    }
    home.relaunch();
    StoredByTag stored = storedSharedEvents();
    for (const std::string& tag : tags) {
      SCOPED_TRACE(tag);
      ASSERT_EQ(stored[tag].size(), static_cast<std::size_t>(kThreads * kEvents));
      for (const auto& [event, copies] : stored[tag]) {
        EXPECT_EQ(copies, 1) << event.first << " " << event.second;
        EXPECT_LT(event.first, kThreads);
        EXPECT_LT(event.second, kEvents);
      }
    }
  }
}

// Two and three instances of a host on one data home, each logging 400
// events a second for 3 s: each gets a share of the file, and how long its
// events waited to be stored once it had started is printed with the
// shares (on a loaded machine one may start too late to store any within
// its seconds, so these are figures, not checks). Nothing is stored twice,
// and no write is given up while another process has the file.
TEST(DesktopHost, ProcessesLoggingOnOneDataHomeEachGetAShareOfTheFile) {
  for (int processes : {2, 3}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    testkit::TemporaryHome home;
    std::vector<std::string> tags;
    std::vector<std::vector<std::string>> arguments;
    for (int i = 0; i < processes; ++i) {
      tags.push_back(std::string(1, static_cast<char>('a' + i)));
      arguments.push_back({"paced", tags.back(), "2", "200", "3"});
    }
    std::vector<HostRun> runs = runHostsTogether(home, arguments);
    std::string waits;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ASSERT_TRUE(runs[i].exitedWith(0)) << runs[i].output.substr(0, 20000);
      EXPECT_EQ(runs[i].output.find("I-ACS023011"), std::string::npos) << tags[i];
      // What waits for the file at the exit is counted in its line, not lost.
      EXPECT_EQ(runs[i].output.find("I-ACS023071"), std::string::npos) << tags[i];
      std::smatch longest;
      waits += " " + (std::regex_search(runs[i].output, longest, std::regex("the longest after ([0-9]+) ms"))
                          ? longest[1].str()
                          : std::string("?"));
    }
    home.relaunch();
    StoredByTag stored = storedSharedEvents();
    std::int64_t total = 0;
    for (const auto& [tag, events] : stored) {
      for (const auto& [event, copies] : events) total += copies;
    }
    ASSERT_GT(total, 0);
    std::string shares;
    for (const std::string& tag : tags) {
      const double share = static_cast<double>(stored[tag].size()) / static_cast<double>(total);
      shares += " " + tag + " " + std::to_string(stored[tag].size()) + " (" +
                std::to_string(static_cast<int>(share * 100 + 0.5)) + " %)";
      for (const auto& [event, copies] : stored[tag]) EXPECT_EQ(copies, 1) << tag;
    }
    std::printf("%d processes on one data home, events stored:%s of %lld; longest wait (ms):%s\n", processes,
                shares.c_str(), static_cast<long long>(total), waits.c_str());
  }
}

// Two instances of a host on one data home, 4 threads each logging as fast
// as what is stored lets them, while each resets the analytics data over
// and over: the reset's wipe (a VACUUM among it) and the other process's
// writes never wait for each other for good. Paced by events, not by the
// clock: each round is a reset and an event after it heard stored, and a
// round that never ends makes the host say what it waited for and end (after
// 120 s). Both finish every round, no call is refused while calls wait, and
// after both have ended each one's last event is stored and the file is
// intact. TOLV_LONG_RUNS=1 runs more rounds.
TEST(DesktopHost, TwoProcessesResettingWhileTheyLogNeverWaitForEachOtherForGood) {
  const int rounds = std::getenv("TOLV_LONG_RUNS") != nullptr ? 150 : 20;
  testkit::TemporaryHome home;
  const std::vector<std::string> tags = {"a", "b"};
  std::vector<std::vector<std::string>> arguments;
  for (const std::string& tag : tags) {
    arguments.push_back({"flood-resets", tag, "4", std::to_string(rounds), std::to_string(tags.size())});
  }
  std::vector<HostRun> runs = runHostsTogether(home, arguments);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(tags[i]);
    std::smatch waited;
    ASSERT_FALSE(std::regex_search(runs[i].output, waited, std::regex("host: waited [^\n]*")))
        << waited.str() << "\n" << runs[i].output.substr(0, 20000);
    ASSERT_TRUE(runs[i].exitedWith(0)) << runs[i].output.substr(0, 20000);
    EXPECT_NE(runs[i].output.find("host: " + std::to_string(rounds) + " resets, each followed by a stored event"),
              std::string::npos);
    EXPECT_EQ(runs[i].output.find("I-ACS025023"), std::string::npos) << "calls refused while calls waited";
    EXPECT_EQ(runs[i].output.find("I-ACS025037"), std::string::npos) << "a reset failed";
  }
  home.relaunch();
  testkit::SqliteFile db(QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
  ASSERT_NE(db.handle, nullptr);
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  std::map<std::string, int> finals;
  for (auto& row : db.rows("SELECT data FROM raw_events WHERE name = 'final'")) {
    auto event =
        QZMPBEvent::initWithBuffer(std::span(reinterpret_cast<const std::uint8_t*>(row[0].data()), row[0].size()));
    ASSERT_TRUE(event) << "a stored event does not decode";
    ++finals[textParameter(*event, "tag").value_or("?")];
  }
  EXPECT_EQ(finals, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

// Each public call that hands work to the SDK's queues is made in a loop
// for a second ($TOLV_CALLS_SECONDS), while another connection holds the
// database file (through the exit) and while it is free, with the bound on
// what waits lowered to 1 MiB: the host's heap grows by no more than the
// bound and a margin (1.5 MiB, for the store's own caches), and
// every call is taken on or refused and counted (an event or user property
// stored, counted as unwritten at the exit, or refused). Before, only events
// and user properties were bounded: a second of setSessionTimeoutInterval
// calls alone held tens of megabytes.
TEST(DesktopHost, EveryPublicCallThatHandsWorkOverStaysWithinTheBoundAndIsCounted) {
  const std::vector<std::string> names = {
      "logEventWithName", "setUserPropertyString", "setUserID", "setAnalyticsCollectionEnabled",
      "setSessionTimeoutInterval", "sessionIDWithCompletion", "resetAnalyticsData", "setConsent",
      "setDefaultEventParameters", "initiateOnDeviceConversionMeasurementWithEmailAddress",
      "initiateOnDeviceConversionMeasurementWithPhoneNumber",
      "initiateOnDeviceConversionMeasurementWithHashedEmailAddress",
      "initiateOnDeviceConversionMeasurementWithHashedPhoneNumber", "handleOpenURL", "handleUserActivity",
      "setLogEventInterceptor", "addLogEventListener and removeLogEventListener", "notifyEventListeners",
      "setOpenURLListener", "logInternalEventWithOrigin", "logEventWithOrigin with a timestamp",
      "logComponentEventWithOrigin", "setInternalUserProperty", "userPropertiesIncludingInternal",
      "maxUserPropertiesForOrigin", "dispatchAsyncOnSerialQueue", "queueOperationWithBlock",
      "logTransactionWithProductID", "the connector's setConditionalUserProperty",
      "the connector's clearConditionalUserProperty"};
  constexpr std::int64_t kBound = std::int64_t{1} << 20;
  constexpr std::int64_t kMargin = std::int64_t{3} << 19;
  const char* seconds = std::getenv("TOLV_CALLS_SECONDS");
  const std::string loop = seconds && *seconds ? seconds : "1";
  struct Case {
    std::string call;
    bool held;
  };
  std::vector<Case> cases;
  for (const std::string& name : names) {
    for (bool held : {true, false}) cases.push_back({name, held});
  }
  // Several hosts at a time, each on a home of its own: what is checked is
  // memory and counts, not speed.
  constexpr std::size_t kTogether = 8;
  std::string figures;
  for (std::size_t first = 0; first < cases.size(); first += kTogether) {
    std::vector<testkit::TemporaryHome> homes(std::min(kTogether, cases.size() - first));
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < homes.size(); ++i) {
      const Case& c = cases[first + i];
      commands.push_back(
          homes[i].inEnvironment({TOLV_DESKTOP_HOST, "calls", c.call, loop, c.held ? "held" : "free"}));
    }
    const std::vector<HostRun> runs = testkit::runTogether(commands);
    for (std::size_t i = 0; i < homes.size(); ++i) {
      const Case& c = cases[first + i];
      SCOPED_TRACE(c.call + (c.held ? ", the file held" : ", the file free"));
      const HostRun& run = runs[i];
      ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
      homes[i].enter();
      const Report report = reportOf(run);
      const Stored stored = storedRows();
      EXPECT_EQ(report.otherTaken + report.refused[kOther], report.hostCalls[kOther]) << run.output.substr(0, 20000);
      // A reset wipes what was stored before it.
      if (c.call != "resetAnalyticsData") {
        EXPECT_EQ(stored.appEvents + report.counted[kApp] + report.refused[kApp], report.hostCalls[kApp])
            << run.output.substr(0, 20000);
        EXPECT_EQ(stored.sdkEvents + report.counted[kSDK], report.sdkAccepted) << run.output.substr(0, 20000);
      }
      // A name set again keeps one row: what was counted or refused is no
      // more than what was set.
      EXPECT_LE(report.counted[kUserProperty] + report.refused[kUserProperty], report.hostCalls[kUserProperty]);
      std::smatch grew;
      ASSERT_TRUE(std::regex_search(run.output, grew, std::regex("host: the heap grew at most (-?[0-9]+) bytes")))
          << run.output.substr(0, 20000);
      const std::int64_t growth = std::stoll(grew[1].str());
      EXPECT_LE(growth, kBound + kMargin);
      const std::int64_t refused = report.refused[kApp] + report.refused[kUserProperty] + report.refused[kOther] +
                                   report.refused[kSDK];
      figures += "\n  " + c.call + (c.held ? " (held): " : " (free): ") + std::to_string(growth >> 10) + " KiB, " +
                 std::to_string(refused) + " refused";
    }
  }
  std::printf("[ figures  ] heap growth over %s s of each call:%s\n", loop.c_str(), figures.c_str());
}

// Threads flood the SDK while one allocation in 3 000, 300 or 30 fails, on
// every thread of the process: the host's calls, the facade's queues, the
// worker and the dispatch threads alike. Each failure refuses and counts
// the call whose work it hit, on whatever thread; the host ends normally
// and every call is stored, counted or refused. (An address-space limit
// makes allocations fail the same way; outside a sanitizer build the flood
// test above also runs under one.) Before, a failure on the facade's queue
// ended the process with std::terminate. $TOLV_FAILING_SEEDS (seeds, comma
// separated, or "new" for one drawn now) replays given seeds, and
// $TOLV_FAILING_SECONDS floods longer than the 2 s CI runs; by default the
// fixed seeds below, so that CI never draws a fault of its own.
TEST(DesktopHost, AllocationsFailingOnEveryThreadOfAFloodEndNothingAndLoseNoCallUncounted) {
  std::vector<std::uint64_t> seeds;
  if (const char* list = std::getenv("TOLV_FAILING_SEEDS"); list && *list) {
    std::stringstream in(list);
    for (std::string seed; std::getline(in, seed, ',');) {
      seeds.push_back(seed == "new" ? std::random_device{}() : std::stoull(seed));
    }
  } else {
    seeds = {1387361532, 20261214};
  }
  const char* budget = std::getenv("TOLV_FAILING_SECONDS");
  const std::string seconds = budget && *budget ? budget : "2";
  struct Case {
    int threads;
    const char* oneIn;
  };
  std::vector<Case> cases = {{8, "3000"}, {64, "300"}};
  // One in 30 floods for long at every step of every thread: it runs where
  // seeds are given or long runs are asked for. CI fails every step of the
  // calling thread in turn instead (AnAllocationFailingAtAnyStep...).
  const char* longRuns = std::getenv("TOLV_LONG_RUNS");
  if ((longRuns && std::string(longRuns) == "1") || std::getenv("TOLV_FAILING_SEEDS")) cases.push_back({8, "30"});
  for (const std::uint64_t seed : seeds) {
    std::printf("[ seed     ] %llu\n", static_cast<unsigned long long>(seed));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.threads) + " threads, one allocation in " + c.oneIn + " failing, seed " +
                   std::to_string(seed));
      testkit::TemporaryHome home;
      HostRun run = runHost(home, {"flood-failing", seconds, std::to_string(c.threads), c.oneIn, std::to_string(seed)});
      ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(run.output.size() > 20000 ? run.output.size() - 20000 : 0);
      std::smatch failed;
      ASSERT_TRUE(std::regex_search(run.output, failed, std::regex("host: allocations failed ([0-9]+)")));
      EXPECT_GT(std::stoll(failed[1].str()), 0);
      Report report = expectEveryCallInOnePlace(home, {}, run);
      std::printf(
          "[ figures  ] %d threads, 1 in %s failing: %s allocations failed, %lld calls, %lld refused\n",
          c.threads, c.oneIn, failed[1].str().c_str(), static_cast<long long>(report.hostCalls[kApp]),
          static_cast<long long>(report.refused[kApp]));
    }
  }
}

// Each public call in turn has the first allocation on its thread fail, then
// the second, and so on through the whole call: while the bound has room,
// and while it refuses every call (each refusal then the first of a spell,
// whose line is made after the refusal was counted). A call counts once,
// whichever step fails. Before, a refusal whose spell's first line found no
// memory was counted twice.
TEST(DesktopHost, AnAllocationFailingAtAnyStepOfAPublicCallCountsItOnce) {
  for (const std::string state : {"free", "full"}) {
    SCOPED_TRACE("the bound " + state);
    testkit::TemporaryHome home;
    HostRun run = runHost(home, {"failing-steps", state});
    ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
    std::smatch steps;
    ASSERT_TRUE(std::regex_search(run.output, steps, std::regex("host: failed steps ([0-9]+)")));
    EXPECT_GT(std::stoll(steps[1].str()), 100);
    const Report report = reportOf(run);
    home.relaunch();
    const Stored stored = storedRows();
    EXPECT_EQ(stored.appEvents + report.counted[kApp] + report.refused[kApp], report.hostCalls[kApp])
        << "stored " << stored.appEvents << ", counted " << report.counted[kApp] << ", refused "
        << report.refused[kApp];
    EXPECT_EQ(report.otherTaken + report.refused[kOther], report.hostCalls[kOther]);
    EXPECT_EQ(stored.sdkEvents + report.counted[kSDK], report.sdkAccepted);
    // Free, a name set again keeps one row; full, none is stored.
    const std::int64_t properties =
        stored.userProperties + report.counted[kUserProperty] + report.refused[kUserProperty];
    if (state == "full") {
      EXPECT_EQ(properties, report.hostCalls[kUserProperty]);
    } else {
      EXPECT_LE(properties, report.hostCalls[kUserProperty]);
    }
    std::printf("[ figures  ] the bound %s: %s steps failed\n", state.c_str(), steps[1].str().c_str());
  }
}

// Hosts log while a listener notes each event it hears, then end while the
// worker is behind: two threads 2 000 events a second each for a second
// (the worker writes what the facade hands it into an open batch, and the
// facade is idle to deliver what listeners hear), and threads flooding the
// SDK for a second and on through the exit. The exit refuses to commit the
// batch it finds open and counts its events as unwritten; read after the
// process has ended, the database holds every event a listener heard. Before,
// the listeners heard of that batch's events all the same.
TEST(DesktopHost, AListenerHearsOfNoEventTheExitLeftUnwritten) {
  // The paced host meets an open batch at most exits, the flooding ones
  // seldom get what they hear delivered before the end: more rounds of it.
  const std::vector<std::vector<std::string>> cases = {
      {"paced", "a", "2", "2000", "1", "heard"},
      {"paced", "a", "2", "2000", "1", "heard"},
      {"paced", "a", "2", "2000", "1", "heard"},
      {"paced", "a", "2", "2000", "1", "heard"},
      {"flood-for", "1", "8", "heard"},
      {"flood-for", "1", "64", "heard"},
  };
  std::string figures;
  for (std::size_t round = 0; round < cases.size(); ++round) {
    {
      const std::vector<std::string> &arguments = cases[round];
      const std::string title = arguments[0] + " " + arguments[2];
      SCOPED_TRACE(title + ", run " + std::to_string(round));
      testkit::TemporaryHome home;
      HostRun run = runHost(home, arguments);
      ASSERT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
      Report report = expectEveryCallInOnePlace(home, {}, run);
      std::set<std::pair<std::int64_t, std::int64_t>> stored;
      testkit::SqliteFile db(
          QZMApplicationSupportFilePath("dralix-kestro-meter.sql"));
      ASSERT_NE(db.handle, nullptr);
      for (auto &row : db.rows("SELECT data FROM raw_events WHERE name IN "
                               "('through', 'shared')")) {
        auto event = QZMPBEvent::initWithBuffer(
            std::span(reinterpret_cast<const std::uint8_t *>(row[0].data()),
                      row[0].size()));
        ASSERT_NE(event, nullptr);
        stored.insert({testkit::intParameter(*event, "thread").value_or(-1),
                       testkit::intParameter(*event, "seq").value_or(-1)});
      }
      std::ifstream heardFile(home.dataHome() + "/heard");
      std::int64_t heard = 0;
      std::int64_t heardNotStored = 0;
      for (std::int64_t thread, sequence; heardFile >> thread >> sequence;) {
        ++heard;
        if (!stored.count({thread, sequence})) ++heardNotStored;
      }
      EXPECT_EQ(heardNotStored, 0) << "of " << heard << " heard";
      figures += (figures.empty() ? "" : ", ") + title + ": " + std::to_string(heard) + " heard, " +
                 std::to_string(report.counted[kApp]) + " unwritten";
    }
  }
  std::printf("[ figures  ] %s\n", figures.c_str());
}

// The marks ("pc:" and 11 characters) of the stored "heard" events of a
// database file image, or nullopt when the image does not open intact.
std::optional<std::set<std::string>> marksInImage(const std::string& folder,
                                                  const std::map<std::string, std::string>& files,
                                                  const std::string& database) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (const auto& [path, bytes] : files) {
    std::ofstream(folder + path.substr(path.rfind('/')), std::ios::binary) << bytes;
  }
  // Read-write: a hot journal is rolled back, as the next run would.
  testkit::SqliteFile db(folder + database.substr(database.rfind('/')));
  if (!db.handle) return std::nullopt;
  if (db.rows("PRAGMA integrity_check") != std::vector<std::vector<std::string>>{{"ok"}}) return std::nullopt;
  std::set<std::string> marks;
  // A first run cut before its tables were made holds none.
  if (db.rows("SELECT 1 FROM sqlite_master WHERE name = 'raw_events'").empty()) return marks;
  for (auto& row : db.rows("SELECT data FROM raw_events WHERE name = 'heard'")) {
    for (std::size_t at = row[0].find("pc:"); at != std::string::npos; at = row[0].find("pc:", at + 1)) {
      marks.insert(row[0].substr(at, 14));
    }
  }
  return marks;
}

// What power cuts at many points of a recorded run leave: each cut just
// before a sync (the last moment of each image, with the most events heard),
// at most 120 of them spread over the run.
struct PowerCuts {
  std::size_t tried = 0;
  std::size_t cuts = 0;
  std::size_t heard = 0;
  std::int64_t losing = 0;
  std::int64_t mostLost = 0;
  std::int64_t broken = 0;

  std::string figures() const {
    return std::to_string(tried) + " cuts tried of " + std::to_string(cuts) + ", " + std::to_string(heard) +
           " events heard; " + std::to_string(losing) + " lost some (at most " + std::to_string(mostLost) + "), " +
           std::to_string(broken) + " broken";
  }
};

PowerCuts cutThroughout(testkit::PowerCutReplay& replay, const std::string& database, const std::string& scratch) {
  PowerCuts result;
  std::vector<std::size_t> cuts;
  std::vector<std::string> heard;
  std::vector<std::size_t> heardBefore;
  const auto& ops = replay.ops();
  for (std::size_t i = 0; i <= ops.size(); ++i) {
    if (i == ops.size() || ops[i].kind == testkit::PowerCutRecord::kSync ||
        ops[i].kind == testkit::PowerCutRecord::kFolderSync ||
        ops[i].kind == testkit::PowerCutRecord::kOuterFolderSync) {
      cuts.push_back(i);
      heardBefore.push_back(heard.size());
    }
    if (i < ops.size() && ops[i].kind == testkit::PowerCutRecord::kNote) heard.push_back(ops[i].name);
  }
  result.cuts = cuts.size();
  result.heard = heard.size();
  constexpr std::size_t kCuts = 120;
  std::vector<std::size_t> tried;
  for (std::size_t k = 0; k < std::min(kCuts, cuts.size()); ++k) {
    tried.push_back(cuts.size() <= kCuts ? k : k * (cuts.size() - 1) / (kCuts - 1));
  }
  result.tried = tried.size();
  const std::string images = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : scratch) +
                             "/tolv-power-cut-" + std::to_string(::getpid());
  for (std::size_t index : tried) {
    replay.playTo(cuts[index]);
    const auto image = replay.image();
    // No file at all: the folder itself is not on disk, and holds nothing.
    auto marks = image.empty() ? std::optional<std::set<std::string>>(std::set<std::string>())
                               : marksInImage(images, image, database);
    if (!marks) {
      ++result.broken;
      continue;
    }
    std::int64_t lost = 0;
    for (std::size_t h = 0; h < heardBefore[index]; ++h) lost += marks->count(heard[h]) == 0;
    if (lost > 0) ++result.losing;
    result.mostLost = std::max(result.mostLost, lost);
  }
  std::filesystem::remove_all(images);
  return result;
}

// Runs the recorded host with `arguments` on `home`, its database's files
// and folders recorded, and cuts the power throughout the run. `base`: the
// database's files before the run (on disk).
PowerCuts recordAndCut(testkit::TemporaryHome& home, const std::vector<std::string>& arguments,
                       std::map<std::string, std::string> base) {
  const std::string database = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  const std::string log = home.root() + "/power-cut.log";
  std::vector<std::string> command = {TOLV_DESKTOP_HOST_RECORDED};
  command.insert(command.end(), arguments.begin(), arguments.end());
  testkit::Environment environment = home.environment();
  environment.insert(environment.end(),
                     {{testkit::kPowerCutDatabaseVariable, database}, {testkit::kPowerCutLogVariable, log}});
  HostRun run = testkit::runChild(command, environment);
  EXPECT_TRUE(run.exitedWith(0)) << run.output.substr(0, 20000);
  testkit::PowerCutReplay replay(log, std::move(base));
  EXPECT_FALSE(replay.broken());
  return cutThroughout(replay, database, home.root());
}

// A host logs events from 4 threads, 10 a second each, for 3 s while a
// listener hears them (the worker commits them in tens of batches), its file
// calls recorded; then a power cut is played at many points of the run on
// what its syncs put on disk (each file's data as of its last sync, each
// name of the database's folder as of the folder's last sync). Every image
// opens intact and holds every event a listener had heard by then. With
// SQLite's default synchronous setting, the journal's deletion after each
// commit is not synced, and most cuts rolled back batches already heard of.
TEST(DesktopHost, APowerCutLosesNoEventAListenerHeardOfAndLeavesTheFileIntact) {
  testkit::TemporaryHome home;
  // A first run makes the home; what it wrote is on disk before the next.
  ASSERT_TRUE(runHost(home, {"burst", "0"}).exitedWith(0));
  ::sync();
  home.relaunch();
  const std::string database = QZMApplicationSupportFilePath("dralix-kestro-meter.sql");
  const std::string folder = database.substr(0, database.rfind('/'));
  std::map<std::string, std::string> base;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    if (path.rfind(database, 0) != 0) continue;
    std::ifstream in(path, std::ios::binary);
    base[path].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const PowerCuts cuts = recordAndCut(home, {"flood-heard", "3", "4", "10"}, std::move(base));
  ASSERT_GT(cuts.heard, 0u) << "no event was heard";
  EXPECT_EQ(cuts.broken, 0) << "images that did not open intact";
  EXPECT_EQ(cuts.losing, 0) << "cuts that lost heard events, at most " << cuts.mostLost;
  std::printf("[ figures  ] %s\n", cuts.figures().c_str());
}

// The same on a first run, in an empty data home: the SDK makes the folders
// that hold its database, and each is on disk only once the folder that
// holds it has been synced. Before, no folder above the database's own was
// ever synced, and a cut at any point of a first run lost every event heard.
TEST(DesktopHost, APowerCutDuringAFirstRunLosesNoEventAListenerHeardOf) {
  testkit::TemporaryHome home;
  const PowerCuts cuts = recordAndCut(home, {"flood-heard", "2", "2", "10"}, {});
  ASSERT_GT(cuts.heard, 0u) << "no event was heard";
  EXPECT_EQ(cuts.broken, 0) << "images that did not open intact";
  EXPECT_EQ(cuts.losing, 0) << "cuts that lost heard events, at most " << cuts.mostLost;
  std::printf("[ figures  ] %s\n", cuts.figures().c_str());
}

// A process that ends without exit handlers gives the SDK no word at its
// end: no account, no refusals, and not the host's either.
TEST(DesktopHost, EndingWithoutExitHandlersEndsWithoutTheAccount) {
  for (const char* mode : {"quick-exit", "_exit"}) {
    SCOPED_TRACE(mode);
    testkit::TemporaryHome home;
    HostRun run = runHost(home, {mode});
    EXPECT_TRUE(run.exitedWith(0)) << run.output;
    EXPECT_EQ(run.output.find("I-ACS023297"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("I-ACS025022"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("host:"), std::string::npos) << run.output;
  }
}

}  // namespace

}  // namespace desktop_host_test
