// The project mirror, for the kill tests: mirrors PROJECT into FOLDER (the
// link is made on the first run and found again on the next) and prints the
// report as "report: {json}".
#include <cstdio>
#include <string>

#include "core/engine/mirror.h"
#include "core/store/sync_links.h"
#include "core/sync/link_options.h"
#include "core/base/text.h"
#include "hold/hold.h"

MO_HOLD_COMMAND(mirror, "mirror", "FOLDER PROJECT") {
  using namespace mo;
  if (args.size() != 2) return 2;
  std::string folder = args[0];
  auto project = text::parse_i64_strict(args[1]);
  if (!project || *project < 1) return 2;
  auto links = store::list_sync_links(*core.store);
  if (!links) return 1;
  std::optional<store::SyncLink> link;
  for (const auto& l : *links)
    if (l.folder == folder) link = l;
  if (!link) {
    std::string options = sync::serialize_link_options({.add_pdfs = false, .mirror = true, .files = false});
    auto id = store::insert_sync_link(*core.store, *project, folder, options, core.clock->unix_now());
    if (!id) return 1;
    link = *store::get_sync_link(*core.store, *id);
  }
  auto report = engine::mirror_project(core, *link);
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().message.c_str());
    return 1;
  }
  std::printf("report: %s\n", json::to_compact(sync::mirror_report_json(*report)).c_str());
  std::fflush(stdout);
  return 0;
}
