/*
 * Answers the page's offline library calls. Each body copies what it needs out of its input, hands
 * the work to the blocking pool and waits for it on the command's own task. Reads go to the store
 * or a paper's bundle directory and mostly answer with JSON; changes go through functions that
 * take the Core and answer with a save reply or null. Searches share state in the Core, through
 * which a new one stops its predecessor. The command frame has already decoded the arguments and,
 * except for offline_status, refused ids below 1.
 */
#include "shell/commands/offline_commands.h"

#include "core/app/core.h"
#include "core/offline/library.h"
#include "core/offline/messages.h"
#include "core/offline/paths.h"
#include "core/offline/reading.h"
#include "core/offline/save_requests.h"
#include "core/offline/search.h"

namespace mo::shell {

namespace {

// Runs the body's work on the blocking pool; work that gives no result
// answers "failed" with `aborted` instead of leaving the page waiting.
template <class F>
CommandResult on_pool(const CommandInput& in, std::string_view aborted, F f) {
  // Two results come back nested. The outer one fails only when the work threw, could not be
  // queued or was given up at a stop; the inner one is the work's own answer or error and passes
  // through unchanged. The wait can end at a stop while the work is still queued or running, so
  // `f` must hold copies and never refer to `in`.
  auto r = run_blocking(in, std::move(f));
  if (!r) return fail(app::failed_error(aborted));
  return std::move(*r);
}

// A save request's reply, or its error.
CommandResult save_reply(const app::CommandResult<offline::SaveReply>& r) {
  if (!r) return fail(r.error());
  // The serializer gives JSON text, parsed back here because a plain string returned as the reply
  // would reach the page as one quoted string.
  return json::parse_strict(offline::serialize_save_reply(*r)).value();
}

// For changes with nothing to report: success resolves the page's promise with null.
CommandResult null_reply(const app::CommandResult<Unit>& r) {
  if (!r) return fail(r.error());
  return json::OrderedJson(nullptr);
}

void register_reads(CommandDispatcher& d) {
  d.register_body("offline_list", [](const CommandInput& in) {
    return on_pool(in, kLibraryUnreadableMessage, [store = in.core->store]() -> CommandResult {
      auto listing = offline::offline_list_blocking(*store);
      if (!listing) return fail(offline::library_read_error(std::move(listing).error()));
      // The text goes to the page as written, without another pass through a JSON value, so it
      // must already be compact JSON.
      return CommandReply::text(offline::library_list_json(*listing));
    });
  });

  d.register_body("offline_storage", [](const CommandInput& in) {
    return on_pool(in, kLibraryUnreadableMessage,
                   [store = in.core->store, cap = in.core->offline->settings.default_storage_cap]() -> CommandResult {
                     auto use = offline::offline_storage_blocking(*store, cap);
                     if (!use) return fail(offline::offline_command_error(std::move(use).error()));
                     return CommandReply::text(offline::storage_use_json(*use));
                   });
  });

  // A newer search stops the one still running (or still waiting for a
  // thread): the page shows only the newest answer.
  d.register_body("offline_search", [](const CommandInput& in) {
    // Taken on the command's task, before queueing. Inside the pool work, a new search stuck
    // behind older ones could not stop them until it got a thread itself.
    const store::SearchStop turn = in.core->offline->searches.next();
    return on_pool(in, kLibraryUnreadableMessage,
                   [store = in.core->store, offline = in.core->offline, turn,
                    query = in.args.text("query"),
                    limit = offline::bound_search_limit(in.args.optional_count("limit"))]() -> CommandResult {
                     auto hits = offline::offline_search_blocking(*store, query, limit, &turn);
                     // A stopped search also comes back without hits, so the turn is asked first
                     // to tell "replaced" from a failed read. If search B starts while A runs, A
                     // ends here; had A already got its hits, it would still return them.
                     if (!hits && turn.requested()) return fail(app::failed_error(kSearchReplacedMessage));
                     if (!hits) return fail(offline::library_read_error(std::move(hits).error()));
                     return offline::serialize_search_hits(*hits);
                   });
  });

  d.register_body("offline_read_paper", [](const CommandInput& in) {
    const int64_t id = in.args.id("paperId");
    return on_pool(in, kLibraryUnreadableMessage,
                   [store = in.core->store, dir = offline::bundle_dir(in.core->offline->offline_root, id),
                    id]() -> CommandResult {
                     auto view = offline::offline_read_paper_blocking(*store, dir, offline::kFigureUrlBase, id);
                     if (!view) return fail(std::move(view).error());
                     return offline::saved_paper_view_to_json(*view);
                   });
  });

  d.register_body("offline_open_pdf", [](const CommandInput& in) {
    return on_pool(in, kLibraryUnreadableMessage,
                   [dir = offline::bundle_dir(in.core->offline->offline_root, in.args.id("paperId")),
                    opener = in.app->opener()]() -> CommandResult {
                     auto pdf = offline::offline_open_pdf_blocking(dir);
                     // Whatever the reason for the lookup's failure, the page is told not found.
                     // The opener is checked afterwards, so a missing PDF is reported ahead of a
                     // missing opener.
                     if (!pdf) return fail(app::command_error(app::code::kNotFound, kNoSavedPdfMessage));
                     if (!opener) return fail(app::failed_error(kCouldNotOpenMessage));
                     MO_TRY(open_with_system(*opener, *pdf));
                     return json::OrderedJson(nullptr);
                   });
  });

  // "Ask about one paper or one project." comes before the ids are looked
  // at, so this command checks its ids itself.
  d.register_body(
      "offline_status",
      [](const CommandInput& in) {
        // Because of InBody below, an id such as 0 arrives here unrefused, and both ids may be
        // empty or both set; offline_status_of has to deal with each case.
        return on_pool(in, kLibraryUnreadableMessage,
                       [core = in.core, paper = in.args.optional_id("paperId"),
                        project = in.args.optional_id("projectId")]() -> CommandResult {
                         auto status = offline::offline_status_of(
                             *core->store, paper, project,
                             [core](std::optional<int64_t> p, std::optional<int64_t> q) {
                               // The pending jobs are looked up through the Core, which
                               // offline_status_of is not given, so this callback brings it along.
                               return app::jobs_pending_for(*core, p, q);
                             });
                         if (!status) return fail(std::move(status).error());
                         return offline::offline_status_to_json(*status);
                       });
      },
      IdCheck::InBody);
}

// The requests read the session through the page's cookie jar, which the
// GTK thread serves: they run on the pool, never on that thread.
void register_changes(CommandDispatcher& d) {
  d.register_body("offline_save_paper", [](const CommandInput& in) {
    return on_pool(in, kLibraryNotUpdatedMessage, [core = in.core, id = in.args.id("paperId")] {
      return save_reply(offline::request_save_paper(*core, id));
    });
  });
  d.register_body("offline_save_project", [](const CommandInput& in) {
    // Takes the same arguments as offline_set_keep_project but answers with a save reply instead
    // of null, and the command list keeps it from the live site.
    return on_pool(in, kLibraryNotUpdatedMessage,
                   [core = in.core, id = in.args.id("projectId"), keep = in.args.flag("keep")] {
                     return save_reply(offline::request_save_project(*core, id, keep));
                   });
  });
  d.register_body("offline_retry_paper", [](const CommandInput& in) {
    return on_pool(in, kLibraryNotUpdatedMessage, [core = in.core, id = in.args.id("paperId")] {
      return save_reply(offline::retry_paper_save(*core, id));
    });
  });
  d.register_body("offline_cancel_paper", [](const CommandInput& in) {
    // The stop token is copied into the work, so it can still see the program ending after the
    // waiting task has given up.
    return on_pool(in, kLibraryNotUpdatedMessage, [core = in.core, id = in.args.id("paperId"), stop = in.stop] {
      return null_reply(offline::cancel_paper_save(*core, id, stop));
    });
  });
  d.register_body("offline_remove_paper", [](const CommandInput& in) {
    return on_pool(in, kLibraryNotUpdatedMessage, [core = in.core, id = in.args.id("paperId"), stop = in.stop] {
      return null_reply(offline::remove_saved_paper(*core, id, stop));
    });
  });
  d.register_body("offline_set_cap", [](const CommandInput& in) {
    // The frame's id check does not cover counts, so 0 and values up to 2^64 - 1 reach
    // set_storage_cap as sent.
    return on_pool(in, kLibraryNotUpdatedMessage, [core = in.core, bytes = in.args.count("bytes")] {
      return null_reply(offline::set_storage_cap(*core, bytes));
    });
  });
  d.register_body("offline_set_keep_project", [](const CommandInput& in) {
    return on_pool(in, kLibraryNotUpdatedMessage,
                   [core = in.core, id = in.args.id("projectId"), keep = in.args.flag("keep")] {
                     return null_reply(offline::set_keep_project(*core, id, keep));
                   });
  });
}

}  // namespace

// The two groups register different names, so their order is free. Each name must be in the
// command list, or register_body stops the program.
void register_offline_commands(CommandDispatcher& dispatcher) {
  register_reads(dispatcher);
  register_changes(dispatcher);
}

}  // namespace mo::shell
