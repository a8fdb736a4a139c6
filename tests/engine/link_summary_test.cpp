/*
 * Checks how a link's summary is put together from stored PDF records and key-value entries, and
 * the exact JSON it is written as. The `Summary` fixture links a folder, plants records with `pdf`
 * and `kv`, and reads them back through `load`. A stored entry that does not parse counts as
 * absent and leaves the rest of the summary intact. The last test calls the serializers for single
 * reply members directly, without a store.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/link_summary.h"
#include "core/engine/pdf_entries.h"
#include "engine_fixture.h"

using namespace mo;
using namespace mo::engine;
using sync::PdfRecord;
using sync::PdfState;

namespace {

struct Summary {
  mo::testing::EngineHarness e;
  // Initialised by calling `e`, so it must stay declared after it.
  int64_t link = e.linked_folder("f", {true, true, false});

  // A failed `ASSERT_` in here leaves this helper only; the calling test carries on with the
  // failure recorded.
  void pdf(const std::string& path, PdfState state, std::optional<std::string> ident = {}) {
    PdfRecord r;
    r.state = state;
    r.ident = std::move(ident);
    // The detail shown for a PDF that needs help is derived from this reason.
    if (state == PdfState::NeedsHelp) r.why = sync::NeedsHelpWhy::unidentified();
    // The other scan values are the same for each PDF, so the path alone tells records apart.
    sync::ScannedFile f{path, std::string(64, 'a'), 1, 1};
    ASSERT_TRUE(save_scanned_pdf(*e.core().store, *e.core().clock, link, f, r));
  }
  // Writes the text as given, without a serializer, so that malformed entries can be planted.
  void kv(const std::string& kind, const std::string& text) {
    ASSERT_TRUE(store::kv_set(*e.core().store, store::sync_key(kind, link), text));
  }
  LinkSummary load() { return *load_link_summary(e.core(), link); }
};

std::vector<std::string> paths(const std::vector<sync::IdentifyRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

}  // namespace

TEST(LinkSummary, NeverSyncedLinkByteForByte) {
  Summary t;
  auto s = sync_summary(t.e.core(), t.link);
  ASSERT_TRUE(s);
  const store::SyncLink& l = s->link;
  // Pins the whole reply: parts with no data are written as null or an empty list rather than left
  // out. Only the id, the folder and the creation time vary between runs, and the folder is quoted
  // because it is a path inside a JSON string.
  EXPECT_EQ(serialize_link_summary(*s),
            fmt::format("{{\"link\":{{\"id\":{},\"project_id\":1,\"folder\":{},\"options\":"
                        "{{\"add_pdfs\":true,\"mirror\":true,\"files\":false}},\"created_at\":{}}},"
                        "\"status\":{{\"state\":\"idle\"}},\"pdfs\":{{\"found\":0,\"matched\":0,"
                        "\"being_added\":0,\"needs_help\":0,\"ignored\":0}},\"being_added\":[],"
                        "\"needs_help\":[],\"allowance\":null,\"pending\":null,\"skipped\":[],"
                        "\"mirror\":null,\"files\":null}}",
                        t.link, json::quote(l.folder), l.created_at));
}

TEST(LinkSummary, StoredRecordsAreReadStrictly) {
  // The complete form with its seven counts. The variants below cut off the closing brace with
  // `substr` and append one more member.
  const std::string pending_ok =
      R"({"identifiers":12,"new_to_library":12,"unchecked":0,"free":0,"allowance_left":100,"allowance_limit":100,"over_allowance":0})";
  struct Case {
    std::string name, kind, text;
    bool present;
  };
  // A missing count, a negative count, a count given as text, a repeated key and a second value
  // after the first each make the entry unreadable. An unknown key, surrounding spaces and an
  // allowance without its plan and time are accepted.
  const std::vector<Case> cases = {
      {"pending without over_allowance", "pending",
       R"({"identifiers":12,"new_to_library":12,"unchecked":0,"free":0,"allowance_left":100,"allowance_limit":100})", false},
      {"pending whole", "pending", pending_ok, true},
      {"pending with an extra key", "pending", pending_ok.substr(0, pending_ok.size() - 1) + R"(,"later":true})", true},
      {"pending with a key twice", "pending", pending_ok.substr(0, pending_ok.size() - 1) + R"(,"free":1})", false},
      {"pending with a negative count", "pending", R"({"identifiers":-1,"new_to_library":12,"unchecked":0,"free":0,"allowance_left":100,"allowance_limit":100,"over_allowance":0})", false},
      {"allowance without plan and time", "allowance", R"({"used":1,"limit":50,"remaining":49})", true},
      {"allowance with a text count", "allowance", R"({"used":"1","limit":50,"remaining":49})", false},
      {"allowance, two values", "allowance", R"({"used":1,"limit":50,"remaining":49} {})", false},
      {"mirror", "mirror", R"( {"papers":3,"synced_at":1700000000} )", true},
      {"mirror without a time", "mirror", R"({"papers":3})", false},
      {"skipped not JSON", "skipped", "not JSON", false},
      {"skipped list", "skipped", R"([{"path":"big.pdf","reason":"too_large"}])", true},
  };
  for (const Case& c : cases) {
    Summary t;
    t.kv(c.kind, c.text);
    LinkSummary s = t.load();
    // The skipped files are a plain list with no absent state, so unreadable text shows up as an
    // empty list.
    bool present = c.kind == "pending"     ? s.pending.has_value()
                   : c.kind == "allowance" ? s.allowance.has_value()
                   : c.kind == "mirror"    ? s.mirror.has_value()
                                           : !s.skipped.empty();
    EXPECT_EQ(present, c.present) << c.name;
    EXPECT_EQ(s.status, sync::LinkStatus::idle()) << c.name;  // the rest unaffected
  }
}

// The PDFs are saved out of order to show that the lists are sorted by path.
TEST(LinkSummary, PdfsCountedAndListedInKeyOrder) {
  Summary t;
  t.pdf("b.pdf", PdfState::NeedsHelp);
  t.pdf("a.pdf", PdfState::Failed, "arxiv:2301.00002");
  t.pdf("m.pdf", PdfState::Matched, "arxiv:2301.00001");
  t.pdf("d.pdf", PdfState::Added, "arxiv:2301.00003");
  t.pdf("i.pdf", PdfState::Ignored);
  t.pdf("q.pdf", PdfState::Queued, "doi:10.1/x");
  t.pdf("p.pdf", PdfState::PreparingText, "doi:10.1/y");
  LinkSummary s = t.load();
  // In order: found, matched, being added, needing help, ignored. Added counts as matched (m, d),
  // queued and preparing as being added (q, p), and failed as needing help (a, b), so 2 + 2 + 2 +
  // 1 = 7.
  EXPECT_EQ(s.pdfs, (PdfCounts{7, 2, 2, 2, 1}));
  EXPECT_EQ(paths(s.needs_help), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  EXPECT_EQ(paths(s.being_added), (std::vector<std::string>{"p.pdf", "q.pdf"}));
  EXPECT_EQ(s.needs_help[1].detail, "no arXiv id or DOI found; type one");

  // An unknown id and an impossible one give different errors: not found for the next id up,
  // invalid for 0.
  auto missing = sync_summary(t.e.core(), t.link + 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), app::command_error("not_found", "That folder is not linked."));
  EXPECT_EQ(sync_summary(t.e.core(), 0).error(), app::invalid_id_error());
}

TEST(SyncReplies, MembersAreWrittenInTheirFixedForms) {
  // An ordered object keeps members in the order of the calls, which the text comparison below
  // depends on.
  json::OrderedJson j = json::OrderedJson::object();
  serialize_errors_field(j, {{"mirror", "the project could not be read"}});
  // Written as an [id, message] pair, unlike the errors above it, which become objects with named
  // members.
  serialize_not_saved_field(j, {{7, "HTTP 500 from /papers/7"}});
  serialize_allowance_field(j, std::nullopt);
  serialize_pending_field(j, std::nullopt);
  serialize_mirror_field(j, MirrorSummary{3, 1700000000});
  serialize_summary_field(j, std::nullopt);
  EXPECT_EQ(json::to_compact(j),
            R"({"errors":[{"option":"mirror","message":"the project could not be read"}],)"
            R"("not_saved":[[7,"HTTP 500 from /papers/7"]],"allowance":null,"pending":null,)"
            R"("mirror":{"papers":3,"synced_at":1700000000},"summary":null})");

  // With only a state and a reason set, the identifier and source come out as null and the
  // candidates as an empty list.
  PdfRecord bare;
  bare.state = PdfState::NeedsHelp;
  bare.why = sync::NeedsHelpWhy::could_not_read(sync::ReadFailure::Encrypted);
  EXPECT_EQ(sync::serialize_identify_row(sync::build_identify_row("x.pdf", bare)),
            R"({"path":"x.pdf","state":"needs_help","word":"needs help","identifier":null,)"
            R"("source":null,"candidates":[],"detail":"could not be read (Encrypted); type an id",)"
            R"("manual":false})");
}
