/*
 * Runs the folder preview end to end on real temporary folders: a scan lists the PDFs, then each
 * listed PDF is identified and handed to a callback together with its result. The callback turns
 * every result into one line of text in a Seen, so a single comparison checks which files were
 * identified, how each ended and in what order. Two tests call the scan and identify steps
 * directly, to check how a missing folder and a stopped pool are reported.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sync/preview.h"
#include "support/temp_dir.h"

using namespace mo::sync;
using mo::pdf::PdfLimits;
using mo::pdf::PdfReaderProgram;
using mo::testing::TempDir;
using mo::testing::write_file;

namespace {

// "path: matched arxiv:…" / "path: error …" for each PDF identified, in order.
struct Seen {
  std::vector<std::string> lines;
  void operator()(const ScannedFile& f, const PreviewIdentifyOutput& out) {
    std::string line = f.path + ": ";
    // The order of these tests matters: out is the task's own outcome and *out the
    // identification's, so each layer is dereferenced only once the one above it is known to hold
    // a value.
    if (!out) line += "task failed";
    else if (!*out) line += "error " + (*out).error().text;
    else if ((*out)->outcome.kind == IdOutcome::Kind::Matched) line += "matched " + (*out)->outcome.ids[0].value;
    else line += "other";
    lines.push_back(line);
  }
};

PreviewScanOutput run(mo::BlockingPool& pool, const std::filesystem::path& folder, Seen& seen,
                      ScanLimits limits = {}) {
  return run_preview_tasks(pool, folder, limits, PdfLimits{}, PdfReaderProgram{MO_PDF_READER_PATH}, {},
                           [&](const ScannedFile& f, const PreviewIdentifyOutput& o) { seen(f, o); });
}

TEST(Preview, OnlyScannedPdfsAreIdentifiedInPathOrder) {
  mo::BlockingPool pool(2);
  TempDir dir;
  write_file(dir / "notes.txt", "x");
  Seen none;
  auto scan = run(pool, dir.path(), none);
  ASSERT_TRUE(scan && *scan);
  EXPECT_TRUE((*scan)->files.empty());
  EXPECT_TRUE(none.lines.empty());

  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub" / "2302.00002.pdf", "");
  write_file(dir / "2301.00001.pdf", "");
  write_file(dir / "2303.00003.pdf", std::string(200, 'x'));  // over the scan's limit
  TempDir outside;
  write_file(outside / "2304.00004.pdf", "");
  std::filesystem::create_symlink(outside / "2304.00004.pdf", dir / "link.pdf");
  Seen seen;
  scan = run(pool, dir.path(), seen, ScanLimits{.max_file_bytes = 100});
  ASSERT_TRUE(scan && *scan);
  // The two are 2303.00003.pdf, at 200 bytes against a limit of 100, and link.pdf, whose target
  // lies outside the folder.
  EXPECT_EQ((*scan)->skipped.size(), 2u);
  // The PDFs are empty, so the ids can only come from their names. The file in sub was written
  // first but comes second, as "2" sorts before "s".
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"2301.00001.pdf: matched 2301.00001",
                                                  "sub/2302.00002.pdf: matched 2302.00002"}));
}

TEST(Preview, AFolderGoneBeforeTheScanIsTheScansError) {
  mo::BlockingPool pool(1);
  TempDir dir;
  std::filesystem::create_directory(dir / "gone");
  std::filesystem::remove(dir / "gone");
  auto scan = preview_scan_blocking(pool, dir / "gone", {}).wait();
  ASSERT_TRUE(scan && *scan);
  // This result is one layer deeper than what run() returns, so the scan's own error sits under
  // two dereferences.
  ASSERT_FALSE(**scan);
  EXPECT_EQ((**scan).error(), std::errc::no_such_file_or_directory);
}

TEST(Preview, APdfDeletedBeforeItsTurnIsAnIoErrorAndTheNextFollows) {
  mo::BlockingPool pool(2);
  TempDir dir;
  for (const char* name : {"2301.00001.pdf", "2302.00002.pdf", "2303.00003.pdf"}) write_file(dir / name, "");
  Seen seen;
  auto scan = run_preview_tasks(pool, dir.path(), {}, {}, {}, {},
                                [&](const ScannedFile& f, const PreviewIdentifyOutput& o) {
                                  seen(f, o);
                                  // By now the scan has listed all three files, so the second is
                                  // still tried and fails when it is opened. This needs the
                                  // callback to finish before that file is read, even with two
                                  // workers in the pool.
                                  if (f.path == "2301.00001.pdf") std::filesystem::remove(dir / "2302.00002.pdf");
                                });
  ASSERT_TRUE(scan && *scan);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"2301.00001.pdf: matched 2301.00001",
                                                  "2302.00002.pdf: error No such file or directory",
                                                  "2303.00003.pdf: matched 2303.00003"}));
}

TEST(Preview, APoolThatTakesNoMoreWorkAnswersAtOnce) {
  mo::BlockingPool pool(1);
  pool.shutdown();
  // The path does not exist either, so the error text shows that the pool's refusal came first.
  auto out = preview_identify_blocking(pool, "/nonexistent.pdf", {}).wait();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text, "the blocking pool is shutting down");
}

}  // namespace
