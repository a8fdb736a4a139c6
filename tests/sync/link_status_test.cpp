/*
 * Checks the JSON form of a link's status and its place in the key-value store. Parsing is strict
 * and reports an error, while loading by link id turns a missing or unreadable text into idle, so
 * its callers have no failure to handle. Saving goes through a key made from the link id, and the
 * last test compares that key and the stored text literally.
 */
#include <gtest/gtest.h>

#include "core/store/kv.h"
#include "core/sync/link_status.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::sync;

TEST(LinkStatus, StoredTextsReadBackAsTheRulesSay) {
  struct Case {
    const char* stored;
    std::optional<LinkStatus> expected;  // nullopt: unreadable
  };
  // Keys may come in any order and unknown ones are ignored, but a state's own fields must be
  // there once and with the right type. The array form is positional and exact: "up_to_date" needs
  // its time, and "idle" takes nothing after it. Counts are unsigned 64-bit, so -1 is refused and
  // 18446744073709551615 fits, even with a total of 0; times may be negative.
  const Case cases[] = {
      {R"({"state":"idle"})", LinkStatus::idle()},
      {R"({"state":"idle","at":"whatever","x":[1]})", LinkStatus::idle()},
      {R"({"reason":"signed_out","state":"paused","extra":1})", LinkStatus::paused(PauseReason::SignedOut)},
      {R"({"state":"paused","reason":{"folder_not_found":null}})", LinkStatus::paused(PauseReason::FolderNotFound)},
      {R"({"state":"up_to_date","at":1700000000})", LinkStatus::up_to_date(1700000000)},
      {R"({"state":"up_to_date"})", std::nullopt},
      {R"({"state":"up_to_date","at":1,"at":2})", std::nullopt},
      {R"({"state":"up_to_date","at":1.5})", std::nullopt},
      {R"({"state":"syncing","stage":"scanning","done":-1,"total":3})", std::nullopt},
      {R"({"state":"syncing","stage":"teleporting","done":1,"total":3})", std::nullopt},
      {R"({"total":3,"done":1,"stage":"mirroring","state":"syncing"})", LinkStatus::syncing(SyncStage::Mirroring, 1, 3)},
      {R"({"state":"syncing","stage":"files","done":18446744073709551615,"total":0})", LinkStatus::syncing(SyncStage::Files, UINT64_MAX, 0)},
      {R"({"state":"failing","error":"a \"b\"\nc","at":-4})", LinkStatus::failing("a \"b\"\nc", -4)},
      {R"({"state":"idle"} x)", std::nullopt},
      {R"({"state":"sleeping"})", std::nullopt},
      {R"({"at":1})", std::nullopt},
      {R"(["up_to_date",5])", LinkStatus::up_to_date(5)},
      {R"(["up_to_date"])", std::nullopt},
      {R"(["idle",1])", std::nullopt},
      {R"(["paused","signed_out"])", LinkStatus::paused(PauseReason::SignedOut)},
  };
  for (const auto& c : cases) {
    auto r = deserialize_link_status(c.stored);
    if (c.expected) {
      ASSERT_TRUE(r) << c.stored << ": " << r.error().display();
      EXPECT_EQ(*r, *c.expected) << c.stored;
    } else {
      EXPECT_FALSE(r) << c.stored;
    }
  }
}

TEST(LinkStatus, WrittenFormRoundTrips) {
  const LinkStatus all[] = {LinkStatus::idle(), LinkStatus::up_to_date(12),
                            LinkStatus::syncing(SyncStage::FollowingImports, 2, 5),
                            LinkStatus::paused(PauseReason::FolderNotFound),
                            LinkStatus::failing("quote \" and\nnewline", 99)};
  EXPECT_EQ(serialize_link_status(all[0]), R"({"state":"idle"})");
  // In the raw string the backslashes are literal, so this expects the quote and the newline to be
  // escaped in the JSON.
  EXPECT_EQ(serialize_link_status(all[4]),
            R"({"state":"failing","error":"quote \" and\nnewline","at":99})");
  for (const auto& s : all) EXPECT_EQ(*deserialize_link_status(serialize_link_status(s)), s);
}

TEST(LinkStatus, LoadNeverFailsAndSaveWritesTheKey) {
  mo::testing::TempDir dir;
  // A name before :: is looked up only among namespaces and types, so store:: still means the
  // namespace once this variable exists. The folder is declared first and so outlives the open
  // store.
  auto store = *store::open_store(dir.path());
  EXPECT_EQ(load_link_status(*store, 3), LinkStatus::idle());
  ASSERT_TRUE(save_link_status(*store, link_status_key(3), LinkStatus::up_to_date(7)));
  EXPECT_EQ(*store::kv_get(*store, "sync.status.3"), std::optional<std::string>(R"({"state":"up_to_date","at":7})"));
  EXPECT_EQ(load_link_status(*store, 3), LinkStatus::up_to_date(7));
  // Overwrites a good status, so the idle below comes from the text failing to parse and not from
  // an absent key.
  ASSERT_TRUE(store::kv_set(*store, "sync.status.3", "garbage"));
  EXPECT_EQ(load_link_status(*store, 3), LinkStatus::idle());
}
