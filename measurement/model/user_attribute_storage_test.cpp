/*
 * Tests user attributes stored in the database: each value round-trips with its type and origin,
 * array values are refused on write, and the reading helpers filter rows. The non-internal listing
 * leaves out `_fot`, `first_open_time` and `dralix_tier`. Rows the attribute rules refuse are
 * skipped by the general listing but make the lifetime-value listing fail. `SetUp` opens a
 * database that every test then uses.
 */
#include <gtest/gtest.h>

#include "measurement/foundation/QZMDatabase.h"
#include "measurement/model/ModelTestKit.h"
#include "measurement/model/QZMUserAttribute.h"

namespace user_attribute_storage_test {

namespace {

using modeltest::dbl;
using modeltest::i64;
using modeltest::str;

class UserAttributeStorage : public modeltest::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Opens the database each test uses.
    ASSERT_NO_FATAL_FAILURE(openDatabase(database));
  }

  // The ASSERTs inside this helper return only from the helper, not from the calling test.
  void store(const std::string& name, QZMValue value, double setTimestamp = 1) {
    auto attribute = QZMUserAttribute::initWithOrigin("app", name, std::move(value), setTimestamp);
    ASSERT_TRUE(attribute) << name;
    ASSERT_TRUE(database->updateUserAttribute(attribute->stored()).ok()) << name;
  }

  std::shared_ptr<QZMDatabase> database;
};

std::vector<std::string> names(const std::vector<QZMUserAttribute>& attributes) {
  std::vector<std::string> out;
  for (const auto& attribute : attributes) out.push_back(attribute.name());
  return out;
}

TEST_F(UserAttributeStorage, ValuesComeBackWithTheirType) {
  // `dbl(3.0)` checks that a whole-number double comes back as a double.
  for (const QZMValue& value : {str("gold"), i64(0), i64(-9), dbl(2.5), dbl(3.0)}) {
    store("tier", value, 42);
    auto read = database->userAttributeWithName("tier");
    ASSERT_TRUE(read.ok() && read->has_value());
    auto attribute = QZMUserAttribute::fromStored(**read);
    ASSERT_TRUE(attribute) << value.description();
    EXPECT_EQ(attribute->value(), value);
    EXPECT_EQ(attribute->origin(), "app");
    EXPECT_EQ(attribute->lastSetTimestamp(), 42);
  }
}

TEST_F(UserAttributeStorage, ArrayValuesAreRefusedNotStoredAsZero) {
  auto attribute = QZMUserAttribute::initWithOrigin("app", "tier", QZMValue::initWithArray(QZMArray{}), 1);
  ASSERT_TRUE(attribute);
  EXPECT_FALSE(database->updateUserAttribute(attribute->stored()).ok());
  // The refused write leaves no row behind.
  EXPECT_FALSE(database->userAttributeWithName("tier")->has_value());
}

TEST_F(UserAttributeStorage, WithoutInternalLeavesOutWhatAnAppCannotSet) {
  store("_fot", i64(1));
  store("first_open_time", i64(1));
  store("dralix_tier", str("x"));
  store("tier", str("gold"));
  store("level", i64(3));
  EXPECT_EQ(names(*QZMUserAttributesIncludingInternal(*database, false)), (std::vector<std::string>{"tier", "level"}));
  EXPECT_EQ(names(*QZMUserAttributesIncludingInternal(*database, true)),
            (std::vector<std::string>{"_fot", "first_open_time", "dralix_tier", "tier", "level"}));
}

TEST_F(UserAttributeStorage, RowsTheRulesRefuseAreSkippedButFailTheLifetimeValues) {
  store("_ltv_USD", dbl(5), 2);
  store("tier", str("gold"));
  // A value longer than any user property may hold.
  ASSERT_TRUE(database->updateUserAttribute({"app", "_ltv_EUR", std::string(100, 'x'), 3}).ok());
  ASSERT_TRUE(database->updateUserAttribute({"app", "long", std::string(100, 'x'), 3}).ok());
  EXPECT_EQ(names(*QZMUserAttributesIncludingInternal(*database, true)),
            (std::vector<std::string>{"_ltv_USD", "tier"}));
  // One refused `_ltv_` row fails the whole lifetime listing, while the general listing skips it.
  EXPECT_FALSE(QZMAllLifetimeValueUserAttributes(*database).ok());

  ASSERT_TRUE(database->deleteUserAttributeWithName("_ltv_EUR").ok());
  // Once the refused row is deleted, the listing succeeds and returns only `_ltv_USD`.
  auto values = QZMAllLifetimeValueUserAttributes(*database);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(names(*values), std::vector<std::string>{"_ltv_USD"});
}

}  // namespace

}  // namespace user_attribute_storage_test
