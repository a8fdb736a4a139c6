/*
 * Checks the JSON text of a files report, what the reader accepts and refuses, and the stored
 * record that says files are unavailable. The text tests work on strings made from
 * every_kind_of_entry or Text. The FilesAvailability tests add a fresh database and a clock set by
 * hand, so the stored text can be compared character by character.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/store/kv.h"
#include "core/sync/files_records.h"
#include "core/sync/files_report.h"
#include "support/store_fixture.h"

using namespace mo;
using namespace mo::sync;

namespace {

// Compared both with the serializer's result and with what the store holds, so a change in key
// order or spacing fails two tests.
constexpr const char* kUnavailableNotInPlan =
    R"({"state":{"state":"unavailable","reason":"not_in_plan"},"uploaded":[],"downloaded":[],)"
    R"("deleted_remote":[],"trashed":[],"conflicts":[],"skipped":[],"unchanged":0})";

// Fills each list and picks values that are easy to damage: UINT64_MAX fits neither a signed
// 64-bit integer nor a double exactly, and the refusal text mixes quotes, a backslash, a control
// character and non-ASCII letters.
FilesReport every_kind_of_entry() {
  FilesReport r;
  r.uploaded = {"a.txt", "dir/b (conflict).txt"};
  r.downloaded = {"c.txt"};
  r.deleted_remote = {"gone.txt"};
  r.trashed = {"old/x.bin"};
  r.conflicts = {{"dir/b.txt", "dir/b (conflict).txt"}, {"e.txt", "e (conflict 2).txt"}};
  r.skipped = {
      {"big.iso", SkipWhy::too_large(UINT64_MAX, 104'857'600)},
      {"full.pdf", SkipWhy::project_full()},
      {"link", SkipWhy::symlink()},
      {"locked", SkipWhy::unreadable()},
      {"bad\\name", SkipWhy::unsafe_path()},
      {"refused.txt", SkipWhy::refused("say \"no\" \\ \x01 then Grüße 文件")},
  };
  r.unchanged = 42;
  return r;
}

// A stored report text built from the raw JSON of some of its members.
struct Text {
  // The members are raw JSON, pasted in without quoting, so a case can name one of them and spoil
  // just that part, even with a number no 64-bit type can hold. With the defaults the text is a
  // valid report whose only entry is the upload "u".
  std::string state = R"({"state":"synced"})";
  std::string conflicts = "[]";
  std::string skipped = "[]";
  std::string unchanged = "0";
  // Implicit, so that a Text can stand directly in an array of strings or of cases.
  operator std::string() const {
    return R"({"state":)" + state + R"(,"uploaded":["u"],"downloaded":[],"deleted_remote":[],)" +
           R"("trashed":[],"conflicts":)" + conflicts + R"(,"skipped":)" + skipped +
           R"(,"unchanged":)" + unchanged + "}";
  }
};

TEST(FilesReport, UnavailableReportIsWrittenWithEveryKeyInOrder) {
  EXPECT_EQ(serialize_files_report(FilesReport::unavailable(FilesUnavailableReason::NotInPlan)),
            kUnavailableNotInPlan);
  // A default report is a synced one, and its empty lists are still written out.
  EXPECT_EQ(serialize_files_report(FilesReport{}),
            R"({"state":{"state":"synced"},"uploaded":[],"downloaded":[],"deleted_remote":[],)"
            R"("trashed":[],"conflicts":[],"skipped":[],"unchanged":0})");
}

TEST(FilesReport, EveryKindOfEntryReadsBackEqual) {
  FilesReport report = every_kind_of_entry();
  std::string text = serialize_files_report(report);
  EXPECT_NE(text.find(R"({"path":"big.iso","why":{"too_large":{"size":18446744073709551615,"limit":104857600}}})"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"({"path":"link","why":"symlink"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("why":{"refused":"say \"no\" \\ \u0001 then Grüße 文件"})"),
            std::string::npos) << text;
  auto back = deserialize_files_report(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, report);

  FilesReport unavailable = FilesReport::unavailable(FilesUnavailableReason::NotInThisEnvironment);
  EXPECT_EQ(*deserialize_files_report(serialize_files_report(unavailable)), unavailable);
}

TEST(FilesReport, MalformedTextsGiveNoReport) {
  std::string good = serialize_files_report(every_kind_of_entry());
  // `unchanged` is the last member, so cutting at its comma and closing the brace again leaves a
  // text that lacks only this key.
  std::string without_unchanged = good.substr(0, good.rfind(",\"unchanged\"")) + "}";
  // Each text breaks one rule: a missing or repeated key, a reason without its numbers or with two
  // names, a number of the wrong kind or out of range, an unknown name, a state and reason that do
  // not fit, or text after the end. 18446744073709551616 is UINT64_MAX + 1 and must not wrap round
  // to 0.
  const std::string cases[] = {
      without_unchanged,
      good.substr(0, good.size() - 1) + R"(,"uploaded":[]})",
      Text{.skipped = R"([{"path":"a","why":"too_large"}])"},
      Text{.skipped = R"([{"path":"a","why":"refused"}])"},
      Text{.skipped = R"([{"path":"a","why":{"too_large":{"size":-1,"limit":2}}}])"},
      Text{.skipped = R"([{"path":"a","why":{"too_large":{"size":1.5,"limit":2}}}])"},
      Text{.skipped = R"([{"path":"a","why":{"too_large":{"size":"3","limit":2}}}])"},
      Text{.skipped = R"([{"path":"a","why":{"too_large":{"size":3}}}])"},
      Text{.skipped = R"([{"path":"a","why":{"symlink":null,"unreadable":null}}])"},
      Text{.skipped = R"([{"path":"a","why":"teleported"}])"},
      Text{.skipped = R"([{"why":"symlink"}])"},
      Text{.conflicts = R"([{"path":"a"}])"},
      Text{.unchanged = "18446744073709551616"},
      Text{.unchanged = "-1"},
      Text{.state = R"({"state":"synced","reason":"not_in_plan"})"},
      Text{.state = R"({"state":"unavailable"})"},
      Text{.state = R"({"state":"unavailable","reason":null})"},
      Text{.state = R"({"state":"unavailable","reason":"not_in_budget"})"},
      Text{.state = R"({"reason":"not_in_plan"})"},
      Text{.state = R"({"state":"synced","state":"synced"})"},
      good + "x",
      "[]",
  };
  for (const auto& text : cases) EXPECT_FALSE(deserialize_files_report(text)) << text;
}

TEST(FilesReport, TolerantFormsReadNormally) {
  FilesReport plain;
  plain.uploaded = {"u"};
  FilesReport unavailable = plain;
  unavailable.state = FilesState::unavailable_because(FilesUnavailableReason::NotInPlan);
  FilesReport symlinked = plain;
  symlinked.skipped = {{"a", SkipWhy::symlink()}};
  std::string later_version = Text{};
  // Inserted just before the closing brace, as a member this reader does not know; it has to be
  // skipped, not refused.
  later_version.insert(later_version.size() - 1, R"(,"renamed":[{"from":"a","to":"b"}])");
  struct Case {
    std::string text;
    FilesReport expected;
  };
  // Members may come in another order, names may be written as {"name":null}, and whitespace may
  // surround the text. A null reason beside "synced" is accepted here, while a real one is refused
  // in the test above.
  const Case cases[] = {
      {later_version, plain},
      {Text{.state = R"({"reason":"not_in_plan","state":"unavailable"})"}, unavailable},
      {Text{.state = R"({"state":{"unavailable":null},"reason":{"not_in_plan":null}})"}, unavailable},
      {Text{.state = R"({"state":"synced","reason":null,"since":3})"}, plain},
      {Text{.skipped = R"([ {"why" : {"symlink":null} , "path":"a"} ])"}, symlinked},
      {" \n" + std::string(Text{}) + "\t\r\n", plain},
  };
  for (const auto& c : cases) {
    auto r = deserialize_files_report(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Members are matched by name: `limit` comes first here, yet the result is size 9 and limit 2.
  EXPECT_EQ(*deserialize_skipped_file(R"({"path":"x","why":{"too_large":{"limit":2,"size":9}}})"),
            (SkippedFile{"x", SkipWhy::too_large(9, 2)}));
  EXPECT_FALSE(deserialize_skipped_file(R"({"path":"x","why":"too_large"})"));
  EXPECT_EQ(*deserialize_conflict(R"({"kept_as":"b","path":"a"})"), (Conflict{"a", "b"}));
}

class FilesAvailability : public mo::testing::StoreTest {
 protected:
  // A failed read and an absent key both give nullopt.
  std::optional<std::string> stored(const std::string& key) {
    auto v = store::kv_get(*store, key);
    return v ? *v : std::nullopt;
  }
  // The second value is the Unix time the clock reports; it stays there unless moved, so records
  // carry exactly this number.
  ManualClock clock{0, 1'767'225'600};
};

TEST_F(FilesAvailability, MarkStoresBothRecordsAndReturnsTheEmptyReport) {
  FilesReport report = mark_files_unavailable(*store, clock, 7, FilesUnavailableReason::NotInPlan);
  EXPECT_EQ(report, FilesReport::unavailable(FilesUnavailableReason::NotInPlan));
  EXPECT_EQ(stored("sync.files_unavail.7"), R"(["not_in_plan",1767225600])");
  EXPECT_EQ(stored("sync.files.7"), kUnavailableNotInPlan);
  auto loaded = load_files_unavailable(*store, files_unavailable_key(7));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (FilesUnavailableRecord{FilesUnavailableReason::NotInPlan, 1'767'225'600}));

  // Saved under the same key, the full report takes the place of the unavailable one.
  save_files_report(*store, files_report_key(7), every_kind_of_entry());
  EXPECT_EQ(*deserialize_files_report(*stored("sync.files.7")), every_kind_of_entry());
}

TEST_F(FilesAvailability, AStoreThatRefusesTheWriteStillGivesTheReport) {
  // The trigger aborts each insert into kv while reads still work, so the checks below can show
  // that neither record was stored.
  exec("CREATE TRIGGER no_kv BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END");
  FilesReport report =
      mark_files_unavailable(*store, clock, 3, FilesUnavailableReason::NotInThisEnvironment);
  EXPECT_EQ(report, FilesReport::unavailable(FilesUnavailableReason::NotInThisEnvironment));
  EXPECT_EQ(stored("sync.files_unavail.3"), std::nullopt);
  EXPECT_EQ(stored("sync.files.3"), std::nullopt);
}

TEST_F(FilesAvailability, RecordStandsForLessThanTheRecheckInterval) {
  const int64_t t = clock.unix_now();
  mark_files_unavailable(*store, clock, 1, FilesUnavailableReason::NotInPlan);
  auto recorded = load_files_unavailable(*store, files_unavailable_key(1))->recorded_at;
  struct Case {
    int64_t recorded, now;
    bool recent;
  };
  // The age must be below 3600: 3599 seconds is recent, 3600 is not, and a record from the future
  // counts as recent. The extreme rows guard against a plain subtraction: INT64_MAX - INT64_MIN
  // does not fit in 64 signed bits, and wrapped to -1 it would make the oldest possible record
  // look recent.
  const Case cases[] = {
      {recorded, t + 3599, true},
      {recorded, t + 3600, false},
      {t + 10, t, true},  // the clock was set back
      {INT64_MIN, INT64_MAX, false},
      {INT64_MAX, INT64_MIN, true},
      {INT64_MIN, 0, false},
      {INT64_MAX, 0, true},
      {0, INT64_MIN, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files_unavailable_is_recent(c.recorded, c.now, 3600), c.recent)
        << c.recorded << " at " << c.now;
}

TEST_F(FilesAvailability, MalformedRecordsReadAsAbsent) {
  // A record is an array of exactly a known reason and an integer, in that order.
  // 9223372036854775808 is INT64_MAX + 1, so it is out of range and must not be read as a negative
  // time.
  const char* cases[] = {
      R"(["not_in_plan",1,2])", R"(["not_in_plan"])",       R"(["not_in_budget",1])",
      R"(["not_in_plan",1.5])", R"(["not_in_plan","12"])",  R"(["not_in_plan",1] x)",
      R"(["not_in_plan",9223372036854775808])",             R"({"not_in_plan":1})",
      R"("not_in_plan")",       "",                          R"([1,"not_in_plan"])",
  };
  for (const char* text : cases) {
    // All cases share one key. If a write failed, the text before it would still be there and the
    // check would pass without trying this one.
    ASSERT_TRUE(store::kv_set(*store, "sync.files_unavail.5", text));
    EXPECT_EQ(load_files_unavailable(*store, "sync.files_unavail.5"), std::nullopt) << text;
  }
  EXPECT_EQ(load_files_unavailable(*store, "sync.files_unavail.404"), std::nullopt);

  // Whitespace around and between the parts is allowed, and INT64_MIN is still in range.
  ASSERT_TRUE(store::kv_set(*store, "sync.files_unavail.5",
                            " [ \"not_in_this_environment\" ,\n-9223372036854775808 ]\t"));
  EXPECT_EQ(load_files_unavailable(*store, "sync.files_unavail.5"),
            (FilesUnavailableRecord{FilesUnavailableReason::NotInThisEnvironment, INT64_MIN}));
}

}  // namespace
