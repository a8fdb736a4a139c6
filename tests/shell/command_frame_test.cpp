/*
 * Drives the command dispatcher from the raw call to the answer that the page receives. Each call
 * carries a CallReply made by Answers, which files the result under the call's number, so the
 * tests can wait for tasks on other threads and then count the answers of each call. The first
 * test replaces the command bodies with one that echoes its decoded arguments, which makes
 * decoding visible on its own. The others give bodies that succeed, fail, throw or lack a handle,
 * and check that one answer comes back on every route, shutdown included.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "shell/commands/dispatch.h"

using namespace mo;
using namespace mo::shell;

namespace {

// Collects the answers of numbered calls and lets a test wait for them.
class Answers {
 public:
  // The reply keeps a pointer to this object, so the Answers must outlive every call it was given
  // to. Answers are appended and not overwritten, so that a second answer to the same call would
  // show up in of().
  CallReply reply_for(int call) {
    return CallReply([this, call](CallAnswer a) {
      std::lock_guard g(mu_);
      got_[call].push_back(std::move(a));
      ++total_;
      // Notified with the lock held: a waiter cannot leave wait_for until this callback has let go
      // of mu_.
      cv_.notify_all();
    });
  }
  // `n` counts the answers to all calls since construction, not those of one call. There is no
  // timeout, so this returns only when that many have arrived.
  void wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return total_ >= n; });
  }
  std::vector<CallAnswer> of(int call) {
    std::lock_guard g(mu_);
    // A call without an answer gives an empty list. The list is copied under the lock, so the
    // caller can read it while other answers arrive.
    return got_[call];
  }
  size_t total() {
    std::lock_guard g(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<CallAnswer>> got_;
  size_t total_ = 0;
};

// The decoded arguments as JSON, so a table can show what a call decoded to.
json::OrderedJson echo(const DecodedArgs& args) {
  json::OrderedJson out = json::OrderedJson::object();
  for (const auto& [key, v] : args.values()) {
    std::string k(key);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Link options go through their own serializer and are parsed back, so the table sees
          // the field names that it writes. An empty optional id or count becomes null instead of
          // being left out, and the other types convert directly.
          if constexpr (std::is_same_v<T, sync::LinkOptions>)
            out[k] = json::parse_strict(sync::serialize_link_options(x)).value();
          else if constexpr (std::is_same_v<T, std::optional<int64_t>> ||
                             std::is_same_v<T, std::optional<uint64_t>>)
            out[k] = json::nullable(x);
          else
            out[k] = x;
        },
        v);
  }
  return out;
}

// The JSON text of a CommandError, for comparison with the answer of a rejected call.
std::string err(const char* code, const char* message) {
  return json::to_compact(app::command_error_to_json(app::command_error(code, message)));
}

// A dispatcher with its real handles and two blocking threads. The handles are declared before the
// dispatcher because its initializer uses them.
struct Frame {
  std::shared_ptr<app::Core> core = std::make_shared<app::Core>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  CommandDispatcher dispatcher{CommandHandles{app, core, pool}};
  Answers answers;
  int next = 0;

  // Dispatches one call and waits for its one answer.
  CallAnswer call(std::string name, CallArgs args) {
    int id = next++;
    // Read before the dispatch, because the answer may arrive before dispatch_command returns.
    // Waiting for one more than this works only while no other call is under way, so this helper
    // is for one call at a time.
    size_t before = answers.total();
    CommandCall c{std::move(name), std::move(args), "main", answers.reply_for(id)};
    EXPECT_TRUE(dispatcher.dispatch_command(c));
    answers.wait_for(before + 1);
    auto got = answers.of(id);
    EXPECT_EQ(got.size(), 1u);
    // The EXPECT above does not stop the function, so an empty list must not be indexed.
    return got.empty() ? CallAnswer{} : got[0];
  }
};

}  // namespace

TEST(CommandFrame, DecodingTable) {
  Frame f;
  // Each command echoes its arguments, so a resolved answer shows exactly what was decoded, and a
  // rejected one comes from the step before the body.
  for (const CommandInfo& c : kCommands)
    f.dispatcher.register_body(c.name, [](const CommandInput& in) -> CommandResult {
      return echo(in.args);
    });

  struct Case {
    const char* name;
    const char* args;  // nullptr: a bytes payload
    bool ok;
    std::string answer;  // reply JSON, or the rejection as JSON
  };
  // The two kinds of rejection have different shapes. A decoding error is a plain JSON string,
  // built by `text`, while an id that decodes but is not valid gives a CommandError object.
  auto text = [](const char* t) { return json::quote(t); };
  const std::string bad_id = err("invalid_argument", "That is not a valid id.");
  // For a wrong type or value, the column counts within the argument's own text: "7" with its
  // quotes ends at column 3, and 12.5 at column 4. A duplicate key is counted in the whole body,
  // where column 23 is the colon after the second paperId. The integer limits are tried at the
  // edge: 9223372036854775807 passes as i64 and one more is refused. An options array fills
  // add_pdfs, mirror and files in that order.
  const Case cases[] = {
      {"offline_read_paper", "{}", false,
       text("invalid args `paperId` for command `offline_read_paper`: command offline_read_paper "
            "missing required key paperId")},
      {"offline_read_paper", "", false,
       text("invalid args `paperId` for command `offline_read_paper`: command offline_read_paper "
            "missing required key paperId")},
      {"offline_read_paper", R"({"paperId":"7"})", false,
       text("invalid args `paperId` for command `offline_read_paper`: invalid type: string \"7\", "
            "expected i64 at line 1 column 3")},
      {"offline_read_paper", R"({"paperId":12.5})", false,
       text("invalid args `paperId` for command `offline_read_paper`: invalid type: floating point "
            "`12.5`, expected i64 at line 1 column 4")},
      {"offline_read_paper", R"({"paperId":0})", false, bad_id},
      {"offline_read_paper", R"({"paperId":-1})", false, bad_id},
      {"offline_read_paper", R"({"paperId":9223372036854775808})", false,
       text("invalid args `paperId` for command `offline_read_paper`: invalid value: integer "
            "`9223372036854775808`, expected i64 at line 1 column 19")},
      {"offline_read_paper", R"({"paperId":9223372036854775807})", true,
       R"({"paperId":9223372036854775807})"},
      {"offline_read_paper", R"({"paperId":1,"paperId":2})", false,
       text("invalid args `paperId` for command `offline_read_paper`: duplicate field `paperId` at "
            "line 1 column 23")},
      {"offline_read_paper", "[7]", false,
       text("invalid args `paperId` for command `offline_read_paper`: invalid type: sequence, "
            "expected a map at line 1 column 1")},
      {"offline_read_paper", nullptr, false,
       text("invalid args `paperId` for command `offline_read_paper`: command offline_read_paper "
            "expected a value for key paperId but the IPC call used a bytes payload")},
      // Unknown keys are ignored, whatever they hold; a command without
      // arguments ignores everything, a byte body included.
      {"offline_read_paper", R"({"extra":[1,{"a":null}],"paperId":5})", true, R"({"paperId":5})"},
      {"offline_list", R"({"foo":1,"paperId":"x"})", true, "{}"},
      {"offline_list", nullptr, true, "{}"},
      // Optional ids: absent and null are none; present ones are checked.
      {"open_sync_settings", R"({"projectId":null})", true, R"({"projectId":null})"},
      {"open_sync_settings", "{}", true, R"({"projectId":null})"},
      {"open_sync_settings", R"({"projectId":0})", false, bad_id},
      {"offline_status", R"({"projectId":3})", true, R"({"paperId":null,"projectId":3})"},
      // Counts.
      {"offline_set_cap", R"({"bytes":-1})", false,
       text("invalid args `bytes` for command `offline_set_cap`: invalid value: integer `-1`, "
            "expected u64 at line 1 column 2")},
      {"offline_set_cap", R"({"bytes":0})", true, R"({"bytes":0})"},
      {"offline_set_cap", R"({"bytes":18446744073709551615})", true,
       R"({"bytes":18446744073709551615})"},
      {"offline_search", R"({"query":"graph neural"})", true,
       R"({"query":"graph neural","limit":null})"},
      {"offline_search", R"({"query":"q","limit":2.0})", false,
       text("invalid args `limit` for command `offline_search`: invalid type: floating point `2.0`, "
            "expected u64 at line 1 column 3")},
      // Link options: an object of up to three booleans, or an array of them.
      {"sync_set_options", R"({"linkId":2,"options":{}})", true,
       R"({"linkId":2,"options":{"add_pdfs":false,"mirror":false,"files":false}})"},
      {"sync_set_options", R"({"linkId":2,"options":{"add_pdfs":true,"mirror":true,"files":true,"x":0}})",
       true, R"({"linkId":2,"options":{"add_pdfs":true,"mirror":true,"files":true}})"},
      {"sync_set_options", R"({"linkId":2,"options":[true,false,true]})", true,
       R"({"linkId":2,"options":{"add_pdfs":true,"mirror":false,"files":true}})"},
      {"sync_set_options", R"({"linkId":2,"options":null})", false,
       text("invalid args `options` for command `sync_set_options`: invalid type: null, expected "
            "struct LinkOptions at line 1 column 4")},
      // Decoding follows the table's order, not the text's, and ends at the
      // first failure; the id check comes only after every argument decoded.
      {"sync_create_link", R"({"folder":5,"projectId":"1"})", false,
       text("invalid args `projectId` for command `sync_create_link`: invalid type: string \"1\", "
            "expected i64 at line 1 column 3")},
      {"sync_set_options", R"({"linkId":0,"options":null})", false,
       text("invalid args `options` for command `sync_set_options`: invalid type: null, expected "
            "struct LinkOptions at line 1 column 4")},
      {"sync_set_identifier", R"({"linkId":1,"path":"a/b.pdf","identifier":true})", false,
       text("invalid args `identifier` for command `sync_set_identifier`: invalid type: boolean "
            "`true`, expected a string at line 1 column 4")},
  };
  for (const Case& c : cases) {
    CallArgs args = c.args ? CallArgs::json(c.args) : CallArgs::bytes({0x01, 0x02});
    CallAnswer got = f.call(c.name, std::move(args));
    // The answers are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(got, (CallAnswer{c.ok, c.answer})) << c.name << " " << (c.args ? c.args : "<bytes>")
                                                 << "\n got: " << got.json;
  }
}

TEST(CommandFrame, EveryCallIsAnsweredOnce) {
  Frame f;
  // The bodies registered below cover the ways a command can end: a value, a returned error, a
  // thrown exception, a thrown non-exception and a blocking step that fails or succeeds. Each must
  // lead to one answer.
  f.dispatcher.register_body("offline_list", [](const CommandInput&) -> CommandResult {
    return json::OrderedJson::array();
  });
  f.dispatcher.register_body("offline_storage", [](const CommandInput&) -> CommandResult {
    return fail(app::command_error("failed", "The offline library could not be read."));
  });
  f.dispatcher.register_body("sync_list_links", [](const CommandInput&) -> CommandResult {
    // The exception's text does not reach the page; the answer is the general message in the table
    // below.
    throw std::runtime_error("boom");
  });
  f.dispatcher.register_body("overall_state", [](const CommandInput&) -> CommandResult {
    // An int is not a std::exception, so only a handler that catches everything can turn this into
    // an answer.
    throw 42;
  });
  // A blocking step that dies inside: the body gets BlockingAborted and answers.
  f.dispatcher.register_body("session_state", [](const CommandInput& in) -> CommandResult {
    // The exception ends the blocking step and not the body: run_blocking hands back an error, and
    // the body picks its own message. That is why the expected answer differs from the general
    // one.
    auto r = run_blocking(in, []() -> int { throw std::runtime_error("store gone"); });
    if (!r) return fail(app::command_error("failed", "The session could not be read."));
    return *r;
  });
  f.dispatcher.register_body("projects_list", [](const CommandInput& in) -> CommandResult {
    auto r = run_blocking(in, [] { return 7; });
    if (!r) return fail(app::command_error("failed", "no"));
    return *r;
  });
  // connectivity_state has no body yet.

  struct Case {
    const char* name;
    CallAnswer answer;
  };
  // The order matters, because the check after the loop finds the expected answer from the call
  // number alone.
  const Case cases[] = {
      {"offline_list", {true, "[]"}},
      {"offline_storage", {false, err("failed", "The offline library could not be read.")}},
      {"sync_list_links", {false, err("failed", "Something went wrong. Try again.")}},
      {"overall_state", {false, err("failed", "Something went wrong. Try again.")}},
      {"session_state", {false, err("failed", "The session could not be read.")}},
      {"projects_list", {true, "7"}},
      {"connectivity_state",
       {false, err("failed", "That is not available in this version of Morsella.")}},
  };
  // Many calls at once, each in its own task, answered in any order.
  constexpr int kRounds = 8;
  int id = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : cases) {
      // Numbers run on across the rounds, so 8 rounds of 7 cases use 0 to 55, clear of the fixed
      // numbers 1000, 2000 and 3000 used further down.
      CommandCall call{c.name, CallArgs::json("{}"), "main", f.answers.reply_for(id++)};
      ASSERT_TRUE(f.dispatcher.dispatch_command(call));
      EXPECT_FALSE(call.reply.open());  // the task owns it now
    }
  }
  // This waits for the total only. If one call were answered twice, the total could be reached
  // while another had no answer yet, so the loop below also checks each call for exactly one.
  f.answers.wait_for(static_cast<size_t>(id));
  for (int i = 0; i < id; ++i) {
    auto got = f.answers.of(i);
    ASSERT_EQ(got.size(), 1u) << "call " << i;
    // Call 9, for example, belongs to round 1, and 9 % 7 = 2 selects sync_list_links.
    EXPECT_EQ(got[0], cases[static_cast<size_t>(i) % std::size(cases)].answer) << "call " << i;
  }

  // A name that is not one of the 36 is left to the bridge, untouched.
  CommandCall stray{"Offline_list", CallArgs::json("{}"), "main", f.answers.reply_for(1000)};
  // False means that the dispatcher did not take the call, so the caller still has to answer it
  // through the same reply.
  EXPECT_FALSE(f.dispatcher.dispatch_command(stray));
  EXPECT_EQ(stray.name, "Offline_list");
  EXPECT_TRUE(stray.reply.open());
  stray.reply.reject_text(command_not_found_text(stray.name));
  stray.reply.reject_text("a second answer is dropped");
  // The text arrives as a JSON string, quotes included, and only the first rejection counts. No
  // wait is needed, since reject_text runs the callback on this thread.
  EXPECT_EQ(f.answers.of(1000), (std::vector<CallAnswer>{{false, "\"Command Offline_list not found\""}}));

  // Once the program is ending nothing starts, and the call is still answered.
  f.dispatcher.shutdown();
  CommandCall late{"offline_list", CallArgs::json("{}"), "main", f.answers.reply_for(2000)};
  // True even now: the name is a known command, so the dispatcher takes the call and answers it
  // itself. The answer is there by the time it returns, and the next line reads it without
  // waiting.
  EXPECT_TRUE(f.dispatcher.dispatch_command(late));
  EXPECT_EQ(f.answers.of(2000),
            (std::vector<CallAnswer>{{false, err("failed", "Something went wrong. Try again.")}}));

  // A reply channel dropped without an answer still answers.
  { CallReply dropped = f.answers.reply_for(3000); }
  // The inner scope has ended, and destroying an unanswered reply sends an answer. Only the count
  // is checked, not what the answer says.
  EXPECT_EQ(f.answers.of(3000).size(), 1u);
}

TEST(CommandFrame, HandlesComeFromTheDispatcher) {
  // A command that declares the core, run before the core is in place,
  // fails cleanly instead of reaching its body with nothing.
  auto app = std::make_shared<AppHandle>();
  // Only the application handle is set; the core and the blocking pool are null.
  CommandDispatcher d{CommandHandles{app, nullptr, nullptr}};
  bool body_ran = false;
  d.register_body("offline_list", [&](const CommandInput&) -> CommandResult {
    body_ran = true;
    return nullptr;
  });
  // This command does not declare the core, so its body runs and sees the null handle. Whether a
  // missing core stops a call depends on the command and not on the dispatcher as a whole.
  d.register_body("open_offline_library", [&](const CommandInput& in) -> CommandResult {
    EXPECT_EQ(in.app, app.get());
    EXPECT_EQ(in.core, nullptr);
    return nullptr;
  });
  Answers answers;
  CommandCall a{"offline_list", CallArgs::json("{}"), "main", answers.reply_for(0)};
  CommandCall b{"open_offline_library", CallArgs::json("{}"), "main", answers.reply_for(1)};
  ASSERT_TRUE(d.dispatch_command(a));
  ASSERT_TRUE(d.dispatch_command(b));
  // Both answers must be in before body_ran is read, since the bodies may run on another thread.
  answers.wait_for(2);
  EXPECT_FALSE(body_ran);
  EXPECT_EQ(answers.of(0)[0], (CallAnswer{false, err("failed", "Something went wrong. Try again.")}));
  // A body that returns nullptr resolves with JSON null and not with an empty answer.
  EXPECT_EQ(answers.of(1)[0], (CallAnswer{true, "null"}));
}
