// The offline library's commands through the dispatcher, on a core opened
// on a temporary folder with a small library: paper 1 ready with its PDF,
// paper 2 ready without one, paper 3 still saving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/core_fixture.h"
#include "command_caller.h"
#include "core/app/jobs.h"
#include "core/base/sqlite.h"
#include "core/base/test_hook.h"
#include "core/offline/search.h"
#include "core/offline/library.h"
#include "core/offline/paths.h"
#include "core/store/bundles.h"
#include "core/store/fulltext.h"
#include "core/store/kv.h"
#include "core/store/papers.h"
#include "shell/commands/bodies.h"
#include "support/fake_opener.h"

using namespace mo;
using namespace mo::shell;
using mo::testing::call_command;
using mo::testing::rejected;
using mo::testing::resolved;
using mo::testing::start_command;
namespace fs = std::filesystem;

namespace {

const std::string kBadId = "That is not a valid id.";

class OfflineCommands : public ::testing::Test {
 protected:
  OfflineCommands() {
    register_command_bodies(dispatcher);
    bundle(1, store::BundleState::Ready, true);
    bundle(2, store::BundleState::Ready, false);
    bundle(3, store::BundleState::Saving, false);
  }
  ~OfflineCommands() override { dispatcher.shutdown(); }

  void bundle(int64_t id, store::BundleState state, bool pdf) {
    store::PaperRow paper;
    paper.id = id;
    paper.title = "Paper " + std::to_string(id);
    ASSERT_TRUE(store::upsert_paper(*h.core->store, paper));
    store::BundleRow row;
    row.paper_id = id;
    row.state = state;
    row.pdf_status = pdf ? "ok" : "none";
    row.saved_at = mo::testing::kCoreStart;
    ASSERT_TRUE(store::upsert_bundle(*h.core->store, row, mo::testing::kCoreStart));
    fs::path dir = offline::bundle_dir(h.core->offline->offline_root, id);
    fs::create_directories(dir);
    mo::testing::write_file(dir / "meta.json", R"({"id":)" + std::to_string(id) + "}");
    mo::testing::write_file(dir / "paper.md", "# Saved text\n");
    if (pdf) mo::testing::write_file(dir / "paper.pdf", "%PDF-1.4\n");
    ASSERT_TRUE(store::reindex_paper_fts(*h.core->store, id, "Saved paper " + std::to_string(id), "", "", {}));
  }
  // Replaces the store with one that has no tables: any store read fails.
  void break_store() {
    auto conn = sql::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    h.core->store = store::store_from_connection(std::move(*conn));
  }
  CallAnswer call(const std::string& name, const std::string& args = "{}") {
    return call_command(dispatcher, name, args);
  }
  size_t array_size(const CallAnswer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    auto v = json::parse_strict(a.json);
    return v && v->is_array() ? v->size() : 999;
  }

  mo::testing::CoreHarness h;
  std::shared_ptr<mo::testing::RecordingOpener> opener = std::make_shared<mo::testing::RecordingOpener>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(nullptr, opener);
  CommandDispatcher dispatcher{CommandHandles{app, h.core, std::make_shared<BlockingPool>(2)}};
};

}  // namespace

TEST_F(OfflineCommands, Table) {
  // The list and storage: largest first; the cap in force by default. The
  // replies are the entries' JSON as it stands, not a text inside a text.
  auto rows = store::list_offline_library(*h.core->store);
  ASSERT_TRUE(rows);
  const auto entries = offline::library_entries(rows->to_rows());
  EXPECT_EQ(call("offline_list"),
            resolved(json::to_compact(offline::serialize_library_entry(entries))));
  EXPECT_EQ(call("offline_storage", R"({"unknown":1})"),
            resolved(json::to_compact(offline::storage_use_to_json({0, 5368709120u, entries}))));
  EXPECT_EQ(entries.size(), 3u);

  // Search: the limit bounded, a negative one not decoded, no words no hits.
  EXPECT_EQ(call("offline_search", R"({"query":""})"), resolved("[]"));
  const size_t all = array_size(call("offline_search", R"({"query":"saved"})"));
  EXPECT_GE(all, 2u);
  EXPECT_EQ(array_size(call("offline_search", R"({"query":"saved","limit":null})")), all);
  EXPECT_EQ(array_size(call("offline_search", R"({"query":"saved","limit":0})")), 1u);
  EXPECT_EQ(array_size(call("offline_search", R"({"query":"saved","limit":1000})")), all);
  EXPECT_FALSE(call("offline_search", R"({"query":"x","limit":-1})").ok);
  EXPECT_NE(call("offline_search", R"({"query":"x","limit":-1})").json.find("invalid args `limit`"),
            std::string::npos);

  // Reading one paper.
  auto ready = call("offline_read_paper", R"({"paperId":1})");
  EXPECT_TRUE(ready.ok) << ready.json;
  EXPECT_EQ(call("offline_read_paper", R"({"paperId":9})"),
            rejected("not_found", "That paper is not saved on this computer."));
  EXPECT_EQ(call("offline_read_paper", R"({"paperId":3})"),
            rejected("not_available", "That paper is not fully saved yet."));

  // Opening the PDF: the opener gets the bundle's file; no PDF either way
  // gives the same sentence.
  EXPECT_EQ(call("offline_open_pdf", R"({"paperId":1})"), resolved("null"));
  EXPECT_EQ(opener->opened(),
            std::vector<fs::path>{offline::bundle_dir(h.core->offline->offline_root, 1) / "paper.pdf"});
  for (const char* id : {"2", "9"})
    EXPECT_EQ(call("offline_open_pdf", std::string(R"({"paperId":)") + id + "}"),
              rejected("not_found", "There is no saved PDF for that paper."))
        << id;
  opener->fail_with = "no application";
  EXPECT_EQ(call("offline_open_pdf", R"({"paperId":1})"), rejected("failed", "The system could not open that."));

  // Status: exactly one id, and that one valid.
  auto status = json::parse_strict(call("offline_status", R"({"paperId":1})").json);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "ready");
  const auto one = rejected("invalid_argument", "Ask about one paper or one project.");
  EXPECT_EQ(call("offline_status", R"({"paperId":0,"projectId":-4})"), one);
  EXPECT_EQ(call("offline_status", R"({"paperId":null})"), one);
  EXPECT_EQ(call("offline_status", R"({"projectId":0})"), rejected("invalid_argument", kBadId));
}

TEST_F(OfflineCommands, IdsAreCheckedBeforeTheStore) {
  break_store();
  for (const char* name : {"offline_read_paper", "offline_open_pdf", "offline_save_paper", "offline_retry_paper",
                           "offline_cancel_paper", "offline_remove_paper"})
    EXPECT_EQ(call(name, R"({"paperId":0})"), rejected("invalid_argument", kBadId)) << name;
  EXPECT_EQ(call("offline_set_keep_project", R"({"projectId":0,"keep":false})"),
            rejected("invalid_argument", kBadId));
  EXPECT_EQ(call("offline_status", R"({"paperId":-1})"), rejected("invalid_argument", kBadId));
  EXPECT_EQ(call("offline_set_cap", R"({"bytes":0})"),
            rejected("invalid_argument", "The storage limit must be more than nothing."));
  EXPECT_TRUE(opener->opened().empty());
  // With a valid id the broken store is reached, and says so.
  EXPECT_EQ(call("offline_list"), rejected("failed", "The offline library could not be read."));
  EXPECT_EQ(call("offline_read_paper", R"({"paperId":1})"),
            rejected("failed", "The offline library could not be read."));
}

namespace {

// Searches held where they hold their snapshot, each until a newer search
// has taken its turn or the test lets them go; they reach the hook one at a
// time, so the n-th to arrive holds turn n.
struct HeldSearches {
  std::mutex mu;
  std::condition_variable cv;
  const offline::SearchTurns* turns = nullptr;
  uint64_t arrived = 0;
  bool released = false;

  static HeldSearches& the() {
    static HeldSearches held;
    return held;
  }
  static void hold(std::string_view point) {
    if (point != offline::kHookSearchReading) return;
    HeldSearches& h = the();
    std::unique_lock lock(h.mu);
    const uint64_t turn = ++h.arrived;
    h.cv.notify_all();
    while (!h.released && h.turns->latest() == turn)
      h.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  bool wait_arrived(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= n; });
  }
};

}  // namespace

// The page searches again at every pause in typing. Four searches held on
// the way (as slow ones would be) must not hold up the rest of the library:
// each newer one stops the one before it, which answers that it was
// replaced, and the listing gets a thread of the pool of four at once.
TEST_F(OfflineCommands, ANewerSearchStopsTheOlderAndFourDoNotHoldUpTheListing) {
  for (int64_t id = 10; id < 40; ++id)
    ASSERT_TRUE(store::reindex_paper_fts(*h.core->store, id, "Graph networks " + std::to_string(id), "",
                                         "Deep graph networks and more graph networks.", {}));
  CommandDispatcher four{CommandHandles{app, h.core, std::make_shared<BlockingPool>(4)}};
  register_command_bodies(four);
  HeldSearches& held = HeldSearches::the();
  held.turns = &h.core->offline->searches;
  set_test_hook_handler(&HeldSearches::hold);

  std::vector<std::future<CallAnswer>> searches;
  const char* texts[] = {"graph", "graph networks", "g", "graph net"};
  for (uint64_t k = 0; k < 4; ++k) {
    searches.push_back(start_command(four, "offline_search", fmt::format(R"({{"query":"{}"}})", texts[k])));
    ASSERT_TRUE(held.wait_arrived(k + 1)) << "search " << k + 1 << " never started";
  }
  // The first three were asked to stop inside their statements and did.
  const auto replaced = rejected("failed", "A newer search took the place of this one.");
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(searches[k].wait_for(std::chrono::seconds(60)), std::future_status::ready) << "search " << k + 1;
    EXPECT_EQ(searches[k].get(), replaced) << "search " << k + 1;
  }
  // The newest is still held, and the listing answers meanwhile.
  auto listing = start_command(four, "offline_list", "{}");
  const bool listed = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_EQ(searches[3].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard g(held.mu);
    held.released = true;
  }
  ASSERT_TRUE(listed) << "the listing waited for the searches";
  EXPECT_TRUE(listing.get().ok);
  const CallAnswer newest = searches[3].get();
  set_test_hook_handler(nullptr);
  four.shutdown();
  EXPECT_TRUE(newest.ok) << newest.json;
  EXPECT_EQ(array_size(newest), 20u);
}

TEST_F(OfflineCommands, AnEmptyLibrary) {
  for (int64_t id : {1, 2, 3}) ASSERT_EQ(call("offline_remove_paper", fmt::format(R"({{"paperId":{}}})", id)), resolved("null"));
  EXPECT_EQ(call("offline_list"), resolved("[]"));
  EXPECT_EQ(call("offline_storage"), resolved(R"({"used_bytes":0,"cap_bytes":5368709120,"papers":[]})"));
}

TEST_F(OfflineCommands, SavingTable) {
  const auto signed_out = rejected("signed_out", "Sign in to Morsella to save papers for offline reading.");
  // Signed out: a save asks for the sign-in, but a bad id is refused first.
  EXPECT_EQ(call("offline_save_paper", R"({"paperId":0})"), rejected("invalid_argument", kBadId));
  EXPECT_EQ(call("offline_save_paper", R"({"paperId":7})"), signed_out);
  EXPECT_EQ(call("offline_set_keep_project", R"({"projectId":5,"keep":false})"), resolved("null"));
  EXPECT_EQ(call("offline_set_keep_project", R"({"projectId":5,"keep":true})"), signed_out);
  h.sign_in();
  EXPECT_EQ(call("offline_save_paper", R"({"paperId":0})"), rejected("invalid_argument", kBadId));
  EXPECT_EQ(call("offline_save_paper", R"({"paperId":7})"), resolved(R"({"id":7,"queued":true,"already_saved":false})"));
  EXPECT_EQ(call("offline_save_paper", R"({"paperId":1})"), resolved(R"({"id":1,"queued":false,"already_saved":true})"));
  EXPECT_EQ(call("offline_save_project", R"({"projectId":5})").json,
            json::quote("invalid args `keep` for command `offline_save_project`: command offline_save_project "
                        "missing required key keep"));
  h.sign_out();

  // The cap: zero refused, anything else stored as its decimal text.
  EXPECT_EQ(call("offline_set_cap", R"({"bytes":0})"),
            rejected("invalid_argument", "The storage limit must be more than nothing."));
  EXPECT_EQ(call("offline_set_cap", R"({"bytes":1073741824})"), resolved("null"));
  EXPECT_EQ(store::kv_get(*h.core->store, store::kKeyStorageCap).value(), "1073741824");

  // Retry and removal of a paper never saved; retry works signed out.
  EXPECT_EQ(call("offline_retry_paper", R"({"paperId":11})"),
            resolved(R"({"id":11,"queued":true,"already_saved":false})"));
  EXPECT_EQ(call("offline_remove_paper", R"({"paperId":12})"), resolved("null"));
  EXPECT_EQ(call("offline_cancel_paper", R"({"paperId":12})"), resolved("null"));
}
