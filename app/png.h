// A PNG written a band of rows at a time: what it takes in memory is one band
// (4 MiB at most, less when that cannot be had) and the compressor's own,
// whatever the picture's size. For pictures read back from the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/foundation/Error.h"

namespace app {

inline constexpr std::size_t kPngBandBytes = std::size_t{4} << 20;

// Fills `out` with `count` rows of the picture from row `first` on, top row
// first, four bytes (RGBA) a pixel.
using ReadRows = std::function<void(std::size_t first, std::size_t count, std::uint8_t* out)>;

// Writes the width x height RGBA picture that `read` gives to `path`; an
// error says why it could not (the file, or memory for even one row).
foundation::Status writePng(const std::string& path, std::size_t width, std::size_t height, const ReadRows& read);

}  // namespace app
