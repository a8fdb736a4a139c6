// The reader's Markdown is read in a module worker: in the real window, from
// the program's own scheme and under its page policy, the worker script
// loads and reads, and a saved paper's reader draws its text from it.
#include <gtest/gtest.h>

#include <string>

#include "core/base/json.h"
#include "gui/gui_harness.h"
#include "shell/commands/dispatch.h"
#include "support/http_fixture.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;

// The worker started as the page starts it, by the address the page's script
// holds: what it first hands back for a short text, or the error.
constexpr const char* kWorkerReads = R"js(
  const page = await (await fetch('/index.html')).text();
  const script = /src="\.\/(assets\/index-[\w-]+\.js)"/.exec(page)[1];
  const name = /paperReading\.worker-[\w-]+\.js/.exec(await (await fetch('/' + script)).text())[0];
  const worker = new Worker(new URL('/assets/' + name, location.href), { type: 'module' });
  const told = [];
  return await new Promise((resolve) => {
    worker.onerror = (e) => resolve('error: ' + (e.message || 'the worker did not load'));
    worker.onmessage = ({ data }) => {
      told.push(data.news.kind);
      if (told.length === 3) { worker.terminate(); resolve(told.join(' ')); }
    };
    worker.postMessage({ kind: 'read', reading: 1, text: '# Title\n\nSome *text* with $x^2$.' });
  });
)js";

TEST(ReaderWorker, LoadsFromTheProgramsSchemeUnderItsPolicyAndReads) {
  ASSERT_TRUE(load_and_wait("mo-app://localhost/index.html#/library"));
  EXPECT_EQ(run_js(kWorkerReads), "\"parts tree headings\"");
}

// A saved paper with maths and a paragraph long enough to be cut, as the
// program's library would hand it over (answered by the test in place of
// the library: the page's bridge is fixed and cannot be swapped).
json::OrderedJson saved_paper() {
  std::string words;
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) words += ' ';
    words += i % 97 == 0 ? std::string("*stressed*") : "word" + std::to_string(i % 13);
  }
  const std::string markdown =
      "# A saved paper\n\n## 1 Introduction\n\nMaths inline $E = mc^2$ and shown:\n\n"
      "$$\\int_0^1 x\\,dx = \\tfrac12$$\n\n" +
      words + "\n\n## 2 After the long paragraph\n\nThe last words of the paper.";
  return json::OrderedJson{
      {"paper_id", 7},
      {"meta", {{"title", "A saved paper"}, {"authors", "Ada Lovelace, Alan Turing"}, {"published_date", "2024-05-01"}, {"arxiv_id", "2405.01234"}}},
      {"transcript", {{"status", "succeeded"}, {"reason", nullptr}, {"markdown", markdown}}},
      {"figures", json::OrderedJson::array()},
      {"insights", nullptr},
      {"references", nullptr},
      {"citations", nullptr},
      {"evidence", {{"paper_id", 7}, {"projects", json::OrderedJson::array()}}},
      {"notes", json::OrderedJson::array()},
      {"pdf", {{"available", false}, {"status", nullptr}, {"reason", nullptr}}}};
}

TEST(ReaderWorker, DrawsASavedPaperInTheRealWindow) {
  ASSERT_TRUE(load_and_wait("mo-app://localhost/index.html#/library"));
  ASSERT_EQ(run_js("location.hash = '#/paper/7'; return true;"), "true");
  // Whole: its last words drawn, nothing kept for parts to come, the long paragraph drawn and not shown as written.
  const std::string whole =
      "const body = document.querySelector('.paper-body');"
      "return !!body && !document.querySelector('[data-paper-rest], [data-paper-gap], [data-paper-plain]')"
      " && body.innerText.includes('The last words of the paper.') && body.querySelectorAll('em').length > 30"
      " && !!body.querySelector('.katex-display');";
  EXPECT_TRUE(pump_until([&] { return run_js(whole) == "true"; }, 60s)) << run_js("return document.body.innerText;");
  EXPECT_TRUE(screenshot(results_dir() / "reader-worker.png"));
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  HttpFixture site;
  auto env = mo::app::test_mock_environment(site.base_url() + "/");
  return gui::run_gui_tests(
      argc, argv, env,
      [](mo::shell::Shell& s) {
        s.dispatcher->register_body("offline_read_paper", [](const mo::shell::CommandInput&) {
          return mo::shell::CommandResult(gui::saved_paper());
        });
      },
      gui::keep_the_site_attempt_waiting);
}
