// Scripts evaluated in the real main window from another thread, the way the
// smoke driver reads the page, under Xvfb.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <thread>

#include "gui/gui_harness.h"
#include "shell/platform/web_view_window.h"
#include "shell/smoke/script_eval.h"
#include "support/http_fixture.h"

namespace mo::testing::gui {
namespace {

HttpFixture* g_site = nullptr;

// eval_js from a task thread, with the main loop running meanwhile.
Result<std::string, std::string> eval_off_main(const std::string& script) {
  std::optional<Result<std::string, std::string>> answer;
  std::atomic<bool> done{false};
  std::thread task([&] {
    answer = shell::eval_js(*shell().main_window, script);
    done = true;
  });
  pump_until([&] { return done.load(); });
  task.join();
  return *answer;
}

TEST(ScriptEval, AnswersComeBackAsJavaScriptCoreWritesThem) {
  ASSERT_TRUE(load_and_wait(g_site->url("/cookies")));
  struct Case {
    const char* script;
    std::optional<std::string> value;  // none: an error is expected
  } cases[] = {
      {"String(true)", "true"},
      {"true", "true"},
      {"void 0", "undefined"},
      {"document.title", "cookie page"},
      {"'a' + 'b'", "ab"},
      {"throw new Error(\"boom\")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = eval_off_main(c.script);
    if (c.value) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().find("boom"), std::string::npos) << got.error();
    }
  }
  // On the main thread itself the answer could never arrive.
  auto on_main = shell::eval_js(*shell().main_window, "1");
  ASSERT_FALSE(on_main);
}

TEST(ScriptEval, TheReloadReturnsAtOnceAndTheCookiePageComesBackInItsSecondPhase) {
  ASSERT_TRUE(load_and_wait(g_site->url("/cookies?phase=before")));
  ASSERT_TRUE(shell::reload_cookie_page_after(*shell().main_window));
  // The address changes at once; the page then loads again and reads it.
  ASSERT_TRUE(pump_until([] {
    return run_js("const p = document.getElementById('phase'); return p ? p.textContent : '';") ==
           "\"after\"";
  }));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main_view())), g_site->url("/cookies?phase=after"));
  EXPECT_TRUE(screenshot(results_dir() / "cookie-page-after-reload.png"));
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  HttpFixture site;
  gui::g_site = &site;
  site.reply("/cookies", 200,
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>cookie page</title></head>"
             "<body><h1>Cookie page, phase <span id=\"phase\"></span></h1><script>"
             "document.getElementById('phase').textContent = "
             "new URLSearchParams(location.search).get('phase') || 'none';</script></body></html>",
             {}, "text/html");
  auto env = mo::app::test_mock_environment(site.base_url() + "/");
  return gui::run_gui_tests(argc, argv, env);
}
