// The one record of who each file of a link's Files folder is and when a
// walk last saw each missing one: its text, what a walk makes of it, the
// clock a walk reads, and the records it takes the place of.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "core/store/kv.h"
#include "core/sync/known_files.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace {

using mo::sync::FileIdentity;
using mo::sync::KnownFile;
using mo::sync::KnownFiles;
using mo::sync::KnownFilesRecord;
using mo::sync::LocalFile;
using mo::sync::WalkClock;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT = 1'767'607'200 * kSecond;

}  // namespace

// Names that need escaping stay as they were; a file at its path has no
// time, a missing one its time or null; anything but the exact form reads
// as no record.
TEST(KnownFilesText, ReadsBackWhatWasWrittenAndOddFormsReadAsNone) {
  const KnownFiles known{WalkClock{kT, 5'123'456'789, "0b1e"},
                         {{"a \"quoted\"\\name\n.txt", {{131077, kT + 1}, false, std::nullopt, {}}},
                          {"notes/caf\xc3\xa9.txt", {{18446744073709551615ull, -5}, true, kT - kSecond, "caf\xe9/x"}},
                          {"z.txt", {{0, 0}, true, std::nullopt, {}}}}};
  const std::string text = mo::sync::serialize_known_files(known);
  EXPECT_EQ(text,
            "{\"walk\":[1767607200000000000,5123456789,\"0b1e\"],\"files\":["
            "[\"a \\\"quoted\\\"\\\\name\\n.txt\",131077,1767607200000000001],"
            "[\"notes/caf\xc3\xa9.txt\",18446744073709551615,-5,1767607199000000000,\"636166e92f78\"],"
            "[\"z.txt\",0,0,null]]}");
  EXPECT_EQ(mo::sync::parse_known_files(text), known);
  EXPECT_EQ(mo::sync::parse_known_files("{\"walk\":null,\"files\":[]}"), KnownFiles{});
  for (const char* odd :
       {"", "[]", "{}", "{\"walk\":null}", "{\"files\":[]}", "{\"walk\":[1,2],\"files\":[]}",
        "{\"walk\":[1,2,\"b\",3],\"files\":[]}", "{\"walk\":null,\"files\":[[\"x\",1]]}",
        "{\"walk\":null,\"files\":[[\"x\",1,2,3,\"6\"]]}", "{\"walk\":null,\"files\":[[\"x\",1,2,3,\"zz\"]]}",
        "{\"walk\":null,\"files\":[[\"x\",1,2,3,\"61\",5]]}", "{\"walk\":null,\"files\":[[\"x\",-1,2]]}",
        "{\"walk\":null,\"files\":[[\"b\",1,2],[\"a\",1,2]]}", "{\"walk\":null,\"files\":[[\"a\",1,2],[\"a\",1,2]]}",
        "{\"walk\":null,\"files\":[[\"a\",1,2,1.5]]}", "{\"walk\":null,\"walk\":null,\"files\":[]}",
        "{\"walk\":null,\"files\":[],\"more\":1}", "{\"walk\":null,\"files\":[]} x"})
    EXPECT_FALSE(mo::sync::parse_known_files(odd)) << odd;
}

namespace {

class KnownFilesTest : public mo::testing::StoreTest {
 protected:
  // One walk's turn with the record: read, the walk taken in, written.
  struct Turn {
    std::map<std::string, LocalFile> walked;
    std::unique_ptr<KnownFilesRecord> record;
  };
  std::unique_ptr<Turn> turn(const WalkClock& clock, std::initializer_list<std::pair<const char*, uint64_t>> files,
                             const std::vector<std::string_view>& known, bool save = true, int64_t link = 7) {
    auto t = std::make_unique<Turn>();
    for (const auto& [path, ino] : files) t->walked[path] = LocalFile{1, 1, FileIdentity{ino, 0}};
    t->record = std::make_unique<KnownFilesRecord>(*store, link, t->walked);
    auto loaded = t->record->load();
    EXPECT_TRUE(loaded) << loaded.error();
    t->record->take_walk(clock, known);
    if (save) {
      EXPECT_TRUE(t->record->save());
    }
    return t;
  }
  std::optional<KnownFiles> stored(int64_t link = 7) {
    auto text = mo::store::kv_get(*store, "sync.files_known." + std::to_string(link));
    if (!text || !*text) return std::nullopt;
    return mo::sync::parse_known_files(**text);
  }
};

}  // namespace

// A file found keeps who it is now; a known file missed for the first time
// takes the last walk's clock as when it was last seen, and keeps that time
// while it stays missing; found again, it has none; a file neither found
// nor known is let go.
TEST_F(KnownFilesTest, AWalkKeepsWhenEachMissingFileWasLastSeen) {
  turn({kT, 100, "boot"}, {{"x.txt", 1}, {"y.txt", 2}, {"new.txt", 3}}, {"x.txt", "y.txt"});
  EXPECT_EQ(stored(), (KnownFiles{WalkClock{kT, 100, "boot"},
                                  {{"new.txt", {{3, 0}, false, std::nullopt, {}}},
                                   {"x.txt", {{1, 0}, false, std::nullopt, {}}},
                                   {"y.txt", {{2, 0}, false, std::nullopt, {}}}}}));

  auto second = turn({kT + 10 * kSecond, 100 + 10 * kSecond, "boot"}, {{"y.txt", 2}}, {"x.txt", "y.txt"});
  ASSERT_TRUE(second->record->file("x.txt"));
  EXPECT_EQ(*second->record->file("x.txt"), (KnownFile{{1, 0}, true, kT, {}}));
  second->record->found_at("x.txt", "caf\xe9/x.txt");
  ASSERT_TRUE(second->record->save());
  EXPECT_EQ(stored()->files.count("new.txt"), 0u);  // neither here nor known: let go

  auto third = turn({kT + 20 * kSecond, 100 + 20 * kSecond, "boot"}, {{"y.txt", 2}}, {"x.txt", "y.txt"});
  EXPECT_EQ(*third->record->file("x.txt"), (KnownFile{{1, 0}, true, kT, "caf\xe9/x.txt"}));
  auto back = turn({kT + 30 * kSecond, 100 + 30 * kSecond, "boot"}, {{"x.txt", 9}, {"y.txt", 2}}, {"x.txt", "y.txt"});
  EXPECT_EQ(back->record->file("x.txt"), nullptr);
  EXPECT_EQ(stored()->files.at("x.txt"), (KnownFile{{9, 0}, false, std::nullopt, {}}));
  // Missed again: seen by the walk before.
  auto again = turn({kT + 40 * kSecond, 100 + 40 * kSecond, "boot"}, {{"y.txt", 2}}, {"x.txt", "y.txt"});
  EXPECT_EQ(*again->record->file("x.txt"), (KnownFile{{9, 0}, true, kT + 30 * kSecond, {}}));
}

// A clock set back since the last walk leaves the times seen before later
// than the stamps of files made since: they go back to where the clock now
// says that walk was (by the boot's own clock), or, across a restart, to the
// beginning of time.
TEST_F(KnownFilesTest, AClockSetBackTakesTheTimesSeenBackWithIt) {
  struct Case {
    const char* name;
    WalkClock now;
    std::optional<int64_t> seen_at;
  };
  const Case cases[] = {
      {"the clock went on", {kT + 60 * kSecond, 160 * kSecond, "boot"}, kT - 10 * kSecond},
      {"set back an hour since", {kT - 3600 * kSecond, 160 * kSecond, "boot"}, kT - 3660 * kSecond},
      {"set back a little since", {kT + 20 * kSecond, 160 * kSecond, "boot"}, kT - 40 * kSecond},
      {"restarted, the clock on", {kT + 60 * kSecond, 5 * kSecond, "other boot"}, kT - 10 * kSecond},
      {"restarted, the clock behind the last walk", {kT - kSecond, 5 * kSecond, "other boot"},
       std::numeric_limits<int64_t>::min()},
      {"no boot id, the clock behind", {kT - kSecond, 160 * kSecond, ""}, std::numeric_limits<int64_t>::min()},
  };
  int64_t link = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++link;
    // x.txt last seen ten seconds before the last walk (at kT, 100 s into
    // the boot), which found it missing.
    turn({kT - 10 * kSecond, 90 * kSecond, "boot"}, {{"x.txt", 1}}, {"x.txt"}, true, link);
    auto last = turn({kT, 100 * kSecond, "boot"}, {}, {"x.txt"}, true, link);
    ASSERT_EQ(last->record->file("x.txt")->seen_at, kT - 10 * kSecond);
    auto now = turn(c.now, {}, {"x.txt"}, true, link);
    EXPECT_EQ(now->record->file("x.txt")->seen_at, c.seen_at);
  }
}

// A record of any other type, or text that does not read, is built anew at
// the next walk; it never stops the sync.
TEST_F(KnownFilesTest, ARecordOfAnotherTypeOrFormIsBuiltAnew) {
  for (const char* value : {"5", "1.5", "x'00ff'", "'not a record'", "'{\"walk\":null}'"}) {
    SCOPED_TRACE(value);
    exec(std::string("INSERT OR REPLACE INTO kv(key, value) VALUES ('sync.files_known.7', ") + value + ")");
    auto t = turn({kT, 1, "b"}, {{"x.txt", 1}}, {"x.txt", "gone.txt"});
    EXPECT_EQ(*t->record->file("gone.txt"), (KnownFile{{0, 0}, true, std::nullopt, {}}));
    EXPECT_EQ(stored(), (KnownFiles{WalkClock{kT, 1, "b"},
                                    {{"gone.txt", {{0, 0}, true, std::nullopt, {}}},
                                     {"x.txt", {{1, 0}, false, std::nullopt, {}}}}}));
  }
}

// Where there is no record yet, the ones it takes the place of are read
// (the device they kept is dropped: it does not last), and removed with
// its first writing; one of them that does not read adds nothing.
TEST_F(KnownFilesTest, TheRecordsItTakesThePlaceOfAreReadOnceAndRemoved) {
  ASSERT_TRUE(mo::store::kv_set(*store, "sync.files_ids.7", "[[\"x.txt\",2049,11,5],[\"y.txt\",2049,12,6]]"));
  ASSERT_TRUE(mo::store::kv_set(*store, "sync.files_placed.7", "[[\"y.txt\",2049,13,7]]"));
  ASSERT_TRUE(mo::store::kv_set(*store, "sync.files_seen.7", "[[\"\",1767607200000000000],[\"x.txt\",1767600000000000000]]"));
  exec("INSERT INTO kv(key, value) VALUES ('sync.files_found.7', x'00')");
  auto t = turn({kT + kSecond, 1, "b"}, {}, {"x.txt", "y.txt"});
  EXPECT_EQ(*t->record->file("x.txt"), (KnownFile{{11, 5}, true, 1'767'600'000 * kSecond, {}}));
  EXPECT_EQ(*t->record->file("y.txt"), (KnownFile{{13, 7}, true, kT, {}}));
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key IN ('sync.files_ids.7', 'sync.files_placed.7', "
                  "'sync.files_seen.7', 'sync.files_found.7')"),
            0);

  ASSERT_TRUE(mo::store::kv_set(*store, "sync.files_ids.8", "[[\"x.txt\",1,2]]"));
  auto odd = turn({kT, 1, "b"}, {}, {"x.txt"}, false, 8);
  EXPECT_EQ(*odd->record->file("x.txt"), (KnownFile{{0, 0}, true, std::nullopt, {}}));
}

// The clock a walk reads is the file system's own: a file made there after
// it is never stamped earlier, whatever the file system keeps; and it
// leaves nothing behind.
TEST(WalkClock, IsTheStampAFileMadeThereGetsAndLeavesNothing) {
  mo::testing::TempDir tmp;
  for (const mo::sync::FileSystemView& view :
       {mo::sync::FileSystemView{}, mo::sync::FileSystemView{.lag = 90 * kSecond, .grain = 2 * kSecond},
        mo::sync::FileSystemView{.no_birth = true, .statx_refused = true}}) {
    mo::sync::set_file_system_view(view);
    const WalkClock clock = mo::sync::read_walk_clock(tmp.path());
    mo::testing::write_file(tmp / "after.txt", "x");
    struct stat st {};
    int64_t born = 0;
    ASSERT_TRUE(mo::sync::stat_with_birth(AT_FDCWD, (tmp / "after.txt").c_str(), st, born));
    EXPECT_GE(mo::sync::made_or_changed(st, born), clock.at);
    EXPECT_GT(clock.boot, 0);
    std::filesystem::remove(tmp / "after.txt");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  mo::sync::set_file_system_view(std::nullopt);
  // Where no file can be made, the computer's clock, two seconds early.
  const WalkClock none = mo::sync::read_walk_clock(tmp / "gone");
  EXPECT_LE(none.at, mo::sync::file_system_now() - 2 * kSecond);
}
