/*
 * Answers the page requests that lead up to a new sync link: the account's projects, a folder
 * chosen in a dialog, and a project created on the site and linked at once. Each body takes its
 * arguments from the CommandInput and returns either JSON or a command error whose text the page
 * can show. Network errors are sorted in two: no session becomes a request to sign in, and the
 * rest count as the site being out of reach. The folder dialog is the one step that crosses
 * threads, handing its answer back through a one-shot cell.
 */
#include "shell/commands/project_commands.h"

#include <fmt/format.h>

#include "core/api/fetchers.h"
#include "core/app/core.h"
#include "core/base/text.h"
#include "core/engine/links.h"
#include "shell/app/folder_picker.h"
#include "shell/app/menu_state.h"

namespace mo::shell {

namespace {

using app::command_error;
namespace code = app::code;

constexpr std::string_view kUnreachable = "Morsella could not be reached.";

// Callers test this first, since whatever error it does not match is reported as the site being
// unreachable.
bool no_session(const api::ApiError& e) {
  return e.kind == api::ApiError::Kind::SignedOut || e.kind == api::ApiError::Kind::NoCredentials;
}

CommandResult projects_list(const CommandInput& in) {
  auto projects = api::list_projects(*in.core->api, in.stop);
  if (!projects) {
    if (no_session(projects.error()))
      return fail(command_error(code::kSignedOut, "Sign in to Morsella to see your projects."));
    return fail(command_error(code::kOffline, kUnreachable));
  }
  // Starting from an explicit array makes an account without projects answer [] and not null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const api::ProjectSummary& p : *projects) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["paper_count"] = p.paper_count;
    out.push_back(std::move(entry));
  }
  return out;
}

// The dialog lives on the main thread; this task only waits for its answer.
// Whatever keeps the answer from coming (no picker, no main loop, a dialog
// that cannot be shown, the program ending) is the picker failing to open.
CommandResult sync_pick_folder(const CommandInput& in) {
  // Waiting on the main thread would block the very thread that has to show the dialog, so a call
  // from there is refused.
  auto picker = in.app->try_state<FolderPicker>();
  MainThread* main = in.app->main();
  if (!picker || !main || main->on_main_thread())
    return fail(command_error(code::kFailed, kPickerFailedMessage));

  using Answer = std::optional<std::optional<std::string>>;  // empty: not shown
  // Two layers: the outer optional tells whether the dialog was shown, the inner one whether a
  // path came back from it.
  OneShot<Answer> answer;
  struct Unanswered {
    OneShot<Answer> cell;
    ~Unanswered() { cell.set(std::nullopt); }
  };
  // Made in place: a temporary's destructor would answer at once.
  std::shared_ptr<Unanswered> guard(new Unanswered{answer});
  // The guard travels with the work and then with the dialog's answer: if
  // either is dropped unrun, the wait below ends with no answer.
  main->post([picker, guard] {
    // The callback holds its own reference to the guard, so the cell stays open after this posted
    // work has returned. The guard's destructor sets the cell again after a real answer, which
    // relies on the first value being the one kept.
    bool shown = picker->show(kFolderDialogTitle, [guard](std::optional<std::string> path) {
      guard->cell.set(Answer(std::move(path)));
    });
    if (!shown) guard->cell.set(std::nullopt);
  });
  // Drops this task's own reference. If it stayed, the guard could not be destroyed before the
  // wait ends, and work dropped unrun would leave the wait without an answer.
  guard.reset();

  std::optional<Answer> got = answer.wait(in.stop);
  // Here `got` is empty when the wait ended without a value, and `*got` is empty when no dialog
  // was shown. Past this check, a missing path answers null, which the page can tell from an
  // error.
  if (!got || !*got) return fail(command_error(code::kFailed, kPickerFailedMessage));
  const std::optional<std::string>& path = **got;
  if (!path) return json::OrderedJson();
  return json::OrderedJson(text::to_valid_utf8(*path));
}

// Maps the site's refusal by status alone; the reply's body is not read. For example 409 asks for
// another name, while 404 or 500 falls to the general failure.
app::CommandError new_project_refused(uint16_t status) {
  switch (status) {
    case 401:
      return command_error(code::kSignedOut, "Sign in to Morsella to make a new project.");
    case 402:
    case 403:
      return command_error(code::kNotAvailable, "Your plan doesn't allow another project.");
    case 409:
    case 422:
      return command_error(code::kInvalidArgument,
                           "Morsella didn't accept that project name. Choose another.");
    default: return command_error(code::kFailed, "The project could not be created.");
  }
}

// The name is checked before anything is sent, then the project is created, then linked, and the
// menu is refreshed last. The limit counts characters after trimming, not bytes: 200 times "é" is
// 400 bytes of UTF-8 and passes, while a name of spaces counts 0 and is refused.
CommandResult sync_create_link_new_project(const CommandInput& in) {
  std::string name(text::trim_unicode_space(in.args.text("name")));
  size_t chars = text::utf8_char_count(name);
  if (chars == 0 || chars > kMaxProjectNameChars)
    return fail(command_error(code::kInvalidArgument,
                              "A project needs a name of up to 200 characters."));

  json::OrderedJson body = json::OrderedJson::object();
  body["name"] = name;
  api::ApiRequest request;
  request.method = api::HttpMethod::Post;
  request.path = "/projects/";
  request.max_body_bytes = kNewProjectReplyCap;
  request.with_json(body);
  auto sent = api::api_send(*in.core->api, request, in.stop);
  if (!sent) {
    if (no_session(sent.error()))
      return fail(command_error(code::kSignedOut, "Sign in to Morsella to make a new project."));
    return fail(command_error(code::kOffline, kUnreachable));
  }
  if (sent->status != 200 && sent->status != 201) return fail(new_project_refused(sent->status));
  auto project = api::deserialize_project_summary(sent->body);
  if (!project) return fail(command_error(code::kOffline, kUnreachable));

  // The link needs the id the site has just given. If linking fails, the project stays on the
  // site, so the error says it was made and keeps the link error's own code.
  auto link = engine::create_link(*in.core, project->id, in.args.text("folder"),
                                  in.args.link_options("options"));
  if (!link)
    return fail(command_error(
        link.error().code,
        fmt::format("The project \"{}\" was made, but the folder could not be linked: {}",
                    project->name, link.error().message)));
  refresh_menu_state(*in.app);
  return engine::sync_link_json(*link);
}

}  // namespace

void register_project_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_body("projects_list", projects_list);
  dispatcher.register_body("sync_pick_folder", sync_pick_folder);
  dispatcher.register_body("sync_create_link_new_project", sync_create_link_new_project);
}

}  // namespace mo::shell
