// mo-sync-tool watch FOLDER [QUIET_MS MAX_MS POLL_MS]: watches FOLDER as a
// linked folder is watched and prints each signal on a line of its own:
// "Changed", "FolderGone" or "Failed: <text>". Ends after FolderGone or
// Failed, and on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>

#include "bench/sync_tool/sync_tool.h"
#include "core/base/text.h"
#include "core/sync/folder_watch.h"

MO_SYNC_TOOL_COMMAND(watch, "watch", "FOLDER [QUIET_MS MAX_MS POLL_MS]") {
  if (args.size() != 1 && args.size() != 4) {
    std::fputs("usage: mo-sync-tool watch FOLDER [QUIET_MS MAX_MS POLL_MS]\n", stderr);
    return 2;
  }
  mo::sync::WatchSettings settings;
  settings.ignored_top_names = {"Morsella"};
  if (args.size() == 4) {
    auto quiet = mo::text::parse_u64_strict(args[1]);
    auto max = mo::text::parse_u64_strict(args[2]);
    auto poll = mo::text::parse_u64_strict(args[3]);
    if (!quiet || !max || !poll || *poll == 0) {
      std::fputs("usage: mo-sync-tool watch FOLDER [QUIET_MS MAX_MS POLL_MS]\n", stderr);
      return 2;
    }
    settings.quiet_period = mo::Millis(*quiet);
    settings.max_delay = mo::Millis(*max);
    settings.poll_interval = mo::Millis(*poll);
  }

  // The signals that end the tool are taken by a thread of their own; every
  // other thread, the watcher's included, has them blocked.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::stop_source stop;
  std::jthread waiter([&](std::stop_token) {
    int sig = 0;
    sigwait(&ending, &sig);
    stop.request_stop();
  });

  auto started = mo::sync::make_inotify_folder_watcher()->start_folder_watcher(args[0], settings);
  int status = 0;
  if (!started) {
    std::printf("error: %s\n", started.error().text.c_str());
    status = 1;
  } else {
    while (auto s = started->signals.recv(stop.get_token())) {
      if (s->kind == mo::sync::WatchSignal::Kind::Changed) {
        std::puts("Changed");
      } else if (s->kind == mo::sync::WatchSignal::Kind::FolderGone) {
        std::puts("FolderGone");
      } else {
        std::printf("Failed: %s\n", s->text.c_str());
        status = 1;
      }
      std::fflush(stdout);
      if (s->kind != mo::sync::WatchSignal::Kind::Changed) break;
    }
    started->watcher.reset();
  }
  // Wake the signal thread if no signal came.
  if (!stop.stop_requested()) pthread_kill(waiter.native_handle(), SIGTERM);
  return status;
}
