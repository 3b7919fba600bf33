// Processes on one account, each a program of its own: a data home belongs
// to one program, a process that wipes at its start leaves the file to the
// one still running on it, and the processes of one program flooding one
// home deliver each event once, by the collector's count (it drops a bundle
// it already has by app instance ID and bundle index, as the service does).
#include <absl/cleanup/cleanup.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "platform/utilities/Gzip.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryHome.h"
#include "testing/TlsServer.h"

namespace shared_home_test {

#ifndef TOLV_SHARED_HOME_HOST
#error "TOLV_SHARED_HOME_HOST names the host program"
#endif

namespace {

using testkit::ChildRun;

constexpr const char* kAppA = "1:1234:ios:abcd";
constexpr const char* kAppB = "1:5678:ios:ef01";
constexpr const char* kDatabase = "/Library/Application Support/Dralix/Measurement/dralix-kestro-meter.sql";

std::vector<std::string> host(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOLV_SHARED_HOME_HOST);
  return arguments;
}

// How many events the host said it logged, or -1.
long loggedBy(const ChildRun& run) {
  std::smatch said;
  if (!std::regex_search(run.output, said, std::regex("host: logged ([0-9]+)"))) return -1;
  return std::stol(said[1].str());
}

// The integer or text parameter of a stored or sent event.
std::optional<std::int64_t> intParameter(const QZMPBEvent& event, std::string_view name) {
  for (const auto& parameter :
       NANOGetArray<QZMPBEventParam>(&event, QZMPBEvent::kParams).value_or(std::vector<std::shared_ptr<QZMPBEventParam>>())) {
    if (NANOGetString(parameter.get(), QZMPBEventParam::kName) == name) {
      return NANOGetInt64(parameter.get(), QZMPBEventParam::kIntValue);
    }
  }
  return std::nullopt;
}
std::string textParameter(const QZMPBEvent& event, std::string_view name) {
  for (const auto& parameter :
       NANOGetArray<QZMPBEventParam>(&event, QZMPBEvent::kParams).value_or(std::vector<std::shared_ptr<QZMPBEventParam>>())) {
    if (NANOGetString(parameter.get(), QZMPBEventParam::kName) == name) {
      return NANOGetString(parameter.get(), QZMPBEventParam::kStringValue).value_or("");
    }
  }
  return "";
}

std::shared_ptr<QZMPBEvent> eventOf(const std::string& bytes) {
  return QZMPBEvent::initWithBuffer(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The rows of a query on a file other processes may be writing, each as its
// columns' bytes; nullopt when it cannot be read now.
std::optional<std::vector<std::vector<std::string>>> rowsOf(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::optional<std::vector<std::vector<std::string>>> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      out.emplace();
      int stepped;
      while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          auto bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
          row.emplace_back(bytes ? bytes : "", sqlite3_column_bytes(statement, i));
        }
        out->push_back(std::move(row));
      }
      if (stepped != SQLITE_DONE) out.reset();
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

// The "seq" of each stored event of the name and tag whose metadata is in
// the file too (an event without it could never be bundled).
std::vector<std::int64_t> storedSequences(const std::string& databasePath, const std::string& name,
                                          const std::string& tag) {
  std::vector<std::int64_t> sequences;
  const std::string sql =
      "SELECT data FROM raw_events JOIN raw_events_metadata USING (metadata_fingerprint) WHERE name = '" + name +
      "' ORDER BY raw_events.rowid";
  for (const auto& row : rowsOf(databasePath, sql.c_str()).value_or(std::vector<std::vector<std::string>>())) {
    auto event = eventOf(row[0]);
    if (event && textParameter(*event, "tag") == tag) sequences.push_back(intParameter(*event, "seq").value_or(-1));
  }
  return sequences;
}

// Waits, a bounded while, until the check holds.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 1200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// Lines that say a process lost its file, wrote where no one reads, or
// started without analytics; with the writes, lines that say a write failed.
// The run's lines at error level, but for those of the codes given.
std::string errorLinesBut(const ChildRun& run, std::initializer_list<std::string_view> codes) {
  std::string found;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("error ")) continue;
    if (std::none_of(codes.begin(), codes.end(), [&](std::string_view code) { return line.find(code) != line.npos; })) {
      found += line + "\n";
    }
  }
  return found;
}

void expectNoLostFile(const ChildRun& run, bool orFailedWrite = true) {
  std::vector<const char*> signs = {"readonly", "no such table", "I-ACS023011"};
  if (orFailedWrite) signs.insert(signs.end(), {"I-ACS023061", "I-ACS012056"});
  for (const char* sign : signs) {
    EXPECT_EQ(run.output.find(sign), std::string::npos) << sign << "\n" << run.output;
  }
}

// ---- A wipe at start-up beside a running process ----

struct WipeCase {
  const char* title;
  const char* appID;         // of the starting process
  bool unfinishedReset;      // a reset the last run could not finish
};

class WipeBesideARunningProcess : public ::testing::TestWithParam<WipeCase> {};

// Process A logs an event every 20 ms; B starts on the same home and wipes
// (another app ID, or a reset left unfinished). The wipe empties the file in
// place: A goes on storing every event it logs into the file B and the next
// run read, with metadata to bundle them by, and neither says it lost
// anything.
TEST_P(WipeBesideARunningProcess, TheRunningProcessGoesOnWritingToTheSameFile) {
  const WipeCase& c = GetParam();
  testkit::TemporaryHome home;
  const std::string database = home.dataHome() + kDatabase;
  const std::string stop = home.root() + "/stop";
  ChildRun a;
  std::thread running([&] {
    a = testkit::runChild(host({"log", kAppA, "a", "20", stop}), home.environment());
  });
  auto stopA = [&] {
    if (!running.joinable()) return;
    (void)foundation::writeFileAtomically(stop, std::string("stop"));
    running.join();
  };
  absl::Cleanup stopped = stopA;
  if (!eventually([&] { return storedSequences(database, "tick", "a").size() >= 3; })) {
    stopA();
    FAIL() << "A stored nothing\n" << a.output;
  }
  if (c.unfinishedReset) {
    const std::string suite = home.dataHome() + "/Library/Preferences/QZMAnalyticsSuiteName.plist";
    ASSERT_TRUE(foundation::writePropertyListFile(suite, foundation::Object(foundation::Dictionary{
                                                             {"reset_retry_count", foundation::Object(1)}}))
                    .ok());
  }

  ChildRun b = testkit::runChild(host({"flood", c.appID, "b", "1", "5"}), home.environment());
  const std::vector<std::int64_t> atB = storedSequences(database, "tick", "a");
  const std::int64_t lastBeforeEnd = atB.empty() ? -1 : atB.back();
  const bool wentOn = eventually([&] {
    auto now = storedSequences(database, "tick", "a");
    return !now.empty() && now.back() >= lastBeforeEnd + 5;
  });
  stopA();

  ASSERT_TRUE(b.exitedWith(0)) << b.output;
  EXPECT_NE(b.output.find("I-ACS023171"), std::string::npos) << "B did not wipe\n" << b.output;
  ASSERT_TRUE(a.exitedWith(0)) << a.output;
  EXPECT_TRUE(wentOn) << "A's later events never reached the file\n" << a.output;
  expectNoLostFile(a);
  expectNoLostFile(b);

  EXPECT_EQ(rowsOf(database, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  // A's events from some point on (the wipe) to its last, each once.
  const std::vector<std::int64_t> kept = storedSequences(database, "tick", "a");
  const long logged = loggedBy(a);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), logged - 1);
  for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "lost or repeated at " << i;
  EXPECT_EQ(storedSequences(database, "flood", "b").size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WipeBesideARunningProcess,
                         ::testing::Values(WipeCase{"AnotherAppID", kAppB, false},
                                           WipeCase{"AnUnfinishedReset", kAppA, true}),
                         [](const auto& info) { return std::string(info.param.title); });

// ---- Programs of their own ----

// The environment of a user's program: no data home set, the user's own
// home folder (or none), nothing else of the test's.
testkit::Environment userEnvironment(const std::optional<std::string>& user) {
  testkit::Environment environment;
  for (const char* name :
       {"TOLV_HOME", "TOLV_KEYCHAIN_HOME", "TOLV_RESOURCES", "XDG_DATA_HOME", "TOLV_ENDPOINTS_FILE"}) {
    environment.push_back({name, std::nullopt});
  }
  environment.push_back({"HOME", user});
  return environment;
}

// A program a test runs as a user would: the host's executable under a name
// and in a folder of the program's own, with an Info.plist beside it or
// none (its main bundle is its folder).
struct Program {
  std::string folder;      // under the test's root
  std::string executable;  // its file name
  std::optional<std::string> identifier;  // CFBundleIdentifier, when it has an Info.plist
};

struct TwoProgramsCase {
  const char* title;
  Program a, b;
};

class TwoPrograms : public ::testing::TestWithParam<TwoProgramsCase> {};

// The executable at the path, the host's own file under another name: a
// hard link where the file system allows one, else a copy.
bool placeExecutable(const std::string& path) {
  if (!foundation::createDirectory(foundation::deletingLastPathComponent(path)).ok()) return false;
  if (::link(TOLV_SHARED_HOME_HOST, path.c_str()) == 0) return true;
  std::error_code failed;
  return std::filesystem::copy_file(TOLV_SHARED_HOME_HOST, path, failed);
}

// Every measurement database under the folder.
std::vector<std::string> databasesUnder(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code failed;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, failed);
       !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
    if (it->path().filename() == "dralix-kestro-meter.sql") found.push_back(it->path().string());
  }
  return found;
}

// Two programs with no data home set, each of its own app ID, run together
// and then again: each gets a data home of its own under the user's data
// folder and keeps it, so neither wipes the other's data, each finds every
// event of its two runs, and none of the other's.
TEST_P(TwoPrograms, EachKeepsADataHomeOfItsOwnAcrossRuns) {
  const TwoProgramsCase& c = GetParam();
  testkit::TemporaryHome temporary;
  const std::string user = temporary.root() + "/user";
  const std::string dataFolder = user + "/.local/share";
  struct Placed {
    std::string path, tag, appID;
  };
  std::vector<Placed> placed;
  for (const auto& [program, tag, appID] :
       {std::tuple(&c.a, "a", kAppA), std::tuple(&c.b, "b", kAppB)}) {
    const std::string folder = temporary.root() + "/" + program->folder;
    const std::string path = folder + "/" + program->executable;
    ASSERT_TRUE(placeExecutable(path)) << path;
    if (program->identifier) {
      ASSERT_TRUE(foundation::writePropertyListFile(folder + "/Info.plist",
                                                    foundation::Object(foundation::Dictionary{
                                                        {"CFBundleIdentifier", foundation::Object(*program->identifier)}}))
                      .ok());
    }
    placed.push_back({path, tag, appID});
  }
  constexpr int kEvents = 10;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<std::string>> commands;
    for (const Placed& program : placed) {
      commands.push_back({program.path, "flood", program.appID, program.tag, "1", std::to_string(kEvents)});
    }
    std::vector<ChildRun> runs = testkit::runTogether(commands, userEnvironment(user));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(placed[i].path + " round " + std::to_string(round));
      ASSERT_TRUE(runs[i].exitedWith(0)) << runs[i].output;
      EXPECT_EQ(runs[i].output.find("I-ACS023171"), std::string::npos) << "a wipe\n" << runs[i].output;
    }
  }
  const std::vector<std::string> databases = databasesUnder(dataFolder);
  ASSERT_EQ(databases.size(), 2u) << "the programs shared a data home";
  for (const std::string& database : databases) {
    const std::string home = database.substr(0, database.find("/Library/"));
    EXPECT_FALSE(foundation::fileExists(home + "/keychain.plist")) << "a data home is a keychain folder: " << home;
  }
  for (const Placed& program : placed) {
    SCOPED_TRACE(program.path);
    int homes = 0;
    for (const std::string& database : databases) {
      const std::size_t stored = storedSequences(database, "flood", program.tag).size();
      if (stored == 0) continue;
      ++homes;
      EXPECT_EQ(stored, 2u * kEvents) << database;
      for (const Placed& other : placed) {
        if (&other != &program) {
          EXPECT_TRUE(storedSequences(database, "flood", other.tag).empty()) << database;
        }
      }
    }
    EXPECT_EQ(homes, 1);
  }
  EXPECT_FALSE(foundation::fileExists(dataFolder + "/tolv")) << "a program took the toy's home";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoPrograms,
    ::testing::Values(
        TwoProgramsCase{"OtherIdentifiers", {"one", "host", "com.example.one"}, {"two", "host", "com.example.two"}},
        TwoProgramsCase{"OneExecutableNameInTwoFolders", {"a", "probe", std::nullopt}, {"b", "probe", std::nullopt}},
        TwoProgramsCase{"ExecutableNamesThatDifferWhereAnIdentifierCannotHoldThem",
                        {"bin", "probe_x", std::nullopt}, {"bin", "probe-x", std::nullopt}},
        TwoProgramsCase{"IdentifiersThatDifferWhereAFileNameCannotHoldThem",
                        {"one", "host", "com.example.a/b"}, {"two", "host", "com.example.a b"}},
        TwoProgramsCase{"AnIdentifierAndThatOfItsKeychainFolder",
                        {"one", "host", "com.example.x"}, {"two", "host", "com.example.x-keychain"}},
        TwoProgramsCase{"AnInfoPlistAndNone",
                        {"a", "probe", "com.tolv.host.probe"}, {"b", "probe", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- A program's home, whatever starts it ----

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kAppC = "1:9012:ios:77aa";
constexpr const char* kNoDataHome = "no data home";
constexpr const char* kEarlierHomeDigest = "com.tolv.host.probe@";

// The host's executable as a new file (a build of its own) at the path.
bool install(const std::string& path) {
  if (!foundation::createDirectory(foundation::deletingLastPathComponent(path)).ok()) return false;
  std::error_code failed;
  return std::filesystem::copy_file(TOLV_SHARED_HOME_HOST, path, std::filesystem::copy_options::overwrite_existing,
                                    failed) &&
         ::chmod(path.c_str(), 0755) == 0;
}

// `link` names `target`, whatever it named before.
bool pointLink(const std::string& link, const std::string& target) {
  (void)foundation::createDirectory(foundation::deletingLastPathComponent(link));
  const std::string made = link + ".new";
  ::unlink(made.c_str());
  return ::symlink(target.c_str(), made.c_str()) == 0 && ::rename(made.c_str(), link.c_str()) == 0;
}

// The app instance ID kept in the data home of the database.
std::string appInstanceIDBeside(const std::string& database) {
  const std::string settings = foundation::deletingLastPathComponent(database) + "/com.dralix.dxv.measurement.plist";
  auto content = foundation::readPropertyListDictionary(settings);
  if (!content) return "";
  auto it = content->find("/dralix/measurement/app_instance_id");
  return it != content->end() && it->second.isString() ? *it->second.string() : "";
}

struct Start {
  const char* program;  // under the test's root: the file, or a symbolic link to it
  const char* appID;
  const char* tag;      // of the app's events
  bool throughLoader = false;
};

// Starts the program as a user of its own would, to log `events` events;
// it ends well, and nothing it did wiped a home.
ChildRun started(const std::string& root, const std::string& user, const Start& start, int events) {
  std::vector<std::string> command = {root + "/" + start.program, "flood", start.appID, start.tag, "1",
                                      std::to_string(events)};
  if (start.throughLoader) command.insert(command.begin(), kLoader);
  ChildRun run = testkit::runChild(command, userEnvironment(user));
  EXPECT_TRUE(run.exitedWith(0)) << run.output;
  EXPECT_EQ(run.output.find("I-ACS023171"), std::string::npos) << "a wipe\n" << run.output;
  return run;
}

struct Step {
  // What an installer does before the starts, in the test's root.
  std::function<bool(const std::string& root)> change;
  std::vector<Start> starts;  // one after another
};

struct StartsCase {
  const char* title;
  std::vector<Step> steps;
};

class WhateverStartsAProgram : public ::testing::TestWithParam<StartsCase> {};

// Programs, most without an Info.plist, each its app, installed, updated,
// moved and started the ways a user's machine does. Each app's events of every
// start are in one data home of the app's own, the home keeps its app
// instance ID, and no start wipes anything.
TEST_P(WhateverStartsAProgram, EachAppKeepsItsHomeAndEveryEvent) {
  const StartsCase& c = GetParam();
  testkit::TemporaryHome temporary;
  const std::string root = temporary.root() + "/machine";
  const std::string user = temporary.root() + "/user";
  const std::string dataFolder = user + "/.local/share";
  constexpr int kEvents = 10;
  std::map<std::string, int> starts;                  // tag -> starts
  std::map<std::string, std::string> appInstanceIDs;  // tag -> first seen
  for (std::size_t step = 0; step < c.steps.size(); ++step) {
    if (c.steps[step].change) {
      ASSERT_TRUE(c.steps[step].change(root)) << "step " << step;
    }
    for (const Start& start : c.steps[step].starts) {
      SCOPED_TRACE(std::string(start.program) + " " + start.tag + " step " + std::to_string(step));
      const ChildRun run = started(root, user, start, kEvents);
      ASSERT_TRUE(run.exitedWith(0));
      EXPECT_EQ(run.output.find(kNoDataHome), std::string::npos) << run.output;
      ++starts[start.tag];
      for (const std::string& database : databasesUnder(dataFolder)) {
        if (storedSequences(database, "flood", start.tag).empty()) continue;
        const std::string id = appInstanceIDBeside(database);
        EXPECT_FALSE(id.empty()) << database;
        auto [kept, first] = appInstanceIDs.emplace(start.tag, id);
        EXPECT_EQ(kept->second, id) << "the app instance ID changed";
      }
    }
  }
  const std::vector<std::string> databases = databasesUnder(dataFolder);
  for (const auto& [tag, count] : starts) {
    SCOPED_TRACE(tag);
    int homes = 0;
    for (const std::string& database : databases) {
      const std::size_t stored = storedSequences(database, "flood", tag).size();
      if (stored == 0) continue;
      ++homes;
      EXPECT_EQ(stored, static_cast<std::size_t>(count * kEvents)) << database;
      for (const auto& [other, unused] : starts) {
        if (other != tag) {
          EXPECT_TRUE(storedSequences(database, "flood", other).empty()) << "shared " << database;
        }
      }
    }
    EXPECT_EQ(homes, 1) << "the app's events are in " << homes << " homes";
  }
}

Step installed(std::vector<std::string> files, std::vector<Start> starts) {
  return {[files](const std::string& root) {
            return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return install(root + "/" + f); });
          },
          std::move(starts)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhateverStartsAProgram,
    ::testing::Values(
        StartsCase{"UpdatedToANewVersionedFolderBehindASymlink",
                   {{[](const std::string& root) {
                       return install(root + "/opt/app/1.0/bin/host") &&
                              pointLink(root + "/bin/host", root + "/opt/app/1.0/bin/host");
                     },
                     {{"bin/host", kAppA, "a"}}},
                    {[](const std::string& root) {
                       return install(root + "/opt/app/1.1/bin/host") &&
                              pointLink(root + "/bin/host", root + "/opt/app/1.1/bin/host") &&
                              foundation::removeItem(root + "/opt/app/1.0").ok();
                     },
                     {{"bin/host", kAppA, "a"}}}}},
        StartsCase{"Moved",
                   {installed({"a/host"}, {{"a/host", kAppA, "a"}}),
                    {[](const std::string& root) {
                       return ::rename((root + "/a").c_str(), (root + "/b").c_str()) == 0;
                     },
                     {{"b/host", kAppA, "a"}}}}},
        StartsCase{"Reinstalled",
                   {installed({"x/host"}, {{"x/host", kAppA, "a"}}),
                    {[](const std::string& root) {
                       return foundation::removeItem(root + "/x").ok() && install(root + "/x/host");
                     },
                     {{"x/host", kAppA, "a"}}}}},
        // A, B and A again: each start after the other app's finds its own.
        StartsCase{"TwoAppsThroughTheLoader",
                   {installed({"x/progA", "y/progB"},
                              {{"x/progA", kAppA, "a", true},
                               {"y/progB", kAppB, "b", true},
                               {"x/progA", kAppA, "a", true}})}},
        StartsCase{"TwoAppsThroughOneInterpreter",
                   {installed({"bin/interpreter"},
                              {{"bin/interpreter", kAppA, "a"},
                               {"bin/interpreter", kAppB, "b"},
                               {"bin/interpreter", kAppA, "a"}})}},
        StartsCase{"OneAppDirectlyAndThroughTheLoader",
                   {installed({"x/prog"}, {{"x/prog", kAppA, "a"}, {"x/prog", kAppA, "a", true}})}},
        // The loader's program finds the Info.plist beside it, not beside
        // the loader.
        StartsCase{"AnInfoPlistBesideAProgramTheLoaderRuns",
                   {{[](const std::string& root) {
                       return install(root + "/x/prog") &&
                              foundation::writePropertyListFile(
                                  root + "/x/Info.plist",
                                  foundation::Object(foundation::Dictionary{
                                      {"CFBundleIdentifier", foundation::Object("com.example.loaded")}}))
                                  .ok();
                     },
                     {{"x/prog", kAppA, "a", true}, {"x/prog", kAppA, "a"}}}}}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- What a program does before it is named ----

struct BeforeItIsNamedCase {
  const char* title;
  bool infoPlist;   // named by its Info.plist from the start: nothing waits
  bool configures;  // after the calls; else it ends without
  bool earlierRun;  // a run before it, which configured, left a home
};

class BeforeItIsNamed : public ::testing::TestWithParam<BeforeItIsNamedCase> {};

// Every entry under the folder.
std::vector<std::string> entriesUnder(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code failed;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, failed);
       !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
    found.push_back(it->path().string());
  }
  return found;
}

// Every entry under the folder with its content ("" for a folder).
std::map<std::string, std::string> contentsUnder(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const std::string& entry : entriesUnder(folder)) {
    std::ifstream file(entry, std::ios::binary);
    contents[entry] = std::filesystem::is_regular_file(entry)
                          ? std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())
                          : "";
  }
  return contents;
}

std::optional<foundation::Object> settingIn(const std::string& file, const std::string& key) {
  auto content = foundation::readPropertyListDictionary(file);
  if (!content) return std::nullopt;
  auto it = content->find(key);
  if (it == content->end()) return std::nullopt;
  return it->second;
}

// The files of a program's home once its run that made the calls before it
// configured has ended, and what its next run said.
struct NamedHome {
  std::string earlierRunSaid;
  std::string runSaid;  // the run that made the calls
  std::string home;
  std::string database;
  std::string identifier;  // of its own defaults
  std::string earlierAppInstanceID;
  std::string appInstanceID;
  std::string nextRunSaid;
};

constexpr int kEarlyEvents = 10;

// Each call of the public interface that keeps something in the home, made
// before the program configures, and where its change must be; or, for one
// that needs a configured app, its refusal, and nothing of it anywhere.
struct EarlyCall {
  const char* call;  // the host's name for it
  std::function<void(const NamedHome&)> isIn;
};

std::string measurementSettings(const NamedHome& named) {
  return named.home + "/Library/Application Support/Dralix/Measurement/com.dralix.dxv.measurement.plist";
}
std::optional<std::string> userAttribute(const NamedHome& named, const std::string& name) {
  const auto rows = rowsOf(named.database, ("SELECT value FROM user_attributes WHERE name = '" + name + "'").c_str());
  if (!rows || rows->size() != 1u) return std::nullopt;
  return (*rows)[0][0];
}

const std::vector<EarlyCall> kEarlyCalls = {
    // Queued first: it wipes what the earlier run left, not what follows.
    {"reset",
     [](const NamedHome& named) {
       EXPECT_TRUE(storedSequences(named.database, "flood", "old").empty()) << "the earlier run's events are kept";
       EXPECT_FALSE(named.appInstanceID.empty());
       EXPECT_NE(named.appInstanceID, named.earlierAppInstanceID) << "the app instance ID was not reset";
     }},
    {"consent",
     [](const NamedHome& named) {
       EXPECT_NE(named.nextRunSaid.find("ad_storage=denied"), std::string::npos) << named.nextRunSaid;
     }},
    {"user-id",
     [](const NamedHome& named) {
       EXPECT_NE(userAttribute(named, "_id").value_or("").find("user-a"), std::string::npos);
     }},
    {"user-property",
     [](const NamedHome& named) {
       EXPECT_NE(named.runSaid.find("I-ACS025019"), std::string::npos) << "refused without a line";
       EXPECT_EQ(userAttribute(named, "early_prop"), std::nullopt);
     }},
    {"collection",
     [](const NamedHome& named) {
       EXPECT_EQ(settingIn(named.home + "/Library/Preferences/" + named.identifier + ".plist",
                           "/dralix/measurement/measurement_enabled_state"),
                 foundation::Object(1));
     }},
    // Kept until the start, which takes it for its run. Looked for in the
    // earlier run, which makes it too: the later run's reset starts the
    // sessions afresh with the default.
    {"session-timeout",
     [](const NamedHome& named) {
       EXPECT_NE(named.earlierRunSaid.find("host: session timeout 1234\n"), std::string::npos)
           << named.earlierRunSaid;
       EXPECT_EQ(settingIn(measurementSettings(named), "/dralix/measurement/session_timeout"), std::nullopt);
     }},
    {"default-parameters",
     [](const NamedHome& named) {
       EXPECT_EQ(settingIn(measurementSettings(named), "/dralix/measurement/default_event_parameters"),
                 foundation::Object(foundation::Dictionary{{"dp", foundation::Object("a")}}));
       int with = 0;
       for (const auto& row : rowsOf(named.database, "SELECT data FROM raw_events WHERE name = 'flood'")
                                  .value_or(std::vector<std::vector<std::string>>())) {
         auto event = eventOf(row[0]);
         if (event && textParameter(*event, "dp") == "a") ++with;
       }
       EXPECT_EQ(with, kEarlyEvents) << "events logged after configuring lack them";
     }},
    {"events",
     [](const NamedHome& named) {
       const std::regex refused("I-ACS025018[^\n]*: early\n");
       EXPECT_EQ(std::distance(std::sregex_iterator(named.runSaid.begin(), named.runSaid.end(), refused),
                               std::sregex_iterator()),
                 kEarlyEvents)
           << "refused without a line";
       EXPECT_TRUE(storedSequences(named.database, "early", "a").empty());
     }},
    {"conversion",
     [](const NamedHome& named) {
       EXPECT_NE(named.runSaid.find("I-ACS025051"), std::string::npos) << "refused without a line";
     }},
    // Over what the earlier run stored: its own key stays.
    {"user-defaults",
     [](const NamedHome& named) {
       for (const std::string& domain : {named.identifier, std::string("com.example.suite")}) {
         SCOPED_TRACE(domain);
         const std::string file = named.home + "/Library/Preferences/" + domain + ".plist";
         EXPECT_EQ(settingIn(file, "host_setting"), foundation::Object("a"));
         EXPECT_EQ(settingIn(file, "host_setting_a"), foundation::Object("a"));
         EXPECT_EQ(settingIn(file, "host_setting_old"), foundation::Object("old"));
       }
     }},
};

// A program behind a symbolic link, whose earlier run left a home, makes
// every call of the table before it configures, then configures and logs.
// Each change is in its one home once the process has ended, made over
// what the earlier run left; its next run, updated into a new folder,
// finds that home; as where its Info.plist names it from the start. One
// that never configures writes nothing anywhere, nor wipes a home it has.
TEST_P(BeforeItIsNamed, EachChangeIsInItsHomeOnceItIsNamed) {
  const BeforeItIsNamedCase& c = GetParam();
  testkit::TemporaryHome temporary;
  const std::string root = temporary.root() + "/machine";
  const std::string user = temporary.root() + "/user";
  const std::string where = temporary.root() + "/where";  // the folder it runs in
  ASSERT_TRUE(foundation::createDirectory(user).ok() && foundation::createDirectory(where).ok());
  auto installed = [&](const std::string& version) {
    const std::string folder = root + "/opt/app/" + version + "/bin";
    return install(folder + "/host") && pointLink(root + "/bin/host", folder + "/host") &&
           (!c.infoPlist || foundation::writePropertyListFile(
                                folder + "/Info.plist",
                                foundation::Object(foundation::Dictionary{
                                    {"CFBundleIdentifier", foundation::Object("com.example.before")}}))
                                .ok());
  };
  auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), root + "/bin/host");
    ChildRun ran = testkit::runChild(arguments, userEnvironment(user), [&] {
      if (::chdir(where.c_str()) != 0) ::_exit(70);
    });
    EXPECT_TRUE(ran.exitedWith(0)) << ran.output;
    EXPECT_EQ(ran.output.find(kNoDataHome), std::string::npos) << ran.output;
    expectNoLostFile(ran);
    return ran;
  };
  ASSERT_TRUE(installed("1.0"));
  NamedHome named;
  named.identifier = c.infoPlist ? "com.example.before" : "com.tolv.host.host";
  if (c.earlierRun) {
    named.earlierRunSaid =
        run({"before", kAppA, "old", std::to_string(kEarlyEvents), "configure", "user-defaults", "session-timeout"})
            .output;
    const std::vector<std::string> databases = databasesUnder(user + "/.local/share");
    ASSERT_EQ(databases.size(), 1u);
    named.database = databases[0];
    named.home = named.database.substr(0, named.database.find("/Library/"));
    named.earlierAppInstanceID = appInstanceIDBeside(named.database);
    ASSERT_FALSE(named.earlierAppInstanceID.empty());
    ASSERT_EQ(storedSequences(named.database, "flood", "old").size(), static_cast<std::size_t>(kEarlyEvents));
  }
  const std::map<std::string, std::string> left = contentsUnder(user);
  std::vector<std::string> arguments = {"before", kAppA, "a", std::to_string(kEarlyEvents),
                                        c.configures ? "configure" : "exit"};
  for (const EarlyCall& call : kEarlyCalls) arguments.emplace_back(call.call);
  const ChildRun first = run(arguments);
  EXPECT_EQ(entriesUnder(where), std::vector<std::string>()) << "written where it ran";
  if (!c.configures) {
    EXPECT_EQ(contentsUnder(user), left) << "written in the user's folder";
    return;
  }
  EXPECT_EQ(loggedBy(first), kEarlyEvents);
  named.runSaid = first.output;
  const std::vector<std::string> databases = databasesUnder(user + "/.local/share");
  ASSERT_EQ(databases.size(), 1u);
  ASSERT_TRUE(named.database.empty() || named.database == databases[0]) << "a new home";
  named.database = databases[0];
  named.home = named.database.substr(0, named.database.find("/Library/"));
  named.appInstanceID = appInstanceIDBeside(named.database);

  ASSERT_TRUE(installed("1.1") && foundation::removeItem(root + "/opt/app/1.0").ok());
  named.nextRunSaid = run({"consent-read", kAppA}).output;
  EXPECT_EQ(databasesUnder(user + "/.local/share"), databases);
  EXPECT_EQ(appInstanceIDBeside(named.database), named.appInstanceID);
  EXPECT_EQ(entriesUnder(where), std::vector<std::string>()) << "written where it ran";
  for (const EarlyCall& call : kEarlyCalls) {
    SCOPED_TRACE(call.call);
    call.isIn(named);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BeforeItIsNamed,
                         ::testing::Values(BeforeItIsNamedCase{"ConfiguresAfterwards", false, true, true},
                                           BeforeItIsNamedCase{"NamedByItsInfoPlist", true, true, true},
                                           BeforeItIsNamedCase{"NeverConfigures", false, false, false},
                                           BeforeItIsNamedCase{"NeverConfiguresBesideItsHome", false, false, true}),
                         [](const auto& info) { return std::string(info.param.title); });

// The first 16 hexadecimal digits of the text's SHA-256.
std::string digest16(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 16);
}

// Homes the build before kept for programs without an Info.plist, named by
// the executable's name and path ("<identifier>@<digits>"): one of app A's
// at the path it was updated away from, and the home one loader's programs
// shared, last started by app B. Each app, started from its new path, takes
// over the home that holds its data, with its events, its app instance ID
// and its keychain folder, and never another app's; an app with none
// starts afresh.
TEST(SharedHome, AnEarlierBuildsHomeIsTakenOverByItsAppAlone) {
  testkit::TemporaryHome temporary;
  const std::string root = temporary.root() + "/machine";
  const std::string user = temporary.root() + "/user";
  const std::string dataFolder = user + "/.local/share";
  constexpr int kEvents = 10;
  struct Earlier {
    const char* appID;
    const char* tag;
    std::string folder;
    std::string appInstanceID;
  };
  std::vector<Earlier> earlier = {
      {kAppA, "a", std::string(kEarlierHomeDigest) + digest16("/opt/app/1.0/bin/probe"), ""},
      {kAppB, "b", "com.tolv.host.ld-linux-x86-64.so.2@" + digest16("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"), ""},
  };
  ASSERT_TRUE(install(root + "/probe"));
  for (Earlier& home : earlier) {
    const std::string path = dataFolder + "/" + home.folder;
    testkit::Environment environment = userEnvironment(user);
    environment.insert(environment.end(), {{"TOLV_HOME", path}, {"TOLV_KEYCHAIN_HOME", path + "-keychain"}});
    const ChildRun run =
        testkit::runChild({root + "/probe", "flood", home.appID, home.tag, "1", std::to_string(kEvents)}, environment);
    ASSERT_TRUE(run.exitedWith(0)) << run.output;
    home.appInstanceID = appInstanceIDBeside(path + kDatabase);
    ASSERT_FALSE(home.appInstanceID.empty());
    ASSERT_EQ(storedSequences(path + kDatabase, "flood", home.tag).size(), static_cast<std::size_t>(kEvents));
  }
  ASSERT_TRUE(foundation::fileExists(dataFolder + "/" + earlier[0].folder + "-keychain/keychain.plist"));
  // Started now from elsewhere: B and C through the loader, A directly.
  ASSERT_TRUE(install(root + "/new/probe") && install(root + "/other/progB") && install(root + "/other/progC"));
  const std::vector<Start> starts = {
      {"other/progC", kAppC, "c", true}, {"other/progB", kAppB, "b", true}, {"new/probe", kAppA, "a"}};
  for (const Start& start : starts) ASSERT_TRUE(started(root, user, start, kEvents).exitedWith(0));
  const std::vector<std::string> databases = databasesUnder(dataFolder);
  EXPECT_EQ(databases.size(), 3u);
  for (const Earlier& home : earlier) {
    SCOPED_TRACE(home.tag);
    EXPECT_FALSE(foundation::fileExists(dataFolder + "/" + home.folder)) << "left behind";
    int homes = 0;
    for (const std::string& database : databases) {
      const std::size_t stored = storedSequences(database, "flood", home.tag).size();
      if (stored == 0) continue;
      ++homes;
      EXPECT_EQ(stored, 2u * kEvents) << database;
      EXPECT_EQ(appInstanceIDBeside(database), home.appInstanceID);
    }
    EXPECT_EQ(homes, 1);
  }
  for (const std::string& database : databases) {
    const std::string home = database.substr(0, database.find("/Library/"));
    const std::size_t c = storedSequences(database, "flood", "c").size();
    EXPECT_TRUE(c == 0 || c == static_cast<std::size_t>(kEvents)) << database;
    if (!storedSequences(database, "flood", "a").empty()) {
      EXPECT_TRUE(foundation::fileExists(home + "-keychain/keychain.plist")) << "the keychain folder stayed behind";
    }
  }
}

// Without HOME a program's data folder is in its account's own home folder
// (here a folder the test lays over it, in a mount namespace of the
// program's own), every start finding the events of the last; an account
// without a home folder gets no data home, said in a line, and writes
// nothing where another user could have made the folder first.
TEST(SharedHome, WithoutHomeTheAccountsOwnFolderOrNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay a folder over a home and to run as another user";
  testkit::TemporaryHome temporary;
  const std::string root = temporary.root() + "/machine";
  ASSERT_TRUE(install(root + "/host"));
  ASSERT_EQ(::chmod(temporary.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  constexpr int kEvents = 10;
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  const std::string accountHome = account->pw_dir;
  const std::string laid = temporary.root() + "/account";
  ASSERT_TRUE(foundation::createDirectory(laid).ok());
  constexpr int kCannotLay = 77;
  for (int run = 0; run < 2; ++run) {
    const ChildRun started = testkit::runChild(
        {root + "/host", "flood", kAppA, "a", "1", std::to_string(kEvents)}, userEnvironment(std::nullopt), [&] {
          if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount(laid.c_str(), accountHome.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(kCannotLay);
          }
        });
    if (started.exitedWith(kCannotLay)) GTEST_SKIP() << "cannot lay a folder over " << accountHome;
    ASSERT_TRUE(started.exitedWith(0)) << started.output;
    EXPECT_EQ(started.output.find(kNoDataHome), std::string::npos) << started.output;
  }
  const std::vector<std::string> databases = databasesUnder(laid + "/.local/share");
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(storedSequences(databases[0], "flood", "a").size(), 2u * kEvents);

  // A user id no entry of the user database names.
  uid_t unnamed = 0;
  for (uid_t uid = 0x7ffe0000; uid < 0x7ffe0100 && !unnamed; ++uid) {
    if (!::getpwuid(uid)) unnamed = uid;
  }
  ASSERT_NE(unnamed, 0u);
  auto ownedBy = [](const std::string& folder, uid_t uid) {
    std::vector<std::string> found;
    std::error_code failed;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, failed);
         !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
      struct stat status{};
      if (::lstat(it->path().c_str(), &status) == 0 && status.st_uid == uid) found.push_back(it->path().string());
    }
    return found;
  };
  const ChildRun refused =
      testkit::runChild({root + "/host", "flood", kAppA, "n", "1", "3"}, userEnvironment(std::nullopt), [unnamed] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(unnamed) != 0 || ::setuid(unnamed) != 0) ::_exit(kCannotLay);
      });
  const std::vector<std::string> written = ownedBy("/tmp", unnamed);
  for (const std::string& path : written) (void)foundation::removeItem(path);
  ASSERT_FALSE(refused.exitedWith(kCannotLay));
  EXPECT_NE(refused.output.find(kNoDataHome), std::string::npos) << "no line says why\n" << refused.output;
  EXPECT_TRUE(written.empty()) << "written under /tmp: " << written.front();
}

// ---- One metadata for the processes of one program ----

// Two and three processes of one program start together on an empty home
// and log as fast as they can. What each keeps of its own (its session
// stitching token, an installation identifier each would make) is no part
// of what their events are stored with: the events of every process share
// their metadata, so the rows of one metadata stand together, one run each,
// and bundling takes them by the run rather than nearly one by one.
TEST(SharedHome, ProcessesOfOneProgramStoreTheirEventsWithTheSameMetadata) {
  constexpr int kThreads = 2;
  constexpr int kEvents = 40;
  for (int processes : {2, 3}) {
    SCOPED_TRACE(processes);
    testkit::TemporaryHome home;
    std::vector<std::vector<std::string>> commands;
    for (int p = 0; p < processes; ++p) {
      commands.push_back(host({"flood", kAppA, "p" + std::to_string(p), std::to_string(kThreads),
                               std::to_string(kEvents)}));
    }
    for (const ChildRun& run : testkit::runTogether(commands, home.environment())) {
      ASSERT_TRUE(run.exitedWith(0)) << run.output;
      EXPECT_EQ(loggedBy(run), kThreads * kEvents) << run.output;
    }
    const std::string database = home.dataHome() + kDatabase;
    for (int p = 0; p < processes; ++p) {
      EXPECT_EQ(storedSequences(database, "flood", "p" + std::to_string(p)).size(),
                static_cast<std::size_t>(kThreads * kEvents));
    }
    auto rows = rowsOf(database, "SELECT metadata_fingerprint FROM raw_events ORDER BY rowid");
    ASSERT_TRUE(rows);
    std::set<std::string> metadata;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      metadata.insert((*rows)[i][0]);
      if (i == 0 || (*rows)[i][0] != (*rows)[i - 1][0]) ++runs;
    }
    EXPECT_EQ(runs, metadata.size()) << "the processes' rows interleave metadata";
    std::cout << processes << " processes: " << rows->size() << " events, " << metadata.size() << " metadata, "
              << runs << " runs\n";
  }
}

// ---- Delivery ----

// A collector on 127.0.0.1: a configuration for the app, and batches taken
// some a while after they arrive, so that a process often ends with an
// upload under way and leaves its bundles to the others.
struct Collector {
  testkit::TlsServer server;
  std::string endpointsFile;

  // The configuration for the app carries the settings given.
  explicit Collector(const testkit::TemporaryHome& home, const std::string& appID,
                     const std::map<std::string, std::string>& settings = {}) {
    auto config = QZMPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetInt64(config.get(), QZMPBMeasurementConfig::kVersion, 1);
    NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, appID);
    NANOObjectArray items;
    for (const auto& [name, value] : settings) {
      auto setting = QZMPBSetting::initWithMessageInfo(nullptr);
      NANOSetString(setting.get(), QZMPBSetting::kName, name);
      NANOSetString(setting.get(), QZMPBSetting::kValue, value);
      items.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(setting)));
    }
    if (!items.empty()) NANOSetArray(config.get(), QZMPBMeasurementConfig::kSettings, &items);
    auto bytes = config->protoBuffer();
    server.answer("GET", "/config/app/" + appID,
                  testkit::Answer{200, {}, bytes ? std::string(bytes->begin(), bytes->end()) : std::string()});
    testkit::Answer taken{204};
    // Every third answer comes late, after its process has often ended: its
    // bundles stay queued, and another process sends them again.
    taken.beforeAnswering = [answered = std::make_shared<std::atomic<int>>(0)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(++*answered % 3 == 1 ? 800 : 20));
    };
    server.answer("POST", "/a", taken);
    endpointsFile = home.root() + "/endpoints.json";
    std::ofstream(endpointsFile) << "{\"measurement\": \"" << server.baseURL() << "\", \"measurement-authorized\": \""
                                 << server.baseURL() << "\", \"CA_BUNDLE\": \"" << server.caBundlePath() << "\"}";
  }

  // Each bundle the collector keeps: the first with its app instance ID
  // and bundle index.
  struct Kept {
    std::map<std::tuple<std::string, std::string, std::int64_t, std::int64_t>, int> events;  // tag, id, thread, seq
    std::set<std::string> appInstanceIDs;
    int bundlesReceived = 0;
    int bundlesKept = 0;
  };
  // Every bundle received, in order, repeats included.
  std::vector<std::shared_ptr<QZMPBMeasurementBundle>> bundlesReceived() const {
    std::vector<std::shared_ptr<QZMPBMeasurementBundle>> bundles;
    for (const testkit::RecordedRequest& request : server.requests()) {
      if (request.method != "POST" || request.path != "/a") continue;
      auto batch = QZMPBMeasurementBatch::initWithBuffer(
          std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()));
      EXPECT_TRUE(batch) << "the body is no batch";
      if (!batch) continue;
      for (auto& bundle : NANOGetArray<QZMPBMeasurementBundle>(batch.get(), QZMPBMeasurementBatch::kBundles)
                              .value_or(std::vector<std::shared_ptr<QZMPBMeasurementBundle>>())) {
        bundles.push_back(std::move(bundle));
      }
    }
    return bundles;
  }

  Kept kept() const {
    Kept result;
    std::set<std::pair<std::string, std::int32_t>> seen;
    for (const auto& bundle : bundlesReceived()) {
      ++result.bundlesReceived;
      const std::string id = NANOGetString(bundle.get(), QZMPBMeasurementBundle::kAppInstanceId).value_or("");
      if (!seen.insert({id, NANOGetInt32(bundle.get(), QZMPBMeasurementBundle::kBundleIndex)}).second) continue;
      ++result.bundlesKept;
      result.appInstanceIDs.insert(id);
      for (const auto& event : NANOGetArray<QZMPBEvent>(bundle.get(), QZMPBMeasurementBundle::kEvents)
                                   .value_or(std::vector<std::shared_ptr<QZMPBEvent>>())) {
        if (NANOGetString(event.get(), QZMPBEvent::kName) != "flood") continue;
        ++result.events[{textParameter(*event, "tag"), id, intParameter(*event, "thread").value_or(-1),
                         intParameter(*event, "seq").value_or(-1)}];
      }
    }
    return result;
  }
};

// Two and three processes of one program start together on an empty home,
// each with two threads logging 100 events as fast as they can, uploading
// in debug mode and ending with an upload of their own under way; a last
// run sends what they left. The collector keeps every event exactly once,
// all under one app instance ID, and none is missing.
TEST(SharedHome, ProcessesOfOneProgramFloodingOneHomeDeliverEachEventOnce) {
  constexpr int kThreads = 2;
  constexpr int kEvents = 100;
  for (int processes : {2, 3}) {
    SCOPED_TRACE(processes);
    testkit::TemporaryHome home;
    Collector collector(home, kAppA);
    testkit::Environment environment = home.environment();
    environment.push_back({"TOLV_ENDPOINTS_FILE", collector.endpointsFile});
    std::vector<std::vector<std::string>> commands;
    for (int p = 0; p < processes; ++p) {
      commands.push_back(host({"flood", kAppA, "p" + std::to_string(p), std::to_string(kThreads),
                               std::to_string(kEvents), "-ZNHAnalyticsDebugEnabled"}));
    }
    std::vector<ChildRun> runs = testkit::runTogether(commands, environment);
    for (const ChildRun& run : runs) {
      ASSERT_TRUE(run.exitedWith(0)) << run.output;
      EXPECT_EQ(loggedBy(run), kThreads * kEvents) << run.output;
      expectNoLostFile(run, false);
      EXPECT_EQ(run.output.find("I-ACS023071"), std::string::npos) << "a process dropped an event\n" << run.output;
      // What the exit refused (a delete after an answer, a read it stopped
      // waiting for) is left for the next run: no line tells of a failure,
      // but the exit's own count and the fetch of experiments, for which
      // the collector names no server.
      EXPECT_EQ(errorLinesBut(run, {"[I-ACS023297]", "[I-ACS820002]"}), "");
      std::smatch ended;
      if (std::regex_search(run.output, ended, std::regex("host: after [^\n]*"))) std::cout << ended[0] << "\n";
    }
    ChildRun drain = testkit::runChild(host({"drain", kAppA, "-ZNHAnalyticsDebugEnabled"}), environment);
    ASSERT_TRUE(drain.exitedWith(0)) << "bundles were left unsent\n" << drain.output;

    Collector::Kept kept = collector.kept();
    EXPECT_EQ(kept.appInstanceIDs.size(), 1u) << "one home's events went out under several identities";
    std::map<std::string, int> delivered;
    for (const auto& [event, copies] : kept.events) {
      EXPECT_EQ(copies, 1) << std::get<0>(event) << " " << std::get<2>(event) << " " << std::get<3>(event);
      delivered[std::get<0>(event)] += 1;
    }
    for (int p = 0; p < processes; ++p) {
      EXPECT_EQ(delivered["p" + std::to_string(p)], kThreads * kEvents) << "process " << p;
    }
    std::cout << processes << " processes: " << kept.bundlesReceived << " bundles received, " << kept.bundlesKept
              << " kept\n";
  }
}

// ---- Every road at once ----
//
// A standing generator: rounds of two or three processes of one program on
// one home, each taking every road at once, drawn from the round's seed:
// events from one to four threads, user properties, consent changes,
// resets, children forked without exec, uploads to a collector on
// 127.0.0.1 (debug mode in half the runs), a stored-event limit low enough
// to trim in a third of the rounds, and every kind of end (return, exit,
// exit on another thread or in a listener, quick_exit, _exit, kill -9). As
// one ends another starts, some with a wipe at their start (a reset left
// unfinished); another connection runs VACUUM meanwhile. A watchdog fails
// the round when no process hears of a stored event for 30 s. Once every
// process has ended, the account is read from the database and the
// collector: no event is kept twice (raw, queued or received); every event a
// listener heard stored is kept, or counted in its process's exit line,
// unless a wipe or a trim could have removed it after its call; a process
// that ended through its exit handlers kept
// every event it logged or counted it in its lines, when nothing could
// remove any; and no forked child held a lock.
//
// TOLV_SHARED_HOME_SEEDS ("7" or "7,8,9") gives the rounds' seeds: by
// default 1 (three processes) and 7 (two, with trims), and with
// TOLV_LONG_RUNS=1 seeds drawn and printed. TOLV_SHARED_HOME_SECONDS bounds
// the whole run: no round starts that would not end within it (40 s unless
// given, 1 800 with TOLV_LONG_RUNS=1); the first always runs.
namespace roads {

using Clock = std::chrono::steady_clock;

std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* const kEndings[] = {"return", "exit", "exit-thread", "exit-in-listener", "quick-exit", "_exit", "none"};

bool endsThroughExitHandlers(const std::string& ending) {
  return ending == "return" || ending == "exit" || ending == "exit-thread" || ending == "exit-in-listener";
}

struct Run {
  int id = 0;
  std::string ending;  // "none": killed
  bool wipesAtStart = false;
  bool debug = false;
  pid_t pid = -1;
  int out = -1;
  std::string output;
  std::size_t scanned = 0;
  Clock::time_point killAt;
  std::int64_t startedWall = 0, endedWall = 0;
  bool ended = false;
  int status = -1;
};

// An event of the generator: run, thread, sequence.
using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

std::optional<Key> keyOf(const QZMPBEvent& event) {
  auto r = textParameter(event, "r");
  auto t = intParameter(event, "t");
  auto seq = intParameter(event, "s");
  if (r.empty() || !t || !seq) return std::nullopt;
  return Key{std::stoll(r), *t, *seq};
}

// The generator's events of a bundle, in order.
std::vector<Key> keysOf(const QZMPBMeasurementBundle& bundle) {
  std::vector<Key> keys;
  for (const auto& event : NANOGetArray<QZMPBEvent>(&bundle, QZMPBMeasurementBundle::kEvents)
                               .value_or(std::vector<std::shared_ptr<QZMPBEvent>>())) {
    if (NANOGetString(event.get(), QZMPBEvent::kName) != "g") continue;
    if (auto key = keyOf(*event)) keys.push_back(*key);
  }
  return keys;
}

// The numbers after the text in the run's lines, summed: the first count
// of lines such as "... App events, user properties, SDK events: 3, 0, 1".
std::int64_t summedFirstCount(const std::string& output, const std::string& code) {
  std::int64_t sum = 0;
  for (std::size_t at = output.find(code); at != std::string::npos; at = output.find(code, at + 1)) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t colon = line.rfind(": ");
    if (colon != std::string::npos) sum += std::atoll(line.c_str() + colon + 2);
  }
  return sum;
}

struct Round {
  unsigned seed;
  testkit::TemporaryHome home;
  std::mt19937 random;
  bool trims;
  std::unique_ptr<Collector> collector;
  std::vector<std::unique_ptr<Run>> runs;
  std::string database;
  std::atomic<int> vacuums{0};

  explicit Round(unsigned roundSeed) : seed(roundSeed), random(roundSeed), trims(random() % 3 == 0) {
    std::map<std::string, std::string> settings;
    if (trims) settings["measurement.store.max_stored_events_per_app"] = "150";
    collector = std::make_unique<Collector>(home, kAppA, settings);
    database = home.dataHome() + kDatabase;
  }

  void start(Run& run) {
    if (run.wipesAtStart) {
      // A reset the last run could not finish: this run's start wipes.
      const std::string suite = home.dataHome() + "/Library/Preferences/QZMAnalyticsSuiteName.plist";
      (void)foundation::createDirectory(foundation::deletingLastPathComponent(suite));
      (void)foundation::updatePropertyListFile(suite, foundation::deletingLastPathComponent(suite),
                                               [](foundation::Dictionary& content, bool) {
                                                 content["reset_retry_count"] = foundation::Object(1);
                                               });
    }
    const long lives = 1000 + static_cast<long>(random() % 5000);
    std::vector<std::string> command =
        host({"roads", kAppA, std::to_string(run.id), std::to_string(seed * 1000 + static_cast<unsigned>(run.id)),
              std::to_string(lives), run.ending, run.debug ? "-ZNHAnalyticsDebugEnabled" : "-noZNHAnalyticsDebugEnabled"});
    testkit::Environment environment = home.environment();
    environment.push_back({"TOLV_ENDPOINTS_FILE", collector->endpointsFile});
    const testkit::Exec exec(command, environment);
    int pipes[2];
    ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
    run.startedWall = wallMillis();
    run.killAt = Clock::now() + std::chrono::milliseconds(run.ending == "none" ? lives : 600000);
    run.pid = ::fork();
    if (run.pid == 0) {
      ::dup2(pipes[1], STDOUT_FILENO);
      ::dup2(pipes[1], STDERR_FILENO);
      exec.replaceProcess();
    }
    ::close(pipes[1]);
    run.out = pipes[0];
    (void)::fcntl(run.out, F_SETFL, O_NONBLOCK);
  }

  // Reads what the runs said; whether any heard of a stored event.
  bool read() {
    std::vector<pollfd> open;
    for (auto& run : runs) {
      if (run->out >= 0) open.push_back({run->out, POLLIN, 0});
    }
    if (open.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }
    (void)::poll(open.data(), open.size(), 50);
    bool moved = false;
    for (auto& run : runs) {
      if (run->out < 0) continue;
      char buffer[65536];
      // Read to its end: closed once the run and every child it forked
      // have ended.
      for (;;) {
        const ssize_t n = ::read(run->out, buffer, sizeof buffer);
        if (n > 0) {
          run->output.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) {
          ::close(run->out);
          run->out = -1;
        }
        break;
      }
      if (run->output.find("host: heard ", run->scanned) != std::string::npos) moved = true;
      run->scanned = run->output.size() > 16 ? run->output.size() - 16 : 0;
    }
    return moved;
  }
};

struct Account {
  std::map<Key, int> kept;             // raw, queued or received: how many times
  std::set<Key> raw;                    // in raw_events
  int bundlesReceived = 0, bundlesKept = 0;
};

Account accountOf(Round& round) {
  Account account;
  for (const auto& row :
       rowsOf(round.database, "SELECT data FROM raw_events WHERE name = 'g'").value_or(std::vector<std::vector<std::string>>())) {
    auto event = eventOf(row[0]);
    EXPECT_TRUE(event) << "a stored event does not decode";
    if (!event) continue;
    if (auto key = keyOf(*event)) {
      ++account.kept[*key];
      account.raw.insert(*key);
    }
  }
  // A bundle is one by its index and its events: sent again, it is a repeat.
  std::set<std::pair<std::int32_t, std::vector<Key>>> bundles;
  auto keep = [&](const QZMPBMeasurementBundle& bundle) {
    std::vector<Key> keys = keysOf(bundle);
    if (keys.empty()) return;
    if (!bundles.insert({NANOGetInt32(&bundle, QZMPBMeasurementBundle::kBundleIndex), keys}).second) return;
    ++account.bundlesKept;
    for (const Key& key : keys) ++account.kept[key];
  };
  for (const auto& row : rowsOf(round.database, "SELECT data FROM queue").value_or(std::vector<std::vector<std::string>>())) {
    auto inflated = drk_dataByInflatingGzippedData(foundation::Data(row[0].begin(), row[0].end()));
    EXPECT_TRUE(inflated.ok()) << "a queued bundle does not inflate";
    if (!inflated.ok()) continue;
    auto bundle = QZMPBMeasurementBundle::initWithBuffer(std::span<const std::uint8_t>(*inflated));
    EXPECT_TRUE(bundle) << "a queued bundle does not decode";
    if (bundle) keep(*bundle);
  }
  for (const auto& bundle : round.collector->bundlesReceived()) {
    ++account.bundlesReceived;
    keep(*bundle);
  }
  return account;
}

// Runs the round, its watchdog and its account; its figures in one line.
void runRound(Round& round) {
  const int processes = 2 + static_cast<int>(round.random() % 2);
  const auto length = std::chrono::milliseconds(8000 + round.random() % 6000);
  const auto began = Clock::now();
  std::atomic<bool> over{false};
  std::thread vacuum([&round, &over] {
    std::mt19937 random(round.seed);
    while (!over.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(round.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK) ++round.vacuums;
      }
      sqlite3_close(db);
    }
  });
  auto lastMoved = Clock::now();
  bool stuck = false;
  int nextRun = 0;
  for (;;) {
    int running = 0;
    for (auto& run : round.runs) running += run->ended ? 0 : 1;
    if (Clock::now() - began < length) {
      for (; running < processes; ++running) {
        auto run = std::make_unique<Run>();
        run->id = nextRun++;
        run->ending = kEndings[round.random() % std::size(kEndings)];
        run->wipesAtStart = run->id >= processes && round.random() % 4 == 0;
        run->debug = round.random() % 2 == 0;
        round.start(*run);
        round.runs.push_back(std::move(run));
      }
    }
    if (round.read()) lastMoved = Clock::now();
    for (auto& run : round.runs) {
      if (run->ended) continue;
      if (Clock::now() >= run->killAt) (void)::kill(run->pid, SIGKILL);
      if (::waitpid(run->pid, &run->status, WNOHANG) == run->pid) {
        run->ended = true;
        run->endedWall = wallMillis();
      }
    }
    const bool allEnded = std::all_of(round.runs.begin(), round.runs.end(), [](const auto& run) { return run->ended; });
    const bool allClosed = std::all_of(round.runs.begin(), round.runs.end(), [](const auto& run) { return run->out < 0; });
    if (Clock::now() - began >= length && allEnded && allClosed) break;
    if (!allEnded && Clock::now() - lastMoved > std::chrono::seconds(30)) {
      stuck = true;
      for (auto& run : round.runs) {
        if (!run->ended) (void)::kill(run->pid, SIGKILL);
      }
      for (auto& run : round.runs) {
        if (!run->ended) (void)::waitpid(run->pid, &run->status, 0);
        run->ended = true;
        if (run->out >= 0) ::close(run->out);
        run->out = -1;
      }
      break;
    }
  }
  over = true;
  vacuum.join();
  if (stuck) {
    std::string said;
    for (const auto& run : round.runs) said += "run " + std::to_string(run->id) + ": ..." +
                                               run->output.substr(run->output.size() > 3000 ? run->output.size() - 3000 : 0) + "\n";
    ADD_FAILURE() << "seed " << round.seed << ": no process heard of a stored event for 30 s\n" << said;
    return;
  }
  EXPECT_EQ(rowsOf(round.database, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));

  // What each run said.
  struct Said {
    std::int64_t started = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> wipes;  // wall ms, from and to
    std::map<std::int64_t, std::int64_t> logged;               // by thread
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> heard;
    std::int64_t unwritten = 0, refused = 0;
  };
  std::map<std::int64_t, Said> said;
  std::vector<std::pair<std::int64_t, std::int64_t>> wipes;
  int killed = 0, forks = 0;
  for (const auto& run : round.runs) {
    SCOPED_TRACE("seed " + std::to_string(round.seed) + " run " + std::to_string(run->id) + " " + run->ending);
    Said& it = said[run->id];
    std::istringstream lines(run->output);
    // Resets are done in the order called.
    std::deque<std::int64_t> wipesFrom;
    for (std::string line; std::getline(lines, line);) {
      // Lines of thousands of events: read without regular expressions.
      if (!line.starts_with("host: ")) continue;
      long long a = 0, b = 0, c = 0, d = 0;
      if (std::sscanf(line.c_str(), "host: started %lld", &a) == 1) it.started = a;
      if (std::sscanf(line.c_str(), "host: heard %lld %lld %lld %lld", &a, &b, &c, &d) == 4) it.heard.emplace_back(a, b, c, d);
      if (std::sscanf(line.c_str(), "host: wipe from %lld", &a) == 1) wipesFrom.push_back(a);
      if (std::sscanf(line.c_str(), "host: wipe to %lld", &a) == 1 && !wipesFrom.empty()) {
        it.wipes.emplace_back(wipesFrom.front(), a);
        wipesFrom.pop_front();
      }
      if (std::sscanf(line.c_str(), "host: thread %lld logged %lld", &a, &b) == 2) it.logged[a] = b;
      EXPECT_FALSE(line.starts_with("host: a child holds")) << line;
      forks += line == "host: forked a child" ? 1 : 0;
    }
    // A wipe cut short by the process's end may have run until that end.
    for (std::int64_t from : wipesFrom) it.wipes.emplace_back(from, run->endedWall);
    if (run->wipesAtStart) it.wipes.emplace_back(run->startedWall, it.started ? it.started : run->endedWall);
    wipes.insert(wipes.end(), it.wipes.begin(), it.wipes.end());
    it.unwritten = summedFirstCount(run->output, "I-ACS023297");
    it.refused = summedFirstCount(run->output, "I-ACS025023") + summedFirstCount(run->output, "I-ACS025022");
    if (run->ending == "none") {
      ++killed;
      EXPECT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL) << run->output.substr(0, 4000);
    } else {
      EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) << run->output.substr(0, 4000);
    }
    // A write given up while another process had the file, or a file lost.
    for (const char* sign : {"I-ACS023071", "I-ACS023011", "readonly", "no such table", "ERROR: AddressSanitizer",
                             "runtime error"}) {
      // The output may be long: what led to the sign and what follows it.
      const std::size_t at = run->output.find(sign);
      EXPECT_EQ(at, std::string::npos)
          << sign << "\n" << (at == std::string::npos ? "" : run->output.substr(at > 3000 ? at - 3000 : 0, 9000));
    }
  }

  const Account account = accountOf(round);
  for (const auto& [key, copies] : account.kept) {
    EXPECT_EQ(copies, 1) << "seed " << round.seed << ": event " << std::get<0>(key) << " " << std::get<1>(key) << " "
                         << std::get<2>(key) << " kept " << copies << " times";
  }
  // Whether a wipe could have removed an event called at the time: one that
  // was still under way, or began, after it.
  auto wipedPerhaps = [&](std::int64_t calledAt) {
    return std::any_of(wipes.begin(), wipes.end(), [&](const auto& wipe) { return wipe.second >= calledAt; });
  };
  // Each event heard stored is kept, or counted in its run's exit line as
  // unwritten (its batch refused at the exit), unless a wipe or a trim
  // could have removed it.
  int heardEvents = 0;
  for (const auto& run : round.runs) {
    const Said& it = said[run->id];
    std::vector<Key> missing;
    for (const auto& [thread, first, last, calledAt] : it.heard) {
      for (std::int64_t seq = first; seq <= last; ++seq) {
        ++heardEvents;
        const Key key{run->id, thread, seq};
        if (account.kept.count(key) || wipedPerhaps(calledAt)) continue;
        // A trim takes the oldest raw events first: never this one while an
        // older one of its thread stays.
        if (round.trims) {
          auto oldest = account.raw.lower_bound(Key{run->id, thread, 0});
          const bool olderStays = oldest != account.raw.end() && std::get<0>(*oldest) == run->id &&
                                  std::get<1>(*oldest) == thread && std::get<2>(*oldest) < seq;
          if (!olderStays) continue;
        }
        missing.push_back(key);
      }
    }
    const std::int64_t counted = endsThroughExitHandlers(run->ending) ? it.unwritten : 0;
    if (static_cast<std::int64_t>(missing.size()) > counted) {
      ADD_FAILURE() << "seed " << round.seed << ": run " << run->id << " (" << run->ending << ") heard "
                    << missing.size() << " events stored that are gone and counted " << counted
                    << " unwritten, the first: thread " << std::get<1>(missing[0]) << ", event "
                    << std::get<2>(missing[0]);
    }
  }
  // A run that ended through its exit handlers, whose events nothing could
  // remove: each it logged is kept, or counted in its lines.
  int exact = 0;
  for (const auto& run : round.runs) {
    const Said& it = said[run->id];
    if (!endsThroughExitHandlers(run->ending) || round.trims || it.logged.empty() || wipedPerhaps(run->startedWall)) {
      continue;
    }
    ++exact;
    std::int64_t logged = 0, kept = 0;
    for (const auto& [thread, count] : it.logged) logged += count;
    for (const auto& [key, copies] : account.kept) kept += std::get<0>(key) == run->id ? 1 : 0;
    EXPECT_EQ(kept + it.unwritten + it.refused, logged)
        << "seed " << round.seed << " run " << run->id << " (" << run->ending << "): kept " << kept << ", unwritten "
        << it.unwritten << ", refused " << it.refused;
  }
  // Each run: its end, how long its start took and how long it lived.
  std::string lives;
  for (const auto& run : round.runs) {
    const Said& it = said[run->id];
    lives += " " + run->ending + (run->wipesAtStart ? "+wipe" : "") + ":" +
             (it.started ? std::to_string(it.started - run->startedWall) : std::string("-")) + "/" +
             std::to_string(run->endedWall - run->startedWall);
  }
  std::int64_t keptEvents = static_cast<std::int64_t>(account.kept.size());
  std::cout << "seed " << round.seed << ": " << processes << " processes, " << round.runs.size() << " runs ("
            << killed << " killed), " << wipes.size() << " wipes, " << forks << " forks, " << round.vacuums.load() << " vacuums, "
            << (round.trims ? "trims, " : "") << keptEvents << " events kept, " << heardEvents << " heard, "
            << account.bundlesReceived << " bundles received, " << exact
            << " runs with an exact account; runs (start/life ms):" << lives << "\n";
}

}  // namespace roads

TEST(SharedHome, ProcessesOfOneProgramTakingEveryRoadAtOnceNeverWaitForGoodAndKeepEachEventOnce) {
  const bool longRun = std::getenv("TOLV_LONG_RUNS") != nullptr;
  const char* seedsVariable = std::getenv("TOLV_SHARED_HOME_SEEDS");
  const char* secondsVariable = std::getenv("TOLV_SHARED_HOME_SECONDS");
  const double budget = secondsVariable ? std::atof(secondsVariable) : (longRun ? 1800.0 : 40.0);
  std::vector<unsigned> seeds;
  if (seedsVariable) {
    std::stringstream list(seedsVariable);
    for (std::string seed; std::getline(list, seed, ',');) seeds.push_back(static_cast<unsigned>(std::stoul(seed)));
  } else if (!longRun) {
    seeds = {1, 7};
  }
  const unsigned drawn = std::random_device()() % 1000000;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t round = 0;; ++round) {
    if (!seeds.empty() && round >= seeds.size()) break;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // A round takes up to about 20 s: one more only when it fits.
    if (round > 0 && elapsed + 20 > budget) break;
    const unsigned seed = seeds.empty() ? drawn + static_cast<unsigned>(round) : seeds[round];
    std::cout << "round " << round << ", seed " << seed << " (TOLV_SHARED_HOME_SEEDS=" << seed << ")" << std::endl;
    roads::Round state(seed);
    roads::runRound(state);
    if (HasFailure()) break;
  }
}

}  // namespace

}  // namespace shared_home_test
