/*
 * Keeps one handler in an atomic pointer, so a point may be reached while another thread swaps it.
 */
#include "core/base/test_hook.h"

#include <atomic>

namespace mo {

namespace {
std::atomic<TestHookHandler> g_handler{nullptr};
}  // namespace

void set_test_hook_handler(TestHookHandler handler) { g_handler.store(handler); }

void test_hook(std::string_view point) {
  if (TestHookHandler h = g_handler.load(std::memory_order_acquire)) h(point);
}

}  // namespace mo
