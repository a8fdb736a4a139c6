// A core on a temporary folder whose sync engine is the real one, with
// scripted stages and summary reader, plus a linked folder to run it on.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app/core_fixture.h"
#include "core/engine/pass.h"
#include "core/store/kv.h"
#include "support/fake_stages.h"

namespace mo::testing {

struct EngineHarness {
  FakeStages fakes;
  std::shared_ptr<engine::LinkSyncEngine> engine;
  CoreHarness h{false};

  EngineHarness() {
    app::CoreConfig c = h.config();
    c.sync_engine = [this](app::Core& core) {
      engine = std::make_shared<engine::LinkSyncEngine>(core, fakes.stages());
      return engine;
    };
    h.open_with(std::move(c));
  }

  app::Core& core() { return *h.core; }
  std::filesystem::path dir(const std::string& name) const { return h.dir / name; }

  // A folder that exists, linked with the options.
  int64_t linked_folder(const std::string& name, sync::LinkOptions options) {
    std::filesystem::create_directories(h.dir / name);
    return h.add_link(h.dir / name, options);
  }

  std::optional<std::string> kv(const std::string& key) {
    auto v = store::kv_get(*h.core->store, key);
    return v ? *v : std::nullopt;
  }
};

// Every link update sent since `rx` subscribed, as statuses.
inline std::vector<sync::LinkStatus> take_statuses(Broadcast<app::LinkUpdate>::Receiver& rx) {
  std::vector<sync::LinkStatus> out;
  while (auto u = rx.try_recv()) out.push_back(u->status);
  return out;
}

}  // namespace mo::testing
