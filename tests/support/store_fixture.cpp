/*
 * Opens a store in the fixture's own temporary folder before each test and runs the test's SQL
 * through store->with. A query that fails marks the test as failed and hands back a fallback
 * value, so the code after it still runs.
 */
#include "support/store_fixture.h"

namespace mo::testing {

void StoreTest::SetUp() {
  auto s = store::open_store(dir.path());
  ASSERT_TRUE(s) << s.error().display();
  store = *s;
}

void StoreTest::exec(const std::string& sql) {
  // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failed
  // statement.
  auto r = store->with([&](sql::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

int64_t StoreTest::count(const std::string& sql) {
  return store->with([&](sql::Connection& c) -> int64_t {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return -1;
    return st->get_i64(0).value_or(-1);
  });
}

std::string StoreTest::column_text(const std::string& sql) {
  return store->with([&](sql::Connection& c) -> std::string {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return {};
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    return st->column_is_null(0) ? std::string("NULL") : st->get_text(0).value_or("");
  });
}

}  // namespace mo::testing
