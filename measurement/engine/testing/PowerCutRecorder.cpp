// Linked into a host program, this records what the process does to one
// database's files and folder (see PowerCutLog.h): it stands between the
// program's libraries and the C library's calls that open, write, truncate,
// sync, remove and rename files, and that make folders. With the environment variables unset it
// only passes the calls on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "measurement/engine/testing/PowerCutLog.h"

namespace {

using testkit::PowerCutRecord;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Recorder {
  std::mutex mutex;
  bool on = false;
  int log = -1;
  // The database's name and folder.
  std::string prefix;
  std::string folder;
  std::uint64_t nextObject = 1;
  // Names of the folder now, and what each open descriptor is.
  std::map<std::string, std::uint64_t> names;
  std::map<int, std::uint64_t> files;
  // The database's folder and those that hold it, by name.
  std::map<int, std::string> folders;

  Recorder() {
    const char* database = std::getenv(testkit::kPowerCutDatabaseVariable);
    const char* logPath = std::getenv(testkit::kPowerCutLogVariable);
    if (!database || !logPath || !*database || !*logPath) return;
    prefix = database;
    folder = prefix.substr(0, prefix.rfind('/'));
    log = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    on = log >= 0;
  }

  bool tracks(const char* path) const {
    return on && path && std::strncmp(path, prefix.c_str(), prefix.size()) == 0 &&
           std::strchr(path + prefix.size(), '/') == nullptr;
  }
  // The database's folder, or one that holds it.
  bool onTheWay(const char* path) const {
    if (!on || !path) return false;
    const std::size_t length = std::strlen(path);
    return length > 0 && std::strncmp(folder.c_str(), path, length) == 0 &&
           (folder.size() == length || folder[length] == '/');
  }

  void raw(const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const long wrote = ::syscall(SYS_write, log, at, size);
      if (wrote <= 0) return;
      at += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
  }
  void kind(PowerCutRecord record) { raw(&record, 1); }
  void number(std::uint64_t value) { raw(&value, 8); }
  void bytes(const void* data, std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    raw(&length, 4);
    raw(data, size);
  }
};

Recorder& recorder() {
  // Never destroyed: files are written while the program's objects are.
  static auto* instance = new Recorder;
  return *instance;
}

int opened(const char* path, int flags, mode_t mode, int (*plainOpen)(const char*, int, ...), int dirfd = AT_FDCWD,
           int (*openAt)(int, const char*, int, ...) = nullptr) {
  Recorder& r = recorder();
  auto call = [&] { return openAt ? openAt(dirfd, path, flags, mode) : plainOpen(path, flags, mode); };
  const bool tracked = (dirfd == AT_FDCWD || (path && path[0] == '/')) && r.tracks(path);
  const bool folder = (dirfd == AT_FDCWD || (path && path[0] == '/')) && r.onTheWay(path);
  if (!tracked && !folder) return call();
  std::lock_guard lock(r.mutex);
  const bool existed = ::access(path, F_OK) == 0;
  const int fd = call();
  if (fd < 0) return fd;
  if (folder) {
    r.folders[fd] = path;
    return fd;
  }
  auto name = r.names.find(path);
  std::uint64_t object = 0;
  if (existed && name != r.names.end()) {
    object = name->second;
  } else {
    object = r.nextObject++;
    r.names[path] = object;
  }
  r.files[fd] = object;
  r.kind(PowerCutRecord::kOpen);
  r.bytes(path, std::strlen(path));
  r.number(object);
  r.number(existed ? 0 : 1);
  if ((flags & O_TRUNC) != 0) {
    r.kind(PowerCutRecord::kTruncate);
    r.number(object);
    r.number(0);
  }
  return fd;
}

mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Runs `call` on the descriptor, under the recorder's lock when it is one of
// the database's or its folder's (so the log has the changes in the order
// they were made), and hands `record` the result and the file's object, or
// 0 for the folder.
template <class Call, class Record>
auto onDescriptor(int fd, Call&& call, Record&& record) {
  Recorder& r = recorder();
  if (!r.on) return call();
  std::unique_lock lock(r.mutex);
  auto file = r.files.find(fd);
  const bool folder = r.folders.count(fd) != 0;
  if (file == r.files.end() && !folder) {
    lock.unlock();
    return call();
  }
  auto result = call();
  record(r, result, folder ? 0 : file->second);
  return result;
}

void recordWrite(Recorder& r, ssize_t wrote, std::uint64_t object, const void* data, off_t offset) {
  if (wrote <= 0 || object == 0) return;
  r.kind(PowerCutRecord::kWrite);
  r.number(object);
  r.number(static_cast<std::uint64_t>(offset));
  r.bytes(data, static_cast<std::size_t>(wrote));
}

int recordSync(Recorder& r, int result, std::uint64_t object, int fd) {
  if (result != 0) return result;
  if (object != 0) {
    r.kind(PowerCutRecord::kSync);
    r.number(object);
    return result;
  }
  const std::string& folder = r.folders[fd];
  if (folder == r.folder) {
    r.kind(PowerCutRecord::kFolderSync);
  } else {
    r.kind(PowerCutRecord::kOuterFolderSync);
    r.bytes(folder.data(), folder.size());
  }
  return result;
}

}  // namespace

extern "C" {

// A line of the host's own, in its place among the changes.
void tolvPowerCutNote(const char* text, std::size_t size) {
  Recorder& r = recorder();
  if (!r.on) return;
  std::lock_guard lock(r.mutex);
  r.kind(PowerCutRecord::kNote);
  r.bytes(text, size);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  static const auto next = real<int (*)(const char*, int, ...)>("open");
  return opened(path, flags, mode, next);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  static const auto next = real<int (*)(const char*, int, ...)>("open64");
  return opened(path, flags, mode, next);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
  return opened(path, flags, mode, nullptr, dirfd, next);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat64");
  return opened(path, flags, mode, nullptr, dirfd, next);
}

int close(int fd) {
  static const auto next = real<int (*)(int)>("close");
  Recorder& r = recorder();
  if (r.on) {
    std::lock_guard lock(r.mutex);
    r.files.erase(fd);
    r.folders.erase(fd);
  }
  return next(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  off_t at = 0;
  return onDescriptor(
      fd,
      [&] {
        at = ::lseek(fd, 0, SEEK_CUR);
        return next(fd, data, size);
      },
      [&](Recorder& r, ssize_t wrote, std::uint64_t object) { recordWrite(r, wrote, object, data, at); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return onDescriptor(
      fd, [&] { return next(fd, data, size, offset); },
      [&](Recorder& r, ssize_t wrote, std::uint64_t object) { recordWrite(r, wrote, object, data, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return onDescriptor(
      fd, [&] { return next(fd, data, size, offset); },
      [&](Recorder& r, ssize_t wrote, std::uint64_t object) { recordWrite(r, wrote, object, data, offset); });
}

int ftruncate(int fd, off_t size) {
  static const auto next = real<int (*)(int, off_t)>("ftruncate");
  return onDescriptor(
      fd, [&] { return next(fd, size); },
      [&](Recorder& r, int result, std::uint64_t object) {
        if (result != 0 || object == 0) return;
        r.kind(PowerCutRecord::kTruncate);
        r.number(object);
        r.number(static_cast<std::uint64_t>(size));
      });
}

int ftruncate64(int fd, off64_t size) { return ftruncate(fd, static_cast<off_t>(size)); }

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  return onDescriptor(
      fd, [&] { return next(fd); },
      [fd](Recorder& r, int result, std::uint64_t object) { recordSync(r, result, object, fd); });
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  return onDescriptor(
      fd, [&] { return next(fd); },
      [fd](Recorder& r, int result, std::uint64_t object) { recordSync(r, result, object, fd); });
}

int mkdir(const char* path, mode_t mode) {
  static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
  Recorder& r = recorder();
  if (path[0] != '/' || !r.onTheWay(path)) return next(path, mode);
  std::lock_guard lock(r.mutex);
  const int result = next(path, mode);
  if (result == 0) {
    r.kind(PowerCutRecord::kMakeFolder);
    r.bytes(path, std::strlen(path));
  }
  return result;
}

int unlink(const char* path) {
  static const auto next = real<int (*)(const char*)>("unlink");
  Recorder& r = recorder();
  if (!r.tracks(path)) return next(path);
  std::lock_guard lock(r.mutex);
  const int result = next(path);
  if (result == 0) {
    r.names.erase(path);
    r.kind(PowerCutRecord::kUnlink);
    r.bytes(path, std::strlen(path));
  }
  return result;
}

int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  Recorder& r = recorder();
  if (!r.tracks(from) && !r.tracks(to)) return next(from, to);
  std::lock_guard lock(r.mutex);
  const int result = next(from, to);
  if (result == 0) {
    if (auto found = r.names.find(from); found != r.names.end()) {
      const std::uint64_t object = found->second;
      r.names.erase(found);
      r.names[to] = object;
    }
    r.kind(PowerCutRecord::kRename);
    r.bytes(from, std::strlen(from));
    r.bytes(to, std::strlen(to));
  }
  return result;
}

}  // extern "C"
