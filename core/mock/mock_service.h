// The test-mock program's service when it is not running a smoke test: the
// mock site's extension for a person trying the program. Beside the fixed
// mock API it keeps, in memory for the run, a richer paper to read (maths, a
// table, a figure), the imports made into the mock project (the papers they
// add join the project), and the project's "Files" area; it serves pages for
// the papers and the project, and a home page linking to them. What the
// imports and the Files area hold can be kept in a file between runs, so a
// folder linked in one run finds its papers and files again in the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/mock/files_service.h"
#include "core/mock/import_service.h"
#include "core/mock/mock_site.h"

namespace mo::mock {

// The richer paper: its id and title, and its arXiv id in the library.
inline constexpr int64_t mock_rich_paper_id = 2;
inline constexpr std::string_view mock_rich_paper_title = "Why the sky is blue: Rayleigh's law in numbers";
inline constexpr std::string_view mock_rich_paper_arxiv_id = "2301.00002";
// Papers added by imports get ids from here on.
inline constexpr int64_t mock_first_imported_paper_id = 1001;

// The richer paper's transcript (Markdown with inline and display maths, a
// table and one figure, images/fig1.png).
std::string_view mock_rich_transcript_text();

class MockService final : public SiteExtension {
 public:
  // `base_url`: the site's "http://127.0.0.1:{port}/", where the storage
  // addresses of the Files area point.
  explicit MockService(std::string base_url);

  std::optional<MockResponse> answer(const MockRequest& request) override;

  ImportService& imports() { return imports_; }
  FilesService& files() { return files_; }

  // The project's papers, in order: the fixed mock paper, the richer one,
  // then each paper the imports added.
  std::vector<json::SortedJson> project_papers() const;

  // From now on keeps the imports and the Files area in `file` (JSON, written
  // through a temporary file and a rename after every change), starting from
  // what it holds. A file it cannot use (not JSON of its shape, or not a
  // regular file at all: a pipe, a folder) is set aside as
  // "{file}.unreadable" (".unreadable.2" and on when that name is taken) and
  // the service starts empty; the error says so. When even that fails, the
  // file stays untouched, nothing is kept this run, and the error says that.
  Result<Unit, std::string> keep_state_in(std::filesystem::path file);

 private:
  void save_state();
  std::optional<MockResponse> answer_page(const MockRequest& request) const;
  std::optional<MockResponse> answer_api(const MockRequest& request);
  std::optional<json::SortedJson> paper_record(int64_t id) const;

  const std::string base_url_;
  ImportService imports_;
  FilesService files_;
  std::mutex state_mu_;  // one save at a time
  std::optional<std::filesystem::path> state_file_;
};

}  // namespace mo::mock
