// The import step: the plan name and allowance refreshed, identifiers told
// apart into papers the service already has (free) and papers new to its
// library, the free ones sent at once, the new ones sent within the room
// left, held back for the user's confirmation, or left waiting for room.
#include "core/api/client.h"
#include "core/engine/import_requests.h"
#include "core/store/kv.h"

namespace mo::engine {

// A known tier, matched exactly, wins over the limit. An unknown one falls through to it: tier
// "gold" with a limit of 50 gives "Free", with a null limit "Member", and with no limit key no
// name at all.
std::optional<std::string> plan_name_for_tier(const std::optional<std::string>& tier,
                                              RequestLimit limit) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"free", "Free"},       {"pro", "Pro"},           {"lab", "Lab"},
      {"researcher", "Researcher"}, {"legacy_member", "Member"}};
  if (tier)
    for (const auto& [t, name] : kNames)
      if (*tier == t) return std::string(name);
  switch (limit) {
    case RequestLimit::Null: return std::string("Member");
    case RequestLimit::Other: return std::string("Free");
    case RequestLimit::Absent: break;
  }
  return std::nullopt;
}

std::optional<std::string> load_plan_name(store::LibraryStore& store) {
  // A failed read and a key never stored look the same to the caller: no name.
  auto v = store::kv_get(store, kPlanNameKey);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> fetch_account_plan(app::Core& core, std::stop_token stop) {
  store::LibraryStore& store = *core.sync->store;
  auto resp = api::api_send_checked(*core.sync->api, "/auth/me", {}, std::nullopt, stop);
  if (!resp) return load_plan_name(store);
  auto me = json::parse_strict(resp->body);
  if (!me) return load_plan_name(store);
  std::optional<std::string> tier;
  // Absent must stay distinct from Null: a missing key says nothing about the plan, while an
  // explicit null selects a name.
  RequestLimit limit = RequestLimit::Absent;
  if (me->is_object()) {
    if (auto it = me->find("plan_tier"); it != me->end() && it->is_string())
      tier = it->get<std::string>();
    if (auto it = me->find("mcp_request_limit"); it != me->end())
      limit = it->is_null() ? RequestLimit::Null : RequestLimit::Other;
  }
  auto name = plan_name_for_tier(tier, limit);
  // A reply that names no plan keeps the stored name instead of overwriting it.
  if (!name) return load_plan_name(store);
  static_cast<void>(store::kv_set(store, kPlanNameKey, *name));
  return name;
}

void save_allowance_info(app::Core& core, int64_t link_id, const api::Allowance& allowance) {
  store::LibraryStore& store = *core.sync->store;
  // The plan name comes from the store, not from the reply, so a caller wanting a current name
  // must run fetch_account_plan first, as request_imports does.
  sync::AllowanceInfo info{allowance.used, allowance.limit, allowance.remaining,
                           allowance.oldest_drops_out_at, load_plan_name(store)};
  static_cast<void>(store::kv_set(store, store::sync_key("allowance", link_id),
                                  sync::serialize_allowance_info(info)));
}

void save_pending_confirmation(store::LibraryStore& store, std::string_view key,
                               const sync::PendingConfirmation& pending) {
  static_cast<void>(store::kv_set(store, key, sync::serialize_pending_confirmation(pending)));
}

StageResult<Unit> request_imports(app::Core& core, const store::SyncLink& link,
                                  const IdentifierPaths& paths, bool confirmed, UpReport& report,
                                  std::stop_token stop) {
  const app::SyncContext& ctx = *core.sync;
  store::LibraryStore& store = *ctx.store;
  Clock& clock = *ctx.clock;
  const uint64_t confirm_above = ctx.settings.confirm_above;

  // Refreshes the stored plan name before the allowance is stored with it.
  static_cast<void>(fetch_account_plan(core, stop));

  auto status = api::get_import_status(*ctx.api, stop);
  if (!status) return fail(StageError::from_api(status.error()));
  api::Allowance allowance = status->allowance;
  save_allowance_info(core, link.id, allowance);

  std::vector<std::string> identifiers;
  identifiers.reserve(paths.size());
  for (const auto& [ident, _] : paths) identifiers.push_back(ident);
  const uint64_t n = identifiers.size();
  // The remaining allowance is clamped at 0 before the unsigned cast, or a negative value would
  // become a huge budget. With confirm_above 20 and 7 remaining the budget is 7; with -2 remaining
  // it is 0.
  const uint64_t budget =
      std::min<uint64_t>(confirm_above, static_cast<uint64_t>(std::max<int64_t>(allowance.remaining, 0)));

  std::vector<std::string> free_ids, new_ids;
  uint64_t unchecked = 0;
  // Within the budget everything fits and no confirmation is due, so the look-ups are skipped and
  // all identifiers are treated as new.
  if (n <= budget) {
    new_ids = identifiers;
  } else {
    // Papers the service's library already holds do not use the allowance;
    // only arXiv ids can be looked up.
    for (const std::string& ident : identifiers) {
      constexpr std::string_view kArxiv = "arxiv:";
      if (!std::string_view(ident).starts_with(kArxiv)) {
        new_ids.push_back(ident);
        ++unchecked;
        continue;
      }
      auto paper = api::get_paper_by_arxiv_id(*ctx.api, std::string_view(ident).substr(kArxiv.size()), stop);
      if (paper) {
        free_ids.push_back(ident);
      } else if (paper.error().kind == api::ApiError::Kind::NotFound) {
        // Only NotFound proves a paper new. Any other error ends the step here, before either
        // batch has been sent.
        new_ids.push_back(ident);
      } else {
        return fail(StageError::from_api(paper.error()));
      }
    }
  }

  // Free papers go out ahead of the room and confirmation checks, so neither can hold them back.
  if (!free_ids.empty()) {
    MO_TRY_ASSIGN(auto not_sent,
                  send_import_batch(core, link, free_ids, paths, allowance, report, stop));
    mark_pdfs_waiting(store, clock, link.id, not_sent, paths, report);
  }

  const uint64_t m = new_ids.size();
  if (m == 0) return Unit{};
  const int64_t r = allowance.remaining;
  // With no room at all nothing is asked: the new papers just wait. This also keeps the cast below
  // from seeing a negative number.
  if (r <= 0) {
    mark_pdfs_waiting(store, clock, link.id, new_ids, paths, report);
    return Unit{};
  }
  const auto room = static_cast<uint64_t>(r);
  // Held when the papers do not all fit or are more than confirm_above. For 30 identifiers with 10
  // free and room for 12, m is 20 and the pending record says 10 free and 8 over the room. Nothing
  // new is sent until a call with `confirmed` set.
  if (!confirmed && (room < m || m > confirm_above)) {
    sync::PendingConfirmation pending{n, m, unchecked, n - m, r, allowance.limit,
                                      room < m ? m - room : 0};
    save_pending_confirmation(store, store::sync_key("pending", link.id), pending);
    report.pending = pending;
    return Unit{};
  }
  // Reached with m above room only when confirmed: of 20 new papers with room for 12, the first 12
  // in the order of `paths` are sent and 8 wait.
  const size_t k = static_cast<size_t>(std::min(room, m));
  // The tail must be copied before the resize below cuts it off.
  std::vector<std::string> later(new_ids.begin() + static_cast<ptrdiff_t>(k), new_ids.end());
  new_ids.resize(k);
  // Marked before the send, so an error that ends the step there does not leave these unmarked.
  mark_pdfs_waiting(store, clock, link.id, later, paths, report);
  MO_TRY_ASSIGN(auto not_sent, send_import_batch(core, link, new_ids, paths, allowance, report, stop));
  mark_pdfs_waiting(store, clock, link.id, not_sent, paths, report);
  return Unit{};
}

}  // namespace mo::engine
