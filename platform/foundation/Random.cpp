#include "platform/foundation/Random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace foundation {

namespace {

// By default OpenSSL frees its state in an exit handler, and a worker that
// starts TLS or hashes while the program ends then finds it half gone. It
// keeps its state instead: this runs before main, ahead of any other use.
const bool kOpenSSLKeptUntilTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

Result<Data> secureRandomBytes(std::size_t count) {
  Data out(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "no secure random bytes");
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::uint64_t> secureRandomUInt64() {
  auto bytes = secureRandomBytes(8);
  if (!bytes) return bytes.error();
  std::uint64_t v;
  std::memcpy(&v, bytes->data(), sizeof v);
  return v;
}

namespace {

// Moves on in every forked child, whose generators must not repeat the
// parent's draws.
std::atomic<std::uint64_t> gForkGeneration{0};

// xoshiro256** (Blackman and Vigna): fast, and good enough for sampling.
struct SamplingGenerator {
  std::array<std::uint64_t, 4> state{};
  std::uint64_t forkGeneration = 0;
  std::uint32_t drawsLeft = 0;

  void seed() {
    static const bool kForkHandled =
        ::pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
    (void)kForkHandled;
    forkGeneration = gForkGeneration.load(std::memory_order_relaxed);
    drawsLeft = 1u << 16;
    if (auto bytes = secureRandomBytes(sizeof state)) {
      std::memcpy(state.data(), bytes->data(), sizeof state);
    } else {
      // Without the kernel's bytes, the time and this thread still differ
      // from run to run.
      std::uint64_t mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          reinterpret_cast<std::uintptr_t>(this);
      for (std::uint64_t& word : state) {
        mix += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = mix;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
      }
    }
    if ((state[0] | state[1] | state[2] | state[3]) == 0) state[0] = 1;
  }

  std::uint64_t next() {
    if (drawsLeft == 0 || forkGeneration != gForkGeneration.load(std::memory_order_relaxed)) seed();
    --drawsLeft;
    auto rotate = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t result = rotate(state[1] * 5, 7) * 9;
    const std::uint64_t t = state[1] << 17;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= t;
    state[3] = rotate(state[3], 45);
    return result;
  }
};

}  // namespace

std::uint64_t samplingRandomUInt64() {
  thread_local SamplingGenerator generator;
  return generator.next();
}

std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  // Fetched once and kept for the process: EVP_md5() has the provider looked
  // up again at every digest, and each stored event takes one.
  static EVP_MD* const kMD5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_Digest(bytes, length, digest.data(), &size, kMD5 ? kMD5 : EVP_md5(), nullptr);
  return digest;
}

std::string hexString(const std::uint8_t* bytes, std::size_t length) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

Result<UUID> UUID::random() {
  auto bytes = secureRandomBytes(16);
  if (!bytes) return bytes.error();
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), bytes->data(), 16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::size_t j = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[j++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return UUID(b);
}

std::string UUID::uuidString() const {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 15];
  }
  return out;
}

}  // namespace foundation
