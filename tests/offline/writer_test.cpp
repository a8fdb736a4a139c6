/*
 * Checks that bundle files on disk and their rows in the store stay in step. The fixture opens a
 * store in a temporary folder with bundle rows for two papers, and target() aims the writer at
 * paper 7 with a chosen cap. A write passes the cap check and then the path check, goes through a
 * temporary file and a rename, and is recorded with its size and digest. Tests of refused and
 * failed writes look for stray files and rows. The rest covers removal of bundles, the marking of
 * finished steps and small helpers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "core/offline/paths.h"
#include "core/offline/writer.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::offline;
using mo::testing::read_file;
using mo::testing::TempDir;
using mo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Gets the digest from the system's sha256sum command, so the writer's own hashing is compared
// with a separate program. The 64 characters read are the hexadecimal digest; the file name after
// it is left unread. The path must not contain a single quote, which would end the quoting. If the
// command cannot be started the result is empty and the comparison fails.
std::string sha256sum_of(const fs::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

class BundleWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::open_store(data.path());
    ASSERT_TRUE(s) << s.error().display();
    db = *s;
    add_bundle(kPaper);
    add_bundle(kOther);
  }
  void add_bundle(int64_t id) {
    store::BundleRow row;
    row.paper_id = id;
    ASSERT_TRUE(store::upsert_bundle(*db, row, 100));
  }
  // others is the number of bytes counted for other bundles. It is taken as given, so a test can
  // pass 600 without recording any such files.
  BundleTarget target(uint64_t cap = 1'000'000, uint64_t others = 0) {
    return BundleTarget{*db, bundle_dir(data.path() / "offline", kPaper), kPaper, others, cap};
  }
  std::vector<store::BundleFileRow> rows() {
    auto r = store::list_bundle_files(*db, kPaper);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. On
    // failure the caller gets an empty list.
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::BundleFileRow>{};
  }
  // Records `size` bytes for a paper without writing anything.
  void record(int64_t paper, const char* rel, int64_t size) {
    // A second call for the same path replaces the size. CapArithmetic relies on this when it sets
    // paper.pdf to 300, then 200, then -500.
    ASSERT_TRUE(store::upsert_bundle_file(*db, paper, rel, "pdf", size, std::string(64, '0')));
  }

  static constexpr int64_t kPaper = 7;
  static constexpr int64_t kOther = 8;
  TempDir data;
  store::StorePtr db;
};

}  // namespace

TEST_F(BundleWriterTest, WritesIntoNewFolderAndRecordsDigest) {
  auto t = target();
  ASSERT_TRUE(write_bundle_file(t, "figures/a.png", "figure", "\x89PNG bytes"));
  fs::path file = t.dir / "figures" / "a.png";
  EXPECT_EQ(read_file(file), "\x89PNG bytes");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rel_path, "figures/a.png");
  EXPECT_EQ(r[0].kind, "figure");
  // One byte for \x89 and nine for "PNG bytes".
  EXPECT_EQ(r[0].size, 10);
  EXPECT_EQ(r[0].sha256, sha256sum_of(file));
  EXPECT_FALSE(fs::exists(t.dir / "figures" / "a.png.tmp"));

  // Empty content is no error: it gets a row with size 0.
  ASSERT_TRUE(write_bundle_file(t, "empty.json", "meta", ""));
  auto empty = store::get_bundle_file(*db, kPaper, "empty.json");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->size, 0);
  EXPECT_EQ((*empty)->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(BundleWriterTest, WritingTwiceLeavesOneFileAndOneRow) {
  auto t = target();
  ASSERT_TRUE(write_bundle_file(t, "paper.pdf", "pdf", "first version"));
  // The second text is shorter than the first, so a file overwritten in place without truncation
  // would keep the end of "first version".
  ASSERT_TRUE(write_bundle_file(t, "paper.pdf", "pdf", "second"));
  EXPECT_EQ(read_file(t.dir / "paper.pdf"), "second");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size, 6);
  EXPECT_EQ(r[0].sha256, sha256sum_of(t.dir / "paper.pdf"));
  // A stale temporary file from an interrupted save does not get in the way.
  write_file(t.dir / "paper.pdf.tmp", "stale");
  ASSERT_TRUE(write_bundle_file(t, "paper.pdf", "pdf", "third"));
  EXPECT_EQ(read_file(t.dir / "paper.pdf"), "third");
  EXPECT_FALSE(fs::exists(t.dir / "paper.pdf.tmp"));
}

TEST_F(BundleWriterTest, UnsafePathIsRefusedButTheCapIsTestedFirst) {
  auto t = target();
  auto r = write_bundle_file(t, "../x", "meta", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "refusing unsafe path ../x");
  EXPECT_FALSE(fs::exists(t.dir.parent_path() / "x"));
  EXPECT_TRUE(rows().empty());

  // "data" is four bytes, one more than this cap, and the path is unsafe as well. The cap error is
  // the one that comes back.
  auto small = target(3);
  auto both = write_bundle_file(small, "../x", "meta", "data");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(), "the storage cap of 3 bytes would be exceeded");
  // Neither refusal got as far as creating the bundle folder.
  EXPECT_FALSE(fs::exists(t.dir));
}

TEST_F(BundleWriterTest, CapArithmetic) {
  record(kPaper, "paper.pdf", 300);
  auto t = target(1000, 600);
  // 600 bytes elsewhere and 300 recorded here make 900, so 100 more reaches the cap of 1000
  // exactly and is allowed, while 101 is not.
  EXPECT_TRUE(check_storage_cap(t, 100));
  auto over = check_storage_cap(t, 101);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, OfflineError::Kind::CapExceeded);
  EXPECT_EQ(over.error().cap, 1000u);
  EXPECT_EQ(*storage_room_left(t), 100u);

  // The writer counts the file it replaces with its old and its new size.
  auto w = write_bundle_file(t, "paper.pdf", "pdf", std::string(101, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "the storage cap of 1000 bytes would be exceeded");
  EXPECT_FALSE(fs::exists(t.dir / "paper.pdf"));
  EXPECT_TRUE(write_bundle_file(t, "paper.pdf", "pdf", std::string(100, 'x')));

  record(kPaper, "paper.pdf", 200);
  // 900 + 200 is already over the cap, so the room left is 0 and not a wrapped negative number.
  EXPECT_EQ(*storage_room_left(target(1000, 900)), 0u);
  EXPECT_EQ(*storage_room_left(target(1000, 2000)), 0u);

  // Sums near 2^64 saturate instead of wrapping round to a small number.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The cap is one below the maximum so that a saturated sum is still above it. Here kMax - 50
  // plus the 200 recorded bytes would wrap round to 149, which would look like plenty of room.
  auto huge = target(kMax - 1, kMax - 50);
  EXPECT_FALSE(check_storage_cap(huge, 100));
  EXPECT_FALSE(check_storage_cap(huge, kMax));
  EXPECT_EQ(*storage_room_left(huge), 0u);

  // Negative recorded sizes count as nothing.
  record(kPaper, "paper.pdf", -500);
  // The whole cap is left; subtracting the -500 as it stands would give 1500.
  EXPECT_EQ(*storage_room_left(target(1000, 0)), 1000u);
}

TEST_F(BundleWriterTest, FailedRenameLeavesNoTemporaryFile) {
  auto t = target();
  ASSERT_TRUE(write_bundle_file(t, "keep.json", "meta", "old"));
  // A folder stands where the file should go. The temporary file beside it can be written, but a
  // file cannot be renamed onto a folder, so the failure comes at the last step.
  fs::create_directories(t.dir / "figures" / "a.png");
  write_file(t.dir / "figures" / "a.png" / "inside", "x");
  auto r = write_bundle_file(t, "figures/a.png", "figure", "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OfflineError::Kind::Io);
  EXPECT_EQ(r.error().display(), "file error: Is a directory");
  EXPECT_FALSE(fs::exists(t.dir / "figures" / "a.png.tmp"));
  EXPECT_EQ(read_file(t.dir / "figures" / "a.png" / "inside"), "x");
  // The failed write has added no row, and the row of the earlier file is still there.
  auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rel_path, "keep.json");
}

TEST_F(BundleWriterTest, LinksInsideTheBundleAreNotFollowed) {
  auto t = target();
  fs::create_directories(t.dir);
  fs::create_directories(data / "elsewhere");
  // Here a folder on the way to the file is a link. Following it would put a.png outside the
  // bundle, so the write fails with an Io error.
  fs::create_directory_symlink(data / "elsewhere", t.dir / "figures");
  auto r = write_bundle_file(t, "figures/a.png", "figure", "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OfflineError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(data / "elsewhere"));
  EXPECT_TRUE(rows().empty());

  // A link at the file's own name is replaced by the file, its target untouched.
  write_file(data / "outside.txt", "keep me");
  fs::create_symlink(data / "outside.txt", t.dir / "meta.json");
  // The rename replaces the name itself, whereas opening the path for writing would have followed
  // the link and overwritten outside.txt.
  ASSERT_TRUE(write_bundle_file(t, "meta.json", "meta", "{}"));
  EXPECT_FALSE(fs::is_symlink(t.dir / "meta.json"));
  EXPECT_EQ(read_file(data / "outside.txt"), "keep me");
}

// The exact bytes matter here: two spaces of indent, keys in order whatever order they were given
// in, control characters escaped, and other UTF-8 text left as it is. An empty array stays on one
// line.
TEST_F(BundleWriterTest, JsonIsPrettyWithSortedKeysAndNoFinalNewline) {
  auto t = target();
  json::SortedJson obj = {{"b", 1}, {"a", json::SortedJson::array()}, {"c", "\x01\n\xC3\xA9"}};
  ASSERT_TRUE(write_bundle_json(t, "x.json", "meta", obj));
  EXPECT_EQ(read_file(t.dir / "x.json"),
            "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": \"\\u0001\\n\xC3\xA9\"\n}");
  ASSERT_TRUE(write_bundle_json(t, "empty.json", "meta", json::SortedJson::array()));
  EXPECT_EQ(read_file(t.dir / "empty.json"), "[]");
}

TEST_F(BundleWriterTest, RemovalNeverFollowsLinks) {
  auto t = target();
  ASSERT_TRUE(write_bundle_file(t, "figures/deep/a.png", "figure", "a"));
  ASSERT_TRUE(write_bundle_file(t, "meta.json", "meta", "{}"));
  fs::create_directories(data / "outside" / "sub");
  write_file(data / "outside" / "sub" / "precious", "keep");
  fs::create_directory_symlink(data / "outside", t.dir / "figures" / "link-to-dir");
  fs::create_symlink(data / "outside" / "sub" / "precious", t.dir / "file-link");

  EXPECT_TRUE(remove_bundle_tree(t.dir));
  // symlink_status looks at the name itself. A plain exists() follows links and would also report
  // false for a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.dir)));
  EXPECT_EQ(read_file(data / "outside" / "sub" / "precious"), "keep");
  EXPECT_TRUE(remove_bundle_tree(t.dir));  // already gone

  // A bundle folder that is itself a link: the link goes, the target stays.
  fs::create_directories(t.dir.parent_path());
  fs::create_directory_symlink(data / "outside", t.dir);
  EXPECT_TRUE(remove_bundle_tree(t.dir));
  EXPECT_TRUE(fs::exists(data / "outside" / "sub" / "precious"));

  // One file: a missing one is no error, a link is removed as a link.
  remove_bundle_file(data / "never-there");
  fs::create_symlink(data / "outside" / "sub" / "precious", data / "one-link");
  remove_bundle_file(data / "one-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "one-link")));
  EXPECT_TRUE(fs::exists(data / "outside" / "sub" / "precious"));
}

// Marking "meta" a second time does not repeat it in steps_done, but the row is still written, as
// updated_at moves to 6000. The caller's row is changed along with the stored one.
TEST_F(BundleWriterTest, RecordStepDoneWritesTheRowEachTime) {
  ManualClock clock(0, 5000);
  store::BundleRow row;
  row.paper_id = kPaper;
  ASSERT_TRUE(record_step_done(*db, clock, row, "meta"));
  clock.set_unix_now(6000);
  ASSERT_TRUE(record_step_done(*db, clock, row, "meta"));
  EXPECT_EQ(row.steps_done, std::vector<std::string>{"meta"});
  auto stored = store::get_bundle(*db, kPaper);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->steps_done, std::vector<std::string>{"meta"});
  EXPECT_EQ((*stored)->updated_at, 6000);

  EXPECT_TRUE(steps_contain({"meta", "pdf"}, "pdf"));
  EXPECT_FALSE(steps_contain({"meta", "pdf"}, "PDF"));
}

TEST(SaveSteps, StageOfStepAndCancel) {
  using S = app::OfflineStage;
  // "manifest" has no stage of its own and counts as Index. So does a name that is not known, such
  // as the empty one or "Meta", since case matters.
  const std::pair<const char*, S> cases[] = {
      {"meta", S::Meta},           {"transcript", S::Transcript}, {"figures", S::Figures},
      {"pdf", S::Pdf},             {"insights", S::Insights},     {"references", S::References},
      {"citations", S::Citations}, {"evidence", S::Evidence},     {"index", S::Index},
      {"manifest", S::Index},      {"Meta", S::Index},            {"", S::Index},
  };
  for (const auto& [step, stage] : cases) EXPECT_EQ(stage_of_step(step), stage) << step;

  CancelSet cancels;
  EXPECT_FALSE(is_cancel_requested(cancels, 3));
  cancels.insert(3);
  EXPECT_TRUE(is_cancel_requested(cancels, 3));
  EXPECT_FALSE(is_cancel_requested(cancels, 4));
  cancels.erase(3);
  EXPECT_FALSE(is_cancel_requested(cancels, 3));
}
