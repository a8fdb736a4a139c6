#include "shell/app/core_task.h"

#include "core/app/background.h"
#include "core/app/core.h"
#include "core/engine/links.h"
#include "shell/app/menu_state.h"
#include "shell/app/state.h"

namespace mo::shell {

namespace {

void forward_event(AppHandle& app, const app::AppEvent& event) {
  auto state = app.state<State>();
  if (!state->remote_page.load()) {
    if (auto window = app.window(kMainWindowLabel))
      window->emit(kPageEventName, app::serialize_app_event(event));
  }
  if (std::holds_alternative<app::LinkUpdate>(event.value) ||
      std::holds_alternative<session::SessionState>(event.value)) {
    refresh_menu_state(app);
  } else if (const auto* overall = std::get_if<app::OverallState>(&event.value)) {
    std::string_view text = overall_status_text(*overall);
    state->tray.with([&](std::shared_ptr<ShellTray>& tray) {
      if (tray) tray->set_status(text);
    });
  }
}

}  // namespace

std::string_view overall_status_text(app::OverallState state) {
  switch (state) {
    case app::OverallState::UpToDate:
      return "Up to date";
    case app::OverallState::Syncing:
      return "Syncing\u2026";
    case app::OverallState::Paused:
      return "Paused: sign in to sync";
    case app::OverallState::Offline:
      return "Offline";
  }
  return "Up to date";
}

void start_core_task(AppHandle& app, std::shared_ptr<app::Core> core) {
  app::start_background_tasks(*core);
  start_event_forwarding(app, std::move(core));
}

void start_event_forwarding(AppHandle& app, std::shared_ptr<app::Core> core) {
  auto events = std::make_shared<Broadcast<app::AppEvent>::Receiver>(core->events.subscribe());
  // The task holds the channel, not the core: the core may go first.
  core.reset();
  app.spawn("core events", [&app, events](std::stop_token stop) {
    for (;;) {
      auto next = events->recv(stop);
      if (next) {
        forward_event(app, *next);
        continue;
      }
      if (next.error().kind == RecvError::Kind::Lagged) continue;
      return;  // closed, or the shell stops
    }
  });
}

app::Notice menu_save_notice(app::ItemKind kind,
                             const app::CommandResult<offline::SaveReply>& outcome) {
  if (!outcome) return app::notice_new(app::kSaveFailedTitle, outcome.error().message);
  if (kind == app::ItemKind::Projects)
    return app::notice_new("Saving the project for offline reading",
                           "Its papers will be saved in the background.");
  if (outcome->already_saved) return app::notice_new(app::kSavedTitle, app::kSavedFallbackBody);
  return app::notice_new("Saving for offline reading",
                         "The paper is being saved in the background.");
}

void spawn_menu_save(AppHandle& app, std::shared_ptr<app::Core> core, app::SitePage item) {
  app.spawn("menu save", [core = std::move(core), item](std::stop_token) {
    auto outcome = item.kind == app::ItemKind::Projects
                       ? offline::request_save_project(*core, item.id, false)
                       : offline::request_save_paper(*core, item.id);
    if (core->notifier) core->notifier->notify(menu_save_notice(item.kind, outcome));
  });
}

void spawn_sync_now(AppHandle& app, std::shared_ptr<app::Core> core) {
  app.spawn("sync now", [core = std::move(core)](std::stop_token) {
    (void)engine::request_sync(*core);
  });
}

}  // namespace mo::shell
