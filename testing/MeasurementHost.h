// A host program inside a test: a home, clock and monitor of its own (the
// foundation fixture), the SDK's process-wide state as at process start, and
// the app configured through the core framework as a host configures it, so
// the engine starts the way it starts in a program, and, for the roads that
// reach the network, an HTTPS server on 127.0.0.1 that every endpoint points
// at. Tests of the roads that need a running engine build on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "measurement/engine/QZMMeasurement.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "platform/core/ZNHApp.h"
#include "platform/foundation/Error.h"
#include "testing/TlsServer.h"

namespace testkit {

inline constexpr const char* kTestAppID = "1:1234:ios:abcd";

class MeasurementHost : public FoundationTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ZNHApp::configure, then waits until the engine exists (unless refused)
  // and has run its first switch.
  foundation::Status configure(const ZNHOptions& options);
  foundation::Status configure() { return configure(ZNHOptions(kTestAppID)); }
  // Waits until the calls the facade let through, its queue and the
  // engine's worker queue have run what is due now.
  void settleEngine();
  std::shared_ptr<QZMMeasurement> engine() const {
    return std::dynamic_pointer_cast<QZMMeasurement>(QZMMeasurementBase::sharedInstance());
  }
  // Ends the SDK's run once its queues are idle and forgets what the process
  // holds, so the next configure() starts it as a new process would: from
  // the home's files alone.
  void relaunch();
  // Starts the server and points every endpoint and the CA bundle at it;
  // call before configure().
  TlsServer& startServer();
  // Runs the block on the engine's worker queue and waits for it.
  void onWorkerQueue(const std::function<void()>& block);
  // The block's answer, run on the worker queue: the engine's store is the
  // worker's alone, and a read or write from the test's thread would race
  // the worker's own work on it.
  template <class Block>
  std::invoke_result_t<Block&> fromWorkerQueue(Block block) {
    std::optional<std::invoke_result_t<Block&>> answer;
    onWorkerQueue([&] { answer.emplace(block()); });
    if (!answer) throw std::runtime_error("the worker queue did not run the block");
    return std::move(*answer);
  }

  std::unique_ptr<TlsServer> server;
};

}  // namespace testkit
