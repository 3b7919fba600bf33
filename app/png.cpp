/*
 * Writes an 8-bit RGBA PNG without holding the whole picture in memory. writePng asks the caller's
 * ReadRows for one band of rows at a time and puts filter byte 0 before each row. Idat deflates
 * the rows through a 64 KiB buffer and writes each filled buffer as an IDAT chunk through PngFile.
 * PngFile frames each chunk with its length, type and CRC, and it remembers a short write until
 * close. Idat must be started before add, and the Z_FINISH add must come before IEND.
 */
#include "app/png.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>

namespace app {
namespace {

foundation::Error pngError(int code, std::string description) {
  return foundation::Error("tolv.png", code, std::move(description));
}

// Stores the value most significant byte first, as PNG lengths, dimensions and CRCs are; 13
// becomes 00 00 00 0D.
void putBig32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

class PngFile {
 public:
  explicit PngFile(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~PngFile() {
    if (file_) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr && !failed_; }

  void bytes(const void* data, std::size_t size) {
    // After a failed write, later writes still run but failed_ stays set; with no file open
    // nothing is written.
    if (file_ && std::fwrite(data, 1, size, file_) != size) failed_ = true;
  }
  void chunk(const char type[4], const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    putBig32(head, static_cast<std::uint32_t>(size));
    std::copy(type, type + 4, head + 4);
    bytes(head, 8);
    if (size > 0) bytes(data, size);
    // The CRC covers the type and the data, not the length field.
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    std::uint8_t tail[4];
    putBig32(tail, static_cast<std::uint32_t>(crc));
    bytes(tail, 4);
  }
  // Closes the file; false when anything failed to be written.
  bool close() {
    if (!file_) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !failed_;
  }

 private:
  std::FILE* file_;
  bool failed_ = false;
};

// Deflates into IDAT chunks of the output buffer's size.
class Idat {
 public:
  explicit Idat(PngFile& file) : file_(file) {}
  ~Idat() {
    if (started_) deflateEnd(&stream_);
  }
  bool start() {
    started_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK;
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    return started_;
  }
  // Compresses `size` bytes (at most a row, so an unsigned int holds it);
  // Z_FINISH ends the stream.
  void add(const std::uint8_t* data, std::size_t size, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (true) {
      const int result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) break;
      // A full output buffer means deflate may have more to give, so the buffer is emptied and
      // deflate called again.
      if (stream_.avail_out == 0) {
        drain();
        continue;
      }
      // Room left over: the input is all taken, or the stream has ended.
      if (flush != Z_FINISH || result == Z_STREAM_END) break;
    }
    // Writes what the last call left in the buffer, which may be less than a full buffer.
    if (flush == Z_FINISH) drain();
  }

 private:
  void drain() {
    const std::size_t size = out_.size() - stream_.avail_out;
    if (size > 0) file_.chunk("IDAT", out_.data(), size);
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
  }

  PngFile& file_;
  z_stream stream_{};
  bool started_ = false;
  std::array<std::uint8_t, 1 << 16> out_{};
};

}  // namespace

foundation::Status writePng(const std::string& path, std::size_t width, std::size_t height, const ReadRows& read) {
  // Keeps width * 4 and height under 2^31, the largest dimension PNG allows.
  if (width == 0 || height == 0 || width > 0x7fffffff / 4 || height > 0x7fffffff) {
    return pngError(1, "a PNG cannot be " + std::to_string(width) + " x " + std::to_string(height));
  }
  const std::size_t rowBytes = width * 4;
  // A band as large as allowed, fewer rows when its memory cannot be had.
  std::size_t rows = std::clamp<std::size_t>(kPngBandBytes / rowBytes, 1, height);
  std::unique_ptr<std::uint8_t[]> band(new (std::nothrow) std::uint8_t[rows * rowBytes]);
  // Each failed allocation halves the band (1048, 524, 262, …) until one row also fails.
  while (!band) {
    if (rows == 1) return pngError(2, "no memory to write " + path);
    rows /= 2;
    band.reset(new (std::nothrow) std::uint8_t[rows * rowBytes]);
  }

  PngFile file(path);
  if (!file.ok()) return pngError(3, "cannot write " + path);
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  file.bytes(kSignature, sizeof kSignature);
  std::uint8_t header[13] = {};
  putBig32(header, static_cast<std::uint32_t>(width));
  putBig32(header + 4, static_cast<std::uint32_t>(height));
  header[8] = 8;  // bits a channel
  header[9] = 6;  // RGBA
  file.chunk("IHDR", header, sizeof header);
  Idat idat(file);
  if (!idat.start()) return pngError(2, "no memory to write " + path);
  static constexpr std::uint8_t kNoFilter = 0;
  // For example, height 2500 with 1048-row bands reads 1048, 1048, then 404 rows.
  for (std::size_t first = 0; first < height; first += rows) {
    const std::size_t count = std::min(rows, height - first);
    read(first, count, band.get());
    for (std::size_t r = 0; r < count; ++r) {
      // Every scanline starts with filter type 0, so its bytes are stored exactly as read.
      idat.add(&kNoFilter, 1, Z_NO_FLUSH);
      idat.add(band.get() + r * rowBytes, rowBytes, Z_NO_FLUSH);
    }
  }
  idat.add(nullptr, 0, Z_FINISH);
  file.chunk("IEND", nullptr, 0);
  // Write failures during the chunks are only reported here.
  if (!file.close()) return pngError(3, "cannot write " + path);
  return {};
}

}  // namespace app
