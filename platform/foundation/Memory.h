// Whether memory can be had before asking for it, for what cannot fail
// softly: a library that crashes when its allocation fails, or a texture
// whose memory the GPU's driver takes from the process.
#pragma once

#include <cstddef>

namespace foundation {

// Whether `bytes` more of memory can be mapped into the process now (within
// its address-space limit and what the system commits). Large blocks are
// mapped on their own (see gpu::Device::create), so this is what the next
// large allocation finds. Nothing is kept or touched.
bool memoryAvailable(std::size_t bytes);

// The most memory, up to `most` bytes and to a mebibyte, that
// memoryAvailable finds now: what a block sized from it can have.
std::size_t memoryAvailableUpTo(std::size_t most);

}  // namespace foundation
