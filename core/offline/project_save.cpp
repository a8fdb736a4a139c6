/*
 * Copies a project from the service into the local store and queues saves for its papers. The
 * service reads come first and are turned into rows; the papers are then stored, linked to the
 * project and checked one by one for a finished bundle. Papers without one get a job, and a
 * progress record closes the run. A second entry point queues this same work for the projects
 * marked to be kept.
 */
#include "core/offline/project_save.h"

#include <fmt/format.h>

#include "core/api/fetchers.h"
#include "core/app/jobs.h"
#include "core/store/bundles.h"

namespace mo::offline {

namespace {

// Where the first byte that is not valid UTF-8 sits; none when all are.
std::optional<size_t> first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as are the faults
    // found below.
    if (i + len > s.size()) return i;
    // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    uint32_t cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. The bytes C0 80 decode
    // to 0, below the two-byte minimum of 0x80, so they are invalid although their bit patterns
    // fit.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

// The project's BibTeX export; none when the service has none (404).
OfflineResult<std::optional<std::string>> fetch_bibtex(api::ApiClient& client, int64_t project_id,
                                                       std::stop_token stop) {
  std::string path = fmt::format("/projects/{}/export", project_id);
  auto reply = api::api_send_checked(client, path, {{"format", "bibtex"}}, std::nullopt, stop);
  if (!reply) {
    if (reply.error().kind == api::ApiError::Kind::NotFound) return std::optional<std::string>();
    return fail(reply.error());
  }
  // The export is checked before it is handed on, so a malformed body fails the whole project save
  // before anything is stored.
  if (auto bad = first_invalid_utf8(reply->body))
    return fail(api::ApiError::unexpected(
        path, fmt::format("invalid utf-8 sequence at byte {}", *bad)));
  return std::optional<std::string>(std::move(reply->body));
}

}  // namespace

std::vector<store::NoteRow> notes_from_evidence(const std::vector<api::EvidenceItem>& items,
                                                int64_t project_id) {
  std::vector<store::NoteRow> notes;
  for (const auto& item : items) {
    if (item.kind != "note") continue;
    // The position is the number of notes kept so far, not the item's index: a note, another kind
    // and a note give 0 and 1. A missing title or body becomes empty text.
    notes.push_back(store::NoteRow{project_id, static_cast<int64_t>(notes.size()),
                                   item.title.value_or(""), item.body_md.value_or("")});
  }
  return notes;
}

OfflineResult<Unit> save_project_offline(app::OfflineLibrary& library, int64_t project_id,
                                         std::optional<bool> keep,
                                         std::optional<int64_t> job_id, std::stop_token stop) {
  // Read once, so the project and its papers carry the same time.
  const int64_t now = library.clock->unix_now();
  api::ApiClient& client = *library.api;
  store::LibraryStore& db = *library.store;

  MO_TRY_ASSIGN(api::ProjectDetail project, api::fetch_project(client, project_id, stop));
  MO_TRY_ASSIGN(std::optional<std::string> bibtex, fetch_bibtex(client, project_id, stop));
  MO_TRY_ASSIGN(std::vector<api::EvidenceItem> items,
                api::fetch_evidence(client, project_id, std::nullopt, stop));
  std::vector<store::NoteRow> notes = notes_from_evidence(items, project_id);

  store::ProjectRow row;
  row.id = project_id;
  row.name = project.name;
  row.description = project.description;
  row.bibtex = std::move(bibtex);
  row.paper_count = static_cast<int64_t>(project.papers.size());
  row.saved_at = now;
  row.updated_at = now;
  MO_TRY(store::upsert_project(db, row));
  std::vector<int64_t> paper_ids;
  for (const auto& paper : project.papers) {
    MO_TRY(store::upsert_paper(db, api::serialize_paper(paper, now)));
    paper_ids.push_back(paper.id);
  }
  MO_TRY(store::replace_project_papers(db, project_id, paper_ids));
  MO_TRY(store::replace_project_notes(db, project_id, notes));
  // Without a value the stored flag is left alone, so a repeated save does not undo the user's
  // choice.
  if (keep) MO_TRY(store::set_project_keep_offline(db, project_id, *keep));

  uint64_t done = 0, total = 0;
  for (int64_t paper_id : paper_ids) {
    MO_TRY_ASSIGN(std::optional<store::BundleRow> bundle, store::get_bundle(db, paper_id));
    // Only a Ready bundle counts as saved; a paper with no bundle or one in another state is
    // queued.
    if (bundle && bundle->state == store::BundleState::Ready) {
      ++done;
      continue;
    }
    // Read after this project's paper list was replaced, so the job's holders reflect the new
    // list.
    MO_TRY_ASSIGN(std::vector<int64_t> holders, store::list_paper_project_ids(db, paper_id));
    MO_TRY(app::enqueue_job(library, app::Job::save_paper(paper_id, std::move(holders))));
    // Counts papers handed to the queue, apart from those done: five papers with two Ready give
    // done 2 and total 3.
    ++total;
  }

  app::OfflineProgress p;
  p.job_id = job_id;
  p.project_id = project_id;
  p.stage = app::OfflineStage::ProjectSaved;
  p.done = done;
  p.total = total;
  library.send_progress(std::move(p));
  return Unit{};
}

OfflineResult<uint64_t> queue_kept_projects(app::OfflineLibrary& library) {
  // The ids are gathered in full before the first job is queued, so queuing runs outside the store
  // callback and its open statement.
  MO_TRY_ASSIGN(std::vector<int64_t> kept,
                library.store->with([](sql::Connection& c) -> store::StoreResult<std::vector<int64_t>> {
                  MO_TRY_ASSIGN(auto st, c.prepare("SELECT id FROM projects WHERE keep_offline = "
                                                   "1 ORDER BY id"));
                  std::vector<int64_t> ids;
                  for (;;) {
                    MO_TRY_ASSIGN(bool row, st.step());
                    if (!row) break;
                    MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
                    ids.push_back(id);
                  }
                  return ids;
                }));
  uint64_t added = 0;
  for (int64_t id : kept) {
    MO_TRY_ASSIGN(app::Enqueued q, app::enqueue_job(library, app::Job::save_project(id)));
    // A job the queue did not insert is not counted, so the result can be smaller than the number
    // of kept projects.
    if (q.inserted) ++added;
  }
  return added;
}

}  // namespace mo::offline
