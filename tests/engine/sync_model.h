// A user and a service played at random against the real engine: a real
// linked folder, a real store and the import and Files services on a
// loopback server. Round after round the user renames, moves, swaps, copies
// over, deletes, edits, types identifiers, takes rights away from folders
// and files, links PDFs into folders that cannot be entered, grows files
// past the size limit, crowds the folder past the file cap, renames folders
// and PDFs to names that are not UTF-8 or moves them past the depth limit
// (and back), and saves a new paper under a deleted typed PDF's name while
// a place is unread; leaves refused places that hold no PDF (photos under a
// Latin-1 name, an empty chain past the depth limit); in Files leaves stray
// names of every kind the walk refuses (Latin-1, a backslash, a control
// character, a path too long) and chains past the depth limit, moves or
// renames files into them (or between file systems, as a copy and a
// removal) or into a folder it then takes away from the program, edits
// them there (appends, cuts short, writes over, or saves as an editor does,
// renaming a new file over it), and deletes them; another
// member changes the project's files; the service cuts bodies (without a
// length, short of their length, in chunks without the last, or under a
// status line that says "HTTP/2" over HTTP/1.1), loses upload replies,
// answers 504 and lists files without sizes or times, and
// the store's writes fail now and then. Its file system, by the seed, keeps
// whole or two-second times or no birth times, lags the computer's clock as
// a share's server may, or is behind a sandbox that refuses statx, and its
// device number changes between passes (shown to the program through the
// file system's view). Passes run between rounds (with
// `kills`, every other one in the helper program, killed at a random point
// on its way; the helper runs without the rights of root, so folders without
// rights stay unreadable to it), and after every round the rules below are
// checked:
//
// - whatever the user typed or chose for a PDF whose bytes are still in the
//   folder, where a scan can read them, sits on a file with those bytes, and
//   never on other bytes;
// - a row never describes other bytes than the file at its path, not even
//   while a place is unread;
// - a typed identifier is posted once; once sent, it keeps its
//   paper id and sent mark while its bytes are anywhere in the folder, and a
//   row's paper id is the one the service gave its identifier;
// - every place the scan refuses (a name that is not UTF-8, a folder past
//   the depth limit) is named in the skipped list;
// - a PDF's row is left after its file is gone only while a place the scan
//   cannot look into may hold it, or a place it refuses holds its bytes,
//   and the skipped list then names the row with that place;
// - no Files deletion is sent while a folder of Files cannot be read, a
//   place the walk refuses holds the file's bytes, or holds the very file
//   by the test's own ledger of which file is which (what it did to each:
//   moved, renamed, edited in place, saved anew by an editor, moved between
//   file systems), or a file made there since a pass last saw the file at
//   its path; after a pass without faults, none is held back but those, or
//   one a file that came there (or, on a file system without birth times,
//   changed there) since a pass may last have seen it, within the file
//   system's grain, may be; each is named in the report;
// - no version of a Files file that either side held is gone from both sides
//   (in place, as a conflict copy, in the trash or on the service), unless
//   the side that held it replaced or deleted it;
// - no file is recorded as synced, nor placed, with bytes nobody wrote (a
//   body the service did not send whole);
// - the database passes its integrity check.
#pragma once

#include <cstdint>
#include <string>

namespace mo::testing {

struct SyncModelRun {
  uint64_t seed = 1;
  int rounds = 100;
  bool kills = false;
};

struct SyncModelResult {
  std::string failure;  // empty when every rule held; else what broke, where
  int rounds = 0;       // rounds played
  int passes = 0;       // passes run to their end
  int kills = 0;        // passes killed on their way
  std::string summary;  // what the run did, in one line
};

SyncModelResult run_sync_model(const SyncModelRun& run);

}  // namespace mo::testing
