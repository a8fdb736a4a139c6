/*
 * Looks up compiled-in files by path and unpacks them, and lists the hash sources that apply to a
 * page. get finds the entry by binary search and hands its stored bytes to brotli_decompress, so a
 * failed lookup and an entry that does not decompress both come back as nullopt. policy_hashes
 * reads the two hash tables alone.
 */
#include "shell/context/embedded_frontend.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace mo::shell {

std::optional<std::string> brotli_decompress(std::string_view stored) {
  constexpr size_t kBlock = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  size_t avail_in = stored.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  uint8_t block[kBlock];
  for (;;) {
    size_t avail_out = kBlock;
    uint8_t* next_out = block;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Output is kept before the result is looked at, since the last block can come with SUCCESS: a
    // pass that leaves avail_out at 2288 adds 4096 - 2288 = 1808 bytes.
    out.append(reinterpret_cast<const char*>(block), kBlock - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or the stored bytes ended before the stream did.
    return std::nullopt;
  }
}

std::optional<std::string> EmbeddedFrontend::get(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first key not less than path, so a search for "/b.html" can land on
  // "/c.html"; the comparison rejects that.
  if (it == files_.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->stored);
}

std::vector<HashSource> EmbeddedFrontend::policy_hashes(std::string_view page) const {
  std::vector<HashSource> out(global_.begin(), global_.end());
  for (const PageHashes& p : pages_) {
    if (p.page != page) continue;
    out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    break;
  }
  return out;
}

}  // namespace mo::shell
