// Starting a thread of our own. A start can fail: a process at its thread
// limit (RLIMIT_NPROC, a container's pids.max) or one whose address space
// has no room for another stack. Every place that starts a thread goes
// through here, so that such a failure comes back as an answer its caller
// handles, never as an exception that ends the host.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "platform/foundation/Error.h"

namespace dispatch {

// A thread could not be started (domain "dispatch").
inline constexpr int kErrorThreadNotStarted = 2;

// Runs `body` on a detached thread of its own. When none can be started the
// body is destroyed unrun and the error says why; the first failure at a
// site after a success there is logged, naming the site.
foundation::Status startThread(std::string_view site, std::function<void()> body);

// The same, on a thread the caller joins. Such a thread ends with its body.
foundation::Result<std::thread> startJoinableThread(std::string_view site, std::function<void()> body);

// For a thread that must come sooner or later (a queue's own thread, the
// timer thread): when none can be started now, the body waits, and runs on
// the first thread to be had, whichever comes first: a new one, tried again
// before each later start anywhere and at each retryWaitingThreads(), or a
// detached thread of ours whose own body has ended and that runs it instead
// of ending.
void startThreadWhenPossible(std::string_view site, std::function<void()> body);

// Tries again to start the bodies that wait for a thread; costs one atomic
// load when none wait.
void retryWaitingThreads();

// For tests: asked before each start; false makes that start fail as though
// the system had refused it. An empty gate lets every start be tried.
using ThreadStartGate = std::function<bool(std::string_view site)>;
void setThreadStartGate(ThreadStartGate gate);

}  // namespace dispatch
