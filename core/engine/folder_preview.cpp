/*
 * Sorts a folder's PDFs into counts, then checks the distinct arXiv ids against the service. The
 * path is tested first, then run_preview_tasks gets two callbacks sharing the locals of
 * preview_folder: one takes the number of files found, the other puts each result into the
 * identifier set or the need-help count. Look-ups, plan name and allowance follow only after a
 * scan that succeeded, and a failure among them makes the preview less exact instead of failing
 * it. folder_preview_json turns the result into JSON.
 */
#include "core/engine/folder_preview.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "core/api/imports.h"
#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/sync/ids.h"
#include "core/sync/preview.h"

namespace mo::engine {

json::OrderedJson folder_preview_json(const FolderPreview& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["pdfs_found"] = p.pdfs_found;
  o["identified"] = p.identified;
  o["in_library"] = p.in_library;
  o["new_to_library"] = p.new_to_library;
  o["unchecked"] = p.unchecked;
  o["need_help"] = p.need_help;
  o["skipped"] = p.skipped;
  o["allowance"] = p.allowance ? sync::allowance_info_json(*p.allowance) : json::OrderedJson();
  return o;
}

Result<FolderPreview, sync::LinkError> preview_folder(app::Core& core, BlockingPool& pool,
                                                      const std::string& folder,
                                                      const AccountPlanFetch& account_plan,
                                                      std::stop_token stop) {
  // One stat, links followed, on the path exactly as the page sent it.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return fail(sync::LinkError::folder_unreadable(errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(sync::LinkError::not_a_folder());

  const app::SyncSettings& settings = core.sync->settings;
  FolderPreview out;
  std::set<std::string> identifiers;  // "arxiv:…" / "doi:…", ascending bytes
  uint64_t total = 0;
  uint64_t done = 0;

  auto scan = sync::run_preview_tasks(
      pool, folder, settings.scan_limits, settings.pdf_limits, settings.pdf_reader, stop,
      [&](const sync::ScannedFile&, const sync::PreviewIdentifyOutput& got) {
        if (!got || !*got) {
          ++out.need_help;
        } else {
          const sync::IdOutcome& outcome = (*got)->outcome;
          // Exactly one id is required, so a match with two candidates needs help too. With five
          // PDFs, two of them copies of one paper, one of another and two unmatched, identified
          // ends at 2 and need_help at 2.
          if (outcome.kind == sync::IdOutcome::Kind::Matched && outcome.ids.size() == 1)
            identifiers.insert(sync::identifier_text(outcome.ids[0].kind, outcome.ids[0].value));
          else
            ++out.need_help;
        }
        // Sent for failed files as well, so that the count can reach the total.
        core.events.send(app::AppEvent::preview(++done, total));
      },
      [&](const sync::FolderScan& found) {
        total = found.files.size();
        out.pdfs_found = total;
        out.skipped = found.skipped.size();
        core.events.send(app::AppEvent::preview(0, total));
      });
  // Two layers of failure: the outer one means the task gave no answer, the inner one that the
  // folder could not be read.
  if (!scan) {
    logf("folder preview: the scan gave no answer: {}", scan.error().text);
    return fail(sync::LinkError::store(scan.error().text));
  }
  if (!*scan) return fail(sync::LinkError::folder_unreadable((*scan).error().message()));

  out.identified = identifiers.size();
  for (const std::string& text : identifiers) {
    // A stop still returns a preview, in which in_library and new_to_library may add up to less
    // than identified.
    if (stop.stop_requested()) break;
    constexpr std::string_view kArxiv = "arxiv:";
    if (text.starts_with(kArxiv)) {
      auto paper = api::get_paper_by_arxiv_id(*core.api, std::string_view(text).substr(kArxiv.size()),
                                              stop);
      // Any error counts as new here, unlike request_imports, which gives up on errors other than
      // NotFound.
      if (paper)
        ++out.in_library;
      else
        ++out.new_to_library;
    } else {
      ++out.unchecked;
      ++out.new_to_library;
    }
  }

  std::optional<std::string> plan_name;
  if (account_plan) plan_name = account_plan(core, stop);
  // Without a status reply the allowance stays empty, and the plan name is dropped with it.
  if (auto status = api::get_import_status(*core.api, stop)) {
    const api::Allowance& a = status->allowance;
    out.allowance = sync::AllowanceInfo{a.used, a.limit, a.remaining, a.oldest_drops_out_at,
                                        std::move(plan_name)};
  }
  return out;
}

}  // namespace mo::engine
