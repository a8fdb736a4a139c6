#include "core/sync/scan.h"

#include <algorithm>
#include <limits>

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

namespace mo::sync {

int64_t file_time_nanos(std::optional<timespec> time) {
  if (!time || time->tv_nsec < 0 || time->tv_nsec >= 1'000'000'000) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n;
  if (__builtin_mul_overflow(static_cast<int64_t>(time->tv_sec), int64_t{1'000'000'000}, &n))
    n = time->tv_sec < 0 ? -kMax : kMax;
  return std::max(text::sat_add(n, static_cast<int64_t>(time->tv_nsec)), -kMax);
}

}  // namespace mo::sync
