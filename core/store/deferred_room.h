// Room on the disk for the work an upgrade leaves: the reserve kept beside
// the library while the new full-text table is built ("<db>-room"), and
// what the rest of the work needs. Inside the store's deferred work only.
#pragma once

#include <string>

#include "core/base/sqlite.h"
#include "core/base/result.h"

namespace mo::store::deferred {

// The reserve's name beside the connection's file; empty for a database
// without a file.
std::string reserve_path(sql::Connection& c);

// Keeps the reserve at its size: false when the disk has no room for it.
// The file is opened without following a link or waiting on a pipe, and used
// only as a regular file of its own; anything else at its name is taken away
// (the name only) and the file made anew. A name no file can be made at
// leaves the work going on without a reserve, logged once.
sql::SqlResult<bool> keep_reserve(const std::string& path);

// Gives the reserve back; none there is no error. Only a file of the
// work's own is taken away (a folder or a link the user put there is left).
void give_back_reserve(const std::string& path);

}  // namespace mo::store::deferred
