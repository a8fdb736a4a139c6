// An upgraded library's full-text index is rebuilt after the opening, in
// steps: the library opens at once, searches answer as the plain statement
// all along (the old table serves them until the new one is in place), saves
// and removals during the build are kept, and the rebuild resumes after a
// stop or a kill at any moment. With too little room on the disk it waits
// and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/app/core.h"
#include "core/app/environment.h"
#include "core/app/deferred_work_task.h"
#include "core/base/clock.h"
#include "core/base/fd.h"
#include "core/base/test_hook.h"
#include "core/offline/search.h"
#include "core/store/deferred_work.h"
#include "core/store/fulltext.h"
#include "core/store/kv.h"
#include "core/store/papers.h"
#include "core/store/store.h"
#include "reference/old_schemas.h"
#include "reference/plain_search.h"
#include "support/eventually.h"
#include "support/fake_notifier.h"
#include "support/held_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::store;
using mo::testing::TempDir;

namespace {

// Words the papers are made of: short and long, shared stems, accents,
// other scripts, numbers; many begin with the same letter.
const std::vector<std::string>& rebuild_vocabulary() {
  static const std::vector<std::string> words = {
      "tensor", "tensors", "temporal", "teacher", "teaching", "tea", "t", "a", "graph",
      "graphs", "network", "networking", "net", "neural", "café", "Über", "naïve", "résumé",
      "Москва", "данные", "数据", "学习", "x", "xylophone", "2024", "42", "alpha", "beta",
      "gamma", "the", "of", "and", "theory", "therefore", "thermal", "quantum", "quark",
      "zebra", "zz", "model", "models", "modelling", "learning", "learned", "deep", "depth"};
  return words;
}

struct PaperText {
  int64_t id = 0;
  std::string title, authors, abstract;
  std::vector<offline::MarkdownSection> sections;
};

PaperText make_paper(int64_t id, std::mt19937& rng) {
  const auto& w = rebuild_vocabulary();
  std::uniform_int_distribution<size_t> pick(0, w.size() - 1);
  auto phrase = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + w[pick(rng)];
    return s;
  };
  PaperText p;
  p.id = id;
  p.title = "Paper " + std::to_string(id) + " " + phrase(3);
  p.authors = phrase(2);
  p.abstract = phrase(12);
  const size_t sections = std::uniform_int_distribution<size_t>(0, 6)(rng);
  for (size_t s = 0; s < sections; ++s)
    p.sections.push_back({phrase(2), phrase(20 + 10 * s), static_cast<uint64_t>(s * 100)});
  return p;
}

void write_papers(sql::Connection& c, const std::vector<PaperText>& papers) {
  auto tx = sql::Transaction::begin(c);
  ASSERT_TRUE(tx);
  for (const PaperText& p : papers) {
    auto st = c.prepare("INSERT OR REPLACE INTO papers(id, title) VALUES (?1, ?2)");
    ASSERT_TRUE(st && st->bind_all(p.id, p.title) && st->run());
    ASSERT_TRUE(insert_paper_fts_rows(c, p.id, p.title, p.authors, p.abstract, p.sections));
  }
  ASSERT_TRUE(tx->commit());
}

// A library as the previous version leaves it: schema version 8, its
// full-text table with the prefix indexes of that version (a new library
// of that version made it so), its rows written by the store's own writer.
void write_version_eight_papers(const std::filesystem::path& dir,
                                const std::vector<PaperText>& papers) {
  std::filesystem::create_directories(dir);
  auto c = sql::Connection::open((dir / "morsella.db").string());
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL"));
  EXPECT_TRUE(make_version_eight_schema(*c));
  write_papers(*c, papers);
}

std::vector<PaperText> make_papers(int papers, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<PaperText> out;
  for (int i = 1; i <= papers; ++i) out.push_back(make_paper(i, rng));
  return out;
}

std::vector<PaperText> write_version_eight_library(const std::filesystem::path& dir, int papers,
                                                   uint32_t seed) {
  auto out = make_papers(papers, seed);
  write_version_eight_papers(dir, out);
  return out;
}

// A library as schema version 3 left it (before the row map and the prefix
// indexes): its first three migrations, and the full-text rows written with
// that version's own statements: a paper's rows deleted by its id, then
// added with the rowids FTS5 hands out; each paper saved (a bundle). The
// papers are written in order, then `removed` are removed.
void write_version_three_papers(const std::filesystem::path& dir,
                                const std::vector<PaperText>& papers,
                                const std::vector<int64_t>& removed = {}) {
  std::filesystem::create_directories(dir);
  auto c = sql::Connection::open((dir / "morsella.db").string());
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL"));
  EXPECT_TRUE(run_migrations(*c, migrations().subspan(0, 3)));
  auto tx = sql::Transaction::begin(*c);
  EXPECT_TRUE(tx);
  auto run = [&](const char* q, auto... args) {
    auto st = c->prepare(q);
    EXPECT_TRUE(st && st->bind_all(args...) && st->run()) << q;
  };
  for (const PaperText& p : papers) {
    run("INSERT OR REPLACE INTO papers(id, title) VALUES (?1, ?2)", p.id, p.title);
    run("INSERT OR IGNORE INTO bundles(paper_id, state) VALUES (?1, 'ready')", p.id);
    run("DELETE FROM paper_fts WHERE paper_id = ?1", p.id);
    run("INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, section_index, "
        "section_start) VALUES (?1, ?2, ?3, '', '', ?4, -1, 0)",
        p.title, p.authors, p.abstract, p.id);
    int64_t index = 0;
    for (const auto& sec : p.sections)
      run("INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, "
          "section_index, section_start) VALUES ('', '', '', ?1, ?2, ?3, ?4, ?5)",
          sec.heading, sec.body, p.id, index++, static_cast<int64_t>(sec.start));
  }
  for (int64_t id : removed) {
    run("DELETE FROM paper_fts WHERE paper_id = ?1", id);
    run("DELETE FROM bundles WHERE paper_id = ?1", id);
  }
  EXPECT_TRUE(tx->commit());
}

// Paper 2 is saved twice and paper 5 removed, so that rowids have gaps and
// do not follow the paper ids.
std::vector<PaperText> write_version_three_library(const std::filesystem::path& dir, int papers,
                                                   uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<PaperText> out;
  for (int i = 1; i <= papers; ++i) out.push_back(make_paper(i, rng));
  if (papers >= 5) out.push_back(make_paper(2, rng));
  write_version_three_papers(dir, out, papers >= 5 ? std::vector<int64_t>{5} : std::vector<int64_t>{});
  return out;
}

using FtsRow = std::tuple<int64_t, int64_t, int64_t, std::string, std::string>;

// Every full-text row: rowid, paper, section, title and body.
std::vector<FtsRow> fts_rows_of(sql::Connection& c, const char* table = "paper_fts") {
  std::vector<FtsRow> rows;
  auto st = c.prepare(std::string("SELECT rowid, paper_id, section_index, title, body FROM ") +
                      table + " ORDER BY rowid");
  EXPECT_TRUE(st);
  while (st && *st->step())
    rows.emplace_back(*st->get_i64(0), *st->get_i64(1), *st->get_i64(2), *st->get_text(3),
                      *st->get_text(4));
  return rows;
}

std::vector<FtsRow> fts_rows(LibraryStore& s, const char* table = "paper_fts") {
  return s.with([&](sql::Connection& c) { return fts_rows_of(c, table); });
}

// The full-text index's own pages: what a rebuild would rewrite.
std::vector<std::pair<int64_t, std::string>> fts_index_blocks(sql::Connection& c) {
  std::vector<std::pair<int64_t, std::string>> blocks;
  auto st = c.prepare("SELECT id, hex(block) FROM paper_fts_data ORDER BY id");
  EXPECT_TRUE(st);
  while (st && *st->step()) blocks.emplace_back(*st->get_i64(0), *st->get_text(1));
  return blocks;
}

// The row map against the rows: (rowid, paper, section) of each.
std::vector<std::tuple<int64_t, int64_t, int64_t>> row_map(LibraryStore& s, const char* q) {
  return s.with([&](sql::Connection& c) {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> rows;
    auto st = c.prepare(q);
    EXPECT_TRUE(st);
    while (st && *st->step()) rows.emplace_back(*st->get_i64(0), *st->get_i64(1), *st->get_i64(2));
    return rows;
  });
}

int64_t version_of(LibraryStore& s) {
  return *s.with([](sql::Connection& c) { return c.pragma_i64("user_version"); });
}

std::string table_sql(LibraryStore& s, const std::string& name) {
  return s.with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
    EXPECT_TRUE(st && st->bind(1, name));
    if (!st || !*st->step()) return std::string();
    std::string sql = *st->get_text(0);
    std::erase(sql, '"');
    return sql;
  });
}

bool has_table(LibraryStore& s, const std::string& name) { return !table_sql(s, name).empty(); }

// FTS5's own check of a table's index against its rows, and SQLite's of the file.
void expect_sound(LibraryStore& s) {
  s.with([&](sql::Connection& c) {
    EXPECT_TRUE(c.exec("INSERT INTO paper_fts(paper_fts) VALUES ('integrity-check')"));
    auto st = c.prepare("PRAGMA integrity_check");
    EXPECT_TRUE(st && *st->step());
    EXPECT_EQ(*st->get_text(0), "ok");
    return 0;
  });
  if (has_table(s, "paper_fts_next"))
    s.with([&](sql::Connection& c) {
      EXPECT_TRUE(c.exec("INSERT INTO paper_fts_next(paper_fts_next) VALUES ('integrity-check')"));
      return 0;
    });
  // The room kept for the build goes back with it.
  if (!has_table(s, "paper_fts_next")) {
    const std::string reserve =
        s.with([](sql::Connection& c) { return c.filename(); }) + "-room";
    EXPECT_FALSE(std::filesystem::exists(reserve)) << "the build's reserve was kept";
  }
}

// The search against the plain statement: rows, order, scores to the bit,
// excerpts, at three limits.
void expect_searches_as_plain(LibraryStore& s) {
  for (const char* q : {"t", "a", "te", "ten", "tensor", "graph networks", "net", "cafe", "uber",
                        "Москва", "数据", "x", "zz", "the theory", "deep learning model", "4",
                        "paper 7", "nothing-like-this"}) {
    for (uint64_t limit : {1u, 30u, 100u}) {
      auto ours = offline::offline_search_blocking(s, q, limit);
      auto plain = offline::plain_statement_search(s, q, limit);
      ASSERT_TRUE(ours) << q << ": " << ours.error().display();
      ASSERT_TRUE(plain) << q << ": " << plain.error().display();
      EXPECT_EQ(*ours, *plain) << q << " limit " << limit;
    }
  }
}

using State = DeferredStep::State;
using Stage = DeferredJob::Stage;

// A budget of about `rows` of the test's rows a step.
constexpr int64_t rows_budget(int64_t rows) { return rows * 400; }

DeferredStep step(LibraryStore& s, int64_t budget) {
  auto done = deferred_work_step(s, budget);
  EXPECT_TRUE(done) << (done ? "" : done.error().display());
  return done ? *done : DeferredStep{};
}

// The jobs of the record as it is stored (the look changes nothing).
std::vector<DeferredJob> jobs_of(LibraryStore& s) {
  auto record = read_deferred_work(s);
  EXPECT_TRUE(record) << (record ? "" : record.error().display());
  if (!record) return {};
  EXPECT_FALSE(record->unreadable) << *record->unreadable;
  return record->jobs;
}

bool pending(LibraryStore& s) { return !jobs_of(s).empty(); }

// What the next step works on.
LaterWork next_work(LibraryStore& s) {
  auto jobs = jobs_of(s);
  return jobs.empty() ? LaterWork::None : jobs.front().work;
}

// A version-8 library of `papers` papers written in a folder of its own and
// opened: its work after the opening still to do. (The store is null when
// it does not open.)
struct OpenedLibrary {
  TempDir dir;
  StorePtr store;
};

std::unique_ptr<OpenedLibrary> open_version_eight(int papers, uint32_t seed) {
  auto out = std::make_unique<OpenedLibrary>();
  write_version_eight_library(out->dir / "data", papers, seed);
  if (auto opened = open_store(out->dir / "data")) out->store = std::move(*opened);
  return out;
}

// Steps until no work is left; the last step's state.
State finish(LibraryStore& s, int64_t budget) {
  DeferredStep p;
  int steps = 0;
  do {
    p = step(s, budget);
    if (++steps >= 100000) {
      ADD_FAILURE() << "the work did not end";
      break;
    }
  } while (p.state == State::Working);
  return p.state;
}

std::string newest_fts_sql() {
  TempDir fresh;
  auto s = open_store(fresh.path());
  EXPECT_TRUE(s);
  return s ? table_sql(**s, "paper_fts") : "";
}

}  // namespace

TEST(IndexRebuild, AVersionEightLibraryOpensAtOnceAndIsRebuiltInSteps) {
  TempDir dir;
  write_version_eight_library(dir.path(), 60, 11);
  std::vector<FtsRow> expected;
  {
    auto opened = open_store(dir.path());
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    // Opened without the rebuild: the old table as it was, nothing built yet.
    EXPECT_EQ(version_of(s), 8);
    EXPECT_EQ(table_sql(s, "paper_fts").find("'1 2 3'"), std::string::npos);
    EXPECT_FALSE(has_table(s, "paper_fts_next"));
    EXPECT_TRUE(pending(s));
    expect_searches_as_plain(s);

    // A few steps, with saves and removals between them: a re-saved paper
    // (rows already copied), a removed one, a new one.
    EXPECT_EQ(step(s, rows_budget(25)).stage, Stage::Start);  // the new table
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step(s, rows_budget(25)).state, State::Working);
    std::mt19937 rng(5);
    PaperText resaved = make_paper(3, rng);
    ASSERT_TRUE(reindex_paper_fts(s, 3, resaved.title, resaved.authors, resaved.abstract,
                                  resaved.sections));
    ASSERT_TRUE(delete_paper_fts(s, 4));
    ASSERT_TRUE(delete_paper_fts(s, 59));  // not copied yet
    PaperText added = make_paper(500, rng);
    ASSERT_TRUE(reindex_paper_fts(s, 500, added.title, added.authors, added.abstract,
                                  added.sections));
    expect_searches_as_plain(s);
    EXPECT_EQ(step(s, rows_budget(25)).state, State::Working);
    expect_sound(s);
    expected = fts_rows(s);
  }  // the program stops half way

  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().display();
  LibraryStore& s = **opened;
  EXPECT_EQ(version_of(s), 8);
  EXPECT_TRUE(has_table(s, "paper_fts_next"));
  EXPECT_EQ(fts_rows(s), expected);
  int steps = 0;
  DeferredStep p;
  do {
    p = step(s, rows_budget(25));
    ASSERT_LT(++steps, 1000);
    if (steps == 2) {
      // Removed after it was copied, once more.
      ASSERT_TRUE(delete_paper_fts(s, 10));
      std::erase_if(expected, [](const FtsRow& r) { return std::get<1>(r) == 10; });
      expect_searches_as_plain(s);
    }
    if (p.stage == Stage::DropOld) {
      // The old table's rows go while searches read the new one.
      expect_searches_as_plain(s);
    }
  } while (p.state == State::Working);
  ASSERT_EQ(p.state, State::Done);

  // The newest schema, every row with its rowid, no trace of the build.
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  EXPECT_FALSE(has_table(s, "paper_fts_next_forget"));
  EXPECT_FALSE(has_table(s, "paper_fts_old"));
  EXPECT_EQ(fts_rows(s), expected);
  EXPECT_FALSE(pending(s));
  EXPECT_EQ(*kv_get(s, kKeyDeferredWork), std::nullopt);
  expect_sound(s);
  expect_searches_as_plain(s);
  // Saves and removals go on as in any library.
  ASSERT_TRUE(delete_paper_fts(s, 11));
  EXPECT_TRUE(offline::offline_search_blocking(s, "Paper 11", 5)->empty() ||
              offline::offline_search_blocking(s, "Paper 11", 5)->front().paper_id != 11);
  EXPECT_EQ(step(s, rows_budget(25)).state, State::Done);  // nothing pending any more
}

namespace {

// The row map against the rows: every entry names a row as it is, and a row
// it does not name is one of those still waiting to be mapped.
void expect_map_sound(LibraryStore& s) {
  auto rows = row_map(s, "SELECT rowid, paper_id, section_index FROM paper_fts ORDER BY rowid");
  auto mapped = row_map(s, "SELECT id, paper_id, section_index FROM paper_fts_rows ORDER BY id");
  auto unmapped = s.with([](sql::Connection& c) { return unmapped_rows(c); });
  ASSERT_TRUE(unmapped);
  decltype(rows) stray, missing;
  std::set_difference(mapped.begin(), mapped.end(), rows.begin(), rows.end(),
                      std::back_inserter(stray));
  EXPECT_TRUE(stray.empty()) << "the map names " << stray.size() << " rows that are not so";
  std::set_difference(rows.begin(), rows.end(), mapped.begin(), mapped.end(),
                      std::back_inserter(missing));
  for (const auto& [id, paper, section] : missing)
    EXPECT_TRUE(*unmapped && id >= (*unmapped)->first && id <= (*unmapped)->last)
        << "row " << id << " of paper " << paper << " is neither mapped nor waiting";
}

// The rows each paper should have: (section, title, body), by paper.
using PaperRows = std::map<int64_t, std::vector<std::tuple<int64_t, std::string, std::string>>>;

PaperRows rows_by_paper(const std::vector<FtsRow>& rows) {
  PaperRows out;
  for (const auto& [rowid, paper, section, title, body] : rows)
    out[paper].emplace_back(section, title, body);
  return out;
}

// The work run by another process in steps of `budget`, held at the second
// time it reaches `point` and killed there.
void kill_held_rebuild(const std::filesystem::path& data, std::string_view point, int64_t budget) {
  mo::testing::HeldProcess helper(
      mo::testing::core_hold_program(),
      {"--data", data.string(), "--hold-at", std::string(point), "--hold-count", "2",
       "deferred-work", std::to_string(budget)});
  ASSERT_TRUE(helper.started());
  ASSERT_TRUE(helper.wait_for_line("held at " + std::string(point))) << helper.output();
  helper.kill();
}

void resave(LibraryStore& s, PaperRows& model, const PaperText& p) {
  ASSERT_TRUE(reindex_paper_fts(s, p.id, p.title, p.authors, p.abstract, p.sections));
  auto& rows = model[p.id];
  rows = {{-1, p.title, ""}};
  for (size_t i = 0; i < p.sections.size(); ++i)
    rows.emplace_back(int64_t(i), "", p.sections[i].body);
}

}  // namespace

// A library from before the row map (schema version 3) opens without
// reading its rows (the map is filled after the opening, in steps) and
// with its full-text table as it was (no prefix index rebuilt inside the
// opening). It answers as the plain statement on that table, keeps the
// saves and removals made while the map is filled and while the new table
// is built, survives kills in the middle of both and ends at the newest
// schema.
TEST(IndexRebuild, AVersionThreeLibraryOpensWithoutRebuildingItsIndex) {
  TempDir dir;
  const auto data = dir / "data";
  write_version_three_library(data, 70, 23);
  std::vector<FtsRow> expected;
  std::vector<std::pair<int64_t, std::string>> blocks;
  std::string old_sql;
  {
    auto c = sql::Connection::open((data / "morsella.db").string());
    ASSERT_TRUE(c);
    expected = fts_rows_of(*c);
    blocks = fts_index_blocks(*c);
  }
  ASSERT_GT(expected.size(), 100u);
  PaperRows model = rows_by_paper(expected);
  std::mt19937 rng(31);
  {
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    EXPECT_EQ(version_of(s), 7);  // the listing's index comes after the opening too
    EXPECT_FALSE(has_table(s, "papers_listing"));
    EXPECT_TRUE(pending(s));
    EXPECT_EQ(table_sql(s, "paper_fts").find("prefix"), std::string::npos) << table_sql(s, "paper_fts");
    EXPECT_FALSE(has_table(s, "paper_fts_next"));
    EXPECT_TRUE(s.with([&](sql::Connection& c) { return fts_index_blocks(c) == blocks; }))
        << "the index was rewritten inside the opening";
    EXPECT_EQ(fts_rows(s), expected);
    // No row was read for the map: every one waits for the background.
    EXPECT_TRUE(row_map(s, "SELECT id, paper_id, section_index FROM paper_fts_rows").empty());
    expect_map_sound(s);
    expect_sound(s);
    expect_searches_as_plain(s);

    // Saves and removals before any row is mapped: paper 1 saved again,
    // paper 2 (saved twice in the old library) removed.
    resave(s, model, make_paper(1, rng));
    ASSERT_TRUE(delete_paper_fts(s, 2));
    model.erase(2);
    EXPECT_EQ(rows_by_paper(fts_rows(s)), model);
    expect_map_sound(s);
    expect_searches_as_plain(s);
    // The listing's index and the categories come first.
    EXPECT_EQ(step(s, rows_budget(25)).work, LaterWork::Whole);
    EXPECT_TRUE(has_table(s, "papers_listing"));
    EXPECT_EQ(step(s, rows_budget(25)).work, LaterWork::Categories);
    EXPECT_EQ(step(s, rows_budget(25)).work, LaterWork::RowMap);
    expect_map_sound(s);
  }  // the program stops while rows are being mapped

  // Killed inside a later batch of the map.
  kill_held_rebuild(data, kHookDeferredMap, rows_budget(25));
  // And at a moment no one chooses, just after one of the next batches.
  {
    std::random_device seed_source;
    const uint32_t seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 when(seed);
    const auto nth = std::to_string(std::uniform_int_distribution<int>(1, 3)(when));
    const auto after_us = std::to_string(std::uniform_int_distribution<int>(0, 1000)(when));
    mo::testing::HeldProcess helper(mo::testing::core_hold_program(),
                                    {"--data", data.string(), "deferred-work",
                                     std::to_string(rows_budget(25)),
                                     std::string(kHookDeferredMap), nth, after_us});
    ASSERT_TRUE(helper.started());
    // Killed by its own hand; on a busy machine it may also have finished first.
    const int code = helper.wait();
    EXPECT_TRUE(code == -1 || code == 0) << code << helper.output();
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(rows_by_paper(fts_rows(**opened)), model);
    expect_map_sound(**opened);
    if (code == 0) {  // nothing left to interrupt
      EXPECT_EQ(version_of(**opened), 9);
      expect_sound(**opened);
      return;
    }
  }

  {
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    EXPECT_EQ(rows_by_paper(fts_rows(s)), model);
    expect_map_sound(s);
    // Saves, removals and steps of every size, mixed at random until the
    // map is whole: a paper's rows may be mapped, waiting, or some of each.
    std::uniform_int_distribution<int> what(0, 3);
    std::uniform_int_distribution<int64_t> paper(1, 80), rows(1, 40);
    int mapping_steps = 0;
    // (The helper killed at a moment no one chose may have gone on past
    // the map, and past the new table's start, before it died.)
    for (bool whole = next_work(s) != LaterWork::RowMap; !whole;) {
      switch (what(rng)) {
        case 0: {
          const int64_t id = paper(rng);
          ASSERT_TRUE(delete_paper_fts(s, id));
          model.erase(id);
          break;
        }
        case 1: resave(s, model, make_paper(paper(rng), rng)); break;
        default: {
          ASSERT_EQ(step(s, rows_budget(rows(rng))).state, State::Working);
          whole = next_work(s) != LaterWork::RowMap;
          ASSERT_LT(++mapping_steps, 1000);
        }
      }
      ASSERT_EQ(rows_by_paper(fts_rows(s)), model);
      expect_map_sound(s);
    }
    // The map names every row; the new table is started.
    EXPECT_EQ(row_map(s, "SELECT id, paper_id, section_index FROM paper_fts_rows ORDER BY id"),
              row_map(s, "SELECT rowid, paper_id, section_index FROM paper_fts ORDER BY rowid"));
    EXPECT_FALSE(*s.with([](sql::Connection& c) { return unmapped_rows(c); }));
    ASSERT_EQ(next_work(s), LaterWork::FullText);
    if (jobs_of(s).at(0).stage == Stage::Start) {
      EXPECT_EQ(step(s, rows_budget(30)).stage, Stage::Start);
    }
    EXPECT_TRUE(has_table(s, "paper_fts_next"));
    expect_sound(s);
    expect_searches_as_plain(s);

    // Saves and removals while the new table is built.
    EXPECT_EQ(step(s, rows_budget(30)).stage, Stage::Copy);
    EXPECT_EQ(step(s, rows_budget(30)).stage, Stage::Copy);
    ASSERT_TRUE(delete_paper_fts(s, 3));   // copied already
    ASSERT_TRUE(delete_paper_fts(s, 66));  // not copied yet
    PaperText added = make_paper(700, rng);
    ASSERT_TRUE(reindex_paper_fts(s, 700, added.title, added.authors, added.abstract,
                                  added.sections));
    EXPECT_EQ(step(s, rows_budget(30)).state, State::Working);
    expect_searches_as_plain(s);
    expect_sound(s);
    expected = fts_rows(s);
    // New rows take rowids above every row the old library had.
    int64_t first_added = INT64_MAX, last_other = 0;
    for (const FtsRow& r : expected) {
      if (std::get<1>(r) == 700) first_added = std::min(first_added, std::get<0>(r));
      else if (std::get<1>(r) <= 70) last_other = std::max(last_other, std::get<0>(r));
    }
    EXPECT_GT(first_added, last_other);
  }  // the program stops half way

  // Killed in the middle of a later batch.
  kill_held_rebuild(data, kHookDeferredCopy, rows_budget(30));

  auto opened = open_store(data);
  ASSERT_TRUE(opened) << opened.error().display();
  LibraryStore& s = **opened;
  EXPECT_EQ(version_of(s), 8);
  EXPECT_TRUE(has_table(s, "paper_fts_next"));
  EXPECT_EQ(fts_rows(s), expected);
  expect_sound(s);
  expect_searches_as_plain(s);
  ASSERT_EQ(finish(s, rows_budget(30)), State::Done);
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  EXPECT_EQ(fts_rows(s), expected);
  expect_sound(s);
  expect_searches_as_plain(s);
}

// For a library of the previous version, and for one from before the row
// map (whose rows are mapped first).
TEST(IndexRebuild, TheCoreIsReadyBeforeTheRebuildWhichRunsInTheBackground) {
  for (auto* write : {&write_version_eight_library, &write_version_three_library}) {
    TempDir dir;
    write(dir / "data", 40, 3);
    SCOPED_TRACE(write == &write_version_eight_library ? "version 8" : "version 3");
    auto clock = std::make_shared<ManualClock>();
    clock->set_auto_advance(true);
    auto notifier = std::make_shared<mo::testing::RecordingNotifier>();
    app::CoreConfig config;
    config.environment = app::production_environment();
    config.data_dir = dir / "data";
    config.clock = clock;
    config.notifier = notifier;
    auto opened = app::open_core(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    app::Core& core = **opened;
    // Ready, answering, and not rebuilt.
    EXPECT_EQ(version_of(*core.store), write == &write_version_eight_library ? 8 : 7);
    EXPECT_FALSE(has_table(*core.store, "paper_fts_next"));
    expect_searches_as_plain(*core.store);
    const auto rows = fts_rows(*core.store);

    mo::testing::StderrCapture log;
    core.keep_background_task(core.spawn("index rebuild", [&core](std::stop_token stop) {
      app::deferred_work_task(core, stop);
    }));
    ASSERT_TRUE(mo::testing::eventually([&] { return version_of(*core.store) == 9; }));
    EXPECT_TRUE(mo::testing::eventually(
        [&] { return log.count("the search index is up to date") == 1; }))
        << log.text();
    EXPECT_EQ(fts_rows(*core.store), rows);
    EXPECT_EQ(row_map(*core.store, "SELECT id, paper_id, section_index FROM paper_fts_rows ORDER BY id"),
              row_map(*core.store, "SELECT rowid, paper_id, section_index FROM paper_fts ORDER BY rowid"));
    // The categories of the papers from before they were kept are worked out too.
    EXPECT_FALSE(pending(*core.store));
    if (write == &write_version_three_library) {
      EXPECT_EQ(row_map(*core.store, "SELECT id, 0, 0 FROM papers WHERE categories IS NULL"),
                (std::vector<std::tuple<int64_t, int64_t, int64_t>>{}));
    }
    expect_searches_as_plain(*core.store);
    EXPECT_EQ(notifier->count(), 0u);
    core.shutdown();
  }
}

// The rebuild killed (SIGKILL, as a crash or a power cut ends it) at chosen
// points and at moments no one chooses: early, late, in the swap, while the
// old table is emptied, inside its last step and inside the checkpoints.
// After every kill the library opens with every row, answers as the plain
// statement, and the rebuild carries on from where it was.
TEST(IndexRebuild, KillsAnywhereInTheRebuildLoseNothingAndItResumes) {
  TempDir dir;
  const auto data = dir / "data";
  write_version_eight_library(data, 90, 7);
  std::vector<FtsRow> expected;
  {
    auto s = open_store(data);
    ASSERT_TRUE(s);
    expected = fts_rows(**s);
  }
  // One row a step, so that the steps can be counted.
  const int64_t budget = 1;
  std::random_device seed_source;
  const uint32_t seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto between = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, std::max(lo, hi))(rng);
  };

  // Rows the helper has left to copy, from where the record says it is.
  auto copies_left = [&]() -> int64_t {
    auto s = open_store(data);
    EXPECT_TRUE(s);
    if (!s) return 0;
    const auto jobs = jobs_of(**s);
    if (jobs.empty() || jobs[0].work != LaterWork::FullText) return 0;
    if (jobs[0].stage == Stage::Start || !jobs[0].after) return int64_t(expected.size());
    if (jobs[0].stage != Stage::Copy) return 0;
    return std::ranges::count_if(fts_rows(**s),
                                 [&](const FtsRow& r) { return std::get<0>(r) > *jobs[0].after; });
  };
  struct Kill {
    std::string what;
    std::string hold_at;              // held there (the Nth time), then killed
    std::string die_at;               // or killed a moment after it (the Nth time)
    std::function<int64_t(int64_t)> nth;  // N from the copies left
    int64_t after_us = 0;             // the moment, for die_at
  };
  const std::string copy(kHookDeferredCopy), ck(kHookDeferredCheckpoint);
  // In this order, so that each one still finds the work it is meant to
  // interrupt: only the last one may let the rebuild finish first.
  const std::vector<Kill> kills = {
      {"early batch", copy, "", [](int64_t) { return 1; }},
      {"inside an early checkpoint", "", ck, [](int64_t) { return 2; }, between(0, 300)},
      {"inside a merge", std::string(kHookDeferredMerge), "", [](int64_t) { return 2; }},
      {"at a random moment", "", copy, [&](int64_t left) { return between(3, left / 2); },
       between(0, 1000)},
      {"late batch", copy, "", [&](int64_t left) { return between(left - 2, left - 1); }},
      {"while the whole copy is counted", std::string(kHookDeferredCount), "",
       [](int64_t) { return 1; }},
      {"inside the swap", std::string(kHookDeferredSwap), "", [](int64_t) { return 1; }},
      {"while the old table is emptied", std::string(kHookDeferredDrop), "",
       [&](int64_t) { return between(1, 60); }},
      {"inside the last step", std::string(kHookDeferredEnd), "", [](int64_t) { return 1; }},
      {"inside the last checkpoint", "", std::string(kHookDeferredLastCheckpoint),
       [](int64_t) { return 1; }, between(0, 300)},
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.what);
    const int64_t left = copies_left();
    std::vector<std::string> args = {"--data", data.string()};
    const std::string nth = std::to_string(std::max<int64_t>(1, k.nth(left)));
    if (!k.hold_at.empty()) args.insert(args.end(), {"--hold-at", k.hold_at, "--hold-count", nth});
    args.insert(args.end(), {"deferred-work", std::to_string(budget)});
    if (!k.die_at.empty()) args.insert(args.end(), {k.die_at, nth, std::to_string(k.after_us)});
    mo::testing::HeldProcess helper(mo::testing::core_hold_program(), args);
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(helper.wait_for_line("working")) << helper.output();
    if (!k.hold_at.empty()) {
      ASSERT_TRUE(helper.wait_for_line("held at " + k.hold_at)) << helper.output();
      helper.kill();
    } else {
      // Killed by its own hand; it may also have finished first.
      const int code = helper.wait();
      EXPECT_TRUE(code == -1 || code == 0) << code << helper.output();
    }

    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    EXPECT_EQ(fts_rows(s), expected);
    expect_sound(s);
    expect_searches_as_plain(s);
    if (version_of(s) == 9) {
      EXPECT_FALSE(has_table(s, "paper_fts_next"));
      EXPECT_FALSE(has_table(s, "paper_fts_old"));
      EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
      EXPECT_FALSE(pending(s));
    } else {
      EXPECT_NE(k.what, "inside the last checkpoint");  // the last step had committed
      EXPECT_TRUE(pending(s));
    }
  }
  // The rebuild ends wherever the kills left it.
  auto opened = open_store(data);
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  EXPECT_EQ(finish(s, rows_budget(20)), State::Done);
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
  EXPECT_EQ(fts_rows(s), expected);
  expect_sound(s);
  expect_searches_as_plain(s);
}

namespace {

// Runs `command` through the shell; its exit status, and what it printed in `out`.
int run_shell(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

constexpr const char* kSmallDiskEnv = "MO_TEST_SMALL_DISK_DATA";

// Once the room is made: the half-built table is gone and the build is to
// start over, the old index answers as before, and a save still has room.
void expect_room_made(LibraryStore& s, const std::vector<FtsRow>& rows, uint32_t seed) {
  EXPECT_EQ(jobs_of(s).at(0).stage, Stage::Start);
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  EXPECT_EQ(version_of(s), 8);
  EXPECT_EQ(fts_rows(s), rows);
  expect_searches_as_plain(s);
  std::mt19937 rng(seed);
  PaperText added = make_paper(100000, rng);
  EXPECT_TRUE(reindex_paper_fts(s, added.id, added.title, added.authors, added.abstract,
                                added.sections));
  expect_searches_as_plain(s);
}

// The checks made on the small file system itself (the test runs again in
// there, see below). The library fills it but for a few megabytes.
void check_on_a_small_disk(const std::filesystem::path& data) {
  auto clock = std::make_shared<ManualClock>();
  auto notifier = std::make_shared<mo::testing::RecordingNotifier>();
  app::CoreConfig config;
  config.environment = app::production_environment();
  config.data_dir = data;
  config.clock = clock;
  config.notifier = notifier;
  auto opened = app::open_core(std::move(config));
  ASSERT_TRUE(opened) << opened.error().display();
  app::Core& core = **opened;
  LibraryStore& s = *core.store;
  EXPECT_EQ(version_of(s), 8);
  const auto rows = fts_rows(s);
  expect_searches_as_plain(s);
  auto room = deferred_work_room(s);
  ASSERT_TRUE(room);
  EXPECT_FALSE(room->enough()) << room->needed << " needed, " << room->available << " free";

  // The background task waits, says why in the log, and once in a notice.
  {
    mo::testing::StderrCapture log;
    core.keep_background_task(core.spawn("index rebuild", [&core](std::stop_token stop) {
      app::deferred_work_task(core, stop);
    }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(app::kDeferredFirstWait);
    ASSERT_TRUE(mo::testing::eventually([&] { return notifier->count() == 1; }));
    const std::string why = "the search index update waits for disk space: it needs about ";
    EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
    EXPECT_EQ(notifier->notices()[0].title, "Search index update waits for disk space");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(app::kDeferredRoomRetry);  // the next try finds no more room
    ASSERT_TRUE(mo::testing::eventually([&] {
      std::string t = log.text();
      size_t n = 0;
      for (size_t at = t.find(why); at != std::string::npos; at = t.find(why, at + 1)) ++n;
      return n == 2;
    })) << log.text();
    EXPECT_EQ(notifier->count(), 1u);
    core.shutdown();
  }
  EXPECT_EQ(version_of(s), 8);
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  expect_searches_as_plain(s);

  // Past the room check, the disk fills up under a step: the step is rolled
  // back, the half-built table is dropped, the old index goes on answering.
  EXPECT_EQ(finish(s, rows_budget(400)), State::NoRoom);
  EXPECT_EQ(jobs_of(s).at(0).stage, Stage::Copy) << "the disk was full before the copy";
  ASSERT_TRUE(deferred_work_make_room(s));
  expect_room_made(s, rows, 1);
  expect_sound(s);
}

}  // namespace

namespace {

// Runs the test named `filter` again inside a tmpfs of `size_kb`, mounted in
// a mount namespace of this test's own (so nothing is left mounted on the
// machine), with a copy of the library folder `library` in it (its path in
// kSmallDiskEnv). A machine that allows neither a user namespace nor (as
// root) a mount namespace cannot make one: the test says so and skips.
void run_on_a_small_disk(const std::string& filter, const std::filesystem::path& library,
                         uint64_t size_kb) {
  TempDir dir;
  const auto small = dir / "small";
  std::filesystem::create_directories(small);
  const std::string probe = " sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\"' " + quoted(small.string());
  std::string unshare;
  std::string why;
  for (const char* how : {"unshare -rm", "unshare -m"}) {
    if (run_shell(std::string(how) + probe, &why) == 0) {
      unshare = how;
      break;
    }
  }
  if (unshare.empty())
    GTEST_SKIP() << "this machine gives no mount namespace for a small tmpfs (neither "
                    "'unshare -rm' nor 'unshare -m' could mount one): "
                 << why;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      unshare + " sh -c 'mount -t tmpfs -o size=" + std::to_string(size_kb) +
      "k tmpfs \"$0\" && cp -r \"$1\" \"$0/data\" && df -k \"$0\" && " + kSmallDiskEnv +
      "=\"$0/data\" exec \"$2\" --gtest_filter=\"$3\"' " + quoted(small.string()) + " " +
      quoted(library.string()) + " " + quoted(self) + " " + quoted(filter);
  std::string out;
  const int code = run_shell(command, &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A version-8 library whose journal is written back and gone, as a copy
// to a small disk finds it; its file's size.
uint64_t write_checkpointed_library(const std::filesystem::path& dir, int papers, uint32_t seed) {
  write_version_eight_library(dir, papers, seed);
  auto c = sql::Connection::open((dir / "morsella.db").string());
  EXPECT_TRUE(c && c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return std::filesystem::file_size(dir / "morsella.db");
}

}  // namespace

// A file system with too little room for the rebuild: the test runs itself
// again on a small disk (run_on_a_small_disk).
TEST(IndexRebuild, OnADiskWithTooLittleRoomTheProgramOpensSearchesAndSaysWhy) {
  if (const char* data = std::getenv(kSmallDiskEnv)) {
    check_on_a_small_disk(data);
    return;
  }
  TempDir dir;
  const uint64_t library_bytes = write_checkpointed_library(dir / "lib", 1800, 17);
  ASSERT_GT(library_bytes, uint64_t{4} << 20);  // more than the room left beside it
  // Room for the reserve the build keeps, and a few megabytes more.
  run_on_a_small_disk("IndexRebuild.OnADiskWithTooLittleRoomTheProgramOpensSearchesAndSaysWhy",
                      dir / "lib", (library_bytes >> 10) + (36 << 10));
}

namespace {

// Fills the file system of `dir` to its last byte with a file of its own.
void fill_the_disk(const std::filesystem::path& dir) {
  mo::Fd fd(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string block(64 << 10, 'x');
  for (size_t n = block.size(); n > 0;) {
    const ssize_t w = ::write(fd.get(), block.data(), n);
    if (w < 0 && errno != ENOSPC) FAIL() << errno_text(errno);
    if (w <= 0) n /= 2;
  }
}

std::filesystem::path g_fill_at_checkpoint;
bool g_filled = false;

void fill_at_the_first_checkpoint(std::string_view point) {
  if (point != kHookDeferredCheckpoint || g_filled) return;
  g_filled = true;
  fill_the_disk(g_fill_at_checkpoint);
}

}  // namespace

// The disk fills up while a step's journal is written back into the file
// (another program took the room the file was to grow into): the next
// step finds no room, the half-built table is dropped all the same, a
// save still has room, and once room is back the work ends.
TEST(IndexRebuild, ADiskThatFillsUpDuringAStepsCheckpointStillGivesTheRoomBack) {
  if (const char* env = std::getenv(kSmallDiskEnv)) {
    const std::filesystem::path data(env);
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    const auto rows = fts_rows(s);
    for (int i = 0; !(jobs_of(s).at(0).work == LaterWork::FullText &&
                      jobs_of(s).at(0).stage == Stage::Copy);
         ++i) {
      ASSERT_LT(i, 1000);
      ASSERT_EQ(step(s, rows_budget(400)).state, State::Working);
    }
    g_fill_at_checkpoint = data;
    g_filled = false;
    set_test_hook_handler(&fill_at_the_first_checkpoint);
    const DeferredStep copied = step(s, rows_budget(400));
    set_test_hook_handler(nullptr);
    ASSERT_TRUE(g_filled);
    ASSERT_EQ(copied.state, State::Working);
    ASSERT_GT(copied.rows, 0);
    EXPECT_EQ(finish(s, rows_budget(400)), State::NoRoom);
    EXPECT_EQ(jobs_of(s).at(0).stage, Stage::Copy);
    auto made = deferred_work_make_room(s);
    EXPECT_TRUE(made) << made.error().display();
    expect_room_made(s, rows, 3);
    // Room again.
    std::filesystem::remove(data / "filler");
    EXPECT_EQ(finish(s, rows_budget(400)), State::Done);
    EXPECT_EQ(version_of(s), 9);
    expect_sound(s);
    expect_searches_as_plain(s);
    return;
  }
  TempDir dir;
  const uint64_t library_bytes = write_checkpointed_library(dir / "lib", 600, 23);
  run_on_a_small_disk("IndexRebuild.ADiskThatFillsUpDuringAStepsCheckpointStillGivesTheRoomBack",
                      dir / "lib", (library_bytes >> 10) + (48 << 10));
}

namespace {

// A library as the earlier version of the work after an upgrade left it
// half-way: its marks in kv rather than one record. From a version-3
// library opened now: the record is put back into those marks, `mapped`
// rows mapped and `filled` papers' categories worked out.
void make_left_half_way(const std::filesystem::path& data, int64_t mapped, int64_t filled) {
  {
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
  }
  auto c = sql::Connection::open((data / "morsella.db").string());
  ASSERT_TRUE(c);
  auto run = [&](const std::string& q) { ASSERT_TRUE(c->exec(q)) << q; };
  run("DELETE FROM kv WHERE key = 'store.deferred_work'");
  run(fmt::format("INSERT INTO paper_fts_rows(id, paper_id, section_index) SELECT rowid, "
                  "paper_id, section_index FROM paper_fts ORDER BY rowid LIMIT {}",
                  mapped));
  run(fmt::format("INSERT INTO kv(key, value) SELECT 'store.fts_unmapped', "
                  "(SELECT max(id) FROM paper_fts_rows) || ' ' || (SELECT max(id) FROM "
                  "paper_fts_docsize)"));
  run(fmt::format("UPDATE papers SET categories = '' WHERE id <= {}", filled));
  run(fmt::format("INSERT INTO kv(key, value) SELECT 'store.categories_unfilled', '{} ' || "
                  "(SELECT max(id) FROM papers)",
                  filled));
}

int64_t papers_without_categories(LibraryStore& s) {
  return std::get<0>(row_map(s, "SELECT count(*), 0, 0 FROM papers WHERE categories IS NULL")[0]);
}

}  // namespace

// Libraries the earlier version of this work left half-way, each with its
// own marks: the rows mapped so far and the categories worked out so far
// (version 7), a new table built part of the way (version 8), a half-built
// table left when nothing waited for it (version 9). The marks are read
// once, carried into the one record and go; the work goes on from where it
// was and ends as in any library.
TEST(DeferredWork, ALibraryLeftHalfWayByTheEarlierWorkGoesOn) {
  {
    SCOPED_TRACE("version 7, rows mapped and categories worked out part of the way");
    TempDir dir;
    const auto data = dir / "data";
    write_version_three_library(data, 50, 41);
    make_left_half_way(data, 60, 20);
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    EXPECT_EQ(*kv_get(s, "store.fts_unmapped"), std::nullopt);
    EXPECT_EQ(*kv_get(s, "store.categories_unfilled"), std::nullopt);
    const auto jobs = jobs_of(s);
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[1].work, LaterWork::Categories);
    EXPECT_EQ(jobs[1].after, 20);
    EXPECT_EQ(jobs[2].work, LaterWork::RowMap);
    EXPECT_EQ(jobs[2].after, std::get<0>(row_map(s, "SELECT max(id), 0, 0 FROM paper_fts_rows")[0]));
    expect_map_sound(s);
    const auto rows = fts_rows(s);
    // A removal meanwhile still finds the rows not mapped yet.
    ASSERT_TRUE(delete_paper_fts(s, 40));
    auto kept = rows;
    std::erase_if(kept, [](const FtsRow& r) { return std::get<1>(r) == 40; });
    EXPECT_EQ(fts_rows(s), kept);
    ASSERT_EQ(finish(s, rows_budget(20)), State::Done);
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(fts_rows(s), kept);
    EXPECT_EQ(row_map(s, "SELECT id, paper_id, section_index FROM paper_fts_rows ORDER BY id"),
              row_map(s, "SELECT rowid, paper_id, section_index FROM paper_fts ORDER BY rowid"));
    EXPECT_EQ(papers_without_categories(s), 0);
    expect_sound(s);
    expect_searches_as_plain(s);
  }
  {
    SCOPED_TRACE("version 8, the new table built part of the way");
    TempDir dir;
    const auto data = dir / "data";
    write_version_eight_library(data, 50, 43);
    {
      auto c = sql::Connection::open((data / "morsella.db").string());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->exec(fts_table_sql("paper_fts_next") +
                          "CREATE TRIGGER paper_fts_next_forget AFTER DELETE ON paper_fts_rows "
                          "BEGIN DELETE FROM paper_fts_next WHERE rowid = OLD.id; END;"
                          "INSERT INTO paper_fts_next(rowid, title, authors, abstract, heading, "
                          "body, paper_id, section_index, section_start) SELECT rowid, title, "
                          "authors, abstract, heading, body, paper_id, section_index, "
                          "section_start FROM paper_fts WHERE rowid <= 70;"));
    }
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    const auto jobs = jobs_of(s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].stage, Stage::Copy);
    EXPECT_EQ(jobs[0].after, 70);
    const auto rows = fts_rows(s);
    DeferredStep first = step(s, rows_budget(10));
    EXPECT_EQ(first.stage, Stage::Copy);
    // The copy went on from the rows already built.
    EXPECT_EQ(fts_rows(s, "paper_fts_next").size(), size_t(70 + first.rows));
    ASSERT_EQ(finish(s, rows_budget(20)), State::Done);
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(fts_rows(s), rows);
    EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
    expect_sound(s);
    expect_searches_as_plain(s);
  }
  {
    SCOPED_TRACE("version 9, a half-built table left behind");
    TempDir dir;
    const auto data = dir / "data";
    {
      auto opened = open_store(data);
      ASSERT_TRUE(opened);
      std::mt19937 rng(3);
      for (int id = 1; id <= 20; ++id) {
        PaperText p = make_paper(id, rng);
        ASSERT_TRUE(reindex_paper_fts(**opened, id, p.title, p.authors, p.abstract, p.sections));
      }
      (*opened)->with([](sql::Connection& c) {
        EXPECT_TRUE(c.exec(fts_table_sql("paper_fts_next") +
                           "INSERT INTO paper_fts_next SELECT * FROM paper_fts;"));
        return 0;
      });
    }
    auto opened = open_store(data);
    ASSERT_TRUE(opened);
    LibraryStore& s = **opened;
    const auto rows = fts_rows(s);
    // The newest version opens without a look at the work; the background
    // work's first read plans it.
    EXPECT_TRUE(jobs_of(s).empty());
    ASSERT_TRUE(plan_deferred_work(s));
    ASSERT_EQ(jobs_of(s).size(), 1u);
    EXPECT_EQ(jobs_of(s)[0].stage, Stage::Clear);
    ASSERT_EQ(finish(s, rows_budget(5)), State::Done);
    EXPECT_FALSE(has_table(s, "paper_fts_next"));
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(fts_rows(s), rows);
    expect_sound(s);
  }
}

// A migration added after this one, marked to run after the opening, runs
// on a library that was already upgraded, and after the rebuild on one that
// was not: nothing but the migration list says there is work.
TEST(DeferredWork, AMigrationMarkedToRunAfterTheOpeningRunsOnAnUpgradedLibrary) {
  std::vector<Migration> list(migrations().begin(), migrations().end());
  list.push_back({10, "a tenth", "CREATE TABLE tenth(paper_id INTEGER);"
                                  "INSERT INTO tenth SELECT id FROM papers;",
                  LaterWork::Whole});
  for (bool upgraded : {true, false}) {
    SCOPED_TRACE(upgraded ? "a library at version 9" : "a library at version 8");
    TempDir dir;
    if (upgraded) {
      auto opened = open_store(dir / "data");
      ASSERT_TRUE(opened);
      ASSERT_TRUE((*opened)->with([](sql::Connection& c) {
        return c.exec("INSERT INTO papers(id, title) VALUES (1, 'One'), (2, 'Two')");
      }));
    } else {
      write_version_eight_library(dir / "data", 30, 5);
    }
    auto c = sql::Connection::open((dir / "data" / "morsella.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(run_migrations(*c, list));
    auto store = store_from_connection(std::move(*c));
    EXPECT_EQ(version_of(*store), upgraded ? 9 : 8);
    EXPECT_FALSE(has_table(*store, "tenth"));
    auto jobs = jobs_of(*store);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().migration, 10u);
    DeferredStep p;
    for (int i = 0; i < 1000; ++i) {
      auto done = deferred_work_step(*store, rows_budget(20), list);
      ASSERT_TRUE(done) << done.error().display();
      p = *done;
      if (p.state != State::Working) break;
    }
    EXPECT_EQ(p.state, State::Done);
    EXPECT_EQ(version_of(*store), 10);
    EXPECT_TRUE(has_table(*store, "tenth"));
    EXPECT_EQ(table_sql(*store, "paper_fts"), newest_fts_sql());
    EXPECT_TRUE(jobs_of(*store).empty());
  }
}

// A full-text table that does not count the rows it holds, as a damaged or
// planted file has it: a row at a negative rowid, an extra row in its size
// table. The work ends on both: the first is copied like any row, the
// second is built twice and then kept as it is, the old index answering,
// the log saying why, and no later start trying again.
TEST(DeferredWork, AFullTextIndexThatDoesNotCountItsRowsEndsTheWork) {
  TempDir dir;
  write_version_eight_library(dir / "negative", 40, 13);
  write_version_eight_library(dir / "extra", 40, 13);
  {
    auto c = sql::Connection::open((dir / "negative" / "morsella.db").string());
    ASSERT_TRUE(c && c->exec("INSERT INTO paper_fts(rowid, title, authors, abstract, heading, "
                             "body, paper_id, section_index, section_start) VALUES (-5, "
                             "'Planted', '', '', '', '', 3, -1, 0)"));
  }
  {
    auto c = sql::Connection::open((dir / "extra" / "morsella.db").string());
    ASSERT_TRUE(c && c->exec("INSERT INTO paper_fts_docsize(id, sz) VALUES (100000, x'0101')"));
  }
  {
    auto opened = open_store(dir / "negative");
    ASSERT_TRUE(opened);
    LibraryStore& s = **opened;
    const auto rows = fts_rows(s);
    ASSERT_EQ(std::get<0>(rows.front()), -5);
    ASSERT_EQ(finish(s, 1), State::Done);  // a row a step: a bounded number of them
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(fts_rows(s), rows);
    EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
  }
  auto opened = open_store(dir / "extra");
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  const auto rows = fts_rows(s);
  int64_t copied = 0;
  int steps = 0;
  mo::testing::StderrCapture log;
  for (DeferredStep p{State::Working}; p.state != State::Stopped; ++steps) {
    ASSERT_LT(steps, 100000) << "the work did not end";
    p = step(s, rows_budget(10));
    ASSERT_NE(p.state, State::Done);
    if (p.stage == Stage::Copy && !p.merged) copied += p.rows;
  }
  EXPECT_EQ(copied, 2 * int64_t(rows.size())) << "built twice, then kept as it is";
  EXPECT_NE(log.text().find("the index does not count the rows it holds"), std::string::npos)
      << log.text();
  EXPECT_EQ(version_of(s), 8);
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  EXPECT_EQ(fts_rows(s), rows);
  expect_searches_as_plain(s);
  // Nothing more is done, now or at the next start.
  EXPECT_EQ(step(s, rows_budget(10)).state, State::Stopped);
  EXPECT_EQ(step(s, rows_budget(10)).rows, 0);
  auto clock = std::make_shared<ManualClock>();
  app::CoreConfig config;
  config.environment = app::production_environment();
  config.data_dir = dir / "extra";
  config.clock = clock;
  opened->reset();
  auto core = app::open_core(std::move(config));
  ASSERT_TRUE(core) << core.error().display();
  mo::testing::StderrCapture later;
  app::deferred_work_task(**core, {});
  EXPECT_NE(later.text().find("stopped earlier"), std::string::npos) << later.text();
  EXPECT_EQ(version_of(*(*core)->store), 8);
  (*core)->shutdown();
}

namespace {

// Papers whose text comes in many short sections, then papers whose text is
// one long section each: after a run of short rows, a step sized by its
// rows would take long ones at the rate of short ones.
std::vector<PaperText> short_then_long(int papers) {
  std::mt19937 rng(29);
  std::vector<PaperText> out;
  for (int id = 1; id <= papers; ++id) {
    PaperText p = make_paper(id, rng);
    p.sections.clear();
    if (id <= papers / 2) {
      for (int s = 0; s < 30; ++s) p.sections.push_back({"h", "a short one", uint64_t(s) * 20});
    } else {
      std::string body;
      for (int w = 0; w < 1500; ++w) body += rebuild_vocabulary()[(id * 7 + w) % 40] + " ";
      p.sections.push_back({"Long", body, 0});
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The pages the writing connection asked for (from its cache or the file)
// while `f` ran.
int64_t pages_read(LibraryStore& s, const std::function<void()>& f) {
  auto pages = [&] {
    return s.with([](sql::Connection& c) {
      int hit = 0, miss = 0, high = 0;
      sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 0);
      sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 0);
      return int64_t(hit) + miss;
    });
  };
  const int64_t before = pages();
  f();
  return pages() - before;
}

// Checkpoint points held until released, from the test's own process.
std::atomic<bool> g_checkpoint_reached{false};
std::atomic<bool> g_checkpoint_released{false};
std::atomic<bool> g_last_checkpoint{false};

// The count at the end of the copy, held the first time until released.
std::atomic<int> g_counts{0};
std::atomic<bool> g_count_released{false};

void hold_at_the_first_count(std::string_view point) {
  if (point != kHookDeferredCount) return;
  if (g_counts++ > 0) return;
  while (!g_count_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void hold_at_checkpoints(std::string_view point) {
  if (point != kHookDeferredCheckpoint && point != kHookDeferredLastCheckpoint) return;
  g_last_checkpoint = point == kHookDeferredLastCheckpoint;
  g_checkpoint_reached = true;
  while (!g_checkpoint_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Every step that moves rows moves at most its budget of bytes (or one row
// alone larger than it), whatever the rows before it were like, in a
// library from before the row map and in one of the previous version; the
// swap is one step that moves nothing, and the old table goes in steps of
// the same budget.
TEST(DeferredWork, EveryStepMovesAtMostItsBudget) {
  const auto papers = short_then_long(40);
  for (int schema : {8, 3}) {
    SCOPED_TRACE("version " + std::to_string(schema));
    TempDir dir;
    if (schema == 8) write_version_eight_papers(dir / "data", papers);
    else write_version_three_papers(dir / "data", papers);
    auto opened = open_store(dir / "data");
    ASSERT_TRUE(opened);
    LibraryStore& s = **opened;
    const auto rows = fts_rows(s);
    constexpr int64_t kBudget = 4096;  // a long row alone is twice that
    std::map<std::pair<LaterWork, Stage>, int> steps;
    int64_t largest_alone = 0;
    for (DeferredStep p{State::Working}; p.state != State::Done;) {
      p = step(s, kBudget);
      ASSERT_NE(p.state, State::Stopped);
      ASSERT_LT((++steps[{p.work, p.stage}]), 10000);
      if (p.rows > 1) {
        EXPECT_LE(p.bytes, kBudget) << p.rows << " rows of " << int(p.work) << "/" << int(p.stage);
      } else {
        largest_alone = std::max(largest_alone, p.bytes);
      }
      if (p.stage == Stage::Swap) {
        EXPECT_EQ(p.rows, 0);
      }
      // The step's own time is part of its hold, and a step that moved rows
      // took some.
      EXPECT_LE(p.busy, p.held);
      if (p.rows > 0) {
        EXPECT_GT(p.busy.count(), 0);
      }
    }
    EXPECT_GT(largest_alone, kBudget) << "the long rows were moved one a step";
    EXPECT_EQ((steps[{LaterWork::FullText, Stage::Swap}]), 1);
    EXPECT_GT((steps[{LaterWork::FullText, Stage::DropOld}]), 4) << "the old table goes in steps";
    if (schema == 3) {
      EXPECT_GT((steps[{LaterWork::RowMap, Stage::Start}]), 4);
    }
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(fts_rows(s), rows);
    expect_sound(s);
  }
}

// The new table's segments are merged by steps of their own, each within
// its budget of pages, not in lumps at the commits that copy: the table
// keeps few segments however many steps write one, a table an earlier
// version started is brought to the same, and once it takes the old one's
// place it merges at each commit again, as a table made whole does.
TEST(DeferredWork, TheCopysMergesAreStepsOfTheirOwn) {
  auto library = open_version_eight(60, 21);
  ASSERT_TRUE(library->store);
  LibraryStore& s = *library->store;
  const auto rows = fts_rows(s);
  auto automerge_of = [&](const std::string& table) {
    return s.with([&](sql::Connection& c) {
      auto st = c.prepare(fmt::format("SELECT v FROM {}_config WHERE k = 'automerge'", table));
      EXPECT_TRUE(st);
      return st && *st->step() ? *st->get_i64(0) : int64_t{-1};
    });
  };
  // The segments of a table's index, from FTS5's structure record: a
  // cookie of 4 bytes (then, in later versions, a mark of 4 more), the
  // levels and the segments as varints.
  auto segments_of = [&](const std::string& table) {
    const std::string record = s.with([&](sql::Connection& c) {
      auto st = c.prepare(fmt::format("SELECT block FROM {}_data WHERE id = 10", table));
      EXPECT_TRUE(st && *st->step());
      const void* p = sqlite3_column_blob(st->raw(), 0);
      return std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st->raw(), 0)));
    });
    size_t at = record.compare(4, 4, std::string("\xff\x00\x00\x01", 4)) == 0 ? 8 : 4;
    auto varint = [&] {
      uint64_t v = 0;
      for (int k = 0; k < 9 && at < record.size(); ++k) {
        const auto b = static_cast<uint8_t>(record[at++]);
        if (k == 8) return (v << 8) | b;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
      }
      return v;
    };
    varint();  // the levels
    return int64_t(varint());
  };
  constexpr int64_t kMergeBudget = 3 * 4096;
  int copies = 0, merges = 0;
  int64_t most_segments = 0;
  bool put_back = false;
  for (DeferredStep p{State::Working}; p.state == State::Working;) {
    ASSERT_LT(copies + merges, 100000);
    auto done = deferred_work_step(s, 1, migrations(), kMergeBudget);  // a row a copy
    ASSERT_TRUE(done) << done.error().display();
    p = *done;
    if (p.work != LaterWork::FullText || p.stage != Stage::Copy) continue;
    if (p.merged) {
      ++merges;
      EXPECT_LE(p.bytes, kMergeBudget);
      EXPECT_GT(p.rows, 0);
    } else {
      ++copies;
    }
    if (!has_table(s, "paper_fts_next")) continue;
    most_segments = std::max(most_segments, segments_of("paper_fts_next"));
    EXPECT_EQ(automerge_of("paper_fts_next"), 0);
    if (copies == 20 && !put_back) {
      // As an earlier version of the program left it.
      put_back = true;
      ASSERT_TRUE(s.with([](sql::Connection& c) {
        return c.exec("INSERT INTO paper_fts_next(paper_fts_next, rank) VALUES ('automerge', 4)");
      }));
    }
  }
  EXPECT_GT(copies, 200) << "a row a step";
  EXPECT_GT(merges, 10);
  EXPECT_LE(most_segments, 16) << "the copy wrote one segment a step and nothing merged them";
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(automerge_of("paper_fts"), 4);
  EXPECT_EQ(fts_rows(s), rows);
  expect_sound(s);
  expect_searches_as_plain(s);
}

namespace {

std::atomic<LibraryStore*> g_waited_for{nullptr};

// At a step's start, until a write is waiting for the store the step holds.
void wait_for_a_waiting_write(std::string_view point) {
  if (point != kHookDeferredBegin || !g_waited_for) return;
  for (int i = 0; i < 10000 && g_waited_for.load()->writers_waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// A write waiting for the store while a step holds it past the time the
// step was given: the step gives way (rolled back whole, its record as it
// was), the write goes first, and the step is taken again; a step given no
// such time runs through. Every kind of step of a version-3 library, each
// first taken with a write waiting from its start, while a writer saves
// new papers, saves old ones again and removes others all the while.
TEST(DeferredWork, AStepGivesWayToAWaitingWriteAndLosesNothing) {
  TempDir dir;
  const auto data = dir / "data";
  write_version_three_library(data, 80, 41);
  PaperRows model;
  {
    auto c = sql::Connection::open((data / "morsella.db").string());
    ASSERT_TRUE(c);
    model = rows_by_paper(fts_rows_of(*c));
  }
  auto opened = open_store(data);
  ASSERT_TRUE(opened) << opened.error().display();
  LibraryStore& s = **opened;
  std::atomic<bool> writing{true}, paused{false}, idle{false};
  std::thread writer([&] {
    std::mt19937 rng(43);
    for (int n = 0; writing; ++n) {
      // Slower than the copy, which would never end otherwise.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      idle = paused.load();
      if (idle) continue;
      switch (n % 3) {
        case 0: resave(s, model, make_paper(1000 + n, rng)); break;
        case 1: resave(s, model, make_paper(1 + int64_t(rng() % 80), rng)); break;
        default: {
          const int64_t id = 1 + int64_t(rng() % 80);
          ASSERT_TRUE(delete_paper_fts(s, id));
          model.erase(id);
        }
      }
    }
  });
  std::set<std::string> gave_way;
  bool checked_alone = false;
  State last = State::Working;
  for (int steps = 0; last == State::Working && steps < 20000; ++steps) {
    const DeferredJob before = jobs_of(s).at(0);
    if (before.stage == Stage::Copy && !checked_alone) {
      checked_alone = true;
      // With no write waiting, a step never gives way.
      paused = true;
      ASSERT_TRUE(mo::testing::eventually([&] { return idle.load(); }));
      auto alone = deferred_work_step(s, rows_budget(20), migrations(), std::nullopt,
                                      std::chrono::microseconds(0));
      ASSERT_TRUE(alone);
      EXPECT_EQ(alone->state, State::Working);
      EXPECT_EQ(alone->stage, Stage::Copy);
      paused = false;
      continue;
    }
    g_waited_for = &s;
    set_test_hook_handler(&wait_for_a_waiting_write);
    auto tried = deferred_work_step(s, rows_budget(20), migrations(), std::nullopt,
                                    std::chrono::microseconds(0));
    set_test_hook_handler(nullptr);
    g_waited_for = nullptr;
    ASSERT_TRUE(tried) << tried.error().display();
    last = tried->state;
    if (last != State::GaveWay) continue;
    gave_way.insert(std::string(deferred_step_kind(*tried)));
    const DeferredJob now = jobs_of(s).at(0);
    EXPECT_EQ(std::tuple(now.migration, now.stage, now.after),
              std::tuple(before.migration, before.stage, before.after))
        << "a step that gave way moved on: " << deferred_step_kind(*tried);
    auto again = step(s, rows_budget(20));
    last = again.state;
  }
  writing = false;
  writer.join();
  EXPECT_EQ(last, State::Done);
  // Those that run long enough for SQLite to ask; the copy's first step
  // makes the new table, its last the counts, and a swap renames only.
  for (const char* kind : {"migration", "categories", "row map", "copy", "merge",
                           "old table emptied"})
    EXPECT_TRUE(gave_way.contains(kind)) << kind << " never gave way";
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(rows_by_paper(fts_rows(s)), model);
  expect_map_sound(s);
  expect_sound(s);
  expect_searches_as_plain(s);
}

// The program's loop: a step that gives way is taken again after the
// pause, at most kDeferredMostGiveWays times in a row; then it runs
// through, so that writes that never stop do not stop the work. A step
// longer than the time it is given (a migration that counts to ten
// million), with a write always waiting.
TEST(DeferredWork, AStepGivesWayAFewTimesInARowAndThenRunsThrough) {
  TempDir dir;
  auto opened = open_store(dir / "data");
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->with([](sql::Connection& c) {
    return c.exec("CREATE TABLE writes(n INTEGER)");
  }));
  opened->reset();
  std::vector<Migration> list(migrations().begin(), migrations().end());
  list.push_back({10, "a long tenth",
                  "CREATE TABLE tenth AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
                  "SELECT x + 1 FROM n WHERE x < 10000000) SELECT count(*) AS c FROM n;",
                  LaterWork::Whole});
  auto c = sql::Connection::open((dir / "data" / "morsella.db").string());
  ASSERT_TRUE(c);
  ASSERT_TRUE(run_migrations(*c, list));
  auto store = store_from_connection(std::move(*c));
  LibraryStore& s = *store;
  ASSERT_EQ(jobs_of(s).size(), 1u);

  std::atomic<bool> writing{true};
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    for (int64_t n = 1; writing; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(s.with([&](sql::Connection& w) {
        return w.exec(fmt::format("INSERT INTO writes VALUES ({})", n));
      }));
      written = n;
    }
  });
  std::vector<State> states;
  SystemClock clock;
  const app::DeferredRun run = app::run_deferred_work(
      s, clock, {}, true,
      [&](const DeferredStep& p) {
        states.push_back(p.state);
        if (states.size() > 100) writing = false;  // it would never end
      },
      list);
  writing = false;
  writer.join();
  EXPECT_EQ(run.outcome, app::DeferredRun::Outcome::Done);
  std::vector<State> expected(app::kDeferredMostGiveWays, State::GaveWay);
  expected.push_back(State::Done);
  EXPECT_EQ(states, expected);
  EXPECT_EQ(version_of(s), 10);
  EXPECT_EQ(std::get<0>(row_map(s, "SELECT c, 0, 0 FROM tenth")[0]), 10000000);
  EXPECT_EQ(std::get<0>(row_map(s, "SELECT count(*), 0, 0 FROM writes")[0]), written.load())
      << "a write was lost";
}

// The next step's bytes follow what the last step's bytes cost its own
// thread: a step that waited for a processor much of its hold (a busy
// machine) does not make the next ones smaller, one that worked long does,
// and so does a hold grown long from waiting alone.
TEST(DeferredWork, TheBudgetFollowsAStepsOwnTimeNotItsWaitsForAProcessor) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    microseconds held, busy;
    bool smaller;
  };
  const Case cases[] = {
      {"quick, quiet", microseconds(5'000), microseconds(5'000), false},
      {"quick, waited for a processor", microseconds(60'000), microseconds(5'000), false},
      {"quick, waited very long", microseconds(900'000), microseconds(5'000), true},
      {"slow, quiet", microseconds(400'000), microseconds(400'000), true},
      {"slow, and waited besides", microseconds(900'000), microseconds(400'000), true},
  };
  DeferredJob copy;
  copy.work = LaterWork::FullText;
  copy.stage = Stage::Copy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app::StepBudget budget;
    budget.before(copy);
    const int64_t first = budget.bytes();
    DeferredStep done{State::Working, LaterWork::FullText, Stage::Copy};
    done.rows = 100;
    done.bytes = first;
    done.held = c.held;
    done.busy = c.busy;
    budget.after(done);
    if (c.smaller) {
      EXPECT_LT(budget.bytes(), first);
    } else {
      EXPECT_GE(budget.bytes(), first);
    }
  }
}

// The budget comes back up to what the steps' own rate says as soon as two
// steps in a row say it (after a stall, not a quarter a step), and one quick
// step after slow ones does not make the next one hold past the most a step
// may hold if its rows cost what the slow ones did; a cautious budget
// holds to the slowest of its last steps. Rates in bytes per microsecond
// of each step's own time.
TEST(DeferredWork, TheBudgetRegrowsToTheRateTwoStepsSay) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::vector<double> rates;  // one a step, each step moving the budget
    double at;                  // the next step's rate
    double most_us, least_us;   // what the next step would hold at that rate
    bool cautious = false;
  };
  const std::vector<double> steady(8, 100.0);
  auto then = [&](std::vector<double> more) {
    std::vector<double> all = steady;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"steady", steady, 100, 40'500, 36'000},
      {"a stall, then two quick steps", then({2, 100, 100}), 100, 40'500, 36'000},
      {"a stall, then one quick step", then({2, 100}), 100, 2'000, 0},
      {"slow rows, then one quick step", then({10, 10, 10, 1'000}), 10, 100'000, 0},
      {"slow rows, then two quick steps", then({10, 10, 10, 1'000, 1'000}), 1'000, 9'000, 0},
      {"one step of a kind alone", {1'000}, 1'000, 300, 0},
      // The copy's merges: pages of some levels cost three times what
      // others do. A cautious budget holds to the dearer.
      {"cautious: steady", steady, 100, 40'500, 36'000, true},
      {"cautious: dear and cheap steps, then cheap ones", then({100, 300, 100, 300, 300, 300}),
       100, 40'500, 30'000, true},
  };
  DeferredJob copy;
  copy.work = LaterWork::FullText;
  copy.stage = Stage::Copy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app::StepBudget budget(c.cautious);
    budget.before(copy);
    for (double rate : c.rates) {
      budget.before(copy);
      DeferredStep done{State::Working, LaterWork::FullText, Stage::Copy};
      done.rows = 100;
      done.bytes = budget.bytes();
      done.busy = done.held = microseconds(int64_t(double(done.bytes) / rate));
      budget.after(done);
      EXPECT_GE(budget.bytes(), app::StepBudget::kLeast);
      EXPECT_LE(budget.bytes(), app::StepBudget::kMost);
    }
    const double next_us = double(budget.bytes()) / c.at;
    EXPECT_LE(next_us, c.most_us) << budget.bytes();
    EXPECT_GE(next_us, c.least_us) << budget.bytes();
  }
}

// The check of the room the rest of the copy needs runs between steps, and
// on a large library reading the store takes a while: it reads on a
// reading connection, so a save in progress neither waits for it nor
// holds it up.
TEST(DeferredWork, TheRoomCheckDoesNotHoldTheStore) {
  auto library = open_version_eight(30, 5);
  ASSERT_TRUE(library->store);
  LibraryStore& s = *library->store;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 1000);
    const auto jobs = jobs_of(s);
    ASSERT_FALSE(jobs.empty());
    if (jobs.front().work == LaterWork::FullText && jobs.front().stage == Stage::Copy &&
        jobs.front().after)
      break;
    step(s, rows_budget(8));
  }
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    s.with([&](sql::Connection&) {
      holding.set_value();
      released.wait();
      return 0;
    });
  });
  holding.get_future().wait();
  auto checked = std::async(std::launch::async, [&] { return deferred_work_room(s); });
  const bool answered = checked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  writer.join();
  EXPECT_TRUE(answered) << "the room check waited for the writer";
  auto room = checked.get();
  ASSERT_TRUE(room) << room.error().display();
  EXPECT_GT(room->writes, 0);
  EXPECT_TRUE(room->enough());
}

// Once every row is copied, both tables are counted; on a large library
// that reads for a while, so it runs outside the store's lock: a save and a
// removal go through meanwhile, and the save's rows, which came after the
// count, are copied before the tables swap.
TEST(DeferredWork, TheCountAtTheEndOfTheCopyDoesNotHoldTheStore) {
  auto library = open_version_eight(20, 9);
  ASSERT_TRUE(library->store);
  LibraryStore& s = *library->store;
  g_counts = 0;
  g_count_released = false;
  set_test_hook_handler(&hold_at_the_first_count);
  std::thread working([&] { EXPECT_EQ(finish(s, rows_budget(20)), State::Done); });
  const bool counting = mo::testing::eventually([] { return g_counts.load() > 0; });
  std::mt19937 rng(3);
  PaperText p = make_paper(900, rng);
  auto saved = std::async(std::launch::async, [&] {
    return reindex_paper_fts(s, p.id, p.title, p.authors, p.abstract, p.sections).has_value() &&
           delete_paper_fts(s, 4).has_value() && list_offline_library(s).has_value();
  });
  const bool went_through = mo::testing::eventually(
      [&] { return saved.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  std::vector<FtsRow> expected;
  if (went_through) expected = fts_rows(s);
  g_count_released = true;
  working.join();
  set_test_hook_handler(nullptr);
  ASSERT_TRUE(counting) << "the copy's end was not counted outside the step";
  EXPECT_TRUE(went_through) << "the save waited for the count";
  EXPECT_TRUE(saved.get());
  EXPECT_EQ(g_counts.load(), 1) << "the copy was counted again: saves coming without a pause "
                                   "would keep it from ending";
  EXPECT_EQ(version_of(s), 9);
  EXPECT_TRUE(std::ranges::any_of(expected, [](const FtsRow& r) { return std::get<1>(r) == 900; }));
  EXPECT_EQ(fts_rows(s), expected);
  expect_sound(s);
  expect_searches_as_plain(s);
}

// A paper saved between the copy's end and its count, and removed again
// before the stage moves: the count leaves out the rows past the copy's
// last, so the work does not take the two tables for unequal and build the
// index once more, nor count again. Papers saved after the stage moved
// and before the swap (new, and saved again) are in the table the swap
// puts in place.
TEST(DeferredWork, SavesAroundTheCopysEndAreKeptAndMakeNoRebuild) {
  auto library = open_version_eight(20, 9);
  ASSERT_TRUE(library->store);
  LibraryStore& s = *library->store;
  static LibraryStore* store = nullptr;
  static std::atomic<int> saved{0};
  static std::atomic<int> removed{0};
  store = &s;
  saved = 0;
  removed = 0;
  set_test_hook_handler([](std::string_view point) {
    if (point == kHookDeferredCopied && saved++ == 0) {
      std::mt19937 rng(5);
      PaperText p = make_paper(900, rng);
      EXPECT_TRUE(reindex_paper_fts(*store, p.id, p.title, p.authors, p.abstract, p.sections));
    } else if (point == kHookDeferredCount && removed++ == 0) {
      EXPECT_TRUE(delete_paper_fts(*store, 900));
    }
  });
  // Up to the stage that follows the copy.
  for (int i = 0; i < 10000; ++i) {
    step(s, rows_budget(20));
    const auto jobs = jobs_of(s);
    if (jobs.empty()) break;
    if (jobs[0].work == LaterWork::FullText && jobs[0].stage != Stage::Start &&
        jobs[0].stage != Stage::Copy)
      break;
  }
  set_test_hook_handler(nullptr);
  ASSERT_FALSE(jobs_of(s).empty());
  EXPECT_EQ(jobs_of(s).at(0).stage, Stage::Swap) << "the copy was taken for unequal";
  EXPECT_EQ(jobs_of(s).at(0).tries, 0);
  EXPECT_EQ(saved.load(), 1) << "the copy was counted again";
  EXPECT_EQ(removed.load(), 1);
  PaperRows model = rows_by_paper(fts_rows(s));
  EXPECT_FALSE(model.contains(900));
  std::mt19937 rng(6);
  resave(s, model, make_paper(901, rng));
  resave(s, model, make_paper(3, rng));
  EXPECT_EQ(finish(s, rows_budget(20)), State::Done);
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(rows_by_paper(fts_rows(s)), model) << "a save before the swap was lost";
  expect_map_sound(s);
  expect_sound(s);
  expect_searches_as_plain(s);
}

// The checkpoint after a step runs outside the store's lock: while it runs,
// a save and a listing go through.
TEST(DeferredWork, SavesGoOnWhileAStepsCheckpointRuns) {
  auto library = open_version_eight(20, 9);
  ASSERT_TRUE(library->store);
  LibraryStore& s = *library->store;
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "the checkpoint after the last step" : "a checkpoint after a copy");
    if (last) {
      // Up to the step that ends the work: the old table emptied.
      auto old_left = [&] {
        return std::get<0>(row_map(
            s, "SELECT (SELECT count(*) FROM paper_fts_old_data WHERE id NOT IN (1, 10)) + "
               "(SELECT count(*) FROM paper_fts_old_content) + (SELECT count(*) FROM "
               "paper_fts_old_docsize) + (SELECT count(*) FROM paper_fts_old_idx), 0, 0")[0]);
      };
      for (int i = 0; jobs_of(s).at(0).stage != Stage::DropOld || old_left() > 0; ++i) {
        ASSERT_LT(i, 10000);
        ASSERT_EQ(step(s, int64_t{1} << 40).state, State::Working);
      }
    }
    g_checkpoint_reached = false;
    g_checkpoint_released = false;
    set_test_hook_handler(&hold_at_checkpoints);
    std::thread stepping([&] { step(s, last ? int64_t{1} << 40 : rows_budget(20)); });
    ASSERT_TRUE(mo::testing::eventually([] { return g_checkpoint_reached.load(); }));
    // Both run while the step is still inside its checkpoint.
    std::mt19937 rng(1);
    PaperText p = make_paper(900 + last, rng);
    auto saved = std::async(std::launch::async, [&] {
      return reindex_paper_fts(s, p.id, p.title, p.authors, p.abstract, p.sections).has_value() &&
             list_offline_library(s).has_value();
    });
    const bool went_through = mo::testing::eventually(
        [&] { return saved.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    g_checkpoint_released = true;
    stepping.join();
    set_test_hook_handler(nullptr);
    EXPECT_TRUE(went_through) << "the save waited for the checkpoint";
    EXPECT_TRUE(saved.get());
    EXPECT_EQ(g_last_checkpoint.load(), last);
  }
  EXPECT_EQ(version_of(s), 9);
  expect_sound(s);
  expect_searches_as_plain(s);
}

namespace {

// The database file and the journal's size as the checkpoint after a step
// found them.
std::filesystem::path g_db_file;
std::string g_db_at_checkpoint;
std::uintmax_t g_journal_at_checkpoint = 0;

void look_at_checkpoint(std::string_view point) {
  if (point != kHookCheckpoint || !g_db_at_checkpoint.empty()) return;
  g_db_at_checkpoint = mo::testing::read_file(g_db_file);
  std::error_code ec;
  g_journal_at_checkpoint = std::filesystem::file_size(g_db_file.string() + "-wal", ec);
}

// A version-8 library of 100 papers of one long section each (some 36 kB
// of text, with words of their own), opened and stepped to the copy of the
// new full-text table.
void open_at_the_copy(TempDir& dir, StorePtr& out) {
  std::mt19937 rng(41);
  std::vector<PaperText> papers;
  for (int id = 1; id <= 100; ++id) {
    PaperText p = make_paper(id, rng);
    std::string body;
    for (int w = 0; w < 3000; ++w)
      body += fmt::format("{} w{}x{} ", rebuild_vocabulary()[rng() % 40], id, w);
    p.sections = {{"Long", body, 0}};
    papers.push_back(std::move(p));
  }
  write_version_eight_papers(dir / "data", papers);
  auto opened = open_store(dir / "data");
  ASSERT_TRUE(opened);
  out = std::move(*opened);
  for (int i = 0; !(jobs_of(*out).at(0).work == LaterWork::FullText &&
                    jobs_of(*out).at(0).stage == Stage::Copy);
       ++i) {
    ASSERT_LT(i, 1000);
    ASSERT_EQ(step(*out, int64_t{1} << 40).state, State::Working);
  }
}

std::filesystem::path db_file_of(LibraryStore& s) {
  return s.with(
      [](sql::Connection& c) { return std::string(sqlite3_db_filename(c.raw(), "main")); });
}

std::string journal_of(LibraryStore& s) { return db_file_of(s).string() + "-wal"; }

}  // namespace

// A step's commit only adds its pages to the journal: copying them into
// the file, and waiting for the disk to take them, is left to the
// checkpoint after the step, which holds nothing a save needs. (SQLite
// would otherwise do it inside the commit of a step past 1,000 pages, with
// the store held.)
TEST(DeferredWork, AStepsCommitLeavesTheJournalToTheCheckpointAfterIt) {
  TempDir dir;
  StorePtr opened;
  ASSERT_NO_FATAL_FAILURE(open_at_the_copy(dir, opened));
  LibraryStore& s = *opened;
  g_db_file = db_file_of(s);
  // The whole copy in one step: some 10 MB of journal.
  const std::string before = mo::testing::read_file(g_db_file);
  g_db_at_checkpoint.clear();
  set_test_hook_handler(&look_at_checkpoint);
  const DeferredStep copy = step(s, int64_t{1} << 40);
  set_test_hook_handler(nullptr);
  EXPECT_GE(copy.rows, 100);
  ASSERT_FALSE(g_db_at_checkpoint.empty());
  EXPECT_GT(g_journal_at_checkpoint, std::uintmax_t{1000} * 4096) << "the step wrote too little";
  EXPECT_TRUE(g_db_at_checkpoint == before) << "the step's commit wrote the journal back";
  EXPECT_EQ(finish(s, int64_t{1} << 40), State::Done);
  EXPECT_EQ(version_of(s), 9);
  expect_sound(s);
  expect_searches_as_plain(s);
}

// While the new table is copied, a step that starts the journal over after
// a checkpoint does not cut the file back inside the store's lock (the cut
// waits for the file system); the steps after the copy cut it back once,
// and the work ends with a journal no longer than before.
TEST(DeferredWork, TheCopyLeavesTheJournalsLengthToTheStepsAfterIt) {
  TempDir dir;
  StorePtr opened;
  ASSERT_NO_FATAL_FAILURE(open_at_the_copy(dir, opened));
  LibraryStore& s = *opened;
  const std::string journal = journal_of(s);
  constexpr std::uintmax_t kLimit = 4 << 20;
  // A large step, then a small one that starts the journal over (the
  // checkpoint between them wrote all of it back).
  ASSERT_EQ(step(s, 3 << 20).state, State::Working);
  ASSERT_GT(std::filesystem::file_size(journal), kLimit) << "the first step wrote too little";
  const DeferredStep next = step(s, 64 << 10);
  ASSERT_EQ(next.stage, Stage::Copy);
  ASSERT_GT(next.rows, 0);
  EXPECT_GT(std::filesystem::file_size(journal), kLimit) << "a copy step cut the journal back";
  EXPECT_EQ(finish(s, int64_t{1} << 40), State::Done);
  EXPECT_LE(std::filesystem::file_size(journal), kLimit);
  EXPECT_EQ(version_of(s), 9);
  expect_sound(s);
}

namespace {

// `count` papers of three sections of `words` words each, a paper's rows
// long enough that reading every row waiting shows against reading its own.
std::vector<PaperText> papers_of_long_sections(int count, int words, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<PaperText> papers;
  for (int id = 1; id <= count; ++id) {
    PaperText p = make_paper(id, rng);
    p.sections.clear();
    for (int s = 0; s < 3; ++s) {
      std::string body;
      for (int w = 0; w < words; ++w) body += rebuild_vocabulary()[(id + s * 13 + w * 7) % 46] + " ";
      p.sections.push_back({"Part", body, uint64_t(s) * uint64_t(words) * 9});
    }
    papers.push_back(std::move(p));
  }
  return papers;
}

}  // namespace

// Before the map is whole, a removal or a re-save reads the paper's own
// rows, not every row still waiting, and costs about what it costs once the
// library is upgraded: those of a paper whose rows all wait are found by
// its title as its header row holds it. A paper whose title and authors
// changed since is left to the map, which drops its rows when it meets
// them.
TEST(DeferredWork, ARemovalBeforeTheMapIsWholeReadsItsOwnRows) {
  const std::vector<PaperText> papers = papers_of_long_sections(240, 1000, 17);
  TempDir dir;
  write_version_three_papers(dir / "waiting", papers);
  write_version_three_papers(dir / "upgraded", papers);
  auto upgraded = open_store(dir / "upgraded");
  ASSERT_TRUE(upgraded);
  ASSERT_EQ(finish(**upgraded, int64_t{1} << 20), State::Done);
  auto opened = open_store(dir / "waiting");
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  PaperRows model = rows_by_paper(fts_rows(s));

  // The same removal and re-save in both.
  auto costs = [&](LibraryStore& lib, PaperRows& rows) {
    std::mt19937 again(5);
    const int64_t removal = pages_read(lib, [&] { ASSERT_TRUE(delete_paper_fts(lib, 120)); });
    rows.erase(120);
    const int64_t resaving = pages_read(lib, [&] { resave(lib, rows, make_paper(121, again)); });
    return std::pair(removal, resaving);
  };
  PaperRows upgraded_model = rows_by_paper(fts_rows(**upgraded));
  const auto [removal_after, resave_after] = costs(**upgraded, upgraded_model);
  const auto [removal, resaving] = costs(s, model);
  EXPECT_LE(removal, 2 * removal_after) << "pages read; upgraded: " << removal_after;
  EXPECT_LE(resaving, 2 * resave_after) << "pages read; upgraded: " << resave_after;
  EXPECT_EQ(rows_by_paper(fts_rows(s)), model);
  expect_map_sound(s);
  expect_searches_as_plain(s);

  // Its title and authors changed since its rows were written.
  ASSERT_TRUE(s.with([](sql::Connection& c) {
    return c.exec("UPDATE papers SET title = 'Another title', authors = 'Somebody' WHERE id = 44");
  }));
  ASSERT_TRUE(delete_paper_fts(s, 44));
  model.erase(44);
  // Only the paper whose rows could not be found is left to the map.
  EXPECT_EQ(jobs_of(s).at(2).forget, (std::vector<int64_t>{44}));
  ASSERT_EQ(finish(s, int64_t{1} << 20), State::Done);
  EXPECT_EQ(rows_by_paper(fts_rows(s)), model);
  expect_sound(s);
  expect_searches_as_plain(s);
}

// At the start after an upgrade, the work the listing needs (its index, the
// categories) is done at once; the work on the full text waits for the
// window's first seconds.
TEST(DeferredWork, TheListingsPartRunsAtOnceAndTheFullTextAfterTheFirstWait) {
  TempDir dir;
  write_version_three_library(dir / "data", 40, 3);
  auto clock = std::make_shared<ManualClock>();
  app::CoreConfig config;
  config.environment = app::production_environment();
  config.data_dir = dir / "data";
  config.clock = clock;
  auto opened = app::open_core(std::move(config));
  ASSERT_TRUE(opened) << opened.error().display();
  app::Core& core = **opened;
  LibraryStore& s = *core.store;
  ASSERT_FALSE(has_table(s, "papers_listing"));
  ASSERT_EQ(papers_without_categories(s), 40);
  core.keep_background_task(core.spawn("deferred work", [&core](std::stop_token stop) {
    app::deferred_work_task(core, stop);
  }));
  // Its steps, through the short pauses between them, and a few pauses
  // more: the listing's part is done, the full text not started.
  for (int pauses = 0, rounds = 0; pauses < 10; ++pauses) {
    ASSERT_LT(++rounds, 2000);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    if (!has_table(s, "papers_listing") || papers_without_categories(s) > 0) pauses = 0;
    clock->advance(app::kDeferredPause);
  }
  EXPECT_TRUE(has_table(s, "papers_listing"));
  EXPECT_EQ(papers_without_categories(s), 0);
  EXPECT_EQ(version_of(s), 8);
  EXPECT_EQ(next_work(s), LaterWork::RowMap);
  EXPECT_TRUE(row_map(s, "SELECT id, 0, 0 FROM paper_fts_rows").empty());
  clock->set_auto_advance(true);
  clock->advance(app::kDeferredFirstWait);
  EXPECT_TRUE(mo::testing::eventually([&] { return version_of(s) == 9 && !pending(s); }));
  core.shutdown();
}

namespace {

// What a planted or damaged record is expected to lead to.
struct PlantedRecord {
  std::string name;
  std::string value;  // the kv value's bytes
  bool blob = false;  // stored as a blob rather than text
  bool made_again = true;  // unreadable, or not what the library shows
  // Planted in the copy: made again too (the record's stage is not the
  // copy's); otherwise what is left out is put back as the opening does.
  bool in_copy_made_again = true;
};

// A job of the record as this program writes it.
std::string job_text(int64_t migration, std::string_view work, std::string_view stage = "start",
                     std::string_view extra = "") {
  return fmt::format(R"({{"migration":{},"work":"{}","stage":"{}","after":null,"last":0,)"
                     R"("tries":0,"forget":[]{}}})",
                     migration, work, stage, extra);
}

std::string ids_text(int64_t first, int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += std::to_string(first + i);
  }
  return out;
}

// Records as a damaged or planted file may hold them, for a library at
// version 8 whose work left is the rebuild of its full-text index (9):
// every column type, cut and huge JSON, counts out of range, jobs this
// program does not know or that the library does not show, jobs twice.
std::vector<PlantedRecord> planted_records() {
  const std::string j9 = job_text(9, "full_text");
  const std::string good = "[" + j9 + "]";
  auto with_tries = [](std::string_view tries) {
    return fmt::format(R"([{{"migration":9,"work":"full_text","stage":"start","after":null,)"
                       R"("last":0,"tries":{},"forget":[]}}])",
                       tries);
  };
  auto row_map = [](std::string_view last, std::string forget) {
    return fmt::format(R"({{"migration":4,"work":"row_map","stage":"start","after":null,)"
                       R"("last":{},"tries":0,"forget":[{}]}})",
                       last, forget);
  };
  std::vector<PlantedRecord> out = {
      {"a blob", good, true},
      {"an empty blob", "", true},
      {"a large blob", std::string(300000, '\x9c'), true},
      {"an integer (stored as its text)", "7"},
      {"empty text", ""},
      {"not JSON", "the work left"},
      {"an object", "{}"},
      {"no jobs at all (what is left out is put back)", "[]", false, false, false},
      {"a huge unknown key", "[" + j9 + R"(,{"x":")" + std::string(2 << 20, 'a') + R"("}])"},
      {"a million ids to forget (7.9 MB)",
       "[" + row_map("9223372036854775807", ids_text(1000000, 1000000)) + "," + j9 + "]"},
      {"one id to forget too many", "[" + row_map("100", ids_text(1, 1001)) + "," + j9 + "]"},
      {"negative builds", with_tries("-1")},
      {"the least builds", with_tries("-9223372036854775808")},
      {"huge builds", with_tries("4611686018427387904")},
      {"builds as a fraction", with_tries("1.5")},
      {"migration 0", "[" + job_text(0, "whole") + "," + j9 + "]"},
      {"an unknown migration", "[" + j9 + "," + job_text(99, "whole") + "]"},
      {"a migration past 32 bits", "[" + job_text(4294967304, "whole") + "," + j9 + "]"},
      {"an unknown kind of work", "[" + job_text(9, "frobnicate") + "]"},
      {"work its migration does not have", "[" + job_text(9, "whole") + "]"},
      {"work none", "[" + job_text(9, "none") + "]"},
      {"a migration run at the opening", "[" + job_text(6, "whole") + "," + j9 + "]"},
      {"a migration done already", "[" + job_text(8, "whole") + "," + j9 + "]"},
      {"a job twice", "[" + j9 + "," + j9 + "]"},
      {"the categories twice",
       "[" + job_text(7, "categories") + "," + job_text(7, "categories") + "," + j9 + "]"},
      {"a stage the tables do not show", "[" + job_text(9, "full_text", "copy") + "]"},
      {"the old table emptied, none there", "[" + job_text(9, "full_text", "drop_old") + "]"},
      {"stopped for good, never built", "[" + job_text(9, "full_text", "stopped") + "]"},
      {"the categories stopped", "[" + job_text(7, "categories", "stopped") + "," + j9 + "]"},
      // Readable and true to the library before the opening: used as they
      // are, with no line (planted in the copy, their rebuild at its start
      // is not what the tables show).
      {"jobs out of order", "[" + j9 + "," + row_map("-5", "") + "]", false, false},
      {"the map, every row again", "[" + row_map("9223372036854775807", "1,2,3") + "," + j9 + "]",
       false, false},
  };
  for (size_t cut : {size_t{1}, size_t{17}, good.size() / 2, good.size() - 1})
    out.push_back({fmt::format("cut after {} bytes", cut), good.substr(0, cut)});
  return out;
}

void plant_record(sql::Connection& c, const PlantedRecord& r) {
  auto st = c.prepare("INSERT OR REPLACE INTO kv(key, value) VALUES ('store.deferred_work', ?1)");
  ASSERT_TRUE(st);
  const int rc = r.blob ? sqlite3_bind_blob64(st->raw(), 1, r.value.data(), r.value.size(),
                                             SQLITE_TRANSIENT)
                        : sqlite3_bind_text64(st->raw(), 1, r.value.data(), r.value.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8);
  ASSERT_EQ(rc, SQLITE_OK);
  ASSERT_TRUE(st->run());
}

// The record's bytes as stored now; none without one.
std::optional<int64_t> record_bytes(LibraryStore& s) {
  return s.with([](sql::Connection& c) -> std::optional<int64_t> {
    auto st = c.prepare("SELECT length(CAST(value AS BLOB)) FROM kv WHERE key = 'store.deferred_work'");
    if (!st || !*st->step()) return std::nullopt;
    return *st->get_i64(0);
  });
}

int64_t papers_count(LibraryStore& s) {
  return s.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM papers");
    return st && *st->step() ? *st->get_i64(0) : -1;
  });
}

// The program's loop over the work, with pauses that pass at once; how it
// ended and how many steps it took.
app::DeferredRun run_work(LibraryStore& s) {
  ManualClock clock;
  clock.set_auto_advance(true);
  return app::run_deferred_work(s, clock, {}, true, [](const DeferredStep&) {});
}

constexpr std::string_view kMadeAgain = "could not be used";

// The work on a library whose record was planted, from the opening (or from
// the middle of the copy) to its end: it ends within a bound, with the
// newest index and every row; the log tells of the record once.
void expect_planted_work_ends(const std::filesystem::path& data, const PlantedRecord& r,
                              const std::vector<FtsRow>& rows, const std::string& newest_sql,
                              bool mid_copy) {
  SCOPED_TRACE(r.name + (mid_copy ? ", planted in the copy" : ", planted before the opening"));
  mo::testing::StderrCapture log;
  if (!mid_copy) {
    auto c = sql::Connection::open((data / "morsella.db").string());
    ASSERT_TRUE(c);
    plant_record(*c, r);
  }
  auto opened = open_store(data);
  ASSERT_TRUE(opened) << opened.error().display();
  LibraryStore& s = **opened;
  const int64_t papers = papers_count(s);
  const std::string reserve = (data / "morsella.db-room").string();
  if (mid_copy) {
    // Into the copy, rows copied and the reserve kept: then the record is
    // planted.
    for (int i = 0; i < 100; ++i) {
      const DeferredStep p = step(s, rows_budget(3));
      if (p.stage == Stage::Copy && !p.merged && p.rows > 0) break;
    }
    ASSERT_TRUE(std::filesystem::exists(reserve));
    s.with([&](sql::Connection& c) {
      plant_record(c, r);
      return 0;
    });
  }
  const app::DeferredRun run = run_work(s);
  EXPECT_EQ(run.outcome, app::DeferredRun::Outcome::Done) << run.error;
  EXPECT_LT(run.steps, 2000);
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(table_sql(s, "paper_fts"), newest_sql);
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  EXPECT_FALSE(has_table(s, "paper_fts_old"));
  EXPECT_FALSE(record_bytes(s));
  EXPECT_FALSE(std::filesystem::exists(reserve));
  EXPECT_EQ(fts_rows(s), rows);
  EXPECT_EQ(papers_count(s), papers);
  expect_sound(s);
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find(kMadeAgain); at != std::string::npos;
       at = text.find(kMadeAgain, at + 1))
    ++lines;
  EXPECT_EQ(lines, (mid_copy ? r.in_copy_made_again : r.made_again) ? 1u : 0u) << text;
}

}  // namespace

// Whatever the record holds (any type, any size, any value), the library
// opens, the work ends with the newest index and nothing lost, and a record
// that cannot be used is made again from the library once, with one line
// in the log: planted before the opening, and in the middle of the copy.
TEST(DeferredWork, APlantedOrDamagedRecordIsMadeAgainAndTheWorkEnds) {
  TempDir dir;
  write_version_eight_library(dir / "template", 16, 29);
  const std::string newest_sql = newest_fts_sql();
  std::vector<FtsRow> rows;
  {
    auto c = sql::Connection::open((dir / "template" / "morsella.db").string());
    ASSERT_TRUE(c && c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    rows = fts_rows_of(*c);
  }
  int n = 0;
  for (const PlantedRecord& r : planted_records()) {
    for (bool mid_copy : {false, true}) {
      const auto data = dir / fmt::format("case-{}", n++);
      std::filesystem::copy(dir / "template", data);
      expect_planted_work_ends(data, r, rows, newest_sql, mid_copy);
      std::filesystem::remove_all(data);
    }
  }
}

// A full-text table that does not count its rows, with a record that says
// it was built fewer times than none: the count is out of range, the record
// is made again, and the work stops for good after two builds, as on any
// such table; the reserve goes with it.
TEST(DeferredWork, BuildsOutOfRangeStillStopAfterTwoBuilds) {
  TempDir dir;
  write_version_eight_library(dir / "data", 20, 31);
  {
    auto c = sql::Connection::open((dir / "data" / "morsella.db").string());
    ASSERT_TRUE(c && c->exec("INSERT INTO paper_fts_docsize(id, sz) VALUES (100000, x'0101')"));
    plant_record(*c, {"", R"([{"migration":9,"work":"full_text","stage":"start","after":null,)"
                          R"("last":0,"tries":-1000,"forget":[]}])"});
  }
  mo::testing::StderrCapture log;
  auto opened = open_store(dir / "data");
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  const auto rows = fts_rows(s);
  int64_t builds = 0;
  ManualClock clock;
  clock.set_auto_advance(true);
  const app::DeferredRun run = app::run_deferred_work(s, clock, {}, true, [&](const DeferredStep& p) {
    if (p.work == LaterWork::FullText && p.stage == Stage::Start) ++builds;
  });
  EXPECT_EQ(run.outcome, app::DeferredRun::Outcome::GaveUp);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(version_of(s), 8);
  EXPECT_EQ(fts_rows(s), rows);
  EXPECT_FALSE(has_table(s, "paper_fts_next"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "morsella.db-room"));
  EXPECT_NE(log.text().find(kMadeAgain), std::string::npos) << log.text();
}

namespace {

// What may be at the reserve's name before the work keeps its room there.
struct AtTheReserve {
  std::string name;
  std::function<void(const std::string& path, const std::filesystem::path& outside)> make;
  bool stays = false;  // left as it is (a folder with files in it)
};

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Whatever is at the reserve's name ("morsella.db-room": a pipe, a link to a
// file outside or to nothing, a hard link to an outside file, a folder, a
// file no one may read), the work neither waits on it nor writes through
// it: it ends with the newest index, no outside file changed, and nothing
// it made left.
TEST(DeferredWork, WhateverIsAtTheReservesNameTheWorkEndsAndNoOutsideFileChanges) {
  namespace fs = std::filesystem;
  TempDir dir;
  write_version_eight_library(dir / "template", 20, 41);
  const std::vector<AtTheReserve> cases = {
      {"a pipe", [](const std::string& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an outside file",
       [](const std::string& p, const fs::path& o) { fs::create_symlink(o, p); }},
      {"a socket",
       [](const std::string& p, const fs::path&) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         p.copy(addr.sun_path, p.size());
         Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_TRUE(sock);
         ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       }},
      {"a link to nothing",
       [](const std::string& p, const fs::path& o) { fs::create_symlink(o.string() + "-none", p); }},
      {"a hard link to an outside file",
       [](const std::string& p, const fs::path& o) { fs::create_hard_link(o, p); }},
      {"an empty folder", [](const std::string& p, const fs::path&) { fs::create_directory(p); }},
      {"a folder with a file in it",
       [](const std::string& p, const fs::path&) {
         fs::create_directory(p);
         std::ofstream(fs::path(p) / "kept") << "kept";
       },
       true},
      {"a file no one may read",
       [](const std::string& p, const fs::path&) {
         std::ofstream(p) << "x";
         fs::permissions(p, fs::perms::none);
       }},
  };
  int n = 0;
  for (const AtTheReserve& at : cases) {
    SCOPED_TRACE(at.name);
    const fs::path data = dir / fmt::format("case-{}", n++);
    fs::copy(dir / "template", data);
    const fs::path outside = dir / fmt::format("outside-{}", n);
    std::ofstream(outside) << "forty bytes of a file outside the library";
    const std::string before = file_bytes(outside);
    const auto mtime = fs::last_write_time(outside);
    const std::string reserve = (data / "morsella.db-room").string();
    at.make(reserve, outside);
    auto opened = open_store(data);
    ASSERT_TRUE(opened);
    LibraryStore& s = **opened;
    const auto rows = fts_rows(s);
    // On a thread of its own: a step that waited on a pipe would never end.
    auto work = std::async(std::launch::async, [&] { return run_work(s); });
    if (work.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the work waits on what is at the reserve's name";
      std::_Exit(1);
    }
    EXPECT_EQ(work.get().outcome, app::DeferredRun::Outcome::Done);
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(fts_rows(s), rows);
    EXPECT_EQ(file_bytes(outside), before);
    EXPECT_EQ(fs::last_write_time(outside), mtime);
    struct stat st{};
    EXPECT_EQ(::lstat(reserve.c_str(), &st) == 0, at.stays);
    if (at.stays) {
      EXPECT_EQ(file_bytes(fs::path(reserve) / "kept"), "kept");
    }
  }
}


namespace {

// How many times the log has the line.
int64_t lines_in(const std::string& log, std::string_view line) {
  int64_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// A folder made immutable while the scope lives: its files may be written,
// no file may be added to it or taken from it (the root user included).
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (!fd_ || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    was_ = flags;
    flags |= FS_IMMUTABLE_FL;
    made_ = ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFolder() {
    if (made_) ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &was_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool made() const { return made_; }

 private:
  Fd fd_;
  int was_ = 0;
  bool made_ = false;
};

}  // namespace

// A data folder the library is written in but no file may be added to (a
// read-only folder, to a user who is not its owner): the reserve cannot be
// made, and the work goes on without it, as for a name it cannot take
// back, saying so once.
TEST(DeferredWork, AFolderNoFileMayBeAddedToStillLetsTheWorkEnd) {
  TempDir dir;
  write_version_eight_library(dir / "data", 20, 53);
  auto opened = open_store(dir / "data");
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  const auto rows = fts_rows(s);
  mo::testing::StderrCapture log;
  app::DeferredRun run;
  {
    ImmutableFolder fixed(dir / "data");
    if (!fixed.made()) GTEST_SKIP() << "this file system or user cannot make a folder immutable";
    run = run_work(s);
  }
  EXPECT_EQ(run.outcome, app::DeferredRun::Outcome::Done) << run.error;
  EXPECT_EQ(version_of(s), 9);
  EXPECT_EQ(fts_rows(s), rows);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "morsella.db-room"));
  EXPECT_LE(lines_in(log.text(), "keeps no reserve"), 1) << log.text();
}

namespace {

// A record as this program's own would be written, from its jobs (the
// test's own writing of the format).
std::string record_of(const std::vector<DeferredJob>& jobs) {
  static constexpr std::string_view kWorks[] = {"none", "whole", "full_text", "row_map",
                                                "categories"};
  static constexpr std::string_view kStages[] = {"start",   "copy",    "swap",  "drop_old",
                                                 "discard", "give_up", "clear", "stopped"};
  std::string out = "[";
  for (const DeferredJob& j : jobs) {
    if (out.size() > 1) out += ',';
    std::string forget;
    for (int64_t id : j.forget) forget += (forget.empty() ? "" : ",") + std::to_string(id);
    out += fmt::format(R"({{"migration":{},"work":"{}","stage":"{}","after":{},"last":{},)"
                       R"("tries":{},"forget":[{}]}})",
                       j.migration, kWorks[size_t(j.work)], kStages[size_t(j.stage)],
                       j.after ? std::to_string(*j.after) : "null", j.last, j.tries, forget);
  }
  return out + "]";
}

DeferredJob& job_doing_work(std::vector<DeferredJob>& jobs, LaterWork work) {
  for (DeferredJob& j : jobs)
    if (j.work == work) return j;
  ADD_FAILURE() << "no such job";
  return jobs.front();
}

// Steps of `budget` until `reached` says so (at most a bound of them).
void step_until(LibraryStore& s, int64_t budget, const std::function<bool(const DeferredStep&)>& reached) {
  for (int i = 0; i < 2000; ++i) {
    const DeferredStep p = step(s, budget);
    ASSERT_EQ(p.state, State::Working);
    if (reached(p)) return;
  }
  FAIL() << "the moment never came";
}

// Removes a paper as the program does (its rows, its bundle, its record).
void remove_saved(LibraryStore& s, int64_t paper, bool keep_paper_row = false) {
  ASSERT_TRUE(s.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(delete_saved_paper_rows(c, paper, keep_paper_row));
    return tx.commit();
  }));
}

}  // namespace

// Before the row map is whole, a removal or a save whose rows cannot all be
// found at once (the paper's title and authors changed since they were
// written) leaves them for the map to drop. A record made again from the
// library has lost that list: the map still drops them, as rows of a paper
// the library no longer saves or has saved again since, and neither a
// removed paper nor a paper's old text is found afterwards. The record is
// damaged before the map starts, and in its middle.
TEST(DeferredWork, ARecordMadeAgainDuringTheMapStillDropsRowsOfRemovedAndResavedPapers) {
  for (bool mid_map : {false, true}) {
    SCOPED_TRACE(mid_map ? "damaged in the middle of the map" : "damaged before the map");
    TempDir dir;
    write_version_three_library(dir / "data", 24, 43);
    auto opened = open_store(dir / "data");
    ASSERT_TRUE(opened);
    LibraryStore& s = **opened;
    PaperRows model = rows_by_paper(fts_rows(s));
    if (mid_map) step_until(s, rows_budget(3), [](const DeferredStep& p) {
      return p.work == LaterWork::RowMap && p.rows > 0;
    });
    // Papers far enough on not to be mapped yet, their header rows no
    // longer naming them: one removed, one removed but kept by a project,
    // one saved again with other text.
    ASSERT_TRUE(s.with([](sql::Connection& c) {
      return c.exec("UPDATE papers SET title = 'Renamed', authors = 'Someone' "
                    "WHERE id IN (14, 17, 20)");
    }));
    remove_saved(s, 14);
    remove_saved(s, 17, /*keep_paper_row=*/true);
    model.erase(14);
    model.erase(17);
    std::mt19937 rng(7);
    PaperText again = make_paper(20, rng);
    again.title = "Renamed";
    again.authors = "Someone";
    resave(s, model, again);
    ASSERT_GT(model.at(20).size(), 0u);
    s.with([](sql::Connection& c) {
      plant_record(c, {"", "damaged", /*blob=*/true});
      return 0;
    });
    mo::testing::StderrCapture log;
    ASSERT_EQ(finish(s, rows_budget(5)), State::Done);
    EXPECT_EQ(lines_in(log.text(), kMadeAgain), 1) << log.text();
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(rows_by_paper(fts_rows(s)), model);
    expect_sound(s);
    expect_searches_as_plain(s);
  }
}

namespace {

// Where the work stands when a record is planted.
enum class Moment { InTheMap, InTheCopy, AfterTheSwap, AtTheNewestVersion };

// A record that is valid JSON but says what the tables do not show (or, at
// the newest version, a half-built table where no record is).
struct ContradictingRecord {
  std::string name;
  Moment moment;
  // Changes the jobs left into the record planted; none: none is planted.
  std::function<void(std::vector<DeferredJob>&, LibraryStore&)> change;
  int64_t lines = 1;  // "could not be used" lines
};

int64_t new_table_last(LibraryStore& s) {
  return s.with([](sql::Connection& c) {
    auto st = c.prepare("SELECT max(id) FROM paper_fts_next_docsize");
    return st && *st->step() ? *st->get_i64(0) : -1;
  });
}

std::vector<ContradictingRecord> contradicting_records() {
  using Jobs = std::vector<DeferredJob>;
  auto full_text = [](Stage stage, int64_t tries = 0) {
    return [=](Jobs& jobs, LibraryStore&) {
      DeferredJob& j = job_doing_work(jobs, LaterWork::FullText);
      j.stage = stage;
      j.tries = tries;
    };
  };
  return {
      {"the map past rows it never mapped", Moment::InTheMap,
       [](Jobs& jobs, LibraryStore&) {
         DeferredJob& map = job_doing_work(jobs, LaterWork::RowMap);
         map.after = map.last + 1000;
       }},
      {"the map through fewer rows than there are", Moment::InTheMap,
       [](Jobs& jobs, LibraryStore&) {
         DeferredJob& map = job_doing_work(jobs, LaterWork::RowMap);
         map.last = *map.after + 1;
       }},
      {"the copy past rows it never copied", Moment::InTheCopy,
       [](Jobs& jobs, LibraryStore& s) {
         job_doing_work(jobs, LaterWork::FullText).after = new_table_last(s) + 20;
       }},
      {"the swap, the copy far from whole", Moment::InTheCopy,
       [](Jobs& jobs, LibraryStore&) {
         DeferredJob& j = job_doing_work(jobs, LaterWork::FullText);
         j.stage = Stage::Swap;
         j.after = std::numeric_limits<int64_t>::max();
       }},
      // True to the tables, but the copy is not whole: the swap copies a
      // step's rows and goes back to the copy.
      {"the swap where the copy stands", Moment::InTheCopy, full_text(Stage::Swap), 0},
      {"stopped for good beside a half-built table", Moment::InTheCopy,
       full_text(Stage::Stopped, 2)},
      {"the half-built table emptied as if nothing waited", Moment::InTheCopy,
       full_text(Stage::Clear)},
      {"given up after the swap", Moment::AfterTheSwap, full_text(Stage::GiveUp, 2)},
      {"stopped for good after the swap", Moment::AfterTheSwap, full_text(Stage::Stopped, 2)},
      {"built again after the swap", Moment::AfterTheSwap, full_text(Stage::Discard)},
      {"a half-built table emptied after the swap", Moment::AfterTheSwap, full_text(Stage::Clear)},
      {"a half-built table at the newest version", Moment::AtTheNewestVersion, nullptr, 0},
  };
}

constexpr int64_t kContradictingBudget = rows_budget(3);

// A library of 12 papers opened and brought to `moment` by steps as the
// program runs them.
void library_at(const std::filesystem::path& data, Moment moment, StorePtr& out) {
  constexpr int64_t kBudget = kContradictingBudget;
  if (moment == Moment::InTheMap) write_version_three_library(data, 12, 47);
  else write_version_eight_library(data, 12, 47);
  auto opened = open_store(data);
  ASSERT_TRUE(opened);
  LibraryStore& s = **opened;
  switch (moment) {
    case Moment::InTheMap:
      step_until(s, kBudget, [](const DeferredStep& p) {
        return p.work == LaterWork::RowMap && p.rows > 0;
      });
      break;
    case Moment::InTheCopy:
      step_until(s, kBudget, [](const DeferredStep& p) {
        return p.stage == Stage::Copy && !p.merged && p.rows > 0;
      });
      break;
    case Moment::AfterTheSwap:
      step_until(s, kBudget, [&](const DeferredStep&) { return has_table(s, "paper_fts_old"); });
      break;
    case Moment::AtTheNewestVersion:
      ASSERT_EQ(finish(s, kBudget), State::Done);
      ASSERT_TRUE(s.with([](sql::Connection& c) -> StoreResult<Unit> {
        MO_TRY(c.exec(fts_table_sql("paper_fts_next")));
        return c.exec("INSERT INTO paper_fts_next(rowid, title, body) "
                      "SELECT rowid, title, body FROM paper_fts");
      }));
      break;
  }
  out = std::move(*opened);
}

// The record planted at its moment, and the work run to its end by steps as
// the program runs them.
void expect_contradicting_record_made_again(const ContradictingRecord& r) {
  SCOPED_TRACE(r.name);
  constexpr int64_t kBudget = kContradictingBudget;
  {
    TempDir dir;
    StorePtr store;
    library_at(dir / "data", r.moment, store);
    ASSERT_TRUE(store);
    LibraryStore& s = *store;
    const auto rows = fts_rows(s);
    if (r.change) {
      auto jobs = jobs_of(s);
      r.change(jobs, s);
      s.with([&](sql::Connection& c) {
        plant_record(c, {"", record_of(jobs)});
        return 0;
      });
    }
    mo::testing::StderrCapture log;
    ASSERT_TRUE(plan_deferred_work(s));  // as the program's work does before its steps
    int steps = 0;
    for (DeferredStep p{State::Working}; p.state != State::Done;) {
      ASSERT_LT(++steps, 2000) << "the work did not end";
      p = step(s, kBudget);
      ASSERT_TRUE(p.state == State::Working || p.state == State::Done);
      EXPECT_TRUE(p.bytes <= kBudget || p.rows <= 1)
          << deferred_step_kind(p) << " moved " << p.rows << " rows, " << p.bytes << " bytes";
    }
    EXPECT_EQ(lines_in(log.text(), kMadeAgain), r.lines) << log.text();
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(table_sql(s, "paper_fts"), newest_fts_sql());
    EXPECT_FALSE(has_table(s, "paper_fts_next"));
    EXPECT_FALSE(has_table(s, "paper_fts_old"));
    EXPECT_FALSE(has_table(s, "paper_fts_next_forget"));
    EXPECT_FALSE(record_bytes(s));
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "morsella.db-room"));
    EXPECT_EQ(fts_rows(s), rows);
    expect_sound(s);
    expect_map_sound(s);
    remove_saved(s, 4);
    EXPECT_EQ(rows_by_paper(fts_rows(s)).count(4), 0u);
    expect_searches_as_plain(s);
  }
}

}  // namespace

// Records true to the format but not to the tables, planted in the map, in
// the copy, after the swap: the record is made again (one line in the log)
// and the work ends with the newest index and every row, no step moving
// more than its budget, no table or reserve of the work's left, and the row
// map whole (a removal afterwards finds every row of its paper).
TEST(DeferredWork, ARecordThatSaysWhatTheTablesDoNotShowIsMadeAgain) {
  for (const ContradictingRecord& r : contradicting_records()) expect_contradicting_record_made_again(r);
}

namespace {

// What a look could change: the record's bytes, the schema, the version,
// every full-text row of both tables and the reserve on the disk.
std::string library_as_it_is(LibraryStore& s, const std::filesystem::path& data) {
  std::string out = s.with([](sql::Connection& c) {
    std::string text;
    for (const char* q : {"SELECT hex(CAST(value AS BLOB)) || typeof(value) FROM kv "
                          "WHERE key = 'store.deferred_work'",
                          "SELECT group_concat(type || ' ' || name || ' ' || COALESCE(sql, ''), "
                          "'; ') FROM (SELECT * FROM sqlite_master ORDER BY name)",
                          "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"}) {
      auto st = c.prepare(q);
      EXPECT_TRUE(st);
      if (!st || !*st->step()) continue;
      auto value = st->get_text(0);
      EXPECT_TRUE(value) << q;
      if (value) text += *value + "\n";
    }
    return text;
  });
  for (const auto& row : fts_rows(s)) out += fmt::format("{} {}\n", std::get<0>(row), std::get<1>(row));
  if (has_table(s, "paper_fts_next"))
    out += fmt::format("next {}\n", fts_rows(s, "paper_fts_next").size());
  const auto reserve = data / "morsella.db-room";
  if (std::filesystem::exists(reserve))
    out += fmt::format("reserve {}\n", std::filesystem::file_size(reserve));
  return out;
}

}  // namespace

// A look at the work left changes nothing, whatever the record holds: a
// record that does not fit the library, true to the format or not, is seen
// as it is stored, twice, with no line in the log and no table, row, record
// or reserve changed; the work's first read (the plan) mends it, once.
TEST(DeferredWork, ALookSeesAPlantedRecordAsItIsAndOnlyTheWorkMendsIt) {
  for (const ContradictingRecord& r : contradicting_records()) {
    if (!r.change) continue;
    SCOPED_TRACE(r.name);
    TempDir dir;
    StorePtr store;
    library_at(dir / "data", r.moment, store);
    ASSERT_TRUE(store);
    LibraryStore& s = *store;
    auto jobs = jobs_of(s);
    r.change(jobs, s);
    const std::string planted = record_of(jobs);
    s.with([&](sql::Connection& c) {
      plant_record(c, {"", planted});
      return 0;
    });
    const std::string before = library_as_it_is(s, dir / "data");
    mo::testing::StderrCapture log;
    for (int look = 0; look < 2; ++look) {
      auto seen = read_deferred_work(s);
      ASSERT_TRUE(seen);
      EXPECT_FALSE(seen->unreadable);
      EXPECT_EQ(record_of(seen->jobs), planted) << "the look saw another record";
    }
    EXPECT_EQ(library_as_it_is(s, dir / "data"), before) << "the look changed the library";
    EXPECT_EQ(lines_in(log.text(), kMadeAgain), 0) << log.text();
    ASSERT_TRUE(plan_deferred_work(s));
    EXPECT_EQ(lines_in(log.text(), kMadeAgain), r.lines) << log.text();
    EXPECT_EQ(record_of(jobs_of(s)) == planted, r.lines == 0);
  }
  // Records as a damaged file may hold them, for a library whose work left
  // is its full-text rebuild.
  TempDir dir;
  write_version_eight_library(dir / "template", 16, 29);
  int n = 0;
  for (const PlantedRecord& r : planted_records()) {
    SCOPED_TRACE(r.name);
    const auto data = dir / fmt::format("case-{}", n++);
    std::filesystem::copy(dir / "template", data);
    auto opened = open_store(data);
    ASSERT_TRUE(opened) << opened.error().display();
    LibraryStore& s = **opened;
    s.with([&](sql::Connection& c) {
      plant_record(c, r);
      return 0;
    });
    const std::string before = library_as_it_is(s, data);
    mo::testing::StderrCapture log;
    auto seen = read_deferred_work(s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(library_as_it_is(s, data), before) << "the look changed the library";
    EXPECT_EQ(lines_in(log.text(), kMadeAgain), 0) << log.text();
    ASSERT_TRUE(plan_deferred_work(s));
    EXPECT_EQ(lines_in(log.text(), kMadeAgain), r.made_again ? 1 : 0) << log.text();
    // A record no program could read is seen so.
    if (seen->unreadable) {
      EXPECT_TRUE(r.made_again) << *seen->unreadable;
    }
  }
}

// Before the map is whole, whatever the record holds, a removal or re-save
// reads its own rows: with the record naming as many papers to forget as it
// may, each costs what it costs with none named, and the record does not
// grow. A paper whose rows cannot be found by its header (its title and
// authors changed since) leaves them to the map, which drops them as it
// meets them (the paper has no bundle): the work ends with every paper's
// rows as the model says and searches as the plain statement.
TEST(DeferredWork, ARemovalPastTheMostPapersToForgetCostsWhatAnyRemovalDoes) {
  const std::vector<PaperText> papers = papers_of_long_sections(150, 600, 37);
  TempDir dir;
  write_version_three_papers(dir / "none", papers);
  write_version_three_papers(dir / "most", papers);
  struct Library {
    StorePtr store;
    PaperRows model;
  };
  auto open = [&](const char* name, bool most) {
    Library lib;
    auto opened = open_store(dir / name);
    EXPECT_TRUE(opened);
    if (!opened) return lib;
    lib.store = std::move(*opened);
    lib.model = rows_by_paper(fts_rows(*lib.store));
    if (most) {
      // The record as the opening wrote it, its map told of 1,000 papers.
      lib.store->with([&](sql::Connection& c) {
        auto text = *kv_get(c, kKeyDeferredWork);
        ASSERT_TRUE(text);
        const size_t map = text->find(R"("work":"row_map")");
        ASSERT_NE(map, std::string::npos);
        const size_t forget = text->find(R"("forget":[])", map);
        ASSERT_NE(forget, std::string::npos);
        text->insert(forget + 10, ids_text(1000000, 1000));
        ASSERT_TRUE(kv_set(c, kKeyDeferredWork, *text));
      });
    }
    // Papers whose header rows no longer name them.
    EXPECT_TRUE(lib.store->with([](sql::Connection& c) {
      return c.exec("UPDATE papers SET title = 'Renamed', authors = 'Someone' WHERE id IN (30, 90)");
    }));
    return lib;
  };
  // The same removals and re-save in both; the pages each read.
  auto costs = [&](Library& lib) {
    std::vector<int64_t> pages;
    LibraryStore& s = *lib.store;
    pages.push_back(pages_read(s, [&] { remove_saved(s, 75); }));
    lib.model.erase(75);
    std::mt19937 again(5);
    pages.push_back(pages_read(s, [&] { resave(s, lib.model, make_paper(120, again)); }));
    pages.push_back(pages_read(s, [&] { remove_saved(s, 30); }));
    lib.model.erase(30);
    return pages;
  };
  Library none = open("none", false);
  Library most = open("most", true);
  ASSERT_TRUE(none.store && most.store);
  ASSERT_EQ(next_work(*most.store), LaterWork::Whole);
  const auto before = record_bytes(*most.store);
  const std::vector<int64_t> usual = costs(none);
  const std::vector<int64_t> told = costs(most);
  const char* what[] = {"a removal", "a re-save", "a removal its header no longer names"};
  for (size_t i = 0; i < usual.size(); ++i)
    EXPECT_LE(told[i], 2 * usual[i] + 8)
        << what[i] << ": pages read with 1,000 papers to forget; with none: " << usual[i];
  EXPECT_EQ(record_bytes(*most.store), before) << "the record grew";
  // What could be found went at once.
  const PaperRows now = rows_by_paper(fts_rows(*most.store));
  EXPECT_EQ(now.count(75), 0u);
  EXPECT_EQ(now.at(120), most.model.at(120));
  for (Library* lib : {&none, &most}) {
    LibraryStore& s = *lib->store;
    ASSERT_EQ(finish(s, rows_budget(5)), State::Done);
    EXPECT_EQ(version_of(s), 9);
    EXPECT_EQ(rows_by_paper(fts_rows(s)), lib->model);
    expect_sound(s);
    expect_map_sound(s);
    expect_searches_as_plain(s);
  }
}

// A record's text goes into the log only escaped: a planted record that
// would forge a line of the program's own ("[mo-desktop] ...") or clear the
// terminal leaves one line saying it was made again, and the work ends.
TEST(DeferredWork, ARecordsTextForgesNoLineOfTheLog) {
  auto library = open_version_eight(16, 53);
  ASSERT_TRUE(library->store);
  LibraryStore& s = *library->store;
  const std::string forged = "[mo-desktop] the search index is up to date";
  s.with([&](sql::Connection& c) {
    plant_record(c, {"", R"([{"migration":9,"work":"full_text\n)" + forged +
                             R"(\r)" + forged + R"(\u001b[2J\u001b]0;title\u0007",)"
                             R"("stage":"start","after":null,"last":0,"tries":0,"forget":[]}])"});
    return 0;
  });
  mo::testing::StderrCapture log;
  const app::DeferredRun run = run_work(s);
  EXPECT_EQ(run.outcome, app::DeferredRun::Outcome::Done) << run.error;
  EXPECT_EQ(version_of(s), 9);
  const std::string text = log.text();
  EXPECT_EQ(lines_in(text, kMadeAgain), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("[mo-desktop] ")) << line;
    EXPECT_FALSE(line.starts_with(forged)) << "a forged line: " << line;
    at = end + 1;
  }
}
