// The fetch schedule, the request and the handling of the answer.
#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/experiments/QZMEExperimentRequestBuilder.h"
#include "measurement/experiments/QZMEMonitor.h"
#include "measurement/experiments/QZMETaskManager.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/foundation/QZMSqliteStore.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "platform/foundation/Clock.h"
#include "platform/utilities/Endpoints.h"
#include "platform/utilities/Gzip.h"

namespace {

// The zero test for stored times and computed delays.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// An answer holds a snapshot for each SDK that registered, a handful; one
// with more is not read, as reading costs for every item.
constexpr std::size_t kMaxSnapshotsPerAnswer = 1000;

// The items of a message list; none when the list cannot be read.
template <class M>
std::vector<std::shared_ptr<M>> itemsOf(const NANOMessageBase* message, std::int32_t field) {
  // An unreadable list becomes an empty vector, so callers cannot tell it from an empty one.
  return NANOGetArray<M>(message, field).value_or(std::vector<std::shared_ptr<M>>());
}

// Status 1, 2 and 3 map to codes -2, -3 and -4; any other status becomes -1. Status 0 never gets
// here, as errorsFromExperimentResponse skips it.
foundation::Error fetchStatusError(const std::string& SDKName, std::uint32_t status) {
  std::int64_t code = status == 1 ? -2 : status == 2 ? -3 : status == 3 ? -4 : -1;
  return foundation::Error(kQZMEErrorDomain, code,
                           "The experiments server refused SDK " + SDKName + " with status " + std::to_string(status));
}

}  // namespace

// base is the last success time, or, when that lies ahead of now, now minus the same gap; a stored
// 0 gives base 0. The first call in the process returns the later of base plus the fetch interval
// and now plus the first-fetch delay. Later calls without a failure return base plus the interval.
// After a failure, retries start from that time (or from initializationTimestamp_ when base is 0)
// and add intervals that double: with a first retry interval of 60, a start of 1000 and a failure
// at 1100, 1060 is not after 1100 but 1180 is, so 1180 is returned.
double QZMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                                             double lastFailedTimestamp) {
  double now = foundation::now();
  // A success stamped in the future (the clock was set back) counts as now
  // less the same distance.
  double base = now - std::fabs(lastSuccessfulTimestamp - now);
  double next = base + kQZMEFetchInterval;
  // exchange makes this branch run only on the first call in the process, whatever times are
  // stored.
  if (!hasMadeInitialFetch_.exchange(true)) return std::max(next, now + kQZMEFirstFetchDelay);
  if (lastFailedTimestamp <= 0) return next;
  double t = base != 0 ? next : initializationTimestamp_;
  double interval = kQZMEFirstRetryInterval;
  for (int retry = 0; retry < kQZMEMaxRetries; ++retry, interval *= 2) {
    t += interval;
    if (t > lastFailedTimestamp) return t;
  }
  // 0 tells scheduleFetchingExperimentsOnWorkerQueue that the retries are used up.
  return 0;
}

// Computes the next fetch time from the stored times, keeps an alarm already armed no later than
// it, pushes it past an active backoff, and arms the alarm to run fetchStep.
void QZMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  if (!QZMScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue")) return;
  auto monitor = QZMEMonitor::shared();
  double t = fetchTimeFromLastSuccessfulTimestamp(persistedStorage_->doubleForKey(kQZMEFetchSuccessTimestampKey),
                                                  persistedStorage_->doubleForKey(kQZMEFetchFailureTimestampKey));
  // With retries exhausted no alarm is armed; the success time is removed, and the stored failure
  // time stays.
  if (std::fabs(t) < kEpsilon) {
    persistedStorage_->removeObjectForKey(kQZMEFetchSuccessTimestampKey);
    monitor->logWithLevel(2, 820024, "Network attempted too many times. Will not schedule new network.");
    return;
  }
  double now = foundation::now();
  // An alarm already armed at or before t is kept, so it is not replaced by a later one; otherwise
  // a new one is requested below.
  if (auto armed = alarm_->scheduledTimestamp();
      armed && armed->secondsSince1970 != 0 && armed->secondsSince1970 <= t) {
    monitor->logWithLevel(8, 820017, "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
                          armed->secondsSince1970 - now);
    return;
  }
  double backoff = persistedStorage_->doubleForKey(kQZMEFetchBackoffTimestampKey);
  // A backoff set less than kQZMEBackoffInterval ago moves t to at least the backoff time plus
  // that interval.
  if (std::fabs(backoff) >= kEpsilon && now - backoff < kQZMEBackoffInterval) {
    t = std::max(t, backoff + kQZMEBackoffInterval);
  }
  double delay = t - now;
  // A time already past or equal to now becomes a 0.001-second delay, so the fetch still runs
  // through the alarm.
  if (delay < 0 || std::fabs(delay) < kEpsilon) delay = 0.001;
  // The alarm holds only a weak pointer, so it does not keep the manager alive.
  alarm_->runAfterDelay(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fetchStep();
  });
}

// Without a delegate the fetch always runs; a delegate that declines postpones it.
void QZMETaskManager::fetchStep() {
  auto delegate = this->delegate();
  if (delegate && !delegate->taskManagerShouldFetchExperiments(*this)) {
    postponeFetchExperiments();
  } else {
    fetchExperiments();
  }
}

// Recording now as a success and clearing the failure and backoff times makes the next fetch be
// due one fetch interval from now, with no retry schedule.
void QZMETaskManager::postponeFetchExperiments() {
  persistedStorage_->setDouble(foundation::now(), kQZMEFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kQZMEFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kQZMEFetchBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

void QZMETaskManager::fetchExperiments() {
  // The number ties the answer and the timeout to this fetch; starting a fetch makes any earlier
  // one's callbacks stale, and its timeout is cancelled below.
  std::uint64_t fetch = ++fetchNumber_;
  fetchInFlight_ = true;
  if (fetchTimeout_) fetchTimeout_->cancel();

  std::unique_ptr<QZMPBExperimentRequest> request = QZMEExperimentRequestBuilder::sharedInstance()->request();
  std::optional<foundation::Data> bytes = request ? request->protoBuffer() : std::nullopt;
  if (!bytes) {
    // An encoding failure goes through finishFetch like any answer, so it is handled and
    // rescheduled the same way.
    finishFetch(fetch, {}, {}, qzm_errorWithCode(1, "Cannot encode the experiments request"));
    return;
  }
  QZMEMonitor::shared()->logWithLevel(
      8, 820001, "Fetching new experiments. Request",
      QZMLogContext::describing("QZMPBExperimentRequest of " + std::to_string(bytes->size()) + " bytes"));
  auto body = drk_dataByGzippingData(*bytes);
  if (!body) {
    finishFetch(fetch, {}, {}, body.error());
    return;
  }

  std::weak_ptr<QZMETaskManager> weak = weak_from_this();
  // The network's own time limit runs on the real clock; this one follows the
  // SDK's clock, so a fetch that never answers is always given up.
  fetchTimeout_ = workerQueue_->asyncAfter(kQZMEFetchTimeout, [weak, fetch] {
    if (auto self = weak.lock()) {
      self->finishFetch(fetch, {}, {}, qzm_errorWithCode(3, "The experiments server did not answer in time"));
    }
  });
  std::string url = utilities::Endpoints::baseURL(utilities::kEndpointExperiments) + kQZMEFetchPath;
  DRKHTTPHeaders headers{{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-protobuf"}};
  // The answer is delivered on workerQueue_, where finishFetch runs.
  std::string session =
      network_->postURL(url, headers, *body, workerQueue_, false,
                        [weak, fetch](const DRKHTTPURLResponse& response, const foundation::Data& data,
                                      const std::optional<foundation::Error>& error) {
                          if (auto self = weak.lock()) self->finishFetch(fetch, response, data, error);
                        });
  // An empty session id is taken as the request being refused, and the fetch ends with an error at
  // once.
  if (session.empty()) {
    finishFetch(fetch, {}, {}, qzm_errorWithCode(1, "The experiments request was refused: " + url));
  }
}

void QZMETaskManager::finishFetch(std::uint64_t fetch, const DRKHTTPURLResponse& response, const foundation::Data& body,
                                  const std::optional<foundation::Error>& error) {
  // Stale fetch numbers and a second finish for the same fetch return here.
  if (fetch != fetchNumber_ || !fetchInFlight_) return;
  fetchInFlight_ = false;
  if (fetchTimeout_) {
    fetchTimeout_->cancel();
    fetchTimeout_.reset();
  }
  std::optional<foundation::Data> data;
  // The body is expected gzipped; bytes that do not inflate are logged and treated as no body.
  if (!body.empty()) {
    auto inflated = drk_dataByInflatingGzippedData(body);
    if (inflated) {
      data = std::move(*inflated);
    } else {
      QZMEMonitor::shared()->logWithLevel(2, 820023, "Cannot inflate downloaded experiment data. Error",
                                          inflated.error());
    }
  }
  handleFetchingExperimentsResponse(response, data, error);
}

void QZMETaskManager::handleFetchingExperimentsResponse(const DRKHTTPURLResponse& response,
                                                        const std::optional<foundation::Data>& data,
                                                        const std::optional<foundation::Error>& error) {
  auto monitor = QZMEMonitor::shared();
  double now = foundation::now();
  std::int64_t status = response.statusCode;
  // Anything other than OK or No Content counts as a failure: the failure time is stored, the two
  // unavailability statuses also store a backoff time, and the next fetch is scheduled from the
  // retry rules.
  if (status != kDRKNetworkHTTPStatusOK && status != kDRKNetworkHTTPStatusNoContent) {
    persistedStorage_->setDouble(now, kQZMEFetchFailureTimestampKey);
    if (status == kDRKNetworkHTTPStatusCodeUnavailable || status == kDRKNetworkHTTPStatusCodeCannotAcceptTraffic) {
      persistedStorage_->setDouble(now, kQZMEFetchBackoffTimestampKey);
    }
    monitor->logWithLevel(1, 820002, "Network fetch failed. Will retry later. Code, error", status,
                          error ? QZMLogContext(*error) : QZMLogContext());
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }

  // No body reads as an empty answer; bytes that do not decode as none.
  std::unique_ptr<QZMPBExperimentResponse> answer = QZMPBExperimentResponse::initWithBuffer(
      data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>());
  // An answer listing more items than the cap is dropped whole; the fetch still counts as a
  // success below, with no snapshots.
  if (answer) {
    std::size_t items = std::max(NANOGetArrayCount(answer.get(), QZMPBExperimentResponse::kSnapshots).value_or(0),
                                 NANOGetArrayCount(answer.get(), QZMPBExperimentResponse::kSdkResponses).value_or(0));
    if (items > kMaxSnapshotsPerAnswer) {
      monitor->logWithLevel(2, 820029, "Experiment answer has too many snapshots. It will not be used. Count",
                            static_cast<std::int64_t>(items));
      answer.reset();
    }
  }
  monitor->logWithLevel(8, 820003, "Successful fetch. Got network response. Code, data", status,
                        static_cast<std::int64_t>(data ? data->size() : 0));
  // The success time is stored for every OK or No Content answer, including one with no body or
  // one that did not decode.
  persistedStorage_->setDouble(now, kQZMEFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kQZMEFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kQZMEFetchBackoffTimestampKey);

  std::optional<std::vector<QZMESnapshot>> snapshots = experimentSnapshotsFromExperimentResponse(answer.get());
  std::optional<QZMESnapshotErrors> errors = errorsFromExperimentResponse(answer.get());
  // Snapshots whose SDK name the request builder does not know are removed and counted in a log
  // line.
  if (snapshots) {
    // Stored rows of a name no one registered would be activated at every
    // start and never expire.
    auto builder = QZMEExperimentRequestBuilder::sharedInstance();
    std::size_t answered = snapshots->size();
    std::erase_if(*snapshots, [&](const QZMESnapshot& snapshot) { return !builder->hasSDKName(snapshot.SDKName()); });
    if (snapshots->size() != answered) {
      monitor->logWithLevel(2, 820028, "Dropped snapshots of SDKs that are not registered. Count",
                            static_cast<std::int64_t>(answered - snapshots->size()));
    }
  }
  // Only a non-empty list is stored; a gate refusal is not logged.
  if (snapshots && !snapshots->empty()) {
    auto database = openDatabase();
    foundation::Status stored =
        database ? (*database)->upsertPendingExperimentSnapshots(*snapshots) : foundation::Status(database.error());
    if (!stored && !QZMSqliteStore::isRefusedByGate(stored.error())) {
      monitor->logWithLevel(1, 820022, "Cannot upsert pending snapshots. Error, snapshots", stored.error(),
                            static_cast<std::int64_t>(snapshots->size()));
    }
  }
  // The delegate gets nullopt snapshots when the answer was missing, undecodable or too large.
  if (auto delegate = this->delegate()) {
    delegate->taskManagerDidFinishFetching(*this, std::move(snapshots), std::move(errors));
  }
  // Each finished fetch ends by scheduling the next one.
  scheduleFetchingExperimentsOnWorkerQueue();
}

// Takes the top-level snapshot list; when that is empty it takes the snapshot nested in each
// per-SDK answer, writing the answer's SDK name into it when one is given and skipping answers
// without a snapshot. Messages QZMESnapshot will not accept are logged and left out, so an answer
// with no items yields an empty vector, not nullopt.
std::optional<std::vector<QZMESnapshot>> QZMETaskManager::experimentSnapshotsFromExperimentResponse(
    const QZMPBExperimentResponse* response) {
  auto monitor = QZMEMonitor::shared();
  if (!response) {
    monitor->logWithLevel(2, 820015, "Cannot create experiment snapshots from nil response");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<QZMPBSnapshot>> messages =
      itemsOf<QZMPBSnapshot>(response, QZMPBExperimentResponse::kSnapshots);
  if (messages.empty()) {
    auto answers = itemsOf<QZMPBSdkResponse>(response, QZMPBExperimentResponse::kSdkResponses);
    for (const auto& answer : answers) {
      std::shared_ptr<QZMPBSnapshot> snapshot =
          NANOGetMessage<QZMPBSnapshot>(answer.get(), QZMPBSdkResponse::kSnapshot);
      if (!snapshot) continue;
      std::optional<std::string> name = NANOGetString(answer.get(), QZMPBSdkResponse::kSdkName);
      if (name && !name->empty()) NANOSetString(snapshot.get(), QZMPBSnapshot::kSdkName, *name);
      messages.push_back(std::move(snapshot));
    }
  }
  std::vector<QZMESnapshot> snapshots;
  for (const auto& message : messages) {
    if (std::optional<QZMESnapshot> snapshot = QZMESnapshot::initWithProtobuf(*message)) {
      snapshots.push_back(std::move(*snapshot));
    } else {
      monitor->logWithLevel(2, 820016, "Cannot create a snapshot from the proto");
    }
  }
  return snapshots;
}

// Only per-SDK answers with a nonzero status and a non-empty name become errors, keyed by name; a
// later answer for the same name replaces an earlier one. When all of them are skipped the map is
// empty, not nullopt.
std::optional<QZMESnapshotErrors> QZMETaskManager::errorsFromExperimentResponse(
    const QZMPBExperimentResponse* response) {
  if (!response) return std::nullopt;
  auto answers = itemsOf<QZMPBSdkResponse>(response, QZMPBExperimentResponse::kSdkResponses);
  if (answers.empty()) return std::nullopt;
  QZMESnapshotErrors errors;
  for (const auto& answer : answers) {
    // The signed field is read as unsigned, so a negative status becomes a large number and maps
    // to code -1.
    auto status = static_cast<std::uint32_t>(NANOGetInt32(answer.get(), QZMPBSdkResponse::kStatus));
    std::optional<std::string> name = NANOGetString(answer.get(), QZMPBSdkResponse::kSdkName);
    if (status == 0 || !name || name->empty()) continue;
    errors.insert_or_assign(*name, fetchStatusError(*name, status));
  }
  return errors;
}

// Empty data gives nullopt; bytes that do not decode also give nullopt, through the null-response
// log line.
std::optional<std::vector<QZMESnapshot>> QZMETaskManager::experimentSnapshotsFromData(const foundation::Data& data) {
  if (data.empty()) {
    QZMEMonitor::shared()->logWithLevel(2, 820025, "Cannot create experiment snapshots from empty data");
    return std::nullopt;
  }
  std::unique_ptr<QZMPBExperimentResponse> response = QZMPBExperimentResponse::initWithBuffer(data);
  return experimentSnapshotsFromExperimentResponse(response.get());
}
