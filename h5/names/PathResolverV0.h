// Resolves an object path in a file with a version-0 superblock. As libhdf5 does, every
// group on the path, the root group included, is walked through its own object header: its
// symbol table message, or the link messages of a group converted to them. The B-tree and
// local heap addresses a symbol table entry caches in its scratch pad are a hint that the
// walk never needs, so they are never followed: a damaged or stale scratch pad neither
// refuses a path nor sends the walk elsewhere. An entry's cache type still counts where it
// is the format's own word: it marks a symbol table member as a soft link.
#pragma once

#include "h5/names/H5Path.h"
#include "h5/names/H5SymbolTableEntry.h"
#include "h5/names/ResolvedPath.h"

class PathResolverV0 {
 public:
  explicit PathResolverV0(const H5SymbolTableEntry& root) : rootEntry(root) {}

  // std::out_of_range "could not find NAME" for a missing component (or one below an object
  // that holds no links); std::runtime_error "link type N not supported." or for too many
  // soft links; MalformedFileError for a root entry whose cache type is none of the three.
  ResolvedPath resolve(const H5Path& path) const;

 private:
  H5SymbolTableEntry rootEntry;
};
