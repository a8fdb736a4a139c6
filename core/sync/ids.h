// arXiv ids and DOIs: their one canonical text, the normalisers for typed or
// found text, the scanners that find them in free text (file names, PDF
// metadata, page text) and the order in which identifiers are sorted.
// Everything here is a pure function over UTF-8 bytes; positions count bytes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/identifier.h"

namespace mo::sync {

// An identifier found in a text, before it is given a source. `strength`
// says how clearly the text marks it: 0 nothing around it, 1 a marker before
// it (or the whole text is the id), 2 a category tag such as [hep-th] after it.
struct IdCandidate {
  std::string value;
  IdKind kind = IdKind::Arxiv;
  uint8_t strength = 0;
  bool operator==(const IdCandidate&) const = default;
};

// Archive names of old-style arXiv ids (hep-th/9108001), compared lower-cased.
inline constexpr std::array<std::string_view, 36> ARXIV_ARCHIVES = {
    "astro-ph", "cond-mat", "gr-qc",    "hep-ex",   "hep-lat",  "hep-ph",   "hep-th",   "math-ph",
    "nlin",     "nucl-ex",  "nucl-th",  "physics",  "quant-ph", "math",     "cs",       "q-bio",
    "q-fin",    "stat",     "acc-phys", "adap-org", "alg-geom", "ao-sci",   "atom-ph",  "bayes-an",
    "chao-dyn", "chem-ph",  "cmp-lg",   "comp-gas", "dg-ga",    "funct-an", "mtrl-th",  "patt-sol",
    "plasm-ph", "q-alg",    "solv-int", "supr-con"};

// Texts that mark the arXiv id right after them.
inline constexpr std::array<std::string_view, 6> ARXIV_MARKERS = {
    "arxiv:", "arxiv", "arxiv.org/abs/", "arxiv.org/pdf/", "arxiv.org/abs", "eprint:"};

// Texts that mark the DOI right after them.
inline constexpr std::array<std::string_view, 6> DOI_MARKERS = {"doi:",    "doi",  "doi.org/",
                                                                "doi.org", "doi=", "doi/"};

// What normalize_doi strips from the front, first match only, ASCII case ignored.
inline constexpr std::array<std::string_view, 6> DOI_PREFIXES = {
    "https://dx.doi.org/", "http://dx.doi.org/", "https://doi.org/", "http://doi.org/",
    "doi.org/",            "doi:"};

// arXiv gives its papers DOIs of this form; the arXiv id follows it.
inline constexpr std::string_view ARXIV_DOI_PREFIX = "10.48550/arxiv.";

// Markers are looked for in at most this many bytes before an identifier.
inline constexpr size_t kMarkerContextBytes = 24;
// The longest DOI taken, in bytes before lower-casing.
inline constexpr size_t kMaxDoiBytes = 200;

// "arxiv:{value}" / "doi:{value}": the key under which identifiers from
// different places are compared. The value is written as given.
std::string identifier_text(IdKind kind, std::string_view value);

// The canonical arXiv id (2301.01234, hep-th/9108001) in a typed or found
// text, with "arXiv:", ".pdf" and a version stripped; nullopt if there is none.
std::optional<std::string> normalize_arxiv_id(std::string_view text);
// The canonical, lower-cased DOI in a typed or found text, with a resolver
// prefix and trailing punctuation stripped; nullopt if there is none.
std::optional<std::string> normalize_doi(std::string_view text);

// arXiv ids in `text`, in the order of their positions.
std::vector<IdCandidate> scan_arxiv_ids(std::string_view text);
// DOIs in `text` (arXiv DOIs given as their arXiv ids), in position order.
std::vector<IdCandidate> scan_dois(std::string_view text);
// Everything the scanners find in one text; with `whole_may_be_arxiv`, a
// text that as a whole is an arXiv id counts as marked.
std::vector<IdCandidate> scan_ids_in_text(std::string_view text, bool whole_may_be_arxiv);
// scan_ids_in_text of each text with the flag on, one after another.
std::vector<IdCandidate> scan_ids_in_texts(std::span<const std::string> texts);

// Kind (arXiv first), then value bytes, then source (file name, info, XMP,
// pages by number).
std::strong_ordering identifier_order(const Identifier& a, const Identifier& b);

// ---- the smaller steps, for the tests and the developer tool

// YYMM.NNNN (up to 1412) or YYMM.NNNNN (from 1501), from 0704 to 49xx.
bool is_new_arxiv_id(std::string_view text);
// archive[.xx]/YYMMNNN with a known archive, lower-cased; nullopt otherwise.
std::optional<std::string> normalize_old_arxiv_id(std::string_view text);
// Length of a version ('v' and one to three digits) at the start of `text`, or 0.
size_t arxiv_version_len(std::string_view text);
// A bracketed category tag ([hep-th], [cs.LG]) after at most six blanks from `pos`.
bool category_tag_follows(std::string_view text, size_t pos);
// Any Unicode White_Space or control character (U+0000-001F, U+007F-009F).
bool has_space_or_control(std::string_view text);
// A '/'-separated part that is "." or "..".
bool has_dot_segment(std::string_view text);

// The bytes before `pos` that markers are matched against: at most 24,
// ASCII lower-cased, trailing blanks dropped. Held inline, never allocated.
class MarkerContext {
 public:
  MarkerContext(std::string_view text, size_t pos);
  std::string_view view() const { return {bytes_.data(), len_}; }
  bool ends_with(std::string_view marker) const { return view().ends_with(marker); }
  template <size_t N>
  bool ends_with_any(const std::array<std::string_view, N>& markers) const {
    for (std::string_view m : markers)
      if (ends_with(m)) return true;
    return false;
  }

 private:
  std::array<char, kMarkerContextBytes> bytes_{};
  size_t len_ = 0;
};

}  // namespace mo::sync
