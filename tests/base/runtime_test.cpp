/*
 * Exercises the channels, locks, clocks and task runners that threads share. Tests that wait on a
 * ManualClock from a second thread first call wait_for_sleepers(1), so the thread is known to be
 * waiting before the clock is advanced, a notify is sent or a stop is requested. Time-outs pass in
 * manual time, so a 60 s wait costs no real time, and a thread's final result is read after its
 * join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/runtime.h"
#include "core/base/test_hook.h"

using namespace mo;
using namespace std::chrono_literals;

TEST(Broadcast, SlowReceiverIsToldWhatItMissedThenGetsTheOldestHeld) {
  Broadcast<int> ch(256);
  auto rx = ch.subscribe();
  for (int i = 0; i < 300; ++i) ch.send(i);
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, RecvError::Kind::Lagged);
  // 300 values went through 256 places, so 0 to 43 were lost: 300 - 256 = 44 missed, and 44 is the
  // oldest still held. Reporting the lag also moves the receiver on, so the next call returns a
  // value.
  EXPECT_EQ(first.error().missed, 44u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 44);
  int last = *next;
  while (auto v = rx.try_recv()) last = *v;
  EXPECT_EQ(last, 299);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndNotSeenLater) {
  Broadcast<int> ch(4);
  EXPECT_EQ(ch.send(1), 0u);
  auto rx = ch.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
  ch.send(2);
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Broadcast, RecvWakesOnSendAndEndsOnStopOrClose) {
  auto ch = std::make_unique<Broadcast<int>>(8);
  auto rx = ch->subscribe();
  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch->send(5);
  });
  EXPECT_EQ(*rx.recv({}), 5);
  // The receiver can have the 5 before send() has returned, so the sender must be joined before
  // ch.reset() destroys the channel it uses.
  sender.join();

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.recv(stop.get_token()).error().kind, RecvError::Kind::Stopped);
  stopper.join();

  ch.reset();
  EXPECT_EQ(rx.recv({}).error().kind, RecvError::Kind::Closed);
}

TEST(Watch, CoalescesChangesAndWakesOnlyOnRealChange) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());
  w.send(1);
  w.send(2);
  w.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 3);  // intermediate values are skipped
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(w.send_if_changed(3));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(w.send_if_changed(4));
  ManualClock clock;
  // The change to 4 is still unseen, so this returns true without any line here advancing the
  // clock.
  EXPECT_TRUE(rx.changed({}, &clock, 100ms));
  EXPECT_EQ(rx.borrow_and_update(), 4);
}

TEST(Watch, ChangedTimesOutOnTheManualClock) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  ManualClock clock;
  std::atomic<bool> result{true};
  std::jthread waiter([&] { result = rx.changed({}, &clock, 1000ms); });
  // Advancing before the waiter has set its deadline would start its 1000 ms at 999 instead of 0,
  // and the last 1 ms would not end the wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(999ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(Notify, KeepsExactlyOnePermit) {
  Notify n;
  ManualClock clock;
  // With auto-advance a lone wait runs to its own deadline, so no second thread has to call
  // advance().
  clock.set_auto_advance(true);
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(clock, 60s));
  // The second notify was absorbed: the next wait runs to its time-out.
  uint64_t before = clock.now_ms();
  EXPECT_FALSE(n.wait_for(clock, 60s));
  EXPECT_EQ(clock.now_ms() - before, 60000u);
}

TEST(Notify, WakesAWaiterBeforeItsTimeout) {
  Notify n;
  ManualClock clock;
  std::atomic<bool> got{false};
  std::jthread waiter([&] { got = n.wait_for(clock, 60s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  n.notify_one();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(clock.now_ms(), 0u);
}

TEST(ManualClock, SleepEndsOnAdvanceOrStop) {
  ManualClock clock(1000, 1'700'000'000);
  std::atomic<bool> done{false};
  std::jthread sleeper([&] {
    clock.sleep_for(200ms);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(199ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(done);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.now_ms(), 1200u);

  std::stop_source stop;
  std::jthread stopped([&] { EXPECT_FALSE(clock.sleep_for(1h, stop.get_token())); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  stopped.join();

  // Since its creation the clock has moved 200 + 2500 = 2700 ms, and unix_now() counts whole
  // seconds, so it grows by 2.
  clock.advance(2500ms);
  EXPECT_EQ(clock.unix_now(), 1'700'000'002);
}

TEST(SystemClock, CountsFromItsCreation) {
  SystemClock clock;
  EXPECT_LT(clock.now_ms(), 1000u);
  EXPECT_GT(clock.unix_now(), 1'600'000'000);
  EXPECT_TRUE(clock.sleep_for(1ms));
}

TEST(Semaphore, PermitsAreReturnedWhenDropped) {
  Semaphore sem(2);
  auto a = sem.acquire();
  auto b = sem.acquire();
  EXPECT_FALSE(sem.try_acquire());
  std::atomic<bool> third{false};
  std::jthread t([&] {
    auto c = sem.acquire();
    third = static_cast<bool>(c);
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(third);
  a.release();
  t.join();
  EXPECT_TRUE(third);
  // Two permits less the one b still holds: a was released, and c returned its own when the lambda
  // ended.
  EXPECT_EQ(sem.available(), 1u);
}

std::atomic<int> g_fifo_queued{0};

TEST(FifoLock, ServesInArrivalOrder) {
  // Each waiter is started only once the one before it holds its ticket (a
  // sleep would not do: on a busy machine a thread may not run for longer).
  set_test_hook_handler([](std::string_view point) {
    if (point == FifoLock::kHookQueued) g_fifo_queued.fetch_add(1);
  });
  FifoLock lock;
  auto first = lock.lock();
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::jthread> threads;
  // The main thread's own lock() is counted as queued too, so waiter i holds its ticket once the
  // count reaches i + 2: 2, 3, then 4. All three queue up while `first` is still held.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto g = lock.lock();
      std::lock_guard l(mu);
      order.push_back(i);
    });
    while (g_fifo_queued.load() < i + 2) std::this_thread::yield();
  }
  first.unlock();
  // Destroying the jthreads joins them, so every push is done before order is read and none can
  // still reach the hook.
  threads.clear();
  set_test_hook_handler(nullptr);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(OneShotAndPool, ResultsComeBackFromThePool) {
  BlockingPool pool(2, 4);
  std::vector<OneShot<int>> cells;
  for (int i = 0; i < 10; ++i) cells.push_back(pool.spawn([i] { return i * i; }));
  int sum = 0;
  for (auto& c : cells) sum += *c.wait();
  EXPECT_EQ(sum, 285);
  pool.shutdown();
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(TaskRegistry, StopsAndJoinsEveryTaskAtExit) {
  std::atomic<int> ended{0};
  {
    TaskRegistry tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.spawn("loop", [&](std::stop_token st) {
        // Nobody notifies this local object, so only the stop token can end the wait.
        Notify never;
        never.wait(st);
        ++ended;
      });
    }
    tasks.spawn("short", [&](std::stop_token) { ++ended; });
    EXPECT_GE(tasks.running(), 5u);
    tasks.stop_all();
    // Read with no further waiting, so stop_all() must have joined the tasks: five loops and the
    // short one make 6.
    EXPECT_EQ(ended.load(), 6);
    EXPECT_EQ(tasks.running(), 0u);
    // Nothing starts once the registry is shutting down.
    EXPECT_FALSE(tasks.spawn("late", [&](std::stop_token) { ++ended; }));
  }
  EXPECT_EQ(ended.load(), 6);
}

TEST(TaskRegistry, HandleStopsOneTask) {
  TaskRegistry tasks;
  auto h = tasks.spawn("one", [](std::stop_token st) {
    Notify never;
    never.wait(st);
  });
  EXPECT_FALSE(h.finished());
  h.request_stop();
  // A stop request does not wait for the task to end, so poll for about a second at least before
  // giving up.
  for (int i = 0; i < 1000 && !h.finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(h.finished());
}
