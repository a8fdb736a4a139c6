/*
 * Checks how arXiv identifiers and DOIs are normalized, found in running text, written out and
 * ordered. Most tests walk a table of literal inputs and compare exact results; scan results are
 * first flattened to one string by show, so order, duplicates and strength are compared too. The
 * randomized test chains two references: trim_by_walking predicts what normalize_doi returns, and
 * normalize_doi applied to cut-out pieces then predicts what scan_dois returns. Random inputs come
 * from fixed seeds, so a failing input comes back on the next run. The only process-wide state
 * changed is ICU's default locale, which its test puts back.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "core/sync/ids.h"

using namespace mo::sync;

namespace {

using Maybe = std::optional<std::string>;

// Rows come in pairs around each limit. The digits after the dot depend on the first four: 1412
// takes four and 1501 takes five, so 1412.12345 and 1501.1234 both fail. The dotted form passes at
// 0704 and 4912 but not at 0703 or 5001, while the slash form passes at 0712 and fails at 0801.
// Letter case is ignored in the arXiv mark and the version letter, but not in the file suffix:
// ".pdf" is dropped and ".Pdf" makes the input fail.
TEST(Ids, NormalizingArxivIds) {
  struct Case {
    std::string input;
    Maybe expect;
  };
  const Case cases[] = {
      {"  arXiv: 2301.01234v3.pdf ", "2301.01234"},
      {"ARXIV:hep-th/9108001v2", "hep-th/9108001"},
      {"Math.GT/0309136", "math.gt/0309136"},
      {"\u3000arXiv:\u00a02301.01234\u2003", "2301.01234"},  // Unicode white space
      {"arxiv:2301.01234", "2301.01234"},                     // an identifier text
      {"2301.01234V12", "2301.01234"},
      {"1412.1234", "1412.1234"},
      {"1412.12345", std::nullopt},
      {"1501.1234", std::nullopt},
      {"1501.12345", "1501.12345"},
      {"0703.1234", std::nullopt},
      {"0704.0001", "0704.0001"},
      {"4912.12345", "4912.12345"},
      {"5001.12345", std::nullopt},
      {"2313.01234", std::nullopt},
      {"2301.00000", std::nullopt},
      {"hep-th/0801001", std::nullopt},
      {"hep-th/9113001", std::nullopt},
      {"hep-th/9108000", std::nullopt},
      {"abcd-ph/9108001", std::nullopt},
      {"hep-th/0712001", "hep-th/0712001"},
      {"HEP-TH.XY/9108001", "hep-th.xy/9108001"},
      {"math.G/0309136", std::nullopt},
      {"math.GTX/0309136", std::nullopt},
      {"hep-th/910800", std::nullopt},
      {"2301.01234.Pdf", std::nullopt},
      {"2301.01234v1234", std::nullopt},
      {"2301.01234v1v2", std::nullopt},
      {"v123", std::nullopt},
      {"2301.01234\u00e9", std::nullopt},
      {"arXiv:" + std::string(35, ' ') + "2301.01234", "2301.01234"},
      {"2301.01234" + std::string(31, 'x'), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_arxiv_id(c.input), c.expect) << c.input;
}

// Trailing punctuation goes first and the remainder is judged afterwards, so "10.1234/." fails
// because nothing is left behind the slash. Brackets are counted per kind, without regard to
// nesting: "a{(b})" stays whole because each kind has one opener and one closer, while "a[b]]}"
// loses its last two characters.
TEST(Ids, NormalizingDois) {
  // The prefix has 8 bytes and the suffix 192, which makes exactly 200, the longest accepted
  // result. The rows using it show that the limit applies after trimming: four trailing marks do
  // no harm, one more letter does.
  const std::string s200 = "10.1234/" + std::string(192, 'a');
  struct Case {
    std::string input;
    Maybe expect;
  };
  const Case cases[] = {
      {"  DOI:10.1234/Abc-Def.  ", "10.1234/abc-def"},
      {"doi: 10.1234/xyz", "10.1234/xyz"},
      {"doi:10.1234/abc", "10.1234/abc"},  // an identifier text
      {"HTTPS://DX.DOI.ORG/10.1234/ABC", "10.1234/abc"},
      {"http://dx.doi.org/10.1234/abc", "10.1234/abc"},
      {"https://doi.org/ 10.1234/abc", "10.1234/abc"},
      {"http://doi.org/10.1234/abc", "10.1234/abc"},
      {"doi.org/10.1234/abc", "10.1234/abc"},
      {"doi:doi:10.1234/abc", std::nullopt},  // one prefix only
      {"10.1234/x(y)", "10.1234/x(y)"},
      {"10.1234/xyz)", "10.1234/xyz"},
      {"10.1234/xyz).", "10.1234/xyz"},
      {"10.1234/a(b).)", "10.1234/a(b)"},
      {"10.1234/a[b]]}", "10.1234/a[b]"},
      {"10.1234/a{(b})", "10.1234/a{(b})"},
      {"10.1234/abc\u2019\u201d;:!*>'\"", "10.1234/abc"},
      {"10.1234/ÄBC-ΣΑ", "10.1234/äbc-σα"},
      {"10.1234//a", "10.1234//a"},
      {"10.123456789/a", "10.123456789/a"},
      {"10.123/abc", std::nullopt},
      {"10.1234567890/abc", std::nullopt},
      {"10.1234.5/abc", std::nullopt},
      {"10.12a4/abc", std::nullopt},
      {"10.1234/", std::nullopt},
      {"10.1234/.", std::nullopt},
      {"10.1234/abc?x=1", std::nullopt},
      {"10.1234/abc#top", std::nullopt},
      {"10.1234/a/../b", std::nullopt},
      {"10.1234/./b", std::nullopt},
      {"10.1234/a b", std::nullopt},
      {"10.1234/a\u00a0b", std::nullopt},
      {"10.1234/a\u0085b", std::nullopt},
      {"10.1234/a\x7f", std::nullopt},
      {"11.1234/abc", std::nullopt},
      {"...)", std::nullopt},
      {"", std::nullopt},
      {s200, s200},
      {s200 + "))..", s200},
      {s200 + "a", std::nullopt},
      {"10.48550/arXiv.2301.01234", "10.48550/arxiv.2301.01234"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_doi(c.input), c.expect) << c.input;
}

TEST(Ids, DoiKeysDoNotDependOnTheUsersLocale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(normalize_doi("10.1234/TITLE-\u00c9"), "10.1234/title-\u00e9");
  // The default locale belongs to the whole process, so without this step later tests would run
  // under Turkish rules.
  icu::Locale::setDefault(before, status);
}

// Candidates keep the order in which they were found and nothing is merged. Each one ends in "; ",
// the last included, and an empty list gives an empty string.
std::string show(const std::vector<IdCandidate>& cs) {
  std::string out;
  for (const IdCandidate& c : cs)
    out += c.value + " " + std::string(id_kind_text(c.kind)) + " " + std::to_string(c.strength) + "; ";
  return out;
}

// Strength reflects the surroundings. A DOI gets 0 when bare and 1 behind a doi mark or address.
// An arXiv identifier gets 2 before a bracketed class, 1 behind a mark or address, and 0 for a
// bare slash form; a bare dotted number is not reported at all. The gap before the bracket is
// limited: a tab and a space pass, seven spaces do not.
TEST(Ids, Scanning) {
  struct Case {
    std::string text;
    std::string expect;  // "value kind strength; " per candidate
  };
  const Case cases[] = {
      {"arXiv:2301.01234v2 [cs.LG] 5 Jan 2023", "2301.01234 arxiv 2; "},
      {"arXiv: 2301.01234, and also arXiv2301.01234", "2301.01234 arxiv 1; 2301.01234 arxiv 1; "},
      {"see 2301.01234 for details", ""},
      {"Preprint 2301.01234 [hep-th]", "2301.01234 arxiv 2; "},
      {"Preprint 2301.01234\t [hep-th] and 2301.01234       [hep-th]", "2301.01234 arxiv 2; "},
      {"2301.01234 [x], 2301.01234 [cs.LG2], 2301.01234 [" + std::string(25, 'a') + "]", ""},
      {"2301.01234 [" + std::string(24, 'a') + "]", "2301.01234 arxiv 2; "},
      {"arXiv:2301.012345, arXiv:1201.12345 and arXiv:2301.01234.5", ""},
      {"arXiv:2301.01234.pdf", "2301.01234 arxiv 1; "},
      {"arxiv.2301.01234", ""},
      {"https://arxiv.org/abs/2301.01234 and arxiv.org/pdf/1501.00001v9",
       "2301.01234 arxiv 1; 1501.00001 arxiv 1; "},
      {"eprint: 0704.0001", "0704.0001 arxiv 1; "},
      {"HEP-TH/9108001", "hep-th/9108001 arxiv 0; "},
      {"arXiv:hep-th/9108001", "hep-th/9108001 arxiv 1; "},
      {"math.GT/0309136v2 [math.GT]", "math.gt/0309136 arxiv 2; "},
      {"/abs/hep-th/9108001", "hep-th/9108001 arxiv 0; "},
      {"arxiv.org/abs/hep-th/9108001", "hep-th/9108001 arxiv 1; "},
      {"x/hep-th/9108001, xhep-th/9108001 and hep-th/91080012", ""},
      {"see doi: 10.1234/abc.def, and more", "10.1234/abc.def doi 1; "},
      {"(10.1234/abc), and 10.1234/abc<br>", "10.1234/abc doi 0; 10.1234/abc doi 0; "},
      {"https://doi.org/10.1234/ABC?x and doi=10.5555/Q\"", "10.1234/abc doi 1; 10.5555/q doi 1; "},
      {"x10.1234/abc and 1.10.1234/abc", ""},
      {"doi:10.48550/arXiv.2301.01234", "2301.01234 arxiv 1; "},
      {"10.1234/abc\u00a0and more words", ""},
      {"10.1234/abc\u00a0 and more words", "10.1234/abc doi 0; "},
      {"10.1234/10.5678/x", "10.1234/10.5678/x doi 0; "},
  };
  for (const Case& c : cases) {
    std::vector<IdCandidate> found = scan_arxiv_ids(c.text);
    // DOIs are appended after all arXiv results, so expected strings follow that order and not the
    // position in the text.
    for (IdCandidate& d : scan_dois(c.text)) found.push_back(std::move(d));
    EXPECT_EQ(show(found), c.expect) << c.text;
  }
}

TEST(Ids, ScanningAWholeText) {
  EXPECT_EQ(show(scan_ids_in_text(" 2301.01234 ", true)), "2301.01234 arxiv 1; ");
  EXPECT_EQ(show(scan_ids_in_text("2301.01234", false)), "");
  // One text can yield two candidates: the whole text read as a DOI gives strength 0, then the
  // scan sees the "doi:" mark and gives 1. The flag does not suppress the first; it decides
  // whether a bare arXiv number counts, as the two calls above show.
  EXPECT_EQ(show(scan_ids_in_text("doi:10.1234/abc", false)), "10.1234/abc doi 0; 10.1234/abc doi 1; ");
  EXPECT_EQ(show(scan_ids_in_text("10.48550/arXiv.2301.01234v2", true)),
            "2301.01234 arxiv 0; 2301.01234 arxiv 0; ");
  const std::string texts[] = {"arXiv:hep-th/9108001", "  ", "2301.01234"};
  EXPECT_EQ(show(scan_ids_in_texts(texts)),
            "hep-th/9108001 arxiv 1; hep-th/9108001 arxiv 1; 2301.01234 arxiv 1; ");
}

TEST(Ids, IdentifierTextsAndOrder) {
  EXPECT_EQ(identifier_text(IdKind::Arxiv, "2301.01234"), "arxiv:2301.01234");
  EXPECT_EQ(identifier_text(IdKind::Doi, "10.1234/abc"), "doi:10.1234/abc");
  // The written form must be accepted back by the normalizers and give the same value.
  EXPECT_EQ(normalize_arxiv_id(identifier_text(IdKind::Arxiv, "hep-th/9108001")), "hep-th/9108001");
  EXPECT_EQ(normalize_doi(identifier_text(IdKind::Doi, "10.1234/abc")), "10.1234/abc");

  // Each row sorts strictly before the next.
  const Identifier sorted[] = {
      {IdKind::Arxiv, "2301.01234", IdSource::file_name()},
      {IdKind::Arxiv, "2301.01234", IdSource::info()},
      {IdKind::Arxiv, "2301.01234", IdSource::xmp()},
      {IdKind::Arxiv, "2301.01234", IdSource::on_page(2)},
      {IdKind::Arxiv, "2301.01234", IdSource::on_page(10)},
      {IdKind::Arxiv, "2301.012345", IdSource::file_name()},
      {IdKind::Arxiv, "hep-th/9108001", IdSource::file_name()},
      {IdKind::Doi, "10.1234/a", IdSource::on_page(1)},
      {IdKind::Doi, "10.1234/\u00e9", IdSource::file_name()},  // bytes above ASCII sort last
  };
  // Comparing each pair in both directions catches an order that is not antisymmetric. The rows
  // settle precedence: kind, then value, then source, with pages compared as numbers so that 2
  // comes before 10.
  for (size_t i = 0; i < std::size(sorted); ++i) {
    EXPECT_EQ(identifier_order(sorted[i], sorted[i]), std::strong_ordering::equal) << i;
    for (size_t j = i + 1; j < std::size(sorted); ++j) {
      EXPECT_EQ(identifier_order(sorted[i], sorted[j]), std::strong_ordering::less) << i << " " << j;
      EXPECT_EQ(identifier_order(sorted[j], sorted[i]), std::strong_ordering::greater) << i << " " << j;
    }
  }
}

TEST(Ids, HostileTextsEndWithTheSameResults) {
  const size_t mib = 1 << 20;
  EXPECT_TRUE(scan_ids_in_text(std::string(mib, '7'), true).empty());

  std::string marks;
  while (marks.size() < mib) marks += "arXiv:";
  EXPECT_TRUE(scan_ids_in_text(marks, true).empty());

  // One long run of DOI-like pieces: only the last 200 bytes can be a DOI.
  std::string dashes;
  while (dashes.size() < mib) dashes += "10.1234/-";
  auto found = scan_dois(dashes);
  ASSERT_EQ(found.size(), 1u);
  size_t from = dashes.size() - 200;
  // Moves forward to the next start of a 9-byte piece. The text has 1048581 bytes, so from starts
  // at 1048381, which leaves remainder 7 and moves up by 2, giving a DOI of 198 bytes. The outer
  // remainder keeps an already aligned start from skipping a whole piece.
  from += (9 - from % 9) % 9;
  EXPECT_EQ(found[0].value, dashes.substr(from));

  auto closing = scan_dois("see 10.1234/a" + std::string(mib, ')'));
  EXPECT_EQ(show(closing), "10.1234/a doi 0; ");
  // Closers are kept while they balance openers; the result must still fit.
  auto opened = scan_dois("10.1234/a" + std::string(50, '(') + std::string(mib, ')'));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].value, "10.1234/a" + std::string(50, '(') + std::string(50, ')'));
  // Balanced closers stay, so the result would need 9 + 100 + 100 = 209 bytes, over the limit of
  // 200; the case above needs only 109.
  EXPECT_TRUE(scan_dois("10.1234/a" + std::string(100, '(') + std::string(mib, ')')).empty());
  // The dots are shielded by the 100 balanced closers behind them and cannot be trimmed, so the
  // length is 509.
  EXPECT_TRUE(scan_dois("10.1234/a" + std::string(100, '(') + std::string(300, '.') +
                        std::string(mib, ')'))
                  .empty());

  std::mt19937 rng(38);
  std::string noise(mib, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  scan_ids_in_text(noise, true);  // ends, reads nothing outside the text
}

// The trimming rule of DOIs walked one character at a time, recounting
// brackets each time: slow, but plainly what the rule says.
std::string trim_by_walking(std::string t) {
  // Captures t by reference, so each count sees the string as already shortened.
  auto count = [&](char c) { return std::count(t.begin(), t.end(), c); };
  while (!t.empty()) {
    char c = t.back();
    if (std::string_view(".,;:!'\"*>").find(c) != std::string_view::npos) {
      t.pop_back();
    } else if (c == ')' || c == ']' || c == '}') {
      char open = c == ')' ? '(' : c == ']' ? '[' : '{';
      // For "a(b).)" the last closer makes two against one opener and goes, then the dot goes, and
      // the next closer balances and ends the walk at "a(b)".
      if (count(c) <= count(open)) break;
      t.pop_back();
    } else {
      break;
    }
  }
  return t;
}

TEST(Ids, TrimmingMatchesAWalkOverEveryCharacter) {
  const char alphabet[] = "()[]{}.,a/";
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string tail;
    size_t len = rng() % 40;
    // Subtracting 1 leaves out the terminating null. The alphabet has no digits or spaces, so a
    // tail can neither form a "10." nor end a run.
    for (size_t i = 0; i < len; ++i) tail += alphabet[rng() % (sizeof alphabet - 1)];
    std::string doi = "10.1234/x" + tail;
    std::string walked = trim_by_walking(doi);
    Maybe expect;
    // 8 is the length of "10.1234/", so something must remain behind the slash. Inputs have at
    // most 48 bytes, which keeps the length limit out of this comparison.
    if (walked.size() > 8) expect = walked;
    if (walked.find("/./") != std::string::npos || walked.find("/../") != std::string::npos ||
        walked.ends_with("/.") || walked.ends_with("/.."))
      expect.reset();
    ASSERT_EQ(normalize_doi(doi), expect) << doi;

    // Inside a text, every "10." of one run is judged as if cut out alone.
    std::string text = "see " + doi + "10.5555/" + tail + " and more";
    std::vector<std::string> alone;
    size_t m = 0;
    std::string_view tv(text);
    while ((m = tv.find("10.", m)) != std::string_view::npos) {
      size_t e = tv.find(' ', m);
      // A "10." right after a letter, digit or dot is the inside of a longer token, not a start.
      if (m > 0 && (tv[m - 1] == '.' || std::isalnum(static_cast<unsigned char>(tv[m - 1])))) {
        m += 3;
        continue;
      }
      if (auto v = normalize_doi(tv.substr(m, e - m))) {
        alone.push_back(*v);
        // An accepted DOI uses up its whole run, including trimmed characters, so a second "10."
        // in that run is not reported. After a refusal the search resumes just past this "10.".
        m = e;
      } else {
        m += 3;
      }
    }
    std::vector<std::string> scanned;
    for (const IdCandidate& c : scan_dois(text)) scanned.push_back(c.value);
    ASSERT_EQ(scanned, alone) << text;
  }
}

}  // namespace
