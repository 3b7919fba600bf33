// Test support for consent, shared by the consent tests and their host
// program: the TCF keys a consent platform stores, the consent in force as
// one line, and an engine whose worker can be held at the steps that touch
// consent (the start's pick of the stored settings, the "_npa" read, a
// reset's wipe, the TCF data), so calls can come from other threads while
// the worker stands there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/consent/QZMTCFData.h"

#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/QZMAlarm.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"

namespace testkit {

inline constexpr const char* kHeldEngineAppID = "1:1234:ios:abcd";

// The TCF keys of a consent platform whose user gave every purpose but, for
// a refusal, those behind ad personalisation (3 and 4).
inline foundation::Dictionary tcfKeys(bool personalizationGranted) {
  std::string vendors(kQZMTCFVendorID + 3, '1');
  return {
      {"IABTCF_gdprApplies", 1},
      {"IABTCF_EnableAdvertiserConsentMode", 1},
      {"IABTCF_PurposeConsents", personalizationGranted ? "1111111111" : "1100111111"},
      {"IABTCF_PurposeLegitimateInterests", "1111111111"},
      {"IABTCF_VendorConsents", vendors},
      {"IABTCF_VendorLegitimateInterests", vendors},
      {"IABTCF_PolicyVersion", 4},
  };
}

// "type=value ..." for the four types in order, "-" for a type not held.
inline std::string describeConsent(const std::optional<foundation::Dictionary>& settings) {
  std::string said;
  for (const char* type : kQZMConsentTypes) {
    const foundation::Object* value = nullptr;
    if (settings) {
      auto it = settings->find(type);
      if (it != settings->end()) value = &it->second;
    }
    said += std::string(said.empty() ? "" : " ") + type + "=" +
            (value && value->isString() ? *value->string() : value ? value->description() : "-");
  }
  return said;
}

class HeldEngine : public QZMMeasurement {
 public:
  enum Step { kProspective, kPersonalizedAdsRead, kWipe, kTCF, kSteps };

  // Made and installed as the shared engine; its start waits until open()
  // is called.
  static std::shared_ptr<HeldEngine> install(const std::string& appID = kHeldEngineAppID) {
    auto scheduler = QZMScheduler::initWithWorkerQueueLabel(kQZMWorkerQueueLabel);
    auto engine = std::shared_ptr<HeldEngine>(new HeldEngine(scheduler, appID));
    scheduler->scheduleOnWorkerQueueBlockID("gate", [gate = engine->gate_] {
      (void)gate->wait_for(std::chrono::seconds(60));
    });
    engine->finishInitialization();
    QZMMeasurementBase::setSharedInstance(engine);
    return engine;
  }
  void open() { opened_.set_value(); }

  // The worker stops at the step the next time it comes there.
  void arm(Step step) {
    std::lock_guard lock(mutex_);
    armed_[step] = true;
  }
  bool awaitHeld(Step step) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_[step]; });
  }
  void release(Step step) {
    std::lock_guard lock(mutex_);
    released_[step] = true;
    changed_.notify_all();
  }

  void setProspectiveConsentSettings() override {
    stopAt(kProspective);
    QZMMeasurement::setProspectiveConsentSettings();
  }
  // Held after the answer is made: what the worker does with it comes after
  // whatever is called meanwhile.
  std::optional<std::int64_t> shouldDisableAdPersonalization() override {
    auto answer = QZMMeasurement::shouldDisableAdPersonalization();
    stopAt(kPersonalizedAdsRead);
    return answer;
  }
  foundation::Status wipeoutAnalyticsDataAndResetComponents() override {
    stopAt(kWipe);
    return QZMMeasurement::wipeoutAnalyticsDataAndResetComponents();
  }
  void tcfClientSetConsentFromData() override {
    stopAt(kTCF);
    QZMMeasurement::tcfClientSetConsentFromData();
  }

 private:
  HeldEngine(std::shared_ptr<QZMScheduler> scheduler, const std::string& appID)
      : QZMMeasurement(kQZMDatabaseFileName, QZMPersistedConfig::sharedInstance(), nullptr, scheduler,
                       QZMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kQZMMeasurementTimerName), appID,
                       true, false, std::nullopt, nullptr) {}

  void stopAt(Step step) {
    if (!scheduler()->isOnWorkerQueue()) return;
    std::unique_lock lock(mutex_);
    if (!std::exchange(armed_[step], false)) return;
    held_[step] = true;
    released_[step] = false;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_[step]; });
    held_[step] = false;
  }

  std::promise<void> opened_;
  std::shared_ptr<std::shared_future<void>> gate_ =
      std::make_shared<std::shared_future<void>>(opened_.get_future().share());
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_[kSteps] = {};
  bool held_[kSteps] = {};
  bool released_[kSteps] = {};
};

}  // namespace testkit
