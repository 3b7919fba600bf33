/*
 * Describes the measurement database's tables as plain data. makeSchema lists each table by its
 * name constant, followed by three column lists of name and SQL type. The first list holds the
 * core columns, including primary keys. The second list's columns all allow NULL. The third list
 * is filled only by the raw events table, which names timestamp again there with a REAL type. Both
 * filter tables take their composite key from audienceFilterKey. QZMMeasurementDatabaseSchema
 * builds the whole list on its first call and then hands every caller a reference to that one
 * copy.
 */
#include "measurement/foundation/QZMDatabaseSchema.h"

#include "absl/strings/str_format.h"

namespace {

// The two filter tables are keyed by audience and filter together.
std::pair<std::string, std::string> audienceFilterKey() {
  // Yields the pair of the store's primary-key column name and "(audience_id, filter_id)". It sits
  // among a table's columns so that both filter tables get one key over the two columns together.
  // audience_id and filter_id must still appear as columns of their own, as both tables list them.
  return {QZMSqliteStore::kPrimaryKeyColumnName, absl::StrFormat("(%s, %s)", "audience_id", "filter_id")};
}

// Builds a fresh vector on every call. Since it sits in an anonymous namespace, only
// QZMMeasurementDatabaseSchema below calls it, and only once.
std::vector<QZMTableDescription> makeSchema() {
  return {
      {kQZMAppMetadataTable,
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"}},
       {}},
      {kQZMRawEventsMetadataTable,
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {kQZMRawEventsTable,
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {kQZMEventsTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {kQZMUserAttributesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {kQZMQueueTable,
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       // What the bundle takes to decode, so that a read may weigh it first.
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}, {"decode_bytes", "INTEGER"}},
       {}},
      {kQZMEventFiltersTable,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        audienceFilterKey()},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kQZMPropertyFiltersTable,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        audienceFilterKey()},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kQZMAudienceFilterValuesTable,
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}},
       {},
       {}},
      {kQZMPurchaseTransactionsTable, {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kQZMSubscriptionsTable, {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kQZMConditionalPropertiesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {kQZMMainEventParamsTable,
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
      {kQZMODMValuesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "TEXT NOT NULL"}},
       {},
       {}},
  };
}

}  // namespace

const std::vector<QZMTableDescription>& QZMMeasurementDatabaseSchema() {
  // The vector is allocated and never deleted, so the returned reference stays valid even while
  // other statics are destroyed at exit. A function-local static is initialized once,
  // thread-safely under C++11 rules, so concurrent first calls still build a single copy.
  static const auto* schema = new std::vector<QZMTableDescription>(makeSchema());
  return *schema;
}
