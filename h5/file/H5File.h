// A read-only memory mapping of one whole file, shared among copies and unmapped
// when the last copy goes. Also remembers the file's directory, against which
// relative external-link names are resolved, and which file it mapped (FileIdentity).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "h5/file/FileSpan.h"

// What tells one state of a file from another: a file replaced (another inode), grown or
// shrunk (another size) or rewritten (another modification time) is another identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;

  // The identity of the file now at name, or nothing when it cannot be found.
  static std::optional<FileIdentity> of(const std::string& name);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class H5File {
 public:
  // Whether a failure to open or map is also written to standard error.
  enum class Failure { Reported, Quiet };

  H5File() = default;
  // Maps the whole file (the kept mappings of an open series reach the reader as an opener of
  // files instead: KeptMappings::file). Throws std::out_of_range ("Cannot open file", "Cannot map
  // file"), reported: after writing the system's error number to standard error.
  explicit H5File(const std::string& name, Failure failure = Failure::Reported);
  // The same, by name. The mapping reaches past the end
  // (mappedLength), so that the file can grow inside it; nothing reads past fileSize().
  static H5File mapAfresh(const std::string& name, Failure failure = Failure::Reported);
  // This mapping seen at the file's state now, when now is the same file (device and inode),
  // no shorter than it was and still inside the mapping: a file written in place or appended
  // to. Nothing when the file must be mapped afresh (replaced, shrunk, grown past the room).
  std::optional<H5File> seenAt(const FileIdentity& now) const;

  const char* fileSpan() const { return mapping.get(); }
  // Length of the mapping in bytes (0 when empty).
  uint64_t fileSize() const;
  // Base address and length together: what every view reads through.
  FileSpan extent() const { return FileSpan(fileSpan(), fileSize()); }
  std::string fileDir() const { return directory; }
  // The name the file was mapped by (empty when not mapped), for reads that do not go through
  // the mapping (StoredBytes).
  const std::string& fileName() const { return mappedName; }
  // The file as this copy sees it (all zero when empty): as it was mapped, or as seenAt saw it.
  FileIdentity identity() const { return identity_; }
  // The bytes the mapping reaches, past the end of the file (0 when empty).
  uint64_t mappedLength() const;

  // The text of name before its last '/', or "." when there is none or it is empty.
  static std::string directoryOf(const std::string& name);

 private:
  std::shared_ptr<const char> mapping;
  FileIdentity identity_;
  std::string directory;
  std::string mappedName;
};
