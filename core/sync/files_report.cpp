/*
 * Turns the report of a files pass into JSON and back. Writing builds an ordered tree and prints
 * it compactly; reading goes through field tables, whose entries call the readers for the nested
 * state, conflicts and skipped files. Enum values and their JSON names are tied together by
 * position in two name arrays, which both directions share. The readers refuse unknown names and
 * combinations that do not fit, such as a synced state with a reason.
 */
#include "core/sync/files_report.h"

#include <fmt/format.h>

#include <array>

#include "core/api/record_reading.h"

namespace mo::sync {

namespace {

namespace rec = api::detail;

// Indexed by the enum's numeric value in both directions, so the order here must be that of
// FilesUnavailableReason. A name out of place would be written and read back as the wrong reason.
constexpr std::array<std::string_view, 2> kReasons = {"not_in_this_environment", "not_in_plan"};
// In the order of SkipWhy::Kind, whose value is the index here; a new kind needs its name at the
// same position.
constexpr std::array<std::string_view, 6> kSkipNames = {"too_large",   "project_full",
                                                        "symlink",     "unreadable",
                                                        "unsafe_path", "refused"};
constexpr std::string_view kStateWhat = "adjacently tagged enum FilesState";
constexpr std::string_view kReasonWhat = "enum FilesUnavailableReason";
constexpr std::string_view kSkipWhat = "enum SkipWhy";

// A kind with data becomes an object with one key, the others a bare string:
// {"too_large":{"size":9,"limit":5}}, {"refused":"some text"}, "symlink".
json::OrderedJson skip_why_json(const SkipWhy& why) {
  std::string_view name = kSkipNames[static_cast<size_t>(why.kind)];
  switch (why.kind) {
    case SkipWhy::Kind::TooLarge: {
      json::OrderedJson content = json::OrderedJson::object();
      content["size"] = why.size;
      content["limit"] = why.limit;
      json::OrderedJson j = json::OrderedJson::object();
      j[std::string(name)] = std::move(content);
      return j;
    }
    case SkipWhy::Kind::Refused: {
      json::OrderedJson j = json::OrderedJson::object();
      j[std::string(name)] = why.text;
      return j;
    }
    default: return std::string(name);
  }
}

json::JResult<FilesUnavailableReason> read_reason(json::Reader& r) {
  MO_TRY_ASSIGN(std::string name, json::read_unit_variant(r, kReasonWhat));
  auto reason = files_unavailable_reason_from_text(name);
  if (!reason) return fail(r.error_here(fmt::format("unknown variant `{}`", name)));
  return *reason;
}

// Holds the two numbers while they are read, since the field table needs a type of its own that
// has just these members.
struct TooLargeContent {
  uint64_t size = 0;
  uint64_t limit = 0;
};

const std::array<rec::FieldSpec<TooLargeContent>, 2> kTooLargeFields = {
    MO_RECORD_FIELD(TooLargeContent, size),
    MO_RECORD_FIELD(TooLargeContent, limit),
};

json::JResult<SkipWhy> read_skip_why(json::Reader& r) {
  MO_TRY_ASSIGN(json::VariantHead head, json::begin_variant(r, kSkipWhat));
  // The index found is the kind's value. Running off the end means the name is unknown, and this
  // must be ruled out before the cast below.
  size_t i = 0;
  while (i < kSkipNames.size() && kSkipNames[i] != head.name) ++i;
  if (i == kSkipNames.size())
    return fail(r.error_here(fmt::format("unknown variant `{}`", head.name)));
  auto kind = static_cast<SkipWhy::Kind>(i);
  // These two kinds carry data, so they are refused as a bare string: "refused" alone would lose
  // its text.
  bool has_data = kind == SkipWhy::Kind::TooLarge || kind == SkipWhy::Kind::Refused;
  if (!head.in_object) {
    if (has_data)
      return fail(r.error_here(fmt::format("invalid type: unit variant, expected {} variant `{}`",
                                           kind == SkipWhy::Kind::TooLarge ? "struct" : "newtype",
                                           head.name)));
    return SkipWhy{kind, 0, 0, {}};
  }
  SkipWhy why{kind, 0, 0, {}};
  if (kind == SkipWhy::Kind::TooLarge) {
    MO_TRY_ASSIGN(TooLargeContent c,
                  rec::read_complete_record(r, "struct variant SkipWhy::TooLarge", kTooLargeFields));
    why.size = c.size;
    why.limit = c.limit;
  } else if (kind == SkipWhy::Kind::Refused) {
    MO_TRY_ASSIGN(why.text, r.read_string());
  } else {
    // A kind without data may also come as an object with null, so {"symlink":null} reads the same
    // as "symlink".
    MO_TRY(r.read_null("unit variant"));
  }
  // Closes the object opened by begin_variant, so it comes after the content is read; the bare
  // string form has returned before this.
  MO_TRY(json::end_variant(r, kSkipWhat));
  return why;
}

const std::array<rec::FieldSpec<Conflict>, 2> kConflictFields = {
    MO_RECORD_FIELD(Conflict, path),
    MO_RECORD_FIELD(Conflict, kept_as),
};

const std::array<rec::FieldSpec<SkippedFile>, 2> kSkippedFields = {
    MO_RECORD_FIELD(SkippedFile, path),
    MO_RECORD_FIELD_WITH(SkippedFile, why, read_skip_why),
};

// These are the fields files_report_json writes; a field added to one needs adding to the other,
// or it is lost on the way through the store.
const std::array<rec::FieldSpec<FilesReport>, 8> kReportFields = {
    MO_RECORD_FIELD_WITH(FilesReport, state, read_files_state),
    MO_RECORD_FIELD(FilesReport, uploaded),
    MO_RECORD_FIELD(FilesReport, downloaded),
    MO_RECORD_FIELD(FilesReport, deleted_remote),
    MO_RECORD_FIELD(FilesReport, trashed),
    MO_RECORD_LIST(FilesReport, conflicts, read_conflict),
    MO_RECORD_LIST(FilesReport, skipped, read_skipped_file),
    MO_RECORD_FIELD(FilesReport, unchanged),
};

}  // namespace

std::string_view files_unavailable_reason_text(FilesUnavailableReason r) {
  // No range check: the value must be one of the enum's own, as it indexes the array directly.
  return kReasons[static_cast<size_t>(r)];
}

std::optional<FilesUnavailableReason> files_unavailable_reason_from_text(std::string_view t) {
  // The match is exact, case included; a name not in the list gives none, which the readers turn
  // into an error.
  for (size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == t) return static_cast<FilesUnavailableReason>(i);
  return std::nullopt;
}

FilesReport FilesReport::unavailable(FilesUnavailableReason r) {
  // Counts and lists keep their defaults, so only the state is set.
  FilesReport report;
  report.state = FilesState::unavailable_because(r);
  return report;
}

json::OrderedJson files_report_json(const FilesReport& report) {
  json::OrderedJson state = json::OrderedJson::object();
  state["state"] = report.state.is_synced() ? "synced" : "unavailable";
  // A synced state has no reason key at all, while an unavailable one reads
  // {"state":"unavailable","reason":"not_in_plan"}. This object sits under the report's own
  // "state" key, so that name appears at two levels.
  if (report.state.unavailable)
    state["reason"] = std::string(files_unavailable_reason_text(*report.state.unavailable));

  json::OrderedJson conflicts = json::OrderedJson::array();
  for (const auto& c : report.conflicts) {
    json::OrderedJson j = json::OrderedJson::object();
    j["path"] = c.path;
    j["kept_as"] = c.kept_as;
    conflicts.push_back(std::move(j));
  }
  json::OrderedJson skipped = json::OrderedJson::array();
  for (const auto& s : report.skipped) {
    json::OrderedJson j = json::OrderedJson::object();
    j["path"] = s.path;
    j["why"] = skip_why_json(s.why);
    skipped.push_back(std::move(j));
  }

  json::OrderedJson j = json::OrderedJson::object();
  j["state"] = std::move(state);
  j["uploaded"] = report.uploaded;
  j["downloaded"] = report.downloaded;
  j["deleted_remote"] = report.deleted_remote;
  j["trashed"] = report.trashed;
  j["conflicts"] = std::move(conflicts);
  j["skipped"] = std::move(skipped);
  j["unchanged"] = report.unchanged;
  return j;
}

std::string serialize_files_report(const FilesReport& report) {
  return json::to_compact(files_report_json(report));
}

// Reads all keys first and judges the pair afterwards. {"state":"synced","reason":null} is synced,
// {"state":"unavailable"} fails for the missing reason, and {"state":"unavailable","reason":null}
// fails for the null.
json::JResult<FilesState> read_files_state(json::Reader& r) {
  MO_TRY(r.begin_object(kStateWhat));
  // The reason may come before the tag, so both are held until the end.
  std::optional<bool> synced;
  // Tells a reason given as null from one not given, which the optional alone cannot; it also
  // catches a second reason key when the first was null.
  bool reason_given = false;
  std::optional<FilesUnavailableReason> reason;  // none: null
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    if (*key == "state") {
      if (synced) return fail(r.duplicate_field("state"));
      MO_TRY_ASSIGN(std::string tag, json::read_unit_variant(r, kStateWhat));
      if (tag != "synced" && tag != "unavailable")
        return fail(r.error_here(fmt::format("unknown variant `{}`", tag)));
      synced = tag == "synced";
    } else if (*key == "reason") {
      if (reason_given) return fail(r.duplicate_field("reason"));
      reason_given = true;
      MO_TRY_ASSIGN(json::Kind k, r.peek());
      // Null has to be told apart before reading, as read_reason accepts only a known name.
      if (k == json::Kind::Null) {
        MO_TRY(r.read_null("a reason"));
      } else {
        MO_TRY_ASSIGN(reason, read_reason(r));
      }
    } else {
      // An unknown key is passed over with its value, so a state with extra fields still reads.
      MO_TRY(r.skip_value());
    }
  }
  if (!synced) return fail(r.error_here("missing field `state`"));
  if (*synced) {
    // Only a real reason contradicts synced; a null or absent one has left this empty.
    if (reason) return fail(r.error_here("invalid value: a reason, expected null for `synced`"));
    return FilesState::synced();
  }
  // Comes before the null check, so that an absent reason and a null one each get their own
  // message.
  if (!reason_given) return fail(r.error_here("missing field `reason`"));
  if (!reason) return fail(r.error_here(fmt::format("invalid type: null, expected {}", kReasonWhat)));
  return FilesState::unavailable_because(*reason);
}

json::JResult<Conflict> read_conflict(json::Reader& r) {
  return rec::read_complete_record(r, "struct Conflict", kConflictFields);
}

json::JResult<SkippedFile> read_skipped_file(json::Reader& r) {
  return rec::read_complete_record(r, "struct SkippedFile", kSkippedFields);
}

// The state, each conflict and each skipped file are read by their own functions through the
// table, and an error in one of them fails the whole report.
json::JResult<FilesReport> read_files_report(json::Reader& r) {
  return rec::read_complete_record(r, "struct FilesReport", kReportFields);
}

// The read functions take a reader that may stand inside a larger value; the deserialize functions
// start from a text of their own and share the same reading code.
json::JResult<FilesState> deserialize_files_state(std::string_view text) {
  return rec::read_whole(text, read_files_state);
}
json::JResult<Conflict> deserialize_conflict(std::string_view text) {
  return rec::read_whole(text, read_conflict);
}
json::JResult<SkippedFile> deserialize_skipped_file(std::string_view text) {
  return rec::read_whole(text, read_skipped_file);
}
json::JResult<FilesReport> deserialize_files_report(std::string_view text) {
  return rec::read_whole(text, read_files_report);
}

}  // namespace mo::sync
