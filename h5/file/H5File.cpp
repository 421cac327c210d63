#include "h5/file/H5File.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "h5/file/ErrorLine.h"
#include "h5/file/MappedReadGuard.h"

namespace {

// Unmaps the file; also where the mapping's length is kept.
struct UnMap {
  uint64_t length = 0;
  void operator()(const char* base) const {
    if (!base) return;
    zorbel::MappedReadGuard::forgetMapping(base);
    munmap(const_cast<char*>(base), length);
  }
};

// Address space a mapping reserves beyond the file's end, so that a file still being written
// keeps one mapping while it grows (the pages past the end are never read: every view reads
// inside the size seen now). Only address space: a read-only shared mapping commits no memory.
constexpr uint64_t kLeastRoomToGrow = uint64_t{1} << 30;
constexpr uint64_t kMostMappedLength = uint64_t{1} << 45;

// Where the process's address space is limited (ulimit -v, as some clusters set it), address
// space the module reserves would be taken from the host's allocations: no room then.
bool addressSpaceUnlimited() {
  static const bool unlimited = [] {
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  }();
  return unlimited;
}

uint64_t lengthWithRoom(uint64_t size) {
  if (!addressSpaceUnlimited()) return size;
  const uint64_t room = std::max(size, kLeastRoomToGrow);
  return size > kMostMappedLength - room ? size : size + room;
}

void reportSystemError(const char* what, int error) {
  zorbel::printErrorLine(std::string("ZORBEL ERROR: ") + what + " RETURNED ERROR CODE: " + std::to_string(error));
}

// Lets the kernel map the file's large page-cache folios with one entry per 2 MiB and read
// the file in such folios on a fault (MADV_HUGEPAGE), rather than a page-table entry per 4 KiB:
// the frames of a series are read once each, and mapping them page by page was most of the
// time of large unfiltered frames. Advice only: a kernel without it maps pages as before.
void allowHugeMappings(void* base, uint64_t length) {
#ifdef MADV_HUGEPAGE
  ::madvise(base, static_cast<size_t>(length), MADV_HUGEPAGE);
#else
  (void)base;
  (void)length;
#endif
}

FileIdentity identityOf(const struct stat& status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
          static_cast<uint64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec),
          static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const std::string& name) {
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0) return std::nullopt;
  return identityOf(status);
}

H5File::H5File(const std::string& name, Failure failure) { *this = mapAfresh(name, failure); }

H5File H5File::mapAfresh(const std::string& name, Failure failure) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (failure == Failure::Reported) reportSystemError("OPENING FILE", errno);
    throw std::out_of_range("Cannot open file");
  }
  struct stat status {};
  // The identity of what is mapped, taken from the open file: the name may change meanwhile.
  const bool known = ::fstat(fd, &status) == 0 && status.st_size >= 0;
  const FileIdentity identity = known ? identityOf(status) : FileIdentity{};
  // With room to grow; exactly the file where the address space is limited. An empty file is
  // not mapped (mmap refuses a length of 0 with EINVAL): it holds nothing to read yet.
  uint64_t length = known && identity.size > 0 ? lengthWithRoom(identity.size) : 0;
  void* base = known ? ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (base == MAP_FAILED && known && identity.size > 0 && length != identity.size) {
    length = identity.size;
    base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  }
  const int mapError = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    if (failure == Failure::Reported) reportSystemError("MAPPING FILE", mapError);
    throw std::out_of_range("Cannot map file");
  }
  allowHugeMappings(base, length);
  // The whole mapping, room past the end included: a fault there is a file that shrank.
  zorbel::MappedReadGuard::noteMapping(static_cast<const char*>(base), length);
  H5File file;
  try {
    file.mapping = std::shared_ptr<const char>(static_cast<const char*>(base), UnMap{length});
  } catch (...) {
    zorbel::MappedReadGuard::forgetMapping(static_cast<const char*>(base));
    ::munmap(base, length);
    throw;
  }
  file.identity_ = identity;
  file.directory = directoryOf(name);
  file.mappedName = name;
  return file;
}

std::string H5File::directoryOf(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0) return ".";
  return name.substr(0, slash);
}

uint64_t H5File::mappedLength() const {
  const UnMap* unmap = std::get_deleter<UnMap>(mapping);
  return unmap ? unmap->length : 0;
}

uint64_t H5File::fileSize() const { return identity_.size; }

std::optional<H5File> H5File::seenAt(const FileIdentity& now) const {
  if (!mapping || now.device != identity_.device || now.inode != identity_.inode || now.size < identity_.size ||
      now.size > mappedLength())
    return std::nullopt;
  H5File seen = *this;
  seen.identity_ = now;
  return seen;
}
