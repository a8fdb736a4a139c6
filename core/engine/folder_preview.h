// What linking a folder would do, worked out before the link exists: the
// folder is scanned and each PDF identified on the blocking pool, one after
// the other, with progress on the core's event channel; then the distinct
// arXiv ids are looked up at the service, and the plan name and the import
// allowance are fetched. Nothing is stored but the plan name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/app/core.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/sync/import_records.h"
#include "core/sync/link_error.h"

namespace mo::engine {

struct FolderPreview {
  uint64_t pdfs_found = 0;
  uint64_t identified = 0;      // distinct identifiers: two copies of a paper count once
  uint64_t in_library = 0;      // arXiv ids the service has a paper for
  uint64_t new_to_library = 0;  // the rest: failed look-ups and every DOI
  uint64_t unchecked = 0;       // DOIs, never looked up
  uint64_t need_help = 0;       // PDFs with no single identifier, or unreadable
  uint64_t skipped = 0;         // PDFs the scan left out
  std::optional<sync::AllowanceInfo> allowance;
  bool operator==(const FolderPreview&) const = default;
};

// Keys in field order; `allowance` null when absent.
json::OrderedJson folder_preview_json(const FolderPreview& p);

// The account's plan name, refreshed from the service; nothing when neither
// the service nor the store has one. Never fails.
using AccountPlanFetch = std::function<std::optional<std::string>(app::Core&, std::stop_token)>;

// The preview of `folder`, taken as given (not canonicalised). Fails only
// with FolderUnreadable (missing, unreadable, or the scan cannot read it),
// NotAFolder, or Store when the scan's task gave no answer. Uses the scan
// and PDF limits of the core's sync settings, the same the sync pass uses.
Result<FolderPreview, sync::LinkError> preview_folder(app::Core& core, BlockingPool& pool,
                                                      const std::string& folder,
                                                      const AccountPlanFetch& account_plan,
                                                      std::stop_token stop = {});

}  // namespace mo::engine
