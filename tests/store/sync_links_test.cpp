/*
 * Checks how sync links, their entries and PDF records are written and read back, mostly by
 * comparing whole structs. A link has to be inserted first, because entries carry its id and the
 * foreign key refuses an unknown one; deleting the link takes its entries along. A PDF record is
 * stored as an ordinary entry whose key is "pdf:" plus the relative path and whose state text is
 * the serialized record. Entry times come from the fixture's manual clock, so they can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include "core/store/sync_links.h"
#include "support/store_fixture.h"

using namespace mo::store;
using mo::sync::LinkError;
using mo::sync::LinkOptions;
using mo::testing::TempDir;

namespace {

class SyncLinksTest : public mo::testing::StoreTest {
 protected:
  // A failed insert is recorded as a test failure and yields 0, so the caller still runs on.
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  int64_t link(const std::string& folder, const std::string& options_json = "{}") {
    auto id = insert_sync_link(*store, 10, folder, options_json, 500);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  // GoogleTest builds a new fixture object for each test, so advancing the clock in one test never
  // shifts the times expected in another.
  mo::ManualClock clock{0, 1'700'000'000};
};

TEST_F(SyncLinksTest, InsertAndReadBack) {
  LinkOptions opts{.add_pdfs = true, .mirror = false, .files = true};
  std::string json = mo::sync::link_options_to_json(opts);
  // Options that are off are written out too, and the key order is fixed, as the text is compared
  // byte for byte.
  EXPECT_EQ(json, R"({"add_pdfs":true,"mirror":false,"files":true})");
  auto id = insert_sync_link(*store, 77, "/home/u/Papers", json, 1234);
  ASSERT_TRUE(id);

  auto rows = *list_sync_link_rows(*store);
  ASSERT_EQ(rows.size(), 1u);
  // The single time passed in, 1234, fills both time fields of a new row. The row keeps the
  // options as text, while get_sync_link below returns them parsed.
  EXPECT_EQ(rows[0], (SyncLinkRow{*id, 77, "/home/u/Papers", json, 1234, 1234}));
  EXPECT_EQ(*get_sync_link(*store, *id), (SyncLink{*id, 77, "/home/u/Papers", opts, 1234}));
}

TEST_F(SyncLinksTest, MissingLinkIsNotLinkedAndAFailingQueryIsAStoreError) {
  auto missing = get_sync_link(*store, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LinkError::not_linked(99));
  EXPECT_EQ(missing.error().display(), "That folder is not linked.");

  link("/a");
  // The referencing table goes first: with foreign keys on, SQLite deletes a parent table's rows
  // before dropping it, which would involve the child table.
  exec("DROP TABLE sync_entries");
  exec("DROP TABLE sync_links");
  auto r = get_sync_link(*store, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LinkError::Kind::Store);
  // The error keeps SQLite's message in its text, but display() gives only a general sentence. The
  // row-level listing below returns the store's error unwrapped, so its display() shows the
  // detail.
  EXPECT_EQ(r.error().text, "database error: no such table: sync_links");
  EXPECT_EQ(r.error().display(), "The sync settings could not be saved.");
  auto all = list_sync_links(*store);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, LinkError::Kind::Store);
  EXPECT_EQ(list_sync_link_rows(*store).error().display(),
            "database error: no such table: sync_links");
}

TEST_F(SyncLinksTest, StoredOptionsThatCannotBeReadCountAsAllOff) {
  struct Case {
    const char* stored;
    LinkOptions options;
  };
  // Option values are in the order add_pdfs, mirror, files. A missing key counts as off and an
  // unknown one is skipped, even with nested content. A repeated known key, a value that is not a
  // boolean or trailing text discards the whole text: {"mirror":true} x gives all off, not mirror
  // alone. Key names are case-sensitive, so ADD_PDFS turns nothing on.
  const Case cases[] = {
      {"{}", {}},
      {"", {}},
      {"not json", {}},
      {R"({"mirror":true})", {false, true, false}},
      {R"( {"files":true} )", {false, false, true}},
      {R"({"add_pdfs":true,"colour":{"deep":[1,2]}})", {true, false, false}},
      {R"({"add_pdfs":true,"add_pdfs":true})", {}},
      {R"({"add_pdfs":1})", {}},
      {R"({"files":null})", {}},
      {R"({"ADD_PDFS":true})", {}},
      {R"({"mirror":true} x)", {}},
      // The array form is for command arguments only; nothing stores one.
      {"[true,false,true]", {}},
      {"[true]", {}},
      {"null", {}},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(link(std::string("/f/") + c.stored, c.stored));

  auto links = list_sync_links(*store);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), std::size(cases));
  // Links are listed by ascending id, which is also the order of insertion, so index i names the
  // same case in all three arrays.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*links)[i].id, ids[i]);  // ascending id
    EXPECT_EQ((*links)[i].options, cases[i].options) << cases[i].stored;
    EXPECT_EQ(get_sync_link(*store, ids[i])->options, cases[i].options) << cases[i].stored;
  }
  // Reading never rewrites what is stored: a damaged text stays for a look.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(column_text("SELECT options_json FROM sync_links WHERE id = " + std::to_string(ids[i])),
              cases[i].stored);
}

TEST_F(SyncLinksTest, LinkIdsAreNeverReused) {
  int64_t a = link("/a");
  int64_t b = link("/b");
  EXPECT_GT(b, a);
  // The newest link is the one deleted on purpose. A plain SQLite rowid is the largest present
  // plus one, so with ids 1 and 2, deleting 2 would hand out 2 again; here the next must be above
  // 2.
  exec("DELETE FROM sync_links WHERE id = " + std::to_string(b));
  int64_t c = link("/c");
  EXPECT_GT(c, b);
}

TEST_F(SyncLinksTest, EntriesUpsertListAndDelete) {
  int64_t id = link("/a");
  ASSERT_TRUE(upsert_sync_entry(*store, clock, id, "pdf:b.pdf", 10, 111, "aa", std::nullopt, "{}"));
  ASSERT_TRUE(upsert_sync_entry(*store, clock, id, "file:notes.txt", 5, 222, "bb", "etag-1",
                                "synced"));
  ASSERT_TRUE(upsert_sync_entry(*store, clock, id, "pdf:a.pdf", 20, 333, "cc", std::nullopt, "{}"));
  ASSERT_TRUE(upsert_sync_entry(*store, clock, id, "mirror:Papers/x.md", 1, 1, std::nullopt,
                                std::nullopt, "m"));
  // A second link with its own entry shows that listing and cascading deletion stay within one
  // link.
  int64_t other = link("/b");
  ASSERT_TRUE(upsert_sync_entry(*store, clock, other, "pdf:z.pdf", 1, 1, "zz", std::nullopt, "{}"));

  // Entries come back sorted by key, not in the order they were written, so "file:" sorts before
  // "mirror:" and "pdf:".
  auto entries = *list_sync_entries(*store, id);
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.rel_path);
  EXPECT_EQ(keys, (std::vector<std::string>{"file:notes.txt", "mirror:Papers/x.md", "pdf:a.pdf",
                                            "pdf:b.pdf"}));
  EXPECT_EQ(entries[0], (SyncEntry{id, "file:notes.txt", 5, 222, "bb", "etag-1", "synced",
                                   clock.unix_now()}));

  // Replacing with no hash and no etag stores NULLs; the time is the clock's.
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(upsert_sync_entry(*store, clock, id, "file:notes.txt", 6, 223, std::nullopt,
                                std::nullopt, "synced"));
  EXPECT_EQ(**get_sync_entry(*store, id, "file:notes.txt"),
            (SyncEntry{id, "file:notes.txt", 6, 223, std::nullopt, std::nullopt, "synced",
                       clock.unix_now()}));
  // An absent entry is a successful read holding no value, whereas a missing link is an error from
  // get_sync_link.
  EXPECT_EQ(*get_sync_entry(*store, id, "file:other"), std::nullopt);

  ASSERT_TRUE(delete_sync_entry(*store, id, "pdf:a.pdf"));
  // Deleting an entry that is already gone still succeeds. Four entries less one leaves three, the
  // replaced one having kept its single row.
  ASSERT_TRUE(delete_sync_entry(*store, id, "pdf:a.pdf"));
  EXPECT_EQ(list_sync_entries(*store, id)->size(), 3u);

  // Deleting the link takes its entries with it.
  exec("DELETE FROM sync_links WHERE id = " + std::to_string(id));
  EXPECT_TRUE(list_sync_entries(*store, id)->empty());
  EXPECT_EQ(list_sync_entries(*store, other)->size(), 1u);
}

TEST_F(SyncLinksTest, EntryForAMissingLinkFailsWithTheStoreText) {
  auto r = upsert_sync_entry(*store, clock, 404, "pdf:a.pdf", 1, 1, std::nullopt, std::nullopt, "");
  ASSERT_FALSE(r);
  // SQLite enforces foreign keys only on connections that turn them on, so this also shows that
  // the store's connection does.
  EXPECT_EQ(r.error(), "database error: FOREIGN KEY constraint failed");
}

TEST_F(SyncLinksTest, PdfRecordsKeepTheFileFactsAndDropTheRemoteEtag) {
  int64_t id = link("/a");
  // The stored entry of the PDF, with an etag it should not have kept.
  ASSERT_TRUE(upsert_sync_entry(*store, clock, id, "pdf:dir/paper one.pdf", 2048, 1'700'000'000'123,
                                "ab" + std::string(62, '0'), "stale-etag", "old"));
  SyncEntry stored = **get_sync_entry(*store, id, "pdf:dir/paper one.pdf");

  clock.advance(std::chrono::seconds(5));
  mo::sync::PdfRecord record;
  record.state = mo::sync::PdfState::Matched;
  record.ident = "arxiv:2301.00001";
  record.paper_id = 9;
  // The path is given without the "pdf:" prefix, which the call adds. Size, time and hash are
  // carried over from the stored entry, the state comes from the record, and the etag is cleared.
  ASSERT_TRUE(save_pdf_record(*store, clock, id, "dir/paper one.pdf", stored, record));
  EXPECT_EQ(**get_sync_entry(*store, id, "pdf:dir/paper one.pdf"),
            (SyncEntry{id, "pdf:dir/paper one.pdf", 2048, 1'700'000'000'123, stored.sha256,
                       std::nullopt, mo::sync::serialize_pdf_record(record), clock.unix_now()}));

  // A scanned file supplies its own facts, so no earlier entry is needed. The negative time must
  // come back unchanged.
  mo::sync::ScannedFile file{"new/b.pdf", std::string(64, 'f'), 4096, -1'000'000'000};
  ASSERT_TRUE(save_scanned_pdf_record(*store, clock, id, file, mo::sync::PdfRecord{}));
  EXPECT_EQ(**get_sync_entry(*store, id, "pdf:new/b.pdf"),
            (SyncEntry{id, "pdf:new/b.pdf", 4096, -1'000'000'000, std::string(64, 'f'),
                       std::nullopt, mo::sync::serialize_pdf_record({}), clock.unix_now()}));

  // The entry passed in belongs to an existing link, so this failure shows that the link id is
  // taken from the argument and not from the entry.
  auto missing = save_pdf_record(*store, clock, 404, "x.pdf", stored, record);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "database error: FOREIGN KEY constraint failed");
}

TEST_F(SyncLinksTest, ASavedPdfRecordReadsBackEqual) {
  using namespace mo::sync;
  int64_t id = link("/a");
  PdfRecord record;
  record.state = PdfState::NeedsHelp;
  // Quotes, line breaks, a tab and non-ASCII letters have to survive both the serialization and
  // the database column; one source carries a page number and the other does not.
  record.candidates = {{IdKind::Arxiv, "2301.00001", IdSource::on_page(1)},
                       {IdKind::Doi, "10.1000/\u00e9\"x\"", IdSource::xmp()}};
  record.why = NeedsHelpWhy::ambiguous();
  record.detail = "Refus\u00e9:\n\t\"quoted\"";
  record.paper_id = -7;
  record.waiting = true;
  ScannedFile file{"d/\u00e9.pdf", std::string(64, 'a'), 10, 20};
  ASSERT_TRUE(save_scanned_pdf_record(*store, clock, id, file, record));
  auto entry = **get_sync_entry(*store, id, "pdf:d/\u00e9.pdf");
  auto back = deserialize_pdf_record(entry.state);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, record);
}

}  // namespace
