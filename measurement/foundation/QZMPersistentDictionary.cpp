#include "measurement/foundation/QZMPersistentDictionary.h"

#include <utility>

#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMLogging.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/PropertyList.h"

namespace {

constexpr double kPersistDelaySeconds = 1.0;

struct Loaded {
  foundation::Dictionary content;
  bool writable = true;
};

Loaded loadFile(const std::string& path) {
  if (!foundation::fileExists(path)) return {};
  auto read = foundation::readPropertyListDictionary(path);
  if (read) return {std::move(*read), true};
  // A file that cannot be read now (no access, an I/O error) may be sound:
  // it is not taken for damage, and nothing is written over it.
  // Nor is one too long to read.
  if (read.error().code == foundation::kPropertyListUnreadable ||
      read.error().code == foundation::kPropertyListTooLarge) {
    QZMLogStoreError(43005, "Cannot read configs from disk. The file is left as it is: " + read.error().description);
    return {{}, false};
  }
  // An earlier damaged copy keeps its name; this one gets the next.
  if (auto aside = foundation::moveAside(path, ".corrupt")) {
    QZMLogStoreError(43005, "Cannot read configs from disk. The file was kept as " + *aside);
    return {};
  }
  QZMLogStoreError(43005, "Cannot read configs from disk. The file is left as it is: " + read.error().description);
  return {{}, false};
}

}  // namespace

QZMPersistentDictionary::QZMPersistentDictionary(Token, std::string path, foundation::Dictionary content, bool writable)
    : serialQueue_(dispatch::Queue::create("QZMPersistentDictionary")),
      path_(std::move(path)),
      writable_(writable),
      content_(std::move(content)) {}

namespace {

// The store's file, its folder made; "" when there can be none (logged).
std::string storeFilePath(std::string_view fileName) {
  if (fileName.empty()) return {};
  std::string path = QZMApplicationSupportPlistPath(fileName);
  if (path.empty()) return {};
  if (!foundation::createDirectory(foundation::deletingLastPathComponent(path))) {
    QZMLogStoreError(43004, "Cannot create subdirectories for config plist files.");
    return {};
  }
  return path;
}

}  // namespace

std::shared_ptr<QZMPersistentDictionary> QZMPersistentDictionary::initWithFileName(std::string_view fileName) {
  std::string path = storeFilePath(fileName);
  if (path.empty()) return nullptr;
  Loaded loaded = loadFile(path);
  return std::make_shared<QZMPersistentDictionary>(Token{}, std::move(path), std::move(loaded.content), loaded.writable);
}

std::shared_ptr<QZMPersistentDictionary> QZMPersistentDictionary::inMemory() {
  return std::make_shared<QZMPersistentDictionary>(Token{}, "", foundation::Dictionary(), true);
}

bool QZMPersistentDictionary::bindToFile(std::string_view fileName) {
  std::lock_guard writing(writeMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!path_.empty()) return true;
  }
  std::string path = storeFilePath(fileName);
  if (path.empty()) return false;
  Loaded loaded = loadFile(path);
  {
    std::lock_guard lock(mutex_);
    // Read as the file holds it, with this run's changes over it; the
    // write below lays them over the file again under its lock.
    foundation::Dictionary run = std::exchange(content_, std::move(loaded.content));
    foundation::applyPropertyListChanges(content_, false, run, unwrittenClear_, unwritten_);
    path_ = std::move(path);
    writable_ = loaded.writable;
    changes_.fetch_add(1, std::memory_order_release);
    if (!writable_) {
      unwritten_.clear();
      unwrittenClear_ = false;
    }
    if (unwritten_.empty() && !unwrittenClear_) return true;
  }
  writeWhileHoldingWriteMutex();
  return true;
}

std::string QZMPersistentDictionary::filePath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

QZMPersistentDictionary::~QZMPersistentDictionary() { persistPendingChangesToDisk(); }

std::optional<foundation::Object> QZMPersistentDictionary::objectForKey(std::string_view key) const {
  if (!isValidKey(key)) {
    QZMLogStoreWarning(43001, "Cannot get object for invalid config key.");
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return it->second;
}

void QZMPersistentDictionary::setObject(const foundation::Object& value, std::string_view key) {
  setObject(value, key, false);
}

void QZMPersistentDictionary::putObject(const foundation::Object& value, std::string_view key) {
  setObject(value, key, true);
}

void QZMPersistentDictionary::setObject(const foundation::Object& value, std::string_view key, bool evenIfHeld) {
  if (!isValidKey(key)) {
    QZMLogStoreWarning(43002, "Cannot set object for invalid config key.");
    return;
  }
  if (!value.isNull() && !isValidValue(value)) {
    QZMLogStoreWarning(43003, "Cannot set invalid object to config. Must be a string, number, array, dictionary, "
                              "date, or data. Value " + value.description());
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  const bool held = value.isNull() ? it == content_.end() : it != content_.end() && it->second == value;
  // Without a file yet, even a value held: the file may hold another.
  if (held) {
    if (!evenIfHeld && !path_.empty()) return;
  } else if (value.isNull()) {
    content_.erase(it);
  } else if (it != content_.end()) {
    it->second = value;
  } else {
    content_.emplace(std::string(key), value);
  }
  unwritten_.insert_or_assign(std::string(key), value);
  if (!held) changes_.fetch_add(1, std::memory_order_release);
  schedulePersistToDiskLocked();
}

void QZMPersistentDictionary::clearAllData() {
  std::lock_guard lock(mutex_);
  if (content_.empty() && !path_.empty()) return;
  content_.clear();
  unwritten_.clear();
  unwrittenClear_ = true;
  changes_.fetch_add(1, std::memory_order_release);
  schedulePersistToDiskLocked();
}

void QZMPersistentDictionary::schedulePersistToDisk() {
  std::lock_guard lock(mutex_);
  schedulePersistToDiskLocked();
}

void QZMPersistentDictionary::schedulePersistToDiskLocked() {
  if (hasPendingPersistence_ || path_.empty()) return;
  hasPendingPersistence_ = true;
  std::weak_ptr<QZMPersistentDictionary> weak = weak_from_this();
  serialQueue_->asyncAfter(kPersistDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->persistToDisk();
  });
}

void QZMPersistentDictionary::persistPendingChangesToDisk() {
  // Behind a write already under way: it may hold the newest content and
  // must be on disk before this returns.
  std::lock_guard writing(writeMutex_);
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = hasPendingPersistence_;
  }
  if (pending) writeWhileHoldingWriteMutex();
}

void QZMPersistentDictionary::persistToDisk() {
  std::lock_guard writing(writeMutex_);
  writeWhileHoldingWriteMutex();
}

void QZMPersistentDictionary::updateWithFile(const std::function<void(const foundation::Dictionary& inFile)>& block) {
  std::lock_guard writing(writeMutex_);
  writeWhileHoldingWriteMutex(block);
}

void QZMPersistentDictionary::writeWhileHoldingWriteMutex(
    const std::function<void(const foundation::Dictionary& inFile)>& first) {
  {
    std::lock_guard lock(mutex_);
    hasPendingPersistence_ = false;
    // Without a file the changes wait for one (bindToFile).
    if (!writable_) {
      unwritten_.clear();
      unwrittenClear_ = false;
    }
  }
  if (path_.empty() || !writable_) {
    if (first) first({});
    if (!path_.empty()) QZMLogStoreError(43000, "Cannot persist configs to disk");
    return;
  }
  foundation::Dictionary changes;
  bool clear = false;
  auto written = foundation::updatePropertyListFile(
      path_, path_ + ".lock", [&](foundation::Dictionary& inFile, bool none) {
        if (first) first(inFile);
        std::lock_guard lock(mutex_);
        // Without a dictionary in the file (gone, or damaged since) the file
        // gets the whole store.
        foundation::applyPropertyListChanges(inFile, none, content_, unwrittenClear_, unwritten_);
        changes = std::exchange(unwritten_, {});
        clear = std::exchange(unwrittenClear_, false);
      });
  if (written) return;
  QZMLogStoreError(43000, "Cannot persist configs to disk");
  // Kept for the next write, under the changes made since.
  std::lock_guard lock(mutex_);
  if (unwrittenClear_) return;
  unwrittenClear_ = clear;
  for (auto& [key, value] : unwritten_) changes.insert_or_assign(key, std::move(value));
  unwritten_ = std::move(changes);
}
