// The store's product sheet, as the application uses it: load a product by
// its store item identifier, then show the sheet or fall back to the link.
// A desktop has no store, so its sheet never loads; links open in the browser.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"

namespace store {

inline constexpr const char* kStoreErrorDomain = "store";
using foundation::Error;

class ProductViewController {
 public:
  using Completion = std::function<void(std::optional<Error> error)>;
  virtual ~ProductViewController() = default;
  // Calls `completion` once, with an error when the product cannot be shown.
  virtual void loadProduct(std::int64_t itemIdentifier, Completion completion) = 0;
};

class DesktopProductViewController : public ProductViewController {
 public:
  void loadProduct(std::int64_t itemIdentifier, Completion completion) override;
};

// Opens links with the user's browser, through xdg-open found along the
// PATH. Whether a link opened is known only when xdg-open exits (it finds and
// starts the browser first), so each one is awaited on a thread of its own and
// the caller hears the outcome there: nothing waits on the caller's thread.
// The opener's standard input and output are /dev/null, never the program's.
// The name the awaiting threads' starts go by (dispatch/Thread.h).
inline constexpr const char* kLinkOpenerThreadSite = "link opener";

class LinkOpener {
 public:
  // Hears, on the awaiting thread, whether the link opened: an error carries
  // the link and what went wrong (no xdg-open, its exit status or signal).
  using Completion = std::function<void(foundation::Status opened)>;

  LinkOpener();
  // Stops awaiting: outcomes not heard by then are not told.
  ~LinkOpener();
  LinkOpener(const LinkOpener&) = delete;
  LinkOpener& operator=(const LinkOpener&) = delete;

  // Hands `link` to xdg-open and returns at once; `completion` hears the
  // outcome on the awaiting thread, or here and now when xdg-open could not
  // be started at all or no thread could be started to await it.
  void open(const std::string& link, Completion completion);
  // Blocks until every opener started so far has exited and been told.
  // Tests use it; a program's end does not wait for a browser.
  void waitForOpeners();

 private:
  struct Waiter {
    std::thread thread;
    bool done = false;
  };
  void await(pid_t pid, int pidfd, std::string link, Completion completion, Waiter* self);
  // Reaps the openers that ended without a thread to await them.
  void reapUnawaitedLocked();

  int stop_ = -1;  // an eventfd that ends every wait
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Waiter> waiters_;
  std::vector<pid_t> unawaited_;
};
}  // namespace store
