/*
 * Answers a summary that holds just the link id, after a store lookup whose error is returned
 * instead.
 */
#include "support/fake_stages.h"

namespace mo::testing {

Result<json::OrderedJson, sync::LinkError> FakeSummaryReader::load_link_summary(app::Core& core,
                                                                                int64_t link_id) {
  MO_TRY(store::get_sync_link(*core.store, link_id));
  return json::OrderedJson{{"link", link_id}};
}

}  // namespace mo::testing
