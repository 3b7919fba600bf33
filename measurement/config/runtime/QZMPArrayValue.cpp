/*
 * Holds an array as a vector of slots in which holes mark absent indexes, plus a property map for
 * names that are not indexes, which is created only when first written; "length" is never stored
 * but computed from the slot count. Reads such as elementAt, removals and appends turn holes into
 * undefined, while slotsInRange and sorting copy slots as they are. Bulk work is charged to
 * QZMPMeter before or while it runs and is done in stretches of kQZMPStretchSlots with
 * QZMPMeter::goOn between them. When a QZMPRunStopped exception arrives partway through, moves,
 * reversals and splices are undone before it is rethrown, so the list is left as it was. Sorting
 * works on a copy and orders positions with a metered merge sort, and joining builds text in a
 * metered buffer with a depth limit.
 */
#include "measurement/config/runtime/QZMPArrayValue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "measurement/config/runtime/QZMPCommandSupport.h"
#include "measurement/config/runtime/QZMPFunctionValue.h"
#include "measurement/config/runtime/QZMPNumberConversion.h"
#include "measurement/config/runtime/QZMPRuntime.h"
#include "measurement/config/runtime/QZMPValueInternals.h"

namespace {

// The index a key names, or false.
bool indexOfKey(const QZMPRuntimeValue& key, std::size_t* index) {
  // Keys that are not valid array indexes fall through to named properties in the callers. Any
  // larger index is clamped to kQZMPMaxArrayLength, so a key of 1e20 reads as undefined, and a
  // write to it fails in growTo, because index + 1 exceeds the maximum.
  double number;
  if (!QZMPIsValidArrayIndex(key, &number)) return false;
  // Indexes past any array's reach all behave alike; keep them in range.
  *index = number >= static_cast<double>(kQZMPMaxArrayLength) ? kQZMPMaxArrayLength : static_cast<std::size_t>(number);
  return true;
}

// Returns a fresh list, built by QZMPAppendSlots in metered stretches, so that a large copy can be
// stopped between stretches.
QZMPSlots copyOfSlots(const QZMPRuntimeValue* from, std::size_t count) {
  QZMPSlots copy;
  QZMPAppendSlots(copy, from, count);
  return copy;
}

// Clamps start to 0...count and length to 0...count - start.
void clampRange(std::int64_t start, std::int64_t length, std::size_t count, std::size_t* first, std::size_t* size) {
  // Worked through for count 5: start 3 and length 10 give first 3 and size 2, and start -1 with
  // length 2 gives first 0 and size 2.
  const auto total = static_cast<std::int64_t>(count);
  start = std::clamp<std::int64_t>(start, 0, total);
  length = std::clamp<std::int64_t>(length, 0, total - start);
  *first = static_cast<std::size_t>(start);
  *size = static_cast<std::size_t>(length);
}

// Moves `count` slots from `from` to `to` within the list (the ranges may
// overlap), in stretches, the net looked at between them. A run stopped on
// the way gets its slots moved back, the list as it was.
void moveSlotsWithin(QZMPSlots& slots, std::size_t from, std::size_t to, std::size_t count) {
  // Moving forward when the destination lies before the source, and backward otherwise, keeps
  // overlapping source slots from being overwritten before they are read.
  const auto at = [&](std::size_t index) { return slots.begin() + static_cast<std::ptrdiff_t>(index); };
  std::size_t done = 0;
  try {
    while (done < count) {
      // The meter is consulted between stretches, never before the first, so a move of at most one
      // stretch is never interrupted.
      if (done != 0) QZMPMeter::goOn();
      const std::size_t stretch = std::min(kQZMPStretchSlots, count - done);
      if (to < from) {
        std::move(at(from + done), at(from + done + stretch), at(to + done));
      } else {
        std::move_backward(at(from + count - done - stretch), at(from + count - done), at(to + count - done));
      }
      done += stretch;
    }
  } catch (const QZMPRunStopped&) {
    // Only the `done` slots already moved are carried back to their source positions. The
    // positions they came from still hold moved-from values, which this overwrites.
    if (to < from) {
      std::move_backward(at(to), at(to + done), at(from + done));
    } else {
      std::move(at(to + count - done), at(to + count), at(from + count - done));
    }
    throw;
  }
}

}  // namespace

// Reserving first means the inserts below never reallocate, so the copying can pause between
// stretches without the buffer moving.
void QZMPAppendSlots(QZMPSlots& to, const QZMPRuntimeValue* from, std::size_t count) {
  QZMPReserveSlots(to, to.size() + count);
  for (std::size_t done = 0; done < count; done += kQZMPStretchSlots) {
    if (done != 0) QZMPMeter::goOn();
    to.insert(to.end(), from + done, from + std::min(count, done + kQZMPStretchSlots));
  }
}

// Reallocates by hand, so copying the old slots and releasing them can both be metered. A full
// 10-slot list asked for 11 gets a capacity of 20, since at least twice the size is always
// reserved.
void QZMPReserveSlots(QZMPSlots& slots, std::size_t capacity) {
  if (capacity <= slots.capacity()) return;
  QZMPSlots grown;
  grown.reserve(std::max(capacity, 2 * slots.size()));
  for (std::size_t done = 0; done < slots.size(); done += kQZMPStretchSlots) {
    if (done != 0) QZMPMeter::goOn();
    grown.insert(grown.end(), slots.begin() + done, slots.begin() + std::min(slots.size(), done + kQZMPStretchSlots));
  }
  // After the swap, `grown` holds the old slots, and those are released a stretch at a time with a
  // meter check after each one.
  grown.swap(slots);
  // The old block's slots let go of in stretches too.
  while (!grown.empty()) {
    grown.resize(grown.size() - std::min(grown.size(), kQZMPStretchSlots));
    QZMPMeter::goOn();
  }
}

// Lets QZMPReserveSlots do any growing, so that push_back itself never has to reallocate.
void QZMPPushSlot(QZMPSlots& slots, QZMPRuntimeValue value) {
  if (slots.size() == slots.capacity()) QZMPReserveSlots(slots, slots.size() + 1);
  slots.push_back(std::move(value));
}

// Indexes past the end and holes both read as undefined.
QZMPRuntimeValue QZMPArrayValue::elementAt(std::size_t index) const {
  if (index >= elements_.size() || elements_[index].isHole()) return QZMPRuntimeValue();
  return elements_[index];
}

// Returns copies with holes turned into undefined, taking one meter step per slot.
QZMPValueList QZMPArrayValue::allElements() const {
  QZMPValueList values;
  values.reserve(elements_.size());
  for (const QZMPRuntimeValue& slot : elements_) {
    QZMPMeter::step();
    values.push_back(slot.isHole() ? QZMPRuntimeValue() : slot);
  }
  return values;
}

QZMPPropertyMap& QZMPArrayValue::ensurePropertyMap() {
  if (!properties_) properties_ = std::make_unique<QZMPPropertyMap>();
  return *properties_;
}

// Index keys are tried first. Other keys are converted to text, "length" is computed, and any
// other name is looked up only if the map exists, with the name's length charged first.
QZMPRuntimeValue QZMPArrayValue::valueForProperty(const QZMPRuntimeValue& key, QZMPError& error) const {
  std::size_t index;
  if (indexOfKey(key, &index)) return elementAt(index);
  const QZMPRef<QZMPStringValue> name = key.stringValueOrError(error);
  if (error) return QZMPRuntimeValue();
  if (name->equals(u"length")) return QZMPRuntimeValue::number(static_cast<double>(elements_.size()));
  if (!properties_) return QZMPRuntimeValue();
  chargeName(*name);
  return properties_->valueForName(*name);
}

// A hole passed in is stored as undefined, so holes arise only from growth and removal. Keys that
// are neither indexes nor "length" go to the property map.
void QZMPArrayValue::setValue(QZMPRuntimeValue value, const QZMPRuntimeValue& forProperty, QZMPError& error) {
  if (value.isHole()) value = QZMPRuntimeValue();
  std::size_t index;
  if (!indexOfKey(forProperty, &index)) {
    const QZMPRef<QZMPStringValue> name = forProperty.stringValueOrError(error);
    if (error) return;
    if (!name->equals(u"length")) {
      chargeName(*name);
      ensurePropertyMap().setValue(std::move(value), *name);
      return;
    }
    double length;
    if (!QZMPIsValidArrayIndex(value, &length)) {
      error.set(QZMPGlintErrorInvalidLength);
      return;
    }
    // A length above the maximum becomes kQZMPMaxArrayLength + 1, which growTo then rejects. A
    // smaller length truncates the array, so setting length 3 on five elements drops the last two.
    setLength(length > static_cast<double>(kQZMPMaxArrayLength) ? kQZMPMaxArrayLength + 1
                                                                 : static_cast<std::size_t>(length),
              error);
    return;
  }
  // Writing past the end grows the list and fills the gap with holes, so writing index 2 on an
  // empty array gives [hole, hole, value].
  if (index >= elements_.size() && !growTo(index + 1, error)) return;
  elements_[index] = std::move(value);
}

// Deleting an index leaves a hole without shrinking the list. An index past the end changes
// nothing.
void QZMPArrayValue::removeValueForProperty(const QZMPRuntimeValue& key, QZMPError& error) {
  std::size_t index;
  if (indexOfKey(key, &index)) {
    if (index < elements_.size()) elements_[index] = QZMPRuntimeValue::hole();
    return;
  }
  const QZMPRef<QZMPStringValue> name = key.stringValueOrError(error);
  if (error || !properties_) return;
  chargeName(*name);
  properties_->removeValueForName(*name);
}

// "length" is not answered here; hasOwnProperty in the array commands answers it before calling
// this method.
bool QZMPArrayValue::hasProperty(const QZMPRuntimeValue& key, QZMPError& error) const {
  std::size_t index;
  if (indexOfKey(key, &index)) return isPresent(index);
  const QZMPRef<QZMPStringValue> name = key.stringValueOrError(error);
  if (error || !properties_) return false;
  chargeName(*name);
  return properties_->hasName(*name);
}

// Lists named properties first, then the decimal text of each present index. Holes are skipped, so
// [a, hole, c] adds "0" and "2".
QZMPSlots QZMPArrayValue::allPropertyNames() const {
  chargeWork(elements_.size());
  QZMPSlots names;
  if (properties_) {
    for (QZMPRef<QZMPStringValue>& name : properties_->allNames()) names.emplace_back(std::move(name));
  }
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    QZMPMeter::step();
    if (!elements_[i].isHole()) QZMPPushSlot(names, QZMPStringValue::withASCII(std::to_string(i)));
  }
  return names;
}

// Rejects lengths above kQZMPMaxArrayLength. For a growing array it charges for each added slot,
// then fills with holes a stretch at a time.
bool QZMPArrayValue::growTo(std::size_t length, QZMPError& error) {
  if (length > kQZMPMaxArrayLength) {
    error.set(QZMPGlintErrorTooLarge);
    return false;
  }
  if (length > elements_.size()) {
    chargeWork(length - elements_.size());
    // Grown as a vector grows (to twice its size at least), then filled in
    // stretches.
    QZMPReserveSlots(elements_, length);
    while (elements_.size() < length) {
      elements_.resize(std::min(length, elements_.size() + kQZMPStretchSlots), QZMPRuntimeValue::hole());
      if (elements_.size() < length) QZMPMeter::goOn();
    }
  }
  return true;
}

// A length equal to the current size goes through growTo, which does nothing in that case.
bool QZMPArrayValue::setLength(std::size_t length, QZMPError& error) {
  if (length >= elements_.size()) return growTo(length, error);
  // Moved out first: freeing the dropped values must not meet a half-resized list.
  QZMPSlots dropped(std::make_move_iterator(elements_.begin() + length), std::make_move_iterator(elements_.end()));
  elements_.resize(length);
  return true;
}

// Copies the clamped range, holes included, and charges for each slot copied.
QZMPSlots QZMPArrayValue::slotsInRange(std::int64_t start, std::int64_t length) const {
  std::size_t first, size;
  clampRange(start, length, elements_.size(), &first, &size);
  chargeWork(size);
  return copyOfSlots(elements_.data() + first, size);
}

// For example, with six elements, start 1, deleteCount 3 and one added value, the tail is 2 and
// end is 2. Slots 4 and 5 move to 2 and 3, the list shrinks to 4, and the added value fills slot
// 1.
QZMPSlots QZMPArrayValue::spliceFrom(std::int64_t start, std::int64_t deleteCount, QZMPArguments addValues,
                                     QZMPError& error) {
  std::size_t first, size;
  clampRange(start, deleteCount, elements_.size(), &first, &size);
  // The final size is checked before anything changes, so an oversized splice leaves the array
  // untouched.
  if (elements_.size() - size + addValues.size() > kQZMPMaxArrayLength) {
    error.set(QZMPGlintErrorTooLarge);
    return {};
  }
  chargeWork(elements_.size() - size + addValues.size());
  // Copied before the list changes, in case they came from it.
  QZMPSlots added(addValues.begin(), addValues.end());
  QZMPSlots removed = copyOfSlots(elements_.data() + first, size);
  // The slots after the range moved to where the added ones end; a run
  // stopped on the way leaves the list as it was.
  const std::size_t count = elements_.size();
  const std::size_t tail = count - first - size;
  const std::size_t end = first + added.size();
  // When fewer values are added than removed, the tail moves left. If the run stops,
  // moveSlotsWithin puts the tail back, and the removed values it overwrote are refilled from the
  // `removed` copy.
  if (end < first + size) {
    try {
      moveSlotsWithin(elements_, first + size, end, tail);
    } catch (const QZMPRunStopped&) {
      std::copy(removed.begin() + static_cast<std::ptrdiff_t>(added.size()), removed.end(),
                elements_.begin() + static_cast<std::ptrdiff_t>(end));
      throw;
    }
    elements_.resize(count - (size - added.size()));
  } else if (end > first + size) {
    QZMPReserveSlots(elements_, count + (added.size() - size));
    elements_.resize(count + (added.size() - size));
    try {
      moveSlotsWithin(elements_, first + size, end, tail);
    } catch (const QZMPRunStopped&) {
      elements_.resize(count);
      throw;
    }
  }
  // When equally many values are added and removed, nothing moves, and this assignment alone does
  // the replacement.
  std::move(added.begin(), added.end(), elements_.begin() + static_cast<std::ptrdiff_t>(first));
  return removed;
}

// Control values are rejected. An array's slots are appended as they are, holes included, and any
// other value is appended as one element.
bool QZMPArrayValue::concat(const QZMPRuntimeValue& value, QZMPError& error) {
  if (value.isControl()) {
    error.set(QZMPGlintErrorArgumentKind);
    return false;
  }
  if (const QZMPArrayValue* other = value.asArray()) {
    if (elements_.size() + other->elements_.size() > kQZMPMaxArrayLength) {
      error.set(QZMPGlintErrorTooLarge);
      return false;
    }
    chargeWork(other->elements_.size());
    // Appending to itself copies first, because QZMPReserveSlots swaps in a new buffer and would
    // leave the source pointer reading the old one.
    if (other == this) {
      const QZMPSlots slots = copyOfSlots(elements_.data(), elements_.size());
      QZMPAppendSlots(elements_, slots.data(), slots.size());
    } else {
      QZMPAppendSlots(elements_, other->elements_.data(), other->elements_.size());
    }
    return true;
  }
  if (elements_.size() + 1 > kQZMPMaxArrayLength) {
    error.set(QZMPGlintErrorTooLarge);
    return false;
  }
  QZMPPushSlot(elements_, value.isHole() ? QZMPRuntimeValue() : value);
  return true;
}

// With five elements, pairs (0,4) and (1,3) are swapped and index 2 stays in place. If the run
// stops, only the `done` pairs are swapped back.
void QZMPArrayValue::reverse() {
  chargeWork(elements_.size());
  // Pairs swapped in stretches; a run stopped on the way gets its pairs
  // swapped back.
  const std::size_t count = elements_.size();
  std::size_t done = 0;
  try {
    while (done < count / 2) {
      if (done != 0) QZMPMeter::goOn();
      const std::size_t end = std::min(count / 2, done + kQZMPStretchSlots);
      for (; done < end; ++done) std::swap(elements_[done], elements_[count - 1 - done]);
    }
  } catch (const QZMPRunStopped&) {
    for (std::size_t i = 0; i < done; ++i) std::swap(elements_[i], elements_[count - 1 - i]);
    throw;
  }
}

// The first value is moved out, the rest shift left by one, and the moved-from last slot is
// popped. If the run stops, the first value is put back.
QZMPRuntimeValue QZMPArrayValue::removeFirstElement() {
  if (elements_.empty()) return QZMPRuntimeValue();
  chargeWork(elements_.size() - 1);
  QZMPRuntimeValue first = std::move(elements_.front());
  try {
    moveSlotsWithin(elements_, 1, 0, elements_.size() - 1);
  } catch (const QZMPRunStopped&) {
    elements_.front() = std::move(first);
    throw;
  }
  elements_.pop_back();
  return first.isHole() ? QZMPRuntimeValue() : first;
}

// An empty array gives undefined, and so does a hole at the end.
QZMPRuntimeValue QZMPArrayValue::removeLastElement() {
  if (elements_.empty()) return QZMPRuntimeValue();
  QZMPRuntimeValue last = std::move(elements_.back());
  elements_.pop_back();
  return last.isHole() ? QZMPRuntimeValue() : last;
}

// Returns the new length, or the old length when the size limit is hit, in which case nothing is
// appended. Arguments are copied before reserving, and holes become undefined.
std::size_t QZMPArrayValue::appendElements(QZMPArguments values, QZMPError& error) {
  if (elements_.size() + values.size() > kQZMPMaxArrayLength) {
    error.set(QZMPGlintErrorTooLarge);
    return elements_.size();
  }
  chargeWork(values.size());
  QZMPSlots added(values.begin(), values.end());
  QZMPReserveSlots(elements_, elements_.size() + added.size());
  for (QZMPRuntimeValue& value : added) elements_.push_back(value.isHole() ? QZMPRuntimeValue() : std::move(value));
  return elements_.size();
}

// Grows by the number of added values, shifts the existing slots right by that many, then moves
// the copies into the front.
std::size_t QZMPArrayValue::prependElements(QZMPArguments values, QZMPError& error) {
  if (elements_.size() + values.size() > kQZMPMaxArrayLength) {
    error.set(QZMPGlintErrorTooLarge);
    return elements_.size();
  }
  chargeWork(elements_.size() + values.size());
  QZMPSlots added(values.begin(), values.end());
  for (QZMPRuntimeValue& value : added) {
    if (value.isHole()) value = QZMPRuntimeValue();
  }
  const std::size_t count = elements_.size();
  QZMPReserveSlots(elements_, count + added.size());
  elements_.resize(count + added.size());
  try {
    moveSlotsWithin(elements_, 0, added.size(), count);
  } catch (const QZMPRunStopped&) {
    elements_.resize(count);
    throw;
  }
  std::move(added.begin(), added.end(), elements_.begin());
  return elements_.size();
}

namespace {

// Units two texts share from their start: whole blocks by memcmp, which
// keeps long equal prefixes cheap, then unit by unit.
std::size_t commonPrefixLength(std::u16string_view a, std::u16string_view b) {
  // Compares 64 units per memcmp, so 150 equal units take two block compares for 128 units, then
  // 22 unit compares.
  constexpr std::size_t kBlock = 64;
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t same = 0;
  while (same + kBlock <= common && std::memcmp(a.data() + same, b.data() + same, kBlock * sizeof(char16_t)) == 0) {
    same += kBlock;
  }
  while (same < common && a[same] == b[same]) ++same;
  return same;
}

// The slots a search may compare, charged before it starts (comparisons
// of long texts are charged by the array methods).
bool mayScan(std::int64_t slots, QZMPError& error) {
  // Ranges that are empty or negative pass without a charge. Otherwise the slot count is rounded
  // up to whole instructions, so even a single slot costs one instruction.
  return slots <= 0 ||
         QZMPMeter::mayWork((static_cast<std::uint64_t>(slots) + kQZMPElementsPerInstruction - 1) / kQZMPElementsPerInstruction,
                            error);
}

}  // namespace

// Uses strict equality and returns -1 both when nothing matches and when mayScan refuses, in which
// case the error is set.
std::int64_t QZMPArrayValue::indexOfValue(const QZMPRuntimeValue& value, std::int64_t fromIndex,
                                          QZMPError& error) const {
  const auto count = static_cast<std::int64_t>(elements_.size());
  const std::int64_t first = std::max<std::int64_t>(fromIndex, 0);
  if (!mayScan(count - first, error)) return -1;
  for (std::int64_t i = first; i < count; ++i) {
    QZMPMeter::step();
    if (QZMPStrictEquals(elements_[i], value)) return i;
  }
  return -1;
}

// Scans downward from the smaller of fromIndex and the last index. A negative fromIndex scans
// nothing and returns -1.
std::int64_t QZMPArrayValue::lastIndexOfValue(const QZMPRuntimeValue& value, std::int64_t fromIndex,
                                              QZMPError& error) const {
  const auto count = static_cast<std::int64_t>(elements_.size());
  const std::int64_t last = std::min(fromIndex, count - 1);
  if (!mayScan(last + 1, error)) return -1;
  for (std::int64_t i = last; i >= 0; --i) {
    QZMPMeter::step();
    if (QZMPStrictEquals(elements_[i], value)) return i;
  }
  return -1;
}

void QZMPArrayValue::sortUsingFunctionValue(QZMPFunctionValue* function, QZMPScope& scope, QZMPError& error) {
  // Sorted on a pinned copy: the comparison may be inconsistent or change
  // the array, and neither can break the sort.
  const QZMPSlots items = copyOfSlots(elements_.data(), elements_.size());
  const QZMPRef<QZMPFunctionValue> comparator(function);
  const std::size_t n = items.size();
  QZMPError sortError;
  QZMPNames keys;
  // Without a comparator, elements are ordered by their text. Holes and undefined get no key,
  // since they sort last anyway.
  if (!comparator) {
    // Keys that are not strings are made as text, an allocation apiece:
    // paid for before they are made.
    std::size_t made = 0;
    // Counts the elements that need converting, to charge for them in advance once the count
    // reaches one instruction's worth.
    for (const QZMPRuntimeValue& item : items) made += !item.isString() && !item.isHole() && !item.isUndefined();
    if (made >= kQZMPElementsPerInstruction && !QZMPMeter::mayWork(made, error)) return;
    keys.resize(n);
    // Key conversion stops at the first failure. From then on, sortError makes every comparison
    // return 0.
    for (std::size_t i = 0; i < n && !sortError; ++i) {
      if (!items[i].isHole() && !items[i].isUndefined()) keys[i] = items[i].stringValueOrError(sortError);
    }
  }
  // Eighths of an instruction: a comparison calling the function is an
  // eighth beside the instructions of the call; one of two text keys, which
  // reads both, is a quarter.
  const std::size_t comparisonWeight = comparator ? 1 : 2;
  std::size_t comparisons = 0;
  std::size_t unitsUncharged = 0;
  // Holes sort after everything else, and undefined sorts just before the holes. Neither reaches
  // the comparator or the keys.
  auto compare = [&](std::uint32_t x, std::uint32_t y) -> int {
    if (sortError) return 0;
    // Comparisons are paid for as they are made, so that a sort its budget
    // cannot cover stops.
    comparisons += comparisonWeight;
    // Weights add up across comparisons, and one instruction is charged each time they reach
    // kQZMPElementsPerInstruction. A refused charge sets sortError, and later comparisons return
    // 0.
    if (comparisons >= kQZMPElementsPerInstruction) {
      comparisons -= kQZMPElementsPerInstruction;
      if (!QZMPMeter::mayWork(1, sortError)) return 0;
    }
    const QZMPRuntimeValue& a = items[x];
    const QZMPRuntimeValue& b = items[y];
    if (a.isHole() || b.isHole()) return a.isHole() == b.isHole() ? 0 : (a.isHole() ? 1 : -1);
    if (a.isUndefined() || b.isUndefined()) return a.isUndefined() == b.isUndefined() ? 0 : (a.isUndefined() ? 1 : -1);
    if (!comparator) {
      const std::u16string_view first = keys[x]->view();
      const std::u16string_view second = keys[y]->view();
      // The same key object compares equal without reading any text.
      if (keys[x] == keys[y]) return 0;
      const std::size_t common = std::min(first.size(), second.size());
      // Long keys that share long prefixes are charged by the units read, a
      // stretch at a time before it is read, each twice the one before (so
      // that keys that differ early pay little), and the sort stops once
      // that spends the budget.
      std::size_t same = 0;
      // Reads stretches of the shared length of C, 2C, 4C and so on units, where C is
      // kQZMPCodeUnitsPerInstruction, and charges each one before comparing it. Keys that differ
      // within the first C units pay for one stretch only.
      for (std::size_t stretch = kQZMPCodeUnitsPerInstruction; same < common; stretch *= 2) {
        const std::size_t length = std::min(stretch, common - same);
        unitsUncharged += length;
        if (unitsUncharged >= kQZMPCodeUnitsPerInstruction) {
          const std::size_t instructions = unitsUncharged / kQZMPCodeUnitsPerInstruction;
          unitsUncharged %= kQZMPCodeUnitsPerInstruction;
          if (!QZMPMeter::mayWork(instructions, sortError)) return 0;
        }
        const std::size_t matched = commonPrefixLength(first.substr(same, length), second.substr(same, length));
        same += matched;
        if (matched < length) break;
      }
      // When one key is a prefix of the other, the shorter sorts first, so "ab" comes before
      // "abc".
      if (same == common) return first.size() == second.size() ? 0 : (first.size() < second.size() ? -1 : 1);
      return first[same] < second[same] ? -1 : 1;
    }
    const QZMPRuntimeValue arguments[] = {a, b};
    const QZMPRuntimeValue result = comparator->invokeWithArguments(arguments, scope, sortError);
    if (sortError) return 0;
    const double order = result.doubleValueOrError(sortError);
    if (sortError) return 0;
    // Only the sign of the comparator's answer counts, and NaN counts as equal.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  };

  // Bottom-up merge sort of positions: stable, no recursion, and it ends
  // whatever the comparison answers.
  std::vector<std::uint32_t, QZMPMeteredAllocator<std::uint32_t>> order(n), scratch(n);
  // `order` starts as the identity permutation and holds positions in `items`, never values.
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  // Run widths double each pass. With five items, the passes merge (0)(1), (2)(3) and (4), then
  // (0,1)(2,3) and (4), then (0..3)(4).
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t low = 0; low < n; low += 2 * width) {
      const std::size_t middle = std::min(low + width, n);
      const std::size_t high = std::min(low + 2 * width, n);
      // The right run's element is taken only when it is strictly less, so equal elements keep
      // their original order.
      std::size_t i = low, j = middle, k = low;
      while (i < middle && j < high) scratch[k++] = compare(order[j], order[i]) < 0 ? order[j++] : order[i++];
      while (i < middle) scratch[k++] = order[i++];
      while (j < high) scratch[k++] = order[j++];
    }
    // After the swap, `order` holds this pass's merged runs, and the next pass reads from them.
    order.swap(scratch);
  }
  // What is left of the charge: the instruction begun.
  if (comparisons != 0) QZMPMeter::mayWork(1, sortError);

  // If the comparator shortened the array, it is lengthened back to n. Elements a comparator
  // appended beyond n stay after the sorted ones.
  if (elements_.size() < n) elements_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kQZMPStretchItems == kQZMPStretchItems - 1) QZMPMeter::goOn();
    // Even after a failure, `order` is still a permutation, so every copied value is written back
    // before the error is passed on.
    elements_[i] = items[order[i]];
  }
  if (sortError) error.set(sortError.error());
}

QZMPRef<QZMPStringValue> QZMPArrayValue::stringValueWithSeparator(std::u16string_view separator,
                                                                  QZMPError& error) const {
  // A top-level join starts at depth 0. Nested elements are converted at increasing depths.
  return QZMPJoinArray(*this, separator, 0, error);
}

QZMPRef<QZMPStringValue> QZMPJoinArray(const QZMPArrayValue& array, std::u16string_view separator, int depth,
                                       QZMPError& error) {
  const QZMPContainer::Visit visit(array);
  // Fails with a too-deep error once depth reaches kQZMPMaxConversionDepth or the visit cannot be
  // entered.
  if (depth >= kQZMPMaxConversionDepth || !visit.entered()) {
    error.set(QZMPGlintErrorTooDeep);
    return QZMPStringValue::empty();
  }
  // The text is put together in a metered buffer: a join that would outgrow
  // what its run may still allocate stops as the buffer grows.
  QZMPTextBuffer text;
  const std::size_t count = array.count();
  QZMPContainer::chargeWork(count);
  for (std::size_t i = 0; i < count; ++i) {
    QZMPMeter::step();
    if (i > 0) QZMPAppendText(text, separator);
    // Holes, undefined and null add nothing between separators, so [1, null, 2] joined by ","
    // gives "1,,2".
    const QZMPRuntimeValue& slot = array.slotAt(i);
    if (slot.isNumber()) {
      // Numbers, the commonest element, go in without a string of their own.
      const std::string digits = QZMPNumberToString(slot.asNumber());
      text.append(digits.begin(), digits.end());
    } else if (!slot.isHole() && !slot.isUndefinedOrNull()) {
      const QZMPRef<QZMPStringValue> part = QZMPStringValueAtDepth(slot, depth + 1, error);
      if (error) break;
      // A converted part is checked before it is appended. Numbers and separators are checked
      // after each element, in the test below.
      if (text.size() + part->length() > kQZMPMaxStringLength) {
        error.set(QZMPGlintErrorTooLarge);
        break;
      }
      QZMPAppendText(text, part->view());
    }
    if (text.size() > kQZMPMaxStringLength) {
      error.set(QZMPGlintErrorTooLarge);
      break;
    }
  }
  if (error) return QZMPStringValue::empty();
  // The buffer becomes a string value only when every element has succeeded. Any error yields the
  // empty string.
  return QZMPStringValue::withUTF16(text, error);
}

// Counts the array object, its slot buffer by capacity and any property map, then marks each slot.
void QZMPArrayValue::traceReferences(QZMPMarker& marker) {
  marker.countObject(sizeof(QZMPArrayValue));
  marker.countBytes(elements_.capacity() * sizeof(QZMPRuntimeValue));
  if (properties_) {
    marker.countObject(sizeof(QZMPPropertyMap));
    properties_->traceReferences(marker);
  }
  for (const QZMPRuntimeValue& slot : elements_) marker.mark(slot);
}

// Members are moved into locals, so the array's own fields are already empty while the old slots
// and map are destroyed as the method returns.
void QZMPArrayValue::clearForCollection() {
  QZMPSlots elements;
  elements.swap(elements_);
  std::unique_ptr<QZMPPropertyMap> properties = std::move(properties_);
}
