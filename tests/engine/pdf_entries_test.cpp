/*
 * Checks how PDF rows are read from the store, changed one at a time and filtered by what the
 * engine should send or await. `Entries` writes rows straight into the store of a linked folder:
 * its raw `put` takes any key, size, hash and state text, so broken rows can be stored too, while
 * the `PdfRecord` overload adds the "pdf:" prefix and serializes. Tests then either load all
 * entries and pass them to the lookups and filters, or call a `mark_pdf_...` function and read the
 * one row back.
 */
#include <gtest/gtest.h>

#include "core/engine/pdf_entries.h"
#include "core/store/kv.h"
#include "engine_fixture.h"

using namespace mo;
using namespace mo::engine;
using sync::PdfRecord;
using sync::PdfState;

namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

PdfRecord queued(std::string ident, bool sent = false) {
  PdfRecord r;
  r.state = PdfState::Queued;
  r.ident = std::move(ident);
  r.sent = sent;
  return r;
}

PdfRecord in_state(PdfState s, bool sent = false) {
  PdfRecord r;
  r.state = s;
  r.sent = sent;
  return r;
}

struct Entries {
  mo::testing::EngineHarness e;
  // Its initializer uses `e`, so it must stay declared after it.
  int64_t link = e.linked_folder("f", {true, false, false});

  void put(const std::string& key, int64_t size, std::optional<std::string> hash, std::string state) {
    ASSERT_TRUE(store::upsert_sync_entry(*e.core().store, *e.core().clock, link, key, size, 7,
                                         hash, std::nullopt, state));
  }
  void put(const std::string& path, const PdfRecord& r, std::optional<std::string> hash = kHashA) {
    put("pdf:" + path, 10, hash, sync::serialize_pdf_record(r));
  }
  std::vector<PdfEntry> load() { return load_pdf_entries(*e.core().store, link); }
  // A missing row and an unreadable one both give nothing here; a test that must tell them apart
  // reads the store itself.
  std::optional<PdfRecord> record(const std::string& path) {
    auto row = store::get_sync_entry(*e.core().store, link, "pdf:" + path);
    if (!row || !*row) return std::nullopt;
    auto r = sync::deserialize_pdf_record((*row)->state);
    return r ? std::optional<PdfRecord>(*r) : std::nullopt;
  }
};

}  // namespace

TEST(PdfEntries, LoadingKeepsReadablePdfRowsInKeyOrder) {
  Entries t;
  t.put("pdf:", 1, kHashA, sync::serialize_pdf_record(queued("arxiv:1")));  // the empty path
  t.put("b.pdf", queued("arxiv:2"));
  t.put("pdf:a.pdf", 1, kHashA, "{not a record");
  t.put("file:a.pdf", 1, kHashA, sync::serialize_pdf_record(queued("arxiv:3")));
  t.put("pd", 1, kHashA, sync::serialize_pdf_record(queued("arxiv:4")));
  auto entries = t.load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path(), "");
  EXPECT_EQ(entries[1].path(), "b.pdf");
  EXPECT_EQ(entries[1].record, queued("arxiv:2"));
}

// Entries are read page by page: a folder of a few thousand PDFs, with an
// unreadable row as the last of a page, loads each readable entry once.
TEST(PdfEntries, LoadingAcrossPagesGivesEachEntryOnce) {
  Entries t;
  const std::string record = sync::serialize_pdf_record(queued("arxiv:1"));
  constexpr int kRows = 2345;
  std::vector<std::string> want;
  for (int i = 0; i < kRows; ++i) {
    char name[32];
    // Five padded digits make key order equal number order, so `want` needs no sorting: p00999
    // comes before p01000, while p999 would come after p1000.
    std::snprintf(name, sizeof name, "p%05d.pdf", i);
    if (i == 999) {
      t.put(std::string("pdf:") + name, 1, kHashA, "{not a record");
      continue;
    }
    t.put(std::string("pdf:") + name, 1, kHashA, record);
    want.emplace_back(name);
  }
  std::vector<std::string> got;
  for (const PdfEntry& e : t.load()) got.emplace_back(e.path());
  // Comparing the whole lists catches a skipped, repeated or misplaced entry; 2344 names are
  // expected, one fewer than the rows.
  EXPECT_EQ(got, want);
}

TEST(PdfEntries, KnownFilesAndRecordsByHash) {
  Entries t;
  t.put("pdf:neg.pdf", -5, kHashA, sync::serialize_pdf_record(queued("arxiv:1")));
  t.put("pdf:nohash.pdf", 3, std::nullopt, sync::serialize_pdf_record(queued("arxiv:2")));
  t.put("pdf:empty.pdf", 3, std::string(), sync::serialize_pdf_record(queued("arxiv:3")));
  t.put("pdf:z.pdf", 3, kHashA, sync::serialize_pdf_record(queued("arxiv:9")));
  auto entries = t.load();
  ASSERT_EQ(entries.size(), 4u);  // empty.pdf, neg.pdf, nohash.pdf, z.pdf
  EXPECT_FALSE(known_file_from_entry(entries[0]));
  // The stored size of -5 comes back as 0; the 7 is what `put` writes in each row.
  EXPECT_EQ(known_file_from_entry(entries[1]), (sync::ScannedFile{"neg.pdf", kHashA, 0, 7}));
  EXPECT_FALSE(known_file_from_entry(entries[2]));
  // Two entries with one hash: both are found by it (twins).
  auto by_hash = records_by_hash(entries);
  EXPECT_EQ(by_hash.count(kHashA), 2u);
  // neg.pdf and z.pdf share kHashA, so two records in all means the rows with no hash or an empty
  // one are left out.
  EXPECT_EQ(by_hash.size(), 2u);
}

TEST(PdfEntries, ChangesToOneRecord) {
  Entries t;
  PdfRecord waiting = queued("arxiv:1");
  waiting.waiting = true;
  t.put("w.pdf", waiting);
  t.put("f.pdf", queued("arxiv:2", true));
  store::LibraryStore& db = *t.e.core().store;
  Clock& clock = *t.e.core().clock;

  mark_pdf_matched(db, clock, t.link, "w.pdf", 5);
  // Copied from the record before the change, so the identifier must survive while the paper id is
  // set and the waiting mark cleared.
  PdfRecord matched = waiting;
  matched.state = PdfState::Matched;
  matched.paper_id = 5;
  matched.waiting = false;
  EXPECT_EQ(t.record("w.pdf"), matched);

  mark_pdf_import_failed(db, clock, t.link, "f.pdf", std::nullopt);
  EXPECT_EQ(t.record("f.pdf")->detail, "the server could not prepare this paper");
  EXPECT_EQ(t.record("f.pdf")->state, PdfState::Failed);
  mark_pdf_import_failed(db, clock, t.link, "f.pdf", "no PDF at the source");
  EXPECT_EQ(t.record("f.pdf")->detail, "no PDF at the source");

  // The row keeps its own file facts.
  auto row = store::get_sync_entry(db, t.link, "pdf:f.pdf");
  EXPECT_EQ((*row)->size, 10);
  EXPECT_EQ((*row)->sha256, kHashA);

  // Nothing is made up for a row that is not there or does not read.
  mark_pdf_added(db, clock, t.link, "gone.pdf");
  // The star opens the result of the read; the false value is the empty optional inside, meaning
  // no row was created.
  EXPECT_FALSE(*store::get_sync_entry(db, t.link, "pdf:gone.pdf"));
  t.put("pdf:bad.pdf", 1, kHashA, "{}");
  mark_pdf_added(db, clock, t.link, "bad.pdf");
  EXPECT_EQ((*store::get_sync_entry(db, t.link, "pdf:bad.pdf"))->state, "{}");
}

TEST(PdfEntries, WhatEachFilterKeeps) {
  Entries t;
  PdfRecord no_ident = in_state(PdfState::Queued);
  t.put("a.pdf", queued("arxiv:1"));                        // to send
  t.put("b.pdf", no_ident);                                 // no identifier
  t.put("c.pdf", queued("arxiv:3", true));                  // sent, awaiting
  t.put("d.pdf", in_state(PdfState::PreparingText, true));  // awaiting
  t.put("e.pdf", in_state(PdfState::PreparingText));        // not sent: not awaited
  t.put("f.pdf", in_state(PdfState::Failed, true));
  t.put("g.pdf", in_state(PdfState::NeedsHelp));
  t.put("h.pdf", in_state(PdfState::Added, true));
  auto entries = t.load();
  // b.pdf drops out for want of an identifier and c.pdf because it was already sent.
  EXPECT_EQ(pdfs_to_send(entries), (std::vector<PathIdent>{{"a.pdf", "arxiv:1"}}));
  std::vector<std::string> awaiting;
  for (auto& [path, r] : pdfs_awaiting_import(entries)) awaiting.push_back(path);
  // Awaiting takes both the sent mark and a state of Queued or PreparingText: f.pdf and h.pdf were
  // sent too, but are in neither state.
  EXPECT_EQ(awaiting, (std::vector<std::string>{"c.pdf", "d.pdf"}));
  EXPECT_EQ(count_pdfs_needing_help(*t.e.core().store, t.link), 2u);
}
