/*
 * Checks header names and values, words transport errors for display, and runs an exchange with
 * the reply held in memory. For the last, perform_buffered hands a BufferSink to the transport,
 * which fills it through on_head and on_data. The sink breaks off once the reply passes its limit
 * and leaves a flag that tells why.
 */
#include "core/api/http.h"

#include "core/base/text.h"

namespace mo::api {

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  // Unsigned matters: as a signed char, a byte such as 0xC3 would be negative and be refused as a
  // control byte.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kExtra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::string describe_network_error(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Timeout: return "timed out";
    case TransportError::Kind::Connect: return "could not connect";
    default: return "request failed";
  }
}

namespace {
class BufferSink final : public BodySink {
 public:
  explicit BufferSink(uint64_t max) : max_(max) {}
  bool on_head(const HttpResponseHead& head) override {
    out.head = head;
    if (head.content_length && *head.content_length > max_) {
      too_large = true;
      return false;
    }
    return true;
  }
  bool on_data(std::string_view chunk) override {
    // Tested before appending, so the body never passes the limit: with a limit of 10 and 8 bytes
    // held, 3 more are refused and 2 are taken.
    if (out.body.size() + chunk.size() > max_) {
      too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  }
  BufferedResponse out;
  bool too_large = false;

 private:
  uint64_t max_;
};
}  // namespace

Result<BufferedResponse, TransportError> perform_buffered(HttpTransport& transport,
                                                          const HttpRequest& request,
                                                          uint64_t max_body,
                                                          std::stop_token stop) {
  BufferSink sink(max_body);
  auto r = transport.perform(request, sink, stop);
  // The flag comes first: a sink that stops the exchange also makes the transport report Aborted,
  // which alone would not say that the body was too large.
  if (sink.too_large)
    return fail(TransportError{TransportError::Kind::Aborted, "body too large"});
  if (!r) return fail(std::move(r).error());
  return std::move(sink.out);
}

}  // namespace mo::api
