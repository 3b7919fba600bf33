// The floor an event's cost is set against: a plain program over SQLite's C
// interface that stores the rows the engine stores for an event, with the
// statements the engine runs for it, and nothing else. It keeps the day's
// counters in memory, as the engine does, and encodes each event's row as the
// event comes, by hand, as a program that knows its one message would (nanopb
// would cost it several times more); the metadata row and the event name's
// counters row are already in its file, as they are in the engine's after its
// first event. It writes either as the engine does with batching off, each
// event in a commit of its own, or as the engine's batches do, many events in
// one commit, each in a savepoint, and the day's counters once before it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// One parameter as a host logs it and as the event's row holds it.
struct RoadParameter {
  enum class Type { integer, real, text };
  const char* name;
  Type type;
  std::int64_t integer = 0;
  double real = 0;
  const char* text = nullptr;
};

// An event the road is measured with, logged by the app.
struct RoadEvent {
  const char* name;
  // In the order of their names, the order the stored row holds them in;
  // the one named "index" takes each event's number.
  std::vector<RoadParameter> parameters;
  // Set before the events are logged: every row's metadata carries them.
  std::vector<std::pair<const char*, const char*>> userProperties;
};

// The benchmark's first event: two parameters, no user property.
const RoadEvent& smallRoadEvent();
// An event as games and shops log them: ten parameters, while five user
// properties are set.
const RoadEvent& richRoadEvent();

// The parameters of the index-th event, with the number put in.
std::vector<RoadParameter> roadEventParameters(const RoadEvent& event, std::int64_t index);

// The encoded row of an event ("data" of raw_events): the message without
// its name, its parameters with the origin "app" among them. 0 when it does
// not fit in `capacity`.
std::size_t encodeRoadEventRow(const RoadEvent& event, std::int64_t index, double timestamp, std::uint8_t* buffer,
                               std::size_t capacity);

// The statements an event's write runs, in their order, when it commits
// alone.
const std::vector<std::string>& referenceEventStatements();

// The statements of a batch of `events` events written in one commit, each
// in a savepoint of its own.
std::vector<std::string> referenceBatchStatements(int events);
// The most events a batch commits at once, as the engine's batch.
inline constexpr std::size_t kMaxBatchEvents = 4096;

// The statements without the read-only transactions among them (begun
// deferred, reading only, then ended): other work of the engine's that falls
// between the events followed reads that way. Answers how many were left
// out through `leftOut`.
std::vector<std::string> withoutReadOnlyTransactions(const std::vector<std::string>& statements, int* leftOut);

// The statements a connection runs while it is followed, as their SQL text,
// so either side's run can be set against the statements above.
class SqlTrace {
 public:
  void follow(sqlite3* handle) { sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &SqlTrace::note, this); }
  static void stop(sqlite3* handle) { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  static int note(unsigned, void* context, void*, void* sql) {
    auto* self = static_cast<SqlTrace*>(context);
    std::lock_guard lock(self->mutex_);
    self->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

// An event on its way to the writer, its row encoded by the caller.
struct ReferenceEvent {
  std::int64_t index = 0;
  double timestamp = 0;
  // The moment that picks the day it is counted on.
  double now = 0;
  std::vector<std::uint8_t> row;
};

// The plain program. Its writer threads share the connection, each event's
// transaction under one mutex.
class ReferenceWriter {
 public:
  // Opens the file, a copy of the engine's after it stored an event of the
  // same name and metadata: the counters are read from it once.
  ReferenceWriter(const std::string& path, const RoadEvent& event, std::int64_t metadataFingerprint,
                  double midnightOffset);
  ~ReferenceWriter();
  ReferenceWriter(const ReferenceWriter&) = delete;
  ReferenceWriter& operator=(const ReferenceWriter&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  sqlite3* handle() const { return db_; }

  // Stores the index-th event, logged at `timestamp` (seconds since 1970),
  // counting it on the day of `now`.
  bool write(std::int64_t index, double timestamp, double now);
  // The event made ready for writeBatch, its row encoded.
  ReferenceEvent encode(std::int64_t index, double timestamp, double now) const;
  // Stores the events in one commit, each in a savepoint of its own.
  bool writeBatch(const ReferenceEvent* events, std::size_t count);

 private:
  bool step(sqlite3_stmt* statement);
  bool fail(const char* what);
  // Counts an event on the day of `now`, in memory.
  void countEvent(double now);
  // The day's counters into their row, in the transaction open.
  bool writeCounters();
  // The event's row, in the transaction open.
  bool writeRow(const std::uint8_t* row, std::size_t size, double timestamp);

  const RoadEvent& event_;
  const std::int64_t fingerprint_;
  const double midnightOffset_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  // The day's counters, as app_metadata holds them: day, conversions, all
  // events, public events, errors, real-time conversions, real-time dcu.
  std::int64_t counters_[7] = {};
  std::string error_;
};

// The plain program that batches as the engine does: the callers hand their
// events to a bounded queue (a mutex, a condition variable, each row encoded
// by its caller), and one writer thread takes everything waiting and writes
// it in batches of at most kMaxBatchEvents, freeing what it took outside the
// lock. An event handed over counts against the bound until its batch has
// committed; past the bound a call is refused at once and counted, as the
// engine refuses.
class BatchingReferenceWriter {
 public:
  BatchingReferenceWriter(const std::string& path, const RoadEvent& event, std::int64_t metadataFingerprint,
                          double midnightOffset, std::size_t maxWaiting);
  // Writes what waits, then stops the writer.
  ~BatchingReferenceWriter();
  BatchingReferenceWriter(const BatchingReferenceWriter&) = delete;
  BatchingReferenceWriter& operator=(const BatchingReferenceWriter&) = delete;

  bool ok() const;
  std::string error() const;
  sqlite3* handle() const { return writer_.handle(); }

  // Hands the index-th event over, as ReferenceWriter::write takes it; false
  // when it was refused, or the writer has failed.
  bool log(std::int64_t index, double timestamp, double now);
  // Until every event handed over is written, or the writer has failed.
  void waitUntilWritten();
  // Events whose batch has committed; callable while callers log.
  std::int64_t written() const { return written_.load(std::memory_order_acquire); }
  std::int64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // While one lives the writer takes nothing, so that what is handed over
  // meanwhile waits and goes in one batch.
  class Hold {
   public:
    explicit Hold(BatchingReferenceWriter& writer);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BatchingReferenceWriter& writer_;
  };

 private:
  void run();

  ReferenceWriter writer_;
  // The writer's own state is its thread's once it runs: this is read instead.
  const bool opened_;
  const std::size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable settled_;
  std::vector<ReferenceEvent> waiting_;
  // Handed over and not yet committed: waiting, or in the writer's hands.
  std::atomic<std::size_t> pending_{0};
  int holds_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> refused_{0};
  std::thread thread_;
};

}  // namespace bench
