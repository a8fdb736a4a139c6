/*
 * Creates, lists, changes, removes and reads sync links, and starts sync passes for them. The
 * command functions are the outer layer: they refuse ids below 1, call the inner functions that
 * work on the store, and turn a LinkError into the command error a page gets. After a successful
 * change they reconcile the folder watchers, and creating or changing a link also starts a pass.
 * Creation compares canonical paths component by component under one mutex, to refuse a folder
 * that overlaps the data folder or another linked folder.
 */
#include "core/engine/links.h"

#include <mutex>

#include "core/app/sync_runs.h"
#include "core/app/watchers.h"
#include "core/base/text.h"
#include "core/engine/link_errors.h"
#include "core/store/kv.h"

namespace mo::engine {

namespace {

namespace fs = std::filesystem;

// A path's components without the empty ones a repeated or trailing
// separator gives and without "." components.
std::vector<std::string> components(const fs::path& p) {
  // The root stays as a component of its own, so "/a//b/./c/" gives "/", "a", "b", "c". A ".." is
  // kept, since nothing here resolves it.
  std::vector<std::string> out;
  for (const fs::path& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// `whole` starts with `lead`: its components are a leading run of whole's.
bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& lead) {
  // The size test has to come first, as std::equal reads as many items from whole as lead holds.
  // Whole components are compared, so /data/ab is not under /data/a, while equal lists do match.
  return lead.size() <= whole.size() && std::equal(lead.begin(), lead.end(), whole.begin());
}

// Resolves symbolic links and "..", but gives the path back unchanged when that fails, for
// instance because the folder is gone. A linked folder that has vanished thus still takes part in
// the comparisons, under its stored path.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Checks and insertion are separate statements: this keeps two creations
// from passing the checks at the same time.
std::mutex g_create_mu;

CommandResult<store::SyncLink> read_link(app::Core& core, int64_t link_id) {
  // The id is refused before the store is asked. Some callers drop the row and use this just to
  // make sure that the link exists.
  if (link_id < 1) return fail(app::invalid_id_error());
  auto link = store::get_sync_link(*core.store, link_id);
  if (!link) return fail(link_command_error(link.error()));
  return std::move(*link);
}

}  // namespace

// The keys come out in the order they are assigned here, because OrderedJson keeps insertion
// order.
json::OrderedJson sync_link_json(const store::SyncLink& link) {
  json::OrderedJson options = json::OrderedJson::object();
  options["add_pdfs"] = link.options.add_pdfs;
  options["mirror"] = link.options.mirror;
  options["files"] = link.options.files;
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = link.id;
  o["project_id"] = link.project_id;
  o["folder"] = link.folder;
  o["options"] = std::move(options);
  o["created_at"] = link.created_at;
  return o;
}

Result<store::SyncLink, sync::LinkError> create_link_blocking(
    store::LibraryStore& store, Clock& clock, const fs::path& data_dir, const fs::path& folder,
    int64_t project_id, const sync::LinkOptions& options) {
  // Held until the return, so no other call of this function can insert a link between the listing
  // below and the insertion.
  std::lock_guard g(g_create_mu);
  std::error_code ec;
  // status follows symbolic links, so a link to a directory passes the directory test. The
  // error_code overloads turn a failure into a LinkError instead of an exception.
  fs::file_status st = fs::status(folder, ec);
  if (ec) return fail(sync::LinkError::folder_unreadable(ec.message()));
  if (!fs::is_directory(st)) return fail(sync::LinkError::not_a_folder());
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(sync::LinkError::folder_unreadable(ec.message()));
  // Stored with its bad bytes replaced, the path would name another folder
  // and the link would never find its own.
  if (!text::is_valid_utf8(canonical.native()))
    return fail(sync::LinkError::folder_unreadable("the folder's path is not valid UTF-8"));

  const auto wanted = components(canonical);
  // Both directions are refused: with the data in /u/app, neither /u nor /u/app/x can be linked.
  const auto data = components(canonical_or_given(data_dir));
  if (starts_with(wanted, data) || starts_with(data, wanted))
    return fail(sync::LinkError::own_data_folder());

  MO_TRY_ASSIGN(auto links, store::list_sync_links(store));
  for (const store::SyncLink& link : links) {
    // Stored paths are resolved again, since a symbolic link on the way may have changed after the
    // link was made.
    fs::path theirs_path = canonical_or_given(link.folder);
    const auto theirs = components(theirs_path);
    if (theirs_path.native() == canonical.native() || theirs == wanted)
      return fail(sync::LinkError::already_linked(link.id));
    // Equality has to be ruled out first, because starts_with is also true for equal lists. If
    // /a/b is linked, asking for /a gives contains_linked and asking for /a/b/c gives
    // inside_linked.
    if (starts_with(theirs, wanted)) return fail(sync::LinkError::contains_linked(link.id));
    if (starts_with(wanted, theirs)) return fail(sync::LinkError::inside_linked(link.id));
  }

  // The canonical path is stored, not the one the caller gave, and the row is then read back so
  // that the caller gets what the store holds.
  MO_TRY_ASSIGN(int64_t id, store::insert_sync_link(store, project_id, canonical.native(),
                                                    sync::serialize_link_options(options),
                                                    clock.unix_now()));
  return store::get_sync_link(store, id);
}

Result<std::vector<store::SyncLink>, sync::LinkError> sync_list_links_blocking(
    store::LibraryStore& store) {
  return store::list_sync_links(store);
}

Result<store::SyncLink, sync::LinkError> sync_set_options_blocking(
    store::LibraryStore& store, Clock& clock, int64_t link_id, const sync::LinkOptions& options) {
  // Read only for its error, so a failed lookup ends the call before anything is written.
  MO_TRY(store::get_sync_link(store, link_id));
  MO_TRY_ASSIGN(bool changed, store::update_sync_link_options(
                                  store, link_id, sync::serialize_link_options(options),
                                  clock.unix_now()));
  if (!changed) return fail(sync::LinkError::store("not found"));
  return store::get_sync_link(store, link_id);
}

Result<Unit, sync::LinkError> sync_remove_link_blocking(app::Core& core, int64_t link_id) {
  store::LibraryStore& store = *core.store;
  MO_TRY(store::get_sync_link(store, link_id));
  // The row goes first: if that fails, the link's records are still untouched.
  MO_TRY(store::delete_sync_link(store, link_id));
  // Failures are ignored, as the row is already gone and a leftover record must not make the
  // removal look failed.
  for (std::string_view kind : kRemovedRecordKinds)
    static_cast<void>(store::kv_delete(store, store::sync_key(kind, link_id)));
  core.link_runs.remove(link_id);
  return Unit{};
}

CommandResult<store::SyncLink> create_link(app::Core& core, int64_t project_id,
                                           std::string_view folder,
                                           const sync::LinkOptions& options) {
  if (project_id < 1) return fail(app::invalid_id_error());
  auto link = create_link_blocking(*core.store, *core.clock, core.data_dir, fs::path(folder),
                                   project_id, options);
  if (!link) return fail(link_command_error(link.error()));
  // Reached only once the row is stored, so a refused folder changes no watcher and starts no
  // pass.
  app::reconcile_folder_watchers(core);
  app::spawn_link_sync_task(core, link->id);
  return std::move(*link);
}

CommandResult<std::vector<store::SyncLink>> list_links(app::Core& core) {
  auto links = sync_list_links_blocking(*core.store);
  if (!links) return fail(link_command_error(links.error()));
  return std::move(*links);
}

CommandResult<store::SyncLink> set_link_options(app::Core& core, int64_t link_id,
                                                const sync::LinkOptions& options) {
  if (link_id < 1) return fail(app::invalid_id_error());
  auto link = sync_set_options_blocking(*core.store, *core.clock, link_id, options);
  if (!link) return fail(link_command_error(link.error()));
  app::reconcile_folder_watchers(core);
  app::spawn_link_sync_task(core, link_id);
  return std::move(*link);
}

CommandResult<Unit> remove_link(app::Core& core, int64_t link_id) {
  if (link_id < 1) return fail(app::invalid_id_error());
  auto removed = sync_remove_link_blocking(core, link_id);
  if (!removed) return fail(link_command_error(removed.error()));
  app::reconcile_folder_watchers(core);
  return Unit{};
}

CommandResult<sync::LinkStatus> link_status(app::Core& core, int64_t link_id) {
  // Without this check an unknown id would get a status instead of an error.
  MO_TRY(read_link(core, link_id));
  return sync::load_link_status(*core.store, link_id);
}

CommandResult<std::string> link_folder(app::Core& core, int64_t link_id) {
  MO_TRY_ASSIGN(store::SyncLink link, read_link(core, link_id));
  return std::move(link.folder);
}

CommandResult<json::OrderedJson> sync_confirm(app::Core& core, int64_t link_id,
                                              std::stop_token stop) {
  MO_TRY(read_link(core, link_id));
  auto report = app::sync_link_once(core, link_id, true, stop);
  if (!report) {
    // The core could not sync, or the link went while the pass began.
    MO_TRY(read_link(core, link_id));
    // Answered only when the link can still be read; a link removed meanwhile gives its own error
    // instead.
    return fail(app::command_error(app::code::kOffline,
                                   "Sync is paused: sign in and check your internet connection."));
  }
  return std::move(report->details);
}

CommandResult<std::vector<int64_t>> request_sync(app::Core& core, std::optional<int64_t> link_id) {
  std::vector<int64_t> ids;
  // This tests whether an id was given, not its value: an id of 0 is refused by read_link and does
  // not mean every link.
  if (link_id) {
    MO_TRY(read_link(core, *link_id));
    ids.push_back(*link_id);
  } else {
    MO_TRY_ASSIGN(auto links, list_links(core));
    for (const store::SyncLink& link : links) ids.push_back(link.id);
  }
  // The ids are settled by now, so an unknown id or a failed listing returns without waking
  // anything.
  core.sync_wake.notify_one();
  for (int64_t id : ids) app::spawn_link_sync_task(core, id);
  return ids;
}

}  // namespace mo::engine
