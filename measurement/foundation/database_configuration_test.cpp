/*
 * Tests the configuration and purchase records kept in the measurement database. The remote
 * configuration is stored with a fetch time, and a refused or corrupted configuration leaves or
 * reports the stored one. Purchase fingerprints and subscription IDs act as duplicate filters over
 * a bounded history. ODM values are kept by name in a table of ten, refusing empty names and
 * values.
 */
#include <gtest/gtest.h>

#include "measurement/foundation/testkit/DatabaseTestKit.h"
#include "measurement/proto/NANOFieldAccess.h"
#include "measurement/proto/generated/QZMPBMessages.h"

namespace database_configuration_test {

namespace {

using foundation::Object;

// An empty app ID leaves the field unset, which lets a test build a configuration the store
// refuses.
std::unique_ptr<QZMPBMeasurementConfig> measurementConfig(const std::string& appID, std::int64_t version) {
  auto config = QZMPBMeasurementConfig::initWithBuffer({});
  if (!appID.empty()) NANOSetString(config.get(), QZMPBMeasurementConfig::kAppId, appID);
  NANOSetInt64(config.get(), QZMPBMeasurementConfig::kVersion, version);
  return config;
}

class StoredConfiguration : public testkit::DatabaseTest {};

TEST_F(StoredConfiguration, IsStoredStampedAndReadBack) {
  // A new database holds neither a configuration nor a fetch time.
  EXPECT_EQ(*database->queryMeasurementConfigWithError(), nullptr);
  EXPECT_FALSE(database->lastRemoteConfigUpdateTimestamp()->has_value());

  ASSERT_TRUE(database->updateRemoteConfig(*measurementConfig("1:2:ios:3", 7)).ok());
  auto read = database->queryMeasurementConfigWithError();
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ(NANOGetInt64(read->get(), QZMPBMeasurementConfig::kVersion), 7);
  // Storing a configuration also stamps the fetch time with the clock's current time.
  EXPECT_EQ(**database->lastRemoteConfigUpdateTimestamp(), clock->now());

  ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(5).ok());
  // Setting the fetch time on its own leaves the stored configuration unchanged.
  EXPECT_EQ(**database->lastRemoteConfigUpdateTimestamp(), 5);
  EXPECT_EQ(NANOGetInt64(database->queryMeasurementConfigWithError()->get(), QZMPBMeasurementConfig::kVersion), 7);
}

TEST_F(StoredConfiguration, RefusedConfigurationLeavesTheStoredOne) {
  ASSERT_TRUE(database->updateRemoteConfig(*measurementConfig("1:2:ios:3", 7)).ok());
  struct Case {
    std::unique_ptr<QZMPBMeasurementConfig> config;
    std::string description;
  } cases[] = {
      {QZMPBMeasurementConfig::initWithBuffer({}), "Invalid measurement config data"},
      {measurementConfig("", 8), "Missing Dralix app ID in measurement configuration"},
  };
  for (const auto& c : cases) {
    auto stored = database->updateRemoteConfig(*c.config);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().code, 1);
    EXPECT_EQ(stored.error().description, c.description);
  }
  // After both refusals the stored version is still 7.
  EXPECT_EQ(NANOGetInt64(database->queryMeasurementConfigWithError()->get(), QZMPBMeasurementConfig::kVersion), 7);
}

TEST_F(StoredConfiguration, CorruptedBytesAreAnErrorAndNullIsNone) {
  // Bytes that don't parse as a configuration are reported with code 2.
  execute("UPDATE app_metadata SET remote_config_data = x'0a' WHERE rowid = 1");
  auto corrupted = database->queryMeasurementConfigWithError();
  ASSERT_FALSE(corrupted.ok());
  EXPECT_EQ(corrupted.error().code, 2);
  EXPECT_EQ(corrupted.error().description, "Remote config data is corrupted");

  execute("UPDATE app_metadata SET remote_config_data = NULL WHERE rowid = 1");
  auto none = database->queryMeasurementConfigWithError();
  ASSERT_TRUE(none.ok());
  // NULL means no configuration, which is not an error.
  EXPECT_EQ(*none, nullptr);
}

class Purchases : public testkit::DatabaseTest {};

TEST_F(Purchases, EachFingerprintIsNewOnceAndTheNewest1000Stay) {
  // An empty fingerprint is never new.
  EXPECT_FALSE(*database->insertIfNotDuplicatePurchaseFingerprint(""));
  EXPECT_TRUE(*database->insertIfNotDuplicatePurchaseFingerprint("p0"));
  EXPECT_FALSE(*database->insertIfNotDuplicatePurchaseFingerprint("p0"));

  // One transaction adds 1000 more fingerprints, each of which must be new.
  ASSERT_TRUE(database
                  ->performTransaction([&] {
                    for (int i = 1; i <= 1000; ++i) {
                      auto added = database->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i));
                      if (!added.ok() || !*added) return false;
                    }
                    return true;
                  })
                  .ok());
  // The table holds 1000 fingerprints, so p0, the oldest, was dropped.
  EXPECT_EQ(rows("SELECT count(1) AS n FROM purchase_transactions")[0].at("n").int64Value(), 1000);
  EXPECT_FALSE(*database->insertIfNotDuplicatePurchaseFingerprint("p1"));
  // p1 is still kept as a duplicate, while the dropped p0 counts as new again.
  EXPECT_TRUE(*database->insertIfNotDuplicatePurchaseFingerprint("p0"));
}

TEST_F(Purchases, SubscriptionsAreTrimmedOnRequest) {
  EXPECT_FALSE(*database->insertIfNotDuplicateSubscriptionID(""));
  ASSERT_TRUE(database
                  ->performTransaction([&] {
                    // 1003 IDs are inserted, and insertion alone does not trim them.
                    for (int i = 0; i < 1003; ++i) {
                      auto added = database->insertIfNotDuplicateSubscriptionID("s" + std::to_string(i));
                      if (!added.ok() || !*added) return false;
                    }
                    return true;
                  })
                  .ok());
  EXPECT_FALSE(*database->insertIfNotDuplicateSubscriptionID("s0"));
  // The trim returns how many rows it removed: 3, then 0 once the limit holds.
  EXPECT_EQ(*database->deleteSubscriptionsOverLimit(), 3);
  EXPECT_EQ(*database->deleteSubscriptionsOverLimit(), 0);
  // s2 was removed by the trim and counts as new again, while s3 was kept.
  EXPECT_TRUE(*database->insertIfNotDuplicateSubscriptionID("s2"));
  EXPECT_FALSE(*database->insertIfNotDuplicateSubscriptionID("s3"));
}

TEST_F(Purchases, FailedQueryIsNotANewPurchase) {
  execute("DROP TABLE purchase_transactions");
  execute("DROP TABLE subscriptions");
  // A failed lookup is reported as an error, never as a new entry.
  EXPECT_FALSE(database->insertIfNotDuplicatePurchaseFingerprint("p").ok());
  EXPECT_FALSE(database->insertIfNotDuplicateSubscriptionID("s").ok());
}

class ODMValues : public testkit::DatabaseTest {};

TEST_F(ODMValues, TenNamesAreKept) {
  for (int i = 0; i < 10; ++i) {
    // The arguments are the value, the name and the set time.
    ASSERT_TRUE(database->updateODMValue("v", "n" + std::to_string(i), i).ok());
  }
  auto eleventh = database->updateODMValue("v", "n10", 10);
  // An eleventh name is refused with code 2 because the table is full.
  ASSERT_FALSE(eleventh.ok());
  EXPECT_EQ(eleventh.error().code, 2);
  EXPECT_EQ(eleventh.error().description, "Failed to insert data type. Table is full");

  // A name already stored is updated in place even while the table is full.
  ASSERT_TRUE(database->updateODMValue("changed", "n3", 33).ok());
  auto row = database->ODMValueWithName("n3");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->at("value"), Object("changed"));
  EXPECT_EQ(row->at("set_timestamp"), Object(33.0));
  EXPECT_TRUE(row->contains("rowid"));

  ASSERT_TRUE(database->deleteODMValueWithName("n3").ok());
  // A missing name gives an empty record rather than an error.
  EXPECT_TRUE(database->ODMValueWithName("n3")->empty());
  // Deleting n3 freed a place, so n10 now fits.
  EXPECT_TRUE(database->updateODMValue("v", "n10", 10).ok());
}

TEST_F(ODMValues, EmptyNamesAndValuesAreRefused) {
  struct Case {
    foundation::Status status;
    std::string description;
  } cases[] = {
      {database->updateODMValue("", "n", 1), "Received empty ODM value for update"},
      {database->updateODMValue("v", "", 1), "Received ODM value with empty name for update"},
      {database->deleteODMValueWithName(""), "Received ODM value with empty name for delete"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.description;
    // Each empty name or value is refused with code 1.
    EXPECT_EQ(c.status.error().code, 1);
    EXPECT_EQ(c.status.error().description, c.description);
  }
  EXPECT_EQ(database->ODMValueWithName("").error().description, "Received ODM value with empty name for query");
}

}  // namespace

}  // namespace database_configuration_test
