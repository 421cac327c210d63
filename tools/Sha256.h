// SHA-256 (FIPS 180-4), incremental: the tool's fingerprint of frames and datasets, so that
// a user can compare what zorbel delivers with what another reader (h5py, numpy) computes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  Sha256();

  void update(const void* data, size_t size);
  // The digest of everything given so far, as 64 lower-case hex digits. Ends the hash:
  // call it once.
  std::string hexDigest();

  static std::string of(const void* data, size_t size);

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  size_t pendingSize_ = 0;
  uint64_t totalBytes_ = 0;
};
