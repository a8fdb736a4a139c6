// The little of Markdown a saved paper needs: its sections for the full-text
// index, its image links, the figure a link names, and rewriting links in
// place. Forward scanners, not a parser: ATX headings, fence lines and inline
// image links are recognised, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mo::offline {

// One section of a paper's text. The part before the first heading has an
// empty heading. `body` is every line after the heading line up to the next
// heading, line endings included, exactly as in the text. `start` counts the
// characters (not bytes) before the heading line, so a search hit can point
// into the text the reader shows.
struct MarkdownSection {
  std::string heading;
  std::string body;
  uint64_t start = 0;
  bool operator==(const MarkdownSection&) const = default;
};

// An inline image link: its destination as written (no angle brackets, no
// title) and where that destination sits, as byte offsets [start, end).
struct ImageLink {
  std::string target;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ImageLink&) const = default;
};

// Replace bytes [start, end) with `replacement`.
struct TextEdit {
  size_t start = 0;
  size_t end = 0;
  std::string replacement;
  bool operator==(const TextEdit&) const = default;
};

// Sections in text order. Headings inside fenced code stay body text; a
// heading-less part whose body is only white space is left out.
std::vector<MarkdownSection> split_markdown_sections(std::string_view text);

// Image links in text order, never overlapping. Links inside code are found
// like any other. A destination never starts inside a character (text that is
// not valid UTF-8 included), so edits made from the links always apply.
std::vector<ImageLink> find_markdown_images(std::string_view text);

// The name of the saved figure an image link points to, percent-decoded:
// "images/x", "./images/x", or an http(s) address holding
// "/papers/{paper_id}/images/x" (cut at "?" or "#"). Nothing for any other
// link. The caller still makes it a safe file name.
std::optional<std::string> figure_name_from_link(std::string_view target, int64_t paper_id);

// `text` with the edits applied. The edits must be sorted, not overlap, lie
// within the text and sit on character boundaries (edits made from
// find_markdown_images always do); a list that breaks this is a programming
// error and leaves the text unchanged rather than corrupting it.
std::string apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits);

}  // namespace mo::offline
