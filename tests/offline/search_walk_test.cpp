// The search walks every match once and makes the kept rows' excerpts from
// what it saw. Its answers must be exactly those of the two-pass search it
// replaced (a helper call per matching row, then FTS5's own snippet() in a
// second match): the same rows in the same order, the same scores to the
// last bit and the same excerpts, over a library of papers shaped like real
// ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/offline/search.h"
#include "core/offline/search_two_pass.h"
#include "core/store/fts_page.h"
#include "library_fixture.h"

using namespace mo;
using offline::MarkdownSection;

namespace {

// Words with a Zipf-like use: a few in nearly every section, most rare.
// Stems that meet (network, networks, networked), case and diacritics
// (naïve, Naive), other scripts, numbers, and a word with a circled letter,
// which the search keeps as one word and the tokenizer splits in two.
const std::vector<std::string>& walk_vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"the",          "network",
                                  "of",           "learning",
                                  "model",        "and",
                                  "networks",     "graph",
                                  "we",           "data",
                                  "deep",         "neural",
                                  "training",     "results",
                                  "method",       "loss",
                                  "gradient",     "networked",
                                  "sampling",     "naïve",
                                  "Naive",        "café",
                                  "Schrödinger",  "Erdős",
                                  "über",         "λόγος",
                                  "сеть",         "神经网络",
                                  "2024",         "3.5",
                                  "tensor",       "temporal",
                                  "teacher",      "terrain",
                                  "net",          "nets",
                                  "graphⒶtheory", "state-of-the-art",
                                  "it's",         "attention",
                                  "transformer",  "kernel",
                                  "bayesian",     "inference",
                                  "convex",       "sparse",
                                  "matrix",       "spectral",
                                  "robust",       "diffusion",
                                  "protein",      "genome",
                                  "climate",      "galaxy",
                                  "lattice",      "quantum"};
    for (int i = 0; i < 150; ++i) w.push_back("term" + std::to_string(i));
    return w;
  }();
  return words;
}

class SearchWalkTest : public mo::testing::LibraryFixture {
 protected:
  std::mt19937 rng{20240611};

  const std::string& word() {
    const auto& vocab = walk_vocabulary();
    static std::discrete_distribution<size_t> pick = [&] {
      std::vector<double> weights;
      for (size_t r = 0; r < vocab.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
      return std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }();
    return vocab[pick(rng)];
  }

  // Sentences of 4 to 30 words, some with a word said twice, ended by a full
  // stop or a colon, some followed by a new line: FTS5's excerpts prefer
  // windows that start a sentence.
  std::string prose(size_t words) {
    std::string out;
    size_t in_sentence = 0;
    size_t length = 4 + rng() % 27;
    for (size_t i = 0; i < words; ++i) {
      std::string w = word();
      if (in_sentence == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 32);
      out += w;
      if (rng() % 40 == 0) out += " " + w;  // "the network network"
      if (++in_sentence == length || i + 1 == words) {
        out += rng() % 6 ? "." : ":";
        out += rng() % 5 ? " " : "\n\n";
        in_sentence = 0;
        length = 4 + rng() % 27;
      } else {
        out += rng() % 9 ? " " : ", ";
      }
    }
    return out;
  }

  void fill_library(int64_t papers) {
    const std::vector<MarkdownSection> shared = {{"Setup", "Deep graph learning on networks.", 0}};
    for (int64_t id = 1; id <= papers; ++id) {
      std::string title = "Paper " + std::to_string(id) + ": " + prose(3 + rng() % 8);
      if (id % 9) put_paper(id, title);  // some papers have no paper row
      std::vector<MarkdownSection> sections;
      size_t count = rng() % 9;
      uint64_t start = 0;
      for (size_t s = 0; s < count; ++s) {
        size_t words = 20 + rng() % 300;
        if (id % 17 == 0 && s == 1) words = 3000;  // a long section
        std::string heading = std::to_string(s + 1) + " " + prose(1 + rng() % 3);
        std::string body = prose(words);
        start += heading.size() + body.size();
        sections.push_back({heading, body, start});
      }
      // The same section in many papers: their rows tie on every score.
      if (id % 5 == 0) sections.push_back(shared[0]);
      ASSERT_TRUE(store::reindex_paper_fts(*db, id, title, "José Müller, Zoë Ørsted",
                                           prose(40 + rng() % 120), sections));
    }
  }

  // Both searches, whole results compared; returns the number of hits.
  size_t expect_same(const std::string& text, uint64_t limit) {
    SCOPED_TRACE(::testing::Message() << "search '" << text << "' limit " << limit);
    auto before = offline::offline_search_two_pass_blocking(*db, text, limit);
    auto now = offline::offline_search_blocking(*db, text, limit);
    EXPECT_TRUE(before) << before.error().display();
    EXPECT_TRUE(now) << now.error().display();
    if (!before || !now) return 0;
    EXPECT_EQ(now->size(), before->size());
    for (size_t i = 0; i < std::min(now->size(), before->size()); ++i) {
      const store::SearchHit& n = (*now)[i];
      const store::SearchHit& b = (*before)[i];
      EXPECT_EQ(n, b) << "hit " << i << ": paper " << n.paper_id << " section "
                      << n.section_index.value_or(-1) << " rank " << n.rank << " snippet "
                      << n.snippet << "\n was: paper " << b.paper_id << " section "
                      << b.section_index.value_or(-1) << " rank " << b.rank << " snippet "
                      << b.snippet;
      // Equal doubles, bit for bit.
      EXPECT_EQ(std::memcmp(&n.rank, &b.rank, sizeof(double)), 0) << "hit " << i;
    }
    return now->size();
  }
};

TEST_F(SearchWalkTest, ATableOfQueriesAnswersAsTheTwoPassSearch) {
  fill_library(240);
  // Two phrases of different lengths at one place, far into a section: the
  // excerpt's window is placed by the later one.
  std::string filler;
  for (int i = 0; i < 100; ++i) filler += "filler ";
  put_paper(1000, "Far matches");
  ASSERT_TRUE(store::reindex_paper_fts(
      *db, 1000, "Far matches", "A. Writer", "None here.",
      std::vector<MarkdownSection>{{"Body", filler + "quartz x y quartzⒶprism " + filler, 0}}));
  // Blanks of every kind before sentences, and a NUL byte, which ends what
  // an excerpt copies of the piece it is in.
  std::string odd = "Quartz first.\tquartz after a tab:\r\nquartz after a line. ";
  odd += std::string("quartz\0hidden quartz ", 22) + filler + " quartz.";
  ASSERT_TRUE(store::reindex_paper_fts(*db, 1001, "Odd blanks", "A. Writer", "None.",
                                       std::vector<MarkdownSection>{{"Body", odd, 0}}));
  struct Case {
    std::string text;
    bool hits;
  };
  const Case cases[] = {
      {"network", true},              // one common word (and its stems)
      {"deep neural network", true},  // several words
      {"netw", true},                 // a prefix
      {"ne", true},                   // two letters
      {"te", true},
      {"\"graph learning\"", true},  // a phrase, as typed: two words
      {"graphⒶtheory", true},        // one word the tokenizer makes a phrase of
      {"graph theo", true},
      {"network networks", true},    // two words matching at the same places
      {"graphⒶtheory graph", true},  // two phrases of different lengths there
      {"graph graphⒶtheory", true},
      {"quartz quartzⒶprism", true},
      {"quartz", true},
      {"hidden", true},
      {"NAIVE Cafe", true},  // case and diacritics
      {"神经网络", true},
      {"сеть λόγος", true},
      {"Schrödinger", true},  // a rare word
      {"term149", true},
      {"zebra", false},  // none
      {"deep zebra", false},
      {"Ⓐ", false},  // a word the tokenizer keeps nothing of
      {"network Ⓐ", true},
      {"Paper 17", true},
  };
  // Each row's places read from its position list's bytes, then through
  // FTS5's own iterator (the way a walk goes once the two disagree).
  for (bool through_fts5 : {false, true}) {
    SCOPED_TRACE(through_fts5 ? "places through FTS5" : "places from the lists' bytes");
    store::FtsMatchPage::read_places_through_fts5(through_fts5);
    for (const Case& c : cases)
      for (uint64_t limit : {1, 20, 100}) {
        size_t hits = expect_same(c.text, limit);
        EXPECT_EQ(hits > 0, c.hits) << c.text;
      }
    // Reading the bytes never disagreed with FTS5 (which would have made
    // the walks go through FTS5 and hidden a misreading from the answers).
    EXPECT_EQ(store::FtsMatchPage::places_read_through_fts5(), through_fts5);
  }
  store::FtsMatchPage::read_places_through_fts5(false);
}

TEST_F(SearchWalkTest, RandomQueriesAnswerAsTheTwoPassSearch) {
  fill_library(240);
  std::mt19937 pick(7);
  const auto& vocab = walk_vocabulary();
  const char* separators[] = {" ", "  ", "-", ", ", " \"", "\" ", " OR ", " NOT ", ":"};
  const uint64_t limits[] = {1, 3, 20, 20, 20, 100};
  size_t answered = 0;
  for (int q = 0; q < 200; ++q) {
    std::string text;
    const size_t words = 1 + pick() % 3;
    for (size_t w = 0; w < words; ++w) {
      if (w) text += separators[pick() % std::size(separators)];
      // Common words more often than rare ones.
      std::string one =
          vocab[std::min<size_t>(vocab.size() - 1, pick() % 12 + pick() % 40 * (pick() % 3))];
      // The last word is often cut short, as while typing.
      if (w + 1 == words && pick() % 3 == 0 && one.size() > 2)
        one.resize(1 + pick() % (one.size() - 1));
      text += one;
    }
    if (expect_same(text, limits[pick() % std::size(limits)]) > 0) ++answered;
  }
  // Most of them found something: the comparison was about real hits.
  EXPECT_GT(answered, 120u);
  EXPECT_FALSE(store::FtsMatchPage::places_read_through_fts5());
}

}  // namespace
