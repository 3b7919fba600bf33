/*
 * Lists /proc/self/fd with raw getdents64 and resolves each entry with readlinkat, using stack
 * buffers only. It reports the first descriptor whose target lies under the folder. For
 * Held::kLock, a match also needs an FLOCK line in its /proc fdinfo, or a target name ending
 * ".lock" or containing ".tmp.".
 */
#include "testing/ForkedChild.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace testkit {
namespace {

// A struct linux_dirent64, as getdents64 lays it out.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  // The whole record's size, padding included, which steps to the next entry.
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool endsWith(const char* text, std::size_t length, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

// Whether /proc/self/fdinfo/<name> lists an flock lock.
bool holdsFlock(const char* name) {
  char path[64] = "/proc/self/fdinfo/";
  // Appends at most what still fits after the prefix, leaving a byte for the terminator.
  std::strncat(path, name, sizeof path - std::strlen(path) - 1);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char info[2048];
  const ssize_t n = ::read(fd, info, sizeof info - 1);
  ::close(fd);
  if (n <= 0) return false;
  // Terminated so strstr stops inside what was read.
  info[n] = '\0';
  return std::strstr(info, "FLOCK") != nullptr;
}

}  // namespace

bool holdsUnder(const char* folder, Held kind, char* found, std::size_t size) {
  const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const std::size_t folderLength = std::strlen(folder);
  char entries[4096];
  bool holds = false;
  for (long n; !holds && (n = ::syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0;) {
    for (long at = 0; !holds && at < n;) {
      unsigned short length = 0;
      // Copied out byte by byte because a record in the char buffer need not be aligned for a
      // short.
      std::memcpy(&length, entries + at + offsetof(DirectoryEntry, length), sizeof length);
      const char* name = entries + at + offsetof(DirectoryEntry, name);
      at += length;
      // Skips "." and ".."; descriptor entries are numbers.
      if (name[0] == '.') continue;
      char target[1024];
      const ssize_t targetLength = ::readlinkat(directory, name, target, sizeof target - 1);
      if (targetLength <= 0) continue;
      target[targetLength] = '\0';
      // The match must end at a path boundary: folder "/tmp/a" accepts "/tmp/a" and "/tmp/a/x" but
      // not "/tmp/ab".
      if (std::strncmp(target, folder, folderLength) != 0 ||
          (target[folderLength] != '/' && target[folderLength] != '\0')) {
        continue;
      }
      holds = kind == Held::kAnyItem || holdsFlock(name) ||
              endsWith(target, static_cast<std::size_t>(targetLength), ".lock") ||
              std::strstr(target, ".tmp.") != nullptr;
      if (holds && found && size > 0) {
        // Truncates to size-1 bytes and always terminates.
        std::strncpy(found, target, size - 1);
        found[size - 1] = '\0';
      }
    }
  }
  ::close(directory);
  return holds;
}

}  // namespace testkit
