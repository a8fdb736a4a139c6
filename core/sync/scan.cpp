#include "core/sync/scan.h"

#include "core/base/text.h"

namespace mo::sync {

bool is_ignored_name(std::string_view name) {
  if (name.starts_with('.') || name.starts_with("~$")) return true;
  // ASCII folding is enough: no character outside ASCII lower-cases to one of
  // the plain letters of these endings (the Kelvin sign gives "k", which none
  // has, and a dotted capital I keeps its combining dot), so full Unicode
  // case folding would give the same answers.
  std::string lower = text::ascii_lower(name);
  std::string_view l = lower;
  for (std::string_view suffix : {".crdownload", ".part", ".partial", ".tmp", ".download"}) {
    if (l.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace mo::sync
