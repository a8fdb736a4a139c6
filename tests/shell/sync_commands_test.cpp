/*
 * Runs the shell's project, folder-picking, link and preview commands through a real command
 * dispatcher and compares their answers as text. Each test builds a Rig, which opens a core
 * against a loopback HTTP server and scripted sync stages, then registers the commands on it. A
 * call goes in as JSON, is answered through a callback, and comes back to the waiting test as "ok"
 * or "err" plus JSON. Work for the main thread goes through a queue with its own thread. Menu
 * refreshes and sync passes finish on their own time, so tests wait for those effects instead of
 * reading them straight after the answer.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core_fixture.h"
#include "core/base/url.h"
#include "core/engine/engine.h"
#include "core/engine/links.h"
#include "core/engine/pass.h"
#include "core/store/kv.h"
#include "core/store/sync_links.h"
#include "shell/app/folder_picker.h"
#include "shell/app/menu_state.h"
#include "shell/app/state.h"
#include "shell/commands/project_commands.h"
#include "shell/commands/sync_commands.h"
#include "support/fake_opener.h"
#include "support/fake_stages.h"
#include "support/http_fixture.h"
#include "support/recording_menus.h"
#include "support/test_pdf.h"

using namespace mo;
using namespace mo::shell;
using namespace mo::testing;
namespace fs = std::filesystem;

namespace {

// A main thread of its own: posted work runs there in order.
class QueueMainThread final : public MainThread {
 public:
  QueueMainThread() : worker_([this](std::stop_token st) { loop(st); }) {}
  // Work still queued when the stop is requested is destroyed without running. The join happens
  // afterwards, when the jthread member is destroyed, so a task that is already running finishes
  // first.
  ~QueueMainThread() override {
    worker_.request_stop();
    cv_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == worker_.get_id(); }
  // Can be called from any thread, including from a task running on the queue itself, because the
  // loop doesn't hold the mutex while a task runs.
  void post(std::function<void()> fn) override {
    std::lock_guard g(mu_);
    if (closed_) return;  // dropped unrun, as after the loop ends
    work_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Refuses later posts but leaves the thread running, so work queued before the call still gets
  // its turn. There is no way to open the queue again.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (true) {
      // Wakes for new work or for a stop request. The stop token is part of the wait, so a stop is
      // noticed even when the queue is empty.
      cv_.wait(lock, st, [&] { return !work_.empty(); });
      // Tested before the queue is touched, since after a stop the wait can return with nothing to
      // pop.
      if (st.stop_requested()) return;
      auto fn = std::move(work_.front());
      work_.pop_front();
      // The mutex isn't recursive, so a task that posts more work would deadlock if the lock were
      // still held. ScriptedPicker::show does post from inside such a task.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> work_;
  bool closed_ = false;
  // Declared last so that the mutex, condition variable, queue and flag exist before the thread
  // starts using them. Destruction runs in reverse, so the thread is joined before they go.
  std::jthread worker_;
};

// A dialog the test answers: it notes the title and the thread it was shown on.
class ScriptedPicker final : public FolderPicker {
 public:
  enum class Mode { Choose, Cancel, CannotShow };
  Mode mode = Mode::Choose;
  std::string choice;
  std::string title;
  bool on_main = false;
  // Not owned. It has to be set before show() runs in Choose or Cancel mode, because the answer is
  // posted through it.
  MainThread* main = nullptr;

  // A false return means the callback will not be called, so the caller must answer by itself.
  // After true, the answer arrives through the callback in a later task.
  bool show(std::string_view t, std::function<void(std::optional<std::string>)> done) override {
    title = std::string(t);
    on_main = main && main->on_main_thread();
    if (mode == Mode::CannotShow) return false;
    // Answered later from the loop, as a real dialog would be.
    main->post([this, done = std::move(done)] {
      // Mode and choice are read when this task runs, not when show() was called, so the picker
      // must stay alive and unchanged until the answer has come back.
      done(mode == Mode::Cancel ? std::nullopt : std::optional<std::string>(choice));
    });
    return true;
  }
};

// Builds the expected error with the app's own serializer, so the tests pin down the code and the
// message without repeating the JSON layout.
std::string err(std::string_view code, std::string_view message) {
  return json::to_compact(app::command_error_to_json(app::command_error(code, message)));
}
const std::string kBadIdReply = err("invalid_argument", "That is not a valid id.");
const std::string kNotLinked = err("not_found", "That folder is not linked.");

// A core on a temporary folder whose API is a loopback server, with the real
// sync engine over scripted stages, and a dispatcher carrying the commands.
struct Rig {
  // The server and the stages come before the harness, so they are destroyed after the core that
  // uses them.
  HttpFixture http;
  FakeStages stages;
  CoreHarness h{false};
  std::shared_ptr<QueueMainThread> main = std::make_shared<QueueMainThread>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(main, opener);
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<RecordingMenus> menus = std::make_shared<RecordingMenus>();

  explicit Rig(SyncCommandOps ops = {}) {
    // All changes to the configuration have to be made before open_with, which takes it by move
    // and produces the core that the lines below hand out.
    app::CoreConfig c = h.config();
    c.http = nullptr;  // libcurl, to the loopback server
    c.environment.api_url = *url::parse(http.base_url());
    // No pause between API calls, so tests that make several requests don't wait on spacing.
    c.api_settings.request_spacing = Millis(0);
    c.sync_settings.pdf_reader = pdf::PdfReaderProgram{MO_PDF_READER_PATH};
    // The engine itself is real and only its stages are replaced, so passes, locking and reports
    // follow the production path.
    c.sync_engine = engine::link_sync_engine_maker(stages.stages());
    h.open_with(std::move(c));
    auto state = std::make_shared<State>(h.core->environment, h.dir / "downloads", nullptr);
    // The recording menus go in before any command is registered, so a refresh caused by a command
    // is recorded here.
    state->menus.with([&](std::shared_ptr<ShellMenus>& m) { m = menus; });
    app->manage(state);
    app->manage(h.core);
    dispatcher = std::make_unique<CommandDispatcher>(CommandHandles{app, h.core, pool});
    register_project_commands(*dispatcher);
    register_sync_commands(*dispatcher, std::move(ops));
  }
  ~Rig() {
    // Commands and background tasks are stopped while the core, the pool and the stages still
    // exist. The members are destroyed only after this body ends.
    dispatcher->shutdown();
    app->stop_tasks();
  }

  app::Core& core() { return *h.core; }
  // "Sync now" as the last menu refresh left it, once it is `want`
  // (the refresh is a task of its own).
  std::optional<bool> sync_now_becomes(bool want) {
    // Polls up to 1000 times with 10 ms between, so about ten seconds at most. An item that was
    // never set is an empty optional, which differs from both true and false and keeps the loop
    // waiting.
    for (int i = 0; i < 1000 && menus->item(MenuItem::SyncNow) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns the value as it stands instead of success or failure, so a timeout shows up in the
    // test's message as the real menu state.
    return menus->item(MenuItem::SyncNow);
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(h.dir / name);
    return h.dir / name;
  }

  // Runs one command and waits for its one answer: "ok <json>" or "err <json>".
  std::string call(const std::string& name, const json::OrderedJson& args = json::OrderedJson::object()) {
    // The reply callback refers to these locals from another thread, so this function must not
    // return before the answer has arrived.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CallAnswer> got;
    CommandCall c{name, CallArgs::json(json::to_compact(args)), "main",
                  CallReply([&](CallAnswer a) {
                    std::lock_guard g(mu);
                    got = std::move(a);
                    // Notified with the lock held, so the waiting thread can't return and destroy
                    // the condition variable in the middle of the call.
                    cv.notify_all();
                  })};
    EXPECT_TRUE(dispatcher->dispatch_command(c));
    std::unique_lock lock(mu);
    // The predicate also covers an answer that came before the wait began, when the notification
    // had nobody to wake.
    cv.wait(lock, [&] { return got.has_value(); });
    return (got->ok ? "ok " : "err ") + got->json;
  }
};

// Pairs are applied in order, so a repeated key keeps its last value.
json::OrderedJson args(std::initializer_list<std::pair<const char*, json::OrderedJson>> kv) {
  json::OrderedJson o = json::OrderedJson::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}
json::OrderedJson all_options() { return args({{"add_pdfs", true}, {"mirror", true}, {"files", true}}); }

// Spells out a link exactly as the commands answer it, key order included. The one flag sets all
// three options, so a link with mixed options can't be described with it.
std::string link_json(int64_t id, int64_t project, const fs::path& folder, bool on,
                      int64_t created) {
  std::string o = on ? "true" : "false";
  return "{\"id\":" + std::to_string(id) + ",\"project_id\":" + std::to_string(project) +
         ",\"folder\":" + json::quote(folder.string()) + ",\"options\":{\"add_pdfs\":" + o +
         ",\"mirror\":" + o + ",\"files\":" + o + "},\"created_at\":" + std::to_string(created) +
         "}";
}

}  // namespace

// ---------------------------------------------------------------- new project

TEST(NewProjectCommand, Table) {
  // The failing cases run first on purpose: the checks after the loop expect no link and no menu
  // refresh, and a success before them would leave both behind.
  Rig r;
  r.h.sign_in();
  fs::path folder = r.folder("papers");
  // Answers carry the resolved path, which can differ from the one sent if the temporary folder is
  // reached through a symbolic link.
  fs::path canonical = fs::canonical(folder);

  struct Case {
    std::string name;
    int status;  // 0: no request expected
    std::string body;
    std::string answer;
  };
  std::string two_hundred;
  // Each of these letters takes two bytes in UTF-8, so the name is 200 characters but 400 bytes.
  // Its acceptance below shows that the limit counts characters.
  for (int i = 0; i < 200; ++i) two_hundred += "é";
  // The table separates near neighbours. A 202 with a well-formed project is still a failure,
  // though 200 and 201 are accepted further down. A 201 whose body has text after the JSON is
  // reported as unreachable, not as a refused name.
  const Case cases[] = {
      {"   \t ", 0, "", "err " + err("invalid_argument", "A project needs a name of up to 200 characters.")},
      {std::string(201, 'n'), 0, "", "err " + err("invalid_argument", "A project needs a name of up to 200 characters.")},
      {"Taken", 409, R"({"detail":"exists"})",
       "err " + err("invalid_argument", "Morsella didn't accept that project name. Choose another.")},
      {"Odd", 422, "{}", "err " + err("invalid_argument", "Morsella didn't accept that project name. Choose another.")},
      {"Broken", 500, "", "err " + err("failed", "The project could not be created.")},
      {"Later", 202, R"({"id":5,"name":"Later","paper_count":0,"created_at":"x"})",
       "err " + err("failed", "The project could not be created.")},
      {"Plan", 403, "", "err " + err("not_available", "Your plan doesn't allow another project.")},
      {"Junk", 201, R"({"id":5,"name":"Junk"} trailing)", "err " + err("offline", "Morsella could not be reached.")},
  };
  for (const Case& c : cases) {
    // Cut to 20 bytes so the 201-letter name doesn't flood a failure message.
    SCOPED_TRACE(c.name.substr(0, 20));
    // The server's log grows over the whole test, so each case compares against the count just
    // before it: one more request if a status is given, none if the name is refused locally.
    size_t before = r.http.requests("/projects/").size();
    if (c.status) r.http.reply("/projects/", c.status, c.body, {}, "application/json");
    EXPECT_EQ(r.call("sync_create_link_new_project",
                     args({{"name", c.name}, {"folder", folder.string()}, {"options", all_options()}})),
              c.answer);
    EXPECT_EQ(r.http.requests("/projects/").size(), before + (c.status ? 1 : 0));
  }
  EXPECT_TRUE(store::list_sync_link_rows(*r.core().store)->empty()) << "no link was attempted";
  EXPECT_EQ(r.menus->item(MenuItem::SyncNow), std::nullopt) << "no refresh after a failure";

  // 200 accented letters, sent with the spaces around them trimmed.
  r.http.reply("/projects/", 201,
               R"({"id":12,"name":"Mine","description":null,"paper_count":0,"created_at":"2026-01-01"})",
               {}, "application/json");
  // With a no-break space, an ideographic space and two plain ones around it, the name is 204
  // characters long. It passes only if trimming knows Unicode spaces and happens before the length
  // check.
  std::string made = r.call("sync_create_link_new_project",
                            args({{"name", "\u00a0 " + two_hundred + " \u3000"},
                                  {"folder", folder.string()},
                                  {"options", all_options()}}));
  auto links = store::list_sync_link_rows(*r.core().store);
  ASSERT_EQ(links->size(), 1u);
  // The project id 12 comes from the server's reply, while the link id is read back from the
  // store.
  EXPECT_EQ(made, "ok " + link_json(links->front().id, 12, canonical, true, kCoreStart));
  auto sent = r.http.requests("/projects/");
  EXPECT_EQ(sent.back().method, "POST");
  // The name is the whole body: the folder and the options stay on this machine.
  EXPECT_EQ(sent.back().body, "{\"name\":" + json::quote(two_hundred) + "}");
  EXPECT_EQ(sent.back().header("Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(r.sync_now_becomes(true), true);

  // The same folder again: the project is made, the link is refused.
  r.http.reply("/projects/", 200, R"({"id":13,"name":"Again, as stored","paper_count":0,"created_at":"x"})",
               {}, "application/json");
  // The message quotes the name from the server's reply, "Again, as stored", not the "Again" that
  // was typed. It also tells the user that the project now exists, since the failed link doesn't
  // undo it.
  EXPECT_EQ(r.call("sync_create_link_new_project",
                   args({{"name", "Again"}, {"folder", folder.string()}, {"options", all_options()}})),
            "err " + err("invalid_argument",
                         "The project \"Again, as stored\" was made, but the folder could not be "
                         "linked: That folder is already linked to a project."));
  EXPECT_EQ(store::list_sync_link_rows(*r.core().store)->size(), 1u);
}

// The signed-out half has its own scope and Rig, so its check that no request was sent covers the
// whole life of that server.
TEST(NewProjectCommand, SignedOutOrUnreachable) {
  {
    Rig r;
    EXPECT_EQ(r.call("sync_create_link_new_project",
                     args({{"name", "A"}, {"folder", "/tmp"}, {"options", all_options()}})),
              "err " + err("signed_out", "Sign in to Morsella to make a new project."));
    EXPECT_EQ(r.call("projects_list"),
              "err " + err("signed_out", "Sign in to Morsella to see your projects."));
    EXPECT_TRUE(r.http.requests().empty());
  }
  Rig r;
  r.h.sign_in();
  r.http.reply("/projects/", 200,
               R"({"projects":[{"id":3,"name":"Optics","description":"d","paper_count":7,"created_at":"x"},
                               {"id":4,"name":"Ünïcode","paper_count":0,"created_at":"y"}],"next_cursor":null})",
               {}, "application/json");
  // The list is cut down to id, name and paper count. The second project has no description at all
  // and must still be accepted.
  EXPECT_EQ(r.call("projects_list"),
            R"(ok [{"id":3,"name":"Optics","paper_count":7},{"id":4,"name":"Ünïcode","paper_count":0}])");
  // A 500 while listing is reported as unreachable, whereas a 500 while creating a project gives
  // the "failed" answer.
  r.http.reply("/projects/", 500);
  EXPECT_EQ(r.call("projects_list"), "err " + err("offline", "Morsella could not be reached."));
}

// ---------------------------------------------------------------- folder picking

TEST(PickFolder, TheDialogRunsOnTheMainThreadAndItsAnswerComesBack) {
  Rig r;
  // The hop itself: work handed over runs there and its result comes back.
  auto where = call_on_main(*r.main, [&] { return r.main->on_main_thread(); });
  // An empty result would mean the work was dropped unrun, so this has to hold before the value is
  // read.
  ASSERT_TRUE(where.has_value());
  EXPECT_TRUE(*where);
  auto picker = std::make_shared<ScriptedPicker>();
  picker->main = r.main.get();
  EXPECT_EQ(r.call("sync_pick_folder"), "err " + err("failed", "The folder picker could not open."))
      << "no picker in this program";
  // The explicit type registers the object as a FolderPicker; deduction would have used
  // ScriptedPicker.
  r.app->manage<FolderPicker>(picker);

  picker->choice = "/home/ada/Papers";
  EXPECT_EQ(r.call("sync_pick_folder"), "ok \"/home/ada/Papers\"");
  EXPECT_EQ(picker->title, "Choose a folder");
  EXPECT_TRUE(picker->on_main);

  picker->choice = "/home/ada/caf\xe9";  // Latin-1 bytes in a folder name
  // A lone E9 byte isn't valid UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so the
  // answer remains valid JSON.
  EXPECT_EQ(r.call("sync_pick_folder"), "ok \"/home/ada/caf\xef\xbf\xbd\"");

  picker->mode = ScriptedPicker::Mode::Cancel;
  // Cancelling is an ordinary answer with no folder, not an error.
  EXPECT_EQ(r.call("sync_pick_folder"), "ok null");

  picker->mode = ScriptedPicker::Mode::CannotShow;
  EXPECT_EQ(r.call("sync_pick_folder"), "err " + err("failed", "The folder picker could not open."));

  // Back to a mode that would succeed, so the failure below can only come from the closed queue.
  // This has to be the last step, as the queue stays closed.
  picker->mode = ScriptedPicker::Mode::Choose;
  r.main->close();  // the main loop is gone: the work is dropped unrun
  EXPECT_EQ(r.call("sync_pick_folder"), "err " + err("failed", "The folder picker could not open."));
}

// ---------------------------------------------------------------- link commands

TEST(LinkCommands, Table) {
  // The counter and its mutex are declared before the Rig, so they outlive the commands that refer
  // to them through the lambdas below.
  std::map<std::string, int> pdf_calls;
  std::mutex mu;
  SyncCommandOps ops;
  // Shared ending of the three PDF operations: it picks the row's state from the label and counts
  // the call. A path other than "a.pdf" is refused before the count, so refusals don't show up in
  // the totals.
  auto row = [&](const char* what, const std::string& path) -> SyncCommandOps::PdfRowResult {
    if (path != "a.pdf") return fail(sync::LinkError::pdf_not_in_folder());
    std::lock_guard g(mu);
    ++pdf_calls[what];
    sync::IdentifyRow r;
    r.path = path;
    r.state = std::string_view(what) == "ignored"      ? sync::PdfState::Ignored
              : std::string_view(what) == "needs_help" ? sync::PdfState::NeedsHelp
                                                       : sync::PdfState::Queued;
    return r;
  };
  ops.set_identifier = [&](app::Core& core, int64_t id, const std::string& path,
                           const std::string& typed) -> SyncCommandOps::PdfRowResult {
    // Tested before the link lookup, so "junk" on the unknown link 99 gives the bad-identifier
    // answer and not "not linked".
    if (typed == "junk") return fail(sync::LinkError::bad_identifier());
    if (!store::get_sync_link(*core.store, id)) return fail(sync::LinkError::not_linked(id));
    return row("queued", path);
  };
  ops.ignore_pdf = [&](app::Core& core, int64_t id, const std::string& path) -> SyncCommandOps::PdfRowResult {
    if (!store::get_sync_link(*core.store, id)) return fail(sync::LinkError::not_linked(id));
    return row("ignored", path);
  };
  ops.retry_pdf = [&](app::Core& core, int64_t id, const std::string& path) -> SyncCommandOps::PdfRowResult {
    if (!store::get_sync_link(*core.store, id)) return fail(sync::LinkError::not_linked(id));
    return row("needs_help", path);
  };
  ops.summary = [](app::Core& core, int64_t id) -> Result<json::OrderedJson, sync::LinkError> {
    if (!store::get_sync_link(*core.store, id)) return fail(sync::LinkError::not_linked(id));
    return json::OrderedJson("summary");
  };
  Rig r(ops);

  const char* with_link_id[] = {"sync_set_options", "sync_remove_link", "sync_status",
                                "sync_summary",     "sync_now",         "sync_confirm",
                                "sync_set_identifier", "sync_ignore_pdf", "sync_retry_pdf",
                                "sync_open_folder"};
  // One argument object serves all the commands in the list: each takes the keys it needs, and the
  // extra ones must not cause an error.
  auto full = [](json::OrderedJson id) {
    return args({{"linkId", std::move(id)}, {"options", all_options()}, {"path", "a.pdf"},
                 {"identifier", "2301.00001"}});
  };
  EXPECT_EQ(r.call("sync_now"), "ok []");
  EXPECT_EQ(r.call("sync_list_links"), "ok []");
  for (const char* name : with_link_id) {
    SCOPED_TRACE(name);
    // Zero and negative ids are malformed and refused as such, while 99 is a proper id that
    // matches no link.
    EXPECT_EQ(r.call(name, full(0)), "err " + kBadIdReply);
    EXPECT_EQ(r.call(name, full(-4)), "err " + kBadIdReply);
    EXPECT_EQ(r.call(name, full(99)), "err " + kNotLinked);
  }
  EXPECT_EQ(r.call("sync_set_identifier", args({{"linkId", 99}, {"path", "a.pdf"}, {"identifier", "junk"}})),
            "err " + err("invalid_argument", "That is not an arXiv identifier or a DOI."));
  // Everything up to here was refused or had no links to work on, so no stage may have run.
  EXPECT_EQ(r.stages.import->count() + r.stages.mirror->count(), 0u);
  EXPECT_TRUE(r.opener->opened().empty());

  // Two links; sync_now lists both, in id order.
  fs::path a = fs::canonical(r.folder("a")), b = fs::canonical(r.folder("b"));
  // The refused project id must not use up a link id: the next link is expected to be number 1.
  EXPECT_EQ(r.call("sync_create_link", args({{"projectId", 0}, {"folder", a.string()}, {"options", all_options()}})),
            "err " + kBadIdReply);
  // Options missing from the object count as off, so an empty object gives a link with all three
  // false.
  EXPECT_EQ(r.call("sync_create_link", args({{"projectId", 3}, {"folder", a.string()}, {"options", json::OrderedJson::object()}})),
            "ok " + link_json(1, 3, a, false, kCoreStart));
  EXPECT_EQ(r.call("sync_create_link", args({{"projectId", 4}, {"folder", b.string()}, {"options", all_options()}})),
            "ok " + link_json(2, 4, b, true, kCoreStart));
  // The trailing "." spells the same folder differently, so the duplicate check has to compare
  // resolved paths.
  EXPECT_EQ(r.call("sync_create_link", args({{"projectId", 5}, {"folder", (a / ".").string()}, {"options", all_options()}})),
            "err " + err("invalid_argument", "That folder is already linked to a project."));
  EXPECT_EQ(r.sync_now_becomes(true), true);
  EXPECT_EQ(r.call("sync_list_links"),
            "ok [" + link_json(1, 3, a, false, kCoreStart) + "," + link_json(2, 4, b, true, kCoreStart) + "]");
  EXPECT_EQ(r.call("sync_status", args({{"linkId", 1}})).substr(0, 3), "ok ");
  // A null linkId means the same as leaving it out: all links are started.
  EXPECT_EQ(r.call("sync_now", args({{"linkId", nullptr}})), "ok [1,2]");
  EXPECT_EQ(r.call("sync_now", args({{"linkId", 2}})), "ok [2]");
  EXPECT_EQ(r.call("sync_set_options", args({{"linkId", 1}, {"options", all_options()}})),
            "ok " + link_json(1, 3, a, true, kCoreStart));
  EXPECT_EQ(r.call("sync_summary", args({{"linkId", 1}})), "ok \"summary\"");

  // The per-PDF corrections: rows and their refusals; a retry starts a pass.
  EXPECT_EQ(r.call("sync_ignore_pdf", args({{"linkId", 1}, {"path", "a.pdf"}})),
            R"(ok {"path":"a.pdf","state":"ignored","word":"","identifier":null,"source":null,"candidates":[],"detail":null,"manual":false})");
  // The capital letter makes this a different path, so it is refused and adds nothing to the count
  // checked at the end.
  EXPECT_EQ(r.call("sync_retry_pdf", args({{"linkId", 1}, {"path", "A.pdf"}})),
            "err " + err("not_found", "That PDF is not in the folder."));
  r.h.sign_in();
  // The count covers the whole test, so it is read just before the retry and one more call is
  // awaited.
  size_t passes = r.stages.import->count();
  // The first 29 characters reach exactly to the first letter of the state. That is enough to tell
  // needs_help from queued and ignored.
  EXPECT_EQ(r.call("sync_retry_pdf", args({{"linkId", 1}, {"path", "a.pdf"}})).substr(0, 29),
            R"(ok {"path":"a.pdf","state":"n)");
  EXPECT_TRUE(r.stages.import->wait_for_calls(passes + 1));
  EXPECT_EQ(r.call("sync_set_identifier", args({{"linkId", 1}, {"path", "a.pdf"}, {"identifier", "2301.00001"}})).substr(0, 3),
            "ok ");

  // Opening goes through the opener; its failure is the user's sentence.
  EXPECT_EQ(r.call("sync_open_folder", args({{"linkId", 2}})), "ok null");
  EXPECT_EQ(r.opener->opened(), std::vector<fs::path>{b});
  // The opener's own error text must not reach the answer, which carries a fixed sentence instead.
  r.opener->fail_with = "no handler";
  EXPECT_EQ(r.call("sync_open_folder", args({{"linkId", 2}})),
            "err " + err("failed", "The system could not open that."));

  // Removing: the six records go, the folder stays, and a second removal is not_found.
  for (std::string_view kind : engine::kRemovedRecordKinds)
    ASSERT_TRUE(store::kv_set(*r.core().store, store::sync_key(kind, 2), "{}"));
  EXPECT_EQ(r.call("sync_remove_link", args({{"linkId", 2}})), "ok null");
  // The outer dereference unwraps the store's result; the empty optional inside means that the key
  // is gone, not that it holds an empty value.
  for (std::string_view kind : engine::kRemovedRecordKinds)
    EXPECT_EQ(*store::kv_get(*r.core().store, store::sync_key(kind, 2)), std::nullopt) << kind;
  EXPECT_TRUE(fs::is_directory(b));
  EXPECT_EQ(r.call("sync_remove_link", args({{"linkId", 2}})), "err " + kNotLinked);
  EXPECT_EQ(r.call("sync_remove_link", args({{"linkId", 1}})), "ok null");
  EXPECT_EQ(r.sync_now_becomes(false), false) << "no link is left";
  std::lock_guard g(mu);
  // One successful call per operation. The refused ids, the junk identifier and "A.pdf" all turned
  // back before counting.
  EXPECT_EQ(pdf_calls, (std::map<std::string, int>{{"ignored", 1}, {"needs_help", 1}, {"queued", 1}}));
}

TEST(LinkCommands, ConfirmRunsOnePassAndReportsIt) {
  Rig r;
  fs::path folder = fs::canonical(r.folder("f"));
  sync::LinkOptions adds;
  // Only this option is on, which is why the mirror and files parts of the reports below are null.
  adds.add_pdfs = true;
  int64_t id = r.h.add_link(folder, adds);
  EXPECT_EQ(r.call("sync_confirm", args({{"linkId", id}})),
            "err " + err("offline", "Sync is paused: sign in and check your internet connection."));
  // Still signed out, yet the unknown link is reported as not linked, so the link is looked up
  // before the connection matters.
  EXPECT_EQ(r.call("sync_confirm", args({{"linkId", id + 1}})), "err " + kNotLinked);

  // While another pass holds the link, a confirmation reports that at once.
  r.h.sign_in();
  r.stages.import->hold();
  EXPECT_EQ(r.call("sync_now", args({{"linkId", id}})), "ok [" + std::to_string(id) + "]");
  // The confirmation may be sent only once the held pass is inside the import stage. Otherwise it
  // could take the link first and run as a pass of its own.
  ASSERT_TRUE(r.stages.import->wait_for_calls(1));
  EXPECT_EQ(r.call("sync_confirm", args({{"linkId", id}})),
            "ok {\"link_id\":" + std::to_string(id) +
                ",\"outcome\":{\"outcome\":\"already_running\"},\"up\":null,\"mirror\":null,"
                "\"files\":null,\"errors\":[],\"summary\":null}");
  r.stages.import->release();
  // The held pass runs once more for the refused trigger, then lets go.
  ASSERT_TRUE(r.stages.import->wait_for_calls(2));
  auto run = r.core().link_runs.get(id);
  // The stage call returns before the pass gives up the link. Without this wait, the next
  // confirmation could still be answered with already_running.
  for (int i = 0; i < 1000 && run->locked.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  engine::UpReport up;
  up.found = 3;
  up.new_files = 2;
  up.matched = 2;
  up.sent = 1;
  up.needs_help = 1;
  up.pending = sync::PendingConfirmation{2, 2, 1, 0, 1, 50, 1};
  // Scripted after the earlier passes have let go of the link, so the report belongs to the
  // confirmed pass.
  r.stages.import->script(up);
  // The import report's own form is the engine's; around it, the keys in order.
  EXPECT_EQ(r.call("sync_confirm", args({{"linkId", id}})),
            "ok {\"link_id\":" + std::to_string(id) +
                ",\"outcome\":{\"outcome\":\"completed\"},\"up\":" +
                json::to_compact(engine::up_report_json(up)) +
                ",\"mirror\":null,\"files\":null,\"errors\":[],\"summary\":{\"link\":" +
                std::to_string(id) + "}}");
  // The answer alone can't show this: the confirmation must also reach the import stage as a flag
  // on the call.
  EXPECT_TRUE(r.stages.import->calls().back().confirmed);
}

// ---------------------------------------------------------------- folder preview

namespace {

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // complete when a command scans it.
  std::ofstream(p, std::ios::binary) << bytes;
}
// The text goes unescaped into a PDF string in parentheses, so it must not contain a backslash or
// an unmatched parenthesis.
std::string paper_pdf(const std::string& text) {
  return test::pdf_with_pages({"BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET"});
}

// The service: two arXiv papers it has, and the account's allowance.
void serve_library(HttpFixture& http) {
  http.reply("/papers/arxiv/2301.00001", 200, R"({"id":1})", {}, "application/json");
  http.reply("/papers/arxiv/2301.00002", 200, R"({"id":2})", {}, "application/json");
  http.reply("/papers/imports", 200,
             R"({"imports":[],"allowance":{"limit":50,"used":8,"remaining":42,"in_progress":0,)"
             R"("in_progress_limit":5,"oldest_drops_out_at":"2026-02-01T00:00:00Z"}})",
             {}, "application/json");
}

// Takes the events waiting in the receiver, so a second call sees just what came after the first.
// Events of other kinds are discarded along the way.
std::vector<app::PreviewProgress> previews(Broadcast<app::AppEvent>::Receiver& rx) {
  std::vector<app::PreviewProgress> out;
  for (const app::AppEvent& e : take_events(rx))
    if (auto* p = std::get_if<app::PreviewProgress>(&e.value)) out.push_back(*p);
  return out;
}

SyncCommandOps plan_named(std::string name) {
  SyncCommandOps ops;
  // The name is captured by value because the returned operations outlive this function's
  // parameter.
  ops.account_plan = [name](app::Core&, std::stop_token) { return std::optional<std::string>(name); };
  return ops;
}

const std::string kAllowance =
    R"({"used":8,"limit":50,"remaining":42,"oldest_drops_out_at":"2026-02-01T00:00:00Z","plan_name":"Pro"})";

}  // namespace

TEST(FolderPreview, CountsWhatLinkingWouldFind) {
  Rig r(plan_named("Pro"));
  r.h.sign_in();
  serve_library(r.http);
  // Subscribed before the first preview so that its opening event isn't missed.
  auto rx = r.core().events.subscribe();

  fs::path empty = r.folder("empty");
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", empty.string()}})),
            "ok {\"pdfs_found\":0,\"identified\":0,\"in_library\":0,\"new_to_library\":0,"
            "\"unchecked\":0,\"need_help\":0,\"skipped\":0,\"allowance\":" + kAllowance + "}");
  // Even an empty folder reports progress once, as 0 of 0.
  EXPECT_EQ(previews(rx), (std::vector<app::PreviewProgress>{{0, 0}}));

  fs::path twice = r.folder("twice");
  put_file(twice / "a" / "2301.00001.pdf", paper_pdf("A paper"));
  put_file(twice / "b" / "2301.00001.pdf", paper_pdf("A paper"));
  // The same paper in two subfolders is two PDFs but one identified paper: files are counted on
  // one side and distinct ids on the other. Progress follows the files, so it runs to 2 of 2.
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", twice.string()}})),
            "ok {\"pdfs_found\":2,\"identified\":1,\"in_library\":1,\"new_to_library\":0,"
            "\"unchecked\":0,\"need_help\":0,\"skipped\":0,\"allowance\":" + kAllowance + "}");
  EXPECT_EQ(previews(rx), (std::vector<app::PreviewProgress>{{0, 2}, {1, 2}, {2, 2}}));

  // Two known arXiv papers, a DOI, a paper with no id, a file that is no
  // PDF at all; a hidden PDF is left out by the scan.
  fs::path mix = r.folder("mix");
  // The page texts hold no identifiers, so those found here come from the file names. The five
  // files split into three identified and two needing help. Of the three, two are in the library,
  // and the DOI counts both as new and as unchecked.
  put_file(mix / "2301.00001.pdf", paper_pdf("First"));
  put_file(mix / "2301.00002.pdf", paper_pdf("Second"));
  put_file(mix / "10.1000_xyz.pdf", paper_pdf("Third"));
  put_file(mix / "notes.pdf", paper_pdf("Nothing to find here"));
  put_file(mix / "broken.pdf", "this is not a PDF");
  // Marks where this preview's requests begin, as the earlier previews left theirs in the same
  // log.
  size_t lookups_before = r.http.requests().size();
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", mix.string()}})),
            "ok {\"pdfs_found\":5,\"identified\":3,\"in_library\":2,\"new_to_library\":1,"
            "\"unchecked\":1,\"need_help\":2,\"skipped\":0,\"allowance\":" + kAllowance + "}");
  auto events = previews(rx);
  ASSERT_EQ(events.size(), 6u);
  // Five files give six events, from 0 of 5 to 5 of 5.
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(events[i], (app::PreviewProgress{i, 5}));
  auto sent = r.http.requests();
  std::vector<std::string> paths;
  for (size_t i = lookups_before; i < sent.size(); ++i) paths.push_back(sent[i].path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/papers/arxiv/2301.00001", "/papers/arxiv/2301.00002",
                                             "/papers/imports"}))
      << "the DOI is not looked up";
  // A preview must leave nothing behind in the store.
  EXPECT_TRUE(store::list_sync_link_rows(*r.core().store)->empty());
}

TEST(FolderPreview, ProgressEndsBeforeTheFirstRequest) {
  Rig r;
  r.h.sign_in();
  serve_library(r.http);
  auto rx = r.core().events.subscribe();
  std::mutex mu;
  std::vector<app::PreviewProgress> seen_at_first_request;
  bool first = true;
  // Replaces the 200 that serve_library set for this paper. The handler runs in the middle of the
  // command, so the events it finds are those published before the first lookup.
  r.http.on("/papers/arxiv/2301.00002", [&](const ReceivedRequest&, Response& res) {
    std::lock_guard g(mu);
    // Reading the events also removes them, so a second request for this path would overwrite the
    // record with an empty list if it weren't for the flag.
    if (first) seen_at_first_request = previews(rx);
    first = false;
    res.status = 404;
  });
  fs::path folder = r.folder("f");
  put_file(folder / "2301.00002.pdf", paper_pdf("x"));
  put_file(folder / "nothing.pdf", paper_pdf("y"));
  // A 404 is a definite answer: the paper counts as new and not as unchecked. No plan name is
  // supplied to this Rig, so plan_name is null while the rest of the allowance is filled in.
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", folder.string()}})),
            "ok {\"pdfs_found\":2,\"identified\":1,\"in_library\":0,\"new_to_library\":1,"
            "\"unchecked\":0,\"need_help\":1,\"skipped\":0,\"allowance\":{\"used\":8,\"limit\":50,"
            "\"remaining\":42,\"oldest_drops_out_at\":\"2026-02-01T00:00:00Z\",\"plan_name\":null}}");
  std::lock_guard g(mu);
  EXPECT_EQ(seen_at_first_request,
            (std::vector<app::PreviewProgress>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST(FolderPreview, SignedOutEverythingIsNewAndFoldersAreChecked) {
  Rig r(plan_named("Pro"));
  // The service is ready to answer, so the empty request log below shows that being signed out is
  // what keeps the preview offline. The allowance is null as a whole, even though a plan name is
  // supplied.
  serve_library(r.http);
  fs::path folder = r.folder("f");
  put_file(folder / "2301.00001.pdf", paper_pdf("x"));
  put_file(folder / "10.1000_abc.pdf", paper_pdf("y"));
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", folder.string()}})),
            "ok {\"pdfs_found\":2,\"identified\":2,\"in_library\":0,\"new_to_library\":2,"
            "\"unchecked\":1,\"need_help\":0,\"skipped\":0,\"allowance\":null}");
  EXPECT_TRUE(r.http.requests().empty());

  // An existing file and a missing path get different messages, so the user can tell a wrong
  // choice from a folder that has gone.
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", (folder / "2301.00001.pdf").string()}})),
            "err " + err("invalid_argument", "That is not a folder."));
  EXPECT_EQ(r.call("sync_preview_folder", args({{"folder", (folder / "missing").string()}})),
            "err " + err("invalid_argument", "That folder does not exist or cannot be read."));
}
