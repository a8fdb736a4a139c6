#include <gtest/gtest.h>

#include <limits>

#include "core/app/daily.h"
#include "core/store/kv.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;
using mo::testing::FakeOfflineOps;
using Op = FakeOfflineOps::Op;

namespace {

void add_bundles(Core& core, std::initializer_list<int64_t> ready) {
  for (int64_t id : ready) {
    auto r = core.store->with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
      MO_TRY_ASSIGN(auto st, c.prepare("INSERT INTO bundles(paper_id, state) VALUES (?1, 'ready')"));
      MO_TRY(st.bind(1, id));
      return st.run();
    });
    ASSERT_TRUE(r);
  }
  auto r = core.store->with(
      [](sql::Connection& c) { return c.exec("INSERT INTO bundles(paper_id, state) VALUES (99, 'saving')"); });
  ASSERT_TRUE(r);
}

std::optional<std::string> stored_last(Core& core) {
  return *store::kv_get(*core.store, store::kKeyDailyLast);
}

}  // namespace

TEST(DailyCheck, StoredTimeAndDueRule) {
  CoreHarness h;
  auto& store = *h.core->store;
  const std::pair<const char*, int64_t> reads[] = {
      {"1699913600", 1699913600}, {"+12", 12}, {"-5", -5}, {"", 0}, {"+", 0},
      {"abc", 0}, {" 12", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : reads) {
    ASSERT_TRUE(store::kv_set(store, store::kKeyDailyLast, text));
    EXPECT_EQ(read_daily_last(store), want) << text;
  }
  ASSERT_TRUE(store::kv_delete(store, store::kKeyDailyLast));
  EXPECT_EQ(read_daily_last(store), 0);

  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(daily_pass_due(1'700'000'000, 0));
  EXPECT_TRUE(daily_pass_due(1'700'000'000, 1'700'000'000 - 86'400));
  EXPECT_FALSE(daily_pass_due(1'700'000'000, 1'700'000'000 - 86'399));
  EXPECT_FALSE(daily_pass_due(1'700'000'000, 1'700'000'100));  // in the future
  EXPECT_TRUE(daily_pass_due(1'700'000'000, kMin));            // far past, no overflow
  EXPECT_FALSE(daily_pass_due(kMin, kMax));
}

TEST(DailyCheck, PassChecksReadyPapersQueuesKeptProjectsAndRecordsItsStart) {
  CoreHarness h;
  h.sign_in();
  Core& core = *h.core;
  add_bundles(core, {3, 1, 2});
  // Signed out halfway: the rest waits for the next pass, the pass still counts.
  h.ops->script(Op::CheckFreshness, Unit{});
  h.ops->script(Op::CheckFreshness, fail(offline::OfflineError(api::ApiError::signed_out())));
  EXPECT_TRUE(daily_check(core));
  std::vector<int64_t> checked;
  for (const auto& c : h.ops->calls())
    if (c.op == Op::CheckFreshness) checked.push_back(c.id);
  EXPECT_EQ(checked, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(h.ops->count(Op::QueueKeptProjects), 1u);
  EXPECT_EQ(stored_last(core), std::to_string(mo::testing::kCoreStart));
  EXPECT_TRUE(core.job_wake.try_take());

  // Not again within the day.
  h.clock->advance(Millis(86'399'000));
  EXPECT_FALSE(daily_check(core));
  h.clock->advance(Millis(1000));
  EXPECT_TRUE(daily_check(core));
  EXPECT_EQ(h.ops->count(Op::CheckFreshness), 5u);  // other failures do not stop the pass
}

TEST(DailyCheck, NothingIsWrittenWhileTheCoreCannotSync) {
  CoreHarness h;
  Core& core = *h.core;
  EXPECT_FALSE(daily_check(core));  // signed out
  h.sign_in();
  mark_offline(core);
  EXPECT_FALSE(daily_check(core));
  EXPECT_EQ(stored_last(core), std::nullopt);
  EXPECT_TRUE(h.ops->calls().empty());
  EXPECT_FALSE(core.job_wake.try_take());

  // A stored time of the earliest representable second is simply long ago.
  mark_online(core);
  ASSERT_TRUE(store::kv_set(*core.store, store::kKeyDailyLast, "-9223372036854775808"));
  EXPECT_TRUE(daily_check(core));
  // One in the future is not due until a day after it.
  ASSERT_TRUE(store::kv_set(*core.store, store::kKeyDailyLast,
                            std::to_string(mo::testing::kCoreStart + 1000)));
  h.clock->advance(Millis(86'400'000));
  EXPECT_FALSE(daily_check(core));
  h.clock->advance(Millis(1'000'000));
  EXPECT_TRUE(daily_check(core));
}

TEST(DailyCheck, APassTheProgramStopsRecordsAndQueuesNothing) {
  CoreHarness h;
  h.sign_in();
  Core& core = *h.core;
  add_bundles(core, {1, 2, 3});
  // The stop comes while the second paper is checked; that check is cut
  // short as the program's requests are.
  std::stop_source stop;
  h.ops->on_call([&](const FakeOfflineOps::Call& c) {
    if (c.op == Op::CheckFreshness && c.id == 2) stop.request_stop();
  });
  h.ops->script(Op::CheckFreshness, Unit{});
  h.ops->script(Op::CheckFreshness, fail(offline::OfflineError::stopped()));
  EXPECT_FALSE(daily_check(core, stop.get_token()));
  EXPECT_EQ(h.ops->count(Op::CheckFreshness), 2u);
  EXPECT_EQ(h.ops->count(Op::QueueKeptProjects), 0u);
  EXPECT_EQ(stored_last(core), std::nullopt);
  EXPECT_FALSE(core.job_wake.try_take());

  // The next start finds the pass still due and checks every paper.
  h.ops->on_call({});
  EXPECT_TRUE(daily_check(core));
  EXPECT_EQ(h.ops->count(Op::CheckFreshness), 5u);
  EXPECT_EQ(stored_last(core), std::to_string(mo::testing::kCoreStart));
}
