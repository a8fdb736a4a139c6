// The navigation policy in the real window: what the site's pages may load
// in it, what goes to the system browser (a recording opener here), what is
// refused; and a second launch handing its link to the first.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app/environment.h"
#include "gui/gui_harness.h"
#include "shell/app/state.h"
#include "shell/platform/web_view_window.h"
#include "support/fake_opener.h"
#include "support/http_fixture.h"
#include "support/stderr_capture.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;

HttpFixture* g_site = nullptr;
std::shared_ptr<RecordingOpener> g_opener;
bool g_tray_logged = false;

constexpr const char* kRefused = "cancelled an unrequested navigation to an external page";

std::string address() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri ? uri : "";
}

bool opened(const std::string& prefix) {
  for (const std::string& u : g_opener->uris())
    if (u.starts_with(prefix)) return true;
  return false;
}

TEST(NavigationPolicy, InTheWindow) {
  StderrCapture log;
  // A script moving the window to an external page is refused.
  std::string page = g_site->url("/script-away");
  ASSERT_TRUE(load_and_wait(page));
  ASSERT_TRUE(pump_until([&] { return log.count(kRefused) == 1; }, 5s)) << log.text();
  EXPECT_EQ(address(), page);
  EXPECT_FALSE(opened("https://external.example/"));

  // The same page reached by a click opens in the browser; the window stays.
  page = g_site->url("/links");
  ASSERT_TRUE(load_and_wait(page));
  run_js("document.getElementById('out').click(); return 1;");
  ASSERT_TRUE(pump_until([] { return opened("https://external.example/clicked"); }, 5s));
  EXPECT_EQ(address(), page);

  // A form the page posts outward by itself is refused. (Script run by the
  // test counts as the user's, so these pages act on their own.)
  ASSERT_TRUE(load_and_wait(page = g_site->url("/form-away")));
  ASSERT_TRUE(pump_until([&] { return log.count(kRefused) == 2; }, 5s)) << log.text();
  EXPECT_FALSE(opened("https://external.example/post"));
  EXPECT_EQ(address(), page);

  // A checkout opened by a script still opens, and is remembered.
  ASSERT_TRUE(load_and_wait(page = g_site->url("/checkout-away")));
  ASSERT_TRUE(pump_until([] { return opened("https://checkout.stripe.com/c/pay/cs_test_1"); }, 5s));
  EXPECT_TRUE(shell().state->checkout_opened.exchange(false));
  EXPECT_EQ(address(), page);
  ASSERT_TRUE(load_and_wait(page = g_site->url("/links")));

  // A new window to a page of the site is the main window.
  GList* before = gtk_window_list_toplevels();
  guint windows = g_list_length(before);
  g_list_free(before);
  run_js("document.getElementById('blank').click(); return 1;");
  ASSERT_TRUE(pump_until([] { return address() == g_site->url("/page"); }, 5s)) << address();
  pump_for(200ms);
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), windows);
  g_list_free(after);

  // The Google sign-in never loads in the window: the desktop sign-in
  // starts instead and sends the browser to the sign-in service.
  ASSERT_TRUE(load_and_wait(page = g_site->url("/links")));
  run_js("document.getElementById('google').click(); return 1;");
  ASSERT_TRUE(pump_until([] { return opened("http://auth.mock.invalid/oauth2/authorize"); }, 10s))
      << ::testing::PrintToString(g_opener->uris());
  EXPECT_EQ(address(), page);
  EXPECT_TRUE(screenshot(results_dir() / "navigation-stays.png"));
}

TEST(SecondInstance, HandsOverItsLink) {
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  EXPECT_EQ(run_second_instance(MO_DESKTOP_MOCK_PROGRAM, {"morsella://papers/7"}), 0);
  ASSERT_TRUE(pump_until([] { return address() == g_site->url("/papers/7"); }, 10s)) << address();
  // Without arguments it only brings the window forward.
  EXPECT_EQ(run_second_instance(MO_DESKTOP_MOCK_PROGRAM, {}), 0);
  pump_for(300ms);
  EXPECT_EQ(address(), g_site->url("/papers/7"));
}

TEST(Tray, MissingLibraryIsLogged) {
  // This program was started with a tray library that does not exist.
  EXPECT_FALSE(shell().state->tray.get());
  EXPECT_TRUE(shell().main_window->is_open());
  EXPECT_TRUE(g_tray_logged);
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  HttpFixture site;
  gui::g_site = &site;
  gui::g_opener = std::make_shared<RecordingOpener>();
  site.reply("/page", 200, gui::site_page("<p>A page of the site.</p>"), {}, "text/html");
  site.reply("/papers/7", 200, gui::site_page("<p>Paper 7.</p>"), {}, "text/html");
  site.reply("/script-away", 200,
             gui::site_page("<script>setTimeout(() => { location.href = "
                  "'https://external.example/away'; }, 50);</script>"),
             {}, "text/html");
  site.reply("/links", 200,
             gui::site_page("<a id=\"out\" href=\"https://external.example/clicked\">out</a>"
                  "<a id=\"blank\" target=\"_blank\" href=\"/page\">new</a>"
                  "<a id=\"google\" href=\"http://auth.mock.invalid/oauth2/authorize?"
                  "identity_provider=Google\">Google</a>"),
             {}, "text/html");
  site.reply("/form-away", 200,
             gui::site_page("<form id=\"form\" method=\"post\" action=\"https://external.example/post\">"
                  "<input name=\"q\" value=\"1\"></form><script>setTimeout(() => "
                  "document.getElementById('form').submit(), 50);</script>"),
             {}, "text/html");
  site.reply("/checkout-away", 200,
             gui::site_page("<script>setTimeout(() => { location.href = "
                  "'https://checkout.stripe.com/c/pay/cs_test_1'; }, 50);</script>"),
             {}, "text/html");
  auto env = mo::app::test_mock_environment(site.base_url() + "/");
  // The set-up's log, for the missing tray library's line; given back to
  // standard error before the tests run.
  auto* setup_log = new StderrCapture;
  return gui::run_gui_tests(
      argc, argv, env,
      [setup_log](mo::shell::Shell&) {
        std::string text = setup_log->text();
        delete setup_log;
        gui::g_tray_logged =
            text.find("[mo-desktop] no tray icon: libmo-no-such-tray.so.1") != std::string::npos;
        fputs(text.c_str(), stderr);
      },
      [](mo::shell::Shell& s) {
        s.options.tray_library = "libmo-no-such-tray.so.1";
        gui::keep_the_site_attempt_waiting(s);
      },
      gui::g_opener);
}
