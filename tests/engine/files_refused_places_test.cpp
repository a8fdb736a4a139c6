// Files the walk cannot name or reach are not files the user deleted: a
// folder or file renamed to a name that is not text (or holds "\"), and a
// folder moved past the depth limit, keep the service's copies, the entries
// and the local bytes while they last, are named in the skipped list, and
// once mended the files are in step again with nothing sent either way.
// Such a place holds back only the files whose bytes it holds, each named
// with it; a folder that cannot be read at all may hold any.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/text.h"
#include "core/store/kv.h"
#include "core/sync/file_identity.h"
#include "core/sync/files_scan.h"
#include "files_fixture.h"
#include "support/alike_names.h"
#include "support/loop_disk.h"
#include "support/temp_dir.h"
#include "support/unreadable.h"

namespace {

namespace fs = std::filesystem;
using mo::engine::held_back_text;
using mo::sync::SkippedFile;
using mo::sync::SkipWhy;
using mo::testing::FilesHarness;

std::string levels(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "d" + std::to_string(i) + "/";
  return out;
}

const std::vector<std::string> kKnown = {"docs/a.txt", "docs/sub/b.txt", "top.txt"};

// How the report names a known file `path` held by `place` (as the report
// names places), where the file found is `found` (bytes on disk).
SkippedFile held_as(const std::string& path, const std::string& place, const std::string& found) {
  return {path, SkipWhy::refused(held_back_text(place, mo::text::to_valid_utf8(found)))};
}

size_t times_named(const mo::sync::FilesReport& report, const std::string& path) {
  return static_cast<size_t>(std::count_if(report.skipped.begin(), report.skipped.end(),
                                           [&](const SkippedFile& s) { return s.path == path; }));
}

// Each file here and on the service, as the last exchange left it.
void put_synced(FilesHarness& f, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    f.write_local(p, "bytes of " + p);
    f.synced_entry(p, "bytes of " + p);
    f.service.put(p, "bytes of " + p);
  }
}

}  // namespace

TEST(FilesRefusedPlaces, KnownFilesInThemAreNeverDeleted) {
  const std::string deep = levels(33);
  struct Case {
    const char* name;
    std::string from, to;  // renamed or moved (folders made as needed)
    SkippedFile named;     // how the skipped list names the place
    std::vector<std::string> held;  // the known files it holds, named with it
  };
  const std::vector<std::string> docs = {"docs/a.txt", "docs/sub/b.txt"};
  const Case cases[] = {
      {"a folder renamed to a Latin-1 name", "docs", "d\xe9" "cs",
       {"d\ufffd" "cs", SkipWhy::unsafe_path()}, docs},
      {"a file renamed to a Latin-1 name", "docs/a.txt", "docs/\xe9t\xe9.txt",
       {"docs/\ufffdt\ufffd.txt", SkipWhy::unsafe_path()}, {"docs/a.txt"}},
      {"a file moved into a Latin-1 folder", "top.txt", "caf\xe9/top.txt",
       {"caf\ufffd", SkipWhy::unsafe_path()}, {"top.txt"}},
      {"a folder renamed with a backslash", "docs", "do\\cs", {"do\\cs", SkipWhy::unsafe_path()}, docs},
      {"a folder moved past the depth limit", "docs", deep + "docs",
       {deep.substr(0, deep.size() - 1), SkipWhy::refused(std::string(mo::sync::kFilesTooDeep))}, docs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesHarness f;
    put_synced(f, kKnown);
    const fs::path root = f.files_dir();
    fs::create_directories((root / c.to).parent_path());
    fs::rename(root / c.from, root / c.to);

    std::vector<SkippedFile> skipped{c.named};
    for (const std::string& p : c.held)
      skipped.push_back(held_as(p, c.named.path, p == c.from ? c.to : c.to + p.substr(c.from.size())));
    for (int pass = 0; pass < 2; ++pass) {
      auto report = f.pass_real();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(report->skipped, skipped);
      EXPECT_TRUE(report->deleted_remote.empty()) << ::testing::PrintToString(report->deleted_remote);
      EXPECT_TRUE(report->downloaded.empty()) << ::testing::PrintToString(report->downloaded);
      EXPECT_TRUE(report->trashed.empty());
    }
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(f.entry_paths(), kKnown);
    for (const std::string& p : kKnown) EXPECT_EQ(f.service.bytes(p), "bytes of " + p) << p;

    // Mended: everything is where it was and in step, nothing goes either way.
    fs::rename(root / c.to, root / c.from);
    const fs::path made = *fs::path(c.to).begin();
    if (made != *fs::path(c.from).begin()) fs::remove_all(root / made);  // the folders it went into
    auto mended = f.pass_real();
    ASSERT_TRUE(mended) << mended.error().message;
    EXPECT_TRUE(mended->skipped.empty());
    EXPECT_TRUE(mended->downloaded.empty());
    EXPECT_TRUE(mended->uploaded.empty());
    EXPECT_EQ(mended->unchanged, kKnown.size());
    EXPECT_TRUE(f.service.deletes().empty());
    EXPECT_EQ(f.entry_paths(), kKnown);

    // And a deletion the user makes then goes through.
    fs::remove(root / "top.txt");
    auto after = f.pass_real();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"top.txt"});
  }
}

// A hidden folder takes no part in the sync, whatever its bytes: moving
// files in there takes them out of the sync like any hidden folder does.
TEST(FilesRefusedPlaces, HiddenNamesHoldNothing) {
  FilesHarness f;
  put_synced(f, kKnown);
  fs::rename(f.files_dir() / "docs", f.files_dir() / ".d\xe9");
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.service.deletes(), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
}

// A refused name or a deep chain elsewhere in Files holds nothing it does
// not hold: a file the user deleted is deleted on the service in the same
// pass, and the report names only the place.
TEST(FilesRefusedPlaces, DeletionsElsewhereGoThrough) {
  struct Case {
    const char* name;
    std::string made;  // a file, or a chain of folders when it ends in "/"
    SkippedFile named;
  };
  const std::string deep = levels(33);
  const Case cases[] = {
      {"a stray Latin-1 file", "caf\xe9.txt", {"caf\ufffd.txt", SkipWhy::unsafe_path()}},
      {"a name with a backslash, as unzip leaves it", "a\\b.txt", {"a\\b.txt", SkipWhy::unsafe_path()}},
      {"an empty chain of 33 folders", deep,
       {deep.substr(0, deep.size() - 1), SkipWhy::refused(std::string(mo::sync::kFilesTooDeep))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesHarness f;
    put_synced(f, kKnown);
    // A stray file as long as the one deleted: only its bytes tell them apart.
    if (c.made.ends_with('/'))
      fs::create_directories(f.files_dir() / c.made);
    else
      f.write_local(c.made, "bytes of pot.txt");
    fs::remove(f.files_dir() / "top.txt");

    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"top.txt"});
    EXPECT_EQ(report->deleted_remote, std::vector<std::string>{"top.txt"});
    EXPECT_EQ(report->skipped, std::vector<SkippedFile>{c.named});
    EXPECT_EQ(f.entry_paths(), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
  }
}

// A known file moved into a folder the program cannot read (the pass runs
// without root's right to pass over permissions) may be in there: the
// service keeps it, and the report names the folder and the file held with
// it. So does every other file gone meanwhile, since that folder may hold
// any. Once the folder can be read, the move is a move.
TEST(FilesRefusedPlaces, AFileMovedIntoAnUnreadableFolderStays) {
  FilesHarness f;
  put_synced(f, {"x.txt", "gone.txt", "locked/keep.txt"});
  fs::rename(f.files_dir() / "x.txt", f.files_dir() / "locked/x.txt");
  fs::remove(f.files_dir() / "gone.txt");
  {
    mo::testing::Unreadable hold({f.files_dir() / "locked"});
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(report->skipped, (std::vector<SkippedFile>{
                                   {"locked", SkipWhy::unreadable()},
                                   {"locked/keep.txt", SkipWhy::unreadable()},
                                   {"gone.txt", SkipWhy::refused(held_back_text("locked"))},
                                   {"x.txt", SkipWhy::refused(held_back_text("locked"))},
                               }));
  }
  EXPECT_EQ(f.service.bytes("x.txt"), "bytes of x.txt");
  EXPECT_EQ(f.entry_paths(), (std::vector<std::string>{"gone.txt", "locked/keep.txt", "x.txt"}));

  auto readable = f.pass_real();
  ASSERT_TRUE(readable) << readable.error().message;
  EXPECT_EQ(f.service.deletes(), (std::vector<std::string>{"gone.txt", "x.txt"}));
  EXPECT_EQ(f.service.bytes("locked/x.txt"), "bytes of x.txt");
  EXPECT_TRUE(readable->skipped.empty());
}

namespace {

// What a user does to a file where it lies: its bytes change, it stays the
// user's file.
struct Edit {
  const char* name;
  void (*apply)(const fs::path& file);
};

void append_line(const fs::path& f) {
  mo::testing::write_file(f, mo::testing::read_file(f) + "\na line the user added");
}
void cut_short(const fs::path& f) { fs::resize_file(f, 3); }
void write_over(const fs::path& f) { mo::testing::write_file(f, "the user's own words now"); }
// As editors save: the new text into a file beside it, renamed over it.
void save_as_an_editor(const fs::path& f) {
  const fs::path temp = f.parent_path() / ".x.txt.swp";
  mo::testing::write_file(temp, "saved by an editor");
  fs::rename(temp, f);
}

const Edit kEdits[] = {{"appended to", append_line},
                       {"cut short", cut_short},
                       {"written over in place", write_over},
                       {"saved by an editor", save_as_an_editor}};

}  // namespace

// A file the pass found in a place it refuses is that file for as long as
// it is there: edited there in any way, it keeps its copy on the service
// (named with the place), pass after pass; deleted there, it is deleted on
// the service too.
TEST(FilesRefusedPlaces, AHeldFileEditedWhereItLiesStaysHeld) {
  const std::string deep = levels(33);
  struct Place {
    const char* name;
    std::string to;     // where x.txt goes
    std::string shown;  // the place, as the report names it
  };
  const Place places[] = {
      {"a Latin-1 folder", "caf\xe9/x.txt", "caf\ufffd"},
      {"a Latin-1 name", "\xe9t\xe9 x.txt", "\ufffdt\ufffd x.txt"},
      {"a folder with a backslash", "x\\y/x.txt", "x\\y"},
      {"past the depth limit", deep + "x.txt", deep.substr(0, deep.size() - 1)},
  };
  for (const Place& place : places)
    for (const Edit& edit : kEdits) {
      SCOPED_TRACE(std::string(place.name) + ", " + edit.name);
      FilesHarness f;
      put_synced(f, {"x.txt", "y.txt"});
      const fs::path moved = f.files_dir() / place.to;
      fs::create_directories(moved.parent_path());
      fs::rename(f.files_dir() / "x.txt", moved);
      const SkippedFile held = held_as("x.txt", place.shown, place.to);
      auto first = f.pass_real();
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_TRUE(std::count(first->skipped.begin(), first->skipped.end(), held)) << "not held at first";

      edit.apply(moved);
      for (int pass = 0; pass < 2; ++pass) {
        auto report = f.pass_real();
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
        EXPECT_EQ(std::count(report->skipped.begin(), report->skipped.end(), held), 1);
      }
      EXPECT_EQ(f.service.bytes("x.txt"), "bytes of x.txt");

      fs::remove(moved);
      ASSERT_TRUE(f.pass_real());
      EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"x.txt"});
      EXPECT_EQ(f.entry_paths(), std::vector<std::string>{"y.txt"});
    }
}

// Places whose names read alike once made text are places of their own: a
// file moved into any one of them keeps its copy on the service, named
// with that place, and every place is named by itself.
TEST(FilesRefusedPlaces, PlacesWhoseNamesReadAlikeAreEachLookedInto) {
  for (const mo::testing::AlikeNames& a : mo::testing::alike_name_table(".txt")) {
    SCOPED_TRACE(a.label);
    FilesHarness f;
    put_synced(f, {"x.txt", "y.txt"});
    for (size_t i = 0; i < a.names.size(); ++i)
      if (a.folders || i != a.target)
        f.write_local(a.depth + a.names[i] + (a.folders ? "/other.txt" : ""), "a file of its own " + std::to_string(i));
    const std::string into = a.depth + a.names[a.target] + (a.folders ? "/x.txt" : "");
    fs::create_directories((f.files_dir() / into).parent_path());
    fs::rename(f.files_dir() / "x.txt", f.files_dir() / into);

    auto away = f.pass_real();
    ASSERT_TRUE(away) << away.error().message;
    if (mo::testing::alike_name_is_text(a.names[a.target])) {
      // A name that is text is synced like any: the file moved.
      EXPECT_EQ(f.service.bytes(into), "bytes of x.txt");
    } else {
      EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
      const std::string place = mo::text::to_valid_utf8(a.depth + a.names[a.target]);
      size_t refused = 0;
      for (const std::string& n : a.names) refused += !mo::testing::alike_name_is_text(n);
      EXPECT_EQ(std::count(away->skipped.begin(), away->skipped.end(), SkippedFile{place, SkipWhy::unsafe_path()}),
                static_cast<long>(refused));
      EXPECT_EQ(std::count(away->skipped.begin(), away->skipped.end(), held_as("x.txt", place, into)), 1);
      fs::rename(f.files_dir() / into, f.files_dir() / "x.txt");
      auto back = f.pass_real();
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
      EXPECT_EQ(f.service.bytes("x.txt"), "bytes of x.txt");
    }
  }
}

// A pass that cannot reach the file's own path (its folder unreadable for
// a while) does not forget the file it found in a refused place: saved
// anew there meanwhile, it is still that file once the folder is back.
TEST(FilesRefusedPlaces, AHeldFileIsNotForgottenWhileItsFolderCannotBeRead) {
  FilesHarness f;
  put_synced(f, {"d/notes", "d/keep.txt", "y.txt"});
  const fs::path moved = f.files_dir() / "caf\xe9/notes";
  fs::create_directories(moved.parent_path());
  fs::rename(f.files_dir() / "d/notes", moved);
  ASSERT_TRUE(f.pass_real());
  save_as_an_editor(moved);
  {
    mo::testing::Unreadable hold({f.files_dir() / "d"});
    ASSERT_TRUE(f.pass_real());
  }
  auto back = f.pass_real();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
  EXPECT_EQ(std::count(back->skipped.begin(), back->skipped.end(), held_as("d/notes", "caf\ufffd", "caf\xe9/notes")),
            1);
}

namespace {

std::string without_slash(const std::string& folder) { return folder.substr(0, folder.size() - 1); }

}  // namespace

// What users do to a synced file in the seconds before the watcher's pass
// runs, or while the program is not running: move it where the walk does
// not look and work on it there, or save it anew with an editor and then
// move it. No pass saw it there; it is the synced file all the same. The
// service keeps its copy pass after pass, named with the place; deleted
// there, it is deleted on the service, once.
TEST(FilesRefusedPlaces, AFileMovedAndEditedBeforeAnyPassSawItThereStaysHeld) {
  const std::string deep = levels(33);
  struct Case {
    const char* name;
    void (*before)(const fs::path& file);  // done where it was (none: nothing)
    std::string to;                        // where it goes
    void (*after)(const fs::path& file);   // done where it went (none: nothing)
    bool stopped;                          // all while the program was not running
    std::string shown;                     // the place, as the report names it
  };
  const Case cases[] = {
      {"moved into a Latin-1 folder, a line appended", nullptr, "caf\xe9/x.txt", append_line, false, "caf\ufffd"},
      {"renamed to a Latin-1 name, cut short", nullptr, "\xe9t\xe9 x.txt", cut_short, false, "\ufffdt\ufffd x.txt"},
      {"moved under another name into a folder with a backslash, written over", nullptr, "x\\y/notes.txt",
       write_over, false, "x\\y"},
      {"moved past the depth limit, saved there by an editor", nullptr, deep + "x.txt", save_as_an_editor, false,
       without_slash(deep)},
      {"saved by an editor, then moved into a Latin-1 folder", save_as_an_editor, "caf\xe9/x.txt", nullptr, false,
       "caf\ufffd"},
      {"stopped: renamed to a Latin-1 name, a line appended", nullptr, "\xe9t\xe9 x.txt", append_line, true,
       "\ufffdt\ufffd x.txt"},
      {"stopped: moved under another name past the depth limit, cut short", nullptr, deep + "old notes.txt",
       cut_short, true, without_slash(deep)},
      {"stopped: moved into a Latin-1 folder, saved there by an editor", nullptr, "caf\xe9/x.txt", save_as_an_editor,
       true, "caf\ufffd"},
      {"stopped: saved by an editor, then moved into a folder with a backslash", save_as_an_editor, "x\\y/x.txt",
       nullptr, true, "x\\y"},
      // Under another name and saved anew: neither who it was, nor its name,
      // nor its bytes are left; only that it was made since x.txt was seen.
      {"renamed into a Latin-1 folder, then saved there by an editor", nullptr, "caf\xe9/notes.txt",
       save_as_an_editor, false, "caf\ufffd"},
      {"renamed to a Latin-1 name, then saved by an editor", nullptr, "\xe9t\xe9 notes.txt", save_as_an_editor,
       false, "\ufffdt\ufffd notes.txt"},
      {"renamed past the depth limit, then saved there by an editor", nullptr, deep + "notes.txt",
       save_as_an_editor, false, without_slash(deep)},
      {"stopped: renamed into a folder with a backslash, then saved there by an editor", nullptr, "x\\y/notes.txt",
       save_as_an_editor, true, "x\\y"},
      {"stopped: renamed into a Latin-1 folder, then saved there by an editor", nullptr, "caf\xe9/notes.txt",
       save_as_an_editor, true, "caf\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesHarness f;
    put_synced(f, {"x.txt", "y.txt"});
    ASSERT_TRUE(f.pass_real());  // in step: nothing to do, both files seen
    if (c.stopped) f.stop_program();
    const fs::path moved = f.files_dir() / c.to;
    if (c.before) c.before(f.files_dir() / "x.txt");
    fs::create_directories(moved.parent_path());
    fs::rename(f.files_dir() / "x.txt", moved);
    if (c.after) c.after(moved);
    if (c.stopped) f.start_program();

    const SkippedFile held = held_as("x.txt", c.shown, c.to);
    for (int pass = 0; pass < 2; ++pass) {
      auto report = f.pass_real();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
      EXPECT_EQ(std::count(report->skipped.begin(), report->skipped.end(), held), 1)
          << ::testing::PrintToString(report->skipped);
    }
    EXPECT_EQ(f.service.bytes("x.txt"), "bytes of x.txt");

    fs::remove(moved);
    ASSERT_TRUE(f.pass_real());
    ASSERT_TRUE(f.pass_real());
    EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(f.entry_paths(), std::vector<std::string>{"y.txt"});
  }
}

namespace {

// When the file system says `p` was made (its birth time, else its last
// change), in nanoseconds.
int64_t made_at(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0) return 0;
  const statx_timestamp t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// Until a file made in `dir` now is stamped well after `p` was made: past
// the clock's coarse ticks, by which a file may be stamped earlier than one
// stamped finely before it.
void wait_until_made_after(const fs::path& dir, const fs::path& p) {
  constexpr int64_t kTicks = 50'000'000;
  const fs::path probe = dir / "probe";
  for (;;) {
    mo::testing::write_file(probe, "");
    const bool later = made_at(probe) > made_at(p) + kTicks;
    fs::remove(probe);
    if (later) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// A file in a refused place made before a known file was last seen at its
// path cannot be that file: it holds back no deletion of a file the user
// deleted, whatever its name (a README.md or notes.txt in a folder of
// Latin-1 names), and an old backup with the file's bytes holds it only
// while its bytes are the file's.
TEST(FilesRefusedPlaces, AnOlderFileInARefusedPlaceHoldsNothingDeletedLater) {
  struct Case {
    const char* name;
    std::string older;  // in the refused place, made before the sync
    bool backup;        // a copy of notes.txt as cp -p makes it, edited later
  };
  const Case cases[] = {
      {"another name", "caf\xe9/x.txt", false},
      {"the same name in a Latin-1 folder", "caf\xe9/notes.txt", false},
      {"the same name past the depth limit", levels(33) + "notes.txt", false},
      {"an old backup under the same name, edited", "caf\xe9/notes.txt", true},
      {"an old backup under another name, edited", "caf\xe9/notes backup.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::testing::TempDir clock_dir;
    FilesHarness f;
    put_synced(f, {"y.txt", "notes.txt"});
    const fs::path older = f.files_dir() / c.older;
    fs::create_directories(older.parent_path());
    if (c.backup)
      fs::copy_file(f.files_dir() / "notes.txt", older, fs::copy_options::overwrite_existing);  // mode and bytes
    else
      mo::testing::write_file(older, "a note older than the sync");
    if (c.backup) {
      struct stat st {};
      ASSERT_EQ(::stat((f.files_dir() / "notes.txt").c_str(), &st), 0);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), times, 0), 0);  // as cp -p keeps them
    }
    wait_until_made_after(clock_dir.path(), older);
    ASSERT_TRUE(f.pass_real());  // in step: both files seen
    fs::remove(f.files_dir() / "notes.txt");

    if (c.backup) {
      // Its bytes are the file's for now: kept, in the open.
      auto held = f.pass_real();
      ASSERT_TRUE(held) << held.error().message;
      EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
      EXPECT_EQ(times_named(*held, "notes.txt"), 1u);
      append_line(older);
    }
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(times_named(*report, "notes.txt"), 0u) << ::testing::PrintToString(report->skipped);
    EXPECT_EQ(f.entry_paths(), std::vector<std::string>{"y.txt"});
  }
}

namespace {

// Until the coarse clock is early in a window of `grain` nanoseconds, so
// that what follows at once happens within one window.
void early_in_a_window(int64_t grain) {
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if ((now.tv_sec * 1'000'000'000LL + now.tv_nsec) % grain < 100'000'000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// x.txt synced and seen by a pass; within the same second (or two) as that
// pass's walk began, renamed into a Latin-1 folder and saved there anew by
// an editor: neither who it was, nor its name, nor its bytes are left, and
// its file system stamps it at the start of that second. Two passes keep
// it on the service.
// x.txt renamed into a Latin-1 folder and saved there anew by an editor:
// two passes keep it on the service, named with the file that may be it.
void renamed_and_saved_anew_stays_held(FilesHarness& f) {
  const fs::path moved = f.files_dir() / "caf\xe9/notes.txt";
  fs::create_directories(moved.parent_path());
  fs::rename(f.files_dir() / "x.txt", moved);
  save_as_an_editor(moved);
  for (int pass = 0; pass < 2; ++pass) {
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(std::count(report->skipped.begin(), report->skipped.end(),
                         held_as("x.txt", "caf\ufffd", "caf\xe9/notes.txt")),
              1)
        << ::testing::PrintToString(report->skipped);
  }
}

void saved_anew_within_the_walks_window(FilesHarness& f, int64_t grain) {
  put_synced(f, {"x.txt", "y.txt"});
  ASSERT_TRUE(f.pass_real());
  early_in_a_window(grain);
  ASSERT_TRUE(f.pass_real());
  renamed_and_saved_anew_stays_held(f);
}

}  // namespace

// On a file system that keeps whole seconds and no birth times (ext4 made
// with 128-byte inodes, as old ones are), a file saved within the second
// the walk began is stamped before the walk began by the computer's clock:
// the walk's time is the file system's own.
TEST(FilesRefusedPlaces, AFileSavedAnewWithinTheWalksSecondOnAnOldExt4StaysHeld) {
  FilesHarness f;
  mo::testing::LoopDisk disk(f.h.dir / "disk.img", f.linked(), "-I 128");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  saved_anew_within_the_walks_window(f, 1'000'000'000);
}

// The same on file systems shown through the view: whole seconds, FAT's two
// seconds, a share whose server's clock lags a minute and a half.
TEST(FilesRefusedPlaces, AFileSavedAnewWithinTheWalksWindowStaysHeld) {
  struct Case {
    const char* name;
    mo::sync::FileSystemView view;
    int64_t window;
  };
  const Case cases[] = {
      {"whole seconds", {.grain = 1'000'000'000, .no_birth = true}, 1'000'000'000},
      {"two seconds", {.grain = 2'000'000'000}, 2'000'000'000},
      {"a share whose clock lags", {.lag = 90'000'000'000}, 1'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::sync::set_file_system_view(c.view);
    FilesHarness f;
    saved_anew_within_the_walks_window(f, c.window);
    mo::sync::set_file_system_view(std::nullopt);
  }
}

// The computer's clock set back an hour after a pass saw x.txt: renamed
// into a Latin-1 folder and saved anew there, it is stamped an hour before
// that pass's walk, and is held all the same (the boot's own clock tells
// how far the clock went back).
TEST(FilesRefusedPlaces, AFileSavedAnewAfterTheClockWasSetBackStaysHeld) {
  FilesHarness f;
  put_synced(f, {"x.txt", "y.txt"});
  ASSERT_TRUE(f.pass_real());
  ASSERT_TRUE(f.pass_real());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  mo::sync::set_file_system_view(
      mo::sync::FileSystemView{.step_at = now.tv_sec * 1'000'000'000LL + now.tv_nsec, .step_back = 3'600'000'000'000});
  renamed_and_saved_anew_stays_held(f);
  mo::sync::set_file_system_view(std::nullopt);
}

// A refused folder that keeps receiving files (downloads) may hold every
// file deleted meanwhile: the report names the file that may be holding
// each, and once that file is gone the deletion goes.
TEST(FilesRefusedPlaces, AFileThatMayHoldADeletionIsNamed) {
  FilesHarness f;
  put_synced(f, {"x.txt", "y.txt"});
  f.write_local("Downloads \xe9t\xe9/old.pdf", "there before");
  mo::testing::TempDir clock_dir;
  wait_until_made_after(clock_dir.path(), f.files_dir() / "Downloads \xe9t\xe9/old.pdf");
  ASSERT_TRUE(f.pass_real());
  f.write_local("Downloads \xe9t\xe9/new.pdf", "arrived since");
  fs::remove(f.files_dir() / "x.txt");
  auto held = f.pass_real();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(f.service.deletes().empty());
  EXPECT_EQ(std::count(held->skipped.begin(), held->skipped.end(),
                       held_as("x.txt", "Downloads \ufffdt\ufffd", "Downloads \xe9t\xe9/new.pdf")),
            1)
      << ::testing::PrintToString(held->skipped);
  // Whatever the wording, the user reads which file it is.
  for (const SkippedFile& s : held->skipped)
    if (s.path == "x.txt") {
      EXPECT_NE(s.why.text.find("/new.pdf"), std::string::npos) << s.why.text;
    }
  fs::remove(f.files_dir() / "Downloads \xe9t\xe9/new.pdf");
  ASSERT_TRUE(f.pass_real());
  EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"x.txt"});
}

// A file the pass put in place itself is held wherever it goes, however
// many it put in place at once: it was made after the walk of the pass that
// put it there, so a file made where the walk does not look since may be
// it. Downloaded, then moved under another name where the walk does not
// look and edited there before the next pass, the service keeps it, and the
// report names a file that may be it.
TEST(FilesRefusedPlaces, AFileThePassDownloadedIsHeldWhereverItGoes) {
  FilesHarness f;
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("n" + std::to_string(100 + i) + ".txt");
  for (const std::string& n : names) f.service.put(n, "bytes of " + n);
  auto first = f.pass_real();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->downloaded.size(), names.size());

  const std::vector<std::string> moved = {names.front(), names.back()};
  for (const std::string& n : moved) {
    const fs::path to = f.files_dir() / ("caf\xe9/renamed " + n);
    fs::create_directories(to.parent_path());
    fs::rename(f.files_dir() / n, to);
    append_line(to);
  }
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
  for (const std::string& n : moved) {
    size_t named = 0;
    for (const std::string& m : moved)
      named += std::count(report->skipped.begin(), report->skipped.end(),
                          held_as(n, "caf\ufffd", "caf\xe9/renamed " + m));
    EXPECT_EQ(named, 1u) << n << ::testing::PrintToString(report->skipped);
  }
}

namespace {

// x.txt synced and seen; the program stopped; x.txt renamed into a Latin-1
// folder under another name and a line appended; `come_back` brings the
// disk back; two passes: the service keeps x.txt and the report names it.
void renamed_and_edited_while_away(FilesHarness& f, const std::function<void()>& come_back) {
  put_synced(f, {"x.txt", "y.txt"});
  // x.txt plainly older than the walk that sees it: the hold must come from
  // who the file is, not from when it was made.
  wait_until_made_after(f.files_dir(), f.files_dir() / "x.txt");
  ASSERT_TRUE(f.pass_real());
  f.stop_program();
  const fs::path moved = f.files_dir() / "caf\xe9/x draft.txt";
  fs::create_directories(moved.parent_path());
  fs::rename(f.files_dir() / "x.txt", moved);
  append_line(moved);
  come_back();
  f.start_program();
  for (int pass = 0; pass < 2; ++pass) {
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(times_named(*report, "x.txt"), 1u) << ::testing::PrintToString(report->skipped);
  }
  EXPECT_EQ(f.service.bytes("x.txt"), "bytes of x.txt");
}

}  // namespace

// A disk plugged in again comes back under another device number (so does a
// loop device attached anew, a share mounted again, a btrfs subvolume),
// while its files keep their inodes and birth times: a synced file renamed
// and edited there while the program was stopped is still that file.
TEST(FilesRefusedPlaces, AFileOnADiskPluggedInAgainIsStillWhoItWas) {
  FilesHarness f;
  mo::testing::LoopDisk disk(f.h.dir / "disk.img", f.linked(), "");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const uint64_t before = disk.device_number();
  renamed_and_edited_while_away(f, [&] {
    ASSERT_TRUE(disk.plug_in_again()) << disk.why();
    ASSERT_NE(disk.device_number(), before);
  });
}

// The same where no disk can be mounted: the file system's view shows the
// device number it had when the file was seen, and the real one after.
TEST(FilesRefusedPlaces, AFileWhoseDeviceNumberChangedIsStillWhoItWas) {
  FilesHarness f;
  mo::sync::set_file_system_view(mo::sync::FileSystemView{.dev_offset = 1});
  renamed_and_edited_while_away(f, [] { mo::sync::set_file_system_view(std::nullopt); });
  mo::sync::set_file_system_view(std::nullopt);
}

namespace {

struct StatxWho {
  uint64_t dev = 0, ino = 0;
  int64_t born = 0;
};

StatxWho statx_who(const fs::path& p) {
  struct statx sx {};
  EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx), 0) << p;
  return {static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino,
          (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec : 0};
}

}  // namespace

// What the previous version kept holds after the upgrade: its records of who
// each file was and when each missing one was last seen are read once, and
// a file it held back stays held (one saved anew under another name, held
// by when it was made; one moved and edited, by who it is), until the user
// deletes it.
TEST(FilesRefusedPlaces, WhatThePreviousVersionHeldStaysHeld) {
  mo::testing::TempDir clock_dir;
  FilesHarness f;
  put_synced(f, {"x.txt", "y.txt", "z.txt"});
  const StatxWho x = statx_who(f.files_dir() / "x.txt"), y = statx_who(f.files_dir() / "y.txt"),
                 z = statx_who(f.files_dir() / "z.txt");
  wait_until_made_after(clock_dir.path(), f.files_dir() / "z.txt");
  timespec seen{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &seen);
  const int64_t seen_at = seen.tv_sec * 1'000'000'000LL + seen.tv_nsec;
  // Renamed and saved anew; moved and edited.
  const fs::path notes = f.files_dir() / "caf\xe9/notes.txt", moved = f.files_dir() / "caf\xe9/y moved.txt";
  fs::create_directories(notes.parent_path());
  fs::rename(f.files_dir() / "x.txt", notes);
  save_as_an_editor(notes);
  fs::rename(f.files_dir() / "y.txt", moved);
  append_line(moved);
  // As the previous version left them after its pass that held both back.
  auto id = [](const char* path, const StatxWho& w) {
    return fmt::format("[\"{}\",{},{},{}]", path, w.dev, w.ino, w.born);
  };
  ASSERT_TRUE(mo::store::kv_set(f.db(), "sync.files_ids.1",
                                "[" + id("x.txt", x) + "," + id("y.txt", y) + "," + id("z.txt", z) + "]"));
  ASSERT_TRUE(mo::store::kv_set(f.db(), "sync.files_seen.1",
                                fmt::format("[[\"\",{0}],[\"x.txt\",{1}],[\"y.txt\",{1}]]", seen_at + 1, seen_at)));
  ASSERT_TRUE(mo::store::kv_set(f.db(), "sync.files_found.1", "[]"));
  ASSERT_EQ(f.link_id, 1);

  for (int pass = 0; pass < 2; ++pass) {
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(times_named(*report, "x.txt"), 1u) << ::testing::PrintToString(report->skipped);
    EXPECT_EQ(times_named(*report, "y.txt"), 1u);
  }
  for (const char* old : {"sync.files_ids.1", "sync.files_seen.1", "sync.files_found.1"})
    EXPECT_FALSE(f.kv(old)) << old;
  EXPECT_TRUE(f.kv("sync.files_known.1"));

  fs::remove_all(f.files_dir() / "caf\xe9");
  ASSERT_TRUE(f.pass_real());
  EXPECT_EQ(f.service.deletes(), (std::vector<std::string>{"x.txt", "y.txt"}));
}

// A name no path of the sync can hold is a place the walk cannot see, for
// whatever reason it is refused: a synced file renamed in place to a name
// holding a control character keeps its copy on the service, and the
// report names the file; named back, it is in step again.
TEST(FilesRefusedPlaces, AFileRenamedToANameWithAControlCharacterStaysHeld) {
  const std::pair<const char*, std::string> names[] = {
      {"a tab", "x\t.txt"},          {"a newline", "x\n.txt"},         {"ESC", "\x1b[31mx.txt"},
      {"U+0085", "x\xc2\x85.txt"},   {"DEL", "x\x7f.txt"},             {"U+0001", "\x01x.txt"},
      {"U+009F", "x\xc2\x9f.txt"},   {"a carriage return", "x.txt\r"},
  };
  for (const auto& [what, name] : names) {
    SCOPED_TRACE(what);
    FilesHarness f;
    put_synced(f, {"x.txt", "y.txt"});
    ASSERT_TRUE(f.pass_real());
    fs::rename(f.files_dir() / "x.txt", f.files_dir() / name);
    for (int pass = 0; pass < 2; ++pass) {
      auto report = f.pass_real();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
      EXPECT_TRUE(report->uploaded.empty());
      EXPECT_EQ(report->skipped,
                (std::vector<SkippedFile>{{name, SkipWhy::unsafe_path()}, held_as("x.txt", name, name)}));
    }
    fs::rename(f.files_dir() / name, f.files_dir() / "x.txt");
    auto back = f.pass_real();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(back->skipped.empty());
    EXPECT_EQ(back->unchanged, 2u);
    EXPECT_TRUE(f.service.deletes().empty());
  }
}

namespace {

// Folders of 200-byte names, each in the one before, below `top`, until a
// path below `top` is longer than `bytes`; the last is left open.
int long_chain(const fs::path& top, size_t bytes, std::string& rel) {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(200, 'a');
  while (dir >= 0 && top.native().size() + rel.size() <= bytes) {
    ::mkdirat(dir, name.c_str(), 0755);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    rel += "/" + name;
  }
  return dir;
}

// Removes such a chain, and the file in its last folder, from the bottom
// up (a path that long cannot be handed to a removal whole).
void remove_long_chain(const fs::path& top, const char* file) {
  const std::string name(200, 'a');
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; dir >= 0 && (next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(dir);
    dir = next;
  }
  ::unlinkat(dir, file, 0);
  for (; depth > 0 && dir >= 0; --depth) {
    const int up = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ::unlinkat(up, name.c_str(), AT_REMOVEDIR);
    dir = up;
  }
  if (dir >= 0) ::close(dir);
}

}  // namespace

// A path longer than the system takes cannot be opened by the sync: a
// synced file moved into a chain of long folder names, past that length but
// not past the depth limit, keeps its copy on the service.
TEST(FilesRefusedPlaces, AFileMovedPastThePathLengthStaysHeld) {
  FilesHarness f;
  put_synced(f, {"x.txt", "y.txt"});
  ASSERT_TRUE(f.pass_real());
  std::string rel;
  const int deep = long_chain(f.files_dir(), 4'200, rel);
  ASSERT_GE(deep, 0);
  const int files = ::open(f.files_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::renameat(files, "x.txt", deep, "x.txt"), 0);
  ::close(files);
  ::close(deep);
  for (int pass = 0; pass < 2; ++pass) {
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(times_named(*report, "x.txt"), 1u);
  }
  EXPECT_EQ(f.service.bytes("x.txt"), "bytes of x.txt");
  remove_long_chain(f.files_dir(), "x.txt");
}
