// Waiting for the page in the main window to reach a state: one script run
// again and again until its answer passes a test, within a time limit. The
// evaluator is a parameter, so the timing works (and is tested) without a
// window; the shell hands in its evaluation in the main window.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace mo::mock {

inline constexpr Millis kScriptTimeLimit{30'000};
inline constexpr Millis kScriptPause{250};
// What a time-out reports when no evaluation ever gave a value.
inline constexpr std::string_view kNoAnswerYet = "(no answer)";

// One evaluation: the script's value as text, or an error text.
using ScriptEvaluator = std::function<Result<std::string, std::string>(std::string_view script)>;
using AnswerTest = std::function<bool(std::string_view answer)>;

// The first value that passes `test`. Error answers are never tested nor
// remembered. The deadline is looked at only after an evaluation, so one
// that never completes keeps the caller waiting (the smoke watchdog ends the
// run then); a time-out names the last value that failed the test:
// "timed out waiting for {what} (last seen: {last})".
Result<std::string, std::string> wait_for_script(Clock& clock, const ScriptEvaluator& evaluate,
                                                 std::string_view what, std::string_view script,
                                                 const AnswerTest& test, std::stop_token stop = {});

}  // namespace mo::mock
