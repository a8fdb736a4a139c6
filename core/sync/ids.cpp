#include "core/sync/ids.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "core/base/text.h"

namespace mo::sync {

namespace {


bool byte_is(std::string_view t, size_t i, char c) { return i < t.size() && t[i] == c; }

// Number of ASCII digits from `pos`, counting no further than `cap`.
size_t digits_at(std::string_view t, size_t pos, size_t cap) {
  size_t n = 0;
  while (n < cap && pos + n < t.size() && text::is_ascii_digit(t[pos + n])) ++n;
  return n;
}

int two_digits(std::string_view t, size_t pos) { return (t[pos] - '0') * 10 + (t[pos + 1] - '0'); }

// ---------------------------------------------------------------- DOI trimming
//
// A DOI found in text is often followed by punctuation: "see 10.1234/abc)."
// The trailing characters of that kind are dropped one by one from the end,
// a closing bracket only while the text holds more of it than of its opener.
// Walking that rule character by character for every "10." of a long run
// would be quadratic, so the trailing run is described once (where it
// starts, where its first closing brackets are) and each candidate's end is
// computed from its own bracket counts.

enum Bracket : size_t { Paren, Square, Curly };

std::optional<Bracket> closer(char c) {
  switch (c) {
    case ')': return Paren;
    case ']': return Square;
    case '}': return Curly;
    default: return std::nullopt;
  }
}

std::optional<Bracket> opener(char c) {
  switch (c) {
    case '(': return Paren;
    case '[': return Square;
    case '{': return Curly;
    default: return std::nullopt;
  }
}

// Byte length of the trimmable character that ends `t`, or 0: . , ; : ! ? '
// " * > and the closing brackets, or U+2019 / U+201D (right quotation marks).
size_t trailing_trimmable(std::string_view t) {
  if (t.empty()) return 0;
  switch (t.back()) {
    case '.': case ',': case ';': case ':': case '!': case '?': case '\'': case '"': case '*':
    case '>': case ')': case ']': case '}':
      return 1;
    default: break;
  }
  if (t.ends_with("\xE2\x80\x99") || t.ends_with("\xE2\x80\x9D")) return 3;
  return 0;
}

// The trailing run of trimmable characters of a text ending at `end`.
struct TrimmableTail {
  size_t start = 0;                       // first byte of the run
  std::array<size_t, 3> closer_count{};   // closing brackets of each kind in the run
  // Closing brackets within the first kMaxDoiBytes bytes of the run; any
  // further one lies beyond every DOI that can still be taken.
  std::vector<std::pair<size_t, Bracket>> first_closers;
};

TrimmableTail describe_tail(std::string_view text, size_t begin, size_t end) {
  TrimmableTail tail;
  size_t p = end;
  while (p > begin) {
    size_t n = trailing_trimmable(text.substr(begin, p - begin));
    if (n == 0) break;
    p -= n;
    if (auto b = closer(text[p]); b && n == 1) ++tail.closer_count[*b];
  }
  tail.start = p;
  size_t stop = std::min(end, p + kMaxDoiBytes);
  for (size_t i = p; i < stop; ++i)
    if (auto b = closer(text[i])) tail.first_closers.emplace_back(i, *b);
  return tail;
}

// Where the trimming of text[m, tail end) stops, or nullopt when what is
// left must be longer than a DOI may be.
std::optional<size_t> trimmed_end(std::string_view text, size_t m, const TrimmableTail& tail) {
  if (tail.start - m > kMaxDoiBytes) return std::nullopt;
  std::array<long, 3> open{}, close{};
  for (size_t i = m; i < tail.start; ++i) {
    if (auto b = opener(text[i])) ++open[*b];
    if (auto b = closer(text[i])) ++close[*b];
  }
  size_t end = tail.start;
  for (size_t b = 0; b < 3; ++b) {
    // The walk from the end removes a closer while the text up to it holds
    // more closers than openers, so it stops at the closer of the run whose
    // rank is the surplus of openers before the run (or at the run's last
    // closer when there are fewer).
    long keep = std::min(open[b] - close[b], static_cast<long>(tail.closer_count[b]));
    if (keep <= 0) continue;
    long seen = 0;
    bool found = false;
    for (const auto& [pos, kind] : tail.first_closers) {
      if (kind != b || ++seen < keep) continue;
      end = std::max(end, pos + 1);
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  return end;
}

// The checks on a trimmed DOI and its lower-casing.
std::optional<std::string> finish_doi(std::string_view t) {
  if (t.size() < 3 || t.size() > kMaxDoiBytes || !t.starts_with("10.")) return std::nullopt;
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash < 7 || slash > 12) return std::nullopt;
  for (size_t i = 3; i < slash; ++i)
    if (!text::is_ascii_digit(t[i])) return std::nullopt;
  std::string_view suffix = t.substr(slash + 1);
  if (suffix.empty() || has_space_or_control(suffix) || has_dot_segment(suffix)) return std::nullopt;
  return text::unicode_lower(t);
}

// normalize_doi past its prefix handling: trailing punctuation, then checks.
std::optional<std::string> normalize_doi_text(std::string_view t) {
  TrimmableTail tail = describe_tail(t, 0, t.size());
  auto end = trimmed_end(t, 0, tail);
  if (!end || *end == 0) return std::nullopt;
  return finish_doi(t.substr(0, *end));
}

}  // namespace

// ---------------------------------------------------------------- small steps

MarkerContext::MarkerContext(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t from = pos > kMarkerContextBytes ? pos - kMarkerContextBytes : 0;
  for (size_t i = from; i < pos; ++i) {
    char c = text[i];
    bytes_[len_++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (len_ > 0) {
    char c = bytes_[len_ - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
    --len_;
  }
}

std::string identifier_text(IdKind kind, std::string_view value) {
  std::string out(kind == IdKind::Arxiv ? "arxiv:" : "doi:");
  out.append(value);
  return out;
}

size_t arxiv_version_len(std::string_view text) {
  if (text.empty() || (text[0] != 'v' && text[0] != 'V')) return 0;
  size_t digits = digits_at(text, 1, 4);
  return digits >= 1 && digits <= 3 ? 1 + digits : 0;
}

bool is_new_arxiv_id(std::string_view t) {
  if ((t.size() != 9 && t.size() != 10) || t[4] != '.') return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != 4 && !text::is_ascii_digit(t[i])) return false;
  int yy = two_digits(t, 0);
  int mm = two_digits(t, 2);
  if (mm < 1 || mm > 12 || yy < 7 || yy > 49 || (yy == 7 && mm < 4)) return false;
  std::string_view number = t.substr(5);
  if (number.find_first_not_of('0') == std::string_view::npos) return false;
  size_t want = yy * 100 + mm < 1413 ? 4 : 5;
  return number.size() == want;
}

std::optional<std::string> normalize_old_arxiv_id(std::string_view t) {
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view number = t.substr(slash + 1);
  if (number.size() != 7 || digits_at(number, 0, 7) != 7) return std::nullopt;
  std::string_view archive = t.substr(0, slash);
  if (size_t dot = archive.find('.'); dot != std::string_view::npos) {
    std::string_view subject = archive.substr(dot + 1);
    if (subject.size() != 2 || !text::is_ascii_letter(subject[0]) || !text::is_ascii_letter(subject[1])) return std::nullopt;
    archive = archive.substr(0, dot);
  }
  std::string name = text::ascii_lower(archive);
  if (std::find(ARXIV_ARCHIVES.begin(), ARXIV_ARCHIVES.end(), name) == ARXIV_ARCHIVES.end())
    return std::nullopt;
  int yy = two_digits(number, 0);
  int mm = two_digits(number, 2);
  if (yy >= 8 && yy <= 90) return std::nullopt;
  if (mm < 1 || mm > 12 || number.substr(4) == "000") return std::nullopt;
  return text::ascii_lower(t);
}

bool category_tag_follows(std::string_view t, size_t pos) {
  size_t j = pos;
  for (int blanks = 0; blanks < 6 && j < t.size() && (t[j] == ' ' || t[j] == '\t'); ++blanks) ++j;
  if (!byte_is(t, j, '[')) return false;
  size_t start = j + 1;
  size_t k = start;
  while (k < t.size() && t[k] != ']' && k - start < 24) ++k;
  size_t len = k - start;
  if (len < 2 || !byte_is(t, k, ']')) return false;
  for (size_t i = start; i < k; ++i)
    if (!text::is_ascii_letter(t[i]) && t[i] != '-' && t[i] != '.') return false;
  return true;
}

bool has_space_or_control(std::string_view t) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(t.data());
  size_t i = 0;
  while (i < t.size()) {
    auto len = static_cast<int32_t>(std::min<size_t>(t.size() - i, 4));
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(bytes + i, k, len, c);
    i += static_cast<size_t>(k);
    if (c < 0) continue;  // a stray byte is neither
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c)) return true;
  }
  return false;
}

bool has_dot_segment(std::string_view t) {
  for (std::string_view part : text::split_any(t, "/"))
    if (part == "." || part == "..") return true;
  return false;
}

// ---------------------------------------------------------------- normalisers

std::optional<std::string> normalize_arxiv_id(std::string_view text) {
  std::string_view t = text::trim_unicode_space(text);
  if (text::starts_with_ci(t, "arxiv:")) t = text::trim_unicode_space(t.substr(6));
  if (t.ends_with(".pdf") || t.ends_with(".PDF")) t.remove_suffix(4);
  if (t.size() > 40) return std::nullopt;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  // One version at the end, with something before its 'v'.
  size_t digits = 0;
  while (digits < t.size() && digits < 4 && text::is_ascii_digit(t[t.size() - 1 - digits])) ++digits;
  if (digits >= 1 && digits <= 3 && t.size() > digits + 1) {
    char v = t[t.size() - 1 - digits];
    if (v == 'v' || v == 'V') t.remove_suffix(digits + 1);
  }
  if (is_new_arxiv_id(t)) return std::string(t);
  return normalize_old_arxiv_id(t);
}

std::optional<std::string> normalize_doi(std::string_view text) {
  std::string_view t = text::trim_unicode_space(text);
  for (std::string_view prefix : DOI_PREFIXES) {
    if (text::starts_with_ci(t, prefix)) {
      t = text::trim_unicode_space(t.substr(prefix.size()));
      break;
    }
  }
  if (t.empty() || t.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  return normalize_doi_text(t);
}

// ---------------------------------------------------------------- scanners

std::vector<IdCandidate> scan_arxiv_ids(std::string_view t) {
  std::vector<IdCandidate> out;
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    char c = t[i];
    if (!text::is_ascii_alnum(c)) {
      ++i;
      continue;
    }
    if (text::is_ascii_digit(c)) {
      // A new-style id: YYMM.NNNNN, taken only when marked or tagged.
      if (n - i < 9 || t[i + 4] != '.') {
        ++i;  // a digit that starts no new-style id
        continue;
      }
      MarkerContext ctx(t, i);
      bool marked = ctx.ends_with_any(ARXIV_MARKERS);
      bool edge_ok = i == 0 || (t[i - 1] != '.' && (marked || !text::is_ascii_alnum(t[i - 1])));
      size_t digits = digits_at(t, i + 5, 5);
      size_t k = 0;
      if (digits >= 5 && is_new_arxiv_id(t.substr(i, 10))) k = 5;
      else if (digits >= 4 && is_new_arxiv_id(t.substr(i, 9))) k = 4;
      if (k == 0 || !edge_ok) {
        ++i;
        continue;
      }
      size_t id_end = i + 5 + k;
      size_t end = id_end + arxiv_version_len(t.substr(id_end));
      if ((end < n && text::is_ascii_alnum(t[end])) ||
          (byte_is(t, end, '.') && end + 1 < n && text::is_ascii_digit(t[end + 1]))) {
        ++i;
        continue;
      }
      bool tagged = category_tag_follows(t, end);
      if (marked || tagged)
        out.push_back({std::string(t.substr(i, 5 + k)), IdKind::Arxiv, uint8_t(tagged ? 2 : 1)});
      i = end;
      continue;
    }
    // An old-style id: archive[.xx]/YYMMNNN.
    if (i > 0 && text::is_ascii_alnum(t[i - 1])) {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < n && (text::is_ascii_letter(t[i + run]) || t[i + run] == '-')) ++run;
    size_t p = i + run;
    if (byte_is(t, p, '.') && p + 2 < n && text::is_ascii_letter(t[p + 1]) && text::is_ascii_letter(t[p + 2])) p += 3;
    if (!byte_is(t, p, '/') || digits_at(t, p + 1, 7) != 7) {
      i += run;
      continue;
    }
    size_t numend = p + 8;
    size_t end = numend + arxiv_version_len(t.substr(numend));
    MarkerContext ctx(t, i);
    // Right after a '/', only a path ending in abs/ or pdf/ leads to an id.
    bool slash_ok = i == 0 || t[i - 1] != '/' || ctx.ends_with("abs/") || ctx.ends_with("pdf/");
    if (slash_ok && (end >= n || !text::is_ascii_alnum(t[end]))) {
      if (auto value = normalize_old_arxiv_id(t.substr(i, numend - i))) {
        uint8_t strength = category_tag_follows(t, end) ? 2 : ctx.ends_with_any(ARXIV_MARKERS) ? 1 : 0;
        out.push_back({std::move(*value), IdKind::Arxiv, strength});
        i = end;
        continue;
      }
    }
    i += run;
  }
  return out;
}

namespace {

bool ends_doi_run(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?';
}

}  // namespace

std::vector<IdCandidate> scan_dois(std::string_view t) {
  std::vector<IdCandidate> out;
  // The run of the last candidate looked at: every "10." inside one run
  // shares its end and its trailing punctuation, so both are found once.
  size_t run_end = 0;
  size_t run_trimmed = 0;
  TrimmableTail tail;
  size_t search = 0;
  for (;;) {
    size_t m = t.find("10.", search);
    if (m == std::string_view::npos) break;
    search = m + 3;
    if (m > 0 && (t[m - 1] == '.' || text::is_ascii_alnum(t[m - 1]))) continue;
    size_t digits = digits_at(t, m + 3, 10);
    if (digits < 4 || digits > 9 || !byte_is(t, m + 3 + digits, '/')) continue;
    if (m >= run_end) {
      run_end = m;
      while (run_end < t.size() && !ends_doi_run(t[run_end])) ++run_end;
      // White space at the end of the run is trimmed before punctuation is.
      std::string_view run = text::trim_unicode_space(t.substr(m, run_end - m));
      run_trimmed = m + run.size();
      tail = describe_tail(t, m, run_trimmed);
    }
    auto end = trimmed_end(t, m, tail);
    if (!end) continue;
    auto value = finish_doi(t.substr(m, *end - m));
    if (!value) continue;
    uint8_t strength = MarkerContext(t, m).ends_with_any(DOI_MARKERS) ? 1 : 0;
    std::optional<std::string> arxiv;
    if (value->starts_with(ARXIV_DOI_PREFIX))
      arxiv = normalize_arxiv_id(std::string_view(*value).substr(ARXIV_DOI_PREFIX.size()));
    if (arxiv)
      out.push_back({std::move(*arxiv), IdKind::Arxiv, strength});
    else
      out.push_back({std::move(*value), IdKind::Doi, strength});
    search = run_end;
  }
  return out;
}

std::vector<IdCandidate> scan_ids_in_text(std::string_view text, bool whole_may_be_arxiv) {
  std::vector<IdCandidate> out;
  std::string_view t = text::trim_unicode_space(text);
  auto append = [&out](std::vector<IdCandidate> more) {
    for (IdCandidate& c : more) out.push_back(std::move(c));
  };
  if (whole_may_be_arxiv) {
    if (auto v = normalize_arxiv_id(t)) out.push_back({std::move(*v), IdKind::Arxiv, 1});
  }
  if (auto v = normalize_doi(t)) append(scan_dois(*v));
  append(scan_arxiv_ids(t));
  append(scan_dois(t));
  return out;
}

std::vector<IdCandidate> scan_ids_in_texts(std::span<const std::string> texts) {
  std::vector<IdCandidate> out;
  for (const std::string& text : texts)
    for (IdCandidate& c : scan_ids_in_text(text, true)) out.push_back(std::move(c));
  return out;
}

std::strong_ordering identifier_order(const Identifier& a, const Identifier& b) {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  if (int c = a.value.compare(b.value); c != 0) return c < 0 ? std::strong_ordering::less
                                                             : std::strong_ordering::greater;
  if (auto c = a.source.kind <=> b.source.kind; c != 0) return c;
  if (a.source.kind == IdSource::Kind::Page) return a.source.page <=> b.source.page;
  return std::strong_ordering::equal;
}

}  // namespace mo::sync
