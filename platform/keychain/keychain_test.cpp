/*
 * Exercises Keychain::shared() in a fixture that makes a fresh TemporaryHome for each test, so the
 * keychain file starts out absent. The tests cover where the file lives and its permissions, the
 * status codes for add, find, update and delete, matching by bytes across string and data
 * attributes, and a corrupt file being reported without being overwritten. All tests share the one
 * keychain object; only its resolved path changes with the home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/foundation/Files.h"
#include "platform/keychain/Keychain.h"
#include "testing/TemporaryHome.h"

namespace keychain {

namespace keychain_test {
namespace {

using foundation::Data;
using foundation::Object;

// Copies the string's characters into Data, to build values and data attributes.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

class KeychainTest : public ::testing::Test {
 protected:
  testkit::TemporaryHome home;
  // The shared keychain has no fixed path, so it resolves through the keychain directory of this
  // test's home.
  Keychain& keychain = Keychain::shared();
};

TEST_F(KeychainTest, ItemsLiveOutsideTheDataHomeReadableByTheUserOnly) {
  ASSERT_TRUE(keychain.add({"com.example.app", "_pfo", "_pfo", kAccessibleAlwaysThisDeviceOnly, bytes("3")}).ok());
  std::string file = Keychain::defaultPath();
  // rfind(..., 0) == 0 tests that the path starts with the keychain directory; the next line
  // checks that it is not under the data home.
  EXPECT_EQ(file.rfind(home.keychainDirectory(), 0), 0u);
  EXPECT_EQ(file.find(home.dataHome()), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner's read and write bits are set on the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Deleting the app's data keeps the item.
  (void)foundation::removeItem(home.dataHome());
  auto found = keychain.copyMatching({Object("com.example.app"), Object("_pfo"), Object("_pfo")});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->front().valueData, bytes("3"));
}

TEST_F(KeychainTest, AddUpdateFindAndDeleteWithThePlatformsStatusCodes) {
  Query query{Object("svc"), Object("acct"), std::nullopt};
  // With no file yet, the keychain loads as empty, so find, update and delete all report not
  // found.
  EXPECT_EQ(keychain.copyMatching(query).error().code, kErrorItemNotFound);
  EXPECT_EQ(keychain.update(query, {.valueData = bytes("x")}).error().code, kErrorItemNotFound);
  EXPECT_EQ(keychain.deleteItems(query).error().code, kErrorItemNotFound);

  ASSERT_TRUE(keychain.add({"svc", "acct", "acct", kAccessibleAlwaysThisDeviceOnly, bytes("one")}).ok());
  // Same service and account with a different generic is still a duplicate.
  EXPECT_EQ(keychain.add({"svc", "acct", "other", "", bytes("two")}).error().code, kErrorDuplicateItem);
  // A null service is rejected as kErrorParam before the file is read.
  EXPECT_EQ(keychain.add({Object(), "acct", "", "", bytes("x")}).error().code, kErrorParam);
  ASSERT_TRUE(keychain.update(query, {.valueData = bytes("two")}).ok());
  EXPECT_EQ(keychain.copyMatching(query)->front().valueData, bytes("two"));
  ASSERT_TRUE(keychain.deleteItems(query).ok());
  EXPECT_EQ(keychain.copyMatching(query).error().code, kErrorItemNotFound);
}

TEST_F(KeychainTest, AttributesMatchByTheirBytesAndKeepTheirKindSoOlderDataAttributesCanBeMigrated) {
  // Account and generic are stored as data, not strings.
  ASSERT_TRUE(keychain.add({"svc", Object(bytes("_pfo")), Object(bytes("_pfo")), "", bytes("7")}).ok());
  // A search with string attributes finds the item and shows what kind they are.
  auto old = keychain.copyMatching({Object("svc"), Object("_pfo"), Object("_pfo")});
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->front().account.isData());
  EXPECT_TRUE(old->front().generic.isData());
  // A string attribute with the same bytes as a stored data attribute counts as a duplicate.
  EXPECT_EQ(keychain.add({"svc", "_pfo", "_pfo", "", bytes("8")}).error().code, kErrorDuplicateItem);
  // "_pf" is only a prefix of the stored account, so it does not match; matching is by whole byte
  // strings.
  EXPECT_FALSE(keychain.copyMatching({Object("svc"), Object("_pf"), std::nullopt}).ok());
  // Matching by service alone and writing string attributes turns the data attributes into strings
  // while keeping the value.
  ASSERT_TRUE(keychain.update({Object("svc"), std::nullopt, std::nullopt},
                              {.account = Object("_pfo"), .generic = Object("_pfo")}).ok());
  auto migrated = keychain.copyMatching({Object("svc"), Object("_pfo"), Object("_pfo")});
  ASSERT_TRUE(migrated.ok());
  EXPECT_EQ(migrated->front().valueData, bytes("7"));
}

TEST_F(KeychainTest, CorruptFileIsAnErrorAndIsNotOverwritten) {
  // A truncated property list that cannot be parsed.
  ASSERT_TRUE(foundation::writeFileAtomically(Keychain::defaultPath(), std::string_view("<plist><array>")).ok());
  EXPECT_EQ(keychain.add({"svc", "acct", "", "", bytes("x")}).error().code, kErrorIO);
  // An empty query still has to load the file, so it also fails with kErrorIO.
  EXPECT_EQ(keychain.copyMatching({}).error().code, kErrorIO);
  auto file = foundation::readFile(Keychain::defaultPath());
  // The failed add did not rewrite the file, so the bytes are unchanged.
  EXPECT_EQ(std::string(file->begin(), file->end()), "<plist><array>");
}

}  // namespace

}  // namespace keychain_test

}  // namespace keychain
