#include "core/api/probe.h"

namespace mo::api {
namespace {

// The status line is all the probe needs; it stops the exchange there.
class HeadOnlySink final : public BodySink {
 public:
  bool on_head(const HttpResponseHead&) override {
    answered = true;
    return false;
  }
  bool on_data(std::string_view) override { return false; }
  bool answered = false;
};

}  // namespace

bool probe_reachable(HttpTransport& transport, std::string_view url, Millis limit,
                     std::stop_token stop) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = std::string(url);
  // The probe sends nothing of the user's, so a plain-http site (the test
  // mock's) may be probed as well.
  req.allow_http = true;
  // A zero limit would mean "no limit" to the transport; the probe always has one.
  req.total_timeout = limit.count() > 0 ? limit : Millis(1);
  HeadOnlySink sink;
  // The sink ends the exchange after the head, so the transport reports
  // Aborted even for a reply: only whether a head arrived counts.
  (void)transport.perform(req, sink, stop);
  return sink.answered;
}

}  // namespace mo::api
