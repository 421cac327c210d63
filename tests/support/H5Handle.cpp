#include "H5Handle.h"

#include "H5Writer.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fixture {

// Recursive because locked functions call each other: writeSeries holds the lock while each
// H5Writer method it calls takes it again.
std::recursive_mutex& libhdf5Mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

namespace detail {
namespace {

bool pluginPathListed(const char* folder) {
  unsigned count = 0;
  if (H5PLsize(&count) < 0) return false;
  for (unsigned i = 0; i < count; ++i) {
    char path[4096] = {};
    // A listed path too long for the buffer arrives cut off and does not match, so the folder is
    // then appended.
    if (H5PLget(i, path, sizeof path) > 0 && std::string(path) == folder) return true;
  }
  return false;
}

// libhdf5 finds a filter's plugin by loading each library of its plugin folders in turn and
// unloading those of other filters. A plugin whose initialiser allocates (the zfp plugin does)
// would then be unloaded with that memory still held, which the leak sanitizer reports as a
// leak of the test. Each plugin of the folder is loaded once here and never unloaded, so that
// libhdf5's loads and unloads only count references.
void keepPluginsLoaded(const char* folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().extension() == ".so") (void)dlopen(entry.path().c_str(), RTLD_NOW | RTLD_NODELETE);
}

// Runs once, under the lock: errors become exceptions instead of printed stacks, and the
// filter plugins are searched in the folder found at configure time as well.
void prepareLibhdf5() {
  if (H5open() < 0) throw std::runtime_error("libhdf5 H5open failed");
  keepPluginsLoaded(ZORBEL_HDF5_PLUGIN_DIR);
  if (!pluginPathListed(ZORBEL_HDF5_PLUGIN_DIR))
    check(H5PLappend(ZORBEL_HDF5_PLUGIN_DIR), "H5PLappend", ZORBEL_HDF5_PLUGIN_DIR);
}

// An upward walk starts at the innermost error, so only n == 0 is kept; returning 0 lets the walk
// go on.
herr_t keepInnermost(unsigned n, const H5E_error2_t* error, void* text) {
  if (n == 0 && error != nullptr) {
    auto& out = *static_cast<std::string*>(text);
    out = std::string(error->func_name ? error->func_name : "?") + ": " + (error->desc ? error->desc : "");
  }
  return 0;
}

}  // namespace

Libhdf5Lock::Libhdf5Lock() : lock_(libhdf5Mutex()) {
  static bool prepared = false;  // guarded by the mutex
  // Set only after success: when preparation throws, the mutex is released and the next lock tries
  // again.
  if (!prepared) {
    prepareLibhdf5();
    prepared = true;
  }
  // A thread-safe libhdf5 (Debian's is one) keeps an error stack, and its printing switch, per
  // thread: errors become exceptions instead of printed stacks in every thread that calls in.
  thread_local bool silenced = false;
  if (!silenced) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    silenced = true;
  }
}

void throwLibhdf5Error(const char* call, const std::string& where) {
  std::string innermost;
  // The walk must come before the clear, which empties the stack so that a later failure does not
  // report this one.
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, keepInnermost, &innermost);
  H5Eclear2(H5E_DEFAULT);
  std::string message = std::string("libhdf5 ") + call + " failed for " + where;
  if (!innermost.empty()) message += ": " + innermost;
  throw std::runtime_error(message);
}

std::vector<hsize_t> toHsize(const std::vector<uint64_t>& values) {
  return std::vector<hsize_t>(values.begin(), values.end());
}

}  // namespace detail
}  // namespace fixture

namespace fixture::detail {

int standardTypeSize(const ElementType& type) {
  const bool known = type.cls == ElementType::Float
                         ? (type.size == 4 || type.size == 8)
                         : (type.size == 1 || type.size == 2 || type.size == 4 || type.size == 8);
  if (!known) throw std::invalid_argument("element type of " + std::to_string(type.size) + " bytes not supported");
  return type.size;
}

hid_t standardType(const ElementType& type) {
  if (type.cls == ElementType::Float) {
    if (type.size == 4) return H5T_IEEE_F32LE;
    if (type.size == 8) return H5T_IEEE_F64LE;
  } else {
    switch (type.size) {
      case 1: return type.isSigned ? H5T_STD_I8LE : H5T_STD_U8LE;
      case 2: return type.isSigned ? H5T_STD_I16LE : H5T_STD_U16LE;
      case 4: return type.isSigned ? H5T_STD_I32LE : H5T_STD_U32LE;
      case 8: return type.isSigned ? H5T_STD_I64LE : H5T_STD_U64LE;
      default: break;
    }
  }
  throw std::invalid_argument("element type of " + std::to_string(type.size) + " bytes not supported");
}

hid_t fileOrderType(const ElementType& type) {
  if (!type.bigEndian) return standardType(type);
  const int size = standardTypeSize(type);
  if (type.cls == ElementType::Float) return size == 4 ? H5T_IEEE_F32BE : H5T_IEEE_F64BE;
  // The sizes were checked above, so default can only mean 8 bytes.
  switch (size) {
    case 1: return type.isSigned ? H5T_STD_I8BE : H5T_STD_U8BE;
    case 2: return type.isSigned ? H5T_STD_I16BE : H5T_STD_U16BE;
    case 4: return type.isSigned ? H5T_STD_I32BE : H5T_STD_U32BE;
    default: return type.isSigned ? H5T_STD_I64BE : H5T_STD_U64BE;
  }
}

}  // namespace fixture::detail
