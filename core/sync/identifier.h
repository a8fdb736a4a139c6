// An identifier found for a PDF (arXiv id or DOI) and where it was found.
// Kept apart from the record's JSON so the scanners need no JSON headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mo::sync {

enum class IdKind : uint8_t { Arxiv, Doi };

// Where an identifier was found. Kinds are declared in their sort order;
// `page` counts from 1 and means something only for Kind::Page.
struct IdSource {
  enum class Kind : uint8_t { FileName, Info, Xmp, Page };
  Kind kind = Kind::FileName;
  uint32_t page = 0;

  static IdSource file_name() { return {Kind::FileName, 0}; }
  static IdSource info() { return {Kind::Info, 0}; }
  static IdSource xmp() { return {Kind::Xmp, 0}; }
  static IdSource on_page(uint32_t n) { return {Kind::Page, n}; }

  bool operator==(const IdSource& o) const {
    return kind == o.kind && (kind != Kind::Page || page == o.page);
  }
};

// `value` is the canonical value, without the "arxiv:" / "doi:" prefix.
struct Identifier {
  IdKind kind = IdKind::Arxiv;
  std::string value;
  IdSource source;
  bool operator==(const Identifier&) const = default;
};

// "arxiv" / "doi".
std::string_view id_kind_text(IdKind k);

}  // namespace mo::sync
