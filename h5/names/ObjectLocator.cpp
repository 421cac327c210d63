/*
 * Resolves a path in one file and, as long as the result is an external link, opens the linked
 * file and resolves the link's path there.
 */
#include "h5/names/ObjectLocator.h"

#include <stdexcept>
#include <utility>

#include "h5/names/H5Superblock.h"
#include "h5/names/ResolvedPath.h"

ObjectLocator::ObjectLocator(FileOpener open) : openFile(std::move(open)) {}

// An empty name is returned unchanged, like an absolute one.
std::string linkedFileName(const H5File& holder, const std::string& name) {
  return name.empty() || name.front() == '/' ? name : holder.fileDir() + "/" + name;
}

LocatedObject ObjectLocator::locate(const H5File& file, const std::string& path) const {
  LocatedObject located{file, H5ObjectHeader(), {}, openFile};
  ResolvedPath resolved = H5Superblock(located.file.extent()).resolve(H5Path(path));
  while (resolved.externalFile) {
    // Tested before the next file is opened: 32 links are followed, a 33rd throws.
    if (located.hops.size() == kMaxExternalLinks)
      throw std::runtime_error("more than " + std::to_string(kMaxExternalLinks) + " external links followed from " +
                               path);
    // Built before located.file is replaced, because a relative name is joined to the directory of
    // the file holding the link.
    ExternalHop hop{resolved.externalFile->fileName, linkedFileName(located.file, resolved.externalFile->fileName),
                    resolved.externalFile->path};
    located.file = openFile(hop.openedAs);
    resolved = H5Superblock(located.file.extent()).resolve(hop.path);
    located.hops.push_back(std::move(hop));
  }
  located.header = std::move(resolved.objectHeader);
  return located;
}
