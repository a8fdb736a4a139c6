// The work an upgrade leaves for after the opening, for the kill tests:
// every step in a row until none is left.
//
//   deferred-work BUDGET [POINT N DELAY_US]
//
// With POINT, the Nth time the rebuild reaches that test-hook point a
// thread kills the process DELAY_US microseconds later while the rebuild
// goes on: a kill inside the work that follows the point (a checkpoint, the
// next batch), at a moment the test does not choose.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/store/deferred_work.h"
#include "hold/hold.h"

namespace {

std::string g_die_at;
uint64_t g_die_count = 1;
uint64_t g_die_delay_us = 0;
std::atomic<uint64_t> g_reached{0};

void die_soon(std::string_view point) {
  if (point != g_die_at || ++g_reached != g_die_count) return;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::microseconds(g_die_delay_us));
    ::kill(::getpid(), SIGKILL);
  }).detach();
}

}  // namespace

MO_HOLD_COMMAND(deferred_work, "deferred-work", "BUDGET [POINT N DELAY_US]") {
  auto budget = args.empty() ? std::nullopt : mo::text::parse_u64_strict(args[0]);
  if (!budget || *budget == 0) return 2;
  if (args.size() >= 4) {
    g_die_at = args[1];
    g_die_count = mo::text::parse_u64_strict(args[2]).value_or(1);
    g_die_delay_us = mo::text::parse_u64_strict(args[3]).value_or(0);
    mo::set_test_hook_handler(&die_soon);
  }
  std::printf("working\n");
  std::fflush(stdout);
  using State = mo::store::DeferredStep::State;
  for (;;) {
    auto step = mo::store::deferred_work_step(*core.store, static_cast<int64_t>(*budget));
    if (!step) {
      std::fprintf(stderr, "%s\n", step.error().display().c_str());
      return 1;
    }
    if (step->state == State::Done) return 0;
    if (step->state == State::NoRoom) return 3;
    if (step->state == State::Stopped) return 4;
  }
}
