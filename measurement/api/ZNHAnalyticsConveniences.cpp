/*
 * Turns store purchases and screen views into analytics log calls. Each ZNHAnalytics transaction
 * entry point runs its work inside QZMAnalyticsRefusingWantingMemory with kOtherCall.
 * logStoreKitTransaction flattens a transaction into the argument list of
 * logTransactionWithProductID, so its logging runs through that wrapper twice, one call nested in
 * the other. logScreenView builds a "screen_view" event from the modifier's fields.
 */
#include "measurement/api/ZNHAnalyticsConveniences.h"

#include <string>

#include "measurement/api/QZMAnalyticsState.h"

// Maps each product type to a fixed code from 0 to 3, passed on as the productType argument.
std::int64_t productTypeCode(store::ProductType type) {
  switch (type) {
    case store::ProductType::nonConsumable:
      return 0;
    case store::ProductType::consumable:
      return 1;
    case store::ProductType::nonRenewable:
      return 2;
    case store::ProductType::autoRenewable:
      return 3;
    // An unlisted type falls back to 0, so it logs the same as nonConsumable.
    default:
      return 0;
  }
}

void ZNHAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
    const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
    bool isIntroductoryOffer, std::int64_t paymentQuantity, const std::optional<foundation::Date>& purchaseDate,
    const std::optional<foundation::Date>& originalPurchaseDate,
    const std::optional<foundation::Date>& subscriptionExpirationDate,
    const std::optional<foundation::Date>& cancellationDate, const std::string& environment) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    QZMAnalytics::logTransactionWithProductID(productID, transactionID, originalTransactionID, webOrderLineItemID,
                                              productType, isFreeTrial, isIntroductoryOffer, paymentQuantity,
                                              purchaseDate, originalPurchaseDate, subscriptionExpirationDate,
                                              cancellationDate, environment);
  });
}

void ZNHAnalytics::logStoreKitTransaction(const store::Transaction& transaction) {
  QZMAnalyticsRefusingWantingMemory(QZMEventAccount::kOtherCall, [&] {
    using Offer = store::Transaction::Offer;
    // Both flags are false without an offer; an introductory offer whose payment mode is freeTrial
    // sets both.
    bool freeTrial = transaction.offer && transaction.offer->paymentMode == Offer::PaymentMode::freeTrial;
    bool introductory = transaction.offer && transaction.offer->type == Offer::OfferType::introductory;
    // Identifiers are unsigned 64-bit: their whole decimal text, never negative.
    logTransactionWithProductID(transaction.productID, std::to_string(transaction.id),
                                std::to_string(transaction.originalID), transaction.webOrderLineItemID,
                                productTypeCode(transaction.productType), freeTrial, introductory,
                                transaction.purchasedQuantity, transaction.purchaseDate, transaction.originalPurchaseDate,
                                transaction.expirationDate, transaction.revocationDate, transaction.environment.rawValue);
  });
}

void LoggedAnalyticsModifier::logScreenView() const {
  // Works on a copy so extraParameters stays unchanged; screen_name and screen_class replace any
  // keys of the same name taken from it.
  ZNHAnalytics::Parameters parameters = extraParameters;
  parameters["screen_name"] = screenName;
  parameters["screen_class"] = screenClass;
  ZNHAnalytics::logEventWithName("screen_view", parameters);
}
