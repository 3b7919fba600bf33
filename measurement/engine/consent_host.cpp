// A host program for the consent tests: one run of the program, making the
// calls it is given at the moments given, and saying what it read.
//
//   consent_host <app-id> <tcf> <hold> [--gates <folder>] [<moment>:<action>]...
//     <tcf>     none | refusal | grant: the consent platform's data, written
//               to the app's own defaults before the start
//     <hold>    none | prospective | npa | tcf: where the start waits while
//               the calls marked "start" are made
//     --gates   at the start's hold and once started, writes <gate>.reached
//               in the folder ("start", "after") and waits for <gate>.go
//               there (two minutes at most), so a test can order processes
//     <moment>  before (configure() not called yet), start (the start held),
//               after (the start and what was asked of it done), held (the
//               worker stands in the last held reset), interceptor (from the
//               event interceptor, on the worker)
//     <action>  host.<type>.<granted|denied> (the host's setConsent),
//               switch.<yes|no|clear> (the personalised-ads switch), reset,
//               reset.wipe or reset.npa (a reset whose worker is held at its
//               wipe or its "_npa" read until a call not marked held comes),
//               defaults.<granted|denied> (a configuration with that
//               ad-personalisation default, stored and applied as a fetch
//               does; after the start only)
//
// Each call is made on a thread of its own (the interceptor's on the worker)
// and read at once on that thread:
//   host: call <n> <consent> adp=<granted|denied|->
// then, once the start and what was asked before and during it have run:
//   host: started <consent> adp=<...> npa=<0|1|->
// and at the end, once the worker is idle:
//   host: idle <consent> adp=<...>
// <consent> is "type=value" for the four consent types, "-" for none.
// "host: error <what>" and status 3 tell of a step that could not be taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/ZNHAnalytics.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/ConsentTestKit.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/core/ZNHApp.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Files.h"

namespace {

using testkit::HeldEngine;

std::mutex gPrintMutex;

void say(const std::string& line) {
  std::lock_guard lock(gPrintMutex);
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what) {
  say("error " + what);
  std::fflush(stdout);
  std::_Exit(3);
}

std::string adPersonalization() {
  auto allowed = QZMConsentSettingsUtil::adPersonalization();
  return !allowed ? "-" : *allowed ? "granted" : "denied";
}

std::string consentRead() {
  return testkit::describeConsent(QZMConsentSettingsUtil::consentSettings()) + " adp=" + adPersonalization();
}

// Waits until what the queue holds now has run.
void drain(const std::shared_ptr<dispatch::Queue>& queue) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  queue->asyncAfter(foundation::Deadline::afterSeconds(0), [done] { done->set_value(); });
  if (ran.wait_for(std::chrono::minutes(2)) != std::future_status::ready) fail("queue " + queue->label() + " stuck");
}

// Once the calls let through, the facade's queue and the worker have run
// what is due, twice over: what the worker hands back comes round again.
void settle(const std::shared_ptr<HeldEngine>& engine) {
  for (int round = 0; round < 2; ++round) {
    if (auto held = QZMAnalytics::operationQueue(); !held->isSuspended()) held->waitUntilAllOperationsAreFinished();
    drain(QZMAnalytics::queue());
    for (int i = 0; i < 3; ++i) drain(engine->scheduler()->workerQueue());
  }
}

void onWorker(const std::shared_ptr<HeldEngine>& engine, const std::function<void()>& block) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  engine->scheduler()->scheduleOnWorkerQueueBlockID("consent_host", [block, done] {
    block();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::minutes(2)) != std::future_status::ready) fail("the worker is stuck");
}

// A configuration of the app whose only content is an ad-personalisation
// default, stored and applied as a fetched one is.
void applyDefault(const std::shared_ptr<HeldEngine>& engine, const std::string& appID, bool granted) {
  std::shared_ptr<QZMPBConsentDefaultEntry> entry = QZMPBConsentDefaultEntry::initWithMessageInfo(nullptr);
  NANOSetInt32(entry.get(), QZMPBConsentDefaultEntry::kConsentType, 4);
  NANOSetInt32(entry.get(), QZMPBConsentDefaultEntry::kDefaultValue, granted ? 1 : 2);
  auto consent = QZMPBConsentConfig::initWithMessageInfo(nullptr);
  NANOObjectArray entries;
  entries.emplace_back(std::static_pointer_cast<NANOMessageBase>(entry));
  NANOSetArray(consent.get(), QZMPBConsentConfig::kDefaults, &entries);
  auto config = QZMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, appID);
  NANOSetInt64(config.get(), QZMPBMeasurementConfig::kVersion, 1);
  NANOSetMessage(config.get(), QZMPBMeasurementConfig::kConsentConfig, consent.get());
  std::optional<foundation::Data> data = config->protoBuffer();
  if (!data) fail("the configuration does not encode");
  bool stored = false;
  onWorker(engine, [&] {
    auto database = engine->database();
    stored = database && database->performTransaction([&] { return engine->storeFetchedConfiguration(*data); }).ok();
  });
  if (!stored) fail("the configuration was not stored");
}

void writeTCFData(const std::string& data) {
  auto defaults = QZMUserDefaults::sharedUserDefaults();
  if (data == "none") {
    for (const auto& [key, value] : testkit::tcfKeys(true)) defaults->removeObjectForKey(key);
    return;
  }
  if (data != "refusal" && data != "grant") fail("TCF data " + data);
  for (const auto& [key, value] : testkit::tcfKeys(data == "grant")) defaults->setObject(value, key);
}

struct Call {
  std::string moment, action;
};

// The call itself, on the thread it is made on.
void act(const std::shared_ptr<HeldEngine>& engine, const std::string& appID, const std::string& action) {
  auto parts = [&] {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t dot; (dot = action.find('.', from)) != std::string::npos; from = dot + 1) {
      out.push_back(action.substr(from, dot - from));
    }
    out.push_back(action.substr(from));
    return out;
  }();
  if (parts[0] == "host" && parts.size() == 3) {
    ZNHAnalytics::setConsent({{parts[1], parts[2]}});
  } else if (action == "switch.yes" || action == "switch.no") {
    ZNHAnalytics::setUserPropertyString(action == "switch.yes" ? "YES" : "NO", "allow_personalized_ads");
  } else if (action == "switch.clear") {
    ZNHAnalytics::setUserPropertyString(std::nullopt, "allow_personalized_ads");
  } else if (parts[0] == "reset") {
    ZNHAnalytics::resetAnalyticsData();
  } else if (parts[0] == "defaults" && parts.size() == 2) {
    applyDefault(engine, appID, parts[1] == "granted");
  } else {
    fail("action " + action);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <app-id> <tcf> <hold> [--ready <file> --go <file>] [<moment>:<action>]...\n",
                 argv[0]);
    return 2;
  }
  const std::string appID = argv[1];
  const std::string hold = argv[3];
  std::string gates;
  std::vector<Call> calls;
  for (int i = 4; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--gates" && i + 1 < argc) {
      gates = argv[++i];
      continue;
    }
    const auto colon = argument.find(':');
    if (colon == std::string::npos) fail("call " + argument);
    Call call{argument.substr(0, colon), argument.substr(colon + 1)};
    // Both wait for the worker, which the other moments may hold or be.
    if (call.moment != "after" && (call.action.rfind("defaults.", 0) == 0 || call.action.rfind("reset.", 0) == 0)) {
      fail(argument + ": only after the start");
    }
    calls.push_back(std::move(call));
  }
  QZMMeasurement::setExitWriteTimeLimit(3600);
  writeTCFData(argv[2]);

  auto engine = HeldEngine::install(appID);
  const std::optional<HeldEngine::Step> startHold =
      hold == "prospective" ? std::optional(HeldEngine::kProspective)
      : hold == "npa"       ? std::optional(HeldEngine::kPersonalizedAdsRead)
      : hold == "tcf"       ? std::optional(HeldEngine::kTCF)
                            : std::nullopt;
  if (!startHold && hold != "none") fail("hold " + hold);
  if (startHold) engine->arm(*startHold);

  // The interceptor makes the call waiting for it, once, on the worker.
  struct Pending {
    std::mutex mutex;
    std::function<void()> call;
  };
  auto pending = std::make_shared<Pending>();
  ZNHAnalytics::setLogEventInterceptor(
      [pending](const std::string&, const std::string& name, const QZMDictionary&, double) {
        if (name != "consent_call") return;
        std::function<void()> call;
        {
          std::lock_guard lock(pending->mutex);
          call = std::exchange(pending->call, nullptr);
        }
        if (call) call();
      });

  int counter = 0;
  auto callAndRead = [&](const Call& call) {
    const int n = ++counter;
    auto made = [&engine, &appID, action = call.action, n] {
      act(engine, appID, action);
      say("call " + std::to_string(n) + " " + consentRead());
    };
    if (call.moment != "interceptor") {
      std::thread(made).join();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    {
      std::lock_guard lock(pending->mutex);
      pending->call = [made, done] {
        made();
        done->set_value();
      };
    }
    ZNHAnalytics::logEventWithName("consent_call");
    if (ran.wait_for(std::chrono::minutes(2)) != std::future_status::ready) fail("the interceptor never ran");
  };

  auto gate = [&gates](const std::string& name) {
    if (gates.empty()) return;
    if (!foundation::writeFileAtomically(gates + "/" + name + ".reached", std::string_view("reached"))) {
      fail("gate " + name);
    }
    const std::string go = gates + "/" + name + ".go";
    for (int i = 0; i < 1200 && !foundation::fileExists(go); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!foundation::fileExists(go)) fail("no go at gate " + name);
  };

  for (const Call& call : calls) {
    if (call.moment == "before") callAndRead(call);
  }
  if (!ZNHApp::configure(ZNHOptions(appID)).ok()) fail("configure");
  engine->open();
  if (startHold) {
    if (!engine->awaitHeld(*startHold)) fail("the start never came to its hold");
    gate("start");
    for (const Call& call : calls) {
      if (call.moment == "start") callAndRead(call);
    }
    engine->release(*startHold);
  }
  settle(engine);
  std::string npa = "-";
  onWorker(engine, [&] {
    auto database = engine->database();
    if (!database) fail("no database");
    auto stored = database->userAttributeWithName("_npa");
    if (!stored.ok()) fail("the _npa row cannot be read");
    if (*stored) npa = std::to_string((*stored)->value.int64Value());
  });
  say("started " + consentRead() + " npa=" + npa);

  gate("after");

  std::optional<HeldEngine::Step> holding;
  auto letGo = [&] {
    if (holding) engine->release(*std::exchange(holding, std::nullopt));
  };
  for (const Call& call : calls) {
    if (call.moment == "before" || call.moment == "start") continue;
    if (call.moment != "held") letGo();
    if (call.moment == "after" && (call.action == "reset.wipe" || call.action == "reset.npa")) {
      // Nothing else in flight comes to the step first.
      settle(engine);
      const auto step = call.action == "reset.wipe" ? HeldEngine::kWipe : HeldEngine::kPersonalizedAdsRead;
      engine->arm(step);
      callAndRead(call);
      if (!engine->awaitHeld(step)) fail("the reset never came to its hold");
      holding = step;
      continue;
    }
    if (call.moment != "after" && call.moment != "held" && call.moment != "interceptor") fail("moment " + call.moment);

    callAndRead(call);
  }
  letGo();
  settle(engine);
  say("idle " + consentRead());
  return 0;
}
