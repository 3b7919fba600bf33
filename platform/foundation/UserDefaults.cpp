#include "platform/foundation/UserDefaults.h"

#include <charconv>
#include <map>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Strings.h"

namespace foundation {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UserDefaults>> domains;
};
// Never destroyed: workers may still read and write suites while the
// program ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::optional<double> parseDecimal(const std::string& text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

UserDefaults::UserDefaults(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

std::shared_ptr<UserDefaults> UserDefaults::standard() { return suite(""); }

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& requested) {
  std::string name = requested.empty() ? Bundle::main()->bundleIdentifier() : requested;
  std::lock_guard lock(registry().mutex);
  auto& slot = registry().domains[name];
  if (!slot) {
    // Without a data home, a domain in memory alone.
    const std::string folder = Paths::preferencesDirectory();
    slot = std::make_shared<UserDefaults>(name, folder.empty() ? "" : appendingPathComponent(folder, name + ".plist"));
  }
  return slot;
}

void UserDefaults::resetAll() {
  std::lock_guard lock(registry().mutex);
  registry().domains.clear();
}

void UserDefaults::forgetSuite(const std::string& name) {
  std::lock_guard lock(registry().mutex);
  registry().domains.erase(name);
}

Status UserDefaults::synchronizeAll() {
  std::vector<std::shared_ptr<UserDefaults>> domains;
  {
    std::lock_guard lock(registry().mutex);
    for (const auto& [name, domain] : registry().domains) domains.push_back(domain);
  }
  Status first;
  for (const auto& domain : domains) {
    if (Status written = domain->synchronize(); !written && first) first = written;
  }
  return first;
}

std::string UserDefaults::filePath() const {
  std::lock_guard lock(mutex_);
  bindLocked();
  return path_;
}

bool UserDefaults::bindLocked() const {
  if (!path_.empty()) return true;
  const std::string folder = Paths::preferencesDirectory();
  if (folder.empty()) return false;
  path_ = appendingPathComponent(folder, name_ + ".plist");
  Dictionary run = std::exchange(values_, {});
  loaded_ = false;
  loadLocked();
  if (unreadable_) {
    // Never written over: the run's values and changes stay in memory.
    values_ = std::move(run);
    unbound_.clear();
    return true;
  }
  if (unbound_.empty() && !pendingClear_) return true;
  // The run's changes over what the file holds now, each as it was made.
  auto replay = [this](Dictionary& content) {
    if (pendingClear_) content.clear();
    for (const auto& [key, change] : unbound_) {
      auto it = content.find(key);
      Object value = change(it == content.end() ? std::nullopt : std::optional<Object>(it->second));
      if (value.isNull()) {
        content.erase(key);
      } else {
        content.insert_or_assign(key, std::move(value));
      }
    }
  };
  bool replayed = false;
  auto written = updatePropertyListFile(path_, folder, [&](Dictionary& content, bool) {
    replay(content);
    values_ = content;
    replayed = true;
  });
  if (!replayed) replay(values_);
  if (written) {
    pending_.clear();
    pendingClear_ = false;
  } else {
    // Kept for the next write, as any change that could not be written.
    for (const auto& [key, change] : unbound_) {
      auto it = values_.find(key);
      pending_.insert_or_assign(key, it == values_.end() ? Object() : it->second);
    }
    logLine("UserDefaults: " + path_ + " not written: " + written.error().description);
  }
  unbound_.clear();
  return true;
}

void UserDefaults::keepUnboundLocked(std::string_view key, Change change, bool set) {
  if (set) std::erase_if(unbound_, [&](const auto& kept) { return kept.first == key; });
  unbound_.emplace_back(std::string(key), std::move(change));
}

void UserDefaults::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  if (!fileExists(path_)) return;
  // A file too long to read is kept like one that cannot be read now.
  auto bytes = readFile(path_, kPropertyListMaxLength);
  if (!bytes) {
    unreadable_ = true;
    logLine("UserDefaults: cannot read " + path_ + " (" + bytes.error().description +
            "); the suite starts empty and the file is left untouched");
    return;
  }
  auto object = decodePropertyList(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (object && object->isDictionary()) {
    values_ = std::move(*object->dictionary());
    return;
  }
  std::string reason = object ? "the root is not a dictionary" : object.error().description;
  // Moved, not copied, so that a later damaged file gets a name of its own
  // and no earlier copy is written over.
  auto kept = moveAside(path_, ".corrupt");
  if (kept) {
    logLine("UserDefaults: " + path_ + " is corrupt (" + reason + "); kept as " + *kept + ", the suite starts empty");
  } else {
    // Without a copy, the only one left must not be overwritten.
    unreadable_ = true;
    logLine("UserDefaults: " + path_ + " is corrupt (" + reason + ") and cannot be moved aside (" +
            kept.error().description + "); the suite starts empty and the file is left untouched");
  }
}

Status UserDefaults::persistLocked(std::string_view key,
                                   const std::function<Object(const std::optional<Object>&)>& change) {
  if (unreadable_) {
    return Error(kUserDefaultsErrorDomain, kUserDefaultsNotWritten,
                 "not written: " + path_ + " holds data that could not be read");
  }
  // Waiting for its file: the changes are kept (keepUnboundLocked).
  if (path_.empty()) return {};
  Object changed;
  bool asked = false;
  auto written = updatePropertyListFile(path_, deletingLastPathComponent(path_), [&](Dictionary& content, bool none) {
    // Without a dictionary in the file (gone, or damaged since) the file
    // gets this process's whole domain.
    applyPropertyListChanges(content, none, values_, pendingClear_, pending_);
    if (!change) return;
    auto it = content.find(key);
    changed = change(it == content.end() ? std::nullopt : std::optional<Object>(it->second));
    asked = true;
    if (changed.isNull()) {
      content.erase(std::string(key));
    } else {
      content.insert_or_assign(std::string(key), changed);
    }
  });
  if (change) {
    // Without the file's value the change is made to this process's; even
    // unwritten, it stands in memory and goes out with the next write.
    if (!asked) {
      auto it = values_.find(key);
      changed = change(it == values_.end() ? std::nullopt : std::optional<Object>(it->second));
    }
    noteChangeLocked(key, changed);
  }
  if (!written) {
    return Error(kUserDefaultsErrorDomain, kUserDefaultsNotWritten,
                 "kept in memory only: " + written.error().description);
  }
  pending_.clear();
  pendingClear_ = false;
  return {};
}

void UserDefaults::noteChangeLocked(std::string_view key, const Object& value) {
  if (value.isNull()) {
    values_.erase(std::string(key));
  } else {
    values_.insert_or_assign(std::string(key), value);
  }
  pending_.insert_or_assign(std::string(key), value);
}

std::optional<Object> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o || !o->isString()) return std::nullopt;
  return *o->string();
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o || !o->isArray()) return std::nullopt;
  return *o->array();
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o || !o->isDictionary()) return std::nullopt;
  return *o->dictionary();
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o || !o->isData()) return std::nullopt;
  return *o->data();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o) return 0;
  if (o->isNumber()) return o->int64Value();
  if (o->isString()) {
    std::int64_t v = 0;
    const std::string& s = *o->string();
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
    if (auto d = parseDecimal(s)) return Object(*d).int64Value();
  }
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o) return 0;
  if (o->isNumber()) return o->doubleValue();
  if (o->isString()) return parseDecimal(*o->string()).value_or(0);
  return 0;
}

float UserDefaults::floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }

bool UserDefaults::boolForKey(std::string_view key) const {
  auto o = objectForKey(key);
  if (!o) return false;
  if (o->isNumber()) return o->boolValue();
  if (o->isString()) {
    const std::string& s = *o->string();
    if (equalsIgnoringCase(s, "yes") || equalsIgnoringCase(s, "true")) return true;
    if (auto d = parseDecimal(s)) return *d != 0;
  }
  return false;
}

Status UserDefaults::setObject(const Object& value, std::string_view key) {
  if (key.empty()) return Error(kUserDefaultsErrorDomain, kUserDefaultsInvalidKey, "empty user-defaults key");
  // Only a value that encodes is kept: one that cannot (null, text that is
  // not UTF-8 or a date out of range, at any depth) would fail every later
  // write of the whole suite.
  if (!value.isNull()) {
    if (auto encoded = encodePropertyList(value); !encoded) {
      return Error(kUserDefaultsErrorDomain, kUserDefaultsInvalidValue,
                   "not a property-list value: " + encoded.error().description);
    }
  }
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  if (path_.empty()) {
    // Even a value the run already holds: the file may hold another.
    noteChangeLocked(key, value);
    keepUnboundLocked(key, [value](const std::optional<Object>&) { return value; }, true);
    return {};
  }
  const bool unwritten = !pending_.empty() || pendingClear_;
  auto it = values_.find(key);
  if (value.isNull() ? it == values_.end() : it != values_.end() && it->second == value) {
    return unwritten ? persistLocked() : Status();
  }
  noteChangeLocked(key, value);
  return persistLocked();
}

Status UserDefaults::updateObject(std::string_view key,
                                  const std::function<Object(const std::optional<Object>& stored)>& change) {
  if (key.empty()) return Error(kUserDefaultsErrorDomain, kUserDefaultsInvalidKey, "empty user-defaults key");
  if (!change) return {};
  // Refused values leave the key as the file has it.
  Change checked = [change](const std::optional<Object>& stored) {
    Object value = change(stored);
    if (value.isNull() || encodePropertyList(value)) return value;
    return stored.value_or(Object());
  };
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  if (unreadable_ || path_.empty()) {
    auto it = values_.find(key);
    noteChangeLocked(key, checked(it == values_.end() ? std::nullopt : std::optional<Object>(it->second)));
    if (path_.empty()) keepUnboundLocked(key, std::move(checked), false);
    return persistLocked();
  }
  return persistLocked(key, checked);
}

Status UserDefaults::removeAllObjects() {
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  // Without its file the domain cannot tell that the file holds nothing.
  if (!path_.empty() && values_.empty() && pending_.empty() && !pendingClear_) return {};
  values_.clear();
  pending_.clear();
  pendingClear_ = true;
  unbound_.clear();
  return persistLocked();
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  return values_;
}

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) out.push_back(key);
  return out;
}

Status UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  bindLocked();
  loadLocked();
  return !pending_.empty() || pendingClear_ ? persistLocked() : Status();
}

}  // namespace foundation
