// Shared machinery of the record readers: typed field reads and the
// table-driven record readers (object form, array form, duplicates, extras).
// Only record sources include this: the reply records and the stored sync
// records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace mo::api::detail {

using json::JResult;
using json::Kind;
using json::Reader;
using JsonValue = json::SortedJson;
using JsonMap = std::map<std::string, JsonValue>;

// A held JSON value keeps the last of repeated keys, like any JSON object
// read as a map; its objects are held in key order.
inline JResult<JsonValue> read_json_value(Reader& r) {
  MO_TRY_ASSIGN(json::OrderedJson v, r.read_value(false));
  return JsonValue(v);
}

inline JResult<Unit> read_field(Reader& r, int64_t& v) {
  MO_TRY_ASSIGN(v, r.read_i64());
  return Unit{};
}
inline JResult<Unit> read_field(Reader& r, uint64_t& v) {
  MO_TRY_ASSIGN(v, r.read_u64());
  return Unit{};
}
inline JResult<Unit> read_field(Reader& r, bool& v) {
  MO_TRY_ASSIGN(v, r.read_bool());
  return Unit{};
}
inline JResult<Unit> read_field(Reader& r, std::string& v) {
  MO_TRY_ASSIGN(v, r.read_string());
  return Unit{};
}
inline JResult<Unit> read_field(Reader& r, std::optional<int64_t>& v) {
  MO_TRY_ASSIGN(v, r.read_opt_i64());
  return Unit{};
}
inline JResult<Unit> read_field(Reader& r, std::optional<std::string>& v) {
  MO_TRY_ASSIGN(v, r.read_opt_string());
  return Unit{};
}
inline JResult<Unit> read_field(Reader& r, JsonValue& v) {
  MO_TRY_ASSIGN(v, read_json_value(r));
  return Unit{};
}
// A map of JSON values: an object only; a repeated key keeps its last value.
inline JResult<Unit> read_field(Reader& r, JsonMap& m) {
  MO_TRY(r.begin_object("a map"));
  m.clear();
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    MO_TRY_ASSIGN(JsonValue v, read_json_value(r));
    m.insert_or_assign(std::move(*key), std::move(v));
  }
  return Unit{};
}

// A list: an array only, each element read by `elem`.
template <class T, class F>
JResult<Unit> read_list(Reader& r, std::vector<T>& out, F&& elem) {
  MO_TRY(r.begin_array("a sequence"));
  out.clear();
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    MO_TRY_ASSIGN(T v, elem(r));
    out.push_back(std::move(v));
  }
  return Unit{};
}

template <class T>
JResult<Unit> read_field(Reader& r, std::vector<T>& out) {
  return read_list(r, out, [](Reader& rr) -> JResult<T> {
    T v{};
    MO_TRY(read_field(rr, v));
    return v;
  });
}

// An optional field of any kind: null gives none, anything else the plain read.
template <class T>
JResult<Unit> read_field(Reader& r, std::optional<T>& out) {
  MO_TRY_ASSIGN(Kind k, r.peek());
  if (k == Kind::Null) {
    MO_TRY(r.read_null("a value"));
    out.reset();
    return Unit{};
  }
  T v{};
  MO_TRY(read_field(r, v));
  out = std::move(v);
  return Unit{};
}

template <class T>
struct FieldSpec {
  std::string_view name;
  JResult<Unit> (*read)(Reader&, T&);
};

// Field entry reading `member` with the matching read_field overload.
#define MO_RECORD_FIELD(Type, member) \
  ::mo::api::detail::FieldSpec<Type> { \
    #member, [](::mo::json::Reader& r, Type& t) { return ::mo::api::detail::read_field(r, t.member); } \
  }

// Field entry reading the list `member`, each element with `elem`.
#define MO_RECORD_LIST(Type, member, elem)                                                   \
  ::mo::api::detail::FieldSpec<Type> {                                                       \
    #member, [](::mo::json::Reader& r, Type& t) {                                            \
      return ::mo::api::detail::read_list(r, t.member, elem);                                \
    }                                                                                        \
  }

// Field entry storing what `reader(r)` gives into `member`.
#define MO_RECORD_FIELD_WITH(Type, member, reader)                                           \
  ::mo::api::detail::FieldSpec<Type> {                                                       \
    #member, [](::mo::json::Reader& r, Type& t) -> ::mo::json::JResult<::mo::Unit> {         \
      MO_TRY_ASSIGN(t.member, reader(r));                                                    \
      return ::mo::Unit{};                                                                   \
    }                                                                                        \
  }

// The members of an opened object into `out`: named keys through their
// field entry (a key given twice is an error), other keys kept in `extras`
// (the last of a repeated one wins) or skipped. Gives which fields were seen.
template <class T, size_t N>
JResult<std::array<bool, N>> read_record_members(Reader& r, T& out,
                                                 const std::array<FieldSpec<T>, N>& fields,
                                                 JsonMap T::*extras = nullptr) {
  std::array<bool, N> seen{};
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    size_t i = 0;
    while (i < N && fields[i].name != *key) ++i;
    if (i < N) {
      if (seen[i]) return fail(r.duplicate_field(*key));
      seen[i] = true;
      MO_TRY(fields[i].read(r, out));
    } else if (extras) {
      MO_TRY_ASSIGN(JsonValue v, read_json_value(r));
      (out.*extras).insert_or_assign(std::move(*key), std::move(v));
    } else {
      MO_TRY(r.skip_value());
    }
  }
  return seen;
}

// Reads one record named `what` ("struct Paper") at the reader's place.
// With `extras`, only the object form is accepted and unnamed keys are kept
// (the last of a repeated one wins); without, unnamed keys are skipped and
// the array form (field values in table order, missing tail empty) is accepted.
template <class T, size_t N>
JResult<T> read_record(Reader& r, std::string_view what, const std::array<FieldSpec<T>, N>& fields,
                       JsonMap T::*extras = nullptr) {
  T out{};
  Kind form = Kind::Object;
  if (extras) {
    MO_TRY(r.begin_object(what));
  } else {
    MO_TRY_ASSIGN(form, r.begin_record(what));
  }
  if (form == Kind::Array) {
    size_t i = 0;
    for (;;) {
      MO_TRY_ASSIGN(bool more, r.next_element());
      if (!more) break;
      if (i == N) return fail(r.too_many_elements(N + 1));
      MO_TRY(fields[i].read(r, out));
      ++i;
    }
    return out;
  }
  MO_TRY(read_record_members(r, out, fields, extras));
  return out;
}

// A record with no defaults: an object only, every field present exactly
// once ("missing field `x`" otherwise); unnamed keys are skipped.
template <class T, size_t N>
JResult<T> read_complete_record(Reader& r, std::string_view what,
                                const std::array<FieldSpec<T>, N>& fields) {
  T out{};
  MO_TRY(r.begin_object(what));
  MO_TRY_ASSIGN(auto seen, read_record_members(r, out, fields));
  for (size_t i = 0; i < N; ++i)
    if (!seen[i]) return fail(r.error_here("missing field `" + std::string(fields[i].name) + "`"));
  return out;
}

// Whole-text form of a reader: one value, then only whitespace.
template <class F>
auto read_whole(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  MO_TRY_ASSIGN(auto v, read(r));
  MO_TRY(r.finish());
  return v;
}

}  // namespace mo::api::detail
