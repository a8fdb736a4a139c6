/*
 * Checks the readers and writers that turn service JSON into records and back. Text goes through a
 * deserialize function into a struct, which is compared directly or written out again in compact,
 * pretty or JsonValue form. Some records, such as Paper and Insights, keep unknown keys in extras
 * and write them back; others, such as the project records, drop them. The error table pins
 * message and position together, and the last case drives a Reader by hand to show a record being
 * read in the middle of a larger text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/api/project_records.h"
#include "core/api/records.h"

using namespace mo::api;

namespace {

// Error text of a whole-text read, or "ok".
template <class F>
std::function<std::string(std::string_view)> outcome(F read) {
  // Captures `read` by value, since the parameter is gone by the time the returned function is
  // called.
  return [read](std::string_view text) -> std::string {
    auto r = read(text);
    return r ? std::string("ok") : r.error().display();
  };
}

// Absent keys are not left out on writing: strings come back as "", numbers as 0 and optionals as
// null. A stored paper therefore has the same named keys whatever the service sent.
TEST(PaperRecord, EmptyObjectWritesEveryNamedKey) {
  auto p = deserialize_paper(" {} \n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, Paper{});
  EXPECT_EQ(paper_compact(*p),
            R"({"id":0,"title":"","authors":"","abstract":"","categories":"","source":"",)"
            R"("arxiv_id":null,"doi":null,"license":null,"pdf_url":null,"published_date":null,)"
            R"("created_at":"","citation_count":0})");
}

TEST(PaperRecord, ReadingErrorsNameWhatWasFoundAndExpected) {
  struct Case {
    const char* record;
    // Has to be std::function, because the closures from outcome capture their reader and cannot
    // become plain function pointers.
    std::function<std::string(std::string_view)> read;
    const char* text;
    const char* error;
  };
  auto paper = outcome(deserialize_paper);
  auto transcript = outcome(deserialize_transcript_page);
  auto link = outcome(deserialize_download_link);
  auto insights = outcome(deserialize_insights);
  auto refs = outcome(deserialize_references_page);
  auto evidence = outcome(deserialize_evidence_page);
  auto summary = outcome(deserialize_project_summary);
  auto detail = outcome(deserialize_project_detail);
  // Wrong scalars are reported at their last character, wrong arrays at their opening bracket: in
  // {"authors": ["a", "b"]} that is column 13. 9223372036854775808 is one above the largest i64,
  // so the type is right and the message says "invalid value". 1e3 counts as floating point even
  // though it is whole. Paper, Insights and ReferenceEntry refuse the array form, while
  // DownloadLink takes it and complains only about a fifth element.
  const Case cases[] = {
      {"Paper", paper, R"({"id": null})", "invalid type: null, expected i64 at line 1 column 11"},
      {"Paper", paper, R"({"citation_count": 1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
      {"Paper", paper, R"({"citation_count": 1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 22"},
      {"Paper", paper, R"({"id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"Paper", paper, R"({"id": "7"})", "invalid type: string \"7\", expected i64 at line 1 column 10"},
      {"Paper", paper, R"({"authors": ["a", "b"]})",
       "invalid type: sequence, expected a string at line 1 column 13"},
      {"Paper", paper, R"({"title": null})",
       "invalid type: null, expected a string at line 1 column 14"},
      {"Paper", paper, R"({"doi": 10})", "invalid type: integer `10`, expected a string at line 1 column 10"},
      {"Paper", paper, "{\"title\": \"a\",\n \"title\": \"b\"}",
       "duplicate field `title` at line 2 column 9"},
      {"Paper", paper, R"([1, "t"])", "invalid type: sequence, expected struct Paper at line 1 column 1"},
      {"Paper", paper, "null", "invalid type: null, expected struct Paper at line 1 column 4"},
      {"Paper", paper, "{} x", "trailing characters at line 1 column 4"},
      {"Paper", paper, "{} {}", "trailing characters at line 1 column 4"},
      {"Paper", paper, R"({"extra": [1,]})", "trailing comma at line 1 column 14"},
      {"TranscriptPage", transcript, R"({"offset": "0"})",
       "invalid type: string \"0\", expected i64 at line 1 column 14"},
      {"DownloadLink", link, R"(["pdf", "u", "f", "s", "x"])",
       "invalid length 5, expected fewer elements in array at line 1 column 23"},
      {"DownloadLink", link, "7", "invalid type: integer `7`, expected struct DownloadLink at line 1 column 1"},
      {"Insights", insights, R"({"key_claims": ["a", null]})",
       "invalid type: null, expected a string at line 1 column 25"},
      {"Insights", insights, R"({"datasets": "x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 16"},
      {"Insights", insights, "[]", "invalid type: sequence, expected struct Insights at line 1 column 1"},
      {"ReferencesPage", refs, R"({"references": null})",
       "invalid type: null, expected a sequence at line 1 column 19"},
      {"ReferencesPage", refs, R"({"references": [{"key": "a"}, ["b"]]})",
       "invalid type: sequence, expected struct ReferenceEntry at line 1 column 31"},
      {"ReferencesPage", refs, R"({"references": [{"year": "1999"}]})",
       "invalid type: string \"1999\", expected i64 at line 1 column 31"},
      {"EvidencePage", evidence, R"({"counts": null})",
       "invalid type: null, expected a map at line 1 column 15"},
      {"EvidencePage", evidence, R"({"items": [{"kind": 1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 21"},
      {"ProjectSummary", summary, R"({"paper_count": "3"})",
       "invalid type: string \"3\", expected i64 at line 1 column 19"},
      {"ProjectDetail", detail, R"({"papers": null})",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {"ProjectDetail", detail, R"({"papers": [[1]]})",
       "invalid type: sequence, expected struct Paper at line 1 column 13"},
      {"ProjectDetail", detail, R"({"role": null})",
       "invalid type: null, expected a string at line 1 column 13"},
      {"ProjectDetail", detail, R"({"name": null})",
       "invalid type: null, expected a string at line 1 column 13"},
      {"ProjectDetail", detail, R"({"owner": "me"})",
       "invalid type: string \"me\", expected struct ProjectOwner at line 1 column 14"},
      {"ProjectDetail", detail, R"({"owner": {"id": 1, "id": 2}})",
       "duplicate field `id` at line 1 column 25"},
  };
  // `record` does not affect the read; it only labels a failure along with the text.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.record << ": " << c.text;
}

// A repeated named key is an error, but a repeated unknown key is not: the later value replaces
// the earlier one.
TEST(PaperRecord, UnknownKeysGoToExtrasAndComeBackSortedAfterNamedFields) {
  auto p = deserialize_paper(R"({
    "zeta": {"y": [1, 2.5, "é"], "b": null},
    "id": 12,
    "title": "Quoted \"title\" \\ with\nline",
    "alpha": 1,
    "Beta": true,
    "alpha": "last wins",
    "citation_count": -3,
    "doi": "10.1/x"
  })");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->id, 12);
  EXPECT_EQ(p->citation_count, -3);
  // Four unknown entries give three extras, because "alpha" occurs twice.
  ASSERT_EQ(p->extras.size(), 3u);
  EXPECT_EQ(p->extras.at("alpha"), JsonValue("last wins"));

  // Named fields come first in their fixed order, whatever the order of the input, and the extras
  // follow sorted by byte value. That puts "Beta" before "alpha", since B is 0x42 and a is 0x61.
  // Keys inside an extra are sorted as well, so "b" precedes "y" in "zeta", while array elements
  // keep their order.
  EXPECT_EQ(paper_compact(*p),
            R"({"id":12,"title":"Quoted \"title\" \\ with\nline","authors":"","abstract":"",)"
            R"("categories":"","source":"","arxiv_id":null,"doi":"10.1/x","license":null,)"
            R"("pdf_url":null,"published_date":null,"created_at":"","citation_count":-3,)"
            R"("Beta":true,"alpha":"last wins","zeta":{"b":null,"y":[1,2.5,"é"]}})");

  // The stored compact form reads back to the same record.
  auto again = deserialize_paper(paper_compact(*p));
  ASSERT_TRUE(again);
  // Equality after a full round trip means that neither the named fields nor the extras lose
  // anything in the compact form.
  EXPECT_EQ(*again, *p);

  Paper small;
  small.id = 1;
  small.extras["note"] = JsonValue::object({{"k", JsonValue::array()}});
  // Two spaces per level, and extras nest at the same level as named fields. An empty array stays
  // on one line as [].
  EXPECT_EQ(paper_pretty(small),
            "{\n"
            "  \"id\": 1,\n"
            "  \"title\": \"\",\n"
            "  \"authors\": \"\",\n"
            "  \"abstract\": \"\",\n"
            "  \"categories\": \"\",\n"
            "  \"source\": \"\",\n"
            "  \"arxiv_id\": null,\n"
            "  \"doi\": null,\n"
            "  \"license\": null,\n"
            "  \"pdf_url\": null,\n"
            "  \"published_date\": null,\n"
            "  \"created_at\": \"\",\n"
            "  \"citation_count\": 0,\n"
            "  \"note\": {\n"
            "    \"k\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(papers_pretty({}), "[]");
  // The 14 characters are the bracket and newline (2), two spaces, a brace and a newline (4), four
  // spaces, and "id" with its quotes (4). They show each paper indented one level deeper than when
  // written alone.
  EXPECT_EQ(papers_pretty({small}).substr(0, 14), "[\n  {\n    \"id\"");
}

TEST(PaperRecord, RowCarriesTheCompactForm) {
  auto p = deserialize_paper(
      R"({"id": 4, "title": "T", "authors": "A, B", "abstract": "x", "arxiv_id": "2401.1",
          "pdf_url": "https://e.org/p.pdf", "published_date": "2024", "source": "arxiv"})");
  ASSERT_TRUE(p);
  // The second argument becomes updated_at; the time is passed in, so the row does not depend on
  // the clock.
  mo::store::PaperRow row = serialize_paper(*p, 1700000000);
  EXPECT_EQ(row.id, 4);
  EXPECT_EQ(row.title, "T");
  EXPECT_EQ(row.authors, "A, B");
  EXPECT_EQ(row.abstract, "x");
  EXPECT_EQ(row.arxiv_id, "2401.1");
  // The text has no "doi", and the row keeps it as nullopt rather than an empty string.
  EXPECT_EQ(row.doi, std::nullopt);
  EXPECT_EQ(row.pdf_url, "https://e.org/p.pdf");
  EXPECT_EQ(row.published_date, "2024");
  // meta_json holds the whole paper, so "source", which is not compared as a column here, and any
  // extras are still in the row.
  EXPECT_EQ(row.meta_json, paper_compact(*p));
  EXPECT_EQ(row.updated_at, 1700000000);
}

TEST(PaperRecord, PapersArrayReadsEachElementAsAPaper) {
  // Elements follow the same rules as a single paper, so the unknown "x" lands in that element's
  // extras.
  auto list = deserialize_papers(R"([{"id": 1}, {"id": 2, "x": 0}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].extras.at("x"), JsonValue(0));
  // `text` is the bare message; the line and column seen in the error table come from display().
  EXPECT_EQ(deserialize_papers("{}").error().text, "invalid type: map, expected a sequence");
}

TEST(TranscriptRecord, OptionalsAndSignedOffsets) {
  // Unknown keys are skipped here, not kept. A null next_offset and an absent total_chars both
  // read as nullopt.
  auto t = deserialize_transcript_page(
      R"({"status": "ready", "markdown": "# T", "offset": -4, "next_offset": null, "unknown": [{}]})");
  ASSERT_TRUE(t) << t.error().display();
  // Offsets are signed and not range-checked on reading, so code using one has to allow for a
  // negative value.
  EXPECT_EQ(t->offset, -4);
  EXPECT_EQ(t->next_offset, std::nullopt);
  EXPECT_EQ(t->total_chars, std::nullopt);
  EXPECT_EQ(t->markdown, "# T");

  // The array form fills fields in table order.
  auto a = deserialize_transcript_page(R"(["ok", null, 10, 20])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "ok");
  // Third in the array is offset and fourth is next_offset; the null in second place is accepted
  // because that field is optional.
  EXPECT_EQ(a->offset, 10);
  EXPECT_EQ(a->next_offset, 20);

  // An array may be shorter than the record: two of four elements are given and the other two
  // fields stay empty strings. A fifth element would be refused, as the error table shows.
  auto d = deserialize_download_link(R"(["pdf", "https://e.org/f"])");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DownloadLink{"pdf", "https://e.org/f", "", ""}));
}

TEST(InsightsRecord, PrettyFormTellsEmptyListsFromNone) {
  // prerequisite_concepts takes mixed JSON values, here a string, an object and a number, whereas
  // key_claims accepts only strings.
  auto i = deserialize_insights(R"({
    "paper_id": 3, "key_claims": [], "methodology": "m",
    "prerequisite_concepts": ["x", {"name": "y", "a": 1}, 2], "zz": false, "aa": null})");
  ASSERT_TRUE(i) << i.error().display();
  // An empty list and an absent one are different states: [] gives a present, empty vector, while
  // the missing "datasets" gives nullopt.
  EXPECT_EQ(i->key_claims, std::vector<std::string>{});
  EXPECT_EQ(i->datasets, std::nullopt);
  // The difference survives writing, as [] against null. Extras come last in sorted order, so "aa"
  // precedes "zz" although it was sent after it, and a null extra is kept. The mixed list keeps
  // its element order, with only the object's keys sorted.
  EXPECT_EQ(serialize_insights(*i),
            "{\n"
            "  \"paper_id\": 3,\n"
            "  \"key_claims\": [],\n"
            "  \"methodology\": \"m\",\n"
            "  \"datasets\": null,\n"
            "  \"results_metrics\": null,\n"
            "  \"limitations\": null,\n"
            "  \"prerequisite_concepts\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"name\": \"y\"\n"
            "    },\n"
            "    2\n"
            "  ],\n"
            "  \"created_at\": null,\n"
            "  \"updated_at\": null,\n"
            "  \"aa\": null,\n"
            "  \"zz\": false\n"
            "}");

  // The reverse direction, starting from a default record: only the list that was set is written
  // as an array, and the others become null.
  Insights none;
  none.datasets = std::vector<std::string>{"d1"};
  std::string pretty = serialize_insights(none);
  EXPECT_NE(pretty.find("\"key_claims\": null,"), std::string::npos);
  EXPECT_NE(pretty.find("\"datasets\": [\n    \"d1\"\n  ],"), std::string::npos);
  EXPECT_NE(pretty.find("\"prerequisite_concepts\": null,"), std::string::npos);
}

// These writers return a JsonValue, whose objects are sorted by key, so extras are mixed in among
// the named fields instead of following them as in a Paper.
TEST(ReferenceRecords, ValueFormsSortNamedAndExtraKeysTogether) {
  auto page = deserialize_references_page(R"({
    "references": [{"key": "r1", "year": null, "doi": "10.2/y", "journal": "J", "year2": 1},
                   {"key": "r2", "year": 2001, "library_paper_id": 9}],
    "total": 2, "source": "s", "index_status": "done"})");
  ASSERT_TRUE(page) << page.error().display();
  // Both null and absent give nullopt for optional fields, so a year of 0 is not confused with an
  // unknown one.
  EXPECT_EQ(page->references[0].year, std::nullopt);
  EXPECT_EQ(page->references[1].year, 2001);
  EXPECT_EQ(page->next_cursor, std::nullopt);
  // "journal" and "year2" are extras: they appear only on the entry that had them, whereas missing
  // named fields are written as null on both.
  EXPECT_EQ(mo::json::to_compact(serialize_reference_entry(page->references)),
            R"([{"arxiv_id":null,"authors":null,"doi":"10.2/y","journal":"J","key":"r1",)"
            R"("library_paper_id":null,"title":null,"year":null,"year2":1},)"
            R"({"arxiv_id":null,"authors":null,"doi":null,"key":"r2","library_paper_id":9,)"
            R"("title":null,"year":2001}])");

  // Despite the singular name, this reads an array of entries and returns a list.
  auto entries = deserialize_reference_entry(R"([{"key": "k"}])");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at(0).key, "k");

  // The values in "counts" can be any JSON, so the number under "note" and the object under
  // "quote" both pass. A null in place of the whole map is an error.
  auto ev = deserialize_evidence_page(R"({
    "items": [{"kind": "note", "title": "N", "body_md": "b", "id": 4, "colour": "red"}],
    "counts": {"note": 1, "quote": {"n": 2}}, "total": 1, "next_cursor": "c"})");
  ASSERT_TRUE(ev) << ev.error().display();
  EXPECT_EQ(ev->counts.size(), 2u);
  EXPECT_EQ(ev->next_cursor, "c");
  // "colour" sorts between "body_md" and "id", which again shows extras and named fields in one
  // order.
  EXPECT_EQ(mo::json::to_compact(serialize_evidence_item(ev->items)),
            R"([{"anchor_status":null,"body_md":"b","colour":"red","id":4,"kind":"note",)"
            R"("note":null,"paper_id":null,"paper_title":null,"text":null,"title":"N"}])");

  auto bare = deserialize_evidence_page("{}");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->counts.empty());
  EXPECT_TRUE(bare->items.empty());
}

TEST(ProjectRecords, OwnerForms) {
  struct Case {
    const char* text;
    // Optional, so that a project without an owner stays apart from one whose owner has only
    // default values.
    std::optional<ProjectOwner> owner;
  };
  // A missing or null owner gives nullopt, but {} gives a present owner with id 0 and an empty
  // name. The array form goes id first, then name. In the last case "email" is dropped, and the
  // keys may come in any order.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"owner": null})", std::nullopt},
      {R"({"owner": {}})", ProjectOwner{0, ""}},
      {R"({"owner": [7, "Ada"]})", ProjectOwner{7, "Ada"}},
      {R"({"owner": {"name": "Bo", "email": "b@x", "id": 2}})", ProjectOwner{2, "Bo"}},
  };
  for (const auto& c : cases) {
    auto d = deserialize_project_detail(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().display();
    EXPECT_EQ(d->owner, c.owner) << c.text;
  }
}

TEST(ProjectRecords, DetailAndListReadTheirPages) {
  auto empty = deserialize_project_list("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProjectList{});

  // The two projects mix forms: the first is an object with an unknown key, which is skipped, and
  // the second is an array filled by position.
  auto list = deserialize_project_list(
      R"({"projects": [{"id": 1, "name": "A", "surprise": [1]}, [2, "B", null, 5, "2024"]],
          "total": 2, "next_cursor": "n1"})");
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->projects.size(), 2u);
  // Position three is the optional description, so its null reads as nullopt; 5 is then the
  // paper_count and "2024" the last field.
  EXPECT_EQ(list->projects[1], (ProjectSummary{2, "B", std::nullopt, 5, "2024"}));
  EXPECT_EQ(list->next_cursor, "n1");

  // The nulls here are all on optional fields. "role" and "name" are not optional, and a null
  // there fails the whole read.
  auto d = deserialize_project_detail(
      R"({"id": 5, "name": "P", "description": null, "citation_style": null, "deadline": null,
          "level": null, "role": "owner", "paper_count": 1, "created_at": "t",
          "papers": [{"id": 1, "mystery": {}}], "next_cursor": null, "extra": "skipped"})");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->role, "owner");
  EXPECT_EQ(d->description, std::nullopt);
  ASSERT_EQ(d->papers.size(), 1u);
  // The two levels treat unknown keys differently: "extra" on the project is dropped, while
  // "mystery" on the nested paper is kept, because papers are read by Paper's own rules.
  EXPECT_EQ(d->papers[0].extras.at("mystery"), JsonValue::object());

  // A missing "papers" gives an empty list, while "papers": null is refused, so the two are not
  // interchangeable.
  auto no_papers = deserialize_project_detail(R"({"id": 5})");
  ASSERT_TRUE(no_papers);
  EXPECT_TRUE(no_papers->papers.empty());

  auto s = deserialize_project_summary(R"({"id": 3, "name": "new", "paper_count": 0})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "new");
}

// Reading by hand follows a fixed order: enter the object, take a key, read that key's value in
// full, then take the next key.
TEST(ProjectRecords, RecordsReadInsideALargerText) {
  mo::json::Reader r(R"({"page": {"projects": [], "total": 4}, "after": 1})");
  ASSERT_TRUE(r.begin_object("outer"));
  // Two dereferences are needed: one for the result, which may hold an error, and one for the key,
  // which is empty at the end of the object.
  ASSERT_EQ(**r.next_key(), "page");
  // Reads from the shared Reader and has to stop right after the page's closing brace. If it
  // checked for the end of the text, as the whole-text readers do, the ", "after"" that follows
  // would fail it.
  auto page = read_project_list(r);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 4);
  // Finding "after" shows that the Reader was left at the right place once the nested record had
  // been read.
  ASSERT_EQ(**r.next_key(), "after");
  EXPECT_EQ(*r.read_i64(), 1);
  // One dereference only: the call itself succeeds, and the empty key inside marks the end of the
  // object.
  EXPECT_FALSE(*r.next_key());
  // Called last, when nothing remains after the outer object.
  EXPECT_TRUE(r.finish());
}

}  // namespace
