#define POINTERHOLDER_TRANSITION 4
#include "core/pdf/document.h"
#include "core/pdf/lexer.h"
#include "core/pdf/number.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Constants.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace mo::pdf {

struct Object::Handle {
  QPDFObjectHandle oh;
  // An indirect handle that came out of a container still stands for the
  // reference; one fetched by id (or resolved) stands for the object.
  bool resolved = false;
};

// An object stream's data, decoded, and where its objects' texts begin.
struct ObjectStreamText {
  int number = 0;
  // Whether it decoded, and under what cap when it did not: a larger cap
  // may let it through.
  bool decoded = false;
  uint64_t failed_cap = 0;
  std::string data;
  size_t first = 0;  // where the objects begin, after the list of places
  // Each object's number and its place after `first`, by number; an object
  // listed twice keeps its first place. The list stops where it is malformed.
  std::vector<std::pair<long long, size_t>> places;
};

struct Document::Impl {
  std::string bytes;
  QPDF qpdf;
  // Where each object stands, read when first needed.
  std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> xref;
  // Object streams decoded to read objects from their text, so that the
  // objects of one stream are read without decoding it again for each:
  // together no more than two caps on decoded data (the one used last
  // always), the least lately used let go of first; and those that did
  // not decode.
  struct KeptStream {
    std::shared_ptr<const ObjectStreamText> text;
    uint64_t last_use = 0;
  };
  std::map<int, KeptStream> object_streams;
  std::map<uint64_t, int> by_use;  // the decoded ones, by the clock of their last use
  uint64_t streams_clock = 0;
  uint64_t streams_bytes = 0;

  const std::map<QPDFObjGen, QPDFXRefEntry>& xref_table() {
    if (!xref) xref = qpdf.getXRefTable();
    return *xref;
  }

  std::shared_ptr<const ObjectStreamText> object_stream(int number, uint64_t cap, uint64_t* decoded);
};

namespace {

// Everything QPDF does can throw; every call into it goes through here.
template <class F, class T>
T guarded(F&& f, T fallback) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

// Counts what a stream decodes to and stops it past the cap: QPDF gives up
// on the stream when a pipeline throws, so a bomb is not inflated further.
class CappedSink final : public Pipeline {
 public:
  explicit CappedSink(uint64_t cap) : Pipeline("capped sink", nullptr), cap_(cap) {}
  void reserve(uint64_t bytes) { out_.reserve(static_cast<size_t>(std::min(bytes, cap_))); }
  void write(unsigned char const* data, size_t len) override {
    if (len > cap_ - out_.size()) {
      over_ = true;
      throw std::length_error("decoded data over its cap");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool over() const { return over_; }
  std::string take() { return std::move(out_); }

 private:
  uint64_t cap_;
  std::string out_;
  bool over_ = false;
};

constexpr long long kLargeStoredStream = 65'536;
constexpr uint64_t kMostRoom = 67'108'864;

Result<std::string, DecodeError> pipe_stream(QPDFObjectHandle oh, uint64_t cap,
                                             qpdf_stream_decode_level_e level) {
  CappedSink sink(cap);
  bool ok = false;
  bool filtered = false;
  try {
    if (!oh.isStream()) return fail(DecodeError::Failed);
    // A large stream decodes into room for all it may come to: growing by
    // copies would hold what it decoded twice at the last copy, for a map
    // near the cap the most memory a read takes. Room left unwritten takes
    // no memory; a cap too large to make room for grows as it goes.
    if (QPDFObjectHandle length = oh.getDict().getKey("/Length");
        length.isInteger() && length.getIntValue() >= kLargeStoredStream) {
      const uint64_t stored = static_cast<uint64_t>(length.getIntValue());
      const uint64_t room = level == qpdf_dl_none ? std::min(cap, stored) : cap;
      if (room <= kMostRoom) sink.reserve(room);
    }
    ok = oh.pipeStreamData(&sink, &filtered, 0, level, /*suppress_warnings=*/true,
                           /*will_retry=*/false);
    if (ok && level != qpdf_dl_none && !filtered) {
      // A filter QPDF does not decode: what came through is the stored data.
      QPDFObjectHandle filter = oh.getDict().getKey("/Filter");
      bool has_filters = filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
      if (has_filters) ok = false;
    }
  } catch (...) {
    ok = false;
  }
  if (sink.over()) return fail(DecodeError::OverCap);
  if (!ok) return fail(DecodeError::Failed);
  return sink.take();
}

std::string strip_slash(const std::string& name) {
  return !name.empty() && name[0] == '/' ? name.substr(1) : name;
}

// ---- file order of dictionary keys ----

using TokenType = QPDFTokenizer::token_type_e;

class TokenReader {
 public:
  // At most `max_tokens` tokens are read; after them every token is bad.
  TokenReader(std::string_view data, size_t start, size_t max_tokens)
      : buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size()),
        input_(std::make_shared<BufferInputSource>("dictionary", &buffer_)),
        max_tokens_(max_tokens) {
    input_->seek(static_cast<qpdf_offset_t>(start), SEEK_SET);
    tokenizer_.allowEOF();
  }

  QPDFTokenizer::Token next() {
    if (++count_ > max_tokens_) return QPDFTokenizer::Token(QPDFTokenizer::tt_bad, "");
    return tokenizer_.readToken(input_, "dictionary", true);
  }
  qpdf_offset_t tell() { return input_->tell(); }
  void seek(qpdf_offset_t at) { input_->seek(at, SEEK_SET); }

  // Right after an "ID" operator: skips the one white-space byte that ends
  // it and reads the image data up to its "EI"; false when there is none.
  bool inline_image() {
    char ch = 0;
    if (input_->read(&ch, 1) != 1) return false;
    tokenizer_.expectInlineImage(input_);
    return next().getType() == QPDFTokenizer::tt_inline_image;
  }

 private:
  Buffer buffer_;
  std::shared_ptr<BufferInputSource> input_;
  QPDFTokenizer tokenizer_;
  size_t max_tokens_;
  size_t count_ = 0;
};

// A dictionary's keys are looked for in the raw file, which may be large:
// past this many tokens its order is given up on.
constexpr size_t kMaxDictionaryTokens = 1'000'000;

bool skip_value(TokenReader& r, QPDFTokenizer::Token first);

// Reads the entries of a dictionary whose "<<" was just read, noting keys in
// order; false when the text is not a well-formed dictionary.
bool read_dict_keys(TokenReader& r, std::vector<std::string>* keys) {
  while (true) {
    auto t = r.next();
    if (t.getType() == QPDFTokenizer::tt_dict_close) return true;
    if (t.getType() != QPDFTokenizer::tt_name) return false;
    if (keys) keys->push_back(strip_slash(t.getValue()));
    if (!skip_value(r, r.next())) return false;
  }
}

bool skip_value(TokenReader& r, QPDFTokenizer::Token first) {
  switch (first.getType()) {
    case QPDFTokenizer::tt_dict_open:
      return read_dict_keys(r, nullptr);
    case QPDFTokenizer::tt_array_open:
      while (true) {
        auto t = r.next();
        if (t.getType() == QPDFTokenizer::tt_array_close) return true;
        if (t.getType() == QPDFTokenizer::tt_word && t.getValue() == "R") continue;
        if (!skip_value(r, t)) return false;
      }
    case QPDFTokenizer::tt_integer: {
      // "N G R" is one value.
      auto at = r.tell();
      auto g = r.next();
      if (g.getType() == QPDFTokenizer::tt_integer) {
        auto ref = r.next();
        if (ref.getType() == QPDFTokenizer::tt_word && ref.getValue() == "R") return true;
      }
      r.seek(at);
      return true;
    }
    case QPDFTokenizer::tt_name:
    case QPDFTokenizer::tt_real:
    case QPDFTokenizer::tt_string:
    case QPDFTokenizer::tt_null:
    case QPDFTokenizer::tt_bool:
      return true;
    default:
      return false;
  }
}

// The keys of the dictionary that starts at `start` in `data`, in order.
std::optional<std::vector<std::string>> keys_at(std::string_view data, size_t start,
                                                bool expect_obj_header) {
  if (start >= data.size()) return std::nullopt;
  TokenReader r(data, start, kMaxDictionaryTokens);
  if (expect_obj_header) {
    if (r.next().getType() != QPDFTokenizer::tt_integer) return std::nullopt;
    if (r.next().getType() != QPDFTokenizer::tt_integer) return std::nullopt;
    auto obj = r.next();
    if (obj.getType() != QPDFTokenizer::tt_word || obj.getValue() != "obj") return std::nullopt;
  }
  if (r.next().getType() != QPDFTokenizer::tt_dict_open) return std::nullopt;
  std::vector<std::string> keys;
  if (!read_dict_keys(r, &keys)) return std::nullopt;
  return keys;
}

}  // namespace

// ---- Object ----

Object::Object() : h_(std::make_shared<const Handle>(Handle{QPDFObjectHandle::newNull(), true})) {}

Object::Object(std::shared_ptr<const Handle> h) : h_(std::move(h)) {}

namespace {
Object wrap(QPDFObjectHandle oh, bool resolved);
}  // namespace

Kind Object::kind() const {
  return guarded(
      [&] {
        QPDFObjectHandle oh = h_->oh;
        if (!h_->resolved && oh.isIndirect()) return Kind::Reference;
        switch (oh.getTypeCode()) {
          case ::ot_boolean: return Kind::Boolean;
          case ::ot_integer: return Kind::Integer;
          case ::ot_real: return Kind::Real;
          case ::ot_name: return Kind::Name;
          case ::ot_string: return Kind::String;
          case ::ot_array: return Kind::Array;
          case ::ot_dictionary: return Kind::Dictionary;
          case ::ot_stream: return Kind::Stream;
          case ::ot_operator:
          case ::ot_inlineimage: return Kind::Other;
          default: return Kind::Null;
        }
      },
      Kind::Null);
}

std::optional<ObjectId> Object::id() const {
  if (!h_->oh.isIndirect()) return std::nullopt;
  QPDFObjGen og = h_->oh.getObjGen();
  return ObjectId{og.getObj(), og.getGen()};
}

std::optional<bool> Object::boolean() const {
  if (kind() != Kind::Boolean) return std::nullopt;
  return guarded([&] { return std::optional<bool>(QPDFObjectHandle(h_->oh).getBoolValue()); },
                 std::optional<bool>());
}

std::optional<int64_t> Object::integer() const {
  if (kind() != Kind::Integer) return std::nullopt;
  return guarded(
      [&] { return std::optional<int64_t>(QPDFObjectHandle(h_->oh).getIntValue()); },
      std::optional<int64_t>());
}

std::optional<double> Object::number() const {
  Kind k = kind();
  if (k == Kind::Integer) {
    auto v = integer();
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
  }
  if (k != Kind::Real) return std::nullopt;
  return guarded(
      [&] { return parse_number<double>(QPDFObjectHandle(h_->oh).getRealValue()); },
      std::optional<double>());
}

std::optional<std::string> Object::bytes() const {
  Kind k = kind();
  if (k != Kind::String && k != Kind::Name) return std::nullopt;
  return guarded(
      [&] {
        QPDFObjectHandle oh = h_->oh;
        return std::optional<std::string>(k == Kind::Name ? strip_slash(oh.getName())
                                                          : oh.getStringValue());
      },
      std::optional<std::string>());
}

namespace {

// The dictionary of a dictionary or a stream; nullopt for anything else.
std::optional<QPDFObjectHandle> dictionary_of(const Object& o, QPDFObjectHandle oh) {
  Kind k = o.kind();
  if (k == Kind::Dictionary) return oh;
  if (k == Kind::Stream) return oh.getDict();
  return std::nullopt;
}

}  // namespace

std::optional<Object> Object::get(std::string_view key) const {
  return guarded(
      [&]() -> std::optional<Object> {
        auto dict = dictionary_of(*this, h_->oh);
        if (!dict) return std::nullopt;
        std::string k = "/" + std::string(key);
        if (!dict->hasKey(k)) return std::nullopt;
        return wrap(dict->getKey(k), false);
      },
      std::optional<Object>());
}

std::optional<Object> Object::get_unread(std::string_view key) const {
  return guarded(
      [&]() -> std::optional<Object> {
        auto dict = dictionary_of(*this, h_->oh);
        if (!dict) return std::nullopt;
        QPDFObjectHandle value = dict->getKey("/" + std::string(key));
        if (!value.isIndirect() && value.isNull()) return std::nullopt;
        return wrap(value, false);
      },
      std::optional<Object>());
}

std::vector<std::pair<std::string, Object>> Object::entries() const {
  using Entries = std::vector<std::pair<std::string, Object>>;
  return guarded(
      [&] {
        Entries out;
        auto dict = dictionary_of(*this, h_->oh);
        if (!dict) return out;
        for (const std::string& k : dict->getKeys()) {
          out.emplace_back(strip_slash(k), wrap(dict->getKey(k), false));
        }
        return out;
      },
      Entries());
}

std::vector<Object> Object::items(size_t max_items) const {
  return guarded(
      [&] {
        std::vector<Object> out;
        if (kind() != Kind::Array) return out;
        QPDFObjectHandle array(h_->oh);
        const size_t n = static_cast<size_t>(std::max(0, array.getArrayNItems()));
        out.reserve(std::min(n, max_items));
        for (size_t i = 0; i < n && i < max_items; ++i) {
          out.push_back(wrap(array.getArrayItem(static_cast<int>(i)), false));
        }
        return out;
      },
      std::vector<Object>());
}

bool Object::has_filter() const {
  if (kind() != Kind::Stream) return false;
  return guarded([&] { return QPDFObjectHandle(h_->oh).getDict().hasKey("/Filter"); }, false);
}

namespace {

Object wrap(QPDFObjectHandle oh, bool resolved) {
  return Object(std::make_shared<const Object::Handle>(Object::Handle{oh, resolved}));
}

}  // namespace

// ---- Document ----

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document, Document::LoadFailure> Document::load(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  try {
    QPDF& q = impl->qpdf;
    // Nothing of ours logs what QPDF makes of a file.
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    q.setLogger(logger);
    q.setSuppressWarnings(true);
    q.processMemoryFile("PDF", impl->bytes.data(), impl->bytes.size(), "");
  } catch (const QPDFExc& e) {
    return fail(LoadFailure{e.getErrorCode() == qpdf_e_password, e.what()});
  } catch (const std::exception& e) {
    return fail(LoadFailure{false, e.what()});
  } catch (...) {
    return fail(LoadFailure{false, "the PDF could not be loaded"});
  }
  return Document(std::move(impl));
}

Object Document::trailer() const {
  return guarded([&] { return wrap(impl_->qpdf.getTrailer(), true); }, Object());
}

std::optional<Object> Document::catalog() const {
  return guarded(
      [&]() -> std::optional<Object> {
        QPDFObjectHandle root = impl_->qpdf.getTrailer().getKey("/Root");
        if (!root.isDictionary()) return std::nullopt;
        return wrap(root, true);
      },
      std::optional<Object>());
}

Object Document::fetch(ObjectId id) const {
  return guarded([&] { return wrap(impl_->qpdf.getObjectByID(id.num, id.gen), true); }, Object());
}

std::optional<Object> Document::resolve(const Object& o, size_t max_chain) const {
  Object cur = o;
  std::set<ObjectId> seen;
  while (cur.kind() == Kind::Reference) {
    auto id = cur.id();
    if (!id || seen.size() >= max_chain || !seen.insert(*id).second) return std::nullopt;
    cur = fetch(*id);
  }
  return cur;
}

Result<std::string, DecodeError> Document::decode_stream(const Object& stream, uint64_t cap) const {
  if (stream.kind() != Kind::Stream) return fail(DecodeError::Failed);
  return pipe_stream(stream.h_->oh, cap, qpdf_dl_specialized);
}

Result<std::string, DecodeError> Document::raw_stream(const Object& stream, uint64_t cap) const {
  if (stream.kind() != Kind::Stream) return fail(DecodeError::Failed);
  return pipe_stream(stream.h_->oh, cap, qpdf_dl_none);
}

std::optional<std::vector<ObjectId>> Document::pages() const {
  using Pages = std::optional<std::vector<ObjectId>>;
  return guarded(
      [&]() -> Pages {
        std::vector<ObjectId> out;
        for (QPDFObjectHandle page : impl_->qpdf.getAllPages()) {
          QPDFObjGen og = page.getObjGen();
          out.push_back(ObjectId{og.getObj(), og.getGen()});
        }
        return out;
      },
      Pages());
}

std::optional<std::vector<Object>> Document::page_resources(ObjectId page) const {
  Object node = fetch(page);
  if (node.kind() != Kind::Dictionary) return std::nullopt;
  std::vector<Object> out;
  std::set<ObjectId> seen{page};
  while (true) {
    if (auto res = node.get("Resources")) {
      if (auto dict = resolve(*res); dict && dict->kind() == Kind::Dictionary) out.push_back(*dict);
    }
    auto parent = node.get("Parent");
    if (!parent) break;
    auto id = parent->id();
    // A page tree that loops back on itself ends the walk.
    if (!id || !seen.insert(*id).second) break;
    node = fetch(*id);
    if (node.kind() != Kind::Dictionary) break;
  }
  return out;
}

std::vector<std::pair<std::string, Object>> Document::entries_in_file_order(const Object& dict,
                                                                            uint64_t cap) const {
  auto entries = dict.entries();
  auto id = dict.id();
  if (!id || dict.kind() != Kind::Dictionary) return entries;

  std::optional<std::vector<std::string>> keys = guarded(
      [&]() -> std::optional<std::vector<std::string>> {
        const auto& table = impl_->xref_table();
        auto it = table.find(QPDFObjGen(id->num, id->gen));
        if (it == table.end()) return std::nullopt;
        const QPDFXRefEntry& e = it->second;
        if (e.getType() == 1) {
          return keys_at(impl_->bytes, static_cast<size_t>(e.getOffset()), true);
        }
        if (e.getType() == 2) {
          // QPDF notes where in the object stream's data it parsed the object.
          qpdf_offset_t at = QPDFObjectHandle(dict.h_->oh).getParsedOffset();
          if (at < 0) return std::nullopt;
          QPDFObjectHandle ostream = impl_->qpdf.getObjectByID(e.getObjStreamNumber(), 0);
          auto data = pipe_stream(ostream, cap, qpdf_dl_specialized);
          if (!data) return std::nullopt;
          return keys_at(*data, static_cast<size_t>(at), false);
        }
        return std::nullopt;
      },
      std::optional<std::vector<std::string>>());
  if (!keys) return entries;

  std::vector<std::pair<std::string, Object>> ordered;
  std::vector<bool> taken(entries.size(), false);
  for (const std::string& k : *keys) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == k; });
    if (it == entries.end()) continue;
    size_t i = static_cast<size_t>(it - entries.begin());
    if (taken[i]) continue;
    taken[i] = true;
    ordered.push_back(*it);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!taken[i]) ordered.push_back(entries[i]);
  }
  return ordered;
}

std::shared_ptr<const ObjectStreamText> Document::Impl::object_stream(int number, uint64_t cap,
                                                                      uint64_t* decoded) {
  if (auto kept = object_streams.find(number); kept != object_streams.end()) {
    const ObjectStreamText& found = *kept->second.text;
    if (found.decoded) {
      by_use.erase(kept->second.last_use);
      kept->second.last_use = ++streams_clock;
      by_use.emplace(kept->second.last_use, number);
      // Decoded within a larger cap than this one allows: as if over it.
      return found.data.size() <= cap ? kept->second.text : nullptr;
    }
    if (cap <= found.failed_cap) return nullptr;
    object_streams.erase(kept);
  }
  // A stream that is no object stream, or does not decode, is noted too, so
  // that its objects do not each try it again.
  auto text = std::make_shared<ObjectStreamText>();
  text->number = number;
  text->failed_cap = cap;
  auto keep = [&]() -> std::shared_ptr<const ObjectStreamText> {
    KeptStream& kept = object_streams[number];
    kept.text = text;
    if (!text->decoded) return nullptr;
    kept.last_use = ++streams_clock;
    by_use.emplace(kept.last_use, number);
    streams_bytes += text->data.size();
    while (streams_bytes > 2 * cap && by_use.size() > 1) {
      auto oldest = object_streams.find(by_use.begin()->second);
      streams_bytes -= oldest->second.text->data.size();
      object_streams.erase(oldest);
      by_use.erase(by_use.begin());
    }
    return text;
  };
  // An object stream: /N pairs of an object's number and its place after
  // /First, then the objects.
  QPDFObjectHandle stream = qpdf.getObjectByID(number, 0);
  if (!stream.isStream()) return keep();
  QPDFObjectHandle n = stream.getDict().getKey("/N"), first = stream.getDict().getKey("/First");
  if (!n.isInteger() || !first.isInteger() || first.getIntValue() < 0) return keep();
  auto data = pipe_stream(stream, cap, qpdf_dl_specialized);
  if (!data) return keep();
  if (decoded) *decoded += data->size();
  text->first = static_cast<size_t>(first.getIntValue());
  if (text->first > data->size()) return keep();
  text->decoded = true;
  text->data = std::move(*data);
  Lexer lexer(std::string_view(text->data).substr(0, text->first));
  for (long long k = 0; k < n.getIntValue(); ++k) {
    if (lexer.next() != Tok::Integer) break;
    auto num = parse_number<long long>(lexer.text());
    if (lexer.next() != Tok::Integer) break;
    auto at = parse_number<size_t>(lexer.text());
    if (!num || !at) break;
    text->places.emplace_back(*num, *at);
  }
  std::stable_sort(text->places.begin(), text->places.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  text->places.shrink_to_fit();
  return keep();
}

bool Document::read_object_text(ObjectId id, uint64_t cap, const std::function<void(std::string_view)>& read,
                                uint64_t* decoded) const {
  std::shared_ptr<const ObjectStreamText> stream;  // what the text lies in, unless the file's own bytes
  std::optional<std::string_view> text = guarded(
      [&]() -> std::optional<std::string_view> {
        const auto& table = impl_->xref_table();
        auto it = table.find(QPDFObjGen(id.num, id.gen));
        if (it == table.end()) return std::nullopt;
        const QPDFXRefEntry& e = it->second;
        if (e.getType() == 1) {
          // "num gen obj", then the object.
          auto offset = static_cast<size_t>(e.getOffset());
          if (offset >= impl_->bytes.size()) return std::nullopt;
          std::string_view from = std::string_view(impl_->bytes).substr(offset);
          Lexer lexer(from);
          if (lexer.next() != Tok::Integer || lexer.text() != std::to_string(id.num)) return std::nullopt;
          if (lexer.next() != Tok::Integer || lexer.text() != std::to_string(id.gen)) return std::nullopt;
          if (lexer.next() != Tok::Keyword || lexer.text() != "obj") return std::nullopt;
          return from.substr(lexer.position());
        }
        if (e.getType() != 2 || id.gen != 0) return std::nullopt;
        stream = impl_->object_stream(e.getObjStreamNumber(), cap, decoded);
        if (!stream) return std::nullopt;
        auto place = std::lower_bound(stream->places.begin(), stream->places.end(), id.num,
                                      [](const auto& p, long long num) { return p.first < num; });
        if (place == stream->places.end() || place->first != id.num) return std::nullopt;
        std::string_view all = stream->data;
        if (place->second > all.size() - stream->first) return std::nullopt;
        return all.substr(stream->first + place->second);
      },
      std::optional<std::string_view>());
  if (!text) return false;
  read(*text);
  return true;
}

std::optional<size_t> inline_image_end(std::string_view content, size_t after_id) {
  return guarded(
      [&]() -> std::optional<size_t> {
        TokenReader r(content, after_id, std::numeric_limits<size_t>::max());
        if (!r.inline_image()) return std::nullopt;
        auto ei = r.next();
        if (ei.getType() != QPDFTokenizer::tt_word || ei.getValue() != "EI") return std::nullopt;
        return static_cast<size_t>(r.tell());
      },
      std::optional<size_t>());
}

}  // namespace mo::pdf
