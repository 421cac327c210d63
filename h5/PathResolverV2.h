// Resolves an object path in a file with a version-2 or version-3 superblock, from the root
// group's object header: through compact links (link messages), dense links (link info
// message, fractal heap, version-2 B-tree) and groups kept as symbol tables.
#pragma once

#include <string>

#include "h5/H5LinkMsg.h"
#include "h5/H5ObjectHeader.h"
#include "h5/H5Path.h"
#include "h5/H5SymbolTableEntry.h"
#include "h5/H5SymbolTableMsg.h"
#include "h5/ResolvedPath.h"
#include "h5/SoftLinkBudget.h"

class PathResolverV2 {
 public:
  explicit PathResolverV2(const H5ObjectHeader& root) : rootHeader(root) {}

  // std::out_of_range "could not find NAME" for a missing component; std::runtime_error
  // "unknown link type N", or for too many soft links.
  ResolvedPath resolve(const H5Path& path) const;

 private:
  ResolvedPath resolvePathInHeader(const H5ObjectHeader& header, const H5Path& path, SoftLinkBudget& budget) const;
  ResolvedPath findPathInObjectHeader(const H5ObjectHeader& header, std::string name, const H5Path& rest) const;
  ResolvedPath findPathInLinkMsg(const H5LinkMsg& link, const H5Path& rest) const;
  ResolvedPath findPathInSymbolTableMember(const H5SymbolTableMsg& table, const H5SymbolTableEntry& member,
                                           const H5Path& rest) const;

  H5ObjectHeader rootHeader;
};
