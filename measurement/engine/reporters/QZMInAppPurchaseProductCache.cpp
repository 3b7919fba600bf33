/*
 * Fetches product details from the store and keeps the answers. A QZMProductsRequest wraps one
 * store request: it holds itself through self_ until its completion handler has run on the queue
 * it was given, and clearInstance then drops the store request, the handler, the queue and that
 * self-reference. QZMInAppPurchaseProductCache is a process-wide instance that can be replaced.
 * Its lookups go through lockQueue_. Its own requests hand lockQueue_ to QZMProductsRequest, so
 * the merge of each answer into the valid and invalid maps also runs there, before the caller's
 * handler is posted to the caller's queue.
 */
#include "measurement/engine/reporters/QZMInAppPurchaseProductCache.h"

#include <utility>

#include "measurement/foundation/QZMError.h"

// ---- Products request ----

void QZMProductsRequest::requestProductsWithProductIdentifiers(const std::set<std::string>& productIdentifiers,
                                                               std::shared_ptr<dispatch::Queue> queue,
                                                               QZMProductsCompletionHandler completionHandler) {
  // Without a queue or a handler, nothing starts and nothing is reported back.
  if (!queue || !completionHandler) return;
  auto storeRequest = store::SKProductsRequest::initWithProductIdentifiers(productIdentifiers);
  if (!storeRequest) {
    // The failure is posted to the queue rather than called inline, so the caller gets its answer
    // the same way whether or not the store request could be made.
    queue->async([completionHandler = std::move(completionHandler)] {
      completionHandler({}, {}, qzm_errorWithCode(1, "Invalid product identifiers."));
    });
    return;
  }
  auto request = std::make_shared<QZMProductsRequest>();
  {
    // Every field is set under the mutex before the delegate is attached, so a callback arriving
    // on another thread finds them all.
    std::lock_guard lock(request->mutex_);
    request->productsRequest_ = storeRequest;
    request->completionHandler_ = std::move(completionHandler);
    request->queue_ = std::move(queue);
    // Alive until the handler has run, as nobody else holds it.
    request->self_ = request;
  }
  // One that never starts, for want of memory, would hold itself for ever.
  try {
    storeRequest->setDelegate(request);
    storeRequest->start();
  } catch (...) {
    // Breaks the self-reference before the exception leaves, so the object can be freed.
    request->clearInstance();
    throw;
  }
}

void QZMProductsRequest::productsRequestDidReceiveResponse(store::SKProductsRequest&,
                                                           const store::SKProductsResponse& response) {
  QZMProductsByIdentifier products;
  for (const auto& product : response.products) {
    // Products that are null or have an empty identifier are dropped. A repeated identifier keeps
    // the last product seen.
    if (product && !product->productIdentifier.empty()) products[product->productIdentifier] = product;
  }
  // Collected into a set, so repeated invalid identifiers collapse into one.
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(), response.invalidProductIdentifiers.end());
  finish(std::move(products), std::move(invalid), std::nullopt);
}

void QZMProductsRequest::requestDidFailWithError(store::SKProductsRequest&, const foundation::Error& error) {
  // A failure is reported with no products and no invalid identifiers.
  finish({}, {}, error);
}

void QZMProductsRequest::finish(QZMProductsByIdentifier validProducts, std::set<std::string> invalidIdentifiers,
                                std::optional<foundation::Error> error) {
  // Copies are taken under the lock and used outside it, so the handler never runs while mutex_ is
  // held. The handler is copied rather than moved, which leaves completionHandler_ for
  // clearInstance to release.
  std::shared_ptr<dispatch::Queue> queue;
  QZMProductsCompletionHandler handler;
  try {
    {
      std::lock_guard lock(mutex_);
      queue = queue_;
      handler = completionHandler_;
    }
    // Once clearInstance has run, both are empty and the result is dropped.
    if (!queue || !handler) return;
    // The shared_ptr taken here keeps the request alive until the posted block has run, whether or
    // not self_ is still set.
    queue->async([self = shared_from_this(), handler = std::move(handler), validProducts = std::move(validProducts),
                  invalidIdentifiers = std::move(invalidIdentifiers), error = std::move(error)] {
      handler(validProducts, invalidIdentifiers, error);
      self->clearInstance();
    });
  } catch (...) {
    // Its handler can never run, for want of memory: it lets go of itself.
    clearInstance();
    throw;
  }
}

void QZMProductsRequest::clearInstance() {
  // These locals outlive the locked block. If self_ held the last reference, the object is
  // destroyed only after mutex_ is unlocked; destroying a mutex while it is locked is undefined
  // behaviour.
  std::shared_ptr<QZMProductsRequest> self;
  std::shared_ptr<store::SKProductsRequest> request;
  {
    std::lock_guard lock(mutex_);
    request = std::move(productsRequest_);
    completionHandler_ = nullptr;
    queue_.reset();
    self = std::move(self_);
  }
  // Released here, outside the lock.
}

// ---- Product cache ----

namespace {

// Allocated on first use and never deleted, so it stays usable during static destruction.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<QZMInAppPurchaseProductCache> cache;
};
Shared& shared() {
  static auto* s = new Shared;
  return *s;
}

}  // namespace

std::shared_ptr<QZMInAppPurchaseProductCache> QZMInAppPurchaseProductCache::sharedInstance() {
  std::lock_guard lock(shared().mutex);
  // Created lazily. After setSharedInstance(nullptr) the next call makes a fresh cache.
  if (!shared().cache) shared().cache = std::make_shared<QZMInAppPurchaseProductCache>();
  return shared().cache;
}

void QZMInAppPurchaseProductCache::setSharedInstance(std::shared_ptr<QZMInAppPurchaseProductCache> cache) {
  std::lock_guard lock(shared().mutex);
  shared().cache = std::move(cache);
}

QZMInAppPurchaseProductCache::QZMInAppPurchaseProductCache()
    : lockQueue_(dispatch::Queue::create(kQZMProductCacheQueueLabel)) {}

store::SKProductPtr QZMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& productIdentifier) {
  store::SKProductPtr product;
  auto read = [&] {
    if (auto found = validProducts_.find(productIdentifier); found != validProducts_.end()) product = found->second;
  };
  // When already running on lockQueue_, as the merge handler does, the read runs directly instead
  // of syncing onto the queue it is already on.
  if (lockQueue_->isCurrent()) {
    read();
  } else {
    (void)lockQueue_->sync(read);
  }
  return product;
}

std::set<std::string> QZMInAppPurchaseProductCache::invalidProductIdentifiers() {
  std::set<std::string> invalid;
  auto read = [&] { invalid = invalidProductIdentifiers_; };
  if (lockQueue_->isCurrent()) {
    read();
  } else {
    (void)lockQueue_->sync(read);
  }
  return invalid;
}

void QZMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& productIdentifiers, std::shared_ptr<dispatch::Queue> queue,
    QZMProductsCompletionHandler completionHandler) {
  if (!queue || !completionHandler) return;
  // lockQueue_ is given as the request's queue, so the merge below runs where the lookups read the
  // maps.
  QZMProductsRequest::requestProductsWithProductIdentifiers(
      productIdentifiers, lockQueue_,
      [weak = weak_from_this(), queue = std::move(queue), completionHandler = std::move(completionHandler)](
          const QZMProductsByIdentifier& validProducts, const std::set<std::string>& invalidIdentifiers,
          const std::optional<foundation::Error>& error) {
        // Holds the cache only weakly, so a cache replaced through setSharedInstance is not kept
        // alive. If it is gone, the merge is skipped but the caller still gets its answer.
        if (auto self = weak.lock()) {
          // Each identifier is moved from one set to the other, so it is never both valid and
          // invalid.
          for (const auto& [identifier, product] : validProducts) {
            self->validProducts_[identifier] = product;
            self->invalidProductIdentifiers_.erase(identifier);
          }
          for (const auto& identifier : invalidIdentifiers) {
            self->validProducts_.erase(identifier);
            self->invalidProductIdentifiers_.insert(identifier);
          }
          // Once the two maps together hold at least kQZMProductCacheLimit entries, the cache is
          // cut back to just this answer instead of growing further.
          if (self->validProducts_.size() + self->invalidProductIdentifiers_.size() >= kQZMProductCacheLimit) {
            self->validProducts_ = validProducts;
            self->invalidProductIdentifiers_ = invalidIdentifiers;
          }
        }
        // The results arrive by reference and are valid only during this call, so the posted block
        // takes its own copies.
        queue->async([completionHandler, validProducts, invalidIdentifiers, error] {
          completionHandler(validProducts, invalidIdentifiers, error);
        });
      });
}
