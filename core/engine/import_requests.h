// Sending a linked folder's identifiers to the project and following them:
// the account's plan name and import allowance, the question put to the user
// before the allowance is used, the import requests in batches that narrow
// a refused batch down to the identifier at fault, and the polls that move
// each sent PDF on as the service prepares its paper.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/imports.h"
#include "core/engine/import_pass.h"

namespace mo::engine {

// ---------------------------------------------------------------- plan and allowance

inline constexpr std::string_view kPlanNameKey = "account.plan_name";

// What "/auth/me" says of the request limit: absent, null, or any other value.
enum class RequestLimit { Absent, Null, Other };

// The plan's display name for the service's tier text (exact match), else
// from the request limit: null "Member", another value "Free", absent none.
std::optional<std::string> plan_name_for_tier(const std::optional<std::string>& tier,
                                              RequestLimit limit);
// The plan name read from "/auth/me" and stored, else the last one stored.
// Never fails.
std::optional<std::string> fetch_account_plan(app::Core& core, std::stop_token stop = {});
std::optional<std::string> load_plan_name(store::LibraryStore& store);

// Stores the allowance with the stored plan name under "sync.allowance.{}";
// a store failure is dropped.
void save_allowance_info(app::Core& core, int64_t link_id, const api::Allowance& allowance);
void save_pending_confirmation(store::LibraryStore& store, std::string_view key,
                               const sync::PendingConfirmation& pending);

// ---------------------------------------------------------------- batches

// How one import request ended when it gave no reply to apply.
struct ImportError {
  enum class Kind { Quota, Refused, Api };
  Kind kind = Kind::Api;
  api::Quota quota;      // Quota
  uint16_t status = 0;   // Refused
  std::string detail;    // Refused: the service's explanation, may be empty
  api::ApiError api;     // Api

  static ImportError quota_refused(api::Quota q) {
    ImportError e;
    e.kind = Kind::Quota;
    e.quota = std::move(q);
    return e;
  }
  static ImportError refused(uint16_t status, std::string detail) {
    ImportError e;
    e.kind = Kind::Refused;
    e.status = status;
    e.detail = std::move(detail);
    return e;
  }
  static ImportError from_api(api::ApiError a) {
    ImportError e;
    e.api = std::move(a);
    return e;
  }

  // "import refused (HTTP {}): {}" or the ApiError's text.
  std::string display() const;
};

// {"identifiers":[…]}: written by the JSON writer, so that any identifier
// (a DOI may hold quotes and backslashes) stays one string.
std::string import_request_body(const std::vector<std::string>& identifiers);

// One POST of identifiers to the project's imports, 429 not retried, 503 retried.
Result<api::ImportsReply, ImportError> post_import_batch(api::ApiClient& client,
                                                         int64_t project_id,
                                                         const std::vector<std::string>& batch,
                                                         std::stop_token stop = {});

// Sends `identifiers` in batches of `import_chunk`, one request at a time,
// and returns those not sent (no room left). Updates and stores `allowance`.
StageResult<std::vector<std::string>> send_import_batch(app::Core& core,
                                                        const store::SyncLink& link,
                                                        const std::vector<std::string>& identifiers,
                                                        const IdentifierPaths& paths,
                                                        api::Allowance& allowance,
                                                        UpReport& report,
                                                        std::stop_token stop = {});

// The service's answer for one identifier, applied to one of its PDFs.
void apply_import_item(store::LibraryStore& store, Clock& clock, int64_t link_id,
                       std::string_view path, const api::ImportItem& item, UpReport& report);
// Marks every PDF of the identifiers as waiting for room in the allowance.
void mark_pdfs_waiting(store::LibraryStore& store, Clock& clock, int64_t link_id,
                       const std::vector<std::string>& identifiers, const IdentifierPaths& paths,
                       UpReport& report);

// ---------------------------------------------------------------- the import step

// Decides what goes now, what waits for room and when the user must confirm
// first, and sends.
StageResult<Unit> request_imports(app::Core& core, const store::SyncLink& link,
                                  const IdentifierPaths& paths, bool confirmed, UpReport& report,
                                  std::stop_token stop = {});

// Polls the project's imports up to `follow_polls` times, `follow_wait`
// apart on the core's clock, while any sent PDF is still being prepared.
StageResult<Unit> follow_imports(app::Core& core, const store::SyncLink& link,
                                 std::stop_token stop = {});

// The service behind the import pass.
class ServiceImportRequests final : public ImportRequests {
 public:
  StageResult<Unit> request_imports(app::Core& core, const store::SyncLink& link,
                                    const IdentifierPaths& paths, bool confirmed,
                                    UpReport& report, std::stop_token stop) override {
    return engine::request_imports(core, link, paths, confirmed, report, stop);
  }
  StageResult<Unit> follow_imports(app::Core& core, const store::SyncLink& link,
                                   std::stop_token stop) override {
    return engine::follow_imports(core, link, stop);
  }
};

}  // namespace mo::engine
