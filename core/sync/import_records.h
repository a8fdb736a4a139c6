// The two per-link records the import step leaves for the pages: the import
// allowance as the service last reported it, and the question put to the
// user before papers new to the library are added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.h"

namespace mo::sync {

// "sync.pending.{link_id}": what a pass wanted to add and why it asks first.
struct PendingConfirmation {
  uint64_t identifiers = 0;     // distinct identifiers the pass wanted to add
  uint64_t new_to_library = 0;  // of these, the ones that use the allowance
  uint64_t unchecked = 0;       // not looked up in the library (DOIs)
  uint64_t free = 0;            // already in the library
  int64_t allowance_left = 0;
  int64_t allowance_limit = 0;
  uint64_t over_allowance = 0;  // new_to_library beyond allowance_left
  bool operator==(const PendingConfirmation&) const = default;
};

// "sync.allowance.{link_id}": the allowance with the account's plan name.
struct AllowanceInfo {
  int64_t used = 0;
  int64_t limit = 0;
  int64_t remaining = 0;
  std::optional<std::string> oldest_drops_out_at;
  std::optional<std::string> plan_name;
  bool operator==(const AllowanceInfo&) const = default;
};

// Keys in field order; written compact when stored.
json::OrderedJson pending_confirmation_json(const PendingConfirmation& p);
json::OrderedJson allowance_info_json(const AllowanceInfo& a);
std::string serialize_pending_confirmation(const PendingConfirmation& p);
std::string serialize_allowance_info(const AllowanceInfo& a);

}  // namespace mo::sync
