// Consent across runs of the program, each run a real process relaunched
// from the home's files: what a call leaves in force at once, what the
// start puts in force with its "_npa" row, what is in force once the worker
// is idle and what the settings file holds afterwards are compared, read by
// read, with the consent model. The cases are a table; a generator
// crosses every source with every moment; two processes at once are a
// table of their own.
#include <absl/cleanup/cleanup.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/consent/ConsentModel.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "platform/foundation/Files.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryHome.h"

namespace consent_runs_test {

#ifndef TOLV_CONSENT_HOST
#error "TOLV_CONSENT_HOST names the host program"
#endif

namespace {

using consentmodel::Hold;
using consentmodel::Program;
using consentmodel::TCFData;

constexpr const char* kAppID = "1:1234:ios:abcd";

// One run: the platform's data it finds, where its start is held, and its
// calls as "<moment>:<action>" (see consent_host.cpp).
struct RunScript {
  TCFData tcf = TCFData::kNone;
  Hold hold = Hold::kNone;
  std::vector<std::string> calls;
};

const char* holdName(Hold hold) {
  switch (hold) {
    case Hold::kNone: return "none";
    case Hold::kProspective: return "prospective";
    case Hold::kPersonalizedAds: return "npa";
    case Hold::kTCF: return "tcf";
  }
  return "?";
}

std::string describeRun(const RunScript& run) {
  std::string said = std::string("[") + consentmodel::name(run.tcf) + " hold=" + holdName(run.hold);
  for (const auto& call : run.calls) said += " " + call;
  return said + "]";
}

std::string adpText(std::optional<bool> allowed) { return !allowed ? "-" : *allowed ? "granted" : "denied"; }

std::string npaText(std::optional<std::int64_t> npa) { return npa ? std::to_string(*npa) : "-"; }

std::string modelRead(const Program& model) {
  return consentmodel::describe(model.inForce()) + " adp=" + adpText(model.adPersonalization());
}

// The model's side of one call.
void applyCall(Program& model, const std::string& action) {
  auto has = [&](const char* prefix) { return action.rfind(prefix, 0) == 0; };
  if (has("host.")) {
    const auto dot = action.find('.', 5);
    model.hostConsent(action.substr(5, dot - 5), action.substr(dot + 1) == "granted");
  } else if (action == "switch.yes" || action == "switch.no") {
    model.setSwitch(action == "switch.yes");
  } else if (action == "switch.clear") {
    model.clearSwitch();
  } else if (has("reset")) {
    model.reset();
  } else if (has("defaults.")) {
    model.applyConfigurationDefault(action == "defaults.granted");
  } else {
    ADD_FAILURE() << "unknown action " << action;
  }
}

std::string momentOf(const std::string& call) { return call.substr(0, call.find(':')); }
std::string actionOf(const std::string& call) { return call.substr(call.find(':') + 1); }

// What one run is expected to say, line by line, moving the model along.
std::vector<std::string> expectedLines(Program& model, const RunScript& run) {
  std::vector<std::string> lines;
  int n = 0;
  auto call = [&](const std::string& text) {
    applyCall(model, actionOf(text));
    lines.push_back("call " + std::to_string(++n) + " " + modelRead(model));
  };
  model.beginRun(run.tcf);
  for (const auto& text : run.calls) {
    if (momentOf(text) == "before") call(text);
  }
  model.configure(run.hold);
  for (const auto& text : run.calls) {
    if (momentOf(text) == "start") call(text);
  }
  model.finishStart();
  lines.push_back("started " + modelRead(model) + " npa=" + npaText(model.npa()));
  for (const auto& text : run.calls) {
    if (momentOf(text) != "before" && momentOf(text) != "start") call(text);
  }
  lines.push_back("idle " + modelRead(model));
  return lines;
}

std::vector<std::string> hostLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("host: ", 0) == 0) lines.push_back(line.substr(6));
  }
  return lines;
}

std::vector<std::string> hostCommand(const RunScript& run, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> command = {TOLV_CONSENT_HOST, kAppID, consentmodel::name(run.tcf), holdName(run.hold)};
  command.insert(command.end(), extra.begin(), extra.end());
  command.insert(command.end(), run.calls.begin(), run.calls.end());
  return command;
}

// What the home's files hold, as the model keeps it.
std::string storedText(const consentmodel::Home& home) {
  std::string said;
  for (const char* copy : {consentmodel::kTCFCopy, consentmodel::kHostCopy, consentmodel::kFirstPartyCopy}) {
    auto it = home.copies.find(copy);
    said += std::string(copy) + "{" + (it == home.copies.end() ? "absent" : consentmodel::describe(it->second)) + "} ";
  }
  said += "source=" + (home.source ? std::to_string(*home.source) : std::string("-"));
  said += " switch=" + std::string(!home.personalizedAds ? "-" : *home.personalizedAds ? "YES" : "NO");
  return said;
}

// What the home's files hold, read as the next process reads them.
std::string storedText(testkit::TemporaryHome& home) {
  home.relaunch();
  consentmodel::Home read;
  auto store = QZMUserDefaults::initWithSuiteName(kQZMAnalyticsSuiteName);
  for (const char* copy : {consentmodel::kTCFCopy, consentmodel::kHostCopy, consentmodel::kFirstPartyCopy}) {
    auto stored = store->dictionaryForKey(copy);
    if (!stored) continue;
    consentmodel::Settings settings;
    for (const auto& [type, value] : *stored) settings[type] = value.isString() ? *value.string() : value.description();
    read.copies[copy] = settings;
  }
  if (auto source = store->numberForKey(kQZMConsentSourceKey)) read.source = source->int64Value();
  auto config = QZMPersistedConfig::initWithSuiteName(kQZMPersistedConfigSuiteName);
  if (auto allow = config->allowPersonalizedAds(); allow && allow->isNumber()) read.personalizedAds = allow->boolValue();
  home.relaunch();
  return storedText(read);
}

// A program's runs on a home of their own, each checked against the model.
class ProgramRuns {
 public:
  // Runs one process; answers whether every read and the stored state
  // agreed with the model, adding a failure naming the runs when not.
  bool run(const RunScript& run) {
    trail_ += describeRun(run) + " ";
    std::vector<std::string> expected = expectedLines(model_, run);
    testkit::ChildRun child = testkit::runChild(hostCommand(run), home_.environment());
    if (!child.exitedWith(0)) {
      ADD_FAILURE() << "the host failed after " << trail_ << "\n" << child.output;
      return false;
    }
    bool agreed = compare(hostLines(child.output), expected);
    const std::string stored = storedText(home_);
    if (stored != storedText(model_.home())) {
      ADD_FAILURE() << "stored after " << trail_ << "\n  model: " << storedText(model_.home())
                    << "\n  found: " << stored;
      agreed = false;
    }
    return agreed;
  }

  bool compare(const std::vector<std::string>& said, const std::vector<std::string>& expected) {
    bool agreed = said.size() == expected.size();
    for (std::size_t i = 0; agreed && i < said.size(); ++i) agreed = said[i] == expected[i];
    if (agreed) return true;
    std::string both;
    for (std::size_t i = 0; i < std::max(said.size(), expected.size()); ++i) {
      const std::string s = i < said.size() ? said[i] : "(none)";
      const std::string e = i < expected.size() ? expected[i] : "(none)";
      both += std::string(s == e ? "    " : "  * ") + "model: " + e + "\n" + std::string(s == e ? "    " : "  * ") +
              "found: " + s + "\n";
    }
    ADD_FAILURE() << "reads of the last run of " << trail_ << "\n" << both;
    return false;
  }

  Program& model() { return model_; }
  testkit::TemporaryHome& home() { return home_; }
  const std::string& trail() const { return trail_; }

 private:
  testkit::TemporaryHome home_;
  Program model_;
  std::string trail_;
};

// ---- The cases: each row's runs, the last read at its start ----

struct TableRow {
  const char* title;
  std::vector<RunScript> runs;
  // What the last run's start put in force for ad personalisation, and its
  // "_npa" row, as the rules give them (the model must agree).
  const char* adPersonalization;
  const char* npa;
};

constexpr TCFData kRefusal = TCFData::kRefusal;
constexpr TCFData kGrant = TCFData::kGrant;
constexpr TCFData kNone = TCFData::kNone;

class ConsentAcrossRuns : public ::testing::TestWithParam<TableRow> {};

TEST_P(ConsentAcrossRuns, EveryReadAgreesWithTheModel) {
  const TableRow& row = GetParam();
  ProgramRuns runs;
  for (const RunScript& run : row.runs) {
    if (!runs.run(run)) return;
  }
  EXPECT_EQ(adpText(runs.model().adPersonalization()), row.adPersonalization) << "the model, after " << runs.trail();
  EXPECT_EQ(npaText(runs.model().npa()), row.npa) << "the model, after " << runs.trail();
}

const std::string kOther = "host.analytics_storage.granted";

INSTANTIATE_TEST_SUITE_P(
    Table, ConsentAcrossRuns,
    ::testing::Values(
        TableRow{"TCFRefusalResetHostOther",
                 {{kRefusal, Hold::kNone, {"after:reset", "after:" + kOther}}, {kRefusal}},
                 "denied", "1"},
        TableRow{"TCFRefusalSwitchClearedHostOther",
                 {{kRefusal, Hold::kNone, {"after:switch.clear", "after:" + kOther}}, {kRefusal}},
                 "denied", "1"},
        TableRow{"TCFRefusalThenResetBeforeConfigureHostOther",
                 {{kRefusal}, {kRefusal, Hold::kNone, {"before:reset", "before:" + kOther}}, {kRefusal}},
                 "denied", "1"},
        TableRow{"HostGrantThenTCFRefusalHostOther",
                 {{kNone, Hold::kNone, {"after:host.ad_personalization.granted"}},
                  {kRefusal, Hold::kNone, {"after:" + kOther}},
                  {kRefusal}},
                 "denied", "1"},
        TableRow{"HostGrantThenTCFRefusalHostOtherThenReset",
                 {{kNone, Hold::kNone, {"after:host.ad_personalization.granted"}},
                  {kRefusal, Hold::kNone, {"after:" + kOther}},
                  {kRefusal, Hold::kNone, {"after:reset"}},
                  {kRefusal}},
                 "denied", "1"},
        TableRow{"HostRefusalThenTCFGrantHostOther",
                 {{kNone, Hold::kNone, {"after:host.ad_personalization.denied"}},
                  {kGrant, Hold::kNone, {"after:" + kOther}},
                  {kGrant}},
                 "granted", "0"},
        // The TCF copy is loaded first though the host's change came after:
        // the host's other type is not in force in the next run.
        TableRow{"TCFRefusalHostOther", {{kRefusal, Hold::kNone, {"after:" + kOther}}, {kRefusal}}, "denied", "1"},
        // The reset unsets ad personalisation for its run only: the host's
        // refusal stays stored under the host's change after it.
        TableRow{"HostRefusalResetHostOther",
                 {{kNone, Hold::kNone, {"after:host.ad_personalization.denied", "after:reset", "after:" + kOther}},
                  {kNone}},
                 "denied", "1"}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- Generated runs ----

// Seeds "a-b" or "a,b,c"; budget in seconds after which no new case starts.
struct Budget {
  std::vector<std::uint32_t> seeds;
  double seconds;
};

Budget budgetFromEnvironment() {
  Budget budget{{1, 2, 3}, 90};
  if (const char* seeds = std::getenv("TOLV_CONSENT_SEEDS"); seeds && *seeds) {
    budget.seeds.clear();
    std::string text = seeds;
    if (auto dash = text.find('-'); dash != std::string::npos) {
      for (auto s = std::stoul(text.substr(0, dash)); s <= std::stoul(text.substr(dash + 1)); ++s) {
        budget.seeds.push_back(static_cast<std::uint32_t>(s));
      }
    } else {
      std::istringstream in(text);
      for (std::string part; std::getline(in, part, ',');) budget.seeds.push_back(std::stoul(part));
    }
    budget.seconds = 3600;
  }
  if (const char* seconds = std::getenv("TOLV_CONSENT_BUDGET_SECONDS"); seconds && *seconds) {
    budget.seconds = std::stod(seconds);
  }
  return budget;
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}

  std::vector<RunScript> runs() {
    std::vector<RunScript> made;
    TCFData data = kNone;
    for (int i = 0; i < 3; ++i) {
      if (next(2) == 0) data = std::array{kNone, kRefusal, kGrant}[next(3)];
      made.push_back(run(data));
    }
    // The next start reads what they left.
    made.push_back({data});
    return made;
  }

 private:
  std::uint32_t next(std::uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % bound;
  }

  // A call any moment can make.
  std::string anyCall() {
    switch (next(7)) {
      case 0:
      case 1:
      case 2: {
        static const char* types[] = {"ad_storage", "analytics_storage", "ad_user_data", "ad_personalization"};
        // Ad personalisation more often: it is what the switch, the reset
        // and the platform's data move too.
        const char* type = next(2) ? "ad_personalization" : types[next(4)];
        return std::string("host.") + type + (next(2) ? ".granted" : ".denied");
      }
      case 3: return next(2) ? "switch.yes" : "switch.no";
      case 4: return "switch.clear";
      default: return "reset";
    }
  }

  RunScript run(TCFData data) {
    RunScript made{data};
    for (int i = next(3); i > 0; --i) made.calls.push_back("before:" + anyCall());
    if (next(3) > 0) {
      made.hold = std::array{Hold::kProspective, Hold::kPersonalizedAds, Hold::kTCF}[next(3)];
      for (int i = 1 + next(2); i > 0; --i) made.calls.push_back("start:" + anyCall());
    }
    for (int i = next(5); i > 0; --i) {
      switch (next(6)) {
        case 0: made.calls.push_back("interceptor:" + anyCall()); break;
        case 1:
          made.calls.push_back(std::string("after:reset.") + (next(2) ? "wipe" : "npa"));
          for (int j = 1 + next(2); j > 0; --j) made.calls.push_back("held:" + anyCall());
          break;
        case 2: made.calls.push_back(std::string("after:defaults.") + (next(2) ? "granted" : "denied")); break;
        default: made.calls.push_back("after:" + anyCall()); break;
      }
    }
    return made;
  }

  std::uint32_t state_;
};

// Sources crossed with moments and resets, over runs: every read of every
// run agrees with the model. Seeds and budget: TOLV_CONSENT_SEEDS ("1-200"
// or "4,9"), TOLV_CONSENT_BUDGET_SECONDS; without them three seeds.
TEST(ConsentGeneratedRuns, EveryReadOfEveryRunAgreesWithTheModel) {
  const Budget budget = budgetFromEnvironment();
  const auto began = std::chrono::steady_clock::now();
  int ran = 0;
  for (std::uint32_t seed : budget.seeds) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() > budget.seconds) break;
    std::printf("consent runs: seed %u\n", seed);
    std::fflush(stdout);
    ProgramRuns runs;
    for (const RunScript& run : Generator(seed).runs()) {
      if (!runs.run(run)) {
        ADD_FAILURE() << "seed " << seed;
        break;
      }
    }
    ++ran;
  }
  std::printf("consent runs: %d of %zu seeds in the budget of %.0f s\n", ran, budget.seeds.size(), budget.seconds);
}

// ---- Two processes at once ----

struct TwoProcessCase {
  const char* title;
  std::vector<RunScript> before;  // single runs that make the home
  TCFData tcf;                    // the platform's data both find
  // Whether the second reads the settings file, and stops before it picks
  // the stored settings (and opens the database), before the first starts;
  // else it starts once the first has.
  bool secondReadsFirst;
  std::vector<std::string> first, second;  // each one's calls after both started
};

// Waits, a bounded while, for a file.
bool appears(const std::string& path) {
  for (int i = 0; i < 2400 && !foundation::fileExists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return foundation::fileExists(path);
}

class ConsentOfTwoProcesses : public ::testing::TestWithParam<TwoProcessCase> {};

// Both run on one home; the first makes its calls and ends, then the
// second, which read the settings before the first's changes. Each reads
// what the model gives for it, and the files hold, and the next run finds,
// what the model gives for both: neither loses a type it set.
TEST_P(ConsentOfTwoProcesses, NeitherLosesWhatItSet) {
  const TwoProcessCase& c = GetParam();
  ProgramRuns runs;
  for (const RunScript& run : c.before) ASSERT_TRUE(runs.run(run));
  testkit::TemporaryHome& home = runs.home();

  const RunScript scripts[2] = {{c.tcf, Hold::kNone, c.first},
                                {c.tcf, c.secondReadsFirst ? Hold::kProspective : Hold::kNone, c.second}};
  Program models[2] = {runs.model().beside(), runs.model().beside()};
  std::vector<std::string> expected[2];
  for (int i = 0; i < 2; ++i) models[i].beginRun(c.tcf);
  if (c.secondReadsFirst) models[1].configure(Hold::kProspective);
  models[0].configure();
  if (!c.secondReadsFirst) models[1].configure();
  models[1].finishStart();
  for (int i = 0; i < 2; ++i) {
    expected[i].push_back("started " + modelRead(models[i]) + " npa=" + npaText(models[i].npa()));
  }
  for (int i = 0; i < 2; ++i) {
    int n = 0;
    for (const auto& call : scripts[i].calls) {
      applyCall(models[i], actionOf(call));
      expected[i].push_back("call " + std::to_string(++n) + " " + modelRead(models[i]));
    }
    expected[i].push_back("idle " + modelRead(models[i]));
  }

  struct Process {
    std::string gates;
    testkit::ChildRun run;
    std::thread thread;
  };
  Process processes[2];
  auto launch = [&](int i) {
    Process& p = processes[i];
    p.gates = home.root() + "/gates" + std::to_string(i);
    ASSERT_TRUE(foundation::createDirectory(p.gates).ok());
    p.thread = std::thread([&p, &home, command = hostCommand(scripts[i], {"--gates", p.gates})] {
      p.run = testkit::runChild(command, home.environment());
    });
  };
  auto go = [&](int i, const char* gate) {
    ASSERT_TRUE(foundation::writeFileAtomically(processes[i].gates + "/" + gate + ".go", std::string("go")).ok());
  };
  absl::Cleanup joined = [&] {
    for (int i = 0; i < 2; ++i) {
      if (!processes[i].thread.joinable()) continue;
      for (const char* gate : {"start", "after"}) (void)foundation::writeFileAtomically(
          processes[i].gates + "/" + gate + ".go", std::string("go"));
      processes[i].thread.join();
    }
  };
  if (c.secondReadsFirst) {
    launch(1);
    ASSERT_TRUE(appears(processes[1].gates + "/start.reached")) << "the second never came to its hold";
    launch(0);
    ASSERT_TRUE(appears(processes[0].gates + "/after.reached")) << "the first never started";
    go(1, "start");
  } else {
    launch(0);
    ASSERT_TRUE(appears(processes[0].gates + "/after.reached")) << "the first never started";
    launch(1);
  }
  ASSERT_TRUE(appears(processes[1].gates + "/after.reached")) << "the second never started";
  for (int i = 0; i < 2; ++i) {
    go(i, "after");
    processes[i].thread.join();
    ASSERT_TRUE(processes[i].run.exitedWith(0)) << processes[i].run.output;
    EXPECT_TRUE(runs.compare(hostLines(processes[i].run.output), expected[i])) << "process " << i;
  }
  EXPECT_EQ(storedText(home), storedText(runs.model().home())) << "the files after both";
  runs.run({c.tcf});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsentOfTwoProcesses,
    ::testing::Values(
        TwoProcessCase{"HostCalls", {}, kNone, false, {"after:host.ad_storage.denied"},
                       {"after:host.ad_user_data.granted"}},
        // The switch's refusal moved the first's consent only; the next run
        // takes it from the stored switch.
        TwoProcessCase{"SwitchThenHostCall", {}, kNone, false, {"after:switch.no"},
                       {"after:host.ad_user_data.granted"}},
        // Each writes the host's copy from the TCF copy it loaded: the types
        // it only loaded do not undo the other's change.
        TwoProcessCase{"HostCallsBesideAStoredTCFCopy",
                       {{kRefusal}},
                       kRefusal,
                       false,
                       {"after:host.analytics_storage.granted"},
                       {"after:host.ad_storage.denied"}},
        TwoProcessCase{"ResetBesideAHostCall",
                       {{kNone, Hold::kNone, {"after:host.ad_personalization.denied"}}},
                       kNone,
                       false,
                       {"after:reset"},
                       {"after:host.analytics_storage.granted"}},
        // The second read the settings before the first applied the new
        // platform data and finds it applied: it applies it again.
        TwoProcessCase{"NewTCFDataAppliedByTheOtherFirst",
                       {},
                       kRefusal,
                       true,
                       {"after:host.analytics_storage.granted"},
                       {"after:host.ad_user_data.denied"}}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace

}  // namespace consent_runs_test
