/*
 * Keeps, for each link, one JSON record of the files a walk found and of the known files it
 * missed. load() fills before_ from that record, or from the older keys when there is none;
 * take_walk() then compares before_ with the paths the link knows to build missing_, and empties
 * before_, so load() has to come first. Later steps refine missing_ and placed_, and save() merges
 * both with walked_ into one sorted list. The reader insists on that sorting, and the walk's clock
 * readings let times survive a clock that was set back.
 */
#include "core/sync/known_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/json.h"
#include "core/base/json_writer.h"
#include "core/base/sqlite.h"
#include "core/base/text.h"
#include "core/store/kv.h"
#include "core/sync/scan.h"

namespace mo::sync {

std::string files_known_key(int64_t link_id) { return store::sync_key("files_known", link_id); }

// The order matters: load() reads the first three by index as identities, placements and times,
// while the fourth is not read and is just deleted by save().
std::vector<std::string> files_known_replaced_keys(int64_t link_id) {
  return {store::sync_key("files_ids", link_id), store::sync_key("files_placed", link_id),
          store::sync_key("files_seen", link_id), store::sync_key("files_found", link_id)};
}

// ---------------------------------------------------------------- the clock

namespace {

// Taken off the system's time when no probe file could be stamped, so that the fallback reads
// early rather than later than a coarse file stamp.
constexpr int64_t kCoarsestStamp = 2'000'000'000;
constexpr int kProbeAttempts = 8;

// Boot time runs on through suspend and is not moved when the wall clock is set, so the difference
// of two readings within one boot is the real time between them.
int64_t boot_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return file_time_nanos(now);
}

// Empty when the file cannot be read; take_walk() then treats the boot as unknown and does not
// compare boot clocks.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

}  // namespace

// Takes the time from a file made in the folder itself, so that it comes from the same clock that
// stamps the files there. It falls back to the system's time when the folder cannot be opened or
// no probe can be made and read.
WalkClock read_walk_clock(const std::filesystem::path& folder) {
  WalkClock clock;
  clock.boot_id = boot_id();
  clock.boot = boot_clock_now();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int attempt = 0; dir && attempt < kProbeAttempts; ++attempt) {
    const std::string name = std::string(kProbePrefix) + crypto::random_hex(4);
    // O_EXCL makes the call fail on a name already taken instead of opening that file; the loop
    // then draws another random name, up to eight times in all.
    Fd probe(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!probe) {
      if (errno == EEXIST) continue;
      break;
    }
    struct stat st {};
    int64_t born = 0;
    const bool read = stat_with_birth(probe.get(), "", st, born);
    // The descriptor is closed and the name removed before the result of the stat is looked at, so
    // a failed stat does not leave the probe behind.
    probe = Fd();
    ::unlinkat(dir.get(), name.c_str(), 0);
    if (!read) break;
    clock.at = made_or_changed(st, born);
    return clock;
  }
  clock.at = text::sat_sub(file_system_now(), kCoarsestStamp);
  return clock;
}

// ---------------------------------------------------------------- the record

namespace {

// Leaves the object and its "files" array open, as in {"walk":[50,7,"id"],"files":[ and the caller
// has to close them with "]}" after the last file.
void write_walk(json::CompactWriter& out, const std::optional<WalkClock>& walk) {
  out.raw("{\"walk\":");
  if (walk) {
    out.raw("[");
    out.integer(walk->at);
    out.raw(",");
    out.integer(walk->boot);
    out.raw(",");
    out.string(walk->boot_id);
    out.raw("]");
  } else {
    out.null();
  }
  out.raw(",\"files\":[");
}

// One file: a missing one (`missing`) with when it was last seen and where
// a look last found it.
void write_file(json::CompactWriter& out, bool& first, std::string_view path, const FileIdentity& who,
                const KnownFile* missing) {
  // The number of elements carries the state: ["a.pdf",12,34] is a file in place,
  // ["a.pdf",12,34,50] a missing one last seen at 50, and a fifth element tells where it was
  // found.
  out.raw(first ? "[" : ",[");
  first = false;
  out.string(path);
  out.raw(",");
  out.integer(who.ino);
  out.raw(",");
  out.integer(who.born);
  if (missing) {
    out.raw(",");
    // Written even when unknown, as null, because the reader takes the presence of a fourth
    // element as the sign that the file is missing.
    out.integer_or_null(missing->seen_at);
    if (!missing->found_at.empty()) {
      out.raw(",");
      // Raw path bytes need not be valid UTF-8, which JSON text must be, so they go in as
      // hexadecimal.
      out.string(crypto::hex_lower(missing->found_at));
    }
  }
  out.raw("]");
}

}  // namespace

std::string serialize_known_files(const KnownFiles& known) {
  std::string text;
  {
    json::CompactWriter out(text);
    write_walk(out, known.walk);
    bool first = true;
    for (const auto& [path, file] : known.files) write_file(out, first, path, file.who, file.missing ? &file : nullptr);
    out.raw("]}");
  }
  return text;
}

namespace {

// Here n is the index of the element being read and, once the loop ends, their count; a fourth
// element fails inside the loop, fewer than three after it.
json::JResult<WalkClock> read_walk(json::Reader& r) {
  WalkClock w;
  MO_TRY(r.begin_array("a walk's clock"));
  size_t n = 0;
  for (;; ++n) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    if (n == 0) {
      MO_TRY_ASSIGN(w.at, r.read_i64());
    } else if (n == 1) {
      MO_TRY_ASSIGN(w.boot, r.read_i64());
    } else if (n == 2) {
      MO_TRY_ASSIGN(w.boot_id, r.read_string());
    } else {
      return fail(r.too_many_elements(n + 1));
    }
  }
  if (n != 3) return fail(r.error_here(fmt::format("invalid length {}, expected 3 elements", n)));
  return w;
}

json::JResult<Unit> read_files(json::Reader& r, std::map<std::string, KnownFile>& files, const KeepKnownFile& keep) {
  MO_TRY(r.begin_array("a list of known files"));
  std::string last;
  bool first = true;
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    MO_TRY(r.begin_array("a known file"));
    std::string path;
    KnownFile file;
    size_t n = 0;
    for (;; ++n) {
      MO_TRY_ASSIGN(bool more_fields, r.next_element());
      if (!more_fields) break;
      if (n == 0) {
        MO_TRY_ASSIGN(path, r.read_string());
      } else if (n == 1) {
        MO_TRY_ASSIGN(file.who.ino, r.read_u64());
      } else if (n == 2) {
        MO_TRY_ASSIGN(file.who.born, r.read_i64());
      } else if (n == 3) {
        // Set by the element being there at all, so a null time still gives a missing file.
        file.missing = true;
        MO_TRY_ASSIGN(file.seen_at, r.read_opt_i64());
      } else if (n == 4) {
        MO_TRY_ASSIGN(std::string hex, r.read_string());
        // An empty string is refused, since the writer leaves the element out when there is no
        // place to tell.
        auto raw = hex.empty() ? std::nullopt : crypto::bytes_of_hex_lower(hex);
        if (!raw) return fail(r.error_here("not a path in hexadecimal bytes"));
        file.found_at = std::move(*raw);
      } else {
        return fail(r.too_many_elements(n + 1));
      }
    }
    if (n < 3) return fail(r.error_here(fmt::format("invalid length {}, expected 3 to 5 elements", n)));
    // Written in path order, each once.
    if (!first && !(last < path)) return fail(r.error_here("paths out of order"));
    first = false;
    // A file that keep turns down is still parsed and still counts for the order check, because
    // last moves on either way. The end hint fits, as paths arrive ascending.
    if (!keep || keep(path, file)) files.emplace_hint(files.end(), path, file);
    last = std::move(path);
  }
  return Unit{};
}

// Accepts the two keys in either order but demands both, once each, and nothing else.
json::JResult<KnownFiles> read_known(json::Reader& r, const KeepKnownFile& keep) {
  KnownFiles out;
  MO_TRY(r.begin_object("the known files"));
  bool walk = false, files = false;
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    if (*key == "walk") {
      if (walk) return fail(r.duplicate_field(*key));
      walk = true;
      MO_TRY_ASSIGN(json::Kind kind, r.peek());
      if (kind == json::Kind::Null) {
        MO_TRY(r.read_null("a walk's clock"));
      } else {
        MO_TRY_ASSIGN(out.walk, read_walk(r));
      }
    } else if (*key == "files") {
      if (files) return fail(r.duplicate_field(*key));
      files = true;
      MO_TRY(read_files(r, out.files, keep));
    } else {
      return fail(r.error_here("unknown field `" + *key + "`"));
    }
  }
  if (!walk || !files) return fail(r.error_here("missing field"));
  MO_TRY(r.finish());
  return out;
}

// ---------------------------------------------------------------- records replaced

// A list of records, each an array of exactly `fields` elements: `field(n)`
// reads the nth of a record, `done()` takes the record once it is whole.
template <class Field, class Done>
json::JResult<Unit> read_records(json::Reader& r, size_t fields, Field&& field, Done&& done) {
  MO_TRY(r.begin_array("a list"));
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    MO_TRY(r.begin_array("a record"));
    size_t n = 0;
    for (;; ++n) {
      MO_TRY_ASSIGN(bool more_fields, r.next_element());
      if (!more_fields) break;
      // Checked before field(n) is called, so the callbacks see indexes below `fields` only and
      // can let their last branch stand for the final element.
      if (n == fields) return fail(r.too_many_elements(n + 1));
      MO_TRY(field(n));
    }
    if (n != fields) return fail(r.error_here("invalid length"));
    MO_TRY(done());
  }
  MO_TRY(r.finish());
  return Unit{};
}

// [[path, device, inode, birth], …]: who each file was, before the device
// was known not to last.
std::map<std::string, FileIdentity> read_old_identities(std::string_view text) {
  std::map<std::string, FileIdentity> out;
  json::Reader r(text);
  std::string path;
  FileIdentity who;
  auto field = [&](size_t n) -> json::JResult<Unit> {
    if (n == 0) {
      MO_TRY_ASSIGN(path, r.read_string());
    } else if (n == 1) {
      // The device is read to step over it and then dropped; identities are now inode and birth
      // alone.
      MO_TRY(r.read_u64());
    } else if (n == 2) {
      MO_TRY_ASSIGN(who.ino, r.read_u64());
    } else {
      MO_TRY_ASSIGN(who.born, r.read_i64());
    }
    return Unit{};
  };
  auto done = [&]() -> json::JResult<Unit> {
    out.insert_or_assign(std::move(path), who);
    return Unit{};
  };
  // One bad record discards the whole list, including the records already taken.
  if (!read_records(r, 4, field, done)) return {};
  return out;
}

// [["", walked], [path, seen], …]: when the last walk began, and when each
// missing known file was last seen.
std::optional<std::pair<int64_t, std::map<std::string, int64_t>>> read_old_times(std::string_view text) {
  std::pair<int64_t, std::map<std::string, int64_t>> out{0, {}};
  json::Reader r(text);
  std::string path;
  int64_t at = 0;
  bool first = true;
  auto field = [&](size_t n) -> json::JResult<Unit> {
    if (n == 0) {
      MO_TRY_ASSIGN(path, r.read_string());
    } else {
      MO_TRY_ASSIGN(at, r.read_i64());
    }
    return Unit{};
  };
  auto done = [&]() -> json::JResult<Unit> {
    // True to form only if the first path is empty and the later ones are not:
    // [["",50],["a.pdf",40]] gives a walk at 50 and a.pdf seen at 40, while a list starting with
    // a.pdf fails.
    if (first != path.empty()) return fail(r.error_here("the walk's time first"));
    if (first)
      out.first = at;
    else
      out.second.insert_or_assign(std::move(path), at);
    first = false;
    return Unit{};
  };
  // If first is still set the list was empty, so there is no walk time to give.
  if (!read_records(r, 2, field, done) || first) return std::nullopt;
  return out;
}

}  // namespace

std::optional<KnownFiles> parse_known_files(std::string_view text, const KeepKnownFile& keep) {
  json::Reader r(text);
  auto known = read_known(r, keep);
  if (!known) return std::nullopt;
  return std::move(*known);
}

// ---------------------------------------------------------------- reading and writing

Result<Unit, std::string> KnownFilesRecord::load() {
  // Fills before_ for take_walk(). Only a failing store is reported as an error; a record that
  // cannot be parsed counts as knowing nothing.
  const std::vector<std::string> replaced = files_known_replaced_keys(link_id_);
  auto read = store_.read([&](sql::Connection& c) -> store::StoreResult<std::array<std::optional<std::string>, 4>> {
    std::array<std::optional<std::string>, 4> texts;
    MO_TRY_ASSIGN(texts[0], store::kv_get_text(c, files_known_key(link_id_)));
    // The current record wins outright, and the older keys are not even read.
    if (texts[0]) return texts;
    // No record yet: those it takes the place of (identities, placements, times).
    for (size_t i = 0; i < 3; ++i) {
      MO_TRY_ASSIGN(texts[i + 1], store::kv_get_text(c, replaced[i]));
    }
    return texts;
  });
  if (!read) return fail(read.error().display());
  before_ = {};
  const auto& [record, ids, placed, times] = *read;
  // A file the walk found is told again by the walk.
  auto unseen = [&](std::string_view path, const KnownFile&) { return !walked_.contains(std::string(path)); };
  if (record) {
    before_ = parse_known_files(*record, unseen).value_or(KnownFiles{});
    return Unit{};
  }
  std::map<std::string, FileIdentity> who;
  if (ids) who = read_old_identities(*ids);
  // Placements are laid over the identities, so for a path in both the placed file's identity
  // stands.
  if (placed)
    for (auto& [path, w] : read_old_identities(*placed)) who.insert_or_assign(path, w);
  std::optional<std::pair<int64_t, std::map<std::string, int64_t>>> seen;
  if (times) seen = read_old_times(*times);
  // The old times hold no boot reading, so the boot id stays empty and take_walk() can compare
  // only the wall times. A walk time of 0 counts as no walk.
  if (seen && seen->first != 0) before_.walk = WalkClock{seen->first, 0, {}};
  // A file the old records do not list as missing was at its path when
  // their walk began.
  for (auto& [path, w] : who)
    if (!walked_.contains(path)) before_.files.emplace(path, KnownFile{w, false, std::nullopt, {}});
  if (seen)
    for (const auto& [path, at] : seen->second) {
      // Adds an entry if no identity was recorded for the path; learn() can supply one later, as
      // long as the inode is 0.
      KnownFile& f = before_.files[path];
      f.missing = true;
      f.seen_at = at;
    }
  return Unit{};
}

// Sorts out which known paths this walk did not find, carrying over what before_ knew of them.
// Calling it again without load() would lose the earlier times, as before_ is emptied at the end.
void KnownFilesRecord::take_walk(const WalkClock& clock, const std::vector<std::string_view>& known_paths) {
  walk_ = clock;
  missing_.clear();
  // A clock set back since the last walk: the times seen before read later
  // than files made since are stamped.
  std::optional<int64_t> floor;
  if (before_.walk) {
    const WalkClock& last = *before_.walk;
    if (!clock.boot_id.empty() && clock.boot_id == last.boot_id) {
      // What today's clock would have shown at the last walk. With the last walk at 1000 and boot
      // 100, and now 700 and boot 400, 300 have passed, so it is 400; that is below 1000, the
      // clock went back, and 400 becomes the floor.
      const int64_t last_now = text::sat_sub(clock.at, text::sat_sub(clock.boot, last.boot));
      if (last_now < last.at) floor = last_now;
    } else if (clock.at < last.at) {
      // Across boots the time passed is unknown, so the floor is the lowest value and every known
      // seen time drops to it.
      floor = std::numeric_limits<int64_t>::min();
    }
  }
  for (std::string_view path : known_paths) {
    const std::string key(path);
    if (walked_.contains(key)) continue;
    KnownFile file;
    if (auto b = before_.files.find(key); b != before_.files.end()) file = b->second;
    if (!file.missing) {
      // Missed for the first time: the last walk saw it, or placed it after.
      file.missing = true;
      // A file missed twice does not come through here, so it keeps the time from its first miss.
      // Without an earlier walk the time stays unknown until learn() sets it.
      file.seen_at = before_.walk ? std::optional<int64_t>(before_.walk->at) : std::nullopt;
      file.found_at.clear();
    }
    // Lowers times later than the floor and leaves earlier ones as they are; an unknown time stays
    // unknown.
    if (floor && file.seen_at && *file.seen_at > *floor) file.seen_at = floor;
    missing_.emplace_hint(missing_.end(), key, std::move(file));
  }
  before_ = {};
}

// Finds missing files only, and gives nullptr for others. The pointer leads into missing_, so it
// is dead once note_placed() erases that path or take_walk() clears the map.
const KnownFile* KnownFilesRecord::file(std::string_view path) const {
  auto it = missing_.find(std::string(path));
  return it == missing_.end() ? nullptr : &it->second;
}

// Fills gaps only: an inode of 0 means no identity yet, and a time is set only where there was
// none, to this walk's. What is already known is not overwritten, and a path that is not missing
// is ignored.
void KnownFilesRecord::learn(std::string_view path, const FileIdentity& who) {
  auto it = missing_.find(std::string(path));
  if (it == missing_.end()) return;
  if (it->second.who.ino == 0) it->second.who = who;
  if (!it->second.seen_at && walk_) it->second.seen_at = walk_->at;
}

void KnownFilesRecord::found_at(std::string_view path, std::string raw) {
  auto it = missing_.find(std::string(path));
  if (it != missing_.end()) it->second.found_at = std::move(raw);
}

Result<Unit, std::string> KnownFilesRecord::save() {
  // The walk's files (as it found them, or as a step put them in place
  // since) and the missing ones, in path order, written as they are merged.
  std::string text;
  {
    json::CompactWriter out(text);
    write_walk(out, walk_);
    bool first = true;
    auto w = walked_.begin();
    auto m = missing_.begin();
    auto p = placed_.begin();
    while (w != walked_.end() || m != missing_.end() || p != placed_.end()) {
      // Picks the smallest path at the heads of the three maps. With a and c walked, b missing and
      // c placed, the passes write a, b, then c with the placed identity.
      const std::string* next = nullptr;
      for (const std::string* k : {w != walked_.end() ? &w->first : nullptr, m != missing_.end() ? &m->first : nullptr,
                                   p != placed_.end() ? &p->first : nullptr})
        if (k && (!next || *k < *next)) next = k;
      const std::string_view path = *next;
      // A placed file goes before the walk's view of the same path, as it was put there later, and
      // both go before a missing entry.
      if (p != placed_.end() && p->first == path)
        write_file(out, first, path, p->second, nullptr);
      else if (w != walked_.end() && w->first == path)
        write_file(out, first, path, w->second.who, nullptr);
      else
        write_file(out, first, path, m->second.who, &m->second);
      // Each map standing at this path moves on, not just the one written from; otherwise the path
      // would be written twice and the reader would refuse the record.
      if (w != walked_.end() && w->first == path) ++w;
      if (m != missing_.end() && m->first == path) ++m;
      if (p != placed_.end() && p->first == path) ++p;
    }
    out.raw("]}");
  }
  const std::string key = files_known_key(link_id_);
  const std::vector<std::string> replaced = files_known_replaced_keys(link_id_);
  // The new record and the removal of the older keys are committed together, so the old data does
  // not go without the new being stored.
  auto done = store_.with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(store::kv_set(c, key, text));
    for (const std::string& old : replaced) MO_TRY(store::kv_delete(c, old));
    return tx.commit();
  });
  if (!done) return fail(done.error().message);
  return Unit{};
}

// Rewrites the whole record at once, so the placement is stored before the caller goes on. False
// means the save failed; placed_ and missing_ keep the change even then, and a later save() writes
// it.
bool KnownFilesRecord::note_placed(const std::string& path, const FileIdentity& who) {
  placed_.insert_or_assign(path, who);
  missing_.erase(path);
  return static_cast<bool>(save());
}

}  // namespace mo::sync
