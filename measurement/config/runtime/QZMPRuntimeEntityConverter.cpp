/*
 * Turns program entity records into runtime values, and converts host objects to runtime values
 * and back. Entity conversion goes through convertRecord, which picks a case from the record's
 * type field and recurses through statementFromRecord for each argument. One converter instance
 * interns equal texts, so repeated literals and names share one string object. Host conversion
 * recurses through hostToValue, and the reverse through valueToHost and mapToHost. Each recursion
 * carries a depth counter, and each container conversion charges the meter once for all its
 * entries before it starts, then again for every entry it visits.
 */
#include "measurement/config/runtime/QZMPRuntimeEntityConverter.h"

#include <cmath>
#include <cstdint>

#include "measurement/config/runtime/QZMPArrayValue.h"
#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPMapValue.h"
#include "measurement/config/runtime/QZMPObjectManager.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPScope.h"
#include "measurement/config/runtime/QZMPStatementValue.h"
#include "measurement/config/runtime/QZMPValueInternals.h"
#include "measurement/proto/NANOMessageInfo.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace {

// The values the record's type field holds; any other value, and a missing type field (read as 0),
// falls to the error case in convertRecord.
enum EntityType : std::uint32_t { kStringEntity = 1, kNumberEntity = 2, kBooleanEntity = 3, kStatementEntity = 4 };

// A null record gives a null cell, so an absent sub-record reads the same as an absent field.
const void* slot(const NANOMessageInfo* record, int field) {
  return record != nullptr ? record->fields[field] : nullptr;
}

QZMPRuntimeValue numberOf(const NANOMessageInfo* record) {
  const void* cell = slot(record, QZMPBRuntimeEntity::kNumberValue);
  // A missing number cell gives NaN rather than 0.
  return QZMPRuntimeValue::number(cell ? NANOCellDouble(cell) : NAN);
}

QZMPRuntimeValue booleanOf(const NANOMessageInfo* record) {
  const void* cell = slot(record, QZMPBRuntimeEntity::kBooleanValue);
  // A missing Boolean cell reads as false.
  return QZMPRuntimeValue::boolean(cell && NANOCellBool(cell));
}

// A map's entry: its name and value, and its share of the index.
constexpr std::size_t kMapEntryBytes = 2 * sizeof(QZMPRuntimeValue) + 4 * sizeof(std::uint32_t);

// Every entry taken across the host boundary, either way, makes an object
// or two: an instruction apiece, a few free, and a container large enough
// to need fresh memory pays for it too (`entryBytes` each). Charged before
// the work, which does not start once the charge spends the budget.
bool chargeEntries(std::size_t entries, std::size_t entryBytes, QZMPError& error) {
  // Containers with fewer entries than one instruction covers are not charged up front.
  if (entries < kQZMPElementsPerInstruction) return true;
  return QZMPMeter::mayWork(entries + QZMPFreshMemoryInstructions(entries * entryBytes), error);
}

QZMPRuntimeValue hostToValue(const foundation::Object& object, QZMPScope& scope, int depth, QZMPError& error) {
  // Host depth starts at 0 in runtimeValueFromNSObject, so the limit counts container levels from
  // the top-level object.
  if (depth >= kQZMPMaxConversionDepth) {
    error.set(QZMPGlintErrorTooDeep);
    return QZMPRuntimeValue();
  }
  switch (object.kind()) {
    case foundation::Object::Kind::null:
      return QZMPRuntimeValue::null();
    case foundation::Object::Kind::boolean:
      return QZMPRuntimeValue::boolean(object.boolValue());
    case foundation::Object::Kind::integer:
    case foundation::Object::Kind::floating:
      return QZMPRuntimeValue::number(object.doubleValue());
    case foundation::Object::Kind::string:
      return QZMPRuntimeValue::stringFromUTF8(*object.string());
    case foundation::Object::Kind::dictionary: {
      if (!chargeEntries(object.dictionary()->size(), kMapEntryBytes, error)) return QZMPRuntimeValue();
      // The map is created through the scope's object manager before it is filled, so entries are
      // added to an object the runtime already tracks.
      QZMPRef<QZMPMapValue> map = QZMPObjectManager::mapValueWithScope(scope);
      for (const auto& [key, item] : *object.dictionary()) {
        QZMPMeter::step();
        // On the first failing entry the partly filled map is dropped and undefined is returned;
        // the caller sees only the error.
        QZMPRuntimeValue value = hostToValue(item, scope, depth + 1, error);
        if (error) return QZMPRuntimeValue();
        // Each key becomes a new string object from its UTF-8 bytes; host keys are not interned.
        map->setValue(std::move(value), *QZMPStringValue::withUTF8(key));
      }
      return map;
    }
    case foundation::Object::Kind::array: {
      if (!chargeEntries(object.array()->size(), sizeof(QZMPRuntimeValue), error)) return QZMPRuntimeValue();
      std::vector<QZMPRuntimeValue> elements;
      // Elements are collected first and handed over in one call, so the array is created only
      // once every element has converted.
      elements.reserve(object.array()->size());
      for (const foundation::Object& item : *object.array()) {
        QZMPMeter::step();
        elements.push_back(hostToValue(item, scope, depth + 1, error));
        if (error) return QZMPRuntimeValue();
      }
      return QZMPObjectManager::arrayValueWithArray(elements, scope);
    }
    case foundation::Object::Kind::data:
    case foundation::Object::Kind::date:
      break;
  }
  // Data and date objects, which have no runtime counterpart, reach here.
  error.set(QZMPGlintErrorHostObjectKind);
  return QZMPRuntimeValue();
}

foundation::Object valueToHost(const QZMPRuntimeValue& value, int depth, QZMPError& error);

foundation::Dictionary mapToHost(const QZMPMapValue& map, int depth, QZMPError& error) {
  foundation::Dictionary dictionary;
  // The visit is entered before the depth test; entered() is false when this map is already being
  // written out further up, which is how a map inside itself is caught.
  const QZMPContainer::Visit visit(map);
  if (depth >= kQZMPMaxConversionDepth || !visit.entered()) {
    error.set(QZMPGlintErrorTooDeep);
    return dictionary;
  }
  if (!chargeEntries(map.propertyMap().count(), sizeof(foundation::Dictionary::value_type), error)) {
    return dictionary;
  }
  map.propertyMap().forEach([&](const QZMPStringValue& name, const QZMPRuntimeValue& item) {
    // Null properties are skipped entirely. After an error the callback still runs for the
    // remaining properties but does no work.
    if (error || item.isNull()) return;
    QZMPMeter::step();
    foundation::Object object = valueToHost(item, depth + 1, error);
    if (!error) dictionary[name.utf8()] = std::move(object);
  });
  // A dictionary holding only some of the properties is never returned when the conversion fails.
  if (error) dictionary.clear();
  return dictionary;
}

foundation::Object valueToHost(const QZMPRuntimeValue& value, int depth, QZMPError& error) {
  switch (value.kind()) {
    case QZMPValueKind::null:
      return foundation::Object();
    case QZMPValueKind::undefined:
    case QZMPValueKind::hole:
      // Undefined and holes both become the empty string.
      return foundation::Object(std::string());
    case QZMPValueKind::map:
      return foundation::Object(mapToHost(*value.asMap(), depth, error));
    case QZMPValueKind::array: {
      const QZMPArrayValue& array = *value.asArray();
      const QZMPContainer::Visit visit(array);
      if (depth >= kQZMPMaxConversionDepth || !visit.entered()) {
        error.set(QZMPGlintErrorTooDeep);
        return foundation::Object();
      }
      foundation::Array elements;
      // The reservation is made only when the charge passes. The loop's error test then ends the
      // work at once if the charge failed.
      if (chargeEntries(array.count(), sizeof(foundation::Object), error)) elements.reserve(array.count());
      for (std::size_t i = 0; i < array.count() && !error; ++i) {
        QZMPMeter::step();
        const QZMPRuntimeValue& slot = array.slotAt(i);
        // Null slots are left out, so the host array can be shorter than the runtime array and its
        // indices can shift.
        if (!slot.isNull()) elements.push_back(valueToHost(slot, depth + 1, error));
      }
      if (error) return foundation::Object();
      return foundation::Object(std::move(elements));
    }
    case QZMPValueKind::string:
      // Blank text would read as 0; it stays text.
      if (value.asString()->isBlank()) return foundation::Object(value.asString()->utf8());
      break;
    default:
      break;
  }
  // Values that reach here try the number conversion first. If it yields a number other than NaN,
  // the result is a floating host number; otherwise the string conversion below is used.
  const double number = value.doubleValueOrError(error);
  if (error) return foundation::Object();
  if (!std::isnan(number)) return foundation::Object(number);
  const QZMPRef<QZMPStringValue> text = value.stringValueOrError(error);
  if (error) return foundation::Object();
  return foundation::Object(text->utf8());
}

}  // namespace

// Each converter keeps its own interning table: the first call for a byte sequence creates the
// string object, and later calls with equal bytes return the same object.
QZMPRef<QZMPStringValue> QZMPRuntimeEntityConverter::text(const void* slotValue) {
  const auto* string = static_cast<const NANOString*>(slotValue);
  if (string == nullptr) return QZMPStringValue::empty();
  const std::string_view bytes(reinterpret_cast<const char*>(string->data), string->length);
  // The transparent equal_to lets the lookup use the string_view directly; a std::string is built
  // only when a new entry is inserted.
  auto found = interned_.find(bytes);
  if (found != interned_.end()) return found->second;
  QZMPRef<QZMPStringValue> value = QZMPStringValue::withUTF8(bytes);
  interned_.emplace(std::string(bytes), value);
  return value;
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::convertRecord(const NANOMessageInfo* record, int depth,
                                                           QZMPError& error) {
  const void* type = slot(record, QZMPBRuntimeEntity::kType);
  // A missing type field reads as 0 and takes the default error case.
  switch (type ? NANOCellUInt32(type) : 0) {
    case kStringEntity:
      return text(slot(record, QZMPBRuntimeEntity::kStringValue));
    case kNumberEntity:
      return numberOf(record);
    case kBooleanEntity:
      return booleanOf(record);
    case kStatementEntity:
      return statementFromRecord(record, depth, error);
    default:
      error.set(QZMPGlintErrorEntityType);
      return QZMPRuntimeValue();
  }
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::statementFromRecord(const NANOMessageInfo* record, int depth,
                                                                 QZMPError& error) {
  // Depth starts at 1 for the top statement, and its arguments are at depth + 1. A statement whose
  // depth is above kQZMPMaxEntityDepth is refused before any of its arguments are converted.
  if (depth > kQZMPMaxEntityDepth) {
    error.set(QZMPGlintErrorTooDeep);
    return QZMPRuntimeValue();
  }
  const void* name = slot(record, QZMPBRuntimeEntity::kFunctionName);
  if (name == nullptr) {
    error.set(QZMPGlintErrorNoCommandName);
    return QZMPRuntimeValue();
  }
  std::vector<QZMPRuntimeValue> arguments;
  // A statement with no argument list converts to one with zero arguments.
  if (const auto* list = static_cast<const NANOArray*>(slot(record, QZMPBRuntimeEntity::kValue))) {
    arguments.reserve(list->count);
    for (std::uint32_t i = 0; i < list->count; ++i) {
      // A null list item has no type field, so it sets the entity-type error.
      arguments.push_back(convertRecord(static_cast<const NANOMessageInfo*>(list->items[i]), depth + 1, error));
      if (error) return QZMPRuntimeValue();
    }
  }
  return QZMPStatementValue::withFunctionName(text(name), std::move(arguments));
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::convert(const QZMPBRuntimeEntity& entity, QZMPError& error) {
  QZMPRuntimeValue value = convertRecord(entity.messageInfo(), 1, error);
  // On error, whatever partial value was built is replaced with undefined.
  return error ? QZMPRuntimeValue() : value;
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const QZMPBRuntimeEntity& entity,
                                                                           QZMPError& error) {
  // A fresh converter per call, so interning only spans this one entity tree.
  QZMPRuntimeEntityConverter converter;
  return converter.convert(entity, error);
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::stringValueFromRuntimeEntity(const QZMPBRuntimeEntity& entity) {
  QZMPRuntimeEntityConverter converter;
  // Reads the string slot whatever the record's type field says.
  return converter.text(slot(entity.messageInfo(), QZMPBRuntimeEntity::kStringValue));
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::numberValueFromRuntimeEntity(const QZMPBRuntimeEntity& entity) {
  // Reads the number slot directly, without checking the type field.
  return numberOf(entity.messageInfo());
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(const QZMPBRuntimeEntity& entity) {
  return booleanOf(entity.messageInfo());
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::statementValueFromRuntimeEntity(const QZMPBRuntimeEntity& entity,
                                                                             QZMPError& error) {
  QZMPRuntimeEntityConverter converter;
  // Starts at depth 1, matching convert.
  QZMPRuntimeValue value = converter.statementFromRecord(entity.messageInfo(), 1, error);
  return error ? QZMPRuntimeValue() : value;
}

QZMPRuntimeValue QZMPRuntimeEntityConverter::runtimeValueFromNSObject(const foundation::Object& object,
                                                                      QZMPScope& scope, QZMPError& error) {
  QZMPRuntimeValue value = hostToValue(object, scope, 0, error);
  return error ? QZMPRuntimeValue() : value;
}

foundation::Object QZMPRuntimeEntityConverter::objectFromRuntimeValue(const QZMPRuntimeValue& value,
                                                                     QZMPError& error) {
  foundation::Object object = valueToHost(value, 0, error);
  if (error) return foundation::Object();
  return object;  // moved out: a conditional expression would copy the whole tree
}

foundation::Dictionary QZMPRuntimeEntityConverter::dictionaryFromMapValue(const QZMPMapValue& map, QZMPError& error) {
  return mapToHost(map, 0, error);
}
