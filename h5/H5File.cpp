#include "h5/H5File.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "h5/ErrorLine.h"
#include "h5/KeptMappings.h"
#include "h5/MappedReadGuard.h"

namespace {

// Unmaps the file; also where the mapping's length and the file's identity are kept.
struct UnMap {
  FileIdentity identity;
  void operator()(const char* base) const {
    if (!base) return;
    zorbel::MappedReadGuard::forgetMapping(base);
    munmap(const_cast<char*>(base), identity.size);
  }
};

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

H5File::H5File(const std::string& name, Failure failure) {
  KeptMappings* kept = KeptMappings::installed();
  *this = kept ? kept->file(name, failure) : mapAfresh(name, failure);
}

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
  // An empty file cannot be mapped (mmap refuses a length of 0 with EINVAL).
  void* base = known ? ::mmap(nullptr, static_cast<size_t>(identity.size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  const int mapError = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    if (failure == Failure::Reported) reportSystemError("MAPPING FILE", mapError);
    throw std::out_of_range("Cannot map file");
  }
  allowHugeMappings(base, identity.size);
  zorbel::MappedReadGuard::noteMapping(static_cast<const char*>(base), identity.size);
  H5File file;
  try {
    file.mapping = std::shared_ptr<const char>(static_cast<const char*>(base), UnMap{identity});
  } catch (...) {
    zorbel::MappedReadGuard::forgetMapping(static_cast<const char*>(base));
    ::munmap(base, identity.size);
    throw;
  }
  file.directory = directoryOf(name);
  file.mappedName = name;
  return file;
}

std::string H5File::directoryOf(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0) return ".";
  return name.substr(0, slash);
}

FileIdentity H5File::identity() const {
  const UnMap* unmap = std::get_deleter<UnMap>(mapping);
  return unmap ? unmap->identity : FileIdentity{};
}

uint64_t H5File::fileSize() const { return identity().size; }
