/*
 * Implements the property map's lookup, store, removal and reindexing over one list of entries
 * kept in first-set order. A map of at most kLinearSearchLimit entries is scanned in a line; past
 * that, a power-of-two table of positions plus one is probed linearly from the hash. Removal
 * leaves a tombstone so probe chains stay whole, and rebuild compacts the list, recomputes the
 * filter and resizes or drops the table. Every lookup first tests the filter bit of the hash.
 */
#include "measurement/config/runtime/QZMPPropertyMap.h"

#include <algorithm>
#include <bit>

#include "measurement/config/runtime/QZMPObjectManager.h"

namespace {

// Up to this many entries a line search beats hashing.
constexpr std::size_t kLinearSearchLimit = 8;

}  // namespace

// `same` lets a lookup by a string object succeed on pointer identity before comparing text;
// lookups by a raw view pass nullptr and always compare.
std::ptrdiff_t QZMPPropertyMap::indexOf(std::u16string_view name, std::uint32_t hash,
                                        const QZMPStringValue* same) const {
  if ((filter_ & filterBit(hash)) == 0) return -1;
  auto matches = [&](const Entry& entry) {
    return entry.name && entry.hash == hash && (entry.name.get() == same || entry.name->equals(name));
  };
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (matches(entries_[i])) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  // The table always has a free slot (store rebuilds before it passes half full), so this probe
  // ends at a 0 slot on a miss.
  const std::size_t mask = index_.size() - 1;
  // Tombstones keep their positions in the table; `matches` skips them by their null name while
  // the probe walks on past them.
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t position = index_[slot];
    if (position == 0) return -1;
    if (matches(entries_[position - 1])) return position - 1;
  }
}

const QZMPRuntimeValue* QZMPPropertyMap::findIndexed(const QZMPStringValue& name) const {
  const std::ptrdiff_t i = indexOf(name.view(), name.hash(), &name);
  return i < 0 ? nullptr : &entries_[i].value;
}

const QZMPRuntimeValue* QZMPPropertyMap::find(std::u16string_view name) const {
  const std::ptrdiff_t i = indexOf(name, QZMPHashUTF16(name), nullptr);
  return i < 0 ? nullptr : &entries_[i].value;
}

QZMPRuntimeValue QZMPPropertyMap::valueForName(const QZMPStringValue& name) const {
  const QZMPRuntimeValue* value = find(name);
  return value ? *value : QZMPRuntimeValue();
}

QZMPRuntimeValue QZMPPropertyMap::valueForName(std::u16string_view name) const {
  const QZMPRuntimeValue* value = find(name);
  return value ? *value : QZMPRuntimeValue();
}

bool QZMPPropertyMap::isConstant(const QZMPStringValue& name) const {
  const std::ptrdiff_t i = indexOf(name.view(), name.hash(), &name);
  return i >= 0 && entries_[i].constant;
}

// Returns the entry written, or nullptr when the map is frozen or the name is a constant, which
// setImmutableValue relies on.
QZMPPropertyMap::Entry* QZMPPropertyMap::store(QZMPRuntimeValue value, const QZMPStringValue& name) {
  if (immutable_) return nullptr;
  // A hole means "no value" only inside arrays.
  if (value.isHole()) value = QZMPRuntimeValue();
  const std::uint32_t hash = name.hash();
  const std::ptrdiff_t i = indexOf(name.view(), hash, &name);
  if (i >= 0) {
    Entry& entry = entries_[i];
    if (entry.constant) return nullptr;
    entry.value = std::move(value);
    return &entry;
  }
  // The entry holds a counted reference to the caller's name object itself, hence the const_cast.
  entries_.emplace_back(Entry{QZMPRef<QZMPStringValue>(const_cast<QZMPStringValue*>(&name)), std::move(value), hash});
  ++live_;
  filter_ |= filterBit(hash);
  const auto position = static_cast<std::uint32_t>(entries_.size());
  // The table appears when the list passes kLinearSearchLimit: the ninth entry finds 9 * 2 > 0 and
  // rebuilds to bit_ceil(36) = 64 slots; at 33 entries, 66 > 64 rebuilds to 256. Tombstones count
  // toward this load.
  if (entries_.size() > kLinearSearchLimit || !index_.empty()) {
    if (entries_.size() * 2 > index_.size()) {
      rebuild();
      // After a rebuild no tombstones remain, so the list is exactly live_ long.
      return &entries_[live_ - 1];  // the rebuild keeps the order; the new entry is last
    }
    insertIntoIndex(hash, position);
  }
  return &entries_[position - 1];
}

void QZMPPropertyMap::setValue(QZMPRuntimeValue value, const QZMPStringValue& name) { store(std::move(value), name); }

void QZMPPropertyMap::setValue(QZMPRuntimeValue value, std::u16string_view name) {
  if (immutable_) return;
  // The early return above avoids making a string object for a write that would be dropped.
  setValue(std::move(value), *QZMPStringValue::withUTF16(name));
}

void QZMPPropertyMap::setImmutableValue(QZMPRuntimeValue value, const QZMPStringValue& name) {
  Entry* entry = store(std::move(value), name);
  // A constant is counted only once; setting it again returns nullptr from store.
  if (entry != nullptr && !entry->constant) {
    entry->constant = true;
    ++constants_;
  }
}

bool QZMPPropertyMap::assign(QZMPRuntimeValue&& value, const QZMPStringValue& name) {
  // UINT32_MAX is never a valid position, so the remembered-slot check fails and find searches.
  std::uint32_t slot = UINT32_MAX;
  return assign(std::move(value), name, slot);
}

bool QZMPPropertyMap::assign(QZMPRuntimeValue&& value, const QZMPStringValue& name, std::uint32_t& slot) {
  const QZMPRuntimeValue* found = find(name, slot);
  if (found == nullptr) return false;
  Entry& entry = entries_[slot];
  // Still true for a frozen map or a constant: the name exists, even though nothing is written.
  if (!immutable_ && !entry.constant) entry.value = value.isHole() ? QZMPRuntimeValue() : std::move(value);
  return true;
}

void QZMPPropertyMap::removeValueForName(const QZMPStringValue& name) {
  if (immutable_) return;
  const std::ptrdiff_t i = indexOf(name.view(), name.hash(), &name);
  if (i < 0 || entries_[i].constant) return;
  // The entry stays as a tombstone so the index's probe chains hold.
  entries_[i].name = nullptr;
  entries_[i].value = QZMPRuntimeValue();
  --live_;
  // Rebuilds once tombstones outnumber live entries, e.g. three entries with one live (2 > 1), or
  // when none is live.
  if (entries_.size() - live_ > live_ || live_ == 0) rebuild();
}

QZMPNames QZMPPropertyMap::allNames() const {
  QZMPNames names;
  names.reserve(live_);
  for (const Entry& entry : entries_) {
    if (entry.name) names.push_back(entry.name);
  }
  return names;
}

void QZMPPropertyMap::insertIntoIndex(std::uint32_t hash, std::uint32_t position) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = position;
}

void QZMPPropertyMap::reserve(std::size_t count) {
  if (count <= kLinearSearchLimit || count <= entries_.size()) return;
  entries_.reserve(count);
  // Sized so that count stores never rebuild: count 20 gives 64 slots, and 20 * 2 = 40 is not more
  // than 64.
  if (index_.size() < count * 2) rebuild(std::bit_ceil(count * 2));
}

void QZMPPropertyMap::rebuild(std::size_t slots) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].name) continue;
    // Moving down in place keeps first-set order, which allNames and forEach report.
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.truncate(kept);
  index_.clear();
  filter_ = 0;
  for (const Entry& entry : entries_) filter_ |= filterBit(entry.hash);
  // A small map with no size asked returns to linear search and frees the table.
  if (entries_.size() <= kLinearSearchLimit && slots == 0) {
    index_.shrink_to_fit();
    return;
  }
  index_.assign(std::max(std::bit_ceil(entries_.size() * 4), slots), 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    insertIntoIndex(entries_[i].hash, static_cast<std::uint32_t>(i + 1));
  }
}

void QZMPPropertyMap::traceReferences(QZMPMarker& marker) const {
  marker.countBytes(entries_.heapBytes() + index_.capacity() * sizeof(std::uint32_t));
  for (const Entry& entry : entries_) {
    if (!entry.name) continue;
    marker.countString(*entry.name);
    marker.mark(entry.value);
  }
}

void QZMPPropertyMap::clear() {
  // Moved out first: releasing a value may free objects that look at this map.
  QZMPSmallList<Entry, 2> dropped(std::move(entries_));
  index_.clear();
  live_ = 0;
  filter_ = 0;
  constants_ = 0;
}
