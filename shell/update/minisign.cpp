/*
 * Decodes a minisign public key and checks a signature file against downloaded bytes. Both inputs
 * go through the same base64 and line splitting and are then cut at fixed offsets: two algorithm
 * bytes, eight key id bytes, then the key or the signature. The trusted comment is handed out only
 * after both signatures hold, and the version is then read from that text.
 */
#include "shell/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "core/base/text.h"

namespace mo::shell::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even when threads race here, and a failure is remembered for
// the life of the process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string trimmed(text::trim_unicode_space(text));
  // Three bytes for each full group of four characters, plus three for a partial group: 56
  // characters get 45 bytes where 42 are needed.
  std::vector<unsigned char> out(trimmed.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character without failing, so the end is
  // compared to refuse trailing text.
  if (sodium_base642bin(out.data(), out.size(), trimmed.data(), trimmed.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != trimmed.data() + trimmed.size())
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The lines of a text file, without their line feeds (and carriage returns).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : text::split_any(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

Result<MinisignKey, std::string> parse_minisign_key(std::string_view setting) {
  if (!sodium_ready()) return fail(std::string("the signature library could not start"));
  std::string key_line(text::trim_unicode_space(setting));
  // A bare key line decodes to bytes that start with "Ed", not with the comment, so key_line then
  // stays the setting itself.
  if (auto file = base64_decode(setting); file && file->starts_with(kUntrusted)) {
    auto lines = lines_of(*file);
    if (lines.size() != 2) return fail(std::string("the update key is not a minisign public key"));
    key_line = std::string(lines[1]);
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail(std::string("the update key is not a minisign public key"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string, std::string> minisign_verify(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data) {
  if (!sodium_ready()) return fail(std::string("the signature library could not start"));
  std::string file;
  if (auto decoded = base64_decode(signature); decoded && decoded->starts_with(kUntrusted))
    file = std::move(*decoded);
  else
    file = std::string(signature);
  auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(std::string("the update signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 is 2 algorithm bytes, 8 key id bytes and 64 signature bytes; the global signature is the
  // bare 64.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail(std::string("the update signature is not a minisign signature"));
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0)
    return fail(std::string("the update signature uses an unknown algorithm"));
  // Checked before the signature, so that a different key gets its own message instead of a
  // mismatch.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail(std::string("the update was signed with another key"));
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string hashed;
  std::string_view message = data;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (prehashed) {
    hashed.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(hashed.data()), hashed.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message = hashed;
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.public_key.data()) != 0)
    return fail(std::string("the update's signature does not match the file"));

  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so both must be joined in exactly this order.
  std::string trusted(lines[2].substr(kTrusted.size()));
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_part += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.public_key.data()) != 0)
    return fail(std::string("the update signature's trusted comment was changed"));
  return trusted;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  // The first field with a value wins: "timestamp:5", a tab and "version:0.2.0" give "0.2.0",
  // while a bare "version:" is passed over.
  for (std::string_view field : text::split_any(trusted_comment, "\t ")) {
    if (field.starts_with("version:") && field.size() > 8) return std::string(field.substr(8));
  }
  return std::nullopt;
}

}  // namespace mo::shell::update
