// Running one piece of work on a thread with a stack of a chosen size, and
// waiting for it.
#pragma once

#include <cstddef>
#include <functional>

namespace mo::shell {

// Runs `fn` on a new thread with `stack_bytes` of stack and waits for it to
// end. False when no such thread could be started (`fn` did not run).
bool run_on_thread_with_stack(size_t stack_bytes, std::function<void()> fn);

}  // namespace mo::shell
