/*
 * These tests check how in-app purchases become _iap events and purchase records. Each test
 * installs a one-product catalog, then clears the shared product cache and transaction reporter so
 * every test builds its own. Configuring with a recording engine registers one observer on the
 * process-wide default payment queue. Transactions pushed through that queue are reported on the
 * main queue, so the tests poll with a real-time bound that drains it. The cases cover duplicate
 * and failed transactions, reporting while collection is off, field-by-field translation of
 * StoreKit transactions, and the screen-view modifier.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "measurement/api/AnalyticsTestKit.h"
#include "measurement/api/ZNHAnalyticsConveniences.h"
#include "measurement/engine/reporters/QZMInAppPurchaseProductCache.h"
#include "measurement/engine/reporters/QZMInAppPurchaseTransactionReporter.h"
#include "platform/store/StoreKit.h"

namespace purchases_test {

namespace {

// Runs the main queue, bounded in real time, until done.
bool eventually(const std::function<bool()>& done) {
  // Real time, not the fixture clock, so a reporter that never finishes fails the test instead of
  // hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Delivery happens on the main queue, so it must be drained on every pass.
    dispatch::drainMainQueue();
    // A short sleep lets work on other threads move forward between checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Builds a transaction with quantity 1 and a fixed date so runs repeat exactly. The state defaults
// to purchased.
store::SKPaymentTransactionPtr transaction(std::string product, std::optional<std::string> identifier,
                                           std::int64_t state = store::SKPaymentTransactionStatePurchased) {
  auto made = std::make_shared<store::SKPaymentTransaction>();
  made->transactionState = state;
  made->payment = {std::move(product), 1};
  made->transactionIdentifier = std::move(identifier);
  made->transactionDate = foundation::Date{1'714'564'800};
  return made;
}

class Purchases : public testkit::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // The default queue is process-wide, so it is reset both before and after each test.
    store::SKPaymentQueue::defaultQueue().resetForTests();
    catalog = std::make_shared<store::SKStaticProductCatalog>(std::vector<store::SKProduct>{
        {.productIdentifier = "gold", .price = store::Decimal(99, -2), .priceLocaleCurrencyCode = "EUR"}});
    store::setProductCatalog(catalog);
    // Null shared instances make the next use create fresh ones, with no purchases left from
    // earlier tests.
    QZMInAppPurchaseProductCache::setSharedInstance(nullptr);
    QZMInAppPurchaseTransactionReporter::setSharedInstance(nullptr);
  }
  void TearDown() override {
    store::setProductCatalog(nullptr);
    QZMInAppPurchaseTransactionReporter::setSharedInstance(nullptr);
    QZMInAppPurchaseProductCache::setSharedInstance(nullptr);
    FacadeTest::TearDown();
    // Reset after the facade teardown so no observer left by this test survives into the next.
    store::SKPaymentQueue::defaultQueue().resetForTests();
  }

  void startObserving() {
    configureWithRecordingEngine();
    // Registration happens asynchronously, so this waits until exactly one observer is attached.
    ASSERT_TRUE(eventually([] { return store::SKPaymentQueue::defaultQueue().transactionObserverCount() == 1; }));
  }

  std::vector<std::string> reportedTransactions() const {
    std::vector<std::string> names;
    for (const auto& event : recorder->events()) {
      // Collects the product_id of each _iap event, one entry per reported transaction.
      if (event.name == "_iap") names.push_back(event.parameters.at("product_id").plainObject().description());
    }
    return names;
  }

  std::shared_ptr<store::SKStaticProductCatalog> catalog;
};

TEST_F(Purchases, ThePaymentQueueIsObservedFromStartAndDuplicatesAreDropped) {
  EXPECT_EQ(store::SKPaymentQueue::defaultQueue().transactionObserverCount(), 0u);
  startObserving();
  auto& queue = store::SKPaymentQueue::defaultQueue();
  // Of these four, the first t1 and 000-000 are reported. The second t1 is a duplicate (one 23141
  // line), the failed t2 is not reported, and 000-000 writes one 23139 line.
  queue.updateTransactions({transaction("gold", "t1"), transaction("gold", "t1"),
                            transaction("gold", "t2", store::SKPaymentTransactionStateFailed),
                            // A fingerprint cannot be made: reported unchecked.
                            transaction("gold", "000-000")});
  ASSERT_TRUE(eventually([&] { return reportedTransactions().size() >= 2; }));
  EXPECT_EQ(linesWithCode(23141).size(), 1u);
  EXPECT_EQ(linesWithCode(23139).size(), 1u);

  // The store tells of t1 again later (a restore): still a duplicate.
  queue.updateTransactions({transaction("gold", "t1"), transaction("gold", "t3")});
  ASSERT_TRUE(eventually([&] { return reportedTransactions().size() >= 3; }));
  // Settles before the exact count so any late report would show.
  settleEngine();
  EXPECT_EQ(reportedTransactions().size(), 3u);
  EXPECT_EQ(linesWithCode(23141).size(), 2u);
}

TEST_F(Purchases, NothingIsReportedWhileCollectionIsOff) {
  startObserving();
  QZMAnalytics::setAnalyticsEnabled(false);
  settleEngine();
  // Reaches the observer while collection is off.
  store::SKPaymentQueue::defaultQueue().updateTransactions({transaction("gold", "t1")});
  dispatch::drainMainQueue();
  settleEngine();

  // Not even remembered: told of again once collection is on, it is new.
  QZMAnalytics::setAnalyticsEnabled(true);
  settleEngine();
  store::SKPaymentQueue::defaultQueue().updateTransactions({transaction("gold", "t1")});
  ASSERT_TRUE(eventually([&] { return !reportedTransactions().empty(); }));
  settleEngine();
  EXPECT_EQ(reportedTransactions().size(), 1u);
  // No duplicate line, so the t1 seen while collection was off was not remembered.
  EXPECT_TRUE(linesWithCode(23141).empty());
}

// The store's description of a transaction becomes the purchase record the
// reporter keeps.
TEST_F(Purchases, StoreKitTransactionsAreTranslatedFieldByField) {
  using Offer = store::Transaction::Offer;
  struct Case {
    const char* what;
    store::ProductType type;
    std::optional<Offer> offer;
    std::int64_t purchaseType;
    bool freeTrial;
    bool introductory;
  };
  const Case cases[] = {
      {"consumable without offer", store::ProductType::consumable, std::nullopt, 1, false, false},
      {"non-consumable", store::ProductType::nonConsumable, std::nullopt, 0, false, false},
      {"non-renewing", store::ProductType::nonRenewable, std::nullopt, 2, false, false},
      {"introductory free trial", store::ProductType::autoRenewable,
       Offer{Offer::OfferType::introductory, Offer::PaymentMode::freeTrial}, 3, true, true},
      {"promotional pay as you go", store::ProductType::autoRenewable,
       Offer{Offer::OfferType::promotional, Offer::PaymentMode::payAsYouGo}, 3, false, false},
      {"another kind of product", store::ProductType::other, std::nullopt, 0, false, false},
  };
  configureWithRecordingEngine();
  // Counts down from the largest uint64. The first case gets the maximum, and each later case gets
  // a smaller ID.
  std::uint64_t id = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store::Transaction t;
    t.id = id--;
    t.originalID = 7;
    t.productID = "gold";
    t.webOrderLineItemID = "42";
    t.productType = c.type;
    t.offer = c.offer;
    t.purchaseDate = foundation::Date{1'714'564'800};
    ZNHAnalytics::logStoreKitTransaction(t);
    // front() matches the current case's ID, so the newest record comes first. back() is the first
    // case's.
    auto items = QZMInAppPurchaseTransactionReporter::sharedInstance()->allPurchaseItems();
    ASSERT_FALSE(items.empty());
    const QZMInAppPurchaseItem& item = items.front();
    EXPECT_EQ(item.transactionID, std::to_string(t.id));
    EXPECT_EQ(item.originalTransactionID, "7");
    // The text "42" is parsed into the integer 42.
    EXPECT_EQ(item.webOrderLineItemID, 42);
    // Expected types: non-consumable 0, consumable 1, non-renewing 2, auto-renewable 3, any other
    // product 0.
    EXPECT_EQ(item.purchaseType, c.purchaseType);
    // Both flags are set only for an introductory free-trial offer. A promotional pay-as-you-go
    // offer sets neither.
    EXPECT_EQ(item.freeTrial, c.freeTrial);
    EXPECT_EQ(item.introductoryOffer, c.introductory);
    // The purchase date is written as UTC text with a trailing Z.
    EXPECT_EQ(item.purchaseDateIA5String, "2024-05-01T12:00:00Z");
  }
  // The largest identifier keeps all twenty digits.
  auto items = QZMInAppPurchaseTransactionReporter::sharedInstance()->allPurchaseItems();
  EXPECT_EQ(items.back().transactionID, "18446744073709551615");
}

TEST_F(Purchases, ALoggedScreenReportsItsNameAndClassOverTheExtras) {
  // The extras carry a stale screen_name. The modifier's own name and class must replace it.
  LoggedAnalyticsModifier modifier{"Settings", "SettingsView", {{"screen_name", "stale"}, {"tab", std::int64_t{2}}}};
  // Before the app is configured the event is dropped.
  modifier.logScreenView();
  // Unconfigured, the screen view is dropped with the same 25018 code that logEventWithName uses.
  EXPECT_EQ(linesWithCode(25018).size(), 1u);
  EXPECT_TRUE(screen->tracked().empty());

  configureWithRecordingEngine();
  modifier.logScreenView();
  auto tracked = screen->tracked();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].first,
            (QZMDictionary{{"screen_name", "Settings"}, {"screen_class", "SettingsView"}, {"tab", std::int64_t{2}}}));
}

}  // namespace

}  // namespace purchases_test
