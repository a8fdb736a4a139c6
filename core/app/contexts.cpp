/*
 * Saves a link's status before announcing it, so a receiver that rereads the store finds the new
 * status unless the write failed.
 */
#include "core/app/contexts.h"

namespace mo::app {

void publish_link_status(const SyncContext& ctx, int64_t link_id, const sync::LinkStatus& status,
                         std::optional<std::string> message) {
  static_cast<void>(sync::save_link_status(*ctx.store, sync::link_status_key(link_id), status));
  ctx.link_updates->send(LinkUpdate{link_id, status, std::move(message)});
}

}  // namespace mo::app
