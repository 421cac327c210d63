#include "ObjectLocator.h"

#include <filesystem>
#include <stdexcept>

#include "h5/H5Path.h"
#include "h5/H5Superblock.h"
#include "h5/ResolvedPath.h"

namespace {

H5File openExisting(const std::string& name) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(name, error)) throw std::out_of_range("file " + name + " does not exist");
  return H5File(name);
}

}  // namespace

std::string linkedFileName(const H5File& holder, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return holder.fileDir() + "/" + name;
}

LocatedObject locateObject(const std::string& fileName, const std::string& path) {
  LocatedObject located{openExisting(fileName), fileName, {}, {}};
  ResolvedPath resolved = H5Superblock(located.file.extent()).resolve(H5Path(path));
  while (resolved.externalFile) {
    if (located.hops.size() == kMaxExternalHops)
      throw std::runtime_error("more than " + std::to_string(kMaxExternalHops) + " external links followed from " +
                               fileName + ":" + path + " (a cycle of external links?)");
    const ResolvedPath::ExternalFile next = *resolved.externalFile;
    located.hops.push_back(next.fileName + ":" + static_cast<std::string>(next.path));
    located.fileName = linkedFileName(located.file, next.fileName);
    H5File target = openExisting(located.fileName);
    // Resolve in the new file before giving up the old mapping: the result points into it.
    ResolvedPath inTarget = H5Superblock(target.extent()).resolve(next.path);
    resolved = std::move(inTarget);
    located.file = target;
  }
  located.header = resolved.objectHeader;
  return located;
}
