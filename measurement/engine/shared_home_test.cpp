// Processes on one account, each a program of its own: a data home belongs
// to one program, a process that wipes at its start leaves the file to the
// one still running on it, and the processes of one program flooding one
// home deliver each event once, by the collector's count (it drops a bundle
// it already has by app instance ID and bundle index, as the service does).
#include <absl/cleanup/cleanup.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryHome.h"
#include "testing/TlsServer.h"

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
    a = testkit::runChild(host({"log", kAppA, "a", "20", stop}), [&home] { home.exportToEnvironment(); });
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

  ChildRun b = testkit::runChild(host({"flood", c.appID, "b", "1", "5"}), [&home] { home.exportToEnvironment(); });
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
void userEnvironment(const char* user) {
  for (const char* name :
       {"TOLV_HOME", "TOLV_KEYCHAIN_HOME", "TOLV_RESOURCES", "XDG_DATA_HOME", "TOLV_ENDPOINTS_FILE"}) {
    ::unsetenv(name);
  }
  user ? ::setenv("HOME", user, 1) : ::unsetenv("HOME");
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
    std::vector<ChildRun> runs = testkit::runTogether(commands, [&] { userEnvironment(user.c_str()); });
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
  ChildRun run = testkit::runChild(command, [&user] { userEnvironment(user.c_str()); });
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
    ChildRun ran = testkit::runChild(arguments, [&] {
      userEnvironment(user.c_str());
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
    const ChildRun run = testkit::runChild(
        {root + "/probe", "flood", home.appID, home.tag, "1", std::to_string(kEvents)}, [&] {
          userEnvironment(user.c_str());
          ::setenv("TOLV_HOME", path.c_str(), 1);
          ::setenv("TOLV_KEYCHAIN_HOME", (path + "-keychain").c_str(), 1);
        });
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
    const ChildRun started = testkit::runChild({root + "/host", "flood", kAppA, "a", "1", std::to_string(kEvents)}, [&] {
      userEnvironment(nullptr);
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
  const ChildRun refused = testkit::runChild({root + "/host", "flood", kAppA, "n", "1", "3"}, [unnamed] {
    userEnvironment(nullptr);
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
    for (const ChildRun& run : testkit::runTogether(commands, [&home] { home.exportToEnvironment(); })) {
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

  explicit Collector(const testkit::TemporaryHome& home, const std::string& appID) {
    auto config = QZMPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetInt64(config.get(), QZMPBMeasurementConfig::kVersion, 1);
    NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, appID);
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
  Kept kept() const {
    Kept result;
    std::set<std::pair<std::string, std::int32_t>> seen;
    for (const testkit::RecordedRequest& request : server.requests()) {
      if (request.method != "POST" || request.path != "/a") continue;
      auto batch = QZMPBMeasurementBatch::initWithBuffer(
          std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()));
      EXPECT_TRUE(batch) << "the body is no batch";
      if (!batch) continue;
      for (const auto& bundle : NANOGetArray<QZMPBMeasurementBundle>(batch.get(), QZMPBMeasurementBatch::kBundles)
                                    .value_or(std::vector<std::shared_ptr<QZMPBMeasurementBundle>>())) {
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
    auto environment = [&] {
      home.exportToEnvironment();
      ::setenv("TOLV_ENDPOINTS_FILE", collector.endpointsFile.c_str(), 1);
    };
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

}  // namespace
