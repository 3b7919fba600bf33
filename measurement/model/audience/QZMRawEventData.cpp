/*
 * Turns stored raw-event rows back into events and writes events to the database. A row's data
 * column is parsed as an event message, and its parameters are converted by parameterDictionary,
 * which recurses over nested values. The _o parameter is taken out as the origin, which must be
 * present and non-empty. The row's name and timestamp columns, plus the message's previous
 * timestamp, then build the event. initWithRawEvent wraps that event with the row ID and
 * fingerprint after rejecting a null event or a negative row ID. Insert and update pass the
 * event's message to the database together with its name and timestamp.
 */
#include "measurement/model/audience/QZMRawEventData.h"

#include "measurement/foundation/QZMMeasurementBase.h"
#include "measurement/foundation/QZMMonitor.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

using foundation::Object;
using foundation::Result;
using foundation::Status;

namespace {

using Param = QZMPBEventParam;

// Treats a missing column and a column holding null alike, so callers test one nullptr instead of
// two cases.
const Object* columnOf(const QZMDatabase::Record& row, std::string_view column) {
  auto found = row.find(column);
  return found == row.end() || found->second.isNull() ? nullptr : &found->second;
}

// An absent repeated field reads as an empty list, so loops over it simply run zero times.
std::vector<std::shared_ptr<Param>> childrenOf(const NANOMessageBase* message, std::int32_t field) {
  return NANOGetArray<Param>(message, field).value_or(std::vector<std::shared_ptr<Param>>{});
}

// True when no value field is set and there are no child parameters; a name alone does not count
// as a value.
bool carriesNoValue(const Param* param) {
  return !NANOHasField(param, Param::kStringValue) && !NANOHasField(param, Param::kIntValue) &&
         !NANOHasField(param, Param::kDoubleValue) && childrenOf(param, Param::kParamValue).empty();
}

// One parameter as name -> value; nested (an item's or its children's)
// parameters may be unnamed, and an item gathers its named children.
Result<QZMDictionary> parameterDictionary(const Param* param, bool nested) {
  // Top-level parameters must be named; nested ones pass nested = true, so an unnamed child is
  // allowed and is keyed by the empty string.
  if (!param) return qzm_errorWithCode(1, "Failed to parse empty event params data");
  if (!nested && !NANOHasField(param, Param::kName)) return qzm_errorWithCode(1, "Event parameter name is empty");
  const std::string name = NANOGetString(param, Param::kName).value_or("");
  const auto children = childrenOf(param, Param::kParamValue);

  // Scalar fields are tried in the order string, int, double, so a message with several set yields
  // only the first. Each returns a one-entry dictionary keyed by the parameter's name.
  if (NANOHasField(param, Param::kStringValue)) {
    auto text = NANOGetString(param, Param::kStringValue);
    auto value = text ? QZMValue::initWithString(*text) : std::nullopt;
    if (!value) return qzm_errorWithCode(2, "Failed to parse invalid event params data");
    return QZMDictionary{{name, *value}};
  }
  if (NANOHasField(param, Param::kIntValue))
    return QZMDictionary{{name, QZMValue::initWithInt64(NANOGetInt64(param, Param::kIntValue))}};
  if (NANOHasField(param, Param::kDoubleValue))
    return QZMDictionary{{name, QZMValue::initWithDouble(NANOGetDouble(param, Param::kDoubleValue))}};
  // No scalar and no children means there is nothing to convert, and the parameter fails with code
  // 2.
  if (children.empty()) return qzm_errorWithCode(2, "Failed to parse invalid event params data");

  // At top level the children form an array of item dictionaries. A child that fails to convert is
  // dropped rather than failing the whole parameter.
  if (!nested) {
    QZMArray items;
    for (const auto& item : children) {
      auto converted = parameterDictionary(item.get(), true);
      if (!converted) continue;
      // A plain value without a name is no item.
      if (converted->size() == 1 && converted->begin()->first.empty() && converted->begin()->second.value()) continue;
      items.emplace_back(std::move(*converted));
    }
    return QZMDictionary{{name, QZMValue::initWithArray(std::move(items))}};
  }
  // Inside an item, a scalar child's entry is keyed by its own name and so is kept. A child with
  // children yields a dictionary keyed by its grandchildren's names, and it is kept only when its
  // first key equals the child's name. When names repeat, the last child wins.
  QZMDictionary item;
  for (const auto& child : children) {
    auto converted = parameterDictionary(child.get(), true);
    if (!converted || converted->empty()) continue;
    const std::string childName = NANOGetString(child.get(), Param::kName).value_or("");
    if (converted->begin()->first == childName) item.insert_or_assign(childName, converted->begin()->second);
  }
  return item;
}

}  // namespace

std::optional<QZMRawEventData> QZMRawEventData::initWithRawEvent(std::shared_ptr<const QZMEvent> rawEvent,
                                                                 std::int64_t rowID,
                                                                 std::int64_t metadataFingerprint) {
  // Both checks log at level 4 and return nullopt; a row ID of zero is accepted.
  if (!rawEvent) {
    QZMMeasurementBase::monitor()->logWithLevel(4, 28000,
                                                "Failed to create raw event data. Received invalid raw event.");
    return std::nullopt;
  }
  if (rowID < 0) {
    QZMMeasurementBase::monitor()->logWithLevel(
        4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
    return std::nullopt;
  }
  return QZMRawEventData(std::move(rawEvent), rowID, metadataFingerprint);
}

Result<QZMRawEventData> QZMRawEventDataFromDictionary(const QZMDatabase::Record& row) {
  // A required column that is missing or null fails with code 1, and a data blob that does not
  // parse fails with code 3. Parameter and origin problems fail with code 2.
  if (row.empty()) return qzm_errorWithCode(1, "Received empty dictionary for getting raw event data");
  const Object* rowID = columnOf(row, "rowid");
  if (!rowID) return qzm_errorWithCode(1, "Unable to find row ID in the database dictionary");
  const Object* data = columnOf(row, "data");
  if (!data) return qzm_errorWithCode(1, "Unable to find event data in the database dictionary");
  const Object* fingerprint = columnOf(row, "metadata_fingerprint");
  if (!fingerprint) return qzm_errorWithCode(1, "Unable to find event metadata in the database dictionary");
  // A data column that is not a blob yields a null message and the same parse failure.
  std::unique_ptr<QZMPBEvent> message = data->data() ? QZMPBEvent::initWithBuffer(*data->data()) : nullptr;
  if (!message) return qzm_errorWithCode(3, "Failed to parse event from data");

  // Name and timestamp are optional: absent columns give an empty name and a timestamp of 0.
  const Object* nameColumn = columnOf(row, "name");
  const std::string name = nameColumn && nameColumn->string() ? *nameColumn->string() : "";
  const Object* timestampColumn = columnOf(row, "timestamp");
  const double timestamp = timestampColumn ? timestampColumn->doubleValue() : 0;
  // The message stores milliseconds, and dividing by 1000 gives seconds; for example, 1500 becomes
  // 1.5.
  const double previousTimestamp =
      static_cast<double>(NANOGetInt64(message.get(), QZMPBEvent::kPreviousTimestampMillis)) / 1000.0;

  std::optional<std::string> origin;
  QZMDictionary parameters;
  // A parameter named _o sets the origin and is not added to parameters; if it appears twice, the
  // last one wins. Any other parameter that fails to convert fails the whole row.
  for (const auto& param : childrenOf(message.get(), QZMPBEvent::kParams)) {
    if (NANOGetString(param.get(), Param::kName) == "_o") {
      if (!NANOHasField(param.get(), Param::kStringValue))
        return qzm_errorWithCode(2, "Cannot create an event from database. Origin parameter is not a string");
      origin = NANOGetString(param.get(), Param::kStringValue);
      continue;
    }
    // The message keeps only the name of a parameter whose value it cannot
    // hold (an empty item list, a text too long to decode again): the event
    // reads back without that parameter rather than not at all.
    if (NANOHasField(param.get(), Param::kName) && carriesNoValue(param.get())) continue;
    auto converted = parameterDictionary(param.get(), false);
    const std::string paramName = NANOGetString(param.get(), Param::kName).value_or("");
    // A top-level scalar or array is keyed by the parameter's own name, so this lookup misses only
    // when conversion failed.
    if (!converted || !converted->count(paramName)) {
      return qzm_errorWithCode(2, "Failed to parse event params from data");
    }
    auto entry = converted->find(paramName);
    // A later parameter with the same name replaces an earlier one.
    parameters.insert_or_assign(paramName, entry->second);
  }
  // The origin is checked only after the loop, so it may appear anywhere among the parameters.
  if (!origin || origin->empty())
    return qzm_errorWithCode(2, "Cannot create an event from database. Missing origin parameter");

  std::shared_ptr<const QZMEvent> event =
      QZMEvent::initWithOrigin(*origin, false, name, timestamp, previousTimestamp, parameters);
  auto rawEventData =
      QZMRawEventData::initWithRawEvent(std::move(event), rowID->int64Value(), fingerprint->int64Value());
  if (!rawEventData) return qzm_errorWithCode(2, "Failed to initialize raw event data from dictionary");
  return *rawEventData;
}

Status QZMInsertRawEvent(QZMDatabase& database, const QZMEvent* event, std::int64_t metadataFingerprint,
                         bool isRealtime) {
  if (!event) return qzm_errorWithCode(1, "Received empty event for inserting in the database");
  // The message is held here until insertRawEvent returns, so the raw pointer passed to it stays
  // valid for the call.
  auto message = event->protoEvent();
  return database.insertRawEvent(event->name(), event->timestamp(), message.get(), metadataFingerprint, isRealtime);
}

Status QZMUpdateRawEvent(QZMDatabase& database, const QZMRawEventData& rawEventData) {
  // initWithRawEvent refuses a null event, so an object made through it has an event to
  // dereference here.
  const QZMEvent& event = *rawEventData.rawEvent();
  auto message = event.protoEvent();
  // isRealtime is taken from the event itself, whereas on insert the caller supplies it.
  return database.updateRawEvent(rawEventData.rowID(), event.name(), event.timestamp(), message.get(),
                                 rawEventData.metadataFingerprint(), event.isRealtime());
}
