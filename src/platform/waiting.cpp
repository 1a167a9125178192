#include "platform/waiting.h"

#include <atomic>

namespace platform {

namespace {

// Atomic: the tests' own server threads wait through the same platform calls
// while a test's thread may register the routine.
std::atomic<BeforeWaitingHook> beforeWaiting{nullptr};

}  // namespace

void SetBeforeWaiting(BeforeWaitingHook hook) {
  beforeWaiting.store(hook, std::memory_order_release);
}

void BeforeWaiting() {
  BeforeWaitingHook hook = beforeWaiting.load(std::memory_order_acquire);
  if (hook != nullptr) hook();
}

}  // namespace platform
