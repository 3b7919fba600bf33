/*
 * Writes one event into a SQLite store as a fixed reference for benchmarks: each event is encoded
 * by hand in protobuf wire form, then written with prepared statements in an exclusive transaction
 * that also updates the day's counters. ReferenceWriter writes either one event per transaction or
 * a batch with a savepoint around each row. BatchingReferenceWriter bounds how many events callers
 * may queue and drains the queue from a background thread in batches. withoutReadOnlyTransactions
 * removes deferred transactions that only read, so statement traces can be compared.
 */
#include "bench/EventRoadReference.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>


namespace bench {

namespace {

using Type = RoadParameter::Type;

// Positional initialization: value slots that do not belong to the type are left 0.
RoadParameter integer(const char* name, std::int64_t value) { return {name, Type::integer, value}; }
RoadParameter real(const char* name, double value) { return {name, Type::real, 0, value}; }
RoadParameter text(const char* name, const char* value) { return {name, Type::text, 0, 0, value}; }

// ---- The row, encoded by hand: what its message holds is known ----

// Field keys of the event message and of its parameters.
constexpr std::uint8_t kParameterKey = 0x0a;   // 1, length-delimited
constexpr std::uint8_t kTimestampKey = 0x18;   // 3, varint
constexpr std::uint8_t kNameKey = 0x0a;        // 1, length-delimited
constexpr std::uint8_t kTextKey = 0x12;        // 2, length-delimited
constexpr std::uint8_t kIntegerKey = 0x18;     // 3, varint
constexpr std::uint8_t kRealKey = 0x29;        // 5, 64-bit

// Bytes of a base-128 varint: 1 below 128, so 300 needs 2.
std::size_t varintSize(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

std::uint8_t* putVarint(std::uint8_t* out, std::uint64_t value) {
  // Low 7 bits first, with the high bit set on every byte but the last; 300 is written as 0xAC
  // 0x02.
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::uint8_t* putText(std::uint8_t* out, std::uint8_t key, const char* text, std::size_t length) {
  *out++ = key;
  out = putVarint(out, length);
  std::memcpy(out, text, length);
  return out + length;
}

// Writes one parameter message with its key and length; nullptr when it
// would pass `end`.
std::uint8_t* putParameter(std::uint8_t* out, const std::uint8_t* end, const RoadParameter& parameter,
                           std::int64_t index) {
  const std::size_t nameLength = std::strlen(parameter.name);
  // Body size: the name field's key, length varint and bytes, plus one value field sized below.
  std::size_t size = 1 + varintSize(nameLength) + nameLength;
  std::size_t textLength = 0;
  std::uint64_t integer = 0;
  switch (parameter.type) {
    case Type::text:
      textLength = std::strlen(parameter.text);
      size += 1 + varintSize(textLength) + textLength;
      break;
    case Type::integer:
      // Any integer parameter named "index" takes the call's index instead of its stored value; a
      // negative value, cast to unsigned, needs 10 varint bytes.
      integer = static_cast<std::uint64_t>(std::strcmp(parameter.name, "index") == 0 ? index : parameter.integer);
      size += 1 + varintSize(integer);
      break;
    // A fixed 64-bit field: its key plus 8 bytes.
    case Type::real: size += 1 + 8; break;
  }
  // Checked once for the outer key, length varint and body, so the writes below stay before `end`.
  if (static_cast<std::size_t>(end - out) < 1 + varintSize(size) + size) return nullptr;
  *out++ = kParameterKey;
  out = putVarint(out, size);
  out = putText(out, kNameKey, parameter.name, nameLength);
  switch (parameter.type) {
    case Type::text: return putText(out, kTextKey, parameter.text, textLength);
    case Type::integer: *out++ = kIntegerKey; return putVarint(out, integer);
    case Type::real: *out++ = kRealKey; std::memcpy(out, &parameter.real, 8); return out + 8;
  }
  return out;
}

constexpr const char* kUpdateCounters =
    "UPDATE app_metadata SET day=?,daily_conversions_count=?,daily_events_count=?,daily_public_events_count=?,"
    "daily_error_events_count=?,daily_real_time_conversion_events_count=?,daily_real_time_dcu_events_count=? "
    "WHERE rowid=?";
constexpr const char* kInsertRow =
    "INSERT OR REPLACE INTO raw_events (data, is_realtime, metadata_fingerprint, name, timestamp) VALUES (?, ?, ?, "
    "?, ?);";

// The statements by their place in referenceEventStatements, then the
// savepoint's two of a batch.
enum Statement { kBegin, kDataVersion, kCounters, kRow, kEnd, kSavepoint, kRelease, kStatements };
constexpr const char* kSavepointSql = "SAVEPOINT joined";
constexpr const char* kReleaseSql = "RELEASE joined";

}  // namespace

const RoadEvent& smallRoadEvent() {
  // Index 0 is a placeholder; each encoded row and each roadEventParameters copy puts the real
  // index in.
  static const RoadEvent event{"bench", {integer("index", 0), text("level", "castle")}, {}};
  return event;
}

const RoadEvent& richRoadEvent() {
  static const RoadEvent event{"level_end",
                               {
                                   text("character", "knight_of_the_north"),
                                   integer("coins", 1250),
                                   text("difficulty", "hard"),
                                   real("duration", 183.25),
                                   integer("index", 0),
                                   text("level_name", "castle_courtyard"),
                                   integer("score", 98765),
                                   integer("success", 1),
                                   text("weapon", "longsword"),
                                   text("zone", "north_tower"),
                               },
                               {
                                   {"favorite_mode", "story"},
                                   {"guild", "silver_wolves"},
                                   {"plan", "premium"},
                                   {"player_class", "paladin"},
                                   {"region", "emea"},
                               }};
  return event;
}

std::vector<RoadParameter> roadEventParameters(const RoadEvent& event, std::int64_t index) {
  // Works on a copy, so the shared event keeps index 0.
  std::vector<RoadParameter> parameters = event.parameters;
  for (RoadParameter& parameter : parameters) {
    if (std::strcmp(parameter.name, "index") == 0) parameter.integer = index;
  }
  return parameters;
}

std::size_t encodeRoadEventRow(const RoadEvent& event, std::int64_t index, double timestamp, std::uint8_t* buffer,
                               std::size_t capacity) {
  const std::uint8_t* end = buffer + capacity;
  // The origin first: "_o" sorts before every name of the app's.
  std::uint8_t* out = putParameter(buffer, end, text("_o", "app"), index);
  // Once a parameter does not fit, out stays null, the rest are skipped, and the row encodes to
  // size 0.
  for (const RoadParameter& parameter : event.parameters) {
    if (out) out = putParameter(out, end, parameter, index);
  }
  // Keeps 11 bytes free: the timestamp key plus at most 10 varint bytes of a 64-bit value.
  if (!out || end - out < 11) return 0;
  *out++ = kTimestampKey;
  // Seconds become whole milliseconds, truncated: 12.3456 gives 12345.
  out = putVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(timestamp * 1000.0)));
  return static_cast<std::size_t>(out - buffer);
}

const std::vector<std::string>& referenceEventStatements() {
  // The order matches the Statement enum, which indexes both this list and statements_.
  static const std::vector<std::string> statements = {"BEGIN EXCLUSIVE TRANSACTION", "PRAGMA data_version",
                                                      kUpdateCounters, kInsertRow, "END TRANSACTION"};
  return statements;
}

std::vector<std::string> referenceBatchStatements(int events) {
  const std::vector<std::string>& alone = referenceEventStatements();
  std::vector<std::string> statements = {alone[kBegin], alone[kDataVersion]};
  for (int i = 0; i < events; ++i) statements.insert(statements.end(), {kSavepointSql, alone[kRow], kReleaseSql});
  // The day's counters go in once, with the batch's last count.
  statements.insert(statements.end(), {alone[kCounters], alone[kEnd]});
  return statements;
}

namespace {

// Case-insensitive prefix match ending at a word boundary, so "end;" matches END and "ENDING" does
// not; `word` must be upper-case.
bool startsWithWord(std::string_view sql, std::string_view word) {
  if (sql.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
  }
  return sql.size() == word.size() || !std::isalnum(static_cast<unsigned char>(sql[word.size()]));
}

bool isDeferredBegin(std::string_view sql) {
  // Only these exact spellings count; an IMMEDIATE or EXCLUSIVE begin is kept.
  return sql == "BEGIN" || sql == "BEGIN TRANSACTION" || sql == "BEGIN DEFERRED" ||
         sql == "BEGIN DEFERRED TRANSACTION";
}

bool isTransactionEnd(std::string_view sql) {
  return startsWithWord(sql, "COMMIT") || startsWithWord(sql, "END") || startsWithWord(sql, "ROLLBACK");
}

// A read: a query, or a pragma that sets nothing.
bool isRead(std::string_view sql) {
  if (startsWithWord(sql, "SELECT")) return true;
  return startsWithWord(sql, "PRAGMA") && sql.find('=') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> withoutReadOnlyTransactions(const std::vector<std::string>& statements, int* leftOut) {
  std::vector<std::string> kept;
  int skipped = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // A deferred begin followed only by reads and then an end is dropped together with them:
    // BEGIN, SELECT, COMMIT, INSERT keeps only INSERT and counts 1. With no end, only the begin is
    // kept and the scan goes on from the next statement.
    if (isDeferredBegin(statements[i])) {
      std::size_t end = i + 1;
      while (end < statements.size() && isRead(statements[end])) ++end;
      if (end < statements.size() && isTransactionEnd(statements[end])) {
        ++skipped;
        i = end;
        continue;
      }
    }
    kept.push_back(statements[i]);
  }
  if (leftOut) *leftOut = skipped;
  return kept;
}

ReferenceWriter::ReferenceWriter(const std::string& path, const RoadEvent& event, std::int64_t metadataFingerprint,
                                 double midnightOffset)
    : event_(event), fingerprint_(metadataFingerprint), midnightOffset_(midnightOffset) {
  // On a failure, error_ keeps the first message and construction stops early; the destructor
  // finalizes whatever was prepared.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fail("open");
    return;
  }
  std::vector<std::string> all = referenceEventStatements();
  // The savepoint pair follows the five statements, matching kSavepoint and kRelease in the enum.
  all.insert(all.end(), {kSavepointSql, kReleaseSql});
  for (const std::string& sql : all) {
    sqlite3_stmt* statement = nullptr;
    // PERSISTENT tells SQLite each statement will be reused many times.
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      fail("prepare");
      return;
    }
    statements_.push_back(statement);
  }
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, "
                         "daily_error_events_count, daily_real_time_conversion_events_count, "
                         "daily_real_time_dcu_events_count FROM app_metadata WHERE rowid = 1",
                         -1, &read, nullptr) != SQLITE_OK ||
      sqlite3_step(read) != SQLITE_ROW) {
    sqlite3_finalize(read);
    fail("read the counters");
    return;
  }
  // Caches row 1's seven counters in the order of the update's first seven parameters.
  for (int column = 0; column < 7; ++column) counters_[column] = sqlite3_column_int64(read, column);
  sqlite3_finalize(read);
}

ReferenceWriter::~ReferenceWriter() {
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

bool ReferenceWriter::fail(const char* what) {
  // Keeps only the first error and always returns false, so calls can be chained in boolean
  // expressions.
  if (error_.empty()) error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no connection");
  return false;
}

bool ReferenceWriter::step(sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  // Reset right after stepping so the statement can run again on the next write; the result is
  // kept first.
  sqlite3_reset(statement);
  return result == SQLITE_DONE || result == SQLITE_ROW || fail("step");
}

void ReferenceWriter::countEvent(double now) {
  // Day number counted from midnightOffset_: with an offset of 3600, now = 90000 gives day 1. A
  // new day zeroes every counter before this event counts.
  const auto day = static_cast<std::int64_t>(std::floor((now - midnightOffset_) / 86400));
  if (day != counters_[0]) {
    std::memset(counters_, 0, sizeof counters_);
    counters_[0] = day;
  }
  // The event counts once in all events and once as a public one.
  ++counters_[2];
  ++counters_[3];
}

bool ReferenceWriter::writeCounters() {
  sqlite3_stmt* counters = statements_[kCounters];
  for (int column = 0; column < 7; ++column) sqlite3_bind_int64(counters, column + 1, counters_[column]);
  // The rowid parameter: always row 1, the row read at construction.
  sqlite3_bind_int64(counters, 8, 1);
  return step(counters);
}

bool ReferenceWriter::writeRow(const std::uint8_t* row, std::size_t size, double timestamp) {
  sqlite3_stmt* insert = statements_[kRow];
  // SQLITE_STATIC means SQLite does not copy the blob, so the row must stay alive until the step,
  // which runs before this returns.
  sqlite3_bind_blob(insert, 1, row, static_cast<int>(size), SQLITE_STATIC);
  sqlite3_bind_int64(insert, 2, 0);
  sqlite3_bind_int64(insert, 3, fingerprint_);
  sqlite3_bind_text(insert, 4, event_.name, -1, SQLITE_STATIC);
  sqlite3_bind_double(insert, 5, timestamp);
  return step(insert);
}

bool ReferenceWriter::write(std::int64_t index, double timestamp, double now) {
  std::uint8_t row[1024];
  const std::size_t size = encodeRoadEventRow(event_, index, timestamp, row, sizeof row);
  if (size == 0) return fail("encode");
  std::lock_guard lock(mutex_);
  // Both must succeed before any counter changes in memory.
  if (!step(statements_[kBegin]) || !step(statements_[kDataVersion])) return false;
  countEvent(now);
  if (writeCounters() && writeRow(row, size, timestamp)) return step(statements_[kEnd]);
  // Any failure after BEGIN rolls the transaction back, so the counters and the row are never
  // written without each other.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

ReferenceEvent ReferenceWriter::encode(std::int64_t index, double timestamp, double now) const {
  std::uint8_t row[1024];
  const std::size_t size = encodeRoadEventRow(event_, index, timestamp, row, sizeof row);
  // A row that does not fit encodes to size 0 and gives an empty vector, which writeBatch refuses.
  return {index, timestamp, now, std::vector<std::uint8_t>(row, row + size)};
}

bool ReferenceWriter::writeBatch(const ReferenceEvent* events, std::size_t count) {
  std::lock_guard lock(mutex_);
  if (!step(statements_[kBegin]) || !step(statements_[kDataVersion])) return false;
  bool written = true;
  for (std::size_t i = 0; written && i < count; ++i) {
    const ReferenceEvent& event = events[i];
    // An empty row fails the batch with "encode".
    written = !event.row.empty() || fail("encode");
    written = written && step(statements_[kSavepoint]) && writeRow(event.row.data(), event.row.size(), event.timestamp) &&
              step(statements_[kRelease]);
    // Counted only after its row is released, so the counters match the rows written.
    if (written) countEvent(event.now);
  }
  // The counters are written once after all rows; any failure rolls back the whole batch.
  if (written && writeCounters()) return step(statements_[kEnd]);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

BatchingReferenceWriter::BatchingReferenceWriter(const std::string& path, const RoadEvent& event,
                                                 std::int64_t metadataFingerprint, double midnightOffset,
                                                 std::size_t maxWaiting)
    : writer_(path, event, metadataFingerprint, midnightOffset), opened_(writer_.ok()), maxWaiting_(maxWaiting) {
  if (opened_) thread_ = std::thread([this] { run(); });
}

BatchingReferenceWriter::~BatchingReferenceWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Once stopping, run ignores holds, writes whatever is queued and then returns, so join waits
  // for that.
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool BatchingReferenceWriter::ok() const {
  std::lock_guard lock(mutex_);
  return opened_ && !failed_;
}

std::string BatchingReferenceWriter::error() const {
  std::lock_guard lock(mutex_);
  return writer_.error();
}

bool BatchingReferenceWriter::log(std::int64_t index, double timestamp, double now) {
  // Counted before the lock, as the engine's account counts: a call past
  // the bound leaves without touching the queue.
  if (pending_.fetch_add(1, std::memory_order_acq_rel) >= maxWaiting_) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Encoded before taking the lock, so the lock covers only the queue push.
  ReferenceEvent event = writer_.encode(index, timestamp, now);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (failed_ || !opened_) {
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    // The writer sleeps only on an empty queue.
    wake = waiting_.empty();
    waiting_.push_back(std::move(event));
  }
  if (wake) changed_.notify_one();
  return true;
}

void BatchingReferenceWriter::waitUntilWritten() {
  std::unique_lock lock(mutex_);
  // Ends once every accepted event is committed, or when writing has failed or never opened; run
  // lowers pending_.
  settled_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0 || failed_ || !opened_; });
}

BatchingReferenceWriter::Hold::Hold(BatchingReferenceWriter& writer) : writer_(writer) {
  std::lock_guard lock(writer_.mutex_);
  // While any Hold exists, run starts no new batch and events pile up in the queue.
  ++writer_.holds_;
}

BatchingReferenceWriter::Hold::~Hold() {
  {
    std::lock_guard lock(writer_.mutex_);
    --writer_.holds_;
  }
  // Notified after unlocking so run can recheck holds_.
  writer_.changed_.notify_one();
}

void BatchingReferenceWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (holds_ == 0 && !waiting_.empty()); });
    // An empty queue here means stopping, so the thread ends; after a failure it writes nothing
    // more.
    if (waiting_.empty() || failed_) return;
    std::vector<ReferenceEvent> taken;
    taken.swap(waiting_);
    lock.unlock();
    bool written = true;
    // Splits the taken events into transactions of at most kMaxBatchEvents: 250 events with a
    // limit of 100 go as 100, 100 and 50.
    for (std::size_t first = 0; written && first < taken.size(); first += kMaxBatchEvents) {
      const std::size_t count = std::min(kMaxBatchEvents, taken.size() - first);
      written = writer_.writeBatch(taken.data() + first, count);
      // A failed batch and everything after it stay counted in pending_; waiters end on failed_
      // instead.
      if (!written) break;
      written_.fetch_add(static_cast<std::int64_t>(count), std::memory_order_release);
      // Committed, they no longer count against the bound.
      pending_.fetch_sub(count, std::memory_order_acq_rel);
    }
    // Frees the encoded rows before taking the lock again.
    taken = {};
    lock.lock();
    failed_ = !written;
    // Wakes waitUntilWritten after each drained queue, on success or failure.
    settled_.notify_all();
  }
}

}  // namespace bench
