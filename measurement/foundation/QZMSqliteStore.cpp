#include "measurement/foundation/QZMSqliteStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "measurement/foundation/QZMAbslView.h"
#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "platform/foundation/Files.h"

using foundation::Error;
using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

// Read-write, create, serialized: SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
// | SQLITE_OPEN_FULLMUTEX.
constexpr int kOpenFlags = 0x10006;

Error argumentError(std::string description) { return qzm_errorWithCode(1, std::move(description)); }
Error closedError(std::string description) { return qzm_errorWithCode(2, std::move(description)); }

void log(std::int64_t level, std::int64_t code, std::string_view message) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message);
}
void log(std::int64_t level, std::int64_t code, std::string_view message, const QZMLogContext& context) {
  QZMMeasurementBase::monitor()->logWithLevel(level, code, message, context);
}

bool isPrimaryKeyEntry(const std::pair<std::string, std::string>& entry) {
  return entry.first == QZMSqliteStore::kPrimaryKeyColumnName;
}

std::string quotedIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

bool isBlank(const char* text) {
  for (; text && *text; ++text)
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

// Whether a failure of open or validation means the file itself is damaged,
// as opposed to unreachable or busy, which deleting it would not mend.
bool isDamage(int sqliteCode) {
  int primary = sqliteCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Holds the connection's own mutex (serialized mode) for a statement step and
// the reads of its row: the column calls inside then only re-enter it.
class HeldConnection {
 public:
  explicit HeldConnection(sqlite3* handle) : mutex_(sqlite3_db_mutex(handle)) { sqlite3_mutex_enter(mutex_); }
  ~HeldConnection() { sqlite3_mutex_leave(mutex_); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

std::atomic<bool (*)()> gMayCommit{nullptr};
std::atomic<void (*)(bool)> gCommitEnded{nullptr};
std::atomic<bool (*)()> gMayWait{nullptr};
std::atomic<std::int64_t> gBusyWaitLimitMillisForTests{0};
// A wait for the file polls often at first, while another process that
// leaves it the file waits for it to take the file, and then less often.
constexpr auto kFirstBusyPoll = std::chrono::microseconds(200);
constexpr int kFirstBusyPolls = 50;
constexpr auto kBusyPoll = std::chrono::milliseconds(2);
std::atomic<void (*)(const std::string&, sqlite3_stmt*)> gBeforeStepForTests{nullptr};
std::atomic<void (*)()> gBeforeBusyWaitForTests{nullptr};
std::atomic<bool> gDefaultSynchronousForTests{false};

// A commit the gate let go on, on this thread, whose end is still to be told:
// SQLite calls the hook inside the step that commits, once it holds the file
// and before anything is written, and the step returns once it is over.
constinit thread_local bool tlCommitUnderWay = false;

void endCommitUnderWay(bool durable) {
  if (!tlCommitUnderWay) return;
  tlCommitUnderWay = false;
  if (auto ended = gCommitEnded.load()) ended(durable);
}

// Whether the gate refused what failed with the SQLite result code, told
// without allocating.
bool isRefusedByGateCode(int code) {
  if (code == SQLITE_CONSTRAINT_COMMITHOOK) return true;
  // Nothing but the gate ends a wait (tests' limits aside): a wait that
  // failed while the gate ends every wait was ended by it.
  auto mayWait = gMayWait.load();
  return mayWait && !mayWait() && ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED);
}

// SQLite's commit hook: non-zero turns the commit into a rollback.
int askCommitGate(void* store) {
  auto mayCommit = gMayCommit.load();
  if (!mayCommit || !static_cast<const QZMSqliteStore*>(store)->areCommitsGated()) return 0;
  // One the store did not see end (a step of the connection's own, outside
  // the store) is over, as only one commit runs at a time on a thread.
  endCommitUnderWay(true);
  if (!mayCommit()) return 1;
  tlCommitUnderWay = true;
  return 0;
}

// Told once, at the first wait for the file on this thread in its scope.
constinit thread_local std::function<void()>* tlFirstWaitNotice = nullptr;

// Whether a wait for another connection or process, begun then, goes on: it
// does until the gate (the process's end) stops it, or past a limit tests
// set. Before each pause of the wait.
bool keepWaiting(std::chrono::steady_clock::time_point began) {
  if (auto mayWait = gMayWait.load(); mayWait && !mayWait()) return false;
  if (const std::int64_t limit = gBusyWaitLimitMillisForTests.load();
      limit > 0 && std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(limit)) {
    return false;
  }
  if (auto beforeWait = gBeforeBusyWaitForTests.load()) beforeWait();
  if (auto* notice = std::exchange(tlFirstWaitNotice, nullptr)) (*notice)();
  return true;
}

std::uint64_t nextSerialNumber() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- Life cycle ----

QZMSqliteStore::QZMSqliteStore(std::string databasePath)
    : databasePath_(std::move(databasePath)), serialNumber_(nextSerialNumber()), waiting_(databasePath_) {}

QZMSqliteStore::~QZMSqliteStore() { closeDatabase(); }

void QZMSqliteStore::setCommitGate(const CommitGate& gate) {
  gCommitEnded.store(gate.commitEnded);
  gMayWait.store(gate.mayWait);
  gMayCommit.store(gate.mayCommit);
}

void QZMSqliteStore::setBusyWaitLimitForTests(double seconds) {
  gBusyWaitLimitMillisForTests.store(static_cast<std::int64_t>(std::max(0.0, seconds) * 1000));
}

QZMSqliteStore::FirstWaitNotice::FirstWaitNotice(std::function<void()> notice)
    : notice_(std::move(notice)), outer_(std::exchange(tlFirstWaitNotice, &notice_)) {}

QZMSqliteStore::FirstWaitNotice::~FirstWaitNotice() { tlFirstWaitNotice = outer_; }

void QZMSqliteStore::setBeforeStepForTests(void (*beforeStep)(const std::string&, sqlite3_stmt*)) {
  gBeforeStepForTests.store(beforeStep);
}

void QZMSqliteStore::setBeforeBusyWaitForTests(void (*beforeWait)()) { gBeforeBusyWaitForTests.store(beforeWait); }

void QZMSqliteStore::setDefaultSynchronousForTests(bool useDefault) { gDefaultSynchronousForTests.store(useDefault); }

Result<std::shared_ptr<QZMSqliteStore>> QZMSqliteStore::initWithDatabasePath(const std::string& path) {
  if (path.empty()) return argumentError("Received empty database path on init");
  auto store = std::make_shared<QZMSqliteStore>(path);
  Status opened = store->openAndValidateDatabase();
  if (opened) return store;
  // Only a damaged file is replaced; one that cannot be reached now (busy,
  // locked, no permission) keeps its data and the open fails.
  if (!store->lastDamage_) return opened.error();
  if (store->repairDamagedDatabase()) {
    if (Status reopened = store->openAndValidateDatabase(); reopened) return store;
  }
  if (!store->closeAndMoveAsideDatabase()) return opened.error();
  if (Status second = store->openAndValidateDatabase(); !second) return second.error();
  return store;
}

Status QZMSqliteStore::openAndValidateDatabase() {
  lastDamage_ = false;
  if (foundation::fileExists(databasePath_)) {
    auto immutable = QZMIsFileImmutable(databasePath_);
    if (!immutable) return immutable.error();
    if (*immutable) {
      if (Status cleared = QZMSetFileImmutable(databasePath_, false); !cleared) return cleared;
    }
  } else if (Status made = foundation::createDirectory(foundation::deletingLastPathComponent(databasePath_)); !made) {
    return made;
  }

  int result = sqlite3_open_v2(databasePath_.c_str(), &handle_, kOpenFlags, nullptr);
  if (handle_) {
    sqlite3_commit_hook(handle_, &askCommitGate, this);
    // Another process on the same file holds it for moments at a time: a
    // busy file is waited for, not taken for a missing or damaged one.
    sqlite3_busy_handler(handle_, &QZMSqliteStore::waitForTheFile, this);
  }
  tableChanges_.attach(handle_);
  if (result != SQLITE_OK) {
    Error error = databaseError("initialize sqlite handle");
    lastDamage_ = isDamage(result);
    closeDatabase();
    return error;
  }
  // A commit is over only once a power cut can no longer undo it: with the
  // default (FULL) the journal's deletion is not synced, and a cut before
  // the file system writes it on its own leaves the journal hot, which rolls
  // the committed transaction back at the next open. EXTRA syncs the
  // journal's folder after the deletion. A setting of this connection's
  // alone: the file, other connections and their journal modes are as they
  // were.
  if (!gDefaultSynchronousForTests.load()) {
    (void)sqlite3_exec(handle_, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
  }
  if (Status excluded = QZMExcludeFileFromBackup(databasePath_); !excluded) {
    log(4, 34017, "Failed to exclude database file from backup", excluded.error());
  }
  // The SDK's data is the user's alone; SQLite gives its journals the mode
  // of the file.
  struct stat st{};
  if (::stat(databasePath_.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    (void)::chmod(databasePath_.c_str(), foundation::kPrivateFileMode);
  if (Status valid = validateDatabase(); !valid) {
    closeDatabase();
    return valid;
  }
  return {};
}

Status QZMSqliteStore::validateDatabase() {
  if (!handle_) return closedError("Validate database failed. Database not open.");
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(handle_, "PRAGMA integrity_check", -1, &statement, nullptr);
  waiting_.endWait();
  absl::Cleanup finalize = [&] { sqlite3_finalize(statement); };
  if (result == SQLITE_OK) result = step(statement);
  bool ok = result == SQLITE_ROW && sqlite3_column_count(statement) == 1 &&
            sqlite3_column_type(statement, 0) == SQLITE_TEXT &&
            std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == "ok";
  if (ok) return {};
  // A check that ran and reported problems, or could not read the file as a
  // database, found damage.
  lastDamage_ = result == SQLITE_ROW || isDamage(sqlite3_errcode(handle_));
  return databaseError("validate database");
}

void QZMSqliteStore::finalizeCachedStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
  recentTexts_.fill({});
  cachedStatements_.clear();
  lastUpsert_.statement = nullptr;
  joinedStatements_.fill(nullptr);
}

void QZMSqliteStore::closeDatabase() {
  if (!handle_) return;
  // What a batch holds was accepted: it is committed, not dropped.
  if (batchOpen_ && !inBatchTransaction_) (void)endBatch();
  if (batchOpen_) loseBatch();
  finalizeCachedStatements();
  // Closing rolls back whatever transaction is open.
  lookTransaction_ = false;
  tableChanges_.detach();
  int result = sqlite3_close(handle_);
  if (result != SQLITE_OK) log(1, 34018, "Failed to close database. Got error code", result);
  handle_ = nullptr;
  waiting_.close();
}

bool QZMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  if (Status removed = deleteDatabaseFilesAtPath(databasePath_); !removed) {
    log(1, 34019, "Failed to delete database. Error", removed.error());
    return false;
  }
  return true;
}

Status QZMSqliteStore::deleteDatabaseFilesAtPath(const std::string& path) {
  if (foundation::fileExists(path)) {
    (void)QZMSetFileImmutable(path, false);
    if (Status removed = foundation::removeItem(path); !removed) return removed;
  }
  // A journal left by an interrupted transaction would be played back into
  // the next file made at this path.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string companion = path + suffix;
    if (foundation::fileExists(companion)) (void)foundation::removeItem(companion);
  }
  return {};
}

// ---- Errors ----

Error QZMSqliteStore::databaseError(std::string_view operation) const {
  std::string name = operation.empty() ? "Unknown operation" : std::string(operation);
  if (!handle_)
    return qzm_errorWithCode(3, absl::StrCat("Database operation \"", name, "\" failed. Database not open."));
  int code = sqlite3_errcode(handle_);
  // The gate's refusal is told apart from a constraint the file's rows broke.
  if (sqlite3_extended_errcode(handle_) == SQLITE_CONSTRAINT_COMMITHOOK) code = SQLITE_CONSTRAINT_COMMITHOOK;
  bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  return qzm_errorWithCode(3,
                           absl::StrCat("Database operation \"", name, "\" failed with sqlite code ", code,
                                        " and error message \"", sqlite3_errmsg(handle_), "\""),
                           absl::StrCat(name, ",", code, ",", writable ? "A" : "NA"));
}

namespace {
constexpr std::string_view kUnusableTableContext = "unusable table";
}  // namespace

Error QZMSqliteStore::unusableTableError(std::string description) {
  return qzm_errorWithCode(2, std::move(description), kUnusableTableContext);
}

Error QZMSqliteStore::transactionError(std::string_view description) const {
  Error error = databaseError(description);
  error.description = std::string(description);
  return error;
}

// The error is read before `undo` rolls back, which sets SQLite's code anew;
// with no memory to make it, the transaction is undone all the same.
Error QZMSqliteStore::transactionErrorThenUndo(std::string_view description, const std::function<void()>& undo) const {
  Error error;
  try {
    error = transactionError(description);
  } catch (const std::bad_alloc&) {
    undo();
    throw;
  }
  undo();
  return error;
}

std::optional<std::string> QZMSqliteStore::lastErrorMessage() const {
  if (!handle_) {
    log(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  return std::string(sqlite3_errmsg(handle_));
}

// ---- Lower layer ----

Result<sqlite3_stmt*> QZMSqliteStore::prepareSQL(std::string_view sql) {
  if (sql.empty()) return argumentError("Received empty SQL string to prepare");
  if (!handle_) return closedError("Prepare SQL failed. Database not open.");
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int result = SQLITE_ERROR;
  if (sqlite3_libversion_number() >= 3020000) {
    result = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &statement, &tail);
  }
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    statement = nullptr;
    result = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  }
  // Reading the schema may have waited for the file.
  waiting_.endWait();
  if (result != SQLITE_OK) {
    Error error = databaseError("prepare statement");
    sqlite3_finalize(statement);
    return error;
  }
  // Text after the first statement would silently not run.
  std::string rest(tail ? tail : "", tail ? sql.data() + sql.size() - tail : 0);
  if (!isBlank(rest.c_str())) {
    sqlite3_finalize(statement);
    return argumentError("Query contained more than one SQL statement.");
  }
  return statement;
}

Status QZMSqliteStore::executeSQL(std::string_view sql) {
  if (sql.empty()) return argumentError("Received empty SQL string to execute");
  if (!handle_) return closedError("Execute SQL failed. Database not open.");
  auto statement = prepareSQL(sql);
  if (!statement) return statement.error();
  return executeSQLStatement(*statement);
}

Status QZMSqliteStore::executeSQLStatement(sqlite3_stmt* statement) {
  // Schema changes and savepoints move rows where no count sees them.
  tableChanges_.noteAnyChange();
  return executeStatement(statement, "execute statement");
}

Status QZMSqliteStore::executeStatement(sqlite3_stmt* statement, std::string_view operation) {
  absl::Cleanup finalize = [statement] { sqlite3_finalize(statement); };
  if (!statement) return argumentError("Execute SQL statement failed. Statement is NULL.");
  if (!handle_) return closedError("Execute SQL statement failed. Database not open.");
  beforeStep(statement);
  if (step(statement) != SQLITE_DONE) return databaseError(operation);
  return {};
}

Result<sqlite3_stmt*> QZMSqliteStore::statementForQuery(std::string_view query) { return statementForQuery(query, {}); }

Result<sqlite3_stmt*> QZMSqliteStore::statementForQuery(std::string_view query, const Values& parameterValues) {
  if (!handle_) return closedError("Statement for query failed. Database not open.");
  const bool hasPlaceholders = query.find('?') != std::string_view::npos;
  if (hasPlaceholders && parameterValues.empty()) return argumentError("Received empty parameters");
  auto statement = reusableStatement(query, hasPlaceholders);
  if (!statement) return statement.error();
  if (!parameterValues.empty()) {
    if (Status bound = bindValues(parameterValues, *statement); !bound) {
      cleanUpStatement(*statement, query);
      return bound.error();
    }
  }
  return *statement;
}

QZMSqliteStore::StatementCache::value_type* QZMSqliteStore::cachedStatementEntry(std::string_view sql) {
  for (const RecentText& recent : recentTexts_) {
    if (recent.data == sql.data() && recent.size == sql.size() && recent.entry->first == sql) return recent.entry;
  }
  auto found = statementCache_.find(sql);
  if (found == statementCache_.end()) return nullptr;
  recentTexts_[nextRecentText_] = {sql.data(), sql.size(), &*found};
  nextRecentText_ = (nextRecentText_ + 1) % recentTexts_.size();
  return &*found;
}

Result<sqlite3_stmt*> QZMSqliteStore::reusableStatement(std::string_view sql, bool hasPlaceholders) {
  StatementCache::value_type* cached = cachedStatementEntry(sql);
  // A cached statement still in use (a read inside another read of the same
  // query) is left alone; this use gets a statement of its own.
  if (cached && !isStatementInUse(cached->second)) return cached->second;
  auto prepared = prepareSQL(sql);
  if (!prepared) return prepared.error();
  if (!*prepared) return argumentError("Received empty SQL string to prepare");
  // Statements with a literal condition are used once.
  bool cacheable = hasPlaceholders || !absl::StrContains(absl::AsciiStrToUpper(QZMAbslView(sql)), "WHERE");
  if (cacheable && !cached) {
    statementCache_.emplace(std::string(sql), *prepared);
    cachedStatements_.insert(*prepared);
  }
  return *prepared;
}

Status QZMSqliteStore::writeWithStatement(std::string_view sql, std::string_view operation,
                                          const std::function<Status(sqlite3_stmt*)>& bind) {
  // Writes come in runs of the same few texts (a row per event), so their
  // statements are kept like the reads' are.
  sqlite3_stmt* statement = nullptr;
  bool kept = true;
  StatementCache::value_type* cached = cachedStatementEntry(sql);
  if (cached && !isStatementInUse(cached->second)) {
    statement = cached->second;
  } else {
    auto prepared = prepareSQL(sql);
    if (!prepared) return prepared.error();
    statement = *prepared;
    kept = !cached;
    if (kept) {
      statementCache_.emplace(std::string(sql), statement);
      cachedStatements_.insert(statement);
    }
  }
  absl::Cleanup cleanUp = [&] {
    if (kept) {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    } else {
      sqlite3_finalize(statement);
    }
  };
  if (Status bound = bind(statement); !bound) return bound;
  beforeStep(statement);
  if (step(statement) != SQLITE_DONE) return databaseError(operation);
  return {};
}

void QZMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, std::string_view forQuery) {
  if (!statement) return;
  // Each text keeps at most one statement, so a kept one is the text's.
  if (cachedStatements_.contains(statement)) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return;
  }
  StatementCache::value_type* cached = cachedStatementEntry(forQuery);
  if (!cached) {
    sqlite3_finalize(statement);
    return;
  }
  if (cached->second != statement) {
    log(5, 34016, "Statement is not the same one in the cache");
    // Not the cache's to keep, so nobody else will finalize it.
    sqlite3_finalize(statement);
    return;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

Status QZMSqliteStore::bindValues(const Values& values, sqlite3_stmt* toStatement) {
  if (!toStatement) return argumentError("Failed to bind to NULL statement");
  // Every placeholder is bound below, and a statement comes here freshly
  // prepared or cleaned up after its last use: no old binding is left.
  // Missing values would silently bind as NULL.
  const int placeholders = sqlite3_bind_parameter_count(toStatement);
  if (static_cast<int>(values.size()) != placeholders)
    return argumentError(absl::StrCat("Received ", values.size(), " values for ", placeholders, " placeholders"));
  std::optional<Error> failure;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Status bound = bindValue(values[i], toStatement, static_cast<int>(i) + 1);
    if (!bound && !failure) failure = bound.error();
  }
  if (failure) return *failure;
  return {};
}

namespace {

// SQLite's answer to binding the value; SQLITE_MISMATCH, with nothing bound,
// for a kind no column holds.
int bindObject(const Object& value, sqlite3_stmt* statement, int index, bool copyText) {
  switch (value.kind()) {
    case Object::Kind::data:
      // Bound without a copy: the values outlive the statement's use. An
      // empty buffer has no pointer, which SQLite would read as NULL.
      return value.data()->empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                                   : sqlite3_bind_blob64(statement, index, value.data()->data(),
                                                         value.data()->size(), SQLITE_STATIC);
    case Object::Kind::floating: return sqlite3_bind_double(statement, index, value.doubleValue());
    case Object::Kind::boolean:
    case Object::Kind::integer: return sqlite3_bind_int64(statement, index, value.int64Value());
    case Object::Kind::string:
      return sqlite3_bind_text64(statement, index, value.string()->data(), value.string()->size(),
                                 copyText ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    case Object::Kind::null: return sqlite3_bind_null(statement, index);
    default: return SQLITE_MISMATCH;
  }
}

}  // namespace

Status QZMSqliteStore::bindValue(const Object& value, sqlite3_stmt* toStatement, int index, bool copyText) {
  const int result = bindObject(value, toStatement, index, copyText);
  if (result == SQLITE_OK) return {};
  Error error = databaseError("bind values");
  if (result == SQLITE_MISMATCH) {
    error.description = "Database operation \"bind values\" failed: value of unexpected type";
  }
  return error;
}

std::optional<Object> QZMSqliteStore::valueAtColumn(int column, sqlite3_stmt* forStatement) {
  Object value;
  if (!readColumn(column, forStatement, value)) return std::nullopt;
  return value;
}

std::string_view QZMSqliteStore::Row::text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::span<const std::uint8_t> QZMSqliteStore::Row::blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  if (!bytes) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

bool QZMSqliteStore::readColumn(int column, sqlite3_stmt* statement, Object& into) {
  // One call into the connection per column; the value's own accessors take
  // no mutex, which is safe as a store is used from one queue at a time.
  sqlite3_value* value = sqlite3_column_value(statement, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: into = Object(static_cast<std::int64_t>(sqlite3_value_int64(value))); return true;
    case SQLITE_FLOAT: into = Object(sqlite3_value_double(value)); return true;
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_value_text(value);
      if (!text) return false;
      into = Object(std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value))));
      return true;
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      if (!bytes) return false;
      into = Object(foundation::Data(bytes, bytes + sqlite3_value_bytes(value)));
      return true;
    }
    default: into = Object(); return true;
  }
}

namespace {

// BEGIN, COMMIT and their kind count as reads for SQLite, which they are
// not here: they decide when writes take effect.
bool isTransactionControl(sqlite3_stmt* statement) {
  const char* sql = sqlite3_sql(statement);
  std::string_view text = sql ? std::string_view(sql) : std::string_view();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (std::string_view keyword : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
    if (absl::StartsWithIgnoreCase(QZMAbslView(text), QZMAbslView(keyword))) return true;
  }
  return false;
}

// A statement that, stepped on a connection holding nothing of the file,
// takes it to write: a write of its own, VACUUM, or a transaction begun
// exclusive or immediate.
bool takesTheFileToWrite(sqlite3_stmt* statement) {
  if (!sqlite3_stmt_readonly(statement)) return true;
  const char* sql = sqlite3_sql(statement);
  std::string_view text = sql ? std::string_view(sql) : std::string_view();
  return absl::StartsWithIgnoreCase(QZMAbslView(text), "BEGIN EXCLUSIVE") ||
         absl::StartsWithIgnoreCase(QZMAbslView(text), "BEGIN IMMEDIATE");
}

}  // namespace

int QZMSqliteStore::step(sqlite3_stmt* statement) {
  if (auto beforeStep = gBeforeStepForTests.load()) beforeStep(databasePath_, statement);
  // The one place where this connection takes the file from nothing to
  // write it: another process that waits for it gets it first. Inside a
  // transaction the file is held already: the store begins its own
  // exclusive, and ends a read look's before anything writes in it.
  if (sqlite3_get_autocommit(handle_) != 0 && takesTheFileToWrite(statement) &&
      sqlite3_txn_state(handle_, nullptr) == SQLITE_TXN_NONE) {
    waiting_.leaveToWaiter();
  }
  const int result = sqlite3_step(statement);
  waiting_.endWait();
  // A commit ends inside the step that makes it: done, it is on disk.
  endCommitUnderWay(result == SQLITE_DONE);
  return result;
}

// Every event opens and ends a transaction: their statements are kept.
Status QZMSqliteStore::beginTransaction() {
  if (!handle_) return closedError("Begin transaction failed. Database not open.");
  if (lookTransaction_ && lookExclusive_) {
    // The look's reads already hold the file, exclusively, and looked at
    // other connections' commits when they took it: the transaction goes
    // on from them.
    lookTransaction_ = false;
    return {};
  }
  // A read-only look's shared hold cannot become exclusive without risking a
  // deadlock with another writer, which SQLite refuses without a wait.
  endLookTransaction();
  Status begun = runQuery("BEGIN EXCLUSIVE TRANSACTION", {}, "begin transaction");
  // What other connections committed before is seen now; nothing more can
  // come until the transaction ends.
  if (begun) tableChanges_.noteTransactionBegan();
  return begun;
}
Status QZMSqliteStore::endTransaction() {
  if (!handle_) return closedError("End transaction failed. Database not open.");
  tableChanges_.noteTransactionEnded();
  return runQuery("END TRANSACTION", {}, "end transaction");
}
Status QZMSqliteStore::rollbackTransaction() {
  if (!handle_) return closedError("Rollback failed. Database not open.");
  tableChanges_.noteTransactionEnded();
  // Never for want of memory: it undoes what such a failure left half done.
  if (runControlStatement("ROLLBACK")) return {};
  return databaseError("rollback");
}

// A busy file is never given up on: the other connection lets go in the
// end, and only the gate (the process ending) stops the wait. The polls are
// short, as another process takes the lock again within moments of letting
// it go; the wait is said, so that such a process leaves the file to this
// one first. Nothing else is waited for here: whatever this connection holds
// of the file, the holder of what it waits for goes on.
int QZMSqliteStore::waitForTheFile(void* context, int attempt) {
  constinit thread_local std::chrono::steady_clock::time_point tlWaitBegan{};
  if (attempt == 0) tlWaitBegan = std::chrono::steady_clock::now();
  if (!keepWaiting(tlWaitBegan)) return 0;
  if (auto* store = static_cast<QZMSqliteStore*>(context)) store->waiting_.beginWait();
  if (attempt < kFirstBusyPolls) {
    std::this_thread::sleep_for(kFirstBusyPoll);
  } else {
    std::this_thread::sleep_for(kBusyPoll);
  }
  return 1;
}

bool QZMSqliteStore::isInTransaction() const {
  // A batch between its transactions is no transaction of its callers':
  // whatever they begin ends it first.
  if (batchOpen_) return inBatchTransaction_;
  return handle_ && sqlite3_get_autocommit(handle_) == 0 && !lookTransaction_;
}

std::uint64_t QZMSqliteStore::changeCountOfTable(std::string_view table) {
  // A count that looks at other connections' commits reads the file: in a
  // shared look, as the first read of its read transaction.
  if (handle_ && tableChanges_.isSharedLookOpen() && sqlite3_get_autocommit(handle_) != 0 &&
      tableChanges_.wouldLookOutsideTransaction()) {
    beginLookTransaction();
  }
  const std::uint64_t count = tableChanges_.changeCountOfTable(table);
  // Looking at other connections' commits may have waited for the file.
  waiting_.endWait();
  return count;
}

void QZMSqliteStore::openSharedLook(LookIntent intent) {
  tableChanges_.openSharedLook();
  if (intent == LookIntent::kReadThenWrite) ++writingLooks_;
}

void QZMSqliteStore::closeSharedLook(LookIntent intent) {
  if (intent == LookIntent::kReadThenWrite && writingLooks_ > 0) --writingLooks_;
  tableChanges_.closeSharedLook();
  if (!tableChanges_.isSharedLookOpen()) endLookTransaction();
}

void QZMSqliteStore::beforeStep(sqlite3_stmt* statement) {
  // A write that has not joined the batch commits it first: it must neither
  // wait for the batch's commit nor be undone with a batch that is lost.
  if (batchOpen_ && !inBatchTransaction_ &&
      (!sqlite3_stmt_readonly(statement) || isTransactionControl(statement))) {
    endBatchBeforeWrite(statement);
  }
  if (!lookTransaction_ && !tableChanges_.isSharedLookOpen()) return;
  // Inside a transaction of the callers' there is no look to begin or end.
  if (!lookTransaction_ && handle_ && sqlite3_get_autocommit(handle_) == 0) return;
  if (sqlite3_stmt_readonly(statement) && !isTransactionControl(statement)) {
    beginLookTransaction();
  } else {
    endLookTransaction();
  }
}

void QZMSqliteStore::beginLookTransaction() {
  if (lookTransaction_ || !handle_ || sqlite3_get_autocommit(handle_) == 0) return;
  // For a look that leads to a write, as every transaction of the store
  // begins: the write goes on from the look in an exclusive transaction, and
  // no other connection commits between the look and that write.
  const bool exclusive = writingLooks_ > 0;
  if (!runControlStatement(exclusive ? "BEGIN EXCLUSIVE TRANSACTION" : "BEGIN TRANSACTION")) return;
  lookTransaction_ = true;
  lookExclusive_ = exclusive;
  tableChanges_.noteTransactionBegan();
}

void QZMSqliteStore::endLookTransaction() {
  if (!lookTransaction_) return;
  lookTransaction_ = false;
  tableChanges_.noteTransactionEnded();
  // Nothing was written in it: ending it only lets go of the file.
  if (!runControlStatement("COMMIT TRANSACTION")) (void)runControlStatement("ROLLBACK");
}

bool QZMSqliteStore::runControlStatement(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  try {
    auto kept = statementForQuery(sql);
    if (!kept) return false;
    statement = *kept;
  } catch (const std::bad_alloc&) {
    // No memory to keep the statement (a transaction's end may come from a
    // destructor): made and let go through SQLite's own allocator, which
    // fails without throwing.
    if (!handle_ || sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
                        SQLITE_OK) {
      sqlite3_finalize(statement);
      return false;
    }
    const bool done = step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return done;
  }
  const bool done = step(statement) == SQLITE_DONE;
  cleanUpStatement(statement, sql);
  return done;
}

bool QZMSqliteStore::runJoinedStatement(JoinedStatement which) {
  static constexpr std::string_view kTexts[] = {"SAVEPOINT joined", "RELEASE joined"};
  const std::string_view sql = kTexts[which];
  sqlite3_stmt*& kept = joinedStatements_[which];
  if (!kept) {
    const bool done = runControlStatement(sql);
    if (StatementCache::value_type* cached = cachedStatementEntry(sql)) kept = cached->second;
    return done;
  }
  const bool done = step(kept) == SQLITE_DONE;
  // Nothing is bound to it: a reset is all it needs.
  sqlite3_reset(kept);
  return done;
}

Status QZMSqliteStore::runQuery(std::string_view query, const Values& values, std::string_view operation) {
  auto statement = statementForQuery(query, values);
  if (!statement) return statement.error();
  absl::Cleanup cleanUp = [&] { cleanUpStatement(*statement, query); };
  beforeStep(*statement);
  if (step(*statement) != SQLITE_DONE) return databaseError(operation);
  return {};
}

Status QZMSqliteStore::executeWithBinding(const std::string& sql, const Values& values, std::string_view operation) {
  return writeWithStatement(sql, operation, [&](sqlite3_stmt* statement) { return bindValues(values, statement); });
}

// ---- Schema ----

Status QZMSqliteStore::ensureTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                           const ColumnInfo& addOnColumnInfo,
                                           const ModifyColumnInfo& modifyColumnInfo) {
  if (Status ensured = ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo); !ensured) return ensured;
  if (modifyColumnInfo.empty()) return {};
  // The rebuilt table takes the new declarations; its table-level key is
  // left out, as no table with modified columns declares one.
  auto modified = [&](const ColumnInfo& info) {
    ColumnInfo out;
    for (const auto& entry : info) {
      if (isPrimaryKeyEntry(entry)) continue;
      auto change = modifyColumnInfo.find(entry.first);
      out.emplace_back(entry.first, change == modifyColumnInfo.end() ? entry.second : change->second);
    }
    return out;
  };
  return ensureSchemaOfTableWithName(table, modified(elementaryColumnInfo), modified(addOnColumnInfo));
}

Status QZMSqliteStore::ensureTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                           const ColumnInfo& addOnColumnInfo) {
  if (table.empty()) return argumentError("Received empty table name for ensure table");
  if (elementaryColumnInfo.empty()) return argumentError("Received empty elementary column info for ensure table");
  std::vector<std::string> definitions;
  std::vector<std::string> required;
  for (const auto& entry : elementaryColumnInfo) {
    definitions.push_back(absl::StrCat(entry.first, " ", entry.second));
    if (!isPrimaryKeyEntry(entry)) required.push_back(entry.first);
  }
  std::string create =
      absl::StrCat("CREATE TABLE IF NOT EXISTS ", QZMAbslView(table), " ( ", absl::StrJoin(definitions, ", "), ");");
  AddOnColumns addOns;
  for (const auto& [column, declaration] : addOnColumnInfo) {
    if (column.empty()) continue;
    if (declaration.empty()) return closedError("Failed to create alter statement for table");
    addOns.emplace_back(column, absl::StrCat("ALTER TABLE ", QZMAbslView(table), " ADD COLUMN ", QZMAbslView(column),
                                             " ", declaration));
  }
  return ensureTableWithName(table, create, required, addOns);
}

Status QZMSqliteStore::ensureTableWithName(std::string_view table, std::string_view createSQL,
                                           const std::vector<std::string>& requiredColumnNames,
                                           const AddOnColumns& addOnColumns) {
  if (table.empty()) return argumentError("Received empty table name for ensure table");
  if (requiredColumnNames.empty()) return argumentError("Received no table columns for ensure table");
  if (createSQL.empty()) return argumentError("Received empty create statement for ensure table");
  if (!handle_) return closedError("Ensure table failed. Database not open.");
  auto exists = tableExists(table);
  if (!exists) return exists.error();
  if (!*exists) {
    if (Status created = executeSQL(createSQL); !created) return created;
  }
  return validateTableWithName(table, requiredColumnNames, addOnColumns);
}

Status QZMSqliteStore::validateTableWithName(std::string_view table,
                                             const std::vector<std::string>& requiredColumnNames,
                                             const AddOnColumns& addOnColumns) {
  if (table.empty()) return argumentError("Received empty table name for validate table");
  if (requiredColumnNames.empty()) return argumentError("Received no table columns for validate table");
  if (!handle_) return closedError("Validate table failed. Database not open.");
  auto present = columnsForTableWithName(table);
  if (!present) return present.error();
  if (present->empty()) return unusableTableError("Table does not exist for validate table");

  std::set<std::string, std::less<>> extra(present->begin(), present->end());
  for (const auto& name : requiredColumnNames) {
    if (!extra.erase(name)) return unusableTableError("Table is missing required columns");
  }
  for (const auto& [column, alter] : addOnColumns) {
    if (extra.erase(column)) continue;
    if (Status added = executeSQL(alter); !added) return added;
  }
  if (extra.empty()) return {};

  // Columns outside the description are accepted when nullable: rows
  // written without them stay valid.
  auto rows = readRecords(absl::StrCat("PRAGMA table_info(", QZMAbslView(table), ")"), {}, nullptr);
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    const Object* name = row.count("name") ? &row.at("name") : nullptr;
    const Object* notNull = row.count("notnull") ? &row.at("notnull") : nullptr;
    if (name && name->isString() && extra.count(*name->string()) && notNull && notNull->int64Value() != 0) {
      return unusableTableError("Table contains unknown non-optional columns");
    }
  }
  return {};
}

Status QZMSqliteStore::ensureSchemaOfTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                                   const ColumnInfo& addOnColumnInfo) {
  if (table.empty()) return argumentError("Received empty table name for ensure table schema");
  if (elementaryColumnInfo.empty()) return argumentError("Received empty column info for ensure table schema");
  auto present = columnInfoForTableWithName(table);
  if (!present) return present.error();
  if (present->empty()) return unusableTableError("Table does not exist for ensure table schema");

  std::map<std::string, std::string> expected;
  for (const auto& entry : elementaryColumnInfo) {
    if (isPrimaryKeyEntry(entry) || entry.first.empty() || entry.second.empty()) continue;
    expected[entry.first] = entry.second.substr(0, entry.second.find(' '));
  }
  for (const auto& [column, declaration] : addOnColumnInfo) {
    if (!column.empty() && !declaration.empty()) expected[column] = declaration;
  }
  if (*present == expected) return {};

  const std::string old = absl::StrCat(QZMAbslView(table), "_old");
  std::optional<Error> stepError;
  auto step = [&](Status status) {
    if (!status) stepError = status.error();
    return status.ok();
  };
  Status rebuilt = performTransactionWithError([&] {
    return step(renameTable(table, old)) && step(ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo)) &&
           step(copyContentsFromTable(old, table)) && step(dropTableWithName(old));
  });
  if (rebuilt) return {};
  return rebuilt.error();
}

Result<bool> QZMSqliteStore::tableExists(std::string_view table) {
  if (table.empty()) return argumentError("Received empty table name for table exists");
  if (!handle_) return closedError("Table exists failed. Database not open.");
  auto statement = prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  if (!statement) return statement.error();
  absl::Cleanup finalize = [&] { sqlite3_finalize(*statement); };
  if (Status bound = bindValues({Object(table)}, *statement); !bound) return bound.error();
  beforeStep(*statement);
  int result = step(*statement);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  return databaseError("table exists");
}

Result<std::vector<std::string>> QZMSqliteStore::columnsForTableWithName(std::string_view table) {
  if (table.empty()) return argumentError("Received empty table name for get columns");
  if (!handle_) return closedError("Get table columns failed. Database not open.");
  auto rows = readRecords(absl::StrCat("PRAGMA table_info(", QZMAbslView(table), ")"), {}, nullptr);
  if (!rows) return rows.error();
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    auto name = row.find("name");
    if (name != row.end() && name->second.isString() && !name->second.string()->empty())
      names.push_back(*name->second.string());
  }
  return names;
}

Result<std::map<std::string, std::string>> QZMSqliteStore::columnInfoForTableWithName(std::string_view table) {
  if (table.empty()) return argumentError("Received empty table name for column info");
  if (!handle_) return closedError("Get table column info failed. Database not open.");
  auto rows = readRecords(absl::StrCat("PRAGMA table_info(", QZMAbslView(table), ")"), {}, nullptr);
  if (!rows) return rows.error();
  std::map<std::string, std::string> info;
  for (const auto& row : *rows) {
    auto name = row.find("name");
    auto type = row.find("type");
    if (name == row.end() || type == row.end() || !name->second.isString() || !type->second.isString()) continue;
    if (name->second.string()->empty() || type->second.string()->empty()) continue;
    info[*name->second.string()] = *type->second.string();
  }
  return info;
}

Status QZMSqliteStore::dropTableWithName(std::string_view table) {
  if (table.empty()) return argumentError("Received empty table name for drop table");
  return executeSQL(absl::StrCat("DROP TABLE ", QZMAbslView(table)));
}

Status QZMSqliteStore::renameTable(std::string_view oldName, std::string_view toName) {
  if (oldName.empty()) return argumentError("Received empty old name for rename table");
  if (toName.empty()) return argumentError("Received empty new name for rename table");
  if (oldName == toName) return argumentError("Received duplicate name for rename table");
  return executeSQL(absl::StrCat("ALTER TABLE ", QZMAbslView(oldName), " RENAME TO ", QZMAbslView(toName)));
}

Status QZMSqliteStore::copyContentsFromTable(std::string_view source, std::string_view toTable) {
  if (source.empty()) return argumentError("Received empty source name for copy table");
  if (toTable.empty()) return argumentError("Received empty destination name for copy table");
  if (source == toTable) return argumentError("Received duplicate name for copy table");
  auto from = columnsForTableWithName(source);
  if (!from) return from.error();
  auto to = columnsForTableWithName(toTable);
  if (!to) return to.error();
  // By name, never by position: the two tables may list their columns in
  // different orders, and the source may hold columns the destination lacks.
  std::vector<std::string> columns = {"rowid"};
  for (const auto& column : *to) {
    if (std::find(from->begin(), from->end(), column) != from->end()) columns.push_back(quotedIdentifier(column));
  }
  if (columns.size() == 1) return unusableTableError("Tables share no columns for copy table");
  std::string list = absl::StrJoin(columns, ", ");
  return executeSQL(
      absl::StrCat("INSERT INTO ", QZMAbslView(toTable), " (", list, ") SELECT ", list, " FROM ", QZMAbslView(source)));
}

Status QZMSqliteStore::createEmptyTable(std::string_view newName, std::string_view fromTable) {
  if (fromTable.empty()) return argumentError("Received empty source name for create empty copy");
  if (newName.empty()) return argumentError("Received empty destination name for create empty copy");
  if (newName == fromTable) return argumentError("Received duplicate name for create empty copy");
  return executeSQL(absl::StrCat("CREATE TABLE IF NOT EXISTS ", QZMAbslView(newName), " AS SELECT * FROM ",
                                 QZMAbslView(fromTable), " WHERE false"));
}

// ---- Records ----

namespace {

bool isBindable(const Object& value) {
  switch (value.kind()) {
    case Object::Kind::data:
    case Object::Kind::boolean:
    case Object::Kind::integer:
    case Object::Kind::floating:
    case Object::Kind::string:
    case Object::Kind::null: return true;
    default: return false;
  }
}

}  // namespace

Status QZMSqliteStore::upsertRecord(const Record& record, std::string_view inTableWithName) {
  if (record.empty()) return argumentError("Received empty record for upsert");
  if (inTableWithName.empty()) return argumentError("Received empty table name for upsert");
  if (!handle_) return closedError("Upsert record failed. Database not open.");
  // Rows of one table come in runs with the same columns: their text is
  // made once.
  const UpsertText& text = lastUpsert_;
  bool sameText = text.table == inTableWithName && text.columns.size() == record.size();
  auto known = text.columns.begin();
  for (const auto& [column, value] : record) {
    if (!isBindable(value)) {
      log(4, 34020, "Record has value of unexpected type");
      return argumentError("Record has value of unexpected type");
    }
    if (sameText) sameText = *known++ == column;
  }
  if (!sameText) {
    std::vector<std::string_view> columns;
    columns.reserve(record.size());
    for (const auto& entry : record) columns.push_back(entry.first);
    prepareUpsertText(inTableWithName, columns);
  }
  // The values are bound straight from the record, which outlives the step:
  // no copy of a row's text or data.
  return writeUpsert([&](sqlite3_stmt* statement) {
    int index = 0;
    for (const auto& entry : record) {
      if (const int bound = bindObject(entry.second, statement, ++index, false); bound != SQLITE_OK) return bound;
    }
    return SQLITE_OK;
  });
}

Status QZMSqliteStore::upsertValues(std::string_view inTableWithName, std::span<const std::string_view> columns,
                                    std::span<const Object> values) {
  if (columns.empty()) return argumentError("Received empty record for upsert");
  if (columns.size() != values.size())
    return argumentError(absl::StrCat("Received ", values.size(), " values for ", columns.size(), " columns"));
  if (inTableWithName.empty()) return argumentError("Received empty table name for upsert");
  if (!handle_) return closedError("Upsert record failed. Database not open.");
  for (const Object& value : values) {
    if (!isBindable(value)) {
      log(4, 34020, "Record has value of unexpected type");
      return argumentError("Record has value of unexpected type");
    }
  }
  const UpsertText& text = lastUpsert_;
  if (text.table != inTableWithName || !std::equal(columns.begin(), columns.end(), text.columns.begin(),
                                                   text.columns.end())) {
    prepareUpsertText(inTableWithName, columns);
  }
  return writeUpsert([&](sqlite3_stmt* statement) {
    int index = 0;
    for (const Object& value : values) {
      if (const int bound = bindObject(value, statement, ++index, false); bound != SQLITE_OK) return bound;
    }
    return SQLITE_OK;
  });
}

Status QZMSqliteStore::writeIntegers(std::string_view sql, std::span<const std::int64_t> values,
                                     std::string_view operation) {
  if (sql.empty()) return argumentError("Received empty SQL string to execute");
  if (!handle_) return closedError("Execute SQL failed. Database not open.");
  StatementCache::value_type* cached = cachedStatementEntry(sql);
  if (!cached || isStatementInUse(cached->second) ||
      sqlite3_bind_parameter_count(cached->second) != static_cast<int>(values.size())) {
    return writeWithStatement(sql, operation, [&](sqlite3_stmt* statement) -> Status {
      if (const int placeholders = sqlite3_bind_parameter_count(statement);
          static_cast<int>(values.size()) != placeholders) {
        return argumentError(absl::StrCat("Received ", values.size(), " values for ", placeholders, " placeholders"));
      }
      int index = 0;
      for (std::int64_t value : values) {
        if (sqlite3_bind_int64(statement, ++index, value) != SQLITE_OK) return databaseError("bind values");
      }
      return {};
    });
  }
  // Kept and bound whole, as at each event at the stored-event limit: every
  // placeholder is bound again, so nothing is left to clear.
  sqlite3_stmt* statement = cached->second;
  absl::Cleanup reset = [statement] { sqlite3_reset(statement); };
  int index = 0;
  for (std::int64_t value : values) {
    if (sqlite3_bind_int64(statement, ++index, value) != SQLITE_OK) return databaseError("bind values");
  }
  beforeStep(statement);
  if (step(statement) != SQLITE_DONE) return databaseError(operation);
  return {};
}

Result<std::int64_t> QZMSqliteStore::deleteWithIntegers(std::string_view sql, std::span<const std::int64_t> values) {
  if (Status deleted = writeIntegers(sql, values, "delete records with condition"); !deleted) return deleted.error();
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

Status QZMSqliteStore::writeValues(std::string_view sql, std::span<const Object> values) {
  if (sql.empty()) return argumentError("Received empty SQL string to execute");
  if (!handle_) return closedError("Execute SQL failed. Database not open.");
  for (const Object& value : values) {
    if (!isBindable(value)) {
      log(4, 34021, "Record has value of unexpected type (update)");
      return argumentError("Failed to bind parameter of unexpected type to update statement");
    }
  }
  return writeWithStatement(sql, "execute statement", [&](sqlite3_stmt* statement) -> Status {
    // A placeholder left unbound would take what the statement's last use
    // bound, which an upsert leaves in place.
    if (const int placeholders = sqlite3_bind_parameter_count(statement);
        static_cast<int>(values.size()) != placeholders) {
      return argumentError(absl::StrCat("Received ", values.size(), " values for ", placeholders, " placeholders"));
    }
    int index = 0;
    for (const Object& value : values)
      if (Status bound = bindValue(value, statement, ++index, false); !bound) return bound;
    return {};
  });
}

void QZMSqliteStore::prepareUpsertText(std::string_view table, std::span<const std::string_view> columns) {
  UpsertText& text = lastUpsert_;
  text.table = std::string(table);
  text.columns.assign(columns.begin(), columns.end());
  text.sql = absl::StrCat("INSERT OR REPLACE INTO ", QZMAbslView(table), " (");
  for (std::size_t i = 0; i < columns.size(); ++i)
    absl::StrAppend(&text.sql, i == 0 ? "" : ", ", QZMAbslView(columns[i]));
  text.sql += ") VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) text.sql += i == 0 ? "?" : ", ?";
  text.sql += ");";
  text.statement = nullptr;
}

template <class BindAll>
Status QZMSqliteStore::writeUpsert(const BindAll& bindAll) {
  sqlite3_stmt* kept = lastUpsert_.statement;
  if (kept == nullptr || isStatementInUse(kept)) {
    Status written = writeWithStatement(lastUpsert_.sql, "execute statement", [&](sqlite3_stmt* statement) -> Status {
      if (bindAll(statement) != SQLITE_OK) return databaseError("bind values");
      return {};
    });
    // The next row of the run finds its statement without hashing the text.
    if (StatementCache::value_type* cached = cachedStatementEntry(lastUpsert_.sql)) {
      lastUpsert_.statement = cached->second;
    }
    return written;
  }
  // Each use of an upsert's text binds every one of its placeholders: what
  // the last row bound is never read, and needs no clearing.
  absl::Cleanup reset = [kept] { sqlite3_reset(kept); };
  if (bindAll(kept) != SQLITE_OK) return databaseError("bind values");
  beforeStep(kept);
  if (step(kept) != SQLITE_DONE) return databaseError("execute statement");
  return {};
}

Status QZMSqliteStore::updateRecord(const Record& record, std::string_view inTableWithName, std::string_view columnName,
                                    const Object& columnValue) {
  if (record.empty()) return argumentError("Empty record for update");
  if (inTableWithName.empty()) return argumentError("Empty table name for update");
  if (columnName.empty()) return argumentError("Empty column name for update");
  if (columnValue.isNull()) return argumentError("Nil column value for update");
  if (!handle_) return closedError("Update record failed. Database not open.");
  std::vector<std::string> assignments;
  for (const auto& [column, value] : record) {
    if (!isBindable(value)) {
      log(4, 34021, "Record has value of unexpected type (update)");
      return argumentError("Failed to bind parameter of unexpected type to update statement");
    }
    assignments.push_back(absl::StrCat(QZMAbslView(column), "=?"));
  }
  std::string sql = absl::StrCat("UPDATE ", QZMAbslView(inTableWithName), " SET ", absl::StrJoin(assignments, ","),
                                 " WHERE ", QZMAbslView(columnName), "=?");
  return writeWithStatement(sql, "execute statement", [&](sqlite3_stmt* statement) -> Status {
    int index = 0;
    for (const auto& entry : record)
      if (Status bound = bindValue(entry.second, statement, ++index, false); !bound) return bound;
    return bindValue(columnValue, statement, ++index, false);
  });
}

Status QZMSqliteStore::updateAllRecordsInTableWithName(std::string_view table, std::string_view columnName,
                                                       const Object& columnValue) {
  if (table.empty()) return argumentError("Empty table name for update");
  if (columnName.empty()) return argumentError("Empty column name for update");
  if (columnValue.isNull()) return argumentError("Nil column value for update");
  if (!handle_) return closedError("Update record failed. Database not open.");
  return runQuery(absl::StrCat("UPDATE ", QZMAbslView(table), " SET ", QZMAbslView(columnName), "=?"), {columnValue},
                  "update all records value");
}

Status QZMSqliteStore::increaseColumn(std::string_view column, std::int64_t byValue, std::string_view inTable,
                                      std::string_view condition, const Values& parameterValues) {
  if (inTable.empty()) return argumentError("Empty table name for increase column");
  if (column.empty()) return argumentError("Empty column name for increase column");
  if (condition.empty()) return argumentError("Empty condition for increase column");
  if (!handle_) return closedError("Increase column failed. Database not open.");
  auto info = columnInfoForTableWithName(inTable);
  if (!info) return info.error();
  auto type = info->find(std::string(column));
  if (type == info->end()) return argumentError("Invalid column or table name");
  if (absl::AsciiStrToUpper(type->second) != "INTEGER") return argumentError("Column type is not integer.");
  return runQuery(absl::StrCat("UPDATE ", QZMAbslView(inTable), " SET ", QZMAbslView(column), " = ",
                               QZMAbslView(column), " + ", byValue, " WHERE ", QZMAbslView(condition)),
                  parameterValues, "increase records value");
}

Status QZMSqliteStore::deleteRecordFromTableWithName(std::string_view table, std::string_view columnName,
                                                     const Object& columnValue) {
  if (table.empty()) return argumentError("Received empty table name for delete record");
  if (columnName.empty()) return argumentError("Received empty column for delete record");
  if (columnValue.isNull()) return argumentError("Received nil value for delete record");
  if (!handle_) return closedError("Delete record failed. Database not open.");
  return executeWithBinding(absl::StrCat("DELETE FROM ", QZMAbslView(table), " WHERE ", QZMAbslView(columnName), "=?"),
                            {columnValue}, "delete record");
}

Result<std::int64_t> QZMSqliteStore::deleteRecordsFromTableWithName(std::string_view table, std::string_view condition,
                                                                    const Values& parameterValues) {
  if (table.empty()) return argumentError("Received empty table name for delete record");
  if (condition.empty()) return argumentError("Received empty condition for delete record");
  if (!handle_) return closedError("Delete records with condition failed. Database not open.");
  // Deletes come one per event at the stored-event limit: the text is built
  // in a buffer kept for it. Nothing that runs the query deletes again.
  deleteText_.assign("DELETE FROM ").append(table).append(" WHERE ").append(condition);
  if (Status deleted = runQuery(deleteText_, parameterValues, "delete records with condition"); !deleted) {
    return deleted.error();
  }
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

Status QZMSqliteStore::deleteAllRecordsFromTableWithName(std::string_view table) {
  if (table.empty()) return argumentError("Received empty table name for delete all records");
  if (!handle_) return closedError("Delete all records failed. Database not open.");
  return runQuery(absl::StrCat("DELETE FROM ", QZMAbslView(table)), {}, "delete all records");
}

namespace {

// The first column of a pragma's first row, or nullopt. Pragmas of the
// connection's own settings touch no file.
std::optional<std::int64_t> connectionPragma(sqlite3* handle, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::optional<std::int64_t> value;
  if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK) {
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

}  // namespace

Status QZMSqliteStore::eraseWith(const std::function<Status()>& wipe) {
  if (!wipe) return argumentError("Received nil erase block");
  if (!handle_) return closedError("Erase failed. Database not open.");
  if (isInTransaction()) return argumentError("Erase cannot run inside a transaction");
  // Where the library's default is to leave deleted rows in the pages they
  // free (SQLite's own default), they would stay readable in the file, and
  // in any copy made of it, until those pages are used again.
  const std::int64_t secureDelete = connectionPragma(handle_, "PRAGMA secure_delete").value_or(0);
  (void)connectionPragma(handle_, "PRAGMA secure_delete = ON");
  Status wiped = wipe();
  if (handle_) {
    (void)connectionPragma(handle_, secureDelete == 2   ? "PRAGMA secure_delete = FAST"
                                    : secureDelete != 0 ? "PRAGMA secure_delete = ON"
                                                        : "PRAGMA secure_delete = OFF");
  }
  if (!wiped) return wiped;
  if (Status given = giveFreePagesBack(); !given && !isRefusedByGate(given.error())) {
    // The wipe itself holds: what it deleted is zeroed, the file is only
    // larger than it need be.
    log(2, 34026, "Failed to give the database's free pages back. Error", given.error());
  }
  return {};
}

Status QZMSqliteStore::giveFreePagesBack() {
  if (!handle_) return closedError("Give free pages back failed. Database not open.");
  auto statement = prepareSQL("VACUUM");
  if (!statement) return statement.error();
  // VACUUM commits without SQLite's commit hook: the gate is asked here, and
  // its end is told as any commit's.
  if (askCommitGate(this) != 0) {
    sqlite3_finalize(*statement);
    return qzm_errorWithCode(3, "Database operation \"give free pages back\" was refused by the process's end",
                             absl::StrCat("give free pages back,", SQLITE_CONSTRAINT_COMMITHOOK, ",A"));
  }
  // Rows keep their contents but may change their row IDs.
  tableChanges_.noteAnyChange();
  if (Status vacuumed = executeStatement(*statement, "give free pages back"); !vacuumed) return vacuumed;
  // VACUUM moves the schema's version on: every statement prepared before
  // would fail once at its next use, far from here, and be rolled back and
  // prepared again, and a rollback tells of changes to every table.
  finalizeCachedStatements();
  tableChanges_.attach(handle_);
  // A write-ahead log (a mode another connection may have set on the file)
  // would still hold the pages as they were before.
  (void)connectionPragma(handle_, "PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

Result<std::vector<QZMSqliteStore::Record>> QZMSqliteStore::recordsForQuery(std::string_view query,
                                                                            const Values& parameterValues) {
  return recordsForQuery(query, parameterValues, RecordFilter(), true);
}

Result<std::vector<QZMSqliteStore::Record>> QZMSqliteStore::recordsForQuery(std::string_view query,
                                                                            const Values& parameterValues,
                                                                            const RecordFilter& withFilter) {
  return recordsForQuery(query, parameterValues, withFilter, false);
}

Result<std::vector<QZMSqliteStore::Record>> QZMSqliteStore::recordsForQuery(std::string_view query,
                                                                            const Values& parameterValues,
                                                                            const RecordFilter& filter,
                                                                            bool keepAll) {
  if (query.empty()) return argumentError("Received empty query for records for query");
  if (!filter && !keepAll) return argumentError("Received empty filter for selecting records");
  if (Status checked = checkSelectQuery(query); !checked) return checked.error();
  return readRecords(query, parameterValues, filter);
}

Status QZMSqliteStore::visitRecordsForQuery(std::string_view query, const Values& parameterValues,
                                            const RecordVisitor& visitor) {
  if (query.empty()) return argumentError("Received empty query for records for query");
  if (!visitor) return argumentError("Received empty filter for selecting records");
  if (Status checked = checkSelectQuery(query); !checked) return checked;
  return stepRecords(query, parameterValues, visitor);
}

Status QZMSqliteStore::visitRowsForQuery(std::string_view query, const Values& parameterValues,
                                         const RowVisitor& visitor) {
  if (query.empty()) return argumentError("Received empty query for records for query");
  if (!visitor) return argumentError("Received empty filter for selecting records");
  if (Status checked = checkSelectQuery(query); !checked) return checked;
  auto statement = statementForQuery(query, parameterValues);
  if (!statement) return statement.error();
  absl::Cleanup cleanUp = [&] { cleanUpStatement(*statement, query); };
  const Row row(*statement);
  beforeStep(*statement);
  for (;;) {
    HeldConnection held(handle_);
    int result = step(*statement);
    if (result == SQLITE_DONE) return {};
    if (result != SQLITE_ROW) return databaseError("query records");
    if (!visitor(row)) return {};
  }
}

Status QZMSqliteStore::checkSelectQuery(std::string_view query) {
  if (!absl::StartsWithIgnoreCase(QZMAbslView(query), "select")) return argumentError("Received invalid select query");
  if (!handle_) return closedError("Query records failed. Database not open.");
  return {};
}

Result<std::vector<QZMSqliteStore::Record>> QZMSqliteStore::readRecords(std::string_view query,
                                                                        const Values& parameterValues,
                                                                        const RecordFilter& filter) {
  std::vector<Record> rows;
  bool sawRow = false;
  Status read = stepRecords(query, parameterValues, [&](Record&& row) {
    sawRow = true;
    if (filter && !filter(rows.size(), row)) return false;
    rows.push_back(std::move(row));
    return true;
  });
  // Rows read before a failure are no answer: the caller would take a part
  // for the whole.
  if (!read) return read.error();
  if (sawRow && rows.empty()) log(4, 34005, "Database contains records that were all filtered out");
  return rows;
}

Status QZMSqliteStore::stepRecords(std::string_view query, const Values& parameterValues,
                                   const RecordVisitor& visitor) {
  auto statement = statementForQuery(query, parameterValues);
  if (!statement) return statement.error();
  absl::Cleanup cleanUp = [&] { cleanUpStatement(*statement, query); };

  // The column names, once per read, in key order, so that each row's
  // dictionary is built by appending; of columns of the same name the later
  // one wins.
  struct Column {
    std::string name;
    int index;
  };
  std::vector<Column> columns;
  bool namesMissing = false;
  const int columnCount = sqlite3_column_count(*statement);
  for (int i = 0; i < columnCount; ++i) {
    const char* name = sqlite3_column_name(*statement, i);
    if (name) {
      columns.push_back({name, i});
    } else {
      namesMissing = true;
    }
  }
  std::stable_sort(columns.begin(), columns.end(), [](const Column& a, const Column& b) { return a.name < b.name; });
  for (std::size_t i = 0; i + 1 < columns.size();) {
    if (columns[i].name == columns[i + 1].name) {
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  auto sameKeys = [&columns](const Record& row) {
    return row.size() == columns.size() &&
           std::equal(row.begin(), row.end(), columns.begin(),
                      [](const auto& entry, const Column& column) { return entry.first == column.name; });
  };

  // A visitor that takes the values but leaves the row's entries lets the
  // next row reuse them, so most rows cost no allocation beyond their values.
  Record row;
  beforeStep(*statement);
  for (;;) {
    {
      HeldConnection held(handle_);
      int result = step(*statement);
      if (result == SQLITE_DONE) return {};
      if (result != SQLITE_ROW) return databaseError("query records");
      if (namesMissing) log(4, 34003, "Failed to get column name");
      const bool reuse = sameKeys(row);
      if (!reuse) row.clear();
      auto slot = row.begin();
      for (const Column& column : columns) {
        if (!reuse) slot = row.emplace_hint(row.end(), column.name, Object());
        if (readColumn(column.index, *statement, slot->second)) {
          ++slot;
        } else {
          log(4, 34004, "Value is nil for column", column.name);
          slot = row.erase(slot);
        }
      }
    }
    if (!visitor(std::move(row))) return {};
  }
}

Result<std::optional<Object>> QZMSqliteStore::numberForQuery(std::string_view query, const Values& parameterValues) {
  if (query.empty()) return argumentError("Received empty query to get numeric result");
  if (!handle_) return closedError("Query numeric result failed. Database not open.");
  auto statement = statementForQuery(query, parameterValues);
  if (!statement) return statement.error();
  absl::Cleanup cleanUp = [&] { cleanUpStatement(*statement, query); };
  beforeStep(*statement);
  if (step(*statement) != SQLITE_ROW) return databaseError("query numeric result");
  switch (sqlite3_column_type(*statement, 0)) {
    case SQLITE_NULL: return std::optional<Object>();
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return valueAtColumn(0, *statement);
    default: return argumentError("Found result that was not numeric");
  }
}

Result<std::int64_t> QZMSqliteStore::rowCountForTableWithName(std::string_view table) {
  return rowCountForTableWithName(table, {}, Object());
}

Result<std::int64_t> QZMSqliteStore::rowCountForTableWithName(std::string_view table, std::string_view columnName,
                                                              const Object& columnValue) {
  if (table.empty()) return argumentError("Received empty table name for row count");
  if (!handle_) return closedError("Row count failed. Database not open.");
  std::string query = absl::StrCat("SELECT count(1) FROM ", QZMAbslView(table));
  Values values;
  if (!columnName.empty() && !columnValue.isNull()) {
    absl::StrAppend(&query, " WHERE ", QZMAbslView(columnName), "=?");
    values.push_back(columnValue);
  }
  auto count = numberForQuery(query, values);
  if (!count) return count.error();
  return count->has_value() ? (*count)->int64Value() : 0;
}

Status QZMSqliteStore::performTransactionWithError(const TransactionBlock& block) {
  if (!block) return argumentError("Received nil transaction block");
  if (!handle_) return closedError("Database not open");
  // A transaction of its own neither joins the batch nor nests in it.
  if (batchOpen_ && !inBatchTransaction_) endBatchBeforeWrite(nullptr);
  if (Status begun = beginTransaction(); !begun) return transactionError("Failed to begin transaction");
  // A failure SQLite answered by rolling back the whole transaction (a full
  // disk or an I/O error, say) leaves nothing to roll back.
  auto rollBack = [&] {
    if (sqlite3_get_autocommit(handle_) == 0) return rollbackTransaction().ok();
    tableChanges_.noteTransactionEnded();
    return true;
  };
  if (std::optional<Error> failed = runTransactionBlock(block, rollBack)) return *failed;
  Status ended;
  try {
    ended = endTransaction();
  } catch (const std::bad_alloc&) {
    // Memory ran out on the way to the commit: undone, so that no
    // transaction is left open to refuse every later one, and the failure
    // goes on to refuse what the block wrote.
    if (sqlite3_get_autocommit(handle_) == 0) (void)rollBack();
    throw;
  }
  if (!ended) {
    // Left open, the transaction would make every later BEGIN fail. A commit
    // the gate refused was rolled back by SQLite itself.
    auto undo = [&] {
      if (sqlite3_get_autocommit(handle_) == 0 && !rollbackTransaction()) log(1, 34011, "Failed to rollback transaction");
    };
    return transactionErrorThenUndo("Failed to end transaction", undo);
  }
  return {};
}

std::optional<Error> QZMSqliteStore::runTransactionBlock(const TransactionBlock& block,
                                                         const std::function<bool()>& rollBack) {
  bool commit = false;
  try {
    commit = block();
  } catch (...) {
    if (!rollBack()) log(1, 34009, "Failed to rollback transaction after exception");
    throw;
  }
  if (commit) return std::nullopt;
  // The error is read before the rollback sets SQLite's anew; made with no
  // memory, the transaction is undone all the same: left open, it would
  // refuse every later one.
  Error error;
  try {
    error = transactionError("Transaction failed");
  } catch (const std::bad_alloc&) {
    if (!rollBack()) log(1, 34011, "Failed to rollback transaction after exception");
    throw;
  }
  if (!rollBack()) log(1, 34011, "Failed to rollback transaction");
  return error;
}

Status QZMSqliteStore::performTransactionInBatch(const TransactionBlock& block) {
  if (!block) return argumentError("Received nil transaction block");
  if (!handle_) return closedError("Database not open");
  // Transactions do not nest, in a batch or out of one.
  if (isInTransaction()) return transactionError("Failed to begin transaction");
  if (!batchOpen_) {
    if (Status begun = beginTransaction(); !begun) return transactionError("Failed to begin transaction");
    batchOpen_ = true;
  }
  if (!runJoinedStatement(kSavepointJoined)) {
    Error error = transactionError("Failed to begin transaction");
    if (sqlite3_get_autocommit(handle_) != 0) loseBatch();
    return error;
  }
  inBatchTransaction_ = true;
  // Undoes the joined transaction's writes, and tells of the batch when
  // SQLite already undid it whole.
  auto rollBack = [&] {
    inBatchTransaction_ = false;
    if (sqlite3_get_autocommit(handle_) != 0) {
      loseBatch();
      return true;
    }
    // Its rows come back without the change hook hearing of it.
    tableChanges_.noteAnyChange();
    const bool undone = runControlStatement("ROLLBACK TO joined") && runJoinedStatement(kReleaseJoined);
    if (!undone && sqlite3_get_autocommit(handle_) != 0) loseBatch();
    return undone;
  };
  // A batch SQLite rolled back is no failed rollback: it is told as lost.
  if (std::optional<Error> failed = runTransactionBlock(block, rollBack)) return *failed;
  if (sqlite3_get_autocommit(handle_) != 0 || !runJoinedStatement(kReleaseJoined)) {
    return transactionErrorThenUndo("Failed to end transaction", [&] { (void)rollBack(); });
  }
  inBatchTransaction_ = false;
  return {};
}

Status QZMSqliteStore::endBatch() {
  if (!batchOpen_ || inBatchTransaction_) return {};
  batchOpen_ = false;
  if (!handle_ || sqlite3_get_autocommit(handle_) != 0) {
    loseBatch();
    return transactionError("Failed to end transaction");
  }
  // No memory for what goes in with the commit undoes the batch, told as
  // lost: left open, its transaction would refuse every later one, and the
  // events written after it would be lost uncounted.
  bool written = false;
  try {
    written = !batchHooks_.beforeCommit || batchHooks_.beforeCommit();
    if (written && batchHooks_.willCommit) batchHooks_.willCommit();
  } catch (const std::bad_alloc&) {
    written = false;
  }
  tableChanges_.noteTransactionEnded();
  const bool committed = written && runControlStatement("END TRANSACTION");
  if (committed) {
    if (batchHooks_.ended) batchHooks_.ended(BatchEnd::kCommitted);
    return {};
  }
  // Read before the rollback, which sets SQLite's error anew, and with no
  // allocation that could leave the transaction open.
  const bool refused = written && isRefusedByGateCode(sqlite3_extended_errcode(handle_));
  // SQLite rolls back a commit the gate refused, and most failed ones.
  auto undo = [&] {
    if (sqlite3_get_autocommit(handle_) == 0 && !runControlStatement("ROLLBACK")) {
      log(1, 34011, "Failed to rollback transaction");
    }
    tableChanges_.noteAnyChange();
    if (batchHooks_.ended) batchHooks_.ended(refused ? BatchEnd::kRefused : BatchEnd::kLost);
  };
  return transactionErrorThenUndo("Failed to end transaction", undo);
}

void QZMSqliteStore::endBatchBeforeWrite(sqlite3_stmt* held) {
  if (endBatch() || !batchHooks_.lostToWrite) return;
  sqlite3_stmt* const before = std::exchange(heldStatement_, held);
  absl::Cleanup release = [&] { heldStatement_ = before; };
  batchHooks_.lostToWrite();
}

void QZMSqliteStore::loseBatch() {
  batchOpen_ = false;
  inBatchTransaction_ = false;
  tableChanges_.noteTransactionEnded();
  tableChanges_.noteAnyChange();
  if (batchHooks_.ended) batchHooks_.ended(BatchEnd::kLost);
}

namespace {

// The SQLite code of an SDK error, the middle part of the monitor context
// "operation,code,A|NA" that databaseError writes; nullopt for any other.
std::optional<int> sqliteCodeOfError(const foundation::Error& error) {
  std::string context = QZMMonitorContextOfError(error);
  if (error.code != 3 || context.empty()) return std::nullopt;
  auto last = context.rfind(',');
  auto before = last == std::string::npos || last == 0 ? std::string::npos : context.rfind(',', last - 1);
  if (before == std::string::npos) return std::nullopt;
  int code = 0;
  if (!absl::SimpleAtoi(absl::string_view(context).substr(before + 1, last - before - 1), &code)) return std::nullopt;
  return code;
}

}  // namespace

bool QZMSqliteStore::isBusyFailure(const foundation::Error& error) {
  auto code = sqliteCodeOfError(error);
  return code && ((*code & 0xff) == SQLITE_BUSY || (*code & 0xff) == SQLITE_LOCKED);
}

bool QZMSqliteStore::isRefusedByGate(const foundation::Error& error) {
  auto code = sqliteCodeOfError(error);
  return code && isRefusedByGateCode(*code);
}

bool QZMSqliteStore::isVerdictAgainstFile(const foundation::Error& error) {
  if (error.code == 2 && QZMMonitorContextOfError(error) == kUnusableTableContext) return true;
  auto code = sqliteCodeOfError(error);
  return code && isDamage(*code);
}

bool QZMSqliteStore::isPassingFailure(const foundation::Error& error) {
  auto found = sqliteCodeOfError(error);
  if (!found) return false;
  const int code = *found;
  switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

std::string QZMSqliteStore::escapedLikePattern(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (c == '!' || c == '_' || c == '%') pattern += '!';
    pattern += c;
  }
  return pattern;
}
