// User properties ("user_attributes") and conditional user properties
// ("conditional_properties"), both keyed by name and capped at 1000 rows.
// Values are kept as text, an integer or a double; a conditional property's
// events as encoded event messages.
#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "measurement/foundation/QZMAbslView.h"
#include "measurement/foundation/QZMDatabase.h"
#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/proto/generated/QZMPBMessages.h"
#include "platform/foundation/Clock.h"

using foundation::Data;
using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

using Record = QZMDatabase::Record;

// Gives an empty string when the column is missing or holds anything but text. For example, a NULL
// or a number in "name" reads as "".
std::string stringAt(const Record& row, std::string_view column) {
  auto found = row.find(column);
  return found != row.end() && found->second.string() ? *found->second.string() : std::string();
}

// Gives 0.0 when the column is missing or is not a number, so a missing timestamp reads as time
// zero rather than failing the row.
double doubleAt(const Record& row, std::string_view column) {
  auto found = row.find(column);
  return found != row.end() && found->second.isNumber() ? found->second.doubleValue() : 0.0;
}

// Only these survive a round trip through the value column unchanged.
bool isStorableValue(const Object& value) {
  return value.isString() || value.isInteger() || value.isFloating();
}

// ---- User properties ----

Result<Record> userAttributeRecord(const QZMStoredUserAttribute& attribute) {
  // Origin is checked first and fails with code 3; the name and value checks fail with code 1. An
  // empty string passes isStorableValue, so it needs its own refusal on the line below.
  if (attribute.origin.empty())
    return qzm_errorWithCode(3, "Received user property with empty origin for getting dictionary representation");
  if (attribute.name.empty())
    return qzm_errorWithCode(1, "Received user property with empty name for getting dictionary representation");
  if (const std::string* text = attribute.value.string(); text && text->empty())
    return qzm_errorWithCode(1, "Received empty string value for user property");
  // Anything else would be bound as something that reads back differently.
  if (!isStorableValue(attribute.value))
    return qzm_errorWithCode(1, "Received user property value that is neither a string nor a number");
  return Record{{"origin", attribute.origin},
                {"name", attribute.name},
                {"value", attribute.value},
                {"set_timestamp", attribute.setTimestamp}};
}

Result<QZMStoredUserAttribute> userAttributeFromRow(const Record& row) {
  // Only an empty record or a missing or unstorable value fails the conversion. Missing name,
  // origin or set_timestamp columns fall back to "" and 0.0.
  if (row.empty()) return qzm_errorWithCode(3, "Received empty dictionary for getting user property");
  QZMStoredUserAttribute attribute;
  attribute.name = stringAt(row, "name");
  attribute.origin = stringAt(row, "origin");
  auto value = row.find("value");
  if (value == row.end() || !isStorableValue(value->second))
    return qzm_errorWithCode(3, "Received user property value that is neither a string nor a number");
  attribute.value = value->second;
  attribute.setTimestamp = doubleAt(row, "set_timestamp");
  return attribute;
}

// ---- Conditional user properties ----

// The encoding of an event column; an event that cannot be encoded is not
// silently dropped from the row.
Result<Data> eventBytes(const QZMPBEvent& event) {
  auto bytes = event.protoBuffer();
  if (!bytes || bytes->empty())
    return qzm_errorWithCode(3, "Received conditional user property with an event that cannot be encoded");
  return std::move(*bytes);
}

// Unlike a user property, an empty string value is accepted here. A null value is refused with
// code 3 before the storability check, which refuses with code 1.
Result<Record> conditionalPropertyRecord(const QZMStoredConditionalUserProperty& property) {
  if (property.name.empty())
    return qzm_errorWithCode(
        3, "Received conditional user property with empty name for getting dictionary representation");
  if (property.origin.empty())
    return qzm_errorWithCode(
        3, "Received conditional user property with empty origin for getting dictionary representation");
  if (property.value.isNull())
    return qzm_errorWithCode(3,
                             "Received conditional user property with nil value for getting dictionary representation");
  if (!isStorableValue(property.value))
    return qzm_errorWithCode(1, "Received conditional user property value that is neither a string nor a number");
  Record record = {{"name", property.name},
                   {"origin", property.origin},
                   {"value", property.value},
                   {"creation_timestamp", property.creationTimestamp},
                   {"active", property.active},
                   {"trigger_timeout", property.triggerTimeout},
                   {"triggered_timestamp", property.triggeredTimestamp},
                   {"time_to_live", property.timeToLive}};
  // An empty trigger name leaves the column out of the record instead of storing empty text.
  if (!property.triggerEventName.empty()) record["trigger_event_name"] = property.triggerEventName;
  // The array holds references to the property's own pointers, so no pointer is copied. A null
  // pointer leaves its column out, while an event that fails to encode fails the whole record.
  const std::pair<const char*, const std::shared_ptr<const QZMPBEvent>&> events[] = {
      {"triggered_event", property.triggeredEvent},
      {"timed_out_event", property.timedOutEvent},
      {"expired_event", property.expiredEvent}};
  for (const auto& [column, event] : events) {
    if (!event) continue;
    auto bytes = eventBytes(*event);
    if (!bytes) return bytes.error();
    record[column] = std::move(*bytes);
  }
  return record;
}

// nullptr for a column that is missing or NULL.
Result<std::shared_ptr<const QZMPBEvent>> eventAt(const Record& row, std::string_view column) {
  auto found = row.find(column);
  // A missing or NULL column is a success with a null pointer. Text or a number in the column
  // fails with code 2, and so do bytes that do not parse as an event.
  if (found == row.end() || found->second.isNull()) return std::shared_ptr<const QZMPBEvent>();
  const Data* bytes = found->second.data();
  if (!bytes) return qzm_errorWithCode(2, "Failed to convert data to an event. Data must be a NSData instance");
  std::shared_ptr<const QZMPBEvent> event = QZMPBEvent::initWithBuffer(*bytes);
  if (!event) return qzm_errorWithCode(2, "Failed to parse event from data");
  return event;
}

// Fails only for an empty record. A missing "value" leaves the property's default value, and a
// missing "active" leaves its default too.
Result<QZMStoredConditionalUserProperty> conditionalPropertyFromRow(const Record& row) {
  if (row.empty()) return qzm_errorWithCode(3, "Received empty dictionary for getting conditional user property");
  QZMStoredConditionalUserProperty property;
  property.name = stringAt(row, "name");
  property.origin = stringAt(row, "origin");
  if (auto value = row.find("value"); value != row.end()) property.value = value->second;
  property.creationTimestamp = doubleAt(row, "creation_timestamp");
  if (auto active = row.find("active"); active != row.end()) property.active = active->second.boolValue();
  property.triggerTimeout = doubleAt(row, "trigger_timeout");
  property.triggeredTimestamp = doubleAt(row, "triggered_timestamp");
  property.timeToLive = doubleAt(row, "time_to_live");
  property.triggerEventName = stringAt(row, "trigger_event_name");
  const std::pair<const char*, std::shared_ptr<const QZMPBEvent>*> events[] = {
      {"triggered_event", &property.triggeredEvent},
      {"timed_out_event", &property.timedOutEvent},
      {"expired_event", &property.expiredEvent}};
  // Each failing column is logged on its own and left as a null pointer, so one bad event does not
  // cost the other two.
  for (const auto& [column, into] : events) {
    auto event = eventAt(row, column);
    if (!event) {
      // The row still expires, times out and is cleared by its name; only
      // the event it would have logged is lost.
      QZMMeasurementBase::monitor()->logWithLevel(2, 12071,
                                                  "Conditional user property event is unreadable and left out. Name, "
                                                  "column, error",
                                                  property.name, std::string(column), event.error());
      continue;
    }
    *into = std::move(*event);
  }
  return property;
}

}  // namespace

// ---- User properties ----

Status QZMDatabase::updateUserAttribute(const QZMStoredUserAttribute& attribute) {
  auto record = userAttributeRecord(attribute);
  if (!record) return record.error();
  // The upsert is keyed on the name column and told the table's row limit,
  // kQZMUserAttributesLimit.
  return upsertDataType(*record, kQZMUserAttributesTable, "name", Object(attribute.name), kQZMUserAttributesLimit);
}

Status QZMDatabase::deleteUserAttributeWithName(std::string_view name) {
  auto held = store();
  if (!held) return held.error();
  return (*held)->deleteRecordFromTableWithName(kQZMUserAttributesTable, "name", Object(name));
}

Result<std::optional<QZMStoredUserAttribute>> QZMDatabase::userAttributeWithName(std::string_view name) {
  auto held = store();
  if (!held) return held.error();
  // A kept answer, including "not found", is reused only while the table's read stamp still equals
  // the stamp stored with it. Any other stamp falls through to a fresh read.
  const ReadStamp stamp = readStamp(**held, kQZMUserAttributesTable);
  if (auto kept = keptUserAttributesByName_.find(name);
      kept != keptUserAttributesByName_.end() && kept->second.first == stamp) {
    return kept->second.second;
  }
  auto attributes = dataTypesFromTableWithName<QZMStoredUserAttribute>(kQZMUserAttributesTable, "name", Object(name),
                                                                       userAttributeFromRow);
  if (!attributes) return attributes.error();
  std::optional<QZMStoredUserAttribute> found;
  // Only the first matching row is used.
  if (!attributes->empty()) found = std::move(attributes->front());
  // When the kept map reaches the row limit, it is emptied wholesale before the insert. So it
  // never holds more names than the table can hold rows.
  if (keptUserAttributesByName_.size() >= static_cast<std::size_t>(kQZMUserAttributesLimit)) {
    keptUserAttributesByName_.clear();
  }
  keptUserAttributesByName_.insert_or_assign(std::string(name), std::make_pair(stamp, found));
  return found;
}

Result<bool> QZMDatabase::containsUserAttributeWithName(std::string_view name) {
  if (name.empty()) return qzm_errorWithCode(1, "Received empty user property name for exists query");
  const Object values[] = {Object(name)};
  return booleanTableAnswer(kQZMUserAttributesTable,
                            "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", values);
}

// Answers cheaply whether the timed-out, expired or triggered reads below could return any row. It
// compares a snapshot of every row's timing columns in memory, and the snapshot is rebuilt only
// when the table's read stamp changes. An answer of true means "maybe", so callers still run the
// reads. For example, a row with active=0, creation=100, triggerTimeout=50 at now=160 has waited
// 60 > 50 and counts as timed out. At now=120 it has waited 20, which counts only if its trigger
// name is among eventNames.
Result<bool> QZMDatabase::conditionalUserPropertiesMayChange(std::span<const std::string_view> eventNames,
                                                             double now) {
  auto held = store();
  if (!held) return held.error();
  const ReadStamp stamp = readStamp(**held, kQZMConditionalPropertiesTable);
  if (!keptConditionalTimes_ || !(keptConditionalTimes_->stamp == stamp)) {
    KeptConditionalTimes kept{stamp};
    // A number is compared here as SQLite compares it only while a double
    // holds it exactly.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    auto number = [&](const QZMSqliteStore::Row& row, int column, double& into) {
      switch (row.type(column)) {
        case SQLITE_FLOAT: into = row.doubleValue(column); return true;
        case SQLITE_INTEGER: {
          const std::int64_t value = row.int64Value(column);
          into = static_cast<double>(value);
          return value >= -kExact && value <= kExact;
        }
        default: return false;
      }
    };
    Status read = (*held)->visitRowsForQuery(
        "SELECT active, creation_timestamp, trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name "
        "FROM conditional_properties",
        {}, [&](const QZMSqliteStore::Row& row) {
          ConditionalTimes times;
          // A row with a non-integer active, a time that is neither integer nor float, or a
          // trigger name that is neither text nor NULL stops the scan. That leaves plain false and
          // the rows incomplete.
          kept.plain = row.type(0) == SQLITE_INTEGER && number(row, 1, times.creation) &&
                       number(row, 2, times.triggerTimeout) && number(row, 3, times.triggered) &&
                       number(row, 4, times.timeToLive) &&
                       (row.type(5) == SQLITE_TEXT || row.type(5) == SQLITE_NULL);
          if (!kept.plain) return false;
          times.active = row.int64Value(0);
          if (row.type(5) == SQLITE_TEXT) times.triggerEventName = std::string(row.text(5));
          kept.rows.push_back(std::move(times));
          return true;
        });
    if (!read) return read.error();
    keptConditionalTimes_ = std::move(kept);
  }
  const KeptConditionalTimes& kept = *keptConditionalTimes_;
  // Values of other kinds cannot be compared as SQLite would compare them, so the answer stays
  // "may change".
  if (!kept.plain) return true;
  // With no rows, nothing can time out, expire or trigger.
  if (kept.rows.empty()) return false;
  // An empty name is refused by the read: let it say so.
  if (std::ranges::any_of(eventNames, [](std::string_view name) { return name.empty(); })) return true;
  // The reads' own conditions, as SQLite computes them for these kinds.
  for (const ConditionalTimes& row : kept.rows) {
    // These mirror the conditions of the timed-out, triggered and expired reads, with the same
    // absolute difference. A clock set back therefore counts as well. A row whose active is
    // neither 0 nor 1 matches none of them.
    if (row.active == 0) {
      const double waited = std::fabs(now - row.creation);
      if (waited > row.triggerTimeout) return true;
      // A NULL trigger name column leaves triggerEventName empty, so such a row can only time out.
      if (row.triggerEventName && waited <= row.triggerTimeout) {
        if (std::ranges::find(eventNames, std::string_view(*row.triggerEventName)) != eventNames.end()) return true;
      }
    } else if (row.active == 1 && std::fabs(now - row.triggered) > row.timeToLive) {
      return true;
    }
  }
  return false;
}

Result<std::int64_t> QZMDatabase::userAttributeCountForOrigin(std::string_view origin) {
  // An empty origin is refused before any query runs.
  if (origin.empty()) return qzm_errorWithCode(1, "Received empty user property origin for count query");
  auto held = store();
  if (!held) return held.error();
  auto count = (*held)->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {Object(origin)});
  if (!count) return count.error();
  // A query that yields no number counts as zero.
  return *count ? (*count)->int64Value() : 0;
}

Result<std::int64_t> QZMDatabase::publicUserAttributeCount() {
  auto held = store();
  if (!held) return held.error();
  auto count =
      (*held)->numberForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!count) return count.error();
  return *count ? (*count)->int64Value() : 0;
}

Result<std::vector<QZMStoredUserAttribute>> QZMDatabase::allLifetimeValueUserAttributes() {
  auto held = store();
  if (!held) return held.error();
  std::vector<QZMStoredUserAttribute> attributes;
  std::optional<foundation::Error> failure;
  Status read = (*held)->visitRecordsForQuery(
      "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY set_timestamp DESC", {},
      [&](Record&& row) {
        auto attribute = userAttributeFromRow(row);
        if (!attribute) {
          failure = attribute.error();
          return false;
        }
        attributes.push_back(std::move(*attribute));
        return true;
      });
  if (!read) return read.error();
  if (failure) return *failure;
  return attributes;
}

Result<std::vector<QZMStoredUserAttribute>> QZMDatabase::allUserAttributes() {
  auto held = store();
  if (!held) return held.error();
  // The whole list is kept per read stamp, alongside the per-name map used by
  // userAttributeWithName. A failed read is never kept, so the next call tries again.
  const ReadStamp stamp = readStamp(**held, kQZMUserAttributesTable);
  if (keptUserAttributes_ && keptUserAttributes_->first == stamp) return keptUserAttributes_->second;
  // Reads at most kQZMUserAttributesLimit rows.
  auto attributes = allDataTypesFromTableWithName<QZMStoredUserAttribute>(
      kQZMUserAttributesTable, kQZMUserAttributesLimit, userAttributeFromRow);
  if (attributes) keptUserAttributes_.emplace(stamp, *attributes);
  return attributes;
}

// ---- Conditional user properties ----

Status QZMDatabase::updateConditionalUserProperty(const QZMStoredConditionalUserProperty& property) {
  auto record = conditionalPropertyRecord(property);
  if (!record) return record.error();
  return upsertDataType(*record, kQZMConditionalPropertiesTable, "name", Object(property.name),
                        kQZMConditionalPropertiesLimit);
}

Status QZMDatabase::deleteConditionalUserPropertyWithName(std::string_view name) {
  auto held = store();
  if (!held) return held.error();
  return (*held)->deleteRecordFromTableWithName(kQZMConditionalPropertiesTable, "name", Object(name));
}

Result<std::optional<QZMStoredConditionalUserProperty>> QZMDatabase::conditionalUserPropertyWithName(
    std::string_view name) {
  // Unreadable rows are skipped by the query helper, so a name whose row cannot be read comes back
  // as absent rather than as an error.
  auto properties = conditionalUserPropertiesWithCondition("name = ?", {Object(name)});
  if (!properties) return properties.error();
  if (properties->empty()) return std::optional<QZMStoredConditionalUserProperty>();
  return std::optional<QZMStoredConditionalUserProperty>(std::move(properties->front()));
}

Result<std::vector<QZMStoredConditionalUserProperty>> QZMDatabase::timedOutConditionalUserPropertiesWithError() {
  // Uses the absolute difference, so a clock set back also times a property out. For example, with
  // now=1000, creation=1100 and trigger_timeout=50, 100 > 50 is timed out.
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {foundation::now()});
}

Result<std::vector<QZMStoredConditionalUserProperty>> QZMDatabase::expiredConditionalUserPropertiesWithError() {
  // Uses the same absolute difference from the triggered time. For example, with triggered=500,
  // time_to_live=300 and now=900, 400 > 300 is expired.
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {foundation::now()});
}

Result<std::vector<QZMStoredConditionalUserProperty>> QZMDatabase::triggeredConditionalUserPropertiesWithEventName(
    std::string_view eventName) {
  // An empty name is refused here instead of matching rows whose trigger name is empty.
  if (eventName.empty())
    return qzm_errorWithCode(1, "Received nil/empty event name for querying triggered conditional user properties");
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Object(eventName), foundation::now()});
}

Result<std::vector<QZMStoredConditionalUserProperty>> QZMDatabase::conditionalUserPropertiesWithPrefix(
    std::string_view prefix, std::string_view filterByOrigin) {
  // The caller's texts are matched literally: "_" and "%" are common in
  // names and must not act as wildcards.
  std::vector<std::string> conditions;
  QZMSqliteStore::Values values;
  // The origin pattern has no "%", so it must match the whole origin, not just a prefix. The '!'
  // escape character matches the one escapedLikePattern is used with.
  if (!filterByOrigin.empty()) {
    conditions.push_back("origin LIKE ? ESCAPE '!'");
    values.push_back(QZMSqliteStore::escapedLikePattern(filterByOrigin));
  }
  if (!prefix.empty()) {
    // The bound prefix is escaped and then has "%" appended in SQL. For example, prefix "_x"
    // matches "_xyz" but not "axyz".
    conditions.push_back("name LIKE (? || '%') ESCAPE '!'");
    values.push_back(QZMSqliteStore::escapedLikePattern(prefix));
  }
  // With neither filter, every row is read through an always-true condition, since an empty
  // condition is refused.
  if (conditions.empty()) return conditionalUserPropertiesWithCondition("1 == 1", {});
  return conditionalUserPropertiesWithCondition(absl::StrJoin(conditions, " AND "), values);
}

Result<std::vector<QZMStoredConditionalUserProperty>> QZMDatabase::conditionalUserPropertiesWithCondition(
    std::string_view condition, const QZMSqliteStore::Values& parameterValues) {
  // The condition is pasted into the SQL text verbatim, while its parameters are bound. So callers
  // must keep any caller-supplied text in parameterValues, not in the condition.
  if (condition.empty()) return qzm_errorWithCode(1, "Received empty condition for querying a conditional user property");
  auto held = store();
  if (!held) return held.error();
  std::vector<QZMStoredConditionalUserProperty> properties;
  Status read = (*held)->visitRecordsForQuery(
      absl::StrCat("SELECT rowid, * FROM ", kQZMConditionalPropertiesTable, " WHERE ", QZMAbslView(condition)),
      parameterValues, [&](Record&& row) {
        auto property = conditionalPropertyFromRow(row);
        if (property) {
          properties.push_back(std::move(*property));
        } else {
          // One unreadable row must neither hide the others nor be rewritten
          // without its event; it stays as it is.
          QZMMeasurementBase::monitor()->logWithLevel(
              2, 12070, "Skipping unreadable conditional user property. Name, error", stringAt(row, "name"),
              property.error());
        }
        // Returning true keeps the scan going past a skipped row.
        return true;
      });
  if (!read) return read.error();
  return properties;
}
