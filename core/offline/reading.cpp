/*
 * Rebuilds a saved paper from two sources, the store's rows and the files in its bundle folder,
 * and turns the result into the reader's JSON. offline_read_paper_blocking checks the bundle row
 * first, then gathers rows and files into a SavedPaperView, which saved_paper_view_to_json lays
 * out as an ordered object. The two sources fail differently: a store error ends the read, while a
 * file that cannot be used becomes nullopt and then null. File names pass through
 * offline_safe_join before they are opened.
 */
#include "core/base/form.h"
#include "core/offline/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.h"
#include "core/offline/messages.h"
#include "core/offline/paths.h"
#include "core/offline/step_io.h"
#include "core/store/bundles.h"
#include "core/store/papers.h"

namespace mo::offline {
namespace {

constexpr std::string_view kNotSavedMessage = "That paper is not saved on this computer.";
constexpr std::string_view kNotReadyMessage = "That paper is not fully saved yet.";

// The text ends up in a JSON string, which must be UTF-8, so other bytes are refused here rather
// than repaired; the caller cannot tell that case from a missing file.
std::optional<std::string> read_markdown(const std::filesystem::path& bundle_dir) {
  auto path = offline_safe_join(bundle_dir, "paper.md");
  if (!path) return std::nullopt;
  auto bytes = read_file_bytes(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

bool is_signed_url(const std::string& s) {
  if (!s.starts_with("http://") && !s.starts_with("https://")) return false;
  std::string lower = text::ascii_lower(s);
  for (std::string_view needle : {"x-amz-signature", "x-amz-credential", "awsaccesskeyid"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

// Notes come out grouped by project, in the order the store lists the ids. A store error part way
// discards those already gathered.
Result<std::vector<NoteView>, app::CommandError> read_notes(store::LibraryStore& store,
                                                            int64_t paper_id) {
  auto ids = store::list_paper_project_ids(store, paper_id);
  if (!ids) return fail(library_read_error(std::move(ids).error()));
  std::vector<NoteView> out;
  for (int64_t project_id : *ids) {
    auto project = store::get_project(store, project_id);
    if (!project) return fail(library_read_error(std::move(project).error()));
    // An id without a project row is not an error: its notes are kept under an empty name.
    std::string name = *project ? (*project)->name : std::string();
    auto notes = store::list_project_notes(store, project_id);
    if (!notes) return fail(library_read_error(std::move(notes).error()));
    for (store::NoteRow& n : *notes)
      out.push_back({project_id, name, std::move(n.title), std::move(n.body_md)});
  }
  return out;
}

}  // namespace

std::string figure_url(std::string_view base, int64_t paper_id, std::string_view rel_path) {
  std::string url(base);
  url += "papers/";
  url += std::to_string(paper_id);
  size_t start = 0;
  for (;;) {
    // For "a/b" the first pass finds the slash at 1, appends "/a" and sets start to 2; the second
    // finds none, appends "/b" and stops. Splitting before encoding keeps the separators from
    // turning into "%2F". After a trailing slash start equals the length, which substr accepts as
    // an empty piece.
    size_t slash = rel_path.find('/', start);
    url.push_back('/');
    url += text::percent_encode(
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                : slash - start),
        text::kUrlUnreserved);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return url;
}

// Works in place and recurses through arrays and objects. Values are replaced, not erased, so
// arrays keep their length and objects their keys, and the iteration stays valid.
void drop_signed_urls(json::OrderedJson& value) {
  if (value.is_string()) {
    if (is_signed_url(value.get_ref<const std::string&>())) value = nullptr;
  } else if (value.is_array() || value.is_object()) {
    for (json::OrderedJson& element : value) drop_signed_urls(element);
  }
}

std::optional<json::OrderedJson> read_bundle_json(const std::filesystem::path& bundle_dir,
                                                  std::string_view name) {
  auto path = offline_safe_join(bundle_dir, name);
  if (!path) return std::nullopt;
  auto bytes = read_file_bytes(*path);
  if (!bytes) return std::nullopt;
  json::Reader reader(*bytes);
  auto value = reader.read_value();
  // One parsed value is not enough: finish() must also succeed for the file to count as a single
  // document. A file holding just "null" does give a value, a JSON null, unlike a failed read.
  if (!value || !reader.finish()) return std::nullopt;
  drop_signed_urls(*value);
  return std::move(*value);
}

std::optional<std::filesystem::path> offline_open_pdf_blocking(
    const std::filesystem::path& bundle_dir) {
  auto path = offline_safe_join(bundle_dir, "paper.pdf");
  if (!path) return std::nullopt;
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  return std::move(*path);
}

Result<SavedPaperView, app::CommandError> offline_read_paper_blocking(
    store::LibraryStore& store, const std::filesystem::path& bundle_dir,
    std::string_view figure_base, int64_t paper_id) {
  auto bundle = store::get_bundle(store, paper_id);
  if (!bundle) return fail(library_read_error(std::move(bundle).error()));
  // The outer test was for a store error; this one is for a read that worked but found no row.
  // Only after both may the row be dereferenced.
  if (!*bundle) return fail(app::command_error(app::code::kNotFound, kNotSavedMessage));
  const store::BundleRow& row = **bundle;
  if (row.state != store::BundleState::Ready)
    return fail(app::command_error(app::code::kNotAvailable, kNotReadyMessage));

  SavedPaperView view;
  view.paper_id = paper_id;
  view.transcript.status = row.transcript_status;
  view.transcript.reason = row.transcript_reason;
  // A failed read leaves markdown empty while status still says "succeeded", so the two fields
  // must be tested separately.
  if (row.transcript_status == "succeeded") view.transcript.markdown = read_markdown(bundle_dir);

  auto files = store::list_bundle_files(store, paper_id);
  if (!files) return fail(library_read_error(std::move(files).error()));
  for (store::BundleFileRow& f : *files) {
    if (f.kind != "figure") continue;
    // The address has to be built before the next line moves rel_path out of the row.
    std::string url = figure_url(figure_base, paper_id, f.rel_path);
    view.figures.push_back({std::move(f.rel_path), std::move(url)});
  }

  MO_TRY_ASSIGN(view.notes, read_notes(store, paper_id));

  auto json_or_null = [&](std::string_view name) {
    return read_bundle_json(bundle_dir, name).value_or(json::OrderedJson(nullptr));
  };
  view.meta = json_or_null("meta.json");
  // Taken from the record alone without looking at the disk; offline_open_pdf_blocking does the
  // file check when the PDF is opened.
  view.pdf.available = row.pdf_status == "ok";
  view.pdf.status = row.pdf_status;
  view.pdf.reason = row.pdf_reason;
  view.insights = json_or_null("insights.json");
  view.references = json_or_null("references.json");
  view.citations = json_or_null("citations.json");
  view.evidence = json_or_null("evidence.json");
  return view;
}

// OrderedJson keeps insertion order, so the order of these assignments is the order of the keys in
// the reply.
json::OrderedJson saved_paper_view_to_json(const SavedPaperView& view) {
  json::OrderedJson transcript = json::OrderedJson::object();
  transcript["status"] = json::nullable(view.transcript.status);
  transcript["reason"] = json::nullable(view.transcript.reason);
  transcript["markdown"] = json::nullable(view.transcript.markdown);

  json::OrderedJson figures = json::OrderedJson::array();
  for (const FigureView& f : view.figures) {
    json::OrderedJson o = json::OrderedJson::object();
    o["path"] = f.path;
    o["url"] = f.url;
    figures.push_back(std::move(o));
  }

  json::OrderedJson pdf = json::OrderedJson::object();
  pdf["available"] = view.pdf.available;
  pdf["status"] = json::nullable(view.pdf.status);
  pdf["reason"] = json::nullable(view.pdf.reason);

  json::OrderedJson notes = json::OrderedJson::array();
  for (const NoteView& n : view.notes) {
    json::OrderedJson o = json::OrderedJson::object();
    o["project_id"] = n.project_id;
    o["project_name"] = n.project_name;
    o["title"] = n.title;
    o["body_md"] = n.body_md;
    notes.push_back(std::move(o));
  }

  json::OrderedJson j = json::OrderedJson::object();
  j["paper_id"] = view.paper_id;
  j["meta"] = view.meta;
  j["transcript"] = std::move(transcript);
  j["figures"] = std::move(figures);
  j["pdf"] = std::move(pdf);
  j["insights"] = view.insights;
  j["references"] = view.references;
  j["citations"] = view.citations;
  j["evidence"] = view.evidence;
  j["notes"] = std::move(notes);
  return j;
}

}  // namespace mo::offline
