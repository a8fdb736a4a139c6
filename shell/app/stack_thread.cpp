/*
 * Runs one callable on a pthread with a chosen stack size, holding the caller until it ends.
 */
#include "shell/app/stack_thread.h"

#include <pthread.h>

namespace mo::shell {

namespace {

void* run_cb(void* data) {
  (*static_cast<std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  // The thread borrows `fn` by address; the join below keeps it alive until the call is over.
  ok = ok && pthread_create(&thread, &attr, run_cb, &fn) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace mo::shell
