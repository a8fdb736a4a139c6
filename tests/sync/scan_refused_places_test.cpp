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
#include "core/sync/refused_places.h"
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
    mo::sync::SoughtFile sought;
    bool found;
  };
  const Case cases[] = {
      {"its size and time, whatever bytes were known", {other, 12, t}, true},
      {"its bytes under another time", {same, 12, t + 1}, true},
      {"other bytes of its size under another time", {other, 12, t + 1}, false},
      {"bytes never known, its size", {"", 12, t + 1}, true},
      {"bytes never known, another size", {"", 13, t}, false},
  };
  const std::vector<mo::sync::RefusedPlace> places = {{"caf\ufffd", "caf\xe9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto look = mo::sync::look_into_refused_places(root.string(), places, {c.sought},
                                                   [](std::string_view, bool) { return true; });
    ASSERT_EQ(look.found.size(), 1u);
    EXPECT_EQ(look.found[0].has_value(), c.found);
    EXPECT_FALSE(look.unreadable);
  }
}

// The file a look found once is that file while it stays: edited in place
// (its inode), or saved anew under its name; a file elsewhere that only
// shares its inode number with a gone one, a look does not take for it.
TEST(ScanRefusedPlaces, TheLookKnowsTheFileItFoundBefore) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  put_refused(root / "caf\xe9/sub/x.txt", "edited beyond recognition");
  struct stat st {};
  ASSERT_EQ(::stat((root / "caf\xe9/sub/x.txt").c_str(), &st), 0);
  const mo::sync::FoundFile here{"caf\xe9/sub/x.txt", st.st_dev, st.st_ino};
  const mo::sync::FoundFile moved{"caf\xe9/x.txt", st.st_dev, st.st_ino};
  const mo::sync::FoundFile elsewhere{"caf\xe9/y.txt", st.st_dev, st.st_ino + 1'000'000};
  const mo::sync::FoundFile saved_anew{"caf\xe9/sub/x.txt", st.st_dev, st.st_ino + 1'000'000};
  const mo::sync::FoundFile outside{"x.txt", st.st_dev, st.st_ino + 1'000'000};
  // Made at another time: the number was freed and given again.
  const mo::sync::FoundFile reborn{"caf\xe9/y.txt", st.st_dev, st.st_ino, 1};
  struct Case {
    const char* name;
    const mo::sync::FoundFile* last;
    bool found;
  };
  const Case cases[] = {
      {"where it was found, edited", &here, true},
      {"moved inside the place since, edited", &moved, true},
      {"a file saved in its stead under its name", &saved_anew, true},
      {"found before as a file now gone", &elsewhere, false},
      {"its inode number given to a new file since", &reborn, false},
      {"found before where the walk looks itself", &outside, false},
  };
  const std::vector<mo::sync::RefusedPlace> places = {{"caf\ufffd", "caf\xe9"}};
  put_refused(root / "x.txt", "a file the walk sees");
  struct statx sx {};
  const bool births_kept = ::statx(AT_FDCWD, (root / "caf\xe9/sub/x.txt").c_str(), 0, STATX_BTIME, &sx) == 0 &&
                           (sx.stx_mask & STATX_BTIME);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.last == &reborn && !births_kept) continue;  // nothing can tell them apart there
    // Bytes, size and time of old: nothing but where it was can tell it.
    const mo::sync::SoughtFile sought{mo::crypto::sha256_hex("the bytes it had"), 16, 1, c.last};
    auto look = mo::sync::look_into_refused_places(root.string(), places, {sought},
                                                   [](std::string_view, bool) { return true; });
    EXPECT_EQ(look.found[0].has_value(), c.found);
    if (c.found) {
      ASSERT_TRUE(look.found_file[0]);
      EXPECT_EQ(look.found_file[0]->raw, here.raw);
      EXPECT_EQ(look.found_file[0]->ino, here.ino);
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
  const std::vector<mo::sync::RefusedPlace> places = {{"caf\ufffd", "caf\xe9"}};
  // Its size, another time: it has to be read.
  const mo::sync::SoughtFile sought{mo::crypto::sha256_hex("TWELVE BYTES"), 12, 1};
  auto looking = std::async(std::launch::async, [&] {
    return mo::sync::look_into_refused_places(root.string(), places, {sought},
                                              [](std::string_view, bool) { return true; });
  });
  const bool answered = looking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  mo::set_test_hook_handler(nullptr);
  if (!answered) {
    // Let it go: a writer that comes and goes ends the reader's wait.
    const int w = ::open((root / "caf\xe9/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  auto look = looking.get();
  ASSERT_TRUE(answered) << "the look waited on a pipe";
  EXPECT_EQ(look.found[0], std::optional<size_t>(0));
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
