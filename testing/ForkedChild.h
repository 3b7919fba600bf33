// What a child forked without exec holds of its parent's files, asked in the
// child with system calls alone (the child of a threaded process may not
// allocate or take a lock another thread held).
#pragma once

#include <cstddef>

namespace testkit {

enum class Held {
  // Any descriptor of an item under the folder.
  kAnyItem,
  // A descriptor under the folder that holds an flock lock, or of a file
  // that is only ever opened to be locked (a name ending ".lock", or an
  // atomic write's temporary, ".tmp." in its name).
  kLock,
};

// Whether the calling process holds such a descriptor; its path goes to
// `found` (cut to `size`).
bool holdsUnder(const char* folder, Held kind, char* found = nullptr, std::size_t size = 0);

}  // namespace testkit
