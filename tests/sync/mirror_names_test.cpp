/*
 * Checks how papers are named on disk, how a folder is listed and how an entry is taken out of a
 * mirror tree. The naming tests compare tables of input and expected text without touching the
 * disk, while the listing and removal tests build real files in a temporary directory. Paths given
 * to move_to_removed are relative to the Morsella directory inside the linked folder, and moved
 * entries land under its Removed directory. A refused move comes back as an empty optional.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "core/sync/mirror_names.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using mo::sync::list_folder_names;
using mo::sync::move_to_removed;
using mo::sync::paper_file_name;
using mo::sync::split_file_name;
using mo::testing::read_file;
using mo::testing::TempDir;
using mo::testing::write_file;

namespace {

mo::store::PaperRow paper(int64_t id, std::string authors, std::optional<std::string> date,
                          std::string title) {
  // Other fields keep their defaults, so the expected names rest on these four values alone.
  mo::store::PaperRow p;
  p.id = id;
  p.authors = std::move(authors);
  p.published_date = std::move(date);
  p.title = std::move(title);
  return p;
}

}  // namespace

TEST(MirrorNames, PaperFolderNames) {
  // Fifty-nine fillers put the next character at position 60, the last one that the title cut
  // keeps.
  const std::string x59(59, 'x');
  std::string greek;  // 61 two-byte letters: the cut counts characters, not bytes
  // 61 letters take 122 bytes. The wanted title is the first 120 bytes, which is 60 letters; a cut
  // at 60 bytes would keep only 30.
  for (int i = 0; i < 61; ++i) greek += "\u03b1";
  struct Case {
    mo::store::PaperRow row;
    std::string want;
  };
  // The author is the last word before the first comma, semicolon or "and": "Ada Lovelace, Charles
  // Babbage" gives Lovelace and "Smith, J." gives Smith. The year needs four ASCII digits at the
  // start of the date, otherwise it is "n.d.". A blank title falls back to the row id, as in
  // "paper 42". Punctuation and spaces left at the end by the cut are trimmed, so 58 letters
  // followed by ", tail" end as the 58 letters.
  const Case cases[] = {
      {paper(1, "Ada Lovelace, Charles Babbage", "1843-10-01", "Notes on the Analytical Engine."),
       "Lovelace 1843 - Notes on the Analytical Engine"},
      {paper(1, "Smith, J.", "2020", "A study"), "Smith 2020 - A study"},
      {paper(1, "J. Smith and K. Jones", std::nullopt, "Results:"), "Smith n.d. - Results"},
      {paper(42, "", std::nullopt, "   "), "Unknown n.d. - paper 42"},
      // The 60th character is a dot: the cut comes first, then the dot goes.
      {paper(1, "Li", "2001", x59 + ".and more"), "Li 2001 - " + x59},
      {paper(1, "Li", "2001", std::string(58, 'x') + ", tail"), "Li 2001 - " + std::string(58, 'x')},
      {paper(1, "Li", "2001", greek), "Li 2001 - " + greek.substr(0, 120)},
      // Authors beginning with ";": nothing before it, so no author word.
      {paper(1, "; Ada Lovelace", "1843", "T"), "Unknown 1843 - T"},
      {paper(1, "   and Babbage", "1843", "T"), "Unknown 1843 - T"},
      // Unicode white space separates words in names and titles alike.
      {paper(1, "Ada\u2003Lovelace\u00a0", "1843", "Two\u3000\u3000words\n here"),
       "Lovelace 1843 - Two words here"},
      // Dates: exactly four digits, a letter among the first four, empty, short.
      {paper(1, "Li", "1999", "T"), "Li 1999 - T"},
      {paper(1, "Li", "19a9-01-01", "T"), "Li n.d. - T"},
      {paper(1, "Li", "", "T"), "Li n.d. - T"},
      {paper(1, "Li", "199", "T"), "Li n.d. - T"},
      {paper(1, "Li", "\uff11\uff19\uff19\uff19", "T"), "Li n.d. - T"},  // full-width digits
      // Whatever is left goes through the file-name guard.
      {paper(1, "O'Neil", "2020", "What/why: a <test>?"), "O'Neil 2020 - What_why_ a _test__"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paper_file_name(c.row), c.want) << c.row.authors << " | " << c.row.title;
}

TEST(MirrorNames, StemAndExtension) {
  struct Case {
    std::string name, stem, ext;
  };
  // The last dot splits and goes with the extension. A dot at the very start does not split, and
  // an extension over 16 bytes, dot included, counts as part of the stem.
  const Case cases[] = {
      {"paper.pdf", "paper", ".pdf"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".hidden", ".hidden", ""},
      {"README", "README", ""},
      {"name.", "name", "."},
      {"a." + std::string(15, 'e'), "a", "." + std::string(15, 'e')},  // 16 bytes: kept apart
      {"a." + std::string(16, 'e'), "a." + std::string(16, 'e'), ""},  // 17 bytes: all stem
  };
  for (const auto& c : cases) {
    auto parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.ext) << c.name;
    // Nothing may be lost in the split, so that a number can be put between the two parts.
    EXPECT_EQ(parts.stem + parts.extension, c.name);
  }
}

TEST(MirrorNames, FolderListingKeepsUtf8NamesOnly) {
  TempDir dir;
  write_file(dir / "a.pdf", "x");
  write_file(dir / ".hidden", "x");
  write_file(dir / "caf\u00e9.md", "x");
  // The byte 0xff cannot occur in UTF-8, so this entry must be absent from the listing.
  write_file(dir / "bad\xff" "name", "x");
  fs::create_directory(dir / "sub");
  // The listing has to report the link by its own name, whatever it points at.
  fs::create_symlink("/nowhere", dir / "link");
  auto names = list_folder_names(dir.path());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.pdf", "caf\u00e9.md", "link", "sub"}));
  // A folder that does not exist and a path that is a plain file both give an empty list.
  EXPECT_TRUE(list_folder_names(dir / "missing").empty());
  EXPECT_TRUE(list_folder_names(dir / "a.pdf").empty());
}

// Builds a fresh dir/linked/Morsella/Papers for each test. The linked folder is one level below
// the temporary directory, which leaves room beside it for things that lie outside.
class RemovedFolder : public ::testing::Test {
 protected:
  fs::path linked() const { return dir / "linked"; }
  fs::path mirror() const { return linked() / "Morsella"; }
  void SetUp() override { fs::create_directories(mirror() / "Papers"); }
  TempDir dir;
};

TEST_F(RemovedFolder, SameNamesAreNumberedAtAFoldersEndAndBeforeAFilesExtension) {
  // The second name ends in ".5", which would pass for an extension in a file name. For a folder
  // the number must come last, giving "v1.5 (2)" and not "v1 (2).5".
  const std::string plain = "Smith 2020 - Study", dotted = "Smith 2020 - v1.5";
  // The first round fills Removed and the second meets the same names there. The round number
  // written into paper.md tells the two folders apart later.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : {plain, dotted}) {
      fs::create_directories(mirror() / "Papers" / name);
      write_file(mirror() / "Papers" / name / "paper.md", std::to_string(round));
    }
    auto a = move_to_removed(linked(), "Papers/" + plain, "Papers");
    auto b = move_to_removed(linked(), "Papers/" + dotted, "Papers");
    EXPECT_EQ(a, round == 0 ? plain : "Smith 2020 - Study (2)");
    EXPECT_EQ(b, round == 0 ? dotted : "Smith 2020 - v1.5 (2)");
  }
  // The folders moved whole; nothing is left under Papers.
  EXPECT_EQ(read_file(mirror() / "Removed/Papers/Smith 2020 - Study (2)/paper.md"), "1");
  // The folder moved first still holds "0", so the second move did not overwrite or merge into it.
  EXPECT_EQ(read_file(mirror() / "Removed/Papers" / plain / "paper.md"), "0");
  EXPECT_TRUE(fs::is_empty(mirror() / "Papers"));

  fs::create_directories(mirror() / "Notes");
  write_file(mirror() / "Notes/a.md", "note");
  // The third argument picks the subfolder of Removed, here Removed/Notes, which did not exist
  // before the call.
  EXPECT_EQ(move_to_removed(linked(), "Notes/a.md", "Notes"), "a.md");
  EXPECT_EQ(read_file(mirror() / "Removed/Notes/a.md"), "note");
  write_file(mirror() / "Notes/a.md", "note again");
  EXPECT_EQ(move_to_removed(linked(), "Notes/a.md", "Notes"), "a (2).md");
}

TEST_F(RemovedFolder, NothingMovesWhenItCannot) {
  // Already gone, or a path that climbs out.
  EXPECT_EQ(move_to_removed(linked(), "Papers/gone", "Papers"), std::nullopt);
  // From Morsella, "../../outside.md" leads to this file. It exists, so the refusal comes from the
  // climbing path and not from a missing source.
  write_file(dir / "outside.md", "mine");
  EXPECT_EQ(move_to_removed(linked(), "../../outside.md", "Notes"), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "outside.md"));

  // "Removed" as a link that leads out of the linked folder.
  fs::create_directory(dir / "elsewhere");
  // Following this link would carry the folder out of the linked tree, so the move must be refused
  // with the source in place and the target empty.
  fs::create_directory_symlink(dir / "elsewhere", mirror() / "Removed");
  fs::create_directories(mirror() / "Papers/Kept");
  EXPECT_EQ(move_to_removed(linked(), "Papers/Kept", "Papers"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(mirror() / "Papers/Kept"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(RemovedFolder, ANameThatIsNotUtf8StaysWhereItIs) {
  // The folder is really there, so only its name can be the reason for the refusal.
  fs::create_directories(mirror() / "Papers" / "bad\xff");
  EXPECT_EQ(move_to_removed(linked(), "Papers/bad\xff", "Papers"), std::nullopt);
  EXPECT_TRUE(fs::exists(mirror() / "Papers" / "bad\xff"));
}
