/*
 * Copies a finished report into an insertion-ordered JSON object: the assignments follow the
 * struct's declaration order, so a new field has to be added at the matching place to keep the two
 * alike.
 */
#include "core/sync/mirror_report.h"

namespace mo::sync {

json::OrderedJson mirror_report_json(const MirrorReport& r) {
  json::OrderedJson not_saved = json::OrderedJson::array();
  for (const auto& [id, text] : r.not_saved) not_saved.push_back(json::OrderedJson::array({id, text}));
  json::OrderedJson out = json::OrderedJson::object();
  out["papers"] = r.papers;
  out["files_written"] = r.files_written;
  out["files_replaced"] = r.files_replaced;
  out["files_unchanged"] = r.files_unchanged;
  out["edited_copies"] = r.edited_copies;
  out["papers_removed"] = r.papers_removed;
  out["notes"] = r.notes;
  out["bibliography"] = r.bibliography;
  out["not_saved"] = std::move(not_saved);
  out["warnings"] = r.warnings;
  return out;
}

}  // namespace mo::sync
