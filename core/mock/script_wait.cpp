/*
 * Polls a page script through the caller's evaluator until the caller's test accepts an answer or
 * the wait ends.
 */
#include "core/mock/script_wait.h"

#include <fmt/format.h>

namespace mo::mock {

Result<std::string, std::string> wait_for_script(Clock& clock, const ScriptEvaluator& evaluate,
                                                 std::string_view what, std::string_view script,
                                                 const AnswerTest& test, std::stop_token stop) {
  const uint64_t deadline = clock.deadline_after(kScriptTimeLimit);
  std::string last_seen(kNoAnswerYet);
  for (;;) {
    auto answer = evaluate(script);
    if (answer) {
      if (test(*answer)) return std::move(*answer);
      last_seen = std::move(*answer);
    }
    // A sleep that returns false ends the wait at once, with the same time-out text even before
    // the deadline.
    if (clock.now_ms() > deadline || !clock.sleep_for(kScriptPause, stop))
      return fail(fmt::format("timed out waiting for {} (last seen: {})", what, last_seen));
  }
}

}  // namespace mo::mock
