/*
 * Finds style and script start tags by scanning the page's bytes, without building a document
 * tree. tag_starts gives the offsets for both uses: one copies the page with a nonce attribute put
 * into each style tag, the other hashes the body of each script that has no src. The hashes go
 * through hash_source, so inline scripts and whole files get the same form of policy source.
 */
#include "shell/tools/page_marks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "shell/context/frontend_tokens.h"

namespace mo::shell {

std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    std::abort();
  // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a closing NUL. A
  // 32-byte digest needs 4 * 11 + 1 = 45 bytes; the resize then drops the NUL and leaves 44.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len);
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

namespace {

// Only the text is lowered, so `word` must be given in lower case.
bool ieq_at(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// Where each element `<name …>` starts: the '<' of a tag whose name is
// exactly `name` (any case).
std::vector<size_t> tag_starts(std::string_view html, std::string_view name) {
  std::vector<size_t> out;
  for (size_t i = 0; i + 1 + name.size() <= html.size(); ++i) {
    if (html[i] != '<' || !ieq_at(html, i + 1, name)) continue;
    size_t after = i + 1 + name.size();
    if (after == html.size()) continue;
    char c = html[after];
    // The character after the name decides: for "style", `<style>` and `<style media=...>` count,
    // while `<styles>` does not.
    if (c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c))) out.push_back(i);
  }
  return out;
}

}  // namespace

std::string add_style_placeholders(std::string_view html) {
  std::string out;
  size_t from = 0;
  const std::string attr = " nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"";
  for (size_t at : tag_starts(html, "style")) {
    // One for the '<' and five for "style", so the attribute lands directly behind the name.
    size_t name_end = at + 1 + 5;
    out.append(html.substr(from, name_end - from));
    out.append(attr);
    from = name_end;
  }
  out.append(html.substr(from));
  return out;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  for (size_t at : tag_starts(html, "script")) {
    size_t tag_end = html.find('>', at);
    if (tag_end == std::string_view::npos) break;
    std::string tag(html.substr(at, tag_end - at));
    std::transform(tag.begin(), tag.end(), tag.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool has_src = false;
    for (size_t p = tag.find("src"); p != std::string::npos; p = tag.find("src", p + 1)) {
      // A match is never at index 0, because the tag begins with '<', so p - 1 is a valid index.
      // Requiring a space before it keeps `data-src` from counting as src.
      bool starts = std::isspace(static_cast<unsigned char>(tag[p - 1]));
      size_t q = p + 3;
      while (q < tag.size() && std::isspace(static_cast<unsigned char>(tag[q]))) ++q;
      if (starts && (q == tag.size() || tag[q] == '=')) has_src = true;
    }
    if (has_src) continue;
    size_t body = tag_end + 1;
    size_t close = body;
    // The body ends at the first "</script" in any case, or at the end of the page. Its bytes are
    // hashed exactly, spaces and line breaks included, because a browser hashes the element's text
    // unchanged.
    while (close < html.size() && !(html[close] == '<' && ieq_at(html, close + 1, "/script")))
      ++close;
    out.push_back(hash_source(html.substr(body, close - body)));
  }
  return out;
}

}  // namespace mo::shell
