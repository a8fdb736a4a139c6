/*
 * Tests folder watching in three layers: decisions on paths and timing, decoding of raw inotify
 * bytes, and a running watcher over real folders. A changed path first passes the relevance check,
 * then feeds WatchDebounce, which decides when a burst becomes one signal for the receiver. The
 * timing tests pass times in as numbers and expect exact results. The tests on disk wait in real
 * time, with a long limit where a signal must come and a short one where silence is expected.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/fd.h"
#include "core/sync/folder_watch.h"
#include "support/temp_dir.h"

using namespace mo::sync;
using mo::Millis;
using mo::testing::TempDir;
using mo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// In order: the ignored top names, the quiet time that settles a burst, the longest delay before a
// burst is cut, and the polling interval.
const WatchSettings kFast{{"Morsella"}, Millis(100), Millis(600), Millis(50)};

// Real time: the watcher's thread waits on inotify, not on a test clock.
std::optional<WatchSignal> next(WatchSignalReceiver& signals, Millis limit) {
  // An empty result can mean that the time ran out or that the channel is closed, so tests that
  // need to tell these apart also ask closed().
  mo::SystemClock clock;
  return signals.recv({}, &clock, limit);
}

// Long enough for a settled burst to have been signalled (100 ms of quiet,
// polls every 50 ms), with room for a busy machine.
constexpr Millis kSettled{600};
// The wait ends as soon as a signal arrives, so a passing test does not use up this time.
constexpr Millis kPatience{10'000};

StartedWatcher start(const fs::path& folder, const WatchSettings& settings = kFast,
                     InotifyWatcherOptions options = {}) {
  // The factory is held only by a temporary, so the started watcher has to keep working after it
  // is gone.
  auto started = make_inotify_folder_watcher(options)->start_folder_watcher(folder, settings);
  if (!started) ADD_FAILURE() << started.error().text;
  return std::move(*started);
}

// Resolves links in the temporary path, so that the root given to the tree and the path expected
// in its events are the same text.
std::string real(const fs::path& p) { return fs::canonical(p).string(); }

// ---------------------------------------------------------------- decisions

TEST(WatchRelevance, Paths) {
  const std::string root = "/home/ada/Papers";
  const std::vector<std::string> ignored = {"Morsella"};
  struct Case {
    const char* path;
    bool relevant;
  };
  // An ignored name counts only directly below the root and in any letter case, so "x/Morsella"
  // still matters. Hidden names count at any depth. "PapersX" shows that the root must match as a
  // whole folder name and not as a mere string prefix.
  const Case cases[] = {
      {"/home/ada/Papers", true},
      {"/home/ada/Papers/a.pdf", true},
      {"/home/ada/Papers/Files/notes.txt", true},
      {"/home/ada/Papers/x/Morsella/a.pdf", true},
      {"/home/ada/Papers/Morsella", false},
      {"/home/ada/Papers/MORSELLA/a.pdf", false},
      {"/home/ada/Papers/morsella/x/a.pdf", false},
      {"/home/ada/Papers/.hidden", false},
      {"/home/ada/Papers/.git/objects/ab", false},
      {"/home/ada/Papers/~$report.docx", false},
      {"/home/ada/Papers/a.pdf.crdownload", false},
      {"/home/ada/Papers/sub/b.PART", false},
      {"/home/ada/Papers/\xFF.pdf", true},
      {"/home/ada/PapersX/a.pdf", true},  // not inside: relevant
      {"/elsewhere", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_relevant_watch_path(root, c.path, ignored), c.relevant) << c.path;
  // The root "/" already ends in the separator, so the first name starts right after it; expecting
  // one more slash would miss the ignored folder.
  EXPECT_FALSE(is_relevant_watch_path("/", "/Morsella/a", ignored));
  EXPECT_TRUE(is_relevant_watch_path("/", "/a", ignored));
}

// Drives the debounce as the thread does, on a manual clock: events at the
// given times, a look after every wait; the times at which Changed went out.
std::vector<uint64_t> changes(const WatchSettings& s, const std::vector<uint64_t>& events, uint64_t until) {
  mo::ManualClock clock(0);
  WatchDebounce settle(s);
  std::vector<uint64_t> out;
  size_t i = 0;
  while (clock.now_ms() <= until) {
    uint64_t now = clock.now_ms();
    // Events up to now are delivered before the look at due, so one that falls on the very moment
    // of a signal belongs to the burst being signalled and does not open a new one.
    for (; i < events.size() && events[i] <= now; ++i) settle.relevant_event(now);
    if (settle.due(now)) {
      out.push_back(now);
      settle.signalled();
    }
    uint64_t wake = now + static_cast<uint64_t>(settle.wait_at(now).count());
    if (i < events.size()) wake = std::min(wake, events[i]);
    // At least 1 ms always passes; without that a wait of 0 would keep the loop at the same time
    // for ever.
    clock.advance(Millis(std::max<uint64_t>(wake - now, 1)));
  }
  return out;
}

TEST(WatchDebounce, BurstsSettleOrAreCutAtTheLongestDelay) {
  const WatchSettings s{{}, Millis(2000), Millis(30'000), Millis(500)};
  EXPECT_EQ(changes(s, {1000}, 10'000), (std::vector<uint64_t>{3000}));
  // Each event comes within 2,000 ms of the one before and restarts the quiet time, so the signal
  // goes out at 3,000 + 2,000.
  EXPECT_EQ(changes(s, {0, 1500, 3000}, 10'000), (std::vector<uint64_t>{5000}));

  std::vector<uint64_t> every_second;
  for (uint64_t t = 0; t < 60'000; t += 1000) every_second.push_back(t);
  // The burst from 0 never goes quiet and is cut at 30,000. The event at 30,000 goes with it, so
  // the next burst starts at 31,000 and ends at 61,000, which is also 2,000 after the last event
  // at 59,000.
  EXPECT_EQ(changes(s, every_second, 120'000), (std::vector<uint64_t>{30'000, 61'000}));
  std::vector<uint64_t> stops_early(every_second.begin(), every_second.begin() + 45);  // last at 44 s
  // The second burst starts at 31,000 but falls quiet after 44,000, so it settles at 46,000, well
  // before its longest delay.
  EXPECT_EQ(changes(s, stops_early, 120'000), (std::vector<uint64_t>{30'000, 46'000}));

  WatchDebounce settle(s);
  // With nothing pending the wait is the polling interval. An event at 10,000 settles at 12,000,
  // so at 11,800 only 200 ms remain, and once that time has passed the wait is 0, not negative.
  EXPECT_EQ(settle.wait_at(0), Millis(500));
  settle.relevant_event(10'000);
  EXPECT_EQ(settle.wait_at(11'800), Millis(200));
  EXPECT_EQ(settle.wait_at(13'000), Millis(0));
}

TEST(WatchDecoder, LostEventsCountAsAChangeAndRestoreWatches) {
  TempDir dir;
  mo::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(fd);
  const std::string root = real(dir.path());
  // The tree is given the bare descriptor; fd is declared first and so outlives it.
  InotifyTree tree(fd.get(), root, {"Morsella"});
  ASSERT_TRUE(tree.watch_tree(root, nullptr));
  EXPECT_EQ(tree.watch_count(), 1u);
  fs::create_directories(dir / "new" / "deeper");  // made while its events are "lost"
  fs::create_directories(dir / "Morsella" / "Paper");

  inotify_event overflow{};
  // The kernel reports a queue overflow with watch descriptor -1, as it belongs to no single
  // folder. The length field stays 0, so no name follows the header.
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  std::vector<char> bytes(sizeof overflow);
  std::memcpy(bytes.data(), &overflow, sizeof overflow);
  auto batch = tree.decode(bytes);
  ASSERT_EQ(batch.events.size(), 1u);
  // What was lost is unknown, so the root itself is reported as changed. It passes the relevance
  // check below and starts a burst that settles after 100 ms.
  EXPECT_EQ(batch.events[0], std::vector<std::string>{root});
  EXPECT_FALSE(batch.error);
  EXPECT_EQ(tree.watch_count(), 3u);  // root, new, new/deeper; never the mirror's folder

  WatchDebounce settle(kFast);
  if (is_relevant_watch_path(root, batch.events[0][0], kFast.ignored_top_names)) settle.relevant_event(0);
  EXPECT_TRUE(settle.due(100));
}

// ---------------------------------------------------------------- on disk

TEST(FolderWatch, OneWriteGivesOneChanged) {
  TempDir dir;
  auto w = start(dir.path());
  // Creating, writing and closing a file raise several inotify events, which must still end in a
  // single signal.
  write_file(dir / "a.pdf", "%PDF-1.4");
  auto s = next(w.signals, kPatience);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WatchSignal::changed());
  EXPECT_FALSE(next(w.signals, kSettled));
}

TEST(FolderWatch, ChangesThatNeverMatter) {
  TempDir dir;
  fs::create_directories(dir / "Morsella" / "Some Paper");
  write_file(dir / "read-me.pdf", "content");
  auto w = start(dir.path());

  write_file(dir / "Morsella" / "Some Paper" / "notes.md", "mirror");
  // Same ignored name in other letter cases: the file system keeps these as separate folders, but
  // the watcher treats them alike.
  fs::create_directories(dir / "MORSELLA" / "x");
  write_file(dir / "morsella" / "x.md", "mirror");
  write_file(dir / ".hidden.pdf", "h");
  fs::create_directories(dir / ".cache" / "deep");
  write_file(dir / ".cache" / "deep" / "a.pdf", "h");
  write_file(dir / "~$draft.docx", "lock");
  write_file(dir / "paper.pdf.crdownload", "partial");
  EXPECT_EQ(mo::testing::read_file(dir / "read-me.pdf"), "content");  // reads are not changes
  EXPECT_FALSE(next(w.signals, kSettled));

  // Still watching: a change that matters comes through.
  write_file(dir / "real.pdf", "x");
  EXPECT_EQ(next(w.signals, kPatience), WatchSignal::changed());
}

TEST(FolderWatch, ChangesThatMatter) {
  TempDir dir;
  fs::create_directories(dir / "Files");
  fs::create_directories(dir / "x" / "Morsella");
  // Present under its ignored name before the watch starts, so only the later rename to "a.pdf"
  // can cause a signal.
  write_file(dir / "a.pdf.crdownload", "almost");
  auto w = start(dir.path());

  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"a write in Files", [&] { write_file(dir / "Files" / "data.csv", "1,2"); }},
      {"a write in x/Morsella", [&] { write_file(dir / "x" / "Morsella" / "b.pdf", "b"); }},
      {"a finished download", [&] { fs::rename(dir / "a.pdf.crdownload", dir / "a.pdf"); }},
      {"mkdir -p n/m && touch n/m/x.pdf", [&] {
         // The inner folder and its file can appear before the new folders have watches of their
         // own. The step after this one checks that those watches were added.
         fs::create_directories(dir / "n" / "m");
         write_file(dir / "n" / "m" / "x.pdf", "");
       }},
      {"a later write in the new folder", [&] { write_file(dir / "n" / "m" / "y.pdf", ""); }},
      {"a removal", [&] { fs::remove(dir / "a.pdf"); }},
  };
  // The order matters: the removal needs the renamed file, and the later write needs the folders
  // made before it. The silent wait also keeps one step's burst out of the next.
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(next(w.signals, kPatience), WatchSignal::changed()) << step.what;
    EXPECT_FALSE(next(w.signals, Millis(300))) << step.what;  // one per burst
  }
}

TEST(FolderWatch, RemovingTheFolderEndsTheWatch) {
  TempDir dir;
  fs::create_directories(dir / "linked" / "sub");
  auto w = start(dir / "linked");
  fs::remove_all(dir / "linked");
  // remove_all takes "sub" first: on a busy machine its removal can settle
  // into a change of its own before the folder itself goes.
  auto s = next(w.signals, kPatience);
  while (s && *s == WatchSignal::changed()) s = next(w.signals, kPatience);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WatchSignal::folder_gone());
  EXPECT_FALSE(next(w.signals, kSettled));
  EXPECT_TRUE(w.signals.closed());
}

TEST(FolderWatch, StopWhileChangesArePendingSendsNothing) {
  TempDir dir;
  // Nothing would settle or be looked at for an hour: only the stop can
  // end the thread's wait, and the destructor joins it.
  auto w = start(dir.path(), WatchSettings{{}, std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)});
  write_file(dir / "a.pdf", "x");
  write_file(dir / "b.pdf", "x");
  w.watcher.reset();
  // The watcher's thread has ended by now, so nothing can arrive later and a look without waiting
  // is enough.
  EXPECT_FALSE(w.signals.try_recv());
  EXPECT_TRUE(w.signals.closed());
}

TEST(FolderWatch, WhatCanBeWatched) {
  TempDir dir;
  write_file(dir / "file.pdf", "x");
  auto starter = make_inotify_folder_watcher();
  auto on_file = starter->start_folder_watcher(dir / "file.pdf", kFast);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error(), WatchError::not_a_directory());
  auto missing = starter->start_folder_watcher(dir / "missing", kFast);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), WatchError::io("No such file or directory"));

  // A link to a folder: its target is watched. Links to folders inside it
  // are never followed.
  fs::create_directory(dir / "target");
  fs::create_directory(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "target" / "out");
  fs::create_directory_symlink(dir / "target", dir / "link");
  auto w = start(dir / "link");
  // A write behind the inner link must stay silent; the write in the target afterwards proves that
  // the watch was alive all the time.
  write_file(dir / "outside" / "a.pdf", "x");
  EXPECT_FALSE(next(w.signals, kSettled));
  write_file(dir / "target" / "a.pdf", "x");
  EXPECT_EQ(next(w.signals, kPatience), WatchSignal::changed());
}

TEST(FolderWatch, AWatchThatCannotBeAddedFails) {
  TempDir dir;
  // No inotify watches left for folders named "full".
  auto no_room = +[](int fd, const char* path, uint32_t mask) {
    if (std::string_view(path).ends_with("/full")) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  auto w = start(dir.path(), kFast, {.add_watch = no_room});
  fs::create_directory(dir / "full");
  auto s = next(w.signals, kPatience);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WatchSignal::failed(mo::errno_text(ENOSPC)));
  EXPECT_FALSE(next(w.signals, kSettled));
  EXPECT_TRUE(w.signals.closed());

  // Now "full" exists before the start, so the same failure comes back as an error from the start
  // call and not as a signal.
  auto refused = make_inotify_folder_watcher({.add_watch = no_room})->start_folder_watcher(dir.path(), kFast);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WatchError::io("No space left on device"));
}

}  // namespace
