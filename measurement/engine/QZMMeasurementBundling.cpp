// Raw events into bundles. Each call takes the oldest group of raw events
// that share one metadata message, turns a bounded run of them into one
// QZMPBMeasurementBundle (that metadata completed with the events and the
// bundle-level fields), counts and evaluates them, and moves them into the
// upload queue: all in one transaction, so a failure leaves the raw events
// to be bundled again.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "measurement/config/QZMRemoteConfig.h"
#include "measurement/consent/QZMConsentSettingsUtil.h"
#include "measurement/engine/QZMMeasurement.h"
#include "measurement/engine/QZMMeasurementConsentFields.h"
#include "measurement/foundation/QZMAbslView.h"
#include "measurement/foundation/QZMDailyCounts.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/foundation/QZMNumericUtil.h"
#include "measurement/foundation/QZMPersistedConfig.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/identity/QZMIdentity.h"
#include "measurement/model/QZMEvent.h"
#include "measurement/model/QZMEventNames.h"
#include "measurement/model/QZMUserAttribute.h"
#include "measurement/model/audience/QZMAudience.h"
#include "measurement/model/audience/QZMAudienceFilterEvaluation.h"
#include "measurement/model/audience/QZMAudienceTimestampsCache.h"
#include "measurement/model/audience/QZMEventAggregatesStorage.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/NANOFieldHelpers.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"

namespace {

using Bundle = QZMPBMeasurementBundle;

std::shared_ptr<QZMMonitor> monitor() { return QZMMeasurementBase::monitor(); }

// Empty names and names that start with an underscore are not public; checkConversion uses this so
// that only events with public names move the daily conversion count.
bool isPublicName(std::string_view name) { return !name.empty() && name.front() != '_'; }

// The hour a row's time falls in, by its own column so that a row whose
// event cannot be read still has one.
std::int64_t hourOfRow(const QZMDatabase::Record& row) {
  // A missing or non-numeric timestamp column counts as zero seconds, so hour 0. Example: 7201.5
  // seconds floors to 7201, and 7201 / 3600 gives hour 2; the saturating cast keeps very large
  // values at the int64 bounds before dividing.
  auto timestamp = row.find("timestamp");
  double seconds = timestamp != row.end() && timestamp->second.isNumber() ? timestamp->second.doubleValue() : 0;
  return QZMSaturatingCast<std::int64_t>(std::floor(seconds)) / 3600;
}

// The length of the stored event message, which goes without its name.
std::int64_t storedSizeOfRow(const QZMDatabase::Record& row) {
  // Zero when the row has no data column or it holds no bytes, so such a row passes the
  // stored-size check and is left to decoding.
  auto data = row.find("data");
  const foundation::Data* bytes = data != row.end() ? data->second.data() : nullptr;
  return bytes ? static_cast<std::int64_t>(bytes->size()) : 0;
}

std::int64_t rowIDOfRow(const QZMDatabase::Record& row) {
  auto rowID = row.find("rowid");
  // -1 marks a row without an integer rowid. In the run filter that breaks the consecutive-rowid
  // test, so such a row can only begin a run.
  return rowID != row.end() && rowID->second.isInteger() ? rowID->second.int64Value() : -1;
}

// Engagement times come from stored rows and properties: a sum of hostile
// ones stays at the end of the range instead of overflowing.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Example: INT64_MAX - 10 plus 20 overflows with b positive, so the result is INT64_MAX; an
  // overflowing sum with b negative gives INT64_MIN.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::size_t encodedSize(const QZMEvent& event) {
  // The length of the event's proto encoding. It is 0 when the event has no proto form or does not
  // encode, so such an event adds nothing to the run's byte count.
  std::unique_ptr<QZMPBEvent> proto = event.protoEvent();
  std::optional<foundation::Data> bytes = proto ? proto->protoBuffer() : std::nullopt;
  return bytes ? bytes->size() : 0;
}

const QZMValue* parameter(const QZMEvent& event, std::string_view name) {
  // Null when the parameter is absent, so callers test presence and type in one expression.
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : &found->second;
}

std::vector<std::int64_t> rowIDsOf(const QZMMeasurement::RawEventRun& run) {
  // Row ids of both decoded and unreadable rows are gathered, so deleting them removes every row
  // the run looked at. They are sorted ascending, so back() is the largest id, which the
  // delete-failure log reports.
  std::vector<std::int64_t> rowIDs = run.undecodableRowIDs;
  for (const QZMRawEventData& rawEvent : run.events) rowIDs.push_back(rawEvent.rowID());
  std::sort(rowIDs.begin(), rowIDs.end());
  return rowIDs;
}

// A step of bundling that failed, and why: the reason a bundle is rolled
// back.
foundation::Error failedStep(std::string_view step, const foundation::Error& cause) {
  // Domain, code and monitor context come from the cause and only the description gains a prefix.
  // Example: step "Unable to insert bundle" and description "disk full" give "Unable to insert
  // bundle. disk full".
  return foundation::Error(cause.domain, cause.code, absl::StrCat(QZMAbslView(step), ". ", cause.description),
                           cause.monitorContext);
}

// What the stored metadata brings into a bundle besides what bundling sets.
// A user attribute that cannot be used never will be: it leaves the bundle
// (logged), so that it stops neither evaluation nor bundling. Audience
// results are only ever this bundle's own.
void keepOnlyUsableMetadata(Bundle& metadata) {
  // Results stored with the metadata are cleared, because bundleRawEvents fills this field afresh
  // after evaluating this bundle's events and user properties.
  NANOClearField(&metadata, Bundle::kAudienceEvaluationResults);
  auto attributes = NANOGetArray<QZMPBUserAttribute>(&metadata, Bundle::kUserAttributes);
  if (!attributes) return;
  const std::size_t carried = attributes->size();
  std::erase_if(*attributes, [](const std::shared_ptr<QZMPBUserAttribute>& attribute) {
    if (QZMUserAttributeFromNanoUserProperty(*attribute)) return false;
    monitor()->logWithLevel(2, 6039, "Could not convert user property from nano format.",
                            QZMUserPropertyNameForLogging(
                                NANOGetString(attribute.get(), QZMPBUserAttribute::kName).value_or("")));
    return true;
  });
  // The field is written back only when at least one attribute was removed.
  if (attributes->size() == carried) return;
  NANOObjectArray kept(attributes->begin(), attributes->end());
  NANOSetArray(&metadata, Bundle::kUserAttributes, &kept);
}

}  // namespace

// Consumes a run: first its rows are deleted, then the metadata row goes, but only if no raw event
// still names the fingerprint. With an empty row list only the metadata check and deletion take
// place. Each failure is logged and returned with its step prefixed, so inside a transaction it
// rolls everything back.
foundation::Status QZMDeleteBundledRawEvents(QZMDatabase& database, const std::vector<std::int64_t>& rowIDs,
                                             std::int64_t metadataFingerprint) {
  if (!rowIDs.empty()) {
    if (foundation::Status deleted = database.deleteRawEventsWithRowIDs(rowIDs); !deleted) {
      monitor()->logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", rowIDs.back(), deleted.error());
      return failedStep("Unable to delete raw events", deleted.error());
    }
  }
  auto remaining = database.containsRawEventWithMetadataFingerprint(metadataFingerprint);
  if (!remaining) {
    monitor()->logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error", metadataFingerprint,
                            remaining.error());
    return failedStep("Unable to query existence of raw event", remaining.error());
  }
  // Other rows of the group remain, for example those past the run's count or size limit; the
  // metadata stays so that a later run of the same group can still form a bundle.
  if (*remaining) return {};
  if (foundation::Status deleted = database.deleteRawEventMetadataWithMetadataFingerprint(metadataFingerprint);
      !deleted) {
    monitor()->logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error", metadataFingerprint,
                            deleted.error());
    return failedStep("Unable to delete raw event metadata", deleted.error());
  }
  return {};
}

// Returns true only when the transaction committed and this step consumed something: a bundle,
// rejected or unreadable rows, or rows without metadata. It returns false when there is no
// database or configuration, when nothing is stored, and when a failure rolled the step back.
bool QZMMeasurement::bundleRawEvents() {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  auto database = this->database();
  auto config = remoteConfigInstance();
  if (!database || !config) return false;
  auto monitor = ::monitor();
  auto audience = this->audience();

  bool consumed = false;
  // Sets consumed from the deletion result and returns that result to the transaction, so a failed
  // deletion rolls back everything this step did, the inserted bundle included.
  auto consume = [&](const std::vector<std::int64_t>& rowIDs, std::int64_t fingerprint) {
    foundation::Status deleted = QZMDeleteBundledRawEvents(*database, rowIDs, fingerprint);
    consumed = deleted.ok();
    return deleted;
  };

  // Every answer of NO rolls the bundle back and leaves its raw events for
  // the next call, so it is kept for failures from outside the stored rows
  // (the file refusing a write, a row gone missing), and it says which: the
  // transaction's line names it. What a stored row holds that cannot be used
  // never will be: it is dropped, logged, and the rest goes on without it.
  foundation::Status transaction = database->performTransaction([&]() -> foundation::Status {
    // The fingerprint of the group whose raw event is oldest; each call handles only one run of
    // one group.
    auto next = database->nextMetadataFingerprintToProcess();
    if (!next) {
      monitor->logWithLevel(1, 23095, "Unable to fetch next event metadata. Error", next.error());
      return failedStep("Unable to fetch next event metadata", next.error());
    }
    if (!*next) {
      // Either nothing is stored, or the oldest row names no metadata: such
      // rows can never be bundled and would stop everything behind them.
      auto deleted = database->deleteRawEventsWithUnreadableMetadataFingerprint();
      if (!deleted) {
        monitor->logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", std::int64_t{-1},
                              deleted.error());
        return failedStep("Unable to delete raw events", deleted.error());
      }
      // Nothing was deleted, so nothing is stored: the step succeeds with nothing consumed, and
      // the call returns false.
      if (*deleted == 0) return {};
      monitor->logWithLevel(4, 23096, "Failed to filter raw event. Error",
                            absl::StrCat(*deleted, " rows without a metadata fingerprint dropped"));
      // Dropping rows counts as progress, so the call returns true even though no bundle was made.
      consumed = true;
      return {};
    }
    std::int64_t fingerprint = **next;

    // Only a bounded run of the group, limited by event count, bytes, decode cost, the hour of the
    // first row and consecutive row ids.
    foundation::Result<RawEventRun> run = rawEventsWithMetadataFingerprint(fingerprint);
    if (!run) return run.error();
    std::vector<std::int64_t> rowIDs = rowIDsOf(*run);
    if (rowIDs.empty()) {
      // The oldest row named this fingerprint a moment ago.
      foundation::Error missing = qzm_errorWithCode(2, absl::StrCat("No raw event of the oldest metadata ", fingerprint));
      monitor->logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", missing);
      return failedStep("Inconsistent state, raw event is expected", missing);
    }
    // Rows that cannot be read would stop bundling for good: they go.
    if (run->events.empty()) return consume(rowIDs, fingerprint);

    auto metadata = database->queryRawEventsMetadataWithFingerprint(fingerprint);
    if (!metadata) {
      monitor->logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
                            metadata.error());
      // A failure that may pass is tried again; metadata that cannot be
      // read never will be, and its events go as those without metadata.
      if (QZMSqliteStore::isPassingFailure(metadata.error())) {
        return failedStep("Unable to fetch event metadata", metadata.error());
      }
      // Both the run's rows and, when no other row names it, the metadata row are deleted here.
      return consume(rowIDs, fingerprint);
    }
    if (!*metadata) {
      // Without their metadata these events can never form a bundle.
      monitor->logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
                            std::string("no metadata stored"));
      return consume(rowIDs, fingerprint);
    }
    // The stored metadata message becomes the bundle itself; every later step fills its fields in
    // place.
    std::shared_ptr<Bundle> bundle = std::move(*metadata);
    keepOnlyUsableMetadata(*bundle);

    // Applies the blocklist, drops redundant engagement events, renames events to internal names
    // and applies the daily conversion and real-time limits. An empty result means every event in
    // the run was rejected.
    auto events = processRawEvents(run->events);
    if (!events) return events.error();
    if (events->empty()) {
      // A group rejected whole is done with: bundling goes on past it.
      monitor->logWithLevel(4, 23100, "Rejected all events.");
      return consume(rowIDs, fingerprint);
    }

    // Read once here, so event filter evaluation, user property evaluation and the stitching token
    // check below all follow the same consent state.
    bool analyticsStorageDenied = QZMConsentSettingsUtil::isAnalyticsStorageDenied();
    // Runs before the aggregates are updated, so on a session start the session counts and
    // session-scoped results are cleared before this bundle's events are counted into them.
    evaluationTimeFromRawEvents(run->events, *bundle);
    // Also runs before counting, so a snapshot is created or restored before this bundle's events
    // change the aggregates.
    handleAnalyticsStorageConsentTransitions(*bundle);

    QZMAudienceTimestampsCache audienceTimestampsCache;
    // The same cache is passed to event filter evaluation here and to user property evaluation
    // below.
    auto counted = eventsAfterUpdatingEventAggregates(*events, &audienceTimestampsCache, !analyticsStorageDenied);
    if (!counted) return counted.error();
    // One real-time event marks the whole bundle. Example: one real-time conversion among ten
    // plain events gives isRealtime true.
    bool isRealtime = std::any_of(counted->begin(), counted->end(), [](const auto& e) { return e->isRealtime(); });

    std::vector<std::shared_ptr<QZMPBEvent>> protoEvents;
    // Events without a proto form are left out of the bundle, although they were already counted
    // above.
    for (const auto& event : *counted) {
      if (std::shared_ptr<QZMPBEvent> proto = event->protoEvent()) protoEvents.push_back(std::move(proto));
    }
    // In debug mode every counted event is kept, whatever the sampling setting.
    if (config->isEventSamplingEnabled() && !monitor->isDebugModeEnabled()) {
      auto sampled = sampleEvents(protoEvents);
      if (!sampled) return failedStep("Unable to sample events", sampled.error());
      protoEvents = std::move(*sampled);
    }
    // When sampling removes every event, the rows are consumed without a bundle; the counts and
    // aggregates already updated in this transaction remain.
    if (protoEvents.empty()) {
      monitor->logWithLevel(5, 23159, "No events left after sampling. Dropping bundle");
      return consume(rowIDs, fingerprint);
    }

    NANOObjectArray eventObjects(protoEvents.begin(), protoEvents.end());
    if (!NANOSetArray(bundle.get(), Bundle::kEvents, &eventObjects)) {
      return failedStep("Unable to add the events to the bundle", qzm_errorWithCode(2, "Out of memory"));
    }
    // run->events is non-empty here, so front() is valid. Start and end are the earliest and
    // latest event times, not those of the first and last rows. Example: times 100, 90 and 130
    // give start 90 and end 130.
    double start = run->events.front().rawEvent()->timestamp();
    double end = start;
    for (const QZMRawEventData& rawEvent : run->events) {
      start = std::min(start, rawEvent.rawEvent()->timestamp());
      end = std::max(end, rawEvent.rawEvent()->timestamp());
    }
    // Must follow the events being set, because the bundle index advances by the bundle's event
    // count. It also stores this bundle's start and end as the previous span for the next bundle.
    if (foundation::Status updated = updateAppMetadataForBundle(*bundle, start, end); !updated) return updated;

    // Read after evaluationTimeFromRawEvents, so it includes the _lte and _se totals it placed in
    // the bundle.
    auto userAttributes = NANOGetArray<QZMPBUserAttribute>(bundle.get(), Bundle::kUserAttributes);
    if (shouldUpdateNPAUserProperty()) {
      // A consent change from the configuration reaches "_npa" here. The
      // flag stays while the bundle may still be rolled back.
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      database->performAfterCommit([this] { setShouldUpdateNPAUserProperty(false); });
    }
    // With storage denied or no audience object, no filter is evaluated and the bundle carries no
    // audience results, since keepOnlyUsableMetadata cleared those the metadata carried.
    if (!analyticsStorageDenied && audience) {
      for (const auto& userAttribute : userAttributes.value_or(std::vector<std::shared_ptr<QZMPBUserAttribute>>())) {
        // The bundle's earliest event time is passed, so user property filters are judged as of
        // the bundle's start.
        if (foundation::Status evaluated =
                audience->evaluateFiltersForNanoUserProperty(*userAttribute, &audienceTimestampsCache, start);
            !evaluated) {
          return failedStep("Unable to evaluate user property filters", evaluated.error());
        }
      }
      auto results = audience->resultsForBundling();
      if (!results) {
        monitor->logWithLevel(1, 23113, "Unable to read audience evaluation results", results.error());
        return failedStep("Unable to read audience evaluation results", results.error());
      }
      // An empty result list leaves the field unset rather than set to an empty array.
      if (!results->empty()) {
        NANOObjectArray resultObjects(results->begin(), results->end());
        NANOSetArray(bundle.get(), Bundle::kAudienceEvaluationResults, &resultObjects);
      }
    }

    // Adds experiment ids, monitoring data, config version, an app id if one is missing, and the
    // start and end times; the end time logged below comes from here.
    addBundleMetadataIntoBundle(*bundle, start, end);
    // A stitching token carried in from the stored metadata is removed when the feature is off or
    // storage is denied.
    if (!config->sessionStitchingTokenFeatureEnabled() || analyticsStorageDenied) {
      NANOClearField(bundle.get(), Bundle::kSessionStitchingToken);
    }

    if (foundation::Status inserted = database->insertBundle(*bundle, isRealtime); !inserted) {
      monitor->logWithLevel(1, 23115, "Unable to insert bundle. Error", inserted.error());
      return failedStep("Unable to insert bundle", inserted.error());
    }
    monitor->logWithLevel(8, 23221, QZMConsentSettingsUtil::description());
    monitor->logWithLevel(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                          NANOGetInt32(bundle.get(), Bundle::kBundleIndex),
                          NANOGetInt64(bundle.get(), Bundle::kEndTimestampMillis));
    // Deleting the raw events in the same transaction as the insert means the bundle and the
    // removal of its rows commit or roll back together.
    return consume(rowIDs, fingerprint);
  });
  // A failed transaction returns false even if a consume inside it had set consumed.
  if (!transaction) return false;
  // Reset only after a successful commit, so a rolled-back step leaves the suspended upload
  // timestamp as it was.
  if (consumed) suspendedUploadTimestamp_ = 0;
  return consumed;
}

// The group's rows are read in order through a filter that returns false at the first row breaking
// a limit. While keptCount is zero no limit is checked, so the first row read is kept whether or
// not it decodes. Rows that cannot be used are recorded by id, so that they can be deleted with
// the rest.
foundation::Result<QZMMeasurement::RawEventRun> QZMMeasurement::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint) {
  auto database = this->database();
  auto config = remoteConfigInstance();
  if (!database || !config) return qzm_errorWithCode(2, "Database not open");
  std::int64_t maxEvents = config->uploadMaxEventsPerBundle();
  // Whatever limit is in force, a bundle's events stay within what a stored
  // bundle may hold, so that the upload queue can read it back.
  std::int64_t maxSize = std::min(config->uploadMaxSizeLimitBytes(), QZMDatabase::kLargestStoredEventBytes);

  RawEventRun run;
  // State shared across filter calls: the hour of the first row, the last row id seen, and the
  // running bytes, decode cost and number of decoded events.
  std::int64_t hour = 0;
  std::int64_t previousRowID = 0;
  std::int64_t size = 0;
  // What the bundle's events will take to decode when the upload queue
  // reads the bundle back; its size alone does not bound that.
  std::int64_t decodeCost = 0;
  const std::int64_t largestEventsCost = QZMDatabase::largestBundledEventsDecodeBytes();
  std::int64_t taken = 0;
  // Rows stored before events too large for any bundle were refused, or
  // grown since: no bundle the upload queue can read back holds them.
  auto tooLarge = [](std::int64_t bytes) {
    return qzm_errorWithCode(2, absl::StrCat("Event is too large to bundle: ", bytes, " bytes"));
  };
  auto filter = [&](std::size_t keptCount, const QZMDatabase::Record& row) {
    std::int64_t rowID = rowIDOfRow(row);
    const std::int64_t storedSize = storedSizeOfRow(row);
    foundation::Result<QZMRawEventData> decoded =
        storedSize > QZMDatabase::kLargestStoredEventBytes ? tooLarge(storedSize) : QZMRawEventDataFromDictionary(row);
    std::int64_t eventCost =
        decoded ? static_cast<std::int64_t>(NANODecodeBudget::lastSpent()) + QZMDatabase::kBundledEventDecodeAllowance
                : 0;
    // A decoded event whose time cannot be bundled is turned into an error, so it is handled as an
    // unreadable row.
    if (decoded && !QZMIsBundleableEventTime(decoded->rawEvent()->timestamp())) {
      decoded = qzm_errorWithCode(2, absl::StrCat("Event time cannot be bundled: ", decoded->rawEvent()->timestamp()));
    }
    std::int64_t eventSize = decoded ? static_cast<std::int64_t>(encodedSize(*decoded->rawEvent())) : 0;
    // An event whose proto encoding is over the per-event limit, or whose decode cost alone
    // exceeds the whole bundle's budget, is also treated as unreadable.
    if (eventSize > QZMDatabase::kLargestStoredEventBytes) {
      decoded = tooLarge(eventSize);
    } else if (eventCost > largestEventsCost) {
      decoded = qzm_errorWithCode(2, absl::StrCat("Event takes too much memory to bundle: ", eventCost, " bytes"));
    }
    // Unreadable rows weigh nothing, so they cannot end a run by size or cost; they still need the
    // same hour and a consecutive row id.
    if (!decoded) {
      eventSize = 0;
      eventCost = 0;
    }
    if (keptCount > 0) {
      // taken counts only decoded events, so unreadable rows do not use up maxEvents. Example:
      // with maxSize 1000, size 900 and a 100-byte event, 900 + 100 >= 1000 stops the run, so
      // bytes stay strictly below maxSize, while decode cost may reach its budget exactly.
      if (taken >= maxEvents || hourOfRow(row) != hour || rowID != previousRowID + 1 || size + eventSize >= maxSize ||
          decodeCost + eventCost > largestEventsCost) {
        return false;
      }
    } else {
      hour = hourOfRow(row);
    }
    // Updated for decoded and unreadable rows alike, so the consecutive-id test runs across both.
    previousRowID = rowID;
    if (decoded) {
      size += eventSize;
      decodeCost += eventCost;
      ++taken;
      run.events.push_back(std::move(*decoded));
    } else {
      monitor()->logWithLevel(4, 23096, "Failed to filter raw event. Error", decoded.error());
      run.undecodableRowIDs.push_back(rowID);
    }
    return true;
  };
  // The filter keeps what it reads; the rows themselves are not needed.
  auto rows = database->rawEventsWithMetadataFingerprint<std::int64_t>(
      fingerprint, filter, [](QZMDatabase::Record&& row) -> foundation::Result<std::int64_t> { return rowIDOfRow(row); });
  // A failure while reading fails the whole run; bundleRawEvents returns that error, which rolls
  // its transaction back.
  if (!rows) {
    monitor()->logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", rows.error());
    return failedStep("Inconsistent state, raw event is expected", rows.error());
  }
  return run;
}

// Works in two passes. The first drops blocklisted events and redundant engagement events without
// touching storage. The second reads the daily counts once, renames each survivor to its internal
// name, applies the conversion and real-time limits, and writes the counts back once if any moved.
foundation::Result<std::vector<std::shared_ptr<QZMEvent>>> QZMMeasurement::processRawEvents(
    const std::vector<QZMRawEventData>& rawEvents) {
  auto database = this->database();
  auto config = remoteConfigInstance();
  if (!database || !config) return qzm_errorWithCode(2, "Database not open");
  auto monitor = ::monitor();

  std::vector<QZMRawEventData> accepted;
  const QZMNameMap& allowedReserved = QZMAllowedReservedEventNameMap();
  for (const QZMRawEventData& rawEvent : rawEvents) {
    const QZMEvent& event = *rawEvent.rawEvent();
    auto internal = allowedReserved.find(event.name());
    bool hasInternalName = internal != allowedReserved.end();
    // When only internal names are blocklisted, an event with an allowed reserved name skips the
    // check entirely. Otherwise an event is rejected if either its own name or its mapped internal
    // name is blocklisted.
    bool skipBlockCheck = hasInternalName && config->blocklistInternal() && !config->blocklistPublic();
    if (!skipBlockCheck && (config->isEventBlocklisted(event.name()) ||
                            (hasInternalName && config->isEventBlocklisted(internal->second)))) {
      monitor->logWithLevel(4, 23099, "Rejected event. Event name", QZMEventNameForLogging(event.name()));
      continue;
    }
    // Only _e events whose _fr is the int64 value 1 are dropped; a _fr of another type or value
    // keeps the event.
    if (config->redundantEngagementRemovalEnabled() && event.name() == "_e") {
      const QZMValue* foreground = parameter(event, "_fr");
      if (foreground && foreground->isInt64() && foreground->int64Value() == 1) continue;
    }
    accepted.push_back(rawEvent);
  }
  // Nothing survived, so no daily counts are read or written.
  if (accepted.empty()) return std::vector<std::shared_ptr<QZMEvent>>();

  auto stored = database->dailyCounts();
  auto day = database->currentDayNumber();
  if (!stored || !day) {
    const foundation::Error& error = !stored ? stored.error() : day.error();
    monitor->logWithLevel(1, 23101, "Failed to query daily event counts. Error", error);
    return failedStep("Failed to query daily event counts", error);
  }
  // With no stored counts row, counting starts from empty counts.
  QZMDailyCounts dailyCounts = stored->value_or(QZMDailyCounts());
  bool countsChanged = false;
  std::vector<std::shared_ptr<QZMEvent>> events;
  for (const QZMRawEventData& rawEvent : accepted) {
    std::shared_ptr<QZMEvent> event = internalEventFromPublicEvent(rawEvent).rawEvent()->copy();
    // An event that yields no copy is skipped without being counted.
    if (!event) continue;
    bool conversionCounted = checkConversion(*event, dailyCounts, *day);
    bool realtimeCounted = checkRealtime(*event, dailyCounts, *day);
    // Both checks are called before the flags are combined, so each event gets both limits applied
    // whatever the earlier events did.
    countsChanged = countsChanged || conversionCounted || realtimeCounted;
    events.push_back(std::move(event));
  }
  if (countsChanged) {
    if (foundation::Status updated = database->updateDailyCounts(dailyCounts); !updated) {
      // events is non-empty here, since counts only move for an event that was pushed. The log
      // names the last event, which is not necessarily the one whose counts moved.
      monitor->logWithLevel(2, 23106, "Failed to update daily event counts. Name, error",
                            QZMEventNameForLogging(events.back()->name()), updated.error());
      return failedStep("Failed to update daily event counts", updated.error());
    }
  }
  return events;
}

// An event whose name is in the allowed reserved map is rebuilt under the mapped internal name,
// keeping origin, timestamps and parameters, with the same row id and fingerprint. If either
// rebuild fails, the input is returned unchanged.
QZMRawEventData QZMMeasurement::internalEventFromPublicEvent(const QZMRawEventData& rawEventData) {
  const QZMEvent& event = *rawEventData.rawEvent();
  const QZMNameMap& allowedReserved = QZMAllowedReservedEventNameMap();
  auto internal = allowedReserved.find(event.name());
  if (internal == allowedReserved.end()) return rawEventData;
  std::shared_ptr<const QZMEvent> renamed = QZMEvent::initWithOrigin(
      event.origin(), false, internal->second, event.timestamp(), event.previousTimestamp(), event.parameters());
  if (!renamed) return rawEventData;
  auto copy = QZMRawEventData::initWithRawEvent(renamed, rawEventData.rowID(), rawEventData.metadataFingerprint());
  return copy ? *copy : rawEventData;
}

// Returns true only when it moved the conversion count. Custom conversions are flagged first.
// Events with non-public names keep their flag but are not counted. Example: with a limit of 10
// and 10 conversions already counted, the flag is cleared and false is returned.
bool QZMMeasurement::checkConversion(QZMEvent& event, QZMDailyCounts& dailyCounts, std::int32_t day) {
  auto config = remoteConfigInstance();
  if (!config) return false;
  if (config->isEventCustomConversion(event.name())) event.setConversion(true);
  if (!event.isConversion() || !isPublicName(event.name())) return false;
  std::int32_t limit = config->maxConversionsPerDay();
  if (dailyCounts.conversionsCount() >= limit) {
    event.setConversion(false);
    monitor()->logWithLevel(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
                            QZMEventNameForLogging(event.name()), limit);
    return false;
  }
  // Only the conversions count moves: the event itself was counted when
  // it was written.
  dailyCounts.incrementCountsForCurrentDay(day, false, true);
  dailyCounts.decrementAllEventsCount();
  return true;
}

// Only events that are already real-time or conversions are handled. Names outside the uncounted
// list face the daily real-time limit, _dcu faces its own limit, and the rest are marked real-time
// without being counted; in debug mode every event takes that last path. Returns true only when a
// count moved.
bool QZMMeasurement::checkRealtime(QZMEvent& event, QZMDailyCounts& dailyCounts, std::int32_t day) {
  auto config = remoteConfigInstance();
  if (!config || (!event.isRealtime() && !event.isConversion())) return false;
  auto monitor = ::monitor();
  bool debug = monitor->isDebugModeEnabled();
  // Plain literals: the worker may still run here while the program ends.
  static constexpr std::string_view kUncountedNames[] = {"_iap", "_f", "_dcu", "_fx"};
  bool limitCounted = !debug && std::ranges::find(kUncountedNames, event.name()) == std::end(kUncountedNames);
  bool dcuCounted = !debug && event.name() == "_dcu";
  // A new day resets the counts before any comparison, so the previous day's counts do not limit
  // this day.
  if (dailyCounts.day() != day) dailyCounts.resetWithNewDay(day);
  if (limitCounted) {
    // Example: with a limit of 5 and 5 already counted, the event loses its real-time flag and
    // false is returned.
    if (dailyCounts.realtimeCount() < config->maxRealtimeEventCountPerDay()) {
      dailyCounts.incrementRealtimeCountsForCurrentDay(day);
      event.setRealtime(true);
      monitor->logWithLevel(7, 23103,
                            "Event is under real-time event count daily limit. Marking the event as real-time. Event "
                            "name, parameters",
                            QZMEventNameForLogging(event.name()), QZMParametersForLogging(event.parameters()));
      return true;
    }
    event.setRealtime(false);
    monitor->logWithLevel(4, 23104,
                          "Number of real-time events is over the real-time event count daily limit. Event is no "
                          "longer real-time. Event name, parameters",
                          QZMEventNameForLogging(event.name()), QZMParametersForLogging(event.parameters()));
    return false;
  }
  if (dcuCounted) {
    // Example: with a _dcu limit of 3 and 3 counted, the event stops being real-time and nothing
    // is counted.
    if (dailyCounts.dcuRealtimeCount() >= config->maxRealtimeDCUEventCountPerDay()) {
      event.setRealtime(false);
      return false;
    }
    dailyCounts.incrementDCURealtimeCountsForCurrentDay(day);
    event.setRealtime(true);
    return true;
  }
  event.setRealtime(true);
  monitor->logWithLevel(7, 23105,
                        "Event is not subject to real-time event count daily limit. Marking an event as real-time. "
                        "Event name, parameters",
                        QZMEventNameForLogging(event.name()), QZMParametersForLogging(event.parameters()));
  return false;
}

// Each failure here only returns early, leaving the later steps undone; none of them rolls the
// bundle back.
void QZMMeasurement::evaluationTimeFromRawEvents(const std::vector<QZMRawEventData>& rawEvents,
                                                 QZMPBMeasurementBundle& bundle) {
  auto database = this->database();
  if (!database) return;
  auto audience = this->audience();
  bool sessionStart = std::any_of(rawEvents.begin(), rawEvents.end(),
                                  [](const QZMRawEventData& e) { return e.rawEvent()->name() == "_s"; });
  if (sessionStart) {
    if (audience) {
      // On a session start, session-scoped results are cleared and the bundle's user properties
      // are evaluated again, with no cache and no time, before the session counts are cleared.
      if (!audience->clearEvaluationResultsForSessionScopedFilters()) return;
      auto userAttributes = NANOGetArray<QZMPBUserAttribute>(&bundle, Bundle::kUserAttributes);
      for (const auto& userAttribute : userAttributes.value_or(std::vector<std::shared_ptr<QZMPBUserAttribute>>())) {
        if (!audience->evaluateFiltersForNanoUserProperty(*userAttribute, nullptr, std::nullopt)) return;
      }
    }
    if (foundation::Status cleared = database->clearCurrentSessionCounts(); !cleared) {
      monitor()->logWithLevel(1, 23185, "Failed to clear event session counts. Error", cleared.error());
      return;
    }
  }

  // Int64 _et values are summed, skipping any event that carries _fr of any value. Example: _et
  // 3000 on one event and _et 2000 with _fr on another give 3000.
  std::int64_t engagement = 0;
  for (const QZMRawEventData& rawEvent : rawEvents) {
    const QZMValue* time = parameter(*rawEvent.rawEvent(), "_et");
    if (time && time->isInt64() && !parameter(*rawEvent.rawEvent(), "_fr")) {
      engagement = saturatingSum(engagement, time->int64Value());
    }
  }
  // The lifetime total is updated first; if that fails, the session total is not touched.
  if (!updateUserEngagement(engagement, bundle, false)) return;
  if (sessionStart) {
    // Deleting _se before adding makes the session total start from this bundle's engagement
    // alone.
    if (foundation::Status deleted = database->deleteUserAttributeWithName("_se"); !deleted) {
      monitor()->logWithLevel(1, 23188, "Unable to delete session engagement property on session start. Error",
                              deleted.error());
      return;
    }
  }
  updateUserEngagement(engagement, bundle, true);
}

// Compares the bundle's consent signals with those last bundled. Going from granted to denied
// creates a snapshot of the event tables; going from denied to granted restores from it. A change
// that keeps the denial state as it was does neither, but is still remembered.
void QZMMeasurement::handleAnalyticsStorageConsentTransitions(const QZMPBMeasurementBundle& bundle) {
  auto database = this->database();
  if (!database) return;
  std::string signals = NANOGetString(&bundle, Bundle::kConsentSignals).value_or("");
  std::string previous = persistedConfig_->previousBundledConsentSignals().value_or("");
  if (signals == previous) return;
  bool wasDenied = QZMConsentSignalsDenyAnalyticsStorage(previous);
  bool isDenied = QZMConsentSignalsDenyAnalyticsStorage(signals);
  if (!wasDenied && isDenied) {
    if (foundation::Status created = database->createEventsSnapshotTable(); !created) {
      monitor()->logWithLevel(4, 23266, "Unable to create table snapshot. Error", created.error());
      return;
    }
  } else if (wasDenied && !isDenied) {
    if (foundation::Status restored = database->restoreFromEventsSnapshotTable(); !restored) {
      monitor()->logWithLevel(4, 23267, "Unable to restore from table snapshot. Error", restored.error());
      return;
    }
  }
  // Remembered only once the counters are where the signals say, and only
  // if the bundle that moved them is kept; otherwise the next bundle tries
  // again.
  database->performAfterCommit([persisted = persistedConfig_, signals] {
    persisted->setPreviousBundledConsentSignals(signals);
  });
}

// Each event's aggregates row is read and written before the next event is handled. So two events
// of the same name in one bundle see each other: the second gets the first one's time as its
// previous timestamp, and the counts rise by two.
foundation::Result<std::vector<std::shared_ptr<QZMEvent>>> QZMMeasurement::eventsAfterUpdatingEventAggregates(
    const std::vector<std::shared_ptr<QZMEvent>>& events, QZMAudienceTimestampsCache* audienceTimestampsCache,
    bool allowEventFilterEvaluation) {
  auto database = this->database();
  if (!database) return qzm_errorWithCode(2, "Database not open");
  auto audience = this->audience();
  std::vector<std::shared_ptr<QZMEvent>> counted;
  for (const auto& given : events) {
    std::shared_ptr<QZMEvent> event = purchaseEventWithCustomerTypeParam(given);
    auto stored = database->eventAggregatesWithName(event->name());
    if (!stored) {
      monitor()->logWithLevel(1, 23107, "Failed to query event aggregates. Name, error",
                              QZMEventNameForLogging(event->name()), stored.error());
      return failedStep("Failed to query event aggregates", stored.error());
    }
    // A stored row that cannot be converted is handled like no row, so the counts restart at 1.
    std::optional<QZMEventAggregates> aggregates = *stored ? QZMEventAggregatesFromStored(**stored) : std::nullopt;
    if (aggregates) {
      // The event carries the last fire time stored before this event; if the copy cannot be made,
      // the event keeps its own previous timestamp.
      if (std::shared_ptr<QZMEvent> withPrevious = event->copyWithPreviousTimestamp(aggregates->lastFireTimestamp())) {
        event = std::move(withPrevious);
      }
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      aggregates = QZMEventAggregates::initWithName(event->name(), 1, 1, 1, event->timestamp());
      if (!aggregates) {
        // Read events have valid names: this is no stored row's doing.
        foundation::Error refused =
            qzm_errorWithCode(2, absl::StrCat("Event aggregates refused the name ", QZMEventNameForLogging(event->name())));
        monitor()->logWithLevel(1, 23108, "Failed to update event aggregates. Error", refused);
        return failedStep("Failed to update event aggregates", refused);
      }
    }
    if (foundation::Status updated = database->updateEventAggregates(QZMStoredEventAggregatesFrom(*aggregates));
        !updated) {
      monitor()->logWithLevel(1, 23108, "Failed to update event aggregates. Error", updated.error());
      return failedStep("Failed to update event aggregates", updated.error());
    }
    // Evaluation follows the write and sees the aggregates that include this event.
    if (allowEventFilterEvaluation && audience) {
      if (foundation::Status evaluated = audience->evaluateFiltersForEvent(*event, *aggregates, audienceTimestampsCache);
          !evaluated) {
        return failedStep("Unable to evaluate event filters", evaluated.error());
      }
    }
    counted.push_back(std::move(event));
  }
  return counted;
}

// _ct is "returning" when stored aggregates already show a lifetime count of at least 1 for any
// purchase name, and "new" otherwise. Because aggregates are written event by event, the second
// purchase in a bundle with no earlier purchases is already "returning".
std::shared_ptr<QZMEvent> QZMMeasurement::purchaseEventWithCustomerTypeParam(const std::shared_ptr<QZMEvent>& event) {
  static constexpr std::string_view kPurchaseNames[] = {"_iap", "purchase", "ecommerce_purchase"};
  auto config = remoteConfigInstance();
  auto database = this->database();
  if (!config || !database || !config->customerTypeEnabled() || std::ranges::find(kPurchaseNames, event->name()) == std::end(kPurchaseNames)) return event;
  auto all = database->allEventAggregates();
  if (!all) {
    monitor()->logWithLevel(1, 23274, "Failed to query all event aggregates. Error", all.error());
    return event;
  }
  bool returning = std::any_of(all->begin(), all->end(), [](const QZMStoredEventAggregates& row) {
    return std::ranges::find(kPurchaseNames, row.name) != std::end(kPurchaseNames) && row.lifetimeCount >= 1;
  });
  QZMParameters parameters = event->parameters();
  parameters.insert_or_assign("_ct", *QZMValue::initWithString(returning ? "returning" : "new"));
  std::shared_ptr<QZMEvent> typed = event->copyWithParameters(parameters);
  // If the copy with _ct cannot be made, the event goes on without it.
  return typed ? typed : event;
}

// The previous end is set only if positive, and the previous start falls back to the previous end
// when unset. Example: stored start 0 and end 500 give both previous fields from 500. A failure
// that may pass is returned so the transaction rolls back; a missing or unreadable row is
// recovered instead.
foundation::Status QZMMeasurement::updateAppMetadataForBundle(QZMPBMeasurementBundle& bundle,
                                                              double bundleStartTimestamp, double bundleEndTimestamp) {
  auto database = this->database();
  if (!database) return qzm_errorWithCode(2, "Database not open");
  auto stored = database->queryAppMetadata();
  if (!stored || !*stored) {
    foundation::Error error = !stored ? stored.error() : qzm_errorWithCode(2, "no app metadata");
    monitor()->logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error", error);
    if (!stored && QZMSqliteStore::isPassingFailure(error)) {
      return failedStep("Unable to fetch app metadata for bundling events", error);
    }
    // A row that is gone, or cannot be read, never will be: it is made
    // again from what is sound, and written whole below.
    auto recovered = database->recoveredAppMetadata();
    if (!recovered) return failedStep("Unable to fetch app metadata for bundling events", recovered.error());
    stored = std::optional<QZMAppMetadata>(*recovered);
  }
  QZMAppMetadata appMetadata = **stored;
  double previousStart = appMetadata.lastBundleStartTimestamp();
  double previousEnd = appMetadata.lastBundleEndTimestamp();
  if (previousEnd > 0) NANOSetInt64(&bundle, Bundle::kPreviousBundleEndTimestampMillis, QZMMillisecondsFromSeconds(previousEnd));
  if (double previous = previousStart > 0 ? previousStart : previousEnd; previous > 0) {
    NANOSetInt64(&bundle, Bundle::kPreviousBundleStartTimestampMillis, QZMMillisecondsFromSeconds(previous));
  }
  auto events = NANOGetArray(&bundle, Bundle::kEvents, &QZMPBEvent::messageClass);
  // The bundle index grows with the event count and the delivery index by one per bundle. Both are
  // written in the same transaction, so a rollback also undoes the increments.
  appMetadata.increaseLastBundleIndex(events ? static_cast<std::int64_t>(events->size()) : 0);
  appMetadata.incrementLastDeliveryIndex();
  appMetadata.setLastBundleStartTimestamp(bundleStartTimestamp);
  appMetadata.setLastBundleEndTimestamp(bundleEndTimestamp);
  NANOSetInt32(&bundle, Bundle::kBundleIndex, appMetadata.lastBundleIndex());
  NANOSetInt32(&bundle, Bundle::kDeliveryIndex, appMetadata.lastDeliveryIndex());
  if (foundation::Status updated = database->updateAppMetadata(appMetadata); !updated) {
    monitor()->logWithLevel(1, 23112, "Unable to update the app metadata. Error", updated.error());
    return failedStep("Unable to update the app metadata", updated.error());
  }
  return {};
}

// Adds the engagement to the stored _lte or _se value, writes the new total back and puts it in
// the bundle. A negative time returns false; zero returns true with nothing written.
bool QZMMeasurement::updateUserEngagement(std::int64_t engagementTimeMillis, QZMPBMeasurementBundle& bundle,
                                          bool sessionScoped) {
  QZMScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement");
  if (engagementTimeMillis < 0) {
    monitor()->logWithLevel(2, 23186, "User engagement time is negative.");
    return false;
  }
  if (engagementTimeMillis == 0) return true;
  auto database = this->database();
  if (!database) return false;
  const std::string name = sessionScoped ? "_se" : "_lte";
  auto stored = database->userAttributeWithName(name);
  if (!stored) {
    monitor()->logWithLevel(1, 23187, "Failed to query for user engagement user property. Name, error",
                            QZMUserPropertyNameForLogging(name), stored.error());
    // A stored value that cannot be read never will be: the new total
    // takes its place.
    if (QZMSqliteStore::isPassingFailure(stored.error())) return false;
  }
  std::int64_t total = engagementTimeMillis;
  // A stored value that is not an integer is replaced rather than added to. Example: stored 5000
  // plus 1200 gives 6200.
  if (stored && *stored && (*stored)->value.isInteger()) total = saturatingSum(total, (*stored)->value.int64Value());
  double now = foundation::now();
  auto attribute = QZMUserAttribute::initWithOrigin("auto", name, QZMValue::initWithInt64(total), now);
  if (!attribute || !database->updateUserAttribute(attribute->stored()).ok()) return false;

  auto userAttributes = NANOGetArray<QZMPBUserAttribute>(&bundle, Bundle::kUserAttributes)
                            .value_or(std::vector<std::shared_ptr<QZMPBUserAttribute>>());
  std::int64_t nowMillis = QZMMillisecondsFromSeconds(now);
  bool found = false;
  // Every attribute with this name is replaced, so duplicates carried by the metadata all take the
  // new total.
  for (auto& userAttribute : userAttributes) {
    if (NANOGetString(userAttribute.get(), QZMPBUserAttribute::kName) != name) continue;
    // Whole, so that no value the metadata carried under the name stays
    // beside the total.
    userAttribute = attribute->protoUserAttribute();
    NANOSetInt64(userAttribute.get(), QZMPBUserAttribute::kSetTimestampMillis, nowMillis);
    found = true;
  }
  if (!found) userAttributes.push_back(attribute->protoUserAttribute());
  NANOObjectArray objects(userAttributes.begin(), userAttributes.end());
  NANOSetArray(&bundle, Bundle::kUserAttributes, &objects);
  return true;
}

void QZMMeasurement::addBundleMetadataIntoBundle(QZMPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
  auto config = remoteConfigInstance();
  if (!config) return;
  auto monitor = ::monitor();
  if (std::vector<std::int32_t> experiments = config->experimentIDs(); !experiments.empty()) {
    NANOObjectArray ids;
    for (std::int32_t id : experiments) ids.emplace_back(std::in_place_type<foundation::Object>, static_cast<std::int64_t>(id));
    NANOSetArray(&bundle, Bundle::kExperimentIds, &ids);
  }
  std::optional<std::string> monitoring = monitor->monitoringDataForDispatchWithSamplePeriod(
      config->monitoringSamplePeriod(), persistedConfig_->lastMonitorDataSampledTimestamp());
  if (monitoring && !monitoring->empty()) {
    NANOSetString(&bundle, Bundle::kMonitoringData, *monitoring);
    persistedConfig_->setLastMonitorDataSampledTimestamp(foundation::now());
  }
  // The version is set only when a configuration is present and the version is not negative.
  if (std::int64_t version = config->version(); config->hasConfiguration() && version >= 0) {
    NANOSetInt64(&bundle, Bundle::kConfigVersion, version);
  }
  // An app id already in the metadata stays. Otherwise the identity's app id is used, and if that
  // is empty, the main bundle's identifier.
  if (NANOGetString(&bundle, Bundle::kAppId).value_or("").empty()) {
    auto identity = this->identity();
    std::string appID = identity ? identity->appID() : std::string();
    if (appID.empty()) appID = foundation::Bundle::main()->bundleIdentifier();
    NANOSetString(&bundle, Bundle::kAppId, appID);
  }
  NANOSetInt64(&bundle, Bundle::kStartTimestampMillis, QZMMillisecondsFromSeconds(bundleStartTimestamp));
  NANOSetInt64(&bundle, Bundle::kEndTimestampMillis, QZMMillisecondsFromSeconds(bundleEndTimestamp));
}
