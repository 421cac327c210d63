// Internal to the fixture library: owning libhdf5 identifiers, the library lock (which also
// sets libhdf5 up once: filter plugin folder, no automatic error printing) and error checks.
#pragma once

#include <hdf5.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fixture::detail {

// Locks libhdf5Mutex() and, the first time, prepares libhdf5. Every function of the fixture
// library that calls libhdf5 starts with one of these.
class Libhdf5Lock {
 public:
  Libhdf5Lock();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// An identifier closed by the matching H5*close when it goes out of scope.
class Hid {
 public:
  using Closer = herr_t (*)(hid_t);
  Hid() = default;
  Hid(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  ~Hid() { reset(); }
  Hid(Hid&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), closer_(other.closer_) {}
  Hid& operator=(Hid&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
      closer_ = other.closer_;
    }
    return *this;
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;

  hid_t get() const { return id_; }
  hid_t release() { return std::exchange(id_, H5I_INVALID_HID); }
  void reset() {
    if (id_ >= 0 && closer_ != nullptr) closer_(id_);
    id_ = H5I_INVALID_HID;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer closer_ = nullptr;
};

// Throws std::runtime_error "libhdf5 <call> failed for <where>: <innermost libhdf5 message>".
[[noreturn]] void throwLibhdf5Error(const char* call, const std::string& where);

// Returns `id` owned, or throws when it is negative.
inline Hid checked(hid_t id, Hid::Closer closer, const char* call, const std::string& where) {
  if (id < 0) throwLibhdf5Error(call, where);
  return Hid(id, closer);
}
inline void check(herr_t status, const char* call, const std::string& where) {
  if (status < 0) throwLibhdf5Error(call, where);
}
// For htri_t results: true, false, or throws on a negative value.
inline bool checkedBool(htri_t status, const char* call, const std::string& where) {
  if (status < 0) throwLibhdf5Error(call, where);
  return status > 0;
}

// "'<object>' in <file>", the place named in error messages.
inline std::string where(const std::string& file, const std::string& object) { return "'" + object + "' in " + file; }

std::vector<hsize_t> toHsize(const std::vector<uint64_t>& values);

}  // namespace fixture::detail

namespace fixture {
struct ElementType;
}

namespace fixture::detail {

// The little-endian standard type (H5T_STD_U16LE, H5T_IEEE_F32LE, ...) of `type`; a predefined
// identifier, never closed. Throws std::invalid_argument for sizes libhdf5 has no type for.
hid_t standardType(const ElementType& type);
// The standard type of `type` in its stored byte order (H5T_STD_U16BE for a big-endian one): the
// type of the dataset in the file, while the buffers keep standardType.
hid_t fileOrderType(const ElementType& type);
// type.size when libhdf5 has a standard type for it (no libhdf5 call), else std::invalid_argument.
int standardTypeSize(const ElementType& type);

}  // namespace fixture::detail
