// Multipart upload bodies: escaped names hold no quote, backslash, control
// character or broken UTF-8, and escaping twice changes nothing; a body cut
// back apart at its boundary gives every field and the file as they went in.
// The input's parts (cut at record separators): the file name, the content,
// then field names and values in turn.
#include "core/api/multipart.h"
#include "core/base/text.h"
#include "fuzz/fuzz.h"

using namespace mo;

namespace {

void check_escaped(std::string_view raw) {
  const std::string e = api::multipart_escape(raw);
  FUZZ_CHECK(text::is_valid_utf8(e), e);
  for (size_t i = 0; i < e.size(); ++i) {
    auto c = static_cast<unsigned char>(e[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '"' && c != '\\', e);
    if (c == 0xC2 && i + 1 < e.size()) {
      auto next = static_cast<unsigned char>(e[i + 1]);
      FUZZ_CHECK(next < 0x80 || next > 0x9F, "a C1 control character stayed");
    }
  }
  FUZZ_CHECK(api::multipart_escape(e) == e, "escaping is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 12);
  const std::string_view file_name = parts[0];
  const std::string_view content = parts.size() > 1 ? parts[1] : std::string_view{};
  api::FormFields fields;
  for (size_t i = 2; i + 1 < parts.size(); i += 2)
    fields.emplace_back(std::string(parts[i]), std::string(parts[i + 1]));

  check_escaped(file_name);
  for (const auto& [name, value] : fields) check_escaped(name);

  const std::string boundary = api::new_multipart_boundary(fields, content);
  const std::string body = api::build_multipart_body(boundary, fields, file_name, content);

  // Cut the body apart the way a server does: at CRLF "--" boundary.
  const std::string first = "--" + boundary + "\r\n";
  const std::string delimiter = "\r\n--" + boundary;
  FUZZ_CHECK(body.starts_with(first));
  FUZZ_CHECK(body.ends_with(delimiter + "--\r\n"));
  std::vector<std::string_view> pieces;
  std::string_view rest = std::string_view(body).substr(first.size());
  for (;;) {
    size_t at = rest.find(delimiter);
    FUZZ_CHECK(at != std::string_view::npos, "a part without its closing delimiter");
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + delimiter.size());
    if (rest == "--\r\n") break;
    FUZZ_CHECK(rest.starts_with("\r\n"), "a delimiter inside a part");
    rest.remove_prefix(2);
  }
  FUZZ_CHECK(pieces.size() == fields.size() + 1, "another number of parts than went in");
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string head = "Content-Disposition: form-data; name=\"" +
                             api::multipart_escape(fields[i].first) + "\"\r\n\r\n";
    FUZZ_CHECK(pieces[i] == head + fields[i].second, "a field changed on its way");
  }
  const std::string file_head = "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                                api::multipart_escape(file_name) +
                                "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  FUZZ_CHECK(pieces.back() == file_head + std::string(content), "the file changed on its way");
  return 0;
}
