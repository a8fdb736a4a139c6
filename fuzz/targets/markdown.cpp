// The Markdown splitter and image scanner on any bytes. Sections cover the
// text in order: each heading section starts, at its character count, with a
// heading line followed by its body, and only a blank part before the first
// heading is left out. Image links match a plain transcription of the
// scanning rules, sit where they say, never start inside a character, and
// the edits made from them always apply.
#include <algorithm>
#include <map>

#include "core/base/text.h"
#include "core/offline/markdown.h"
#include "fuzz/fuzz.h"

using namespace mo;
using offline::ImageLink;

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The heading rule for one line: up to three spaces, one to six '#', then a
// space, a tab or the end of the line.
bool is_heading_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3) return false;
  line.remove_prefix(spaces);
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 &&
         (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t');
}

// A line a dropped section can consist of: white space only, or a heading
// whose title is empty (nothing but number signs and blanks after the run).
bool droppable_line(std::string_view line) {
  bool blank = line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  if (blank || !is_heading_line(line)) return blank;
  return line.find_first_not_of(" \t\r\n\f\v#") == std::string_view::npos;
}

bool droppable(std::string_view gap) {
  while (!gap.empty()) {
    size_t nl = gap.find('\n');
    size_t end = nl == std::string_view::npos ? gap.size() : nl + 1;
    // Non-ASCII white space counts as blank too; only ASCII is checked here.
    std::string_view line = gap.substr(0, end);
    bool ascii = std::all_of(line.begin(), line.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !droppable_line(line)) return false;
    gap.remove_prefix(end);
  }
  return true;
}

void check_sections(std::string_view t) {
  const auto sections = offline::split_markdown_sections(t);
  // Byte offset of every line start, by the character count before it
  // (every line holds at least one character, so counts are unique).
  std::map<uint64_t, size_t> line_starts;
  uint64_t chars = 0;
  for (size_t pos = 0; pos < t.size();) {
    line_starts.emplace(chars, pos);
    size_t nl = t.find('\n', pos);
    size_t end = nl == std::string_view::npos ? t.size() : nl + 1;
    chars += text::utf8_char_count(t.substr(pos, end - pos));
    pos = end;
  }
  // No fence can be open on the first line, so the rule alone says whether
  // the text opens with a heading or with a part before the first heading.
  const bool opens_with_heading = is_heading_line(t.substr(0, t.find('\n')));
  size_t covered = 0;  // the text before this is accounted for
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // Any later heading starts after at least one character.
    if (i == 0 && !opens_with_heading && s.start == 0) {
      FUZZ_CHECK(s.heading.empty() && t.starts_with(s.body),
                 "the part before the first heading is not the text's start");
      covered = s.body.size();
      continue;
    }
    auto found = line_starts.find(s.start);
    FUZZ_CHECK(found != line_starts.end(), "a section starts where no line does");
    const size_t at = found->second;
    FUZZ_CHECK(at >= covered, "sections out of order");
    FUZZ_CHECK(droppable(t.substr(covered, at - covered)), "text left out between sections");
    size_t nl = t.find('\n', at);
    size_t end = nl == std::string_view::npos ? t.size() : nl + 1;
    FUZZ_CHECK(is_heading_line(t.substr(at, end - at)), "a section starts at a line that is no heading");
    FUZZ_CHECK(t.substr(end).starts_with(s.body), "a body that does not follow its heading");
    covered = end + s.body.size();
  }
  FUZZ_CHECK(droppable(t.substr(covered)), "text left out after the last section");
}

// The scanning rules as they read, one candidate at a time.
std::vector<ImageLink> reference_images(std::string_view t) {
  std::vector<ImageLink> out;
  const size_t n = t.size();
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (i + 1 < n) {
    if (t[i] != '!' || t[i + 1] != '[' || i + 2 >= n) {
      ++i;
      continue;
    }
    auto attempt = [&]() -> std::optional<std::pair<ImageLink, size_t>> {
      size_t j = i + 2;
      int depth = 1;
      for (;; ++j) {
        if (j >= n) return std::nullopt;
        char c = t[j];
        if (c == '\\') {
          ++j;
          continue;
        }
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) break;
        if (c == '\n' && j + 1 < n && t[j + 1] == '\n') return std::nullopt;
      }
      size_t k = j + 1;
      if (k >= n || t[k] != '(') return std::nullopt;
      ++k;
      while (k < n && ws(t[k])) ++k;
      if (k >= n) return std::nullopt;
      size_t start, end;
      if (t[k] == '<') {
        size_t gt = k + 1;
        while (gt < n && t[gt] != '>' && t[gt] != '\n') ++gt;
        if (gt >= n || t[gt] != '>') return std::nullopt;
        start = k + 1;
        end = gt;
        k = gt + 1;
      } else {
        start = k;
        int nest = 0;
        for (; k < n; ++k) {
          char c = t[k];
          if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') break;
          if (c == '(') ++nest;
          if (c == ')' && nest-- == 0) break;
        }
        end = k;
      }
      if (end == start || is_continuation(t[start])) return std::nullopt;
      while (k < n && ws(t[k])) ++k;
      if (k < n && (t[k] == '"' || t[k] == '\'')) {
        char q = t[k];
        size_t close = k + 1;
        while (close < n && t[close] != q && t[close] != '\n') ++close;
        if (close >= n || t[close] != q) return std::nullopt;
        k = close + 1;
        while (k < n && ws(t[k])) ++k;
      }
      if (k >= n || t[k] != ')') return std::nullopt;
      return std::make_pair(ImageLink{std::string(t.substr(start, end - start)), start, end}, k + 1);
    };
    if (auto found = attempt()) {
      out.push_back(found->first);
      i = found->second;
    } else {
      ++i;
    }
  }
  return out;
}

void check_images(std::string_view t) {
  const auto links = offline::find_markdown_images(t);
  FUZZ_CHECK(links == reference_images(t), "the scanner and the rules disagree");
  std::vector<offline::TextEdit> edits;
  std::string spliced;
  size_t at = 0;
  for (const auto& l : links) {
    FUZZ_CHECK(l.start >= at && l.start < l.end && l.end <= t.size());
    FUZZ_CHECK(t.substr(l.start, l.end - l.start) == l.target);
    FUZZ_CHECK(!is_continuation(t[l.start]) && (l.end == t.size() || !is_continuation(t[l.end])),
               "a link that cuts a character");
    static_cast<void>(offline::figure_name_from_link(l.target, 7));
    edits.push_back({l.start, l.end, "figures/x.png"});
    spliced.append(t.substr(at, l.start - at)).append("figures/x.png");
    at = l.end;
  }
  spliced.append(t.substr(at));
  FUZZ_CHECK(offline::apply_text_edits(t, edits) == spliced, "edits from found links not applied");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_sections(text);
  check_images(text);
  return 0;
}
