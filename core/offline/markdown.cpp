#include "core/offline/markdown.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/text.h"
#include "core/offline/paths.h"

namespace mo::offline {
namespace {

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Byte length of the Unicode white space at the start of `s`.
size_t leading_space_bytes(std::string_view s) {
  const uint8_t* p = bytes_of(s);
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<size_t>(i);
}

// Byte length of `s` without its trailing Unicode white space.
size_t without_trailing_space(std::string_view s) {
  const uint8_t* p = bytes_of(s);
  int32_t i = static_cast<int32_t>(s.size());
  while (i > 0) {
    int32_t prev = i;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = prev;
  }
  return static_cast<size_t>(i);
}

std::string_view trim_space(std::string_view s) {
  s.remove_prefix(leading_space_bytes(s));
  return s.substr(0, without_trailing_space(s));
}

bool is_blank(std::string_view s) { return leading_space_bytes(s) == s.size(); }

// The title of an ATX heading line, or nothing when the line is not one.
std::optional<std::string_view> heading_title(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3) return std::nullopt;
  line.remove_prefix(spaces);
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  if (hashes < line.size() && line[hashes] != ' ' && line[hashes] != '\t') return std::nullopt;
  std::string_view title = trim_space(line.substr(hashes));
  while (!title.empty() && title.back() == '#') title.remove_suffix(1);
  return trim_space(title);
}

bool ws_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<MarkdownSection> split_markdown_sections(std::string_view text) {
  std::vector<MarkdownSection> out;
  MarkdownSection current;
  uint64_t chars = 0;
  char fence = 0;  // the open fence's character, 0 when none is open

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;

    std::string_view rest = line.substr(leading_space_bytes(line));
    bool fence_line = rest.size() >= 3 && (rest.starts_with("```") || rest.starts_with("~~~"));
    std::optional<std::string_view> title;
    if (fence_line) {
      if (fence == 0)
        fence = rest[0];
      else if (fence == rest[0])
        fence = 0;
    } else if (fence == 0) {
      title = heading_title(line);
    }

    if (title) {
      out.push_back(std::move(current));
      current = MarkdownSection{std::string(*title), {}, chars};
    } else {
      current.body.append(line);
    }
    chars += text::utf8_char_count(line);
  }
  out.push_back(std::move(current));

  std::erase_if(out, [](const MarkdownSection& s) { return s.heading.empty() && is_blank(s.body); });
  return out;
}

std::vector<ImageLink> find_markdown_images(std::string_view t) {
  std::vector<ImageLink> out;
  const size_t n = t.size();
  if (n < 2) return out;

  // The alt text of a candidate "![" ends at the bracket that closes its "["
  // (escapes skipped, nesting counted) unless a blank line comes first. One
  // forward pass finds every such pair, so a paper full of unclosed "!["
  // never makes the scan below go back over the same text again and again.
  // Every "[" that follows a "!" is seen by this pass as an opener in the
  // same escape state as a scan starting right after it, so the pairs agree
  // with scanning from each candidate on its own.
  struct Opener {
    size_t open;
    size_t close;  // npos: never closed before a blank line or the end
  };
  std::vector<Opener> openers;
  {
    std::vector<size_t> stack;  // indexes into `openers`
    for (size_t j = 0; j < n; ++j) {
      char c = t[j];
      if (c == '\\') {
        ++j;
      } else if (c == '[') {
        stack.push_back(openers.size());
        openers.push_back({j, std::string_view::npos});
      } else if (c == ']') {
        if (!stack.empty()) {
          openers[stack.back()].close = j;
          stack.pop_back();
        }
      } else if (c == '\n' && j + 1 < n && t[j + 1] == '\n') {
        stack.clear();
      }
    }
  }
  size_t cursor = 0;  // candidates come in text order, so the lookup only moves forward

  size_t i = 0;
  while (i + 1 < n) {
    if (t[i] != '!' || t[i + 1] != '[' || i + 2 >= n) {
      ++i;
      continue;
    }
    auto try_link = [&]() -> std::optional<std::pair<ImageLink, size_t>> {
      while (cursor < openers.size() && openers[cursor].open < i + 1) ++cursor;
      if (cursor == openers.size() || openers[cursor].open != i + 1) return std::nullopt;
      size_t close = openers[cursor].close;
      if (close == std::string_view::npos) return std::nullopt;
      size_t k = close + 1;
      if (k >= n || t[k] != '(') return std::nullopt;
      ++k;
      while (k < n && ws_or_tab(t[k])) ++k;
      if (k >= n) return std::nullopt;

      size_t dest_start, dest_end;
      if (t[k] == '<') {
        size_t gt = t.find_first_of(">\n", k + 1);
        if (gt == std::string_view::npos || t[gt] != '>') return std::nullopt;
        dest_start = k + 1;
        dest_end = gt;
        k = gt + 1;
      } else {
        dest_start = k;
        size_t depth = 0;
        for (; k < n; ++k) {
          char c = t[k];
          if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') break;
          if (c == '(') {
            ++depth;
          } else if (c == ')') {
            if (depth == 0) break;
            --depth;
          }
        }
        dest_end = k;
      }
      if (dest_end == dest_start) return std::nullopt;
      // In text that is not valid UTF-8 a stray continuation byte can follow
      // the parenthesis; a link starting there would start inside a
      // character, and no edit may cut one.
      if ((static_cast<unsigned char>(t[dest_start]) & 0xC0) == 0x80) return std::nullopt;

      while (k < n && ws_or_tab(t[k])) ++k;
      if (k < n && (t[k] == '"' || t[k] == '\'')) {
        char quote = t[k];
        char stops[] = {quote, '\n', '\0'};
        size_t q = t.find_first_of(std::string_view(stops, 2), k + 1);
        if (q == std::string_view::npos || t[q] != quote) return std::nullopt;
        k = q + 1;
        while (k < n && ws_or_tab(t[k])) ++k;
      }
      if (k >= n || t[k] != ')') return std::nullopt;
      ImageLink link{std::string(t.substr(dest_start, dest_end - dest_start)), dest_start, dest_end};
      return std::make_pair(std::move(link), k + 1);
    };
    if (auto found = try_link()) {
      out.push_back(std::move(found->first));
      i = found->second;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> figure_name_from_link(std::string_view target, int64_t paper_id) {
  std::string_view t = trim_space(target);
  std::string_view name;
  if (t.starts_with("images/")) {
    name = t.substr(7);
  } else if (t.starts_with("./images/")) {
    name = t.substr(9);
  } else {
    if (!t.starts_with("http://") && !t.starts_with("https://")) return std::nullopt;
    std::string piece = "/papers/" + std::to_string(paper_id) + "/images/";
    size_t at = t.find(piece);
    if (at == std::string_view::npos) return std::nullopt;
    name = t.substr(at + piece.size());
    name = name.substr(0, name.find_first_of("?#"));
  }
  if (name.empty()) return std::nullopt;
  return percent_decode(name);
}

std::string apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  auto on_boundary = [&](size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
  };
  size_t p = 0;
  size_t grown = 0;
  for (const auto& e : edits) {
    if (e.start < p || e.end < e.start || e.end > text.size() || !on_boundary(e.start) ||
        !on_boundary(e.end))
      return std::string(text);
    p = e.end;
    grown += e.replacement.size();
  }

  std::string out;
  out.reserve(text.size() + grown);
  p = 0;
  for (const auto& e : edits) {
    out.append(text.substr(p, e.start - p));
    out.append(e.replacement);
    p = e.end;
  }
  out.append(text.substr(p));
  return out;
}

}  // namespace mo::offline
