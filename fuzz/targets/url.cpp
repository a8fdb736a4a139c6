// URL parsing, resolving and the main window's classification: the text of
// any parsed URL parses back as the same URL, a resolved reference is a URL
// like any other, and an address keeps its class when it is printed and read
// again. The input is an address, optionally a reference after a record
// separator.
#include "core/app/environment.h"
#include "core/base/url.h"
#include "fuzz/fuzz.h"

using namespace mo;

namespace {

void check_round_trip(const url::Url& u) {
  const std::string printed = u.to_string();
  auto again = url::parse(printed);
  FUZZ_CHECK(again.has_value(), printed);
  FUZZ_CHECK(*again == u, printed);
  FUZZ_CHECK(again->to_string() == printed, printed);
}

bool same_class(const app::UrlKind& a, const app::UrlKind& b) {
  return a.kind == b.kind && a.url == b.url && a.item == b.item && a.id == b.id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const app::Environment env = app::production_environment();
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  const std::string_view text = parts[0];

  auto kind = app::classify_url(text, env);
  auto u = url::parse(text);
  if (!u) {
    FUZZ_CHECK(kind.kind == app::UrlKind::Kind::Rejected, "an address that does not parse was classified");
    return 0;
  }
  check_round_trip(*u);
  // What the window lets through must be what the printed address is too.
  if (kind.kind != app::UrlKind::Kind::Rejected) {
    const std::string printed = u->to_string();
    FUZZ_CHECK(same_class(app::classify_url(printed, env), kind), printed);
  }
  static_cast<void>(app::site_page_target(*u, env.site_url));
  static_cast<void>(u->redacted());

  if (parts.size() > 1) {
    if (auto resolved = url::resolve(*u, parts[1])) check_round_trip(*resolved);
  }
  return 0;
}
