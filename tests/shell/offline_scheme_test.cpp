// The mo-offline scheme on a real bundle folder: what it serves, what it
// refuses, and with which status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/app/core.h"
#include "core/app/environment.h"
#include "core/base/fd.h"
#include "shell/app/offline_scheme.h"
#include "shell/app/state.h"
#include "support/temp_dir.h"

namespace mo::shell {
namespace {

namespace fs = std::filesystem;

// A core whose data folder holds paper 42's figures folder, and the shell's state.
struct FiguresFixture {
  testing::TempDir tmp;
  app::Core core;
  State state{app::test_mock_environment("http://127.0.0.1:9/"), tmp.path(), nullptr};
  fs::path figures;
  FiguresFixture() {
    core.data_dir = tmp / "data";
    figures = core.data_dir / "offline" / "papers" / "42" / "figures";
    fs::create_directories(figures);
  }
};

TEST(OfflineScheme, Table) {
  FiguresFixture fx;
  testing::TempDir& tmp = fx.tmp;
  app::Core& core = fx.core;
  State& state = fx.state;
  const fs::path& figures = fx.figures;
  testing::write_file(figures / "Fig 1.png", "png bytes");
  testing::write_file(figures / "UPPER.PNG", "upper");
  testing::write_file(figures / "plot.svg", "<svg/>");
  testing::write_file(figures / "notes.txt", "text");
  testing::write_file(figures / ".hidden.png", "hidden");
  fs::create_directory(figures / "folder.png");
  testing::write_file(tmp / "secret.png", "outside");
  fs::create_symlink(tmp / "secret.png", figures / "escape.png");
  fs::create_symlink(figures / "Fig 1.png", figures / "alias.png");

  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/papers/42/figures/Fig%201.png", 200, "image/png"},
      {"/papers/42/figures/Fig%201.png?v=2#top", 200, "image/png"},
      {"/papers/42/figures/UPPER.PNG", 200, "image/png"},
      {"/papers/42/figures/plot.svg", 200, "image/svg+xml"},
      {"/papers/42/figures/alias.png", 200, "image/png"},  // a link inside the folder
      // The form.
      {"/papers/0/figures/Fig%201.png", 400, "text/plain"},
      {"/papers/+1/figures/x.png", 400, "text/plain"},
      {"/papers/-1/figures/x.png", 400, "text/plain"},
      {"/papers/4a/figures/x.png", 400, "text/plain"},
      {"/papers/1234567890123456/figures/x.png", 400, "text/plain"},
      {"/papers/%34%32/figures/Fig%201.png", 400, "text/plain"},
      {"/Papers/42/figures/Fig%201.png", 400, "text/plain"},
      {"/papers/42/figure/Fig%201.png", 400, "text/plain"},
      {"/papers/42/figures/Fig%201.png/", 400, "text/plain"},
      {"/papers//42/figures/Fig%201.png", 400, "text/plain"},
      {"/papers/42/figures", 400, "text/plain"},
      {"", 400, "text/plain"},
      // The name.
      {"/papers/42/figures/%2E%2E", 400, "text/plain"},
      {"/papers/42/figures/..", 400, "text/plain"},
      {"/papers/42/figures/.", 400, "text/plain"},
      {"/papers/42/figures/a%2F..%2F..%2Fsecret.png", 400, "text/plain"},
      {"/papers/42/figures/a%5Cb.png", 400, "text/plain"},
      {"/papers/42/figures/x%00.png", 400, "text/plain"},
      {"/papers/42/figures/.hidden.png", 400, "text/plain"},
      {"/papers/42/figures/%2Ehidden.png", 400, "text/plain"},
      {"/papers/42/figures/notes.txt", 400, "text/plain"},
      {"/papers/42/figures/noextension", 400, "text/plain"},
      // The file.
      {"/papers/43/figures/Fig%201.png", 404, "text/plain"},
      {"/papers/42/figures/missing.png", 404, "text/plain"},
      {"/papers/42/figures/escape.png", 404, "text/plain"},
      {"/papers/42/figures/folder.png", 404, "text/plain"},
  };
  for (const Case& c : cases) {
    auto r = handle_offline_request(&state, &core, std::string("mo-offline://localhost") + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type(), c.type) << c.path;
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Security-Policy",
                                                                 "default-src 'none'"}));
    EXPECT_EQ(r.headers[2],
              (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.path;
    }
  }
  EXPECT_EQ(handle_offline_request(&state, &core, "mo-offline://localhost/papers/42/figures/Fig%201.png").body,
            "png bytes");

  // While a remote page is shown nothing is served; without State or Core, 503.
  const char* good = "mo-offline://localhost/papers/42/figures/Fig%201.png";
  state.remote_page = true;
  EXPECT_EQ(handle_offline_request(&state, &core, good).status, 403);
  state.remote_page = false;
  EXPECT_EQ(handle_offline_request(nullptr, &core, good).status, 503);
  EXPECT_EQ(handle_offline_request(&state, nullptr, good).status, 503);

  EXPECT_EQ(image_content_type("a.JPEG"), "image/jpeg");
  EXPECT_EQ(image_content_type("a.webp"), "image/webp");
  EXPECT_EQ(image_content_type("a.gif"), "image/gif");
  EXPECT_EQ(image_content_type("png"), std::nullopt);
  EXPECT_EQ(image_content_type("a.png.exe"), std::nullopt);
}

// The handler runs on the window's thread: a figure that is a pipe must be
// refused without waiting for a writer that may never come. A watchdog
// plays the writer after a while, so a handler that waits fails the test
// instead of hanging it.
TEST(OfflineScheme, AFifoIsRefusedWithoutWaiting) {
  FiguresFixture fx;
  const fs::path& figures = fx.figures;
  ASSERT_EQ(::mkfifo((figures / "fig.png").c_str(), 0600), 0);

  std::atomic<bool> answered{false}, writer_needed{false};
  std::jthread watchdog([&](std::stop_token stop) {
    for (int i = 0; i < 300 && !answered && !stop.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!answered && !stop.stop_requested()) {
      writer_needed = true;
      int fd = ::open((figures / "fig.png").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = handle_offline_request(&fx.state, &fx.core, "mo-offline://localhost/papers/42/figures/fig.png");
  answered = true;
  watchdog.join();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(writer_needed) << "the handler waited for a writer";
}

// A figure is never larger than the saver lets it be; a larger file in the
// folder (sparse here, as one planted there costs its maker nothing) is
// refused before any of it is read or room is made for it.
TEST(OfflineScheme, AFigureOverTheCapIsRefusedUnread) {
  FiguresFixture fx;
  auto sparse = [&](const char* name, uint64_t size) {
    Fd fd(::open((fx.figures / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0) << name;
  };
  const uint64_t cap = app::OfflineSettings{}.figure_max_bytes;
  sparse("at-cap.png", cap);
  sparse("over-cap.png", cap + 1);
  sparse("huge.png", uint64_t{64} << 30);
  auto get = [&](const char* name) {
    return handle_offline_request(&fx.state, &fx.core, std::string("mo-offline://localhost/papers/42/figures/") + name);
  };
  auto at_cap = get("at-cap.png");
  EXPECT_EQ(at_cap.status, 200);
  EXPECT_EQ(at_cap.body.size(), cap);
  for (const char* name : {"over-cap.png", "huge.png"}) {
    auto r = get(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "") << name;
  }

  // The cap is the core's own setting where the core has its library.
  auto library = std::make_shared<app::OfflineLibrary>();
  library->settings.figure_max_bytes = 1000;
  fx.core.offline = library;
  sparse("small.png", 1000);
  sparse("small-over.png", 1001);
  EXPECT_EQ(get("small.png").status, 200);
  EXPECT_EQ(get("small-over.png").status, 404);
  EXPECT_EQ(get("at-cap.png").status, 404);
}

}  // namespace
}  // namespace mo::shell
