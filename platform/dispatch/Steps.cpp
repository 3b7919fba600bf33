/*
 * Keeps the single hook a test installs and calls it at every step reached; with no hook set, each
 * step answers false.
 */
#include "platform/dispatch/Steps.h"

#if TOLV_DISPATCH_STEPS

#include <atomic>

namespace dispatch::steps {
namespace {

std::atomic<Hook> gHook{nullptr};

}  // namespace

void setHook(Hook hook) { gHook.store(hook); }

bool reach(Step step) {
  Hook hook = gHook.load(std::memory_order_acquire);
  return hook && hook(step);
}

}  // namespace dispatch::steps

#endif
