/*
 * Wraps libcrypto's SHA-256 and the kernel's random source, and converts bytes to and from
 * hexadecimal and base64 text. The one-shot and file hashes feed the incremental Sha256 class,
 * whose raw and hex finish the digest, so one object serves one digest. File errors come back as
 * error codes, while a failed digest setup or random read aborts the process.
 */
#include "core/base/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mo::crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::raw() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Sha256::hex() { return hex_lower(raw()); }

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

namespace {

class NotRegularFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mo.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

std::error_code not_regular_file() {
  static const NotRegularFileCategory category;
  // The value must not be 0, or the error_code would test as success. The category is static
  // because an error_code refers to its category without owning it.
  return {1, category};
}

Result<std::string, std::error_code> sha256_fd_hex(int fd) {
  struct stat st {};
  // Examines the open descriptor rather than a path, so the file tested is the file read.
  if (::fstat(fd, &st) != 0) return fail(errno_code(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file());

  // One buffer per thread: a scan hashes thousands of files one after another
  // on the same worker, and 64 KiB is too much for a worker's stack.
  static thread_local std::unique_ptr<char[]> buffer;
  constexpr size_t kBufferBytes = 65'536;
  if (!buffer) buffer = std::make_unique<char[]>(kBufferBytes);

  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_code(errno));
    }
    // Zero means end of file; a read shorter than the buffer is normal and just feeds fewer bytes.
    if (n == 0) break;
    h.update(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  return h.hex();
}

Result<std::string, std::error_code> sha256_file_hex(const std::string& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a pipe that has no writer would block here, before sha256_fd_hex
    // could refuse it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_code(errno));
  // Any errno is already stored in the result, so the close that follows cannot overwrite it.
  auto hex = sha256_fd_hex(fd);
  ::close(fd);
  return hex;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may give fewer bytes than asked, so each round continues at the offset reached so
    // far.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string random_hex(size_t n) { return hex_lower(random_bytes(n)); }

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from turning into negative indexes; 0xAB gives 10
  // and 11, written as "ab".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> bytes_of_hex_lower(std::string_view hex) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // A digit's position in kDigits is its value: "3f" gives 3 and 15, which join as 63.
    const size_t hi = kDigits.find(hex[i]), lo = kDigits.find(hex[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
// Packs three bytes into 24 bits and writes them as four 6-bit indexes: "Man" gives 19, 22, 5 and
// 46, which is "TWFu" in the standard alphabet.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters, the second ending in four zero bits: "M" gives "TQ==" with
  // padding and "TQ" without.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character over a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of acc harmlessly, since fewer than 8 are still pending when a
    // character is added.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TQ", 19 and 16 make the 12 bits 0x4D0: the byte 0x4D is written and four zero bits
    // remain. "TR" would leave 0001 and is refused after the loop, so each byte string has one
    // accepted spelling.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace mo::crypto
