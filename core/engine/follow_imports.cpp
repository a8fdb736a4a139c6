// Following the imports a link sent: a few polls of the project's imports,
// each moving a sent PDF on as the service prepares its paper. What is still
// in progress after the last poll is followed again by the next pass.
#include <fmt/format.h>

#include "core/api/client.h"
#include "core/base/text.h"
#include "core/engine/import_requests.h"

namespace mo::engine {

namespace {

// The paper id decides first; failing that, the identifier is compared without regard to ASCII
// case. A record with neither a matching paper id nor an identifier matches nothing.
bool item_names(const api::ImportStatusItem& item, const sync::PdfRecord& r) {
  if (r.paper_id && item.paper_id && *r.paper_id == *item.paper_id) return true;
  return r.ident && text::iequals_ascii(*r.ident, item.identifier);
}

void apply_status(store::LibraryStore& store, Clock& clock, int64_t link_id, std::string_view path,
                  const api::ImportStatusItem& item) {
  // A status not listed here leaves the record untouched, so a later poll can still move it on.
  if (item.status == "fetching" || item.status == api::kImportConverted)
    mark_pdf_preparing(store, clock, link_id, path);
  else if (item.status == api::kImportChunked)
    mark_pdf_added(store, clock, link_id, path);
  else if (item.status == api::kImportFailed)
    mark_pdf_import_failed(store, clock, link_id, path, item.error);
}

}  // namespace

StageResult<Unit> follow_imports(app::Core& core, const store::SyncLink& link,
                                 std::stop_token stop) {
  const app::SyncContext& ctx = *core.sync;
  store::LibraryStore& store = *ctx.store;
  Clock& clock = *ctx.clock;
  // At least one poll is made, even when the setting is 0.
  const uint32_t polls = std::max<uint32_t>(ctx.settings.follow_polls, 1);
  const std::string path = fmt::format("/projects/{}/imports", link.project_id);

  for (uint32_t i = 0; i < polls; ++i) {
    // Read afresh on each round, because apply_status may have changed the records in the round
    // before; with nothing awaiting, no request is made.
    auto awaiting = pdfs_awaiting_import(load_pdf_entries(store, link.id));
    if (awaiting.empty()) return Unit{};
    app::publish_link_status(ctx, link.id,
                             sync::LinkStatus::syncing(sync::SyncStage::FollowingImports, i, polls));
    auto reply = api::api_get_json<api::ImportStatusReply>(*ctx.api, path, {},
                                                           api::read_import_status_reply, stop);
    // A failed poll ends the step, but what earlier polls marked stays in the store.
    if (!reply) return fail(StageError::from_api(reply.error()));
    save_allowance_info(core, link.id, reply->allowance);
    // PDFs are the outer loop, so two copies of one paper can both take their status from the same
    // item. Each PDF stops at its first matching item.
    for (const auto& [pdf, record] : awaiting) {
      for (const api::ImportStatusItem& item : reply->imports) {
        if (!item_names(item, record)) continue;
        apply_status(store, clock, link.id, pdf, item);
        break;
      }
    }
    // Checked again before sleeping, so that a finished set does not wait another round.
    if (pdfs_awaiting_import(load_pdf_entries(store, link.id)).empty()) return Unit{};
    // No wait after the last poll: three polls sleep at most twice.
    if (i + 1 == polls) return Unit{};
    if (!clock.sleep_for(ctx.settings.follow_wait, stop))
      return fail(StageError::stopped());
  }
  return Unit{};
}

}  // namespace mo::engine
