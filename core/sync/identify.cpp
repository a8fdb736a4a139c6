/*
 * Turns one PDF file into a hash, its size and time, and an identification outcome. The scanners'
 * finds from the name, the Info strings and the XMP packet each go through resolve_candidates, and
 * a later source is consulted only when the earlier ones gave nothing. Page finds are weighted
 * instead, and the highest score wins. One descriptor serves the type check, the hashing and the
 * reading. Trouble up to the hashing is returned as a FileError; after it, trouble becomes a
 * CouldNotRead outcome, so the hash is kept.
 */
#include "core/sync/identify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/base/crypto.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/sync/scan.h"

namespace mo::sync {

namespace {

// UTF-8 bytes of the form 10xxxxxx, which continue a character and never start one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

constexpr std::string_view kArxivMark = "arXiv:";
// Upper bound on the memory set aside before any byte is read; the buffer grows past it as a
// larger file comes in.
constexpr uint64_t kFirstReservation = 1'048'576;

// scan_arxiv_ids takes a new-style id only when it is marked or followed by a category tag, and a
// file name seldom has either. The mark put in front lets an id at the very start of the text
// count.
std::vector<IdCandidate> scan_marked(std::string_view text) {
  std::string marked;
  marked.reserve(kArxivMark.size() + text.size());
  marked.append(kArxivMark).append(text);
  return scan_arxiv_ids(marked);
}

void append_all(std::vector<IdCandidate>& pool, std::vector<IdCandidate> more) {
  for (IdCandidate& c : more) pool.push_back(std::move(c));
}

// An old-style id whose '/' became '_' or '-' in a file name: the first
// separator after a letter and before seven digits turns back into '/'.
std::string repair_old_style(std::string_view stem) {
  // "hep-th_9901001" becomes "hep-th/9901001": the '-' at index 3 is passed over because "th_9901"
  // is not seven digits, the '_' at index 6 qualifies.
  std::string out(stem);
  // The shortest text that can match has a letter, a separator and seven digits.
  if (stem.size() < 9) return out;
  for (size_t k = 1; k + 8 <= stem.size(); ++k) {
    if (stem[k] != '_' && stem[k] != '-') continue;
    if (!text::is_ascii_letter(stem[k - 1])) continue;
    bool digits = true;
    for (size_t i = k + 1; i <= k + 7; ++i) digits = digits && text::is_ascii_digit(stem[i]);
    if (!digits) continue;
    out[k] = '/';
    break;
  }
  return out;
}

// New-style ids inside a name ("smith-2301.00001"): a window of at most 14
// bytes from each digit that starts a word, read as if "arXiv:" stood before
// it; only an id that starts exactly at the window's start is taken.
void scan_windows(std::string_view stem, std::vector<IdCandidate>& pool) {
  for (size_t j = 0; j < stem.size(); ++j) {
    if (!text::is_ascii_digit(stem[j])) continue;
    // A digit in the middle of a word or after a dot starts no id, so the "00001" of "2301.00001"
    // opens no window of its own.
    if (j > 0 && (stem[j - 1] == '.' || text::is_ascii_alnum(stem[j - 1]))) continue;
    // Ten bytes for the longest new-style id and four for a version such as "v123".
    size_t end = std::min(stem.size(), j + 14);
    // A window that would end in the middle of a multibyte character is not scanned.
    if (end < stem.size() && is_continuation(stem[end])) continue;
    std::string_view window = stem.substr(j, end - j);
    for (IdCandidate& c : scan_marked(window)) {
      // An id further inside the window is dropped here, because it gets its own window when j
      // reaches its first digit.
      if (c.value.size() >= 9 && c.value.size() <= window.size() && window.starts_with(c.value))
        pool.push_back(std::move(c));
    }
  }
}

std::string replace_all(std::string text, std::string_view from, char to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), 1, to);
    // Steps past the character just written, so a replacement is never searched again and the loop
    // ends.
    at += 1;
  }
  return text;
}

// DOIs in a name, where '/' is often written "%2F" or '_'.
void scan_name_dois(std::string_view stem, std::vector<IdCandidate>& pool) {
  std::string text = replace_all(replace_all(std::string(stem), "%2F", '/'), "%2f", '/');
  std::optional<std::string> variant;
  // A second reading starts at the first "10." and turns only the first '_' after it into '/':
  // "smith 10.1234_abc_1" gives "10.1234/abc_1". Later underscores may belong to the suffix.
  if (size_t at = text.find("10."); at != std::string::npos) {
    std::string tail = text.substr(at);
    if (size_t u = tail.find('_'); u != std::string::npos) {
      tail[u] = '/';
      variant = std::move(tail);
    }
  }
  append_all(pool, scan_dois(text));
  if (variant) append_all(pool, scan_dois(*variant));
}

// ---------------------------------------------------------------- pages

constexpr std::array<std::string_view, 5> kReferenceHeadings = {
    "references", "bibliography", "works cited", "reference list", "literature cited"};
// The length of "literature cited"; a longer entry in the list needs this raised, or
// is_reference_heading turns it away before comparing.
constexpr size_t kLongestHeading = 16;

// Strengths 0, 1 and 2 give 20, 60 and 100 on the first page and 10, 30 and 50 on later ones. A
// marked id on page 1 (60) thus beats a tagged one on page 3 (50), while a bare one on page 1 (20)
// loses to a marked one on page 2 (30).
uint32_t page_weight(uint8_t strength, uint32_t page) {
  uint32_t w = 20 + 40 * static_cast<uint32_t>(strength);
  return page <= 1 ? w : w / 2;
}

// The best single weight seen for an identifier and the find that earned it; repeated finds are
// not added up.
struct Scored {
  uint32_t score = 0;
  Identifier id;
};

// The page's lines up to a reference heading, each followed by a line feed.
// Returns whether a heading stopped them.
bool page_body(std::string_view text, std::string& buffer) {
  buffer.clear();
  size_t start = 0;
  // With start equal to the size, one last empty line is taken; the next start lies past the end
  // and stops the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (is_reference_heading(line)) return true;
    // The line feed ends a DOI run in scan_dois, so a DOI at the end of a line does not swallow
    // the next line.
    buffer.append(line).push_back('\n');
    start = end + 1;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- outcomes

IdOutcome IdOutcome::matched(Identifier id) {
  IdOutcome o;
  o.kind = Kind::Matched;
  o.ids.push_back(std::move(id));
  return o;
}

// Keeps the order it is given. Equality compares the lists in order, so callers sort first.
IdOutcome IdOutcome::ambiguous(std::vector<Identifier> ids) {
  IdOutcome o;
  o.kind = Kind::Ambiguous;
  o.ids = std::move(ids);
  return o;
}

IdOutcome IdOutcome::could_not_read(ReadFailure f) {
  IdOutcome o;
  o.kind = Kind::CouldNotRead;
  o.failure = f;
  return o;
}

FileError FileError::from_errno(int err) {
  Kind kind = Kind::Other;
  if (err == ENOENT || err == ENOTDIR) kind = Kind::NotFound;
  else if (err == EACCES || err == EPERM) kind = Kind::PermissionDenied;
  return {kind, errno_text(err)};
}

// ---------------------------------------------------------------- candidates

std::optional<IdOutcome> resolve_candidates(std::span<const IdCandidate> candidates, IdSource source) {
  std::vector<std::pair<std::string, Identifier>> kept;
  std::unordered_set<std::string> seen;
  for (const IdCandidate& c : candidates) {
    // The key carries the "arxiv:" or "doi:" prefix, so equal values of different kinds stay apart
    // and arXiv ids sort before DOIs.
    std::string key = identifier_text(c.kind, c.value);
    if (seen.insert(key).second) kept.emplace_back(std::move(key), Identifier{c.kind, c.value, source});
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return IdOutcome::matched(std::move(kept.front().second));
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Identifier> ids;
  ids.reserve(kept.size());
  for (auto& k : kept) ids.push_back(std::move(k.second));
  return IdOutcome::ambiguous(std::move(ids));
}

std::optional<IdOutcome> identify_from_name(std::string_view name) {
  std::string_view stem = name;
  if (stem.ends_with(".pdf") || stem.ends_with(".PDF")) stem.remove_suffix(4);

  std::vector<IdCandidate> pool;
  // Equals the stem when there was nothing to repair; the duplicates this yields are dropped by
  // resolve_candidates.
  std::string repaired = repair_old_style(stem);
  append_all(pool, scan_marked(stem));
  append_all(pool, scan_marked(repaired));
  scan_windows(stem, pool);
  scan_name_dois(stem, pool);
  // The strength of a candidate plays no part here; resolve_candidates keeps
  // the first of equal texts.
  return resolve_candidates(pool, IdSource::file_name());
}

std::optional<IdOutcome> identify_from_file_name(const std::filesystem::path& path) {
  // A file name may hold any bytes, while the name stage expects valid UTF-8.
  return identify_from_name(text::to_valid_utf8(path.filename().native()));
}

bool is_reference_heading(std::string_view line) {
  // "7. REFERENCES:" loses its colon, then "7. ", and is compared as "references". The whole
  // remainder must match, so a sentence that merely mentions references does not count.
  std::string_view form = text::trim_unicode_space(line);
  while (form.ends_with(':')) form.remove_suffix(1);
  // Removing the colon of "References :" leaves a space at the end, which would spoil the
  // comparison.
  form = text::trim_unicode_space(form);
  while (!form.empty() && (text::is_ascii_digit(form.front()) || form.front() == ' ' || form.front() == '.'))
    form.remove_prefix(1);
  if (form.empty()) return false;
  bool ascii = std::all_of(form.begin(), form.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Checked before lower-casing, so long body lines cost no copy.
    if (form.size() > kLongestHeading) return false;
    std::string lower = text::ascii_lower(form);
    return std::find(kReferenceHeadings.begin(), kReferenceHeadings.end(), lower) != kReferenceHeadings.end();
  }
  // Every character lower-cases to at least one, so a form of more
  // characters than the longest heading cannot be one.
  if (text::utf8_char_count(form) > kLongestHeading) return false;
  std::string lower = text::unicode_lower(form);
  return std::find(kReferenceHeadings.begin(), kReferenceHeadings.end(), lower) != kReferenceHeadings.end();
}

IdOutcome identify_from_pdf(const pdf::PdfText& text) {
  if (auto o = resolve_candidates(scan_ids_in_texts(text.info), IdSource::info())) return *o;
  if (text.xmp) {
    // The packet is never taken as one bare arXiv id, unlike an Info string, which may consist of
    // nothing else.
    if (auto o = resolve_candidates(scan_ids_in_text(*text.xmp, false), IdSource::xmp())) return *o;
  }

  std::unordered_map<std::string, Scored> table;
  std::string buffer;
  for (const pdf::PageText& page : text.pages) {
    bool stopped = page_body(page.text, buffer);
    auto take = [&](std::vector<IdCandidate> found) {
      for (IdCandidate& c : found) {
        uint32_t weight = page_weight(c.strength, page.page);
        std::string key = identifier_text(c.kind, c.value);
        auto [it, fresh] = table.try_emplace(std::move(key));
        // Only a strictly greater weight replaces an entry, so among equal finds the earliest page
        // stays as the source.
        if (fresh || weight > it->second.score)
          it->second = Scored{weight, Identifier{c.kind, std::move(c.value), IdSource::on_page(page.page)}};
      }
    };
    take(scan_arxiv_ids(buffer));
    take(scan_dois(buffer));
    // The lines above the heading have been scanned by now; pages after it would yield the ids of
    // cited papers.
    if (stopped) break;
  }

  if (table.empty()) return IdOutcome::unidentified();
  uint32_t best = 0;
  for (const auto& [key, s] : table) best = std::max(best, s.score);
  std::vector<Identifier> winners;
  for (auto& [key, s] : table)
    if (s.score == best) winners.push_back(std::move(s.id));
  if (winners.size() == 1) return IdOutcome::matched(std::move(winners.front()));
  // The table is walked in no particular order, so tied winners need sorting to give the same
  // outcome each time.
  std::sort(winners.begin(), winners.end(),
            [](const Identifier& a, const Identifier& b) { return identifier_order(a, b) < 0; });
  return IdOutcome::ambiguous(std::move(winners));
}

// ---------------------------------------------------------------- the file

Result<std::string, FileError> read_pdf_bytes(Fd file, uint64_t max_pdf_bytes, uint64_t reserve) {
  // The descriptor may have been read already, and its offset can stand anywhere.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(FileError::from_errno(errno));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min(reserve, max_pdf_bytes + 1)));
  // One byte past the limit lets the caller tell a file of exactly the limit from a longer one. At
  // UINT64_MAX the sum would wrap to 0 and nothing would be read.
  const uint64_t cap = max_pdf_bytes == UINT64_MAX ? max_pdf_bytes : max_pdf_bytes + 1;
  constexpr size_t kPiece = 65'536;
  while (bytes.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, cap - bytes.size()));
    size_t at = bytes.size();
    bytes.resize(at + want);
    ssize_t n = ::read(file.get(), bytes.data() + at, want);
    if (n < 0) {
      // Drops the unfilled piece before a retry, so no zero bytes stay in the result.
      bytes.resize(at);
      if (errno == EINTR) continue;
      return fail(FileError::from_errno(errno));
    }
    bytes.resize(at + static_cast<size_t>(n));
    // Zero means the end of the file; a short read just goes round again.
    if (n == 0) break;
  }
  return bytes;
}

Result<PdfIdentification, FileError> identify_pdf_file(const std::filesystem::path& path,
                                                       const pdf::PdfLimits& limits,
                                                       const pdf::PdfReaderProgram& reader) {
  // Non-blocking, so a pipe put where a PDF was expected opens at once and
  // is turned away by its type instead of waiting for a writer.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(FileError::from_errno(errno));
  Fd file(raw);
  struct stat st {};
  // Asked of the open descriptor, not the path, so type, size and time belong to the file that is
  // hashed, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return fail(FileError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(FileError::not_regular_file());

  auto hash = crypto::sha256_fd_hex(file.get());
  if (!hash) {
    if (hash.error() == crypto::not_regular_file()) return fail(FileError::not_regular_file());
    // Only a system error carries an errno value that from_errno can sort into a kind.
    if (hash.error().category() == std::system_category()) return fail(FileError::from_errno(hash.error().value()));
    return fail(FileError{FileError::Kind::Other, hash.error().message()});
  }

  test_hook("identify.hashed");

  PdfIdentification result;
  result.sha256 = std::move(*hash);
  result.size = static_cast<uint64_t>(st.st_size);
  result.mtime = file_time_nanos(st.st_mtim);

  // Comes before the size checks, so an empty or oversized file with a telling name is still
  // identified.
  if (auto named = identify_from_file_name(path)) {
    result.outcome = std::move(*named);
    return result;
  }
  if (result.size == 0) {
    result.outcome = IdOutcome::could_not_read(ReadFailure::Empty);
    return result;
  }
  if (result.size > limits.max_pdf_bytes) {
    result.outcome = IdOutcome::could_not_read(ReadFailure::TooLarge);
    return result;
  }

  // Gives the descriptor away; `file` must not be used after this.
  auto bytes = read_pdf_bytes(std::move(file), limits.max_pdf_bytes,
                              std::min<uint64_t>(result.size, kFirstReservation));
  if (!bytes || bytes->size() > limits.max_pdf_bytes) {
    // A failed read, or a file that grew past the limit since it was measured.
    result.outcome = IdOutcome::could_not_read(ReadFailure::Io);
    return result;
  }
  auto text = pdf::read_pdf_with_timeout(std::move(*bytes), limits, reader);
  result.outcome = text ? identify_from_pdf(*text) : IdOutcome::could_not_read(text.error());
  return result;
}

}  // namespace mo::sync
