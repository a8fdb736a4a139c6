/*
 * Checks three steps towards a usable path: turning text into a file name, joining a relative path
 * under a root, and choosing a name that is still free in a folder. The first and last work on
 * strings alone, while the join tests need a real tree because the answer depends on where links
 * lead. Names are held to 200 bytes, also after a number has been added. The set of taken names
 * gains what unique_file_name hands out, so repeated calls on one set count upwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sync/names.h"
#include "support/temp_dir.h"

using mo::sync::sanitize_file_name;

// White space runs become one space, invisible characters vanish, and "e" with a combining accent
// becomes one letter. When nothing is left, the name is "untitled". In the last row the literal is
// split because "b" is a hex digit and would otherwise join the \xff escape.
TEST(SafeNames, SanitisedNames) {
  struct Case {
    std::string in, out;
  };
  // Windows device names get an underscore in front. The match ignores case and looks at the part
  // before the first dot without its trailing space, so "nul.tar.gz" and "con .txt" are caught
  // while "console" and "com10" pass.
  const Case cases[] = {
      {"Why: a/b test?", "Why_ a_b test_"},
      {"several   spaces\tand\na line", "several spaces and a line"},
      {"...hidden.", "hidden"},
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"con .txt", "_con .txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"LPT1", "_LPT1"},
      {"console", "console"},
      {"com10", "com10"},
      {"   ", "untitled"},
      {"...", "untitled"},
      {"\u200b\ufeff", "untitled"},
      {"", "untitled"},
      {"e\u0301", "\u00e9"},
      {"a\u00a0b\u3000c", "a b c"},
      {"left\u202eright", "leftright"},
      {"my-host.local\n", "my-host.local"},
      {"a\xff" "b", "a\ufffdb"},  // invalid UTF-8 is made readable, never dropped silently
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SafeNames, LongNamesKeepShortExtensions) {
  // 196 letters and the 4 bytes of ".pdf" make 200. ".longextension1234" is 18 bytes, too long to
  // count as an extension, so it is cut away with the rest of the stem.
  std::string letters(300, 'a');
  EXPECT_EQ(sanitize_file_name(letters + ".pdf"), std::string(196, 'a') + ".pdf");
  EXPECT_EQ(sanitize_file_name(letters + ".longextension1234"), std::string(200, 'a'));
  // The limit is inclusive: 200 bytes stay as they are and 201 lose one.
  EXPECT_EQ(sanitize_file_name(std::string(200, 'b')), std::string(200, 'b'));
  EXPECT_EQ(sanitize_file_name(std::string(201, 'b')), std::string(200, 'b'));
  // A multi-byte character is never split.
  std::string greek;
  for (int i = 0; i < 150; ++i) greek += "\u03b1";  // 2 bytes each
  auto cut = sanitize_file_name(greek + ".pdf");
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
  // An even count of bytes before ".pdf" means whole two-byte letters; an odd one would mean that
  // the last letter was split.
  EXPECT_EQ((cut.size() - 4) % 2, 0u);
}

// ---- joining under a root, on a real tree:
//   base/root/{a/, file.txt, inside -> a, self -> root, out -> base/root-x,
//              outfile -> base/root-x/f.pdf, dang -> base/missing}
//   base/root-x/f.pdf
//   base/via -> root (a root named through a link)
namespace {

namespace fs = std::filesystem;
using mo::sync::join_under_root;
using mo::sync::SafePathError;
using K = SafePathError::Kind;

class JoinUnderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The joined path starts with the resolved root, so the base is resolved too. Otherwise a
    // temporary directory reached through a link would make equal paths compare as different.
    base = fs::canonical(tmp.path());
    root = base / "root";
    fs::create_directories(root / "a");
    // This sibling's path begins with the text of the root's path, so a plain string prefix test
    // would wrongly take it as inside.
    fs::create_directories(base / "root-x");
    mo::testing::write_file(root / "file.txt", "x");
    mo::testing::write_file(base / "root-x" / "f.pdf", "x");
    fs::create_directory_symlink(root / "a", root / "inside");
    fs::create_directory_symlink(root, root / "self");
    fs::create_directory_symlink(base / "root-x", root / "out");
    fs::create_symlink(base / "root-x" / "f.pdf", root / "outfile");
    fs::create_symlink(base / "missing", root / "dang");
    fs::create_directory_symlink(root, base / "via");
  }
  mo::testing::TempDir tmp;
  fs::path base, root;
};

TEST_F(JoinUnderRoot, RelativePathsJoinOrAreRefused) {
  struct Case {
    std::string rel;
    std::string joined;  // relative to the root; empty when refused
    // Rows that join leave this at its default, and it is not read for them.
    K refused = K::Empty;
  };
  // Backslashes count as separators, and "." and empty parts drop out. A ".." removes the part
  // before it, so "a/.." ends up empty and "a/../../b" climbs out. A drive prefix is a letter and
  // a colon, which is why "1:x" is an ordinary name. The NUL row gives its length because the
  // string would otherwise end at the NUL.
  const Case cases[] = {
      {"a/b/c.pdf", "a/b/c.pdf"},
      {"a\\b\\c.pdf", "a/b/c.pdf"},
      {"./a//b/", "a/b"},
      {"a/../b", "b"},
      {"1:x", "1:x"},
      {"inside/new/x.pdf", "inside/new/x.pdf"},  // a link that stays inside
      {"self/a", "self/a"},                      // a link to the root itself
      {"a/..", "", K::Empty},
      {"", "", K::Empty},
      {"./", "", K::Empty},
      {"../a", "", K::ClimbsOut},
      {"a/../../b", "", K::ClimbsOut},
      {"/etc/x", "", K::Absolute},
      {"\\x", "", K::Absolute},
      {"C:x", "", K::Absolute},
      {"c:\\x", "", K::Absolute},
      {"a/b\tc", "", K::ControlChar},
      {"a/b\nc", "", K::ControlChar},
      {std::string("a\0b", 3), "", K::ControlChar},
      {"a/\u0085b", "", K::ControlChar},
      {"../\x7f", "", K::ControlChar},  // checked before anything else
      {"out", "", K::SymlinkOutside},   // last part, a sibling folder named like the root
      {"out/f.pdf", "", K::SymlinkOutside},
      {"out/not-there/x", "", K::SymlinkOutside},
      {"outfile", "", K::SymlinkOutside},
      {"dang", "", K::SymlinkOutside},
      {"dang/x", "", K::SymlinkOutside},
      {"inside/../out/x", "", K::SymlinkOutside},
  };
  for (const Case& c : cases) {
    auto r = join_under_root(root, c.rel);
    if (c.joined.empty()) {
      // The streamed text is evaluated only when the assertion fails, so *r is read only when a
      // value is there.
      ASSERT_FALSE(r) << c.rel << " joined as " << *r;
      EXPECT_EQ(r.error().kind, c.refused) << c.rel << ": " << r.error().display();
    } else {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().display();
      EXPECT_EQ(*r, root / c.joined) << c.rel;
    }
  }
  EXPECT_FALSE(fs::exists(root / "inside" / "new"));  // nothing is created
}

TEST_F(JoinUnderRoot, RootIsResolvedAndMustBeReadable) {
  // The root's own link is resolved, so the result starts with base/root and not base/via. Links
  // below the root are followed for checking but stay in the text: "self/x" is not shortened to
  // "x".
  EXPECT_EQ(join_under_root(base / "via", "a/x.pdf"), root / "a" / "x.pdf");
  EXPECT_EQ(join_under_root(base / "via", "self/x").value(), root / "self" / "x");

  // A plain file used as a folder makes the lookup fail, and that is reported in the same way as
  // an unreadable root.
  auto not_dir = join_under_root(root, "file.txt/x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().display(), "the root cannot be read: Not a directory");

  auto missing = join_under_root(base / "gone", "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SafePathError::root_unreadable("No such file or directory"));
  // The text checks come first: a bad path is refused as such even without a root.
  EXPECT_EQ(join_under_root(base / "gone", "../a").error().kind, K::ClimbsOut);
}

TEST(SafePathErrors, DisplayTexts) {
  // Only the unreadable root carries a system message; the other kinds have a fixed text.
  const std::pair<SafePathError, std::string> cases[] = {
      {{K::Empty, ""}, "empty path"},
      {{K::Absolute, ""}, "absolute or drive-prefixed paths are not allowed"},
      {{K::ClimbsOut, ""}, "path climbs out of the root"},
      {{K::ControlChar, ""}, "path contains a NUL or control character"},
      {{K::SymlinkOutside, ""}, "a symlink on the path leads outside the root"},
      {SafePathError::root_unreadable("Permission denied"), "the root cannot be read: Permission denied"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// ---- free names in a folder

using mo::sync::name_key_set;
using mo::sync::name_key_set_with;
using mo::sync::unique_file_name;

TEST(UniqueNames, NumberedBeforeTheExtension) {
  // Numbering starts at 2. The result goes into the set at once, so the second request for
  // "report.pdf" gets 3, and "other.pdf" is free only the first time.
  auto taken = name_key_set({"report.pdf"});
  EXPECT_EQ(unique_file_name(taken, "report.pdf"), "report (2).pdf");
  EXPECT_EQ(unique_file_name(taken, "report.pdf"), "report (3).pdf");
  EXPECT_EQ(unique_file_name(taken, "other.pdf"), "other.pdf");
  EXPECT_EQ(unique_file_name(taken, "other.pdf"), "other (2).pdf");

  // The first two names have no extension, the second because its last part is over 16 bytes, so
  // the number goes last. In "notes." the lone dot is the extension and stays at the end.
  auto dotted = name_key_set({".profile", "archive.verylongextension1", "notes."});
  EXPECT_EQ(unique_file_name(dotted, ".profile"), ".profile (2)");
  EXPECT_EQ(unique_file_name(dotted, "archive.verylongextension1"), "archive.verylongextension1 (2)");
  EXPECT_EQ(unique_file_name(dotted, "notes."), "notes (2).");

  // A folder's name has no extension.
  auto folders = name_key_set({"physrevlett.116.061102", "Smith 2020 - v1.5"});
  // Handled as a file name, this would split at ".061102" and become "physrevlett.116 (2).061102".
  EXPECT_EQ(mo::sync::unique_folder_name(folders, "physrevlett.116.061102"), "physrevlett.116.061102 (2)");
  EXPECT_EQ(mo::sync::unique_folder_name(folders, "Smith 2020 - v1.5"), "Smith 2020 - v1.5 (2)");
  EXPECT_EQ(mo::sync::unique_folder_name(folders, "Smith 2020 - v1.5"), "Smith 2020 - v1.5 (3)");
}

TEST(UniqueNames, KeysAreNfcButKeepCase) {
  // The first name has a separate combining accent and still collides with the composed spelling
  // below. Case is kept, so "report.pdf" is free beside "Report.pdf".
  auto taken = name_key_set({"e\u0301t\u00e9.pdf", "Report.pdf"});
  EXPECT_EQ(unique_file_name(taken, "\u00e9t\u00e9.pdf"), "\u00e9t\u00e9 (2).pdf");
  EXPECT_EQ(unique_file_name(taken, "report.pdf"), "report.pdf");

  std::unordered_map<int64_t, std::string> kept = {{7, "Kept.pdf"}, {-1, "Other.pdf"}};
  auto with = name_key_set_with(std::vector<std::string>{"found.pdf"}, &kept);
  // One found name and two kept ones make three keys. The map supplies only its values, and is
  // still whole after the call.
  EXPECT_EQ(with.size(), 3u);
  EXPECT_EQ(unique_file_name(with, "Kept.pdf"), "Kept (2).pdf");
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(name_key_set_with(std::nullopt, nullptr).empty());
}

TEST(UniqueNames, LongStemsAreCutAfreshForEachNumber) {
  std::string stem(200, 's');
  auto taken = name_key_set({stem + ".pdf"});
  // " (2).pdf" takes 8 bytes, which leaves 192 for the stem. These keys go in directly because
  // ASCII text is already in NFC form.
  for (int n = 2; n <= 8; ++n) taken.insert(stem.substr(0, 200 - 8) + " (" + std::to_string(n) + ").pdf");
  std::string ninth = unique_file_name(taken, stem + ".pdf");
  EXPECT_EQ(ninth, stem.substr(0, 192) + " (9).pdf");
  // " (10).pdf" takes 9 bytes, so the stem shrinks to 191. Keeping the 192 used for 9 would give
  // 201 bytes.
  std::string tenth = unique_file_name(taken, stem + ".pdf");
  EXPECT_EQ(tenth, stem.substr(0, 191) + " (10).pdf");
  EXPECT_EQ(tenth.size(), 200u);

  // A stem of two-byte letters is cut between letters.
  std::string greek;
  for (int i = 0; i < 100; ++i) greek += "\u03b1";
  auto g = name_key_set({greek});
  std::string second = unique_file_name(g, greek);
  // The 100 letters fill 200 bytes and " (2)" needs 4, so 196 bytes remain, which is 98 whole
  // letters.
  EXPECT_EQ(second, greek.substr(0, 196) + " (2)");
}

}  // namespace
