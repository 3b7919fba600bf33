/*
 * Runs each accepted HTTPS request on its own detached thread through a libcurl easy handle, then
 * hands the outcome to the caller's queue. start refuses URLs that are not https and header text
 * that is not safe. It then builds a shared Transfer holding the request and the response being
 * gathered. The transfer either fails at once (a host under .invalid, or no thread could start) or
 * gets a thread that calls run. run configures and performs the transfer, filling the Transfer
 * through write, header and progress callbacks, then calls finish, which logs a failure and queues
 * the handler. The Transfers count lets the destructor wait for threads still using the client,
 * while the shared request and upload counters drop only inside the queued completion.
 */
#include "platform/utilities/DRKNetwork.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <string_view>

#include "platform/dispatch/Thread.h"
#include "platform/foundation/Random.h"
#include "platform/utilities/Endpoints.h"

namespace {

// A response body beyond this is refused rather than held in memory.
constexpr std::size_t kMaxResponseBytes = 32u << 20;

// Message codes of the client's own log lines.
constexpr std::int64_t kLogRequestRefused = 1;
constexpr std::int64_t kLogTransferFailed = 2;
constexpr std::int64_t kLogRequest = 3;

// Lets curl_global_init run only on the first client's construction, before any easy handle
// exists; later constructors pass through without calling it.
std::once_flag gCurlInit;

// The client whose transfer the calling thread runs, if any.
thread_local const void* tlTransfersOfThread = nullptr;

// The host of an https URL; nullopt for any other URL.
std::optional<std::string> httpsHost(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  // Both parts start null and are freed below whether or not they were filled, since curl_free
  // accepts null.
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && strcasecmp(scheme, "https") == 0 && *host;
  std::optional<std::string> found;
  if (ok) found = host;
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return found;
}

// Names under the reserved "invalid" domain never resolve (RFC 6761): the
// endpoint configuration gives them to every endpoint nobody named. Asking
// the resolver would still send the query off the machine.
bool isUnderTheInvalidDomain(std::string host) {
  // A trailing dot marks a fully qualified name, so "x.Invalid." is tested as "x.Invalid".
  if (!host.empty() && host.back() == '.') host.pop_back();
  constexpr std::string_view kDomain = "invalid";
  if (host.size() < kDomain.size()) return false;
  const std::string_view last = std::string_view(host).substr(host.size() - kDomain.size());
  // The last seven characters must match without case, and must be the whole name or follow a dot.
  // Example: "x.Invalid" passes because 'x.' precedes "Invalid", while "notinvalid" fails because
  // 't' precedes it.
  return strncasecmp(last.data(), kDomain.data(), kDomain.size()) == 0 &&
         (host.size() == kDomain.size() || host[host.size() - kDomain.size() - 1] == '.');
}

// Log lines name the endpoint only: a query may carry identifiers.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// libcurl writes a header line as given: a line break in a name or value
// would end it and start another header, and a NUL would cut it short.
bool isSafeHeaderText(const std::string& text) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it and test
  // only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// One request and all that is gathered for it, shared by start, the transfer thread and the queued
// completion, so it outlives the client. The callbacks fill response, body and tooLarge on the
// transfer thread, and the completion reads them only after run has finished.
struct DRKNetwork::Transfer {
  std::string id;
  std::string method;
  std::string url;
  DRKHTTPHeaders headers;
  foundation::Data payload;
  double timeout = 60;
  std::string caBundle;
  std::shared_ptr<dispatch::Queue> queue;
  DRKNetworkCompletionHandler handler;

  DRKHTTPURLResponse response;
  foundation::Data body;
  bool tooLarge = false;
  // Points at the client's stopping_. It is read only by the progress callback during run, while
  // the destructor is still waiting, so the client is alive.
  const std::atomic<bool>* stopping = nullptr;
};

// Held by the client and by each thread's lambda, so a thread can call end after the destructor
// has returned.
struct DRKNetwork::Transfers {
  std::mutex mutex;
  std::condition_variable ended;
  int live = 0;

  void begin() {
    std::lock_guard lock(mutex);
    ++live;
  }
  void end() {
    std::lock_guard lock(mutex);
    --live;
    // The lock makes the decrement and the wake-up one step, so the destructor cannot miss an end
    // between checking live and waiting.
    ended.notify_all();
  }
};

std::optional<std::string> DRKHTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
  for (const auto& [field, value] : allHeaderFields) {
    // The size check comes first so strncasecmp over name.size() never reads past a shorter field;
    // a case-blind scan is needed because names are stored as sent. Values that are not strings
    // are passed over.
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0 && value.isString())
      return *value.string();
  }
  return std::nullopt;
}

DRKNetwork::DRKNetwork() : DRKNetwork(std::string()) {}

DRKNetwork::DRKNetwork(std::string reachabilityHost)
    : reachabilityHost_(std::move(reachabilityHost)), transfers_(std::make_shared<Transfers>()) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DRKNetwork::~DRKNetwork() {
  // Set first so each running transfer's progress callback returns 1, which makes libcurl abort it
  // as cancelled instead of running until its time-out.
  stopping_ = true;
  // The last owner may let go of the client on one of its own transfer
  // threads (while it logs there); that transfer is done with the client.
  const int own = tlTransfersOfThread == transfers_.get() ? 1 : 0;
  std::unique_lock lock(transfers_->mutex);
  // A transfer thread still holds its own count until run returns, so waiting for zero from that
  // thread would never end. Example: with two live transfers and the destructor on one of them, it
  // waits until live is 1.
  transfers_->ended.wait(lock, [&] { return transfers_->live <= own; });
}

void DRKNetwork::setTimeoutInterval(double seconds) {
  std::lock_guard lock(mutex_);
  // NaN, infinity, zero and negative values are ignored, keeping the previous value.
  if (std::isfinite(seconds) && seconds > 0) timeout_ = seconds;
}

void DRKNetwork::setMaximumTimeoutInterval(double seconds) {
  std::lock_guard lock(mutex_);
  // Infinity is refused here too, so once a maximum is set it can only be changed to another
  // finite value.
  if (std::isfinite(seconds) && seconds > 0) maximumTimeout_ = seconds;
}

void DRKNetwork::setLoggerDelegate(std::weak_ptr<DRKNetworkLoggerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(delegate);
}

void DRKNetwork::setIsDebugModeEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  debug_ = enabled;
}

void DRKNetwork::setReachabilityDelegate(std::weak_ptr<DRKNetworkReachabilityDelegate> delegate) {
  std::lock_guard lock(mutex_);
  reachability_ = std::move(delegate);
}

void DRKNetwork::setNetworkConnected(bool connected) {
  // exchange stores the new value and returns the old one in one step, so only a real change
  // notifies, and two racing calls with the same value notify once.
  if (connected_.exchange(connected) == connected) return;
  std::shared_ptr<DRKNetworkReachabilityDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = reachability_.lock();
  }
  // Outside the lock: the delegate may set itself again.
  if (delegate) delegate->reachabilityDidChange();
}

void DRKNetwork::log(int level, std::int64_t code, const std::string& message) {
  std::shared_ptr<DRKNetworkLoggerDelegate> logger;
  {
    std::lock_guard lock(mutex_);
    // Debug lines (level 7) are dropped before any logger reference is taken unless debug mode is
    // on.
    if (level >= 7 && !debug_) return;
    logger = logger_.lock();
  }
  // Called outside the lock so a logger may call the setters. The reference taken here can be the
  // logger's last one, and if the logger owns the client, releasing it destroys the client on this
  // thread.
  if (logger) logger->DRKNetwork_logWithLevel(level, code, message);
}

std::string DRKNetwork::postURL(const std::string& url, const DRKHTTPHeaders& headers, const foundation::Data& payload,
                                std::shared_ptr<dispatch::Queue> queue, bool /*usingBackgroundSession*/,
                                DRKNetworkCompletionHandler completionHandler) {
  // start copies the payload into the Transfer before it returns, so the caller's Data need not
  // outlive this call.
  return start("POST", url, headers, &payload, std::move(queue), std::move(completionHandler));
}

std::string DRKNetwork::getURL(const std::string& url, const DRKHTTPHeaders& headers,
                               std::shared_ptr<dispatch::Queue> queue, bool /*usingBackgroundSession*/,
                               DRKNetworkCompletionHandler completionHandler) {
  return start("GET", url, headers, nullptr, std::move(queue), std::move(completionHandler));
}

void DRKNetwork::handleEventsForBackgroundURLSessionID(const std::string&,
                                                       const std::function<void()>& completionHandler) {
  if (completionHandler) completionHandler();
}

std::string DRKNetwork::start(std::string method, const std::string& url, const DRKHTTPHeaders& headers,
                              const foundation::Data* payload, std::shared_ptr<dispatch::Queue> queue,
                              DRKNetworkCompletionHandler handler) {
  // All three refusals come before any counter moves or handler is stored, so a refused request
  // leaves only its log line.
  const std::optional<std::string> host = httpsHost(url);
  if (!host) {
    log(3, kLogRequestRefused, "Refused a request to a URL that is not https: " + withoutQuery(url));
    return "";
  }
  for (const auto& [name, value] : headers) {
    if (!isSafeHeaderText(name) || !isSafeHeaderText(value)) {
      log(3, kLogRequestRefused,
          "Refused a request with a header name or value holding a line break or NUL: " + withoutQuery(url));
      return "";
    }
  }
  auto uuid = foundation::UUID::random();
  if (!uuid) {
    log(3, kLogRequestRefused, "No session could be made: " + uuid.error().description);
    return "";
  }

  auto transfer = std::make_shared<Transfer>();
  transfer->id = uuid->uuidString();
  transfer->method = std::move(method);
  transfer->url = url;
  transfer->headers = headers;
  if (payload) transfer->payload = *payload;
  // Read when the request starts, so a later change of the bundle applies to later requests only.
  transfer->caBundle = utilities::Endpoints::caBundle();
  transfer->queue = queue ? std::move(queue) : dispatch::Queue::global();
  transfer->handler = std::move(handler);
  transfer->stopping = &stopping_;
  {
    std::lock_guard lock(mutex_);
    // Example: a 60 s time-out with a 5 s maximum gives 5 s; with no maximum set, min with
    // infinity keeps 60.
    transfer->timeout = std::min(timeout_, maximumTimeout_);
  }
  // Every path from here reaches finish, whose queued completion undoes these increments.
  if (transfer->method == "POST") ++*uploads_;
  ++*requests_;
  log(7, kLogRequest, transfer->method + " " + withoutQuery(url));

  if (isUnderTheInvalidDomain(*host)) {
    // Fails as a transfer that found no server, at once: no lookup, no
    // socket, nothing leaves the machine.
    finish(transfer, foundation::Error(kDRKNetworkErrorDomain, kDRKNetworkErrorNoEndpoint,
                                       "no endpoint is configured for this request (its host " + *host +
                                           " lies under the reserved .invalid domain, which never resolves): "
                                           "nothing was sent"));
    return transfer->id;
  }

  // Detached and counted: the client waits for its transfers when it goes,
  // and a thread left over at the program's end is nobody's to join.
  transfers_->begin();
  // The lambda holds its own Transfers pointer so end can run after the client is gone. `this` is
  // used only inside run, before end lets the destructor go on.
  auto started = dispatch::startThread(kDRKNetworkThreadSite, [this, transfer, transfers = transfers_] {
    // Lets a destructor reached from inside run, through the logger, know that one live count is
    // its own.
    tlTransfersOfThread = transfers.get();
    run(transfer);
    tlTransfersOfThread = nullptr;
    transfers->end();
  });
  if (!started) {
    // No thread will call end, so the count taken above is released here before the failure is
    // reported like any other.
    transfers_->end();
    finish(transfer, foundation::Error(kDRKNetworkErrorDomain, CURLE_FAILED_INIT,
                                       "cannot start a transfer: " + started.error().description));
  }
  return transfer->id;
}

void DRKNetwork::run(const std::shared_ptr<Transfer>& t) {
  // libcurl writes its detailed message here; zeroed so an empty first byte means it wrote
  // nothing.
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* curl = curl_easy_init();
  std::optional<foundation::Error> error;
  if (!curl) {
    error = foundation::Error(kDRKNetworkErrorDomain, CURLE_FAILED_INIT, "cannot start a transfer");
  } else {
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : t->headers) headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    // A header with no value makes libcurl drop its Expect: 100-continue for POST bodies; the list
    // is therefore never empty.
    headerList = curl_slist_append(headerList, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, t->url.c_str());
    // Limiting both the first request and its redirects to https keeps a redirect from leading to
    // plain http or another scheme.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, t->caBundle.c_str());
    // Only the configured bundle is trusted, because CAPATH is cleared so no certificate directory
    // is added.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // Keeps libcurl from using signals for time-outs, which it would otherwise do and which a
    // multi-threaded program cannot allow.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Example: 20 s becomes 20000 ms, and 1.5 s becomes 1500.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout * 1000));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    if (t->method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // An explicit size sends binary payloads with NUL bytes whole instead of cutting them at the
      // first NUL.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->payload.size()));
      // Never a null pointer: libcurl would read the body from standard input.
      static const char kEmpty[] = "";
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                       t->payload.empty() ? kEmpty : reinterpret_cast<const char*>(t->payload.data()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
    // Returning 0 makes libcurl abort with a write error, and tooLarge lets run report it as an
    // oversized response. Example: with 10 bytes of room left, a 16 KiB chunk is refused whole.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
      auto* transfer = static_cast<Transfer*>(user);
      std::size_t n = size * count;
      if (transfer->body.size() + n > kMaxResponseBytes) {
        transfer->tooLarge = true;
        return 0;
      }
      transfer->body.insert(transfer->body.end(), data, data + n);
      return n;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
    // Called per header line, status lines included. Line endings are stripped, a line without a
    // colon (the blank end of the headers) is skipped, only leading blanks of a value are removed,
    // and a repeated name overwrites the earlier value.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
      auto* transfer = static_cast<Transfer*>(user);
      std::size_t n = size * count;
      std::string line(data, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.allHeaderFields.clear();  // a new response (after a redirect)
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        transfer->response.allHeaderFields[line.substr(0, colon)] = value;
      }
      return n;
    });
    // Progress calls are off by default; without this line the callback below never runs and
    // stopping_ could not reach a running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                     +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
                     });

    CURLcode result = curl_easy_perform(curl);
    // HTTP error statuses such as 404 or 503 also end as CURLE_OK and are reported as responses
    // with their bodies.
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      // libcurl leaves -1 when the response gave no length, as in a chunked response.
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
      t->response.statusCode = status;
      t->response.expectedContentLength = length;
      t->response.URL = effective ? effective : t->url;
    } else {
      std::int64_t code = result;
      std::string text = curl_easy_strerror(result);
      // The order matters: an oversized body also ends as a write error and a cancellation as
      // CURLE_ABORTED_BY_CALLBACK, so those flags are checked before libcurl's text is used.
      if (t->tooLarge) {
        code = kDRKNetworkErrorResponseTooLarge;
        text = "response larger than " + std::to_string(kMaxResponseBytes) + " bytes";
      } else if (result == CURLE_ABORTED_BY_CALLBACK) {
        code = kDRKNetworkErrorCancelled;
        text = "cancelled";
      } else if (errorText[0]) {
        text += ": ";
        text += errorText;
      }
      error = foundation::Error(kDRKNetworkErrorDomain, code, text);
    }
    // The header list must stay alive until the transfer has been performed, so it is freed only
    // now.
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
  }
  finish(t, error);
}

void DRKNetwork::finish(const std::shared_ptr<Transfer>& t, const std::optional<foundation::Error>& error) {
  // Copies of the counter pointers let the completion decrement them after the client is gone; a
  // GET gets a null uploads pointer and leaves the upload count alone.
  std::shared_ptr<std::atomic<int>> uploads = t->method == "POST" ? uploads_ : nullptr;
  std::shared_ptr<std::atomic<int>> requests = requests_;
  if (error) {
    // A failed transfer reports no partial response.
    t->response = DRKHTTPURLResponse{};
    t->response.URL = t->url;
    t->body.clear();
    // Last use of the client: the logger may hold its last reference.
    log(4, kLogTransferFailed, t->method + " " + withoutQuery(t->url) + " failed: " + error->description);
  }
  t->queue->async([t, error, uploads, requests] {
    // The counters drop before the handler runs, so the handler sees its own request as done and
    // may start the next one. The handler is moved out so the Transfer stops holding what it
    // captured.
    auto handler = std::move(t->handler);
    if (uploads) --*uploads;
    --*requests;
    if (handler) handler(t->response, t->body, error);
  });
}
