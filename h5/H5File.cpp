#include "h5/H5File.h"

#include "h5/ErrorLine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

struct UnMap {
  uint64_t length = 0;
  void operator()(const char* base) const {
    if (base) munmap(const_cast<char*>(base), length);
  }
};

void reportSystemError(const char* what, int error) {
  zorbel::printErrorLine(std::string("ZORBEL ERROR: ") + what + " RETURNED ERROR CODE: " + std::to_string(error));
}

}  // namespace

H5File::H5File(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportSystemError("OPENING FILE", errno);
    throw std::out_of_range("Cannot open file");
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  // An empty file cannot be mapped (mmap refuses a length of 0 with EINVAL).
  void* base = end < 0 ? MAP_FAILED : ::mmap(nullptr, static_cast<size_t>(end), PROT_READ, MAP_SHARED, fd, 0);
  const int mapError = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    reportSystemError("MAPPING FILE", mapError);
    throw std::out_of_range("Cannot map file");
  }
  const auto length = static_cast<uint64_t>(end);
  try {
    mapping = std::shared_ptr<const char>(static_cast<const char*>(base), UnMap{length});
  } catch (...) {
    ::munmap(base, length);
    throw;
  }
  directory = directoryOf(name);
}

std::string H5File::directoryOf(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0) return ".";
  return name.substr(0, slash);
}

uint64_t H5File::fileSize() const {
  const UnMap* unmap = std::get_deleter<UnMap>(mapping);
  return unmap ? unmap->length : 0;
}
