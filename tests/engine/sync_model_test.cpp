// The user and the services played at random (engine/sync_model.h). `make
// test` plays seeds 1 to 4 for a few dozen rounds each, with half the passes
// run in the helper program and killed on their way; a longer run, on any
// seed, is scripts/sync-model (MO_SYNC_MODEL_SEED, MO_SYNC_MODEL_ROUNDS and
// MO_SYNC_MODEL_KILLS=1 given to this test). A seed that finds a fault
// becomes a plain test.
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

void play(const mo::testing::SyncModelRun& run) {
  const mo::testing::SyncModelResult result = mo::testing::run_sync_model(run);
  std::cout << "[sync model] " << result.summary << "\n";
  EXPECT_TRUE(result.failure.empty())
      << result.failure << "\n  again: MO_SYNC_MODEL_SEED=" << run.seed << " MO_SYNC_MODEL_ROUNDS=" << run.rounds
      << (run.kills ? " MO_SYNC_MODEL_KILLS=1" : "");
}

class SyncModelSeed : public ::testing::TestWithParam<uint64_t> {};

// Each seed is a test of its own, so that they run side by side.
TEST_P(SyncModelSeed, UsersAndServicesPlayedAtRandomLoseNothing) {
  if (model_env("MO_SYNC_MODEL_SEED")) GTEST_SKIP() << "a long run plays the seed it was given";
  play({GetParam(), 75, true});
}

INSTANTIATE_TEST_SUITE_P(SyncModel, SyncModelSeed, ::testing::Values(1, 2, 3, 4));

}  // namespace

TEST(SyncModel, LongRun) {
  const auto seed = model_env("MO_SYNC_MODEL_SEED");
  if (!seed) GTEST_SKIP() << "MO_SYNC_MODEL_SEED gives a long run (scripts/sync-model)";
  play({*seed, static_cast<int>(model_env("MO_SYNC_MODEL_ROUNDS").value_or(100)),
        model_env("MO_SYNC_MODEL_KILLS").value_or(0) != 0});
}
