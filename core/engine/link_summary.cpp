/*
 * Gathers what the store holds about one link into a summary and writes it as JSON. The link row
 * must load; after that the PDF entries are tallied by state, and the status and the texts kept
 * under per-link keys are read. Such a text that is absent or does not parse leaves its field at
 * the default instead of failing the summary. `sync_summary` gives the result to commands,
 * `StoreSummaryReader` gives it as JSON, and the field writers each set one key on an object the
 * caller owns.
 */
#include "core/engine/link_summary.h"

#include <limits>

#include "core/engine/link_errors.h"
#include "core/engine/links.h"
#include "core/engine/pdf_entries.h"
#include "core/store/kv.h"

namespace mo::engine {

namespace {

using json::OrderedJson;

// A member of `obj` read into `out`: absent is fine when `optional`, the
// wrong type never is.
bool get_i64(const OrderedJson& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    // A value above the signed maximum is refused, since the cast would turn 9223372036854775808
    // into a negative number.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  // A number with a fraction part, even 5.0, is not an integer here and is refused.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool get_u64(const OrderedJson& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  // The sign is checked before the cast, which would turn -1 into 18446744073709551615.
  if (!it->is_number_integer() || it->get<int64_t>() < 0) return false;
  out = static_cast<uint64_t>(it->get<int64_t>());
  return true;
}

// Missing and null give none; a string its text; anything else fails.
bool get_opt_string(const OrderedJson& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Text that parses to something other than an object, such as an array or a bare number, gives
// none as well, so the readers below can look up keys directly.
std::optional<OrderedJson> read_object(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> kv_text(store::LibraryStore& store, std::string_view kind,
                                   int64_t link_id) {
  auto v = store::kv_get(store, store::sync_key(kind, link_id));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Goes through the serialized text so that the status in a summary has the same form as
// `serialize_link_status` gives; text that does not parse becomes null.
OrderedJson status_json(const sync::LinkStatus& s) {
  auto v = json::parse_strict(sync::serialize_link_status(s));
  return v ? std::move(*v) : OrderedJson(nullptr);
}

// Both arms are built as `OrderedJson` to give the conditional a single type; `write` is called
// only when there is a value.
template <class T, class F>
OrderedJson nullable_json(const std::optional<T>& v, F&& write) {
  return v ? OrderedJson(write(*v)) : OrderedJson(nullptr);
}

}  // namespace

// All or nothing: the three numbers must be present, the two strings may be missing or null, and a
// wrong type in any of them discards the whole record, so no half-filled allowance gets out.
std::optional<sync::AllowanceInfo> read_allowance_info(std::string_view text) {
  auto o = read_object(text);
  if (!o) return std::nullopt;
  sync::AllowanceInfo a;
  if (!get_i64(*o, "used", a.used) || !get_i64(*o, "limit", a.limit) ||
      !get_i64(*o, "remaining", a.remaining) ||
      !get_opt_string(*o, "oldest_drops_out_at", a.oldest_drops_out_at) ||
      !get_opt_string(*o, "plan_name", a.plan_name))
    return std::nullopt;
  return a;
}

// All seven numbers are required. The two allowance figures are read as signed and may be
// negative; a negative count rejects the record.
std::optional<sync::PendingConfirmation> read_pending_confirmation(std::string_view text) {
  auto o = read_object(text);
  if (!o) return std::nullopt;
  sync::PendingConfirmation p;
  if (!get_u64(*o, "identifiers", p.identifiers) ||
      !get_u64(*o, "new_to_library", p.new_to_library) || !get_u64(*o, "unchecked", p.unchecked) ||
      !get_u64(*o, "free", p.free) || !get_i64(*o, "allowance_left", p.allowance_left) ||
      !get_i64(*o, "allowance_limit", p.allowance_limit) ||
      !get_u64(*o, "over_allowance", p.over_allowance))
    return std::nullopt;
  return p;
}

std::optional<MirrorSummary> read_mirror_summary(std::string_view text) {
  auto o = read_object(text);
  if (!o) return std::nullopt;
  MirrorSummary m;
  if (!get_u64(*o, "papers", m.papers) || !get_i64(*o, "synced_at", m.synced_at))
    return std::nullopt;
  return m;
}

// Fails only when the link row cannot be loaded. Each entry that is not a waiting place raises
// `found` and the counter of its state: one Added, one Queued and one Failed PDF give found 3,
// matched 1, being_added 1 and needs_help 1. Rows are kept only for PDFs being added or needing
// help; the others are just counted.
Result<LinkSummary, sync::LinkError> load_link_summary(app::Core& core, int64_t link_id) {
  store::LibraryStore& store = *core.store;
  LinkSummary s;
  MO_TRY_ASSIGN(s.link, store::get_sync_link(store, link_id));
  for (const PdfEntry& e : load_pdf_entries(store, link_id)) {
    if (is_waiting_place(e.path())) continue;  // no file of the folder
    ++s.pdfs.found;
    switch (e.record.state) {
      case sync::PdfState::Matched:
      case sync::PdfState::Added: ++s.pdfs.matched; break;
      case sync::PdfState::Queued:
      case sync::PdfState::PreparingText:
        ++s.pdfs.being_added;
        s.being_added.push_back(sync::build_identify_row(e.path(), e.record));
        break;
      // A failed import is listed together with the PDFs that could not be identified, so
      // `needs_help` covers both.
      case sync::PdfState::Failed:
      case sync::PdfState::NeedsHelp:
        ++s.pdfs.needs_help;
        s.needs_help.push_back(sync::build_identify_row(e.path(), e.record));
        break;
      case sync::PdfState::Ignored: ++s.pdfs.ignored; break;
    }
  }
  s.status = sync::load_link_status(store, link_id);
  if (auto t = kv_text(store, "allowance", link_id)) s.allowance = read_allowance_info(*t);
  if (auto t = kv_text(store, "pending", link_id)) s.pending = read_pending_confirmation(*t);
  // A list that does not deserialize leaves `skipped` empty, which looks the same as nothing
  // skipped.
  if (auto t = kv_text(store, "skipped", link_id))
    if (auto list = sync::deserialize_skipped_pdfs(*t)) s.skipped = std::move(*list);
  if (auto t = kv_text(store, "mirror", link_id)) s.mirror = read_mirror_summary(*t);
  if (auto t = kv_text(store, "files", link_id))
    if (auto files = sync::deserialize_files_report(*t)) s.files = std::move(*files);
  return s;
}

// Ids below 1 are turned away before the store is touched; a store failure is logged on its way
// through `link_command_error`.
app::CommandResult<LinkSummary> sync_summary(app::Core& core, int64_t link_id) {
  if (link_id < 1) return fail(app::invalid_id_error());
  auto s = load_link_summary(core, link_id);
  if (!s) return fail(link_command_error(s.error()));
  return std::move(*s);
}

std::string serialize_sync_link(const store::SyncLink& link) {
  return json::to_compact(sync_link_json(link));
}

// `being_added` and `needs_help` each appear twice: as counts inside `pdfs`, and as lists of rows
// at the top level.
OrderedJson link_summary_json(const LinkSummary& s) {
  OrderedJson j = OrderedJson::object();
  j["link"] = sync_link_json(s.link);
  j["status"] = status_json(s.status);
  OrderedJson pdfs = OrderedJson::object();
  pdfs["found"] = s.pdfs.found;
  pdfs["matched"] = s.pdfs.matched;
  pdfs["being_added"] = s.pdfs.being_added;
  pdfs["needs_help"] = s.pdfs.needs_help;
  pdfs["ignored"] = s.pdfs.ignored;
  j["pdfs"] = std::move(pdfs);
  auto rows = [](const std::vector<sync::IdentifyRow>& list) {
    OrderedJson a = OrderedJson::array();
    for (const auto& r : list) a.push_back(sync::identify_row_json(r));
    return a;
  };
  j["being_added"] = rows(s.being_added);
  j["needs_help"] = rows(s.needs_help);
  serialize_allowance_field(j, s.allowance);
  serialize_pending_field(j, s.pending);
  serialize_skipped_field(j, s.skipped);
  serialize_mirror_field(j, s.mirror);
  serialize_files_field(j, s.files);
  return j;
}

std::string serialize_link_summary(const LinkSummary& s) {
  return json::to_compact(link_summary_json(s));
}

// Unlike the optional fields below, this list has no null form to stand for a missing value.
void serialize_skipped_field(OrderedJson& obj, const std::vector<sync::SkippedPdf>& v) {
  obj["skipped"] = sync::skipped_pdfs_json(v);
}

void serialize_errors_field(OrderedJson& obj, const std::vector<StageFailure>& v) {
  OrderedJson errors = OrderedJson::array();
  for (const StageFailure& f : v) {
    OrderedJson e = OrderedJson::object();
    e["option"] = f.option;
    e["message"] = f.message;
    errors.push_back(std::move(e));
  }
  obj["errors"] = std::move(errors);
}

// Each pair becomes a two-element array with the id first: 7 and "disk full" give [7,"disk full"].
void serialize_not_saved_field(OrderedJson& obj,
                               const std::vector<std::pair<int64_t, std::string>>& v) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, why] : v) list.push_back(OrderedJson::array({id, why}));
  obj["not_saved"] = std::move(list);
}

// The key is written even without a report, with null as its value; the other optional fields do
// the same through `nullable_json`.
void serialize_files_field(OrderedJson& obj, const std::optional<sync::FilesReport>& v) {
  obj["files"] = nullable_json(v, sync::files_report_json);
}

void serialize_summary_field(OrderedJson& obj, const std::optional<LinkSummary>& v) {
  obj["summary"] = nullable_json(v, link_summary_json);
}

void serialize_allowance_field(OrderedJson& obj, const std::optional<sync::AllowanceInfo>& v) {
  obj["allowance"] = nullable_json(v, sync::allowance_info_json);
}

void serialize_mirror_field(OrderedJson& obj, const std::optional<MirrorSummary>& v) {
  obj["mirror"] = nullable_json(v, [](const MirrorSummary& m) {
    OrderedJson j = OrderedJson::object();
    j["papers"] = m.papers;
    j["synced_at"] = m.synced_at;
    return j;
  });
}

void serialize_pending_field(OrderedJson& obj, const std::optional<sync::PendingConfirmation>& v) {
  obj["pending"] = nullable_json(v, sync::pending_confirmation_json);
}

Result<OrderedJson, sync::LinkError> StoreSummaryReader::load_link_summary(app::Core& core,
                                                                           int64_t link_id) {
  // The `engine::` qualifier is needed: unqualified, the name would find this member function
  // itself instead of the free function that returns a `LinkSummary`.
  MO_TRY_ASSIGN(LinkSummary s, engine::load_link_summary(core, link_id));
  return link_summary_json(s);
}

}  // namespace mo::engine
