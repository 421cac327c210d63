/*
 * Wraps an OpenSSL SHA-256 context: the constructor starts the digest, update feeds it and
 * hexDigest ends it, with failures thrown as ToolError.
 */
#include "Fingerprint.h"

#include <openssl/evp.h>

#include "ToolError.h"

Fingerprint::Fingerprint() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(context_);
    throw ToolError("cannot start a SHA-256 digest");
  }
}

Fingerprint::~Fingerprint() { EVP_MD_CTX_free(context_); }

void Fingerprint::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(context_, data, size) != 1) throw ToolError("SHA-256 digest update failed");
}

std::string Fingerprint::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw ToolError("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0xa3 becomes "a3".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string Fingerprint::of(const void* data, size_t size) {
  Fingerprint hash;
  hash.update(data, size);
  return hash.hexDigest();
}
