// What a wipe leaves readable in a database's files, read as bytes the way
// anyone with the file (a backup, a sync, `strings`) reads them.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/Files.h"

namespace testkit {

// While it lives, every SQLite connection this process opens starts with
// secure delete off, as SQLite itself does where a build does not change
// its default: deleted content stays in the pages it frees.
class SecureDeleteOff {
 public:
  SecureDeleteOff() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&turnOff)); }
  ~SecureDeleteOff() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&turnOff)); }
  SecureDeleteOff(const SecureDeleteOff&) = delete;
  SecureDeleteOff& operator=(const SecureDeleteOff&) = delete;

 private:
  static int turnOff(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_exec(db, "PRAGMA secure_delete = OFF", nullptr, nullptr, nullptr);
  }
};

// How many times the marker stands in the database's file, its rollback
// journal and its write-ahead log, those that exist.
inline std::size_t markersReadable(const std::string& databasePath, std::string_view marker) {
  std::size_t found = 0;
  for (const char* suffix : {"", "-journal", "-wal"}) {
    auto bytes = foundation::readFile(databasePath + suffix);
    if (!bytes.ok()) continue;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++found;
  }
  return found;
}

}  // namespace testkit
