/*
 * Writes a PDF record as compact JSON and reads it back strictly. Enumerations go through the text
 * tables below in both directions: a value's number is its index in the table, so writer and
 * reader share one spelling. Variants that carry data are objects with one key, the rest are plain
 * strings, and the readers peek at the next value to tell the forms apart. Reading makes one pass
 * over the object, handing known keys to read_field, and checks for missing fields after the last
 * key; the first error ends it and no partial record is returned.
 */
#include "core/sync/pdf_record.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace mo::sync {

namespace {

// Each table must list its texts in the order of its enumeration, since they are indexed by the
// cast value and read back by casting the index: PdfState::Added is 3 and gives "added".
constexpr std::array<std::string_view, 7> kStateTexts = {
    "matched", "queued", "preparing_text", "added", "failed", "needs_help", "ignored"};
constexpr std::array<std::string_view, 7> kFailureTexts = {
    "empty", "too_large", "not_pdf", "encrypted", "malformed", "timed_out", "io"};
constexpr std::array<std::string_view, 2> kKindTexts = {"arxiv", "doi"};
// "page" keeps its place although source_json writes that kind as an object: read_source needs the
// index to recognise the bare word and refuse it.
constexpr std::array<std::string_view, 4> kSourceTexts = {"file_name", "info", "xmp", "page"};
constexpr std::array<std::string_view, 3> kWhyTexts = {"unidentified", "ambiguous",
                                                       "could_not_read"};

using json::enum_index;
using json::unknown_variant;

// ---------------------------------------------------------------- writing

json::OrderedJson source_json(const IdSource& s) {
  // A page source carries its number and becomes {"page":2}; the other kinds have no data beyond
  // their name.
  if (s.kind == IdSource::Kind::Page) {
    json::OrderedJson o = json::OrderedJson::object();
    o["page"] = s.page;
    return o;
  }
  return std::string(kSourceTexts[static_cast<size_t>(s.kind)]);
}

json::OrderedJson why_json(const NeedsHelpWhy& w) {
  if (w.kind == NeedsHelpWhy::Kind::CouldNotRead) {
    json::OrderedJson o = json::OrderedJson::object();
    o["could_not_read"] = std::string(read_failure_text(w.failure));
    return o;
  }
  return std::string(kWhyTexts[static_cast<size_t>(w.kind)]);
}

// ---------------------------------------------------------------- reading

using json::JResult;
using json::Kind;
using json::Reader;

// An enumeration text of `texts`, as its index.
template <size_t N>
JResult<size_t> read_enum(Reader& r, const std::array<std::string_view, N>& texts) {
  MO_TRY_ASSIGN(std::string t, r.read_string());
  auto i = enum_index(texts, t);
  if (!i) return fail(r.error_here(unknown_variant(t, texts)));
  return *i;
}

// The one key of a variant written as {"name": value}; the value is read by
// `read_value`, then the object must close.
template <class F>
JResult<Unit> read_single_key_object(Reader& r, std::string_view what, std::string_view name,
                                     F&& read_value) {
  MO_TRY(r.begin_object(what));
  MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
  if (!key) return fail(r.error_here(fmt::format("invalid length 0, expected {}", what)));
  if (*key != name) return fail(r.error_here(fmt::format("unknown variant `{}`, expected `{}`", *key, name)));
  MO_TRY(read_value(r));
  // There must be no further key: {"page":1,"x":2} fails here, and so does a repeated "page".
  MO_TRY_ASSIGN(std::optional<std::string> extra, r.next_key());
  if (extra) return fail(r.error_here(fmt::format("invalid length 2, expected {} with a single key", what)));
  return Unit{};
}

JResult<IdSource> read_source(Reader& r) {
  MO_TRY_ASSIGN(Kind k, r.peek());
  if (k == Kind::Object) {
    // Page 0 is a placeholder that the callback overwrites; if the callback fails, MO_TRY returns
    // before s is used.
    IdSource s = IdSource::on_page(0);
    MO_TRY(read_single_key_object(r, "enum IdSource", "page", [&](Reader& rr) -> JResult<Unit> {
      MO_TRY_ASSIGN(uint64_t n, rr.read_u64());
      // Checked before the cast, which would otherwise turn 4294967296 into page 0.
      if (n > std::numeric_limits<uint32_t>::max())
        return fail(rr.error_here(fmt::format("invalid value: integer `{}`, expected u32", n)));
      s.page = static_cast<uint32_t>(n);
      return Unit{};
    }));
    return s;
  }
  MO_TRY_ASSIGN(size_t i, read_enum(r, kSourceTexts));
  // The bare text "page" is in the table and gets past read_enum, but it does not tell which page,
  // so it is refused.
  if (i == static_cast<size_t>(IdSource::Kind::Page))
    return fail(r.error_here("invalid type: unit variant `page`, expected newtype variant"));
  return IdSource{static_cast<IdSource::Kind>(i), 0};
}

JResult<Identifier> read_identifier(Reader& r) {
  MO_TRY(r.begin_object("struct Identifier"));
  Identifier id;
  bool seen[3] = {false, false, false};
  static constexpr std::array<std::string_view, 3> kKeys = {"kind", "value", "source"};
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    auto i = enum_index(kKeys, *key);
    // The value of an unknown key has to be consumed as well, or the reader would not stand at the
    // next key.
    if (!i) {
      MO_TRY(r.skip_value());
      continue;
    }
    if (seen[*i]) return fail(r.duplicate_field(*key));
    seen[*i] = true;
    // The case numbers are positions in kKeys, with "source" as the default; reordering the keys
    // means reordering the cases.
    switch (*i) {
      case 0: {
        MO_TRY_ASSIGN(size_t k, read_enum(r, kKindTexts));
        id.kind = static_cast<IdKind>(k);
        break;
      }
      case 1: {
        MO_TRY_ASSIGN(id.value, r.read_string());
        break;
      }
      default: {
        MO_TRY_ASSIGN(id.source, read_source(r));
        break;
      }
    }
  }
  // All three are required, and the first one missing in kKeys order is the one named.
  for (size_t i = 0; i < kKeys.size(); ++i)
    if (!seen[i]) return fail(r.error_here(fmt::format("missing field `{}`", kKeys[i])));
  return id;
}

// The record's keys in field order.
enum Field : size_t { State, Ident, Source, Candidates, Why, Detail, PaperId, Manual, Sent, Waiting };
// Same order as Field: deserialize_pdf_record casts an index found here to Field, and looks up the
// names of missing fields by it.
constexpr std::array<std::string_view, 10> kFields = {
    "state", "ident", "source", "candidates", "why", "detail", "paper_id", "manual", "sent", "waiting"};

JResult<Unit> read_field(Reader& r, Field f, PdfRecord& out) {
  switch (f) {
    case State: {
      MO_TRY_ASSIGN(size_t s, read_enum(r, kStateTexts));
      out.state = static_cast<PdfState>(s);
      return Unit{};
    }
    case Ident: {
      MO_TRY_ASSIGN(out.ident, r.read_opt_string());
      return Unit{};
    }
    case Detail: {
      MO_TRY_ASSIGN(out.detail, r.read_opt_string());
      return Unit{};
    }
    case Source: {
      // Null has to be told apart first, since read_source takes an object or a string.
      MO_TRY_ASSIGN(Kind k, r.peek());
      if (k == Kind::Null) {
        MO_TRY(r.read_null("enum IdSource"));
        out.source.reset();
        return Unit{};
      }
      MO_TRY_ASSIGN(out.source, read_source(r));
      return Unit{};
    }
    case Candidates: {
      MO_TRY(r.begin_array("a sequence"));
      for (;;) {
        MO_TRY_ASSIGN(bool more, r.next_element());
        if (!more) break;
        MO_TRY_ASSIGN(Identifier id, read_identifier(r));
        out.candidates.push_back(std::move(id));
      }
      return Unit{};
    }
    case Why: {
      MO_TRY_ASSIGN(out.why, deserialize_needs_help_why(r));
      return Unit{};
    }
    case PaperId: {
      MO_TRY_ASSIGN(out.paper_id, r.read_opt_i64());
      return Unit{};
    }
    case Manual: {
      MO_TRY_ASSIGN(out.manual, r.read_bool());
      return Unit{};
    }
    case Sent: {
      MO_TRY_ASSIGN(out.sent, r.read_bool());
      return Unit{};
    }
    case Waiting: {
      MO_TRY_ASSIGN(out.waiting, r.read_bool());
      return Unit{};
    }
  }
  return Unit{};
}

}  // namespace

std::string_view id_kind_text(IdKind k) { return kKindTexts[static_cast<size_t>(k)]; }
std::string_view pdf_state_text(PdfState s) { return kStateTexts[static_cast<size_t>(s)]; }
std::string_view read_failure_text(ReadFailure f) { return kFailureTexts[static_cast<size_t>(f)]; }

void serialize_pdf_state(json::OrderedJson& object, std::string_view key, PdfState s) {
  object[std::string(key)] = std::string(pdf_state_text(s));
}

// Takes the bare text, without JSON quotes, so its error carries no position, unlike those of the
// readers above.
Result<PdfState, std::string> deserialize_pdf_state(std::string_view text) {
  auto i = enum_index(kStateTexts, text);
  if (!i) return fail(unknown_variant(text, kStateTexts));
  return static_cast<PdfState>(*i);
}

json::OrderedJson identifier_json(const Identifier& id) {
  json::OrderedJson c = json::OrderedJson::object();
  c["kind"] = std::string(id_kind_text(id.kind));
  c["value"] = id.value;
  c["source"] = source_json(id.source);
  return c;
}

std::string serialize_pdf_record(const PdfRecord& r) {
  json::OrderedJson j = json::OrderedJson::object();
  serialize_pdf_state(j, "state", r.state);
  j["ident"] = json::nullable(r.ident);
  j["source"] = r.source ? source_json(*r.source) : json::OrderedJson(nullptr);
  json::OrderedJson candidates = json::OrderedJson::array();
  for (const Identifier& id : r.candidates) candidates.push_back(identifier_json(id));
  j["candidates"] = std::move(candidates);
  j["why"] = r.why ? why_json(*r.why) : json::OrderedJson(nullptr);
  j["detail"] = json::nullable(r.detail);
  j["paper_id"] = json::nullable(r.paper_id);
  j["manual"] = r.manual;
  j["sent"] = r.sent;
  j["waiting"] = r.waiting;
  return json::to_compact(j);
}

json::JResult<std::optional<NeedsHelpWhy>> deserialize_needs_help_why(json::Reader& r) {
  MO_TRY_ASSIGN(Kind k, r.peek());
  if (k == Kind::Null) {
    MO_TRY(r.read_null("enum NeedsHelpWhy"));
    return std::optional<NeedsHelpWhy>();
  }
  if (k == Kind::Object) {
    // Io is a starting value that the callback replaces before it is used.
    ReadFailure failure = ReadFailure::Io;
    MO_TRY(read_single_key_object(r, "enum NeedsHelpWhy", "could_not_read",
                                  [&](Reader& rr) -> JResult<Unit> {
                                    MO_TRY_ASSIGN(size_t f, read_enum(rr, kFailureTexts));
                                    failure = static_cast<ReadFailure>(f);
                                    return Unit{};
                                  }));
    return std::optional<NeedsHelpWhy>(NeedsHelpWhy::could_not_read(failure));
  }
  MO_TRY_ASSIGN(size_t i, read_enum(r, kWhyTexts));
  auto kind = static_cast<NeedsHelpWhy::Kind>(i);
  // A bare "could_not_read" lacks the failure it must carry, so it is refused like a bare "page".
  if (kind == NeedsHelpWhy::Kind::CouldNotRead)
    return fail(r.error_here("invalid type: unit variant `could_not_read`, expected newtype variant"));
  // Io is filler for the two kinds without a failure; operator== leaves it out of the comparison
  // for them.
  return std::optional<NeedsHelpWhy>(NeedsHelpWhy{kind, ReadFailure::Io});
}

json::JResult<PdfRecord> deserialize_pdf_record(std::string_view text) {
  Reader r(text);
  MO_TRY(r.begin_object("struct PdfRecord"));
  PdfRecord out;
  std::array<bool, kFields.size()> seen{};
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    auto i = enum_index(kFields, *key);
    if (!i) {
      MO_TRY(r.skip_value());
      continue;
    }
    // Checked before the value is read: read_field appends to candidates, so a second list would
    // be added to the first.
    if (seen[*i]) return fail(r.duplicate_field(*key));
    seen[*i] = true;
    MO_TRY(read_field(r, static_cast<Field>(*i), out));
  }
  // The five optional fields may be missing and stay empty, as if they had been null; those
  // without an absent form must be present.
  for (Field f : {State, Candidates, Manual, Sent, Waiting})
    if (!seen[f]) return fail(r.error_here(fmt::format("missing field `{}`", kFields[f])));
  // Comes last, so that text after a complete object still fails the read.
  MO_TRY(r.finish());
  return out;
}

}  // namespace mo::sync
