/*
 * Tests the lookup of compressed frontend files and the build tool that embeds them. Lookup is
 * tried on a small table made in the test, with broken entries, and on the compiled-in table,
 * which is compared with its source folder. The tool's page functions are called directly, and the
 * tool itself is run as a separate process on a temporary folder. Script hashes are recomputed
 * here by sha256_source, so the expected values do not come from the code under test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/base/crypto.h"
#include "shell/context/frontend_files.h"
#include "shell/context/frontend_tokens.h"
#include "shell/tools/page_marks.h"
#include "support/temp_dir.h"
#include "tests/shell/frontend_test_tables.h"

using namespace mo;
using namespace mo::shell;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
// callers first make sure that it exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read or embedded right after.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What the build adds to a page, taken out again.
std::string without_placeholders(std::string page) {
  // The leading space belongs to the inserted text; leaving it behind would make every marked page
  // differ from its source.
  const std::string attr = " nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"";
  for (size_t at; (at = page.find(attr)) != std::string::npos;) page.erase(at, attr.size());
  return page;
}

// Returns the raw status of std::system, so callers compare it with zero and nothing else. Errors
// are sent to /dev/null because some runs are meant to fail. The single quotes let paths contain
// spaces.
int run_tool(const fs::path& folder, const fs::path& out) {
  std::string cmd = std::string("'") + MO_TEST_EMBED_TOOL + "' '" + folder.string() + "' '" +
                    out.string() + "' 2>/dev/null";
  return std::system(cmd.c_str());
}

// Builds a Content-Security-Policy source: the base64 form of the raw digest, not of its hex text,
// inside single quotes.
std::string sha256_source(std::string_view bytes) {
  crypto::Sha256 h;
  h.update(bytes);
  return "'sha256-" + crypto::base64_encode(h.raw()) + "'";
}

}  // namespace

TEST(EmbeddedFrontend, CorruptEntryReadsAsAbsent) {
  const std::string page = "<!doctype html><title>Morsella</title>";
  const std::string good = mo::testing::brotli(page);
  const std::string big(100'000, 'x');  // several 4096-byte blocks out of a tiny input
  // The frontend holds views into the strings of this object, which must therefore outlive it. The
  // second map is stored without compression, so its bytes reach the decoder as they are.
  mo::testing::TestFrontend t({{"/index.html", page}, {"/big.txt", big}, {"/empty.txt", ""}},
                          {
                              {"/garbage.js", "not brotli at all"},
                              {"/truncated.html", good.substr(0, good.size() / 2)},
                              {"/trailing.css", good + "extra"},
                              {"/nothing.txt", ""},
                          });
  EmbeddedFrontend f = t.frontend();
  EXPECT_EQ(f.get("/index.html"), page);
  EXPECT_EQ(f.get("/big.txt"), big);
  // Empty content is a valid entry with a small compressed stream. "/nothing.txt" has zero stored
  // bytes, which is no stream at all, and must read as absent.
  EXPECT_EQ(f.get("/empty.txt"), "");
  for (const char* broken : {"/garbage.js", "/truncated.html", "/trailing.css", "/nothing.txt"})
    EXPECT_EQ(f.get(broken), std::nullopt) << broken;
  // Keys match byte for byte: case, leading slash and extension all count, and "/" does not stand
  // for the index page.
  for (const char* absent : {"/Index.html", "index.html", "/index.htm", "", "/"})
    EXPECT_EQ(f.get(absent), std::nullopt) << absent;
  // Three good and four broken entries: a broken one is still listed and fails only when it is
  // read.
  EXPECT_EQ(f.entries().size(), 7u);
}

TEST(EmbeddedFrontend, EveryEntryRoundTrips) {
  // The compiled-in table against the folder it was made from: every file
  // is there, under its path, and decompresses to its bytes (pages with the
  // build's nonce placeholders, which are all that differs).
  const fs::path root = MO_TEST_FRONTEND_DIR;
  EmbeddedFrontend f = compiled_frontend();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), root).generic_string());
  std::set<std::string> embedded;
  for (const EmbeddedFile& e : f.entries()) embedded.insert(std::string(e.path));
  // Comparing whole sets catches a file missing from the table as well as an entry left over from
  // a file that is gone.
  EXPECT_EQ(embedded, on_disk);
  for (const std::string& key : on_disk) {
    std::optional<std::string> got = f.get(key);
    ASSERT_TRUE(got) << key << " does not decompress";
    // The leading slash has to go, since joining a path that starts with one would replace root
    // instead of extending it.
    std::string expected = read(root / key.substr(1));
    if (key.ends_with(".html")) {
      EXPECT_EQ(without_placeholders(*got), expected) << key;
      EXPECT_EQ(got->find(kScriptNoncePlaceholder), std::string::npos) << key;
    } else {
      EXPECT_EQ(*got, expected) << key;
    }
  }
  // The pages the shell shows exist, and launch.html's style carries the placeholder.
  ASSERT_TRUE(f.get("/index.html"));
  auto launch = f.get("/launch.html");
  ASSERT_TRUE(launch);
  EXPECT_NE(launch->find("<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\""),
            std::string::npos);
  // One global hash per script file, each the SHA-256 of that file.
  std::vector<std::string> scripts;
  for (const std::string& key : on_disk)
    if (key.ends_with(".js")) scripts.push_back(sha256_source(read(root / key.substr(1))));
  std::vector<std::string> hashes;
  for (const HashSource& h : f.policy_hashes("/launch.html")) hashes.emplace_back(h.source);
  // Both lists are sorted because their order may differ. They stay vectors, so two scripts with
  // equal content must give two hashes.
  std::sort(scripts.begin(), scripts.end());
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, scripts);
}

TEST(EmbedFrontendTool, MarksStylesAndHashesScripts) {
  const std::string p = std::string(kStyleNoncePlaceholder);
  struct Case {
    const char* page;
    std::string marked;
  };
  // The tag is matched in either case and only as a whole name, so "<stylesheet>" is left alone.
  // The attribute goes straight after the name, ahead of whatever follows, be it other attributes,
  // a newline or "/>".
  const Case styles[] = {
      {"<style>a{}</style>", "<style nonce=\"" + p + "\">a{}</style>"},
      {"<STYLE media=x>b{}</STYLE>", "<STYLE nonce=\"" + p + "\" media=x>b{}</STYLE>"},
      {"<style\n>c{}</style><style/>",
       "<style nonce=\"" + p + "\"\n>c{}</style><style nonce=\"" + p + "\"/>"},
      {"<stylesheet><p>style</p><link rel=stylesheet>", "<stylesheet><p>style</p><link rel=stylesheet>"},
      {"<styl", "<styl"},
  };
  for (const Case& c : styles) EXPECT_EQ(add_style_placeholders(c.page), c.marked) << c.page;

  EXPECT_EQ(hash_source("var x=1;"), sha256_source("var x=1;"));
  // A script with a src attribute has no inline code to hash, even in capitals and with spaces
  // around the equals sign.
  EXPECT_EQ(inline_script_hashes("<script src=\"./a.js\"></script><SCRIPT SRC = a.js></SCRIPT>"),
            std::vector<std::string>{});
  // "data-src" is not "src", so that script counts as inline. Hashes come in page order, and the
  // closing tag may be in capitals.
  EXPECT_EQ(inline_script_hashes("<script>var x=1;</script><script type=module data-src=y>z</SCRIPT>"),
            (std::vector<std::string>{sha256_source("var x=1;"), sha256_source("z")}));
}

TEST(EmbedFrontendTool, DeterministicSortedAndRefusesWhatItCannotEmbed) {
  mo::testing::TempDir dir;
  const fs::path src = dir / "dist";
  write(src / "index.html", "<html><head><style>a{}</style><script src=\"./assets/app.js\"></script>");
  write(src / "assets/app.js", "console.log('app')\n");
  write(src / "assets/z.css", "body{}");
  write(src / "licenses/README.txt", "fonts\n");
  // The explicit length is needed because the data holds a zero byte; without it the string would
  // end after four bytes.
  write(src / "assets/font.woff2", std::string("wOF2\0\1\2", 7));

  // Two runs over the same folder must give identical output.
  ASSERT_EQ(run_tool(src, dir / "a.cpp"), 0);
  ASSERT_EQ(run_tool(src, dir / "b.cpp"), 0);
  const std::string a = read(dir / "a.cpp");
  EXPECT_EQ(a, read(dir / "b.cpp"));

  // Keys sorted by their bytes, and the script's hash among the global ones.
  auto at = [&](const char* key) { return a.find(std::string("{\"") + key + "\""); };
  // A key that is not found gives npos, the largest position, so it fails when it stands on the
  // left.
  EXPECT_LT(at("/assets/app.js"), at("/assets/font.woff2"));
  EXPECT_LT(at("/assets/font.woff2"), at("/assets/z.css"));
  EXPECT_LT(at("/assets/z.css"), at("/index.html"));
  EXPECT_LT(at("/index.html"), at("/licenses/README.txt"));
  EXPECT_NE(a.find(sha256_source("console.log('app')\n")), std::string::npos);

  // A page that already holds the placeholder is refused, and so is an
  // empty folder; nothing is written for either.
  write(src / "evil.html", "<p>" + std::string(kStyleNoncePlaceholder));
  // This folder was accepted before evil.html was added, so the page alone is the reason for the
  // refusal.
  EXPECT_NE(run_tool(src, dir / "c.cpp"), 0);
  EXPECT_FALSE(fs::exists(dir / "c.cpp"));
  fs::create_directories(dir / "empty");
  EXPECT_NE(run_tool(dir / "empty", dir / "d.cpp"), 0);
  EXPECT_FALSE(fs::exists(dir / "d.cpp"));
}
