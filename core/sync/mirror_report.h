// What one mirror of a project into its linked folder did, as the pass and
// the page see it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace mo::sync {

struct MirrorReport {
  uint64_t papers = 0;          // papers whose files were all handled
  uint64_t files_written = 0;   // where there was none, or after an edit was kept
  uint64_t files_replaced = 0;  // still as the mirror left it, now out of date
  uint64_t files_unchanged = 0;
  std::vector<std::string> edited_copies;   // paths under the mirror root
  std::vector<std::string> papers_removed;  // folder names moved into Removed
  uint64_t notes = 0;
  bool bibliography = false;
  std::vector<std::pair<int64_t, std::string>> not_saved;  // paper id, why
  std::vector<std::string> warnings;
  bool operator==(const MirrorReport&) const = default;
};

// The fields in order, `not_saved` items as [id, text].
json::OrderedJson mirror_report_json(const MirrorReport& report);

}  // namespace mo::sync
