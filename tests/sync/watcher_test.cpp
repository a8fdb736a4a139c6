/*
 * Exercises the channel that carries watch signals to a receiver, partly through a fake watcher
 * set and partly on a bare sender and receiver pair. A successful start yields a watcher handle
 * and a signal receiver; the tests push signals by folder path and read them from that receiver.
 * An empty result from a receive can mean nothing queued, closed, stopped or timed out, so the
 * tests set up each case separately.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_folder_watcher.h"

using namespace mo::sync;
using mo::testing::FakeFolderWatchers;

namespace {

WatchSettings link_settings() {
  return WatchSettings{{"Morsella"}, mo::Millis(2000), mo::Millis(30000), mo::Millis(500)};
}

TEST(WatchSignals, ArriveInOrderAndTheChannelClosesWhenTheWatcherEnds) {
  FakeFolderWatchers watchers;
  auto started = watchers.start_folder_watcher("/data/a", link_settings());
  ASSERT_TRUE(started);
  ASSERT_EQ(watchers.starts().size(), 1u);
  EXPECT_EQ(watchers.starts()[0].settings, link_settings());
  EXPECT_TRUE(watchers.watching("/data/a"));

  // Nothing is queued yet, though the channel is still open.
  EXPECT_EQ(started->signals.try_recv(), std::nullopt);
  ASSERT_TRUE(watchers.signal("/data/a", WatchSignal::changed()));
  ASSERT_TRUE(watchers.signal("/data/a", WatchSignal::changed()));
  // The final signal queues behind the two changes, so the receiver drains three values before it
  // sees the close.
  ASSERT_TRUE(watchers.end("/data/a", WatchSignal::failed("inotify queue overflow")));
  EXPECT_FALSE(watchers.watching("/data/a"));

  EXPECT_EQ(started->signals.recv({}), WatchSignal::changed());
  EXPECT_EQ(started->signals.recv({}), WatchSignal::changed());
  EXPECT_EQ(started->signals.recv({}), WatchSignal::failed("inotify queue overflow"));
  EXPECT_EQ(started->signals.recv({}), std::nullopt);  // closed, does not block
  EXPECT_TRUE(started->signals.closed());
}

TEST(WatchSignals, DroppingTheHandleStopsWatchingAndWakesAWaitingTask) {
  FakeFolderWatchers watchers;
  auto started = watchers.start_folder_watcher("/data/a", link_settings());
  ASSERT_TRUE(started);
  WatchSignalReceiver signals = std::move(started->signals);
  // Starts non-empty so that the nullopt check below proves the task's receive overwrote it.
  std::optional<WatchSignal> got = WatchSignal::changed();
  std::thread task([&] { got = signals.recv({}); });
  // The reset may run before or after the task begins waiting; either order must end in nullopt,
  // or join would hang.
  started->watcher.reset();
  task.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(watchers.running(), 0u);
  EXPECT_FALSE(watchers.signal("/data/a", WatchSignal::changed()));
}

TEST(WatchSignals, StopEndsAWaitAndAGoneReceiverFailsTheSend) {
  auto [sender, receiver] = make_watch_signal_channel();
  std::stop_source stop;
  std::thread task([&] { EXPECT_EQ(receiver.recv(stop.get_token()), std::nullopt); });
  stop.request_stop();
  task.join();
  // Stopping a wait leaves the channel open, so later sends still arrive.
  EXPECT_TRUE(sender.send(WatchSignal::folder_gone()));
  EXPECT_EQ(receiver.try_recv(), WatchSignal::folder_gone());
  { WatchSignalReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(WatchSignal::changed()));
}

TEST(WatchSignals, ATimedWaitGoesThroughTheClock) {
  auto [sender, receiver] = make_watch_signal_channel();
  mo::ManualClock clock;
  clock.set_auto_advance(true);
  // Auto-advance moves the manual clock by the timeout, from 0 to 500.
  EXPECT_EQ(receiver.recv({}, &clock, mo::Millis(500)), std::nullopt);
  EXPECT_EQ(clock.now_ms(), 500u);
}

TEST(FolderWatcherStart, RefusedFoldersReportTheError) {
  FakeFolderWatchers watchers;
  watchers.refuse("/missing", WatchError::not_a_directory());
  auto r = watchers.start_folder_watcher("/missing", link_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WatchError::Kind::NotADirectory);
  EXPECT_EQ(r.error().display(), "not a directory");
  // A refused start is not recorded.
  EXPECT_TRUE(watchers.starts().empty());
  watchers.allow("/missing");
  EXPECT_TRUE(watchers.start_folder_watcher("/missing", link_settings()));
}

}  // namespace
