/*
 * Drives the mirror's single-file write against a real folder and store, and checks both the files
 * left on disk and the entry remembered for each path. The entry's hash is what tells the mirror's
 * own older file, which may be replaced, from a user's edit, which is kept under an "(edited
 * copy)" name. Hooks stand in for the write, the hard link and the random numbers, to bring about
 * full disks, cross-device links, changes in mid-write and name clashes. Each test gets its linked
 * folder and link row from the fixture, and the mirror makes its own root below that folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/store/sync_links.h"
#include "core/sync/mirror_file.h"
#include "support/store_fixture.h"

namespace fs = std::filesystem;
using mo::crypto::sha256_hex;
using mo::sync::MirrorIoHooks;
using mo::sync::MirrorReport;
using mo::sync::MirrorSource;
using mo::testing::read_file;
using mo::testing::write_file;

namespace {

// Hooks in place for one scope.
class HooksInstalled {
 public:
  // The mirror is handed a pointer to this object's own copy, so the hooks stay valid until the
  // destructor takes them out. The destructor installs null and not the previous hooks, so scopes
  // must not be nested.
  explicit HooksInstalled(const MirrorIoHooks& h) : hooks_(h) { mo::sync::set_mirror_io_hooks(&hooks_); }
  ~HooksInstalled() { mo::sync::set_mirror_io_hooks(nullptr); }

 private:
  MirrorIoHooks hooks_;
};

// Two names with the same number on one file system are one file, which is how the tests tell a
// hard link from a copy.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The names in a folder that are temporary files of the mirror.
std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code given, a folder that cannot be opened yields no names instead of throwing,
  // so an empty result also stands for a missing folder.
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".mo-tmp-")) out.push_back(e.path().filename());
  return out;
}

class MirrorFile : public mo::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(linked());
    fs::create_directories(bundle());
    // The row is inserted and then read back, so that link carries the id the store gave it;
    // entries are looked up by that id.
    auto id = mo::store::insert_sync_link(*store, 7, linked().string(), "{}", 100);
    ASSERT_TRUE(id);
    link = *mo::store::get_sync_link(*store, *id);
  }

  fs::path linked() const { return dir / "linked"; }
  fs::path mirror() const { return linked() / "Morsella"; }
  fs::path bundle() const { return dir / "offline/papers/1"; }

  // Writes `text` at "Morsella/{rel}" through the mirror; the failure text, if any.
  std::optional<std::string> put_text(const std::string& rel, const std::string& text,
                                      MirrorReport& r) {
    // The hash passed as wanted is that of the text itself, so content and hash agree here; the
    // bundle helper below takes the hash separately so that they can differ.
    auto res = mo::sync::mirror_file(*store, clock, link, rel, MirrorSource::text_of(text),
                                     sha256_hex(text), r);
    return res ? std::nullopt : std::optional(res.error());
  }
  // For calls that must succeed: a failure is recorded against the test, and the report is
  // returned for further checks.
  MirrorReport put_text(const std::string& rel, const std::string& text) {
    MirrorReport r;
    auto failed = put_text(rel, text, r);
    EXPECT_FALSE(failed) << *failed;
    return r;
  }
  std::optional<std::string> put_bundle_file(const std::string& rel, const fs::path& source,
                                             bool hard_link, const std::string& wanted,
                                             MirrorReport& r) {
    auto res = mo::sync::mirror_file(*store, clock, link, rel,
                                     MirrorSource::bundle_file(source, hard_link), wanted, r);
    return res ? std::nullopt : std::optional(res.error());
  }

  std::optional<mo::store::SyncEntry> entry(const std::string& rel) {
    // Entries of mirrored files are keyed by "m:" and the path below the mirror root. A failed
    // lookup is not handled; an empty result means there is no entry.
    return *mo::store::get_sync_entry(*store, link.id, "m:" + rel);
  }

  mo::ManualClock clock{0, 1'700'000'000};
  mo::store::SyncLink link;
};

// Compared as a whole, so a call that also bumps a counter it should not is noticed. An empty pair
// of braces means all three are zero.
struct Counts {
  uint64_t written = 0, replaced = 0, unchanged = 0;
  bool operator==(const Counts&) const = default;
};
Counts counts(const MirrorReport& r) { return {r.files_written, r.files_replaced, r.files_unchanged}; }

// Each row prepares the disk and the store, makes one call with the same wanted text, and compares
// the report and the files. Refusals and unreadable targets count as warnings, not failures: the
// helper would flag an error return.
TEST_F(MirrorFile, Outcomes) {
  struct Case {
    const char* what;
    std::string rel;
    std::function<void()> before;  // before the call under test
    Counts counts;
    std::vector<std::string> warnings;
    std::vector<std::string> edited_copies;
    std::vector<std::pair<std::string, std::string>> files;  // under the mirror root, after
  };
  const std::string want = "the mirror's text\n";
  const Case cases[] = {
      {"refused",
       "Papers/out/x.md",
       [&] {
         fs::create_directories(dir / "elsewhere");
         fs::create_directories(mirror() / "Papers");
         // The link sits inside the mirror but points beside the linked folder. The check after
         // the loop makes sure nothing was written through it.
         fs::create_directory_symlink(dir / "elsewhere", mirror() / "Papers/out");
       },
       {},
       {"Papers/out/x.md: not written (a symlink on the path leads outside the root)"},
       {},
       {}},
      {"a directory at the target",
       "Notes/a.md",
       [&] { fs::create_directories(mirror() / "Notes/a.md"); },
       {},
       {"Notes/a.md: could not be read, left alone"},
       {},
       {}},
      {"absent", "Notes/a.md", [&] {}, {1, 0, 0}, {}, {}, {{"Notes/a.md", want}}},
      {"entries lost",
       "Notes/a.md",
       [&] {
         put_text("Notes/a.md", want);
         // The file already has the wanted bytes, so the missing entry alone must not make it
         // count as edited: it is left in place and recorded again.
         ASSERT_TRUE(mo::store::delete_sync_entry(*store, link.id, "m:Notes/a.md"));
       },
       {0, 0, 1},
       {},
       {},
       {{"Notes/a.md", want}}},
      {"replaced",
       "Notes/a.md",
       [&] { put_text("Notes/a.md", "an older text\n"); },
       {0, 1, 0},
       {},
       {},
       {{"Notes/a.md", want}}},
      {"edited",
       "Notes/a.md",
       [&] {
         put_text("Notes/a.md", want);
         write_file(mirror() / "Notes/a.md", "the user's first edit");
         // This call moves the first edit aside and restores the text, so the call under test
         // finds "(edited copy)" taken and goes on to "(2)". Only the copy made by that last call
         // is in its report, and the target counts as written, not replaced.
         put_text("Notes/a.md", want);
         write_file(mirror() / "Notes/a.md", "the user's second edit");
       },
       {1, 0, 0},
       {},
       {"Notes/a (edited copy) (2).md"},
       {{"Notes/a.md", want},
        {"Notes/a (edited copy).md", "the user's first edit"},
        {"Notes/a (edited copy) (2).md", "the user's second edit"}}},
      {"put there before the mirror wrote",
       "references.bib",
       [&] {
         fs::create_directories(mirror());
         // There is no entry for this file and its bytes differ from the wanted ones, so it is
         // taken as the user's and kept.
         write_file(mirror() / "references.bib", "mine");
       },
       {1, 0, 0},
       {},
       {"references (edited copy).bib"},
       {{"references.bib", want}, {"references (edited copy).bib", "mine"}}},
      {"a name without a dot",
       "Notes/README",
       [&] {
         // With no extension to put the suffix before, it goes at the end of the name.
         put_text("Notes/README", want);
         write_file(mirror() / "Notes/README", "edited");
       },
       {1, 0, 0},
       {},
       {"Notes/README (edited copy)"},
       {{"Notes/README", want}, {"Notes/README (edited copy)", "edited"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files and entry are cleared before the row's own setup. Left-over copies would shift the
    // numbering, and a left-over entry would change whether the target passes for the mirror's
    // own. Deleting an entry that does not exist has to succeed, as in the first row.
    fs::remove_all(mirror());
    ASSERT_TRUE(mo::store::delete_sync_entry(*store, link.id, "m:" + c.rel));
    c.before();
    MirrorReport r = put_text(c.rel, want);
    EXPECT_EQ(counts(r), c.counts);
    EXPECT_EQ(r.warnings, c.warnings);
    EXPECT_EQ(r.edited_copies, c.edited_copies);
    for (const auto& [rel, bytes] : c.files) EXPECT_EQ(read_file(mirror() / rel), bytes) << rel;
    // Rows that expect no files are those where the target was not written, so there is no entry
    // to look at.
    if (!c.files.empty()) {
      // Whatever was written or found right is remembered as the mirror's.
      auto e = entry(c.rel);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->sha256, sha256_hex(want));
      EXPECT_EQ(e->state, "managed");
      EXPECT_EQ(e->size, static_cast<int64_t>(want.size()));
      EXPECT_GT(e->mtime, 0);
      EXPECT_TRUE(temp_files(mirror() / fs::path(c.rel).parent_path()).empty());
    }
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere/x.md"));
}

TEST_F(MirrorFile, LinkedFolderGoneFailsAndIsNotMadeAgain) {
  fs::remove_all(linked());
  MirrorReport r;
  // Unlike a bad path inside the mirror, a missing linked folder is returned as an error with no
  // warning. Creating it again would fill a place the user has removed or not mounted.
  auto failed = put_text("Notes/a.md", "x", r);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("No such file or directory"), std::string::npos) << *failed;
  EXPECT_FALSE(fs::exists(linked()));
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(MirrorFile, HardLinkedFileEditedInPlace) {
  const std::string original = "\x89PNG original figure";
  write_file(bundle() / "fig1.png", original);
  const std::string rel = "Papers/Lovelace 1843 - Notes/figures/fig1.png";
  const fs::path target = mirror() / rel;
  MirrorReport first;
  ASSERT_FALSE(put_bundle_file(rel, bundle() / "fig1.png", true, sha256_hex(original), first));
  EXPECT_EQ(counts(first), (Counts{1, 0, 0}));
  EXPECT_EQ(inode(target), inode(bundle() / "fig1.png"));

  // Edited through the shared inode: the bundle's file changed with it.
  write_file(target, "edited by the user");
  ASSERT_EQ(read_file(bundle() / "fig1.png"), "edited by the user");

  MirrorReport r;
  // The wanted hash is still the original's, while both names now hold the edit. That mismatch is
  // what leads to the edited copy and the warning.
  ASSERT_FALSE(put_bundle_file(rel, bundle() / "fig1.png", true, sha256_hex(original), r));
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            rel + ": was edited in place through a hard link; the offline copy of "
                                  "this paper may differ (run a check)"});
  const std::string copy = "Papers/Lovelace 1843 - Notes/figures/fig1 (edited copy).png";
  EXPECT_EQ(r.edited_copies, std::vector<std::string>{copy});
  EXPECT_EQ(read_file(mirror() / copy), "edited by the user");
  // The kept edit must be a file of its own; were it another link, a later change to the bundle's
  // file would change it too. The target is linked to the bundle again and so has the edited
  // bytes, hence the warning.
  EXPECT_NE(inode(mirror() / copy), inode(bundle() / "fig1.png"));
  EXPECT_EQ(inode(target), inode(bundle() / "fig1.png"));
  EXPECT_EQ(counts(r), (Counts{1, 0, 0}));
}

TEST_F(MirrorFile, LinkAcrossFileSystemsCopiesInstead) {
  write_file(bundle() / "paper.pdf", "%PDF-1.7 body");
  // A hook returns an errno value, or 0 for success. EXDEV is what link() gives across file
  // systems, and the mirror must answer it with a copy, which the differing inodes below show.
  HooksInstalled hooks({.link = [](const fs::path&, int, const std::string&) { return EXDEV; }});
  MirrorReport r;
  ASSERT_FALSE(put_bundle_file("Papers/P/paper.pdf", bundle() / "paper.pdf", true,
                               sha256_hex("%PDF-1.7 body"), r));
  EXPECT_EQ(counts(r), (Counts{1, 0, 0}));
  EXPECT_EQ(read_file(mirror() / "Papers/P/paper.pdf"), "%PDF-1.7 body");
  EXPECT_NE(inode(mirror() / "Papers/P/paper.pdf"), inode(bundle() / "paper.pdf"));
}

// A 1 MiB tmpfs mounted on a folder for as long as it lives, where this
// process may mount one (root in a sandbox that allows it).
class SmallTmpfs {
 public:
  // Mounting hides whatever the folder held before until the unmount. A refused mount is not an
  // error; callers must ask mounted() first.
  explicit SmallTmpfs(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallTmpfs() {
    // MNT_DETACH takes the mount out of the tree at once even if something still has a file open
    // there, so clearing up the folder is not held back by a busy mount.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(MirrorFile, DiskFullLeavesTargetAndNoTemp) {
  const std::string old_text = "the version on disk\n";
  // After a failed write the old file and its old hash must still match, or the next pass would
  // take the mirror's own file for a user's edit.
  auto check_left_alone = [&](const std::string& failure) {
    EXPECT_EQ(failure, "No space left on device");
    EXPECT_EQ(read_file(mirror() / "Notes/a.md"), old_text);
    EXPECT_EQ(entry("Notes/a.md")->sha256, sha256_hex(old_text));
    EXPECT_TRUE(temp_files(mirror() / "Notes").empty());
  };
  put_text("Notes/a.md", old_text);
  {
    // Fails each write made through the mirror's hook. The test's own write_file does not go
    // through it, so the setup inside this scope still works.
    HooksInstalled hooks({.write = [](int, std::string_view) { return ENOSPC; }});
    MirrorReport r;
    auto failed = put_text("Notes/a.md", "a newer text\n", r);
    ASSERT_TRUE(failed);
    check_left_alone(*failed);

    // Keeping a hard-linked edit fails the same way: no half copy under
    // the edited-copy name, and the edited file stays where it was.
    write_file(bundle() / "fig.png", "figure");
    MirrorReport linked_first;
    // Succeeds despite the failing write hook, because a hard link needs no bytes written. Keeping
    // the edit further down does need a copy, and that is where the error comes from.
    ASSERT_FALSE(put_bundle_file("Papers/P/fig.png", bundle() / "fig.png", true,
                                 sha256_hex("figure"), linked_first));
    write_file(mirror() / "Papers/P/fig.png", "edited");
    MirrorReport r2;
    auto failed2 = put_bundle_file("Papers/P/fig.png", bundle() / "fig.png", true,
                                   sha256_hex("figure"), r2);
    ASSERT_TRUE(failed2);
    EXPECT_EQ(*failed2, "No space left on device");
    EXPECT_EQ(read_file(mirror() / "Papers/P/fig.png"), "edited");
    EXPECT_FALSE(fs::exists(mirror() / "Papers/P/fig (edited copy).png"));
    EXPECT_TRUE(temp_files(mirror() / "Papers/P").empty());
  }

  // A real full file system, where one can be mounted here.
  SmallTmpfs small(linked());
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here; the injected case ran";
  // The new mount hides the earlier file but the store still has its entry, so both are started
  // afresh before filling the disk.
  ASSERT_TRUE(mo::store::delete_sync_entry(*store, link.id, "m:Notes/a.md"));
  put_text("Notes/a.md", old_text);
  MirrorReport r;
  // 2 << 20 is 2,097,152 bytes, twice what the 1 MiB file system can hold, so the write runs out
  // of space partway.
  auto failed = put_text("Notes/a.md", std::string(2 << 20, 'z'), r);
  ASSERT_TRUE(failed);
  check_left_alone(*failed);
}

TEST_F(MirrorFile, BundleRewrittenDuringCopy) {
  const size_t size = 100'000;  // more than one copy buffer
  const std::string before(size, 'a'), after(size, 'b');
  write_file(bundle() / "meta.json", before);
  bool rewritten = false;
  {
    // The hook runs when the first chunk has been read but not yet written. That chunk is still
    // all "a", and what is read after the rewrite is "b", so the result matches neither version.
    HooksInstalled hooks({.write = [&](int fd, std::string_view bytes) {
      if (!rewritten) {
        // The save rewrites the file in place while the copy is half done.
        rewritten = true;
        // Opened without truncation and overwritten with the same length, so the copy in progress
        // sees new bytes and not a shorter file.
        mo::Fd src(::open((bundle() / "meta.json").c_str(), O_WRONLY));
        EXPECT_EQ(::pwrite(src.get(), after.data(), after.size(), 0),
                  static_cast<ssize_t>(after.size()));
      }
      int err = 0;
      return mo::write_all(fd, bytes, err) ? 0 : err;
    }});
    MirrorReport r;
    ASSERT_FALSE(put_bundle_file("Papers/P/meta.json", bundle() / "meta.json", false,
                                 sha256_hex(before), r));
  }
  ASSERT_TRUE(rewritten);
  const std::string written = read_file(mirror() / "Papers/P/meta.json");
  ASSERT_NE(written, before);  // a mix of both versions
  // The entry must have the hash of the bytes that were written, not the wanted one. Otherwise the
  // next pass would find a mismatch and set the mixed file aside as a user's edit.
  EXPECT_EQ(entry("Papers/P/meta.json")->sha256, sha256_hex(written));

  // The next pass wants the new content: the file is still the mirror's own.
  MirrorReport r;
  ASSERT_FALSE(put_bundle_file("Papers/P/meta.json", bundle() / "meta.json", false,
                               sha256_hex(after), r));
  EXPECT_EQ(counts(r), (Counts{0, 1, 0}));
  EXPECT_TRUE(r.edited_copies.empty());
  EXPECT_EQ(read_file(mirror() / "Papers/P/meta.json"), after);
}

TEST_F(MirrorFile, UnrecordedWriteIsUnchangedNotEdited) {
  // Killed between the rename and the entry: the file is there, its entry not.
  put_text("Notes/a.md", "text\n");
  // Removing the entry after a complete write gives the same state as that interruption.
  ASSERT_TRUE(mo::store::delete_sync_entry(*store, link.id, "m:Notes/a.md"));
  MirrorReport r = put_text("Notes/a.md", "text\n");
  EXPECT_EQ(counts(r), (Counts{0, 0, 1}));
  EXPECT_TRUE(r.edited_copies.empty());
  ASSERT_TRUE(entry("Notes/a.md"));
  EXPECT_EQ(entry("Notes/a.md")->sha256, sha256_hex("text\n"));
}

TEST_F(MirrorFile, TargetAppearingMidWriteIsKeptAsAnEditedCopy) {
  bool planted = false;
  // The user's file appears while the mirror is still writing its temporary file, after the target
  // was first found absent. It is kept only if the mirror looks at the target again before the
  // rename.
  HooksInstalled hooks({.write = [&](int fd, std::string_view bytes) {
    if (!planted) {
      planted = true;
      write_file(mirror() / "Notes/a.md", "the user's, just saved");
    }
    int err = 0;
    // Passes the bytes on to the real write, so apart from the planted file the operation goes its
    // normal way.
    return mo::write_all(fd, bytes, err) ? 0 : err;
  }});
  MirrorReport r = put_text("Notes/a.md", "text\n");
  EXPECT_EQ(r.edited_copies, std::vector<std::string>{"Notes/a (edited copy).md"});
  EXPECT_EQ(read_file(mirror() / "Notes/a (edited copy).md"), "the user's, just saved");
  EXPECT_EQ(read_file(mirror() / "Notes/a.md"), "text\n");
  EXPECT_EQ(counts(r), (Counts{1, 0, 0}));
  EXPECT_TRUE(temp_files(mirror() / "Notes").empty());
}

TEST_F(MirrorFile, TargetAppearsOnlyByRename) {
  write_file(bundle() / "fig.png", "figure");
  // The folders are made ahead because a watch needs an existing directory and does not reach into
  // subfolders, hence one watch for each.
  fs::create_directories(mirror() / "Notes");
  fs::create_directories(mirror() / "Papers/P");
  // Non-blocking, so that reading an empty queue returns an error and ends the loop in events_for
  // instead of waiting.
  mo::Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(in);
  const uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                        IN_DELETE | IN_ATTRIB;
  ASSERT_GE(::inotify_add_watch(in.get(), (mirror() / "Notes").c_str(), mask), 0);
  ASSERT_GE(::inotify_add_watch(in.get(), (mirror() / "Papers/P").c_str(), mask), 0);

  // The events queued so far that name `name`.
  auto events_for = [&](const std::string& name) {
    std::vector<uint32_t> masks;
    // The kernel fills the buffer with inotify_event records that are read in place, so it needs
    // their alignment.
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // A length of 0 means the event is about the watched folder itself and has no name.
        // Temporary files and edited copies have other names and are passed over.
        if (ev->len && name == ev->name) masks.push_back(ev->mask);
        // Records vary in size: the name is padded with nulls and len counts the padding, so
        // "a.md" takes a 16-byte header plus 16 bytes, and the next record starts 32 further on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return masks;
  };
  auto expect_only_moved_in = [](const std::vector<uint32_t>& masks) {
    int moved_in = 0;
    for (uint32_t m : masks) {
      // A write straight to the target would show as a create, modify or close-write, and a hard
      // link made under its final name as a create. Other events are let through, such as the
      // moved-from when an edit is set aside.
      EXPECT_FALSE(m & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE)) << "mask " << m;
      if (m & IN_MOVED_TO) ++moved_in;
    }
    EXPECT_EQ(moved_in, 1);
  };

  put_text("Notes/a.md", "one\n");  // absent
  expect_only_moved_in(events_for("a.md"));
  put_text("Notes/a.md", "two\n");  // replaced
  expect_only_moved_in(events_for("a.md"));
  write_file(mirror() / "Notes/a.md", "the user's");
  // Called only to empty the queue; otherwise these events would be blamed on the mirror in the
  // next check.
  events_for("a.md");               // the user's own write, in place
  EXPECT_EQ(put_text("Notes/a.md", "two\n").edited_copies.size(), 1u);
  expect_only_moved_in(events_for("a.md"));
  MirrorReport r;
  ASSERT_FALSE(put_bundle_file("Papers/P/fig.png", bundle() / "fig.png", true,
                               sha256_hex("figure"), r));
  expect_only_moved_in(events_for("fig.png"));
}

TEST_F(MirrorFile, PlantedTempLinkIsLeftUntouched) {
  write_file(dir / "victim", "not the mirror's");
  write_file(bundle() / "fig.png", "figure");
  // Text and hard links create their temporary name in different ways, and both must refuse one
  // that is taken. The entry from the first round remains in the second, but with the file gone
  // the target still counts as written.
  for (bool link_source : {false, true}) {
    SCOPED_TRACE(link_source ? "hard link" : "text");
    fs::remove_all(mirror());
    fs::create_directories(mirror() / "Notes");
    fs::create_symlink(dir / "victim", mirror() / "Notes/.mo-tmp-0badcafe");
    int draws = 0;
    // The first draw gives the planted name, so the mirror must draw again. By then draws is 2,
    // which makes the second value 3, a free name. The count of 2 below shows there was exactly
    // one retry.
    HooksInstalled hooks({.random32 = [&]() -> uint32_t {
      return draws++ == 0 ? 0x0badcafe : 0x00000001u + static_cast<uint32_t>(draws);
    }});
    MirrorReport r;
    if (link_source)
      ASSERT_FALSE(put_bundle_file("Notes/fig.png", bundle() / "fig.png", true,
                                   sha256_hex("figure"), r));
    else
      r = put_text("Notes/fig.png", "figure");
    EXPECT_EQ(counts(r), (Counts{1, 0, 0}));
    EXPECT_EQ(draws, 2);
    EXPECT_TRUE(fs::is_symlink(mirror() / "Notes/.mo-tmp-0badcafe"));
    // The link must still be there and point to the same place, and the file behind it must keep
    // its bytes: neither replaced nor written through.
    EXPECT_EQ(fs::read_symlink(mirror() / "Notes/.mo-tmp-0badcafe"), dir / "victim");
    EXPECT_EQ(read_file(dir / "victim"), "not the mirror's");
    EXPECT_EQ(read_file(mirror() / "Notes/fig.png"), "figure");
  }
}

}  // namespace
