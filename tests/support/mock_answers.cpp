/*
 * Looks a received request up in the mock API under "/api" plus its path, with the raw query, and
 * copies the answer or a 404 into the response.
 */
#include "support/mock_answers.h"

#include "core/mock/mock_api.h"

namespace mo::testing {

void answer_like_mock(const ReceivedRequest& req, Response& res) {
  size_t q = req.target.find('?');
  std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  auto reply = mock::route_mock_api("/api" + req.path, query);
  if (!reply) {
    res.status = 404;
    return;
  }
  res.status = reply->status;
  res.set_content(reply->body, reply->content_type);
}

}  // namespace mo::testing
