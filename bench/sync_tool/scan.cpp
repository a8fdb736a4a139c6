// mo-sync-tool scan FOLDER [--known FILE] [--summary]: walks and hashes a
// folder as a sync pass would and prints one compact JSON object: "files",
// "skipped", "new_files", "changed_files", "unchanged_files",
// "removed_files", "unread_files" and "hashed_count". --known takes the
// "files" of an earlier output as what is already known; --summary prints
// only counts, under the same keys. A folder that cannot be scanned goes to
// stderr, exit 2.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sync_tool/sync_tool.h"
#include "core/base/json.h"
#include "core/sync/scan.h"

namespace {

using mo::json::JResult;
using mo::json::Reader;
using mo::sync::ScannedFile;

JResult<ScannedFile> read_file_record(Reader& r) {
  MO_TRY(r.begin_object("a scanned file"));
  ScannedFile f;
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    if (*key == "path") {
      MO_TRY_ASSIGN(f.path, r.read_string());
    } else if (*key == "sha256") {
      MO_TRY_ASSIGN(f.sha256, r.read_string());
    } else if (*key == "size") {
      MO_TRY_ASSIGN(f.size, r.read_u64());
    } else if (*key == "mtime") {
      MO_TRY_ASSIGN(f.mtime, r.read_i64());
    } else {
      MO_TRY(r.skip_value());
    }
  }
  return f;
}

// The "files" list of an earlier output; the other keys are passed over.
JResult<std::vector<ScannedFile>> read_known(std::string_view text) {
  Reader r(text);
  std::vector<ScannedFile> files;
  // Every record takes well over 100 bytes; room that stays unused is never touched.
  files.reserve(text.size() / 100);
  MO_TRY(r.begin_object("a scan output"));
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    if (*key != "files") {
      MO_TRY(r.skip_value());
      continue;
    }
    MO_TRY(r.begin_array("a list of files"));
    for (;;) {
      MO_TRY_ASSIGN(bool more, r.next_element());
      if (!more) break;
      MO_TRY_ASSIGN(ScannedFile f, read_file_record(r));
      files.push_back(std::move(f));
    }
  }
  MO_TRY(r.finish());
  return files;
}

// The known list mapped rather than read: on a virtual machine every page
// first touched costs a fault, and a mapping of a cached file is filled many
// pages at a time.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  bool open(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      ok = p != MAP_FAILED;
      if (ok) {
        data_ = p;
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    return ok;
  }
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Written straight to stdout rather than through a JSON tree or one big
// string: a benchmark prints tens of thousands of records, and the output is
// the same compact JSON.
class Out {
 public:
  Out() { buf_.reserve(kChunk + 4096); }
  ~Out() { flush(); }
  void raw(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kChunk) flush();
  }
  void flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), stdout);
    buf_.clear();
  }
  void number(uint64_t n) { raw(std::to_string(n)); }
  void number(int64_t n) { raw(std::to_string(n)); }
  void text(std::string_view s) {
    // Plain ASCII (the usual path or hash) needs no escaping.
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
        raw(mo::json::quote(s));
        return;
      }
    }
    raw("\"");
    raw(s);
    raw("\"");
  }
  void paths(std::string_view key, const std::vector<ScannedFile>& files) {
    raw(",\"");
    raw(key);
    raw("\":[");
    for (size_t i = 0; i < files.size(); ++i) {
      if (i) raw(",");
      text(files[i].path);
    }
    raw("]");
  }

 private:
  static constexpr size_t kChunk = 65'536;
  std::string buf_;
};

void print_full(const mo::sync::FolderScan& s) {
  Out out;
  out.raw("{\"files\":[");
  for (size_t i = 0; i < s.files.size(); ++i) {
    const ScannedFile& f = s.files[i];
    out.raw(i ? ",{\"path\":" : "{\"path\":");
    out.text(f.path);
    out.raw(",\"sha256\":");
    out.text(f.sha256);
    out.raw(",\"size\":");
    out.number(f.size);
    out.raw(",\"mtime\":");
    out.number(f.mtime);
    out.raw("}");
  }
  out.raw("],\"skipped\":");
  out.raw(mo::sync::serialize_skipped_pdfs(s.skipped));
  out.paths("new_files", s.new_files);
  out.paths("changed_files", s.changed_files);
  out.paths("unchanged_files", s.unchanged_files);
  out.paths("removed_files", s.removed_files);
  out.paths("unread_files", s.unread_files);
  out.raw(",\"hashed_count\":");
  out.number(s.hashed_count);
  out.raw("}\n");
}

std::string summary_output(const mo::sync::FolderScan& s) {
  mo::json::OrderedJson o = mo::json::OrderedJson::object();
  o["files"] = s.files.size();
  o["skipped"] = s.skipped.size();
  o["new_files"] = s.new_files.size();
  o["changed_files"] = s.changed_files.size();
  o["unchanged_files"] = s.unchanged_files.size();
  o["removed_files"] = s.removed_files.size();
  o["unread_files"] = s.unread_files.size();
  o["hashed_count"] = s.hashed_count;
  return mo::json::to_compact(o);
}

// A one-shot process pays a page fault for every heap page it touches for
// the first time, which the long-lived program, whose heap is warm, does not;
// on a virtual machine those faults cost more than the walk. So the heap is
// grown once up front in huge pages where the system offers them, and kept.
void prepare_heap() {
  constexpr size_t kHeap = size_t{64} << 20;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeap * 2));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeap * 4));
  void* p = std::malloc(kHeap);
  if (!p) return;
  auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + kHeap) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  std::free(p);
}

int usage() {
  std::fputs("usage: mo-sync-tool scan FOLDER [--known FILE] [--summary]\n", stderr);
  return 2;
}

}  // namespace

MO_SYNC_TOOL_COMMAND(scan, "scan", "FOLDER [--known FILE] [--summary]") {
  const char* folder = nullptr;
  const char* known_path = nullptr;
  bool summary = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--summary") {
      summary = true;
    } else if (a == "--known" && i + 1 < args.size()) {
      known_path = args[++i];
    } else if (!folder && !a.starts_with("--")) {
      folder = args[i];
    } else {
      return usage();
    }
  }
  if (!folder) return usage();

  prepare_heap();
  std::vector<ScannedFile> known;
  if (known_path) {
    MappedFile text;
    if (!text.open(known_path)) {
      std::fprintf(stderr, "mo-sync-tool: cannot read %s\n", known_path);
      return 2;
    }
    auto files = read_known(text.text());
    if (!files) {
      std::fprintf(stderr, "mo-sync-tool: %s: %s\n", known_path, files.error().display().c_str());
      return 2;
    }
    known = std::move(*files);
  }

  auto scan = mo::sync::scan_folder(folder, mo::sync::ScanLimits{}, known);
  if (!scan) {
    std::fprintf(stderr, "mo-sync-tool: %s: %s\n", folder, scan.error().message().c_str());
    return 2;
  }
  if (summary)
    std::printf("%s\n", summary_output(*scan).c_str());
  else
    print_full(*scan);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
}
