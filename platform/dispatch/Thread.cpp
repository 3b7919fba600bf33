#include "platform/dispatch/Thread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace dispatch {
namespace {

using Body = std::function<void()>;

struct Waiting {
  std::string site;
  Body body;
};

struct State {
  // Held while bodies that wait for a thread are tried: a retry asked for
  // while another is failing runs after it, so none is lost.
  std::mutex retry;
  std::mutex mutex;
  std::shared_ptr<const ThreadStartGate> gate;
  std::deque<Waiting> waiting;
  // Sites whose last start failed: their next failure is not logged again.
  std::set<std::string, std::less<>> failing;
};

State& state() {
  // Never destroyed: detached threads look here after their bodies, also
  // while the program ends.
  static auto* instance = new State;
  return *instance;
}

// The bodies waiting for a thread, those being tried included, and
// state().failing.size(): the common case takes no lock.
std::atomic<int> gWaiting{0};
std::atomic<int> gFailing{0};

foundation::Error notStarted(std::string_view site, const std::string& why) {
  return foundation::Error(kDispatchErrorDomain, kErrorThreadNotStarted,
                           "no thread could be started for the " + std::string(site) + ": " + why);
}

foundation::Result<std::thread> make(std::string_view site, Body body) {
  std::shared_ptr<const ThreadStartGate> gate;
  {
    std::lock_guard lock(state().mutex);
    gate = state().gate;
  }
  if (gate && *gate && !(*gate)(site)) return notStarted(site, std::strerror(EAGAIN));
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return notStarted(site, e.code().message());
  } catch (const std::bad_alloc&) {
    return notStarted(site, std::strerror(ENOMEM));
  }
}

void noteFailure(std::string_view site, const foundation::Error& error, const char* outcome) {
  {
    std::lock_guard lock(state().mutex);
    if (!state().failing.emplace(site).second) return;
    ++gFailing;
  }
  foundation::logLine("Dispatch: " + error.description + outcome);
}

void noteSuccess(std::string_view site) {
  if (gFailing.load() == 0) return;
  std::lock_guard lock(state().mutex);
  if (auto it = state().failing.find(site); it != state().failing.end()) {
    state().failing.erase(it);
    --gFailing;
  }
}

std::optional<Body> takeWaiting() {
  if (gWaiting.load() == 0) return std::nullopt;
  std::lock_guard lock(state().mutex);
  if (state().waiting.empty()) return std::nullopt;
  Body body = std::move(state().waiting.front().body);
  state().waiting.pop_front();
  --gWaiting;
  return body;
}

// For a body already counted in gWaiting.
void keep(std::string site, Body body, bool first) {
  std::lock_guard lock(state().mutex);
  if (first) {
    state().waiting.push_front({std::move(site), std::move(body)});
  } else {
    state().waiting.push_back({std::move(site), std::move(body)});
  }
}

void runDetached(Body body) {
  body();
  body = nullptr;
  // A body that waits for a thread takes this one rather than wait for a
  // start that may not succeed for as long as this thread holds its place.
  while (auto next = takeWaiting()) (*next)();
}

// On failure the body stays in `holder`.
foundation::Status startDetached(std::string_view site, const std::shared_ptr<Body>& holder) {
  auto made = make(site, [holder] { runDetached(std::move(*holder)); });
  if (!made) return made.error();
  made->detach();
  noteSuccess(site);
  return {};
}

// Starts waiting bodies, oldest first, until a start fails. Under the retry
// lock.
void retryLocked() {
  for (;;) {
    Waiting next;
    {
      std::lock_guard lock(state().mutex);
      if (state().waiting.empty()) return;
      next = std::move(state().waiting.front());
      state().waiting.pop_front();
    }
    auto holder = std::make_shared<Body>(std::move(next.body));
    if (!startDetached(next.site, holder)) {
      keep(std::move(next.site), std::move(*holder), true);
      return;
    }
    --gWaiting;
  }
}

}  // namespace

void retryWaitingThreads() {
  if (gWaiting.load() == 0) return;
  std::lock_guard retrying(state().retry);
  retryLocked();
}

foundation::Status startThread(std::string_view site, std::function<void()> body) {
  // Bodies that waited for a thread have it first.
  retryWaitingThreads();
  auto holder = std::make_shared<Body>(std::move(body));
  auto started = startDetached(site, holder);
  if (!started) noteFailure(site, started.error(), "");
  return started;
}

foundation::Result<std::thread> startJoinableThread(std::string_view site, std::function<void()> body) {
  retryWaitingThreads();
  auto made = make(site, std::move(body));
  if (!made) {
    noteFailure(site, made.error(), "");
  } else {
    noteSuccess(site);
  }
  return made;
}

void startThreadWhenPossible(std::string_view site, std::function<void()> body) {
  // Counted before it is tried, so that a retry asked for meanwhile waits
  // for the outcome instead of finding nothing to do.
  ++gWaiting;
  foundation::Status started;
  {
    std::lock_guard retrying(state().retry);
    retryLocked();
    auto holder = std::make_shared<Body>(std::move(body));
    started = startDetached(site, holder);
    if (started) {
      --gWaiting;
      return;
    }
    keep(std::string(site), std::move(*holder), false);
  }
  noteFailure(site, started.error(), "; it starts once a thread can be had");
}

void setThreadStartGate(ThreadStartGate gate) {
  auto shared = gate ? std::make_shared<const ThreadStartGate>(std::move(gate)) : nullptr;
  std::lock_guard lock(state().mutex);
  state().gate = std::move(shared);
}

}  // namespace dispatch
