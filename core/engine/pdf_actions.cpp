/*
 * Turns a user's choice about one PDF into a change of its stored record and returns the row built
 * from the result. The three blocking functions each supply a small edit to change_pdf, which
 * checks the link, applies the edit through the store and builds the row. The command functions
 * reject a bad id first, then pass the blocking result through answer, which translates errors
 * and, where asked, starts a link pass to act on the new state.
 */
#include "core/engine/pdf_actions.h"

#include <functional>

#include "core/app/sync_runs.h"
#include "core/engine/link_errors.h"
#include "core/store/sync_links.h"
#include "core/sync/ids.h"

namespace mo::engine {

namespace {

using sync::PdfRecord;
using sync::PdfState;

Result<sync::IdentifyRow, sync::LinkError> change_pdf(app::Core& core, int64_t link_id,
                                                      std::string_view path,
                                                      const std::function<void(PdfRecord&)>& change) {
  // Checked first so that an unknown link gives its own error and not the one for a missing PDF.
  MO_TRY(store::get_sync_link(*core.store, link_id));
  PdfRecord changed;
  auto done = store::update_pdf_record(*core.store, *core.clock, link_id, path, [&](PdfRecord& r) {
    change(r);
    // Copied after the edit, so the row shows the record as changed without a second read.
    changed = r;
  });
  // Two levels of result: an error means the store failed, while false means it has no record at
  // this path.
  if (!done) return fail(sync::LinkError::store(done.error().display()));
  if (!*done) return fail(sync::LinkError::pdf_not_in_folder());
  return sync::build_identify_row(path, changed);
}

app::CommandResult<sync::IdentifyRow> answer(app::Core& core, int64_t link_id,
                                             Result<sync::IdentifyRow, sync::LinkError> row,
                                             bool start_pass) {
  if (!row) return fail(pdf_command_error(row.error()));
  // Reached only once the record is changed, so the pass finds the new state.
  if (start_pass) app::spawn_link_sync_task(core, link_id);
  return std::move(*row);
}

}  // namespace

Result<sync::IdentifyRow, sync::LinkError> sync_retry_pdf_blocking(app::Core& core, int64_t link_id,
                                                                   std::string_view path) {
  return change_pdf(core, link_id, path, [](PdfRecord& r) {
    // Queued, unsent and with an identifier is what pdfs_to_send looks for, so clearing `sent`
    // lets a PDF that was already sent go out again. The old detail goes, as it told of the
    // earlier try.
    if (r.ident) {
      r.state = PdfState::Queued;
      r.sent = false;
      r.waiting = false;
      r.detail.reset();
    } else if (r.state == PdfState::Ignored) {
      // With no identifier there is nothing to send, so an ignored PDF only goes back to asking
      // for help. In any other state the record stays as it is and its row is still returned.
      r.state = PdfState::NeedsHelp;
    }
  });
}

Result<sync::IdentifyRow, sync::LinkError> sync_ignore_pdf_blocking(app::Core& core,
                                                                    int64_t link_id,
                                                                    std::string_view path) {
  // Only the state changes; a kept identifier lets a later retry queue the PDF again.
  return change_pdf(core, link_id, path, [](PdfRecord& r) { r.state = PdfState::Ignored; });
}

Result<sync::IdentifyRow, sync::LinkError> sync_set_identifier_blocking(app::Core& core,
                                                                        int64_t link_id,
                                                                        std::string_view path,
                                                                        std::string_view typed) {
  std::string ident;
  // The arXiv form is tried first, so text is read as a DOI only when that fails; neither form
  // ends here, before any record is touched.
  if (auto id = sync::normalize_arxiv_id(typed))
    ident = sync::identifier_text(sync::IdKind::Arxiv, *id);
  else if (auto doi = sync::normalize_doi(typed))
    ident = sync::identifier_text(sync::IdKind::Doi, *doi);
  else
    return fail(sync::LinkError::bad_identifier());
  return change_pdf(core, link_id, path, [&](PdfRecord& r) {
    // Starting from an empty record drops the paper id and detail that belonged to the previous
    // identifier.
    r = PdfRecord{};
    r.state = PdfState::Queued;
    r.ident = ident;
    // Gives the record the top choice_weight of 2, so it goes first when records are matched to
    // moved files.
    r.manual = true;
  });
}

app::CommandResult<sync::IdentifyRow> sync_retry_pdf(app::Core& core, int64_t link_id,
                                                     std::string_view path) {
  if (link_id < 1) return fail(app::invalid_id_error());
  return answer(core, link_id, sync_retry_pdf_blocking(core, link_id, path), true);
}

app::CommandResult<sync::IdentifyRow> sync_ignore_pdf(app::Core& core, int64_t link_id,
                                                      std::string_view path) {
  if (link_id < 1) return fail(app::invalid_id_error());
  // No pass is started, since an ignored PDF is not among those to send.
  return answer(core, link_id, sync_ignore_pdf_blocking(core, link_id, path), false);
}

app::CommandResult<sync::IdentifyRow> sync_set_identifier(app::Core& core, int64_t link_id,
                                                          std::string_view path,
                                                          std::string_view typed) {
  if (link_id < 1) return fail(app::invalid_id_error());
  return answer(core, link_id, sync_set_identifier_blocking(core, link_id, path, typed), true);
}

}  // namespace mo::engine
