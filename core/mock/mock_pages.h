// The two test pages of the mock site: the root page (user agent, external
// link, two downloads) and the cookie page (cookie reports and the page
// command calls of a remote page).
#pragma once

#include <string>

namespace mo::mock {

// "/": fetches "/ua", clicks the external link, then downloads an attachment
// from the site and a blob made in the page.
std::string mock_root_page();

// "/smoke-cookies?phase=…": reports the page's cookies, sets its own cookie
// and, in the phase "after", calls the page commands and reports each answer.
const std::string& mock_cookie_page();

}  // namespace mo::mock
