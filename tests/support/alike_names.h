// Names that differ on disk and read alike once made text: each invalid
// byte becomes U+FFFD, so "r\xe9sum\xe9" (Latin-1), "r\xe8sum\xe8",
// "r\x80sum\x80" (the euro sign of CP1252), "r\xffsum\xff" and a cut UTF-8
// sequence all read "r\ufffdsum\ufffd", and so does a valid name that holds
// U+FFFD itself. Generated as a table: groups of two and three, each member
// as a folder and as a file, at several depths.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace mo::testing {

struct AlikeNames {
  std::string label;               // for the test's trace
  std::vector<std::string> names;  // on disk; all read alike
  bool folders = false;            // folders (each holding a file), else files
  std::string depth;               // the folder they all sit in: "", "a/", "a/b/"
  size_t target = 0;               // the one a known file is moved into, or renamed to
};

// Every byte spelling that reads as U+FFFD where an "\xe9" would.
inline const std::vector<std::pair<std::string, std::string>>& alike_spellings() {
  static const std::vector<std::pair<std::string, std::string>> kSpellings = {
      {"Latin-1 e-acute", "\xe9"},  {"Latin-1 e-grave", "\xe8"},       {"CP1252 euro", "\x80"},
      {"an invalid byte", "\xff"},  {"a cut UTF-8 lead byte", "\xc3"}, {"U+FFFD itself", "\xef\xbf\xbd"},
  };
  return kSpellings;
}

// `stem` with `spelling` where "\xe9" would be: "r" + s + "sum" + s.
inline std::string spelled(const std::string& spelling, const std::string& ext) {
  return "R" + spelling + "sum" + spelling + ext;
}

// Pairs and triples of the spellings above, every member a target in turn,
// as folders and as files, spread over three depths.
inline std::vector<AlikeNames> alike_name_table(const std::string& file_ext) {
  const auto& sp = alike_spellings();
  const std::vector<std::vector<size_t>> groups = {{0, 1}, {0, 2}, {3, 4}, {0, 5}, {0, 1, 2}, {3, 1, 5}};
  const std::vector<std::string> depths = {"", "a/", "a/b/"};
  std::vector<AlikeNames> out;
  size_t turn = 0;
  for (const auto& g : groups)
    for (bool folders : {true, false})
      for (size_t target = 0; target < g.size(); ++target, ++turn) {
        AlikeNames a;
        a.folders = folders;
        a.depth = depths[turn % depths.size()];
        a.target = target;
        for (size_t i : g) {
          a.names.push_back(spelled(sp[i].second, folders ? "" : file_ext));
          a.label += (a.label.empty() ? "" : " / ") + sp[i].first;
        }
        a.label = fmt::format("{} {} at \"{}\", into the {}", folders ? "folders" : "files", a.label, a.depth,
                              sp[g[target]].first);
        out.push_back(std::move(a));
      }
  return out;
}

// Whether a name is valid text (the one spelling that is: U+FFFD itself).
inline bool alike_name_is_text(const std::string& name) {
  return name.find("\xef\xbf\xbd") != std::string::npos;
}

}  // namespace mo::testing
