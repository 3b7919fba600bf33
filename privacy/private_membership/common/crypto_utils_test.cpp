/*
 * Tests the helpers in crypto_utils: truncating a hash to a number of leading bits, mapping a hash
 * to one of a power-of-two number of bins, reading a value behind a little-endian 4-byte length
 * prefix, choosing a cipher by scheme number, and deriving the value key and decrypting a value
 * with it. Most tests are tables fed through Outcome, which folds success and failure into one
 * string so each row can hold either a hex result or an error message. Failures are also checked
 * for their status code and for the source file recorded in the status.
 */
#include "privacy/private_membership/common/crypto_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/status.h"
#include "privacy/private_membership/common/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/common/aes_ctr_256_with_fixed_iv.h"
#include "privacy/shutters/cpp/crypto/test_util.h"

namespace private_membership {

namespace crypto_utils_test {
namespace {

using ::shutters::testing_util::Hex;
using ::shutters::testing_util::Unhex;
using ::testing::StartsWith;

// The file prefix that base::SourceLocationOf is expected to report for errors raised in
// crypto_utils.
constexpr const char* kHere = "privacy/private_membership/common/crypto_utils.cpp:";

// Either the hex of the result or the error's message.
template <class T>
std::string Outcome(const absl::StatusOr<T>& result) {
  // A failure becomes its message. A successful string becomes its hex, and any other success type
  // becomes "ok", so one expected column can hold both.
  if (!result.ok()) return std::string(result.status().message());
  if constexpr (std::is_same_v<T, std::string>) {
    return Hex(*result);
  } else {
    return "ok";
  }
}

// 32 bytes: 0xc3 (binary 11000011) followed by 31 bytes of 0xff. The first byte's bit pattern
// makes it clear which leading bits a truncation keeps.
const std::string k32 = Unhex("c3" + std::string(62, 'f'));

TEST(TruncateHash, KeepsTheLeadingBits) {
  struct Case {
    std::string bytes;
    std::int32_t bits;
    std::string expected;
  };
  // 14 bits of ffffff keep one full byte and the top 6 bits of the next: ff then fc. With k32 the
  // result keeps 1 bit of 0xc3 (80), 2 bits (c0) or 3 bits (110, still c0). More bits than the
  // input holds, or a negative count, is an error.
  const Case cases[] = {
      {Unhex("ffffff"), 14, "fffc"},
      {Unhex("ffffff"), 24, "ffffff"},
      {Unhex("ffffff"), 0, ""},
      {"", 0, ""},
      {k32, 256, Hex(k32)},
      {k32, 1, "80"},
      {k32, 2, "c0"},
      {k32, 3, "c0"},
      {k32, 257, "Truncation bit length out of bounds."},
      {k32, -1, "Truncation bit length out of bounds."},
      {"", 1, "Truncation bit length out of bounds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(Outcome(TruncateHash(c.bytes, c.bits)), c.expected);
  }
  auto refused = TruncateHash(k32, 257);
  // An out-of-range length is reported as kInvalidArgument.
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(base::SourceLocationOf(refused.status()).value_or(""), StartsWith(kHere));
}

TEST(HashToBin, TakesLog2OfTheBinCountInBits) {
  struct Case {
    std::int32_t bins;
    std::string expected;
  };
  // The bin count n keeps log2(n) leading bits. 8 bins give 3 bits, the same c0 as
  // TruncateHash(k32, 3). 1<<30 bins give 30 bits: c3 ff ff, then the top 6 bits of ff, which is
  // fc. One bin gives 0 bits and so an empty string.
  const Case cases[] = {
      {1, ""},
      {2, "80"},
      {4, "c0"},
      {8, "c0"},
      {1 << 30, "c3fffffc"},
      {3, "Number of bins that is not a power of 2 isn't supported."},
      {6, "Number of bins that is not a power of 2 isn't supported."},
      {0, "Number of bins must be greater than 0."},
      {-4, "Number of bins must be greater than 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bins);
    EXPECT_EQ(Outcome(HashToBin(k32, c.bins)), c.expected);
  }
  // Bins of a hash too short for them are refused, not read past.
  EXPECT_EQ(Outcome(HashToBin(Unhex("ff"), 512)), "Truncation bit length out of bounds.");
}

TEST(ReadLengthPrefixed, TakesTheLengthFromALittleEndianPrefix) {
  struct Case {
    const char* what;
    std::string plaintext;
    std::string expected;
  };
  // The first 4 bytes are a little-endian length and the result is that many of the bytes after
  // it. Bytes beyond the length are ignored. A length bigger than what remains is an error,
  // including 0xfffffffd, which would overflow 32 bits if added to the 4 prefix bytes.
  const Case cases[] = {
      {"exact", Unhex("03000000616263"), "616263"},
      {"trailing bytes ignored", Unhex("020000006162636465"), "6162"},
      {"empty value", Unhex("00000000"), ""},
      {"no room for the length", Unhex("020000"), "Invalid bytes does not encode length."},
      {"shorter than claimed", Unhex("05000000616263"), "Incorrect bytes length."},
      {"length that wraps in 32 bits", Unhex("fdffffff61"), "Incorrect bytes length."},
      {"largest length", Unhex("ffffffff616263"), "Incorrect bytes length."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Outcome(ReadLengthPrefixed(c.plaintext)), c.expected);
  }
}

TEST(CreateCipherForScheme, KnowsTwoSchemesAndNeedsA32ByteKey) {
  const std::string key(32, 'k');
  // Scheme 1 gives the fixed-IV cipher and scheme 2 the random-IV one; dynamic_cast checks the
  // concrete type behind the Cipher pointer.
  EXPECT_NE(dynamic_cast<AesCtr256WithFixedIV*>(CreateCipherForScheme(1, key)->get()), nullptr);
  EXPECT_NE(dynamic_cast<AesCtr256NoAuth*>(CreateCipherForScheme(2, key)->get()), nullptr);
  // Any other number, zero and negatives included, is kInvalidArgument, and the message names the
  // scheme.
  for (std::int32_t scheme : {0, 3, -1}) {
    auto cipher = CreateCipherForScheme(scheme, key);
    EXPECT_EQ(cipher.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(cipher.status().message(), "Unsupported encryption scheme: " + std::to_string(scheme));
  }
  for (std::int32_t scheme : {1, 2}) {
    // The scheme number is valid here, but the 31- and 33-byte keys are still rejected by the
    // cipher's own key-size check.
    EXPECT_FALSE(CreateCipherForScheme(scheme, std::string(31, 'k')).ok());
    EXPECT_FALSE(CreateCipherForScheme(scheme, std::string(33, 'k')).ok());
  }
}

class ValueDecryption : public ::testing::Test {
 protected:
  // Creates a fresh shutters::Context for each test, since ComputeValueKey and DecryptValue take
  // one.
  void SetUp() override { context_ = std::move(::shutters::Context::Create()).value(); }
  std::unique_ptr<::shutters::Context> context_;
};

TEST_F(ValueDecryption, KeyIsTheSha256OfThePrefixedBlindedId) {
  auto key = ComputeValueKey("blinded", context_.get());
  ASSERT_TRUE(key.ok()) << key.status();
  EXPECT_EQ(Hex(*key), "4f76e31d23cf4b55fa2b25471daea6ef69824f761c2a036c2459426715c3463a");
}

TEST_F(ValueDecryption, ReadsBothSchemes) {
  const std::string key = *ComputeValueKey("blinded", context_.get());
  auto fixed = *AesCtr256WithFixedIV::Create(key);
  auto random = *AesCtr256NoAuth::Create(key);
  struct Case {
    const char* what;
    std::int32_t scheme;
    std::string ciphertext;
    std::string expected;
  };
  // Scheme 1 plaintexts carry a length prefix, and trailing bytes after the counted value are
  // dropped. Scheme 2 returns the whole decrypted plaintext with no prefix read. Errors from the
  // length reader, the cipher and the scheme choice all come back unchanged.
  const Case cases[] = {
      {"scheme 1", 1, *fixed->Encrypt(Unhex("0200000076316a756e6b")), "7631"},
      {"scheme 1, empty value", 1, *fixed->Encrypt(Unhex("00000000")), ""},
      {"scheme 2", 2, *random->Encrypt("v2"), "7632"},
      {"scheme 1 plaintext without length", 1, *fixed->Encrypt("abc"), "Invalid bytes does not encode length."},
      {"scheme 1 truncated value", 1, *fixed->Encrypt(Unhex("0500000061")), "Incorrect bytes length."},
      {"scheme 2 shorter than its IV", 2, "short", "Ciphertext is too short."},
      {"unknown scheme", 7, *random->Encrypt("v"), "Unsupported encryption scheme: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Outcome(DecryptValue("blinded", c.ciphertext, c.scheme, context_.get())), c.expected);
  }
  // Another blinded id gives another key.
  auto other = DecryptValue("other", *fixed->Encrypt(Unhex("0100000078")), 1, context_.get());
  EXPECT_NE(Outcome(other), "78");
}

}  // namespace

}  // namespace crypto_utils_test

}  // namespace private_membership
