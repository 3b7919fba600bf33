// A dictionary held in memory and written as a property-list file in the
// measurement folder, at most once a second: the first change after a write
// schedules the next one a second later, and later changes ride along. The
// memory is the truth; the file follows. Safe from any thread.
//
// Other processes of the program may write the file too: a write puts only
// the keys this store changed over what the file holds then, under a lock
// on "<file>.lock", so a key another process wrote since stays as it wrote it.
//
// A file that does not parse is kept beside the store as "<file>.corrupt"
// and the store starts empty. A file that cannot be read, or a damaged one
// that cannot be kept aside, is left as it is: the store starts empty and
// never writes over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "measurement/foundation/QZMConfigStore.h"
#include "platform/dispatch/Queue.h"

class QZMPersistentDictionary final : public QZMConfigStore,
                                      public std::enable_shared_from_this<QZMPersistentDictionary> {
 public:
  // nullptr for an empty name, when no path can be formed, or when the
  // folder cannot be created (logged).
  static std::shared_ptr<QZMPersistentDictionary> initWithFileName(std::string_view fileName);
  // A store without a file, for an owner that must keep working when its
  // file cannot be made, or that waits for the program's data home: its
  // changes stay in memory until bindToFile.
  static std::shared_ptr<QZMPersistentDictionary> inMemory();
  // Gives a store without a file its file: what the file holds, this
  // store's changes laid over it and written, as another process's would
  // be. False, the store left in memory, when no path can be formed or its
  // folder made (logged); true at once for a store that has a file.
  bool bindToFile(std::string_view fileName);
  // Writes at once when a write is pending.
  ~QZMPersistentDictionary() override;

  std::optional<foundation::Object> objectForKey(std::string_view key) const override;
  void setObject(const foundation::Object& value, std::string_view key) override;
  // The same, and the key is written even when the store holds the value
  // already: this process's last word on a key another process may have
  // written since.
  void putObject(const foundation::Object& value, std::string_view key);
  void clearAllData() override;
  // Nothing to do: the store writes itself.
  void synchronize() override {}

  void schedulePersistToDisk();
  void persistToDisk();
  // Writes now, on the caller's thread, when a change is not yet on disk.
  void persistPendingChangesToDisk();
  // Runs the block under the file's lock with what the file holds now (empty
  // without a readable one), then writes this store's changes, the block's
  // among them, before the lock goes: a value another process stored
  // meanwhile is seen, and one the block stores is in the file before
  // another process looks. The block must not write the file itself.
  void updateWithFile(const std::function<void(const foundation::Dictionary& inFile)>& block);

  // Moves with every change of the content, once the change is in place.
  std::uint64_t changeCount() const { return changes_.load(std::memory_order_acquire); }

  // "" for a store in memory only.
  std::string filePath() const;
  // The queue the file is written on.
  const std::shared_ptr<dispatch::Queue>& serialQueue() const { return serialQueue_; }

  struct Token {};
  QZMPersistentDictionary(Token, std::string path, foundation::Dictionary content, bool writable);

 private:
  void setObject(const foundation::Object& value, std::string_view key, bool evenIfHeld);
  void schedulePersistToDiskLocked();
  void writeWhileHoldingWriteMutex(const std::function<void(const foundation::Dictionary& inFile)>& first = nullptr);

  const std::shared_ptr<dispatch::Queue> serialQueue_;
  mutable std::mutex mutex_;
  // Set once, by the constructor or bindToFile, under both mutexes.
  std::string path_;
  // False when the file holds data that could not be read nor kept aside.
  bool writable_;
  // Held across a write, so that of two writers the later one puts the
  // newer content in place.
  std::mutex writeMutex_;
  foundation::Dictionary content_;
  // Changes not yet in the file (a null value removes its key), and whether
  // everything was cleared before them.
  foundation::Dictionary unwritten_;
  bool unwrittenClear_ = false;
  std::atomic<std::uint64_t> changes_{0};
  bool hasPendingPersistence_ = false;
};
