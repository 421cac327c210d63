// What a path resolution returns: the object header of the object the path names, or the
// place in another file where resolution goes on (an external link was met).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "h5/header/H5ObjectHeader.h"
#include "h5/names/H5Path.h"

class ResolvedPath {
 public:
  struct ExternalFile {
    std::string fileName;  // as stored in the link; may be relative
    H5Path path;           // the link's target path joined with the components after the link
  };

  explicit ResolvedPath(H5ObjectHeader header, std::unique_ptr<ExternalFile> external = nullptr)
      : objectHeader(std::move(header)), externalFile(std::move(external)) {}
  // Resolution goes on at path in the file called fileName.
  static ResolvedPath inOtherFile(std::string fileName, H5Path path) {
    return ResolvedPath(H5ObjectHeader(),
                        std::make_unique<ExternalFile>(ExternalFile{std::move(fileName), std::move(path)}));
  }
  ResolvedPath(ResolvedPath&&) = default;
  ResolvedPath& operator=(ResolvedPath&&) = default;
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;

  // Empty (empty view, no messages) when externalFile is set.
  H5ObjectHeader objectHeader;
  std::unique_ptr<ExternalFile> externalFile;
};
