// A read-only memory mapping of one whole file, shared among copies and unmapped
// when the last copy goes. Also remembers the file's directory, against which
// relative external-link names are resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "h5/FileSpan.h"

class H5File {
 public:
  H5File() = default;
  // Maps the whole file. Throws std::out_of_range ("Cannot open file", "Cannot map file")
  // after writing the system's error number to standard error.
  explicit H5File(const std::string& name);

  const char* fileSpan() const { return mapping.get(); }
  // Length of the mapping in bytes (0 when empty).
  uint64_t fileSize() const;
  // Base address and length together: what every view reads through.
  FileSpan extent() const { return FileSpan(fileSpan(), fileSize()); }
  std::string fileDir() const { return directory; }

  // The text of name before its last '/', or "." when there is none or it is empty.
  static std::string directoryOf(const std::string& name);

 private:
  std::shared_ptr<const char> mapping;
  std::string directory;
};
