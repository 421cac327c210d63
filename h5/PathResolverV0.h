// Resolves an object path in a file with a version-0 superblock: through symbol-table
// groups from the root group's symbol table entry, and through the link messages of groups
// that keep their links in their object header (which is how such files hold external links).
#pragma once

#include <string>

#include "h5/H5ObjectHeader.h"
#include "h5/H5Path.h"
#include "h5/H5SymbolTableEntry.h"
#include "h5/ResolvedPath.h"
#include "h5/SoftLinkBudget.h"

class PathResolverV0 {
 public:
  explicit PathResolverV0(const H5SymbolTableEntry& root) : rootEntry(root) {}

  // std::out_of_range "could not find NAME" for a missing component; std::runtime_error for
  // a component below a non-group, "link type N not supported.", or too many soft links.
  ResolvedPath resolve(const H5Path& path) const;

 private:
  // Walks symbol table entries from start (from the root for an absolute path).
  ResolvedPath resolvePathInSymbolTableEntry(const H5SymbolTableEntry& start, const H5Path& path,
                                             SoftLinkBudget& budget) const;
  // Walks from a group known by its object header (from the root for an absolute path).
  ResolvedPath resolvePathInObjectHeader(const H5ObjectHeader& group, const H5Path& path, SoftLinkBudget& budget) const;
  // Follows the link called name of group, then rest.
  ResolvedPath followLinkInObjectHeader(const H5ObjectHeader& group, const std::string& name, const H5Path& rest,
                                        SoftLinkBudget& budget) const;
  // A soft link cached in a symbol table entry of group.
  ResolvedPath findPathInScratchSpace(H5SymbolTableEntry group, H5SymbolTableEntry link, const H5Path& rest,
                                      SoftLinkBudget& budget) const;

  H5SymbolTableEntry rootEntry;
};
