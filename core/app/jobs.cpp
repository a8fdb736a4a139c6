/*
 * Keeps background jobs as rows of the jobs table and turns them to and from JSON payloads.
 * enqueue_job writes a payload with serialize_job; claim_next_job later marks one row running, and
 * decode_job reads its payload back through parse_job_json. A claimed row is then settled by
 * mark_job_done or mark_job_failure, or put back by requeue_job. Parsing has two stages: the
 * members are buffered as plain values, and build_job checks their types once the tag has told the
 * kind. Functions given a sql::Connection work inside the caller's hold of it, while those given
 * the store go through it themselves.
 */
#include "core/app/jobs.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace mo::app {

namespace {

// The order must follow Job::Kind, since kind_from_tag casts an index to the enum and job_tag
// indexes with it: "retry_pdf" at index 2 is Kind::RetryPdf. The texts are also stored in rows, so
// a payload written with a tag that is later renamed no longer parses.
constexpr std::array<std::string_view, 5> kTags = {"save_paper", "refresh_paper", "retry_pdf",
                                                   "save_project", "check_fresh"};
constexpr std::string_view kEnumName = "internally tagged enum Job";

// The columns every whole-row query reads, in JobRow's field order.
constexpr std::string_view kJobColumns =
    "id, kind, payload, state, attempts, last_error, created_at, updated_at";

std::string_view variant_name(Job::Kind k) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The return below only serves a value outside the enum.
  switch (k) {
    case Job::Kind::SavePaper: return "Job::SavePaper";
    case Job::Kind::RefreshPaper: return "Job::RefreshPaper";
    case Job::Kind::RetryPdf: return "Job::RetryPdf";
    case Job::Kind::SaveProject: return "Job::SaveProject";
    case Job::Kind::CheckFresh: return "Job::CheckFresh";
  }
  return "Job";
}

// The fields of each kind, in the order of its JSON and of the array form.
std::vector<std::string_view> fields_of(Job::Kind k) {
  switch (k) {
    case Job::Kind::SavePaper: return {"paper_id", "project_ids"};
    case Job::Kind::SaveProject: return {"project_id", "keep"};
    // Covers the kinds whose single field is paper_id. A kind with other fields needs a case here
    // and in serialize_job, and a branch in build_job for each new field name.
    default: return {"paper_id"};
  }
}

std::string struct_variant_expectation(Job::Kind k) {
  size_t n = fields_of(k).size();
  // SavePaper gives "struct variant Job::SavePaper with 2 elements", CheckFresh "struct variant
  // Job::CheckFresh with 1 element".
  return fmt::format("struct variant {} with {} element{}", variant_name(k), n, n == 1 ? "" : "s");
}

// How a buffered value is named in an "invalid type" error.
std::string describe(const json::OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Taken as uint64_t so that a number above the int64_t range is shown as it stands and not
      // wrapped to a negative one.
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return "string " + json::quote(v.get<std::string>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads buffered member values with the reader's wording; errors are placed
// where the record ended, since the members were read before their meaning
// was known.
class Fields {
 public:
  explicit Fields(const json::Reader& reader) : reader_(reader) {}

  json::JsonError error(std::string text) const { return reader_.error_here(std::move(text)); }
  json::JsonError invalid_type(const json::OrderedJson& v, std::string_view what) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(v), what));
  }

  json::JResult<int64_t> i64(const json::OrderedJson& v) const {
    // True for signed and unsigned integers alike; a float such as 3.0 is not converted and ends
    // as an invalid type.
    if (v.is_number_integer()) {
      // Only an unsigned value can lie above the range: 9223372036854775807 passes,
      // 9223372036854775808 is refused. Without the test it would turn into a negative id.
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(error(fmt::format("invalid value: integer `{}`, expected i64",
                                      v.get<uint64_t>())));
      return v.get<int64_t>();
    }
    return fail(invalid_type(v, "i64"));
  }
  json::JResult<std::optional<std::vector<int64_t>>> opt_ids(const json::OrderedJson& v) const {
    // A null reads as unset, the same as a missing member, while [] gives a list that is set but
    // empty. The two stay apart in the job and in its payload.
    if (v.is_null()) return std::optional<std::vector<int64_t>>();
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<int64_t> ids;
    for (const auto& e : v) {
      // One bad element fails the whole list; no shortened list is returned.
      MO_TRY_ASSIGN(int64_t id, i64(e));
      ids.push_back(id);
    }
    return std::optional<std::vector<int64_t>>(std::move(ids));
  }
  json::JResult<std::optional<bool>> opt_bool(const json::OrderedJson& v) const {
    if (v.is_null()) return std::optional<bool>();
    // Numbers do not stand in for booleans: 1 gives "invalid type: integer `1`, expected a
    // boolean".
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return std::optional<bool>(v.get<bool>());
  }

 private:
  // Held by reference, so the reader must outlive this object; both callers build it just for the
  // build_job call.
  const json::Reader& reader_;
};

json::JResult<Job::Kind> kind_from_tag(const json::Reader& reader, const std::string& tag) {
  // The match is exact, case included. A miss falls through to an error that lists the known tags,
  // each in backquotes.
  for (size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return static_cast<Job::Kind>(i);
  std::string listed;
  for (size_t i = 0; i < kTags.size(); ++i)
    listed += fmt::format("{}`{}`", i == 0 ? "" : ", ", kTags[i]);
  return fail(reader.error_here(fmt::format("unknown variant `{}`, expected one of {}", tag,
                                            listed)));
}

json::JResult<std::string> read_tag(json::Reader& reader) {
  MO_TRY_ASSIGN(json::Kind k, reader.peek());
  if (k != json::Kind::String) {
    // The wrong value is read whole so that the error can name it, as in "invalid type: integer
    // `5`, expected variant identifier". If it is itself malformed, the reader's own error is
    // returned instead.
    MO_TRY_ASSIGN(json::OrderedJson v, reader.read_value());
    return fail(reader.error_here(
        fmt::format("invalid type: {}, expected variant identifier", describe(v))));
  }
  return reader.read_string();
}

// Fills the job's fields from their values; `values[i]` belongs to
// fields_of(kind)[i] and is null when absent.
json::JResult<Job> build_job(const Fields& f, Job::Kind kind,
                             const std::vector<std::optional<json::OrderedJson>>& values) {
  Job job;
  job.kind = kind;
  // `values` needs an entry for each of these fields, as the loop indexes both together. The
  // object form sizes it that way and the array form checks its length first.
  auto fields = fields_of(kind);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view name = fields[i];
    const auto& v = values[i];
    if (name == "paper_id" || name == "project_id") {
      // Only an absent value counts as missing. An explicit null is present, so it gets past this
      // line and fails in i64 as "invalid type: null, expected i64".
      if (!v) return fail(f.error(fmt::format("missing field `{}`", name)));
      MO_TRY_ASSIGN(int64_t id, f.i64(*v));
      (name == "paper_id" ? job.paper_id : job.project_id) = id;
    } else if (name == "project_ids") {
      // When absent, the optional keeps its unset default, which is not an error.
      if (v) {
        MO_TRY_ASSIGN(job.project_ids, f.opt_ids(*v));
      }
    } else if (name == "keep") {
      if (v) {
        MO_TRY_ASSIGN(job.keep, f.opt_bool(*v));
      }
    }
  }
  return job;
}

json::JResult<Job> read_job_object(json::Reader& reader) {
  MO_TRY(reader.begin_object(kEnumName));
  std::optional<Job::Kind> tag;
  // A list of pairs and not a map, so that a repeated key survives until the duplicate test below.
  std::vector<std::pair<std::string, json::OrderedJson>> members;
  while (true) {
    MO_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) break;
    if (*key == "job") {
      // A second tag fails even if it repeats the first one's text.
      if (tag) return fail(reader.duplicate_field("job"));
      MO_TRY_ASSIGN(std::string text, read_tag(reader));
      MO_TRY_ASSIGN(tag, kind_from_tag(reader, text));
      continue;
    }
    // Members the kind does not know are read as well, so they must be well-formed JSON although
    // they are dropped later.
    MO_TRY_ASSIGN(json::OrderedJson value, reader.read_value());
    members.emplace_back(std::move(*key), std::move(value));
  }
  if (!tag) return fail(reader.error_here("missing field `job`"));
  Job::Kind kind = *tag;
  auto fields = fields_of(kind);
  std::vector<std::optional<json::OrderedJson>> values(fields.size());
  for (auto& [key, value] : members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != key) continue;
      // Only the kind's own fields are tested for repeats: two "paper_id" members fail, while two
      // "keep" members in a save_paper job are both ignored. A first value of null still counts as
      // given.
      if (values[i]) return fail(reader.duplicate_field(key));
      values[i] = std::move(value);
    }
  }
  return build_job(Fields(reader), kind, values);
}

// Reads the tag and then the fields by position, as in ["save_paper", 7, [1, 2]].
json::JResult<Job> read_job_array(json::Reader& reader) {
  MO_TRY(reader.begin_array(kEnumName));
  MO_TRY_ASSIGN(bool has_tag, reader.next_element());
  if (!has_tag)
    return fail(reader.error_here(fmt::format("invalid length 0, expected {}", kEnumName)));
  MO_TRY_ASSIGN(std::string tag, read_tag(reader));
  MO_TRY_ASSIGN(Job::Kind kind, kind_from_tag(reader, tag));
  std::vector<json::OrderedJson> elements;
  while (true) {
    MO_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    MO_TRY_ASSIGN(json::OrderedJson v, reader.read_value());
    elements.push_back(std::move(v));
  }
  auto fields = fields_of(kind);
  // The tag is not counted, and optional fields cannot be left off: ["save_paper", 7] has one
  // element and fails with "invalid length 1, expected struct variant Job::SavePaper with 2
  // elements". An unset field is given as null.
  if (elements.size() < fields.size())
    return fail(reader.error_here(fmt::format("invalid length {}, expected {}", elements.size(),
                                              struct_variant_expectation(kind))));
  if (elements.size() > fields.size())
    return fail(reader.error_here(fmt::format("invalid length {}, expected {} element{} in sequence",
                                              elements.size(), fields.size(),
                                              fields.size() == 1 ? "" : "s")));
  // Each element counts as present here, so a null reaches opt_ids or opt_bool, which read it as
  // unset.
  std::vector<std::optional<json::OrderedJson>> values(elements.begin(), elements.end());
  return build_job(Fields(reader), kind, values);
}

// The numbers 0 to 7 are places in kJobColumns, so a column added or moved there must change here
// too. The first column that cannot be read fails the whole row.
store::StoreResult<JobRow> read_row(const sql::Statement& st) {
  JobRow r;
  MO_TRY_ASSIGN(r.id, st.get_i64(0));
  MO_TRY_ASSIGN(r.kind, st.get_text(1));
  MO_TRY_ASSIGN(r.payload, st.get_text(2));
  MO_TRY_ASSIGN(std::string state, st.get_text(3));
  r.state = job_state_from_text(state);
  MO_TRY_ASSIGN(r.attempts, st.get_i64(4));
  MO_TRY_ASSIGN(r.last_error, st.get_opt_text(5));
  MO_TRY_ASSIGN(r.created_at, st.get_i64(6));
  MO_TRY_ASSIGN(r.updated_at, st.get_i64(7));
  return r;
}

// ?3 fills both times, so a new row starts with created_at equal to updated_at. Columns not named
// here, such as attempts and last_error, take the table's defaults.
constexpr std::string_view kInsertPaperJob =
    "INSERT INTO jobs(kind, payload, state, created_at, updated_at, paper_id) "
    "VALUES (?1, ?2, 'queued', ?3, ?3, ?4)";
constexpr std::string_view kInsertProjectJob =
    "INSERT INTO jobs(kind, payload, state, created_at, updated_at, project_id) "
    "VALUES (?1, ?2, 'queued', ?3, ?3, ?4)";

// How long a finished job's row is kept.
constexpr int64_t kFinishedJobDays = 30;

// One UPDATE with its parameters on a held connection.
template <class... Args>
store::StoreResult<Unit> run_update_on(sql::Connection& c, std::string_view sql,
                                       const Args&... args) {
  MO_TRY_ASSIGN(auto st, c.prepare(sql));
  // Arguments go in by position, the first as ?1, so callers list them in the order the SQL
  // numbers them.
  MO_TRY(st.bind_all(args...));
  MO_TRY(st.run());
  return Unit{};
}

// The same under the store's lock.
template <class... Args>
store::StoreResult<Unit> run_update(store::LibraryStore& store, std::string_view sql,
                                    const Args&... args) {
  return store.with([&](sql::Connection& c) { return run_update_on(c, sql, args...); });
}

// Settling touches only a job that is still running: a save that removed
// its paper settles its own job together with the paper's rows, and the
// runner's settling afterwards must not count a second attempt.
constexpr std::string_view kMarkDone =
    "UPDATE jobs SET state = 'done', last_error = NULL, updated_at = ?2 WHERE id = ?1 AND state = "
    "'running'";
// An UPDATE that matches no row still succeeds, so settling a job that is no longer running
// returns without an error and changes nothing.
constexpr std::string_view kMarkFailure =
    "UPDATE jobs SET state = ?2, attempts = attempts + 1, last_error = ?3, updated_at = ?4 WHERE "
    "id = ?1 AND state = 'running'";

}  // namespace

// The runner uses this to clear a paper's cancel mark, and jobs_pending_for to match a paper. A
// new kind falls under default and so does not count as a save until it is listed here.
std::optional<int64_t> Job::saved_paper() const {
  switch (kind) {
    case Kind::SavePaper:
    case Kind::RefreshPaper:
    case Kind::RetryPdf: return paper_id;
    default: return std::nullopt;
  }
}

// There is no range check: `kind` must be one of the enumerators.
std::string_view job_tag(Job::Kind kind) { return kTags[static_cast<size_t>(kind)]; }

// enqueue_job compares payloads as text, so a change of member order or spacing here would make an
// equal job already in the table look like a different one. A full example is
// {"job":"save_paper","paper_id":7,"project_ids":[1,2]}.
std::string serialize_job(const Job& job) {
  json::OrderedJson o = json::OrderedJson::object();
  o["job"] = job_tag(job.kind);
  switch (job.kind) {
    case Job::Kind::SavePaper:
      o["paper_id"] = job.paper_id;
      // The ids keep the caller's order, so [1,2] and [2,1] are different payloads and can both be
      // queued.
      if (job.project_ids) o["project_ids"] = *job.project_ids;
      break;
    case Job::Kind::SaveProject:
      o["project_id"] = job.project_id;
      if (job.keep) o["keep"] = *job.keep;
      break;
    default: o["paper_id"] = job.paper_id; break;
  }
  return json::to_compact(o);
}

json::JResult<Job> parse_job_json(std::string_view text) {
  json::Reader reader(text);
  MO_TRY_ASSIGN(json::Kind k, reader.peek());
  // The lambda brings the three cases to one result, so the check for trailing text is written
  // once for both accepted forms.
  json::JResult<Job> job = [&]() -> json::JResult<Job> {
    if (k == json::Kind::Object) return read_job_object(reader);
    if (k == json::Kind::Array) return read_job_array(reader);
    MO_TRY_ASSIGN(json::OrderedJson v, reader.read_value());
    return fail(reader.error_here(fmt::format("invalid type: {}, expected {}", describe(v),
                                              kEnumName)));
  }();
  if (!job) return job;
  // Reached only with a good job, so a bad record is reported by its own error and not as text
  // left over.
  MO_TRY(reader.finish());
  return job;
}

std::string_view job_state_text(JobState s) {
  // The SQL in this file spells the same words out in quotes, so a text changed here must change
  // there too.
  switch (s) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
  }
  return "queued";
}

JobState job_state_from_text(std::string_view text) {
  if (text == "running") return JobState::Running;
  if (text == "done") return JobState::Done;
  if (text == "failed") return JobState::Failed;
  return JobState::Queued;
}

offline::OfflineResult<Enqueued> enqueue_job(const OfflineLibrary& library, const Job& job) {
  std::string payload = serialize_job(job);
  std::string_view kind = job_tag(job.kind);
  int64_t now = library.clock->unix_now();
  // The check and the insert share one hold of the lock, so two callers
  // cannot both find no equal job and both insert one.
  MO_TRY_ASSIGN(Enqueued result,
                library.store->with([&](sql::Connection& c) -> store::StoreResult<Enqueued> {
                  {
                    // Done and failed rows do not match, so a job can be queued again once its
                    // earlier run has ended.
                    MO_TRY_ASSIGN(auto st, c.prepare("SELECT id FROM jobs WHERE kind = ?1 AND "
                                                     "payload = ?2 AND state IN "
                                                     "('queued','running') ORDER BY id LIMIT 1"));
                    MO_TRY(st.bind_all(kind, payload));
                    MO_TRY_ASSIGN(bool row, st.step());
                    if (row) {
                      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
                      return Enqueued{id, false};
                    }
                  }
                  // The paper or project the job names goes beside the
                  // payload, for the queue's questions by index.
                  const bool for_project = job.kind == Job::Kind::SaveProject;
                  MO_TRY_ASSIGN(auto ins, c.prepare(for_project ? kInsertProjectJob
                                                                : kInsertPaperJob));
                  // ?4 is the project's id or the paper's, in step with the statement chosen
                  // above. A check_fresh job is stored with its paper_id as well.
                  MO_TRY(ins.bind_all(kind, payload, now,
                                      for_project ? job.project_id : job.paper_id));
                  MO_TRY(ins.run());
                  // Read in the same hold as the insert, since a later insert on this connection
                  // would change the value.
                  return Enqueued{c.last_insert_rowid(), true};
                }));
  // Runs after the lock's hold has ended. An equal job found in the queue is not announced again,
  // and the other kinds are queued without a progress message.
  if (result.inserted &&
      (job.kind == Job::Kind::SavePaper || job.kind == Job::Kind::RefreshPaper)) {
    OfflineProgress p;
    p.job_id = result.id;
    p.paper_id = job.paper_id;
    p.stage = OfflineStage::Queued;
    library.send_progress(std::move(p));
  }
  return result;
}

store::StoreResult<std::optional<JobRow>> claim_next_job(store::LibraryStore& store, int64_t now) {
  // Ordering by attempts first keeps a failing job from holding up fresh ones: job 9 with no
  // attempts goes before job 4 with one.
  const std::string select = fmt::format(
      "SELECT {} FROM jobs WHERE state = 'queued' ORDER BY attempts, id LIMIT 1", kJobColumns);
  // The SELECT and the UPDATE share one hold of the lock, so two callers cannot claim the same
  // row.
  return store.with([&](sql::Connection& c) -> store::StoreResult<std::optional<JobRow>> {
    JobRow row;
    {
      MO_TRY_ASSIGN(auto st, c.prepare(select));
      MO_TRY_ASSIGN(bool found, st.step());
      if (!found) return std::optional<JobRow>();
      MO_TRY_ASSIGN(row, read_row(st));
    }
    MO_TRY_ASSIGN(auto up, c.prepare("UPDATE jobs SET state = 'running', updated_at = ?2 WHERE "
                                     "id = ?1"));
    MO_TRY(up.bind_all(row.id, now));
    MO_TRY(up.run());
    // The row was read before the UPDATE, so the copy is brought into line with what is now
    // stored.
    row.state = JobState::Running;
    row.updated_at = now;
    return std::optional<JobRow>(std::move(row));
  });
}

store::StoreResult<Unit> requeue_job(store::LibraryStore& store, int64_t id, int64_t now) {
  // Matches by id alone, whatever the state, unlike the settling statements. The caller passes a
  // job it has just claimed, as run_job_pass does.
  return run_update(store, "UPDATE jobs SET state = 'queued', updated_at = ?2 WHERE id = ?1", id,
                    now);
}

store::StoreResult<std::vector<JobRow>> list_jobs_in_state(sql::Connection& c, JobState state) {
  const std::string select =
      fmt::format("SELECT {} FROM jobs WHERE state = ?1 ORDER BY id", kJobColumns);
  MO_TRY_ASSIGN(auto st, c.prepare(select));
  MO_TRY(st.bind(1, job_state_text(state)));
  std::vector<JobRow> rows;
  while (true) {
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    MO_TRY_ASSIGN(JobRow r, read_row(st));
    rows.push_back(std::move(r));
  }
  return rows;
}

store::StoreResult<std::vector<JobRow>> list_jobs_in_state(store::LibraryStore& store,
                                                           JobState state) {
  return store.read([&](sql::Connection& c) { return list_jobs_in_state(c, state); });
}

offline::OfflineResult<Job> decode_job(const JobRow& row) {
  // The job's kind comes from the payload's tag; the row's own kind column only serves the error
  // text.
  auto job = parse_job_json(row.payload);
  if (!job)
    return fail(offline::OfflineError::bad_job(
        fmt::format("{} ({}): {}", row.kind, row.id, job.error().display())));
  return std::move(*job);
}

store::StoreResult<bool> delete_queued_job(sql::Connection& c, int64_t id) {
  // The state test is part of the DELETE, so the runner cannot claim the job between a check and
  // the removal.
  MO_TRY_ASSIGN(auto st, c.prepare("DELETE FROM jobs WHERE id = ?1 AND state = 'queued'"));
  MO_TRY(st.bind(1, id));
  MO_TRY(st.run());
  // Counts the rows of the statement just run, so it must be read before anything else is changed
  // on this connection.
  return c.changes() > 0;
}

store::StoreResult<bool> delete_queued_job(store::LibraryStore& store, int64_t id) {
  return store.with([&](sql::Connection& c) { return delete_queued_job(c, id); });
}

store::StoreResult<Unit> mark_job_done(sql::Connection& c, int64_t id, int64_t now) {
  return run_update_on(c, kMarkDone, id, now);
}

store::StoreResult<Unit> mark_job_done(store::LibraryStore& store, int64_t id, int64_t now) {
  return run_update(store, kMarkDone, id, now);
}

store::StoreResult<Unit> mark_job_failure(sql::Connection& c, int64_t id, bool give_up,
                                          std::string_view error_text, int64_t now) {
  // The attempt is counted whether or not the job is given up. run_job_pass adds the same one when
  // it decides: with a limit of 3, a row claimed with attempts at 2 is marked failed and stored
  // with 3.
  return run_update_on(c, kMarkFailure, id,
                       job_state_text(give_up ? JobState::Failed : JobState::Queued), error_text,
                       now);
}

store::StoreResult<Unit> mark_job_failure(store::LibraryStore& store, int64_t id, bool give_up,
                                          std::string_view error_text, int64_t now) {
  return store.with(
      [&](sql::Connection& c) { return mark_job_failure(c, id, give_up, error_text, now); });
}

store::StoreResult<Unit> requeue_running_jobs(store::LibraryStore& store, int64_t now) {
  // Takes every running row, so it must come before the runner claims anything; a job really under
  // way would be queued again and could run twice.
  return run_update(store, "UPDATE jobs SET state = 'queued', updated_at = ?1 WHERE state = 'running'",
                    now);
}

JobsPending jobs_pending_for(store::LibraryStore& store, std::optional<int64_t> paper_id,
                             std::optional<int64_t> project_id) {
  // The indexed ids only narrow the search down; the payload decides, read
  // as strictly as ever (a payload that does not parse names nothing).
  auto names_it = [&](const Job& job) {
    // The paper_id column also holds check_fresh jobs, so a matching row is not enough;
    // saved_paper leaves them out.
    auto paper = job.saved_paper();
    if (paper && paper_id && *paper == *paper_id) return true;
    return job.kind == Job::Kind::SaveProject && project_id && job.project_id == *project_id;
  };
  JobsPending out;
  // Queued is asked first, in a read of its own. A job claimed between the two reads then shows up
  // in both answers, where the opposite order could miss it.
  for (JobState state : {JobState::Queued, JobState::Running}) {
    auto found = store.read([&](sql::Connection& c) -> store::StoreResult<bool> {
      for (auto [column, id] : {std::pair{"paper_id", paper_id}, std::pair{"project_id", project_id}}) {
        // An id that was not given is skipped, so with neither given both answers are false.
        if (!id) continue;
        // A column name cannot be a bound parameter, so it is formatted in; it comes only from the
        // two literals above.
        MO_TRY_ASSIGN(auto st, c.prepare(fmt::format(
                                   "SELECT payload FROM jobs WHERE {} = ?1 AND state = ?2 "
                                   "ORDER BY id",
                                   column)));
        MO_TRY(st.bind_all(*id, job_state_text(state)));
        for (;;) {
          MO_TRY_ASSIGN(bool row, st.step());
          if (!row) break;
          MO_TRY_ASSIGN(std::string payload, st.get_text(0));
          auto job = parse_job_json(payload);
          if (job && names_it(*job)) return true;
        }
      }
      return false;
    });
    (state == JobState::Queued ? out.queued : out.running) = found.value_or(false);
  }
  return out;
}

store::StoreResult<Unit> drop_finished_jobs(store::LibraryStore& store, int64_t now) {
  // The cut-off is 30 * 86,400 = 2,592,000 seconds before `now`, and a row exactly that old stays.
  // Queued and running jobs are kept whatever their age.
  return run_update(store,
                    "DELETE FROM jobs WHERE state IN ('done', 'failed') AND updated_at < ?1",
                    now - kFinishedJobDays * 86'400);
}

}  // namespace mo::app
