/*
 * Reads the service's project replies into records through field tables, in the same way for a
 * list page, a summary and a detail page. A list page reads its entries with read_project_summary,
 * and a detail page reads its papers with read_paper and its owner with read_project_owner. The
 * deserialize functions run the same readers over a whole text.
 */
#include "core/api/project_records.h"

#include <array>

#include "core/api/record_reading.h"

namespace mo::api {

using detail::FieldSpec;
using detail::read_list;
using detail::read_record;
using detail::read_whole;
using json::JResult;
using json::Kind;
using json::Reader;

namespace {

const std::array<FieldSpec<ProjectSummary>, 5> kSummaryFields = {
    MO_RECORD_FIELD(ProjectSummary, id),          MO_RECORD_FIELD(ProjectSummary, name),
    MO_RECORD_FIELD(ProjectSummary, description), MO_RECORD_FIELD(ProjectSummary, paper_count),
    MO_RECORD_FIELD(ProjectSummary, created_at),
};

// The total is stored as sent and is not compared with the number of projects on the page.
const std::array<FieldSpec<ProjectList>, 3> kListFields = {
    MO_RECORD_LIST(ProjectList, projects, read_project_summary),
    MO_RECORD_FIELD(ProjectList, total),
    MO_RECORD_FIELD(ProjectList, next_cursor),
};

const std::array<FieldSpec<ProjectOwner>, 2> kOwnerFields = {
    MO_RECORD_FIELD(ProjectOwner, id),
    MO_RECORD_FIELD(ProjectOwner, name),
};

// Entries stand in the order the array form uses, so a new field belongs where the service's order
// has it. The papers are stricter than the record around them: read_paper accepts only objects,
// even when the detail itself comes as an array.
const std::array<FieldSpec<ProjectDetail>, 12> kDetailFields = {
    MO_RECORD_FIELD(ProjectDetail, id),
    MO_RECORD_FIELD(ProjectDetail, name),
    MO_RECORD_FIELD(ProjectDetail, description),
    MO_RECORD_FIELD(ProjectDetail, citation_style),
    MO_RECORD_FIELD(ProjectDetail, deadline),
    MO_RECORD_FIELD(ProjectDetail, level),
    MO_RECORD_FIELD(ProjectDetail, role),
    MO_RECORD_FIELD(ProjectDetail, paper_count),
    MO_RECORD_FIELD(ProjectDetail, created_at),
    MO_RECORD_FIELD_WITH(ProjectDetail, owner, read_project_owner),
    MO_RECORD_LIST(ProjectDetail, papers, read_paper),
    MO_RECORD_FIELD(ProjectDetail, next_cursor),
};

}  // namespace

JResult<ProjectSummary> read_project_summary(Reader& r) {
  return read_record(r, "struct ProjectSummary", kSummaryFields);
}

JResult<ProjectList> read_project_list(Reader& r) {
  return read_record(r, "struct ProjectList", kListFields);
}

JResult<ProjectDetail> read_project_detail(Reader& r) {
  return read_record(r, "struct ProjectDetail", kDetailFields);
}

JResult<std::optional<ProjectOwner>> read_project_owner(Reader& r) {
  // Peeking leaves the value in place, so a null still has to be consumed below before the reader
  // can go on to the next key.
  MO_TRY_ASSIGN(Kind k, r.peek());
  if (k == Kind::Null) {
    MO_TRY(r.read_null("struct ProjectOwner"));
    return std::optional<ProjectOwner>();
  }
  // A present owner may be partial: {"id": 7} gives id 7 and an empty name, not an error.
  MO_TRY_ASSIGN(ProjectOwner owner, read_record(r, "struct ProjectOwner", kOwnerFields));
  return std::optional<ProjectOwner>(std::move(owner));
}

JResult<ProjectList> deserialize_project_list(std::string_view text) {
  return read_whole(text, read_project_list);
}
JResult<ProjectSummary> deserialize_project_summary(std::string_view text) {
  return read_whole(text, read_project_summary);
}
JResult<ProjectDetail> deserialize_project_detail(std::string_view text) {
  return read_whole(text, read_project_detail);
}
JResult<std::optional<ProjectOwner>> deserialize_project_owner(std::string_view text) {
  return read_whole(text, read_project_owner);
}

}  // namespace mo::api
