// PDF documents held in memory, through QPDF: loading with the empty
// password, the trailer and catalog, objects and references, streams decoded
// under a cap, the pages with their inherited resources, and where an
// inline image ends. QPDF's headers stay in this module's .cpp file, and no
// QPDF exception leaves it: every failure comes back as a value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace mo::pdf {

struct ObjectId {
  int num = 0;
  int gen = 0;
  bool operator==(const ObjectId&) const = default;
  auto operator<=>(const ObjectId&) const = default;
};

enum class Kind { Null, Boolean, Integer, Real, Name, String, Array, Dictionary, Stream, Reference, Other };

// Why decoding a stream gave no data: more output than the cap allowed, or
// anything else (a damaged stream, a filter QPDF does not decode).
enum class DecodeError { OverCap, Failed };

class Document;

// One object of a loaded document, as stored: a value that another object
// refers to indirectly reads as a Reference until it is resolved. Cheap to
// copy; valid while its Document lives.
class Object {
 public:
  Object();  // null

  Kind kind() const;
  bool is(Kind k) const { return kind() == k; }
  // The object a Reference names; for a resolved indirect object, its own id.
  std::optional<ObjectId> id() const;

  std::optional<bool> boolean() const;
  std::optional<int64_t> integer() const;
  // An integer or a real.
  std::optional<double> number() const;
  // A string's bytes, or a name's without its leading '/' (escapes resolved).
  std::optional<std::string> bytes() const;

  // A dictionary's (or a stream dictionary's) value for `key` (no leading
  // '/'), as stored; nullopt when absent.
  std::optional<Object> get(std::string_view key) const;
  // The same, except that a reference is handed out as it is: get() reads
  // the object it names, to leave out a key whose value is null, and an
  // object may be too large for that to be worth it.
  std::optional<Object> get_unread(std::string_view key) const;
  // A dictionary's entries, ordered by key.
  std::vector<std::pair<std::string, Object>> entries() const;
  // An array's items, the first `max_items` of them at most.
  std::vector<Object> items(size_t max_items = SIZE_MAX) const;
  // A stream whose dictionary names a /Filter.
  bool has_filter() const;

  // Made only inside the adapter.
  struct Handle;
  explicit Object(std::shared_ptr<const Handle> h);

 private:
  friend class Document;
  std::shared_ptr<const Handle> h_;
};

class Document {
 public:
  struct LoadFailure {
    bool password = false;  // the document needs a password it was not given
    std::string description;
  };

  // Loads a document from its bytes (kept by the document, not copied) with
  // the empty user password. A document that opens with it is decrypted.
  static Result<Document, LoadFailure> load(std::string bytes);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Object trailer() const;
  // The /Root dictionary; nullopt when there is none.
  std::optional<Object> catalog() const;
  // The object with that id; null when there is no such object.
  Object fetch(ObjectId id) const;
  // Follows references until an object that is not one; nullopt when a
  // reference comes round again or the chain is longer than `max_chain`.
  std::optional<Object> resolve(const Object& o, size_t max_chain = 128) const;

  // A stream's data through its filters, at most `cap` bytes of output.
  Result<std::string, DecodeError> decode_stream(const Object& stream, uint64_t cap) const;
  // A stream's stored data (decrypted, not decoded), at most `cap` bytes.
  Result<std::string, DecodeError> raw_stream(const Object& stream, uint64_t cap) const;

  // The pages in page-tree order; nullopt when the tree cannot be read.
  std::optional<std::vector<ObjectId>> pages() const;
  // The page's own /Resources dictionary first, then those of the page-tree
  // nodes above it, nearest first; nullopt when the page is no dictionary.
  std::optional<std::vector<Object>> page_resources(ObjectId page) const;

  // A dictionary's entries in the order the file stores them, recovered from
  // the file's bytes for an indirect dictionary (decoding its object stream,
  // when it sits in one, within `cap`); entries whose place cannot be found
  // follow, ordered by key.
  std::vector<std::pair<std::string, Object>> entries_in_file_order(const Object& dict,
                                                                    uint64_t cap) const;

  // Hands `read` the text an indirect object is written in, from its first
  // token on to the end of the file or of its object stream (whose data is
  // decoded within `cap`, and kept for the stream's other objects while it
  // was among the last few decoded), found without QPDF parsing the
  // object: for reading an object too large for QPDF's parse to be worth
  // it. False, without calling `read`, when the object cannot be found so.
  // Adds the bytes decoded for it to `decoded`.
  bool read_object_text(ObjectId id, uint64_t cap, const std::function<void(std::string_view)>& read,
                        uint64_t* decoded = nullptr) const;

  struct Impl;

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the data of an inline image ends in content-stream bytes: given the
// place right after its "ID" operator, the place right after its "EI";
// nullopt when there is none. QPDF finds the "EI" that ends the data, not
// one inside it.
std::optional<size_t> inline_image_end(std::string_view content, size_t after_id);

}  // namespace mo::pdf
