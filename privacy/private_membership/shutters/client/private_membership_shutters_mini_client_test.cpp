/*
 * Tests PrivateMembershipShuttersMiniClient's request/response cycle against a
 * FakeMembershipServer that holds Members(). Create validates the parameters. CreateRequest blinds
 * each identifier and records it under a key that lives as long as the client. ProcessResponse
 * accepts only answers that match the client's own pending request and returns one verdict per
 * identifier, with its decrypted values and metadata. ChangedAnswers alters a good answer field by
 * field to show which changes fail and which only change a verdict. The PrintTo overloads make
 * gtest print these structures readably when a comparison fails.
 */
#include "privacy/private_membership/shutters/client/private_membership_shutters_mini_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "privacy/private_membership/shutters/testing/fake_membership_server.h"
#include "privacy/shutters/cpp/crypto/test_util.h"

namespace private_membership::shutters {

// Readable failures; beside the types, where gtest looks for them.
void PrintTo(const IdValuePairMetadata& m, std::ostream* os) {
  *os << "{" << m.unencrypted_metadata << ", " << m.group_key.value_or("(none)") << "}";
}
// Prints the clear id, the verdict, the first value, every value, each metadata entry and each
// metadata value, with a missing one shown as (none).
void PrintTo(const MembershipResult& r, std::ostream* os) {
  *os << r.id.clear_id << (r.is_member ? " member" : " not member") << ", value '" << r.value << "', values";
  for (const std::string& v : r.values) *os << " '" << v << "'";
  *os << ", metadata";
  for (const IdValuePairMetadata& m : r.metadata) PrintTo(m, os);
  *os << ", their values";
  for (const auto& v : r.metadata_values) *os << " " << (v ? "'" + *v + "'" : "(none)");
}

namespace private_membership_shutters_mini_client_test {

namespace {

using ::shutters::testing_util::Hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The source file that ProcessResponse and Create errors are expected to name.
constexpr const char* kHere = "privacy/private_membership/shutters/client/private_membership_shutters_mini_client.cpp:";

const PrivateMembershipShuttersId kAlice{"c-alice", "alice@example.com", "s1"};
const PrivateMembershipShuttersId kBob{"c-bob", "bob@example.com", "s2"};
const PrivateMembershipShuttersId kCarol{"c-carol", "carol@example.com", "s3"};
// In Alice's bucket, but not a member: the sensitive part differs.
const PrivateMembershipShuttersId kMallory{"c-mallory", "alice@example.com", "s9"};

const IdValuePairMetadata kGoldMetadata{"m1", "g1"};
// Metadata without a group key, which prints as (none).
const IdValuePairMetadata kSilverMetadata{"m2", std::nullopt};

// Alice has two values, Carol none; Bob is not in the set.
std::vector<FakeMember> Members() {
  return {
      {.non_sensitive_id = "alice@example.com",
       .sensitive_id = "s1",
       .values = {"gold", "silver"},
       .metadata = {kGoldMetadata, kSilverMetadata}},
      {.non_sensitive_id = "carol@example.com", .sensitive_id = "s3", .values = {}, .metadata = {}},
  };
}

std::unique_ptr<PrivateMembershipShuttersMiniClient> NewClient(std::vector<PrivateMembershipShuttersId> ids,
                                                               std::int32_t bits = 14) {
  // The parameters are prefix bit length, hash type 2 and 0 for the third field. A failed Create
  // is recorded as a test failure and returns null, so callers crash instead of running on a bad
  // client.
  auto client = PrivateMembershipShuttersMiniClient::Create(std::move(ids), {bits, 2, 0});
  EXPECT_TRUE(client.ok()) << client.status();
  return client.ok() ? std::move(client).value() : nullptr;
}

TEST(MiniClientCreate, RefusesBadParameters) {
  struct Case {
    std::int32_t bits;
    std::int32_t hash_type;
    const char* error;  // nullptr: created
  };
  // Bits must be zero or more, and the hash type must be 1 or 2. When both are bad (-1 bits, type
  // 0), the bit-length message wins, so bits are checked first.
  const Case cases[] = {
      {14, 1, nullptr},
      {0, 2, nullptr},
      {-1, 2, "hashed_non_sensitive_id_prefix_bit_length must be non-negative."},
      {-1, 0, "hashed_non_sensitive_id_prefix_bit_length must be non-negative."},
      {0, 0, "Hash Type must be declared."},
      {8, 3, "Hash Type must be declared."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, type " << c.hash_type);
    auto client = PrivateMembershipShuttersMiniClient::Create({kAlice}, {c.bits, c.hash_type, 0});
    if (c.error == nullptr) {
      EXPECT_TRUE(client.ok()) << client.status();
      continue;
    }
    EXPECT_EQ(client.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(client.status().message(), c.error);
    EXPECT_THAT(base::SourceLocationOf(client.status()).value_or(""), StartsWith(kHere));
  }
}

TEST(MiniClientRequest, HasOneEntryPerIdentifierInOrder) {
  auto client = PrivateMembershipShuttersMiniClient::Create({kAlice, kBob}, {14, 2, 7});
  ASSERT_TRUE(client.ok());
  auto request = (*client)->CreateRequest(35);
  ASSERT_TRUE(request.ok()) << request.status();
  EXPECT_EQ(request->use_case, 35u);
  // The use case and the parameters are echoed into the request, the third parameter included, and
  // reserved stays zero.
  EXPECT_EQ(request->reserved, 0);
  EXPECT_EQ(request->parameters, (PrivateMembershipShuttersParameters{14, 2, 7}));
  ASSERT_EQ(request->encrypted_request.size(), 2u);
  const EncryptedRequest& alice = request->encrypted_request[0];
  const EncryptedRequest& bob = request->encrypted_request[1];
  EXPECT_EQ(alice.clear_id, "c-alice");
  EXPECT_EQ(bob.clear_id, "c-bob");
  // The leading 14 bits of the identifier hashes.
  EXPECT_EQ(Hex(alice.hashed_bucket_id), "6b88");
  EXPECT_EQ(Hex(bob.hashed_bucket_id), "9f4c");
  for (const EncryptedRequest& entry : request->encrypted_request) {
    // 33 bytes with a leading 2 or 3 is the size and prefix of a compressed elliptic-curve point.
    ASSERT_EQ(entry.encrypted_id.size(), 33u);
    EXPECT_TRUE(entry.encrypted_id[0] == 2 || entry.encrypted_id[0] == 3);
  }
  EXPECT_NE(alice.encrypted_id, bob.encrypted_id);

  // The key lives as long as the client: a second request is the same.
  EXPECT_EQ(*(*client)->CreateRequest(35), *request);
  // Another client blinds with another key but names the same buckets.
  auto other = NewClient({kAlice, kBob})->CreateRequest(35);
  ASSERT_TRUE(other.ok());
  // Bucket ids come from hashing the identifier alone, so they match across clients; the encrypted
  // ids depend on each client's own key, so they differ.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(other->encrypted_request[i].hashed_bucket_id, request->encrypted_request[i].hashed_bucket_id);
    EXPECT_NE(other->encrypted_request[i].encrypted_id, request->encrypted_request[i].encrypted_id);
  }
}

TEST(MiniClientRequest, PrefixLengthZeroGivesEmptyBucketIds) {
  auto request = NewClient({kAlice, kBob}, 0)->CreateRequest(1);
  ASSERT_TRUE(request.ok());
  // Zero prefix bits keep nothing of the hash, so every bucket id is empty.
  for (const EncryptedRequest& entry : request->encrypted_request) EXPECT_EQ(entry.hashed_bucket_id, "");
}

TEST(MiniClientRequest, NoIdentifiersGiveNoEntries) {
  auto client = NewClient({});
  auto request = client->CreateRequest(35);
  ASSERT_TRUE(request.ok());
  EXPECT_THAT(request->encrypted_request, IsEmpty());
  // An empty response matches an empty request, and it yields no verdicts rather than an error.
  auto results = client->ProcessResponse({});
  ASSERT_TRUE(results.ok());
  EXPECT_THAT(*results, IsEmpty());
}

// The client against a server holding Members(): request, answer, verdicts.
class MiniClientRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = FakeMembershipServer::Create(Members());
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(server).value();
  }

  // The answer to a fresh request of the client.
  PrivateMembershipShuttersResponse Answer(PrivateMembershipShuttersMiniClient& client,
                                           const FakeAnswerOptions& options = {}) {
    // Each call makes a new request, which becomes the one the client's next ProcessResponse is
    // checked against.
    auto request = client.CreateRequest(35);
    EXPECT_TRUE(request.ok()) << request.status();
    auto response = server_->Answer(*request, options);
    EXPECT_TRUE(response.ok()) << response.status();
    return *response;
  }

  std::unique_ptr<FakeMembershipServer> server_;
};

// A verdict; its value is the first of its values.
MembershipResult Verdict(const PrivateMembershipShuttersId& id, bool is_member, std::vector<std::string> values = {},
                         std::vector<IdValuePairMetadata> metadata = {},
                         std::vector<std::optional<std::string>> metadata_values = {}) {
  MembershipResult result;
  result.id = id;
  result.is_member = is_member;
  // With no values, value stays at its default.
  if (!values.empty()) result.value = values.front();
  result.values = std::move(values);
  result.metadata = std::move(metadata);
  result.metadata_values = std::move(metadata_values);
  return result;
}
MembershipResult AliceMember() {
  // Alice is a member with both values and both metadata entries, each entry paired with its
  // decrypted value.
  return Verdict(kAlice, true, {"gold", "silver"}, {kGoldMetadata, kSilverMetadata}, {"gold", "silver"});
}
MembershipResult NotMember(const PrivateMembershipShuttersId& id) { return Verdict(id, false); }
// Carol is a member with no values or metadata.
MembershipResult CarolMember() { return Verdict(kCarol, true); }

TEST_F(MiniClientRoundTrip, FindsMembersAndTheirValues) {
  struct Case {
    const char* what;
    FakeAnswerOptions options;
    std::int32_t bits;
  };
  // Neither cipher scheme, nor the number of entry bytes the server sends (4, or none), nor the
  // bin count changes a verdict. A match only needs the client's own key to start with the stored
  // entry.
  const Case cases[] = {
      {"fixed IV, full hashes", {.encryption_scheme = 1}, 14},
      {"random IV", {.encryption_scheme = 2}, 14},
      {"entries are short prefixes", {.encryption_scheme = 1, .entry_size = 4}, 14},
      {"empty entries", {.encryption_scheme = 1, .entry_size = 0}, 14},
      {"two bins", {.encryption_scheme = 1, .num_bins = 2}, 14},
      {"1024 bins", {.encryption_scheme = 2, .num_bins = 1024}, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = NewClient({kAlice, kBob, kCarol}, c.bits);
    auto results = client->ProcessResponse(Answer(*client, c.options));
    ASSERT_TRUE(results.ok()) << results.status();
    EXPECT_THAT(*results, ElementsAre(AliceMember(), NotMember(kBob), CarolMember()));
  }
}

TEST_F(MiniClientRoundTrip, SameBucketIsNotMembership) {
  auto client = NewClient({kMallory, kAlice});
  PrivateMembershipShuttersResponse response = Answer(*client);
  // The same non-sensitive id gives the same bucket, so the server sends Mallory the same bucket
  // as Alice; only the entry match tells them apart.
  EXPECT_EQ(response.encrypted_response[0].bucket, response.encrypted_response[1].bucket);
  auto results = client->ProcessResponse(response);
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_THAT(*results, ElementsAre(NotMember(kMallory), AliceMember()));
  // One bucket for everyone: all of Carol's and Alice's entries are searched,
  // and Carol's entry has the empty metadata that pads the bucket's list.
  client = NewClient({kMallory, kBob, kCarol}, 0);
  results = client->ProcessResponse(Answer(*client));
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_THAT(*results, ElementsAre(NotMember(kMallory), NotMember(kBob),
                                    Verdict(kCarol, true, {}, {IdValuePairMetadata{}}, {std::nullopt})));
}

TEST_F(MiniClientRoundTrip, OneBinMatchesOnlyEmptyEntries) {
  auto client = NewClient({kCarol, kBob});
  // With one bin the server's entries for this request are empty and Carol still matches.
  auto results = client->ProcessResponse(Answer(*client, {.num_bins = 1}));
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_THAT(*results, ElementsAre(CarolMember(), NotMember(kBob)));

  // Here the entries are 32 bytes, but the client is told there is one bin and pointed at the full
  // bucket. Its key is then too short for any entry to start with it, so even Carol is reported as
  // not a member.
  PrivateMembershipShuttersResponse response = Answer(*client, {.entry_size = 32});
  for (EncryptedResponse& answer : response.encrypted_response) {
    answer.num_bins = 1;
    answer.binned_bucket = answer.bucket;
  }
  results = client->ProcessResponse(response);
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_THAT(*results, ElementsAre(NotMember(kCarol), NotMember(kBob)));
}

TEST_F(MiniClientRoundTrip, SameIdentifierTwiceAnswersForTheLaterOne) {
  PrivateMembershipShuttersId first = kAlice, second = kAlice;
  first.clear_id = "first";
  second.clear_id = "second";
  auto client = NewClient({first, second});
  auto request = client->CreateRequest(35);
  ASSERT_TRUE(request.ok());
  // Equal identifiers give the same encrypted id and bucket under one client key, so the server's
  // two answers cannot be told apart.
  EXPECT_EQ(request->encrypted_request[0].encrypted_id, request->encrypted_request[1].encrypted_id);
  EXPECT_EQ(request->encrypted_request[0].hashed_bucket_id, request->encrypted_request[1].hashed_bucket_id);
  auto results = client->ProcessResponse(*server_->Answer(*request));
  ASSERT_TRUE(results.ok()) << results.status();
  ASSERT_EQ(results->size(), 2u);
  // Both verdicts carry the id of the later entry: the second entry replaces the first under the
  // same encrypted id.
  EXPECT_EQ((*results)[0].id, second);
  EXPECT_EQ((*results)[1].id, second);
}

TEST_F(MiniClientRoundTrip, AnswerBeforeAnyRequestIsRefused) {
  auto client = NewClient({kAlice});
  auto other = NewClient({kAlice});
  // This client has never made a request, so nothing in the other client's answer matches and the
  // whole response is refused.
  auto results = client->ProcessResponse(Answer(*other));
  EXPECT_EQ(results.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(results.status().message(), "Processed response does not correspond to created request.");
  EXPECT_THAT(base::SourceLocationOf(results.status()).value_or(""), StartsWith(kHere));
}

// Changes to a good answer for Alice and Bob, and what the client makes of
// them: an error, or the verdict on Alice (Bob stays a non-member).
TEST_F(MiniClientRoundTrip, ChangedAnswers) {
  using Change = std::function<void(EncryptedResponse& alice, EncryptedResponse& bob)>;
  struct Case {
    const char* what;
    Change change;
    // "*" means any error; the message is not checked.
    std::string error;       // empty: succeeds
    MembershipResult alice;  // when it succeeds
  };
  // A tampered encrypted id fails the whole call, even in Bob's later entry. Bins that are not a
  // power of two are an error, while negative bins fall back to the whole bucket. Entries one byte
  // longer than the key no longer match. Empty values are skipped, and metadata values follow the
  // metadata list.
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}, "", AliceMember()},
      {"id the client never sent", [](auto& a, auto&) { a.doubly_encrypted_id[0].encrypted_id[5] ^= 1; },
       "Processed response does not correspond to created request.", MembershipResult()},
      {"later id the client never sent", [](auto&, auto& b) { b.doubly_encrypted_id[0].encrypted_id = "x"; },
       "Processed response does not correspond to created request.", MembershipResult()},
      {"doubly encrypted id is not a point", [](auto& a, auto&) { a.doubly_encrypted_id[0].doubly_encrypted_id = "x"; },
       "*", MembershipResult()},
      {"doubly encrypted id is empty", [](auto& a, auto&) { a.doubly_encrypted_id[0].doubly_encrypted_id.clear(); },
       "*", MembershipResult()},
      {"unknown scheme", [](auto& a, auto&) { a.encryption_scheme = 3; }, "Unsupported encryption scheme: 3",
       MembershipResult()},
      {"value without its length", [](auto& a, auto&) { a.bucket.encrypted_value[1].resize(3); },
       "Invalid bytes does not encode length.", MembershipResult()},
      {"value cut short", [](auto& a, auto&) { a.bucket.encrypted_value[0].pop_back(); },
       "Incorrect bytes length.", MembershipResult()},
      {"bins not a power of two", [](auto& a, auto&) { a.num_bins = 3; },
       "Number of bins that is not a power of 2 isn't supported.", MembershipResult()},
      {"negative bins search the bucket", [](auto& a, auto&) { a.num_bins = -2; }, "", AliceMember()},
      {"entries longer than the key", [](auto& a, auto&) { for (auto& e : a.bucket.encrypted_id) e += "x"; }, "",
       NotMember(kAlice)},
      {"entries in the other bucket", [](auto& a, auto&) { std::swap(a.bucket, a.binned_bucket); }, "",
       NotMember(kAlice)},
      {"no values", [](auto& a, auto&) { a.bucket.encrypted_value.clear(); }, "",
       Verdict(kAlice, true, {}, {kGoldMetadata, kSilverMetadata}, {std::nullopt, std::nullopt})},
      {"first value empty", [](auto& a, auto&) { a.bucket.encrypted_value[0].clear(); }, "",
       Verdict(kAlice, true, {"silver"}, {kGoldMetadata, kSilverMetadata}, {std::nullopt, "silver"})},
      {"no metadata", [](auto& a, auto&) { a.bucket.metadata.clear(); }, "",
       Verdict(kAlice, true, {"gold", "silver"})},
      {"metadata for the first entry only", [](auto& a, auto&) { a.bucket.metadata.resize(1); }, "",
       Verdict(kAlice, true, {"gold", "silver"}, {kGoldMetadata}, {"gold"})},
  };
  auto client = NewClient({kAlice, kBob});
  // One good answer is shared by every case; each case changes its own copy, so the changes never
  // add up.
  const PrivateMembershipShuttersResponse good = Answer(*client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateMembershipShuttersResponse response = good;
    // The client's request stays the same across cases, so any failure comes from the change
    // alone.
    c.change(response.encrypted_response[0], response.encrypted_response[1]);
    auto results = client->ProcessResponse(response);
    if (!c.error.empty()) {
      EXPECT_FALSE(results.ok());
      if (c.error != "*") {
        EXPECT_EQ(results.status().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(results.ok()) << results.status();
    EXPECT_THAT(*results, ElementsAre(c.alice, NotMember(kBob)));
  }
}

}  // namespace

}  // namespace private_membership_shutters_mini_client_test

}  // namespace private_membership::shutters
