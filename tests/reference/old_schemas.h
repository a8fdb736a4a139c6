// Libraries as earlier versions of the program left them, for the tests and
// the upgrade benchmark. The early migrations no longer rebuild the
// full-text table (the rebuild runs in the background), so running them
// alone does not give the table an older version really had.
#pragma once

#include "core/store/store.h"

namespace mo::store {

// Schema version 8 as that version made it: its eight migrations, and the
// full-text table with the two- and three-letter prefix indexes. The table
// must still be empty.
StoreResult<Unit> make_version_eight_schema(sql::Connection& conn);

}  // namespace mo::store
