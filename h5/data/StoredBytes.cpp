#include "h5/data/StoredBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorbel {
namespace {

// The descriptor of the file at name while it is the mapped one (same device and inode), else -1.
int openMapped(const H5File& file) {
  if (file.fileName().empty()) return -1;
  const int fd = ::open(file.fileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  const FileIdentity mapped = file.identity();
  if (::fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_dev) != mapped.device ||
      static_cast<uint64_t>(status.st_ino) != mapped.inode) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

StoredBytes::Outcome StoredBytes::read(const H5File& file, const char* data, size_t n) {
  const int fd = openMapped(file);
  if (fd < 0) return MappedReadGuard::copy(room_.data(), data, n) ? Outcome::Read : Outcome::MappingFault;
  const auto offset = static_cast<uint64_t>(data - file.fileSpan());
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, room_.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  return done == n ? Outcome::Read : Outcome::ShortRead;
}

std::string StoredBytes::failure(const H5File& file, Outcome outcome) {
  const std::string name = file.fileName().empty() ? std::string("the file") : file.fileName();
  return outcome == Outcome::ShortRead ? " (a short read of " + name + ")"
                                       : " (a bus error in the mapping of " + name + ")";
}

bool StoredBytes::mayHaveChanged(const H5File& file, const char* data, size_t n) {
  if (file.fileName().empty()) return false;
  struct stat status {};
  if (::stat(file.fileName().c_str(), &status) != 0) return false;  // gone: the mapping holds it as it was
  const FileIdentity mapped = file.identity();
  if (static_cast<uint64_t>(status.st_dev) != mapped.device || static_cast<uint64_t>(status.st_ino) != mapped.inode)
    return false;  // replaced: the mapping holds the old file as it was
  const auto end = static_cast<uint64_t>(data - file.fileSpan()) + n;
  const auto size = static_cast<uint64_t>(status.st_size);
  const bool rewritten =
      status.st_mtim.tv_sec != mapped.modifiedSeconds || status.st_mtim.tv_nsec != mapped.modifiedNanoseconds;
  // A file that grew (written on) keeps the bytes it had; one rewritten within its size may not.
  return size < end || (rewritten && size <= mapped.size);
}

}  // namespace zorbel
