// The one access layer between the SDK and an SQLite database file. It opens
// the file (creating its folder), checks its integrity and mends a damaged
// file or keeps it aside, creates and migrates tables from column
// descriptions, and reads and writes records (column name -> value) with a
// cache of prepared statements and exclusive transactions. Readers that know
// their columns read rows by position instead, and writers that do may hand
// over the values alone.
//
// Speed: a statement with placeholders (every record write) or without a
// WHERE is prepared once and kept; a run of writes of the same shape keeps
// its statement at hand without looking the text up again; record values
// are bound without a copy; reads build one row at a time, reusing its
// entries when the reader left them in place, and hold the connection once
// per row rather than once per column.
//
// Values: data is bound as a BLOB (without a copy), a floating number as
// REAL, any other number as INTEGER, text as TEXT, null as NULL; anything
// else is refused. Reads give back integers, doubles, text, data and null;
// a zero-length TEXT or BLOB reads as nothing and is left out of its row.
//
// Errors are SDK errors: code 1 a bad argument, 2 a closed database or an
// unusable table, 3 an SQLite failure (with the operation, SQLite's code and
// message, and a monitor context "operation,code,A|NA").
//
// Not thread-safe: cached statements carry state between uses, so each owner
// keeps its store on one serial queue.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "measurement/foundation/QZMSqliteTableChanges.h"
#include "measurement/foundation/QZMSqliteWaiting.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

class QZMSqliteStore {
 public:
  // A row or a record to write: column name -> value.
  using Record = foundation::Dictionary;
  // Bound to the "?" placeholders in order.
  using Values = foundation::Array;
  // Ordered (column name, type declaration) pairs. In an elementary list the
  // pseudo-name "PRIMARY KEY" with a declaration such as "(a, b)" declares
  // the table key; it is written after the columns and is no column.
  using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Column name -> new type declaration.
  using ModifyColumnInfo = std::map<std::string, std::string>;
  // Ordered (column name, ALTER TABLE statement that adds it) pairs.
  using AddOnColumns = std::vector<std::pair<std::string, std::string>>;
  // Gets the number of rows kept so far and the next row; false ends the
  // read without keeping that row.
  using RecordFilter = std::function<bool(std::size_t keptCount, const Record& row)>;
  // Takes each row of a read in turn; false ends the read.
  using RecordVisitor = std::function<bool(Record&& row)>;

  // One row of a read, its columns by their position in the query's result,
  // read straight from the statement. Valid only inside the visitor it is
  // handed to, and so are the texts and bytes it gives.
  class Row {
   public:
    int columnCount() const { return sqlite3_column_count(statement_); }
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int column) const { return sqlite3_column_type(statement_, column); }
    // SQLite's conversions apply to a column of another type.
    std::int64_t int64Value(int column) const { return sqlite3_column_int64(statement_, column); }
    double doubleValue(int column) const { return sqlite3_column_double(statement_, column); }
    // Empty for NULL as for a zero-length value.
    std::string_view text(int column) const;
    std::span<const std::uint8_t> blob(int column) const;
    // The value as a name-keyed row holds it; nullopt for a zero-length TEXT
    // or BLOB.
    std::optional<foundation::Object> value(int column) const { return valueAtColumn(column, statement_); }

   private:
    friend class QZMSqliteStore;
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3_stmt* statement_;
  };
  // Takes each row of a positional read in turn; false ends the read.
  using RowVisitor = std::function<bool(const Row& row)>;
  // Returns whether the transaction commits.
  using TransactionBlock = std::function<bool()>;

  static constexpr const char* kPrimaryKeyColumnName = "PRIMARY KEY";

  // Opens or creates the file. A file that fails its integrity check is
  // mended: its indexes rebuilt when that makes it sound, else its readable
  // rows copied into a fresh file that takes its place. What cannot be
  // mended is moved aside (moveDatabaseFilesAside) and replaced by an empty
  // file, once.
  static foundation::Result<std::shared_ptr<QZMSqliteStore>> initWithDatabasePath(const std::string& path);
  ~QZMSqliteStore();
  QZMSqliteStore(const QZMSqliteStore&) = delete;
  QZMSqliteStore& operator=(const QZMSqliteStore&) = delete;

  // Finalizes the cached statements and closes the connection; a closed
  // store refuses every operation and is never reopened.
  void closeDatabase();
  // Closes, then removes the file and any journal left beside it; a missing
  // file counts as removed.
  bool closeAndDeleteDatabase();
  // Removes a closed database's file and journals; a missing file counts as
  // removed.
  static foundation::Status deleteDatabaseFilesAtPath(const std::string& path);
  // Renames a closed database's file to <path>.corrupt (.corrupt.2 and so on
  // when taken: an earlier copy is never written over), its journals with
  // it, and gives the new name.
  static foundation::Result<std::string> moveDatabaseFilesAside(const std::string& path);
  sqlite3* sqliteHandle() const { return handle_; }
  const std::string& databasePath() const { return databasePath_; }

  // What the process lets every connection of every store do with its file,
  // asked on the thread that does it. Set once per process; until then every
  // commit goes ahead and every wait runs its course.
  struct CommitGate {
    // Before a commit (a transaction's end, or a write outside one), once
    // it holds the file for writing and before it writes: false rolls it
    // back, and the write fails with code 3 and SQLite's code
    // SQLITE_CONSTRAINT_COMMITHOOK.
    bool (*mayCommit)() = nullptr;
    // Once a commit that mayCommit let go on is over: durable (on disk, as
    // the next open finds it), or not (it failed, and its rows are rolled
    // back). Between the two the commit is under way.
    void (*commitEnded)(bool durable) = nullptr;
    // Before each wait for a lock another connection holds: false ends the
    // wait, and the statement fails busy.
    bool (*mayWait)() = nullptr;
  };
  static void setCommitGate(const CommitGate& gate);

  // A file another connection or process holds is waited for, statement by
  // statement, for as long as it is held and the gate's mayWait lets the
  // wait go on. Tests may bound each wait (seconds; 0 for none), past which
  // the statement fails busy.
  static void setBusyWaitLimitForTests(double seconds);
  // While in scope, the first wait for another connection's lock on this
  // thread calls the notice (once, before it waits). Scopes nest.
  class FirstWaitNotice {
   public:
    explicit FirstWaitNotice(std::function<void()> notice);
    ~FirstWaitNotice();
    FirstWaitNotice(const FirstWaitNotice&) = delete;
    FirstWaitNotice& operator=(const FirstWaitNotice&) = delete;

   private:
    std::function<void()> notice_;
    std::function<void()>* const outer_;
  };
  // The gate asks about this store's commits unless its owner's opening work
  // is under way: making and checking the tables is the file's own upkeep,
  // which the process's end has no reason to refuse, and a refused one would
  // look like a schema that cannot be made.
  void setCommitsGated(bool gated) { commitsGated_ = gated; }
  bool areCommitsGated() const { return commitsGated_; }
  // Called on a store's thread before each statement is stepped, with the
  // store's file, and before each wait for another connection's lock.
  static void setBeforeStepForTests(void (*beforeStep)(const std::string& databasePath, sqlite3_stmt* statement));
  static void setBeforeBusyWaitForTests(void (*beforeWait)());
  // Stores opened from then on commit as SQLite's defaults do (the journal's
  // deletion not synced), for the benchmark that weighs what the durable
  // commit costs; false restores it.
  static void setDefaultSynchronousForTests(bool useDefault);

  // ---- Schema ----

  // Ensures the table, then rebuilds it when a modified column's declared
  // type differs from the file's.
  foundation::Status ensureTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo, const ModifyColumnInfo& modifyColumnInfo);
  // Creates the table when missing, adds missing add-on columns and
  // validates it.
  foundation::Status ensureTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo);
  foundation::Status ensureTableWithName(std::string_view table, std::string_view createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const AddOnColumns& addOnColumns);
  // Valid when every required column is there (missing add-on columns are
  // added) and every other column is nullable.
  foundation::Status validateTableWithName(std::string_view table, const std::vector<std::string>& requiredColumnNames,
                                           const AddOnColumns& addOnColumns);
  // Rebuilds the table through "<table>_old" when its declared types differ
  // from the description, keeping every row and its row id.
  foundation::Status ensureSchemaOfTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                                 const ColumnInfo& addOnColumnInfo);
  foundation::Result<bool> tableExists(std::string_view table);
  // Column names in table order; empty for a missing table.
  foundation::Result<std::vector<std::string>> columnsForTableWithName(std::string_view table);
  // Column name -> declared type.
  foundation::Result<std::map<std::string, std::string>> columnInfoForTableWithName(std::string_view table);
  foundation::Status dropTableWithName(std::string_view table);
  foundation::Status renameTable(std::string_view oldName, std::string_view toName);
  // Copies every row, column by column name (the destination's columns that
  // the source has) with its row id.
  foundation::Status copyContentsFromTable(std::string_view source, std::string_view toTable);
  foundation::Status createEmptyTable(std::string_view newName, std::string_view fromTable);

  // ---- Records ----

  // INSERT OR REPLACE of the record's columns.
  foundation::Status upsertRecord(const Record& record, std::string_view inTableWithName);
  // upsertRecord of the record {columns[i]: values[i]}, without the record:
  // the columns in the order the values come, each named once.
  foundation::Status upsertValues(std::string_view inTableWithName, std::span<const std::string_view> columns,
                                  std::span<const foundation::Object> values);
  // Runs a write of the caller's own text (an UPDATE, say) with the values
  // bound to its placeholders in order; its statement is kept for the next
  // run, so a row written at every event costs no record and no new text.
  // Values of a kind a record cannot hold are refused, and so is any
  // number of values but one per placeholder.
  foundation::Status writeValues(std::string_view sql, std::span<const foundation::Object> values);
  // The same for a write whose values are all integers; `operation` names it
  // in the error of a failed step.
  foundation::Status writeIntegers(std::string_view sql, std::span<const std::int64_t> values,
                                   std::string_view operation = "execute statement");
  // writeIntegers of a DELETE: the number of rows it deleted.
  foundation::Result<std::int64_t> deleteWithIntegers(std::string_view sql, std::span<const std::int64_t> values);
  // Sets the record's columns in the rows where column = value; no matching
  // row is still success. A null value counts as no value.
  foundation::Status updateRecord(const Record& record, std::string_view inTableWithName, std::string_view columnName,
                                  const foundation::Object& columnValue);
  foundation::Status updateAllRecordsInTableWithName(std::string_view table, std::string_view columnName,
                                                     const foundation::Object& columnValue);
  // Adds the value to an INTEGER column in the rows matching the condition.
  foundation::Status increaseColumn(std::string_view column, std::int64_t byValue, std::string_view inTable,
                                    std::string_view condition, const Values& parameterValues);
  foundation::Status deleteRecordFromTableWithName(std::string_view table, std::string_view columnName,
                                                   const foundation::Object& columnValue);
  // The number of rows deleted.
  foundation::Result<std::int64_t> deleteRecordsFromTableWithName(std::string_view table, std::string_view condition,
                                                                  const Values& parameterValues);
  foundation::Status deleteAllRecordsFromTableWithName(std::string_view table);
  // Runs the wipe (the caller's deletes, in a transaction of its own) so
  // that nothing it deletes can be read back from the database's files,
  // whatever the library's defaults: the pages the deletes free are
  // overwritten with zeros, and once the wipe has committed the file gives
  // its free pages back (it shrinks to what it still holds) and leaves no
  // write-ahead log behind. Other connections go on with the same file.
  // Only the wipe fails the call; free pages that could not be given back
  // (the gate refused it, the disk is full) stay in the file, zeroed,
  // logged unless the gate refused it.
  foundation::Status eraseWith(const std::function<foundation::Status()>& wipe);
  // Rows of a SELECT query in order; a step error fails the whole query.
  foundation::Result<std::vector<Record>> recordsForQuery(std::string_view query, const Values& parameterValues,
                                                          const RecordFilter& withFilter);
  foundation::Result<std::vector<Record>> recordsForQuery(std::string_view query, const Values& parameterValues);
  // The rows of a SELECT query in order, each handed to the visitor as it is
  // read; a step error fails the read (after the rows before it were seen).
  foundation::Status visitRecordsForQuery(std::string_view query, const Values& parameterValues,
                                          const RecordVisitor& visitor);
  // As visitRecordsForQuery, each row by column position. The connection is
  // held while the visitor runs: it must not wait for another thread that
  // uses this store.
  foundation::Status visitRowsForQuery(std::string_view query, const Values& parameterValues,
                                       const RowVisitor& visitor);
  // The first column of the first row: a number, or nullopt for NULL.
  foundation::Result<std::optional<foundation::Object>> numberForQuery(std::string_view query,
                                                                       const Values& parameterValues);
  foundation::Result<std::int64_t> rowCountForTableWithName(std::string_view table);
  // Counts the rows where column = value.
  foundation::Result<std::int64_t> rowCountForTableWithName(std::string_view table, std::string_view columnName,
                                                            const foundation::Object& columnValue);
  // Runs the block in one BEGIN EXCLUSIVE transaction: true commits, false
  // rolls back; a block that throws is rolled back and the exception goes on
  // to the caller. Transactions do not nest.
  foundation::Status performTransactionWithError(const TransactionBlock& block);

  // ---- Batches ----
  //
  // A batch holds the file across many transactions of its callers, so that
  // they reach the disk in one commit: the first transaction that joins it
  // begins its exclusive transaction, each joining transaction runs as a
  // savepoint inside it (its block's false rolls back its own writes
  // alone), and endBatch commits it. Anything else that writes, or begins a
  // transaction of its own, ends the batch first; reads join it. A failure
  // that makes SQLite roll back the whole transaction (some I/O errors, a
  // failed commit) loses the batch: every write of it is undone, the file
  // is as it was before the batch, and the hooks say so.
  enum class BatchEnd {
    kCommitted,
    // The gate refused the commit: rolled back, nothing failed.
    kRefused,
    // Rolled back by a failure.
    kLost,
  };
  struct BatchHooks {
    // On the committing thread, right before the batch's commit.
    std::function<void()> willCommit;
    // Once the batch is over, however it ended.
    std::function<void(BatchEnd)> ended;
    // Inside the batch's transaction, once its last joined transaction is
    // over and before willCommit: writes what the batch kept back for its
    // end. False loses the batch, as a failed commit does.
    std::function<bool()> beforeCommit;
    // A write that had not joined the batch ended it, and the batch did not
    // commit: called before that write goes on, so that what the batch held
    // can be written again ahead of it.
    std::function<void()> lostToWrite;
  };
  void setBatchHooks(BatchHooks hooks) { batchHooks_ = std::move(hooks); }
  // As performTransactionWithError, joining the open batch or opening one.
  foundation::Status performTransactionInBatch(const TransactionBlock& block);
  bool isBatchOpen() const { return batchOpen_; }
  // Whether another process waits for the file.
  bool isFileWantedByAnother() const { return waiting_.isWantedByAnother(); }
  // Commits the open batch, if any: ok when there was none or it committed.
  foundation::Status endBatch();

  // A count that moves whenever rows of the table may have changed: at each
  // row written or deleted through this store, at whatever escapes a
  // row-by-row count (a rolled-back transaction, a table emptied at once,
  // raw SQL, a reopened file), and at each commit by another connection or
  // process on the file. While it stays put the table is as it was, so a
  // reader may keep what it learnt of it. Counting starts at the table's
  // first call.
  std::uint64_t changeCountOfTable(std::string_view table);
  // A literal naming a table, whose count is then found by where it lies.
  void noteLastingTableName(std::string_view table) { tableChanges_.noteLastingName(table); }
  // Between these, counts asked outside a transaction share one look at
  // other connections' commits (see QZMSqliteTableChanges), and the reads
  // made outside a transaction share one transaction, so one hold of the
  // file's lock instead of one each. It begins as every transaction of the
  // store does, exclusive, so a transaction begun in the look goes on from
  // it rather than taking the lock again: an event's reads and its write
  // hold the file once, in one exclusive transaction. A write outside a
  // transaction first ends the look's transaction, so it commits at once as
  // anywhere else. Other connections can neither read nor commit while the
  // look holds the file; when one holds it, the look reads without a
  // transaction. Looks nest; the outermost one's end ends the transaction.
  // A look that only reads begins its transaction deferred instead, so other
  // connections read beside it; a transaction begun in it takes the file
  // anew, exclusively.
  enum class LookIntent { kReadThenWrite, kReadOnly };
  void openSharedLook(LookIntent intent = LookIntent::kReadThenWrite);
  void closeSharedLook(LookIntent intent = LookIntent::kReadThenWrite);
  // Whether a transaction of this store's callers is open (a look's read
  // transaction is none, nor is a batch between its transactions).
  bool isInTransaction() const;
  // Tells this store from every other of the process, before or after it.
  std::uint64_t serialNumber() const { return serialNumber_; }

  // Whether the error is an SQLite failure that may pass (the file busy or
  // locked by another connection, the disk full, an I/O error, no access
  // now): the file itself may be sound and must not be given up for it.
  static bool isPassingFailure(const foundation::Error& error);
  // Whether the error is SQLite's own verdict against the file (damaged, not
  // a database) or a table the file holds in a form the SDK cannot use: the
  // only failures for which a file is ever set aside. Busy, locked,
  // interrupted, refused by the gate or any other failure says nothing
  // against the file.
  static bool isVerdictAgainstFile(const foundation::Error& error);
  // Whether the error is an SQLite failure because another connection held
  // the file (busy or locked) and the wait for it was ended.
  static bool isBusyFailure(const foundation::Error& error);
  // Whether the gate refused what failed: a commit it rolled back, or a wait
  // for another connection it ended. The file keeps what it held, as the
  // next open expects it; nothing is lost and nothing failed, so nothing
  // tells of a failure.
  static bool isRefusedByGate(const foundation::Error& error);

  // A LIKE pattern that matches the text literally, for use with
  // ESCAPE '!' ("a_b%" becomes "a!_b!%").
  static std::string escapedLikePattern(std::string_view text);

  // ---- Lower layer ----

  // A new statement, never cached; the caller finalizes it (or hands it to
  // executeSQLStatement).
  foundation::Result<sqlite3_stmt*> prepareSQL(std::string_view sql);
  foundation::Status executeSQL(std::string_view sql);
  // Steps once and always finalizes; succeeds when no row comes back.
  foundation::Status executeSQLStatement(sqlite3_stmt* statement);
  // A statement with the values bound, from the cache when the query has
  // placeholders or no WHERE; hand it back with cleanUpStatement.
  foundation::Result<sqlite3_stmt*> statementForQuery(std::string_view query);
  foundation::Result<sqlite3_stmt*> statementForQuery(std::string_view query, const Values& parameterValues);
  // Resets a cached statement for its next use; finalizes any other.
  void cleanUpStatement(sqlite3_stmt* statement, std::string_view forQuery);
  foundation::Status bindValues(const Values& values, sqlite3_stmt* toStatement);
  // The column's value; nullopt for a zero-length TEXT or BLOB.
  static std::optional<foundation::Object> valueAtColumn(int column, sqlite3_stmt* forStatement);
  foundation::Status beginTransaction();
  foundation::Status endTransaction();
  foundation::Status rollbackTransaction();
  // The rows the last INSERT, UPDATE or DELETE changed (0 without a
  // connection).
  std::int64_t rowsChangedByLastStatement() const { return handle_ ? sqlite3_changes64(handle_) : 0; }
  // The row ID of the last row inserted (0 without a connection).
  std::int64_t lastInsertRowID() const { return handle_ ? sqlite3_last_insert_rowid(handle_) : 0; }
  // SQLite's last message; nullopt (logged) without a connection.
  std::optional<std::string> lastErrorMessage() const;

  explicit QZMSqliteStore(std::string databasePath);

 private:
  foundation::Status openAndValidateDatabase();
  // Mends a damaged file in place or replaces it by a sound copy of its
  // readable rows; true when the path now holds a sound file.
  bool repairDamagedDatabase();
  // Closes, then moves the file aside (logged); a missing file counts.
  bool closeAndMoveAsideDatabase();
  foundation::Status validateDatabase();
  // The SDK error for a failed SQLite call.
  foundation::Error databaseError(std::string_view operation) const;
  // A code-3 error with its own words and the SQLite context.
  foundation::Error transactionError(std::string_view description) const;
  foundation::Error transactionErrorThenUndo(std::string_view description, const std::function<void()>& undo) const;
  // Runs a transaction's block, rolling back when it throws or answers
  // false; the failure to return, if any.
  std::optional<foundation::Error> runTransactionBlock(const TransactionBlock& block,
                                                       const std::function<bool()>& rollBack);
  // Steps a statement of the cache once, expecting no row.
  foundation::Status runQuery(std::string_view query, const Values& values, std::string_view operation);
  // Steps once and finalizes; a row or an error fails with the operation.
  foundation::Status executeStatement(sqlite3_stmt* statement, std::string_view operation);
  // The public reads' checks; keepAll stands for a filter that keeps every row.
  foundation::Result<std::vector<Record>> recordsForQuery(std::string_view query, const Values& parameterValues,
                                                          const RecordFilter& filter, bool keepAll);
  foundation::Status checkSelectQuery(std::string_view query);
  // Rows of any query that returns rows (PRAGMA included); no filter keeps all.
  foundation::Result<std::vector<Record>> readRecords(std::string_view query, const Values& parameterValues,
                                                      const RecordFilter& filter);
  // Builds each row of any query that returns rows and hands it over.
  foundation::Status stepRecords(std::string_view query, const Values& parameterValues, const RecordVisitor& visitor);
  foundation::Status executeWithBinding(const std::string& sql, const Values& values, std::string_view operation);
  // The cached statement for the text when it is free, else a new one (kept
  // in the cache when cacheable, that is with placeholders or without a
  // WHERE, and none is cached yet).
  foundation::Result<sqlite3_stmt*> reusableStatement(std::string_view sql, bool hasPlaceholders);
  // Binds through the callback and steps a cached statement once, expecting
  // no row.
  foundation::Status writeWithStatement(std::string_view sql, std::string_view operation,
                                        const std::function<foundation::Status(sqlite3_stmt*)>& bind);
  // valueAtColumn into an existing value; false (the value untouched) for
  // a zero-length TEXT or BLOB.
  static bool readColumn(int column, sqlite3_stmt* statement, foundation::Object& into);
  // Text is copied unless the value outlives the statement's use.
  foundation::Status bindValue(const foundation::Object& value, sqlite3_stmt* toStatement, int index,
                               bool copyText = true);

  // Looks texts up without making a string of them.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  const std::string databasePath_;
  const std::uint64_t serialNumber_;
  sqlite3* handle_ = nullptr;
  QZMSqliteTableChanges tableChanges_;
  // Whether the last failed open found the file damaged (and so replaceable).
  bool lastDamage_ = false;
  bool commitsGated_ = true;
  // A code-2 error for a table the file holds in a form the SDK cannot use.
  static foundation::Error unusableTableError(std::string description);
  using StatementCache = std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;
  StatementCache statementCache_;
  // The cache's entry for the text, or nullptr.
  StatementCache::value_type* cachedStatementEntry(std::string_view sql);
  // The entries last found, by where their texts lay: callers pass the same
  // few fixed texts at every event, and comparing a text costs less than
  // hashing it. Entries stay where they are until the cache is emptied.
  struct RecentText {
    const char* data = nullptr;
    std::size_t size = 0;
    StatementCache::value_type* entry = nullptr;
  };
  std::array<RecentText, 8> recentTexts_{};
  std::size_t nextRecentText_ = 0;
  // The statements of statementCache_: whether one is kept is asked after
  // every use, and a pointer is quicker to look up than its text.
  std::unordered_set<sqlite3_stmt*> cachedStatements_;
  // The text of the last upsert, what it was made for and its cached
  // statement (nullptr until the first write, and after a close).
  struct UpsertText {
    std::string table;
    std::vector<std::string> columns;
    std::string sql;
    sqlite3_stmt* statement = nullptr;
  };
  UpsertText lastUpsert_;
  // Before a statement's first step: a read in a shared look joins its
  // transaction, anything else ends that transaction first.
  void beforeStep(sqlite3_stmt* statement);
  void beginLookTransaction();
  void endLookTransaction();
  // Steps a statement of the cache that returns no row, as it is.
  bool runControlStatement(std::string_view sql);
  // The savepoint every joined transaction opens and releases, twice per
  // event of a batch: its statements are kept at hand, found in the cache
  // once (nullptr until then, and after a close).
  enum JoinedStatement { kSavepointJoined, kReleaseJoined };
  bool runJoinedStatement(JoinedStatement which);
  std::array<sqlite3_stmt*, 2> joinedStatements_{};
  // Every step of the store: sqlite3_step, then the end of a commit it made.
  int step(sqlite3_stmt* statement);
  // The transaction opened for a shared look is open, and whether it began
  // exclusive.
  bool lookTransaction_ = false;
  bool lookExclusive_ = false;
  // Open looks that lead to a write.
  int writingLooks_ = 0;
  // What this store says of its waits for the file, and hears of others'.
  QZMSqliteWaiting waiting_;
  // SQLite's busy handler: whether to try the lock again.
  static int waitForTheFile(void* store, int attempt);
  // The batch's exclusive transaction is open, and a transaction that
  // joined it is under way as a savepoint.
  bool batchOpen_ = false;
  bool inBatchTransaction_ = false;
  BatchHooks batchHooks_;
  // The batch was rolled back under it: the hooks hear it once.
  void loseBatch();
  // Ends the batch ahead of a write that did not join it. The write's
  // statement, bound already, is held from the cache meanwhile: the hooks
  // may write with the same text.
  void endBatchBeforeWrite(sqlite3_stmt* held);
  sqlite3_stmt* heldStatement_ = nullptr;
  bool isStatementInUse(sqlite3_stmt* statement) const {
    return statement == heldStatement_ || sqlite3_stmt_busy(statement);
  }
  // VACUUM and a checkpoint that empties any write-ahead log, outside a
  // transaction.
  foundation::Status giveFreePagesBack();
  void finalizeCachedStatements();
  // Binds every placeholder through bindAll (SQLite's code of the first
  // binding that failed, else SQLITE_OK) and steps the last upsert's
  // statement once.
  template <class BindAll>
  foundation::Status writeUpsert(const BindAll& bindAll);
  // Makes the last upsert's text the one for the table and columns.
  void prepareUpsertText(std::string_view table, std::span<const std::string_view> columns);
  // The text of the last deleteRecordsFromTableWithName.
  std::string deleteText_;
};
