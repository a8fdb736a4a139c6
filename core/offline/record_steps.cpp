// The steps that fetch the paper's small JSON parts (meta, insights,
// references, citations, evidence) and those that work on the store alone
// (index, manifest).
#include <fmt/format.h>

#include "core/api/client.h"
#include "core/api/fetchers.h"
#include "core/api/records.h"
#include "core/base/text.h"
#include "core/offline/markdown.h"
#include "core/offline/paths.h"
#include "core/offline/step_io.h"
#include "core/offline/steps.h"
#include "core/store/fulltext.h"
#include "core/store/papers.h"

namespace mo::offline {

namespace {

using json::SortedJson;

// `rest` has to bring its own leading slash: 42 with "/insights" gives "/papers/42/insights", and
// without it "/papers/42".
std::string paper_path(int64_t paper_id, std::string_view rest = {}) {
  return fmt::format("/papers/{}{}", paper_id, rest);
}

// A record serialized by `fn`; a serializer failure is a file error with its text.
template <class Fn>
OfflineResult<std::string> serialized(Fn fn) {
  // The steps report failures as results, so an exception must not pass through them; it would
  // skip the error handling in save_paper_offline.
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(OfflineError::io(e.what()));
  }
}

// A reply body read as a record; a body that does not read is Unexpected
// with the request path and the reader's words.
template <class T, class ReadFn>
OfflineResult<T> read_body(const std::string& path, std::string_view body, ReadFn read) {
  json::JResult<T> parsed = read(body);
  if (!parsed) return fail(api::ApiError::unexpected(path, parsed.error().display()));
  return std::move(*parsed);
}

// Keeps the key in the document with a null value, so a reader of the file can tell "no value"
// from a key that was never written.
template <class T>
SortedJson json_or_null(const std::optional<T>& v) {
  return v ? SortedJson(*v) : SortedJson(nullptr);
}

}  // namespace

OfflineResult<Unit> meta_step(SaveContext& ctx) {
  MO_TRY_ASSIGN(api::Paper paper,
                api::api_get_json<api::Paper>(*ctx.library.api, paper_path(ctx.paper_id), {},
                                              api::deserialize_paper, ctx.stop));
  // The store row is written before the file because index_step refuses to run without it. If the
  // file write then fails, the step is not recorded as done, and the next run simply upserts the
  // row again.
  MO_TRY(store::upsert_paper(ctx.store(),
                             api::serialize_paper(paper, ctx.library.clock->unix_now())));
  MO_TRY_ASSIGN(std::string bytes, serialized([&] { return api::paper_pretty(paper); }));
  return write_bundle_file(ctx.target, "meta.json", "meta", bytes);
}

OfflineResult<Unit> insights_step(SaveContext& ctx) {
  std::string path = paper_path(ctx.paper_id, "/insights");
  MO_TRY_ASSIGN(api::ApiResponse reply,
                api::api_send_checked(*ctx.library.api, path, {}, std::nullopt, ctx.stop));
  // The reply is parsed and serialized again instead of being stored as received, so a body that
  // does not read as insights fails the step before insights.json is touched.
  MO_TRY_ASSIGN(api::Insights insights,
                read_body<api::Insights>(path, reply.body, api::deserialize_insights));
  MO_TRY_ASSIGN(std::string bytes, serialized([&] { return api::serialize_insights(insights); }));
  return write_bundle_file(ctx.target, "insights.json", "insights", bytes);
}

// Collects the reference list page by page and writes it as one document. A failure on any page
// ends the step before the write, so pages already fetched are not kept, and a later run starts
// again from the first page.
OfflineResult<Unit> references_step(SaveContext& ctx) {
  std::string path = paper_path(ctx.paper_id, "/references");
  std::vector<api::ReferenceEntry> entries;
  api::ReferencesPage last;
  std::optional<std::string> cursor;
  // Reaching the page bound is not an error: the loop ends and the entries gathered so far are
  // written.
  for (int request = 0; request < kReferencePages; ++request) {
    api::Query query{{"limit", std::to_string(kReferencePageLimit)}};
    if (cursor) query.emplace_back("cursor", *cursor);
    MO_TRY_ASSIGN(api::ApiResponse reply,
                  api::api_send_checked(*ctx.library.api, path, query, std::nullopt, ctx.stop));
    MO_TRY_ASSIGN(last, read_body<api::ReferencesPage>(path, reply.body,
                                                       api::deserialize_references_page));
    // Must come before the stop test below, or the final page's entries would be lost. Only the
    // references are moved out of `last`; its other fields are still needed after the loop.
    entries.insert(entries.end(), std::make_move_iterator(last.references.begin()),
                   std::make_move_iterator(last.references.end()));
    // No cursor, or the one just sent again: the service has nothing more.
    if (!last.next_cursor || (cursor && *last.next_cursor == *cursor)) break;
    // If the replies carry the cursors "a", "b" and "b", the requests send none, "a" and "b"; the
    // third reply repeats what was just sent, so the loop stops with three pages kept.
    cursor = last.next_cursor;
  }
  // The total, source and index status are those of the last page read. The total is the service's
  // figure, not the number of entries collected here.
  SortedJson doc{{"total", last.total},
                 {"source", last.source},
                 {"index_status", last.index_status},
                 {"references", api::serialize_reference_entry(entries)}};
  return write_bundle_json(ctx.target, "references.json", "references", doc);
}

// Makes a single request from offset 0, with no paging, so the citations_per_save setting is the
// limit asked of the service for the whole file.
OfflineResult<Unit> citations_step(SaveContext& ctx) {
  std::string path = paper_path(ctx.paper_id, "/citations");
  api::Query query{{"limit", std::to_string(ctx.library.settings.citations_per_save)},
                   {"offset", "0"}};
  MO_TRY_ASSIGN(api::ApiResponse reply,
                api::api_send_checked(*ctx.library.api, path, query, std::nullopt, ctx.stop));
  MO_TRY_ASSIGN(std::vector<api::Paper> papers,
                read_body<std::vector<api::Paper>>(path, reply.body, api::deserialize_papers));
  MO_TRY_ASSIGN(std::string bytes, serialized([&] { return api::papers_pretty(papers); }));
  return write_bundle_file(ctx.target, "citations.json", "citations", bytes);
}

// Works in two phases: first settle which projects to ask about, then fetch this paper's evidence
// from each. The file is written only after every fetch has succeeded.
OfflineResult<Unit> evidence_step(SaveContext& ctx) {
  api::ApiClient& client = *ctx.library.api;
  std::vector<std::pair<int64_t, std::string>> projects;
  // A list given by the caller is taken as it is, without checking that the projects hold the
  // paper. A list that is present but empty is not the same as none: it makes no requests and
  // writes an empty "projects" array.
  if (ctx.options.project_ids) {
    for (int64_t id : *ctx.options.project_ids) {
      // The name comes from the local store, so no project request is needed; an id without a row
      // keeps an empty name.
      MO_TRY_ASSIGN(std::optional<store::ProjectRow> row, store::get_project(ctx.store(), id));
      projects.emplace_back(id, row ? row->name : std::string());
    }
  } else {
    MO_TRY_ASSIGN(std::vector<api::ProjectSummary> listed, api::list_projects(client, ctx.stop));
    for (const auto& summary : listed) {
      // An empty project cannot hold the paper; asking for it costs a request.
      if (summary.paper_count == 0) continue;
      MO_TRY_ASSIGN(api::ProjectDetail detail, api::fetch_project(client, summary.id, ctx.stop));
      for (const auto& p : detail.papers) {
        if (p.id == ctx.paper_id) {
          projects.emplace_back(summary.id, summary.name);
          // Adds the project once even if its detail lists the paper twice; otherwise its evidence
          // would be fetched and stored twice.
          break;
        }
      }
    }
  }

  SortedJson list = SortedJson::array();
  for (const auto& [id, name] : projects) {
    MO_TRY_ASSIGN(std::vector<api::EvidenceItem> items,
                  api::fetch_evidence(client, id, ctx.paper_id, ctx.stop));
    list.push_back(SortedJson{{"project_id", id},
                              {"project_name", name},
                              {"items", api::serialize_evidence_item(items)}});
  }
  SortedJson doc{{"paper_id", ctx.paper_id}, {"projects", std::move(list)}};
  return write_bundle_json(ctx.target, "evidence.json", "evidence", doc);
}

// Needs the paper row that meta_step stores. Without a transcript the sections stay empty and the
// paper is still indexed by title, authors and abstract.
OfflineResult<Unit> index_step(SaveContext& ctx) {
  MO_TRY_ASSIGN(std::optional<store::PaperRow> paper, store::get_paper(ctx.store(), ctx.paper_id));
  if (!paper) return fail(OfflineError::not_saved(ctx.paper_id));
  std::vector<MarkdownSection> sections;
  if (ctx.bundle.transcript_status == "succeeded") {
    // A missing or unreadable paper.md only leaves the text out of the index.
    auto path = offline_safe_join(ctx.bundle_dir, "paper.md");
    if (path) {
      // Invalid bytes are repaired here, whereas the reader refuses such a file: a damaged
      // paper.md can still be searched even though its text is not shown.
      if (auto bytes = read_file_bytes(*path))
        sections = split_markdown_sections(text::to_valid_utf8(*bytes));
    }
  }
  MO_TRY(store::reindex_paper_fts(ctx.store(), ctx.paper_id, paper->title, paper->authors,
                                  paper->abstract, sections));
  return Unit{};
}

// Describes the file rows recorded so far, so it has to run after the steps that write files. That
// is why drop_steps_with_missing_files puts "manifest" back whenever it repeats another step. The
// manifest's own row is left out of the list, since its size and hash are not known until it is
// written.
OfflineResult<Unit> manifest_step(SaveContext& ctx) {
  MO_TRY_ASSIGN(std::vector<store::BundleFileRow> rows,
                store::list_bundle_files(ctx.store(), ctx.paper_id));
  SortedJson files = SortedJson::array();
  for (auto& entry : bundle_manifest_entries(rows)) files.push_back(std::move(entry));
  MO_TRY_ASSIGN(int64_t total, store::bundle_size(ctx.store(), ctx.paper_id));
  const store::BundleRow& b = ctx.bundle;
  SortedJson doc{
      {"files", std::move(files)},
      {"paper_id", ctx.paper_id},
      {"pdf", SortedJson{{"reason", json_or_null(b.pdf_reason)},
                         {"status", json_or_null(b.pdf_status)}}},
      {"saved_at", ctx.library.clock->unix_now()},
      {"total_bytes", total},
      {"transcript", SortedJson{{"reason", json_or_null(b.transcript_reason)},
                                {"sha256", json_or_null(b.transcript_sha256)},
                                {"source_url", json_or_null(b.transcript_source_url)},
                                {"status", json_or_null(b.transcript_status)},
                                {"total_chars", json_or_null(b.transcript_total_chars)}}},
  };
  return write_bundle_json(ctx.target, "manifest.json", "manifest", doc);
}

// These names are also what steps_done holds in the store, so renaming one makes saves recorded
// under the old name run that step again. An unknown name must fail here, because
// save_paper_bundle would otherwise record it as done.
OfflineResult<Unit> run_save_step(SaveContext& ctx, std::string_view step) {
  if (step == "meta") return meta_step(ctx);
  if (step == "transcript") return transcript_step(ctx);
  if (step == "figures") return figures_step(ctx);
  if (step == "pdf") return pdf_step(ctx);
  if (step == "insights") return insights_step(ctx);
  if (step == "references") return references_step(ctx);
  if (step == "citations") return citations_step(ctx);
  if (step == "evidence") return evidence_step(ctx);
  if (step == "index") return index_step(ctx);
  if (step == "manifest") return manifest_step(ctx);
  return fail(OfflineError::bad_job(fmt::format("unknown save step {}", step)));
}

}  // namespace mo::offline
