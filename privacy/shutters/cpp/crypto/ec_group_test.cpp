/*
 * Tests ECGroup: cached curve parameters, unknown curve ids, three digest-based hashes to curve
 * plus the SSWU hash against known answers, point encodings in both directions, and scalar
 * multiplication. Each test gets a fresh Context and a group built from it in SetUp. Raw OpenSSL
 * calls produce uncompressed and hybrid encodings so that CreateECPoint can be checked on forms
 * other than compressed.
 */
#include "privacy/shutters/cpp/crypto/ec_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/status.h"
#include "privacy/shutters/cpp/crypto/test_util.h"

namespace shutters {

namespace ec_group_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::Hex;
using testing_util::Unhex;

constexpr int kP256 = 415;
constexpr int kP384 = 715;

class ECGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::move(Context::Create()).value();
    // The context is created first because Create takes its pointer. group_ is declared after
    // context_, so it is destroyed before the context it was built from.
    group_.emplace(std::move(ECGroup::Create(kP256, context_.get())).value());
  }
  // Ends the test if either the point or its encoding is an error.
  std::string Compressed(const absl::StatusOr<ECPoint>& point) { return point.value().ToCompressedBytes().value(); }

  std::unique_ptr<Context> context_;
  std::optional<ECGroup> group_;
};

TEST_F(ECGroupTest, CreationCachesTheCurveAndRefusesUnknownCurves) {
  EXPECT_EQ(group_->GetPrime().BitLength(), 256);
  EXPECT_EQ(group_->GetOrder().BitLength(), 256);
  EXPECT_TRUE(group_->GetCofactor().IsOne());
  EXPECT_EQ(group_->GetCurveId(), kP256);

  absl::StatusOr<ECGroup> p384 = ECGroup::Create(kP384, context_.get());
  ASSERT_TRUE(p384.ok()) << p384.status();
  EXPECT_EQ(p384->GetPrime().BitLength(), 384);

  // Each refusal must carry a source location, not only the message.
  for (int curve_id : {0, 1, -5}) {
    const absl::Status status = ECGroup::Create(curve_id, context_.get()).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << curve_id;
    EXPECT_THAT(std::string(status.message()), StartsWith("ECGroup::CreateGroup() - Could not create group. "));
    EXPECT_TRUE(base::SourceLocationOf(status).has_value());
  }
}

// The try-and-increment hash against the vectors derived for this project.
TEST_F(ECGroupTest, HashToCurveSha256MatchesTheKnownAnswers) {
  EXPECT_EQ(Hex(Compressed(group_->HashToCurveSha256(""))),
            "026b51b9d722460e1f8073e65a824ebe2282f2d7d945491f150c1c04e6e553bb23");
  EXPECT_EQ(Hex(Compressed(group_->HashToCurveSha256("abc"))),
            "024a7bcb50c5b44beff90f58600a36aab7c4f606587ed715496be543139bf899a5");
}

// A group on another Context must give identical points. Every result is 33 bytes with prefix 02,
// meaning an even y. Different digests give different points.
TEST_F(ECGroupTest, OracleHashesAreDeterministicWithAnEvenY) {
  std::unique_ptr<Context> other_context = std::move(Context::Create()).value();
  ECGroup other = std::move(ECGroup::Create(kP256, other_context.get())).value();
  for (const char* message : {"", "a", "someone@example.com", "+15551234567"}) {
    const std::string sha256 = Compressed(group_->HashToCurveSha256(message));
    const std::string sha384 = Compressed(group_->HashToCurveSha384(message));
    const std::string sha512 = Compressed(group_->HashToCurveSha512(message));
    EXPECT_EQ(sha256, Compressed(other.HashToCurveSha256(message)));
    EXPECT_EQ(sha512, Compressed(other.HashToCurveSha512(message)));
    for (const std::string& point : {sha256, sha384, sha512}) {
      ASSERT_EQ(point.size(), 33u);
      EXPECT_EQ(point[0], '\x02') << message;
    }
    EXPECT_NE(sha256, sha384);
    EXPECT_NE(sha384, sha512);
  }
}

TEST_F(ECGroupTest, SswuHashFollowsTheCurve) {
  // This matches the x of the P-256 "abc" suite vector in the hash-to-curve tests. That vector's y
  // ends in hex e, which is even, hence the 02 prefix. The P-384 vector's y ends in 1a, also even.
  EXPECT_EQ(Hex(Compressed(group_->HashToCurveSswuRo("abc", "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_"))),
            "020bb8b87485551aa43ed54f009230450b492fead5f1cc91658775dac4a3388a0f");
  ECGroup p384 = std::move(ECGroup::Create(kP384, context_.get())).value();
  EXPECT_EQ(Hex(Compressed(p384.HashToCurveSswuRo("", "QUUX-V01-CS02-with-P384_XMD:SHA-384_SSWU_RO_"))),
            "02eb9fe1b4f4e14e7140803c1d99d0a93cd823d2b024040f9c067a8eca1f5a2eeac9ad604973527a356f3fa3aeff0e4d83");
  ECGroup k256 = std::move(ECGroup::Create(714, context_.get())).value();  // secp256k1
  // This curve id creates a group, but SSWU hashing is refused on it.
  const absl::Status unsupported = k256.HashToCurveSswuRo("abc", "tag").status();
  EXPECT_EQ(unsupported.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(unsupported.message(), "Curve does not support HashToCurveSswuRo.");
}

TEST_F(ECGroupTest, PointsRoundTripThroughTheirEncodings) {
  const ECPoint point = group_->HashToCurveSha256("round trip").value();
  const std::string compressed = point.ToCompressedBytes().value();
  EXPECT_EQ(Compressed(group_->CreateECPoint(compressed)), compressed);

  // 65 bytes is the 04 prefix plus 32-byte x and y. Decoding the uncompressed form must give the
  // same point as the compressed one.
  std::unique_ptr<EC_GROUP, EcGroupDeleter> raw(EC_GROUP_new_by_curve_name(kP256));
  std::string uncompressed(65, '\0');
  ASSERT_EQ(EC_POINT_point2oct(raw.get(), point.GetECPoint(), POINT_CONVERSION_UNCOMPRESSED,
                               reinterpret_cast<unsigned char*>(uncompressed.data()), 65, nullptr),
            65u);
  EXPECT_EQ(Compressed(group_->CreateECPoint(uncompressed)), compressed);
}

TEST_F(ECGroupTest, BadEncodingsAreRefused) {
  const std::string compressed = Compressed(group_->HashToCurveSha256("valid"));
  // The hybrid form is 65 bytes like the uncompressed one but with a 06 or 07 prefix, and
  // CreateECPoint must refuse it.
  std::string hybrid(65, '\0');
  std::unique_ptr<EC_GROUP, EcGroupDeleter> raw(EC_GROUP_new_by_curve_name(kP256));
  ASSERT_EQ(EC_POINT_point2oct(raw.get(), group_->CreateECPoint(compressed)->GetECPoint(), POINT_CONVERSION_HYBRID,
                               reinterpret_cast<unsigned char*>(hybrid.data()), 65, nullptr),
            65u);
  // x and y are both a run of 0x01 bytes, which is expected to fail the curve check.
  std::string off_curve = Unhex("04") + std::string(64, '\x01');
  const std::string no_point_x = Unhex("02") + std::string(31, '\0') + "\x01";

  struct Case {
    std::string name;
    std::string bytes;
    std::string message_start;
  } cases[] = {
      {"empty", "", "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"short", compressed.substr(0, 32), "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"long", compressed + "x", "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"bad prefix", "\x05" + compressed.substr(1), "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"x without a point", no_point_x, "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"off the curve", off_curve, "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"hybrid", hybrid, "ECGroup::CreateECPoint(string) - Could not decode point.\n"},
      {"infinity", std::string(1, '\0'), "ECGroup::CreateECPoint(string) - Decoded point is not valid."},
  };
  for (const Case& c : cases) {
    const absl::Status status = group_->CreateECPoint(c.bytes).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_THAT(std::string(status.message()), StartsWith(c.message_start)) << c.name;
  }

  // The coordinate form has its own check and message; (1, 1) is not on the curve.
  const absl::Status off = group_->CreateECPoint(context_->One(), context_->One()).status();
  EXPECT_EQ(off.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(off.message(), "ECGroup::CreateECPoint(x,y) - The point is not valid.");
}

TEST_F(ECGroupTest, ScalarMultiplication) {
  const ECPoint point = group_->HashToCurveSha256("multiply").value();
  // Multiplying by one leaves the point unchanged, and multiplying by the group order gives the
  // point at infinity.
  EXPECT_EQ(Compressed(point.Multiply(context_->One())), point.ToCompressedBytes().value());
  EXPECT_TRUE(point.Multiply(group_->GetOrder()).value().IsAtInfinity());
  EXPECT_TRUE(group_->GetPointAtInfinity().value().IsAtInfinity());
  EXPECT_TRUE(point.IsOnCurve());

  // Random scalars are nonzero and below the order, and multiplying by two of them in either order
  // gives the same point.
  const BigNum a = group_->GenerateRandomScalar().value();
  const BigNum b = group_->GenerateRandomScalar().value();
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(a < group_->GetOrder());
  EXPECT_EQ(Compressed(point.Multiply(a).value().Multiply(b)), Compressed(point.Multiply(b).value().Multiply(a)));
}

}  // namespace

}  // namespace ec_group_test

}  // namespace shutters
