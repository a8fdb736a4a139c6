// A small frontend made in the test, compressed the way the build does, for
// tests that must not depend on which folder the build compiled in.
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "shell/context/embedded_frontend.h"

namespace mo::testing {

inline std::string brotli(std::string_view content) {
  size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                        reinterpret_cast<const uint8_t*>(content.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Owns the strings the frontend's views point into. `stored` overrides
// hold raw stored bytes (for broken entries).
class TestFrontend {
 public:
  TestFrontend(const std::map<std::string, std::string>& files,
               const std::map<std::string, std::string>& stored = {},
               std::vector<std::string> global_hashes = {}) {
    std::map<std::string, std::string> all;
    for (const auto& [path, content] : files) all[path] = brotli(content);
    for (const auto& [path, bytes] : stored) all[path] = bytes;
    for (const auto& [path, bytes] : all) {
      const std::string& p = strings_.emplace_back(path);
      const std::string& b = strings_.emplace_back(bytes);
      files_.push_back(shell::EmbeddedFile{p, b});
      if (path.ends_with(".html")) pages_.push_back(shell::PageHashes{p, {}});
    }
    for (const std::string& h : global_hashes)
      hashes_.push_back(shell::HashSource{shell::HashSource::Kind::Script, strings_.emplace_back(h)});
  }
  shell::EmbeddedFrontend frontend() const { return {files_, hashes_, pages_}; }

 private:
  std::deque<std::string> strings_;  // stable addresses
  std::vector<shell::EmbeddedFile> files_;
  std::vector<shell::HashSource> hashes_;
  std::vector<shell::PageHashes> pages_;
};

}  // namespace mo::testing
