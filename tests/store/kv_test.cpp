/*
 * Checks the key-value table: plain text access, the strict reading of stored numbers, and the key
 * format for sync entries. Numbers are stored as text, and the numeric readers answer with an
 * empty optional both for an absent key and for text that does not parse.
 */
#include <gtest/gtest.h>

#include "core/store/kv.h"
#include "support/store_fixture.h"

using namespace mo::store;

class KvTest : public mo::testing::StoreTest {};

TEST_F(KvTest, GetSetDelete) {
  EXPECT_EQ(*kv_get(*store, "never"), std::nullopt);
  // The second set overwrites the first, and the second delete, with nothing left to remove, still
  // succeeds.
  ASSERT_TRUE(kv_set(*store, "k", "one"));
  ASSERT_TRUE(kv_set(*store, "k", "two"));
  EXPECT_EQ(*kv_get(*store, "k"), std::optional<std::string>("two"));
  ASSERT_TRUE(kv_delete(*store, "k"));
  ASSERT_TRUE(kv_delete(*store, "k"));
  EXPECT_EQ(*kv_get(*store, "k"), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM kv"), 0);
}

TEST_F(KvTest, NumberReadingRules) {
  struct Case {
    const char* stored;
    std::optional<uint64_t> as_unsigned;
    std::optional<int64_t> as_signed;
  };
  // The two readers differ only in range. "-5" is signed only; 9223372036854775808 is 2^63, one
  // above the signed maximum, so only the unsigned reader takes it. Out-of-range values are
  // refused, not clamped.
  const Case cases[] = {
      {"+1024", 1024, 1024},
      {"1024", 1024, 1024},
      {"0", 0, 0},
      {"-5", std::nullopt, -5},
      {"1e3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", 9223372036854775808ull, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kv_set(*store, "n", c.stored));
    EXPECT_EQ(kv_get_u64(*store, "n"), c.as_unsigned) << '"' << c.stored << '"';
    EXPECT_EQ(kv_get_i64(*store, "n"), c.as_signed) << '"' << c.stored << '"';
  }
  EXPECT_EQ(kv_get_u64(*store, "absent"), std::nullopt);
}

TEST_F(KvTest, SyncKeys) {
  EXPECT_EQ(sync_key("status", 12), "sync.status.12");
  EXPECT_EQ(sync_key("files_unavail", 3), "sync.files_unavail.3");
}
