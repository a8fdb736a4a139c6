/*
 * Decides from an update manifest's JSON text whether it offers this program a newer build.
 * evaluate_manifest leads: it bounds the size, has read_manifest turn the text into a Manifest
 * through the field tables, compares versions, then picks the entry for the first platform key
 * that matches. Versions are parsed strictly into SemVer and ordered by compare_versions, which
 * also ranks build metadata. Each way out is a ManifestVerdict, so bad input ends as Invalid with
 * a text.
 */
#include "shell/update/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/api/record_reading.h"
#include "core/base/text.h"
#include "core/base/url.h"

namespace mo::shell::update {

namespace {

// Plain ASCII digits only, whatever the locale; an empty string is not a number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Takes "0" and "10" but refuses "", "01" and "+1". The digit test comes first, so the number
// parser never sees a sign or a space.
std::optional<uint64_t> parse_core_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return text::parse_u64_strict(s);
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; pre-release numbers
// may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_no_zeros) {
  std::vector<std::string> out;
  for (std::string_view part : text::split_any(s, ".")) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    // Touches only parts made wholly of digits: "01" is refused, while "0" and "0a" pass.
    if (numeric_no_zeros && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// compare() promises only the sign of its result, so it is brought down to -1, 0 or 1 here.
int sign(int v) { return (v > 0) - (v < 0); }

// Digits-only identifiers as numbers of any length: more significant digits
// is larger, equal lengths compare digit by digit.
int compare_digit_strings(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// Walks both lists in step, and the first difference decides. Digits-only parts compare as numbers
// and rank below parts with letters; if one list runs out first, it is the lower. So rc.2 is below
// rc.10, because "2" has fewer digits, and rc is below rc.1.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        bool ignore_leading_zeros) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = is_digits(a[i]);
    const bool bn = is_digits(b[i]);
    int c = 0;
    if (an && bn) {
      std::string_view av = a[i];
      std::string_view bv = b[i];
      if (ignore_leading_zeros) {
        // For a part of zeros only, the search gives npos and min() turns that into the length,
        // leaving an empty string. "0" and "00" then tie as numbers, and the zero counts 1 and 2
        // put "0" below.
        const size_t az = std::min(av.find_first_not_of('0'), av.size());
        const size_t bz = std::min(bv.find_first_not_of('0'), bv.size());
        c = compare_digit_strings(av.substr(az), bv.substr(bz));
        // Equal values: the one written with fewer leading zeros is below.
        if (c == 0 && az != bz) c = az < bz ? -1 : 1;
      } else {
        c = compare_digit_strings(av, bv);
      }
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = sign(a[i].compare(b[i]));
    }
    if (c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

using api::detail::FieldSpec;
using json::JResult;
using json::Reader;

JResult<Unit> read_schema(Reader& r, uint32_t& out) {
  // Read at 64 bits first, so that 4294967296 is reported as out of range instead of wrapping to 0
  // in the cast.
  MO_TRY_ASSIGN(uint64_t v, r.read_u64());
  if (v > std::numeric_limits<uint32_t>::max())
    return fail(r.error_here(fmt::format("invalid value: integer `{}`, expected u32", v)));
  out = static_cast<uint32_t>(v);
  return Unit{};
}

const std::array<FieldSpec<PlatformEntry>, 2> kPlatformFields{
    MO_RECORD_FIELD(PlatformEntry, url),
    MO_RECORD_FIELD(PlatformEntry, signature),
};

const std::array<FieldSpec<FileEntry>, 6> kFileFields{
    MO_RECORD_FIELD(FileEntry, platform), MO_RECORD_FIELD(FileEntry, kind),
    MO_RECORD_FIELD(FileEntry, name),     MO_RECORD_FIELD(FileEntry, url),
    MO_RECORD_FIELD(FileEntry, size),     MO_RECORD_FIELD(FileEntry, sha256),
};

JResult<Unit> read_platforms(Reader& r, std::map<std::string, PlatformEntry>& out) {
  MO_TRY(r.begin_object("a map"));
  out.clear();
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    MO_TRY_ASSIGN(PlatformEntry entry,
                  api::detail::read_complete_record(r, "struct PlatformEntry", kPlatformFields));
    // If a platform key appears twice, the later entry replaces the earlier one.
    out.insert_or_assign(std::move(*key), std::move(entry));
  }
  return Unit{};
}

JResult<Unit> read_files(Reader& r, std::vector<FileEntry>& out) {
  return api::detail::read_list(r, out, [](Reader& rr) {
    return api::detail::read_complete_record(rr, "struct FileEntry", kFileFields);
  });
}

// kManifestRequired is matched to this table by index, so a field added or moved here needs the
// same change there.
const std::array<FieldSpec<Manifest>, 6> kManifestFields{
    MO_RECORD_FIELD(Manifest, version),
    MO_RECORD_FIELD(Manifest, notes),
    MO_RECORD_FIELD(Manifest, pub_date),
    FieldSpec<Manifest>{"platforms", [](Reader& r, Manifest& m) { return read_platforms(r, m.platforms); }},
    FieldSpec<Manifest>{"schema", [](Reader& r, Manifest& m) { return read_schema(r, m.schema); }},
    FieldSpec<Manifest>{"files", [](Reader& r, Manifest& m) { return read_files(r, m.files); }},
};
// version, pub_date and platforms; the others have defaults.
constexpr std::array<bool, 6> kManifestRequired{true, false, true, true, false, false};

}  // namespace

// Removes every leading lower-case v, so "vv1.2.3" becomes "1.2.3"; a capital V stays and makes
// parse_version fail.
std::string_view strip_version_prefix(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::optional<SemVer> parse_version(std::string_view text) {
  text = strip_version_prefix(text);
  SemVer v;
  // The build part is cut off first because it may itself contain '-'. "v1.2.3-rc.1+b-7" gives
  // build b-7, then pre-release rc and 1, then the numbers 1, 2 and 3. Looking for the dash first
  // would split a version such as 1.2.3+b-7 in the wrong place.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    // Leading zeros are allowed in build identifiers, which is why compare_versions passes true
    // for them and false for the pre-release.
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto parts = text::split_any(text, ".");
  if (parts.size() != 3) return std::nullopt;
  const auto major = parse_core_number(parts[0]);
  const auto minor = parse_core_number(parts[1]);
  const auto patch = parse_core_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The three numbers decide first, then the pre-release, then the build. An empty pre-release ranks
// higher but an empty build ranks lower: 1.0.0-rc < 1.0.0 < 1.0.0+1. Semantic Versioning itself
// gives build metadata no rank, so two builds of one release differ here where they would tie
// there.
int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build, true);
}

// False also when either text is not a version, so a false answer alone does not show that the
// offered one is older.
bool is_newer_version(std::string_view current, std::string_view offered) {
  const auto c = parse_version(current);
  const auto o = parse_version(offered);
  return c && o && compare_versions(*o, *c) > 0;
}

json::JResult<Manifest> read_manifest(std::string_view text) {
  Reader r(text);
  Manifest m;
  MO_TRY(r.begin_object("struct Manifest"));
  MO_TRY_ASSIGN(auto seen, api::detail::read_record_members(r, m, kManifestFields));
  // `seen` follows the order of kManifestFields. The first required field that is absent is named
  // in the error; the optional ones keep the defaults of Manifest.
  for (size_t i = 0; i < seen.size(); ++i)
    if (kManifestRequired[i] && !seen[i])
      return fail(r.error_here(fmt::format("missing field `{}`", kManifestFields[i].name)));
  MO_TRY(r.finish());
  return m;
}

// The architecture is fixed when the program is compiled, not asked of the running machine. An
// x86-64 build gives "linux-x86_64-appimage".
std::string appimage_platform_key() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "i686";
#elif defined(__arm__)
  constexpr std::string_view arch = "armv7";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("linux-{}-appimage", arch);
}

// The verdict's text depends on its kind: an error message for Invalid, the offered version for
// NoBuild and Offer, and nothing for NotNewer. Only Offer carries a platform entry.
ManifestVerdict evaluate_manifest(std::string_view text, std::string_view current_version,
                                  std::span<const std::string> platform_keys) {
  using Kind = ManifestVerdict::Kind;
  // Tested before parsing, so an oversized text costs no parsing work.
  if (text.size() > kManifestMaxBytes) return {Kind::Invalid, "the update manifest is too large", {}};
  auto manifest = read_manifest(text);
  if (!manifest)
    return {Kind::Invalid, fmt::format("the update manifest is not valid: {}", manifest.error().display()), {}};
  // Tested on its own because is_newer_version would answer false for a malformed version, and the
  // manifest would pass as merely not newer.
  if (!parse_version(manifest->version))
    return {Kind::Invalid,
            fmt::format("the update manifest's version `{}` is not a version", manifest->version),
            {}};
  if (!is_newer_version(current_version, manifest->version)) return {Kind::NotNewer, {}, {}};
  const PlatformEntry* entry = nullptr;
  // The order of the keys is the order of preference. The first key found is final: if its entry
  // is incomplete the verdict is Invalid, and later keys are not tried.
  for (const std::string& key : platform_keys) {
    if (auto it = manifest->platforms.find(key); it != manifest->platforms.end()) {
      entry = &it->second;
      break;
    }
  }
  if (!entry) return {Kind::NoBuild, manifest->version, {}};
  // The signature is only required to be more than blank space here; it is not checked against any
  // file.
  if (!url::parse(entry->url) || text::trim_unicode_space(entry->signature).empty())
    return {Kind::Invalid, "the update manifest's entry for this platform is incomplete", {}};
  // The entry is copied into the verdict, as the pointer leads into the local manifest, which ends
  // with this call.
  return {Kind::Offer, manifest->version, *entry};
}

}  // namespace mo::shell::update
