/*
 * Turns a link's status into compact JSON and back, and keeps that text in the store under a key
 * per link. Writing goes through to_json(), where the kind picks the members that follow "state".
 * Reading takes an object or an array and hands back a status only once the kind's own members are
 * there and of the right type. load_link_status drops the reader's errors, so only direct callers
 * of the reader see them.
 */
#include "core/sync/link_status.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/store/kv.h"

namespace mo::sync {

namespace {
// Indexed by the value of SyncStage, so the texts must stand in the enum's order: Importing is 2
// and gives "importing". The same list reads the texts back, so a changed text no longer matches
// statuses stored before.
constexpr std::array<std::string_view, 7> kStages = {
    "starting", "scanning", "importing", "following_imports", "mirroring", "files", "finished"};
// Indexed by the value of LinkStatus::Kind, in the enum's order. The reader below compares with
// its own literals, so a text changed here must be changed there too.
constexpr std::array<std::string_view, 5> kStates = {"idle", "up_to_date", "syncing", "paused",
                                                     "failing"};
}  // namespace

std::string_view sync_stage_text(SyncStage s) { return kStages[static_cast<size_t>(s)]; }

std::optional<SyncStage> sync_stage_from_text(std::string_view t) {
  // The position of the match is the enum value: "mirroring" stands at index 4, which is
  // SyncStage::Mirroring. The match is exact, case included.
  for (size_t i = 0; i < kStages.size(); ++i)
    if (kStages[i] == t) return static_cast<SyncStage>(i);
  return std::nullopt;
}

std::string_view pause_reason_text(PauseReason r) {
  // Every reason but SignedOut takes the second text, so a third reason would need its own branch
  // here, in pause_reason_from_text and in pause_reason_debug.
  return r == PauseReason::SignedOut ? "signed_out" : "folder_not_found";
}

std::optional<PauseReason> pause_reason_from_text(std::string_view t) {
  if (t == "signed_out") return PauseReason::SignedOut;
  if (t == "folder_not_found") return PauseReason::FolderNotFound;
  return std::nullopt;
}

std::string_view pause_reason_debug(PauseReason r) {
  return r == PauseReason::SignedOut ? "SignedOut" : "FolderNotFound";
}

void serialize_pause_reason_field(json::OrderedJson& object, PauseReason r) {
  object["reason"] = std::string(pause_reason_text(r));
}

LinkStatus LinkStatus::up_to_date(int64_t at) {
  // Starts from the defaults and sets only what the kind uses, as the other makers do. Equality
  // compares all fields, so a leftover value in an unused one would make two like statuses differ.
  LinkStatus s;
  s.kind = Kind::UpToDate;
  s.at = at;
  return s;
}
LinkStatus LinkStatus::syncing(SyncStage stage, uint64_t done, uint64_t total) {
  LinkStatus s;
  s.kind = Kind::Syncing;
  s.stage = stage;
  s.done = done;
  s.total = total;
  return s;
}
LinkStatus LinkStatus::paused(PauseReason reason) {
  LinkStatus s;
  s.kind = Kind::Paused;
  s.reason = reason;
  return s;
}
LinkStatus LinkStatus::failing(std::string error, int64_t at) {
  LinkStatus s;
  s.kind = Kind::Failing;
  s.error = std::move(error);
  s.at = at;
  return s;
}

json::OrderedJson LinkStatus::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  // Members are written in the order they are assigned, so "state" has to be set before the
  // switch.
  j["state"] = std::string(kStates[static_cast<size_t>(kind)]);
  switch (kind) {
    case Kind::Idle: break;
    case Kind::UpToDate: j["at"] = at; break;
    case Kind::Syncing:
      j["stage"] = std::string(sync_stage_text(stage));
      j["done"] = done;
      j["total"] = total;
      break;
    case Kind::Paused: serialize_pause_reason_field(j, reason); break;
    case Kind::Failing:
      j["error"] = error;
      j["at"] = at;
      break;
  }
  return j;
}

std::string serialize_link_status(const LinkStatus& s) { return json::to_compact(s.to_json()); }

namespace {

json::JResult<SyncStage> read_stage(json::Reader& r) {
  MO_TRY_ASSIGN(std::string t, json::read_unit_variant(r, "enum SyncStage"));
  auto s = sync_stage_from_text(t);
  // A text that names no stage is an error and not a fallback to some stage, which keeps the
  // reader strict.
  if (!s) return fail(r.error_here(fmt::format("unknown variant `{}`", t)));
  return *s;
}

json::JResult<PauseReason> read_reason(json::Reader& r) {
  MO_TRY_ASSIGN(std::string t, json::read_unit_variant(r, "enum PauseReason"));
  auto s = pause_reason_from_text(t);
  if (!s) return fail(r.error_here(fmt::format("unknown variant `{}`", t)));
  return *s;
}

}  // namespace

json::JResult<LinkStatus> deserialize_link_status(std::string_view text) {
  json::Reader r(text);
  MO_TRY_ASSIGN(json::Kind form, r.begin_record("internally tagged enum LinkStatus"));
  LinkStatus s;
  if (form == json::Kind::Array) {
    // ["state", fields…] with exactly the variant's number of fields.
    MO_TRY_ASSIGN(bool any, r.next_element());
    // An empty array has no tag to choose a variant by, so it fails before any string is read.
    if (!any) return fail(r.error_here("invalid length 0, expected tag"));
    MO_TRY_ASSIGN(std::string tag, r.read_string());
    // Counts the elements after the tag; both length messages are worked out from it.
    size_t fields = 0;
    // Must be called before each field is read: it steps to the next element and fails when there
    // is none. The length it reports includes the tag, so ["syncing","files"] fails at the second
    // field with fields at 1 and says length 2.
    auto next = [&]() -> json::JResult<Unit> {
      MO_TRY_ASSIGN(bool more, r.next_element());
      if (!more) return fail(r.error_here(fmt::format("invalid length {}, expected more elements", fields + 1)));
      ++fields;
      return Unit{};
    };
    // Nothing to read, as s is idle from the start; the empty branch keeps the tag from ending up
    // as an unknown variant.
    if (tag == "idle") {
    } else if (tag == "up_to_date") {
      s.kind = LinkStatus::Kind::UpToDate;
      MO_TRY(next());
      MO_TRY_ASSIGN(s.at, r.read_i64());
    } else if (tag == "syncing") {
      s.kind = LinkStatus::Kind::Syncing;
      MO_TRY(next());
      MO_TRY_ASSIGN(s.stage, read_stage(r));
      MO_TRY(next());
      MO_TRY_ASSIGN(s.done, r.read_u64());
      MO_TRY(next());
      MO_TRY_ASSIGN(s.total, r.read_u64());
    } else if (tag == "paused") {
      s.kind = LinkStatus::Kind::Paused;
      MO_TRY(next());
      MO_TRY_ASSIGN(s.reason, read_reason(r));
    } else if (tag == "failing") {
      s.kind = LinkStatus::Kind::Failing;
      MO_TRY(next());
      MO_TRY_ASSIGN(s.error, r.read_string());
      MO_TRY(next());
      MO_TRY_ASSIGN(s.at, r.read_i64());
    } else {
      return fail(r.error_here(fmt::format("unknown variant `{}`", tag)));
    }
    MO_TRY_ASSIGN(bool extra, r.next_element());
    // The length given is the tag, the fields and the first element too many: ["idle",1] has
    // fields at 0 and reports 2. Further elements are not counted.
    if (extra) return fail(r.too_many_elements(fields + 2));
    MO_TRY(r.finish());
    return s;
  }

  // Object form: "state" anywhere; the variant's members in any order, each
  // exactly once; members the variant does not have are ignored whatever
  // they hold. The tag may come last, so members are held until the end.
  std::vector<std::pair<std::string, json::OrderedJson>> members;
  for (;;) {
    MO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    MO_TRY_ASSIGN(json::OrderedJson v, r.read_value(false));
    // Repeated keys are all kept, so that member() can tell a duplicate from a single value.
    members.emplace_back(std::move(*key), std::move(v));
  }
  // The text must end properly before any member is looked at, so trailing text is reported ahead
  // of a missing or wrong member.
  MO_TRY(r.finish());
  auto bad = [&](std::string t) { return r.error_here(std::move(t)); };
  // The one value of member `name`: missing or repeated is an error.
  auto member = [&](std::string_view name) -> json::JResult<const json::OrderedJson*> {
    // Points into members, which does not change after the loop above, so the pointer stays valid
    // until the function returns. The search goes on past the first match to find a repeat. Only
    // names asked for are checked: a second "at" fails for "up_to_date" but passes for "idle".
    const json::OrderedJson* found = nullptr;
    for (const auto& [k, v] : members) {
      if (k != name) continue;
      if (found) return fail(bad(fmt::format("duplicate field `{}`", name)));
      found = &v;
    }
    if (!found) return fail(bad(fmt::format("missing field `{}`", name)));
    return found;
  };
  auto as_i64 = [&](const json::OrderedJson& v) -> json::JResult<int64_t> {
    // is_number_integer() is true of unsigned values as well, so this test lets through only those
    // held as signed; the next one takes the unsigned up to 9223372036854775807. One more than
    // that, or a number held as floating point such as 5.0, is an error.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(v.get<uint64_t>());
    return fail(bad("invalid type: expected i64"));
  };
  auto as_u64 = [&](const json::OrderedJson& v) -> json::JResult<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A value held as signed is taken from 0 up, so -1 fails instead of wrapping round to a huge
    // count.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return fail(bad("invalid type: expected u64"));
  };
  auto as_enum_text = [&](const json::OrderedJson& v) -> json::JResult<std::string> {
    if (v.is_string()) return v.get<std::string>();
    // A variant name may also come as an object with one member whose value is null:
    // {"scanning":null} reads as "scanning".
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
    return fail(bad("invalid type: expected a variant name"));
  };
  MO_TRY_ASSIGN(const json::OrderedJson* tag, member("state"));
  if (!tag->is_string()) return fail(bad("invalid type: expected a string"));
  const std::string& state = tag->get_ref<const std::string&>();
  if (state == "idle") return s;
  if (state == "up_to_date") {
    MO_TRY_ASSIGN(const json::OrderedJson* at, member("at"));
    MO_TRY_ASSIGN(int64_t t, as_i64(*at));
    return LinkStatus::up_to_date(t);
  }
  if (state == "syncing") {
    // All three members are fetched before any is converted, so a missing "total" is reported
    // ahead of a "stage" of the wrong type.
    MO_TRY_ASSIGN(const json::OrderedJson* st, member("stage"));
    MO_TRY_ASSIGN(const json::OrderedJson* dn, member("done"));
    MO_TRY_ASSIGN(const json::OrderedJson* tt, member("total"));
    MO_TRY_ASSIGN(std::string stage_text, as_enum_text(*st));
    auto stage = sync_stage_from_text(stage_text);
    if (!stage) return fail(bad(fmt::format("unknown variant `{}`", stage_text)));
    MO_TRY_ASSIGN(uint64_t d, as_u64(*dn));
    MO_TRY_ASSIGN(uint64_t t, as_u64(*tt));
    return LinkStatus::syncing(*stage, d, t);
  }
  if (state == "paused") {
    MO_TRY_ASSIGN(const json::OrderedJson* rs, member("reason"));
    MO_TRY_ASSIGN(std::string reason_text, as_enum_text(*rs));
    auto reason = pause_reason_from_text(reason_text);
    if (!reason) return fail(bad(fmt::format("unknown variant `{}`", reason_text)));
    return LinkStatus::paused(*reason);
  }
  if (state == "failing") {
    MO_TRY_ASSIGN(const json::OrderedJson* er, member("error"));
    MO_TRY_ASSIGN(const json::OrderedJson* at, member("at"));
    if (!er->is_string()) return fail(bad("invalid type: expected a string"));
    MO_TRY_ASSIGN(int64_t t, as_i64(*at));
    return LinkStatus::failing(er->get<std::string>(), t);
  }
  return fail(bad(fmt::format("unknown variant `{}`", state)));
}

std::string link_status_key(int64_t link_id) { return store::sync_key("status", link_id); }

LinkStatus load_link_status(store::LibraryStore& store, int64_t link_id) {
  auto text = store::kv_get(store, link_status_key(link_id));
  // The result wraps an optional: the first test catches a store failure, the second a key with no
  // value. The order matters, because the optional can be looked at only when the call succeeded.
  if (!text || !*text) return LinkStatus::idle();
  auto s = deserialize_link_status(**text);
  // A text that does not read is left in the store as it is; only the returned status is Idle.
  return s ? *s : LinkStatus::idle();
}

store::StoreResult<Unit> save_link_status(store::LibraryStore& store, std::string_view key,
                                          const LinkStatus& status) {
  // The key is used as given, so it has to come from link_status_key for load_link_status to find
  // the status again.
  return store::kv_set(store, key, serialize_link_status(status));
}

}  // namespace mo::sync
