/*
 * Answers three questions about the offline library: which papers are saved, how much room they
 * take, and how far one paper or project has got. Listings become JSON by two routes, straight
 * into a string through write_entry or by way of LibraryEntry and library_entry_to_json; both take
 * their derived values from entry_values and must give the same keys in the same order. A status
 * combines stored rows with the jobs still pending, and paper_offline_state and
 * project_offline_state turn the two into one state.
 */
#include "core/offline/library.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/base/json_writer.h"
#include "core/base/spare.h"
#include "core/base/text.h"
#include "core/offline/messages.h"
#include "core/store/sync_links.h"

namespace mo::offline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A negative count from the store reads as 0 instead of wrapping to a huge unsigned number: -1
// gives 0, not 18446744073709551615.
uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

Result<OfflineStatus, app::CommandError> paper_status(store::LibraryStore& store, int64_t paper_id,
                                                      const JobsPendingFor& jobs) {
  auto rows = paper_status_blocking(store, paper_id);
  if (!rows) return fail(library_read_error(std::move(rows).error()));
  // Without a jobs function nothing counts as pending, so the state rests on the stored row alone.
  app::JobsPending pending = jobs ? jobs(paper_id, std::nullopt) : app::JobsPending{};

  OfflineStatus s;
  s.kind = "paper";
  s.id = paper_id;
  s.state = paper_offline_state(rows->bundle, pending);
  // With no bundle the fields below keep their defaults, while the state can still be saving or
  // queued from the jobs.
  if (const auto& b = rows->bundle) {
    s.bytes = non_negative(rows->bytes);
    s.saved_at = b->saved_at;
    s.transcript_status = b->transcript_status;
    s.pdf_status = b->pdf_status;
    if (b->error) s.error = friendly_offline_message(*b->error);
  }
  return s;
}

Result<OfflineStatus, app::CommandError> project_status(store::LibraryStore& store,
                                                        int64_t project_id,
                                                        const JobsPendingFor& jobs) {
  auto rows = project_status_blocking(store, project_id);
  if (!rows) return fail(library_read_error(std::move(rows).error()));
  app::JobsPending pending = jobs ? jobs(std::nullopt, project_id) : app::JobsPending{};

  uint64_t ready = 0;
  // Counts the project's papers that are ready. The search needs ready_ids sorted, as
  // project_status_blocking leaves them: papers 3, 5, 9 against ready 5, 9, 12 give 2 of 3.
  for (int64_t id : rows->paper_ids)
    if (std::binary_search(rows->ready_ids.begin(), rows->ready_ids.end(), id)) ++ready;
  uint64_t total = rows->paper_ids.size();

  OfflineStatus s;
  s.kind = "project";
  s.id = project_id;
  s.state = project_offline_state(total, ready, pending);
  s.bytes = non_negative(rows->ready_bytes);
  s.papers_ready = ready;
  s.papers_total = total;
  s.folder_linked = rows->folder_linked;
  // A project the store does not hold has neither a save time nor a keep-offline choice; its
  // counts and link flag are still reported.
  if (rows->project) {
    s.saved_at = rows->project->saved_at;
    s.keep_offline = rows->project->keep_offline;
  }
  return s;
}

// What an entry works out from its row rather than copies.
struct EntryValues {
  std::string_view state;
  uint64_t bytes = 0;
  std::optional<int32_t> published_year;
  std::optional<std::string_view> category;  // views the row's categories
  bool has_text = false;
  bool has_pdf = false;
  uint64_t steps_done = 0;
};

// For a LibraryRow and a listing's LibraryRowView alike.
template <class Row>
EntryValues entry_values(const Row& row) {
  // The category is a view into the row, so the row must outlive the values. The text and PDF
  // flags each need an exact status; a missing status gives false.
  EntryValues v;
  v.state = store::bundle_state_text(row.state);
  v.bytes = non_negative(row.bytes);
  v.published_year = published_year(row.published_date);
  v.category = first_category(row.categories);
  v.has_text = row.transcript_status == "succeeded";
  v.has_pdf = row.pdf_status == "ok";
  v.steps_done = non_negative(row.steps_done);
  return v;
}

// The entry's keys, in the order of the reply; each is written with the
// separator before it and the value after it.
constexpr std::string_view kEntryKeys[] = {"{\"paper_id\":",
                                           ",\"title\":",
                                           ",\"state\":",
                                           ",\"bytes\":",
                                           ",\"transcript_status\":",
                                           ",\"pdf_status\":",
                                           ",\"saved_at\":",
                                           ",\"checked_at\":",
                                           ",\"authors\":",
                                           ",\"published_year\":",
                                           ",\"category\":",
                                           ",\"arxiv_id\":",
                                           ",\"projects\":[",
                                           "],\"has_text\":",
                                           ",\"has_figures\":",
                                           ",\"has_pdf\":",
                                           ",\"error\":",
                                           ",\"steps_done\":",
                                           ",\"steps_total\":",
                                           "}"};
// Summed at compile time from the table, so the size hint follows when a key is changed.
constexpr size_t kEntryKeysSize = [] {
  size_t n = 0;
  for (std::string_view k : kEntryKeys) n += k.size();
  return n;
}();
constexpr std::string_view kProjectId = "{\"id\":";
constexpr std::string_view kProjectName = ",\"name\":";

// One entry, as library_entry_to_json writes it: each key (kEntryKeys in
// order) and its value.
void write_entry(json::CompactWriter& w, const store::LibraryRowView& row) {
  // The keys are taken by position, so adding or moving one means renumbering here, and the values
  // must stay in step with library_entry_to_json. Keys 12 and 13 carry the projects array's
  // brackets.
  const EntryValues v = entry_values(row);
  w.raw(kEntryKeys[0]);
  w.integer(row.paper_id);
  w.raw(kEntryKeys[1]);
  w.string(row.title);
  w.raw(kEntryKeys[2]);
  w.string(v.state);
  w.raw(kEntryKeys[3]);
  w.integer(v.bytes);
  w.raw(kEntryKeys[4]);
  w.string_or_null(row.transcript_status);
  w.raw(kEntryKeys[5]);
  w.string_or_null(row.pdf_status);
  w.raw(kEntryKeys[6]);
  w.integer_or_null(row.saved_at);
  w.raw(kEntryKeys[7]);
  w.integer_or_null(row.checked_at);
  w.raw(kEntryKeys[8]);
  w.string(row.authors);
  w.raw(kEntryKeys[9]);
  w.integer_or_null(v.published_year);
  w.raw(kEntryKeys[10]);
  w.string_or_null(v.category);
  w.raw(kEntryKeys[11]);
  w.string_or_null(row.arxiv_id);
  w.raw(kEntryKeys[12]);
  bool first = true;
  for (const store::LibraryProjectView& p : row.projects) {
    // The comma goes before each project but the first, so no projects gives "[]" and nothing has
    // to be trimmed.
    if (!first) w.raw(",");
    first = false;
    w.raw(kProjectId);
    w.integer(p.id);
    w.raw(kProjectName);
    w.string(p.name);
    w.raw("}");
  }
  w.raw(kEntryKeys[13]);
  w.boolean(v.has_text);
  w.raw(kEntryKeys[14]);
  w.boolean(row.has_figures);
  w.raw(kEntryKeys[15]);
  w.boolean(v.has_pdf);
  w.raw(kEntryKeys[16]);
  w.string_or_null(row.error);
  w.raw(kEntryKeys[17]);
  w.integer(v.steps_done);
  w.raw(kEntryKeys[18]);
  w.integer(kSaveStepsTotal);
  w.raw(kEntryKeys[19]);
}
// Breaks the build when the table grows or shrinks, a reminder that write_entry's indices 0 to 19
// must follow.
static_assert(std::size(kEntryKeys) == 20);

void write_entries(json::CompactWriter& w, const store::LibraryListing& listing) {
  // The listing order jumps about the listing's memory: each paper is asked
  // for a few papers ahead of its turn.
  constexpr size_t kAhead = 8;
  w.raw("[");
  for (size_t i = 0; i < listing.size(); ++i) {
    if (i + kAhead < listing.size()) listing.prefetch(i + kAhead);
    if (i) w.raw(",");
    write_entry(w, listing[i]);
  }
  w.raw("]");
}

// Decimal length, with 0 counted as one digit: 1234 is cut to 123, 12 and 1, giving 4.
size_t digits(uint64_t v) {
  size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}
// One more for the minus sign, so -5 is 2. Negating as unsigned also handles the smallest int64_t,
// whose positive counterpart does not fit.
size_t digits(int64_t v) {
  return v < 0 ? 1 + digits(0 - static_cast<uint64_t>(v)) : digits(static_cast<uint64_t>(v));
}
// A missing value is written as null, four characters.
size_t digits(std::optional<int64_t> v) {
  return v ? digits(*v) : 4;
}

// About the entries' text length, reserved up front so that a large reply
// is written into one buffer and never copied into a bigger one: exact
// where no string needs escaping, give or take the category and the year,
// with some room for the strings that do.
size_t entries_size_hint(const store::LibraryListing& listing) {
  // The 2 is for the quotes; a missing text is null.
  auto text = [](const std::optional<std::string_view>& s) { return s ? s->size() + 2 : 4; };
  size_t n = 2;
  listing.for_each_kept([&](const store::LibraryRowView& r) {
    // The 1 is the comma between entries.
    n += 1 + kEntryKeysSize;
    n += digits(r.paper_id) + digits(non_negative(r.bytes)) + digits(r.saved_at) +
         digits(r.checked_at) + digits(non_negative(r.steps_done)) + digits(kSaveStepsTotal);
    n += 8 /* state */ + 5 /* year */ + 3 * 5 /* booleans */;
    // The whole categories text is counted though only its first word is written, so the hint errs
    // high for papers with several.
    n += r.title.size() + r.authors.size() + r.categories.size() + 3 * 2;
    n += text(r.transcript_status) + text(r.pdf_status) + text(r.arxiv_id) + text(r.error);
    // Per project: a comma, the two key texts, the id, the name, and 3 for the name's quotes and
    // the closing brace.
    for (const store::LibraryProjectView& p : r.projects)
      n += 1 + kProjectId.size() + digits(p.id) + kProjectName.size() + p.name.size() + 3;
  });
  // Adds one part in 64 for escapes: 6,400 becomes 6,500. More escaping than that makes the string
  // grow.
  return n + n / 64;
}

}  // namespace

// Reads the first four bytes as a year, with a sign allowed in the first place: "2021-05-01" gives
// 2021 and "-123" gives -123. A missing, shorter or non-numeric start gives none.
std::optional<int32_t> published_year(std::optional<std::string_view> published_date) {
  if (!published_date) return std::nullopt;
  std::string_view d = *published_date;
  if (d.size() < 4) return std::nullopt;
  // The fifth byte must start a character: a year cut out of the middle of
  // a multi-byte character is no year.
  if (d.size() > 4 && (static_cast<unsigned char>(d[4]) & 0xC0) == 0x80) return std::nullopt;
  bool sign = d[0] == '+' || d[0] == '-';
  if (!sign && !is_digit(d[0])) return std::nullopt;
  if (!is_digit(d[1]) || !is_digit(d[2]) || !is_digit(d[3])) return std::nullopt;
  int32_t year = 0;
  // A sign takes one of the four places, leaving three digits.
  for (size_t i = sign ? 1 : 0; i < 4; ++i) year = year * 10 + (d[i] - '0');
  return d[0] == '-' ? -year : year;
}

// Finds the first word by Unicode white space. For "  cs.LG cs.AI" the word starts at 2, the next
// space is at 7, and bytes 2 to 6 come back as "cs.LG". Empty or blank text gives none. The result
// views the argument's bytes, so they must outlive it.
std::optional<std::string_view> first_category(std::string_view categories) {
  const auto* s = reinterpret_cast<const uint8_t*>(categories.data());
  // U8_NEXT is used with int32_t offsets, so the scan stops at INT32_MAX bytes.
  const auto len = static_cast<int32_t>(std::min<size_t>(categories.size(), INT32_MAX));
  int32_t i = 0;
  std::optional<int32_t> start;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative value for malformed bytes; they count as part of a word, not as
    // space.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start) return categories.substr(*start, at - *start);
    if (!space && !start) start = at;
  }
  if (start) return categories.substr(*start);
  return std::nullopt;
}

LibraryEntry library_entry_from_row(const store::LibraryRow& row) {
  LibraryEntry e;
  // The same derivation write_entry uses, so both routes agree on year, category and flags.
  EntryValues v = entry_values(row);
  e.paper_id = row.paper_id;
  e.title = row.title;
  e.state = std::string(v.state);
  e.bytes = v.bytes;
  e.transcript_status = row.transcript_status;
  e.pdf_status = row.pdf_status;
  e.saved_at = row.saved_at;
  e.checked_at = row.checked_at;
  e.authors = row.authors;
  e.published_year = v.published_year;
  e.category = v.category;
  e.arxiv_id = row.arxiv_id;
  e.projects = row.projects;
  e.has_text = v.has_text;
  e.has_figures = row.has_figures;
  e.has_pdf = v.has_pdf;
  e.error = row.error;
  e.steps_done = v.steps_done;
  e.steps_total = kSaveStepsTotal;
  return e;
}

std::vector<LibraryEntry> library_entries(std::span<const store::LibraryRow> rows) {
  std::vector<LibraryEntry> out;
  out.reserve(rows.size());
  for (const store::LibraryRow& r : rows) out.push_back(library_entry_from_row(r));
  return out;
}

// The key order here is the reply's order and has to match kEntryKeys. Missing values appear as
// null, so each entry has the same keys.
json::OrderedJson library_entry_to_json(const LibraryEntry& e) {
  json::OrderedJson projects = json::OrderedJson::array();
  for (const store::LibraryProject& p : e.projects) {
    json::OrderedJson o = json::OrderedJson::object();
    o["id"] = p.id;
    o["name"] = p.name;
    projects.push_back(std::move(o));
  }
  json::OrderedJson j = json::OrderedJson::object();
  j["paper_id"] = e.paper_id;
  j["title"] = e.title;
  j["state"] = e.state;
  j["bytes"] = e.bytes;
  j["transcript_status"] = json::nullable(e.transcript_status);
  j["pdf_status"] = json::nullable(e.pdf_status);
  j["saved_at"] = json::nullable(e.saved_at);
  j["checked_at"] = json::nullable(e.checked_at);
  j["authors"] = e.authors;
  j["published_year"] = json::nullable(e.published_year);
  j["category"] = json::nullable(e.category);
  j["arxiv_id"] = json::nullable(e.arxiv_id);
  j["projects"] = std::move(projects);
  j["has_text"] = e.has_text;
  j["has_figures"] = e.has_figures;
  j["has_pdf"] = e.has_pdf;
  j["error"] = json::nullable(e.error);
  j["steps_done"] = e.steps_done;
  j["steps_total"] = e.steps_total;
  return j;
}

json::OrderedJson serialize_library_entry(std::span<const LibraryEntry> entries) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const LibraryEntry& e : entries) arr.push_back(library_entry_to_json(e));
  return arr;
}

store::StoreResult<store::LibraryListing> offline_list_blocking(store::LibraryStore& store) {
  return store::list_offline_library(store);
}

std::string library_list_json(const store::LibraryListing& listing) {
  std::string out = spare_text().take();
  out.reserve(entries_size_hint(listing));
  {
    json::CompactWriter w(out);
    write_entries(w, listing);
  }
  return out;
}

json::OrderedJson storage_use_to_json(const StorageUse& use) {
  json::OrderedJson j = json::OrderedJson::object();
  j["used_bytes"] = use.used_bytes;
  j["cap_bytes"] = use.cap_bytes;
  j["papers"] = serialize_library_entry(use.papers);
  return j;
}

OfflineResult<StorageListing> offline_storage_blocking(store::LibraryStore& store,
                                                       uint64_t default_cap) {
  StorageListing use;
  MO_TRY_ASSIGN(use.papers, store::list_offline_library(store));
  // The total takes each kept row's bytes, negative ones as 0, and saturates instead of wrapping.
  use.papers.for_each_kept([&](const store::LibraryRowView& r) {
    use.used_bytes = text::sat_add(use.used_bytes, non_negative(r.bytes));
  });
  use.cap_bytes = store::storage_cap_bytes(store, default_cap);
  return use;
}

std::string storage_use_json(const StorageListing& use) {
  std::string out = spare_text().take();
  // The three keys and the closing brace take 38 bytes, which leaves 26 for the two numbers before
  // the string may have to grow.
  out.reserve(entries_size_hint(use.papers) + 64);
  {
    json::CompactWriter w(out);
    w.raw("{\"used_bytes\":");
    w.integer(use.used_bytes);
    w.raw(",\"cap_bytes\":");
    w.integer(use.cap_bytes);
    w.raw(",\"papers\":");
    write_entries(w, use.papers);
    w.raw("}");
  }
  return out;
}

std::string_view offline_state_text(OfflineState s) {
  switch (s) {
    case OfflineState::NotSaved: return "not_saved";
    case OfflineState::Saving: return "saving";
    case OfflineState::Ready: return "ready";
    case OfflineState::Queued: return "queued";
    case OfflineState::Failed: return "failed";
  }
  return "not_saved";
}

json::OrderedJson offline_status_to_json(const OfflineStatus& s) {
  // Both kinds share one set of keys: a paper leaves the project's counts null, a project the
  // transcript and PDF status.
  json::OrderedJson j = json::OrderedJson::object();
  j["kind"] = s.kind;
  j["id"] = s.id;
  j["state"] = offline_state_text(s.state);
  j["bytes"] = s.bytes;
  j["saved_at"] = json::nullable(s.saved_at);
  j["transcript_status"] = json::nullable(s.transcript_status);
  j["pdf_status"] = json::nullable(s.pdf_status);
  j["error"] = json::nullable(s.error);
  j["keep_offline"] = json::nullable(s.keep_offline);
  j["papers_ready"] = json::nullable(s.papers_ready);
  j["papers_total"] = json::nullable(s.papers_total);
  j["folder_linked"] = json::nullable(s.folder_linked);
  return j;
}

// Without a bundle the jobs alone decide. With one, Ready and Failed stand even while a job is
// pending, so a paper being refreshed still shows as ready; only a Saving bundle looks at the
// jobs.
OfflineState paper_offline_state(const std::optional<store::BundleRow>& bundle,
                                 app::JobsPending jobs) {
  if (!bundle) {
    if (jobs.running) return OfflineState::Saving;
    if (jobs.queued) return OfflineState::Queued;
    return OfflineState::NotSaved;
  }
  switch (bundle->state) {
    case store::BundleState::Ready: return OfflineState::Ready;
    case store::BundleState::Failed: return OfflineState::Failed;
    case store::BundleState::Saving: break;
  }
  if (jobs.running) return OfflineState::Saving;
  if (jobs.queued) return OfflineState::Queued;
  // A save that stopped on an error and is not coming back on its own.
  if (bundle->error) return OfflineState::Failed;
  // No job and no error: the save is taken to be still going.
  return OfflineState::Saving;
}

OfflineState project_offline_state(uint64_t papers_total, uint64_t papers_ready,
                                   app::JobsPending jobs) {
  // The total is checked first because 0 of 0 would otherwise read as ready.
  if (papers_total > 0 && papers_ready == papers_total) return OfflineState::Ready;
  if (jobs.running) return OfflineState::Saving;
  // Partly ready counts as saving even with no job: 3 of 5 is Saving, 0 of 5 is Queued, and 0 of 0
  // with nothing pending is NotSaved.
  if (papers_ready > 0) return OfflineState::Saving;
  if (jobs.queued) return OfflineState::Queued;
  if (papers_total > 0) return OfflineState::Queued;
  return OfflineState::NotSaved;
}

store::StoreResult<PaperStatusRows> paper_status_blocking(store::LibraryStore& store,
                                                          int64_t paper_id) {
  PaperStatusRows out;
  MO_TRY_ASSIGN(out.bundle, store::get_bundle(store, paper_id));
  MO_TRY_ASSIGN(out.bytes, store::bundle_size(store, paper_id));
  return out;
}

store::StoreResult<ProjectStatusRows> project_status_blocking(store::LibraryStore& store,
                                                              int64_t project_id) {
  ProjectStatusRows out;
  MO_TRY_ASSIGN(out.project, store::get_project(store, project_id));
  MO_TRY_ASSIGN(out.paper_ids, store::list_project_paper_ids(store, project_id));
  MO_TRY_ASSIGN(out.ready_ids, store::list_ready_paper_ids(store));
  MO_TRY_ASSIGN(auto links, store::list_sync_link_rows(store));
  out.folder_linked = std::any_of(links.begin(), links.end(), [&](const store::SyncLinkRow& l) {
    return l.project_id == project_id;
  });
  // Sorted once here for the searches below and in project_status, which relies on it.
  std::sort(out.ready_ids.begin(), out.ready_ids.end());
  for (int64_t id : out.paper_ids) {
    // Papers that are not ready add nothing, so a half-saved paper's bytes are left out.
    if (!std::binary_search(out.ready_ids.begin(), out.ready_ids.end(), id)) continue;
    MO_TRY_ASSIGN(int64_t bytes, store::bundle_size(store, id));
    out.ready_bytes = text::sat_add(out.ready_bytes, bytes);
  }
  return out;
}

Result<OfflineStatus, app::CommandError> offline_status_of(store::LibraryStore& store,
                                                           std::optional<int64_t> paper_id,
                                                           std::optional<int64_t> project_id,
                                                           const JobsPendingFor& jobs) {
  // Equal means both or neither was given; exactly one is needed, which makes the choice below
  // certain.
  if (paper_id.has_value() == project_id.has_value())
    return fail(app::command_error(app::code::kInvalidArgument,
                                   "Ask about one paper or one project."));
  int64_t id = paper_id ? *paper_id : *project_id;
  if (id < 1)
    return fail(app::invalid_id_error());
  return paper_id ? paper_status(store, id, jobs) : project_status(store, id, jobs);
}

}  // namespace mo::offline
