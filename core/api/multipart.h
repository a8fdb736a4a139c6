// The multipart/form-data body of a project file upload, built in memory
// byte for byte: the service's form fields first, then the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mo::api {

// Form fields in the order they are sent (for an upload, a FileUpload's
// fields in key order).
using FormFields = std::vector<std::pair<std::string, std::string>>;

// A fresh boundary for one upload: "moboundary" and 16 random hex digits.
// A fixed boundary would cut any file that happens to contain it; one is
// drawn again in the unlikely case the content or a value holds it.
std::string new_multipart_boundary(const FormFields& fields, std::string_view content);

// "multipart/form-data; boundary={boundary}", the upload's Content-Type.
std::string multipart_content_type(std::string_view boundary);

// A name made safe for a part header's quoted string: control characters
// (U+0000-U+001F, U+007F-U+009F) dropped, '"' and '\' turned into '_',
// everything else kept. Invalid UTF-8 becomes U+FFFD first.
std::string multipart_escape(std::string_view text);

// One part per field ("name" escaped, value as is), then the part "file"
// with filename=`file_name` (escaped) and application/octet-stream, the
// content unchanged, and the closing delimiter. Lines end in CR LF.
std::string build_multipart_body(std::string_view boundary, const FormFields& fields,
                                 std::string_view file_name, std::string_view content);

}  // namespace mo::api
