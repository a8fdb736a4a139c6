/*
 * Turns the two per-link records into JSON objects, field by field in the order the keys are to
 * appear, and the serialize functions pass those same objects on to be written as compact text.
 */
#include "core/sync/import_records.h"

namespace mo::sync {

json::OrderedJson pending_confirmation_json(const PendingConfirmation& p) {
  json::OrderedJson j = json::OrderedJson::object();
  j["identifiers"] = p.identifiers;
  j["new_to_library"] = p.new_to_library;
  j["unchecked"] = p.unchecked;
  j["free"] = p.free;
  j["allowance_left"] = p.allowance_left;
  j["allowance_limit"] = p.allowance_limit;
  j["over_allowance"] = p.over_allowance;
  return j;
}

json::OrderedJson allowance_info_json(const AllowanceInfo& a) {
  json::OrderedJson j = json::OrderedJson::object();
  j["used"] = a.used;
  j["limit"] = a.limit;
  j["remaining"] = a.remaining;
  // An absent optional still gets its key, so the object has the same five keys each time.
  j["oldest_drops_out_at"] = json::nullable(a.oldest_drops_out_at);
  j["plan_name"] = json::nullable(a.plan_name);
  return j;
}

std::string serialize_pending_confirmation(const PendingConfirmation& p) {
  return json::to_compact(pending_confirmation_json(p));
}

std::string serialize_allowance_info(const AllowanceInfo& a) {
  return json::to_compact(allowance_info_json(a));
}

}  // namespace mo::sync
