// User-defaults domains: the application's own (named by the main bundle's
// identifier) and named suites. Each domain is one property-list file,
// <preferences>/<name>.plist, held in memory and written through on every
// change (temporary file, then rename). Thread-safe; every handle to the same
// name shares one domain, so a value written through one is seen by all.
//
// Several processes of a program may share the files: each reads a domain
// once, and a write puts only the keys this process changed over what the
// file holds at that moment, under a lock on the preferences folder, so a key
// another process wrote since stays as it wrote it.
//
// A file that cannot be parsed is moved aside to <file>.corrupt (or
// <file>.corrupt.2 and so on, never over an earlier one), logged, and the
// domain starts empty; a file that exists but cannot be read (or is longer
// than a property list may be) is logged and never overwritten (writes then
// report an error and stay in memory).
//
// A domain made while the program has no data home yet (before it is
// named) has no file: its changes are made in memory, and once the program
// has a home the domain is bound to its file at its next use (or
// synchronizeAll): the file is read and the changes are made again over
// what it holds, in their order, an update given the file's value, and
// written, as another process's would be. Until then reads see only what
// the run set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

namespace foundation {

inline constexpr const char* kUserDefaultsErrorDomain = "UserDefaults";
enum UserDefaultsError {
  kUserDefaultsInvalidKey = 1,    // empty key
  kUserDefaultsInvalidValue = 2,  // not a property-list value
  kUserDefaultsNotWritten = 3,    // kept in memory, the file could not be written
};

class UserDefaults {
 public:
  // The application's own domain.
  static std::shared_ptr<UserDefaults> standard();
  // A named suite; an empty name is the application's own domain.
  static std::shared_ptr<UserDefaults> suite(const std::string& name);
  // Forgets every domain held in memory, so the next use reads the files
  // again (a new home, or a test's simulated relaunch).
  static void resetAll();
  // Forgets one suite held in memory without touching its file.
  static void forgetSuite(const std::string& name);
  // Writes every domain held in memory that has changes not yet on disk (a
  // write that failed), for a program about to end or one just named (a
  // domain waiting for a file gets it). Every domain is tried; the first
  // failure is returned.
  static Status synchronizeAll();

  const std::string& name() const { return name_; }
  // "" while the domain waits for a data home.
  std::string filePath() const;

  std::optional<Object> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Array> arrayForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<Data> dataForKey(std::string_view key) const;
  // Numbers convert between kinds; a decimal string is parsed; anything else,
  // or no value, gives 0, 0.0 or false.
  std::int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;

  // A null value removes the key. The value is kept in memory even when the
  // file cannot be written; the error says so, and the next change or
  // synchronize writes again.
  Status setObject(const Object& value, std::string_view key);
  Status setInteger(std::int64_t value, std::string_view key) { return setObject(Object(value), key); }
  Status setFloat(float value, std::string_view key) { return setObject(Object(value), key); }
  Status setDouble(double value, std::string_view key) { return setObject(Object(value), key); }
  Status setBool(bool value, std::string_view key) { return setObject(Object(value), key); }
  Status removeObjectForKey(std::string_view key) { return setObject(Object(), key); }
  // Sets the key to what `change` answers (null removes it) from the value
  // the file holds now, under the folder's lock: a value another process
  // stored since this one read the file is what `change` is given (the
  // domain's own when the file holds none or cannot be read). `change`
  // must not use this domain; on a domain waiting for its file it is kept
  // and called again with the file's value once there is one, so it must
  // own what it uses.
  Status updateObject(std::string_view key, const std::function<Object(const std::optional<Object>& stored)>& change);
  Status removeAllObjects();

  Dictionary dictionaryRepresentation() const;
  std::vector<std::string> keys() const;
  // Writes what is not yet on disk; succeeds at once when nothing is pending.
  Status synchronize();

  UserDefaults(std::string name, std::string path);

 private:
  using Change = std::function<Object(const std::optional<Object>&)>;
  // Gives a domain made without a file its file once the program has a
  // data home; whether it has one.
  bool bindLocked() const;
  // Keeps a change made while the domain has no file, to be made again
  // over the file's value; a set makes the earlier ones of its key moot.
  void keepUnboundLocked(std::string_view key, Change change, bool set);
  void loadLocked() const;
  // Puts this process's changes (and the key's, when given) over the file.
  Status persistLocked(std::string_view key = {},
                       const std::function<Object(const std::optional<Object>&)>& change = nullptr);
  void noteChangeLocked(std::string_view key, const Object& value);

  const std::string name_;
  mutable std::mutex mutex_;
  mutable std::string path_;
  mutable bool loaded_ = false;
  mutable bool unreadable_ = false;
  mutable Dictionary values_;
  // Changes not yet in the file (a null value removes its key), and whether
  // the whole domain was emptied before them.
  mutable Dictionary pending_;
  mutable bool pendingClear_ = false;
  // Without a file yet: the changes since the last clear, in order, to be
  // made again over the file's values.
  mutable std::vector<std::pair<std::string, Change>> unbound_;
};

}  // namespace foundation
