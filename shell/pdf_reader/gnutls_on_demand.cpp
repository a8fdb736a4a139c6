// GnuTLS on demand. QPDF, linked into the helper from its archive, calls
// ten GnuTLS functions, and only for encrypted PDFs; yet a helper linked
// with GnuTLS loads, relocates and initializes it and the eight libraries
// it needs at every start, which costs more than reading a plain paper.
// These definitions stand in for the library's: the first call opens
// libgnutls.so.30, and each goes on to the library's own function. Should
// the library be missing, the calls fail as GnuTLS's do, QPDF gives up on
// the document, and the read ends as malformed.
#include <dlfcn.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstddef>

namespace {

void* gnutls_library() {
  static void* handle = ::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// The library's own function of that name; null when it cannot be loaded.
template <class F>
F gnutls_function(const char* name) {
  void* lib = gnutls_library();
  return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

#define MO_GNUTLS_REAL(name) \
  static const auto real = gnutls_function<decltype(&::name)>(#name)

}  // namespace

extern "C" {

int gnutls_hash_init(gnutls_hash_hd_t* dig, gnutls_digest_algorithm_t algorithm) {
  MO_GNUTLS_REAL(gnutls_hash_init);
  return real ? real(dig, algorithm) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_hash(gnutls_hash_hd_t handle, const void* text, size_t textlen) {
  MO_GNUTLS_REAL(gnutls_hash);
  return real ? real(handle, text, textlen) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_hash_deinit(gnutls_hash_hd_t handle, void* digest) {
  MO_GNUTLS_REAL(gnutls_hash_deinit);
  if (real) real(handle, digest);
}

int gnutls_cipher_init(gnutls_cipher_hd_t* handle, gnutls_cipher_algorithm_t cipher,
                       const gnutls_datum_t* key, const gnutls_datum_t* iv) {
  MO_GNUTLS_REAL(gnutls_cipher_init);
  return real ? real(handle, cipher, key, iv) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_cipher_encrypt2(gnutls_cipher_hd_t handle, const void* text, size_t textlen,
                           void* ciphertext, size_t ciphertextlen) {
  MO_GNUTLS_REAL(gnutls_cipher_encrypt2);
  return real ? real(handle, text, textlen, ciphertext, ciphertextlen) : GNUTLS_E_INTERNAL_ERROR;
}

int gnutls_cipher_decrypt2(gnutls_cipher_hd_t handle, const void* ciphertext, size_t ciphertextlen,
                           void* text, size_t textlen) {
  MO_GNUTLS_REAL(gnutls_cipher_decrypt2);
  return real ? real(handle, ciphertext, ciphertextlen, text, textlen) : GNUTLS_E_INTERNAL_ERROR;
}

void gnutls_cipher_deinit(gnutls_cipher_hd_t handle) {
  MO_GNUTLS_REAL(gnutls_cipher_deinit);
  if (real) real(handle);
}

size_t gnutls_cipher_get_key_size(gnutls_cipher_algorithm_t algorithm) {
  MO_GNUTLS_REAL(gnutls_cipher_get_key_size);
  return real ? real(algorithm) : 0;
}

int gnutls_rnd(gnutls_rnd_level_t level, void* data, size_t len) {
  MO_GNUTLS_REAL(gnutls_rnd);
  return real ? real(level, data, len) : GNUTLS_E_INTERNAL_ERROR;
}

const char* gnutls_strerror(int error) {
  MO_GNUTLS_REAL(gnutls_strerror);
  return real ? real(error) : "GnuTLS could not be loaded";
}

}  // extern "C"
