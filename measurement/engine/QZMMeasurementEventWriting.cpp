#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMEventAccount.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/QZMMeasurementConsentFields.h"
#include "measurement/engine/QZMQueuedEvent.h"
#include "measurement/engine/reporters/QZMLifetimeValueRecorder.h"
#include "measurement/foundation/QZMDailyCounts.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMFoundationCategories.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMPlatformUtilities.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/identity/QZMIdentitySupport.h"
#include "measurement/model/QZMConditionalUserPropertyController.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventFunctions.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMEventParameters.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/model/audience/QZMEventAggregatesStorage.h"
#include "measurement/model/audience/QZMRawEventData.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Clock.h"

// Names compared as views: their sizes first, without measuring the literal.
using namespace std::string_view_literals;

namespace {

using Bundle = QZMPBMeasurementBundle;

std::atomic<bool> gBatchesEventWrites{true};

bool isConversionEventName(std::string_view name) {
  return name == "ecommerce_purchase" || name == "_f" || name == "_iap" || name == "purchase" || name == "refund";
}

// Real-time marks of these never count against the day's real-time limit.
bool isExemptFromRealtimeLimit(std::string_view name) {
  return name == "_iap" || name == "_f" || name == "_dcu" || name == "_fx";
}

// The limit lines are written once per thousand events over the limit. A
// count held at the end of its range no longer moves, and would never meet
// the next thousand: then every drop is told.
bool isLoggedExcess(std::int32_t count, std::int64_t limit) {
  return count == std::numeric_limits<std::int32_t>::max() || (std::int64_t{count} - limit) % 1000 == 0;
}

std::int32_t clampedToInt32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Adds one to a decimal count; a missing, unreadable or non-positive count is
// 0, and the largest count stays.
std::string incrementedFirstOpenCount(const std::optional<std::string>& stored) {
  std::int64_t count = 0;
  if (stored) {
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(stored->data(), stored->data() + stored->size(), parsed);
    if (error == std::errc() && parsed > 0) count = parsed;
  }
  if (count < std::numeric_limits<std::int64_t>::max()) ++count;
  return std::to_string(count);
}

// The encoded size of an event's message with its name, from its size
// without: the name field adds its key, its length and its bytes.
std::int64_t encodedSizeWithName(std::size_t namelessSize, std::string_view name) {
  std::int64_t lengthBytes = 1;
  for (std::uint64_t length = name.size(); length >= 0x80; length >>= 7) ++lengthBytes;
  return static_cast<std::int64_t>(namelessSize) + 1 + lengthBytes + static_cast<std::int64_t>(name.size());
}

}  // namespace

std::unique_ptr<QZMPBOnDeviceMeasurementValue> QZMOnDeviceMeasurementValueFromODMRow(
    const foundation::Dictionary& row) {
  auto setTimestamp = row.find("set_timestamp");
  auto value = row.find("value");
  if (setTimestamp == row.end() || value == row.end() || !setTimestamp->second.isNumber() ||
      !value->second.isString()) {
    return nullptr;
  }
  auto measurement = QZMPBOnDeviceMeasurementValue::initWithMessageInfo(nullptr);
  NANOSetInt64(measurement.get(), QZMPBOnDeviceMeasurementValue::kSetTimestamp,
               QZMMillisecondsFromSeconds(setTimestamp->second.doubleValue()));
  NANOSetString(measurement.get(), QZMPBOnDeviceMeasurementValue::kValue, *value->second.string());
  return measurement;
}

// ---- Writing ----

struct QZMMeasurement::EventContext {
  // Everything the metadata is made of besides the stored user properties and
  // on-device values: two equal inputs make equal bytes.
  struct MetadataInputs {
    std::string osVersion;
    std::string deviceModel;
    std::optional<std::string> language;
    std::int32_t timeZoneOffsetMinutes = 0;
    bool hasIdentity = false;
    std::string appID;
    std::optional<std::string> appVersion;
    std::optional<std::string> installationID;
    std::optional<std::int32_t> appVersionMajor, appVersionMinor, appVersionRelease;
    QZMBundleIdentifiers identifiers;
    std::optional<std::string> sessionStitchingToken;
    std::string consentSignals;
    std::string consentDiagnostics;
    bool adUserDataDenied = false;
    bool gateIDFAOnATTMASEnabled = false;
    bool isDMARegion = false;
    std::set<std::string> corePlatformServices;
    std::optional<foundation::Object> adCampaignInfoBuffer;
    std::int32_t linkedFeatures = 0;
    bool operator==(const MetadataInputs&) const = default;
  };
  MetadataInputs metadata;
  bool shouldSetLastAdvertisingIDResetUserProperty = false;
  bool unmatchedFirstOpenWithoutIDFA = false;
  // Where the days of the daily limits begin: a setting, so kept as long
  // as the context is.
  double midnightOffset = 0;
};

struct QZMMeasurement::KeptEventContext {
  // The counts of the engine's own inputs, taken before they were read: a
  // change during the reads moves them for the next event.
  struct Stamp {
    std::shared_ptr<QZMPersistedConfig> settings;
    std::uint64_t settingsChanges = 0;
    std::uint64_t configuration = 0;
    std::uint64_t consentChanges = 0;
    std::shared_ptr<QZMIdentity> identity;
    std::uint64_t identityChanges = 0;
    // With the session stitching token only.
    bool sessionExpired = false;
    bool userIDAvailable = false;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp;
  QZMIdentity::Freshness identityFreshness;
  std::shared_ptr<const EventContext> context;
};

struct QZMMeasurement::EncodedMetadata {
  // Made of its metadata inputs; the events sharing it share these bytes.
  std::shared_ptr<const EventContext> context;
  // The tables read besides: the stored user properties and on-device values.
  QZMDatabase::ReadStamp userAttributes;
  QZMDatabase::ReadStamp onDeviceValues;
  foundation::Data bytes;
  std::int64_t fingerprint = 0;
  bool hasResettableDeviceID = false;
};

struct QZMMeasurement::EventBatches {
  struct Event {
    // Where its bytes lie in the batch's packed events.
    std::size_t begin = 0;
    std::size_t size = 0;
    // Shared with the events of the batch made with the same.
    std::shared_ptr<const EventContext> context;
  };
  struct Batch {
    std::vector<Event> events;
    // Each event packed as it was before its write, one after the other:
    // only a redo makes an event of them again, and the event's own parts
    // go back to the allocator at once, for the next event to take.
    std::string packed;
    // Each event's account entry, in the same order.
    std::vector<QZMEventAccount::Entry> entries;
    // The conditional user properties' steps, each with the number of the
    // batch's events written before it: written again in their place.
    std::vector<std::pair<std::size_t, std::function<bool(QZMDatabase&)>>> steps;
    // When the database's batch opened, in seconds of uptime.
    double began = 0;
  };
  // Written into the database's open batch.
  Batch open;
  // Of a batch a failure undid, to be written again.
  Batch lost;
  // Where the next event is packed before its write: kept from one event to
  // the next, it costs no allocation.
  std::string packing;
  // The database whose batch holds them.
  std::shared_ptr<QZMDatabase> database;
  // Around the batch's commit.
  std::optional<QZMEventAccount::Commit> commit;
  // Listeners' news of events handled after the batch's first, in order.
  std::vector<std::shared_ptr<const QZMEvent>> notifications;
  // An event of the batch asked for the upload schedule to be updated.
  bool scheduleWanted = false;
  // When another process's wait for the file was last asked about, in
  // seconds of uptime: a question costs a system call, and a batch's blocks
  // may each take microseconds.
  double askedWhetherWanted = 0;
};

std::shared_ptr<const QZMMeasurement::EventContext> QZMMeasurement::eventContextOnWorkerQueue(
    const std::shared_ptr<QZMRemoteConfig>& config) {
  KeptEventContext::Stamp stamp;
  stamp.settings = persistedConfig();
  stamp.settingsChanges = stamp.settings->changeCount();
  stamp.configuration = config->stateStamp();
  stamp.consentChanges = QZMConsentSettingsUtil::changeCount();
  stamp.identity = identity();
  if (stamp.identity) stamp.identityChanges = stamp.identity->changeCount();
  const bool stitching = config->sessionStitchingTokenFeatureEnabled();
  if (stamp.identity && stitching) {
    stamp.sessionExpired = isSessionExpired();
    stamp.userIDAvailable = hasUserPropertyUserIDOnWorkerQueue();
  }
  // Within the open batch, once its first event has read the device.
  if (keptEventContext_ && eventBatches_ && !eventBatches_->open.events.empty() && keptEventContext_->stamp == stamp) {
    const QZMIdentity::Freshness& fresh = keptEventContext_->identityFreshness;
    const double now = foundation::now();
    if (!stamp.identity || (now >= fresh.from && now < fresh.until)) return keptEventContext_->context;
  }

  auto made = std::make_shared<EventContext>();
  EventContext& context = *made;
  EventContext::MetadataInputs& inputs = context.metadata;
  auto environment = QZMEnvironmentInfo::sharedInstance();
  inputs.osVersion = environment->deviceOSVersion();
  inputs.deviceModel = environment->deviceModel();
  inputs.language = environment->userDefaultLanguage();
  inputs.timeZoneOffsetMinutes = environment->timeZoneOffsetMinutes();
  std::int64_t sessionNumber = 0;
  const std::shared_ptr<QZMPersistedConfig>& settings = stamp.settings;
  auto readSettings = [&] {
    sessionNumber = settings->sessionNumber();
    inputs.adCampaignInfoBuffer = settings->adCampaignInfoBuffer();
    context.unmatchedFirstOpenWithoutIDFA = settings->unmatchedFirstOpenWithoutIDFA();
  };
  // By reference: the block is run before the call returns.
  settings->performReads(std::ref(readSettings));
  // Outside the reads: a first read draws the offset on their queue.
  context.midnightOffset = settings->midnightOffset();
  const std::shared_ptr<QZMIdentity>& currentIdentity = stamp.identity;
  QZMIdentity::Freshness identityFreshness;
  if (currentIdentity) {
    inputs.hasIdentity = true;
    inputs.appID = currentIdentity->appID();
    inputs.appVersion = currentIdentity->appVersion();
    inputs.installationID = currentIdentity->zarnholtInstallationID();
    inputs.appVersionMajor = currentIdentity->appVersionMajor();
    inputs.appVersionMinor = currentIdentity->appVersionMinor();
    inputs.appVersionRelease = currentIdentity->appVersionRelease();
    // The token is the process's own: in the metadata while the feature is
    // off (bundling drops it then), it would tell the events of processes
    // sharing the home apart, and their interleaved rows would bundle one
    // by one.
    auto [snapshot, token] = stitching ? currentIdentity->snapshotWithSessionStitchingToken(
                                             sessionNumber, stamp.sessionExpired, stamp.userIDAvailable,
                                             &identityFreshness)
                                       : std::pair(currentIdentity->snapshot(&identityFreshness),
                                                   std::optional<std::string>());
    context.shouldSetLastAdvertisingIDResetUserProperty = snapshot.shouldSetLastAdvertisingIDResetUserProperty;
    inputs.identifiers = QZMBundleIdentifiers::fromSnapshot(std::move(snapshot));
    // Not part of the metadata: an event changing it alone keeps its bytes.
    inputs.identifiers.shouldSetLastAdvertisingIDResetUserProperty = false;
    inputs.sessionStitchingToken = std::move(token);
  }
  inputs.consentSignals = QZMConsentSettingsUtil::consentSignals();
  inputs.consentDiagnostics = QZMConsentSettingsUtil::consentDiagnostics();
  inputs.adUserDataDenied = QZMConsentSettingsUtil::isAdUserDataDenied();
  inputs.gateIDFAOnATTMASEnabled = config->gateIDFAOnATTMASEnabled();
  inputs.isDMARegion = config->isDMARegion();
  inputs.corePlatformServices = config->corePlatformServices();
  if (QZMDefaultIdentitySupport::sharedInstance()->hasAppDataConsentStatus()) inputs.linkedFeatures |= 1;
  if (isQZMPrivateSetMembershipClientLinked()) inputs.linkedFeatures |= 2;
  if (isAlphaAppAdsOnDeviceConversionLinked()) inputs.linkedFeatures |= 4;
  if (isDralixAdsOnDeviceConversionLinked()) inputs.linkedFeatures |= 8;
  keptEventContext_ = std::make_shared<KeptEventContext>(
      KeptEventContext{std::move(stamp), identityFreshness, std::shared_ptr<const EventContext>(made)});
  return made;
}

void QZMMeasurement::writeEventOnWorkerQueue(const QZMEvent& event) { writeEventOnWorkerQueue(event.copy()); }

void QZMMeasurement::writeEventOnWorkerQueue(std::unique_ptr<QZMEvent> event) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  if (!event) return;
  auto monitor = QZMMeasurement::monitor();
  if (monitor->wantsLineWithLevel(7)) {
    monitor->logWithLevel(7, 23051, "Logging event: origin, name, params", event->origin(),
                          QZMEventNameForLogging(event->name()), QZMParametersForLogging(event->parameters()));
  }
  // Events of a batch that was undone come before this one's step.
  writeLostEventsOnWorkerQueue();
  auto triggered = QZMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(
      event.get(), conditionalStepTransactionOnWorkerQueue());
  if (!triggered) {
    monitor->logWithLevel(4, 23050, "Unable to process conditional user property. Event name, origin",
                          QZMEventNameForLogging(event->name()), event->origin());
  }
  writeFilteredEventOnWorkerQueue(std::move(event));
  if (!triggered) return;
  for (auto& triggeredEvent : *triggered) writeFilteredEventOnWorkerQueue(std::move(triggeredEvent));
}

QZMConditionalUserPropertyController::Transaction QZMMeasurement::conditionalStepTransactionOnWorkerQueue() {
  if (!gBatchesEventWrites.load(std::memory_order_relaxed)) return nullptr;
  // The step joins the batch its event goes on: its own transaction would
  // commit the batch, and every event would commit alone.
  return [this](const std::function<bool()>& block,
                const std::function<QZMConditionalUserPropertyController::Again()>& wrote) -> foundation::Status {
    auto db = database();
    if (!db) return qzm_errorWithCode(2, "Database not open");
    EventBatches& batches = eventBatchesOnWorkerQueue();
    // Room had first: a step whose writes joined must not lose its redo.
    if (batches.open.steps.size() == batches.open.steps.capacity()) {
      batches.open.steps.reserve(std::max<std::size_t>(8, 2 * batches.open.steps.size()));
    }
    const bool opens = !db->isBatchOpen();
    // Made inside the step's savepoint: without memory for it the writes
    // are undone rather than kept with no way to make them again.
    QZMConditionalUserPropertyController::Again again;
    auto step = [&] {
      if (!block()) return false;
      again = wrote();
      return true;
    };
    foundation::Status done = db->performTransactionInBatch(std::ref(step));
    if (!done || !db->isBatchOpen()) return done;
    batches.database = db;
    if (opens) batches.open.began = foundation::uptimeSeconds();
    if (again) batches.open.steps.emplace_back(batches.open.events.size(), std::move(again));
    return done;
  };
}

void QZMMeasurement::writeFilteredEventOnWorkerQueue(const QZMEvent& event) {
  writeFilteredEventOnWorkerQueue(event.copy());
}

void QZMMeasurement::writeFilteredEventOnWorkerQueue(std::unique_ptr<QZMEvent> event) {
  if (!event) return;
  auto config = remoteConfig();
  const std::string name = event->name();
  if (config->isEventBlocklisted(name)) {
    monitor()->logWithLevel(5, 23052, "Rejected event. Event name", QZMEventNameForLogging(name));
    if (!config->blocklistPublic() && !config->blocklistInternal() && name != "_err") {
      QZMLogErrorEventWithName(11, name, 40, nullptr);
    }
    return;
  }
  if (isConversionEventName(name)) event->setConversion(true);

  auto db = database();
  if (!db) {
    // Told among the unwritten at the exit, not once per event.
    QZMEventAccount::takeHandled().keepUnwritten();
    return;
  }
  // Events of a batch that was undone come first.
  writeLostEventsOnWorkerQueue();
  // Once the process's exit has counted what it leaves unwritten, nothing
  // more may be written.
  QZMEventAccount::Write account;
  if (!account) return;
  // Refreshes the identity too, as the event's metadata is read after it.
  std::shared_ptr<const EventContext> context = eventContextOnWorkerQueue(config);
  const bool inBatch = gBatchesEventWrites.load(std::memory_order_relaxed);
  // Taken out for the write: a write that came within it would pack into
  // room of its own.
  std::string packed;
  if (inBatch) {
    // Whatever comes of the write, the batch it may open is committed.
    EventBatches& batches = eventBatchesOnWorkerQueue();
    batches.database = db;
    packed = std::move(batches.packing);
    QZMPackEvent(*event, packed);
    // Room for the event among the batch's, had before its row is written:
    // a written row must not lose its entry for want of memory.
    EventBatches::Batch& open = batches.open;
    if (open.events.size() == open.events.capacity()) {
      open.events.reserve(std::max<std::size_t>(64, 2 * open.events.size()));
    }
    if (open.entries.size() == open.entries.capacity()) {
      open.entries.reserve(std::max<std::size_t>(64, 2 * open.entries.size()));
    }
    if (open.packed.capacity() - open.packed.size() < packed.size()) {
      open.packed.reserve(std::max(2 * open.packed.capacity(), open.packed.size() + packed.size()));
    }
  }
  const bool opensBatch = inBatch && !db->isBatchOpen();
  const foundation::Status stored = storeEventOnWorkerQueue(*db, *event, context, inBatch, *config);
  if (!inBatch) return;
  EventBatches& batches = eventBatchesOnWorkerQueue();
  const bool batchOpen = db->isBatchOpen();
  EventBatches::Batch& batch = batches.open;
  if (batchOpen && stored) {
    // Its rows wait for the batch's commit, and so do its entry and what it
    // needs to be written again.
    batch.events.push_back({batch.packed.size(), packed.size(), std::move(context)});
    batch.packed.append(packed);
    batch.entries.push_back(account.take());
  }
  if (packed.capacity() <= kQZMLargestKeptPackingRoom) batches.packing = std::move(packed);
  if (!batchOpen) return;
  if (opensBatch) batch.began = foundation::uptimeSeconds();
  if (isEventBatchDueOnWorkerQueue()) {
    commitEventBatchOnWorkerQueue();
    // Before anything that could come between: a change of another kind
    // run as events run would otherwise precede them.
    writeLostEventsOnWorkerQueue();
  }
}

foundation::Status QZMMeasurement::storeEventOnWorkerQueue(QZMDatabase& database, QZMEvent& event,
                                                           const std::shared_ptr<const EventContext>& context,
                                                           bool inBatch, const QZMRemoteConfig& config) {
  QZMDatabase* db = &database;
  const std::string& name = event.name();
  bool written = false;
  bool begun = false;
  auto write = [&] {
    begun = true;
    written = false;
    if (!updateLifetimeValueWithEvent(event)) return false;
    const bool isPublic = !name.starts_with('_');
    auto stored = db->dailyCounts();
    if (!stored) {
      monitor()->logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", stored.error());
      return false;
    }
    QZMDailyCounts dailyCounts = stored->value_or(QZMDailyCounts());
    const bool process = shouldProcessEvent(event, dailyCounts, isPublic, config, context->midnightOffset);
    const bool realtime = isRealtimeEvent(event, dailyCounts, config);
    if (foundation::Status updated = db->updateDailyCounts(dailyCounts); !updated) {
      monitor()->logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                            QZMEventNameForLogging(name), updated.error());
      return false;
    }
    // A dropped event leaves its counts behind.
    if (!process) return true;
    written = writeEvent(event, isPublic, realtime, context);
    // The keychain is outside the database: it counts a first open only once
    // the first open is on disk.
    if (written && name == "_f"sv) {
      db->performAfterCommit([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (auto previous = self->previousFirstOpenCount()) {
          self->setPreviousFirstOpenCount(incrementedFirstOpenCount(*previous));
        } else {
          QZMMeasurement::monitor()->logWithLevel(4, 23294, "Unable to read the previous first-open count. Error", previous.error());
        }
      });
    }
    return written;
  };
  auto run = [&] {
    return inBatch ? db->performTransactionInBatch(std::ref(write)) : db->performTransaction(std::ref(write));
  };
  foundation::Status committed = run();
  // A file another connection holds is waited for until it lets go; only the
  // process's end stops the wait, and the exit counts the event as unwritten.
  while (!committed && !begun && QZMSqliteStore::isBusyFailure(committed.error()) && !QZMEventAccount::isClosed()) {
    committed = run();
  }
  // Closed, the account counts the event among the unwritten in the exit's
  // line: whatever failed, a line here would tell it twice.
  if (!committed && QZMEventAccount::isClosed()) return committed;
  // Every step that failed said so; a transaction the file refused to
  // commit loses the event too.
  if (!committed && (written || !begun)) {
    monitor()->logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", committed.error());
  }
  return committed;
}

// ---- The batch of event writes ----

void QZMMeasurement::setBatchesEventWritesForTests(bool batches) { gBatchesEventWrites = batches; }

QZMMeasurement::EventBatches& QZMMeasurement::eventBatchesOnWorkerQueue() {
  if (!eventBatches_) eventBatches_ = std::make_shared<EventBatches>();
  return *eventBatches_;
}

void QZMMeasurement::attachEventBatchBoundaries() {
  scheduler_->workerQueue()->setBoundaries(
      {[weak = weak_from_this()](bool joining) {
         // Anything but an event sees, and leaves, the events before it
         // committed: a wait for the worker finds them on disk.
         if (joining) return;
         if (auto self = weak.lock(); self && self->eventBatches_) {
           self->commitEventBatchOnWorkerQueue();
           self->writeLostEventsOnWorkerQueue();
         }
       },
       [weak = weak_from_this()] {
         auto self = weak.lock();
         if (!self || !self->eventBatches_) return;
         EventBatches& batches = *self->eventBatches_;
         // More waits: the batch goes on with it, unless it is due. What
         // ran may have written nothing (an event dropped, intercepted or
         // refused by a block list): the batch ages all the same.
         if (batches.database && batches.database->isBatchOpen() &&
             self->scheduler_->workerQueue()->hasWaitingBlocks() && !self->isEventBatchDueOnWorkerQueue()) {
           return;
         }
         self->commitEventBatchOnWorkerQueue();
         self->writeLostEventsOnWorkerQueue();
         if (auto summary = QZMEventAccount::takeSpellSummary()) self->reportRefusalSpell(*summary);
       }});
}

QZMSqliteStore::BatchHooks QZMMeasurement::eventBatchHooks() {
  return {[weak = weak_from_this()] {
            // On the committing thread: the commit settles the batch's entries.
            if (auto self = weak.lock()) {
              EventBatches& batches = self->eventBatchesOnWorkerQueue();
              batches.commit.emplace(batches.open.entries);
            }
          },
          [weak = weak_from_this()](QZMSqliteStore::BatchEnd end) {
            auto self = weak.lock();
            if (!self) return;
            EventBatches& batches = self->eventBatchesOnWorkerQueue();
            batches.commit.reset();
            EventBatches::Batch ended = std::exchange(batches.open, {});
            batches.database.reset();
            if (end == QZMSqliteStore::BatchEnd::kLost) {
              // Written again before any later event, in the same order.
              for (auto& step : ended.steps) {
                batches.lost.steps.emplace_back(batches.lost.events.size() + step.first, std::move(step.second));
              }
              for (std::size_t i = 0; i < ended.events.size(); ++i) {
                EventBatches::Event& event = ended.events[i];
                const std::size_t begin = batches.lost.packed.size();
                batches.lost.packed.append(ended.packed, event.begin, event.size);
                event.begin = begin;
                batches.lost.events.push_back(std::move(event));
                batches.lost.entries.push_back(std::move(ended.entries[i]));
              }
              return;
            }
            // Committed, the entries have left the count. Refused at the
            // process's end, they stay in it as unwritten, and no listener
            // hears of them.
            if (end == QZMSqliteStore::BatchEnd::kRefused) {
              batches.notifications.clear();
              return;
            }
            if (batches.lost.events.empty()) self->flushHeldNotifications();
          },
          nullptr,
          [weak = weak_from_this()] {
            // The write that ended the batch was made after its events.
            if (auto self = weak.lock()) self->redoLostBatchOnWorkerQueue();
          }};
}

bool QZMMeasurement::isEventBatchDueOnWorkerQueue() {
  if (!eventBatches_ || !eventBatches_->database || !eventBatches_->database->isBatchOpen()) return false;
  EventBatches& batches = *eventBatches_;
  if (batches.open.events.size() >= kMaxBatchEvents) return true;
  const double now = foundation::uptimeSeconds();
  const double age = now - batches.open.began;
  if (age >= kMaxBatchSeconds) return true;
  if (age < kMaxBatchSecondsWhenWanted || now < batches.askedWhetherWanted + kAskWhetherWantedEvery) return false;
  // Another process waiting for the file gets it sooner.
  batches.askedWhetherWanted = now;
  return batches.database->isFileWantedByAnother();
}

void QZMMeasurement::commitEventBatchOnWorkerQueue() {
  if (!eventBatches_) return;
  EventBatches& batches = *eventBatches_;
  // The schedule the batch's events asked for, read in the batch's
  // transaction: the file is held once for both.
  if (batches.scheduleWanted && batches.database && batches.database->isBatchOpen()) updateWantedScheduleOnWorkerQueue();
  // The database the batch was opened on, whatever the engine holds now.
  if (auto db = batches.database) (void)db->endBatch();
  if (batches.open.events.empty() && batches.lost.events.empty()) flushHeldNotifications();
}

void QZMMeasurement::updateScheduleAfterEventOnWorkerQueue() {
  if (eventBatches_) {
    EventBatches& batches = *eventBatches_;
    if (batches.database && batches.database->isBatchOpen()) {
      batches.scheduleWanted = true;
      return;
    }
  }
  updateSchedule();
}

void QZMMeasurement::writeLostEventsOnWorkerQueue() {
  if (!eventBatches_) return;
  redoLostBatchOnWorkerQueue();
  EventBatches& batches = *eventBatches_;
  // Of a batch that ended otherwise, once its events are written.
  if (batches.scheduleWanted && !(batches.database && batches.database->isBatchOpen())) {
    updateWantedScheduleOnWorkerQueue();
  }
}

void QZMMeasurement::redoLostBatchOnWorkerQueue() {
  if (!eventBatches_) return;
  EventBatches& batches = *eventBatches_;
  if (!batches.lost.events.empty() || !batches.lost.steps.empty()) {
    auto db = database();
    // Inside a transaction they would be undone with it: they wait for its end.
    if (db && db->sqliteStore() && db->sqliteStore()->isInTransaction()) return;
    EventBatches::Batch lost = std::exchange(batches.lost, {});
    auto step = lost.steps.begin();
    // Each step's writes as it made them, before the events written after it.
    auto stepsBefore = [&](std::size_t event) {
      for (; step != lost.steps.end() && step->first <= event; ++step) {
        if (db) (void)db->performTransaction([&] { return step->second(*db); });
      }
    };
    for (std::size_t i = 0; i < lost.events.size(); ++i) {
      stepsBefore(i);
      if (!db) {
        lost.entries[i].keepUnwritten();
        continue;
      }
      std::unique_ptr<QZMEvent> event =
          QZMUnpackEvent(std::string_view(lost.packed).substr(lost.events[i].begin, lost.events[i].size));
      if (!event) {
        lost.entries[i].keepUnwritten();
        continue;
      }
      QZMEventAccount::Write account(std::move(lost.entries[i]));
      if (!account) continue;
      (void)storeEventOnWorkerQueue(*db, *event, lost.events[i].context, false, *remoteConfig());
    }
    stepsBefore(lost.events.size());
    if (!lost.steps.empty()) QZMConditionalUserPropertyController::sharedInstance()->publishStoredOnWorkerQueue(0);
    flushHeldNotifications();
  }
}

void QZMMeasurement::updateWantedScheduleOnWorkerQueue() {
  eventBatches_->scheduleWanted = false;
  // A wait from the main thread runs there and ends the batch there; the
  // schedule stays on the worker's own thread, as for an event alone.
  if (dispatch::isMainThread()) {
    scheduler_->scheduleOnWorkerQueueBlockID("QZMMeasurement:schedule", [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->updateSchedule();
    });
    return;
  }
  updateSchedule();
}

void QZMMeasurement::notifyEventListenersInOrder(std::shared_ptr<const QZMEvent> event) {
  if (!event) return;
  // Once the process's exit has closed the account, an event handled now
  // may be one it refused to write: none is told.
  if (QZMEventAccount::isClosed()) return;
  if (eventBatches_ && (!eventBatches_->open.events.empty() || !eventBatches_->lost.events.empty() ||
                        !eventBatches_->notifications.empty())) {
    eventBatches_->notifications.push_back(std::move(event));
    return;
  }
  QZMAnalytics::notifyEventListeners(std::move(event));
}

void QZMMeasurement::flushHeldNotifications() {
  if (!eventBatches_ || eventBatches_->notifications.empty()) return;
  auto held = std::exchange(eventBatches_->notifications, {});
  // Held for a batch or a rewrite that the closed account may have refused.
  if (QZMEventAccount::isClosed()) return;
  for (auto& event : held) QZMAnalytics::notifyEventListeners(std::move(event));
}

bool QZMMeasurement::updateLifetimeValueWithEvent(const QZMEvent& event) {
  if (!QZMLifetimeValueRecorder::isPurchaseEvent(event)) return true;
  auto db = database();
  if (db && QZMLifetimeValueRecorder::recordLifetimeValueToDatabase(*db, event)) return true;
  auto parameterText = [&](const char* name) {
    auto found = event.parameters().find(name);
    return found == event.parameters().end() ? std::string() : found->second.description();
  };
  monitor()->logWithLevel(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
                          QZMEventNameForLogging(event.name()), parameterText("currency"), parameterText("value"));
  return false;
}

bool QZMMeasurement::shouldProcessEvent(const QZMEvent& event, QZMDailyCounts& dailyCounts, bool isPublicEvent,
                                        const QZMRemoteConfig& config, double midnightOffset) {
  const std::int32_t today = QZMDayNumber(foundation::now(), midnightOffset);
  if (dailyCounts.day() != today) dailyCounts.resetWithNewDay(today);

  const bool isError = event.name() == "_err"sv;
  bool dropped = false;
  const std::int64_t allLimit = config.maxEventsPerDay();
  const std::int64_t allExcess = std::int64_t{dailyCounts.allEventsCount()} - allLimit;
  const bool underAllLimit = allExcess < 0;
  if (!underAllLimit) {
    if (isLoggedExcess(dailyCounts.allEventsCount(), allLimit)) {
      monitor()->logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                            QZMEventNameForLogging(event.name()), allLimit);
    }
    dropped = true;
  } else if (isError) {
    const std::int64_t limit = config.maxErrorEventsPerDay();
    const std::int64_t excess = std::int64_t{dailyCounts.errorEventsCount()} - limit;
    if (excess >= 0) {
      if (isLoggedExcess(dailyCounts.errorEventsCount(), limit)) {
        auto code = event.parameters().find("_err");
        monitor()->logWithLevel(1, 23056, "Too many error events logged. Error code, limit",
                              code == event.parameters().end() ? QZMLogContext() : QZMLogContext(code->second.int64Value()),
                              limit);
      }
      dropped = true;
    }
  } else if (isPublicEvent) {
    const std::int64_t limit = config.maxPublicEventsPerDay();
    const std::int64_t excess = std::int64_t{dailyCounts.publicEventsCount()} - limit;
    if (excess >= 0) {
      if (isLoggedExcess(dailyCounts.publicEventsCount(), limit)) {
        monitor()->logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                              QZMEventNameForLogging(event.name()), limit);
      }
      QZMLogErrorEvent(16);
      dropped = true;
    }
  }

  if (isError) {
    dailyCounts.incrementErrorEventsCountForCurrentDay(today);
  } else {
    dailyCounts.incrementCountsForCurrentDay(today, isPublicEvent, false,
                                             clampedToInt32(1 + QZMEventArrayItemCount(&event)));
  }
  // Only an event the all-events limit let through stays in that count.
  if (dropped && underAllLimit) dailyCounts.decrementAllEventsCount();
  return !dropped;
}

bool QZMMeasurement::isRealtimeEvent(QZMEvent& event, const QZMDailyCounts& dailyCounts,
                                     const QZMRemoteConfig& config) {
  const std::shared_ptr<QZMMonitor> monitor = QZMMeasurement::monitor();
  const bool debug = monitor->isDebugModeEnabled();
  const bool limitCounted = !debug && !isExemptFromRealtimeLimit(event.name());
  const bool dcuCounted = !debug && event.name() == "_dcu"sv;
  const std::int32_t realtimeLimit = config.maxRealtimeEventCountPerDay();
  const bool underRealtimeLimit = dailyCounts.realtimeCount() < realtimeLimit;

  bool base = false;
  if (event.isConversion() || config.isEventCustomConversion(event.name())) {
    base = underRealtimeLimit || !limitCounted;
  }
  // Read once: only the lines below change it.
  bool realtime = event.isRealtime();
  if (realtime && limitCounted && !underRealtimeLimit) {
    event.setRealtime(false);
    realtime = false;
    monitor->logWithLevel(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
                          QZMEventNameForLogging(event.name()), QZMParametersForLogging(event.parameters()));
  }
  if (realtime && dcuCounted && dailyCounts.dcuRealtimeCount() >= config.maxRealtimeDCUEventCountPerDay()) {
    event.setRealtime(false);
    realtime = false;
  }
  if (maybeAddDebugAndRealtimeParameters(event, *monitor)) realtime = true;
  return base || realtime;
}

bool QZMMeasurement::maybeAddDebugAndRealtimeParameters(QZMEvent& event, QZMMonitor& monitor) {
  if (!monitor.isDebugModeEnabled()) return false;
  event.setRealtime(true);
  event.setDebug(true);
  monitor.logWithLevel(7, 23073,
                        "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
                        QZMEventNameForLogging(event.name()), QZMParametersForLogging(event.parameters()));
  return true;
}

std::unique_ptr<QZMPBMeasurementBundle> QZMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<QZMUserAttribute>& userAttributes, const EventContext& context) {
  const EventContext::MetadataInputs& inputs = context.metadata;
  auto metadata = Bundle::initWithMessageInfo(nullptr);
  Bundle* bundle = metadata.get();
  NANOSetInt32(bundle, Bundle::kProtocolVersion, 1);

  if (!userAttributes.empty()) {
    NANOObjectArray items;
    bool hasNPA = false;
    for (const QZMUserAttribute& attribute : userAttributes) {
      hasNPA = hasNPA || attribute.name() == "_npa";
      items.emplace_back(std::shared_ptr<NANOMessageBase>(attribute.protoUserAttribute()));
    }
    if (!hasNPA) {
      if (auto db = database()) {
        if (auto stored = db->userAttributeWithName("_npa"); stored && *stored) {
          if (auto npa = QZMUserAttribute::fromStored(**stored)) {
            items.emplace_back(std::shared_ptr<NANOMessageBase>(npa->protoUserAttribute()));
          }
        }
      }
    }
    NANOSetArray(bundle, Bundle::kUserAttributes, &items);
  }

  NANOSetString(bundle, Bundle::kPlatform, "ios");
  NANOSetString(bundle, Bundle::kOsVersion, inputs.osVersion);
  NANOSetString(bundle, Bundle::kDeviceModel, inputs.deviceModel);
  NANOSetString(bundle, Bundle::kUserDefaultLanguage, inputs.language);
  NANOSetInt32(bundle, Bundle::kTimezoneOffsetMinutes, inputs.timeZoneOffsetMinutes);
  NANOSetInt64(bundle, Bundle::kLibraryVersion, QZMIdentity::kestrometerLibraryVersion());

  QZMBundleIdentifiers identifiers;
  if (inputs.hasIdentity) {
    NANOSetString(bundle, Bundle::kAppId, inputs.appID);
    NANOSetString(bundle, Bundle::kAppVersion, inputs.appVersion);
    if (const auto& dxvAppID = inputs.identifiers.appIDFromDXV; dxvAppID && !dxvAppID->empty()) {
      NANOSetString(bundle, Bundle::kDxvAppId, *dxvAppID);
    }
    NANOSetString(bundle, Bundle::kZarnholtInstallationId, inputs.installationID);
    if (auto major = inputs.appVersionMajor) NANOSetInt32(bundle, Bundle::kAppVersionMajor, *major);
    if (auto minor = inputs.appVersionMinor) NANOSetInt32(bundle, Bundle::kAppVersionMinor, *minor);
    if (auto release = inputs.appVersionRelease) NANOSetInt32(bundle, Bundle::kAppVersionRelease, *release);
    const std::optional<std::string>& token = inputs.sessionStitchingToken;
    if (token && !token->empty()) NANOSetString(bundle, Bundle::kSessionStitchingToken, *token);
    identifiers = inputs.identifiers;
  }

  QZMApplyConsentSignalsToBundle(*bundle, inputs.consentSignals, inputs.gateIDFAOnATTMASEnabled, identifiers, true);
  QZMApplyConsentDiagnosticsToBundle(*bundle, inputs.consentDiagnostics, inputs.adUserDataDenied, nullptr,
                                     inputs.isDMARegion, inputs.corePlatformServices, true);
  return metadata;
}

const QZMMeasurement::EncodedMetadata* QZMMeasurement::rawEventMetadataOnWorkerQueue(
    QZMDatabase& database, const std::shared_ptr<const EventContext>& kept, std::shared_ptr<EncodedMetadata>& made) {
  const EventContext& context = *kept;
  const std::optional<QZMDatabase::ReadStamp> userAttributesStamp = database.tableReadStamp(kQZMUserAttributesTable);
  const std::optional<QZMDatabase::ReadStamp> onDeviceValuesStamp = database.tableReadStamp(kQZMODMValuesTable);
  if (keptMetadata_ && userAttributesStamp && onDeviceValuesStamp &&
      keptMetadata_->userAttributes == *userAttributesStamp && keptMetadata_->onDeviceValues == *onDeviceValuesStamp) {
    if (keptMetadata_->context == kept) return keptMetadata_.get();
    // Each batch makes its context anew: once found equal, the batch's
    // later events compare it by address.
    if (keptMetadata_->context->metadata == context.metadata) {
      keptMetadata_->context = kept;
      return keptMetadata_.get();
    }
  }

  auto monitor = QZMMeasurement::monitor();
  auto userAttributes = QZMUserAttributesIncludingInternal(database, true);
  if (!userAttributes) {
    monitor->logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", userAttributes.error());
    return nullptr;
  }
  std::unique_ptr<Bundle> metadata = createRawEventMetadataWithUserAttributes(*userAttributes, context);

  const EventContext::MetadataInputs& inputs = context.metadata;
  if (const auto& buffer = inputs.adCampaignInfoBuffer; buffer && buffer->data() && !buffer->data()->empty()) {
    if (auto campaign = QZMPBAdCampaignInfo::initWithBuffer(*buffer->data())) {
      NANOSetMessage(metadata.get(), Bundle::kAdCampaignInfo, campaign.get());
    }
  }
  struct ODMRow {
    const char* name;
    std::int32_t field;
    std::int64_t code;
    const char* message;
  };
  static constexpr ODMRow kODMRows[] = {
      {"odm1_value", QZMPBOnDeviceMeasurementInfo::kOdm1Value, 23287, "Failed to query ODM value. Error"},
      {"odm1_session_value", QZMPBOnDeviceMeasurementInfo::kOdm1SessionValue, 23288,
       "Failed to query ODM session value. Error"},
      {"odm2_value", QZMPBOnDeviceMeasurementInfo::kOdm2Value, 23291, "Failed to query ODM value. Error"},
  };
  auto measurementInfo = QZMPBOnDeviceMeasurementInfo::initWithMessageInfo(nullptr);
  bool hasMeasurementInfo = false;
  // Metadata missing a value that could not be read is not kept: the next
  // event reads again.
  bool everyValueRead = true;
  for (const ODMRow& row : kODMRows) {
    auto stored = database.ODMValueWithName(row.name);
    if (!stored) {
      monitor->logWithLevel(4, row.code, row.message, stored.error());
      everyValueRead = false;
      continue;
    }
    if (auto value = QZMOnDeviceMeasurementValueFromODMRow(*stored)) {
      NANOSetMessage(measurementInfo.get(), row.field, value.get());
      hasMeasurementInfo = true;
    }
  }
  if (hasMeasurementInfo) NANOSetMessage(metadata.get(), Bundle::kOnDeviceMeasurementInfo, measurementInfo.get());
  NANOSetInt32(metadata.get(), Bundle::kLinkedFeatures, inputs.linkedFeatures);

  std::optional<foundation::Data> bytes = metadata->protoBuffer();
  if (!bytes || bytes->empty()) {
    monitor->logWithLevel(
        1, 23068, "Data loss. Cannot record event metadata. Error",
        qzm_errorWithCode(3, "Received empty measurement bundle metadata for getting dictionary representation"));
    return nullptr;
  }
  made = std::make_shared<EncodedMetadata>();
  made->context = kept;
  made->fingerprint = qzm_64LSBMD5(*bytes);
  made->bytes = std::move(*bytes);
  made->hasResettableDeviceID = NANOHasField(metadata.get(), Bundle::kResettableDeviceId);
  if (everyValueRead && userAttributesStamp && onDeviceValuesStamp) {
    made->userAttributes = *userAttributesStamp;
    made->onDeviceValues = *onDeviceValuesStamp;
    keptMetadata_ = made;
  } else {
    keptMetadata_.reset();
  }
  return made.get();
}

bool QZMMeasurement::writeEvent(const QZMEvent& event, bool isPublicEvent, bool isRealtime,
                                const std::shared_ptr<const EventContext>& kept) {
  const EventContext& context = *kept;
  auto monitor = QZMMeasurement::monitor();
  auto db = database();
  if (!db) return false;
  const std::string& name = event.name();

  // Encoded once, without the name, which has its own column. Bundles are
  // read back only up to the largest the SDK writes: an event no bundle
  // could hold is refused now rather than stored and lost later.
  std::optional<foundation::Data> encoded = event.encodedWithoutName();
  if (!encoded) {
    monitor->logWithLevel(
        1, 23071, "Data loss. Cannot record raw event. Error",
        qzm_errorWithCode(3, "Failed to encode raw event data for getting dictionary representation"));
    return false;
  }
  const std::int64_t encodedSize = encodedSizeWithName(encoded->size(), name);
  if (encodedSize > QZMDatabase::kLargestStoredEventBytes) {
    monitor->logWithLevel(1, 23062, "Data loss. Event is too large to store. Event name, size (bytes)",
                          QZMEventNameForLogging(name), encodedSize);
    return false;
  }

  auto aggregates = db->eventAggregatesWithName(name);
  if (!aggregates) {
    monitor->logWithLevel(1, 23063, "Cannot query event aggregates. Name, error", QZMEventNameForLogging(name),
                          aggregates.error());
    return false;
  }
  if (!*aggregates) {
    if (isPublicEvent) {
      auto publicNames = db->publicEventCount();
      if (!publicNames) {
        monitor->logWithLevel(1, 23064, "Cannot query event count. Error", publicNames.error());
        return false;
      }
      if (*publicNames >= remoteConfig()->maxEventNameCardinality()) {
        monitor->logWithLevel(1, 23065, "Cannot set event. Reached limit on set events. Name",
                              QZMEventNameForLogging(name));
        QZMLogErrorEvent(8);
        return false;
      }
    }
    auto fresh = QZMEventAggregates::initWithName(name, 0, 0, 0, 0);
    foundation::Status stored = fresh ? db->updateEventAggregates(QZMStoredEventAggregatesFrom(*fresh))
                                      : foundation::Status(foundation::Error("QZMMeasurement", 23066, "invalid name"));
    if (!stored) {
      monitor->logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", stored.error());
      return false;
    }
  }

  if (context.metadata.hasIdentity && context.shouldSetLastAdvertisingIDResetUserProperty) {
    setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }

  std::shared_ptr<EncodedMetadata> made;
  const EncodedMetadata* metadata = rawEventMetadataOnWorkerQueue(*db, kept, made);
  if (!metadata) return false;

  // Both follow this event's row: a write rolled back leaves them undone.
  if (metadata->hasResettableDeviceID) {
    if (context.unmatchedFirstOpenWithoutIDFA) {
      db->performAfterCommit([weak = weak_from_this(), timestamp = event.timestamp()] {
        if (auto self = weak.lock()) self->logFirstOpenConsentedEvent(timestamp);
      });
    }
  } else if (name == "_f"sv) {
    db->performAfterCommit([config = persistedConfig()] { config->setUnmatchedFirstOpenWithoutIDFA(true); });
  }

  const std::int64_t fingerprint = metadata->fingerprint;
  if (foundation::Status inserted = db->insertIfNotExistsRawEventMetadata(metadata->bytes, fingerprint); !inserted) {
    monitor->logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", inserted.error());
    return false;
  }
  auto deleted = db->deleteRawEventsOverAbsoluteLimit();
  if (!deleted) {
    monitor->logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error", deleted.error());
    return false;
  }
  if (*deleted > 0) monitor->logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count", *deleted);

  if (foundation::Status inserted =
          db->insertRawEvent(name, event.timestamp(), std::move(*encoded), fingerprint, isRealtime);
      !inserted) {
    monitor->logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", inserted.error());
    return false;
  }
  if (monitor->wantsLineWithLevel(7)) {
    monitor->logWithLevel(7, 23072, "Event logged. Event name, event params", QZMEventNameForLogging(name),
                          QZMParametersForLogging(event.parameters()));
  }
  return true;
}

void QZMMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  persistedConfig()->setUnmatchedFirstOpenWithoutIDFA(false);
  scheduler()->scheduleOnWorkerQueueBlockID("QZMMeasurement:1056", [weak = weak_from_this(), timestamp] {
    auto self = weak.lock();
    if (!self) return;
    std::int64_t previous = 0;
    if (auto count = self->previousFirstOpenCount(); count && *count) {
      std::int64_t parsed = 0;
      auto [end, error] = std::from_chars((*count)->data(), (*count)->data() + (*count)->size(), parsed);
      if (error == std::errc()) previous = parsed;
    }
    std::int64_t withoutAdID = 0;
    if (auto db = self->database()) {
      if (auto firstInstall = db->userAttributeWithName("_fi"); firstInstall && *firstInstall) {
        const foundation::Object& value = (*firstInstall)->value;
        withoutAdID = value.isNumber() && value.doubleValue() < 1 ? 1 : 0;
      }
    }
    QZMDictionary parameters{{"_pfo", std::max<std::int64_t>(previous, 1) - 1}, {"_uwa", withoutAdID}};
    auto consented = QZMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters);
    if (!consented) return;
    consented->setRealtime(true);
    self->writeEventOnWorkerQueue(std::move(consented));
  });
}
