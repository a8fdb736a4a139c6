/*
 * Checks the polling of wait_for_script on a manual clock, so thirty seconds of waiting cost no
 * real time. A scripted evaluator hands out answers, advances the same clock by the cost of each
 * call and records when each call began. The tests then read the pauses and the deadline rule out
 * of those start times.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/mock/script_wait.h"

using namespace mo;
using namespace mo::mock;

namespace {

// Answers from a script; each evaluation takes `cost` of clock time.
struct FakeEvaluator {
  // Has to be the clock given to wait_for_script, or the costs would not count towards its
  // deadline.
  ManualClock& clock;
  std::deque<Result<std::string, std::string>> answers;
  // Returned for each call once `answers` has run out, which lets a case go on failing until the
  // time-out.
  Result<std::string, std::string> fallback;
  std::vector<Millis> costs;  // per call; missing ones cost nothing
  std::vector<uint64_t> started_at;

  Result<std::string, std::string> operator()(std::string_view) {
    size_t i = started_at.size();
    // Recorded before the cost is added, so the entry is the start of the evaluation and not its
    // end.
    started_at.push_back(clock.now_ms());
    if (i < costs.size()) clock.advance(costs[i]);
    if (answers.empty()) return fallback;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

bool is_true(std::string_view a) { return a == "true"; }

class ScriptEval : public ::testing::Test {
 protected:
  void SetUp() override { clock.set_auto_advance(true); }
  // The lambda refers to the caller's fake instead of copying it, so the test can read started_at
  // afterwards.
  Result<std::string, std::string> wait(FakeEvaluator& fake) {
    return wait_for_script(
        clock, [&fake](std::string_view s) { return fake(s); }, "x", "String(ready)", is_true);
  }
  ManualClock clock;
};

TEST_F(ScriptEval, FirstPassingAnswerReturnsWithoutSleeping) {
  FakeEvaluator fake{clock, {std::string("true")}, fail(std::string("unused")), {}, {}};
  auto got = wait(fake);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "true");
  EXPECT_EQ(fake.started_at.size(), 1u);
  EXPECT_EQ(clock.now_ms(), 0u);
}

TEST_F(ScriptEval, PausesBetweenEvaluationsUntilAnAnswerPasses) {
  FakeEvaluator fake{clock, {std::string("false"), fail(std::string("boom")), std::string("true")},
                     fail(std::string("unused")), {}, {}};
  auto got = wait(fake);
  ASSERT_TRUE(got) << got.error();
  // The failed evaluation at 250 does not end the wait; it is retried after the same 250 ms pause
  // as a value that does not pass.
  EXPECT_EQ(fake.started_at, (std::vector<uint64_t>{0, 250, 500}));
}

TEST_F(ScriptEval, TimeOutNamesTheLatestFailingValueNeverAnError) {
  struct Case {
    const char* name;
    std::deque<Result<std::string, std::string>> answers;
    Result<std::string, std::string> fallback;
    std::string expected;
  } cases[] = {
      {"only throwing answers", {}, fail(std::string("ReferenceError: x")),
       "timed out waiting for x (last seen: (no answer))"},
      {"values, then errors", {std::string("loading"), std::string("false")},
       fail(std::string("TypeError")), "timed out waiting for x (last seen: false)"},
      {"values throughout", {std::string("a"), std::string("b")}, std::string("c"),
       "timed out waiting for x (last seen: c)"},
  };
  // Each case gets its own clock starting at 0, since the expected start times are absolute.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock fresh;
    fresh.set_auto_advance(true);
    FakeEvaluator fake{fresh, c.answers, c.fallback, {}, {}};
    auto got = wait_for_script(
        fresh, [&fake](std::string_view s) { return fake(s); }, "x", "s", is_true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
    // 0, 250, … 30 000 are all within the limit; the one at 30 250 is past it.
    EXPECT_EQ(fake.started_at.size(), 122u);
    // 30 250 / 250 = 121 pauses, plus the first evaluation at 0, makes the 122 calls.
    EXPECT_EQ(fake.started_at.back(), 30'250u);
  }
}

TEST_F(ScriptEval, TimeOutOnlyAfterAnEvaluationEndingStrictlyPastTheDeadline) {
  // The first evaluation ends at 29 750, the second exactly at the deadline:
  // that is not past it, so one more pause and evaluation follow.
  FakeEvaluator fake{clock, {}, std::string("false"), {Millis(29'750), Millis(0), Millis(0)}, {}};
  auto got = wait(fake);
  ASSERT_FALSE(got);
  EXPECT_EQ(fake.started_at, (std::vector<uint64_t>{0, 30'000, 30'250}));

  // One slow evaluation that ends past the deadline times out at once.
  ManualClock slow;
  // The clock reads 30 001 after this single call, so the wait has to end without another pause.
  FakeEvaluator once{slow, {}, std::string("false"), {Millis(30'001)}, {}};
  auto late = wait_for_script(
      slow, [&once](std::string_view s) { return once(s); }, "x", "s", is_true);
  ASSERT_FALSE(late);
  EXPECT_EQ(once.started_at.size(), 1u);
}

}  // namespace
