// Hashing, random bytes and base64 over OpenSSL libcrypto and getrandom.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/result.h"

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
// SHA-256 of a whole regular file as 64 lower-case hexadecimal digits, read
// in 64 KiB pieces through one buffer per thread (reads cut short by a
// signal are repeated). The file is opened read-only and non-blocking, so a
// pipe or device put where a file was expected fails at once with
// not_regular_file() instead of hanging; any other open, stat or read error
// is returned as it is. The file is closed on every path.
Result<std::string, std::error_code> sha256_file_hex(const std::string& path);
// The same over an open descriptor, from its current offset to the end; the
// descriptor must be a regular file and stays open.
Result<std::string, std::error_code> sha256_fd_hex(int fd);
// The error for a path that names a pipe, device, socket or folder where a
// file's content was wanted ("not a regular file").
std::error_code not_regular_file();

// Bytes from the kernel's CSPRNG (getrandom); aborts only if the kernel refuses.
std::string random_bytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);

std::string hex_lower(std::string_view bytes);
// The bytes hex_lower wrote: none for an odd length or any character it
// does not write (upper case included).
std::optional<std::string> bytes_of_hex_lower(std::string_view hex);
std::string base64_encode(std::string_view bytes);
// RFC 4648 §5 alphabet, no padding.
std::string base64url_encode(std::string_view bytes);
// Strict: padding-free base64url; non-zero trailing bits are an error.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace mo::crypto
