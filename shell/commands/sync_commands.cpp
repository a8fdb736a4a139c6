/*
 * Connects the sync pages' commands to the sync engine and turns its results into JSON or command
 * errors. Some bodies run their engine call on the blocking pool and wait for it, others call the
 * engine directly. The summary, the PDF corrections and the plan lookup go through a table of
 * functions, which the handlers share and which may have empty entries. Follow-up work, such as a
 * menu refresh or a new pass, starts only after the engine has reported success.
 */
#include "shell/commands/sync_commands.h"

#include <memory>
#include <utility>

#include "core/app/core.h"
#include "core/app/readiness.h"
#include "core/app/sync_runs.h"
#include "core/engine/engine.h"
#include "core/engine/import_requests.h"
#include "core/engine/link_errors.h"
#include "core/engine/links.h"
#include "core/engine/pdf_actions.h"
#include "core/store/sync_links.h"
#include "shell/app/menu_state.h"

namespace mo::shell {

namespace {

using app::command_error;
namespace code = app::code;

app::CommandError not_built() { return command_error(code::kFailed, kNotBuiltMessage); }
// Worded as a store error, so a lost pool task reaches the page in the same form as other link
// errors.
app::CommandError blocking_failed() {
  return engine::link_command_error(sync::LinkError::store("the blocking task gave no answer"));
}

// The engine's serializer gives text, while a reply is a JSON value, so the text is parsed again.
// Text that does not parse becomes null.
json::OrderedJson parsed(const std::string& compact) {
  return json::parse_strict(compact).value_or(json::OrderedJson());
}

// Runs `op` on the blocking pool; an answer that never came is the store's
// failure, so the page is always answered.
template <class F>
auto on_pool(const CommandInput& in, F op) -> decltype(op()) {
  // The result has two layers: the outer one is empty when the pool gave no answer, the inner one
  // is `op`'s own Result. `op` must fail with a CommandError, because blocking_failed() is
  // returned through the same type.
  auto got = run_blocking(in, std::move(op));
  if (!got) return fail(blocking_failed());
  return std::move(*got);
}

CommandResult sync_list_links(const CommandInput& in) {
  auto links = on_pool(in, [core = in.core] { return engine::list_links(*core); });
  if (!links) return fail(links.error());
  json::OrderedJson out = json::OrderedJson::array();
  for (const store::SyncLink& link : *links) out.push_back(engine::sync_link_json(link));
  return out;
}

CommandResult sync_create_link(const CommandInput& in) {
  // The arguments are read here, before the work goes to the pool, and the lambda holds the
  // results under its own names instead of reaching back into `in`.
  auto link = on_pool(in, [core = in.core, project = in.args.id("projectId"),
                           folder = in.args.text("folder"),
                           options = in.args.link_options("options")] {
    return engine::create_link(*core, project, folder, options);
  });
  if (!link) return fail(link.error());
  // Comes after the error check, so a refused link leaves the menu as it was.
  refresh_menu_state(*in.app);
  return engine::sync_link_json(*link);
}

// Unlike creating or removing a link, this does not refresh the menu.
CommandResult sync_set_options(const CommandInput& in) {
  auto link = on_pool(in, [core = in.core, id = in.args.id("linkId"),
                           options = in.args.link_options("options")] {
    return engine::set_link_options(*core, id, options);
  });
  if (!link) return fail(link.error());
  return engine::sync_link_json(*link);
}

// Success has nothing to report and answers null.
CommandResult sync_remove_link(const CommandInput& in) {
  auto removed =
      on_pool(in, [core = in.core, id = in.args.id("linkId")] { return engine::remove_link(*core, id); });
  if (!removed) return fail(removed.error());
  refresh_menu_state(*in.app);
  return json::OrderedJson();
}

CommandResult sync_status(const CommandInput& in) {
  auto status = engine::link_status(*in.core, in.args.id("linkId"));
  if (!status) return fail(status.error());
  return parsed(sync::serialize_link_status(*status));
}

CommandResult sync_now(const CommandInput& in) {
  // The id may be left out; the choice of links is then the engine's. The reply lists the ids the
  // engine returned, and the passes' outcomes are not part of it.
  auto ids = engine::request_sync(*in.core, in.args.optional_id("linkId"));
  if (!ids) return fail(ids.error());
  json::OrderedJson out = json::OrderedJson::array();
  for (int64_t id : *ids) out.push_back(id);
  return out;
}

CommandResult sync_confirm(const CommandInput& in) {
  // The stop token goes along so that the engine can give up when the request is stopped.
  auto reply = engine::sync_confirm(*in.core, in.args.id("linkId"), in.stop);
  if (!reply) return fail(reply.error());
  return std::move(*reply);
}

CommandResult sync_open_folder(const CommandInput& in) {
  // The path comes from the engine by link id and not from the page, so a page cannot name a
  // folder of its own here.
  auto folder = engine::link_folder(*in.core, in.args.id("linkId"));
  if (!folder) return fail(folder.error());
  if (!in.app->opener()) return fail(command_error(code::kFailed, kCouldNotOpenMessage));
  MO_TRY(open_with_system(*in.app->opener(), *folder));
  return json::OrderedJson();
}

CommandResult sync_preview_folder(const CommandInput& in, const SyncCommandOps& ops) {
  // The engine is handed the pool itself, so this call is not wrapped in on_pool and has to check
  // for a missing pool on its own.
  if (!in.blocking) return fail(blocking_failed());
  auto preview = engine::preview_folder(*in.core, *in.blocking, in.args.text("folder"),
                                        ops.account_plan, in.stop);
  if (!preview) return fail(engine::link_command_error(preview.error()));
  return engine::folder_preview_json(*preview);
}

// The per-PDF corrections: the engine's refusal through pdf_command_error,
// the row on success, and a pass afterwards when `then_sync`.
template <class F>
CommandResult pdf_action(const CommandInput& in, bool available, bool then_sync, F op) {
  // Tested before `op` is queued, because calling an empty std::function throws.
  if (!available) return fail(not_built());
  int64_t id = in.args.id("linkId");
  auto row = run_blocking(in, std::move(op));
  // `row` is empty when the pool gave no answer; `*row` holds the engine's refusal or the row. The
  // two are told apart because they take different error conversions.
  if (!row) return fail(blocking_failed());
  if (!*row) return fail(engine::pdf_command_error(row->error()));
  // Starts the pass without waiting for it, so the reply shows the row as the correction left it,
  // not as the pass will.
  if (then_sync) app::spawn_link_sync_task(*in.core, id);
  return sync::identify_row_json(**row);
}

}  // namespace

SyncCommandOps built_in_sync_command_ops() {
  SyncCommandOps ops;
  // Without a summary reader the entry stays empty, and sync_summary then answers that it is not
  // available. The other entries are always filled.
  if (auto reader = engine::built_in_stages().summary)
    ops.summary = [reader](app::Core& core, int64_t id) {
      return reader->load_link_summary(core, id);
    };
  ops.set_identifier = [](app::Core& core, int64_t id, const std::string& path,
                          const std::string& typed) {
    return engine::sync_set_identifier_blocking(core, id, path, typed);
  };
  ops.ignore_pdf = [](app::Core& core, int64_t id, const std::string& path) {
    return engine::sync_ignore_pdf_blocking(core, id, path);
  };
  ops.retry_pdf = [](app::Core& core, int64_t id, const std::string& path) {
    return engine::sync_retry_pdf_blocking(core, id, path);
  };
  ops.account_plan = [](app::Core& core, std::stop_token stop) {
    return engine::fetch_account_plan(core, stop);
  };
  return ops;
}

// The table is moved into one shared, constant object. The handlers outlive this call, so they
// hold it by shared pointer, and work on the pool takes a reference of its own; a plain reference
// to `given` would dangle.
void register_sync_commands(CommandDispatcher& dispatcher, SyncCommandOps given) {
  auto ops = std::make_shared<const SyncCommandOps>(std::move(given));
  dispatcher.register_body("sync_list_links", sync_list_links);
  dispatcher.register_body("sync_create_link", sync_create_link);
  dispatcher.register_body("sync_set_options", sync_set_options);
  dispatcher.register_body("sync_remove_link", sync_remove_link);
  dispatcher.register_body("sync_status", sync_status);
  // Does not use on_pool, because the table's function fails with a LinkError, which must be
  // converted before it can be a reply.
  dispatcher.register_body("sync_summary", [ops](const CommandInput& in) -> CommandResult {
    if (!ops->summary) return fail(not_built());
    auto summary = run_blocking(in, [ops, core = in.core, id = in.args.id("linkId")] {
      return ops->summary(*core, id);
    });
    if (!summary) return fail(blocking_failed());
    if (!*summary) return fail(engine::link_command_error(summary->error()));
    return std::move(**summary);
  });
  dispatcher.register_body("sync_now", sync_now);
  dispatcher.register_body("sync_confirm", sync_confirm);
  // A corrected identifier gives the link something new to work on, so a pass follows.
  dispatcher.register_body("sync_set_identifier", [ops](const CommandInput& in) {
    return pdf_action(in, bool(ops->set_identifier), true,
                      [ops, core = in.core, id = in.args.id("linkId"), path = in.args.text("path"),
                       typed = in.args.text("identifier")] {
                        return ops->set_identifier(*core, id, path, typed);
                      });
  });
  // Passes false for `then_sync`: ignoring a PDF starts no pass, while setting an identifier or
  // retrying does.
  dispatcher.register_body("sync_ignore_pdf", [ops](const CommandInput& in) {
    return pdf_action(in, bool(ops->ignore_pdf), false,
                      [ops, core = in.core, id = in.args.id("linkId"), path = in.args.text("path")] {
                        return ops->ignore_pdf(*core, id, path);
                      });
  });
  dispatcher.register_body("sync_retry_pdf", [ops](const CommandInput& in) {
    return pdf_action(in, bool(ops->retry_pdf), true,
                      [ops, core = in.core, id = in.args.id("linkId"), path = in.args.text("path")] {
                        return ops->retry_pdf(*core, id, path);
                      });
  });
  dispatcher.register_body("sync_open_folder", sync_open_folder);
  dispatcher.register_body("sync_preview_folder", [ops](const CommandInput& in) {
    return sync_preview_folder(in, *ops);
  });
}

}  // namespace mo::shell
