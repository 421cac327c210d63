#include "h5/data/StoredBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorbel {

MappedFileDescriptor::MappedFileDescriptor(const H5File& file) : fd_(-1) {
  if (file.fileName().empty()) return;
  fd_ = ::open(file.fileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  struct stat status {};
  const FileIdentity mapped = file.identity();
  if (::fstat(fd_, &status) != 0 || static_cast<uint64_t>(status.st_dev) != mapped.device ||
      static_cast<uint64_t>(status.st_ino) != mapped.inode) {
    ::close(fd_);
    fd_ = -1;
  }
}

MappedFileDescriptor::~MappedFileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool MappedFileDescriptor::read(char* to, size_t n, uint64_t offset) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, to + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done == n;
}

StoredBytes::Outcome StoredBytes::read(const H5File& file, const char* data, size_t n) {
  const MappedFileDescriptor mapped(file);
  if (!mapped.isOpen()) return MappedReadGuard::copy(room_.data(), data, n) ? Outcome::Read : Outcome::MappingFault;
  return mapped.read(room_.data(), n, static_cast<uint64_t>(data - file.fileSpan())) ? Outcome::Read
                                                                                     : Outcome::ShortRead;
}

std::string StoredBytes::failure(const H5File& file, Outcome outcome) {
  const std::string name = file.fileName().empty() ? std::string("the file") : file.fileName();
  switch (outcome) {
    case Outcome::ShortRead: return " (a short read of " + name + ")";
    case Outcome::MappingFault: return " (a bus error in the mapping of " + name + ")";
    case Outcome::Changed: return " (" + name + " was cut or rewritten)";
    case Outcome::Read: break;
  }
  return {};
}

bool StoredBytes::mayHaveChanged(const H5File& file, const char* data, size_t n, ReadBy by) {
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
  if (size < end) return true;
  // A file that only grew (written on) keeps the bytes it had, but stat cannot tell it from one
  // cut and written past its old end again meanwhile, whose cut a mapping read as zeros.
  return rewritten && (by == ReadBy::Mapping || size <= mapped.size);
}

}  // namespace zorbel
