/*
 * Gathers the evidence of a smoke run in one SmokeState and judges it. The note functions record
 * facts as they happen, the reports are replaced as a whole list, and the verdict functions
 * combine both into yes or no answers that the summary prints. The functions taking a SmokeState
 * lock its mutex themselves, while the helpers ending in _locked expect it to be held already, so
 * a new verdict should take the lock once and call only those helpers.
 */
#include "core/mock/smoke_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app/environment.h"
#include "core/base/form.h"
#include "core/base/json.h"
#include "core/mock/mock_config.h"

namespace mo::mock {

namespace {

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool has_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string invoke_kind(std::string_view command) { return fmt::format("invoke:{}", command); }

constexpr std::string_view kSignInUserKey = "LastAuthUser";
constexpr std::string_view kNotAllowed = "not allowed";

// Both reports must be there: the "before" one has to lack the key, which shows that the cookie
// was not on the page already, and the "after" one has to contain it. A missing report counts as a
// failure.
bool cookies_visible_locked(const SmokeState& s) {
  const SmokeReport* before = find_smoke_report(s.reports, "cookies", "before");
  const SmokeReport* after = find_smoke_report(s.reports, "cookies", "after");
  return before && !has_text(before->v, kSignInUserKey) && after && has_text(after->v, kSignInUserKey);
}

bool remote_acl_enforced_locked(const SmokeState& s) {
  // Until this closing report arrives the verdict stays false, whatever the other reports say.
  if (!find_smoke_report(s.reports, "done", "after")) return false;
  for (std::string_view command : remote_permitted_commands) {
    // It moves the window away before it could report; its check stands in.
    if (command == "open_offline_library") continue;
    const SmokeReport* r = find_smoke_report(s.reports, invoke_kind(command), "after");
    // `ok` is not looked at here: a permitted command that ran and failed for a reason of its own
    // was still let through.
    if (!r || has_text(r->v, kNotAllowed)) return false;
  }
  if (!contains(s.checks, smoke_check::remote_page_opened_the_offline_library)) return false;
  for (std::string_view command : remote_refused_commands) {
    const SmokeReport* r = find_smoke_report(s.reports, invoke_kind(command), "after");
    // A refused command needs both signs, a failed call and the refusal text, so failing for some
    // other reason does not count as a refusal.
    if (!r || r->ok || !has_text(r->v, kNotAllowed)) return false;
  }
  return true;
}

}  // namespace

// Unknown keys are skipped, and a repeated key overwrites the earlier value. Only "1" makes `ok`
// true: "kind=done&phase=after&ok=true" gives a report with `ok` false.
SmokeReport parse_smoke_report(std::string_view text) {
  SmokeReport report;
  for (auto& [key, value] : text::form_decode_pairs(text)) {
    if (key == "kind") report.kind = std::move(value);
    else if (key == "phase") report.phase = std::move(value);
    else if (key == "v") report.v = std::move(value);
    else if (key == "ok") report.ok = value == "1";
  }
  return report;
}

// Replaces the whole list, so pointers from find_smoke_report into the old one end here; use them
// only while the mutex is held.
void smoke_set_reports(SmokeState& state, std::vector<SmokeReport> reports) {
  std::lock_guard lock(state.mu);
  state.reports = std::move(reports);
}

void smoke_note_page_loaded(SmokeState& state) {
  std::lock_guard lock(state.mu);
  state.page_loaded = true;
}

void smoke_note_navigation(SmokeState& state, const app::UrlKind& kind) {
  // Other kinds of address, and external ones on another host, leave the state untouched.
  if (kind.kind != app::UrlKind::Kind::External || kind.url.host != smoke_external_host) return;
  std::lock_guard lock(state.mu);
  state.external_navigation_routed_to_system_browser = true;
}

void smoke_note_user_agent_suffix(SmokeState& state) {
  std::lock_guard lock(state.mu);
  state.user_agent_suffix = true;
}

void smoke_note_download(SmokeState& state, std::string file_name) {
  std::lock_guard lock(state.mu);
  state.downloads.push_back(std::move(file_name));
}

void smoke_note_check(SmokeState& state, std::string_view check_id) {
  std::lock_guard lock(state.mu);
  // A repeated check is recorded once, at its first position; downloads, by contrast, keep
  // duplicates.
  if (!contains(state.checks, check_id)) state.checks.emplace_back(check_id);
}

bool smoke_has_check(SmokeState& state, std::string_view check_id) {
  std::lock_guard lock(state.mu);
  return contains(state.checks, check_id);
}

bool smoke_all_checks_recorded(SmokeState& state) {
  std::lock_guard lock(state.mu);
  return std::all_of(smoke_check_ids.begin(), smoke_check_ids.end(),
                     [&](std::string_view id) { return contains(state.checks, id); });
}

// The first match wins, so a later report with the same kind and phase has no effect. The pointer
// refers into `reports` and is null when nothing matches.
const SmokeReport* find_smoke_report(const std::vector<SmokeReport>& reports, std::string_view kind,
                                     std::string_view phase) {
  for (const auto& r : reports)
    if (r.kind == kind && r.phase == phase) return &r;
  return nullptr;
}

bool smoke_cookies_visible(SmokeState& state) {
  std::lock_guard lock(state.mu);
  return cookies_visible_locked(state);
}

bool smoke_remote_acl_enforced(SmokeState& state) {
  std::lock_guard lock(state.mu);
  return remote_acl_enforced_locked(state);
}

// Covers only what the shell itself noted; cookies and command permissions have verdicts of their
// own.
bool smoke_shell_checks_passed(SmokeState& state) {
  std::lock_guard lock(state.mu);
  return state.page_loaded && state.external_navigation_routed_to_system_browser &&
         state.user_agent_suffix && contains(state.downloads, smoke_download_name) &&
         contains(state.downloads, smoke_blob_name);
}

std::string debug_quote(std::string_view text) { return json::quote(text); }

std::string smoke_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

// Keeps a missing text apart from an empty one: None against Some("").
std::string debug_option_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : std::string("None");
}

std::string smoke_summary(SmokeState& state) {
  std::string flags;
  std::vector<std::string> checks;
  {
    // The block ends the lock before the two verdicts below, which take the same mutex themselves.
    // The line is therefore not one snapshot: a report arriving in between can change the verdicts
    // but not the flags.
    std::lock_guard lock(state.mu);
    flags = fmt::format(
        "page_loaded={} external_navigation_routed_to_system_browser={} user_agent_suffix={} "
        "downloads_saved={}",
        state.page_loaded, state.external_navigation_routed_to_system_browser,
        state.user_agent_suffix, smoke_list_text(state.downloads));
    checks = state.checks;
  }
  bool cookies = smoke_cookies_visible(state);
  bool acl = smoke_remote_acl_enforced(state);
  return fmt::format("{} core_cookies_visible_to_page={} remote_acl_enforced={} shell_checks={}",
                     flags, cookies, acl, smoke_list_text(checks));
}

}  // namespace mo::mock
