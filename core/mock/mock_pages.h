// The pages of the mock site. A smoke run's: the root page (user agent,
// external link, two downloads) and the cookie page (cookie reports and the
// page command calls of a remote page). Outside a smoke run: a home page
// without any script, a page per paper and the project's page, to save from,
// and the release notes page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mo::mock {

// "/": fetches "/ua", clicks the external link, then downloads an attachment
// from the site and a blob made in the page.
std::string mock_root_page();

// "/smoke-cookies?phase=…": reports the page's cookies, sets its own cookie
// and, in the phase "after", calls the page commands and reports each answer.
const std::string& mock_cookie_page();

// A paper as the pages outside a smoke run show it.
struct PagePaper {
  int64_t id = 0;
  std::string title;
  std::string authors;
  std::string abstract;
};

// "/" outside a smoke run: a link to `featured`'s page and to the project's
// page, and what to try with them. No script runs on it.
std::string mock_home_page(const PagePaper& featured, int64_t project_id, std::string_view project_name);
// "/papers/{id}": the paper's title, authors and abstract.
std::string mock_paper_page(const PagePaper& paper, int64_t project_id, std::string_view project_name);
// "/projects/{id}": the project's papers, each linked to its page.
std::string mock_project_page(int64_t project_id, std::string_view name,
                              const std::vector<PagePaper>& papers);
// "/releases", where Help > Release Notes goes: in place of the service's
// release notes, a page saying where this build is described.
std::string mock_release_notes_page();

}  // namespace mo::mock
