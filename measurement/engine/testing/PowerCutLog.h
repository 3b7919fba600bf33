// What a process did to the files of one database, as a power cut would
// leave them: the recorder (PowerCutRecorder.cpp, linked into a host program)
// logs every change and sync the process makes to the database's files and
// folder, and the replay here builds the files a cut at any point of that
// log leaves on a disk that honours its flushes and nothing more: each
// file's data as of its own last sync, which names the folder holds as of
// the folder's last sync, and whether the folders made on the way to it (on
// a first run) are there at all: each as of its parent folder's last sync. Notes the host writes into the log (an event a
// listener heard, say) fall between the changes in the order they happened.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// A record: its kind (one byte), then its fields, each length-prefixed
// (uint32) or a plain uint64.
enum class PowerCutRecord : std::uint8_t {
  // name, object, created: a name of the folder opened; created when the
  // open made the file. Objects are the files themselves, numbered.
  kOpen = 1,
  // object, offset, bytes
  kWrite = 2,
  // object, size
  kTruncate = 3,
  // object: its data is on disk
  kSync = 4,
  // the folder's names are on disk
  kFolderSync = 5,
  // name
  kUnlink = 6,
  // from, to
  kRename = 7,
  // text
  kNote = 8,
  // name: a folder made on the way to the database's folder, or that folder
  kMakeFolder = 9,
  // name: a folder on the way to the database's folder, its names on disk
  kOuterFolderSync = 10,
};

// The environment variables the recorder reads: the database file whose
// folder entries are followed, and the log it writes.
inline constexpr const char* kPowerCutDatabaseVariable = "TOLV_POWER_CUT_DATABASE";
inline constexpr const char* kPowerCutLogVariable = "TOLV_POWER_CUT_LOG";

class PowerCutReplay {
 public:
  struct Op {
    PowerCutRecord kind;
    std::string name;
    std::string to;
    std::uint64_t object = 0;
    std::uint64_t offset = 0;
    bool created = false;
    // kWrite: where its bytes are in the log.
    std::size_t dataAt = 0;
    std::size_t dataSize = 0;
  };

  // `base`: the files the folder held when the process started (name ->
  // bytes), already on disk.
  PowerCutReplay(const std::string& logPath, std::map<std::string, std::string> base) {
    std::ifstream in(logPath, std::ios::binary);
    log_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    auto number = [&]() -> std::uint64_t {
      std::uint64_t value = 0;
      if (at + 8 > log_.size()) return truncated();
      std::memcpy(&value, log_.data() + at, 8);
      at += 8;
      return value;
    };
    auto text = [&](std::size_t* dataAt = nullptr) -> std::string {
      std::uint32_t size = 0;
      if (at + 4 > log_.size()) return truncated(), std::string();
      std::memcpy(&size, log_.data() + at, 4);
      at += 4;
      if (at + size > log_.size()) return truncated(), std::string();
      if (dataAt) {
        *dataAt = at;
        at += size;
        return std::string();
      }
      std::string value(log_.data() + at, size);
      at += size;
      return value;
    };
    while (at < log_.size() && !broken_) {
      Op op;
      op.kind = static_cast<PowerCutRecord>(log_[at++]);
      switch (op.kind) {
        case PowerCutRecord::kOpen:
          op.name = text();
          op.object = number();
          op.created = number() != 0;
          break;
        case PowerCutRecord::kWrite: {
          op.object = number();
          op.offset = number();
          text(&op.dataAt);
          op.dataSize = at - op.dataAt;
          break;
        }
        case PowerCutRecord::kTruncate:
          op.object = number();
          op.offset = number();
          break;
        case PowerCutRecord::kSync: op.object = number(); break;
        case PowerCutRecord::kFolderSync: break;
        case PowerCutRecord::kUnlink: op.name = text(); break;
        case PowerCutRecord::kRename:
          op.name = text();
          op.to = text();
          break;
        case PowerCutRecord::kNote:
        case PowerCutRecord::kMakeFolder:
        case PowerCutRecord::kOuterFolderSync: op.name = text(); break;
        default: broken_ = true; break;
      }
      if (!broken_) ops_.push_back(std::move(op));
    }
    for (auto& [name, bytes] : base) {
      const std::uint64_t object = kBaseObjects + baseObjects_.size();
      baseObjects_[name] = object;
      live_[object] = bytes;
      durable_[object] = std::move(bytes);
      liveNames_[name] = object;
    }
    durableNames_ = liveNames_;
  }

  const std::vector<Op>& ops() const { return ops_; }
  // The log ended in the middle of a record, or holds one it cannot read.
  bool broken() const { return broken_; }

  // Applies the ops before `end` (in order, from where the last call left).
  void playTo(std::size_t end) {
    for (; played_ < end && played_ < ops_.size(); ++played_) apply(ops_[played_]);
  }
  std::size_t played() const { return played_; }

  // The files a cut now leaves: name -> bytes. None while a folder this run
  // made on the way is not yet named on disk: the folder is gone with all
  // it holds.
  std::map<std::string, std::string> image() const {
    std::map<std::string, std::string> files;
    for (const auto& [folder, named] : madeFolders_) {
      if (!named) return files;
    }
    for (const auto& [name, object] : durableNames_) {
      auto found = durable_.find(object);
      files[name] = found == durable_.end() ? std::string() : found->second;
    }
    return files;
  }

 private:
  static constexpr std::uint64_t kBaseObjects = std::uint64_t{1} << 62;

  std::uint64_t truncated() {
    broken_ = true;
    return 0;
  }

  static void write(std::string& file, std::uint64_t offset, const char* data, std::size_t size) {
    if (file.size() < offset + size) file.resize(offset + size, '\0');
    std::memcpy(file.data() + offset, data, size);
  }

  void apply(const Op& op) {
    switch (op.kind) {
      case PowerCutRecord::kOpen: {
        // A file the folder held before the process, opened for the first
        // time, is the base file of its name.
        const std::uint64_t object = op.object;
        if (!op.created) {
          if (auto base = liveNames_.find(op.name); base != liveNames_.end()) {
            aliases_[op.object] = base->second;
            return;
          }
        }
        liveNames_[op.name] = object;
        live_[object];
        break;
      }
      case PowerCutRecord::kWrite: {
        std::uint64_t object = resolved(op.object);
        write(live_[object], op.offset, log_.data() + op.dataAt, op.dataSize);
        pending_[object].push_back(&op);
        break;
      }
      case PowerCutRecord::kTruncate: {
        std::uint64_t object = resolved(op.object);
        live_[object].resize(op.offset, '\0');
        pending_[object].push_back(&op);
        break;
      }
      case PowerCutRecord::kSync: {
        std::uint64_t object = resolved(op.object);
        std::string& file = durable_[object];
        for (const Op* change : pending_[object]) {
          if (change->kind == PowerCutRecord::kWrite) {
            write(file, change->offset, log_.data() + change->dataAt, change->dataSize);
          } else {
            file.resize(change->offset, '\0');
          }
        }
        pending_[object].clear();
        break;
      }
      case PowerCutRecord::kFolderSync: durableNames_ = liveNames_; break;
      case PowerCutRecord::kUnlink: liveNames_.erase(op.name); break;
      case PowerCutRecord::kRename:
        if (auto found = liveNames_.find(op.name); found != liveNames_.end()) {
          const std::uint64_t object = found->second;
          liveNames_.erase(found);
          liveNames_[op.to] = object;
        }
        break;
      case PowerCutRecord::kNote: break;
      case PowerCutRecord::kMakeFolder: madeFolders_[op.name] = false; break;
      case PowerCutRecord::kOuterFolderSync:
        for (auto& [folder, named] : madeFolders_) {
          if (folder.substr(0, folder.rfind('/')) == op.name) named = true;
        }
        break;
    }
  }

  std::uint64_t resolved(std::uint64_t object) const {
    auto alias = aliases_.find(object);
    return alias == aliases_.end() ? object : alias->second;
  }

  std::string log_;
  std::vector<Op> ops_;
  bool broken_ = false;
  std::size_t played_ = 0;
  std::map<std::string, std::uint64_t> baseObjects_;
  std::map<std::uint64_t, std::uint64_t> aliases_;
  std::map<std::uint64_t, std::string> live_;
  std::map<std::uint64_t, std::string> durable_;
  std::map<std::uint64_t, std::vector<const Op*>> pending_;
  std::map<std::string, std::uint64_t> liveNames_;
  std::map<std::string, std::uint64_t> durableNames_;
  // Folders made by the run -> whether their parent has been synced since.
  std::map<std::string, bool> madeFolders_;
};

}  // namespace testkit
