// The members of the core that the Google sign-in and the focus refresh work
// with, handed over as one small record so these tasks do not depend on the
// whole core object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/runtime.h"
#include "core/session/session_store.h"
#include "core/session/shell_hooks.h"

namespace mo::session {

// The sign-in generation: a counter every new attempt and every "Cancel
// Google sign-in" raises; a waiting attempt gives up once it moved past the
// value it started with. The mutex orders raises; the watch wakes waiters.
// Both live in the core (`sign_in_generation_mu`, `sign_in_generation`).
struct SignInGeneration {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<Watch<uint64_t>> watch;

  // A generation of its own, starting at 0 (tests, tools).
  static SignInGeneration make();
  // Raises the counter by one and wakes every waiter; returns the new value.
  uint64_t advance() const;
  // advance(), and a receiver that has already seen the new value, in one
  // step so no raise can slip in between.
  std::pair<uint64_t, Watch<uint64_t>::Receiver> advance_and_subscribe() const;
  uint64_t current() const { return watch->get(); }
};

// Raises the generation held in `generation` under `mu`: the core's members
// as they are, for the shell's "Cancel Google sign-in" menu item.
uint64_t advance_sign_in_generation(std::mutex& mu, Watch<uint64_t>& generation);

// What the tasks take from the core. The core holds these members by value
// and hands them out with the aliasing constructor of shared_ptr, so each
// pointer keeps the whole core alive for as long as a task runs:
//   SignInContext ctx;
//   ctx.session = core->session;
//   ctx.sign_in_generation = {std::shared_ptr<std::mutex>(core, &core->sign_in_generation_mu),
//                             std::shared_ptr<Watch<uint64_t>>(core, &core->sign_in_generation)};
//   ctx.active_sign_ins = std::shared_ptr<std::atomic<uint32_t>>(core, &core->active_sign_ins);
//   ctx.sync_wake = std::shared_ptr<Notify>(core, &core->sync_wake);
struct SignInContext {
  SessionPtr session;                                      // the core's `session`
  SignInGeneration sign_in_generation;                     // `sign_in_generation` and its mutex
  std::shared_ptr<std::atomic<uint32_t>> active_sign_ins;  // `active_sign_ins`
  std::shared_ptr<Notify> sync_wake;                       // `sync_wake`
  ShellHooksPtr shell;
  // Starts a sync run of every link (the core's spawn_sync_for_all_links);
  // used by the focus refresh only. Empty: nothing to start.
  std::function<void()> spawn_sync_for_all_links;
  // The program runs in smoke-test mode: the sign-in never opens a browser.
  bool smoke = false;
};

}  // namespace mo::session
