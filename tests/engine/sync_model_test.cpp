// The user and the services played at random (engine/sync_model.h). `make
// test` plays a few hundred rounds on fixed seeds; a longer run, on any
// seed and with the helper program killed on its way, is scripts/sync-model
// (MO_SYNC_MODEL_SEED, MO_SYNC_MODEL_ROUNDS and MO_SYNC_MODEL_KILLS=1 given
// to this test). A seed that finds a fault becomes a plain test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "core/base/text.h"
#include "engine/sync_model.h"

namespace {

std::optional<uint64_t> model_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return mo::text::parse_u64_strict(v);
}

}  // namespace

TEST(SyncModel, UsersAndServicesPlayedAtRandomLoseNothing) {
  std::vector<mo::testing::SyncModelRun> runs;
  if (auto seed = model_env("MO_SYNC_MODEL_SEED")) {
    runs.push_back({*seed, static_cast<int>(model_env("MO_SYNC_MODEL_ROUNDS").value_or(100)),
                    model_env("MO_SYNC_MODEL_KILLS").value_or(0) != 0});
  } else {
    for (uint64_t seed : {1, 2, 3, 4}) runs.push_back({seed, 75, false});
  }
  for (const auto& run : runs) {
    const mo::testing::SyncModelResult result = mo::testing::run_sync_model(run);
    std::cout << "[sync model] " << result.summary << "\n";
    EXPECT_TRUE(result.failure.empty())
        << result.failure << "\n  again: MO_SYNC_MODEL_SEED=" << run.seed
        << " MO_SYNC_MODEL_ROUNDS=" << run.rounds << (run.kills ? " MO_SYNC_MODEL_KILLS=1" : "");
  }
}
