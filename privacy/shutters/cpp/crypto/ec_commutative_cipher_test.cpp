/*
 * Tests ECCommutativeCipher on a single curve id: creation errors, deterministic encryption,
 * decryption back to the hashed point, and how keys commute, which lets two parties blind a value
 * in turn. Decrypt output is compared with ECGroup hash-to-curve results, which ties each cipher
 * hash type 0 to 3 to one ECGroup hashing method. Each cipher comes from CreateWithRandomKey, so
 * each holds its own random key.
 */
#include "privacy/shutters/cpp/crypto/ec_commutative_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "privacy/shutters/cpp/crypto/test_util.h"

namespace shutters {

namespace ec_commutative_cipher_test {
namespace {

using ::testing::StartsWith;

// The same curve id is handed to both the cipher and ECGroup. The decrypt comparisons only hold if
// the two agree.
constexpr int kP256 = 415;

// value() ends the test if creation fails. SHA256 is the default hash type.
std::unique_ptr<ECCommutativeCipher> NewCipher(int hash_type = ECCommutativeCipher::SHA256) {
  return std::move(ECCommutativeCipher::CreateWithRandomKey(kP256, hash_type)).value();
}

TEST(ECCommutativeCipher, CreationChecksTheCurveThenTheHashType) {
  // A bad curve is reported whether the hash type is valid (0) or not (9), so the curve is checked
  // first. With a good curve, types 4 and -1 fail on the hash type.
  struct Case {
    int curve_id;
    int hash_type;
    std::string message_start;
  } cases[] = {
      {kP256, 4, "Invalid hash type."},
      {kP256, -1, "Invalid hash type."},
      {0, 0, "ECGroup::CreateGroup() - Could not create group. "},
      {0, 9, "ECGroup::CreateGroup() - Could not create group. "},
  };
  for (const Case& c : cases) {
    const absl::Status status = ECCommutativeCipher::CreateWithRandomKey(c.curve_id, c.hash_type).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.curve_id << "/" << c.hash_type;
    EXPECT_THAT(std::string(status.message()), StartsWith(c.message_start));
  }
  for (int hash_type = 0; hash_type <= 3; ++hash_type) {
    EXPECT_TRUE(ECCommutativeCipher::CreateWithRandomKey(kP256, hash_type).ok()) << hash_type;
  }
}

TEST(ECCommutativeCipher, EncryptionIsDeterministicPerKeyOnly) {
  auto first = NewCipher();
  auto second = NewCipher();
  const std::string once = first->Encrypt("user@example.com").value();
  // 33 bytes is a compressed point: one prefix byte plus the 32-byte x of this 256-bit curve. Even
  // the empty message encrypts to a full point.
  EXPECT_EQ(once.size(), 33u);
  EXPECT_EQ(first->Encrypt("user@example.com").value(), once);
  EXPECT_NE(second->Encrypt("user@example.com").value(), once);
  EXPECT_EQ(first->Encrypt("").value().size(), 33u);
}

TEST(ECCommutativeCipher, DecryptUndoesEncryptForEveryHashType) {
  std::unique_ptr<Context> context = std::move(Context::Create()).value();
  ECGroup group = std::move(ECGroup::Create(kP256, context.get())).value();
  for (int hash_type = 0; hash_type <= 3; ++hash_type) {
    auto cipher = NewCipher(hash_type);
    for (const char* message : {"", "abc", "+15551234567"}) {
      // The mapping is type 0 to SHA-256, 1 to SHA-384, 2 to SHA-512, and 3 to SSWU with the tag
      // ECCommutativeCipher. Decrypting with the same key strips the key and leaves exactly this
      // hashed point.
      absl::StatusOr<ECPoint> hashed = hash_type == 0   ? group.HashToCurveSha256(message)
                                       : hash_type == 1 ? group.HashToCurveSha384(message)
                                       : hash_type == 2 ? group.HashToCurveSha512(message)
                                                        : group.HashToCurveSswuRo(message, "ECCommutativeCipher");
      const std::string ciphertext = cipher->Encrypt(message).value();
      EXPECT_EQ(cipher->Decrypt(ciphertext).value(), hashed.value().ToCompressedBytes().value())
          << hash_type << " '" << message << "'";
    }
  }
}

// The property the membership client relies on: the server blinds the
// client's value with its own key, the client removes its key, and what is
// left is the value blinded by the server's key alone.
TEST(ECCommutativeCipher, KeysCommute) {
  std::unique_ptr<Context> context = std::move(Context::Create()).value();
  ECGroup group = std::move(ECGroup::Create(kP256, context.get())).value();
  // server_key multiplies the client's ciphertext point directly, with no cipher object, giving a
  // point blinded by both keys.
  const BigNum server_key = group.GenerateRandomScalar().value();
  auto client = NewCipher();

  const std::string client_blinded = client->Encrypt("identifier").value();
  const std::string doubly_blinded =
      group.CreateECPoint(client_blinded).value().Multiply(server_key).value().ToCompressedBytes().value();
  const std::string server_blinded =
      group.HashToCurveSha256("identifier").value().Multiply(server_key).value().ToCompressedBytes().value();
  // Decrypt removes only the client's factor, leaving the hash of the identifier times server_key.
  EXPECT_EQ(client->Decrypt(doubly_blinded).value(), server_blinded);

  // Removing two keys in either order gives the same point.
  auto other = NewCipher();
  EXPECT_EQ(client->Decrypt(other->Decrypt(doubly_blinded).value()).value(),
            other->Decrypt(client->Decrypt(doubly_blinded).value()).value());
}

TEST(ECCommutativeCipher, BadCiphertextsAreRefused) {
  auto cipher = NewCipher();
  const std::string valid = cipher->Encrypt("abc").value();
  // This is an even-y prefix with x = 1, which is expected not to decode to any point. A 20-byte
  // prefix and a doubled 66-byte ciphertext fail decoding in the same way.
  const std::string no_point_x = std::string(1, '\x02') + std::string(31, '\0') + "\x01";
  for (const std::string& bytes : {no_point_x, valid.substr(0, 20), valid + valid}) {
    const absl::Status status = cipher->Decrypt(bytes).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(status.message()), StartsWith("ECGroup::CreateECPoint(string) - Could not decode point."));
  }
  // A lone zero byte does decode, but it is refused afterwards with a different message, "not
  // valid" rather than "could not decode".
  const absl::Status infinity = cipher->Decrypt(std::string(1, '\0')).status();
  EXPECT_EQ(infinity.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(infinity.message(), "ECGroup::CreateECPoint(string) - Decoded point is not valid.");
}

}  // namespace

}  // namespace ec_commutative_cipher_test

}  // namespace shutters
