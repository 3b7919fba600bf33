/*
 * Registers the shared analytics object as an observer of the store's payment queue and passes
 * purchases on to the in-app purchase reporter. Updated transactions are admitted as charged work,
 * then, on the operation queue, filtered by the engine and reported. Transactions logged by hand
 * are reported at once on the caller's thread, while the admitted call is carried.
 */
#include <utility>

#include "measurement/api/QZMAnalytics.h"
#include "measurement/api/QZMAnalyticsState.h"
#include "measurement/foundation/QZMScheduler.h"
#include "measurement/engine/reporters/QZMInAppPurchaseTransactionReporter.h"

void QZMAnalytics::addPaymentTransactionObserver() {
  store::SKPaymentQueue::defaultQueue().addTransactionObserver(sharedInstance());
}

// Unregisters this instance, so the default payment queue no longer calls an object that is being
// destroyed.
QZMAnalytics::~QZMAnalytics() { store::SKPaymentQueue::defaultQueue().removeTransactionObserver(this); }

void QZMAnalytics::paymentQueueUpdatedTransactions(store::SKPaymentQueue& queue,
                                                   const store::SKPaymentTransactions& transactions) {
  paymentQueue(queue, transactions);
}

void QZMAnalytics::paymentQueue(store::SKPaymentQueue& queue, const store::SKPaymentTransactions& updatedTransactions) {
  // One call charge plus one per transaction: three updated transactions cost four times
  // kQZMAnalyticsCallCharge. A refused admission drops the update unreported.
  auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge * (1 + static_cast<std::int64_t>(updatedTransactions.size())));
  if (!call) return;
  // The transactions are copied into the block, but the queue is captured by pointer and read when
  // the block runs.
  queueOperationWithBlock(QZMAnalyticsCarried(call, [queue = &queue, transactions = updatedTransactions] {
    // Checked when the block runs, not when it was queued, so disabling analytics in between drops
    // the update.
    if (!analyticsEnabled()) return;
    auto engine = QZMMeasurement::sharedInstance();
    if (!engine) return;
    engine->filterPurchaseTransactions(transactions, [queue](store::SKPaymentTransactions filtered) {
      QZMInAppPurchaseTransactionReporter::sharedInstance()->paymentQueueUpdatedFilteredTransactions(*queue, filtered);
    });
  }));
}

void QZMAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
    const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
    bool isIntroductoryOffer, std::int64_t paymentQuantity, const std::optional<foundation::Date>& purchaseDate,
    const std::optional<foundation::Date>& originalPurchaseDate,
    const std::optional<foundation::Date>& subscriptionExpirationDate,
    const std::optional<foundation::Date>& cancellationDate, const std::string& environment) {
  // Charged at twice a plain call; when admission is refused, nothing is reported.
  auto call = QZMAnalyticsAdmitWork(kQZMAnalyticsCallCharge * 2);
  if (!call) return;
  // The report keeps the call's place until its event has been logged.
  QZMScheduler::Carrying carrying(call);
  QZMInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate, subscriptionExpirationDate,
      cancellationDate, environment);
}
