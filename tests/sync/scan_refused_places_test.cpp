// What the scan refuses to read by its name or its depth is a place it did
// not look at, named (a lossy rendering of a name) in the skipped list; it
// is looked into by its bytes only, and holds the known PDFs whose bytes
// are in there, no others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "core/base/crypto.h"
#include "core/base/test_hook.h"
#include "core/sync/held_files.h"
#include "core/sync/scan.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mo::sync::FolderScan;
using mo::sync::HeldFile;
using mo::sync::ScanLimits;
using mo::sync::ScannedFile;
using mo::sync::SkippedPdf;
using RefusedReason = mo::sync::ScanSkipReason;
using mo::sync::HiddenPlace;
using mo::sync::MissingFile;

std::vector<std::string> refused_scan_paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

void put_refused(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  mo::testing::write_file(p, bytes);
}

std::string levels(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i == 1 ? "d" : "/d");
  return out;
}

}  // namespace

TEST(ScanRefusedPlaces, RefusedNamesAndDepthsAreUnreadPlaces) {
  struct Case {
    const char* name;
    std::string moved_to;  // where known.pdf goes; "" leaves it
    std::vector<SkippedPdf> skipped;
    std::vector<std::string> places;
    std::vector<HeldFile> held;
  };
  const std::string deep = levels(33);
  const Case cases[] = {
      {"a folder renamed to a Latin-1 name", "caf\xe9/known.pdf",
       {{"caf\ufffd/", RefusedReason::NonUtf8Name, std::nullopt}}, {"caf\ufffd/"},
       {{"known.pdf", "caf\ufffd/", RefusedReason::NonUtf8Name}}},
      {"a PDF renamed to a Latin-1 name", "R\xe9sum\xe9.pdf",
       {{"R\ufffdsum\ufffd.pdf", RefusedReason::NonUtf8Name, std::nullopt}}, {"R\ufffdsum\ufffd.pdf"},
       {{"known.pdf", "R\ufffdsum\ufffd.pdf", RefusedReason::NonUtf8Name}}},
      {"a PDF moved past the depth limit", deep + "/known.pdf",
       {{deep, RefusedReason::TooDeep, std::nullopt}}, {deep + "/"},
       {{"known.pdf", deep, RefusedReason::TooDeep}}},
      // Hidden and partial names stay out whatever their bytes, and other
      // files are nothing to the scan.
      {"a hidden folder and a text file with Latin-1 names", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    put_refused(root / "known.pdf", "%PDF-1.4 known");
    put_refused(root / "other.pdf", "%PDF-1.4 other");
    put_refused(root / ".caf\xe9/x.pdf", "%PDF-1.4 hidden");
    put_refused(root / "notes-\xe9.txt", "text");
    auto first = mo::sync::scan_folder(root, {}, {});
    ASSERT_TRUE(first);
    const std::vector<ScannedFile> known = first->files;
    ASSERT_EQ(known.size(), 2u);
    if (!c.moved_to.empty()) {
      fs::create_directories((root / c.moved_to).parent_path());
      fs::rename(root / "known.pdf", root / c.moved_to);
    }
    auto s = mo::sync::scan_folder(root, ScanLimits{}, known);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->skipped, c.skipped);
    EXPECT_EQ(s->unread_places, c.places);
    EXPECT_EQ(s->held, c.held);
    const std::vector<std::string> found =
        c.moved_to.empty() ? std::vector<std::string>{"known.pdf", "other.pdf"} : std::vector<std::string>{"other.pdf"};
    EXPECT_EQ(refused_scan_paths(s->files), found);
    // What is not found is removed; the caller holds it while the place
    // holding it stays.
    EXPECT_EQ(s->removed_files.size() + s->files.size() + s->unread_files.size(), 2u);
  }
}

// A known PDF deleted while a refused place is there is gone, unless the
// place holds its bytes: a copy under a refused name holds it, a PDF of the
// same size with other bytes does not, nor does a folder of photos or a PDF
// whose name takes no part in the scan.
TEST(ScanRefusedPlaces, TheyHoldOnlyTheBytesTheyHold) {
  struct Case {
    const char* name;
    std::string made;  // under the root
    bool copy;         // known.pdf's bytes (with a time of its own), else other bytes of its size
    bool held;
  };
  const Case cases[] = {
      {"a copy in a Latin-1 folder", "caf\xe9/copy.pdf", true, true},
      {"a copy under a Latin-1 name past the depth limit", levels(33) + "/c\xf3pia.pdf", true, true},
      {"other bytes of its size in a Latin-1 folder", "caf\xe9/other.pdf", false, false},
      {"photos in a Latin-1 folder", "Fotos \xe9t\xe9/img 1.jpg", true, false},
      {"a hidden copy in a Latin-1 folder", "caf\xe9/.copy.pdf", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    put_refused(root / "known.pdf", "%PDF-1.4 known");
    auto first = mo::sync::scan_folder(root, {}, {});
    ASSERT_TRUE(first);
    put_refused(root / c.made, c.copy ? "%PDF-1.4 known" : "%PDF-1.4 KNOWN");
    // Not the time of known.pdf: only its bytes can tell.
    fs::last_write_time(root / c.made, fs::last_write_time(root / "known.pdf") + std::chrono::seconds(10));
    fs::remove(root / "known.pdf");
    auto s = mo::sync::scan_folder(root, ScanLimits{}, first->files);
    ASSERT_TRUE(s);
    EXPECT_EQ(refused_scan_paths(s->removed_files), std::vector<std::string>{"known.pdf"});
    EXPECT_EQ(s->held.size(), c.held ? 1u : 0u);
  }
}

// A folder at the depth limit is listed; a folder whose Latin-1 name sits
// below a readable one is named with its whole path.
TEST(ScanRefusedPlaces, PlacesAreNamedWithTheirPath) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const std::string at32 = levels(32);
  put_refused(root / at32 / "found.pdf", "%PDF-1.4 a");
  put_refused(root / "a/b/\xff\xfe/x.pdf", "%PDF-1.4 b");
  auto s = mo::sync::scan_folder(root, {}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(refused_scan_paths(s->files), std::vector<std::string>{at32 + "/found.pdf"});
  EXPECT_EQ(s->skipped, (std::vector<SkippedPdf>{{"a/b/\ufffd\ufffd/", RefusedReason::NonUtf8Name, std::nullopt}}));
  EXPECT_EQ(s->unread_places, std::vector<std::string>{"a/b/\ufffd\ufffd/"});
}

namespace {

HiddenPlace looked_into(std::string shown, std::string raw) {
  return {std::move(shown), std::nullopt, HiddenPlace::Holds::Looked, std::move(raw), std::nullopt};
}

std::optional<mo::sync::Holder> what_holds_one(const fs::path& root, const std::vector<HiddenPlace>& places,
                                                const MissingFile& missing) {
  return mo::sync::what_holds(root.string(), places, {missing}, [](std::string_view, bool) { return true; })[0];
}

}  // namespace

// The look itself: a file of a sought size and time is that file; one of
// its size with another time is read and compared; and a file whose bytes
// were never known may be any file of its size.
TEST(ScanRefusedPlaces, TheLookFindsByTimeThenByBytes) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  put_refused(root / "caf\xe9/a.txt", "twelve bytes");
  struct stat st {};
  ASSERT_EQ(::stat((root / "caf\xe9/a.txt").c_str(), &st), 0);
  const int64_t t = mo::sync::file_time_nanos(st.st_mtim);
  const std::string same = mo::crypto::sha256_hex("twelve bytes");
  const std::string other = mo::crypto::sha256_hex("TWELVE BYTES");
  struct Case {
    const char* name;
    MissingFile missing;
    bool found;
  };
  auto sought = [](std::string_view sha, uint64_t size, int64_t mtime) {
    return MissingFile{"x.txt", sha, size, mtime, false, {}, {}, false, {}};
  };
  const Case cases[] = {
      {"its size and time, whatever bytes were known", sought(other, 12, t), true},
      {"its bytes under another time", sought(same, 12, t + 1), true},
      {"other bytes of its size under another time", sought(other, 12, t + 1), false},
      {"bytes never known, its size", sought("", 12, t + 1), true},
      {"bytes never known, another size", sought("", 13, t), false},
  };
  const std::vector<HiddenPlace> places = {looked_into("caf\ufffd", "caf\xe9")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = what_holds_one(root, places, c.missing);
    EXPECT_EQ(held.has_value(), c.found);
    if (held) {
      ASSERT_TRUE(held->file);
      EXPECT_EQ(held->file->raw, "caf\xe9/a.txt");
    }
  }
  // In whole seconds, a time is shared by many files: only bytes tell.
  put_refused(root / "caf\xe9/b.txt", "TWELVE BYTES");
  const timespec whole[2] = {{1'767'600'000, 0}, {1'767'600'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "caf\xe9/b.txt").c_str(), whole, 0), 0);
  const auto whole_second = what_holds_one(root, {looked_into("caf\ufffd", "caf\xe9")},
                                           sought(mo::crypto::sha256_hex("other bytes!"), 12, 1'767'600'000'000'000'000));
  EXPECT_FALSE(whole_second) << "taken by its size and a whole second";
}

// Whatever its bytes became, a file in a refused place is the missing one
// when it is who that one was (its inode, and its birth where kept: not its
// device), or when it was put there since the missing one was last seen at
// its path; a file there from before is not, whatever its name, unless
// nothing tells when the missing one was last seen.
TEST(ScanRefusedPlaces, TheLookKnowsAFileByWhoItIsAndWhenItCame) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  put_refused(root / "caf\xe9/sub/x.txt", "edited beyond recognition");
  struct stat st {};
  int64_t born = 0;
  ASSERT_TRUE(mo::sync::stat_with_birth(AT_FDCWD, (root / "caf\xe9/sub/x.txt").c_str(), st, born));
  const mo::sync::FileIdentity who = mo::sync::identity_of(st, born);
  const int64_t made = mo::sync::made_or_changed(st, born);
  const std::string bytes_it_had = mo::crypto::sha256_hex("the bytes it had");
  auto missing = [&](const char* path) { return MissingFile{path, bytes_it_had, 16, 1, false, {}, {}, false, {}}; };
  struct Case {
    const char* name;
    MissingFile sought;
    bool found;
    bool needs_birth = false;  // only a file system that keeps births tells it
  };
  std::vector<Case> cases;
  {
    MissingFile m = missing("x.txt");
    m.who = who;
    m.seen_at = made + 1;
    cases.push_back({"who it was, moved and edited since", m, true});
    m.who = mo::sync::FileIdentity{who.ino + 1'000'000, who.born};
    cases.push_back({"another file, there from before", m, false});
    m.who = mo::sync::FileIdentity{who.ino, born + 1};
    cases.push_back({"its inode number given to a new file since", m, false, true});
  }
  {
    MissingFile m = missing("notes.txt");
    m.seen_at = made;
    cases.push_back({"put there as it was last seen", m, true});
    m.seen_at = made + 1;
    cases.push_back({"there before it was last seen", m, false});
  }
  {
    MissingFile m = missing("x.txt");
    m.seen_at = made + 1;
    cases.push_back({"of its name, there before it was last seen", m, false});
    m.seen_at.reset();
    m.by_name = true;
    cases.push_back({"of its name, when nothing tells when it was last seen", m, true});
    m.path = "y.txt";
    cases.push_back({"of another name, when nothing tells", m, false});
  }
  {
    // Where a look found it before is only where to look first.
    MissingFile m = missing("notes.txt");
    m.found_at = "caf\xe9/sub/x.txt";
    m.seen_at = made;
    cases.push_back({"found there before, and put there since it was last seen", m, true});
    m.seen_at = made + 1;
    cases.push_back({"found there before, but there before it was last seen", m, false});
    m.found_at = "caf\xe9/gone.txt";
    m.seen_at = made;
    cases.push_back({"found before at a file gone since", m, true});
  }
  const std::vector<HiddenPlace> places = {looked_into("caf\ufffd", "caf\xe9")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_birth && born == 0) continue;
    const auto held = what_holds_one(root, places, c.sought);
    EXPECT_EQ(held.has_value(), c.found);
    if (held) {
      ASSERT_TRUE(held->file);
      EXPECT_EQ(held->file->raw, "caf\xe9/sub/x.txt");
      EXPECT_EQ(held->file->who, who);
    }
  }
}

namespace {

// A handler of the test hook: while the look reads, the file about to be
// read is swapped for a pipe no one writes to (a rename race).
fs::path g_swapped;
void swap_in_a_pipe(std::string_view point) {
  if (point != mo::sync::kHookRefusedLookReading || g_swapped.empty()) return;
  fs::rename(g_swapped, g_swapped.string() + ".moved");
  ::mkfifo(g_swapped.c_str(), 0644);
  g_swapped.clear();
}

}  // namespace

// Nothing the look opens can hold it up: a pipe swapped in for the file it
// is about to read is not waited on (it may be the file: it is held).
TEST(ScanRefusedPlaces, APipeSwappedInDuringTheLookHoldsNothingUp) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  put_refused(root / "caf\xe9/a.txt", "twelve bytes");
  g_swapped = root / "caf\xe9/a.txt";
  mo::set_test_hook_handler(swap_in_a_pipe);
  const std::vector<HiddenPlace> places = {looked_into("caf\ufffd", "caf\xe9")};
  // Its size, another time: it has to be read.
  const MissingFile sought{"a.txt", mo::crypto::sha256_hex("TWELVE BYTES"), 12, 1, false, {}, {}, false, {}};
  auto looking = std::async(std::launch::async, [&] { return what_holds_one(root, places, sought); });
  const bool answered = looking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  mo::set_test_hook_handler(nullptr);
  if (!answered) {
    // Let it go: a writer that comes and goes ends the reader's wait.
    const int w = ::open((root / "caf\xe9/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  auto held = looking.get();
  ASSERT_TRUE(answered) << "the look waited on a pipe";
  ASSERT_TRUE(held);
  EXPECT_EQ(held->place, 0u);
}

namespace {

// Somewhere to make a chain of folders cheaply: a tmpfs of the test's own,
// in a mount namespace of its own, where one can be made (a chain of
// 100,000 folders costs seconds there and many minutes on a disk); else
// the temporary folder itself.
class ChainFloor {
 public:
  explicit ChainFloor(const fs::path& at) : at_(at) {
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~ChainFloor() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// `depth` folders "d", each in the one before, under `top`, and `file` with
// `bytes` in the last.
void make_chain(const fs::path& top, int depth, const std::string& file, const std::string& bytes) {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && dir >= 0; ++i) {
    ::mkdirat(dir, "d", 0755);
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  ASSERT_GE(dir, 0);
  const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::close(dir);
}

// Removes such a chain from the bottom up (a recursive removal would need
// a descriptor per level).
void remove_chain(const fs::path& top, const std::string& file) {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; dir >= 0 && (next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(dir);
    dir = next;
  }
  ::unlinkat(dir, file.c_str(), 0);
  for (; depth > 0 && dir >= 0; --depth) {
    const int up = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ::unlinkat(up, "d", AT_REMOVEDIR);
    dir = up;
  }
  if (dir >= 0) ::close(dir);
}

template <class F>
void on_a_stack_of(size_t bytes, F& fn) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  ASSERT_EQ(::pthread_create(&t, &attr, [](void* f) -> void* { (*static_cast<F*>(f))(); return nullptr; }, &fn), 0);
  ::pthread_join(t, nullptr);
  ::pthread_attr_destroy(&attr);
}

}  // namespace

// A chain of folders as deep as the user made it, in a place refused for
// its depth: the look goes all the way down and back without recursion,
// on a thread whose stack holds a few hundred frames at most, and finds
// the known file moved to the bottom by its bytes.
TEST(ScanRefusedPlaces, TheLookGoesDownAnyChainOnASmallStack) {
  mo::testing::TempDir tmp;
  ChainFloor floor(tmp.path());
  // On a disk, a chain that a recursive free could not bring back up on
  // this stack either.
  const int depth = floor.mounted() ? 100'000 : 3'000;
  const size_t stack = floor.mounted() ? 1 << 20 : 32 << 10;
  const fs::path root = fs::canonical(tmp.path());
  put_refused(root / "known.pdf", "%PDF-1.4 known");
  auto first = mo::sync::scan_folder(root, {}, {});
  ASSERT_TRUE(first);
  fs::remove(root / "known.pdf");
  make_chain(root, depth, "known.pdf", "%PDF-1.4 known");

  std::optional<mo::Result<FolderScan, std::error_code>> s;
  auto scan = [&] { s = mo::sync::scan_folder(root, ScanLimits{}, first->files); };
  on_a_stack_of(stack, scan);
  std::cout << "[ chain    ] " << depth << " folders on " << (floor.mounted() ? "a tmpfs" : "the disk") << "\n";
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->held, (std::vector<HeldFile>{{"known.pdf", levels(33), RefusedReason::TooDeep}}))
      << "a chain of " << depth;
  if (!floor.mounted()) remove_chain(root, "known.pdf");
}
