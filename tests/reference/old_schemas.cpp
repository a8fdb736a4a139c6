/*
 * Replays the first eight migrations, then drops and recreates the full-text table with its own
 * prefix setting; nothing refills it, so rows indexed before would be lost.
 */
#include "reference/old_schemas.h"

#include <string>

namespace mo::store {

StoreResult<Unit> make_version_eight_schema(sql::Connection& conn) {
  MO_TRY(run_migrations(conn, migrations().subspan(0, 8)));
  MO_TRY(conn.exec(std::string(R"sql(
    DROP TABLE paper_fts;
    CREATE VIRTUAL TABLE paper_fts USING fts5(
      title, authors, abstract, heading, body,
      paper_id UNINDEXED, section_index UNINDEXED, section_start UNINDEXED,
      tokenize = 'porter unicode61 remove_diacritics 2',
      prefix = '2 3'
    );
  )sql")));
  return Unit{};
}

}  // namespace mo::store
