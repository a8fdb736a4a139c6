// The main window and the page bridge as the program builds them, under
// Xvfb: one window for the whole program, driven through its real web view.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

#include "core/base/fd.h"
#include "core/base/url.h"
#include "core/mock/mock_config.h"
#include "gui/gui_harness.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/page_bridge.h"
#include "shell/platform/scheme_request.h"
#include "shell/platform/update_desktop.h"
#include "shell/platform/web_engine.h"
#include "shell/platform/web_view_window.h"
#include "support/fake_notifier.h"
#include "support/fake_opener.h"
#include "support/http_fixture.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace mo::testing::gui {
namespace {

HttpFixture* g_site = nullptr;   // the environment's site
HttpFixture* g_other = nullptr;  // another origin
std::atomic<int> g_status_calls{0};
RecordingNotifier* g_notices = nullptr;  // the core's notifier

constexpr const char* kLaunch = "mo-app://localhost/launch.html";

// Settles a bridge call into {"ok":…,"v":…} so both outcomes come back as values.
std::string invoke(const std::string& cmd, const std::string& args = "{}") {
  return run_js("return window.__MO_BRIDGE__.invoke(" + json::to_compact(json::OrderedJson(cmd)) +
                ", " + args + ").then(v => [true, v], e => [false, e]);");
}

TEST(ShellWindow, OpensOnTheLaunchPage) {
  GtkWindow* window = shell().main_window->gtk_window();
  EXPECT_STREQ(gtk_window_get_title(window), "Morsella");
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 860);
  EXPECT_STREQ(webkit_web_view_get_uri(main_view()), kLaunch);
  EXPECT_EQ(run_js("return getComputedStyle(document.body).backgroundColor;"),
            "\"rgb(27, 38, 50)\"");
  // The page's policy lets only the styles it was served with apply.
  EXPECT_EQ(run_js("const s = document.createElement('style');"
                   "s.textContent = 'body { background-color: rgb(255, 0, 0) !important; }';"
                   "document.head.appendChild(s);"
                   "await new Promise(r => setTimeout(r, 100));"
                   "return getComputedStyle(document.body).backgroundColor;"),
            "\"rgb(27, 38, 50)\"");
  EXPECT_TRUE(screenshot(results_dir() / "launch-page.png"));
}

TEST(PageBridge, LocalPageCallsCommands) {
  ASSERT_TRUE(load_and_wait(kLaunch));
  EXPECT_EQ(shell::platform::kBridgeGlobal, mock::page_bridge_global);
  std::string overall = invoke("overall_state");
  EXPECT_TRUE(overall == R"([true,"paused"])" ||
              overall == R"([true,"offline"])")
      << overall;
  EXPECT_EQ(invoke("connectivity_state"), R"([true,"online"])");
  EXPECT_EQ(invoke("no_such"), R"([false,"Command no_such not allowed by ACL"])");
  // Arguments are checked by the command frame, and its rejection reaches the page.
  EXPECT_EQ(invoke("offline_read_paper"),
            R"([false,"invalid args `paperId` for command `offline_read_paper`: command offline_read_paper missing required key paperId"])");
  // The global cannot be replaced by the page.
  EXPECT_EQ(run_js("window.__MO_BRIDGE__ = null; return typeof window.__MO_BRIDGE__.invoke;"),
            "\"function\"");
}

TEST(PageBridge, CallerIsTheEngineOrigin) {
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  EXPECT_EQ(invoke("session_state"),
            R"([false,"Command session_state not allowed by ACL"])");
  int before = g_status_calls.load();
  EXPECT_EQ(invoke("offline_status", R"({"paperId": 1})"), R"([true,{"seen":true}])");
  EXPECT_EQ(g_status_calls.load(), before + 1);
  // Naming another caller in the body changes nothing.
  EXPECT_EQ(invoke("session_state", R"({"origin": "mo-app://localhost", "window": "main"})"),
            R"([false,"Command session_state not allowed by ACL"])");

  // A frame of another origin inside the site's page never loads: the
  // navigation policy keeps it out (the bridge would refuse its Origin as
  // well, see CallerCheck), so its call never reaches a command.
  before = g_status_calls.load();
  ASSERT_TRUE(load_and_wait(g_site->url("/with-frame")));
  pump_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(run_js("return window.frameAnswer || '';"), "\"\"");
  EXPECT_EQ(g_status_calls.load(), before);

  // In a local page the policy keeps such a frame out altogether; either way
  // its call never reaches a command.
  ASSERT_TRUE(load_and_wait(kLaunch));
  run_js("const f = document.createElement('iframe');"
         "f.src = " + json::to_compact(json::OrderedJson(g_other->url("/frame"))) + ";"
         "document.body.appendChild(f); return true;");
  pump_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(g_status_calls.load(), before);
  EXPECT_EQ(invoke("overall_state", R"({"origin": "http://evil.invalid", "window": "other"})")
                .substr(0, 5),
            "[true");
}

TEST(PageEvents, OnlyLocalListenersHear) {
  auto& bridge = *shell().bridge;
  ASSERT_TRUE(load_and_wait(kLaunch));
  EXPECT_EQ(run_js("window.got = [];"
                   "const id = await window.__MO_BRIDGE__.listen('mo://event', d => window.got.push(d));"
                   "return typeof id;"),
            "\"number\"");
  EXPECT_EQ(bridge.listener_count(main_view()), 1u);
  shell().main_window->emit("mo://event", R"({"type":"overall","overall":"syncing"})");
  shell().main_window->emit("other://event", R"({"type":"ignored"})");
  ASSERT_TRUE(pump_until([] { return run_js("return window.got.length;") == "1"; }));
  EXPECT_EQ(run_js("return window.got[0].event + ' ' + JSON.stringify(window.got[0].payload);"),
            R"("mo://event {\"type\":\"overall\",\"overall\":\"syncing\"}")");

  // A site page may not listen, and hears nothing.
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  EXPECT_EQ(bridge.listener_count(main_view()), 0u);
  EXPECT_EQ(run_js("window.got = [];"
                   "return window.__MO_BRIDGE__.listen('mo://event', d => window.got.push(d))"
                   ".then(() => 'listening', e => e);"),
            "\"Command plugin:event|listen not allowed by ACL\"");
  shell().main_window->emit("mo://event", R"({"type":"overall","overall":"offline"])");
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run_js("return window.got.length;"), "0");

  // Back on a local page: the listeners of the earlier document are gone.
  ASSERT_TRUE(load_and_wait(kLaunch));
  EXPECT_EQ(bridge.listener_count(main_view()), 0u);
}

TEST(OfflineFigures, OnlyOurOwnPagesGetThem) {
  // A 1 by 1 PNG in paper 42's figures folder.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
      0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
      0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
      0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto figures = shell().core->data_dir / "offline" / "papers" / "42" / "figures";
  std::filesystem::create_directories(figures);
  write_file(figures / "Fig 1.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  const std::string load_figure =
      "return await new Promise(done => { const i = new Image();"
      "i.onload = () => done('loaded ' + i.naturalWidth); i.onerror = () => done('refused');"
      "i.src = 'mo-offline://localhost/papers/42/figures/Fig%201.png'; });";

  ASSERT_TRUE(load_and_wait(kLaunch));
  EXPECT_EQ(run_js(load_figure), "\"loaded 1\"");
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  EXPECT_EQ(run_js(load_figure), "\"refused\"");
}

// Watches the main loop from a thread while a test asks the window for
// something: a heartbeat on the loop, and `on_freeze` called (again and
// again) once the loop has not beaten for 5 s, so a test whose window froze
// can unblock it and fail instead of hanging.
class LoopWatch {
 public:
  explicit LoopWatch(std::function<void()> on_freeze = {}) {
    beat_ = g_timeout_add(
        20, [](gpointer data) -> gboolean {
          static_cast<std::atomic<uint64_t>*>(data)->fetch_add(1);
          return G_SOURCE_CONTINUE;
        },
        &beats_);
    watchdog_ = std::jthread([this, on_freeze = std::move(on_freeze)](std::stop_token stop) {
      uint64_t last = beats_;
      auto since = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (beats_ != last) {
          last = beats_;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(5)) {
          froze_ = true;
          if (on_freeze) on_freeze();
        }
      }
    });
  }
  ~LoopWatch() { stop(); }
  // Stops watching; true when the loop froze at some point.
  bool stop() {
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
      g_source_remove(beat_);
    }
    return froze_;
  }

 private:
  std::atomic<uint64_t> beats_{0};
  std::atomic<bool> froze_{false};
  guint beat_ = 0;
  std::jthread watchdog_;
};

const char* const kLoadImage =
    "return await new Promise(done => { const i = new Image();"
    "i.onload = () => done('loaded'); i.onerror = () => done('refused'); i.src = SRC; });";

std::string load_image(const std::string& src) {
  std::string script = kLoadImage;
  script.replace(script.find("SRC"), 3, json::to_compact(json::OrderedJson(src)));
  return run_js(script);
}

// Writes `text` over the page, so a screenshot shows the window still draws.
std::string paint_text(const std::string& text) {
  return run_js("document.body.textContent = " + json::to_compact(json::OrderedJson(text)) +
                ";document.body.style.color = 'white'; document.body.style.background = 'rgb(27, 38, 50)';"
                "document.body.style.font = '24px sans-serif';"
                "return document.body.textContent.length;");
}

// A figure that is a pipe is refused at once: the scheme's handler runs on
// the window's thread, and a wait there would freeze the whole program. When
// the loop stops, the watch plays the writer, so the test fails instead of
// hanging.
TEST(OfflineFigures, APipeIsRefusedWhileTheWindowKeepsAnswering) {
  auto figures = shell().core->data_dir / "offline" / "papers" / "43" / "figures";
  std::filesystem::create_directories(figures);
  const std::filesystem::path pipe = figures / "fig.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(load_and_wait(kLaunch));

  LoopWatch watch([&pipe] {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  EXPECT_EQ(load_image("mo-offline://localhost/papers/43/figures/fig.png"), "\"refused\"");
  // The window still answers right after, and paints what it is given.
  EXPECT_EQ(paint_text("fig.png (a pipe): refused, window answering"), "43");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(watch.stop()) << "the window stopped answering while the figure was opened";
  EXPECT_TRUE(screenshot(results_dir() / "offline-figure-pipe.png"));
}

// A file in a paper's figures folder far larger than any saved figure (a
// sparse 64 GiB one costs whoever plants it nothing) is refused without being
// read: no room is made for it and the window never waits for it. And
// whatever a scheme's handler throws ends that request alone, with an error
// answer, never the program.
TEST(OfflineFigures, AHugeFigureIsRefusedAtOnceWhileTheWindowKeepsAnswering) {
  auto figures = shell().core->data_dir / "offline" / "papers" / "44" / "figures";
  std::filesystem::create_directories(figures);
  {
    Fd fd(::open((figures / "huge.png").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 30), 0);
  }
  ASSERT_TRUE(load_and_wait(kLaunch));
  LoopWatch watch;
  EXPECT_EQ(load_image("mo-offline://localhost/papers/44/figures/huge.png"), "\"refused\"");
  EXPECT_EQ(paint_text("huge.png (64 GiB): refused, window answering"), "44");

  // A handler that runs out of memory, as reading that file whole would.
  shell().engine->register_scheme("mo-test-throws", [](shell::platform::SchemeRequest) { throw std::bad_alloc(); });
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  EXPECT_EQ(load_image("mo-test-throws://localhost/fig.png"), "\"refused\"");
  EXPECT_EQ(load_image("mo-test-throws://localhost/again.png"), "\"refused\"");
  EXPECT_EQ(paint_text("a handler that threw: refused, window answering"), "47");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(watch.stop()) << "the window stopped answering";
  EXPECT_TRUE(screenshot(results_dir() / "offline-figure-huge.png"));
}

// Downloads from a site page, as a user starts them by clicking: each lands
// in the Downloads folder under a free name and ends with one notice; a
// download cut short says so, and no download keeps its name reserved.
TEST(WebviewDownloads, SavesIntoTheFolder) {
  const std::filesystem::path dir = shell().state->downloads_dir;
  ASSERT_EQ(dir, std::filesystem::path(std::getenv("HOME")) / "Downloads");
  write_file(dir / "report.pdf", "kept");
  g_notices->clear();
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  // One click at a time, as a second link followed at once would replace the first.
  const std::string clicks[] = {
      "click('/files/report.pdf');",
      "click('/files/data.csv');",
      "click(URL.createObjectURL(new Blob(['made in the page'], {type: 'text/plain'})), 'notes.txt');",
  };
  size_t started = 0;
  for (const std::string& click : clicks) {
    run_js("const click = (href, name) => { const a = document.createElement('a'); a.href = href;"
           "  if (name) a.download = name; document.body.appendChild(a); a.click(); };" +
           click + "return true;");
    ++started;
    ASSERT_TRUE(pump_until([&] { return g_notices->count() >= started; })) << click;
  }
  pump_for(std::chrono::milliseconds(300));  // nothing more is coming

  auto notices = g_notices->notices();
  ASSERT_EQ(notices.size(), 3u);
  std::sort(notices.begin(), notices.end(), [](const auto& a, const auto& b) { return a.body < b.body; });
  EXPECT_EQ(notices, (std::vector<app::Notice>{
                         {"Download failed", "data.csv could not be saved"},
                         {"Download complete", "notes.txt was saved to your Downloads folder"},
                         {"Download complete", "report (1).pdf was saved to your Downloads folder"},
                     }));
  EXPECT_EQ(read_file(dir / "report.pdf"), "kept");
  EXPECT_EQ(read_file(dir / "report (1).pdf"), "%PDF-1.4 a report");
  EXPECT_EQ(read_file(dir / "notes.txt"), "made in the page");
  EXPECT_FALSE(std::filesystem::exists(dir / "data.csv"));  // no truncated copy left looking whole
  {
    std::lock_guard g(shell().state->downloads_mu);
    EXPECT_TRUE(shell().state->downloads.empty());
  }
  // The page is still the one the user was on.
  EXPECT_EQ(webkit_web_view_get_uri(main_view()), g_site->url("/page"));
}

// The update dialogs as the user meets them, asked for off the main loop as
// the checks do: the restart question answers true only through
// "Restart now"; closed any other way it is "Later".
GtkWidget* shown_message_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

TEST(UpdateDialogs, AskedFromATask) {
  shell::platform::GtkUpdateDesktop desktop(shell().main_thread, std::vector<std::string>{},
                                            std::make_shared<RecordingOpener>());
  GtkWidget* dialog = nullptr;
  auto next_dialog = [&] { return pump_until([&] { return (dialog = shown_message_dialog()) != nullptr; }); };

  OneShot<bool> restart = desktop.ask_restart("0.2.0");
  ASSERT_TRUE(next_dialog());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Morsella update");
  EXPECT_EQ(dialog_text(dialog), "Morsella 0.2.0 is ready. Restart to update?");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Restart now");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_REJECT), "Later");
  EXPECT_TRUE(screenshot_of(dialog, results_dir() / "update-restart-question.png"));
  EXPECT_FALSE(restart.ready());
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
  ASSERT_TRUE(pump_until([&] { return restart.ready() && !shown_message_dialog(); }));
  EXPECT_EQ(restart.wait(), std::optional<bool>(true));

  struct Close {
    const char* how;
    std::function<void(GtkWidget*)> close;
  };
  const Close closes[] = {
      {"Later", [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_REJECT)));
       }},
      {"the window closed", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }},
      {"Escape", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); }},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.how);
    OneShot<bool> answer = desktop.ask_restart("0.2.0");
    ASSERT_TRUE(next_dialog());
    c.close(dialog);
    ASSERT_TRUE(pump_until([&] { return answer.ready() && !shown_message_dialog(); }));
    EXPECT_EQ(answer.wait(), std::optional<bool>(false));
  }

  // A message has the one button; dismissing it ends the wait.
  OneShot<bool> told = desktop.show_message("Updates are turned off in this build.", "");
  ASSERT_TRUE(next_dialog());
  EXPECT_EQ(dialog_text(dialog), "Updates are turned off in this build.");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "");
  EXPECT_TRUE(screenshot_of(dialog, results_dir() / "update-message.png"));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return told.ready() && !shown_message_dialog(); }));
}

// A copy that does not update itself names the download page: one link, on
// a line of its own so it is never broken, that a click opens in the browser.
TEST(UpdateDialogs, TheDownloadPageIsOneLinkToTheBrowser) {
  auto opener = std::make_shared<RecordingOpener>();
  shell::platform::GtkUpdateDesktop desktop(shell().main_thread, std::vector<std::string>{}, opener);
  const std::string page = "https://www.morsella.app/download";
  const std::string sentence =
      "This copy was installed from the .deb package, so updates come from re-downloading the package. "
      "Get the latest one at";
  OneShot<bool> told = desktop.show_message(sentence + " " + page, page);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_message_dialog()) != nullptr; }));
  GtkWidget* label = nullptr;
  GList* children = gtk_container_get_children(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  if (children) label = GTK_WIDGET(children->data);
  g_list_free(children);
  ASSERT_TRUE(label && GTK_IS_LABEL(label));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(label))), sentence + "\n" + page);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(label); }));

  EXPECT_TRUE(screenshot_of(dialog, results_dir() / "update-download-link.png"));

  // The address's first and last characters lie on one line of the label as
  // drawn. (The label remakes its layout as it is drawn: it is taken only now.)
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
  std::string shown = pango_layout_get_text(layout);
  size_t at = shown.find(page);
  ASSERT_NE(at, std::string::npos);
  int first_line = -1, last_line = -2;
  pango_layout_index_to_line_x(layout, int(at), FALSE, &first_line, nullptr);
  pango_layout_index_to_line_x(layout, int(at + page.size() - 1), FALSE, &last_line, nullptr);
  EXPECT_EQ(first_line, last_line);

  // A click on the middle of the address opens it, once, through the opener.
  PangoRectangle where{};
  pango_layout_index_to_pos(layout, int(at + page.size() / 2), &where);
  int ox = 0, oy = 0;
  gtk_label_get_layout_offsets(GTK_LABEL(label), &ox, &oy);
  GtkAllocation box{};
  gtk_widget_get_allocation(label, &box);
  ASSERT_TRUE(click_at(label, ox - box.x + PANGO_PIXELS(where.x + where.width / 2),
                       oy - box.y + PANGO_PIXELS(where.y + where.height / 2)));
  ASSERT_TRUE(pump_until([&] { return !opener->uris().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(opener->uris(), std::vector<std::string>{page});
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return told.ready() && !shown_message_dialog(); }));
}

// The Help menu's "Check for Updates" as the user picks it: this copy has no
// update address (the test mock gives none), and says so in a dialog; the
// check runs off the main loop, which keeps running meanwhile.
TEST(UpdateDialogs, FromTheHelpMenu) {
  g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), "check_updates", nullptr);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_message_dialog()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Morsella update");
  EXPECT_EQ(dialog_text(dialog), "Updates are turned off in this build.");
  EXPECT_TRUE(screenshot_of(dialog, results_dir() / "update-from-the-menu.png"));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([] { return !shown_message_dialog(); }));
}


// The end of a page that was still loading when the window was sent on
// can come while the view already names the next address (on a busy
// machine the engine reports it so; here it is sent by hand). That end is
// not the next address loaded: it never answers.
TEST(ShellWindow, TheEndOfAPageCutShortIsNotTakenForTheAddressAskedAfterIt) {
  ASSERT_TRUE(load_and_wait(kLaunch));
  StderrCapture log;
  const std::string never = g_site->url("/never");
  ASSERT_TRUE(shell().main_window->navigate(*url::parse(never)));
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(main_view());
    return uri && uri == never && webkit_web_view_is_loading(main_view());
  }));
  g_signal_emit_by_name(main_view(), "load-changed", WEBKIT_LOAD_FINISHED);
  pump_for(std::chrono::seconds(1));
  EXPECT_EQ(log.text().find("loaded " + never), std::string::npos) << log.text();
  g_site->release_stalls();
  ASSERT_TRUE(load_and_wait(kLaunch));
  EXPECT_EQ(log.text().find("loaded " + never), std::string::npos) << log.text();
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  HttpFixture site, other;
  gui::g_site = &site;
  gui::g_other = &other;
  site.reply("/page", 200, gui::site_page("<p>A page of the site.</p>"), {}, "text/html");
  // An address that is never answered.
  site.on("/never", [&site](const ReceivedRequest&, Response&) { site.stall(); });
  site.reply("/with-frame", 200,
             gui::site_page("<script>window.addEventListener('message', e => { window.frameAnswer = "
                  "String(e.data); });</script><iframe src=\"" +
                  other.url("/frame") + "\"></iframe>"),
             {}, "text/html");
  other.reply("/frame", 200,
              gui::site_page("<script>fetch('ipc://localhost/offline_status', {method: 'POST', body: "
                   "'{\"paperId\":1}'}).then(r => r.text().then(t => parent.postMessage("
                   "'answered:' + r.status + ':' + t, '*')), e => parent.postMessage('failed:' + "
                   "e.name, '*'));</script>"),
              {}, "text/html");
  // Downloads: a file the site sends as an attachment, and one cut short.
  site.reply("/files/report.pdf", 200, "%PDF-1.4 a report",
             {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}, "application/pdf");
  site.on("/files/data.csv", [](const ReceivedRequest&, Response& res) {
    res.set_header("Content-Disposition", "attachment");
    HttpFixture::lie_about_length(res, 4096, "a,b\n1,2\n", "application/octet-stream");
  });
  auto notices = std::make_shared<RecordingNotifier>();
  gui::g_notices = notices.get();
  auto env = mo::app::test_mock_environment(site.base_url() + "/");
  return gui::run_gui_tests(
      argc, argv, env,
      [notices](mo::shell::Shell& s) {
        s.core->notifier = notices;
        s.dispatcher->register_body("offline_status", [](const mo::shell::CommandInput&) {
          ++gui::g_status_calls;
          return mo::shell::CommandResult(mo::json::OrderedJson{{"seen", true}});
        });
      },
      gui::keep_the_site_attempt_waiting);
}
