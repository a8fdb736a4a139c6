// The test-mock program's built-in environment: the mock site and API that
// the program itself serves on 127.0.0.1.
#include "core/app/environment.h"
#include "core/app/environment_constants.h"

namespace mo::app {

Environment built_in_environment(std::optional<std::string_view> mock_site_base_url) {
  return test_mock_environment(mock_site_base_url ? *mock_site_base_url
                                                  : constants::kMockSitePlaceholderUrl);
}

}  // namespace mo::app
