// The project files pass, for the kill tests: syncs FOLDER's "Files" with
// PROJECT's Files area (the link is made on the first run and found again
// on the next) and prints the report as "report: {json}". Standard error
// goes to standard output, so the test sees every line the program writes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/base/text.h"
#include "core/engine/files_transfer.h"
#include "core/store/sync_links.h"
#include "core/sync/link_options.h"
#include "hold/hold.h"

MO_HOLD_COMMAND(files_pass, "files-pass", "FOLDER PROJECT") {
  using namespace mo;
  if (args.size() != 2) return 2;
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  std::string folder = args[0];
  auto project = text::parse_i64_strict(args[1]);
  if (!project || *project < 1) return 2;
  auto links = store::list_sync_links(*core.store);
  if (!links) return 1;
  std::optional<store::SyncLink> link;
  for (const auto& l : *links)
    if (l.folder == folder) link = l;
  if (!link) {
    std::string options = sync::serialize_link_options({.add_pdfs = false, .mirror = false, .files = true});
    auto id = store::insert_sync_link(*core.store, *project, folder, options, core.clock->unix_now());
    if (!id) return 1;
    link = *store::get_sync_link(*core.store, *id);
  }
  engine::ProjectFilesStage stage;
  auto report = stage.sync_project_files(core, *link, {});
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().message.c_str());
    return 1;
  }
  std::printf("report: %s\n", sync::serialize_files_report(*report).c_str());
  std::fflush(stdout);
  return 0;
}
