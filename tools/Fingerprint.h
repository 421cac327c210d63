// The tool's fingerprint of frames and datasets: SHA-256 through OpenSSL's libcrypto, so that
// a user can compare what zorbel delivers with what another reader (h5py, numpy) computes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

class Fingerprint {
 public:
  Fingerprint();
  ~Fingerprint();
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  void update(const void* data, size_t size);
  // The SHA-256 digest of everything given so far, as 64 lower-case hex digits. Ends the
  // hash: call it once.
  std::string hexDigest();

  static std::string of(const void* data, size_t size);

 private:
  evp_md_ctx_st* context_;
};
