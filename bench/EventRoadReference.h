// The floor an event's cost is set against: a plain program over SQLite's C
// interface that stores the rows the engine stores for an event, with the
// statements the engine runs for it, and nothing else. It keeps the day's
// counters in memory, as the engine does, and encodes each event's row as the
// event comes, by hand, as a program that knows its one message would (nanopb
// would cost it several times more); the metadata row and the event name's
// counters row are already in its file, as they are in the engine's after its
// first event.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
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

// The statements an event's write runs, in their order.
const std::vector<std::string>& referenceEventStatements();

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

 private:
  bool step(sqlite3_stmt* statement);
  bool fail(const char* what);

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

}  // namespace bench
