// Resolves an object path from the root group's object header, as libhdf5 walks groups in
// files of every superblock version (PathResolverV0 starts it from a version-0 superblock's
// root entry): through compact links (link messages), dense links (link info message,
// fractal heap, version-2 B-tree) and groups kept as symbol tables.
#pragma once

#include "h5/header/H5ObjectHeader.h"
#include "h5/names/H5Path.h"
#include "h5/names/ResolvedPath.h"
#include "h5/names/SoftLinkBudget.h"

class PathResolverV2 {
 public:
  explicit PathResolverV2(const H5ObjectHeader& root) : rootHeader(root) {}

  // std::out_of_range "could not find NAME" for a missing component; std::runtime_error
  // "link type N not supported.", or for too many soft links.
  ResolvedPath resolve(const H5Path& path) const;

 private:
  // Walks from group (from the root for an absolute path).
  ResolvedPath resolvePathInHeader(const H5ObjectHeader& group, const H5Path& path, SoftLinkBudget& budget) const;

  H5ObjectHeader rootHeader;
};
