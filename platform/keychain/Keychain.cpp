/*
 * Keeps keychain items in a property-list file holding an array of dictionaries, one per item.
 * Every public operation takes mutex_, loads the whole file into Items, changes the list in memory
 * and saves it back whole, so each call is a read-modify-write of the entire file. Attributes
 * match by their bytes, whether they were stored as strings or as data. Failures come back as
 * Errors in kKeychainErrorDomain with the codes kErrorIO, kErrorParam, kErrorDuplicateItem and
 * kErrorItemNotFound.
 */
#include "platform/keychain/Keychain.h"

#include <optional>
#include <string_view>

#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace keychain {
namespace {

using foundation::Error;
using foundation::Object;

Error keychainError(KeychainError code, const std::string& what) { return Error(kKeychainErrorDomain, code, what); }

// The keychain keeps attributes as bytes: a string and data with the same
// bytes are the same attribute, whichever kind the item was written with.
bool sameAttribute(const Object& a, const Object& b) {
  // Views a string's characters or a data object's bytes; any other kind of Object has no bytes
  // and gives nullopt.
  auto bytesOf = [](const Object& o) -> std::optional<std::string_view> {
    if (o.isString()) return std::string_view(*o.string());
    if (o.isData()) return std::string_view(reinterpret_cast<const char*>(o.data()->data()), o.data()->size());
    return std::nullopt;
  };
  auto x = bytesOf(a), y = bytesOf(b);
  // When both sides have bytes, they compare by bytes, so the string "abc" matches data holding
  // the same three bytes. Otherwise plain Object equality decides, for example null against null.
  return x && y ? *x == *y : a == b;
}

// A query attribute that is absent matches anything, so an empty Query matches every item.
bool matches(const Query& q, const Item& item) {
  return (!q.service || sameAttribute(*q.service, item.service)) &&
         (!q.account || sameAttribute(*q.account, item.account)) &&
         (!q.generic || sameAttribute(*q.generic, item.generic));
}

bool validAttribute(const Object& o) { return o.isString() || o.isData(); }

}  // namespace

Keychain& Keychain::shared() {
  // The empty path makes path() fall back to defaultPath() on every call, so the shared keychain
  // follows whatever keychain directory is current at that moment.
  static auto* instance = new Keychain("");
  return *instance;
}

std::string Keychain::defaultPath() {
  const std::string folder = foundation::Paths::keychainDirectory();
  // An empty path stands for "no keychain folder"; load and save both turn it into kErrorIO.
  return folder.empty() ? "" : foundation::appendingPathComponent(folder, "keychain.plist");
}

std::string Keychain::path() const { return path_.empty() ? defaultPath() : path_; }

foundation::Result<std::vector<Item>> Keychain::load() const {
  std::string file = path();
  std::vector<Item> items;
  if (file.empty()) return keychainError(kErrorIO, "no keychain folder: the program has no data home");
  // A missing file is an empty keychain, not an error.
  if (!foundation::fileExists(file)) return items;
  auto root = foundation::readPropertyListFile(file);
  // An unreadable file, or one whose root is not an array, is an error. The mutating calls then
  // return before save, so the file is left as it was.
  if (!root || !root->isArray()) {
    return keychainError(kErrorIO, "keychain file unusable, left untouched: " +
                                       (root ? file + ": the root is not an array" : root.error().description));
  }
  for (const auto& entry : *root->array()) {
    // A key the entry lacks reads as a null Object, so attributes that save omitted come back
    // null.
    auto field = [&](const char* key) -> Object {
      const Object* o = entry.find(key);
      return o ? *o : Object();
    };
    Item item;
    item.service = field("svce");
    item.account = field("acct");
    item.generic = field("gena");
    Object access = field("pdmn");
    // An accessibility value that is not a string becomes "". A v_Data value that is not data
    // leaves valueData at its default.
    item.accessibility = access.isString() ? *access.string() : "";
    Object value = field("v_Data");
    if (value.isData()) item.valueData = *value.data();
    items.push_back(std::move(item));
  }
  return items;
}

foundation::Status Keychain::save(const std::vector<Item>& items) {
  foundation::Array entries;
  for (const auto& item : items) {
    // The accessibility and the value are always written. Null attributes are left out, and load
    // reads them back as null.
    foundation::Dictionary d{{"pdmn", item.accessibility}, {"v_Data", item.valueData}};
    if (!item.service.isNull()) d["svce"] = item.service;
    if (!item.account.isNull()) d["acct"] = item.account;
    if (!item.generic.isNull()) d["gena"] = item.generic;
    entries.emplace_back(std::move(d));
  }
  std::string file = path();
  if (file.empty()) return keychainError(kErrorIO, "no keychain folder: the program has no data home");
  std::string folder = foundation::deletingLastPathComponent(file);
  // The folder is created owner-only (0700) and the file is written 0600; the tests check for
  // 0600.
  if (!foundation::isDirectory(folder)) {
    if (auto made = foundation::createDirectory(folder, 0700); !made) return keychainError(kErrorIO, made.error().description);
  }
  if (auto written = foundation::writePropertyListFile(file, Object(std::move(entries)), 0600); !written)
    return keychainError(kErrorIO, written.error().description);
  return {};
}

foundation::Status Keychain::add(const Item& item) {
  // Service and account must each be a string or data; generic may be null.
  if (!validAttribute(item.service) || !validAttribute(item.account) ||
      (!item.generic.isNull() && !validAttribute(item.generic)))
    return keychainError(kErrorParam, "an item needs a service and an account (string or data)");
  // The lock spans load through save, so two calls in this process cannot interleave their
  // read-modify-write.
  std::lock_guard lock(mutex_);
  auto items = load();
  if (!items) return items.error();
  for (const auto& existing : *items) {
    // Uniqueness is by service plus account, compared by bytes. An item that differs only in
    // generic still counts as a duplicate.
    if (sameAttribute(existing.service, item.service) && sameAttribute(existing.account, item.account))
      return keychainError(kErrorDuplicateItem, "an item with this service and account exists");
  }
  items->push_back(item);
  return save(*items);
}

foundation::Result<std::vector<Item>> Keychain::copyMatching(const Query& query, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  auto items = load();
  if (!items) return items.error();
  std::vector<Item> found;
  for (const auto& item : *items) {
    // The limit is checked before each match, so a limit of 0 returns nothing and therefore
    // reports not found.
    if (found.size() >= limit) break;
    if (matches(query, item)) found.push_back(item);
  }
  // No match is an error, not an empty list.
  if (found.empty()) return keychainError(kErrorItemNotFound, "no matching item");
  return found;
}

foundation::Status Keychain::update(const Query& query, const Changes& changes) {
  // The service cannot be changed. Only the fields present in Changes are written, and they go to
  // every matching item.
  if ((changes.account && !validAttribute(*changes.account)) || (changes.generic && !validAttribute(*changes.generic)))
    return keychainError(kErrorParam, "attributes are strings or data");
  std::lock_guard lock(mutex_);
  auto items = load();
  if (!items) return items.error();
  bool any = false;
  for (auto& item : *items) {
    if (!matches(query, item)) continue;
    any = true;
    if (changes.account) item.account = *changes.account;
    if (changes.generic) item.generic = *changes.generic;
    if (changes.accessibility) item.accessibility = *changes.accessibility;
    if (changes.valueData) item.valueData = *changes.valueData;
  }
  if (!any) return keychainError(kErrorItemNotFound, "no matching item");
  return save(*items);
}

foundation::Status Keychain::deleteItems(const Query& query) {
  std::lock_guard lock(mutex_);
  auto items = load();
  if (!items) return items.error();
  std::vector<Item> kept;
  for (auto& item : *items)
    if (!matches(query, item)) kept.push_back(std::move(item));
  // If nothing was removed, nothing matched. The file is rewritten only when at least one item was
  // deleted.
  if (kept.size() == items->size()) return keychainError(kErrorItemNotFound, "no matching item");
  return save(kept);
}

}  // namespace keychain
