/*
 * Tests how QZMKeychainWrapper stores string values in the platform keychain, one item per app ID
 * (service) and identifier (account and generic attributes). Reads return a result holding an
 * optional, so tests dereference it to reach the value, and a missing item reads as an empty
 * optional rather than an error. Refused arguments, unreadable values, a keychain file that cannot
 * be parsed, migration of older data-typed attributes on the first read of the process, and a wipe
 * of the data home are each checked against the items actually present.
 */
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>

#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "measurement/identity/QZMKeychainWrapper.h"
#include "platform/foundation/Files.h"

namespace keychain_test {

namespace {

using foundation::Data;
using foundation::Object;
using Wrapper = QZMKeychainWrapper;

constexpr const char* kAppID = "com.example.fluid";

class KeychainWrapperTest : public testkit::FoundationTest {
 protected:
  // Builds an item the way the wrapper stores one, so tests can plant items, older or unreadable,
  // that the wrapper did not write.
  static keychain::Item item(Object account, Object generic, Data value) {
    return {Object(kAppID), std::move(account), std::move(generic), keychain::kAccessibleAlwaysThisDeviceOnly,
            std::move(value)};
  }
  static std::vector<keychain::Item> allItems() {
    // An empty query matches every item, up to 100; a failed query reads as no items.
    auto found = keychain::Keychain::shared().copyMatching({}, 100);
    return found ? *found : std::vector<keychain::Item>{};
  }
};

TEST_F(KeychainWrapperTest, UpsertCreatesThenReplaces) {
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), std::nullopt);
  ASSERT_TRUE(Wrapper::upsertKeychainValue("3", "_pfo", kAppID).ok());
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), "3");
  // The second upsert replaces the first: a single item holds "4", with the identifier in both the
  // account and generic attributes.
  ASSERT_TRUE(Wrapper::upsertKeychainValue("4", "_pfo", kAppID).ok());
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), "4");

  auto items = allItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, Object(kAppID));
  EXPECT_EQ(items[0].account, Object("_pfo"));
  EXPECT_EQ(items[0].generic, Object("_pfo"));
  EXPECT_EQ(items[0].accessibility, keychain::kAccessibleAlwaysThisDeviceOnly);

  // Another app's item of the same identifier is its own.
  ASSERT_TRUE(Wrapper::upsertKeychainValue("9", "_pfo", "com.example.other").ok());
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), "4");

  Wrapper::deleteKeychainValueWithIdentifier("_pfo", kAppID);
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), std::nullopt);
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", "com.example.other"), "9");
}

TEST_F(KeychainWrapperTest, RefusedArgumentsWriteNothing) {
  struct Case {
    const char* name;
    Object value;
    const char* identifier;
    const char* appID;
  };
  // Each case is refused with kErrorParam: an empty string, a value that is not a string, an empty
  // identifier or an empty app ID. None of them writes an item.
  const Case cases[] = {
      {"empty value", "", "_pfo", kAppID},
      {"a number", 3, "_pfo", kAppID},
      {"no identifier", "3", "", kAppID},
      {"no app ID", "3", "_pfo", ""},
  };
  for (const Case& c : cases) {
    auto status = Wrapper::upsertKeychainValue(c.value, c.identifier, c.appID);
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().code, keychain::kErrorParam) << c.name;
  }
  EXPECT_TRUE(allItems().empty());

  ASSERT_TRUE(Wrapper::upsertKeychainValue("3", "_pfo", kAppID).ok());
  // An empty app ID finds nothing, and an empty identifier deletes nothing; the one stored item
  // remains.
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", ""), std::nullopt);
  Wrapper::deleteKeychainValueWithIdentifier("", kAppID);
  EXPECT_EQ(allItems().size(), 1u);
}

TEST_F(KeychainWrapperTest, UnreadableStoredValuesAreReplaced) {
  struct Case {
    const char* name;
    Data stored;
  };
  // Empty data and bytes that are not UTF-8 both read as missing, and a later upsert replaces
  // them, leaving one item.
  const Case cases[] = {{"empty data", {}}, {"not UTF-8", {0xff, 0xfe, 0x41}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no item, so the planted item is the only one.
    Wrapper::deleteKeychainValueWithIdentifier("_pfo", kAppID);
    ASSERT_TRUE(keychain::Keychain::shared().add(item(Object("_pfo"), Object("_pfo"), c.stored)).ok());
    EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), std::nullopt);
    ASSERT_TRUE(Wrapper::upsertKeychainValue("7", "_pfo", kAppID).ok());
    EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), "7");
    EXPECT_EQ(allItems().size(), 1u);
  }
}

TEST_F(KeychainWrapperTest, AKeychainThatCannotBeReadIsAFailureAndKeptAsItIs) {
  // The keychain file is replaced by text that is not a property list: the read fails with
  // kErrorIO, the upsert fails, and the file's bytes are left unchanged.
  const std::string path = keychain::Keychain::defaultPath();
  ASSERT_TRUE(foundation::createDirectory(foundation::deletingLastPathComponent(path), 0700).ok());
  ASSERT_TRUE(foundation::writeFileAtomically(path, std::string_view("not a property list"), 0600).ok());

  auto read = Wrapper::keychainValueWithIdentifier("_pfo", kAppID);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, keychain::kErrorIO);
  EXPECT_FALSE(Wrapper::upsertKeychainValue("3", "_pfo", kAppID).ok());
  auto bytes = foundation::readFile(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "not a property list");
}

TEST_F(KeychainWrapperTest, OlderItemsGetStringAttributesOnTheFirstRead) {
  // The identifier is stored as data in both attributes. Migration is reported as needed only for
  // the matching app ID.
  const Data asData{'_', 'p', 'f', 'o'};
  ASSERT_TRUE(keychain::Keychain::shared().add(item(Object(asData), Object(asData), {'1', '2'})).ok());
  EXPECT_TRUE(Wrapper::isMigrationNeededForIdentifier("_pfo", kAppID));
  EXPECT_FALSE(Wrapper::isMigrationNeededForIdentifier("_pfo", ""));

  // The guard is reset so the next read counts as the process's first, which rewrites the
  // attributes as strings and keeps the value bytes.
  Wrapper::resetMigrationGuard();
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), "12");
  auto items = allItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].account, Object("_pfo"));
  EXPECT_EQ(items[0].generic, Object("_pfo"));
  EXPECT_EQ(items[0].valueData, (Data{'1', '2'}));
  EXPECT_FALSE(Wrapper::isMigrationNeededForIdentifier("_pfo", kAppID));

  // Only the first read of the process migrates.
  ASSERT_TRUE(keychain::Keychain::shared().add(item(Object(Data{'x'}), Object(Data{'x'}), {'5'})).ok());
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("x", kAppID), "5");
  // The second data-typed item is still read, but it is left unmigrated because the guard is
  // already spent.
  EXPECT_TRUE(Wrapper::isMigrationNeededForIdentifier("x", kAppID));
}

TEST_F(KeychainWrapperTest, ItemsSurviveAWipeOfTheDataHome) {
  // The item is still read after the data home is removed and the app relaunched, so items are not
  // kept inside the data home.
  ASSERT_TRUE(Wrapper::upsertKeychainValue("11", "_pfo", kAppID).ok());
  ASSERT_TRUE(foundation::removeItem(home->dataHome()).ok());
  home->relaunch();
  Wrapper::resetMigrationGuard();
  EXPECT_FALSE(foundation::fileExists(home->dataHome()));
  EXPECT_EQ(*Wrapper::keychainValueWithIdentifier("_pfo", kAppID), "11");
}

}  // namespace

}  // namespace keychain_test
