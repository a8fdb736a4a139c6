// Hashing, random bytes and base64 over OpenSSL libcrypto and getrandom.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mo::crypto {

// Incremental SHA-256; hex() gives 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // finishes the digest
  std::string raw();  // finishes the digest: 32 bytes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
// SHA-256 of a whole file read in pieces; nullopt when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::string& path);

// Bytes from the kernel's CSPRNG (getrandom); aborts only if the kernel refuses.
std::string random_bytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);

std::string hex_lower(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// RFC 4648 §5 alphabet, no padding.
std::string base64url_encode(std::string_view bytes);
// Strict: padding-free base64url; non-zero trailing bits are an error.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace mo::crypto
