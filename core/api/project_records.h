// The service's reply records about projects: a page of the account's
// projects, one project summary, and one page of a project with its papers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/records.h"
#include "core/base/json.h"

namespace mo::api {

struct ProjectSummary {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  int64_t paper_count = 0;
  std::string created_at;
  bool operator==(const ProjectSummary&) const = default;
};

struct ProjectList {
  std::vector<ProjectSummary> projects;
  int64_t total = 0;
  std::optional<std::string> next_cursor;
  bool operator==(const ProjectList&) const = default;
};

struct ProjectOwner {
  int64_t id = 0;
  std::string name;
  bool operator==(const ProjectOwner&) const = default;
};

struct ProjectDetail {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> citation_style;
  std::optional<std::string> deadline;
  std::optional<std::string> level;
  std::string role;
  int64_t paper_count = 0;
  std::string created_at;
  std::optional<ProjectOwner> owner;
  std::vector<Paper> papers;  // the papers of this page
  std::optional<std::string> next_cursor;
  bool operator==(const ProjectDetail&) const = default;
};

// Readers at the reader's place. Each record is read from an object or from
// an array of its field values; unknown keys are skipped.
json::JResult<ProjectList> read_project_list(json::Reader& r);
json::JResult<ProjectSummary> read_project_summary(json::Reader& r);
json::JResult<ProjectDetail> read_project_detail(json::Reader& r);
// null gives none; anything else is read as one owner.
json::JResult<std::optional<ProjectOwner>> read_project_owner(json::Reader& r);

// Whole texts: exactly one value, then only whitespace.
json::JResult<ProjectList> deserialize_project_list(std::string_view text);
json::JResult<ProjectSummary> deserialize_project_summary(std::string_view text);
json::JResult<ProjectDetail> deserialize_project_detail(std::string_view text);
json::JResult<std::optional<ProjectOwner>> deserialize_project_owner(std::string_view text);

}  // namespace mo::api
