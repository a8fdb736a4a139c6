// Places the scan does not look at (a name that is not UTF-8, a folder past
// the depth limit, a folder it cannot read, PDFs past the file cap) hold
// what the user typed: their records wait, named with the place, and come
// back when the place is named back. A place refused by its name or depth
// holds only what it holds: a PDF deleted elsewhere is gone. And a new
// paper saved under the name of a deleted typed PDF meanwhile is read at
// once, while the old record waits for its bytes.
#include <gtest/gtest.h>

#include "core/base/crypto.h"
#include "core/engine/pdf_actions.h"
#include "core/base/text.h"
#include "core/store/kv.h"
#include "support/alike_names.h"
#include "support/unreadable.h"
#include "engine_fixture.h"
#include "import_fixture.h"

using namespace mo;
using namespace mo::engine;
using mo::testing::ImportHarness;
using mo::testing::test_pdf;
using sync::PdfRecord;
namespace fs = std::filesystem;

namespace {

// Types an identifier for `path`, and marks it sent as the service's paper
// 300, as the import requests do.
PdfRecord type_and_send(ImportHarness& t, const std::string& path) {
  EXPECT_TRUE(t.run());
  EXPECT_TRUE(sync_set_identifier_blocking(*t.h.core, t.link, path, "10.1000/refused.1"));
  EXPECT_TRUE(t.run());
  EXPECT_TRUE(store::update_pdf_record(*t.h.core->store, *t.h.core->clock, t.link, path, [](PdfRecord& r) {
    r.sent = true;
    r.paper_id = 300;
  }));
  PdfRecord typed = t.records().at(path);
  EXPECT_EQ(typed.ident, "doi:10.1000/refused.1");
  return typed;
}

std::string nested(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "n" + std::to_string(i) + "/";
  return out;
}

std::vector<sync::SkippedPdf> stored_skipped(ImportHarness& t) {
  auto text = store::kv_get(*t.h.core->store, "sync.skipped." + std::to_string(t.link));
  if (!text || !*text) return {};
  auto list = sync::deserialize_skipped_pdfs(**text);
  return list ? *list : std::vector<sync::SkippedPdf>{};
}

// The identifiers of the link's PDF records kept at no path of the folder.
std::vector<std::string> records_at_no_path(ImportHarness& t) {
  std::vector<std::string> out;
  for (const auto& [path, r] : t.records())
    if (!fs::exists(t.folder / path)) out.push_back(r.ident ? *r.ident : "(none)");
  return out;
}

}  // namespace

TEST(ImportRefusedPlaces, ATypedPdfInAPlaceTheScanRefusesComesBackWhole) {
  struct Case {
    const char* name;
    std::string typed;                   // where the typed PDF is first
    std::pair<std::string, std::string> away;  // renamed so the scan refuses the place
    std::pair<std::string, std::string> back;  // named back
    std::string then;                    // where the PDF is at the end
    std::string left;                    // an empty folder removed after
    sync::SkippedPdf place;
  };
  const std::string deep = nested(33);
  const Case cases[] = {
      {"its folder renamed to a Latin-1 name", "papers/typed.pdf", {"papers", "caf\xe9"},
       {"caf\xe9", "caf\xc3\xa9"}, "caf\xc3\xa9/typed.pdf", "",
       {"caf\ufffd/", sync::ScanSkipReason::NonUtf8Name, std::nullopt}},
      {"moved into a folder with a Latin-1 name", "typed.pdf", {"typed.pdf", "caf\xe9/typed.pdf"},
       {"caf\xe9/typed.pdf", "typed.pdf"}, "typed.pdf", "caf\xe9",
       {"caf\ufffd/", sync::ScanSkipReason::NonUtf8Name, std::nullopt}},
      {"renamed to a Latin-1 name", "typed.pdf", {"typed.pdf", "R\xe9sum\xe9.pdf"},
       {"R\xe9sum\xe9.pdf", "R\xc3\xa9sum\xc3\xa9.pdf"}, "R\xc3\xa9sum\xc3\xa9.pdf", "",
       {"R\ufffdsum\ufffd.pdf", sync::ScanSkipReason::NonUtf8Name, std::nullopt}},
      {"moved past the depth limit", "typed.pdf", {"typed.pdf", deep + "typed.pdf"},
       {deep + "typed.pdf", "typed.pdf"}, "typed.pdf", "n1",
       {deep.substr(0, deep.size() - 1), sync::ScanSkipReason::TooDeep, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportHarness t;
    t.put(c.typed, test_pdf("a paper whose identifier the user typed"));
    t.put("other.pdf", test_pdf("another paper"));
    const PdfRecord typed = type_and_send(t, c.typed);
    const size_t reads = t.identifier->count();
    const size_t sends = t.requests->requests().size();

    fs::create_directories((t.folder / c.away.second).parent_path());
    fs::rename(t.folder / c.away.first, t.folder / c.away.second);
    auto away = t.run();
    ASSERT_TRUE(away);
    const std::vector<sync::SkippedPdf> named = {
        c.place, {c.typed, c.place.reason, std::nullopt, c.place.path}};
    EXPECT_EQ(away->skipped, named);
    EXPECT_EQ(stored_skipped(t), named);
    EXPECT_EQ(t.records().at(c.typed), typed);  // waiting, not gone
    ASSERT_TRUE(t.run());                       // and still, a pass later
    EXPECT_EQ(t.records().at(c.typed), typed);
    EXPECT_EQ(t.requests->requests().size(), sends);

    fs::rename(t.folder / c.back.first, t.folder / c.back.second);
    if (!c.left.empty()) fs::remove_all(t.folder / c.left);
    auto back = t.run();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->skipped.empty());
    EXPECT_TRUE(stored_skipped(t).empty());
    auto after = t.records();
    ASSERT_TRUE(after.contains(c.then));
    EXPECT_EQ(after.at(c.then), typed);  // identifier, paper id and sent mark
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(t.identifier->count(), reads);
    EXPECT_EQ(t.requests->requests().size(), sends);
  }
}

// A folder of photos with a Latin-1 name, an empty chain of folders past
// the depth limit or a Latin-1 PDF of other bytes: the user deletes two
// PDFs elsewhere, one typed and sent, one that needed help. Both rows go
// in the pass that finds them gone; nothing asks for help for them any
// more, and the skipped list names only the place.
TEST(ImportRefusedPlaces, APlaceWithoutTheirBytesHoldsNoDeletedPdf) {
  struct Case {
    const char* name;
    std::string made;  // a file, or a chain of folders when it ends in "/"
    sync::SkippedPdf place;
  };
  const std::string deep = nested(33);
  const Case cases[] = {
      {"a Latin-1 folder of photos", "Fotos \xe9t\xe9/IMG 0001.jpg",
       {"Fotos \ufffdt\ufffd/", sync::ScanSkipReason::NonUtf8Name, std::nullopt}},
      {"an empty chain past the depth limit", deep,
       {deep.substr(0, deep.size() - 1), sync::ScanSkipReason::TooDeep, std::nullopt}},
      {"a Latin-1 PDF of the typed one's size", "R\xe9sum\xe9.pdf",
       {"R\ufffdsum\ufffd.pdf", sync::ScanSkipReason::NonUtf8Name, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportHarness t;
    t.put("typed.pdf", test_pdf("a paper whose identifier the user typed"));
    t.put("help.pdf", test_pdf("a paper nobody could tell"));
    t.put("other.pdf", test_pdf("another paper"));
    type_and_send(t, "typed.pdf");
    ASSERT_EQ(t.records().at("help.pdf").state, sync::PdfState::NeedsHelp);

    if (c.made.ends_with('/'))
      fs::create_directories(t.folder / c.made);
    else
      t.put(c.made, test_pdf("a paper whose identifier the user TYPED"));
    if (!c.made.ends_with('/'))  // not the time of typed.pdf: only the bytes can tell
      fs::last_write_time(t.folder / c.made, fs::last_write_time(t.folder / "typed.pdf") + std::chrono::seconds(10));
    fs::remove(t.folder / "typed.pdf");
    fs::remove(t.folder / "help.pdf");
    auto after = t.run();
    ASSERT_TRUE(after);
    EXPECT_EQ(t.records().size(), 1u);
    EXPECT_TRUE(t.records().contains("other.pdf"));
    EXPECT_EQ(after->needs_help, 1u);  // other.pdf alone
    EXPECT_EQ(after->skipped, std::vector<sync::SkippedPdf>{c.place});
    EXPECT_EQ(stored_skipped(t), std::vector<sync::SkippedPdf>{c.place});
  }
}

// The user deletes a typed, sent paper.pdf, and later saves another paper
// under the same name while a folder of the link cannot be read, or while
// the library is past the file cap with a PDF of its size: the new file is
// read in the pass that finds it and gets its own record; the deleted
// paper's record waits for its bytes, and takes them back when they turn up
// under any name.
TEST(ImportRefusedPlaces, ANewPaperUnderADeletedTypedNameIsReadAtOnce) {
  for (const bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "past the file cap" : "a folder cannot be read");
    ImportHarness t;
    const std::string old_bytes = test_pdf("the deleted typed paper");
    const std::string new_bytes = test_pdf("the new paper saved under its name");
    t.identifier->answer(new_bytes, sync::IdOutcome::matched(
                                        {sync::IdKind::Arxiv, "2401.00007", sync::IdSource::file_name()}));
    t.put("paper.pdf", old_bytes);
    t.put("locked/a.pdf", test_pdf("in a folder that will not be readable"));
    t.put("x.pdf", test_pdf("x"));
    // As long as the deleted paper: past the cap, it may be that paper.
    std::string same_size = old_bytes;
    same_size[same_size.size() / 2] ^= 1;
    t.put("y.pdf", same_size);
    const PdfRecord typed = type_and_send(t, "paper.pdf");
    const size_t reads = t.identifier->count();

    std::optional<mo::testing::Unreadable> hold;
    auto unread_pass = [&] {
      if (capped) t.reopen_with_max_files(2);  // "paper.pdf" and "locked/a.pdf" fit; the rest fall past
      else hold.emplace(std::vector<fs::path>{t.folder / "locked"});
      auto r = t.run();
      if (capped) t.reopen_with_max_files(50'000);
      hold.reset();
      return r;
    };

    fs::rename(t.folder / "paper.pdf", t.h.dir / "trash.pdf");
    ASSERT_TRUE(unread_pass());
    EXPECT_EQ(t.records().at("paper.pdf"), typed);  // gone from sight: waits

    t.put("paper.pdf", new_bytes);
    auto found = unread_pass();
    ASSERT_TRUE(found);
    EXPECT_EQ(t.identifier->count(), reads + 1);
    PdfRecord fresh = t.records().at("paper.pdf");
    EXPECT_EQ(fresh.ident, "arxiv:2401.00007");
    EXPECT_FALSE(fresh.sent);
    EXPECT_FALSE(fresh.paper_id);
    EXPECT_EQ(t.row("paper.pdf")->sha256, mo::crypto::sha256_hex(new_bytes));

    // The deleted paper comes back from the trash under another name.
    fs::rename(t.h.dir / "trash.pdf", t.folder / "b-restored.pdf");
    ASSERT_TRUE(unread_pass());
    auto after = t.records();
    ASSERT_TRUE(after.contains("b-restored.pdf"));
    EXPECT_EQ(after.at("b-restored.pdf"), typed);
    EXPECT_EQ(after.at("paper.pdf").ident, "arxiv:2401.00007");
    EXPECT_EQ(t.identifier->count(), reads + 1);
  }
}

// A record waiting for its bytes goes once a scan sees everything and they
// are nowhere: nothing is left of it, and nothing is read again.
TEST(ImportRefusedPlaces, AWaitingRecordGoesOnceEverythingIsSeen) {
  ImportHarness t;
  t.put("paper.pdf", test_pdf("typed, then written over"));
  t.put("locked/a.pdf", test_pdf("a"));
  type_and_send(t, "paper.pdf");
  t.put("paper.pdf", test_pdf("another paper written over it"));
  {
    mo::testing::Unreadable hold({t.folder / "locked"});
    ASSERT_TRUE(t.run());
  }
  EXPECT_EQ(records_at_no_path(t), std::vector<std::string>{"doi:10.1000/refused.1"});
  ASSERT_TRUE(t.run());
  EXPECT_TRUE(records_at_no_path(t).empty());
  EXPECT_EQ(t.records().size(), 2u);
}

// Places whose names read alike once made text are places of their own: a
// typed PDF moved into any one of them is looked for there and waits, each
// place is named in the skipped list by itself, and named back the PDF has
// its record whole, never read again.
TEST(ImportRefusedPlaces, PlacesWhoseNamesReadAlikeAreEachLookedInto) {
  for (const mo::testing::AlikeNames& a : mo::testing::alike_name_table(".pdf")) {
    SCOPED_TRACE(a.label);
    ImportHarness t;
    t.put("typed.pdf", test_pdf("a paper whose identifier the user typed"));
    for (size_t i = 0; i < a.names.size(); ++i)
      if (a.folders || i != a.target)
        t.put(a.depth + a.names[i] + (a.folders ? "/other.pdf" : ""), test_pdf("a paper of its own " + std::to_string(i)));
    const PdfRecord typed = type_and_send(t, "typed.pdf");
    const size_t reads = t.identifier->count();
    const std::string into = a.depth + a.names[a.target] + (a.folders ? "/typed.pdf" : "");
    fs::rename(t.folder / "typed.pdf", t.folder / into);

    auto away = t.run();
    ASSERT_TRUE(away);
    auto records = t.records();
    if (mo::testing::alike_name_is_text(a.names[a.target])) {
      ASSERT_TRUE(records.contains(into));
      EXPECT_EQ(records.at(into), typed);  // a name that is text: a move like any
    } else {
      ASSERT_TRUE(records.contains("typed.pdf")) << "its record is gone";
      EXPECT_EQ(records.at("typed.pdf"), typed);  // waiting, not gone
      const std::string place = text::to_valid_utf8(a.depth + a.names[a.target]) + (a.folders ? "/" : "");
      size_t refused = 0;
      for (const std::string& n : a.names) refused += !mo::testing::alike_name_is_text(n);
      EXPECT_EQ(std::count(away->skipped.begin(), away->skipped.end(),
                           sync::SkippedPdf{place, sync::ScanSkipReason::NonUtf8Name, std::nullopt}),
                static_cast<long>(refused));
      EXPECT_EQ(std::count(away->skipped.begin(), away->skipped.end(),
                           sync::SkippedPdf{"typed.pdf", sync::ScanSkipReason::NonUtf8Name, std::nullopt, place}),
                1);
    }

    fs::rename(t.folder / into, t.folder / "typed.pdf");
    ASSERT_TRUE(t.run());
    records = t.records();
    ASSERT_TRUE(records.contains("typed.pdf"));
    EXPECT_EQ(records.at("typed.pdf"), typed);
    EXPECT_EQ(t.identifier->count(), reads);
  }
}

// A PDF the scan cannot read (no rights to it, or past the file cap) may be
// any known PDF of its own size and no other: the PDFs of other sizes
// deleted beside it go in that pass, and it holds only the one of its size.
TEST(ImportRefusedPlaces, APdfThatCannotBeReadHoldsOnlyPdfsOfItsSize) {
  for (const bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "past the file cap" : "without rights to it");
    ImportHarness t;
    t.put("a-typed.pdf", test_pdf("a paper whose identifier the user typed"));
    t.put("b-help.pdf", test_pdf("a paper nobody could tell"));
    t.put("c-seven.pdf", "%PDF-1\n");  // 7 bytes, like the one that cannot be read
    t.put("keep.pdf", test_pdf("a paper that stays"));
    type_and_send(t, "a-typed.pdf");
    for (const char* p : {"a-typed.pdf", "b-help.pdf", "c-seven.pdf"}) fs::remove(t.folder / p);
    t.put("z-unread.pdf", "%PDF-2\n");
    std::optional<mo::testing::Unreadable> hold;
    if (capped)
      t.reopen_with_max_files(1);  // keep.pdf; z-unread.pdf falls past
    else
      hold.emplace(std::vector<fs::path>{t.folder / "z-unread.pdf"});
    auto after = t.run();
    hold.reset();
    ASSERT_TRUE(after);
    const auto reason = capped ? sync::ScanSkipReason::TooMany : sync::ScanSkipReason::Unreadable;
    EXPECT_EQ(after->skipped, (std::vector<sync::SkippedPdf>{{"c-seven.pdf", reason, std::nullopt, "z-unread.pdf"},
                                                             {"z-unread.pdf", reason, 7}}));
    auto records = t.records();
    EXPECT_FALSE(records.contains("a-typed.pdf"));
    EXPECT_FALSE(records.contains("b-help.pdf"));
    EXPECT_TRUE(records.contains("c-seven.pdf"));  // waits: it may be in there
  }
}
