// A test fixture with a fresh, migrated local database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/store/store.h"
#include "support/temp_dir.h"

namespace mo::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs SQL that must succeed.
  void exec(const std::string& sql);
  // The first column of the first row as an integer / as text ("NULL" for null).
  int64_t count(const std::string& sql);
  std::string column_text(const std::string& sql);

  TempDir dir;
  store::StorePtr store;
};

}  // namespace mo::testing
